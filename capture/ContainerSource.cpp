// ContainerSource.h over FFmpeg's libraries.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ContainerSource.h"
#include "YuvStream.h"

namespace kelcapture_internal {

namespace {

// FFmpeg's libraries are loaded (dlopen) when the first container is met,
// not linked: linked, they and theirs (some 140 shared libraries) would be
// loaded by every run of every program over this library, 50 ms and 25 MB
// before it does anything. The sonames are those of the headers built
// against, so that the structures agree.
#define KELCAPTURE_AV_FUNCTIONS(X) \
    X(avcodec, avcodec_free_context)\
    X(avcodec, avcodec_get_name)\
    X(avcodec, avcodec_find_decoder)\
    X(avcodec, avcodec_alloc_context3)\
    X(avcodec, avcodec_parameters_to_context)\
    X(avcodec, avcodec_open2)\
    X(avcodec, avcodec_receive_frame)\
    X(avcodec, avcodec_send_packet)\
    X(avcodec, av_packet_alloc)\
    X(avcodec, av_packet_free)\
    X(avcodec, av_packet_unref)\
    X(avformat, avformat_close_input)\
    X(avformat, avformat_free_context)\
    X(avformat, avio_alloc_context)\
    X(avformat, avio_context_free)\
    X(avformat, avformat_alloc_context)\
    X(avformat, av_probe_input_buffer2)\
    X(avformat, avformat_open_input)\
    X(avformat, avformat_find_stream_info)\
    X(avformat, av_read_frame)\
    X(avformat, av_find_input_format)\
    X(avutil, av_freep)\
    X(avutil, av_free)\
    X(avutil, av_malloc)\
    X(avutil, av_frame_alloc)\
    X(avutil, av_frame_free)\
    X(avutil, av_image_copy_to_buffer)\
    X(avutil, av_image_get_buffer_size)\
    X(avutil, av_strerror)\
    X(avutil, av_log_format_line2)\
    X(avutil, av_log_set_callback)\
    X(avutil, av_color_space_name)\
    X(avutil, av_chroma_location_name)\
    X(avutil, av_get_pix_fmt_name)\
    X(avutil, av_reduce)

// One pointer per entry of the list, its type taken from the header's own declaration, so that a
// call through it is checked as a direct call would be. decltype does not use the function, so
// nothing here has to be linked.
struct Libav {
#define KELCAPTURE_AV_POINTER(lib, name) decltype(&::name) name = nullptr;
    KELCAPTURE_AV_FUNCTIONS(KELCAPTURE_AV_POINTER)
#undef KELCAPTURE_AV_POINTER
    bool loaded = false;
    std::string why;  // why they could not be loaded
};

// Each library is tried only once the one before it is loaded, so the one test of avformat below
// covers all three. A name is built as "lib" + "avutil" + ".so." + the header's major number.
Libav LoadLibav() {
    Libav av;
    const auto soname = [](const char* lib, int major) { return std::string("lib") + lib + ".so." + std::to_string(major); };
    void* const avutil = ::dlopen(soname("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* const avcodec = avutil ? ::dlopen(soname("avcodec", LIBAVCODEC_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* const avformat = avcodec ? ::dlopen(soname("avformat", LIBAVFORMAT_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (avformat == nullptr) {
        // The text is that of the dlopen that ended the chain, since the ones after it were not
        // tried. dlerror may give null, hence the fallback.
        const char* error = ::dlerror();
        av.why = error != nullptr ? error : "FFmpeg's libraries cannot be loaded";
        return av;
    }
    bool all = true;
// The list's first column names the local handle to search, the second both the member to fill
// and, as a string, the symbol. One symbol not found leaves `loaded` false for the whole set.
#define KELCAPTURE_AV_RESOLVE(lib, name) \
    av.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
    all = all && av.name != nullptr;
    KELCAPTURE_AV_FUNCTIONS(KELCAPTURE_AV_RESOLVE)
#undef KELCAPTURE_AV_RESOLVE
    av.loaded = all;
    if (!all) av.why = "FFmpeg's libraries lack a function this library calls";
    // Kept loaded for the process's life: their threads and callbacks may
    // outlive any one capture.
    return av;
}

// A function's static is initialised once even when several threads arrive together, and a failure
// is kept as well: the libraries are not tried again in this process. The pointers are called
// unchecked elsewhere, because OpenContainer tests `loaded` before it makes a ContainerStream.
const Libav& Av() {
    static const Libav av = LoadLibav();
    return av;
}

}  // namespace


namespace {

// The demuxer's read buffer.
constexpr int kIoBufferBytes = 1 << 16;

const char* const kMovPipeHint =
    "an MP4 or QuickTime file whose index (moov) follows its frames is read from a file, not from a pipe "
    "(ffmpeg -movflags +faststart puts the index first)";

// Where a Matroska file's Segment ends, from its first bytes (the EBML
// header, then the Segment's ID and size), counted from the stream's start;
// 0 where it cannot be told (not Matroska, a Segment of unknown size). A
// file shorter than that is cut short: libavformat's demuxer ends such a
// file as if it were whole.
uint64_t MatroskaEnd(const std::vector<unsigned char>& bytes) {
    // The next byte to read. vint moves it only when it succeeds, so it never passes bytes.size()
    // and the subtraction further down cannot wrap.
    size_t at = 0;
    // An element's ID (kept with its marker bits) or size (without them;
    // all ones: unknown, given as UINT64_MAX).
    const auto vint = [&](bool id, uint64_t* value) {
        // A first byte of 0 holds no marker bit, and the loop below would find none to stop at.
        if (at >= bytes.size() || bytes[at] == 0) return false;
        // The place of the first set bit is the length in bytes: 0x1A (0001 1010) begins a number
        // of four bytes, 0x9F one of a single byte.
        int length = 1;
        while ((bytes[at] & (0x80 >> (length - 1))) == 0) ++length;
        if (at + static_cast<size_t>(length) > bytes.size() || (id && length > 4)) return false;
        // A size loses its marker: 0x9F with length 1 gives 0x9F & 0x7F = 31. In 0xFF the seven
        // bits left are all ones, the unknown size. A longer number counts as unknown only if its
        // other bytes are 0xFF too.
        uint64_t v = id ? bytes[at] : bytes[at] & (0xffu >> length);
        bool ones = v == (0xffu >> length);
        for (int k = 1; k < length; ++k) {
            v = v << 8 | bytes[at + static_cast<size_t>(k)];
            ones = ones && bytes[at + static_cast<size_t>(k)] == 0xff;
        }
        at += static_cast<size_t>(length);
        *value = !id && ones ? UINT64_MAX : v;
        return true;
    };
    uint64_t id = 0, size = 0;
    // The EBML header's body must lie wholly within the bytes given, since the Segment's ID is
    // read right behind it.
    if (!vint(true, &id) || id != 0x1A45DFA3 || !vint(false, &size) || size > bytes.size() - at) return 0;
    at += static_cast<size_t>(size);
    if (!vint(true, &id) || id != 0x18538067 || !vint(false, &size) || size == UINT64_MAX) return 0;
    // Only the Segment's start has to be among the bytes, not its end. With a header of 4 + 1 + 31
    // = 36 bytes and a Segment ID and size of 4 + 8, `at` is 48, and a size of 1000 gives 1048. A
    // sum that would overflow counts as not known.
    return size > UINT64_MAX - at ? 0 : at + size;
}

}  // namespace

// One stream's demuxer, decoder and the single frame and packet they reuse. Open is called once;
// after it gave KEL_OK, Decode is called for each frame, and Copy after each kFrame, before the
// next Decode overwrites the frame. FFmpeg's contexts hold this object's address for reading and
// for log lines, so it must stay where it was made.
class ContainerStream {
public:
    ContainerStream(StreamReader* reader) : reader_(*reader) {}
    // Open may stop at any step, so each pointer may still be null here, which FFmpeg's free
    // functions accept. The codec goes first: that ends its frame threads, which can still call
    // Said, while the mutex and the string they use exist.
    ~ContainerStream() {
        Av().avcodec_free_context(&codec_);
        // Opened, it leaves our I/O context to us; not opened, it is freed
        // alone (avformat_close_input would close the I/O context too).
        if (opened_) Av().avformat_close_input(&format_);
        else Av().avformat_free_context(format_);
        // The buffer is taken from io_ and not from a pointer kept since Open, because libavformat
        // may have replaced it with another. Freeing the context does not free the buffer.
        if (io_ != nullptr) {
            Av().av_freep(&io_->buffer);
            Av().avio_context_free(&io_);
        }
        Av().av_frame_free(&frame_);
        Av().av_packet_free(&packet_);
    }
    ContainerStream(const ContainerStream&) = delete;
    ContainerStream& operator=(const ContainerStream&) = delete;

