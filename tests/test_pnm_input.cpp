// Reading binary PGM/PPM files, and the file-name helpers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <kelimage/KelImage.h>
#include "TestSupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// Picks the reader, saver, allocator and channel count together, so that one loop body can cover
// both formats.
enum class Kind { Grey, Colour };

const char* KindName(Kind kind) { return kind == Kind::Grey ? "grey" : "colour"; }

// Samples, and so bytes, per pixel. A raster holds width * Channels(kind) * height bytes; 3x2 in
// colour gives 18.
int Channels(Kind kind) { return kind == Kind::Grey ? 1 : 3; }

// Open file descriptors of this process.
int OpenFdCount() {
    // The count includes the descriptor opendir itself holds and the entries "." and "..". These
    // add the same amount to each call, so only the difference between two calls means anything.
    DIR* dir = ::opendir("/proc/self/fd");
    // Without /proc both calls in Load give -1, the difference is 0, and the tests still run.
    if (dir == nullptr) return -1;
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

// What one call of a reader left behind. The image is null on failure; otherwise the test that
// called Load releases it with FreeKelImage.
struct LoadResult {
    KelImage* image = nullptr;
    std::string out;     // what the reader printed
    int leakedFds = 0;   // descriptors open after the call that were not before
};

// Runs one reader with standard output captured, and checks that it leaves
// no file open.
LoadResult Load(Kind kind, const std::string& path) {
    LoadResult result;
    // Counted before the capture starts and again after it has ended, because the capture holds
    // descriptors of its own that must not look like a leak.
    const int before = OpenFdCount();
    testing::internal::CaptureStdout();
    result.image = kind == Kind::Grey ? LoadKelImagePGM(path.c_str()) : LoadKelImagePPM(path.c_str());
    // Pushes text still held in the stdio buffer into the capture before it ends.
    std::fflush(stdout);
    result.out = testing::internal::GetCapturedStdout();
    // Only recorded here; the callers compare it with 0.
    result.leakedFds = OpenFdCount() - before;
    return result;
}

// Copies the raster as one block from the start of data, which relies on rows that follow each
// other without padding.
Bytes Pixels(const KelImage* image, Kind kind) {
    // The cast comes first so that the whole product is computed in size_t. In int, a colour width
    // of 2147483647 would overflow at the multiplication by 3.
    const size_t n = static_cast<size_t>(image->width) * Channels(kind) * image->height;
    return Bytes(image->data, image->data + n);
}

// Joins a text header to raster bytes given as numbers, for rasters that are awkward to write as a
// string literal.
Bytes Concat(const std::string& header, const Bytes& raster) {
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), raster.begin(), raster.end());
    return bytes;
}

// The line expected from both readers: the colour reader's message also starts with
// LoadKelImagePGM.
std::string FormatLine(const std::string& path) { return "LoadKelImagePGM: wrong image format " + path + "\n"; }

// ---------------------------------------------------------------------------
// Files our savers write
// ---------------------------------------------------------------------------

TEST(PnmInput, ReadsBackWhatTheSaversWrite) {
    struct Size {
        int32_t width, height;
    };
    // Includes one-pixel, odd and one-column sizes, and one size each with width 0 and height 0,
    // where the file is a header with no raster.
    const Size sizes[] = {{1, 1}, {3, 2}, {2, 3}, {17, 5}, {1, 31}, {320, 240}, {0, 4}, {5, 0}};
    TempDir dir;
    for (Kind kind : {Kind::Grey, Kind::Colour}) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            KelImage* image = kind == Kind::Grey ? AllocKelImage(size.width, size.height)
                                                 : AllocKelImagePPM(size.width, size.height);
            ASSERT_NE(image, nullptr);
            const size_t n = static_cast<size_t>(size.width) * Channels(kind) * size.height;
            // The cast keeps the low eight bits: i = 7 gives 270, stored as 14. As 37 is odd, the
            // values repeat only after 256 bytes, so a shifted or swapped row shows up.
            for (size_t i = 0; i < n; ++i) image->data[i] = static_cast<unsigned char>(i * 37 + 11);
            // Raster bytes that look like header characters must not matter.
            if (n > 0) image->data[0] = '\n';
            // These are the first bytes after the line feed that ends the header. A reader that
            // went on skipping white space or comments there would lose them and shift the rest. A
            // 1x1 grey image has room for the line feed only.
            if (n > 1) image->data[1] = '#';
            const std::string path = dir / "image.pnm";
            ASSERT_EQ(kind == Kind::Grey ? SaveKelImagePGM(path.c_str(), image) : SaveKelImagePPM(path.c_str(), image), 0);

            LoadResult loaded = Load(kind, path);
            ASSERT_NE(loaded.image, nullptr);
            EXPECT_EQ(loaded.out, "");
            EXPECT_EQ(loaded.leakedFds, 0);
            EXPECT_EQ(loaded.image->width, size.width);
            EXPECT_EQ(loaded.image->height, size.height);
            // The stride equals the width for colour too, so it counts pixels and not bytes.
            EXPECT_EQ(loaded.image->stride, size.width);
            EXPECT_EQ(Pixels(loaded.image, kind), Pixels(image, kind));
            FreeKelImage(loaded.image);
            FreeKelImage(image);
        }
    }
}

