// What the row kernels share: the tables, the scalar twin, and which
// optimised twins this target has (in the manner of libyuv's HAS_ macros).
//
// A table entry, indexed by U * 256 + V, holds one 16-bit field a channel
// (red bits 0-15, green 16-31, blue 32-47; bits 48-63 zero). Each output
// byte is, with Y its pixel's luma byte and f the channel's field,
//   plain:  clamp(Y + f, 0, 255), f signed
//   expand: clamp(Y + floor((12 Y + f) / 73) - kExpandBias, 0, 255), f
//           unsigned (limited range: 255 / 219 = 1 + 12 / 73; the bias keeps
//           f and 12 Y + f within 0 ... 65535)
// The kernels divide by 73 as (n * kExpandMultiplier) >> kExpandShift, which
// the test suite shows equal to n / 73 for every n of 16 bits.
//
// An optimised kernel converts a prefix of the row (a whole number of its
// steps, an even number of pixels) from and to buffers of any alignment and
// returns its length; the dispatcher finishes the row with the scalar twin.
#ifndef LUMBROOK_YUV_ROW_INTERNAL_H
#define LUMBROOK_YUV_ROW_INTERNAL_H

#include <cstdint>
#include <type_traits>

#include "YuvConvert.h"
#include "YuvFrame.h"

#if defined(__FAST_MATH__)
#error "the converter's formula and kernels are exact to the bit: build them without -ffast-math"
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMBROOK_YUV_HAS_SSE2 1
#define LUMBROOK_YUV_HAS_AVX2 1
#endif
#if defined(__aarch64__)
#define LUMBROOK_YUV_HAS_NEON 1
#endif

