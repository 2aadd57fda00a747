// The kelimage tool's resize --fit and info, run as a user runs them: the
// fit against the toolkit in-process and against netpbm's cut of the padded
// frame; info's text and JSON on pictures of every format read, names that
// JSON must escape, and files that fail among others, with JSON read back
// by Python's json module and by jq.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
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

const std::string kData = std::string(LUMBROOK_TEST_DATA) + "/formats/";
const std::string kTool = KELIMAGE_CLI_EXE;

testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    return RunProgram("/bin/sh", {"-c", "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; D=" +
                                            testsupport::Quote(kData) + "; " + script},
                      dir.path());
}

bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveJpeg() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) != 0; }

// A source picture of `kind`, written by the toolkit as PGM or PPM, with
// every byte different from its neighbours' and a patch of the key colour.
void WriteSource(const std::string& path, KelKind kind, int32_t width, int32_t height) {
    KelImage* picture = nullptr;
    ASSERT_EQ(KelAllocImage(kind, width, height, &picture), KEL_OK);
    const size_t bytes = static_cast<size_t>(width) * height * kind;
    for (size_t i = 0; i < bytes; ++i) picture->data[i] = static_cast<unsigned char>(i * 37 + i / 11);
    if (kind == KEL_COLOUR) {
        for (int32_t x = 0; x < width / 2; ++x) {
            unsigned char* pixel = picture->data + 3 * static_cast<size_t>(x);
            pixel[0] = 0, pixel[1] = 0, pixel[2] = 255;
        }
    }
    int error = 0;
    ASSERT_EQ(KelSavePath(path.c_str(), picture, kind, &error), KEL_OK);
    FreeKelImage(picture);
}

// The PGM / PPM the toolkit writes for KelResizeFit of the picture in `path`.
Bytes ToolkitFit(const std::string& path, KelResizeMethod method, int32_t boxW, int32_t boxH) {
    KelImage* source = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    EXPECT_EQ(KelDecodePath(path.c_str(), nullptr, &source, &info), KEL_OK) << info.reason;
    KelImage* fit = nullptr;
    EXPECT_EQ(KelResizeFit(source, info.kind, method, boxW, boxH, &fit), KEL_OK);
    unsigned char* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(KelSaveMemory(fit, info.kind, &bytes, &size), KEL_OK);
    const Bytes saved(bytes, bytes + size);
    std::free(bytes);
    FreeKelImage(fit);
    FreeKelImage(source);
    return saved;
}

// The picture sources of the fit: wider, taller, square, odd sizes, grey
// and colour, from the toolkit and from netpbm (PAM, 16-bit PGM).
struct FitSource {
    const char* file;
    KelKind kind;
    int32_t width, height;
};
const FitSource kFitSources[] = {
    {"wide.ppm", KEL_COLOUR, 61, 23}, {"tall.pgm", KEL_GREY, 23, 61}, {"square.ppm", KEL_COLOUR, 31, 31},
    {"odd.pgm", KEL_GREY, 13, 7},
};
const int32_t kBoxes[][2] = {{16, 16}, {40, 9}, {9, 40}, {20, 0}, {0, 20}, {200, 150}, {31, 31}, {1, 1}};

class CliFit : public testing::Test {
public:
    void SetUp() override {
        for (const FitSource& s : kFitSources) WriteSource(dir / s.file, s.kind, s.width, s.height);
    }
    TempDir dir;
};

