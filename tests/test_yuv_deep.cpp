// The layouts of more than 8 bits and pictures of 16 bits: geometry against
// ffmpeg's sizes, every layout packed here from its description and held to
// the plain rule, the plain rule against the 8-bit matrices, and the tables
// and the kernel against the plain rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "DeepInternal.h"
#include "YuvDeep.h"
#include "YuvFrame.h"

namespace {

using namespace lumbrook::yuv;
using internal::DeepTables;
using Bytes = std::vector<uint8_t>;

// The sweep of the 8-bit rule loops over this list, while the table and kernel checks at the end
// have one hand-written test a matrix. A matrix added here therefore also needs its own call of
// CheckTablesAndKernel to be covered there.
constexpr Matrix kMatrices[] = {Matrix::kBt601, Matrix::kBt709, Matrix::kBt2020};
constexpr Range kRanges[] = {Range::kLimited, Range::kFull};

// Sizes are odd where the layout allows it, so that rounding shows. For yuv420p10le at 7x5 the
// luma has 35 samples and each chroma plane 4 * 3 = 12, which makes 59 samples of 2 bytes, or 118.
// A v210 row takes 128 bytes for every 48 pixels begun: width 96 needs 2 blocks, 256 bytes, and
// width 98 needs 3, 384 bytes.
TEST(YuvDeep, NamesDepthsAndGeometryAsFfmpegWritesThem) {
    // Bytes of one frame as ffmpeg's rawvideo (and its v210 encoder) writes it.
    const struct {
        const char* name;
        int bits, width, height;
        size_t bytes;
    } kCases[] = {
        {"yuv420p10le", 10, 7, 5, 118}, {"yuv422p10le", 10, 7, 5, 150}, {"yuv444p10le", 10, 7, 5, 210},
        {"yuv420p12le", 12, 7, 5, 118}, {"yuv422p12le", 12, 7, 5, 150}, {"yuv444p12le", 12, 7, 5, 210},
        {"yuv420p16le", 16, 7, 5, 118}, {"yuv422p16le", 16, 7, 5, 150}, {"yuv444p16le", 16, 7, 5, 210},
        {"p010le", 10, 7, 5, 118},      {"p210le", 10, 7, 5, 150},      {"p410le", 10, 7, 5, 210},
        {"gray10le", 10, 7, 5, 70},     {"gray12le", 12, 7, 5, 70},     {"gray16le", 16, 7, 5, 70},
        {"v210", 10, 2, 1, 128},        {"v210", 10, 6, 3, 384},        {"v210", 10, 46, 2, 256},
        {"v210", 10, 96, 1, 256},       {"v210", 10, 98, 1, 384},       {"v210", 10, 50, 3, 768},
    };
    for (const auto& c : kCases) {
        // The format has no initial value, so the parse is an ASSERT: going on after a failed
        // parse would read it unset.
        PixelFormat f;
        ASSERT_TRUE(ParsePixelFormat(c.name, &f)) << c.name;
        EXPECT_STREQ(PixelFormatName(f), c.name);
        EXPECT_EQ(BitDepth(f), c.bits) << c.name;
        EXPECT_TRUE(IsDeep(f)) << c.name;
        EXPECT_EQ(FrameBytes(f, c.width, c.height), c.bytes) << c.name << " " << c.width << "x" << c.height;
        EXPECT_EQ(OutputChannels(f), IsGrey(f) ? 1 : 3);
    }
    for (PixelFormat f : kDeepPixelFormats) {
        PixelFormat back;
        ASSERT_TRUE(ParsePixelFormat(PixelFormatName(f), &back));
        EXPECT_EQ(back, f);
    }
    // This holds kAllPixelFormats to the 8-bit layouts alone. The deep ones are listed in
    // kDeepPixelFormats, and a deep layout put into the wrong list fails here.
    for (PixelFormat f : kAllPixelFormats) EXPECT_EQ(BitDepth(f), 8) << PixelFormatName(f);
    Status s;
    // v210 shares each chroma sample between two pixels and is refused at an odd width: the size
    // comes back as 0 and the status tells why. P010 rounds its chroma up instead, so a single
    // pixel still has one luma, one U and one V sample, 6 bytes.
    EXPECT_EQ(FrameBytes(PixelFormat::kV210, 7, 2, &s), size_t{0});
    EXPECT_EQ(s, Status::kOddWidth);
    EXPECT_EQ(FrameBytes(PixelFormat::kP010, 1, 1), size_t{6});
}

// Codes of a frame, one plane each, U and V at the layout's chroma size.
struct Codes {
    int width, height, cw, ch;
    std::vector<uint16_t> y, u, v;
};

// The shift that takes a pixel's column to its chroma column. Only the 4:4:4 layouts are listed,
// so a new one must be added here or it is treated as halved. Grey layouts also get 1, which does
// no harm because Pack and Expected leave their chroma unread.
int HShift(PixelFormat f) {
    switch (f) {
        case PixelFormat::kYuv444p10:
        case PixelFormat::kYuv444p12:
        case PixelFormat::kYuv444p16:
        case PixelFormat::kP410:
        case PixelFormat::kYuv444p:
            return 0;
        default:
            return 1;
    }
}
// True where one chroma row serves two picture rows. It must agree with HShift and the layout
// itself, since both RandomCodes and Expected size and index the chroma planes by it.
bool Half(PixelFormat f) {
    return f == PixelFormat::kYuv420p10 || f == PixelFormat::kYuv420p12 || f == PixelFormat::kYuv420p16 ||
           f == PixelFormat::kP010 || f == PixelFormat::kYuv420p || f == PixelFormat::kNv12;
}

// The seed fixes the codes, so a failing case comes back the same on the next run. Chroma sizes
// round up: 7x5 in 4:2:0 gives planes of 4x3, so that the last odd column and row have a sample of
// their own.
Codes RandomCodes(PixelFormat f, int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    Codes c{width, height, HShift(f) ? (width + 1) / 2 : width, Half(f) ? (height + 1) / 2 : height, {}, {}, {}};
    // Keeps each code within the layout's depth, for instance 0 to 1023 at 10 bits. Larger values
    // would run into the neighbouring fields when Pack shifts them into v210 words.
    const uint32_t mask = (1u << BitDepth(f)) - 1;
    c.y.resize(static_cast<size_t>(width) * height);
    c.u.resize(static_cast<size_t>(c.cw) * c.ch);
    c.v.resize(c.u.size());
    for (auto* plane : {&c.y, &c.u, &c.v})
        for (auto& x : *plane) x = static_cast<uint16_t>(rng() & mask);
    return c;
}

void PutLe16(Bytes* b, uint32_t value) {
    b->push_back(static_cast<uint8_t>(value));
    b->push_back(static_cast<uint8_t>(value >> 8));
}

// The frame, packed from the layouts' description (YuvDeep.h), with junk in
// the bits a sample does not use.
Bytes Pack(PixelFormat f, const Codes& c) {
    Bytes b;
    const int bits = BitDepth(f);
    // Ones in the bits above the code: 0xfc00 at 10 bits, 0xf000 at 12 and 0 at 16, where no bit
    // is spare. A reader that fails to mask them off gets a wrong code and the comparison with
    // Expected shows it.
    const uint32_t junk = 0xffffu << bits & 0xffffu;
    switch (f) {
        case PixelFormat::kP010:
        case PixelFormat::kP210:
        case PixelFormat::kP410:
            // Here the code sits in the upper ten bits, so the junk goes into the lower six. Luma,
            // U and V get different patterns (0x15, 0x2a and 0), which keeps an unshifted read
            // from cancelling out between them.
            for (uint16_t y : c.y) PutLe16(&b, static_cast<uint32_t>(y) << 6 | 0x15);
            for (size_t i = 0; i < c.u.size(); ++i) {
                PutLe16(&b, static_cast<uint32_t>(c.u[i]) << 6 | 0x2a);
                PutLe16(&b, static_cast<uint32_t>(c.v[i]) << 6);
            }
            break;
        case PixelFormat::kV210:
            for (int row = 0; row < c.height; ++row) {
                const size_t start = b.size();
                // The last group of a row may reach past the picture, as six pixels are packed at
                // a time. These three readers give 0 there instead of running into the next row or
                // past the end of the plane.
                const auto Y = [&](int x) -> uint32_t { return x < c.width ? c.y[static_cast<size_t>(row) * c.width + x] : 0; };
                const auto U = [&](int k) -> uint32_t { return k < c.cw ? c.u[static_cast<size_t>(row) * c.cw + k] : 0; };
                const auto V = [&](int k) -> uint32_t { return k < c.cw ? c.v[static_cast<size_t>(row) * c.cw + k] : 0; };
                for (int x = 0; x < c.width; x += 6) {
                    const int k = x / 2;
                    // Six pixels take four little-endian words of three 10-bit fields each, 16
                    // bytes in all: six Y, three U and three V. The chroma index is x / 2 because
                    // each pair of pixels shares one U and one V. The two top bits hold no sample,
                    // and the last word sets them as junk.
                    const uint32_t words[4] = {U(k) | Y(x) << 10 | V(k) << 20, Y(x + 1) | U(k + 1) << 10 | Y(x + 2) << 20,
                                               V(k + 1) | Y(x + 3) << 10 | U(k + 2) << 20,
                                               Y(x + 4) | V(k + 2) << 10 | Y(x + 5) << 20 | 0xc0000000u};
                    for (uint32_t w : words)
                        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
                }
                // Fills the row up to whole blocks of 128 bytes with a value that would show if it
                // were read as samples. At width 50, nine groups make 144 bytes and the row grows
                // to 256. The groups never exceed the blocks, so this only ever lengthens the
                // buffer.
                b.resize(start + static_cast<size_t>((c.width + 47) / 48 * 128), 0x5a);
            }
            break;
        default:  // planar and gray, the code in the low bits
            for (uint16_t y : c.y) PutLe16(&b, y | junk);
            if (!IsGrey(f)) {
                for (uint16_t u : c.u) PutLe16(&b, u | junk);
                for (uint16_t v : c.v) PutLe16(&b, v | junk);
            }
            break;
    }
    return b;
}

// Applies the plain rule pixel by pixel to the unpacked codes, so neither the packing nor the
// kernels can influence the result. The values come out in the order Converted returns: row by
// row, three channels a pixel, or one for grey.
std::vector<uint32_t> Expected(PixelFormat f, const Codes& c, Colour colour, int depth) {
    std::vector<uint32_t> out;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const uint32_t luma = c.y[static_cast<size_t>(y) * c.width + x];
            if (IsGrey(f)) {
                out.push_back(DeepGrey(colour, BitDepth(f), depth, luma));
                continue;
            }
            // Finds the chroma sample by repeating the nearest one, without interpolation. In a
            // 7x5 frame of 4:2:0, pixel (6, 4) uses chroma column 3 of row 2, which is index 2 * 4
            // + 3 = 11.
            const size_t k = static_cast<size_t>(Half(f) ? y / 2 : y) * c.cw + static_cast<size_t>(x >> HShift(f));
            for (int ch = 0; ch < 3; ++ch) out.push_back(DeepSample(colour, BitDepth(f), depth, ch, luma, c.u[k], c.v[k]));
        }
    }
    return out;
}

