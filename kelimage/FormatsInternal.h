// What the picture formats' sources share: the record decoded rows land in,
// the size checks, the reasons, and the codecs' entry points: PNG
// (PngCodec.cpp with libspng, NoPngCodec.cpp without) and JPEG
// (JpegCodec.cpp with libjpeg, NoJpegCodec.cpp without) and TIFF
// (TiffCodec.cpp with libtiff, NoTiffCodec.cpp without). Not installed.
#ifndef KELIMAGE_FORMATS_INTERNAL_H
#define KELIMAGE_FORMATS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <kelimage/KelFormats.h>
#include "ByteSource.h"

namespace kelimage_internal {

// round(value * 255 / maxval) for 0 <= value <= maxval, maxval 1 .. 65535:
// netpbm's depth change, halves up, exact in integers.
inline unsigned char ScaleSample(uint32_t value, uint32_t maxval) {
    return static_cast<unsigned char>((value * 255u + maxval / 2) / maxval);
}

// Copies `text` into info->reason (cut to fit), where info is not null.
void SetReason(KelPictureInfo* info, const std::string& text);

// The checks every decoder makes before a raster is allocated: the pixel
// limit and the 32-bit raster of a record. KEL_OK, or KEL_TOO_LARGE with
// the reason set.
KelStatus CheckSize(uint32_t width, uint32_t height, KelKind kind, uint64_t maxPixels, KelPictureInfo* info);

// The record decoded rows are written into. With a known input size the
// record is made whole at once (the caller has checked that the input can
// fill it); from a pipe its raster grows, doubling, as rows are asked for,
// so it never holds much more than the input has delivered.
class RasterSink {
public:
    RasterSink() = default;
    ~RasterSink();
    RasterSink(const RasterSink&) = delete;
    RasterSink& operator=(const RasterSink&) = delete;

    // `maxval` 0: that of the kind (255, or 65535 for a 16-bit kind).
    KelStatus Begin(KelKind kind, int32_t width, int32_t height, bool grow, uint32_t maxval = 0);
    // Row y (0 .. height - 1), of width * kind bytes; null when memory ran out.
    unsigned char* Row(int32_t y);
    // Hands the record over; the sink is empty afterwards.
    KelStatus Finish(KelImage** out);
    // The record is made whole: its rows lie one after another from Row(0).
    bool whole() const { return record_ != nullptr; }

private:
    KelImage* record_ = nullptr;  // when made whole
    unsigned char* grown_ = nullptr;
    size_t capacity_ = 0;
    size_t bytes_ = 0;
    size_t rowBytes_ = 0;
    int32_t width_ = 0, height_ = 0;
    KelKind kind_ = KEL_GREY;
    uint32_t maxval_ = 255;
};

// Where encoded bytes go.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False when the bytes could not be taken; errno is set then.
    virtual bool Write(const void* bytes, size_t size) = 0;
};

bool PngBuilt();

// Reads a PNG from `in` (positioned at its signature). The header alone
// fills `info` when `sink` is null; otherwise the picture is decoded into
// `sink`, rows as they come. Every failure sets the reason.
KelStatus PngDecode(ByteSource& in, const KelDecodeOptions& options, RasterSink* sink, KelPictureInfo* info);

// A grey or RGB PNG (bit depth 8, or 16 for the 16-bit kinds, whose rows
// are host-order samples) encoded a few rows at a time: PngRowsBegin
// puts the signature and the header chunks into `out`, PngRowsPut the rows
// in order; the call that takes the last row ends the file (IEND). The
// whole-picture encoder is PngRowsBegin and one PngRowsPut of every row,
// so the bytes are the same however the rows are grouped. Opaque; made and
// freed by the codec.
struct PngRows;
void FreePngRows(PngRows* rows);
struct PngRowsFree {
    void operator()(PngRows* rows) const { FreePngRows(rows); }
};
using PngRowsPtr = std::unique_ptr<PngRows, PngRowsFree>;

// Width and height above 0, `level` 0 .. 9 (zlib's level), else
// KEL_BAD_ARGUMENT; KEL_NOT_BUILT without libspng. `out` must outlive
// *made. Every failure sets the reason.
KelStatus PngRowsBegin(KelKind kind, int32_t width, int32_t height, int level, ByteSink* out, PngRowsPtr* made,
                       KelPictureInfo* report);