// resize --fit writes the toolkit's fit, for every source, box and method,
// on one thread and on several, to a file and to standard output.
TEST_F(CliFit, WritesTheToolkitsFit) {
    for (const FitSource& s : kFitSources) {
        for (const auto& box : kBoxes) {
            for (const char* method : {"--median", "--mean"}) {
                const std::string w = std::to_string(box[0]), h = std::to_string(box[1]);
                SCOPED_TRACE(std::string(s.file) + " " + w + " " + h + " " + method);
                const Bytes expected = ToolkitFit(dir / s.file, std::string(method) == "--mean" ? KEL_RESIZE_MEAN : KEL_RESIZE_MEDIAN,
                                                  box[0], box[1]);
                const auto result = Shell(dir, "kelimage resize --fit " + std::string(s.file) + " out.pnm " + w + " " +
                                                   h + " " + method + " -j 3 && kelimage resize " + s.file + " - " + w +
                                                   " " + h + " " + method + " --fit -j 1 > piped.pnm");
                ASSERT_EQ(result.exitCode, 0) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(ReadFile(dir / "out.pnm") == expected);
                EXPECT_TRUE(ReadFile(dir / "piped.pnm") == expected);
            }
        }
    }
    // Through netpbm's PAM and 16-bit PGM too.
    for (const char* fixture : {"netpbm-rgb-alpha.pam", "netpbm-noise16.pgm"}) {
        SCOPED_TRACE(fixture);
        const auto result = Shell(dir, std::string("kelimage resize \"$D/") + fixture + "\" out.pnm 0 5 --fit");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(ReadFile(dir / "out.pnm") == ToolkitFit(kData + fixture, KEL_RESIZE_MEDIAN, 0, 5));
    }
}

// The fit is the padded frame of 'resize IN OUT S 0' (S the fit's side
// along the source's longer side; '0 S' for a tall source) with its margin
// cut off by netpbm's pamcut; the margin pamcut leaves out is all black,
// and exactly where the frame rule puts it: the columns right of the
// picture for a tall source, the rows below it for a wide or square one.
TEST_F(CliFit, IsThePaddedFrameCutByPamcut) {
    if (!HaveProgram("pamcut") || !HaveProgram("pamsumm")) GTEST_SKIP() << "netpbm is not installed: no pamcut";
    int compared = 0;
    for (const FitSource& s : kFitSources) {
        for (const auto& box : kBoxes) {
            for (const char* method : {"--median", "--mean"}) {
                const std::string w = std::to_string(box[0]), h = std::to_string(box[1]);
                SCOPED_TRACE(std::string(s.file) + " " + w + " " + h + " " + method);
                int32_t fitW = 0, fitH = 0;
                ASSERT_EQ(KelFitSize(s.width, s.height, box[0], box[1], &fitW, &fitH), KEL_OK);
                const bool wide = s.width >= s.height;
                const int32_t side = wide ? fitW : fitH;
                const int32_t margin = side - (wide ? fitH : fitW);
                const int64_t across = int64_t{side} * (wide ? s.height : s.width) / (wide ? s.width : s.height);
                if (across == 0) {
                    // The frame has no picture; the fit keeps one row (or
                    // column), the plain resize to its size.
                    const auto result = Shell(dir, "kelimage resize " + std::string(s.file) + " fit.pnm " + w + " " + h +
                                                       " --fit " + method + " && kelimage resize " + s.file +
                                                       " plain.pnm " + std::to_string(fitW) + " " +
                                                       std::to_string(fitH) + " " + method);
                    ASSERT_EQ(result.exitCode, 0) << result.err;
                    EXPECT_TRUE(ReadFile(dir / "fit.pnm") == ReadFile(dir / "plain.pnm"));
                    continue;
                }
                const std::string cut = wide ? " -top 0 -height " + std::to_string(fitH)
                                             : " -left 0 -width " + std::to_string(fitW);
                const std::string rest = wide ? " -top " + std::to_string(fitH) : " -left " + std::to_string(fitW);
                const std::string frame = "kelimage resize " + std::string(s.file) + " frame.pnm " +
                                          (wide ? std::to_string(side) + " 0 " : "0 " + std::to_string(side) + " ") +
                                          method;
                std::string script = frame + " && kelimage resize " + s.file + " fit.pnm " + w + " " + h + " --fit " +
                                     method + " && pamcut" + cut + " frame.pnm > cut.pnm";
                if (margin > 0) script += " && pamcut" + rest + " frame.pnm | pamsumm -max -brief > margin.txt";
                const auto result = Shell(dir, script);
                ASSERT_EQ(result.exitCode, 0) << result.err;
                const Bytes fit = ReadFile(dir / "fit.pnm");
                const std::string header = std::string(s.kind == KEL_GREY ? "P5\n" : "P6\n") + std::to_string(fitW) +
                                           " " + std::to_string(fitH) + "\n255\n";
                ASSERT_EQ(std::string(fit.begin(), fit.begin() + static_cast<long>(header.size())), header);
                EXPECT_TRUE(ReadFile(dir / "cut.pnm") == fit);
                if (margin > 0) {
                    EXPECT_EQ(ReadFile(dir / "margin.txt"), Bytes({'0', '\n'}));
                    std::remove((dir / "margin.txt").c_str());
                }
                ++compared;
            }
        }
    }
    // Every case but the 1 x 1 box of the three sources that are not square.
    EXPECT_EQ(compared, 4 * 8 * 2 - 3 * 2);
}