// Runs one kernel over a packed frame and returns its samples widened to 32 bits, ready to compare
// with Expected. A band above 0 converts that many rows a call, and 0 does the picture in one
// call. The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a
// value.
std::vector<uint32_t> Converted(DeepKernel kernel, PixelFormat f, int width, int height, const Bytes& frame,
                                Colour colour, int depth, int band = 0) {
    FrameView view;
    EXPECT_EQ(ViewFrame(f, width, height, frame.data(), frame.size(), &view), Status::kOk);
    const size_t samples = static_cast<size_t>(width) * OutputChannels(f);
    const size_t stride = samples * (depth / 8) + 3;  // rows one apart from their neighbours' alignment
    // The spare byte lets the picture start one byte into the buffer, so 16-bit samples are also
    // written to odd addresses. The fill of 0xee marks the bytes between rows, which are checked
    // below for stray writes.
    Bytes out(stride * height + 1, 0xee);
    if (band <= 0) band = height;
    for (int row = 0; row < height; row += band) {
        // The last band is cut to the rows left: height 5 in bands of 2 gives 2, 2 and 1. Each
        // call gets the address of its own first row, not of the picture.
        const int rows = std::min(band, height - row);
        EXPECT_EQ(ConvertRowsAtWith(kernel, view, colour, depth, row, rows, out.data() + 1 + stride * row, stride),
                  Status::kOk);
    }
    std::vector<uint32_t> values;
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = out.data() + 1 + stride * y;
        for (size_t i = 0; i < samples; ++i) {
            if (depth == 16) {
                uint16_t s;
                // A row may start at an odd address, so the sample is copied out; reading it
                // through a uint16_t pointer would be undefined behaviour.
                std::memcpy(&s, p + 2 * i, 2);
                values.push_back(s);
            } else {
                values.push_back(p[i]);
            }
        }
        for (size_t i = samples * (depth / 8); i < stride && y + 1 < height; ++i) EXPECT_EQ(p[i], 0xee) << "past a row";
    }
    return values;
}

