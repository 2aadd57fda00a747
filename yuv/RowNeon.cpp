// NEON row kernels (aarch64). 4:2:2 and 4:2:0: eight groups a step; vld4
// splits packed groups into their four bytes whatever the layout, vld2 the
// luma of a planar row into left and right pixels (and U, V pairs); the
// table entries are fetched with scalar loads and split into the three
// channels' fields with vld4 as well; each channel is combined with the
// luma (plain or expand rule) and narrowed with unsigned saturation (the
// clamp); the left and right pixels are zipped into pixel order and vst3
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

// The fields of eight table entries, channel by channel.
inline int16x8x4_t Fields(const uint64_t* table, uint8x8_t u, uint8x8_t v) {
    uint16_t index[8];
    vst1q_u16(index, vorrq_u16(vshll_n_u8(u, 8), vmovl_u8(v)));  // U * 256 + V
    uint64_t entries[8];
    for (int i = 0; i < 8; ++i) entries[i] = table[index[i]];
    return vld4q_s16(reinterpret_cast<const int16_t*>(entries));  // fR, fG, fB, 0
}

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
        const int pixels = r.width - r.width % 8;
        for (int p = 0; p < pixels; p += 8) {
            const uint8x8_t y = vld1_u8(r.y + p);
            const int16x8x4_t k = Fields(r.table, vld1_u8(r.c0 + p), vld1_u8(r.c1 + p));
            uint8x8x3_t out;
            out.val[0] = Combine<kExpand>(k.val[0], y);
            out.val[1] = Combine<kExpand>(k.val[1], y);
            out.val[2] = Combine<kExpand>(k.val[2], y);
            vst3_u8(r.out + 3 * p, out);
        }
        return pixels;
    } else {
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
            const int16x8x4_t k = Fields(r.table, u, v);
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
