// Fuzz entry point for the PNM readers: the input bytes become a file that
// both readers load. Built with libFuzzer by run-fuzzer.sh, and with
// replay_main.cpp in every normal build.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>

namespace {

// Scratch files for the whole run, made on first use. They live in memory
// (memfd, opened by the readers through /proc/self/fd) so that the run is
// not bound by the disk; where that is not available, in TMPDIR, removed at
// exit.
struct Scratch {
    char input[4096] = "";
    char saved[4096] = "";
    bool onDisk = false;
    ~Scratch() {
        if (onDisk) {
            ::unlink(input);
            ::unlink(saved);
        }
    }
} scratch;

void MakeScratch(char* out, size_t capacity) {
    const int memfd = ::memfd_create("pnm-fuzz", 0);
    if (memfd >= 0) {
        std::snprintf(out, capacity, "/proc/self/fd/%d", memfd);
        return;
    }
    const char* base = std::getenv("TMPDIR");
    std::snprintf(out, capacity, "%s/pnm-fuzz-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
    const int fd = ::mkstemp(out);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
    scratch.onDisk = true;
}

// Checks a record a reader returned: sane fields, every pixel byte readable
// (and used, for tools that track uninitialised memory), and, for small
// images, that saving it and reading it back gives the same record.
void CheckImage(const KelImage* image, int channels, int (*save)(const char*, const KelImage*),
                KelImage* (*load)(const char*)) {
    if (image == nullptr) return;
    if (image->width < 0 || image->height < 0 || image->stride != image->width || image->data == nullptr) std::abort();
    const size_t bytes = static_cast<size_t>(image->width) * channels * image->height;
    unsigned sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += image->data[i];
    volatile unsigned sink = sum;
    (void)sink;

    if (bytes > (64u << 10)) return;
    if (save(scratch.saved, image) != 0) std::abort();
    KelImage* again = load(scratch.saved);
    if (again == nullptr || again->width != image->width || again->height != image->height ||
        std::memcmp(again->data, image->data, bytes) != 0) {
        std::abort();
    }
    FreeKelImage(again);
}

// An upper bound of the raster bytes the header of `data` can ask for. Each
// size a reader accepts is the value of a whole run of decimal digits of at
// most INT32_MAX, so three times the product of the two largest such runs
// bounds any raster. Loose (digits in a comment or the raster count too),
// but never too low.
uint64_t RasterBound(const uint8_t* data, size_t size) {
    uint64_t largest = 0;
    uint64_t second = 0;
    for (size_t i = 0; i < size;) {
        if (data[i] < '0' || data[i] > '9') {
            ++i;
            continue;
        }
        uint64_t value = 0;
        for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
            if (value <= INT32_MAX) value = value * 10 + (data[i] - '0');
        }
        if (value > INT32_MAX) continue;  // refused before any allocation
        if (value > largest) {
            second = largest;
            largest = value;
        } else if (value > second) {
            second = value;
        }
    }
    return 3 * largest * second;
}

// Headers asking for more than this are left out: the reader would spend its
// time clearing gigabytes for a short file, which is what it is meant to do
// and tells nothing about the parser.
constexpr uint64_t kMaxRasterBytes = 1u << 20;

// The core reader on the same bytes from memory: with a short raster kept
// it must give what the path reader gave (`expected`, null when that one
// refused the input), and by default either that same image or a status.
void CheckCore(const uint8_t* data, size_t size, KelKind kind, const KelImage* expected) {
    KelLoadOptions options{sizeof(KelLoadOptions), kind, 0, true};
    KelImage* kept = nullptr;
    const KelStatus status = KelLoadMemory(data, size, &options, &kept, nullptr);
    const bool made = status == KEL_OK || status == KEL_SHORT_RASTER;
    if (made != (expected != nullptr) || (kept != nullptr) != made) std::abort();
    const size_t bytes = made ? static_cast<size_t>(expected->width) * kind * expected->height : 0;
    if (made && (kept->width != expected->width || kept->height != expected->height ||
                 std::memcmp(kept->data, expected->data, bytes) != 0))
        std::abort();
    FreeKelImage(kept);

    options.keepShortRaster = false;
    KelImage* strict = nullptr;
    const KelStatus strictStatus = KelLoadMemory(data, size, &options, &strict, nullptr);
    if ((strictStatus == KEL_OK) != (status == KEL_OK) || (strict != nullptr) != (strictStatus == KEL_OK)) std::abort();
    if (strict != nullptr && std::memcmp(strict->data, expected->data, bytes) != 0) std::abort();
    FreeKelImage(strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (RasterBound(data, size) > kMaxRasterBytes) return 0;
    if (scratch.input[0] == '\0') {
        MakeScratch(scratch.input, sizeof scratch.input);
        MakeScratch(scratch.saved, sizeof scratch.saved);
    }
    const char* path = scratch.input;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();

    // The path readers print their failures; the fuzzer does not look.
    KelImage* grey = LoadKelImagePGM(path);
    CheckImage(grey, 1, SaveKelImagePGM, LoadKelImagePGM);
    CheckCore(data, size, KEL_GREY, grey);
    FreeKelImage(grey);
    KelImage* colour = LoadKelImagePPM(path);
    CheckImage(colour, 3, SaveKelImagePPM, LoadKelImagePPM);
    CheckCore(data, size, KEL_COLOUR, colour);
    FreeKelImage(colour);
    return 0;
}
