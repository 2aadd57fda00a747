// The layouts of more than 8 bits: their geometry, the plain rule, the
// tables and the row kernel of pictures of 8 or 16 bits a sample.
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <mutex>
#include <new>

#include "DeepInternal.h"
#include "MatrixInternal.h"
#include "YuvDeep.h"

namespace lumbrook::yuv {
namespace {

using Wide = __int128;

// How a layout's samples lie.
enum class Pack {
    kPacked8,   // uyvy422, yuyv422, yvyu422
    kPlanar8,   // yuv420p, yuv422p, yuv444p
    kPairs8,    // nv12, nv16 (U first)
    kPairsVu8,  // nv21 (V first)
    kGrey8,
    kPlanar16,  // little-endian, the code in the low bits
    kPairs16,   // p010le ...: little-endian, the code in the high bits
    kGrey16,
    kV210,
};

struct Shape {
    Pack pack;
    int bits;
    int hshift;  // chroma columns are x >> hshift
    int vshift;  // chroma rows are y >> vshift
    int order[3] = {0, 1, 2};  // packed 8-bit: bytes of U, the left Y and V in a group
};

Shape ShapeOfFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::kUyvy422:
            return {Pack::kPacked8, 8, 1, 0, {0, 1, 2}};
        case PixelFormat::kYuyv422:
            return {Pack::kPacked8, 8, 1, 0, {1, 0, 3}};
        case PixelFormat::kYvyu422:
            return {Pack::kPacked8, 8, 1, 0, {3, 0, 1}};
        case PixelFormat::kYuv420p:
            return {Pack::kPlanar8, 8, 1, 1};
        case PixelFormat::kNv12:
            return {Pack::kPairs8, 8, 1, 1};
        case PixelFormat::kNv21:
            return {Pack::kPairsVu8, 8, 1, 1};
        case PixelFormat::kYuv422p:
            return {Pack::kPlanar8, 8, 1, 0};
        case PixelFormat::kNv16:
            return {Pack::kPairs8, 8, 1, 0};
        case PixelFormat::kYuv444p:
            return {Pack::kPlanar8, 8, 0, 0};
        case PixelFormat::kGray:
            return {Pack::kGrey8, 8, 0, 0};
        case PixelFormat::kYuv420p10:
            return {Pack::kPlanar16, 10, 1, 1};
        case PixelFormat::kYuv422p10:
            return {Pack::kPlanar16, 10, 1, 0};
        case PixelFormat::kYuv444p10:
            return {Pack::kPlanar16, 10, 0, 0};
        case PixelFormat::kYuv420p12:
            return {Pack::kPlanar16, 12, 1, 1};
        case PixelFormat::kYuv422p12:
            return {Pack::kPlanar16, 12, 1, 0};
        case PixelFormat::kYuv444p12:
            return {Pack::kPlanar16, 12, 0, 0};
        case PixelFormat::kYuv420p16:
            return {Pack::kPlanar16, 16, 1, 1};
        case PixelFormat::kYuv422p16:
            return {Pack::kPlanar16, 16, 1, 0};
        case PixelFormat::kYuv444p16:
            return {Pack::kPlanar16, 16, 0, 0};
        case PixelFormat::kP010:
            return {Pack::kPairs16, 10, 1, 1};
        case PixelFormat::kP210:
            return {Pack::kPairs16, 10, 1, 0};
        case PixelFormat::kP410:
            return {Pack::kPairs16, 10, 0, 0};
        case PixelFormat::kGray10:
            return {Pack::kGrey16, 10, 0, 0};
        case PixelFormat::kGray12:
            return {Pack::kGrey16, 12, 0, 0};
        case PixelFormat::kGray16:
            return {Pack::kGrey16, 16, 0, 0};
        case PixelFormat::kV210:
            return {Pack::kV210, 10, 1, 0};
    }
    return {Pack::kGrey8, 8, 0, 0};
}

bool GreyPack(Pack pack) { return pack == Pack::kGrey8 || pack == Pack::kGrey16; }

