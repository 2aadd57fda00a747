// Layout names, frame geometry and the conversion of bands of rows.
#include <cctype>

#include "MatrixInternal.h"
#include "RowInternal.h"
#include "YuvDeep.h"
#include "YuvChroma.h"
#include "YuvFrame.h"

namespace lumbrook::yuv {
namespace {

// Case folds one character at a time, so "NV12" matches "nv12". Comparing the sizes first keeps
// the index within b.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter because std::tolower is undefined for a negative value, which a plain char
    // above 127 can be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// One accepted spelling of a format. Several rows may share a format, so aliases need no code of
// their own, but the order of the rows decides which spelling is printed.
struct NamedFormat {
    const char* name;
    PixelFormat format;
};
// ffmpeg's names first (PixelFormatName returns the first of each format).
constexpr NamedFormat kFormatNames[] = {
    {"uyvy422", PixelFormat::kUyvy422}, {"yuyv422", PixelFormat::kYuyv422}, {"yvyu422", PixelFormat::kYvyu422},
    {"yuv420p", PixelFormat::kYuv420p}, {"nv12", PixelFormat::kNv12},       {"nv21", PixelFormat::kNv21},
    {"yuv422p", PixelFormat::kYuv422p}, {"nv16", PixelFormat::kNv16},       {"yuv444p", PixelFormat::kYuv444p},
    {"gray", PixelFormat::kGray},       {"uyvy", PixelFormat::kUyvy422},    {"y422", PixelFormat::kUyvy422},
    {"yuyv", PixelFormat::kYuyv422},    {"yuy2", PixelFormat::kYuyv422},    {"i420", PixelFormat::kYuv420p},
    {"iyuv", PixelFormat::kYuv420p},    {"y8", PixelFormat::kGray},         {"grey", PixelFormat::kGray},
    {"yuv420p10le", PixelFormat::kYuv420p10}, {"yuv422p10le", PixelFormat::kYuv422p10},
    {"yuv444p10le", PixelFormat::kYuv444p10}, {"yuv420p12le", PixelFormat::kYuv420p12},
    {"yuv422p12le", PixelFormat::kYuv422p12}, {"yuv444p12le", PixelFormat::kYuv444p12},
    {"yuv420p16le", PixelFormat::kYuv420p16}, {"yuv422p16le", PixelFormat::kYuv422p16},
    {"yuv444p16le", PixelFormat::kYuv444p16}, {"p010le", PixelFormat::kP010},
    {"p210le", PixelFormat::kP210},           {"p410le", PixelFormat::kP410},
    {"gray10le", PixelFormat::kGray10},       {"gray12le", PixelFormat::kGray12},
    {"gray16le", PixelFormat::kGray16},       {"v210", PixelFormat::kV210},
};

}  // namespace

const char* PixelFormatName(PixelFormat format) {
    for (const NamedFormat& n : kFormatNames)
        if (n.format == format) return n.name;
    // This text is in no row of the table, so ParsePixelFormat does not accept it back.
    return "unknown";
}

// *format is written only on a match, so a default the caller has put there survives an unknown
// name.
bool ParsePixelFormat(std::string_view name, PixelFormat* format) {
    for (const NamedFormat& n : kFormatNames) {
        if (SameName(name, n.name)) {
            *format = n.format;
            return true;
        }
    }
    return false;
}

int OutputChannels(PixelFormat format) { return IsGrey(format) ? 1 : 3; }

// ParseMatrix compares its input with these strings, so changing one also changes what is
// accepted. The return after the switch serves values outside the enumerators.
const char* MatrixName(Matrix matrix) {
    switch (matrix) {
        case Matrix::kExact:
            return "exact";
        case Matrix::kBt601:
            return "bt601";
        case Matrix::kBt709:
            return "bt709";
        case Matrix::kBt2020:
            return "bt2020";
    }
    return "unknown";
}

const char* RangeName(Range range) { return range == Range::kFull ? "full" : "limited"; }

bool ParseMatrix(std::string_view name, Matrix* matrix) {
    // A new matrix has to be added to this list as well as to MatrixName, or its name prints but
    // does not parse.
    for (Matrix m : {Matrix::kExact, Matrix::kBt601, Matrix::kBt709, Matrix::kBt2020}) {
        if (SameName(name, MatrixName(m))) {
            *matrix = m;
            return true;
        }
    }
    return false;
}

// "tv" and "pc" are accepted as input only; RangeName gives back "limited" or "full".
bool ParseRange(std::string_view name, Range* range) {
    if (SameName(name, "limited") || SameName(name, "tv")) {
        *range = Range::kLimited;
        return true;
    }
    if (SameName(name, "full") || SameName(name, "pc")) {
        *range = Range::kFull;
        return true;
    }
    return false;
}

const char* ChromaName(Chroma chroma) { return chroma == Chroma::kLinear ? "linear" : "nearest"; }

// Any value other than kCenter and kTopLeft reads as "left".
const char* SitingName(Siting siting) {
    return siting == Siting::kCenter ? "center" : siting == Siting::kTopLeft ? "topleft" : "left";
}

bool ParseChroma(std::string_view name, Chroma* chroma) {
    for (Chroma c : {Chroma::kNearest, Chroma::kLinear}) {
        if (SameName(name, ChromaName(c))) {
            *chroma = c;
            return true;
        }
    }
    return false;
}

bool ParseSiting(std::string_view name, Siting* siting) {
    for (Siting s : {Siting::kLeft, Siting::kCenter, Siting::kTopLeft}) {
        if (SameName(name, SitingName(s))) {
            *siting = s;
            return true;
        }
    }
    // SitingName knows one spelling of each siting, so the second spelling of center needs its own
    // test after the loop.
    if (SameName(name, "centre")) {
        *siting = Siting::kCenter;
        return true;
    }
    return false;
}

const char* StatusText(Status status) {
    switch (status) {
        case Status::kOk:
            return "success";
        case Status::kBadSize:
            return "a frame side below 1";
        case Status::kOddWidth:
            return "the width of a v210 frame must be even";
        // The limits are written out in the text, so they have to be kept in step with kMaxSide
        // and kMaxPixels by hand.
        case Status::kTooLarge:
            return "frame larger than 2^30 pixels or a side longer than 2^20";
        case Status::kShortFrame:
            return "fewer bytes than a frame holds";
        case Status::kBadRows:
            return "rows outside the frame, a missing plane or output, or a stride shorter than its row";
        case Status::kBadDepth:
            return "pictures have 8 or 16 bits a sample";
        case Status::kNeedsMatrix:
            return "the converter's formula takes 8-bit codes to 8-bit pictures only: a standard matrix "
                   "(bt601, bt709, bt2020) is needed";
        case Status::kNoMemory:
            return "no memory for the conversion tables";
    }
    return "unknown status";
}

// Lays the planes back to back with no padding between rows or planes. A 5 x 3 yuv420p frame has
// planes of 5 x 3, 3 x 2 and 3 x 2 bytes at offsets 0, 15 and 21, 27 bytes in all.
Status GetFrameGeometry(PixelFormat format, int width, int height, FrameGeometry* geometry) {
    if (width < 1 || height < 1) return Status::kBadSize;
    // Both sides are widened before the multiplication, so the product cannot overflow int before
    // it is compared.
    if (width > kMaxSide || height > kMaxSide ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPixels)
        return Status::kTooLarge;
    // This stays below the size checks, because DeepGeometry expects a size that has passed them.
    if (IsDeep(format)) return internal::DeepGeometry(format, width, height, geometry);
    const internal::RowShape shape = internal::ShapeOf(format);
    const size_t w = static_cast<size_t>(width);
    // Rounded up, so that the last column of an odd width still has a chroma sample: 5 pixels take
    // 3.
    const size_t chromaWidth = (w + 1) / 2;
    // Tested by format, since the shape switched on below does not tell half-height chroma from
    // full-height.
    const bool halfHeight =
        format == PixelFormat::kYuv420p || format == PixelFormat::kNv12 || format == PixelFormat::kNv21;
    const int chromaRows = halfHeight ? (height + 1) / 2 : height;
    FrameGeometry g;
    switch (shape) {
        case internal::RowShape::kPacked:
            g.planes = 1;
            g.plane[0] = {0, 4 * chromaWidth, height};  // a whole last pair
            break;
        case internal::RowShape::kGrey:
            g.planes = 1;
            g.plane[0] = {0, w, height};
            break;
        case internal::RowShape::kPairs:
            g.planes = 2;
            g.plane[0] = {0, w, height};
            // Each chroma position holds two bytes, so at an odd width this row is longer than the
            // luma row: 6 bytes against 5.
            g.plane[1] = {0, 2 * chromaWidth, chromaRows};
            break;
        case internal::RowShape::kPlanar:
        case internal::RowShape::kFull: {
            const size_t cw = shape == internal::RowShape::kFull ? w : chromaWidth;
            g.planes = 3;
            g.plane[0] = {0, w, height};
            g.plane[1] = {0, cw, chromaRows};
            g.plane[2] = {0, cw, chromaRows};
            break;
        }
    }
    size_t offset = 0;
    for (int p = 0; p < g.planes; ++p) {
        g.plane[p].offset = offset;
        offset += g.plane[p].rowBytes * static_cast<size_t>(g.plane[p].rows);
    }
    g.frameBytes = offset;
    *geometry = g;
    return Status::kOk;
}

// Gives 0 when the geometry is refused; status may be null if the caller does not need the reason.
size_t FrameBytes(PixelFormat format, int width, int height, Status* status) {
    FrameGeometry g;
    const Status s = GetFrameGeometry(format, width, height, &g);
    if (status != nullptr) *status = s;
    return s == Status::kOk ? g.frameBytes : 0;
}

// The view points into the caller's buffer without copying it, so the buffer has to outlive the
// view. Bytes beyond one frame are ignored, a null frame counts as a short one, and *view is
// written only on success.
Status ViewFrame(PixelFormat format, int width, int height, const uint8_t* frame, size_t size, FrameView* view) {
    FrameGeometry g;
    const Status s = GetFrameGeometry(format, width, height, &g);
    if (s != Status::kOk) return s;
    if (frame == nullptr || size < g.frameBytes) return Status::kShortFrame;
    FrameView v;
    v.format = format;
    v.width = width;
    v.height = height;
    for (int p = 0; p < g.planes; ++p) {
        v.plane[p] = frame + g.plane[p].offset;
        v.stride[p] = g.plane[p].rowBytes;
    }
    *view = v;
    return Status::kOk;
}

// Rows are numbered within the whole frame, while out receives the band alone, its first byte
// belonging to firstRow. Bands can therefore be converted separately, and one may start on an odd
// row of a 4:2:0 frame.
Status ConvertRowsWith(Kernel kernel, const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out,
                       size_t outStride) {
    FrameGeometry g;
    const Status s = GetFrameGeometry(frame.format, frame.width, frame.height, &g);
    if (s != Status::kOk) return s;
    // Deep layouts leave here, before the row, output and plane checks below, and the kernel
    // argument has no effect on them.
    if (IsDeep(frame.format)) return ConvertRowsAt(frame, colour, 8, firstRow, rowCount, out, outStride);
    // Written as a subtraction because firstRow + rowCount could overflow, while height - firstRow
    // cannot once firstRow is known not to be negative. With height 10 and firstRow 8, a rowCount
    // of 3 exceeds the 2 rows left and is refused.
    if (firstRow < 0 || rowCount < 0 || rowCount > frame.height - firstRow) return Status::kBadRows;
    // An empty band succeeds before out and the planes are looked at, so they may be null then.
    if (rowCount == 0) return Status::kOk;
    if (out == nullptr || outStride < static_cast<size_t>(frame.width) * OutputChannels(frame.format))
        return Status::kBadRows;
    for (int p = 0; p < g.planes; ++p)
        if (frame.plane[p] == nullptr || frame.stride[p] < g.plane[p].rowBytes) return Status::kBadRows;

    // Linear chroma takes effect only with a standard matrix and a subsampled layout. A linear
    // request with kExact goes through the loop below, like nearest.
    if (colour.chroma == Chroma::kLinear && colour.matrix != Matrix::kExact && internal::Subsampled(frame.format)) {
        internal::ConvertLinearRows(kernel, frame, colour, firstRow, rowCount, out, outStride);
        return Status::kOk;
    }
    const bool gray = frame.format == PixelFormat::kGray;
    // For a 4:2:0 frame of height 1 both planes have one row and this is false, which does no
    // harm: row 0 uses chroma row 0 either way.
    const bool halfHeight = g.planes > 1 && g.plane[1].rows < frame.height;
    const internal::RowKernelFunction function =
        kernel == BestKernel() ? internal::BestRowKernel() : internal::RowKernelOf(kernel);
    const bool oddPacked = internal::ShapeOf(frame.format) == internal::RowShape::kPacked && frame.width % 2 != 0;
    // The values are positional and must follow the order of RowArgs' members. The four null
    // pointers are filled in for each row by the loop. For an odd packed row the width leaves out
    // the last pixel: 5 becomes 4, and 1 becomes 0.
    internal::RowArgs row{gray ? nullptr : internal::Table(colour), gray ? nullptr : &internal::Forms(colour),
                          internal::Expands(colour), nullptr, nullptr, nullptr, nullptr,
                          oddPacked ? frame.width - 1 : frame.width};
    // Takes its argument by value, so restoring the full width for the last pixel leaves the
    // shortened width in row for the next turn of the loop.
    const auto last = [&](internal::RowArgs whole) {
        whole.width = frame.width;
        return whole;
    };
    for (int i = 0; i < rowCount; ++i) {
        const size_t y = static_cast<size_t>(firstRow) + static_cast<size_t>(i);
        // Two luma rows share a chroma row: rows 6 and 7 both read chroma row 3. It is derived
        // from the frame's row number, not from i, so the pairing does not depend on where the
        // band starts.
        const size_t cy = halfHeight ? y / 2 : y;
        row.y = frame.plane[0] + y * frame.stride[0];
        row.c0 = g.planes > 1 ? frame.plane[1] + cy * frame.stride[1] : nullptr;
        row.c1 = g.planes > 2 ? frame.plane[2] + cy * frame.stride[2] : nullptr;
        row.out = out + static_cast<size_t>(i) * outStride;
        internal::ConvertRowArgs(function, frame.format, row);
        // The last pixel of an odd packed row, alone in its pair (whose
        // second Y is padding): by the scalar twin, so that the row kernels
        // only ever see whole pairs.
        if (oddPacked) internal::ScalarRow(frame.format, last(row), frame.width - 1);
    }
    return Status::kOk;
}

Status ConvertRows(const FrameView& frame, Colour colour, int firstRow, int rowCount, uint8_t* out,
                   size_t outStride) {
    return ConvertRowsWith(BestKernel(), frame, colour, firstRow, rowCount, out, outStride);
}

// One pixel from its own three codes; colour.chroma plays no part. FormulaBytes works on a pair of
// pixels, so the exact matrix passes the same luma twice and keeps the first three of the six
// bytes.
void PixelBytes(Colour colour, uint8_t y, uint8_t u, uint8_t v, uint8_t* rgb) {
    if (colour.matrix == Matrix::kExact) {
        uint8_t both[6];
        FormulaBytes(u, y, v, y, both);
        rgb[0] = both[0];
        rgb[1] = both[1];
        rgb[2] = both[2];
        return;
    }
    const internal::MatrixCoefficients m = internal::CoefficientsOf(colour.matrix);
    for (int c = 0; c < 3; ++c) rgb[c] = internal::StandardByte(m, colour.range, c, y, u, v);
}

// Without expansion the code is the output byte. Otherwise 16 gives 219 / 438 = 0, 126 gives 56319
// / 438 = 128, and 235 gives 111909 / 438 = 255.
uint8_t GreyByte(Colour colour, uint8_t y) {
    if (!internal::Expands(colour)) return y;
    // floor((2 * 255 (Y - 16) + 219) / (2 * 219))
    const int n = 510 * (y - 16) + 219;
    // Integer division truncates toward zero, so a negative n needs its own form to round down: y
    // = 0 gives n = -7941 and a value of -19, which the clamp below turns into 0.
    const int value = n >= 0 ? n / 438 : -((437 - n) / 438);
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace lumbrook::yuv
