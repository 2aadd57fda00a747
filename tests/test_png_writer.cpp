// PNGs the toolkit writes, read back by the peers: every kind (8- and
// 16-bit, grey and colour) at odd sizes, a single pixel among them, at the
// fast levels (libdeflate's writer where it is built) and at a libspng
// level, and pictures of many of the fast writer's buffers, decode to the
// pixels they were made of, through the toolkit (libspng) and through
// netpbm's pngtopnm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <kelimage/KelFormats.h>
#include "PictureSupport.h"
#include "TestSupport.h"

#ifndef KELIMAGE_TEST_LIBDEFLATE
#define KELIMAGE_TEST_LIBDEFLATE 0
#endif

namespace {

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

bool HavePng() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0; }

bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Host-order samples of `kind` (16-bit ones to 65535): noise on every
// fourth diagonal, ramps between, and a flat band of rows, so that Paeth's
// ties and long runs both occur.
Bytes Samples(KelKind kind, int32_t width, int32_t height) {
    const bool wide = kind == KEL_GREY16 || kind == KEL_COLOUR16;
    const int channels = kind == KEL_GREY || kind == KEL_GREY16 ? 1 : 3;
    const uint32_t maxval = wide ? 65535 : 255;
    Bytes out;
    uint32_t state = 28u + static_cast<uint32_t>(kind);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const uint32_t v = y % 8 == 5                   ? maxval / 3
                                   : (x + y) % 4 == 0           ? (state >> 8) % (maxval + 1)
                                                                : uint32_t(x * 7 + y * 3 + c * 50) * maxval / 300 % (maxval + 1);
                if (wide) {
                    const uint16_t s = static_cast<uint16_t>(v);
                    const auto* p = reinterpret_cast<const unsigned char*>(&s);
                    out.insert(out.end(), p, p + 2);
                } else {
                    out.push_back(static_cast<unsigned char>(v));
                }
            }
    return out;
}

// The same samples as pngtopnm writes them: PGM or PPM, big-endian.
Bytes Netpbm(KelKind kind, int32_t width, int32_t height, const Bytes& samples) {
    const bool wide = kind == KEL_GREY16 || kind == KEL_COLOUR16;
    const bool grey = kind == KEL_GREY || kind == KEL_GREY16;
    const std::string header = std::string(grey ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                               std::to_string(height) + "\n" + (wide ? "65535" : "255") + "\n";
    Bytes out(header.begin(), header.end());
    for (size_t i = 0; i < samples.size(); i += wide ? 2 : 1) {
        if (wide) {
            uint16_t s;
            std::memcpy(&s, samples.data() + i, 2);
            out.push_back(static_cast<unsigned char>(s >> 8));
            out.push_back(static_cast<unsigned char>(s));
        } else {
            out.push_back(samples[i]);
        }
    }
    return out;
}

Bytes EncodePng(KelKind kind, int32_t width, int32_t height, Bytes& samples, int level) {
    const int sampleBytes = kind == KEL_GREY16 || kind == KEL_COLOUR16 ? 2 : 1;
    const int channels = kind == KEL_GREY || kind == KEL_GREY16 ? 1 : 3;
    const KelImage record{width, height, samples.data(), width * channels * sampleBytes};
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    EXPECT_EQ(KelEncodeMemory(&record, kind, KEL_FORMAT_PNG, &options, &bytes, &size, &report), KEL_OK)
        << report.reason;
    Bytes png(bytes, bytes + size);
    std::free(bytes);
    return png;
}

// The samples the toolkit reads from `png`, 16-bit ones kept.
Bytes DecodeSamples(const Bytes& png, KelKind* kind) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.keep16Bit = true;
    KelImage* image = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    EXPECT_EQ(KelDecodeMemory(png.data(), png.size(), &options, &image, &info), KEL_OK) << info.reason;
    if (image == nullptr) return {};
    *kind = info.kind;
    const size_t bytes = static_cast<size_t>(image->width) * info.kind * image->height;
    Bytes out(image->data, image->data + bytes);
    FreeKelImage(image);
    return out;
}

// The chunk types of a PNG, in order.
std::vector<std::string> Chunks(const Bytes& png) {
    std::vector<std::string> types;
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 |
                                png[at + 3];
        types.emplace_back(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
        at += 12 + static_cast<size_t>(length);
    }
    return types;
}

