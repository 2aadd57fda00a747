// The kelimage command-line tool, run as a user runs it. Every picture it
// writes must be byte for byte what the toolkit's functions give in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "KelImage.h"
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class Cli : public testing::Test {
public:
    void SetUp() override {
        grey = AllocKelImage(37, 23);
        for (int i = 0; i < 37 * 23; ++i) grey->data[i] = static_cast<unsigned char>((i * 31) ^ (i / 37));
        colour = AllocKelImagePPM(41, 29);
        for (int i = 0; i < 41 * 29 * 3; ++i) colour->data[i] = static_cast<unsigned char>(i * 13 + i / 41);
        // A patch of key colour, which the mean downscaler leaves out.
        for (int y = 3; y < 12; ++y)
            for (int x = 5; x < 15; ++x) std::copy(kKeyColour, kKeyColour + 3, colour->data + 3 * (y * 41 + x));
        ASSERT_EQ(SaveKelImagePGM((dir / "grey.pgm").c_str(), grey), 0);
        ASSERT_EQ(SaveKelImagePPM((dir / "colour.ppm").c_str(), colour), 0);
    }
    void TearDown() override {
        FreeKelImage(grey);
        FreeKelImage(colour);
    }

    testsupport::RunResult Run(const std::vector<std::string>& args) {
        return RunProgram(KELIMAGE_CLI_EXE, args, dir.path());
    }

    // The bytes the toolkit itself writes for `image`.
    Bytes Saved(KelImage* image, bool isColour) {
        const std::string path = dir / (isColour ? "expected.ppm" : "expected.pgm");
        EXPECT_EQ(isColour ? SaveKelImagePPM(path.c_str(), image) : SaveKelImagePGM(path.c_str(), image), 0);
        FreeKelImage(image);
        return ReadFile(path);
    }

    TempDir dir;
    KelImage* grey = nullptr;
    KelImage* colour = nullptr;
};

TEST_F(Cli, PictureCommandsWriteWhatTheToolkitGives) {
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
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        const std::string out = dir / c.args[2];
        ASSERT_TRUE(testsupport::FileExists(out));
        EXPECT_TRUE(ReadFile(out) == Saved(c.expected(*this), c.isColour));
        std::remove(out.c_str());
    }
}

