// Row kernels of the downscalers (see BlockRows.h).
#include "BlockRows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KelImage.h"

namespace kelimage_internal {

namespace {

// Blocks of more samples than this go to the general walk, whose
// histograms serve large blocks better than the kernels' selection.
constexpr int64_t kMaxMedianSamples = 1024;
// The median kernels move a block row as one lane set.
constexpr int32_t kMaxMedianColumns = 16;

// Sixteen bytes as one value, for the compiler's vector extensions (SSE2
// on x86-64, NEON on aarch64).
typedef unsigned char Lanes __attribute__((vector_size(16)));
constexpr int64_t kLanes = 16;

Lanes LoadLanes(const unsigned char* from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Padding after a block's samples (see MedianOf).
constexpr unsigned char kPad = 255;

int64_t Padded(int64_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// The sum of the sixteen byte counts, all of them counts of the n samples.
// Up to 255 samples no partial sum overflows a byte, so the eight bytes of
// each half add up in one multiplication (the sum lands in the top byte).
int64_t SumOfLanes(Lanes counts, int64_t n) {
    if (n <= 255) {
        uint64_t halves[2];
        std::memcpy(halves, &counts, sizeof halves);
        constexpr uint64_t kOnes = 0x0101010101010101u;
        return static_cast<int64_t>(((halves[0] * kOnes) >> 56) + ((halves[1] * kOnes) >> 56));
    }
    int64_t sum = 0;
    for (int lane = 0; lane < kLanes; ++lane) sum += counts[lane];
    return sum;
}

// How many blocks MedianOf works on at once: their bit-by-bit searches
// are independent, so the processor overlaps them.
constexpr int kGroup = 8;

// For each of the `blocks` (at most kGroup) sample sets at values + g *
// stride, of n[g] samples padded with kPad to Padded(n[g]): the value at
// position n / 2 of the samples sorted ascending, which is the greatest v
// with at most n / 2 samples below it. Built bit by bit from the top: a bit
// is set when the samples below the value with that bit set are still at
// most n / 2, with no branch to mispredict. A pad is never below a
// candidate, which is at most 255.
void MedianOf(const unsigned char* values, int64_t stride, const int64_t* n, int blocks, unsigned char* medians) {
    unsigned value[kGroup] = {};
    for (unsigned bit = 128; bit != 0; bit >>= 1) {
        for (int g = 0; g < blocks; ++g) {
            const unsigned candidate = value[g] | bit;
            const Lanes limit = Lanes{} + static_cast<unsigned char>(candidate);
            const unsigned char* from = values + g * stride;
            Lanes counts = {};
            // A lane that holds is all ones, -1 as a byte: subtracting
            // counts it.
            for (int64_t i = 0; i < n[g]; i += kLanes) counts -= (LoadLanes(from + i) < limit);
            value[g] = SumOfLanes(counts, n[g]) <= n[g] / 2 ? candidate : value[g];
        }
    }
    for (int g = 0; g < blocks; ++g) medians[g] = static_cast<unsigned char>(value[g]);
}

// Copies the samples of a block, row by row, `count` (at most 16) bytes
// from each of `rows` rows of `stride` bytes at `from`, then pads them to
// a whole number of lanes; returns their count. Moves 16 bytes at a time:
// `from` must allow 16 bytes to be read from every row's start, and `to`
// must have Padded(n) + 16 bytes of room.
int64_t Gather(const unsigned char* from, int64_t stride, int64_t rows, int32_t count, unsigned char* to) {
    unsigned char* at = to;
    for (int64_t r = 0; r < rows; ++r, at += count) {
        const Lanes v = LoadLanes(from + r * stride);
        std::memcpy(at, &v, sizeof v);
    }
    const Lanes pad = Lanes{} + kPad;
    std::memcpy(at, &pad, sizeof pad);
    return rows * count;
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
    // Per column: the R, G, B sums over the rows (at most 255 * rows each,
    // rows being far below 2^24 here) and the count of key pixels.
    if (span.rows > (int64_t{1} << 16)) return false;
    if (!scratch.Reserve(static_cast<size_t>(reach) * 4 * sizeof(uint32_t))) return false;
    uint32_t* sums = static_cast<uint32_t*>(scratch.data());
    uint32_t* keys = sums + 3 * reach;
    std::memset(sums, 0, static_cast<size_t>(reach) * 4 * sizeof(uint32_t));
    for (int64_t r = 0; r < span.rows; ++r) {
        const unsigned char* p = span.source + 3 * (span.firstRow + r) * span.W;
        for (int64_t b = 0; b < 3 * reach; ++b) sums[b] += p[b];
        for (int64_t c = 0; c < reach; ++c, p += 3)
            keys[c] += (p[0] == kKeyColour[0]) & (p[1] == kKeyColour[1]) & (p[2] == kKeyColour[2]);
    }
    for (int32_t k = 0; k < columns.blocks; ++k, out += 3) {
        const int64_t from = columns.first[k];
        const int64_t to = from + columns.count[k];
        uint64_t red = 0, green = 0, blue = 0, key = 0;
        for (int64_t c = from; c < to; ++c) {
            red += sums[3 * c];
            green += sums[3 * c + 1];
            blue += sums[3 * c + 2];
            key += keys[c];
        }
        // The sums hold the key pixels too; their own values come off.
        const uint64_t samples = static_cast<uint64_t>(span.rows) * columns.count[k];
        const uint64_t data = samples - key;
        if (key < data) {
            out[0] = static_cast<unsigned char>((red - key * kKeyColour[0]) / data);
            out[1] = static_cast<unsigned char>((green - key * kKeyColour[1]) / data);
            out[2] = static_cast<unsigned char>((blue - key * kKeyColour[2]) / data);
        } else {
            std::memcpy(out, kKeyColour, 3);
        }
    }
    return true;
}

bool GreyMedianRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch,
                   unsigned char* out) {
    const int64_t most = span.rows * columns.maxCount;
    if (most > kMaxMedianSamples || columns.maxCount > kMaxMedianColumns) return false;
    // Every block row is read 16 bytes at a time.
    if ((span.firstRow + span.rows - 1) * span.W + columns.reach - columns.maxCount + kLanes >
        span.W * span.H)
        return false;
    const int64_t stride = Padded(most) + kLanes;
    if (!scratch.Reserve(static_cast<size_t>(stride * kGroup))) return false;
    unsigned char* samples = static_cast<unsigned char*>(scratch.data());
    const unsigned char* from = span.source + span.firstRow * span.W;
    int64_t n[kGroup];
    for (int32_t k = 0; k < columns.blocks; k += kGroup) {
        const int blocks = static_cast<int>(std::min<int64_t>(kGroup, columns.blocks - k));
        for (int g = 0; g < blocks; ++g)
            n[g] = Gather(from + columns.first[k + g], span.W, span.rows, columns.count[k + g], samples + g * stride);
        MedianOf(samples, stride, n, blocks, out + k);
    }
    return true;
}

bool ColourMedianRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch,
                     unsigned char* out) {
    const int64_t most = span.rows * columns.maxCount;
    if (most > kMaxMedianSamples || columns.maxCount > kMaxMedianColumns) return false;
    // The grey level of every pixel the rows reach (with room for the last
    // row's 16-byte reads), then one block's levels.
    const int64_t reach = columns.reach;
    const int64_t levelBytes = span.rows * reach + kLanes;
    const int64_t stride = Padded(most) + kLanes;
    if (!scratch.Reserve(static_cast<size_t>(levelBytes + stride * kGroup))) return false;
    unsigned char* levels = static_cast<unsigned char*>(scratch.data());
    unsigned char* samples = levels + levelBytes;
    for (int64_t r = 0; r < span.rows; ++r) {
        const unsigned char* p = span.source + 3 * (span.firstRow + r) * span.W;
        unsigned char* level = levels + r * reach;
        for (int64_t c = 0; c < reach; ++c) {
            level[c] = static_cast<unsigned char>((p[3 * c] + p[3 * c + 1] + p[3 * c + 2]) / 3);
        }
    }
    int64_t n[kGroup];
    unsigned char medians[kGroup];
    for (int32_t k = 0; k < columns.blocks; k += kGroup) {
        const int blocks = static_cast<int>(std::min<int64_t>(kGroup, columns.blocks - k));
        for (int g = 0; g < blocks; ++g)
            n[g] = Gather(levels + columns.first[k + g], reach, span.rows, columns.count[k + g], samples + g * stride);
        MedianOf(samples, stride, n, blocks, medians);
        for (int g = 0; g < blocks; ++g) {
            const int32_t first = columns.first[k + g];
            const int32_t count = columns.count[k + g];
            // The colour is that of the last sample at the median level in
            // visiting order: search from the block's end.
            int64_t index = -1;
            for (int64_t r = span.rows - 1; r >= 0 && index < 0; --r) {
                const unsigned char* level = levels + r * reach;
                for (int32_t c = first + count - 1; c >= first; --c) {
                    if (level[c] == medians[g]) {
                        index = (span.firstRow + r) * span.W + c;
                        break;
                    }
                }
            }
            std::memcpy(out + 3 * (k + g), span.source + 3 * index, 3);
        }
    }
    return true;
}

}  // namespace kelimage_internal
