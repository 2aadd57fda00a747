// The tables of the deep conversions (Deep.cpp), for the kernel and the
// test suite that holds them to the plain rule.
#ifndef LUMBROOK_YUV_DEEP_INTERNAL_H
#define LUMBROOK_YUV_DEEP_INTERNAL_H

#include <cstdint>
#include <memory>

#include "YuvDeep.h"

namespace lumbrook::yuv::internal {

// A sample of a picture of maxval M is floor(N / Q) clamped to 0 ... M,
// where N = T[kLuma][Y] + T[kRedV][V] for red, T[kLuma][Y] + T[kGreenU][U] +
// T[kGreenV][V] for green, T[kLuma][Y] + T[kBlueU][U] for blue, and T[kLuma][Y]
// alone for grey (the matrices have no U term in red and no V term in blue).
// Q = K * L, where K divides every luma term (K = 224 D / 8960 = D / 40 in
// limited range, D / 400 in full, below 2^21; L = Q / K below 2^30, so that
// sums of two stay within 31 bits). Each term T is kept in three parts:
//   T = quotient * Q + units * K + rest,  0 <= units < L,  0 <= rest < K
// (a luma term's rest is 0). Then for one luma term and one chroma sum, with
// units below L and rest below K each,
//   floor(N / Q) = luma quotient + chroma quotient + [luma units >= L - chroma units]
// since the rest, below K, cannot carry a sum of units into another Q: the
// per-pixel work is in 32-bit integers.
struct DeepTables {
    enum Term { kLuma, kRedV, kGreenU, kGreenV, kBlueU, kTerms };
    int64_t divisor = 0;  // Q
    int32_t unit = 0;     // K
    int32_t units = 0;    // L = Q / K
    int32_t maxval = 0;   // M
    int bits = 0;         // of the codes; each table has 2^bits entries
    std::unique_ptr<int32_t[]> quotient[kTerms];
    std::unique_ptr<int32_t[]> unitsOf[kTerms];
    std::unique_ptr<int32_t[]> rest[kTerms];
    // The same, laid out for the kernel: the luma quotient and units of each
    // code side by side, and what a chroma sample needs of its V and of its U
    // in one entry each: red (V) or blue (U) as quotient and threshold
    // L - units, and green's quotient, units and rest.
    struct ChromaEntry {
        int32_t quotient, threshold;
        int32_t greenQuotient, greenUnits, greenRest;
    };
    std::unique_ptr<int32_t[]> luma;      // 2 a code
    std::unique_ptr<ChromaEntry[]> ofV;   // red and green's V term
    std::unique_ptr<ChromaEntry[]> ofU;   // blue and green's U term
};

// The tables of a standard matrix and range, codes of `bits` (8, 10, 12,
// 16) and pictures of `depth` (8, 16) bits, built on first use; null when
// there is no memory for them.
const DeepTables* DeepTablesOf(Colour colour, int bits, int depth);

// The exact numerator of term `term` for the code, and Q, by the
// definition (what the tables are built from and held to).
__int128 DeepTerm(Colour colour, int bits, int depth, int term, uint32_t code);
__int128 DeepDivisor(Colour colour, int bits, int depth);
__int128 DeepUnit(Colour colour, int bits, int depth);

}  // namespace lumbrook::yuv::internal

#endif  // LUMBROOK_YUV_DEEP_INTERNAL_H
