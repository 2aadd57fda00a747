// Whole-frame conversion: the plain loop over ConvertGroup, and integer
// kernels that give the same bytes much faster.
//
// Every output byte of ConvertGroup is clamp(Y + k, 0, 255), where Y is the
// luma byte of its pixel and k an integer that depends on the channel and
// on the group's U and V only. The kernels look k up in a table indexed by
// (U, V) that is built from ConvertGroup itself, so the floating-point
// formula keeps one definition; the test suite compares every kernel with
// the plain loop on all 2^24 (U, Y, V) combinations at both pixel positions.
//
// A table entry holds kR, kG, kB as signed 16-bit fields (bits 0-15, 16-31,
// 32-47; bits 48-63 zero). The kernels add the luma in 16-bit lanes and let
// the unsigned saturating pack do the clamp.
#include "convert.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int kTableSize = 256 * 256;  // indexed by U * 256 + V

// Static storage: the pages are untouched (and cost nothing) until the
// first frame is converted by a kernel.
uint64_t gTable[kTableSize];
bool gTableBuilt = false;

// One ConvertGroup call per (U, V), with left luma 0 and right luma 255:
// a byte above 0 on the left is k itself; otherwise k <= 0 and the right
// byte is 255 + k. That holds for every |k| < 255, and the formula keeps
// |k| below 230.
void BuildTable() {
    CStreamConverter scratch;
    unsigned char group[4];
    unsigned char rgb[6];
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            group[0] = static_cast<unsigned char>(u);
            group[1] = 0;
            group[2] = static_cast<unsigned char>(v);
            group[3] = 255;
            scratch.ConvertGroup(group, rgb);
            uint64_t entry = 0;
            for (int c = 0; c < 3; ++c) {
                const int k = rgb[c] > 0 ? rgb[c] : rgb[3 + c] - 255;
                entry |= static_cast<uint64_t>(static_cast<uint16_t>(static_cast<int16_t>(k))) << (16 * c);
            }
            gTable[u * 256 + v] = entry;
        }
    }
    gTableBuilt = true;
}

const uint64_t* Table() {
    if (!gTableBuilt) BuildTable();
    return gTable;
}

// (U, V) index of the group held in a little-endian 32-bit word.
inline uint32_t GroupIndex(uint32_t word) {
    return ((word & 0xFFu) << 8) | ((word >> 16) & 0xFFu);
}

inline uint32_t LoadWord(const unsigned char* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// SSE2, the x86-64 baseline. For each chunk of groups a scalar pass writes
// the k of every output byte, in output order, as 16-bit values (kR kG kB
// kR kG kB a group); the vector pass spreads each pixel's luma over its
// three bytes, adds and packs with unsigned saturation.
constexpr int kChunkGroups = CStreamConverter::kFrameWidth / 2;  // one row

void ConvertSse2(const uint64_t* table, const unsigned char* raw, unsigned char* rgb, int groups) {
    alignas(16) unsigned char ks[kChunkGroups * 12];
    for (int start = 0; start < groups; start += kChunkGroups) {
        const unsigned char* in = raw + 4 * start;
        unsigned char* out = rgb + 6 * start;
        for (int g = 0; g < kChunkGroups; ++g) {
            const uint64_t e = table[GroupIndex(LoadWord(in + 4 * g))];
            const uint64_t first = e | (e << 48);                        // kR kG kB kR
            const uint32_t second = static_cast<uint32_t>(e >> 16);      // kG kB
            std::memcpy(ks + 12 * g, &first, 8);
            std::memcpy(ks + 12 * g + 8, &second, 4);
        }
        // Four groups (eight pixels, 24 output bytes) a step.
        for (int g = 0; g < kChunkGroups; g += 4) {
            const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * g));
            const __m128i y = _mm_srli_epi16(src, 8);  // luma of pixels 0..7
            // Pixel p's luma in lanes 3p..3p+2 of the 24 output lanes.
            const __m128i y0 = _mm_unpacklo_epi64(_mm_shufflelo_epi16(y, _MM_SHUFFLE(1, 0, 0, 0)),
                                                  _mm_shufflelo_epi16(y, _MM_SHUFFLE(2, 2, 1, 1)));
            const __m128i y1 = _mm_castpd_si128(
                _mm_move_sd(_mm_castsi128_pd(_mm_shufflehi_epi16(y, _MM_SHUFFLE(1, 0, 0, 0))),
                            _mm_castsi128_pd(_mm_shufflelo_epi16(y, _MM_SHUFFLE(3, 3, 3, 2)))));
            const __m128i y2 = _mm_unpackhi_epi64(_mm_shufflehi_epi16(y, _MM_SHUFFLE(2, 2, 1, 1)),
                                                  _mm_shufflehi_epi16(y, _MM_SHUFFLE(3, 3, 3, 2)));
            const unsigned char* k = ks + 12 * g;
            const __m128i s0 = _mm_add_epi16(y0, _mm_load_si128(reinterpret_cast<const __m128i*>(k)));
            const __m128i s1 = _mm_add_epi16(y1, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 16)));
            const __m128i s2 = _mm_add_epi16(y2, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 32)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6 * g), _mm_packus_epi16(s0, s1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6 * g + 16), _mm_packus_epi16(s2, s2));
        }
    }
}

