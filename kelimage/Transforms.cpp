// The geometric transforms: crop, mirror, rotate, and the mapping of a
// point into a rotation canvas, as core operations and as the KelImage.h
// forms over them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "Bands.h"
#include "ToolkitInternal.h"

using kelimage_internal::Allocator;
using kelimage_internal::BandPlan;
using kelimage_internal::ClampCoordinate;
using kelimage_internal::RowSink;
using kelimage_internal::Settle;

namespace {

// The angle constant that stands for pi, and its half: the inclusive limit
// of the quarter turn. Halving is exact, so 90 degrees lands on it exactly.
constexpr double kAngleUnit = 3.1415927;
constexpr double kQuarterTurn = 1.57079635;

// A canvas side from its size in double, truncated toward zero. A size no
// int can hold is handed on as -1, which the allocators refuse like any
// other impossible request, so it takes the ordinary allocation-failure way
// (the core then reports it as too large).
int32_t CanvasSide(double size) {
    if (!(size > -2147483649.0 && size < 2147483648.0)) return -1;
    return static_cast<int32_t>(size);
}

// Mirrors one grey row of w pixels, eight at a time where it can: eight
// bytes with their order reversed are eight pixels mirrored.
void MirrorRowGrey(const unsigned char* in, unsigned char* out, int32_t w) {
    int32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, in + x, 8);
        chunk = __builtin_bswap64(chunk);
        std::memcpy(out + (w - 8 - x), &chunk, 8);
    }
    for (; x < w; ++x) out[w - 1 - x] = in[x];
}

// Mirrors one colour row of w pixels. Result pixels 1 .. w - 2 go left to
// right, each moved as four bytes: the extra byte lands on the next result
// pixel, which is written right after it. The two end pixels, whose extra
// byte would be read or written outside the row, are moved last, bytewise.
void MirrorRowColour(const unsigned char* in, unsigned char* out, int32_t w) {
    for (int32_t x = 1; x < w - 1; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, in + 3 * static_cast<size_t>(w - 1 - x), 4);
        std::memcpy(out + 3 * static_cast<size_t>(x), &pixel, 4);
    }
    const size_t last = 3 * static_cast<size_t>(w - 1);
    for (int k = 0; k < 3; ++k) {
        out[k] = in[last + k];
        out[last + k] = in[k];
    }
}

// Mirrors one row of w grey pixels of 16-bit samples, four at a time
// where it can: the four 16-bit units of eight bytes in reverse order are
// four pixels mirrored, whatever the host's byte order.
void MirrorRowGrey16(const unsigned char* in, unsigned char* out, int32_t w) {
    int32_t x = 0;
    for (; x + 4 <= w; x += 4) {
        uint64_t chunk;
        std::memcpy(&chunk, in + 2 * static_cast<size_t>(x), 8);
        chunk = (chunk >> 32) | (chunk << 32);
        chunk = ((chunk & 0xFFFF0000FFFF0000u) >> 16) | ((chunk & 0x0000FFFF0000FFFFu) << 16);
        std::memcpy(out + 2 * static_cast<size_t>(w - 4 - x), &chunk, 8);
    }
    for (; x < w; ++x) std::memcpy(out + 2 * static_cast<size_t>(w - 1 - x), in + 2 * static_cast<size_t>(x), 2);
}

// Mirrors one colour row of w pixels of 16-bit samples as MirrorRowColour
// does, each of pixels 1 .. w - 2 moved as eight bytes whose two extra land
// on the next result pixel, written right after it; the end pixels last.
void MirrorRowColour16(const unsigned char* in, unsigned char* out, int32_t w) {
    for (int32_t x = 1; x < w - 1; ++x) {
        uint64_t pixel;
        std::memcpy(&pixel, in + 6 * static_cast<size_t>(w - 1 - x), 8);
        std::memcpy(out + 6 * static_cast<size_t>(x), &pixel, 8);
    }
    const size_t last = 6 * static_cast<size_t>(w - 1);
    unsigned char first[6];
    std::memcpy(first, in, 6);
    std::memcpy(out, in + last, 6);
    std::memcpy(out + last, first, 6);
}

// Mirrors one row; `Channels` is the bytes a pixel: 1, 3, or 2 and 6 for
// the 16-bit kinds.
template <int Channels>
void MirrorRow(const unsigned char* in, unsigned char* out, int32_t w) {
    if (Channels == 1)
        MirrorRowGrey(in, out, w);
    else if (Channels == 2)
        MirrorRowGrey16(in, out, w);
    else if (Channels == 3)
        MirrorRowColour(in, out, w);
    else
        MirrorRowColour16(in, out, w);
}

// The bands of a mirror: result row y is source row y mirrored.
template <int Channels>
struct MirrorWork {
    const KelImage* image;
    size_t row;

