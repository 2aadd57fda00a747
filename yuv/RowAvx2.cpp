// AVX2 row kernels for the 4:2:2 and 4:2:0 layouts: eight groups (sixteen
// pixels) a step, the two 128-bit lanes holding groups 0..3 and 4..7. A
// planar or two-plane row is first interleaved into groups in registers.
// The table fields are not looked up but computed from U and V by their
// affine forms (see RowInternal.h), in 32-bit lanes, and put in output order
// with byte shuffles: the time does not depend on the data (a table of every
// (U, V) does not fit a core's cache, and random chroma misses it). Compiled for AVX2 function by function, so the rest of the
// program keeps the x86-64 baseline; chosen at run time. 4:4:4 and gray go
// to the SSE2 kernels.
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_AVX2

#include <immintrin.h>

#include <cstring>

namespace lumbrook::yuv::internal {
namespace {

constexpr int kStepGroups = 8;

template <bool kExpand>
__attribute__((target("avx2"))) inline __m256i Combine(__m256i y, __m256i field) {
    if constexpr (kExpand) {
        __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(y, _mm256_set1_epi16(12)), field);
        t = _mm256_srli_epi16(_mm256_mulhi_epu16(t, _mm256_set1_epi16(static_cast<short>(kExpandMultiplier))),
                              kExpandShift - 16);
        return _mm256_sub_epi16(_mm256_add_epi16(y, t), _mm256_set1_epi16(kExpandBias));
    } else {
        return _mm256_add_epi16(y, field);
    }
}

// The table fields of eight groups, computed from their U and V by the
// affine forms (see RowInternal.h), in the table's entry layout.
template <bool kExpand>
struct Fields {
    __m256i redC, redB, blueA, blueB;
    __m256i greenA, greenC, greenB, greenWhole, greenWholeB;
    __m128i redShift, greenShift, blueShift;

    __attribute__((target("avx2"))) explicit Fields(const FieldForms& f) {
        const ChannelForm &red = f.channel[0], &green = f.channel[1], &blue = f.channel[2];
        redC = _mm256_set1_epi32(red.c);
        redB = _mm256_set1_epi32(red.b);
        blueA = _mm256_set1_epi32(blue.a);
        blueB = _mm256_set1_epi32(blue.b);
        greenA = _mm256_set1_epi32(static_cast<int>(green.aFraction));
        greenC = _mm256_set1_epi32(static_cast<int>(green.cFraction));
        greenB = _mm256_set1_epi32(static_cast<int>(green.bFraction));
        // aWhole in the low 16 bits (times U), cWhole in the high (times V).
        greenWhole = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(green.cWhole) << 16 |
                                                        (static_cast<uint32_t>(green.aWhole) & 0xFFFF)));
        greenWholeB = _mm256_set1_epi32(green.bWhole);
        redShift = _mm_cvtsi32_si128(red.shift);
        greenShift = _mm_cvtsi32_si128(green.shift);
        blueShift = _mm_cvtsi32_si128(blue.shift);
    }

    // uv: U in bits 0-15 and V in bits 16-31 of each group's 32 bits, groups
    // 0..3 | 4..7. Out: the entries (R, G, B, 0 as 16-bit fields) of groups
    // 0 1 | 4 5 and of 2 3 | 6 7.
    __attribute__((target("avx2"))) void Entries(__m256i uv, __m256i* k01, __m256i* k23) const {
        const __m256i u = _mm256_and_si256(uv, _mm256_set1_epi32(0xFFFF));
        const __m256i v = _mm256_srli_epi32(uv, 16);
        const __m256i red = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, redC), redB), redShift);
        const __m256i blue = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, blueA), blueB), blueShift);
        const __m256i fraction =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, greenA), _mm256_mullo_epi32(v, greenC)), greenB);
        const __m256i green = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_srl_epi32(fraction, greenShift), _mm256_madd_epi16(uv, greenWhole)), greenWholeB);
        // Expand fields are unsigned 16-bit, plain ones signed.
        const __m256i rg = kExpand ? _mm256_packus_epi32(red, green) : _mm256_packs_epi32(red, green);
        const __m256i b0 = kExpand ? _mm256_packus_epi32(blue, _mm256_setzero_si256())
                                   : _mm256_packs_epi32(blue, _mm256_setzero_si256());
        const __m256i rb = _mm256_unpacklo_epi16(rg, b0);  // R0 B0 R1 B1 R2 B2 R3 B3
        const __m256i g0 = _mm256_unpackhi_epi16(rg, b0);  // G0 0 G1 0 G2 0 G3 0
        *k01 = _mm256_unpacklo_epi16(rb, g0);
        *k23 = _mm256_unpackhi_epi16(rb, g0);
    }
};

// Groups g ... g + 7 as 32 bytes in the order OrderOf<F>.
template <PixelFormat F>
__attribute__((target("avx2"))) inline __m256i GroupsOf(const RowArgs& r, int g) {
    constexpr RowShape kShape = ShapeOf(F);
    if constexpr (kShape == RowShape::kPacked) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.y + 4 * g));
    } else {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.y + 2 * g));
        __m128i pairs;  // U V (or V U) of the eight groups
        if constexpr (kShape == RowShape::kPairs)
            pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.c0 + 2 * g));
        else
            pairs = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.c0 + g)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.c1 + g)));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(pairs, y)),
                                       _mm_unpackhi_epi8(pairs, y), 1);
    }
}

