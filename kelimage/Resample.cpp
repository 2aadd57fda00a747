// Resampling: the fit-to-size frame and the three downscalers over it, as a
// core operation and as the KelImage.h forms over it; the fit into a box
// without padding over the same frame.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "Bands.h"
#include "BlockRows.h"
#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "ToolkitInternal.h"

using kelimage_internal::Allocator;
using kelimage_internal::BandPlan;
using kelimage_internal::Settle;
using kelimage_internal::CheckedMultiply;

namespace {

// Output geometry settled by the size rule.
struct FitSize {
    int32_t canvasWidth;
    int32_t canvasHeight;
    int32_t pictureWidth;   // output columns computed from source blocks
    int32_t pictureHeight;  // output rows computed from source blocks
    int32_t rightMargin;    // pixels skipped after each picture row
};

// Settles the canvas and picture of a W x H source asked for width x height.
// Both requested sizes 1 or more: exactly that, aspect not kept. One of them
// 0 or less: a square canvas of the other, the picture fitted into its
// top-left corner. Both 0 or less: an empty canvas. Returns false when the
// fitting product (side x W or side x H) does not fit a signed 32-bit int.
bool SettleFitSize(int32_t W, int32_t H, int32_t width, int32_t height, FitSize* fit) {
    if (width >= 1 && height >= 1) {
        *fit = {width, height, width, height, 0};
        return true;
    }
    if (width < 1 && height < 1) {
        *fit = {0, 0, 0, 0, 0};
        return true;
    }
    const int32_t side = width >= 1 ? width : height;
    if (W < H) {
        int64_t product = 0;
        if (!CheckedMultiply(side, W, &product)) return false;
        const int32_t pictureWidth = static_cast<int32_t>(product / H);
        *fit = {side, side, pictureWidth, side, side - pictureWidth};
    } else {
        int64_t product = 0;
        if (!CheckedMultiply(side, H, &product)) return false;
        *fit = {side, side, side, static_cast<int32_t>(product / W), 0};
    }
    return true;
}

// Block edges are kept in 32-bit floats: the ratio is added in double to the
// stored edge and the sum rounded to float, so that later edges build on the
// rounded value (the drift is part of the result).
float AdvanceEdge(float edge, double ratio) {
    return static_cast<float>(static_cast<double>(edge) + ratio);
}

// The largest source or picture side the 32-bit edges serve. A float holds
// every whole number up to 2^24; past it an edge that should step by less
// than its own spacing rounds back onto itself and stops (a 1 x 40000000
// source into 1 x 30000000 stalls at 2^25, leaving the last 7.2 million
// blocks without samples). Up to it, the ratio W / picture side is at least
// W / 2^24, more than half the spacing of any float below W, so an edge
// advances at every step until it reaches W and no block is empty.
constexpr int32_t kEdgeSideLimit = 1 << 24;

bool EdgesAdvance(int32_t W, int32_t H, const FitSize& fit) {
    return W <= kEdgeSideLimit && H <= kEdgeSideLimit && fit.pictureWidth <= kEdgeSideLimit &&
           fit.pictureHeight <= kEdgeSideLimit;
}

// How many whole numbers from `first` upwards lie below `edge`, each
// compared exactly with the stored float.
int64_t CountBelow(int64_t first, float edge) {
    int64_t n = 0;
    while (static_cast<double>(first + n) < static_cast<double>(edge)) ++n;
    return n;
}

// The frame shared by the downscalers: size rule, canvas, walk over the
// picture with its right margin (0), the rows below the picture (0), and
// the gathering of each output pixel's block. A Summary sees each block as
// Begin(), then its samples in visiting order (rows ascending, columns
// ascending within a row) as runs: AddRun(pixel, n) for n consecutive
// source pixels and AddRepeat(pixel, n) for n samples of one pixel; then
// Write(output pixel). Canvas rows are filled in bands, each by a Summary
// of its own; the block edges are settled first, so a band's pixels do
// not depend on the bands before it.
template <int Channels, typename Summary>
struct ResampleWork {
    const unsigned char* source;
    int64_t W, H;
    FitSize fit;
    const kelimage_internal::ColumnBlocks* columns;
    const float* rowEdges;                 // pictureHeight + 1 edges
    kelimage_internal::RowScratch* scratch;  // one a worker

