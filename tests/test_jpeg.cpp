// JPEG in the toolkit and the tool: round trips decoded as libjpeg-turbo's
// djpeg decodes them, the sampling chosen by quality (read from the frame
// header's bytes), JPEGs that cjpeg makes at every sampling factor read as
// djpeg reads them, pictures written as cjpeg writes them at the same
// settings (whole and row by row), the header alone, corrupt and truncated
// JPEGs refused with libjpeg's reason, and every picture command and
// convert writing JPEG end to end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include "TestSupport.h"
#include "ToolShell.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Builds test pictures in memory, encodes them through the toolkit, and checks the resulting
// bytes, the decoded pixels and the statuses returned for damaged input. Pattern makes the pixels
// and Encode turns them into the JPEG that most tests start from; FrameSampling and Resized then
// read or patch its frame header by walking the marker segments. The toolkit is called in process,
// while the command-line tool runs through Shell in a temporary directory, where its files are
// compared byte for byte with what Encode gives for the same pixels. Tests skip what needs JPEG
// support, djpeg or convert when these are absent.
const std::string kTool = KELIMAGE_CLI_EXE;

// KelFormatsBuilt returns a bit set indexed by the format's enum value, so the format has to be
// shifted into place before the test.
bool HaveJpeg() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) != 0; }

// The name goes into the shell command unquoted, so pass only plain program names. Only the exit
// status of "command -v" counts, as its output is discarded.
bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Defines a shell function named kelimage that forwards its arguments to the built tool, so
// scripts can use the bare name, in pipes too. The script runs with dir as its working directory,
// which lets it use relative file names.
testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    return RunProgram("/bin/sh", {"-c", "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; " + script},
                      dir.path());
}

// A picture with edges, ramps and both parities of size.
struct Picture {
    int32_t width, height;
    // Doubles as the number of bytes per pixel: the pixel sizes and offsets below are multiplied
    // by it.
    KelKind kind;
    Bytes pixels;
    // The record borrows the pixels and owns nothing, so the Picture must outlive it. The cast is
    // needed because KelImage holds a non-const pointer.
    KelImage record() const { return KelImage{width, height, const_cast<unsigned char*>(pixels.data()), width}; }
};

// Fills tightly packed rows. The first channel ramps across and the second down, and the third is
// a checkerboard of 0 and 200 in 8 x 8 squares. At width 37 the last column's first channel is 36
// * 255 / 37 = 248, so the ramp stays below 255. A grey picture has the horizontal ramp only.
Picture Pattern(int32_t width, int32_t height, KelKind kind) {
    Picture p{width, height, kind, Bytes(static_cast<size_t>(width) * height * kind)};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < kind; ++c)
                p.pixels[(static_cast<size_t>(y) * width + x) * kind + c] =
                    static_cast<unsigned char>(c == 0 ? x * 255 / width : c == 1 ? y * 255 / height : (x / 8 + y / 8) % 2 * 200);
    return p;
}

Bytes Encode(const Picture& p, int quality) {
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.jpegQuality = quality;
    const KelImage record = p.record();
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    EXPECT_EQ(KelEncodeMemory(&record, p.kind, KEL_FORMAT_JPEG, &options, &bytes, &size, &report), KEL_OK)
        << report.reason;
    Bytes out(bytes, bytes + size);
    std::free(bytes);
    return out;
}

// The pixels of a binary PGM or PPM with a plain "P5\nW H\n255\n" header.
Bytes PnmPixels(const Bytes& file) {
    size_t at = 0;
    for (int lines = 0; lines < 3 && at < file.size(); ++at)
        if (file[at] == '\n') ++lines;
    // The loop steps once more after the third newline, so at is the first pixel byte: 13 for
    // "P6\n33 17\n255\n". With fewer than three newlines the result is empty.
    return Bytes(file.begin() + static_cast<long>(at), file.end());
}

// The components of the frame header and the sampling byte of the first.
struct Sampling {
    int components = 0;
    int first = 0;
};

// Starts after the two-byte SOI and goes from segment to segment. A segment's big-endian length
// counts its own two bytes but not the marker's two, hence the step of 2 + length. Only a baseline
// frame header (0xC0) is recognised; without one both fields stay 0, which matches no expected
// case.
Sampling FrameSampling(const Bytes& jpeg) {
    for (size_t i = 2; i + 10 < jpeg.size();) {
        const int marker = jpeg[i + 1];
        const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        // From the marker at i: two bytes of marker, two of length, one of precision, four of
        // height and width, then the component count at i + 9. The first component's id is at i +
        // 10 and its sampling factors at i + 11.
        if (marker == 0xC0) return Sampling{jpeg[i + 9], jpeg[i + 11]};
        i += 2 + length;
    }
    return Sampling{};
}

