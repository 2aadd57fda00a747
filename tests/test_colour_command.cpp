// The colour a conversion takes from the stream's own tags, run as a user
// runs the tool: YUV4MPEG2 streams written by ffmpeg with their range and
// chroma siting, the rule's defaults and options, and the closing line
// that says which colour was used and where it came from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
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

// Looks in two fixed directories rather than along PATH and gives the first ffmpeg that this user
// may execute. An empty result means there is none, and SetUp turns that into a skip.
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
    // The size is checked exactly, so a second picture, a cut one or stray text gives an empty
    // result, which then fails the caller's comparison. At 21 x 11 the output must be 13 header
    // bytes and 693 of pixels, 706 in all.
    if (out.size() != header.size() + static_cast<size_t>(width) * height * 3 || out.compare(0, header.size(), header) != 0)
        return {};
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(header.size()), out.end());
}

// The last line of `err`, without its newline.
std::string LastLine(const std::string& err) {
    // Takes off one final newline and no more, then cuts after the newline before it: "a\nb\n"
    // becomes "a\nb" and gives "b". Text with a single line comes back whole.
    const std::string text = !err.empty() && err.back() == '\n' ? err.substr(0, err.size() - 1) : err;
    const size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The length test must come first, since the unsigned subtraction would wrap for a text
    // shorter than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ColourTags : public testing::Test {
public:
    void SetUp() override {
        ffmpeg_ = Ffmpeg();
        // A skip in SetUp also keeps the test's body from running, so the tests can rely on
        // ffmpeg_ being a real path.
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no streams to test with";
    }
    // Each test has its own temporary directory and runs its commands there, so plain file names
    // are enough and tests can't meet each other's streams.
    RunResult Shell(const std::string& command) { return testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }
    // One frame of ffmpeg's test picture at width x height with the output arguments.
    void Make(int width, int height, const std::string& output) {
        // The caller's text goes last because ffmpeg applies options to the file named after them.
        // It therefore has to end with the output's name.
        const auto r = Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=64x48:rate=25,scale=" + std::to_string(width) +
                             ":" + std::to_string(height) + " -frames:v 1 -y " + output);
        // ASSERT_EQ needs a function that returns void, and it leaves only Make, not the test that
        // called it.
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    TempDir dir;
    std::string ffmpeg_;
};

// XCOLORRANGE is the default range of a standard matrix; an option wins;
// with no matrix given the converter's formula stays, byte for byte.
TEST_F(ColourTags, Y4mRangeTagIsTheDefaultRangeAndTheClosingLineSaysWhereEachCameFrom) {
    constexpr int kW = 21, kH = 11;
    // This one raw frame is the reference for every stream below. That works only because the four
    // commands give the same samples and differ in nothing but the container and its tags.
    Make(kW, kH, "-pix_fmt yuv420p -color_range pc -f rawvideo raw.yuv");
    Make(kW, kH, "-pix_fmt yuv420p -color_range pc -strict -1 full.y4m");
    Make(kW, kH, "-pix_fmt yuv420p -color_range tv -strict -1 limited.y4m");
    Make(kW, kH, "-pix_fmt yuv420p -strict -1 untagged.y4m");
    // Eighty bytes cover the header, and the file is sure to hold them: a 4:2:0 frame of 21 x 11
    // is 231 luma bytes and two chroma planes of 11 x 6, 363 in all.
    const auto head = [&](const char* name) {
        const Bytes bytes = ReadFile(dir / name);
        return std::string(bytes.begin(), bytes.begin() + 80);
    };
    // Makes sure that ffmpeg wrote the tags. Without them the cases below would be testing the
    // defaults.
    ASSERT_NE(head("full.y4m").find(" XCOLORRANGE=FULL"), std::string::npos);
    ASSERT_NE(head("limited.y4m").find(" XCOLORRANGE=LIMITED"), std::string::npos);
    const Bytes raw = ReadFile(dir / "raw.yuv");
    // Works out the expected pixels from the raw frame with the test's own converter, so the tool
    // isn't compared with itself.
    const auto reference = [&](yuv::Matrix m, yuv::Range r) {
        return testsupport::Reference(yuv::PixelFormat::kYuv420p, kW, kH, raw, yuv::Colour{m, r});
    };
    // Each row holds the arguments, the colour the pixels must show and the end of the closing
    // line. The rows with kExact carry kLimited even for the full range stream: the formula has no
    // range, so the tag changes neither the pixels nor the line.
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
        // The picture goes to standard output and the closing line to standard error, so one run
        // gives both and neither disturbs the other.
        const auto result = Shell(Exe() + " convert --progress -o - " + c.arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // A malformed picture comes back empty and fails here too. Comparing inside EXPECT_TRUE
        // keeps a mismatch from printing all the bytes.
        EXPECT_TRUE(OnePicture(result.out, kW, kH) == reference(c.matrix, c.range));
        const std::string closing = LastLine(result.err);
        EXPECT_TRUE(EndsWith(closing, std::string("  ") + c.closing)) << closing;
        // The line must begin with the tool's name. LastLine cuts at newlines only, so progress
        // text ended by a carriage return would still stand in front and fail this.
        EXPECT_EQ(closing.rfind("kelimage: [", 0), 0u) << closing;
        EXPECT_NE(closing.find("] 1/1 frames  "), std::string::npos) << closing;
    }
    // Where the formula is used, a range given is still a usage error.
    const auto result = Shell(Exe() + " convert -q --range full -o - full.y4m");
    // With -q the message is all there is on standard error, so it can be compared whole. The
    // stream's own range tag is accepted with the formula, as the cases above show; only the
    // option is refused.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "kelimage: --range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none\n");
    EXPECT_EQ(result.out, "");
}

