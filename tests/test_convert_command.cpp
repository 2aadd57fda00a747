// kelimage convert, run as a user runs it: real streams from make_stream
// and from files made here, from files and through pipes, into a temporary
// directory; pictures, standard output, standard error and exit codes.
#include <gtest/gtest.h>
#if KELIMAGE_TEST_PNG
#include <spng.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolShell.h"
#include "convert.h"

using testsupport::Bytes;
using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::Quote;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

#ifndef KELIMAGE_TEST_PNG
// An undefined macro counts as 0 in #if, so the spng include above is already left out without
// this. The definition is needed because the tests below also use the macro in ordinary
// expressions, such as the choice between "png" and "ppm".
#define KELIMAGE_TEST_PNG 0
#endif

namespace {

// One 320 x 240 frame at two bytes a pixel: 320 * 240 * 2 = 153600. The tests that cut a stream
// short or make a read fail place their limits by it.
constexpr size_t kFrameBytes = 153600;

// Every group through the converter's ConvertGroup, after putting a YUYV
// group into U, Y left, V, Y right order.
Bytes ReferenceRgb(const unsigned char* raw, size_t bytes, bool yuyv) {
    CStreamConverter converter;
    // Four bytes in give two pixels of three bytes out, so a 153600-byte frame becomes 230400
    // bytes. The division comes first, so an incomplete group at the end is dropped from the size
    // and from the loop alike.
    Bytes rgb(bytes / 4 * 6);
    for (size_t g = 0; g < bytes / 4; ++g) {
        const unsigned char* in = raw + 4 * g;
        // A YUYV group arrives as Y left, U, Y right, V, so swapping the bytes within each half
        // puts it in the order ConvertGroup takes. A UYVY group is copied as it stands.
        const unsigned char uyvy[4] = {yuyv ? in[1] : in[0], yuyv ? in[0] : in[1], yuyv ? in[3] : in[2],
                                       yuyv ? in[2] : in[3]};
        converter.ConvertGroup(uyvy, rgb.data() + 6 * g);
    }
    return rgb;
}

Bytes Ppm(int w, int h, const Bytes& rgb) {
    // The length of this header varies with the digits of the size: 15 bytes for 320 x 240, and 17
    // for 1920 x 1080, which is the 17 added to the picture sizes in the tests of interrupted
    // runs.
    const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), rgb.begin(), rgb.end());
    return file;
}

class Convert : public testing::Test {
public:
    // The arguments go over as a list with no shell between, so patterns such as %s%n.ppm or 100%%
    // need no quoting. Use Shell where a pipe, a redirection, a limit or an environment variable
    // is wanted.
    RunResult Run(const std::vector<std::string>& args, const std::string& stdinPath = "") {
        return RunProgram(KELIMAGE_CLI_EXE, args, dir.path(), stdinPath);
    }
    // A shell command line in the test directory: for pipes and the
    // environment.
    RunResult Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }

    // make_stream's moving pattern, `frames` frames of 320 x 240.
    void MakeStream(const std::string& name, int frames) {
        const auto made = RunProgram(MAKE_STREAM_EXE, {name, std::to_string(frames)}, dir.path());
        // A fatal assertion in a helper leaves only the helper: the test that called it runs on
        // without the stream, and its later checks fail as well.
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    // What lumbrook writes for the stream `name`: picture name to bytes.
    std::map<std::string, Bytes> LumbrookPictures(const std::string& name) {
        TempDir run;
        // Whatever the stream is called in the test, the copy is named stream.yuv, because the
        // program below is started without arguments. The separate directory keeps its pictures
        // away from those of the tool under test.
        WriteFile(run / "stream.yuv", ReadFile(dir / name));
        const auto result = RunProgram(LUMBROOK_EXE, {}, run.path());
        EXPECT_EQ(result.exitCode, 0);
        std::map<std::string, Bytes> pictures;
        for (const auto& file : ListDir(run.path()))
            if (file != "stream.yuv") pictures[file] = ReadFile(run / file);
        return pictures;
    }

    // Everything in the directory goes into the map, names with a leading dot included if ListDir
    // gives them. Comparing the map with an expected one therefore checks names, contents and the
    // absence of extra files in one step.
    std::map<std::string, Bytes> Pictures(const std::string& sub) {
        std::map<std::string, Bytes> pictures;
        for (const auto& file : ListDir(dir / sub)) pictures[file] = ReadFile(dir / sub + "/" + file);
        return pictures;
    }

    // With -p the missing parents are made too, which the nested out/rgb_0002.ppm/keep needs, and
    // a directory that is already there is no error.
    void MakeDir(const std::string& sub) { ASSERT_EQ(Shell("mkdir -p " + Quote(sub)).exitCode, 0); }

    // The words before the tool on a command line that run it in the
    // shell's place, with `signal` sent at its `at`-th `call` of a picture
    // (StopFault.cpp: write, open, linkat, rename) and, with `unnamed`,
    // unnamed files taken away as UnnamedFileFault.cpp does ("open": a file
    // system without them).
    static std::string StopAt(const std::string& call, long at, int signal, const std::string& unnamed = "") {
        const std::string libraries =
            std::string(STOP_FAULT_LIB) + (unnamed.empty() ? "" : std::string(" ") + UNNAMED_FILE_FAULT_LIB);
        return "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" + Quote(libraries) +
               " STOP_FAULT_SIGNAL=" + std::to_string(signal) + " STOP_FAULT_CALL=" + call +
               " STOP_FAULT_AT=" + std::to_string(at) + (unnamed.empty() ? "" : " UNNAMED_FILE_FAULT=" + unnamed) + " exec ";
    }

    TempDir dir;
};

TEST_F(Convert, SameBytesAsLumbrookFromAFileAndThroughAPipe) {
    MakeStream("stream.yuv", 12);
    const auto expected = LumbrookPictures("stream.yuv");
    ASSERT_EQ(expected.size(), 12u);
    struct Case {
        const char* what;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"file, sequential", Exe() + " convert -q -s 320x240 -j 1 stream.yuv -o out"},
        {"file, four jobs", Exe() + " convert -q -s 320x240 -j4 stream.yuv -o out"},
        {"file, every core", Exe() + " convert -q -s 320x240 stream.yuv --output=out"},
        {"pipe, sequential", "cat stream.yuv | " + Exe() + " convert -q -s 320x240 -j1 -o out -"},
        {"pipe, three jobs", "cat stream.yuv | " + Exe() + " convert -q -s 320x240 --jobs 3 -o out -"},
        {"redirected file", Exe() + " convert -q -s 320x240 -j2 -o out - < stream.yuv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeDir("out");
        const auto result = Shell(c.command);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(Pictures("out") == expected);  // names, bytes, and no temporary file left
        Shell("rm -rf out");
    }
}

TEST_F(Convert, OtherSizesAndYuyvFollowTheGroupFormula) {
    struct Case {
        int w, h;
        bool yuyv;
    };
    // Heights may be odd but widths must be even, since two pixels share a group. The smallest
    // case, 2 x 1, is a single group of four bytes, and a 6 x 3 frame is 36 bytes or nine groups.
    const Case cases[] = {{6, 3, false}, {6, 3, true}, {14, 5, true}, {2, 1, false}, {322, 7, true}, {640, 480, false}};
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size + (c.yuyv ? " yuyv" : " uyvy"));
        const size_t frameBytes = static_cast<size_t>(c.w) * c.h * 2;
        // The second argument depends on the size alone: it is 6 * 7 + 3 = 45 for both 6 x 3
        // cases, which then differ in how the tool is told to read the bytes.
        const Bytes stream = RandomBytes(3 * frameBytes, static_cast<unsigned>(c.w * 7 + c.h));
        WriteFile(dir / "odd.yuv", stream);
        Bytes expectedStream;
        std::map<std::string, Bytes> expected;
        for (int f = 0; f < 3; ++f) {
            const Bytes ppm = Ppm(c.w, c.h, ReferenceRgb(stream.data() + f * frameBytes, frameBytes, c.yuyv));
            // The fixed "rgb_000" leaves room for one digit, so this way of building the name
            // holds for up to nine frames.
            expected["rgb_000" + std::to_string(f + 1) + ".ppm"] = ppm;
            // On standard output each picture keeps its own header, so the expected stream is
            // whole PPM files end to end, not one header followed by all the pixels.
            expectedStream.insert(expectedStream.end(), ppm.begin(), ppm.end());
        }
        const std::string layout = c.yuyv ? "yuyv" : "uyvy";
        for (const char* jobs : {"1", "3"}) {
            MakeDir("out");
            auto result = Run({"convert", "-s", size, "--layout", layout, "-j", jobs, "-o", "out", "odd.yuv"});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(Pictures("out") == expected);
            Shell("rm -rf out");
            // The same pictures one after another on standard output.
            result = Run({"convert", "--size=" + size, "--layout=" + layout, "-j", jobs, "-o", "-", "odd.yuv"});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(Bytes(result.out.begin(), result.out.end()) == expectedStream);
        }
    }
}

