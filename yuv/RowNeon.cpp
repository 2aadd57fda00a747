// NEON row kernels (aarch64). 4:2:2 and 4:2:0: eight groups a step; vld4
// splits packed groups into their four bytes whatever the layout, vld2 the
// luma of a planar row into left and right pixels (and U, V pairs); the
// three channels' fields are computed from U and V by their affine forms
// (see RowInternal.h) in 32-bit lanes, so no table is read and the time
// does not depend on the data; each channel is combined with the luma
// (plain or expand rule) and narrowed with unsigned saturation (the clamp);
// the left and right pixels are zipped into pixel order and vst3
// interleaves the channels. 4:4:4: eight pixels a step the same way.
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_NEON

#include <arm_neon.h>

#include <cstring>

namespace lumbrook::yuv::internal {
namespace {

template <bool kExpand>
inline uint8x8_t Combine(int16x8_t field, uint8x8_t luma) {
    const int16x8_t y = vreinterpretq_s16_u16(vmovl_u8(luma));
    if constexpr (kExpand) {
        const uint16x8_t n = vaddq_u16(vmulq_n_u16(vmovl_u8(luma), 12), vreinterpretq_u16_s16(field));
        const uint16x4_t lo = vmovn_u32(vshrq_n_u32(vmull_n_u16(vget_low_u16(n), kExpandMultiplier), kExpandShift));
        const uint16x4_t hi = vmovn_u32(vshrq_n_u32(vmull_n_u16(vget_high_u16(n), kExpandMultiplier), kExpandShift));
        const int16x8_t t = vreinterpretq_s16_u16(vcombine_u16(lo, hi));
        return vqmovun_s16(vsubq_s16(vaddq_s16(y, t), vdupq_n_s16(kExpandBias)));
    } else {
        return vqmovun_s16(vaddq_s16(y, field));
    }
}

// The affine forms of the three fields, as vectors.
struct Forms {
    int32x4_t redC, redB, redShift, blueA, blueB, blueShift;
    uint32x4_t greenA, greenC, greenB;
    int32x4_t greenShift, greenAWhole, greenCWhole, greenBWhole;

    explicit Forms(const FieldForms& f) {
        const ChannelForm &red = f.channel[0], &green = f.channel[1], &blue = f.channel[2];
        redC = vdupq_n_s32(red.c);
        redB = vdupq_n_s32(red.b);
        redShift = vdupq_n_s32(-red.shift);  // a negative count shifts right
        blueA = vdupq_n_s32(blue.a);
        blueB = vdupq_n_s32(blue.b);
        blueShift = vdupq_n_s32(-blue.shift);
        greenA = vdupq_n_u32(green.aFraction);
        greenC = vdupq_n_u32(green.cFraction);
        greenB = vdupq_n_u32(green.bFraction);
        greenShift = vdupq_n_s32(-green.shift);
        greenAWhole = vdupq_n_s32(green.aWhole);
        greenCWhole = vdupq_n_s32(green.cWhole);
        greenBWhole = vdupq_n_s32(green.bWhole);
    }

    // Four lanes' red, green and blue fields, as FormEntry has them: the
    // shifts of the signed sums are arithmetic, of green's fraction logical.
    void Quarter(uint32x4_t u, uint32x4_t v, int32x4_t* red, int32x4_t* green, int32x4_t* blue) const {
        const int32x4_t su = vreinterpretq_s32_u32(u), sv = vreinterpretq_s32_u32(v);
        *red = vshlq_s32(vmlaq_s32(redB, sv, redC), redShift);
        *blue = vshlq_s32(vmlaq_s32(blueB, su, blueA), blueShift);
        const uint32x4_t fraction = vshlq_u32(vmlaq_u32(vmlaq_u32(greenB, u, greenA), v, greenC), greenShift);
        *green = vmlaq_s32(vmlaq_s32(vaddq_s32(vreinterpretq_s32_u32(fraction), greenBWhole), su, greenAWhole), sv,
                           greenCWhole);
    }

