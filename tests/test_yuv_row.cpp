// The row kernels of lumbrook_yuv against the formula they stand for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KnownGroups.h"
#include "PageEndBuffer.h"
#include "TestSupport.h"
#include "YuvConvert.h"

namespace {

using lumbrook::yuv::ConvertRowWith;
using lumbrook::yuv::FormulaBytes;
using lumbrook::yuv::Kernel;
using lumbrook::yuv::KernelAvailable;
using lumbrook::yuv::KernelName;
using lumbrook::yuv::Layout;
using Bytes = std::vector<uint8_t>;

constexpr Layout kLayouts[] = {Layout::kUyvy, Layout::kYuyv};
const char* LayoutName(Layout layout) { return layout == Layout::kUyvy ? "uyvy" : "yuyv"; }

std::vector<Kernel> AvailableKernels() {
    std::vector<Kernel> kernels;
    for (Kernel k : lumbrook::yuv::kAllKernels)
        if (KernelAvailable(k)) kernels.push_back(k);
    return kernels;
}

// Writes the group (U, left Y, V, right Y) at `p` in `layout` order.
void PutGroup(uint8_t* p, Layout layout, uint8_t u, uint8_t yl, uint8_t v, uint8_t yr) {
    const uint8_t uyvy[4] = {u, yl, v, yr};
    const uint8_t yuyv[4] = {yl, u, yr, v};
    std::memcpy(p, layout == Layout::kUyvy ? uyvy : yuyv, 4);
}

// Groups in `layout` order and the formula's bytes for them.
void FormulaRow(const uint8_t* src, uint8_t* rgb, int groups, Layout layout) {
    for (int g = 0; g < groups; ++g, src += 4, rgb += 6) {
        if (layout == Layout::kUyvy)
            FormulaBytes(src[0], src[1], src[2], src[3], rgb);
        else
            FormulaBytes(src[1], src[0], src[3], src[2], rgb);
    }
}

// The converter's worked groups, by the formula, and by every kernel in
// both layouts in a row of 80 groups (the worked groups eight times over,
// so that each kernel's vector body sees them as well as its tail).
TEST(YuvFormula, KnownAnswers) {
    constexpr int kCopies = 8;
    const int known = static_cast<int>(std::size(testsupport::kKnownGroups));
    Bytes expected;
    for (const testsupport::KnownGroup& c : testsupport::kKnownGroups) {
        uint8_t rgb[6];
        FormulaBytes(c.group[0], c.group[1], c.group[2], c.group[3], rgb);
        EXPECT_EQ(Bytes(rgb, rgb + 6), Bytes(c.rgb, c.rgb + 6))
            << "group " << int(c.group[0]) << " " << int(c.group[1]) << " " << int(c.group[2]) << " "
            << int(c.group[3]);
    }
    for (int n = 0; n < kCopies * known; ++n) {
        const auto& rgb = testsupport::kKnownGroups[n % known].rgb;
        expected.insert(expected.end(), rgb, rgb + 6);
    }
    for (Layout layout : kLayouts) {
        Bytes src(4 * expected.size() / 6);
        for (int n = 0; n < kCopies * known; ++n) {
            const auto& g = testsupport::kKnownGroups[n % known].group;
            PutGroup(&src[4 * n], layout, g[0], g[1], g[2], g[3]);
        }
        for (Kernel k : AvailableKernels()) {
            Bytes out(expected.size());
            ConvertRowWith(k, src.data(), out.data(), kCopies * known, layout);
            EXPECT_EQ(out, expected) << KernelName(k) << " " << LayoutName(layout);
        }
    }
    // The rounding of the green value to single precision decides this byte.
    const lumbrook::yuv::GroupValues g = lumbrook::yuv::FormulaValues(105, 0, 18, 0);
    EXPECT_EQ(g.greenLeft, 86.0f);
}

// Every (U, Y, V) at both pixel positions, in both layouts: for each U, a
// row of 65536 groups, group V * 256 + Y holding left luma Y and right luma
// 255 - Y, so that every luma meets every (U, V) on the left and on the right.
TEST(YuvRow, EveryKernelMatchesTheFormulaOnAllInputs) {
    constexpr int kRowGroups = 65536;
    Bytes src(4 * kRowGroups), expected(6 * kRowGroups), actual(6 * kRowGroups);
    const std::vector<Kernel> kernels = AvailableKernels();
    for (Layout layout : kLayouts) {
        for (int u = 0; u < 256; ++u) {
            for (int n = 0; n < kRowGroups; ++n)
                PutGroup(&src[4 * n], layout, static_cast<uint8_t>(u), static_cast<uint8_t>(n),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(255 - (n & 255)));
            FormulaRow(src.data(), expected.data(), kRowGroups, layout);
            for (Kernel k : kernels) {
                ConvertRowWith(k, src.data(), actual.data(), kRowGroups, layout);
                if (actual == expected) continue;
                int n = 0;
                while (std::memcmp(&expected[6 * n], &actual[6 * n], 6) == 0) ++n;
                FAIL() << KernelName(k) << " " << LayoutName(layout) << " differs for U " << u << ", V " << (n >> 8)
                       << ", Y " << (n & 255) << " / " << (255 - (n & 255));
            }
        }
    }
}

// Random groups, `groups` of them.
Bytes RandomGroups(int groups, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes src(4 * static_cast<size_t>(groups));
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    return src;
}

constexpr int kWidths[] = {1, 3, 7, 8, 161};  // groups; none but 8 a multiple of a kernel's step

// Input and output at every offset 0 ... 15 from a 64-byte boundary, in
// buffers that end with the row (so that a sanitizer sees any read past the
// input) and output guarded by marker bytes on both sides: every kernel
// gives the scalar twin's bytes and writes nothing else.
TEST(YuvRow, AnyWidthAndAlignmentGivesTheScalarTwinsBytes) {
    constexpr uint8_t kMarker = 0xA5;
    constexpr size_t kGuard = 64;
    for (int groups : kWidths) {
        const Bytes rows = RandomGroups(groups, static_cast<unsigned>(groups));
        for (Layout layout : kLayouts) {
            Bytes expected(6 * static_cast<size_t>(groups));
            ConvertRowWith(Kernel::kScalar, rows.data(), expected.data(), groups, layout);
            Bytes formula(expected.size());
            FormulaRow(rows.data(), formula.data(), groups, layout);
            ASSERT_EQ(expected, formula) << "scalar " << LayoutName(layout) << " width " << groups;
            for (Kernel k : AvailableKernels()) {
                for (size_t inOffset = 0; inOffset < 16; ++inOffset) {
                    const size_t inSize = inOffset + rows.size();
                    uint8_t* in = static_cast<uint8_t*>(::operator new(inSize, std::align_val_t{64}));
                    std::memcpy(in + inOffset, rows.data(), rows.size());
                    for (size_t outOffset = 0; outOffset < 16; ++outOffset) {
                        Bytes out(kGuard + 64 + outOffset + expected.size() + kGuard, kMarker);
                        // A 64-byte boundary inside `out`, kGuard bytes in or more.
                        const size_t base = kGuard + (64 - reinterpret_cast<uintptr_t>(out.data() + kGuard) % 64) % 64;
                        uint8_t* dst = out.data() + base + outOffset;
                        ConvertRowWith(k, in + inOffset, dst, groups, layout);
                        ASSERT_EQ(Bytes(dst, dst + expected.size()), expected)
                            << KernelName(k) << " " << LayoutName(layout) << " width " << groups << " in +"
                            << inOffset << " out +" << outOffset;
                        for (size_t i = 0; i < out.size(); ++i) {
                            if (out.data() + i >= dst && out.data() + i < dst + expected.size()) continue;
                            ASSERT_EQ(out[i], kMarker) << KernelName(k) << " writes outside its row, width " << groups
                                                       << " out +" << outOffset;
                        }
                    }
                    ::operator delete(in, std::align_val_t{64});
                }
            }
        }
    }
}

using testsupport::PageEndBuffer;

TEST(YuvRow, KernelsStayInsideRowsThatEndAtAPageEnd) {
    for (int groups : kWidths) {
        const Bytes rows = RandomGroups(groups, 7u * static_cast<unsigned>(groups));
        PageEndBuffer in(rows.size()), out(6 * static_cast<size_t>(groups));
        std::memcpy(in.data(), rows.data(), rows.size());
        for (Layout layout : kLayouts) {
            Bytes expected(out.size());
            FormulaRow(rows.data(), expected.data(), groups, layout);
            for (Kernel k : AvailableKernels()) {
                std::memset(out.data(), 0, out.size());
                ConvertRowWith(k, in.data(), out.data(), groups, layout);
                EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), expected)
                    << KernelName(k) << " " << LayoutName(layout) << " width " << groups;
            }
        }
    }
}

