// Raw UYVY frames for the converter benchmarks: 320 x 240 (the converter's
// own size) unless given another.
#ifndef LUMBROOK_BENCH_FRAMES_H
#define LUMBROOK_BENCH_FRAMES_H

#include <random>
#include <vector>

namespace benchframes {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrameBytes = kWidth * kHeight * 2;
constexpr int kRgbBytes = kWidth * kHeight * 3;

// Like make_stream's first frame: colour bars over a luma ramp, with a
// white square in the corner.
inline std::vector<unsigned char> PatternFrame(int width = kWidth, int height = kHeight) {
    struct Yuv {
        int y, u, v;
    };
    static const Yuv bars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    std::vector<unsigned char> raw(static_cast<size_t>(width) * height * 2);
    unsigned char* p = raw.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2, p += 4) {
            Yuv px[2];
            for (int i = 0; i < 2; ++i) {
                const int xi = x + i;
                if (xi < width / 8 && y < height / 6)
                    px[i] = {235, 128, 128};
                else if (y < height / 2)
                    px[i] = bars[xi * 8 / width];
                else
                    px[i] = {16 + xi * 219 / (width - 1), 128, 128};
            }
            p[0] = static_cast<unsigned char>((px[0].u + px[1].u) / 2);
            p[1] = static_cast<unsigned char>(px[0].y);
            p[2] = static_cast<unsigned char>((px[0].v + px[1].v) / 2);
            p[3] = static_cast<unsigned char>(px[1].y);
        }
    }
    return raw;
}

inline std::vector<unsigned char> RandomFrame(int width = kWidth, int height = kHeight) {
    std::vector<unsigned char> raw(static_cast<size_t>(width) * height * 2);
    std::mt19937 rng(7);
    for (auto& b : raw) b = static_cast<unsigned char>(rng());
    return raw;
}

// The frame sizes of the per-size benchmarks: 320 x 240 and 1080p.
constexpr int kSizes[2][2] = {{320, 240}, {1920, 1080}};
// Pattern (random = false) or random bytes at size number `size`.
inline std::vector<unsigned char> FrameOf(bool random, int size) {
    const int w = kSizes[size][0], h = kSizes[size][1];
    return random ? RandomFrame(w, h) : PatternFrame(w, h);
}

}  // namespace benchframes

#endif  // LUMBROOK_BENCH_FRAMES_H
