// PAM (P7): a header of "KEYWORD value" lines up to ENDHDR, then binary
// tuples of DEPTH samples, one byte each for a maximum value up to 255, two
// (most significant first) above.
#include <cstring>
#include <string>

#include "NetpbmHeader.h"
#include "PictureFormats.h"

namespace picture {
namespace {

using netpbm::Cursor;

// What a TUPLTYPE implies. The kept samples come first in a tuple, so dropping the alpha means
// keeping the first `channels` of `depth` samples.
struct TupleType {
    const char* name;
    uint32_t depth;
    int channels;  // what is kept: the colour samples, not the alpha
};

const TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1, 1},       {"GRAYSCALE", 1, 1},       {"RGB", 3, 3},
    {"BLACKANDWHITE_ALPHA", 2, 1}, {"GRAYSCALE_ALPHA", 2, 1}, {"RGB_ALPHA", 4, 3},
};

// One header line without its line feed; false at the end of the input.
bool NextLine(Cursor& c, std::string* line) {
    // A last line without a line feed is still returned; only the call after it gives false.
    if (c.at >= c.end) return false;
    const unsigned char* start = c.at;
    while (c.at < c.end && *c.at != '\n') ++c.at;
    line->assign(reinterpret_cast<const char*>(start), static_cast<size_t>(c.at - start));
    // Steps over the line feed, so that after the ENDHDR line the cursor stands on the first
    // raster byte.
    if (c.at < c.end) ++c.at;
    return true;
}

