// What the row kernels share: the table, the scalar twin, and which
// optimised twins this target has (in the manner of libyuv's HAS_ macros).
//
// A table entry, indexed by U * 256 + V, holds the k of the red, green and
// blue byte as signed 16-bit fields (bits 0-15, 16-31, 32-47; bits 48-63
// zero): each output byte is clamp(Y + k, 0, 255) with Y its pixel's luma
// byte. Every optimised kernel converts a multiple of its step (kStep...)
// groups from and to buffers of any alignment; the dispatcher finishes the
// row's tail with the scalar twin.
#ifndef LUMBROOK_YUV_ROW_INTERNAL_H
#define LUMBROOK_YUV_ROW_INTERNAL_H

#include <cstdint>
#include <type_traits>

#include "YuvConvert.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMBROOK_YUV_HAS_SSE2 1
#define LUMBROOK_YUV_HAS_AVX2 1
#endif
#if defined(__aarch64__)
#define LUMBROOK_YUV_HAS_NEON 1
#endif

namespace lumbrook::yuv::internal {

constexpr int kTableSize = 256 * 256;

// The table, built on the first call in the process (by whichever thread
// comes first; the others wait for it).
const uint64_t* Table();

// Calls `f` with the layout as a compile-time constant (a kernel is a
// template over the layout): f(std::integral_constant<Layout, ...>{}).
template <typename F>
void WithLayout(Layout layout, F&& f) {
    if (layout == Layout::kYuyv)
        f(std::integral_constant<Layout, Layout::kYuyv>{});
    else
        f(std::integral_constant<Layout, Layout::kUyvy>{});
}

void ScalarRow(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout);

#ifdef LUMBROOK_YUV_HAS_SSE2
constexpr int kStepSse2 = 4;
void Sse2Row(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout);
#endif
#ifdef LUMBROOK_YUV_HAS_AVX2
constexpr int kStepAvx2 = 8;
void Avx2Row(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout);
#endif
#ifdef LUMBROOK_YUV_HAS_NEON
constexpr int kStepNeon = 8;
void NeonRow(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout);
#endif

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_ROW_INTERNAL_H