    static bool Band(const void* work, int, int32_t first, int32_t count, unsigned char* rows) {
        const MirrorWork& m = *static_cast<const MirrorWork*>(work);
        for (int32_t b = 0; b < count; ++b)
            MirrorRow<Channels>(m.image->data + (first + b) * m.row, rows + b * m.row, m.image->width);
        return true;
    }
};

// A mirror of `image` into `canvas` (a record's raster) or, when that is
// null, band by band to `sink`. A picture with no pixel makes no band.
template <int Channels>
KelStatus MirrorBands(const KelImage* image, const KelBands* bands, unsigned char* canvas, RowSink sink,
                      void* context) {
    const int32_t w = image->width;
    const int32_t h = image->height;
    if (w == 0 || h == 0) return KEL_OK;
    const MirrorWork<Channels> work{image, static_cast<size_t>(w) * Channels};
    const BandPlan plan = kelimage_internal::PlanBands(bands, h, work.row, kelimage_internal::kCopyBandBytes, 1, h);
    return kelimage_internal::RunBands(plan, MirrorWork<Channels>::Band, &work, canvas, sink, context);
}

template <int Channels>
KelStatus Mirror(const KelImage* image, const KelBands* bands, Allocator allocate, KelImage** out) {
    const KelKind kind = static_cast<KelKind>(Channels);
    // A 16-bit result carries its source's maxval.
    const KelStatus status =
        kelimage_internal::SixteenBit(kind)
            ? KelAllocImageMaxval(kind, kelimage_internal::MaxvalOf(image, kind), image->width, image->height, out)
            : allocate(kind, image->width, image->height, out);
    if (status != KEL_OK) return status;
    return Settle(MirrorBands<Channels>(image, bands, (*out)->data, nullptr, nullptr), out);
}

// The canvas size of a turn by `degrees`, or false for an angle outside
// -180 .. 180. The angle is folded into the first quadrant for the size
// only: the bounding box of the turned picture, five pixels wider and higher.
bool CanvasSize(int degrees, int32_t w, int32_t h, int32_t* canvasW, int32_t* canvasH) {
    const double r = degrees * kAngleUnit / 180.0;
    double a;
    if (r >= -kQuarterTurn && r <= kQuarterTurn) {
        a = std::fabs(r);
    } else if (std::fabs(r) > kQuarterTurn && std::fabs(r) <= kAngleUnit) {
        a = kAngleUnit - std::fabs(r);
    } else {
        return false;
    }
    const double sinA = std::sin(a);
    const double cosA = std::cos(a);
    *canvasW = CanvasSide(sinA * h + cosA * w + 5.0);
    *canvasH = CanvasSide(cosA * h + sinA * w + 5.0);
    return true;
}

