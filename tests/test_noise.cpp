// The noise meter, run by a probe program that owns one meter of static
// storage as the lumbrook program does, in a directory with a real stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr size_t kFrameBytes = 153600;

// A frame whose luma bytes are all `y` and whose chroma bytes are `u`, `v`.
Bytes Frame(unsigned char y, unsigned char u = 128, unsigned char v = 128) {
    Bytes frame(kFrameBytes);
    for (size_t g = 0; g < kFrameBytes; g += 4) {
        frame[g] = u;
        frame[g + 1] = y;
        frame[g + 2] = v;
        frame[g + 3] = y;
    }
    return frame;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> Measure(const Bytes& stream) {
    TempDir dir;
    WriteFile(dir / "stream.yuv", stream);
    const auto result = RunProgram(NOISE_PROBE_EXE, {}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of one frame: its counter, then the means of pixels 0 to 4.
std::vector<std::string> FrameLines(int counter, const std::string& mean) {
    return {std::to_string(counter), mean, mean, mean, mean, mean};
}

TEST(NoiseMeter, AlternatingFramesShowTheSinglePrecisionTotal) {
    std::vector<Bytes> frames;
    for (int f = 0; f < 10; ++f) frames.push_back(Frame(f % 2 == 0 ? 100 : 110));
    const auto lines = Measure(Concat(frames));
    const char* means[] = {"10", "21", "31", "42", "52", "63", "73", "84", "94", "105"};
    std::vector<std::string> expected;
    for (int k = 0; k < 10; ++k) {
        const auto frame = FrameLines(k, means[k]);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    expected.push_back("24.8738");  // 25 in exact arithmetic
    EXPECT_EQ(lines, expected);
}

TEST(NoiseMeter, UsesTheFirstTenWholeFramesOnly) {
    struct StreamCase {
        const char* what;
        int frames;
        size_t extra;
        size_t lines;
        std::string noise;
    };
    const StreamCase cases[] = {
        {"empty stream", 0, 0, 1, "0"},
        {"ten identical frames", 10, 0, 61, "0"},
        {"twelve frames: two more are never used", 12, 0, 61, "0"},
        {"a partial frame only", 0, kFrameBytes - 1, 1, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> frames(static_cast<size_t>(c.frames), Frame(77));
        frames.push_back(Bytes(c.extra, 9));
        const auto lines = Measure(Concat(frames));
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.back(), c.noise);
        if (c.frames >= 10) {
            EXPECT_EQ(lines[54], "9");
            EXPECT_EQ(lines[55], "77");
        }
    }
}

TEST(NoiseMeter, MissingSlotsCountAsZero) {
    // Three frames of luma 50 and 1000 bytes: counters 0 to 2, then the
    // noise over all ten slots, seven of them still zero. Each pixel's mean
    // is 15; three samples deviate by 35 and seven by 15: 525 in exact
    // arithmetic, 525.03 with the total rounded to a float at every step.
    const auto lines = Measure(Concat({Frame(50), Frame(50), Frame(50), Bytes(1000, 50)}));
    std::vector<std::string> expected;
    const char* means[] = {"5", "10", "15"};
    for (int k = 0; k < 3; ++k) {
        const auto frame = FrameLines(k, means[k]);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    expected.push_back("525.03");
    EXPECT_EQ(lines, expected);
}

TEST(NoiseMeter, ReadsOnlyTheLuma) {
    std::vector<Bytes> a, b;
    for (int f = 0; f < 10; ++f) {
        a.push_back(Frame(static_cast<unsigned char>(60 + 3 * f), 0, 255));
        b.push_back(Frame(static_cast<unsigned char>(60 + 3 * f), static_cast<unsigned char>(f * 20), 7));
    }
    const auto first = Measure(Concat(a));
    EXPECT_EQ(first.size(), 61u);
    EXPECT_EQ(first, Measure(Concat(b)));
}

TEST(NoiseMeter, PerPixelMeansFollowPixelOrder) {
    // Pixel i of every frame has luma i (mod 256): the five means printed are
    // those of pixels 0 to 4.
    Bytes frame(kFrameBytes);
    for (size_t g = 0; g < kFrameBytes / 4; ++g) {
        frame[4 * g + 1] = static_cast<unsigned char>(2 * g);
        frame[4 * g + 3] = static_cast<unsigned char>(2 * g + 1);
    }
    const auto lines = Measure(Concat(std::vector<Bytes>(10, frame)));
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 55, lines.begin() + 60),
              (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 6),
              (std::vector<std::string>{"0", "0.1", "0.2", "0.3", "0.4"}));
    EXPECT_EQ(lines.back(), "0");
}

TEST(NoiseMeter, AMissingOrUnreadableStreamIsReportedAndNothingElse) {
    TempDir dir;
    auto result = RunProgram(NOISE_PROBE_EXE, {}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "MeasureNoise: can't open stream.yuv\n");

    ASSERT_EQ(::mkdir((dir / "stream.yuv").c_str(), 0755), 0);
    result = RunProgram(NOISE_PROBE_EXE, {}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "MeasureNoise: can't open stream.yuv\n");
}

}  // namespace
