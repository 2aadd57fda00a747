// kelimage convert on captures of 10 to 16 bits made by ffmpeg at test time:
// every such layout from a file and a pipe at odd sizes, the same content in
// sibling layouts, YUV4MPEG2's deep tags, 16-bit PPM and PNG read back by
// netpbm, --depth, and what is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolShell.h"
#include "YuvDeep.h"
#include "YuvFrame.h"

using testsupport::Bytes;
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;
namespace yuv = lumbrook::yuv;
using yuv::PixelFormat;

namespace {

std::string Program(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// A netpbm picture's header fields and its samples (16-bit ones read most
// significant byte first).
struct Netpbm {
    std::string magic;
    int width = 0, height = 0;
    unsigned maxval = 0;
    std::vector<uint32_t> samples;
};
// The pictures of a netpbm stream, one after another; empty on a fault.
std::vector<Netpbm> ReadNetpbm(const std::string& data) {
    std::vector<Netpbm> pictures;
    size_t at = 0;
    while (at < data.size()) {
        Netpbm p;
        const auto field = [&]() {
            while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
            const size_t start = at;
            while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) ++at;
            return data.substr(start, at - start);
        };
        p.magic = field();
        p.width = std::atoi(field().c_str());
        p.height = std::atoi(field().c_str());
        p.maxval = static_cast<unsigned>(std::atoi(field().c_str()));
        ++at;  // the one blank after maxval
        if ((p.magic != "P5" && p.magic != "P6") || p.width < 1 || p.height < 1 || p.maxval < 1) return {};
        const size_t count = static_cast<size_t>(p.width) * p.height * (p.magic == "P6" ? 3 : 1);
        const size_t bytes = p.maxval > 255 ? 2 : 1;
        if (at + count * bytes > data.size()) return {};
        for (size_t i = 0; i < count; ++i) {
            const auto byte = [&](size_t k) { return static_cast<unsigned char>(data[at + k]); };
            p.samples.push_back(bytes == 2 ? (uint32_t{byte(2 * i)} << 8 | byte(2 * i + 1)) : byte(i));
        }
        at += count * bytes;
        pictures.push_back(p);
    }
    return pictures;
}

// The planar sibling of a layout: the same sampling and depth, the codes
// in the low bits of little-endian words (what the test reads the codes from).
const char* PlanarSibling(PixelFormat f) {
    switch (f) {
        case PixelFormat::kP010:
            return "yuv420p10le";
        case PixelFormat::kP210:
        case PixelFormat::kV210:
            return "yuv422p10le";
        case PixelFormat::kP410:
            return "yuv444p10le";
        default:
            return yuv::PixelFormatName(f);
    }
}

// The expected samples of each frame of a planar (or gray) little-endian
// file, by the plain rule.
std::vector<std::vector<uint32_t>> Expected(const Bytes& raw, PixelFormat planar, int w, int h, yuv::Colour colour,
                                            int depth) {
    const size_t frameBytes = yuv::FrameBytes(planar, w, h);
    const bool grey = yuv::IsGrey(planar);
    const std::string name = yuv::PixelFormatName(planar);
    const bool full = name.find("444") != std::string::npos, half = name.find("420") != std::string::npos;
    const int cw = full ? w : (w + 1) / 2, ch = half ? (h + 1) / 2 : h;
    const int bits = yuv::BitDepth(planar);
    std::vector<std::vector<uint32_t>> frames;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        const auto code = [&](size_t index) { return uint32_t{raw[at + 2 * index]} | uint32_t{raw[at + 2 * index + 1]} << 8; };
        std::vector<uint32_t> samples;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint32_t luma = code(static_cast<size_t>(y) * w + x);
                if (grey) {
                    samples.push_back(yuv::DeepGrey(colour, bits, depth, luma));
                    continue;
                }
                const size_t c = static_cast<size_t>(half ? y / 2 : y) * cw + static_cast<size_t>(full ? x : x / 2);
                const size_t plane = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(cw) * ch;
                const uint32_t u = code(plane + c), v = code(plane + chroma + c);
                for (int k = 0; k < 3; ++k) samples.push_back(yuv::DeepSample(colour, bits, depth, k, luma, u, v));
            }
        }
        frames.push_back(samples);
    }
    return frames;
}