// Linear chroma on co-sited 4:2:0 against ffmpeg's accurate bilinear
// scaler (chroma positions 0, 0): every byte within 1, each standard matrix
// and range; the siting of a C420paldv stream is topleft by default.
TEST_F(ColourTags, LinearChromaIsWithinOneOfFfmpegsBilinearOnCoSited420) {
    // The first size is the test picture's own. The second is scaled up, and its 90 rows give 45
    // rows of chroma, an odd number.
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{160, 90}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        Make(width, height, "-pix_fmt yuv420p -f rawvideo frame.yuv");
        Make(width, height, "-pix_fmt yuv420p -chroma_sample_location topleft -strict -1 paldv.y4m");
        const Bytes header = ReadFile(dir / "paldv.y4m");
        // The spaces on both sides make this the whole tag and not the start of a longer one.
        ASSERT_NE(std::string(header.begin(), header.begin() + 60).find(" C420paldv "), std::string::npos);
        for (const char* matrix : {"bt601", "bt709", "bt2020"}) {
            // Pairs the tool's name for a range with ffmpeg's name for the same one.
            for (const auto& [range, ffmpegRange] : {std::pair{"limited", "tv"}, std::pair{"full", "pc"}}) {
                SCOPED_TRACE(std::string(matrix) + " " + range);
                // ffmpeg reads the raw frame, so it is told the chroma position, matrix and range
                // outright. Its rgb24 output has no header and can be compared with the bare
                // pixels.
                const auto theirs = Shell(Quote(ffmpeg_) + " -v error -f rawvideo -pix_fmt yuv420p -s " + size +
                                          " -i frame.yuv -vf scale=in_h_chr_pos=0:in_v_chr_pos=0:in_color_matrix=" + matrix +
                                          ":in_range=" + ffmpegRange +
                                          ":flags=bilinear+accurate_rnd+full_chroma_int+bitexact -pix_fmt rgb24 -f rawvideo -");
                ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
                // The siting is given here because a raw file can't state one. The tagged run
                // leaves it out, so topleft can only have come from the C tag.
                const auto ours = Shell(Exe() + " convert -q --chroma linear --chroma-siting topleft --matrix " + matrix +
                                        " --range " + range + " -s " + size + " --layout yuv420p -o - frame.yuv");
                const auto tagged = Shell(Exe() + " convert --progress --chroma linear --matrix " + matrix + " --range " + range +
                                          " -o - paldv.y4m");
                ASSERT_EQ(ours.exitCode, 0) << ours.err;
                ASSERT_EQ(tagged.exitCode, 0) << tagged.err;
                // The two runs must agree exactly, so the comparison with ffmpeg below need only
                // be made for one of them.
                EXPECT_EQ(tagged.out, ours.out);
                EXPECT_TRUE(EndsWith(LastLine(tagged.err), std::string("(") + matrix + " as given, " + range +
                                                                " range as given, linear chroma sited topleft from the C tag)"))
                    << tagged.err;
                const Bytes pixels = OnePicture(ours.out, width, height);
                // Equal sizes are needed before the loop indexes both, and a malformed picture,
                // being empty, stops here. At 64 x 48 each side holds 9216 bytes.
                ASSERT_EQ(pixels.size(), theirs.out.size());
                // Keeps the largest difference over the picture. The cast in the loop matters
                // where char is signed: a byte of 200 would otherwise be read as -56 and count as
                // 256 away from its equal.
                int most = 0;
                for (size_t i = 0; i < pixels.size(); ++i)
                    most = std::max(most, std::abs(int{pixels[i]} - static_cast<unsigned char>(theirs.out[i])));
                EXPECT_LE(most, 1);
            }
        }
    }
}