TEST_F(CliFit, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"resize", "odd.pgm", "out.pgm", "0", "0", "--fit"},
         "kelimage: can't fit into 0 x 0: WIDTH or HEIGHT must be at least 1 (0 leaves that side free)\n"},
        {{"resize", "--fit", "odd.pgm", "out.pgm", "-1", "5"},
         "kelimage: can't fit into -1 x 5: WIDTH and HEIGHT must be 0 or more (0 leaves that side free)\n"},
        {{"resize", "odd.pgm", "out.pgm", "5", "-5", "--fit", "--mean"},
         "kelimage: can't fit into 5 x -5: WIDTH and HEIGHT must be 0 or more (0 leaves that side free)\n"},
        {{"resize", "odd.pgm", "out.pgm", "5", "5", "--fit=yes"}, "kelimage: --fit takes no value\n"},
        {{"resize", "odd.pgm", "out.pgm", "0", "20000000", "--fit"},
         "kelimage: can't fit odd.pgm into 0 x 20000000: the result would be too large\n"},
        {{"resize", "wide.ppm", "out.ppm", "0", "2147483647", "--fit"},
         "kelimage: can't fit wide.ppm into 0 x 2147483647: the result would be too large\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = RunProgram(kTool, c.args, dir.path());
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(testsupport::FileExists(dir / "out.pgm"));
        EXPECT_FALSE(testsupport::FileExists(dir / "out.ppm"));
    }
}

// ---------------------------------------------------------------------------
// info
// ---------------------------------------------------------------------------

struct Described {
    std::string file;
    const char* format;  // as JSON has it
    const char* label;   // as the text has it
    int width, height;
    unsigned maxval;
    bool colour;
    int channels;
    bool alpha;
    int bits;
};

std::string Json(const Described& d) {
    return "{\"file\": \"" + d.file + "\", \"format\": \"" + d.format + "\", \"width\": " + std::to_string(d.width) +
           ", \"height\": " + std::to_string(d.height) + ", \"maxval\": " + std::to_string(d.maxval) +
           ", \"kind\": \"" + (d.colour ? "colour" : "grey") + "\", \"channels\": " + std::to_string(d.channels) +
           ", \"alpha\": " + (d.alpha ? "true" : "false") + ", \"bit_depth\": " + std::to_string(d.bits) + "}";
}

std::string Text(const Described& d) {
    return std::string("kind: ") + (d.colour ? "colour" : "grey") + "\nwidth: " + std::to_string(d.width) +
           "\nheight: " + std::to_string(d.height) + "\nformat: " + d.label + "\nmaxval: " + std::to_string(d.maxval) +
           "\nalpha: " + (d.alpha ? "yes" : "no") + "\n";
}

std::string JsonArray(const std::vector<Described>& all) {
    std::string text = "[";
    for (size_t i = 0; i < all.size(); ++i) text += (i ? ",\n  " : "\n  ") + Json(all[i]);
    return text + (all.empty() ? "]\n" : "\n]\n");
}

// The tab-separated fields of each object, as a script reading the JSON
// prints them.
std::string Fields(const std::vector<Described>& all) {
    std::string text;
    for (const Described& d : all)
        text += d.file + "\t" + d.format + "\t" + std::to_string(d.width) + "\t" + std::to_string(d.height) + "\t" +
                std::to_string(d.maxval) + "\t" + (d.colour ? "colour" : "grey") + "\t" + std::to_string(d.channels) +
                "\t" + (d.alpha ? "true" : "false") + "\t" + std::to_string(d.bits) + "\n";
    return text;
}

const char* const kPythonFields =
    "python3 -c 'import json, sys\n"
    "for d in json.load(sys.stdin):\n"
    "    print(*(str(d[k]).lower() if isinstance(d[k], bool) else d[k] for k in\n"
    "            (\"file\", \"format\", \"width\", \"height\", \"maxval\", \"kind\", \"channels\", \"alpha\", \"bit_depth\")),\n"
    "          sep=\"\\t\")'";
