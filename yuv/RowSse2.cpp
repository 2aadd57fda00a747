// SSE2 row kernel, the x86-64 baseline. For each chunk of groups a scalar
// pass writes the k of every output byte, in output order, as 16-bit values
// (kR kG kB kR kG kB a group); the vector pass spreads each pixel's luma
// over its three bytes, adds and packs with unsigned saturation (the clamp).
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_SSE2

#include <emmintrin.h>

#include <cstring>

namespace lumbrook::yuv::internal {
namespace {

constexpr int kChunkGroups = 160;  // a multiple of the step

inline uint32_t LoadWord(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// (U, V) table index of the group held in a little-endian 32-bit word.
template <Layout L>
inline uint32_t GroupIndex(uint32_t word) {
    if constexpr (L == Layout::kUyvy)
        return ((word & 0xFFu) << 8) | ((word >> 16) & 0xFFu);
    else
        return (word & 0xFF00u) | (word >> 24);
}

template <Layout L>
void Sse2RowOf(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups) {
    alignas(16) unsigned char ks[kChunkGroups * 12];
    for (int start = 0; start < groups; start += kChunkGroups) {
        const int count = groups - start < kChunkGroups ? groups - start : kChunkGroups;
        const uint8_t* in = src + 4 * start;
        uint8_t* out = rgb + 6 * start;
        for (int g = 0; g < count; ++g) {
            const uint64_t e = table[GroupIndex<L>(LoadWord(in + 4 * g))];
            const uint64_t first = e | (e << 48);                    // kR kG kB kR
            const uint32_t second = static_cast<uint32_t>(e >> 16);  // kG kB
            std::memcpy(ks + 12 * g, &first, 8);
            std::memcpy(ks + 12 * g + 8, &second, 4);
        }
        // Four groups (eight pixels, 24 output bytes) a step.
        for (int g = 0; g < count; g += kStepSse2) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * g));
            // Luma of pixels 0..7, one a 16-bit lane.
            const __m128i y = L == Layout::kUyvy ? _mm_srli_epi16(raw, 8) : _mm_and_si128(raw, _mm_set1_epi16(0xFF));
            // Pixel p's luma in lanes 3p..3p+2 of the 24 output lanes.
            const __m128i y0 = _mm_unpacklo_epi64(_mm_shufflelo_epi16(y, _MM_SHUFFLE(1, 0, 0, 0)),
                                                  _mm_shufflelo_epi16(y, _MM_SHUFFLE(2, 2, 1, 1)));
            const __m128i y1 = _mm_castpd_si128(
                _mm_move_sd(_mm_castsi128_pd(_mm_shufflehi_epi16(y, _MM_SHUFFLE(1, 0, 0, 0))),
                            _mm_castsi128_pd(_mm_shufflelo_epi16(y, _MM_SHUFFLE(3, 3, 3, 2)))));
            const __m128i y2 = _mm_unpackhi_epi64(_mm_shufflehi_epi16(y, _MM_SHUFFLE(2, 2, 1, 1)),
                                                  _mm_shufflehi_epi16(y, _MM_SHUFFLE(3, 3, 3, 2)));
            const unsigned char* k = ks + 12 * g;
            const __m128i s0 = _mm_add_epi16(y0, _mm_load_si128(reinterpret_cast<const __m128i*>(k)));
            const __m128i s1 = _mm_add_epi16(y1, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 16)));
            const __m128i s2 = _mm_add_epi16(y2, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 32)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6 * g), _mm_packus_epi16(s0, s1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6 * g + 16), _mm_packus_epi16(s2, s2));
        }
    }
}

}  // namespace

void Sse2Row(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    WithLayout(layout, [&](auto l) { Sse2RowOf<decltype(l)::value>(table, src, rgb, groups); });
}

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_HAS_SSE2
