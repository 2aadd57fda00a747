// AVX2 row kernels. The 4:2:2 and 4:2:0 layouts: eight groups (sixteen
// pixels) a step, the two 128-bit lanes holding groups 0..3 and 4..7. A
// planar or two-plane row is first interleaved into groups in registers.
// 4:4:4: sixteen pixels a step, the lanes holding pixels 0..7 and 8..15.
// The table fields are not looked up but computed from U and V by their
// affine forms (see RowInternal.h), in 32-bit lanes, and put in output order
// with byte shuffles: the time does not depend on the data (a table of every
// (U, V) does not fit a core's cache, and random chroma misses it).
// Compiled for AVX2 function by function, so the rest of the program keeps
// the x86-64 baseline; chosen at run time. Gray goes to the SSE2 kernel.
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_AVX2

#include <immintrin.h>

#include <climits>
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
// affine forms (see RowInternal.h).
template <bool kExpand>
struct Fields {
    __m256i redC, redB, blueA, blueB;
    __m256i greenA, greenC, greenB, greenWhole, greenWholeB;
    // The same products as pairs of 16-bit factors (see Split), for madd.
    __m256i redCPair, blueAPair, greenAPair, greenCPair;
    // For DirectWords: red's c in the high 16 bits (times V), blue's a in
    // the low (times U), and green's whole a, c and b.
    __m256i redCWord, blueAWord;
    struct {
        __m256i a, c, b;
    } greenAll;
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
        redCPair = Split(red.c);
        blueAPair = Split(blue.a);
        greenAPair = Split(static_cast<int32_t>(green.aFraction));
        greenCPair = Split(static_cast<int32_t>(green.cFraction));
        redCWord = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(red.c) << 16));
        blueAWord = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(blue.a) & 0xFFFF));
        greenAll.a = _mm256_set1_epi32(green.a);
        greenAll.c = _mm256_set1_epi32(green.c);
        greenAll.b = _mm256_set1_epi32(green.b);
    }

    // Whether DirectWords gives these forms' fields: red's c and blue's a
    // fit 16-bit words, and green's a U + c V + b, its whole sum, stays
    // within 32 bits for every U and V (the formula's forms do).
    static bool Direct(const FieldForms& f) {
        const auto word = [](int32_t k) { return k >= INT16_MIN && k <= INT16_MAX; };
        return f.wholeGreen && word(f.channel[0].c) && word(f.channel[2].a);
    }

    // k = 128 kHigh + kLow, 0 <= kLow < 128, as kLow in bits 0-15 and kHigh
    // in 16-31: madd with (X, 128 X) words gives k X exactly, for X < 256
    // and |k| < 2^22 (which RowCommon.cpp holds the forms to).
    __attribute__((target("avx2"))) static __m256i Split(int32_t k) {
        const int32_t high = k >= 0 ? k / 128 : -((-k + 127) / 128);
        const uint32_t low = static_cast<uint32_t>(k - 128 * high);
        return _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(high) << 16 | low));
    }

    // uv: U in bits 0-15 and V in bits 16-31 of each 32-bit lane. Out: the
    // red, green and blue fields of each lane, in 32 bits.
    __attribute__((target("avx2"))) void Words(__m256i uv, __m256i* red, __m256i* green, __m256i* blue) const {
        const __m256i u = _mm256_and_si256(uv, _mm256_set1_epi32(0xFFFF));
        const __m256i v = _mm256_srli_epi32(uv, 16);
        *red = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, redC), redB), redShift);
        *blue = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, blueA), blueB), blueShift);
        const __m256i fraction =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, greenA), _mm256_mullo_epi32(v, greenC)), greenB);
        *green = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_srl_epi32(fraction, greenShift), _mm256_madd_epi16(uv, greenWhole)), greenWholeB);
    }

    // As Words, from each lane's (U, 128 U), (V, 128 V) and (U, V) words: no
    // 32-bit multiply.
    __attribute__((target("avx2"))) void Words(__m256i uu, __m256i vv, __m256i uv, __m256i* red, __m256i* green,
                                               __m256i* blue) const {
        *red = _mm256_sra_epi32(_mm256_add_epi32(_mm256_madd_epi16(vv, redCPair), redB), redShift);
        *blue = _mm256_sra_epi32(_mm256_add_epi32(_mm256_madd_epi16(uu, blueAPair), blueB), blueShift);
        const __m256i fraction = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(uu, greenAPair), _mm256_madd_epi16(vv, greenCPair)), greenB);
        *green = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_srl_epi32(fraction, greenShift), _mm256_madd_epi16(uv, greenWhole)), greenWholeB);
    }

    // As Words for the forms Direct allows: red's c V and blue's a U each
    // one madd of the (U, V) words, green's whole sum in 32 bits.
    __attribute__((target("avx2"))) void DirectWords(__m256i uv, __m256i* red, __m256i* green, __m256i* blue) const {
        const __m256i u = _mm256_and_si256(uv, _mm256_set1_epi32(0xFFFF));
        const __m256i v = _mm256_srli_epi32(uv, 16);
        *red = _mm256_sra_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, redCWord), redB), redShift);
        *blue = _mm256_sra_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, blueAWord), blueB), blueShift);
        *green = _mm256_sra_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, greenAll.a), _mm256_mullo_epi32(v, greenAll.c)),
                             greenAll.b),
            greenShift);
    }

    // Two sets of 32-bit fields to 16 bits, a's four of each lane then b's.
    // Expand fields are unsigned 16-bit, plain ones signed.
    __attribute__((target("avx2"))) static __m256i Pack(__m256i a, __m256i b) {
        if constexpr (kExpand)
            return _mm256_packus_epi32(a, b);
        else
            return _mm256_packs_epi32(a, b);
    }

    // The fields of groups 0..3 | 4..7 (uv as for Words) as 16-bit words:
    // red then green in `rg`, blue twice in `b`.
    __attribute__((target("avx2"))) void Channels(__m256i uv, __m256i* rg, __m256i* b) const {
        __m256i red, green, blue;
        Words(uv, &red, &green, &blue);
        *rg = Pack(red, green);
        *b = Pack(blue, blue);
    }
};

