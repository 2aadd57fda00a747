// The stream helpers: YUV4MPEG2 headers, container signatures, file-name
// hints; with ffmpeg's own streams where ffmpeg is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "YuvStream.h"

namespace {

using namespace lumbrook::yuv;

// The text's length goes to the parser, not a terminator, so a string without its closing newline
// stands for a stream of which only the start has arrived.
ParseResult Header(const std::string& text, Y4mHeader* h, std::string* reason) {
    return ParseY4mHeader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), h, reason);
}

// One Y4mHeader and one reason serve all the cases in turn, so what an earlier parse stored is
// still there when the next begins.
TEST(Y4m, StreamHeaders) {
    Y4mHeader h;
    std::string reason;
    // The text runs on into a FRAME line, so the parse must stop at the first newline. The X tag
    // has to be accepted although no field is checked for it.
    ASSERT_EQ(Header("YUV4MPEG2 W33 H17 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG\nFRAME\n", &h, &reason),
              ParseResult::kOk)
        << reason;
    EXPECT_EQ(h.width, 33);
    EXPECT_EQ(h.height, 17);
    EXPECT_EQ(h.rateNumerator, 30000u);
    EXPECT_EQ(h.rateDenominator, 1001u);
    EXPECT_EQ(h.interlace, 'p');
    EXPECT_EQ(h.aspectNumerator, 1u);
    EXPECT_EQ(h.format, PixelFormat::kYuv420p);
    // The count takes in the closing newline, 62 bytes here, so it is the offset at which the
    // first FRAME line starts.
    EXPECT_EQ(h.bytes, std::string("YUV4MPEG2 W33 H17 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG\n").size());

    // Each tag brings its own leading blank, so the empty one gives a header with no C tag at all,
    // which has to come out as 4:2:0.
    const struct {
        const char* tag;
        PixelFormat format;
    } kTags[] = {{"", PixelFormat::kYuv420p},          {" C420mpeg2", PixelFormat::kYuv420p},
                 {" C420paldv", PixelFormat::kYuv420p}, {" C420", PixelFormat::kYuv420p},
                 {" C422", PixelFormat::kYuv422p},      {" C444", PixelFormat::kYuv444p},
                 {" Cmono", PixelFormat::kGray}};
    for (const auto& t : kTags) {
        ASSERT_EQ(Header(std::string("YUV4MPEG2 W4 H2") + t.tag + "\n", &h, &reason), ParseResult::kOk) << t.tag;
        EXPECT_EQ(h.format, t.format) << t.tag;
        EXPECT_EQ(h.interlace, '?');
        EXPECT_EQ(h.rateDenominator, 0u);
    }
    for (const char* interlace : {"p", "t", "b", "?", "m"}) {
        ASSERT_EQ(Header(std::string("YUV4MPEG2 W4 H2 I") + interlace + "\n", &h, &reason), ParseResult::kOk);
        EXPECT_EQ(h.interlace, interlace[0]);
    }

    // Refused, each with a reason naming what is wrong.
    const struct {
        // A std::string and not a char pointer, because the last case is put together at run time
        // to pass the 1024-byte limit. In the 2^30 case each side is 2^20, so the product is 2^40.
        // Two blanks in a row count as an empty tag between them.
        std::string text;
        // A piece of text that the reason must contain, so that a header refused on other grounds
        // than the intended one fails the test.
        const char* named;
    } kBad[] = {{"YUV4MPEG2 W4 H2 C420p14\n", "C420p14"},
                {"YUV4MPEG2 W4 H2 C444alpha\n", "C444alpha"},
                {"YUV4MPEG2 H2\n", "W"},
                {"YUV4MPEG2 W4\n", "H"},
                {"YUV4MPEG2 W0 H2\n", "width"},
                {"YUV4MPEG2 W4 H-2\n", "height"},
                {"YUV4MPEG2 W4x H2\n", "width"},
                {"YUV4MPEG2 W99999999999 H2\n", "width"},
                {"YUV4MPEG2 W4 H2 F25\n", "rate"},
                {"YUV4MPEG2 W4 H2 Ix\n", "interlace"},
                {"YUV4MPEG2 W4 H2 A1\n", "aspect"},
                {"YUV4MPEG2 W4  H2\n", "empty"},
                {"YUV4MPEG2 W1048576 H1048576\n", "2^30"},
                {"YUV4MPEG3 W4 H2\n", "YUV4MPEG2"},
                {"YUV4MPEG2W4 H2\n", "blank"},
                {"YUV4MPEG2 W4 H2 X" + std::string(2000, 'a') + "\n", "longer than 1024"}};
    for (const auto& b : kBad) {
        // Cleared so that the text left by the case before can't satisfy the search below.
        reason.clear();
        EXPECT_EQ(Header(b.text, &h, &reason), ParseResult::kInvalid) << b.text.substr(0, 40);
        EXPECT_NE(reason.find(b.named), std::string::npos) << b.text.substr(0, 40) << ": " << reason;
        // The reason must stay a single line, even though every refused text ends in a newline.
        EXPECT_EQ(reason.find('\n'), std::string::npos);
    }
    // A header cut short asks for more, as long as what there is could start one.
    for (const std::string& part : std::vector<std::string>{"", "YUV4", "YUV4MPEG2 W4 H", "YUV4MPEG2 W4 H2 " + std::string(900, 'X')})
        EXPECT_EQ(Header(part, &h, &reason), ParseResult::kNeedMore) << part.substr(0, 30);
    // The fourth byte already differs from the signature, so no further input could mend it and
    // the answer comes without waiting for a newline. The longest part above is 916 bytes, still
    // under the limit of 1024, and so may yet be completed.
    EXPECT_EQ(Header("YUVX", &h, &reason), ParseResult::kInvalid);
}