// The first j in [low, high) where `holds` is true, for a predicate that
// is false and then true along j (high when it never holds).
template <typename Predicate>
int32_t FirstHolding(int32_t low, int32_t high, const Predicate& holds) {
    while (low < high) {
        const int32_t mid = low + (high - low) / 2;
        if (holds(mid))
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

// Fills canvas rows of a turn. For canvas pixel (j, i) the source column is
// trunc(((s*v + c*u) + W/2) + 0.5) and the source row
// H - trunc(((c*v - s*u) + H/2) + 0.5), with u = j - W'/2 and
// v = (H' - i) - H'/2. The products s*v and c*v depend on the row only and
// c*u and s*u (columnC, columnS) on the column only, so they are formed
// once each; the sums keep their order, so every pixel comes out as the
// plain formula gives it.
template <int Channels>
struct RotateRows {
    const unsigned char* source;
    int32_t w, h, canvasW;
    const double* columnC;
    const double* columnS;
    double s, c;
    const unsigned char* backgroundRow;
    // A turn so near a quarter ((1 - |s| + |c|) times the longest side below
    // 1/8) that along a canvas row the source column stays one and the
    // source row steps by one: every sum is an integer and a half, give or
    // take less than 1/8, so no pixel's truncation changes with the small
    // terms. A row's pixels are then a source column read from its first
    // pixel, as the rule gives that pixel, one source row a step (and the
    // rule's own last pixel is checked against the steps).
    bool nearQuarter;

    // Finds the run [*runFirst, *runEnd) of the canvas row whose v is `v`
    // that lands in the source, and fills the rest of the row, at `out`,
    // with background.
    void Run(unsigned char* out, double v, int32_t* runFirst, int32_t* runEnd) const {
        const double sv = s * v;
        const double cv = c * v;
        const double halfW = w / 2;
        const double halfH = h / 2;
        // With t = trunc(x) for x in double: 0 <= t < W exactly when
        // -1 < x < W (W >= 1), and 0 <= H - t < H exactly when
        // 1 <= x < H + 1. Testing the sums themselves keeps every
        // conversion within int range.
        const double limitX = w;
        const double limitY = h + 1.0;
        const auto xSum = [&](int32_t j) { return ((sv + columnC[j]) + halfW) + 0.5; };
        const auto ySum = [&](int32_t j) { return ((cv - columnS[j]) + halfH) + 0.5; };
        // Along a row each sum is monotone in j (a monotone column product
        // plus constants, each step rounded, and rounding keeps order), so
        // each of the four bounds holds on a prefix or a suffix of the row
        // and the pixels that land in the source form one run
        // [first, end): each bound's edge is found by bisection.
        int32_t first = 0;
        int32_t end = canvasW;
        const auto bound = [&](const auto& holds) {
            if (first >= end) return;
            const bool atFirst = holds(first);
            const bool atLast = holds(end - 1);
            if (atFirst && atLast) return;  // monotone: holds all along
            if (!atFirst && !atLast) {
                end = first;
                return;
            }
            if (atFirst) {
                end = FirstHolding(first, end, [&](int32_t j) { return !holds(j); });
            } else {
                first = FirstHolding(first, end, holds);
            }
        };
        bound([&](int32_t j) { return xSum(j) > -1.0; });
        bound([&](int32_t j) { return xSum(j) < limitX; });
        bound([&](int32_t j) { return ySum(j) >= 1.0; });
        bound([&](int32_t j) { return ySum(j) < limitY; });
        if (first >= end) first = end = 0;

        std::memcpy(out, backgroundRow, static_cast<size_t>(first) * Channels);
        std::memcpy(out + static_cast<size_t>(end) * Channels, backgroundRow,
                    static_cast<size_t>(canvasW - end) * Channels);
        *runFirst = first;
        *runEnd = end;
    }

    // Copies the source pixels of canvas columns [from, to) of the row
    // whose v is `v`, all inside its run, into the row at `out`.
    void Copy(unsigned char* out, double v, int32_t from, int32_t to) const {
        const double sv = s * v;
        const double cv = c * v;
        const double halfW = w / 2;
        const double halfH = h / 2;
        const unsigned char* const pixels = source;
        const double* const cc = columnC;
        const double* const cs = columnS;
        const int32_t sourceRow = w * Channels;
        // Row h - yu of the source starts at (h - yu) * sourceRow, that is
        // bottom - yu * sourceRow.
        const int32_t bottom = h * sourceRow;
        unsigned char* at = out + static_cast<size_t>(from) * Channels;
        const auto offset = [&](int32_t j) {
            const int32_t xs = static_cast<int32_t>(((sv + cc[j]) + halfW) + 0.5);
            const int32_t yu = static_cast<int32_t>(((cv - cs[j]) + halfH) + 0.5);
            return bottom - yu * sourceRow + xs * Channels;
        };
        if (nearQuarter) {
            const int32_t step = s > 0 ? sourceRow : -sourceRow;
            const int32_t first = offset(from);
            // The last pixel as the rule gives it, where the steps say.
            if (offset(to - 1) == first + (to - 1 - from) * step) {
                const unsigned char* in = pixels + first;
                for (int32_t j = from; j < to; ++j, at += Channels, in += step) {
                    if (Channels == 1) {
                        at[0] = in[0];
                    } else {
                        std::memcpy(at, in, 2);
                        at[2] = in[2];
                    }
                }
                return;
            }
        }
        for (int32_t j = from; j < to; ++j, at += Channels) {
            const int32_t xs = static_cast<int32_t>(((sv + cc[j]) + halfW) + 0.5);
            const int32_t yu = static_cast<int32_t>(((cv - cs[j]) + halfH) + 0.5);
            const unsigned char* in = pixels + (bottom - yu * sourceRow + xs * Channels);
            if (Channels == 1) {
                at[0] = in[0];
            } else {
                std::memcpy(at, in, 2);
                at[2] = in[2];
            }
        }
    }
};

// The bands of a turn: canvas rows in chunks of at most kTile rows, each
// chunk's runs found first, then its pixels copied tile by tile.
template <int Channels>
struct RotateWork {
    static constexpr int32_t kTile = 64;
    RotateRows<Channels> rows;
    bool empty;       // a source without pixels: every canvas pixel is background
    int32_t canvasH;
    int32_t tileW;    // canvas columns a tile
    size_t canvasRow;

    static bool Band(const void* work, int, int32_t first, int32_t count, unsigned char* out) {
        const RotateWork& t = *static_cast<const RotateWork*>(work);
        const RotateRows<Channels>& rows = t.rows;
        if (t.empty) {
            for (int32_t b = 0; b < count; ++b) std::memcpy(out + b * t.canvasRow, rows.backgroundRow, t.canvasRow);
            return true;
        }
        const int32_t halfCanvasH = t.canvasH / 2;
        int32_t runFirst[kTile], runEnd[kTile];
        for (int32_t c0 = 0; c0 < count; c0 += kTile) {
            const int32_t chunk = std::min(kTile, count - c0);
            const int32_t i0 = first + c0;
            unsigned char* const rowsAt = out + c0 * t.canvasRow;
            const auto v = [&](int32_t b) { return static_cast<double>((t.canvasH - (i0 + b)) - halfCanvasH); };
            const auto row = [&](int32_t b) { return rowsAt + b * t.canvasRow; };
            for (int32_t b = 0; b < chunk; ++b) rows.Run(row(b), v(b), &runFirst[b], &runEnd[b]);
            for (int32_t j0 = 0; j0 < rows.canvasW; j0 += t.tileW) {
                for (int32_t b = 0; b < chunk; ++b) {
                    const int32_t from = std::max(runFirst[b], j0);
                    const int32_t to = std::min(runEnd[b], j0 + t.tileW);
                    if (from < to) rows.Copy(row(b), v(b), from, to);
                }
            }
        }
        return true;
    }
};

// Fills the canvas of a turn of `image` by `degrees`, canvasW x canvasH:
// into `canvas` (a raster of that size) when it is not null, else band by
// band to `sink`. KEL_NO_MEMORY or KEL_CANNOT_WRITE (the sink refused),
// else KEL_OK.
template <int Channels>
KelStatus FillCanvas(const KelImage* image, int degrees, int32_t canvasW, int32_t canvasH, const KelBands* bands,
                     unsigned char* canvas, RowSink sink, void* context) {
    using Work = RotateWork<Channels>;
    const int32_t w = image->width;
    const int32_t h = image->height;
    unsigned char background[Channels];
    for (int k = 0; k < Channels; ++k) background[k] = Channels == 1 ? 0 : kKeyColour[k];
    const size_t canvasRow = static_cast<size_t>(canvasW) * Channels;

    // Column products c*u and s*u for every canvas column and one canvas
    // row of background to copy from, in one block.
    const size_t tableBytes = sizeof(double) * 2 * static_cast<size_t>(canvasW);
    double* columnC = static_cast<double*>(std::malloc(tableBytes + canvasRow + 1));
    if (columnC == nullptr) return KEL_NO_MEMORY;
    double* columnS = columnC + canvasW;
    unsigned char* backgroundRow = reinterpret_cast<unsigned char*>(columnC) + tableBytes;
    for (int32_t j = 0; j < canvasW; ++j) std::memcpy(backgroundRow + j * Channels, background, Channels);

    const double r = degrees * kAngleUnit / 180.0;
    const double c = std::cos(r);
    const double s = std::sin(r);
    const int32_t halfCanvasW = canvasW / 2;
    for (int32_t j = 0; j < canvasW; ++j) {
        const double u = j - halfCanvasW;
        columnC[j] = c * u;
        columnS[j] = s * u;
    }

    // Unless the source fits the caches, the canvas is filled in tiles of
    // kTile x kTile pixels, whose source pixels lie close together: a
    // canvas row at an angle crosses a source row every few pixels, each
    // on its own page, and row by row a band would walk thousands of pages
    // before it comes back to the first.
    constexpr int64_t kCachedSource = int64_t{4} << 20;
    const bool tiled = static_cast<int64_t>(w) * h * Channels > kCachedSource;
    const double longest = static_cast<double>(std::max({canvasW, canvasH, w, h})) + 2.0;
    const bool nearQuarter = (std::fabs(1.0 - std::fabs(s)) + std::fabs(c)) * longest < 0.125;
    const Work work{{image->data, w, h, canvasW, columnC, columnS, s, c, backgroundRow, nearQuarter},
                    w == 0 || h == 0,
                    canvasH,
                    tiled ? Work::kTile : canvasW,
                    canvasRow};
    // A turn by a multiple of 90 degrees moves every pixel whole: its
    // bands are copies.
    const bool quarter = degrees % 90 == 0;
    const BandPlan plan = kelimage_internal::PlanBands(
        bands, canvasH, canvasRow, quarter ? kelimage_internal::kCopyBandBytes : kelimage_internal::kBandBytes, 16,
        Work::kTile);
    const KelStatus status = kelimage_internal::RunBands(plan, Work::Band, &work, canvas, sink, context);
    std::free(columnC);
    return status;
}

template <int Channels>
KelStatus Rotate(const KelImage* image, int degrees, const KelBands* bands, Allocator allocate, KelImage** made) {
    int32_t canvasW = 0;
    int32_t canvasH = 0;
    if (!CanvasSize(degrees, image->width, image->height, &canvasW, &canvasH)) return KEL_BAD_ARGUMENT;
    const KelStatus status = allocate(static_cast<KelKind>(Channels), canvasW, canvasH, made);
    if (status != KEL_OK) return canvasW < 0 || canvasH < 0 ? KEL_TOO_LARGE : status;
    return Settle(FillCanvas<Channels>(image, degrees, canvasW, canvasH, bands, (*made)->data,
                                       nullptr, nullptr),
                  made);
}

// The rows of a turn handed to `sink`, without a canvas record.
template <int Channels>
KelStatus RotateToSink(const KelImage* image, int degrees, const KelBands* bands, RowSink sink, void* context) {
    int32_t canvasW = 0;
    int32_t canvasH = 0;
    if (!CanvasSize(degrees, image->width, image->height, &canvasW, &canvasH)) return KEL_BAD_ARGUMENT;
    // The limits of a canvas record, as the allocator has them.
    if (kelimage_internal::RasterBytes(canvasW, canvasH, Channels) < 0) return KEL_TOO_LARGE;
    return FillCanvas<Channels>(image, degrees, canvasW, canvasH, bands, nullptr, sink, context);
}

// The rows of a mirror handed to `sink`.
template <int Channels>
KelStatus MirrorToSink(const KelImage* image, const KelBands* bands, RowSink sink, void* context) {
    if (kelimage_internal::RasterBytes(image->width, image->height, Channels) < 0) return KEL_TOO_LARGE;
    return MirrorBands<Channels>(image, bands, nullptr, sink, context);
}

// The KelImage.h forms' failure: their line, then exit code 1.
[[noreturn]] void EndWith(const char* line) {
    std::printf("%s", line);
    std::exit(1);
}

}  // namespace

namespace {

// The rectangle of a grey or colour picture, its corners clamped; pixels
// move whole.
struct CropWork {
    const unsigned char* source;  // the rectangle's first pixel
    size_t sourceRow;             // bytes a source row
    size_t rowBytes;              // bytes a result row
    int32_t rows;
    bool whole;                   // result rows are whole source rows

    // False for an empty source or a rectangle inverted after clamping.
    bool Settle(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1) {
        const int32_t w = image->width;
        const int32_t h = image->height;
        if (w <= 0 || h <= 0) return false;
        x0 = ClampCoordinate(x0, w);
        x1 = ClampCoordinate(x1, w);
        y0 = ClampCoordinate(y0, h);
        y1 = ClampCoordinate(y1, h);
        if (x1 < x0 || y1 < y0) return false;
        const size_t channels = kind;
        sourceRow = static_cast<size_t>(w) * channels;
        rowBytes = static_cast<size_t>(x1 - x0 + 1) * channels;
        rows = y1 - y0 + 1;
        source = image->data + static_cast<size_t>(y0) * sourceRow + static_cast<size_t>(x0) * channels;
        whole = rowBytes == sourceRow;
        return true;
    }

    int32_t width(KelKind kind) const { return static_cast<int32_t>(rowBytes / static_cast<size_t>(kind)); }

    static bool Band(const void* work, int, int32_t first, int32_t count, unsigned char* out) {
        const CropWork& c = *static_cast<const CropWork*>(work);
        const unsigned char* from = c.source + static_cast<size_t>(first) * c.sourceRow;
        for (int32_t b = 0; b < count; ++b, from += c.sourceRow, out += c.rowBytes)
            std::memcpy(out, from, c.rowBytes);
        return true;
    }
};

KelStatus CropPixels(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, const KelBands* bands,
                     Allocator allocate, KelImage** out) {
    CropWork work;
    if (!work.Settle(image, kind, x0, y0, x1, y1)) return KEL_BAD_ARGUMENT;
    const KelStatus status =
        kelimage_internal::SixteenBit(kind)
            ? KelAllocImageMaxval(kind, kelimage_internal::MaxvalOf(image, kind), work.width(kind), work.rows, out)
            : allocate(kind, work.width(kind), work.rows, out);
    if (status != KEL_OK) return status;
    const BandPlan plan =
        kelimage_internal::PlanBands(bands, work.rows, work.rowBytes, kelimage_internal::kCopyBandBytes, 1, work.rows);
    return Settle(kelimage_internal::RunBands(plan, CropWork::Band, &work, (*out)->data, nullptr, nullptr), out);
}

KelStatus CropToSink(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, const KelBands* bands,
                     RowSink sink, void* context) {
    CropWork work;
    if (!work.Settle(image, kind, x0, y0, x1, y1)) return KEL_BAD_ARGUMENT;
    const BandPlan plan =
        kelimage_internal::PlanBands(bands, work.rows, work.rowBytes, kelimage_internal::kCopyBandBytes, 1, work.rows);
    if (!work.whole) return kelimage_internal::RunBands(plan, CropWork::Band, &work, nullptr, sink, context);
    // Whole rows lie in the source as the result has them.
    for (int32_t first = 0; first < work.rows; first += plan.bandRows) {
        const int32_t count = std::min(plan.bandRows, work.rows - first);
        if (!sink(context, work.source + static_cast<size_t>(first) * work.sourceRow,
                  static_cast<size_t>(count) * work.rowBytes))
            return KEL_SINK_REFUSED;
    }
    return KEL_OK;
}

// The bands of a one-thread form.
const KelBands kOneThread = {sizeof(KelBands), 1, 0};

}  // namespace

using kelimage_internal::Admit;
using kelimage_internal::CaughtStatus;
using kelimage_internal::CheckKind;

KelStatus kelimage_internal::CropWith(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1,
                                      Allocator allocate, KelImage** out) {
    *out = nullptr;
    if (image == nullptr || kind != KEL_GREY) return KEL_BAD_ARGUMENT;
    return CropPixels(image, kind, x0, y0, x1, y1, &kOneThread, allocate, out);
}

KelStatus KelCropColour(const KelImage* image, int x0, int y0, int x1, int y1, KelImage** out) try {
    *out = nullptr;
    if (image == nullptr) return KEL_BAD_ARGUMENT;
    if (CheckKind(image, KEL_COLOUR) != KEL_OK) return KEL_WRONG_KIND;
    return CropPixels(image, KEL_COLOUR, x0, y0, x1, y1, &kOneThread, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

namespace {

// `Op<Bytes>::Run(args...)` for the bytes a pixel of `kind` (1, 2, 3, 6).
template <template <int> class Op, typename... Args>
KelStatus ByPixelBytes(KelKind kind, Args&&... args) {
    switch (kind) {
        case KEL_GREY: return Op<1>::Run(args...);
        case KEL_GREY16: return Op<2>::Run(args...);
        case KEL_COLOUR: return Op<3>::Run(args...);
        case KEL_COLOUR16: return Op<6>::Run(args...);
        case KEL_ANY_KIND: break;
    }
    return KEL_BAD_ARGUMENT;
}

template <int Bytes>
struct MirrorOp {
    static KelStatus Run(const KelImage* image, const KelBands* bands, Allocator allocate, KelImage** out) {
        return Mirror<Bytes>(image, bands, allocate, out);
    }
};

template <int Bytes>
struct MirrorSinkOp {
    static KelStatus Run(const KelImage* image, const KelBands* bands, RowSink sink, void* context) {
        return MirrorToSink<Bytes>(image, bands, sink, context);
    }
};

template <int Bytes>
struct MirrorIntoOp {
    static KelStatus Run(const KelImage* image, const KelBands* bands, unsigned char* canvas) {
        return MirrorBands<Bytes>(image, bands, canvas, nullptr, nullptr);
    }
};

KelStatus MirrorOn(const KelImage* image, KelKind kind, const KelBands* bands, Allocator allocate, KelImage** out) {
    *out = nullptr;
    if (image == nullptr || !kelimage_internal::ValidAnyDepth(kind) || !kelimage_internal::ValidBands(bands))
        return KEL_BAD_ARGUMENT;
    return ByPixelBytes<MirrorOp>(kind, image, bands, allocate, out);
}

KelStatus RotateOn(const KelImage* image, KelKind kind, int degrees, const KelBands* bands, Allocator allocate,
                   KelImage** out) {
    *out = nullptr;
    if (image == nullptr || !kelimage_internal::ValidKind(kind) || !kelimage_internal::ValidBands(bands))
        return KEL_BAD_ARGUMENT;
    return kind == KEL_GREY ? Rotate<1>(image, degrees, bands, allocate, out)
                            : Rotate<3>(image, degrees, bands, allocate, out);
}

bool RowsArguments(const KelImage* image, KelKind kind, const KelBands* bands, RowSink sink) {
    return image != nullptr && kelimage_internal::ValidKind(kind) && sink != nullptr &&
           kelimage_internal::ValidBands(bands);
}

// The moves (mirror, crop) take the 16-bit kinds too.
bool MoveRowsArguments(const KelImage* image, KelKind kind, const KelBands* bands, RowSink sink) {
    return RowsArguments(image, kelimage_internal::EightBitKind(kind), bands, sink);
}

KelStatus MirrorRowsOn(const KelImage* image, KelKind kind, const KelBands* bands, RowSink sink, void* context) {
    if (!MoveRowsArguments(image, kind, bands, sink)) return KEL_BAD_ARGUMENT;
    return ByPixelBytes<MirrorSinkOp>(kind, image, bands, sink, context);
}

KelStatus RotateRowsOn(const KelImage* image, KelKind kind, int degrees, const KelBands* bands, RowSink sink,
                       void* context) {
    if (!RowsArguments(image, kind, bands, sink)) return KEL_BAD_ARGUMENT;
    return kind == KEL_GREY ? RotateToSink<1>(image, degrees, bands, sink, context)
                            : RotateToSink<3>(image, degrees, bands, sink, context);
}

}  // namespace

KelStatus kelimage_internal::MirrorWith(const KelImage* image, KelKind kind, Allocator allocate, KelImage** out) {
    return MirrorOn(image, kind, &kOneThread, allocate, out);
}

KelStatus kelimage_internal::RotateWith(const KelImage* image, KelKind kind, int degrees, Allocator allocate,
                                        KelImage** out) {
    return RotateOn(image, kind, degrees, &kOneThread, allocate, out);
}

KelStatus KelMirrorRows(const KelImage* image, KelKind kind, KelRowSink sink, void* context) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, nullptr, &settings)) return refused;
    return MirrorRowsOn(image, kind, &kOneThread, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelRotateRows(const KelImage* image, KelKind kind, int degrees, KelRowSink sink, void* context) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, nullptr, &settings)) return refused;
    return RotateRowsOn(image, kind, degrees, &kOneThread, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelCrop(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, nullptr, &settings)) return refused;
    return kelimage_internal::CropWith(image, kind, x0, y0, x1, y1, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelMirror(const KelImage* image, KelKind kind, KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, nullptr, &settings)) return refused;
    return kelimage_internal::MirrorWith(image, kind, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelRotate(const KelImage* image, KelKind kind, int degrees, KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, nullptr, &settings)) return refused;
    return kelimage_internal::RotateWith(image, kind, degrees, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelCropBands(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, const KelBands* bands,
                       KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, bands, &settings)) return refused;
    if (image == nullptr || !kelimage_internal::ValidAnyDepth(kind) || !kelimage_internal::ValidBands(&settings))
        return KEL_BAD_ARGUMENT;
    return CropPixels(image, kind, x0, y0, x1, y1, &settings, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelMirrorBands(const KelImage* image, KelKind kind, const KelBands* bands, KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, bands, &settings)) return refused;
    return MirrorOn(image, kind, &settings, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelRotateBands(const KelImage* image, KelKind kind, int degrees, const KelBands* bands,
                         KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, bands, &settings)) return refused;
    return RotateOn(image, kind, degrees, &settings, KelAllocImage, out);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelCropRowsBands(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, const KelBands* bands,
                           KelRowSink sink, void* context) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, bands, &settings)) return refused;
    if (!MoveRowsArguments(image, kind, &settings, sink)) return KEL_BAD_ARGUMENT;
    return CropToSink(image, kind, x0, y0, x1, y1, &settings, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelMirrorRowsBands(const KelImage* image, KelKind kind, const KelBands* bands, KelRowSink sink,
                             void* context) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, bands, &settings)) return refused;
    return MirrorRowsOn(image, kind, &settings, sink, context);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelRotateRowsBands(const KelImage* image, KelKind kind, int degrees, const KelBands* bands,
                             KelRowSink sink, void* context) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, bands, &settings)) return refused;
    return RotateRowsOn(image, kind, degrees, &settings, sink, context);
} catch (...) {
    return CaughtStatus();
}

