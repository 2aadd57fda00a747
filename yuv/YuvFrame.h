// Whole frames of any common capture layout to 8-bit RGB (or grey), by the
// converter's formula or by a standard matrix, exactly.
//
// Layouts carry ffmpeg's pixel-format names and are laid out as ffmpeg's
// rawvideo lays them out: planes one after another, no padding; a planar
// chroma plane is ceil(W / 2) samples wide for 4:2:0 and 4:2:2 and
// ceil(H / 2) rows high for 4:2:0; a two-plane (NV) chroma plane holds
// ceil(W / 2) U, V pairs a row. Packed 4:2:2 needs an even width; the other
// layouts take any size from 1 x 1.
//
// Every pixel takes the chroma sample of its block (x / 2, and y / 2 for
// 4:2:0; x for 4:4:4), with no interpolation, and goes through the matrix
// on its own:
//   kExact  the converter's formula (YuvConvert.h), the pixel's Y with its
//           block's U and V exactly as FormulaValues works them out. Packed
//           UYVY and YUYV give ConvertRow's bytes.
//   kBt601, kBt709, kBt2020 with Kr, Kb = 0.299, 0.114 / 0.2126, 0.0722 /
//           0.2627, 0.0593 (Kg = 1 - Kr - Kb), on normalised values
//             limited: y = (Y - 16) / 219, cb = (U - 128) / 224, cr = (V - 128) / 224
//             full:    y = Y / 255,        cb = (U - 128) / 255, cr = (V - 128) / 255
//           R = y + 2(1 - Kr) cr, B = y + 2(1 - Kb) cb,
//           G = y - (2 Kb (1 - Kb) / Kg) cb - (2 Kr (1 - Kr) / Kg) cr,
//           each byte clamp(floor(255 X + 1/2), 0, 255) of the exact rational
//           X: integer arithmetic only, no rounding error anywhere.
// gray gives one byte a pixel: the luma as it is (kExact, or full range), or
// for a standard matrix in limited range clamp(floor(255 (Y - 16) / 219 + 1/2)).
// The range is read only with a standard matrix.
//
// How it is fast: every output byte is clamp(Y + k), or for limited range
// clamp(Y + floor((12 Y + K) / 73)) (255 / 219 = 1 + 12 / 73), with k or K a
// function of (channel, U, V) only: one table a matrix and range, built on
// first use, once a process, thread-safely, from FormulaValues or from the
// exact integers. Each layout has a plain scalar twin and optimised kernels
// (SSE2, AVX2 on x86-64 chosen at run time, at most the one LUMBROOK_CPU
// names; NEON on aarch64), which compute the table's values from U and V by
// integer forms instead of reading it, all proven in the test suite to give
// the plain twin's bytes on all 2^24 (Y, U, V).
//
// Nothing here prints, throws or ends the program: failures are a Status.
// Everything is thread-safe; threads may convert bands of one frame at once.
#ifndef LUMBROOK_YUV_FRAME_H
#define LUMBROOK_YUV_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "YuvConvert.h"

