// Threads kept between calls (see WorkerPool.h).
#include "WorkerPool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <kelimage/KelWorkers.h>
#include "ToolkitInternal.h"

namespace kelimage_internal {

namespace {

// Idle threads beyond this many end instead of waiting.
constexpr size_t kMostIdle = 256;

struct Task {
    void (*call)(const void* body, int worker) = nullptr;
    const void* body = nullptr;
    int worker = 0;
    Helpers* owner = nullptr;
};

// A kept thread: it waits on its own condition for a task.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool given = false;
    Task task;
};

struct Pool {
    std::mutex mutex;
    std::vector<Worker*> idle;
};

// Never freed: kept threads may still wait on it while the process ends.
// A child of fork gets a new, empty one (the parent's threads are not in
// the child; what they held is left behind).
std::atomic<Pool*> gPool{nullptr};

void ForgetThreadsInChild() { gPool.store(new (std::nothrow) Pool, std::memory_order_relaxed); }

Pool* ThePool() {
    static Pool* const first = [] {
        Pool* pool = new (std::nothrow) Pool;
        gPool.store(pool, std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, ForgetThreadsInChild);
        return pool;
    }();
    (void)first;
    return gPool.load(std::memory_order_acquire);
}

void Serve(Worker* self, Pool* pool) {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->wake.wait(lock, [&] { return self->given; });
            self->given = false;
            task = self->task;
        }
        task.call(task.body, task.worker);
        task.owner->Finished();  // the owner may be gone as soon as this returns
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (pool->idle.size() >= kMostIdle) break;
        try {
            pool->idle.push_back(self);
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    delete self;
}

}  // namespace

void Helpers::Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_all();
}

Helpers::~Helpers() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
}

int Helpers::StartWith(int first, int count, void (*call)(const void* body, int worker), const void* body) {
    Pool* const pool = ThePool();
    int started = 0;
    for (; started < count; ++started) {
        const Task task{call, body, first + started, this};
        Worker* worker = nullptr;
        if (pool != nullptr) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (!pool->idle.empty()) {
                worker = pool->idle.back();
                pool->idle.pop_back();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        if (worker != nullptr) {
            {
                std::lock_guard<std::mutex> lock(worker->mutex);
                worker->task = task;
                worker->given = true;
            }
            worker->wake.notify_one();
            continue;
        }
        Worker* fresh = pool != nullptr ? new (std::nothrow) Worker : nullptr;
        bool running = false;
        if (fresh != nullptr) {
            fresh->task = task;
            fresh->given = true;
            try {
                std::thread(Serve, fresh, pool).detach();
                running = true;
            } catch (const std::system_error&) {
            } catch (const std::bad_alloc&) {
            }
        }
        if (!running) {
            delete fresh;
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            break;
        }
    }
    return started;
}

}  // namespace kelimage_internal

// The C form (KelWorkers.h): the caller's body on the same kept threads.
struct KelWorkers {
    struct Call {
        KelWorkerBody body;
        void* context;
        void operator()(int worker) const { body(context, worker); }
    };
    explicit KelWorkers(Call c) : call(c) {}
    const Call call;
    kelimage_internal::Helpers helpers;  // declared last: waits before `call` goes
};

KelStatus KelWorkersStart(int count, KelWorkerBody body, void* context, KelWorkers** out, int* started) try {
    if (started != nullptr) *started = 0;
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    if (body == nullptr || count < 0 || count > 4096) return KEL_BAD_ARGUMENT;
    KelWorkers* workers = new (std::nothrow) KelWorkers(KelWorkers::Call{body, context});
    if (workers == nullptr) return KEL_NO_MEMORY;
    const int running = workers->helpers.Start(0, count, workers->call);
    if (started != nullptr) *started = running;
    *out = workers;
    return KEL_OK;
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

void KelWorkersJoin(KelWorkers* workers) { delete workers; }

namespace kelimage_internal {

namespace {

// Up to `most` bytes of a file into `text`; false where it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* text, size_t most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buffer[4096];
    bool ok = true;
    while (text->size() < most) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        text->append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return ok;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

bool HasToken(const std::string& list, const char* token) {
    for (const std::string& part : Split(list, ',')) {
        if (part == token) return true;
    }
    return false;
}

// Decimal digits alone, at most `most`.
bool ParseCount(const std::string& text, uint64_t most, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > most) return false;
    }
    *out = value;
    return true;
}

// A path of mountinfo with its octal escapes (\040 for a space) undone.
std::string Unescape(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                path += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

// Where a cgroup hierarchy is mounted: the cgroup its mount shows (its
// root) and the directory it shows it at.
struct Mount {
    std::string root, point;
    bool found = false;
};

// The cgroup v2 mount and the cgroup v1 mount of the cpu controller.
void FindMounts(const std::string& mountinfo, Mount* v2, Mount* v1) {
    for (const std::string& line : Split(mountinfo, '\n')) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        const std::vector<std::string> fields = Split(line, ' ');
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 3 >= fields.size()) continue;
        const std::string& type = fields[dash + 1];
        Mount* mount = nullptr;
        if (type == "cgroup2") {
            mount = v2;
        } else if (type == "cgroup" && HasToken(fields[dash + 3], "cpu")) {
            mount = v1;
        }
        if (mount == nullptr || mount->found) continue;
        mount->root = Unescape(fields[3]);
        mount->point = Unescape(fields[4]);
        mount->found = !mount->root.empty() && mount->root[0] == '/' && !mount->point.empty();
    }
}

