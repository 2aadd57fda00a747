// TIFF, PAM and the luma PGM, in the library and in the tool, against
// netpbm (pnmtotiff, tifftopnm, pamtopnm, pamfile, ppmtopgm) and
// ImageMagick's convert: fixtures made at test time from pictures the test
// writes, every compression, 1 to 16 bits, grey, RGB, palette, strips,
// tiles and separate planes; damaged and oversized TIFFs refused.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

const std::string kTool = KELIMAGE_CLI_EXE;

// KelFormatsBuilt returns a bit mask in which the bit numbered by a format's enum value is set
// when that format is built in.
bool HaveTiff() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_TIFF)) != 0; }

// Asks the shell, whose command -v exits with 0 when the name is found. The name goes into the
// command unquoted, so pass plain program names only.
bool HaveProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ImageMagick's own convert (a stand-in that only shows pictures is not it).
bool HaveImageMagick() { return std::system("convert -version 2>/dev/null | grep -q ImageMagick") == 0; }

// Defines a shell function named kelimage in front of the script, so scripts call the tool under
// test by that name and not an installed one. bash is needed for the <( ) substitutions. There is
// no pipefail: a pipeline gives the status of its last command, and an earlier failure shows only
// in what that command makes of its input.
testsupport::RunResult Shell(const TempDir& dir, const std::string& script) {
    const std::string setup = "kelimage() { " + testsupport::CommandLine(kTool) + " \"$@\"; }; ";
    return RunProgram("/bin/bash", {"-c", setup + script}, dir.path());
}

// A picture of every kind of sample: a ramp, a checker and noise, at an
// odd size, as a binary PPM (maxval 255 or 65535) or PGM.
std::string Netpbm(bool colour, int width, int height, uint32_t maxval, uint32_t seed) {
    // P6 is binary colour and P5 binary grey. One newline ends the header and the samples follow
    // at once.
    std::string out = std::string(colour ? "P6\n" : "P5\n") + std::to_string(width) + " " + std::to_string(height) +
                      "\n" + std::to_string(maxval) + "\n";
    uint32_t state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < (colour ? 3 : 1); ++c) {
                // A linear congruential step in unsigned arithmetic, where overflow wraps as
                // intended. It runs for every sample, used or not, so a seed always gives the same
                // picture.
                state = state * 1664525u + 1013904223u;
                // Pixels with x + y divisible by 4 get noise from the upper bits of state, the
                // others a ramp. At maxval 255, x = 10, y = 4, c = 1 gives 132 * 255 / 300 = 112.
                // The remainder wraps a ramp that has passed maxval: 418 gives 355 and so 99.
                uint32_t v = (x + y) % 4 == 0 ? (state >> 8) % (maxval + 1) : (uint32_t(x * 7 + y * 3 + c * 50) * maxval / 300) % (maxval + 1);
                // Above 255 a PNM sample takes two bytes, the high one first.
                if (maxval > 255) out += static_cast<char>(v >> 8);
                out += static_cast<char>(v & 255);
            }
    return out;
}

// Without a status pointer, a reason from Decode fails the test, though the function still
// returns; with one, the caller judges the outcome.
testsupport::Decoded DecodeBytes(const Bytes& bytes, KelStatus* status = nullptr) {
    testsupport::Decoded decoded;
    const std::string reason = testsupport::Decode(bytes, &decoded);
    if (status != nullptr) *status = decoded.status;
    else EXPECT_EQ(reason, "");
    return decoded;
}

