// Interpolated chroma (YuvChroma.h): the plain model and the fast path.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <mutex>
#include <numeric>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "MatrixInternal.h"
#include "RowInternal.h"
#include "YuvChroma.h"

namespace lumbrook::yuv {
namespace {

constexpr int kMost16 = 16 * 255;  // the largest U16, V16

int64_t FloorDiv(int64_t n, int64_t d) {
    const int64_t q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

bool HalfHeight(PixelFormat f) { return f == PixelFormat::kYuv420p || f == PixelFormat::kNv12 || f == PixelFormat::kNv21; }

// A field of channel c is floor((a U16 + c V16 + b) / q): the byte is
// clamp(Y + field) in full range, clamp(Y + floor((12 Y + field) / 73)) in
// limited range (255 / 219 = 1 + 12 / 73, as for integer codes; the floor
// of the rational part may be taken first since 12 Y is whole).
struct FieldRule {
    int64_t a, c, b, q;
};
FieldRule RuleOf(const internal::MatrixCoefficients& m, Range range, int channel) {
    const int64_t cb = m.cb[channel], cr = m.cr[channel], d = m.denominator;
    FieldRule r;
    if (range == Range::kFull) {
        // k = floor((2 chroma16 + 16 D) / (32 D)), chroma16 = cb (U16 - 2048) + cr (V16 - 2048)
        r.a = 2 * cb;
        r.c = 2 * cr;
        r.b = -2048 * (r.a + r.c) + 16 * d;
        r.q = 32 * d;
    } else {
        // K = floor(73 C - 2647 / 2) with C = 255 chroma16 / (16 * 224 D)
        r.a = 2 * 73 * 255 * cb;
        r.c = 2 * 73 * 255 * cr;
        r.b = -2048 * (r.a + r.c) - int64_t{2647} * 16 * 224 * d;
        r.q = int64_t{2} * 16 * 224 * d;
    }
    return r;
}

// The fast path's tables of one matrix and range. Red has no U term and
// blue no V term: one field a code. Green's field is split, its U part
// (a U16 + b) and its V part c V16 each as a quotient and a remainder of q,
// so that the field is qU + qV + (rU + rV >= q).
constexpr int kLinearBias = 512;  // 73 * 512 keeps 12 Y + K positive, and below 2^16
struct ByU {
    int32_t blue, green;
    int64_t rest;
};
struct ByV {
    int32_t red, green;
    int64_t rest;
};
// The vector path's form of each field: with a, c, b, q the rule's divided
// by their common factor (q below 2^33), the field floor((a U16 + c V16 + b)
// / q) is floor(U16 a / q + V16 c / q + (b / q + kNudge)) in double. The
// true value is a multiple of 1 / q (at least 1.16e-10 below the next whole
// number); each product and sum is within 2^-53 of its own magnitude (the
// terms stay below 2^16: an error under 3e-11 all told), which kNudge
// (2^-34, 5.8e-11) outweighs and with it stays below 1 / q. Where a bound
// fails the scalar twin converts. The test suite checks every (U16, V16)
// of every colour.
constexpr double kNudge = 1.0 / (int64_t{1} << 34);
struct DoubleForm {
    double a, c, b;  // a / q, c / q, b / q + kNudge
};
struct LinearTables {
    bool expand = false;
    ByU u[kMost16 + 1];
    ByV v[kMost16 + 1];
    int64_t q = 1;
    DoubleForm form[3];
    bool formsExact = false;  // the bounds above hold for every channel
};

void Build(LinearTables* t, Colour colour) {
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    t->expand = colour.range == Range::kLimited;
    const FieldRule r = RuleOf(m, colour.range, 0), g = RuleOf(m, colour.range, 1), b = RuleOf(m, colour.range, 2);
    t->q = g.q;
    t->formsExact = true;
    int c = 0;
    for (const FieldRule& f : {r, g, b}) {
        const int64_t common = std::gcd(std::gcd(std::gcd(f.a, f.c), f.b), f.q);
        const int64_t a = f.a / common, cv = f.c / common, bv = f.b / common, q = f.q / common;
        const double dq = static_cast<double>(q);
        t->form[c++] = {static_cast<double>(a) / dq, static_cast<double>(cv) / dq, static_cast<double>(bv) / dq + kNudge};
        const int64_t most = (a < 0 ? -a : a) * kMost16 + (cv < 0 ? -cv : cv) * kMost16 + (bv < 0 ? -bv : bv);
        if (most >= (int64_t{1} << 53) || q >= (int64_t{1} << 33) || most / q >= (int64_t{1} << 16)) t->formsExact = false;
    }
    const int64_t bias = t->expand ? 73 * kLinearBias : 0;
    for (int i = 0; i <= kMost16; ++i) {
        const int64_t u = g.a * i + g.b, v = g.c * i;
        const int64_t qu = FloorDiv(u, g.q), qv = FloorDiv(v, g.q);
        t->u[i] = {static_cast<int32_t>(FloorDiv(b.a * i + b.b, b.q) + bias), static_cast<int32_t>(qu + bias), u - qu * g.q};
        t->v[i] = {static_cast<int32_t>(FloorDiv(r.c * i + r.b, r.q) + bias), static_cast<int32_t>(qv), v - qv * g.q};
    }
}

// One table set a standard matrix and range, built on first use.
LinearTables gTables[6];
std::once_flag gOnce[6];
const LinearTables& TablesOf(Colour colour) {
    const int n = 2 * (static_cast<int>(colour.matrix) - 1) + (colour.range == Range::kFull ? 1 : 0);
    std::call_once(gOnce[n], [&] { Build(&gTables[n], colour); });
    return gTables[n];
}

inline uint8_t Clamp(int value) { return static_cast<uint8_t>(std::min(std::max(value, 0), 255)); }

// (12 Y + field) / 73 as the row kernels take it, by a multiply and a shift
// (equal to the division for every value of 16 bits).
template <bool kExpand>
inline uint8_t Byte(int y, int32_t field) {
    if constexpr (kExpand) {
        const uint32_t n = static_cast<uint32_t>(12 * y + field);
        return Clamp(y + static_cast<int>((n * internal::kExpandMultiplier) >> internal::kExpandShift) - kLinearBias);
    } else {
        return Clamp(y + field);
    }
}

template <bool kExpand>
inline void PixelOf(const LinearTables& t, int y, int u16, int v16, uint8_t* rgb) {
    const ByU& u = t.u[u16];
    const ByV& v = t.v[v16];
    const int32_t green = u.green + v.green + static_cast<int32_t>(u.rest + v.rest >= t.q);
    rgb[0] = Byte<kExpand>(y, v.red);
    rgb[1] = Byte<kExpand>(y, green);
    rgb[2] = Byte<kExpand>(y, u.blue);
}

// Where the chroma of a row lies, for reading it sample by sample.
struct ChromaRow {
    const uint8_t* u;
    const uint8_t* v;
    int step;  // bytes from one sample to the next
};
ChromaRow ChromaRowOf(const FrameView& f, int row) {
    const size_t r = static_cast<size_t>(row);
    switch (internal::ShapeOf(f.format)) {
        case internal::RowShape::kPacked: {
            const uint8_t* p = f.plane[0] + r * f.stride[0];
            const int u = f.format == PixelFormat::kUyvy422 ? 0 : f.format == PixelFormat::kYuyv422 ? 1 : 3;
            const int v = f.format == PixelFormat::kUyvy422 ? 2 : f.format == PixelFormat::kYuyv422 ? 3 : 1;
            return {p + u, p + v, 4};
        }
        case internal::RowShape::kPairs: {
            const uint8_t* p = f.plane[1] + r * f.stride[1];
            const bool vu = f.format == PixelFormat::kNv21;
            return {p + (vu ? 1 : 0), p + (vu ? 0 : 1), 2};
        }
        default:
            return {f.plane[1] + r * f.stride[1], f.plane[2] + r * f.stride[2], 1};
    }
}

// The two chroma rows of luma row y and their weights in quarters, the
// plane being `rows` high.
struct Taps {
    int first, second;
    int firstWeight, secondWeight;
};
Taps VerticalTaps(PixelFormat format, Siting siting, int y, int rows) {
    if (!HalfHeight(format)) return {y, y, 4, 0};
    const int j = y / 2;
    if (siting == Siting::kTopLeft) {
        if (y % 2 == 0) return {j, j, 4, 0};
        return {j, std::min(j + 1, rows - 1), 2, 2};
    }
    if (y % 2 == 0) return {j, std::max(j - 1, 0), 3, 1};
    return {j, std::min(j + 1, rows - 1), 3, 1};
}

// Horizontally: the taps of column x over a plane `columns` wide.
inline Taps HorizontalTaps(bool centred, int x, int columns) {
    const int k = x / 2;
    if (!centred) {
        if (x % 2 == 0) return {k, k, 4, 0};
        return {k, std::min(k + 1, columns - 1), 2, 2};
    }
    if (x % 2 == 0) return {k, std::max(k - 1, 0), 3, 1};
    return {k, std::min(k + 1, columns - 1), 3, 1};
}

bool Centred(PixelFormat format, Siting siting) { return HalfHeight(format) && siting == Siting::kCenter; }

}  // namespace

void PixelBytes16(Colour colour, int y, int u16, int v16, uint8_t* rgb) {
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    const int64_t d = m.denominator;
    for (int c = 0; c < 3; ++c) {
        // 16 times the chroma part of YuvFrame.h's rule, over 16.
        const int64_t chroma16 = m.cb[c] * (u16 - 2048) + m.cr[c] * (v16 - 2048);
        int64_t value;
        if (colour.range == Range::kFull) {
            value = FloorDiv(2 * (int64_t{y} * 16 * d + chroma16) + 16 * d, 32 * d);
        } else {
            const int64_t q = int64_t{219} * 224 * d;
            value = FloorDiv(2 * 255 * (int64_t{y - 16} * 224 * 16 * d + 219 * chroma16) + 16 * q, 32 * q);
        }
        rgb[c] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
    }
}

void InterpolatedChroma(const FrameView& frame, Siting siting, int x, int y, int* u16, int* v16) {
    const int columns = (frame.width + 1) / 2;
    const int rows = HalfHeight(frame.format) ? (frame.height + 1) / 2 : frame.height;
    const Taps vertical = VerticalTaps(frame.format, siting, y, rows);
    const Taps horizontal = HorizontalTaps(Centred(frame.format, siting), x, columns);
    int u = 0, v = 0;
    for (const auto& [row, rowWeight] : {std::pair{vertical.first, vertical.firstWeight}, std::pair{vertical.second, vertical.secondWeight}}) {
        const ChromaRow c = ChromaRowOf(frame, row);
        for (const auto& [column, weight] :
             {std::pair{horizontal.first, horizontal.firstWeight}, std::pair{horizontal.second, horizontal.secondWeight}}) {
            u += rowWeight * weight * c.u[column * c.step];
            v += rowWeight * weight * c.v[column * c.step];
        }
    }
    *u16 = u;
    *v16 = v;
}

namespace internal {

bool Subsampled(PixelFormat format) { return format != PixelFormat::kYuv444p && format != PixelFormat::kGray; }


namespace {

// A chunk of n pixels: the luma, and the chroma as 16 times its value.
template <bool kExpand>
void ChunkBytes(const LinearTables& t, const int* luma, const int* u16, const int* v16, int n, uint8_t* rgb) {
    for (int i = 0; i < n; ++i) PixelOf<kExpand>(t, luma[i], u16[i], v16[i], rgb + 3 * static_cast<size_t>(i));
}

#ifdef LUMBROOK_YUV_HAS_AVX2
// Eight pixels at a time: each field by its double form (no table), the
// bytes as the scalar twin makes them; the scalar twin finishes the chunk.
// Red has no U term and blue no V term (kTerms: 1 U, 2 V, 3 both).
template <int kTerms>
__attribute__((target("avx2"))) inline __m256i FieldOf(const DoubleForm& f, __m256i bias, const __m256d (&u)[2],
                                                      const __m256d (&v)[2]) {
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
        __m256d x = _mm256_set1_pd(f.b);
        if constexpr ((kTerms & 1) != 0) x = _mm256_add_pd(_mm256_mul_pd(u[h], _mm256_set1_pd(f.a)), x);
        if constexpr ((kTerms & 2) != 0) x = _mm256_add_pd(_mm256_mul_pd(v[h], _mm256_set1_pd(f.c)), x);
        half[h] = _mm256_cvtpd_epi32(_mm256_floor_pd(x));
    }
    return _mm256_add_epi32(_mm256_set_m128i(half[1], half[0]), bias);
}

template <bool kExpand>
__attribute__((target("avx2"))) inline __m256i BytesOf(__m256i y, __m256i field) {
    __m256i value;
    if constexpr (kExpand) {
        // n below 2^16: its high half is zero, so the 16-bit high product of
        // the low halves is (n * multiplier) >> 16.
        static_assert(internal::kExpandMultiplier < 65536 && internal::kExpandShift >= 16, "a 16-bit multiplier");
        const __m256i n = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(y, 3), _mm256_slli_epi32(y, 2)), field);
        const __m256i q = _mm256_srli_epi32(
            _mm256_mulhi_epu16(n, _mm256_set1_epi32(static_cast<int>(internal::kExpandMultiplier))), internal::kExpandShift - 16);
        value = _mm256_sub_epi32(_mm256_add_epi32(y, q), _mm256_set1_epi32(kLinearBias));
    } else {
        value = _mm256_add_epi32(y, field);
    }
    return _mm256_min_epi32(_mm256_max_epi32(value, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

template <bool kExpand>
__attribute__((target("avx2"))) void ChunkBytesAvx2(const LinearTables& t, const int* luma, const int* u16, const int* v16,
                                                    int n, uint8_t* rgb) {
    const __m256i bias = _mm256_set1_epi32(kExpand ? 73 * kLinearBias : 0);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + i));
        const __m128i* uq = reinterpret_cast<const __m128i*>(u16 + i);
        const __m128i* vq = reinterpret_cast<const __m128i*>(v16 + i);
        const __m256d u[2] = {_mm256_cvtepi32_pd(_mm_loadu_si128(uq)), _mm256_cvtepi32_pd(_mm_loadu_si128(uq + 1))};
        const __m256d v[2] = {_mm256_cvtepi32_pd(_mm_loadu_si128(vq)), _mm256_cvtepi32_pd(_mm_loadu_si128(vq + 1))};
        const __m256i r = BytesOf<kExpand>(y, FieldOf<2>(t.form[0], bias, u, v));
        const __m256i g = BytesOf<kExpand>(y, FieldOf<3>(t.form[1], bias, u, v));
        const __m256i b = BytesOf<kExpand>(y, FieldOf<1>(t.form[2], bias, u, v));
        // Bytes r0 g0 b0 0 r1 g1 b1 0 ... in each 128-bit half, then packed to 12 bytes a half.
        const __m256i rgbx = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(b, 16));
        const __m128i lo = _mm256_castsi256_si128(rgbx), hi = _mm256_extracti128_si256(rgbx, 1);
        const __m128i keep = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        alignas(16) uint8_t packed[32];
        _mm_store_si128(reinterpret_cast<__m128i*>(packed), _mm_shuffle_epi8(lo, keep));
        _mm_store_si128(reinterpret_cast<__m128i*>(packed + 16), _mm_shuffle_epi8(hi, keep));
        uint8_t* out = rgb + 3 * static_cast<size_t>(i);
        std::memcpy(out, packed, 12);
        std::memcpy(out + 12, packed + 16, 12);
    }
    ChunkBytes<kExpand>(t, luma + i, u16 + i, v16 + i, n - i, rgb + 3 * static_cast<size_t>(i));
}
#endif

