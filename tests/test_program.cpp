// The lumbrook program as a user runs it: a real stream in a fresh
// directory, standard input from a file or a pipe, and its files, output
// and exit code checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KnownGroups.h"
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A frame is 320 x 240 pixels at two bytes each: every four stream bytes form a group that yields
// two RGB pixels, so a frame holds 38400 groups and becomes 230400 picture bytes.
constexpr size_t kFrameBytes = 153600;
const std::string kGreeting = "Hello from MFC!\n";

class Program : public testing::Test {
protected:
    // The defaults give the program an empty standard input, so it meets end of file at once
    // instead of waiting for a typed line.
    testsupport::RunResult Run(const std::string& input = "", const std::vector<std::string>& args = {}) {
        const std::string stdinPath = dir / "stdin.txt";
        WriteFile(stdinPath, input);
        auto result = RunProgram(LUMBROOK_EXE, args, dir.path(), stdinPath);
        // The input file lives in the program's own working directory, so it is removed again to
        // leave only the test's files and what the program wrote.
        std::remove(stdinPath.c_str());
        return result;
    }
    void WriteStream(const Bytes& bytes) { WriteFile(dir / "stream.yuv", bytes); }
    std::vector<std::string> Pictures() {
        std::vector<std::string> names;
        for (const auto& n : ListDir(dir.path()))
            if (n.rfind("rgb_", 0) == 0) names.push_back(n);
        return names;
    }

    TempDir dir;
};

// A uniform fill makes each group of a frame the same; the default 128 converts to pixels of 128,
// 127, 128. A nonzero extraBytes appends the start of a frame that is never completed.
Bytes Frames(size_t count, size_t extraBytes = 0, unsigned char fill = 128) {
    return Bytes(count * kFrameBytes + extraBytes, fill);
}