const char* const kJqFields =
    "jq -r '.[] | [.file, .format, .width, .height, .maxval, .kind, .channels, .alpha, .bit_depth] | map(tostring) | "
    "join(\"\\t\")'";

// Every format info reads, with what its header says: netpbm's and
// ImageMagick's pictures of the fixtures (written by them), and JPEGs the
// tool writes from them.
class CliInfo : public testing::Test {
public:
    void SetUp() override {
        for (const Described& d : kFixtures) {
            const Bytes bytes = ReadFile(kData + d.file);
            WriteFile(dir / d.file, bytes);
            all.push_back(d);
        }
        if (HaveJpeg()) {
            const auto made = Shell(dir, "kelimage mirror comments-everywhere.pgm grey.jpg && "
                                         "kelimage mirror comments-everywhere.ppm colour.jpg");
            ASSERT_EQ(made.exitCode, 0) << made.err;
            all.push_back({"grey.jpg", "jpeg", "JPEG", 13, 7, 255, false, 1, false, 8});
            all.push_back({"colour.jpg", "jpeg", "JPEG", 13, 7, 255, true, 3, false, 8});
        }
        for (const Described& d : all) names.push_back(d.file);
    }

    static const std::vector<Described> kFixtures;
    TempDir dir;
    std::vector<Described> all;
    std::vector<std::string> names;
};

const std::vector<Described> CliInfo::kFixtures = {
    {"netpbm-plain.pbm", "pbm", "plain PBM", 13, 7, 1, false, 1, false, 1},                  // P1
    {"netpbm-plain16.pgm", "pgm", "plain PGM", 13, 7, 65535, false, 1, false, 16},           // P2
    {"netpbm-plain.ppm", "ppm", "plain PPM", 13, 7, 255, true, 3, false, 8},                 // P3
    {"netpbm-bits.pbm", "pbm", "binary PBM", 13, 7, 1, false, 1, false, 1},                  // P4
    {"comments-everywhere.pgm", "pgm", "binary PGM", 13, 7, 255, false, 1, false, 8},        // P5
    {"netpbm-maxval1000.pgm", "pgm", "binary PGM", 13, 7, 1000, false, 1, false, 10},
    {"netpbm-noise16.pgm", "pgm", "binary PGM", 13, 7, 65535, false, 1, false, 16},
    {"comments-everywhere.ppm", "ppm", "binary PPM", 13, 7, 255, true, 3, false, 8},         // P6
    {"netpbm-noise16.ppm", "ppm", "binary PPM", 13, 7, 65535, true, 3, false, 16},
    {"netpbm-rgb.pam", "pam", "PAM", 13, 7, 255, true, 3, false, 8},                         // P7
    {"netpbm-rgb-alpha.pam", "pam", "PAM", 13, 7, 255, true, 4, true, 8},
    {"netpbm-grey16.pam", "pam", "PAM", 13, 7, 65535, false, 1, false, 16},
    {"netpbm-grey-alpha16.pam", "pam", "PAM", 13, 7, 65535, false, 2, true, 16},
    {"netpbm-blackandwhite.pam", "pam", "PAM", 13, 7, 1, false, 1, false, 1},
    {"im-grey8.png", "png", "PNG", 13, 7, 255, false, 1, false, 8},
    {"im-grey1.png", "png", "PNG", 13, 7, 1, false, 1, false, 1},
    {"netpbm-grey16.png", "png", "PNG", 13, 7, 65535, false, 1, false, 16},
    {"im-grey-alpha.png", "png", "PNG", 13, 7, 255, false, 2, true, 8},
    {"im-rgb8.png", "png", "PNG", 13, 7, 255, true, 3, false, 8},
    {"im-rgb16.png", "png", "PNG", 13, 7, 65535, true, 3, false, 16},
    {"im-rgba8.png", "png", "PNG", 13, 7, 255, true, 4, true, 8},
    {"im-rgba16.png", "png", "PNG", 13, 7, 65535, true, 4, true, 16},
    {"netpbm-palette.png", "png", "PNG", 13, 7, 255, true, 3, false, 8},  // palette entries are 8-bit
    {"netpbm-sbit12.png", "png", "PNG", 13, 7, 4095, false, 1, false, 12},  // 16-bit, 12 significant
};

