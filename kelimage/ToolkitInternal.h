// What the toolkit's source files share: raster byte counts, checked
// multiplies and the clamping of coordinates. Not installed.
#ifndef KELIMAGE_TOOLKIT_INTERNAL_H
#define KELIMAGE_TOOLKIT_INTERNAL_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <kelimage/KelImageCore.h>

namespace kelimage_internal {

// a * b, or false when a factor is negative or the product does not fit a
// signed 32-bit integer.
inline bool CheckedMultiply(int64_t a, int64_t b, int64_t* product) {
    if (a < 0 || b < 0) return false;
    if (a != 0 && b > INT32_MAX / a) return false;
    *product = a * b;
    return true;
}

// Byte count of a width x height raster of `channels` bytes a pixel, or -1
// when a size is negative or the count does not fit a signed 32-bit integer.
inline int64_t RasterBytes(int32_t width, int32_t height, int channels) {
    if (width < 0 || height < 0) return -1;
    const int64_t bytes = static_cast<int64_t>(width) * channels * height;
    return bytes > INT32_MAX ? -1 : bytes;
}

// Clamps one coordinate into 0 .. limit - 1, low end first.
inline int ClampCoordinate(int value, int limit) {
    if (value <= 0) value = 0;
    if (value >= limit - 1) value = limit - 1;
    return value;
}

// How an operation makes its result record. The core passes KelAllocImage,
// which is silent; the KelImage.h forms pass PrintingAlloc, so that a
// failed allocation prints the allocator's line at the moment it fails, as
// those forms have always done.
using Allocator = KelStatus (*)(KelKind kind, int32_t width, int32_t height, KelImage** out);

// KelAllocImage, printing "AllocKelImage: no memory" (grey) or
// "AllocKelImagePPM: no memory" (colour) when it fails.
KelStatus PrintingAlloc(KelKind kind, int32_t width, int32_t height, KelImage** out);

// A record around a raster already filled, known as `kind`: takes `data`
// (from malloc, of width * kind * height bytes) on success; frees nothing
// on failure.
// `maxval` 0: that of the kind (255, or 65535 for the 16-bit kinds).
KelStatus AdoptRaster(KelKind kind, int32_t width, int32_t height, unsigned char* data, KelImage** out,
                      uint32_t maxval = 0);

// Records the kind (and maxval) of a record the library made (KEL_NO_MEMORY
// when it cannot); FreeKelImage forgets it. Without a maxval: 255, or 65535
// for the 16-bit kinds.
KelStatus Remember(const KelImage* image, KelKind kind);
KelStatus Remember(const KelImage* image, KelKind kind, uint32_t maxval);

// The 16-bit kinds: two bytes a sample, in the host's order.
inline bool SixteenBit(KelKind kind) { return kind == KEL_GREY16 || kind == KEL_COLOUR16; }
// The 8-bit kind of the same channels (grey for grey16, colour for colour16).
inline KelKind EightBitKind(KelKind kind) {
    return kind == KEL_GREY16 ? KEL_GREY : kind == KEL_COLOUR16 ? KEL_COLOUR : kind;
}
// Grey, colour or one of their 16-bit kinds: what the moves (crop, mirror)
// and the formats' writers take.
bool ValidAnyDepth(KelKind kind);
// 255 for an 8-bit kind, 256 .. 65535 for a 16-bit one.
bool MaxvalFits(KelKind kind, uint32_t maxval);
// The maxval a result of `source` (of `kind`) carries: the record's own
// where the library knows it, else that of the kind.
inline uint32_t MaxvalOf(const KelImage* source, KelKind kind) {
    const uint32_t known = KelImageMaxval(source);
    return known != 0 ? known : SixteenBit(kind) ? 65535u : 255u;
}

// KEL_WRONG_KIND when `image` is a record the library made as the other
// kind; KEL_OK for one of `kind` and for one it does not know.
KelStatus CheckKind(const KelImage* image, KelKind kind);

bool ValidKind(KelKind kind);

// Whether a struct of `structSize` bytes is one this version can take: at
// least its structSize field, at most this version's sizeof (KelFormats.h).
template <typename T>
bool SizeKnown(size_t structSize) {
    return structSize >= sizeof(size_t) && structSize <= sizeof(T);
}

// A caller's struct read over `*full`, which holds the defaults: the
// bytes the caller's structSize covers replace them, and *full says it is
// of this version's size. Null `given` leaves the defaults.
// KEL_BAD_STRUCT_SIZE for a size this version cannot take.
template <typename T>
KelStatus ReadSized(const T* given, T* full) {
    if (given == nullptr) return KEL_OK;
    const size_t size = given->structSize;
    if (!SizeKnown<T>(size)) return KEL_BAD_STRUCT_SIZE;
    std::memcpy(static_cast<void*>(full), static_cast<const void*>(given), size);
    full->structSize = sizeof(T);
    return KEL_OK;
}

// `full` copied into a caller's struct as far as its structSize reaches.
template <typename T>
void WriteSized(const T& full, T* caller) {
    const size_t size = caller->structSize;
    std::memcpy(static_cast<void*>(caller), static_cast<const void*>(&full), size);
    caller->structSize = size;
}

// The status of the exception being handled, for the catch (...) of a C
// entry point (a function-try-block around its body), so that nothing
// thrown reaches a C caller: KEL_NO_MEMORY for a failed allocation,
// KEL_INTERNAL_ERROR for anything else.
inline KelStatus CaughtStatus() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return KEL_NO_MEMORY;
    } catch (...) {
        return KEL_INTERNAL_ERROR;
    }
}

