// The fit into a box (KelFitSize, KelResizeFit, KelResizeFitBands and the
// C++ layer's forms): its size rule, and its pixels against the padded
// fit-to-size frame of KelResizeBands with the padding cut away.
#include <gtest/gtest.h>

#include <kelimage/Image.h>
#include <kelimage/KelImageCore.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct RecordDeleter {
    void operator()(KelImage* image) const { FreeKelImage(image); }
};
using Record = std::unique_ptr<KelImage, RecordDeleter>;

// A source of random pixels; colour ones with a patch of the key colour,
// which the mean leaves out.
Record RandomPicture(KelKind kind, int32_t width, int32_t height, unsigned seed) {
    KelImage* made = nullptr;
    EXPECT_EQ(KelAllocImage(kind, width, height, &made), KEL_OK);
    Record picture(made);
    std::mt19937 random(seed);
    const size_t bytes = static_cast<size_t>(width) * height * kind;
    for (size_t i = 0; i < bytes; ++i) picture->data[i] = static_cast<unsigned char>(random());
    if (kind == KEL_COLOUR) {
        for (int32_t y = 0; y < height / 2; ++y)
            for (int32_t x = 0; x < width / 3; ++x) {
                unsigned char* pixel = picture->data + 3 * (static_cast<size_t>(y) * width + x);
                pixel[0] = 0, pixel[1] = 0, pixel[2] = 255;
            }
    }
    return picture;
}

