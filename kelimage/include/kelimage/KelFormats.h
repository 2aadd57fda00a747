// KelFormats: every picture format the toolkit reads and writes.
//
// Reading: PBM, PGM and PPM (plain P1 to P3 and binary P4 to P6, maximum
// values 1 .. 65535), PAM (P7: TUPLTYPE BLACKANDWHITE, GRAYSCALE, RGB, their
// _ALPHA forms, or no TUPLTYPE with DEPTH 1 or 3) and, where the library is
// built with libspng, PNG of every colour type and depth. The format is known
// from the input's first bytes, never from its name. Headers follow netpbm's
// rules: '#' comments wherever a field may start, and exactly one whitespace
// byte after the maximum value (or after the height of a PBM). The result
// is an 8-bit record: grey (PBM, PGM, grey PAM and PNG, and palette PNGs
// whose entries are all grey) or colour (R, G, B). Where the library is
// built with libjpeg it reads JPEG too (FF D8 FF), grey JPEGs as grey and
// colour ones as RGB, byte for byte as libjpeg-turbo's djpeg decodes them
// (accurate integer IDCT, smooth upsampling), whatever their sampling
// factors; CMYK and YCCK JPEGs are refused, and so is a JPEG the decoder
// warns about (corrupt data, a premature end) or one of more than 500
// scans; the reason is then libjpeg's own text. A JPEG is read exactly to
// its EOI marker. Where the library is built with libtiff it reads TIFF
// (II*\0 or MM\0*, and BigTIFF's II+\0 / MM\0+), the first picture of the
// file: grey (MINISBLACK, MINISWHITE: inverted) of 1, 2, 4, 8 or 16 bits,
// RGB of 8 or 16 bits, palette (colour, or grey where every entry is grey),
// samples contiguous or in separate planes, in strips or tiles, with
// every compression the linked libtiff decodes (none, LZW, Deflate,
// PackBits, CCITT, and ZSTD, LZMA where it has them); its extra samples
// (alpha) are dropped. YCbCr, CMYK, Lab, floating-point and signed samples
// are refused. A TIFF's directory may lie anywhere in the file, so the
// input is read to its end (into memory, at most 8 bytes a pixel of the
// pixel limit and 16 MiB more; a larger input is KEL_TOO_LARGE); libtiff's
// errors and warnings are its reason, never printed. Samples of any other
// maximum value become round(v * 255 / maxval), halves up, exactly in
// integers, as netpbm's `pamdepth 255` makes them; a PBM's set bit (black)
// is 0, a clear one 255. Alpha (and PNG's tRNS) is dropped and said so in
// KelPictureInfo::alphaDropped. Gamma and background chunks are not applied.
//
// Memory: rows are decoded straight into the result record. A header is
// checked, and for a regular file or memory the raster it announces is
// compared with the bytes that follow, before anything is allocated; from a
// pipe the record grows only as rows arrive. A stream is read only as far as
// the picture needs (the header alone for the header calls). Headers are
// bounded (KEL_HEADER_LIMIT bytes, comments counted).
//
// Writing: PGM (grey; a colour picture as its luma, below), PPM (colour),
// PNM (either, by kind), PAM (8-bit GRAYSCALE or RGB, DEPTH 1 or 3, MAXVAL
// 255), PNG (8-bit grey or RGB, where built), JPEG (where built: baseline,
// grey for grey; colour as YCbCr sampled 4:4:4 at quality 90 and above,
// 4:2:0 below) and TIFF (where built: 8-bit MINISBLACK or RGB, contiguous,
// in strips of about 8 KiB, compressed as KelEncodeOptions::tiffCompression
// says; the file is made in memory, then written). A colour picture written
// as PGM becomes its luma, Y = 0.299 R + 0.587 G + 0.114 B rounded half up
// from the exact sum: (299 R + 587 G + 114 B + 500) / 1000 in integers
// (netpbm's ppmtopgm rounds its own way and differs by at most 1). PNG can also be written a few rows at a time
// (KelRowEncoder, below), without a record of the whole picture.
// A 16-bit record (KEL_GREY16, KEL_COLOUR16) is written with 16-bit
// samples: PGM, PPM, PNM and PAM with the record's maxval (KelImageMaxval;
// 65535 for a view) and two bytes a sample, most significant first, as
// netpbm writes them; PNG at bit depth 16, the samples scaled to 65535 by
// round(v * 65535 / maxval), halves up, where the maxval is another (the
// row encoder takes 65535 for its rows). JPEG holds 8-bit samples only: a
// 16-bit kind is KEL_BAD_ARGUMENT there.
//
// Failures: every call returns a KelStatus. A KelPictureInfo, where one is
// passed, receives what was found and, on failure, `reason`: one line
// naming what was wrong ("the file ends before its raster: ...", "16384 x
// 16384 is more than the limit of 268435456 pixels"), and `savedErrno`, the
// errno of a system call that failed. Nothing prints, exits or throws, and
// no call keeps state: calls may run on any threads at once.
//
// Structs that can grow: KelPictureInfo, KelDecodeOptions and
// KelEncodeOptions (and KelLoadOptions, KelBands of KelImageCore.h) begin
// with structSize, the sizeof of the struct as the caller was built. Make
// them with their KelDefault... function or KEL_DEFAULT_... initialiser,
// which are compiled into the caller and set it. A later version of the
// library only adds fields at the end, so a structSize smaller than this
// version's sizeof is that of a caller built against an earlier one: the
// fields it does not reach take their defaults (options) or are not
// written (KelPictureInfo). A structSize below sizeof(size_t) (0: never
// set) or above this version's sizeof (a caller built against a later
// version) is KEL_BAD_STRUCT_SIZE, and nothing else is done; a report with
// such a size receives nothing.
//
// Ownership: a decoded record is the caller's, freed with FreeKelImage; on
// any status but KEL_OK *out is null. An encoded buffer comes from malloc.
#ifndef KELIMAGE_FORMATS_H
#define KELIMAGE_FORMATS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "KelExport.h"
#include "KelImage.h"
#include "KelImageCore.h"