TEST(Jpeg, RoundTripsAreDecodedAsDjpegDecodesThemAndSampledByQuality) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    const bool djpeg = HaveProgram("djpeg");
    TempDir dir;
    struct Case {
        KelKind kind;
        int quality;
        int sampling;       // of the first component: 0x11 is 4:4:4 (or grey), 0x22 4:2:0
        int largestError;   // against the original, on this pattern
    };
    const Case cases[] = {
        {KEL_GREY, 100, 0x11, 4},   {KEL_GREY, 90, 0x11, 12},    {KEL_GREY, 30, 0x11, 60},
        {KEL_COLOUR, 100, 0x11, 8}, {KEL_COLOUR, 90, 0x11, 40},  {KEL_COLOUR, 89, 0x22, 160},
        {KEL_COLOUR, 50, 0x22, 160}, {KEL_COLOUR, 1, 0x22, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.kind == KEL_GREY ? "grey q" : "colour q") + std::to_string(c.quality));
        const Picture original = Pattern(37, 23, c.kind);
        const Bytes jpeg = Encode(original, c.quality);
        const Sampling sampling = FrameSampling(jpeg);
        EXPECT_EQ(sampling.components, c.kind == KEL_GREY ? 1 : 3);
        EXPECT_EQ(sampling.first, c.sampling);

        KelImage* decoded = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelDecodeMemory(jpeg.data(), jpeg.size(), nullptr, &decoded, &info), KEL_OK) << info.reason;
        EXPECT_EQ(info.format, KEL_FORMAT_JPEG);
        EXPECT_EQ(info.kind, c.kind);
        ASSERT_EQ(decoded->width, 37);
        ASSERT_EQ(decoded->height, 23);
        const Bytes pixels(decoded->data, decoded->data + original.pixels.size());
        FreeKelImage(decoded);
        int largest = 0;
        for (size_t i = 0; i < pixels.size(); ++i) largest = std::max(largest, std::abs(pixels[i] - original.pixels[i]));
        EXPECT_LE(largest, c.largestError);
        if (djpeg) {
            WriteFile(dir / "x.jpg", jpeg);
            const auto peer = Shell(dir, "djpeg x.jpg > x.pnm");
            ASSERT_EQ(peer.exitCode, 0) << peer.err;
            EXPECT_TRUE(PnmPixels(ReadFile(dir / "x.pnm")) == pixels) << "not as djpeg decodes it";
        }
    }
    if (!djpeg) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed; compared with the original only";
}

// A picture of edges, ramps and noise, as a binary PGM or PPM file.
Picture Noisy(int32_t width, int32_t height, KelKind kind) {
    Picture p = Pattern(width, height, kind);
    uint32_t state = 12345;
    for (unsigned char& v : p.pixels) {
        state = state * 1103515245u + 12345u;
        v = static_cast<unsigned char>(std::clamp(static_cast<int>(v) + static_cast<int>(state >> 27) * 5 - 40, 0, 255));
    }
    return p;
}

std::string PnmFile(const Picture& p) {
    return std::string(p.kind == KEL_GREY ? "P5\n" : "P6\n") + std::to_string(p.width) + " " + std::to_string(p.height) +
           "\n255\n" + std::string(p.pixels.begin(), p.pixels.end());
}