Wide FloorDiv(Wide n, Wide d) {
    // In 64 bits where both fit (the same quotient, far sooner).
    constexpr Wide kLimit = Wide{1} << 62;
    if (n > -kLimit && n < kLimit && d < kLimit) {
        const int64_t n64 = static_cast<int64_t>(n), d64 = static_cast<int64_t>(d);
        const int64_t q = n64 / d64;
        return (n64 % d64 != 0 && n64 < 0) ? q - 1 : q;
    }
    const Wide q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

int DepthIndex(int bits) { return bits == 8 ? 0 : bits == 10 ? 1 : bits == 12 ? 2 : 3; }

uint32_t Maxval(int depth) { return depth == 16 ? 65535u : 255u; }

uint32_t ClampSample(Wide value, uint32_t maxval) {
    return value < 0 ? 0u : value > maxval ? maxval : static_cast<uint32_t>(value);
}

uint16_t Le16(const uint8_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t value;
    std::memcpy(&value, p, 2);
    return value;
#else
    return static_cast<uint16_t>(p[0] | p[1] << 8);
#endif
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace internal {

Status DeepGeometry(PixelFormat format, int width, int height, FrameGeometry* geometry) {
    const Shape shape = ShapeOfFormat(format);
    const size_t w = static_cast<size_t>(width);
    const size_t cw = shape.hshift != 0 ? (w + 1) / 2 : w;
    const int chromaRows = shape.vshift != 0 ? (height + 1) / 2 : height;
    FrameGeometry g;
    switch (shape.pack) {
        case Pack::kPlanar16:
            g.planes = 3;
            g.plane[0] = {0, 2 * w, height};
            g.plane[1] = {0, 2 * cw, chromaRows};
            g.plane[2] = {0, 2 * cw, chromaRows};
            break;
        case Pack::kPairs16:
            g.planes = 2;
            g.plane[0] = {0, 2 * w, height};
            g.plane[1] = {0, 4 * cw, chromaRows};
            break;
        case Pack::kGrey16:
            g.planes = 1;
            g.plane[0] = {0, 2 * w, height};
            break;
        case Pack::kV210:
            if (width % 2 != 0) return Status::kOddWidth;
            g.planes = 1;
            g.plane[0] = {0, (w + 47) / 48 * 128, height};
            break;
        default:
            return Status::kBadSize;
    }
    size_t offset = 0;
    for (int p = 0; p < g.planes; ++p) {
        g.plane[p].offset = offset;
        offset += g.plane[p].rowBytes * static_cast<size_t>(g.plane[p].rows);
    }
    g.frameBytes = offset;
    *geometry = g;
    return Status::kOk;
}

// Limited: M X + 1/2 = (2 M (224 D (Y - 16 s) + 219 chroma) + 219 224 s D) / (2 219 224 s D);
// full:    M X + 1/2 = (2 M (D Y + chroma) + F D) / (2 F D),
// with chroma = cb coefficient (U - 128 s) + cr coefficient (V - 128 s)
// (MatrixCoefficients: channel = y + chroma / D on the normalised values).
__int128 DeepDivisor(Colour colour, int bits, int /*depth*/) {
    const Wide d = CoefficientsOf(colour.matrix).denominator;
    const Wide s = Wide{1} << (bits - 8);
    const Wide f = (Wide{1} << bits) - 1;
    return colour.range == Range::kLimited ? 2 * 219 * 224 * s * d : 2 * f * d;
}

__int128 DeepUnit(Colour colour, int /*bits*/, int /*depth*/) {
    // D is 10000 Kg in ten-thousandths, so both divide it.
    const Wide d = CoefficientsOf(colour.matrix).denominator;
    return colour.range == Range::kLimited ? d / 40 : d / 400;
}

__int128 DeepTerm(Colour colour, int bits, int depth, int term, uint32_t code) {
    const MatrixCoefficients m = CoefficientsOf(colour.matrix);
    const Wide d = m.denominator;
    const Wide s = Wide{1} << (bits - 8);
    const Wide f = (Wide{1} << bits) - 1;
    const Wide maxval = Maxval(depth);
    const bool limited = colour.range == Range::kLimited;
    const Wide c = static_cast<Wide>(code);
    if (term == DeepTables::kLuma)
        return limited ? 2 * maxval * 224 * d * (c - 16 * s) + 219 * 224 * s * d : 2 * maxval * d * c + f * d;
    int64_t coefficient = 0;
    switch (term) {
        case DeepTables::kRedV:
            coefficient = m.cr[0];
            break;
        case DeepTables::kGreenU:
            coefficient = m.cb[1];
            break;
        case DeepTables::kGreenV:
            coefficient = m.cr[1];
            break;
        case DeepTables::kBlueU:
            coefficient = m.cb[2];
            break;
        default:
            break;
    }
    return 2 * maxval * (limited ? 219 : 1) * Wide{coefficient} * (c - 128 * s);
}

namespace {

// 3 matrices, 2 ranges, 4 code depths, 2 picture depths.
constexpr int kTableSets = 3 * 2 * 4 * 2;
std::once_flag gDeepOnce[kTableSets];
DeepTables* gDeepTables[kTableSets];

DeepTables* BuildDeepTables(Colour colour, int bits, int depth) {
    std::unique_ptr<DeepTables> t(new (std::nothrow) DeepTables);
    if (!t) return nullptr;
    const size_t size = size_t{1} << bits;
    const Wide q = DeepDivisor(colour, bits, depth), k = DeepUnit(colour, bits, depth);
    t->divisor = static_cast<int64_t>(q);
    t->unit = static_cast<int32_t>(k);
    t->units = static_cast<int32_t>(q / k);
    t->maxval = static_cast<int32_t>(Maxval(depth));
    t->bits = bits;
    for (int term = 0; term < DeepTables::kTerms; ++term) {
        t->quotient[term].reset(new (std::nothrow) int32_t[size]);
        t->unitsOf[term].reset(new (std::nothrow) int32_t[size]);
        t->rest[term].reset(new (std::nothrow) int32_t[size]);
        if (!t->quotient[term] || !t->unitsOf[term] || !t->rest[term]) return nullptr;
        for (size_t code = 0; code < size; ++code) {
            const Wide n = DeepTerm(colour, bits, depth, term, static_cast<uint32_t>(code));
            const Wide quotient = FloorDiv(n, q);
            const Wide remainder = n - quotient * q;
            t->quotient[term][code] = static_cast<int32_t>(quotient);
            t->unitsOf[term][code] = static_cast<int32_t>(remainder / k);
            t->rest[term][code] = static_cast<int32_t>(remainder % k);
        }
    }
    t->luma.reset(new (std::nothrow) int32_t[2 * size]);
    t->ofV.reset(new (std::nothrow) DeepTables::ChromaEntry[size]);
    t->ofU.reset(new (std::nothrow) DeepTables::ChromaEntry[size]);
    if (!t->luma || !t->ofV || !t->ofU) return nullptr;
    for (size_t code = 0; code < size; ++code) {
        t->luma[2 * code] = t->quotient[DeepTables::kLuma][code];
        t->luma[2 * code + 1] = t->unitsOf[DeepTables::kLuma][code];
        t->ofV[code] = {t->quotient[DeepTables::kRedV][code], t->units - t->unitsOf[DeepTables::kRedV][code],
                        t->quotient[DeepTables::kGreenV][code], t->unitsOf[DeepTables::kGreenV][code],
                        t->rest[DeepTables::kGreenV][code]};
        t->ofU[code] = {t->quotient[DeepTables::kBlueU][code], t->units - t->unitsOf[DeepTables::kBlueU][code],
                        t->quotient[DeepTables::kGreenU][code], t->unitsOf[DeepTables::kGreenU][code],
                        t->rest[DeepTables::kGreenU][code]};
    }
    return t.release();
}

}  // namespace

const DeepTables* DeepTablesOf(Colour colour, int bits, int depth) {
    const int n = ((static_cast<int>(colour.matrix) - 1) * 2 + (colour.range == Range::kFull ? 1 : 0)) * 8 +
                  DepthIndex(bits) * 2 + (depth == 16 ? 1 : 0);
    std::call_once(gDeepOnce[n], [&] { gDeepTables[n] = BuildDeepTables(colour, bits, depth); });
    return gDeepTables[n];
}

}  // namespace internal

using internal::DeepTables;

int BitDepth(PixelFormat format) { return ShapeOfFormat(format).bits; }

bool DeepY4mColourSpace(std::string_view tag, PixelFormat* format) {
    static constexpr struct {
        const char* tag;
        PixelFormat format;
    } kTags[] = {{"420p10", PixelFormat::kYuv420p10}, {"422p10", PixelFormat::kYuv422p10},
                 {"444p10", PixelFormat::kYuv444p10}, {"420p12", PixelFormat::kYuv420p12},
                 {"422p12", PixelFormat::kYuv422p12}, {"444p12", PixelFormat::kYuv444p12},
                 {"420p16", PixelFormat::kYuv420p16}, {"422p16", PixelFormat::kYuv422p16},
                 {"444p16", PixelFormat::kYuv444p16}, {"mono10", PixelFormat::kGray10},
                 {"mono12", PixelFormat::kGray12},    {"mono16", PixelFormat::kGray16}};
    for (const auto& t : kTags) {
        if (tag == t.tag) {
            *format = t.format;
            return true;
        }
    }
    return false;
}
bool IsGrey(PixelFormat format) { return GreyPack(ShapeOfFormat(format).pack); }

uint32_t DeepSample(Colour colour, int bits, int depth, int channel, uint32_t y, uint32_t u, uint32_t v) {
    // Straight from the definition: X = y + (cb coefficient cb + cr coefficient cr) / D
    // on the normalised values, as one fraction; then floor(M X + 1/2).
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    const Wide d = m.denominator;
    const Wide s = Wide{1} << (bits - 8);
    const Wide maxval = Maxval(depth);
    const Wide cb = Wide{u} - 128 * s, cr = Wide{v} - 128 * s;
    const Wide chroma = Wide{m.cb[channel]} * cb + Wide{m.cr[channel]} * cr;
    Wide numerator, denominator;  // X = numerator / denominator
    if (colour.range == Range::kLimited) {
        numerator = (Wide{y} - 16 * s) * 224 * d + 219 * chroma;
        denominator = 219 * 224 * s * d;
    } else {
        numerator = Wide{y} * d + chroma;
        denominator = ((Wide{1} << bits) - 1) * d;
    }
    return ClampSample(FloorDiv(2 * maxval * numerator + denominator, 2 * denominator), static_cast<uint32_t>(maxval));
}

uint32_t DeepGrey(Colour colour, int bits, int depth, uint32_t y) {
    const Wide s = Wide{1} << (bits - 8);
    const Wide maxval = Maxval(depth);
    Wide numerator, denominator;
    if (colour.range == Range::kLimited) {
        numerator = Wide{y} - 16 * s;
        denominator = 219 * s;
    } else {
        numerator = Wide{y};
        denominator = (Wide{1} << bits) - 1;
    }
    return ClampSample(FloorDiv(2 * maxval * numerator + denominator, 2 * denominator), static_cast<uint32_t>(maxval));
}

namespace {

// Pixels a piece of a row: a multiple of 6 (a v210 group) and even.
constexpr int kPiece = 96;

struct RowPlanes {
    const uint8_t* p0;
    const uint8_t* p1;
    const uint8_t* p2;
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMBROOK_YUV_DEEP_AVX2 1

bool HaveAvx2() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

// words[i] = (little-endian word i of `from` >> shift) & mask for i below
// count / 16 * 16; returns the words done.
__attribute__((target("avx2"))) int Avx2Words(const uint8_t* from, int count, int shift, uint16_t mask, uint16_t* words) {
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(mask));
    const __m128i by = _mm_cvtsi32_si128(shift);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 2 * static_cast<size_t>(i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), _mm256_and_si256(_mm256_srl_epi16(w, by), keep));
    }
    return i;
}

// The pairs of words (U, V) of `from`, each >> shift, into u and v for
// pairs below count / 8 * 8; returns the pairs done.
__attribute__((target("avx2"))) int Avx2Pairs(const uint8_t* from, int count, int shift, uint16_t* u, uint16_t* v) {
    // Within each 128-bit lane: the four U words, then the four V words.
    const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                           0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m128i by = _mm_cvtsi32_si128(shift);
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * static_cast<size_t>(j)));
        w = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_srl_epi16(w, by), split), 0xd8);  // U0-7 | V0-7
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + j), _mm256_castsi256_si128(w));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + j), _mm256_extracti128_si256(w, 1));
    }
    return j;
}
#endif