TEST(YuvDeep, EveryLayoutAtOddSizesGivesThePlainRuleOfItsCodes) {
    // The sizes reach from a single pixel, through widths that leave a remainder after a vector
    // step, to v210 rows of more than one block: width 50 takes two and 146 takes four.
    const int kSizes[][2] = {{1, 1}, {7, 5}, {97, 3}, {2, 1}, {50, 4}, {146, 3}};
    for (PixelFormat f : kDeepPixelFormats) {
        for (const auto& size : kSizes) {
            const int w = size[0], h = size[1];
            if (f == PixelFormat::kV210 && w % 2 != 0) continue;
            const Codes codes = RandomCodes(f, w, h, static_cast<unsigned>(w * 131 + h));
            const Bytes frame = Pack(f, codes);
            // Checks the packer before the converter. If the two disagree on the size of a frame,
            // the sample comparisons that follow would mean nothing.
            ASSERT_EQ(frame.size(), FrameBytes(f, w, h)) << PixelFormatName(f);
            for (int depth : {8, 16}) {
                const Colour colour{depth == 8 ? Matrix::kBt709 : Matrix::kBt2020,
                                    w % 3 == 0 ? Range::kFull : Range::kLimited};
                const auto expected = Expected(f, codes, colour, depth);
                // Bands of 2 and 3 rows make the result depend on each call finding its own place
                // in the frame. A band of 3 starts the second call at row 3, which in 4:2:0 shares
                // chroma row 1 with row 2 of the call before.
                EXPECT_EQ(Converted(DeepKernel::kTable, f, w, h, frame, colour, depth, 2), expected)
                    << PixelFormatName(f) << " " << w << "x" << h << " depth " << depth;
                EXPECT_EQ(Converted(DeepKernel::kPlain, f, w, h, frame, colour, depth), expected)
                    << PixelFormatName(f) << " " << w << "x" << h << " depth " << depth;
                EXPECT_EQ(Converted(DeepKernel::kScalarTable, f, w, h, frame, colour, depth, 3), expected)
                    << PixelFormatName(f) << " " << w << "x" << h << " depth " << depth;
            }
        }
    }
}

