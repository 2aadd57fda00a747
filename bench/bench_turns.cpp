// The lossless quarter turn: its tiled walk (Turns.h) against the plain
// loop that takes each result row's pixels down a source column, one
// thread, into a buffer made once; and the banded turn of the core.
// Arguments: bytes a pixel (1 grey, 3 colour, 2 and 6 their 16-bit forms),
// then the source's width and height.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kelimage/KelImageCore.h>
#include "Turns.h"

namespace {

using kelimage_internal::MoveSource;

struct Pictures {
    std::vector<unsigned char> source, result;
    MoveSource move;

    explicit Pictures(const benchmark::State& state) {
        const size_t px = static_cast<size_t>(state.range(0));
        const int32_t w = static_cast<int32_t>(state.range(1)), h = static_cast<int32_t>(state.range(2));
        source.resize(static_cast<size_t>(w) * h * px);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 4099);
        result.assign(source.size(), 0);
        move = {source.data(), w, h, static_cast<size_t>(w) * px, px};
    }
};

void Count(benchmark::State& state, const Pictures& p) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p.move.width) * p.move.height);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.source.size()));
}

void BM_QuarterTurnTiled(benchmark::State& state) {
    Pictures p(state);
    for (auto _ : state) {
        kelimage_internal::TurnRows(p.move, 1, 0, p.move.width, p.result.data());
        benchmark::DoNotOptimize(p.result.data());
        benchmark::ClobberMemory();
    }
    Count(state, p);
}

// The plain clockwise turn: result row y, pixel x is source row h - 1 - x,
// pixel y; each pixel moved as a copy of a fixed size.
template <size_t P>
void PlainTurn(const MoveSource& s, unsigned char* out) {
    const int32_t outW = s.height;
    for (int32_t y = 0; y < s.width; ++y)
        for (int32_t x = 0; x < outW; ++x, out += P)
            std::memcpy(out, s.data + static_cast<size_t>(s.height - 1 - x) * s.rowBytes + static_cast<size_t>(y) * P, P);
}

void BM_QuarterTurnPlain(benchmark::State& state) {
    Pictures p(state);
    for (auto _ : state) {
        switch (p.move.pixelBytes) {
            case 1: PlainTurn<1>(p.move, p.result.data()); break;
            case 2: PlainTurn<2>(p.move, p.result.data()); break;
            case 3: PlainTurn<3>(p.move, p.result.data()); break;
            default: PlainTurn<6>(p.move, p.result.data()); break;
        }
        benchmark::DoNotOptimize(p.result.data());
        benchmark::ClobberMemory();
    }
    Count(state, p);
}

void TurnSizes(benchmark::internal::Benchmark* b) {
    for (int64_t px : {1, 3, 2, 6}) {
        b->Args({px, 1920, 1080});
        b->Args({px, 7680, 4320});
    }
}
BENCHMARK(BM_QuarterTurnTiled)->Apply(TurnSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarterTurnPlain)->Apply(TurnSizes)->Unit(benchmark::kMillisecond);

// KelTurnBands of a 1920 x 1080 colour picture by range(0) quarter turns
// on range(1) jobs (0: one a core), timed by the wall clock, with the
// mirror of the same picture beside it.
void BM_TurnBandsPPM(benchmark::State& state) {
    KelImage* source = nullptr;
    if (KelAllocImage(KEL_COLOUR, 1920, 1080, &source) != KEL_OK) return state.SkipWithError("no memory");
    std::memset(source->data, 9, static_cast<size_t>(1920) * 1080 * 3);
    const KelBands bands = {sizeof(KelBands), static_cast<int>(state.range(1)), 0};
    for (auto _ : state) {
        KelImage* out = nullptr;
        const KelStatus status = state.range(0) < 0 ? KelMirrorBands(source, KEL_COLOUR, &bands, &out)
                                                    : KelTurnBands(source, KEL_COLOUR, static_cast<int>(state.range(0)),
                                                                   &bands, &out);
        if (status != KEL_OK) state.SkipWithError("turn failed");
        benchmark::DoNotOptimize(out->data);
        FreeKelImage(out);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{1920} * 1080);
}
BENCHMARK(BM_TurnBandsPPM)
    ->ArgsProduct({{1, 2, 3, -1}, {1, 0}})
    ->ArgNames({"turns", "jobs"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