    bool Open(const SourceRequest& request, Source* source, bool sniffed, KelStatus* status,
              KelCaptureRefusal* refusal, std::string* reason, int* savedErrno);
    DecodeResult Decode(std::string* fault);
    // Alignment 1 packs the rows with no padding between them, whatever linesize the decoder used.
    // `raw` must have room for rawBytes_, which Open has checked against FFmpeg's own count for
    // this format and size.
    void Copy(unsigned char* raw) const {
        Av().av_image_copy_to_buffer(raw, static_cast<int>(rawBytes_), frame_->data, frame_->linesize, pixelFormat_, width_,
                                height_, 1);
    }

    // A line libavformat or libavcodec said of this stream (any thread).
    void Said(const char* line) {
        // The decoder's threads may log while the calling thread is in Why. A later line replaces
        // an earlier one.
        std::lock_guard<std::mutex> lock(logMutex_);
        lastLog_ = line;
    }

private:
    // Static, because libavformat takes plain function pointers; `self` is the object given to
    // avio_alloc_context.
    static int Read(void* self, uint8_t* buffer, int size);
    static int64_t Seek(void* self, int64_t offset, int whence);

    // The last error line the libraries said, or av_strerror's text of `code`.
    std::string Why(int code) {
        {
            // The line is taken out as it is read, so that it is not given again as the reason of
            // a later fault. The lock covers only this block, not the call to av_strerror.
            std::lock_guard<std::mutex> lock(logMutex_);
            if (!lastLog_.empty()) {
                std::string line = lastLog_;
                lastLog_.clear();
                return line;
            }
        }
        char text[AV_ERROR_MAX_STRING_SIZE] = "";
        Av().av_strerror(code, text, sizeof text);
        return text;
    }
    // Frames are counted as they come out of the decoder: after 7 good ones the fault reads "frame
    // 8: ...".
    std::string FrameFault(const std::string& what) const {
        return "frame " + std::to_string(decoded_ + 1) + ": " + what;
    }