    static bool Band(const void* work, int worker, int32_t first, int32_t count, unsigned char* out) {
        const ResampleWork& t = *static_cast<const ResampleWork*>(work);
        const kelimage_internal::ColumnBlocks& columns = *t.columns;
        const FitSize& fit = t.fit;
        const size_t canvasRow = static_cast<size_t>(fit.canvasWidth) * Channels;
        // Samples past the end of the picture read its last pixel; there is
        // no bound per row, so a column of W or more reads into the next row.
        const int64_t last = t.W * t.H - 1;
        const unsigned char* lastPixel = t.source + last * Channels;
        Summary summary;
        for (int32_t j = first; j < first + count; ++j, out += canvasRow) {
            if (j >= fit.pictureHeight) {
                std::memset(out, 0, canvasRow);
                continue;
            }
            const float rowStart = t.rowEdges[j];
            const float rowEnd = t.rowEdges[j + 1];
            const int64_t firstRow = static_cast<int64_t>(rowStart);
            const int64_t rows = CountBelow(firstRow, rowEnd);
            unsigned char* at = out;
            // A row whose samples all lie before the last pixel and whose
            // block rows start where r * W + first says goes to the row kernel.
            const bool plain = rows >= 1 && (firstRow + rows - 1) * t.W + columns.reach - 1 <= last &&
                               columns.RowStartsExact(t.W, firstRow, rows);
            if (plain && Summary::Row({t.source, t.W, t.H, firstRow, rows}, columns, t.scratch[worker], at)) {
                at += static_cast<int64_t>(fit.pictureWidth) * Channels;
            } else {
                for (int32_t k = 0; k < fit.pictureWidth; ++k) {
                    const float colStart = columns.start[k];
                    const int64_t cols = columns.count[k];
                    summary.Begin();
                    for (int64_t r = firstRow; r < firstRow + rows; ++r) {
                        // First sample of the block row: r * W plus the start
                        // edge, summed in double and truncated.
                        const int64_t index = static_cast<int64_t>(
                            static_cast<double>(r * t.W) + static_cast<double>(colStart));
                        // The samples before the limit, then the rest on the
                        // last pixel.
                        const int64_t inside = index > last ? 0 : std::min(cols, last - index + 1);
                        if (inside > 0) summary.AddRun(t.source + index * Channels, inside);
                        if (cols > inside) summary.AddRepeat(lastPixel, cols - inside);
                    }
                    summary.Write(at);
                    at += Channels;
                }
            }
            std::memset(at, 0, static_cast<size_t>(fit.rightMargin) * Channels);
        }
        return true;
    }
};

template <int Channels, typename Summary>
KelStatus ResampleBlocks(const KelImage* image, int32_t width, int32_t height, const KelBands* bands,
                         Allocator allocate, KelImage** made) {
    if (image->width <= 0 || image->height <= 0) return KEL_BAD_ARGUMENT;
    const int32_t W = image->width;
    const int32_t H = image->height;

    FitSize fit;
    if (!SettleFitSize(W, H, width, height, &fit)) return KEL_TOO_LARGE;
    if (!EdgesAdvance(W, H, fit)) return KEL_TOO_LARGE;
    // The allocator refuses (with its own line) a canvas whose byte count
    // does not fit a signed 32-bit integer.
    const KelStatus status = allocate(static_cast<KelKind>(Channels), fit.canvasWidth, fit.canvasHeight, made);
    if (status != KEL_OK) return status;
    const size_t canvasRow = static_cast<size_t>(fit.canvasWidth) * Channels;
    if (fit.pictureWidth <= 0 || fit.pictureHeight <= 0) {
        std::memset((*made)->data, 0, canvasRow * static_cast<size_t>(fit.canvasHeight));
        return KEL_OK;
    }

    // The column blocks are the same for every picture row; the row edges
    // are advanced once, in order, for every band to read.
    kelimage_internal::ColumnBlocks columns;
    const size_t edges = static_cast<size_t>(fit.pictureHeight) + 1;
    std::unique_ptr<float[]> rowEdges(new (std::nothrow) float[edges]);
    if (rowEdges == nullptr || !columns.Build(W, fit.pictureWidth)) return Settle(KEL_NO_MEMORY, made);
    const double rowRatio = static_cast<double>(H) / fit.pictureHeight;
    rowEdges[0] = 0.0f;
    for (size_t j = 1; j < edges; ++j) rowEdges[j] = AdvanceEdge(rowEdges[j - 1], rowRatio);

    // Enough canvas rows a band for the bands to share the cores evenly.
    const BandPlan plan = kelimage_internal::PlanBands(bands, fit.canvasHeight, canvasRow,
                                                       kelimage_internal::kBandBytes, 1, fit.canvasHeight);
    std::unique_ptr<kelimage_internal::RowScratch[]> scratch(
        new (std::nothrow) kelimage_internal::RowScratch[static_cast<size_t>(plan.workers)]);
    if (scratch == nullptr) return Settle(KEL_NO_MEMORY, made);
    const ResampleWork<Channels, Summary> work{image->data, W, H, fit, &columns, rowEdges.get(), scratch.get()};
    return Settle(kelimage_internal::RunBands(plan, ResampleWork<Channels, Summary>::Band, &work, (*made)->data,
                                              nullptr, nullptr),
                  made);
}

// Counts of the byte values of one block, with the range of values seen so
// that only that range is scanned and cleared. The median is the value at
// position count / 2 of the block sorted ascending (the upper middle for an
// even count): what sorting the samples with CompareBytes and picking that
// position gives, at any block size and without a sample buffer.
struct ByteHistogram {
    uint64_t bins[256];
    int64_t count = 0;
    int low = 255;
    int high = 0;

