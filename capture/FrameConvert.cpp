/*
 * Turns raw frames into packed picture rows a band at a time, from a frame in memory or from one
 * read piecewise out of a stream. Both ways fill a Band, a view plus the row in it to start at,
 * which ConvertBand passes to the row converter. ConvertFrame moves one whole-frame view along,
 * while BandReader builds a small view over its own buffer for each band.
 */
#include "FrameConvert.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace kelcapture_internal {

namespace yuv = lumbrook::yuv;

namespace {

size_t OutRowBytes(const FrameSize& size) { return static_cast<size_t>(size.width) * static_cast<size_t>(size.Channels()); }

}  // namespace

// The height must be above 0, as it is a divisor below. A requested count is capped but not made
// even.
int BandRows(const FrameSize& size, int requested) {
    if (requested > 0) return std::min(requested, size.height);
    // Input and output of a band together: well inside a core's L2 cache,
    // with room for the kernels' tables and the writer's copy.
    constexpr size_t kBandBytes = size_t{192} << 10;
    // The + 1 covers the fraction the division drops. With 2880 raw and 5760 output bytes a row,
    // 196608 / 8641 gives 22 rows.
    const size_t rowBytes = size.RawBytes() / static_cast<size_t>(size.height) + 1 + OutRowBytes(size);
    const size_t rows = std::min<size_t>(static_cast<size_t>(size.height), std::max<size_t>(2, kBandBytes / rowBytes));
    return static_cast<int>(rows > 1 ? rows & ~size_t{1} : rows);
}

bool BandOfFrame(const FrameSize& size, const unsigned char* raw, int row, Band* band) {
    band->first = row;
    return yuv::ViewFrame(size.layout, size.width, size.height, raw, size.RawBytes(), &band->view) == yuv::Status::kOk;
}

void ConvertBand(const FrameSize& size, Colour colour, const Band& band, int rows, unsigned char* out) {
    yuv::ConvertRows(band.view, colour, band.first, rows, out, OutRowBytes(size));
}

void ConvertFrame(const FrameSize& size, Colour colour, const unsigned char* raw, unsigned char* out) {
    Band band;
    // On failure `out` is left untouched.
    if (!BandOfFrame(size, raw, 0, &band)) return;
    const int step = BandRows(size, 0);
    for (int row = 0; row < size.height; row += step) {
        // The view spans the whole frame, so moving to the next band only changes its first row.
        band.first = row;
        ConvertBand(size, colour, band, std::min(step, size.height - row), out + OutRowBytes(size) * static_cast<size_t>(row));
    }
}

BandReader::BandReader(const FrameSize& size) : size_(size) {
    yuv::GetFrameGeometry(size.layout, size.width, size.height, &geometry_);
    for (int p = 0; p < geometry_.planes; ++p) shift_[p] = geometry_.plane[p].rows < size.height ? 1 : 0;
}

// The band points into this reader's buffer, so it holds only until the next Read or the reader's
// end. The rows asked for must lie within the frame.
bool BandReader::Read(const StreamReader& reader, uint64_t offset, int row, int rows, Band* band, int* error) {
    // A 4:2:0 band starts on an even row, so that its rows meet their chroma
    // rows as they do in the frame.
    const bool halved = shift_[1] == 1 || shift_[2] == 1;
    const int top = halved ? row & ~1 : row;
    // Rows 5 to 7 of a halved layout give top 4 and height 4; the chroma plane then supplies 2
    // rows from its row 2, and band->first is 1.
    const int height = row + rows - top;
    size_t first[3] = {}, count[3] = {}, need = 0;
    for (int p = 0; p < geometry_.planes; ++p) {
        const int s = shift_[p];
        first[p] = static_cast<size_t>(top >> s);
        count[p] = static_cast<size_t>(((top + height + (1 << s) - 1) >> s)) - first[p];
        need += count[p] * geometry_.plane[p].rowBytes;
    }
    if (need > capacity_) {
        buffer_.reset(new (std::nothrow) unsigned char[need]);
        // A failed allocation has already dropped the old buffer, so the capacity falls to 0 and
        // the next Read allocates afresh.
        capacity_ = buffer_ ? need : 0;
        if (!buffer_) {
            *error = ENOMEM;
            return false;
        }
    }
    band->view.format = size_.layout;
    band->view.width = size_.width;
    band->view.height = height;
    band->first = row - top;
    // A whole frame whose planes lie one after another: one read.
    bool together = top == 0 && height == size_.height;
    size_t next = 0;
    for (int p = 0; together && p < geometry_.planes; ++p) {
        together = geometry_.plane[p].offset == next;
        next += count[p] * geometry_.plane[p].rowBytes;
    }
    if (together) {
        if (!reader.ReadAtFrom(offset, buffer_.get(), need, error)) return false;
    }
    size_t at = 0;
    // Runs after a single read too: the buffer then has the file's plane order without gaps, so
    // the same running offset finds each plane.
    for (int p = 0; p < geometry_.planes; ++p) {
        const yuv::PlaneGeometry& plane = geometry_.plane[p];
        const size_t bytes = count[p] * plane.rowBytes;
        if (!together && !reader.ReadAtFrom(offset + plane.offset + first[p] * plane.rowBytes, buffer_.get() + at, bytes, error))
            return false;
        band->view.plane[p] = buffer_.get() + at;
        band->view.stride[p] = plane.rowBytes;
        at += bytes;
    }
    return true;
}

}  // namespace kelcapture_internal
