// Containers and codecs through FFmpeg's own libraries (libavformat,
// libavcodec, libavutil): a stream our own checks take for a container, or
// for raw frames of no size, probed by libavformat; its first video stream
// decoded frame by frame (libavcodec's frame threads), each decoded frame
// laid out as a raw frame of its layout (ffmpeg's rawvideo), so that it goes
// to the same converter. ContainerSource.cpp where the libraries are found,
// NoContainerSource.cpp (no container is opened) where they are not.
//
// Nothing here prints: libavformat's and libavcodec's own lines are caught
// (av_log_set_callback, set once for the process when the first container
// is opened), and the last error line of a stream goes into its fault.
#ifndef KELCAPTURE_CONTAINER_SOURCE_H
#define KELCAPTURE_CONTAINER_SOURCE_H

#include <memory>
#include <string>

#include <kelimage/KelCapture.h>

#include "StreamReader.h"
#include "StreamSource.h"

namespace kelcapture_internal {

// One opened container and its decoder (opaque: ContainerSource.cpp).
class ContainerStream;
struct ContainerStreamDeleter {
    void operator()(ContainerStream* stream) const;
};
using ContainerHandle = std::unique_ptr<ContainerStream, ContainerStreamDeleter>;

// Whether this library opens containers (built with FFmpeg's libraries).
bool ContainersBuilt();

// Tries the stream of `reader` (opened, its first bytes peeked, nothing
// consumed) as a container. `sniffed`: our own checks named it a container;
// else (raw frames of no size) only a format libavformat is sure of is
// taken. False when it is not a container this library opens (or none is
// built): the caller keeps its own refusal. True with *status: KEL_OK, the
// stream in *stream and `source` settled (size, layout, rate, interlace,
// tags, container and codec names, frames where the container says), or
// the refusal with its reason (a pixel format that is not ours, a codec
// with no decoder, a size that contradicts the request, a stream that
// cannot be read).
bool OpenContainer(const SourceRequest& request, StreamReader* reader, Source* source, ContainerHandle* stream,
                   bool sniffed, KelStatus* status, KelCaptureRefusal* refusal, std::string* reason, int* savedErrno);

enum class DecodeResult { kFrame, kEnd, kError };

// Decodes the next frame of the video stream. kEnd after the last one;
// kError when the stream is damaged or cut short, or the decoder fails,
// with the reason (no name, "frame 8: ...") in *fault: every frame before
// it came out whole.
DecodeResult DecodeNext(ContainerStream* stream, std::string* fault);

// The frame DecodeNext gave, as a raw frame of the source's size and layout
// (FrameSize::RawBytes() bytes at `raw`).
void CopyDecoded(const ContainerStream* stream, unsigned char* raw);

}  // namespace kelcapture_internal

#endif  // KELCAPTURE_CONTAINER_SOURCE_H