    ByteHistogram() { std::memset(bins, 0, sizeof bins); }

    // Counts `n` samples of `value`.
    void Add(int value, int64_t n) {
        bins[value] += static_cast<uint64_t>(n);
        low = std::min(low, value);
        high = std::max(high, value);
        count += n;
    }

    // The median of the values counted since the last call, 0 when none
    // were; leaves the counts cleared.
    unsigned char TakeMedian() {
        if (count == 0) return 0;
        const uint64_t target = static_cast<uint64_t>(count) / 2;
        uint64_t seen = 0;
        int median = low;
        for (; median < high; ++median) {
            seen += bins[median];
            if (seen > target) break;
        }
        std::memset(bins + low, 0, static_cast<size_t>(high - low + 1) * sizeof bins[0]);
        count = 0;
        low = 255;
        high = 0;
        return static_cast<unsigned char>(median);
    }
};

// Grey block: the median grey value. A block without samples gives 0.
class GreyMedian {
public:
    void Begin() {}
    void AddRun(const unsigned char* pixel, int64_t n) {
        uint64_t* bins = levels_.bins;
        int low = levels_.low;
        int high = levels_.high;
        for (int64_t i = 0; i < n; ++i) {
            const int value = pixel[i];
            ++bins[value];
            low = std::min(low, value);
            high = std::max(high, value);
        }
        levels_.low = low;
        levels_.high = high;
        levels_.count += n;
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) { levels_.Add(pixel[0], n); }
    void Write(unsigned char* out) { out[0] = levels_.TakeMedian(); }
    static bool Row(const kelimage_internal::BlockRowSpan& span, const kelimage_internal::ColumnBlocks& columns,
                    kelimage_internal::RowScratch& scratch, unsigned char* out) {
        return kelimage_internal::GreyMedianRow(span, columns, scratch, out);
    }

private:
    ByteHistogram levels_;
};

// Colour block: the colour of the last pixel, in visiting order, whose grey
// level (R + G + B) / 3 is the median of the block's grey levels. The colour
// table is only read at a level that occurred in the current block, and each
// sample overwrites its level's entry. A block without samples gives black.
class LuminanceMedian {
public:
    LuminanceMedian() { std::memset(colours_, 0, sizeof colours_); }
    void Begin() {}
    void AddRun(const unsigned char* pixel, int64_t n) {
        uint64_t* bins = levels_.bins;
        int low = levels_.low;
        int high = levels_.high;
        for (int64_t i = 0; i < n; ++i, pixel += 3) {
            const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
            ++bins[level];
            std::memcpy(colours_[level], pixel, 3);
            low = std::min(low, level);
            high = std::max(high, level);
        }
        levels_.low = low;
        levels_.high = high;
        levels_.count += n;
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) {
        const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
        levels_.Add(level, n);
        std::memcpy(colours_[level], pixel, 3);
    }
    void Write(unsigned char* out) {
        if (levels_.count == 0) {
            std::memset(out, 0, 3);
            return;
        }
        std::memcpy(out, colours_[levels_.TakeMedian()], 3);
    }
    static bool Row(const kelimage_internal::BlockRowSpan& span, const kelimage_internal::ColumnBlocks& columns,
                    kelimage_internal::RowScratch& scratch, unsigned char* out) {
        return kelimage_internal::ColourMedianRow(span, columns, scratch, out);
    }

private:
    ByteHistogram levels_;
    unsigned char colours_[256][3];
};

// Colour block: the mean of the pixels that are not the key colour, each
// channel's sum divided by their count and rounded down; the key colour when
// key pixels are at least as many as the others (so also for an empty block).
// All pixels are summed and the key pixels' own values taken off afterwards,
// which gives the same sums as leaving them out. The sums are 64-bit, so no
// block size overflows them.
class KeyAwareMean {
public:
    void Begin() {
        samples_ = 0;
        key_ = 0;
        sums_[0] = sums_[1] = sums_[2] = 0;
    }
    void AddRun(const unsigned char* pixel, int64_t n) {
        int64_t key = 0;
        int64_t r = 0, g = 0, b = 0;
        for (int64_t i = 0; i < n; ++i, pixel += 3) {
            key += IsKey(pixel);
            r += pixel[0];
            g += pixel[1];
            b += pixel[2];
        }
        Account(n, key, r, g, b);
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) {
        Account(n, IsKey(pixel) ? n : 0, pixel[0] * n, pixel[1] * n, pixel[2] * n);
    }
    void Write(unsigned char* out) {
        const int64_t data = samples_ - key_;
        if (key_ < data) {
            const int64_t sums[3] = {sums_[0] - key_ * kKeyColour[0], sums_[1] - key_ * kKeyColour[1],
                                     sums_[2] - key_ * kKeyColour[2]};
            for (int i = 0; i < 3; ++i) out[i] = static_cast<unsigned char>(Quotient(sums[i], data));
        } else {
            std::memcpy(out, kKeyColour, 3);
        }
    }
    static bool Row(const kelimage_internal::BlockRowSpan& span, const kelimage_internal::ColumnBlocks& columns,
                    kelimage_internal::RowScratch& scratch, unsigned char* out) {
        return kelimage_internal::MeanRow(span, columns, scratch, out);
    }

private:
    static bool IsKey(const unsigned char* pixel) {
        return (pixel[0] == kKeyColour[0]) & (pixel[1] == kKeyColour[1]) &
               (pixel[2] == kKeyColour[2]);
    }
    // sum / count for non-negative values; 32-bit division where both fit,
    // which is the usual case and much cheaper than the 64-bit one.
    static int64_t Quotient(int64_t sum, int64_t count) {
        if (sum <= UINT32_MAX && count <= UINT32_MAX) {
            return static_cast<uint32_t>(sum) / static_cast<uint32_t>(count);
        }
        return sum / count;
    }
    void Account(int64_t n, int64_t key, int64_t r, int64_t g, int64_t b) {
        samples_ += n;
        key_ += key;
        sums_[0] += r;
        sums_[1] += g;
        sums_[2] += b;
    }

