// Raw frames for the module: the layouts, matrices and ranges of the
// converter library (lumbrook_yuv), a frame's size in each, and
// convert_frame, which converts one frame in bands of rows exactly as the
// kelimage tool does.
#include "Module.h"

#include "YuvFrame.h"

#include <climits>
#include <vector>

namespace kelpy {
namespace {

namespace yuv = lumbrook::yuv;

yuv::PixelFormat ParseLayout(const std::string& name) {
    yuv::PixelFormat format;
    // `format` has no initial value. It is read only after a successful parse, since BadArgument
    // throws.
    if (!yuv::ParsePixelFormat(name, &format))
        BadArgument("unknown layout '" + name + "' (use one of kelimage.LAYOUTS, ffmpeg's names)");
    return format;
}

// Matrix and range are parsed in that order, so when both are wrong the message is about the
// matrix. check_colour calls this for the exception alone and drops the result.
yuv::Colour ParseColour(const std::string& matrix, const std::string& range) {
    yuv::Colour colour;
    if (!yuv::ParseMatrix(matrix, &colour.matrix))
        BadArgument("unknown matrix '" + matrix + "' (use exact, bt601, bt709 or bt2020)");
    if (!yuv::ParseRange(range, &colour.range)) BadArgument("unknown range '" + range + "' (use limited or full)");
    return colour;
}

void CheckFrame(yuv::Status status) {
    if (status == yuv::Status::kOk) return;
    // Check throws for this status, so the line after it is reached only by the other failures.
    // Both routes end as a ValueError in Python, the first with the core library's wording.
    if (status == yuv::Status::kTooLarge) Check(KEL_TOO_LARGE);
    BadArgument(yuv::StatusText(status));
}

// Bytes of a width x height frame; ValueError for a bad size.
size_t FrameBytes(yuv::PixelFormat format, long long width, long long height) {
    // The sides are still long long here. Testing the range first makes the casts to int below
    // exact, and a huge Python value is reported as it was given.
    if (width < 1 || height < 1 || width > yuv::kMaxSide || height > yuv::kMaxSide)
        BadArgument("a frame needs sides of 1 to " + std::to_string(yuv::kMaxSide) + ", not " +
                    std::to_string(width) + "x" + std::to_string(height));
    yuv::Status status = yuv::Status::kOk;
    const size_t bytes = yuv::FrameBytes(format, static_cast<int>(width), static_cast<int>(height), &status);
    CheckFrame(status);
    return bytes;
}

py::array ConvertFrame(const py::buffer& data, long long width, long long height, const std::string& layoutName,
                       const std::string& matrix, const std::string& range) {
    // Layout, colour and size are checked before the buffer is requested, so a wrong name is
    // reported ahead of a wrong byte count.
    const yuv::PixelFormat format = ParseLayout(layoutName);
    const yuv::Colour colour = ParseColour(matrix, range);
    const size_t needed = FrameBytes(format, width, height);
    py::buffer_info bytes = data.request();
    // Counted in bytes whatever the item type. A 4x2 uyvy422 frame is 16 bytes, and an array of 8
    // uint16 items gives 8 * 2 = 16 and is accepted.
    const size_t size = static_cast<size_t>(bytes.size) * static_cast<size_t>(bytes.itemsize);
    if (size != needed)
        BadArgument("a " + std::to_string(width) + "x" + std::to_string(height) + " " + layoutName + " frame is " +
                    std::to_string(needed) + " bytes, not " + std::to_string(size));
    // The converter reads straight on from bytes.ptr. A stepped slice such as data[::2] can have
    // the right count while its bytes lie apart in memory, so the size test is not enough.
    if (!PyBuffer_IsContiguous(bytes.view(), 'C')) BadArgument("the frame's buffer must be contiguous");
    const bool grey = yuv::OutputChannels(format) == 1;
    // The output must fit in INT32_MAX bytes, worked out in 64 bits so the product cannot wrap.
    // For colour, 26754 x 26754 passes this test with 2147329548 bytes, while 26755 x 26755 needs
    // 2147490075 and fails.
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (grey ? 1 : 3) > INT32_MAX) Check(KEL_TOO_LARGE);
    // A starting value, replaced once Make has run. If ViewFrame fails it stays in place, so it
    // must not be reported before `status` has been looked at.
    kelimage::Result<kelimage::Image> image = kelimage::Error{KEL_NO_MEMORY, 0};
    yuv::Status status = yuv::Status::kOk;
    {
        py::gil_scoped_release release;
        yuv::FrameView view;
        status = yuv::ViewFrame(format, static_cast<int>(width), static_cast<int>(height),
                                static_cast<const uint8_t*>(bytes.ptr), size, &view);
        if (status == yuv::Status::kOk) {
            image = kelimage::Image::Make(grey ? kelimage::Kind::Grey : kelimage::Kind::Colour,
                                          static_cast<int32_t>(width), static_cast<int32_t>(height));
            if (image) {
                // Output rows are packed with no padding: a colour row of 4 pixels takes 12 bytes,
                // a grey one 4.
                const size_t rowBytes = static_cast<size_t>(width) * (grey ? 1 : 3);
                status = yuv::ConvertRows(view, colour, 0, static_cast<int>(height), image.value().data(), rowBytes);
            }
        }
    }
    // This check has to come first. After a failed ViewFrame `image` still holds its starting
    // KEL_NO_MEMORY, and checking that first would raise MemoryError for a bad frame.
    CheckFrame(status);
    // Runs on success too, and relies on error() giving KEL_OK when the result holds an image.
    Check(image.error().status, {}, image.error().savedErrno);
    return ToArray(std::move(image).value());
}

}  // namespace

