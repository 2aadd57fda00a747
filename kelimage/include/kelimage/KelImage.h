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

#include <stdint.h>

#include "KelExport.h"

typedef struct KelImage {
    int32_t width;        // pixels per row
    int32_t height;       // number of rows
    unsigned char* data;  // pixel buffer, owned by the record
    int32_t stride;       // always equal to width; read by no operation
} KelImage;

// The key colour, pure blue (R 0, G 0, B 255): marks colour pixels that carry
// no picture data, such as the corners of a rotated canvas.
#ifdef __cplusplus
inline constexpr unsigned char kKeyColour[3] = {0, 0, 255};
#else
#define kKeyColour ((const unsigned char[3]){0, 0, 255})
#endif

KEL_EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Image store: allocation, release, PNM output
// ---------------------------------------------------------------------------

// New grey record of width x height with an uncleared buffer of
// width * height bytes. A width or height of 0 gives a valid empty record.
// Returns null after printing "AllocKelImage: no memory" when either size is
// negative, when the byte count does not fit a signed 32-bit integer, or
// when memory runs out. The caller frees the result with FreeKelImage.
KEL_API KelImage* AllocKelImage(int32_t width, int32_t height);

// As AllocKelImage for a colour record (width * 3 * height bytes); its
// message is "AllocKelImagePPM: no memory".
KEL_API KelImage* AllocKelImagePPM(int32_t width, int32_t height);

// Releases the pixel buffer, then the record. Null is accepted and ignored.
KEL_API void FreeKelImage(KelImage* image);

// Writes a grey record as binary PGM: the header "P5\n<w> <h>\n255\n" and
// the raster, in one write. Returns 0 when the write and the close
// succeeded; otherwise (null image, file cannot be opened, short or failed
// write, failed close) prints "SaveKelImagePGM: can't save <path>" and
// returns 1. A regular file whose write failed is removed, so that no
// partial picture stays behind under its name (on a full disk, say); a
// device or FIFO is left alone.
KEL_API int SaveKelImagePGM(const char* path, const KelImage* image);

// As SaveKelImagePGM for a colour record, as binary PPM ("P6" header,
// width * 3 * height raster bytes); its message names SaveKelImagePPM.
KEL_API int SaveKelImagePPM(const char* path, const KelImage* image);

// ---------------------------------------------------------------------------
// PNM input and file names
// ---------------------------------------------------------------------------

// Reads a binary PGM file (magic "P5") into a new grey record; the caller
// frees it with FreeKelImage. Returns null on failure.
//
// Accepted header: the first whitespace-delimited word, of which only the
// first two characters are compared with the magic (so "P5" followed by more
// characters passes); the read stops as soon as those two are not the
// magic, and leading whitespace (up to 65536 bytes) and the rest of the word
// (up to 65536 bytes) are bounded. Then width and height as plain decimal
// integers with an optional sign, and the maximum value, a decimal integer
// from 1 to 255 of which whatever follows up to and including its line feed
// is passed over. Before each of the three fields any whitespace and any
// comments: a '#' where a field may start runs to the end of its line, as
// netpbm has it. Then the raster, one byte a sample, as stored whatever the
// maximum value (15 does not scale the samples). Whitespace is space, \t,
// \n, \v, \f and \r. Not understood: plain (text) PNM and two-byte samples
// (a maximum value above 255), each a wrong format.
//
// Failures, each with the file closed and nothing left allocated:
// - file cannot be opened: prints "LoadKelImagePGM: can't find <path>";
// - wrong magic, no first word, a size that is not a decimal integer, is
//   negative or does not fit a signed 32-bit integer, a maximum value that
//   does not start with a decimal integer from 1 to 255, or a file that ends
//   (or cannot be read, as a directory) before the raster: prints
//   "LoadKelImagePGM: wrong image format <path>";
// - sizes the allocator refuses (raster over INT32_MAX bytes): the
//   allocator's own "no memory" line only.
// A raster shorter than the header says still gives the full-size image; the
// bytes the file did not supply are 0. A 0 size gives an empty image.
// Reentrant: the reader keeps no state between calls, so threads may load
// different files at once.
KEL_API KelImage* LoadKelImagePGM(const char* path);

// As LoadKelImagePGM for binary PPM (magic "P6") into a new colour record,
// width * 3 * height raster bytes. Its messages are the same texts, also
// naming LoadKelImagePGM. Reentrant, as LoadKelImagePGM.
KEL_API KelImage* LoadKelImagePPM(const char* path);

// Copies `path` into `out` without its last '.' and what follows; a name
// with no '.' is copied whole. `out` needs strlen(path) + 1 chars; it may be
// `path` itself. Returns `out`. The last '.' counts wherever it lies, also
// in a directory part ("dir.old/file" gives "dir").
KEL_API char* StripExtension(const char* path, char* out);

// Copies what follows the last '.' of `path` into `out` (the empty string
// when the name has no '.' or ends in one). `out` needs room for the
// extension and its NUL; it may be `path` itself. Returns `out`.
KEL_API char* GetExtension(const char* path, char* out);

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
KEL_API KelImage* CropImage(const KelImage* image, int x0, int y0, int x1, int y1);

