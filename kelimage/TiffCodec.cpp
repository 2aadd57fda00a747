// TIFF through libtiff. libtiff seeks where a TIFF's directory points, so
// the reader first gathers the whole input into memory (from a file or a
// pipe alike, within a bound of the pixel limit) and gives it to libtiff
// through TIFFClientOpenExt, mapped. The first directory is checked
// (kind, bits, photometric interpretation, sample format, compression,
// the size of one row or tile) before any raster is allocated; the strips
// are then decoded row by row, the tiles one at a time, into the record's rows,
// reduced to 8 bits as the netpbm reader reduces its samples, or 16-bit
// samples kept where the caller asks (keep16Bit). The writer
// makes the file in a growing buffer through the same kind of client
// handle and hands it to the byte sink whole. libtiff's errors and
// warnings go to handlers of the one handle (never to its global ones),
// which keep the text as the reason: nothing prints.
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FormatsInternal.h"
#include "ToolkitInternal.h"

namespace kelimage_internal {
namespace {

// Beyond the raster's own bound (8 bytes a pixel: four 16-bit samples),
// the input may hold this much more: directories, tags, compression's
// overhead.
constexpr uint64_t kInputMargin = uint64_t{1} << 24;
// A row or a tile as stored may be larger than its part of the record (16
// bits, extra samples, a tile reaching past the picture's edge), but never
// more than four times the whole record, or this much for a small one.
constexpr uint64_t kBlockMargin = uint64_t{1} << 24;

// What libtiff said about one handle.
struct Messages {
    std::string error;    // the first error
    std::string warning;  // the last warning
};

std::string Format(const char* module, const char* format, va_list args) {
    char text[240];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    try {
        if (messages->error.empty()) messages->error = Format(module, format, args);
    } catch (...) {
    }
    return 1;  // handled: the global handler (which prints) is not called
}

int OnWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    try {
        messages->warning = Format(module, format, args);
    } catch (...) {
    }
    return 1;
}

// The bytes of a TIFF for libtiff's client procedures: a fixed buffer to
// read, or a growing one to write.
struct Memory {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    std::vector<unsigned char>* written = nullptr;
    int error = 0;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* memory = static_cast<Memory*>(handle);
    if (n < 0) return -1;
    const uint64_t size = memory->written != nullptr ? memory->written->size() : memory->size;
    const unsigned char* data = memory->written != nullptr ? memory->written->data() : memory->data;
    if (memory->position >= size) return 0;
    const uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(n), size - memory->position);
    std::memcpy(buffer, data + memory->position, got);
    memory->position += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* memory = static_cast<Memory*>(handle);
    if (memory->written == nullptr || n < 0) return -1;
    try {
        const uint64_t end = memory->position + static_cast<uint64_t>(n);
        if (end > memory->written->size()) {
            if (end > memory->written->capacity())
                memory->written->reserve(std::max<uint64_t>(end, memory->written->capacity() * 2));
            memory->written->resize(end);
        }
        if (n > 0) std::memcpy(memory->written->data() + memory->position, buffer, static_cast<size_t>(n));
        memory->position = end;
        return n;
    } catch (...) {
        memory->error = ENOMEM;
        return -1;
    }
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* memory = static_cast<Memory*>(handle);
    const uint64_t size = memory->written != nullptr ? memory->written->size() : memory->size;
    uint64_t base = whence == SEEK_CUR ? memory->position : whence == SEEK_END ? size : 0;
    memory->position = base + offset;
    return memory->position;
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) {
    auto* memory = static_cast<Memory*>(handle);
    return memory->written != nullptr ? memory->written->size() : memory->size;
}

int MapProc(thandle_t handle, void** base, toff_t* size) {
    auto* memory = static_cast<Memory*>(handle);
    if (memory->written != nullptr) return 0;
    *base = const_cast<unsigned char*>(memory->data);
    *size = memory->size;
    return 1;
}

void UnmapProc(thandle_t, void*, toff_t) {}

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

TiffPtr Open(const char* mode, Memory* memory, Messages* messages, uint64_t largestAllocation) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, messages);
    if (largestAllocation > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<uint64_t>(largestAllocation, INT64_MAX)));
    TIFF* tiff = TIFFClientOpenExt("TIFF", mode, memory, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                   UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return TiffPtr(tiff);
}

KelStatus Bad(const std::string& text, KelPictureInfo* info) {
    SetReason(info, "bad TIFF: " + text);
    return KEL_BAD_FORMAT;
}

