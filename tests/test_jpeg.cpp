// JPEG in the toolkit and the tool: round trips decoded as libjpeg-turbo's
// djpeg decodes them, the sampling chosen by quality (read from the frame
// header's bytes), the header alone, corrupt and truncated JPEGs refused,
// and every picture command and convert writing JPEG end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kTool = KELIMAGE_CLI_EXE;

bool HaveJpeg() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) != 0; }

bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    return RunProgram("/bin/sh", {"-c", "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; " + script},
                      dir.path());
}

// A picture with edges, ramps and both parities of size.
struct Picture {
    int32_t width, height;
    KelKind kind;
    Bytes pixels;
    KelImage record() const { return KelImage{width, height, const_cast<unsigned char*>(pixels.data()), width}; }
};

Picture Pattern(int32_t width, int32_t height, KelKind kind) {
    Picture p{width, height, kind, Bytes(static_cast<size_t>(width) * height * kind)};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < kind; ++c)
                p.pixels[(static_cast<size_t>(y) * width + x) * kind + c] =
                    static_cast<unsigned char>(c == 0 ? x * 255 / width : c == 1 ? y * 255 / height : (x / 8 + y / 8) % 2 * 200);
    return p;
}

Bytes Encode(const Picture& p, int quality) {
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.jpegQuality = quality;
    const KelImage record = p.record();
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    EXPECT_EQ(KelEncodeMemory(&record, p.kind, KEL_FORMAT_JPEG, &options, &bytes, &size, &report), KEL_OK)
        << report.reason;
    Bytes out(bytes, bytes + size);
    std::free(bytes);
    return out;
}

// The pixels of a binary PGM or PPM with a plain "P5\nW H\n255\n" header.
Bytes PnmPixels(const Bytes& file) {
    size_t at = 0;
    for (int lines = 0; lines < 3 && at < file.size(); ++at)
        if (file[at] == '\n') ++lines;
    return Bytes(file.begin() + static_cast<long>(at), file.end());
}

// The components of the frame header and the sampling byte of the first.
struct Sampling {
    int components = 0;
    int first = 0;
};

Sampling FrameSampling(const Bytes& jpeg) {
    for (size_t i = 2; i + 10 < jpeg.size();) {
        const int marker = jpeg[i + 1];
        const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        if (marker == 0xC0) return Sampling{jpeg[i + 9], jpeg[i + 11]};
        i += 2 + length;
    }
    return Sampling{};
}

TEST(Jpeg, RoundTripsAreDecodedAsDjpegDecodesThemAndSampledByQuality) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libturbojpeg";
    const bool djpeg = HaveProgram("djpeg");
    TempDir dir;
    struct Case {
        KelKind kind;
        int quality;
        int sampling;       // of the first component: 0x11 is 4:4:4 (or grey), 0x22 4:2:0
        int largestError;   // against the original, on this pattern
    };
    const Case cases[] = {
        {KEL_GREY, 100, 0x11, 4},   {KEL_GREY, 90, 0x11, 12},    {KEL_GREY, 30, 0x11, 60},
        {KEL_COLOUR, 100, 0x11, 8}, {KEL_COLOUR, 90, 0x11, 40},  {KEL_COLOUR, 89, 0x22, 160},
        {KEL_COLOUR, 50, 0x22, 160}, {KEL_COLOUR, 1, 0x22, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.kind == KEL_GREY ? "grey q" : "colour q") + std::to_string(c.quality));
        const Picture original = Pattern(37, 23, c.kind);
        const Bytes jpeg = Encode(original, c.quality);
        const Sampling sampling = FrameSampling(jpeg);
        EXPECT_EQ(sampling.components, c.kind == KEL_GREY ? 1 : 3);
        EXPECT_EQ(sampling.first, c.sampling);

        KelImage* decoded = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelDecodeMemory(jpeg.data(), jpeg.size(), nullptr, &decoded, &info), KEL_OK) << info.reason;
        EXPECT_EQ(info.format, KEL_FORMAT_JPEG);
        EXPECT_EQ(info.kind, c.kind);
        ASSERT_EQ(decoded->width, 37);
        ASSERT_EQ(decoded->height, 23);
        const Bytes pixels(decoded->data, decoded->data + original.pixels.size());
        FreeKelImage(decoded);
        int largest = 0;
        for (size_t i = 0; i < pixels.size(); ++i) largest = std::max(largest, std::abs(pixels[i] - original.pixels[i]));
        EXPECT_LE(largest, c.largestError);
        if (djpeg) {
            WriteFile(dir / "x.jpg", jpeg);
            const auto peer = Shell(dir, "djpeg x.jpg > x.pnm");
            ASSERT_EQ(peer.exitCode, 0) << peer.err;
            EXPECT_TRUE(PnmPixels(ReadFile(dir / "x.pnm")) == pixels) << "not as djpeg decodes it";
        }
    }
    if (!djpeg) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed; compared with the original only";
}

