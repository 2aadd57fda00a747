// Reading PNM files: stream-sized and 1920 x 1080 colour and grey pictures
// (raster in one block), and headers that are nearly all comment lines (byte by byte).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <kelimage/KelImage.h>

namespace {

// A scratch file holding `bytes`, removed when the object goes.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& bytes) {
        const int fd = ::mkstemp(name_);
        if (fd < 0) std::abort();
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
    }
    ~ScratchFile() { ::unlink(name_); }
    const char* path() const { return name_; }

private:
    char name_[32] = "/tmp/lumbrook-bench-XXXXXX";
};

std::string Picture(const char* magic, int width, int height, int channels, const std::string& comments = "") {
    std::string bytes = std::string(magic) + "\n" + comments + std::to_string(width) + " " + std::to_string(height) +
                        "\n255\n";
    for (int i = 0; i < width * height * channels; ++i) bytes += static_cast<char>(i * 31);
    return bytes;
}

// Reads a width x height picture of the given kind, `state.range(0)` x
// `state.range(1)`: the stream's frame size and a 1920 x 1080 picture.
template <bool Colour>
void BM_Load(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int channels = Colour ? 3 : 1;
    const ScratchFile file(Picture(Colour ? "P6" : "P5", width, height, channels));
    for (auto _ : state) {
        KelImage* image = Colour ? LoadKelImagePPM(file.path()) : LoadKelImagePGM(file.path());
        benchmark::DoNotOptimize(image);
        FreeKelImage(image);
    }
    state.SetBytesProcessed(state.iterations() * width * height * channels);
}
BENCHMARK_TEMPLATE(BM_Load, true)->Name("BM_LoadKelImagePPM")->Args({320, 240})->Args({1920, 1080});
BENCHMARK_TEMPLATE(BM_Load, false)->Name("BM_LoadKelImagePGM")->Args({320, 240})->Args({1920, 1080});

// Header cost alone: `state.range(0)` comment lines of 40 bytes before a
// 1 x 1 picture. Time should grow in proportion to the header's length.
void BM_LoadKelImagePGM_CommentLines(benchmark::State& state) {
    std::string comments;
    for (int64_t i = 0; i < state.range(0); ++i) comments += "# a comment line of forty bytes.........\n";
    const ScratchFile file(Picture("P5", 1, 1, 1, comments));
    for (auto _ : state) {
        KelImage* image = LoadKelImagePGM(file.path());
        benchmark::DoNotOptimize(image);
        FreeKelImage(image);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(comments.size()));
}
BENCHMARK(BM_LoadKelImagePGM_CommentLines)->Arg(1000)->Arg(100000);

}  // namespace