    int64_t samples_ = 0;  // every sample, key or not
    int64_t key_ = 0;      // samples of the key colour
    int64_t sums_[3] = {0, 0, 0};  // channel sums over every sample
};

// Grey block mean: the sum of the block's samples divided by their count,
// rounded down, as the colour mean gives for a picture whose channels are
// equal. Grey has no key colour, so nothing is left out. (The frame's side
// limit leaves no block without samples; were there one, it would be 0, as
// in the grey median.)
class GreyMean {
public:
    void Begin() {
        samples_ = 0;
        sum_ = 0;
    }
    void AddRun(const unsigned char* pixel, int64_t n) {
        int64_t sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += pixel[i];
        samples_ += n;
        sum_ += sum;
    }
    void AddRepeat(const unsigned char* pixel, int64_t n) {
        samples_ += n;
        sum_ += pixel[0] * n;
    }
    void Write(unsigned char* out) { *out = samples_ > 0 ? static_cast<unsigned char>(sum_ / samples_) : 0; }
    // No row kernel of its own: every row takes the block walk.
    static bool Row(const kelimage_internal::BlockRowSpan&, const kelimage_internal::ColumnBlocks&,
                    kelimage_internal::RowScratch&, unsigned char*) {
        return false;
    }

private:
    int64_t samples_ = 0;
    int64_t sum_ = 0;
};

}  // namespace