// `count` rows of width * kind bytes each, one after another; never more
// than the picture has left (the caller counts). KEL_CANNOT_WRITE (with
// the errno) or KEL_NO_MEMORY; after a failure no more rows may be put.
KelStatus PngRowsPut(PngRows* rows, const unsigned char* data, int32_t count, KelPictureInfo* report);

// Pictures of 16-bit samples (Samples16.cpp). `count` host-order samples
// at `samples` as big-endian bytes at `out`; the same samples scaled from
// `maxval` to 65535 (round(v * 65535 / maxval), halves up), host order.
void BigEndianSamples(const unsigned char* samples, size_t count, unsigned char* out);
void ScaleSamplesTo65535(const unsigned char* samples, size_t count, uint32_t maxval, unsigned char* out);
// A KEL_GREY16 or KEL_COLOUR16 record written as PGM, PPM, PNM, PAM (the
// record's maxval) or PNG (bit depth 16, scaled to 65535); KEL_BAD_ARGUMENT
// with the reason for any other format. The record's size is checked.
KelStatus EncodeSixteenBit(ByteSink* out, const KelImage* image, KelKind kind, KelFormat format, int pngLevel,
                           KelPictureInfo* report);

bool JpegBuilt();

// Reads a JPEG from `in` (positioned at its FF D8), only as far as its EOI
// marker (the header alone: through its first scan header). The header
// alone fills `info` when `sink` is null; otherwise the picture is decoded
// into `sink`, grey or RGB. Every failure sets the reason.
KelStatus JpegDecode(ByteSource& in, const KelDecodeOptions& options, RasterSink* sink, KelPictureInfo* info);

// A baseline JPEG encoded a few rows at a time, as PngRows: JpegRowsBegin
// puts the file's header into `out` (or keeps it buffered), JpegRowsPut the
// rows in order; the call that takes the last row ends the file (EOI).
// Grey for grey, else YCbCr sampled 4:4:4 from quality 90 up and 4:2:0
// below. The bytes are the same however the rows are grouped. Opaque; made
// and freed by the codec.
struct JpegRows;
void FreeJpegRows(JpegRows* rows);
struct JpegRowsFree {
    void operator()(JpegRows* rows) const { FreeJpegRows(rows); }
};
using JpegRowsPtr = std::unique_ptr<JpegRows, JpegRowsFree>;

// Width and height above 0 (else KEL_BAD_ARGUMENT) and at most 65500, the
// largest side libjpeg writes (else KEL_TOO_LARGE); `quality` 1 .. 100,
// else KEL_BAD_ARGUMENT; KEL_NOT_BUILT without libjpeg. `out` must outlive
// *made. Every failure sets the reason.
KelStatus JpegRowsBegin(KelKind kind, int32_t width, int32_t height, int quality, ByteSink* out, JpegRowsPtr* made,
                        KelPictureInfo* report);
// `count` rows of width * kind bytes each, one after another; never more
// than the picture has left (the caller counts). KEL_CANNOT_WRITE (with
// the errno) or KEL_NO_MEMORY; after a failure no more rows may be put.
KelStatus JpegRowsPut(JpegRows* rows, const unsigned char* data, int32_t count, KelPictureInfo* report);

bool TiffBuilt();

// Reads a TIFF from `in` (positioned at its first byte) to the end of the
// input, into memory within a bound of the pixel limit. The header alone
// fills `info` when `sink` is null; otherwise the first picture is decoded
// into `sink`. Every failure sets the reason (libtiff's own text where it
// refused).
KelStatus TiffDecode(ByteSource& in, const KelDecodeOptions& options, RasterSink* sink, KelPictureInfo* info);

// Encodes an 8-bit grey or RGB `image` of `kind` as TIFF, compressed as
// `compression` (a KelTiffCompression), into `out`: made whole in memory
// (libtiff seeks as it writes), then written. KEL_BAD_ARGUMENT for an
// empty picture or an unknown compression, KEL_NOT_BUILT without libtiff,
// KEL_CANNOT_WRITE (with the errno), KEL_NO_MEMORY. Every failure sets the
// reason.
KelStatus TiffEncode(const KelImage* image, KelKind kind, int compression, ByteSink* out, KelPictureInfo* report);

}  // namespace kelimage_internal

#endif  // KELIMAGE_FORMATS_INTERNAL_H
