/*
 * Encodes pixels in memory as PNG through KelEncodeMemory, which writes the buffer and size
 * straight into the caller's EncodedPng.
 */
#include "PngPicture.h"

#include <cstdlib>

namespace streams {

bool HavePng() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0; }

bool EncodePng(const unsigned char* pixels, int32_t width, int32_t height, KelKind kind, int level, EncodedPng* png,
               std::string* error) {
    // The same EncodedPng can be passed again: its old buffer is freed first, so bytes must start
    // null or heap-allocated.
    std::free(png->bytes);
    png->bytes = nullptr;
    png->size = 0;
    // The encoder only reads the record it is given.
    const KelImage record{width, height, const_cast<unsigned char*>(pixels), width};
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    KelPictureInfo report;
    if (KelEncodeMemory(&record, kind, KEL_FORMAT_PNG, &options, &png->bytes, &png->size, &report) == KEL_OK) return true;
    *error = report.reason;
    return false;
}

}  // namespace streams