// TIFFs of every layout the peers write, each read as tifftopnm reads it.
TEST(Tiff, EveryLayoutThePeersWriteIsReadAsTifftopnmReadsIt) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    if (!HaveProgram("pnmtotiff") || !HaveProgram("tifftopnm")) GTEST_SKIP() << "netpbm is not installed";
    // Asked once, since each call starts a shell.
    const bool magick = HaveImageMagick();
    TempDir dir;
    WriteFile(dir / "rgb.ppm", Netpbm(true, 37, 23, 255, 1));
    WriteFile(dir / "grey.pgm", Netpbm(false, 37, 23, 255, 2));
    WriteFile(dir / "rgb16.ppm", Netpbm(true, 29, 17, 65535, 3));
    WriteFile(dir / "grey16.pgm", Netpbm(false, 29, 17, 65535, 4));
    // The fixtures above have many levels. Thresholding gives the two-level picture that the
    // bits.pbm cases need.
    ASSERT_EQ(Shell(dir, "pgmtopbm -threshold grey.pgm > bits.pbm").exitCode, 0);
    struct Case {
        // The command writes to standard output; the loop adds the redirection into t.tif.
        const char* make;  // writes t.tif
        bool imagemagick;
        KelKind kind;
        uint32_t maxval;
        bool alpha;
        // The largest difference allowed in a sample; the cases that don't set it must match
        // exactly.
        int within = 0;  // tifftopnm truncates a palette's 16-bit entries, the toolkit rounds them
    };
    // maxval follows the stored depth: 1 for the bilevel files, 15 for the 7-colour palette with
    // its 4-bit indices, 3 for the 4-level one with 2 bits. The palette of greys is expected as
    // KEL_GREY.
    const Case cases[] = {
        {"pnmtotiff -none rgb.ppm", false, KEL_COLOUR, 255, false},
        {"pnmtotiff -lzw rgb.ppm", false, KEL_COLOUR, 255, false},
        {"pnmtotiff -lzw -predictor 2 rgb.ppm", false, KEL_COLOUR, 255, false},
        {"pnmtotiff -flate rgb.ppm", false, KEL_COLOUR, 255, false},
        {"pnmtotiff -adobeflate grey.pgm", false, KEL_GREY, 255, false},
        {"pnmtotiff -packbits -rowsperstrip 3 grey.pgm", false, KEL_GREY, 255, false},
        {"pnmtotiff -miniswhite grey.pgm", false, KEL_GREY, 255, false},
        {"pnmtotiff -lzw rgb16.ppm", false, KEL_COLOUR, 65535, false},
        {"pnmtotiff -flate grey16.pgm", false, KEL_GREY, 65535, false},
        {"pnmtotiff -g4 bits.pbm", false, KEL_GREY, 1, false},
        {"pnmtotiff -none bits.pbm", false, KEL_GREY, 1, false},
        {"convert rgb.ppm -compress Zip -define tiff:tile-geometry=16x16 tif:-", true, KEL_COLOUR, 255, false},
        {"convert grey.pgm -compress LZW -define tiff:tile-geometry=16x32 tif:-", true, KEL_GREY, 255, false},
        {"convert rgb.ppm -interlace Plane -compress None tif:-", true, KEL_COLOUR, 255, false},
        {"convert rgb16.ppm -interlace Plane -compress Zip tif:-", true, KEL_COLOUR, 65535, false},
        {"convert rgb.ppm -alpha on -channel A -fx 0.5 +channel -compress RLE tif:-", true, KEL_COLOUR, 255, true},
        {"convert rgb.ppm -compress Zstd tif:-", true, KEL_COLOUR, 255, false},
        {"convert rgb.ppm -compress LZMA tif:-", true, KEL_COLOUR, 255, false},
        {"convert rgb.ppm -colors 7 -type Palette -compress None tif:-", true, KEL_COLOUR, 15, false, 1},
        {"convert grey.pgm -colors 4 -type Palette -compress LZW tif:-", true, KEL_GREY, 3, false, 1},
        {"convert rgb16.ppm -endian MSB -compress None tif:-", true, KEL_COLOUR, 65535, false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        // Leaves out single cases, so the netpbm ones still run without ImageMagick.
        if (c.imagemagick && !magick) continue;
        // tifftopnm keeps 16 bits only row by row (-byrow), which reads no tiles.
        const auto made = Shell(dir, std::string(c.make) +
                                         " > t.tif && { tifftopnm -byrow t.tif 2>/dev/null > ref.pnm || tifftopnm t.tif > ref.pnm; }");
        // ZSTD and LZMA only where the peer's libtiff has them.
        const std::string make = c.make;
        // The failure of any other command is not excused and reaches the assertion below.
        if (made.exitCode != 0 && (make.find("Zstd") != std::string::npos || make.find("LZMA") != std::string::npos))
            continue;
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // Counts the cases that got as far as a comparison, for the check after the loop.
        ++run;
        const Bytes tiff = ReadFile(dir / "t.tif");
        const testsupport::Decoded got = DecodeBytes(tiff);
        // The reference goes through the same helper as the TIFF, so 16-bit samples are reduced to
        // 8 bits on both sides before they are compared.
        const testsupport::Decoded want = DecodeBytes(ReadFile(dir / "ref.pnm"));
        EXPECT_EQ(got.kind, "TIFF");
        // A palette of grey entries reads as grey, where tifftopnm writes a PPM.
        testsupport::Decoded expected = want;
        // Folds the three-channel reference to one channel. Each pixel is first checked to have
        // equal red, green and blue, since dropping two channels would otherwise hide a wrong
        // colour.
        if (c.kind == KEL_GREY && want.image.channels == 3) {
            expected.image.channels = 1;
            expected.image.pixels.clear();
            for (size_t i = 0; i < want.image.pixels.size(); i += 3) {
                EXPECT_TRUE(want.image.pixels[i] == want.image.pixels[i + 1] &&
                            want.image.pixels[i] == want.image.pixels[i + 2]);
                expected.image.pixels.push_back(want.image.pixels[i]);
            }
        }
        EXPECT_EQ(got.image.channels, expected.image.channels);
        EXPECT_EQ(got.image.width, want.image.width);
        EXPECT_EQ(got.image.height, want.image.height);
        // Asserted, because the loop below indexes both vectors with the length of one.
        ASSERT_EQ(got.image.pixels.size(), expected.image.pixels.size());
        int most = 0;
        for (size_t i = 0; i < got.image.pixels.size(); ++i)
            most = std::max(most, std::abs(int(got.image.pixels[i]) - int(expected.image.pixels[i])));
        // One check of the largest difference, in place of a failure for each pixel.
        EXPECT_LE(most, c.within);
        EXPECT_EQ(got.maxval, c.maxval);
        EXPECT_EQ(got.alphaDropped, c.alpha);
        // Compares a channel count with a kind, which works because KEL_GREY is 1 and KEL_COLOUR
        // is 3.
        EXPECT_EQ(got.image.channels, static_cast<int>(c.kind));
        // The header call says what decoding found, and so does info.
        KelPictureInfo header = KelDefaultPictureInfo();
        ASSERT_EQ(KelReadHeaderMemory(tiff.data(), tiff.size(), nullptr, &header), KEL_OK) << header.reason;
        EXPECT_EQ(header.format, KEL_FORMAT_TIFF);
        EXPECT_EQ(header.kind, c.kind);
        EXPECT_EQ(header.maxval, c.maxval);
        EXPECT_EQ(header.alphaDropped, c.alpha);
        // Through a pipe, as from a file.
        const auto piped = Shell(dir, "cat t.tif | kelimage mirror - - | cmp - <(kelimage mirror t.tif -)");
        // cmp is the last command of the pipe, so its status says whether the two outputs are the
        // same. It reads the one made from the named file through a process substitution.
        EXPECT_EQ(piped.exitCode, 0) << piped.out << piped.err;
    }
    // 11 is the number of pnmtotiff cases, those that need no ImageMagick. A smaller count would
    // mean that cases had dropped out unnoticed.
    EXPECT_GE(run, 11);
}

