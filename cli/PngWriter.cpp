#include "PngWriter.h"

#include <spng.h>
#include <zlib.h>

#include <memory>
#include <new>

namespace png {

namespace {

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int Append(spng_ctx*, void* user, void* data, size_t length) {
    auto* out = static_cast<std::vector<unsigned char>*>(user);
    try {
        const auto* bytes = static_cast<const unsigned char*>(data);
        out->insert(out->end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return SPNG_IO_ERROR;
    }
    return 0;
}

}  // namespace

bool Available() { return true; }

bool Encode(const unsigned char* pixels, uint32_t width, uint32_t height, int channels,
            const EncodeOptions& options, std::vector<unsigned char>* out, std::string* error) {
    if (channels != 1 && channels != 3) {
        *error = "a PNG picture here has 1 or 3 channels, not " + std::to_string(channels);
        return false;
    }
    if (options.level < 0 || options.level > 9) {
        *error = "the PNG level must be 0 to 9, not " + std::to_string(options.level);
        return false;
    }
    std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        *error = "no memory for a PNG encoder";
        return false;
    }
    out->clear();
    spng_ihdr ihdr = {};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = channels == 1 ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
    const size_t bytes = static_cast<size_t>(width) * height * static_cast<size_t>(channels);
    int err = spng_set_png_stream(ctx.get(), Append, out);
    if (err == 0) err = spng_set_ihdr(ctx.get(), &ihdr);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, options.level);
    // Levels 1 to 3 (1 is the default): the Paeth filter on every row and
    // zlib's run-length strategy. On camera pictures that is about as small
    // as trying all five filters a row with zlib's usual strategy at level
    // 6, in a third of the time, and smaller than no filter at level 6.
    // Levels 4 to 9: libspng's choice among all filters a row, zlib's
    // strategy for filtered data. Level 0: stored, no filter.
    int filters = SPNG_FILTER_CHOICE_NONE;
    int strategy = Z_DEFAULT_STRATEGY;
    if (options.level >= 1 && options.level <= 3) {
        filters = SPNG_FILTER_CHOICE_PAETH;
        strategy = Z_RLE;
    } else if (options.level >= 4) {
        filters = SPNG_FILTER_CHOICE_ALL;
        strategy = Z_FILTERED;
    }
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filters);
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, strategy);
    if (err == 0) err = spng_encode_image(ctx.get(), pixels, bytes, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (err != 0) {
        *error = std::string("PNG encoding failed: ") + spng_strerror(err);
        return false;
    }
    return true;
}

}  // namespace png