int CompareBytes(const void* a, const void* b) {
    const unsigned char x = *static_cast<const unsigned char*>(a);
    const unsigned char y = *static_cast<const unsigned char*>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

namespace {

KelStatus ResizeOn(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width, int32_t height,
                   const KelBands* bands, Allocator allocate, KelImage** out) {
    *out = nullptr;
    if (image == nullptr || !kelimage_internal::ValidKind(kind) || !kelimage_internal::ValidBands(bands))
        return KEL_BAD_ARGUMENT;
    if (method == KEL_RESIZE_MEAN) {
        return kind == KEL_COLOUR ? ResampleBlocks<3, KeyAwareMean>(image, width, height, bands, allocate, out)
                                  : ResampleBlocks<1, GreyMean>(image, width, height, bands, allocate, out);
    }
    if (method != KEL_RESIZE_MEDIAN) return KEL_BAD_ARGUMENT;
    return kind == KEL_GREY ? ResampleBlocks<1, GreyMedian>(image, width, height, bands, allocate, out)
                            : ResampleBlocks<3, LuminanceMedian>(image, width, height, bands, allocate, out);
}

// The bands of a one-thread form.
const KelBands kOneThread = {sizeof(KelBands), 1, 0};

}  // namespace

KelStatus kelimage_internal::ResizeWith(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width,
                                        int32_t height, Allocator allocate, KelImage** out) {
    *out = nullptr;
    // The mean of a grey picture is KelResizeMeanGrey's, not this one's.
    if (method == KEL_RESIZE_MEAN && kind != KEL_COLOUR) return KEL_BAD_ARGUMENT;
    return ResizeOn(image, kind, method, width, height, &kOneThread, allocate, out);
}

KelStatus KelResize(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width, int32_t height,
                    KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, nullptr, &settings)) return refused;
    return kelimage_internal::ResizeWith(image, kind, method, width, height, KelAllocImage, out);
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

KelStatus KelResizeMeanGrey(const KelImage* image, int32_t width, int32_t height, KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, KEL_GREY, nullptr, &settings)) return refused;
    return ResizeOn(image, KEL_GREY, KEL_RESIZE_MEAN, width, height, &kOneThread, KelAllocImage, out);
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

KelStatus KelResizeBands(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width, int32_t height,
                         const KelBands* bands, KelImage** out) try {
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, bands, &settings)) return refused;
    return ResizeOn(image, kind, method, width, height, &settings, KelAllocImage, out);
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

// ---------------------------------------------------------------------------
// The fit: a picture scaled into a box, its aspect ratio kept, no padding.
// The frame's picture for a square of side s is s along the source's longer
// side L and floor(s * S / L) along its shorter side S (a square source
// takes the wide branch: width first); its pixels depend only on that
// picture size, so the fit is the plain resize to the picture of one such
// frame.
// ---------------------------------------------------------------------------

