/*
 * Converts two luma samples that share one chroma pair into two RGB pixels. FormulaValues computes
 * the scaled inputs and six channel values, and FormulaBytes passes those through ToByte in R, G,
 * B order, left pixel first. The precision and grouping of each step are part of the result, so
 * rearranging the arithmetic can change output bits.
 */
#include "YuvConvert.h"

#if defined(__FAST_MATH__)
#error "the converter's formula is exact to the bit: build it without -ffast-math"
#endif

namespace lumbrook::yuv {

GroupValues FormulaValues(uint8_t u, uint8_t yLeft, uint8_t v, uint8_t yRight) {
    GroupValues g;
    g.lumaLeft = static_cast<float>(yLeft) / 255.0f;
    g.lumaRight = static_cast<float>(yRight) / 255.0f;
    // Centre the chroma on 127.5 and scale it, in double; the members round
    // the results to single precision.
    g.chromaU = static_cast<float>(static_cast<double>(u) * (0.874 / 255) - 0.437);
    g.chromaV = static_cast<float>(static_cast<double>(v) * (1.23 / 255) - 0.615);

    // Read back from the float members, so their single-precision rounding carries into the double
    // arithmetic. Results are not limited to 0..255: luma 255 with v 255 gives a red of about
    // 433.8.
    const double cu = g.chromaU;
    const double cv = g.chromaV;
    const double yl = g.lumaLeft;
    const double yr = g.lumaRight;
    g.redLeft = static_cast<float>((yl + cv * 1.14) * 255);
    g.greenLeft = static_cast<float>(((yl - cu * 0.394) - cv * 0.581) * 255);
    g.blueLeft = static_cast<float>((yl + cu * 2.028) * 255);
    g.redRight = static_cast<float>((yr + cv * 1.14) * 255);
    g.greenRight = static_cast<float>(((yr - cu * 0.394) - cv * 0.581) * 255);
    g.blueRight = static_cast<float>((yr + cu * 2.028) * 255);
    return g;
}

void FormulaBytes(uint8_t u, uint8_t yLeft, uint8_t v, uint8_t yRight, uint8_t* rgb) {
    const GroupValues g = FormulaValues(u, yLeft, v, yRight);
    rgb[0] = ToByte(g.redLeft);
    rgb[1] = ToByte(g.greenLeft);
    rgb[2] = ToByte(g.blueLeft);
    rgb[3] = ToByte(g.redRight);
    rgb[4] = ToByte(g.greenRight);
    rgb[5] = ToByte(g.blueRight);
}

}  // namespace lumbrook::yuv
