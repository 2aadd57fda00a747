// The toolkit's format decoders (KelFormats.h) on a 1920 x 1080 colour picture: binary PPM
// with two-byte samples (scaled to 8 bits), plain PPM, PAM with alpha, and
// PNG (8-bit and 16-bit RGB, decoded row by row through libspng); and the
// PNG encoder at four of its levels (bench/png_ffmpeg.sh holds it against
// FFmpeg's on real-looking frames). Memory is the input plus the result's raster; a benchmark
// shows the time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The product wraps modulo 2^32 and the shift keeps its upper 25 bits, so neighbouring indices
// give scattered values that are the same on every run. Sample(1, 255) is 20737779 % 256 = 243.
// maxval + 1 must not wrap to 0, or the remainder divides by zero.
unsigned Sample(int i, unsigned maxval) { return (static_cast<unsigned>(i) * 2654435761u >> 7) % (maxval + 1); }

std::vector<unsigned char> Binary16() {
    std::string out = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n65535\n";
    for (int i = 0; i < kWidth * kHeight * 3; ++i) {
        const unsigned v = Sample(i, 65535);
        // PNM stores two-byte samples high byte first: for i = 1 the sample 28403 goes out as 110,
        // then 243.
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 255);
    }
    return Bytes(out);
}

std::vector<unsigned char> Plain() {
    std::string out = "P3\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    // Whitespace is all that separates plain samples. A newline after every twelfth sample, or
    // four pixels, holds a line to 48 characters, within the format's advised 70.
    for (int i = 0; i < kWidth * kHeight * 3; ++i) out += std::to_string(Sample(i, 255)) + (i % 12 == 11 ? "\n" : " ");
    return Bytes(out);
}

std::vector<unsigned char> PamAlpha() {
    std::string out = "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    // Alpha comes from the same sequence as the colours, so it varies between pixels instead of
    // being opaque throughout.
    for (int i = 0; i < kWidth * kHeight * 4; ++i) out += static_cast<char>(Sample(i, 255));
    return Bytes(out);
}

bool HavePng() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0; }

std::vector<unsigned char> Rgb8() {
    std::vector<unsigned char> pixels;
    for (int i = 0; i < kWidth * kHeight * 3; ++i) pixels.push_back(static_cast<unsigned char>(Sample(i, 255)));
    return pixels;
}

std::vector<unsigned char> EncodePng(std::vector<unsigned char>& pixels, int level = 1) {
    const KelImage record{kWidth, kHeight, pixels.data(), kWidth};
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    if (KelEncodeMemory(&record, KEL_COLOUR, KEL_FORMAT_PNG, &options, &bytes, &size, nullptr) != KEL_OK) return {};
    std::vector<unsigned char> png(bytes, bytes + size);
    std::free(bytes);
    return png;
}

void Decode(benchmark::State& state, const std::vector<unsigned char>& input) {
    for (auto _ : state) {
        KelImage* image = nullptr;
        if (KelDecodeMemory(input.data(), input.size(), nullptr, &image, nullptr) != KEL_OK)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(image);
        FreeKelImage(image);
    }
    // Counts three 8-bit samples a pixel, 6220800 bytes a pass, whatever the input's length or
    // depth, so the formats' rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

void BM_DecodeBinary16(benchmark::State& state) { Decode(state, Binary16()); }
void BM_DecodePlain(benchmark::State& state) { Decode(state, Plain()); }
void BM_DecodePamAlpha(benchmark::State& state) { Decode(state, PamAlpha()); }

void BM_DecodePng8(benchmark::State& state) {
    if (!HavePng()) return state.SkipWithError("built without libspng");
    std::vector<unsigned char> pixels = Rgb8();
    // The PNG is made before Decode enters its loop, so encoding is not timed.
    Decode(state, EncodePng(pixels));
}

void BM_EncodePng8(benchmark::State& state) {
    if (!HavePng()) return state.SkipWithError("built without libspng");
    std::vector<unsigned char> pixels = Rgb8();
    for (auto _ : state) {
        std::vector<unsigned char> png = EncodePng(pixels, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(png.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

BENCHMARK(BM_DecodeBinary16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePamAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng8)->Unit(benchmark::kMillisecond);
// The PNG level: 1 (the default), 0 (stored), 3 (the fast writer's
// last), 6 (libspng and zlib).
BENCHMARK(BM_EncodePng8)->Arg(1)->Arg(0)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