// Every sampling factor cjpeg makes (its -sample HxV for the luma, or for
// each component), baseline, progressive, with restart intervals and
// arithmetic-coded, colour (YCbCr and RGB) and grey, at a size of partial
// MCUs (and each sampling, baseline, at one smaller than an MCU): each is
// read as djpeg reads it, byte for byte, by the library (whole and header),
// by the tool, and by the tool through a pipe.
TEST(Jpeg, EverySamplingFactorIsReadAsDjpegReadsIt) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    if (!HaveProgram("cjpeg") || !HaveProgram("djpeg"))
        GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    TempDir dir;
    const bool arithmetic = Shell(dir, "printf 'P5\\n1 1\\n255\\n\\200' | cjpeg -arithmetic > /dev/null").exitCode == 0;
    const char* const samplings[] = {"1x1", "2x1", "2x2", "1x2", "3x1", "3x2", "4x1", "4x2", "1x4", "2x4",
                                     "1x3", "2x3", "2x2,1x2,2x1", "1x1,2x2,1x1", "4x1,2x1,1x1", "1x4,1x2,1x1"};
    std::vector<std::string> codings = {"", " -progressive", " -restart 1", " -restart 2B -quality 95"};
    if (arithmetic) codings.insert(codings.end(), {" -arithmetic", " -arithmetic -progressive"});
    const char* const others[] = {"-rgb", "-rgb -progressive", "-grayscale", "-grayscale -sample 2x2",
                                  "-grayscale -progressive", "-quality 100 -sample 3x1", "-quality 5 -sample 4x2 -optimize"};
    std::vector<std::string> options, small;
    for (const char* sampling : samplings) {
        for (const std::string& coding : codings) options.push_back(std::string("-sample ") + sampling + coding);
        small.push_back(std::string("-sample ") + sampling);
    }
    options.insert(options.end(), std::begin(others), std::end(others));
    small.insert(small.end(), std::begin(others), std::end(others));
    const std::pair<Picture, const std::vector<std::string>*> sizes[] = {{Noisy(67, 45, KEL_COLOUR), &options},
                                                                         {Noisy(5, 3, KEL_COLOUR), &small}};
    int checked = 0;
    for (const auto& [picture, table] : sizes) {
        WriteFile(dir / "in.ppm", PnmFile(picture));
        for (const std::string& option : *table) {
            SCOPED_TRACE("cjpeg " + option + " of " + std::to_string(picture.width) + " x " + std::to_string(picture.height));
            const auto made = Shell(dir, "cjpeg " + option + " in.ppm > t.jpg && djpeg t.jpg > d.pnm");
            ASSERT_EQ(made.exitCode, 0) << made.err;
            const Bytes expected = ReadFile(dir / "d.pnm");
            const bool grey = expected[1] == '5';

            KelImage* decoded = nullptr;
            KelPictureInfo info = KelDefaultPictureInfo();
            ASSERT_EQ(KelDecodePath((dir / "t.jpg").c_str(), nullptr, &decoded, &info), KEL_OK) << info.reason;
            EXPECT_EQ(info.kind, grey ? KEL_GREY : KEL_COLOUR);
            EXPECT_EQ(decoded->width, picture.width);
            EXPECT_EQ(decoded->height, picture.height);
            const Bytes pixels(decoded->data, decoded->data + static_cast<size_t>(decoded->width) * decoded->height * info.kind);
            FreeKelImage(decoded);
            EXPECT_TRUE(pixels == PnmPixels(expected)) << "the library does not read it as djpeg does";
            ASSERT_EQ(KelReadHeaderPath((dir / "t.jpg").c_str(), nullptr, &info), KEL_OK) << info.reason;
            EXPECT_EQ(info.kind, grey ? KEL_GREY : KEL_COLOUR);

            const std::string corner = " 0 0 " + std::to_string(picture.width) + " " + std::to_string(picture.height);
            const auto tool = Shell(dir, "kelimage info t.jpg && kelimage crop t.jpg k.pnm" + corner +
                                             " && cat t.jpg | kelimage crop - piped.pnm" + corner);
            ASSERT_EQ(tool.exitCode, 0) << tool.err;
            EXPECT_EQ(tool.err, "");
            EXPECT_EQ(tool.out, std::string("kind: ") + (grey ? "grey" : "colour") + "\nwidth: " +
                                    std::to_string(picture.width) + "\nheight: " + std::to_string(picture.height) +
                                    "\nformat: JPEG\nmaxval: 255\nalpha: no\n");
            EXPECT_TRUE(ReadFile(dir / "k.pnm") == expected) << "the tool does not read it as djpeg does";
            EXPECT_TRUE(ReadFile(dir / "piped.pnm") == expected) << "the tool does not read a pipe as djpeg does";
            ++checked;
        }
    }
    EXPECT_EQ(checked, static_cast<int>(options.size() + small.size()));
    if (!arithmetic) GTEST_SKIP() << "this cjpeg writes no arithmetic coding; the other " << checked << " JPEGs were checked";
}

// A JPEG that djpeg refuses is refused with djpeg's own reason (libjpeg's
// text), by the library and by the tool: a sampling factor the format does
// not have, a precision this libjpeg does not read, a quantization table
// never defined, a scan of corrupt data (a warning, an error here).
TEST(Jpeg, ABadJpegIsRefusedWithLibjpegsReason) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    if (!HaveProgram("cjpeg") || !HaveProgram("djpeg"))
        GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    TempDir dir;
    WriteFile(dir / "in.ppm", PnmFile(Noisy(37, 23, KEL_COLOUR)));
    const auto made = Shell(dir, "cjpeg -sample 3x1 in.ppm > good.jpg");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const Bytes good = ReadFile(dir / "good.jpg");
    size_t sof = 2;
    while (!(good[sof] == 0xFF && good[sof + 1] == 0xC0)) sof += 2 + (size_t{good[sof + 2]} << 8 | good[sof + 3]);
    size_t scan = 2;
    while (!(good[scan] == 0xFF && good[scan + 1] == 0xDA)) scan += 2 + (size_t{good[scan + 2]} << 8 | good[scan + 3]);
    scan += 2 + (size_t{good[scan + 2]} << 8 | good[scan + 3]);
    struct Case {
        const char* name;
        size_t at;              // the byte changed
        unsigned char value;    // its new value, or 0: the 20 bytes from `at` flipped
        bool headerFails;       // the header call refuses it too
    };
    const Case cases[] = {
        {"bogus.jpg", sof + 11, 0x51, true},   // the first component sampled 5 x 1
        {"twelve.jpg", sof + 4, 12, true},     // 12-bit samples
        {"noquant.jpg", sof + 12, 3, false},   // quantization table 3
        {"corrupt.jpg", scan + 20, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        if (c.value != 0) bad[c.at] = c.value;
        else
            for (size_t i = c.at; i < c.at + 20; ++i) bad[i] ^= 0x5A;
        WriteFile(dir / c.name, bad);
        const auto peer = Shell(dir, std::string("djpeg ") + c.name + " > /dev/null");
        EXPECT_NE(peer.exitCode, 0);
        ASSERT_FALSE(peer.err.empty());
        const std::string reason = "bad JPEG: " + peer.err.substr(0, peer.err.find('\n'));
        EXPECT_EQ(reason.find("subsampling"), std::string::npos);

        KelImage* out = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        EXPECT_EQ(KelDecodeMemory(bad.data(), bad.size(), nullptr, &out, &info), KEL_BAD_FORMAT);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(info.reason, reason);
        EXPECT_EQ(KelReadHeaderMemory(bad.data(), bad.size(), nullptr, &info), c.headerFails ? KEL_BAD_FORMAT : KEL_OK);
        const auto tool = Shell(dir, std::string("kelimage crop ") + c.name + " out.ppm 0 0 2 2");
        EXPECT_EQ(tool.exitCode, 2);
        EXPECT_EQ(tool.err, std::string("kelimage: can't read ") + c.name + " (JPEG): " + reason + "\n");
        EXPECT_FALSE(testsupport::FileExists(dir / "out.ppm"));
    }
}