class Deep : public testing::Test {
public:
    void SetUp() override {
        ffmpeg_ = Program("ffmpeg");
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no captures to test with";
    }
    RunResult Shell(const std::string& command) { return testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }
    // ffmpeg's moving test picture at w x h in `pixFmt`, `frames` frames, to
    // `output` (with its options); scaled bilinearly, so that no code leaves
    // the limited range (ffmpeg's v210 encoder clips codes to 4 ... 1019).
    void Make(int w, int h, int frames, const std::string& pixFmt, const std::string& output) {
        const auto r = Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=64x48:rate=25,scale=" + std::to_string(w) +
                             ":" + std::to_string(h) + ":flags=bilinear -frames:v " + std::to_string(frames) +
                             " -pix_fmt " + pixFmt + " -y " + output);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // ffmpeg's conversion of a raw planar file to another raw layout (or v210).
    void Repack(const std::string& from, const std::string& planar, int w, int h, PixelFormat to, const std::string& output) {
        const std::string target = to == PixelFormat::kV210 ? "-c:v v210" : std::string("-pix_fmt ") + yuv::PixelFormatName(to);
        const auto r = Shell(Quote(ffmpeg_) + " -v error -f rawvideo -pix_fmt " + planar + " -s " + std::to_string(w) + "x" +
                             std::to_string(h) + " -i " + from + " " + target + " -f rawvideo -y " + output);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    TempDir dir;
    std::string ffmpeg_;
};

// Every deep layout at an odd size (an even width for v210), from a file to
// picture files and from a pipe to -o -, one at 16 bits (the default) and
// the other at 8, which way round by turns:
// the plain rule of the planar sibling's codes, which ffmpeg repacks into
// the layout without loss.
TEST_F(Deep, EveryLayoutFromAFileAndAPipeGivesThePlainRuleOfItsCodes) {
    int n = 0;
    for (PixelFormat f : yuv::kDeepPixelFormats) {
        const std::string name = yuv::PixelFormatName(f);
        SCOPED_TRACE(name);
        // v210 needs an even width; ffmpeg's p010le of an odd width leaves its
        // last chroma column zero (its own yuv420p10le has the samples), so
        // p010le is tested at an odd height only.
        const int w = f == PixelFormat::kV210 ? 50 : f == PixelFormat::kP010 ? 34 : 33, h = 7, frames = 2;
        const std::string planar = PlanarSibling(f);
        Make(w, h, frames, planar, "-f rawvideo planar.raw");
        if (planar != name) Repack("planar.raw", planar, w, h, f, "frames.raw");
        const std::string file = planar != name ? "frames.raw" : "planar.raw";
        ASSERT_EQ(ReadFile(dir / file).size(), frames * yuv::FrameBytes(f, w, h));
        const yuv::Colour colour{n % 3 == 0 ? yuv::Matrix::kBt601 : n % 3 == 1 ? yuv::Matrix::kBt709 : yuv::Matrix::kBt2020,
                                 n % 2 == 0 ? yuv::Range::kLimited : yuv::Range::kFull};
        ++n;
        const std::string options = " -q -s " + std::to_string(w) + "x" + std::to_string(h) + " --layout " + name +
                                    " --matrix " + yuv::MatrixName(colour.matrix) + " --range " + yuv::RangeName(colour.range);
        const Bytes raw = ReadFile(dir / "planar.raw");
        PixelFormat planarFormat;
        ASSERT_TRUE(yuv::ParsePixelFormat(planar, &planarFormat));
        for (const bool pipe : {false, true}) {
            const int depth = (n + (pipe ? 1 : 0)) % 2 == 0 ? 16 : 8;
            SCOPED_TRACE(std::string(pipe ? "a pipe to -o -" : "a file to pictures") + ", depth " + std::to_string(depth));
            const auto expected = Expected(raw, planarFormat, w, h, colour, depth);
            ASSERT_EQ(expected.size(), size_t{frames});
            const std::string command = Exe() + " convert" + options + (depth == 8 ? " --depth 8" : "");
            std::vector<Netpbm> pictures;
            if (pipe) {
                const RunResult r = Shell("cat " + file + " | " + command + " -o - -");
                ASSERT_EQ(r.exitCode, 0) << r.err;
                pictures = ReadNetpbm(r.out);
            } else {
                const RunResult r = Shell("rm -rf out && mkdir out && " + command + " -o out " + file);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.err, "");
                for (int k = 0; k < frames; ++k) {
                    const Bytes picture =
                        ReadFile(dir / ("out/rgb_000" + std::to_string(k + 1) + (yuv::IsGrey(f) ? ".pgm" : ".ppm")));
                    const auto read = ReadNetpbm(std::string(picture.begin(), picture.end()));
                    ASSERT_EQ(read.size(), size_t{1});
                    pictures.push_back(read[0]);
                }
            }
            ASSERT_EQ(pictures.size(), size_t{frames});
            for (int k = 0; k < frames; ++k) {
                EXPECT_EQ(pictures[static_cast<size_t>(k)].maxval, depth == 16 ? 65535u : 255u);
                EXPECT_TRUE(pictures[static_cast<size_t>(k)].samples == expected[static_cast<size_t>(k)]) << "frame " << k;
            }
        }
    }
}

