// Packed YUV 4:2:2 to 8-bit RGB by the converter's formula, exactly.
//
// The formula, for one group of two pixels that share U and V (every value
// marked float is rounded to single precision where it is kept):
//   Y = luma byte / 255, divided in single precision                (float)
//   U = U byte * (0.874 / 255) - 0.437, V = V byte * (1.23 / 255) - 0.615,
//       in double                                                   (float)
//   red = (Y + V * 1.14) * 255, green = ((Y - U * 0.394) - V * 0.581) * 255,
//   blue = (Y + U * 2.028) * 255, in double from the floats         (float)
//   byte = integer part of the value clamped to 0 ... 255 (never rounded).
// No step may be fused with another (the library is built with
// -ffp-contract=off); the rounding points decide some bytes.
//
// FormulaValues is that formula, one group at a time (out of line, so that it
// is compiled with this library's options whatever its caller's). The row functions
// give the same bytes much faster: every output byte is clamp(Y + k) with k
// a function of (channel, U, V) only. The plain scalar twin (kScalar, on
// every architecture) looks k up in a table that is built from
// FormulaValues on first use, once a process, thread-safely; the optimised
// twins, SSE2 and AVX2 on x86-64 (chosen at run time), NEON on aarch64
// (always there), compute it from U and V by integer forms that give the
// table's values exactly. LUMBROOK_CPU limits the choice (BestKernel). Every
// kernel gives the bytes of FormulaValues for every input; the test suite
// checks all 2^24 (U, Y, V) on each.
//
// Everything here is thread-safe and keeps no state but the table and the
// kernel BestKernel chose.
#ifndef LUMBROOK_YUV_CONVERT_H
#define LUMBROOK_YUV_CONVERT_H

#include <cstdint>

namespace lumbrook::yuv {

// The working values of one group, each rounded to single precision.
struct GroupValues {
    float lumaLeft, lumaRight;  // Y / 255 of the left and the right pixel
    float chromaU, chromaV;     // the centred and scaled chroma
    float redLeft, greenLeft, blueLeft;     // 0 ... 255 scale, before clamping
    float redRight, greenRight, blueRight;
};

// The formula for the group (U, left Y, V, right Y).
GroupValues FormulaValues(uint8_t u, uint8_t yLeft, uint8_t v, uint8_t yRight);

// 0 below 0, 255 above 255, otherwise the integer part (truncation). Inline:
// comparisons and a truncation, nothing a compiler could fuse.
inline uint8_t ToByte(float value) {
    float t = value < 0 ? 0.0f : value;
    if (t > 255) t = 255;
    return static_cast<uint8_t>(static_cast<int>(t));
}

// The six bytes of FormulaValues: R, G, B of the left pixel, then of the
// right pixel, into rgb[0 ... 5].
void FormulaBytes(uint8_t u, uint8_t yLeft, uint8_t v, uint8_t yRight, uint8_t* rgb);

// Byte order of a group of two pixels in the packed source.
enum class Layout {
    kUyvy,  // U, Y left, V, Y right
    kYuyv,  // Y left, U, Y right, V
};

// The row kernels.
enum class Kernel {
    kScalar,  // portable table kernel, the reference twin
    kSse2,    // x86-64
    kAvx2,    // x86-64 with AVX2
    kNeon,    // aarch64
};
inline constexpr Kernel kAllKernels[] = {Kernel::kScalar, Kernel::kSse2, Kernel::kAvx2, Kernel::kNeon};

// "scalar", "sse2", "avx2", "neon".
const char* KernelName(Kernel kernel);
// Whether `kernel` is built for this architecture and this CPU can run it.
bool KernelAvailable(Kernel kernel);
// The kernel ConvertRow, ConvertRows and every caller of BestKernel use:
// KernelForSetting of the environment variable LUMBROOK_CPU, read once a
// process (on the first call).
Kernel BestKernel();
// The fastest available kernel at or below `setting`, in the manner of
// libyuv's cpu flags: "plain" (or "scalar"), "sse2", "avx2", "avx512" (x86-64: no kernel
// of its own, so AVX2 or below), "neon" (aarch64), in any letter case. Null
// or "" sets no limit; a name of another architecture's kernel, or any
// other text, gives the plain twin (kScalar).
Kernel KernelForSetting(const char* setting);

// Converts `groups` groups (2 * groups pixels) from `src` (4 bytes a group,
// in `layout` order) into `rgb` (6 bytes a group: R, G, B a pixel). Any
// number of groups (0 or less converts nothing), any alignment of either
// buffer; the buffers must not overlap. Reads exactly 4 * groups bytes and
// writes exactly 6 * groups bytes.
void ConvertRow(const uint8_t* src, uint8_t* rgb, int groups, Layout layout = Layout::kUyvy);
// The same with the given kernel; a kernel that is not available is
// replaced by the scalar twin.
void ConvertRowWith(Kernel kernel, const uint8_t* src, uint8_t* rgb, int groups, Layout layout = Layout::kUyvy);

// Whether the kernels' table has been built yet in this process (it is
// built by the first row converted, by any thread).
bool TableBuilt();

}  // namespace lumbrook::yuv

#endif  // LUMBROOK_YUV_CONVERT_H
