// What a capture reads: the stream opened, its kind told from its first
// bytes (YUV4MPEG2, raw frames, or a container or picture that is
// refused), its frame size and layout settled from the request, the
// YUV4MPEG2 header or the file's name, and where a regular file holds it,
// where each of its frames lies.
#ifndef LUMBROOK_CAPTURE_STREAM_SOURCE_H
#define LUMBROOK_CAPTURE_STREAM_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>

#include "StreamFormat.h"
#include "StreamReader.h"
#include "StreamTags.h"

namespace kelcapture_internal {

// What the caller asked for.
struct SourceRequest {
    std::string path;        // '-' for standard input; "" for a descriptor or reader
    std::string nameForSize;  // the name that may give size and layout ("" for none)
    bool sizeGiven = false, layoutGiven = false;
    FrameSize frame;  // the sides given, the layout given
};

// What the stream is.
struct Source {
    FrameSize frame;
    bool y4m = false;
    uint32_t rateNumerator = 0, rateDenominator = 0;  // 0:0 when not known
    char interlace = '?';
    KelCaptureFrom sizeFrom = KEL_FROM_DEFAULT, layoutFrom = KEL_FROM_DEFAULT;
    StreamTags tags;                // what the stream says of its colour
    std::string container, codec;   // a container's format and video codec ("matroska", "ffv1"); "" else
    int64_t containerFrames = -1;   // the frames a container says it holds, -1 where it does not

    // Frames a second, 0 when not known; "30 fps", "29.97 fps", or "".
    double Rate() const;
    std::string RateText() const;
};

// Where the frames of a regular file lie, from the reader's position when
// the stream was opened (after a YUV4MPEG2 header): raw frames one after
// another, YUV4MPEG2 frames each after its FRAME line (every line read and
// checked when indexed).
class FrameIndex {
public:
    bool known() const { return known_; }
    uint64_t frames() const { return frames_; }
    // The offset of frame i's bytes (after its FRAME line), i < frames().
    uint64_t Offset(uint64_t i) const {
        return i < uniform_ ? base_ + i * step_ : odd_[static_cast<size_t>(i - uniform_)];
    }
    // Bytes after the last whole frame.
    uint64_t trailing() const { return trailing_; }
    // Why indexing stopped before the file's end ("frame 7: ..."), or "".
    const std::string& fault() const { return fault_; }

    // Raw frames of `bytes` from `base` to `size`.
    void Raw(uint64_t base, uint64_t size, size_t bytes);
    // YUV4MPEG2 frames of `bytes` from `base`, each line read from
    // `reader`. False on a read error (its errno in *error) or no memory.
    bool Y4m(const StreamReader& reader, uint64_t base, uint64_t size, size_t bytes, int* error);

private:
    bool known_ = false;
    uint64_t base_ = 0, step_ = 0, uniform_ = 0, frames_ = 0, trailing_ = 0;
    std::vector<uint64_t> odd_;  // offsets of the frames from the first whose line is not "FRAME\n"
    std::string fault_;
};

// Opens the stream of `request` into `reader` (already opened) and
// settles `source`, and for a regular file `index`. KEL_OK, or the status
// with the reason in `reason` and what was refused in `refusal`.
KelStatus OpenSource(const SourceRequest& request, StreamReader* reader, Source* source, FrameIndex* index,
                     KelCaptureRefusal* refusal, std::string* reason, int* savedErrno);

}  // namespace kelcapture_internal

#endif  // LUMBROOK_CAPTURE_STREAM_SOURCE_H
