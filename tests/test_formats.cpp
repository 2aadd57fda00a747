// The toolkit's picture formats (KelFormats.h) against what netpbm's own
// reader gives for files that netpbm and ImageMagick write, reduced to
// maximum value 255 by pamdepth; the inputs they must refuse; the header
// call; reading from a FILE* only as far as the picture; the writers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImage.h>
#include "PictureSupport.h"
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::Decode;
using testsupport::Decoded;
using testsupport::HavePng;
using testsupport::Picture;
using testsupport::PngChunk;

namespace {

// The build supplies the directory as a string macro. The slash at the end lets the tests append a
// bare file name.
const std::string kData = std::string(LUMBROOK_TEST_DATA) + "/formats/";

Bytes Encode(const Picture& image, KelFormat format) {
    const KelImage record{image.width, image.height, const_cast<unsigned char*>(image.pixels.data()), image.width};
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    const KelStatus status = KelEncodeMemory(&record, static_cast<KelKind>(image.channels), format, nullptr, &bytes,
                                             &size, &report);
    EXPECT_EQ(status, KEL_OK) << report.reason;
    Bytes out(bytes, bytes + size);
    std::free(bytes);
    return out;
}

// The picture a binary P5 / P6 file with maximum value 255 holds, read by
// the toolkit's own reader.
Picture Expected(const std::string& path, int channels) {
    // Goes through the older PGM and PPM loaders and not through the decoder being tested, so a
    // mistake in the decoder cannot hide in the expected picture. A file that cannot be loaded
    // gives back an untouched Picture instead of stopping the test here.
    KelImage* k = channels == 1 ? LoadKelImagePGM(path.c_str()) : LoadKelImagePPM(path.c_str());
    Picture image;
    if (k == nullptr) return image;
    image.width = k->width;
    image.height = k->height;
    image.channels = channels;
    image.pixels.assign(k->data, k->data + static_cast<size_t>(k->width) * k->height * channels);
    FreeKelImage(k);
    return image;
}

// The shape is compared first, because comparing samples by index makes sense only between
// pictures of the same shape. An ASSERT leaves just this function, so a caller looping over files
// goes on to the next one after reporting the first differing sample.
void ExpectSame(const Picture& want, const Picture& got, const std::string& what) {
    ASSERT_EQ(got.channels, want.channels) << what;
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    for (size_t i = 0; i < want.pixels.size(); ++i)
        ASSERT_EQ(got.pixels[i], want.pixels[i]) << what << ": sample " << i;
}

// What the decoder must report about one input file; the pixels are kept in a second file, whose
// name is derived from this one's.
struct Fixture {
    const char* file;
    int channels;      // of the expected picture
    const char* kind;  // DetectKind's name
    // The maximum before scaling to 255. In a PNG whose sBIT chunk is used it follows from the
    // significant bits: 5 bits give 2^5 - 1 = 31 and 12 bits give 4095, whatever depth the samples
    // are stored in.
    uint32_t maxval;
    // True if the file has transparency, which the decoder must report as dropped.
    bool alpha;
};

// Every input of make-fixtures.sh; its expected picture is FILE.expected.pgm
// (grey) or FILE.expected.ppm (colour).
const Fixture kFixtures[] = {
    {"netpbm-noise16.pgm", 1, "binary PGM", 65535, false},
    {"netpbm-noise16.ppm", 3, "binary PPM", 65535, false},
    {"netpbm-maxval1000.pgm", 1, "binary PGM", 1000, false},
    {"netpbm-pamdepth65535.ppm", 3, "binary PPM", 65535, false},
    {"netpbm-pamdepth15.pgm", 1, "binary PGM", 15, false},
    {"netpbm-plain16.pgm", 1, "plain PGM", 65535, false},
    {"netpbm-plain.ppm", 3, "plain PPM", 255, false},
    {"netpbm-bits.pbm", 1, "binary PBM", 1, false},
    {"netpbm-plain.pbm", 1, "plain PBM", 1, false},
    {"netpbm-rgb.pam", 3, "PAM", 255, false},
    {"netpbm-grey16.pam", 1, "PAM", 65535, false},
    {"netpbm-blackandwhite.pam", 1, "PAM", 1, false},
    {"netpbm-rgb-alpha.pam", 3, "PAM", 255, true},
    {"netpbm-grey-alpha16.pam", 1, "PAM", 65535, true},
    {"netpbm-grey8.png", 1, "PNG", 255, false},
    {"netpbm-grey16.png", 1, "PNG", 65535, false},
    {"netpbm-rgb16.png", 3, "PNG", 65535, false},
    {"netpbm-rgb-alpha.png", 3, "PNG", 255, true},
    {"netpbm-interlaced.png", 3, "PNG", 255, false},
    {"netpbm-palette.png", 3, "PNG", 255, false},
    {"netpbm-sbit12.png", 1, "PNG", 4095, false},
    {"netpbm-grey-palette.png", 1, "PNG", 255, false},         // every entry grey: read as grey
    {"netpbm-palette1-interlaced.png", 3, "PNG", 255, false},  // one pixel, in the first pass only
    {"sbit-grey8-5.png", 1, "PNG", 31, false},
    {"sbit-grey2-1.png", 1, "PNG", 1, false},
    {"sbit-rgba8-5558.png", 3, "PNG", 31, true},
    {"sbit-rgb8-556.png", 3, "PNG", 255, false},  // channels disagree: sBIT not used
    {"sbit-grey-alpha-68.png", 1, "PNG", 63, true},
    {"im-depth16.ppm", 3, "binary PPM", 65535, false},
    {"im-depth16.pgm", 1, "binary PGM", 65535, false},
    {"im-grey8.png", 1, "PNG", 255, false},
    {"im-grey4.png", 1, "PNG", 15, false},
    {"im-grey2.png", 1, "PNG", 3, false},
    {"im-grey1.png", 1, "PNG", 1, false},
    {"im-grey16.png", 1, "PNG", 65535, false},
    {"im-grey-alpha.png", 1, "PNG", 255, true},
    {"im-rgb8.png", 3, "PNG", 255, false},
    {"im-rgb16.png", 3, "PNG", 65535, false},
    {"im-rgba8.png", 3, "PNG", 255, true},
    {"im-rgba16.png", 3, "PNG", 65535, true},
    {"im-palette.png", 3, "PNG", 255, false},
    {"im-interlaced.png", 3, "PNG", 255, false},
    {"comments-everywhere.pgm", 1, "binary PGM", 255, false},
    {"comments-everywhere.ppm", 3, "binary PPM", 255, false},
    {"comment-after-size.pgm", 1, "binary PGM", 255, false},
};

// The suffix is added to the full name, so im-grey8.png leads to im-grey8.png.expected.pgm, and
// inputs that differ only in their extension keep separate expected files.
std::string ExpectedPath(const Fixture& f) {
    return kData + f.file + (f.channels == 1 ? ".expected.pgm" : ".expected.ppm");
}

bool IsPng(const Fixture& f) { return std::strcmp(f.kind, "PNG") == 0; }

TEST(Formats, EveryFixtureReadsAsNetpbmReadsIt) {
    for (const Fixture& f : kFixtures) {
        // A build without PNG support still checks the other formats.
        if (IsPng(f) && !HavePng()) continue;
        const Bytes bytes = ReadFile(kData + f.file);
        Decoded got;
        // Decode returns the reason for a failure, so the empty string means success and a failed
        // assertion prints the reason by itself.
        ASSERT_EQ(Decode(bytes, &got), "") << f.file;
        EXPECT_EQ(got.kind, f.kind) << f.file;
        EXPECT_EQ(got.maxval, f.maxval) << f.file;
        EXPECT_EQ(got.alphaDropped, f.alpha) << f.file;
        ExpectSame(Expected(ExpectedPath(f), f.channels), got.image, f.file);
    }
}

// The same comparison with netpbm run now, where it is installed.
std::string Shell(const std::string& command, Bytes* out) {
    // Runs a command, collects its output in *out and returns "" or a message, so that callers can
    // compare it as they do with Decode.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    unsigned char buffer[4096];
    size_t n;
    // Callers may pass a buffer that was used before.
    out->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->insert(out->end(), buffer, buffer + n);
    // The output has been read to its end by now, so the command cannot be stuck on a full pipe
    // while pclose waits for it. For a pipeline the status is that of its last command.
    const int status = pclose(pipe);
    return status == 0 ? "" : "'" + command + "' failed";
}

bool HaveProgram(const char* name) {
    // `command -v` is the shell's own lookup. Its output is thrown away, as the exit status alone
    // answers the question.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Formats, LiveNetpbmGivesTheSamePictures) {
    if (!HaveProgram("pamdepth") || !HaveProgram("pngtopam")) GTEST_SKIP() << "netpbm is not installed";
    for (const Fixture& f : kFixtures) {
        if (IsPng(f) && !HavePng()) continue;
        const std::string path = kData + f.file;
        // pngtopam turns a PNG into something the rest of the pipeline can read; the other formats
        // are netpbm's own and go in as they are.
        const std::string read = IsPng(f) ? "pngtopam '" + path + "'" : "cat '" + path + "'";
        // Picking channel 0, or channels 0 to 2, leaves out an alpha channel that follows them, as
        // the decoder is expected to do.
        const std::string channels = f.channels == 1 ? "-tupletype GRAYSCALE 0" : "-tupletype RGB 0 1 2";
        Bytes netpbm;
        ASSERT_EQ(Shell(read + " | pamdepth 255 2>/dev/null | pamchannel " + channels + " | pamtopnm", &netpbm), "")
            << f.file;
        Decoded want, got;
        // netpbm's output goes through the same decoder, but its maximum value is 255 already. The
        // scaling being compared is therefore pamdepth's on one side and the decoder's on the
        // other.
        ASSERT_EQ(Decode(netpbm, &want), "") << f.file;
        ASSERT_EQ(Decode(ReadFile(path), &got), "") << f.file;
        ExpectSame(want.image, got.image, f.file);
    }
}

// Every 16-bit value, through pamdepth and through the decoder.
TEST(Formats, SixteenBitScalingMatchesPamdepthForEveryValue) {
    if (!HaveProgram("pamdepth")) GTEST_SKIP() << "netpbm is not installed";
    testsupport::TempDir dir;
    std::string ramp = "P5\n256 256\n65535\n";
    // 256 x 256 pixels have room for each 16-bit value once. The high byte goes first, as binary
    // PNM wants it: 258 is written as 1, 2.
    for (int v = 0; v < 65536; ++v) ramp += {static_cast<char>(v >> 8), static_cast<char>(v & 255)};
    testsupport::WriteFile(dir / "ramp.pgm", ramp);
    Bytes netpbm;
    ASSERT_EQ(Shell("pamdepth 255 '" + (dir / "ramp.pgm") + "'", &netpbm), "");
    Decoded want, got;
    ASSERT_EQ(Decode(netpbm, &want), "");
    ASSERT_EQ(Decode(Bytes(ramp.begin(), ramp.end()), &got), "");
    ExpectSame(want.image, got.image, "ramp");
    for (uint32_t maxval : {1u, 2u, 3u, 7u, 254u, 256u, 1000u, 65534u, 65535u}) {
        // The step keeps large ranges short. Up to a maximum of 511 it is 1 and each value is
        // tried; 1000 gives a step of 2, and 65535 a step of 128, which makes 512 values.
        for (uint32_t v = 0; v <= maxval; v += 1 + maxval / 512) {
            const double exact = v * 255.0 / maxval;
            // The plain format takes the value as decimal text, so the same line serves maxima
            // below and above 255, where a binary file would need one byte or two.
            const std::string pgm = "P2\n1 1\n" + std::to_string(maxval) + "\n" + std::to_string(v) + "\n";
            ASSERT_EQ(Decode(Bytes(pgm.begin(), pgm.end()), &got), "") << pgm;
            // Adding 0.5 before the cut rounds to the nearest value, with halves going up: 1 of 2
            // is 127.5 and becomes 128.
            EXPECT_EQ(got.image.pixels[0], static_cast<int>(exact + 0.5)) << v << "/" << maxval;
        }
    }
}

// Takes the length from the string, so zero bytes inside survive if the string was built with
// them.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Formats, SmallInputsReadAsWritten) {
    struct Case {
        std::string input;
        int width, height, channels;
        std::vector<unsigned char> pixels;
    };
    // The raster bytes are appended one by one, because a zero byte inside the literal would end
    // its conversion to a string. The first sample is 0x8000 = 32768, and 32768 * 255 / 65535 =
    // 127.502, which rounds to 128.
    const std::string raw16 = std::string("P5 2 1 65535\n") + '\x80' + '\x00' + '\xff' + '\xff';
    // In the bitmap formats a 1 is black and reads as 0. The P4 row has nine pixels and so takes
    // two bytes, of which the second contributes just its top bit; the rest is padding. In the PAM
    // with alpha, MAXVAL 3 makes the grey value 1 into 85, and the pixel keeps it although its
    // alpha is 0. Pictures with a side of 0 are accepted and have no pixels, however large the
    // other side is.
    const std::vector<Case> cases = {
        {"P1\n3 1\n1 0 1\n", 3, 1, 1, {0, 255, 0}},
        {"P1\n3 1\n101", 3, 1, 1, {0, 255, 0}},  // plain PBM bits need no separator
        {"P2\n2 1\n# a comment\n4\n0 # inside the raster\n4\n", 2, 1, 1, {0, 255}},
        {"P2\n3 1\n2\n0 1 2\n", 3, 1, 1, {0, 128, 255}},  // 127.5 rounds up
        {"P3\n1 1\n65535\n65535 32768 0\n", 1, 1, 3, {255, 128, 0}},
        {std::string("P4\n9 1\n") + '\x80' + '\x80', 9, 1, 1, {0, 255, 255, 255, 255, 255, 255, 255, 0}},
        {raw16, 2, 1, 1, {128, 255}},
        {"P5\n2 1\n255 \x10\x11", 2, 1, 1, {16, 17}},  // one blank after the maximum value, as netpbm reads it
        {"P5\n2 1\n255# c\n\x10\x11", 2, 1, 1, {16, 17}},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03", 1, 1, 3, {1, 2, 3}},  // no TUPLTYPE
        {std::string(
             "P7\n# c\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x01\x00\x03\x03", 77),
         2,
         1,
         1,
         {85, 255}},
        {"P5\n0 0\n255\n", 0, 0, 1, {}},
        {"P1\n0 1100000000\n", 0, 1100000000, 1, {}},  // no sample, so no time spent on the rows
        {"P4\n0 2147483647\n", 0, 2147483647, 1, {}},
    };
    // The input itself labels a failure, so the offending row can be found without an index.
    for (const Case& c : cases) {
        Decoded got;
        ASSERT_EQ(Decode(Text(c.input), &got), "") << c.input;
        Picture want;
        want.width = c.width;
        want.height = c.height;
        want.channels = c.channels;
        want.pixels = c.pixels;
        ExpectSame(want, got.image, c.input);
    }
}