TEST_F(Convert, PicturesAreNumberedInStreamOrderWhateverTheScheduling) {
    // Many tiny frames, each different, through many workers.
    const int frames = 300;
    Bytes stream;
    for (int f = 0; f < frames; ++f) {
        // The first two bytes repeat after 256 frames, so the other two tell such frames apart:
        // frame 0 is 0, 0, 0, 0 and frame 256 is 0, 0, 85, 1. A picture stored under the wrong
        // number can thus be noticed.
        const Bytes frame = {static_cast<unsigned char>(f), static_cast<unsigned char>(f * 7),
                             static_cast<unsigned char>(f / 3), static_cast<unsigned char>(f >> 8)};
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    WriteFile(dir / "tiny.yuv", stream);
    for (const char* via : {"file", "pipe"}) {
        SCOPED_TRACE(via);
        MakeDir("out");
        // The case called pipe redirects the file to standard input, so the tool is given '-' but
        // still reads from a regular file.
        const std::string input = std::string(via) == "file" ? " tiny.yuv" : " - < tiny.yuv";
        // Two runs over the same input, one to numbered files and one to a single stream. The &&
        // makes the exit code cover both, and the second run shows that eight workers still have
        // their output put in frame order.
        const auto result = Shell(Exe() + " convert -s 2x1 -j 8 -o out" + input + " && " + Exe() +
                                  " convert -s 2x1 -j 8 -o -" + input + " > all.ppm");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto pictures = Pictures("out");
        ASSERT_EQ(pictures.size(), static_cast<size_t>(frames));
        Bytes all;
        for (int f = 0; f < frames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "rgb_%4.4d.ppm", f + 1);
            const Bytes expected = Ppm(2, 1, ReferenceRgb(stream.data() + 4 * f, 4, false));
            // at() throws when the name is missing, which ends the test as a failure; operator[]
            // is not available on a const map.
            EXPECT_TRUE(pictures.at(name) == expected) << name;
            all.insert(all.end(), expected.begin(), expected.end());
        }
        EXPECT_TRUE(ReadFile(dir / "all.ppm") == all);
        Shell("rm -rf out");
    }
}

TEST_F(Convert, NamesStartSkipAndFrames) {
    const Bytes stream = RandomBytes(10 * 16, 3);  // ten 4 x 2 frames
    WriteFile(dir / "s.yuv", stream);
    // Frame numbers count from 0 in the whole stream, before any skipping, and a 4 x 2 frame takes
    // 16 bytes. The lambda reads stream by reference, so stream has to outlive it.
    const auto picture = [&](int frame) { return Ppm(4, 2, ReferenceRgb(stream.data() + 16 * frame, 16, false)); };
    struct Case {
        std::vector<std::string> options;
        std::vector<std::pair<std::string, int>> pictures;  // name, frame
    };
    // Numbering starts at --start, or at 1, for the first picture written, not for the first frame
    // of the stream. With --start 9998 and --skip=7, frames 7, 8 and 9 become 9998, 9999 and
    // 10000. Asking for 100 frames when only two are left after --skip 8 gives two pictures and no
    // error.
    const std::vector<Case> cases = {
        {{"--name", "f%03d.ppm", "--start", "0", "--skip", "3", "--frames", "4"},
         {{"f000.ppm", 3}, {"f001.ppm", 4}, {"f002.ppm", 5}, {"f003.ppm", 6}}},
        {{"--start", "9998", "--skip=7"}, {{"rgb_10000.ppm", 9}, {"rgb_9998.ppm", 7}, {"rgb_9999.ppm", 8}}},
        {{"--frames", "100", "--skip", "8", "--name", "100%% %-3d!.ppm"}, {{"100% 1  !.ppm", 8}, {"100% 2  !.ppm", 9}}},
        {{"--frames=1", "--name", "x%d", "--format", "ppm"}, {{"x1", 0}}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& o : c.options) line += o + " ";
        SCOPED_TRACE(line);
        for (const char* via : {"file", "pipe"}) {
            SCOPED_TRACE(via);
            MakeDir("out");
            std::vector<std::string> args = {"convert", "-s", "4x2", "-o", "out"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(std::string(via) == "file" ? "s.yuv" : "-");
            std::string command = std::string(via) == "file" ? "" : "cat s.yuv | ";
            command += Exe();
            // Every argument is quoted because the names hold spaces, '%' and '!', which must
            // reach the tool as one unchanged word.
            for (const auto& a : args) command += " " + Quote(a);
            const auto result = Shell(command);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            std::map<std::string, Bytes> expected;
            for (const auto& [name, frame] : c.pictures) expected[name] = picture(frame);
            EXPECT_TRUE(Pictures("out") == expected);
            Shell("rm -rf out");
        }
    }
}

#if KELIMAGE_TEST_PNG
// A PNG's pixels decoded by libspng, as 8-bit RGB.
Bytes DecodePng(const Bytes& file, uint32_t* w, uint32_t* h) {
    spng_ctx* ctx = spng_ctx_new(0);
    // libspng reads from this buffer without copying it, so the file's bytes must stay alive until
    // the context is freed. The buffer has to be set before the header is read, and the header is
    // what gives the size for decoding.
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr ihdr{};
    EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
    // The tool's PNG must itself be 8-bit RGB without alpha. Decoding to RGB8 would also accept
    // other colour types, so the pixels alone would not show the difference.
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
    EXPECT_EQ(ihdr.bit_depth, 8);
    *w = ihdr.width;
    *h = ihdr.height;
    size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size);
    Bytes pixels(size);
    EXPECT_EQ(spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_RGB8, 0), 0);
    spng_ctx_free(ctx);
    return pixels;
}

TEST_F(Convert, EveryPngDecodesToThePpmBytes) {
    MakeStream("stream.yuv", 4);
    const auto expected = LumbrookPictures("stream.yuv");
    // The second decoder is optional: where it is missing the test still runs with libspng and
    // prints a note, and is not skipped.
    const bool havePngtopam = Shell("command -v pngtopam").exitCode == 0;
    if (!havePngtopam) std::printf("pngtopam not installed (Debian: netpbm): checking with libspng only\n");
    // The second variant gives no --format, so there the format has to come from the .png ending
    // of the name pattern. The levels 0, 5 and 9 may change the size of the files but not the
    // decoded pixels.
    const std::vector<std::vector<std::string>> variants = {
        {"--format", "png"}, {"--name", "rgb_%4.4d.png", "-j", "1"}, {"--format=png", "--png-level", "0"},
        {"--format", "png", "--png-level=9", "-j3"}, {"--format", "png", "--png-level", "5"}};
    for (const auto& options : variants) {
        std::string line;
        for (const auto& o : options) line += o + " ";
        SCOPED_TRACE(line);
        MakeDir("out");
        std::vector<std::string> args = {"convert", "-s", "320x240", "stream.yuv", "-o", "out"};
        args.insert(args.end(), options.begin(), options.end());
        const auto result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(ListDir(dir / "out").size(), expected.size());
        for (const auto& [ppmName, ppm] : expected) {
            // Drops the last three characters and adds the new ending: rgb_0001.ppm becomes
            // rgb_0001.png.
            const std::string pngName = ppmName.substr(0, ppmName.size() - 3) + "png";
            SCOPED_TRACE(pngName);
            uint32_t w = 0, h = 0;
            const Bytes pixels = DecodePng(ReadFile(dir / "out/" + pngName), &w, &h);
            // Building a PPM from the decoded size and pixels lets one comparison cover width,
            // height and every pixel.
            EXPECT_TRUE(Ppm(static_cast<int>(w), static_cast<int>(h), pixels) == ppm);
            if (havePngtopam) {
                const auto decoded = Shell("pngtopam out/" + pngName);
                EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
                EXPECT_TRUE(Bytes(decoded.out.begin(), decoded.out.end()) == ppm);
            }
        }
        Shell("rm -rf out");
    }
}

