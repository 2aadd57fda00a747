// The picture formats of KelFormats.h: the choice of reader by the first
// byte, the netpbm rasters (PBM, PGM, PPM, plain and binary, and PAM), the
// writers, and the names of formats. PNG lives in PngCodec.cpp, JPEG in
// JpegCodec.cpp, TIFF in TiffCodec.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelWrite.h>
#include "ByteSource.h"
#include "FormatsInternal.h"
#include "NetpbmHeader.h"
#include "ToolkitInternal.h"

namespace kelimage_internal {

// A null info is accepted, so callers pass on an optional report without testing it. Text longer
// than the reason field is cut to leave room for the terminating null, so the field always holds a
// complete C string.
void SetReason(KelPictureInfo* info, const std::string& text) {
    if (info == nullptr) return;
    const size_t n = std::min(text.size(), sizeof info->reason - 1);
    std::memcpy(info->reason, text.data(), n);
    info->reason[n] = '\0';
}

// Two limits apply in turn: the caller's pixel limit, where 0 means none, and then the byte count
// an image record can hold. DecodeNetpbm calls this before it computes raster lengths or allocates
// anything, so a header with huge dimensions costs no memory.
KelStatus CheckSize(uint32_t width, uint32_t height, KelKind kind, uint64_t maxPixels, KelPictureInfo* info) {
    // One factor is widened before the product is taken: 65536 x 65536 in 32 bits would wrap to 0
    // and pass both tests.
    const uint64_t pixels = uint64_t{width} * height;
    if (maxPixels != 0 && pixels > maxPixels) {
        SetReason(info, std::to_string(width) + " x " + std::to_string(height) + " is more than the limit of " +
                            std::to_string(maxPixels) + " pixels");
        return KEL_TOO_LARGE;
    }
    // The numeric value of a kind is its bytes a pixel, as in RasterSink::Begin. A colour picture
    // (3 bytes) of 30000 x 30000 has 900 million pixels but 2.7 billion bytes, more than
    // INT32_MAX, so it is refused here even with no pixel limit.
    if (pixels * static_cast<uint64_t>(kind) > INT32_MAX) {
        SetReason(info, std::to_string(width) + " x " + std::to_string(height) + " is too large for an image record");
        return KEL_TOO_LARGE;
    }
    return KEL_OK;
}

// At most one of the two holds memory that is still the sink's: Finish sets the pointer it hands
// over to null. A decode that stops halfway therefore frees its partial raster simply by leaving
// the scope of the sink.
RasterSink::~RasterSink() {
    FreeKelImage(record_);
    std::free(grown_);
}

// Chooses between two ways of holding the raster. Without grow the whole record is allocated at
// once and Row only computes addresses; with grow a plain buffer starts small and Row enlarges it
// as rows arrive, so a header that promises more than a pipe delivers does not claim the full size
// up front.
KelStatus RasterSink::Begin(KelKind kind, int32_t width, int32_t height, bool grow, uint32_t maxval) {
    width_ = width;
    height_ = height;
    kind_ = kind;
    // A maxval of 0 stands for the full range of the sample depth: 65535 for the 16-bit kinds, 255
    // for the others.
    maxval_ = maxval != 0 ? maxval : SixteenBit(kind) ? 65535u : 255u;
    rowBytes_ = static_cast<size_t>(width) * kind;
    bytes_ = rowBytes_ * static_cast<size_t>(height);
    if (!grow) return KelAllocImageMaxval(kind, maxval_, width, height, &record_);
    // The growing buffer starts at 64 KiB, or at the raster's size when that is smaller. An empty
    // raster gives a capacity of 0, and malloc is then asked for one byte so that a null result
    // can only mean failure.
    capacity_ = std::min<size_t>(bytes_, size_t{1} << 16);
    grown_ = static_cast<unsigned char*>(std::malloc(capacity_ > 0 ? capacity_ : 1));
    return grown_ != nullptr ? KEL_OK : KEL_NO_MEMORY;
}

// Gives the address where row y is to be written, or null when memory runs out. In the growing
// case a call may move the buffer, so a pointer from an earlier call must not be used after the
// next one. y must lie in 0 .. height - 1.
unsigned char* RasterSink::Row(int32_t y) {
    const size_t end = rowBytes_ * (static_cast<size_t>(y) + 1);
    // Rows lie one after another without padding, so Row(0) of a whole record is also the start of
    // the entire raster; ReadNetpbmRaster relies on this for its single read.
    if (record_ != nullptr) return record_->data + (end - rowBytes_);
    if (end > capacity_) {
        size_t larger = capacity_ > 0 ? capacity_ : 1;
        while (larger < end) larger *= 2;
        // Doubling from 65536 for a row that ends at byte 200000 gives 262144; the cap then brings
        // that down to the raster's size if it is smaller. The cap cannot fall below end, since no
        // valid row ends beyond the raster.
        larger = std::min(larger, bytes_);
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated: grown_ still owns it, and the destructor frees it.
        auto* grown = static_cast<unsigned char*>(std::realloc(grown_, larger));
        if (grown == nullptr) return nullptr;
        grown_ = grown;
        capacity_ = larger;
    }
    return grown_ + (end - rowBytes_);
}

// Hands the raster to the caller as a record and gives up ownership of it. It is to be called
// once, after the rows have been filled; on failure the sink keeps what it holds and frees it
// itself.
KelStatus RasterSink::Finish(KelImage** out) {
    if (record_ != nullptr) {
        *out = record_;
        record_ = nullptr;
        return KEL_OK;
    }
    // Rows that were never asked for (an empty picture) still get their bytes.
    if (capacity_ < bytes_ && Row(height_ - 1) == nullptr) return KEL_NO_MEMORY;
    // The buffer is let go only after AdoptRaster has succeeded. Setting grown_ to null earlier
    // would lose the block on failure, and not setting it at all would free memory the new record
    // uses.
    if (AdoptRaster(kind_, width_, height_, grown_, out, maxval_) != KEL_OK) return KEL_NO_MEMORY;
    grown_ = nullptr;
    return KEL_OK;
}

}  // namespace kelimage_internal

using namespace kelimage_internal;