// The codes of pixels x0 ... x0 + count - 1 (x0 a multiple of kPiece) into
// y[0 ... count), and of the chroma samples they take into u and v from
// index 0 (the sample of column x0 >> hshift); u and v null: the luma only
// (the planar and pair layouts). `vector`: by AVX2 where the layout has a
// vector form (the CPU has it).
void Unpack(const Shape& shape, const RowPlanes& row, int x0, int count, uint16_t* y, uint16_t* u, uint16_t* v,
            bool vector) {
    const int c0 = x0 >> shape.hshift;
    const int chroma = u == nullptr ? 0 : shape.hshift != 0 ? (count + 1) / 2 : count;
    const uint16_t mask = static_cast<uint16_t>((1u << shape.bits) - 1);
    int doneY = 0, doneC = 0;  // by vector code
#ifdef LUMBROOK_YUV_DEEP_AVX2
    if (vector && shape.pack == Pack::kPlanar16) {
        doneY = Avx2Words(row.p0 + 2 * static_cast<size_t>(x0), count, 0, mask, y);
        doneC = Avx2Words(row.p1 + 2 * static_cast<size_t>(c0), chroma, 0, mask, u);
        Avx2Words(row.p2 + 2 * static_cast<size_t>(c0), chroma, 0, mask, v);
    } else if (vector && shape.pack == Pack::kPairs16) {
        doneY = Avx2Words(row.p0 + 2 * static_cast<size_t>(x0), count, 16 - shape.bits, 0xffff, y);
        doneC = Avx2Pairs(row.p1 + 4 * static_cast<size_t>(c0), chroma, 16 - shape.bits, u, v);
    }
#else
    (void)vector;
#endif
    switch (shape.pack) {
        case Pack::kPacked8:
            for (int i = 0; i < count; ++i) y[i] = row.p0[4 * ((x0 + i) / 2) + shape.order[1] + 2 * ((x0 + i) & 1)];
            for (int j = 0; j < chroma; ++j) {
                const uint8_t* group = row.p0 + 4 * static_cast<size_t>(c0 + j);
                u[j] = group[shape.order[0]];
                v[j] = group[shape.order[2]];
            }
            break;
        case Pack::kPlanar8:
            for (int i = 0; i < count; ++i) y[i] = row.p0[x0 + i];
            for (int j = 0; j < chroma; ++j) {
                u[j] = row.p1[c0 + j];
                v[j] = row.p2[c0 + j];
            }
            break;
        case Pack::kPairs8:
        case Pack::kPairsVu8: {
            const int first = shape.pack == Pack::kPairs8 ? 0 : 1;
            for (int i = 0; i < count; ++i) y[i] = row.p0[x0 + i];
            for (int j = 0; j < chroma; ++j) {
                u[j] = row.p1[2 * (c0 + j) + first];
                v[j] = row.p1[2 * (c0 + j) + 1 - first];
            }
            break;
        }
        case Pack::kGrey8:
            for (int i = 0; i < count; ++i) y[i] = row.p0[x0 + i];
            break;
        case Pack::kPlanar16:
            for (int i = doneY; i < count; ++i) y[i] = Le16(row.p0 + 2 * (x0 + i)) & mask;
            for (int j = doneC; j < chroma; ++j) {
                u[j] = Le16(row.p1 + 2 * (c0 + j)) & mask;
                v[j] = Le16(row.p2 + 2 * (c0 + j)) & mask;
            }
            break;
        case Pack::kPairs16: {
            const int shift = 16 - shape.bits;
            for (int i = doneY; i < count; ++i) y[i] = static_cast<uint16_t>(Le16(row.p0 + 2 * (x0 + i)) >> shift);
            for (int j = doneC; j < chroma; ++j) {
                u[j] = static_cast<uint16_t>(Le16(row.p1 + 4 * (c0 + j)) >> shift);
                v[j] = static_cast<uint16_t>(Le16(row.p1 + 4 * (c0 + j) + 2) >> shift);
            }
            break;
        }
        case Pack::kGrey16:
            for (int i = 0; i < count; ++i) y[i] = Le16(row.p0 + 2 * (x0 + i)) & mask;
            break;
        case Pack::kV210: {
            // Whole groups of six: the row is padded to 48 pixels, so a
            // group's four words are always there.
            int g = 0;
            if (u != nullptr) {
                // Whole groups, straight: six codes of Y, three of U and of V.
                for (; 6 * g + 6 <= count; ++g) {
                    const uint8_t* words = row.p0 + 16 * static_cast<size_t>(x0 / 6 + g);
                    const uint32_t w0 = Le32(words), w1 = Le32(words + 4), w2 = Le32(words + 8), w3 = Le32(words + 12);
                    uint16_t* const ys = y + 6 * g;
                    uint16_t* const us = u + 3 * g;
                    uint16_t* const vs = v + 3 * g;
                    ys[0] = static_cast<uint16_t>(w0 >> 10 & 1023);
                    ys[1] = static_cast<uint16_t>(w1 & 1023);
                    ys[2] = static_cast<uint16_t>(w1 >> 20 & 1023);
                    ys[3] = static_cast<uint16_t>(w2 >> 10 & 1023);
                    ys[4] = static_cast<uint16_t>(w3 & 1023);
                    ys[5] = static_cast<uint16_t>(w3 >> 20 & 1023);
                    us[0] = static_cast<uint16_t>(w0 & 1023);
                    us[1] = static_cast<uint16_t>(w1 >> 10 & 1023);
                    us[2] = static_cast<uint16_t>(w2 >> 20 & 1023);
                    vs[0] = static_cast<uint16_t>(w0 >> 20 & 1023);
                    vs[1] = static_cast<uint16_t>(w2 & 1023);
                    vs[2] = static_cast<uint16_t>(w3 >> 10 & 1023);
                }
            }
            for (; 6 * g < count; ++g) {
                const uint8_t* words = row.p0 + 16 * static_cast<size_t>(x0 / 6 + g);
                const uint32_t w0 = Le32(words), w1 = Le32(words + 4), w2 = Le32(words + 8), w3 = Le32(words + 12);
                const uint16_t ys[6] = {static_cast<uint16_t>(w0 >> 10 & 1023), static_cast<uint16_t>(w1 & 1023),
                                        static_cast<uint16_t>(w1 >> 20 & 1023), static_cast<uint16_t>(w2 >> 10 & 1023),
                                        static_cast<uint16_t>(w3 & 1023),       static_cast<uint16_t>(w3 >> 20 & 1023)};
                const uint16_t us[3] = {static_cast<uint16_t>(w0 & 1023), static_cast<uint16_t>(w1 >> 10 & 1023),
                                        static_cast<uint16_t>(w2 >> 20 & 1023)};
                const uint16_t vs[3] = {static_cast<uint16_t>(w0 >> 20 & 1023), static_cast<uint16_t>(w2 & 1023),
                                        static_cast<uint16_t>(w3 >> 10 & 1023)};
                for (int k = 0; k < 6 && 6 * g + k < count; ++k) y[6 * g + k] = ys[k];
                for (int k = 0; k < 3 && 3 * g + k < chroma; ++k) {
                    u[3 * g + k] = us[k];
                    v[3 * g + k] = vs[k];
                }
            }
            break;
        }
    }
}