// AVX2: eight groups a step, the two 128-bit lanes holding groups 0..3 and
// 4..7. The table indices are made with one byte shuffle; the entries are
// fetched with plain scalar loads (measured about twice as fast as the AVX2
// gather instructions on this kind of machine) and put in output order with
// byte shuffles.
__attribute__((target("avx2"))) void ConvertAvx2(const uint64_t* table, const unsigned char* raw,
                                                 unsigned char* rgb, int groups) {
    // Luma: output lane i (of 24 a lane) takes pixel i / 3, whose luma is
    // source byte 2 * (i / 3) + 1; the high byte of each lane is zeroed.
#define LB(p) static_cast<char>(2 * (p) + 1), static_cast<char>(-128)
    const __m256i ly0 = _mm256_setr_epi8(LB(0), LB(0), LB(0), LB(1), LB(1), LB(1), LB(2), LB(2),
                                         LB(0), LB(0), LB(0), LB(1), LB(1), LB(1), LB(2), LB(2));
    const __m256i ly1 = _mm256_setr_epi8(LB(2), LB(3), LB(3), LB(3), LB(4), LB(4), LB(4), LB(5),
                                         LB(2), LB(3), LB(3), LB(3), LB(4), LB(4), LB(4), LB(5));
    const __m256i ly2 = _mm256_setr_epi8(LB(5), LB(5), LB(6), LB(6), LB(6), LB(7), LB(7), LB(7),
                                         LB(5), LB(5), LB(6), LB(6), LB(6), LB(7), LB(7), LB(7));
#undef LB
    // k: lanes of a pair of entries (lanes 0-3 the first, 4-7 the second).
#define KW(l) static_cast<char>(2 * (l)), static_cast<char>(2 * (l) + 1)
    const __m256i lk0 = _mm256_setr_epi8(KW(0), KW(1), KW(2), KW(0), KW(1), KW(2), KW(4), KW(5),
                                         KW(0), KW(1), KW(2), KW(0), KW(1), KW(2), KW(4), KW(5));
    const __m256i lk1 = _mm256_setr_epi8(KW(2), KW(0), KW(1), KW(2), KW(4), KW(5), KW(6), KW(4),
                                         KW(2), KW(0), KW(1), KW(2), KW(4), KW(5), KW(6), KW(4));
    const __m256i lk2 = _mm256_setr_epi8(KW(1), KW(2), KW(4), KW(5), KW(6), KW(4), KW(5), KW(6),
                                         KW(1), KW(2), KW(4), KW(5), KW(6), KW(4), KW(5), KW(6));
#undef KW
    // U to bits 8-15 and V to bits 0-7 of each group's 32 bits.
    const __m256i indexBytes = _mm256_setr_epi8(2, 0, -128, -128, 6, 4, -128, -128, 10, 8, -128, -128, 14, 12, -128,
                                                -128, 2, 0, -128, -128, 6, 4, -128, -128, 10, 8, -128, -128, 14, 12,
                                                -128, -128);
    const long long* entries = reinterpret_cast<const long long*>(table);
    for (int g = 0; g < groups; g += 8) {
        const __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + 4 * g));
        const __m256i index = _mm256_shuffle_epi8(src, indexBytes);  // U * 256 + V a group
        // Indices of groups 0 1 | 2 3 | 4 5 | 6 7, two to a 64-bit word.
        const __m128i lowIndex = _mm256_castsi256_si128(index);
        const __m128i highIndex = _mm256_extracti128_si256(index, 1);
        const uint64_t i01 = static_cast<uint64_t>(_mm_cvtsi128_si64(lowIndex));
        const uint64_t i23 = static_cast<uint64_t>(_mm_extract_epi64(lowIndex, 1));
        const uint64_t i45 = static_cast<uint64_t>(_mm_cvtsi128_si64(highIndex));
        const uint64_t i67 = static_cast<uint64_t>(_mm_extract_epi64(highIndex, 1));