namespace {

bool IntoArguments(const KelImage* image, KelKind kind, const KelBands* bands, const unsigned char* canvas) {
    return image != nullptr && canvas != nullptr && kelimage_internal::ValidKind(kind) &&
           kelimage_internal::ValidBands(bands);
}

// Whether `size` is the raster of a width x height result of `kind`.
bool RasterIs(size_t size, int32_t width, int32_t height, KelKind kind) {
    const int64_t bytes = kelimage_internal::RasterBytes(width, height, kind);
    return bytes >= 0 && static_cast<uint64_t>(bytes) == size;
}

}  // namespace

KelStatus KelCropIntoBands(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, const KelBands* given,
                           unsigned char* canvas, size_t size) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, given, &settings)) return refused;
    const KelBands* const bands = &settings;
    if (!IntoArguments(image, kelimage_internal::EightBitKind(kind), bands, canvas)) return KEL_BAD_ARGUMENT;
    CropWork work;
    if (!work.Settle(image, kind, x0, y0, x1, y1) || !RasterIs(size, work.width(kind), work.rows, kind))
        return KEL_BAD_ARGUMENT;
    const BandPlan plan =
        kelimage_internal::PlanBands(bands, work.rows, work.rowBytes, kelimage_internal::kCopyBandBytes, 1, work.rows);
    return kelimage_internal::RunBands(plan, CropWork::Band, &work, canvas, nullptr, nullptr);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelMirrorIntoBands(const KelImage* image, KelKind kind, const KelBands* given, unsigned char* canvas,
                             size_t size) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, given, &settings)) return refused;
    const KelBands* const bands = &settings;
    if (!IntoArguments(image, kelimage_internal::EightBitKind(kind), bands, canvas) ||
        !RasterIs(size, image->width, image->height, kind))
        return KEL_BAD_ARGUMENT;
    return ByPixelBytes<MirrorIntoOp>(kind, image, bands, canvas);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelRotateIntoBands(const KelImage* image, KelKind kind, int degrees, const KelBands* given,
                             unsigned char* canvas, size_t size) try {
    KelBands settings;
    if (const KelStatus refused = Admit(image, kind, given, &settings)) return refused;
    const KelBands* const bands = &settings;
    int32_t canvasW = 0;
    int32_t canvasH = 0;
    if (!IntoArguments(image, kind, bands, canvas) || !CanvasSize(degrees, image->width, image->height, &canvasW, &canvasH) ||
        !RasterIs(size, canvasW, canvasH, kind))
        return KEL_BAD_ARGUMENT;
    return kind == KEL_GREY ? FillCanvas<1>(image, degrees, canvasW, canvasH, bands, canvas, nullptr, nullptr)
                            : FillCanvas<3>(image, degrees, canvasW, canvasH, bands, canvas, nullptr, nullptr);
} catch (...) {
    return CaughtStatus();
}

