// KelCapturePage: a capture's report page, a self-contained HTML page to
// look at it in a browser.
//
// KelCaptureWritePage writes into a folder: index.html, a thumbnail of
// every frame shown (frame_0001.png, ... by frame number, PNG), the luma
// noise map (noise.png) and the noise figures (noise.json, the object of
// `kelimage noise --json` of the same frames, byte for byte). The page holds
// the capture's description (size, layout, rate, frames, where its size and
// layout came from), a contact sheet of the thumbnails, an inline SVG plot
// of each frame's luma mean and of its noise estimate beside the measured
// figure, the noise map and the figures as a table and as text. It names
// nothing outside the folder: no script, style sheet or font from anywhere
// else. Every text from the capture (its name) is HTML-escaped.
//
// The pictures are PNG: without libspng the call is refused with
// KEL_NOT_BUILT before anything is written. Every file goes through the
// safe writer (KelWrite.h), index.html last, so that a page under its name
// is whole and every picture it names is there.
//
// Frames: skip ... skip + frames - 1, as far as the capture has them. A
// capture that cannot seek (a pipe) is kept in an unlinked temporary file
// for the passes after the first. The noise needs 2 frames; a single frame
// makes a page without it.
#ifndef KELIMAGE_CAPTURE_PAGE_H
#define KELIMAGE_CAPTURE_PAGE_H

#include <kelimage/KelCapture.h>

KEL_EXTERN_C_BEGIN

typedef struct KelPageOptions {
    size_t structSize;       // sizeof(KelPageOptions)
    KelColourRule colour;    // of the thumbnails (NULL fields: exact, limited)
    uint64_t skip;           // frames passed over first (default 0)
    uint64_t frames;         // at most this many frames (default UINT64_MAX: all)
    uint64_t every;          // a thumbnail of every k-th frame; 0 (default): of
                             // every frame up to `most`, past that the smallest
                             // k that gives at most `most`
    uint64_t most;           // default 120
    int32_t thumbWidth;      // the box each thumbnail is fitted into, keeping
    int32_t thumbHeight;     // its aspect ratio, never enlarged (default 160 x 120)
    unsigned writeFlags;     // KelWriteFlags: KEL_WRITE_SYNC to fsync each file
    KelCaptureMessage message;  // notes (trailing bytes, a short capture); may be null
    void* context;
} KelPageOptions;

static inline KelPageOptions KelDefaultPageOptions(void) {
    KelPageOptions options;
    memset(&options, 0, sizeof options);
    options.structSize = sizeof options;
    options.frames = UINT64_MAX;
    options.most = 120;
    options.thumbWidth = 160;
    options.thumbHeight = 120;
    return options;
}

// What a page shows.
typedef struct KelPageSummary {
    size_t structSize;     // sizeof(KelPageSummary), set by the caller
    uint64_t frames;       // frames read
    uint64_t thumbnails;   // pictures on the contact sheet
    uint64_t every;        // the step between them
    bool noise;            // the noise was measured (at least 2 frames)
} KelPageSummary;

// Writes the page of `capture` into `directory` (made when missing; its
// parent must exist). `options` and `summary` may be null. KEL_NOT_BUILT
// without PNG; KEL_BAD_ARGUMENT for a null capture or directory, a
// directory that is a file, frames 0, a thumbnail box below 1 x 1 or above 4096 x
// 4096, a bad colour rule; KEL_BAD_STRUCT_SIZE; KEL_SHORT_RASTER when no
// whole frame follows `skip`; KEL_CANNOT_READ; KEL_CANNOT_WRITE (a file of
// the page, the temporary file of a pipe); KEL_NO_MEMORY; KEL_CANCELLED.
// On failure no index.html is written (an older one stays as it was).
KEL_API KelStatus KelCaptureWritePage(KelCapture* capture, const char* directory, const KelPageOptions* options,
                                      KelPageSummary* summary, KelCaptureReport* report);

KEL_EXTERN_C_END

#endif  // KELIMAGE_CAPTURE_PAGE_H
