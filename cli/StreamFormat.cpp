/*
 * Turns the text a user gives for a frame size or byte order into checked values, and words counts
 * for messages. ParseFrameSize splits the text at 'x', has ParseCount read each side, then
 * requires an even width and a size that fits memory arithmetic. Failures come back as false, with
 * a reason from ParseFrameSize, and leave the result untouched; printing is left to the caller.
 */
#include "StreamFormat.h"

#include <climits>

namespace streams {

const char* LayoutName(Layout layout) { return layout == Layout::kUyvy ? "uyvy" : "yuyv"; }

bool ParseLayout(const std::string& text, Layout* layout) {
    if (text == "uyvy") {
        *layout = Layout::kUyvy;
    } else if (text == "yuyv") {
        *layout = Layout::kYuyv;
    } else {
        return false;
    }
    return true;
}

std::string Plural(uint64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

bool ParseFrameSize(const std::string& text, FrameSize* size, std::string* error) {
    const size_t x = text.find('x');
    uint64_t w = 0, h = 0;
    if (x == std::string::npos || !ParseCount(text.substr(0, x), 1, INT_MAX, &w) ||
        !ParseCount(text.substr(x + 1), 1, INT_MAX, &h)) {
        *error = "the size must be WIDTHxHEIGHT, two whole numbers of at least 1 (320x240, say), not '" + text + "'";
        return false;
    }
    if (w % 2 != 0) {
        *error = "the width must be even (two pixels share a group of four bytes), not " + std::to_string(w);
        return false;
    }
    // The largest buffer a frame needs is its RGB form, three bytes a
    // pixel; four a pixel leaves headroom.
    size_t bytes = 0;
    // With a 64-bit size_t the last test does the work: 2147483646x2147483647 at four bytes a
    // pixel stays just under 2^64, so neither product overflows, yet it is far beyond PTRDIFF_MAX.
    if (__builtin_mul_overflow(static_cast<size_t>(w), static_cast<size_t>(h), &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<size_t>(4), &bytes) || bytes > static_cast<size_t>(PTRDIFF_MAX)) {
        *error = "a " + text + " frame is too large to hold in memory";
        return false;
    }
    size->width = static_cast<int>(w);
    size->height = static_cast<int>(h);
    return true;
}

}  // namespace streams
