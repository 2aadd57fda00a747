// A speed reference for the conversion kernels: libyuv's UYVY to RGB path
// (UYVYToARGB, then ARGBToRAW for R, G, B byte order) on the same frames.
// libyuv's integer formula is not Lumbrook's; only the time is compared.
#include <benchmark/benchmark.h>

#include <vector>

#include <libyuv.h>

#include "frames.h"

namespace {

// Arguments: frame (0 test pattern, 1 random bytes), size (0 320 x 240,
// 1 1920 x 1080), as BM_KernelFrames.
void BM_LibyuvUYVYToRAW(benchmark::State& state) {
    const int size = static_cast<int>(state.range(1));
    const int w = benchframes::kSizes[size][0], h = benchframes::kSizes[size][1];
    const auto raw = benchframes::FrameOf(state.range(0) != 0, size);
    std::vector<unsigned char> argb(static_cast<size_t>(w) * h * 4);
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (auto _ : state) {
        libyuv::UYVYToARGB(raw.data(), w * 2, argb.data(), w * 4, w, h);
        libyuv::ARGBToRAW(argb.data(), w * 4, rgb.data(), w * 3, w, h);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_LibyuvUYVYToRAW)
    ->ArgNames({"random", "size"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
