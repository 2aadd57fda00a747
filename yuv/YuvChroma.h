// Interpolated (linear) chroma: each chroma plane of a subsampled frame
// read between its two nearest samples, exactly, before the matrix.
//
// Horizontally, with samples co-sited on the even luma columns (4:2:2
// always; 4:2:0 sited left or topleft), column 2k takes C[k] and column
// 2k + 1 takes (C[k] + C[k + 1]) / 2; with samples between the columns
// (4:2:0 sited center), columns 2k and 2k + 1 take 3/4 C[k] + 1/4 C[k - 1]
// and 3/4 C[k] + 1/4 C[k + 1]. Vertically (4:2:0) the same with the rows:
// co-sited for topleft, between the rows for left and center. Past an edge
// of the plane the edge sample repeats. So a pixel's chroma is an exact
// rational of denominator 16: U16 = 16 U, V16 = 16 V, each 0 ... 4080.
//
// The standard matrices are applied to that rational exactly and each byte
// rounded once, clamp(floor(255 X + 1/2), 0, 255), as YuvFrame.h says for
// integer codes (which are the case U16 = 16 U). The converter's formula
// takes integer codes only: linear chroma goes with a standard matrix.
// 4:4:4 and gray have nothing to interpolate (their bytes are the nearest
// rule's).
//
// PixelBytes16 and InterpolatedChroma are the plain model; ConvertRows with
// Chroma::kLinear is the fast path (one table a channel and colour, exact
// by construction: a field is floor((A U16 + C V16 + B) / Q), kept as the
// quotients and remainders of its U and V parts), which the test suite
// holds to the model: every field on all (U16, V16), and whole frames of
// every layout, siting, odd size and band.
#ifndef LUMBROOK_YUV_CHROMA_H
#define LUMBROOK_YUV_CHROMA_H

#include <cstdint>

#include "YuvFrame.h"

namespace lumbrook::yuv {

// R, G, B of luma `y` and chroma u16 / 16, v16 / 16 by the standard matrix
// and range of `colour` (its matrix must not be kExact), straight from the
// definition in exact integers.
void PixelBytes16(Colour colour, int y, int u16, int v16, uint8_t* rgb);

// The interpolated chroma of pixel (x, y) of `frame` (a whole frame: its
// planes' edges are the frame's) for `siting`, as 16 times the value.
void InterpolatedChroma(const FrameView& frame, Siting siting, int x, int y, int* u16, int* v16);

namespace internal {

// Whether `format` has chroma to interpolate (4:2:0 and 4:2:2).
bool Subsampled(PixelFormat format);

// The fast path: rows firstRow ... of `frame` with interpolated chroma, the
// planes' edges being the view's (ConvertRows has checked the arguments);
// by the AVX2 kernel where `kernel` is kAvx2 and this CPU has it, else by
// the scalar twin.
void ConvertLinearRows(Kernel kernel, const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out,
                       size_t outStride);

// The bytes of n pixels by the fast path (what its rows give), from their
// luma and chroma (16 times the value), by `kernel`: kAvx2 where this CPU
// has it (each field by an exact double form, no table), else the scalar
// twin (the tables).
void LinearChunkBytes(Kernel kernel, Colour colour, const int* luma, const int* u16, const int* v16, int n, uint8_t* rgb);

}  // namespace internal

}  // namespace lumbrook::yuv

#endif  // LUMBROOK_YUV_CHROMA_H