KelStatus Refused(const std::string& text, KelPictureInfo* info) {
    SetReason(info, "this TIFF is not read: " + text);
    return KEL_BAD_FORMAT;
}

// libtiff's failure: its first error, else its last warning, else `what`.
KelStatus LibtiffFailed(const Messages& messages, const std::string& what, KelPictureInfo* info) {
    const std::string& said = !messages.error.empty() ? messages.error : messages.warning;
    return Bad(said.empty() ? what : said, info);
}

// The whole input, at most `bound` bytes.
KelStatus Gather(ByteSource& in, uint64_t bound, std::vector<unsigned char>* bytes, KelPictureInfo* info) {
    const auto tooLarge = [&] {
        SetReason(info, "the TIFF is larger than " + std::to_string(bound) + " bytes, the most the pixel limit allows");
        return KEL_TOO_LARGE;
    };
    const int64_t remaining = in.Remaining();
    if (remaining >= 0) {
        if (static_cast<uint64_t>(remaining) > bound) return tooLarge();
        bytes->resize(static_cast<size_t>(remaining));
        bytes->resize(in.Read(bytes->data(), bytes->size()));
    } else {
        constexpr size_t kChunk = size_t{1} << 16;
        for (;;) {
            const size_t at = bytes->size();
            if (at > bound) return tooLarge();
            bytes->resize(at + kChunk);
            const size_t got = in.Read(bytes->data() + at, kChunk);
            bytes->resize(at + got);
            if (got < kChunk) break;
        }
        if (bytes->size() > bound) return tooLarge();
    }
    if (in.failed()) {
        if (info != nullptr) info->savedErrno = in.error();
        SetReason(info, std::string("a read failed: ") + std::strerror(in.error()));
        return KEL_CANNOT_READ;
    }
    return KEL_OK;
}

// Sample j of a row of `bits`-bit samples (libtiff gives 16-bit ones in
// the machine's order).
inline uint32_t Sample(const unsigned char* row, size_t j, unsigned bits) {
    if (bits == 8) return row[j];
    if (bits == 16) {
        uint16_t value;
        std::memcpy(&value, row + 2 * j, 2);
        return value;
    }
    const size_t bit = j * bits;
    return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
}

// What the first directory says, checked.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    uint32_t channels = 1;  // samples read: 1 (grey, palette index) or 3 (RGB)
    uint32_t maxval = 1;
    KelKind kind = KEL_GREY;
    bool alpha = false;
    std::vector<std::array<unsigned char, 3>> palette;
};

