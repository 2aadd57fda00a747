// Raw 320 x 240 UYVY frames for the converter benchmarks.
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
inline std::vector<unsigned char> PatternFrame() {
    struct Yuv {
        int y, u, v;
    };
    static const Yuv bars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    std::vector<unsigned char> raw(kFrameBytes);
    unsigned char* p = raw.data();
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; x += 2, p += 4) {
            Yuv px[2];
            for (int i = 0; i < 2; ++i) {
                const int xi = x + i;
                if (xi < 40 && y < 40)
                    px[i] = {235, 128, 128};
                else if (y < kHeight / 2)
                    px[i] = bars[xi * 8 / kWidth];
                else
                    px[i] = {16 + xi * 219 / (kWidth - 1), 128, 128};
            }
            p[0] = static_cast<unsigned char>((px[0].u + px[1].u) / 2);
            p[1] = static_cast<unsigned char>(px[0].y);
            p[2] = static_cast<unsigned char>((px[0].v + px[1].v) / 2);
            p[3] = static_cast<unsigned char>(px[1].y);
        }
    }
    return raw;
}

inline std::vector<unsigned char> RandomFrame() {
    std::vector<unsigned char> raw(kFrameBytes);
    std::mt19937 rng(7);
    for (auto& b : raw) b = static_cast<unsigned char>(rng());
    return raw;
}

}  // namespace benchframes

#endif  // LUMBROOK_BENCH_FRAMES_H
