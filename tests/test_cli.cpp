// The kelimage command-line tool, run as a user runs it. Every picture it
// writes must be byte for byte what the toolkit's functions give in-process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "PictureSupport.h"
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Gives a test its own directory holding grey.pgm and colour.ppm, and keeps the same two pictures
// in memory. A test runs the tool on the files through Run or Shell, has the toolkit work on the
// pictures in memory, turns that result into file bytes with Saved, and compares it with what the
// tool wrote. Because the pictures in memory don't change when the tool overwrites a file, the
// expected result can still be worked out after the input file is gone.
class Cli : public testing::Test {
public:
    void SetUp() override {
        grey = AllocKelImage(37, 23);
        // Both pixel formulas vary along a row and from row to row, so a result shifted by a
        // column or a row differs from the right one. Here i / 37 is the row number: pixel 38, in
        // row 1, gets 38 * 31 = 1178, xor 1 = 1179, stored as 155. The two pictures differ in
        // size, so a mix-up of them or of width and height shows.
        for (int i = 0; i < 37 * 23; ++i) grey->data[i] = static_cast<unsigned char>((i * 31) ^ (i / 37));
        colour = AllocKelImagePPM(41, 29);
        for (int i = 0; i < 41 * 29 * 3; ++i) colour->data[i] = static_cast<unsigned char>(i * 13 + i / 41);
        // A patch of key colour, which the mean downscaler leaves out.
        for (int y = 3; y < 12; ++y)
            for (int x = 5; x < 15; ++x) std::copy(kKeyColour, kKeyColour + 3, colour->data + 3 * (y * 41 + x));
        // Both saves report success with 0. A failed ASSERT here leaves SetUp, and gtest then
        // skips the test body but still runs TearDown, so later code may count on both files being
        // there.
        ASSERT_EQ(SaveKelImagePGM((dir / "grey.pgm").c_str(), grey), 0);
        ASSERT_EQ(SaveKelImagePPM((dir / "colour.ppm").c_str(), colour), 0);
    }
    void TearDown() override {
        FreeKelImage(grey);
        FreeKelImage(colour);
    }

    // Starts the tool directly, with no shell between, so the arguments need no quoting. The
    // working directory is the test's own, which is why cases name files as plain "grey.pgm" and
    // the expected messages repeat the names in that short form.
    testsupport::RunResult Run(const std::vector<std::string>& args) {
        return RunProgram(KELIMAGE_CLI_EXE, args, dir.path());
    }

    // The bytes the toolkit itself writes for `image`.
    Bytes Saved(KelImage* image, bool isColour) {
        // The file stays in the test directory afterwards and the next call for the same kind
        // overwrites it. A test that lists the directory after calling Saved must therefore expect
        // expected.pgm or expected.ppm among the names.
        const std::string path = dir / (isColour ? "expected.ppm" : "expected.pgm");
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which doesn't
        // compile in a function that returns Bytes.
        EXPECT_EQ(isColour ? SaveKelImagePPM(path.c_str(), image) : SaveKelImagePGM(path.c_str(), image), 0);
        // Saved takes the picture over and frees it. Pass it a fresh result of a toolkit call; the
        // fixture's own grey or colour would be freed a second time by TearDown.
        FreeKelImage(image);
        return ReadFile(path);
    }

    TempDir dir;
    KelImage* grey = nullptr;
    KelImage* colour = nullptr;
};

// The tool as one program for a shell's $0: in a cross build, a script that
// runs it through the emulator.
const std::string& ToolProgram() {
    // Scripts write the tool as the single quoted word "$0", so it must be one path. Without an
    // emulator the executable's own path will do; with one, the command has several words, and a
    // small script stands for them.
    if (!testsupport::UnderEmulator()) {
        static const std::string tool = KELIMAGE_CLI_EXE;
        return tool;
    }
    // Declared before the wrapper because the lambda below writes into this directory. As function
    // statics both are made once, on the first call under an emulator, and last to the end of the
    // process, so the path stays valid for later tests.
    static const TempDir wrapperDir;
    static const std::string wrapper = [] {
        const std::string path = wrapperDir / "kelimage";
        // exec puts the emulator in the place of the shell, so the exit code and a signal's effect
        // are those of the tool's run. "$@" passes the arguments on unchanged, even those with
        // spaces.
        WriteFile(path, "#!/bin/sh\nexec " + testsupport::CommandLine(KELIMAGE_CLI_EXE) + " \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }();
    return wrapper;
}

// Runs `script` in /bin/sh with the tool as $0 and the test directory as
// the working directory.
testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    // For sh -c, the first word after the script becomes $0, so the tool's path is never pasted
    // into the script's text. A script that starts an inner sh -c has to hand "$0" on as that
    // shell's own last word, as the tmpfs scripts further down do.
    return RunProgram("/bin/sh", {"-c", script, ToolProgram()}, dir.path());
}

// The PNG the toolkit's whole-picture encoder makes of a PNM picture, at
// zlib level `level`: what the tool wrote for a PNG before it wrote one row
// by row.
Bytes WholePng(const Bytes& pnm, int level) {
    KelImage* record = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    EXPECT_EQ(KelDecodeMemory(pnm.data(), pnm.size(), nullptr, &record, &info), KEL_OK) << info.reason;
    if (record == nullptr) return {};
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(KelEncodeMemory(record, info.kind, KEL_FORMAT_PNG, &options, &bytes, &size, &info), KEL_OK) << info.reason;
    FreeKelImage(record);
    const Bytes png(bytes, bytes + size);
    std::free(bytes);
    return png;
}

// convert writes each PNG row band by band; the bytes are those of the
// picture gathered whole and encoded at once, whatever the band height
// (KELIMAGE_BAND_ROWS: one row, an odd number, more than the frame), the
// job count, the level, the frames' layout, and whether the stream is a
// file (read by every worker) or a pipe.
TEST_F(Cli, ConvertWritesEveryPngAsTheWholePictureEncoderDoes) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng";
    // A frame is a 202 x 61 luma plane and two chroma planes of 101 x 31, the odd height being
    // rounded up: 12322 + 2 * 3131 = 18584 bytes, 37168 for two frames. A wrong rounding would
    // change the number of frames in the stream.
    WriteFile(dir / "colour.yuv", testsupport::RandomBytes((202 * 61 + 2 * 101 * 31) * 2, 5));  // two 4:2:0 frames
    WriteFile(dir / "grey.yuv", testsupport::RandomBytes(201 * 61 * 2, 6));
    // The leading space matters: these strings are appended to the stream's name, and the code
    // below splits name from options at the first space. Within this test they hide the fixture's
    // pictures of the same names.
    const std::string colour = " -s 202x61 --layout yuv420p", grey = " -s 201x61 --layout gray";
    // A leading "| " in input is a mark for this test, not shell text: it asks for the stream to
    // come through a pipe. An empty bandRows leaves the environment variable unset, so the tool
    // picks its own band height.
    struct Case {
        std::string input;  // the stream and its size, "cat STREAM |" for a pipe
        const char* bandRows;
        const char* jobs;
        int level;
    };
    const Case cases[] = {
        {"colour.yuv" + colour, "1", "1", 1},         {"grey.yuv" + grey, "7", "3", 6},
        {"| colour.yuv" + colour, "1000", "3", 0},    {"| grey.yuv" + grey, "", "1", 1},
        {"colour.yuv" + colour, "7", "3", 1},         {"| colour.yuv" + colour, "1", "3", 6},
    };
    for (const Case& c : cases) {
        const bool pipe = c.input[0] == '|';
        // Drops the two characters of the "| " mark, so that stream begins with the file's name in
        // both forms.
        const std::string stream = pipe ? c.input.substr(2) : c.input;
        // A shell assignment placed before a command holds for that command alone. With "7" this
        // gives KELIMAGE_BAND_ROWS=7 "$0" convert -q; with an empty bandRows both parts vanish and
        // the plain command is left.
        const std::string tool = std::string(*c.bandRows ? "KELIMAGE_BAND_ROWS=" : "") + c.bandRows + " \"$0\" convert -q";
        // The file's name moves to cat and "-" takes its place, with the options kept behind it:
        // cat colour.yuv | KELIMAGE_BAND_ROWS=1000 "$0" convert -q - -s 202x61 --layout yuv420p.
        // The assignment stands after the bar so that it reaches the tool and not cat.
        const std::string line = pipe ? "cat " + stream.substr(0, stream.find(' ')) + " | " + tool + " -" +
                                            stream.substr(stream.find(' '))
                                      : tool + " " + stream;
        SCOPED_TRACE(line + " -j " + c.jobs + " --png-level " + std::to_string(c.level));
        // Converts the same stream twice, first to one PNM stream that serves as the reference,
        // then to PNG files in a directory. The directory is emptied first, since files of the
        // case before would have the same names. The && chain makes the first failing step the
        // exit code, and in the piped form the tool comes last, so its code counts.
        const auto result = Shell(dir, "rm -rf out && mkdir out && " + line + " -o - > frames.pnm && " + line +
                                           " -o out --format png -j " + c.jobs + " --png-level " + std::to_string(c.level));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(testsupport::ListDir(dir / "out"), (std::vector<std::string>{"rgb_0001.png", "rgb_0002.png"}));
        // The frames' pictures, from the PNM stream.
        const Bytes frames = ReadFile(dir / "frames.pnm");
        // Both frames have the same size and kind, so their PNM pictures, header included, are
        // equally long, and the middle of the stream is where the second one begins.
        const size_t half = frames.size() / 2;
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i + 1);
            const Bytes pnm(frames.begin() + static_cast<long>(i * half), frames.begin() + static_cast<long>((i + 1) * half));
            // Frame i = 0 is matched with rgb_0001.png, as the names count from 1. The level
            // handed to WholePng must be the one the tool was given, because another level
            // generally gives other bytes for the same pixels.
            EXPECT_TRUE(ReadFile(dir / ("out/rgb_000" + std::to_string(i + 1) + ".png")) == WholePng(pnm, c.level));
        }
    }
}