// The same content in yuv420p10le and p010le, and in yuv422p10le, p210le
// and v210 (ffmpeg converts between them without loss), gives the same
// pictures, through every job count and band height.
TEST_F(Deep, SiblingLayoutsGiveTheSamePictures) {
    const struct {
        const char* planar;
        std::vector<PixelFormat> siblings;
        int width;
    } kGroups[] = {{"yuv420p10le", {PixelFormat::kP010}, 36},
                   {"yuv422p10le", {PixelFormat::kP210, PixelFormat::kV210}, 98},
                   {"yuv444p10le", {PixelFormat::kP410}, 21}};
    for (const auto& g : kGroups) {
        Make(g.width, 9, 3, g.planar, "-f rawvideo planar.raw");
        const std::string size = " -s " + std::to_string(g.width) + "x9";
        RunResult r = Shell(Exe() + " convert -q -j 1" + size + " --layout " + g.planar + " --matrix bt709 -o - planar.raw");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string expected = r.out;
        ASSERT_EQ(ReadNetpbm(expected).size(), size_t{3});
        for (PixelFormat f : g.siblings) {
            Repack("planar.raw", g.planar, g.width, 9, f, "sibling.raw");
            for (const char* route : {"-j 3", "-j 1", "-j 2 --frames 2"}) {
                r = Shell("KELIMAGE_BAND_ROWS=3 " + Exe() + " convert -q " + route + size + " --layout " +
                          yuv::PixelFormatName(f) + " --matrix bt709 -o - sibling.raw");
                ASSERT_EQ(r.exitCode, 0) << r.err;
                const size_t want = std::string(route).find("--frames") != std::string::npos ? 2 : 3;
                const auto got = ReadNetpbm(r.out), all = ReadNetpbm(expected);
                ASSERT_EQ(got.size(), want) << yuv::PixelFormatName(f);
                for (size_t k = 0; k < want; ++k)
                    EXPECT_TRUE(got[k].samples == all[k].samples) << yuv::PixelFormatName(f) << " " << route << " frame " << k;
            }
        }
    }
}