// 16-bit TIFF samples become 8 bits exactly as the 16-bit PNM reader makes them.
TEST(Tiff, SixteenBitSamplesReduceAsTheNetpbmReaderReducesThem) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    if (!HaveProgram("pnmtotiff")) GTEST_SKIP() << "netpbm is not installed";
    TempDir dir;
    // Kept in memory as well as written to disk, so the same samples reach the library directly as
    // PNM and by way of pnmtotiff as TIFF.
    const std::string ppm = Netpbm(true, 31, 9, 65535, 9);
    WriteFile(dir / "rgb16.ppm", ppm);
    // A picture of 31 x 9 pixels may have few enough colours for a palette; -truecolor makes
    // pnmtotiff write plain RGB samples in any case.
    ASSERT_EQ(Shell(dir, "pnmtotiff -truecolor -lzw rgb16.ppm > t.tif").exitCode, 0);
    const testsupport::Decoded tiff = DecodeBytes(ReadFile(dir / "t.tif"));
    const testsupport::Decoded pnm = DecodeBytes(Bytes(ppm.begin(), ppm.end()));
    // No tolerance: both readers must round every 16-bit sample alike.
    EXPECT_TRUE(tiff.image.pixels == pnm.image.pixels);
    EXPECT_EQ(tiff.maxval, 65535u);
}