bool OneOf(uint16_t value, std::initializer_list<uint16_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

KelStatus ReadLayout(TIFF* tiff, Layout* layout, const Messages& messages, KelPictureInfo* info) {
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout->width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout->height) != 1)
        return LibtiffFailed(messages, "no image width or length", info);
    uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout->bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout->samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout->planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout->photometric) != 1)
        return Bad("no photometric interpretation", info);
    if (info != nullptr) {
        info->width = static_cast<int32_t>(std::min<uint32_t>(layout->width, INT32_MAX));
        info->height = static_cast<int32_t>(std::min<uint32_t>(layout->height, INT32_MAX));
    }
    if (layout->width == 0 || layout->height == 0 || layout->width > INT32_MAX || layout->height > INT32_MAX)
        return Bad("a picture of " + std::to_string(layout->width) + " x " + std::to_string(layout->height), info);
    if (format != SAMPLEFORMAT_UINT)
        return Refused("its samples are of format " + std::to_string(format) + " (only unsigned integers are read)",
                       info);
    const uint16_t p = layout->photometric;
    if (p == PHOTOMETRIC_MINISBLACK || p == PHOTOMETRIC_MINISWHITE) {
        if (!OneOf(layout->bits, {1, 2, 4, 8, 16}))
            return Refused("grey samples of " + std::to_string(layout->bits) + " bits (1, 2, 4, 8 or 16 are read)", info);
        layout->channels = 1;
    } else if (p == PHOTOMETRIC_RGB) {
        if (!OneOf(layout->bits, {8, 16}))
            return Refused("RGB samples of " + std::to_string(layout->bits) + " bits (8 or 16 are read)", info);
        layout->channels = 3;
    } else if (p == PHOTOMETRIC_PALETTE) {
        if (!OneOf(layout->bits, {1, 2, 4, 8}))
            return Refused("palette indices of " + std::to_string(layout->bits) + " bits (1, 2, 4 or 8 are read)", info);
        layout->channels = 1;
    } else {
        return Refused("photometric interpretation " + std::to_string(p) +
                           " (grey, RGB and palette pictures are read; YCbCr, CMYK and Lab are not)",
                       info);
    }
    if (layout->samples < layout->channels)
        return Bad(std::to_string(layout->samples) + " samples a pixel, too few for its photometric interpretation",
                   info);
    if (!TIFFIsCODECConfigured(compression))
        return Refused("compression " + std::to_string(compression) + ", which this libtiff does not decode", info);
    uint16_t extras = 0;
    uint16_t* types = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extras, &types) == 1)
        for (uint16_t i = 0; i < extras; ++i)
            layout->alpha |= types[i] == EXTRASAMPLE_ASSOCALPHA || types[i] == EXTRASAMPLE_UNASSALPHA;
    layout->maxval = (uint32_t{1} << layout->bits) - 1;
    layout->kind = layout->channels == 3 ? KEL_COLOUR : KEL_GREY;
    if (p == PHOTOMETRIC_PALETTE) {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr)
            return Bad("a palette picture without its colour map", info);
        const size_t entries = size_t{1} << layout->bits;
        // A colour map of 8-bit values, as some writers make it, is read as
        // such (libtiff's own RGBA reader does the same).
        bool eightBit = true;
        for (size_t i = 0; i < entries; ++i) eightBit &= red[i] < 256 && green[i] < 256 && blue[i] < 256;
        const auto scale = [&](uint16_t value) {
            return eightBit ? static_cast<unsigned char>(value) : ScaleSample(value, 65535);
        };
        bool grey = true;
        layout->palette.resize(entries);
        for (size_t i = 0; i < entries; ++i) {
            layout->palette[i] = {scale(red[i]), scale(green[i]), scale(blue[i])};
            grey &= layout->palette[i][0] == layout->palette[i][1] && layout->palette[i][1] == layout->palette[i][2];
        }
        layout->kind = grey ? KEL_GREY : KEL_COLOUR;
    }
    if (info != nullptr) {
        info->maxval = layout->maxval;
        info->kind = layout->kind;
        info->alphaDropped = layout->alpha;
    }
    return KEL_OK;
}

