// `kelimage turn` and `kelimage flip` beside netpbm's pamflip: the same
// bytes at odd sizes, grey and colour, from files and through pipes, on
// one thread and several, in one band (a small picture) or many (one of
// over 1 MiB); and the refusals of a user's mistakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "PictureSupport.h"
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The path comes from the build through a macro, which must expand to a string literal.
const std::string kTool = KELIMAGE_CLI_EXE;

// Asks the shell to look the name up on PATH and reads the answer from the exit status, 0 for
// found. The name goes into the command unquoted, so it must be one plain word.
bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Defines a shell function called kelimage that runs the built tool, so the scripts below can use
// that name anywhere in a pipeline; "$@" hands on each argument whole. The script runs inside dir,
// so its file names are relative and its outputs go when dir does.
testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    const std::string setup = "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; ";
    return RunProgram("/bin/sh", {"-c", setup + script}, dir.path());
}

// A binary PGM or PPM of random samples.
Bytes Pnm(bool colour, int w, int h, unsigned seed) {
    // A maximum value of 255 means one byte a sample. A grey 37 x 23 picture is the 13 bytes of
    // "P5\n37 23\n255\n" and then 851 samples, 864 bytes in all.
    const std::string header = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(w) + " " +
                               std::to_string(h) + "\n255\n";
    Bytes bytes(header.begin(), header.end());
    // The cast comes first so that the whole product is worked out in size_t, not int.
    const Bytes raster = testsupport::RandomBytes(static_cast<size_t>(w) * h * (colour ? 3 : 1), seed);
    bytes.insert(bytes.end(), raster.begin(), raster.end());
    return bytes;
}

struct Move {
    std::vector<std::string> words;  // the command and its angle
    const char* pamflip;             // pamflip's option for the same move
};

// Turns are counted clockwise, so 270 is pamflip's quarter turn counterclockwise. A flip swaps top
// and bottom, not left and right.
const std::vector<Move> kMoves = {
    {{"turn", "90"}, "-cw"}, {{"turn", "180"}, "-r180"}, {{"turn", "270"}, "-ccw"}, {{"flip"}, "-tb"}};

// The space after the last word is needed: callers join the next argument straight on, as in "turn
// 90 " + "in.png".
std::string Words(const Move& move) {
    std::string text;
    for (const auto& word : move.words) text += word + " ";
    return text;
}

