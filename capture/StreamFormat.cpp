/*
 * Turns the text a user gives for a raw stream into values, and values back into text for
 * messages. Layout names go through the lumbrook::yuv parser and name table, so no second table of
 * names is kept here. ParseFrameSize only reads the two sides, through ParseCount; CheckFrame then
 * asks FrameBytes whether the layout accepts them, so it belongs after the parse and before the
 * sizes are used. The functions keep no state between calls.
 */
#include "StreamFormat.h"

#include <climits>

namespace kelcapture_internal {

namespace yuv = lumbrook::yuv;

const char* LayoutName(PixelFormat layout) { return yuv::PixelFormatName(layout); }

bool ParseLayout(const std::string& text, PixelFormat* layout) { return yuv::ParsePixelFormat(text, layout); }

std::string LayoutList() {
    // The aliases ParsePixelFormat takes besides the names.
    static const char* const kAliases[] = {"uyvy", "y422", "yuyv", "yuy2", "i420", "iyuv", "y8", "grey"};
    std::string list;
    for (const PixelFormat format : yuv::kAllPixelFormats) {
        if (!list.empty()) list += ", ";
        list += yuv::PixelFormatName(format);
        std::string aliases;
        for (const char* alias : kAliases) {
            PixelFormat named;
            // Each alias is put to the parser itself, so it is listed only beside the format the
            // parser takes it for, and one the parser refuses drops out of the list.
            if (yuv::ParsePixelFormat(alias, &named) && named == format) aliases += (aliases.empty() ? "" : ", ") + std::string(alias);
        }
        if (!aliases.empty()) list += " (" + aliases + ")";
    }
    return list;
}

namespace {

// The length of the well-formed UTF-8 sequence of two or more bytes at
// `at`, 0 where there is none (RFC 3629: no overlong form, no surrogate,
// nothing beyond U+10FFFF).
size_t Utf8Sequence(const std::string& text, size_t at) {
    // Past the end of the text this gives 0, which is below every continuation range, so a
    // sequence cut off by the end fails in the loop without a length check of its own.
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    // The length a lead byte gives, and the range its second byte must be in.
    size_t length = 0;
    unsigned low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong form
        if (lead == 0xed) high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // no overlong form
        if (lead == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned b = byte(at + i);
        // Only the second byte has a narrowed range. For ed a0 80 (U+D800) high is 0x9f, so a0 is
        // refused and the result is 0.
        if (b < (i == 1 ? low : 0x80u) || b > (i == 1 ? high : 0xbfu)) return 0;
    }
    return length;
}

}  // namespace

std::string Printable(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    for (size_t i = 0; i < bytes.size();) {
        // Plain char may be signed; without the cast a byte such as 0xc3 could be negative and c
        // >> 4 would index before kHex.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
            ++i;
        } else if (const size_t length = c >= 0x80 ? Utf8Sequence(bytes, i) : 0) {
            shown.append(bytes, i, length);
            i += length;
        } else {
            // Just this one byte is escaped and the scan resumes at the next, so c3 followed by
            // '(' shows as \xc3( and the bracket is kept.
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
            ++i;
        }
    }
    return shown;
}

std::string Plural(uint64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
    // UINT64_MAX has 20 digits. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

bool ParseFrameSize(const std::string& text, FrameSize* size, std::string* error) {
    // Splits at the first lower-case x. In "320x240x2" the second part is "240x2", which
    // ParseCount refuses.
    const size_t x = text.find('x');
    uint64_t w = 0, h = 0;
    if (x == std::string::npos || !ParseCount(text.substr(0, x), 1, INT_MAX, &w) ||
        !ParseCount(text.substr(x + 1), 1, INT_MAX, &h)) {
        *error = "the size must be WIDTHxHEIGHT, two whole numbers of at least 1 (320x240, say), not '" + text + "'";
        return false;
    }
    // The INT_MAX bound above makes these casts lossless, and size is written only once both sides
    // have parsed.
    size->width = static_cast<int>(w);
    size->height = static_cast<int>(h);
    return true;
}

bool CheckFrame(const FrameSize& size, std::string* error) {
    yuv::Status status = yuv::Status::kOk;
    // A result of 0 bytes is how FrameBytes refuses a size.
    if (yuv::FrameBytes(size.layout, size.width, size.height, &status) > 0) return true;
    *error = "a " + size.Text() + " frame is too large (at most " + std::to_string(yuv::kMaxSide) + " pixels a side and " +
             std::to_string(yuv::kMaxPixels) + " in all)";
    return false;
}

}  // namespace kelcapture_internal
