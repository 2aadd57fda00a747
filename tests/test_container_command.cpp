// Containers and codecs through the tool, as a user meets them: files made
// by ffmpeg at test time (AVI, Matroska, MP4, MOV; rawvideo, FFV1, H.264,
// ProRes, v210, HEVC), each converted from the file and through a pipe and
// compared byte for byte with the same frames decoded by ffmpeg to raw and
// converted by the tool with the same size, layout and matrix; frame ranges;
// cut-short files; pixel formats that are not ours; the tags a container
// carries. A case whose encoder this ffmpeg lacks is a skip naming it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>

#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

std::string Ffmpeg() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/ffmpeg";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The pictures of a -o - stream (netpbm pictures one after another, 8- or
// 16-bit), each with its header; empty when the stream is not whole
// pictures.
std::vector<std::string> Pictures(const std::string& stream) {
    std::vector<std::string> pictures;
    size_t at = 0;
    while (at < stream.size()) {
        int width = 0, height = 0, maxval = 0, used = 0;
        char kind = 0;
        if (std::sscanf(stream.c_str() + at, "P%c\n%d %d\n%d\n%n", &kind, &width, &height, &maxval, &used) != 4 || used == 0)
            return {};
        const size_t sample = maxval > 255 ? 2 : 1;  // 16-bit pictures: two bytes a sample
        const size_t bytes = static_cast<size_t>(used) + static_cast<size_t>(width) * height * (kind == '5' ? 1 : 3) * sample;
        if (at + bytes > stream.size()) return {};
        pictures.push_back(stream.substr(at, bytes));
        at += bytes;
    }
    return pictures;
}

class Container : public testing::Test {
public:
    void SetUp() override {
#ifndef KELIMAGE_TEST_CONTAINERS
        GTEST_SKIP() << "built without FFmpeg's libraries (libavformat, libavcodec, libavutil): no containers";
#endif
        ffmpeg_ = Ffmpeg();
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no containers to test with";
    }
    RunResult Shell(const std::string& command) { return testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }
    // ffmpeg's test picture scaled to width x height, `frames` frames, encoded
    // with `output` (codec options and the file's name); false where this
    // ffmpeg cannot.
    bool Make(int width, int height, int frames, const std::string& output) {
        return Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=64x48:rate=25,scale=" + std::to_string(width) + ":" +
                     std::to_string(height) + " -frames:v " + std::to_string(frames) + " -y " + output)
                   .exitCode == 0;
    }
    bool HasEncoder(const std::string& encoder) {
        return Shell(Quote(ffmpeg_) + " -hide_banner -h encoder=" + encoder + " 2>/dev/null | grep -q '^Encoder '").exitCode == 0;
    }
    // The pictures ffmpeg's own decoding of `file` gives through the tool:
    // its frames as raw `layout`, converted with the size, layout and
    // `options` given.
    std::string ThroughRaw(const std::string& file, int width, int height, const std::string& layout,
                           const std::string& options) {
        const RunResult raw = Shell(Quote(ffmpeg_) + " -v error -i " + file + " -f rawvideo -pix_fmt " + layout + " -y raw.yuv");
        EXPECT_EQ(raw.exitCode, 0) << raw.err;
        const RunResult converted = Shell(Exe() + " convert -q -s " + std::to_string(width) + "x" + std::to_string(height) +
                                          " --layout " + layout + " " + options + " -o - raw.yuv");
        EXPECT_EQ(converted.exitCode, 0) << converted.err;
        return converted.out;
    }
    // `file` (`frames` frames of `layout` at width x height) through the
    // tool, from the file (by one job and by the default) and through a
    // pipe, equals ffmpeg's decoding of it converted; where `layout` is not
    // one of the tool's, each is refused naming it.
    void ExpectFfmpegsFrames(const std::string& file, int width, int height, const std::string& layout, size_t frames,
                             bool pipe = true) {
        const std::string options = "--matrix bt709";
        if (KelCaptureLayoutName(layout.c_str()) == nullptr) {
            for (const std::string& command : {Exe() + " convert -o - " + file, "cat " + file + " | " + Exe() + " convert -o - -"}) {
                SCOPED_TRACE(command);
                const RunResult refused = Shell(command);
                EXPECT_EQ(refused.exitCode, 2);
                EXPECT_EQ(refused.out, "");
                EXPECT_NE(refused.err.find("is in the pixel format " + layout + ", which this library does not read"),
                          std::string::npos)
                    << refused.err;
                EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
            }
            return;
        }
        const std::string expected = ThroughRaw(file, width, height, layout, options);
        ASSERT_EQ(Pictures(expected).size(), frames);
        std::vector<std::string> commands = {Exe() + " convert -q -j 1 " + options + " -o - " + file,
                                             Exe() + " convert -q " + options + " -o - " + file};
        if (pipe) commands.push_back("cat " + file + " | " + Exe() + " convert -q -j 3 " + options + " -o - -");
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            const RunResult got = Shell(command);
            EXPECT_EQ(got.exitCode, 0) << got.err;
            EXPECT_EQ(got.err, "");
            EXPECT_TRUE(got.out == expected);
        }
        // To picture files too, numbered as the frames.
        ASSERT_EQ(Shell("rm -rf out && mkdir out").exitCode, 0);
        const RunResult files = Shell(Exe() + " convert -q " + options + " -o out " + file);
        EXPECT_EQ(files.exitCode, 0) << files.err;
        std::string joined;
        for (const std::string& name : ListDir(dir / "out")) {
            const Bytes picture = ReadFile(dir / ("out/" + name));
            joined.append(picture.begin(), picture.end());
        }
        EXPECT_EQ(ListDir(dir / "out").size(), frames);
        EXPECT_TRUE(joined == expected);
    }

    TempDir dir;
    std::string ffmpeg_;
};

