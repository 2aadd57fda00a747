// The fast PNG writer: rows filtered as they come into one buffer of the
// picture's scanlines, compressed in one libdeflate call as a zlib stream
// when the last row is in, and put as one IDAT chunk. Memory is the
// filtered picture and its compressed stream, one of each, for pictures up
// to kDeflatePngMaxBytes; PngCodec.cpp gives larger ones to libspng.
#include "PngDeflate.h"

#include <libdeflate.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ToolkitInternal.h"

namespace kelimage_internal {

namespace {

inline unsigned char Paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// |x - y| of unsigned bytes.
inline __m128i AbsDiff(__m128i x, __m128i y) { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }

// x <= y of unsigned bytes: all ones where it holds.
inline __m128i LessOrEqual(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }

// Paeth's predictor of sixteen bytes, in bytes: pa = |b - c|, pb = |a - c|
// and pc = |(b - c) + (a - c)|, which is pa + pb where the two differences
// have one sign (saturated at 255, which changes no comparison with pa or
// pb: the sum is not below either) and |pa - pb| where they differ.
inline __m128i Predict(__m128i a, __m128i b, __m128i c) {
    const __m128i pa = AbsDiff(b, c);
    const __m128i pb = AbsDiff(a, c);
    const __m128i bUp = LessOrEqual(c, b);  // b - c >= 0
    const __m128i aUp = LessOrEqual(c, a);  // a - c >= 0
    const __m128i sameSign = _mm_cmpeq_epi8(bUp, aUp);
    const __m128i pc = _mm_or_si128(_mm_and_si128(sameSign, _mm_adds_epu8(pa, pb)),
                                    _mm_andnot_si128(sameSign, AbsDiff(pa, pb)));
    const __m128i takeA = _mm_and_si128(LessOrEqual(pa, pb), LessOrEqual(pa, pc));
    const __m128i takeB = LessOrEqual(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
    return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC));
}
#endif

}  // namespace

void PaethSpanPlain(const unsigned char* x, const unsigned char* left, const unsigned char* above,
                    const unsigned char* aboveLeft, size_t n, unsigned char* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(x[i] - Paeth(left[i], above[i], aboveLeft[i]));
}

#if defined(__SSE2__)
void PaethSpanSse2(const unsigned char* x, const unsigned char* left, const unsigned char* above,
                   const unsigned char* aboveLeft, size_t n, unsigned char* out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aboveLeft + i));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, Predict(a, b, c)));
    }
    PaethSpanPlain(x + i, left + i, above + i, aboveLeft + i, n - i, out + i);
}
#endif

