// Pictures of 16-bit samples written out: PGM, PPM and PAM with their
// maxval and two bytes a sample, most significant first (netpbm's order),
// and PNG of bit depth 16. The records hold the samples in the host's
// order; each row is put into the file's order on its way out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FormatsInternal.h"
#include "ToolkitInternal.h"

namespace kelimage_internal {
namespace {

// Reads errno, so it must run straight after the failed write, before another library call can
// change it. A zero errno means the sink gave no cause and is reported as EIO; ENOMEM alone
// becomes KEL_NO_MEMORY.
KelStatus WriteFailed(KelPictureInfo* report) {
    const int error = errno != 0 ? errno : EIO;
    if (report != nullptr) report->savedErrno = error;
    SetReason(report, std::strerror(error));
    return error == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
}

}  // namespace

// Shifting the value, rather than swapping its bytes, gives the same output on any host: 0x1234
// becomes 0x12, 0x34. The memcpy allows a source that is not aligned for uint16_t.
void BigEndianSamples(const unsigned char* samples, size_t count, unsigned char* out) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t value;
        std::memcpy(&value, samples + 2 * i, 2);
        out[2 * i] = static_cast<unsigned char>(value >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(value & 0xff);
    }
}

void ScaleSamplesTo65535(const unsigned char* samples, size_t count, uint32_t maxval, unsigned char* out) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t value;
        std::memcpy(&value, samples + 2 * i, 2);
        // Adding half of maxval rounds to nearest: 512 of 1023 gives (33553920 + 511) / 1023 =
        // 32800. Even 65535 * 65535 + 32767 fits in 32 bits. maxval must not be zero.
        const uint32_t scaled = (uint32_t{value} * 65535u + maxval / 2) / maxval;
        // A sample above maxval scales past 65535; it is capped here because the narrowing cast
        // would wrap it to a dark value.
        const uint16_t stored = static_cast<uint16_t>(scaled > 65535u ? 65535u : scaled);
        std::memcpy(out + 2 * i, &stored, 2);
    }
}

KelStatus EncodeSixteenBit(ByteSink* out, const KelImage* image, KelKind kind, KelFormat format, int pngLevel,
                           KelPictureInfo* report) {
    const bool grey = kind == KEL_GREY16;
    // The general PNM request is settled by kind first, so the check below sees only concrete
    // formats. PAM and PNG take both kinds.
    if (format == KEL_FORMAT_PNM) format = grey ? KEL_FORMAT_PGM : KEL_FORMAT_PPM;
    if ((format == KEL_FORMAT_PGM && !grey) || (format == KEL_FORMAT_PPM && grey) ||
        (format != KEL_FORMAT_PGM && format != KEL_FORMAT_PPM && format != KEL_FORMAT_PAM &&
         format != KEL_FORMAT_PNG)) {
        SetReason(report, std::string("a 16-bit ") + (grey ? "grey" : "colour") + " picture cannot be written as " +
                              KelFormatName(format) +
                              (format == KEL_FORMAT_JPEG ? " (JPEG holds 8-bit samples)" : ""));
        return KEL_BAD_ARGUMENT;
    }
    const uint32_t maxval = MaxvalOf(image, kind);
    const size_t samples = static_cast<size_t>(image->width) * (grey ? 1 : 3);
    const size_t rowBytes = samples * 2;
    std::vector<unsigned char> row(rowBytes);
    if (format == KEL_FORMAT_PNG) {
        PngRowsPtr png;
        const KelStatus begun = PngRowsBegin(kind, image->width, image->height, pngLevel, out, &png, report);
        if (begun != KEL_OK) return begun;
        // Samples that already span the full range go to the encoder in one call; others are
        // stretched row by row through the scratch row, leaving the record unchanged.
        if (maxval == 65535) return PngRowsPut(png.get(), image->data, image->height, report);
        for (int32_t y = 0; y < image->height; ++y) {
            ScaleSamplesTo65535(image->data + rowBytes * static_cast<size_t>(y), samples, maxval, row.data());
            const KelStatus put = PngRowsPut(png.get(), row.data(), 1, report);
            if (put != KEL_OK) return put;
        }
        return KEL_OK;
    }
    char header[160];
    // Even with ten-digit sizes the longest header stays under 100 characters, so it is not
    // truncated and length is exactly what must be written.
    const int length =
        format == KEL_FORMAT_PAM
            ? std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                            image->width, image->height, grey ? 1 : 3, maxval, grey ? "GRAYSCALE" : "RGB")
            : std::snprintf(header, sizeof header, "%s\n%d %d\n%u\n", grey ? "P5" : "P6", image->width,
                            image->height, maxval);
    // Cleared so that WriteFailed cannot report an errno left by an earlier call; the row loop
    // does the same before each write.
    errno = 0;
    if (!out->Write(header, static_cast<size_t>(length))) return WriteFailed(report);
    for (int32_t y = 0; y < image->height; ++y) {
        BigEndianSamples(image->data + rowBytes * static_cast<size_t>(y), samples, row.data());
        errno = 0;
        if (!out->Write(row.data(), rowBytes)) return WriteFailed(report);
    }
    return KEL_OK;
}

}  // namespace kelimage_internal

KelStatus KelReduceTo8Bit(const KelImage* image, KelKind kind, KelImage** out) try {
    using namespace kelimage_internal;
    *out = nullptr;
    if (image == nullptr || !SixteenBit(kind) || image->width < 0 || image->height < 0) return KEL_BAD_ARGUMENT;
    if (CheckKind(image, kind) != KEL_OK) return KEL_WRONG_KIND;
    const uint32_t maxval = MaxvalOf(image, kind);
    const KelKind reduced = EightBitKind(kind);
    const KelStatus status = KelAllocImage(reduced, image->width, image->height, out);
    if (status != KEL_OK) return status;
    // The 8-bit kind's numeric value serves as the samples per pixel. Widening width first keeps
    // the product out of int arithmetic.
    const size_t samples = static_cast<size_t>(image->width) * reduced * static_cast<size_t>(image->height);
    const unsigned char* from = image->data;
    unsigned char* to = (*out)->data;
    for (size_t i = 0; i < samples; ++i, from += 2) {
        uint16_t value;
        std::memcpy(&value, from, 2);
        // Capped before the reduction: with maxval 255, a stray 300 would otherwise be cut to 44
        // instead of becoming 255.
        if (value > maxval) value = static_cast<uint16_t>(maxval);
        to[i] = maxval == 255 ? static_cast<unsigned char>(value) : ScaleSample(value, maxval);
    }
    return KEL_OK;
} catch (...) {
    // Exceptions from the body end here as a status, so none reaches the caller.
    return kelimage_internal::CaughtStatus();
}
