// JPEG through libjpeg's scanline API (libjpeg-turbo's jpeglib.h). The
// reader first walks the JPEG's markers and gathers exactly its bytes, from
// SOI to EOI: a stream is read no further than the picture, and the pixel
// limit is checked as soon as the frame header (SOF) names the size, before
// anything large is read or allocated. libjpeg then decodes the gathered
// bytes row by row into the record, as djpeg decodes them (the integer DCT,
// fancy upsampling, block smoothing): every sampling factor the format
// allows. Any warning of the decoder (corrupt data, a premature end) is an
// error, and so is a JPEG of more than 500 scans. The writer feeds libjpeg
// rows as they come, and its output goes to the byte sink a buffer at a
// time. libjpeg's errors come back through a longjmp into the one function
// that called it, with libjpeg's text kept as the reason: libjpeg never
// prints and never ends the process.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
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

// A progressive JPEG of more scans than this is refused: each scan passes
// over the whole coefficient buffer, so a small file of endless scans would
// take endless time.
constexpr int kScanLimit = 500;

// libjpeg's error manager, with the way back and what went wrong. error_exit
// and emit_message (for a warning) keep the message and jump back;
// output_message prints nothing.
struct Errors {
    jpeg_error_mgr manager;  // first: libjpeg sees only this
    jpeg_progress_mgr progress;
    std::jmp_buf back;
    int code = 0;  // libjpeg's message code, or -1 for the scan limit
    char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void JumpBack(j_common_ptr common) {
    Errors* errors = reinterpret_cast<Errors*>(common->err);
    errors->code = errors->manager.msg_code;
    (*errors->manager.format_message)(common, errors->text);
    std::longjmp(errors->back, 1);
}

void ErrorExit(j_common_ptr common) { JumpBack(common); }

void EmitMessage(j_common_ptr common, int level) {
    if (level < 0) JumpBack(common);  // a warning: corrupt or missing data
}

void OutputMessage(j_common_ptr) {}

void ScanLimit(j_common_ptr common) {
    if (!common->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number <= kScanLimit) return;
    Errors* errors = reinterpret_cast<Errors*>(common->err);
    errors->code = -1;
    std::snprintf(errors->text, sizeof errors->text, "the JPEG has more than %d scans", kScanLimit);
    std::longjmp(errors->back, 1);
}

void Install(Errors* errors) {
    jpeg_std_error(&errors->manager);
    errors->manager.error_exit = ErrorExit;
    errors->manager.emit_message = EmitMessage;
    errors->manager.output_message = OutputMessage;
    errors->progress = jpeg_progress_mgr{};
    errors->progress.progress_monitor = ScanLimit;
}

// The decompressor of one JPEG, destroyed whatever happens.
struct Decoder {
    Errors errors;
    jpeg_decompress_struct cinfo{};
    bool made = false;
    ~Decoder() {
        if (made) jpeg_destroy_decompress(&cinfo);
    }
};

// The calls into libjpeg, each in a function of plain data alone, where
// the longjmp of a failure lands: false after a failure, with the reason
// in decoder->errors.
bool ReadHeader(Decoder* decoder, const unsigned char* bytes, size_t size) {
    if (setjmp(decoder->errors.back) != 0) return false;
    decoder->cinfo.err = &decoder->errors.manager;
    jpeg_create_decompress(&decoder->cinfo);
    decoder->made = true;
    decoder->cinfo.progress = &decoder->errors.progress;
    jpeg_mem_src(&decoder->cinfo, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder->cinfo, TRUE);
    return true;
}

// Decodes every row into `sink`; false also when the sink has no room
// (decoder->errors.code JERR_OUT_OF_MEMORY then).
bool ReadRows(Decoder* decoder, int components, RasterSink* sink) {
    if (setjmp(decoder->errors.back) != 0) return false;
    j_decompress_ptr cinfo = &decoder->cinfo;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_components != components) {
        decoder->errors.code = JERR_BAD_IN_COLORSPACE;
        std::snprintf(decoder->errors.text, sizeof decoder->errors.text,
                      "the JPEG decodes to %d components a pixel, not %d", cinfo->output_components, components);
        return false;
    }
    constexpr int kRowsACall = 16;
    JSAMPROW rows[kRowsACall];
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION at = cinfo->output_scanline;
        const int count = static_cast<int>(std::min<JDIMENSION>(kRowsACall, cinfo->output_height - at));
        for (int i = 0; i < count; ++i) {
            rows[i] = sink->Row(static_cast<int32_t>(at) + i);
            if (rows[i] == nullptr) {
                decoder->errors.code = JERR_OUT_OF_MEMORY;
                std::snprintf(decoder->errors.text, sizeof decoder->errors.text, "no room for the picture's rows");
                return false;
            }
        }
        jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

KelStatus DecodeFailed(const Errors& errors, const char* what, KelPictureInfo* info) {
    if (errors.code == JERR_OUT_OF_MEMORY) {
        SetReason(info, std::string("no memory to ") + what + " the JPEG: " + errors.text);
        return KEL_NO_MEMORY;
    }
    if (errors.code == JWRN_JPEG_EOF) {
        SetReason(info, std::string("the JPEG ends early: ") + errors.text);
        return KEL_SHORT_RASTER;
    }
    return Bad(errors.text, info);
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

    Decoder decoder;
    Install(&decoder.errors);
    if (!ReadHeader(&decoder, bytes.data(), bytes.size())) return DecodeFailed(decoder.errors, "read", info);
    const J_COLOR_SPACE space = decoder.cinfo.jpeg_color_space;
    if (space == JCS_CMYK || space == JCS_YCCK)
        return Bad(std::string(space == JCS_CMYK ? "CMYK" : "YCCK (Adobe CMYK)") +
                       " pictures are not read; convert them to RGB first",
                   info);
    const int components = decoder.cinfo.num_components;
    if (components != 1 && components != 3)
        return Bad("a picture of " + std::to_string(components) + " components is not read (only grey and colour)",
                   info);
    const KelKind kind = components == 1 ? KEL_GREY : KEL_COLOUR;
    if (info != nullptr) info->kind = kind;
    const int32_t width = static_cast<int32_t>(decoder.cinfo.image_width);
    const int32_t height = static_cast<int32_t>(decoder.cinfo.image_height);
    status = CheckSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height), kind, options.maxPixels, info);
    if (status != KEL_OK || sink == nullptr) return status;
    // The bytes are all here and checked, so the record is made whole.
    status = sink->Begin(kind, width, height, false);
    if (status != KEL_OK) {
        SetReason(info, "no memory for the picture");
        return status;
    }
    decoder.cinfo.out_color_space = kind == KEL_GREY ? JCS_GRAYSCALE : JCS_RGB;
    if (!ReadRows(&decoder, static_cast<int>(kind), sink)) return DecodeFailed(decoder.errors, "decode", info);
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// The compressor, its destination (a buffer emptied into the sink) and how
// far the rows have come.
struct JpegRows {
    Errors errors;
    jpeg_compress_struct cinfo{};
    jpeg_destination_mgr destination{};
    ByteSink* out = nullptr;
    bool made = false;
    bool writeFailed = false;
    int writeErrno = 0;
    size_t rowBytes = 0;
    int32_t height = 0, given = 0;
    static constexpr size_t kBufferBytes = size_t{64} << 10;
    unsigned char buffer[kBufferBytes];
};

