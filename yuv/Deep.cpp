// The layouts of more than 8 bits: their geometry, the plain rule, the
// tables and the row kernel of pictures of 8 or 16 bits a sample.
#include <cstring>
#include <mutex>
#include <new>

#include "DeepInternal.h"
#include "MatrixInternal.h"
#include "YuvDeep.h"

namespace lumbrook::yuv {
namespace {

using Wide = __int128;

// How a layout's samples lie.
enum class Pack {
    kPacked8,   // uyvy422, yuyv422, yvyu422
    kPlanar8,   // yuv420p, yuv422p, yuv444p
    kPairs8,    // nv12, nv16 (U first)
    kPairsVu8,  // nv21 (V first)
    kGrey8,
    kPlanar16,  // little-endian, the code in the low bits
    kPairs16,   // p010le ...: little-endian, the code in the high bits
    kGrey16,
    kV210,
};

struct Shape {
    Pack pack;
    int bits;
    int hshift;  // chroma columns are x >> hshift
    int vshift;  // chroma rows are y >> vshift
    int order[3] = {0, 1, 2};  // packed 8-bit: bytes of U, the left Y and V in a group
};

Shape ShapeOfFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::kUyvy422:
            return {Pack::kPacked8, 8, 1, 0, {0, 1, 2}};
        case PixelFormat::kYuyv422:
            return {Pack::kPacked8, 8, 1, 0, {1, 0, 3}};
        case PixelFormat::kYvyu422:
            return {Pack::kPacked8, 8, 1, 0, {3, 0, 1}};
        case PixelFormat::kYuv420p:
            return {Pack::kPlanar8, 8, 1, 1};
        case PixelFormat::kNv12:
            return {Pack::kPairs8, 8, 1, 1};
        case PixelFormat::kNv21:
            return {Pack::kPairsVu8, 8, 1, 1};
        case PixelFormat::kYuv422p:
            return {Pack::kPlanar8, 8, 1, 0};
        case PixelFormat::kNv16:
            return {Pack::kPairs8, 8, 1, 0};
        case PixelFormat::kYuv444p:
            return {Pack::kPlanar8, 8, 0, 0};
        case PixelFormat::kGray:
            return {Pack::kGrey8, 8, 0, 0};
        case PixelFormat::kYuv420p10:
            return {Pack::kPlanar16, 10, 1, 1};
        case PixelFormat::kYuv422p10:
            return {Pack::kPlanar16, 10, 1, 0};
        case PixelFormat::kYuv444p10:
            return {Pack::kPlanar16, 10, 0, 0};
        case PixelFormat::kYuv420p12:
            return {Pack::kPlanar16, 12, 1, 1};
        case PixelFormat::kYuv422p12:
            return {Pack::kPlanar16, 12, 1, 0};
        case PixelFormat::kYuv444p12:
            return {Pack::kPlanar16, 12, 0, 0};
        case PixelFormat::kYuv420p16:
            return {Pack::kPlanar16, 16, 1, 1};
        case PixelFormat::kYuv422p16:
            return {Pack::kPlanar16, 16, 1, 0};
        case PixelFormat::kYuv444p16:
            return {Pack::kPlanar16, 16, 0, 0};
        case PixelFormat::kP010:
            return {Pack::kPairs16, 10, 1, 1};
        case PixelFormat::kP210:
            return {Pack::kPairs16, 10, 1, 0};
        case PixelFormat::kP410:
            return {Pack::kPairs16, 10, 0, 0};
        case PixelFormat::kGray10:
            return {Pack::kGrey16, 10, 0, 0};
        case PixelFormat::kGray12:
            return {Pack::kGrey16, 12, 0, 0};
        case PixelFormat::kGray16:
            return {Pack::kGrey16, 16, 0, 0};
        case PixelFormat::kV210:
            return {Pack::kV210, 10, 1, 0};
    }
    return {Pack::kGrey8, 8, 0, 0};
}

bool GreyPack(Pack pack) { return pack == Pack::kGrey8 || pack == Pack::kGrey16; }