// Sixteen pixels' 48 output bytes from their 16-bit values, each lane of
// s0 s1 s2 holding 24 bytes' values (pixels 0..7 | 8..15): packed with
// unsigned saturation (the clamp) and stored.
__attribute__((target("avx2"))) inline void Store(uint8_t* out, __m256i s0, __m256i s1, __m256i s2) {
    // Eight-byte pieces a0 a1 a2 (pixels 0..7) and b0 b1 b2 (8..15).
    const __m256i p = _mm256_packus_epi16(s0, s1);  // a0 a1 | b0 b1
    const __m256i q = _mm256_packus_epi16(s1, s2);  // a1 a2 | b1 b2
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p));
    // a2, the high half of q's low lane: stored through a local, since
    // `out` has no alignment (the compiler makes it one movhps).
    double a2;
    _mm_storeh_pd(&a2, _mm_castsi128_pd(_mm256_castsi256_si128(q)));
    std::memcpy(out + 16, &a2, sizeof a2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(p, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm256_extracti128_si256(q, 1));
}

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

// The shuffle that puts each group's U in bits 0-7 and its V in bits 16-23
// of the group's 32 bits (the rest zero), for groups whose U and V are
// bytes kU and kV.
template <int kU, int kV>
__attribute__((target("avx2"))) inline __m256i UvBytes() {
#define UV(g) static_cast<char>(4 * (g) + kU), static_cast<char>(-128), static_cast<char>(4 * (g) + kV), \
              static_cast<char>(-128)
    return _mm256_setr_epi8(UV(0), UV(1), UV(2), UV(3), UV(0), UV(1), UV(2), UV(3));
#undef UV
}