#define PAIR(i) _mm_insert_epi64(_mm_cvtsi64_si128(entries[static_cast<uint32_t>(i)]), entries[(i) >> 32], 1)
        const __m256i k01 = _mm256_inserti128_si256(_mm256_castsi128_si256(PAIR(i01)), PAIR(i45), 1);  // E0 E1 | E4 E5
        const __m256i k23 = _mm256_inserti128_si256(_mm256_castsi128_si256(PAIR(i23)), PAIR(i67), 1);  // E2 E3 | E6 E7
#undef PAIR
        const __m256i k12 = _mm256_alignr_epi8(k23, k01, 8);          // E1 E2 | E5 E6
        const __m256i s0 = _mm256_add_epi16(_mm256_shuffle_epi8(src, ly0), _mm256_shuffle_epi8(k01, lk0));
        const __m256i s1 = _mm256_add_epi16(_mm256_shuffle_epi8(src, ly1), _mm256_shuffle_epi8(k12, lk1));
        const __m256i s2 = _mm256_add_epi16(_mm256_shuffle_epi8(src, ly2), _mm256_shuffle_epi8(k23, lk2));
        // Eight-byte pieces a0 a1 a2 (groups 0..3) and b0 b1 b2 (4..7).
        const __m256i p = _mm256_packus_epi16(s0, s1);  // a0 a1 | b0 b1
        const __m256i q = _mm256_packus_epi16(s1, s2);  // a1 a2 | b1 b2
        unsigned char* out = rgb + 6 * g;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p));
        _mm_storeh_pd(reinterpret_cast<double*>(out + 16), _mm_castsi128_pd(_mm256_castsi256_si128(q)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(p, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm256_extracti128_si256(q, 1));
    }
}

}  // namespace

bool CStreamConverter::KernelAvailable(Kernel kernel) {
    switch (kernel) {
        case Kernel::kPlain:
        case Kernel::kSse2:
            return true;
        case Kernel::kAvx2:
            return __builtin_cpu_supports("avx2");
    }
    return false;
}

CStreamConverter::Kernel CStreamConverter::BestKernel() {
    static const Kernel best = KernelAvailable(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2;
    return best;
}

bool CStreamConverter::KernelTablesBuilt() { return gTableBuilt; }

void CStreamConverter::ConvertFrame(const unsigned char* raw, unsigned char* rgb) {
    ConvertFrameWith(BestKernel(), raw, rgb);
}

void CStreamConverter::ConvertFrameWith(Kernel kernel, const unsigned char* raw, unsigned char* rgb) {
    switch (kernel) {
        case Kernel::kPlain:
            for (int g = 0; g < kGroups; ++g) ConvertGroup(raw + 4 * g, rgb + 6 * g);
            return;
        case Kernel::kSse2:
            ConvertSse2(Table(), raw, rgb, kGroups);
            break;
        case Kernel::kAvx2:
            ConvertAvx2(Table(), raw, rgb, kGroups);
            break;
    }
    // The kernels leave the members alone; the last group through
    // ConvertGroup leaves them as the plain loop does (and rewrites the
    // same six bytes).
    ConvertGroup(raw + 4 * (kGroups - 1), rgb + 6 * (kGroups - 1));
}