TEST_F(Cli, InfoNamesKindAndSize) {
    auto result = Run({"info", "grey.pgm"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "kind: grey\nwidth: 37\nheight: 23\n");
    result = Run({"info", "colour.ppm"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "kind: colour\nwidth: 41\nheight: 29\n");
}

TEST_F(Cli, MapPrintsTheExactCanvasPosition) {
    const int angles[] = {0, 30, 90, -90, 135, 180, -180, -7};
    for (int degrees : angles) {
        SCOPED_TRACE(degrees);
        // The canvas the rotation really makes.
        KelImage* canvas = RotatePGMImage(grey, degrees);
        double x = 0, y = 0;
        RotatePoint(degrees, grey, canvas, 5, 17, &x, &y);
        FreeKelImage(canvas);

        const auto result = Run({"map", std::to_string(degrees), "37", "23", "5", "17"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::istringstream in(result.out);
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
        for (size_t g = 0; g < frame.size(); g += 4) frame[g + 1] = frame[g + 3] = f % 2 == 0 ? 100 : 110;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    WriteFile(dir / "stream.yuv", stream);
    const auto result = Run({"noise"});
    EXPECT_EQ(result.exitCode, 0);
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
        {{"info", "text.pgm"}, "kelimage: text.pgm is not a binary PGM (P5) or PPM (P6) picture\n"},
        {{"mirror", "grey.pgm", "out.ppm"}, "kelimage: the output out.ppm must end in .pgm for a grey picture\n"},
        {{"mirror", "colour.ppm", "out"}, "kelimage: the output out must end in .ppm for a colour picture\n"},
        {{"mirror", "grey.pgm", "out.pgm/x"}, "kelimage: the output out.pgm/x must end in .pgm for a grey picture\n"},
        {{"rotate", "grey.pgm", "out.pgm", "181"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '181'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "-181"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '-181'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "12.5"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '12.5'\n"},
        {{"rotate", "grey.pgm", "out.pgm", "ten"}, "kelimage: DEGREES must be a whole number from -180 to 180, not 'ten'\n"},
        {{"rotate", "empty.pgm", "out.pgm", "10"}, "kelimage: can't rotate an empty picture (0 x 0)\n"},
        {{"crop", "colour.ppm", "out.ppm", "0", "0", "5", "5"},
         "kelimage: crop works on grey (PGM) pictures only; colour.ppm is colour\n"},
        {{"crop", "grey.pgm", "out.pgm", "10", "0", "5", "5"},
         "kelimage: the rectangle is empty: X1 must not lie left of X0, nor Y1 above Y0\n"},
        {{"crop", "grey.pgm", "out.pgm", "0", "0", "5", "x"}, "kelimage: Y1 must be a whole number, not 'x'\n"},
        {{"crop", "grey.pgm", "out.pgm", "0", "0", "5", "99999999999"},
         "kelimage: Y1 must be a whole number, not '99999999999'\n"},
        {{"resize", "grey.pgm", "out.pgm", "10", "10", "--mean"}, "kelimage: --mean works on colour (PPM) pictures only\n"},
        {{"resize", "grey.pgm", "out.pgm", "10", "10", "--fast"}, "kelimage: unknown option '--fast' (use --mean or --median)\n"},
        {{"resize", "grey.pgm", "out.pgm", "wide", "10"}, "kelimage: WIDTH must be a whole number, not 'wide'\n"},
        {{"map", "45", "0", "10", "1", "1"}, "kelimage: SRC_W must be a whole number of at least 1, not '0'\n"},
        {{"map", "200", "10", "10", "1", "1"}, "kelimage: DEGREES must be a whole number from -180 to 180, not '200'\n"},
        {{"mirror", "grey.pgm"}, "kelimage: mirror takes more arguments\nusage: kelimage mirror IN OUT\n"},
        {{"info", "a.pgm", "b.pgm"}, "kelimage: info takes fewer arguments\nusage: kelimage info FILE\n"},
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
    }
}

TEST_F(Cli, HelpAndUsage) {
    auto result = Run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("usage: kelimage COMMAND", 0), 0u);
    for (const char* command : {"info", "rotate", "mirror", "crop", "resize", "map", "noise"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(result.out.find(std::string("  ") + command + " "), std::string::npos);
        const auto one = Run({command, "--help"});
        EXPECT_EQ(one.exitCode, 0);
        EXPECT_EQ(one.out.rfind(std::string("usage: kelimage ") + command, 0), 0u);
    }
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
        {{"mirror", "text.pgm", "out.pgm"}, 2, "kelimage: text.pgm is not a binary PGM (P5) or PPM (P6) picture\n"},
        {{"info", "short.ppm"}, 2, "kelimage: can't read short.ppm: the file ends before the picture data it announces\n"},
        {{"info", "big.pgm"}, 2, "kelimage: can't read big.pgm: the file ends before the picture data it announces\n"},
        {{"info", "huge.pgm"}, 2, "kelimage: can't read huge.pgm: the picture is larger than 268435456 pixels\n"},
        {{"mirror", "huge.pgm", "out.pgm"}, 2, "kelimage: can't read huge.pgm: the picture is larger than 268435456 pixels\n"},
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
    testsupport::RunProgram("/bin/mkdir", {"stream.yuv"}, dir.path());
    const auto result = Run({"noise"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: can't read stream.yuv: Is a directory\n");
}

// Runs `script` in /bin/sh with the tool as $0 and the test directory as
// the working directory.
testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    return RunProgram("/bin/sh", {"-c", script, KELIMAGE_CLI_EXE}, dir.path());
}

TEST_F(Cli, StandardOutputThatCannotBeWrittenIsAnError) {
    const auto result = Shell(dir, "exec \"$0\" info grey.pgm >/dev/full");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "kelimage: cannot write standard output: No space left on device\n");
    const auto help = Shell(dir, "exec \"$0\" --help >/dev/full");
    EXPECT_EQ(help.exitCode, 1);
}

TEST_F(Cli, APictureWrittenOverItselfIsReplacedWhole) {
    const Bytes before = ReadFile(dir / "grey.pgm");
    ASSERT_EQ(::chmod((dir / "grey.pgm").c_str(), 0640), 0);
    const auto result = Run({"rotate", "grey.pgm", "grey.pgm", "45"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat st;
    ASSERT_EQ(::stat((dir / "grey.pgm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's mode is kept
    EXPECT_TRUE(ReadFile(dir / "grey.pgm") == Saved(RotatePGMImage(grey, 45), false));
    EXPECT_FALSE(ReadFile(dir / "grey.pgm") == before);
    EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"colour.ppm", "expected.pgm", "grey.pgm"}));
}

// A FIFO (or a device) is written in place, never renamed over.
TEST_F(Cli, APipeGivenAsOutputIsWrittenInPlace) {
    const auto result = Shell(dir,
                              "mkfifo out.pgm && { cat out.pgm > copy & } && \"$0\" mirror grey.pgm out.pgm; "
                              "s=$?; wait; test -p out.pgm || s=9; exit $s");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "copy") == Saved(MirrorImagePGM(grey), false));
}

// A symbolic link is written through, so that it stays a link.
TEST_F(Cli, ALinkGivenAsOutputStaysALink) {
    const auto result = Shell(dir, "ln -s real.pgm out.pgm && \"$0\" mirror grey.pgm out.pgm && test -L out.pgm");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir / "real.pgm") == Saved(MirrorImagePGM(grey), false));
}

// A picture from a pipe is read as it arrives.
TEST_F(Cli, APictureFromAPipeIsRead) {
    auto result = Shell(dir, "cat grey.pgm | \"$0\" info /dev/stdin");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "kind: grey\nwidth: 37\nheight: 23\n");
    result = Shell(dir, "head -c 100 grey.pgm | \"$0\" info /dev/stdin");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: can't read /dev/stdin: the file ends before the picture data it announces\n");
}

// A write that fails half way (the file-size limit stands in for a full
// disk) leaves the picture it was to replace as it was.
TEST_F(Cli, AFailedOverwriteLeavesTheOriginalIntact) {
    const Bytes before = ReadFile(dir / "grey.pgm");
    // 1 block of 512 bytes: the rotated picture, about 3.6 kB, cannot fit.
    const auto result = Shell(dir, "ulimit -f 1 && trap '' XFSZ && exec \"$0\" rotate grey.pgm grey.pgm 45");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kelimage: cannot write grey.pgm: File too large\n");
    EXPECT_TRUE(ReadFile(dir / "grey.pgm") == before);
    EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"colour.ppm", "grey.pgm"}));
}