KelStatus KelRotatedCanvasSize(int degrees, int32_t width, int32_t height, int32_t* canvasWidth,
                               int32_t* canvasHeight) {
    if (width < 0 || height < 0) return KEL_BAD_ARGUMENT;
    int32_t w = 0;
    int32_t h = 0;
    if (!CanvasSize(degrees, width, height, &w, &h)) return KEL_BAD_ARGUMENT;
    if (w < 0 || h < 0) return KEL_TOO_LARGE;
    *canvasWidth = w;
    *canvasHeight = h;
    return KEL_OK;
}

void KelRotatePoint(double degrees, int32_t width, int32_t height, int32_t canvasWidth, int32_t canvasHeight,
                    int x, int y, double* outX, double* outY) {
    const double r = degrees * kAngleUnit / 180.0;
    const double c = std::cos(r);
    const double s = std::sin(r);
    // Formed in double so that no int sum can overflow; for every x and y
    // the values are the integers the formulas name.
    const double u = static_cast<double>(x) - static_cast<double>(width / 2);
    const double v = (static_cast<double>(height) - y) - static_cast<double>(height / 2);
    *outX = (c * u - s * v) + static_cast<double>(canvasWidth / 2);
    *outY = canvasHeight - (c * v + s * u + static_cast<double>(canvasHeight / 2));
}