Wide FloorDiv(Wide n, Wide d) {
    // In 64 bits where both fit (the same quotient, far sooner).
    constexpr Wide kLimit = Wide{1} << 62;
    if (n > -kLimit && n < kLimit && d < kLimit) {
        const int64_t n64 = static_cast<int64_t>(n), d64 = static_cast<int64_t>(d);
        const int64_t q = n64 / d64;
        return (n64 % d64 != 0 && n64 < 0) ? q - 1 : q;
    }
    const Wide q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

int DepthIndex(int bits) { return bits == 8 ? 0 : bits == 10 ? 1 : bits == 12 ? 2 : 3; }

uint32_t Maxval(int depth) { return depth == 16 ? 65535u : 255u; }

uint32_t ClampSample(Wide value, uint32_t maxval) {
    return value < 0 ? 0u : value > maxval ? maxval : static_cast<uint32_t>(value);
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace internal {

Status DeepGeometry(PixelFormat format, int width, int height, FrameGeometry* geometry) {
    const Shape shape = ShapeOfFormat(format);
    const size_t w = static_cast<size_t>(width);
    const size_t cw = shape.hshift != 0 ? (w + 1) / 2 : w;
    const int chromaRows = shape.vshift != 0 ? (height + 1) / 2 : height;
    FrameGeometry g;
    switch (shape.pack) {
        case Pack::kPlanar16:
            g.planes = 3;
            g.plane[0] = {0, 2 * w, height};
            g.plane[1] = {0, 2 * cw, chromaRows};
            g.plane[2] = {0, 2 * cw, chromaRows};
            break;
        case Pack::kPairs16:
            g.planes = 2;
            g.plane[0] = {0, 2 * w, height};
            g.plane[1] = {0, 4 * cw, chromaRows};
            break;
        case Pack::kGrey16:
            g.planes = 1;
            g.plane[0] = {0, 2 * w, height};
            break;
        case Pack::kV210:
            if (width % 2 != 0) return Status::kOddWidth;
            g.planes = 1;
            g.plane[0] = {0, (w + 47) / 48 * 128, height};
            break;
        default:
            return Status::kBadSize;
    }
    size_t offset = 0;
    for (int p = 0; p < g.planes; ++p) {
        g.plane[p].offset = offset;
        offset += g.plane[p].rowBytes * static_cast<size_t>(g.plane[p].rows);
    }
    g.frameBytes = offset;
    *geometry = g;
    return Status::kOk;
}

// Limited: M X + 1/2 = (2 M (224 D (Y - 16 s) + 219 chroma) + 219 224 s D) / (2 219 224 s D);
// full:    M X + 1/2 = (2 M (D Y + chroma) + F D) / (2 F D),
// with chroma = cb coefficient (U - 128 s) + cr coefficient (V - 128 s)
// (MatrixCoefficients: channel = y + chroma / D on the normalised values).
__int128 DeepDivisor(Colour colour, int bits, int /*depth*/) {
    const Wide d = CoefficientsOf(colour.matrix).denominator;
    const Wide s = Wide{1} << (bits - 8);
    const Wide f = (Wide{1} << bits) - 1;
    return colour.range == Range::kLimited ? 2 * 219 * 224 * s * d : 2 * f * d;
}

__int128 DeepTerm(Colour colour, int bits, int depth, int term, uint32_t code) {
    const MatrixCoefficients m = CoefficientsOf(colour.matrix);
    const Wide d = m.denominator;
    const Wide s = Wide{1} << (bits - 8);
    const Wide f = (Wide{1} << bits) - 1;
    const Wide maxval = Maxval(depth);
    const bool limited = colour.range == Range::kLimited;
    const Wide c = static_cast<Wide>(code);
    if (term == DeepTables::kLuma)
        return limited ? 2 * maxval * 224 * d * (c - 16 * s) + 219 * 224 * s * d : 2 * maxval * d * c + f * d;
    int64_t coefficient = 0;
    switch (term) {
        case DeepTables::kRedV:
            coefficient = m.cr[0];
            break;
        case DeepTables::kGreenU:
            coefficient = m.cb[1];
            break;
        case DeepTables::kGreenV:
            coefficient = m.cr[1];
            break;
        case DeepTables::kBlueU:
            coefficient = m.cb[2];
            break;
        default:
            break;
    }
    return 2 * maxval * (limited ? 219 : 1) * Wide{coefficient} * (c - 128 * s);
}

namespace {

// 3 matrices, 2 ranges, 4 code depths, 2 picture depths.
constexpr int kTableSets = 3 * 2 * 4 * 2;
std::once_flag gDeepOnce[kTableSets];
DeepTables* gDeepTables[kTableSets];

DeepTables* BuildDeepTables(Colour colour, int bits, int depth) {
    std::unique_ptr<DeepTables> t(new (std::nothrow) DeepTables);
    if (!t) return nullptr;
    const size_t size = size_t{1} << bits;
    const Wide q = DeepDivisor(colour, bits, depth);
    t->divisor = static_cast<int64_t>(q);
    t->maxval = static_cast<int32_t>(Maxval(depth));
    t->bits = bits;
    for (int term = 0; term < DeepTables::kTerms; ++term) {
        t->quotient[term].reset(new (std::nothrow) int32_t[size]);
        t->remainder[term].reset(new (std::nothrow) int64_t[size]);
        if (!t->quotient[term] || !t->remainder[term]) return nullptr;
        for (size_t code = 0; code < size; ++code) {
            const Wide n = DeepTerm(colour, bits, depth, term, static_cast<uint32_t>(code));
            const Wide quotient = FloorDiv(n, q);
            t->quotient[term][code] = static_cast<int32_t>(quotient);
            t->remainder[term][code] = static_cast<int64_t>(n - quotient * q);
        }
    }
    return t.release();
}

}  // namespace

const DeepTables* DeepTablesOf(Colour colour, int bits, int depth) {
    const int n = ((static_cast<int>(colour.matrix) - 1) * 2 + (colour.range == Range::kFull ? 1 : 0)) * 8 +
                  DepthIndex(bits) * 2 + (depth == 16 ? 1 : 0);
    std::call_once(gDeepOnce[n], [&] { gDeepTables[n] = BuildDeepTables(colour, bits, depth); });
    return gDeepTables[n];
}

}  // namespace internal

using internal::DeepTables;

int BitDepth(PixelFormat format) { return ShapeOfFormat(format).bits; }

bool DeepY4mColourSpace(std::string_view tag, PixelFormat* format) {
    static constexpr struct {
        const char* tag;
        PixelFormat format;
    } kTags[] = {{"420p10", PixelFormat::kYuv420p10}, {"422p10", PixelFormat::kYuv422p10},
                 {"444p10", PixelFormat::kYuv444p10}, {"420p12", PixelFormat::kYuv420p12},
                 {"422p12", PixelFormat::kYuv422p12}, {"444p12", PixelFormat::kYuv444p12},
                 {"420p16", PixelFormat::kYuv420p16}, {"422p16", PixelFormat::kYuv422p16},
                 {"444p16", PixelFormat::kYuv444p16}, {"mono10", PixelFormat::kGray10},
                 {"mono12", PixelFormat::kGray12},    {"mono16", PixelFormat::kGray16}};
    for (const auto& t : kTags) {
        if (tag == t.tag) {
            *format = t.format;
            return true;
        }
    }
    return false;
}
bool IsGrey(PixelFormat format) { return GreyPack(ShapeOfFormat(format).pack); }

uint32_t DeepSample(Colour colour, int bits, int depth, int channel, uint32_t y, uint32_t u, uint32_t v) {
    // Straight from the definition: X = y + (cb coefficient cb + cr coefficient cr) / D
    // on the normalised values, as one fraction; then floor(M X + 1/2).
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    const Wide d = m.denominator;
    const Wide s = Wide{1} << (bits - 8);
    const Wide maxval = Maxval(depth);
    const Wide cb = Wide{u} - 128 * s, cr = Wide{v} - 128 * s;
    const Wide chroma = Wide{m.cb[channel]} * cb + Wide{m.cr[channel]} * cr;
    Wide numerator, denominator;  // X = numerator / denominator
    if (colour.range == Range::kLimited) {
        numerator = (Wide{y} - 16 * s) * 224 * d + 219 * chroma;
        denominator = 219 * 224 * s * d;
    } else {
        numerator = Wide{y} * d + chroma;
        denominator = ((Wide{1} << bits) - 1) * d;
    }
    return ClampSample(FloorDiv(2 * maxval * numerator + denominator, 2 * denominator), static_cast<uint32_t>(maxval));
}

uint32_t DeepGrey(Colour colour, int bits, int depth, uint32_t y) {
    const Wide s = Wide{1} << (bits - 8);
    const Wide maxval = Maxval(depth);
    Wide numerator, denominator;
    if (colour.range == Range::kLimited) {
        numerator = Wide{y} - 16 * s;
        denominator = 219 * s;
    } else {
        numerator = Wide{y};
        denominator = (Wide{1} << bits) - 1;
    }
    return ClampSample(FloorDiv(2 * maxval * numerator + denominator, 2 * denominator), static_cast<uint32_t>(maxval));
}

namespace {

// Pixels a piece of a row: a multiple of 6 (a v210 group) and even.
constexpr int kPiece = 96;

struct RowPlanes {
    const uint8_t* p0;
    const uint8_t* p1;
    const uint8_t* p2;
};

// The codes of pixels x0 ... x0 + count - 1 (x0 a multiple of kPiece) into
// y[0 ... count), and of the chroma samples they take into u and v from
// index 0 (the sample of column x0 >> hshift).
void Unpack(const Shape& shape, const RowPlanes& row, int x0, int count, uint16_t* y, uint16_t* u, uint16_t* v) {
    const int c0 = x0 >> shape.hshift;
    const int chroma = shape.hshift != 0 ? (count + 1) / 2 : count;
    const uint16_t mask = static_cast<uint16_t>((1u << shape.bits) - 1);
    switch (shape.pack) {
        case Pack::kPacked8:
            for (int i = 0; i < count; ++i) y[i] = row.p0[4 * ((x0 + i) / 2) + shape.order[1] + 2 * ((x0 + i) & 1)];
            for (int j = 0; j < chroma; ++j) {
                const uint8_t* group = row.p0 + 4 * static_cast<size_t>(c0 + j);
                u[j] = group[shape.order[0]];
                v[j] = group[shape.order[2]];
            }
            break;
        case Pack::kPlanar8:
            for (int i = 0; i < count; ++i) y[i] = row.p0[x0 + i];
            for (int j = 0; j < chroma; ++j) {
                u[j] = row.p1[c0 + j];
                v[j] = row.p2[c0 + j];
            }
            break;
        case Pack::kPairs8:
        case Pack::kPairsVu8: {
            const int first = shape.pack == Pack::kPairs8 ? 0 : 1;
            for (int i = 0; i < count; ++i) y[i] = row.p0[x0 + i];
            for (int j = 0; j < chroma; ++j) {
                u[j] = row.p1[2 * (c0 + j) + first];
                v[j] = row.p1[2 * (c0 + j) + 1 - first];
            }
            break;
        }
        case Pack::kGrey8:
            for (int i = 0; i < count; ++i) y[i] = row.p0[x0 + i];
            break;
        case Pack::kPlanar16:
            for (int i = 0; i < count; ++i) y[i] = Le16(row.p0 + 2 * (x0 + i)) & mask;
            for (int j = 0; j < chroma; ++j) {
                u[j] = Le16(row.p1 + 2 * (c0 + j)) & mask;
                v[j] = Le16(row.p2 + 2 * (c0 + j)) & mask;
            }
            break;
        case Pack::kPairs16: {
            const int shift = 16 - shape.bits;
            for (int i = 0; i < count; ++i) y[i] = static_cast<uint16_t>(Le16(row.p0 + 2 * (x0 + i)) >> shift);
            for (int j = 0; j < chroma; ++j) {
                u[j] = static_cast<uint16_t>(Le16(row.p1 + 4 * (c0 + j)) >> shift);
                v[j] = static_cast<uint16_t>(Le16(row.p1 + 4 * (c0 + j) + 2) >> shift);
            }
            break;
        }
        case Pack::kGrey16:
            for (int i = 0; i < count; ++i) y[i] = Le16(row.p0 + 2 * (x0 + i)) & mask;
            break;
        case Pack::kV210: {
            // Whole groups of six: the row is padded to 48 pixels, so a
            // group's four words are always there.
            for (int g = 0; 6 * g < count; ++g) {
                const uint8_t* words = row.p0 + 16 * static_cast<size_t>(x0 / 6 + g);
                const uint32_t w0 = Le32(words), w1 = Le32(words + 4), w2 = Le32(words + 8), w3 = Le32(words + 12);
                const uint16_t ys[6] = {static_cast<uint16_t>(w0 >> 10 & 1023), static_cast<uint16_t>(w1 & 1023),
                                        static_cast<uint16_t>(w1 >> 20 & 1023), static_cast<uint16_t>(w2 >> 10 & 1023),
                                        static_cast<uint16_t>(w3 & 1023),       static_cast<uint16_t>(w3 >> 20 & 1023)};
                const uint16_t us[3] = {static_cast<uint16_t>(w0 & 1023), static_cast<uint16_t>(w1 >> 10 & 1023),
                                        static_cast<uint16_t>(w2 >> 20 & 1023)};
                const uint16_t vs[3] = {static_cast<uint16_t>(w0 >> 20 & 1023), static_cast<uint16_t>(w2 & 1023),
                                        static_cast<uint16_t>(w3 >> 10 & 1023)};
                for (int k = 0; k < 6 && 6 * g + k < count; ++k) y[6 * g + k] = ys[k];
                for (int k = 0; k < 3 && 3 * g + k < chroma; ++k) {
                    u[3 * g + k] = us[k];
                    v[3 * g + k] = vs[k];
                }
            }
            break;
        }
    }
}

template <typename Sample>
inline void Store(uint8_t* out, size_t index, uint32_t value) {
    const Sample s = static_cast<Sample>(value);
    std::memcpy(out + index * sizeof(Sample), &s, sizeof(Sample));
}

// With no branch: the samples of real pictures cross the ends often.
inline uint32_t Clamp(int32_t value, int32_t maxval) {
    const int32_t low = value & ~(value >> 31);  // 0 below 0
    return static_cast<uint32_t>(low < maxval ? low : maxval);
}

// One piece of a row by the tables: out holds the piece's pixels from 0.
// First the chroma terms of each sample (green's two summed, its remainder
// brought below Q), then each pixel's luma term added to them.
template <typename Sample, int HShift>
void TablePiece(const DeepTables& t, bool grey, int count, const uint16_t* __restrict y, const uint16_t* __restrict u,
                const uint16_t* __restrict v, uint8_t* __restrict out) {
    const int64_t q = t.divisor;
    const int32_t maxval = t.maxval;
    const int32_t* __restrict const qy = t.quotient[DeepTables::kLuma].get();
    const int64_t* __restrict const ry = t.remainder[DeepTables::kLuma].get();
    if (grey) {
        // The luma term alone: its remainder is below Q.
        for (int i = 0; i < count; ++i) Store<Sample>(out, static_cast<size_t>(i), Clamp(qy[y[i]], maxval));
        return;
    }
    const int32_t *__restrict const qrv = t.quotient[DeepTables::kRedV].get(),
                                 *__restrict const qgu = t.quotient[DeepTables::kGreenU].get(),
                                 *__restrict const qgv = t.quotient[DeepTables::kGreenV].get(),
                                 *__restrict const qbu = t.quotient[DeepTables::kBlueU].get();
    const int64_t *__restrict const rrv = t.remainder[DeepTables::kRedV].get(),
                                 *__restrict const rgu = t.remainder[DeepTables::kGreenU].get(),
                                 *__restrict const rgv = t.remainder[DeepTables::kGreenV].get(),
                                 *__restrict const rbu = t.remainder[DeepTables::kBlueU].get();
    const int chroma = (count + (1 << HShift) - 1) >> HShift;
    int32_t cq[3][kPiece];
    int64_t cr[3][kPiece];
    for (int j = 0; j < chroma; ++j) {
        const unsigned uj = u[j], vj = v[j];
        cq[0][j] = qrv[vj];
        cr[0][j] = rrv[vj];
        const int64_t sum = rgu[uj] + rgv[vj];
        const int32_t carry = sum >= q ? 1 : 0;
        cq[1][j] = qgu[uj] + qgv[vj] + carry;
        cr[1][j] = sum - (carry != 0 ? q : 0);
        cq[2][j] = qbu[uj];
        cr[2][j] = rbu[uj];
    }
    for (int i = 0; i < count; ++i) {
        const int j = i >> HShift;
        const int32_t yq = qy[y[i]];
        const int64_t yr = ry[y[i]];
        const size_t at = 3 * static_cast<size_t>(i);
        for (int c = 0; c < 3; ++c)
            Store<Sample>(out, at + static_cast<size_t>(c), Clamp(yq + cq[c][j] + (yr + cr[c][j] >= q ? 1 : 0), maxval));
    }
}

template <typename Sample>
void TablePieceOf(const DeepTables& t, bool grey, int hshift, int count, const uint16_t* y, const uint16_t* u,
                  const uint16_t* v, uint8_t* out) {
    if (hshift != 0)
        TablePiece<Sample, 1>(t, grey, count, y, u, v, out);
    else
        TablePiece<Sample, 0>(t, grey, count, y, u, v, out);
}

template <typename Sample>
void PlainPiece(Colour colour, int bits, int depth, bool grey, int hshift, int count, const uint16_t* y,
                const uint16_t* u, const uint16_t* v, uint8_t* out) {
    for (int i = 0; i < count; ++i) {
        if (grey) {
            Store<Sample>(out, static_cast<size_t>(i), DeepGrey(colour, bits, depth, y[i]));
            continue;
        }
        const int j = i >> hshift;
        for (int c = 0; c < 3; ++c)
            Store<Sample>(out, 3 * static_cast<size_t>(i) + static_cast<size_t>(c),
                          DeepSample(colour, bits, depth, c, y[i], u[j], v[j]));
    }
}

}  // namespace

Status ConvertRowsAtWith(DeepKernel kernel, const FrameView& frame, Colour colour, int depth, int firstRow,
                         int rowCount, void* out, size_t outStride) {
    if (depth != 8 && depth != 16) return Status::kBadDepth;
    FrameGeometry g;
    const Status s = GetFrameGeometry(frame.format, frame.width, frame.height, &g);
    if (s != Status::kOk) return s;
    const Shape shape = ShapeOfFormat(frame.format);
    if (colour.matrix == Matrix::kExact && (shape.bits > 8 || depth > 8)) return Status::kNeedsMatrix;
    if (shape.bits == 8 && depth == 8)
        return ConvertRows(frame, colour, firstRow, rowCount, static_cast<uint8_t*>(out), outStride);
    if (firstRow < 0 || rowCount < 0 || rowCount > frame.height - firstRow) return Status::kBadRows;
    if (rowCount == 0) return Status::kOk;
    const bool grey = GreyPack(shape.pack);
    const size_t sampleBytes = depth == 16 ? 2 : 1;
    const size_t outRow = static_cast<size_t>(frame.width) * (grey ? 1 : 3) * sampleBytes;
    if (out == nullptr || outStride < outRow) return Status::kBadRows;
    for (int p = 0; p < g.planes; ++p)
        if (frame.plane[p] == nullptr || frame.stride[p] < g.plane[p].rowBytes) return Status::kBadRows;
    const DeepTables* tables = nullptr;
    if (kernel == DeepKernel::kTable) {
        tables = internal::DeepTablesOf(colour, shape.bits, depth);
        if (tables == nullptr) return Status::kNoMemory;
    }
    uint16_t y[kPiece], u[kPiece], v[kPiece];
    const size_t pixelBytes = (grey ? 1 : 3) * sampleBytes;
    for (int i = 0; i < rowCount; ++i) {
        const size_t row = static_cast<size_t>(firstRow) + static_cast<size_t>(i);
        const size_t chromaRow = row >> shape.vshift;
        const RowPlanes planes{frame.plane[0] + row * frame.stride[0],
                               g.planes > 1 ? frame.plane[1] + chromaRow * frame.stride[1] : nullptr,
                               g.planes > 2 ? frame.plane[2] + chromaRow * frame.stride[2] : nullptr};
        uint8_t* const outRowStart = static_cast<uint8_t*>(out) + static_cast<size_t>(i) * outStride;
        for (int x0 = 0; x0 < frame.width; x0 += kPiece) {
            const int count = frame.width - x0 < kPiece ? frame.width - x0 : kPiece;
            Unpack(shape, planes, x0, count, y, u, v);
            uint8_t* const piece = outRowStart + static_cast<size_t>(x0) * pixelBytes;
            if (tables != nullptr) {
                if (depth == 16)
                    TablePieceOf<uint16_t>(*tables, grey, shape.hshift, count, y, u, v, piece);
                else
                    TablePieceOf<uint8_t>(*tables, grey, shape.hshift, count, y, u, v, piece);
            } else if (depth == 16) {
                PlainPiece<uint16_t>(colour, shape.bits, depth, grey, shape.hshift, count, y, u, v, piece);
            } else {
                PlainPiece<uint8_t>(colour, shape.bits, depth, grey, shape.hshift, count, y, u, v, piece);
            }
        }
    }
    return Status::kOk;
}

Status ConvertRowsAt(const FrameView& frame, Colour colour, int depth, int firstRow, int rowCount, void* out,
                     size_t outStride) {
    return ConvertRowsAtWith(DeepKernel::kTable, frame, colour, depth, firstRow, rowCount, out, outStride);
}

}  // namespace lumbrook::yuv
