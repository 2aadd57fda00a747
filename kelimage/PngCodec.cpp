// PNG through libspng. Decoding reads the input as a stream, row by row:
// each row is decoded to 8- or 16-bit RGBA and reduced at once to the grey
// or RGB bytes of its row in the record, so the only raster held is the
// result's. Every chunk's CRC is checked and the file must reach its IEND.
// The chunks pass through a watch on their way to libspng (ChunkWatch):
// it bounds how many chunks there are and how many bytes they hold, and
// takes the ancillary chunks the picture does not need out of the stream
// (their CRCs checked), so libspng never stores or inflates them.
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FormatsInternal.h"
#include "ToolkitInternal.h"
#if KELIMAGE_LIBDEFLATE
#include "PngDeflate.h"
#endif

namespace kelimage_internal {
namespace {

// Deflate expands at most 1032-fold; a picture whose packed samples need
// more than that from the input's size cannot be in it.
constexpr uint64_t kInflateRatio = 1032;
// The ancillary chunks libspng still reads (sBIT, tRNS): none may cost more
// than this.
constexpr size_t kChunkLimit = size_t{1} << 24;
constexpr size_t kChunkCacheLimit = size_t{1} << 26;
// The data of all ancillary chunks together, and the count of chunks of any
// kind: this many, and one more for each row of the image (a writer may put
// every row in an IDAT of its own).
constexpr uint64_t kAncillaryBytesLimit = uint64_t{1} << 26;
constexpr uint64_t kChunkCountLimit = uint64_t{1} << 20;
// The image data (IDAT) may hold this many times the filtered rows the
// header asks for, and 1 MiB more. An encoder needs far less: deflate's
// stored blocks add 5 bytes to each 65535, and no Huffman code is longer
// than 15 bits, under two bytes a byte; beyond that lie only empty blocks
// or data after the image.
constexpr uint64_t kImageDataFactor = 4;
constexpr uint64_t kImageDataSlack = uint64_t{1} << 20;
// The longest chunk the standard allows.
constexpr uint32_t kLongestChunk = 0x7fffffffu;

// Columns of each Adam7 pass (pass 6 also serves a picture not interlaced).
constexpr uint32_t kFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kFirstRow[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr int kSamplesPerPixel[7] = {1, 0, 3, 1, 2, 0, 4};

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

KelStatus Bad(int error, KelPictureInfo* info) {
    SetReason(info, std::string("bad PNG: ") + spng_strerror(error));
    return error == SPNG_EMEM ? KEL_NO_MEMORY : KEL_BAD_FORMAT;
}

uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsType(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// "the tEXt chunk", or "a chunk" where the type is not four letters.
std::string ChunkName(const unsigned char* type) {
    for (int i = 0; i < 4; ++i)
        if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return "a chunk";
    return "the " + std::string(type, type + 4) + " chunk";
}

// The scanlines the header asks for, each with its filter byte, over the
// passes of an interlaced picture; and their count.
void FilteredRows(const spng_ihdr& ihdr, uint64_t* bytes, uint64_t* rows) {
    const uint64_t bitsPerPixel =
        uint64_t{static_cast<unsigned>(kSamplesPerPixel[ihdr.color_type % 7])} * ihdr.bit_depth;
    *bytes = 0;
    *rows = 0;
    for (int pass = ihdr.interlace_method ? 0 : 6; pass < 7; ++pass) {
        const uint32_t firstColumn = ihdr.interlace_method ? kFirstColumn[pass] : 0;
        const uint32_t columnStep = ihdr.interlace_method ? kColumnStep[pass] : 1;
        const uint32_t firstRow = ihdr.interlace_method ? kFirstRow[pass] : 0;
        const uint32_t rowStep = ihdr.interlace_method ? kRowStep[pass] : 1;
        if (ihdr.width <= firstColumn || ihdr.height <= firstRow) continue;
        const uint64_t width = (uint64_t{ihdr.width} - firstColumn + columnStep - 1) / columnStep;
        const uint64_t height = (uint64_t{ihdr.height} - firstRow + rowStep - 1) / rowStep;
        *bytes += height * (1 + (width * bitsPerPixel + 7) / 8);
        *rows += height;
    }
}

// The bytes libspng reads: the input's, less the ancillary chunks it has no
// use for. It sees the signature, then each chunk's header, data and CRC in
// turn; when it asks for a header, the watch reads the next one from the
// input and, for a chunk it takes out, reads that chunk through, checks its
// CRC and reads the next header, until one is to be passed on. It reads
// nothing libspng has not asked for, so a stream of pictures is left right
// after the IEND. A refusal stops the read with its reason.
class ChunkWatch {
public:
    explicit ChunkWatch(ByteSource* in) : in_(in) {}

    // The bounds that follow from the header: the image data it can need,
    // the chunks it may come in.
    void SetImage(const spng_ihdr& ihdr) {
        uint64_t bytes = 0, rows = 0;
        FilteredRows(ihdr, &bytes, &rows);
        imageDataLimit_ = kImageDataFactor * bytes + kImageDataSlack;
        chunkLimit_ = kChunkCountLimit + rows;
        width_ = ihdr.width;
        height_ = ihdr.height;
    }

    static int Read(spng_ctx*, void* user, void* dst, size_t length) {
        return static_cast<ChunkWatch*>(user)->Pass(static_cast<unsigned char*>(dst), length);
    }

    // Why the watch stopped the read, where it did; else empty.
    const std::string& refusal() const { return refusal_; }
    // The input ended before a chunk did (or a read failed).
    bool ended() const { return ended_; }

private:
    enum class Stage { kSignature, kHeader, kData, kCrc, kAfterEnd };

    int Pass(unsigned char* dst, size_t n) {
        while (n > 0) {
            if (stage_ == Stage::kHeader && left_ == 8 && !NextChunk()) return SPNG_IO_ERROR;
            const size_t take = stage_ == Stage::kAfterEnd ? n : static_cast<size_t>(std::min<uint64_t>(n, left_));
            if (stage_ == Stage::kHeader) {
                std::memcpy(dst, header_ + (8 - left_), take);
            } else if (in_->Read(dst, take) != take) {
                ended_ = true;
                return SPNG_IO_EOF;
            }
            dst += take;
            n -= take;
            if (stage_ == Stage::kAfterEnd) break;
            left_ -= take;
            while (left_ == 0 && stage_ != Stage::kAfterEnd) Advance();
        }
        return 0;
    }

    void Advance() {
        switch (stage_) {
            case Stage::kSignature:
            case Stage::kCrc:
                stage_ = end_ ? Stage::kAfterEnd : Stage::kHeader;
                left_ = 8;
                break;
            case Stage::kHeader:
                stage_ = Stage::kData;
                left_ = BigEndian32(header_);
                break;
            case Stage::kData:
                stage_ = Stage::kCrc;
                left_ = 4;
                break;
            case Stage::kAfterEnd:
                break;
        }
    }

    // Reads headers until the chunk to pass on; false when the read stops.
    bool NextChunk() {
        for (;;) {
            if (in_->Read(header_, 8) != 8) {
                ended_ = true;
                return false;
            }
            const uint32_t length = BigEndian32(header_);
            const unsigned char* type = header_ + 4;
            if (++chunks_ > chunkLimit_)
                return Refuse("more than " + std::to_string(chunkLimit_) + " chunks (" +
                              std::to_string(kChunkCountLimit) + " and one for each row of the image)");
            // The first chunk is libspng's to check (it must be IHDR, right
            // after the signature), and so is a length the standard does
            // not allow.
            if (chunks_ == 1 || length > kLongestChunk) return true;
            if (IsType(type, "IDAT")) {
                // libspng refuses IDAT chunks with others between them; it
                // must not be shown them as if they followed one another.
                if (skippedAfterImageData_) return Refuse("its IDAT chunks are not one after another");
                sawImageData_ = true;
                imageData_ += length;
                if (imageData_ > imageDataLimit_)
                    return Refuse("its image data (IDAT) holds more than " + std::to_string(imageDataLimit_) +
                                  " bytes, more than a " + std::to_string(width_) + " x " + std::to_string(height_) +
                                  " picture can need");
                return true;
            }
            // A second palette is refused, as libpng refuses it; one after
            // the image data is out of place and of no use: libpng reads
            // past it, and so does the watch (libspng would take it or not
            // depending on the chunks before).
            const bool palette = IsType(type, "PLTE");
            if (palette && sawPalette_) return Refuse("it has a second PLTE chunk");
            sawPalette_ = sawPalette_ || palette;
            const bool latePalette = palette && sawImageData_;
            if ((type[0] & 0x20) == 0 && !latePalette) {
                end_ = IsType(type, "IEND");
                return true;
            }
            ancillary_ += length;
            if (ancillary_ > kAncillaryBytesLimit)
                return Refuse("its ancillary chunks hold more than " + std::to_string(kAncillaryBytesLimit) +
                              " bytes");
            // What the decoder uses: the significant bits and transparency.
            if (IsType(type, "sBIT") || IsType(type, "tRNS")) return true;
            if (!Skip(length)) return false;
            skippedAfterImageData_ = sawImageData_;
        }
    }

    // Reads through the data and CRC of the chunk whose header is in
    // header_, checking the CRC.
    bool Skip(uint32_t length) {
        unsigned char block[16384];
        uLong crc = crc32(0L, header_ + 4, 4);
        for (uint32_t left = length; left > 0;) {
            const uInt take = static_cast<uInt>(std::min<uint32_t>(left, sizeof block));
            if (in_->Read(block, take) != take) {
                ended_ = true;
                return false;
            }
            crc = crc32(crc, block, take);
            left -= take;
        }
        unsigned char stored[4];
        if (in_->Read(stored, 4) != 4) {
            ended_ = true;
            return false;
        }
        if (BigEndian32(stored) != static_cast<uint32_t>(crc))
            return Refuse("the CRC of " + ChunkName(header_ + 4) + " does not match its bytes");
        return true;
    }

    bool Refuse(const std::string& reason) {
        refusal_ = reason;
        return false;
    }

    ByteSource* in_;
    Stage stage_ = Stage::kSignature;
    uint64_t left_ = 8;  // bytes of the stage still to pass on
    unsigned char header_[8] = {};
    bool end_ = false;  // the chunk passed on is IEND
    bool sawImageData_ = false, skippedAfterImageData_ = false, sawPalette_ = false;
    bool ended_ = false;
    uint64_t chunks_ = 0, ancillary_ = 0, imageData_ = 0;
    uint64_t chunkLimit_ = kChunkCountLimit, imageDataLimit_ = 0;
    uint32_t width_ = 0, height_ = 0;
    std::string refusal_;
};

KelStatus StreamFailed(ByteSource& in, const ChunkWatch& watch, int error, KelPictureInfo* info) {
    if (in.failed()) {
        if (info != nullptr) info->savedErrno = in.error();
        SetReason(info, std::string("a read failed: ") + std::strerror(in.error()));
        return KEL_CANNOT_READ;
    }
    if (!watch.refusal().empty()) {
        SetReason(info, "bad PNG: " + watch.refusal());
        return KEL_BAD_FORMAT;
    }
    if (watch.ended() || error == SPNG_IO_EOF || error == SPNG_IO_ERROR) {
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
    ChunkWatch watch(&in);
    const uint32_t side =
        options.maxPixels != 0 && options.maxPixels < INT32_MAX ? static_cast<uint32_t>(options.maxPixels) : INT32_MAX;
    int error = spng_set_image_limits(ctx.get(), side, side);
    if (error == 0) error = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
    // Critical chunks with a bad CRC are an error (libspng's default); so
    // are ancillary ones, which libspng would otherwise drop in silence.
    if (error == 0) error = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    if (error == 0) error = spng_set_png_stream(ctx.get(), ChunkWatch::Read, &watch);
    spng_ihdr ihdr{};
    if (error == 0) error = spng_get_ihdr(ctx.get(), &ihdr);
    if (error != 0) return StreamFailed(in, watch, error, info);
    if (info != nullptr) {
        info->format = KEL_FORMAT_PNG;
        info->width = static_cast<int32_t>(ihdr.width);
        info->height = static_cast<int32_t>(ihdr.height);
    }
    // What the header settles before another chunk is read: the pixel limit
    // and a record's size (checked again below with the kind), and whether
    // the rest of a regular file or memory can hold the raster at all.
    KelStatus status = CheckSize(ihdr.width, ihdr.height, KEL_GREY, options.maxPixels, info);
    if (status != KEL_OK) return status;
    watch.SetImage(ihdr);
    const uint64_t packedBits =
        uint64_t{ihdr.width} * ihdr.height * kSamplesPerPixel[ihdr.color_type % 7] * ihdr.bit_depth;
    if (remaining >= 0 && packedBits / 8 > kInflateRatio * static_cast<uint64_t>(remaining)) {
        SetReason(info, "the PNG's " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                            " raster cannot be held in " + std::to_string(remaining) + " bytes");
        return KEL_SHORT_RASTER;
    }
    // The chunks up to the image data, read now so that the header call
    // refuses what decoding would: a CRC that does not match (IHDR's is
    // checked with the next chunk's header), a chunk libspng cannot take, a
    // bound of the watch. A chunk absent is no error.
    spng_sbit sbit{};
    error = spng_get_sbit(ctx.get(), &sbit);
    const bool haveSbit = error == 0;
    if (error != 0 && error != SPNG_ECHUNKAVAIL) return StreamFailed(in, watch, error, info);

    // A palette whose entries are all grey reads as grey, as netpbm has it.
    bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        error = spng_get_plte(ctx.get(), &plte);
        if (error != 0) return StreamFailed(in, watch, error, info);
        grey = true;
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            const spng_plte_entry& e = plte.entries[i];
            grey = grey && e.red == e.green && e.red == e.blue;
        }
    }
    const KelKind eightBit = grey ? KEL_GREY : KEL_COLOUR;
    // The stored samples: palette entries have 8 bits, others the depth.
    const uint32_t depth = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 8 : ihdr.bit_depth;
    // Significant bits fewer than stored (sBIT, one count for all colour
    // channels) make netpbm's reader shift the samples down to them, so
    // they are read the same way here.
    uint32_t significant = depth;
    if (haveSbit) {
        const uint32_t bits = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                      ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                                  ? sbit.grayscale_bits
                              : sbit.red_bits == sbit.green_bits && sbit.red_bits == sbit.blue_bits ? sbit.red_bits
                                                                                                    : 0;
        if (bits > 0 && bits < depth) significant = bits;
    }
    const uint32_t shift = depth - significant;
    const uint32_t maxval = (1u << significant) - 1;
    // More than 8 significant bits kept as 16-bit samples, where asked for.
    const bool deep = options.keep16Bit && ihdr.bit_depth == 16 && maxval > 255;
    const KelKind kind = deep ? (grey ? KEL_GREY16 : KEL_COLOUR16) : eightBit;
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
    status = CheckSize(ihdr.width, ihdr.height, kind, options.maxPixels, info);
    if (status != KEL_OK) return status;
    if (sink == nullptr) return KEL_OK;
    status = sink->Begin(kind, static_cast<int32_t>(ihdr.width), static_cast<int32_t>(ihdr.height), remaining < 0,
                         deep ? maxval : 255);
    if (status != KEL_OK) {
        SetReason(info, "no memory for the picture");
        return status;
    }
    const bool wide = ihdr.bit_depth == 16;
    // An 8-bit sample of a lower depth is its value times 255 / (2^depth - 1),
    // a whole number for depths 1, 2, 4 and 8.
    const uint32_t widen = wide ? 1 : 255 / ((1u << depth) - 1);
    const int channels = static_cast<int>(eightBit);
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
        if (deep) {
            for (uint32_t x = kFirstColumn[pass]; x < ihdr.width; x += kColumnStep[pass]) {
                for (int ch = 0; ch < channels; ++ch) {
                    uint16_t stored;
                    std::memcpy(&stored, row.data() + 8 * x + 2 * ch, 2);  // host order
                    stored = static_cast<uint16_t>(stored >> shift);
                    std::memcpy(dst + 2 * (static_cast<size_t>(x) * channels + ch), &stored, 2);
                }
            }
            continue;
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
    if (error != SPNG_EOI) return StreamFailed(in, watch, error, info);
    // The chunks after the image, up to IEND, with their CRCs.
    error = spng_decode_chunks(ctx.get());
    if (error != 0) return StreamFailed(in, watch, error, info);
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
// stream argument, so the object never moves. Where libdeflate is built in,
// the fast levels of a picture it takes go to its writer instead (`fast`).
struct PngRows {
    explicit PngRows(ByteSink* out) : writer(out) {}
    Context ctx;
    SinkWriter writer;
    size_t rowBytes = 0;
#if KELIMAGE_LIBDEFLATE
    DeflatePngPtr fast;
#endif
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
#if KELIMAGE_LIBDEFLATE
    // Levels 0 to 3: the fast writer (Paeth on every row as below,
    // libdeflate's level 0 to 3 for zlib's), for rows of less than 64 MiB.
    if (rows && DeflatePngTakes(kind, width, height, level)) {
        const KelStatus status = DeflatePngBegin(kind, width, height, level, out, &rows->fast, report);
        if (status == KEL_OK) *made = std::move(rows);
        return status;
    }
#endif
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
    ihdr.bit_depth = SixteenBit(kind) ? 16 : 8;
    ihdr.color_type = EightBitKind(kind) == KEL_GREY ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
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
#if KELIMAGE_LIBDEFLATE
    if (rows->fast) return DeflatePngPut(rows->fast.get(), data, count, report);
#endif
    for (int32_t y = 0; y < count; ++y) {
        // SPNG_EOI answers the last row, once the file is ended.
        const int err = spng_encode_row(rows->ctx.get(), data + rows->rowBytes * static_cast<size_t>(y), rows->rowBytes);
        if (err != 0 && err != SPNG_EOI) return EncodeFailed(*rows, err, report);
    }
    return KEL_OK;
}

}  // namespace kelimage_internal