TEST_F(Cli, PictureCommandsWriteWhatTheToolkitGives) {
    // The third argument must be the output's name, since the loop reads args[2] to find the file.
    // expected is a function so that a picture is made when its case runs; what it returns is new
    // and is freed by Saved.
    struct Case {
        std::vector<std::string> args;
        std::function<KelImage*(Cli&)> expected;
        bool isColour;
    };
    const std::vector<Case> cases = {
        {{"rotate", "grey.pgm", "out.pgm", "30"}, [](Cli& c) { return RotatePGMImage(c.grey, 30); }, false},
        {{"rotate", "colour.ppm", "out.ppm", "-135"}, [](Cli& c) { return RotatePPMImage(c.colour, -135); }, true},
        {{"rotate", "colour.ppm", "out.ppm", "180"}, [](Cli& c) { return RotatePPMImage(c.colour, 180); }, true},
        {{"mirror", "grey.pgm", "out.pgm"}, [](Cli& c) { return MirrorImagePGM(c.grey); }, false},
        {{"mirror", "colour.ppm", "out.ppm"}, [](Cli& c) { return MirrorImagePPM(c.colour); }, true},
        {{"crop", "grey.pgm", "out.pgm", "3", "4", "20", "15"}, [](Cli& c) { return CropImage(c.grey, 3, 4, 20, 15); }, false},
        {{"crop", "grey.pgm", "out.pgm", "-10", "-10", "400", "300"},
         [](Cli& c) { return CropImage(c.grey, -10, -10, 400, 300); }, false},
        {{"crop", "colour.ppm", "out.ppm", "2", "5", "30", "27"},
         [](Cli& c) {
             // This call returns a status and hands the picture over through a pointer. The check
             // is an EXPECT because a lambda that returns a picture can't hold a fatal assertion.
             KelImage* out = nullptr;
             EXPECT_EQ(KelCropColour(c.colour, 2, 5, 30, 27, &out), KEL_OK);
             return out;
         },
         true},
        {{"resize", "grey.pgm", "out.pgm", "11", "6", "--mean"},
         [](Cli& c) {
             KelImage* out = nullptr;
             EXPECT_EQ(KelResizeMeanGrey(c.grey, 11, 6, &out), KEL_OK);
             return out;
         },
         false},
        {{"resize", "grey.pgm", "out.pgm", "10", "7"}, [](Cli& c) { return ResizeMedianPGM(c.grey, 10, 7); }, false},
        {{"resize", "grey.pgm", "out.pgm", "0", "16", "--median"},
         [](Cli& c) { return ResizeMedianPGM(c.grey, 0, 16); }, false},
        {{"resize", "colour.ppm", "out.ppm", "12", "0"}, [](Cli& c) { return ResizeMedianPPM(c.colour, 12, 0); }, true},
        {{"resize", "colour.ppm", "out.ppm", "9", "8", "--mean"},
         [](Cli& c) { return ResizeMeanPPM(c.colour, 9, 8); }, true},
        {{"resize", "colour.ppm", "out.ppm", "80", "60", "--mean"},
         [](Cli& c) { return ResizeMeanPPM(c.colour, 80, 60); }, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = Run(c.args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A picture command that succeeds is silent on both streams, so a stray warning or
        // progress line fails the case even when the picture is right.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        const std::string out = dir / c.args[2];
        // Stops here when no file was made, so that the byte comparison isn't run on a missing
        // output.
        ASSERT_TRUE(testsupport::FileExists(out));
        EXPECT_TRUE(ReadFile(out) == Saved(c.expected(*this), c.isColour));
        // Many cases share the names out.pgm and out.ppm. Without this removal a command that
        // wrote nothing could pass the existence check on the file of the case before.
        std::remove(out.c_str());
    }
}

TEST_F(Cli, InfoNamesKindAndSize) {
    auto result = Run({"info", "grey.pgm"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "kind: grey\nwidth: 37\nheight: 23\nformat: binary PGM\nmaxval: 255\nalpha: no\n");
    result = Run({"info", "colour.ppm"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "kind: colour\nwidth: 41\nheight: 29\nformat: binary PPM\nmaxval: 255\nalpha: no\n");
}

TEST_F(Cli, MapPrintsTheExactCanvasPosition) {
    const int angles[] = {0, 30, 90, -90, 135, 180, -180, -7};
    for (int degrees : angles) {
        SCOPED_TRACE(degrees);
        // The canvas the rotation really makes.
        KelImage* canvas = RotatePGMImage(grey, degrees);
        double x = 0, y = 0;
        // The expected position comes from a canvas that was really rotated, while the tool is
        // given just the picture's width and height. Agreement therefore also shows that the tool
        // works out the same canvas size as the rotation.
        RotatePoint(degrees, grey, canvas, 5, 17, &x, &y);
        FreeKelImage(canvas);

        const auto result = Run({"map", std::to_string(degrees), "37", "23", "5", "17"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::istringstream in(result.out);
        // Read as words and converted with strtod, then compared with no tolerance. The tool must
        // print enough digits for the double to come back unchanged; with six digits, a position
        // that isn't a short decimal would fail.
        std::string a, b;
        in >> a >> b;
        EXPECT_EQ(std::strtod(a.c_str(), nullptr), x);  // read back exactly
        EXPECT_EQ(std::strtod(b.c_str(), nullptr), y);
    }
}

TEST_F(Cli, NoiseMeasuresTheStreamHere) {
    Bytes stream;
    for (int f = 0; f < 10; ++f) {
        Bytes frame(153600, 128);
        // Sets the odd bytes to 100 in even frames and 110 in odd ones, and leaves the even bytes
        // at 128, so what changes from frame to frame is a known step of 10. The frame's 153600
        // bytes divide by 4, so g + 3 stays inside it.
        for (size_t g = 0; g < frame.size(); g += 4) frame[g + 1] = frame[g + 3] = f % 2 == 0 ? 100 : 110;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The noise command takes no operand: it looks for this exact name in the working directory.
    WriteFile(dir / "stream.yuv", stream);
    const auto result = Run({"noise"});
    EXPECT_EQ(result.exitCode, 0);
    // The final figure is compared as text, its newline included: "24.8738" and the newline are
    // the 8 characters cut from the end. The count of 61 lines below fixes the length of the
    // report as well.
    EXPECT_EQ(result.out.substr(result.out.size() - 8), "24.8738\n");
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 61);
}

TEST_F(Cli, UserErrorsGetOneLineAndExitCodeTwo) {
    WriteFile(dir / "text.pgm", std::string("hello, not a picture\n"));
    WriteFile(dir / "empty.pgm", std::string("P5\n0 0\n255\n"));
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole standard error
    };
    const std::vector<Case> cases = {
        {{"info", "missing.pgm"}, "kelimage: can't open missing.pgm: No such file or directory\n"},
        {{"info", "text.pgm"}, "kelimage: text.pgm is not a PNM (PBM, PGM, PPM), PAM, PNG, JPEG or TIFF picture\n"},
        {{"mirror", "grey.pgm", "out.ppm"}, "kelimage: the output out.ppm must end in .pgm, .pam, .pnm, .png, .jpg or .tif for a grey picture\n"},
        {{"mirror", "colour.ppm", "out.gif"}, "kelimage: the output out.gif must end in .ppm, .pgm (its luma), .pam, .pnm, .png, .jpg or .tif for a colour picture\n"},
        {{"rotate", "colour.ppm", "out.ppm", "30", "--format", "png"},
         "kelimage: --format png disagrees with the name of the output out.ppm\n"},
        {{"mirror", "grey.pgm", "--format=pgm", "out.png"}, "kelimage: --format pgm disagrees with the name of the output out.png\n"},
        {{"mirror", "grey.pgm", "out.ppm", "--format", "pnm"}, "kelimage: --format pnm disagrees with the name of the output out.ppm\n"},
        {{"mirror", "grey.pgm", "-", "--format", "ppm"}, "kelimage: --format must be pgm, pam, pnm, png, jpeg or tiff for a grey picture\n"},
        {{"mirror", "grey.pgm", "-", "--format", "gif"}, "kelimage: unknown format 'gif' (use pgm, ppm, pnm, pam, png, jpeg or tiff)\n"},
        {{"mirror", "grey.pgm", "-", "--format"}, "kelimage: --format needs a format: pgm, ppm, pnm, pam, png, jpeg or tiff\n"},
        {{"mirror", "grey.pgm", "out.jpg", "--quality", "0"}, "kelimage: --quality must be a whole number from 1 to 100, not '0'\n"},
        {{"crop", "grey.pgm", "out.jpg", "0", "0", "1", "1", "--quality=101"},
         "kelimage: --quality must be a whole number from 1 to 100, not '101'\n"},
        {{"resize", "grey.pgm", "out.jpg", "2", "2", "--quality", "high"},
         "kelimage: --quality must be a whole number from 1 to 100, not 'high'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "10", "--quality", "50"},
         "kelimage: --quality is for JPEG output; out.pgm is not written as JPEG\n"},
        {{"mirror", "grey.pgm", "-", "--quality", "50"},
         "kelimage: --quality is for JPEG output; standard output is not written as JPEG\n"},
        {{"mirror", "colour.ppm", "out.ppm", "--format", "jpeg"},
         "kelimage: --format jpeg disagrees with the name of the output out.ppm\n"},
        {{"info", "grey.pgm", "--quality=50"}, "kelimage: --quality is for commands that write a picture, not info\n"},
        {{"info", "grey.pgm", "--format=png"}, "kelimage: --format is for commands that write a picture, not info\n"},
        {{"info", "-"}, "kelimage: standard input is not a PNM (PBM, PGM, PPM), PAM, PNG, JPEG or TIFF picture\n"},
        {{"mirror", "grey.pgm", "out.pgm", "-j", "0"}, "kelimage: --jobs must be a whole number from 1 to 1024, not '0'\n"},
        {{"resize", "grey.pgm", "out.pgm", "5", "5", "--jobs=many"},
         "kelimage: --jobs must be a whole number from 1 to 1024, not 'many'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "181"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '181'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "-181"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '-181'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "12.5"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '12.5'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "ten"}, "kelimage: DEGREES must be a whole number from -180 to 180, not 'ten'\n"},
        {{"rotate", "empty.pgm", "out.pgm", "10"}, "kelimage: can't rotate an empty picture (0 x 0)\n"},
        {{"crop", "grey.pgm", "out.pgm", "10", "0", "5", "5"},
         "kelimage: the rectangle is empty: X1 must not lie left of X0, nor Y1 above Y0\n"},
        {{"crop", "grey.pgm", "out.pgm", "0", "0", "5", "x"}, "kelimage: Y1 must be a whole number, not 'x'\n"},
        {{"crop", "grey.pgm", "out.pgm", "37", "0", "50", "5"},
         "kelimage: the rectangle (37, 0) to (50, 5) lies wholly outside the 37 x 23 picture\n"},
        {{"crop", "grey.pgm", "out.pgm", "-9", "-9", "-1", "-1"},
         "kelimage: the rectangle (-9, -9) to (-1, -1) lies wholly outside the 37 x 23 picture\n"},
        {{"crop", "colour.ppm", "out.ppm", "0", "29", "5", "40"},
         "kelimage: the rectangle (0, 29) to (5, 40) lies wholly outside the 41 x 29 picture\n"},
        {{"crop", "grey.pgm", "out.pgm", "0", "0", "5", "99999999999"},
         "kelimage: Y1 must be a whole number, not '99999999999'\n"},
        {{"resize", "grey.pgm", "out.pgm", "10", "10", "--fast"}, "kelimage: unknown option '--fast' (use --mean or --median)\n"},
        {{"resize", "grey.pgm", "out.pgm", "wide", "10"}, "kelimage: WIDTH must be a whole number, not 'wide'\n"},
        {{"resize", "grey.pgm", "out.pgm", "0", "0"},
         "kelimage: can't resize to 0 x 0: WIDTH or HEIGHT must be at least 1 (one of them alone fits into a square)\n"},
        {{"resize", "colour.ppm", "out.ppm", "-4", "0", "--mean"},
         "kelimage: can't resize to -4 x 0: WIDTH or HEIGHT must be at least 1 (one of them alone fits into a square)\n"},
        {{"map", "45", "0", "10", "1", "1"}, "kelimage: SRC_W must be a whole number of at least 1, not '0'\n"},
        {{"map", "200", "10", "10", "1", "1"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '200'\n"},
        {{"mirror", "grey.pgm"}, "kelimage: mirror takes more arguments (usage: kelimage mirror IN OUT)\n"},
        {{"info"}, "kelimage: info takes more arguments (usage: kelimage info [--json] FILE...)\n"},
        {{"info", "missing.pgm", "text.pgm"},
         "kelimage: can't open missing.pgm: No such file or directory\n"
         "kelimage: text.pgm is not a PNM (PBM, PGM, PPM), PAM, PNG, JPEG or TIFF picture\n"},
        {{"mirror", "grey.pgm", "out.pgm", "--fast"}, "kelimage: unknown option '--fast'\n"},
        {{"info", "--", "--help"}, "kelimage: can't open --help: No such file or directory\n"},
        {{"sharpen", "grey.pgm"}, "kelimage: unknown command 'sharpen'; run 'kelimage --help' for the list\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = Run(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
        // Nothing written.
        EXPECT_FALSE(testsupport::FileExists(dir / "out.pgm"));
        EXPECT_FALSE(testsupport::FileExists(dir / "out.ppm"));
        EXPECT_FALSE(testsupport::FileExists(dir / "out"));
        EXPECT_FALSE(testsupport::FileExists(dir / "out.png"));
    }
}

// Options go anywhere among the operands, "--" ends them, a negative number
// is an operand, and "-" is standard input or output.
TEST_F(Cli, OptionsAnywhereAndTheirEnd) {
    // A copy whose name begins with a dash. It can be given as an operand after "--", where a dash
    // no longer starts an option.
    WriteFile(dir / "-grey.pgm", ReadFile(dir / "grey.pgm"));
    // Each result is kept as bytes of its own, since the next Saved of that kind writes over the
    // file it was read from. The table below points at these three, so they must outlive it.
    const Bytes mirrored = Saved(MirrorImagePGM(grey), false);
    const Bytes turned = Saved(RotatePPMImage(colour, -30), true);
    const Bytes mean = Saved(ResizeMeanPPM(colour, 10, 0), true);
    struct Case {
        std::vector<std::string> args;
        const char* output;
        const Bytes* expected;
    };
    // A null output marks a case that must be refused: the command has to be the first argument.
    // In the last case --median comes before --mean and the mean picture is expected, so the later
    // of two such options wins.
    const std::vector<Case> cases = {
        {{"--format", "pnm", "mirror", "grey.pgm", "a.pnm"}, nullptr, nullptr},  // an option is no command
        {{"mirror", "--format=pnm", "grey.pgm", "a.pnm"}, "a.pnm", &mirrored},
        {{"mirror", "--", "-grey.pgm", "b.pgm"}, "b.pgm", &mirrored},
        {{"rotate", "colour.ppm", "c.ppm", "-30"}, "c.ppm", &turned},
        {{"rotate", "colour.ppm", "--format", "ppm", "d.ppm", "--", "-30"}, "d.ppm", &turned},
        {{"resize", "--mean", "colour.ppm", "e.ppm", "10", "0"}, "e.ppm", &mean},
        {{"resize", "colour.ppm", "--median", "f.ppm", "--mean", "10", "0"}, "f.ppm", &mean},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = Run(c.args);
        if (c.output == nullptr) {
            EXPECT_EQ(result.exitCode, 2);
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(ReadFile(dir / c.output) == *c.expected);
    }
    for (const char* help : {"-h", "--help"}) {
        // The help option stands amid too few operands for crop. Help is answered before the
        // operands are counted, or this would end with exit code 2.
        const auto result = Run({"crop", "grey.pgm", help, "out.pgm"});
        EXPECT_EQ(result.exitCode, 0);
        // rfind with position 0 looks at the start alone, so a result of 0 means that the text
        // begins with this usage line.
        EXPECT_EQ(result.out.rfind("usage: kelimage crop IN OUT X0 Y0 X1 Y1", 0), 0u);
    }
}

// A name with no extension the tool knows, such as a device, a FIFO or a
// plain "out", gets the input's format: PNM of the picture's own kind, PNG
// from a PNG, unless --format names one.
TEST_F(Cli, AnOutputWithoutAKnownExtensionTakesTheInputsFormat) {
    const Bytes turned = Saved(RotatePPMImage(colour, 30), true);
    const Bytes mirrored = Saved(MirrorImagePGM(grey), false);
    auto result = Shell(dir, "\"$0\" rotate colour.ppm /dev/stdout 30 > turned");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "turned") == turned);
    result = Shell(dir,
                   "mkfifo pipe pipe.fifo && { cat pipe > copy & cat pipe.fifo > copy2 & } && s=0 && "
                   "for f in pipe pipe.fifo; do \"$0\" mirror grey.pgm $f || { s=1; : > $f; }; done; wait; exit $s");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "copy") == mirrored);
    EXPECT_TRUE(ReadFile(dir / "copy2") == mirrored);
    result = Run({"mirror", "grey.pgm", "out"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "out") == mirrored);
    result = Run({"mirror", "grey.pgm", "nowhere/out"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "kelimage: cannot write nowhere/out: No such file or directory\n");

    // PNG in, PNG out; --format over the input's.
    result = Run({"mirror", "grey.pgm", "g.png"});
    if (!testsupport::HavePng()) {
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, "kelimage: this kelimage writes no PNG (built without libspng)\n");
        GTEST_SKIP() << "built without libspng: the PNG outputs were not checked";
    }
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string png = "\x89PNG\r\n\x1a\n";
    result = Shell(dir, "\"$0\" mirror g.png /dev/stdout | head -c 8");
    EXPECT_EQ(result.out, png);
    result = Shell(dir, "\"$0\" mirror g.png /dev/stdout --format pgm");
    EXPECT_EQ(result.out.rfind("P5\n37 23\n255\n", 0), 0u);
    result = Shell(dir, "\"$0\" mirror grey.pgm /dev/stdout --format png | head -c 8");
    EXPECT_EQ(result.out, png);
}

TEST_F(Cli, HelpAndUsage) {
    auto result = Run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("usage: kelimage COMMAND", 0), 0u);
    for (const char* command : {"info", "rotate", "mirror", "crop", "resize", "map", "noise"}) {
        SCOPED_TRACE(command);
        // The two spaces before the name and the one after it tie the match to an entry of the
        // list, so a command's name inside another word or sentence is not enough.
        EXPECT_NE(result.out.find(std::string("  ") + command + " "), std::string::npos);
        const auto one = Run({command, "--help"});
        EXPECT_EQ(one.exitCode, 0);
        EXPECT_EQ(one.out.rfind(std::string("usage: kelimage ") + command, 0), 0u);
    }
    // With no arguments the same usage text goes to standard error with code 2, whereas asking for
    // it with --help prints it on standard output with code 0.
    result = Run({});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("usage: kelimage COMMAND", 0), 0u);
}

TEST_F(Cli, AFailedSaveIsExitCodeOneWithItsReasonOnStandardError) {
    const auto result = Run({"mirror", "grey.pgm", "no/such/dir/out.pgm"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: cannot write no/such/dir/out.pgm: No such file or directory\n");
}

// Every failure: nothing on standard output, one line on standard error.
TEST_F(Cli, FailuresPrintNothingOnStandardOutput) {
    WriteFile(dir / "text.pgm", std::string("hello, not a picture\n"));
    WriteFile(dir / "short.ppm", std::string("P6\n4 4\n255\nabc"));
    // 39 bytes whose header asks for 40000 x 17000 pixels.
    WriteFile(dir / "huge.pgm", std::string("P5\n40000 17000\n255\n") + std::string(20, '\0'));
    WriteFile(dir / "big.pgm", std::string("P5\n10000 10000\n255\n") + std::string(20, '\0'));
    testsupport::RunProgram("/bin/mkdir", {"dir.pgm"}, dir.path());
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"info", "missing.pgm"}, 2, "kelimage: can't open missing.pgm: No such file or directory\n"},
        {{"info", "dir.pgm"}, 2, "kelimage: can't read dir.pgm: Is a directory\n"},
        {{"mirror", "text.pgm", "out.pgm"}, 2, "kelimage: text.pgm is not a PNM (PBM, PGM, PPM), PAM, PNG, JPEG or TIFF picture\n"},
        {{"info", "short.ppm"}, 2, "kelimage: can't read short.ppm (binary PPM): the file ends before its raster: 4 x 4 needs 48 bytes, 3 follow the header\n"},
        {{"info", "big.pgm"}, 2, "kelimage: can't read big.pgm (binary PGM): the file ends before its raster: 10000 x 10000 needs 100000000 bytes, 20 follow the header\n"},
        {{"info", "huge.pgm"}, 2, "kelimage: can't read huge.pgm (binary PGM): 40000 x 17000 is more than the limit of 268435456 pixels\n"},
        {{"mirror", "huge.pgm", "out.pgm"}, 2, "kelimage: can't read huge.pgm (binary PGM): 40000 x 17000 is more than the limit of 268435456 pixels\n"},
        {{"rotate", "grey.pgm", "no/dir/out.pgm", "5"}, 1, "kelimage: cannot write no/dir/out.pgm: No such file or directory\n"},
        {{"mirror", "grey.pgm", "dir.pgm"}, 1, "kelimage: cannot write dir.pgm: Is a directory\n"},
        {{"resize", "grey.pgm", "out.pgm", "0", "2147483647"}, 2,
         "kelimage: can't resize grey.pgm to 0 x 2147483647: the result would be too large\n"},
        {{"map", "45", "2147483647", "2147483647", "0", "0"}, 2,
         "kelimage: the canvas of a 2147483647 x 2147483647 picture turned by 45 degrees would have a side beyond "
         "2147483647 pixels\n"},
        {{"noise"}, 2, "kelimage: can't open stream.yuv: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = Run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
        EXPECT_FALSE(testsupport::FileExists(dir / "out.pgm"));
    }
    // Nothing half-written was left behind either.
    EXPECT_EQ(testsupport::ListDir(dir.path()),
              (std::vector<std::string>{"big.pgm", "colour.ppm", "dir.pgm", "grey.pgm", "huge.pgm", "short.ppm",
                                        "text.pgm"}));
}

TEST_F(Cli, NoiseWithAStreamThatCannotBeReadExitsTwo) {
    // Linux lets a directory be opened for reading and fails at the first read, hence "can't read"
    // here where a missing stream gives "can't open".
    testsupport::RunProgram("/bin/mkdir", {"stream.yuv"}, dir.path());
    const auto result = Run({"noise"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: can't read stream.yuv: Is a directory\n");
}

TEST_F(Cli, StandardOutputThatCannotBeWrittenIsAnError) {
    // Writing to /dev/full fails with "No space left on device". Output as short as this can sit
    // in a buffer until the program ends, so the tool has to check the final flush as well as the
    // single prints. exec makes the tool's exit code the shell's.
    const auto result = Shell(dir, "exec \"$0\" info grey.pgm >/dev/full");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "kelimage: cannot write standard output: No space left on device\n");
    const auto help = Shell(dir, "exec \"$0\" --help >/dev/full");
    EXPECT_EQ(help.exitCode, 1);
}

TEST_F(Cli, APictureWrittenOverItselfIsReplacedWhole) {
    const Bytes before = ReadFile(dir / "grey.pgm");
    // 0640 is neither the 0644 that a common umask gives a new file nor the 0600 usual for a
    // temporary one, so the mode test below can tell a kept mode from a fresh one.
    ASSERT_EQ(::chmod((dir / "grey.pgm").c_str(), 0640), 0);
    const auto result = Run({"rotate", "grey.pgm", "grey.pgm", "45"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat st;
    ASSERT_EQ(::stat((dir / "grey.pgm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's mode is kept
    // The expected rotation is made from the picture in memory, as the file itself has been
    // replaced by now.
    EXPECT_TRUE(ReadFile(dir / "grey.pgm") == Saved(RotatePGMImage(grey, 45), false));
    // Guards the comparison above: the rotated picture must really differ from the input, so an
    // untouched file could not pass.
    EXPECT_FALSE(ReadFile(dir / "grey.pgm") == before);
    // expected.pgm comes from the Saved call two lines up. A temporary file the tool had left
    // beside its output would be one more name here.
    EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"colour.ppm", "expected.pgm", "grey.pgm"}));
}

// A new picture gets the mode the umask leaves of 0666, as the shell's own
// redirection would give it, and the umask itself is left as it was.
TEST_F(Cli, ANewPictureTakesItsModeFromTheUmask) {
    const auto result = Shell(dir, "umask 027 && \"$0\" mirror grey.pgm new.pgm && umask > mask.txt");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat st;
    ASSERT_EQ(::stat((dir / "new.pgm").c_str(), &st), 0);
    // 0666 with the bits of 027 taken away is 0640: the group loses writing and the others lose
    // everything.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const Bytes mask = ReadFile(dir / "mask.txt");
    EXPECT_EQ(std::string(mask.begin(), mask.end()), "0027\n");
}

// A FIFO (or a device) is written in place, never renamed over.
TEST_F(Cli, APipeGivenAsOutputIsWrittenInPlace) {
    // The reader starts first, since the tool's open would otherwise wait for one. The tool's
    // status is saved before wait replaces it, and wait lets cat finish, so copy is complete when
    // it is read. Code 9 tells a FIFO that was replaced by a file apart from a failure of the tool
    // itself.
    const auto result = Shell(dir,
                              "mkfifo out.pgm && { cat out.pgm > copy & } && \"$0\" mirror grey.pgm out.pgm; "
                              "s=$?; wait; test -p out.pgm || s=9; exit $s");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "copy") == Saved(MirrorImagePGM(grey), false));
}

// A symbolic link is written through, so that it stays a link.
TEST_F(Cli, ALinkGivenAsOutputStaysALink) {
    // The link points to a name that doesn't exist yet, so writing through it has to create
    // real.pgm. A tool that renamed a temporary file over out.pgm would replace the link, and test
    // -L would fail.
    const auto result = Shell(dir, "ln -s real.pgm out.pgm && \"$0\" mirror grey.pgm out.pgm && test -L out.pgm");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "real.pgm") == Saved(MirrorImagePGM(grey), false));
}

// A picture from a pipe is read as it arrives; info reads its header only.
TEST_F(Cli, APictureFromAPipeIsRead) {
    auto result = Shell(dir, "cat grey.pgm | \"$0\" info /dev/stdin");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "kind: grey\nwidth: 37\nheight: 23\nformat: binary PGM\nmaxval: 255\nalpha: no\n");
    result = Shell(dir, "head -c 100 grey.pgm | \"$0\" info /dev/stdin");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "kind: grey\nwidth: 37\nheight: 23\nformat: binary PGM\nmaxval: 255\nalpha: no\n");
    result = Shell(dir, "head -c 100 grey.pgm | \"$0\" mirror /dev/stdin out.pgm");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: can't read /dev/stdin (binary PGM): the raster ends early, in row 2 of 23\n");
}

// A write that fails half way (the file-size limit stands in for a full
// disk) leaves the picture it was to replace as it was.
TEST_F(Cli, AFailedOverwriteLeavesTheOriginalIntact) {
    const Bytes before = ReadFile(dir / "grey.pgm");
    // 1 block of 512 bytes: the rotated picture, about 3.6 kB, cannot fit.
    const auto result = Shell(dir, "ulimit -f 1 && trap '' XFSZ && exec \"$0\" rotate grey.pgm grey.pgm 45");
    // trap '' makes the shell ignore SIGXFSZ, and an ignored signal stays ignored across exec. The
    // write beyond the limit then returns an error that the tool can report; otherwise the signal
    // would end it with no message.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: cannot write grey.pgm: File too large\n");
    EXPECT_TRUE(ReadFile(dir / "grey.pgm") == before);
    // Saved isn't called in this test, so the listing is just the two starting files, and a
    // half-written temporary file would be seen.
    EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"colour.ppm", "grey.pgm"}));
}