// What the tool writes as TIFF, in each compression, is what tifftopnm reads.
TEST(Tiff, TheToolWritesTiffThatNetpbmReads) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    if (!HaveProgram("tifftopnm")) GTEST_SKIP() << "netpbm is not installed";
    TempDir dir;
    WriteFile(dir / "rgb.ppm", Netpbm(true, 41, 19, 255, 5));
    WriteFile(dir / "grey.pgm", Netpbm(false, 41, 19, 255, 6));
    struct Case {
        const char* options;
        const char* scheme;  // as tifftopnm -headerdump names it
    };
    // The empty options and "none" must give the same scheme, so the default is uncompressed. The
    // rows also cover the form with an equals sign and a name in mixed case.
    const Case cases[] = {{"", "None"},
                          {"--compression none", "None"},
                          {"--compression lzw", "LZW"},
                          {"--compression=deflate", "AdobeDeflate"},
                          {"--compression PackBits", "PackBits"}};
    for (const char* input : {"rgb.ppm", "grey.pgm"}) {
        // The last three characters, ppm or pgm, name the output files, so that want. is written
        // in the input's own kind and can be compared byte for byte with what tifftopnm makes.
        const std::string ext = std::string(input).substr(std::string(input).size() - 3);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(input) + " " + c.options);
            // The steps are joined by &&, so the first that fails ends the script with its status.
            // tifftopnm writes the picture to standard output and the header dump to standard
            // error, which go to separate files.
            const auto run = Shell(dir, std::string("kelimage mirror ") + input + " out.tif " + c.options +
                                            " && kelimage mirror " + input + " want." + ext +
                                            " && tifftopnm -headerdump out.tif 2> dump > got." + ext +
                                            " && cmp got." + ext + " want." + ext);
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_NE(ReadFile(dir / "dump").size(), 0u);
            const Bytes dump = ReadFile(dir / "dump");
            EXPECT_NE(std::string(dump.begin(), dump.end()).find(std::string("Compression Scheme: ") + c.scheme),
                      std::string::npos)
                << std::string(dump.begin(), dump.end());
        }
    }
    // By --format, to standard output; the name without an extension takes a TIFF input's format.
    const auto out = Shell(dir, "kelimage mirror rgb.ppm --format tiff - > s.tif && tifftopnm s.tif > s.ppm && "
                                "kelimage mirror s.tif plain && tifftopnm plain | cmp - rgb.ppm && "
                                "kelimage info s.tif");
    // On the way to plain the picture is mirrored twice, so cmp must find the bytes of rgb.ppm
    // again.
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // cmp prints nothing when its inputs agree, so standard output holds only the text of info.
    EXPECT_EQ(out.out, "kind: colour\nwidth: 41\nheight: 19\nformat: TIFF\nmaxval: 255\nalpha: no\n");
    // The options that do not fit.
    const auto wrong = Shell(dir, "kelimage mirror rgb.ppm refused.png --compression lzw");
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err, "kelimage: --compression is for TIFF output; refused.png is not written as TIFF\n");
    const auto unknown = Shell(dir, "kelimage mirror rgb.ppm refused.tif --compression jpeg");
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, "kelimage: --compression must be none, lzw, deflate or packbits, not 'jpeg'\n");
    // access returns 0 for a file that exists. A refused option must leave no output file behind,
    // not even an empty one.
    EXPECT_NE(::access((dir / "refused.tif").c_str(), F_OK), 0);
    EXPECT_NE(::access((dir / "refused.png").c_str(), F_OK), 0);
}

// PAM out, as netpbm reads it, from every command that writes.
TEST(Tiff, PamOutputIsWhatPamtopnmAndPamfileRead) {
    if (!HaveProgram("pamtopnm") || !HaveProgram("pamfile")) GTEST_SKIP() << "netpbm is not installed";
    TempDir dir;
    WriteFile(dir / "rgb.ppm", Netpbm(true, 13, 7, 255, 7));
    WriteFile(dir / "grey.pgm", Netpbm(false, 13, 7, 255, 8));
    // Each operation is done twice, to PAM and to PNM, and pamtopnm's reading of the PAM must
    // equal the PNM byte for byte. A PAM written through a pipe, an upper-case extension and a
    // picture 1000 pixels wide are among them.
    const auto run = Shell(dir,
                           "kelimage mirror rgb.ppm c.pam && kelimage mirror rgb.ppm c.ppm && pamtopnm c.pam | cmp - c.ppm && "
                           "kelimage crop grey.pgm g.PAM 1 1 9 5 && kelimage crop grey.pgm g.pgm 1 1 9 5 && "
                           "pamtopnm g.PAM | cmp - g.pgm && kelimage resize rgb.ppm r.pam 5 0 && "
                           "kelimage resize rgb.ppm r.ppm 5 0 && pamtopnm r.pam | cmp - r.ppm && "
                           "kelimage mirror grey.pgm --format pam - | pamtopnm | cmp - <(kelimage mirror grey.pgm -) && "
                           "kelimage resize rgb.ppm big.ppm 1000 0 && kelimage mirror big.ppm big.pam && "
                           "kelimage mirror big.ppm big2.ppm && pamtopnm big.pam | cmp - big2.ppm && "
                           "pamfile c.pam g.PAM");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The crop corners are inclusive: columns 1 to 9 and rows 1 to 5 make 9 by 5.
    EXPECT_EQ(run.out,
              "c.pam:\tPAM, 13 by 7 by 3 maxval 255\n    Tuple type: RGB\n"
              "g.PAM:\tPAM, 9 by 5 by 1 maxval 255\n    Tuple type: GRAYSCALE\n");
    // The file is the header and 13 * 7 * 3 = 273 bytes of samples, with nothing between or after
    // them.
    EXPECT_EQ(ReadFile(dir / "c.pam").size(), std::string("P7\nWIDTH 13\nHEIGHT 7\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n").size() + 13 * 7 * 3);
}

