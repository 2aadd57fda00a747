// The converter's formula and the standard matrices against fixed answers
// and an exact rational model, on every input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

#include "YuvFrame.h"

namespace {

using namespace lumbrook::yuv;
using Bytes = std::vector<uint8_t>;

std::vector<Kernel> AvailableKernels() {
    std::vector<Kernel> kernels;
    for (Kernel k : kAllKernels)
        if (KernelAvailable(k)) kernels.push_back(k);
    return kernels;
}

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::array<uint32_t, 10> BitsOf(const GroupValues& g) {
    return {Bits(g.lumaLeft),  Bits(g.lumaRight), Bits(g.chromaU),  Bits(g.chromaV),    Bits(g.redLeft),
            Bits(g.greenLeft), Bits(g.blueLeft),  Bits(g.redRight), Bits(g.greenRight), Bits(g.blueRight)};
}

// Groups whose working values a build that fuses multiplies and adds gets
// wrong (each by one unit in the last place of one value), with the values
// of a correct build.
struct KnownValues {
    uint8_t group[4];  // U, left Y, V, right Y
    uint32_t bits[10];  // GroupValues in member order
};
constexpr KnownValues kFusionSensitive[] = {
    {{0, 75, 32, 180}, {0x3E969697, 0x3F34B4B5, 0xBEDFBE77, 0xBEEBD9EE, 0xC26BA3F0, 0x433B270E, 0xC316FD7C, 0x42385C11, 0x43921387, 0xC237F5F1}},
    {{14, 84, 189, 171}, {0x3EA8A8A9, 0x3F2BABAC, 0xBEC72D10, 0x3E97E220, 0x432A3C3D, 0x429E44F2, 0xC2EA59E3, 0x43809E1F, 0x43262279, 0xC1F1678D}},
    {{54, 125, 33, 130}, {0x3EFAFAFB, 0x3F028283, 0xBE80FB5A, 0xBEE961B4, 0xC0F040BE, 0x4359D7BB, 0xC0A8DAB7, 0xC020815E, 0x435ED7BC, 0xBE8DAA7E}},
    {{87, 66, 95, 189}, {0x3E848485, 0x3F3DBDBE, 0xBE0E24AC, 0xBE2086ED, 0x41A36D94, 0x42CE5803, 0xC0B91FA6, 0x430F6DB3, 0x43622C01, 0x42EA6E06}},
    {{109, 75, 32, 180}, {0x3E969697, 0x3F34B4B5, 0xBD81DBF9, 0xBEEBD9EE, 0xC26BA3F0, 0x43159E25, 0x4228D64B, 0x42385C11, 0x437E9E25, 0x43133593}},
    {{168, 82, 223, 173}, {0x3EA4A4A5, 0x3F2DADAE, 0x3E0E24AC, 0x3EEBD9EE, 0x4357E8FC, 0xBE463980, 0x4319C8FE, 0x4399747E, 0x42B59CE4, 0x4374C8FE}},
};

TEST(YuvFormula, WorkingValuesOfGroupsThatFusionChanges) {
    for (const KnownValues& k : kFusionSensitive) {
        const auto bits = BitsOf(FormulaValues(k.group[0], k.group[1], k.group[2], k.group[3]));
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(bits[i], k.bits[i]) << "group " << int(k.group[0]) << " " << int(k.group[1]) << " "
                                          << int(k.group[2]) << " " << int(k.group[3]) << ", value " << i;
    }
}

// FNV-1a over the bit patterns (little-endian) of every group (U, Y, V,
// 255 - Y)'s working values, U, then V, then Y counting up: one changed
// value anywhere changes it. Taken from a build without fusion.
TEST(YuvFormula, WorkingValuesOfEveryGroupOnAllInputs) {
    uint64_t hash = 1469598103934665603ull;
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v)
            for (int y = 0; y < 256; ++y)
                for (uint32_t b : BitsOf(FormulaValues(static_cast<uint8_t>(u), static_cast<uint8_t>(y),
                                                       static_cast<uint8_t>(v), static_cast<uint8_t>(255 - y))))
                    for (int i = 0; i < 4; ++i) hash = (hash ^ ((b >> (8 * i)) & 0xFF)) * 1099511628211ull;
    EXPECT_EQ(hash, 0x470C9617F1E123B7ull);
}