// The same on a real full file system: a small tmpfs, where this process
// may mount one in a namespace of its own.
TEST_F(Cli, AnOverwriteOnAFullFileSystemLeavesTheOriginalIntact) {
    const std::string script =
        "mkdir small && unshare -rm sh -c '"
        "mount -t tmpfs -o size=64k none small 2>/dev/null || exit 77\n"
        "cp grey.pgm small/img.pgm && cat /dev/zero > small/fill 2>/dev/null\n"
        "\"$0\" rotate small/img.pgm small/img.pgm 45 >tool.out 2>tool.err; echo $? >tool.rc\n"
        "cmp -s grey.pgm small/img.pgm && echo same >cmp.txt; ls -A small >left.txt' \"$0\"";
    const auto result = Shell(dir, script);
    if (result.exitCode == 77 || !testsupport::FileExists(dir / "tool.rc"))
        GTEST_SKIP() << "no tmpfs can be mounted here: " << result.err;
    EXPECT_EQ(ReadFile(dir / "tool.rc"), Bytes({'1', '\n'}));
    EXPECT_TRUE(ReadFile(dir / "tool.out").empty());
    const Bytes err = ReadFile(dir / "tool.err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "kelimage: cannot write small/img.pgm: No space left on device\n");
    EXPECT_TRUE(testsupport::FileExists(dir / "cmp.txt"));
    const Bytes left = ReadFile(dir / "left.txt");
    EXPECT_EQ(std::string(left.begin(), left.end()), "fill\nimg.pgm\n");
}

}  // namespace
