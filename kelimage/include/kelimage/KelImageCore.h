// KelImageCore: the toolkit's operations for programs that embed it.
//
// The same record, pixel layout and results as KelImage.h, but every
// operation reports failure by a status and never prints, never ends the
// process and never throws. KelImage.h's functions are thin wrappers over
// these ones that add their printed lines and exits.
//
// Kinds: the record does not say whether it holds grey or colour, so every
// operation that depends on it takes a KelKind (the bytes a pixel). The
// library knows the kind of every record it made (KelAllocImage and the
// KelImage.h allocators, the readers and decoders, the operations), until
// FreeKelImage: an operation handed such a record with the other kind
// refuses it with KEL_WRONG_KIND before reading a pixel, so a grey record
// is never read as colour. A record the caller assembled around bytes of
// its own (a view: {width, height, data, width}) is not known; its kind is
// the caller's word. KelImageKind tells which kind a record is known as.
//
// Results: an operation that makes a record stores it in *out and returns
// KEL_OK; the caller owns it and frees it with FreeKelImage. On any other
// status *out is set to null and nothing stays allocated, with the one
// exception of KEL_SHORT_RASTER under keepShortRaster (see KelLoadOptions).
// Sources are only read. Every `savedErrno` argument may be null; where it
// is not, it receives the errno of the system call that failed, or 0.
//
// Structs: KelLoadOptions and KelBands begin with structSize, the sizeof
// of the struct the caller was built with (set by KelDefaultLoadOptions and
// KelDefaultBands, which are compiled into the caller); see KelFormats.h
// for the rule every such struct follows.
//
// Exceptions: none leaves a call; a failed allocation is KEL_NO_MEMORY
// wherever it happens, any other internal failure KEL_INTERNAL_ERROR.
//
// Threads: calls on different records may run at once. The only state kept
// between calls is the kind of each record made (guarded by a lock) and the
// threads kept for the banded forms (KelWorkers.h).
#ifndef KELIMAGE_CORE_H
#define KELIMAGE_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "KelExport.h"
#include "KelImage.h"

KEL_EXTERN_C_BEGIN

typedef enum KelStatus {
    KEL_OK = 0,
    KEL_NO_MEMORY,      // an allocation failed
    KEL_CANNOT_OPEN,    // a file could not be opened (savedErrno says why)
    KEL_CANNOT_READ,    // reading failed before the picture was complete
    KEL_CANNOT_WRITE,   // writing or closing failed (savedErrno says why)
    KEL_BAD_FORMAT,     // not a picture of the format and kind asked for (KelLoad*: binary PGM / PPM), or malformed
    KEL_BAD_ARGUMENT,   // null or empty source, wrong kind, bad angle or rectangle
    KEL_TOO_LARGE,      // over the pixel limit, or a raster over INT32_MAX bytes
    KEL_SHORT_RASTER,   // the input holds less raster than its header says
    KEL_NOT_BUILT,      // a format this library was built without (PNG without libspng, JPEG without libjpeg-turbo)
    KEL_CANCELLED,      // the caller asked the call to stop (KelCaptureCancel)
    KEL_WRONG_KIND,     // a record handed over as the kind it does not hold (grey as colour, ...)
    KEL_BAD_STRUCT_SIZE,  // a struct's structSize is 0, too small, or from a newer version of the library
    KEL_SINK_REFUSED,   // a row sink (KelRowSink) returned false: the caller stopped the rows
    KEL_ROWS_MISSING,   // a picture finished before all of its rows were given
    KEL_SIGNAL_SETUP,   // a signal handler could not be installed (sigaction failed; savedErrno says why)
    KEL_INTERNAL_ERROR, // an unexpected failure inside the library (an exception other than out of memory)
} KelStatus;

