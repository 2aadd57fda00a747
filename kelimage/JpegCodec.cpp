// JPEG through libjpeg-turbo's TurboJPEG API. TurboJPEG decodes from a
// block of memory, so the reader first walks the JPEG's markers and gathers
// exactly its bytes, from SOI to EOI: a stream is read no further than the
// picture, and the pixel limit is checked as soon as the frame header (SOF)
// names the size, before anything large is read or allocated. Any warning
// of the decoder (corrupt data, a premature end) is an error.
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FormatsInternal.h"

namespace kelimage_internal {
namespace {

// Marker segments before the frame header (APPn metadata, tables, ICC
// profiles) may take at most this many bytes in all.
constexpr uint64_t kMetadataLimit = uint64_t{1} << 24;
// After the frame header: a JPEG takes at most this many bytes a pixel and
// component beyond the metadata (even quality 100 on noise takes far fewer).
constexpr uint64_t kBytesPerSample = 8;

struct HandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleFree>;

// What the frame header (SOF) says.
struct Frame {
    bool seen = false;
    bool huffman = true;  // not arithmetic-coded
    uint32_t width = 0, height = 0;
    uint32_t components = 0;
};

KelStatus Ends(ByteSource& in, KelPictureInfo* info) {
    if (in.failed()) {
        if (info != nullptr) info->savedErrno = in.error();
        SetReason(info, std::string("a read failed: ") + std::strerror(in.error()));
        return KEL_CANNOT_READ;
    }
    SetReason(info, "the JPEG ends early, before its EOI marker");
    return KEL_SHORT_RASTER;
}

KelStatus Bad(const std::string& text, KelPictureInfo* info) {
    SetReason(info, "bad JPEG: " + text);
    return KEL_BAD_FORMAT;
}

bool IsFrameHeader(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Gathers the JPEG from `in` into `bytes`: through the first scan header
// (SOS) when `headerOnly`, else through EOI. The frame header's size is
// checked against the pixel limit when it is met.
KelStatus Gather(ByteSource& in, bool headerOnly, const KelDecodeOptions& options, std::vector<unsigned char>* bytes,
                 Frame* frame, KelPictureInfo* info) {
    const int first = in.Get();
    const int second = in.Get();
    if (first != 0xFF || second != 0xD8) {
        if (second == EOF) return Ends(in, info);
        return Bad("it does not begin with FF D8", info);
    }
    bytes->assign({0xFF, 0xD8});
    uint64_t limit = kMetadataLimit;
    int marker = -1;  // a marker met at the end of entropy-coded data
    for (;;) {
        if (marker < 0) {
            int c = in.Get();
            if (c == EOF) return Ends(in, info);
            if (c != 0xFF) return Bad("a marker was expected after " + std::to_string(bytes->size()) + " bytes", info);
            while (c == 0xFF) c = in.Get();  // fill bytes
            if (c == EOF) return Ends(in, info);
            marker = c;
        }
        bytes->push_back(0xFF);
        bytes->push_back(static_cast<unsigned char>(marker));
        const int m = marker;
        marker = -1;
        if (m == 0xD9) {
            if (!frame->seen) return Bad("it ends before its frame header", info);
            return KEL_OK;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no segment
        if (m == 0x00 || m == 0xD8) return Bad("a misplaced marker", info);
        const int high = in.Get();
        const int low = in.Get();
        if (low == EOF) return Ends(in, info);
        const size_t length = static_cast<size_t>(high) << 8 | static_cast<size_t>(low);
        if (length < 2) return Bad("a marker segment shorter than its length field", info);
        if (bytes->size() + length > limit) {
            SetReason(info, frame->seen ? "the JPEG holds more bytes than its " + std::to_string(frame->width) + " x " +
                                              std::to_string(frame->height) + " picture can need"
                                        : "more than " + std::to_string(kMetadataLimit) +
                                              " bytes of JPEG markers before the frame header");
            return KEL_BAD_FORMAT;
        }
        const size_t at = bytes->size();
        bytes->push_back(static_cast<unsigned char>(high));
        bytes->push_back(static_cast<unsigned char>(low));
        bytes->resize(at + length);
        if (in.Read(bytes->data() + at + 2, length - 2) != length - 2) return Ends(in, info);
        if (IsFrameHeader(m)) {
            if (frame->seen) return Bad("a second frame header", info);
            if (length < 8) return Bad("a frame header too short for its fields", info);
            const unsigned char* sof = bytes->data() + at + 2;
            frame->seen = true;
            frame->huffman = m < 0xC8;
            frame->height = uint32_t{sof[1]} << 8 | sof[2];
            frame->width = uint32_t{sof[3]} << 8 | sof[4];
            frame->components = sof[5];
            if (frame->width == 0 || frame->height == 0)
                return Bad("a frame of " + std::to_string(frame->width) + " x " + std::to_string(frame->height) +
                               " (a height given later, by a DNL marker, is not read)",
                           info);
            const KelKind kind = frame->components == 1 ? KEL_GREY : KEL_COLOUR;
            const KelStatus status = CheckSize(frame->width, frame->height, kind, options.maxPixels, info);
            if (status != KEL_OK) return status;
            limit = kMetadataLimit +
                    kBytesPerSample * uint64_t{frame->width} * frame->height * std::max<uint32_t>(1, frame->components);
        }
        if (m != 0xDA) continue;
        if (!frame->seen) return Bad("a scan before the frame header", info);
        if (headerOnly) return KEL_OK;
        // Entropy-coded data: every byte up to the next marker that is no
        // stuffed zero and no restart marker.
        for (;;) {
            int c = in.Get();
            if (c == EOF) return Ends(in, info);
            if (c != 0xFF) {
                bytes->push_back(static_cast<unsigned char>(c));
            } else {
                while (c == 0xFF) c = in.Get();
                if (c == EOF) return Ends(in, info);
                if (c != 0x00 && (c < 0xD0 || c > 0xD7)) {
                    marker = c;
                    break;
                }
                bytes->push_back(0xFF);
                bytes->push_back(static_cast<unsigned char>(c));
            }
            if (bytes->size() > limit) {
                SetReason(info, "the JPEG holds more bytes than its " + std::to_string(frame->width) + " x " +
                                    std::to_string(frame->height) + " picture can need");
                return KEL_BAD_FORMAT;
            }
        }
    }
}

// Huffman coding spends at least one bit on every 8 x 8 block of the
// largest component; a smaller input cannot hold the picture.
bool CanHold(const Frame& frame, uint64_t bytes) {
    const uint64_t blocks = ((uint64_t{frame.width} + 7) / 8) * ((uint64_t{frame.height} + 7) / 8);
    return !frame.huffman || bytes * 8 >= blocks;
}

KelStatus CannotHold(const Frame& frame, uint64_t bytes, KelPictureInfo* info) {
    SetReason(info, "the JPEG's " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                        " picture cannot be held in " + std::to_string(bytes) + " bytes");
    return KEL_SHORT_RASTER;
}

KelStatus TurboFailed(void* handle, const char* what, KelPictureInfo* info) {
    const std::string text = tjGetErrorStr2(handle);
    if (text.find("Memory") != std::string::npos || text.find("memory") != std::string::npos) {
        SetReason(info, std::string("no memory to ") + what + " the JPEG");
        return KEL_NO_MEMORY;
    }
    if (text.find("Premature end") != std::string::npos) {
        SetReason(info, "the JPEG ends early: " + text);
        return KEL_SHORT_RASTER;
    }
    return Bad(text, info);
}

}  // namespace

bool JpegBuilt() { return true; }

KelStatus JpegDecode(ByteSource& in, const KelDecodeOptions& options, RasterSink* sink, KelPictureInfo* info) {
    if (info != nullptr) info->format = KEL_FORMAT_JPEG;
    const int64_t remaining = in.Remaining();
    std::vector<unsigned char> bytes;
    Frame frame;
    KelStatus status = Gather(in, sink == nullptr, options, &bytes, &frame, info);
    if (info != nullptr && frame.seen) {
        info->width = static_cast<int32_t>(frame.width);
        info->height = static_cast<int32_t>(frame.height);
        info->maxval = 255;
        info->kind = frame.components == 1 ? KEL_GREY : KEL_COLOUR;
    }
    if (status != KEL_OK) return status;
    // Where the input's size is known, the header call makes the check
    // that decoding makes on the whole JPEG.
    const int64_t total = sink != nullptr ? static_cast<int64_t>(bytes.size()) : remaining;
    if (total >= 0 && !CanHold(frame, static_cast<uint64_t>(total))) return CannotHold(frame, static_cast<uint64_t>(total), info);

    Handle handle(tjInitDecompress());
    if (!handle) {
        SetReason(info, "no memory for the JPEG decoder");
        return KEL_NO_MEMORY;
    }
    int width = 0, height = 0, sampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &sampling, &colourspace) != 0)
        return TurboFailed(handle.get(), "read", info);
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK)
        return Bad(std::string(colourspace == TJCS_CMYK ? "CMYK" : "YCCK (Adobe CMYK)") +
                       " pictures are not read; convert them to RGB first",
                   info);
    const KelKind kind = colourspace == TJCS_GRAY ? KEL_GREY : KEL_COLOUR;
    if (info != nullptr) info->kind = kind;
    status = CheckSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height), kind, options.maxPixels, info);
    if (status != KEL_OK || sink == nullptr) return status;
    // The bytes are all here and checked, so the record is made whole.
    status = sink->Begin(kind, width, height, false);
    if (status != KEL_OK) {
        SetReason(info, "no memory for the picture");
        return status;
    }
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), sink->Row(0), width, 0, height,
                      kind == KEL_GREY ? TJPF_GRAY : TJPF_RGB, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return TurboFailed(handle.get(), "decode", info);
    return KEL_OK;
}

