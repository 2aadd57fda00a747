// The integer kernels of the converter against the plain per-group formula.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "TestSupport.h"
#include "convert.h"

namespace {

using Kernel = CStreamConverter::Kernel;
constexpr int kGroups = CStreamConverter::kGroups;
constexpr int kRgbBytes = CStreamConverter::kFrameWidth * CStreamConverter::kFrameHeight * 3;

struct NamedKernel {
    Kernel kernel;
    const char* name;
};
constexpr NamedKernel kFastKernels[] = {
    {Kernel::kScalar, "scalar"}, {Kernel::kSse2, "sse2"}, {Kernel::kAvx2, "avx2"}, {Kernel::kNeon, "neon"}};

// The ten working values, bit for bit.
std::vector<uint32_t> Members(const CStreamConverter& c) {
    const float values[] = {c.lumaRight, c.lumaLeft,  c.chromaV,  c.chromaU,   c.redLeft,
                            c.greenLeft, c.blueLeft, c.redRight, c.greenRight, c.blueRight};
    std::vector<uint32_t> bits(10);
    std::memcpy(bits.data(), values, sizeof values);
    return bits;
}

// Every (U, Y, V) at both pixel positions: group n of the sequence is
// U = n >> 16, V = (n >> 8) & 255, left Y = n & 255, right Y = 255 - left Y,
// so the 2^24 groups hold every luma on the left and on the right once for
// each (U, V). They fill 437 frames; the last one wraps round to the start.
TEST(ConvertFast, EveryKernelMatchesThePlainFormulaOnAllInputs) {
    std::vector<NamedKernel> kernels;
    for (const NamedKernel& k : kFastKernels)
        if (CStreamConverter::KernelAvailable(k.kernel)) kernels.push_back(k);
    ASSERT_FALSE(kernels.empty());

    constexpr uint32_t kCombos = 1u << 24;
    std::vector<unsigned char> raw(CStreamConverter::kFrameBytes);
    std::vector<unsigned char> plain(kRgbBytes), fast(kRgbBytes);
    CStreamConverter reference, converter;
    for (uint32_t first = 0; first < kCombos; first += kGroups) {
        for (int g = 0; g < kGroups; ++g) {
            const uint32_t n = (first + g) % kCombos;
            raw[4 * g] = static_cast<unsigned char>(n >> 16);
            raw[4 * g + 1] = static_cast<unsigned char>(n);
            raw[4 * g + 2] = static_cast<unsigned char>(n >> 8);
            raw[4 * g + 3] = static_cast<unsigned char>(255 - (n & 255));
        }
        for (int g = 0; g < kGroups; ++g) reference.ConvertGroup(&raw[4 * g], &plain[6 * g]);
        for (const NamedKernel& k : kernels) {
            converter.ConvertFrameWith(k.kernel, raw.data(), fast.data());
            if (std::memcmp(plain.data(), fast.data(), kRgbBytes) == 0) continue;
            int g = 0;
            while (std::memcmp(&plain[6 * g], &fast[6 * g], 6) == 0) ++g;
            FAIL() << k.name << " differs for U " << int(raw[4 * g]) << ", Y " << int(raw[4 * g + 1]) << ", V "
                   << int(raw[4 * g + 2]) << ", Y " << int(raw[4 * g + 3]);
        }
    }
}

// Frames that are not built group by group: random bytes, and a frame whose
// groups differ from their neighbours in every byte.
TEST(ConvertFast, KernelsMatchPlainOnWholeFramesAndLeaveTheLastGroupInTheMembers) {
    std::mt19937 rng(2024);
    std::vector<unsigned char> random(CStreamConverter::kFrameBytes), stripes(CStreamConverter::kFrameBytes);
    for (auto& b : random) b = static_cast<unsigned char>(rng());
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = static_cast<unsigned char>(i * 37 + (i >> 2) * 101);
    const std::vector<unsigned char>* frames[] = {&random, &stripes};

    for (const NamedKernel& k : kFastKernels) {
        if (!CStreamConverter::KernelAvailable(k.kernel)) continue;
        for (const auto* frame : frames) {
            CStreamConverter plainConverter, fastConverter;
            std::vector<unsigned char> plain(kRgbBytes), fast(kRgbBytes, 0xAA);
            plainConverter.ConvertFrameWith(Kernel::kPlain, frame->data(), plain.data());
            fastConverter.ConvertFrameWith(k.kernel, frame->data(), fast.data());
            EXPECT_EQ(plain, fast) << k.name;
            EXPECT_EQ(Members(plainConverter), Members(fastConverter)) << k.name;

            CStreamConverter lastGroup;
            unsigned char rgb[6];
            lastGroup.ConvertGroup(frame->data() + 4 * (kGroups - 1), rgb);
            EXPECT_EQ(Members(lastGroup), Members(fastConverter)) << k.name;
        }
    }
    EXPECT_TRUE(CStreamConverter::KernelAvailable(Kernel::kPlain));
    EXPECT_TRUE(CStreamConverter::KernelAvailable(CStreamConverter::BestKernel()));
}

// ConvertFrame's buffers may have any alignment: every kernel, with input
// and output at every offset 0 ... 15 from a 64-byte boundary, gives the
// plain formula's bytes.
TEST(ConvertFast, KernelsTakeBuffersAtAnyAlignment) {
    std::mt19937 rng(5);
    std::vector<unsigned char> frame(CStreamConverter::kFrameBytes);
    for (auto& b : frame) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> plain(kRgbBytes);
    CStreamConverter converter;
    converter.ConvertFrameWith(Kernel::kPlain, frame.data(), plain.data());

    constexpr std::align_val_t kAlign{64};
    auto* in = static_cast<unsigned char*>(::operator new(16 + CStreamConverter::kFrameBytes, kAlign));
    auto* out = static_cast<unsigned char*>(::operator new(16 + kRgbBytes, kAlign));
    for (const NamedKernel& k : kFastKernels) {
        if (!CStreamConverter::KernelAvailable(k.kernel)) continue;
        for (int offset = 0; offset < 16; ++offset) {
            std::memcpy(in + offset, frame.data(), frame.size());
            // Input and output offsets both 0 ... 15, not always equal.
            const int outOffset = (offset * 7) % 16;
            converter.ConvertFrameWith(k.kernel, in + offset, out + outOffset);
            EXPECT_EQ(std::memcmp(out + outOffset, plain.data(), kRgbBytes), 0)
                << k.name << " in +" << offset << " out +" << outOffset;
            std::memcpy(in + outOffset, frame.data(), frame.size());
            converter.ConvertFrameWith(k.kernel, in + outOffset, out + offset);
            EXPECT_EQ(std::memcmp(out + offset, plain.data(), kRgbBytes), 0)
                << k.name << " in +" << outOffset << " out +" << offset;
        }
    }
    ::operator delete(in, kAlign);
    ::operator delete(out, kAlign);
}

// Two converters converting their first frames at once, on two threads:
// the table is built once between them (a ThreadSanitizer build reports any
// race on it) and both frames come out right. Run in a fresh process, where
// nothing has converted yet.
TEST(ConvertFast, TwoConvertersConvertTheirFirstFramesAtOnce) {
    if (testsupport::RanInFreshProcess()) return;
    ASSERT_FALSE(CStreamConverter::KernelTablesBuilt());
    std::mt19937 rng(17);
    std::vector<unsigned char> frame(CStreamConverter::kFrameBytes);
    for (auto& b : frame) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> out[2] = {std::vector<unsigned char>(kRgbBytes), std::vector<unsigned char>(kRgbBytes)};
    std::atomic<int> ready{0};
    auto convert = [&](int t) {
        CStreamConverter converter;
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        converter.ConvertFrame(frame.data(), out[t].data());
    };
    std::thread first(convert, 0), second(convert, 1);
    first.join();
    second.join();
    EXPECT_TRUE(CStreamConverter::KernelTablesBuilt());

    std::vector<unsigned char> plain(kRgbBytes);
    CStreamConverter reference;
    reference.ConvertFrameWith(Kernel::kPlain, frame.data(), plain.data());
    EXPECT_EQ(out[0], plain);
    EXPECT_EQ(out[1], plain);
}

// The pictures ConvertStream saves are the plain formula's bytes.
TEST(ConvertFast, ConvertStreamSavesThePlainFormulasBytes) {
    testsupport::TempDir dir;
    std::mt19937 rng(99);
    testsupport::Bytes stream(2 * CStreamConverter::kFrameBytes + 100);
    for (auto& b : stream) b = static_cast<unsigned char>(rng());
    testsupport::WriteFile(dir / "stream.yuv", stream);

    struct Arg {
        std::string dir;
    } arg{dir.path()};
    const auto result = testsupport::RunInChild(
        [](void* p) {
            if (chdir(static_cast<Arg*>(p)->dir.c_str()) != 0) return;
            CStreamConverter converter;
            converter.ConvertStream();
        },
        &arg);
    EXPECT_EQ(result.out, "1\n2\n");
    EXPECT_EQ(testsupport::ListDir(dir.path()), (std::vector<std::string>{"rgb_0001.ppm", "rgb_0002.ppm", "stream.yuv"}));

    const std::string header = "P6\n320 240\n255\n";
    for (int f = 0; f < 2; ++f) {
        testsupport::Bytes expected(header.begin(), header.end());
        expected.resize(header.size() + kRgbBytes);
        CStreamConverter plain;
        plain.ConvertFrameWith(Kernel::kPlain, &stream[f * CStreamConverter::kFrameBytes], &expected[header.size()]);
        char name[32];
        std::snprintf(name, sizeof name, "rgb_%4.4d.ppm", f + 1);
        EXPECT_EQ(testsupport::ReadFile(dir / name), expected) << name;
    }
}

// An empty stream converts no frame, so it builds no tables; the first frame
// builds them. Run in a fresh process, where nothing has converted yet.
TEST(ConvertFast, TablesAreBuiltOnTheFirstFrameOnly) {
    if (testsupport::RanInFreshProcess()) return;
    ASSERT_FALSE(CStreamConverter::KernelTablesBuilt());
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "stream.yuv", testsupport::Bytes{});
    struct Arg {
        std::string dir;
    } arg{dir.path()};
    const auto result = testsupport::RunInChild(
        [](void* p) {
            if (chdir(static_cast<Arg*>(p)->dir.c_str()) != 0) return;
            CStreamConverter converter;
            converter.ConvertStream();
            std::printf("empty stream: %d\n", CStreamConverter::KernelTablesBuilt());
            testsupport::WriteFile("stream.yuv", testsupport::Bytes(CStreamConverter::kFrameBytes, 128));
            converter.ConvertStream();
            std::printf("one frame: %d\n", CStreamConverter::KernelTablesBuilt());
        },
        &arg);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "empty stream: 0\n1\none frame: 1\n");
}

}  // namespace