KEL_EXTERN_C_BEGIN

typedef enum KelFormat {
    KEL_FORMAT_UNKNOWN = 0,
    KEL_FORMAT_PBM,
    KEL_FORMAT_PGM,
    KEL_FORMAT_PPM,
    KEL_FORMAT_PAM,
    KEL_FORMAT_PNG,
    KEL_FORMAT_PNM,  // writing only: PGM for a grey picture, PPM for colour
    KEL_FORMAT_JPEG,
    KEL_FORMAT_TIFF,
} KelFormat;

// How a TIFF is compressed when written (KelEncodeOptions::tiffCompression):
// none (as libvips, ImageMagick, Pillow and netpbm's pnmtotiff write by
// default), LZW or Deflate (each with the horizontal predictor), PackBits.
typedef enum KelTiffCompression {
    KEL_TIFF_NONE = 0,
    KEL_TIFF_LZW,
    KEL_TIFF_DEFLATE,
    KEL_TIFF_PACKBITS,
} KelTiffCompression;

// The most header bytes a netpbm picture may have, comments included.
#define KEL_HEADER_LIMIT (1 << 20)

// What an input holds, as far as its header says, and why a call failed.
typedef struct KelPictureInfo {
    size_t structSize;   // sizeof(KelPictureInfo), set by the caller (KelDefaultPictureInfo)
    KelFormat format;    // PBM, PGM, PPM, PAM, PNG, JPEG or TIFF; UNKNOWN when not known
    bool plain;          // a plain (text) PBM, PGM or PPM
    int32_t width;
    int32_t height;
    uint32_t maxval;     // of the stored samples (PBM 1; PNG, TIFF 2^bits - 1; JPEG 255)
    KelKind kind;        // what it reads as: KEL_GREY or KEL_COLOUR
    bool alphaDropped;   // the input carries alpha, which reading drops
    int savedErrno;      // the errno of a failed system call, or 0
    char reason[200];    // "" or one line: what was wrong
} KelPictureInfo;