// A colour picture to PGM: its luma by the exact integer rounding.
TEST(Tiff, ColourToPgmIsTheLumaRoundedHalfUp) {
    struct Case {
        unsigned char r, g, b, y;
    };
    // Sums of 299 R + 587 G + 114 B at and around a half: 1500 (1.5 -> 2),
    // 1499, 2500, 126500 and the ends.
    const Case cases[] = {
        {0, 0, 0, 0},       {255, 255, 255, 255}, {255, 0, 0, 76},   {0, 255, 0, 150}, {0, 0, 255, 29},
        {1, 2, 0, 1},       {3, 1, 0, 1},         {1, 0, 0, 0},      {2, 0, 0, 1},     {0, 1, 0, 1},
        {4, 0, 3, 2},       {5, 1, 0, 2},         {0, 0, 5, 1},      {0, 0, 4, 0},     {101, 101, 101, 101},
        {128, 127, 126, 127}, {200, 10, 250, 94}, {17, 244, 3, 149},
    };
    KelImage* image = nullptr;
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    // One pixel for each case in a single row, so case i is pixel i.
    ASSERT_EQ(KelAllocImage(KEL_COLOUR, n, 1, &image), KEL_OK);
    for (int i = 0; i < n; ++i) {
        image->data[3 * i] = cases[i].r;
        image->data[3 * i + 1] = cases[i].g;
        image->data[3 * i + 2] = cases[i].b;
        // The weights add up to 1000, so a grey pixel keeps its value: 255 gives 255500 / 1000 =
        // 255. For {4, 0, 3} the sum is 1538, and 2038 / 1000 gives 2.
        const uint32_t sum = 299u * cases[i].r + 587u * cases[i].g + 114u * cases[i].b;
        // Checks the table itself first, so a typing slip in it is not mistaken for an error of
        // the encoder.
        EXPECT_EQ((sum + 500) / 1000, cases[i].y) << "the table's case " << i;
    }
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    ASSERT_EQ(KelEncodeMemory(image, KEL_COLOUR, KEL_FORMAT_PGM, nullptr, &bytes, &size, &report), KEL_OK)
        << report.reason;
    const std::string header = "P5\n" + std::to_string(n) + " 1\n255\n";
    // One byte a pixel after the header. It is asserted because the comparisons below read up to
    // this length.
    ASSERT_EQ(size, header.size() + n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), header.size()), header);
    for (int i = 0; i < n; ++i) EXPECT_EQ(bytes[header.size() + i], cases[i].y) << "case " << i;
    std::free(bytes);
    // Grey as PPM stays refused.
    KelImage* grey = nullptr;
    ASSERT_EQ(KelAllocImage(KEL_GREY, 2, 2, &grey), KEL_OK);
    // Colour can be turned into grey for PGM, but nothing is made up the other way round.
    EXPECT_EQ(KelEncodeMemory(grey, KEL_GREY, KEL_FORMAT_PPM, nullptr, &bytes, &size, &report), KEL_BAD_ARGUMENT);
    FreeKelImage(grey);
    FreeKelImage(image);
}