// Each row names a fragment of the reason, which shows that the input was refused for the fault it
// was built to have and not for some other one.
TEST(Formats, BadInputsAreRefusedWithAReason) {
    struct Case {
        std::string input;
        const char* reason;  // a part of the reason
    };
    // The eight signature bytes that open each PNG.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    // A PNG header asking for 16000 x 16000 RGB pixels, with no data.
    const std::string hugePng =
        png + std::string(
                  "\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x3e\x80\x00\x00\x3e\x80\x08\x02\x00\x00\x00\xce\x1c"
                  "\x48\x89",
                  25);
    // The two oversized P5 headers end differently: 16000 x 16000 is within the default pixel
    // limit and fails for lack of data, while 99999 x 99999, almost ten billion pixels, fails at
    // the limit. Headers can also contradict themselves, as with DEPTH 2 for RGB or MAXVAL 3 for
    // BLACKANDWHITE.
    const std::vector<Case> cases = {
        {"P5\n4 4\n0\n", "maximum value"},
        {"P5\n4 4\n65536\n", "maximum value"},
        {"P5\n4 4\n-1\n", "maximum value"},
        {"P5\n4x4\n255\n", "width and height"},
        {"P5\n4\n", "width and height"},
        {"P5\n2 2\n255\n\x01\x02\x03", "ends before its raster"},
        {"P5\n16000 16000\n255\n", "ends before its raster"},
        {"P5\n99999 99999\n255\n", "limit"},
        {"P2\n2 1\n3\n1 4\n", "exceeds the maximum value"},
        {"P2\n2 1\n3\n1 x\n", "not a number"},
        {"P1\n2 1\n1 2\n", "not 0 or 1"},
        {std::string("P5\n1 1\n15\n\x10", 12), "exceeds the maximum value"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\1\2", "does not fit"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\1", "not read"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nTUPLTYPE GRAYSCALE\nENDHDR\n\1", "MAXVAL"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n", "ENDHDR"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 3\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1", "MAXVAL 1"},
        {"P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\1", "ends before its raster"},
        {"P8\n", "not a PNM"},
        {"GIF89a", "not a PNM"},
        {"", "not a PNM"},
    };
    for (const Case& c : cases) {
        Decoded got;
        const std::string reason = Decode(Text(c.input), &got);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.input << " gave '" << reason << "'";
        // A reason has to stay on one line, even where the input it speaks of contains line
        // breaks.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
    if (HavePng()) {
        Decoded got;
        // 33 bytes of file stand against 16000 x 16000 x 3 = 768,000,000 bytes of raster. Deflate
        // expands by a factor of about 1032 at most, so such a picture cannot be in there.
        const std::string reason = Decode(Text(hugePng), &got);
        EXPECT_NE(reason.find("cannot be held"), std::string::npos) << reason;
        Bytes corrupt = ReadFile(kData + "im-rgb8.png");
        // Changes four bits in the middle of the file. Which check notices first depends on where
        // that byte lies, so the test asks for some reason and not for a certain one.
        corrupt[corrupt.size() / 2] ^= 0x55;
        EXPECT_NE(Decode(corrupt, &got), "");
        Bytes cut = ReadFile(kData + "im-rgb8.png");
        // Half of the file: the image data breaks off, and the closing IEND chunk is missing.
        cut.resize(cut.size() / 2);
        EXPECT_NE(Decode(cut, &got), "");
    }
}

TEST(Formats, PixelLimitRefusesBeforeAllocating) {
    Decoded got;
    const Bytes noise = ReadFile(kData + "netpbm-noise16.pgm");  // 13 x 7 = 91 pixels
    // 90 is refused and 91 accepted for the same 91 pixels, so the limit itself is still allowed.
    EXPECT_NE(Decode(noise, &got, 90).find("limit of 90"), std::string::npos);
    // The status tells a picture that is too large from one that is malformed; the reason alone
    // would leave that to its wording.
    EXPECT_EQ(got.status, KEL_TOO_LARGE);
    EXPECT_EQ(Decode(noise, &got, 91), "");
    if (HavePng()) {
        EXPECT_NE(Decode(ReadFile(kData + "im-rgb16.png"), &got, 90), "");
    }
}

TEST(Formats, EncodedPicturesDecodeBack) {
    // One colour and one grey picture, both already at maximum value 255, so encoding has nothing
    // to scale and the round trip must be exact.
    for (const char* file : {"im-rgb8.png.expected.ppm", "netpbm-noise16.pgm.expected.pgm"}) {
        Decoded original;
        ASSERT_EQ(Decode(ReadFile(kData + file), &original), "");
        // Compares whole files, header included: KEL_FORMAT_PNM has to choose P6 or P5 by the kind
        // and lay out the header just as the stored file does.
        EXPECT_EQ(Encode(original.image, KEL_FORMAT_PNM), ReadFile(kData + file)) << "the toolkit's own layout";
        Decoded back;
        ASSERT_EQ(Decode(Encode(original.image, KEL_FORMAT_PAM), &back), "");
        // Shows that the PAM format was really written, since a PNM file would decode to the same
        // pixels.
        EXPECT_EQ(back.kind, "PAM");
        ExpectSame(original.image, back.image, file);
        if (!HavePng()) continue;
        ASSERT_EQ(Decode(Encode(original.image, KEL_FORMAT_PNG), &back), "");
        EXPECT_EQ(back.kind, "PNG");
        ExpectSame(original.image, back.image, file);
    }
}

// For literals that contain zero bytes, where the length cannot be found from the text and has to
// be given.
Bytes Text(const char* text, size_t size) { return Bytes(text, text + size); }

// A PNG of width x height 8-bit grey pixels whose image data is no deflate
// stream at all: only a reader that stops after the header can describe it.
Bytes PngWithBrokenData(uint32_t width, uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The 13 header bytes are width and height in four bytes each, high byte first, then depth 8,
    // colour type 0 for grey, and zeros for compression, filter and interlacing. A width of 16384
    // becomes 0, 0, 0x40, 0.
    const Bytes ihdr = {static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                        static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                        static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                        static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height), 8, 0, 0, 0, 0};
    // The IDAT chunk gets a correct CRC from PngChunk, so its checksum does not give it away. Its
    // first byte, 0xa5, does not name the deflate method, and the failure comes when the data is
    // unpacked.
    for (const Bytes& chunk : {PngChunk("IHDR", ihdr), PngChunk("IDAT", Bytes(64, 0xa5)), PngChunk("IEND", {})})
        png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

// Each byte of a chunk's CRC, and the end of the file, count: netpbm's
// reader refuses a PNG cut short (its IEND missing) or with a bad CRC.
TEST(Formats, PngChecksumsAndItsEndAreRequired) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    const Bytes good = ReadFile(kData + "im-rgb8.png");
    Decoded got;
    // The whole file has to decode first, or the refusals below would prove nothing about the
    // bytes taken away.
    ASSERT_EQ(Decode(good, &got), "");
    // IEND is 12 bytes long: length, type and CRC of four bytes each, with no data. The four bytes
    // before it are the CRC of the last IDAT.
    Bytes cut(good.begin(), good.end() - 16);  // IEND and the last IDAT's CRC gone
    EXPECT_NE(Decode(cut, &got), "");
    Bytes noEnd(good.begin(), good.end() - 12);  // IEND alone gone
    EXPECT_NE(Decode(noEnd, &got), "");
    // Every chunk's CRC, the last IDAT's included, flipped in turn.
    for (size_t at = 8; at + 12 <= good.size();) {
        const size_t length = (size_t{good[at]} << 24) | (size_t{good[at + 1]} << 16) | (size_t{good[at + 2]} << 8) |
                              good[at + 3];
        // A fresh copy for each round, so exactly one chunk is damaged at a time.
        Bytes bad = good;
        bad[at + 8 + length] ^= 0x01;
        EXPECT_NE(Decode(bad, &got), "") << std::string(good.begin() + at + 4, good.begin() + at + 8) << " CRC";
        at += 12 + length;
    }
}

// Reads `bytes` through a pipe, as a FILE* of unknown size.
struct PipeInput {
    // The members are built in the order of their declaration, so the directory exists before the
    // path is formed and the file is written. popen may fail and leave `file` null, so a test
    // should look at it before relying on it.
    explicit PipeInput(const Bytes& bytes) : dir(), path(dir / "input") {
        testsupport::WriteFile(path, bytes);
        file = popen(("cat '" + path + "'").c_str(), "r");
    }
    // Runs before the members are destroyed, so cat has ended by the time the directory goes. The
    // stream stays with this object; the decoding calls do not close it.
    ~PipeInput() {
        if (file != nullptr) pclose(file);
    }
    testsupport::TempDir dir;
    std::string path;
    FILE* file = nullptr;
};

// A stream of pictures one after another, as netpbm's programs write them:
// each decode takes its own picture and leaves the next one where it starts;
// the header call leaves the raster.
TEST(Formats, AStreamIsReadOnlyAsFarAsEachPicture) {
    std::vector<std::string> files = {"netpbm-noise16.pgm", "netpbm-plain.ppm", "netpbm-rgb.pam",
                                      "comments-everywhere.pgm", "netpbm-bits.pbm"};
    if (HavePng()) files.insert(files.begin() + 2, {"im-rgb8.png", "im-interlaced.png"});
    Bytes stream;
    for (const std::string& f : files) {
        const Bytes bytes = ReadFile(kData + f);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    PipeInput in(stream);
    ASSERT_NE(in.file, nullptr);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Decoded want;
        ASSERT_EQ(Decode(ReadFile(kData + f), &want), "");
        KelImage* record = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelDecodeFile(in.file, nullptr, &record, &info), KEL_OK) << info.reason;
        const Picture got = testsupport::FromRecord(record, info.kind);
        FreeKelImage(record);
        EXPECT_EQ(got.pixels, want.image.pixels);
    }
    EXPECT_EQ(std::fgetc(in.file), EOF);

    PipeInput one(Text("P5\n2 1\n255\n\x07\x08" "after", 18));
    KelPictureInfo info = KelDefaultPictureInfo();
    ASSERT_EQ(KelReadHeaderFile(one.file, nullptr, &info), KEL_OK);
    EXPECT_EQ(info.width, 2);
    EXPECT_EQ(std::fgetc(one.file), 7);
}

