#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include <kelimage/KelWorkers.h>

namespace {

// A 1920 x 1080 picture with a gradient in every channel, so that no pixel
// is the key colour by accident.
KelImage* FullHd(bool colour) {
    const int w = 1920, h = 1080;
    KelImage* image = colour ? AllocKelImagePPM(w, h) : AllocKelImage(w, h);
    const int channels = colour ? 3 : 1;
    // Rows are packed without padding and values stay within 0 to 127. At x = 100, y = 20 the
    // channels' sums 140, 190 and 240 are masked to 12, 62 and 112.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < channels; ++k)
                image->data[(static_cast<size_t>(y) * w + x) * channels + k] =
                    static_cast<unsigned char>((x + 2 * y + 50 * k) & 127);
    return image;
}

// Counts the result's pixels, not the source's, so a turn that enlarges the canvas is rated by the
// pixels it produces.
void SetPixels(benchmark::State& state, const KelImage* result) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(result->width) * result->height);
    state.counters["canvas_w"] = result->width;
    state.counters["canvas_h"] = result->height;
}

void BM_RotatePPM(benchmark::State& state) {
    KelImage* source = FullHd(true);
    const int degrees = static_cast<int>(state.range(0));
    KelImage* last = nullptr;
    for (auto _ : state) {
        // The first pass hands over null, so FreeKelImage has to accept it; later passes free the
        // previous result within the timing.
        FreeKelImage(last);
        last = RotatePPMImage(source, degrees);
        benchmark::DoNotOptimize(last->data);
    }
    SetPixels(state, last);
    FreeKelImage(last);
    FreeKelImage(source);
}
BENCHMARK(BM_RotatePPM)->Arg(30)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond);

// The turn by 30 degrees in bands: range(0) jobs (0: one a core), timed
// by the wall clock.
void BM_RotateBandsPPM(benchmark::State& state) {
    KelImage* source = FullHd(true);
    const KelBands bands = {sizeof(KelBands), static_cast<int>(state.range(0)), 0};
    KelImage* last = nullptr;
    for (auto _ : state) {
        FreeKelImage(last);
        if (KelRotateBands(source, KEL_COLOUR, 30, &bands, &last) != KEL_OK) state.SkipWithError("rotate failed");
        benchmark::DoNotOptimize(last->data);
    }
    SetPixels(state, last);
    FreeKelImage(last);
    FreeKelImage(source);
}
BENCHMARK(BM_RotateBandsPPM)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline of the rotate's in-process goal: a new record of the canvas
// size filled by one memcpy, as the rotate makes and fills its canvas.
void BM_CanvasCopyPPM(benchmark::State& state) {
    int32_t w = 0, h = 0;
    RotatedCanvasSize(static_cast<int>(state.range(0)), 1920, 1080, &w, &h);
    const std::vector<unsigned char> canvas(static_cast<size_t>(w) * h * 3, 7);
    KelImage* last = nullptr;
    for (auto _ : state) {
        FreeKelImage(last);
        // Allocating inside the loop charges the baseline for a new canvas in each pass; the
        // memcpy needs a raster of w * h * 3 packed bytes.
        last = AllocKelImagePPM(w, h);
        std::memcpy(last->data, canvas.data(), canvas.size());
        benchmark::DoNotOptimize(last->data);
    }
    SetPixels(state, last);
    FreeKelImage(last);
}
// The angles repeat those of BM_RotatePPM, giving each turn a baseline of its own canvas size;
// change both lists together.
BENCHMARK(BM_CanvasCopyPPM)->Arg(30)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_RotatePGM(benchmark::State& state) {
    KelImage* source = FullHd(false);
    KelImage* last = nullptr;
    for (auto _ : state) {
        FreeKelImage(last);
        last = RotatePGMImage(source, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(last->data);
    }
    SetPixels(state, last);
    FreeKelImage(last);
    FreeKelImage(source);
}
BENCHMARK(BM_RotatePGM)->Arg(30)->Unit(benchmark::kMillisecond);

template <bool Colour>
void BM_Mirror(benchmark::State& state) {
    KelImage* source = FullHd(Colour);
    KelImage* last = nullptr;
    for (auto _ : state) {
        FreeKelImage(last);
        // Colour also chose the source's channel count, so the function matches the raster it
        // reads.
        last = Colour ? MirrorImagePPM(source) : MirrorImagePGM(source);
        benchmark::DoNotOptimize(last->data);
    }
    SetPixels(state, last);
    FreeKelImage(last);
    FreeKelImage(source);
}
BENCHMARK_TEMPLATE(BM_Mirror, true)->Name("BM_MirrorPPM")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Mirror, false)->Name("BM_MirrorPGM")->Unit(benchmark::kMillisecond);

