// Packed 4:2:2 of an odd width as ffmpeg writes it (each row padded to a
// whole pair), run as a user runs the tool: pictures from a file and a
// pipe, and the noise, against the plain per-pixel rule on ffmpeg's bytes,
// the same bytes read one pixel wider, and the same samples as planar yuv422p.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FfmpegLayout.h"
#include "TestSupport.h"
#include "ToolShell.h"
#include "YuvFrame.h"

using testsupport::Bytes;
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;
namespace yuv = lumbrook::yuv;

namespace {

// Tries two fixed paths and takes the first that is executable. PATH is not searched, and an empty
// string means neither was found, which SetUp turns into a skip.
std::string Ffmpeg() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/ffmpeg";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Commands run with the temporary directory as their working directory, so a bare file name in a
// command and dir / name in the test are the same file.
class OddWidth : public testing::Test {
public:
    void SetUp() override {
        ffmpeg_ = Ffmpeg();
        // A skip raised in SetUp keeps the test body from running, so the body can use ffmpeg_
        // without checking it.
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no streams to test with";
    }
    RunResult Shell(const std::string& command) { return testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }

    TempDir dir;
    std::string ffmpeg_;
};

// The pictures of a -o - run, each width x height x 3 after its header.
std::vector<Bytes> Pictures(const std::string& out, int width, int height) {
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t bytes = static_cast<size_t>(width) * height * 3;
    std::vector<Bytes> pictures;
    for (size_t at = 0; at < out.size(); at += header.size() + bytes) {
        // A wrong header, a picture cut short or stray bytes after the last one all give an empty
        // list, so the caller's check on the number of pictures fails rather than a partial list
        // passing.
        if (out.compare(at, header.size(), header) != 0 || at + header.size() + bytes > out.size()) return {};
        pictures.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at + header.size()),
                              out.begin() + static_cast<std::ptrdiff_t>(at + header.size() + bytes));
    }
    return pictures;
}

// The frames as planar yuv422p, repacked here from packed bytes.
Bytes Planar(const Bytes& packed, yuv::PixelFormat format, int width, int height, int frames) {
    // The chroma width rounds up: 321 pixels make 161 pairs, and at 4 bytes a pair a packed row
    // takes 644 bytes.
    const size_t cw = static_cast<size_t>(width + 1) / 2, w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    Bytes planar;
    for (int f = 0; f < frames; ++f) {
        // One frame is copied out because the offsets from Locate are used from the frame's start.
        // At 321x7 a frame is 644 * 7 = 4508 bytes, so frame 1 spans bytes 4508 to 9016. The
        // caller must pass at least that much for each frame.
        const Bytes frame(packed.begin() + static_cast<std::ptrdiff_t>(f * 4 * cw * h),
                          packed.begin() + static_cast<std::ptrdiff_t>((f + 1) * 4 * cw * h));
        Bytes y(w * h), u(cw * h), v(cw * h);
        for (int r = 0; r < height; ++r) {
            for (int x = 0; x < width; ++x) {
                const testsupport::Offsets o = testsupport::Locate(format, width, height, x, r);
                y[r * w + x] = frame[o.y];
                // Both pixels of a pair write the same chroma entry, x / 2. At width 321 the last
                // pixel, x = 320, has no partner and fills entry 160 alone.
                u[r * cw + x / 2] = frame[o.u];
                v[r * cw + x / 2] = frame[o.v];
            }
        }
        // Whatever order the packed layout has, the planes go out as Y, U, V, the order of
        // yuv422p.
        planar.insert(planar.end(), y.begin(), y.end());
        planar.insert(planar.end(), u.begin(), u.end());
        planar.insert(planar.end(), v.begin(), v.end());
    }
    return planar;
}