// The standard matrices straight from their definition, in exact fractions
// of 128-bit integers: Kr, Kb as decimals, Kg = 1 - Kr - Kb, the normalised
// values, the three sums, then 255 X + 1/2.
using Int = __int128;
struct Fraction {
    Int n, d;  // d > 0, lowest terms
};
Int Gcd(Int a, Int b) {
    if (a < 0) a = -a;
    while (b != 0) {
        const Int t = a % b;
        a = b;
        b = t < 0 ? -t : t;
    }
    return a == 0 ? 1 : a;
}
Fraction Make(Int n, Int d) {
    if (d < 0) n = -n, d = -d;
    const Int g = Gcd(n, d);
    return {n / g, d / g};
}
Fraction operator+(Fraction a, Fraction b) { return Make(a.n * b.d + b.n * a.d, a.d * b.d); }
Fraction operator-(Fraction a, Fraction b) { return Make(a.n * b.d - b.n * a.d, a.d * b.d); }
Fraction operator*(Fraction a, Fraction b) { return Make(a.n * b.n, a.d * b.d); }
Fraction operator/(Fraction a, Fraction b) { return Make(a.n * b.d, a.d * b.n); }
Fraction Whole(Int n) { return {n, 1}; }

struct Model {
    Fraction kr, kb;
};
Model ModelOf(Matrix m) {
    switch (m) {
        case Matrix::kBt601:
            return {Make(299, 1000), Make(114, 1000)};
        case Matrix::kBt2020:
            return {Make(2627, 10000), Make(593, 10000)};
        default:
            return {Make(2126, 10000), Make(722, 10000)};
    }
}

// 255 X + 1/2 = a Y + b for channel c of (U, V); bytes[Y] = clamp(floor(a Y + b)),
// walked over Y by exact steps.
void ModelBytes(Colour colour, int c, int u, int v, uint8_t* bytes) {
    const Model m = ModelOf(colour.matrix);
    const Fraction one = Whole(1), two = Whole(2);
    const Fraction kg = one - m.kr - m.kb;
    const bool limited = colour.range == Range::kLimited;
    const Fraction cb = Make(u - 128, limited ? 224 : 255), cr = Make(v - 128, limited ? 224 : 255);
    Fraction chroma = Whole(0);
    if (c == 0) chroma = two * (one - m.kr) * cr;
    if (c == 1) chroma = Whole(0) - (two * m.kb * (one - m.kb) / kg) * cb - (two * m.kr * (one - m.kr) / kg) * cr;
    if (c == 2) chroma = two * (one - m.kb) * cb;
    const Fraction a = limited ? Make(255, 219) : one;
    const Fraction b = Whole(255) * ((limited ? Make(-16, 219) : Whole(0)) + chroma) + Make(1, 2);
    const Int d = a.d * b.d, step = a.n * b.d;
    Int q = (b.n * a.d) / d, r = (b.n * a.d) % d;
    if (r < 0) r += d, q -= 1;
    for (int y = 0; y < 256; ++y) {
        bytes[y] = static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
        for (r += step; r >= d; r -= d) ++q;
    }
}

constexpr Colour kStandardColours[] = {
    {Matrix::kBt601, Range::kLimited},  {Matrix::kBt601, Range::kFull}, {Matrix::kBt709, Range::kLimited},
    {Matrix::kBt709, Range::kFull},     {Matrix::kBt2020, Range::kLimited}, {Matrix::kBt2020, Range::kFull}};