// A raster large enough to be read by several threads: every byte in its
// place, and a stream of pictures goes on right after it.
TEST(Formats, ALargeRasterInAFileIsReadExactlyAndTheStreamGoesOn) {
    testsupport::TempDir dir;
    const int32_t w = 2903, h = 2011;  // 17.5 MB: odd, and not whole blocks
    std::string bytes = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const size_t header = bytes.size();
    bytes.resize(header + size_t{3} * w * h);
    for (size_t i = header; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    bytes += std::string("P5\n2 1\n255\n\x07\x08", 13);
    testsupport::WriteFile(dir / "two.pnm", bytes);
    FILE* file = std::fopen((dir / "two.pnm").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    for (int32_t width : {w, 2}) {
        SCOPED_TRACE(width);
        KelImage* record = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelDecodeFile(file, nullptr, &record, &info), KEL_OK) << info.reason;
        ASSERT_EQ(record->width, width);
        const size_t size = static_cast<size_t>(record->width) * info.kind * record->height;
        if (width == w) {
            EXPECT_EQ(std::memcmp(record->data, bytes.data() + header, size), 0);
        } else {
            EXPECT_EQ(record->data[0], 7);
            EXPECT_EQ(record->data[1], 8);
        }
        FreeKelImage(record);
    }
    EXPECT_EQ(std::fgetc(file), EOF);
    std::fclose(file);
}

// The header call reads no raster: a PNG whose image data is broken is
// described from a pipe, and only decoding it fails. From memory (or a
// regular file) the raster the header asks for is still weighed against the
// bytes there are.
TEST(Formats, TheHeaderCallReadsNoRaster) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    const Bytes png = PngWithBrokenData(16384, 16384);
    {
        PipeInput in(png);
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelReadHeaderFile(in.file, nullptr, &info), KEL_OK) << info.reason;
        EXPECT_EQ(info.format, KEL_FORMAT_PNG);
        EXPECT_EQ(info.width, 16384);
        EXPECT_EQ(info.height, 16384);
        EXPECT_EQ(info.kind, KEL_GREY);
        EXPECT_EQ(info.maxval, 255u);
    }
    {
        PipeInput in(PngWithBrokenData(64, 64));
        KelImage* record = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        EXPECT_EQ(KelDecodeFile(in.file, nullptr, &record, &info), KEL_BAD_FORMAT);
        EXPECT_EQ(record, nullptr);
        EXPECT_STRNE(info.reason, "");
    }
    KelPictureInfo info = KelDefaultPictureInfo();
    EXPECT_EQ(KelReadHeaderMemory(png.data(), png.size(), nullptr, &info), KEL_SHORT_RASTER);
    EXPECT_NE(std::string(info.reason).find("cannot be held"), std::string::npos) << info.reason;
    const Bytes pgm = Text("P5\n300 200\n255\n", 15);
    EXPECT_EQ(KelReadHeaderMemory(pgm.data(), pgm.size(), nullptr, &info), KEL_SHORT_RASTER);
    KelDecodeOptions small = KelDefaultDecodeOptions();
    small.maxPixels = 100;
    EXPECT_EQ(KelReadHeaderMemory(pgm.data(), pgm.size(), &small, &info), KEL_TOO_LARGE);
    EXPECT_STREQ(info.reason, "300 x 200 is more than the limit of 100 pixels");
}