// The bytes a pixel: grey 1, colour 3; grey16 2 and colour16 6, whose
// samples are 16-bit unsigned integers in the host's byte order (a record's
// row of W pixels is W * kind bytes). KEL_ANY_KIND only where a reader is
// told to take either magic.
//
// The 16-bit kinds are made only where asked for (KelAllocImageMaxval, a
// decoder given keep16Bit in KelDecodeOptions) and taken only by the moves
// that keep every sample as it is, every pixel moved whole (KelMirror and
// its Bands, Rows, RowsBands and IntoBands forms; KelCropBands,
// KelCropRowsBands and KelCropIntoBands), by KelReduceTo8Bit and by the
// writers of KelFormats.h. Every other operation (KelCrop and KelCropColour
// among them) and the savers of this header work on 8-bit samples: they
// refuse a 16-bit kind with KEL_BAD_ARGUMENT, and a record made as 16-bit
// handed over as grey or colour with KEL_WRONG_KIND. The functions of
// KelImage.h take no kind and read every record as 8-bit, as they always
// have.
typedef enum KelKind {
    KEL_ANY_KIND = 0,
    KEL_GREY = 1,
    KEL_GREY16 = 2,
    KEL_COLOUR = 3,
    KEL_COLOUR16 = 6,
} KelKind;

// A short text for a status ("cannot write", "no memory", ...), never null.
KEL_API const char* KelStatusText(KelStatus status);

// The version of these headers, and of the library a program runs with:
// KelVersion() is KEL_VERSION of the library that was loaded (major * 10000
// + minor * 100 + patch), KelVersionString() the same as "0.3.0". The
// shared library's soname carries the major and minor version: a program
// runs with a library of the two it was built against, of any patch.
#define KEL_VERSION_MAJOR 0
#define KEL_VERSION_MINOR 3
#define KEL_VERSION_PATCH 0
#define KEL_VERSION (KEL_VERSION_MAJOR * 10000 + KEL_VERSION_MINOR * 100 + KEL_VERSION_PATCH)
KEL_API int KelVersion(void);
KEL_API const char* KelVersionString(void);

// The kind `image` was made as, while the library knows it (from the
// allocation to FreeKelImage): KEL_GREY or KEL_COLOUR; KEL_ANY_KIND for a
// record the library did not make, or null.
KEL_API KelKind KelImageKind(const KelImage* image);

// The maximum value of the samples of `image` while the library knows it:
// 255 for an 8-bit record, 256 .. 65535 for a 16-bit one (the maxval of the
// PNM it was read from, 65535 for a 16-bit PNG); 0 for a record the library
// did not make, or null. A move (crop, mirror) gives its result the
// source's maxval, or that of its kind (255 or 65535) for a view.
KEL_API uint32_t KelImageMaxval(const KelImage* image);

// ---------------------------------------------------------------------------
// Image store
// ---------------------------------------------------------------------------

// New record of width x height with an uncleared buffer, known as `kind`
// until FreeKelImage. KEL_BAD_ARGUMENT for a negative size or a kind other
// than grey or colour, KEL_TOO_LARGE when the raster does not fit a signed
// 32-bit byte count, KEL_NO_MEMORY.
KEL_API KelStatus KelAllocImage(KelKind kind, int32_t width, int32_t height, KelImage** out);

// As KelAllocImage for any kind, 16-bit ones included, with the maxval the
// record is known by: 255 for grey and colour, 256 .. 65535 for grey16 and
// colour16 (KEL_BAD_ARGUMENT otherwise).
KEL_API KelStatus KelAllocImageMaxval(KelKind kind, uint32_t maxval, int32_t width, int32_t height, KelImage** out);

// Writes `image` as binary PGM (grey) or PPM (colour): the header
// "P5\n<w> <h>\n255\n" (or "P6"), then the raster in one block, at the
// file's position, then flushes `file` so that a failed write is reported
// here; the file stays open. KEL_BAD_ARGUMENT for a null image or file or a
// bad kind; KEL_WRONG_KIND for a record known as the other kind (this holds
// for every call below that takes a record and a kind); KEL_CANNOT_WRITE
// when a write or the flush fails.
KEL_API KelStatus KelSaveFile(FILE* file, const KelImage* image, KelKind kind, int* savedErrno);