// The text form of each picture, alone and several in one call; --json
// of all of them as one array, one object a line, in the order given.
TEST_F(CliInfo, DescribesEveryFormat) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng: the PNG fixtures cannot be described";
    std::string blocks;
    for (const Described& d : all) {
        SCOPED_TRACE(d.file);
        const auto one = RunProgram(kTool, {"info", d.file}, dir.path());
        EXPECT_EQ(one.exitCode, 0) << one.err;
        EXPECT_EQ(one.err, "");
        EXPECT_EQ(one.out, Text(d));
        const auto json = RunProgram(kTool, {"info", "--json", d.file}, dir.path());
        EXPECT_EQ(json.exitCode, 0) << json.err;
        EXPECT_EQ(json.out, JsonArray({d}));
        blocks += (blocks.empty() ? "" : "\n") + ("file: " + d.file + "\n") + Text(d);
    }
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), names.begin(), names.end());
    const auto text = RunProgram(kTool, args, dir.path());
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, blocks);
    args.push_back("--json");
    const auto json = RunProgram(kTool, args, dir.path());
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out, JsonArray(all));
    // Standard input, by its operand.
    const auto piped = Shell(dir, "kelimage info --json - < netpbm-rgb.pam");
    EXPECT_EQ(piped.out, JsonArray({{"-", "pam", "PAM", 13, 7, 255, true, 3, false, 8}}));
}

// What scripts read of it: Python's json module and jq give every field.
TEST_F(CliInfo, JsonIsReadByPythonAndJq) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng: the PNG fixtures cannot be described";
    std::string files;
    for (const std::string& name : names) files += " " + name;
    int readers = 0;
    if (HaveProgram("python3")) {
        const auto python = Shell(dir, "kelimage info --json" + files + " | " + kPythonFields);
        EXPECT_EQ(python.exitCode, 0) << python.err;
        EXPECT_EQ(python.out, Fields(all));
        ++readers;
    }
    if (HaveProgram("jq")) {
        const auto jq = Shell(dir, "kelimage info --json" + files + " | " + kJqFields);
        EXPECT_EQ(jq.exitCode, 0) << jq.err;
        EXPECT_EQ(jq.out, Fields(all));
        // One file is an array of one too: the same query for any count.
        const auto one = Shell(dir, "kelimage info --json im-rgba16.png | jq -c '[.[].channels, .[0].alpha]'");
        EXPECT_EQ(one.out, "[4,true]\n");
        ++readers;
    }
    if (readers == 0) GTEST_SKIP() << "neither python3 nor jq is installed: the JSON was not read back";
}