void BM_CropImage(benchmark::State& state) {
    KelImage* source = FullHd(false);
    for (auto _ : state) {
        // With both corners counted, as kelimage_floor counts them, the crop is 1379 - 100 + 1 =
        // 1280 by 819 - 100 + 1 = 720 pixels.
        KelImage* crop = CropImage(source, 100, 100, 1379, 819);
        benchmark::DoNotOptimize(crop->data);
        FreeKelImage(crop);
    }
    FreeKelImage(source);
}
BENCHMARK(BM_CropImage)->Unit(benchmark::kMillisecond);

// What each banded call given 0 jobs pays to count its workers (the
// affinity mask at each call, the cgroup quota once), against a small
// banded mirror of 64 x 64 on one job and on the default count.
void BM_DefaultJobs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(KelDefaultJobs());
}
BENCHMARK(BM_DefaultJobs)->Unit(benchmark::kMicrosecond);

void BM_SmallMirrorBands(benchmark::State& state) {
    KelImage* source = AllocKelImagePPM(64, 64);
    std::memset(source->data, 7, 64 * 64 * 3);
    const KelBands bands = {sizeof(KelBands), static_cast<int>(state.range(0)), 0};
    for (auto _ : state) {
        KelImage* out = nullptr;
        if (KelMirrorBands(source, KEL_COLOUR, &bands, &out) != KEL_OK) state.SkipWithError("mirror failed");
        FreeKelImage(out);
    }
    FreeKelImage(source);
}
BENCHMARK(BM_SmallMirrorBands)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The banded mirror on one job by the bytes a pixel of its kind (1: grey,
// 2: grey of 16-bit samples, 3: colour, 6: colour of 16-bit samples) of a
// 1920 x 1080 picture: the 16-bit moves against the 8-bit ones, bytes a
// second comparable across kinds.
void BM_MirrorKinds(benchmark::State& state) {
    const KelKind kind = static_cast<KelKind>(state.range(0));
    KelImage* source = nullptr;
    const bool deep = kind == KEL_GREY16 || kind == KEL_COLOUR16;
    if (KelAllocImageMaxval(kind, deep ? 65535 : 255, 1920, 1080, &source) != KEL_OK) {
        state.SkipWithError("no source");
        return;
    }
    const size_t bytes = size_t{1920} * 1080 * kind;
    for (size_t i = 0; i < bytes; ++i) source->data[i] = static_cast<unsigned char>(i * 7);
    const KelBands bands = {sizeof(KelBands), 1, 0};
    for (auto _ : state) {
        KelImage* out = nullptr;
        if (KelMirrorBands(source, kind, &bands, &out) != KEL_OK) state.SkipWithError("mirror failed");
        benchmark::DoNotOptimize(out->data);
        FreeKelImage(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    FreeKelImage(source);
}
BENCHMARK(BM_MirrorKinds)->Arg(KEL_GREY)->Arg(KEL_GREY16)->Arg(KEL_COLOUR)->Arg(KEL_COLOUR16)->Unit(benchmark::kMillisecond);

}  // namespace