template <typename Sample>
inline void Store(uint8_t* out, size_t index, uint32_t value) {
    const Sample s = static_cast<Sample>(value);
    std::memcpy(out + index * sizeof(Sample), &s, sizeof(Sample));
}

// With no branch: the samples of real pictures cross the ends often.
inline uint32_t Clamp(int32_t value, int32_t maxval) {
    const int32_t low = value & ~(value >> 31);  // 0 below 0
    return static_cast<uint32_t>(low < maxval ? low : maxval);
}

#ifdef LUMBROOK_YUV_DEEP_AVX2
// The byte shuffles that interleave eight samples of each channel into R G
// B R G B ...; 0x80 clears a byte. Of 16-bit samples, from a vector each:
// output word p of vector k is sample (8k + p) / 3 of channel (8k + p) % 3.
// Of 8-bit samples, from R0 ... R7 G0 ... G7 and B0 ... B7: output byte p of
// vector k (k = 1: its low 8 bytes) is sample (16k + p) / 3 of channel
// (16k + p) % 3.
struct Interleave {
    alignas(16) uint8_t mask[3][3][16];  // [output vector][channel]
    alignas(16) uint8_t bytes[2][2][16];  // [output vector][R and G, B]
    constexpr Interleave() : mask{}, bytes{} {
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                for (int p = 0; p < 8; ++p) {
                    const int index = 8 * k + p, pixel = index / 3;
                    const bool mine = index % 3 == c;
                    mask[k][c][2 * p] = mine ? static_cast<uint8_t>(2 * pixel) : 0x80;
                    mask[k][c][2 * p + 1] = mine ? static_cast<uint8_t>(2 * pixel + 1) : 0x80;
                }
        for (int k = 0; k < 2; ++k)
            for (int p = 0; p < 16; ++p) {
                const int index = 16 * k + p, pixel = index / 3, c = index % 3;
                const bool inside = index < 24;
                bytes[k][0][p] = inside && c < 2 ? static_cast<uint8_t>(8 * c + pixel) : 0x80;
                bytes[k][1][p] = inside && c == 2 ? static_cast<uint8_t>(pixel) : 0x80;
            }
    }
};
constexpr Interleave kInterleave;