// Comments count towards the header's bound, so endless ones end the read.
TEST(Formats, EndlessCommentsAreRefusedWithAReason) {
    // The comments go in at three places: before the size, before the maximum value, and among the
    // lines of a PAM header. The bound has to hold in each of them.
    for (const std::string& start : {std::string("P2\n"), std::string("P2\n1 1\n"), std::string("P7\n")}) {
        SCOPED_TRACE(start);
        std::string text = start;
        while (text.size() <= KEL_HEADER_LIMIT + 100) text += "#\n";
        const Bytes bytes(text.begin(), text.end());
        Decoded got;
        EXPECT_NE(Decode(bytes, &got).find("longer than 1048576 bytes"), std::string::npos);
        EXPECT_EQ(got.status, KEL_BAD_FORMAT);
    }
    // In a plain raster, space and comments between two samples are bounded too.
    std::string text = "P2\n2 1\n255\n1 ";
    while (text.size() <= 2 * KEL_HEADER_LIMIT) text += "#\n";
    // Here the header is complete and the first sample read, so the header's bound no longer
    // applies, and the message is a different one.
    Decoded got;
    EXPECT_NE(Decode(Bytes(text.begin(), text.end()), &got).find("space or comments"), std::string::npos);
}

TEST(Formats, FormatsAreNamedByTheirExtensionInAnyCase) {
    const std::pair<const char*, KelFormat> cases[] = {
        {"a.pgm", KEL_FORMAT_PGM}, {"A.PPM", KEL_FORMAT_PPM},   {"dir.png/a.Pnm", KEL_FORMAT_PNM},
        {"x.pam", KEL_FORMAT_PAM}, {"x.pbm", KEL_FORMAT_PBM},   {"x.PnG", KEL_FORMAT_PNG},
        {"x.pngs", KEL_FORMAT_UNKNOWN}, {"dir.png/x", KEL_FORMAT_UNKNOWN}, {"png", KEL_FORMAT_UNKNOWN},
        {"x.", KEL_FORMAT_UNKNOWN},
    };
    for (const auto& [name, format] : cases) EXPECT_EQ(KelFormatFromName(name), format) << name;
    const unsigned built = KelFormatsBuilt();
    for (KelFormat always : {KEL_FORMAT_PBM, KEL_FORMAT_PGM, KEL_FORMAT_PPM, KEL_FORMAT_PAM, KEL_FORMAT_PNM})
        EXPECT_NE(built & (1u << always), 0u) << KelFormatName(always);
    if (!HavePng()) {
        const Bytes png = ReadFile(kData + "im-rgb8.png");
        KelImage* record = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        EXPECT_EQ(KelDecodeMemory(png.data(), png.size(), nullptr, &record, &info), KEL_NOT_BUILT);
        EXPECT_STRNE(info.reason, "");
    }
}

