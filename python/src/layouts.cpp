// Raw frames for the module: the layouts, matrices and ranges of the
// converter library (lumbrook_yuv), a frame's size in each, and
// convert_frame, which converts one frame in bands of rows exactly as the
// kelimage tool does.
#include "Module.h"

#include "YuvFrame.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

namespace kelpy {
namespace {

namespace yuv = lumbrook::yuv;

yuv::PixelFormat ParseLayout(const Arguments& args, size_t i) {
    // Holds no value until the parse succeeds; Refuse throws otherwise, so it is never returned
    // unset.
    yuv::PixelFormat format;
    if (!yuv::ParsePixelFormat(args.Text(i), &format))
        args.Refuse("unknown layout " + args.Shown(i) + " (use one of kelimage.LAYOUTS, ffmpeg's names)");
    return format;
}

yuv::Colour ParseColour(const Arguments& args, size_t matrix, size_t range) {
    // Only matrix and range are filled here. Chroma and siting keep the defaults of yuv::Colour
    // until ConvertFrame parses its own arguments for them.
    yuv::Colour colour;
    if (!yuv::ParseMatrix(args.Text(matrix), &colour.matrix))
        args.Refuse("unknown matrix " + args.Shown(matrix) + " (use exact, bt601, bt709 or bt2020)");
    if (!yuv::ParseRange(args.Text(range), &colour.range))
        args.Refuse("unknown range " + args.Shown(range) + " (use limited or full)");
    return colour;
}

void CheckFrame(const Arguments& args, yuv::Status status) {
    if (status == yuv::Status::kOk) return;
    // Too large keeps a status of its own and every other failure counts as a bad argument. No
    // file is involved, so the name is empty and errno is 0.
    throw Failure(status == yuv::Status::kTooLarge ? KEL_TOO_LARGE : KEL_BAD_ARGUMENT, {}, 0,
                  args.Prefix() + yuv::StatusText(status));
}

// Bytes of a width x height frame (arguments `width` and `width + 1`);
// ValueError for a bad size.
size_t FrameBytes(const Arguments& args, size_t width, yuv::PixelFormat format) {
    // The height must directly follow the width in the argument list: positions 1 and 2 for
    // convert_frame, 0 and 1 for frame_size.
    const long long w = args.Whole(width), h = args.Whole(width + 1);
    for (size_t side : {width, width + 1}) {
        const long long value = side == width ? w : h;
        // This limit must be tested before the casts to int below, which could otherwise cut a
        // huge value down to a plausible one.
        if (value < 1 || value > yuv::kMaxSide)
            args.Refuse("a frame needs sides of 1 to " + std::to_string(yuv::kMaxSide) + ", not " + args.Name(side) +
                        " " + args.Shown(side));
    }
    yuv::Status status = yuv::Status::kOk;
    // The converter can still refuse sides that are within the limit, which it reports through
    // status, so the size is not used until CheckFrame has passed it.
    const size_t bytes = yuv::FrameBytes(format, static_cast<int>(w), static_cast<int>(h), &status);
    CheckFrame(args, status);
    return bytes;
}

py::array ConvertFrame(const Arguments& args) {
    // Lives until the function returns, so the frame's memory stays held while the threads read it
    // without the interpreter lock.
    const BufferBytes bytes(args, 0, false);
    const yuv::PixelFormat format = ParseLayout(args, 3);
    yuv::Colour colour = ParseColour(args, 4, 5);
    if (!yuv::ParseChroma(args.Text(6), &colour.chroma))
        args.Refuse("unknown chroma " + args.Shown(6) + " (use nearest or linear)");
    if (!yuv::ParseSiting(args.Text(7), &colour.siting))
        args.Refuse("unknown siting " + args.Shown(7) + " (use left, center or topleft)");
    if (colour.chroma == yuv::Chroma::kLinear && colour.matrix == yuv::Matrix::kExact)
        args.Refuse("linear chroma goes with a standard matrix (bt601, bt709 or bt2020); the exact formula takes its "
                    "block's own codes");
    // Called before the casts on the next line, as it is what proves both sides fit an int.
    const size_t needed = FrameBytes(args, 1, format);
    const int width = static_cast<int>(args.Whole(1)), height = static_cast<int>(args.Whole(2));
    const int jobs = Jobs(args, 8);
    const size_t size = bytes.size();
    // The size must match exactly, neither short nor long. A 1920x1080 uyvy422 frame takes two
    // bytes a pixel, so 4,147,200 bytes.
    if (size != needed)
        args.Refuse("a " + std::to_string(width) + "x" + std::to_string(height) + " " + args.Text(3) + " frame is " +
                    std::to_string(needed) + " bytes, not " + std::to_string(size));
    const bool grey = yuv::OutputChannels(format) == 1;
    // The product is taken in 64 bits, where it cannot wrap. By this test 30000 x 30000 fits as
    // grey (900,000,000 bytes) but not as RGB (2,700,000,000, over 2,147,483,647).
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (grey ? 1 : 3) > INT32_MAX)
        throw Failure(KEL_TOO_LARGE, {}, 0,
                      args.Prefix() + "too large: the " + std::to_string(width) + "x" + std::to_string(height) +
                          " picture would be over " + std::to_string(INT32_MAX) + " bytes");
    unsigned char* out = nullptr;
    // The array is made while the lock is still held; the threads then write through the plain
    // pointer `out` without touching Python objects.
    py::array result = ResultArray(false, width, height, grey ? 1 : 3, &out);
    yuv::Status status = yuv::Status::kOk;
    {
        py::gil_scoped_release release;
        yuv::FrameView view;
        status = yuv::ViewFrame(format, width, height, static_cast<const uint8_t*>(bytes.data()), size, &view);
        if (status == yuv::Status::kOk) {
            {
                // Result rows are packed. For 1000 RGB pixels a row is 3000 bytes: 196608 / 3000
                // gives 65, and / 2 * 2 rounds it down to 64 rows. Rows too long for the target
                // give 0, which max raises to 2.
                const size_t rowBytes = static_cast<size_t>(width) * (grey ? 1 : 3);
                // Bands of about 192 KiB of result, an even number of rows
                // (a 4:2:0 frame's chroma row is shared by two).
                const int bandRows =
                    static_cast<int>(std::max<size_t>(2, (size_t{192} << 10) / rowBytes / 2 * 2));
                // Atomic because bands may fail on several threads at once; the last one stored is
                // the one reported.
                std::atomic<int> failure{static_cast<int>(yuv::Status::kOk)};
                // Capturing by reference is sound because RunRows joins its threads before it
                // returns. Its own result is not needed, as `failure` holds the status.
                RunRows(jobs, height, bandRows, [&](int first, int count) {
                    // Each band writes only its own rows, so no lock is needed: with 3000-byte
                    // rows, the band starting at row 64 writes from byte 192000.
                    const yuv::Status band = yuv::ConvertRows(view, colour, first, count,
                                                              out + rowBytes * static_cast<size_t>(first), rowBytes);
                    if (band == yuv::Status::kOk) return true;
                    // Stored before returning false, which makes RunRows stop handing out bands;
                    // those already running still finish.
                    failure.store(static_cast<int>(band));
                    return false;
                });
                status = static_cast<yuv::Status>(failure.load());
            }
        }
    }
    // Checked once the lock is held again. Throwing here drops `result`, so a partly converted
    // picture never reaches the caller.
    CheckFrame(args, status);
    return result;
}

}  // namespace