// As KelSaveFile into memory: *bytes receives a new buffer from malloc (the
// caller frees it with free) and *size its length. KEL_NO_MEMORY, or the
// argument checks of KelSaveFile.
KEL_API KelStatus KelSaveMemory(const KelImage* image, KelKind kind, unsigned char** bytes, size_t* size);

// As KelSaveFile into a file opened by name (created, or truncated, as
// fopen(path, "wb") does), written with one call for header and raster, then
// closed. KEL_CANNOT_OPEN, KEL_CANNOT_WRITE (a failed close counts). When
// the write fails and the path is a regular file (which this call created
// or truncated), the file is removed, so no partial picture stays behind
// under the name; a device, FIFO, symbolic link or other special file is
// left as it is.
// A caller that must keep an existing file until the new one is complete
// writes to a temporary name and renames it.
KEL_API KelStatus KelSavePath(const char* path, const KelImage* image, KelKind kind, int* savedErrno);

// The 8-bit record of a 16-bit one: each sample v of maxval m becomes
// round(v * 255 / m), halves up, exactly in integers, as the readers of
// KelFormats.h reduce samples of that maxval (netpbm's `pamdepth 255`), so
// a picture decoded with keep16Bit and reduced is byte for byte the one
// decoded without it. `kind` is KEL_GREY16 or KEL_COLOUR16 (the result is
// grey or colour); the maxval is the record's (KelImageMaxval), 65535 for
// a view. KEL_BAD_ARGUMENT for a null record or another kind,
// KEL_WRONG_KIND, KEL_TOO_LARGE, KEL_NO_MEMORY.
KEL_API KelStatus KelReduceTo8Bit(const KelImage* image, KelKind kind, KelImage** out);

// ---------------------------------------------------------------------------
// PNM input
// ---------------------------------------------------------------------------

// How a reader may be asked to behave; KelDefaultLoadOptions() gives the
// usual settings.
typedef struct KelLoadOptions {
    size_t structSize;     // sizeof(KelLoadOptions), as the caller was built
    KelKind kind;          // KEL_GREY (P5), KEL_COLOUR (P6) or KEL_ANY_KIND
    uint64_t maxPixels;    // width * height above this is KEL_TOO_LARGE; 0: no limit
    bool keepShortRaster;  // see below
} KelLoadOptions;

// Any kind, at most 2^28 pixels (16384 x 16384), short rasters refused.
#define KEL_DEFAULT_LOAD_OPTIONS {sizeof(KelLoadOptions), KEL_ANY_KIND, (uint64_t)1 << 28, false}
static inline KelLoadOptions KelDefaultLoadOptions(void) {
    KelLoadOptions options = KEL_DEFAULT_LOAD_OPTIONS;
    return options;
}

// Reads one binary PGM or PPM picture from `file`, from its position up to
// the end of the raster (the file is left open, positioned after the raster
// where the picture was complete). The header rules are those of
// LoadKelImagePGM in KelImage.h. *kind receives the kind found (may be null).
//
// Memory is bounded by what the input holds: for a regular file the raster
// the header asks for is checked against the bytes left in the file before
// anything is allocated; from a pipe the buffer grows only as data arrives.
// A raster that stops early is KEL_SHORT_RASTER with nothing allocated;
// with keepShortRaster the full-size record is made at once, the bytes the
// input did not supply set to 0, and returned in *out with that status
// (the caller then owns it as on KEL_OK).
//
// KEL_BAD_FORMAT (wrong magic, malformed header), KEL_CANNOT_READ (a read
// error before the raster), KEL_TOO_LARGE, KEL_NO_MEMORY, KEL_SHORT_RASTER,
// KEL_BAD_ARGUMENT (null file or options), KEL_BAD_STRUCT_SIZE.
KEL_API KelStatus KelLoadFile(FILE* file, const KelLoadOptions* options, KelImage** out, KelKind* kind,
                      int* savedErrno);

// As KelLoadFile from `size` bytes at `bytes`; bytes after the raster are
// not looked at.
KEL_API KelStatus KelLoadMemory(const void* bytes, size_t size, const KelLoadOptions* options, KelImage** out,
                        KelKind* kind);

