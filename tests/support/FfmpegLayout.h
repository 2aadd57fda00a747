// Where ffmpeg's rawvideo puts each pixel's bytes, worked out from its
// layouts (not from the library's geometry), and a frame's picture by the
// library's plain per-pixel rule: the reference of the frame tests.
#ifndef LUMBROOK_FFMPEG_LAYOUT_H
#define LUMBROOK_FFMPEG_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "YuvFrame.h"

namespace testsupport {

using lumbrook::yuv::Colour;
using lumbrook::yuv::PixelFormat;

// Where pixel (x, y)'s Y, U and V bytes lie in a contiguous frame, worked
// out here from ffmpeg's layouts (not from the library's geometry).
struct Offsets {
    size_t y, u, v;
};
inline Offsets Locate(PixelFormat f, int width, int height, int x, int y) {
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const size_t cw = (w + 1) / 2;
    const bool half = f == PixelFormat::kYuv420p || f == PixelFormat::kNv12 || f == PixelFormat::kNv21;
    const size_t ch = half ? (h + 1) / 2 : h;
    const size_t cy = half ? static_cast<size_t>(y) / 2 : static_cast<size_t>(y);
    const size_t luma = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    const size_t group = static_cast<size_t>(y) * 4 * cw + 4 * static_cast<size_t>(x / 2);  // rows of whole pairs
    const size_t odd = static_cast<size_t>(x & 1);
    switch (f) {
        case PixelFormat::kUyvy422:
            return {group + 1 + 2 * odd, group, group + 2};
        case PixelFormat::kYuyv422:
            return {group + 2 * odd, group + 1, group + 3};
        case PixelFormat::kYvyu422:
            return {group + 2 * odd, group + 3, group + 1};
        case PixelFormat::kYuv420p:
        case PixelFormat::kYuv422p: {
            const size_t c = w * h + cy * cw + static_cast<size_t>(x / 2);
            return {luma, c, c + cw * ch};
        }
        case PixelFormat::kNv12:
        case PixelFormat::kNv16:
        case PixelFormat::kNv21: {
            const size_t c = w * h + cy * 2 * cw + 2 * static_cast<size_t>(x / 2);
            return f == PixelFormat::kNv21 ? Offsets{luma, c + 1, c} : Offsets{luma, c, c + 1};
        }
        case PixelFormat::kYuv444p:
            return {luma, w * h + luma, 2 * w * h + luma};
        default:  // gray
            break;
    }
    return {luma, luma, luma};
}

// The frame's bytes by the per-pixel rule, pixel by pixel.
inline std::vector<uint8_t> Reference(PixelFormat f, int width, int height, const std::vector<uint8_t>& frame, Colour colour) {
    const int channels = lumbrook::yuv::OutputChannels(f);
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Offsets o = Locate(f, width, height, x, y);
            uint8_t* px = &out[(static_cast<size_t>(y) * width + x) * channels];
            if (f == PixelFormat::kGray)
                *px = lumbrook::yuv::GreyByte(colour, frame[o.y]);
            else
                lumbrook::yuv::PixelBytes(colour, frame[o.y], frame[o.u], frame[o.v], px);
        }
    }
    return out;
}

}  // namespace testsupport

#endif  // LUMBROOK_FFMPEG_LAYOUT_H