TEST(Tiff, ColourToPgmInTheToolIsWithinOneOfPpmtopgm) {
    if (!HaveProgram("ppmtopgm")) GTEST_SKIP() << "netpbm is not installed";
    TempDir dir;
    const std::string ppm = Netpbm(true, 64, 48, 255, 11);
    WriteFile(dir / "rgb.ppm", ppm);
    // Reaches PGM in three ways: by the file's extension, through ppmtopgm, and by --format to
    // standard output. The crop from 0 0 to 63 47 is the whole 64 x 48 picture, so its pixel i is
    // pixel i of the source.
    const auto run = Shell(dir, "kelimage mirror rgb.ppm m.pgm && kelimage mirror rgb.ppm - | ppmtopgm > ref.pgm && "
                                "kelimage crop rgb.ppm - 0 0 63 47 --format pgm > c.pgm");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const testsupport::Decoded ours = DecodeBytes(ReadFile(dir / "m.pgm"));
    const testsupport::Decoded theirs = DecodeBytes(ReadFile(dir / "ref.pgm"));
    const testsupport::Decoded cropped = DecodeBytes(ReadFile(dir / "c.pgm"));
    const testsupport::Decoded source = DecodeBytes(Bytes(ppm.begin(), ppm.end()));
    ASSERT_EQ(ours.image.pixels.size(), 64u * 48u);
    ASSERT_EQ(theirs.image.pixels.size(), ours.image.pixels.size());
    // ppmtopgm need not round as the library does, so a difference of one level is allowed here.
    // The exact rule is checked on the crop below.
    for (size_t i = 0; i < ours.image.pixels.size(); ++i)
        ASSERT_LE(std::abs(int(ours.image.pixels[i]) - int(theirs.image.pixels[i])), 1) << "pixel " << i;
    // The crop's PGM is the luma of every source pixel, exactly.
    for (size_t i = 0; i < cropped.image.pixels.size(); ++i) {
        // The source has three bytes for each byte of the PGM.
        const unsigned char* rgb = &source.image.pixels[3 * i];
        ASSERT_EQ(cropped.image.pixels[i], (299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u) << i;
    }
}

// A little-endian TIFF of one strip or one tile, for the damaged cases.
struct Entry {
    // One directory entry as TIFF stores it. Type 3 is a 16-bit SHORT and type 4 a 32-bit LONG.
    uint16_t tag, type;
    uint32_t count, value;
};

// Lays out the header, one directory and then the raster. The header is II for little-endian, the
// number 42 and the directory's offset, 8. Entries are written in the order given, and TIFF wants
// them in ascending order of tag.
Bytes SmallTiff(std::vector<Entry> entries, const Bytes& raster) {
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto u16 = [&](uint32_t v) { out.push_back(v & 255), out.push_back((v >> 8) & 255); };
    // Writing the low half first makes the number little-endian, as II announces.
    const auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    // The raster starts after the 8-byte header, the 2-byte count, 12 bytes an entry and the
    // 4-byte offset of a next directory. With the nine entries of Grey that is 8 + 2 + 108 + 4 =
    // 122.
    const uint32_t rasterAt = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    u16(static_cast<uint32_t>(entries.size()));
    for (Entry e : entries) {
        // 0xFFFFFFFF marks the entry that holds the raster's offset, which depends on how many
        // entries there are. e is a copy, so the change stays in this loop.
        if (e.value == 0xFFFFFFFF) e.value = rasterAt;
        u16(e.tag), u16(e.type), u32(e.count);
        // A single SHORT takes the first two bytes of the four-byte value field; the other two are
        // filled with zero.
        if (e.type == 3 && e.count == 1) u16(e.value), u16(0);
        else u32(e.value);
    }
    // A next-directory offset of 0 ends the list: the file has one picture.
    u32(0);
    out.insert(out.end(), raster.begin(), raster.end());
    return out;
}

// An uncompressed 8-bit grey picture in one strip, black being 0. The test below changes and
// removes entries by position: 2 is the bits per sample, 4 the photometric interpretation, 5 the
// strip offset. An entry added or moved here would make it damage the wrong field.
std::vector<Entry> Grey(uint32_t width, uint32_t height, uint32_t rasterBytes) {
    return {{256, 4, 1, width},       {257, 4, 1, height}, {258, 3, 1, 8},         {259, 3, 1, 1},
            {262, 3, 1, 1},           {273, 4, 1, 0xFFFFFFFF}, {277, 3, 1, 1},    {278, 4, 1, height},
            {279, 4, 1, rasterBytes}};
}

TEST(Tiff, DamagedAndOversizedTiffsAreRefusedWithAReason) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    const Bytes good = SmallTiff(Grey(4, 3, 12), Bytes(12, 77));
    {
        // The undamaged file must be read first; only then do the refusals below come from the
        // damage and not from the way SmallTiff builds a file.
        const testsupport::Decoded ok = DecodeBytes(good);
        EXPECT_EQ(ok.image.pixels, Bytes(12, 77));
    }
    struct Case {
        const char* what;
        Bytes bytes;
        KelStatus status;
        const char* reason;  // a part of it
    };
    Bytes cut = good;
    // The file is 134 bytes long. Without the last 5, the strip has 7 of the 12 bytes its entry
    // promises.
    cut.resize(good.size() - 5);
    Bytes noIfd = good;
    // Byte 4 is the low byte of the directory's offset, which goes from 8 to 240, past the 134
    // bytes of the file.
    noIfd[4] = 0xF0;  // the directory beyond the end
    std::vector<Entry> tiled = Grey(16, 16, 256);
    tiled.erase(tiled.begin() + 5);  // no strips
    tiled.pop_back();
    // The order of the removals matters: with the strip offset gone from position 5 and the byte
    // count from the end, position 6 is now the rows per strip.
    tiled.erase(tiled.begin() + 6);
    // Tile width, length, offset and byte count take the place of the strip tags. A tile of 2^20 x
    // 2^20 would be 2^40 bytes, for a picture of 16 x 16 with 256 bytes of data. Tags 322 to 325
    // come after 277, so the ascending order holds.
    tiled.push_back({322, 4, 1, 1u << 20});
    tiled.push_back({323, 4, 1, 1u << 20});
    tiled.push_back({324, 4, 1, 0xFFFFFFFF});
    tiled.push_back({325, 4, 1, 256});
    std::vector<Entry> cmyk = Grey(4, 3, 12);
    // Photometric interpretation 5 stands for separated inks, usually CMYK.
    cmyk[4].value = 5;
    std::vector<Entry> twelve = Grey(4, 3, 12);
    twelve[2].value = 12;
    const Case cases[] = {
        {"a strip cut short", cut, KEL_BAD_FORMAT, "strip"},
        {"a directory beyond the end", noIfd, KEL_BAD_FORMAT, "bad TIFF"},
        {"100000 x 100000", SmallTiff(Grey(100000, 100000, 12), Bytes(12, 0)), KEL_TOO_LARGE, "limit"},
        {"tiles of 2^20 x 2^20", SmallTiff(tiled, Bytes(256, 0)), KEL_BAD_FORMAT, "bad TIFF"},
        {"CMYK", SmallTiff(cmyk, Bytes(12, 0)), KEL_BAD_FORMAT, "photometric interpretation 5"},
        {"12-bit grey", SmallTiff(twelve, Bytes(18, 0)), KEL_BAD_FORMAT, "12 bits"},
        {"the magic alone", Bytes{'M', 'M', 0, 42}, KEL_BAD_FORMAT, "bad TIFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KelImage* image = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        EXPECT_EQ(KelDecodeMemory(c.bytes.data(), c.bytes.size(), nullptr, &image, &info), c.status) << info.reason;
        // A refusal must leave the output pointer null, so there is nothing to free.
        EXPECT_EQ(image, nullptr);
        // The format is reported for refused files too, even where only the magic number could be
        // read.
        EXPECT_EQ(info.format, KEL_FORMAT_TIFF);
        EXPECT_NE(std::string(info.reason).find(c.reason), std::string::npos) << info.reason;
        // The reason must be a single line.
        EXPECT_EQ(std::strchr(info.reason, '\n'), nullptr);
    }
    // Every cut of a real TIFF is refused or read, never more.
    for (size_t length = 0; length < good.size(); ++length) {
        KelImage* image = nullptr;
        KelPictureInfo info = KelDefaultPictureInfo();
        const KelStatus status = KelDecodeMemory(good.data(), length, nullptr, &image, &info);
        // A cut that still decodes hands over a record, which has to be freed; one that is refused
        // must give a reason.
        if (status == KEL_OK) FreeKelImage(image);
        else EXPECT_NE(info.reason[0], '\0') << length;
    }
}

// A strip of a 140 x 16390 grey picture with thousands of extra samples a
// pixel, in 190 bytes (found by fuzz_tiff): decoded a row at a time, the
// tool's memory stays that of a small picture, not the 5 GB the strip
// would take whole.
TEST(Tiff, AStripOfManySamplesCostsARowNotTheStrip) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    TempDir dir;
    const std::string input = std::string(FUZZ_CRASHERS) + "/tiff-oom-strip-of-many-samples";
    // The helper program runs the tool as its child and leaves the peak memory, as a number of
    // KiB, in the file named peak.
    const auto run = Shell(dir, testsupport::CommandLine(PEAK_MEMORY_EXE) + " peak " + testsupport::CommandLine(kTool) +
                                    " mirror " + testsupport::Quote(input) + " out.pgm");
    // Reading the picture and refusing it are both acceptable; a crash or any other exit code is
    // not.
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 2) << run.err;
    // Success must be silent and a refusal must print exactly one line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.exitCode == 0 ? 0 : 1) << run.err;
    const Bytes peak = ReadFile(dir / "peak");
    // The bytes are copied into a string because atol needs a terminating zero.
    const long kib = std::atol(std::string(peak.begin(), peak.end()).c_str());
    // atol gives 0 for text that is no number, so an empty file cannot pass as a small peak.
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, 256 * 1024) << "KiB";
}

