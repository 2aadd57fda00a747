// PNG through libspng. Decoding reads the input as a stream, row by row:
// each row is decoded to 8- or 16-bit RGBA and reduced at once to the grey
// or RGB bytes of its row in the record, so the only raster held is the
// result's. Every chunk's CRC is checked and the file must reach its IEND.
#include <spng.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FormatsInternal.h"

namespace kelimage_internal {
namespace {

// Deflate expands at most 1032-fold; a picture whose packed samples need
// more than that from the input's size cannot be in it.
constexpr uint64_t kInflateRatio = 1032;
// Ancillary chunks: none is needed, none may cost more than this.
constexpr size_t kChunkLimit = size_t{1} << 24;
constexpr size_t kChunkCacheLimit = size_t{1} << 26;

// Columns of each Adam7 pass (pass 6 also serves a picture not interlaced).
constexpr uint32_t kFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

KelStatus Bad(int error, KelPictureInfo* info) {
    SetReason(info, std::string("bad PNG: ") + spng_strerror(error));
    return error == SPNG_EMEM ? KEL_NO_MEMORY : KEL_BAD_FORMAT;
}

struct Stream {
    ByteSource* in;
};

int ReadStream(spng_ctx*, void* user, void* dst, size_t length) {
    ByteSource& in = *static_cast<Stream*>(user)->in;
    return in.Read(static_cast<unsigned char*>(dst), length) == length ? 0 : SPNG_IO_EOF;
}

KelStatus StreamFailed(ByteSource& in, int error, KelPictureInfo* info) {
    if (in.failed()) {
        if (info != nullptr) info->savedErrno = in.error();
        SetReason(info, std::string("a read failed: ") + std::strerror(in.error()));
        return KEL_CANNOT_READ;
    }
    if (error == SPNG_IO_EOF || error == SPNG_IO_ERROR) {
        SetReason(info, "the PNG ends early");
        return KEL_SHORT_RASTER;
    }
    return Bad(error, info);
}

}  // namespace

bool PngBuilt() { return true; }

KelStatus PngDecode(ByteSource& in, const KelDecodeOptions& options, RasterSink* sink, KelPictureInfo* info) {
    Context ctx(spng_ctx_new(0));
    if (!ctx) {
        SetReason(info, "no memory for the PNG decoder");
        return KEL_NO_MEMORY;
    }
    const int64_t remaining = in.Remaining();
    Stream stream{&in};
    const uint32_t side =
        options.maxPixels != 0 && options.maxPixels < INT32_MAX ? static_cast<uint32_t>(options.maxPixels) : INT32_MAX;
    int error = spng_set_image_limits(ctx.get(), side, side);
    if (error == 0) error = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
    // Critical chunks with a bad CRC are an error (libspng's default); so
    // are ancillary ones, which libspng would otherwise drop in silence.
    if (error == 0) error = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    if (error == 0) error = spng_set_png_stream(ctx.get(), ReadStream, &stream);
    spng_ihdr ihdr{};
    if (error == 0) error = spng_get_ihdr(ctx.get(), &ihdr);
    if (error != 0) return StreamFailed(in, error, info);

    // A palette whose entries are all grey reads as grey, as netpbm has it.
    bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        error = spng_get_plte(ctx.get(), &plte);
        if (error != 0) return StreamFailed(in, error, info);
        grey = true;
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            const spng_plte_entry& e = plte.entries[i];
            grey = grey && e.red == e.green && e.red == e.blue;
        }
    }
    const KelKind kind = grey ? KEL_GREY : KEL_COLOUR;
    // The stored samples: palette entries have 8 bits, others the depth.
    const uint32_t depth = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 8 : ihdr.bit_depth;
    // Significant bits fewer than stored (sBIT, one count for all colour
    // channels) make netpbm's reader shift the samples down to them, so
    // they are read the same way here.
    uint32_t significant = depth;
    spng_sbit sbit{};
    if (spng_get_sbit(ctx.get(), &sbit) == 0) {
        const uint32_t bits = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                      ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                                  ? sbit.grayscale_bits
                              : sbit.red_bits == sbit.green_bits && sbit.red_bits == sbit.blue_bits ? sbit.red_bits
                                                                                                    : 0;
        if (bits > 0 && bits < depth) significant = bits;
    }
    const uint32_t shift = depth - significant;
    const uint32_t maxval = (1u << significant) - 1;
    spng_trns trns{};
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(ctx.get(), &trns) == 0;
    if (info != nullptr) {
        info->format = KEL_FORMAT_PNG;
        info->width = static_cast<int32_t>(ihdr.width);
        info->height = static_cast<int32_t>(ihdr.height);
        info->maxval = maxval;
        info->kind = kind;
        info->alphaDropped = alpha;
    }
    KelStatus status = CheckSize(ihdr.width, ihdr.height, kind, options.maxPixels, info);
    if (status != KEL_OK) return status;
    static const int kSamplesPerPixel[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t packedBits =
        uint64_t{ihdr.width} * ihdr.height * kSamplesPerPixel[ihdr.color_type % 7] * ihdr.bit_depth;
    if (remaining >= 0 && packedBits / 8 > kInflateRatio * static_cast<uint64_t>(remaining)) {
        SetReason(info, "the PNG's " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                            " raster cannot be held in " + std::to_string(remaining) + " bytes");
        return KEL_SHORT_RASTER;
    }
    if (sink == nullptr) return KEL_OK;
    status = sink->Begin(kind, static_cast<int32_t>(ihdr.width), static_cast<int32_t>(ihdr.height), remaining < 0);
    if (status != KEL_OK) {
        SetReason(info, "no memory for the picture");
        return status;
    }
    const bool wide = ihdr.bit_depth == 16;
    // An 8-bit sample of a lower depth is its value times 255 / (2^depth - 1),
    // a whole number for depths 1, 2, 4 and 8.
    const uint32_t widen = wide ? 1 : 255 / ((1u << depth) - 1);
    const int channels = static_cast<int>(kind);
    std::vector<unsigned char> row(static_cast<size_t>(ihdr.width) * (wide ? 8 : 4));
    error = spng_decode_image(ctx.get(), nullptr, 0, wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE);
    while (error == 0) {
        spng_row_info rowInfo{};
        error = spng_get_row_info(ctx.get(), &rowInfo);
        if (error != 0) break;
        error = spng_decode_row(ctx.get(), row.data(), row.size());
        if (error != 0 && error != SPNG_EOI) break;
        const int pass = ihdr.interlace_method ? rowInfo.pass : 6;
        unsigned char* dst = sink->Row(static_cast<int32_t>(rowInfo.row_num));
        if (dst == nullptr) {
            SetReason(info, "no memory for the picture");
            return KEL_NO_MEMORY;
        }
        for (uint32_t x = kFirstColumn[pass]; x < ihdr.width; x += kColumnStep[pass]) {
            for (int ch = 0; ch < channels; ++ch) {
                // libspng's 8-bit samples are already round(v * 255 / maxval)
                // for depths 1, 2, 4 and 8, with no significant bits dropped.
                if (!wide && shift == 0) {
                    dst[x * channels + ch] = row[4 * x + ch];
                    continue;
                }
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
    }
    if (error != SPNG_EOI) return StreamFailed(in, error, info);
    // The chunks after the image, up to IEND, with their CRCs.
    error = spng_decode_chunks(ctx.get());
    if (error != 0) return StreamFailed(in, error, info);
    return KEL_OK;
}

namespace {

class SinkWriter {
public:
    explicit SinkWriter(ByteSink* out) : out_(out) {}
    static int Write(spng_ctx*, void* user, void* data, size_t length) {
        auto* self = static_cast<SinkWriter*>(user);
        if (self->out_->Write(data, length)) return 0;
        self->errno_ = errno;
        return SPNG_IO_ERROR;
    }
    int error() const { return errno_; }

private:
    ByteSink* out_;
    int errno_ = 0;
};

}  // namespace

// The encoder and where its bytes go; the writer's address is libspng's
// stream argument, so the object never moves.
struct PngRows {
    explicit PngRows(ByteSink* out) : writer(out) {}
    Context ctx;
    SinkWriter writer;
    size_t rowBytes = 0;
};

void FreePngRows(PngRows* rows) { delete rows; }

namespace {

KelStatus EncodeFailed(const PngRows& rows, int err, KelPictureInfo* report) {
    const int error = rows.writer.error();
    if (error != 0) {
        if (report != nullptr) report->savedErrno = error;
        SetReason(report, std::strerror(error));
        return error == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
    }
    SetReason(report, std::string("PNG encoding failed: ") + spng_strerror(err));
    return err == SPNG_EMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
}

}  // namespace

KelStatus PngRowsBegin(KelKind kind, int32_t width, int32_t height, int level, ByteSink* out, PngRowsPtr* made,
                       KelPictureInfo* report) {
    made->reset();
    if (width <= 0 || height <= 0) {
        SetReason(report, "a PNG cannot hold an empty picture");
        return KEL_BAD_ARGUMENT;
    }
    if (level < 0 || level > 9) {
        SetReason(report, "the PNG level must be 0 to 9, not " + std::to_string(level));
        return KEL_BAD_ARGUMENT;
    }
    PngRowsPtr rows(new (std::nothrow) PngRows(out));
    if (rows) rows->ctx.reset(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!rows || !rows->ctx) {
        SetReason(report, "no memory for a PNG encoder");
        return KEL_NO_MEMORY;
    }
    spng_ctx* ctx = rows->ctx.get();
    rows->rowBytes = static_cast<size_t>(width) * kind;
    spng_ihdr ihdr = {};
    ihdr.width = static_cast<uint32_t>(width);
    ihdr.height = static_cast<uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = kind == KEL_GREY ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
    int err = spng_set_png_stream(ctx, SinkWriter::Write, &rows->writer);
    if (err == 0) err = spng_set_ihdr(ctx, &ihdr);
    if (err == 0) err = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    // Levels 1 to 3 (1 is the default): the Paeth filter on every row and
    // zlib's run-length strategy. On camera pictures that is about as small
    // as trying all five filters a row with zlib's usual strategy at level
    // 6, in a third of the time, and smaller than no filter at level 6.
    // Levels 4 to 9: libspng's choice among all filters a row, zlib's
    // strategy for filtered data. Level 0: stored, no filter.
    int filters = SPNG_FILTER_CHOICE_NONE;
    int strategy = Z_DEFAULT_STRATEGY;
    if (level >= 1 && level <= 3) {
        filters = SPNG_FILTER_CHOICE_PAETH;
        strategy = Z_RLE;
    } else if (level >= 4) {
        filters = SPNG_FILTER_CHOICE_ALL;
        strategy = Z_FILTERED;
    }
    if (err == 0) err = spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
    if (err == 0) err = spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, strategy);
    // Progressive: the header chunks now, each row as it is put, and IEND
    // after the last (libspng's whole-picture call runs the same rows).
    if (err == 0)
        err = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (err != 0) return EncodeFailed(*rows, err, report);
    *made = std::move(rows);
    return KEL_OK;
}

KelStatus PngRowsPut(PngRows* rows, const unsigned char* data, int32_t count, KelPictureInfo* report) {
    for (int32_t y = 0; y < count; ++y) {
        // SPNG_EOI answers the last row, once the file is ended.
        const int err = spng_encode_row(rows->ctx.get(), data + rows->rowBytes * static_cast<size_t>(y), rows->rowBytes);
        if (err != 0 && err != SPNG_EOI) return EncodeFailed(*rows, err, report);
    }
    return KEL_OK;
}

}  // namespace kelimage_internal