void PaethRow(const unsigned char* row, const unsigned char* above, size_t bytes, size_t bpp, unsigned char* out) {
    *out++ = 4;
    const size_t head = bytes < bpp ? bytes : bpp;
    if (above == nullptr) {
        // Above the first row lies a row of zeros: Paeth(a, 0, 0) is a.
        std::memcpy(out, row, head);
        for (size_t i = head; i < bytes; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
        return;
    }
    // Left of the first pixel lie zeros: Paeth(0, b, 0) is b.
    for (size_t i = 0; i < head; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
    if (bytes == head) return;
#if defined(__SSE2__)
    PaethSpanSse2(row + bpp, row, above + bpp, above, bytes - bpp, out + bpp);
#else
    PaethSpanPlain(row + bpp, row, above + bpp, above, bytes - bpp, out + bpp);
#endif
}

namespace {

void PutBigEndian32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A chunk's CRC: over its type and data, which lie one after the other.
uint32_t ChunkCrc(const unsigned char* type, size_t dataBytes) {
    return static_cast<uint32_t>(libdeflate_crc32(0, type, 4 + dataBytes));
}

struct BufferFree {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, BufferFree>;

// Space that need not be zeroed (malloc's), or null.
Buffer Allocate(size_t bytes) { return Buffer(static_cast<unsigned char*>(std::malloc(bytes))); }

KelStatus NoMemory(KelPictureInfo* report) {
    SetReason(report, "no memory for a PNG encoder");
    return KEL_NO_MEMORY;
}

KelStatus WriteFailed(KelPictureInfo* report) {
    const int error = errno;
    if (report != nullptr) report->savedErrno = error;
    SetReason(report, std::strerror(error));
    return error == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
}

}  // namespace

struct DeflatePng {
    ByteSink* out = nullptr;
    int level = 1;
    size_t rowBytes = 0, bpp = 1;
    int32_t height = 0, given = 0;
    bool wide = false;
    // The scanlines, each with its filter byte, and after them the space
    // of the rest of the file (IDAT, IEND): one allocation, so that a
    // program writing one picture after another gets the same space back
    // from malloc, its pages already mapped.
    Buffer filtered;
    size_t filteredBytes = 0;
    libdeflate_compressor* compressor = nullptr;
    size_t bound = 0;  // of the zlib stream
    ~DeflatePng() { libdeflate_free_compressor(compressor); }
    // The rows above: an 8-bit picture's last row of the previous call;
    // a 16-bit picture's rows in big-endian order, the current and the one
    // above.
    Buffer previous, current;
};

void DeflatePngFree::operator()(DeflatePng* png) const { delete png; }

bool DeflatePngTakes(KelKind kind, int32_t width, int32_t height, int level) {
    if (level < 0 || level > 3 || width <= 0 || height <= 0) return false;
    const uint64_t rowBytes = uint64_t{static_cast<uint32_t>(width)} * static_cast<unsigned>(kind);
    return (rowBytes + 1) * static_cast<uint32_t>(height) <= kDeflatePngMaxBytes;
}

KelStatus DeflatePngBegin(KelKind kind, int32_t width, int32_t height, int level, ByteSink* out, DeflatePngPtr* made,
                          KelPictureInfo* report) {
    made->reset();
    DeflatePngPtr png(new (std::nothrow) DeflatePng);
    if (!png) return NoMemory(report);
    png->out = out;
    png->level = level;
    png->bpp = static_cast<size_t>(kind);
    png->rowBytes = static_cast<size_t>(width) * png->bpp;
    png->height = height;
    png->wide = SixteenBit(kind);
    png->filteredBytes = (png->rowBytes + 1) * static_cast<size_t>(height);
    png->compressor = libdeflate_alloc_compressor(level);
    if (png->compressor == nullptr) return NoMemory(report);
    png->bound = libdeflate_zlib_compress_bound(png->compressor, png->filteredBytes);
    png->filtered = Allocate(png->filteredBytes + 8 + png->bound + 4 + 12);
    png->previous = Allocate(png->rowBytes);
    if (png->wide) png->current = Allocate(png->rowBytes);
    if (!png->filtered || !png->previous || (png->wide && !png->current)) return NoMemory(report);

    unsigned char head[8 + 25] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    unsigned char* ihdr = head + 16;
    PutBigEndian32(ihdr, static_cast<uint32_t>(width));
    PutBigEndian32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = png->wide ? 16 : 8;
    ihdr[9] = EightBitKind(kind) == KEL_GREY ? 0 : 2;  // grey, or truecolour
    ihdr[10] = ihdr[11] = ihdr[12] = 0;                // deflate, adaptive filters, not interlaced
    PutBigEndian32(ihdr + 13, ChunkCrc(head + 12, 13));
    if (!out->Write(head, sizeof head)) return WriteFailed(report);
    *made = std::move(png);
    return KEL_OK;
}

namespace {

KelStatus Finish(DeflatePng* png, KelPictureInfo* report) {
    // IDAT's length and type, the zlib stream, IDAT's CRC, then IEND.
    unsigned char* idat = png->filtered.get() + png->filteredBytes;
    const size_t stream =
        libdeflate_zlib_compress(png->compressor, png->filtered.get(), png->filteredBytes, idat + 8, png->bound);
    if (stream == 0) return NoMemory(report);  // within the bound, never
    PutBigEndian32(idat, static_cast<uint32_t>(stream));
    std::memcpy(idat + 4, "IDAT", 4);
    PutBigEndian32(idat + 8 + stream, ChunkCrc(idat + 4, stream));
    static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    std::memcpy(idat + 8 + stream + 4, kEnd, sizeof kEnd);
    const KelStatus status = png->out->Write(idat, 8 + stream + 4 + sizeof kEnd) ? KEL_OK : WriteFailed(report);
    png->filtered.reset();
    return status;
}

}  // namespace

KelStatus DeflatePngPut(DeflatePng* png, const unsigned char* data, int32_t count, KelPictureInfo* report) {
    const size_t rowBytes = png->rowBytes;
    for (int32_t i = 0; i < count; ++i, ++png->given) {
        const unsigned char* row = data + rowBytes * static_cast<size_t>(i);
        unsigned char* out = png->filtered.get() + (rowBytes + 1) * static_cast<size_t>(png->given);
        if (png->level == 0) {
            *out = 0;  // no filter
            if (png->wide) BigEndianSamples(row, rowBytes / 2, out + 1);
            else std::memcpy(out + 1, row, rowBytes);
            continue;
        }
        const unsigned char* above = nullptr;
        if (png->wide) {
            BigEndianSamples(row, rowBytes / 2, png->current.get());
            row = png->current.get();
            if (png->given > 0) above = png->previous.get();
        } else if (png->given > 0) {
            above = i > 0 ? row - rowBytes : png->previous.get();
        }
        PaethRow(row, above, rowBytes, png->bpp, out);
        if (png->wide) std::swap(png->current, png->previous);
    }
    if (png->given == png->height) return Finish(png, report);
    if (!png->wide && count > 0)
        std::memcpy(png->previous.get(), data + rowBytes * static_cast<size_t>(count - 1), rowBytes);
    return KEL_OK;
}

}  // namespace kelimage_internal
