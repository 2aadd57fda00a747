// KelCapture: video captures opened, described, read frame by frame and
// converted to pictures, from C, C++ or any language with a C interface.
//
// A capture is raw frames of one size and layout (ffmpeg's rawvideo: the
// layouts of kelimage's converter, by ffmpeg's names: uyvy422, yuyv422,
// yvyu422, yuv420p, nv12, nv21, yuv422p, nv16, yuv444p, gray, and their
// aliases), or a YUV4MPEG2 stream, told apart by the first bytes. Where
// the library is built with FFmpeg's libraries (loaded when the first
// container is met), a container (AVI, MOV/MP4, Matroska, MPEG-TS, ...,
// probed by libavformat) is read too: its first video stream decoded frame
// by frame, in order only (as a pipe), each frame as a raw frame of its
// pixel format, which must be one of the layouts (another is refused,
// naming it). Such a library sets libav's log callback once for the
// process and keeps its lines for its reasons: nothing is printed.
// Otherwise containers are refused, naming what they are; pictures always
// are.
//
// Size and layout: a YUV4MPEG2 header gives both (a request that
// contradicts it is refused). For raw frames, what the request gives, else
// what the file's name says ("cam_1280x720_nv12.yuv": the first WxH, a
// layout name as a whole word); a layout found nowhere is uyvy422. Raw
// frames with no size given or named are refused: raw bytes carry no
// size, and guessing one turns any file into wrong pictures.
//
// Frames: a capture opened from a regular file knows its frames (a
// YUV4MPEG2 file is indexed when opened, one short read a frame) and reads
// any of them; one from a pipe or a reader reads forward only. Bytes after
// the last whole frame are never a picture.
//
// Conversion: by the converter's exact formula or by the BT.601, BT.709 or
// BT.2020 matrix, limited or full range, correctly rounded, to 8-bit RGB
// (grey for gray). Pictures are written through the safe writer
// (KelWrite.h): no picture is under its name before it is complete, a
// failed one leaves nothing. The work runs on the toolkit's kept threads
// (KelWorkers.h), band by band of rows.
//
// Failures: every call returns a KelStatus; a KelCaptureReport, where one
// is passed, receives on failure `reason`, one line naming the capture and
// what was wrong, and `savedErrno`. Nothing prints, exits or throws. Lines
// a long call has to say while it runs (a picture that could not be
// written, bytes after the last frame) go to the caller's message callback.
//
// Threads: one capture belongs to one thread at a time, but for
// KelCaptureCancel, which any thread or a signal handler may call.
// Different captures may be used at once.
#ifndef KELIMAGE_CAPTURE_H
#define KELIMAGE_CAPTURE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <kelimage/KelExport.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelImageCore.h>

KEL_EXTERN_C_BEGIN

typedef struct KelCapture KelCapture;

// The library's version, "0.3.0" (as KelVersionString()); never null.
KEL_API const char* KelCaptureVersion(void);

// The names a request and a colour rule take, for checking a user's words
// before a capture is opened: the canonical name of a layout ("y422" gives
// "uyvy422"), a matrix or a range ("tv" gives "limited"), in any letter
// case, or NULL for anything else; and every layout with its aliases,
// "uyvy422 (uyvy, y422), yuyv422 (yuyv, yuy2), ...". Never freed.
KEL_API const char* KelCaptureLayoutName(const char* name);
KEL_API const char* KelCaptureMatrixName(const char* name);
KEL_API const char* KelCaptureRangeName(const char* name);
KEL_API const char* KelCaptureLayoutList(void);

// What the caller says of a capture. Made by KelDefaultCaptureRequest (all
// unset), so that a field added later keeps its default for old callers.
// Every struct here carries its size: one smaller than this version's (an
// older caller's) is read as far as it reaches, the rest taken as the
// default; one larger (a newer caller's), or too small to hold its size, is
// refused with KEL_BAD_STRUCT_SIZE. The KelDefault... functions are inline,
// so that a struct is made at the size its caller was built with.
typedef struct KelCaptureRequest {
    size_t structSize;   // sizeof(KelCaptureRequest)
    int32_t width;       // 0: from the header or the name (both or neither)
    int32_t height;
    const char* layout;  // NULL: from the header or the name, else uyvy422
    const char* name;    // the capture's name in messages, and whose name may
                         // give size and layout (fd and reader opens); NULL:
                         // the path, or "standard input" / "the reader"
} KelCaptureRequest;

