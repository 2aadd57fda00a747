// What a stream command reads: the stream opened, its kind told from its
// first bytes (YUV4MPEG2, raw frames, or a container or picture that is
// refused), and its frame size and layout settled from the options, the
// YUV4MPEG2 header or the file's name.
#ifndef KELIMAGE_CLI_STREAM_SOURCE_H
#define KELIMAGE_CLI_STREAM_SOURCE_H

#include <cstdint>
#include <string>

#include "StreamFormat.h"
#include "StreamReader.h"

namespace streams {

// What the user asked for.
struct SourceRequest {
    std::string path;  // '-' for standard input
    bool sizeGiven = false, layoutGiven = false;
    FrameSize frame;   // the sides given with -s, the layout with --layout
    bool quiet = false;  // no notes
};

// What the stream is.
struct Source {
    FrameSize frame;
    bool y4m = false;
    uint32_t rateNumerator = 0, rateDenominator = 0;  // 0:0 when not known
    // Where the size was taken for granted (no -s, no header, nothing in
    // the name): "320x240 uyvy422", for the message about a partial frame.
    std::string assumed;

    // Frames a second, 0 when not known; "30 fps", "29.97 fps", or "".
    double Rate() const;
    std::string RateText() const;
    // For the message about bytes after the last whole frame: "" or
    // " (not a whole frame of the assumed 320x240 uyvy422; give -s and --layout)".
    std::string PartialHint() const;
};

// Opens `request.path` into `reader` and settles `source`; the notes (size
// from the name, size assumed, interlaced) go to standard error unless
// quiet. 0, or the exit code with its message printed: 2 for a usage error,
// a container or picture, a YUV4MPEG2 header that is refused or
// contradicted; 1 when the stream cannot be read.
int OpenSource(const SourceRequest& request, StreamReader* reader, Source* source);

}  // namespace streams

#endif  // KELIMAGE_CLI_STREAM_SOURCE_H