#endif  // KELIMAGE_TEST_PNG

TEST_F(Convert, UsageErrorsExitTwoBeforeAnythingIsWritten) {
    MakeStream("stream.yuv", 2);
    WriteFile(dir / "file", std::string("not a directory"));
    MakeDir("out");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error
    };
    const std::vector<Case> cases = {
        {{"convert"}, "kelimage: convert needs a STREAM ('-' for standard input)"},
        {{"convert", "-s", "320x240", "stream.yuv", "other.yuv", "-o", "out"}, "kelimage: convert takes one STREAM, not 2 ('other.yuv' ...)"},
        {{"convert", "missing.yuv", "-o", "out"}, "kelimage: can't open missing.yuv: No such file or directory"},
        {{"convert", "out", "-o", "out"}, "kelimage: can't read out: Is a directory"},
        {{"convert", "-s", "321x240", "stream.yuv", "-o", "out"},
         "kelimage: the width of a uyvy422 frame must be even (two pixels share a group of four bytes), not 321"},
        {{"convert", "-s", "0x240", "stream.yuv", "-o", "out"},
         "kelimage: the size must be WIDTHxHEIGHT, two whole numbers of at least 1 (320x240, say), not '0x240'"},
        {{"convert", "-s", "2147483646x2147483647", "stream.yuv", "-o", "out"},
         "kelimage: a 2147483646x2147483647 frame is too large (at most 1048576 pixels a side and 1073741824 in all)"},
        {{"convert", "--layout", "nv13", "stream.yuv", "-o", "out"},
         "kelimage: --layout must be one of uyvy422 (uyvy, y422), yuyv422 (yuyv, yuy2), yvyu422, yuv420p (i420, iyuv), "
         "nv12, nv21, yuv422p, nv16, yuv444p, gray (y8, grey); not 'nv13'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "nowhere"},
         "kelimage: the output directory 'nowhere' can't be used: No such file or directory"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "file"}, "kelimage: the output 'file' is not a directory"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "rgb.ppm"},
         "kelimage: the name pattern 'rgb.ppm' must hold exactly one number conversion such as %4.4d; it has none"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "%d_%d.ppm"},
         "kelimage: the name pattern '%d_%d.ppm' must hold exactly one number conversion such as %4.4d; it has more"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "%s%n.ppm"},
         "kelimage: the name pattern '%s%n.ppm' may hold only one conversion of the form %[flags][width][.precision]d"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "%999999d.ppm"},
         "kelimage: the name pattern '%999999d.ppm': width and precision must be at most 64"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "../%d.ppm"},
         "kelimage: the name pattern '../%d.ppm' must not contain '/' (give the directory with -o)"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "%d.gif"},
         "kelimage: can't tell the format from the name '%d.gif'; end it in .ppm, .png or .jpg, or give --format"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "f-%03d.jpg", "--format", "png"},
         KELIMAGE_TEST_PNG ? "kelimage: --format png disagrees with the name 'f-%03d.jpg'"
                           : "kelimage: this kelimage writes no PNG (built without libspng)"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--name", "f-%03d.PNG", "--format", "ppm"},
         "kelimage: --format ppm disagrees with the name 'f-%03d.PNG'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--format", "tiff"},
         "kelimage: --format must be ppm, pgm, png or jpeg, not 'tiff'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--format", "jpeg", "--quality", "0"},
         "kelimage: --quality must be a whole number from 1 to 100, not '0'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--quality", "101"},
         "kelimage: --quality must be a whole number from 1 to 100, not '101'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--quality", "80"},
         "kelimage: --quality is for JPEG pictures; these are PNM"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "-", "--format", "jpeg"},
         "kelimage: -o - writes a PPM stream; JPEG pictures go to files (-o DIR)"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "-", "--format", "png"},
         "kelimage: -o - writes a PPM stream; PNG pictures go to files (-o DIR)"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "-", "--name", "x%d.ppm"},
         "kelimage: --name has no use with -o - (the pictures go to standard output)"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--png-level", "10"},
         "kelimage: --png-level must be a whole number from 0 to 9, not '10'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "-j", "0"}, "kelimage: --jobs must be a whole number from 1 to 1024, not '0'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--frames", "0"},
         "kelimage: --frames must be a whole number of at least 1, not '0'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--skip", "-1"},
         "kelimage: --skip must be a whole number of 0 or more, not '-1'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--start", "1e3"},
         "kelimage: --start must be a whole number of 0 or more, not '1e3'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--fast"}, "kelimage: unknown option '--fast'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "-qx"}, "kelimage: unknown option '-qx'"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--quiet=yes"}, "kelimage: --quiet takes no value"},
        {{"convert", "-s", "320x240", "stream.yuv", "-o"}, "kelimage: --output needs a value"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = Run(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.message);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(ListDir(dir / "out").empty());
        EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"file", "out", "stream.yuv"}));
    }
}

TEST_F(Convert, ShortStreamsAndTrailingBytes) {
    MakeStream("two.yuv", 2);
    Bytes two = ReadFile(dir / "two.yuv");
    Bytes trailing = two;
    trailing.resize(two.size() + 1000, 7);
    WriteFile(dir / "trailing.yuv", trailing);
    WriteFile(dir / "short.yuv", Bytes(100, 1));
    WriteFile(dir / "empty.yuv", Bytes());
    struct Case {
        std::string input;  // a file, or "| FILE" for a pipe from it
        std::vector<std::string> options;
        int exitCode;
        std::string err;
        size_t pictures;
    };
    const std::vector<Case> cases = {
        {"trailing.yuv", {}, 0, "kelimage: ignored 1000 trailing bytes\n", 2},
        {"| trailing.yuv", {"-j", "4"}, 0, "kelimage: ignored 1000 trailing bytes\n", 2},
        {"trailing.yuv", {"--frames", "2"}, 0, "", 2},
        {"short.yuv", {}, 1, "kelimage: short.yuv holds 100 bytes, less than one 320x240 frame (153600 bytes)\n", 0},
        {"| short.yuv", {}, 1,
         "kelimage: standard input holds 100 bytes, less than one 320x240 frame (153600 bytes)\n", 0},
        {"empty.yuv", {}, 1, "kelimage: empty.yuv holds 0 bytes, less than one 320x240 frame (153600 bytes)\n", 0},
        {"| empty.yuv", {"-j1"}, 1,
         "kelimage: standard input holds 0 bytes, less than one 320x240 frame (153600 bytes)\n", 0},
        {"two.yuv", {"--skip", "2"}, 1, "kelimage: two.yuv holds 2 frames of 320x240; passing over 2 leaves none\n", 0},
        {"| trailing.yuv", {"--skip", "2"}, 1,
         "kelimage: standard input holds 2 frames of 320x240; passing over 2 leaves none\n", 0},
        {"| two.yuv", {"--skip", "5"}, 1, "kelimage: standard input holds 2 frames of 320x240; passing over 5 leaves none\n", 0},
        {"two.yuv", {"-s", "640x480"}, 1,
         "kelimage: two.yuv holds 307200 bytes, less than one 640x480 frame (614400 bytes)\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MakeDir("out");
        std::string command = c.input[0] == '|' ? "cat " + c.input.substr(2) + " | " + Exe() + " convert -" : Exe() + " convert " + c.input;
        if (std::find(c.options.begin(), c.options.end(), "-s") == c.options.end()) command += " -s 320x240";
        for (const auto& o : c.options) command += " " + o;
        const auto result = Shell(command + " -o out");
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(ListDir(dir / "out").size(), c.pictures);
        Shell("rm -rf out");
    }
}

TEST_F(Convert, APictureThatCannotBeWrittenIsNamedAndTheRestGoOn) {
    MakeStream("stream.yuv", 4);
    const auto expected = LumbrookPictures("stream.yuv");
    std::vector<std::string> formats = {"ppm"};
    if (KELIMAGE_TEST_PNG) formats.push_back("png");
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        for (const std::string& format : formats) {
            // A directory that is not empty stands where picture 2 would go.
            MakeDir("out/rgb_0002." + format + "/keep");
            const auto result = Run({"convert", "-s", "320x240", "stream.yuv", "-o", "out", "-j", jobs, "--format", format,
                                     "--name", "rgb_%4.4d." + format});
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.err, "kelimage: cannot write out/rgb_0002." + format + ": Is a directory\n");
            const auto name = [&](int n) { return "rgb_000" + std::to_string(n) + "." + format; };
            EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{name(1), name(2), name(3), name(4)}));
            EXPECT_EQ(ListDir(dir / ("out/" + name(2))), std::vector<std::string>{"keep"});
            // The pictures after it are whole.
            if (format == "ppm") {
                EXPECT_TRUE(ReadFile(dir / "out/rgb_0003.ppm") == expected.at("rgb_0003.ppm"));
            }
