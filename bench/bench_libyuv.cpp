// A speed reference for the conversion kernels: libyuv's UYVY to RGB path
// (UYVYToARGB, then ARGBToRAW for R, G, B byte order) on the same frames.
// libyuv's integer formula is not Lumbrook's; only the time is compared.
// libyuv's instruction sets are limited with MaskCpuFlags, as the kernels'
// are with LUMBROOK_CPU (or by number in BM_KernelFrames).
#include <benchmark/benchmark.h>

#include <vector>

#include <libyuv.h>

#include "frames.h"

namespace {

// libyuv's cpu flags of each instruction-set argument: 0 all it finds
// (AVX2 here), 1 SSSE3 and below, 2 SSE2 and below, 3 none (its C rows).
int CpuFlagsOf(int64_t isa) {
    switch (isa) {
        case 1:
            return libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3;
        case 2:
            return libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2;
        case 3:
            return 1;
        default:
            return -1;
    }
}

// Arguments: frame (0 test pattern, 1 random bytes), size (0 320 x 240,
// 1 1920 x 1080), as BM_KernelFrames; instruction sets (CpuFlagsOf).
void BM_LibyuvUYVYToRAW(benchmark::State& state) {
    const int size = static_cast<int>(state.range(1));
    const int w = benchframes::kSizes[size][0], h = benchframes::kSizes[size][1];
    const auto raw = benchframes::FrameOf(state.range(0) != 0, size);
    std::vector<unsigned char> argb(static_cast<size_t>(w) * h * 4);
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    libyuv::MaskCpuFlags(CpuFlagsOf(state.range(2)));
    for (auto _ : state) {
        libyuv::UYVYToARGB(raw.data(), w * 2, argb.data(), w * 4, w, h);
        libyuv::ARGBToRAW(argb.data(), w * 4, rgb.data(), w * 3, w, h);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    libyuv::MaskCpuFlags(-1);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_LibyuvUYVYToRAW)
    ->ArgNames({"random", "size", "isa"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
