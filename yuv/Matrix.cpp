// The standard matrices in exact integers: the table fields of each matrix
// and range, and the plain per-pixel rule the kernels are held to.
#include "MatrixInternal.h"

namespace lumbrook::yuv::internal {
namespace {

// floor(n / d) for d > 0.
int64_t FloorDiv(int64_t n, int64_t d) {
    const int64_t q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

}  // namespace

// Kr and Kb in ten-thousandths.
MatrixCoefficients CoefficientsOf(Matrix matrix) {
    int r = 2126, b = 722;  // BT.709
    if (matrix == Matrix::kBt601) r = 2990, b = 1140;
    if (matrix == Matrix::kBt2020) r = 2627, b = 593;
    const int64_t g = 10000 - r - b;
    MatrixCoefficients m;
    m.denominator = 10000 * g;
    // 2 (1 - Kr), 2 (1 - Kb), 2 Kb (1 - Kb) / Kg, 2 Kr (1 - Kr) / Kg over 10000 Kg.
    m.cb[0] = 0;
    m.cr[0] = 2 * (10000 - r) * g;
    m.cb[1] = -2 * int64_t{b} * (10000 - b);
    m.cr[1] = -2 * int64_t{r} * (10000 - r);
    m.cb[2] = 2 * (10000 - b) * g;
    m.cr[2] = 0;
    return m;
}

// Full range: 255 X = Y + (cb coefficient (U - 128) + cr coefficient (V - 128)) / denominator,
// so the byte is clamp(Y + floor(that chroma part + 1/2)).
// Limited range: 255 X + 1/2 = Y + 12 Y / 73 + C + 1/2 - 4080 / 219 with
// C = 255 (chroma numerator) / (224 denominator), so the byte is
// clamp(Y + floor((12 Y + K) / 73)) with K = floor(73 C - 2647 / 2).
int64_t ChannelField(const MatrixCoefficients& m, Range range, int channel, int u, int v) {
    const int64_t chroma = m.cb[channel] * (u - 128) + m.cr[channel] * (v - 128);
    if (range == Range::kFull) return FloorDiv(2 * chroma + m.denominator, 2 * m.denominator);
    return FloorDiv(2 * 73 * 255 * chroma - 2647 * 224 * m.denominator, 2 * 224 * m.denominator);
}

// One fraction for the whole of 255 X + 1/2, over 2 * 219 * 224 * denominator
// (limited) or 2 * denominator (full).
uint8_t StandardByte(const MatrixCoefficients& m, Range range, int channel, int y, int u, int v) {
    const int64_t chroma = m.cb[channel] * (u - 128) + m.cr[channel] * (v - 128);
    int64_t value;
    if (range == Range::kFull) {
        value = FloorDiv(2 * (y * m.denominator + chroma) + m.denominator, 2 * m.denominator);
    } else {
        const int64_t d = 219 * 224 * m.denominator;
        value = FloorDiv(2 * 255 * ((y - 16) * 224 * m.denominator + 219 * chroma) + d, 2 * d);
    }
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace lumbrook::yuv::internal
