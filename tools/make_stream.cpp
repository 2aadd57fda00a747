// make_stream: writes a raw UYVY 4:2:2 stream of 320 x 240 frames, a moving
// test pattern, for trying Lumbrook without a capture.
//
//   make_stream OUT [FRAMES]     (FRAMES defaults to 30)
//
// The pattern: colour bars on the top half, a luma ramp below them, and a
// white square that moves one step a frame; each frame differs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Yuv {
    unsigned char y, u, v;
};

// Studio-range colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

Yuv PixelAt(int x, int y, int frame) {
    const int squareX = (frame * 7) % (kWidth - 40);
    const int squareY = (frame * 3) % (kHeight - 40);
    if (x >= squareX && x < squareX + 40 && y >= squareY && y < squareY + 40) return {235, 128, 128};
    if (y < kHeight / 2) return kBars[(x * 8 / kWidth + frame / 10) % 8];
    const int ramp = 16 + ((x + frame * 2) % kWidth) * 219 / (kWidth - 1);
    return {static_cast<unsigned char>(ramp), 128, 128};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_stream OUT [FRAMES]\n");
        return 2;
    }
    long frames = 30;
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        frames = std::strtol(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || frames < 0 || frames > 1000000) {
            std::fprintf(stderr, "make_stream: FRAMES must be a whole number from 0 to 1000000: %s\n", argv[2]);
            return 2;
        }
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "make_stream: can't create %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<unsigned char> frame(kWidth * kHeight * 2);
    for (long f = 0; f < frames; ++f) {
        unsigned char* p = frame.data();
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; x += 2, p += 4) {
                const Yuv left = PixelAt(x, y, static_cast<int>(f));
                const Yuv right = PixelAt(x + 1, y, static_cast<int>(f));
                p[0] = static_cast<unsigned char>((left.u + right.u) / 2);
                p[1] = left.y;
                p[2] = static_cast<unsigned char>((left.v + right.v) / 2);
                p[3] = right.y;
            }
        }
        if (std::fwrite(frame.data(), frame.size(), 1, out) != 1) {
            std::fprintf(stderr, "make_stream: can't write %s: %s\n", argv[1], std::strerror(errno));
            std::fclose(out);
            return 1;
        }
    }
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "make_stream: can't write %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