namespace lumbrook::yuv::internal {

constexpr int kTableSize = 256 * 256;
constexpr int kExpandBias = 300;
constexpr uint32_t kExpandMultiplier = 57457;  // ceil(2^22 / 73)
constexpr int kExpandShift = 22;
// The expand field of gray in limited range: floor(73 (1/2 - 4080 / 219)) + 73 * bias.
constexpr int kGreyExpandField = -1324 + 73 * kExpandBias;

// The table of `colour` (the exact formula's for kExact), built on the first
// call in the process for that table (by whichever thread comes first; the
// others wait for it).
const uint64_t* Table(Colour colour);
// Whether `colour` converts by the expand rule (a standard matrix, limited).
inline bool Expands(Colour colour) { return colour.matrix != Matrix::kExact && colour.range == Range::kLimited; }

// Every table field is also an affine function of U and V rounded down,
//   field = floor((a U + c V + b) / 2^shift)   for all 65536 (U, V),
// with the integers of Forms (found by a search over the tables; the test
// suite holds them to the tables, and each kernel that uses them to the
// formula and the matrices on all 2^24 inputs). Red has no U term and blue
// no V term, in every colour. Red and blue are evaluated as they stand, in
// 32-bit lanes (a U + b, c V + b stay below 2^31 in magnitude). Green is split
// into whole and fractional parts, a = aWhole 2^shift + aFraction with
// 0 <= aFraction < 2^shift (likewise c, b), and evaluated as
//   ((aFraction U + cFraction V + bFraction) >> shift) + aWhole U + cWhole V + bWhole,
// whose first sum stays below 511 * 2^shift < 2^31. The vector kernels
// compute the fields so: no table, and a time a pixel that no data can change.
struct ChannelForm {
    int32_t a, c, b;  // red and blue
    int32_t aWhole, cWhole, bWhole;  // green
    uint32_t aFraction, cFraction, bFraction;
    int shift;
};
struct FieldForms {
    ChannelForm channel[3];  // red, green, blue
    // Whether green's a U + c V + b, with a, c, b as they stand (ChannelForm's
    // a, c, b, which are 0 where they do not fit 32 bits), stays within 32
    // bits for every U and V: then the kernels may evaluate it whole.
    bool wholeGreen;
};
const FieldForms& Forms(Colour colour);
// The fields of (U, V) by the forms, as a table entry holds them (red bits
// 0-15, green 16-31, blue 32-47), in scalar code.
inline uint64_t FormEntry(const FieldForms& forms, unsigned u, unsigned v) {
    const ChannelForm &r = forms.channel[0], &g = forms.channel[1], &b = forms.channel[2];
    // Arithmetic shifts of the signed sums (floor, as the vector shifts do).
    const int32_t red = (r.c * static_cast<int32_t>(v) + r.b) >> r.shift;
    const int32_t blue = (b.a * static_cast<int32_t>(u) + b.b) >> b.shift;
    const int32_t green =
        static_cast<int32_t>((g.aFraction * u + g.cFraction * v + g.bFraction) >> g.shift) +
        g.aWhole * static_cast<int32_t>(u) + g.cWhole * static_cast<int32_t>(v) + g.bWhole;
    return static_cast<uint64_t>(static_cast<uint16_t>(red)) | static_cast<uint64_t>(static_cast<uint16_t>(green)) << 16 |
           static_cast<uint64_t>(static_cast<uint16_t>(blue)) << 32;
}

// One row of a frame. Packed: `y` is the row. Planar: `y` the luma row, `c0`
// and `c1` the U and V rows. Two-plane: `c0` the row of pairs.
struct RowArgs {
    const uint64_t* table;  // null for gray
    const FieldForms* forms;  // null for gray
    bool expand;
    const uint8_t* y;
    const uint8_t* c0;
    const uint8_t* c1;
    uint8_t* out;
    int width;  // pixels
};

inline uint8_t Clamp(int value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }
inline uint8_t ChannelByte(bool expand, int y, uint16_t field) {
    return expand ? Clamp(y + (12 * y + field) / 73 - kExpandBias) : Clamp(y + static_cast<int16_t>(field));
}

// Byte positions of U, the left Y and V in a group of four bytes (the right
// Y follows the left one by two).
template <int U, int Y, int V>
struct GroupOrder {
    static constexpr int kU = U, kY = Y, kV = V;
};
using OrderUyvy = GroupOrder<0, 1, 2>;
using OrderYuyv = GroupOrder<1, 0, 3>;
using OrderYvyu = GroupOrder<3, 0, 1>;
using OrderVyuy = GroupOrder<2, 1, 0>;  // what interleaving VU pairs with luma gives

// Calls `f` with the format as a compile-time constant (a kernel is a
// template over it): f(std::integral_constant<PixelFormat, ...>{}).
template <typename F>
void WithFormat(PixelFormat format, F&& f) {
    switch (format) {
#define LUMBROOK_FORMAT_CASE(x) \
    case PixelFormat::x:        \
        f(std::integral_constant<PixelFormat, PixelFormat::x>{}); \
        break;
        LUMBROOK_FORMAT_CASE(kUyvy422)
        LUMBROOK_FORMAT_CASE(kYuyv422)
        LUMBROOK_FORMAT_CASE(kYvyu422)
        LUMBROOK_FORMAT_CASE(kYuv420p)
        LUMBROOK_FORMAT_CASE(kNv12)
        LUMBROOK_FORMAT_CASE(kNv21)
        LUMBROOK_FORMAT_CASE(kYuv422p)
        LUMBROOK_FORMAT_CASE(kNv16)
        LUMBROOK_FORMAT_CASE(kYuv444p)
        LUMBROOK_FORMAT_CASE(kGray)
#undef LUMBROOK_FORMAT_CASE
    }
}

// How a layout's row is read, in the kernels' terms.
enum class RowShape { kPacked, kPlanar, kPairs, kFull, kGrey };
constexpr RowShape ShapeOf(PixelFormat f) {
    switch (f) {
        case PixelFormat::kUyvy422:
        case PixelFormat::kYuyv422:
        case PixelFormat::kYvyu422:
            return RowShape::kPacked;
        case PixelFormat::kYuv420p:
        case PixelFormat::kYuv422p:
            return RowShape::kPlanar;
        case PixelFormat::kNv12:
        case PixelFormat::kNv21:
        case PixelFormat::kNv16:
            return RowShape::kPairs;
        case PixelFormat::kYuv444p:
            return RowShape::kFull;
        case PixelFormat::kGray:
            break;
    }
    return RowShape::kGrey;
}
// The group order of a packed layout, and the order the vector kernels
// build from a planar or two-plane row.
template <PixelFormat F>
struct OrderOf {
    using type = OrderUyvy;
};
template <>
struct OrderOf<PixelFormat::kYuyv422> {
    using type = OrderYuyv;
};
template <>
struct OrderOf<PixelFormat::kYvyu422> {
    using type = OrderYvyu;
};
template <>
struct OrderOf<PixelFormat::kNv21> {
    using type = OrderVyuy;
};

// The plain twin: pixels x0 ... width - 1 of the row (x0 even).
void ScalarRow(PixelFormat format, const RowArgs& row, int x0);

// An optimised kernel (see above), null for the scalar twin alone.
using RowKernelFunction = int (*)(PixelFormat, const RowArgs&);
RowKernelFunction RowKernelOf(Kernel kernel);  // null if not available
RowKernelFunction BestRowKernel();
// The whole row: the kernel's prefix, then the scalar twin.
void ConvertRowArgs(RowKernelFunction kernel, PixelFormat format, const RowArgs& row);

#ifdef LUMBROOK_YUV_HAS_SSE2
int Sse2Row(PixelFormat format, const RowArgs& row);
#endif
#ifdef LUMBROOK_YUV_HAS_AVX2
int Avx2Row(PixelFormat format, const RowArgs& row);
#endif
#ifdef LUMBROOK_YUV_HAS_NEON
int NeonRow(PixelFormat format, const RowArgs& row);
#endif

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_ROW_INTERNAL_H
