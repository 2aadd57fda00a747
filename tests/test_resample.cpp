#include <gtest/gtest.h>

#include <kelimage/KelImage.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct ImageDeleter {
    void operator()(KelImage* image) const { FreeKelImage(image); }
};
using Image = std::unique_ptr<KelImage, ImageDeleter>;

using ResizeFn = KelImage* (*)(const KelImage*, int32_t, int32_t);

Image MakeGrey(int32_t width, int32_t height, const Bytes& pixels) {
    Image image(AllocKelImage(width, height));
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width) * height);
    std::memcpy(image->data, pixels.data(), pixels.size());
    return image;
}

Image MakeColour(int32_t width, int32_t height, const Bytes& pixels) {
    Image image(AllocKelImagePPM(width, height));
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width) * height * 3);
    std::memcpy(image->data, pixels.data(), pixels.size());
    return image;
}

Bytes Raster(const KelImage* image, int channels) {
    return Bytes(image->data,
                 image->data + static_cast<size_t>(image->width) * image->height * channels);
}

// ---------------------------------------------------------------------------
// A plain, literal model of the downscalers, written apart from the module:
// every block is gathered into a list of source indices, the medians sort a
// copy of the samples with qsort and CompareBytes and take position
// count / 2, and the colour median keeps a colour table by grey level.
// ---------------------------------------------------------------------------

struct ModelFit {
    bool refused = false;
    int32_t canvasWidth = 0, canvasHeight = 0, pictureWidth = 0, pictureHeight = 0;
};

ModelFit ModelSize(int32_t W, int32_t H, int32_t w, int32_t h) {
    ModelFit fit;
    if (w >= 1 && h >= 1) {
        fit.canvasWidth = fit.pictureWidth = w;
        fit.canvasHeight = fit.pictureHeight = h;
    } else if (w >= 1 || h >= 1) {
        const int64_t side = w >= 1 ? w : h;
        fit.canvasWidth = fit.canvasHeight = static_cast<int32_t>(side);
        const int64_t product = side * (W < H ? W : H);
        fit.refused = product > INT32_MAX;
        if (W < H) {
            fit.pictureHeight = static_cast<int32_t>(side);
            fit.pictureWidth = static_cast<int32_t>(product / H);
        } else {
            fit.pictureWidth = static_cast<int32_t>(side);
            fit.pictureHeight = static_cast<int32_t>(product / W);
        }
    }
    return fit;
}

float ModelEdge(float edge, int32_t whole, int32_t parts) {
    const double ratio = static_cast<double>(whole) / parts;
    return static_cast<float>(static_cast<double>(edge) + ratio);
}

// End edges of `parts` blocks over `whole` source rows or columns.
std::vector<float> ModelEdges(int32_t whole, int32_t parts) {
    std::vector<float> edges;
    float edge = 0.0f;
    for (int32_t i = 0; i < parts; ++i) edges.push_back(edge = ModelEdge(edge, whole, parts));
    return edges;
}

// Source indices of every block, in walk order, each in visiting order.
std::vector<std::vector<int64_t>> ModelBlocks(int32_t W, int32_t H, const ModelFit& fit) {
    std::vector<std::vector<int64_t>> blocks;
    const int64_t last = static_cast<int64_t>(W) * H - 1;
    float rowEnd = 0.0f;
    for (int32_t j = 0; j < fit.pictureHeight; ++j) {
        const float rowStart = rowEnd;
        rowEnd = ModelEdge(rowEnd, H, fit.pictureHeight);
        float colEnd = 0.0f;
        for (int32_t k = 0; k < fit.pictureWidth; ++k) {
            const float colStart = colEnd;
            colEnd = ModelEdge(colEnd, W, fit.pictureWidth);
            std::vector<int64_t> block;
            for (int64_t r = static_cast<int64_t>(rowStart); static_cast<double>(r) < rowEnd; ++r) {
                int64_t index = static_cast<int64_t>(static_cast<double>(r * W) + colStart);
                for (int64_t c = static_cast<int64_t>(colStart); static_cast<double>(c) < colEnd;
                     ++c) {
                    if (index > last) index = last;
                    block.push_back(index);
                    ++index;
                }
            }
            blocks.push_back(block);
        }
    }
    return blocks;
}

unsigned char SortedMedian(Bytes samples) {
    std::qsort(samples.data(), samples.size(), 1, CompareBytes);
    return samples[samples.size() / 2];
}

enum class Kind { GreyMedian, ColourMedian, Mean };

