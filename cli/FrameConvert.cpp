#include "FrameConvert.h"

#include <algorithm>

namespace streams {

namespace yuv = lumbrook::yuv;

namespace {

// Rows a band: enough for the kernels' run, few enough that a band's input
// and output stay in the cache between reading and writing.
int BandRows(const FrameSize& size) {
    constexpr size_t kBandBytes = size_t{256} << 10;
    const size_t rowBytes = static_cast<size_t>(size.width) * 4;
    return static_cast<int>(std::max<size_t>(2, std::min<size_t>(static_cast<size_t>(size.height), kBandBytes / rowBytes)) & ~size_t{1});
}

}  // namespace

void ConvertFrame(const FrameSize& size, Colour colour, const unsigned char* raw, unsigned char* out) {
    yuv::FrameView view;
    if (yuv::ViewFrame(size.layout, size.width, size.height, raw, size.RawBytes(), &view) != yuv::Status::kOk) return;
    const size_t outStride = static_cast<size_t>(size.width) * static_cast<size_t>(size.Channels());
    const int band = BandRows(size);
    for (int row = 0; row < size.height; row += band) {
        const int rows = std::min(band, size.height - row);
        yuv::ConvertRows(view, colour, row, rows, out + outStride * static_cast<size_t>(row), outStride);
    }
}

}  // namespace streams
