// The image store: allocation and release of the record, and PGM / PPM
// output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "KelImage.h"
#include "ToolkitInternal.h"

using kelimage_internal::RasterBytes;

namespace {

KelImage* AllocRecord(int32_t width, int32_t height, int channels, const char* name) {
    const int64_t bytes = RasterBytes(width, height, channels);
    KelImage* image = nullptr;
    if (bytes >= 0) image = static_cast<KelImage*>(std::malloc(sizeof(KelImage)));
    if (image == nullptr) {
        std::printf("%s: no memory\n", name);
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->stride = width;
    // An empty picture still gets a buffer of its own, so that data is never
    // null in a valid record.
    image->data = static_cast<unsigned char*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1));
    if (image->data == nullptr) {
        std::printf("%s: no memory\n", name);
        std::free(image);
        return nullptr;
    }
    return image;
}

int SaveRecord(const char* path, const KelImage* image, const char* magic, int channels,
               const char* name) {
    FILE* file = image != nullptr ? std::fopen(path, "wb") : nullptr;
    if (file == nullptr) {
        std::printf("%s: can't save %s\n", name, path);
        return 1;
    }
    const size_t bytes = static_cast<size_t>(image->width) * channels * image->height;
    bool ok = std::fprintf(file, "%s\n%d %d\n%d\n", magic, image->width, image->height, 255) > 0;
    ok = ok && std::fwrite(image->data, 1, bytes, file) == bytes;
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) {
        std::printf("%s: can't save %s\n", name, path);
        return 1;
    }
    return 0;
}

}  // namespace

KelImage* AllocKelImage(int32_t width, int32_t height) {
    return AllocRecord(width, height, 1, "AllocKelImage");
}

KelImage* AllocKelImagePPM(int32_t width, int32_t height) {
    return AllocRecord(width, height, 3, "AllocKelImagePPM");
}

void FreeKelImage(KelImage* image) {
    if (image == nullptr) return;
    std::free(image->data);
    std::free(image);
}

int SaveKelImagePGM(const char* path, const KelImage* image) {
    return SaveRecord(path, image, "P5", 1, "SaveKelImagePGM");
}

int SaveKelImagePPM(const char* path, const KelImage* image) {
    return SaveRecord(path, image, "P6", 3, "SaveKelImagePPM");
}