// As KelLoadFile from a file opened by name ("rb") and closed again.
// KEL_CANNOT_OPEN when it cannot be opened.
KEL_API KelStatus KelLoadPath(const char* path, const KelLoadOptions* options, KelImage** out, KelKind* kind,
                      int* savedErrno);

// ---------------------------------------------------------------------------
// Geometric transforms (results as KelImage.h describes them)
// ---------------------------------------------------------------------------

// Crop of a grey picture between inclusive corners, each clamped into the
// picture. KEL_BAD_ARGUMENT for a null or empty source, a kind other than
// grey, or a rectangle that is inverted after clamping.
KEL_API KelStatus KelCrop(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1, KelImage** out);

// Left-right mirror. KEL_BAD_ARGUMENT for a null source or a bad kind.
KEL_API KelStatus KelMirror(const KelImage* image, KelKind kind, KelImage** out);

// Turn by whole degrees into an enlarged canvas, background 0 (grey) or the
// key colour (colour). KEL_BAD_ARGUMENT for a null source, a bad kind or an
// angle outside -180 .. 180; KEL_TOO_LARGE when a canvas side does not fit.
KEL_API KelStatus KelRotate(const KelImage* image, KelKind kind, int degrees, KelImage** out);

// The canvas size KelRotate makes: KEL_BAD_ARGUMENT for an angle outside
// -180 .. 180 or a negative size, KEL_TOO_LARGE for a side beyond int range.
KEL_API KelStatus KelRotatedCanvasSize(int degrees, int32_t width, int32_t height, int32_t* canvasWidth,
                               int32_t* canvasHeight);

// Where source pixel (x, y) of a width x height picture lands in a canvas
// of canvasWidth x canvasHeight made by a turn of `degrees`: the same
// arithmetic as RotatePoint in KelImage.h, from the sizes alone. Cannot fail.
KEL_API void KelRotatePoint(double degrees, int32_t width, int32_t height, int32_t canvasWidth, int32_t canvasHeight,
                    int x, int y, double* outX, double* outY);

typedef enum KelResizeMethod {
    KEL_RESIZE_MEDIAN,  // grey: block median; colour: median by grey level
    KEL_RESIZE_MEAN,    // colour only: block mean leaving key-colour pixels out
} KelResizeMethod;

// Fit-to-size downscale to the requested width x height (the size rule of
// KelImage.h). KEL_BAD_ARGUMENT for a null source, a source width or height
// of 0 or less, a bad kind, or the mean asked of a grey picture;
// KEL_TOO_LARGE when the fitting product or the canvas does not fit, or a
// source or picture side is beyond 2^24 (see ResizeMedianPGM in KelImage.h).
KEL_API KelStatus KelResize(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width, int32_t height,
                    KelImage** out);

// The size of the picture KelResizeFit makes of a width x height source in
// a box of boxWidth x boxHeight: the source scaled with its aspect ratio
// kept, as large as the box allows, no padding. A box side of 0 leaves that
// side free (the other decides). The result is the picture of KelResize's
// fit-to-size frame for a square of some side s (s along the source's
// longer side L, floor(s * S / L) along its shorter side S; a square
// source counts its width as L): s is the box's side along L, unless the
// box's side along S binds first, then the least s whose frame reaches it,
// ceil(boxS * L / S). Either way the result fits the box, meets one of its
// sides, and is within a pixel of the exact aspect ratio on each side. A
// source so thin that its short side would be 0 gets 1 (the frame has no
// picture there). *fitWidth and *fitHeight are 0 on failure.
// KEL_BAD_ARGUMENT for a source side below 1, a negative box side, a box
// of 0 x 0 or a null pointer; KEL_TOO_LARGE when a side of the result
// would not fit a signed 32-bit int. Examples: 1280 x 720 into 160 x 160
// is 160 x 90, into 0 x 100 (height 100, width free) 178 x 100; 720 x 1280
// into 160 x 0 is 160 x 285.
KEL_API KelStatus KelFitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t* fitWidth,
                             int32_t* fitHeight);

