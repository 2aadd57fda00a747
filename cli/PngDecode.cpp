// PNG through libspng, row by row: each row is decoded to 8- or 16-bit RGBA
// and reduced at once to the grey or RGB bytes of the result, so the only
// raster held is the result's.
#include <spng.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NetpbmHeader.h"
#include "PictureFormats.h"

namespace picture {
namespace {

// Deflate expands at most 1032-fold; a picture whose packed samples need
// more than that from the input's size cannot be in it.
constexpr uint64_t kInflateRatio = 1032;
// Ancillary chunks: none is needed, none may cost more than this.
constexpr size_t kChunkLimit = size_t{1} << 24;
constexpr size_t kChunkCacheLimit = size_t{1} << 26;

// Columns of each Adam7 pass (pass 0 also serves a picture not interlaced).
constexpr uint32_t kFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::string Reason(int error) { return std::string("bad PNG: ") + spng_strerror(error); }

}  // namespace

std::string DecodePng(const unsigned char* data, size_t size, const Limits& limits, Decoded* out) {
    out->kind = "PNG";
    std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
    if (!ctx) return "no memory for the PNG decoder";
    const uint32_t side = limits.maxPixels < INT32_MAX ? static_cast<uint32_t>(limits.maxPixels) : INT32_MAX;
    int error = spng_set_image_limits(ctx.get(), side, side);
    if (error == 0) error = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
    if (error == 0) error = spng_set_png_buffer(ctx.get(), data, size);
    spng_ihdr ihdr{};
    if (error == 0) error = spng_get_ihdr(ctx.get(), &ihdr);
    if (error != 0) return Reason(error);

    const bool grey =
        ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    const int channels = grey ? 1 : 3;
    const std::string tooLarge = netpbm::CheckSize(ihdr.width, ihdr.height, channels, limits);
    if (!tooLarge.empty()) return tooLarge;
    static const int kSamplesPerPixel[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t packedBits =
        uint64_t{ihdr.width} * ihdr.height * kSamplesPerPixel[ihdr.color_type % 7] * ihdr.bit_depth;
    if (packedBits / 8 > kInflateRatio * size)
        return "the PNG's " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
               " raster cannot be held in " + std::to_string(size) + " bytes";

    const bool wide = ihdr.bit_depth == 16;
    const int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    // The stored samples: palette entries have 8 bits, others the depth.
    const uint32_t depth = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 8 : ihdr.bit_depth;
    // Significant bits fewer than stored (sBIT, one count for all colour
    // channels) make netpbm's reader shift the samples down to them, so
    // they are read the same way here.
    uint32_t significant = depth;
    spng_sbit sbit{};
    if (spng_get_sbit(ctx.get(), &sbit) == 0) {
        const uint32_t bits = grey ? sbit.grayscale_bits
                              : sbit.red_bits == sbit.green_bits && sbit.red_bits == sbit.blue_bits ? sbit.red_bits
                                                                                                    : 0;
        if (bits > 0 && bits < depth) significant = bits;
    }
    const uint32_t shift = depth - significant;
    const uint32_t maxval = (1u << significant) - 1;
    // An 8-bit sample of a lower depth is its value times 255 / (2^depth - 1),
    // a whole number for depths 1, 2, 4 and 8.
    const uint32_t widen = wide ? 1 : 255 / ((1u << depth) - 1);
    out->maxval = static_cast<int>(maxval);
    spng_trns trns{};
    out->alphaDropped = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                        ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(ctx.get(), &trns) == 0;
    Image& image = out->image;
    image.width = static_cast<int32_t>(ihdr.width);
    image.height = static_cast<int32_t>(ihdr.height);
    image.channels = channels;
    image.pixels.assign(static_cast<size_t>(ihdr.width) * ihdr.height * channels, 0);
    if (image.pixels.empty()) return "";

    std::vector<unsigned char> row(static_cast<size_t>(ihdr.width) * (wide ? 8 : 4));
    error = spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE);
    if (error != 0) return Reason(error);
    for (;;) {
        spng_row_info info{};
        error = spng_get_row_info(ctx.get(), &info);
        if (error != 0) break;
        error = spng_decode_row(ctx.get(), row.data(), row.size());
        if (error != 0 && error != SPNG_EOI) break;
        const int pass = ihdr.interlace_method ? info.pass : 6;
        unsigned char* dst = image.pixels.data() + static_cast<size_t>(info.row_num) * ihdr.width * channels;
        if (!wide && shift == 0) {
            // libspng's 8-bit samples are already round(v * 255 / maxval):
            // for depths 1, 2, 4 and 8 that is v times a whole number.
            for (uint32_t x = kFirstColumn[pass]; x < ihdr.width; x += kColumnStep[pass]) {
                for (int ch = 0; ch < channels; ++ch) dst[x * channels + ch] = row[4 * x + ch];
            }
            if (error == SPNG_EOI) return "";
            continue;
        }
        for (uint32_t x = kFirstColumn[pass]; x < ihdr.width; x += kColumnStep[pass]) {
            for (int ch = 0; ch < channels; ++ch) {
                uint32_t sample;
                if (wide) {
                    uint16_t stored;
                    std::memcpy(&stored, row.data() + 8 * x + 2 * ch, 2);  // host order
                    sample = stored;
                } else {
                    sample = row[4 * x + ch] / widen;
                }
                dst[x * channels + ch] = ScaleSample(sample >> shift, maxval);
            }
        }
        if (error == SPNG_EOI) return "";
    }
    return Reason(error);
}

}  // namespace picture