#if KELIMAGE_TEST_PNG
            if (format == "png") {
                uint32_t w = 0, h = 0;
                const Bytes pixels = DecodePng(ReadFile(dir / "out/rgb_0003.png"), &w, &h);
                EXPECT_TRUE(Ppm(static_cast<int>(w), static_cast<int>(h), pixels) == expected.at("rgb_0003.ppm"));
            }
#endif
            Shell("rm -rf out");
        }
    }
}

TEST_F(Convert, PicturesAlreadyThereAreReplacedWholeKeepingTheirModesAndLinks) {
    MakeStream("stream.yuv", 6);
    const auto expected = LumbrookPictures("stream.yuv");
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        // Some names free, some taken: by an older picture, by a link to a
        // file outside, by a second name of another file outside; each
        // with a mode the umask would not give.
        MakeDir("out");
        WriteFile(dir / "out/rgb_0002.ppm", Bytes{'o', 'l', 'd'});
        WriteFile(dir / "kept.txt", Bytes{'k', 'e', 'p', 't'});
        WriteFile(dir / "other.txt", Bytes{'o', 't', 'h', 'e', 'r'});
        // The symbolic link is resolved from its own directory, hence ../kept.txt. Mode 660 is
        // chosen because the umask 027 used below would take away the group's write bit, so a file
        // made afresh would be seen to differ.
        ASSERT_EQ(Shell("chmod 604 out/rgb_0002.ppm && chmod 660 kept.txt other.txt && ln -s ../kept.txt out/rgb_0004.ppm && "
                        "ln other.txt out/rgb_0005.ppm")
                      .exitCode,
                  0);
        // New pictures get 0666 less the umask 027, which is 0640. The taken names keep the mode
        // they had: 0604 for the older picture, and 0660 for the link's target and for the second
        // name.
        const std::map<std::string, mode_t> modes = {{"rgb_0001.ppm", 0640}, {"rgb_0002.ppm", 0604},
                                                     {"rgb_0003.ppm", 0640}, {"rgb_0004.ppm", 0660},
                                                     {"rgb_0005.ppm", 0660}, {"rgb_0006.ppm", 0640}};
        // The first run meets the taken names among free ones, the second
        // finds every name taken.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const auto result = Shell("umask 027 && " + Exe() + " convert -s 320x240 -j " + jobs + " stream.yuv -o out");
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(Pictures("out") == expected);  // names, bytes (through the link), no temporary file left
            for (const auto& [name, mode] : modes) {
                // lstat looks at the name itself and so shows whether the link is still a link;
                // the stat that follows goes through it to the target for the mode.
                struct stat st = {};
                ASSERT_EQ(::lstat((dir / "out/" + name).c_str(), &st), 0);
                EXPECT_EQ(S_ISLNK(st.st_mode), name == "rgb_0004.ppm") << name;
                ASSERT_EQ(::stat((dir / "out/" + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, mode) << name;
                // A link count of 1 for rgb_0005.ppm shows that it no longer shares a file with
                // other.txt: the picture went into a new file that took over the name and the
                // mode, and the old contents stay under the other name.
                EXPECT_EQ(st.st_nlink, 1u) << name;
            }
            // The link's target holds the picture; the second name's file
            // is left as it was.
            EXPECT_TRUE(ReadFile(dir / "kept.txt") == expected.at("rgb_0004.ppm"));
            EXPECT_TRUE(ReadFile(dir / "other.txt") == (Bytes{'o', 't', 'h', 'e', 'r'}));
            // The picture for the link ends up in this directory, outside out, so a temporary file
            // could be left here too. The exact listing rules that out.
            EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"kept.txt", "other.txt", "out", "stream.yuv"}));
        }
        Shell("rm -rf out kept.txt other.txt");
    }
}

// SIGXFSZ as the tool's parent leaves it: ignored, or at its default (the
// tool ignores it then).
const char* const kFileSizeSignal[] = {"trap '' XFSZ; ", "ulimit -c 0; "};

TEST_F(Convert, AFailedWriteLeavesNothingUnderTheFinalName) {
    // Writes beyond the file size limit fail (EFBIG, SIGXFSZ ignored by the
    // parent or by the tool): every picture fails half written, a new one
    // and one replacing an older picture; a PNG (stored, level 0, so that
    // it is large) fails amid its rows the same way.
    MakeStream("stream.yuv", 3);
    std::vector<std::string> formats = {"ppm"};
    if (KELIMAGE_TEST_PNG) formats.push_back("png");
    for (const std::string& format : formats) {
        for (const char* jobs : {"1", "3"}) {
            for (const std::string signal : kFileSizeSignal) {
                SCOPED_TRACE(format + ", -j " + jobs + ", " + signal);
                MakeDir("out");
                WriteFile(dir / ("out/rgb_0002." + format), Bytes{'o', 'l', 'd'});
                const auto result = Shell(signal + "ulimit -f 100 && " + Exe() + " convert -s 320x240 -j " + jobs +
                                          " stream.yuv -o out --format " + format + (format == "png" ? " --png-level 0" : ""));
                EXPECT_EQ(result.exitCode, 1);
                for (const char* name : {"rgb_0001.", "rgb_0002.", "rgb_0003."})
                    EXPECT_NE(result.err.find("kelimage: cannot write out/" + (name + format) + ": File too large\n"),
                              std::string::npos)
                        << result.err;
                EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{"rgb_0002." + format});
                EXPECT_TRUE(ReadFile(dir / ("out/rgb_0002." + format)) == (Bytes{'o', 'l', 'd'}));
                Shell("rm -rf out");
            }
        }
    }
}

TEST_F(Convert, WithoutUnnamedFilesPicturesGoThroughTemporaryNames) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the fault is preloaded into a native, dynamically linked program only";
    MakeStream("stream.yuv", 5);
    const auto expected = LumbrookPictures("stream.yuv");
    const std::string preload =
        "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" + Quote(UNNAMED_FILE_FAULT_LIB);
    for (const char* fault : {"open", "proc"}) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(fault) + ", -j " + jobs);
            MakeDir("out");
            WriteFile(dir / "out/rgb_0003.ppm", Bytes{'o', 'l', 'd'});
            for (int run = 0; run < 2; ++run) {  // names free and one taken, then every name taken
                const auto result = Shell("umask 027 && " + preload +
                                          " UNNAMED_FILE_FAULT=" + fault + " " + Exe() + " convert -s 320x240 -j " + jobs +
                                          " stream.yuv -o out");
                EXPECT_EQ(result.exitCode, 0) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(Pictures("out") == expected);  // names, bytes, and no temporary file left
                struct stat st = {};
                ASSERT_EQ(::stat((dir / "out/rgb_0001.ppm").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
            }
            // And a failed write leaves no temporary file either, whatever
            // the parent left SIGXFSZ as.
            for (const std::string signal : kFileSizeSignal) {
                SCOPED_TRACE(signal);
                WriteFile(dir / "out/rgb_0003.ppm", Bytes{'o', 'l', 'd'});
                const auto failed = Shell(signal + "ulimit -f 100 && " + preload + " UNNAMED_FILE_FAULT=" + fault + " " +
                                          Exe() + " convert -s 320x240 -j " + jobs + " stream.yuv -o out");
                EXPECT_EQ(failed.exitCode, 1);
                EXPECT_NE(failed.err.find("kelimage: cannot write out/rgb_0003.ppm: File too large\n"), std::string::npos)
                    << failed.err;
                EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{"rgb_0001.ppm", "rgb_0002.ppm", "rgb_0003.ppm",
                                                                            "rgb_0004.ppm", "rgb_0005.ppm"}));
                EXPECT_TRUE(ReadFile(dir / "out/rgb_0003.ppm") == (Bytes{'o', 'l', 'd'}));
            }
            Shell("rm -rf out");
        }
    }
}

