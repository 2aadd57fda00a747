// kelimage convert and noise on the captures people have, run as a user
// runs them: every layout and YUV4MPEG2 made by ffmpeg at test time, from
// files and through pipes; containers and pictures refused; sizes from
// names; the standard matrices against ffmpeg through the tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FfmpegLayout.h"
#include "TestSupport.h"
#include "ToolShell.h"
#include "YuvFrame.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace yuv = lumbrook::yuv;
using yuv::PixelFormat;

namespace {

// Looks in two fixed directories and ignores PATH; where both hold an executable ffmpeg, /usr/bin
// wins. An empty string means none was found, which makes the fixture's SetUp skip the test.
std::string Ffmpeg() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/ffmpeg";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The netpbm pictures of a stream written by -o -, one after another.
std::vector<Bytes> SplitPictures(const std::string& stream, int width, int height, int channels) {
    // This has to match the tool's header byte for byte, line breaks included: a 21x11 colour
    // picture starts with "P6\n21 11\n255\n", 13 bytes, followed by 21 * 11 * 3 = 693 pixel bytes.
    const std::string header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                               std::to_string(height) + "\n255\n";
    const size_t bytes = static_cast<size_t>(width) * height * channels;
    std::vector<Bytes> pictures;
    // Steps over one whole picture at a time. Leftover bytes shorter than a header end the loop
    // and are dropped without a sign; a longer leftover has to be a complete picture.
    for (size_t at = 0; at + header.size() <= stream.size(); at += header.size() + bytes) {
        // One bad header or a cut-off picture discards the good ones before it too, so a caller
        // sees the failure as a wrong picture count.
        if (stream.compare(at, header.size(), header) != 0) return {};
        if (at + header.size() + bytes > stream.size()) return {};
        pictures.emplace_back(stream.begin() + at + header.size(), stream.begin() + at + header.size() + bytes);
    }
    return pictures;
}

// Fixture for the tests that need ffmpeg. Commands run by Shell use file names relative to `dir`,
// so a test writes its inputs there and reads the tool's output files back from there.
class Capture : public testing::Test {
public:
    void SetUp() override {
        ffmpeg_ = Ffmpeg();
        // A skip in SetUp keeps the test body from running. It covers the TEST_F tests whose
        // inputs are written by hand as well; Bands is a plain TEST and runs without ffmpeg.
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed: no captures to test with";
    }
    // Going through sh allows pipes and redirections. The exit code of a pipeline is that of its
    // last command, so "cat x | kelimage ..." reports the tool's code, not cat's. The command is
    // not quoted here; callers pass plain file names or use Quote.
    RunResult Shell(const std::string& command) {
        return testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path());
    }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }
    // ffmpeg's test picture, scaled to width x height, `frames` frames,
    // with the given output arguments; false where this ffmpeg can't.
    bool Make(int width, int height, int frames, const std::string& output) {
        // `output` is pasted in unquoted, so it can carry several options and the file name. The
        // source is a fixed pattern, so two calls that differ only in `output` give the same
        // pictures in two formats, and -y lets a later case reuse a file name.
        const auto r = Shell(Quote(ffmpeg_) + " -v error -f lavfi -i testsrc2=size=64x48:rate=25,scale=" + std::to_string(width) +
                             ":" + std::to_string(height) + " -frames:v " + std::to_string(frames) + " -y " + output);
        return r.exitCode == 0;
    }
    // Checks the pictures of `result` (a -o - run) against the per-pixel
    // rule on each frame of `raw`.
    void ExpectPictures(const RunResult& result, const Bytes& raw, PixelFormat format, int width, int height,
                        yuv::Colour colour, size_t frames) {
        // A failed ASSERT in a void helper leaves the helper alone; the calling test goes on to
        // its next statement.
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const size_t frameBytes = yuv::FrameBytes(format, width, height);
        // Must hold before the loop, which slices `raw` by frame with no bounds check of its own.
        ASSERT_EQ(raw.size(), frameBytes * frames);
        const auto pictures = SplitPictures(result.out, width, height, yuv::OutputChannels(format));
        ASSERT_EQ(pictures.size(), frames);
        for (size_t f = 0; f < frames; ++f) {
            const Bytes frame(raw.begin() + f * frameBytes, raw.begin() + (f + 1) * frameBytes);
            EXPECT_TRUE(pictures[f] == testsupport::Reference(format, width, height, frame, colour)) << "frame " << f;
        }
    }

    TempDir dir;
    std::string ffmpeg_;
};