// ---------------------------------------------------------------------------
// Files written by other tools (see data/README.md)
// ---------------------------------------------------------------------------

TEST(PnmInput, ReadsFilesOfOtherTools) {
    // A file in the data directory with the size and the raster bytes the reader must give for it.
    struct Fixture {
        const char* name;
        Kind kind;
        int32_t width, height;
        Bytes pixels;
    };
    // The samples of netpbm_maxval15.pgm are expected as 0, 5, 10 and 15: the reader hands over
    // the stored bytes and does not stretch them to 0 ... 255.
    const Fixture fixtures[] = {
        {"netpbm_ramp.pgm", Kind::Grey, 4, 3, {0, 85, 170, 255, 0, 85, 170, 255, 0, 85, 170, 255}},
        {"netpbm_maxval15.pgm", Kind::Grey, 4, 3, {0, 5, 10, 15, 0, 5, 10, 15, 0, 5, 10, 15}},
        {"netpbm_orange.ppm", Kind::Colour, 3, 2,
         {255, 128, 0, 255, 128, 0, 255, 128, 0, 255, 128, 0, 255, 128, 0, 255, 128, 0}},
        {"im_comment.ppm", Kind::Colour, 3, 2,
         {255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255}},
        {"im_two_comments.pgm", Kind::Grey, 4, 2, {255, 255, 255, 255, 0, 0, 0, 0}},
        {"oneline.ppm", Kind::Colour, 2, 1, {1, 2, 3, 4, 5, 6}},
        {"blank_lines.pgm", Kind::Grey, 3, 1, {10, 20, 30}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        LoadResult loaded = Load(f.kind, std::string(LUMBROOK_TEST_DATA) + "/" + f.name);
        ASSERT_NE(loaded.image, nullptr) << loaded.out;
        EXPECT_EQ(loaded.out, "");
        EXPECT_EQ(loaded.leakedFds, 0);
        EXPECT_EQ(loaded.image->width, f.width);
        EXPECT_EQ(loaded.image->height, f.height);
        EXPECT_EQ(Pixels(loaded.image, f.kind), f.pixels);
        FreeKelImage(loaded.image);
    }
}

// Full path of `name` in one of the PATH directories, or "".
std::string FindTool(const char* name) {
    const char* path = std::getenv("PATH");
    // Falls back to the two usual directories when PATH is not set at all. A PATH that is set but
    // empty yields no directory, and so no tool.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory, as in a shell: the middle entry of
        // "/usr/bin::/bin" gives "./" and the name.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The numbers of a plain (P2/P3) PNM file, comments removed: magic digit,
// width, height, maximum value, then the samples.
std::vector<long> PlainPnmNumbers(const std::string& text) {
    std::string clean;
    bool comment = false;
    for (char c : text) {
        // The order of these tests matters. The line feed ends the comment before it is copied, so
        // it stays in the text and still separates the numbers around it: "5 # c", a line feed and
        // "3" give 5 and 3.
        if (c == '#') comment = true;
        if (c == '\n') comment = false;
        clean += comment ? ' ' : c;
    }
    // The length test protects the look at the first character. Text that is no PNM gives an empty
    // list, which can never equal the expected numbers.
    if (clean.size() < 2 || clean[0] != 'P') return {};
    // Dropping the "P" turns the magic's digit into the first number: "P2 5 3 255" gives 2, 5, 3,
    // 255. Reading then stops at the first word that is not a number.
    std::stringstream in(clean.substr(1));
    std::vector<long> numbers;
    long n;
    while (in >> n) numbers.push_back(n);
    return numbers;
}

// Checks the savers without using our readers: two independent programs turn each saved file into
// plain text, and the numbers in it must be the ones put into the image.
TEST(PnmInput, OtherToolsReadOurFiles) {
    // Explicit names: a plain "convert" on the path need not be ImageMagick.
    const std::string netpbm = FindTool("pamtopnm");
    std::string magick = FindTool("convert-im6.q16");
    if (magick.empty()) magick = FindTool("magick");
    // Both programs are required; with only one found the test is skipped, and the skip message
    // shows which was missing.
    if (netpbm.empty() || magick.empty()) {
        GTEST_SKIP() << "needs netpbm's pamtopnm and ImageMagick's convert-im6.q16 (or magick) on PATH"
                     << " (found pamtopnm: '" << netpbm << "', ImageMagick: '" << magick << "')";
    }
    TempDir dir;
    for (Kind kind : {Kind::Grey, Kind::Colour}) {
        KelImage* image = kind == Kind::Grey ? AllocKelImage(5, 3) : AllocKelImagePPM(5, 3);
        ASSERT_NE(image, nullptr);
        const size_t n = 5u * Channels(kind) * 3u;
        // Starts with the header of the plain form the tools write, not of our binary file: 2 for
        // P2 or 3 for P3, then width, height and maximum value.
        std::vector<long> expected = {kind == Kind::Grey ? 2 : 3, 5, 3, 255};
        for (size_t i = 0; i < n; ++i) {
            image->data[i] = static_cast<unsigned char>(i * 53 + 7);
            // Taken back from the image, so that the list holds the value after the cut to one
            // byte: i = 5 gives 272, stored and expected as 16.
            expected.push_back(image->data[i]);
        }
        const std::string path = dir / (kind == Kind::Grey ? "ours.pgm" : "ours.ppm");
        ASSERT_EQ(kind == Kind::Grey ? SaveKelImagePGM(path.c_str(), image) : SaveKelImagePPM(path.c_str(), image), 0);
        FreeKelImage(image);

        struct Tool {
            std::string program;
            std::vector<std::string> args;
        };
        // Both argument lists ask for the text form on standard output: "-plain" for pamtopnm, and
        // "-compress none" with "pnm:-" for ImageMagick. Binary output could not be parsed by
        // PlainPnmNumbers.
        const Tool tools[] = {
            {netpbm, {"-plain", path}},
            {magick, {path, "-compress", "none", "pnm:-"}},
        };
        for (const Tool& tool : tools) {
            SCOPED_TRACE(tool.program + " on " + path);
            const testsupport::RunResult run = testsupport::RunProgram(tool.program, tool.args, dir.path());
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(PlainPnmNumbers(run.out), expected) << run.out;
        }
    }
}

// ---------------------------------------------------------------------------
// Header forms and the two messages
// ---------------------------------------------------------------------------

struct FileCase {
    const char* what;
    Kind kind;
    Bytes bytes;
    // Expected outcome: an image of width x height with `pixels`, or null
    // with `message` ("format" for the wrong-format line of this file).
    bool image;
    int32_t width, height;
    Bytes pixels;
    // "format" is a placeholder because the real line contains the path, which is known only once
    // RunCases has named the file. Any other text is compared as it stands.
    std::string message;
};

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A literal's bytes, NULs included, without its terminator.
template <size_t N>
Bytes B(const char (&text)[N]) {
    // N counts the terminator, hence the - 1. A literal matches this overload exactly, while the
    // other needs a conversion to std::string that would stop at the first NUL: "\x01\x00" gives
    // two bytes here but would give one there.
    return Bytes(text, text + N - 1);
}

// Writes each case to a file of its own, runs the reader of its kind on it and compares the
// outcome. A missing image where one is expected ends the whole call, so the cases after it do not
// run; other mismatches are noted and the loop goes on.
void RunCases(const std::vector<FileCase>& cases) {
    TempDir dir;
    int index = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + KindName(c.kind) + " reader)");
        const std::string path = dir / ("case" + std::to_string(index++));
        testsupport::WriteFile(path, c.bytes);
        LoadResult loaded = Load(c.kind, path);
        EXPECT_EQ(loaded.leakedFds, 0);
        if (c.image) {
            ASSERT_NE(loaded.image, nullptr) << loaded.out;
            EXPECT_EQ(loaded.out, "");
            EXPECT_EQ(loaded.image->width, c.width);
            EXPECT_EQ(loaded.image->height, c.height);
            EXPECT_EQ(Pixels(loaded.image, c.kind), c.pixels);
            FreeKelImage(loaded.image);
        } else {
            EXPECT_EQ(loaded.image, nullptr);
            // Releases an image the reader gave against the expectation; when the case passes, the
            // argument is null.
            FreeKelImage(loaded.image);
            EXPECT_EQ(loaded.out, c.message == "format" ? FormatLine(path) : c.message);
        }
    }
}