void FreeJpegRows(JpegRows* rows) {
    if (rows == nullptr) return;
    if (rows->made) jpeg_destroy_compress(&rows->cinfo);
    delete rows;
}

namespace {

JpegRows* RowsOf(j_compress_ptr cinfo) { return static_cast<JpegRows*>(cinfo->client_data); }

// `size` bytes of the buffer to the sink; a failure jumps back as libjpeg's
// errors do.
void Empty(j_compress_ptr cinfo, size_t size) {
    JpegRows* rows = RowsOf(cinfo);
    if (size > 0 && !rows->out->Write(rows->buffer, size)) {
        rows->writeFailed = true;
        rows->writeErrno = errno != 0 ? errno : EIO;
        std::longjmp(rows->errors.back, 1);
    }
    rows->destination.next_output_byte = rows->buffer;
    rows->destination.free_in_buffer = JpegRows::kBufferBytes;
}

void InitDestination(j_compress_ptr cinfo) { Empty(cinfo, 0); }

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    Empty(cinfo, JpegRows::kBufferBytes);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    Empty(cinfo, JpegRows::kBufferBytes - RowsOf(cinfo)->destination.free_in_buffer);
}

// Baseline JFIF: grey, or YCbCr sampled 4:4:4 from quality 90 up and 4:2:0
// below; the integer DCT from quality 96 up, the fast one below; Huffman
// tables of the standard, not optimised.
bool StartCompress(JpegRows* rows, KelKind kind, int32_t width, int32_t height, int quality) {
    if (setjmp(rows->errors.back) != 0) return false;
    j_compress_ptr cinfo = &rows->cinfo;
    cinfo->err = &rows->errors.manager;
    jpeg_create_compress(cinfo);
    rows->made = true;
    cinfo->client_data = rows;
    rows->destination.init_destination = InitDestination;
    rows->destination.empty_output_buffer = EmptyOutputBuffer;
    rows->destination.term_destination = TermDestination;
    cinfo->dest = &rows->destination;
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = static_cast<int>(kind);
    cinfo->in_color_space = kind == KEL_GREY ? JCS_GRAYSCALE : JCS_EXT_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    jpeg_set_colorspace(cinfo, kind == KEL_GREY ? JCS_GRAYSCALE : JCS_YCbCr);
    const int sampling = kind == KEL_COLOUR && quality < 90 ? 2 : 1;
    cinfo->comp_info[0].h_samp_factor = sampling;
    cinfo->comp_info[0].v_samp_factor = sampling;
    for (int c = 1; c < cinfo->num_components; ++c) {
        cinfo->comp_info[c].h_samp_factor = 1;
        cinfo->comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(cinfo, TRUE);
    return true;
}

// `count` rows to the compressor, and the end of the file after the last.
bool WriteRows(JpegRows* rows, const unsigned char* data, int32_t count) {
    if (setjmp(rows->errors.back) != 0) return false;
    constexpr int32_t kRowsACall = 32;
    JSAMPROW pointers[kRowsACall];
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(kRowsACall, count - done);
        for (int32_t i = 0; i < n; ++i)
            pointers[i] = const_cast<JSAMPROW>(data + static_cast<size_t>(done + i) * rows->rowBytes);
        jpeg_write_scanlines(&rows->cinfo, pointers, static_cast<JDIMENSION>(n));
        done += n;
    }
    rows->given += count;
    if (rows->given == rows->height) jpeg_finish_compress(&rows->cinfo);
    return true;
}