KelStatus KelFitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t* fitWidth,
                     int32_t* fitHeight) {
    if (fitWidth == nullptr || fitHeight == nullptr) return KEL_BAD_ARGUMENT;
    *fitWidth = *fitHeight = 0;
    if (width < 1 || height < 1 || boxWidth < 0 || boxHeight < 0 || (boxWidth == 0 && boxHeight == 0))
        return KEL_BAD_ARGUMENT;
    // The frame's branch: the long side along x when width >= height.
    const bool wide = width >= height;
    const int64_t longSide = wide ? width : height, shortSide = wide ? height : width;
    const int64_t boxLong = wide ? boxWidth : boxHeight, boxShort = wide ? boxHeight : boxWidth;
    // The frame side: the box's long side, unless the box's short side
    // binds first; then the least side whose frame's short side reaches
    // it, ceil(boxShort * L / S), which is also the nearest to the exact
    // boxShort * L / S from above. Both products fit 64 bits.
    int64_t side = boxLong;
    if (boxShort > 0) {
        const int64_t reaching = (boxShort * longSide + shortSide - 1) / shortSide;
        if (side == 0 || reaching < side) side = reaching;
    }
    if (side > INT32_MAX) return KEL_TOO_LARGE;
    // The frame's short side, floor(side * S / L); a picture too thin for
    // a whole row keeps one.
    const int64_t across = std::max<int64_t>(1, side * shortSide / longSide);
    *fitWidth = static_cast<int32_t>(wide ? side : across);
    *fitHeight = static_cast<int32_t>(wide ? across : side);
    return KEL_OK;
}

namespace {

KelStatus ResizeFitOn(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t boxWidth,
                      int32_t boxHeight, const KelBands* bands, KelImage** out) {
    if (image == nullptr || !kelimage_internal::ValidKind(kind) || !kelimage_internal::ValidBands(bands))
        return KEL_BAD_ARGUMENT;
    if (method != KEL_RESIZE_MEDIAN && method != KEL_RESIZE_MEAN) return KEL_BAD_ARGUMENT;
    int32_t width = 0, height = 0;
    if (const KelStatus sized = KelFitSize(image->width, image->height, boxWidth, boxHeight, &width, &height))
        return sized;
    return ResizeOn(image, kind, method, width, height, bands, KelAllocImage, out);
}

}  // namespace

KelStatus KelResizeFit(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t boxWidth,
                       int32_t boxHeight, KelImage** out) try {
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, nullptr, &settings)) return refused;
    return ResizeFitOn(image, kind, method, boxWidth, boxHeight, &kOneThread, out);
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

KelStatus KelResizeFitBands(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t boxWidth,
                            int32_t boxHeight, const KelBands* bands, KelImage** out) try {
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    KelBands settings;
    if (const KelStatus refused = kelimage_internal::Admit(image, kind, bands, &settings)) return refused;
    return ResizeFitOn(image, kind, method, boxWidth, boxHeight, &settings, out);
} catch (...) {
    return kelimage_internal::CaughtStatus();
}

// ---------------------------------------------------------------------------
// The KelImage.h forms: no record on any failure; the allocator prints its
// own line.
// ---------------------------------------------------------------------------

namespace {

KelImage* ResizePrinting(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width,
                         int32_t height) {
    KelImage* result = nullptr;
    kelimage_internal::ResizeWith(image, kind, method, width, height, kelimage_internal::PrintingAlloc, &result);
    return result;
}

}  // namespace

KelImage* ResizeMedianPGM(const KelImage* image, int32_t width, int32_t height) {
    return ResizePrinting(image, KEL_GREY, KEL_RESIZE_MEDIAN, width, height);
}

KelImage* ResizeMedianPPM(const KelImage* image, int32_t width, int32_t height) {
    return ResizePrinting(image, KEL_COLOUR, KEL_RESIZE_MEDIAN, width, height);
}

KelImage* ResizeMeanPPM(const KelImage* image, int32_t width, int32_t height) {
    return ResizePrinting(image, KEL_COLOUR, KEL_RESIZE_MEAN, width, height);
}
