// Whether the toolkit writes PNG and JPEG, and a PNG encoded whole by the
// toolkit's writer.
#ifndef KELIMAGE_CLI_PNG_PICTURE_H
#define KELIMAGE_CLI_PNG_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <kelimage/KelFormats.h>

namespace kelcapture_internal {

// Whether the toolkit was built with PNG; with JPEG.
bool HavePng();
bool HaveJpeg();

// A PNG made by the toolkit's encoder, freed with the object.
struct EncodedPng {
    EncodedPng() = default;
    EncodedPng(const EncodedPng&) = delete;
    EncodedPng& operator=(const EncodedPng&) = delete;
    EncodedPng(EncodedPng&& other) noexcept : bytes(other.bytes), size(other.size) { other.bytes = nullptr; }
    ~EncodedPng() { std::free(bytes); }
    unsigned char* bytes = nullptr;
    size_t size = 0;
};

// `pixels` (width x height, grey or RGB as `kind` says, rows packed) as a
// PNG at zlib level `level` in *png (its old bytes released). False with the
// toolkit's reason in `error`.
bool EncodePng(const unsigned char* pixels, int32_t width, int32_t height, KelKind kind, int level, EncodedPng* png,
               std::string* error);

}  // namespace kelcapture_internal

#endif  // KELIMAGE_CLI_PNG_PICTURE_H