TEST(YuvDeep, EightBitLayoutsAtSixteenBitsGiveThePlainRule) {
    const PixelFormat kEight[] = {PixelFormat::kYuv420p, PixelFormat::kNv12, PixelFormat::kYuv444p};
    for (PixelFormat f : kEight) {
        const int w = 9, h = 5;
        const Codes codes = RandomCodes(f, w, h, 7);
        // Pack writes 16-bit samples, so these frames are built here by narrowing the codes, which
        // RandomCodes keeps below 256. NV12 interleaves U and V; the planar layouts append one
        // plane after the other.
        Bytes frame(codes.y.begin(), codes.y.end());
        if (f == PixelFormat::kNv12) {
            for (size_t i = 0; i < codes.u.size(); ++i) frame.push_back(static_cast<uint8_t>(codes.u[i])), frame.push_back(static_cast<uint8_t>(codes.v[i]));
        } else {
            frame.insert(frame.end(), codes.u.begin(), codes.u.end());
            frame.insert(frame.end(), codes.v.begin(), codes.v.end());
        }
        const Colour colour{Matrix::kBt601, Range::kLimited};
        EXPECT_EQ(Converted(DeepKernel::kTable, f, w, h, frame, colour, 16), Expected(f, codes, colour, 16))
            << PixelFormatName(f);
    }
}

// A default Colour names no standard matrix. Deep codes need one at either picture depth, and
// 8-bit codes need one for 16-bit pictures; only 8 bits to 8 bits works without, as the uyvy422
// case shows.
TEST(YuvDeep, RefusesTheFormulaWithDeepCodesOrSixteenBitsAndOtherDepths) {
    const Codes codes = RandomCodes(PixelFormat::kYuv420p10, 4, 2, 1);
    const Bytes deep = Pack(PixelFormat::kYuv420p10, codes);
    FrameView view;
    ASSERT_EQ(ViewFrame(PixelFormat::kYuv420p10, 4, 2, deep.data(), deep.size(), &view), Status::kOk);
    Bytes out(4 * 2 * 6);
    EXPECT_EQ(ConvertRowsAt(view, Colour{}, 8, 0, 2, out.data(), 24), Status::kNeedsMatrix);
    EXPECT_EQ(ConvertRowsAt(view, Colour{}, 16, 0, 2, out.data(), 24), Status::kNeedsMatrix);
    EXPECT_EQ(ConvertRows(view, Colour{}, 0, 2, out.data(), 12), Status::kNeedsMatrix);
    EXPECT_EQ(ConvertRowsAt(view, Colour{Matrix::kBt709, Range::kLimited}, 12, 0, 2, out.data(), 24), Status::kBadDepth);
    // A row of 4 pixels with 3 channels of 2 bytes needs 24 bytes, so a stride of 23 is one short
    // and must be refused before rows overlap.
    EXPECT_EQ(ConvertRowsAt(view, Colour{Matrix::kBt709, Range::kLimited}, 16, 0, 2, out.data(), 23), Status::kBadRows);
    const Bytes eight(4 * 2 * 2, 128);
    ASSERT_EQ(ViewFrame(PixelFormat::kUyvy422, 4, 2, eight.data(), eight.size(), &view), Status::kOk);
    EXPECT_EQ(ConvertRowsAt(view, Colour{}, 16, 0, 2, out.data(), 24), Status::kNeedsMatrix);
    EXPECT_EQ(ConvertRowsAt(view, Colour{}, 8, 0, 2, out.data(), 12), Status::kOk);
    EXPECT_NE(std::string(StatusText(Status::kNeedsMatrix)).find("standard matrix"), std::string::npos);
}