// Nothing found yet, structSize set.
#define KEL_DEFAULT_PICTURE_INFO \
    {sizeof(KelPictureInfo), KEL_FORMAT_UNKNOWN, false, 0, 0, 0, KEL_ANY_KIND, false, 0, ""}
static inline KelPictureInfo KelDefaultPictureInfo(void) {
    KelPictureInfo info = KEL_DEFAULT_PICTURE_INFO;
    return info;
}

// The samples a pixel of the input holds, alpha counted: 1 grey, 2 grey
// with alpha, 3 colour, 4 colour with alpha (a palette PNG counts as its
// entries, its tRNS as alpha); 0 before a header was read.
static inline int KelPictureChannels(const KelPictureInfo* info) {
    if (info->kind != KEL_GREY && info->kind != KEL_COLOUR) return 0;
    return (int)info->kind + (info->alphaDropped ? 1 : 0);
}

// The bits of a sample: those that maxval needs (PBM 1, 255 8, 65535 16,
// 1000 10, a PNG of sBIT 12 12, a palette PNG its entries' 8, JPEG 8); 0
// for maxval 0.
static inline int KelPictureBitDepth(const KelPictureInfo* info) {
    int bits = 0;
    for (uint32_t maxval = info->maxval; maxval != 0; maxval >>= 1) ++bits;
    return bits;
}

typedef struct KelDecodeOptions {
    size_t structSize;   // sizeof(KelDecodeOptions), as the caller was built
    uint64_t maxPixels;  // width * height above this is KEL_TOO_LARGE; 0: no limit
    bool keep16Bit;      // samples of more than 8 bits stay 16-bit (see below); false: all become 8-bit
} KelDecodeOptions;

// keep16Bit: a PGM, PPM or PAM of a maxval above 255 and a 16-bit PNG
// whose significant bits (sBIT) are more than 8 decode to a KEL_GREY16 or
// KEL_COLOUR16 record of their own samples (host order) and maxval
// (KelImageMaxval: the PNM's or PAM's, 2^bits - 1 for the PNG, its samples
// shifted down to those bits as netpbm's pngtopam has them); info->kind
// says so, for the header calls too. Every other picture decodes as it
// does without it.

// At most 2^28 pixels (16384 x 16384), 8-bit samples.
#define KEL_DEFAULT_DECODE_OPTIONS {sizeof(KelDecodeOptions), (uint64_t)1 << 28, false}
static inline KelDecodeOptions KelDefaultDecodeOptions(void) {
    KelDecodeOptions options = KEL_DEFAULT_DECODE_OPTIONS;
    return options;
}

typedef struct KelEncodeOptions {
    size_t structSize;    // sizeof(KelEncodeOptions), as the caller was built
    int pngLevel;         // deflate level of PNG, 0 (stored) to 9 (smallest); default 1 (see below)
    unsigned writeFlags;  // KelWriteFlags of KelEncodePath (KelWrite.h): KEL_WRITE_SYNC to fsync
    int jpegQuality;      // JPEG quality, 1 to 100; default 90 (4:4:4 from 90 up, 4:2:0 below)
    int tiffCompression;  // a KelTiffCompression; default KEL_TIFF_NONE
} KelEncodeOptions;

// PNG level 1, no fsync, JPEG quality 90, TIFF uncompressed.
#define KEL_DEFAULT_ENCODE_OPTIONS {sizeof(KelEncodeOptions), 1, 0u, 90, KEL_TIFF_NONE}
static inline KelEncodeOptions KelDefaultEncodeOptions(void) {
    KelEncodeOptions options = KEL_DEFAULT_ENCODE_OPTIONS;
    return options;
}

// Bit (1u << format) is set for each format this library reads and
// writes: always PBM (read), PGM, PPM, PAM and PNM; PNG where built with
// libspng, JPEG where built with libjpeg, TIFF where built with libtiff.
// Without them, PNG (JPEG, TIFF) calls give KEL_NOT_BUILT.
KEL_API unsigned KelFormatsBuilt(void);

// "PBM", "PGM", "PPM", "PAM", "PNG", "PNM", "JPEG", "TIFF" or "unknown"; never null.
KEL_API const char* KelFormatName(KelFormat format);

