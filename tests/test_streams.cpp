// The parts of the stream commands in-process: picture names, frame sizes,
// the converter of any frame size and layout, and the PNG encoder.
#include <gtest/gtest.h>
#if KELIMAGE_TEST_PNG
#include <spng.h>
#endif

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "FrameConvert.h"
#include "NamePattern.h"
#include "PngPicture.h"
#include "StreamFormat.h"
#include "convert.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The same n and seed give the same bytes on every run, so a failure can be repeated. Each draw
// gives one byte, its lowest.
Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// The reference: every group through the converter's own ConvertGroup,
// put into U, Y left, V, Y right order first.
Bytes ConvertGroupByGroup(const Bytes& raw, kelcapture_internal::PixelFormat layout) {
    // Works on raw as one run of four-byte groups without regard to rows, so it is a valid
    // reference only where each row is a whole number of groups, that is, at even widths.
    const bool uyvyOrder = layout == kelcapture_internal::PixelFormat::kUyvy422;
    CStreamConverter converter;
    // Four bytes in give two RGB pixels, six bytes, out: 153600 raw bytes of a 320 x 240 frame
    // become 230400.
    Bytes rgb(raw.size() / 4 * 6);
    for (size_t g = 0; g < raw.size() / 4; ++g) {
        const unsigned char* in = raw.data() + 4 * g;
        // The other layout stores Y left, U, Y right, V, so swapping the two bytes of each pair
        // gives the order ConvertGroup reads.
        const unsigned char uyvy[4] = {uyvyOrder ? in[0] : in[1], uyvyOrder ? in[1] : in[0], uyvyOrder ? in[2] : in[3],
                                       uyvyOrder ? in[3] : in[2]};
        converter.ConvertGroup(uyvy, rgb.data() + 6 * g);
    }
    return rgb;
}

TEST(StreamFrames, AnySizeAndLayoutGivesTheGroupFormula) {
    // All widths are even, as the reference needs. 2 x 1 is a single group, and widths such as 6,
    // 14, 322 and 1922 leave a rest after blocks of 8 or 16 pixels.
    const std::pair<int, int> sizes[] = {{2, 1}, {6, 5}, {14, 3}, {322, 7}, {320, 240}, {1922, 3}};
    for (const auto& [w, h] : sizes) {
        for (const auto layout : {kelcapture_internal::PixelFormat::kUyvy422, kelcapture_internal::PixelFormat::kYuyv422}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + kelcapture_internal::LayoutName(layout));
            kelcapture_internal::FrameSize size;
            size.width = w;
            size.height = h;
            size.layout = layout;
            const Bytes raw = RandomBytes(size.RawBytes(), static_cast<unsigned>(w * 31 + h));
            // One byte off an aligned address on both sides, as a caller's
            // buffers may be.
            Bytes in(raw.size() + 1), out(size.PictureBytes() + 1);
            std::copy(raw.begin(), raw.end(), in.begin() + 1);
            kelcapture_internal::ConvertFrame(size, kelcapture_internal::Colour(), in.data() + 1, out.data() + 1);
            // Only the bytes from offset 1 on are the picture. Comparing inside EXPECT_TRUE keeps
            // a failure from printing the contents of the vectors.
            EXPECT_TRUE(Bytes(out.begin() + 1, out.end()) == ConvertGroupByGroup(raw, layout));
        }
    }
}

TEST(StreamFrames, YuyvIsUyvyWithEachPairSwapped) {
    // layout is left alone until the second conversion, so the first one relies on UYVY being the
    // default of FrameSize.
    kelcapture_internal::FrameSize size;
    size.width = 10;
    size.height = 3;
    const Bytes uyvy = RandomBytes(size.RawBytes(), 7);
    Bytes yuyv(uyvy.size());
    // Walks in steps of two and touches i + 1, which stays in range because a 4:2:2 frame of even
    // width has an even number of bytes.
    for (size_t i = 0; i < uyvy.size(); i += 2) {
        yuyv[i] = uyvy[i + 1];
        yuyv[i + 1] = uyvy[i];
    }
    Bytes a(size.PictureBytes()), b(size.PictureBytes());
    kelcapture_internal::ConvertFrame(size, kelcapture_internal::Colour(), uyvy.data(), a.data());
    // Only the layout changes; width and height are reused, so a and b are the same picture size.
    size.layout = kelcapture_internal::PixelFormat::kYuyv422;
    kelcapture_internal::ConvertFrame(size, kelcapture_internal::Colour(), yuyv.data(), b.data());
    EXPECT_TRUE(a == b);
}