    // Borrowed: the reader must outlive this object.
    StreamReader& reader_;
    uint64_t base_ = 0;      // the stream's start in a file
    uint64_t position_ = 0;  // the demuxer's, from base_ (a file)
    // Set when a read fails and not cleared by later reads. libavformat may turn a failed read
    // into an end or an error of its own, so this is what tells an unreadable stream from a
    // malformed one.
    int readErrno_ = 0;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int streamIndex_ = -1;
    // The format and size are settled by Open and then fixed: Decode refuses a frame that differs,
    // since Copy writes by these and not by the frame's own.
    AVPixelFormat pixelFormat_ = AV_PIX_FMT_NONE;
    int width_ = 0, height_ = 0;
    size_t rawBytes_ = 0;
    uint64_t decoded_ = 0;
    uint64_t packets_ = 0;      // of the video stream, read so far
    int64_t claimedFrames_ = -1;  // the frames the container says the stream holds
    uint64_t declaredEnd_ = 0;  // where a Matroska Segment says it ends (0: not known)
    bool opened_ = false;       // avformat_open_input succeeded
    bool flushed_ = false;      // the decoder was told the packets ended
    std::string demuxFault_;    // why the packets ended early: said once the decoder is drained
    std::mutex logMutex_;
    std::string lastLog_;
};

// Defined here because ContainerStream is complete only in this file; elsewhere a handle can be
// destroyed without knowing the class.
void ContainerStreamDeleter::operator()(ContainerStream* stream) const { delete stream; }

namespace {

// libavformat's and libavcodec's lines: an error line of a stream's own
// context (or of one of its decoder's frame threads, which carry the same
// opaque pointer) is kept for its fault; nothing is printed.
void CatchLine(void* object, int level, const char* format, va_list arguments) {
    // FFmpeg's levels fall as severity rises, so this drops warnings and information and keeps
    // errors and worse.
    if (level > AV_LOG_ERROR || object == nullptr) return;
    // By FFmpeg's convention an object that logs begins with a pointer to its AVClass, which may
    // itself be null.
    const AVClass* cls = *static_cast<const AVClass* const*>(object);
    if (cls == nullptr || cls->class_name == nullptr) return;
    void* owner = nullptr;
    // The class name tells which struct the object is, and so where its opaque pointer lies. Lines
    // of objects of other classes are dropped.
    if (std::strcmp(cls->class_name, "AVCodecContext") == 0) owner = static_cast<AVCodecContext*>(object)->opaque;
    else if (std::strcmp(cls->class_name, "AVFormatContext") == 0) owner = static_cast<AVFormatContext*>(object)->opaque;
    if (owner == nullptr) return;
    char line[512];
    int prefix = 0;
    // Formatting uses up a va_list, so it works on a copy and the caller's stays as it was.
    va_list copy;
    va_copy(copy, arguments);
    Av().av_log_format_line2(object, level, format, copy, line, sizeof line, &prefix);
    va_end(copy);
    // The line ends up inside a longer message, so its end is trimmed: "invalid data.\n" becomes
    // "invalid data". A line with nothing left does not replace the one kept.
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '.')) line[--n] = '\0';
    if (n == 0) return;
    static_cast<ContainerStream*>(owner)->Said(line);
}

// The callback is one for the whole process, so it is set once, however many captures are opened
// and from whichever threads.
void CatchLines() {
    static std::once_flag once;
    std::call_once(once, [] { Av().av_log_set_callback(CatchLine); });
}

// The first name of a demuxer's list ("mov,mp4,m4a,..." gives "mov").
std::string FirstName(const char* names) {
    // With no comma, find gives npos and substr the whole text; null gives an empty name.
    const std::string text = names != nullptr ? names : "";
    return text.substr(0, text.find(','));
}

// An empty tag means that the stream says nothing, which is kept apart from a matrix with no short
// name here: that one goes by FFmpeg's name. BT.470BG and SMPTE 170M share their coefficients,
// hence one tag for both.
std::string MatrixTag(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_RESERVED:
            return "";
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return "bt601";
        case AVCOL_SPC_BT709:
            return "bt709";
        case AVCOL_SPC_BT2020_NCL:
            return "bt2020";
        default: {
            const char* name = Av().av_color_space_name(space);
            return name != nullptr ? name : "unknown";
        }
    }
}

