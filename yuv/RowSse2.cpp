// SSE2 row kernels, the x86-64 baseline (no byte shuffle, no 32-bit
// multiply, no unsigned 32-bit pack). Sixteen pixels a step in every
// layout: eight groups of 4:2:2 and 4:2:0, sixteen pixels of 4:4:4. The
// table fields are not looked up but computed from U and V by their affine
// forms (see RowInternal.h) with 16-bit multiply-adds (pmaddwd) in 32-bit
// lanes, so the time does not depend on the data. The even and the odd
// pixels of a step are kept apart (a group's left and right pixel share its
// fields), each channel combined with the luma in 16 bits (plain or expand
// rule), packed with unsigned saturation (the clamp) and woven into R, G, B
// order by unpacks, one 64-bit lane a pair of pixels.
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_SSE2

#include <emmintrin.h>

#include <climits>
#include <cstring>

namespace lumbrook::yuv::internal {
namespace {

constexpr int kStep = 16;  // pixels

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

inline __m128i Word32(uint32_t low, uint32_t high) {
    return _mm_set1_epi32(static_cast<int>((high & 0xFFFF) << 16 | (low & 0xFFFF)));
}

// The fields of four lanes, each holding U in bits 0-15 and V in 16-31.
struct Fields {
    __m128i redB, blueB, greenB;
    __m128i redShift, greenShift, blueShift;
    // Direct: red's c V and blue's a U one madd each; green's a U + c V as
    // 2^15 (aHigh U + cHigh V) + (aLow U + cLow V), 0 <= aLow, cLow < 2^15.
    __m128i redCWord, blueAWord, greenLow, greenHigh;
    // Otherwise, as the AVX2 kernel's Words: (X, 128 X) words times the
    // split factors, green in whole and fractional parts.
    __m128i redCPair, blueAPair, greenAPair, greenCPair, greenWhole, greenWholeB;

    // k = 128 kHigh + kLow, 0 <= kLow < 128, as kLow in bits 0-15 and kHigh
    // in 16-31: madd with (X, 128 X) words gives k X exactly, for X < 256
    // and |k| < 2^22 (which RowCommon.cpp holds the forms to).
    static __m128i Split(int32_t k) {
        const int32_t high = k >= 0 ? k / 128 : -((-k + 127) / 128);
        return Word32(static_cast<uint32_t>(k - 128 * high), static_cast<uint32_t>(high));
    }
    static int64_t FloorShift15(int64_t k) { return k >= 0 ? k >> 15 : -((-k + 32767) >> 15); }

    // Whether the direct evaluation gives these forms' fields: red's c and
    // blue's a fit 16-bit words, green's a and c split into 16-bit halves,
    // and green's whole sum a U + c V + b stays within 32 bits for every U
    // and V (its partial sums wrap round 2^32 and come back: the lanes'
    // adds and the shift by 15 are exact modulo 2^32).
    static bool Direct(const FieldForms& f) {
        const auto word = [](int64_t k) { return k >= INT16_MIN && k <= INT16_MAX; };
        return f.wholeGreen && word(f.channel[0].c) && word(f.channel[2].a) && word(FloorShift15(f.channel[1].a)) &&
               word(FloorShift15(f.channel[1].c));
    }

    // Only the members of the evaluation `direct` names are set (this runs
    // once a row).
    Fields(const FieldForms& f, bool direct) {
        const ChannelForm &red = f.channel[0], &green = f.channel[1], &blue = f.channel[2];
        redB = _mm_set1_epi32(red.b);
        blueB = _mm_set1_epi32(blue.b);
        redShift = _mm_cvtsi32_si128(red.shift);
        greenShift = _mm_cvtsi32_si128(green.shift);
        blueShift = _mm_cvtsi32_si128(blue.shift);
        if (direct) {
            redCWord = Word32(0, static_cast<uint32_t>(red.c));
            blueAWord = Word32(static_cast<uint32_t>(blue.a), 0);
            const int64_t aHigh = FloorShift15(green.a), cHigh = FloorShift15(green.c);
            greenLow = Word32(static_cast<uint32_t>(green.a - 32768 * aHigh), static_cast<uint32_t>(green.c - 32768 * cHigh));
            greenHigh = Word32(static_cast<uint32_t>(aHigh), static_cast<uint32_t>(cHigh));
            greenB = _mm_set1_epi32(green.b);
        } else {
            greenB = _mm_set1_epi32(static_cast<int>(green.bFraction));
            redCPair = Split(red.c);
            blueAPair = Split(blue.a);
            greenAPair = Split(static_cast<int32_t>(green.aFraction));
            greenCPair = Split(static_cast<int32_t>(green.cFraction));
            greenWhole = Word32(static_cast<uint32_t>(green.aWhole), static_cast<uint32_t>(green.cWhole));
            greenWholeB = _mm_set1_epi32(green.bWhole);
        }
    }

