#include "FrameConvert.h"

#include "CaptureInternal.h"
#include "ColourRule.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace kelcapture_internal {

namespace yuv = lumbrook::yuv;

namespace {

size_t OutRowBytes(const FrameSize& size) { return size.PictureRowBytes(); }

}  // namespace

int BandRows(const FrameSize& size, int requested) {
    if (requested > 0) return std::min(requested, size.height);
    // Input and output of a band together: well inside a core's L2 cache,
    // with room for the kernels' tables and the writer's copy.
    constexpr size_t kBandBytes = size_t{192} << 10;
    const size_t rowBytes = size.RawBytes() / static_cast<size_t>(size.height) + 1 + OutRowBytes(size);
    const size_t rows = std::min<size_t>(static_cast<size_t>(size.height), std::max<size_t>(2, kBandBytes / rowBytes));
    return static_cast<int>(rows > 1 ? rows & ~size_t{1} : rows);
}

bool BandOfFrame(const FrameSize& size, const unsigned char* raw, int row, Band* band) {
    band->first = row;
    return yuv::ViewFrame(size.layout, size.width, size.height, raw, size.RawBytes(), &band->view) == yuv::Status::kOk;
}

void ConvertBand(const FrameSize& size, Colour colour, const Band& band, int rows, unsigned char* out) {
    yuv::ConvertRowsAt(band.view, colour, size.depth, band.first, rows, out, OutRowBytes(size));
}

void ConvertFrame(const FrameSize& size, Colour colour, const unsigned char* raw, unsigned char* out) {
    Band band;
    if (!BandOfFrame(size, raw, 0, &band)) return;
    const int step = BandRows(size, 0);
    for (int row = 0; row < size.height; row += step) {
        band.first = row;
        ConvertBand(size, colour, band, std::min(step, size.height - row), out + OutRowBytes(size) * static_cast<size_t>(row));
    }
}

int BandMargin(const FrameSize& size, Colour colour) {
    const bool halfHeight = size.layout == yuv::PixelFormat::kYuv420p || size.layout == yuv::PixelFormat::kNv12 ||
                            size.layout == yuv::PixelFormat::kNv21;
    return colour.chroma == yuv::Chroma::kLinear && colour.matrix != yuv::Matrix::kExact && halfHeight ? 2 : 0;
}

BandReader::BandReader(const FrameSize& size, int margin) : size_(size), margin_(margin) {
    yuv::GetFrameGeometry(size.layout, size.width, size.height, &geometry_);
    for (int p = 0; p < geometry_.planes; ++p) shift_[p] = geometry_.plane[p].rows < size.height ? 1 : 0;
}

bool BandReader::Read(const StreamReader& reader, uint64_t offset, int row, int rows, Band* band, int* error) {
    // A 4:2:0 band starts on an even row, so that its rows meet their chroma
    // rows as they do in the frame.
    const bool halved = shift_[1] == 1 || shift_[2] == 1;
    const int top = std::max(0, (halved ? row & ~1 : row) - margin_);
    const int height = std::min(size_.height, row + rows + margin_) - top;
    size_t first[3] = {}, count[3] = {}, need = 0;
    for (int p = 0; p < geometry_.planes; ++p) {
        const int s = shift_[p];
        first[p] = static_cast<size_t>(top >> s);
        count[p] = static_cast<size_t>(((top + height + (1 << s) - 1) >> s)) - first[p];
        need += count[p] * geometry_.plane[p].rowBytes;
    }
    if (need > capacity_) {
        buffer_.reset(new (std::nothrow) unsigned char[need]);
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

bool SettlePictures(const StreamTags& tags, const KelColourRule& rule, FrameSize* size, Colour* colour,
                    std::string* reason) {
    ColourChoice choice;
    if (!ResolveColour(rule, tags, yuv::BitDepth(size->layout), size->layout, &choice, reason)) return false;
    *colour = choice.colour;
    if (rule.depth != 0 && rule.depth != 8 && rule.depth != 16) {
        *reason = "pictures have 8 or 16 bits a sample, not " + std::to_string(rule.depth);
        return false;
    }
    const int bits = yuv::BitDepth(size->layout);
    const int depth = rule.depth != 0 ? rule.depth : DefaultDepth(size->layout);
    if (colour->matrix == yuv::Matrix::kExact && (bits > 8 || depth > 8)) {
        *reason = bits > 8 ? "frames of " + std::to_string(bits) +
                                 " bits need a standard matrix (bt601, bt709 or bt2020): the converter's formula takes 8-bit codes"
                           : std::string("16-bit pictures need a standard matrix (bt601, bt709 or bt2020): the converter's "
                                         "formula gives 8-bit bytes");
        return false;
    }
    size->depth = depth;
    return true;
}

void SamplesToBigEndian(unsigned char* samples, size_t bytes) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Each sample's two bytes swapped, sixteen bytes at a time.
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= bytes; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
#elif defined(__aarch64__)
    for (; i + 16 <= bytes; i += 16) vst1q_u8(samples + i, vrev16q_u8(vld1q_u8(samples + i)));
#endif
    for (; i + 1 < bytes; i += 2) {
        uint16_t value;
        std::memcpy(&value, samples + i, 2);
        value = static_cast<uint16_t>(value >> 8 | value << 8);
        std::memcpy(samples + i, &value, 2);
    }
#else
    (void)samples;
    (void)bytes;
#endif
}

}  // namespace kelcapture_internal
