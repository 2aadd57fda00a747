// Preloaded into a program under test (LD_PRELOAD) to take away what
// writing through unnamed files needs, as a file system or a system without
// them would: UNNAMED_FILE_FAULT=open makes every O_TMPFILE open fail with
// EOPNOTSUPP (a file system without unnamed files); =proc makes /proc/self/fd
// missing (no /proc mounted), so that an unnamed file cannot be linked.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool Fault(const char* what) {
    static const char* const fault = std::getenv("UNNAMED_FILE_FAULT");
    return fault != nullptr && std::strcmp(fault, what) == 0;
}

bool InProcFd(const char* path) { return path != nullptr && std::strncmp(path, "/proc/self/fd", 13) == 0; }

using OpenAtFn = int (*)(int, const char*, int, ...);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);
using AccessFn = int (*)(const char*, int);

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static const OpenAtFn realOpenAt = reinterpret_cast<OpenAtFn>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && Fault("open")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return realOpenAt(dir, path, flags, mode);
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const LinkAtFn realLinkAt = reinterpret_cast<LinkAtFn>(dlsym(RTLD_NEXT, "linkat"));
    if (Fault("proc") && InProcFd(from)) {
        errno = ENOENT;
        return -1;
    }
    return realLinkAt(fromDir, from, toDir, to, flags);
}

extern "C" int access(const char* path, int mode) {
    static const AccessFn realAccess = reinterpret_cast<AccessFn>(dlsym(RTLD_NEXT, "access"));
    if (Fault("proc") && InProcFd(path)) {
        errno = ENOENT;
        return -1;
    }
    return realAccess(path, mode);
}