// An 8 x 8 grey progressive JPEG of `scans` scans, every coefficient 0:
// the DC scan, then for each AC coefficient in turn its first scan and its
// refinements (up to 13 bits), each scan's one block an end-of-band.
Bytes ProgressiveOfScans(int scans) {
    Bytes jpeg{0xFF, 0xD8};
    const auto segment = [&](unsigned char marker, const Bytes& body) {
        jpeg.insert(jpeg.end(), {0xFF, marker, static_cast<unsigned char>((body.size() + 2) >> 8),
                                 static_cast<unsigned char>(body.size() + 2)});
        jpeg.insert(jpeg.end(), body.begin(), body.end());
    };
    Bytes quant(65, 1);
    quant[0] = 0;
    segment(0xDB, quant);
    segment(0xC2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    Bytes tables{0x00, 1};           // DC table 0: one code of one bit, for category 0
    tables.resize(17);
    tables.push_back(0x00);
    tables.push_back(0x10);          // AC table 0: one code of one bit, for end-of-band
    tables.push_back(1);
    tables.resize(35);
    tables.push_back(0x00);
    segment(0xC4, tables);
    const auto scan = [&](int first, int ah, int al) {
        segment(0xDA, {1, 1, 0x00, static_cast<unsigned char>(first), static_cast<unsigned char>(first),
                       static_cast<unsigned char>(ah << 4 | al)});
        jpeg.push_back(0x7F);        // the one code, padded with ones
    };
    scan(0, 0, 0);
    for (int left = scans - 1, k = 1; left > 0; ++k) {
        const int bits = std::min(14, left);
        scan(k, 0, bits - 1);
        for (int al = bits - 2; al >= 0; --al) scan(k, al + 1, al);
        left -= bits;
    }
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// A progressive JPEG of 500 scans is read (as djpeg reads it); one more is
// refused, so that a small file of endless scans cannot take endless time.
TEST(Jpeg, AProgressiveJpegOfMoreThan500ScansIsRefused) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    const Bytes most = ProgressiveOfScans(500);
    KelImage* out = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    ASSERT_EQ(KelDecodeMemory(most.data(), most.size(), nullptr, &out, &info), KEL_OK) << info.reason;
    EXPECT_TRUE(Bytes(out->data, out->data + 64) == Bytes(64, 128));
    FreeKelImage(out);
    const Bytes more = ProgressiveOfScans(501);
    EXPECT_EQ(KelDecodeMemory(more.data(), more.size(), nullptr, &out, &info), KEL_BAD_FORMAT);
    EXPECT_STREQ(info.reason, "bad JPEG: the JPEG has more than 500 scans");
    EXPECT_EQ(out, nullptr);
    if (!HaveProgram("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
    TempDir dir;
    WriteFile(dir / "most.jpg", most);
    const auto peer = Shell(dir, "djpeg most.jpg");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    EXPECT_EQ(peer.out, "P5\n8 8\n255\n" + std::string(64, '\x80'));
}

// Rows in groups of `group` through the row encoder into `path`.
KelStatus EncodeRows(const Picture& p, int quality, int32_t group, const std::string& path, KelPictureInfo* report) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return KEL_CANNOT_OPEN;
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.jpegQuality = quality;
    KelRowEncoder* encoder = nullptr;
    KelStatus status = KelRowEncoderBegin(KEL_FORMAT_JPEG, p.kind, p.width, p.height, &options, fd, &encoder, report);
    const size_t rowBytes = static_cast<size_t>(p.width) * p.kind;
    for (int32_t y = 0; status == KEL_OK && y < p.height; y += group)
        status = KelRowEncoderRows(encoder, p.pixels.data() + rowBytes * y, std::min(group, p.height - y), report);
    if (status == KEL_OK) status = KelRowEncoderFinish(encoder, report);
    else KelRowEncoderDiscard(encoder);
    ::close(fd);
    return status;
}

// What the toolkit writes is what cjpeg writes at the same settings:
// baseline JFIF, 4:4:4 (1x1) from quality 90 up and 4:2:0 (2x2) below for
// colour, 1x1 for grey, the fast integer DCT below quality 96 and the
// accurate one from 96 up, the standard Huffman tables. The row encoder
// gives the same bytes however the rows are grouped, and says why it cannot
// write.
TEST(Jpeg, PicturesAreWrittenAsCjpegWritesThemWholeOrRowByRow) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    const bool cjpeg = HaveProgram("cjpeg");
    TempDir dir;
    for (const KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        const Picture picture = Noisy(301, 97, kind);
        WriteFile(dir / "in.pnm", PnmFile(picture));
        for (const int quality : {1, 24, 25, 50, 89, 90, 95, 96, 100}) {
            SCOPED_TRACE((kind == KEL_GREY ? "grey q" : "colour q") + std::to_string(quality));
            const Bytes whole = Encode(picture, quality);
            if (cjpeg) {
                const std::string settings = "-quality " + std::to_string(quality) + " -baseline -dct " +
                                             (quality >= 96 ? "int" : "fast") + " -sample " +
                                             (kind == KEL_COLOUR && quality < 90 ? "2x2" : "1x1");
                const auto peer = Shell(dir, "cjpeg " + settings + " in.pnm > c.jpg");
                ASSERT_EQ(peer.exitCode, 0) << peer.err;
                EXPECT_TRUE(ReadFile(dir / "c.jpg") == whole) << "not what cjpeg " << settings << " writes";
            }
            for (const int32_t group : {1, 7, 16, 97}) {
                KelPictureInfo report = KelDefaultPictureInfo();
                ASSERT_EQ(EncodeRows(picture, quality, group, dir / "rows.jpg", &report), KEL_OK) << report.reason;
                EXPECT_TRUE(ReadFile(dir / "rows.jpg") == whole) << group << " rows at a time";
            }
        }
    }
    for (const int32_t height : {2, 600}) {
        SCOPED_TRACE(height);
        KelPictureInfo report = KelDefaultPictureInfo();
        EXPECT_EQ(EncodeRows(Noisy(300, height, KEL_COLOUR), 100, 64, "/dev/full", &report), KEL_CANNOT_WRITE);
        EXPECT_EQ(report.savedErrno, ENOSPC);
        EXPECT_STREQ(report.reason, std::strerror(ENOSPC));
    }
    const int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    KelEncodeOptions quality0 = KelDefaultEncodeOptions();
    quality0.jpegQuality = 0;
    struct Case {
        int32_t width, height;
        const KelEncodeOptions* options;
        KelStatus status;
        const char* reason;
    };
    const Case cases[] = {
        {0, 4, nullptr, KEL_BAD_ARGUMENT, "a JPEG cannot hold an empty picture"},
        {4, 4, &quality0, KEL_BAD_ARGUMENT, "the JPEG quality must be 1 to 100, not 0"},
        {65501, 1, nullptr, KEL_TOO_LARGE, "a JPEG's sides are at most 65500 pixels, not 65501 x 1"},
        {1, 65501, nullptr, KEL_TOO_LARGE, "a JPEG's sides are at most 65500 pixels, not 1 x 65501"},
    };
    for (const Case& c : cases) {
        KelRowEncoder* encoder = reinterpret_cast<KelRowEncoder*>(&encoder);
        KelPictureInfo report = KelDefaultPictureInfo();
        EXPECT_EQ(KelRowEncoderBegin(KEL_FORMAT_JPEG, KEL_GREY, c.width, c.height, c.options, fd, &encoder, &report), c.status);
        EXPECT_STREQ(report.reason, c.reason);
        EXPECT_EQ(encoder, nullptr);
    }
    ::close(fd);
    // The whole-picture encoder takes the longest side libjpeg writes, and
    // refuses one more.
    const Picture line{65500, 1, KEL_GREY, Bytes(65501, 128)};
    const Bytes longest = Encode(line, 90);
    KelImage* back = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    ASSERT_EQ(KelDecodeMemory(longest.data(), longest.size(), nullptr, &back, &info), KEL_OK) << info.reason;
    EXPECT_EQ(back->width, 65500);
    FreeKelImage(back);
    const KelImage longer{65501, 1, const_cast<unsigned char*>(line.pixels.data()), 65501};
    unsigned char* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(KelEncodeMemory(&longer, KEL_GREY, KEL_FORMAT_JPEG, nullptr, &bytes, &size, &info), KEL_TOO_LARGE);
    EXPECT_STREQ(info.reason, "a JPEG's sides are at most 65500 pixels, not 65501 x 1");
    EXPECT_EQ(bytes, nullptr);
    if (!cjpeg) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed; compared row by row only";
}

// The JPEG with the frame header's size replaced.
Bytes Resized(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 9 < jpeg.size(); i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3])) {
        if (jpeg[i + 1] != 0xC0) continue;
        jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
        jpeg[i + 6] = static_cast<unsigned char>(height);
        jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
        jpeg[i + 8] = static_cast<unsigned char>(width);
        break;
    }
    return jpeg;
}

