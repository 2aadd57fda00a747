#include "FrameConvert.h"

#include <climits>

namespace streams {

void ConvertFrame(const FrameSize& size, Layout layout, const unsigned char* raw, unsigned char* rgb) {
    // Rows are packed, so a frame is one long row of groups: one kernel call
    // (the kernel's tail handled once a frame), or a call a picture row where
    // the frame has more groups than an int counts.
    if (size.Groups() <= static_cast<size_t>(INT_MAX)) {
        lumbrook::yuv::ConvertRow(raw, rgb, static_cast<int>(size.Groups()), layout);
        return;
    }
    const int groups = size.width / 2;
    const size_t rawRow = static_cast<size_t>(groups) * 4;
    const size_t rgbRow = static_cast<size_t>(groups) * 6;
    for (int y = 0; y < size.height; ++y)
        lumbrook::yuv::ConvertRow(raw + rawRow * static_cast<size_t>(y), rgb + rgbRow * static_cast<size_t>(y), groups, layout);
}

}  // namespace streams