void ModelBlock(Kind kind, const unsigned char* src, const std::vector<int64_t>& block,
                unsigned char* out) {
    if (kind == Kind::GreyMedian) {
        Bytes samples;
        for (int64_t i : block) samples.push_back(src[i]);
        out[0] = samples.empty() ? 0 : SortedMedian(samples);
    } else if (kind == Kind::ColourMedian) {
        unsigned char table[256][3] = {};
        Bytes levels;
        for (int64_t i : block) {
            const unsigned char* p = src + 3 * i;
            const int level = (p[0] + p[1] + p[2]) / 3;
            levels.push_back(static_cast<unsigned char>(level));
            std::memcpy(table[level], p, 3);
        }
        if (levels.empty()) {
            std::memset(out, 0, 3);
        } else {
            std::memcpy(out, table[SortedMedian(levels)], 3);
        }
    } else {
        int64_t data = 0, key = 0, sums[3] = {0, 0, 0};
        for (int64_t i : block) {
            const unsigned char* p = src + 3 * i;
            if (p[0] == 0 && p[1] == 0 && p[2] == 255) {
                ++key;
                continue;
            }
            ++data;
            for (int c = 0; c < 3; ++c) sums[c] += p[c];
        }
        for (int c = 0; c < 3; ++c) {
            out[c] = key < data ? static_cast<unsigned char>(sums[c] / data) : kKeyColour[c];
        }
    }
}

// The whole output raster the model gives (canvas width x height pixels).
Bytes ModelResize(Kind kind, const KelImage* image, int32_t w, int32_t h) {
    const int channels = kind == Kind::GreyMedian ? 1 : 3;
    const ModelFit fit = ModelSize(image->width, image->height, w, h);
    Bytes out(static_cast<size_t>(fit.canvasWidth) * fit.canvasHeight * channels, 0);
    const auto blocks = ModelBlocks(image->width, image->height, fit);
    size_t b = 0;
    for (int32_t j = 0; j < fit.pictureHeight; ++j) {
        for (int32_t k = 0; k < fit.pictureWidth; ++k) {
            const size_t at = (static_cast<size_t>(j) * fit.canvasWidth + k) * channels;
            ModelBlock(kind, image->data, blocks[b++], &out[at]);
        }
    }
    return out;
}

ResizeFn Operation(Kind kind) {
    switch (kind) {
        case Kind::GreyMedian: return ResizeMedianPGM;
        case Kind::ColourMedian: return ResizeMedianPPM;
        case Kind::Mean: return ResizeMeanPPM;
    }
    return nullptr;
}

int Channels(Kind kind) { return kind == Kind::GreyMedian ? 1 : 3; }

const char* Name(Kind kind) {
    switch (kind) {
        case Kind::GreyMedian: return "ResizeMedianPGM";
        case Kind::ColourMedian: return "ResizeMedianPPM";
        case Kind::Mean: return "ResizeMeanPPM";
    }
    return "";
}

constexpr Kind kAllKinds[] = {Kind::GreyMedian, Kind::ColourMedian, Kind::Mean};

// ---------------------------------------------------------------------------
// Comparator
// ---------------------------------------------------------------------------