std::string RangeTag(AVColorRange range) {
    return range == AVCOL_RANGE_MPEG ? "limited" : range == AVCOL_RANGE_JPEG ? "full" : "";
}

std::string SitingTag(AVChromaLocation location) {
    switch (location) {
        case AVCHROMA_LOC_UNSPECIFIED:
            return "";
        case AVCHROMA_LOC_LEFT:
            return "left";
        case AVCHROMA_LOC_CENTER:
            return "center";
        case AVCHROMA_LOC_TOPLEFT:
            return "topleft";
        default: {
            const char* name = Av().av_chroma_location_name(location);
            return name != nullptr ? name : "unknown";
        }
    }
}

}  // namespace

// libavformat's read callback. A file is read at an explicit offset, which Seek can move; a pipe
// only gives its next bytes, and position_ stays unused. Fewer bytes than asked for is a normal
// answer.
int ContainerStream::Read(void* self, uint8_t* buffer, int size) {
    auto* stream = static_cast<ContainerStream*>(self);
    StreamReader& reader = stream->reader_;
    long long n;
    if (reader.sizeKnown()) {
        n = reader.ReadSomeAt(stream->base_ + stream->position_, buffer, static_cast<size_t>(size));
        if (n < 0) stream->readErrno_ = errno;
        else stream->position_ += static_cast<uint64_t>(n);
    } else {
        n = reader.ReadSomeNext(buffer, static_cast<size_t>(size));
        if (n < 0) stream->readErrno_ = reader.error();
    }
    // AVERROR(0) would be 0 and no error at all, so EIO stands in where no errno is known.
    if (n < 0) return AVERROR(stream->readErrno_ != 0 ? stream->readErrno_ : EIO);
    // The callback has to say the end with AVERROR_EOF; a count of 0 is not an end to libavformat.
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

// Moves only position_; the next Read goes there. Offsets count from base_: a stream that begins
// at byte 100 of a 1000-byte file has a length of 900, and its offset 0 is the file's byte 100.
int64_t ContainerStream::Seek(void* self, int64_t offset, int whence) {
    auto* stream = static_cast<ContainerStream*>(self);
    StreamReader& reader = stream->reader_;
    if (!reader.sizeKnown()) return -1;
    const int64_t length = static_cast<int64_t>(reader.size() - stream->base_);
    // AVSEEK_FORCE is a flag added to `whence`, and would make each comparison below fail if it
    // were left in.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return length;
    int64_t to = offset;
    if (whence == SEEK_CUR) to += static_cast<int64_t>(stream->position_);
    else if (whence == SEEK_END) to += length;
    else if (whence != SEEK_SET) return -1;
    // Only a position before the stream's start is refused; one past the end is taken, as lseek
    // does.
    if (to < 0) return AVERROR(EINVAL);
    stream->position_ = static_cast<uint64_t>(to);
    return to;
}

// Has three outcomes: false, when the stream is not taken for a container; true with a refusal in
// *status and *reason; true with KEL_OK. `source` is written only after the last check, so a
// refusal leaves it as it was. A return at any step leaves what was made so far to the destructor.
bool ContainerStream::Open(const SourceRequest& request, Source* source, bool sniffed, KelStatus* status,
                           KelCaptureRefusal* refusal, std::string* reason, int* savedErrno) {
    const std::string& name = reader_.name();
    const auto refuse = [&](KelStatus why, const std::string& text) {
        *status = why;
        *reason = text;
        return true;
    };
    const auto noMemory = [&] {
        *savedErrno = ENOMEM;
        return refuse(KEL_NO_MEMORY, std::strerror(ENOMEM));
    };
    // Before the first context is made, so that no line of this stream reaches FFmpeg's default
    // printing.
    CatchLines();
    base_ = reader_.position();
    // Read from the peeked bytes before libavformat begins to consume the stream.
    declaredEnd_ = MatroskaEnd(reader_.peeked());
    unsigned char* buffer = static_cast<unsigned char*>(Av().av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return noMemory();
    // On success the buffer belongs to io_; on failure it is still ours, and is freed below. The 0
    // makes the context read-only, and a pipe gets no Seek at all.
    io_ = Av().avio_alloc_context(buffer, kIoBufferBytes, 0, this, Read, nullptr, reader_.sizeKnown() ? Seek : nullptr);
    if (io_ == nullptr) {
        Av().av_free(buffer);
        return noMemory();
    }
    io_->seekable = reader_.sizeKnown() ? AVIO_SEEKABLE_NORMAL : 0;
    format_ = Av().avformat_alloc_context();
    frame_ = Av().av_frame_alloc();
    packet_ = Av().av_packet_alloc();
    if (format_ == nullptr || frame_ == nullptr || packet_ == nullptr) return noMemory();
    // `opaque` leads CatchLine back to this object. `pb` has to be set before avformat_open_input,
    // which then reads through it and needs no file name.
    format_->opaque = this;
    format_->pb = io_;

    // libavformat's probe, from the bytes; a stream our checks did not name
    // a container is one only where libavformat is more than half sure.
    const AVInputFormat* input = nullptr;
    // MPEG-TS, which our checks know by its sync bytes, would lose a short
    // probe to the program stream's demuxer.
    const bool transport = sniffed && lumbrook::yuv::SniffContainer(reader_.peeked().data(), reader_.peeked().size()) ==
                                          lumbrook::yuv::Container::kMpegTs;
    const AVInputFormat* forced = transport ? Av().av_find_input_format("mpegts") : nullptr;
    // Bytes our checks did not name are probed in their first 64 KiB only:
    // raw frames with no size are refused then, not after a megabyte of
    // every demuxer's probe.
    const unsigned probeBytes = sniffed ? 0 : 64u << 10;
    // A forced demuxer skips the probe and takes the top score, so that it passes the tests below;
    // if this FFmpeg has no "mpegts" demuxer, the stream is probed like any other. A limit of 0
    // leaves the amount to libavformat. The probed bytes are given back to io_, so a pipe loses
    // none.
    const int score = forced != nullptr ? AVPROBE_SCORE_MAX
                                        : Av().av_probe_input_buffer2(io_, &input, nullptr, nullptr, 0, probeBytes);
    if (forced != nullptr) input = forced;
    // A read error is reported whether or not the stream was sniffed; without one, the caller
    // keeps its own refusal.
    if (score < 0 || input == nullptr) {
        if (!sniffed && readErrno_ == 0) return false;
        if (readErrno_ != 0) {
            *savedErrno = readErrno_;
            return refuse(KEL_CANNOT_READ, "can't read " + name + ": " + std::strerror(readErrno_));
        }
        return false;
    }
    // The maximum is 100, so a score of 50 is turned down and 51 is enough.
    if (!sniffed && score <= AVPROBE_SCORE_MAX / 2) return false;
    *refusal = KEL_REFUSAL_NONE;
    const std::string kind = FirstName(input->name);
    int code = Av().avformat_open_input(&format_, nullptr, input, nullptr);
    if (code < 0) {
        // avformat_open_input frees the context on failure.
        format_ = nullptr;
        if (readErrno_ != 0) *savedErrno = readErrno_;
        const bool pipe = !reader_.sizeKnown() && kind == "mov";
        return refuse(readErrno_ != 0 ? KEL_CANNOT_READ : KEL_BAD_FORMAT,
                      "can't read " + name + " (" + kind + " container): " + Why(code) +
                          (pipe ? std::string("; ") + kMovPipeHint : std::string()));
    }
    // From here the destructor must close the input and not merely free the context.
    opened_ = true;
    // Reads ahead, and decodes where needed, to learn what the header leaves out, such as the
    // pixel format. The packets read are kept, and av_read_frame still gives them.
    code = Av().avformat_find_stream_info(format_, nullptr);
    if (code < 0) {
        if (readErrno_ != 0) *savedErrno = readErrno_;
        return refuse(readErrno_ != 0 ? KEL_CANNOT_READ : KEL_BAD_FORMAT,
                      "can't read " + name + " (" + kind + " container): " + Why(code));
    }
    AVStream* video = nullptr;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        AVStream* s = format_->streams[i];
        // An attached picture is cover art stored as a video stream, and is passed over. The
        // streams not chosen are marked to be discarded, so that the demuxer can skip their data.
        if (video == nullptr && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            video = s;
        } else {
            s->discard = AVDISCARD_ALL;
        }
    }
    if (video == nullptr) return refuse(KEL_BAD_FORMAT, name + " is in the " + kind + " container and holds no video");
    streamIndex_ = video->index;
    const AVCodecParameters* parameters = video->codecpar;
    const std::string codecName = Av().avcodec_get_name(parameters->codec_id);
    const AVCodec* decoder = Av().avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr)
        return refuse(KEL_BAD_FORMAT, name + ": its video is in the codec " + codecName + ", which this FFmpeg cannot decode");
    codec_ = Av().avcodec_alloc_context3(decoder);
    if (codec_ == nullptr) return noMemory();
    // Brings over the size, the format and the codec's own header data, which some codecs need
    // before their first packet.
    if ((code = Av().avcodec_parameters_to_context(codec_, parameters)) < 0)
        return refuse(KEL_BAD_FORMAT, "can't read " + name + "'s " + codecName + " video: " + Why(code));
    // Set before avcodec_open2, which makes the frame threads' contexts, so that their lines find
    // this object too.
    codec_->opaque = this;
    codec_->thread_count = 0;  // libavcodec's own choice, from the CPUs this process may use
    codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // A damaged frame is a fault, never a concealed picture.
    codec_->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    // 2^28 is 268,435,456 pixels, a frame of 16384x16384, for example. The minimum keeps a lower
    // limit of the library's own.
    codec_->max_pixels = std::min<int64_t>(codec_->max_pixels, int64_t{1} << 28);
    if ((code = Av().avcodec_open2(codec_, decoder, nullptr)) < 0)
        return refuse(KEL_BAD_FORMAT, "can't decode " + name + "'s " + codecName + " video: " + Why(code));

    // The layout: ours by ffmpeg's name; yuvj... is its full-range twin.
    pixelFormat_ = codec_->pix_fmt;
    const char* pixelName = Av().av_get_pix_fmt_name(pixelFormat_);
    if (pixelName == nullptr) {
        // libavformat decodes a frame to learn it: none could be. Through
        // a pipe, an MP4 whose index follows its frames gives none: the
        // frames went by before the index said where they were.
        if (!reader_.sizeKnown() && kind == "mov" && readErrno_ == 0)
            return refuse(KEL_BAD_FORMAT, "can't read " + name + " (" + kind + " container) through a pipe: " +
                                              kMovPipeHint);
        return refuse(KEL_CANNOT_READ, "can't read " + name + ": no frame of its " + codecName +
                                           " video could be decoded" + (readErrno_ != 0 ? std::string(": ") + std::strerror(readErrno_) : ""));
    }
    // "yuvj420p" becomes "yuv420p" with fullRange set, so that both names lead to one layout and
    // the range is kept in the tags.
    std::string layoutName = pixelName;
    bool fullRange = false;
    if (layoutName.compare(0, 4, "yuvj") == 0) {
        layoutName = "yuv" + layoutName.substr(4);
        fullRange = true;
    }
    PixelFormat layout;
    if (!ParseLayout(layoutName, &layout))
        return refuse(KEL_BAD_FORMAT, name + ": its video (" + codecName + ") is in the pixel format " + pixelName +
                                          ", which this library does not read");
    width_ = codec_->width;
    height_ = codec_->height;
    // A size or layout in the request is only compared with the video's; it never overrides it.
    if (request.sizeGiven && (request.frame.width != width_ || request.frame.height != height_))
        return refuse(KEL_BAD_ARGUMENT, "size " + request.frame.Text() + " contradicts " + name + "'s video (" +
                                            std::to_string(width_) + "x" + std::to_string(height_) + ")");
    if (request.layoutGiven && request.frame.layout != layout)
        return refuse(KEL_BAD_ARGUMENT, std::string("layout ") + LayoutName(request.frame.layout) + " contradicts " + name +
                                            "'s video (" + pixelName + ")");
    FrameSize frame;
    frame.width = width_;
    frame.height = height_;
    frame.layout = layout;
    std::string error;
    if (width_ <= 0 || height_ <= 0 || !CheckFrame(frame, &error))
        return refuse(KEL_BAD_FORMAT, name + ": its video's frames (" + std::to_string(width_) + "x" +
                                          std::to_string(height_) + " " + pixelName + ") cannot be read" +
                                          (error.empty() ? "" : ": " + error));
    rawBytes_ = frame.RawBytes();
    const int imageBytes = Av().av_image_get_buffer_size(pixelFormat_, width_, height_, 1);
    // Copy fills a buffer sized by FrameSize, so both counts must agree to the byte: a 1920x1080
    // yuv420p frame of 8 bits is 1920 * 1080 * 3 / 2 = 3,110,400 in either.
    if (imageBytes < 0 || static_cast<size_t>(imageBytes) != rawBytes_)
        return refuse(KEL_BAD_FORMAT, name + ": its " + pixelName + " frames are not laid out as raw frames of that layout");

    source->frame = frame;
    source->sizeFrom = source->layoutFrom = KEL_FROM_HEADER;
    // The average rate is preferred, and r_frame_rate is used where the average is not known. With
    // neither, the source's rate is left as it was.
    AVRational rate = video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0 ? video->avg_frame_rate : video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        // Reduces the fraction: 50000/2000 becomes 25/1, while 30000/1001 stays as it is.
        Av().av_reduce(&rate.num, &rate.den, rate.num, rate.den, INT32_MAX);
        source->rateNumerator = static_cast<uint32_t>(rate.num);
        source->rateDenominator = static_cast<uint32_t>(rate.den);
    }
    switch (parameters->field_order) {
        case AV_FIELD_PROGRESSIVE:
            source->interlace = 'p';
            break;
        case AV_FIELD_TT:
        case AV_FIELD_TB:
            source->interlace = 't';
            break;
        case AV_FIELD_BB:
        case AV_FIELD_BT:
            source->interlace = 'b';
            break;
        default:
            source->interlace = '?';
    }
    source->tags.matrix = MatrixTag(parameters->color_space);
    // A yuvj format is full range by definition, so it goes before the container's own range
    // field.
    source->tags.range = fullRange ? "full" : RangeTag(parameters->color_range);
    source->tags.siting = SitingTag(parameters->chroma_location);
    source->container = kind;
    source->codec = codecName;
    // nb_frames is 0 where the container gives no count; -1 then keeps Decode from comparing
    // against it.
    source->containerFrames = claimedFrames_ = video->nb_frames > 0 ? video->nb_frames : -1;
    *status = KEL_OK;
    return true;
}

