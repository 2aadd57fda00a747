// KelImage: a small image toolkit over one plain record.
//
// A KelImage holds either a grey picture (one byte a pixel) or a colour
// picture (three bytes a pixel, R, G, B). The record does not say which: the
// allocator that made it and the ...PGM / ...PPM operations applied to it do.
// Rows run top to bottom, pixels left to right, with no gap between rows, so
// grey pixel (x, y) is data[y * width + x] and colour pixel (x, y) starts at
// data[(y * width + x) * 3].
//
// Ownership: every function that returns a KelImage* hands the caller a new
// record (two heap blocks, record and pixel buffer); release it with
// FreeKelImage. Sources passed in are only read. Nothing throws.
//
// Messages: failures print one line on standard output naming the function.
#ifndef KELIMAGE_H
#define KELIMAGE_H

#include <cstdint>

struct KelImage {
    int32_t width;        // pixels per row
    int32_t height;       // number of rows
    unsigned char* data;  // pixel buffer, owned by the record
    int32_t stride;       // always equal to width; read by no operation
};

// The key colour, pure blue (R 0, G 0, B 255): marks colour pixels that carry
// no picture data, such as the corners of a rotated canvas.
inline constexpr unsigned char kKeyColour[3] = {0, 0, 255};

// ---------------------------------------------------------------------------
// Image store: allocation, release, PNM output
// ---------------------------------------------------------------------------

// New grey record of width x height with an uncleared buffer of
// width * height bytes. A width or height of 0 gives a valid empty record.
// Returns null after printing "AllocKelImage: no memory" when either size is
// negative, when the byte count does not fit a signed 32-bit integer, or
// when memory runs out. The caller frees the result with FreeKelImage.
KelImage* AllocKelImage(int32_t width, int32_t height);

// As AllocKelImage for a colour record (width * 3 * height bytes); its
// message is "AllocKelImagePPM: no memory".
KelImage* AllocKelImagePPM(int32_t width, int32_t height);

// Releases the pixel buffer, then the record. Null is accepted and ignored.
void FreeKelImage(KelImage* image);

// Writes a grey record as binary PGM: the header "P5\n<w> <h>\n255\n", then
// the raster in one block. Returns 0 when the header, the raster and the
// close all succeeded; otherwise (null image, file cannot be opened, short
// or failed write, failed close) prints "SaveKelImagePGM: can't save <path>"
// and returns 1. A failed write may leave a partial file behind.
int SaveKelImagePGM(const char* path, const KelImage* image);

// As SaveKelImagePGM for a colour record, as binary PPM ("P6" header,
// width * 3 * height raster bytes); its message names SaveKelImagePPM.
int SaveKelImagePPM(const char* path, const KelImage* image);

// ---------------------------------------------------------------------------
// PNM input and file names
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Geometric transforms
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------


#endif  // KELIMAGE_H
