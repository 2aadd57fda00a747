// Threads kept between calls, so that a call that fills its result on
// several threads does not pay to start them (tens of microseconds each
// here, against a millisecond or two for a frame's work). Not installed.
#ifndef KELIMAGE_WORKER_POOL_H
#define KELIMAGE_WORKER_POOL_H

#include <condition_variable>
#include <mutex>

namespace kelimage_internal {

// One call's helper threads. Start runs body(first + k), k < count, each on
// a thread of its own: an idle one kept from an earlier call where there
// is one, else a new one, which stays for later calls once its body has
// returned. Returns how many it started (fewer where no thread could be
// had; their share is the caller's to take). The destructor waits until
// every body has returned. The body must not throw, and must outlive the
// Helpers (it is called through a pointer).
//
// Kept threads wait, idle, until the process ends; a child of fork starts
// with none. Any number of calls may run at once, in any threads.
class Helpers {
public:
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers();

    template <typename Body>
    int Start(int first, int count, const Body& body) {
        return StartWith(
            first, count, [](const void* b, int worker) { (*static_cast<const Body*>(b))(worker); }, &body);
    }

    // The body is called by the threads until the destructor returns, so
    // it must outlive this object: a temporary is refused.
    template <typename Body>
    int Start(int first, int count, const Body&& body) = delete;

    // For the kept threads: one body has returned.
    void Finished();

private:
    int StartWith(int first, int count, void (*call)(const void* body, int worker), const void* body);

    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

// The CPUs a cgroup CPU quota gives the process, as KelAvailableCpus reads
// it, from `cgroupFile` (/proc/self/cgroup: which cgroup the process is in)
// and `mountinfoFile` (/proc/self/mountinfo: where each hierarchy is
// mounted); 0 where no quota applies or none can be read. Tests pass files
// of their own.
int CgroupCpuLimit(const char* cgroupFile, const char* mountinfoFile);

}  // namespace kelimage_internal

#endif  // KELIMAGE_WORKER_POOL_H
