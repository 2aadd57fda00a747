// kelimage noise with a stream, run as a user runs it: the meter's figure
// where the meter measures the same, the per-plane figures against a
// direct computation, the map, every error.
#include <gtest/gtest.h>
#if KELIMAGE_TEST_PNG
#include <spng.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::Quote;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The number after "KEY": at or after `from` in a JSON text.
double JsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    // The pattern includes both quotes and the colon, so a key that is the tail of a longer one
    // does not match: "variance" is not found inside "mean_variance". The first match at or after
    // `from` wins, so where a key repeats, the caller chooses the object by passing its position.
    const size_t at = json.find("\"" + key + "\": ", from);
    EXPECT_NE(at, std::string::npos) << key;
    // NAN compares unequal to everything, itself included, so a caller's comparison fails as well
    // when the key is missing.
    if (at == std::string::npos) return NAN;
    // The 4 covers two quotes, the colon and the space: for "width" the number starts 9 characters
    // after the match. strtod stops at the comma or brace that follows the number.
    return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// googletest builds a new fixture for each test, so each one starts in a directory of its own. Run
// and Shell both start there, which is why the tests give bare file names. Run hands the arguments
// over as a list; Shell is for commands that need a pipe, a redirection or an environment
// variable.
class Noise : public testing::Test {
public:
    RunResult Run(const std::vector<std::string>& args) { return RunProgram(KELIMAGE_CLI_EXE, args, dir.path()); }
    RunResult Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Exe() const { return testsupport::CommandLine(KELIMAGE_CLI_EXE); }
    TempDir dir;
};

// The figures straight from their definition, for a small stream.
struct PlaneFigures {
    double meanVariance;
    // Indexes into `variance`, not variances: the pixel at (x, y) has index y * plane width + x.
    size_t least, most;
    std::vector<double> variance;
};

// Works out one plane of a packed stream with two bytes per pixel. `offset` is the plane's first
// byte in a frame and `step` the distance between its samples: 2 for luma, 4 for chroma. `single`
// selects which of two totals gives the mean variance. The stream must hold at least `frames`
// whole frames, since nothing here checks its length.
PlaneFigures Direct(const Bytes& stream, int w, int h, int frames, size_t offset, size_t step, bool single) {
    // A step of 2 gives one sample per pixel, otherwise there is one per two pixels. A 6 x 3 frame
    // has 36 bytes, with 18 luma samples and 9 of each chroma plane.
    const size_t pixels = static_cast<size_t>(w) * h / (step == 2 ? 1 : 2);
    const size_t frameBytes = static_cast<size_t>(w) * h * 2;
    PlaneFigures p{};
    p.variance.assign(pixels, 0);
    std::vector<float> mean(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        float sum = 0;
        // The addition is done in double and then narrowed to float, and the mean below is
        // narrowed again after its division. The deviations start from that rounded mean, so
        // keeping it in double would change the last digits of the figures.
        for (int f = 0; f < frames; ++f) sum = static_cast<float>(static_cast<double>(sum) + stream[f * frameBytes + offset + i * step]);
        mean[i] = static_cast<float>(static_cast<double>(sum) / frames);
    }
    float floatTotal = 0;
    double doubleTotal = 0;
    // Frames are the outer loop and pixels the inner one. A rounded float total depends on the
    // order of its additions, so swapping the loops could change the single-precision figure.
    for (int f = 0; f < frames; ++f) {
        for (size_t i = 0; i < pixels; ++i) {
            const double d = static_cast<double>(stream[f * frameBytes + offset + i * step]) - mean[i];
            // The float total loses value once it passes 16777216, where floats lie 2 apart. With
            // ten 320 x 240 frames that deviate by 5 everywhere, 671088 additions of 25 reach
            // 16777200 exactly; the other 96912 add 24 each after rounding. That gives 19103088,
            // and divided by 768000 samples it is 24.8738 instead of 25.
            floatTotal = static_cast<float>(static_cast<double>(floatTotal) + d * d);
            doubleTotal += d * d;
            p.variance[i] += d * d;
        }
    }
    const double terms = static_cast<double>(frames) * static_cast<double>(pixels);
    // Even in single precision the division is done in double, and its result is narrowed to float
    // once.
    p.meanVariance = single ? static_cast<float>(static_cast<double>(floatTotal) / terms) : doubleTotal / terms;
    for (size_t i = 0; i < pixels; ++i) {
        p.variance[i] /= frames;
        // `least` and `most` start at 0 and never run ahead of i, so the variance compared against
        // has already been divided by `frames`. The strict comparisons keep the first pixel in row
        // order on a tie; in a plane of equal variances both stay 0.
        if (p.variance[i] < p.variance[p.least]) p.least = i;
        if (p.variance[i] > p.variance[p.most]) p.most = i;
    }
    return p;
}

