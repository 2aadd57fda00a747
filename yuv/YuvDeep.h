// Layouts of more than 8 bits a sample, and pictures of 8 or 16 bits a
// sample from frames of any layout, by the standard matrices, exactly.
//
// Layouts (ffmpeg's names, laid out as ffmpeg's rawvideo writes them):
//   yuv420p10le ... yuv444p16le  planes Y, U, V as the 8-bit planar layouts,
//                 two bytes a sample, little-endian, the code in the low bits
//   p010le, p210le, p410le  planes Y and UV pairs (4:2:0, 4:2:2, 4:4:4), two
//                 bytes a sample, little-endian, the 10-bit code in the high
//                 bits of each 16-bit word
//   gray10le, gray12le, gray16le  plane Y, two bytes a sample
//   v210          4:2:2 10-bit, six pixels in four little-endian 32-bit words
//                 (Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5, ten bits
//                 each from bit 0), each row padded to a multiple of 48 pixels
//                 (128 bytes); an even width, as ffmpeg's encoder needs
// Bits of a sample above its depth are ignored (a yuv420p10le sample is its
// low ten bits, a p010le sample its high ten).
//
// The rule, for n-bit codes (n = 8 for the 8-bit layouts), s = 2^(n - 8):
//   limited: y = (Y - 16 s) / (219 s),  cb = (U - 128 s) / (224 s), cr likewise
//   full:    y = Y / (2^n - 1),         cb = (U - 128 s) / (2^n - 1)
// then R, G, B from y, cb, cr by the matrix as for 8 bits (YuvFrame.h), and
// each sample clamp(floor(M X + 1/2), 0, M) of the exact rational X, M = 255
// for 8-bit pictures and 65535 for 16-bit ones. Gray gives y so. The
// converter's formula (kExact) is defined on 8-bit codes to 8-bit bytes only:
// with deeper input, or for 16-bit pictures, it is kNeedsMatrix.
//
// How it is fast: the numerator of M X + 1/2 is a sum of a term of Y and
// terms of U and V, over one denominator Q. Each term is kept in a table,
// split so that a sample is the sum of the quotients plus one carry decided
// by 32-bit integers (DeepInternal.h; built once a process a colour, code
// depth and picture depth, on first use). Each chroma sample's part is
// worked out once (once for the two rows of 4:2:0 that share it), then its
// pixels'; where the CPU has AVX2, the unpacking of the planar and pair
// layouts, the chroma step and the pixels eight or more at a time. The test
// suite holds the tables and both kernels to DeepSample, the plain rule in
// exact integers.
#ifndef LUMBROOK_YUV_DEEP_H
#define LUMBROOK_YUV_DEEP_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "YuvFrame.h"

namespace lumbrook::yuv {

inline constexpr PixelFormat kDeepPixelFormats[] = {
    PixelFormat::kYuv420p10, PixelFormat::kYuv422p10, PixelFormat::kYuv444p10, PixelFormat::kYuv420p12,
    PixelFormat::kYuv422p12, PixelFormat::kYuv444p12, PixelFormat::kYuv420p16, PixelFormat::kYuv422p16,
    PixelFormat::kYuv444p16, PixelFormat::kP010,      PixelFormat::kP210,      PixelFormat::kP410,
    PixelFormat::kGray10,    PixelFormat::kGray12,    PixelFormat::kGray16,    PixelFormat::kV210};

// Bits of a sample's code: 8, 10, 12 or 16.
int BitDepth(PixelFormat format);
inline bool IsDeep(PixelFormat format) { return BitDepth(format) > 8; }
// Whether a layout's picture is grey (the gray layouts).
bool IsGrey(PixelFormat format);

// A YUV4MPEG2 colour space of more than 8 bits, the C tag without its C, as
// ffmpeg's yuv4mpegpipe writes them: 420p10 422p10 444p10 420p12 422p12
// 444p12 420p16 422p16 444p16 mono10 mono12 mono16 (the planar little-endian
// layouts). False for anything else.
bool DeepY4mColourSpace(std::string_view tag, PixelFormat* format);

// Converts rows as ConvertRows does, into pictures of `depth` bits a sample:
// 8 (a byte a sample) or 16 (a uint16_t a sample in the host's order, two
// bytes; `outStride` in bytes). kBadDepth for another depth; kNeedsMatrix
// for kExact with deep input or depth 16. Any alignment of the buffers.
Status ConvertRowsAt(const FrameView& frame, Colour colour, int depth, int firstRow, int rowCount, void* out,
                     size_t outStride);

// How ConvertRowsAtWith works each sample out.
enum class DeepKernel {
    kTable,        // the tables, by AVX2 where the CPU has it (what ConvertRowsAt uses)
    kPlain,        // DeepSample for every sample
    kScalarTable,  // the tables in scalar code only
};
Status ConvertRowsAtWith(DeepKernel kernel, const FrameView& frame, Colour colour, int depth, int firstRow,
                         int rowCount, void* out, size_t outStride);

// The plain rule on one pixel's n-bit codes (bits 8, 10, 12 or 16; codes
// below 2^bits; a standard matrix): channel 0 red, 1 green, 2 blue, of a
// picture of `depth` bits. DeepGrey: a gray layout's sample.
uint32_t DeepSample(Colour colour, int bits, int depth, int channel, uint32_t y, uint32_t u, uint32_t v);
uint32_t DeepGrey(Colour colour, int bits, int depth, uint32_t y);

}  // namespace lumbrook::yuv

#endif  // LUMBROOK_YUV_DEEP_H
