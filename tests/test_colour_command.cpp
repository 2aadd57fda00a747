// The colour a conversion takes from the stream's own tags, run as a user
// runs the tool: YUV4MPEG2 streams written by ffmpeg with their range and
// chroma siting, the rule's defaults and options, and the closing line
// that says which colour was used and where it came from.
#include <gtest/gtest.h>

#include <unistd.h>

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

std::string Ffmpeg() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/ffmpeg";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The pixels of a -o - run of one picture, or empty.
Bytes OnePicture(const std::string& out, int width, int height) {
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    if (out.size() != header.size() + static_cast<size_t>(width) * height * 3 || out.compare(0, header.size(), header) != 0)
        return {};
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(header.size()), out.end());
}

// The last line of `err`, without its newline.
std::string LastLine(const std::string& err) {
    const std::string text = !err.empty() && err.back() == '\n' ? err.substr(0, err.size() - 1) : err;
    const size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ColourTags : public testing::Test {
public:
    void SetUp() override {
        ffmpeg_ = Ffmpeg();
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no streams to test with";
    }
    RunResult Shell(const std::string& command) { return testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }
    // One frame of ffmpeg's test picture at width x height with the output arguments.
    void Make(int width, int height, const std::string& output) {
        const auto r = Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=64x48:rate=25,scale=" + std::to_string(width) +
                             ":" + std::to_string(height) + " -frames:v 1 -y " + output);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    TempDir dir;
    std::string ffmpeg_;
};

// XCOLORRANGE is the default range of a standard matrix; an option wins;
// with no matrix given the converter's formula stays, byte for byte.
TEST_F(ColourTags, Y4mRangeTagIsTheDefaultRangeAndTheClosingLineSaysWhereEachCameFrom) {
    constexpr int kW = 21, kH = 11;
    Make(kW, kH, "-pix_fmt yuv420p -color_range pc -f rawvideo raw.yuv");
    Make(kW, kH, "-pix_fmt yuv420p -color_range pc -strict -1 full.y4m");
    Make(kW, kH, "-pix_fmt yuv420p -color_range tv -strict -1 limited.y4m");
    Make(kW, kH, "-pix_fmt yuv420p -strict -1 untagged.y4m");
    const auto head = [&](const char* name) {
        const Bytes bytes = ReadFile(dir / name);
        return std::string(bytes.begin(), bytes.begin() + 80);
    };
    ASSERT_NE(head("full.y4m").find(" XCOLORRANGE=FULL"), std::string::npos);
    ASSERT_NE(head("limited.y4m").find(" XCOLORRANGE=LIMITED"), std::string::npos);
    const Bytes raw = ReadFile(dir / "raw.yuv");
    const auto reference = [&](yuv::Matrix m, yuv::Range r) {
        return testsupport::Reference(yuv::PixelFormat::kYuv420p, kW, kH, raw, yuv::Colour{m, r});
    };
    const struct {
        const char* arguments;
        yuv::Matrix matrix;
        yuv::Range range;
        const char* closing;
    } cases[] = {
        {"full.y4m", yuv::Matrix::kExact, yuv::Range::kLimited, "(the converter's formula by default)"},
        {"--matrix auto full.y4m", yuv::Matrix::kExact, yuv::Range::kLimited, "(the converter's formula by default)"},
        {"--matrix exact full.y4m", yuv::Matrix::kExact, yuv::Range::kLimited, "(the converter's formula as given)"},
        {"--matrix bt601 full.y4m", yuv::Matrix::kBt601, yuv::Range::kFull, "(bt601 as given, full range from XCOLORRANGE)"},
        {"--matrix bt709 --range limited full.y4m", yuv::Matrix::kBt709, yuv::Range::kLimited,
         "(bt709 as given, limited range as given)"},
        {"--matrix bt2020 limited.y4m", yuv::Matrix::kBt2020, yuv::Range::kLimited,
         "(bt2020 as given, limited range from XCOLORRANGE)"},
        {"--matrix bt709 --range full limited.y4m", yuv::Matrix::kBt709, yuv::Range::kFull, "(bt709 as given, full range as given)"},
        {"--matrix bt601 untagged.y4m", yuv::Matrix::kBt601, yuv::Range::kLimited, "(bt601 as given, limited range by default)"},
        {"--matrix bt601 -s 21x11 --layout yuv420p - < raw.yuv", yuv::Matrix::kBt601, yuv::Range::kLimited,
         "(bt601 as given, limited range by default)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = Shell(Exe() + " convert --progress -o - " + c.arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(OnePicture(result.out, kW, kH) == reference(c.matrix, c.range));
        const std::string closing = LastLine(result.err);
        EXPECT_TRUE(EndsWith(closing, std::string("  ") + c.closing)) << closing;
        EXPECT_EQ(closing.rfind("kelimage: [", 0), 0u) << closing;
        EXPECT_NE(closing.find("] 1/1 frames  "), std::string::npos) << closing;
    }
    // Where the formula is used, a range given is still a usage error.
    const auto result = Shell(Exe() + " convert -q --range full -o - full.y4m");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "kelimage: --range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none\n");
    EXPECT_EQ(result.out, "");
}

}  // namespace