// The directory of cgroup `path` under `mount`: the path past the mount's
// root, or the mount's directory itself where the path is not under it
// (as inside a cgroup namespace, whose root is the process's own cgroup).
std::string CgroupDirectory(const Mount& mount, const std::string& path) {
    std::string point = mount.point;
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    std::string rest;
    if (mount.root == "/") {
        rest = path;
    } else if (path.compare(0, mount.root.size(), mount.root) == 0 &&
               (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
        rest = path.substr(mount.root.size());
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    for (const std::string& part : Split(rest, '/')) {
        if (part == "..") rest.clear();  // a cgroup outside the namespace
    }
    return point + rest;
}

// Figures of the quota files above this are taken as garbage.
constexpr uint64_t kMostFigure = uint64_t{1000000000} * 1000000000;

uint64_t Ceiling(uint64_t quota, uint64_t period) { return quota / period + (quota % period != 0 ? 1 : 0); }

// ceil(quota / period) of a cgroup directory's quota files, 0 where they
// set none.
uint64_t V2Limit(const std::string& directory) {
    std::string text;
    if (!ReadSmallFile(directory + "/cpu.max", &text, 256)) return 0;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::vector<std::string> fields = Split(text, ' ');
    uint64_t quota = 0, period = 0;
    if (fields.size() != 2 || fields[0] == "max") return 0;
    if (!ParseCount(fields[0], kMostFigure, &quota) || !ParseCount(fields[1], kMostFigure, &period)) return 0;
    return quota > 0 && period > 0 ? Ceiling(quota, period) : 0;
}

uint64_t V1Limit(const std::string& directory) {
    std::string quotaText, periodText;
    if (!ReadSmallFile(directory + "/cpu.cfs_quota_us", &quotaText, 256) ||
        !ReadSmallFile(directory + "/cpu.cfs_period_us", &periodText, 256))
        return 0;
    while (!quotaText.empty() && quotaText.back() == '\n') quotaText.pop_back();
    while (!periodText.empty() && periodText.back() == '\n') periodText.pop_back();
    uint64_t quota = 0, period = 0;  // a quota of -1 is none, and fails to parse
    if (!ParseCount(quotaText, kMostFigure, &quota) || !ParseCount(periodText, kMostFigure, &period)) return 0;
    return quota > 0 && period > 0 ? Ceiling(quota, period) : 0;
}

// The smallest limit of `directory` and each directory above it up to the
// mount's, 0 where none sets one.
uint64_t LimitUpwards(const Mount& mount, std::string directory, uint64_t (*limitOf)(const std::string&)) {
    std::string top = mount.point;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    uint64_t least = 0;
    for (;;) {
        const uint64_t limit = limitOf(directory);
        if (limit > 0 && (least == 0 || limit < least)) least = limit;
        if (directory.size() <= top.size()) return least;
        const size_t slash = directory.rfind('/');
        if (slash == std::string::npos || slash < top.size()) return least;
        directory.resize(slash);
    }
}

int AffinityCpus() {
    // CPU_ALLOC sets for machines of more CPUs than cpu_set_t holds: the
    // kernel refuses (EINVAL) a set smaller than its own.
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = ::sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (result == 0 && count > 0) return count;
        if (result == 0 || error != EINVAL) break;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(std::min<unsigned>(cores, INT_MAX)) : 1;
}

}  // namespace

int CgroupCpuLimit(const char* cgroupFile, const char* mountinfoFile) {
    try {
        std::string cgroups, mountinfo;
        if (!ReadSmallFile(cgroupFile, &cgroups, size_t{1} << 20) ||
            !ReadSmallFile(mountinfoFile, &mountinfo, size_t{16} << 20))
            return 0;
        Mount v2, v1;
        FindMounts(mountinfo, &v2, &v1);
        uint64_t least = 0;
        for (const std::string& line : Split(cgroups, '\n')) {
            // HIERARCHY:CONTROLLERS:PATH; v2 is 0 with no controllers.
            const size_t first = line.find(':');
            const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string hierarchy = line.substr(0, first);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (path.empty() || path[0] != '/') continue;
            uint64_t limit = 0;
            if (hierarchy == "0" && controllers.empty() && v2.found) {
                limit = LimitUpwards(v2, CgroupDirectory(v2, path), V2Limit);
            } else if (HasToken(controllers, "cpu") && v1.found) {
                limit = LimitUpwards(v1, CgroupDirectory(v1, path), V1Limit);
            }
            if (limit > 0 && (least == 0 || limit < least)) least = limit;
        }
        return static_cast<int>(std::min<uint64_t>(least, INT_MAX));
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // namespace kelimage_internal

int KelAvailableCpus(void) {
    // The quota's files are read once a process (a few hundred
    // microseconds where opening them is slow, against a few for a small
    // banded call); the mask, one system call, at every call.
    static std::atomic<int> quotaRead{-1};
    int quota = quotaRead.load(std::memory_order_relaxed);
    if (quota < 0) {
        quota = kelimage_internal::CgroupCpuLimit("/proc/self/cgroup", "/proc/self/mountinfo");
        quotaRead.store(quota, std::memory_order_relaxed);
    }
    const int cpus = kelimage_internal::AffinityCpus();
    return quota > 0 && quota < cpus ? quota : cpus;
}

int KelJobsVariable(void) {
    const char* const text = std::getenv("KELIMAGE_JOBS");
    if (text == nullptr || *text == '\0') return 0;
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
        if (value > KEL_MOST_JOBS) return -1;
    }
    return value >= 1 ? value : -1;
}

int KelDefaultJobs(void) {
    const int asked = KelJobsVariable();
    if (asked > 0) return asked;
    return std::min(KelAvailableCpus(), KEL_MOST_DEFAULT_JOBS);
}
