// PNM input (binary PGM and PPM, by the rules of KelImage.h) and the file-name helpers, as core
// operations and as the KelImage.h forms over them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "ByteSource.h"
#include "NetpbmHeader.h"
#include "ToolkitInternal.h"

using kelimage_internal::Allocator;
using kelimage_internal::RasterBytes;

namespace {
// Helpers of this file live in a namespace of their own, so that their
// short names stay apart from the other files' helpers.
namespace pnm {

using Source = kelimage_internal::ByteSource;

// Everything before the raster, by the rules of the KelImage.h readers:
// the toolkit mode of the one netpbm header reader.
bool ReadHeader(Source& in, KelKind wanted, KelKind* kind, int32_t* width, int32_t* height) {
    // The outputs are written only after the whole header has passed, so on false the caller's
    // kind, width and height keep their earlier values.
    kelimage_internal::NetpbmHeader header;
    std::string unused;
    if (!kelimage_internal::ReadNetpbmHeader(in, kelimage_internal::HeaderMode::kToolkit, wanted, &header, &unused))
        return false;
    *kind = header.kind;
    *width = header.width;
    *height = header.height;
    return true;
}

// Reads a raster whose input size is unknown, growing the buffer only as
// the data arrives. On KEL_OK *data holds all `bytes` bytes.
KelStatus ReadGrowing(Source& in, size_t bytes, unsigned char** data) {
    // The first request is at most 65536 bytes whatever size the header claims, and more is asked
    // for only once that much data has come. A raster of 200000 bytes goes through capacities
    // 65536, 131072 and 200000.
    size_t capacity = std::min<size_t>(bytes, size_t{1} << 16);
    // malloc(0) may return null, which would pass for a lack of memory, so at least one byte is
    // asked for.
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(capacity > 0 ? capacity : 1));
    if (buffer == nullptr) return KEL_NO_MEMORY;
    size_t got = 0;
    while (got < bytes) {
        if (got == capacity) {
            // Here got equals capacity and is below bytes, so the new capacity is always larger
            // than the old one; the cap at bytes keeps the buffer from outgrowing the raster.
            const size_t larger = std::min(bytes, capacity * 2);
            // The result goes to a second pointer because a failed realloc leaves the old block
            // allocated, and it still has to be freed.
            unsigned char* grown = static_cast<unsigned char*>(std::realloc(buffer, larger));
            if (grown == nullptr) {
                std::free(buffer);
                return KEL_NO_MEMORY;
            }
            buffer = grown;
            capacity = larger;
        }
        // The space asked for is never 0 here, so a return of 0 means the input has ended or
        // failed, while a merely short read just goes round again.
        const size_t n = in.Read(buffer + got, capacity - got);
        got += n;
        if (n == 0) break;
    }
    if (got < bytes) {
        std::free(buffer);
        return in.failed() ? KEL_CANNOT_READ : KEL_SHORT_RASTER;
    }
    *data = buffer;
    // The buffer now belongs to the caller, who frees it with std::free or hands it to a record.
    return KEL_OK;
}

// Takes one of three ways after the header: a full record with the missing tail zeroed
// (keepShortRaster), a record filled directly when the input's remaining size is known, or a
// growing buffer that a record then adopts. Only the first way returns a record together with a
// status other than KEL_OK.
KelStatus Load(Source& in, const KelLoadOptions& options, Allocator allocate, KelImage** out, KelKind* kind) {
    // The whole header is checked before anything is allocated, so that a
    // malformed input costs no memory.
    int32_t width = 0;
    int32_t height = 0;
    KelKind found = KEL_ANY_KIND;
    if (!ReadHeader(in, options.kind, &found, &width, &height)) {
        return in.failed() ? KEL_CANNOT_READ : KEL_BAD_FORMAT;
    }
    // Reported before the size and raster checks, so the caller learns the kind even when the load
    // then ends in KEL_TOO_LARGE or KEL_SHORT_RASTER.
    if (kind != nullptr) *kind = found;
    // A limit of 0 means none. The sides are widened before multiplying: 65536 x 65536 is
    // 4294967296, which would wrap to 0 in 32 bits.
    if (options.maxPixels != 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > options.maxPixels)
        return KEL_TOO_LARGE;

    if (options.keepShortRaster) {
        // The full record at once; what a short input leaves out is 0.
        const KelStatus status = allocate(found, width, height, out);
        if (status != KEL_OK) return status;
        // The kind's value doubles as the bytes per pixel, and the leading cast makes the whole
        // product a size_t one.
        const size_t bytes = static_cast<size_t>(width) * found * height;
        const size_t got = in.Read((*out)->data, bytes);
        if (got == bytes) return KEL_OK;
        // For a 4 x 2 grey picture with 5 raster bytes present, bytes 5 to 7 become 0. The record
        // stays in *out for the caller to free, although the status is not KEL_OK.
        std::memset((*out)->data + got, 0, bytes - got);
        return KEL_SHORT_RASTER;
    }

    const int64_t bytes = RasterBytes(width, height, found);
    if (bytes < 0) return KEL_TOO_LARGE;
    // A negative value means that the input cannot tell its size, which leads to the growing read
    // below.
    const int64_t remaining = in.Remaining();
    if (remaining >= 0) {
        // Compared before allocating, so a header that promises more than the input holds costs no
        // memory.
        if (remaining < bytes) return KEL_SHORT_RASTER;
        const KelStatus status = allocate(found, width, height, out);
        if (status != KEL_OK) return status;
        if (in.Read((*out)->data, static_cast<size_t>(bytes)) == static_cast<size_t>(bytes)) return KEL_OK;
        // The read can still fall short of what Remaining said, for example on a read error; a
        // half-filled record must not reach the caller.
        FreeKelImage(*out);
        *out = nullptr;
        return in.failed() ? KEL_CANNOT_READ : KEL_SHORT_RASTER;
    }
    unsigned char* data = nullptr;
    const KelStatus status = ReadGrowing(in, static_cast<size_t>(bytes), &data);
    if (status != KEL_OK) return status;
    // Once adopted, the buffer belongs to the record; on failure it is still owned here and has to
    // be freed.
    if (kelimage_internal::AdoptRaster(found, width, height, data, out) != KEL_OK) {
        std::free(data);
        return KEL_NO_MEMORY;
    }
    return KEL_OK;
}

}  // namespace pnm
}  // namespace