// ---------------------------------------------------------------------------
// The KelImage.h forms
// ---------------------------------------------------------------------------

KelImage* CropImage(const KelImage* image, int x0, int y0, int x1, int y1) {
    KelImage* result = nullptr;
    if (kelimage_internal::CropWith(image, KEL_GREY, x0, y0, x1, y1, kelimage_internal::PrintingAlloc, &result) !=
        KEL_OK)
        EndWith("Error in CropImage\n");
    return result;
}

KelImage* MirrorImagePGM(const KelImage* image) {
    KelImage* result = nullptr;
    if (kelimage_internal::MirrorWith(image, KEL_GREY, kelimage_internal::PrintingAlloc, &result) != KEL_OK)
        EndWith("error in MirrorImagePGM\n");
    return result;
}

KelImage* MirrorImagePPM(const KelImage* image) {
    KelImage* result = nullptr;
    if (kelimage_internal::MirrorWith(image, KEL_COLOUR, kelimage_internal::PrintingAlloc, &result) != KEL_OK)
        EndWith("error in MirrorImagePPM\n");
    return result;
}

namespace {

KelImage* RotatePrinting(const KelImage* image, KelKind kind, int degrees, const char* angleFailure) {
    int32_t unusedW = 0;
    int32_t unusedH = 0;
    if (!CanvasSize(degrees, 0, 0, &unusedW, &unusedH)) EndWith(angleFailure);
    KelImage* canvas = nullptr;
    // Both kinds report any other failure with this one line.
    if (kelimage_internal::RotateWith(image, kind, degrees, kelimage_internal::PrintingAlloc, &canvas) != KEL_OK)
        EndWith("Error in RotatePGMImage\n");
    return canvas;
}

}  // namespace

KelImage* RotatePGMImage(const KelImage* image, int degrees) {
    return RotatePrinting(image, KEL_GREY, degrees,
                          "Error in RotatePGMImage: Only angles in the Interval [-PI,PI] are allowed.\n");
}

KelImage* RotatePPMImage(const KelImage* image, int degrees) {
    return RotatePrinting(image, KEL_COLOUR, degrees,
                          "Error in RotatePPMImage: Only angles in the Interval [-PI,PI] are allowed.\n");
}

int RotatedCanvasSize(int degrees, int32_t width, int32_t height, int32_t* canvasWidth, int32_t* canvasHeight) {
    return CanvasSize(degrees, width, height, canvasWidth, canvasHeight) ? 0 : 1;
}

void RotatePoint(double degrees, const KelImage* source, const KelImage* rotated, int x, int y,
                 double* outX, double* outY) {
    KelRotatePoint(degrees, source->width, source->height, rotated->width, rotated->height, x, y, outX, outY);
}
