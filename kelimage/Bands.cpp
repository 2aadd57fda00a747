// Bands of result rows over several threads (see Bands.h).
#include "Bands.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "WorkerPool.h"

#include <kelimage/KelWorkers.h>

namespace kelimage_internal {

namespace {

int32_t BandCount(const BandPlan& plan) {
    return static_cast<int32_t>((static_cast<int64_t>(plan.rows) + plan.bandRows - 1) / plan.bandRows);
}

// Every band into the canvas: the calling thread is worker 0, the others
// take bands as they come free.
KelStatus FillCanvas(const BandPlan& plan, BandFill fill, const void* work, unsigned char* canvas) {
    const int32_t bands = BandCount(plan);
    std::atomic<int32_t> next{0};
    std::atomic<bool> failed{false};
    const auto body = [&](int worker) {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const int32_t band = next.fetch_add(1, std::memory_order_relaxed);
            if (band >= bands) return;
            const int32_t first = band * plan.bandRows;
            const int32_t count = std::min(plan.bandRows, plan.rows - first);
            if (!fill(work, worker, first, count, canvas + static_cast<size_t>(first) * plan.rowBytes))
                failed.store(true, std::memory_order_relaxed);
        }
    };
    {
        Helpers helpers;
        if (plan.workers > 1) helpers.Start(1, plan.workers - 1, body);
        body(0);
    }
    return failed.load() ? KEL_NO_MEMORY : KEL_OK;
}

// The ring between the workers and the writer: band b is filled into slot
// b % slots once band b - slots has been written.
// Each side is woken only when it waits: the writer waits for one band
// (`awaited`, -1 when it does not wait); a worker waits on its band's slot,
// which the writing of one band frees for one band only, so a slot coming
// free wakes the worker that waits for it (if one does) and no other.
struct Ring {
    // The workers waiting for one slot.
    struct SlotWait {
        std::condition_variable freed;  // the slot came free, or the work stopped
        int waiting = 0;
    };

    std::mutex mutex;
    std::condition_variable filled;  // the band the writer waits for is ready, or the work stopped
    std::vector<int32_t> ready;      // the band each slot holds, -1 for none
    std::unique_ptr<SlotWait[]> waits;  // a slot's waiting workers
    int slots = 0;
    int32_t next = 0;                // the next band to take
    int32_t written = 0;             // bands handed to the sink
    int32_t awaited = -1;            // the band the writer waits for, -1 for none
    bool stopped = false;
    bool failed = false;

