// The image store: allocation and release of the record, and PGM / PPM
// output, as core operations and as the KelImage.h forms over them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "ToolkitInternal.h"

using kelimage_internal::RasterBytes;

namespace {

void SetErrno(int* savedErrno, int value) {
    if (savedErrno != nullptr) *savedErrno = value;
}

// The header a saver writes before the raster.
int FormatHeader(char* buffer, size_t size, const KelImage* image, KelKind kind) {
    return kelimage_internal::FormatPnmHeader(buffer, size, kind, image->width, image->height);
}

// Checks shared by the savers.
bool SaveArgumentsValid(const KelImage* image, KelKind kind) {
    return image != nullptr && kelimage_internal::ValidKind(kind) &&
           RasterBytes(image->width, image->height, kind) >= 0;
}

}  // namespace

const char* KelStatusText(KelStatus status) {
    switch (status) {
        case KEL_OK: return "done";
        case KEL_NO_MEMORY: return "out of memory";
        case KEL_CANNOT_OPEN: return "cannot open";
        case KEL_CANNOT_READ: return "cannot read";
        case KEL_CANNOT_WRITE: return "cannot write";
        case KEL_BAD_FORMAT: return "not a picture of the format and kind asked for, or a malformed one";
        case KEL_BAD_ARGUMENT: return "invalid argument";
        case KEL_TOO_LARGE: return "picture too large";
        case KEL_SHORT_RASTER: return "picture data cut short";
        case KEL_NOT_BUILT: return "format not built into this library";
        case KEL_CANCELLED: return "cancelled";
        case KEL_WRONG_KIND: return "the picture is not of the kind given (grey or colour)";
        case KEL_BAD_STRUCT_SIZE: return "a struct's size is not one this library version knows";
        case KEL_SINK_REFUSED: return "the receiver of the rows stopped them";
        case KEL_ROWS_MISSING: return "the picture was finished before all of its rows were given";
        case KEL_SIGNAL_SETUP: return "cannot install a signal handler";
        case KEL_INTERNAL_ERROR: return "internal error";
    }
    return "unknown status";
}

int KelVersion(void) { return KEL_VERSION; }

const char* KelVersionString(void) {
#define KEL_TEXT_OF(n) #n
#define KEL_VERSION_TEXT(a, b, c) KEL_TEXT_OF(a) "." KEL_TEXT_OF(b) "." KEL_TEXT_OF(c)
    return KEL_VERSION_TEXT(KEL_VERSION_MAJOR, KEL_VERSION_MINOR, KEL_VERSION_PATCH);
#undef KEL_VERSION_TEXT
#undef KEL_TEXT_OF
}

namespace {

// The kind of every record the library made, from its allocation to
// FreeKelImage. One lock for all: it is taken once a record is made, freed
// or handed to an operation, never while pixels are worked on. A child of
// fork() finds it unlocked.
struct Known {
    KelKind kind;
    uint32_t maxval;  // 255 for the 8-bit kinds
};

struct KindRegistry {
    std::mutex lock;
    std::unordered_map<const KelImage*, Known> kinds;
};

KindRegistry& Registry() {
    static KindRegistry* const registry = [] {
        auto* made = new KindRegistry;
        ::pthread_atfork([] { Registry().lock.lock(); }, [] { Registry().lock.unlock(); },
                         [] { Registry().lock.unlock(); });
        return made;
    }();
    return *registry;
}

}  // namespace

KelStatus kelimage_internal::Remember(const KelImage* image, KelKind kind, uint32_t maxval) {
    try {
        KindRegistry& registry = Registry();
        const std::lock_guard<std::mutex> hold(registry.lock);
        registry.kinds[image] = Known{kind, maxval};
        return KEL_OK;
    } catch (...) {
        return KEL_NO_MEMORY;
    }
}

KelStatus kelimage_internal::Remember(const KelImage* image, KelKind kind) {
    return Remember(image, kind, SixteenBit(kind) ? 65535u : 255u);
}

uint32_t KelImageMaxval(const KelImage* image) {
    if (image == nullptr) return 0;
    try {
        KindRegistry& registry = Registry();
        const std::lock_guard<std::mutex> hold(registry.lock);
        const auto found = registry.kinds.find(image);
        return found != registry.kinds.end() ? found->second.maxval : 0;
    } catch (...) {
        return 0;
    }
}

KelKind KelImageKind(const KelImage* image) {
    if (image == nullptr) return KEL_ANY_KIND;
    try {
        KindRegistry& registry = Registry();
        const std::lock_guard<std::mutex> hold(registry.lock);
        const auto found = registry.kinds.find(image);
        return found != registry.kinds.end() ? found->second.kind : KEL_ANY_KIND;
    } catch (...) {
        return KEL_ANY_KIND;
    }
}