namespace {

// This bounds each run of whitespace and comments before a sample, not their total over the
// raster, because every skip starts with the full allowance.
constexpr uint64_t kSampleSpaceLimit = KEL_HEADER_LIMIT;

std::string Dimensions(const NetpbmHeader& h) { return std::to_string(h.width) + " x " + std::to_string(h.height); }

// The fewest raster bytes a netpbm picture's header asks for: a plain
// sample takes a byte and, but for the last, a separator; a plain PBM bit
// needs no separator.
uint64_t LeastRasterBytes(const NetpbmHeader& h) {
    // This is meant for headers that have passed CheckSize. For a plain PGM of 3 x 2 there are 6
    // samples, which need at least 6 digits and 5 separators, 11 bytes. The depth counts, so the
    // alpha samples of a PAM are included although they are not kept.
    const uint64_t samples = uint64_t(uint32_t(h.width)) * uint32_t(h.height) * h.depth;
    if (h.magic == '1') return samples;
    // Binary PBM rows are padded to whole bytes: a width of 10 takes 2 bytes a row, so the rows
    // are rounded up one by one and not the total bit count.
    if (h.magic == '4') return uint64_t(uint32_t(h.height)) * ((uint64_t(uint32_t(h.width)) + 7) / 8);
    if (h.plain) return samples == 0 ? 0 : 2 * samples - 1;
    return samples * (h.maxval < 256 ? 1 : 2);
}

// The row is an index counted from 0, so a raster that ends inside its first row is reported as
// ending in row 0.
KelStatus ShortRaster(KelPictureInfo* info, int32_t row, int32_t height) {
    SetReason(info, "the raster ends early, in row " + std::to_string(row) + " of " + std::to_string(height));
    return KEL_SHORT_RASTER;
}

// Uses the error number the source kept when the read failed, not errno, which later calls may
// have changed. Callers test in.failed() first, because a failed read and the end of the input
// both show up as missing bytes.
KelStatus ReadFailed(const ByteSource& in, KelPictureInfo* info) {
    if (info != nullptr) info->savedErrno = in.error();
    SetReason(info, std::string("a read failed: ") + std::strerror(in.error()));
    return KEL_CANNOT_READ;
}

KelStatus SampleTooLarge(uint32_t value, uint32_t maxval, bool pam, KelPictureInfo* info) {
    SetReason(info, "a sample of " + std::to_string(value) + " exceeds the " +
                        (pam ? "MAXVAL " : "maximum value ") + std::to_string(maxval));
    return KEL_BAD_FORMAT;
}

// One plain sample: a number from 0 to 65535 after whitespace and comments.
KelStatus ReadPlainSample(ByteSource& in, uint32_t* value, KelPictureInfo* info) {
    if (!SkipSpaceAndComments(in, kSampleSpaceLimit)) {
        SetReason(info, "more than " + std::to_string(kSampleSpaceLimit) + " bytes of space or comments in the raster");
        return KEL_BAD_FORMAT;
    }
    int c = in.Get();
    // No reason is set here. The caller knows the row and can tell a failed read from an early
    // end, so it turns this status into the proper report.
    if (c == EOF) return KEL_SHORT_RASTER;
    if (c < '0' || c > '9') {
        SetReason(info, "a sample is not a number from 0 to the maximum value");
        return KEL_BAD_FORMAT;
    }
    uint32_t number = 0;
    for (; c >= '0' && c <= '9'; c = in.Get()) {
        number = number * 10 + static_cast<uint32_t>(c - '0');
        // Testing after every digit keeps the number from overflowing: it is at most 65535 before
        // the next step, so at most 655359 after it. Leading zeros do no harm, however many there
        // are.
        if (number > 65535) {
            SetReason(info, "a sample is not a number from 0 to the maximum value");
            return KEL_BAD_FORMAT;
        }
    }
    // The character that ended the number goes back, so that a '#' directly after a sample is seen
    // as a comment by the next skip. At the end of the input Unget ignores EOF, so the last sample
    // needs no separator.
    in.Unget(c);
    *value = number;
    return KEL_OK;
}

// One sample into a row of the sink: as it is in a 16-bit row (host
// order), else scaled to 8 bits.
inline unsigned char* PutSample(unsigned char* out, uint32_t value, uint32_t maxval, bool deep) {
    // The returned pointer is the place of the next sample, two bytes on for a deep row and one
    // for the others. Callers check the value against maxval before they come here.
    if (deep) {
        const uint16_t sample = static_cast<uint16_t>(value);
        // Copied as bytes because the row is addressed as unsigned char; this makes no demand on
        // the alignment of out.
        std::memcpy(out, &sample, 2);
        return out + 2;
    }
    *out = maxval == 255 ? static_cast<unsigned char>(value) : ScaleSample(value, maxval);
    return out + 1;
}

// The rows of a PBM, PGM, PPM or PAM after its header, each scaled into
// its row of the sink, or (deep) kept as 16-bit samples.
KelStatus ReadNetpbmRaster(ByteSource& in, const NetpbmHeader& h, bool deep, RasterSink* sink, KelPictureInfo* info) {
    // A row of the input takes one of five paths: a direct copy, plain PBM digits, plain numbers,
    // packed PBM bits, or binary samples that are converted. This function is called only when the
    // raster has at least one byte, so width, height and the row size are not zero.
    const size_t width = static_cast<size_t>(h.width);
    const uint32_t channels = static_cast<uint32_t>(h.kind);
    const size_t bytesPerSample = h.maxval < 256 ? 1 : 2;
    const bool pam = h.format == KEL_FORMAT_PAM;
    // The input's bytes can be the result's bytes only if nothing has to be converted or dropped:
    // binary samples, a maximum of 255, and as many samples a pixel as are kept. A PAM with an
    // alpha channel fails the last test and is read sample by sample.
    const bool asStored = !deep && !h.plain && h.magic != '4' && h.maxval == 255 && h.depth == channels;
    if (asStored && sink->whole()) {
        // One read for the whole raster, straight into the record.
        const size_t rowBytes = width * channels;
        const size_t bytes = rowBytes * static_cast<size_t>(h.height);
        const size_t got = in.Read(sink->Row(0), bytes);
        if (got == bytes) return KEL_OK;
        // The number of whole rows received is the index of the row that is incomplete: with 300
        // bytes a row and 750 received, 750 / 300 gives row 2.
        return in.failed() ? ReadFailed(in, info) : ShortRaster(info, static_cast<int32_t>(got / rowBytes), h.height);
    }
    // Holds one row of the input as it is stored, reused for each row. A PBM 10 pixels wide needs
    // 2 bytes, while a PAM of the same width with depth 4 and 16-bit samples needs 80. Plain
    // rasters and direct copies leave it empty.
    std::vector<unsigned char> packed;
    if (!h.plain && !asStored)
        packed.resize(h.magic == '4' ? (width + 7) / 8 : width * h.depth * bytesPerSample);
    for (int32_t y = 0; y < h.height; ++y) {
        unsigned char* row = sink->Row(y);
        if (row == nullptr) return KEL_NO_MEMORY;
        if (asStored) {
            const size_t bytes = width * channels;
            if (in.Read(row, bytes) != bytes) return in.failed() ? ReadFailed(in, info) : ShortRaster(info, y, h.height);
            continue;
        }
        // Plain PBM has a loop of its own because its digits need no separators: "0110" is four
        // pixels here, but would be the single number 110 to ReadPlainSample.
        if (h.magic == '1') {
            for (size_t x = 0; x < width; ++x) {
                if (!SkipSpaceAndComments(in, kSampleSpaceLimit)) {
                    SetReason(info, "more than " + std::to_string(kSampleSpaceLimit) +
                                        " bytes of space or comments in the raster");
                    return KEL_BAD_FORMAT;
                }
                const int bit = in.Get();
                if (bit == EOF) return in.failed() ? ReadFailed(in, info) : ShortRaster(info, y, h.height);
                if (bit != '0' && bit != '1') {
                    SetReason(info, "a PBM sample is not 0 or 1");
                    return KEL_BAD_FORMAT;
                }
                // In PBM a 1 is black, while the grey result has 0 for black, so the bits are
                // turned round. The packed form below does the same.
                row[x] = bit == '1' ? 0 : 255;
            }
            continue;
        }
        if (h.plain) {
            unsigned char* out = row;
            for (size_t i = 0; i < width * channels; ++i) {
                uint32_t value = 0;
                const KelStatus status = ReadPlainSample(in, &value, info);
                if (status == KEL_SHORT_RASTER)
                    return in.failed() ? ReadFailed(in, info) : ShortRaster(info, y, h.height);
                if (status != KEL_OK) return status;
                // ReadPlainSample only ensures that a number fits 16 bits; the header's own
                // maximum is enforced here, before the value is scaled or stored.
                if (value > h.maxval) return SampleTooLarge(value, h.maxval, pam, info);
                out = PutSample(out, value, h.maxval, deep);
            }
            continue;
        }
        if (in.Read(packed.data(), packed.size()) != packed.size())
            return in.failed() ? ReadFailed(in, info) : ShortRaster(info, y, h.height);
        if (h.magic == '4') {
            // The leftmost pixel is the highest bit of its byte: pixel 10 is in byte 1, shifted
            // down by 7 - 2 = 5. Padding bits after the last pixel are never looked at.
            for (size_t x = 0; x < width; ++x) row[x] = (packed[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            continue;
        }
        const unsigned char* at = packed.data();
        unsigned char* out = row;
        for (size_t x = 0; x < width; ++x) {
            // The loop runs over every sample the file stores, not just those that are kept. A
            // dropped alpha sample must still be stepped over to reach the next pixel, and it is
            // checked against the maximum like the others.
            for (uint32_t s = 0; s < h.depth; ++s) {
                // Samples of two bytes are stored with the high byte first: the bytes 1 and 2 make
                // 256 + 2 = 258, whatever the byte order of the host.
                const uint32_t value = bytesPerSample == 1 ? at[0] : (uint32_t{at[0]} << 8) | at[1];
                at += bytesPerSample;
                if (value > h.maxval) return SampleTooLarge(value, h.maxval, pam, info);
                if (s < channels) out = PutSample(out, value, h.maxval, deep);
            }
        }
    }
    return KEL_OK;
}

// Called as soon as the header has been read, so a picture refused later for its size or a short
// raster still has its dimensions and format in the report. A bitmap that is not a PAM is reported
// with a maximum of 1, whatever the header record holds.
void Describe(const NetpbmHeader& h, KelPictureInfo* info) {
    if (info == nullptr) return;
    info->format = h.format;
    info->plain = h.plain;
    info->width = h.width;
    info->height = h.height;
    info->maxval = h.bitmap && h.format != KEL_FORMAT_PAM ? 1 : h.maxval;
    info->kind = h.kind;
    info->alphaDropped = h.alpha;
}

KelStatus DecodeNetpbm(ByteSource& in, const KelDecodeOptions& options, KelImage** out, KelPictureInfo* info) {
    NetpbmHeader h;
    std::string reason;
    if (!ReadNetpbmHeader(in, HeaderMode::kNetpbm, KEL_ANY_KIND, &h, &reason)) {
        // The format and plainness found before the header went wrong are still reported, so a
        // caller can see what the input seemed to be.
        if (info != nullptr) {
            info->format = h.format;
            info->plain = h.plain;
        }
        // Tested before the parser's reason is used: to the parser a failed read looks like the
        // end of the input, and its complaint would hide the real cause.
        if (in.failed()) return ReadFailed(in, info);
        SetReason(info, reason);
        return KEL_BAD_FORMAT;
    }
    Describe(h, info);
    // Samples of more than 8 bits kept as they are, where asked for.
    const bool deep = options.keep16Bit && h.maxval > 255 && !h.bitmap;
    // The kind is settled before CheckSize because a 16-bit picture needs twice the bytes, and may
    // be too large for a record where its 8-bit version fits.
    const KelKind kind = deep ? (h.kind == KEL_GREY ? KEL_GREY16 : KEL_COLOUR16) : h.kind;
    if (deep && info != nullptr) info->kind = kind;
    KelStatus status = CheckSize(static_cast<uint32_t>(h.width), static_cast<uint32_t>(h.height), kind,
                                 options.maxPixels, info);
    if (status != KEL_OK) return status;
    // Before allocating: can the rest of the input hold the raster at all?
    const uint64_t least = LeastRasterBytes(h);
    // Bytes beyond the raster are no error, since another picture may follow in the same input.
    // Where the size is unknown (-1) the test is skipped, and the sink is told to grow instead of
    // allocating everything.
    const int64_t remaining = in.Remaining();
    if (remaining >= 0 && static_cast<uint64_t>(remaining) < least) {
        SetReason(info, "the file ends before its raster: " + Dimensions(h) + " needs " + (h.plain ? "at least " : "") +
                            std::to_string(least) + " bytes, " + std::to_string(remaining) + " follow the header");
        return KEL_SHORT_RASTER;
    }
    // Reading only the header ends here, after the size and length checks, so it can also report a
    // picture that is too large or cut short.
    if (out == nullptr) return KEL_OK;
    RasterSink sink;
    status = sink.Begin(kind, h.width, h.height, remaining < 0, deep ? h.maxval : 255);
    // No sample: nothing to read, however many empty rows the header names.
    if (status == KEL_OK && least > 0) status = ReadNetpbmRaster(in, h, deep, &sink, info);
    if (status == KEL_OK) status = sink.Finish(out);
    if (status == KEL_NO_MEMORY) SetReason(info, "no memory for the " + Dimensions(h) + " picture");
    return status;
}

// Whether the input begins with a TIFF's byte order and magic number
// (II*\0, MM\0*, or BigTIFF's II+\0, MM\0+); the bytes stay to be read.
bool TiffAhead(ByteSource& in) {
    // All four bytes are read even if the input ends early. They go back in reverse order because
    // the push-back is a stack, and Unget ignores any EOF among them, so shorter inputs are
    // restored as they were.
    int bytes[4];
    for (int& b : bytes) b = in.Get();
    for (int i = 3; i >= 0; --i) in.Unget(bytes[i]);
    const bool little = bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
    const bool big = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return little || big;
}

// A reader by the first bytes: 0x89 begins a PNG, 0xFF a JPEG, II or MM
// and the magic number a TIFF, 'P' a netpbm picture.
// Whitespace before it is passed over (at most a header's worth), as
// netpbm's readers pass over what separates the pictures of a stream (a
// plain raster's last line feed, say). `out` null: the header alone.
KelStatus Decode(ByteSource& in, const KelDecodeOptions* options, KelImage** out, KelPictureInfo* info) {
    const KelDecodeOptions settings = options != nullptr ? *options : KelDefaultDecodeOptions();
    // Get returns an int, so a first byte of 0xFF (255) stays distinct from EOF, which is
    // negative. That distinction is what lets a JPEG be told from an empty input below.
    int first = in.Get();
    for (uint64_t skipped = 0; IsSpace(first) && skipped < KEL_HEADER_LIMIT; ++skipped) first = in.Get();
    // The reader chosen below expects to see the first byte itself, so the byte is put back before
    // the choice is made.
    in.Unget(first);
    if (first == 0x89) {
        if (info != nullptr) info->format = KEL_FORMAT_PNG;
        if (out == nullptr) return PngDecode(in, settings, nullptr, info);
        // The sink lives only in this branch and is finished only on success. If decoding fails,
        // its destructor frees the rows filled so far and *out is left as it was. The JPEG and
        // TIFF branches follow the same pattern.
        RasterSink sink;
        KelStatus status = PngDecode(in, settings, &sink, info);
        if (status == KEL_OK) status = sink.Finish(out);
        return status;
    }
    if (first == 0xFF) {
        if (out == nullptr) return JpegDecode(in, settings, nullptr, info);
        RasterSink sink;
        KelStatus status = JpegDecode(in, settings, &sink, info);
        if (status == KEL_OK) status = sink.Finish(out);
        return status;
    }
    if ((first == 'I' || first == 'M') && TiffAhead(in)) {
        if (out == nullptr) return TiffDecode(in, settings, nullptr, info);
        RasterSink sink;
        KelStatus status = TiffDecode(in, settings, &sink, info);
        if (status == KEL_OK) status = sink.Finish(out);
        return status;
    }
    if (first == EOF && in.failed()) return ReadFailed(in, info);
    // Everything not recognised goes to the netpbm reader, including an empty input; its header
    // parser then supplies the reason for refusing it.
    return DecodeNetpbm(in, settings, out, info);
}

void Clear(KelPictureInfo* info) {
    if (info != nullptr) *info = KelDefaultPictureInfo();
}

KelStatus OpenAndDecode(const char* path, const KelDecodeOptions* options, KelImage** out, KelPictureInfo* info) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        if (info != nullptr) info->savedErrno = errno;
        SetReason(info, std::strerror(errno));
        return KEL_CANNOT_OPEN;
    }
    ByteSource in(file);
    const KelStatus status = Decode(in, options, out, info);
    std::fclose(file);
    return status;
}

}  // namespace

