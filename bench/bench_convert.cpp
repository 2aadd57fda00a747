// The converter's per-frame work: the conversion kernel and the picture save.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "KelImage.h"
#include "convert.h"

namespace {

std::vector<unsigned char> RandomFrame() {
    std::vector<unsigned char> raw(CStreamConverter::kFrameBytes);
    std::mt19937 rng(7);
    for (auto& b : raw) b = static_cast<unsigned char>(rng());
    return raw;
}

void BM_ConvertFramePlain(benchmark::State& state) {
    const auto raw = RandomFrame();
    std::vector<unsigned char> rgb(CStreamConverter::kFrameWidth * CStreamConverter::kFrameHeight * 3);
    CStreamConverter converter;
    for (auto _ : state) {
        converter.ConvertFrame(raw.data(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ConvertFramePlain);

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
BENCHMARK(BM_SaveFramePPM);

}  // namespace