void RegisterLayouts(py::module_& m) {
    m.def("convert_frame", &ConvertFrame, py::arg("data"), py::arg("width"), py::arg("height"),
          py::arg("layout") = "uyvy422", py::arg("matrix") = "exact", py::arg("range") = "limited",
          "One raw frame (bytes or any buffer of exactly one frame, laid out as ffmpeg's rawvideo)\n"
          "as a picture: height x width x 3 RGB, or height x width grey for layout \"gray\".\n"
          "layout: ffmpeg's name or an alias (kelimage.LAYOUTS); matrix \"exact\" (the converter's\n"
          "formula), \"bt601\", \"bt709\" or \"bt2020\", correctly rounded; range \"limited\" or \"full\"\n"
          "(read with a standard matrix only). The bytes are those of `kelimage convert`.");
    m.def(
        "frame_size",
        [](long long width, long long height, const std::string& layout) {
            // The layout is parsed before FrameBytes runs, so an unknown layout is reported ahead
            // of a bad size.
            return FrameBytes(ParseLayout(layout), width, height);
        },
        py::arg("width"), py::arg("height"), py::arg("layout") = "uyvy422",
        "Bytes of one width x height frame in `layout`; ValueError for an unknown layout or a bad size.");
    m.def(
        "check_colour", [](const std::string& matrix, const std::string& range) { ParseColour(matrix, range); },
        py::arg("matrix"), py::arg("range"), "ValueError unless `matrix` and `range` are known.");
    // Parsing and then naming the format turns an alias into the one name the converter library
    // uses for it.
    m.def(
        "tool_layout", [](const std::string& layout) { return std::string(yuv::PixelFormatName(ParseLayout(layout))); },
        py::arg("layout"), "The kelimage tool's --layout name for `layout` (ffmpeg's name).");
    py::list layouts;
    // Taken from the library's own list, so a layout added there shows up here. MATRICES and
    // RANGES below are written by hand and must be kept in step with ParseMatrix and ParseRange.
    for (yuv::PixelFormat format : yuv::kAllPixelFormats) layouts.append(yuv::PixelFormatName(format));
    m.attr("LAYOUTS") = py::tuple(layouts);
    m.attr("MATRICES") = py::make_tuple("exact", "bt601", "bt709", "bt2020");
    m.attr("RANGES") = py::make_tuple("limited", "full");
}

}  // namespace kelpy
