// Raw 4:2:2 stream frames for the stream commands (convert, noise): frame
// size and byte order as the user gives them, and the checked arithmetic
// on them.
#ifndef KELIMAGE_CLI_STREAM_FORMAT_H
#define KELIMAGE_CLI_STREAM_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "YuvConvert.h"

namespace streams {

// Byte order of one group of four bytes covering two neighbouring pixels:
// kUyvy (U, Y left, V, Y right, the converter's own order) or kYuyv (Y left,
// U, Y right, V, as most webcams deliver).
using Layout = lumbrook::yuv::Layout;

const char* LayoutName(Layout layout);
// "uyvy" or "yuyv"; false for anything else.
bool ParseLayout(const std::string& text, Layout* layout);

// Frame size in pixels. The width is even (a group covers two pixels).
struct FrameSize {
    int width = 320;
    int height = 240;

    size_t Groups() const { return static_cast<size_t>(width / 2) * static_cast<size_t>(height); }
    size_t RawBytes() const { return Groups() * 4; }
    size_t RgbBytes() const { return Groups() * 6; }
    size_t Pixels() const { return Groups() * 2; }
    std::string Text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// "1 frame", "2 frames": a count and its word, for messages.
std::string Plural(uint64_t n, const char* word);

// Parses "WxH": two decimal numbers of at least 1, the width even, with a
// frame of four bytes a pixel (more than its raw and RGB forms need) fitting
// in memory arithmetic (no overflow). On failure, `error` says why.
bool ParseFrameSize(const std::string& text, FrameSize* size, std::string* error);

// A whole decimal number from `low` to `high`, digits only (no sign, no
// blanks), or false.
bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value);


}  // namespace streams

#endif  // KELIMAGE_CLI_STREAM_FORMAT_H