// The strips or tiles of the first directory into `sink`. Strips are read
// a row at a time (libtiff decodes a strip as its rows are asked for), so
// a strip of any size costs one row; a tile is decoded whole into a buffer
// of its own, which may be at most four times the picture's record (16 MiB
// for a small one).
KelStatus ReadRaster(TIFF* tiff, const Layout& layout, RasterSink* sink, const Messages& messages,
                     KelPictureInfo* info) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    uint32_t blockWidth = layout.width, blockHeight = 1;
    if (tiled &&
        (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth) != 1 ||
         TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockHeight) != 1 || blockWidth == 0 || blockHeight == 0))
        return Bad("a tiled picture without its tile size", info);
    const bool separate = layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1;
    const uint32_t perPixel = separate ? 1 : layout.samples;
    const uint64_t rowBytes = (uint64_t{blockWidth} * perPixel * layout.bits + 7) / 8;
    const uint64_t blockBytes = rowBytes * blockHeight;
    const uint64_t recordBytes = uint64_t{layout.width} * layout.height * static_cast<uint32_t>(layout.kind);
    if (blockBytes > std::max(4 * recordBytes, kBlockMargin))
        return Bad(std::string(tiled ? "a tile of " : "a row of ") + std::to_string(blockWidth) + " x " +
                       std::to_string(blockHeight) + " pixels of " + std::to_string(perPixel) +
                       " samples is too large for its " + std::to_string(layout.width) + " x " +
                       std::to_string(layout.height) + " picture",
                   info);
    const uint64_t libtiffBytes = tiled ? TIFFTileSize64(tiff) : TIFFScanlineSize64(tiff);
    if (libtiffBytes < rowBytes * (tiled ? blockHeight : 1))
        return LibtiffFailed(messages, "its strips or tiles hold fewer bytes than its samples need", info);
    std::vector<unsigned char> block(static_cast<size_t>(std::max(blockBytes, libtiffBytes)));
    const uint32_t kind = static_cast<uint32_t>(layout.kind);
    const bool white = layout.photometric == PHOTOMETRIC_MINISWHITE;
    const bool indexed = !layout.palette.empty();
    const uint32_t maxval = layout.maxval;
    const bool deep = SixteenBit(layout.kind);  // samples kept as 16-bit values, in host order
    const auto level = [&](uint32_t value) {
        if (white) value = maxval - value;
        return maxval == 255 ? static_cast<unsigned char>(value) : ScaleSample(value, maxval);
    };
    // `columns` pixels of a decoded row into the record's row y from column x.
    const auto put = [&](const unsigned char* in, uint32_t y, uint32_t x, uint32_t columns, uint32_t plane) {
        unsigned char* out = sink->Row(static_cast<int32_t>(y));
        if (out == nullptr) return false;
        out += size_t{x} * kind;
        for (uint32_t i = 0; i < columns; ++i) {
            const size_t first = size_t{i} * perPixel;
            if (indexed) {
                const auto& entry = layout.palette[Sample(in, first, layout.bits)];
                std::memcpy(out + size_t{i} * kind, entry.data(), kind);
            } else if (deep) {
                for (uint32_t c = separate ? plane : 0; c < (separate ? plane + 1 : layout.channels); ++c) {
                    uint32_t value = Sample(in, separate ? i : first + c, layout.bits);
                    if (white) value = maxval - value;
                    const uint16_t stored = static_cast<uint16_t>(value);
                    std::memcpy(out + size_t{i} * kind + 2 * c, &stored, 2);
                }
            } else if (separate) {
                out[size_t{i} * kind + plane] = level(Sample(in, i, layout.bits));
            } else {
                for (uint32_t c = 0; c < layout.channels; ++c)
                    out[size_t{i} * kind + c] = level(Sample(in, first + c, layout.bits));
            }
        }
        return true;
    };
    const uint32_t planes = separate ? layout.channels : 1;
    for (uint32_t plane = 0; plane < planes; ++plane) {
        if (!tiled) {
            for (uint32_t y = 0; y < layout.height; ++y) {
                if (TIFFReadScanline(tiff, block.data(), y, static_cast<uint16_t>(plane)) != 1)
                    return LibtiffFailed(messages, "row " + std::to_string(y) + " cannot be decoded", info);
                if (!put(block.data(), y, 0, layout.width, plane)) return KEL_NO_MEMORY;
            }
            continue;
        }
        for (uint32_t by = 0; by < layout.height; by += blockHeight) {
            const uint32_t rows = std::min(blockHeight, layout.height - by);
            for (uint32_t bx = 0; bx < layout.width; bx += blockWidth) {
                const tmsize_t got =
                    TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, bx, by, 0, static_cast<uint16_t>(plane)),
                                        block.data(), static_cast<tmsize_t>(block.size()));
                const std::string where = "the tile at (" + std::to_string(bx) + ", " + std::to_string(by) + ")";
                if (got < 0) return LibtiffFailed(messages, where + " cannot be decoded", info);
                if (static_cast<uint64_t>(got) < rowBytes * blockHeight)
                    return LibtiffFailed(messages, where + " holds too few bytes", info);
                const uint32_t columns = std::min(blockWidth, layout.width - bx);
                for (uint32_t r = 0; r < rows; ++r)
                    if (!put(block.data() + rowBytes * r, by + r, bx, columns, plane)) return KEL_NO_MEMORY;
            }
        }
    }
    return KEL_OK;
}

}  // namespace

bool TiffBuilt() { return true; }

KelStatus TiffDecode(ByteSource& in, const KelDecodeOptions& options, RasterSink* sink, KelPictureInfo* info) {
    if (info != nullptr) info->format = KEL_FORMAT_TIFF;
    const uint64_t pixels = options.maxPixels != 0 ? options.maxPixels : uint64_t{INT32_MAX};
    const uint64_t bound = std::min<uint64_t>(pixels, uint64_t{1} << 40) * 8 + kInputMargin;
    std::vector<unsigned char> bytes;
    KelStatus status = Gather(in, bound, &bytes, info);
    if (status != KEL_OK) return status;
    Memory memory;
    memory.data = bytes.data();
    memory.size = bytes.size();
    Messages messages;
    const TiffPtr tiff = Open("r", &memory, &messages, bound);
    if (!tiff) return LibtiffFailed(messages, "libtiff cannot open it", info);
    Layout layout;
    status = ReadLayout(tiff.get(), &layout, messages, info);
    if (status != KEL_OK) return status;
    // Samples of 16 bits kept as they are where the caller asks for them.
    if (options.keep16Bit && layout.bits == 16 && layout.palette.empty()) {
        layout.kind = layout.kind == KEL_GREY ? KEL_GREY16 : KEL_COLOUR16;
        if (info != nullptr) info->kind = layout.kind;
    }
    status = CheckSize(layout.width, layout.height, layout.kind, options.maxPixels, info);
    if (status != KEL_OK || sink == nullptr) return status;
    // The record grows as rows are decoded: a small file of a large
    // compressed picture costs only the rows it really yields.
    status = sink->Begin(layout.kind, static_cast<int32_t>(layout.width), static_cast<int32_t>(layout.height), true,
                         SixteenBit(layout.kind) ? 65535u : 0u);
    if (status == KEL_OK) status = ReadRaster(tiff.get(), layout, sink, messages, info);
    if (status == KEL_NO_MEMORY)
        SetReason(info, "no memory for the " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                            " picture");
    return status;
}