TEST_F(Container, AviOfUyvy422RawvideoIsFfmpegsFrames) {
    ASSERT_TRUE(Make(64, 48, 4, "-c:v rawvideo -pix_fmt uyvy422 c.avi"));
    ExpectFfmpegsFrames("c.avi", 64, 48, "uyvy422", 4);
}

// FFV1 at an odd size (chroma planes rounded up) and 4:2:2.
TEST_F(Container, MatroskaOfFfv1IsFfmpegsFrames) {
    if (!HasEncoder("ffv1")) GTEST_SKIP() << "this ffmpeg has no ffv1 encoder";
    ASSERT_TRUE(Make(33, 17, 5, "-c:v ffv1 -pix_fmt yuv420p c420.mkv"));
    ExpectFfmpegsFrames("c420.mkv", 33, 17, "yuv420p", 5);
    ASSERT_TRUE(Make(64, 48, 3, "-c:v ffv1 -pix_fmt yuv422p c422.mkv"));
    ExpectFfmpegsFrames("c422.mkv", 64, 48, "yuv422p", 3);
    ASSERT_TRUE(Make(64, 48, 3, "-c:v ffv1 -pix_fmt gray cgray.mkv"));
    ExpectFfmpegsFrames("cgray.mkv", 64, 48, "gray", 3);
}

// H.264 with B-frames (frames decoded out of order), tagged BT.709; the
// pipe takes the index-first form (+faststart).
TEST_F(Container, Mp4OfH264TaggedBt709IsFfmpegsFrames) {
    if (!HasEncoder("libx264")) GTEST_SKIP() << "this ffmpeg has no libx264 encoder";
    const std::string tags = "-colorspace bt709 -color_primaries bt709 -color_trc bt709 ";
    ASSERT_TRUE(Make(64, 48, 12, "-c:v libx264 -pix_fmt yuv420p -bf 3 " + tags + "c.mp4"));
    ExpectFfmpegsFrames("c.mp4", 64, 48, "yuv420p", 12, false);
    ASSERT_TRUE(Make(64, 48, 12, "-c:v libx264 -pix_fmt yuv420p -bf 3 -movflags +faststart " + tags + "fast.mp4"));
    ExpectFfmpegsFrames("fast.mp4", 64, 48, "yuv420p", 12);
    const RunResult info = Shell(Exe() + " info --json c.mp4");
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out,
              "[\n  {\"file\": \"c.mp4\", \"format\": \"mov\", \"codec\": \"h264\", \"width\": 64, \"height\": 48, "
              "\"layout\": \"yuv420p\", \"kind\": \"colour\", \"frames\": 12, \"rate\": \"25/1\", \"matrix_tag\": \"bt709\", "
              "\"range_tag\": \"limited\", \"siting_tag\": \"left\"}\n]\n");
}

