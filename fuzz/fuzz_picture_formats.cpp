// Fuzz entry point for one of the kelimage tool's picture decoders, chosen
// when it is compiled: FUZZ_DECODER names picture::DecodePnm (plain and
// binary PBM, PGM, PPM of any maximum value), DecodePam or DecodePng. Every
// picture a decoder accepts must be well formed, and a small one must come
// back unchanged through the tool's writers and the decoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "PictureFormats.h"

namespace {

// Rasters of up to this many pixels are decoded; the decoders' own bound
// (what the input can hold) keeps them small for small inputs anyway.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Same(const picture::Image& a, const picture::Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.pixels == b.pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    picture::Limits limits;
    limits.maxPixels = kMaxPixels;
    picture::Decoded decoded;
    const std::string reason = picture::FUZZ_DECODER(data, size, limits, &decoded);
    if (!reason.empty()) {
        Check(reason.find('\n') == std::string::npos);
        return 0;
    }
    const picture::Image& image = decoded.image;
    Check(image.width >= 0 && image.height >= 0 && (image.channels == 1 || image.channels == 3));
    Check(image.pixels.size() == static_cast<size_t>(image.width) * image.height * image.channels);
    Check(decoded.maxval >= 1 && decoded.maxval <= 65535);
    unsigned sum = 0;
    for (unsigned char v : image.pixels) sum += v;  // every byte readable (and defined)
    volatile unsigned sink = sum;
    (void)sink;

    if (image.pixels.size() > (64u << 10)) return 0;
    const std::vector<unsigned char> pnm = picture::EncodePnm(image);
    picture::Decoded back;
    Check(picture::Decode(pnm.data(), pnm.size(), limits, &back).empty() && Same(back.image, image));
    if (picture::HavePng() && image.width > 0 && image.height > 0) {
        std::vector<unsigned char> png;
        Check(picture::EncodePng(image.pixels.data(), image.width, image.height, image.channels, &png).empty());
        picture::Decoded fromPng;
        Check(picture::DecodePng(png.data(), png.size(), limits, &fromPng).empty() && Same(fromPng.image, image));
    }
    return 0;
}
