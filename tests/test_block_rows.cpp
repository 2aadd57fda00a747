// The downscalers' row kernels decide which picture rows they may take;
// the rows they leave go to the block walk, whose results the model tests
// check. Here: a block row whose first index the double sum r * W + start
// rounds up to the next whole number is left to the block walk.
#include <gtest/gtest.h>

#include <cstdint>

#include "BlockRows.h"

namespace {

using kelimage_internal::ColumnBlocks;

TEST(ColumnBlocks, EdgesCountsAndReach) {
    ColumnBlocks columns;
    ASSERT_TRUE(columns.Build(320, 100));  // ratio 3.2, drifting edges
    EXPECT_EQ(columns.first[4], 12);
    EXPECT_EQ(columns.count[4], 4);        // 12 .. 15, the end edge exactly 16
    EXPECT_EQ(columns.count[9], 5);        // 28 .. 32, the end edge 32.0000038
    EXPECT_EQ(columns.first[10], 32);
    EXPECT_EQ(columns.first[99] + columns.count[99], 321);  // column 320 reads on
    EXPECT_EQ(columns.reach, 321);
    EXPECT_EQ(columns.nearZero, 2);        // start edges 0 and 3.2
}

TEST(ColumnBlocks, RowStartsThatRoundUpAreLeftToTheBlockWalk) {
    // Three columns into 141: the start edge of block 47 drifts to
    // 0.99999994, one float step below 1, a bit that a double sum with
    // r * W of 2^30 or more cannot hold.
    ColumnBlocks columns;
    ASSERT_TRUE(columns.Build(3, 141));
    const int32_t nearOne = 47;
    ASSERT_EQ(columns.start[nearOne], 0.99999994f);
    ASSERT_EQ(columns.first[nearOne], 0);
    const int64_t W = 3;
    const int64_t bigRow = (int64_t{1} << 31) / W;  // r * W just below 2^31
    const double sum = static_cast<double>(bigRow * W) + static_cast<double>(columns.start[nearOne]);
    ASSERT_EQ(static_cast<int64_t>(sum), bigRow * W + 1);  // the case in point
    EXPECT_FALSE(columns.RowStartsExact(W, bigRow, 1));
    EXPECT_TRUE(columns.RowStartsExact(W, 0, 100));
}

}  // namespace