void Chunk(Kernel kernel, const LinearTables& t, const int* luma, const int* u16, const int* v16, int n, uint8_t* rgb) {
#ifdef LUMBROOK_YUV_HAS_AVX2
    if (kernel == Kernel::kAvx2 && t.formsExact) {
        if (t.expand) ChunkBytesAvx2<true>(t, luma, u16, v16, n, rgb);
        else ChunkBytesAvx2<false>(t, luma, u16, v16, n, rgb);
        return;
    }
#endif
    (void)kernel;
    if (t.expand) ChunkBytes<true>(t, luma, u16, v16, n, rgb);
    else ChunkBytes<false>(t, luma, u16, v16, n, rgb);
}


}  // namespace

void LinearChunkBytes(Kernel kernel, Colour colour, const int* luma, const int* u16, const int* v16, int n, uint8_t* rgb) {
    Chunk(KernelAvailable(kernel) ? kernel : Kernel::kScalar, TablesOf(colour), luma, u16, v16, n, rgb);
}

namespace {

// out[j] = w0 a[j * step] + w1 b[j * step], j < count: the vertically
// weighted chroma of a chunk's samples (the step a constant, for the
// compiler's vectors).
template <int kStep>
void WeighBy(int w0, int w1, const uint8_t* a, const uint8_t* b, int count, int* out) {
    for (int j = 0; j < count; ++j) out[j] = w0 * a[j * kStep] + w1 * b[j * kStep];
}
void Weigh(int step, int w0, int w1, const uint8_t* a, const uint8_t* b, int count, int* out) {
    if (step == 1) WeighBy<1>(w0, w1, a, b, count, out);
    else if (step == 2) WeighBy<2>(w0, w1, a, b, count, out);
    else WeighBy<4>(w0, w1, a, b, count, out);
}

// Each pixel's chroma (16 times it) from the weighted samples q[0 ...
// count + 1] (q[1 + j] the chunk's sample j, q[0] and q[count + 1] the
// samples beside): 2j and 2j + 1 take 4 q, 2 (q + next) co-sited, or
// 3 q + previous, 3 q + next centred.
template <bool kCentred>
void Spread(const int* q, int count, int* out, int from) {
    for (int j = from; j < count; ++j) {
        out[2 * j] = kCentred ? 3 * q[j + 1] + q[j] : 4 * q[j + 1];
        out[2 * j + 1] = kCentred ? 3 * q[j + 1] + q[j + 2] : 2 * (q[j + 1] + q[j + 2]);
    }
}

#ifdef LUMBROOK_YUV_HAS_AVX2
template <bool kCentred>
__attribute__((target("avx2"))) void SpreadAvx2(const int* q, int count, int* out) {
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 1));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 2));
        __m256i even, odd;
        if constexpr (kCentred) {
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
            const __m256i three = _mm256_add_epi32(_mm256_slli_epi32(here, 1), here);
            even = _mm256_add_epi32(three, before);
            odd = _mm256_add_epi32(three, next);
        } else {
            even = _mm256_slli_epi32(here, 2);
            odd = _mm256_slli_epi32(_mm256_add_epi32(here, next), 1);
        }
        const __m256i lo = _mm256_unpacklo_epi32(even, odd), hi = _mm256_unpackhi_epi32(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * j), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * j + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    Spread<kCentred>(q, count, out, j);
}