// Asks the decoder for a frame first and reads a packet only when it wants one. Frame threads and
// reordering hold frames back, so several packets may go in before the first frame comes out. When
// the packets end, the decoder is drained, and only then is a fault of the demuxer reported, after
// the frames that came before it.
DecodeResult ContainerStream::Decode(std::string* fault) {
    for (;;) {
        int code = Av().avcodec_receive_frame(codec_, frame_);
        if (code == 0) {
            if (frame_->width != width_ || frame_->height != height_ || frame_->format != pixelFormat_) {
                const char* pixelName = Av().av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format));
                *fault = FrameFault("its frames change from " + std::to_string(width_) + "x" + std::to_string(height_) + " " +
                                    Av().av_get_pix_fmt_name(pixelFormat_) + " to " + std::to_string(frame_->width) + "x" +
                                    std::to_string(frame_->height) + " " + (pixelName != nullptr ? pixelName : "unknown"));
                return DecodeResult::kError;
            }
            // The decoder can hand out a frame and still mark it as damaged, so a code of 0 alone
            // is not enough.
            if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame_->decode_error_flags != 0) {
                *fault = FrameFault("it is damaged");
                return DecodeResult::kError;
            }
            ++decoded_;
            return DecodeResult::kFrame;
        }
        // The decoder says this only once it was flushed and has given its last frame, so a fault
        // kept in demuxFault_ is now due.
        if (code == AVERROR_EOF) {
            if (!demuxFault_.empty()) {
                *fault = demuxFault_;
                return DecodeResult::kError;
            }
            return DecodeResult::kEnd;
        }
        if (code != AVERROR(EAGAIN)) {
            *fault = FrameFault(Why(code));
            return DecodeResult::kError;
        }
        // The decoder wants a packet.
        code = Av().av_read_frame(format_, packet_);
        if (code < 0 || (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            // The packets end: those sent are decoded first, then the
            // fault (if any) is said.
            const uint64_t held = reader_.sizeKnown() ? reader_.size() - base_ : reader_.position() - base_;
            // The I/O context's own error is looked at too, because a demuxer may report a failed
            // read as a plain end.
            if (code == AVERROR_EOF && readErrno_ == 0 && format_->pb->error == 0) {
                // A clean end is checked against what the container claims: 240 packets of 250
                // claimed frames is a fault, more than claimed is not. Failing that, the bytes are
                // compared: a Segment said to end at 1048 in a stream that gave 900 is cut short.
                if (claimedFrames_ > 0 && packets_ < static_cast<uint64_t>(claimedFrames_))
                    demuxFault_ = "it is cut short: it ends after " + std::to_string(packets_) + " of the " +
                                  std::to_string(claimedFrames_) + " frames it says it holds";
                else if (declaredEnd_ > held)
                    demuxFault_ = "it is cut short: it ends after " + std::to_string(held) + " of the " +
                                  std::to_string(declaredEnd_) + " bytes its Matroska segment says it holds";
            } else if (readErrno_ != 0) {
                demuxFault_ = std::strerror(readErrno_);
            } else if (code >= 0 || code == AVERROR_EOF) {
                // The incomplete packet was not counted, hence the + 1. Packets come in decoding
                // order, which may differ from the order frames are shown in, so the text says
                // which is meant.
                demuxFault_ = "it is cut short: the data of frame " + std::to_string(packets_ + 1) +
                              " (in decoding order) is incomplete";
            } else {
                demuxFault_ = "it is damaged: " + Why(code);
            }
            Av().av_packet_unref(packet_);
            // A null packet tells the decoder that no more will come, and is sent once. After it,
            // avcodec_receive_frame gives the frames still held and then AVERROR_EOF, and no
            // longer asks for packets.
            if (!flushed_) {
                flushed_ = true;
                Av().avcodec_send_packet(codec_, nullptr);
            }
            continue;
        }
        // Discarding a stream does not oblige the demuxer to drop its packets, so the others are
        // still sorted out here.
        if (packet_->stream_index != streamIndex_) {
            Av().av_packet_unref(packet_);
            continue;
        }
        ++packets_;
        code = Av().avcodec_send_packet(codec_, packet_);
        // The decoder keeps its own reference to the data, so the packet can be emptied at once
        // for the next read.
        Av().av_packet_unref(packet_);
        if (code < 0 && code != AVERROR(EAGAIN)) {
            *fault = FrameFault(Why(code));
            return DecodeResult::kError;
        }
    }
}

// The answer is found at run time: the first call loads the libraries, and gives false where they
// are not installed or lack a function.
bool ContainersBuilt() { return Av().loaded; }

bool OpenContainer(const SourceRequest& request, StreamReader* reader, Source* source, ContainerHandle* stream,
                   bool sniffed, KelStatus* status, KelCaptureRefusal* refusal, std::string* reason, int* savedErrno) {
    if (!Av().loaded) return false;
    // Held locally until the outcome is known: a stream that is refused or not a container is
    // freed on return, and *stream is set only with KEL_OK.
    ContainerHandle opened(new ContainerStream(reader));
    if (!opened->Open(request, source, sniffed, status, refusal, reason, savedErrno)) return false;
    if (*status == KEL_OK) *stream = std::move(opened);
    return true;
}

// `stream` must come from an OpenContainer that gave KEL_OK, since only then is its decoder open.
DecodeResult DecodeNext(ContainerStream* stream, std::string* fault) { return stream->Decode(fault); }

void CopyDecoded(const ContainerStream* stream, unsigned char* raw) { stream->Copy(raw); }

}  // namespace kelcapture_internal