// The format a file name's extension names (after its last '.', in the
// last path component), case-insensitive: .pbm, .pgm, .ppm, .pnm, .pam,
// .png, .jpg, .jpeg, .tif, .tiff; KEL_FORMAT_UNKNOWN for anything else or
// no extension.
KEL_API KelFormat KelFormatFromName(const char* path);

// Reads only the header: `info` receives format, size, maxval, kind and
// alpha. A PNG's header is its chunks up to the image data (the palette
// decides grey or colour), refused as decoding refuses them there (a
// checksum, a chunk out of place, a bound on ancillary chunks); a JPEG's is its markers through the first scan
// header; nothing of the raster is read or allocated. The
// checks that need no raster are made as decoding makes them: the pixel
// limit of `options` (null: the default), and, where the input's size is
// known (a regular file, memory), whether it can hold the raster at all
// (KEL_SHORT_RASTER). KEL_BAD_FORMAT (with the reason), KEL_TOO_LARGE,
// KEL_CANNOT_OPEN, KEL_CANNOT_READ, KEL_NOT_BUILT (PNG without libspng, JPEG
// without libjpeg),
// KEL_BAD_ARGUMENT (a null argument); `info` is filled as far as the
// header was read. A JPEG whose input is too small to hold its picture (a
// Huffman-coded JPEG spends at least a bit on every 8 x 8 block) is
// KEL_SHORT_RASTER. The file form reads from the file's position and leaves
// it after the bytes read.
KEL_API KelStatus KelReadHeaderPath(const char* path, const KelDecodeOptions* options, KelPictureInfo* info);
KEL_API KelStatus KelReadHeaderFile(FILE* file, const KelDecodeOptions* options, KelPictureInfo* info);
KEL_API KelStatus KelReadHeaderMemory(const void* bytes, size_t size, const KelDecodeOptions* options,
                                      KelPictureInfo* info);

// Decodes one picture into a new record in *out, of the kind in
// info->kind. `options` and `info` may be null (the defaults; no report).
// A FILE* is read from its position up to the end of the picture.
// KEL_BAD_FORMAT (a malformed header or raster: a sample above the maximum
// value, a plain sample that is no number), KEL_SHORT_RASTER (the input
// ends early), KEL_TOO_LARGE (the pixel limit, or a raster over INT32_MAX
// bytes), KEL_NO_MEMORY, KEL_CANNOT_OPEN, KEL_CANNOT_READ, KEL_NOT_BUILT,
// KEL_BAD_ARGUMENT; each with its reason.
KEL_API KelStatus KelDecodePath(const char* path, const KelDecodeOptions* options, KelImage** out,
                                KelPictureInfo* info);
KEL_API KelStatus KelDecodeFile(FILE* file, const KelDecodeOptions* options, KelImage** out,
                                KelPictureInfo* info);
KEL_API KelStatus KelDecodeMemory(const void* bytes, size_t size, const KelDecodeOptions* options,
                                  KelImage** out, KelPictureInfo* info);

// Encodes `image` (of `kind`) in `format`. PGM takes either (colour as its
// luma), PPM only colour (KEL_BAD_ARGUMENT otherwise); PNM and PAM either;
// PNG and TIFF either, but not an empty picture, TIFF with
// options->tiffCompression a KelTiffCompression (else KEL_BAD_ARGUMENT); JPEG either, not empty, at
// options->jpegQuality (1 .. 100, else KEL_BAD_ARGUMENT), sides at most
// 65500 (libjpeg's limit; KEL_TOO_LARGE beyond). `options` and `report` may be null; `report`
// receives the reason and errno of a failure.
// The memory form gives a malloc'd buffer in *bytes (free it with free) and
// its length in *size. The file form writes at the file's position and
// flushes. The path form writes through the safe writer (KelWrite.h): an
// unnamed or temporary file named `path` only when complete, so a failure
// leaves whatever was there untouched and no partial file behind; a
// replaced file keeps its mode, a symbolic link keeps pointing where it
// pointed, a FIFO or a device is written in place.
KEL_API KelStatus KelEncodeMemory(const KelImage* image, KelKind kind, KelFormat format,
                                  const KelEncodeOptions* options, unsigned char** bytes, size_t* size,
                                  KelPictureInfo* report);