// Bands read on their own from a file (one row, three rows; to standard
// output, and to files on three workers) hold the chroma rows above and
// below them: the pictures are the whole frames', as a pipe's are; every
// siting, 4:2:0 and 4:2:2 layouts.
TEST_F(ColourTags, LinearChromaBandsReadFromAFileAreTheWholeFrames) {
    // Planar, semi-planar and packed layouts keep their chroma in different places, so each needs
    // its neighbouring rows found in its own way.
    for (const char* layout : {"yuv420p", "nv21", "uyvy422", "yuv422p"}) {
        SCOPED_TRACE(layout);
        // The name carries the size and the layout because the runs that read the file by name are
        // given neither option.
        const std::string name = std::string("cap_33x17_") + layout + ".yuv";
        Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=64x48:rate=25,scale=33:17 -frames:v 2 -pix_fmt " + layout +
              " -f rawvideo -y " + name);
        for (const char* siting : {"left", "center", "topleft"}) {
            SCOPED_TRACE(siting);
            const std::string rule = std::string(" --chroma linear --matrix bt709 --chroma-siting ") + siting;
            // Sent through cat, the tool sees a pipe and not a file, and no band height is set.
            // This output is what the banded runs must reproduce.
            const auto whole = Shell("cat " + name + " | " + Exe() + " convert -q -j 1 -s 33x17 --layout " + layout + rule + " -o - -");
            ASSERT_EQ(whole.exitCode, 0) << whole.err;
            // Two pictures of 13 header bytes and 33 x 17 x 3 = 1683 pixel bytes make 3392. The
            // check also catches a failed ffmpeg run, which would leave nothing to compare.
            ASSERT_EQ(whole.out.size(), 2 * (std::string("P6\n33 17\n255\n").size() + 33 * 17 * 3));
            // Both heights are odd, so in 4:2:0 band edges fall between two luma rows that share a
            // chroma row, and 17 rows don't divide evenly by 3.
            for (const char* rows : {"1", "3"}) {
                // Written in front of the command, the variable is set for that one run only.
                const std::string bands = "KELIMAGE_BAND_ROWS=" + std::string(rows) + " ";
                const auto toStdout = Shell(bands + Exe() + " convert -q -j 1" + rule + " -o - " + name);
                ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
                EXPECT_TRUE(toStdout.out == whole.out) << "bands of " << rows << " to -o -";
                // The directory is made anew each time, so pictures from an earlier round can't
                // pass for this one's. Joined in frame order, the two files must equal the stream
                // written to standard output.
                const auto toFiles = Shell("rm -rf out && mkdir out && " + bands + Exe() + " convert -q -j 3" + rule + " -o out " +
                                           name + " && cat out/rgb_0001.ppm out/rgb_0002.ppm");
                ASSERT_EQ(toFiles.exitCode, 0) << toFiles.err;
                EXPECT_TRUE(toFiles.out == whole.out) << "bands of " << rows << " to files on three workers";
            }
            // Guards against an empty success: if --chroma linear were ignored, every comparison
            // above would still hold, but this output would then be the same too.
            const auto nearest = Shell(Exe() + " convert -q --matrix bt709 -o - " + name);
            EXPECT_NE(nearest.out, whole.out);
        }
    }
}

TEST_F(ColourTags, LinearChromaUsageErrors) {
    // The stream itself is sound, so each refusal can only come from the options.
    Make(8, 4, "-pix_fmt yuv420p -strict -1 s.y4m");
    // The first two cases differ in how the formula was reached, named outright or left as the
    // default, and each has its own wording.
    const std::pair<std::string, std::string> cases[] = {
        {"--chroma linear --matrix exact s.y4m",
         "kelimage: --chroma linear goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula takes "
         "its block's own codes\n"},
        {"--chroma linear s.y4m",
         "kelimage: linear chroma goes with a standard matrix (bt601, bt709 or bt2020); the converter's formula takes its "
         "block's own codes (--matrix)\n"},
        {"--chroma cubic s.y4m", "kelimage: --chroma must be nearest or linear, not 'cubic'\n"},
        {"--chroma-siting middle s.y4m", "kelimage: --chroma-siting must be left, center or topleft, not 'middle'\n"},
    };
    for (const auto& [arguments, err] : cases) {
        SCOPED_TRACE(arguments);
        const auto result = Shell(Exe() + " convert -q -o - " + arguments);
        EXPECT_EQ(result.exitCode, 2);
        // The whole of standard error is compared, so a second message or a missing newline fails
        // as well.
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
