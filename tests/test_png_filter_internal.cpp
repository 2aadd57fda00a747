// The Paeth filter of the fast PNG writer (PngDeflate.h): every twin gives
// the predictor of the PNG standard's words (the one of a, b, c nearest to
// a + b - c, ties to a, then b) on every triple of neighbours, and a row
// filtered through PaethRow is the rule's row for every pixel width the
// writer uses, at every width up to a few kernel steps, with and without a
// row above.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "PngDeflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The predictor as the standard words it.
unsigned char Predictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    return static_cast<unsigned char>(pb <= pc ? b : c);
}

using Span = void (*)(const unsigned char*, const unsigned char*, const unsigned char*, const unsigned char*, size_t,
                      unsigned char*);

struct Twin {
    const char* name;
    Span span;
};

std::vector<Twin> Twins() {
    std::vector<Twin> twins = {{"plain", kelimage_internal::PaethSpanPlain}};
#if defined(__SSE2__)
    twins.push_back({"sse2", kelimage_internal::PaethSpanSse2});
#endif
    return twins;
}

// All 2^24 triples (a, b, c), one a at a time, with x the triple's own
// hash so that the subtraction is checked too; spans of 65536 + 7 bytes
// starting one byte off, so that the kernels' tails run as well.
TEST(PngFilter, PaethTwinsGiveThePredictorOnAllInputs) {
    constexpr size_t kSpan = 65536 + 7;
    Bytes x(kSpan + 1), left(kSpan + 1), above(kSpan + 1), aboveLeft(kSpan + 1), out(kSpan + 1);
    for (const Twin& twin : Twins()) {
        SCOPED_TRACE(twin.name);
        size_t wrong = 0;
        for (int a = 0; a < 256; ++a) {
            for (size_t i = 0; i < kSpan; ++i) {
                const uint32_t bc = static_cast<uint32_t>(i % 65536);
                x[i + 1] = static_cast<unsigned char>((bc * 2654435761u + static_cast<uint32_t>(a)) >> 24);
                left[i + 1] = static_cast<unsigned char>(a);
                above[i + 1] = static_cast<unsigned char>(bc >> 8);
                aboveLeft[i + 1] = static_cast<unsigned char>(bc);
            }
            twin.span(x.data() + 1, left.data() + 1, above.data() + 1, aboveLeft.data() + 1, kSpan, out.data() + 1);
            for (size_t i = 0; i < kSpan; ++i) {
                const unsigned char want =
                    static_cast<unsigned char>(x[i + 1] - Predictor(a, above[i + 1], aboveLeft[i + 1]));
                if (out[i + 1] != want && wrong++ < 5)
                    ADD_FAILURE() << "a " << a << " b " << int{above[i + 1]} << " c " << int{aboveLeft[i + 1]};
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Filter byte 4, then each byte less the predictor of its left, upper and
// upper-left neighbours a pixel (bpp bytes) away; zeros off the picture.
Bytes RuleRow(const Bytes& row, const Bytes* above, size_t bpp) {
    Bytes out = {4};
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = above != nullptr ? (*above)[i] : 0;
        const int c = above != nullptr && i >= bpp ? (*above)[i - bpp] : 0;
        out.push_back(static_cast<unsigned char>(row[i] - Predictor(a, b, c)));
    }
    return out;
}

TEST(PngFilter, PaethRowsAreTheRulesRows) {
    std::mt19937 random(28);
    for (const size_t bpp : {1, 2, 3, 6}) {
        for (size_t pixels = 1; pixels <= 40; ++pixels) {
            const size_t bytes = pixels * bpp;
            Bytes row(bytes), above(bytes);
            // Noise, and runs of one value where ties between a, b and c
            // decide.
            for (size_t i = 0; i < bytes; ++i) {
                row[i] = static_cast<unsigned char>(pixels % 3 == 0 ? random() : random() % 3 + 126);
                above[i] = static_cast<unsigned char>(pixels % 3 == 0 ? random() : random() % 3 + 126);
            }
            for (const bool first : {true, false}) {
                SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel, " + std::to_string(pixels) + " pixels" +
                             (first ? ", first row" : ""));
                Bytes out(bytes + 1);
                kelimage_internal::PaethRow(row.data(), first ? nullptr : above.data(), bytes, bpp, out.data());
                EXPECT_EQ(out, RuleRow(row, first ? nullptr : &above, bpp));
            }
        }
    }
}

}  // namespace