// Every layout and a standard matrix, converted band by band: any band
// height (1 row, an odd height, one past the frame, the default) at any job
// count, by workers reading a file or from a pipe's frames, to files or to
// standard output, gives each frame's per-pixel bytes.
TEST(Bands, AnyBandHeightAndJobCountGiveTheWholeFrameBytes) {
    // One way to run the tool. The table below is split by index parity, so the position of an
    // entry decides which layouts it is tried on.
    struct Route {
        const char* bandRows;  // KELIMAGE_BAND_ROWS; "" for the default
        const char* jobs;
        bool pipe, toStdout;
    };
    // Even entries go with the even-numbered layouts, odd entries with the others, so inserting
    // one in the middle regroups those after it. With 17 rows, bands of 3 leave a last band of 2,
    // and 100 is more than the frame has. An odd height also asks for cuts between two rows that
    // share a 4:2:0 chroma row.
    const Route routes[] = {{"1", "8", false, false}, {"1", "2", false, false}, {"3", "2", false, false},
                            {"100", "2", true, false}, {"", "1", false, false}, {"1", "1", false, true},
                            {"5", "3", true, true},    {"3", "1", true, false}};
    TempDir dir;
    constexpr int kFrames = 4;
    unsigned seed = 1;
    size_t layoutIndex = 0;
    for (PixelFormat format : yuv::kAllPixelFormats) {
        // Half the routes a layout, each route on every other layout.
        const size_t half = layoutIndex++ % 2;
        const std::string name = yuv::PixelFormatName(format);
        const bool packed = format == PixelFormat::kUyvy422 || format == PixelFormat::kYuyv422 || format == PixelFormat::kYvyu422;
        // The packed layouts keep two pixels in one group of four bytes and need an even width.
        // The rest get 33x17, so a subsampled chroma plane ends in a sample that covers a single
        // column or row.
        const int width = packed ? 34 : 33, height = 17, channels = yuv::OutputChannels(format);
        const size_t frameBytes = yuv::FrameBytes(format, width, height);
        const Bytes raw = testsupport::RandomBytes(frameBytes * kFrames, seed++);
        WriteFile(dir / "stream.yuv", raw);
        // `seed` has already moved on here, so the first layout uses data seed 1 and sees 2,
        // giving the exact matrix. The matrix thus alternates in step with `half`: layout 0 runs
        // routes 0, 2, 4 and 6 with exact, layout 1 runs routes 1, 3, 5 and 7 with bt709.
        const yuv::Colour colour{seed % 2 == 0 ? yuv::Matrix::kExact : yuv::Matrix::kBt709, yuv::Range::kFull};
        const std::string header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                                   std::to_string(height) + "\n255\n";
        // Whole picture files, header and pixels, in frame order; both output kinds are brought to
        // this form before the comparison.
        std::vector<Bytes> expected;
        for (int f = 0; f < kFrames; ++f) {
            Bytes picture(header.begin(), header.end());
            const Bytes frame(raw.begin() + static_cast<std::ptrdiff_t>(f * frameBytes),
                              raw.begin() + static_cast<std::ptrdiff_t>((f + 1) * frameBytes));
            const Bytes pixels = testsupport::Reference(format, width, height, frame, colour);
            picture.insert(picture.end(), pixels.begin(), pixels.end());
            expected.push_back(picture);
        }
        for (size_t r = half; r < std::size(routes); r += 2) {
            const Route& route = routes[r];
            SCOPED_TRACE(name + ", band " + route.bandRows + ", -j " + route.jobs + (route.pipe ? ", pipe" : ", file") +
                         (route.toStdout ? " to -o -" : " to files"));
            // The variable is set after the pipe sign so that it reaches the tool and not cat.
            // Route 3 starts "cat stream.yuv | KELIMAGE_BAND_ROWS=100 ..." and ends "-o out -". An
            // empty bandRows leaves the assignment out altogether rather than setting it to
            // nothing. For the exact matrix neither --matrix nor --range is given, as the tool
            // refuses a range there.
            const std::string command =
                std::string(route.pipe ? "cat stream.yuv | " : "") + (*route.bandRows ? "KELIMAGE_BAND_ROWS=" : "") +
                route.bandRows + " " + testsupport::CommandLine(KELIMAGE_CLI_EXE) + " convert -q -s " +
                std::to_string(width) + "x" + std::to_string(height) + " --layout " + name + " -j " + route.jobs +
                (colour.matrix == yuv::Matrix::kExact ? "" : " --matrix bt709 --range full") +
                (route.toStdout ? " -o -" : " -o out") + (route.pipe ? " -" : " stream.yuv");
            // Each route starts with an empty directory; a file left by the route before would
            // hold the right bytes and hide one that this run failed to write.
            ASSERT_EQ(testsupport::RunProgram("/bin/sh", {"-c", "rm -rf out && mkdir out"}, dir.path()).exitCode, 0);
            const RunResult result = testsupport::RunProgram("/bin/sh", {"-c", command}, dir.path());
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            std::vector<Bytes> got;
            if (route.toStdout) {
                // SplitPictures strips the headers, so they are put back to compare with
                // `expected`. A malformed stream gives no pictures and fails the comparison.
                for (const Bytes& picture : SplitPictures(result.out, width, height, channels)) {
                    got.push_back(Bytes(header.begin(), header.end()));
                    got.back().insert(got.back().end(), picture.begin(), picture.end());
                }
            } else {
                // The comparison is by position, so the files have to be listed in frame order.
                for (const std::string& file : ListDir(dir / "out")) got.push_back(ReadFile(dir / "out/" + file));
            }
            EXPECT_TRUE(got == expected);
        }
    }
}

