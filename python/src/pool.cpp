// Result arrays of large pictures on buffers kept from results that went.
// A buffer of many megabytes comes from the system as a mapping of new
// pages, which the kernel clears as each is first written: at 12 MP that
// costs as much as a fast operation itself, on every call. The module
// keeps a few such buffers when their arrays go and writes the next
// results of about their size straight into one of them.
#include "Module.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace kelpy {
namespace {

// Smaller buffers come from malloc, which keeps and reuses them itself
// (glibc's heap takes blocks up to 32 MiB once it has seen them freed).
constexpr size_t kLeastKept = kLargeResult;
// At most this many buffers, of at most this many bytes in all, are kept.
constexpr size_t kMostKept = 4;
constexpr size_t kMostKeptBytes = size_t{512} << 20;

struct Kept {
    void* data;
    size_t size;
};

std::mutex keptLock;
std::vector<Kept>& KeptBuffers() {
    static auto* kept = [] {
        // A child of fork gets the lock free, whatever another thread of
        // the parent was doing with it.
        ::pthread_atfork([] { keptLock.lock(); }, [] { keptLock.unlock(); }, [] { keptLock.unlock(); });
        return new std::vector<Kept>();  // never destroyed: capsules may outlive static destructors
    }();
    return *kept;
}

// A buffer of at least `bytes` (at most a quarter more), or null.
Kept Take(size_t bytes) {
    if (bytes >= kLeastKept) {
        const std::lock_guard<std::mutex> guard(keptLock);
        std::vector<Kept>& kept = KeptBuffers();
        for (size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].size >= bytes && kept[i].size - bytes <= bytes / 4) {
                const Kept found = kept[i];
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
                return found;
            }
        }
    }
    return {std::malloc(bytes), bytes};
}

void Give(Kept buffer) {
    if (buffer.size >= kLeastKept) {
        const std::lock_guard<std::mutex> guard(keptLock);
        std::vector<Kept>& kept = KeptBuffers();
        size_t total = buffer.size;
        for (const Kept& k : kept) total += k.size;
        // The oldest go first.
        while (!kept.empty() && (kept.size() >= kMostKept || total > kMostKeptBytes)) {
            total -= kept.front().size;
            std::free(kept.front().data);
            kept.erase(kept.begin());
        }
        if (total <= kMostKeptBytes) {
            try {
                kept.push_back(buffer);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    std::free(buffer.data);
}

}  // namespace

py::array ResultArray(bool wide, int32_t width, int32_t height, int channels, unsigned char** data) {
    std::vector<py::ssize_t> shape{height, width};
    if (channels == 3) shape.push_back(3);
    const py::dtype dtype = wide ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels) *
                         (wide ? 2 : 1);
    *data = nullptr;
    if (bytes == 0) return py::array(dtype, shape);
    Kept* buffer = new Kept(Take(bytes));
    if (buffer->data == nullptr) {
        delete buffer;
        throw Failure(KEL_NO_MEMORY, {});
    }
    py::capsule owner(buffer, [](void* p) {
        Kept* kept = static_cast<Kept*>(p);
        Give(*kept);
        delete kept;
    });
    *data = static_cast<unsigned char*>(buffer->data);
    return py::array(dtype, shape, {}, buffer->data, owner);
}

}  // namespace kelpy