// Runs the tool on a real full file system: a tmpfs of `size` mounted at
// small/ in a mount namespace of its own (unshare -rm), where `before` puts
// its files and /dev/zero fills the rest. `tool` is the tool's arguments for
// sh; `after` runs in the namespace when the tool has ended. Expects exit
// code 1, nothing on standard output, `err` on standard error and `left` the
// names on the tmpfs (ls -A, a line each). False, with the reason in `why`,
// where this process may mount no tmpfs.
bool FailsOnAFullFileSystem(const TempDir& dir, const std::string& size, const std::string& before,
                            const std::string& tool, const std::string& after, const std::string& err,
                            const std::string& left, std::string* why) {
    const std::string script =
        "mkdir small && unshare -rm sh -c '"
        "mount -t tmpfs -o size=" + size + " none small 2>/dev/null || exit 77\n" +
        before + " && cat /dev/zero > small/fill 2>/dev/null\n"
        "\"$0\" " + tool + " >tool.out 2>tool.err; echo $? >tool.rc\n" +
        after + "\nls -A small >left.txt' \"$0\"";
    const auto result = Shell(dir, script);
    if (result.exitCode == 77 || !testsupport::FileExists(dir / "tool.rc")) {
        *why = result.err;
        return false;
    }
    EXPECT_EQ(ReadFile(dir / "tool.rc"), Bytes({'1', '\n'}));
    EXPECT_TRUE(ReadFile(dir / "tool.out").empty());
    const Bytes said = ReadFile(dir / "tool.err");
    EXPECT_EQ(std::string(said.begin(), said.end()), err);
    const Bytes names = ReadFile(dir / "left.txt");
    EXPECT_EQ(std::string(names.begin(), names.end()), left);
    return true;
}

