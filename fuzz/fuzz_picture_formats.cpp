// Fuzz entry point for the toolkit's picture formats (KelFormats.h), one
// build per seed corpus: FUZZ_FORMAT names the format its seeds hold (PNM,
// PAM, PNG, JPEG, TIFF), though every input goes to the one decoder that chooses by the
// first byte. Every picture it accepts must be well formed, the header call
// must describe it as the decoder does, and a small one must come back
// unchanged through the writers (PNM, PAM and, where built, PNG and TIFF).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelFormats.h>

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

// `image` written in `format` and read back is `image` again.
void RoundTrip(const KelImage* image, KelKind kind, KelFormat format) {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    Check(KelEncodeMemory(image, kind, format, nullptr, &bytes, &size, &report) == KEL_OK);
    KelImage* back = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    Check(KelDecodeMemory(bytes, size, nullptr, &back, &info) == KEL_OK && info.kind == kind);
    Check(back->width == image->width && back->height == image->height &&
          std::memcmp(back->data, image->data, static_cast<size_t>(image->width) * kind * image->height) == 0);
    FreeKelImage(back);
    std::free(bytes);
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