KelStatus kelimage_internal::CheckKind(const KelImage* image, KelKind kind) {
    const KelKind known = KelImageKind(image);
    return known == KEL_ANY_KIND || known == kind ? KEL_OK : KEL_WRONG_KIND;
}

namespace {

void Forget(const KelImage* image) {
    try {
        KindRegistry& registry = Registry();
        const std::lock_guard<std::mutex> hold(registry.lock);
        registry.kinds.erase(image);
    } catch (...) {
        // Erasing allocates nothing; a lock that cannot be taken leaves
        // the entry, which the next record at this address replaces.
    }
}

}  // namespace

namespace {

// Asks for huge pages under a large raster, where the system gives them on
// request (Linux's transparent huge pages in "madvise" mode): a fresh
// raster then costs one page fault per 2 MiB instead of per 4 KiB when it
// is first written, and a rotate that walks its source across the rows
// misses the TLB far less often. Only the whole 2 MiB pages inside the
// buffer are advised, so nothing outside it is touched.
void AdviseHugePages(unsigned char* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
    if (bytes < 2 * kHugePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

int kelimage_internal::FormatPnmHeader(char* buffer, size_t size, KelKind kind, int32_t width, int32_t height) {
    return std::snprintf(buffer, size, "%s\n%d %d\n%d\n", kind == KEL_GREY ? "P5" : "P6", width, height, 255);
}

int KelFormatPnmHeader(char* buffer, size_t size, KelKind kind, int32_t width, int32_t height) {
    if (buffer == nullptr || !kelimage_internal::ValidKind(kind) || width < 0 || height < 0) return -1;
    char header[64];
    const int length = kelimage_internal::FormatPnmHeader(header, sizeof header, kind, width, height);
    if (length < 0 || static_cast<size_t>(length) >= size) return -1;
    std::memcpy(buffer, header, static_cast<size_t>(length) + 1);
    return length;
}

bool kelimage_internal::ValidKind(KelKind kind) { return kind == KEL_GREY || kind == KEL_COLOUR; }

bool kelimage_internal::ValidAnyDepth(KelKind kind) { return ValidKind(kind) || SixteenBit(kind); }

bool kelimage_internal::MaxvalFits(KelKind kind, uint32_t maxval) {
    return SixteenBit(kind) ? maxval >= 256 && maxval <= 65535 : maxval == 255;
}

KelStatus KelAllocImage(KelKind kind, int32_t width, int32_t height, KelImage** out) {
    *out = nullptr;
    if (!kelimage_internal::ValidKind(kind)) return KEL_BAD_ARGUMENT;
    return KelAllocImageMaxval(kind, 255, width, height, out);
}

KelStatus KelAllocImageMaxval(KelKind kind, uint32_t maxval, int32_t width, int32_t height, KelImage** out) {
    *out = nullptr;
    if (!kelimage_internal::ValidAnyDepth(kind) || !kelimage_internal::MaxvalFits(kind, maxval) || width < 0 ||
        height < 0)
        return KEL_BAD_ARGUMENT;
    const int64_t bytes = RasterBytes(width, height, kind);
    if (bytes < 0) return KEL_TOO_LARGE;
    KelImage* image = static_cast<KelImage*>(std::malloc(sizeof(KelImage)));
    if (image == nullptr) return KEL_NO_MEMORY;
    image->width = width;
    image->height = height;
    image->stride = width;
    // An empty picture still gets a buffer of its own, so that data is never
    // null in a valid record.
    image->data = static_cast<unsigned char*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1));
    if (image->data == nullptr) {
        std::free(image);
        return KEL_NO_MEMORY;
    }
    AdviseHugePages(image->data, static_cast<size_t>(bytes));
    if (kelimage_internal::Remember(image, kind, maxval) != KEL_OK) {
        std::free(image->data);
        std::free(image);
        return KEL_NO_MEMORY;
    }
    *out = image;
    return KEL_OK;
}

KelStatus kelimage_internal::PrintingAlloc(KelKind kind, int32_t width, int32_t height, KelImage** out) {
    const KelStatus status = KelAllocImage(kind, width, height, out);
    if (status != KEL_OK) std::printf("%s: no memory\n", kind == KEL_GREY ? "AllocKelImage" : "AllocKelImagePPM");
    return status;
}

KelStatus kelimage_internal::AdoptRaster(KelKind kind, int32_t width, int32_t height, unsigned char* data,
                                         KelImage** out, uint32_t maxval) {
    KelImage* image = static_cast<KelImage*>(std::malloc(sizeof(KelImage)));
    *out = image;
    if (image == nullptr) return KEL_NO_MEMORY;
    *image = KelImage{width, height, data, width};
    if (Remember(image, kind, maxval != 0 ? maxval : SixteenBit(kind) ? 65535u : 255u) != KEL_OK) {
        std::free(image);
        *out = nullptr;
        return KEL_NO_MEMORY;
    }
    return KEL_OK;
}

KelStatus KelSaveFile(FILE* file, const KelImage* image, KelKind kind, int* savedErrno) {
    SetErrno(savedErrno, 0);
    if (file == nullptr || !SaveArgumentsValid(image, kind)) return KEL_BAD_ARGUMENT;
    if (kelimage_internal::CheckKind(image, kind) != KEL_OK) return KEL_WRONG_KIND;
    const size_t bytes = static_cast<size_t>(image->width) * kind * image->height;
    char header[64];
    const int length = FormatHeader(header, sizeof header, image, kind);
    errno = 0;
    // Two writes: the header, then the whole raster in one block.
    bool ok = std::fwrite(header, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
    ok = ok && std::fwrite(image->data, 1, bytes, file) == bytes;
    ok = ok && std::fflush(file) == 0;
    if (!ok) {
        SetErrno(savedErrno, errno);
        return KEL_CANNOT_WRITE;
    }
    return KEL_OK;
}

KelStatus KelSaveMemory(const KelImage* image, KelKind kind, unsigned char** bytes, size_t* size) {
    *bytes = nullptr;
    *size = 0;
    if (!SaveArgumentsValid(image, kind)) return KEL_BAD_ARGUMENT;
    if (kelimage_internal::CheckKind(image, kind) != KEL_OK) return KEL_WRONG_KIND;
    const size_t raster = static_cast<size_t>(image->width) * kind * image->height;
    char header[64];
    const size_t length = static_cast<size_t>(FormatHeader(header, sizeof header, image, kind));
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(length + raster));
    if (buffer == nullptr) return KEL_NO_MEMORY;
    std::memcpy(buffer, header, length);
    if (raster > 0) std::memcpy(buffer + length, image->data, raster);
    *bytes = buffer;
    *size = length + raster;
    return KEL_OK;
}

namespace {

// Writes all of `parts` to `fd`, carrying on after short writes and
// interrupted calls. False with errno set when a write fails.
bool WriteAll(int fd, struct iovec* parts, int count) {
    while (count > 0) {
        const ssize_t written = ::writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

KelStatus KelSavePath(const char* path, const KelImage* image, KelKind kind, int* savedErrno) {
    SetErrno(savedErrno, 0);
    if (path == nullptr || !SaveArgumentsValid(image, kind)) return KEL_BAD_ARGUMENT;
    if (kelimage_internal::CheckKind(image, kind) != KEL_OK) return KEL_WRONG_KIND;
    // What fopen(path, "wb") does: create, or truncate, for writing.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetErrno(savedErrno, errno);
        return KEL_CANNOT_OPEN;
    }
    char header[64];
    const int length = FormatHeader(header, sizeof header, image, kind);
    // The header and the raster in one call.
    struct iovec parts[2] = {{header, static_cast<size_t>(length)},
                             {image->data, static_cast<size_t>(image->width) * kind * image->height}};
    errno = 0;
    bool ok = WriteAll(fd, parts, 2);
    int error = ok ? 0 : errno;
    // A regular file is one this call created or truncated; only such a
    // file is removed again when the picture cannot be written in full.
    // Which file was written is asked only when that happens.
    struct stat opened;
    const bool known = !ok && ::fstat(fd, &opened) == 0;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) return KEL_OK;
    // The name itself must still be the file written (for a failed close,
    // a regular file by that name): a symbolic link to it is not removed,
    // nor is what it points to.
    struct stat named;
    if (::lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
        (!known || (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)))
        ::unlink(path);
    SetErrno(savedErrno, error);
    return KEL_CANNOT_WRITE;
}

// ---------------------------------------------------------------------------
// The KelImage.h forms
// ---------------------------------------------------------------------------

KelImage* AllocKelImage(int32_t width, int32_t height) {
    KelImage* image = nullptr;
    kelimage_internal::PrintingAlloc(KEL_GREY, width, height, &image);
    return image;
}

KelImage* AllocKelImagePPM(int32_t width, int32_t height) {
    KelImage* image = nullptr;
    kelimage_internal::PrintingAlloc(KEL_COLOUR, width, height, &image);
    return image;
}

void FreeKelImage(KelImage* image) {
    if (image == nullptr) return;
    Forget(image);
    std::free(image->data);
    std::free(image);
}

int SaveKelImagePGM(const char* path, const KelImage* image) {
    if (KelSavePath(path, image, KEL_GREY, nullptr) == KEL_OK) return 0;
    std::printf("SaveKelImagePGM: can't save %s\n", path);
    return 1;
}

int SaveKelImagePPM(const char* path, const KelImage* image) {
    if (KelSavePath(path, image, KEL_COLOUR, nullptr) == KEL_OK) return 0;
    std::printf("SaveKelImagePPM: can't save %s\n", path);
    return 1;
}