// The same on a real full file system.
TEST_F(Cli, AnOverwriteOnAFullFileSystemLeavesTheOriginalIntact) {
    std::string why;
    if (!FailsOnAFullFileSystem(dir, "64k", "cp grey.pgm small/img.pgm", "rotate small/img.pgm small/img.pgm 45",
                                "cmp -s grey.pgm small/img.pgm && echo same >cmp.txt",
                                "kelimage: cannot write small/img.pgm: No space left on device\n", "fill\nimg.pgm\n", &why))
        GTEST_SKIP() << "no tmpfs can be mounted here: " << why;
    EXPECT_TRUE(testsupport::FileExists(dir / "cmp.txt"));
}

// A link to a picture on a full file system: the picture it points to is
// left whole and the link stays a link: the new picture is written beside
// the link's target and takes the target's name only once it is whole.
TEST_F(Cli, ALinkToAPictureOnAFullFileSystemLeavesItsTargetIntact) {
    KelImage* large = AllocKelImagePPM(300, 300);
    for (int i = 0; i < 300 * 300 * 3; ++i) large->data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(SaveKelImagePPM((dir / "large.ppm").c_str(), large), 0);
    FreeKelImage(large);
    std::string why;
    if (!FailsOnAFullFileSystem(dir, "1m", "cp colour.ppm small/pic.ppm && ln -s small/pic.ppm l.ppm",
                                "mirror large.ppm l.ppm",
                                "cmp -s colour.ppm small/pic.ppm && echo same >cmp.txt; test -L l.ppm && echo link >link.txt",
                                "kelimage: cannot write l.ppm: No space left on device\n", "fill\npic.ppm\n", &why))
        GTEST_SKIP() << "no tmpfs can be mounted here: " << why;
    EXPECT_TRUE(testsupport::FileExists(dir / "cmp.txt")) << "the link's target was changed";
    EXPECT_TRUE(testsupport::FileExists(dir / "link.txt")) << "the link was replaced";
}