// Eight bytes `step` apart from `in` as ints. The loads of steps 2 and 4
// reach into the next sample's bytes, which the callers' bounds keep
// inside the row.
template <int kStep>
__attribute__((target("avx2"))) inline __m256i Samples8(const uint8_t* in) {
    if constexpr (kStep == 1) return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
    if constexpr (kStep == 2)
        return _mm256_and_si256(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                _mm256_set1_epi32(0xFF));
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), _mm256_set1_epi32(0xFF));
}

template <int kStep>
__attribute__((target("avx2"))) void WeighAvx2(int w0, int w1, const uint8_t* a, const uint8_t* b, int count, int* out) {
    const __m256i first = _mm256_set1_epi32(w0), second = _mm256_set1_epi32(w1);
    int j = 0;
    for (; j + 9 <= count; j += 8) {  // the ninth sample holds the bytes a load reaches past the eighth
        const __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(Samples8<kStep>(a + j * kStep), first),
                                             _mm256_mullo_epi32(Samples8<kStep>(b + j * kStep), second));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), sum);
    }
    for (; j < count; ++j) out[j] = w0 * a[j * kStep] + w1 * b[j * kStep];
}

// n luma bytes `step` apart (1 planar, 2 packed) as ints.
template <int kStep>
__attribute__((target("avx2"))) void WidenAvx2(const uint8_t* in, int n, int* out) {
    int j = 0;
    for (; j + 9 <= n; j += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), Samples8<kStep>(in + j * kStep));
    for (; j < n; ++j) out[j] = in[j * kStep];
}
#endif

