// Reading netpbm headers out of a byte buffer, shared by the PNM and PAM
// decoders: whitespace, '#' comments, unsigned decimal fields, and the
// checks every decoder makes before it allocates a raster.
#ifndef KELIMAGE_CLI_NETPBM_HEADER_H
#define KELIMAGE_CLI_NETPBM_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "PictureFormats.h"

namespace picture {
namespace netpbm {

// Whitespace as netpbm (and the C locale's isspace) has it.
inline bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }

struct Cursor {
    const unsigned char* at;
    const unsigned char* end;
    size_t left() const { return static_cast<size_t>(end - at); }
    int peek() const { return at < end ? *at : -1; }
};

// Passes over whitespace and comments: a '#' where a field may start runs to
// the end of its line.
inline void SkipSpace(Cursor& c) {
    while (c.at < c.end) {
        if (IsSpace(*c.at)) {
            ++c.at;
        } else if (*c.at == '#') {
            while (c.at < c.end && *c.at != '\n') ++c.at;
        } else {
            break;
        }
    }
}

// An unsigned decimal field after optional whitespace and comments. False
// when no digit stands there or the value exceeds `limit`.
inline bool ReadNumber(Cursor& c, uint32_t limit, uint32_t* value) {
    SkipSpace(c);
    if (!IsDigit(c.peek())) return false;
    uint64_t number = 0;
    while (IsDigit(c.peek())) {
        number = number * 10 + (*c.at++ - '0');
        if (number > limit) return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

// A header field must end in whitespace or a comment ("64x48" is no size).
inline bool EndsField(const Cursor& c) { return c.at < c.end && (IsSpace(*c.at) || *c.at == '#'); }

// The size checks every decoder makes before allocating: the pixel limit and
// the 32-bit raster of the toolkit's record. Empty on success.
inline std::string CheckSize(uint32_t width, uint32_t height, int channels, const Limits& limits) {
    const uint64_t pixels = uint64_t{width} * height;
    if (pixels > limits.maxPixels)
        return std::to_string(width) + " x " + std::to_string(height) + " is more than the limit of " +
               std::to_string(limits.maxPixels) + " pixels";
    if (pixels * channels > INT32_MAX)
        return std::to_string(width) + " x " + std::to_string(height) + " is too large for an image record";
    return "";
}

}  // namespace netpbm
}  // namespace picture

#endif  // KELIMAGE_CLI_NETPBM_HEADER_H