// The source scaled into boxWidth x boxHeight with its aspect ratio kept
// and no padding, by the block downscalers of KelResize: a record of
// KelFitSize's size whose pixels are those of KelResize's fit-to-size frame
// without its margin (the frame of the square of side s above, its picture
// cut out at the top left), and for every size also those of KelResize to
// that size exactly. Both methods take both kinds: KEL_RESIZE_MEAN of a
// grey picture is the block mean of KelResizeMeanGrey. A box larger than
// the source enlarges it, as KelResize does. KEL_BAD_ARGUMENT as KelFitSize
// and for a null source, a bad kind or method, a null out; KEL_TOO_LARGE as
// KelFitSize and KelResize; KEL_WRONG_KIND; KEL_NO_MEMORY.
KEL_API KelStatus KelResizeFit(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t boxWidth,
                               int32_t boxHeight, KelImage** out);

// ---------------------------------------------------------------------------
// Counterparts for the other kind (used by the kelimage tool)
// ---------------------------------------------------------------------------

// Crop of a colour picture: the rules of KelCrop, each pixel's R, G, B
// moved together, so a picture of three equal planes crops to the grey crop
// in every channel. KEL_BAD_ARGUMENT as KelCrop.
KEL_API KelStatus KelCropColour(const KelImage* image, int x0, int y0, int x1, int y1, KelImage** out);

// Block mean of a grey picture in the frame of KelResize: each output pixel
// is the sum of its block's samples divided by their count, rounded down,
// which is the colour mean of a picture whose channels are equal. Grey has
// no key colour, so no sample is left out; within the sides KelResize
// allows every block has a sample. KEL_BAD_ARGUMENT and KEL_TOO_LARGE as
// KelResize.
KEL_API KelStatus KelResizeMeanGrey(const KelImage* image, int32_t width, int32_t height, KelImage** out);

// ---------------------------------------------------------------------------
// Results as rows, sources where they lie
// ---------------------------------------------------------------------------

// Takes `bytes` bytes of result rows (whole rows, top to bottom, in order,
// the first call starting at the result's first row) and returns true, or
// false when they could not be taken, which stops the producer. The rows
// are valid only for the length of the call.
typedef bool (*KelRowSink)(void* context, const unsigned char* rows, size_t bytes);

// The rows of KelMirror / KelRotate of `image`, byte for byte the raster of
// the record those make, handed to `sink` a band at a time through one
// reused buffer of the operation's own instead of a result record: memory
// stays a band or two of rows (at most about 1 MiB each), whatever the
// picture's size; a mirror of a picture with no pixel makes no call. KEL_SINK_REFUSED
// when the sink returned false (no call follows that one);
// KEL_BAD_ARGUMENT for a null source or sink, a bad kind or (KelRotateRows)
// an angle outside -180 .. 180; KEL_TOO_LARGE and KEL_NO_MEMORY as the
// operations have them. A failure may come after some rows were handed over.
KEL_API KelStatus KelMirrorRows(const KelImage* image, KelKind kind, KelRowSink sink, void* context);
KEL_API KelStatus KelRotateRows(const KelImage* image, KelKind kind, int degrees, KelRowSink sink, void* context);

// ---------------------------------------------------------------------------
// The same operations on several threads
// ---------------------------------------------------------------------------

// How an operation splits its result into bands of rows and over how many
// threads it fills them. The bytes made are the same for every setting:
// each result pixel comes out of the same arithmetic whichever thread and
// band it falls in. A null KelBands pointer means both fields 0.
typedef struct KelBands {
    size_t structSize; // sizeof(KelBands), as the caller was built
    int jobs;          // threads that fill bands, at most KEL_MOST_JOBS; 0: KelDefaultJobs() (KelWorkers.h);
                       // 1: the calling thread alone
    int32_t bandRows;  // result rows a band; 0: the operation's choice: about 192 KiB of rows, which stay
                       // in a core's L2 cache, or about 1 MiB where the rows are copies (mirror, crop,
                       // quarter turns)
} KelBands;

