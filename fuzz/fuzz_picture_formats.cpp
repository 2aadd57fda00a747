// Fuzz entry point for the toolkit's picture formats (KelFormats.h), one
// build per seed corpus: FUZZ_FORMAT names the format its seeds hold (PNM,
// PAM, PNG, JPEG, TIFF), though every input goes to the one decoder that chooses by the
// first byte. Every picture it accepts must be well formed, the header call
// must describe it as the decoder does, and a small one must come back
// unchanged through the writers (PNM, PAM and, where built, PNG and TIFF). Decoded
// again keeping 16-bit samples (keep16Bit), it must be accepted too, say
// the same kind through the header call, and reduce (KelReduceTo8Bit) to
// the 8-bit picture byte for byte; a small one must come back unchanged,
// maxval and all, through the 16-bit writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImageCore.h>

namespace {

// Rasters of up to this many pixels are decoded; the decoders' own bound
// (what the input can hold) keeps them small for small inputs anyway.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

void Check(bool ok) {
    if (!ok) std::abort();
}

bool OneLine(const KelPictureInfo& info) {
    return std::memchr(info.reason, '\n', sizeof info.reason) == nullptr &&
           std::memchr(info.reason, '\0', sizeof info.reason) != nullptr;
}

// `image` written in `format` and read back (keeping 16-bit samples for
// a 16-bit kind) is `image` again, of the same maxval.
void RoundTrip(const KelImage* image, KelKind kind, KelFormat format) {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    Check(KelEncodeMemory(image, kind, format, nullptr, &bytes, &size, &report) == KEL_OK);
    KelImage* back = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.keep16Bit = kind == KEL_GREY16 || kind == KEL_COLOUR16;
    Check(KelDecodeMemory(bytes, size, &options, &back, &info) == KEL_OK && info.kind == kind);
    Check(KelImageMaxval(back) == KelImageMaxval(image));
    Check(back->width == image->width && back->height == image->height &&
          std::memcmp(back->data, image->data, static_cast<size_t>(image->width) * kind * image->height) == 0);
    FreeKelImage(back);
    std::free(bytes);
}

// The input decoded keeping 16-bit samples, against its 8-bit decode.
void CheckSixteenBit(const uint8_t* data, size_t size, KelDecodeOptions options, const KelImage* eight,
                     const KelPictureInfo& eightInfo) {
    options.keep16Bit = true;
    KelImage* deep = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo(), header = KelDefaultPictureInfo();
    Check(KelDecodeMemory(data, size, &options, &deep, &info) == KEL_OK);
    Check(KelReadHeaderMemory(data, size, &options, &header) == KEL_OK && header.kind == info.kind);
    Check(info.maxval == eightInfo.maxval && info.width == eightInfo.width && info.height == eightInfo.height);
    const bool sixteen = info.kind == KEL_GREY16 || info.kind == KEL_COLOUR16;
    Check(sixteen == (info.maxval > 255 && info.format != KEL_FORMAT_PBM));
    Check(KelImageMaxval(deep) == (sixteen ? info.maxval : 255u));
    const size_t eightBytes = static_cast<size_t>(eight->width) * eightInfo.kind * eight->height;
    if (!sixteen) {
        Check(info.kind == eightInfo.kind && std::memcmp(deep->data, eight->data, eightBytes) == 0);
        FreeKelImage(deep);
        return;
    }
    Check(info.kind == (eightInfo.kind == KEL_GREY ? KEL_GREY16 : KEL_COLOUR16));
    const uint32_t maxval = KelImageMaxval(deep);
    for (size_t i = 0; i < eightBytes; ++i) {
        uint16_t sample;
        std::memcpy(&sample, deep->data + 2 * i, 2);
        Check(sample <= maxval);
    }
    KelImage* reduced = nullptr;
    Check(KelReduceTo8Bit(deep, info.kind, &reduced) == KEL_OK);
    Check(std::memcmp(reduced->data, eight->data, eightBytes) == 0);
    FreeKelImage(reduced);
    if (eightBytes <= (32u << 10)) {
        RoundTrip(deep, info.kind, KEL_FORMAT_PNM);
        RoundTrip(deep, info.kind, KEL_FORMAT_PAM);
        if ((KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0 && deep->width > 0 && deep->height > 0 &&
            maxval == 65535)
            RoundTrip(deep, info.kind, KEL_FORMAT_PNG);
    }
    FreeKelImage(deep);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.maxPixels = kMaxPixels;
    KelImage* image = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus status = KelDecodeMemory(data, size, &options, &image, &info);
    KelPictureInfo header = KelDefaultPictureInfo();
    const KelStatus headerStatus = KelReadHeaderMemory(data, size, &options, &header);
    Check(OneLine(info) && OneLine(header));
    if (status != KEL_OK) {
        Check(image == nullptr && info.reason[0] != '\0');
        return 0;
    }
    // What the header call says is what decoding found.
    Check(headerStatus == KEL_OK && header.format == info.format && header.width == info.width &&
          header.height == info.height && header.kind == info.kind && header.maxval == info.maxval &&
          header.alphaDropped == info.alphaDropped);
    Check(image->width == info.width && image->height == info.height && image->stride == image->width);
    Check(info.kind == KEL_GREY || info.kind == KEL_COLOUR);
    Check(info.maxval >= 1 && info.maxval <= 65535);
    const size_t bytes = static_cast<size_t>(image->width) * info.kind * image->height;
    unsigned sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += image->data[i];  // every byte readable (and defined)
    volatile unsigned sink = sum;
    (void)sink;

    CheckSixteenBit(data, size, options, image, info);
    if (bytes <= (64u << 10)) {
        RoundTrip(image, info.kind, KEL_FORMAT_PNM);
        RoundTrip(image, info.kind, KEL_FORMAT_PAM);
        if ((KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0 && image->width > 0 && image->height > 0)
            RoundTrip(image, info.kind, KEL_FORMAT_PNG);
        if ((KelFormatsBuilt() & (1u << KEL_FORMAT_TIFF)) != 0 && image->width > 0 && image->height > 0)
            RoundTrip(image, info.kind, KEL_FORMAT_TIFF);
    }
    FreeKelImage(image);
    return 0;
}