// The plain rule at 8 bits to 8-bit pictures is the 8-bit matrices' rule, on
// every Y and a lattice of (U, V) with both ends.
TEST(YuvDeep, PlainRuleAtEightBitsIsTheEightBitMatrices) {
    for (Matrix m : kMatrices) {
        for (Range r : kRanges) {
            const Colour colour{m, r};
#if defined(__aarch64__)
            // The step must divide 255 to reach both ends of the range: 255 = 15 * 17 = 51 * 5.
            // Another step, such as 16, would stop short of code 255.
            constexpr int kStep = 17;  // under emulation
#else
            constexpr int kStep = 5;
#endif
            for (int u = 0; u < 256; u += kStep) {
                for (int v = 0; v < 256; v += kStep) {
                    for (int y = 0; y < 256; ++y) {
                        uint8_t rgb[3];
                        PixelBytes(colour, static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(v), rgb);
                        for (int c = 0; c < 3; ++c)
                            ASSERT_EQ(DeepSample(colour, 8, 8, c, y, u, v), rgb[c]) << y << " " << u << " " << v;
                    }
                }
            }
            for (int y = 0; y < 256; ++y)
                ASSERT_EQ(DeepGrey(colour, 8, 8, y), GreyByte(colour, static_cast<uint8_t>(y))) << y;
        }
    }
}

TEST(YuvDeep, PlainRuleKnownValues) {
    const Colour limited{Matrix::kBt709, Range::kLimited}, full{Matrix::kBt2020, Range::kFull};
    for (int depth : {8, 16}) {
        const uint32_t top = depth == 16 ? 65535 : 255;
        for (int bits : {10, 12, 16}) {
            // Scales the 8-bit landmarks to the code depth. At 10 bits s is 4, so limited black is
            // 64, white 940 and neutral chroma 512. Full-range white is the highest code, 1023,
            // and not 255 * 4 = 1020.
            const uint32_t s = 1u << (bits - 8), most = (1u << bits) - 1;
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(DeepSample(limited, bits, depth, c, 16 * s, 128 * s, 128 * s), 0u);
                EXPECT_EQ(DeepSample(limited, bits, depth, c, 235 * s, 128 * s, 128 * s), top);
                EXPECT_EQ(DeepSample(full, bits, depth, c, 0, 128 * s, 128 * s), 0u);
                EXPECT_EQ(DeepSample(full, bits, depth, c, most, 128 * s, 128 * s), top);
            }
            // Mid grey in limited range: 65535 (502 - 64) / 876 = 32767.5, rounded up.
            if (bits == 10 && depth == 16) {
                EXPECT_EQ(DeepGrey(limited, 10, 16, 502), 32768u);
            }
        }
    }
    // 10-bit full range: 65535 * 341 / 1023 = 21845 exactly.
    EXPECT_EQ(DeepGrey(full, 10, 16, 341), 21845u);
    // Full-range red of pure V at 10 bits: y = 0, cr = 511 / 1023, R = 2 (1 - 0.2627) cr.
    EXPECT_EQ(DeepSample(full, 10, 16, 0, 0, 512, 1023), 48272u);  // floor(65535 * 1.4746 * 511 / 1023 + 1/2)
}

