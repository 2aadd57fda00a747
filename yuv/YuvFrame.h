// Whole frames of any common capture layout to 8-bit RGB (or grey), by the
// converter's formula or by a standard matrix, exactly.
//
// Layouts carry ffmpeg's pixel-format names and are laid out as ffmpeg's
// rawvideo lays them out: planes one after another, no padding; a planar
// chroma plane is ceil(W / 2) samples wide for 4:2:0 and 4:2:2 and
// ceil(H / 2) rows high for 4:2:0; a two-plane (NV) chroma plane holds
// ceil(W / 2) U, V pairs a row. A packed 4:2:2 (and v210) row is ceil(W / 2) whole
// groups of four bytes, as ffmpeg pads it: at an odd width
// the last group's second Y is padding, never read, and the last pixel takes its group's U
// and V. Every layout takes any size from 1 x 1. The layouts of more than 8 bits
// and pictures of 16 bits are in YuvDeep.h; ConvertRows gives their 8-bit
// pictures.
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
    // More than 8 bits a sample (YuvDeep.h).
    kYuv420p10, kYuv422p10, kYuv444p10, kYuv420p12, kYuv422p12, kYuv444p12,
    kYuv420p16, kYuv422p16, kYuv444p16,
    kP010, kP210, kP410,  // planes Y, UV pairs; 10 bits high in 16
    kGray10, kGray12, kGray16,
    kV210,  // packed 4:2:2, 10 bits
};
inline constexpr PixelFormat kAllPixelFormats[] = {
    PixelFormat::kUyvy422, PixelFormat::kYuyv422, PixelFormat::kYvyu422, PixelFormat::kYuv420p, PixelFormat::kNv12,
    PixelFormat::kNv21,    PixelFormat::kYuv422p, PixelFormat::kNv16,    PixelFormat::kYuv444p, PixelFormat::kGray};

// ffmpeg's name: "uyvy422", "yuv420p", "gray", ...
const char* PixelFormatName(PixelFormat format);
// A name or alias, in any letter case. False (and `format` untouched) for
// anything else.
bool ParsePixelFormat(std::string_view name, PixelFormat* format);
// Samples a pixel of the result: 1 for the gray layouts, else 3 (R, G, B).
int OutputChannels(PixelFormat format);

enum class Matrix { kExact, kBt601, kBt709, kBt2020 };
enum class Range { kLimited, kFull };
// How a pixel's chroma comes from the subsampled planes (YuvChroma.h):
// its block's sample, or interpolated between the two nearest samples.
enum class Chroma { kNearest, kLinear };
// Where a 4:2:0 chroma sample lies: left (MPEG-2, H.264: on the even
// column, between the rows), center (JPEG, MPEG-1: between the columns
// and the rows), topleft (on the even column and the even row). 4:2:2 is
// co-sited on the even columns whatever this says.
enum class Siting { kLeft, kCenter, kTopLeft };
struct Colour {
    Matrix matrix = Matrix::kExact;
    Range range = Range::kLimited;  // read only with a standard matrix
    Chroma chroma = Chroma::kNearest;  // kLinear with a standard matrix only
    Siting siting = Siting::kLeft;     // read only with kLinear
};
// "exact", "bt601", "bt709", "bt2020"; "limited", "full"; "nearest",
// "linear"; "left", "center", "topleft".
const char* MatrixName(Matrix matrix);
const char* RangeName(Range range);
const char* ChromaName(Chroma chroma);
const char* SitingName(Siting siting);
// Names as above in any letter case (also "tv" / "pc" for the ranges,
// "centre" for center); false for anything else.
bool ParseMatrix(std::string_view name, Matrix* matrix);
bool ParseRange(std::string_view name, Range* range);
bool ParseChroma(std::string_view name, Chroma* chroma);
bool ParseSiting(std::string_view name, Siting* siting);

enum class Status {
    kOk,
    kBadSize,     // a side below 1
    kOddWidth,    // v210 with an odd width
    kTooLarge,    // the frame's bytes do not fit in memory arithmetic
    kShortFrame,  // fewer bytes than the frame needs
    kBadRows,     // a band of rows outside the frame, or a null pointer
    kBadDepth,    // a picture depth other than 8 or 16 (YuvDeep.h)
    kNeedsMatrix, // the converter's formula with codes of more than 8 bits, or for 16-bit pictures
    kNoMemory,    // no memory for the tables of a deep conversion
};
// One line, no newline: "a frame side below 1".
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
// `out` must not overlap the frame. With Chroma::kLinear and a standard
// matrix, 4:2:0 and 4:2:2 chroma is interpolated (YuvChroma.h), the view's
// planes being the frame's edges (a band's view holds the chroma rows above
// and below it where the frame has them); with the converter's formula
// chroma is always the block's sample.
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
