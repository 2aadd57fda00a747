// The lossless moves of whole pixels: quarter turns and the top-to-bottom
// flip, for pixels of any byte width (grey 1, colour 3, and the 2 and 6
// bytes of 16-bit samples). Not installed.
#ifndef KELIMAGE_TURNS_H
#define KELIMAGE_TURNS_H

#include <cstddef>
#include <cstdint>

namespace kelimage_internal {

// A source raster for the moves: `height` rows of `width` pixels of
// `pixelBytes` bytes each, `rowBytes` bytes from one row's start to the next.
struct MoveSource {
    const unsigned char* data;
    int32_t width;
    int32_t height;
    size_t rowBytes;
    size_t pixelBytes;
};

// The width and height of the source turned clockwise by `quarterTurns`
// (0 .. 3) quarter turns.
inline void TurnedSize(const MoveSource& source, int quarterTurns, int32_t* width, int32_t* height) {
    const bool across = quarterTurns % 2 != 0;
    *width = across ? source.height : source.width;
    *height = across ? source.width : source.height;
}

// Rows [first, first + count) of the source turned clockwise by
// `quarterTurns` (0 .. 3) quarter turns, as pamflip -cw (1), -r180 (2) and
// -ccw (3) make them, written one after another into `out` with no gap
// (TurnedSize's width * pixelBytes bytes a row). A quarter turn walks the
// result in tiles of kTurnTile rows by kTurnTileColumns columns, so that
// the source rows a tile reads (one a result column) and the result rows
// it writes stay in the cache together.
void TurnRows(const MoveSource& source, int quarterTurns, int32_t first, int32_t count, unsigned char* out);

// Rows [first, first + count) of the source flipped top to bottom
// (pamflip -tb): result row y is source row height - 1 - y.
void FlipRows(const MoveSource& source, int32_t first, int32_t count, unsigned char* out);

// The tiles of a quarter turn: result rows and result columns a tile. A
// tile's source is kTurnTileColumns cache lines or so (16 KiB), which
// every result row of the tile reads on from where the last left off.
constexpr int32_t kTurnTile = 64;
constexpr int32_t kTurnTileColumns = 256;

}  // namespace kelimage_internal

#endif  // KELIMAGE_TURNS_H
