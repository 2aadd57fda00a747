// Frames of any size and layout to pictures (RGB, or grey for gray) by the
// converter's formula or a standard matrix: whole, or band by band of rows,
// each band read on its own from a file.
#ifndef KELIMAGE_CLI_FRAME_CONVERT_H
#define KELIMAGE_CLI_FRAME_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <kelimage/KelCapture.h>

#include "StreamFormat.h"
#include "StreamTags.h"
#include "YuvDeep.h"
#include "StreamReader.h"

namespace kelcapture_internal {

using Colour = lumbrook::yuv::Colour;

// Converts the size.RawBytes() bytes at `raw` into size.PictureBytes()
// bytes at `out` (R, G, B a pixel, or one grey sample, of size.depth bits),
// band by band of rows. `size` must have passed CheckFrame. Thread-safe; any alignment.
void ConvertFrame(const FrameSize& size, Colour colour, const unsigned char* raw, unsigned char* out);

// Rows a band of `size`: `requested` when above 0 (at most the frame's
// height), else as many as keep a band's input and output within a core's
// L2 cache (an even number where the frame has more than one row, so that
// 4:2:0 bands begin on a chroma row).
int BandRows(const FrameSize& size, int requested);

// The rows of one band of a frame, and the view that ConvertRows takes
// them from: rows first ... first + rows - 1 of `view`.
struct Band {
    lumbrook::yuv::FrameView view;
    int first = 0;
};

// A band of a whole frame held in memory at `raw` (size.RawBytes() bytes):
// rows `row` ... of it. False only for a size that fails CheckFrame.
bool BandOfFrame(const FrameSize& size, const unsigned char* raw, int row, Band* band);

// Converts `rows` rows of `band` into `out` (rows packed, PictureBytes() /
// height bytes each).
void ConvertBand(const FrameSize& size, Colour colour, const Band& band, int rows, unsigned char* out);

// The picture depth and colour of a conversion of `size`'s frames from a
// stream tagged `tags`: `rule` settled against the tags (ResolveColour), its
// depth settled into size->depth (0: 16 for frames of more than 8 bits,
// else 8). False with the reason for a rule that cannot be, a depth other
// than 0, 8 or 16, and for the converter's formula with frames of more than
// 8 bits or 16-bit pictures.
bool SettlePictures(const StreamTags& tags, const KelColourRule& rule, FrameSize* size, Colour* colour,
                    std::string* reason);
// The default depth of `layout`'s pictures: 16 for frames of more than 8 bits.
inline int DefaultDepth(PixelFormat layout) { return lumbrook::yuv::IsDeep(layout) ? 16 : 8; }
// 16-bit samples from the host's order to netpbm's (most significant byte
// first), in place.
void SamplesToBigEndian(unsigned char* samples, size_t bytes);

// The rows a band read on its own needs beyond its own for `colour`: 2 (one
// 4:2:0 chroma row each side) for interpolated 4:2:0 chroma, else 0.
int BandMargin(const FrameSize& size, Colour colour);

// Reads bands of frames from a file (pread), into a buffer of
// its own that grows to the largest band read. One reader a thread.
class BandReader {
public:
    // `margin`: luma rows read above and below each band where the frame
    // has them (BandMargin).
    explicit BandReader(const FrameSize& size, int margin = 0);

    // Reads rows row ... row + rows - 1 of the frame at `offset` of
    // `reader` (a seekable stream):
    // each plane's rows for them (for 4:2:0 from the even row at or before
    // `row`) into the buffer, and sets `band`. False on a short read (the
    // file ended: *error 0) or a read error (its errno), or when the buffer
    // cannot be had (ENOMEM).
    bool Read(const StreamReader& reader, uint64_t offset, int row, int rows, Band* band, int* error);

private:
    FrameSize size_;
    lumbrook::yuv::FrameGeometry geometry_;
    int shift_[3] = {0, 0, 0};  // a plane's rows are the frame's >> shift (rounded up)
    int margin_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t capacity_ = 0;
};

}  // namespace kelcapture_internal

#endif  // KELIMAGE_CLI_FRAME_CONVERT_H