// Every layout, at a size its planes make odd: from a file whose name gives
// the size and layout, and through a pipe with -s and --layout, each with a
// different matrix.
TEST_F(Capture, EveryLayoutFromFfmpegFromAFileAndThroughAPipe) {
    for (PixelFormat format : yuv::kAllPixelFormats) {
        const std::string name = yuv::PixelFormatName(format);
        SCOPED_TRACE(name);
        const bool packed = format == PixelFormat::kUyvy422 || format == PixelFormat::kYuyv422 || format == PixelFormat::kYvyu422;
        const int width = packed ? 34 : 33, height = 17;
        // The name is part of the test: the first run gets no options for size or layout and has
        // to take both from it.
        const std::string file = "cap_" + std::to_string(width) + "x" + std::to_string(height) + "_" + name + ".yuv";
        // A failure is tolerated for nv16 alone; with any other layout it ends the test, so
        // missing coverage can't pass unnoticed.
        if (!Make(width, height, 2, "-pix_fmt " + name + " -f rawvideo " + file)) {
            ASSERT_EQ(format, PixelFormat::kNv16) << "ffmpeg can't write " << name;
            continue;  // not an output format of every ffmpeg
        }
        const Bytes raw = ReadFile(dir / file);
        auto result = Shell(Exe() + " convert -o - " + file);
        ExpectPictures(result, raw, format, width, height, yuv::Colour{}, 2);
        // The height is spelled out as x17 here and in the -s option below; a change of `height`
        // has to be made in both.
        EXPECT_EQ(result.err, "kelimage: " + file + ": " + std::to_string(width) + "x17 " + name + ", from its name\n");
        // A pipe has no name to read a size from, hence -s and --layout, and no note is expected.
        // With --matrix but no --range the result is held to limited range.
        result = Shell("cat " + file + " | " + Exe() + " convert --matrix bt709 -s " + std::to_string(width) +
                       "x17 --layout " + name + " -o - -");
        ExpectPictures(result, raw, format, width, height, yuv::Colour{yuv::Matrix::kBt709, yuv::Range::kLimited}, 2);
        EXPECT_EQ(result.err, "");
    }
}

