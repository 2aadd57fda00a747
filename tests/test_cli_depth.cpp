// The kelimage tool on pictures of 16-bit samples: mirror and crop keep
// them (PNM with its maxval, 16-bit PNG) byte for byte as netpbm's pamflip
// and pamcut move them, from files and pipes, grey and colour, at odd
// sizes; the other picture commands say in one line that they reduce them
// to 8 bits and write what they write for the picture netpbm reduces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include "PictureSupport.h"
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::RunProgram;
using testsupport::TempDir;

namespace {

const std::string kData = std::string(LUMBROOK_TEST_DATA) + "/formats/";
const std::string kTool = KELIMAGE_CLI_EXE;

std::string ShellSetup() {
    return "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; D=" + testsupport::Quote(kData) + "; ";
}

testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    return RunProgram("/bin/sh", {"-c", ShellSetup() + script}, dir.path());
}

bool HaveJpegOutput() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) != 0; }

bool HaveNetpbm() {
    return std::system("command -v pamflip >/dev/null 2>&1 && command -v pamcut >/dev/null 2>&1 && "
                       "command -v pngtopam >/dev/null 2>&1 && command -v pnmtopng >/dev/null 2>&1 && "
                       "command -v pamenlarge >/dev/null 2>&1 && command -v pamdepth >/dev/null 2>&1") == 0;
}

// The 16-bit inputs, each made in the test's folder by netpbm from the
// fixtures (`in` then names the file; `pnm` a netpbm reading of it): the
// fixtures themselves (13 x 7), a maxval of 1000 and of 4095, an odd size
// large enough for several bands, a PAM, PNGs of 16 bits and of 12
// significant bits.
struct Input {
    const char* name;
    const char* make;  // shell words that write `name`
    const char* pnm;   // shell words that write its netpbm reading to standard output
    bool png;
};

const Input kInputs[] = {
    {"g16.pgm", "cp \"$D/netpbm-noise16.pgm\" g16.pgm", "cat g16.pgm", false},
    {"c16.ppm", "cp \"$D/netpbm-noise16.ppm\" c16.ppm", "cat c16.ppm", false},
    {"g1000.pgm", "cp \"$D/netpbm-maxval1000.pgm\" g1000.pgm", "cat g1000.pgm", false},
    {"c1000.ppm", "pamdepth 1000 \"$D/netpbm-noise16.ppm\" > c1000.ppm", "cat c1000.ppm", false},
    {"c4095.ppm", "pamdepth 4095 \"$D/netpbm-noise16.ppm\" > c4095.ppm", "cat c4095.ppm", false},
    {"big.ppm", "pamenlarge -xscale 97 -yscale 89 \"$D/netpbm-noise16.ppm\" > big.ppm", "cat big.ppm", false},
    {"bigg.pgm", "pamenlarge -xscale 157 -yscale 301 \"$D/netpbm-maxval1000.pgm\" > bigg.pgm", "cat bigg.pgm", false},
    {"plain.pgm", "cp \"$D/netpbm-plain16.pgm\" plain.pgm", "pamtopnm plain.pgm", false},
    {"g16.pam", "cp \"$D/netpbm-grey16.pam\" g16.pam", "pamtopnm g16.pam", false},
    {"g16.png", "cp \"$D/netpbm-grey16.png\" g16.png", "pngtopam g16.png", true},
    {"c16.png", "cp \"$D/netpbm-rgb16.png\" c16.png", "pngtopam c16.png", true},
    {"im16.png", "cp \"$D/im-rgb16.png\" im16.png", "pngtopam im16.png", true},
    {"sbit12.png", "cp \"$D/netpbm-sbit12.png\" sbit12.png", "pngtopam sbit12.png 2>/dev/null", true},
};

// A move and netpbm's own: the command (with a turn's angle), the tool's
// arguments after IN OUT and pamflip's or pamcut's.
struct Move {
    const char* command;
    const char* args;
    const char* netpbm;
};

const Move kMoves[] = {
    {"mirror", "", "pamflip -lr"},
    {"turn 90", "", "pamflip -cw"},
    {"turn 180", "", "pamflip -r180"},
    {"turn 270", "", "pamflip -ccw"},
    {"flip", "", "pamflip -tb"},
    {"crop", " 1 2 9 5", "pamcut -left 1 -top 2 -right 9 -bottom 5"},
    {"crop", " 0 0 0 0", "pamcut -left 0 -top 0 -right 0 -bottom 0"},
    {"crop", " 3 -5 40000 6", "pamcut -left 3 -top 0 -bottom 6"},
};