// From a pipe the input is read into memory only up to the pixel limit's bound.
TEST(Tiff, AnEndlessTiffFromAPipeIsRefusedAtABound) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    // A stream socket, as a pipe but with writes that raise no SIGPIPE once the reader stops.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The writer needs its own thread: a socket holds only a limited amount, and send would block
    // for good if the same thread were to do the reading afterwards. The descriptor is captured by
    // value and closed by the thread.
    std::thread writer([fd = fds[1]] {
        const Bytes head = {'I', 'I', 42, 0, 8, 0, 0, 0};
        Bytes block(1 << 16, 0);
        // The first bytes are a TIFF header whose directory is at 8, so the format is recognised;
        // the rest is zeros. The same block is sent again and again.
        std::copy(head.begin(), head.end(), block.begin());
        for (int i = 0; i < 1024; ++i)  // 64 MiB, or until the reader stops
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
        ::close(fd);
    });
    // From here the stream owns the descriptor, and fclose closes it.
    FILE* in = ::fdopen(fds[0], "rb");
    KelDecodeOptions options = KelDefaultDecodeOptions();
    // A small pixel limit keeps the bound on the input far below the 64 MiB on offer.
    options.maxPixels = 1000;
    KelImage* image = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    EXPECT_EQ(KelDecodeFile(in, &options, &image, &info), KEL_TOO_LARGE) << info.reason;
    EXPECT_NE(std::string(info.reason).find("larger than"), std::string::npos) << info.reason;
    // The stream is closed before the join. A writer blocked in send then gets an error and leaves
    // its loop; in the other order, join could wait for it without end.
    std::fclose(in);
    writer.join();
}