inline __attribute__((target("avx2"), always_inline)) __m128i Avx2Mask(const uint8_t* mask) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

// One channel of eight pixels: luma quotient + 1 + chroma quotient + (t > ya,
// -1 where there is no carry), i.e. yq + q + [ya >= t]; clamped to 0 ... 255
// for 8-bit samples (above by the min, below by the unsigned pack), to
// 0 ... 65535 by the pack alone; as eight 16-bit words.
template <typename Sample, int HShift>
inline __attribute__((target("avx2"), always_inline)) __m128i Avx2Channel(const int32_t* cq, const int32_t* ct,
                                                                         __m256i yq1, __m256i ya) {
    __m256i q, t;
    if (HShift != 0) {
        const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        q = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cq))), pairs);
        t = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ct))), pairs);
    } else {
        q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cq));
        t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ct));
    }
    __m256i s = _mm256_add_epi32(_mm256_add_epi32(yq1, q), _mm256_cmpgt_epi32(t, ya));
    if (sizeof(Sample) == 1) s = _mm256_min_epi32(s, _mm256_set1_epi32(255));
    return _mm_packus_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// Pixels 0 ... count / 8 * 8 - 1 of a piece: eight at a time, the luma parts
// gathered by code, the chroma parts of sample i >> HShift, the scalar
// loop's sums, carries and clamps lane by lane, interleaved into `out`.
// Returns the pixels done. (The table's maxval is 255 for 8-bit samples and
// 65535 for 16-bit ones.)
template <typename Sample, int HShift>
__attribute__((target("avx2"))) int Avx2Pixels(const int32_t* luma, const int32_t (*cq)[kPiece],
                                               const int32_t (*ct)[kPiece], int count, const uint16_t* y, uint8_t* out) {
    const __m256i one = _mm256_set1_epi32(1);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // Each code's quotient and units as one 64-bit element, four codes a
        // gather; then the quotients apart from the units, in pixel order.
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
        const __m256 low = _mm256_castsi256_ps(
            _mm256_i32gather_epi64(reinterpret_cast<const long long*>(luma), _mm_cvtepu16_epi32(codes), 8));
        const __m256 high = _mm256_castsi256_ps(_mm256_i32gather_epi64(
            reinterpret_cast<const long long*>(luma), _mm_cvtepu16_epi32(_mm_unpackhi_epi64(codes, codes)), 8));
        const __m256i yq = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(low, high, 0x88)), 0xd8);
        const __m256i ya = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(low, high, 0xdd)), 0xd8);
        const __m256i yq1 = _mm256_add_epi32(yq, one);
        const int j = i >> HShift;
        const __m128i r = Avx2Channel<Sample, HShift>(cq[0] + j, ct[0] + j, yq1, ya);
        const __m128i g = Avx2Channel<Sample, HShift>(cq[1] + j, ct[1] + j, yq1, ya);
        const __m128i b = Avx2Channel<Sample, HShift>(cq[2] + j, ct[2] + j, yq1, ya);
        if (sizeof(Sample) == 2) {
            uint8_t* const at = out + 6 * static_cast<size_t>(i);
            for (int k = 0; k < 3; ++k) {
                const __m128i words = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, Avx2Mask(kInterleave.mask[k][0])),
                                                                _mm_shuffle_epi8(g, Avx2Mask(kInterleave.mask[k][1]))),
                                                   _mm_shuffle_epi8(b, Avx2Mask(kInterleave.mask[k][2])));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16 * k), words);
            }
        } else {
            uint8_t* const at = out + 3 * static_cast<size_t>(i);
            const __m128i rg = _mm_packus_epi16(r, g), bb = _mm_packus_epi16(b, b);
            const __m128i first = _mm_or_si128(_mm_shuffle_epi8(rg, Avx2Mask(kInterleave.bytes[0][0])),
                                               _mm_shuffle_epi8(bb, Avx2Mask(kInterleave.bytes[0][1])));
            const __m128i second = _mm_or_si128(_mm_shuffle_epi8(rg, Avx2Mask(kInterleave.bytes[1][0])),
                                                _mm_shuffle_epi8(bb, Avx2Mask(kInterleave.bytes[1][1])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at), first);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), second);
        }
    }
    return i;
}