FileCase Image(const char* what, Kind kind, Bytes bytes, int32_t w, int32_t h, Bytes pixels) {
    // The values follow the order of FileCase's fields; a field added or moved there must be
    // matched here and in Fails.
    return {what, kind, std::move(bytes), true, w, h, std::move(pixels), ""};
}

// The size and pixels are filled with zeros and nothing, as RunCases looks at them only when an
// image is expected.
FileCase Fails(const char* what, Kind kind, Bytes bytes, std::string message = "format") {
    return {what, kind, std::move(bytes), false, 0, 0, {}, std::move(message)};
}

TEST(PnmInput, HeaderForms) {
    const Kind G = Kind::Grey;
    const Kind C = Kind::Colour;
    // The accepted cases pin down what the readers tolerate: P5abc counts as P5, a width written
    // with a plus sign and many zeros is still 2, and under a maximum value of 15 the bytes 0xff
    // and 0x80 stay 255 and 128. The raster of 2147483647 x 0 is 0 bytes, so the largest width can
    // be tested without a large file.
    RunCases({
        Image("two comment lines after the magic", G, B("P5\n# one\n# two\n2 1\n255\n\x01\x02"), 2, 1, {1, 2}),
        Image("comment right after the blank that follows the magic", G, B("P5 #c\n1 1\n255\n\x09"), 1, 1, {9}),
        Image("empty comment lines", C, B("P6\n#\n#\n1 1\n255\n\x01\x02\x03"), 1, 1, {1, 2, 3}),
        Image("whole header on one line", G, B("P5 2 1 255\n\x07\x08"), 2, 1, {7, 8}),
        Image("maximum value on a line of its own after blank lines", G, B("P5\n1 1\n\n\n255\n\x05"), 1, 1, {5}),
        Image("maximum value 15 changes nothing", G, B("P5\n2 1\n15\n\xff\x80"), 2, 1, {255, 128}),
        Image("first word that only starts with the magic", G, B("P5abc\n1 1\n255\n\x11"), 1, 1, {0x11}),
        Image("signs and leading zeros", G, B("P5\n+0000000000000000000002 +1\n255\n\x01\x02"), 2, 1, {1, 2}),
        Image("carriage returns", C, B("P6\r\n1\r1\r\n255\n\x04\x05\x06"), 1, 1, {4, 5, 6}),
        Image("size INT32_MAX with an empty raster", G, B("P5\n2147483647 0\n255\n"), 2147483647, 0, {}),
        Image("raster bytes beyond the header's size are ignored", G, B("P5\n1 1\n255\n\x01\x02\x03"), 1, 1, {1}),
        Fails("colour file to the grey reader", G, B("P6\n1 1\n255\n\x01\x02\x03")),
        Fails("grey file to the colour reader", C, B("P5\n1 1\n255\n\x01")),
        Fails("plain (text) PGM", G, B("P2\n1 1\n255\n9\n")),
        Fails("magic in lower case", G, B("p5\n1 1\n255\n\x01")),
        Fails("height that is not a number", G, B("P5\n2 x\n255\n\x01\x02")),
        Fails("sign without digits", G, B("P5\n- 1\n255\n\x01")),
        Fails("width and height run together", G, B("P5\n2x2\n255\n\x01\x02\x03\x04")),
    });
}

