// Row kernels of the downscalers (see BlockRows.h).
#include "BlockRows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelImage.h>

namespace kelimage_internal {

namespace {

// Blocks of more samples than this go to the general walk, whose
// histograms serve large blocks better; up to it a count fits a byte.
constexpr int64_t kMaxMedianSamples = 255;

// Sixteen bytes as one value, for the compiler's vector extensions (SSE2
// on x86-64, NEON on aarch64).
typedef unsigned char Lanes __attribute__((vector_size(16)));
constexpr int kLanes = 16;

// What fills a lane's places beyond its block's samples: never below a
// candidate of the search (see MedianOfLanes), so never counted.
constexpr unsigned char kPad = 255;

Lanes LoadLanes(const unsigned char* from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Sixteen blocks at once, one a lane: sample i of the block in lane g is
// byte g of samples[i] (blocks with fewer samples are padded with 255 up
// to `vectors`). For each lane, the value at position n / 2 of its samples
// sorted ascending, which is the greatest v with at most n / 2 samples
// below it: built bit by bit from the top, a bit set where the samples
// below the value with that bit set are still at most n / 2 (`halves`
// holds n / 2 a lane). A pad is never below a candidate, which is at most
// 255. No branch depends on the data.
Lanes MedianOfLanes(const Lanes* samples, int vectors, Lanes halves) {
    Lanes value = {};
    for (unsigned bit = 128; bit != 0; bit >>= 1) {
        const Lanes candidate = value | static_cast<unsigned char>(bit);
        Lanes below = {};
        // A lane that holds is all ones, -1 as a byte: subtracting counts it.
        for (int i = 0; i < vectors; ++i) below -= static_cast<Lanes>(samples[i] < candidate);
        const Lanes keep = static_cast<Lanes>(below <= halves);
        value = (candidate & keep) | (value & ~keep);
    }
    return value;
}

// Lays out the samples of blocks k .. k + blocks - 1 (at most 16) of a
// picture row of `rows` rows of `stride` bytes at `from`, a block a lane,
// sample (r, c) of a block at vector r * C + c; C is at least every
// block's column count, and the places a narrower block leaves are pads.
// C as a constant lets the compiler unroll the short column loops.
template <int C>
void LayOutGroup(const unsigned char* from, int64_t stride, int64_t rows, const ColumnBlocks& columns,
                 int32_t k, int blocks, Lanes* samples) {
    if (blocks < kLanes) std::memset(static_cast<void*>(samples), kPad, static_cast<size_t>(rows * C) * sizeof(Lanes));
    for (int g = 0; g < blocks; ++g) {
        const int32_t count = columns.count[k + g];
        unsigned char* lane = reinterpret_cast<unsigned char*>(samples) + g;
        const unsigned char* row = from + columns.first[k + g];
        for (int64_t r = 0; r < rows; ++r, row += stride) {
            for (int c = 0; c < C; ++c, lane += kLanes) *lane = c < count ? row[c] : kPad;
        }
    }
}

void LayOutGroupAny(const unsigned char* from, int64_t stride, int64_t rows, const ColumnBlocks& columns,
                    int32_t k, int blocks, int width, Lanes* samples) {
    std::memset(static_cast<void*>(samples), kPad, static_cast<size_t>(rows * width) * sizeof(Lanes));
    for (int g = 0; g < blocks; ++g) {
        const int32_t count = columns.count[k + g];
        const unsigned char* row = from + columns.first[k + g];
        for (int64_t r = 0; r < rows; ++r, row += stride) {
            unsigned char* lane = reinterpret_cast<unsigned char*>(samples + r * width) + g;
            for (int32_t c = 0; c < count; ++c, lane += kLanes) *lane = row[c];
        }
    }
}

// The medians of up to 16 blocks k .. k + blocks - 1 of a picture row of
// `rows` rows of `stride` bytes at `from` (grey values or grey levels):
// their samples are laid out a block a lane in `samples` (room for
// kMaxMedianSamples vectors), then searched together.
void MediansOfGroup(const unsigned char* from, int64_t stride, int64_t rows, const ColumnBlocks& columns,
                    int32_t k, int blocks, Lanes* samples, unsigned char* medians) {
    const int width = columns.maxCount;
    switch (width) {
        case 1: LayOutGroup<1>(from, stride, rows, columns, k, blocks, samples); break;
        case 2: LayOutGroup<2>(from, stride, rows, columns, k, blocks, samples); break;
        case 3: LayOutGroup<3>(from, stride, rows, columns, k, blocks, samples); break;
        case 4: LayOutGroup<4>(from, stride, rows, columns, k, blocks, samples); break;
        case 5: LayOutGroup<5>(from, stride, rows, columns, k, blocks, samples); break;
        case 6: LayOutGroup<6>(from, stride, rows, columns, k, blocks, samples); break;
        case 7: LayOutGroup<7>(from, stride, rows, columns, k, blocks, samples); break;
        case 8: LayOutGroup<8>(from, stride, rows, columns, k, blocks, samples); break;
        default: LayOutGroupAny(from, stride, rows, columns, k, blocks, width, samples); break;
    }
    unsigned char halvesBytes[kLanes] = {};
    for (int g = 0; g < blocks; ++g) halvesBytes[g] = static_cast<unsigned char>(rows * columns.count[k + g] / 2);
    const Lanes values = MedianOfLanes(samples, static_cast<int>(rows * width), LoadLanes(halvesBytes));
    for (int g = 0; g < blocks; ++g) medians[g] = values[g];
}

// sum / count rounded down, for a sum of at most 255 * count and a count
// below 2^44, through a double division, which pipelines where an integer
// division does not. Both are whole numbers below 2^53, so exact in double,
// and the division is rounded correctly: a whole quotient comes out
// exactly, and any other lies at least 1 / count below the next whole
// number, further than the rounding error (at most 255 * 2^-53) can carry
// it; truncation then gives the floor.
unsigned char Quotient(uint64_t sum, uint64_t count) {
    return static_cast<unsigned char>(static_cast<double>(sum) / static_cast<double>(count));
}

}  // namespace

ColumnBlocks::~ColumnBlocks() { std::free(memory_); }

bool ColumnBlocks::Build(int32_t W, int32_t pictureWidth) {
    const size_t n = static_cast<size_t>(pictureWidth);
    memory_ = std::malloc(n * (sizeof(float) + 2 * sizeof(int32_t)) + 1);
    if (memory_ == nullptr) return false;
    float* starts = static_cast<float*>(memory_);
    int32_t* firsts = reinterpret_cast<int32_t*>(starts + n);
    int32_t* counts = firsts + n;
    const double ratio = static_cast<double>(W) / pictureWidth;
    float end = 0.0f;
    for (int32_t k = 0; k < pictureWidth; ++k) {
        const float begin = end;
        end = static_cast<float>(static_cast<double>(end) + ratio);
        starts[k] = begin;
        firsts[k] = static_cast<int32_t>(begin);
        int32_t c = 0;
        while (static_cast<double>(firsts[k] + static_cast<int64_t>(c)) < static_cast<double>(end)) ++c;
        counts[k] = c;
        if (firsts[k] + static_cast<int64_t>(c) > reach) reach = firsts[k] + static_cast<int64_t>(c);
        if (c > maxCount) maxCount = c;
        if (begin < 4.0f) nearZero = k + 1;
    }
    start = starts;
    first = firsts;
    count = counts;
    blocks = pictureWidth;
    return true;
}

bool ColumnBlocks::RowStartsExact(int64_t W, int64_t firstRow, int64_t rows) const {
    for (int64_t r = firstRow; r < firstRow + rows; ++r) {
        const int64_t base = r * W;
        for (int32_t k = 0; k < nearZero; ++k) {
            if (static_cast<int64_t>(static_cast<double>(base) + static_cast<double>(start[k])) != base + first[k])
                return false;
        }
    }
    return true;
}

RowScratch::~RowScratch() { std::free(memory_); }

bool RowScratch::Reserve(size_t bytes) {
    if (bytes <= size_) return true;
    void* grown = std::realloc(memory_, bytes);
    if (grown == nullptr) return false;
    memory_ = grown;
    size_ = bytes;
    return true;
}

bool MeanRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch, unsigned char* out) {
    const int64_t reach = columns.reach;
    const int64_t bytes = 3 * reach;
    // Per column: the R, G, B sums over the rows (at most 255 * rows each,
    // so 16 bits hold them), and, at every byte offset, how many rows hold
    // the key colour starting there, in one byte (so at most 255 rows).
    if (span.rows > 255) return false;
    if (!scratch.Reserve(static_cast<size_t>(bytes) * (sizeof(uint16_t) + 1))) return false;
    uint16_t* sums = static_cast<uint16_t*>(scratch.data());
    unsigned char* keyAt = reinterpret_cast<unsigned char*>(sums + bytes);
    std::memset(sums, 0, static_cast<size_t>(bytes) * sizeof(uint16_t));
    std::memset(keyAt, 0, static_cast<size_t>(bytes));
    for (int64_t r = 0; r < span.rows; ++r) {
        const unsigned char* p = span.source + 3 * (span.firstRow + r) * span.W;
        for (int64_t b = 0; b < bytes; ++b) sums[b] = static_cast<uint16_t>(sums[b] + p[b]);
        // Tested at every byte offset, which keeps the loop plain for the
        // vectoriser; only the offsets 3c, where pixels start, are read.
        for (int64_t b = 0; b + 2 < bytes; ++b) {
            keyAt[b] += (p[b] == kKeyColour[0]) & (p[b + 1] == kKeyColour[1]) & (p[b + 2] == kKeyColour[2]);
        }
    }
    for (int32_t k = 0; k < columns.blocks; ++k, out += 3) {
        const int64_t from = columns.first[k];
        const int64_t to = from + columns.count[k];
        uint64_t red = 0, green = 0, blue = 0, key = 0;
        for (int64_t c = from; c < to; ++c) {
            red += sums[3 * c];
            green += sums[3 * c + 1];
            blue += sums[3 * c + 2];
            key += keyAt[3 * c];
        }
        // The sums hold the key pixels too; their own values come off.
        const uint64_t samples = static_cast<uint64_t>(span.rows) * columns.count[k];
        const uint64_t data = samples - key;
        if (key < data) {
            out[0] = Quotient(red - key * kKeyColour[0], data);
            out[1] = Quotient(green - key * kKeyColour[1], data);
            out[2] = Quotient(blue - key * kKeyColour[2], data);
        } else {
            std::memcpy(out, kKeyColour, 3);
        }
    }
    return true;
}

bool GreyMedianRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch,
                   unsigned char* out) {
    if (span.rows * columns.maxCount > kMaxMedianSamples) return false;
    if (!scratch.Reserve(kMaxMedianSamples * sizeof(Lanes))) return false;
    Lanes* samples = static_cast<Lanes*>(scratch.data());
    const unsigned char* from = span.source + span.firstRow * span.W;
    for (int32_t k = 0; k < columns.blocks; k += kLanes) {
        const int blocks = static_cast<int>(std::min<int64_t>(kLanes, columns.blocks - k));
        MediansOfGroup(from, span.W, span.rows, columns, k, blocks, samples, out + k);
    }
    return true;
}