TEST_F(OddWidth, PackedRowsPaddedToAWholePairFromAFileAndAPipe) {
    constexpr int kW = 321, kH = 7, kFrames = 3;
    for (const char* layout : {"uyvy422", "yuyv422", "yvyu422"}) {
        SCOPED_TRACE(layout);
        yuv::PixelFormat format;
        ASSERT_TRUE(yuv::ParsePixelFormat(layout, &format));
        // The first convert run and the first noise run give neither size nor layout, only this
        // name, so its 321x7 and layout parts matter.
        const std::string name = std::string("cap_321x7_") + layout + ".yuv";
        const auto r = Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc=size=321x7:rate=25 -frames:v 3 -pix_fmt " + layout +
                             " -f rawvideo -y " + name);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes raw = ReadFile(dir / name);
        // The slices taken from raw below rely on this size, 13524 bytes in all.
        ASSERT_EQ(raw.size(), size_t{644} * kH * kFrames);  // 161 whole pairs a row
        for (const char* matrix : {"exact", "bt709"}) {
            SCOPED_TRACE(matrix);
            const yuv::Colour colour{std::string(matrix) == "exact" ? yuv::Matrix::kExact : yuv::Matrix::kBt709,
                                     yuv::Range::kLimited};
            const auto fromFile = Shell(Exe() + " convert -q -j 2 --matrix " + matrix + " -o - " + name);
            // A pipe has no name to go by, so size and layout are spelled out. The shell reports
            // the exit code of the last command, here the tool.
            const auto fromPipe = Shell("cat " + name + " | " + Exe() + " convert -q -s 321x7 --layout " + layout +
                                        " --matrix " + matrix + " -o - -");
            // A width of 322 also takes 161 pairs, so the rows stay 644 bytes and frames start at
            // the same places; the padding pixel merely becomes a visible column.
            const auto even = Shell(Exe() + " convert -q -s 322x7 --layout " + layout + " --matrix " + matrix + " -o - " + name);
            ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
            ASSERT_EQ(fromPipe.exitCode, 0) << fromPipe.err;
            ASSERT_EQ(even.exitCode, 0) << even.err;
            const auto pictures = Pictures(fromFile.out, kW, kH);
            // These rows are 966 bytes against 963, so they are compared row by row over the first
            // 963.
            const auto wide = Pictures(even.out, kW + 1, kH);
            ASSERT_EQ(pictures.size(), size_t{kFrames});
            ASSERT_EQ(wide.size(), size_t{kFrames});
            for (int f = 0; f < kFrames; ++f) {
                const Bytes frame(raw.begin() + f * 644 * kH, raw.begin() + (f + 1) * 644 * kH);
                EXPECT_TRUE(pictures[f] == testsupport::Reference(format, kW, kH, frame, colour)) << "frame " << f;
                // The same bytes read one pixel wider: the same columns.
                for (int y = 0; y < kH; ++y)
                    EXPECT_TRUE(std::equal(pictures[f].begin() + y * kW * 3, pictures[f].begin() + (y + 1) * kW * 3,
                                           wide[f].begin() + y * (kW + 1) * 3))
                        << "frame " << f << " row " << y;
            }
            // Equal output as a whole carries the per-picture checks above over to the pipe.
            EXPECT_EQ(fromPipe.out, fromFile.out);
        }
        // The noise of each plane is that of the same samples as planar frames.
        testsupport::WriteFile(dir / "planar.yuv", Planar(raw, format, kW, kH, kFrames));
        const auto noise = Shell(Exe() + " noise -q --json --planes yuv --frames 3 " + name);
        const auto planarNoise = Shell(Exe() + " noise -q --json --planes yuv --frames 3 -s 321x7 --layout yuv422p planar.yuv");
        ASSERT_EQ(noise.exitCode, 0) << noise.err;
        ASSERT_EQ(planarNoise.exitCode, 0) << planarNoise.err;
        // Only the text from this key onwards is compared, as the two runs read different files in
        // different layouts.
        const size_t figures = noise.out.find("\"planes\"");
        // substr would throw if the key were absent and the position npos.
        ASSERT_NE(figures, std::string::npos);
        EXPECT_EQ(noise.out.substr(figures), planarNoise.out.substr(planarNoise.out.find("\"planes\""))) << noise.out;
    }
}

}  // namespace