// The 10-bit captures: ProRes and v210 in MOV (both decoded by libavcodec
// to yuv422p10le), HEVC 10-bit (yuv420p10le). Where the tool has the
// layout they are ffmpeg's frames; where it does not, each is refused
// naming its pixel format.
TEST_F(Container, TenBitCapturesAreFfmpegsFramesOrRefusedByName) {
    std::string lacking;
    if (HasEncoder("prores")) {
        ASSERT_TRUE(Make(64, 48, 3, "-c:v prores p.mov"));
        ExpectFfmpegsFrames("p.mov", 64, 48, "yuv422p10le", 3);
    } else {
        lacking += " prores";
    }
    if (HasEncoder("v210")) {
        ASSERT_TRUE(Make(96, 48, 3, "-c:v v210 v.mov"));
        ExpectFfmpegsFrames("v.mov", 96, 48, "yuv422p10le", 3);
    } else {
        lacking += " v210";
    }
    if (HasEncoder("libx265")) {
        ASSERT_TRUE(Make(64, 48, 3, "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=none h.mkv"));
        ExpectFfmpegsFrames("h.mkv", 64, 48, "yuv420p10le", 3);
    } else {
        lacking += " libx265";
    }
    if (!lacking.empty()) GTEST_SKIP() << "this ffmpeg has no encoder:" << lacking;
}

// A pixel format that is none of the tool's layouts is named and refused
// (exit 2), nothing written; so is a container with no video.
TEST_F(Container, PixelFormatsThatAreNotOursAreNamedAndRefused) {
    if (!HasEncoder("ffv1")) GTEST_SKIP() << "this ffmpeg has no ffv1 encoder";
    ASSERT_TRUE(Make(64, 48, 2, "-c:v ffv1 -pix_fmt yuv410p c.mkv"));
    ASSERT_TRUE(Make(64, 48, 2, "-c:v rawvideo -pix_fmt bgr24 c.avi"));
    ASSERT_EQ(Shell(Quote(ffmpeg_) + " -v error -f lavfi -i sine=duration=0.2 -y a.mka").exitCode, 0);
    ASSERT_EQ(Shell("mkdir out").exitCode, 0);
    const struct {
        std::string command, err;
    } cases[] = {
        {"convert -o out c.mkv", "kelimage: c.mkv: its video (ffv1) is in the pixel format yuv410p, which this library does not read\n"},
        {"convert -o out c.avi", "kelimage: c.avi: its video (rawvideo) is in the pixel format bgr24, which this library does not read\n"},
        {"noise c.avi", "kelimage: c.avi: its video (rawvideo) is in the pixel format bgr24, which this library does not read\n"},
        {"convert -o out a.mka", "kelimage: a.mka is in the matroska container and holds no video\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult result = Shell(Exe() + " " + c.command);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, c.err);
    }
    const RunResult piped = Shell("cat c.mkv | " + Exe() + " convert -o out -");
    EXPECT_EQ(piped.exitCode, 2);
    EXPECT_EQ(piped.err, "kelimage: standard input: its video (ffv1) is in the pixel format yuv410p, which this library does not read\n");
    EXPECT_TRUE(ListDir(dir / "out").empty());
}

// An MP4 whose index follows its frames cannot be read through a pipe:
// refused saying so (exit 2), nothing written; the same file is read from
// its name.
TEST_F(Container, AnMp4WithItsIndexLastIsRefusedThroughAPipe) {
    // Detailed enough (700 KB) that its frames do not fit libavformat's
    // buffers, where a small file's index would still be found.
    ASSERT_EQ(Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 30 -c:v mpeg4 -q:v 1 "
                                     "-pix_fmt yuv420p last.mp4")
                  .exitCode,
              0);
    const RunResult piped = Shell("cat last.mp4 | " + Exe() + " convert -o - -");
    EXPECT_EQ(piped.exitCode, 2);
    EXPECT_TRUE(piped.out.empty());
    EXPECT_EQ(piped.err,
              "kelimage: can't read standard input (mov container) through a pipe: an MP4 or QuickTime file whose index "
              "(moov) follows its frames is read from a file, not from a pipe (ffmpeg -movflags +faststart puts the "
              "index first)\n");
    const RunResult file = Shell(Exe() + " convert -q -o - last.mp4");
    EXPECT_EQ(file.exitCode, 0) << file.err;
    EXPECT_EQ(Pictures(file.out).size(), 30u);
}