// The chroma step of TablePiece for samples 0 ... count / 8 * 8 - 1, eight
// at a time: the entries' fields gathered by code, green's carries as there
// (a compare is -1 where it holds). Returns the samples done.
static_assert(sizeof(DeepTables::ChromaEntry) == 5 * sizeof(int32_t), "an entry is five words");

// Two neighbouring words of eight entries, words `at` + 5 index[k] and the
// next: as four 64-bit elements a gather, then apart, in the indexes' order.
inline __attribute__((target("avx2"), always_inline)) void Avx2GatherPair(const int* at, __m256i index, __m256i* first,
                                                                         __m256i* second) {
    const long long* const base = reinterpret_cast<const long long*>(at);
    const __m256 low = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_castsi256_si128(index), 4));
    const __m256 high = _mm256_castsi256_ps(_mm256_i32gather_epi64(base, _mm256_extracti128_si256(index, 1), 4));
    *first = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(low, high, 0x88)), 0xd8);
    *second = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(low, high, 0xdd)), 0xd8);
}
__attribute__((target("avx2"))) int Avx2Chroma(const DeepTables& t, int count, const uint16_t* u, const uint16_t* v,
                                               int32_t (*cq)[kPiece], int32_t (*ct)[kPiece]) {
    const int* const ofV = reinterpret_cast<const int*>(t.ofV.get());
    const int* const ofU = reinterpret_cast<const int*>(t.ofU.get());
    const __m256i unitLess = _mm256_set1_epi32(t.unit - 1), units = _mm256_set1_epi32(t.units);
    const __m256i unitsLess = _mm256_set1_epi32(t.units - 1);
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i cv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j)));
        const __m256i cu = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + j)));
        const __m256i iv = _mm256_add_epi32(_mm256_slli_epi32(cv, 2), cv);  // 5 code
        const __m256i iu = _mm256_add_epi32(_mm256_slli_epi32(cu, 2), cu);
        __m256i vq, vt, vgq, vgu, uq, ut, ugq, ugu;
        Avx2GatherPair(ofV, iv, &vq, &vt);
        Avx2GatherPair(ofV + 2, iv, &vgq, &vgu);
        Avx2GatherPair(ofU, iu, &uq, &ut);
        Avx2GatherPair(ofU + 2, iu, &ugq, &ugu);
        const __m256i vgr = _mm256_i32gather_epi32(ofV + 4, iv, 4);
        const __m256i ugr = _mm256_i32gather_epi32(ofU + 4, iu, 4);
        const __m256i restCarry = _mm256_cmpgt_epi32(_mm256_add_epi32(ugr, vgr), unitLess);
        const __m256i a = _mm256_sub_epi32(_mm256_add_epi32(ugu, vgu), restCarry);
        const __m256i unitCarry = _mm256_cmpgt_epi32(a, unitsLess);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cq[0] + j), vq);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ct[0] + j), vt);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cq[1] + j),
                            _mm256_sub_epi32(_mm256_add_epi32(ugq, vgq), unitCarry));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ct[1] + j),
                            _mm256_sub_epi32(units, _mm256_sub_epi32(a, _mm256_and_si256(unitCarry, units))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cq[2] + j), uq);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ct[2] + j), ut);
    }
    return j;
}
#endif

