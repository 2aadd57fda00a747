// Large reads from a regular file on several threads (see ByteSource.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "ByteSource.h"
#include "WorkerPool.h"

#include <kelimage/KelWorkers.h>

namespace kelimage_internal {

namespace {

// Each thread takes blocks of this size in turn.
constexpr size_t kBlock = size_t{4} << 20;
// More threads than this gain nothing: the copies out of the page cache
// then wait on memory, not on the page faults of the buffer.
constexpr unsigned kMostThreads = 8;

}  // namespace

size_t ReadAtInParallel(int fd, off_t position, unsigned char* out, size_t n, int* error) {
    *error = 0;
    const size_t blocks = (n + kBlock - 1) / kBlock;
    const unsigned cores = static_cast<unsigned>(KelDefaultJobs());
    const size_t threads = std::min<size_t>({blocks, cores, kMostThreads});
    std::atomic<size_t> next{0};
    // The first byte not read: the start of the first block that came up
    // short, or n. Blocks past it may have been read; they do not count.
    std::atomic<size_t> end{n};
    std::atomic<int> failure{0};
    const auto body = [&] {
        for (;;) {
            const size_t block = next.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks || block * kBlock >= end.load(std::memory_order_relaxed)) return;
            const size_t first = block * kBlock;
            const size_t size = std::min(kBlock, n - first);
            size_t done = 0;
            while (done < size) {
                const ssize_t got = ::pread(fd, out + first + done, size - done,
                                            position + static_cast<off_t>(first + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    if (got < 0) {
                        int none = 0;
                        failure.compare_exchange_strong(none, errno);
                    }
                    size_t seen = end.load();
                    while (first + done < seen && !end.compare_exchange_weak(seen, first + done)) {
                    }
                    return;
                }
                done += static_cast<size_t>(got);
            }
        }
    };
    {
        // Fewer threads where some cannot be had: the others take their blocks.
        // The helpers call `help` until they are waited for, so it lives as
        // long as they do.
        const auto help = [&](int) { body(); };
        Helpers helpers;
        helpers.Start(1, static_cast<int>(threads) - 1, help);
        body();
    }
    *error = failure.load();
    return end.load();
}

}  // namespace kelimage_internal