TEST(YuvRow, ChoiceOfKernel) {
    EXPECT_TRUE(KernelAvailable(Kernel::kScalar));
    EXPECT_TRUE(KernelAvailable(lumbrook::yuv::BestKernel()));
#if defined(__x86_64__)
    EXPECT_TRUE(KernelAvailable(Kernel::kSse2));
    EXPECT_FALSE(KernelAvailable(Kernel::kNeon));
    // The AVX2 twin is built wherever this CPU has AVX2, so that the kernel
    // tests above check it there.
    EXPECT_EQ(KernelAvailable(Kernel::kAvx2), __builtin_cpu_supports("avx2") != 0);
#elif defined(__aarch64__)
    EXPECT_TRUE(KernelAvailable(Kernel::kNeon));
    EXPECT_FALSE(KernelAvailable(Kernel::kSse2));
    EXPECT_FALSE(KernelAvailable(Kernel::kAvx2));
    EXPECT_EQ(lumbrook::yuv::BestKernel(), Kernel::kNeon);
#endif
    // An unavailable kernel is replaced by the scalar twin; none converts a
    // row of no groups, or of fewer.
    const Bytes src = RandomGroups(9, 3);
    Bytes expected(6 * 9), actual(6 * 9);
    FormulaRow(src.data(), expected.data(), 9, Layout::kUyvy);
    for (Kernel k : lumbrook::yuv::kAllKernels) {
        std::fill(actual.begin(), actual.end(), 0);
        ConvertRowWith(k, src.data(), actual.data(), 9, Layout::kUyvy);
        EXPECT_EQ(actual, expected) << KernelName(k);
        ConvertRowWith(k, src.data(), actual.data(), 0, Layout::kUyvy);
        ConvertRowWith(k, src.data(), actual.data(), -4, Layout::kUyvy);
        EXPECT_EQ(actual, expected) << KernelName(k);
    }
    lumbrook::yuv::ConvertRow(src.data(), actual.data(), 9);
    EXPECT_EQ(actual, expected);
}