// Both fields 0: KelDefaultJobs() threads, the operation's own bands.
#define KEL_DEFAULT_BANDS {sizeof(KelBands), 0, 0}
static inline KelBands KelDefaultBands(void) {
    KelBands bands = KEL_DEFAULT_BANDS;
    return bands;
}

// KelCrop (grey) or KelCropColour (colour), KelMirror, KelRotate and
// KelResize with their results filled in bands over bands->jobs threads
// (never more threads than bands). For KelResizeBands, KEL_RESIZE_MEAN of
// a grey picture is the grey block mean of KelResizeMeanGrey. The statuses
// are those of the one-thread forms, KEL_BAD_ARGUMENT for a negative
// field of `bands` or more than KEL_MOST_JOBS jobs (KelWorkers.h), and
// KEL_BAD_STRUCT_SIZE for a structSize it cannot be.
KEL_API KelStatus KelCropBands(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1,
                               const KelBands* bands, KelImage** out);
KEL_API KelStatus KelMirrorBands(const KelImage* image, KelKind kind, const KelBands* bands, KelImage** out);
KEL_API KelStatus KelRotateBands(const KelImage* image, KelKind kind, int degrees, const KelBands* bands,
                                 KelImage** out);
KEL_API KelStatus KelResizeBands(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t width,
                                 int32_t height, const KelBands* bands, KelImage** out);
// KelResizeFit in bands, with the statuses of KelResizeBands.
KEL_API KelStatus KelResizeFitBands(const KelImage* image, KelKind kind, KelResizeMethod method, int32_t boxWidth,
                                    int32_t boxHeight, const KelBands* bands, KelImage** out);

// KelMirrorRows and KelRotateRows in bands over bands->jobs threads, and a
// crop by the rules of KelCropBands as rows: the sink is called from the
// calling thread only, with the bands in order, while the other threads
// fill the next ones into a few buffers (two a thread), so writing
// overlaps computing and memory stays a few bands. With one job no thread
// is started. A crop whose rows are whole source rows hands them to the
// sink where they lie. The statuses of KelMirrorRows / KelRotateRows (and
// for the crop those of KelCropBands), and KEL_BAD_ARGUMENT for a negative
// field of `bands`, more than KEL_MOST_JOBS jobs or a null sink.
KEL_API KelStatus KelCropRowsBands(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1,
                                   const KelBands* bands, KelRowSink sink, void* context);
KEL_API KelStatus KelMirrorRowsBands(const KelImage* image, KelKind kind, const KelBands* bands, KelRowSink sink,
                                     void* context);
KEL_API KelStatus KelRotateRowsBands(const KelImage* image, KelKind kind, int degrees, const KelBands* bands,
                                     KelRowSink sink, void* context);

// KelCropBands, KelMirrorBands and KelRotateBands into memory the caller
// holds (a mapped file, say: KelWriterMap) instead of a new record: the
// result's rows one after the other with no gap, width * kind bytes each,
// `size` bytes in all, which must be exactly what the result holds (the
// clamped rectangle, the source's size, KelRotatedCanvasSize's canvas),
// else KEL_BAD_ARGUMENT. The bytes are those of the record the other forms
// make; every thread writes its own bands straight into `canvas`. Nothing
// is written for a failure of the arguments; KEL_NO_MEMORY may come after
// some bands were.
KEL_API KelStatus KelCropIntoBands(const KelImage* image, KelKind kind, int x0, int y0, int x1, int y1,
                                   const KelBands* bands, unsigned char* canvas, size_t size);
KEL_API KelStatus KelMirrorIntoBands(const KelImage* image, KelKind kind, const KelBands* bands, unsigned char* canvas,
                                     size_t size);
KEL_API KelStatus KelRotateIntoBands(const KelImage* image, KelKind kind, int degrees, const KelBands* bands,
                                     unsigned char* canvas, size_t size);

// ---------------------------------------------------------------------------
// Lossless turns and the top-to-bottom flip
// ---------------------------------------------------------------------------