TEST_F(Convert, AReadErrorInTheMiddleIsReported) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the read fault is preloaded into a native, dynamically linked program only";
    MakeStream("stream.yuv", 5);
    const auto expected = LumbrookPictures("stream.yuv");
    // Standard input (a file, read in order or by every worker at once, or
    // a pipe) fails after two and a half frames. The third picture, whose
    // bands stop half way (a PNG's encoder too), is not left behind.
    for (const std::string& how : std::vector<std::string>{"redirected", "pipe"}) {
        for (const char* format : {"ppm", KELIMAGE_TEST_PNG ? "png" : "ppm"}) {
            for (const char* jobs : {"1", "3"}) {
                SCOPED_TRACE(how + ", " + format + ", -j " + jobs);
                MakeDir("out");
                const auto result =
                    Shell(std::string(how == "pipe" ? "cat stream.yuv | " : "") +
                          "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" + Quote(READ_FAULT_LIB) +
                          " READ_FAULT_AFTER=" + std::to_string(kFrameBytes * 5 / 2) + " " + Exe() +
                          " convert -s 320x240 -j " + jobs + " --format " + format + " -o out -" +
                          (how == "pipe" ? "" : " < stream.yuv"));
                EXPECT_EQ(result.exitCode, 1);
                // The count is of whole frames, so the half-read third is left out of it. The text
                // is compared in full, so three workers that meet the same error must still
                // produce one message with the same number.
                EXPECT_EQ(result.err, "kelimage: can't read standard input after 2 frames: Input/output error\n");
                const auto pictures = Pictures("out");
                // Just the two whole pictures may remain. The listing would also show a part of
                // the third or a temporary name.
                EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{std::string("rgb_0001.") + format,
                                                                            std::string("rgb_0002.") + format}));
                if (std::string(format) == "ppm") {
                    for (const auto& [name, bytes] : pictures) EXPECT_TRUE(bytes == expected.at(name)) << name;
                }
                Shell("rm -rf out");
            }
        }
    }
}

// A read error in the middle of a frame bound for standard output: the
// pictures before it whole, then one line. From a pipe nothing of the frame
// is written (each is read whole first); from a file by one job, whose
// bands (16 rows here) go out as they are read, the bands before the error
// are the last bytes out.
TEST_F(Convert, AReadErrorInTheMiddleOfStandardOutputLeavesThePicturesBeforeItWhole) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the read fault is preloaded into a native, dynamically linked program only";
    MakeStream("stream.yuv", 5);
    const auto expected = LumbrookPictures("stream.yuv");
    const Bytes two = [&] {
        Bytes both = expected.at("rgb_0001.ppm");
        const Bytes& second = expected.at("rgb_0002.ppm");
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }();
    const size_t picture = expected.at("rgb_0001.ppm").size();
    struct Case {
        const char* how;
        const char* jobs;
        bool partOfTheThird;
    };
    for (const Case& c : {Case{"pipe", "1", false}, Case{"pipe", "3", false}, Case{"redirected", "1", true},
                          Case{"redirected", "3", false}}) {
        SCOPED_TRACE(std::string(c.how) + ", -j " + c.jobs);
        const auto result = Shell(std::string(c.how == std::string("pipe") ? "cat stream.yuv | " : "") +
                                  "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" + Quote(READ_FAULT_LIB) +
                                  " READ_FAULT_AFTER=" + std::to_string(kFrameBytes * 5 / 2) + " KELIMAGE_BAND_ROWS=16 " +
                                  Exe() + " convert -s 320x240 -j " + c.jobs + " -o - -" +
                                  (c.how == std::string("pipe") ? "" : " < stream.yuv") + " > pictures.ppm");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "kelimage: can't read standard input after 2 frames: Input/output error\n");
        const Bytes out = ReadFile(dir / "pictures.ppm");
        if (c.partOfTheThird) {
            EXPECT_GT(out.size(), two.size());
            EXPECT_LT(out.size(), two.size() + picture);
            EXPECT_TRUE(std::equal(two.begin(), two.end(), out.begin()));
        } else {
            EXPECT_TRUE(out == two) << out.size() << " bytes";
        }
    }
}

TEST_F(Convert, AFailingStandardOutputIsAnError) {
    MakeStream("stream.yuv", 3);
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        // On Linux every write to /dev/full fails with "No space left on device". Comparing the
        // whole of standard error asks for one message, also when two workers are running.
        const auto result = Shell(Exe() + " convert -s 320x240 -j " + jobs + " -o - stream.yuv > /dev/full");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "kelimage: cannot write standard output: No space left on device\n");
    }
}

TEST_F(Convert, AHugeFrameSizeOverAShortInputAllocatesLittle) {
#if defined(LUMBROOK_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve address space beyond any low limit";
#endif
    if (testsupport::UnderEmulator()) GTEST_SKIP() << "qemu-user applies no address-space limit";
    // Far less than a frame. The size used below, 32768 x 32768, is 1073741824 pixels, exactly the
    // most the tool accepts, so the run gets past the size check and ends with exit code 1 for a
    // short input, not 2 for wrong usage.
    WriteFile(dir / "tiny.yuv", std::string(39, 'x'));
    MakeDir("out");
    // Under a 300 MB address-space limit: a 2 GB frame must never be
    // allocated, from a file (its length is known) or from a pipe (its
    // bytes are counted as they arrive).
    for (const char* input : {"tiny.yuv", "- < tiny.yuv", "- <<EOF\nabc\nEOF"}) {
        SCOPED_TRACE(input);
        // ulimit -v counts in units of 1024 bytes, and the limit holds for the rest of this shell
        // and the programs it starts. At two bytes a pixel the frame would need 2147483648 bytes,
        // about seven times the limit.
        const auto result = Shell("ulimit -v 300000; cat tiny.yuv | " + Exe() + " convert -s 32768x32768 -o out " + input);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find("less than one 32768x32768 frame (2147483648 bytes)"), std::string::npos) << result.err;
    }
    // The noise command likewise, with two frames needed.
    for (const char* input : {"tiny.yuv", "- < tiny.yuv"}) {
        SCOPED_TRACE(input);
        const auto result = Shell("ulimit -v 300000; " + Exe() + " noise --planes yuv -s 32768x32768 " + input);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find("holds 0 frames of 32768x32768; the noise needs at least 2"), std::string::npos)
            << result.err;
    }
}