TEST(Tiff, WrittenAndReadBackInEveryCompression) {
    if (!HaveTiff()) GTEST_SKIP() << "built without libtiff";
    const std::string ppm = Netpbm(true, 33, 21, 255, 12);
    const testsupport::Decoded source = DecodeBytes(Bytes(ppm.begin(), ppm.end()));
    KelImage* image = nullptr;
    ASSERT_EQ(KelAllocImage(KEL_COLOUR, 33, 21, &image), KEL_OK);
    // 33 * 21 * 3 = 2079 bytes; both sides hold the rows without padding.
    std::memcpy(image->data, source.image.pixels.data(), source.image.pixels.size());
    for (int scheme : {KEL_TIFF_NONE, KEL_TIFF_LZW, KEL_TIFF_DEFLATE, KEL_TIFF_PACKBITS}) {
        KelEncodeOptions options = KelDefaultEncodeOptions();
        options.tiffCompression = scheme;
        unsigned char* bytes = nullptr;
        size_t size = 0;
        KelPictureInfo report = KelDefaultPictureInfo();
        ASSERT_EQ(KelEncodeMemory(image, KEL_COLOUR, KEL_FORMAT_TIFF, &options, &bytes, &size, &report), KEL_OK)
            << report.reason;
        // The encoded bytes are copied into a vector for the decode, so the buffer can be freed at
        // the end of each round.
        const testsupport::Decoded back = DecodeBytes(Bytes(bytes, bytes + size));
        EXPECT_TRUE(back.image.pixels == source.image.pixels) << scheme;
        std::free(bytes);
    }
    KelEncodeOptions options = KelDefaultEncodeOptions();
    // 9 is none of the four schemes above. It must be refused, not replaced by a default.
    options.tiffCompression = 9;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    EXPECT_EQ(KelEncodeMemory(image, KEL_COLOUR, KEL_FORMAT_TIFF, &options, &bytes, &size, &report), KEL_BAD_ARGUMENT);
    // The extension is matched without regard to case, and the directory part is passed over.
    EXPECT_EQ(KelFormatFromName("a/b.TIFF"), KEL_FORMAT_TIFF);
    EXPECT_EQ(KelFormatFromName("b.tif"), KEL_FORMAT_TIFF);
    EXPECT_STREQ(KelFormatName(KEL_FORMAT_TIFF), "TIFF");
    FreeKelImage(image);
}

}  // namespace