TEST(Jpeg, TheHeaderAloneNamesAndLimits) {
    EXPECT_STREQ(KelFormatName(KEL_FORMAT_JPEG), "JPEG");
    const std::pair<const char*, KelFormat> names[] = {
        {"a.jpg", KEL_FORMAT_JPEG}, {"b.JPEG", KEL_FORMAT_JPEG}, {"c.JpG", KEL_FORMAT_JPEG},
        {"d.jpe", KEL_FORMAT_UNKNOWN}, {"x.jpeg/e", KEL_FORMAT_UNKNOWN}, {"f.jpegs", KEL_FORMAT_UNKNOWN}};
    for (const auto& [name, format] : names) EXPECT_EQ(KelFormatFromName(name), format) << name;
    if (!HaveJpeg()) {
        KelPictureInfo info = KelDefaultPictureInfo();
        const unsigned char soi[] = {0xFF, 0xD8, 0xFF, 0xE0};
        EXPECT_EQ(KelReadHeaderMemory(soi, sizeof soi, nullptr, &info), KEL_NOT_BUILT);
        EXPECT_NE(info.reason[0], '\0');
        GTEST_SKIP() << "built without libjpeg";
    }
    const Bytes jpeg = Encode(Pattern(300, 200, KEL_COLOUR), 75);
    KelPictureInfo info = KelDefaultPictureInfo();
    // The header call reads no scan: a JPEG cut after its first scan header still has one.
    size_t sos = 2;
    while (!(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) sos += 2 + (size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
    const size_t headerEnd = sos + 2 + (size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
    TempDir dir;
    const Bytes large = Resized(jpeg, 4000, 3000);
    WriteFile(dir / "h.jpg", Bytes(large.begin(), large.begin() + static_cast<long>(headerEnd)));
    ASSERT_EQ(KelReadHeaderMemory(jpeg.data(), jpeg.size(), nullptr, &info), KEL_OK) << info.reason;
    EXPECT_EQ(info.format, KEL_FORMAT_JPEG);
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 200);
    EXPECT_EQ(info.kind, KEL_COLOUR);
    EXPECT_EQ(info.maxval, 255u);
    EXPECT_EQ(KelReadHeaderPath((dir / "h.jpg").c_str(), nullptr, &info), KEL_SHORT_RASTER)
        << "a few hundred bytes cannot hold 4000 x 3000";
    // From a pipe the size of the rest is not known: the header is read alone.
    const auto piped = Shell(dir, "cat h.jpg | kelimage info -");
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "kind: colour\nwidth: 4000\nheight: 3000\nformat: JPEG\nmaxval: 255\nalpha: no\n");

    KelDecodeOptions small = KelDefaultDecodeOptions();
    small.maxPixels = 300 * 200 - 1;
    KelImage* out = nullptr;
    EXPECT_EQ(KelReadHeaderMemory(jpeg.data(), jpeg.size(), &small, &info), KEL_TOO_LARGE);
    EXPECT_EQ(KelDecodeMemory(jpeg.data(), jpeg.size(), &small, &out, &info), KEL_TOO_LARGE);
    EXPECT_STREQ(info.reason, "300 x 200 is more than the limit of 59999 pixels");
    EXPECT_EQ(out, nullptr);
}

TEST(Jpeg, CorruptTruncatedAndOversizedJpegsAreRefused) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    const Bytes jpeg = Encode(Pattern(64, 64, KEL_COLOUR), 80);
    Bytes cutWithEnd(jpeg.begin(), jpeg.end() - static_cast<long>(jpeg.size() / 3));
    cutWithEnd.insert(cutWithEnd.end(), {0xFF, 0xD9});
    struct Case {
        const char* what;
        Bytes bytes;
        KelStatus status;
    };
    const Case cases[] = {
        {"cut after SOI", Bytes(jpeg.begin(), jpeg.begin() + 3), KEL_SHORT_RASTER},
        {"cut in the scan", Bytes(jpeg.begin(), jpeg.end() - 40), KEL_SHORT_RASTER},
        {"cut before EOI", Bytes(jpeg.begin(), jpeg.end() - 2), KEL_SHORT_RASTER},
        {"EOI in the middle of the scan", cutWithEnd, KEL_BAD_FORMAT},
        {"65535 x 65535", Resized(jpeg, 65535, 65535), KEL_TOO_LARGE},
        {"10000 x 10000 in a kilobyte", Resized(jpeg, 10000, 10000), KEL_SHORT_RASTER},
        {"no SOF", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, KEL_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        KelImage* out = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        EXPECT_EQ(KelDecodeMemory(c.bytes.data(), c.bytes.size(), nullptr, &out, &info), c.status) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(info.format, KEL_FORMAT_JPEG) << c.what;
        EXPECT_NE(info.reason[0], '\0') << c.what;
        EXPECT_EQ(std::strchr(info.reason, '\n'), nullptr) << c.what;
    }
    if (!HaveProgram("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed (the CMYK case)";
    TempDir dir;
    const auto made = Shell(dir, "convert -size 16x16 xc:orange -colorspace CMYK cmyk.jpg && kelimage info cmyk.jpg");
    EXPECT_EQ(made.exitCode, 2);
    EXPECT_EQ(made.err, "kelimage: can't read cmyk.jpg (JPEG): bad JPEG: YCCK (Adobe CMYK) pictures are not read; convert them to RGB first\n");
}

TEST(Jpeg, AStreamIsReadExactlyToEachEndOfImage) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    const Bytes first = Encode(Pattern(20, 10, KEL_GREY), 90);
    const Bytes second = Encode(Pattern(9, 7, KEL_COLOUR), 60);
    TempDir dir;
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    WriteFile(dir / "two.jpg", both);
    FILE* file = std::fopen((dir / "two.jpg").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    KelPictureInfo info = KelDefaultPictureInfo();
    KelImage* out = nullptr;
    ASSERT_EQ(KelDecodeFile(file, nullptr, &out, &info), KEL_OK) << info.reason;
    EXPECT_EQ(std::ftell(file), static_cast<long>(first.size()));
    FreeKelImage(out);
    ASSERT_EQ(KelDecodeFile(file, nullptr, &out, &info), KEL_OK) << info.reason;
    EXPECT_EQ(info.width, 9);
    EXPECT_EQ(info.kind, KEL_COLOUR);
    FreeKelImage(out);
    std::fclose(file);
}

// What the tool writes as JPEG is the toolkit's encoding of what it writes
// as PNM, at the quality asked for: each picture command, --format with a
// name of no extension, and convert.
TEST(Jpeg, EveryPictureCommandAndConvertWriteTheToolkitsJpeg) {
    if (!HaveJpeg()) {
        TempDir dir;
        WriteFile(dir / "c.ppm", std::string("P6\n1 1\n255\nabc"));
        const auto refused = Shell(dir, "kelimage mirror c.ppm out.jpg");
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err, "kelimage: this kelimage writes no JPEG (built without libjpeg)\n");
        GTEST_SKIP() << "built without libjpeg";
    }
    TempDir dir;
    const Picture colour = Pattern(33, 17, KEL_COLOUR);
    WriteFile(dir / "c.ppm", std::string("P6\n33 17\n255\n") + std::string(colour.pixels.begin(), colour.pixels.end()));
    struct Case {
        std::string command;  // OUT is written as the JPEG, REF as the PPM
        int quality;
    };
    const Case cases[] = {
        {"rotate c.ppm OUT 30", 90},          {"mirror c.ppm OUT", 90},      {"crop c.ppm OUT 3 2 20 15", 75},
        {"resize c.ppm OUT 10 0 --mean", 100}, {"resize c.ppm OUT 7 9", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto with = [&](const std::string& out) { return c.command.substr(0, c.command.find("OUT")) + out + c.command.substr(c.command.find("OUT") + 3); };
        const std::string quality = c.quality == 90 ? "" : " --quality " + std::to_string(c.quality);
        const auto run = Shell(dir, "kelimage " + with("out.jpg") + quality + " && kelimage " + with("plain") +
                                        " --format jpeg" + quality + " && kelimage " + with("ref.ppm"));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        KelImage* ref = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelDecodePath((dir / "ref.ppm").c_str(), nullptr, &ref, &info), KEL_OK);
        const Picture made{ref->width, ref->height, KEL_COLOUR, Bytes(ref->data, ref->data + ref->width * 3 * ref->height)};
        FreeKelImage(ref);
        const Bytes expected = Encode(made, c.quality);
        EXPECT_TRUE(ReadFile(dir / "out.jpg") == expected);
        EXPECT_TRUE(ReadFile(dir / "plain") == expected);
    }
    // A JPEG in, through a pipe; a name with no extension takes the input's format.
    const auto piped = Shell(dir, "cat out.jpg | kelimage mirror - back.ppm && kelimage mirror out.jpg same && kelimage info same");
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "kind: colour\nwidth: 7\nheight: 9\nformat: JPEG\nmaxval: 255\nalpha: no\n");
    EXPECT_EQ(ReadFile(dir / "same")[0], 0xFF);

    // convert: four 16 x 8 UYVY frames; JPEG pictures are the encoding of the PPM ones.
    Bytes stream(4 * 16 * 8 * 2);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<unsigned char>(i * 37 % 251);
    WriteFile(dir / "s.yuv", stream);
    const auto converted = Shell(dir, "mkdir j q p && kelimage convert -q -s 16x8 -o j --format jpeg s.yuv && "
                                      "kelimage convert -q -s 16x8 -o q --name f%d.JPEG --quality 60 s.yuv && "
                                      "kelimage convert -q -s 16x8 -o p s.yuv && ls j q");
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_EQ(converted.out, "j:\nrgb_0001.jpg\nrgb_0002.jpg\nrgb_0003.jpg\nrgb_0004.jpg\n\nq:\nf1.JPEG\nf2.JPEG\nf3.JPEG\nf4.JPEG\n");
    for (int n = 1; n <= 4; ++n) {
        const Bytes ppm = ReadFile(dir / ("p/rgb_000" + std::to_string(n) + ".ppm"));
        const Picture frame{16, 8, KEL_COLOUR, PnmPixels(ppm)};
        EXPECT_TRUE(ReadFile(dir / ("j/rgb_000" + std::to_string(n) + ".jpg")) == Encode(frame, 90)) << n;
        EXPECT_TRUE(ReadFile(dir / ("q/f" + std::to_string(n) + ".JPEG")) == Encode(frame, 60)) << n;
    }
}

}  // namespace