// Pictures to standard output hold a band of the picture, never its frame
// or the whole picture, from a file; from a pipe, one frame as it arrives,
// none of it written before all of it is there. The peak resident memory of
// the tool alone (peak_memory) with 8192 x 8192 yuv444p frames (192 MiB
// each, two in a sparse file), whose whole frame, or more, would show in it.
TEST_F(Convert, StandardOutputHoldsABandFromAFileAndWhatArrivedFromAPipe) {
#if defined(LUMBROOK_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers' own memory would be measured with the tool's";
#endif
    constexpr long kFrame = 8192L * 8192 * 3;
    constexpr long kPart = 65L << 20;  // more than 64 MiB, well short of a frame
    const std::string name = "cap_8192x8192_yuv444p.yuv";
    WriteFile(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), 2 * kFrame), 0);
    const long picture = static_cast<long>(std::string("P6\n8192 8192\n255\n").size()) + kFrame;
    // Beyond what the case allows itself: the program, its libraries and a
    // band (the emulator's own memory besides, under one).
    const long slackKb = testsupport::UnderEmulator() ? 64L << 10 : 24L << 10;
    struct Case {
        const char* what;
        std::string input;  // before the tool on the command line
        std::string stream;
        int exitCode;
        std::string err;
        long bytesOut;
        long allowedKb;  // besides the slack
    };
    const std::vector<Case> cases = {
        {"file", "", name, 0, "", 2 * picture, 0},
        {"redirected file", "", "- < " + name, 0, "", 2 * picture, 0},
        {"pipe, a frame and part of the next", "head -c " + std::to_string(kFrame + kPart) + " " + name + " | ", "-", 0,
         "kelimage: ignored " + std::to_string(kPart) + " trailing bytes\n", picture, kFrame >> 10},
        {"pipe, part of a frame", "head -c " + std::to_string(kPart) + " " + name + " | ", "-", 1,
         "kelimage: standard input holds " + std::to_string(kPart) + " bytes, less than one 8192x8192 frame (" +
             std::to_string(kFrame) + " bytes)\n",
         0, kPart >> 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = Shell("{ " + c.input + testsupport::CommandLine(PEAK_MEMORY_EXE) + " peak " + Exe() +
                                  " convert -s 8192x8192 --layout yuv444p -o - " + c.stream +
                                  "; echo $? > status; } | wc -c");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(std::stol(result.out), c.bytesOut);
        EXPECT_EQ(result.err, c.err);
        const Bytes status = ReadFile(dir / "status"), peak = ReadFile(dir / "peak");
        EXPECT_EQ(std::stoi(std::string(status.begin(), status.end())), c.exitCode);
        EXPECT_LT(std::stol(std::string(peak.begin(), peak.end())), c.allowedKb + slackKb);
    }
}

// Each line as the user meets it, for what the user got wrong: one line
// naming the thing, the exit code of its kind, and no file left behind. The
// inputs: a 4 x 2 gray frame (twice over) under names that say its size,
// and a PGM of it.
TEST_F(Convert, EachFaultIsOneLineNamingIt) {
    const Bytes frame(8, 0x40);
    Bytes two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    WriteFile(dir / "cap_4x2_gray.yuv", two);
    WriteFile(dir / "cap_4x2_nv12_yuyv422.yuv", two);
    WriteFile(dir / "cap_2147483647x2147483647.yuv", two);
    WriteFile(dir / "cap_0x2_gray.yuv", two);
    WriteFile(dir / "in.pgm", std::string("P5\n4 2\n255\n") + std::string(8, '\x40'));
    WriteFile(dir / "ff.y4m", std::string("YUV4MPEG2 W2 H2 C\xff\xfe\nFRAME\n", 26) + std::string(6, 'x'));
    WriteFile(dir / "nul.y4m", std::string("YUV4MPEG2 W2 H2 C4\0" "20\nFRAME\n", 28) + std::string(6, 'x'));
    const std::vector<std::string> inputs = ListDir(dir.path());
    const std::string longName(247, 'a');  // with 4 digits and ".pgm", 255 bytes: the longest name Linux takes
    std::string longPath = "d";
    while (longPath.size() <= PATH_MAX) longPath += "/d";
    struct Case {
        std::string command;
        int exitCode;
        std::string err;
        std::vector<std::string> made;  // files beside the inputs afterwards
    };
    const std::vector<Case> cases = {
        {"mirror in.pgm ''", 2, "kelimage: OUT is empty; give a file name, or '-' for standard output\n", {}},
        {"mirror '' out.pgm", 2, "kelimage: IN is empty; give a file name, or '-' for standard input\n", {}},
        {"info ''", 2, "kelimage: FILE is empty; give a file name, or '-' for standard input\n", {}},
        {"convert ''", 2, "kelimage: STREAM is empty; give a file name, or '-' for standard input\n", {}},
        {"noise ''", 2, "kelimage: STREAM is empty; give a file name, or '-' for standard input\n", {}},
        {"convert --name '' cap_4x2_gray.yuv", 2, "kelimage: --name is empty; give a pattern such as rgb_%4.4d.ppm\n", {}},
        {"resize in.pgm out.pgm -1 5", 2,
         "kelimage: can't resize to -1 x 5: WIDTH and HEIGHT must be 0 or more (0 for one side fits into a square)\n", {}},
        {"resize in.pgm out.pgm 5 -1", 2,
         "kelimage: can't resize to 5 x -1: WIDTH and HEIGHT must be 0 or more (0 for one side fits into a square)\n", {}},
        {"resize in.pgm out.pgm 0 2", 0, "", {"out.pgm"}},
        {"convert -q --name " + longName + "%d.pgm --start 9999 cap_4x2_gray.yuv", 2,
         "kelimage: the picture name '" + longName + "10000.pgm' is 256 bytes long, more than the 255 a name may have in "
         "the folder .\n", {}},
        {"convert -q --name " + longName + "%d.pgm --start 9999 --frames 1 cap_4x2_gray.yuv", 0, "",
         {longName + "9999.pgm"}},
        {"convert -q --name " + longName + "aaaaa%d.pgm cap_4x2_gray.yuv", 2,
         "kelimage: the picture name '" + longName + "aaaaa1.pgm' is 257 bytes long, more than the 255 a name may have "
         "in the folder .\n", {}},
        {"convert -q -o " + longPath + " cap_4x2_gray.yuv", 2,
         "kelimage: the output directory '" + longPath + "' can't be used: File name too long\n", {}},
        {"convert ff.y4m", 2,
         "kelimage: ff.y4m: YUV4MPEG2 colour space C\\xff\\xfe is not supported (8-bit 420, 422, 444 or mono only)\n", {}},
        {"convert nul.y4m", 2,
         "kelimage: nul.y4m: YUV4MPEG2 colour space C4\\x0020 is not supported (8-bit 420, 422, 444 or mono only)\n", {}},
        // A control byte and a byte that is no UTF-8 quoted, UTF-8 as it is.
        {"convert -q \"$(printf 'caf\\303\\251\\001\\377.yuv')\"", 2,
         "kelimage: can't open caf\xc3\xa9\\x01\\xff.yuv: No such file or directory\n", {}},
        {"convert cap_4x2_nv12_yuyv422.yuv", 2,
         "kelimage: cap_4x2_nv12_yuyv422.yuv: its name names two layouts, nv12 and yuyv422, and no layout is given; give "
         "--layout\n", {}},
        {"convert -q --layout nv12 cap_4x2_nv12_yuyv422.yuv", 0, "kelimage: ignored 4 trailing bytes\n", {"rgb_0001.ppm"}},
        {"convert cap_2147483647x2147483647.yuv", 2,
         "kelimage: cap_2147483647x2147483647.yuv holds raw frames, and the size in its name, 2147483647x2147483647, is "
         "too large (at most 1048576 pixels a side); give -s WxH and --layout (or name the file as "
         "cap_1280x720_nv12.yuv)\n", {}},
        {"convert cap_0x2_gray.yuv", 2,
         "kelimage: cap_0x2_gray.yuv holds raw frames, and the size in its name, 0x2, has no pixels (each side at least "
         "1); give -s WxH and --layout (or name the file as cap_1280x720_nv12.yuv)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = Shell(Exe() + " " + c.command);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        std::vector<std::string> made;
        for (const auto& name : ListDir(dir.path()))
            if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) made.push_back(name);
        EXPECT_EQ(made, c.made);
        for (const auto& name : made) ::unlink((dir / name).c_str());
    }
}