// The caller's KelBands read over the defaults (null: the defaults).
inline KelStatus ReadBands(const KelBands* given, KelBands* full) {
    *full = KelDefaultBands();
    return ReadSized(given, full);
}

// What every core entry point that takes a record and a kind checks
// before its own checks: a KelBands of a size this version can take
// (read into *full), and a record not known as the other kind. KEL_OK
// leaves the rest (null record, bad kind, negative fields) to the
// operation.
inline KelStatus Admit(const KelImage* image, KelKind kind, const KelBands* bands, KelBands* full) {
    if (ReadBands(bands, full) != KEL_OK) return KEL_BAD_STRUCT_SIZE;
    if (image != nullptr && (ValidKind(kind) || SixteenBit(kind))) return CheckKind(image, kind);
    return KEL_OK;
}

// The operations with the allocator as a parameter; the public forms of
// KelImageCore.h and the KelImage.h forms both call these.
KelStatus LoadWith(FILE* file, const unsigned char* bytes, size_t size, const KelLoadOptions* options,
                   Allocator allocate, KelImage** out, KelKind* kind, int* savedErrno);
KelStatus CropWith(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, Allocator allocate,
                   KelImage** out);
KelStatus MirrorWith(const KelImage* image, KelKind kind, Allocator allocate, KelImage** out);
KelStatus RotateWith(const KelImage* image, KelKind kind, int degrees, Allocator allocate, KelImage** out);
KelStatus ResizeWith(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width, int32_t height,
                     Allocator allocate, KelImage** out);

// The checks of KelLoadMemory on `bytes` (a binary PGM / PPM), without
// the copy: on KEL_OK the raster of *width x *height pixels of *kind starts
// at bytes + *offset and lies wholly inside `size`; every other status is
// the one KelLoadMemory gives for those bytes (keepShortRaster aside).
KelStatus LocateRaster(const unsigned char* bytes, size_t size, const KelLoadOptions& options, KelKind* kind,
                       int32_t* width, int32_t* height, size_t* offset);

// The header the savers write before a raster: "P5" or "P6", the size and
// 255, each on a line. Returns its length (less than 64 bytes).
int FormatPnmHeader(char* buffer, size_t size, KelKind kind, int32_t width, int32_t height);

// Where the row forms (KelMirrorRows, KelRotateRows) hand their rows.
using RowSink = KelRowSink;

// The safe writer (KelWrite.h) never makes unnamed files while this is set:
// every file goes through a temporary name, as on a file system without
// them. For the tests of that path and of the signal clean-up.
void UseNamedTemporariesOnly(bool only);

}  // namespace kelimage_internal

#endif  // KELIMAGE_TOOLKIT_INTERNAL_H
