// The picture commands reading an 8-bit binary PGM or PPM file where it
// lies (mapped) rather than decoded into memory, run as a user runs them:
// the same bytes as from a pipe (which is decoded), a file that shrinks or
// grows while it is read (changed at an exact write of the output, by the
// preloaded stop_fault) refused in one line with nothing written, and the
// memory of mirror and crop below that of a copy of their input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kTool = KELIMAGE_CLI_EXE;

testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    const std::string setup = "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; ";
    return RunProgram("/bin/sh", {"-c", setup + script}, dir.path());
}

// A binary PGM or PPM of random samples, with `tail` bytes after its raster.
Bytes Pnm(bool colour, int w, int h, unsigned seed, const std::string& comment = "", size_t tail = 0) {
    const std::string header = std::string(colour ? "P6" : "P5") + "\n" + comment + std::to_string(w) + " " +
                               std::to_string(h) + "\n255\n";
    Bytes bytes(header.begin(), header.end());
    const Bytes raster = testsupport::RandomBytes(static_cast<size_t>(w) * h * (colour ? 3 : 1) + tail, seed);
    bytes.insert(bytes.end(), raster.begin(), raster.end());
    return bytes;
}

long PeakKiB(const TempDir& dir) {
    const Bytes peak = ReadFile(dir / "peak");
    return std::atol(std::string(peak.begin(), peak.end()).c_str());
}

// Each command with the file operands IN and OUT where they go.
struct Command {
    const char* before;  // the command (and a turn's angle)
    const char* after;   // what follows the files
    bool every = false;  // run on every picture, not only the large colour one
    int least = 1;       // the smallest side of a picture it takes
};

const std::vector<Command> kCommands = {
    {"rotate", "30", true},  {"rotate", "-90"}, {"rotate", "-137"},
    {"mirror", "", true},    {"turn 90", "", true},
    {"flip", ""},            {"crop", "-3 -2 60 41", true}, {"crop", "2 17 5000 30", false, 43},
    {"crop", "100 300 499 380", false, 400},        {"resize", "31 17 --mean"},
};

TEST(CliMapped, AFileGivesThePipesBytes) {
    TempDir dir;
    struct Picture {
        const char* name;
        bool colour;
        int w, h;
        std::string comment;
        size_t tail;
    };
    // One pixel, odd sides, a comment in the header, bytes after the raster,
    // and pictures of many bands, whose rows mirror and crop let go; the
    // large colour one through every command, written to a file and to
    // standard output.
    const std::vector<Picture> pictures = {
        {"big.ppm", true, 601, 503, "", 0},   {"dot.ppm", true, 1, 1, "", 0},
        {"odd.pgm", false, 67, 45, "# a comment\n", 0}, {"tail.ppm", true, 61, 43, "", 1000},
        {"big.pgm", false, 1203, 701, "", 7},
    };
    unsigned seed = 11;
    for (const Picture& p : pictures)
        WriteFile(dir / p.name, Pnm(p.colour, p.w, p.h, seed++, p.comment, p.tail));
    for (const Picture& p : pictures) {
        const bool first = &p == &pictures.front();
        const std::string ext = p.colour ? ".ppm" : ".pgm";
        for (const Command& c : kCommands) {
            if (std::min(p.w, p.h) < c.least || (!first && !c.every)) continue;
            SCOPED_TRACE(std::string(c.before) + " " + p.name + " " + c.after);
            const std::string tail = std::string(" ") + c.after + " -j 3";
            const auto result = Shell(dir, std::string("rm -f file* pipe* stdout*; kelimage ") + c.before + " " +
                                               p.name + " file" + ext + tail + " && cat " + p.name + " | kelimage " +
                                               c.before + " - pipe" + ext + tail +
                                               (first ? std::string(" && kelimage ") + c.before + " " + p.name +
                                                            " - " + tail + " > stdout" + ext
                                                      : std::string()));
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            const Bytes file = ReadFile(dir / ("file" + ext));
            EXPECT_GT(file.size(), 10u);
            EXPECT_TRUE(file == ReadFile(dir / ("pipe" + ext)));
            if (first) {
                EXPECT_TRUE(file == ReadFile(dir / ("stdout" + ext)));
            }
        }
    }
}

// A file that shrinks under the mapping would end the tool with SIGBUS;
// one that shrinks or grows is reported as changed instead, on one line,
// and no output is left. The file changes at the first write of the output,
// while bands that read the input are still to be made (ring slots are
// freed only by writing): -j 1 makes one band at a time, -j 3 at most six
// ahead of the writer.
TEST(CliMapped, AFileChangedWhileReadIsRefusedNotACrash) {
    if (!testsupport::TakesPreloadedLibraries(kTool)) GTEST_SKIP() << "the tool loads no preloaded library";
    TempDir dir;
    const Bytes picture = Pnm(true, 640, 480, 5);
    const std::vector<Command> commands = {{"rotate", "30"}, {"rotate", "90"}, {"turn 90", ""},
                                           {"mirror", ""},   {"flip", ""},     {"crop", "10 200 600 470"}};
    struct Change {
        long length;
        const char* jobs;
    };
    // Cut to nothing on one thread and on three, grown by a byte.
    const std::vector<Change> changes = {{0, "-j 1"}, {0, "-j 3"}, {static_cast<long>(picture.size()) + 1, "-j 3"}};
    for (const Change& change : changes) {
        for (const Command& c : commands) {
            const std::string length = std::to_string(change.length);
            SCOPED_TRACE(std::string(c.before) + " " + c.after + " " + change.jobs + " to " + length);
            WriteFile(dir / "in.ppm", picture);
            const auto result =
                Shell(dir, "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 STOP_FAULT_TRUNCATE=" + length +
                               ":in.ppm STOP_FAULT_CALL=write STOP_FAULT_AT=1 LD_PRELOAD=" +
                               testsupport::Quote(STOP_FAULT_LIB) + " kelimage " + c.before + " in.ppm out.ppm " +
                               c.after + " " + change.jobs);
            EXPECT_EQ(result.exitCode, 2) << result.err;
            EXPECT_EQ(result.err,
                      "kelimage: can't read in.ppm (binary PPM): it changed while it was read (now " + length + " bytes)\n");
            EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"in.ppm"});
        }
    }
}

// Mirror and crop hold a few bands of their input and output, not a copy of
// either: less than the input's raster in all, where a copy of it alone is
// that much.
TEST(CliMapped, MirrorAndCropHoldLessThanTheirInput) {
    TempDir dir;
    const int w = 4000, h = 4000;
    WriteFile(dir / "in.ppm", Pnm(true, w, h, 9));
    const long rasterKiB = static_cast<long>(w) * h * 3 / 1024;
    for (const std::string command : {"mirror in.ppm out.ppm", "crop in.ppm out.ppm 100 100 3899 3899"}) {
        SCOPED_TRACE(command);
        const auto result =
            Shell(dir, testsupport::CommandLine(PEAK_MEMORY_EXE) + " peak " + testsupport::CommandLine(kTool) + " " +
                           command + " -j 2");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_GT(PeakKiB(dir), 0);
        EXPECT_LT(PeakKiB(dir), rasterKiB) << "KiB";
    }
}

}  // namespace