// The plain rule, clamp(Y + k), in bytes: with kp = clamp(k, 0, 255) and
// kn = clamp(-k, 0, 255), one of them 0, it is Y + kp then - kn, each with
// unsigned saturation: for k >= 0, min(Y + k, 255); for k < 0,
// max(Y + k, 0) (and 0 where -k > 255). So no output byte is ever widened
// to 16 bits: the fields are put in output order as bytes, 24 a lane.
template <PixelFormat F, bool kDirect>
__attribute__((target("avx2"))) int Avx2PlainRowOf(const RowArgs& r) {
    using O = typename OrderOf<F>::type;
    constexpr int kY = O::kY, kU = O::kU, kV = O::kV;
    // Output byte i (of 24 a lane) is channel i % 3 of pixel i / 3, of
    // group i / 6: luma from source byte 2 * (i / 3) + kY; its field from
    // byte 4 * (i % 3) + i / 6 of the packed fields (red, green, blue, blue,
    // four groups each). The second mask of each pair is bytes 16..23.
#define LY(i) static_cast<char>((i) < 24 ? 2 * ((i) / 3) + kY : -128)
#define KF(i) static_cast<char>((i) < 24 ? 4 * ((i) % 3) + (i) / 6 : -128)
#define LANE(M, o) M(o), M(o + 1), M(o + 2), M(o + 3), M(o + 4), M(o + 5), M(o + 6), M(o + 7), \
                   M(o + 8), M(o + 9), M(o + 10), M(o + 11), M(o + 12), M(o + 13), M(o + 14), M(o + 15)
    const __m256i luma0 = _mm256_setr_epi8(LANE(LY, 0), LANE(LY, 0));
    const __m256i luma1 = _mm256_setr_epi8(LANE(LY, 16), LANE(LY, 16));
    const __m256i field0 = _mm256_setr_epi8(LANE(KF, 0), LANE(KF, 0));
    const __m256i field1 = _mm256_setr_epi8(LANE(KF, 16), LANE(KF, 16));
#undef LANE
#undef KF
#undef LY
    const Fields<false> fields(*r.forms);
    const __m256i zero = _mm256_setzero_si256();
    const int groups = (r.width / 2) - (r.width / 2) % kStepGroups;
    // The row's pointers in locals: the stores could alias `r` as far as
    // the compiler knows, which reloaded them every step.
    const RowArgs row = r;
    for (int g = 0; g < groups; g += kStepGroups) {
        const __m256i raw = GroupsOf<F>(row, g);
        // U to bits 0-7 and V to 16-23 of each group's lane: a mask where
        // they lie there already (U Y V Y), a shift where one byte up
        // (Y U Y V), else a shuffle.
        __m256i uv;
        if constexpr (kU == 0 && kV == 2)
            uv = _mm256_and_si256(raw, _mm256_set1_epi32(0x00FF00FF));
        else if constexpr (kU == 1 && kV == 3)
            uv = _mm256_srli_epi16(raw, 8);
        else
            uv = _mm256_shuffle_epi8(raw, UvBytes<kU, kV>());
        __m256i red, green, blue;
        if constexpr (kDirect)
            fields.DirectWords(uv, &red, &green, &blue);
        else
            fields.Words(uv, &red, &green, &blue);
        const __m256i rg = Fields<false>::Pack(red, green);
        const __m256i b = Fields<false>::Pack(blue, blue);
        const __m256i up = _mm256_packus_epi16(rg, b);  // kp: R0-3 G0-3 B0-3 B0-3 a lane
        const __m256i down = _mm256_packus_epi16(_mm256_sub_epi16(zero, rg), _mm256_sub_epi16(zero, b));  // kn
        const __m256i a = _mm256_subs_epu8(
            _mm256_adds_epu8(_mm256_shuffle_epi8(raw, luma0), _mm256_shuffle_epi8(up, field0)),
            _mm256_shuffle_epi8(down, field0));
        const __m256i c = _mm256_subs_epu8(
            _mm256_adds_epu8(_mm256_shuffle_epi8(raw, luma1), _mm256_shuffle_epi8(up, field1)),
            _mm256_shuffle_epi8(down, field1));
        uint8_t* out = row.out + 6 * g;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(a));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(a, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(c, 1));
    }
    return 2 * groups;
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
    // Fields: output lane i (of 24 a lane) is channel i % 3 of pixel i / 3,
    // of group i / 6; red and green come from rg (words 0-3 red, 4-7 green),
    // blue from b (words 0-3); the other shuffle zeroes the lane.
#define RG(i) static_cast<char>((i) % 3 == 2 ? -128 : 2 * ((i) / 6 + 4 * ((i) % 3))), \
              static_cast<char>((i) % 3 == 2 ? -128 : 2 * ((i) / 6 + 4 * ((i) % 3)) + 1)
#define BB(i) static_cast<char>((i) % 3 == 2 ? 2 * ((i) / 6) : -128), \
              static_cast<char>((i) % 3 == 2 ? 2 * ((i) / 6) + 1 : -128)
#define LANES(M, o) M(o), M(o + 1), M(o + 2), M(o + 3), M(o + 4), M(o + 5), M(o + 6), M(o + 7)
    const __m256i rg0 = _mm256_setr_epi8(LANES(RG, 0), LANES(RG, 0));
    const __m256i rg1 = _mm256_setr_epi8(LANES(RG, 8), LANES(RG, 8));
    const __m256i rg2 = _mm256_setr_epi8(LANES(RG, 16), LANES(RG, 16));
    const __m256i bb0 = _mm256_setr_epi8(LANES(BB, 0), LANES(BB, 0));
    const __m256i bb1 = _mm256_setr_epi8(LANES(BB, 8), LANES(BB, 8));
    const __m256i bb2 = _mm256_setr_epi8(LANES(BB, 16), LANES(BB, 16));
