// Preloaded into a program under test (LD_PRELOAD) to signal it at an exact
// point of its writing, instead of from outside after some time:
// STOP_FAULT_SIGNAL=N raises signal N in the thread making the
// STOP_FAULT_AT-th call (counted from 1 over every thread) of the kind
// STOP_FAULT_CALL names:
//   write   a write(2), writev(2) or pwrite(2) to a regular file other than
//           standard input, output and error: the bytes of a picture;
//   open    an open(2) or openat(2) that made a file (O_CREAT, O_TMPFILE),
//           the signal raised once it returns;
//   linkat  a linkat(2): an unnamed file given a name;
//   rename  a rename(2) or renameat(2): a temporary name over the final one;
//   read    a read(2) or pread(2) of the file STOP_FAULT_TRUNCATE names
//           (with STOP_FAULT_TRUNCATE only), the size changed before it.
// Any other call goes on after the signal is raised; a signal the thread
// holds blocked (around a change of its temporary names) stays pending
// until it unblocks it, and is then taken there and then.
// STOP_FAULT_TRUNCATE=LENGTH:PATH, in place of STOP_FAULT_SIGNAL, changes
// the size of the file PATH to LENGTH bytes at that call instead (an input
// that shrinks or grows while the program reads it).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

struct Plan {
    int signal = 0;
    const char* call = "";
    long at = 0;
    off_t length = -1;         // the size to give `truncated`, or -1
    const char* truncated = "";
    dev_t device = 0;          // and the file it is, for the `read` kind
    ino_t inode = 0;
};

const Plan& ThePlan() {
    static const Plan plan = [] {
        Plan p;
        const char* signal = std::getenv("STOP_FAULT_SIGNAL");
        const char* call = std::getenv("STOP_FAULT_CALL");
        const char* at = std::getenv("STOP_FAULT_AT");
        const char* truncate = std::getenv("STOP_FAULT_TRUNCATE");
        if (signal != nullptr && call != nullptr && at != nullptr) {
            p.signal = std::atoi(signal);
            p.call = call;
            p.at = std::atol(at);
        } else if (truncate != nullptr && std::strchr(truncate, ':') != nullptr && call != nullptr && at != nullptr) {
            p.length = std::atol(truncate);
            p.truncated = std::strchr(truncate, ':') + 1;
            p.call = call;
            p.at = std::atol(at);
            struct stat st;
            if (::stat(p.truncated, &st) == 0) {
                p.device = st.st_dev;
                p.inode = st.st_ino;
            }
        }
        return p;
    }();
    return plan;
}

std::atomic<long> gCalls{0};

// Counts a call of kind `call`; raises the signal at the planned one.
void Count(const char* call) {
    const Plan& plan = ThePlan();
    if ((plan.signal <= 0 && plan.length < 0) || std::strcmp(plan.call, call) != 0) return;
    if (gCalls.fetch_add(1) + 1 != plan.at) return;
    if (plan.signal > 0)
        ::raise(plan.signal);
    else if (::truncate(plan.truncated, plan.length) != 0)
        std::abort();
}

bool APicture(int fd) {
    struct stat st;
    return fd > 2 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `fd` is the file the plan changes the size of.
bool TheTruncated(int fd) {
    const Plan& plan = ThePlan();
    if (plan.length < 0 || std::strcmp(plan.call, "read") != 0) return false;
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == plan.device && st.st_ino == plan.inode;
}

bool Makes(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

mode_t ModeOf(int flags, va_list args) {
    return Makes(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (APicture(fd)) Count("write");
    return real(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* io, int count) {
    static const auto real = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (APicture(fd)) Count("write");
    return real(fd, io, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (APicture(fd)) Count("write");
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    if (APicture(fd)) Count("write");
    return real(fd, buffer, count, offset);
}

ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    if (TheTruncated(fd)) Count("read");
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (TheTruncated(fd)) Count("read");
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (TheTruncated(fd)) Count("read");
    return real(fd, buffer, count, offset);
}

int open(const char* path, int flags, ...) {
    static const auto real = Next<OpenFn>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int fd = real(path, flags, mode);
    if (fd >= 0 && Makes(flags)) Count("open");
    return fd;
}

int open64(const char* path, int flags, ...) {
    static const auto real = Next<OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int fd = real(path, flags, mode);
    if (fd >= 0 && Makes(flags)) Count("open");
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = Next<OpenAtFn>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int fd = real(dir, path, flags, mode);
    if (fd >= 0 && Makes(flags)) Count("open");
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    static const auto real = Next<OpenAtFn>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    const int fd = real(dir, path, flags, mode);
    if (fd >= 0 && Makes(flags)) Count("open");
    return fd;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    Count("linkat");
    return real(fromDir, from, toDir, to, flags);
}

int rename(const char* from, const char* to) {
    static const auto real = Next<int (*)(const char*, const char*)>("rename");
    Count("rename");
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    Count("rename");
    return real(fromDir, from, toDir, to);
}

}  // extern "C"