template <PixelFormat F, bool kExpand>
__attribute__((target("avx2"))) int Avx2RowOf(const RowArgs& r) {
    using O = typename OrderOf<F>::type;
    constexpr int kY = O::kY, kU = O::kU, kV = O::kV;
    // Luma: output lane i (of 24 a lane) takes pixel i / 3, whose luma is
    // source byte 2 * (i / 3) + kY; the high byte of each lane is zeroed.
#define LB(p) static_cast<char>(2 * (p) + kY), static_cast<char>(-128)
    const __m256i ly0 = _mm256_setr_epi8(LB(0), LB(0), LB(0), LB(1), LB(1), LB(1), LB(2), LB(2),
                                         LB(0), LB(0), LB(0), LB(1), LB(1), LB(1), LB(2), LB(2));
    const __m256i ly1 = _mm256_setr_epi8(LB(2), LB(3), LB(3), LB(3), LB(4), LB(4), LB(4), LB(5),
                                         LB(2), LB(3), LB(3), LB(3), LB(4), LB(4), LB(4), LB(5));
    const __m256i ly2 = _mm256_setr_epi8(LB(5), LB(5), LB(6), LB(6), LB(6), LB(7), LB(7), LB(7),
                                         LB(5), LB(5), LB(6), LB(6), LB(6), LB(7), LB(7), LB(7));
#undef LB
    // k: lanes of a pair of entries (lanes 0-3 the first, 4-7 the second).
#define KW(l) static_cast<char>(2 * (l)), static_cast<char>(2 * (l) + 1)
    const __m256i lk0 = _mm256_setr_epi8(KW(0), KW(1), KW(2), KW(0), KW(1), KW(2), KW(4), KW(5),
                                         KW(0), KW(1), KW(2), KW(0), KW(1), KW(2), KW(4), KW(5));
    const __m256i lk1 = _mm256_setr_epi8(KW(2), KW(0), KW(1), KW(2), KW(4), KW(5), KW(6), KW(4),
                                         KW(2), KW(0), KW(1), KW(2), KW(4), KW(5), KW(6), KW(4));
    const __m256i lk2 = _mm256_setr_epi8(KW(1), KW(2), KW(4), KW(5), KW(6), KW(4), KW(5), KW(6),
                                         KW(1), KW(2), KW(4), KW(5), KW(6), KW(4), KW(5), KW(6));
#undef KW
    // U to bits 0-7 and V to bits 16-23 of each group's 32 bits.
#define UV(g) static_cast<char>(4 * (g) + kU), static_cast<char>(-128), static_cast<char>(4 * (g) + kV), \
              static_cast<char>(-128)
    const __m256i uvBytes = _mm256_setr_epi8(UV(0), UV(1), UV(2), UV(3), UV(0), UV(1), UV(2), UV(3));
#undef UV
    const Fields<kExpand> fields(*r.forms);
    const int groups = (r.width / 2) - (r.width / 2) % kStepGroups;
    for (int g = 0; g < groups; g += kStepGroups) {
        const __m256i raw = GroupsOf<F>(r, g);
        // The entries of groups 0 1 | 4 5 and 2 3 | 6 7, as a table holds them.
        __m256i k01, k23;
        fields.Entries(_mm256_shuffle_epi8(raw, uvBytes), &k01, &k23);
        const __m256i k12 = _mm256_alignr_epi8(k23, k01, 8);  // E1 E2 | E5 E6
        const __m256i s0 = Combine<kExpand>(_mm256_shuffle_epi8(raw, ly0), _mm256_shuffle_epi8(k01, lk0));
        const __m256i s1 = Combine<kExpand>(_mm256_shuffle_epi8(raw, ly1), _mm256_shuffle_epi8(k12, lk1));
        const __m256i s2 = Combine<kExpand>(_mm256_shuffle_epi8(raw, ly2), _mm256_shuffle_epi8(k23, lk2));
        // Eight-byte pieces a0 a1 a2 (groups 0..3) and b0 b1 b2 (4..7).
        const __m256i p = _mm256_packus_epi16(s0, s1);  // a0 a1 | b0 b1
        const __m256i q = _mm256_packus_epi16(s1, s2);  // a1 a2 | b1 b2
        uint8_t* out = r.out + 6 * g;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p));
        // a2, the high half of q's low lane: stored through a local, since
        // `out` has no alignment (the compiler makes it one movhps).
        double a2;
        _mm_storeh_pd(&a2, _mm_castsi128_pd(_mm256_castsi256_si128(q)));
        std::memcpy(out + 16, &a2, sizeof a2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(p, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm256_extracti128_si256(q, 1));
    }
    return 2 * groups;
}

}  // namespace

int Avx2Row(PixelFormat format, const RowArgs& row) {
    const RowShape shape = ShapeOf(format);
    if (shape == RowShape::kFull || shape == RowShape::kGrey) return Sse2Row(format, row);
    int done = 0;
    WithFormat(format, [&](auto f) {
        constexpr PixelFormat kF = decltype(f)::value;
        if constexpr (ShapeOf(kF) != RowShape::kFull && ShapeOf(kF) != RowShape::kGrey)
            done = row.expand ? Avx2RowOf<kF, true>(row) : Avx2RowOf<kF, false>(row);
    });
    return done;
}

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_HAS_AVX2