bool ColourMedianRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch,
                     unsigned char* out) {
    if (span.rows * columns.maxCount > kMaxMedianSamples) return false;
    // The sample vectors, then the grey level of every pixel the rows reach.
    const int64_t reach = columns.reach;
    const size_t vectorBytes = kMaxMedianSamples * sizeof(Lanes);
    if (!scratch.Reserve(vectorBytes + static_cast<size_t>(span.rows * reach))) return false;
    Lanes* samples = static_cast<Lanes*>(scratch.data());
    unsigned char* levels = static_cast<unsigned char*>(scratch.data()) + vectorBytes;
    for (int64_t r = 0; r < span.rows; ++r) {
        const unsigned char* p = span.source + 3 * (span.firstRow + r) * span.W;
        unsigned char* level = levels + r * reach;
        for (int64_t c = 0; c < reach; ++c) {
            level[c] = static_cast<unsigned char>((p[3 * c] + p[3 * c + 1] + p[3 * c + 2]) / 3);
        }
    }
    unsigned char medians[kLanes];
    for (int32_t k = 0; k < columns.blocks; k += kLanes) {
        const int blocks = static_cast<int>(std::min<int64_t>(kLanes, columns.blocks - k));
        MediansOfGroup(levels, reach, span.rows, columns, k, blocks, samples, medians);
        // The colour is that of the last sample at the median level in
        // visiting order. The layout holds sample (r, c) at vector
        // r * width + c, so visiting order is vector order; of every lane,
        // the last vector that holds its median at a real sample (c below
        // the block's count: a pad can equal a median of 255) is kept.
        const int width = columns.maxCount;
        unsigned char countBytes[kLanes] = {};
        for (int g = 0; g < blocks; ++g) countBytes[g] = static_cast<unsigned char>(columns.count[k + g]);
        const Lanes counts = LoadLanes(countBytes);
        const Lanes median = LoadLanes(medians);
        Lanes last = {};
        for (int i = 0; i < static_cast<int>(span.rows * width); ++i) {
            const unsigned char c = static_cast<unsigned char>(i % width);
            const Lanes at = static_cast<Lanes>((samples[i] == median) & (counts > c));
            last = (at & static_cast<unsigned char>(i)) | (last & ~at);
        }
        for (int g = 0; g < blocks; ++g) {
            const int64_t r = last[g] / width;
            const int64_t c = last[g] % width;
            const int64_t index = (span.firstRow + r) * span.W + columns.first[k + g] + c;
            std::memcpy(out + 3 * (k + g), span.source + 3 * index, 3);
        }
    }
    return true;
}

}  // namespace kelimage_internal