TEST(CliTurns, FilesAndPipesGivePamflipsBytes) {
    if (!HaveProgram("pamflip")) GTEST_SKIP() << "netpbm's pamflip is not installed";
    TempDir dir;
    struct Picture {
        const char* name;
        bool colour;
        int w, h;
    };
    // Single rows and columns, odd sides across a tile's edge, and pictures
    // of over 1 MiB, made in many bands.
    const std::vector<Picture> pictures = {
        {"dot.pgm", false, 1, 1},      {"row.ppm", true, 67, 1},      {"column.pgm", false, 1, 131},
        {"odd.pgm", false, 37, 23},    {"odd.ppm", true, 129, 65},    {"tall.ppm", true, 3, 201},
        {"big.pgm", false, 1201, 877}, {"big.ppm", true, 701, 503},
    };
    unsigned seed = 1;
    // Each picture gets its own seed, so no two share their samples. The big ones are only just
    // big enough: 1201 x 877 is 1,053,277 bytes and 701 x 503 x 3 is 1,057,809, against 1,048,576
    // for 1 MiB. Smaller sides would lose the case of many bands.
    for (const Picture& p : pictures) WriteFile(dir / p.name, Pnm(p.colour, p.w, p.h, seed++));
    for (const Picture& p : pictures) {
        for (const Move& move : kMoves) {
            SCOPED_TRACE(Words(move) + p.name);
            // The reference is made again for each move and overwrites the last one; set -e stops
            // the script if pamflip fails, before a stale file could be compared.
            const std::string want = std::string("pamflip ") + move.pamflip + " " + p.name + " > want; ";
            const std::string tool = "kelimage " + Words(move);
            const std::string ext = p.colour ? ".ppm" : ".pgm";
            // Four runs meet the same reference: file to file, three jobs to a .pnm name, two jobs
            // between pipes, and one job from a redirected file. A pipeline's status is that of
            // its last command, so cmp stands last in each, and set -e ends the script at the
            // first difference.
            const auto run = Shell(dir, "set -e; " + want + tool + p.name + " out" + ext + "; cmp out" + ext +
                                            " want; " + tool + "-j 3 " + p.name + " out3.pnm; cmp out3.pnm want; " +
                                            "cat " + p.name + " | " + tool + "-j 2 - - | cmp - want; " + tool +
                                            "--jobs=1 - - < " + p.name + " | cmp - want");
            EXPECT_EQ(run.exitCode, 0) << run.err;
            // Standard error must stay empty as well, which also shows a complaint from a command
            // early in a pipeline, whose exit status the shell drops.
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST(CliTurns, PngInAndOutMatchPamflip) {
    if (!HaveProgram("pamflip") || !HaveProgram("pnmtopng") || !HaveProgram("pngtopam"))
        GTEST_SKIP() << "netpbm's pamflip, pnmtopng and pngtopam are not all installed";
    if (!testsupport::HavePng()) GTEST_SKIP() << "this build has no PNG";
    TempDir dir;
    WriteFile(dir / "in.ppm", Pnm(true, 95, 61, 9));
    // The first run writes to a name with no extension, so the format can only follow the input;
    // the second starts from a PPM and gets its PNG from --format. Both are decoded before the
    // comparison, because two PNG files of the same pixels may differ in their bytes.
    for (const Move& move : kMoves) {
        SCOPED_TRACE(Words(move));
        // A PNG in gives a PNG out by default, as for every picture command.
        const auto run = Shell(dir, std::string("set -e; pnmtopng in.ppm > in.png; pamflip ") + move.pamflip +
                                        " in.ppm > want; kelimage " + Words(move) +
                                        "in.png out; pngtopam out | cmp - want; kelimage " + Words(move) +
                                        "in.ppm - --format png | pngtopam | cmp - want");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

TEST(CliTurns, MistakesAreOneLineAndLeaveNoFile) {
    TempDir dir;
    WriteFile(dir / "in.pgm", Pnm(false, 5, 3, 2));
    // A header for width 0 and height 4, with no samples after it since 0 x 4 is 0. It reads as a
    // whole file, so the refusal is about the size and not about missing data.
    WriteFile(dir / "empty.pgm", Bytes{'P', '5', ' ', '0', ' ', '4', ' ', '2', '5', '5', '\n'});
    struct Case {
        std::vector<std::string> args;
        const char* says;  // a part of the one line on standard error
    };
    const std::vector<Case> cases = {
        {{"turn", "45", "in.pgm", "out.pgm"}, "the turn must be 90, 180 or 270 (degrees clockwise), not '45'"},
        {{"turn", "90.0", "in.pgm", "out.pgm"}, "not '90.0'"},
        {{"turn", "360", "in.pgm", "out.pgm"}, "not '360'"},
        {{"turn", "in.pgm", "out.pgm"}, "turn takes more arguments (usage: kelimage turn 90|180|270 IN OUT)"},
        {{"turn", "90", "", "out.pgm"}, "IN is empty"},
        {{"turn", "90", "in.pgm", ""}, "OUT is empty"},
        {{"turn", "90", "missing.pgm", "out.pgm"}, "missing.pgm"},
        {{"turn", "180", "in.pgm", "out.ppm"}, "out.ppm"},
        {{"turn", "270", "empty.pgm", "out.pgm"}, "can't turn an empty picture (0 x 4)"},
        {{"flip", "in.pgm", "out.pgm", "x"}, "flip takes fewer arguments"},
        {{"flip", "empty.pgm", "out.pgm"}, "can't flip an empty picture"},
        {{"flip", "in.pgm", "out.pgm", "--format", "gif"}, "unknown format 'gif'"},
        {{"flip", "in.pgm", "out.pgm", "-j", "0"}, "--jobs must be a whole number from 1"},
    };
    // The directory is shared by the cases, so a file left behind by one would fail those after it
    // too.
    for (const Case& c : cases) {
        std::string line;
        for (const auto& word : c.args) line += "'" + word + "' ";
        SCOPED_TRACE(line);
        // The arguments go as a list, with no shell script between, so the empty IN and OUT arrive
        // as real empty arguments.
        const auto run = RunProgram(kTool, c.args, dir.path());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Counting newlines proves both that the message ends its line and that nothing follows
        // it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(testsupport::FileExists(dir / "out.pgm"));
        // One case asks for out.ppm from a grey picture, so both names have to be looked for.
        EXPECT_FALSE(testsupport::FileExists(dir / "out.ppm"));
    }
}

TEST(CliTurns, HelpAndUsageNameTheCommands) {
    // Help asked for is an answer, not a mistake, so it is looked for on standard output.
    const auto usage = RunProgram(kTool, {"--help"}, ".");
    EXPECT_NE(usage.out.find("  turn 90|180|270 IN OUT"), std::string::npos) << usage.out;
    EXPECT_NE(usage.out.find("  flip IN OUT"), std::string::npos) << usage.out;
    for (const char* command : {"turn", "flip"}) {
        const auto help = RunProgram(kTool, {command, "--help"}, ".");
        EXPECT_EQ(help.exitCode, 0);
        // rfind with a start of 0 can match only at the very beginning, so this asks that the help
        // open with the command's own usage line.
        EXPECT_EQ(help.out.rfind(std::string("usage: kelimage ") + command, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--jobs"), std::string::npos);
    }
}

}  // namespace