// A picture whose left half is noise and right half a ramp, so that the
// filters chosen differ from row to row and the deflate output spans many
// IDAT chunks and more than the encoder's 64 KiB buffer.
Picture Mixed(int32_t width, int32_t height, int channels) {
    Picture image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    // A fixed seed, 8 for grey and 10 for colour. The standard defines the sequence of mt19937, so
    // each run gets the same picture.
    std::mt19937 random(7u + static_cast<unsigned>(channels));
    // x counts samples and not pixels: a colour row of 301 pixels has 903, of which the first 451
    // are noise. The ramp wraps around at 256 when it is cut to a byte.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width * channels; ++x)
            image.pixels.push_back(x < width * channels / 2 ? static_cast<unsigned char>(random())
                                                            : static_cast<unsigned char>(x + 3 * y));
    return image;
}

// `png` with `before` put right after its IHDR and `after` right before its
// IEND.
Bytes PngWith(const Bytes& png, const Bytes& before, const Bytes& after = {}) {
    Bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), png.begin() + 33, png.end() - 12);
    out.insert(out.end(), after.begin(), after.end());
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

Bytes Joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What the header call and decoding say of `png`: the status and reason.
struct Verdict {
    KelStatus status;
    std::string reason;
    bool operator==(const Verdict& other) const { return status == other.status && reason == other.reason; }
};
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << KelStatusText(v.status) << ": " << v.reason;
}
Verdict HeaderVerdict(const Bytes& png) {
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus status = KelReadHeaderMemory(png.data(), png.size(), nullptr, &info);
    return {status, info.reason};
}
Verdict PipedHeaderVerdict(const Bytes& png) {
    PipeInput in(png);
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus status = KelReadHeaderFile(in.file, nullptr, &info);
    return {status, info.reason};
}
Verdict DecodeVerdict(const Bytes& png) {
    Decoded got;
    const std::string reason = Decode(png, &got);
    return {got.status, reason};
}