// Each format is the bit at the position of its enum value, so a caller tests 1u << format. The
// netpbm family is always present; the other three depend on what was built in.
unsigned KelFormatsBuilt(void) {
    unsigned formats = 1u << KEL_FORMAT_PBM | 1u << KEL_FORMAT_PGM | 1u << KEL_FORMAT_PPM | 1u << KEL_FORMAT_PAM |
                       1u << KEL_FORMAT_PNM;
    if (PngBuilt()) formats |= 1u << KEL_FORMAT_PNG;
    if (JpegBuilt()) formats |= 1u << KEL_FORMAT_JPEG;
    if (TiffBuilt()) formats |= 1u << KEL_FORMAT_TIFF;
    return formats;
}

const char* KelFormatName(KelFormat format) {
    // The switch has no default, so a value outside the enum also reaches the final return. The
    // names are string literals: the caller neither frees nor changes them.
    switch (format) {
        case KEL_FORMAT_PBM: return "PBM";
        case KEL_FORMAT_PGM: return "PGM";
        case KEL_FORMAT_PPM: return "PPM";
        case KEL_FORMAT_PAM: return "PAM";
        case KEL_FORMAT_PNG: return "PNG";
        case KEL_FORMAT_PNM: return "PNM";
        case KEL_FORMAT_JPEG: return "JPEG";
        case KEL_FORMAT_TIFF: return "TIFF";
        case KEL_FORMAT_UNKNOWN: break;
    }
    return "unknown";
}