namespace {

// convert to JPEG writes each picture band by band: the same bytes at every
// band height and job count, from a file and from a pipe, as the toolkit's
// encoding of the PPM picture. A side above the 65500 pixels libjpeg writes
// is a usage error before anything is read past the header or converted,
// from a Y4M header or -s, a file or a pipe of endless frames; the longest
// side converts.
TEST(Jpeg, ConvertWritesJpegBandByBandAndRefusesASideTooLongAtOnce) {
    if (!HaveJpeg()) GTEST_SKIP() << "built without libjpeg";
    TempDir dir;
    Bytes stream(3 * 64 * 37 * 2);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<unsigned char>(i * 151 % 253);
    WriteFile(dir / "s.yuv", stream);
    const auto reference = Shell(dir, "mkdir p && kelimage convert -q -s 64x37 -o p s.yuv");
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    struct Run {
        const char* bandRows;
        const char* jobs;
        bool pipe;
    };
    for (const Run& run : {Run{"1", "1", false}, Run{"7", "3", false}, Run{"100", "2", false}, Run{"5", "1", true},
                           Run{"3", "4", true}}) {
        const std::string how = std::string("KELIMAGE_BAND_ROWS=") + run.bandRows + " -j " + run.jobs + (run.pipe ? " from a pipe" : "");
        SCOPED_TRACE(how);
        const auto converted = Shell(dir, std::string("rm -rf j && mkdir j && KELIMAGE_BAND_ROWS=") + run.bandRows +
                                              " kelimage convert -q -s 64x37 -j " + run.jobs + " --quality 80 --format jpeg -o j " +
                                              (run.pipe ? "- < s.yuv" : "s.yuv"));
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        for (int n = 1; n <= 3; ++n) {
            const Picture frame{64, 37, KEL_COLOUR, PnmPixels(ReadFile(dir / ("p/rgb_000" + std::to_string(n) + ".ppm")))};
            EXPECT_TRUE(ReadFile(dir / ("j/rgb_000" + std::to_string(n) + ".jpg")) == Encode(frame, 80)) << n;
        }
    }

    const std::string y4m = "YUV4MPEG2 W65501 H2 F25:1 Cmono\nFRAME\n" + std::string(65501 * 2, '\x80');
    WriteFile(dir / "wide.y4m", y4m);
    WriteFile(dir / "longest.y4m", "YUV4MPEG2 W2 H65500 F25:1 Cmono\nFRAME\n" + std::string(65500 * 2, '\x80'));
    struct Refused {
        std::string command;
        std::string size;
    };
    const Refused refused[] = {
        {"kelimage convert -o out --format jpeg wide.y4m", "65501x2"},
        {"kelimage convert -o out --name 'f%d.jpg' wide.y4m", "65501x2"},
        {"(printf 'YUV4MPEG2 W70000 H8000 F25:1 C420jpeg\\nFRAME\\n'; cat /dev/zero) | kelimage convert -o out --format jpeg -",
         "70000x8000"},
        {"cat /dev/zero | kelimage convert -s 16x70000 --layout gray -o out --format jpeg -", "16x70000"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.command);
        const auto run = Shell(dir, "rm -rf out && mkdir out && " + r.command + "; echo $?; ls out");
        EXPECT_EQ(run.out, "2\n");
        EXPECT_EQ(run.err, "kelimage: JPEG pictures are at most 65500 pixels a side, not " + r.size + "\n");
    }
    const auto longest = Shell(dir, "rm -rf out && mkdir out && kelimage convert -q -o out --format jpeg longest.y4m && kelimage info out/rgb_0001.jpg");
    ASSERT_EQ(longest.exitCode, 0) << longest.err;
    EXPECT_EQ(longest.out, "kind: grey\nwidth: 2\nheight: 65500\nformat: JPEG\nmaxval: 255\nalpha: no\n");
}

}  // namespace
