// The downscalers on a full-HD picture: to 320 x 180 (whole ratio 6) and
// fitted into a 256 square (ratio 7.5, shared rows and columns).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

// Smooth gradients with some noise, roughly the spread of a photograph's
// blocks; one in 64 colour pixels is the key colour.
KelImage* MakePicture(int channels) {
    KelImage* image =
        channels == 1 ? AllocKelImage(kWidth, kHeight) : AllocKelImagePPM(kWidth, kHeight);
    std::mt19937 rng(11);
    unsigned char* p = image->data;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const int noise = static_cast<int>(rng() % 17) - 8;
            for (int c = 0; c < channels; ++c) {
                const int base = (x * (c + 1) / 9 + y * (3 - c) / 5) % 240;
                *p++ = static_cast<unsigned char>(base + 8 + noise);
            }
            if (channels == 3 && rng() % 64 == 0) {
                p[-3] = kKeyColour[0];
                p[-2] = kKeyColour[1];
                p[-1] = kKeyColour[2];
            }
        }
    }
    return image;
}

template <KelImage* (*Resize)(const KelImage*, int32_t, int32_t), int Channels>
void BM_Resize(benchmark::State& state) {
    KelImage* source = MakePicture(Channels);
    const int32_t width = static_cast<int32_t>(state.range(0));
    const int32_t height = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        KelImage* out = Resize(source, width, height);
        benchmark::DoNotOptimize(out->data);
        FreeKelImage(out);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    FreeKelImage(source);
}

// The grey median in bands: range(2) jobs (0: one a core), timed by the
// wall clock.
void BM_ResizeBandsGrey(benchmark::State& state) {
    KelImage* source = MakePicture(1);
    const KelBands bands = {sizeof(KelBands), static_cast<int>(state.range(2)), 0};
    for (auto _ : state) {
        KelImage* out = nullptr;
        if (KelResizeBands(source, KEL_GREY, KEL_RESIZE_MEDIAN, static_cast<int32_t>(state.range(0)),
                           static_cast<int32_t>(state.range(1)), &bands, &out) != KEL_OK)
            state.SkipWithError("resize failed");
        benchmark::DoNotOptimize(out->data);
        FreeKelImage(out);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    FreeKelImage(source);
}
BENCHMARK(BM_ResizeBandsGrey)
    ->Name("ResizeBandsMedianGrey/1920x1080")
    ->Args({320, 180, 0})
    ->Args({320, 180, 1})
    ->Args({320, 180, 2})
    ->Args({320, 180, 4})
    ->Args({320, 180, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline of the downscalers' in-process goal: one plain read of the
// source, summed eight bytes at a time.
template <int Channels>
void BM_ReadSource(benchmark::State& state) {
    KelImage* source = MakePicture(Channels);
    const size_t bytes = static_cast<size_t>(kWidth) * kHeight * Channels;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, source->data + i, 8);
            sum += word;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    FreeKelImage(source);
}
BENCHMARK(BM_ReadSource<1>)->Name("ReadSource/grey/1920x1080")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSource<3>)->Name("ReadSource/colour/1920x1080")->Unit(benchmark::kMillisecond);

void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({320, 180})->Args({256, 0})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Resize<ResizeMedianPGM, 1>)->Name("ResizeMedianPGM/1920x1080")->Apply(Sizes);
BENCHMARK(BM_Resize<ResizeMedianPPM, 3>)->Name("ResizeMedianPPM/1920x1080")->Apply(Sizes);
BENCHMARK(BM_Resize<ResizeMeanPPM, 3>)->Name("ResizeMeanPPM/1920x1080")->Apply(Sizes);

}  // namespace