// Pictures larger than the bands mirror and rotate write their rows in
// (and one over 16 MiB, which rotate fills in tiles at 90 degrees), both
// kinds, several angles, written to a file, to standard output and into a
// pipe: every output is the toolkit's own result, byte for byte.
class CliLarge : public Cli {
public:
    void SetUp() override {
        // The base fixture's files are needed too: some tests here overwrite or list grey.pgm.
        Cli::SetUp();
        // Fills a picture with noise that is the same on each run. The state steps on in 32-bit
        // unsigned arithmetic, where overflow wraps by definition, and the top byte is used
        // because the low bits of such a generator repeat quickly. Noise hardly compresses, so PNG
        // files of these pictures stay large too.
        const auto fill = [](KelImage* image, int channels, int seed) {
            const size_t bytes = static_cast<size_t>(image->width) * image->height * channels;
            uint32_t state = static_cast<uint32_t>(seed);
            for (size_t i = 0; i < bytes; ++i) {
                state = state * 1664525u + 1013904223u;
                image->data[i] = static_cast<unsigned char>(state >> 24);
            }
        };
        mediumGrey = AllocKelImage(1001, 613);
        fill(mediumGrey, 1, 1);
        mediumColour = AllocKelImagePPM(997, 701);
        fill(mediumColour, 3, 2);
        // 2400 * 2400 * 3 = 17280000 bytes, just over 16 MiB (16777216). A smaller size could drop
        // below the point where rotate changes to tiles.
        largeColour = AllocKelImagePPM(2400, 2400);
        fill(largeColour, 3, 3);
        ASSERT_EQ(SaveKelImagePGM((dir / "mg.pgm").c_str(), mediumGrey), 0);
        ASSERT_EQ(SaveKelImagePPM((dir / "mc.ppm").c_str(), mediumColour), 0);
        ASSERT_EQ(SaveKelImagePPM((dir / "lc.ppm").c_str(), largeColour), 0);
    }
    void TearDown() override {
        FreeKelImage(mediumGrey);
        FreeKelImage(mediumColour);
        FreeKelImage(largeColour);
        // Overriding TearDown replaces the base version, so it has to be called by name; without
        // it grey and colour would leak.
        Cli::TearDown();
    }

    KelImage* mediumGrey = nullptr;
    KelImage* mediumColour = nullptr;
    KelImage* largeColour = nullptr;
};

