// Pictures decoded by the toolkit's formats (KelFormats.h) into plain
// values, for the tests that compare them.
#ifndef LUMBROOK_TEST_PICTURE_SUPPORT_H
#define LUMBROOK_TEST_PICTURE_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include "TestSupport.h"

namespace testsupport {

inline bool HavePng() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0; }

// A decoded picture, copied out of its record.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 1;
    std::vector<unsigned char> pixels;
};

inline Picture FromRecord(const KelImage* record, KelKind kind) {
    Picture image;
    image.width = record->width;
    image.height = record->height;
    image.channels = static_cast<int>(kind);
    image.pixels.assign(record->data, record->data + static_cast<size_t>(record->width) * kind * record->height);
    return image;
}

// What the input was, as the tool names it: "binary PGM", "plain PPM", "PAM", "PNG".
inline std::string Label(const KelPictureInfo& info) {
    const std::string name = KelFormatName(info.format);
    if (info.format == KEL_FORMAT_PAM || info.format == KEL_FORMAT_PNG || info.format == KEL_FORMAT_TIFF) return name;
    return (info.plain ? "plain " : "binary ") + name;
}

struct Decoded {
    Picture image;
    std::string kind;
    uint32_t maxval = 0;
    bool alphaDropped = false;
    KelStatus status = KEL_OK;
};

// KelDecodeMemory: "" or the reason (never empty on failure).
inline std::string Decode(const Bytes& bytes, Decoded* out, uint64_t maxPixels = uint64_t{1} << 28) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.maxPixels = maxPixels;
    KelImage* record = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    out->status = KelDecodeMemory(bytes.data(), bytes.size(), &options, &record, &info);
    out->kind = Label(info);
    out->maxval = info.maxval;
    out->alphaDropped = info.alphaDropped;
    if (out->status != KEL_OK) return info.reason[0] != '\0' ? info.reason : KelStatusText(out->status);
    out->image = FromRecord(record, info.kind);
    FreeKelImage(record);
    return "";
}

inline Decoded DecodeFile(const std::string& path) {
    Decoded decoded;
    Decode(ReadFile(path), &decoded);
    return decoded;
}

// A PNG chunk of `type` and `data`, its length and CRC made here.
inline Bytes PngChunk(const char* type, const Bytes& data) {
    Bytes chunk = {static_cast<unsigned char>(data.size() >> 24), static_cast<unsigned char>(data.size() >> 16),
                   static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size())};
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<unsigned char>(type[i]));
    chunk.insert(chunk.end(), data.begin(), data.end());
    uint32_t crc = 0xffffffffu;
    for (size_t i = 4; i < chunk.size(); ++i) {
        crc ^= chunk[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<unsigned char>(crc >> shift));
    return chunk;
}

}  // namespace testsupport

#endif  // LUMBROOK_TEST_PICTURE_SUPPORT_H
