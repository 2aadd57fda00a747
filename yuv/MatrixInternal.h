// The standard matrices as exact integers (Matrix.cpp).
#ifndef LUMBROOK_YUV_MATRIX_INTERNAL_H
#define LUMBROOK_YUV_MATRIX_INTERNAL_H

#include <cstdint>

#include "YuvFrame.h"

namespace lumbrook::yuv::internal {

// Channel c (0 red, 1 green, 2 blue) of a standard matrix is
// y + (cb[c] * cb + cr[c] * cr) / denominator on the normalised values.
struct MatrixCoefficients {
    int64_t cb[3], cr[3];
    int64_t denominator;
};
MatrixCoefficients CoefficientsOf(Matrix matrix);

// The table field of channel c for (U, V): k of the plain rule (full range)
// or K of the expand rule, before its bias (limited range); see RowInternal.h.
int64_t ChannelField(const MatrixCoefficients& m, Range range, int channel, int u, int v);

// clamp(floor(255 X + 1/2)) of channel c, straight from the definition.
uint8_t StandardByte(const MatrixCoefficients& m, Range range, int channel, int y, int u, int v);

// The geometry of a layout of more than 8 bits (Deep.cpp), for a size
// GetFrameGeometry has checked.
Status DeepGeometry(PixelFormat format, int width, int height, FrameGeometry* geometry);

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_MATRIX_INTERNAL_H
