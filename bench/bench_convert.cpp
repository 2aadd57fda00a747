// The converter's per-frame work: the conversion kernels and the picture save.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <kelimage/KelImage.h>
#include "YuvConvert.h"
#include "YuvFrame.h"
#include "convert.h"
#include "frames.h"

namespace {

using Kernel = CStreamConverter::Kernel;

// Arguments: kernel (0 plain, 1 SSE2, 2 AVX2, 3 scalar table, 4 NEON), frame
// (0 test pattern, 1 random bytes).
void BM_ConvertFrame(benchmark::State& state) {
    const Kernel kernel = static_cast<Kernel>(state.range(0));
    if (!CStreamConverter::KernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    const auto raw = state.range(1) == 0 ? benchframes::PatternFrame() : benchframes::RandomFrame();
    std::vector<unsigned char> rgb(benchframes::kRgbBytes);
    CStreamConverter converter;
    converter.ConvertFrameWith(kernel, raw.data(), rgb.data());  // builds the tables
    for (auto _ : state) {
        converter.ConvertFrameWith(kernel, raw.data(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ConvertFrame)
    ->ArgNames({"kernel", "random"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The row kernels one row (160 groups) at a time, as a converter of any
// frame size calls them, in both layouts. Arguments: kernel (0 scalar,
// 1 SSE2, 2 AVX2, 3 NEON), layout (0 UYVY, 1 YUYV); a frame of random bytes.
void BM_ConvertRows(benchmark::State& state) {
    const auto kernel = lumbrook::yuv::kAllKernels[state.range(0)];
    if (!lumbrook::yuv::KernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    const auto layout = state.range(1) == 0 ? lumbrook::yuv::Layout::kUyvy : lumbrook::yuv::Layout::kYuyv;
    const auto raw = benchframes::RandomFrame();
    std::vector<unsigned char> rgb(benchframes::kRgbBytes);
    constexpr int kRowGroups = benchframes::kWidth / 2;
    for (auto _ : state) {
        for (int row = 0; row < benchframes::kHeight; ++row)
            lumbrook::yuv::ConvertRowWith(kernel, raw.data() + 4 * kRowGroups * row, rgb.data() + 6 * kRowGroups * row,
                                          kRowGroups, layout);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ConvertRows)
    ->ArgNames({"kernel", "yuyv"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The UYVY row kernels on whole frames, row by row, at 320 x 240 and 1080p,
// on the test pattern and on random bytes (whose chroma is spread over all
// (U, V)): the speed must not depend on the data. Beside BM_LibyuvUYVYToRAW
// with the same arguments. Arguments: kernel (0 scalar, 1 SSE2, 2 AVX2,
// 3 NEON), frame (0 pattern, 1 random), size (0 320 x 240, 1 1920 x 1080),
// whole (0 row by row; 1 the frame's rows, which follow one another, as one
// row in one call, as lumbrook converts a frame and as libyuv converts
// contiguous rows).
void BM_KernelFrames(benchmark::State& state) {
    const auto kernel = lumbrook::yuv::kAllKernels[state.range(0)];
    if (!lumbrook::yuv::KernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    const int size = static_cast<int>(state.range(2));
    const int w = benchframes::kSizes[size][0], h = benchframes::kSizes[size][1];
    const auto raw = benchframes::FrameOf(state.range(1) != 0, size);
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    const bool whole = state.range(3) != 0;
    const auto convert = [&] {
        if (whole) {
            lumbrook::yuv::ConvertRowWith(kernel, raw.data(), rgb.data(), w / 2 * h);
            return;
        }
        for (int row = 0; row < h; ++row)
            lumbrook::yuv::ConvertRowWith(kernel, raw.data() + static_cast<size_t>(2 * w) * row,
                                          rgb.data() + static_cast<size_t>(3 * w) * row, w / 2);
    };
    convert();  // the table, if the kernel uses one
    for (auto _ : state) {
        convert();
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_KernelFrames)
    ->ArgNames({"kernel", "random", "size", "whole"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Whole frames of every layout (320 x 240) through ConvertRowsWith, one call
// a frame, so that the time a pixel compares with BM_ConvertRows (kernel 2,
// today's UYVY kernel). Arguments: layout (index into kAllPixelFormats),
// kernel (0 scalar, 1 SSE2, 2 AVX2, 3 NEON), matrix (0 exact, 1 bt709
// limited, 2 bt709 full), frame (0 a smooth pattern: few (U, V), each
// plane's bytes rising along rows and down columns; 1 random bytes).
void BM_ConvertLayouts(benchmark::State& state) {
    using namespace lumbrook::yuv;
    const PixelFormat format = kAllPixelFormats[state.range(0)];
    const lumbrook::yuv::Kernel kernel = kAllKernels[state.range(1)];
    if (!KernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    const Colour colours[] = {Colour{}, Colour{Matrix::kBt709, Range::kLimited}, Colour{Matrix::kBt709, Range::kFull}};
    const Colour colour = colours[state.range(2)];
    const int w = benchframes::kWidth, h = benchframes::kHeight;
    std::vector<unsigned char> frame(FrameBytes(format, w, h));
    std::mt19937 rng(1);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(state.range(3) != 0 ? rng() : i % w / 4 + i / w / 4);
    std::vector<unsigned char> out(static_cast<size_t>(w) * h * OutputChannels(format));
    FrameView view;
    ViewFrame(format, w, h, frame.data(), frame.size(), &view);
    ConvertRowsWith(kernel, view, colour, 0, h, out.data(), static_cast<size_t>(w) * OutputChannels(format));
    for (auto _ : state) {
        ConvertRowsWith(kernel, view, colour, 0, h, out.data(), static_cast<size_t>(w) * OutputChannels(format));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
    state.SetLabel(std::string(PixelFormatName(format)) + " " + MatrixName(colour.matrix) +
                   (colour.matrix == Matrix::kExact ? "" : std::string(" ") + RangeName(colour.range)) +
                   (state.range(3) != 0 ? " random" : " pattern"));
}
BENCHMARK(BM_ConvertLayouts)
    ->ArgNames({"layout", "kernel", "matrix", "random"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The first frame in a process also builds the tables: what that costs.
void BM_BuildTablesAndConvertFirstFrame(benchmark::State& state) {
    const auto raw = benchframes::PatternFrame();
    std::vector<unsigned char> rgb(benchframes::kRgbBytes);
    CStreamConverter converter;
    for (auto _ : state) {
        // The tables are built once a process; time the same amount of
        // ConvertGroup work (one call per U, V pair) plus a frame.
        unsigned char group[4] = {0, 0, 0, 255};
        unsigned char out[6];
        for (int uv = 0; uv < 65536; ++uv) {
            group[0] = static_cast<unsigned char>(uv >> 8);
            group[2] = static_cast<unsigned char>(uv);
            converter.ConvertGroup(group, out);
            benchmark::DoNotOptimize(out);
        }
        converter.ConvertFrame(raw.data(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_BuildTablesAndConvertFirstFrame)->Unit(benchmark::kMicrosecond);

void BM_SaveFramePPM(benchmark::State& state) {
    KelImage* image = AllocKelImagePPM(320, 240);
    std::fill(image->data, image->data + 320 * 240 * 3, 128);
    char name[] = "/tmp/lumbrook-bench-XXXXXX";
    const int fd = mkstemp(name);
    for (auto _ : state) benchmark::DoNotOptimize(SaveKelImagePPM(name, image));
    std::remove(name);
    if (fd >= 0) close(fd);
    FreeKelImage(image);
}
BENCHMARK(BM_SaveFramePPM)->Unit(benchmark::kMicrosecond);

}  // namespace