#undef LANES
#undef BB
#undef RG
    // U to bits 0-7 and V to bits 16-23 of each group's 32 bits.
    const __m256i uvBytes = UvBytes<kU, kV>();
    const Fields<kExpand> fields(*r.forms);
    const int groups = (r.width / 2) - (r.width / 2) % kStepGroups;
    const RowArgs row = r;  // in locals, as in Avx2PlainRowOf
    for (int g = 0; g < groups; g += kStepGroups) {
        const __m256i raw = GroupsOf<F>(row, g);
        __m256i rg, b;
        fields.Channels(_mm256_shuffle_epi8(raw, uvBytes), &rg, &b);
        const __m256i k0 = _mm256_or_si256(_mm256_shuffle_epi8(rg, rg0), _mm256_shuffle_epi8(b, bb0));
        const __m256i k1 = _mm256_or_si256(_mm256_shuffle_epi8(rg, rg1), _mm256_shuffle_epi8(b, bb1));
        const __m256i k2 = _mm256_or_si256(_mm256_shuffle_epi8(rg, rg2), _mm256_shuffle_epi8(b, bb2));
        const __m256i s0 = Combine<kExpand>(_mm256_shuffle_epi8(raw, ly0), k0);
        const __m256i s1 = Combine<kExpand>(_mm256_shuffle_epi8(raw, ly1), k1);
        const __m256i s2 = Combine<kExpand>(_mm256_shuffle_epi8(raw, ly2), k2);
        Store(row.out + 6 * g, s0, s1, s2);
    }
    return 2 * groups;
}