KelStatus JpegEncode(const KelImage* image, KelKind kind, int quality, ByteSink* out, KelPictureInfo* report) {
    if (image->width <= 0 || image->height <= 0) {
        SetReason(report, "a JPEG cannot hold an empty picture");
        return KEL_BAD_ARGUMENT;
    }
    if (image->width > 65535 || image->height > 65535) {
        SetReason(report, "a JPEG's sides are at most 65535 pixels, not " + std::to_string(image->width) + " x " +
                              std::to_string(image->height));
        return KEL_BAD_ARGUMENT;
    }
    if (quality < 1 || quality > 100) {
        SetReason(report, "the JPEG quality must be 1 to 100, not " + std::to_string(quality));
        return KEL_BAD_ARGUMENT;
    }
    Handle handle(tjInitCompress());
    if (!handle) {
        SetReason(report, "no memory for a JPEG encoder");
        return KEL_NO_MEMORY;
    }
    const int sampling = kind == KEL_GREY ? TJSAMP_GRAY : quality >= 90 ? TJSAMP_444 : TJSAMP_420;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(handle.get(), image->data, image->width, image->width * static_cast<int>(kind), image->height,
                    kind == KEL_GREY ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, sampling, quality, 0) != 0) {
        tjFree(jpeg);
        SetReason(report, std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
        return KEL_NO_MEMORY;
    }
    const bool written = out->Write(jpeg, size);
    const int error = errno;
    tjFree(jpeg);
    if (written) return KEL_OK;
    if (report != nullptr) report->savedErrno = error;
    SetReason(report, std::strerror(error));
    return error == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
}

}  // namespace kelimage_internal