// Works on the name alone and never opens the file. The function-level try block is there because
// the string may allocate, and no exception may leave an entry point of a C interface.
KelFormat KelFormatFromName(const char* path) try {
    if (path == nullptr) return KEL_FORMAT_UNKNOWN;
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    // A dot before the last slash belongs to a directory: "a.png/scan" has no extension. Four
    // characters is the length of the longest entries in the table, so longer extensions are
    // turned away without a copy.
    if (dot == nullptr || (slash != nullptr && slash > dot) || std::strlen(dot + 1) > 4) return KEL_FORMAT_UNKNOWN;
    std::string lower(dot + 1);
    // Only A to Z are changed, by arithmetic, so the result does not depend on the locale.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    static const struct {
        const char* extension;
        KelFormat format;
    } kNames[] = {{"pbm", KEL_FORMAT_PBM}, {"pgm", KEL_FORMAT_PGM}, {"ppm", KEL_FORMAT_PPM}, {"pam", KEL_FORMAT_PAM},
                  {"png", KEL_FORMAT_PNG}, {"pnm", KEL_FORMAT_PNM}, {"jpg", KEL_FORMAT_JPEG}, {"jpeg", KEL_FORMAT_JPEG},
                  {"tif", KEL_FORMAT_TIFF}, {"tiff", KEL_FORMAT_TIFF}};
    for (const auto& name : kNames)
        if (lower == name.extension) return name.format;
    return KEL_FORMAT_UNKNOWN;
} catch (...) {
    return KEL_FORMAT_UNKNOWN;
}