// Picture names as printf gives them for every flag, width and precision
// it takes with d, i and u (the tool's own pattern against the C
// library's), and the patterns printf has no meaning for refused.
TEST_F(Convert, NamesFollowPrintf) {
    WriteFile(dir / "cap_4x2_gray.yuv", Bytes(8, 0x40));
    MakeDir("out");
    const char* const patterns[] = {"%d", "%i", "%u", "%+d", "%+u", "% d", "% u", "%+ d", "% +i", "%05d", "%-5d",
                                    "%-05d", "%05.3d", "%.3u", "%+.0d", "%.0u", "% .0d", "%+06d", "%+-6d", "%08.8u",
                                    "%0+5i", "%5.0d", "%- 4d"};
    for (const char* conversion : patterns) {
        for (const int number : {0, 7, 12345}) {
            const std::string pattern = std::string("p") + conversion + ".pgm";
            SCOPED_TRACE(pattern + " " + std::to_string(number));
            char expected[64];
            if (conversion[std::strlen(conversion) - 1] == 'u')
                std::snprintf(expected, sizeof expected, pattern.c_str(), static_cast<unsigned>(number));
            else
                std::snprintf(expected, sizeof expected, pattern.c_str(), number);
            const auto result = Run({"convert", "-q", "--name", pattern, "--start", std::to_string(number), "-o", "out",
                                     "cap_4x2_gray.yuv"});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(ListDir(dir / "out"), std::vector<std::string>{expected});
            Shell("rm -f out/*");
        }
    }
    for (const char* refused : {"p%#d.pgm", "p%ld.pgm", "p%*d.pgm", "p%x.pgm", "p%'d.pgm", "p%d%d.pgm", "p.pgm"}) {
        SCOPED_TRACE(refused);
        const auto result = Run({"convert", "-q", "--name", refused, "-o", "out", "cap_4x2_gray.yuv"});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err.rfind("kelimage: the name pattern '", 0), 0u) << result.err;
        EXPECT_TRUE(ListDir(dir / "out").empty());
    }
}

// Every command that writes to standard output fails when it cannot, with
// one line giving the reason, as coreutils' close_stdout has it.
TEST_F(Convert, EveryCommandSaysOnceThatStandardOutputFailed) {
    WriteFile(dir / "cap_4x2_gray.yuv", Bytes(16, 0x40));
    WriteFile(dir / "stream.yuv", Bytes(320 * 240 * 2 * 3, 0x40));
    WriteFile(dir / "in.pgm", std::string("P5\n4 2\n255\n") + std::string(8, '\x40'));
    for (const char* command : {"info in.pgm", "map 30 10 10 1 1", "--help", "--version", "convert --help",
                                "noise -q cap_4x2_gray.yuv", "noise -q --json cap_4x2_gray.yuv", "noise",
                                "convert -q -o - cap_4x2_gray.yuv", "convert -q -s 4x2 --layout gray -o - - < cap_4x2_gray.yuv",
                                "mirror in.pgm -", "resize in.pgm - 2 0", "crop in.pgm - 0 0 1 1", "rotate in.pgm - 30"}) {
        SCOPED_TRACE(command);
        const auto result = Shell(Exe() + " " + command + " > /dev/full");
        EXPECT_EQ(result.exitCode, 1);
        // The last line, and the only one about standard output (noise's
        // note on a short stream comes before it).
        const std::string line = "kelimage: cannot write standard output: No space left on device\n";
        ASSERT_GE(result.err.size(), line.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - line.size()), line);
        EXPECT_EQ(result.err.find("standard output"), result.err.size() - line.size() + line.find("standard output"))
            << result.err;
    }
}

TEST_F(Convert, ProgressOnlyWhenAskedOffATerminal) {
    MakeStream("stream.yuv", 3);
    MakeDir("out");
    auto result = Run({"convert", "-s", "320x240", "stream.yuv", "-o", "out"});
    EXPECT_EQ(result.err, "");  // standard error is a file here
    // Quiet wins when both options are given: nothing is printed although progress was asked for.
    result = Run({"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--progress", "-q"});
    EXPECT_EQ(result.err, "");
    result = Run({"convert", "-s", "320x240", "stream.yuv", "-o", "out", "--progress"});
    EXPECT_EQ(result.exitCode, 0);
    // The final line of a known length: the bar, the count, the rate.
    EXPECT_EQ(result.err.rfind("kelimage: [##############################] 3/3 frames  ", 0), 0u) << result.err;
    // A single line break means that progress takes up one finished line, not one line for each
    // update.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    result = Shell("cat stream.yuv | " + Exe() + " convert -s 320x240 - -o out --progress");
    // The length of a pipe is not known beforehand, so there is no bar and no total, just the
    // count so far.
    EXPECT_EQ(result.err.rfind("kelimage: 3 frames  ", 0), 0u) << result.err;
}

TEST_F(Convert, AnInterruptedRunLeavesNoPartPictureUnderAFinalName) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the signal is sent from a library preloaded into a native, dynamically linked program only";
    // Large pictures (54 writes each, 648 in all), killed at the first
    // write, amid the pictures and near the end: every picture under a
    // final name is whole, and none is there at the first write.
    WriteFile(dir / "big.yuv", RandomBytes(size_t{1920} * 1080 * 2 * 12, 5));
    for (const long at : {1, 200, 600}) {
        SCOPED_TRACE(at);
        MakeDir("out");
        const auto result = Shell(StopAt("write", at, SIGKILL) + Exe() + " convert -s 1920x1080 -j 3 big.yuv -o out");
        EXPECT_EQ(result.exitCode, 128 + SIGKILL);
        int whole = 0;
        for (const auto& name : ListDir(dir / "out")) {
            if (name[0] == '.') continue;  // a temporary file: SIGKILL cannot be caught
            EXPECT_EQ(ReadFile(dir / "out/" + name).size(), size_t{1920} * 1080 * 3 + 17) << name;
            ++whole;
        }
        if (at == 1) {
            EXPECT_EQ(whole, 0);
        }
        Shell("rm -rf out");
    }
}

TEST_F(Convert, AnInterruptedRunRemovesItsTemporaryFiles) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the signal is sent from a library preloaded into a native, dynamically linked program only";
    // Sixteen large frames, fifteen jobs, a signal at a known point: at the
    // first write of a picture, amid the writes (54 a picture), at the
    // opening of a picture, and as a picture is named (linked, or renamed
    // from its temporary name); into an empty directory and over older
    // pictures (temporary names renamed over them), through unnamed files
    // and, where the file system has none, through temporary names.
    const Bytes frame = RandomBytes(size_t{1920} * 1080 * 2, 6);
    Bytes stream;
    for (int f = 0; f < 16; ++f) stream.insert(stream.end(), frame.begin(), frame.end());
    WriteFile(dir / "big.yuv", stream);
    struct Point {
        int signal;
        const char* call;  // "name": linkat through unnamed files, rename through temporary names
        long at;
    };
    const Point points[] = {{SIGTERM, "write", 1}, {SIGHUP, "write", 300}, {SIGINT, "write", 700},
                            {SIGTERM, "open", 6},  {SIGINT, "name", 1},    {SIGHUP, "name", 9}};
    for (const auto& point : points) {
        for (const std::string unnamed : {"", "open"}) {
            // Into an empty directory (unnamed files), and over older
            // pictures (temporary names renamed over them).
            for (const bool over : {false, true}) {
                const std::string call = std::string(point.call) != "name" ? point.call : unnamed.empty() ? "linkat" : "rename";
                SCOPED_TRACE(std::to_string(point.signal) + " at " + call + " " + std::to_string(point.at) +
                             (unnamed.empty() ? "" : ", no unnamed files") + (over ? ", over older pictures" : ""));
                MakeDir("out");
                if (over) {
                    ASSERT_EQ(Shell("for i in $(seq -w 1 16); do echo old > out/rgb_00$i.ppm; done").exitCode, 0);
                }
                const auto result = Shell(StopAt(call, point.at, point.signal, unnamed) + Exe() +
                                          " convert -s 1920x1080 -j 15 big.yuv -o out");
                EXPECT_EQ(result.exitCode, 128 + point.signal);
                // No picture reported as failed: the run ends by the signal.
                EXPECT_EQ(result.err, "");
                for (const auto& name : ListDir(dir / "out")) {
                    EXPECT_NE(name[0], '.') << name;
                    const size_t size = ReadFile(dir / "out/" + name).size();
                    if (!(over && size == 4)) {
                        EXPECT_EQ(size, size_t{1920} * 1080 * 3 + 17) << name;
                    }
                }
                Shell("rm -rf out");
            }
        }
    }
}