// YUV4MPEG2 of each chroma ffmpeg writes, against the raw frames of the same
// pictures: from a file (to picture files) and through a pipe.
TEST_F(Capture, Y4mOfEachChromaFromAFileAndThroughAPipe) {
    const struct {
        const char* pixFmt;
        PixelFormat format;
        const char* tag;
    } kCases[] = {{"yuv420p", PixelFormat::kYuv420p, "C420jpeg"},
                  {"yuv422p", PixelFormat::kYuv422p, "C422"},
                  {"yuv444p", PixelFormat::kYuv444p, "C444"},
                  {"gray", PixelFormat::kGray, "Cmono"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pixFmt);
        // The raw file is the reference for the YUV4MPEG2 one: both hold the same three pictures,
        // one with headers and one without.
        ASSERT_TRUE(Make(21, 11, 3, std::string("-pix_fmt ") + c.pixFmt + " -f rawvideo raw.yuv"));
        ASSERT_TRUE(Make(21, 11, 3, std::string("-pix_fmt ") + c.pixFmt + " -strict -1 -f yuv4mpegpipe in.y4m"));
        const Bytes y4m = ReadFile(dir / "in.y4m");
        // Makes sure ffmpeg wrote the chroma tag this case is about. Taking 64 bytes stays inside
        // the file: even the smallest case, gray, has 21 * 11 * 3 = 693 bytes of samples.
        ASSERT_NE(std::string(y4m.begin(), y4m.begin() + 64).find(c.tag), std::string::npos);
        const Bytes raw = ReadFile(dir / "raw.yuv");
        auto result = Shell("cat in.y4m | " + Exe() + " convert --matrix bt601 --range full -o - -");
        ExpectPictures(result, raw, c.format, 21, 11, yuv::Colour{yuv::Matrix::kBt601, yuv::Range::kFull}, 3);
        EXPECT_EQ(result.err, "");
        // To files: the names' extension follows the layout.
        ASSERT_EQ(Shell("mkdir out").exitCode, 0);
        // Skipping one of three frames leaves two, and the names keep the input's frame numbers:
        // 0001 and 0002, with no renumbering from 0000.
        result = Shell(Exe() + " convert -j 2 --skip 1 in.y4m -o out");
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const char* extension = c.format == PixelFormat::kGray ? "pgm" : "ppm";
        EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{std::string("rgb_0001.") + extension,
                                                                  std::string("rgb_0002.") + extension}));
        const Bytes second = ReadFile(dir / (std::string("out/rgb_0002.") + extension));
        // The picture file is put in the place of a standard output so that ExpectPictures can
        // check it. It is input frame 2, so the reference starts at 2 * frameBytes, byte 462 for
        // gray.
        result.out.assign(second.begin(), second.end());
        result.exitCode = 0;
        const size_t frameBytes = yuv::FrameBytes(c.format, 21, 11);
        ExpectPictures(result, Bytes(raw.begin() + 2 * frameBytes, raw.end()), c.format, 21, 11, yuv::Colour{}, 1);
        // The mkdir of the next case fails if the directory is still there.
        Shell("rm -r out");
        // noise reads it too, and keeps its rate.
        result = Shell("cat in.y4m | " + Exe() + " noise --frames 3 --json -");
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The 25:1 comes from rate=25 in Make, carried through the stream header. The fields are
        // matched as one string, so their order and spacing count.
        EXPECT_NE(result.out.find(std::string("\"width\": 21, \"height\": 11, \"layout\": \"") + yuv::PixelFormatName(c.format) +
                                  "\", \"rate\": {\"numerator\": 25, \"denominator\": 1}"),
                  std::string::npos)
            << result.out;
    }
}

