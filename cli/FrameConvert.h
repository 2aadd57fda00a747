// One whole frame of any size and layout to a picture (RGB, or grey for
// gray) by the converter's formula or a standard matrix.
#ifndef KELIMAGE_CLI_FRAME_CONVERT_H
#define KELIMAGE_CLI_FRAME_CONVERT_H

#include "StreamFormat.h"

namespace streams {

using Colour = lumbrook::yuv::Colour;

// Converts the size.RawBytes() bytes at `raw` into size.PictureBytes()
// bytes at `out` (R, G, B a pixel, or one grey byte), band by band of
// rows. `size` must have passed CheckFrame. Thread-safe; any alignment.
void ConvertFrame(const FrameSize& size, Colour colour, const unsigned char* raw, unsigned char* out);

}  // namespace streams

#endif  // KELIMAGE_CLI_FRAME_CONVERT_H
