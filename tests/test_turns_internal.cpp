// The moves of whole pixels (Turns.h) for every byte width a pixel may
// have, 16-bit grey and colour (2 and 6 bytes) and a width no kernel is
// made for (5) among them: each result pixel is the source pixel the
// plain rule names, for any run of result rows, from sources whose rows
// are padded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Turns.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kelimage_internal::MoveSource;

// Where result pixel (x, y) of a move of a w x h source comes from.
void SourceOf(int move, int32_t w, int32_t h, int32_t x, int32_t y, int32_t* sx, int32_t* sy) {
    switch (move) {
        case 0: *sx = x; *sy = y; break;                  // a copy
        case 1: *sx = y; *sy = h - 1 - x; break;          // pamflip -cw
        case 2: *sx = w - 1 - x; *sy = h - 1 - y; break;  // pamflip -r180
        case 3: *sx = w - 1 - y; *sy = x; break;          // pamflip -ccw
        default: *sx = x; *sy = h - 1 - y; break;         // pamflip -tb
    }
}

// Rows [first, first + count) of a move by the plain rule, pixel by pixel.
Bytes Plain(const MoveSource& s, int move, int32_t first, int32_t count) {
    const bool across = move == 1 || move == 3;
    const int32_t outW = across ? s.height : s.width;
    Bytes out(static_cast<size_t>(outW) * count * s.pixelBytes);
    for (int32_t y = first; y < first + count; ++y)
        for (int32_t x = 0; x < outW; ++x) {
            int32_t sx = 0, sy = 0;
            SourceOf(move, s.width, s.height, x, y, &sx, &sy);
            std::memcpy(&out[(static_cast<size_t>(y - first) * outW + x) * s.pixelBytes],
                        s.data + static_cast<size_t>(sy) * s.rowBytes + static_cast<size_t>(sx) * s.pixelBytes,
                        s.pixelBytes);
        }
    return out;
}

Bytes Moved(const MoveSource& s, int move, int32_t first, int32_t count) {
    const bool across = move == 1 || move == 3;
    const int32_t outW = across ? s.height : s.width;
    // One byte past the rows, which no move may touch.
    Bytes out(static_cast<size_t>(outW) * count * s.pixelBytes + 1, 0x5a);
    if (move <= 3)
        kelimage_internal::TurnRows(s, move, first, count, out.data());
    else
        kelimage_internal::FlipRows(s, first, count, out.data());
    EXPECT_EQ(out.back(), 0x5a);
    out.pop_back();
    return out;
}

TEST(Turns, EveryPixelWidthAndRunOfRowsFollowsThePlainRule) {
    std::mt19937 random(27);
    // Sides across a tile's edge and on it, single rows and columns.
    const std::vector<std::pair<int32_t, int32_t>> sizes = {{1, 1}, {1, 70}, {70, 1}, {64, 64}, {65, 129}, {131, 3}};
    for (const size_t pixelBytes : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{6}}) {
        for (const auto& size : sizes) {
            const int32_t w = size.first, h = size.second;
            const size_t padding = 7;
            const size_t rowBytes = static_cast<size_t>(w) * pixelBytes + padding;
            Bytes raster(rowBytes * h);
            for (auto& b : raster) b = static_cast<unsigned char>(random());
            const MoveSource source{raster.data(), w, h, rowBytes, pixelBytes};
            for (int move = 0; move <= 4; ++move) {
                const int32_t rows = move == 1 || move == 3 ? w : h;
                SCOPED_TRACE(std::to_string(pixelBytes) + " bytes a pixel, " + std::to_string(w) + "x" +
                             std::to_string(h) + ", move " + std::to_string(move));
                EXPECT_EQ(Moved(source, move, 0, rows), Plain(source, move, 0, rows));
                // A run of rows that starts and ends inside tiles.
                if (rows > 2) {
                    EXPECT_EQ(Moved(source, move, 1, rows - 2), Plain(source, move, 1, rows - 2));
                }
                EXPECT_EQ(Moved(source, move, rows - 1, 1), Plain(source, move, rows - 1, 1));
            }
        }
    }
}

TEST(Turns, TurnedSizeSwapsTheSidesOfAQuarterTurn) {
    const MoveSource source{nullptr, 7, 3, 7, 1};
    int32_t w = 0, h = 0;
    for (int turns = 0; turns <= 3; ++turns) {
        kelimage_internal::TurnedSize(source, turns, &w, &h);
        EXPECT_EQ(w, turns % 2 ? 3 : 7);
        EXPECT_EQ(h, turns % 2 ? 7 : 3);
    }
}

}  // namespace