// Headers made here: what is refused names the tag, what contradicts the
// header is a usage error, frame lines with parameters are passed over.
TEST_F(Capture, Y4mHeadersAndFrameLines) {
    const std::string frame(6 * 4 * 3 / 2, '\x80');  // 6 x 4 4:2:0, mid grey
    WriteFile(dir / "p10.y4m", "YUV4MPEG2 W6 H4 F25:1 C420p10\nFRAME\n" + frame + frame);
    WriteFile(dir / "alpha.y4m", "YUV4MPEG2 W6 H4 C444alpha\nFRAME\n" + frame);
    WriteFile(dir / "ok.y4m", "YUV4MPEG2 W6 H4 F30000:1001 It A1:1\nFRAME Ixyz\n" + frame + "FRAME\n" + frame + "FRA");
    WriteFile(dir / "bad.y4m", "YUV4MPEG2 W6 H4\nFRAME\n" + frame + "FRAMX\n" + frame);
    struct Case {
        std::string command;  // after the executable
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {"convert -o - p10.y4m", 2, "C420p10"},
        {"convert -o - alpha.y4m", 2, "C444alpha"},
        {"convert -o - -s 8x4 ok.y4m", 2, "kelimage: size 8x4 contradicts ok.y4m's YUV4MPEG2 header (W6 H4)\n"},
        {"convert -o - --layout nv12 ok.y4m", 2,
         "kelimage: layout nv12 contradicts ok.y4m's YUV4MPEG2 header (no C field, yuv420p)\n"},
        {"convert -o - -s 6x4 --layout i420 ok.y4m", 0,
         "kelimage: ok.y4m is interlaced (It, top field first): each frame is converted whole, both fields together\n"
         "kelimage: ignored 3 trailing bytes\n"},
        {"convert -o - bad.y4m", 1, "kelimage: can't read bad.y4m after 1 frame: frame 2: YUV4MPEG2 frame without its FRAME header\n"},
        {"noise bad.y4m", 1, "kelimage: can't read bad.y4m after 1 frame: frame 2: YUV4MPEG2 frame without its FRAME header\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = Shell(Exe() + " " + c.command);
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.err.back() == '\n') {
            EXPECT_EQ(result.err, c.err);
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(SplitPictures(result.out, 6, 4, 3).size(), 2u);
        }
    }
    const auto noise = Shell(Exe() + " noise ok.y4m");
    EXPECT_EQ(noise.exitCode, 0) << noise.err;
    EXPECT_EQ(noise.out.substr(0, noise.out.find('\n')), "ok.y4m: 2 frames of 6x4 yuv420p at 29.97 fps, from frame 1");
}