// --skip and --frames count decoded frames, in display order, whatever
// the order of decoding (B-frames): from the file and through a pipe.
TEST_F(Container, SkipAndFramesCountDecodedFrames) {
    if (!HasEncoder("libx264")) GTEST_SKIP() << "this ffmpeg has no libx264 encoder";
    ASSERT_TRUE(Make(64, 48, 15, "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 5 -movflags +faststart c.mp4"));
    const std::vector<std::string> all = Pictures(ThroughRaw("c.mp4", 64, 48, "yuv420p", "--matrix bt601"));
    ASSERT_EQ(all.size(), 15u);
    const struct {
        unsigned skip, frames;
    } ranges[] = {{0, 1}, {3, 4}, {7, 100}, {14, 1}};
    for (const auto& r : ranges) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE("skip " + std::to_string(r.skip) + " frames " + std::to_string(r.frames) + (pipe ? " pipe" : " file"));
            const std::string range = " --skip " + std::to_string(r.skip) + " --frames " + std::to_string(r.frames);
            const RunResult got = Shell(pipe ? "cat c.mp4 | " + Exe() + " convert -q --matrix bt601" + range + " -o - -"
                                             : Exe() + " convert -q --matrix bt601" + range + " -o - c.mp4");
            EXPECT_EQ(got.exitCode, 0) << got.err;
            const std::vector<std::string> pictures = Pictures(got.out);
            const size_t count = std::min<size_t>(r.frames, all.size() - r.skip);
            ASSERT_EQ(pictures.size(), count);
            for (size_t k = 0; k < count; ++k) EXPECT_TRUE(pictures[k] == all[r.skip + k]) << "picture " << k;
        }
    }
    const RunResult past = Shell(Exe() + " convert -q --skip 15 -o - c.mp4");
    EXPECT_EQ(past.exitCode, 1);
    EXPECT_EQ(past.out, "");
}

// A file cut short in the middle of its frames: every frame before the
// cut is a whole picture (ffmpeg's own), then one line naming the file and
// the fault, exit 1; no partial picture, from the file and through a pipe.
TEST_F(Container, CutShortFilesGiveTheirWholeFramesThenOneLine) {
    std::vector<std::string> made;
    if (HasEncoder("ffv1") && Make(64, 48, 20, "-c:v ffv1 -pix_fmt yuv420p whole.mkv")) made.push_back("mkv");
    if (HasEncoder("libx264") && Make(64, 48, 20, "-c:v libx264 -pix_fmt yuv420p -movflags +faststart whole.mp4"))
        made.push_back("mp4");
    if (made.empty()) GTEST_SKIP() << "this ffmpeg has neither an ffv1 nor a libx264 encoder";
    for (const std::string& kind : made) {
        const std::string whole = "whole." + kind, cut = "cut." + kind;
        const std::vector<std::string> all = Pictures(ThroughRaw(whole, 64, 48, "yuv420p", "--matrix bt709"));
        ASSERT_EQ(all.size(), 20u);
        // Cut in the middle of the 12th frame's data, as ffprobe finds it.
        const RunResult packet = Shell(Quote(ffmpeg_.substr(0, ffmpeg_.size() - 6) + "ffprobe") +
                                       " -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 " + whole +
                                       " | sed -n 12p");
        ASSERT_EQ(packet.exitCode, 0) << packet.err;
        size_t pos = 0, size = 0;
        ASSERT_EQ(std::sscanf(packet.out.c_str(), "%zu,%zu", &size, &pos), 2) << packet.out;
        const Bytes bytes = ReadFile(dir / whole);
        ASSERT_LT(pos + size, bytes.size());
        testsupport::WriteFile(dir / cut, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos + size / 2)));
        for (const bool pipe : {false, true}) {
            for (const bool toFiles : {false, true}) {
                SCOPED_TRACE(cut + (pipe ? " through a pipe" : " from the file") + (toFiles ? " to files" : " to -o -"));
                ASSERT_EQ(Shell("rm -rf out && mkdir out").exitCode, 0);
                const RunResult got = Shell((pipe ? "cat " + cut + " | " : std::string()) + Exe() + " convert -q --matrix bt709 -o " +
                                            (toFiles ? "out " : "- ") + (pipe ? "-" : cut));
                EXPECT_EQ(got.exitCode, 1);
                std::vector<std::string> pictures;
                if (toFiles) {
                    for (const std::string& name : ListDir(dir / "out")) {
                        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
                        const Bytes picture = ReadFile(dir / ("out/" + name));
                        pictures.emplace_back(picture.begin(), picture.end());
                    }
                } else {
                    pictures = Pictures(got.out);
                }
                const size_t n = pictures.size();
                EXPECT_GT(n, 0u);
                EXPECT_LT(n, 20u);
                for (size_t k = 0; k < n && k < all.size(); ++k) EXPECT_TRUE(pictures[k] == all[k]) << "picture " << k;
                const std::string name = pipe ? "standard input" : cut;
                EXPECT_EQ(got.err.rfind("kelimage: can't read " + name + " after " + std::to_string(n) + " frames: it is cut short", 0), 0u)
                    << got.err;
                EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
            }
        }
    }
}