static inline KelCaptureRequest KelDefaultCaptureRequest(void) {
    KelCaptureRequest request = {sizeof(KelCaptureRequest), 0, 0, NULL, NULL};
    return request;
}

typedef struct KelCaptureReport {
    int savedErrno;     // the errno of a failed system call, or 0
    char reason[1024];  // "" or one line, no newline
} KelCaptureReport;

// Where a description's size or layout came from.
typedef enum KelCaptureFrom {
    KEL_FROM_DEFAULT = 0,  // nowhere: the default layout (uyvy422)
    KEL_FROM_REQUEST,
    KEL_FROM_HEADER,       // the YUV4MPEG2 header
    KEL_FROM_NAME,         // the file's name
} KelCaptureFrom;

// Why an open was refused, beyond its status, for the caller's advice.
typedef enum KelCaptureRefusal {
    KEL_REFUSAL_NONE = 0,
    KEL_REFUSAL_NO_SIZE,    // raw frames with no size given or named
    KEL_REFUSAL_CONTAINER,  // a container (AVI, Matroska, MP4, MPEG-TS)
    KEL_REFUSAL_PICTURE,    // a picture file (PNG, JPEG, PNM, TIFF)
    KEL_REFUSAL_LAYOUTS,    // raw frames whose name names two layouts, none given
} KelCaptureRefusal;

typedef struct KelCaptureInfo {
    size_t structSize;         // sizeof(KelCaptureInfo), set by the caller
    int32_t width, height;
    char layout[16];           // ffmpeg's name: "uyvy422", ...
    int bitDepth;              // of the frames' samples: 8, 10, 12 or 16
    int channels;              // of the pictures: 1 (gray) or 3
    bool y4m;                  // a YUV4MPEG2 stream, else raw frames
    bool seekable;             // any frame can be read (a regular file)
    uint32_t rateNumerator;    // frames a second as a fraction; 0/0 when not known
    uint32_t rateDenominator;
    char interlace;            // 'p' progressive, 't' top or 'b' bottom field
                               // first, 'm' mixed, '?' not known
    int64_t frames;            // whole frames, -1 when not known (a pipe)
    uint64_t trailingBytes;    // after the last whole frame (where known)
    size_t frameBytes;         // of one raw frame (YUV4MPEG2: without its FRAME line)
    size_t pictureBytes;       // of one converted picture at the default depth:
                               // width * height * channels, twice that for frames
                               // of more than 8 bits (16-bit pictures)
    KelCaptureFrom sizeFrom, layoutFrom;
    char name[512];            // the capture's name in messages
    // What the stream says of its colour, "" where it says nothing: the
    // matrix ("bt601", "bt709", "bt2020", or FFmpeg's name of another),
    // the range ("limited", "full"), the chroma siting ("left", "center",
    // "topleft", or FFmpeg's name of another).
    char matrixTag[16];
    char rangeTag[16];
    char sitingTag[16];
    // A container's format and its video's codec, FFmpeg's names
    // ("matroska", "ffv1"; "mov", "prores"); "" for raw frames and YUV4MPEG2.
    char container[32];
    char codec[32];
} KelCaptureInfo;

// Opens a capture: a path ("-" for standard input), a file descriptor (the
// caller's, never closed; read from its position), or a reader, called
// with room for up to `size` bytes and giving how many it put there (0 at
// the end, -1 on an error with errno set). `request` may be null (all
// unset). On failure *out is null and `refusal` (may be null) says what
// kind of refusal it was. Statuses: KEL_CANNOT_OPEN (not there, a
// directory), KEL_CANNOT_READ, KEL_BAD_FORMAT (a container, a picture, a
// YUV4MPEG2 header that is refused), KEL_BAD_ARGUMENT (a size or layout
// that is no such thing, contradicts the header, or is missing),
// KEL_NO_MEMORY.
KEL_API KelStatus KelCaptureOpen(const char* path, const KelCaptureRequest* request, KelCapture** out,
                                 KelCaptureRefusal* refusal, KelCaptureReport* report);