    // The fields of eight (U, V), channel by channel, in the 16 bits a
    // table entry keeps of each.
    int16x8x3_t Of(uint8x8_t u, uint8x8_t v) const {
        const uint16x8_t u16 = vmovl_u8(u), v16 = vmovl_u8(v);
        int32x4_t r0, g0, b0, r1, g1, b1;
        Quarter(vmovl_u16(vget_low_u16(u16)), vmovl_u16(vget_low_u16(v16)), &r0, &g0, &b0);
        Quarter(vmovl_u16(vget_high_u16(u16)), vmovl_u16(vget_high_u16(v16)), &r1, &g1, &b1);
        int16x8x3_t k;
        k.val[0] = vcombine_s16(vmovn_s32(r0), vmovn_s32(r1));
        k.val[1] = vcombine_s16(vmovn_s32(g0), vmovn_s32(g1));
        k.val[2] = vcombine_s16(vmovn_s32(b0), vmovn_s32(b1));
        return k;
    }
};

template <bool kExpand>
inline uint8x16_t Channel(int16x8_t field, uint8x8_t yLeft, uint8x8_t yRight) {
    const uint8x8_t left = Combine<kExpand>(field, yLeft);
    const uint8x8_t right = Combine<kExpand>(field, yRight);
    return vcombine_u8(vzip1_u8(left, right), vzip2_u8(left, right));
}

template <PixelFormat F, bool kExpand>
int NeonRowOf(const RowArgs& r) {
    constexpr RowShape kShape = ShapeOf(F);
    if constexpr (kShape == RowShape::kGrey) {
        if constexpr (!kExpand) {
            std::memcpy(r.out, r.y, static_cast<size_t>(r.width));
            return r.width;
        } else {
            const int pixels = r.width - r.width % 8;
            const int16x8_t field = vdupq_n_s16(kGreyExpandField);
            for (int p = 0; p < pixels; p += 8) vst1_u8(r.out + p, Combine<true>(field, vld1_u8(r.y + p)));
            return pixels;
        }
    } else if constexpr (kShape == RowShape::kFull) {
        const Forms forms(*r.forms);
        const int pixels = r.width - r.width % 8;
        for (int p = 0; p < pixels; p += 8) {
            const uint8x8_t y = vld1_u8(r.y + p);
            const int16x8x3_t k = forms.Of(vld1_u8(r.c0 + p), vld1_u8(r.c1 + p));
            uint8x8x3_t out;
            out.val[0] = Combine<kExpand>(k.val[0], y);
            out.val[1] = Combine<kExpand>(k.val[1], y);
            out.val[2] = Combine<kExpand>(k.val[2], y);
            vst3_u8(r.out + 3 * p, out);
        }
        return pixels;
    } else {
        const Forms forms(*r.forms);
        const int groups = r.width / 2 - (r.width / 2) % 8;
        for (int g = 0; g < groups; g += 8) {
            uint8x8_t u, v, yl, yr;
            if constexpr (kShape == RowShape::kPacked) {
                using O = typename OrderOf<F>::type;
                const uint8x8x4_t in = vld4_u8(r.y + 4 * g);
                u = in.val[O::kU];
                yl = in.val[O::kY];
                v = in.val[O::kV];
                yr = in.val[O::kY + 2];
            } else {
                const uint8x8x2_t y = vld2_u8(r.y + 2 * g);
                yl = y.val[0];
                yr = y.val[1];
                if constexpr (kShape == RowShape::kPairs) {
                    const uint8x8x2_t pairs = vld2_u8(r.c0 + 2 * g);
                    u = pairs.val[F == PixelFormat::kNv21 ? 1 : 0];
                    v = pairs.val[F == PixelFormat::kNv21 ? 0 : 1];
                } else {
                    u = vld1_u8(r.c0 + g);
                    v = vld1_u8(r.c1 + g);
                }
            }
            const int16x8x3_t k = forms.Of(u, v);
            uint8x16x3_t out;
            out.val[0] = Channel<kExpand>(k.val[0], yl, yr);
            out.val[1] = Channel<kExpand>(k.val[1], yl, yr);
            out.val[2] = Channel<kExpand>(k.val[2], yl, yr);
            vst3q_u8(r.out + 6 * g, out);
        }
        return 2 * groups;
    }
}

}  // namespace

int NeonRow(PixelFormat format, const RowArgs& row) {
    int done = 0;
    WithFormat(format, [&](auto f) {
        done = row.expand ? NeonRowOf<decltype(f)::value, true>(row) : NeonRowOf<decltype(f)::value, false>(row);
    });
    return done;
}

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_HAS_NEON