// Many small pictures over older ones, fifteen jobs, a signal in the middle
// (as the 1000th of 3000 is named): no worker reports its picture as
// failed, the run ends by the signal and leaves no temporary name, through
// unnamed files and through temporary names.
TEST_F(Convert, AnInterruptedRunOverManyPicturesReportsNothing) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the signal is sent from a library preloaded into a native, dynamically linked program only";
    WriteFile(dir / "small.yuv", RandomBytes(size_t{64} * 48 * 2 * 3000, 7));
    MakeDir("out");
    ASSERT_EQ(Shell(Exe() + " convert -q -s 64x48 small.yuv -o out").exitCode, 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const std::string unnamed : {"", "open"}) {
            SCOPED_TRACE(std::to_string(signal) + (unnamed.empty() ? "" : ", no unnamed files"));
            const auto result = Shell(StopAt(unnamed.empty() ? "linkat" : "rename", 1000, signal, unnamed) + Exe() +
                                      " convert -q -s 64x48 -j 15 small.yuv -o out");
            EXPECT_EQ(result.exitCode, 128 + signal);
            EXPECT_EQ(result.err.substr(0, 300), "");
            const auto names = ListDir(dir / "out");
            EXPECT_EQ(names.size(), 3000u);
            EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }), 0);
        }
    }
}

// A stream file cut short while it is read, however the frames are read (in
// order, or by every worker, to files or to standard output): reported, and
// the exit code 1. The file keeps two frames from the third read of it on.
TEST_F(Convert, AStreamThatShrinksWhileItIsReadIsReported) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the file is cut by a library preloaded into a native, dynamically linked program only";
    MakeStream("full.yuv", 150);
    const Bytes full = ReadFile(dir / "full.yuv");
    // "kelimage: can't read stream.yuv after N frames: it became shorter", N as it happened.
    const auto reported = [](const std::string& err) {
        const std::string head = "kelimage: can't read stream.yuv after ", tail = " frames: it became shorter\n";
        return err.size() > head.size() + tail.size() && err.compare(0, head.size(), head) == 0 &&
               err.compare(err.size() - tail.size(), tail.size(), tail) == 0 &&
               err.find_first_not_of("0123456789", head.size()) == err.size() - tail.size();
    };
    for (const std::string jobs : {"1", "8"}) {
        for (const std::string output : {"out", "-"}) {
            SCOPED_TRACE("-j " + jobs + " -o " + output);
            MakeDir("out");
            WriteFile(dir / "stream.yuv", full);
            const auto result = Shell("ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" +
                                      Quote(STOP_FAULT_LIB) + " STOP_FAULT_TRUNCATE=" + std::to_string(2 * kFrameBytes) +
                                      ":stream.yuv STOP_FAULT_CALL=read STOP_FAULT_AT=3 exec " + Exe() +
                                      " convert -q -s 320x240 -j " + jobs + " stream.yuv -o " + output + " >pictures.ppm");
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_TRUE(reported(result.err)) << result.err;
            Shell("rm -rf out");
        }
    }
}

TEST_F(Convert, OnATerminalProgressIsRedrawnInPlace) {
    if (Shell("command -v script").exitCode != 0) GTEST_SKIP() << "script (util-linux) not installed";
    MakeStream("stream.yuv", 3);
    MakeDir("out");
    // script runs the tool with a terminal as its standard output and error.
    const auto inTerminal = [&](const std::string& args) {
        return Shell("script -qec " + Quote(Exe() + " convert " + args) + " /dev/null");
    };
    auto result = inTerminal("-s 320x240 stream.yuv -o out");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("\r\033[K[##############################] 3/3 frames  "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(ListDir(dir / "out").size(), 3u);
    result = inTerminal("-q -s 320x240 stream.yuv -o out");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    // Pictures are never poured onto a terminal.
    result = inTerminal("-s 320x240 stream.yuv -o -");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out.substr(0, result.out.find('\r')), "kelimage: standard output is a terminal; redirect it, or give -o DIR");
}

// One job over a file's small frames reads (and, for PPM, converts) the
// next frame while the last is written; from a pipe it reads, converts and
// writes one frame at a time. Both give the same pictures, the same messages in the
// same order and the same exit code, at any band height, whichever
// pictures fail, however the run ends (trailing bytes, a frame limit, a
// skip, PNG).
TEST_F(Convert, OneJobReadingAheadDoesWhatOneJobFromAPipeDoes) {
    WriteFile(dir / "stream.yuv", RandomBytes(9 * kFrameBytes + 1000, 11));
    struct Case {
        const char* what;
        std::string options;
        std::vector<int> directories;  // pictures whose names are directories
    };
    const Case cases[] = {
        {"every frame, trailing bytes", "", {}},
        {"two pictures fail", "", {3, 7}},
        {"the first and the last fail", "", {1, 9}},
        {"five frames after two", "--skip 2 --frames 5", {4}},
        {"PNG", "--format png", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string routes[] = {"", "cat stream.yuv | ", "KELIMAGE_BAND_ROWS=7 "};
        std::map<std::string, Bytes> pictures[3];
        RunResult results[3];
        for (int route = 0; route < 3; ++route) {
            const std::string out = "out";
            MakeDir(out);
            for (int f : c.directories) {
                char name[32];
                std::snprintf(name, sizeof name, "/rgb_%04d.%s", f, c.options == "--format png" ? "png" : "ppm");
                MakeDir(out + name);
            }
            results[route] = Shell(routes[route] + Exe() + " convert -s 320x240 -j 1 " + c.options +
                                   (route == 1 ? " - -o " : " stream.yuv -o ") + out);
            for (const auto& file : ListDir(dir / out)) {
                struct stat st;
                const std::string path = dir / out + "/" + file;
                if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) pictures[route][file] = ReadFile(path);
                else pictures[route][file] = Bytes();  // the directory in the picture's place stays
            }
            Shell("rm -rf " + out);
        }
        EXPECT_EQ(results[0].exitCode, c.directories.empty() ? 0 : 1);
        EXPECT_EQ(pictures[0].size(), 9u - (c.options.find("--skip") != std::string::npos ? 4 : 0));
        for (int route = 1; route < 3; ++route) {
            SCOPED_TRACE(routes[route]);
            EXPECT_EQ(results[0].exitCode, results[route].exitCode);
            EXPECT_EQ(results[0].err, results[route].err);
            EXPECT_EQ(results[0].out, results[route].out);
            EXPECT_TRUE(pictures[0] == pictures[route]);
        }
        if (c.directories.size() == 2 && c.directories[0] == 3) {
            EXPECT_NE(results[0].err.find("rgb_0003.ppm"), std::string::npos) << results[0].err;
            EXPECT_LT(results[0].err.find("rgb_0003.ppm"), results[0].err.find("rgb_0007.ppm")) << results[0].err;
        }
    }
}

// One job reading ahead, stopped by a signal as its worker opens, writes
// or names a picture: the run ends by the signal, reports nothing, and
// leaves whole pictures only, and no temporary file.
TEST_F(Convert, OneJobReadingAheadStoppedByASignalLeavesWholePicturesOnly) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the signal is sent from a library preloaded into a native, dynamically linked program only";
    WriteFile(dir / "stream.yuv", RandomBytes(10 * kFrameBytes, 12));
    const struct {
        int signal;
        const char* call;
        long at;
    } points[] = {{SIGTERM, "write", 1}, {SIGINT, "write", 5}, {SIGHUP, "open", 4}, {SIGTERM, "linkat", 3}};
    for (const auto& point : points) {
        SCOPED_TRACE(std::to_string(point.signal) + " at " + point.call + " " + std::to_string(point.at));
        MakeDir("out");
        const auto result = Shell(StopAt(point.call, point.at, point.signal) + Exe() + " convert -s 320x240 -j 1 stream.yuv -o out");
        EXPECT_EQ(result.exitCode, 128 + point.signal);
        EXPECT_EQ(result.err, "");
        const auto names = ListDir(dir / "out");
        EXPECT_LT(names.size(), 10u);
        for (const auto& name : names) {
            EXPECT_NE(name[0], '.') << name;
            EXPECT_EQ(ReadFile(dir / "out/" + name).size(), kFrameBytes / 2 * 3 + 15) << name;
        }
        Shell("rm -rf out");
    }
}

}  // namespace
