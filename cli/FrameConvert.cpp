#include "FrameConvert.h"

namespace streams {

void ConvertFrame(const FrameSize& size, Layout layout, const unsigned char* raw, unsigned char* rgb) {
    // Rows are packed, so a frame is one long row of groups; it goes to the
    // kernel a picture row at a time, whose count always fits an int.
    const int groups = size.width / 2;
    const size_t rawRow = static_cast<size_t>(groups) * 4;
    const size_t rgbRow = static_cast<size_t>(groups) * 6;
    for (int y = 0; y < size.height; ++y)
        lumbrook::yuv::ConvertRow(raw + rawRow * static_cast<size_t>(y), rgb + rgbRow * static_cast<size_t>(y), groups, layout);
}

}  // namespace streams
