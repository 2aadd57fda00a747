// kelimage report, run as a user runs it: the page's files, its figures
// against `kelimage noise --json` of the same frames, its thumbnails
// against the toolkit's block mean at the fitted size, the escaping of the
// capture's name, a pipe, the refusals, and the page rendered by a real
// browser (headless Chromium, where it is installed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImageCore.h>

#include "PictureSupport.h"
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// `text` as one word of the shell, whatever it holds.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    // Inside single quotes the shell takes everything literally except the quote itself. Each one
    // therefore closes the string, adds an escaped quote and opens the string again: a'b becomes
    // 'a'\''b'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Googletest builds a new fixture for each test, so each has a folder of its own. Programs are
// started in that folder, which is why the tests can pass bare names such as cap.yuv and then read
// the results back through Path and Text.
class Report : public testing::Test {
public:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all.
        if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng: report writes PNG only";
    }
    RunResult Run(const std::vector<std::string>& args) { return RunProgram(KELIMAGE_CLI_EXE, args, dir.path()); }
    // For commands that need a pipe or a redirection. The caller must pass names through Quote,
    // since the shell splits and expands the string.
    RunResult Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}, dir.path()); }
    std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
    std::string Text(const std::string& name) const {
        const Bytes bytes = ReadFile(Path(name));
        return std::string(bytes.begin(), bytes.end());
    }
    // A failed ASSERT returns from this helper alone; the test that called it carries on.
    void MakeStream(const std::string& name, int frames) {
        const RunResult made = RunProgram(MAKE_STREAM_EXE, {name, std::to_string(frames)}, dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    TempDir dir;
};

// Every value of `attribute="..."` in an HTML text.
std::vector<std::string> Attributes(const std::string& html, const std::string& attribute) {
    std::vector<std::string> values;
    // The leading space keeps a search for `src` from matching the end of a longer name such as
    // `data-src`. Just the double-quoted form is found, and values come back in page order with
    // their escapes untouched.
    const std::string key = " " + attribute + "=\"";
    for (size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + 1)) {
        const size_t start = at + key.size();
        values.push_back(html.substr(start, html.find('"', start) - start));
    }
    return values;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character on, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Unescape(std::string text) {
    // The ampersand comes last on purpose. Were it first, the text &amp;lt; would turn into &lt;
    // and then into <, one level of escaping too many.
    const std::pair<std::string, std::string> references[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    // Each search continues behind the character just put in, so a new ampersand is not read again
    // as the start of another reference.
    for (const auto& r : references)
        for (size_t at = text.find(r.first); at != std::string::npos; at = text.find(r.first, at + r.second.size()))
            text.replace(at, r.first.size(), r.second);
    return text;
}

// The text of <pre id="noise-json">, unescaped.
std::string PageJson(const std::string& html) {
    const std::string open = "<pre id=\"noise-json\">";
    const size_t at = html.find(open);
    // A page without the element gives an empty string, which then fails the comparison with the
    // JSON in the tests.
    if (at == std::string::npos) return "";
    const size_t start = at + open.size();
    return Unescape(html.substr(start, html.find("</pre>", start) - start));
}

// What a page must be whatever the capture: every picture it names beside
// it, each with its text; nothing from elsewhere.
void ExpectSelfContained(const std::string& folder, const std::string& html) {
    const std::vector<std::string> sources = Attributes(html, "src");
    // Without this a page that names no pictures would pass the loop below unchecked.
    EXPECT_FALSE(sources.empty());
    for (const std::string& src : sources) {
        // A source without a slash can be neither an address elsewhere nor a path into another
        // folder.
        EXPECT_EQ(src.find('/'), std::string::npos) << src;
        struct stat st;
        EXPECT_EQ(::stat((folder + "/" + src).c_str(), &st), 0) << src << " is named but not there";
    }
    EXPECT_EQ(Count(html, "<img "), Attributes(html, "alt").size()) << "an image without alt text";
    // A colon would mean a scheme such as http:, while links within the page and to files beside
    // it have none.
    for (const std::string& href : Attributes(html, "href")) EXPECT_EQ(href.find(':'), std::string::npos) << href;
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_EQ(html.find("url("), std::string::npos);
    EXPECT_NE(html.find("<table>"), std::string::npos);
    EXPECT_NE(html.find("<svg "), std::string::npos);
}

TEST_F(Report, PageHoldsTheFramesAndTheFiguresOfNoiseJson) {
    MakeStream("cap_320x240_uyvy422.yuv", 12);
    struct Case {
        std::vector<std::string> range;  // the options of both commands
        int first, count;
    };
    // `first` is the number of the first frame shown, counted from 1. The whole stream gives 1 and
    // 12; passing over 2 frames and taking 5 gives 3 and 5, that is frames 3 to 7. Since `first`
    // differs, it also gives each case its own folder.
    const Case cases[] = {{{}, 1, 12}, {{"--skip", "2", "--frames", "5"}, 3, 5}};
    for (const Case& c : cases) {
        const std::string folder = "page" + std::to_string(c.first);
        std::vector<std::string> args = {"report", "-q", "cap_320x240_uyvy422.yuv", "-o", folder};
        args.insert(args.end(), c.range.begin(), c.range.end());
        const RunResult report = Run(args);
        ASSERT_EQ(report.exitCode, 0) << report.err;
        EXPECT_EQ(report.err, "");

        // The count is always spelled out here, although the first report is run without it, so
        // the test also shows that a report with no range covers the whole stream.
        std::vector<std::string> noiseArgs = {"noise", "-q", "--json", "cap_320x240_uyvy422.yuv", "--frames", std::to_string(c.count)};
        // Turns the frame number back into a number of frames to pass over: 3 becomes --skip 2.
        if (c.first > 1) noiseArgs.insert(noiseArgs.end(), {"--skip", std::to_string(c.first - 1)});
        const RunResult noise = Run(noiseArgs);
        ASSERT_EQ(noise.exitCode, 0) << noise.err;
        EXPECT_EQ(Text(folder + "/noise.json"), noise.out);
        const std::string html = Text(folder + "/index.html");
        EXPECT_EQ(PageJson(html), noise.out);

        std::vector<std::string> expected = {"index.html", "noise.json", "noise.png"};
        // Pictures keep the frame's number in the capture, so after --skip 2 the first file is
        // frame_0003.png and not frame_0001.png.
        for (int n = c.first; n < c.first + c.count; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%04d.png", n);
            expected.push_back(name);
            const testsupport::Decoded thumb = testsupport::DecodeFile(Path(folder + "/" + name));
            ASSERT_EQ(thumb.status, KEL_OK) << name;
            // With no --thumb given, the 320 x 240 frame comes out at half size.
            EXPECT_EQ(thumb.image.width, 160);
            EXPECT_EQ(thumb.image.height, 120);
            EXPECT_EQ(thumb.image.channels, 3);
        }
        std::vector<std::string> files = ListDir(Path(folder));
        // Both lists are sorted because the order of a folder listing is not to be relied on.
        // Comparing them whole also catches files that should not be there.
        std::sort(files.begin(), files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        const testsupport::Decoded map = testsupport::DecodeFile(Path(folder + "/noise.png"));
        EXPECT_EQ(map.image.width, 320);
        EXPECT_EQ(map.image.channels, 1);
        ExpectSelfContained(Path(folder), html);
        EXPECT_NE(html.find("Every frame: " + std::to_string(c.count) + " thumbnails"), std::string::npos);
        EXPECT_NE(html.find("320 &times; 240 pixels, from the file's name"), std::string::npos) << html.substr(0, 2000);
    }
}

// Grey frames of random samples: the thumbnail is the toolkit's grey block
// mean of the frame at the size fitted into the box, aspect kept.
TEST_F(Report, ThumbnailsAreTheBlockMeanAtTheFittedSize) {
    const int w = 100, h = 30, frames = 7;
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(27);
    Bytes stream(static_cast<size_t>(w) * h * frames);
    for (auto& b : stream) b = static_cast<unsigned char>(random());
    WriteFile(Path("grey.yuv"), stream);
    struct Case {
        std::string box;
        int width, height;
    };
    // The frame is 100 x 30. In 40x40 the width decides: 30 * 0.4 = 12. In 50x5 the height
    // decides: 100 * 5 / 30 = 16.7, rounded to 17. The box of 200x200 is larger than the frame,
    // which is not enlarged, and in 1x1 the height of 0.3 is raised to 1.
    const Case cases[] = {{"40x40", 40, 12}, {"50x5", 17, 5}, {"200x200", 100, 30}, {"1x1", 1, 1}};
    for (const Case& c : cases) {
        // All cases write to the same folder, so each report must replace the thumbnails of the
        // one before it.
        const RunResult report = Run({"report", "-q", "-s", "100x30", "--layout", "gray", "--thumb", c.box, "grey.yuv", "-o", "p"});
        ASSERT_EQ(report.exitCode, 0) << report.err;
        for (int f = 0; f < frames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "p/frame_%04d.png", f + 1);
            const testsupport::Decoded thumb = testsupport::DecodeFile(Path(name));
            ASSERT_EQ(thumb.status, KEL_OK);
            ASSERT_EQ(thumb.image.width, c.width) << c.box;
            ASSERT_EQ(thumb.image.height, c.height) << c.box;
            KelImage* frame = nullptr;
            ASSERT_EQ(KelAllocImage(KEL_GREY, w, h, &frame), KEL_OK);
            // Frames lie end to end with 3000 bytes each, so frame f starts at byte f * 3000.
            std::copy(stream.begin() + f * w * h, stream.begin() + (f + 1) * w * h, frame->data);
            KelImage* mean = nullptr;
            // At full size the thumbnail must be the frame itself, byte for byte. `mean` then
            // stays null and is passed to FreeKelImage like that.
            if (c.width == w && c.height == h) {
                EXPECT_EQ(thumb.image.pixels, std::vector<unsigned char>(frame->data, frame->data + w * h));
            } else {
                ASSERT_EQ(KelResizeMeanGrey(frame, c.width, c.height, &mean), KEL_OK);
                EXPECT_EQ(thumb.image.pixels, std::vector<unsigned char>(mean->data, mean->data + c.width * c.height)) << c.box;
            }
            FreeKelImage(mean);
            FreeKelImage(frame);
        }
    }
}

TEST_F(Report, ThumbnailsOfEveryKthFrameSaySo) {
    const int w = 8, h = 4;
    WriteFile(Path("long.yuv"), Bytes(static_cast<size_t>(w) * h * 250, 100));
    struct Case {
        std::vector<std::string> options;
        std::vector<int> shown;  // the first few
        size_t thumbnails;
        std::string said;
    };
    // Left to itself the report picks the smallest step that gives no more than 120 thumbnails in
    // these cases. For 250 frames a step of 2 would give 125, so it is 3, and 84 frames are shown;
    // 240 frames fit exactly with a step of 2. A given --every is taken as it is: 1, 22, 43 and so
    // on up to 232 make 12.
    const Case cases[] = {
        {{}, {1, 4, 7}, 84, "Every 3rd frame of the 250: 84 thumbnails."},
        {{"--frames", "240"}, {1, 3, 5}, 120, "Every 2nd frame of the 240: 120 thumbnails."},
        {{"--every", "3", "--frames", "10"}, {1, 4, 7, 10}, 4, "Every 3rd frame of the 10: 4 thumbnails."},
        {{"--every", "21"}, {1, 22, 43}, 12, "Every 21st frame of the 250: 12 thumbnails."},
        {{"--frames", "120"}, {1, 2, 3}, 120, "Every frame: 120 thumbnails."},
    };
    int run = 0;
    for (const Case& c : cases) {
        const std::string folder = "p" + std::to_string(run++);
        std::vector<std::string> args = {"report", "-q", "-s", "8x4", "--layout", "gray", "long.yuv", "-o", folder};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult report = Run(args);
        ASSERT_EQ(report.exitCode, 0) << report.err;
        const std::string html = Text(folder + "/index.html");
        EXPECT_NE(html.find(c.said), std::string::npos) << c.said;
        const std::vector<std::string> sources = Attributes(html, "src");
        // The thumbnails come first in the page and the noise map follows, so the index below goes
        // straight to the shown frames.
        EXPECT_EQ(sources.size(), c.thumbnails + 1);  // and the noise map
        for (size_t i = 0; i < c.shown.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%04d.png", c.shown[i]);
            EXPECT_EQ(sources[i], name);
        }
        ExpectSelfContained(Path(folder), html);
    }
}

// A long capture: the plot holds at most 1000 points, each the mean of a
// run of frames, and says so; the table of each frame holds them all.
TEST_F(Report, PlotOfALongCaptureIsOfMeansAndSaysSo) {
    const int frames = 2500;
    Bytes stream(static_cast<size_t>(8) * 2 * frames);
    // Each frame is flat, with the value f % 200 in its 16 samples, so its mean is known without
    // computing it.
    for (int f = 0; f < frames; ++f) std::fill_n(stream.begin() + f * 16, 16, static_cast<unsigned char>(f % 200));
    WriteFile(Path("long.yuv"), stream);
    const RunResult report = Run({"report", "-q", "-s", "8x2", "--layout", "gray", "long.yuv", "-o", "p"});
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const std::string html = Text("p/index.html");
    // Runs of 2 would still leave 1250 points, above the limit, so runs of 3 are used.
    EXPECT_NE(html.find("each point the mean of 3 frames"), std::string::npos);
    const std::vector<std::string> lines = Attributes(html, "points");
    ASSERT_FALSE(lines.empty());
    // Each point is written as "x,y", so commas count points: 833 full runs and a last one with
    // the single frame left over.
    EXPECT_EQ(Count(lines[0], ","), 834u);  // ceil(2500 / 3) points
    EXPECT_EQ(Count(html, "<tr><td class=\"n\">"), static_cast<size_t>(frames));
    // The last row is the frame with index 2499, and 2499 % 200 is 99.
    EXPECT_NE(html.find("<tr><td class=\"n\">2500</td><td class=\"n\">99.000</td>"), std::string::npos);
}

TEST_F(Report, EscapesTheCapturesNameAndReadsAPipe) {
    // Holds the five characters that the page has to escape. The size and layout also stand in the
    // name, so the first report needs no -s or --layout, whereas the pipe has no name to read them
    // from.
    const std::string name = "a<b>&\"c'_64x32_gray.yuv";
    Bytes frames(64 * 32 * 3);
    // The second term is the frame's number, as a frame has 2048 samples. Without it the three
    // frames would be equal, since 2048 * 7 is a multiple of 256, and there would be no noise to
    // compare.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<unsigned char>(i * 7 + i / 2048);
    WriteFile(Path(name), frames);
    const RunResult file = Run({"report", "-q", name, "-o", "file"});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    const std::string html = Text("file/index.html");
    EXPECT_NE(html.find("<h1>a&lt;b&gt;&amp;&quot;c&#39;_64x32_gray.yuv</h1>"), std::string::npos);
    // Would be found if the name reached the page unescaped anywhere. The check also means that
    // the page's own markup cannot use this tag.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(PageJson(html), Text("file/noise.json"));

    const RunResult pipe = Shell("cat " + Quote(name) + " | " + testsupport::CommandLine(KELIMAGE_CLI_EXE) + " report -s 64x32 --layout gray - -o pipe");
    ASSERT_EQ(pipe.exitCode, 0) << pipe.err;
    // Run without -q, so the one line of summary is expected on standard error.
    EXPECT_EQ(pipe.err, "kelimage: pipe/index.html: 3 frames, 3 thumbnails, the noise\n");
    for (const char* picture : {"frame_0001.png", "frame_0002.png", "frame_0003.png", "noise.png"})
        EXPECT_EQ(ReadFile(Path(std::string("pipe/") + picture)), ReadFile(Path(std::string("file/") + picture))) << picture;
    std::string fromFile = Text("file/noise.json");
    // JSON escapes the name in its own way: the double quote alone gets a backslash here, and the
    // angle brackets stay as they are.
    const std::string quoted = "\"a<b>&\\\"c'_64x32_gray.yuv\"";
    ASSERT_NE(fromFile.find(quoted), std::string::npos) << fromFile;
    // The name of the source is the one permitted difference. Once it is swapped, the two files
    // must agree byte for byte.
    fromFile.replace(fromFile.find(quoted), quoted.size(), "\"standard input\"");
    EXPECT_EQ(Text("pipe/noise.json"), fromFile);
    EXPECT_NE(Text("pipe/index.html").find("not known (read from a pipe)"), std::string::npos);
}

TEST_F(Report, RefusesWithOneLineAndLeavesNoPage) {
    MakeStream("cap.yuv", 1);
    WriteFile(Path("afile"), std::string("x"));
    WriteFile(Path("empty.yuv"), std::string());
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // The exit code tells two sorts of refusal apart: 2 for options or an output name that are
    // turned down, 1 for a stream that yields no frame or a folder that cannot be made.
    const Case cases[] = {
        {{"report", "-s", "320x240", "cap.yuv"}, 2, "report needs -o DIR"},
        {{"report", "-o", "p"}, 2, "report needs a STREAM"},
        {{"report", "-s", "320x240", "cap.yuv", "-o", "afile"}, 2, "is a file"},
        {{"report", "-s", "320x240", "--thumb", "0x5", "cap.yuv", "-o", "p"}, 2, "--thumb must be WxH"},
        {{"report", "-s", "320x240", "--range", "full", "cap.yuv", "-o", "p"}, 2, "--range goes with a standard matrix"},
        {{"report", "-s", "320x240", "empty.yuv", "-o", "p"}, 1, "holds no whole frame"},
        {{"report", "-s", "320x240", "--skip", "1", "cap.yuv", "-o", "p"}, 1, "holds no whole frame of 320x240 after passing over 1"},
        {{"report", "cap.yuv", "-o", "p"}, 2, "-s WxH"},
        {{"report", "-s", "320x240", "cap.yuv", "-o", "no/such/folder"}, 1, "cannot make the folder"},
    };
    for (const Case& c : cases) {
        const RunResult run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.says << ": " << run.err;
        // Counting line ends proves that the message is a single, finished line.
        EXPECT_EQ(Count(run.err, "\n"), 1u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        struct stat st;
        // Most cases name the same folder, so a page left behind by one would fail the later ones
        // as well.
        EXPECT_NE(::stat(Path("p/index.html").c_str(), &st), 0) << c.says;
    }
    // One frame: a page without the noise.
    const RunResult one = Run({"report", "-s", "320x240", "cap.yuv", "-o", "one"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.err, "kelimage: one/index.html: 1 frame, 1 thumbnail, no noise (one frame)\n");
    std::vector<std::string> files = ListDir(Path("one"));
    std::sort(files.begin(), files.end());
    // Noise is a matter of differences between frames, so with one frame neither noise.json nor
    // noise.png is written, and the run still succeeds.
    EXPECT_EQ(files, (std::vector<std::string>{"frame_0001.png", "index.html"}));
    EXPECT_NE(Text("one/index.html").find("The noise needs at least 2 frames"), std::string::npos);
}

// The page in a real browser: Chromium renders it (a screenshot that is
// not blank and shows the thumbnails' colours), and a copy of the page
// with a script added says, once loaded, how many of its pictures did not
// decode.
TEST_F(Report, LooksRightInChromium) {
    const std::string chromium = KELIMAGE_TEST_CHROMIUM;
    if (chromium.empty()) GTEST_SKIP() << "no chromium (Debian package chromium): the page is not rendered";
    MakeStream("cap_320x240_uyvy422.yuv", 8);
    const RunResult report = Run({"report", "-q", "cap_320x240_uyvy422.yuv", "-o", "page"});
    ASSERT_EQ(report.exitCode, 0) << report.err;
    std::string html = Text("page/index.html");
    const std::string probe =
        "<script>window.addEventListener('load', function () {"
        "var broken = 0; for (var i = 0; i < document.images.length; ++i) {"
        "var im = document.images[i]; if (!im.complete || im.naturalWidth === 0) ++broken; }"
        "document.body.setAttribute('data-images', document.images.length);"
        "document.body.setAttribute('data-broken', broken); });</script>";
    // Placed before the last closing tag. The script waits for the load event, by which time each
    // picture has either loaded or failed; a failed one has a natural width of 0.
    html.insert(html.rfind("</body>"), probe);
    // Written beside the original page, because its picture names are relative to the folder.
    WriteFile(Path("page/probe.html"), html);
    // The profile goes into the test's own folder, so a browser already in use is not touched. The
    // string ends in a space since further options are appended to it.
    const std::string browser = Quote(chromium) + " --headless --no-sandbox --disable-gpu --no-first-run "
                                "--user-data-dir=" + Quote(Path("profile")) + " --virtual-time-budget=3000 ";
    const RunResult dom = Shell(browser + "--dump-dom " + Quote("file://" + Path("page/probe.html")) + " 2>/dev/null");
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    // Eight thumbnails and the noise map make nine pictures.
    EXPECT_NE(dom.out.find("data-images=\"9\""), std::string::npos) << dom.out.substr(0, 400);
    EXPECT_NE(dom.out.find("data-broken=\"0\""), std::string::npos) << "a picture did not load";

    // The screenshot is taken of the page as the tool wrote it, not of the copy with the script.
    const RunResult shot = Shell(browser + "--hide-scrollbars --window-size=1000,1400 --screenshot=" + Quote(Path("shot.png")) + " " +
                                 Quote("file://" + Path("page/index.html")) + " 2>/dev/null");
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const testsupport::Decoded screen = testsupport::DecodeFile(Path("shot.png"));
    ASSERT_EQ(screen.status, KEL_OK);
    ASSERT_EQ(screen.image.width, 1000);
    const int channels = screen.image.channels;
    ASSERT_GE(channels, 3);
    std::set<uint32_t> colours;
    size_t white = 0;
    const size_t pixels = screen.image.pixels.size() / static_cast<size_t>(channels);
    for (size_t i = 0; i < pixels; ++i) {
        // Steps by the picture's own channel count, so a screenshot with alpha works as well; the
        // first three samples are used and a fourth is ignored.
        const unsigned char* p = &screen.image.pixels[i * channels];
        colours.insert(static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
    }
    // Text and lines on a plain background give few colours, whereas thumbnails bring in many, so
    // this fails if the pictures are missing from the rendering.
    EXPECT_GT(colours.size(), 200u) << "a blank or flat page";
    EXPECT_LT(white, pixels * 9 / 10) << "mostly white";
}

}  // namespace