void RegisterLayouts(py::module_& m) {
    Define(m, "convert_frame",
            {"data", "width", "height", "layout='uyvy422'", "matrix='exact'", "range='limited'", "chroma='nearest'",
             "siting='left'", "*", "jobs=None"},
           "One raw frame (bytes or any buffer of exactly one frame, laid out as ffmpeg's rawvideo)\n"
           "as a picture: height x width x 3 RGB, or height x width grey for layout \"gray\".\n"
           "layout: ffmpeg's name or an alias (kelimage.LAYOUTS); matrix \"exact\" (the converter's\n"
           "formula), \"bt601\", \"bt709\" or \"bt2020\", correctly rounded; range \"limited\" or \"full\"\n"
           "(read with a standard matrix only); chroma \"nearest\" (the block's sample) or \"linear\"\n"
           "(interpolated exactly, with a standard matrix), siting of 4:2:0 chroma \"left\", \"center\"\n"
           "or \"topleft\". The bytes are those of `kelimage convert`.\n"
           "jobs: the threads that convert its bands, 1 (this thread alone) to MOST_JOBS; None:\n"
           "default_jobs(). The bytes are the same for every count.",
           ConvertFrame);
    // The layout is parsed as an argument of the call, so an unknown layout is reported before a
    // bad size.
    Define(m, "frame_size", {"width", "height", "layout='uyvy422'"},
           "Bytes of one width x height frame in `layout`; ValueError for an unknown layout or a bad size.",
           [](const Arguments& args) { return FrameBytes(args, 0, ParseLayout(args, 2)); });
    // The parsed colour is thrown away; the call matters only for the exception it may raise.
    Define(m, "check_colour", {"matrix", "range"}, "ValueError unless `matrix` and `range` are known.",
           [](const Arguments& args) { ParseColour(args, 0, 1); });
    // Parsing and then naming turns an alias into the converter's one name for that layout.
    Define(m, "tool_layout", {"layout"}, "The kelimage tool's --layout name for `layout` (ffmpeg's name).",
           [](const Arguments& args) { return std::string(yuv::PixelFormatName(ParseLayout(args, 0))); });
    py::list layouts;
    // Taken from the converter's own table, so a layout added there appears here by itself.
    for (yuv::PixelFormat format : yuv::kAllPixelFormats) layouts.append(yuv::PixelFormatName(format));
    m.attr("LAYOUTS") = py::tuple(layouts);
    // Unlike the layouts, these names are written out by hand and have to be kept in step with
    // what ParseMatrix and ParseRange accept.
    m.attr("MATRICES") = py::make_tuple("exact", "bt601", "bt709", "bt2020");
    m.attr("RANGES") = py::make_tuple("limited", "full");
}

}  // namespace kelpy