    template <bool kDirect>
    inline void Words(__m128i uv, __m128i* red, __m128i* green, __m128i* blue) const {
        if constexpr (kDirect) {
            *red = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(uv, redCWord), redB), redShift);
            *blue = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(uv, blueAWord), blueB), blueShift);
            const __m128i sum = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(uv, greenHigh), 15),
                                              _mm_add_epi32(_mm_madd_epi16(uv, greenLow), greenB));
            *green = _mm_sra_epi32(sum, greenShift);
        } else {
            const __m128i u = _mm_and_si128(uv, _mm_set1_epi32(0xFFFF));
            const __m128i v = _mm_srli_epi32(uv, 16);
            const __m128i uu = _mm_or_si128(u, _mm_slli_epi32(u, 23));  // (U, 128 U)
            const __m128i vv = _mm_or_si128(v, _mm_slli_epi32(v, 23));
            *red = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(vv, redCPair), redB), redShift);
            *blue = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(uu, blueAPair), blueB), blueShift);
            const __m128i fraction =
                _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(uu, greenAPair), _mm_madd_epi16(vv, greenCPair)), greenB);
            *green = _mm_add_epi32(_mm_add_epi32(_mm_srl_epi32(fraction, greenShift), _mm_madd_epi16(uv, greenWhole)),
                                   greenWholeB);
        }
    }
};

// Two sets of four 32-bit fields as eight 16-bit ones: plain fields signed,
// expand fields unsigned (0 ... 65535: moved by 2^15 around the signed pack).
template <bool kExpand>
inline __m128i Pack(__m128i a, __m128i b) {
    if constexpr (kExpand) {
        const __m128i half = _mm_set1_epi32(32768);
        return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, half), _mm_sub_epi32(b, half)),
                             _mm_set1_epi16(static_cast<short>(0x8000)));
    } else {
        return _mm_packs_epi32(a, b);
    }
}

// A channel of eight pixels in 16 bits before the clamp: luma `y` and the
// pixels' fields `k` (both 16-bit words) by the plain or the expand rule.
template <bool kExpand>
inline __m128i Channel(__m128i y, __m128i k) {
    return Combine<kExpand>(y, k);
}

