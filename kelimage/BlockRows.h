// Row kernels of the downscalers: one picture row of blocks at a time,
// walking each source row of the row's blocks once. The walk in
// Resample.cpp hands a picture row to them only when its samples need no
// limiting to the last pixel and every block row starts at r * W plus the
// truncated start edge; the other rows take the general block walk. Not
// installed.
#ifndef KELIMAGE_BLOCK_ROWS_H
#define KELIMAGE_BLOCK_ROWS_H

#include <cstddef>
#include <cstdint>

namespace kelimage_internal {

// The column blocks of a picture row, the same for every row: block k
// covers `count[k]` columns from `first[k]` = trunc(start[k]).
class ColumnBlocks {
public:
    ColumnBlocks() = default;
    ~ColumnBlocks();
    ColumnBlocks(const ColumnBlocks&) = delete;
    ColumnBlocks& operator=(const ColumnBlocks&) = delete;

    // The blocks of W source columns into `pictureWidth` output columns,
    // their edges advanced as 32-bit floats. False when memory runs out.
    bool Build(int32_t W, int32_t pictureWidth);

    const float* start = nullptr;
    const int32_t* first = nullptr;
    const int32_t* count = nullptr;
    int32_t blocks = 0;
    int64_t reach = 0;        // the largest first[k] + count[k]
    int32_t maxCount = 0;     // the largest count[k]
    // Blocks 0 .. nearZero - 1 start below 4.0: for them the double sum
    // r * W + start can round up to the next whole number, so they are
    // checked row by row (RowStartsExact). From 4.0 on the float's spacing
    // (2^-21 or more) is no finer than that of the sum, which stays below
    // 2^32, so the sum is exact and truncates to r * W + first.
    int32_t nearZero = 0;

    // True when every block row r of [firstRow, firstRow + rows) starts at
    // r * W + first[k] for all blocks.
    bool RowStartsExact(int64_t W, int64_t firstRow, int64_t rows) const;

private:
    void* memory_ = nullptr;
};

// The rows of one picture row: `rows` source rows from `firstRow`, each
// read at its start (r * W) for `reach` pixels.
struct BlockRowSpan {
    const unsigned char* source;  // the source raster, W x H pixels
    int64_t W, H;
    int64_t firstRow;
    int64_t rows;
};

// Scratch the kernels share, sized for the largest call; false when
// memory runs out.
class RowScratch {
public:
    RowScratch() = default;
    ~RowScratch();
    RowScratch(const RowScratch&) = delete;
    RowScratch& operator=(const RowScratch&) = delete;
    bool Reserve(size_t bytes);
    void* data() const { return memory_; }

private:
    void* memory_ = nullptr;
    size_t size_ = 0;
};

// Key-colour-aware mean of every block of the picture row into `out`
// (pictureWidth colour pixels), by per-column sums of each source row.
bool MeanRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch, unsigned char* out);

// Grey median of every block of the picture row into `out`.
bool GreyMedianRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch,
                   unsigned char* out);

// Colour median by grey level of every block of the picture row into `out`.
bool ColourMedianRow(const BlockRowSpan& span, const ColumnBlocks& columns, RowScratch& scratch,
                     unsigned char* out);

}  // namespace kelimage_internal

#endif  // KELIMAGE_BLOCK_ROWS_H
