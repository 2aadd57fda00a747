// Frames of every layout: names, geometry (against ffmpeg's), every
// kernel against its plain twin on every input, odd sizes, bands, strides,
// buffers that end at a page end, and the matrices against ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FfmpegLayout.h"
#include "PageEndBuffer.h"
#include "RowInternal.h"
#include "TestSupport.h"
#include "YuvFrame.h"

namespace {

using namespace lumbrook::yuv;
using Bytes = std::vector<uint8_t>;
using testsupport::PageEndBuffer;

// Collects the kernels for which KernelAvailable is true, in the order of kAllKernels. The rest
// are left out without a message, so a pass covers only the kernels of the machine that ran the
// test.
std::vector<Kernel> AvailableKernels() {
    std::vector<Kernel> kernels;
    for (Kernel k : kAllKernels)
        if (KernelAvailable(k)) kernels.push_back(k);
    return kernels;
}

using testsupport::Locate;
using testsupport::Offsets;
using testsupport::Reference;

// Keeps the low 8 bits of each generator output. The standard fixes the sequence of std::mt19937,
// so the same length and seed give the same bytes on any platform and a failing frame can be made
// again.
Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

TEST(YuvFormat, NamesAndAliasesInAnyCase) {
    const struct {
        const char* name;
        PixelFormat format;
    } kNames[] = {{"uyvy422", PixelFormat::kUyvy422}, {"UYVY", PixelFormat::kUyvy422},   {"y422", PixelFormat::kUyvy422},
                  {"yuyv422", PixelFormat::kYuyv422}, {"YuY2", PixelFormat::kYuyv422},   {"yuyv", PixelFormat::kYuyv422},
                  {"yvyu422", PixelFormat::kYvyu422}, {"yuv420p", PixelFormat::kYuv420p}, {"I420", PixelFormat::kYuv420p},
                  {"iyuv", PixelFormat::kYuv420p},    {"NV12", PixelFormat::kNv12},       {"nv21", PixelFormat::kNv21},
                  {"yuv422p", PixelFormat::kYuv422p}, {"nv16", PixelFormat::kNv16},       {"YUV444P", PixelFormat::kYuv444p},
                  {"gray", PixelFormat::kGray},       {"Y8", PixelFormat::kGray},         {"grey", PixelFormat::kGray}};
    for (const auto& n : kNames) {
        // The variable starts at a format other than the expected one, so a parse that returns
        // true without writing its result fails the next comparison. kGray is the usual start, and
        // kNv12 stands in where kGray is itself the answer.
        PixelFormat f = PixelFormat::kGray == n.format ? PixelFormat::kNv12 : PixelFormat::kGray;
        EXPECT_TRUE(ParsePixelFormat(n.name, &f)) << n.name;
        EXPECT_EQ(f, n.format) << n.name;
    }
    // The round trip ties the two functions together: each format's own name has to parse back to
    // it. A format added to kAllPixelFormats is covered here without a new row in the table above.
    for (PixelFormat f : kAllPixelFormats) {
        PixelFormat back;
        ASSERT_TRUE(ParsePixelFormat(PixelFormatName(f), &back));
        EXPECT_EQ(back, f);
    }
    // One variable goes through all the failing calls and is compared once at the end, so a
    // refused name must leave the output alone. The names include an empty one, cut-off ones and
    // ones with a character too many ("uyvy4220", "gray "), so a match on a prefix alone would not
    // pass.
    PixelFormat untouched = PixelFormat::kNv16;
    for (const char* bad : {"", "yuv420", "nv1", "uyvy4220", "yuv420p10be", "p010", "rgb24", "gray "})
        EXPECT_FALSE(ParsePixelFormat(bad, &untouched)) << bad;
    EXPECT_EQ(untouched, PixelFormat::kNv16);

    Matrix m;
    Range r;
    EXPECT_TRUE(ParseMatrix("BT709", &m));
    EXPECT_EQ(m, Matrix::kBt709);
    EXPECT_TRUE(ParseMatrix("exact", &m));
    EXPECT_EQ(m, Matrix::kExact);
    EXPECT_FALSE(ParseMatrix("bt470", &m));
    EXPECT_TRUE(ParseRange("PC", &r));
    EXPECT_EQ(r, Range::kFull);
    EXPECT_TRUE(ParseRange("limited", &r));
    EXPECT_EQ(r, Range::kLimited);
    EXPECT_FALSE(ParseRange("studio", &r));
}

// 33 x 17 as ffmpeg lays it out (34 x 17 for packed 4:2:2).
TEST(YuvFormat, FrameGeometry) {
    // chromaRow and chromaRows describe plane 1. Halved sides round up: 33 x 17 has 33 * 17 = 561
    // luma bytes, and 4:2:0 chroma is 17 x 9, so yuv420p takes 561 + 2 * 153 = 867 bytes. The
    // interleaved layouts reach the same total with one plane of 34-byte rows, 17 pairs each.
    const struct {
        PixelFormat format;
        int width;
        size_t bytes;
        int planes;
        size_t chromaRow;
        int chromaRows;
    } kCases[] = {
        {PixelFormat::kUyvy422, 34, 34 * 2 * 17, 1, 0, 0},  {PixelFormat::kYuyv422, 34, 34 * 2 * 17, 1, 0, 0},
        {PixelFormat::kYvyu422, 34, 34 * 2 * 17, 1, 0, 0},  {PixelFormat::kYuv420p, 33, 561 + 2 * 17 * 9, 3, 17, 9},
        {PixelFormat::kNv12, 33, 561 + 34 * 9, 2, 34, 9},    {PixelFormat::kNv21, 33, 561 + 34 * 9, 2, 34, 9},
        {PixelFormat::kYuv422p, 33, 561 + 2 * 17 * 17, 3, 17, 17}, {PixelFormat::kNv16, 33, 561 + 34 * 17, 2, 34, 17},
        {PixelFormat::kYuv444p, 33, 3 * 561, 3, 33, 17},     {PixelFormat::kGray, 33, 561, 1, 0, 0},
    };
    for (const auto& c : kCases) {
        FrameGeometry g;
        ASSERT_EQ(GetFrameGeometry(c.format, c.width, 17, &g), Status::kOk) << PixelFormatName(c.format);
        EXPECT_EQ(g.frameBytes, c.bytes) << PixelFormatName(c.format);
        EXPECT_EQ(FrameBytes(c.format, c.width, 17), c.bytes) << PixelFormatName(c.format);
        EXPECT_EQ(g.planes, c.planes) << PixelFormatName(c.format);
        // Single-plane layouts have no plane 1, so their zeros in the table are never compared.
        // The offset 561 holds for the others because chroma starts right after the luma, with no
        // padding between the planes.
        if (c.planes > 1) {
            EXPECT_EQ(g.plane[1].rowBytes, c.chromaRow) << PixelFormatName(c.format);
            EXPECT_EQ(g.plane[1].rows, c.chromaRows) << PixelFormatName(c.format);
            EXPECT_EQ(g.plane[1].offset, size_t{561}) << PixelFormatName(c.format);
        }
    }
    Status s;
    // An odd packed row ends in a whole pair, as ffmpeg pads it: 321 x 7 uyvy422 is 4508 bytes.
    EXPECT_EQ(FrameBytes(PixelFormat::kUyvy422, 33, 17, &s), size_t{68 * 17});
    EXPECT_EQ(s, Status::kOk);
    EXPECT_EQ(FrameBytes(PixelFormat::kYvyu422, 321, 7), size_t{4508});
    // The smallest frames show the rounding: one packed pixel still takes a whole 4-byte pair, and
    // one yuv420p pixel takes a luma, a U and a V byte.
    EXPECT_EQ(FrameBytes(PixelFormat::kYuyv422, 1, 1), size_t{4});
    EXPECT_EQ(FrameBytes(PixelFormat::kYuv420p, 1, 1), size_t{3});
    // A size of 0 is the failure value, and the optional status tells why. A zero side is
    // kBadSize.
    EXPECT_EQ(FrameBytes(PixelFormat::kNv12, 0, 4, &s), size_t{0});
    EXPECT_EQ(s, Status::kBadSize);
    // Both sides are within the limit here and only their product is too large, while the next
    // call has one side a single step over the limit. Both report kTooLarge.
    EXPECT_EQ(FrameBytes(PixelFormat::kGray, kMaxSide, kMaxSide, &s), size_t{0});
    EXPECT_EQ(s, Status::kTooLarge);
    EXPECT_EQ(FrameBytes(PixelFormat::kGray, kMaxSide + 1, 1, &s), size_t{0});
    EXPECT_EQ(s, Status::kTooLarge);
    // Multiplication binds tighter than the shift, so the right side is (3 * 1) << 30 =
    // 3221225472. That does not fit a signed 32-bit int, so the size has to be computed in size_t.
    EXPECT_EQ(FrameBytes(PixelFormat::kYuv444p, kMaxSide, 1024), 3 * size_t{1} << 30);
}

// Looks for an executable in the directories of PATH, first match first, and returns an empty
// string when there is none, which the callers turn into a skipped test. With PATH unset it tries
// /usr/bin and /bin.
std::string Which(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The last entry has no colon after it, so its end is the string's length. start then becomes
    // length + 1, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        // end > start passes over empty entries, which would otherwise make the candidate
        // "/ffmpeg" in the root directory.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// ffmpeg's own rawvideo frames have the library's sizes (nv16 where this
// ffmpeg writes it).
TEST(YuvFormat, FrameSizesAreFfmpegs) {
    const std::string ffmpeg = Which("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    testsupport::TempDir dir;
    for (PixelFormat f : kAllPixelFormats) {
        const int width = 33;
        // PixelFormatName also serves as the -pix_fmt argument below, so the library's names have
        // to be ones ffmpeg accepts. Changing a name breaks this test even if the sizes still
        // agree.
        const std::string out = dir / (std::string(PixelFormatName(f)) + ".yuv");
        const auto r = testsupport::RunProgram(
            ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x17", "-frames:v",
                     "1", "-pix_fmt", PixelFormatName(f), "-f", "rawvideo", "-y", out},
            dir.path());
        // Only nv16 may fail to be written. For any other format a failed run is an error, caught
        // by the next line.
        if (r.exitCode != 0 && f == PixelFormat::kNv16) continue;  // not an output format of every ffmpeg
        ASSERT_EQ(r.exitCode, 0) << PixelFormatName(f) << ": " << r.err;
        EXPECT_EQ(testsupport::ReadFile(out).size(), FrameBytes(f, width, 17)) << PixelFormatName(f);
    }
}

// ffmpeg's odd-width packed 4:2:2 (each row padded to a whole pair): every
// kernel gives the plain per-pixel rule on its bytes, and the picture is the
// first columns of the same bytes read as a frame one pixel wider, whose
// last pair is whole.
TEST(YuvFormat, OddWidthPackedFramesAreFfmpegsPaddedRows) {
    const std::string ffmpeg = Which("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    testsupport::TempDir dir;
    // An odd width of 321 is padded to 322 pixels of 2 bytes, so a row is 644 bytes and 7 rows are
    // 4508.
    constexpr int kWidth = 321, kHeight = 7;
    for (PixelFormat f : {PixelFormat::kUyvy422, PixelFormat::kYuyv422, PixelFormat::kYvyu422}) {
        SCOPED_TRACE(PixelFormatName(f));
        const std::string out = dir / (std::string(PixelFormatName(f)) + ".yuv");
        const auto r = testsupport::RunProgram(
            ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=321x7", "-frames:v", "1", "-pix_fmt",
                     PixelFormatName(f), "-f", "rawvideo", "-y", out},
            dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes frame = testsupport::ReadFile(out);
        ASSERT_EQ(frame.size(), size_t{4508});
        ASSERT_EQ(FrameBytes(f, kWidth, kHeight), frame.size());
        // Both views lie over the same 4508 bytes, since widths 321 and 322 need the same 644-byte
        // row. They differ only in whether the last pixel of the last pair is part of the picture.
        FrameView odd, even;
        ASSERT_EQ(ViewFrame(f, kWidth, kHeight, frame.data(), frame.size(), &odd), Status::kOk);
        ASSERT_EQ(ViewFrame(f, kWidth + 1, kHeight, frame.data(), frame.size(), &even), Status::kOk);
        for (Colour colour : {Colour{}, Colour{Matrix::kBt709, Range::kLimited}, Colour{Matrix::kBt601, Range::kFull}}) {
            const Bytes expected = Reference(f, kWidth, kHeight, frame, colour);
            Bytes wide(static_cast<size_t>(kWidth + 1) * kHeight * 3);
            ASSERT_EQ(ConvertRowsWith(Kernel::kScalar, even, colour, 0, kHeight, wide.data(), (kWidth + 1) * 3), Status::kOk);
            for (Kernel k : AvailableKernels()) {
                Bytes picture(expected.size());
                ASSERT_EQ(ConvertRowsWith(k, odd, colour, 0, kHeight, picture.data(), kWidth * 3), Status::kOk);
                EXPECT_TRUE(picture == expected) << KernelName(k);
                // Output rows differ in length, 963 bytes for the odd width and 966 for the even
                // one, so the comparison goes row by row and leaves out the wide picture's last
                // pixel.
                for (int y = 0; y < kHeight; ++y)
                    ASSERT_EQ(0, std::memcmp(&picture[y * kWidth * 3], &wide[y * (kWidth + 1) * 3], kWidth * 3))
                        << KernelName(k) << " row " << y;
            }
        }
    }
}

// Every layout's kernels on all 2^24 (Y, U, V), plain and expand rule:
// for each U, a row of 65536 pixels whose group j (pixels 2j, 2j + 1) has
// V = j % 256 and lumas j / 256 and j / 256 + 128 (in 4:4:4 the pixels
// carry the group's chroma each), so that every (Y, V) meets the U once.
// The expected bytes are the 4:4:4 plain twin's on the row of pixel
// V * 256 + Y, which the matrix test holds to the exact model.
TEST(YuvFrameRow, EveryLayoutsKernelsMatchThePlainTwinOnAllInputs) {
    constexpr int kWidth = 65536;
    const std::vector<Kernel> kernels = AvailableKernels();
    // The reference row and its view.
    Bytes ref(3 * static_cast<size_t>(kWidth));
    // Pixel n of the reference row has Y in the low byte of n and V in the high byte. The U plane
    // between them stays zero until the loop over u fills it, and refView sees those writes
    // because it points into ref.
    for (int n = 0; n < kWidth; ++n) {
        ref[n] = static_cast<uint8_t>(n);
        ref[2 * kWidth + n] = static_cast<uint8_t>(n >> 8);
    }
    FrameView refView;
    ASSERT_EQ(ViewFrame(PixelFormat::kYuv444p, kWidth, 1, ref.data(), ref.size(), &refView), Status::kOk);
    struct Source {
        PixelFormat format;
        Bytes frame;
        // Positions of the U bytes, gathered once so that each step of the U loop rewrites only
        // them and leaves lumas and V as they are.
        std::vector<size_t> uOffsets;
        // Points into the heap buffer of frame. Moving a Source keeps that buffer, so the view
        // stays valid in the vector; copying one would leave the copy's view on the old object's
        // bytes.
        FrameView view;
    };
    std::vector<Source> sources;
    for (PixelFormat f : kAllPixelFormats) {
        // Grey has no chroma to place, so it cannot take part in a comparison over (Y, U, V).
        if (f == PixelFormat::kGray) continue;
        Source s{f, Bytes(FrameBytes(f, kWidth, 1)), {}, {}};
        for (int x = 0; x < kWidth; ++x) {
            const int j = x / 2;
            const Offsets o = Locate(f, kWidth, 1, x, 0);
            // The pair shares j, so where its two pixels also share a V byte, that byte is written
            // twice with the same value. j / 256 runs from 0 to 127, and the odd pixel's added 128
            // covers the upper half of the lumas.
            s.frame[o.y] = static_cast<uint8_t>(j / 256 + 128 * (x & 1));
            s.frame[o.v] = static_cast<uint8_t>(j % 256);
            // In a subsampled layout the odd pixel has the U byte of the even one, so recording it
            // again would be redundant. In 4:4:4 each pixel has its own.
            if (x % 2 == 0 || f == PixelFormat::kYuv444p) s.uOffsets.push_back(o.u);
        }
        ASSERT_EQ(ViewFrame(f, kWidth, 1, s.frame.data(), s.frame.size(), &s.view), Status::kOk);
        sources.push_back(std::move(s));
    }
    Bytes plain(3 * static_cast<size_t>(kWidth)), expected(plain.size()), actual(plain.size());
    for (Colour colour : {Colour{}, Colour{Matrix::kBt709, Range::kLimited}}) {
        for (int u = 0; u < 256; ++u) {
            std::fill(ref.begin() + kWidth, ref.begin() + 2 * kWidth, static_cast<uint8_t>(u));
            ASSERT_EQ(ConvertRowsWith(Kernel::kScalar, refView, colour, 0, 1, plain.data(), plain.size()), Status::kOk);
            for (int x = 0; x < kWidth; ++x) {
                const int j = x / 2, y = j / 256 + 128 * (x & 1);
                // Pixel 515, for example, is in group 257, so V = 1 and Y = 1 + 128 = 129. Its
                // bytes come from reference pixel 1 * 256 + 129 = 385, whose low byte is 129 and
                // high byte 1.
                std::memcpy(&expected[3 * x], &plain[3 * ((j % 256) * 256 + y)], 3);
            }
            for (Source& s : sources) {
                for (size_t o : s.uOffsets) s.frame[o] = static_cast<uint8_t>(u);
                for (Kernel k : kernels) {
                    ASSERT_EQ(ConvertRowsWith(k, s.view, colour, 0, 1, actual.data(), actual.size()), Status::kOk);
                    if (actual == expected) continue;
                    // The rows are known to differ and have equal length, so this search for the
                    // first wrong pixel stops inside them.
                    int x = 0;
                    while (std::memcmp(&expected[3 * x], &actual[3 * x], 3) == 0) ++x;
                    FAIL() << KernelName(k) << " " << PixelFormatName(s.format) << " " << MatrixName(colour.matrix)
                           << " differs at pixel " << x << " (U " << u << ", V " << (x / 2) % 256 << ", Y "
                           << (x / 512 + 128 * (x & 1)) << ")";
                }
            }
        }
    }
}

// The vector kernels compute the table fields from affine forms of U and V;
// the exhaustive tests above run them with two colours only. Here every
// colour's forms give its table's entry for every (U, V).
TEST(YuvFrameRow, FieldFormsOfEveryColourGiveItsTable) {
    const Colour colours[] = {Colour{},
                              {Matrix::kBt601, Range::kLimited},
                              {Matrix::kBt601, Range::kFull},
                              {Matrix::kBt709, Range::kLimited},
                              {Matrix::kBt709, Range::kFull},
                              {Matrix::kBt2020, Range::kLimited},
                              {Matrix::kBt2020, Range::kFull}};
    for (const Colour& colour : colours) {
        // The table has one 64-bit entry per chroma pair, at index U * 256 + V. A kernel that
        // works from the forms agrees with one that reads the table only while this equality
        // holds.
        const uint64_t* table = internal::Table(colour);
        const internal::FieldForms& forms = internal::Forms(colour);
        for (unsigned u = 0; u < 256; ++u)
            for (unsigned v = 0; v < 256; ++v)
                ASSERT_EQ(internal::FormEntry(forms, u, v), table[u * 256 + v])
                    << MatrixName(colour.matrix) << " " << RangeName(colour.range) << " U " << u << " V " << v;
    }
}

constexpr Colour kColours[] = {Colour{}, Colour{Matrix::kBt601, Range::kLimited}, Colour{Matrix::kBt709, Range::kFull}};

// Odd sizes, whole frames and bands of rows in any order, rows with slack
// (strides longer than the rows) and output rows with slack that nothing
// writes: every kernel gives the per-pixel rule's bytes.
TEST(YuvFrameRow, OddSizesBandsAndStrides) {
    constexpr uint8_t kMarker = 0xA5;
    const int kSizes[][2] = {{1, 1}, {2, 2}, {3, 5}, {33, 17}, {47, 4}, {70, 3}};
    for (PixelFormat f : kAllPixelFormats) {
        for (const auto& size : kSizes) {
            const int width = size[0], height = size[1];
            // The seed depends on the size alone (33 x 17 gives 33 * 131 + 17 = 4340), so each
            // kernel and colour works on the same frame.
            const Bytes frame = RandomBytes(FrameBytes(f, width, height), static_cast<unsigned>(width * 131 + height));
            FrameView view;
            ASSERT_EQ(ViewFrame(f, width, height, frame.data(), frame.size(), &view), Status::kOk);
            // The same frame with 7 bytes of slack after every row of every plane.
            FrameGeometry g;
            ASSERT_EQ(GetFrameGeometry(f, width, height, &g), Status::kOk);
            // The vector has its final size before any data() pointer is taken, and it must
            // outlive slack, which only points into these buffers.
            std::vector<Bytes> padded(g.planes);
            // Copies the format and size from view; the loop then replaces the pointer and stride
            // of each plane in use.
            FrameView slack = view;
            for (int p = 0; p < g.planes; ++p) {
                const size_t stride = g.plane[p].rowBytes + 7;
                // The slack holds the marker, not frame bytes, so a kernel that steps by the row
                // length instead of the stride picks up wrong pixels from the second row on.
                padded[p].assign(stride * g.plane[p].rows, kMarker);
                for (int r = 0; r < g.plane[p].rows; ++r)
                    std::memcpy(&padded[p][r * stride], &frame[g.plane[p].offset + r * g.plane[p].rowBytes],
                                g.plane[p].rowBytes);
                slack.plane[p] = padded[p].data();
                slack.stride[p] = stride;
            }
            const size_t row = static_cast<size_t>(width) * OutputChannels(f);
            for (Colour colour : kColours) {
                const Bytes expected = Reference(f, width, height, frame, colour);
                for (Kernel k : AvailableKernels()) {
                    const std::string what = std::string(KernelName(k)) + " " + PixelFormatName(f) + " " +
                                             std::to_string(width) + "x" + std::to_string(height) + " " +
                                             MatrixName(colour.matrix) + " " + RangeName(colour.range);
                    Bytes whole(expected.size());
                    ASSERT_EQ(ConvertRowsWith(k, view, colour, 0, height, whole.data(), row), Status::kOk);
                    ASSERT_EQ(whole, expected) << what;
                    // Bands of two rows, last band first, into rows with slack.
                    const size_t outStride = row + 5;
                    Bytes banded(outStride * height, kMarker);
                    // Starts at the last even row: height 17 gives 16 and a band of one row,
                    // height 4 gives 2 and a band of two. Going backwards shows that a band needs
                    // nothing from the rows before it having been converted. The output pointer is
                    // that of the band's first row, not the frame's.
                    for (int first = (height - 1) / 2 * 2; first >= 0; first -= 2) {
                        const int count = std::min(2, height - first);
                        ASSERT_EQ(ConvertRowsWith(k, slack, colour, first, count, &banded[first * outStride], outStride),
                                  Status::kOk);
                    }
                    // The picture bytes must match, and the 5 bytes after each row must still hold
                    // the marker, which shows a kernel that stores a whole vector beyond the end
                    // of a row.
                    for (int r = 0; r < height; ++r) {
                        ASSERT_EQ(0, std::memcmp(&banded[r * outStride], &expected[r * row], row)) << what << " row " << r;
                        for (size_t i = row; i < outStride; ++i)
                            ASSERT_EQ(banded[r * outStride + i], kMarker) << what << " writes past row " << r;
                    }
                }
            }
        }
    }
}

// Each plane and the output in buffers that end at a page end, at widths
// that leave every kernel a tail (the planes then start at odd addresses).
TEST(YuvFrameRow, KernelsStayInsidePlanesThatEndAtAPageEnd) {
    for (PixelFormat f : kAllPixelFormats) {
        for (int w : {1, 3, 7, 15, 17, 33, 161}) {
            const int width = w, height = 3;
            const Bytes frame = RandomBytes(FrameBytes(f, width, height), static_cast<unsigned>(w));
            FrameGeometry g;
            ASSERT_EQ(GetFrameGeometry(f, width, height, &g), Status::kOk);
            // The buffers are held by pointer, so they stay in place while the vector grows and
            // the view's plane pointers remain valid.
            std::vector<std::unique_ptr<PageEndBuffer>> planes;
            FrameView view;
            view.format = f;
            view.width = width;
            view.height = height;
            // Each plane has a buffer of its own. In one contiguous frame, reading past the luma
            // would land in the chroma and go unnoticed.
            for (int p = 0; p < g.planes; ++p) {
                const size_t bytes = g.plane[p].rowBytes * g.plane[p].rows;
                planes.push_back(std::make_unique<PageEndBuffer>(bytes));
                std::memcpy(planes.back()->data(), &frame[g.plane[p].offset], bytes);
                view.plane[p] = planes.back()->data();
                // Strides equal the row lengths, here and in the output, so the last row's final
                // byte is the last byte of the buffer.
                view.stride[p] = g.plane[p].rowBytes;
            }
            const size_t row = static_cast<size_t>(width) * OutputChannels(f);
            PageEndBuffer out(row * height);
            for (Colour colour : kColours) {
                const Bytes expected = Reference(f, width, height, frame, colour);
                for (Kernel k : AvailableKernels()) {
                    // Cleared before each kernel; otherwise a kernel that leaves bytes unwritten
                    // could pass on the results of the one before it.
                    std::memset(out.data(), 0, out.size());
                    ASSERT_EQ(ConvertRowsWith(k, view, colour, 0, height, out.data(), row), Status::kOk);
                    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), expected)
                        << KernelName(k) << " " << PixelFormatName(f) << " width " << width;
                }
            }
        }
    }
}

// The frame is 5 x 3 in NV12: 15 luma bytes and two chroma rows of 6, 27 in all. An output row is
// 15 bytes. Each refused call breaks one condition, so a failure points to the check concerned.
TEST(YuvFrameRow, RefusesBandsOutsideTheFrame) {
    const Bytes frame(FrameBytes(PixelFormat::kNv12, 5, 3));
    FrameView view;
    EXPECT_EQ(ViewFrame(PixelFormat::kNv12, 5, 3, frame.data(), frame.size() - 1, &view), Status::kShortFrame);
    ASSERT_EQ(ViewFrame(PixelFormat::kNv12, 5, 3, frame.data(), frame.size(), &view), Status::kOk);
    Bytes out(15 * 3);
    EXPECT_EQ(ConvertRows(view, {}, 2, 2, out.data(), 15), Status::kBadRows);
    EXPECT_EQ(ConvertRows(view, {}, -1, 1, out.data(), 15), Status::kBadRows);
    EXPECT_EQ(ConvertRows(view, {}, 0, 1, out.data(), 14), Status::kBadRows);
    EXPECT_EQ(ConvertRows(view, {}, 0, 1, nullptr, 15), Status::kBadRows);
    // A band of no rows at the very end of the frame is accepted, even with a null output, because
    // nothing is written.
    EXPECT_EQ(ConvertRows(view, {}, 3, 0, nullptr, 15), Status::kOk);
    FrameView noChroma = view;
    noChroma.plane[1] = nullptr;
    EXPECT_EQ(ConvertRows(noChroma, {}, 0, 1, out.data(), 15), Status::kBadRows);
    FrameView shortStride = view;
    // Five pixels need three U, V pairs, so a chroma row is 6 bytes and a stride of 5 is one too
    // short.
    shortStride.stride[1] = 5;
    EXPECT_EQ(ConvertRows(shortStride, {}, 0, 1, out.data(), 15), Status::kBadRows);
    FrameView odd = view;
    odd.format = PixelFormat::kUyvy422;  // a 5-pixel packed row is 12 bytes, not the luma plane's 5
    EXPECT_EQ(ConvertRows(odd, {}, 0, 1, out.data(), 15), Status::kBadRows);
    // One byte below the 12 that the packed row needs, so the check has to count the padded pair
    // and not 5 * 2 = 10 bytes.
    odd.stride[0] = 11;
    EXPECT_EQ(ConvertRows(odd, {}, 0, 1, out.data(), 15), Status::kBadRows);
}

// ffmpeg's accurate, bit-exact swscale path from yuv444p to rgb24 differs
// from the exactly rounded bytes by at most 1, on a frame holding 65536
// (Y, U, V) spread over the whole cube (for limited range, over the legal
// 16 ... 235 / 240: beyond them swscale wraps some far out-of-range values
// around, 255 becoming 0).
TEST(YuvMatrix, StandardMatricesWithinOneOfFfmpeg) {
    const std::string ffmpeg = Which("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
    testsupport::TempDir dir;
    constexpr int kSide = 256;
    // Builds a yuv444p frame with Y, U and V planes one after another. In the legal form 0 ... 255
    // is scaled by integer division: luma 0 becomes 16 and 255 becomes 235, while chroma 128
    // becomes 16 + 112 = 128 and 255 becomes 240.
    auto makeFrame = [&](bool legal) {
        auto luma = [&](int b) { return static_cast<uint8_t>(legal ? 16 + b * 219 / 255 : b); };
        auto chroma = [&](int b) { return static_cast<uint8_t>(legal ? 16 + b * 224 / 255 : b); };
        Bytes frame(3 * kSide * kSide);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                frame[y * kSide + x] = luma(x);
                frame[kSide * kSide + y * kSide + x] = chroma(y);
                // Y follows the column and U the row, so before scaling no two pixels have the
                // same triple. As 7 is odd, x * 7 takes each value modulo 256 once along a row,
                // and V covers its full span there; 13 shifts the pattern from row to row.
                frame[2 * kSide * kSide + y * kSide + x] = chroma((x * 7 + y * 13) & 255);
            }
        }
        return frame;
    };
    const struct {
        Colour colour;
        const char* matrix;
        const char* range;
    } kCases[] = {{{Matrix::kBt601, Range::kLimited}, "bt601", "tv"}, {{Matrix::kBt709, Range::kLimited}, "bt709", "tv"},
                  {{Matrix::kBt601, Range::kFull}, "bt601", "pc"},    {{Matrix::kBt709, Range::kFull}, "bt709", "pc"}};
    for (const auto& c : kCases) {
        const std::string what = std::string(c.matrix) + " " + c.range;
        const Bytes frame = makeFrame(c.colour.range == Range::kLimited);
        // The command below names in.yuv and out.rgb without a directory, so they have to be in
        // the directory it is run with.
        testsupport::WriteFile(dir / "in.yuv", frame);
        FrameView view;
        ASSERT_EQ(ViewFrame(PixelFormat::kYuv444p, kSide, kSide, frame.data(), frame.size(), &view), Status::kOk);
        const auto r = testsupport::RunProgram(
            ffmpeg,
            {"-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv444p", "-s", "256x256", "-i", "in.yuv", "-sws_flags",
             "accurate_rnd+full_chroma_int+bitexact", "-vf",
             std::string("scale=in_color_matrix=") + c.matrix + ":in_range=" + c.range + ":out_range=pc,format=rgb24",
             "-f", "rawvideo", "-y", "out.rgb"},
            dir.path());
        ASSERT_EQ(r.exitCode, 0) << what << ": " << r.err;
        const Bytes peer = testsupport::ReadFile(dir / "out.rgb");
        // yuv444p and rgb24 both take 3 bytes per pixel, so the input frame's size, 196608 bytes,
        // is also the size of each picture.
        ASSERT_EQ(peer.size(), frame.size()) << what;
        Bytes ours(frame.size());
        ASSERT_EQ(ConvertRows(view, c.colour, 0, kSide, ours.data(), 3 * kSide), Status::kOk);
        // Keeps the largest difference and the first byte that shows it, so a bad matrix gives one
        // message per case instead of thousands. at / 3 is the pixel and at % 3 the channel; with
        // no difference, at stays 0.
        int worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const int d = std::abs(int(ours[i]) - int(peer[i]));
            if (d > worst) worst = d, at = i;
        }
        EXPECT_LE(worst, 1) << what << ": byte " << at << " is " << int(ours[at]) << ", ffmpeg's " << int(peer[at]);
    }
}

}  // namespace