// The tables and the kernel against the plain rule. Every table entry of
// every colour, code depth and picture depth is its exact term split by Q;
// a sample is clamp(floor(sum of its terms / Q)), which the plain rule is
// held to on a sweep. The kernel, run on 4:4:4 frames, is held to the plain
// rule on: every 10-bit (U, V) at luma edges and mid values, every (Y, V)
// (every input red can take), every (Y, U) (every input blue can take); for
// 12 and 16 bits, the edges of each code against each other and a random
// sweep.
struct Frame444 {
    int bits;
    std::vector<uint16_t> y, u, v;
    void Add(uint32_t yy, uint32_t uu, uint32_t vv) {
        y.push_back(static_cast<uint16_t>(yy));
        u.push_back(static_cast<uint16_t>(uu));
        v.push_back(static_cast<uint16_t>(vv));
    }
};

// Every depth other than 10 and 12 is taken as 16, here and in Format422, so 8-bit codes must not
// get this far. CheckTablesAndKernel skips them before it builds a frame.
PixelFormat Format444(int bits) {
    return bits == 10 ? PixelFormat::kYuv444p10 : bits == 12 ? PixelFormat::kYuv444p12 : PixelFormat::kYuv444p16;
}
PixelFormat Format422(int bits) {
    return bits == 10 ? PixelFormat::kYuv422p10 : bits == 12 ? PixelFormat::kYuv422p12 : PixelFormat::kYuv422p16;
}

// Converts the triples as one row after another of a 4:4:4 frame 1024 wide,
// and of a 4:2:2 frame 2048 wide where each triple is both pixels of its
// chroma sample (the kernel's step of shared chroma), and checks each sample
// against the plain rule.
void CheckKernel(const Frame444& f, Colour colour, int depth) {
    constexpr int kWidth = 1024;
    const size_t n = f.y.size();
    // Rounds up to whole rows. The unused end of the last row stays zero; it is converted with the
    // rest but not compared, because the check stops at n.
    const int height = static_cast<int>((n + kWidth - 1) / kWidth);
    const size_t plane = static_cast<size_t>(kWidth) * height;
    // Sizes in bytes for 2-byte samples: 4:4:4 has three equal planes, while 4:2:2 at double width
    // has two planes' worth of luma and one each of U and V. That puts its U at sample 2 * plane
    // and its V at 3 * plane. Copying with memcpy keeps the host's byte order, which matches these
    // layouts on a little-endian machine.
    Bytes frame(3 * 2 * plane, 0), frame422(4 * 2 * plane, 0);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&frame[2 * i], &f.y[i], 2);
        std::memcpy(&frame[2 * (plane + i)], &f.u[i], 2);
        std::memcpy(&frame[2 * (2 * plane + i)], &f.v[i], 2);
        std::memcpy(&frame422[4 * i], &f.y[i], 2);
        std::memcpy(&frame422[4 * i + 2], &f.y[i], 2);
        std::memcpy(&frame422[2 * (2 * plane + i)], &f.u[i], 2);
        std::memcpy(&frame422[2 * (3 * plane + i)], &f.v[i], 2);
    }
    FrameView view, view422;
    ASSERT_EQ(ViewFrame(Format444(f.bits), kWidth, height, frame.data(), frame.size(), &view), Status::kOk);
    ASSERT_EQ(ViewFrame(Format422(f.bits), 2 * kWidth, height, frame422.data(), frame422.size(), &view422), Status::kOk);
    const size_t stride = 3 * kWidth * (depth / 8);
    Bytes out(stride * height), scalar(stride * height), out422(2 * stride * height);
    ASSERT_EQ(ConvertRowsAt(view, colour, depth, 0, height, out.data(), stride), Status::kOk);
    ASSERT_EQ(ConvertRowsAtWith(DeepKernel::kScalarTable, view, colour, depth, 0, height, scalar.data(), stride), Status::kOk);
    ASSERT_EQ(ConvertRowsAt(view422, colour, depth, 0, height, out422.data(), 2 * stride), Status::kOk);
    const auto sample = [depth](const Bytes& picture, size_t index) -> uint32_t {
        if (depth == 8) return picture[index];
        uint16_t s;
        std::memcpy(&s, &picture[2 * index], 2);
        return s;
    };
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t want = DeepSample(colour, f.bits, depth, c, f.y[i], f.u[i], f.v[i]);
            const struct {
                const char* kernel;
                // Triple i is pixel i of the 4:4:4 picture, and pixels 2i and 2i + 1 of the 4:2:2
                // one. With three channels a pixel these start at samples 3i, 6i and 6i + 3.
                uint32_t got;
            } kGot[] = {{"best", sample(out, 3 * i + c)},
                        {"scalar", sample(scalar, 3 * i + c)},
                        {"best 4:2:2 even", sample(out422, 6 * i + c)},
                        {"best 4:2:2 odd", sample(out422, 6 * i + 3 + c)}};
            for (const auto& got : kGot) {
                if (got.got != want) {
                    ADD_FAILURE() << got.kernel << " kernel, channel " << c << " of (" << f.y[i] << ", " << f.u[i] << ", "
                                  << f.v[i] << "): " << got.got << ", not " << want;
                    // Stops at the first wrong sample, since one faulty table entry could
                    // otherwise report thousands of failures.
                    return;
                }
            }
        }
    }
}