TEST_F(CliLarge, StreamedRowsAreTheToolkitsResult) {
    struct Case {
        std::vector<std::string> args;  // command, input, then its numbers
        std::function<KelImage*(CliLarge&)> expected;
        bool isColour;
    };
    const std::vector<Case> cases = {
        {{"rotate", "mg.pgm", "30"}, [](CliLarge& c) { return RotatePGMImage(c.mediumGrey, 30); }, false},
        {{"rotate", "mg.pgm", "-90"}, [](CliLarge& c) { return RotatePGMImage(c.mediumGrey, -90); }, false},
        {{"rotate", "mg.pgm", "0"}, [](CliLarge& c) { return RotatePGMImage(c.mediumGrey, 0); }, false},
        {{"rotate", "mc.ppm", "17"}, [](CliLarge& c) { return RotatePPMImage(c.mediumColour, 17); }, true},
        {{"rotate", "mc.ppm", "180"}, [](CliLarge& c) { return RotatePPMImage(c.mediumColour, 180); }, true},
        {{"rotate", "mc.ppm", "-135"}, [](CliLarge& c) { return RotatePPMImage(c.mediumColour, -135); }, true},
        {{"rotate", "lc.ppm", "90"}, [](CliLarge& c) { return RotatePPMImage(c.largeColour, 90); }, true},
        {{"rotate", "lc.ppm", "-30"}, [](CliLarge& c) { return RotatePPMImage(c.largeColour, -30); }, true},
        {{"mirror", "mg.pgm"}, [](CliLarge& c) { return MirrorImagePGM(c.mediumGrey); }, false},
        {{"mirror", "mc.ppm"}, [](CliLarge& c) { return MirrorImagePPM(c.mediumColour); }, true},
        {{"mirror", "lc.ppm"}, [](CliLarge& c) { return MirrorImagePPM(c.largeColour); }, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Bytes expected = Saved(c.expected(*this), c.isColour);
        const std::string ext = c.isColour ? ".ppm" : ".pgm";
        const std::string numbers = c.args.size() > 2 ? " " + c.args[2] : "";
        // Puts the output's name between the input and the numbers: rotate, mg.pgm, 30 becomes
        // rotate, mg.pgm, out.pgm, 30. Index 2 is then the output, and it is changed to "-" for
        // the second run.
        std::vector<std::string> args = {c.args[0], c.args[1], "out" + ext};
        args.insert(args.end(), c.args.begin() + 2, c.args.end());

        auto result = Run(args);  // to a file
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err + result.out, "");
        EXPECT_TRUE(ReadFile(dir / ("out" + ext)) == expected);
        // The file is removed so that a later case of the same kind can't be compared with this
        // one's picture.
        std::remove((dir / ("out" + ext)).c_str());

        args[2] = "-";  // to standard output
        result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The captured output is a string that may hold zero bytes; building the vector from its
        // iterators keeps them, where a C string would stop at the first.
        EXPECT_TRUE(Bytes(result.out.begin(), result.out.end()) == expected);

        // into a pipe, as standard output and as a named output
        result = Shell(dir, "\"$0\" " + c.args[0] + " " + c.args[1] + " -" + numbers +
                                " | cat > piped && \"$0\" " + c.args[0] + " " + c.args[1] + " /dev/stdout" +
                                numbers + " --format pnm | cat > named");
        // This is the exit code of the last cat, so a tool that failed inside a pipe shows by its
        // missing bytes in the two comparisons below.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(ReadFile(dir / "piped") == expected);
        EXPECT_TRUE(ReadFile(dir / "named") == expected);
    }
}

// Every picture command writes the same picture at -j 1 (the toolkit's),
// 2, 3 and 8, to a file, into a pipe and as PNG.
TEST_F(CliLarge, EveryJobCountWritesTheOneThreadPicture) {
    struct Case {
        std::string command;  // with IN and OUT where the names go
        std::function<KelImage*(CliLarge&)> expected;
        bool isColour;
    };
    const std::vector<Case> cases = {
        {"rotate IN OUT 30", [](CliLarge& c) { return RotatePGMImage(c.mediumGrey, 30); }, false},
        {"rotate IN OUT -100", [](CliLarge& c) { return RotatePPMImage(c.mediumColour, -100); }, true},
        {"mirror IN OUT", [](CliLarge& c) { return MirrorImagePPM(c.mediumColour); }, true},
        {"crop IN OUT 5 7 900 600", [](CliLarge& c) { return CropImage(c.mediumGrey, 5, 7, 900, 600); }, false},
        {"crop IN OUT -1 9 5000 650",
         [](CliLarge& c) {
             KelImage* out = nullptr;
             EXPECT_EQ(KelCropColour(c.mediumColour, -1, 9, 5000, 650, &out), KEL_OK);
             return out;
         },
         true},
        {"resize IN OUT 123 0", [](CliLarge& c) { return ResizeMedianPPM(c.mediumColour, 123, 0); }, true},
        {"resize IN OUT 250 190", [](CliLarge& c) { return ResizeMedianPGM(c.mediumGrey, 250, 190); }, false},
        {"resize IN OUT 0 77 --mean",
         [](CliLarge& c) {
             KelImage* out = nullptr;
             EXPECT_EQ(KelResizeMeanGrey(c.mediumGrey, 0, 77, &out), KEL_OK);
             return out;
         },
         false},
        {"resize IN OUT 301 200 --mean", [](CliLarge& c) { return ResizeMeanPPM(c.mediumColour, 301, 200); }, true},
    };
    // Works on its own copy of the command: "rotate IN OUT 30" becomes "rotate mg.pgm one.pnm 30".
    // The search is case-sensitive and takes the first match, so command words and file names have
    // to stay free of capital IN and OUT. A template lacking either would make replace throw.
    const auto line = [](std::string command, const std::string& in, const std::string& out) {
        command.replace(command.find("IN"), 2, in);
        command.replace(command.find("OUT"), 3, out);
        return command;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string in = c.isColour ? "mc.ppm" : "mg.pgm";
        const Bytes expected = Saved(c.expected(*this), c.isColour);
        // The run with one job comes first and must equal the toolkit's picture. It is asserted,
        // so the runs with more jobs aren't tried when even this one is wrong.
        auto result = Shell(dir, "exec \"$0\" " + line(c.command, in, "one.pnm") + " -j 1");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_TRUE(ReadFile(dir / "one.pnm") == expected);
        // PNG where this build writes it (the cross build has no libspng).
        const bool png = testsupport::HavePng();
        Bytes onePng;
        if (png) {
            result = Shell(dir, "exec \"$0\" " + line(c.command, in, "one.png") + " --jobs=1");
            ASSERT_EQ(result.exitCode, 0) << result.err;
            onePng = ReadFile(dir / "one.png");
            // No level was given, so this also ties the tool's default PNG level to the toolkit's.
            EXPECT_TRUE(onePng == WholePng(expected, KelDefaultEncodeOptions().pngLevel));
        }
        // -j 2 to a file (the option before IN), -j 3 into a pipe, -j 8 as PNG.
        std::string toFile = line(c.command, in, "many.pnm");
        // Inserts at the first space, giving "rotate -j 2 mg.pgm many.pnm 30". Together the runs
        // use four spellings of the option: "-j 1", "--jobs=1", "--jobs 3" and "-j8".
        toFile.insert(toFile.find(' '), " -j 2");
        result = Shell(dir, "\"$0\" " + toFile + " && \"$0\" " + line(c.command, in, "-") + " --jobs 3 | cat > piped" +
                                (png ? " && \"$0\" " + line(c.command, in, "many.png") + " -j8" : std::string()));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(ReadFile(dir / "many.pnm") == expected);
        EXPECT_TRUE(ReadFile(dir / "piped") == expected);
        // The eight-job PNG is compared with the one-job file, so compressed bytes, and not just
        // pixels, must be independent of the job count.
        if (png) {
            EXPECT_TRUE(ReadFile(dir / "many.png") == onePng);
        }
    }
}

// A write that fails part way through the rows (the file-size limit stands
// in for a full disk) leaves nothing under the final name, new or replaced,
// and says why: with SIGXFSZ ignored by the tool's parent, and with it at
// its default (the tool ignores it), through unnamed files and, where the
// file system has none, through temporary names; standard output that
// cannot take the rows is an error too.
TEST_F(CliLarge, AWriteThatFailsAmidTheRowsLeavesNothingBehind) {
    const Bytes before = ReadFile(dir / "grey.pgm");
    WriteFile(dir / "kept.png", before);  // any bytes: they must stay
    std::vector<std::string> commands = {"rotate lc.ppm new.ppm 30", "mirror lc.ppm new.ppm",
                                         "rotate mg.pgm grey.pgm -45", "mirror mg.pgm grey.pgm"};
    if (testsupport::HavePng()) {
        for (const char* png : {"rotate lc.ppm new.png 30", "crop lc.ppm new.png 0 0 2000 2000", "mirror mg.pgm kept.png"})
            commands.push_back(png);
    }
    std::vector<std::pair<std::string, std::string>> limits = {{"SIGXFSZ ignored", "trap '' XFSZ && "},
                                                                {"SIGXFSZ at its default", ""}};
    if (testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE)) {
        limits.emplace_back("SIGXFSZ at its default, no unnamed files",
                            "export ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" +
                                testsupport::Quote(UNNAMED_FILE_FAULT_LIB) + " UNNAMED_FILE_FAULT=open && ");
    }
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const size_t from = command.find(' ', command.find(' ') + 1) + 1;
        const std::string out = command.substr(from, command.find(' ', from) - from);
        const bool png = out.find(".png") != std::string::npos;
        for (const auto& [how, prefix] : limits) {
            SCOPED_TRACE(how);
            // 256 blocks of 512 bytes: a few bands in, never the whole picture.
            const auto result = Shell(dir, "ulimit -c 0 && ulimit -f 256 && " + prefix + "exec \"$0\" " + command);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "kelimage: cannot write " + out + ": File too large\n");
            EXPECT_TRUE(ReadFile(dir / "grey.pgm") == before);
            EXPECT_TRUE(ReadFile(dir / "kept.png") == before);
            EXPECT_EQ(testsupport::ListDir(dir.path()),
                      (std::vector<std::string>{"colour.ppm", "grey.pgm", "kept.png", "lc.ppm", "mc.ppm", "mg.pgm"}));
        }
        std::string toStdout = command;
        testsupport::RunResult result;
        toStdout.replace(from, out.size(), "-");
        result = Shell(dir, "exec \"$0\" " + toStdout + (png ? " --format png" : "") + " >/dev/full");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "kelimage: cannot write standard output: No space left on device\n");
    }
}