// The header rules: comments wherever a netpbm header allows them, never
// taken for pixels; the maximum value read and checked (1 ... 255: these
// readers take one-byte samples only); the leading whitespace and the first
// word bounded; then more cases of the same fields.
TEST(PnmInput, HeaderCommentsMaximumValueAndBounds) {
    const Kind G = Kind::Grey;
    const Kind C = Kind::Colour;
    // A run of 1000 blanks must pass and one of 70000 must be refused, so the bound on leading
    // white space has to lie between the two.
    const std::string spaces(1000, ' ');
    const std::string tooManySpaces(70000, ' ');
    // This word of 70002 characters must be refused, while HostileFiles expects one of 10000 to
    // pass; a changed bound has to stay between them.
    const std::string longWord = "P5" + std::string(70000, 'x');
    // The maximum value is held to stricter rules than the sizes: +255 is refused here, while
    // HeaderForms accepts +1 as a height. Characters after its digits are skipped up to the line
    // feed, so 255abc counts as 255, but a file that ends before that line feed is refused. The
    // raster starts right after it, which is why a '#' there is a pixel.
    RunCases({
        // Comments, the maximum value, the bounds.
        Image("comment after the size line, not taken for pixels", G,
              B("P5\n2 1\n# made by x\n255\n\x01\x02"), 2, 1, {1, 2}),
        Image("comment between width and height", G, B("P5\n1 # w\n1\n255\n\x01"), 1, 1, {1}),
        Image("comment against the width", G, B("P5\n1#w\n1\n255\n\x01"), 1, 1, {1}),
        Image("comment after a blank line", G, B("P5\n# one\n\n# two\n1 1\n255\n\x01"), 1, 1, {1}),
        Image("blank before a comment", C, B("P6\n# one\n # two\n1 1\n255\n\x01\x02\x03"), 1,
              1, {1, 2, 3}),
        Image("comment before the maximum value on the size line, not taken for pixels", G,
              B("P5\n2 1 # c\n255\n\x01\x02"), 2, 1, {1, 2}),
        Fails("maximum value field not a number", G, B("P5\n1 1\nabc\n\x2a")),
        Fails("maximum value 0", G, B("P5\n1 1\n0\n\x2a")),
        Fails("maximum value 256 (two-byte samples)", G, B("P5\n1 1\n256\n\x01\x02")),
        Fails("maximum value 65535 (two-byte samples)", C, B("P6\n1 1\n65535\n\x01\x02\x03\x04\x05\x06")),
        Fails("maximum value 65536", G, B("P5\n1 1\n65536\n\x01")),
        Fails("maximum value with a sign", G, B("P5\n1 1\n+255\n\x01")),
        Fails("leading whitespace beyond the bound", G, B(tooManySpaces + "P5\n1 1\n255\n\x01")),
        Fails("first word running on beyond the bound", G, B(longWord + "\n1 1\n255\n\x01")),
        // More of the same fields.
        Image("maximum value 1 keeps the bytes", G, B("P5\n2 1\n1\n\x01\x00"), 2, 1, {1, 0}),
        Image("maximum value 255 with a comment after it on its line", G, B("P5\n1 1\n255 # c\n\x2a"), 1, 1, {42}),
        Image("maximum value with characters after it on its line", G, B("P5\n1 1\n255abc\n\x2a"), 1, 1, {42}),
        Image("maximum value with leading zeros", G, B("P5\n1 1\n000255\n\x2a"), 1, 1, {42}),
        Image("leading whitespace within the bound", G, B(spaces + "P5\n1 1\n255\n\x2a"), 1, 1, {42}),
        Image("a comment line after the magic", G, B("P5\n# c\n1 1\n255\n\x2a"), 1, 1, {42}),
        Image("a '#' byte in the raster", G, B("P5\n2 1\n255\n#\n"), 2, 1, {'#', '\n'}),
        Fails("maximum value not ended by a line feed", G, B("P5\n1 1\n255")),
        Fails("comment that runs to the end of the file", G, B("P5\n1 1\n# c")),
        Fails("no first word", G, B("   \n\n")),
        Fails("zeros", G, B("\0\0\0\0\0\0\0\0")),
    });
}