// C++ division rounds towards zero, but the rule needs the floor, as chroma terms can be negative.
// For -7 / 4 the quotient is -1 with remainder -3, so this gives -2. The divisor must be positive.
__int128 FloorDivWide(__int128 n, __int128 d) {
    const __int128 q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

void CheckTablesAndKernel(Matrix m) {
#if defined(__aarch64__)
    // Under emulation: a lattice of the 10-bit chroma pairs, of the table
    // entries, and a shorter random sweep.
    const int kLatticeStep = 37, kTableStep = 13, kRandom = 5000;
#else
    const int kLatticeStep = 1, kTableStep = 1, kRandom = 100000;
#endif
    std::mt19937 rng(26 + static_cast<unsigned>(m));
    for (int bits : {8, 10, 12, 16}) {
        const uint32_t size = 1u << bits, s = 1u << (bits - 8), most = size - 1;
        // Black, white, neutral and the ends of the range, with most of their neighbours, in units
        // of the code depth. The 13 values taken three at a time give 2197 triples, which catch
        // errors of one at the places where results clamp.
        const std::vector<uint32_t> edges = {0, 1, 16 * s - 1, 16 * s, 16 * s + 1, 128 * s - 1, 128 * s, 128 * s + 1,
                                             235 * s, 240 * s, 240 * s + 1, most - 1, most};
        {
            for (Range r : kRanges) {
                for (int depth : {8, 16}) {
                    const Colour colour{m, r};
                    // A kernel failure names only the channel and the codes, so this adds which
                    // matrix, range and depths were being run.
                    SCOPED_TRACE(std::string(MatrixName(m)) + " " + RangeName(r) + " " + std::to_string(bits) +
                                 " bits to " + std::to_string(depth));
                    const DeepTables* t = internal::DeepTablesOf(colour, bits, depth);
                    ASSERT_NE(t, nullptr);
                    const __int128 q = internal::DeepDivisor(colour, bits, depth);
                    const __int128 k = internal::DeepUnit(colour, bits, depth);
                    ASSERT_EQ(t->divisor, static_cast<int64_t>(q));
                    ASSERT_EQ(t->unit, static_cast<int32_t>(k));
                    ASSERT_TRUE(static_cast<__int128>(t->units) * k == q);
                    // With both limits below 2^30, two units or two rests can be added in a signed
                    // 32-bit integer without overflow.
                    ASSERT_LT(t->units, 1 << 30);
                    ASSERT_LT(t->unit, 1 << 30);
                    for (int term = 0; term < DeepTables::kTerms; ++term) {
                        const auto check = [&](uint32_t code) {
                            const int32_t units = t->unitsOf[term][code];
                            const int32_t rest = t->rest[term][code];
                            // Units and rests are never negative, even for negative terms, which
                            // makes the split unique and its quotient the floor. Taking Q = 12 and
                            // K = 4 as an example, -5 is stored as -1 * 12 + 1 * 4 + 3.
                            ASSERT_TRUE(units >= 0 && units < t->units && rest >= 0 && rest < t->unit) << term << " " << code;
                            // Luma must be a whole number of units. Red and blue add a single
                            // chroma term to it, and that term's rest, being less than one unit,
                            // then cannot change the floor, so the kernel's red and blue entries
                            // can do without it.
                            if (term == DeepTables::kLuma) {
                                ASSERT_EQ(rest, 0) << code;
                            }
                            ASSERT_TRUE(static_cast<__int128>(t->quotient[term][code]) * q +
                                            static_cast<__int128>(units) * k + rest ==
                                        internal::DeepTerm(colour, bits, depth, term, code))
                                << term << " " << code;
                        };
                        for (uint32_t code = 0; code < size; code += kTableStep) check(code);
                        // A step above 1 can miss the highest code: steps of 13 from 0 end at 1014
                        // for 10 bits. With step 1 this merely repeats the last check.
                        check(size - 1);
                    }
                    // The kernel's layout of the same parts.
                    for (uint32_t code = 0; code < size; ++code) {
                        // The threshold replaces an addition with a comparison: the sum carries
                        // one into the quotient exactly when the luma units reach t->units minus
                        // the chroma units. With 3 units to a whole and 2 from chroma, the
                        // threshold is 1. Green adds two chroma terms whose rests can together
                        // make another unit, so its units and rests are kept apart.
                        const DeepTables::ChromaEntry &v = t->ofV[code], &u = t->ofU[code];
                        ASSERT_TRUE(t->luma[2 * code] == t->quotient[DeepTables::kLuma][code] &&
                                    t->luma[2 * code + 1] == t->unitsOf[DeepTables::kLuma][code] &&
                                    v.quotient == t->quotient[DeepTables::kRedV][code] &&
                                    v.threshold == t->units - t->unitsOf[DeepTables::kRedV][code] &&
                                    v.greenQuotient == t->quotient[DeepTables::kGreenV][code] &&
                                    v.greenUnits == t->unitsOf[DeepTables::kGreenV][code] &&
                                    v.greenRest == t->rest[DeepTables::kGreenV][code] &&
                                    u.quotient == t->quotient[DeepTables::kBlueU][code] &&
                                    u.threshold == t->units - t->unitsOf[DeepTables::kBlueU][code] &&
                                    u.greenQuotient == t->quotient[DeepTables::kGreenU][code] &&
                                    u.greenUnits == t->unitsOf[DeepTables::kGreenU][code] &&
                                    u.greenRest == t->rest[DeepTables::kGreenU][code])
                            << code;
                    }
                    // The sum of the terms is the plain rule's numerator.
                    const auto bySum = [&](int c, uint32_t y, uint32_t u, uint32_t v) {
                        __int128 n = internal::DeepTerm(colour, bits, depth, DeepTables::kLuma, y);
                        if (c == 0) n += internal::DeepTerm(colour, bits, depth, DeepTables::kRedV, v);
                        if (c == 1)
                            n += internal::DeepTerm(colour, bits, depth, DeepTables::kGreenU, u) +
                                 internal::DeepTerm(colour, bits, depth, DeepTables::kGreenV, v);
                        if (c == 2) n += internal::DeepTerm(colour, bits, depth, DeepTables::kBlueU, u);
                        const __int128 value = FloorDivWide(n, q);
                        const __int128 top = t->maxval;
                        return static_cast<uint32_t>(value < 0 ? 0 : value > top ? top : value);
                    };
                    for (int i = 0; i < kRandom / 5; ++i) {
                        const uint32_t y = rng() % size, u = rng() % size, v = rng() % size;
                        for (int c = 0; c < 3; ++c) ASSERT_EQ(bySum(c, y, u, v), DeepSample(colour, bits, depth, c, y, u, v));
                    }
                    if (bits == 8) continue;  // 8-bit codes to 8-bit pictures go to the 8-bit kernels
                    Frame444 f{bits, {}, {}, {}};
                    for (uint32_t a : edges)
                        for (uint32_t b : edges)
                            for (uint32_t c : edges) f.Add(a, b, c);
                    for (int i = 0; i < kRandom; ++i) f.Add(rng() % size, rng() % size, rng() % size);
                    if (bits == 10) {
                        // On a step of 1 this is 5 * 1024 * 1024 triples, about 5.2 million. The
                        // lumas are the two ends, limited black and white (64 and 940), and a
                        // value near the middle.
                        for (uint32_t y : {0u, 64u, 511u, 940u, 1023u})
                            for (uint32_t u = 0; u < size; u += kLatticeStep)
                                for (uint32_t v = 0; v < size; ++v) f.Add(y, u, v);
                        // Holding one chroma at the neutral 512 is enough for red and blue, since
                        // each depends on luma and only one of U and V. The first triple covers
                        // blue's inputs and the second red's.
                        for (uint32_t y = 0; y < size; y += kLatticeStep)
                            for (uint32_t c = 0; c < size; ++c) f.Add(y, c, 512), f.Add(y, 512, c);
                    }
                    CheckKernel(f, colour, depth);
                }
            }
        }
    }
}

// One test a matrix, so that they can run at once.
TEST(YuvDeep, Bt601TablesAndKernelMatchThePlainRuleOnAllInputs) { CheckTablesAndKernel(Matrix::kBt601); }
TEST(YuvDeep, Bt709TablesAndKernelMatchThePlainRuleOnAllInputs) { CheckTablesAndKernel(Matrix::kBt709); }
TEST(YuvDeep, Bt2020TablesAndKernelMatchThePlainRuleOnAllInputs) { CheckTablesAndKernel(Matrix::kBt2020); }

}  // namespace
