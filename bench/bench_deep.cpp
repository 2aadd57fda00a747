// Frames of 10 bits against the 8-bit layout of the same sampling, the
// same 1920 x 1080 pixels, one thread: the rows through the converter, to
// 16-bit and to 8-bit pictures (bt709, limited range).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "YuvDeep.h"
#include "YuvFrame.h"

namespace {

namespace yuv = lumbrook::yuv;

// Each registration at the bottom pairs a source layout with an output depth, and one shared body
// fills a frame, views it and times the conversion of all its rows in a single call. Input, view
// and output buffer are set up before the timed loop, so allocation and random filling stay out of
// the result.
constexpr int kWidth = 1920, kHeight = 1080;

void BM_DeepFrame(benchmark::State& state, yuv::PixelFormat format, int depth) {
    const size_t bytes = yuv::FrameBytes(format, kWidth, kHeight);
    std::vector<uint8_t> frame(bytes);
    // The fixed seed gives the same bytes on every run, so timings of one case can be compared
    // between runs.
    std::mt19937 rng(1);
    // Codes within 10 bits wherever they lie in a sample.
    for (auto& b : frame) b = static_cast<uint8_t>(rng() & (yuv::BitDepth(format) > 8 ? 0x3 : 0xff));
    yuv::FrameView view;
    yuv::ViewFrame(format, kWidth, kHeight, frame.data(), frame.size(), &view);
    // Bytes in an output row: depth / 8 is 1 or 2 bytes a sample, so three channels at 16 bits
    // take 1920 * 3 * 2 = 11520.
    const size_t stride = static_cast<size_t>(kWidth) * yuv::OutputChannels(format) * (depth / 8);
    std::vector<uint8_t> out(stride * kHeight);
    const yuv::Colour colour{yuv::Matrix::kBt709, yuv::Range::kLimited};
    for (auto _ : state) {
        if (yuv::ConvertRowsAt(view, colour, depth, 0, kHeight, out.data(), stride) != yuv::Status::kOk)
            state.SkipWithError("conversion refused");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts pixels, not bytes, so that layouts and depths with different frame sizes share one
    // rate.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

// The second macro argument only names the case; the last two reach BM_DeepFrame as format and
// depth.
BENCHMARK_CAPTURE(BM_DeepFrame, yuv420p_8, yuv::PixelFormat::kYuv420p, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv420p_16, yuv::PixelFormat::kYuv420p, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv420p10le_8, yuv::PixelFormat::kYuv420p10, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv420p10le_16, yuv::PixelFormat::kYuv420p10, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, p010le_16, yuv::PixelFormat::kP010, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv422p_8, yuv::PixelFormat::kYuv422p, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, uyvy422_8, yuv::PixelFormat::kUyvy422, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv422p10le_16, yuv::PixelFormat::kYuv422p10, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, v210_16, yuv::PixelFormat::kV210, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, v210_8, yuv::PixelFormat::kV210, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv444p_8, yuv::PixelFormat::kYuv444p, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepFrame, yuv444p10le_16, yuv::PixelFormat::kYuv444p10, 16)->Unit(benchmark::kMillisecond);

}  // namespace