// A name JSON must escape: quotes and backslashes, control bytes as
// \u00XX, UTF-8 as it is, and each byte that is not part of well-formed
// UTF-8 (a lone lead or continuation byte, an overlong form, a surrogate,
// a code point past U+10FFFF, 0xff) as \ufffd. Python reads back the same
// names, with U+FFFD for the bytes that were no UTF-8.
TEST_F(CliInfo, JsonEscapesNames) {
    const Bytes picture = ReadFile(kData + "comments-everywhere.pgm");
    const struct {
        std::string name;
        std::string json;   // the escaped name, quotes included
        std::string read;   // what json.loads gives, as UTF-8
    } cases[] = {
        {"a \"quoted\" \\ name.pgm", "\"a \\\"quoted\\\" \\\\ name.pgm\"", "a \"quoted\" \\ name.pgm"},
        {"tab\tnew\nline\x01\x1f\x7f.pgm", "\"tab\\u0009new\\u000aline\\u0001\\u001f\\u007f.pgm\"",
         "tab\tnew\nline\x01\x1f\x7f.pgm"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.pgm", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.pgm\"",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.pgm"},
        {"latin1 caf\xe9.pgm", "\"latin1 caf\\ufffd.pgm\"", "latin1 caf\xef\xbf\xbd.pgm"},
        {"lone \xc3 and \x80 and \xff.pgm", "\"lone \\ufffd and \\ufffd and \\ufffd.pgm\"",
         "lone \xef\xbf\xbd and \xef\xbf\xbd and \xef\xbf\xbd.pgm"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80.pgm",
         "\"overlong \\ufffd\\ufffd surrogate \\ufffd\\ufffd\\ufffd.pgm\"",
         "overlong \xef\xbf\xbd\xef\xbf\xbd surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.pgm"},
        {"past \xf4\x90\x80\x80 cut \xe2\x82.pgm", "\"past \\ufffd\\ufffd\\ufffd\\ufffd cut \\ufffd\\ufffd.pgm\"",
         "past \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd cut \xef\xbf\xbd\xef\xbf\xbd.pgm"},
    };
    std::vector<std::string> args = {"info", "--json"};
    std::string expected = "[", read;
    for (const auto& c : cases) {
        WriteFile(dir / c.name, picture);
        args.push_back(c.name);
        expected += std::string(expected.size() > 1 ? ",\n  " : "\n  ") + "{\"file\": " + c.json +
                    ", \"format\": \"pgm\", \"width\": 13, \"height\": 7, \"maxval\": 255, \"kind\": \"grey\", "
                    "\"channels\": 1, \"alpha\": false, \"bit_depth\": 8}";
        read += c.read + "\n";
    }
    const auto result = RunProgram(kTool, args, dir.path());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected + "\n]\n");
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed: the names were not read back";
    WriteFile(dir / "names.json", result.out);
    const auto python = Shell(dir, "python3 -c 'import json, sys\n"
                                   "for d in json.load(open(\"names.json\")): sys.stdout.buffer.write("
                                   "d[\"file\"].encode(\"utf-8\") + b\"\\n\")'");
    EXPECT_EQ(python.exitCode, 0) << python.err;
    EXPECT_EQ(python.out, read);
}

// A file that cannot be read among several: its one line on standard
// error, in order; every other file still described; exit 2, as for that
// file alone. None read: an empty array.
TEST_F(CliInfo, FilesThatFailAmongOthers) {
    WriteFile(dir / "text.pgm", std::string("hello, not a picture\n"));
    WriteFile(dir / "short.ppm", std::string("P6\n4 4\n255\nabc"));
    const Described rgb = {"netpbm-rgb.pam", "pam", "PAM", 13, 7, 255, true, 3, false, 8};
    const Described grey = {"netpbm-maxval1000.pgm", "pgm", "binary PGM", 13, 7, 1000, false, 1, false, 10};
    const std::string missing = "kelimage: can't open missing.pgm: No such file or directory\n";
    const std::string text = "kelimage: text.pgm is not a PNM (PBM, PGM, PPM), PAM, PNG, JPEG or TIFF picture\n";
    const std::string shortRaster =
        "kelimage: can't read short.ppm (binary PPM): the file ends before its raster: 4 x 4 needs 48 bytes, 3 "
        "follow the header\n";
    const std::vector<std::string> files = {"missing.pgm", rgb.file, "text.pgm", "short.ppm", grey.file};
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"info"};
        if (json) args.push_back("--json");
        args.insert(args.end(), files.begin(), files.end());
        const auto result = RunProgram(kTool, args, dir.path());
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, missing + text + shortRaster);
        EXPECT_EQ(result.out, json ? JsonArray({rgb, grey})
                                   : "file: " + rgb.file + "\n" + Text(rgb) + "\nfile: " + grey.file + "\n" + Text(grey));
        args = {"info", "missing.pgm", "text.pgm"};
        if (json) args.push_back("--json");
        const auto none = RunProgram(kTool, args, dir.path());
        EXPECT_EQ(none.exitCode, 2);
        EXPECT_EQ(none.out, json ? "[]\n" : "");
        EXPECT_EQ(none.err, missing + text);
    }
    // An empty name is a usage error before any file is read.
    const auto empty = RunProgram(kTool, {"info", "--json", rgb.file, ""}, dir.path());
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "kelimage: FILE is empty; give a file name, or '-' for standard input\n");
    const auto noFile = RunProgram(kTool, {"info", "--json"}, dir.path());
    EXPECT_EQ(noFile.exitCode, 2);
    EXPECT_EQ(noFile.err, "kelimage: info takes more arguments (usage: kelimage info [--json] FILE...)\n");
}

}  // namespace
