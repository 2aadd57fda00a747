// The fast PNG writer (PngDeflate.cpp, built where libdeflate is found):
// the Paeth filter's kernels and a writer that filters the rows as they
// come and compresses each buffer of them (about 1 MiB) in one libdeflate
// call. PngCodec.cpp chooses it for the fast levels; libspng writes the
// rest.
#ifndef KELIMAGE_PNG_DEFLATE_H
#define KELIMAGE_PNG_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FormatsInternal.h"

namespace kelimage_internal {

// out[i] = x[i] - Paeth(left[i], above[i], aboveLeft[i]) (mod 256) for i
// below n: the Paeth filter of n bytes, the three neighbours each given as
// its own span (a row's left neighbours are the row itself, bpp bytes
// before). Twins with the same bytes: the plain one, and SSE2 on x86-64.
void PaethSpanPlain(const unsigned char* x, const unsigned char* left, const unsigned char* above,
                    const unsigned char* aboveLeft, size_t n, unsigned char* out);
#if defined(__SSE2__)
void PaethSpanSse2(const unsigned char* x, const unsigned char* left, const unsigned char* above,
                   const unsigned char* aboveLeft, size_t n, unsigned char* out);
#endif

// One scanline filtered with Paeth: the filter byte (4), then `bytes`
// filtered bytes (`bpp` bytes a pixel); `above` is the row above, null for
// the first row (whose Paeth is the left neighbour's difference). Through
// the fastest twin this machine has.
void PaethRow(const unsigned char* row, const unsigned char* above, size_t bytes, size_t bpp, unsigned char* out);

// Makes the raw deflate stream of `size` bytes at `stream` (a whole one,
// ending in its last byte, with 5 bytes of room after it) one that goes on:
// its final block's final bit cleared and an empty stored block after it,
// as zlib's sync flush ends a block, so that another raw deflate stream can
// follow from the size returned. 0 (the bytes unchanged) for bytes that are
// not such a stream.
size_t OpenDeflateEnd(unsigned char* stream, size_t size);

// The filtered bytes (rows with their filter bytes) the writer compresses
// in one call: as many whole rows as fit, at least one.
constexpr size_t kDeflatePngChunkBytes = size_t{1} << 20;
// Rows of this many bytes or more go to libspng, so that no IDAT can
// outgrow a chunk's length.
constexpr uint64_t kDeflatePngLongestRow = uint64_t{1} << 26;

// Whether the writer takes a `kind` picture of width x height at `level`:
// levels 0 to 3, and rows shorter than kDeflatePngLongestRow.
bool DeflatePngTakes(KelKind kind, int32_t width, int32_t height, int level);

// The writer: DeflatePngBegin puts the signature and IHDR into `out` (the
// arguments as DeflatePngTakes accepts them); DeflatePngPut filters the rows
// in order and puts an IDAT for each kDeflatePngChunkBytes of them, and
// the call that takes the last row puts the last IDAT and IEND. The bytes
// do not depend on how the rows are grouped. Level 0: no filter, stored blocks; levels 1 to 3: Paeth on
// every row, libdeflate's level of the same number. KEL_NO_MEMORY or
// KEL_CANNOT_WRITE (with the errno) with the reason.
struct DeflatePng;
struct DeflatePngFree {
    void operator()(DeflatePng* png) const;
};
using DeflatePngPtr = std::unique_ptr<DeflatePng, DeflatePngFree>;
KelStatus DeflatePngBegin(KelKind kind, int32_t width, int32_t height, int level, ByteSink* out, DeflatePngPtr* made,
                          KelPictureInfo* report);
KelStatus DeflatePngPut(DeflatePng* png, const unsigned char* data, int32_t count, KelPictureInfo* report);

}  // namespace kelimage_internal

#endif