// A stream of ten 320 x 240 frames whose luma is 100 and 110 in turn: 25 in
// exact arithmetic, 24.8738 with the meter's single-precision total.
Bytes AlternatingStream() {
    Bytes stream;
    for (int f = 0; f < 10; ++f) {
        Bytes frame(153600, 128);
        // Luma lies at the odd bytes of each group of four; the even bytes keep the chroma value
        // 128.
        for (size_t g = 0; g < frame.size(); g += 4) frame[g + 1] = frame[g + 3] = f % 2 == 0 ? 100 : 110;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// "Y: mean variance X, ..." gives X.
std::string LumaFigure(const std::string& out) {
    // The text searched for is 17 characters long, which is the step to `start` below. Without it
    // the result is empty and cannot equal a printed figure. If no comma follows, the rest of the
    // output is returned.
    const size_t at = out.find("Y: mean variance ");
    if (at == std::string::npos) return "";
    const size_t start = at + 17;
    return out.substr(start, out.find(',', start) - start);
}

TEST_F(Noise, TenFramesOf320x240GiveTheMetersFigure) {
    ASSERT_EQ(RunProgram(MAKE_STREAM_EXE, {"stream.yuv", "12"}, dir.path()).exitCode, 0);
    // Read into memory now, because the loop below writes each stream to the same name,
    // stream.yuv.
    const Bytes pattern = ReadFile(dir / "stream.yuv");
    const std::vector<std::pair<const char*, Bytes>> streams = {{"make_stream", pattern},
                                                                {"alternating", AlternatingStream()}};
    for (const auto& [what, stream] : streams) {
        SCOPED_TRACE(what);
        WriteFile(dir / "stream.yuv", stream);
        const auto meter = Run({"noise"});
        ASSERT_EQ(meter.exitCode, 0);
        // The search starts at the last character but one, so it passes over the final newline and
        // finds the one before the last line. From "77\n24.8738\n" this takes "24.8738\n", and the
        // next line drops the newline.
        const std::string meterLine = meter.out.substr(meter.out.rfind('\n', meter.out.size() - 2) + 1);
        const std::string expected = meterLine.substr(0, meterLine.size() - 1);
        // The same stream by name, through a pipe and as a redirected file. The first two give no
        // frame count, so for the stream of 12 frames they also check that the tool stops where
        // the meter does.
        for (const char* command : {"%s noise -q -s 320x240 stream.yuv", "cat stream.yuv | %s noise -q -s 320x240 -",
                                    "%s noise -q -s 320x240 --frames=10 - < stream.yuv"}) {
            char line[4096];
            std::snprintf(line, sizeof line, command, Exe().c_str());
            SCOPED_TRACE(line);
            const auto result = Shell(line);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(LumaFigure(result.out), expected) << result.out;
        }
    }
    // Relies on the loop's last stream, the alternating one, still being in stream.yuv; the JSON
    // check below does too. A stream added to the end of the list would break both.
    EXPECT_EQ(LumaFigure(Run({"noise", "-s", "320x240", "stream.yuv"}).out), "24.8738");
    // The JSON figure is the float itself, to the last bit (nine digits).
    const auto json = Run({"noise", "--json", "-s", "320x240", "stream.yuv"});
    EXPECT_EQ(static_cast<float>(JsonNumber(json.out, "mean_variance")),
              static_cast<float>(Direct(AlternatingStream(), 320, 240, 10, 1, 2, true).meanVariance));
}

TEST_F(Noise, EveryPlaneOfAnySizeAndLayoutByItsDefinition) {
    struct Case {
        int w, h, frames;
        bool yuyv;
    };
    // 1000 x 400 x 3 frames has more than the meter's 768000 samples: the
    // total is kept in double there.
    const Case cases[] = {{6, 3, 5, false}, {6, 3, 5, true}, {14, 9, 2, true}, {320, 240, 7, false}, {1000, 400, 3, true}};
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        SCOPED_TRACE(size + (c.yuyv ? " yuyv" : " uyvy"));
        // The seed comes from the size, so a failing case gets the same bytes on each run.
        std::mt19937 random(static_cast<unsigned>(c.w + c.h));
        // One frame more than is measured: a tool that ignored --frames would take it in and give
        // other figures. The bytes below range from 96 to 159.
        Bytes stream(static_cast<size_t>(c.w) * c.h * 2 * (c.frames + 1));
        for (auto& b : stream) b = static_cast<unsigned char>(random() % 64 + 96);
        WriteFile(dir / "s.yuv", stream);
        for (const char* via : {"file", "pipe"}) {
            SCOPED_TRACE(via);
            const std::string input = std::string(via) == "file" ? " s.yuv" : " - < s.yuv";
            const auto result = Shell("cat s.yuv | " + Exe() + " noise --json --planes yuv -s " + size + " --layout " +
                                      (c.yuyv ? "yuyv" : "uyvy") + " --frames " + std::to_string(c.frames) +
                                      (std::string(via) == "file" ? " s.yuv" : " -"));
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(JsonNumber(result.out, "frames"), c.frames);
            const char* names[] = {"Y", "U", "V"};
            // Byte positions in a group of four: uyvy is U Y V Y, yuyv is Y U Y V. Luma repeats
            // every 2 bytes and chroma every 4, which is the step passed to Direct.
            const size_t offsets[] = {c.yuyv ? 0u : 1u, c.yuyv ? 1u : 0u, c.yuyv ? 3u : 2u};
            for (int p = 0; p < 3; ++p) {
                SCOPED_TRACE(names[p]);
                const int planeWidth = p == 0 ? c.w : c.w / 2;
                const size_t samples = static_cast<size_t>(planeWidth) * c.h * c.frames;
                // Decided for each plane, not for the stream. In the 1000 x 400 case luma has
                // 1200000 samples and is summed in double, while U and V have 600000 each and stay
                // in single precision.
                const bool single = samples <= 768000;
                const auto expected = Direct(stream, c.w, c.h, c.frames, offsets[p], p == 0 ? 2 : 4, single);
                // The planes share their key names, so the searches below start at this position;
                // from the beginning of the text they would find the first plane's numbers each
                // time.
                const size_t at = result.out.find(std::string("\"plane\": \"") + names[p] + "\"");
                ASSERT_NE(at, std::string::npos) << result.out;
                EXPECT_EQ(JsonNumber(result.out, "width", at), planeWidth);
                // A single-precision figure is printed with the nine digits
                // that give back its float.
                const double meanVariance = JsonNumber(result.out, "mean_variance", at);
                if (single) {
                    EXPECT_EQ(static_cast<float>(meanVariance), static_cast<float>(expected.meanVariance));
                } else {
                    // Exact equality of doubles: the tool must add in the same order as Direct and
                    // print enough digits to give back the same double.
                    EXPECT_EQ(meanVariance, expected.meanVariance);
                }
                // The word has to come before the first closing brace after the plane's name, so
                // that another plane's word does not count. A missing word gives npos, the largest
                // size_t, and the comparison fails.
                EXPECT_EQ(result.out.find(single ? "\"single\"" : "\"double\"", at) < result.out.find('}', at), true);
                const size_t least = result.out.find("\"least\"", at);
                // Turns the index into a position: in a plane 6 wide, index 8 is x = 2, y = 1.
                EXPECT_EQ(JsonNumber(result.out, "x", least), static_cast<double>(expected.least % planeWidth));
                EXPECT_EQ(JsonNumber(result.out, "y", least), static_cast<double>(expected.least / planeWidth));
                EXPECT_EQ(JsonNumber(result.out, "variance", least), expected.variance[expected.least]);
                const size_t most = result.out.find("\"most\"", at);
                EXPECT_EQ(JsonNumber(result.out, "x", most), static_cast<double>(expected.most % planeWidth));
                EXPECT_EQ(JsonNumber(result.out, "y", most), static_cast<double>(expected.most / planeWidth));
                EXPECT_EQ(JsonNumber(result.out, "variance", most), expected.variance[expected.most]);
            }
        }
    }
}

TEST_F(Noise, MapShowsEachPixelsNoiseWithTheNoisiestWhite) {
    // 4 x 2, four frames: pixel (1, 0) goes 0, 100, 0, 100 (std dev 50),
    // pixel (3, 1) 0, 50, 0, 50 (25), the rest stays put.
    Bytes stream;
    for (int f = 0; f < 4; ++f) {
        Bytes frame{128, 10, 128, 0, 128, 20, 128, 30, 128, 40, 128, 50, 128, 60, 128, 0};
        // Pixel i has its luma at byte 2 * i + 1, so pixel (1, 0), index 1, is byte 3 and pixel
        // (3, 1), index 7, is byte 15.
        frame[3] = f % 2 == 0 ? 0 : 100;   // Y of pixel (1, 0)
        frame[15] = f % 2 == 0 ? 0 : 50;   // Y of pixel (3, 1)
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    WriteFile(dir / "s.yuv", stream);
    // Grey is the deviation over the largest one, times 255: 50 / 50 gives 255, and 25 / 50 gives
    // 127.5, which rounds up to 128.
    const Bytes grey = {0, 255, 0, 0, 0, 0, 0, 128};
    std::vector<const char*> maps = {"map.pgm", "map.ppm"};
#if KELIMAGE_TEST_PNG
    maps.push_back("map.png");
#endif
    for (const char* name : maps) {
        SCOPED_TRACE(name);
        const auto result = Run({"noise", "-s", "4x2", "--frames", "4", "--map", name, "s.yuv"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find(std::string("map: ") + name + ", white = 50 (temporal standard deviation, code values)\n"),
                  std::string::npos) << result.out;
        // The figures are variances while the map's scale is a standard deviation: 2500 here is
        // the square of the 50 above. Six pixels tie at 0, and the first of them is reported.
        EXPECT_NE(result.out.find("least 0 at (0, 0), most 2500 at (1, 0)"), std::string::npos) << result.out;
        const Bytes file = ReadFile(dir / name);
        const std::string extension = std::string(name).substr(4);
        if (extension == "pgm") {
            const std::string header = "P5\n4 2\n255\n";
            Bytes expected(header.begin(), header.end());
            expected.insert(expected.end(), grey.begin(), grey.end());
            EXPECT_TRUE(file == expected);
        } else if (extension == "ppm") {
            const std::string header = "P6\n4 2\n255\n";
            Bytes expected(header.begin(), header.end());
            // Three equal bytes per pixel, so the colour format shows the same grey.
            for (unsigned char g : grey) expected.insert(expected.end(), 3, g);
            EXPECT_TRUE(file == expected);
        } else {
#if KELIMAGE_TEST_PNG
            spng_ctx* ctx = spng_ctx_new(0);
            spng_set_png_buffer(ctx, file.data(), file.size());
            Bytes pixels(8);
            // Decoded to one grey byte per pixel, so the check is on the pixels and not on how
            // they were compressed. The buffer of 8 fits 4 x 2 exactly.
            EXPECT_EQ(spng_decode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_G8, 0), 0);
            spng_ctx_free(ctx);
            EXPECT_TRUE(pixels == grey);
#endif
        }
    }
    // JSON names the map and its scale.
    const auto json = Run({"noise", "-s", "4x2", "--frames", "4", "--map", "m.pgm", "--json", "s.yuv"});
    EXPECT_NE(json.out.find("\"map\": {\"file\": \"m.pgm\", \"white\": 50}"), std::string::npos) << json.out;
    // Ten identical frames: every pixel black, white = 0.
    const Bytes still(16 * 3, 77);
    WriteFile(dir / "still.yuv", still);
    const auto flat = Run({"noise", "-s", "4x2", "--frames", "3", "--map", "flat.pgm", "still.yuv"});
    EXPECT_EQ(flat.exitCode, 0);
    EXPECT_NE(flat.out.find("Y: mean variance 0, noise 0;"), std::string::npos) << flat.out;
    const Bytes black = ReadFile(dir / "flat.pgm");
    // The last eight bytes are the pixels; the header before them is left out of the check.
    EXPECT_TRUE(std::all_of(black.end() - 8, black.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(Noise, Errors) {
    Bytes one(153600, 9);
    WriteFile(dir / "one.yuv", one);
    Bytes three(3 * 153600, 9);
    WriteFile(dir / "three.yuv", three);
    Bytes trailing = three;
    trailing.resize(trailing.size() + 1000, 1);
    WriteFile(dir / "trailing.yuv", trailing);
    struct Case {
        std::string command;  // after the executable
        int exitCode;
        std::string err;      // the first line of standard error
    };
    // Each command goes through the shell, so redirections work, and options may follow the
    // stream's name. Frames passed over are taken off first: three frames with --skip 2 leave 1,
    // with --skip 9 they leave 0, and the 1000 trailing bytes never count as a frame. Ending early
    // is a note with exit 0, and asking for exactly the three frames present gives no note.
    const std::vector<Case> cases = {
        {"noise -q -s 320x240 one.yuv", 1, "kelimage: one.yuv holds 1 frame of 320x240; the noise needs at least 2"},
        {"noise -q -s 320x240 - < one.yuv", 1, "kelimage: standard input holds 1 frame of 320x240; the noise needs at least 2"},
        {"noise -q -s 320x240 - < trailing.yuv --skip 2", 1,
         "kelimage: standard input holds 1 frame of 320x240 after passing over 2; the noise needs at least 2"},
        {"noise -q -s 320x240 three.yuv --skip 2", 1, "kelimage: three.yuv holds 1 frame of 320x240 after passing over 2; the noise needs at least 2"},
        {"noise -q -s 320x240 three.yuv --skip 9", 1, "kelimage: three.yuv holds 0 frames of 320x240 after passing over 9; the noise needs at least 2"},
        {"noise -q -s 320x240 trailing.yuv", 0,
         "kelimage: ignored 1000 trailing bytes"},
        {"noise -q trailing.yuv", 2,
         "kelimage: trailing.yuv holds raw frames, and no frame size is given or in its name; give -s WxH and --layout (or "
         "name the file as cap_1280x720_nv12.yuv)"},
        {"noise -q -s 320x240 three.yuv --frames 3", 0, ""},
        {"noise -q -s 320x240 three.yuv", 0, "kelimage: three.yuv ended after 3 frames; measured those"},
        {"noise -q missing.yuv", 2, "kelimage: can't open missing.yuv: No such file or directory"},
        {"noise -q -s 320x240 .", 2, "kelimage: can't read .: Is a directory"},
        {"noise -q -s 320x240 --frames 1 three.yuv", 2, "kelimage: --frames must be a whole number of at least 2, not '1'"},
        {"noise -q -s 320x240 --planes rgb three.yuv", 2, "kelimage: --planes must be y or yuv, not 'rgb'"},
        {"noise -q -s 320x240 --map noise.jpg three.yuv", 2, "kelimage: the map 'noise.jpg' must end in .pgm, .ppm or .png"},
        {"noise -q -s 320x240 --map no/such/noise.pgm three.yuv", 2, "kelimage: the map's directory 'no/such' does not exist"},
        {"noise -q --json", 2, "kelimage: noise with options needs a STREAM ('-' for standard input)"},
        {"noise -q a.yuv b.yuv", 2, "kelimage: noise takes one STREAM, not 2 ('b.yuv' ...)"},
        {"noise -q -s 320x240 --map . three.yuv", 2, "kelimage: the map '.' must end in .pgm, .ppm or .png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto result = Shell(Exe() + " " + c.command);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Only the first line is compared, so further lines of standard error are allowed. For an
        // empty expectation the first line must be empty.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err);
        if (c.exitCode != 0) {
            EXPECT_EQ(result.out, "");
        }
    }
    // The failed commands, those that name a map included, must leave no file behind. This has to
    // come before busy.pgm is made, which would add a name to the list.
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"one.yuv", "three.yuv", "trailing.yuv"}));

    // A map that cannot be written: the figures, then the reason, exit 1.
    ASSERT_EQ(Shell("mkdir -p busy.pgm/keep").exitCode, 0);
    // busy.pgm is a directory with an entry in it, so a file can neither be opened for writing nor
    // renamed onto that name.
    auto result = Run({"noise", "-q", "-s", "320x240", "--map", "busy.pgm", "three.yuv", "--frames", "3"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "kelimage: cannot write busy.pgm: Is a directory\n");
    EXPECT_NE(result.out.find("Y: mean variance 0"), std::string::npos);

    // A read error in the middle of the stream.
    // The fault is preloaded: only into a native, dynamically linked tool.
    if (!testsupport::TakesPreloadedLibraries(KELIMAGE_CLI_EXE)) return;
    // Checks placed from here on are skipped when the tool takes no preloaded library, so those
    // that must run everywhere belong above the return. The fault comes after 200000 bytes: one
    // frame of 153600 is complete and the second is 46400 bytes in, hence "after 1 frame".
    // AddressSanitizer insists on being the first library loaded and would stop the tool at
    // startup; the added option turns that check off and keeps the options already set.
    result = Shell("ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=" + Quote(READ_FAULT_LIB) +
                   " READ_FAULT_AFTER=200000 " + Exe() + " noise -q -s 320x240 - < three.yuv");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "kelimage: can't read standard input after 1 frame: Input/output error\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(Noise, JsonQuotesTheStreamsName) {
    // The name holds spaces, quotes and a backslash. It is passed through Run as one argument, so
    // no shell quoting takes part and the escapes in the output are the tool's own.
    const std::string name = "a \"quoted\" \\ name.yuv";
    WriteFile(dir / name, Bytes(16 * 2, 50));
    const auto result = Run({"noise", "-s", "4x2", "--frames", "2", "--json", name});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the text.
    EXPECT_EQ(result.out.rfind("{\"stream\": \"a \\\"quoted\\\" \\\\ name.yuv\", \"width\": 4,", 0), 0u) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
    // One newline, and the line above shows it is the last character: the whole JSON is a single
    // line.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
}

// Without arguments the tool prints what lumbrook's meter prints, byte for
// byte, on every stream.yuv the meter measures; where the meter says only
// that it can't open the stream (on standard output), the tool gives the
// reason on standard error, exit 2, and prints nothing.
TEST_F(Noise, WithoutArgumentsTheMetersOutputByteForByte) {
    ASSERT_EQ(RunProgram(MAKE_STREAM_EXE, {"pattern.yuv", "12"}, dir.path()).exitCode, 0);
    const Bytes pattern = ReadFile(dir / "pattern.yuv");
    ASSERT_EQ(Shell("rm pattern.yuv").exitCode, 0);
    const std::vector<std::pair<const char*, Bytes>> streams = {
        {"alternating", AlternatingStream()},
        {"12 frames of make_stream", pattern},
        {"3 frames", Bytes(pattern.begin(), pattern.begin() + 3 * 153600)},
        {"half a frame", Bytes(pattern.begin(), pattern.begin() + 76800)},
        {"empty", Bytes()},
    };
    // The short streams matter as much as the full ones: with three frames, half a frame or none
    // the tool must still exit 0 without a note, unlike when it is given a stream and options.
    for (const auto& [what, stream] : streams) {
        SCOPED_TRACE(what);
        WriteFile(dir / "stream.yuv", stream);
        const auto meter = RunProgram(NOISE_PROBE_EXE, {}, dir.path());
        const auto tool = Run({"noise"});
        ASSERT_EQ(meter.exitCode, 0);
        EXPECT_EQ(tool.exitCode, 0);
        EXPECT_EQ(tool.err, "");
        EXPECT_EQ(tool.out, meter.out);
    }

    struct Unusable {
        const char* what;
        // Each command removes what the step before left, first the empty stream of the loop
        // above, so the cases do not depend on their order.
        const char* make;  // shell command that leaves stream.yuv so
        std::string err;
    };
    const Unusable cases[] = {
        {"missing", "rm -rf stream.yuv", "kelimage: can't open stream.yuv: No such file or directory\n"},
        {"a directory", "rm -rf stream.yuv && mkdir stream.yuv", "kelimage: can't read stream.yuv: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Shell(c.make).exitCode, 0);
        const auto meter = RunProgram(NOISE_PROBE_EXE, {}, dir.path());
        // The meter prints the same line for both cases, while the tool's message differs with the
        // reason.
        EXPECT_EQ(meter.out, "MeasureNoise: can't open stream.yuv\n");
        const auto tool = Run({"noise"});
        EXPECT_EQ(tool.exitCode, 2);
        EXPECT_EQ(tool.out, "");
        EXPECT_EQ(tool.err, c.err);
    }
}

}  // namespace