// The header call reads the chunks up to the image data, so it refuses
// what decoding refuses there, with the same status and reason, from
// memory and from a pipe: a signature or first chunk that is not a PNG's,
// a CRC that does not match (IHDR's among them), a chunk cut short or
// longer than the standard allows, a palette picture without its palette,
// no image data, a critical chunk of no known kind.
TEST(Formats, PngHeaderCallRefusesWhatDecodingRefusesBeforeTheImage) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    const Bytes png = Encode(Mixed(8363, 1, 1), KEL_FORMAT_PNG);
    ASSERT_EQ(HeaderVerdict(png), (Verdict{KEL_OK, ""}));
    Bytes badIhdr = png;
    badIhdr[29] ^= 0x01;  // the first byte of IHDR's CRC
    Bytes badIccp = PngChunk("iCCP", Joined({Text("icc\0\0", 5), Bytes(40, 0x78)}));
    badIccp.back() ^= 0x80;
    Bytes badTrns = PngChunk("tRNS", Bytes(2, 0));
    badTrns.back() ^= 0x01;
    Bytes palette(png.begin() + 16, png.begin() + 29);  // IHDR's data, colour type made 3
    palette[9] = 3;
    const Bytes noPalette = Joined({Bytes(png.begin(), png.begin() + 8), PngChunk("IHDR", palette),
                                    Bytes(png.begin() + 33, png.end())});
    const Bytes withIccp = PngWith(png, PngChunk("iCCP", Joined({Text("icc\0\0", 5), Bytes(400, 0x78)})));
    const Bytes tooLong = {0x80, 0, 0, 0, 'i', 'C', 'C', 'P', 0, 0, 0, 0};
    Bytes signature = png;
    signature[7] ^= 0x20;
    const struct {
        const char* name;
        Bytes png;
        Verdict want;
    } cases[] = {
        {"IHDR's CRC", badIhdr, {KEL_BAD_FORMAT, "bad PNG: invalid chunk checksum"}},
        {"an iCCP's CRC", PngWith(png, badIccp),
         {KEL_BAD_FORMAT, "bad PNG: the CRC of the iCCP chunk does not match its bytes"}},
        {"a tRNS's CRC", PngWith(png, badTrns), {KEL_BAD_FORMAT, "bad PNG: invalid chunk checksum"}},
        {"the file ends in an iCCP", Bytes(withIccp.begin(), withIccp.begin() + 33 + 100),
         {KEL_SHORT_RASTER, "the PNG ends early"}},
        {"a chunk of 2^31 bytes", PngWith(png, tooLong),
         {KEL_BAD_FORMAT, "bad PNG: chunk exceeds maximum standard length"}},
        {"no palette", noPalette, {KEL_BAD_FORMAT, "bad PNG: missing PLTE for indexed image"}},
        {"a text chunk before IHDR", Joined({Bytes(png.begin(), png.begin() + 8), PngChunk("tEXt", Text("k\0v", 3)),
                                              Bytes(png.begin() + 8, png.end())}),
         {KEL_BAD_FORMAT, "bad PNG: invalid IHDR chunk size"}},
        {"a signature with one bit changed", signature, {KEL_BAD_FORMAT, "bad PNG: invalid signature"}},
        {"no image data", Joined({Bytes(png.begin(), png.begin() + 33), Bytes(png.end() - 12, png.end())}),
         {KEL_BAD_FORMAT, "bad PNG: invalid chunk position"}},
        {"an unknown critical chunk", PngWith(png, PngChunk("CRIT", Bytes(3, 1))),
         {KEL_BAD_FORMAT, "bad PNG: unknown critical chunk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeVerdict(c.png), c.want);
        EXPECT_EQ(HeaderVerdict(c.png), c.want);
        EXPECT_EQ(PipedHeaderVerdict(c.png), c.want);
    }
}

// Ancillary chunks the decoder has no use for cost it nothing and never
// stop it, as libpng reads past them: empty chunks of every kind before
// and after the image data (an empty eXIf among them), 200000 tEXt chunks,
// an iCCP and a zTXt whose compressed data is no deflate stream. Their
// CRCs are still checked.
TEST(Formats, PngAncillaryChunksEmptyOrManyAreReadPast) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    const Picture picture = Mixed(23, 9, 3);
    const Bytes png = Encode(picture, KEL_FORMAT_PNG);
    Bytes empties;
    for (const char* type : {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "hIST",
                             "tRNS", "pHYs", "sPLT", "tIME", "oFFs", "vpAg"}) {
        const Bytes chunk = PngChunk(type, {});
        empties.insert(empties.end(), chunk.begin(), chunk.end());
    }
    Bytes texts;
    for (int i = 0; i < 200000; ++i) {
        const Bytes chunk = PngChunk("tEXt", Text("k\0v", 3));
        texts.insert(texts.end(), chunk.begin(), chunk.end());
    }
    const Bytes broken = Joined({PngChunk("iCCP", Text("icc\0\0\x78\x9c junk", 12)),
                                 PngChunk("zTXt", Text("k\0\0\x78\x9c junk", 10))});
    const struct {
        const char* name;
        Bytes png;
    } cases[] = {
        {"empty chunks before the image", PngWith(png, empties)},
        {"empty chunks after the image", PngWith(png, {}, empties)},
        {"an empty eXIf after the image", PngWith(png, {}, PngChunk("eXIf", {}))},
        {"200000 tEXt chunks", PngWith(png, texts, texts)},
        {"an iCCP and a zTXt that do not inflate", PngWith(png, broken, broken)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded got;
        ASSERT_EQ(Decode(c.png, &got), "");
        EXPECT_EQ(got.image.pixels, picture.pixels);
        KelPictureInfo info = KelDefaultPictureInfo();
        ASSERT_EQ(KelReadHeaderMemory(c.png.data(), c.png.size(), nullptr, &info), KEL_OK) << info.reason;
        EXPECT_EQ(info.width, 23);
    }
    // IDAT chunks must follow one another, whatever lies between them.
    const size_t idatLength = (size_t{png[35]} << 8) | png[36];  // the one IDAT after IHDR, under 64 KiB
    ASSERT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
    const Bytes idat(png.begin() + 41, png.begin() + 41 + static_cast<std::ptrdiff_t>(idatLength));
    const Bytes split = Joined({Bytes(png.begin(), png.begin() + 33),
                                PngChunk("IDAT", Bytes(idat.begin(), idat.begin() + 10)),
                                PngChunk("tEXt", Text("k\0v", 3)),
                                PngChunk("IDAT", Bytes(idat.begin() + 10, idat.end())),
                                Bytes(png.end() - 12, png.end())});
    EXPECT_EQ(DecodeVerdict(split), (Verdict{KEL_BAD_FORMAT, "bad PNG: its IDAT chunks are not one after another"}));
    // A suggested palette is read past before the image data, and after it
    // (out of place, as libpng warns), whatever chunks come before it.
    const Bytes background = PngChunk("bKGD", Bytes(6, 0)), palette = PngChunk("PLTE", Bytes(6, 0x40));
    for (const Bytes& file : {PngWith(png, Joined({background, palette})), PngWith(png, {}, palette),
                              PngWith(png, background, palette), PngWith(png, {}, Joined({background, palette}))}) {
        Decoded got;
        EXPECT_EQ(Decode(file, &got), "");
        EXPECT_EQ(got.image.pixels, picture.pixels);
    }
    Bytes badPalette = palette;
    badPalette.back() ^= 0x01;
    EXPECT_EQ(DecodeVerdict(PngWith(png, {}, badPalette)),
              (Verdict{KEL_BAD_FORMAT, "bad PNG: the CRC of the PLTE chunk does not match its bytes"}));
    // A second palette is refused, as libpng refuses it, before the image data or after it.
    for (const Bytes& file : {PngWith(png, Joined({palette, palette})), PngWith(png, palette, palette)})
        EXPECT_EQ(DecodeVerdict(file), (Verdict{KEL_BAD_FORMAT, "bad PNG: it has a second PLTE chunk"}));
    for (bool early : {true, false}) {
        Bytes bad = PngChunk("zTXt", Text("k\0\0\x78\x9c junk", 10));
        bad[bad.size() - 2] ^= 0x10;
        const Bytes file = early ? PngWith(png, bad) : PngWith(png, {}, bad);
        const Verdict want{KEL_BAD_FORMAT, "bad PNG: the CRC of the zTXt chunk does not match its bytes"};
        EXPECT_EQ(DecodeVerdict(file), want) << early;
        if (early) {
            EXPECT_EQ(HeaderVerdict(file), want);
        }
    }
}

// The rows of `image` through a row encoder into a file, `group` rows a
// call (the last call takes what is left); the status of the first call
// that failed, its reason in *report.
KelStatus EncodeRows(const Picture& image, int level, int32_t group, const std::string& path, KelPictureInfo* report) {
    // O_TRUNC lets a test write to the same path again without remains of a longer file. The
    // descriptor stays with this function, which closes it after the encoder is done with it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return KEL_CANNOT_OPEN;
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    KelRowEncoder* encoder = nullptr;
    KelStatus status = KelRowEncoderBegin(KEL_FORMAT_PNG, static_cast<KelKind>(image.channels), image.width,
                                          image.height, &options, fd, &encoder, report);
    const size_t rowBytes = static_cast<size_t>(image.width) * image.channels;
    // A failed call ends the loop, so its status and reason are not overwritten by later calls.
    for (int32_t y = 0; status == KEL_OK && y < image.height; y += group) {
        // The last group may be smaller: 97 rows in groups of 7 are 13 full calls and one of 6.
        const int32_t rows = std::min(group, image.height - y);
        status = KelRowEncoderRows(encoder, image.pixels.data() + rowBytes * y, rows, report);
    }
    // An encoder is given to either Finish or Discard, not to both. After a failed Begin it is
    // null, which Discard accepts.
    if (status == KEL_OK) status = KelRowEncoderFinish(encoder, report);
    else KelRowEncoderDiscard(encoder);
    ::close(fd);
    return status;
}

TEST(Formats, RowsEncodeToTheWholePicturesBytes) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    testsupport::TempDir dir;
    for (const int channels : {1, 3}) {
        const Picture image = Mixed(301, 97, channels);
        const KelImage record{image.width, image.height, const_cast<unsigned char*>(image.pixels.data()), image.width};
        for (const int level : {0, 1, 6}) {
            KelEncodeOptions options = KelDefaultEncodeOptions();
            options.pngLevel = level;
            unsigned char* bytes = nullptr;
            size_t size = 0;
            ASSERT_EQ(KelEncodeMemory(&record, static_cast<KelKind>(channels), KEL_FORMAT_PNG, &options, &bytes, &size,
                                      nullptr),
                      KEL_OK);
            const Bytes whole(bytes, bytes + size);
            std::free(bytes);
            for (const int32_t group : {1, 7, image.height}) {
                SCOPED_TRACE("channels " + std::to_string(channels) + ", level " + std::to_string(level) + ", " +
                             std::to_string(group) + " rows a call");
                KelPictureInfo report = KelDefaultPictureInfo();
                ASSERT_EQ(EncodeRows(image, level, group, dir / "rows.png", &report), KEL_OK) << report.reason;
                EXPECT_TRUE(ReadFile(dir / "rows.png") == whole);
            }
        }
        Decoded back;
        ASSERT_EQ(Decode(ReadFile(dir / "rows.png"), &back), "");
        ExpectSame(image, back.image, "rows");
    }
}

