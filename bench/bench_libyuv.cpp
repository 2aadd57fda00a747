// A speed reference for the conversion kernels: libyuv's UYVY to RGB path
// (UYVYToARGB, then ARGBToRAW for R, G, B byte order) on the same frames.
// libyuv's integer formula is not Lumbrook's; only the time is compared.
#include <benchmark/benchmark.h>

#include <vector>

#include <libyuv.h>

#include "frames.h"

namespace {

// Argument: frame (0 test pattern, 1 random bytes).
void BM_LibyuvUYVYToRAW(benchmark::State& state) {
    const auto raw = state.range(0) == 0 ? benchframes::PatternFrame() : benchframes::RandomFrame();
    std::vector<unsigned char> argb(benchframes::kWidth * benchframes::kHeight * 4);
    std::vector<unsigned char> rgb(benchframes::kRgbBytes);
    const int w = benchframes::kWidth, h = benchframes::kHeight;
    for (auto _ : state) {
        libyuv::UYVYToARGB(raw.data(), w * 2, argb.data(), w * 4, w, h);
        libyuv::ARGBToRAW(argb.data(), w * 4, rgb.data(), w * 3, w, h);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_LibyuvUYVYToRAW)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