// Containers and pictures given as a stream: named, refused (a container
// with a hint, where containers are not built), nothing written, from a
// file and through a pipe.
TEST_F(Capture, ContainersAndPicturesAreNamedAndRefused) {
    const std::pair<const char*, const char*> kFiles[] = {
        {"c.avi", "AVI"}, {"c.mkv", "Matroska/WebM"}, {"c.mp4", "MP4/QuickTime"}, {"c.ts", "MPEG-TS"},
        {"c.png", "PNG"}, {"c.jpg", "JPEG"},          {"c.ppm", "PNM"},           {"c.tiff", "TIFF"}};
    ASSERT_EQ(Shell("mkdir out").exitCode, 0);
    for (const auto& [file, kind] : kFiles) {
        SCOPED_TRACE(file);
        const std::string name = file;
        const bool picture = name.find(".avi") == std::string::npos && name.find(".mkv") == std::string::npos &&
                             name.find(".mp4") == std::string::npos && name.find(".ts") == std::string::npos;
        ASSERT_TRUE(Make(32, 16, picture ? 1 : 2, (picture ? "-update 1 " : "-c:v ffv1 ") + name) ||
                    Make(32, 16, 2, name));
        for (const bool pipe : {false, true}) {
#ifdef KELIMAGE_TEST_CONTAINERS
            // Built with FFmpeg's libraries, a container is opened and its
            // frames converted (test_container_command.cpp compares them).
            // A two-frame MPEG-TS, which ffmpeg itself cannot read back, is
            // refused naming its container.
            if (!picture) {
                const auto opened = Shell(pipe ? "cat " + name + " | " + Exe() + " convert -q -o - -" : Exe() + " convert -q -o - " + name);
                if (name == "c.ts") {
                    EXPECT_EQ(opened.exitCode, 2);
                    EXPECT_EQ(opened.err.rfind("kelimage: " + std::string(pipe ? "standard input" : name), 0), 0u) << opened.err;
                    EXPECT_NE(opened.err.find("mpegts container"), std::string::npos) << opened.err;
                    continue;
                }
                EXPECT_EQ(opened.exitCode, 0) << opened.err;
                EXPECT_EQ(SplitPictures(opened.out, 32, 16, 3).size(), 2u);
                continue;
            }
#endif
            const auto result = Shell(pipe ? "cat " + name + " | " + Exe() + " convert -o out -" : Exe() + " convert -o out " + name);
            EXPECT_EQ(result.exitCode, 2);
            const std::string shown = pipe ? "standard input" : name;
            const std::string what = picture ? " is a " + std::string(kind) + " picture" : " is in the " + std::string(kind) + " container";
            EXPECT_EQ(result.err, "kelimage: " + shown + what + ", not raw frames or YUV4MPEG2" +
                                      (picture ? std::string() : "; for its frames: ffmpeg -i " + std::string(pipe ? "-" : name) +
                                                                     " -f yuv4mpegpipe -") + "\n");
            const auto noise = Shell(Exe() + " noise " + name);
            EXPECT_EQ(noise.exitCode, 2);
            EXPECT_NE(noise.err.find(what), std::string::npos) << noise.err;
        }
    }
    EXPECT_TRUE(ListDir(dir / "out").empty());
}

// The hint given for a container, followed as written, gives the frames at
// their own size: ten 40x24 frames of a lossless 4:2:2 Matroska capture
// become ten 40x24 pictures, the same as its raw frames converted with
// their size given.
TEST_F(Capture, TheContainerHintFollowedGivesTheFramesAtTheirSize) {
#ifdef KELIMAGE_TEST_CONTAINERS
    GTEST_SKIP() << "built with FFmpeg's libraries: containers are opened, and no hint is given";
#endif
    if (!Make(40, 24, 10, "-c:v ffv1 -pix_fmt yuv422p c.mkv")) GTEST_SKIP() << "this ffmpeg writes no FFV1";
    ASSERT_TRUE(Make(40, 24, 10, "-pix_fmt yuv422p -f rawvideo c.yuv"));
    const auto refused = Shell(Exe() + " convert -o - c.mkv");
    ASSERT_EQ(refused.exitCode, 2);
    const std::string head = "; for its frames: ";
    const size_t at = refused.err.find(head);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const std::string hint = refused.err.substr(at + head.size(), refused.err.size() - at - head.size() - 1);
    const auto piped = Shell(hint + " 2>/dev/null | " + Exe() + " convert -q -o - -");
    const auto raw = Shell(Exe() + " convert -q -s 40x24 --layout yuv422p -o - c.yuv");
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(SplitPictures(piped.out, 40, 24, 3).size(), 10u);
    EXPECT_TRUE(piped.out == raw.out);
}