std::string Trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && netpbm::IsSpace(text[first])) ++first;
    while (last > first && netpbm::IsSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// A whole unsigned decimal within [low, high].
bool ParseField(const std::string& text, uint32_t low, uint32_t high, uint32_t* value) {
    if (text.empty()) return false;
    uint64_t number = 0;
    for (char ch : text) {
        if (!netpbm::IsDigit(ch)) return false;
        number = number * 10 + (ch - '0');
        // Tested after each digit, so the number never grows far past `high` and a long run of
        // digits cannot overflow the 64 bits. Against 65535, "70000" is refused at its fifth
        // digit.
        if (number > high) return false;
    }
    if (number < low) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

struct Header {
    uint32_t width = 0, height = 0, depth = 0, maxval = 0;
    // In the order of kNumbers. Needed because a width or height of 0 is accepted by the parser,
    // so the value alone cannot tell whether its line was present.
    bool seen[4] = {false, false, false, false};
    std::string tupleType;
};

// Fills `h` and returns "" with the cursor just past the ENDHDR line, or returns the reason for
// the failure. The four number lines may come in any order, and a repeated one overwrites the
// earlier value.
std::string ReadHeader(Cursor& c, Header* h) {
    static const char* const kNumbers[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    std::string line;
    while (NextLine(c, &line)) {
        line = Trim(line);
        // The line is trimmed first, so an indented '#' also starts a comment line.
        if (line.empty() || line[0] == '#') continue;
        size_t split = 0;
        while (split < line.size() && !netpbm::IsSpace(line[split])) ++split;
        const std::string key = line.substr(0, split);
        const std::string value = Trim(line.substr(split));
        if (key == "ENDHDR") {
            for (int i = 0; i < 4; ++i)
                if (!h->seen[i]) return std::string("the header has no ") + kNumbers[i] + " line";
            return "";
        }
        if (key == "TUPLTYPE") {
            // Repeated TUPLTYPE lines are joined with a space: "RGB" then "ALPHA" gives "RGB
            // ALPHA", which matches no name in kTupleTypes.
            h->tupleType += h->tupleType.empty() ? value : " " + value;
            continue;
        }
        // These three arrays and kNumbers share one index, so a new field must be added at the
        // same place in each, and in `seen`.
        uint32_t* fields[4] = {&h->width, &h->height, &h->depth, &h->maxval};
        const uint32_t lows[4] = {0, 0, 1, 1};
        const uint32_t highs[4] = {INT32_MAX, INT32_MAX, 65535, 65535};
        int i = 0;
        while (i < 4 && key != kNumbers[i]) ++i;
        if (i == 4) return "unknown header line '" + key + "'";
        if (!ParseField(value, lows[i], highs[i], fields[i]))
            return std::string("the ") + kNumbers[i] + " value '" + value + "' is out of range";
        h->seen[i] = true;
    }
    return "the header has no ENDHDR line";
}

}  // namespace

// Returns "" on success, otherwise the reason. The checks run from the header to the tuple type,
// the size and the raster length, and only then is the image allocated. `out` may be partly filled
// on failure, so callers must go by the returned text.
std::string DecodePam(const unsigned char* data, size_t size, const Limits& limits, Decoded* out) {
    if (size < 3 || std::memcmp(data, "P7\n", 3) != 0) return "not a PAM picture";
    out->kind = "PAM";
    Cursor c{data + 3, data + size};
    Header h;
    const std::string bad = ReadHeader(c, &h);
    if (!bad.empty()) return bad;

    const TupleType* type = nullptr;
    for (const TupleType& t : kTupleTypes)
        if (h.tupleType == t.name) type = &t;
    static const TupleType kGrey = {"", 1, 1}, kRgb = {"", 3, 3};
    // Without a TUPLTYPE the depth decides: 1 is read as grey, 3 as RGB, and any other depth is
    // refused.
    if (type == nullptr && h.tupleType.empty()) type = h.depth == 1 ? &kGrey : h.depth == 3 ? &kRgb : nullptr;
    if (type == nullptr)
        return h.tupleType.empty() ? "no TUPLTYPE and a DEPTH of " + std::to_string(h.depth)
                                   : "the TUPLTYPE " + h.tupleType + " is not read";
    if (h.depth != type->depth)
        return "a DEPTH of " + std::to_string(h.depth) + " does not fit TUPLTYPE " + h.tupleType;
    // Comparing only the first 13 characters covers BLACKANDWHITE_ALPHA as well.
    if (std::strncmp(type->name, "BLACKANDWHITE", 13) == 0 && h.maxval != 1)
        return "a BLACKANDWHITE picture must have MAXVAL 1";
    out->maxval = static_cast<int>(h.maxval);
    out->alphaDropped = h.depth != static_cast<uint32_t>(type->channels);

    const std::string tooLarge = netpbm::CheckSize(h.width, h.height, type->channels, limits);
    if (!tooLarge.empty()) return tooLarge;
    // Widened before multiplying, since the product of two 32-bit sizes can exceed 32 bits.
    const uint64_t pixels = uint64_t{h.width} * h.height;
    const uint32_t bytes = h.maxval < 256 ? 1 : 2;
    // The alpha counts here although it is not kept: 2 by 2 pixels of RGB_ALPHA with MAXVAL 65535
    // need 4 * 4 * 2 = 32 bytes.
    const uint64_t least = pixels * h.depth * bytes;
    // The sample loop has no bounds test of its own and relies on this one. Bytes after the raster
    // are ignored.
    if (c.left() < least)
        return "the file ends before its raster: " + std::to_string(least) + " bytes needed, " +
               std::to_string(c.left()) + " follow the header";

    Image& image = out->image;
    image.width = static_cast<int32_t>(h.width);
    image.height = static_cast<int32_t>(h.height);
    image.channels = type->channels;
    image.pixels.assign(static_cast<size_t>(pixels) * type->channels, 0);
    unsigned char* dst = image.pixels.data();
    for (uint64_t p = 0; p < pixels; ++p) {
        for (uint32_t s = 0; s < h.depth; ++s) {
            const uint32_t value = bytes == 1 ? c.at[0] : (uint32_t{c.at[0]} << 8) | c.at[1];
            c.at += bytes;
            // Checked before the alpha is skipped, so an alpha sample above MAXVAL also fails the
            // picture.
            if (value > h.maxval)
                return "a sample of " + std::to_string(value) + " exceeds the MAXVAL " + std::to_string(h.maxval);
            if (s < static_cast<uint32_t>(type->channels))
                *dst++ = h.maxval == 255 ? static_cast<unsigned char>(value) : ScaleSample(value, h.maxval);
        }
    }
    return "";
}

}  // namespace picture