// Every matrix and range, every kernel, all 2^24 (Y, U, V): for each U a
// yuv444p row of 65536 pixels, pixel Y * 256 + V, against the model (and
// PixelBytes, the per-pixel rule, against it too). V changes from each pixel
// to the next, so a kernel that takes a neighbour's chroma is caught.
TEST(YuvMatrix, EveryColourAndKernelMatchesTheExactModelOnAllInputs) {
    constexpr int kPixels = 65536;
    Bytes y(kPixels), u(kPixels), v(kPixels), expected(3 * kPixels), actual(3 * kPixels);
    for (int n = 0; n < kPixels; ++n) {
        y[n] = static_cast<uint8_t>(n >> 8);
        v[n] = static_cast<uint8_t>(n);
    }
    FrameView frame;
    frame.format = PixelFormat::kYuv444p;
    frame.width = kPixels;
    frame.height = 1;
    frame.plane[0] = y.data();
    frame.plane[1] = u.data();
    frame.plane[2] = v.data();
    frame.stride[0] = frame.stride[1] = frame.stride[2] = kPixels;
    const std::vector<Kernel> kernels = AvailableKernels();
    uint8_t column[256];
    for (int uu = 0; uu < 256; ++uu) {
        std::fill(u.begin(), u.end(), static_cast<uint8_t>(uu));
        for (const Colour& colour : kStandardColours) {
            for (int vv = 0; vv < 256; ++vv) {
                for (int c = 0; c < 3; ++c) {
                    ModelBytes(colour, c, uu, vv, column);
                    for (int yy = 0; yy < 256; ++yy) expected[3 * (yy * 256 + vv) + c] = column[yy];
                }
            }
            if (uu % 51 == 0) {  // the plain per-pixel rule on a few U (it is slow)
                for (int n = 0; n < kPixels; ++n) {
                    uint8_t rgb[3];
                    PixelBytes(colour, y[n], u[n], v[n], rgb);
                    ASSERT_EQ(0, std::memcmp(rgb, &expected[3 * n], 3))
                        << MatrixName(colour.matrix) << " " << RangeName(colour.range) << " PixelBytes, U " << uu
                        << " V " << (n & 255) << " Y " << (n >> 8);
                }
            }
            for (Kernel k : kernels) {
                ASSERT_EQ(ConvertRowsWith(k, frame, colour, 0, 1, actual.data(), actual.size()), Status::kOk);
                if (actual == expected) continue;
                int n = 0;
                while (std::memcmp(&expected[3 * n], &actual[3 * n], 3) == 0) ++n;
                FAIL() << KernelName(k) << " " << MatrixName(colour.matrix) << " " << RangeName(colour.range)
                       << " differs for U " << uu << ", V " << (n & 255) << ", Y " << (n >> 8) << ": "
                       << int(actual[3 * n]) << " " << int(actual[3 * n + 1]) << " " << int(actual[3 * n + 2])
                       << " for " << int(expected[3 * n]) << " " << int(expected[3 * n + 1]) << " "
                       << int(expected[3 * n + 2]);
            }
        }
    }
}

// Grey: limited range expands the luma (round half up of 255 (Y - 16) / 219,
// clamped), every other colour keeps it; every kernel, at a width that
// leaves a tail.
TEST(YuvMatrix, GreyLumaAsItIsOrExpanded) {
    constexpr int kWidth = 256 * 3 + 5;
    Bytes y(kWidth), out(kWidth);
    for (int x = 0; x < kWidth; ++x) y[x] = static_cast<uint8_t>(x * 7);
    FrameView frame;
    ASSERT_EQ(ViewFrame(PixelFormat::kGray, kWidth, 1, y.data(), y.size(), &frame), Status::kOk);
    for (Colour colour : {Colour{}, Colour{Matrix::kBt709, Range::kFull}, Colour{Matrix::kBt601, Range::kLimited},
                          Colour{Matrix::kBt2020, Range::kLimited}}) {
        const bool limited = colour.matrix != Matrix::kExact && colour.range == Range::kLimited;
        Bytes expected(kWidth);
        for (int x = 0; x < kWidth; ++x) {
            // 255 (Y - 16) / 219 + 1/2 = (510 Y - 7941) / 438, rounded down by hand.
            const int n = 510 * y[x] - 7941;
            int floor = n / 438;
            if (n % 438 != 0 && n < 0) --floor;
            expected[x] = limited ? static_cast<uint8_t>(std::clamp(floor, 0, 255)) : y[x];
            ASSERT_EQ(GreyByte(colour, y[x]), expected[x]) << "Y " << int(y[x]);
        }
        for (Kernel k : AvailableKernels()) {
            std::fill(out.begin(), out.end(), 0);
            ASSERT_EQ(ConvertRowsWith(k, frame, colour, 0, 1, out.data(), out.size()), Status::kOk);
            EXPECT_EQ(out, expected) << KernelName(k) << " " << MatrixName(colour.matrix) << " "
                                     << RangeName(colour.range);
        }
    }
    EXPECT_EQ(GreyByte({Matrix::kBt709, Range::kLimited}, 16), 0);
    EXPECT_EQ(GreyByte({Matrix::kBt709, Range::kLimited}, 235), 255);
    EXPECT_EQ(GreyByte({Matrix::kBt709, Range::kLimited}, 126), 128);  // 127.74 + 0.5
}

}  // namespace