// A device of zeros is refused at once instead of being read forever.
TEST(PnmInput, EndlessZerosAreRefusedAtOnce) {
    struct Reader {
        static void Run(void*) {
            // A zero byte is not white space, so on this device the first word never ends; a
            // reader returns only because it bounds that word.
            KelImage* grey = LoadKelImagePGM("/dev/zero");
            KelImage* colour = LoadKelImagePPM("/dev/zero");
            // Code 3 tells an image returned by mistake from a clean refusal. std::exit also
            // flushes standard output, so that both messages reach the parent.
            std::exit(grey == nullptr && colour == nullptr ? 0 : 3);
        }
    };
    const testsupport::RunResult run = testsupport::RunInChild(Reader::Run, nullptr, 10);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "LoadKelImagePGM: wrong image format /dev/zero\nLoadKelImagePGM: wrong image format /dev/zero\n");
}

TEST(PnmInput, MissingFile) {
    TempDir dir;
    for (Kind kind : {Kind::Grey, Kind::Colour}) {
        SCOPED_TRACE(KindName(kind));
        // Nothing creates this file. The colour round uses the same name, and its message names
        // LoadKelImagePGM as well.
        const std::string path = dir / "missing.pgm";
        LoadResult loaded = Load(kind, path);
        EXPECT_EQ(loaded.image, nullptr);
        EXPECT_EQ(loaded.out, "LoadKelImagePGM: can't find " + path + "\n");
        EXPECT_EQ(loaded.leakedFds, 0);
    }
}

