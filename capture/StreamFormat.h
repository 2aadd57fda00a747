// Raw stream frames for the stream commands (convert, noise): frame size
// and layout as the user gives them, and the checked arithmetic on them.
#ifndef KELIMAGE_CLI_STREAM_FORMAT_H
#define KELIMAGE_CLI_STREAM_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "YuvFrame.h"

namespace kelcapture_internal {

// A capture layout by ffmpeg's pixel-format name (uyvy422, yuv420p, nv12,
// gray, ...); see YuvFrame.h for how each lays out its planes.
using PixelFormat = lumbrook::yuv::PixelFormat;

// "uyvy422", "nv12", ...
const char* LayoutName(PixelFormat layout);
// A name or alias in any letter case; false for anything else.
bool ParseLayout(const std::string& text, PixelFormat* layout);
// The names with their aliases, for help and messages:
// "uyvy422 (uyvy, y422), yuyv422 (yuyv, yuy2), ...".
std::string LayoutList();

// A frame: its size in pixels and its layout, checked by CheckFrame.
struct FrameSize {
    int width = 320;
    int height = 240;
    PixelFormat layout = PixelFormat::kUyvy422;
    int depth = 8;  // bits of the pictures' samples: 8 or 16

    // Bytes of one raw frame, as ffmpeg's rawvideo lays it out.
    size_t RawBytes() const { return lumbrook::yuv::FrameBytes(layout, width, height); }
    // Samples a picture pixel: 1 for gray, else 3.
    int Channels() const { return lumbrook::yuv::OutputChannels(layout); }
    // Bytes a picture sample: 1, or 2 at depth 16.
    int SampleBytes() const { return depth == 16 ? 2 : 1; }
    size_t Pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    // Bytes of a picture row and of the picture (RGB, or grey for gray).
    size_t PictureRowBytes() const {
        return static_cast<size_t>(width) * static_cast<size_t>(Channels()) * static_cast<size_t>(SampleBytes());
    }
    size_t PictureBytes() const { return PictureRowBytes() * static_cast<size_t>(height); }
    std::string Text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// `bytes` as a message shows them: a control byte (a NUL too), DEL and a
// byte that is not part of well-formed UTF-8 as \xHH, every other byte as
// it is. For everything a message echoes of a header or a name.
std::string Printable(const std::string& bytes);

// "1 frame", "2 frames": a count and its word, for messages.
std::string Plural(uint64_t n, const char* word);

// Parses "WxH": two decimal numbers of at least 1, no sign or blanks, into
// `size`'s sides (the layout is kept). The sides' limits and the layout's
// rules are CheckFrame's. On failure, `error` says why.
bool ParseFrameSize(const std::string& text, FrameSize* size, std::string* error);

// Whether `size` is a frame whose raw and picture forms fit in memory
// arithmetic (every layout takes odd sides); false
// with the reason in `error`.
bool CheckFrame(const FrameSize& size, std::string* error);

// A whole decimal number from `low` to `high`, digits only (no sign, no
// blanks), or false.
bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value);

}  // namespace kelcapture_internal

#endif  // KELIMAGE_CLI_STREAM_FORMAT_H
