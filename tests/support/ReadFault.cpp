// Preloaded into a program under test (LD_PRELOAD) to make reads of its
// standard input fail: after READ_FAULT_AFTER bytes have been read from
// descriptor 0, every further read fails with EIO; a pread(2) of descriptor
// 0 fails when it reaches beyond READ_FAULT_AFTER bytes. The only way to have a
// real read error in the middle of a stream on demand.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

size_t gDelivered = 0;

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const ReadFn realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    static const char* const limitText = std::getenv("READ_FAULT_AFTER");
    if (fd != 0 || limitText == nullptr) return realRead(fd, buffer, count);
    const size_t limit = std::strtoull(limitText, nullptr, 10);
    if (gDelivered >= limit) {
        errno = EIO;
        return -1;
    }
    if (count > limit - gDelivered) count = limit - gDelivered;
    const ssize_t n = realRead(fd, buffer, count);
    if (n > 0) gDelivered += static_cast<size_t>(n);
    return n;
}

namespace {

ssize_t FaultyPread(const char* name, int fd, void* buffer, size_t count, off_t offset) {
    const PreadFn realPread = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, name));
    const char* const limitText = std::getenv("READ_FAULT_AFTER");
    if (fd != 0 || limitText == nullptr) return realPread(fd, buffer, count, offset);
    if (static_cast<size_t>(offset) + count > std::strtoull(limitText, nullptr, 10)) {
        errno = EIO;
        return -1;
    }
    return realPread(fd, buffer, count, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return FaultyPread("pread", fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return FaultyPread("pread64", fd, buffer, count, offset);
}