TEST(CompareBytes, ThreeWayOnUnsignedValues) {
    const struct {
        unsigned char a, b;
        int expected;
    } cases[] = {{0, 0, 0}, {7, 7, 0}, {255, 255, 0}, {1, 0, 1},     {0, 1, -1},
                 {200, 100, 1}, {100, 200, -1}, {255, 0, 1}, {0, 255, -1}, {128, 127, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(CompareBytes(&c.a, &c.b), c.expected) << int(c.a) << " vs " << int(c.b);
    }
    unsigned char block[] = {200, 100, 150, 255, 0, 128};
    std::qsort(block, sizeof block, 1, CompareBytes);
    EXPECT_EQ(Bytes(block, block + sizeof block), (Bytes{0, 100, 128, 150, 200, 255}));
}

// ---------------------------------------------------------------------------
// Size rule, clearing and margins: a source of one value everywhere shows the
// picture as that value and everything outside it as 0.
// ---------------------------------------------------------------------------

TEST(ResampleFrame, SizeRuleAndClearedCanvas) {
    const struct {
        int32_t W, H, w, h;
        int32_t canvasW, canvasH, pictureW, pictureH;
    } cases[] = {
        {100, 200, 0, 50, 50, 50, 25, 50},    // taller than wide: right margin 25
        {100, 200, 50, 0, 50, 50, 25, 50},    // the given side counts, not which one
        {200, 100, 0, 50, 50, 50, 50, 25},    // wider than tall: rows 25..49 cleared
        {100, 100, 40, -3, 40, 40, 40, 40},   // square takes the wide branch
        {1000, 10, 0, 50, 50, 50, 50, 0},     // derived height 0: all cleared
        {4, 8, 0, 4, 4, 4, 2, 4},             // right margin 2
        {320, 240, 100, 100, 100, 100, 100, 100},  // no fitting, aspect not kept
        {3, 1, 6, 1, 6, 1, 6, 1},             // enlargement
        {7, 5, -1, 3, 3, 3, 3, 2},
    };
    for (Kind kind : kAllKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(kind)) + " " + std::to_string(c.W) + "x" +
                         std::to_string(c.H) + " -> " + std::to_string(c.w) + "," +
                         std::to_string(c.h));
            const int ch = Channels(kind);
            const Bytes fill(static_cast<size_t>(c.W) * c.H * ch, 77);
            Image source = ch == 1 ? MakeGrey(c.W, c.H, fill) : MakeColour(c.W, c.H, fill);
            Image out(Operation(kind)(source.get(), c.w, c.h));
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->width, c.canvasW);
            EXPECT_EQ(out->height, c.canvasH);
            EXPECT_EQ(out->stride, c.canvasW);
            const Bytes raster = Raster(out.get(), ch);
            for (int32_t y = 0; y < c.canvasH; ++y) {
                for (int32_t x = 0; x < c.canvasW; ++x) {
                    const bool inside = x < c.pictureW && y < c.pictureH;
                    for (int i = 0; i < ch; ++i) {
                        ASSERT_EQ(raster[(static_cast<size_t>(y) * c.canvasW + x) * ch + i],
                                  inside ? 77 : 0)
                            << "pixel " << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(ResampleFrame, BothSizesOpenGiveEmptyRecord) {
    const int32_t requests[][2] = {{0, 0}, {-1, 0}, {0, -5}, {-3, -3}, {INT32_MIN, -1}};
    for (Kind kind : kAllKinds) {
        const Bytes fill(static_cast<size_t>(6) * 4 * Channels(kind), 9);
        Image source = Channels(kind) == 1 ? MakeGrey(6, 4, fill) : MakeColour(6, 4, fill);
        for (const auto& r : requests) {
            Image out(Operation(kind)(source.get(), r[0], r[1]));
            ASSERT_NE(out, nullptr) << Name(kind) << " " << r[0] << "," << r[1];
            EXPECT_EQ(out->width, 0);
            EXPECT_EQ(out->height, 0);
        }
    }
}

TEST(ResampleFrame, EmptySourceGivesNoRecord) {
    unsigned char pixel[3] = {1, 2, 3};
    const KelImage sources[] = {
        {0, 5, pixel, 0}, {5, 0, pixel, 5}, {0, 0, pixel, 0}, {-1, 5, pixel, -1}, {5, -2, pixel, 5}};
    for (Kind kind : kAllKinds) {
        for (const KelImage& source : sources) {
            testing::internal::CaptureStdout();
            KelImage* out = Operation(kind)(&source, 3, 3);
            std::fflush(stdout);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(out, nullptr) << Name(kind) << " " << source.width << "x" << source.height;
            FreeKelImage(out);
        }
        EXPECT_EQ(Operation(kind)(nullptr, 3, 3), nullptr);
    }
}

// Sizes the 32-bit arithmetic cannot hold are refused with no record: the
// fitting product silently, an oversized canvas by its allocator's line.
TEST(ResampleFrame, OversizedRequestsAreRefused) {
    const struct {
        int32_t W, H, w, h;
        bool allocatorSpeaks;
        bool colourOnly;
    } cases[] = {
        {3, 4, 0, 1000000000, false, false},  // side x W = 3e9
        {4, 3, 1000000000, 0, false, false},  // side x H = 3e9
        {3, 4, 100000, 0, true, false},       // fits the rule, canvas 1e10 pixels
        {3, 4, 50000, 50000, true, false},    // 2.5e9 pixels
        {3, 4, 27000, 27000, true, true},     // 7.3e8 pixels, 2.2e9 bytes in colour
    };
    for (Kind kind : kAllKinds) {
        const int ch = Channels(kind);
        const Bytes fill(static_cast<size_t>(12) * ch, 5);
        for (const auto& c : cases) {
            if (c.colourOnly && ch == 1) continue;
            Image source = ch == 1 ? MakeGrey(c.W, c.H, fill) : MakeColour(c.W, c.H, fill);
            testing::internal::CaptureStdout();
            KelImage* out = Operation(kind)(source.get(), c.w, c.h);
            std::fflush(stdout);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out, nullptr) << Name(kind) << " " << c.w << "," << c.h;
            FreeKelImage(out);
            const std::string line =
                ch == 1 ? "AllocKelImage: no memory\n" : "AllocKelImagePPM: no memory\n";
            EXPECT_EQ(printed, c.allocatorSpeaks ? line : "") << Name(kind) << " " << c.w << ","
                                                             << c.h;
        }
    }
}

// ---------------------------------------------------------------------------
// Block mapping and the float edges. A black colour source with one grey
// marker pixel shows, through the mean, whether a block reads that pixel and
// how often (marker 250, block of n samples of which m read the marker:
// output 250 * m / n).
// ---------------------------------------------------------------------------

int MarkerMean(int32_t W, int32_t H, int32_t w, int32_t h, int64_t marker, int32_t j, int32_t k) {
    Bytes pixels(static_cast<size_t>(W) * H * 3, 0);
    std::memset(&pixels[static_cast<size_t>(marker) * 3], 250, 3);
    Image source = MakeColour(W, H, pixels);
    Image out(ResizeMeanPPM(source.get(), w, h));
    return out->data[(static_cast<size_t>(j) * out->width + k) * 3];
}

// The source indices in [lo, hi] that output pixel (j, k) reads.
std::vector<int64_t> ReadIndices(int32_t W, int32_t H, int32_t w, int32_t h, int32_t j, int32_t k,
                                 int64_t lo, int64_t hi) {
    std::vector<int64_t> read;
    for (int64_t i = lo; i <= hi; ++i) {
        if (MarkerMean(W, H, w, h, i, j, k) != 0) read.push_back(i);
    }
    return read;
}

TEST(ResampleFrame, EdgesAreStoredAsFloats) {
    const std::vector<float> columns = ModelEdges(320, 100);
    EXPECT_EQ(columns[4], 16.0f);
    EXPECT_EQ(columns[9], 32.0000038f);
    EXPECT_GT(columns[9], 32.0f);
    EXPECT_EQ(columns[99], 320.00006f);
    EXPECT_EQ(ModelEdges(240, 70)[69], 240.00009f);
    EXPECT_EQ(ModelEdges(10, 3), (std::vector<float>{3.3333333f, 6.6666665f, 10.0f}));
    EXPECT_EQ(ModelEdges(6, 4), (std::vector<float>{1.5f, 3.0f, 4.5f, 6.0f}));
    EXPECT_EQ(ModelEdges(15, 7)[6], 15.000001f);
    EXPECT_EQ(ModelEdges(16, 11)[10], 15.9999981f);
}

TEST(ResampleFrame, BlocksFollowTheDriftingEdges) {
    using V = std::vector<int64_t>;
    const struct {
        const char* what;
        int32_t W, H, w, h, j, k;
        int64_t lo, hi;
        V read;
    } cases[] = {
        {"320 into 100, column 4", 320, 2, 100, 2, 0, 4, 8, 20, {12, 13, 14, 15}},
        {"320 into 100, column 5", 320, 2, 100, 2, 0, 5, 12, 24, {16, 17, 18, 19}},
        {"320 into 100, column 9 ends above 32", 320, 2, 100, 2, 0, 9, 24, 36, {28, 29, 30, 31, 32}},
        {"320 into 100, column 10 starts at 32", 320, 2, 100, 2, 0, 10, 28, 40, {32, 33, 34, 35}},
        {"320 into 100, column 99 reads the next row", 320, 2, 100, 2, 0, 99, 310, 325,
         {316, 317, 318, 319, 320}},
        {"320 into 100, last row clamps", 320, 2, 100, 2, 1, 99, 630, 639, {636, 637, 638, 639}},
        {"240 into 70, last row reads row 240", 1, 240, 1, 70, 69, 0, 225, 239,
         {236, 237, 238, 239}},
        // The ratio is a double: 15 / 7 stored edge by edge ends at 15.000001
        // and reads column 15 (the next row's first pixel), 16 / 11 ends at
        // 15.9999981 and does not read column 16; a float ratio or double
        // edges would give the other sets.
        {"15 into 7, last column ends above 15", 15, 2, 7, 2, 0, 6, 10, 20, {12, 13, 14, 15}},
        {"16 into 11, last column ends below 16", 16, 2, 11, 2, 0, 10, 12, 20, {14, 15}},
        {"10 into 3, first", 10, 1, 3, 1, 0, 0, 0, 9, {0, 1, 2, 3}},
        {"10 into 3, second", 10, 1, 3, 1, 0, 1, 0, 9, {3, 4, 5, 6}},
        {"10 into 3, third", 10, 1, 3, 1, 0, 2, 0, 9, {6, 7, 8, 9}},
        {"6 rows into 4, row 0", 1, 6, 1, 4, 0, 0, 0, 5, {0, 1}},
        {"6 rows into 4, row 1", 1, 6, 1, 4, 1, 0, 0, 5, {1, 2}},
        {"6 rows into 4, row 2", 1, 6, 1, 4, 2, 0, 0, 5, {3, 4}},
        {"6 rows into 4, row 3", 1, 6, 1, 4, 3, 0, 0, 5, {4, 5}},
        // Ratios 3.2 and 3.43: columns 3.2..6.4 and rows 3.43..6.86 of a
        // 32 x 24 source, so rows 3 to 6 and columns 3 to 6.
        {"2-D block, rows then columns", 32, 24, 10, 7, 1, 1, 0, 7 * 32 + 10,
         {3 * 32 + 3, 3 * 32 + 4, 3 * 32 + 5, 3 * 32 + 6, 4 * 32 + 3, 4 * 32 + 4, 4 * 32 + 5,
          4 * 32 + 6, 5 * 32 + 3, 5 * 32 + 4, 5 * 32 + 5, 5 * 32 + 6, 6 * 32 + 3, 6 * 32 + 4,
          6 * 32 + 5, 6 * 32 + 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadIndices(c.W, c.H, c.w, c.h, c.j, c.k, c.lo, c.hi), c.read) << c.what;
    }
}

TEST(ResampleFrame, ClampedSamplesRepeatTheLastPixel) {
    const struct {
        const char* what;
        int32_t W, H, w, h, j, k;
        int64_t marker;
        int expected;  // 250 * m / n
    } cases[] = {
        // Row 1, column 99 of 320 into 100: 636..639, then 640 reads 639 again.
        {"last pixel read twice", 320, 2, 100, 2, 1, 99, 639, 100},
        {"its neighbour once", 320, 2, 100, 2, 1, 99, 636, 50},
        // Row 69 of 240 into 70: rows 236..240, row 240 reads row 239 again.
        {"row 240 reads the last pixel", 1, 240, 1, 70, 69, 0, 239, 100},
        {"row 236 once", 1, 240, 1, 70, 69, 0, 236, 50},
        // 320x240 into 100x70, corner block: 5 rows (236..240) x 5 columns
        // (316..320); the last pixel is read by (239, 319), (239, 320) and the
        // five samples of row 240: 7 of 25.
        {"corner block", 320, 240, 100, 70, 69, 99, 320 * 240 - 1, 250 * 7 / 25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MarkerMean(c.W, c.H, c.w, c.h, c.marker, c.j, c.k), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Grey median
// ---------------------------------------------------------------------------

TEST(ResizeMedianPGM, WorkedExamples) {
    const struct {
        const char* what;
        int32_t W, H;
        Bytes source;
        int32_t w, h;
        Bytes expected;
    } cases[] = {
        {"2x2 blocks take the third smallest", 4, 4,
         {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160}, 2, 2,
         {50, 70, 130, 150}},
        {"shared middle column, upper of two", 3, 1, {10, 200, 30}, 2, 1, {200, 200}},
        {"bytes above 127 sort unsigned", 3, 1, {200, 100, 150}, 1, 1, {150}},
        {"one-sample blocks repeat the source", 3, 1, {10, 200, 30}, 6, 1,
         {10, 10, 200, 200, 30, 30}},
        {"whole-picture median, even count", 2, 2, {9, 3, 7, 1}, 1, 1, {7}},
        {"enlarged 1x1", 1, 1, {42}, 3, 2, {42, 42, 42, 42, 42, 42}},
        {"4x8 fitted into 4: 2x2 blocks, right margin 2", 4, 8,
         {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 0, 4,
         {4, 6, 0, 0, 12, 14, 0, 0, 20, 22, 0, 0, 28, 30, 0, 0}},
    };
    for (const auto& c : cases) {
        Image source = MakeGrey(c.W, c.H, c.source);
        Image out(ResizeMedianPGM(source.get(), c.w, c.h));
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(Raster(out.get(), 1), c.expected) << c.what;
    }
}

TEST(ResizeMedianPGM, FittedPictureTakesNinthOfSixteen) {
    std::mt19937 random(4);
    Bytes pixels(100 * 200);
    for (auto& p : pixels) p = static_cast<unsigned char>(random());
    Image source = MakeGrey(100, 200, pixels);
    Image out(ResizeMedianPGM(source.get(), 0, 50));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 50);
    ASSERT_EQ(out->height, 50);
    for (int j = 0; j < 50; ++j) {
        for (int k = 0; k < 50; ++k) {
            Bytes block;
            if (k < 25) {
                for (int r = 4 * j; r < 4 * j + 4; ++r) {
                    for (int c = 4 * k; c < 4 * k + 4; ++c) block.push_back(pixels[r * 100 + c]);
                }
                std::sort(block.begin(), block.end());
            }
            ASSERT_EQ(out->data[j * 50 + k], k < 25 ? block[8] : 0) << j << "," << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Colour median by grey level
// ---------------------------------------------------------------------------

TEST(ResizeMedianPPM, WorkedExamples) {
    const struct {
        const char* what;
        int32_t W, H;
        Bytes source;
        int32_t w, h;
        Bytes expected;
    } cases[] = {
        {"later of two pixels at the median level", 2, 2,
         {90, 0, 0, 200, 100, 0, 0, 0, 30, 0, 90, 0}, 1, 1, {0, 90, 0}},
        // Levels 254, 255, 0: the median is 254 only if 764 / 3 rounds down;
        // at 255 the later pixel of that level would win.
        {"grey level rounds down", 3, 1, {255, 255, 254, 255, 255, 255, 0, 0, 0}, 1, 1,
         {255, 255, 254}},
        {"one-pixel blocks", 1, 1, {12, 34, 56}, 2, 1, {12, 34, 56, 12, 34, 56}},
        // Both blocks have level 10 as their median, each from its own pixels.
        {"blocks sharing a level", 4, 1, {30, 0, 0, 3, 3, 24, 0, 30, 0, 0, 0, 0}, 2, 1,
         {3, 3, 24, 0, 30, 0}},
        {"channels are never mixed", 3, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255}, 1, 1, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        Image source = MakeColour(c.W, c.H, c.source);
        Image out(ResizeMedianPPM(source.get(), c.w, c.h));
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(Raster(out.get(), 3), c.expected) << c.what;
    }
}

TEST(ResizeMedianPPM, FittedRowsEndInClearedMargin) {
    std::mt19937 random(43);
    Bytes pixels(100 * 200 * 3);
    for (auto& p : pixels) p = static_cast<unsigned char>(1 + random() % 255);
    Image source = MakeColour(100, 200, pixels);
    Image out(ResizeMedianPPM(source.get(), 50, 0));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 50);
    ASSERT_EQ(out->height, 50);
    for (int j = 0; j < 50; ++j) {
        const unsigned char* row = out->data + j * 150;
        EXPECT_EQ(std::count(row, row + 75, 0), 0) << "row " << j;
        EXPECT_EQ(std::count(row + 75, row + 150, 0), 75) << "row " << j;
    }
}

// ---------------------------------------------------------------------------
// Key-colour-aware mean
// ---------------------------------------------------------------------------

TEST(ResizeMeanPPM, WorkedExamples) {
    const struct {
        const char* what;
        int32_t W, H;
        Bytes source;
        int32_t w, h;
        Bytes expected;
    } cases[] = {
        {"key pixel left out", 2, 2, {0, 0, 255, 100, 100, 100, 50, 50, 50, 200, 200, 200}, 1, 1,
         {116, 116, 116}},
        {"tie gives the key colour", 2, 2, {0, 0, 255, 10, 10, 10, 0, 0, 255, 20, 20, 20}, 1, 1,
         {0, 0, 255}},
        {"three data, one key", 2, 2, {10, 20, 30, 11, 21, 31, 12, 22, 35, 0, 0, 255}, 1, 1,
         {11, 21, 32}},
        {"sums rounded down", 2, 1, {10, 20, 31, 11, 21, 30}, 1, 1, {10, 20, 30}},
        {"all key", 2, 1, {0, 0, 255, 0, 0, 255}, 1, 1, {0, 0, 255}},
        {"near-key colours are data", 3, 1, {0, 0, 254, 1, 0, 255, 0, 0, 255}, 1, 1,
         {0, 0, 254}},
        {"one data pixel against none", 1, 1, {0, 0, 0}, 2, 1, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Image source = MakeColour(c.W, c.H, c.source);
        Image out(ResizeMeanPPM(source.get(), c.w, c.h));
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(Raster(out.get(), 3), c.expected) << c.what;
    }
}

TEST(ResizeMeanPPM, KeyNeverReachesTheClearedRows) {
    Bytes pixels;
    for (int i = 0; i < 200 * 100; ++i) pixels.insert(pixels.end(), kKeyColour, kKeyColour + 3);
    Image source = MakeColour(200, 100, pixels);
    Image out(ResizeMeanPPM(source.get(), 0, 50));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 50);
    ASSERT_EQ(out->height, 50);
    for (int j = 0; j < 50; ++j) {
        for (int k = 0; k < 50; ++k) {
            const unsigned char* p = out->data + (j * 50 + k) * 3;
            const Bytes expected = j < 25 ? Bytes{0, 0, 255} : Bytes{0, 0, 0};
            ASSERT_EQ(Bytes(p, p + 3), expected) << j << "," << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Against the plain model: random pictures over many shapes, including
// blocks of more than 200 samples and colour pictures whose pixels share few
// grey levels (so which pixel of a level wins matters).
// ---------------------------------------------------------------------------

enum class Fill { Uniform, FewLevels, WithKey };

Bytes RandomPixels(std::mt19937& random, size_t pixels, int channels, Fill fill) {
    Bytes bytes;
    bytes.reserve(pixels * channels);
    for (size_t i = 0; i < pixels; ++i) {
        if (channels == 1) {
            const unsigned v = random();
            bytes.push_back(fill == Fill::Uniform ? static_cast<unsigned char>(v)
                                                  : static_cast<unsigned char>(60 + 50 * (v % 4)));
            continue;
        }
        if (fill == Fill::WithKey && random() % 3 == 0) {
            bytes.insert(bytes.end(), kKeyColour, kKeyColour + 3);
            continue;
        }
        if (fill == Fill::FewLevels) {
            // A colour of level 40, 41 or 200: R + G + B in [3L, 3L + 2].
            static const int kLevels[] = {40, 41, 200};
            const int sum = 3 * kLevels[random() % 3] + static_cast<int>(random() % 3);
            const int rLow = std::max(0, sum - 510);
            const int r = rLow + static_cast<int>(random() % (std::min(sum, 255) - rLow + 1));
            const int rest = sum - r;
            const int gLow = std::max(0, rest - 255);
            const int g = gLow + static_cast<int>(random() % (std::min(rest, 255) - gLow + 1));
            bytes.push_back(static_cast<unsigned char>(r));
            bytes.push_back(static_cast<unsigned char>(g));
            bytes.push_back(static_cast<unsigned char>(rest - g));
            continue;
        }
        for (int c = 0; c < 3; ++c) bytes.push_back(static_cast<unsigned char>(random()));
    }
    return bytes;
}

TEST(ResampleModel, MatchesSortBasedDefinition) {
    const struct {
        int32_t W, H, w, h;
    } shapes[] = {
        {320, 240, 100, 70},  // drifting edges in both directions
        {133, 133, 10, 10},   // blocks of up to 15 x 15 = 225 samples
        {300, 200, 1, 1},     // one block of the whole picture and more
        {37, 23, 5, 4},       {23, 37, 0, 9},   {64, 48, 13, 0}, {7, 5, 23, 17},
        {1, 9, 3, 4},         {9, 1, 4, 3},     {211, 97, 14, 6}, {4, 8, 0, 4},
        {15, 16, 7, 11},
    };
    std::mt19937 random(2024);
    for (Kind kind : kAllKinds) {
        for (Fill fill : {Fill::Uniform, Fill::FewLevels, Fill::WithKey}) {
            for (const auto& s : shapes) {
                const int ch = Channels(kind);
                const Bytes pixels =
                    RandomPixels(random, static_cast<size_t>(s.W) * s.H, ch, fill);
                Image source = ch == 1 ? MakeGrey(s.W, s.H, pixels) : MakeColour(s.W, s.H, pixels);
                Image out(Operation(kind)(source.get(), s.w, s.h));
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(Raster(out.get(), ch), ModelResize(kind, source.get(), s.w, s.h))
                    << Name(kind) << " fill " << static_cast<int>(fill) << " " << s.W << "x"
                    << s.H << " -> " << s.w << "," << s.h;
            }
        }
    }
}

// The downscalers take each picture row through a row kernel when its
// samples need no limiting and its blocks are small, and through the block
// walk otherwise; both against the model over random shapes: shrinking and
// enlarging, fitted, narrow pictures whose blocks read on into the next row,
// blocks wider than 16 columns and of more than 1024 samples.
TEST(ResampleModel, RandomShapesMatchTheModel) {
    std::mt19937 random(1312);
    const auto pick = [&](int low, int high) { return low + static_cast<int>(random() % (high - low + 1)); };
    for (int trial = 0; trial < 240; ++trial) {
        const int32_t W = trial % 7 == 0 ? pick(1, 6) : pick(1, 260);
        const int32_t H = trial % 11 == 0 ? pick(1, 6) : pick(1, 200);
        int32_t w = trial % 5 == 0 ? pick(W, 2 * W + 3) : pick(1, std::max(1, W / pick(1, 40)));
        int32_t h = trial % 5 == 1 ? pick(H, 2 * H + 3) : pick(1, std::max(1, H / pick(1, 40)));
        if (trial % 9 == 0) (trial % 2 ? w : h) = 0;  // fitted into a square
        const Kind kind = kAllKinds[trial % 3];
        const Fill fill = trial % 4 == 0 ? Fill::FewLevels : (kind == Kind::Mean ? Fill::WithKey : Fill::Uniform);
        const int ch = Channels(kind);
        const Bytes pixels = RandomPixels(random, static_cast<size_t>(W) * H, ch, fill);
        Image source = ch == 1 ? MakeGrey(W, H, pixels) : MakeColour(W, H, pixels);
        Image out(Operation(kind)(source.get(), w, h));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(Raster(out.get(), ch), ModelResize(kind, source.get(), w, h))
            << Name(kind) << " " << W << "x" << H << " -> " << w << "," << h;
    }
}

// A colour block whose median level is 255 beside a wider block: the
// colour comes from the block's own last pixel at that level, never from
// the column just past it (8 columns into 3: blocks of 3, 4 and 3 columns).
TEST(ResampleModel, ColourMedianOfTheTopLevelStaysInItsBlock) {
    Bytes pixels;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) {
            const unsigned char v = x < 3 ? 255 : (x == 3 ? 0 : static_cast<unsigned char>(40 * x));
            pixels.insert(pixels.end(), {v, v, v});
        }
    }
    Image source = MakeColour(8, 2, pixels);
    Image out(ResizeMedianPPM(source.get(), 3, 1));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Raster(out.get(), 3), ModelResize(Kind::ColourMedian, source.get(), 3, 1));
    EXPECT_EQ(Bytes(out->data, out->data + 3), (Bytes{255, 255, 255}));
}

TEST(ResampleModel, RatioOf133Into10HasBlocksBeyond200) {
    const auto blocks = ModelBlocks(133, 133, ModelSize(133, 133, 10, 10));
    size_t largest = 0;
    for (const auto& b : blocks) largest = std::max(largest, b.size());
    EXPECT_EQ(largest, 225u);
}

// One block of n samples in visiting order: a source of n x 1 into 1 x 1.
TEST(ResampleModel, SingleRandomBlocks) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t n = 1 + static_cast<int32_t>(random() % (trial < 200 ? 260 : 5000));
        const Fill fill = trial % 2 ? Fill::Uniform : Fill::FewLevels;
        for (Kind kind : {Kind::GreyMedian, Kind::ColourMedian}) {
            const int ch = Channels(kind);
            const Bytes pixels = RandomPixels(random, n, ch, fill);
            Image source = ch == 1 ? MakeGrey(n, 1, pixels) : MakeColour(n, 1, pixels);
            Image out(Operation(kind)(source.get(), 1, 1));
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(Raster(out.get(), ch), ModelResize(kind, source.get(), 1, 1))
                << Name(kind) << " block of " << n;
        }
    }
}

// ---------------------------------------------------------------------------
// The 32-bit edges serve sides up to 2^24. Past it an edge stops advancing
// (2 columns into 2^25: the edges stick at 1.0 from column 2^24 on), so a
// source or picture side beyond 2^24 is refused with the null result.
// ---------------------------------------------------------------------------

TEST(ResampleFrame, SidesBeyondTwoToTheTwentyFourAreRefused) {
    constexpr int32_t kLimit = 1 << 24;
    // Refused before any pixel is read, so records without pixels serve.
    const struct {
        int32_t W, H, w, h;
    } refused[] = {
        {2, 1, kLimit + 1, 1},         // enlargement past the limit
        {2, 1, 1 << 25, 1},            // whose edges stick at 1.0
        {1, 40000000, 1, 30000000},    // whose edges stick at 2^25
        {1, kLimit + 1, 1, 10},        // a source side past the limit
        {kLimit + 1, 1, 5, 0},         // also when fitting
        {1, 2, 0, kLimit + 1},         // a fitted picture side past it
    };
    for (Kind kind : kAllKinds) {
        for (const auto& r : refused) {
            SCOPED_TRACE(::testing::Message() << Name(kind) << " " << r.W << "x" << r.H << " -> " << r.w << ","
                                              << r.h);
            KelImage hollow{r.W, r.H, nullptr, r.W};
            testing::internal::CaptureStdout();
            Image out(Operation(kind)(&hollow, r.w, r.h));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(out, nullptr);
        }
    }
}

// At the limit every edge advances: 2 columns into 2^24 give 2^23 copies of
// each source column, and no block without samples.
TEST(ResampleFrame, EnlargementToTwoToTheTwentyFourKeepsEveryBlockSampled) {
    constexpr int32_t kLimit = 1 << 24;
    const struct {
        Kind kind;
        Bytes source, first, second;
    } cases[] = {
        {Kind::GreyMedian, {17, 99}, {17}, {99}},
        {Kind::ColourMedian, {17, 18, 19, 99, 98, 97}, {17, 18, 19}, {99, 98, 97}},
        {Kind::Mean, {17, 18, 19, 99, 98, 97}, {17, 18, 19}, {99, 98, 97}},
    };
    for (const auto& c : cases) {
        const int ch = Channels(c.kind);
        Image source = ch == 1 ? MakeGrey(2, 1, c.source) : MakeColour(2, 1, c.source);
        Image out(Operation(c.kind)(source.get(), kLimit, 1));
        ASSERT_NE(out, nullptr) << Name(c.kind);
        const unsigned char* data = out->data;
        const size_t half = static_cast<size_t>(kLimit / 2) * ch;
        const auto runOf = [&](const unsigned char* from, const Bytes& pixel) {
            for (size_t i = 0; i < half; i += ch)
                if (!std::equal(pixel.begin(), pixel.end(), from + i)) return false;
            return true;
        };
        EXPECT_TRUE(runOf(data, c.first)) << Name(c.kind);
        EXPECT_TRUE(runOf(data + half, c.second)) << Name(c.kind);
    }
}

}  // namespace
