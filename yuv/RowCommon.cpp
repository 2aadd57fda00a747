// The table, the scalar twin of the row kernels, and the choice of kernel.
#include <atomic>
#include <mutex>

#include "RowInternal.h"
#include "YuvConvert.h"

namespace lumbrook::yuv {
namespace internal {
namespace {

// Static storage: the pages are untouched (and cost nothing) until the
// first row is converted.
uint64_t gTable[kTableSize];
std::once_flag gTableOnce;
std::atomic<bool> gTableBuilt{false};

// One formula evaluation per (U, V), with left luma 0 and right luma 255:
// a byte above 0 on the left is k itself; otherwise k <= 0 and the right
// byte is 255 + k. That holds for every |k| < 255, and the formula keeps
// |k| below 230.
void BuildTable() {
    uint8_t rgb[6];
    for (int u = 0; u < 256; ++u) {
        for (int v = 0; v < 256; ++v) {
            FormulaBytes(static_cast<uint8_t>(u), 0, static_cast<uint8_t>(v), 255, rgb);
            uint64_t entry = 0;
            for (int c = 0; c < 3; ++c) {
                const int k = rgb[c] > 0 ? rgb[c] : rgb[3 + c] - 255;
                entry |= static_cast<uint64_t>(static_cast<uint16_t>(static_cast<int16_t>(k))) << (16 * c);
            }
            gTable[u * 256 + v] = entry;
        }
    }
    gTableBuilt.store(true, std::memory_order_release);
}

inline uint8_t Clamp(int value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

template <Layout L>
void ScalarRowOf(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups) {
    constexpr int kU = L == Layout::kUyvy ? 0 : 1;
    constexpr int kYLeft = L == Layout::kUyvy ? 1 : 0;
    constexpr int kV = L == Layout::kUyvy ? 2 : 3;
    constexpr int kYRight = L == Layout::kUyvy ? 3 : 2;
    for (int g = 0; g < groups; ++g, src += 4, rgb += 6) {
        const uint64_t e = table[src[kU] * 256 + src[kV]];
        const int kr = static_cast<int16_t>(e);
        const int kg = static_cast<int16_t>(e >> 16);
        const int kb = static_cast<int16_t>(e >> 32);
        const int yl = src[kYLeft];
        const int yr = src[kYRight];
        rgb[0] = Clamp(yl + kr);
        rgb[1] = Clamp(yl + kg);
        rgb[2] = Clamp(yl + kb);
        rgb[3] = Clamp(yr + kr);
        rgb[4] = Clamp(yr + kg);
        rgb[5] = Clamp(yr + kb);
    }
}

}  // namespace

const uint64_t* Table() {
    std::call_once(gTableOnce, BuildTable);
    return gTable;
}

void ScalarRow(const uint64_t* table, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    WithLayout(layout, [&](auto l) { ScalarRowOf<decltype(l)::value>(table, src, rgb, groups); });
}

}  // namespace internal

namespace {

using RowFunction = void (*)(const uint64_t*, const uint8_t*, uint8_t*, int, Layout);

struct RowKernel {
    RowFunction body;  // converts a multiple of `step` groups
    int step;
};

RowKernel KernelFor(Kernel kernel) {
    if (KernelAvailable(kernel)) {
        switch (kernel) {
            case Kernel::kScalar:
                break;
#ifdef LUMBROOK_YUV_HAS_SSE2
            case Kernel::kSse2:
                return {internal::Sse2Row, internal::kStepSse2};
#endif
#ifdef LUMBROOK_YUV_HAS_AVX2
            case Kernel::kAvx2:
                return {internal::Avx2Row, internal::kStepAvx2};
#endif
#ifdef LUMBROOK_YUV_HAS_NEON
            case Kernel::kNeon:
                return {internal::NeonRow, internal::kStepNeon};
#endif
            default:
                break;
        }
    }
    return {internal::ScalarRow, 1};
}

void Convert(const RowKernel& kernel, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    if (groups <= 0) return;
    const uint64_t* table = internal::Table();
    const int body = groups - groups % kernel.step;
    if (body > 0) kernel.body(table, src, rgb, body, layout);
    if (body < groups) internal::ScalarRow(table, src + 4 * body, rgb + 6 * body, groups - body, layout);
}

}  // namespace

const char* KernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::kScalar:
            return "scalar";
        case Kernel::kSse2:
            return "sse2";
        case Kernel::kAvx2:
            return "avx2";
        case Kernel::kNeon:
            return "neon";
    }
    return "unknown";
}

bool KernelAvailable(Kernel kernel) {
    switch (kernel) {
        case Kernel::kScalar:
            return true;
        case Kernel::kSse2:
#ifdef LUMBROOK_YUV_HAS_SSE2
            return true;
#else
            return false;
#endif
        case Kernel::kAvx2:
#ifdef LUMBROOK_YUV_HAS_AVX2
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        case Kernel::kNeon:
#ifdef LUMBROOK_YUV_HAS_NEON
            return true;
#else
            return false;
#endif
    }
    return false;
}

Kernel BestKernel() {
    static const Kernel best = [] {
        for (Kernel k : {Kernel::kAvx2, Kernel::kNeon, Kernel::kSse2})
            if (KernelAvailable(k)) return k;
        return Kernel::kScalar;
    }();
    return best;
}

void ConvertRow(const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    static const RowKernel best = KernelFor(BestKernel());
    Convert(best, src, rgb, groups, layout);
}

void ConvertRowWith(Kernel kernel, const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    Convert(KernelFor(kernel), src, rgb, groups, layout);
}

bool TableBuilt() { return internal::gTableBuilt.load(std::memory_order_acquire); }

}  // namespace lumbrook::yuv
