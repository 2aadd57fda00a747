// The threads of the module's operations: the jobs= argument, and rows of
// a result spread over the toolkit's kept threads (KelWorkers.h) for the
// work that has no banded form of the toolkit's own.
#include "Module.h"

#include <kelimage/KelWorkers.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelpy {

int Jobs(const Arguments& args, size_t i) {
    if (!args.IsNone(i)) return static_cast<int>(args.Whole(i, 1, KEL_MOST_JOBS));
    if (KelJobsVariable() < 0) {
        std::string shown;  // bytes outside printable ASCII as \xNN
        for (const char* c = std::getenv("KELIMAGE_JOBS"); c != nullptr && *c != '\0'; ++c) {
            const unsigned char byte = static_cast<unsigned char>(*c);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, byte >= 0x20 && byte < 0x7f && byte != '\\' ? "%c" : "\\x%02x",
                          byte);
            shown += escaped;
        }
        args.Refuse(args.Name(i) + " is None and KELIMAGE_JOBS must be a whole number from 1 to " +
                    std::to_string(KEL_MOST_JOBS) + ", not '" + shown + "'");
    }
    return KelDefaultJobs();
}

KelBands BandsOf(int jobs) {
    KelBands bands = KelDefaultBands();
    bands.jobs = jobs;
    return bands;
}

namespace {

struct RowWork {
    const std::function<bool(int, int)>* band;
    int rows;
    int bandRows;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};

    void Take() {
        for (;;) {
            const int first = next.fetch_add(bandRows, std::memory_order_relaxed);
            if (first >= rows || failed.load(std::memory_order_relaxed)) return;
            if (!(*band)(first, std::min(bandRows, rows - first))) failed.store(true);
        }
    }
    static void Body(void* context, int) { static_cast<RowWork*>(context)->Take(); }
};

}  // namespace

bool RunRows(int jobs, int rows, int bandRows, const std::function<bool(int, int)>& band) {
    RowWork work;
    work.band = &band;
    work.rows = rows;
    work.bandRows = std::max(1, bandRows);
    const int bands = (rows + work.bandRows - 1) / work.bandRows;
    const int helpers = std::min(jobs, bands) - 1;
    KelWorkers* workers = nullptr;
    int started = 0;
    // Where no helper can be had, the calling thread does every band.
    if (helpers > 0 && KelWorkersStart(helpers, RowWork::Body, &work, &workers, &started) != KEL_OK) workers = nullptr;
    work.Take();
    KelWorkersJoin(workers);
    return !work.failed.load();
}

}  // namespace kelpy
