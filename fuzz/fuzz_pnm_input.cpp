// Fuzz entry point for the PNM readers: the input bytes become a file that
// both readers load. Built with libFuzzer by run-fuzzer.sh, and with
// replay_main.cpp in every normal build.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KelImage.h"

namespace {

// Scratch files for the whole run, made on first use and removed at exit.
struct Scratch {
    char input[4096] = "";
    char saved[4096] = "";
    ~Scratch() {
        if (input[0] != '\0') ::unlink(input);
        if (saved[0] != '\0') ::unlink(saved);
    }
} scratch;

void MakeScratch(char* out, size_t capacity) {
    const char* base = std::getenv("TMPDIR");
    std::snprintf(out, capacity, "%s/pnm-fuzz-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
    const int fd = ::mkstemp(out);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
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

    if (bytes > (1u << 20)) return;
    if (save(scratch.saved, image) != 0) std::abort();
    KelImage* again = load(scratch.saved);
    if (again == nullptr || again->width != image->width || again->height != image->height ||
        std::memcmp(again->data, image->data, bytes) != 0) {
        std::abort();
    }
    FreeKelImage(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (scratch.input[0] == '\0') {
        MakeScratch(scratch.input, sizeof scratch.input);
        MakeScratch(scratch.saved, sizeof scratch.saved);
    }
    const char* path = scratch.input;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();

    KelImage* grey = LoadKelImagePGM(path);
    CheckImage(grey, 1, SaveKelImagePGM, LoadKelImagePGM);
    FreeKelImage(grey);
    KelImage* colour = LoadKelImagePPM(path);
    CheckImage(colour, 3, SaveKelImagePPM, LoadKelImagePPM);
    FreeKelImage(colour);
    return 0;
}
