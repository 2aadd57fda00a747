// Interpolated chroma: the model on frames worked out by hand, the fast
// path's bytes against the model on every (U16, V16), and whole frames of
// every subsampled layout, siting, odd size and band against the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "YuvChroma.h"
#include "YuvFrame.h"

namespace {

using namespace lumbrook::yuv;
using Bytes = std::vector<uint8_t>;

constexpr Colour kStandard[] = {
    {Matrix::kBt601, Range::kLimited}, {Matrix::kBt601, Range::kFull},  {Matrix::kBt709, Range::kLimited},
    {Matrix::kBt709, Range::kFull},    {Matrix::kBt2020, Range::kLimited}, {Matrix::kBt2020, Range::kFull},
};

Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// A 4 x 4 yuv420p frame whose U plane is 0 64 / 128 255 and V plane 16 times
// less varied: the interpolated values by hand, each siting.
TEST(LinearChroma, TheModelOnAFrameWorkedOutByHand) {
    Bytes frame(16 + 4 + 4, 100);
    const uint8_t u[4] = {0, 64, 128, 255};
    for (int i = 0; i < 4; ++i) frame[16 + i] = u[i], frame[20 + i] = 128;
    FrameView view;
    ASSERT_EQ(ViewFrame(PixelFormat::kYuv420p, 4, 4, frame.data(), frame.size(), &view), Status::kOk);
    const struct {
        Siting siting;
        int x, y;
        int u16;
    } cases[] = {
        // topleft: co-sited both ways.
        {Siting::kTopLeft, 0, 0, 0},
        {Siting::kTopLeft, 1, 0, 8 * 0 + 8 * 64},
        {Siting::kTopLeft, 0, 1, 8 * 0 + 8 * 128},
        {Siting::kTopLeft, 1, 1, 4 * (0 + 64 + 128 + 255)},
        {Siting::kTopLeft, 3, 3, 16 * 255},  // past the edges the edge sample repeats
        // left: co-sited across, centred down (3/4 of its own row, 1/4 of the next or the last).
        {Siting::kLeft, 0, 0, 16 * 0},  // row -1 repeats row 0
        {Siting::kLeft, 0, 1, 12 * 0 + 4 * 128},
        {Siting::kLeft, 1, 1, 6 * (0 + 64) + 2 * (128 + 255)},
        {Siting::kLeft, 2, 2, 4 * (3 * 255 + 64)},
        // center: both centred.
        {Siting::kCenter, 1, 1, 9 * 0 + 3 * 64 + 3 * 128 + 1 * 255},
        {Siting::kCenter, 2, 2, 9 * 255 + 3 * 128 + 3 * 64 + 1 * 0},
        {Siting::kCenter, 0, 0, 16 * 0},
    };
    for (const auto& c : cases) {
        int u16 = -1, v16 = -1;
        InterpolatedChroma(view, c.siting, c.x, c.y, &u16, &v16);
        EXPECT_EQ(u16, c.u16) << SitingName(c.siting) << " " << c.x << "," << c.y;
        EXPECT_EQ(v16, 16 * 128);
    }
    // Integer codes give YuvFrame.h's bytes.
    for (Colour colour : kStandard) {
        for (int y : {0, 16, 100, 235, 255}) {
            for (int code : {0, 16, 77, 128, 240, 255}) {
                uint8_t a[3], b[3];
                PixelBytes(colour, static_cast<uint8_t>(y), static_cast<uint8_t>(code), static_cast<uint8_t>(255 - code), a);
                PixelBytes16(colour, y, 16 * code, 16 * (255 - code), b);
                EXPECT_EQ(std::vector<uint8_t>(a, a + 3), std::vector<uint8_t>(b, b + 3));
            }
        }
    }
}

// The fast path's kernels (the scalar twin's tables, the AVX2 double forms)
// give the model's bytes for every (U16, V16) of every standard matrix and
// range, with a luma that runs through all 256 codes along the way and the
// two extremes at each point (sampled under emulation).
TEST(LinearChroma, FastPathGivesTheModelsBytesOnAllInputs) {
#if defined(__aarch64__)
    constexpr int kStep = 31;
#else
    constexpr int kStep = 1;
#endif
    for (Colour colour : kStandard) {
        SCOPED_TRACE(std::string(MatrixName(colour.matrix)) + " " + RangeName(colour.range));
        int failures = 0;
        constexpr int kRow = 4081;
        std::vector<int> luma(2 * kRow), us(2 * kRow), vs(2 * kRow);
        Bytes model(6 * kRow), fast(6 * kRow);
        for (int u = 0; u <= 4080 && failures < 5; u += kStep) {
            for (int v = 0; v <= 4080; ++v) {
                const int ys[2] = {(u * 7 + v) & 255, (u + v * 3) % 2 == 0 ? 0 : 255};
                for (int k = 0; k < 2; ++k) {
                    const int i = 2 * v + k;
                    luma[i] = ys[k], us[i] = u, vs[i] = v;
                    PixelBytes16(colour, ys[k], u, v, &model[3 * i]);
                }
            }
            for (Kernel kernel : {Kernel::kScalar, Kernel::kAvx2}) {
                if (!KernelAvailable(kernel)) continue;
                internal::LinearChunkBytes(kernel, colour, luma.data(), us.data(), vs.data(), 2 * kRow, fast.data());
                for (int i = 0; i < 2 * kRow && failures < 5; ++i) {
                    if (std::memcmp(&fast[3 * i], &model[3 * i], 3) != 0) {
                        ADD_FAILURE() << KernelName(kernel) << " Y " << luma[i] << " U16 " << u << " V16 " << vs[i];
                        ++failures;
                    }
                }
            }
        }
    }
}

// Whole frames (by every kernel) and bands of every subsampled layout,
// siting and odd size against the model pixel by pixel; 4:4:4 and gray as
// the nearest rule.
TEST(LinearChroma, FramesOfEveryLayoutSitingAndSizeAreTheModels) {
    const int kSizes[][2] = {{1, 1}, {2, 2}, {3, 5}, {33, 17}, {47, 4}, {1030, 3}};
    for (PixelFormat f : kAllPixelFormats) {
        for (const auto& size : kSizes) {
            const int width = size[0], height = size[1];
            const Bytes frame = RandomBytes(FrameBytes(f, width, height), static_cast<unsigned>(width * 7 + height));
            FrameView view;
            ASSERT_EQ(ViewFrame(f, width, height, frame.data(), frame.size(), &view), Status::kOk);
            const size_t row = static_cast<size_t>(width) * OutputChannels(f);
            for (Siting siting : {Siting::kLeft, Siting::kCenter, Siting::kTopLeft}) {
                for (Colour colour : {kStandard[0], kStandard[3], kStandard[4]}) {
                    colour.siting = siting;
                    Colour nearest = colour;
                    colour.chroma = Chroma::kLinear;
                    SCOPED_TRACE(std::string(PixelFormatName(f)) + " " + std::to_string(width) + "x" + std::to_string(height) +
                                 " " + SitingName(siting) + " " + MatrixName(colour.matrix) + " " + RangeName(colour.range));
                    Bytes expected(row * height);
                    if (internal::Subsampled(f)) {
                        for (int y = 0; y < height; ++y) {
                            for (int x = 0; x < width; ++x) {
                                int u16, v16;
                                InterpolatedChroma(view, siting, x, y, &u16, &v16);
                                int yv;  // the pixel's luma, from its layout
                                if (f == PixelFormat::kUyvy422) yv = view.plane[0][y * view.stride[0] + 4 * (x / 2) + 1 + 2 * (x & 1)];
                                else if (f == PixelFormat::kYuyv422 || f == PixelFormat::kYvyu422)
                                    yv = view.plane[0][y * view.stride[0] + 4 * (x / 2) + 2 * (x & 1)];
                                else yv = view.plane[0][y * view.stride[0] + x];
                                PixelBytes16(colour, yv, u16, v16, &expected[y * row + 3 * x]);
                            }
                        }
                    } else {
                        ASSERT_EQ(ConvertRowsWith(Kernel::kScalar, view, nearest, 0, height, expected.data(), row), Status::kOk);
                    }
                    for (Kernel kernel : kAllKernels) {
                        if (!KernelAvailable(kernel)) continue;
                        Bytes whole(row * height);
                        ASSERT_EQ(ConvertRowsWith(kernel, view, colour, 0, height, whole.data(), row), Status::kOk);
                        EXPECT_TRUE(whole == expected) << KernelName(kernel);
                    }
                    // Bands of one and of two rows, in reverse order.
                    for (int band : {1, 2}) {
                        Bytes banded(row * height);
                        for (int first = (height - 1) / band * band; first >= 0; first -= band)
                            ASSERT_EQ(ConvertRows(view, colour, first, std::min(band, height - first), &banded[first * row], row),
                                      Status::kOk);
                        EXPECT_TRUE(banded == expected) << "bands of " << band;
                    }
                }
            }
        }
    }
}

}  // namespace