// The pointers must not be null; KelLocateRaster checks them for outside callers. Kind, width and
// height may be set even when a later check fails, but the offset is written only with KEL_OK.
KelStatus kelimage_internal::LocateRaster(const unsigned char* bytes, size_t size, const KelLoadOptions& options,
                                          KelKind* kind, int32_t* width, int32_t* height, size_t* offset) {
    // The checks of a load from memory, in the same order, with the same
    // statuses; only the raster stays where it is.
    pnm::Source in(bytes, size);
    KelKind found = KEL_ANY_KIND;
    if (!pnm::ReadHeader(in, options.kind, &found, width, height)) return KEL_BAD_FORMAT;
    *kind = found;
    if (options.maxPixels != 0 &&
        static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) > options.maxPixels)
        return KEL_TOO_LARGE;
    const int64_t bytesNeeded = RasterBytes(*width, *height, found);
    if (bytesNeeded < 0) return KEL_TOO_LARGE;
    // After the header the position is that of the first raster byte. With an 11-byte header, a 4
    // x 2 grey picture needs 19 bytes in all; bytes beyond the raster are accepted.
    if (static_cast<int64_t>(size - in.position()) < bytesNeeded) return KEL_SHORT_RASTER;
    *offset = in.position();
    return KEL_OK;
}