// A raw stream without -s: the size and layout from its name; with no size
// given or named it is refused, naming what to give, whatever its length
// (a length that is a whole number of frames of some size is no size).
TEST_F(Capture, SizesFromNamesAndNoSizeRefused) {
    WriteFile(dir / "plain.yuv", Bytes(320 * 240 * 2 * 3 / 2, 0x80));
    WriteFile(dir / "whole.yuv", Bytes(320 * 240 * 2 * 4, 0x80));
    WriteFile(dir / "shot-64X8-NV12.raw", Bytes(64 * 8 * 3 / 2 * 2, 0x10));
    const std::string noSize = "; give -s WxH and --layout (or name the file as cap_1280x720_nv12.yuv)\n";
    struct Case {
        std::string command;
        int exitCode;
        std::string err;
        size_t pictures;  // of the size below
        int width, height, channels;
    };
    const Case cases[] = {
        {"convert -o - plain.yuv", 2, "kelimage: plain.yuv holds raw frames, and no frame size is given or in its name" + noSize,
         0, 320, 240, 3},
        {"convert -o - whole.yuv", 2, "kelimage: whole.yuv holds raw frames, and no frame size is given or in its name" + noSize,
         0, 320, 240, 3},
        {"convert -q -o - - < whole.yuv", 2,
         "kelimage: standard input holds raw frames, and no frame size is given or in its name" + noSize, 0, 320, 240, 3},
        {"convert -o - --layout gray plain.yuv", 2,
         "kelimage: plain.yuv holds raw frames, and no frame size is given or in its name" + noSize, 0, 320, 240, 1},
        {"noise whole.yuv", 2, "kelimage: whole.yuv holds raw frames, and no frame size is given or in its name" + noSize, 0,
         320, 240, 3},
        {"convert -o - -s 320x240 plain.yuv", 0, "kelimage: ignored 76800 trailing bytes\n", 1, 320, 240, 3},
        {"convert -o - shot-64X8-NV12.raw", 0, "kelimage: shot-64X8-NV12.raw: 64x8 nv12, from its name\n", 2, 64, 8, 3},
        {"convert -o - -s 32x8 shot-64X8-NV12.raw", 0, "kelimage: shot-64X8-NV12.raw: nv12, from its name\n", 4, 32, 8, 3},
        {"convert -o - --layout gray shot-64X8-NV12.raw", 0, "kelimage: shot-64X8-NV12.raw: 64x8, from its name\n", 3, 64, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = Shell(Exe() + " " + c.command);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(SplitPictures(result.out, c.width, c.height, c.channels).size(), c.pictures);
    }
}

TEST_F(Capture, MatrixRangeAndFormatUsageErrors) {
    // 16 bytes, one whole 8x2 gray frame, so the input itself gives no cause for complaint.
    WriteFile(dir / "g_8x2_gray.yuv", Bytes(16, 1));
    ASSERT_EQ(Shell("mkdir out").exitCode, 0);
    // The error output is compared whole, so -q is there to keep the from-its-name note out. The
    // first three cases go without it: a bad --matrix or --range is reported with no such note
    // before it.
    const std::pair<std::string, std::string> cases[] = {
        {"convert --range full g_8x2_gray.yuv -o out",
         "kelimage: --range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none\n"},
        {"convert --matrix bt2021 g_8x2_gray.yuv -o out",
         "kelimage: --matrix must be exact, bt601, bt709 or bt2020, not 'bt2021'\n"},
        {"convert --matrix bt709 --range studio g_8x2_gray.yuv -o out", "kelimage: --range must be limited or full, not 'studio'\n"},
        {"convert -q --format ppm g_8x2_gray.yuv -o out",
         "kelimage: --format ppm can't hold gray frames' pictures; give --format pgm, png or jpeg\n"},
        {"convert -q --name g%d.ppm g_8x2_gray.yuv -o out",
         "kelimage: gray frames give grey pictures; end the name 'g%d.ppm' in .pgm or .png\n"},
        {"convert -q --layout nv12 --name g%d.pgm g_8x2_gray.yuv -o out",
         "kelimage: these frames give colour pictures; end the name 'g%d.pgm' in .ppm or .png\n"},
        {"convert -q --layout uyvy -s 7x2 g_8x2_gray.yuv -o out",
         "kelimage: the width of a uyvy422 frame must be even (two pixels share a group of four bytes), not 7\n"},
        {"noise -q --planes yuv g_8x2_gray.yuv", "kelimage: --planes yuv: gray frames have no chroma planes\n"},
    };
    for (const auto& [command, err] : cases) {
        SCOPED_TRACE(command);
        const auto result = Shell(Exe() + " " + command);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, err);
    }
    EXPECT_TRUE(ListDir(dir / "out").empty());
    // gray with a standard matrix in limited range expands the luma.
    WriteFile(dir / "ramp_4x1_gray.yuv", Bytes{0, 16, 126, 235});
    const auto result = Shell(Exe() + " convert -o - --matrix bt601 ramp_4x1_gray.yuv");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Limited range maps 16 to 0 and 235 to 255; 126 gives (126 - 16) * 255 / 219 = 128.08, so
    // 128. The 0 lies below black and is clamped to 0.
    const std::vector<Bytes> expected = {Bytes{0, 0, 128, 255}};
    EXPECT_TRUE(SplitPictures(result.out, 4, 1, 1) == expected);
}

