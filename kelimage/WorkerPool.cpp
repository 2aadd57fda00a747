// Threads kept between calls (see WorkerPool.h).
#include "WorkerPool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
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

int KelAvailableCpus(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}