namespace lumbrook::yuv {

enum class PixelFormat {
    kUyvy422,  // packed U Y0 V Y1                    (aliases uyvy, y422)
    kYuyv422,  // packed Y0 U Y1 V                    (yuyv, yuy2)
    kYvyu422,  // packed Y0 V Y1 U
    kYuv420p,  // planes Y, U, V; chroma W/2 x H/2    (i420, iyuv)
    kNv12,     // planes Y, UV pairs; chroma W/2 x H/2
    kNv21,     // planes Y, VU pairs; chroma W/2 x H/2
    kYuv422p,  // planes Y, U, V; chroma W/2 x H
    kNv16,     // planes Y, UV pairs; chroma W/2 x H
    kYuv444p,  // planes Y, U, V; chroma W x H
    kGray,     // plane Y                             (y8, grey)
};
inline constexpr PixelFormat kAllPixelFormats[] = {
    PixelFormat::kUyvy422, PixelFormat::kYuyv422, PixelFormat::kYvyu422, PixelFormat::kYuv420p, PixelFormat::kNv12,
    PixelFormat::kNv21,    PixelFormat::kYuv422p, PixelFormat::kNv16,    PixelFormat::kYuv444p, PixelFormat::kGray};

// ffmpeg's name: "uyvy422", "yuv420p", "gray", ...
const char* PixelFormatName(PixelFormat format);
// A name or alias, in any letter case. False (and `format` untouched) for
// anything else.
bool ParsePixelFormat(std::string_view name, PixelFormat* format);
// Bytes a pixel of the result: 1 for gray, else 3 (R, G, B).
int OutputChannels(PixelFormat format);

enum class Matrix { kExact, kBt601, kBt709, kBt2020 };
enum class Range { kLimited, kFull };
struct Colour {
    Matrix matrix = Matrix::kExact;
    Range range = Range::kLimited;  // read only with a standard matrix
};
// "exact", "bt601", "bt709", "bt2020"; "limited", "full".
const char* MatrixName(Matrix matrix);
const char* RangeName(Range range);
// Names as above in any letter case (also "tv" / "pc" for the ranges);
// false for anything else.
bool ParseMatrix(std::string_view name, Matrix* matrix);
bool ParseRange(std::string_view name, Range* range);

enum class Status {
    kOk,
    kBadSize,     // a side below 1
    kOddWidth,    // packed 4:2:2 with an odd width
    kTooLarge,    // the frame's bytes do not fit in memory arithmetic
    kShortFrame,  // fewer bytes than the frame needs
    kBadRows,     // a band of rows outside the frame, or a null pointer
};
// One line, no newline: "the width of a packed 4:2:2 frame must be even".
const char* StatusText(Status status);

// Frames are limited to 2^30 pixels and sides of 2^20.
inline constexpr int kMaxSide = 1 << 20;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 30;

struct PlaneGeometry {
    size_t offset = 0;    // from the frame's first byte
    size_t rowBytes = 0;  // bytes a row (the stride of a packed frame)
    int rows = 0;
};
struct FrameGeometry {
    int planes = 0;  // 1 to 3: Y (or the packed plane), then U, V or the pairs
    PlaneGeometry plane[3];
    size_t frameBytes = 0;  // all planes
};
Status GetFrameGeometry(PixelFormat format, int width, int height, FrameGeometry* geometry);
// Bytes of one frame (0 on failure, with the reason in `status` if given).
size_t FrameBytes(PixelFormat format, int width, int height, Status* status = nullptr);

// Where a frame's planes are: plane[i] and stride[i] for the planes of its
// layout (the others are ignored). Strides may exceed the row bytes.
struct FrameView {
    PixelFormat format = PixelFormat::kUyvy422;
    int width = 0, height = 0;
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    size_t stride[3] = {0, 0, 0};
};
// A view of a contiguous frame as ffmpeg's rawvideo writes it; `size` is
// what the buffer holds (kShortFrame if less than the frame).
Status ViewFrame(PixelFormat format, int width, int height, const uint8_t* frame, size_t size, FrameView* view);

// Converts the rows firstRow ... firstRow + rowCount - 1 of `frame` into
// `out`: row firstRow + i at out + i * outStride, width * OutputChannels
// bytes a row, nothing else written. Bands may be converted in any order
// and from any threads at once. kBadRows when the band leaves the frame or a
// pointer is null; rowCount 0 converts nothing. Buffers of any alignment;
// `out` must not overlap the frame.
Status ConvertRows(const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out,
                   size_t outStride);
// The same with the given kernel (one not available: the scalar twin).
Status ConvertRowsWith(Kernel kernel, const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out,
                       size_t outStride);

// The bytes of one pixel (R, G, B into rgb[0 ... 2]) by the plain per-pixel
// rule of `colour`, and one grey byte of gray: what every kernel gives.
void PixelBytes(Colour colour, uint8_t y, uint8_t u, uint8_t v, uint8_t* rgb);
uint8_t GreyByte(Colour colour, uint8_t y);

}  // namespace lumbrook::yuv

#endif  // LUMBROOK_YUV_FRAME_H
