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

// Every transform reads its source only and returns a new record that the
// caller frees with FreeKelImage. A transform never returns null: when its
// result cannot be allocated it prints its line on standard output (after
// the allocator's own line) and ends the process with exit code 1.

// Copies the rectangle with inclusive corners (x0, y0) and (x1, y1) of a
// grey picture into a new grey picture. Each coordinate is first clamped on
// its own into the picture (0 .. width - 1, 0 .. height - 1); the corners
// are not reordered. Ends the process with "Error in CropImage" and exit
// code 1 when the result cannot be allocated, when the clamped rectangle is
// inverted (x1 < x0 or y1 < y0), or when the source has a width or height
// of 0; in the last two cases nothing is allocated and no pixel is read.
KelImage* CropImage(const KelImage* image, int x0, int y0, int x1, int y1);

// New grey picture of the same size: the source flipped left to right, rows
// in place. A source with a width or height of 0 gives an empty record of
// the same size. On allocation failure prints "error in MirrorImagePGM"
// (lower-case "error") and ends the process with exit code 1.
KelImage* MirrorImagePGM(const KelImage* image);

// As MirrorImagePGM for a colour picture; each pixel moves whole, its R, G, B
// bytes keep their order. Its failure line is "error in MirrorImagePPM".
KelImage* MirrorImagePPM(const KelImage* image);

// Turns a grey picture by `degrees` (positive: counter-clockwise as shown,
// row 0 at the top), -180 .. 180 inclusive, into a new grey canvas: the
// bounding box of the turned picture widened by about 5 pixels (320 x 240
// at 0 degrees gives 325 x 245, at 90 degrees 244 x 324). Each canvas
// pixel takes the source pixel its centre maps back onto (no
// interpolation); pixels that map outside the source are 0. The source
// pixel (width / 2, height - height / 2) lands on canvas pixel
// (W' / 2, H' - H' / 2). A source with a width or height of 0 gives a canvas
// of the same rule's size that is all background.
// Ends the process with exit code 1 after printing
// "Error in RotatePGMImage: Only angles in the Interval [-PI,PI] are allowed."
// for an angle outside -180 .. 180 (nothing allocated), or
// "Error in RotatePGMImage" when the canvas cannot be allocated (a canvas
// side too large for an int counts as such).
KelImage* RotatePGMImage(const KelImage* image, int degrees);

// As RotatePGMImage for a colour picture; the background is the key colour
// kKeyColour (0, 0, 255). Its angle message names RotatePPMImage; on
// allocation failure it prints the same "Error in RotatePGMImage" line.
KelImage* RotatePPMImage(const KelImage* image, int degrees);

// Where source pixel (x, y) lands in `rotated`, a canvas made from `source`
// by a turn of `degrees` (fractions allowed): writes its canvas column to
// *outX and row to *outY, unrounded, possibly fractional, negative or beyond
// the canvas. Only the widths and heights of the two records are read. The
// angle is neither checked nor folded; nothing is printed, nothing can fail.
void RotatePoint(double degrees, const KelImage* source, const KelImage* rotated, int x, int y,
                 double* outX, double* outY);


// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------


#endif  // KELIMAGE_H