TEST(Y4m, FrameHeaders) {
    const struct {
        std::string text;
        ParseResult result;
        // Length of the FRAME line with its newline, without what follows: "FRAME Ixyz XFOO=1" is
        // 17 bytes, which makes 18, and "rest" is not counted. The 0 in the other rows is a filler
        // that is not compared.
        size_t bytes;
    } kCases[] = {{"FRAME\n", ParseResult::kOk, 6},
                  {"FRAME Ixyz XFOO=1\nrest", ParseResult::kOk, 18},
                  {"FRAME", ParseResult::kNeedMore, 0},
                  {"FRA", ParseResult::kNeedMore, 0},
                  {"FRAMEX\n", ParseResult::kInvalid, 0},
                  {"FRAMF\n", ParseResult::kInvalid, 0},
                  {"FRAME " + std::string(2000, 'x') + "\n", ParseResult::kInvalid, 0}};
    for (const auto& c : kCases) {
        // Both outputs are fresh for each case, so a reason found below was written by this very
        // call.
        size_t bytes = 0;
        std::string reason;
        EXPECT_EQ(ParseY4mFrameHeader(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &bytes, &reason),
                  c.result)
            << c.text.substr(0, 20);
        if (c.result == ParseResult::kOk) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
        if (c.result == ParseResult::kInvalid) {
            EXPECT_FALSE(reason.empty());
        }
    }
}