void SpreadBy(Kernel kernel, bool centred, const int* q, int count, int* out) {
#ifdef LUMBROOK_YUV_HAS_AVX2
    if (kernel == Kernel::kAvx2) {
        if (centred) SpreadAvx2<true>(q, count, out);
        else SpreadAvx2<false>(q, count, out);
        return;
    }
#endif
    (void)kernel;
    if (centred) Spread<true>(q, count, out, 0);
    else Spread<false>(q, count, out, 0);
}

void Widen(Kernel kernel, int step, const uint8_t* in, int n, int* out) {
#ifdef LUMBROOK_YUV_HAS_AVX2
    if (kernel == Kernel::kAvx2) return step == 1 ? WidenAvx2<1>(in, n, out) : WidenAvx2<2>(in, n, out);
#endif
    (void)kernel;
    for (int j = 0; j < n; ++j) out[j] = in[j * step];
}

void WeighWith(Kernel kernel, int step, int w0, int w1, const uint8_t* a, const uint8_t* b, int count, int* out) {
#ifdef LUMBROOK_YUV_HAS_AVX2
    if (kernel == Kernel::kAvx2) {
        if (step == 1) WeighAvx2<1>(w0, w1, a, b, count, out);
        else if (step == 2) WeighAvx2<2>(w0, w1, a, b, count, out);
        else WeighAvx2<4>(w0, w1, a, b, count, out);
        return;
    }
#endif
    (void)kernel;
    Weigh(step, w0, w1, a, b, count, out);
}

}  // namespace

