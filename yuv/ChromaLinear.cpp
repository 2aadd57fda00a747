// Interpolated chroma (YuvChroma.h): the plain model and the fast path.
#include <algorithm>
#include <mutex>

#include "MatrixInternal.h"
#include "RowInternal.h"
#include "YuvChroma.h"

namespace lumbrook::yuv {
namespace {

constexpr int kMost16 = 16 * 255;  // the largest U16, V16

int64_t FloorDiv(int64_t n, int64_t d) {
    const int64_t q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

bool HalfHeight(PixelFormat f) { return f == PixelFormat::kYuv420p || f == PixelFormat::kNv12 || f == PixelFormat::kNv21; }

// A field of channel c is floor((a U16 + c V16 + b) / q): the byte is
// clamp(Y + field) in full range, clamp(Y + floor((12 Y + field) / 73)) in
// limited range (255 / 219 = 1 + 12 / 73, as for integer codes; the floor
// of the rational part may be taken first since 12 Y is whole).
struct FieldRule {
    int64_t a, c, b, q;
};
FieldRule RuleOf(const internal::MatrixCoefficients& m, Range range, int channel) {
    const int64_t cb = m.cb[channel], cr = m.cr[channel], d = m.denominator;
    FieldRule r;
    if (range == Range::kFull) {
        // k = floor((2 chroma16 + 16 D) / (32 D)), chroma16 = cb (U16 - 2048) + cr (V16 - 2048)
        r.a = 2 * cb;
        r.c = 2 * cr;
        r.b = -2048 * (r.a + r.c) + 16 * d;
        r.q = 32 * d;
    } else {
        // K = floor(73 C - 2647 / 2) with C = 255 chroma16 / (16 * 224 D)
        r.a = 2 * 73 * 255 * cb;
        r.c = 2 * 73 * 255 * cr;
        r.b = -2048 * (r.a + r.c) - int64_t{2647} * 16 * 224 * d;
        r.q = int64_t{2} * 16 * 224 * d;
    }
    return r;
}

// The fast path's tables of one matrix and range. Red has no U term and
// blue no V term: one field a code. Green's field is split, its U part
// (a U16 + b) and its V part c V16 each as a quotient and a remainder of q,
// so that the field is qU + qV + (rU + rV >= q).
constexpr int kExpandBias = 512;  // 73 * 512 keeps 12 Y + K positive
struct LinearTables {
    bool expand = false;
    int32_t red[kMost16 + 1], blue[kMost16 + 1];
    int32_t greenU[kMost16 + 1], greenV[kMost16 + 1];
    int64_t restU[kMost16 + 1], restV[kMost16 + 1];
    int64_t q = 1;
};

void Build(LinearTables* t, Colour colour) {
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    t->expand = colour.range == Range::kLimited;
    const FieldRule r = RuleOf(m, colour.range, 0), g = RuleOf(m, colour.range, 1), b = RuleOf(m, colour.range, 2);
    t->q = g.q;
    const int64_t bias = t->expand ? 73 * kExpandBias : 0;
    for (int i = 0; i <= kMost16; ++i) {
        t->red[i] = static_cast<int32_t>(FloorDiv(r.c * i + r.b, r.q) + bias);
        t->blue[i] = static_cast<int32_t>(FloorDiv(b.a * i + b.b, b.q) + bias);
        const int64_t u = g.a * i + g.b, v = g.c * i;
        const int64_t qu = FloorDiv(u, g.q), qv = FloorDiv(v, g.q);
        t->greenU[i] = static_cast<int32_t>(qu + bias);
        t->greenV[i] = static_cast<int32_t>(qv);
        t->restU[i] = u - qu * g.q;
        t->restV[i] = v - qv * g.q;
    }
}

// One table set a standard matrix and range, built on first use.
LinearTables gTables[6];
std::once_flag gOnce[6];
const LinearTables& TablesOf(Colour colour) {
    const int n = 2 * (static_cast<int>(colour.matrix) - 1) + (colour.range == Range::kFull ? 1 : 0);
    std::call_once(gOnce[n], [&] { Build(&gTables[n], colour); });
    return gTables[n];
}

inline uint8_t Byte(bool expand, int y, int32_t field) {
    const int value = expand ? y + (12 * y + field) / 73 - kExpandBias : y + field;
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

inline void Pixel(const LinearTables& t, int y, int u16, int v16, uint8_t* rgb) {
    const int32_t green = t.greenU[u16] + t.greenV[v16] + (t.restU[u16] + t.restV[v16] >= t.q ? 1 : 0);
    rgb[0] = Byte(t.expand, y, t.red[v16]);
    rgb[1] = Byte(t.expand, y, green);
    rgb[2] = Byte(t.expand, y, t.blue[u16]);
}

// Where the chroma of a row lies, for reading it sample by sample.
struct ChromaRow {
    const uint8_t* u;
    const uint8_t* v;
    int step;  // bytes from one sample to the next
};
ChromaRow ChromaRowOf(const FrameView& f, int row) {
    const size_t r = static_cast<size_t>(row);
    switch (internal::ShapeOf(f.format)) {
        case internal::RowShape::kPacked: {
            const uint8_t* p = f.plane[0] + r * f.stride[0];
            const int u = f.format == PixelFormat::kUyvy422 ? 0 : f.format == PixelFormat::kYuyv422 ? 1 : 3;
            const int v = f.format == PixelFormat::kUyvy422 ? 2 : f.format == PixelFormat::kYuyv422 ? 3 : 1;
            return {p + u, p + v, 4};
        }
        case internal::RowShape::kPairs: {
            const uint8_t* p = f.plane[1] + r * f.stride[1];
            const bool vu = f.format == PixelFormat::kNv21;
            return {p + (vu ? 1 : 0), p + (vu ? 0 : 1), 2};
        }
        default:
            return {f.plane[1] + r * f.stride[1], f.plane[2] + r * f.stride[2], 1};
    }
}

// The two chroma rows of luma row y and their weights in quarters, the
// plane being `rows` high.
struct Taps {
    int first, second;
    int firstWeight, secondWeight;
};
Taps VerticalTaps(PixelFormat format, Siting siting, int y, int rows) {
    if (!HalfHeight(format)) return {y, y, 4, 0};
    const int j = y / 2;
    if (siting == Siting::kTopLeft) {
        if (y % 2 == 0) return {j, j, 4, 0};
        return {j, std::min(j + 1, rows - 1), 2, 2};
    }
    if (y % 2 == 0) return {j, std::max(j - 1, 0), 3, 1};
    return {j, std::min(j + 1, rows - 1), 3, 1};
}

// Horizontally: the taps of column x over a plane `columns` wide.
inline Taps HorizontalTaps(bool centred, int x, int columns) {
    const int k = x / 2;
    if (!centred) {
        if (x % 2 == 0) return {k, k, 4, 0};
        return {k, std::min(k + 1, columns - 1), 2, 2};
    }
    if (x % 2 == 0) return {k, std::max(k - 1, 0), 3, 1};
    return {k, std::min(k + 1, columns - 1), 3, 1};
}

bool Centred(PixelFormat format, Siting siting) { return HalfHeight(format) && siting == Siting::kCenter; }

}  // namespace

void PixelBytes16(Colour colour, int y, int u16, int v16, uint8_t* rgb) {
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    const int64_t d = m.denominator;
    for (int c = 0; c < 3; ++c) {
        // 16 times the chroma part of YuvFrame.h's rule, over 16.
        const int64_t chroma16 = m.cb[c] * (u16 - 2048) + m.cr[c] * (v16 - 2048);
        int64_t value;
        if (colour.range == Range::kFull) {
            value = FloorDiv(2 * (int64_t{y} * 16 * d + chroma16) + 16 * d, 32 * d);
        } else {
            const int64_t q = int64_t{219} * 224 * d;
            value = FloorDiv(2 * 255 * (int64_t{y - 16} * 224 * 16 * d + 219 * chroma16) + 16 * q, 32 * q);
        }
        rgb[c] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
}

void InterpolatedChroma(const FrameView& frame, Siting siting, int x, int y, int* u16, int* v16) {
    const int columns = (frame.width + 1) / 2;
    const int rows = HalfHeight(frame.format) ? (frame.height + 1) / 2 : frame.height;
    const Taps vertical = VerticalTaps(frame.format, siting, y, rows);
    const Taps horizontal = HorizontalTaps(Centred(frame.format, siting), x, columns);
    int u = 0, v = 0;
    for (const auto& [row, rowWeight] : {std::pair{vertical.first, vertical.firstWeight}, std::pair{vertical.second, vertical.secondWeight}}) {
        const ChromaRow c = ChromaRowOf(frame, row);
        for (const auto& [column, weight] :
             {std::pair{horizontal.first, horizontal.firstWeight}, std::pair{horizontal.second, horizontal.secondWeight}}) {
            u += rowWeight * weight * c.u[column * c.step];
            v += rowWeight * weight * c.v[column * c.step];
        }
    }
    *u16 = u;
    *v16 = v;
}

namespace internal {

bool Subsampled(PixelFormat format) { return format != PixelFormat::kYuv444p && format != PixelFormat::kGray; }

void LinearPixelBytes(Colour colour, int y, int u16, int v16, uint8_t* rgb) { Pixel(TablesOf(colour), y, u16, v16, rgb); }

void ConvertLinearRows(const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out, size_t outStride) {
    const LinearTables& t = TablesOf(colour);
    const int width = frame.width, columns = (width + 1) / 2;
    const int rows = HalfHeight(frame.format) ? (frame.height + 1) / 2 : frame.height;
    const bool centred = Centred(frame.format, colour.siting);
    const bool packed = ShapeOf(frame.format) == RowShape::kPacked;
    const int yByte = frame.format == PixelFormat::kUyvy422 ? 1 : 0;
    // A chunk of columns at a time: the rows' vertically weighted chroma
    // (quarters) of the chunk's samples and one past each side.
    constexpr int kChunk = 1024;
    int uq[kChunk / 2 + 2], vq[kChunk / 2 + 2];
    for (int i = 0; i < rowCount; ++i) {
        const int y = firstRow + i;
        const Taps vertical = VerticalTaps(frame.format, colour.siting, y, rows);
        const ChromaRow a = ChromaRowOf(frame, vertical.first), b = ChromaRowOf(frame, vertical.second);
        const uint8_t* luma = frame.plane[0] + static_cast<size_t>(y) * frame.stride[0];
        uint8_t* rgb = out + static_cast<size_t>(i) * outStride;
        for (int x0 = 0; x0 < width; x0 += kChunk) {
            const int x1 = std::min(width, x0 + kChunk);
            const int k0 = std::max(x0 / 2 - 1, 0), k1 = std::min((x1 - 1) / 2 + 1, columns - 1);
            for (int k = k0; k <= k1; ++k) {
                const size_t at = static_cast<size_t>(k);
                uq[k - k0] = vertical.firstWeight * a.u[at * a.step] + vertical.secondWeight * b.u[at * b.step];
                vq[k - k0] = vertical.firstWeight * a.v[at * a.step] + vertical.secondWeight * b.v[at * b.step];
            }
            const auto pixel = [&](int x, int l, int r, int lw, int rw) {
                const int u16 = lw * uq[l - k0] + rw * uq[r - k0];
                const int v16 = lw * vq[l - k0] + rw * vq[r - k0];
                const int yv = packed ? luma[4 * (x / 2) + yByte + 2 * (x & 1)] : luma[x];
                Pixel(t, yv, u16, v16, rgb + 3 * static_cast<size_t>(x));
            };
            for (int x = x0; x < x1; ++x) {
                const int k = x / 2;
                if (!centred) {
                    if (x % 2 == 0) pixel(x, k, k, 4, 0);
                    else pixel(x, k, std::min(k + 1, columns - 1), 2, 2);
                } else {
                    if (x % 2 == 0) pixel(x, k, std::max(k - 1, 0), 3, 1);
                    else pixel(x, k, std::min(k + 1, columns - 1), 3, 1);
                }
            }
        }
    }
}

}  // namespace internal
}  // namespace lumbrook::yuv