KelStatus KelLocateRaster(const void* bytes, size_t size, const KelLoadOptions* options, KelKind* kind,
                          int32_t* width, int32_t* height, size_t* offset) try {
    if ((bytes == nullptr && size > 0) || options == nullptr || kind == nullptr || width == nullptr ||
        height == nullptr || offset == nullptr)
        return KEL_BAD_ARGUMENT;
    KelLoadOptions settings = KelDefaultLoadOptions();
    if (kelimage_internal::ReadSized(options, &settings) != KEL_OK) return KEL_BAD_STRUCT_SIZE;
    // Checked on the copy, and only after ReadSized has accepted the caller's struct.
    if (settings.kind != KEL_ANY_KIND && !kelimage_internal::ValidKind(settings.kind)) return KEL_BAD_ARGUMENT;
    static const unsigned char kNothing = 0;
    // Null with size 0 is a permitted empty input; it gets a real address, so that the code below
    // need not deal with null.
    const unsigned char* start = bytes != nullptr ? static_cast<const unsigned char*>(bytes) : &kNothing;
    return kelimage_internal::LocateRaster(start, size, settings, kind, width, height, offset);
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

KelStatus kelimage_internal::LoadWith(FILE* file, const unsigned char* bytes, size_t size,
                                      const KelLoadOptions* options, Allocator allocate, KelImage** out,
                                      KelKind* kind, int* savedErrno) {
    *out = nullptr;
    // Cleared before the checks, so a refused argument leaves 0 and not a stale error number.
    if (savedErrno != nullptr) *savedErrno = 0;
    if (options == nullptr || (file == nullptr && bytes == nullptr && size > 0)) return KEL_BAD_ARGUMENT;
    KelLoadOptions settings = KelDefaultLoadOptions();
    if (ReadSized(options, &settings) != KEL_OK) return KEL_BAD_STRUCT_SIZE;
    if (settings.kind != KEL_ANY_KIND && !ValidKind(settings.kind)) return KEL_BAD_ARGUMENT;
    // Declared outside the try block so that its error number can still be read after an
    // exception.
    pnm::Source in = file != nullptr ? pnm::Source(file) : pnm::Source(bytes, size);
    KelStatus status;
    try {
        status = pnm::Load(in, settings, allocate, out, kind);
    } catch (...) {
        // The header reader keeps its text in a string; nothing thrown
        // leaves the library.
        status = CaughtStatus();
        FreeKelImage(*out);
        *out = nullptr;
    }
    if (savedErrno != nullptr) *savedErrno = in.error();
    return status;
}

KelStatus KelLoadFile(FILE* file, const KelLoadOptions* options, KelImage** out, KelKind* kind, int* savedErrno) {
    *out = nullptr;
    // Has to be refused here: LoadWith would take a null file with null bytes and size 0 for an
    // empty memory input.
    if (file == nullptr) return KEL_BAD_ARGUMENT;
    // The file is not closed; it remains the caller's.
    return kelimage_internal::LoadWith(file, nullptr, 0, options, KelAllocImage, out, kind, savedErrno);
}

KelStatus KelLoadMemory(const void* bytes, size_t size, const KelLoadOptions* options, KelImage** out,
                        KelKind* kind) {
    static const unsigned char kNothing = 0;
    const unsigned char* start = bytes != nullptr ? static_cast<const unsigned char*>(bytes) : &kNothing;
    // Tests the original pointer, since start is never null and LoadWith could not notice the
    // mismatch.
    if (bytes == nullptr && size > 0) {
        *out = nullptr;
        return KEL_BAD_ARGUMENT;
    }
    return kelimage_internal::LoadWith(nullptr, start, size, options, KelAllocImage, out, kind, nullptr);
}

namespace {

KelStatus LoadPathWith(const char* path, const KelLoadOptions* options, Allocator allocate, KelImage** out,
                       KelKind* kind, int* savedErrno) {
    *out = nullptr;
    if (savedErrno != nullptr) *savedErrno = 0;
    if (path == nullptr || options == nullptr) return KEL_BAD_ARGUMENT;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        // errno is read straight after fopen, before another call can change it.
        if (savedErrno != nullptr) *savedErrno = errno;
        return KEL_CANNOT_OPEN;
    }
    const KelStatus status = kelimage_internal::LoadWith(file, nullptr, 0, options, allocate, out, kind, savedErrno);
    // LoadWith has already stored the read's error number, so whatever fclose does to errno does
    // not show in the result.
    std::fclose(file);
    return status;
}

// The KelImage.h readers: the core with the printing allocator, a short
// raster kept and zero-filled, and their two lines.
KelImage* LoadPrinting(const char* path, KelKind kind) {
    // No pixel limit, and keepShortRaster on, which is why KEL_SHORT_RASTER below still comes with
    // an image to return.
    const KelLoadOptions options{sizeof(KelLoadOptions), kind, 0, true};
    KelImage* image = nullptr;
    switch (LoadPathWith(path, &options, kelimage_internal::PrintingAlloc, &image, nullptr, nullptr)) {
        case KEL_OK:
        case KEL_SHORT_RASTER:
            return image;
        case KEL_CANNOT_OPEN:
            std::printf("LoadKelImagePGM: can't find %s\n", path);
            return nullptr;
        case KEL_BAD_FORMAT:
        case KEL_CANNOT_READ:
            std::printf("LoadKelImagePGM: wrong image format %s\n", path);
            return nullptr;
        default:  // the allocator has printed its line
            return nullptr;
    }
}

}  // namespace

KelStatus KelLoadPath(const char* path, const KelLoadOptions* options, KelImage** out, KelKind* kind,
                      int* savedErrno) {
    return LoadPathWith(path, options, KelAllocImage, out, kind, savedErrno);
}

// ---------------------------------------------------------------------------
// The KelImage.h forms
// ---------------------------------------------------------------------------

KelImage* LoadKelImagePGM(const char* path) { return LoadPrinting(path, KEL_GREY); }

KelImage* LoadKelImagePPM(const char* path) { return LoadPrinting(path, KEL_COLOUR); }

char* StripExtension(const char* path, char* out) {
    // memmove lets out be the same buffer as path. The extra byte carries the terminator, so out
    // needs room for the whole path and its end.
    std::memmove(out, path, std::strlen(path) + 1);
    // Only the last dot counts: "a.tar.gz" becomes "a.tar", and a path without a dot is copied
    // unchanged.
    char* dot = std::strrchr(out, '.');
    if (dot != nullptr) *dot = '\0';
    return out;
}

char* GetExtension(const char* path, char* out) {
    const char* dot = std::strrchr(path, '.');
    // Without a dot this points at the path's terminator, so the result is an empty string, as it
    // is for "name."; "a.tar.gz" gives "gz".
    const char* extension = dot != nullptr ? dot + 1 : path + std::strlen(path);
    // When out is path itself, the extension moves to the front of its own buffer and the two
    // spans may overlap, which memcpy does not allow.
    std::memmove(out, extension, std::strlen(extension) + 1);
    return out;
}
