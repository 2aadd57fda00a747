#include "FrameConvert.h"

#include "convert.h"

namespace streams {

void ConvertFrame(const FrameSize& size, Layout layout, const unsigned char* raw, unsigned char* rgb) {
    CStreamConverter converter;
    if (layout == Layout::kUyvy && size.width == CStreamConverter::kFrameWidth &&
        size.height == CStreamConverter::kFrameHeight) {
        converter.ConvertFrame(raw, rgb);
        return;
    }
    const size_t groups = size.Groups();
    unsigned char group[4];
    for (size_t g = 0; g < groups; ++g) {
        GroupToUyvy(layout, raw + 4 * g, group);
        converter.ConvertGroup(group, rgb + 6 * g);
    }
}

}  // namespace streams