TEST(PngWriter, EveryKindSizeAndLevelDecodesToItsPixelsInTheToolkitAndPngtopnm) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    const bool netpbm = HaveProgram("pngtopnm");
    TempDir dir;
    struct Size {
        int32_t width, height;
    };
    const Size sizes[] = {{1, 1}, {1, 9}, {13, 1}, {2, 3}, {301, 37}};
    std::vector<std::pair<std::string, Bytes>> expected;  // each PNG's name and pngtopnm's output for it
    for (const KelKind kind : {KEL_GREY, KEL_COLOUR, KEL_GREY16, KEL_COLOUR16}) {
        for (const Size& size : sizes) {
            Bytes samples = Samples(kind, size.width, size.height);
            for (const int level : {0, 1, 2, 3, 6}) {
                const std::string name = "k" + std::to_string(kind) + "-" + std::to_string(size.width) + "x" +
                                         std::to_string(size.height) + "-level" + std::to_string(level) + ".png";
                SCOPED_TRACE(name);
                const Bytes png = EncodePng(kind, size.width, size.height, samples, level);
                KelKind read = KEL_GREY;
                EXPECT_TRUE(DecodeSamples(png, &read) == samples);
                EXPECT_EQ(read, kind);
                WriteFile(dir / name, png);
                expected.emplace_back(name, Netpbm(kind, size.width, size.height, samples));
            }
        }
    }
    if (netpbm) {
        const testsupport::RunResult run =
            RunProgram("/bin/sh", {"-c", "for f in *.png; do pngtopnm \"$f\" > \"$f.pnm\" || exit 1; done"}, dir.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        for (const auto& [name, pnm] : expected) EXPECT_TRUE(ReadFile(dir / (name + ".pnm")) == pnm) << name;
    }
    if (!netpbm) GTEST_SKIP() << "netpbm is not installed: checked by the toolkit's reader alone";
}

// Pictures of many of the fast writer's buffers (about 1 MiB of scanlines
// each, one IDAT each), and of rows longer than a buffer, at every fast
// level: noise (stored blocks), flat and ramped rows; the same bytes
// through the row encoder whatever the grouping of the rows, and the
// pixels back through the toolkit and pngtopnm.
TEST(PngWriter, PicturesOfManyBuffersAndLongRowsAreWhole) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    const bool netpbm = HaveProgram("pngtopnm");
    TempDir dir;
    struct Case {
        KelKind kind;
        int32_t width, height;
    };
    const Case cases[] = {{KEL_COLOUR, 1001, 900}, {KEL_GREY, 2000, 1100}, {KEL_COLOUR, 400000, 3}, {KEL_COLOUR16, 180001, 2}};
    for (const Case& c : cases) {
        Bytes samples = Samples(c.kind, c.width, c.height);
        const Bytes pnm = Netpbm(c.kind, c.width, c.height, samples);
        // Every fast level on the first; level 1 on the others.
        for (const int level : {0, 1, 3}) {
            if (level != 1 && &c != cases) continue;
            SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + ", level " + std::to_string(level));
            const Bytes png = EncodePng(c.kind, c.width, c.height, samples, level);
            KelKind read = KEL_GREY;
            EXPECT_TRUE(DecodeSamples(png, &read) == samples);
            const std::vector<std::string> chunks = Chunks(png);
            ASSERT_GE(chunks.size(), 3u);
            EXPECT_EQ(chunks.front(), "IHDR");
            EXPECT_EQ(chunks.back(), "IEND");
            if (KELIMAGE_TEST_LIBDEFLATE) {
                EXPECT_GE(chunks.size(), 4u);  // IDATs of several buffers
            }
            // The row encoder: one row a call, 7, all at once.
            const size_t rowBytes = samples.size() / static_cast<size_t>(c.height);
            for (const int32_t group : {1, 7, c.height}) {
                if (group == 7 && &c != cases) continue;
                const int fd = ::open((dir / "rows.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                KelEncodeOptions options = KelDefaultEncodeOptions();
                options.pngLevel = level;
                KelRowEncoder* encoder = nullptr;
                KelPictureInfo report = KelDefaultPictureInfo();
                KelStatus status = KelRowEncoderBegin(KEL_FORMAT_PNG, c.kind, c.width, c.height, &options, fd, &encoder, &report);
                for (int32_t y = 0; status == KEL_OK && y < c.height; y += group)
                    status = KelRowEncoderRows(encoder, samples.data() + rowBytes * static_cast<size_t>(y),
                                               std::min(group, c.height - y), &report);
                if (status == KEL_OK) status = KelRowEncoderFinish(encoder, &report);
                else KelRowEncoderDiscard(encoder);
                ::close(fd);
                ASSERT_EQ(status, KEL_OK) << report.reason;
                EXPECT_TRUE(ReadFile(dir / "rows.png") == png) << group << " rows a call";
            }
            if (netpbm) {
                WriteFile(dir / "big.png", png);
                const testsupport::RunResult run = RunProgram("/bin/sh", {"-c", "pngtopnm big.png > big.pnm"}, dir.path());
                ASSERT_EQ(run.exitCode, 0) << run.err;
                EXPECT_EQ(run.err, "");
                EXPECT_TRUE(ReadFile(dir / "big.pnm") == pnm);
            }
        }
    }
    if (!netpbm) GTEST_SKIP() << "netpbm is not installed: checked by the toolkit's reader alone";
}

}  // namespace
