/*
 * Hands packed pixels to the toolkit's in-memory encoder through one shared routine that takes the
 * format and its options, and reads from the toolkit's bit mask, one bit for each format, whether
 * PNG and JPEG were built in.
 */
#include "PngPicture.h"

#include <cstdlib>

namespace kelcapture_internal {
namespace {

bool Built(KelFormat format) { return (KelFormatsBuilt() & (1u << format)) != 0; }

bool Encode(const unsigned char* pixels, int32_t width, int32_t height, KelKind kind, KelFormat format,
            const KelEncodeOptions& options, EncodedPng* picture, std::string* error) {
    // The old bytes are freed and the pointer cleared before encoding, so a reused picture doesn't
    // leak and its destructor can't free the same bytes again.
    std::free(picture->bytes);
    picture->bytes = nullptr;
    picture->size = 0;
    // The encoder only reads the record it is given.
    const KelImage record{width, height, const_cast<unsigned char*>(pixels), width};
    KelPictureInfo report = KelDefaultPictureInfo();
    if (KelEncodeMemory(&record, kind, format, &options, &picture->bytes, &picture->size, &report) == KEL_OK)
        return true;
    *error = report.reason;
    return false;
}

}  // namespace

bool HavePng() { return Built(KEL_FORMAT_PNG); }

bool HaveJpeg() { return Built(KEL_FORMAT_JPEG); }

bool EncodePng(const unsigned char* pixels, int32_t width, int32_t height, KelKind kind, int level, EncodedPng* png,
               std::string* error) {
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    return Encode(pixels, width, height, kind, KEL_FORMAT_PNG, options, png, error);
}

}  // namespace kelcapture_internal