// Every wrong use is refused with a reason, and a refused row ends the
// encoder: nothing it does afterwards can finish a file that is not whole.
TEST(Formats, TheRowEncoderRefusesMisuse) {
    KelEncodeOptions level10 = KelDefaultEncodeOptions();
    level10.pngLevel = 10;
    struct Case {
        KelFormat format;
        KelKind kind;
        int32_t width, height;
        const KelEncodeOptions* options;
        int fd;
        KelStatus status;
        const char* reason;
    };
    const int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    const Case cases[] = {
        {KEL_FORMAT_PPM, KEL_COLOUR, 4, 4, nullptr, fd, KEL_BAD_ARGUMENT, "rows are encoded only as PNG or JPEG, not as PPM"},
        {KEL_FORMAT_PNG, static_cast<KelKind>(4), 4, 4, nullptr, fd, KEL_BAD_ARGUMENT, "no picture to write"},
        {KEL_FORMAT_JPEG, KEL_GREY16, 4, 4, nullptr, fd, KEL_BAD_ARGUMENT,
         "JPEG holds 8-bit samples; a 16-bit picture cannot be written as JPEG"},
        {KEL_FORMAT_PNG, KEL_GREY, 4, 4, nullptr, -1, KEL_BAD_ARGUMENT, "no descriptor to write to"},
        {KEL_FORMAT_PNG, KEL_GREY, 0, 4, nullptr, fd, HavePng() ? KEL_BAD_ARGUMENT : KEL_NOT_BUILT,
         HavePng() ? "a PNG cannot hold an empty picture" : "this kelimage writes no PNG (built without libspng)"},
        {KEL_FORMAT_PNG, KEL_GREY, 4, 4, &level10, fd, HavePng() ? KEL_BAD_ARGUMENT : KEL_NOT_BUILT,
         HavePng() ? "the PNG level must be 0 to 9, not 10" : "this kelimage writes no PNG (built without libspng)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        KelRowEncoder* encoder = reinterpret_cast<KelRowEncoder*>(&encoder);
        KelPictureInfo report = KelDefaultPictureInfo();
        EXPECT_EQ(KelRowEncoderBegin(c.format, c.kind, c.width, c.height, c.options, c.fd, &encoder, &report), c.status);
        EXPECT_STREQ(report.reason, c.reason);
        EXPECT_EQ(encoder, nullptr);
    }
    if (HavePng()) {
        const unsigned char rows[3 * 4 * 3] = {};
        KelPictureInfo report = KelDefaultPictureInfo();
        // Too many rows: refused, and so is everything after.
        KelRowEncoder* encoder = nullptr;
        ASSERT_EQ(KelRowEncoderBegin(KEL_FORMAT_PNG, KEL_COLOUR, 3, 4, nullptr, fd, &encoder, &report), KEL_OK);
        EXPECT_EQ(KelRowEncoderRows(encoder, rows, 2, &report), KEL_OK);
        EXPECT_EQ(KelRowEncoderRows(encoder, rows, 3, &report), KEL_BAD_ARGUMENT);
        EXPECT_STREQ(report.reason, "3 rows given where 2 of the 4 are left");
        EXPECT_EQ(KelRowEncoderRows(encoder, rows, 2, &report), KEL_BAD_ARGUMENT);
        EXPECT_EQ(KelRowEncoderFinish(encoder, &report), KEL_BAD_ARGUMENT);
        EXPECT_STREQ(report.reason, "the encoder failed before; the picture is not whole");
        // Finished early.
        ASSERT_EQ(KelRowEncoderBegin(KEL_FORMAT_PNG, KEL_COLOUR, 3, 4, nullptr, fd, &encoder, &report), KEL_OK);
        EXPECT_EQ(KelRowEncoderRows(encoder, rows, 3, &report), KEL_OK);
        EXPECT_EQ(KelRowEncoderFinish(encoder, &report), KEL_ROWS_MISSING);
        EXPECT_STREQ(report.reason, "the picture has 4 rows, only 3 were given");
        KelRowEncoderDiscard(nullptr);
    }
    ::close(fd);
}

// A descriptor that takes nothing: the failure comes with its errno from
// the rows that fill the buffer, or, for a small picture, from Finish.
TEST(Formats, ARowEncoderThatCannotWriteSaysWhy) {
    if (!HavePng()) GTEST_SKIP() << "built without libspng";
    for (const int32_t height : {2, 600}) {
        SCOPED_TRACE(height);
        const Picture image = Mixed(300, height, 3);
        KelPictureInfo report = KelDefaultPictureInfo();
        EXPECT_EQ(EncodeRows(image, 0, 64, "/dev/full", &report), KEL_CANNOT_WRITE);
        EXPECT_EQ(report.savedErrno, ENOSPC);
        EXPECT_STREQ(report.reason, std::strerror(ENOSPC));
    }
}

// The path writer: through a temporary file renamed over the name, so a
// failure leaves nothing new; a replaced file keeps its mode; the kind must
// fit the format.
TEST(Formats, ThePathWriterLeavesNoPartialFile) {
    testsupport::TempDir dir;
    KelImage* grey = nullptr;
    ASSERT_EQ(KelAllocImage(KEL_GREY, 3, 2, &grey), KEL_OK);
    for (int i = 0; i < 6; ++i) grey->data[i] = static_cast<unsigned char>(i * 40);
    KelPictureInfo report = KelDefaultPictureInfo();
    const std::string out = dir / "out.pam";
    ASSERT_EQ(KelEncodePath(out.c_str(), grey, KEL_GREY, KEL_FORMAT_PAM, nullptr, &report), KEL_OK) << report.reason;
    Decoded back;
    ASSERT_EQ(Decode(ReadFile(out), &back), "");
    EXPECT_EQ(back.kind, "PAM");
    EXPECT_EQ(back.image.pixels, Bytes(grey->data, grey->data + 6));
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(KelEncodePath(out.c_str(), grey, KEL_GREY, KEL_FORMAT_PGM, nullptr, &report), KEL_OK);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(KelEncodePath(out.c_str(), grey, KEL_GREY, KEL_FORMAT_PPM, nullptr, &report), KEL_BAD_ARGUMENT);
    EXPECT_NE(std::string(report.reason).find("cannot be written as PPM"), std::string::npos) << report.reason;
    EXPECT_EQ(KelEncodePath((dir / "none/x.pgm").c_str(), grey, KEL_GREY, KEL_FORMAT_PGM, nullptr, &report),
              KEL_CANNOT_OPEN);
    EXPECT_EQ(report.savedErrno, ENOENT);
    EXPECT_EQ(KelEncodePath("/dev/full", grey, KEL_GREY, KEL_FORMAT_PNM, nullptr, &report), KEL_CANNOT_WRITE);
    EXPECT_EQ(report.savedErrno, ENOSPC);
    EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"out.pam"});
    // A link keeps pointing where it pointed: the picture it names is replaced.
    const std::string link = dir / "link.pgm";
    ASSERT_EQ(::symlink("out.pam", link.c_str()), 0);
    ASSERT_EQ(KelEncodePath(link.c_str(), grey, KEL_GREY, KEL_FORMAT_PGM, nullptr, &report), KEL_OK);
    struct stat linked {};
    ASSERT_EQ(::lstat(link.c_str(), &linked), 0);
    EXPECT_TRUE(S_ISLNK(linked.st_mode));
    EXPECT_EQ(ReadFile(out).at(1), '5');
    FreeKelImage(grey);
}

}  // namespace