KelStatus TiffEncode(const KelImage* image, KelKind kind, int compression, ByteSink* out, KelPictureInfo* report) {
    if (image->width <= 0 || image->height <= 0) {
        SetReason(report, "an empty picture cannot be written as TIFF");
        return KEL_BAD_ARGUMENT;
    }
    uint16_t scheme = COMPRESSION_NONE;
    switch (compression) {
        case KEL_TIFF_NONE: scheme = COMPRESSION_NONE; break;
        case KEL_TIFF_LZW: scheme = COMPRESSION_LZW; break;
        case KEL_TIFF_DEFLATE: scheme = COMPRESSION_ADOBE_DEFLATE; break;
        case KEL_TIFF_PACKBITS: scheme = COMPRESSION_PACKBITS; break;
        default:
            SetReason(report, "TIFF compression " + std::to_string(compression) +
                                  " is none of none, LZW, Deflate and PackBits");
            return KEL_BAD_ARGUMENT;
    }
    std::vector<unsigned char> file;
    Memory memory;
    memory.written = &file;
    Messages messages;
    const auto failed = [&](const std::string& what) {
        if (memory.error != 0) {
            if (report != nullptr) report->savedErrno = memory.error;
            SetReason(report, std::strerror(memory.error));
            return KEL_NO_MEMORY;
        }
        SetReason(report, "libtiff cannot write the TIFF: " +
                              (!messages.error.empty() ? messages.error : what));
        return KEL_CANNOT_WRITE;
    };
    {
        const TiffPtr tiff = Open("w", &memory, &messages, 0);
        if (!tiff) return failed("it cannot begin the file");
        TIFF* t = tiff.get();
        const bool predicted = scheme == COMPRESSION_LZW || scheme == COMPRESSION_ADOBE_DEFLATE;
        // 16-bit samples in host order, as libtiff takes them, scaled to
        // 65535 where the record's maximum value is another (as PNG's are).
        const bool deep = SixteenBit(kind);
        const bool grey = kind == KEL_GREY || kind == KEL_GREY16;
        const uint32_t maxval = deep ? MaxvalOf(image, kind) : 255u;
        const bool set =
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image->width)) == 1 &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image->height)) == 1 &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, deep ? 16 : 8) == 1 &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3) == 1 &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) == 1 &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
            TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, scheme) == 1 &&
            (!predicted || TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1) &&
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) == 1;
        if (!set) return failed("its tags cannot be set");
        const size_t rowBytes = static_cast<size_t>(image->width) * kind;
        std::vector<unsigned char> row(rowBytes);  // libtiff may change the row it is given
        for (int32_t y = 0; y < image->height; ++y) {
            const unsigned char* from = image->data + static_cast<size_t>(y) * image->stride * kind;
            if (deep && maxval != 65535)
                ScaleSamplesTo65535(from, rowBytes / 2, maxval, row.data());
            else
                std::memcpy(row.data(), from, rowBytes);
            if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) != 1)
                return failed("row " + std::to_string(y) + " cannot be written");
        }
        if (TIFFFlush(t) != 1) return failed("its directory cannot be written");
    }
    if (memory.error != 0 || !messages.error.empty()) return failed("the file is not whole");
    if (!out->Write(file.data(), file.size())) {
        if (report != nullptr) report->savedErrno = errno;
        SetReason(report, std::strerror(errno));
        return errno == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
    }
    return KEL_OK;
}

}  // namespace kelimage_internal
