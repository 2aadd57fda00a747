/*
 * Checks cropping, mirroring, rotating and point mapping on grey and colour pictures. A test
 * builds a source with one of the helpers, hands the returned record to Image so that it is freed,
 * and reads pixels back through Pixel or Raster to compare them with a table, a column rule or
 * ReferenceRotate. The record has no field for its pixel format, so a colour flag travels beside
 * it and must match the allocator that made it. Calls expected to end the process run through
 * RunInChild, and their exit code and printed text are compared. Tests share no mutable state:
 * those using random input seed their own generator.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <kelimage/KelImage.h>
#include "TestSupport.h"

namespace {

using testsupport::RunInChild;
using testsupport::RunResult;

// Owns a record for the length of a test.
struct Image {
    KelImage* p;
    explicit Image(KelImage* image) : p(image) {}
    ~Image() { FreeKelImage(p); }
    // Copying is ruled out because two owners of the same pointer would both free it.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    KelImage* operator->() const { return p; }
    KelImage* get() const { return p; }
};

// Bytes per pixel. Offsets and raster sizes in the helpers are multiplied by this, so a wrong flag
// reads a third of a colour picture or runs past the end of a grey one.
int Channels(bool colour) { return colour ? 3 : 1; }

// A grey picture whose pixel (x, y) is (x * 7 + y * 13) & 255.
KelImage* PatternGrey(int w, int h) {
    KelImage* image = AllocKelImage(w, h);
    // Neighbours differ by 7 along a row and by 13 down a column (mod 256), so a picture shifted
    // by one pixel shows up. Values do repeat, though: (13, 0) and (0, 7) both hold 91, so a
    // matching grey value does not prove which pixel it came from.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image->data[y * w + x] = static_cast<unsigned char>((x * 7 + y * 13) & 255);
    return image;
}

// A colour picture whose pixels all differ (for sides below 1024) and none
// of which is the key colour: R and G hold the low bits of x and y, B the
// high bits of both (at most 0x3F).
KelImage* PatternColour(int w, int h) {
    KelImage* image = AllocKelImagePPM(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* p = image->data + 3 * (y * w + x);
            p[0] = static_cast<unsigned char>(x & 255);
            p[1] = static_cast<unsigned char>(y & 255);
            // Three bits for the high part of x, then the high part of y above them. Pixel (300,
            // 513) becomes R = 44, G = 1, B = 1 | (2 << 3) = 17. As B stays far below 255, no
            // pixel can equal the background colour 0, 0, 255.
            p[2] = static_cast<unsigned char>((x >> 8) | ((y >> 8) << 3));
        }
    }
    return image;
}

KelImage* Pattern(bool colour, int w, int h) { return colour ? PatternColour(w, h) : PatternGrey(w, h); }

// Takes the generator by reference, so successive pictures continue one sequence instead of
// repeating the same bytes. Colour pictures may by chance contain the key colour, so use them
// where whole rasters or pixels are compared, not where background has to be told from picture.
KelImage* RandomImage(std::mt19937& rng, bool colour, int w, int h) {
    KelImage* image = colour ? AllocKelImagePPM(w, h) : AllocKelImage(w, h);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t k = 0; k < static_cast<size_t>(w) * h * Channels(colour); ++k)
        image->data[k] = static_cast<unsigned char>(byte(rng));
    return image;
}

// Returns a copy, so vectors can be compared with == whatever the channel count. The row offset
// uses width, not stride, so it suits records whose rows have no gap. Coordinates are not checked:
// the caller must keep x and y inside the picture.
std::vector<unsigned char> Pixel(const KelImage* image, bool colour, int x, int y) {
    const int n = Channels(colour);
    const unsigned char* p = image->data + static_cast<size_t>(n) * (static_cast<size_t>(y) * image->width + x);
    return std::vector<unsigned char>(p, p + n);
}

// What a canvas pixel must hold when no source pixel maps onto it: key blue in colour, 0 in grey.
std::vector<unsigned char> Background(bool colour) {
    return colour ? std::vector<unsigned char>{0, 0, 255} : std::vector<unsigned char>{0};
}

// Copies width * height * channels bytes in one run, again on the assumption that rows follow each
// other without padding. The multiplication is done in size_t so that large pictures do not
// overflow an int.
std::vector<unsigned char> Raster(const KelImage* image, bool colour) {
    return std::vector<unsigned char>(image->data,
                                      image->data + static_cast<size_t>(image->width) * image->height * Channels(colour));
}

KelImage* Rotate(bool colour, const KelImage* image, int degrees) {
    return colour ? RotatePPMImage(image, degrees) : RotatePGMImage(image, degrees);
}

// ---------------------------------------------------------------------------
// Crop
// ---------------------------------------------------------------------------

TEST(CropImage, ClampsEachCornerAndCopiesTheRectangle) {
    // Both corners are inclusive, so the expected width is x1 - x0 + 1 after clamping. For corners
    // (-10, -10) and (400, 300) on a 320 x 240 source, x is clamped to 0 and 319, giving 319 - 0 +
    // 1 = 320 columns.
    struct Case {
        int x0, y0, x1, y1;
        int left, top, w, h;  // the clamped rectangle
    };
    const Case cases[] = {
        {-10, -10, 400, 300, 0, 0, 320, 240},    // whole picture
        {5, 5, 5, 5, 5, 5, 1, 1},                // one pixel
        {1000, 0, 1000, 1000, 319, 0, 1, 240},   // last column
        {10, 20, 19, 29, 10, 20, 10, 10},
        {319, 239, 319, 239, 319, 239, 1, 1},    // bottom-right corner
        {-5, 238, 0, 5000, 0, 238, 1, 2},
    };
    Image source(PatternGrey(320, 240));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "corners " << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1);
        Image crop(CropImage(source.get(), c.x0, c.y0, c.x1, c.y1));
        // The size checks must be fatal: the loop below indexes the crop with the expected width
        // and height, and would read outside a smaller result.
        ASSERT_EQ(crop->width, c.w);
        ASSERT_EQ(crop->height, c.h);
        EXPECT_EQ(crop->stride, c.w);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(crop->data[y * c.w + x], source->data[(c.top + y) * 320 + c.left + x]) << x << "," << y;
    }
}

TEST(CropImage, EndsTheProcessForAnInvertedRectangleOrAnEmptySource) {
    struct Case {
        int w, h;
        int x0, y0, x1, y1;
    };
    const Case cases[] = {
        {320, 240, 20, 0, 10, 5},        // x1 < x0
        {320, 240, 0, 20, 5, 10},        // y1 < y0
        {320, 240, 1000, 1000, -5, -5},  // inverted only after clamping
        {0, 240, 0, 0, 5, 5},            // no columns
        {320, 0, 0, 0, 5, 5},            // no rows
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " corners " << c.x0 << "," << c.y0 << " "
                                          << c.x1 << "," << c.y1);
        // The lambda run in the child captures nothing and receives just one void pointer, so the
        // case and its source are bundled here. Both outlive the call because they are locals of
        // this loop body.
        struct Arg {
            const Case* c;
            KelImage* source;
        };
        Image source(AllocKelImage(c.w, c.h));
        Arg arg{&c, source.get()};
        const RunResult run = RunInChild(
            [](void* p) {
                const Arg* a = static_cast<const Arg*>(p);
                KelImage* crop = CropImage(a->source, a->c->x0, a->c->y0, a->c->x1, a->c->y1);
                // Reached only if CropImage returns. The printed line then makes the output differ
                // from the expected message and shows in the failure which size came back.
                std::printf("returned %dx%d\n", crop->width, crop->height);
                FreeKelImage(crop);
            },
            &arg);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "Error in CropImage\n");
    }
}

// ---------------------------------------------------------------------------
// Mirror
// ---------------------------------------------------------------------------

TEST(MirrorImage, GreyRowIsReversed) {
    Image source(AllocKelImage(5, 2));
    // Two rows with different values tell a reversal within each row from a reversal of the whole
    // raster, which would put 50 first.
    const unsigned char rows[] = {1, 2, 3, 4, 5, 10, 20, 30, 40, 50};
    std::memcpy(source->data, rows, sizeof rows);
    Image mirror(MirrorImagePGM(source.get()));
    ASSERT_EQ(mirror->width, 5);
    ASSERT_EQ(mirror->height, 2);
    const std::vector<unsigned char> expected = {5, 4, 3, 2, 1, 50, 40, 30, 20, 10};
    EXPECT_EQ(Raster(mirror.get(), false), expected);
}

TEST(MirrorImage, ColourPixelMovesWithItsChannelsInOrder) {
    Image source(AllocKelImagePPM(4, 2));
    std::memset(source->data, 0, 4 * 2 * 3);
    const unsigned char pixel[] = {10, 20, 30};
    std::memcpy(source->data + 3 * 4, pixel, 3);  // column 0 of row 1
    Image mirror(MirrorImagePPM(source.get()));
    ASSERT_EQ(mirror->width, 4);
    ASSERT_EQ(mirror->height, 2);
    EXPECT_EQ(Pixel(mirror.get(), true, 3, 1), (std::vector<unsigned char>{10, 20, 30}));
    // The old place now holds what stood in column 3 of row 1, which is black. This catches a
    // mirror that copies the left half over and forgets to bring the right half back.
    EXPECT_EQ(Pixel(mirror.get(), true, 0, 1), (std::vector<unsigned char>{0, 0, 0}));
}

TEST(MirrorImage, MatchesTheColumnRuleAndUndoesItself) {
    std::mt19937 rng(3);
    // Covers a single column, which must stay as it is, odd widths, whose middle column keeps its
    // place, and even widths, which have no middle column.
    const int sizes[][2] = {{1, 7}, {2, 3}, {5, 1}, {8, 2}, {9, 3}, {17, 9}, {23, 4}, {320, 240}};
    for (bool colour : {false, true}) {
        for (const auto& size : sizes) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << w << "x" << h);
            Image source(RandomImage(rng, colour, w, h));
            Image once(colour ? MirrorImagePPM(source.get()) : MirrorImagePGM(source.get()));
            ASSERT_EQ(once->width, w);
            ASSERT_EQ(once->height, h);
            EXPECT_EQ(once->stride, w);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(Pixel(once.get(), colour, w - 1 - x, y), Pixel(source.get(), colour, x, y));
            // Mirroring twice must restore the source, since w - 1 - (w - 1 - x) = x. With width
            // 5, column 1 goes to 3 and back to 1.
            Image twice(colour ? MirrorImagePPM(once.get()) : MirrorImagePGM(once.get()));
            EXPECT_EQ(Raster(twice.get(), colour), Raster(source.get(), colour));
        }
    }
}

TEST(MirrorImage, EmptySourceGivesAnEmptyRecordOfTheSameSize) {
    const int sizes[][2] = {{0, 0}, {0, 4}, {4, 0}};
    for (bool colour : {false, true}) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << size[0] << "x" << size[1]);
            Image source(colour ? AllocKelImagePPM(size[0], size[1]) : AllocKelImage(size[0], size[1]));
            Image mirror(colour ? MirrorImagePPM(source.get()) : MirrorImagePGM(source.get()));
            ASSERT_NE(mirror.get(), nullptr);
            EXPECT_EQ(mirror->width, size[0]);
            EXPECT_EQ(mirror->height, size[1]);
            // Even with no pixels to hold, the record must carry a non-null data pointer.
            EXPECT_NE(mirror->data, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// Rotate: a plain rendering of the rule, pixel by pixel, to hold the
// toolkit's loop against.
// ---------------------------------------------------------------------------

struct Canvas {
    int w, h;
    // Row by row without padding, w * h * channels bytes, so that it can be compared directly with
    // what Raster returns.
    std::vector<unsigned char> data;
};

// Returns false for a refused angle.
bool ReferenceRotate(const KelImage* image, bool colour, int degrees, Canvas* canvas) {
    // The rounded value of pi is part of the rule. The canvas size at quarter turns depends on
    // which side of the true angle it falls, so a more exact constant would change the expected
    // sizes.
    const double r = degrees * 3.1415927 / 180.0;
    double a;
    // Folds the angle into 0 to a quarter turn, where sine and cosine give the extent of the
    // turned picture without sign trouble. 135 degrees folds to 45 and -120 to 60; 181 degrees
    // passes neither test and is refused. Both upper limits are inclusive, so 90 and 180 are
    // accepted.
    if (-1.57079635 <= r && r <= 1.57079635)
        a = std::fabs(r);
    else if (1.57079635 < std::fabs(r) && std::fabs(r) <= 3.1415927)
        a = 3.1415927 - std::fabs(r);
    else
        return false;
    const int W = image->width, H = image->height;
    // The bounding box of the turned picture plus a margin of 5, truncated. For 320 x 240 at 30
    // degrees the width is 120 + 277.13 + 5 = 402.13, so 402, and the height 207.85 + 160 + 5 =
    // 372.85, so 372.
    const int Wc = static_cast<int>(std::sin(a) * H + std::cos(a) * W + 5.0);
    const int Hc = static_cast<int>(std::cos(a) * H + std::sin(a) * W + 5.0);
    const int n = Channels(colour);
    canvas->w = Wc;
    canvas->h = Hc;
    canvas->data.assign(static_cast<size_t>(Wc) * Hc * n, 0);
    // The size came from the folded angle, but the mapping needs the signed one: with the folded
    // angle, 30, -30 and 150 degrees would all give the same picture.
    const double c = std::cos(r), s = std::sin(r);
    for (int i = 0; i < Hc; ++i) {
        for (int j = 0; j < Wc; ++j) {
            // Works backwards, from canvas pixel to source pixel, so that each canvas pixel is
            // filled exactly once. The halves are integer divisions, and v is flipped to point
            // upwards because rows count downwards.
            const double u = j - Wc / 2;
            const double v = (Hc - i) - Hc / 2;
            // The cast truncates toward zero, so sums between -1 and 0 also become column 0,
            // making that column reach one pixel further left. Keep the order of the additions:
            // another grouping can round differently and move a pixel that lies on an edge, and
            // results are compared byte for byte.
            const int xs = static_cast<int>(s * v + c * u + static_cast<double>(W / 2) + 0.5);
            const int yu = static_cast<int>(c * v - s * u + static_cast<double>(H / 2) + 0.5);
            // Turns the upward coordinate back into a row. Here the extra reach of truncation does
            // no harm: yu = 0 gives ys = H, which is outside the picture, so no row is repeated
            // the way column 0 is.
            const int ys = H - yu;
            unsigned char* out = &canvas->data[static_cast<size_t>(n) * (static_cast<size_t>(i) * Wc + j)];
            if (0 <= xs && xs < W && 0 <= ys && ys < H) {
                std::memcpy(out, image->data + static_cast<size_t>(n) * (static_cast<size_t>(ys) * W + xs), n);
            } else if (colour) {
                out[0] = 0, out[1] = 0, out[2] = 255;
            } else {
                out[0] = 0;
            }
        }
    }
    return true;
}

TEST(RotateImage, MatchesThePlainRuleByteForByte) {
    // The fixed seed repeats the same run on a given standard library. How
    // uniform_int_distribution maps the generator's numbers is left to the library, so elsewhere
    // the sizes and angles may differ; the trace prints the ones in use.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> side(1, 90);
    std::uniform_int_distribution<int> angle(-180, 180);
    // The limits 0, 90 and 180 and their neighbours come first, where folding and truncation are
    // most delicate; 150 random angles are added after them.
    std::vector<int> angles = {0, 1, -1, 30, 45, 60, 89, 90, 91, -89, -90, -91, 120, 135, 150, 179, 180, -179, -180};
    for (int k = 0; k < 150; ++k) angles.push_back(angle(rng));
    for (bool colour : {false, true}) {
        for (size_t k = 0; k < angles.size(); ++k) {
            // The first four angles get a source one pixel wide and every fifth angle one that is
            // one pixel high, so k = 0 is a 1 x 1 picture. Random sides alone would seldom give
            // these.
            const int w = k < 4 ? 1 : side(rng), h = k % 5 == 0 ? 1 : side(rng);
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << w << "x" << h << " at "
                                              << angles[k]);
            Image source(RandomImage(rng, colour, w, h));
            Canvas expected;
            ASSERT_TRUE(ReferenceRotate(source.get(), colour, angles[k], &expected));
            Image canvas(Rotate(colour, source.get(), angles[k]));
            ASSERT_EQ(canvas->width, expected.w);
            ASSERT_EQ(canvas->height, expected.h);
            EXPECT_EQ(canvas->stride, expected.w);
            ASSERT_EQ(Raster(canvas.get(), colour), expected.data);
        }
    }
}

// Pictures of several tiles of 64 canvas pixels, at angles near and far
// from the quarter turn, thin ones included; then sources over 4 MiB,
// whose canvases are filled tile by tile at every angle.
TEST(RotateImage, PicturesOfSeveralTilesMatchThePlainRule) {
    std::mt19937 rng(777);
    // Starts at 65 so that even the smallest picture needs more than one tile of 64 on each side.
    std::uniform_int_distribution<int> side(65, 300);
    const struct {
        int w, h, degrees;
    } fixed[] = {{300, 1, 90}, {1, 300, -90}, {2, 257, 45}, {257, 3, 46}, {200, 130, 180}, {129, 129, -135}};
    std::vector<std::vector<int>> cases;
    for (const auto& f : fixed) cases.push_back({f.w, f.h, f.degrees});
    for (int degrees : {30, 44, 45, 46, 60, 89, 90, 91, 120, 135, 150, -30, -60, -90, -120, 179}) {
        cases.push_back({side(rng), side(rng), degrees});
    }
    for (bool colour : {false, true}) {
        // A fresh copy for each format, so that the large pictures are added to the colour run and
        // the shared list stays unchanged.
        std::vector<std::vector<int>> all = cases;
        if (colour) {
            all.push_back({2400, 2401, 90});
            all.push_back({2403, 2400, -121});
            // Only just above the 4 MiB mark: 1250 * 1130 * 3 = 4,237,500 bytes against 4,194,304.
            // In grey the same size would take a third of that and stay below it, hence the
            // colour-only cases.
            all.push_back({1250, 1130, 30});
        }
        for (const auto& c : all) {
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << c[0] << "x" << c[1] << " at "
                                              << c[2]);
            Image source(RandomImage(rng, colour, c[0], c[1]));
            Canvas expected;
            ASSERT_TRUE(ReferenceRotate(source.get(), colour, c[2], &expected));
            Image canvas(Rotate(colour, source.get(), c[2]));
            ASSERT_EQ(canvas->width, expected.w);
            ASSERT_EQ(canvas->height, expected.h);
            ASSERT_EQ(Raster(canvas.get(), colour), expected.data);
        }
    }
}

// Turns by 90 degrees either way, whose canvas rows the rotate reads down
// source columns step by step (see RotateRows::nearQuarter), against the
// plain rule at every size up to 40 x 40 and at a few large ones (tiled,
// thin, the key colour's edges).
TEST(RotateImage, QuarterTurnsMatchThePlainRuleAtEverySize) {
    std::mt19937 rng(4242);
    std::vector<std::vector<int>> cases;
    // Each size is turned one way only, chosen by the parity of w + h: 4 x 4 turns by 90, 4 x 3 by
    // -90. Neighbouring sizes thus alternate, and both directions meet odd and even sides without
    // doubling the 1600 cases.
    for (int w = 1; w <= 40; ++w)
        for (int h = 1; h <= 40; ++h) cases.push_back({w, h, (w + h) % 2 == 0 ? 90 : -90});
    for (const std::vector<int>& large : std::vector<std::vector<int>>{
             {1500, 1001, 90}, {1001, 1500, -90}, {4001, 17, 90}, {17, 4001, -90}, {1, 3000, 90}, {3000, 2, -90}})
        cases.push_back(large);
    for (bool colour : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << c[0] << "x" << c[1] << " at "
                                              << c[2]);
            Image source(RandomImage(rng, colour, c[0], c[1]));
            Canvas expected;
            ASSERT_TRUE(ReferenceRotate(source.get(), colour, c[2], &expected));
            Image canvas(Rotate(colour, source.get(), c[2]));
            ASSERT_EQ(canvas->width, expected.w);
            ASSERT_EQ(canvas->height, expected.h);
            ASSERT_EQ(Raster(canvas.get(), colour), expected.data);
        }
    }
}

TEST(RotateImage, CanvasSizesOf320x240) {
    struct Case {
        int degrees, w, h;
    };
    // The size depends only on the folded angle, so 30 and 150 degrees share a row of numbers, as
    // do 60 and 120, and the sign makes no difference. At 45 degrees both sides are 0.7071 * 560 +
    // 5 = 400.98, cut to 400.
    const Case cases[] = {
        {0, 325, 245},   {1, 329, 250},   {30, 402, 372},  {45, 400, 400},  {60, 372, 402},  {90, 244, 324},
        {120, 372, 402}, {135, 400, 400}, {150, 402, 372}, {180, 325, 245},
    };
    Image grey(AllocKelImage(320, 240));
    Image colour(AllocKelImagePPM(320, 240));
    std::memset(grey->data, 0, 320 * 240);
    std::memset(colour->data, 0, 320 * 240 * 3);
    for (const Case& c : cases) {
        for (int sign : {1, -1}) {
            SCOPED_TRACE(::testing::Message() << sign * c.degrees << " degrees");
            Image g(RotatePGMImage(grey.get(), sign * c.degrees));
            Image p(RotatePPMImage(colour.get(), sign * c.degrees));
            EXPECT_EQ(g->width, c.w);
            EXPECT_EQ(g->height, c.h);
            EXPECT_EQ(p->width, c.w);
            EXPECT_EQ(p->height, c.h);
            int32_t w = 0, h = 0;
            EXPECT_EQ(RotatedCanvasSize(sign * c.degrees, 320, 240, &w, &h), 0);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
    }
    // Beyond half a turn the size function refuses and leaves its outputs.
    for (int degrees : {181, -181, 360, INT32_MIN}) {
        // Marker values that the function would not produce for this source, so any write to the
        // outputs on refusal is noticed.
        int32_t w = 7, h = 9;
        EXPECT_EQ(RotatedCanvasSize(degrees, 320, 240, &w, &h), 1);
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
    }
}

TEST(RotateImage, NinetyDegreesLandsOnTheQuarterTurnLimit) {
    // The canvas is H + 4 by W + 4 only because the cosine at this angle is
    // slightly negative; both ends of the folding test are inclusive.
    EXPECT_EQ(90 * 3.1415927 / 180.0, 1.57079635);
    // At exactly half a turn the fold gives 3.1415927 - 3.1415927 = 0, so the canvas has the same
    // size as at 0 degrees. Were the product a hair larger than the limit, 180 degrees would be
    // refused.
    EXPECT_EQ(180 * 3.1415927 / 180.0, 3.1415927);
    // For 320 x 240 the width sum is then slightly below 240 + 5, and truncation yields 244
    // instead of 245.
    EXPECT_LT(std::cos(1.57079635), 0.0);
}

// Where a canvas pixel's value comes from in a worked layout: a source pixel,
// or (x < 0) the background.
struct Origin {
    // When x is negative, y is ignored.
    int x, y;
};

// The callback takes column first, then row, and is a plain function pointer, so only lambdas
// without captures can be passed.
void ExpectLayout(const KelImage* source, const KelImage* canvas, bool colour, Origin (*origin)(int j, int i)) {
    int mismatches = 0;
    for (int i = 0; i < canvas->height; ++i) {
        for (int j = 0; j < canvas->width; ++j) {
            const Origin o = origin(j, i);
            const std::vector<unsigned char> expected = o.x < 0 ? Background(colour) : Pixel(source, colour, o.x, o.y);
            // The counter goes up only when the pixel differs, because && stops before it
            // otherwise. Differences are all counted but only the first five are reported, which
            // keeps a badly wrong canvas from flooding the log.
            if (Pixel(canvas, colour, j, i) != expected && ++mismatches <= 5)
                ADD_FAILURE() << "canvas pixel " << j << "," << i << " should come from "
                              << (o.x < 0 ? std::string("the background")
                                          : std::to_string(o.x) + "," + std::to_string(o.y));
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(RotateImage, WorkedLayouts) {
    struct Case {
        const char* name;
        int w, h, degrees;
        int canvasW, canvasH;
        Origin (*origin)(int j, int i);
    };
    const Case cases[] = {
        {"0 degrees", 320, 240, 0, 325, 245,
         [](int j, int i) -> Origin {
             // Canvas columns 1 and 2 both show source column 0. The sum is j - 162 + 160 + 0.5,
             // which is -0.5 for column 1 and 0.5 for column 2, and both truncate to 0. Column 3
             // gives 1.5, so source column 1.
             if (i < 3 || i > 242 || j < 1 || j > 321) return {-1, -1};
             return {j <= 2 ? 0 : j - 2, i - 3};
         }},
        {"180 degrees", 320, 240, 180, 325, 245,
         [](int j, int i) -> Origin {
             // Here the repeated column is on the right: the sum is about 322.5 - j, so 322 gives
             // 0.5 and 323 gives -0.5, both column 0. Row 3 is background because yu is 0 there,
             // which maps to row 240, one past the last.
             if (i < 4 || i > 243 || j < 3 || j > 323) return {-1, -1};
             return {j == 323 ? 0 : 319 - (j - 3), 239 - (i - 4)};
         }},
        {"-180 degrees", 320, 240, -180, 325, 245,
         [](int j, int i) -> Origin {
             // Same layout as at 180 degrees. The sine is not quite zero and changes sign with the
             // angle, but the sums lie about half a pixel from where truncation changes its
             // result, so the tiny shift moves nothing.
             if (i < 4 || i > 243 || j < 3 || j > 323) return {-1, -1};
             return {j == 323 ? 0 : 319 - (j - 3), 239 - (i - 4)};
         }},
        {"4x3 at 90 degrees", 4, 3, 90, 7, 8,
         [](int j, int i) -> Origin {
             // Source (m, k) lands on canvas (1 + k, 6 - m); row 7 repeats row 6.
             if (j < 1 || j > 3 || i < 3) return {-1, -1};
             // At row 7, v is 8 - 7 - 4 = -3, and -3 + 2 + 0.5 = -0.5 truncates to column 0; row 6
             // gives 0.5 and lands there too. Row 3 gives 3.5, the last column.
             return {i == 7 ? 0 : 6 - i, j - 1};
         }},
    };
    for (bool colour : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << c.name);
            Image source(Pattern(colour, c.w, c.h));
            Image canvas(Rotate(colour, source.get(), c.degrees));
            ASSERT_EQ(canvas->width, c.canvasW);
            ASSERT_EQ(canvas->height, c.canvasH);
            ExpectLayout(source.get(), canvas.get(), colour, c.origin);
        }
    }
}

TEST(RotateImage, ColourBackgroundIsTheKeyColourAndSourcePixelsAreKept) {
    // Every source pixel is white; whatever is not white must be key blue.
    Image source(AllocKelImagePPM(37, 23));
    std::memset(source->data, 255, 37 * 23 * 3);
    for (int degrees : {0, 17, -45, 90, 133, -180}) {
        SCOPED_TRACE(::testing::Message() << degrees << " degrees");
        Image canvas(RotatePPMImage(source.get(), degrees));
        size_t white = 0, key = 0;
        for (int i = 0; i < canvas->height; ++i) {
            for (int j = 0; j < canvas->width; ++j) {
                const std::vector<unsigned char> p = Pixel(canvas.get(), true, j, i);
                if (p == std::vector<unsigned char>{255, 255, 255})
                    ++white;
                else if (p == std::vector<unsigned char>(kKeyColour, kKeyColour + 3))
                    ++key;
                else
                    ADD_FAILURE() << "pixel " << j << "," << i << " is neither picture nor key colour";
            }
        }
        // Canvas pixels sample the source one pixel apart, so about 37 * 23 = 851 should be white.
        // The limit of 765 leaves a tenth for what is gained or lost along slanted edges.
        EXPECT_GE(white, 37u * 23u * 9 / 10);
        EXPECT_GT(key, 0u);
    }
}

// With no columns or no rows, no mapped position can fall inside the source, so nothing but
// background may appear. The canvas still has pixels because of the fixed margin of 5.
TEST(RotateImage, EmptySourceGivesAnAllBackgroundCanvas) {
    struct Case {
        int w, h, degrees, canvasW, canvasH;
    };
    // The canvas keeps its size rule; at 90 degrees sin is a hair below 1 and
    // cos a hair below 0, so 0 x 10 gives 14 x 4.
    const Case cases[] = {
        {0, 0, 0, 5, 5}, {0, 10, 0, 5, 15}, {10, 0, 0, 15, 5}, {0, 10, 90, 14, 4}, {10, 0, -180, 15, 5},
    };
    for (bool colour : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << c.w << "x" << c.h << " at "
                                              << c.degrees);
            Image source(colour ? AllocKelImagePPM(c.w, c.h) : AllocKelImage(c.w, c.h));
            Image canvas(Rotate(colour, source.get(), c.degrees));
            ASSERT_EQ(canvas->width, c.canvasW);
            ASSERT_EQ(canvas->height, c.canvasH);
            for (int i = 0; i < c.canvasH; ++i)
                for (int j = 0; j < c.canvasW; ++j) ASSERT_EQ(Pixel(canvas.get(), colour, j, i), Background(colour));
        }
    }
}

TEST(RotateImage, EndsTheProcessForAnAngleBeyondHalfATurn) {
    // The extreme values matter because the minimum int has no positive counterpart: code taking
    // an integer absolute value before the range check would overflow on it.
    const int angles[] = {181, -181, 360, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    struct Arg {
        bool colour;
        int degrees;
        const KelImage* source;
    };
    for (bool colour : {false, true}) {
        Image source(Pattern(colour, 8, 6));
        for (int degrees : angles) {
            SCOPED_TRACE(::testing::Message() << (colour ? "colour " : "grey ") << degrees);
            Arg arg{colour, degrees, source.get()};
            const RunResult run = RunInChild(
                [](void* p) {
                    const Arg* a = static_cast<const Arg*>(p);
                    KelImage* canvas = Rotate(a->colour, a->source, a->degrees);
                    std::printf("returned %dx%d\n", canvas->width, canvas->height);
                    FreeKelImage(canvas);
                },
                &arg);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, std::string("Error in ") + (colour ? "RotatePPMImage" : "RotatePGMImage") +
                                   ": Only angles in the Interval [-PI,PI] are allowed.\n");
        }
    }
}

// A record that claims a size but has no pixels: any read would fault, so it
// also shows that the operation fails before touching the source.
KelImage Hollow(int w, int h) { return KelImage{w, h, nullptr, w}; }

TEST(RotateImage, CanvasTheAllocatorRefusesEndsTheProcess) {
    struct Case {
        bool colour;
        int w, h, degrees;
        const char* out;
    };
    // In the second case the source's 46340 * 46340 still fits an int, but the canvas needs 46345
    // * 46345 = 2,147,859,025 bytes, above 2,147,483,647. In the third the canvas is 35360 pixels
    // square, which fits as a pixel count and overflows only once multiplied by three channels.
    const Case cases[] = {
        // The canvas side W + 5 does not fit an int.
        {false, std::numeric_limits<int32_t>::max(), 1, 0, "AllocKelImage: no memory\nError in RotatePGMImage\n"},
        // Both sides fit, the byte count does not.
        {false, 46340, 46340, 0, "AllocKelImage: no memory\nError in RotatePGMImage\n"},
        {true, 20000, 30000, 45, "AllocKelImagePPM: no memory\nError in RotatePGMImage\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.colour ? "colour " : "grey ") << c.w << "x" << c.h);
        struct Arg {
            const Case* c;
            KelImage source;
        };
        // The source is held by value and owns no pixels, so it is not wrapped in Image and must
        // not be passed to FreeKelImage.
        Arg arg{&c, Hollow(c.w, c.h)};
        const RunResult run = RunInChild(
            [](void* p) {
                Arg* a = static_cast<Arg*>(p);
                KelImage* canvas = Rotate(a->c->colour, &a->source, a->c->degrees);
                std::printf("returned %dx%d\n", canvas->width, canvas->height);
            },
            &arg);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.out);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang answers through __has_feature.
#define LUMBROOK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a compiler without __has_feature could not
// parse the call, even behind a defined() check on the same line.
#define LUMBROOK_ASAN 1
#endif
#endif

TEST(Transforms, ResultMemoryRunningOutEndsTheProcess) {
#ifdef LUMBROOK_ASAN
    // AddressSanitizer reserves far more address space than any limit that
    // would make this allocation fail, and it aborts instead of returning
    // null from a failed malloc; the refused-canvas cases above cover the
    // same path there.
    GTEST_SKIP() << "address-space limit cannot be applied under AddressSanitizer";
#else
    if (testsupport::UnderEmulator()) GTEST_SKIP() << "the emulator does not apply address-space limits";
    struct Case {
        const char* name;
        // One signature for all five operations. The mirror functions fit it directly; crop and
        // rotate need extra arguments and are wrapped in lambdas without captures.
        KelImage* (*run)(const KelImage*);
        const char* out;
    };
    // The crop passes width and height as its far corner, one past the last pixel. Clamping brings
    // them back to 19999 and 9999, so the result is as large as the source.
    const Case cases[] = {
        {"crop", [](const KelImage* s) { return CropImage(s, 0, 0, s->width, s->height); },
         "AllocKelImage: no memory\nError in CropImage\n"},
        {"mirror grey", MirrorImagePGM, "AllocKelImage: no memory\nerror in MirrorImagePGM\n"},
        {"mirror colour", MirrorImagePPM, "AllocKelImagePPM: no memory\nerror in MirrorImagePPM\n"},
        {"rotate grey", [](const KelImage* s) { return RotatePGMImage(s, 30); },
         "AllocKelImage: no memory\nError in RotatePGMImage\n"},
        {"rotate colour", [](const KelImage* s) { return RotatePPMImage(s, -30); },
         "AllocKelImagePPM: no memory\nError in RotatePGMImage\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Arg {
            const Case* c;
            KelImage source;
        };
        // Results of 200 MB and more, under a limit of 64 MB more than the
        // child already maps.
        Arg arg{&c, Hollow(20000, 10000)};
        const RunResult run = RunInChild(
            [](void* p) {
                Arg* a = static_cast<Arg*>(p);
                // Set inside the child so that the test program itself keeps its memory. If the
                // limit cannot be set, the child must stop here: with enough memory the operation
                // would go on to read the source's null pixels. The printed line then fails the
                // output comparison.
                if (!testsupport::LimitAddressSpace(64ul << 20)) {
                    std::printf("cannot limit address space\n");
                    return;
                }
                KelImage* result = a->c->run(&a->source);
                std::printf("returned %dx%d\n", result->width, result->height);
            },
            &arg);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.out);
    }
#endif
}

// ---------------------------------------------------------------------------
// Rotated-point mapping
// ---------------------------------------------------------------------------

TEST(RotatePoint, WorkedPoints) {
    struct Case {
        double degrees;
        int w, h, canvasW, canvasH;
        int x, y;
        double outX, outY, tolerance;
    };
    // At 0 degrees the sine is exactly 0 and the cosine 1, so results are compared exactly. At 90
    // degrees the cosine is about -2.3e-8 rather than 0, which over a few pixels stays below 1e-7.
    // Those points follow the 4x3 layout above: source (2, 1) lands on canvas (1 + 1, 6 - 2) = (2,
    // 4).
    const Case cases[] = {
        {0, 320, 240, 325, 245, 160, 120, 162, 123, 0},
        {0, 320, 240, 325, 245, 0, 0, 2, 3, 0},
        {0, 320, 240, 325, 245, 319, 239, 321, 242, 0},
        {0, 320, 240, 325, 245, 17, 200, 19, 203, 0},
        {90, 4, 3, 7, 8, 0, 0, 1, 6, 1e-7},
        {90, 4, 3, 7, 8, 3, 0, 1, 3, 1e-7},
        {90, 4, 3, 7, 8, 2, 1, 2, 4, 1e-7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.degrees << " degrees, point " << c.x << "," << c.y);
        // Records without pixels are enough, since the mapping has to work from the sizes alone.
        const KelImage source = Hollow(c.w, c.h);
        const KelImage canvas = Hollow(c.canvasW, c.canvasH);
        double outX = -1, outY = -1;
        RotatePoint(c.degrees, &source, &canvas, c.x, c.y, &outX, &outY);
        if (c.tolerance == 0) {
            EXPECT_EQ(outX, c.outX);
            EXPECT_EQ(outY, c.outY);
        } else {
            EXPECT_NEAR(outX, c.outX, c.tolerance);
            EXPECT_NEAR(outY, c.outY, c.tolerance);
        }
    }
}

TEST(RotatePoint, ForwardTwinOfTheRotationRule) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> side(1, 2000);
    std::uniform_int_distribution<int> angle(-180, 180);
    // Covers two full turns either way: unlike the rotation, the point mapping is expected to
    // accept angles beyond half a turn.
    std::uniform_real_distribution<double> anyAngle(-720.0, 720.0);
    for (int k = 0; k < 20000; ++k) {
        const int w = side(rng), h = side(rng), degrees = angle(rng);
        const int x = std::uniform_int_distribution<int>(0, w - 1)(rng);
        const int y = std::uniform_int_distribution<int>(0, h - 1)(rng);
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " at " << degrees << ", point " << x << "," << y);
        // The canvas the rotation makes; only its size matters here.
        const double r = degrees * 3.1415927 / 180.0;
        const double a = std::fabs(r) <= 1.57079635 ? std::fabs(r) : 3.1415927 - std::fabs(r);
        const KelImage source = Hollow(w, h);
        const KelImage canvas = Hollow(static_cast<int>(std::sin(a) * h + std::cos(a) * w + 5.0),
                                       static_cast<int>(std::cos(a) * h + std::sin(a) * w + 5.0));

        double outX = 0, outY = 0;
        RotatePoint(degrees, &source, &canvas, x, y, &outX, &outY);
        // The per-pixel rule, fed the real-valued canvas position.
        const double c = std::cos(r), s = std::sin(r);
        // Sends the mapped point back through the rotation rule, which must return the starting
        // point. For (0, 0) in 320 x 240 at 0 degrees the mapped point is (2, 3): u = 2 - 162 =
        // -160 and v = 245 - 3 - 122 = 120, so xSum = 0 and ySum = 240, and h - ySum = 0.
        const double u = outX - canvas.width / 2;
        const double v = (canvas.height - outY) - canvas.height / 2;
        const double xSum = s * v + c * u + static_cast<double>(w / 2);
        const double ySum = c * v - s * u + static_cast<double>(h / 2);
        ASSERT_NEAR(xSum, x, 1e-6);
        ASSERT_NEAR(h - ySum, y, 1e-6);
        ASSERT_EQ(static_cast<int>(xSum + 0.5), x);
        ASSERT_EQ(h - static_cast<int>(ySum + 0.5), y);

        // The pivot lands exactly, at any angle.
        for (double d : {static_cast<double>(degrees), anyAngle(rng)}) {
            // The centre has zero offsets, so sine and cosine drop out and the comparison can be
            // exact. With h = 1 this point is y = 1, just below the only row, so the mapping must
            // also take points outside the picture.
            RotatePoint(d, &source, &canvas, w / 2, h - h / 2, &outX, &outY);
            ASSERT_EQ(outX, static_cast<double>(canvas.width / 2)) << d;
            ASSERT_EQ(outY, static_cast<double>(canvas.height - canvas.height / 2)) << d;
        }
    }
}

TEST(RotatePoint, AgreesWithTheCanvasTheRotationBuilds) {
    // A canvas pixel takes the source pixel its position maps back into, so
    // the pixel's own mapped position lies within half a pixel on each
    // source axis of it: at most 0.7072 away at any angle. Column 0 also
    // fills the positions from -1.5 to -0.5, since the rule truncates
    // toward zero, and there the distance grows to 1.59.
    Image source(PatternColour(41, 29));
    for (int degrees : {0, 25, 90, -120, 180, -7}) {
        SCOPED_TRACE(::testing::Message() << degrees << " degrees");
        Image canvas(RotatePPMImage(source.get(), degrees));
        int picturePixels = 0;
        for (int i = 0; i < canvas->height; ++i) {
            for (int j = 0; j < canvas->width; ++j) {
                const unsigned char* p = canvas->data + 3 * (static_cast<size_t>(i) * canvas->width + j);
                if (p[0] == kKeyColour[0] && p[1] == kKeyColour[1] && p[2] == kKeyColour[2]) continue;
                ++picturePixels;
                // The pattern stores each pixel's own coordinates in red and green, so the canvas
                // itself tells which source pixel it took.
                const int x = p[0], y = p[1];  // the pattern's sides are below 256
                double outX, outY;
                RotatePoint(degrees, source.get(), canvas.get(), x, y, &outX, &outY);
                const double distance = std::hypot(outX - j, outY - i);
                // Half a pixel on both axes is a distance of 0.7071. For column 0 the offset
                // reaches 1.5 on one axis and 0.5 on the other, which makes 1.5811. Both limits
                // are rounded up slightly.
                ASSERT_LE(distance, x == 0 ? 1.59 : 0.7072)
                    << "canvas pixel " << j << "," << i << " holds source " << x << "," << y << ", mapped to "
                    << outX << "," << outY;
            }
        }
        // Guards against a canvas with hardly any picture in it, for which the loop would pass
        // without checking much. The limit is 1070 of the 1189 source pixels.
        EXPECT_GE(picturePixels, 41 * 29 * 9 / 10);
    }
}

}  // namespace

// Known answers worked out independently in plain IEEE double arithmetic,
// one rounding per operation. A build that fuses a multiply and an add
// (an FMA) moves the last bits of these sums: both cases below then fail.
TEST(RotatePoint, KnownAnswersOfUnfusedDoubleArithmetic) {
    struct Case {
        int degrees, w, h, x, y;
        double outX, outY;
    };
    // The last case by hand: the canvas is 402 x 372 and the point lies at (-160, 120) from the
    // source centre. Turned by 30 degrees that is (-138.564 - 60, -80 + 103.923), so outX = 201 -
    // 198.564 = 2.436 and outY = 186 - 23.923 = 162.077.
    const Case cases[] = {
        {45, 1920, 1080, 3, 1001, 712.27504816508895, 2065.6774197918285},
        {-73, 640, 480, 601, 13, 624.23762482202176, 581.35326508577759},
        {30, 320, 240, 0, 0, 2.4359352094442102, 162.07695308176724},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.degrees << " degrees, " << c.w << " x " << c.h);
        KelImage source{c.w, c.h, nullptr, c.w};
        KelImage canvas{0, 0, nullptr, 0};
        // Fills in the canvas size that the mapping needs, so it must come before RotatePoint. The
        // stride stays 0, as the expected values depend only on width and height.
        ASSERT_EQ(RotatedCanvasSize(c.degrees, c.w, c.h, &canvas.width, &canvas.height), 0);
        double x = 0, y = 0;
        RotatePoint(c.degrees, &source, &canvas, c.x, c.y, &x, &y);
        // Compared exactly on purpose: a tolerance would hide the last-bit differences this test
        // is there to find.
        EXPECT_EQ(x, c.outX);
        EXPECT_EQ(y, c.outY);
    }
}
