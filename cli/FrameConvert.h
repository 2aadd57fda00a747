// One whole frame of any size, in either layout, to RGB by the converter's
// formula.
#ifndef KELIMAGE_CLI_FRAME_CONVERT_H
#define KELIMAGE_CLI_FRAME_CONVERT_H

#include "StreamFormat.h"

namespace streams {

// Converts the size.RawBytes() bytes at `raw` into size.RgbBytes() bytes
// at `rgb` (R, G, B a pixel). Thread-safe; any alignment.
void ConvertFrame(const FrameSize& size, Layout layout, const unsigned char* raw, unsigned char* rgb);

}  // namespace streams

#endif  // KELIMAGE_CLI_FRAME_CONVERT_H