Bytes Rows(const KelImage* image, int channels, int32_t x0, int32_t y0, int32_t width, int32_t height) {
    Bytes rows;
    for (int32_t y = y0; y < y0 + height; ++y) {
        const unsigned char* row = image->data + (static_cast<size_t>(y) * image->width + x0) * channels;
        rows.insert(rows.end(), row, row + static_cast<size_t>(width) * channels);
    }
    return rows;
}

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The fit of a W x H source into boxW x boxH: the size the fit must have,
// worked out by hand, with the reason in the comment.
TEST(FitSize, WorkedSizes) {
    const struct {
        int32_t W, H, boxW, boxH, width, height;
    } cases[] = {
        {1280, 720, 160, 160, 160, 90},    // wide in a square: width binds, 160 * 720 / 1280 = 90
        {1280, 720, 0, 100, 178, 100},     // height alone: ceil(100 * 1280 / 720) = 178, 178 * 720 / 1280 = 100.1
        {1280, 720, 400, 100, 178, 100},   // height binds first
        {720, 1280, 160, 0, 160, 285},     // tall, width alone: ceil(160 * 1280 / 720) = 285
        {720, 1280, 160, 160, 90, 160},    // tall in a square: height binds
        {720, 1280, 90, 1000, 90, 160},    // width binds: ceil(90 * 1280 / 720) = 160
        {100, 100, 40, 30, 30, 30},        // square source: the smaller box side
        {100, 100, 0, 7, 7, 7},
        {7, 3, 100, 2, 5, 2},              // ceil(2 * 7 / 3) = 5 (6 x 2 would fit too, but is 3:1)
        {7, 3, 5, 2, 5, 2},
        {7, 3, 4, 2, 4, 1},                // width binds: 4 * 3 / 7 = 1.7
        {13, 7, 26, 0, 26, 14},            // enlargement, exactly twice
        {13, 7, 1000, 1000, 1000, 538},    // 1000 * 7 / 13 = 538.46
        {40, 2, 10, 10, 10, 1},            // 10 * 2 / 40 = 0.5: one row all the same
        {2, 40, 0, 10, 1, 10},
        {1, 1, 5, 3, 3, 3},
        {3, 2, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Size(c.W, c.H) + " into " + Size(c.boxW, c.boxH));
        int32_t width = -1, height = -1;
        ASSERT_EQ(KelFitSize(c.W, c.H, c.boxW, c.boxH, &width, &height), KEL_OK);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// Over many random shapes and boxes: the fit lies in the box, meets one of
// its sides, is within a pixel of the source's aspect ratio on the other,
// and is the picture of a fit-to-size frame (a square of the fit's side
// along the source's longer side; a square source counts its width).
TEST(FitSize, FitsTheBoxKeepsTheAspectAndIsAFramesPicture) {
    std::mt19937 random(27);
    const auto below = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    for (int i = 0; i < 20000; ++i) {
        const int32_t W = 1 + below(i % 2 ? 50 : 5000), H = 1 + below(i % 3 ? 50 : 5000);
        int32_t boxW = below(i % 5 ? 300 : 100000), boxH = below(i % 7 ? 300 : 100000);
        if (i % 11 == 0) boxW = 0;
        if (boxW == 0 && boxH == 0) boxH = 1;
        SCOPED_TRACE(Size(W, H) + " into " + Size(boxW, boxH));
        int32_t width = 0, height = 0;
        ASSERT_EQ(KelFitSize(W, H, boxW, boxH, &width, &height), KEL_OK);
        ASSERT_GE(width, 1);
        ASSERT_GE(height, 1);
        if (boxW > 0) {
            ASSERT_LE(width, boxW);
        }
        if (boxH > 0) {
            ASSERT_LE(height, boxH);
        }
        // The side that meets the box, and the other within a pixel of
        // the exact ratio (or 1 where the exact one is below 1).
        const double exactHeight = static_cast<double>(width) * H / W, exactWidth = static_cast<double>(height) * W / H;
        const bool byWidth = width == boxW && std::fabs(height - exactHeight) < 1;
        const bool byHeight = height == boxH && std::fabs(width - exactWidth) < 1;
        ASSERT_TRUE(byWidth || byHeight) << width << "x" << height;
        if (W >= H) {
            ASSERT_EQ(height, std::max<int64_t>(1, int64_t{width} * H / W));
        } else {
            ASSERT_EQ(width, std::max<int64_t>(1, int64_t{height} * W / H));
        }
    }
}

TEST(FitSize, RefusesWhatHasNoFit) {
    const struct {
        int32_t W, H, boxW, boxH;
        KelStatus status;
    } cases[] = {
        {0, 5, 3, 3, KEL_BAD_ARGUMENT},          {5, 0, 3, 3, KEL_BAD_ARGUMENT},
        {-1, 5, 3, 3, KEL_BAD_ARGUMENT},         {5, 5, 0, 0, KEL_BAD_ARGUMENT},
        {5, 5, -1, 3, KEL_BAD_ARGUMENT},         {5, 5, 3, -1, KEL_BAD_ARGUMENT},
        {INT32_MAX, 1, 0, 2, KEL_TOO_LARGE},     // ceil(2 * (2^31 - 1)) wide
        {1, INT32_MAX, 2, 0, KEL_TOO_LARGE},
        {INT32_MAX, INT32_MAX, INT32_MAX, 0, KEL_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Size(c.W, c.H) + " into " + Size(c.boxW, c.boxH));
        int32_t width = -1, height = -1;
        EXPECT_EQ(KelFitSize(c.W, c.H, c.boxW, c.boxH, &width, &height), c.status);
        if (c.status != KEL_OK) {
            EXPECT_EQ(Size(width, height), "0x0");
        }
    }
    int32_t width = 0;
    EXPECT_EQ(KelFitSize(5, 5, 3, 3, &width, nullptr), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelFitSize(5, 5, 3, 3, nullptr, &width), KEL_BAD_ARGUMENT);
}

// The fit's pixels are those of KelResizeBands' padded frame for a square of
// the fit's long side (its one side given, the other 0), with the padding
// cut away: the frame's margin is checked to be all 0 and exactly where the
// frame rule puts it (columns from floor(s * W / H) on for a tall source,
// rows from floor(s * H / W) on for a wide or square one), and the rest is
// the fit byte for byte; the fit is also KelResizeBands to its own size.
// Every kind and method, on one thread and on several.
TEST(ResizeFit, PixelsAreThoseOfThePaddedFrameWithoutItsPadding) {
    const int32_t sources[][2] = {{37, 23}, {23, 37}, {29, 29}, {13, 7}, {7, 13}, {3, 2}, {40, 2}, {2, 40}, {1, 1}};
    const int32_t boxes[][2] = {{16, 16}, {20, 8}, {8, 20}, {16, 0}, {0, 16}, {100, 80}, {1, 1}, {7, 5}, {5, 200}};
    const struct {
        KelKind kind;
        KelResizeMethod method;
        const char* name;
    } methods[] = {{KEL_GREY, KEL_RESIZE_MEDIAN, "grey median"},
                   {KEL_GREY, KEL_RESIZE_MEAN, "grey mean"},
                   {KEL_COLOUR, KEL_RESIZE_MEDIAN, "colour median"},
                   {KEL_COLOUR, KEL_RESIZE_MEAN, "colour mean"}};
    int framesCompared = 0;
    for (const auto& m : methods) {
        for (const auto& s : sources) {
            const Record source = RandomPicture(m.kind, s[0], s[1], static_cast<unsigned>(s[0] * 100 + s[1]));
            const int32_t W = s[0], H = s[1];
            for (const auto& b : boxes) {
                for (int jobs : {1, 3}) {
                    SCOPED_TRACE(std::string(m.name) + " " + Size(W, H) + " into " + Size(b[0], b[1]) + " on " +
                                 std::to_string(jobs) + " jobs");
                    int32_t width = 0, height = 0;
                    ASSERT_EQ(KelFitSize(W, H, b[0], b[1], &width, &height), KEL_OK);
                    KelBands bands = KelDefaultBands();
                    bands.jobs = jobs;
                    bands.bandRows = jobs == 1 ? 0 : 2;
                    KelImage* made = nullptr;
                    ASSERT_EQ(KelResizeFitBands(source.get(), m.kind, m.method, b[0], b[1], &bands, &made), KEL_OK);
                    const Record fit(made);
                    ASSERT_EQ(Size(fit->width, fit->height), Size(width, height));
                    const Bytes pixels = Rows(fit.get(), m.kind, 0, 0, width, height);

                    ASSERT_EQ(KelResizeBands(source.get(), m.kind, m.method, width, height, &bands, &made), KEL_OK);
                    const Record plain(made);
                    EXPECT_TRUE(Rows(plain.get(), m.kind, 0, 0, width, height) == pixels);

                    // The frame of the square of side `side`, given as one side.
                    const bool wide = W >= H;
                    const int32_t side = wide ? width : height;
                    const int64_t across = int64_t{side} * (wide ? H : W) / (wide ? W : H);
                    if (across == 0) continue;  // the frame has no picture; the fit keeps one row
                    ASSERT_EQ(KelResizeBands(source.get(), m.kind, m.method, wide ? side : 0, wide ? 0 : side, &bands,
                                             &made),
                              KEL_OK);
                    const Record frame(made);
                    ASSERT_EQ(Size(frame->width, frame->height), Size(side, side));
                    const int32_t pictureW = wide ? side : static_cast<int32_t>(across);
                    const int32_t pictureH = wide ? static_cast<int32_t>(across) : side;
                    ASSERT_EQ(Size(pictureW, pictureH), Size(width, height));
                    const Bytes margin = wide ? Rows(frame.get(), m.kind, 0, pictureH, side, side - pictureH)
                                              : Rows(frame.get(), m.kind, pictureW, 0, side - pictureW, side);
                    EXPECT_TRUE(std::all_of(margin.begin(), margin.end(), [](unsigned char v) { return v == 0; }));
                    EXPECT_TRUE(Rows(frame.get(), m.kind, 0, 0, pictureW, pictureH) == pixels);
                    ++framesCompared;
                }
            }
        }
    }
    // Every method compared most shapes with their frames.
    EXPECT_GT(framesCompared, 4 * 2 * 60);
}

TEST(ResizeFit, RefusalsLeaveNoRecord) {
    const Record grey = RandomPicture(KEL_GREY, 6, 4, 1);
    const Record colour = RandomPicture(KEL_COLOUR, 6, 4, 2);
    unsigned char pixel[3] = {1, 2, 3};
    const KelImage empty = {0, 4, pixel, 0};
    const struct {
        const KelImage* source;
        KelKind kind;
        int method;
        int32_t boxW, boxH;
        KelStatus status;
    } cases[] = {
        {nullptr, KEL_GREY, KEL_RESIZE_MEDIAN, 3, 3, KEL_BAD_ARGUMENT},
        {&empty, KEL_GREY, KEL_RESIZE_MEDIAN, 3, 3, KEL_BAD_ARGUMENT},
        {grey.get(), KEL_GREY, KEL_RESIZE_MEDIAN, 0, 0, KEL_BAD_ARGUMENT},
        {grey.get(), KEL_GREY, KEL_RESIZE_MEDIAN, -2, 3, KEL_BAD_ARGUMENT},
        {grey.get(), KEL_GREY, 7, 3, 3, KEL_BAD_ARGUMENT},
        {grey.get(), KEL_ANY_KIND, KEL_RESIZE_MEDIAN, 3, 3, KEL_BAD_ARGUMENT},
        {grey.get(), KEL_COLOUR, KEL_RESIZE_MEDIAN, 3, 3, KEL_WRONG_KIND},
        {colour.get(), KEL_GREY, KEL_RESIZE_MEAN, 3, 3, KEL_WRONG_KIND},
        // Sides beyond the frame's 2^24 and rasters beyond 2^31 bytes.
        {grey.get(), KEL_GREY, KEL_RESIZE_MEDIAN, 0, (1 << 24) + 1, KEL_TOO_LARGE},
        {colour.get(), KEL_COLOUR, KEL_RESIZE_MEAN, 60000, 0, KEL_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        KelImage* out = colour.get();  // a stale pointer, to be cleared
        EXPECT_EQ(KelResizeFit(c.source, c.kind, static_cast<KelResizeMethod>(c.method), c.boxW, c.boxH, &out),
                  c.status);
        EXPECT_EQ(out, nullptr);
        out = colour.get();
        EXPECT_EQ(KelResizeFitBands(c.source, c.kind, static_cast<KelResizeMethod>(c.method), c.boxW, c.boxH, nullptr,
                                    &out),
                  c.status);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(KelResizeFit(grey.get(), KEL_GREY, KEL_RESIZE_MEDIAN, 3, 3, nullptr), KEL_BAD_ARGUMENT);
    KelBands sized = KelDefaultBands();
    sized.structSize = 1;
    KelImage* out = nullptr;
    EXPECT_EQ(KelResizeFitBands(grey.get(), KEL_GREY, KEL_RESIZE_MEDIAN, 3, 3, &sized, &out), KEL_BAD_STRUCT_SIZE);
    sized = KelDefaultBands();
    sized.jobs = -1;
    EXPECT_EQ(KelResizeFitBands(grey.get(), KEL_GREY, KEL_RESIZE_MEDIAN, 3, 3, &sized, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

// The C++ layer's forms are the core's, by kind and method.
TEST(ResizeFit, ImageLayerFormsAreTheCores) {
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        Record source = RandomPicture(kind, 31, 17, 5);
        auto image = kelimage::Image::Adopt(source.release(), static_cast<kelimage::Kind>(kind));
        ASSERT_TRUE(image.ok());
        for (KelResizeMethod method : {KEL_RESIZE_MEDIAN, KEL_RESIZE_MEAN}) {
            SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(method));
            const auto fit = method == KEL_RESIZE_MEDIAN ? kelimage::ResizeFitMedian(image.value(), 12, 12)
                                                         : kelimage::ResizeFitMean(image.value(), 12, 12);
            ASSERT_TRUE(fit.ok()) << fit.error().message();
            EXPECT_EQ(fit.value().kind(), image.value().kind());
            KelImage* made = nullptr;
            ASSERT_EQ(KelResizeFit(image.value().record(), kind, method, 12, 12, &made), KEL_OK);
            const Record core(made);
            EXPECT_EQ(Size(fit.value().width(), fit.value().height()), "12x6");
            EXPECT_EQ(std::memcmp(fit.value().data(), core->data, fit.value().bytes()), 0);
        }
    }
    EXPECT_EQ(kelimage::ResizeFitMedian(kelimage::Image(), 3, 3).error().status, KEL_BAD_ARGUMENT);
    const auto size = kelimage::FitSize(1280, 720, 0, 100);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(Size(size.value().first, size.value().second), "178x100");
    EXPECT_EQ(kelimage::FitSize(1280, 720, 0, 0).error().status, KEL_BAD_ARGUMENT);
}

}  // namespace