KEL_API KelStatus KelCaptureOpenFd(int fd, const KelCaptureRequest* request, KelCapture** out,
                                   KelCaptureRefusal* refusal, KelCaptureReport* report);
typedef long long (*KelCaptureReader)(void* context, unsigned char* buffer, size_t size);
KEL_API KelStatus KelCaptureOpenReader(KelCaptureReader read, void* context, const KelCaptureRequest* request,
                                       KelCapture** out, KelCaptureRefusal* refusal, KelCaptureReport* report);
// Closes the capture (and the file it opened); null is ignored.
KEL_API void KelCaptureClose(KelCapture* capture);

// The capture's description. KEL_BAD_ARGUMENT for a null argument,
// KEL_BAD_STRUCT_SIZE for a structSize it cannot be.
KEL_API KelStatus KelCaptureDescribe(const KelCapture* capture, KelCaptureInfo* info);

// The colour rule of a conversion: matrix "exact" (the converter's formula),
// "bt601", "bt709" or "bt2020", or "auto" (as NULL): the matrix the stream
// is tagged with (BT.601, BT.709 or BT.2020; another is refused, naming
// it), else the converter's formula for 8-bit input. Range "limited" or
// "full" (read with a standard matrix only); NULL: the stream's range tag
// (a container's, YUV4MPEG2 XCOLORRANGE), else limited. Chroma "nearest"
// (NULL: each pixel takes its block's chroma sample) or "linear" (each
// chroma plane interpolated between its two nearest samples, exactly; with
// a standard matrix only). Siting of 4:2:0 chroma, read with linear chroma:
// "left" (MPEG-2, H.264), "center" (JPEG, MPEG-1) or "topleft" (co-sited
// both ways); NULL: the stream's (YUV4MPEG2 C420jpeg center, C420mpeg2
// left, C420paldv topleft; a container's chroma location), else left.
// 4:2:2 chroma is co-sited on the even columns. A rule given always wins
// over the stream's tags. `depth`: the bits of a picture's samples, 8 or
// 16; 0 (default): 16 for frames of more than 8 bits, 8 otherwise. 16-bit
// pictures hold uint16_t samples in the host's order (a KEL_COLOUR16 or
// KEL_GREY16 record); they and frames of more than 8 bits need a standard
// matrix (the converter's formula takes 8-bit codes to 8-bit bytes only):
// KEL_BAD_ARGUMENT otherwise.
typedef struct KelColourRule {
    const char* matrix;
    const char* range;
    const char* chroma;
    const char* siting;
    int depth;
} KelColourRule;

// Where a colour choice came from.
typedef enum KelColourFrom {
    KEL_COLOUR_DEFAULT = 0,  // nowhere: the default
    KEL_COLOUR_GIVEN,        // the rule
    KEL_COLOUR_STREAM,       // the stream's own tags
} KelColourFrom;

// What a rule comes to for a capture: the names of the matrix, the range
// ("" with the converter's formula, which has none), the chroma and the
// siting ("" unless the chroma is linear and the layout subsampled;
// "left" for 4:2:2), and where each came from.
typedef struct KelColourChoice {
    size_t structSize;  // sizeof(KelColourChoice), set by the caller
    char matrix[16];
    char range[16];
    char chroma[16];
    char siting[16];
    KelColourFrom matrixFrom, rangeFrom, sitingFrom;
} KelColourChoice;

// Settles `rule` (may be null: all defaults) against the capture's tags
// into *choice, as every conversion of it would. KEL_BAD_ARGUMENT with the
// reason for a name that is none, a stream's matrix tag that is not a
// standard matrix, linear chroma with the converter's formula;
// KEL_BAD_STRUCT_SIZE.
KEL_API KelStatus KelCaptureColour(const KelCapture* capture, const KelColourRule* rule, KelColourChoice* choice,
                                   KelCaptureReport* report);
// The canonical name of a chroma rule or a siting in any letter case
// ("centre" gives "center"), or NULL; never freed.
KEL_API const char* KelCaptureChromaName(const char* name);
KEL_API const char* KelCaptureSitingName(const char* name);