TEST_F(Program, ConvertsEveryGroupByTheFormula) {
    // One frame made of the worked groups, repeated across the frame.
    const auto& groups = testsupport::kKnownGroups;
    // The number of worked groups comes from the table itself, so a group added there is tested
    // here without further change.
    const size_t kinds = sizeof groups / sizeof groups[0];
    Bytes stream;
    // This header is 3 + 8 + 4 = 15 bytes long, which is where the offset 15 below and the picture
    // size 15 + 230400 = 230415 come from.
    std::string header = "P6\n320 240\n255\n";
    Bytes expected(header.begin(), header.end());
    for (size_t g = 0; g < kFrameBytes / 4; ++g) {
        const auto& c = groups[g % kinds];
        stream.insert(stream.end(), c.group, c.group + 4);
        expected.insert(expected.end(), c.rgb, c.rgb + 6);
    }
    WriteStream(stream);

    const auto result = Run("\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "1\n" + kGreeting);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(Pictures(), std::vector<std::string>{"rgb_0001.ppm"});
    const Bytes picture = ReadFile(dir / "rgb_0001.ppm");
    // This has to stop the test on a mismatch, because the loop below reads the picture up to that
    // size through raw pointers.
    ASSERT_EQ(picture.size(), 230415u);
    for (size_t g = 0; g < kFrameBytes / 4; ++g) {
        const unsigned char* got = picture.data() + 15 + 6 * g;
        const unsigned char* want = expected.data() + 15 + 6 * g;
        // Only the first wrong group is reported; a fault in the formula could otherwise produce
        // up to 38400 failures.
        if (!std::equal(want, want + 6, got)) {
            ADD_FAILURE() << "group " << g << " (worked group " << g % kinds << ") converts wrongly";
            break;
        }
    }
    // The loop above starts behind the header, so this comparison is what checks the header bytes
    // too.
    EXPECT_TRUE(picture == expected);
}

TEST_F(Program, WholeFramesOnly) {
    struct StreamCase {
        const char* what;
        size_t frames, extra;
        std::string out;
    };
    const StreamCase cases[] = {
        {"empty stream", 0, 0, kGreeting},
        {"100 bytes, less than a frame", 0, 100, kGreeting},
        {"one byte short of a frame", 0, kFrameBytes - 1, kGreeting},
        {"two frames and 100 bytes", 2, 100, "1\n2\n" + kGreeting},
        {"three whole frames", 3, 0, "1\n2\n3\n" + kGreeting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory; pictures left by a case with more frames would
        // otherwise spoil the listing of the next.
        TempDir fresh;
        WriteFile(fresh / "stream.yuv", Frames(c.frames, c.extra));
        const auto result = RunProgram(LUMBROOK_EXE, {}, fresh.path());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        std::vector<std::string> expected = {"stream.yuv"};
        for (size_t f = 1; f <= c.frames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "rgb_%04zu.ppm", f);
            expected.push_back(name);
        }
        // The comparison relies on ListDir returning sorted names. As "rgb_" sorts before
        // "stream.yuv", expected[f - 1] is then the name of picture f, which the size check below
        // uses.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ListDir(fresh.path()), expected);
        for (size_t f = 1; f <= c.frames; ++f) EXPECT_EQ(ReadFile(fresh / expected[f - 1]).size(), 230415u);
    }
}

TEST_F(Program, FramesAreConvertedIndependently) {
    Bytes stream = Frames(2);
    std::fill(stream.begin() + kFrameBytes, stream.end(), 0);  // frame 2: U = V = Y = 0
    WriteStream(stream);
    ASSERT_EQ(Run().exitCode, 0);
    const Bytes first = ReadFile(dir / "rgb_0001.ppm");
    const Bytes second = ReadFile(dir / "rgb_0002.ppm");
    EXPECT_EQ(std::vector<int>(first.begin() + 15, first.begin() + 18), (std::vector<int>{128, 127, 128}));
    // The last pixel of the second picture is taken, so the zero groups must have been converted
    // right up to the end of the stream. With all inputs 0 only green is nonzero, at 135.
    EXPECT_EQ(std::vector<int>(second.end() - 3, second.end()), (std::vector<int>{0, 135, 0}));
}

TEST_F(Program, AnUnsavablePictureIsReportedAndTheConversionGoesOn) {
    WriteStream(Frames(3));
    ASSERT_EQ(::mkdir((dir / "rgb_0002.ppm").c_str(), 0755), 0);  // root ignores permissions; a directory stops it
    const auto result = Run();
    EXPECT_EQ(result.exitCode, 0);
    // The frame number is printed before the picture is saved, so the 2 still appears and the
    // failure line follows it.
    EXPECT_EQ(result.out, "1\n2\nSaveKelImagePPM: can't save rgb_0002.ppm\n3\n" + kGreeting);
    EXPECT_EQ(ReadFile(dir / "rgb_0001.ppm").size(), 230415u);
    EXPECT_EQ(ReadFile(dir / "rgb_0003.ppm").size(), 230415u);
}

// A picture that cannot be written in full is reported and leaves nothing
// under its name, so that no reader later takes a cut-off file for a
// picture. The writes are cut short by a file-size limit (each picture of
// 230415 bytes stops at 153600), with SIGXFSZ ignored by the program's
// parent or left at its default.
TEST_F(Program, PicturesCutShortAreReportedAndRemoved) {
    for (const std::string signal : {"trap '' XFSZ; ", "ulimit -c 0; "}) {
        SCOPED_TRACE(signal);
        WriteStream(Frames(3));
        WriteFile(dir / "rgb_0002.ppm", Bytes(400000, 7));  // an older, longer file, truncated then cut
        const std::string program = testsupport::CommandLine(LUMBROOK_EXE);  // under an emulator, its words first
        const auto result = RunProgram("/bin/sh", {"-c", signal + "ulimit -f 300; exec " + program}, dir.path(), "");
        EXPECT_EQ(result.exitCode, 0);
        std::string expected;
        for (const char* n : {"1", "2", "3"}) expected += std::string(n) + "\nSaveKelImagePPM: can't save rgb_000" + n + ".ppm\n";
        EXPECT_EQ(result.out, expected + kGreeting);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(Pictures(), std::vector<std::string>{});
    }
}

// The same on a real full file system, where one can be mounted (a small
// tmpfs; needs the privilege to mount): the pictures that fit are whole,
// the first that does not fit and every later one are reported and absent.
TEST_F(Program, AFullDiskLeavesOnlyWholePictures) {
    const std::string mountPoint = dir / "small";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    // The size is 1572864 bytes; the stream takes 768000 of them and leaves 804864, enough for
    // three pictures of 230415 bytes but not four.
    if (std::system(("mount -t tmpfs -o size=1536k tmpfs " + mountPoint + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const size_t frames = 5;  // 768000 bytes of stream, room for about three pictures
    WriteFile(mountPoint + "/stream.yuv", Frames(frames));
    const auto result = RunProgram(LUMBROOK_EXE, {}, mountPoint);
    std::vector<std::string> pictures;
    for (const auto& n : ListDir(mountPoint))
        if (n.rfind("rgb_", 0) == 0) pictures.push_back(n);
    // Names and sizes are collected while the file system is still mounted, because its files are
    // out of reach after umount.
    std::vector<size_t> sizes;
    for (const auto& n : pictures) sizes.push_back(ReadFile(mountPoint + "/" + n).size());
    // Unmounting comes before the first check that can end the test, so a failure below does not
    // leave the mount behind.
    EXPECT_EQ(std::system(("umount " + mountPoint).c_str()), 0);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_GE(pictures.size(), 1u);
    // Together with the check above, this makes sure the run saw both a picture that fitted and
    // one that did not; otherwise the loop below would leave one of its branches untested.
    ASSERT_LT(pictures.size(), frames);
    std::string expected;
    for (size_t f = 1; f <= frames; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "rgb_%04zu.ppm", f);
        expected += std::to_string(f) + "\n";
        // The saved pictures must be the first ones without a gap: with two saved, they are 1 and
        // 2, and frames 3 to 5 each add a failure line.
        if (f <= pictures.size()) {
            EXPECT_EQ(pictures[f - 1], name);
            EXPECT_EQ(sizes[f - 1], 230415u);
        } else {
            expected += std::string("SaveKelImagePPM: can't save ") + name + "\n";
        }
    }
    EXPECT_EQ(result.out, expected + kGreeting);
}

// A stream whose frame f (from 1) is made of worked group f - 1 alone, and
// the picture that frame gives, so that every picture shows which frame
// it was made of.
Bytes WorkedFrame(size_t f) {
    const auto& g = testsupport::kKnownGroups[(f - 1) % (sizeof testsupport::kKnownGroups / sizeof testsupport::kKnownGroups[0])];
    Bytes frame;
    for (size_t i = 0; i < kFrameBytes / 4; ++i) frame.insert(frame.end(), g.group, g.group + 4);
    return frame;
}
Bytes WorkedPicture(size_t f) {
    const auto& g = testsupport::kKnownGroups[(f - 1) % (sizeof testsupport::kKnownGroups / sizeof testsupport::kKnownGroups[0])];
    const std::string header = "P6\n320 240\n255\n";
    Bytes picture(header.begin(), header.end());
    for (size_t i = 0; i < kFrameBytes / 4; ++i) picture.insert(picture.end(), g.rgb, g.rgb + 6);
    return picture;
}
std::string PictureFileName(size_t f) {
    char name[32];
    std::snprintf(name, sizeof name, "rgb_%04zu.ppm", f);
    return name;
}

// Frames are converted while the pictures before them are written: every
// picture is still its own frame's, whole, and the lines and messages come
// in the order of the frames, whichever picture fails and however (a name
// that is a directory: the open fails; a name linked to /dev/full: the
// write fails), up to a stream that ends inside a frame.
TEST_F(Program, PicturesAndMessagesKeepTheOrderOfTheFrames) {
    struct RunCase {
        const char* what;
        size_t frames;
        size_t tail;                     // bytes of a frame cut short at the end
        std::vector<size_t> directories;  // pictures whose names are directories
        std::vector<size_t> full;         // pictures whose names link to /dev/full
    };
    const RunCase cases[] = {
        {"twelve frames", 12, 0, {}, {}},
        {"a frame cut short after eleven", 11, kFrameBytes / 2 + 1, {}, {}},
        {"a directory, then a full device, then a directory", 9, 0, {3}, {5, 6}},
        {"the last picture fails, and the stream is cut", 7, 100, {1}, {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fresh;
        Bytes stream;
        for (size_t f = 1; f <= c.frames; ++f) {
            const Bytes frame = WorkedFrame(f);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        const Bytes next = WorkedFrame(c.frames + 1);
        stream.insert(stream.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(c.tail));
        WriteFile(fresh / "stream.yuv", stream);
        const auto among = [](const std::vector<size_t>& list, size_t f) { return std::find(list.begin(), list.end(), f) != list.end(); };
        for (size_t f : c.directories) ASSERT_EQ(::mkdir((fresh / PictureFileName(f)).c_str(), 0755), 0);
        for (size_t f : c.full) ASSERT_EQ(::symlink("/dev/full", (fresh / PictureFileName(f)).c_str()), 0);

        const auto result = RunProgram(LUMBROOK_EXE, {}, fresh.path());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        std::string expected;
        for (size_t f = 1; f <= c.frames; ++f) {
            expected += std::to_string(f) + "\n";
            if (among(c.directories, f) || among(c.full, f)) expected += "SaveKelImagePPM: can't save " + PictureFileName(f) + "\n";
        }
        EXPECT_EQ(result.out, expected + kGreeting);
        for (size_t f = 1; f <= c.frames + 1; ++f) {
            SCOPED_TRACE(PictureFileName(f));
            const std::string path = fresh / PictureFileName(f);
            struct stat st;
            if (among(c.directories, f)) {
                EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            } else if (among(c.full, f)) {
                EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));  // the device's link stays
            } else if (f > c.frames) {
                EXPECT_FALSE(testsupport::FileExists(path));  // no picture of the part of a frame
            } else {
                EXPECT_TRUE(ReadFile(path) == WorkedPicture(f)) << "not frame " << f << "'s picture, whole";
            }
        }
    }
}

TEST_F(Program, AMissingOrUnreadableStreamIsReportedThenGreets) {
    const std::string expected = "ConvertStream: can't open stream.yuv\n" + kGreeting;
    auto result = Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, expected);

    // On Linux a directory can be opened for reading although reading from it fails, so this
    // covers a stream that exists but yields no data. The same message is expected as for a
    // missing one.
    ASSERT_EQ(::mkdir((dir / "stream.yuv").c_str(), 0755), 0);
    result = Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(Pictures(), std::vector<std::string>{});
}

TEST_F(Program, ArgumentsAndTypedLinesChangeNothing) {
    WriteStream(Frames(1));
    const struct {
        std::string input;
        std::vector<std::string> args;
    } runs[] = {
        {"", {}},                                   // standard input at end of file
        {"\n", {}},                                 // Enter
        {"several words typed\nand more\n", {}},    // a typed line, then another
        {"\n", {"--help", "stream.yuv", "-o", "x"}},
    };
    // All runs share one directory, so each later run writes over the picture of the one before,
    // and a single picture must remain at the end.
    for (const auto& r : runs) {
        SCOPED_TRACE(r.input);
        const auto result = Run(r.input, r.args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "1\n" + kGreeting);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(Pictures(), std::vector<std::string>{"rgb_0001.ppm"});
}

// The whole text of a file.
std::string Contents(const std::string& path) {
    // A file that does not exist yet counts as empty, which lets a test poll for output before the
    // child process has created it.
    if (!testsupport::FileExists(path)) return "";
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(Program, GreetsOnlyAfterEnter) {
    WriteStream(Frames(2));
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const std::string outPath = dir / "stdout.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(input[1]);
        ::dup2(input[0], 0);
        // Standard output goes to a file the parent can poll. Stdio buffers files in full by
        // default, so the frame lines show up early only if they are flushed before the wait.
        FILE* out = std::freopen(outPath.c_str(), "w", stdout);
        // The child leaves through _exit so that it does not run the exit handlers or flush the
        // buffers copied from the test process. Code 126 marks a failed set-up, 127 a failed
        // start.
        if (out == nullptr || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
        testsupport::ExecProgram(LUMBROOK_EXE, {});
        ::_exit(127);
    }
    ::close(input[0]);
    // The frame lines come out at once; then the program waits for Enter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline only keeps a silent program from hanging the test; if it passes, the comparison
    // after the loop reports what is missing.
    while (Contents(outPath) != "1\n2\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pause gives a program that does not wait the time to greet or exit, which the next two
    // checks would notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Contents(outPath), "1\n2\n");
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs, and its process id once it has
    // ended.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program did not wait for input";

    ASSERT_EQ(::write(input[1], "ok\n", 3), 3);
    ::close(input[1]);
    // This wait blocks until the child has ended, so the output file is complete when it is
    // compared below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Contents(outPath), "1\n2\n" + kGreeting);
}

TEST_F(Program, FailedFrameworkStartUpEndsWithCodeOneAndNothingElse) {
    WriteStream(Frames(2));
    // Every open of the stream shows up as an event on this watch.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch is added after the stream was written, so the test's own open and writes are not
    // among the events.
    ASSERT_GE(::inotify_add_watch(watch, (dir / "stream.yuv").c_str(), IN_OPEN | IN_ACCESS), 0);

    // Run would put its input file into the directory; /dev/null keeps the listing below down to
    // the stream alone.
    const std::string stdinPath = "/dev/null";
    const auto result = RunProgram(LUMBROOK_INITFAIL_EXE, {}, dir.path(), stdinPath);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Fatal Error: MFC initialization failed\n");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"stream.yuv"});

    char events[4096];
    // The descriptor is non-blocking, so a read with no event queued fails at once with -1 instead
    // of waiting.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "stream.yuv was opened";
    ::close(watch);

    // The watch does see an open: the normal program reads the stream.
    const int control = ::inotify_init1(IN_NONBLOCK);
    // Without this control a watch that never reports anything would let the check above pass
    // unnoticed.
    ASSERT_GE(::inotify_add_watch(control, (dir / "stream.yuv").c_str(), IN_OPEN), 0);
    ASSERT_EQ(RunProgram(LUMBROOK_EXE, {}, dir.path()).exitCode, 0);
    EXPECT_GT(::read(control, events, sizeof events), 0);
    ::close(control);
}

TEST(SampleStream, ConvertsTheGeneratedTestPattern) {
    TempDir dir;
    auto made = RunProgram(MAKE_STREAM_EXE, {"stream.yuv", "4"}, dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // This ties the generator's frame size to the one used here: 4 x 153600 = 614400 bytes.
    EXPECT_EQ(ReadFile(dir / "stream.yuv").size(), 4 * kFrameBytes);
    const auto result = RunProgram(LUMBROOK_EXE, {}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "1\n2\n3\n4\n" + kGreeting);
    // The pattern moves: consecutive pictures differ.
    EXPECT_NE(ReadFile(dir / "rgb_0001.ppm"), ReadFile(dir / "rgb_0002.ppm"));

    // A frame count that is not a number must be refused with code 2 and an error text that
    // mentions FRAMES.
    const auto bad = RunProgram(MAKE_STREAM_EXE, {"x.yuv", "many"}, dir.path());
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("FRAMES"), std::string::npos);
}

}  // namespace