// One piece of a row by the tables: out holds the piece's pixels from 0.
// First each chroma sample's quotients and carry thresholds (L - units) of
// the three channels, green's two terms summed; then each pixel, its luma
// term added, in 32-bit integers.
// A second row of pixels that takes the same chroma samples (4:2:0) may
// come in y2 and out2 (else null): the chroma terms serve both.
template <typename Sample, int HShift>
void TablePiece(const DeepTables& t, bool grey, bool vector, int count, const uint16_t* __restrict y,
                const uint16_t* __restrict u, const uint16_t* __restrict v, uint8_t* __restrict out,
                const uint16_t* __restrict y2, uint8_t* __restrict out2) {
    const int32_t maxval = t.maxval, units = t.units, unit = t.unit;
    const int32_t* __restrict const luma = t.luma.get();
    if (grey) {
        // The luma term alone: its units are below L.
        for (int i = 0; i < count; ++i) Store<Sample>(out, static_cast<size_t>(i), Clamp(luma[2 * y[i]], maxval));
        if (y2 != nullptr)
            for (int i = 0; i < count; ++i) Store<Sample>(out2, static_cast<size_t>(i), Clamp(luma[2 * y2[i]], maxval));
        return;
    }
    const DeepTables::ChromaEntry* __restrict const ofV = t.ofV.get();
    const DeepTables::ChromaEntry* __restrict const ofU = t.ofU.get();
    const int chroma = (count + (1 << HShift) - 1) >> HShift;
    alignas(32) int32_t cq[3][kPiece];
    alignas(32) int32_t ct[3][kPiece];
    int j = 0;
#ifdef LUMBROOK_YUV_DEEP_AVX2
    if (vector) j = Avx2Chroma(t, chroma, u, v, cq, ct);
#endif
    for (; j < chroma; ++j) {
        const DeepTables::ChromaEntry& ev = ofV[v[j]];
        const DeepTables::ChromaEntry& eu = ofU[u[j]];
        cq[0][j] = ev.quotient;
        ct[0][j] = ev.threshold;
        // Green: the rests' carry into the units, the units' into the quotient.
        const int32_t restCarry = eu.greenRest + ev.greenRest >= unit ? 1 : 0;
        const int32_t a = eu.greenUnits + ev.greenUnits + restCarry;
        const int32_t unitCarry = a >= units ? 1 : 0;
        cq[1][j] = eu.greenQuotient + ev.greenQuotient + unitCarry;
        ct[1][j] = units - (a - (unitCarry != 0 ? units : 0));
        cq[2][j] = eu.quotient;
        ct[2][j] = eu.threshold;
    }
    for (int row = 0; row < (y2 != nullptr ? 2 : 1); ++row) {
        const uint16_t* const codes = row == 0 ? y : y2;
        uint8_t* const to = row == 0 ? out : out2;
        int i = 0;
#ifdef LUMBROOK_YUV_DEEP_AVX2
        if (vector) i = Avx2Pixels<Sample, HShift>(luma, cq, ct, count, codes, to);
#else
        (void)vector;
#endif
        for (; i < count; ++i) {
            const int j = i >> HShift;
            const int32_t yq = luma[2 * codes[i]], ya = luma[2 * codes[i] + 1];
            const size_t at = 3 * static_cast<size_t>(i);
            for (int c = 0; c < 3; ++c)
                Store<Sample>(to, at + static_cast<size_t>(c), Clamp(yq + cq[c][j] + (ya >= ct[c][j] ? 1 : 0), maxval));
        }
    }
}

template <typename Sample>
void TablePieceOf(const DeepTables& t, bool grey, bool vector, int hshift, int count, const uint16_t* y,
                  const uint16_t* u, const uint16_t* v, uint8_t* out, const uint16_t* y2, uint8_t* out2) {
    if (hshift != 0)
        TablePiece<Sample, 1>(t, grey, vector, count, y, u, v, out, y2, out2);
    else
        TablePiece<Sample, 0>(t, grey, vector, count, y, u, v, out, y2, out2);
}