// Sixteen pixels to 48 bytes R, G, B a pixel, from their channels in 16
// bits before the clamp, the even pixels (0, 2, ... 14: the left pixels of
// eight groups) in re, ge, be and the odd ones in ro, go, bo. In 16-bit
// words the output of pixels 2i, 2i + 1 is (R, G) (B, R') (G', B'): three
// words a pair, made for the eight pairs at once by the packs (the clamp,
// with unsigned saturation) and byte unpacks; then one pair's three words go
// to a 64-bit lane (the fourth word spare) and are stored 6 bytes apart,
// lane by lane. The spare word of each store is overwritten by the next;
// the step at the row's end stores its last pair's 6 bytes alone.
inline void StorePixels(uint8_t* out, __m128i re, __m128i ge, __m128i be, __m128i ro, __m128i go, __m128i bo,
                        bool rowEnd) {
    const __m128i rb = _mm_packus_epi16(re, be), gr = _mm_packus_epi16(ge, ro), gb = _mm_packus_epi16(go, bo);
    const __m128i w0 = _mm_unpacklo_epi8(rb, gr);                          // (R, G) of the even pixels
    const __m128i w1 = _mm_unpackhi_epi8(rb, gr);                          // (B, R')
    const __m128i w2 = _mm_unpacklo_epi8(gb, _mm_unpackhi_epi64(gb, gb));  // (G', B')
    const __m128i first = _mm_unpacklo_epi16(w0, w1), second = _mm_unpackhi_epi16(w0, w1);  // pairs 0-3, 4-7
    const __m128i w2Low = _mm_unpacklo_epi16(w2, w2), w2High = _mm_unpackhi_epi16(w2, w2);
    const __m128i pairs01 = _mm_unpacklo_epi32(first, w2Low), pairs23 = _mm_unpackhi_epi32(first, w2Low);
    const __m128i pairs45 = _mm_unpacklo_epi32(second, w2High), pairs67 = _mm_unpackhi_epi32(second, w2High);
    // The high 64 bits, through a local since `to` has no alignment (the
    // compiler makes it one movhpd).
    const auto high = [](uint8_t* to, __m128i x) {
        double d;
        _mm_storeh_pd(&d, _mm_castsi128_pd(x));
        std::memcpy(to, &d, sizeof d);
    };
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), pairs01);
    high(out + 6, pairs01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), pairs23);
    high(out + 18, pairs23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 24), pairs45);
    high(out + 30, pairs45);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 36), pairs67);
    if (!rowEnd) {
        high(out + 42, pairs67);
    } else {
        const __m128i last = _mm_unpackhi_epi64(pairs67, pairs67);
        const uint32_t word = static_cast<uint32_t>(_mm_cvtsi128_si32(last));
        const uint16_t half = static_cast<uint16_t>(_mm_extract_epi16(last, 2));
        std::memcpy(out + 42, &word, 4);
        std::memcpy(out + 46, &half, 2);
    }
}

// (V, U) words to (U, V).
inline __m128i SwapWords(__m128i x) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
}

// Groups g ... g + 7 of a 4:2:2 or 4:2:0 row: their (U, V) words in two
// registers (groups 0-3, 4-7), and the left and right lumas of the eight
// groups as 16-bit words.
template <PixelFormat F>
inline void GroupsOf(const RowArgs& r, int g, __m128i uv[2], __m128i* left, __m128i* right) {
    constexpr RowShape kShape = ShapeOf(F);
    const __m128i zero = _mm_setzero_si128(), lowByte = _mm_set1_epi16(0x00FF);
    if constexpr (kShape == RowShape::kPacked) {
        using O = typename OrderOf<F>::type;
        __m128i l[2], rr[2];
        for (int i = 0; i < 2; ++i) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.y + 4 * g + 16 * i));
            // U and V are the even bytes (U Y V Y) or the odd ones.
            const __m128i chroma = O::kU % 2 == 0 ? _mm_and_si128(raw, lowByte) : _mm_srli_epi16(raw, 8);
            uv[i] = O::kU < O::kV ? chroma : SwapWords(chroma);
            // The lumas of a group as 32-bit lanes: left (byte kY), right (byte kY + 2).
            l[i] = _mm_and_si128(_mm_srli_epi32(raw, 8 * O::kY), _mm_set1_epi32(0xFF));
            rr[i] = O::kY == 1 ? _mm_srli_epi32(raw, 24) : _mm_and_si128(_mm_srli_epi32(raw, 16), _mm_set1_epi32(0xFF));
        }
        *left = _mm_packs_epi32(l[0], l[1]);
        *right = _mm_packs_epi32(rr[0], rr[1]);
    } else {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.y + 2 * g));
        *left = _mm_and_si128(y, lowByte);
        *right = _mm_srli_epi16(y, 8);
        if constexpr (kShape == RowShape::kPairs) {
            const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.c0 + 2 * g));
            uv[0] = _mm_unpacklo_epi8(pairs, zero);
            uv[1] = _mm_unpackhi_epi8(pairs, zero);
            if constexpr (F == PixelFormat::kNv21) {
                uv[0] = SwapWords(uv[0]);
                uv[1] = SwapWords(uv[1]);
            }
        } else {
            const __m128i u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.c0 + g)), zero);
            const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.c1 + g)), zero);
            uv[0] = _mm_unpacklo_epi16(u, v);
            uv[1] = _mm_unpackhi_epi16(u, v);
        }
    }
}

