// SSE2 row kernels, the x86-64 baseline. For each chunk of pixels a scalar
// pass writes the table field of every output byte, in output order, as
// 16-bit values (fR fG fB a pixel); the vector pass spreads each pixel's luma
// over its three bytes, combines (plain or expand rule) and packs with
// unsigned saturation (the clamp). Eight pixels a step in every layout.
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_SSE2

#include <emmintrin.h>

#include <cstring>

namespace lumbrook::yuv::internal {
namespace {

constexpr int kStep = 8;             // pixels
constexpr int kChunkPixels = 320;    // a multiple of the step

template <bool kExpand>
inline __m128i Combine(__m128i y, __m128i field) {
    if constexpr (kExpand) {
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(y, _mm_set1_epi16(12)), field);
        t = _mm_srli_epi16(_mm_mulhi_epu16(t, _mm_set1_epi16(static_cast<short>(kExpandMultiplier))),
                           kExpandShift - 16);
        return _mm_sub_epi16(_mm_add_epi16(y, t), _mm_set1_epi16(kExpandBias));
    } else {
        return _mm_add_epi16(y, field);
    }
}

// The (U, V) table index of group g (pixels 2g, 2g + 1), or of pixel g in 4:4:4.
template <PixelFormat F>
inline unsigned IndexOf(const RowArgs& r, int g) {
    constexpr RowShape kShape = ShapeOf(F);
    if constexpr (kShape == RowShape::kPacked) {
        using O = typename OrderOf<F>::type;
        const uint8_t* group = r.y + 4 * g;
        return group[O::kU] * 256u + group[O::kV];
    } else if constexpr (kShape == RowShape::kPairs) {
        const uint8_t* pair = r.c0 + 2 * g;
        return F == PixelFormat::kNv21 ? pair[1] * 256u + pair[0] : pair[0] * 256u + pair[1];
    } else {
        return r.c0[g] * 256u + r.c1[g];
    }
}

// Luma of pixels p ... p + 7, one a 16-bit lane.
template <PixelFormat F>
inline __m128i LumaOf(const RowArgs& r, int p) {
    if constexpr (ShapeOf(F) == RowShape::kPacked) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.y + 2 * p));
        return OrderOf<F>::type::kY == 1 ? _mm_srli_epi16(raw, 8) : _mm_and_si128(raw, _mm_set1_epi16(0xFF));
    } else {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.y + p)), _mm_setzero_si128());
    }
}

template <bool kExpand>
int Sse2GreyRow(const RowArgs& r) {
    if constexpr (!kExpand) {
        std::memcpy(r.out, r.y, static_cast<size_t>(r.width));
        return r.width;
    } else {
        const int pixels = r.width - r.width % 16;
        const __m128i field = _mm_set1_epi16(kGreyExpandField);
        for (int p = 0; p < pixels; p += 16) {
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.y + p));
            const __m128i lo = Combine<true>(_mm_unpacklo_epi8(y, _mm_setzero_si128()), field);
            const __m128i hi = Combine<true>(_mm_unpackhi_epi8(y, _mm_setzero_si128()), field);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + p), _mm_packus_epi16(lo, hi));
        }
        return pixels;
    }
}

template <PixelFormat F, bool kExpand>
int Sse2RowOf(const RowArgs& r) {
    if constexpr (ShapeOf(F) == RowShape::kGrey) {
        return Sse2GreyRow<kExpand>(r);
    } else {
        constexpr bool kPerPixel = ShapeOf(F) == RowShape::kFull;
        const int pixels = r.width - r.width % kStep;
        // 8 bytes of slack: each pixel's fields are stored as 8 bytes.
        alignas(16) unsigned char ks[kChunkPixels * 6 + 8];
        for (int start = 0; start < pixels; start += kChunkPixels) {
            const int count = pixels - start < kChunkPixels ? pixels - start : kChunkPixels;
            if constexpr (kPerPixel) {
                for (int p = 0; p < count; ++p) std::memcpy(ks + 6 * p, &r.table[IndexOf<F>(r, start + p)], 8);
            } else {
                for (int g = 0; g < count / 2; ++g) {
                    const uint64_t e = r.table[IndexOf<F>(r, start / 2 + g)];
                    const uint64_t first = e | (e << 48);                    // fR fG fB fR
                    const uint32_t second = static_cast<uint32_t>(e >> 16);  // fG fB
                    std::memcpy(ks + 12 * g, &first, 8);
                    std::memcpy(ks + 12 * g + 8, &second, 4);
                }
            }
            uint8_t* out = r.out + 3 * start;
            for (int p = 0; p < count; p += kStep) {
                const __m128i y = LumaOf<F>(r, start + p);
                // Pixel i's luma in lanes 3i ... 3i + 2 of the 24 output lanes.
                const __m128i y0 = _mm_unpacklo_epi64(_mm_shufflelo_epi16(y, _MM_SHUFFLE(1, 0, 0, 0)),
                                                      _mm_shufflelo_epi16(y, _MM_SHUFFLE(2, 2, 1, 1)));
                const __m128i y1 = _mm_castpd_si128(
                    _mm_move_sd(_mm_castsi128_pd(_mm_shufflehi_epi16(y, _MM_SHUFFLE(1, 0, 0, 0))),
                                _mm_castsi128_pd(_mm_shufflelo_epi16(y, _MM_SHUFFLE(3, 3, 3, 2)))));
                const __m128i y2 = _mm_unpackhi_epi64(_mm_shufflehi_epi16(y, _MM_SHUFFLE(2, 2, 1, 1)),
                                                      _mm_shufflehi_epi16(y, _MM_SHUFFLE(3, 3, 3, 2)));
                const unsigned char* k = ks + 6 * p;
                const __m128i s0 = Combine<kExpand>(y0, _mm_load_si128(reinterpret_cast<const __m128i*>(k)));
                const __m128i s1 = Combine<kExpand>(y1, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 16)));
                const __m128i s2 = Combine<kExpand>(y2, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 32)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * p), _mm_packus_epi16(s0, s1));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * p + 16), _mm_packus_epi16(s2, s2));
            }
        }
        return pixels;
    }
}

}  // namespace

int Sse2Row(PixelFormat format, const RowArgs& row) {
    int done = 0;
    WithFormat(format, [&](auto f) {
        done = row.expand ? Sse2RowOf<decltype(f)::value, true>(row) : Sse2RowOf<decltype(f)::value, false>(row);
    });
    return done;
}

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_HAS_SSE2