    // With the mutex held: wakes the workers waiting for `slot`.
    void WakeSlot(size_t slot) {
        if (waits[slot].waiting > 0) waits[slot].freed.notify_all();
    }
    // With the mutex held, the work stopped: wakes every waiting worker.
    void WakeAll() {
        for (size_t slot = 0; slot < static_cast<size_t>(slots); ++slot) WakeSlot(slot);
    }
};

KelStatus FillSink(const BandPlan& plan, BandFill fill, const void* work, KelRowSink sink, void* context) {
    const int32_t bands = BandCount(plan);
    const size_t bandBytes = plan.rowBytes * static_cast<size_t>(plan.bandRows);
    if (plan.workers <= 1 || bands <= 1) {
        unsigned char* buffer = static_cast<unsigned char*>(std::malloc(bandBytes + 1));
        if (buffer == nullptr) return KEL_NO_MEMORY;
        KelStatus status = KEL_OK;
        for (int32_t first = 0; first < plan.rows && status == KEL_OK; first += plan.bandRows) {
            const int32_t count = std::min(plan.bandRows, plan.rows - first);
            if (!fill(work, 0, first, count, buffer))
                status = KEL_NO_MEMORY;
            else if (!sink(context, buffer, plan.rowBytes * static_cast<size_t>(count)))
                status = KEL_SINK_REFUSED;
        }
        std::free(buffer);
        return status;
    }

    // Two slots a worker (one being filled, one waiting for the writer),
    // or with large bands as many as kRingBytes holds, but at least one a
    // worker and one for the writer.
    const size_t fitting = bandBytes > 0 ? kRingBytes / bandBytes : SIZE_MAX;
    const int slots = static_cast<int>(std::max<size_t>(static_cast<size_t>(plan.workers) + 1,
                                                        std::min<size_t>(2 * static_cast<size_t>(plan.workers), fitting)));
    // Left untouched here: each slot's pages are first written by the
    // worker that fills it.
    std::unique_ptr<unsigned char, decltype(&std::free)> buffers(
        static_cast<unsigned char*>(std::malloc(bandBytes * static_cast<size_t>(slots) + 1)), &std::free);
    if (buffers == nullptr) return KEL_NO_MEMORY;
    Ring ring;
    try {
        ring.ready.assign(static_cast<size_t>(slots), -1);
        ring.waits.reset(new Ring::SlotWait[static_cast<size_t>(slots)]);
    } catch (const std::bad_alloc&) {
        return KEL_NO_MEMORY;
    }
    ring.slots = slots;
    const auto body = [&](int worker) {
        std::unique_lock<std::mutex> lock(ring.mutex);
        for (;;) {
            if (ring.stopped || ring.next >= bands) return;
            const int32_t band = ring.next++;
            if (!ring.stopped && band >= ring.written + slots) {
                Ring::SlotWait& wait = ring.waits[static_cast<size_t>(band % slots)];
                ++wait.waiting;
                wait.freed.wait(lock, [&] { return ring.stopped || band < ring.written + slots; });
                --wait.waiting;
            }
            if (ring.stopped) return;
            lock.unlock();
            const int32_t first = band * plan.bandRows;
            const int32_t count = std::min(plan.bandRows, plan.rows - first);
            unsigned char* slot = buffers.get() + static_cast<size_t>(band % slots) * bandBytes;
            const bool ok = fill(work, worker, first, count, slot);
            lock.lock();
            if (!ok) {
                ring.failed = ring.stopped = true;
                ring.WakeAll();
            } else {
                ring.ready[static_cast<size_t>(band % slots)] = band;
            }
            if (!ok || ring.awaited == band) ring.filled.notify_one();
        }
    };

    KelStatus status = KEL_OK;
    Helpers workers;
    if (workers.Start(0, plan.workers, body) == 0) {
        // No thread at all: the calling thread fills and writes.
        BandPlan alone = plan;
        alone.workers = 1;
        return FillSink(alone, fill, work, sink, context);
    }
    for (int32_t band = 0; band < bands; ++band) {
        const size_t slot = static_cast<size_t>(band % slots);
        {
            std::unique_lock<std::mutex> lock(ring.mutex);
            if (!ring.stopped && ring.ready[slot] != band) {
                ring.awaited = band;
                ring.filled.wait(lock, [&] { return ring.stopped || ring.ready[slot] == band; });
                ring.awaited = -1;
            }
            if (ring.failed) {
                status = KEL_NO_MEMORY;
                break;
            }
        }
        const int32_t first = band * plan.bandRows;
        const int32_t count = std::min(plan.bandRows, plan.rows - first);
        const bool taken = sink(context, buffers.get() + slot * bandBytes, plan.rowBytes * static_cast<size_t>(count));
        std::lock_guard<std::mutex> lock(ring.mutex);
        if (!taken) {
            ring.stopped = true;
            ring.WakeAll();
            status = KEL_SINK_REFUSED;
            break;
        }
        ring.ready[slot] = -1;
        ring.written = band + 1;
        ring.WakeSlot(slot);  // band + slots may go in now
    }
    {
        // Workers still waiting for a slot end now; the others end with the
        // band they fill.
        std::lock_guard<std::mutex> lock(ring.mutex);
        ring.stopped = true;
        ring.WakeAll();
    }
    return status;
}

}  // namespace

bool ValidBands(const KelBands* bands) {
    return bands == nullptr || (bands->jobs >= 0 && bands->jobs <= KEL_MOST_JOBS && bands->bandRows >= 0);
}

BandPlan PlanBands(const KelBands* bands, int32_t rows, size_t rowBytes, size_t targetBytes, int32_t minRows,
                   int32_t maxRows) {
    BandPlan plan;
    plan.rows = rows;
    plan.rowBytes = rowBytes;
    const int jobs = bands != nullptr ? bands->jobs : 0;
    const int workers = jobs > 0 ? jobs : KelDefaultJobs();
    const int32_t asked = bands != nullptr ? bands->bandRows : 0;
    if (asked > 0) {
        plan.bandRows = asked;
    } else {
        // Rows for the target, and no more than gives every worker four
        // bands to share out.
        const size_t fit = rowBytes > 0 ? targetBytes / rowBytes : static_cast<size_t>(maxRows);
        const int64_t share = (static_cast<int64_t>(rows) + 4 * int64_t{workers} - 1) / (4 * int64_t{workers});
        const int64_t most = std::min<int64_t>({static_cast<int64_t>(std::min<size_t>(fit, INT32_MAX)), maxRows, share});
        plan.bandRows = static_cast<int32_t>(std::max<int64_t>(minRows, most));
    }
    plan.bandRows = std::max(1, std::min(plan.bandRows, std::max(rows, 1)));
    plan.workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers, BandCount(plan))));
    return plan;
}

KelStatus RunBands(const BandPlan& plan, BandFill fill, const void* work, unsigned char* canvas, KelRowSink sink,
                   void* context) {
    if (plan.rows <= 0) return KEL_OK;
    if (canvas != nullptr) return FillCanvas(plan, fill, work, canvas);
    return FillSink(plan, fill, work, sink, context);
}

}  // namespace kelimage_internal