// A large new picture in memory (tmpfs) is filled where it lies, by every
// worker: the same bytes as one written through a descriptor, at every job
// count, new or replacing a picture; and a tmpfs too small for it (or a
// file-size limit) fails before any pixel is made, leaving nothing behind.
TEST_F(CliLarge, ALargePictureInMemoryIsFilledWhereItLies) {
    struct statfs fs = {};
    // Asks for the type of the file system and doesn't trust the path: where /dev/shm is missing
    // or an ordinary directory, the test would not exercise pictures in memory.
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    TempDir memory("/dev/shm");
    // Each entry is a command with OUT for the output's name and the function that makes the same
    // picture in-process. All of them read mc.ppm, so every result is colour.
    const std::vector<std::pair<std::string, std::function<KelImage*(CliLarge&)>>> cases = {
        {"rotate mc.ppm OUT 30", [](CliLarge& c) { return RotatePPMImage(c.mediumColour, 30); }},
        {"rotate mc.ppm OUT -90", [](CliLarge& c) { return RotatePPMImage(c.mediumColour, -90); }},
        {"mirror mc.ppm OUT", [](CliLarge& c) { return MirrorImagePPM(c.mediumColour); }},
        {"crop mc.ppm OUT 3 -5 900 650",
         [](CliLarge& c) {
             KelImage* out = nullptr;
             EXPECT_EQ(KelCropColour(c.mediumColour, 3, -5, 900, 650, &out), KEL_OK);
             return out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Bytes expected = Saved(c.second(*this), true);
        std::string command = c.first;
        command.replace(command.find("OUT"), 3, memory / "out.ppm");
        // Clears the picture of the case before, so the run with -j 1 creates the file and the
        // next two replace it. The empty string leaves the job count to the tool.
        std::remove((memory / "out.ppm").c_str());
        for (const std::string jobs : {" -j 1", " -j 3", ""}) {  // a new picture, then replacing it
            SCOPED_TRACE(jobs);
            const auto result = Shell(dir, "exec \"$0\" " + command + jobs);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.out + result.err, "");
            EXPECT_TRUE(ReadFile(memory / "out.ppm") == expected);
        }
    }
    std::remove((memory / "out.ppm").c_str());
    WriteFile(memory / "keep.ppm", "kept");
    // The slash binds tighter than the plus signs, so the path is formed first. The limit is 2048
    // * 512 = 1048576 bytes, well below the turned picture's 4.1 MB.
    auto result = Shell(dir, "ulimit -f 2048 && trap '' XFSZ && exec \"$0\" rotate mc.ppm " + memory / "keep.ppm" + " 30");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "kelimage: cannot write " + memory / "keep.ppm" + ": File too large\n");
    EXPECT_TRUE(ReadFile(memory / "keep.ppm") == (Bytes{'k', 'e', 'p', 't'}));
    // The older file has its four bytes still and is alone in the directory, so the failed run
    // left no reserved or temporary file in memory.
    EXPECT_EQ(testsupport::ListDir(memory.path()), std::vector<std::string>{"keep.ppm"});

    // A tmpfs of 3 MiB takes the 2.1 MB mirror, not the 4.1 MB turn.
    const std::string script =
        "mkdir small && unshare -rm sh -c '"
        "mount -t tmpfs -o size=3m none small 2>/dev/null || exit 77\n"
        "\"$0\" rotate mc.ppm small/big.ppm 30 >big.out 2>big.err; echo $? >big.rc\n"
        "\"$0\" mirror mc.ppm small/fits.ppm 2>fits.err && cp small/fits.ppm fits.ppm; ls -A small >left.txt' \"$0\"";
    result = Shell(dir, script);
    if (result.exitCode == 77 || !testsupport::FileExists(dir / "big.rc"))
        GTEST_SKIP() << "no tmpfs can be mounted here: " << result.err;
    EXPECT_EQ(ReadFile(dir / "big.rc"), Bytes({'1', '\n'}));
    EXPECT_TRUE(ReadFile(dir / "big.out").empty());
    const Bytes err = ReadFile(dir / "big.err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "kelimage: cannot write small/big.ppm: No space left on device\n");
    EXPECT_TRUE(ReadFile(dir / "fits.err").empty());
    // The mirror has 997 * 701 * 3 = 2096691 bytes and the mount 3145728. It fits because the
    // failed rotation before it gave back what it had taken. The script copies it out, since the
    // mount is gone once its shell ends.
    EXPECT_TRUE(ReadFile(dir / "fits.ppm") == Saved(MirrorImagePPM(mediumColour), true));
    const Bytes left = ReadFile(dir / "left.txt");
    EXPECT_EQ(std::string(left.begin(), left.end()), "fits.ppm\n");
}

// With no slash, rfind gives npos, and npos + 1 wraps to 0, so a plain name comes back whole;
// "out/pic.ppm" gives "pic.ppm".
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Every picture command, for each caught signal, sent at a known point of
// its output (a new picture or one over an older picture): as the picture
// is made, at its first write, and as it is named (linked, or renamed from
// its temporary name), through unnamed files and, where the file system
// has none, through temporary names. The command ends by the signal,
// prints nothing, and leaves no temporary file; under the name is what was
// there before, or the whole result.
class CliInterrupted : public Cli {
public:
    void SetUp() override {
        Cli::SetUp();
        KelImage* big = AllocKelImagePPM(1200, 1200);
        // i / 3600 is the row, as a row has 1200 * 3 bytes. The 4.3 MB are meant to keep the
        // command writing long enough for a signal to reach it.
        for (int i = 0; i < 1200 * 1200 * 3; ++i) big->data[i] = static_cast<unsigned char>(i * 11 + i / 3600);
        ASSERT_EQ(SaveKelImagePPM((dir / "big.ppm").c_str(), big), 0);
        FreeKelImage(big);
        KelImage* wide = AllocKelImage(2400, 1600);
        for (int i = 0; i < 2400 * 1600; ++i) wide->data[i] = static_cast<unsigned char>(i * 5 + i / 2400);
        ASSERT_EQ(SaveKelImagePGM((dir / "wide.pgm").c_str(), wide), 0);
        FreeKelImage(wide);
        char real[PATH_MAX];
        // The links under /proc show resolved paths. If the temporary directory were reached
        // through a symbolic link, its unresolved name would match none of them and each wait
        // would run on until the tool ended.
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        out = std::string(real) + "/out";
    }
    std::string out;
};

TEST_F(CliInterrupted, NoTemporaryFileIsLeftByAnyCommandOrSignal) {
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE))
        GTEST_SKIP() << "the signal is sent from a library preloaded into a native, dynamically linked program only";
    const std::vector<std::vector<std::string>> commands = {
        {"rotate", "big.ppm", "out/pic.ppm", "30"},
        {"mirror", "big.ppm", "out/pic.ppm"},
        {"crop", "wide.pgm", "out/pic.pgm", "0", "0", "2399", "1599"},
        {"resize", "wide.pgm", "out/pic.pgm", "2399", "1599"},
    };
    // A large new picture in memory (tmpfs) is filled where it lies, with
    // no write to stop at.
    struct statfs fs = {};
    const bool inMemory = ::statfs(dir.path().c_str(), &fs) == 0 && fs.f_type == 0x01021994;
    std::vector<std::string> points = {"open", "name"};
    if (!inMemory) points.push_back("write");
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (size_t c = 0; c < commands.size(); ++c) {
        const auto& command = commands[c];
        // The whole result, which a signal that comes after it is named
        // leaves under its name.
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(Run(command).exitCode, 0);
        const Bytes whole = ReadFile(dir / command[2]);
        ASSERT_EQ(Shell(dir, "rm -r out").exitCode, 0);
        std::string line;
        for (const auto& word : command) line += " " + word;
        // Each signal at each point, over the commands.
        for (size_t p = 0; p < points.size(); ++p) {
            const std::string& point = points[p];
            const int signal = signals[(c + p) % 3];
            for (const std::string unnamed : {"", "open"}) {
                for (const bool over : {false, true}) {
                    const std::string call = point != "name" ? point : unnamed.empty() ? "linkat" : "rename";
                    SCOPED_TRACE(command[0] + ", signal " + std::to_string(signal) + " at " + call +
                                 (unnamed.empty() ? "" : ", no unnamed files") +
                                 (over ? ", over an older picture" : ""));
                    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
                    if (over) WriteFile(dir / command[2], "old");
                    const std::string libraries = std::string(STOP_FAULT_LIB) +
                                                  (unnamed.empty() ? "" : std::string(" ") + UNNAMED_FILE_FAULT_LIB);
                    const auto result = Shell(
                        dir, "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" +
                                 testsupport::Quote(libraries) + " STOP_FAULT_SIGNAL=" + std::to_string(signal) +
                                 " STOP_FAULT_CALL=" + call + " STOP_FAULT_AT=1" +
                                 (unnamed.empty() ? "" : " UNNAMED_FILE_FAULT=" + unnamed) + " exec \"$0\"" + line);
                    EXPECT_EQ(result.exitCode, 128 + signal);
                    EXPECT_EQ(result.out + result.err, "");
                    const auto names = testsupport::ListDir(out);
                    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{BaseName(command[2])});
                    if (!names.empty() && names[0] == BaseName(command[2])) {
                        const Bytes left = ReadFile(dir / command[2]);
                        EXPECT_TRUE(left == whole || (over && left == Bytes{'o', 'l', 'd'}));
                    } else {
                        EXPECT_FALSE(over) << "the older picture is gone";
                    }
                    ASSERT_EQ(Shell(dir, "rm -r out").exitCode, 0);
                }
            }
        }
    }
}