// The fields of eight lanes' (U, V) (two registers of four) as 16-bit words,
// channel by channel. (Written out channel by channel here and below: loops
// over the channels kept their registers in memory.)
template <bool kExpand, bool kDirect>
inline void FieldsOf(const Fields& fields, const __m128i uv[2], __m128i* kr, __m128i* kg, __m128i* kb) {
    __m128i red0, green0, blue0, red1, green1, blue1;
    fields.Words<kDirect>(uv[0], &red0, &green0, &blue0);
    fields.Words<kDirect>(uv[1], &red1, &green1, &blue1);
    *kr = Pack<kExpand>(red0, red1);
    *kg = Pack<kExpand>(green0, green1);
    *kb = Pack<kExpand>(blue0, blue1);
}

// 4:2:2 and 4:2:0: a group's fields serve its left (even) and right (odd) pixel.
template <PixelFormat F, bool kExpand, bool kDirect>
inline void Sse2GroupStep(const Fields& fields, const RowArgs& row, int p, bool rowEnd) {
    __m128i uv[2], left, right, kr, kg, kb;
    GroupsOf<F>(row, p / 2, uv, &left, &right);
    FieldsOf<kExpand, kDirect>(fields, uv, &kr, &kg, &kb);
    StorePixels(row.out + 3 * p, Channel<kExpand>(left, kr), Channel<kExpand>(left, kg), Channel<kExpand>(left, kb),
                Channel<kExpand>(right, kr), Channel<kExpand>(right, kg), Channel<kExpand>(right, kb), rowEnd);
}

// The last step apart, so that the loop has no test of the row's end.
template <PixelFormat F, bool kExpand, bool kDirect>
int Sse2GroupRowOf(const RowArgs& r) {
    const Fields fields(*r.forms, kDirect);
    const int pixels = r.width - r.width % kStep;
    if (pixels == 0) return 0;
    const RowArgs row = r;  // in locals: the stores could alias `r`
    const int last = pixels - kStep;
    for (int p = 0; p < last; p += kStep) Sse2GroupStep<F, kExpand, kDirect>(fields, row, p, false);
    Sse2GroupStep<F, kExpand, kDirect>(fields, row, last, pixels == row.width);
    return pixels;
}

// 4:4:4: the even and the odd pixels' fields apart.
template <bool kExpand, bool kDirect>
int Sse2FullRowOf(const RowArgs& r) {
    const Fields fields(*r.forms, kDirect);
    const int pixels = r.width - r.width % kStep;
    const RowArgs row = r;
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    for (int p = 0; p < pixels; p += kStep) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.y + p));
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.c0 + p));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.c1 + p));
        const __m128i uEven = _mm_and_si128(u, lowByte), vEven = _mm_and_si128(v, lowByte);
        const __m128i uOdd = _mm_srli_epi16(u, 8), vOdd = _mm_srli_epi16(v, 8);
        const __m128i even[2] = {_mm_unpacklo_epi16(uEven, vEven), _mm_unpackhi_epi16(uEven, vEven)};
        const __m128i odd[2] = {_mm_unpacklo_epi16(uOdd, vOdd), _mm_unpackhi_epi16(uOdd, vOdd)};
        __m128i kre, kge, kbe, kro, kgo, kbo;
        FieldsOf<kExpand, kDirect>(fields, even, &kre, &kge, &kbe);
        FieldsOf<kExpand, kDirect>(fields, odd, &kro, &kgo, &kbo);
        const __m128i yEven = _mm_and_si128(y, lowByte), yOdd = _mm_srli_epi16(y, 8);
        StorePixels(row.out + 3 * p, Channel<kExpand>(yEven, kre), Channel<kExpand>(yEven, kge),
                    Channel<kExpand>(yEven, kbe), Channel<kExpand>(yOdd, kro), Channel<kExpand>(yOdd, kgo),
                    Channel<kExpand>(yOdd, kbo), p + kStep == row.width);
    }
    return pixels;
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
    constexpr RowShape kShape = ShapeOf(F);
    if constexpr (kShape == RowShape::kGrey) {
        return Sse2GreyRow<kExpand>(r);
    } else {
        const bool direct = Fields::Direct(*r.forms);
        if constexpr (kShape == RowShape::kFull)
            return direct ? Sse2FullRowOf<kExpand, true>(r) : Sse2FullRowOf<kExpand, false>(r);
        else
            return direct ? Sse2GroupRowOf<F, kExpand, true>(r) : Sse2GroupRowOf<F, kExpand, false>(r);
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