// `image` turned clockwise by `quarterTurns` quarter turns: 1 is 90 degrees,
// 2 is 180, 3 is 270 (90 counter-clockwise), 0 a copy. Every pixel moves
// whole; the bytes are those of netpbm's pamflip -cw, -r180 and -ccw. An
// odd number of quarter turns makes a height x width picture. Unlike
// KelRotate there is no canvas and no background. KEL_BAD_ARGUMENT for a
// null source, a negative side, a bad kind or quarterTurns outside 0 .. 3;
// KEL_WRONG_KIND for a record known as the other kind.
KEL_API KelStatus KelTurn(const KelImage* image, KelKind kind, int quarterTurns, KelImage** out);

// `image` flipped top to bottom (pamflip -tb): row y of the result is row
// height - 1 - y of the source. The statuses of KelTurn.
KEL_API KelStatus KelFlip(const KelImage* image, KelKind kind, KelImage** out);

// KelTurn and KelFlip as rows, by the rules of KelMirrorRows (a picture
// with no pixel makes no call; KEL_SINK_REFUSED, KEL_TOO_LARGE), in bands
// by the rules of KelMirrorBands / KelMirrorRowsBands, and into the
// caller's memory by those of KelMirrorIntoBands (`size` must be the
// result's width * kind * height).
KEL_API KelStatus KelTurnRows(const KelImage* image, KelKind kind, int quarterTurns, KelRowSink sink, void* context);
KEL_API KelStatus KelFlipRows(const KelImage* image, KelKind kind, KelRowSink sink, void* context);
KEL_API KelStatus KelTurnBands(const KelImage* image, KelKind kind, int quarterTurns, const KelBands* bands,
                               KelImage** out);
KEL_API KelStatus KelFlipBands(const KelImage* image, KelKind kind, const KelBands* bands, KelImage** out);
KEL_API KelStatus KelTurnRowsBands(const KelImage* image, KelKind kind, int quarterTurns, const KelBands* bands,
                                   KelRowSink sink, void* context);
KEL_API KelStatus KelFlipRowsBands(const KelImage* image, KelKind kind, const KelBands* bands, KelRowSink sink,
                                   void* context);
KEL_API KelStatus KelTurnIntoBands(const KelImage* image, KelKind kind, int quarterTurns, const KelBands* bands,
                                   unsigned char* canvas, size_t size);
KEL_API KelStatus KelFlipIntoBands(const KelImage* image, KelKind kind, const KelBands* bands, unsigned char* canvas,
                                   size_t size);

// The header KelSaveFile writes before a raster ("P5" or "P6", the size,
// 255, each ended by a newline) into `buffer`, with a terminating null;
// returns its length, less than 64, or -1 (nothing written) for a bad kind,
// a negative size or a buffer too small. With KelMirrorRows or
// KelRotateRows it makes a whole PGM / PPM without a record.
KEL_API int KelFormatPnmHeader(char* buffer, size_t size, KelKind kind, int32_t width, int32_t height);

// Finds the raster of a binary PGM / PPM held in memory without copying
// it: the header checks of KelLoadMemory with `options`, in the same order
// and with the same statuses, and on KEL_OK *kind, *width, *height and
// *offset say that a raster of width x height pixels of that kind starts
// at bytes + *offset and lies wholly inside `size`. A record over it
// ({width, height, bytes + offset, width}) may be handed to any operation
// that only reads its source, for as long as the bytes stay. A raster
// shorter than its header says is KEL_SHORT_RASTER, whatever
// keepShortRaster says. KEL_BAD_ARGUMENT for a null pointer among the
// arguments (bytes may be null when size is 0) or a bad options kind;
// KEL_BAD_FORMAT, KEL_TOO_LARGE otherwise.
KEL_API KelStatus KelLocateRaster(const void* bytes, size_t size, const KelLoadOptions* options, KelKind* kind,
                                  int32_t* width, int32_t* height, size_t* offset);

KEL_EXTERN_C_END

#endif  // KELIMAGE_CORE_H
