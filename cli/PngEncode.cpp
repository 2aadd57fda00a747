// 8-bit grey or RGB pictures to PNG through libspng, into memory.
#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PictureFormats.h"

namespace picture {

// Returns an empty string on success, else the reason. *png is assigned only once the whole encode
// has succeeded, so on failure it keeps its old contents.
std::string EncodePng(const unsigned char* pixels, int32_t width, int32_t height, int channels,
                      std::vector<unsigned char>* png) {
    struct ContextFree {
        void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
    };
    // Tested before the casts below, which would turn a negative size into a huge unsigned one.
    if (width <= 0 || height <= 0) return "a PNG cannot hold an empty picture";
    std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return "no memory for the PNG encoder";
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(width);
    ihdr.height = static_cast<uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = channels == 1 ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
    int error = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (error == 0) error = spng_set_ihdr(ctx.get(), &ihdr);
    // SPNG_FMT_PNG says that the pixels are already laid out as ihdr describes;
    // SPNG_ENCODE_FINALIZE ends the file with its IEND chunk.
    if (error == 0)
        error = spng_encode_image(ctx.get(), pixels, static_cast<size_t>(width) * height * channels, SPNG_FMT_PNG,
                                  SPNG_ENCODE_FINALIZE);
    if (error != 0) return std::string("can't encode PNG: ") + spng_strerror(error);
    size_t length = 0;
    // libspng hands this buffer over: freeing the context no longer releases it, hence the
    // std::free after the copy.
    void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
    if (buffer == nullptr) return std::string("can't encode PNG: ") + spng_strerror(error);
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    png->assign(bytes, bytes + length);
    std::free(buffer);
    return "";
}

}  // namespace picture
