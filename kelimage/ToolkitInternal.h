// What the toolkit's source files share: raster byte counts, checked
// multiplies and the clamping of coordinates. Not installed.
#ifndef KELIMAGE_TOOLKIT_INTERNAL_H
#define KELIMAGE_TOOLKIT_INTERNAL_H

#include <climits>
#include <cstdint>

namespace kelimage_internal {

// a * b, or false when a factor is negative or the product does not fit a
// signed 32-bit integer.
inline bool CheckedMultiply(int64_t a, int64_t b, int64_t* product) {
    if (a < 0 || b < 0) return false;
    if (a != 0 && b > INT32_MAX / a) return false;
    *product = a * b;
    return true;
}

// Byte count of a width x height raster of `channels` bytes a pixel, or -1
// when a size is negative or the count does not fit a signed 32-bit integer.
inline int64_t RasterBytes(int32_t width, int32_t height, int channels) {
    if (width < 0 || height < 0) return -1;
    const int64_t bytes = static_cast<int64_t>(width) * channels * height;
    return bytes > INT32_MAX ? -1 : bytes;
}

// Clamps one coordinate into 0 .. limit - 1, low end first.
inline int ClampCoordinate(int value, int limit) {
    if (value <= 0) value = 0;
    if (value >= limit - 1) value = limit - 1;
    return value;
}

}  // namespace kelimage_internal

#endif  // KELIMAGE_TOOLKIT_INTERNAL_H