// The size comes from the string, so zero bytes inside a signature count like any others.
Container Sniff(const std::string& bytes) {
    return SniffContainer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Sniff, Signatures) {
    // 377 is 2 * 188 + 1: two whole transport stream packets and the first byte of a third, so the
    // sync bytes fall at 0, 188 and 376.
    std::string ts(377, '\0');
    ts[0] = ts[188] = ts[376] = 0x47;
    std::string notTs = ts;
    // With the third sync byte wrong the data is refused, although the 189-byte prefix, which
    // holds just two, is accepted. A sync position is thus checked whenever the data reaches it,
    // and one alone, as in 188 bytes, is too few.
    notTs[376] = 0;
    const struct {
        // Signatures with zero bytes are given an explicit length, since a string made from a bare
        // literal would end at the first zero. The MP4 literal is split before "ftyp" because 'f'
        // is a hex digit and would otherwise be read as part of the \x20 escape.
        std::string bytes;
        Container container;
    } kCases[] = {{"YUV4MPEG2 W2 H2\n", Container::kY4m},
                  {std::string("RIFF\x10\0\0\0AVI LIST", 16), Container::kAvi},
                  {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), Container::kUnknown},
                  {"\x1A\x45\xDF\xA3\x9F", Container::kMatroska},
                  {std::string("\0\0\0\x20" "ftypisom", 12), Container::kMp4},
                  {ts, Container::kMpegTs},
                  {ts.substr(0, 189), Container::kMpegTs},
                  {notTs, Container::kUnknown},
                  {ts.substr(0, 188), Container::kUnknown},
                  {"\x89PNG\r\n\x1A\n", Container::kPng},
                  {"\xFF\xD8\xFF\xE0", Container::kJpeg},
                  {"P5\n2 2\n255\n", Container::kPnm},
                  {"P7\nWIDTH 1\n", Container::kPnm},
                  {"P8\n", Container::kUnknown},
                  {"P6", Container::kUnknown},
                  {std::string("II*\0", 4), Container::kTiff},
                  {std::string("MM\0*", 4), Container::kTiff},
                  {"", Container::kUnknown},
                  {"\x80\x10\x80\x10", Container::kUnknown}};
    for (const auto& c : kCases) EXPECT_EQ(Sniff(c.bytes), c.container) << ContainerName(c.container);
    EXPECT_STREQ(ContainerName(Container::kMatroska), "Matroska/WebM");
}

TEST(FileName, SizeAndLayout) {
    const struct {
        const char* name;
        // Only the last path component counts, and the first usable pair wins: "a12x34b56x78"
        // gives 12 x 34, while "0x10_3x4" passes over the zero width and gives 3 x 4.
        int width, height;  // 0: none
        // Two words for different formats cancel each other, as in "uyvy_nv12", but two for the
        // same one agree, as in "uyvy_y422". A format must be a whole word, so "nv12x" gives none.
        const char* format;  // nullptr: none
    } kCases[] = {{"cap_1280x720_nv12.yuv", 1280, 720, "nv12"},
                  {"/data/clip-640x480.I420", 640, 480, "yuv420p"},
                  {"dir_320x240/frames.raw", 0, 0, nullptr},
                  {"CAM-1920X1080-YUYV.raw", 1920, 1080, "yuyv422"},
                  {"a12x34b56x78", 12, 34, nullptr},
                  {"v2x_9x", 0, 0, nullptr},
                  {"0x10_3x4.gray", 3, 4, "gray"},
                  {"uyvy_nv12.yuv", 0, 0, nullptr},
                  {"uyvy_y422.yuv", 0, 0, "uyvy422"},
                  {"nv12x.yuv", 0, 0, nullptr},
                  {"2000000x2.yuv", 0, 0, nullptr}};
    for (const auto& c : kCases) {
        // Zero at the start, so the rows without a size also check that a failed search leaves no
        // half-read number behind.
        int w = 0, h = 0;
        EXPECT_EQ(SizeFromFileName(c.name, &w, &h), c.width != 0) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
        // No row expects this format, so a call that reports success without setting `f` is caught
        // by the name check.
        PixelFormat f = PixelFormat::kNv16;
        EXPECT_EQ(PixelFormatFromFileName(c.name, &f), c.format != nullptr) << c.name;
        if (c.format != nullptr) {
            EXPECT_STREQ(PixelFormatName(f), c.format) << c.name;
        }
    }
}