// The threads of `kelimage mirror -j ... big.ppm -` while it writes into a
// pipe of one page that this test fills no further: the bands go to the
// pipe only after every helper of the banded mirror has started, so once
// the pipe is full the count stands (the main thread waits in its write,
// the helpers for a free buffer). The tool runs on `cpus` (empty: this
// process's) with KELIMAGE_JOBS set to `jobsVariable` (null: unset).
int ThreadsWhileWriting(const std::string& picture, const std::vector<int>& cpus, const char* jobsVariable,
                        const std::vector<std::string>& options) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KELIMAGE_JOBS=", 14) != 0) environment.push_back(*entry);
    }
    if (jobsVariable != nullptr) environment.push_back(std::string("KELIMAGE_JOBS=") + jobsVariable);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {"mirror"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(picture);
    args.push_back("-");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const int capacity = ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        if (!cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(125);
        environ = envp.data();
        testsupport::ExecProgram(KELIMAGE_CLI_EXE, args);
        ::_exit(127);
    }
    ::close(fds[1]);
    int threads = -1;
    for (int waited = 0; pid > 0 && capacity > 0 && waited < 60000; ++waited) {
        int queued = 0;
        if (::ioctl(fds[0], FIONREAD, &queued) != 0) break;
        if (queued >= capacity) {
            const Bytes text = ReadFile("/proc/" + std::to_string(pid) + "/status");
            std::istringstream status(std::string(text.begin(), text.end()));
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
            }
            break;
        }
        int exited = 0;
        if (::waitpid(pid, &exited, WNOHANG) == pid) return -2;  // ended before it filled the pipe
        ::poll(nullptr, 0, 1);
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    return threads;
}

// The worker count of a command run without -j: the CPUs the tool may use
// (its affinity mask, not the machine's), or KELIMAGE_JOBS where it is set;
// an explicit -j above both. A bad KELIMAGE_JOBS is a usage error wherever
// it would be used, as a bad -j is.
TEST_F(Cli, TheDefaultWorkersAreTheCpusItMayUseOrKelimageJobs) {
    if (testsupport::UnderEmulator()) GTEST_SKIP() << "the emulator's own threads are in the count";
    KelImage* big = AllocKelImagePPM(1024, 1024);
    for (int i = 0; i < 1024 * 1024 * 3; ++i) big->data[i] = static_cast<unsigned char>(i * 7 + i / 3072);
    const std::string picture = dir / "big.ppm";
    ASSERT_EQ(SaveKelImagePPM(picture.c_str(), big), 0);
    FreeKelImage(big);
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) mine.push_back(cpu);
    }
    // One CPU of two or more is fewer than the process may use.
    if (mine.size() < 2) GTEST_SKIP() << "the test needs two CPUs to give the tool fewer";
    const std::vector<int> one = {mine[0]}, two = {mine[0], mine[1]};
    // The mirror of 1024 rows makes at least 4 bands a worker for up to 64
    // workers; its helpers fill them while the calling thread writes.
    const struct {
        std::vector<int> cpus;
        const char* jobsVariable;
        std::vector<std::string> options;
        int workers;
    } cases[] = {
        {one, nullptr, {}, 1},
        {two, nullptr, {}, 2},
        {one, "", {}, 1},
        {one, "3", {}, 3},
        {{}, "3", {}, 3},
        {two, "3", {"-j", "1"}, 1},
        {one, "5", {"-j", "3"}, 3},
        {one, "abc", {"-j", "2"}, 2},
    };
    // The threads of one job (the calling thread alone) and of two (and
    // any a sanitizer's runtime starts beside the first helper).
    const int alone = ThreadsWhileWriting(picture, {}, nullptr, {"-j", "1"});
    const int ofTwo = ThreadsWhileWriting(picture, {}, nullptr, {"-j", "2"});
    ASSERT_GE(alone, 1);
    ASSERT_GE(ofTwo, alone + 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus.size()) + " CPUs, KELIMAGE_JOBS " +
                     (c.jobsVariable != nullptr ? std::string("'") + c.jobsVariable + "'" : "unset") +
                     (c.options.empty() ? "" : ", " + c.options[0] + " " + c.options[1]));
        EXPECT_EQ(ThreadsWhileWriting(picture, c.cpus, c.jobsVariable, c.options),
                  c.workers == 1 ? alone : ofTwo + c.workers - 2);
    }

    const struct {
        const char* value;
        const char* shown;
    } bad[] = {{"0", "0"}, {"-2", "-2"}, {"1025", "1025"}, {"3x", "3x"}, {" 3", " 3"}, {"+3", "+3"},
               {"99999999999999999999", "99999999999999999999"}, {"\x1b[2J", "\\x1b[2J"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.shown);
        const std::string line = std::string("kelimage: KELIMAGE_JOBS must be a whole number from 1 to 1024, not '") +
                                 b.shown + "'\n";
        for (const std::string& command : {std::string("mirror big.ppm out.ppm"), std::string("rotate big.ppm out.ppm 90"),
                                           std::string("convert -s 32x32 --layout gray -o . big.ppm")}) {
            const auto result = Shell(dir, "KELIMAGE_JOBS=" + testsupport::Quote(b.value) + " exec \"$0\" " + command);
            EXPECT_EQ(result.exitCode, 2) << command;
            EXPECT_EQ(result.err, line) << command;
            EXPECT_EQ(result.out, "");
        }
        EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>({"big.ppm", "colour.ppm", "grey.pgm"}));
    }
    // Where -j is given, KELIMAGE_JOBS is not read.
    WriteFile(dir / "raw.yuv", Bytes(2 * 32 * 32, 0x80));
    const auto given = Shell(dir, "KELIMAGE_JOBS=abc exec \"$0\" convert -j 2 -q -s 32x32 --layout gray raw.yuv");
    EXPECT_EQ(given.exitCode, 0) << given.err;
    EXPECT_EQ(testsupport::ListDir(dir.path()),
              std::vector<std::string>({"big.ppm", "colour.ppm", "grey.pgm", "raw.yuv", "rgb_0001.pgm", "rgb_0002.pgm"}));
}

// An output that is the input itself, through a link (written in place):
// the result is that of the picture as it was read.
TEST_F(CliLarge, AnOutputThatIsTheInputGetsTheWholeResult) {
    const Bytes mirrored = Saved(MirrorImagePPM(mediumColour), true);
    // Both names lead to the same file, and the tool writes through the link onto its own input.
    // Rows written while the input was still being read from the file would feed changed pixels
    // into later rows.
    auto result = Shell(dir, "ln -s mc.ppm link.ppm && exec \"$0\" mirror mc.ppm link.ppm");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "mc.ppm") == mirrored);
    const Bytes turned = Saved(RotatePGMImage(mediumGrey, 30), false);
    // 1<> opens standard output on the input without emptying it, where a plain > would cut the
    // file to nothing before the tool could read it. The turned picture is larger than the
    // original, so it covers all the old bytes and the file can equal the result exactly.
    result = Shell(dir, "exec \"$0\" rotate mg.pgm - 30 1<>mg.pgm");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "mg.pgm") == turned);
}

}  // namespace