TEST(CliDepth, MovesKeepSixteenBitSamplesAsNetpbmMovesThem) {
    if (!HaveNetpbm()) GTEST_SKIP() << "netpbm is not installed: the 16-bit moves were not compared";
    const bool png = testsupport::HavePng();
    TempDir dir;
    for (const Input& in : kInputs) {
        if (in.png && !png) continue;
        const auto made = Shell(dir, std::string("set -e; ") + in.make);
        ASSERT_EQ(made.exitCode, 0) << in.make << ": " << made.err;
        for (const Move& move : kMoves) {
            // The turns and the flip move pixels as mirror does, through the
            // same bands: the two large inputs are compared by mirror and crop.
            const bool turnOrFlip = std::string(move.command).rfind("turn", 0) == 0 || std::string(move.command) == "flip";
            if (turnOrFlip && std::string(in.name).rfind("big", 0) == 0) continue;
            const std::string reference = std::string(in.pnm) + " | " + move.netpbm + " | pamtopnm";
            // PNM out: the file's maxval and samples as they are; from a
            // file, from a pipe into standard output, and with several jobs.
            const std::vector<std::string> scripts = {
                std::string("kelimage ") + move.command + " " + in.name + " out.pnm" + move.args +
                    " && " + reference + " | cmp - out.pnm",
                std::string("cat ") + in.name + " | kelimage " + move.command + " - -" + move.args + " | cmp - ref.pnm",
                std::string("kelimage ") + move.command + " " + in.name + " out.pnm -j 3" + move.args +
                    " && cmp out.pnm ref.pnm",
            };
            const auto ref = Shell(dir, "set -e; " + reference + " > ref.pnm");
            ASSERT_EQ(ref.exitCode, 0) << reference << ": " << ref.err;
            for (const std::string& script : scripts) {
                SCOPED_TRACE(script);
                const auto run = Shell(dir, "set -e; " + script);
                EXPECT_EQ(run.exitCode, 0) << run.err;
                EXPECT_EQ(run.err, "");
            }
            if (!png) continue;
            // PNG out: 16 bits, the samples scaled to 65535 as pamdepth
            // scales them; at maxval 65535 pnmtopng's PNG of the same
            // picture reads the same (of another maxval it writes sBIT).
            const std::string script = std::string("kelimage ") + move.command + " " + in.name + " out.png" +
                                       move.args + " && pngtopam out.png 2>/dev/null > got.pnm && pamdepth 65535 ref.pnm | cmp - got.pnm" +
                                       " && { [ \"$(sed -n 3p ref.pnm)\" != 65535 ] || pnmtopng ref.pnm | pngtopam | cmp - got.pnm; }" +
                                       " && head -c 25 out.png | tail -c 1 | od -An -tu1 | grep -qw 16";
            SCOPED_TRACE(script);
            const auto run = Shell(dir, "set -e; " + script);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(CliDepth, OtherCommandsSayTheyReduceToEightBits) {
    if (!HaveNetpbm()) GTEST_SKIP() << "netpbm is not installed: the reduced pictures were not compared";
    TempDir dir;
    const auto made = Shell(dir, "set -e; pamdepth 1000 \"$D/netpbm-noise16.ppm\" > c1000.ppm;"
                                 " pamdepth 255 c1000.ppm > c8.ppm; cp \"$D/netpbm-noise16.pgm\" g16.pgm;"
                                 " pamdepth 255 g16.pgm > g8.pgm");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct Case {
        std::string command;  // IN and OUT stand for the files
        std::string in16, in8;
        std::string note;  // the line on standard error
    };
    const std::vector<Case> cases = {
        {"rotate IN OUT 30", "c1000.ppm", "c8.ppm", "kelimage: c1000.ppm has 16-bit samples; rotate reduces them to 8 bits\n"},
        {"rotate IN OUT -90", "g16.pgm", "g8.pgm", "kelimage: g16.pgm has 16-bit samples; rotate reduces them to 8 bits\n"},
        {"resize IN OUT 5 0", "c1000.ppm", "c8.ppm", "kelimage: c1000.ppm has 16-bit samples; resize reduces them to 8 bits\n"},
        {"resize IN OUT 4 3 --mean", "g16.pgm", "g8.pgm",
         "kelimage: g16.pgm has 16-bit samples; resize reduces them to 8 bits\n"},
    };
    for (const Case& c : cases) {
        for (const char* out : {"pnm", "png"}) {
            if (std::string(out) == "png" && !testsupport::HavePng()) continue;
            const auto with = [&](const std::string& in, const std::string& file) {
                std::string line = c.command;
                line.replace(line.find("IN"), 2, in);
                line.replace(line.find("OUT"), 3, file);
                return "kelimage " + line;
            };
            const std::string o16 = std::string("o16.") + out, o8 = std::string("o8.") + out;
            SCOPED_TRACE(with(c.in16, o16));
            const auto run16 = Shell(dir, with(c.in16, o16));
            EXPECT_EQ(run16.exitCode, 0);
            EXPECT_EQ(run16.err, c.note);
            const auto run8 = Shell(dir, with(c.in8, o8));
            EXPECT_EQ(run8.exitCode, 0);
            EXPECT_EQ(run8.err, "");  // 8-bit input: no note
            EXPECT_EQ(testsupport::ReadFile(dir / o16), testsupport::ReadFile(dir / o8));
        }
    }
    // From standard input the note names it.
    const auto piped = Shell(dir, "set -e; kelimage rotate g8.pgm r8.pgm 5; kelimage rotate - - 5 < g16.pgm | cmp - r8.pgm");
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "kelimage: standard input has 16-bit samples; rotate reduces them to 8 bits\n");
    // JPEG holds 8 bits: a move into one reduces, says so, and writes the
    // JPEG of the reduced picture.
    if (HaveJpegOutput()) {
        const auto jpeg = Shell(dir, "kelimage mirror c1000.ppm m16.jpg && kelimage mirror c8.ppm m8.jpg && cmp m16.jpg m8.jpg");
        EXPECT_EQ(jpeg.exitCode, 0);
        EXPECT_EQ(jpeg.err, "kelimage: c1000.ppm has 16-bit samples; a JPEG holds 8-bit samples, so mirror reduces "
                            "them to 8 bits\n");
    }
    // An 8-bit move of an 8-bit picture is as it was: no note, 8-bit output.
    const auto eight = Shell(dir, "kelimage mirror c8.ppm m8.ppm && pamflip -lr c8.ppm | cmp - m8.ppm");
    EXPECT_EQ(eight.exitCode, 0);
    EXPECT_EQ(eight.err, "");
}

}  // namespace

// TIFF keeps 16-bit samples through the moves, in and out: a 16-bit TIFF
// of netpbm's moved is netpbm's move of it, and a 16-bit picture written
// as TIFF reads back (tifftopnm) as the move, scaled to 65535 where its
// maxval is another, as a 16-bit PNG is; nothing is said of reducing.
TEST(CliDepth, TiffKeepsSixteenBitSamplesInAndOut) {
    if ((KelFormatsBuilt() & (1u << KEL_FORMAT_TIFF)) == 0) GTEST_SKIP() << "built without libtiff";
    if (!HaveNetpbm() || std::system("command -v pnmtotiff >/dev/null 2>&1 && command -v tifftopnm >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "netpbm is not installed: the 16-bit TIFFs were not compared";
    TempDir dir;
    const auto made = Shell(dir, "set -e; cp \"$D/netpbm-noise16.ppm\" c16.ppm; cp \"$D/netpbm-noise16.pgm\" g16.pgm;"
                                 " pamdepth 1000 c16.ppm > c1000.ppm; pnmtotiff -truecolor -lzw c16.ppm > c16.tif 2>/dev/null;"
                                 " pnmtotiff g16.pgm > g16.tif 2>/dev/null; tifftopnm -byrow c16.tif 2>/dev/null | cmp - c16.ppm");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const char* const scripts[] = {
        // In: the TIFF's own samples moved.
        "kelimage mirror c16.tif out.ppm && pamflip -lr c16.ppm | cmp - out.ppm",
        "kelimage turn 90 g16.tif out.pgm && pamflip -cw g16.pgm | cmp - out.pgm",
        "pamflip -tb c16.ppm > ref.ppm && cat c16.tif | kelimage flip - - | cmp - ref.ppm",
        // Out: 16 bits a sample, scaled to 65535 from another maxval.
        "kelimage mirror c16.ppm out.tif && pamflip -lr c16.ppm > ref.ppm && tifftopnm -byrow out.tif 2>/dev/null | cmp - ref.ppm",
        "kelimage crop g16.pgm out.tif 1 1 9 5 --compression deflate && "
        "pamcut -left 1 -top 1 -right 9 -bottom 5 g16.pgm > ref.pgm && tifftopnm -byrow out.tif 2>/dev/null | cmp - ref.pgm",
        "kelimage mirror c1000.ppm out.tif && pamdepth 65535 c1000.ppm | pamflip -lr > ref.ppm && "
        "tifftopnm -byrow out.tif 2>/dev/null | cmp - ref.ppm",
        "kelimage mirror c16.tif out.tif && kelimage info out.tif | grep -qx 'maxval: 65535'",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const auto run = Shell(dir, std::string("set -e; ") + script);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
}