// The bodies of the C entry points, which are at the end of this file.
namespace {

KelStatus UnguardedReadHeaderPath(const char* path, const KelDecodeOptions* options, KelPictureInfo* info) {
    Clear(info);
    // A header read has no result besides the report, so a null info is refused here, whereas the
    // decoding functions accept one.
    if (path == nullptr || info == nullptr) return KEL_BAD_ARGUMENT;
    return OpenAndDecode(path, options, nullptr, info);
}

KelStatus UnguardedReadHeaderFile(FILE* file, const KelDecodeOptions* options, KelPictureInfo* info) {
    Clear(info);
    if (file == nullptr || info == nullptr) return KEL_BAD_ARGUMENT;
    // The source does not own the stream, so the caller's file stays open after the call.
    ByteSource in(file);
    return Decode(in, options, nullptr, info);
}

KelStatus UnguardedReadHeaderMemory(const void* bytes, size_t size, const KelDecodeOptions* options,
                                    KelPictureInfo* info) {
    Clear(info);
    // A null pointer with a size of 0 is taken as an empty input, which Decode then refuses with a
    // reason; only a null pointer with a size is a bad argument.
    if ((bytes == nullptr && size > 0) || info == nullptr) return KEL_BAD_ARGUMENT;
    ByteSource in(static_cast<const unsigned char*>(bytes), size);
    return Decode(in, options, nullptr, info);
}

KelStatus UnguardedDecodePath(const char* path, const KelDecodeOptions* options, KelImage** out, KelPictureInfo* info) {
    Clear(info);
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return KEL_BAD_ARGUMENT;
    return OpenAndDecode(path, options, out, info);
}

KelStatus UnguardedDecodeFile(FILE* file, const KelDecodeOptions* options, KelImage** out, KelPictureInfo* info) {
    Clear(info);
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    if (file == nullptr) return KEL_BAD_ARGUMENT;
    ByteSource in(file);
    return Decode(in, options, out, info);
}

KelStatus UnguardedDecodeMemory(const void* bytes, size_t size, const KelDecodeOptions* options, KelImage** out,
                                KelPictureInfo* info) {
    Clear(info);
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    if (bytes == nullptr && size > 0) return KEL_BAD_ARGUMENT;
    ByteSource in(static_cast<const unsigned char*>(bytes), size);
    return Decode(in, options, out, info);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

class FileSink : public ByteSink {
public:
    explicit FileSink(FILE* file) : file_(file) {}
    bool Write(const void* bytes, size_t size) override {
        // errno is cleared first so that a stale value cannot be taken for the cause of this
        // failure. When fwrite sets none, EIO is put in, because the encoders build their report
        // from errno. Bytes may still wait in the stream's buffer after a success;
        // UnguardedEncodeFile flushes them.
        errno = 0;
        if (std::fwrite(bytes, 1, size, file_) == size) return true;
        if (errno == 0) errno = EIO;
        return false;
    }

private:
    FILE* file_;
};

// Writes to a descriptor through a buffer of its own, every byte or an
// error (KelWriteAll).
class DescriptorSink : public ByteSink {
public:
    // Reserving the full size here means that the inserts in Write never reallocate, as they never
    // take the buffer past kBuffer.
    explicit DescriptorSink(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
    bool Write(const void* bytes, size_t size) override {
        // Held bytes go out first, which keeps the order right even when the new piece bypasses
        // the buffer. With 65000 bytes held, a piece of 1000 would make 66000, more than 65536, so
        // the 65000 are written and the 1000 are held.
        if (buffer_.size() + size > kBuffer && !Flush()) return false;
        if (size >= kBuffer) return Put(bytes, size);
        const auto* p = static_cast<const unsigned char*>(bytes);
        buffer_.insert(buffer_.end(), p, p + size);
        return true;
    }
    // Must be called after the last Write: there is no destructor that does it, so bytes still
    // held would be dropped. The buffer is emptied after a failure too, so a second call does not
    // repeat the bytes.
    bool Flush() {
        const bool ok = buffer_.empty() || Put(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    int error() const { return error_ != 0 ? error_ : EIO; }

private:
    static constexpr size_t kBuffer = 1 << 16;
    bool Put(const void* bytes, size_t size) {
        const KelPiece piece = {bytes, size};
        if (KelWriteAll(fd_, &piece, 1, &error_) == KEL_OK) return true;
        // Passes the cause on through errno, where the encoders look for it after a refused Write,
        // just as they do with the other sinks.
        errno = error();
        return false;
    }
    int fd_;
    int error_ = 0;
    std::vector<unsigned char> buffer_;
};

class MemorySink : public ByteSink {
public:
    ~MemorySink() override { std::free(data_); }
    bool Write(const void* bytes, size_t size) override {
        if (size_ + size > capacity_) {
            // Capacity doubles, so many small writes cost few reallocations. A first write of
            // 10000 bytes steps from 4096 over 8192 to 16384.
            size_t larger = capacity_ > 0 ? capacity_ : 4096;
            while (larger < size_ + size) larger *= 2;
            auto* grown = static_cast<unsigned char*>(std::realloc(data_, larger));
            if (grown == nullptr) {
                // This value lets the writers tell lack of memory from a failed write: they return
                // KEL_NO_MEMORY for ENOMEM and KEL_CANNOT_WRITE for the rest.
                errno = ENOMEM;
                return false;
            }
            data_ = grown;
            capacity_ = larger;
        }
        if (size > 0) std::memcpy(data_ + size_, bytes, size);
        size_ += size;
        return true;
    }
    // Ownership of the block passes to the caller. An empty result still gets a one-byte block, so
    // a null pointer means that memory ran out. The sink must not be written to afterwards, since
    // its size and capacity are not reset.
    void Release(unsigned char** bytes, size_t* size) {
        *bytes = data_ != nullptr ? data_ : static_cast<unsigned char*>(std::malloc(1));
        *size = size_;
        data_ = nullptr;
    }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// The format written for `kind`; KEL_FORMAT_UNKNOWN when the pair is
// refused. A colour picture written as PGM is its luma.
KelFormat Resolve(KelFormat format, KelKind kind) {
    // PNM is not a format of its own here but a choice by kind. Grey as PPM is refused rather than
    // widened to three channels, and PBM falls through to the refusal at the end. Only 8-bit kinds
    // arrive here, as Encode sends the others elsewhere first.
    if (format == KEL_FORMAT_PNM) return kind == KEL_GREY ? KEL_FORMAT_PGM : KEL_FORMAT_PPM;
    if (format == KEL_FORMAT_PPM && kind != KEL_COLOUR) return KEL_FORMAT_UNKNOWN;
    return format == KEL_FORMAT_PGM || format == KEL_FORMAT_PPM || format == KEL_FORMAT_PAM ||
                   format == KEL_FORMAT_PNG || format == KEL_FORMAT_JPEG || format == KEL_FORMAT_TIFF
               ? format
               : KEL_FORMAT_UNKNOWN;
}

// The luma of an RGB pixel: Y = 0.299 R + 0.587 G + 0.114 B, rounded half
// up from the exact sum, in integers.
inline unsigned char Luma(const unsigned char* rgb) {
    // The weights add up to 1000, so grey stays as it is: white gives (255000 + 500) / 1000 = 255.
    // Pure red gives (76245 + 500) / 1000 = 76. The sum is far below the 32-bit limit.
    return static_cast<unsigned char>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

// A colour picture as a PGM of its luma, a row at a time.
KelStatus WriteLumaPgm(ByteSink* out, const KelImage* image, KelPictureInfo* report) {
    char header[64];
    const int length = FormatPnmHeader(header, sizeof header, KEL_GREY, image->width, image->height);
    const size_t width = static_cast<size_t>(image->width);
    // One row is converted and written at a time, so the extra memory is a single row and not a
    // second picture.
    std::vector<unsigned char> row(width);
    bool ok = out->Write(header, static_cast<size_t>(length));
    for (int32_t y = 0; ok && y < image->height; ++y) {
        const unsigned char* rgb = image->data + static_cast<size_t>(y) * width * 3;
        for (size_t x = 0; x < width; ++x) row[x] = Luma(rgb + 3 * x);
        ok = out->Write(row.data(), width);
    }
    if (ok) return KEL_OK;
    if (report != nullptr) report->savedErrno = errno;
    SetReason(report, std::strerror(errno));
    return errno == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
}

// The common route of the memory, stream and path writers, which differ only in the sink they
// pass. It does not flush the sink: what a sink still holds is the caller's business once this has
// returned.
KelStatus Encode(ByteSink* out, const KelImage* image, KelKind kind, KelFormat format, const KelEncodeOptions* options,
                 KelPictureInfo* report) {
    // The 16-bit kinds branch off before Resolve, whose rules are those of 8-bit pictures, and
    // have their own writers.
    if (SixteenBit(kind)) {
        if (image == nullptr || RasterBytes(image->width, image->height, kind) < 0) {
            SetReason(report, "no picture to write");
            return KEL_BAD_ARGUMENT;
        }
        const KelEncodeOptions settings = options != nullptr ? *options : KelDefaultEncodeOptions();
        if (format == KEL_FORMAT_TIFF) return TiffEncode(image, kind, settings.tiffCompression, out, report);
        return EncodeSixteenBit(out, image, kind, format, settings.pngLevel, report);
    }
    if (image == nullptr || !ValidKind(kind) || RasterBytes(image->width, image->height, kind) < 0) {
        SetReason(report, "no picture to write");
        return KEL_BAD_ARGUMENT;
    }
    const KelFormat written = Resolve(format, kind);
    if (written == KEL_FORMAT_UNKNOWN) {
        SetReason(report, std::string("a ") + (kind == KEL_GREY ? "grey" : "colour") + " picture cannot be written as " +
                              KelFormatName(format));
        return KEL_BAD_ARGUMENT;
    }
    const KelEncodeOptions settings = options != nullptr ? *options : KelDefaultEncodeOptions();
    if (written == KEL_FORMAT_PNG) {
        PngRowsPtr png;
        const KelStatus begun = PngRowsBegin(kind, image->width, image->height, settings.pngLevel, out, &png, report);
        // The whole picture is handed over as one batch of rows, through the same encoder that
        // KelRowEncoder feeds in parts.
        return begun != KEL_OK ? begun : PngRowsPut(png.get(), image->data, image->height, report);
    }
    if (written == KEL_FORMAT_JPEG) {
        JpegRowsPtr jpeg;
        const KelStatus begun =
            JpegRowsBegin(kind, image->width, image->height, settings.jpegQuality, out, &jpeg, report);
        return begun != KEL_OK ? begun : JpegRowsPut(jpeg.get(), image->data, image->height, report);
    }
    if (written == KEL_FORMAT_TIFF) return TiffEncode(image, kind, settings.tiffCompression, out, report);
    if (written == KEL_FORMAT_PGM && kind == KEL_COLOUR) return WriteLumaPgm(out, image, report);
    char header[160];
    const int length =
        written == KEL_FORMAT_PAM
            ? std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                            image->width, image->height, static_cast<int>(kind), kind == KEL_GREY ? "GRAYSCALE" : "RGB")
            : FormatPnmHeader(header, sizeof header, kind, image->width, image->height);
    // The product starts from a size_t, so all of it is computed at that width and not in 32-bit
    // integers.
    const size_t raster = static_cast<size_t>(image->width) * kind * image->height;
    if (!out->Write(header, static_cast<size_t>(length)) || !out->Write(image->data, raster)) {
        if (report != nullptr) report->savedErrno = errno;
        SetReason(report, std::strerror(errno));
        return errno == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
    }
    return KEL_OK;
}

KelStatus WriteFailed(int error, KelPictureInfo* report) {
    if (report != nullptr) report->savedErrno = error;
    SetReason(report, std::strerror(error));
    return KEL_CANNOT_WRITE;
}

KelStatus UnguardedEncodeMemory(const KelImage* image, KelKind kind, KelFormat format, const KelEncodeOptions* options,
                                unsigned char** bytes, size_t* size, KelPictureInfo* report) {
    Clear(report);
    if (bytes == nullptr || size == nullptr) return KEL_BAD_ARGUMENT;
    *bytes = nullptr;
    *size = 0;
    MemorySink sink;
    const KelStatus status = Encode(&sink, image, kind, format, options, report);
    // Only a complete encoding is released. After a failure the sink frees its partial bytes, and
    // the caller sees null and 0.
    if (status == KEL_OK) sink.Release(bytes, size);
    return *bytes == nullptr && status == KEL_OK ? KEL_NO_MEMORY : status;
}

KelStatus UnguardedEncodeFile(FILE* file, const KelImage* image, KelKind kind, KelFormat format,
                              const KelEncodeOptions* options, KelPictureInfo* report) {
    Clear(report);
    if (file == nullptr) return KEL_BAD_ARGUMENT;
    FileSink sink(file);
    const KelStatus status = Encode(&sink, image, kind, format, options, report);
    if (status != KEL_OK) return status;
    errno = 0;
    // A full disk may show up only when the stream's buffer is written out, so success is reported
    // after the flush and not before. The stream stays open, and after a failure it may already
    // hold part of the picture.
    if (std::fflush(file) != 0) return WriteFailed(errno != 0 ? errno : EIO, report);
    return KEL_OK;
}

// The whole path writer in one function, through the safe writer (KelWrite.h):
// a new name gets an unnamed file linked under it when complete (or, where
// there are none, a hidden ".NAME.XXXXXX" beside it, made with O_EXCL, 0666
// under the umask); a regular file is replaced by a rename, keeping its mode;
// a symbolic link keeps pointing where it did, the file at its end replaced;
// a FIFO or a device is written in place.
KelStatus UnguardedEncodePath(const char* path, const KelImage* image, KelKind kind, KelFormat format,
                              const KelEncodeOptions* options, KelPictureInfo* report) {
    Clear(report);
    if (path == nullptr || *path == '\0') return KEL_BAD_ARGUMENT;
    const unsigned flags = options != nullptr ? options->writeFlags : static_cast<unsigned>(KEL_WRITE_DEFAULT);
    KelWriter* writer = nullptr;
    int error = 0;
    const KelStatus opened = KelWriterOpen(path, flags, &writer, &error);
    if (opened != KEL_OK) {
        if (report != nullptr) report->savedErrno = error;
        SetReason(report, error != 0 ? std::strerror(error) : KelStatusText(opened));
        return opened;
    }
    // Discarded on every way out but the commit, a throw included.
    std::unique_ptr<KelWriter, void (*)(KelWriter*)> held(writer, KelWriterDiscard);
    DescriptorSink sink(KelWriterFd(writer));
    KelStatus status = Encode(&sink, image, kind, format, options, report);
    // The flush has to come before the commit, or the file would be put in place without its last
    // bytes. If encoding or flushing fails, the early return lets held discard the writer.
    if (status == KEL_OK && !sink.Flush()) status = WriteFailed(sink.error(), report);
    if (status != KEL_OK) return status;
    // The guard gives up the writer before the commit takes it, so it is not discarded again
    // afterwards, whether the commit succeeds or fails.
    if (KelWriterCommit(held.release(), &error) != KEL_OK) return WriteFailed(error != 0 ? error : EIO, report);
    return KEL_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing row by row
// ---------------------------------------------------------------------------

// The encoder, its buffered descriptor, and how far the rows have come.
// `failed` holds the first failure: after it no row is taken and Finish
// fails, so that no call can end a file that is not whole.
struct KelRowEncoder {
    explicit KelRowEncoder(int fd) : sink(fd) {}
    // Declared before the encoders, which are given its address: members are destroyed in reverse
    // order, so the sink outlives them. For the same reason the object must stay at one address
    // while it is in use.
    DescriptorSink sink;
    PngRowsPtr png;    // one of the two
    JpegRowsPtr jpeg;
    size_t rowBytes = 0;
    int32_t height = 0;
    // Counts the rows accepted so far, from 0 to height. Only batches that were encoded
    // successfully add to it.
    int32_t given = 0;
    KelStatus failed = KEL_OK;
};

namespace {

KelStatus UnguardedRowEncoderBegin(KelFormat format, KelKind kind, int32_t width, int32_t height,
                                   const KelEncodeOptions* options, int fd, KelRowEncoder** out,
                                   KelPictureInfo* report) {
    Clear(report);
    if (out == nullptr) return KEL_BAD_ARGUMENT;
    *out = nullptr;
    if (format != KEL_FORMAT_PNG && format != KEL_FORMAT_JPEG) {
        SetReason(report, std::string("rows are encoded only as PNG or JPEG, not as ") + KelFormatName(format));
        return KEL_BAD_ARGUMENT;
    }
    if (SixteenBit(kind) && format == KEL_FORMAT_JPEG) {
        SetReason(report, "JPEG holds 8-bit samples; a 16-bit picture cannot be written as JPEG");
        return KEL_BAD_ARGUMENT;
    }
    if (!ValidAnyDepth(kind) || fd < 0) {
        SetReason(report, fd < 0 ? "no descriptor to write to" : "no picture to write");
        return KEL_BAD_ARGUMENT;
    }
    const KelEncodeOptions settings = options != nullptr ? *options : KelDefaultEncodeOptions();
    // From here the encoder is owned by the pointer, so a refusal by the PNG or JPEG start frees
    // it, and *out remains null. It is released to the caller only when everything is set up.
    std::unique_ptr<KelRowEncoder> encoder(new (std::nothrow) KelRowEncoder(fd));
    if (!encoder) {
        SetReason(report, "no memory for an encoder");
        return KEL_NO_MEMORY;
    }
    const KelStatus status =
        format == KEL_FORMAT_PNG
            ? PngRowsBegin(kind, width, height, settings.pngLevel, &encoder->sink, &encoder->png, report)
            : JpegRowsBegin(kind, width, height, settings.jpegQuality, &encoder->sink, &encoder->jpeg, report);
    if (status != KEL_OK) return status;
    encoder->rowBytes = static_cast<size_t>(width) * kind;
    encoder->height = height;
    *out = encoder.release();
    return KEL_OK;
}

KelStatus UnguardedRowEncoderRows(KelRowEncoder* encoder, const unsigned char* rows, int32_t count,
                                  KelPictureInfo* report) {
    Clear(report);
    if (encoder == nullptr) return KEL_BAD_ARGUMENT;
    // The first failure is returned again on every later call, so a caller that checks only its
    // last call still learns of it.
    if (encoder->failed != KEL_OK) {
        SetReason(report, "the encoder failed before and takes no more rows");
        return encoder->failed;
    }
    // A batch is taken whole or not at all. With a height of 100 and 90 rows given, 10 are left: a
    // batch of 20 is refused without encoding its first 10. A batch of 0 rows is a valid call that
    // changes nothing.
    const int32_t left = encoder->height - encoder->given;
    KelStatus status = KEL_OK;
    if (count < 0 || (rows == nullptr && count > 0)) {
        SetReason(report, "no rows to encode");
        status = KEL_BAD_ARGUMENT;
    } else if (count > left) {
        SetReason(report, std::to_string(count) + " rows given where " + std::to_string(left) + " of the " +
                              std::to_string(encoder->height) + " are left");
        status = KEL_BAD_ARGUMENT;
    } else if (count > 0) {
        status = encoder->png ? PngRowsPut(encoder->png.get(), rows, count, report)
                              : JpegRowsPut(encoder->jpeg.get(), rows, count, report);
    }
    // Wrong arguments count as a failure like any other, so a refused batch also ends the
    // encoding. As count is at most the rows left here, given never passes height.
    if (status != KEL_OK) encoder->failed = status;
    else encoder->given += count;
    return status;
}

KelStatus UnguardedRowEncoderFinish(KelRowEncoder* encoder, KelPictureInfo* report) {
    Clear(report);
    if (encoder == nullptr) return KEL_BAD_ARGUMENT;
    // Takes ownership at once, so each return below frees the encoder, and the caller must not use
    // it again after any result. The descriptor itself is not closed here.
    const std::unique_ptr<KelRowEncoder> owned(encoder);
    // Checked before the row count, because a failed encoder usually lacks rows too and the
    // earlier failure is the real cause.
    if (encoder->failed != KEL_OK) {
        SetReason(report, "the encoder failed before; the picture is not whole");
        return encoder->failed;
    }
    if (encoder->given < encoder->height) {
        SetReason(report, "the picture has " + std::to_string(encoder->height) + " rows, only " +
                              std::to_string(encoder->given) + " were given");
        return KEL_ROWS_MISSING;
    }
    if (!encoder->sink.Flush()) return WriteFailed(encoder->sink.error(), report);
    return KEL_OK;
}

// A reason that needs no allocation.
void SetReasonText(KelPictureInfo* info, const char* text) {
    if (info == nullptr) return;
    // Formats straight into the field, cutting the text if it is too long. Reported calls this
    // from its catch block, where building a string could throw again and, the function being
    // noexcept, end the program.
    std::snprintf(info->reason, sizeof info->reason, "%s", text);
}

// A C entry point around its body: the caller's report taken only at a
// size this version knows, filled as far as it reaches; the options read
// over their defaults (the body always gets a whole struct); nothing thrown
// leaves (KEL_NO_MEMORY, KEL_INTERNAL_ERROR, with their reason).
template <typename Body>
KelStatus Reported(KelPictureInfo* report, Body&& body) noexcept {
    // Checked before anything else, since a report of unknown size cannot be written to: the body
    // does not run and the report stays untouched.
    if (report != nullptr && !SizeKnown<KelPictureInfo>(report->structSize)) return KEL_BAD_STRUCT_SIZE;
    KelPictureInfo full = KelDefaultPictureInfo();
    // A null report is passed on as null rather than replaced by the local one, which is how the
    // header readers can refuse a missing report.
    KelPictureInfo* const info = report != nullptr ? &full : nullptr;
    KelStatus status;
    try {
        status = body(info);
    } catch (...) {
        status = CaughtStatus();
        SetReasonText(info, status == KEL_NO_MEMORY ? "out of memory" : "an unexpected failure inside the library");
    }
    // Done after failures and exceptions too, so the caller gets the reason along with the status.
    if (report != nullptr) WriteSized(full, report);
    return status;
}

// The settings come in by value already holding the defaults, and are a private copy that
// ReadSized writes over. An unknown size is refused inside the inner call, so that this failure
// also gets its reason into the report.
template <typename Options, typename Body>
KelStatus Reported(KelPictureInfo* report, const Options* options, Options settings, Body&& body) noexcept {
    return Reported(report, [&](KelPictureInfo* info) {
        if (ReadSized(options, &settings) != KEL_OK) {
            SetReasonText(info, "the options' structSize is not one this library version knows");
            return KEL_BAD_STRUCT_SIZE;
        }
        return body(info, &settings);
    });
}

// KEL_WRONG_KIND, with its reason, for a record known as the other kind.
KelStatus KindRefused(const KelImage* image, KelKind kind, KelPictureInfo* info) {
    // A missing picture or an invalid kind passes as KEL_OK on purpose: Encode refuses these
    // itself and names the cause. The callers use the result as a condition, so anything other
    // than KEL_OK stops them.
    if (image == nullptr || !ValidAnyDepth(kind) || CheckKind(image, kind) == KEL_OK) return KEL_OK;
    if (SixteenBit(kind) || SixteenBit(KelImageKind(image)))
        SetReasonText(info, SixteenBit(kind) ? "an 8-bit picture given as 16-bit" : "a 16-bit picture given as 8-bit");
    else
        SetReasonText(info, kind == KEL_GREY ? "a colour picture given as grey" : "a grey picture given as colour");
    return KEL_WRONG_KIND;
}

}  // namespace

// ---------------------------------------------------------------------------
// The C entry points
// ---------------------------------------------------------------------------

KelStatus KelReadHeaderPath(const char* path, const KelDecodeOptions* options, KelPictureInfo* info) {
    return Reported(info, options, KelDefaultDecodeOptions(),
                    [&](KelPictureInfo* report, const KelDecodeOptions* settings) {
        return UnguardedReadHeaderPath(path, settings, report);
    });
}

KelStatus KelReadHeaderFile(FILE* file, const KelDecodeOptions* options, KelPictureInfo* info) {
    return Reported(info, options, KelDefaultDecodeOptions(),
                    [&](KelPictureInfo* report, const KelDecodeOptions* settings) {
        return UnguardedReadHeaderFile(file, settings, report);
    });
}

KelStatus KelReadHeaderMemory(const void* bytes, size_t size, const KelDecodeOptions* options, KelPictureInfo* info) {
    return Reported(info, options, KelDefaultDecodeOptions(),
                    [&](KelPictureInfo* report, const KelDecodeOptions* settings) {
        return UnguardedReadHeaderMemory(bytes, size, settings, report);
    });
}

KelStatus KelDecodePath(const char* path, const KelDecodeOptions* options, KelImage** out, KelPictureInfo* info) {
    // Cleared before Reported as well as in the body, because a report or options of unknown size
    // end the call before the body runs, and the caller must not be left with a stale pointer.
    if (out != nullptr) *out = nullptr;
    return Reported(info, options, KelDefaultDecodeOptions(),
                    [&](KelPictureInfo* report, const KelDecodeOptions* settings) {
        return UnguardedDecodePath(path, settings, out, report);
    });
}

KelStatus KelDecodeFile(FILE* file, const KelDecodeOptions* options, KelImage** out, KelPictureInfo* info) {
    if (out != nullptr) *out = nullptr;
    return Reported(info, options, KelDefaultDecodeOptions(),
                    [&](KelPictureInfo* report, const KelDecodeOptions* settings) {
        return UnguardedDecodeFile(file, settings, out, report);
    });
}

KelStatus KelDecodeMemory(const void* bytes, size_t size, const KelDecodeOptions* options, KelImage** out,
                          KelPictureInfo* info) {
    if (out != nullptr) *out = nullptr;
    return Reported(info, options, KelDefaultDecodeOptions(),
                    [&](KelPictureInfo* report, const KelDecodeOptions* settings) {
        return UnguardedDecodeMemory(bytes, size, settings, out, report);
    });
}

KelStatus KelEncodeMemory(const KelImage* image, KelKind kind, KelFormat format, const KelEncodeOptions* options,
                          unsigned char** bytes, size_t* size, KelPictureInfo* report) {
    if (bytes != nullptr) *bytes = nullptr;
    if (size != nullptr) *size = 0;
    return Reported(report, options, KelDefaultEncodeOptions(),
                    [&](KelPictureInfo* info, const KelEncodeOptions* settings) {
        if (const KelStatus refused = KindRefused(image, kind, info)) return refused;
        return UnguardedEncodeMemory(image, kind, format, settings, bytes, size, info);
    });
}

KelStatus KelEncodeFile(FILE* file, const KelImage* image, KelKind kind, KelFormat format,
                        const KelEncodeOptions* options, KelPictureInfo* report) {
    return Reported(report, options, KelDefaultEncodeOptions(),
                    [&](KelPictureInfo* info, const KelEncodeOptions* settings) {
        if (const KelStatus refused = KindRefused(image, kind, info)) return refused;
        return UnguardedEncodeFile(file, image, kind, format, settings, info);
    });
}

KelStatus KelEncodePath(const char* path, const KelImage* image, KelKind kind, KelFormat format,
                        const KelEncodeOptions* options, KelPictureInfo* report) {
    return Reported(report, options, KelDefaultEncodeOptions(),
                    [&](KelPictureInfo* info, const KelEncodeOptions* settings) {
        // This runs before the path is opened, so a record of the wrong kind does not touch the
        // file that is already there.
        if (const KelStatus refused = KindRefused(image, kind, info)) return refused;
        return UnguardedEncodePath(path, image, kind, format, settings, info);
    });
}

KelStatus KelRowEncoderBegin(KelFormat format, KelKind kind, int32_t width, int32_t height,
                             const KelEncodeOptions* options, int fd, KelRowEncoder** out, KelPictureInfo* report) {
    if (out != nullptr) *out = nullptr;
    return Reported(report, options, KelDefaultEncodeOptions(),
                    [&](KelPictureInfo* info, const KelEncodeOptions* settings) {
        return UnguardedRowEncoderBegin(format, kind, width, height, settings, fd, out, info);
    });
}

KelStatus KelRowEncoderRows(KelRowEncoder* encoder, const unsigned char* rows, int32_t count,
                            KelPictureInfo* report) {
    // If the report's size is refused, the body does not run: no rows are taken and the encoder is
    // not marked as failed, so the same rows can be given again.
    return Reported(report, [&](KelPictureInfo* info) { return UnguardedRowEncoderRows(encoder, rows, count, info); });
}

KelStatus KelRowEncoderFinish(KelRowEncoder* encoder, KelPictureInfo* report) {
    // Reported makes the same test, but would return without running the body that takes
    // ownership, and the encoder would be leaked.
    if (report != nullptr && !SizeKnown<KelPictureInfo>(report->structSize)) {
        // Finish frees the encoder whatever it returns.
        delete encoder;
        return KEL_BAD_STRUCT_SIZE;
    }
    return Reported(report, [&](KelPictureInfo* info) { return UnguardedRowEncoderFinish(encoder, info); });
}

// Drops an encoder at any stage; null is allowed. Bytes still in its buffer are not written, those
// already written to the descriptor remain there, and the descriptor stays open. It must not
// follow Finish, which has already freed the encoder.
void KelRowEncoderDiscard(KelRowEncoder* encoder) { delete encoder; }