KelStatus EncodeFailed(const JpegRows& rows, KelPictureInfo* report) {
    if (rows.writeFailed) {
        if (report != nullptr) report->savedErrno = rows.writeErrno;
        SetReason(report, std::strerror(rows.writeErrno));
        return rows.writeErrno == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE;
    }
    if (rows.errors.code == JERR_OUT_OF_MEMORY) {
        SetReason(report, std::string("no memory for the JPEG encoder: ") + rows.errors.text);
        return KEL_NO_MEMORY;
    }
    SetReason(report, std::string("JPEG encoding failed: ") + rows.errors.text);
    return KEL_BAD_ARGUMENT;
}

}  // namespace

KelStatus JpegRowsBegin(KelKind kind, int32_t width, int32_t height, int quality, ByteSink* out, JpegRowsPtr* made,
                        KelPictureInfo* report) {
    made->reset();
    if (kind != KEL_GREY && kind != KEL_COLOUR) {
        SetReason(report, "no picture to write");
        return KEL_BAD_ARGUMENT;
    }
    if (width <= 0 || height <= 0) {
        SetReason(report, "a JPEG cannot hold an empty picture");
        return KEL_BAD_ARGUMENT;
    }
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
        SetReason(report, "a JPEG's sides are at most " + std::to_string(JPEG_MAX_DIMENSION) + " pixels, not " +
                              std::to_string(width) + " x " + std::to_string(height));
        return KEL_TOO_LARGE;
    }
    if (quality < 1 || quality > 100) {
        SetReason(report, "the JPEG quality must be 1 to 100, not " + std::to_string(quality));
        return KEL_BAD_ARGUMENT;
    }
    JpegRowsPtr rows(new (std::nothrow) JpegRows);
    if (!rows) {
        SetReason(report, "no memory for a JPEG encoder");
        return KEL_NO_MEMORY;
    }
    Install(&rows->errors);
    rows->out = out;
    rows->rowBytes = static_cast<size_t>(width) * static_cast<size_t>(kind);
    rows->height = height;
    if (!StartCompress(rows.get(), kind, width, height, quality)) return EncodeFailed(*rows, report);
    *made = std::move(rows);
    return KEL_OK;
}

KelStatus JpegRowsPut(JpegRows* rows, const unsigned char* data, int32_t count, KelPictureInfo* report) {
    if (count <= 0) return KEL_OK;
    return WriteRows(rows, data, count) ? KEL_OK : EncodeFailed(*rows, report);
}

}  // namespace kelimage_internal
