// Interpolated chroma against the block's sample: a 1920 x 1080 frame
// through ConvertRows, one call a frame, by BT.709 in limited
// range. Arguments: layout (0 yuv420p, 1 nv12, 2 uyvy422, 3 yuv422p),
// chroma (0 nearest, the fastest kernel; 1 linear), siting (0 left,
// 1 center, 2 topleft; read by linear 4:2:0 only), frame (0 a smooth
// pattern, 1 random bytes).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "YuvFrame.h"

namespace {

void BM_ConvertChroma(benchmark::State& state) {
    using namespace lumbrook::yuv;
    const PixelFormat formats[] = {PixelFormat::kYuv420p, PixelFormat::kNv12, PixelFormat::kUyvy422, PixelFormat::kYuv422p};
    const PixelFormat format = formats[state.range(0)];
    Colour colour{Matrix::kBt709, Range::kLimited};
    colour.chroma = state.range(1) != 0 ? Chroma::kLinear : Chroma::kNearest;
    colour.siting = state.range(2) == 1 ? Siting::kCenter : state.range(2) == 2 ? Siting::kTopLeft : Siting::kLeft;
    constexpr int w = 1920, h = 1080;
    std::vector<unsigned char> frame(FrameBytes(format, w, h));
    std::mt19937 rng(1);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(state.range(3) != 0 ? rng() : i % w / 8 + i / w / 8);
    std::vector<unsigned char> out(static_cast<size_t>(w) * h * 3);
    FrameView view;
    ViewFrame(format, w, h, frame.data(), frame.size(), &view);
    ConvertRows(view, colour, 0, h, out.data(), static_cast<size_t>(w) * 3);
    for (auto _ : state) {
        ConvertRows(view, colour, 0, h, out.data(), static_cast<size_t>(w) * 3);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
    state.SetLabel(std::string(PixelFormatName(format)) + " " + ChromaName(colour.chroma) +
                   (colour.chroma == Chroma::kLinear ? std::string(" ") + SitingName(colour.siting) : std::string()) +
                   (state.range(3) != 0 ? " random" : " pattern"));
}
BENCHMARK(BM_ConvertChroma)
    ->ArgNames({"layout", "chroma", "siting", "random"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0}, {0, 1}})
    ->Args({0, 1, 1, 1})
    ->Args({0, 1, 2, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