// What each LUMBROOK_CPU setting gives on this machine: the best available
// kernel at or below it, as libyuv's cpu flags fall back; the plain twin for
// another architecture's name and for anything unknown.
struct CpuSetting {
    const char* setting;
    Kernel kernel;
};
std::vector<CpuSetting> CpuSettings() {
#if defined(__x86_64__)
    const Kernel top = KernelAvailable(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2;
    return {{nullptr, top},          {"", top},
            {"plain", Kernel::kScalar}, {"Scalar", Kernel::kScalar},
            {"sse2", Kernel::kSse2},    {"SSE2", Kernel::kSse2},
            {"avx2", top},              {"avx512", top},
            {"neon", Kernel::kScalar},  {"avx", Kernel::kScalar},
            {"avx2 ", Kernel::kScalar}, {"fast", Kernel::kScalar}};
#elif defined(__aarch64__)
    return {{nullptr, Kernel::kNeon},       {"", Kernel::kNeon},       {"neon", Kernel::kNeon},
            {"NEON", Kernel::kNeon},        {"plain", Kernel::kScalar}, {"sse2", Kernel::kScalar},
            {"avx2", Kernel::kScalar},      {"avx512", Kernel::kScalar}, {"fast", Kernel::kScalar}};
#else
    return {{nullptr, Kernel::kScalar}, {"plain", Kernel::kScalar}, {"sse2", Kernel::kScalar}, {"neon", Kernel::kScalar}};
#endif
}

TEST(YuvRow, KernelForSettingIsTheBestAtOrBelowIt) {
    for (const CpuSetting& c : CpuSettings())
        EXPECT_EQ(KernelName(lumbrook::yuv::KernelForSetting(c.setting)), std::string(KernelName(c.kernel)))
            << "LUMBROOK_CPU=" << (c.setting != nullptr ? c.setting : "(unset)");
}

// The environment variable, read by a fresh process of this test program for
// each setting: BestKernel is the setting's kernel, and ConvertRow (which
// converts with it) gives the formula's bytes.
TEST(YuvRow, LumbrookCpuChoosesTheKernelOfAProcess) {
    static const char kExpect[] = "LUMBROOK_TEST_EXPECT_KERNEL";
    if (const char* expected = std::getenv(kExpect)) {  // the fresh process
        EXPECT_STREQ(KernelName(lumbrook::yuv::BestKernel()), expected);
        const Bytes src = RandomGroups(75, 5);
        Bytes expectedBytes(6 * 75), actual(6 * 75);
        FormulaRow(src.data(), expectedBytes.data(), 75, Layout::kYuyv);
        lumbrook::yuv::ConvertRow(src.data(), actual.data(), 75, Layout::kYuyv);
        EXPECT_EQ(actual, expectedBytes);
        return;
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    struct Run {
        std::string self;
        const CpuSetting* setting;
    };
    for (const CpuSetting& c : CpuSettings()) {
        Run run{std::string(self, static_cast<size_t>(length)), &c};
        const testsupport::RunResult result = testsupport::RunInChild(
            [](void* p) {
                const auto* r = static_cast<const Run*>(p);
                if (r->setting->setting != nullptr)
                    ::setenv("LUMBROOK_CPU", r->setting->setting, 1);
                else
                    ::unsetenv("LUMBROOK_CPU");
                ::setenv(kExpect, KernelName(r->setting->kernel), 1);
                ::unsetenv("GTEST_SHARD_INDEX");
                ::unsetenv("GTEST_TOTAL_SHARDS");
                ::dup2(1, 2);
                testsupport::ExecProgram(r->self,
                                         {"--gtest_filter=YuvRow.LumbrookCpuChoosesTheKernelOfAProcess", "--gtest_color=no"});
                ::_exit(127);
            },
            &run);
        EXPECT_TRUE(result.exitCode == 0 && result.out.find("[  PASSED  ] 1 test.") != std::string::npos)
            << "LUMBROOK_CPU=" << (c.setting != nullptr ? c.setting : "(unset)") << ": exit code " << result.exitCode
            << "\n" << result.out;
    }
}

// Threads converting their first rows at once build the table once between
// them (a ThreadSanitizer build reports any race) and all get the right
// bytes. Run in a fresh process, where nothing has converted yet.
TEST(YuvRow, ThreadsConvertingTheirFirstRowsAtOnce) {
    if (testsupport::RanInFreshProcess()) return;
    constexpr int kThreads = 4;
    constexpr int kGroups = 38400;
    const Bytes src = RandomGroups(kGroups, 11);
    Bytes expected(6 * kGroups);
    FormulaRow(src.data(), expected.data(), kGroups, Layout::kUyvy);
    ASSERT_FALSE(lumbrook::yuv::TableBuilt());

    std::vector<Bytes> out(kThreads, Bytes(6 * kGroups));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            lumbrook::yuv::ConvertRow(src.data(), out[t].data(), kGroups, Layout::kUyvy);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(lumbrook::yuv::TableBuilt());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(out[t], expected) << "thread " << t;
}

}  // namespace