// 4:4:4: sixteen pixels a step, each with its own (U, V), so two sets of
// fields: A for pixels 0..3 | 8..11, B for 4..7 | 12..15, whose packs put
// every channel of pixels 0..7 | 8..15 in pixel order.
template <bool kExpand>
__attribute__((target("avx2"))) int Avx2FullRowOf(const RowArgs& r) {
    constexpr int kStep = 16;
    // Luma: output lane i (of 24 a lane) takes pixel i / 3 of the lane's
    // eight (the second lane's are source bytes 8..15); high bytes zeroed.
#define LB(p) static_cast<char>(p), static_cast<char>(-128)
#define LB2(p) static_cast<char>(8 + (p)), static_cast<char>(-128)
    const __m256i ly0 = _mm256_setr_epi8(LB(0), LB(0), LB(0), LB(1), LB(1), LB(1), LB(2), LB(2),
                                         LB2(0), LB2(0), LB2(0), LB2(1), LB2(1), LB2(1), LB2(2), LB2(2));
    const __m256i ly1 = _mm256_setr_epi8(LB(2), LB(3), LB(3), LB(3), LB(4), LB(4), LB(4), LB(5),
                                         LB2(2), LB2(3), LB2(3), LB2(3), LB2(4), LB2(4), LB2(4), LB2(5));
    const __m256i ly2 = _mm256_setr_epi8(LB(5), LB(5), LB(6), LB(6), LB(6), LB(7), LB(7), LB(7),
                                         LB2(5), LB2(5), LB2(6), LB2(6), LB2(6), LB2(7), LB2(7), LB2(7));
#undef LB2
#undef LB
    // Fields: output lane i (of 24 a lane) is channel i % 3 of pixel
    // q = i / 3. Red and green of pixels 0..3 come from rgA (words 0-3 red,
    // 4-7 green), of pixels 4..7 from rgB; blue of pixel q is word q of b.
    // Each shuffle zeroes the lanes the others fill.
#define PICK(i, c, p) static_cast<char>((c) ? 2 * (p) : -128), static_cast<char>((c) ? 2 * (p) + 1 : -128)
#define RA(i) PICK(i, (i) % 3 != 2 && (i) / 3 < 4, (i) / 3 + 4 * ((i) % 3))
#define RB(i) PICK(i, (i) % 3 != 2 && (i) / 3 >= 4, (i) / 3 - 4 + 4 * ((i) % 3))
#define BB(i) PICK(i, (i) % 3 == 2, (i) / 3)
#define LANES(M, o) M(o), M(o + 1), M(o + 2), M(o + 3), M(o + 4), M(o + 5), M(o + 6), M(o + 7)
    const __m256i ra0 = _mm256_setr_epi8(LANES(RA, 0), LANES(RA, 0));
    const __m256i ra1 = _mm256_setr_epi8(LANES(RA, 8), LANES(RA, 8));
    const __m256i rb1 = _mm256_setr_epi8(LANES(RB, 8), LANES(RB, 8));
    const __m256i rb2 = _mm256_setr_epi8(LANES(RB, 16), LANES(RB, 16));
    const __m256i bb0 = _mm256_setr_epi8(LANES(BB, 0), LANES(BB, 0));
    const __m256i bb1 = _mm256_setr_epi8(LANES(BB, 8), LANES(BB, 8));
    const __m256i bb2 = _mm256_setr_epi8(LANES(BB, 16), LANES(BB, 16));
#undef LANES
#undef BB
#undef RB
#undef RA
#undef PICK
    const Fields<kExpand> fields(*r.forms);
    const int pixels = r.width - r.width % kStep;
    const uint8_t* const yRow = r.y;
    const uint8_t* const uRow = r.c0;
    const uint8_t* const vRow = r.c1;
    uint8_t* const outRow = r.out;
    for (int p = 0; p < pixels; p += kStep) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + p));
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uRow + p));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vRow + p));
        // 16-bit words of pixels 0..7 | 8..15; their low and high unpacks
        // are the pixels of A and of B.
        const __m256i uWords = _mm256_cvtepu8_epi16(u), vWords = _mm256_cvtepu8_epi16(v);
        const __m256i u128 = _mm256_slli_epi16(uWords, 7), v128 = _mm256_slli_epi16(vWords, 7);
        __m256i redA, greenA, blueA, redB, greenB, blueB;
        fields.Words(_mm256_unpacklo_epi16(uWords, u128), _mm256_unpacklo_epi16(vWords, v128),
                     _mm256_unpacklo_epi16(uWords, vWords), &redA, &greenA, &blueA);
        fields.Words(_mm256_unpackhi_epi16(uWords, u128), _mm256_unpackhi_epi16(vWords, v128),
                     _mm256_unpackhi_epi16(uWords, vWords), &redB, &greenB, &blueB);
        const __m256i rgA = Fields<kExpand>::Pack(redA, greenA);
        const __m256i rgB = Fields<kExpand>::Pack(redB, greenB);
        const __m256i b = Fields<kExpand>::Pack(blueA, blueB);
        const __m256i k0 = _mm256_or_si256(_mm256_shuffle_epi8(rgA, ra0), _mm256_shuffle_epi8(b, bb0));
        const __m256i k1 = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(rgA, ra1), _mm256_shuffle_epi8(rgB, rb1)),
                                           _mm256_shuffle_epi8(b, bb1));
        const __m256i k2 = _mm256_or_si256(_mm256_shuffle_epi8(rgB, rb2), _mm256_shuffle_epi8(b, bb2));
        const __m256i luma = _mm256_broadcastsi128_si256(y);
        const __m256i s0 = Combine<kExpand>(_mm256_shuffle_epi8(luma, ly0), k0);
        const __m256i s1 = Combine<kExpand>(_mm256_shuffle_epi8(luma, ly1), k1);
        const __m256i s2 = Combine<kExpand>(_mm256_shuffle_epi8(luma, ly2), k2);
        Store(outRow + 3 * p, s0, s1, s2);
    }
    return pixels;
}

}  // namespace

int Avx2Row(PixelFormat format, const RowArgs& row) {
    const RowShape shape = ShapeOf(format);
    if (shape == RowShape::kGrey) return Sse2Row(format, row);
    if (shape == RowShape::kFull) return row.expand ? Avx2FullRowOf<true>(row) : Avx2FullRowOf<false>(row);
    int done = 0;
    WithFormat(format, [&](auto f) {
        constexpr PixelFormat kF = decltype(f)::value;
        if constexpr (ShapeOf(kF) != RowShape::kFull && ShapeOf(kF) != RowShape::kGrey)
            done = row.expand                               ? Avx2RowOf<kF, true>(row)
                   : Fields<false>::Direct(*row.forms) ? Avx2PlainRowOf<kF, true>(row)
                                                       : Avx2PlainRowOf<kF, false>(row);
    });
    return done;
}

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_HAS_AVX2