void ConvertLinearRows(Kernel kernel, const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out,
                       size_t outStride) {
    const LinearTables& t = TablesOf(colour);
    const Kernel chunkKernel = kernel == Kernel::kAvx2 && KernelAvailable(kernel) ? Kernel::kAvx2 : Kernel::kScalar;
    const int width = frame.width, columns = (width + 1) / 2;
    const int rows = HalfHeight(frame.format) ? (frame.height + 1) / 2 : frame.height;
    const bool centred = Centred(frame.format, colour.siting);
    const bool packed = ShapeOf(frame.format) == RowShape::kPacked;
    const int yByte = frame.format == PixelFormat::kUyvy422 ? 1 : 0;
    // A chunk of pixels at a time (an even number): the vertically weighted
    // chroma (quarters) of its samples with one beside each end (the edge
    // sample again past the plane's edge), then each pixel's.
    constexpr int kChunk = 1024;
    int uq[kChunk / 2 + 2], vq[kChunk / 2 + 2];
    int lumaRow[kChunk], u16[kChunk], v16[kChunk];
    for (int i = 0; i < rowCount; ++i) {
        const int y = firstRow + i;
        const Taps vertical = VerticalTaps(frame.format, colour.siting, y, rows);
        const ChromaRow a = ChromaRowOf(frame, vertical.first), b = ChromaRowOf(frame, vertical.second);
        const uint8_t* luma = frame.plane[0] + static_cast<size_t>(y) * frame.stride[0];
        uint8_t* rgb = out + static_cast<size_t>(i) * outStride;
        for (int x0 = 0; x0 < width; x0 += kChunk) {
            const int n = std::min(width - x0, kChunk);
            const int first = x0 / 2, count = (n + 1) / 2;  // the chunk's chroma columns
            // uq[1 + j] is column first + j; uq[0] and uq[count + 1] the columns beside.
            WeighWith(chunkKernel, a.step, vertical.firstWeight, vertical.secondWeight, a.u + static_cast<size_t>(first) * a.step,
                      b.u + static_cast<size_t>(first) * b.step, count, uq + 1);
            WeighWith(chunkKernel, a.step, vertical.firstWeight, vertical.secondWeight, a.v + static_cast<size_t>(first) * a.step,
                      b.v + static_cast<size_t>(first) * b.step, count, vq + 1);
            for (int j : {-1, count}) {
                const size_t k = static_cast<size_t>(std::clamp(first + j, 0, columns - 1));
                uq[j + 1] = vertical.firstWeight * a.u[k * a.step] + vertical.secondWeight * b.u[k * b.step];
                vq[j + 1] = vertical.firstWeight * a.v[k * a.step] + vertical.secondWeight * b.v[k * b.step];
            }
            SpreadBy(chunkKernel, centred, uq, count, u16);
            SpreadBy(chunkKernel, centred, vq, count, v16);
            if (packed) Widen(chunkKernel, 2, luma + 2 * static_cast<size_t>(x0) + yByte, n, lumaRow);
            else Widen(chunkKernel, 1, luma + x0, n, lumaRow);
            Chunk(chunkKernel, t, lumaRow, u16, v16, n, rgb + 3 * static_cast<size_t>(x0));
        }
    }
}

}  // namespace internal
}  // namespace lumbrook::yuv