// ---------------------------------------------------------------------------
// Hostile files
// ---------------------------------------------------------------------------

TEST(PnmInput, HostileFiles) {
    // A header cut short anywhere is refused, but a raster cut short is accepted and filled up
    // with zeros: 2x2 in colour needs 12 bytes, so 5 given bytes are followed by 7 zeros.
    const Kind G = Kind::Grey;
    const Kind C = Kind::Colour;
    // Two characters and 9998 more make the 10000 that the case names speak of.
    const std::string longWord = "P5" + std::string(9998, 'x');
    // The limit of 2147483647 holds for each size by itself, so 2147483648 x 0 is a format error
    // although its raster is empty. Sizes that pass one by one can still be too large together:
    // 65536 x 32768 is 2147483648 bytes, one over the limit, and the expected message is then the
    // allocator's. The white-space case splits its literal after \x0b and \x0c because a hex
    // escape takes in every hex digit that follows.
    RunCases({
        Fails("width over INT32_MAX", C, B("P6\n3333333333 1\n255\n")),
        Fails("width INT32_MAX + 1", G, B("P5\n2147483648 0\n255\n")),
        Fails("height over INT32_MAX", G, B("P5\n1 99999999999999999999\n255\n")),
        Image("width 0 gives an empty image", G, B("P5\n0 1\n255\n"), 0, 1, {}),
        Fails("raster over INT32_MAX bytes reaches the allocator", C,
              Concat("P6\n65536 65536\n255\n", Bytes(12, 0x5a)), "AllocKelImagePPM: no memory\n"),
        Fails("grey raster of 2^31 bytes reaches the allocator", G, B("P5\n65536 32768\n255\n"),
              "AllocKelImage: no memory\n"),
        Fails("negative width", C, B("P6\n-1 1\n255\n")),
        Fails("negative height", G, B("P5\n1 -2147483648\n255\n")),
        Fails("ends after the sizes", C, B("P6\n2 2")),
        Fails("magic alone", C, B("P6")),
        Fails("magic and line feed alone", G, B("P5\n")),
        Fails("empty file", C, {}),
        Fails("whitespace only", G, B(" \n\t\n")),
        Fails("ends inside a comment", G, B("P5\n# no line feed")),
        Fails("ends after a comment", G, B("P5\n# comment\n")),
        Fails("ends after the width", G, B("P5\n12")),
        Fails("maximum value without a line feed", G, B("P5\n1 1\n255")),
        Image("raster shorter than the header says: rest is 0", C,
              Concat("P6\n2 2\n255\n", {1, 2, 3, 4, 5}), 2, 2, {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}),
        Image("no raster at all: all 0", G, B("P5\n3 1\n255\n"), 3, 1, {0, 0, 0}),
        Image("C-locale whitespace between all fields", G, B("P5\t2\x0b" "1\x0c" "255\n\0\0"),
              2, 1, {0, 0}),
        Image("first word of 10 000 characters starting with P5", G, Concat(longWord + "\n1 1\n255\n", {0x33}),
              1, 1, {0x33}),
        Fails("first word of 10 000 characters starting with P5, colour reader", C,
              Concat(longWord + "\n1 1\n255\n", {1, 2, 3})),
        Fails("first word of 10 000 characters", G, B(std::string(10000, 'P'))),
        Fails("NUL bytes for the magic", G, B("\0\0\n1 1\n255\n\x01")),
    });
}