// The tags a container carries, as info shows them: matrix, range and
// siting, "" where it carries none; the closing line names the container
// and the codec.
TEST_F(Container, TagsAndNamesAreReported) {
    if (!HasEncoder("ffv1")) GTEST_SKIP() << "this ffmpeg has no ffv1 encoder";
    ASSERT_TRUE(Make(32, 16, 2, "-c:v ffv1 -pix_fmt yuv420p plain.mkv"));
    ASSERT_TRUE(Make(32, 16, 2, "-c:v ffv1 -pix_fmt yuv420p -colorspace bt470bg -color_range pc "
                                "-chroma_sample_location center tagged.mkv"));
    const RunResult info = Shell(Exe() + " info --json plain.mkv tagged.mkv");
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out,
              "[\n  {\"file\": \"plain.mkv\", \"format\": \"matroska\", \"codec\": \"ffv1\", \"width\": 32, \"height\": 16, "
              "\"layout\": \"yuv420p\", \"kind\": \"colour\", \"frames\": -1, \"rate\": \"25/1\", \"matrix_tag\": \"\", "
              "\"range_tag\": \"\", \"siting_tag\": \"\"},\n"
              "  {\"file\": \"tagged.mkv\", \"format\": \"matroska\", \"codec\": \"ffv1\", \"width\": 32, \"height\": 16, "
              "\"layout\": \"yuv420p\", \"kind\": \"colour\", \"frames\": -1, \"rate\": \"25/1\", \"matrix_tag\": \"bt601\", "
              "\"range_tag\": \"full\", \"siting_tag\": \"center\"}\n]\n");
    const RunResult run = Shell(Exe() + " convert --progress -o - tagged.mkv > /dev/null");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("  from matroska, ffv1\n"), std::string::npos) << run.err;
}

// noise and report read a container's frames as they read raw frames: the
// figures of the frames ffmpeg decodes.
TEST_F(Container, NoiseOfAContainerIsThatOfItsFrames) {
    if (!HasEncoder("ffv1")) GTEST_SKIP() << "this ffmpeg has no ffv1 encoder";
    ASSERT_TRUE(Make(32, 16, 6, "-c:v ffv1 -pix_fmt yuv422p c.mkv"));
    ASSERT_EQ(Shell(Quote(ffmpeg_) + " -v error -i c.mkv -f rawvideo -pix_fmt yuv422p c_32x16_yuv422p.yuv").exitCode, 0);
    const RunResult container = Shell(Exe() + " noise --json --frames 6 --planes yuv c.mkv");
    const RunResult raw = Shell(Exe() + " noise --json --frames 6 --planes yuv c_32x16_yuv422p.yuv");
    ASSERT_EQ(container.exitCode, 0) << container.err;
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    const auto figures = [](const std::string& json) { return json.substr(json.find("\"frames\"")); };
    EXPECT_EQ(figures(container.out), figures(raw.out));
    const RunResult piped = Shell("cat c.mkv | " + Exe() + " noise --json --frames 6 --planes yuv -");
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(figures(piped.out), figures(raw.out));
}

}  // namespace
