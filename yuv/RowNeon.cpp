// NEON row kernel (aarch64): eight groups a step. vld4 splits the groups
// into their four bytes whatever the layout; the table entries are fetched
// with scalar loads and split into kR, kG, kB with vld4 as well; each
// channel is the luma plus k, narrowed with unsigned saturation (the
// clamp); the left and right pixels are zipped into pixel order and vst3
// interleaves the channels.
#include "RowInternal.h"

#ifdef LUMBROOK_YUV_HAS_NEON

#include <arm_neon.h>

namespace lumbrook::yuv::internal {
namespace {

inline uint8x16_t Channel(int16x8_t k, int16x8_t yLeft, int16x8_t yRight) {
    const uint8x8_t left = vqmovun_s16(vaddq_s16(yLeft, k));
    const uint8x8_t right = vqmovun_s16(vaddq_s16(yRight, k));
    return vcombine_u8(vzip1_u8(left, right), vzip2_u8(left, right));
}

template <Layout L>
void NeonRowOf(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups) {
    for (int g = 0; g < groups; g += kStepNeon) {
        const uint8x8x4_t in = vld4_u8(src + 4 * g);
        const uint8x8_t u = in.val[L == Layout::kUyvy ? 0 : 1];
        const uint8x8_t yl = in.val[L == Layout::kUyvy ? 1 : 0];
        const uint8x8_t v = in.val[L == Layout::kUyvy ? 2 : 3];
        const uint8x8_t yr = in.val[L == Layout::kUyvy ? 3 : 2];
        uint16_t index[8];
        vst1q_u16(index, vorrq_u16(vshll_n_u8(u, 8), vmovl_u8(v)));  // U * 256 + V
        uint64_t entries[8];
        for (int i = 0; i < 8; ++i) entries[i] = table[index[i]];
        const int16x8x4_t k = vld4q_s16(reinterpret_cast<const int16_t*>(entries));  // kR, kG, kB, 0
        const int16x8_t yLeft = vreinterpretq_s16_u16(vmovl_u8(yl));
        const int16x8_t yRight = vreinterpretq_s16_u16(vmovl_u8(yr));
        uint8x16x3_t out;
        out.val[0] = Channel(k.val[0], yLeft, yRight);
        out.val[1] = Channel(k.val[1], yLeft, yRight);
        out.val[2] = Channel(k.val[2], yLeft, yRight);
        vst3q_u8(rgb + 6 * g, out);
    }
}

}  // namespace

void NeonRow(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    WithLayout(layout, [&](auto l) { NeonRowOf<decltype(l)::value>(table, src, rgb, groups); });
}

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_HAS_NEON