TEST(PnmInput, DirectoryAsPath) {
    TempDir dir;
    for (Kind kind : {Kind::Grey, Kind::Colour}) {
        SCOPED_TRACE(KindName(kind));
        // On Linux a directory can be opened for reading and only the reads fail, so the expected
        // line is the wrong-format one and not "can't find".
        LoadResult loaded = Load(kind, dir.path());
        EXPECT_EQ(loaded.image, nullptr);
        EXPECT_EQ(loaded.out, FormatLine(dir.path()));
        EXPECT_EQ(loaded.leakedFds, 0);
    }
}

TEST(PnmInput, CommentFloods) {
    TempDir dir;
    std::string manyLines = "P5\n";
    // A reader that called itself once per comment could run out of stack on these lines.
    for (int i = 0; i < 1000000; ++i) manyLines += "#\n";
    manyLines += "1 1\n255\n\x42";
    // Far longer than a usual line buffer; the pixel is found only if the comment is skipped to
    // its real end.
    const std::string oneLongLine = "P5\n#" + std::string(4000000, 'c') + "\n1 1\n255\n\x43";
    // With no line feed to find, the end of the file has to stop the skipping.
    const std::string unterminated = "P5\n#" + std::string(4000000, 'c');
    RunCases({
        Image("a million comment lines", Kind::Grey, B(manyLines), 1, 1, {0x42}),
        Image("one comment line of 4 MB", Kind::Grey, B(oneLongLine), 1, 1, {0x43}),
        Fails("4 MB comment that never ends", Kind::Grey, B(unterminated)),
    });
}

// ---------------------------------------------------------------------------
// File names
// ---------------------------------------------------------------------------

TEST(FileNames, SplitAtTheLastDot) {
    struct Case {
        const char* name;
        const char* stem;
        const char* extension;
    };
    // The last dot of the whole string counts, even one in a directory name: "dir.old/file" splits
    // into "dir" and "old/file". Without a dot the stem is the whole name and the extension is
    // empty.
    const Case cases[] = {
        {"a.b.c", "a.b", "c"},
        {"frame.pgm", "frame", "pgm"},
        {"file.", "file", ""},
        {".cfg", "", "cfg"},
        {"dir.old/file", "dir", "old/file"},
        {"noext", "noext", ""},
        {"", "", ""},
        {"dir/rgb_0001.ppm", "dir/rgb_0001", "ppm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guard bytes after the room the caller must give show overruns.
        char out[64];
        std::memset(out, '@', sizeof out);
        EXPECT_EQ(StripExtension(c.name, out), out);
        EXPECT_STREQ(out, c.stem);
        // The caller must give room for the whole name and its NUL, even though the stem is
        // shorter. For "file." that is out[0] to out[5], and out[6] must be untouched.
        EXPECT_EQ(out[std::strlen(c.name) + 1], '@');

        // Filled again, since the stem from the call before would hide what GetExtension writes.
        std::memset(out, '@', sizeof out);
        EXPECT_EQ(GetExtension(c.name, out), out);
        EXPECT_STREQ(out, c.extension);
        // A tighter limit than for the stem: only the extension and its NUL may be written. For
        // "a.b.c" that is out[0] and out[1], so out[2] must still be the guard.
        EXPECT_EQ(out[std::strlen(c.extension) + 1], '@');
    }
}

TEST(FileNames, InPlace) {
    // Source and destination are the same buffer, so the functions must cope with full overlap.
    // Arrays are used because a string literal may not be written to.
    char name[] = "frame.0001.pgm";
    EXPECT_STREQ(StripExtension(name, name), "frame.0001");
    // Needs a fresh copy: the first call has cut name down to "frame.0001", whose extension would
    // be "0001". Here "pgm" has to move from offset 11 to the front of its own buffer.
    char other[] = "frame.0001.pgm";
    EXPECT_STREQ(GetExtension(other, other), "pgm");
}

}  // namespace