// Looks in three fixed directories and not in PATH; the first executable match wins, and an empty
// string means there is none.
std::string Which(const char* program) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + program;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// ffmpeg's YUV4MPEG2 streams of each chroma it writes, and its containers
// and pictures, made here.
TEST(Sniff, FfmpegsOwnStreams) {
    const std::string ffmpeg = Which("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    testsupport::TempDir dir;
    // Runs ffmpeg inside the temporary directory, so `name` can be relative, and returns the bytes
    // of the file made. The options go between the input and the output name because ffmpeg
    // applies them to the file that follows; a later "-frames:v 1" overrides the 2 given here.
    auto make = [&](const std::string& name, std::vector<std::string> options) {
        std::vector<std::string> args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=33x18:rate=25", "-frames:v", "2"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-y");
        args.push_back(name);
        const auto r = testsupport::RunProgram(ffmpeg, args, dir.path());
        // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda must return
        // one.
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
        return testsupport::ReadFile(dir / name);
    };
    const struct {
        const char* pixFmt;
        PixelFormat format;
    } kY4m[] = {{"yuv420p", PixelFormat::kYuv420p}, {"yuv422p", PixelFormat::kYuv422p},
                {"yuv444p", PixelFormat::kYuv444p}, {"gray", PixelFormat::kGray}};
    for (const auto& c : kY4m) {
        const auto bytes = make(std::string(c.pixFmt) + ".y4m", {"-pix_fmt", c.pixFmt, "-strict", "-1"});
        ASSERT_EQ(SniffContainer(bytes.data(), bytes.size()), Container::kY4m) << c.pixFmt;
        Y4mHeader h;
        std::string reason;
        ASSERT_EQ(ParseY4mHeader(bytes.data(), bytes.size(), &h, &reason), ParseResult::kOk) << c.pixFmt << ": " << reason;
        EXPECT_EQ(h.width, 33);
        EXPECT_EQ(h.height, 18);
        EXPECT_EQ(h.rateNumerator, 25u);
        EXPECT_EQ(h.rateDenominator, 1u);
        EXPECT_EQ(h.format, c.format) << c.pixFmt;
        // Two frames, each a FRAME line and the frame's bytes, and nothing more.
        size_t at = h.bytes;
        for (int frame = 0; frame < 2; ++frame) {
            size_t line = 0;
            ASSERT_EQ(ParseY4mFrameHeader(bytes.data() + at, bytes.size() - at, &line, &reason), ParseResult::kOk);
            // The odd width tests the rounding of chroma: for 4:2:0, 33 x 18 luma is 594 bytes and
            // each chroma plane 17 x 9 = 153, so a frame takes 900. Rounding down to 16 would
            // leave `at` short of the next FRAME line.
            at += line + FrameBytes(h.format, h.width, h.height);
        }
        EXPECT_EQ(at, bytes.size()) << c.pixFmt;
    }
    // ffmpeg takes the container from the file name's extension, and the options choose the codec
    // or the number of frames. WebM is expected as Matroska and MOV as MP4, because each pair
    // shares its signature.
    const struct {
        const char* name;
        std::vector<std::string> options;
        Container container;
    } kFiles[] = {{"a.avi", {"-c:v", "rawvideo"}, Container::kAvi},
                  {"a.mkv", {"-c:v", "ffv1"}, Container::kMatroska},
                  {"a.webm", {"-c:v", "libvpx", "-b:v", "100k"}, Container::kMatroska},
                  {"a.mp4", {"-c:v", "mpeg4"}, Container::kMp4},
                  {"a.mov", {"-c:v", "mpeg4"}, Container::kMp4},
                  {"a.ts", {"-c:v", "mpeg2video"}, Container::kMpegTs},
                  {"a.png", {"-frames:v", "1"}, Container::kPng},
                  {"a.jpg", {"-frames:v", "1"}, Container::kJpeg},
                  {"a.pgm", {"-frames:v", "1"}, Container::kPnm},
                  {"a.ppm", {"-frames:v", "1"}, Container::kPnm},
                  {"a.tiff", {"-frames:v", "1"}, Container::kTiff}};
    for (const auto& f : kFiles) {
        const auto bytes = make(f.name, f.options);
        if (std::string(f.name) == "a.webm" && bytes.empty()) continue;  // an ffmpeg without libvpx
        EXPECT_EQ(SniffContainer(bytes.data(), bytes.size()), f.container) << f.name;
    }
}

}  // namespace