// Reads frame `index` (0-based, counted from the capture's first frame)
// into `buffer` (info.frameBytes bytes at least): raw, or converted by
// `colour` into info.pictureBytes of RGB (grey) rows. KEL_NEXT_FRAME reads
// the frame after the last one read. A capture that cannot seek reads only
// forward (frames passed over are read and dropped). *got (may be null) is
// false, with KEL_OK, when the capture has no such frame: past its end.
// KEL_BAD_ARGUMENT for a small buffer, a frame behind a pipe's position, a
// bad colour rule; KEL_CANNOT_READ; KEL_CANCELLED.
#define KEL_NEXT_FRAME UINT64_MAX
KEL_API KelStatus KelCaptureReadFrame(KelCapture* capture, uint64_t index, unsigned char* buffer, size_t size,
                                      bool* got, KelCaptureReport* report);
KEL_API KelStatus KelCaptureReadPicture(KelCapture* capture, uint64_t index, const KelColourRule* colour,
                                        unsigned char* buffer, size_t size, bool* got, KelCaptureReport* report);

// The picture of frame `index` (as KelCaptureReadPicture) into a new
// record in *out (grey for gray, else colour; the caller's, FreeKelImage),
// made only once the frame has arrived whole: a pipe announcing a huge
// frame costs no more memory than the bytes it really sends.
KEL_API KelStatus KelCaptureReadImage(KelCapture* capture, uint64_t index, const KelColourRule* colour,
                                      KelImage** out, bool* got, KelCaptureReport* report);

// Asks the call running on `capture` (or the next one) to stop at the next
// frame, with KEL_CANCELLED; pictures already written stay, none is left
// partial. Async-signal-safe; any thread.
KEL_API void KelCaptureCancel(KelCapture* capture);

// A line a long call says while it runs: a failure (a picture not written,
// the read failure that ends the run) or a note (bytes after the last
// frame, a stream that ended before the frames asked for). Called on any
// of the call's threads, one call at a time.
typedef void (*KelCaptureMessage)(void* context, bool failure, const char* line);
// After each picture written (or failed), with the count so far; called as
// the messages are.
typedef void (*KelCaptureProgress)(void* context, uint64_t done);

// After each PPM (PGM) picture file is named (KelConvertOptions::written):
// `name` within the directory, and the `size` bytes of the file, which are
// the bytes handed to the writer, kept as they were written (so no reading
// back), valid only during the call. Called from the thread that wrote the
// picture, from several at once where jobs is above 1; never for a picture
// that failed. Memory: one picture a job beside the bands.
typedef void (*KelPictureWritten)(void* context, const char* name, const unsigned char* bytes, size_t size);

typedef struct KelConvertOptions {
    size_t structSize;       // sizeof(KelConvertOptions)
    const char* directory;   // the pictures' folder, which must exist; NULL: "."
    int outputFd;            // -1 (default): files; else one PPM (PGM) stream to it
    const char* name;        // picture names, one integer conversion ("rgb_%4.4d.ppm");
                             // NULL: rgb_%4.4d and the format's extension
    KelFormat format;        // KEL_FORMAT_PNM (PPM, PGM for gray), PNG or JPEG;
                             // UNKNOWN (default): by the name's extension, else PNM
    KelColourRule colour;
    int64_t start;           // number of the first picture (default 1)
    uint64_t skip;           // frames passed over first (default 0)
    uint64_t frames;         // at most this many pictures (default UINT64_MAX: all)
    int pngLevel;            // 0 .. 9 (default 1)
    int jpegQuality;         // 1 .. 100 (default 90)
    int jobs;                // frames converted at once, at most KEL_MOST_JOBS; 0 (default): KelDefaultJobs()
    unsigned writeFlags;     // KelWriteFlags: KEL_WRITE_SYNC to fsync each picture
    int bandRows;            // rows a band; 0 (default): as fits a core's cache
    KelCaptureMessage message;   // may be null
    KelCaptureProgress progress; // may be null
    void* context;               // for all three
    KelPictureWritten written;   // may be null; PPM and PGM files only (else KEL_BAD_ARGUMENT), not a descriptor
} KelConvertOptions;

