// PBM, PGM and PPM, plain (P1, P2, P3) and binary (P4, P5, P6), any maximum
// value from 1 to 65535.
#include <string>

#include "NetpbmHeader.h"
#include "PictureFormats.h"

namespace picture {
namespace {

using netpbm::Cursor;

// How a magic number lays out its raster: `plain` means decimal text, `bitmap` means one-bit
// samples and a header without a maximum value.
struct Layout {
    const char* kind;
    int channels;
    bool plain;
    bool bitmap;
};

// The default stands for '6' alone, because ReadHeader has already refused digits outside 1 to 6.
Layout LayoutOf(char digit) {
    switch (digit) {
        case '1': return {"plain PBM", 1, true, true};
        case '2': return {"plain PGM", 1, true, false};
        case '3': return {"plain PPM", 3, true, false};
        case '4': return {"binary PBM", 1, false, true};
        case '5': return {"binary PGM", 1, false, false};
        default: return {"binary PPM", 3, false, false};
    }
}

// Writes one grey byte per bit, 0 for a 1 (black in PBM) and 255 for a 0. Only the plain branch
// checks for the end of the input; the binary one relies on DecodePnm having compared the raster's
// length with what is left.
std::string ReadBitmap(Cursor& c, const Layout& layout, Image* image) {
    const size_t width = static_cast<size_t>(image->width);
    unsigned char* out = image->pixels.data();
    for (int32_t y = 0; y < image->height; ++y) {
        if (layout.plain) {
            for (size_t x = 0; x < width; ++x) {
                // Plain bits may stand together, so "0110" is four samples; they are taken one
                // character at a time, not as numbers.
                netpbm::SkipSpace(c);
                const int bit = c.peek();
                if (bit != '0' && bit != '1') return bit < 0 ? "the raster ends early" : "a PBM sample is not 0 or 1";
                ++c.at;
                *out++ = bit == '1' ? 0 : 255;
            }
        } else {
            // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5. Each
            // row starts on a new byte, so a width of 10 takes 2 bytes and its last 6 bits are
            // skipped.
            for (size_t x = 0; x < width; ++x) *out++ = (c.at[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            c.at += (width + 7) / 8;
        }
    }
    return "";
}

// Fills the pixels already sized by DecodePnm, scaling samples to 8 bits. The binary branches read
// without a bounds check, which holds because DecodePnm has made sure that enough bytes follow the
// header.
std::string ReadSamples(Cursor& c, const Layout& layout, uint32_t maxval, Image* image) {
    const size_t count = image->pixels.size();
    unsigned char* out = image->pixels.data();
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (layout.plain) {
            if (!netpbm::ReadNumber(c, 65535, &value)) {
                netpbm::SkipSpace(c);
                return c.left() == 0 ? "the raster ends early" : "a sample is not a number from 0 to the maximum value";
            }
        } else if (maxval < 256) {
            value = *c.at++;
        } else {
            // Two-byte samples have the high byte first: 1, 2 is 258.
            value = (uint32_t{c.at[0]} << 8) | c.at[1];
            c.at += 2;
        }
        if (value > maxval)
            return "a sample of " + std::to_string(value) + " exceeds the maximum value " + std::to_string(maxval);
        out[i] = maxval == 255 ? static_cast<unsigned char>(value) : ScaleSample(value, maxval);
    }
    return "";
}

// A bitmap has no maximum value field, so its maxval stays at this 1. The "PNM" kind is what gets
// reported when the magic is not recognised.
struct Header {
    Layout layout{"PNM", 1, false, false};
    uint32_t width = 0, height = 0, maxval = 1;
};

// The header up to and including the one whitespace byte (or comment) that
// ends it; `c` is left at the raster.
std::string ReadHeader(const unsigned char* data, size_t size, Cursor& c, Header* h) {
    if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6') return "not a PNM picture";
    h->layout = LayoutOf(static_cast<char>(data[1]));
    c = Cursor{data + 2, data + size};
    if (!netpbm::EndsField(c)) return "the magic is not followed by whitespace";
    if (!netpbm::ReadNumber(c, INT32_MAX, &h->width) || !netpbm::EndsField(c) ||
        !netpbm::ReadNumber(c, INT32_MAX, &h->height) || !netpbm::EndsField(c))
        return "the width and height are not two whole numbers";
    if (!h->layout.bitmap) {
        if (!netpbm::ReadNumber(c, 65535, &h->maxval) || h->maxval == 0 || !netpbm::EndsField(c))
            return "the maximum value is not a whole number from 1 to 65535";
    }
    if (*c.at == '#') {
        while (c.at < c.end && *c.at != '\n') ++c.at;
    }
    // Exactly one byte is skipped, since the next one may already be a binary sample that happens
    // to look like whitespace. The test covers a comment that runs to the end of the input.
    if (c.at < c.end) ++c.at;
    return "";
}

}  // namespace

// Reads the header alone. 0 means a bad header and can't be mistaken for a value, as a valid
// maximum is at least 1; a PBM gives 1.
int PnmMaxval(const unsigned char* data, size_t size) {
    Cursor c{data, data};
    Header h;
    return ReadHeader(data, size, c, &h).empty() ? static_cast<int>(h.maxval) : 0;
}

// Returns an empty string or the reason. Kind and maxval are set before the later checks, and a
// sample refused midway leaves a partly filled image in *out, so the result must be tested before
// the image is used.
std::string DecodePnm(const unsigned char* data, size_t size, const Limits& limits, Decoded* out) {
    Cursor c{data, data};
    Header h;
    const std::string bad = ReadHeader(data, size, c, &h);
    out->kind = h.layout.kind;
    if (!bad.empty()) return bad;
    const Layout& layout = h.layout;
    const uint32_t width = h.width, height = h.height, maxval = h.maxval;
    out->maxval = static_cast<int>(maxval);

    const std::string tooLarge = netpbm::CheckSize(width, height, layout.channels, limits);
    if (!tooLarge.empty()) return tooLarge;
    // Before allocating: can the rest of the input hold the raster at all?
    // A plain sample takes at least one byte and, but for the last, a
    // separator; a plain PBM bit needs no separator.
    const uint64_t samples = uint64_t{width} * height * layout.channels;
    // For example, a binary PBM of 10 x 3 needs 3 rows of 2 bytes, 6 in all, and a plain PGM of 2
    // x 2 needs 4 digits and 3 separators, 7. The test for no samples keeps 2 * samples - 1 from
    // wrapping around.
    uint64_t least = 0;
    if (layout.bitmap) {
        least = layout.plain ? samples : uint64_t{height} * ((uint64_t{width} + 7) / 8);
    } else {
        least = layout.plain ? (samples == 0 ? 0 : 2 * samples - 1) : samples * (maxval < 256 ? 1 : 2);
    }
    if (c.left() < least)
        return "the file ends before its raster: " + std::to_string(width) + " x " + std::to_string(height) +
               " needs " + std::string(layout.plain ? "at least " : "") + std::to_string(least) + " bytes, " +
               std::to_string(c.left()) + " follow the header";

    Image& image = out->image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.channels = layout.channels;
    image.pixels.assign(static_cast<size_t>(samples), 0);
    // No sample: nothing to read, however many empty rows the header names.
    if (samples == 0) return "";
    return layout.bitmap ? ReadBitmap(c, layout, &image) : ReadSamples(c, layout, maxval, &image);
}

}  // namespace picture
