// The converter's formula, one group at a time, and the picture names.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "convert.h"

namespace {

// One row pairs a group with the two pixels expected from it. In {128, 16, 128, 235} the chroma
// byte 128 gives slightly positive U and V terms, which take about 0.53 off green: 16 becomes
// 15.47 and is truncated to 15, and 235 becomes 234 in the same way.
struct GroupCase {
    unsigned char group[4];  // U, Y left, V, Y right
    unsigned char left[3];   // R, G, B
    unsigned char right[3];
};

// Worked groups, including the clamping and truncation corners.
const GroupCase kGroups[] = {
    {{128, 128, 128, 128}, {128, 127, 128}, {128, 127, 128}},
    {{127, 128, 127, 128}, {127, 128, 127}, {127, 128, 127}},
    {{0, 0, 0, 0}, {0, 135, 0}, {0, 135, 0}},
    {{255, 255, 255, 255}, {255, 119, 255}, {255, 119, 255}},
    {{128, 255, 128, 255}, {255, 254, 255}, {255, 254, 255}},
    {{128, 0, 128, 0}, {0, 0, 0}, {0, 0, 0}},
    {{128, 16, 128, 235}, {16, 15, 16}, {235, 234, 235}},
    {{0, 255, 0, 255}, {76, 255, 29}, {76, 255, 29}},
    {{255, 0, 255, 0}, {178, 0, 225}, {178, 0, 225}},
    {{105, 0, 18, 0}, {0, 86, 0}, {0, 86, 0}},
};

TEST(ConvertGroup, WorkedGroups) {
    CStreamConverter converter;
    for (const auto& c : kGroups) {
        // The casts to int make the bytes print as numbers; an unsigned char would be streamed as
        // a character.
        SCOPED_TRACE(testing::Message() << "group " << int(c.group[0]) << ", " << int(c.group[1]) << ", "
                                        << int(c.group[2]) << ", " << int(c.group[3]));
        unsigned char rgb[6];
        converter.ConvertGroup(c.group, rgb);
        // Bytes 0 to 2 are the left pixel and 3 to 5 the right one. Copying them into int vectors
        // compares contents, not addresses, and prints numbers on a mismatch.
        EXPECT_EQ(std::vector<int>(rgb, rgb + 3), std::vector<int>(c.left, c.left + 3));
        EXPECT_EQ(std::vector<int>(rgb + 3, rgb + 6), std::vector<int>(c.right, c.right + 3));
    }
}

// The green value of U 105, V 18, Y 0, computed with one precision
// throughout: both give 85, while the converter's single-precision members
// at the stated points give 86.
template <typename Real>
int GreenInOnePrecision(int uByte, int vByte, int yByte) {
    const Real y = static_cast<Real>(yByte) / static_cast<Real>(255);
    const Real u = static_cast<Real>(uByte) * static_cast<Real>(0.874 / 255) - static_cast<Real>(0.437);
    const Real v = static_cast<Real>(vByte) * static_cast<Real>(1.23 / 255) - static_cast<Real>(0.615);
    const Real g = ((y - u * static_cast<Real>(0.394)) - v * static_cast<Real>(0.581)) * static_cast<Real>(255);
    // The cast drops the fraction, so 85.999995 in double comes out as 85. There is no clamping
    // here, so the helper suits only inputs whose result lies within 0 to 255.
    return static_cast<int>(g);
}

TEST(ConvertGroup, RoundsToSinglePrecisionAtTheStatedPoints) {
    // These two checks show that the chosen input tells the precisions apart: the same arithmetic
    // done wholly in double or wholly in float would miss the 86 expected below.
    EXPECT_EQ(GreenInOnePrecision<double>(105, 18, 0), 85);
    EXPECT_EQ(GreenInOnePrecision<float>(105, 18, 0), 85);

    CStreamConverter converter;
    const unsigned char group[4] = {105, 0, 18, 0};
    unsigned char rgb[6];
    converter.ConvertGroup(group, rgb);
    EXPECT_EQ(rgb[1], 86);
    EXPECT_EQ(rgb[4], 86);
    // The stored green is exactly 86: the double value 85.999995 rounded.
    EXPECT_EQ(converter.greenLeft, 86.0f);
}

// After a group the members hold its working values: luma Y / 255, chroma
// at the ends of its scales (U -0.437 ... 0.437, V -0.615 ... 0.615), the
// colours of R = Y + 1.14 V, G = Y - 0.394 U - 0.581 V, B = Y + 2.028 U
// (times 255) before clamping. The group follows another, whose values must
// not be left in any member.
TEST(ConvertGroup, MembersHoldTheGroupsWorkingValues) {
    CStreamConverter converter;
    unsigned char rgb[6];
    const unsigned char before[4] = {255, 200, 0, 3};
    converter.ConvertGroup(before, rgb);
    EXPECT_EQ(converter.chromaU, 0.437f);
    EXPECT_EQ(converter.chromaV, -0.615f);
    const unsigned char group[4] = {0, 51, 255, 255};
    converter.ConvertGroup(group, rgb);
    EXPECT_EQ(converter.lumaLeft, 0.2f);
    EXPECT_EQ(converter.lumaRight, 1.0f);
    EXPECT_EQ(converter.chromaU, -0.437f);
    EXPECT_EQ(converter.chromaV, 0.615f);
    EXPECT_NEAR(converter.redLeft, 229.7805, 1e-3);
    EXPECT_NEAR(converter.greenLeft, 3.790065, 1e-3);
    EXPECT_NEAR(converter.blueLeft, -174.99018, 1e-3);
    EXPECT_NEAR(converter.redRight, 433.7805, 1e-3);  // beyond 255 before clamping
    EXPECT_NEAR(converter.greenRight, 207.790065, 1e-3);
    EXPECT_NEAR(converter.blueRight, 29.00982, 1e-3);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 6), (std::vector<int>{229, 3, 0, 255, 207, 29}));
}

TEST(PictureName, FourDigitsThenMore) {
    const std::pair<int, const char*> names[] = {
        {1, "rgb_0001.ppm"}, {42, "rgb_0042.ppm"}, {9999, "rgb_9999.ppm"}, {10000, "rgb_10000.ppm"},
        {123456, "rgb_123456.ppm"}};
    for (const auto& [number, expected] : names) {
        // The name must stay an array for sizeof to give its capacity. Four digits are a minimum,
        // so 10000 simply takes five.
        char name[400];
        CStreamConverter::PictureName(number, name, sizeof name);
        EXPECT_STREQ(name, expected);
    }
}

}  // namespace