// The standard matrices through the tool against ffmpeg's most accurate
// scaler on 4:4:4 (no chroma placement to differ on): at most one off, on
// code values within the nominal range (beyond it, in limited range,
// ffmpeg's arithmetic wraps around: Y 255, U 244, V 0 gives its blue 0).
TEST_F(Capture, StandardMatricesWithinOneOfFfmpegThroughTheTool) {
    constexpr int kSide = 64;
    // Three full-size planes one after another: luma from 0, the chroma planes from 4096 and 8192.
    Bytes frame(3 * kSide * kSide);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            // x * 4 + y / 16 takes each value from 0 to 255, which scales to luma 16 to 235. The
            // chroma formulas stay within 16 to 240, so the samples are legal in limited range and
            // also serve for the full range runs.
            frame[y * kSide + x] = static_cast<unsigned char>(16 + (x * 4 + y / 16) * 219 / 255);
            frame[kSide * kSide + y * kSide + x] = static_cast<unsigned char>(16 + y * 4 * 224 / 255);
            frame[2 * kSide * kSide + y * kSide + x] = static_cast<unsigned char>(16 + ((x * 7 + y * 13) & 255) * 224 / 255);
        }
    }
    WriteFile(dir / "in.yuv", frame);
    for (const char* matrix : {"bt601", "bt709"}) {
        for (const char* range : {"limited", "full"}) {
            const std::string what = std::string(matrix) + " " + range;
            SCOPED_TRACE(what);
            // ffmpeg reads the same file with the same matrix and range and writes full range RGB
            // without headers, 64 * 64 * 3 = 12288 bytes, which lines up with a picture from
            // SplitPictures.
            const auto peer = Shell(Quote(ffmpeg_) + " -v error -f rawvideo -pix_fmt yuv444p -s 64x64 -i in.yuv -sws_flags " +
                                    "accurate_rnd+full_chroma_int+bitexact -vf scale=in_color_matrix=" + matrix +
                                    ":in_range=" + (range[0] == 'l' ? "tv" : "pc") +
                                    ":out_range=pc,format=rgb24 -f rawvideo -");
            ASSERT_EQ(peer.exitCode, 0) << peer.err;
            const auto ours = Shell(Exe() + " convert -s 64x64 --layout yuv444p --matrix " + matrix + " --range " + range +
                                    " -o - in.yuv");
            ASSERT_EQ(ours.exitCode, 0) << ours.err;
            const auto pictures = SplitPictures(ours.out, kSide, kSide, 3);
            ASSERT_EQ(pictures.size(), 1u);
            ASSERT_EQ(peer.out.size(), pictures[0].size());
            int worst = 0;
            // The string's chars may be signed, so they go through unsigned char first; otherwise
            // a 200 would read as -56. The size check above keeps the index inside both buffers.
            for (size_t i = 0; i < peer.out.size(); ++i) worst = std::max(worst, std::abs(int(static_cast<unsigned char>(peer.out[i])) - int(pictures[0][i])));
            EXPECT_LE(worst, 1);
        }
    }
}

}  // namespace
