// Picture files the kelimage tool reads and writes beyond the toolkit's own
// binary PGM / PPM: plain and binary PNM of any maximum value, PBM, PAM and
// PNG (when built with libspng).
//
// Every decoder works on bytes already in memory (the whole input, read
// once), never prints and never throws: it returns the empty string on
// success or a one-line reason. Results are 8-bit grey (one byte a pixel)
// or RGB (three), rows packed top to bottom, the layout of a KelImage.
//
// Samples of any other maximum value are scaled as netpbm's depth change
// does: round(v * 255 / maxval), halves rounded up, computed exactly in
// integers. Alpha channels are dropped; a decoder says so through
// Decoded::alphaDropped and leaves telling the user to its caller.
//
// Bounds: a decoder refuses a picture of more than Limits::maxPixels pixels
// or one whose raster bytes (grey or RGB) exceed INT32_MAX, and it never
// allocates a raster larger than the input could fill: a header that asks
// for more samples than the remaining bytes can hold is refused before any
// allocation.
#ifndef KELIMAGE_CLI_PICTURE_FORMATS_H
#define KELIMAGE_CLI_PICTURE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picture {

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 1;  // 1 grey, 3 RGB
    std::vector<unsigned char> pixels;
};

struct Limits {
    uint64_t maxPixels = uint64_t{1} << 28;
};

struct Decoded {
    Image image;
    const char* kind = "";      // what the input was, for messages: "binary PGM", "PAM", "PNG", ...
    int maxval = 255;           // of the input's samples (PNG: 2^depth - 1)
    bool alphaDropped = false;  // the input carried an alpha channel
};

// The input's kind from its first bytes, or null when no reader knows them.
const char* DetectKind(const unsigned char* data, size_t size);

// Any kind DetectKind knows.
std::string Decode(const unsigned char* data, size_t size, const Limits& limits, Decoded* out);

// P1 to P6: plain (text) and binary PBM, PGM and PPM. PBM gives grey, a set
// bit (black) 0 and a clear one 255.
std::string DecodePnm(const unsigned char* data, size_t size, const Limits& limits, Decoded* out);

// The maximum value of a PNM header (1 for PBM), or 0 when the header is
// malformed.
int PnmMaxval(const unsigned char* data, size_t size);

// P7 with TUPLTYPE BLACKANDWHITE, GRAYSCALE, RGB, their _ALPHA forms, or no
// TUPLTYPE with a depth of 1 (grey) or 3 (RGB).
std::string DecodePam(const unsigned char* data, size_t size, const Limits& limits, Decoded* out);

// PNG of every colour type and bit depth: types 0 and 4 give grey, 2, 3 and
// 6 give RGB. Gamma, transparency and background chunks are not applied.
std::string DecodePng(const unsigned char* data, size_t size, const Limits& limits, Decoded* out);

// Whether this build reads and writes PNG (png::Available).
bool HavePng();

// Binary PGM (grey) or PPM (RGB) with maximum value 255, as the toolkit's
// own writer (KelSaveMemory) makes it; empty when memory runs out.
std::vector<unsigned char> EncodePnm(const Image& image);

// 8-bit grey (channels 1) or RGB (3) pixels, rows packed, to PNG at the
// writer's default level (png::Encode). Returns "" or a reason.
std::string EncodePng(const unsigned char* pixels, int32_t width, int32_t height, int channels,
                      std::vector<unsigned char>* png);

// round(value * 255 / maxval) for 0 <= value <= maxval, maxval 1 .. 65535.
inline unsigned char ScaleSample(uint32_t value, uint32_t maxval) {
    return static_cast<unsigned char>((value * 255u + maxval / 2) / maxval);
}

}  // namespace picture

#endif  // KELIMAGE_CLI_PICTURE_FORMATS_H