static inline KelConvertOptions KelDefaultConvertOptions(void) {
    const KelEncodeOptions encode = KelDefaultEncodeOptions();
    KelConvertOptions options;
    memset(&options, 0, sizeof options);
    options.structSize = sizeof options;
    options.outputFd = -1;
    options.format = KEL_FORMAT_UNKNOWN;
    options.start = 1;
    options.frames = UINT64_MAX;
    options.pngLevel = encode.pngLevel;
    options.jpegQuality = encode.jpegQuality;
    return options;
}

// Converts frames skip ... skip + frames - 1 (as far as the capture has
// them) to numbered pictures: frame skip + k becomes picture start + k.
// *written (may be null) receives the pictures written. A picture that
// cannot be written is said (message) and the others are still written:
// KEL_CANNOT_WRITE at the end. KEL_SHORT_RASTER when the capture holds no
// whole frame after `skip`; KEL_CANNOT_READ when the capture cannot be read
// to the end (every picture before the fault is whole); KEL_BAD_ARGUMENT
// for options that cannot be (a name with no number or a '/', a name whose
// extension disagrees with `format`, a format that cannot hold the
// pictures' kind, a directory that is none); KEL_TOO_LARGE for JPEG
// pictures of a side above 65500 pixels (libjpeg's limit), refused before
// any frame is converted; KEL_NOT_BUILT for PNG or JPEG without its
// library; KEL_CANCELLED; KEL_NO_MEMORY. The report's reason is
// the first failure.
KEL_API KelStatus KelCaptureConvert(KelCapture* capture, const KelConvertOptions* options, uint64_t* written,
                                    KelCaptureReport* report);

// The file name of picture `number` for a name pattern as above (NULL: the
// default of `format` and the capture's kind), into `name` (`size` bytes).
// KEL_BAD_ARGUMENT for a pattern that is refused, or a small buffer.
KEL_API KelStatus KelCapturePictureName(const KelCapture* capture, const char* pattern, KelFormat format,
                                        int64_t number, char* name, size_t size, KelCaptureReport* report);

// The temporal noise of frames skip ... skip + frames - 1: for each plane
// (Y, or Y, U and V), the per-pixel variance over time (two passes, the
// frames read twice, a pipe's through a temporary file), its mean and its
// square root, and the least and most noisy pixels.
typedef struct KelNoiseOptions {
    size_t structSize;  // sizeof(KelNoiseOptions)
    uint64_t skip;      // default 0
    uint64_t frames;    // at least 2; default 10
    bool chroma;        // also U and V (not for gray)
    bool map;           // also the luma noise map, a grey picture
    KelCaptureMessage message;  // notes: a stream that ended early, trailing bytes
    void* context;
} KelNoiseOptions;

static inline KelNoiseOptions KelDefaultNoiseOptions(void) {
    KelNoiseOptions options;
    memset(&options, 0, sizeof options);
    options.structSize = sizeof options;
    options.frames = 10;
    return options;
}

typedef struct KelNoisePixel {
    int32_t x, y;
    double variance;
} KelNoisePixel;

typedef struct KelNoisePlane {
    char name;            // 'Y', 'U', 'V'
    int32_t width, height;
    bool single;          // the mean accumulated in single precision (else double)
    double meanVariance;
    double noise;         // sqrt(meanVariance)
    KelNoisePixel least, most;
} KelNoisePlane;

typedef struct KelNoiseResult {
    size_t structSize;    // sizeof(KelNoiseResult), set by the caller
    uint64_t frames;      // measured
    int planes;           // 1 or 3
    KelNoisePlane plane[3];
    KelImage* map;        // grey, the luma plane's size, the noisiest pixel white; NULL unless asked
    double mapWhite;      // the temporal standard deviation white stands for
} KelNoiseResult;

// KEL_SHORT_RASTER for fewer than 2 frames after `skip`; KEL_BAD_ARGUMENT
// (chroma of gray, frames below 2, a null result); KEL_CANNOT_READ;
// KEL_CANNOT_WRITE (the temporary file); KEL_NO_MEMORY; KEL_CANCELLED.
// result->map is the caller's (FreeKelImage) on KEL_OK, null otherwise.
KEL_API KelStatus KelCaptureNoise(KelCapture* capture, const KelNoiseOptions* options, KelNoiseResult* result,
                                  KelCaptureReport* report);

KEL_EXTERN_C_END

#endif  // KELIMAGE_CAPTURE_H
