// Preloaded into a program under test (LD_PRELOAD) to make reads of its
// standard input fail: after READ_FAULT_AFTER bytes have been read from
// descriptor 0, every further read fails with EIO. The only way to have a
// real read error in the middle of a stream on demand.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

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
