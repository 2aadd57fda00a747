// Choosing a decoder by the input's magic, and the writers: binary PNM, and
// PNG through the tool's PNG writer.
#include <cstdlib>
#include <cstring>
#include <string>

#include <kelimage/KelImageCore.h>
#include "PictureFormats.h"
#include "PngWriter.h"

namespace picture {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

// Returns a string constant that the caller must not free, or null when no magic matches. Each
// test checks the size first, so short or empty input is fine.
const char* DetectKind(const unsigned char* data, size_t size) {
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return "PNG";
    if (size >= 3 && std::memcmp(data, "P7\n", 3) == 0) return "PAM";
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6') {
        static const char* const kKinds[6] = {"plain PBM",  "plain PGM",  "plain PPM",
                                              "binary PBM", "binary PGM", "binary PPM"};
        // The digit picks the name: "P5" gives index 4, "binary PGM".
        return kKinds[data[1] - '1'];
    }
    return nullptr;
}

// Dispatches on the text DetectKind returns, so renaming "PNG" or "PAM" there would send those
// pictures to DecodePnm.
std::string Decode(const unsigned char* data, size_t size, const Limits& limits, Decoded* out) {
    const char* kind = DetectKind(data, size);
    if (kind == nullptr) return "not a PNM (PBM, PGM, PPM), PAM or PNG picture";
    if (std::strcmp(kind, "PNG") == 0) return DecodePng(data, size, limits, out);
    if (std::strcmp(kind, "PAM") == 0) return DecodePam(data, size, limits, out);
    return DecodePnm(data, size, limits, out);
}

bool HavePng() { return png::Available(); }

// Returns an empty vector when the writer fails. The const_cast is there because the record's
// pixel pointer is not const; the record does not outlive this call, and `image` keeps ownership
// of the pixels.
std::vector<unsigned char> EncodePnm(const Image& image) {
    // Through the toolkit's own writer, on a record that borrows the pixels.
    KelImage record{image.width, image.height, const_cast<unsigned char*>(image.pixels.data()), image.width};
    unsigned char* bytes = nullptr;
    size_t size = 0;
    if (KelSaveMemory(&record, image.channels == 1 ? KEL_GREY : KEL_COLOUR, &bytes, &size) != KEL_OK) return {};
    std::vector<unsigned char> pnm(bytes, bytes + size);
    // The writer's buffer is the caller's to free, once its bytes are copied into the vector.
    std::free(bytes);
    return pnm;
}

std::string EncodePng(const unsigned char* pixels, int32_t width, int32_t height, int channels,
                      std::vector<unsigned char>* png) {
    // Also rules out negative sizes, which the casts to uint32_t below would turn into huge ones.
    if (width <= 0 || height <= 0) return "a PNG cannot hold an empty picture";
    std::string error;
    if (!png::Encode(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height), channels, {}, png, &error))
        return error;
    return "";
}

}  // namespace picture