// YUV4MPEG2 streams of 10 to 16 bits as ffmpeg's yuv4mpegpipe writes them,
// through a pipe: each is its planar layout's frames.
TEST_F(Deep, Y4mDeepTagsAreTheirPlanarLayouts) {
    const struct {
        const char* pixFmt;
        const char* tag;
    } kTags[] = {{"yuv420p10le", "C420p10"}, {"yuv422p10le", "C422p10"}, {"yuv444p10le", "C444p10"},
                 {"yuv420p12le", "C420p12"}, {"yuv422p12le", "C422p12"}, {"yuv444p12le", "C444p12"},
                 {"yuv444p16le", "C444p16"}, {"gray10le", "Cmono10"},    {"gray12le", "Cmono12"},
                 {"gray16le", "Cmono16"}};
    for (const auto& t : kTags) {
        SCOPED_TRACE(t.pixFmt);
        // An even width: ffmpeg's yuv4mpegpipe writes rows of ceil(2 W / 2)
        // bytes for the chroma of 16-bit samples, half a sample short at an
        // odd width (its own demuxer reads whole samples).
        Make(14, 5, 2, t.pixFmt, "-strict -1 -f yuv4mpegpipe stream.y4m");
        const Bytes y4m = ReadFile(dir / "stream.y4m");
        ASSERT_NE(std::string(y4m.begin(), y4m.end()).find(std::string(" ") + t.tag + " "), std::string::npos);
        Make(14, 5, 2, t.pixFmt, "-f rawvideo planar.raw");
        PixelFormat f;
        ASSERT_TRUE(yuv::ParsePixelFormat(t.pixFmt, &f));
        // ffmpeg tags its grey streams full range (XCOLORRANGE=FULL), and
        // the tag is the range taken.
        const bool full = std::string(y4m.begin(), y4m.end()).find(" XCOLORRANGE=FULL") != std::string::npos;
        EXPECT_EQ(full, std::string(t.tag).rfind("Cmono", 0) == 0);
        yuv::Colour colour;
        colour.matrix = yuv::Matrix::kBt2020;
        colour.range = full ? yuv::Range::kFull : yuv::Range::kLimited;
        const auto expected = Expected(ReadFile(dir / "planar.raw"), f, 14, 5, colour, 16);
        const RunResult r = Shell("cat stream.y4m | " + Exe() + " convert -q --matrix bt2020 -o - -");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto got = ReadNetpbm(r.out);
        ASSERT_EQ(got.size(), size_t{2});
        for (size_t k = 0; k < 2; ++k) EXPECT_TRUE(got[k].samples == expected[k]) << "frame " << k;
    }
}

// 16-bit pictures as netpbm reads them: the PPM's header and samples by
// pamfile and pamtopnm, and the 16-bit PNG decoded by pngtopam to the PPM's
// bytes; 8-bit input at --depth 16 likewise.
TEST_F(Deep, SixteenBitPpmAndPngAreWhatNetpbmReads) {
    if (Program("pngtopam").empty() || Program("pamfile").empty()) GTEST_SKIP() << "netpbm is not installed";
    Make(31, 9, 1, "yuv420p10le", "-f rawvideo deep.raw");
    Make(31, 9, 1, "yuv420p", "-f rawvideo eight.raw");
    for (const char* input : {"deep.raw --layout yuv420p10le", "eight.raw --layout yuv420p --depth 16"}) {
        SCOPED_TRACE(input);
        RunResult r = Shell("rm -rf a b && mkdir a b && " + Exe() + " convert -q -s 31x9 --matrix bt601 -o a " + input +
                            " && " + Exe() + " convert -q -s 31x9 --matrix bt601 --format png -o b " + input);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = Shell("pamfile a/rgb_0001.ppm");
        EXPECT_NE(r.out.find("PPM raw, 31 by 9  maxval 65535"), std::string::npos) << r.out;
        r = Shell("pngtopam b/rgb_0001.png");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes ppm = ReadFile(dir / "a/rgb_0001.ppm");
        EXPECT_TRUE(r.out == std::string(ppm.begin(), ppm.end())) << "the PNG decodes to other samples than the PPM's";
        r = Shell("pnmtopng a/rgb_0001.ppm | pngtopam");
        EXPECT_TRUE(r.out == std::string(ppm.begin(), ppm.end()));
    }
    // The PPM of 8-bit codes at 16 bits, against the plain rule.
    const Bytes eight = ReadFile(dir / "eight.raw");
    const auto pictures = ReadNetpbm([&] {
        const Bytes b = ReadFile(dir / "a/rgb_0001.ppm");
        return std::string(b.begin(), b.end());
    }());
    ASSERT_EQ(pictures.size(), size_t{1});
    const int w = 31, h = 9, cw = 16;
    size_t i = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t luma = eight[static_cast<size_t>(y) * w + x];
            const size_t c = static_cast<size_t>(y / 2) * cw + static_cast<size_t>(x / 2);
            const uint32_t u = eight[static_cast<size_t>(w) * h + c], v = eight[static_cast<size_t>(w) * h + 16 * 5 + c];
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(pictures[0].samples[i++], yuv::DeepSample({yuv::Matrix::kBt601, yuv::Range::kLimited}, 8, 16, k, luma, u, v));
        }
    }
}