KEL_API KelStatus KelEncodeFile(FILE* file, const KelImage* image, KelKind kind, KelFormat format,
                                const KelEncodeOptions* options, KelPictureInfo* report);
KEL_API KelStatus KelEncodePath(const char* path, const KelImage* image, KelKind kind, KelFormat format,
                                const KelEncodeOptions* options, KelPictureInfo* report);

// A picture encoded a few rows at a time, for a producer that never holds
// it whole (a converter, a transform handing out bands): PNG or JPEG, its
// bytes the same as KelEncodeMemory's for the same picture, kind and level
// (quality) however the rows are grouped.
//
// Begin writes the signature and the header chunks, or the JPEG's header
// (into a buffer of its own, 64 KiB, which goes to `fd` as it fills); Rows takes `count` rows of
// width * kind bytes each, one after another, the next rows of the picture
// in order; Finish, after the last row, writes what the buffer holds and
// frees the encoder. `fd` is written and never closed: a file written
// through a KelWriter (KelWrite.h) is committed after Finish succeeds and
// discarded otherwise, so that no partial file gets its name. The encoder
// holds two rows and zlib's state (a JPEG's: libjpeg's 8 or 16 rows of
// samples and a 64 KiB buffer), whatever the picture's size; at PNG levels
// 0 to 3 in a build with libdeflate, about 1 MiB of filtered rows (or one
// row, where a row is longer) and their compressed stream instead (the
// fast writer, one libdeflate call and one IDAT each 1 MiB of rows).
//
// PNG levels: 0, no filter, stored blocks; 1 to 3, the Paeth filter on
// every row and libdeflate's level 1 to 3 (the fast writer; without
// libdeflate or for rows of 64 MiB and more, zlib's level with its
// run-length strategy);
// 4 to 9, the best of the five filters on each row and zlib's level.
//
// Failures: KelRowEncoderBegin: KEL_BAD_ARGUMENT for a format other than
// PNG or JPEG, a bad kind, a negative fd, a side of 0 or less, a PNG level
// outside 0 .. 9 or a JPEG quality outside 1 .. 100, a null `out`;
// KEL_TOO_LARGE for a JPEG side above 65500; KEL_NOT_BUILT without libspng
// (libjpeg); KEL_NO_MEMORY; *out is null on any of them. KelRowEncoderRows:
// KEL_BAD_ARGUMENT for more rows than the picture has left, a negative
// count or null rows; KEL_CANNOT_WRITE (savedErrno set) when writing `fd`
// failed; KEL_NO_MEMORY. A failure is final: later Rows calls and Finish
// return it again, and the bytes already written are not a whole picture.
// KelRowEncoderFinish: KEL_ROWS_MISSING when rows are missing (nothing
// more is written), the earlier failure, or KEL_CANNOT_WRITE; it frees the
// encoder whatever it returns. KelRowEncoderDiscard frees it with nothing
// more written; null is ignored. `options` (null: the defaults) gives
// pngLevel or jpegQuality; `report` (may be null) the reason and errno. One encoder
// belongs to one thread at a time; separate encoders may run at once.
typedef struct KelRowEncoder KelRowEncoder;

KEL_API KelStatus KelRowEncoderBegin(KelFormat format, KelKind kind, int32_t width, int32_t height,
                                     const KelEncodeOptions* options, int fd, KelRowEncoder** out,
                                     KelPictureInfo* report);
KEL_API KelStatus KelRowEncoderRows(KelRowEncoder* encoder, const unsigned char* rows, int32_t count,
                                    KelPictureInfo* report);
KEL_API KelStatus KelRowEncoderFinish(KelRowEncoder* encoder, KelPictureInfo* report);
KEL_API void KelRowEncoderDiscard(KelRowEncoder* encoder);

KEL_EXTERN_C_END

#endif  // KELIMAGE_FORMATS_H