TEST(StreamFrames, SizeParsing) {
    struct Case {
        const char* text;
        bool ok;
        int width, height;
    };
    // 2147483648 is one more than a 32-bit int holds, and the longer number overflows 64 bits as
    // well. A leading space or plus sign, which strtol would accept, is refused, as are a capital
    // X and text after the height.
    const Case cases[] = {
        {"320x240", true, 320, 240},     {"2x1", true, 2, 1},          {"1920x1080", true, 1920, 1080},
        {"3x2", true, 3, 2},             {"0x10", false, 0, 0},        {"10x0", false, 0, 0},
        {"320", false, 0, 0},            {"x240", false, 0, 0},        {"320x", false, 0, 0},
        {"-320x240", false, 0, 0},       {"320X240", false, 0, 0},     {" 320x240", false, 0, 0},
        {"320x240x3", false, 0, 0},      {"+320x240", false, 0, 0},    {"2147483648x2", false, 0, 0},
        {"99999999999999999999999x2", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kelcapture_internal::FrameSize size;
        std::string error;
        EXPECT_EQ(kelcapture_internal::ParseFrameSize(c.text, &size, &error), c.ok) << error;
        // The width and height of a refused case are fillers and are not compared; there the error
        // text must be filled in instead.
        if (c.ok) {
            EXPECT_EQ(size.width, c.width);
            EXPECT_EQ(size.height, c.height);
        } else {
            EXPECT_NE(error, "");
        }
    }
}

// What a layout allows: an odd width only where no group of two pixels
// shares bytes, sides and pixels within the library's limits.
TEST(StreamFrames, EachLayoutsSizesAreChecked) {
    struct Case {
        int width, height;
        kelcapture_internal::PixelFormat layout;
        const char* error;  // part of the message, or nullptr for a frame that is allowed
    };
    using kelcapture_internal::PixelFormat;
    // A side of 2^20 is the largest allowed and one more is refused. In the last case both sides
    // are within that limit, but their product, 2^31 pixels, is too large, so the area has to be
    // checked apart from the sides, in arithmetic wider than int.
    const Case cases[] = {
        {3, 2, PixelFormat::kUyvy422, nullptr},         {3, 2, PixelFormat::kYvyu422, nullptr},
        {3, 3, PixelFormat::kYuv420p, nullptr},          {1, 1, PixelFormat::kNv12, nullptr},
        {5, 1, PixelFormat::kGray, nullptr},             {1 << 20, 1, PixelFormat::kYuv444p, nullptr},
        {(1 << 20) + 1, 1, PixelFormat::kGray, "too large"}, {1 << 16, 1 << 15, PixelFormat::kGray, "too large"},
    };
    for (const auto& c : cases) {
        kelcapture_internal::FrameSize size;
        size.width = c.width;
        size.height = c.height;
        size.layout = c.layout;
        SCOPED_TRACE(size.Text() + " " + kelcapture_internal::LayoutName(c.layout));
        std::string error;
        EXPECT_EQ(kelcapture_internal::CheckFrame(size, &error), c.error == nullptr);
        if (c.error != nullptr) {
            // Looks for a part of the message, so its other wording may change.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    kelcapture_internal::FrameSize size;
    size.width = 5;
    size.height = 3;
    size.layout = PixelFormat::kYuv420p;
    // Chroma sides are halved and rounded up: 5 x 3 has 15 luma bytes and two planes of 3 x 2, 27
    // in all. Rounding down would lose the last column and row. The picture is 5 * 3 * 3 = 45
    // bytes.
    EXPECT_EQ(size.RawBytes(), 15u + 2 * 3 * 2);
    EXPECT_EQ(size.PictureBytes(), 45u);
}

TEST(PictureNames, FormattedAsPrintfWould) {
    // Covers flags, width, precision, %i, %u and the escaped percent sign. "%.0d" is there for the
    // number 0, which printf writes as no characters at all.
    const char* patterns[] = {"rgb_%4.4d.ppm", "f%d.png", "%08d", "x%-6dy", "%+d.ppm", "% 5d", "%.0d",
                              "a%%b%3.2ic%%", "%u.ppm", "%64.64d", "%+u.ppm", "% 6u", "%+ -5u|"};
    // 9999 and 10000 lie on both sides of the four digits of "%4.4d": the width is a minimum, so
    // 10000 is written in full.
    const long long numbers[] = {0, 1, 7, 42, 9999, 10000, 123456789};
    for (const char* pattern : patterns) {
        kelcapture_internal::NamePattern names;
        std::string error;
        ASSERT_TRUE(names.Parse(pattern, &error)) << pattern << ": " << error;
        for (long long n : numbers) {
            char expected[200];
            // The conversions read an int from the variable arguments, so passing n as long long
            // would be undefined; every number in the table fits an int.
            std::snprintf(expected, sizeof expected, pattern, static_cast<int>(n));
            EXPECT_EQ(names.Format(n), expected) << pattern << " " << n;
        }
    }
}

TEST(PictureNames, PatternsThatAreRefused) {
    // Refused are patterns with no number or with two, other conversions, a width or precision
    // taken from an argument, length modifiers, a slash, and a conversion cut short. 65 is one
    // more than the 64 accepted above. "%%d" is an escaped percent sign followed by a letter, so
    // it has no number.
    const char* patterns[] = {"rgb.ppm", "%d%d.ppm", "%s.ppm", "%n", "%*d", "%.*d", "%ld", "%x.ppm",
                              "%65d", "%.65d", "dir/%d.ppm", "%", "rgb_%", "%4.4", "%%d", ""};
    for (const char* pattern : patterns) {
        kelcapture_internal::NamePattern names;
        std::string error;
        EXPECT_FALSE(names.Parse(pattern, &error)) << pattern;
        EXPECT_NE(error, "") << pattern;
    }
}

TEST(PictureNames, ExtensionComesFromTheTextAfterTheNumber) {
    // A dot before the number does not count, so "frame.%d" has no extension. After it the last
    // dot decides, "x%d.tar.png" giving "png", and the result is in lower case.
    const std::pair<const char*, const char*> cases[] = {
        {"rgb_%4.4d.ppm", "ppm"}, {"a.b_%d.PNG", "png"}, {"frame.%d", ""}, {"%d", ""}, {"x%d.tar.png", "png"}};
    for (const auto& [pattern, extension] : cases) {
        kelcapture_internal::NamePattern names;
        std::string error;
        ASSERT_TRUE(names.Parse(pattern, &error));
        EXPECT_EQ(names.Extension(), extension) << pattern;
    }
}

#if KELIMAGE_TEST_PNG
// Decodes a PNG with libspng into 8-bit samples of its own kind.
Bytes DecodePng(const Bytes& file, int* channels, uint32_t* width, uint32_t* height) {
    // The context reads from the bytes of file, which must stay alive until it is freed. EXPECT is
    // used throughout because ASSERT returns without a value and does not compile in a function
    // that returns one.
    spng_ctx* ctx = spng_ctx_new(0);
    EXPECT_EQ(spng_set_png_buffer(ctx, file.data(), file.size()), 0);
    spng_ihdr ihdr;
    EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
    *width = ihdr.width;
    *height = ihdr.height;
    *channels = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : 3;
    EXPECT_EQ(ihdr.bit_depth, 8);
    // The output format follows the file's own colour type, so no conversion hides a picture
    // written in the wrong kind.
    const int format = *channels == 1 ? SPNG_FMT_G8 : SPNG_FMT_RGB8;
    size_t size = 0;
    EXPECT_EQ(spng_decoded_image_size(ctx, format, &size), 0);
    Bytes pixels(size);
    EXPECT_EQ(spng_decode_image(ctx, pixels.data(), size, format, 0), 0);
    spng_ctx_free(ctx);
    return pixels;
}

TEST(PngWriter, EveryLevelDecodesToTheSamePixels) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {7, 3}, {320, 240}};
    for (const auto& [w, h] : sizes) {
        for (int channels : {1, 3}) {
            // Half noise, half smooth ramp: both kinds of rows for the filters.
            Bytes pixels = RandomBytes(size_t{w} * h * static_cast<size_t>(channels), w + h);
            // The ramp rises by one every 7 bytes and wraps at 256. A single grey pixel has no
            // noise half and is 0.
            for (size_t i = pixels.size() / 2; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i / 7);
            for (int level = 0; level <= 9; ++level) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " channels " + std::to_string(channels) +
                             " level " + std::to_string(level));
                kelcapture_internal::EncodedPng png;
                std::string error;
                // The channel count is cast to the kind, which relies on KEL_GREY being 1 and
                // KEL_COLOUR being 3.
                ASSERT_TRUE(kelcapture_internal::EncodePng(pixels.data(), static_cast<int32_t>(w), static_cast<int32_t>(h),
                                               static_cast<KelKind>(channels), level, &png, &error))
                    << error;
                const Bytes file(png.bytes, png.bytes + png.size);
                int gotChannels = 0;
                uint32_t gotW = 0, gotH = 0;
                // The call fills in gotChannels, gotW and gotH, so it has to stand before the
                // three checks on them.
                EXPECT_TRUE(DecodePng(file, &gotChannels, &gotW, &gotH) == pixels);
                EXPECT_EQ(gotChannels, channels);
                EXPECT_EQ(gotW, w);
                EXPECT_EQ(gotH, h);
            }
        }
    }
}

TEST(PngWriter, RefusesWhatItCannotEncode) {
    // 12 bytes are exactly 2 x 2 pixels of RGB, so what is refused is the kind, the level or the
    // width, not a short buffer.
    const Bytes pixels(12);
    kelcapture_internal::EncodedPng png;
    std::string error;
    EXPECT_FALSE(kelcapture_internal::EncodePng(pixels.data(), 2, 2, static_cast<KelKind>(4), 1, &png, &error));
    EXPECT_NE(error, "");
    // Level 10 is one past the highest level. error still holds the first refusal's text here, so
    // for these two calls only the result is checked.
    EXPECT_FALSE(kelcapture_internal::EncodePng(pixels.data(), 2, 2, KEL_COLOUR, 10, &png, &error));
    EXPECT_FALSE(kelcapture_internal::EncodePng(pixels.data(), 0, 2, KEL_COLOUR, 1, &png, &error));
}

#endif  // KELIMAGE_TEST_PNG

}  // namespace