// What is refused, with exit 2 and nothing written: the converter's formula
// with deep frames (naming --matrix) or at --depth 16, JPEG at 16 bits, a
// depth that is none, the noise and the report of deep frames.
TEST_F(Deep, RefusalsSayWhyAndWriteNothing) {
    Make(8, 4, 2, "yuv420p10le", "-f rawvideo d_8x4_yuv420p10le.yuv");
    Make(8, 4, 2, "yuv420p10le", "-strict -1 -f yuv4mpegpipe d.y4m");
    Make(8, 4, 2, "yuv420p", "-f rawvideo e_8x4_yuv420p.yuv");
    const struct {
        std::string command;
        int exitCode;
        std::string err;
    } kCases[] = {
        {"convert -o out d_8x4_yuv420p10le.yuv", 2,
         "kelimage: frames of 10 bits (yuv420p10le) need a standard matrix: give --matrix bt601, bt709 or bt2020 "
         "(the converter's formula takes 8-bit codes)\n"},
        {"convert -o - --matrix exact d.y4m", 2, "need a standard matrix: give --matrix"},
        {"convert -o out --depth 16 e_8x4_yuv420p.yuv", 2,
         "kelimage: --depth 16 needs a standard matrix (--matrix bt601, bt709 or bt2020); the converter's formula gives 8-bit bytes\n"},
        {"convert -o out --matrix bt709 --format jpeg d.y4m", 2,
         "kelimage: JPEG holds 8-bit samples: 16-bit pictures are ppm or png; give --depth 8 for JPEG\n"},
        {"convert -o out --matrix bt709 --depth 16 --name x%d.jpg e_8x4_yuv420p.yuv", 2, "JPEG holds 8-bit samples"},
        {"convert -o out --matrix bt709 --depth 12 d.y4m", 2, "kelimage: --depth must be 8 or 16, not '12'\n"},
        {"convert -o out -s 7x2 --layout v210 --matrix bt709 e_8x4_yuv420p.yuv", 2,
         "the width of a v210 frame must be even (pixels come in pairs that share their chroma), not 7"},
        {"noise d.y4m", 2, "the noise is measured on 8-bit codes; d.y4m holds 10-bit yuv420p10le frames"},
        {"report d.y4m -o out/page", 2, "a report (its noise) takes 8-bit codes; d.y4m holds 10-bit yuv420p10le frames"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.command);
        const RunResult r = Shell("rm -rf out && mkdir out && " + Exe() + " " + c.command);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(testsupport::ListDir(dir / "out").empty());
    }
    // --depth 8 takes JPEG.
    const RunResult r = Shell("rm -rf out && mkdir out && " + Exe() + " convert -q -o out --matrix bt709 --depth 8 --format jpeg d.y4m");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testsupport::ListDir(dir / "out").size(), size_t{2});
}

}  // namespace