template <typename Sample>
void PlainPiece(Colour colour, int bits, int depth, bool grey, int hshift, int count, const uint16_t* y,
                const uint16_t* u, const uint16_t* v, uint8_t* out) {
    for (int i = 0; i < count; ++i) {
        if (grey) {
            Store<Sample>(out, static_cast<size_t>(i), DeepGrey(colour, bits, depth, y[i]));
            continue;
        }
        const int j = i >> hshift;
        for (int c = 0; c < 3; ++c)
            Store<Sample>(out, 3 * static_cast<size_t>(i) + static_cast<size_t>(c),
                          DeepSample(colour, bits, depth, c, y[i], u[j], v[j]));
    }
}

}  // namespace

Status ConvertRowsAtWith(DeepKernel kernel, const FrameView& frame, Colour colour, int depth, int firstRow,
                         int rowCount, void* out, size_t outStride) {
    if (depth != 8 && depth != 16) return Status::kBadDepth;
    FrameGeometry g;
    const Status s = GetFrameGeometry(frame.format, frame.width, frame.height, &g);
    if (s != Status::kOk) return s;
    const Shape shape = ShapeOfFormat(frame.format);
    if (colour.matrix == Matrix::kExact && (shape.bits > 8 || depth > 8)) return Status::kNeedsMatrix;
    if (shape.bits == 8 && depth == 8)
        return ConvertRows(frame, colour, firstRow, rowCount, static_cast<uint8_t*>(out), outStride);
    if (firstRow < 0 || rowCount < 0 || rowCount > frame.height - firstRow) return Status::kBadRows;
    if (rowCount == 0) return Status::kOk;
    const bool grey = GreyPack(shape.pack);
    const size_t sampleBytes = depth == 16 ? 2 : 1;
    const size_t outRow = static_cast<size_t>(frame.width) * (grey ? 1 : 3) * sampleBytes;
    if (out == nullptr || outStride < outRow) return Status::kBadRows;
    for (int p = 0; p < g.planes; ++p)
        if (frame.plane[p] == nullptr || frame.stride[p] < g.plane[p].rowBytes) return Status::kBadRows;
    const DeepTables* tables = nullptr;
#ifdef LUMBROOK_YUV_DEEP_AVX2
    const bool vector = kernel == DeepKernel::kTable && HaveAvx2();
#else
    const bool vector = false;
#endif
    if (kernel != DeepKernel::kPlain) {
        tables = internal::DeepTablesOf(colour, shape.bits, depth);
        if (tables == nullptr) return Status::kNoMemory;
    }
    uint16_t y[kPiece], u[kPiece], v[kPiece], y2[kPiece];
    const size_t pixelBytes = (grey ? 1 : 3) * sampleBytes;
    for (int i = 0; i < rowCount;) {
        const size_t row = static_cast<size_t>(firstRow) + static_cast<size_t>(i);
        const size_t chromaRow = row >> shape.vshift;
        const RowPlanes planes{frame.plane[0] + row * frame.stride[0],
                               g.planes > 1 ? frame.plane[1] + chromaRow * frame.stride[1] : nullptr,
                               g.planes > 2 ? frame.plane[2] + chromaRow * frame.stride[2] : nullptr};
        // An even row of 4:2:0 and the next share their chroma row: by the
        // tables, both at once.
        const bool pair = tables != nullptr && shape.vshift != 0 && row % 2 == 0 && i + 1 < rowCount;
        const RowPlanes next{planes.p0 + frame.stride[0], planes.p1, planes.p2};
        uint8_t* const outRowStart = static_cast<uint8_t*>(out) + static_cast<size_t>(i) * outStride;
        uint8_t* const nextRowStart = outRowStart + outStride;
        for (int x0 = 0; x0 < frame.width; x0 += kPiece) {
            const int count = frame.width - x0 < kPiece ? frame.width - x0 : kPiece;
            Unpack(shape, planes, x0, count, y, u, v, vector);
            if (pair) Unpack(shape, next, x0, count, y2, nullptr, nullptr, vector);
            uint8_t* const piece = outRowStart + static_cast<size_t>(x0) * pixelBytes;
            uint8_t* const piece2 = pair ? nextRowStart + static_cast<size_t>(x0) * pixelBytes : nullptr;
            if (tables != nullptr) {
                if (depth == 16)
                    TablePieceOf<uint16_t>(*tables, grey, vector, shape.hshift, count, y, u, v, piece, pair ? y2 : nullptr,
                                           piece2);
                else
                    TablePieceOf<uint8_t>(*tables, grey, vector, shape.hshift, count, y, u, v, piece, pair ? y2 : nullptr,
                                          piece2);
            } else if (depth == 16) {
                PlainPiece<uint16_t>(colour, shape.bits, depth, grey, shape.hshift, count, y, u, v, piece);
            } else {
                PlainPiece<uint8_t>(colour, shape.bits, depth, grey, shape.hshift, count, y, u, v, piece);
            }
        }
        i += pair ? 2 : 1;
    }
    return Status::kOk;
}

Status ConvertRowsAt(const FrameView& frame, Colour colour, int depth, int firstRow, int rowCount, void* out,
                     size_t outStride) {
    return ConvertRowsAtWith(DeepKernel::kTable, frame, colour, depth, firstRow, rowCount, out, outStride);
}

}  // namespace lumbrook::yuv