// New grey picture of the same size: the source flipped left to right, rows
// in place. A source with a width or height of 0 gives an empty record of
// the same size. On allocation failure prints "error in MirrorImagePGM"
// (lower-case "error") and ends the process with exit code 1.
KEL_API KelImage* MirrorImagePGM(const KelImage* image);

// As MirrorImagePGM for a colour picture; each pixel moves whole, its R, G, B
// bytes keep their order. Its failure line is "error in MirrorImagePPM".
KEL_API KelImage* MirrorImagePPM(const KelImage* image);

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
KEL_API KelImage* RotatePGMImage(const KelImage* image, int degrees);

// As RotatePGMImage for a colour picture; the background is the key colour
// kKeyColour (0, 0, 255). Its angle message names RotatePPMImage; on
// allocation failure it prints the same "Error in RotatePGMImage" line.
KEL_API KelImage* RotatePPMImage(const KelImage* image, int degrees);

// The size of the canvas that RotatePGMImage and RotatePPMImage make for a
// width x height source turned by `degrees`, computed exactly as they do.
// Returns 0 and sets both sizes; returns 1 and sets nothing for an angle
// outside -180 .. 180. Prints nothing and never ends the process. A side too
// large for an int32_t comes out as -1.
KEL_API int RotatedCanvasSize(int degrees, int32_t width, int32_t height, int32_t* canvasWidth, int32_t* canvasHeight);

// Where source pixel (x, y) lands in `rotated`, a canvas made from `source`
// by a turn of `degrees` (fractions allowed): writes its canvas column to
// *outX and row to *outY, unrounded, possibly fractional, negative or beyond
// the canvas. Only the widths and heights of the two records are read. The
// angle is neither checked nor folded; nothing is printed, nothing can fail.
KEL_API void RotatePoint(double degrees, const KelImage* source, const KelImage* rotated, int x, int y,
                 double* outX, double* outY);

// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------

// The three downscalers share one frame. Each takes a source record (only
// read), a requested width and height, and returns a new record the caller
// frees with FreeKelImage; they print nothing of their own.
//
// Size: with both requested sizes 1 or more the output is exactly that size,
// rows and columns scaled independently. With exactly one of them 0 or less
// the output is a square of the other ("side"), and the picture is fitted
// into its top-left corner keeping the source's aspect: a source taller than
// wide gets picture width side * W / H (the rest of every row stays 0), any
// other gets picture height side * H / W (the rows below stay 0). With both
// 0 or less the result is a 0 x 0 record. Every byte outside the picture is
// 0 (black).
//
// Blocks: output pixel (j, k) summarises the source rows r from trunc(row
// start edge) while r < row end edge, and likewise the columns c. The edges
// start at 0 and advance by H / picture height (W / picture width) added in
// double and stored as 32-bit floats, so they drift as floats do, and an edge
// that is not whole shares its row or column with both neighbours. Sample
// (r, c) is source pixel r * W + c, limited to the last pixel W * H - 1; a
// column of W or more reads on into the next row. Samples are visited row
// by row, columns ascending. Enlargements repeat source pixels.
//
// Null result: the source is null or has a width or height of 0 or less;
// the fitting product side * W (or side * H) does not fit a signed 32-bit
// int; a source side or a picture side is beyond 2^24 (16777216), where the
// 32-bit edges can no longer step by the ratio and blocks would be left
// without samples; or the canvas cannot be allocated (its byte count does
// not fit a signed 32-bit int, or memory runs out; the allocator prints its
// line). Nothing is written then. Within those sides every block has at
// least one sample.

// Three-way qsort comparator of two unsigned bytes: 1 if *a > *b, -1 if
// *a < *b, 0 if equal.
KEL_API int CompareBytes(const void* a, const void* b);

// Grey block median: the value at position count / 2 of the block's samples
// sorted with CompareBytes (the upper middle value for an even count), for
// blocks of any size. Output made with AllocKelImage.
KEL_API KelImage* ResizeMedianPGM(const KelImage* image, int32_t width, int32_t height);

// Colour block median by grey level (R + G + B) / 3, rounded down: the median
// level is taken as in ResizeMedianPGM and the output is the colour of the
// last pixel, in visiting order, of the block with that level. Channels are
// never mixed. Output made with AllocKelImagePPM.
KEL_API KelImage* ResizeMedianPPM(const KelImage* image, int32_t width, int32_t height);

// Colour block mean that leaves key-colour pixels (kKeyColour exactly) out:
// if the key pixels are fewer than the others, each channel is the sum over
// the others divided by their count, rounded down; otherwise (a tie, an
// all-key block) the key colour. The key colour is never written outside
// the picture. Output made with AllocKelImagePPM.
KEL_API KelImage* ResizeMeanPPM(const KelImage* image, int32_t width, int32_t height);

KEL_EXTERN_C_END

#endif  // KELIMAGE_H