// The JPEG with the frame header's size replaced.
Bytes Resized(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 9 < jpeg.size(); i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3])) {
        if (jpeg[i + 1] != 0xC0) continue;
        jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
        jpeg[i + 6] = static_cast<unsigned char>(height);
        jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
        jpeg[i + 8] = static_cast<unsigned char>(width);
        break;
    }
    return jpeg;
}

TEST(Jpeg, TheHeaderAloneNamesAndLimits) {
    EXPECT_STREQ(KelFormatName(KEL_FORMAT_JPEG), "JPEG");
    const std::pair<const char*, KelFormat> names[] = {
        {"a.jpg", KEL_FORMAT_JPEG}, {"b.JPEG", KEL_FORMAT_JPEG}, {"c.JpG", KEL_FORMAT_JPEG},
        {"d.jpe", KEL_FORMAT_UNKNOWN}, {"x.jpeg/e", KEL_FORMAT_UNKNOWN}, {"f.jpegs", KEL_FORMAT_UNKNOWN}};
    for (const auto& [name, format] : names) EXPECT_EQ(KelFormatFromName(name), format) << name;
    if (!HaveJpeg()) {
        KelPictureInfo info = KelDefaultPictureInfo();
        const unsigned char soi[] = {0xFF, 0xD8, 0xFF, 0xE0};
        EXPECT_EQ(KelReadHeaderMemory(soi, sizeof soi, nullptr, &info), KEL_NOT_BUILT);
        EXPECT_NE(info.reason[0], '\0');
        GTEST_SKIP() << "built without libturbojpeg";
    }
    const Bytes jpeg = Encode(Pattern(300, 200, KEL_COLOUR), 75);
    KelPictureInfo info = KelDefaultPictureInfo();
    // The header call reads no scan: a JPEG cut after its first scan header still has one.
    size_t sos = 2;
    while (!(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) sos += 2 + (size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
    const size_t headerEnd = sos + 2 + (size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
    TempDir dir;
    const Bytes large = Resized(jpeg, 4000, 3000);
    WriteFile(dir / "h.jpg", Bytes(large.begin(), large.begin() + static_cast<long>(headerEnd)));
    ASSERT_EQ(KelReadHeaderMemory(jpeg.data(), jpeg.size(), nullptr, &info), KEL_OK) << info.reason;
    EXPECT_EQ(info.format, KEL_FORMAT_JPEG);
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 200);
    EXPECT_EQ(info.kind, KEL_COLOUR);
    EXPECT_EQ(info.maxval, 255u);
    EXPECT_EQ(KelReadHeaderPath((dir / "h.jpg").c_str(), nullptr, &info), KEL_SHORT_RASTER)
        << "a few hundred bytes cannot hold 4000 x 3000";
    // From a pipe the size of the rest is not known: the header is read alone.
    const auto piped = Shell(dir, "cat h.jpg | kelimage info -");
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "kind: colour\nwidth: 4000\nheight: 3000\n");

    KelDecodeOptions small = KelDefaultDecodeOptions();
    small.maxPixels = 300 * 200 - 1;
    KelImage* out = nullptr;
    EXPECT_EQ(KelReadHeaderMemory(jpeg.data(), jpeg.size(), &small, &info), KEL_TOO_LARGE);
    EXPECT_EQ(KelDecodeMemory(jpeg.data(), jpeg.size(), &small, &out, &info), KEL_TOO_LARGE);
    EXPECT_STREQ(info.reason, "300 x 200 is more than the limit of 59999 pixels");
    EXPECT_EQ(out, nullptr);
}

TEST(Jpeg, CorruptTruncatedAndOversizedJpegsAreRefused) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libturbojpeg";
    const Bytes jpeg = Encode(Pattern(64, 64, KEL_COLOUR), 80);
    Bytes cutWithEnd(jpeg.begin(), jpeg.end() - static_cast<long>(jpeg.size() / 3));
    cutWithEnd.insert(cutWithEnd.end(), {0xFF, 0xD9});
    struct Case {
        const char* what;
        Bytes bytes;
        KelStatus status;
    };
    const Case cases[] = {
        {"cut after SOI", Bytes(jpeg.begin(), jpeg.begin() + 3), KEL_SHORT_RASTER},
        {"cut in the scan", Bytes(jpeg.begin(), jpeg.end() - 40), KEL_SHORT_RASTER},
        {"cut before EOI", Bytes(jpeg.begin(), jpeg.end() - 2), KEL_SHORT_RASTER},
        {"EOI in the middle of the scan", cutWithEnd, KEL_BAD_FORMAT},
        {"65535 x 65535", Resized(jpeg, 65535, 65535), KEL_TOO_LARGE},
        {"10000 x 10000 in a kilobyte", Resized(jpeg, 10000, 10000), KEL_SHORT_RASTER},
        {"no SOF", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, KEL_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        KelImage* out = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        EXPECT_EQ(KelDecodeMemory(c.bytes.data(), c.bytes.size(), nullptr, &out, &info), c.status) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(info.format, KEL_FORMAT_JPEG) << c.what;
        EXPECT_NE(info.reason[0], '\0') << c.what;
        EXPECT_EQ(std::strchr(info.reason, '\n'), nullptr) << c.what;
    }
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed (the CMYK case)";
    TempDir dir;
    const auto made = Shell(dir, "convert -size 16x16 xc:orange -colorspace CMYK cmyk.jpg && kelimage info cmyk.jpg");
    EXPECT_EQ(made.exitCode, 2);
    EXPECT_EQ(made.err, "kelimage: can't read cmyk.jpg (JPEG): bad JPEG: YCCK (Adobe CMYK) pictures are not read; convert them to RGB first\n");
}

TEST(Jpeg, AStreamIsReadExactlyToEachEndOfImage) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libturbojpeg";
    const Bytes first = Encode(Pattern(20, 10, KEL_GREY), 90);
    const Bytes second = Encode(Pattern(9, 7, KEL_COLOUR), 60);
    TempDir dir;
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    WriteFile(dir / "two.jpg", both);
    FILE* file = std::fopen((dir / "two.jpg").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    KelPictureInfo info = KelDefaultPictureInfo();
    KelImage* out = nullptr;
    ASSERT_EQ(KelDecodeFile(file, nullptr, &out, &info), KEL_OK) << info.reason;
    EXPECT_EQ(std::ftell(file), static_cast<long>(first.size()));
    FreeKelImage(out);
    ASSERT_EQ(KelDecodeFile(file, nullptr, &out, &info), KEL_OK) << info.reason;
    EXPECT_EQ(info.width, 9);
    EXPECT_EQ(info.kind, KEL_COLOUR);
    FreeKelImage(out);
    std::fclose(file);
}

// What the tool writes as JPEG is the toolkit's encoding of what it writes
// as PNM, at the quality asked for: each picture command, --format with a
// name of no extension, and convert.
TEST(Jpeg, EveryPictureCommandAndConvertWriteTheToolkitsJpeg) {
    if (!HaveJpeg()) {
        TempDir dir;
        WriteFile(dir / "c.ppm", std::string("P6\n1 1\n255\nabc"));
        const auto refused = Shell(dir, "kelimage mirror c.ppm out.jpg");
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err, "kelimage: this kelimage writes no JPEG (built without libturbojpeg)\n");
        GTEST_SKIP() << "built without libturbojpeg";
    }
    TempDir dir;
    const Picture colour = Pattern(33, 17, KEL_COLOUR);
    WriteFile(dir / "c.ppm", std::string("P6\n33 17\n255\n") + std::string(colour.pixels.begin(), colour.pixels.end()));
    struct Case {
        std::string command;  // OUT is written as the JPEG, REF as the PPM
        int quality;
    };
    const Case cases[] = {
        {"rotate c.ppm OUT 30", 90},          {"mirror c.ppm OUT", 90},      {"crop c.ppm OUT 3 2 20 15", 75},
        {"resize c.ppm OUT 10 0 --mean", 100}, {"resize c.ppm OUT 7 9", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto with = [&](const std::string& out) { return c.command.substr(0, c.command.find("OUT")) + out + c.command.substr(c.command.find("OUT") + 3); };
        const std::string quality = c.quality == 90 ? "" : " --quality " + std::to_string(c.quality);
        const auto run = Shell(dir, "kelimage " + with("out.jpg") + quality + " && kelimage " + with("plain") +
                                        " --format jpeg" + quality + " && kelimage " + with("ref.ppm"));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        KelImage* ref = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelDecodePath((dir / "ref.ppm").c_str(), nullptr, &ref, &info), KEL_OK);
        const Picture made{ref->width, ref->height, KEL_COLOUR, Bytes(ref->data, ref->data + ref->width * 3 * ref->height)};
        FreeKelImage(ref);
        const Bytes expected = Encode(made, c.quality);
        EXPECT_TRUE(ReadFile(dir / "out.jpg") == expected);
        EXPECT_TRUE(ReadFile(dir / "plain") == expected);
    }
    // A JPEG in, through a pipe; a name with no extension takes the input's format.
    const auto piped = Shell(dir, "cat out.jpg | kelimage mirror - back.ppm && kelimage mirror out.jpg same && kelimage info same");
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "kind: colour\nwidth: 7\nheight: 9\n");
    EXPECT_EQ(ReadFile(dir / "same")[0], 0xFF);

    // convert: four 16 x 8 UYVY frames; JPEG pictures are the encoding of the PPM ones.
    Bytes stream(4 * 16 * 8 * 2);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<unsigned char>(i * 37 % 251);
    WriteFile(dir / "s.yuv", stream);
    const auto converted = Shell(dir, "mkdir j q p && kelimage convert -q -s 16x8 -o j --format jpeg s.yuv && "
                                      "kelimage convert -q -s 16x8 -o q --name f%d.JPEG --quality 60 s.yuv && "
                                      "kelimage convert -q -s 16x8 -o p s.yuv && ls j q");
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_EQ(converted.out, "j:\nrgb_0001.jpg\nrgb_0002.jpg\nrgb_0003.jpg\nrgb_0004.jpg\n\nq:\nf1.JPEG\nf2.JPEG\nf3.JPEG\nf4.JPEG\n");
    for (int n = 1; n <= 4; ++n) {
        const Bytes ppm = ReadFile(dir / ("p/rgb_000" + std::to_string(n) + ".ppm"));
        const Picture frame{16, 8, KEL_COLOUR, PnmPixels(ppm)};
        EXPECT_TRUE(ReadFile(dir / ("j/rgb_000" + std::to_string(n) + ".jpg")) == Encode(frame, 90)) << n;
        EXPECT_TRUE(ReadFile(dir / ("q/f" + std::to_string(n) + ".JPEG")) == Encode(frame, 60)) << n;
    }
}

}  // namespace
