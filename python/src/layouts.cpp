// Raw frames for the module: which layouts, matrices and ranges this build
// converts, a frame's size in each, and convert_frame. The one place that
// knows what lumbrook_yuv can do.
//
// Packed uyvy422 and yuyv422 go to the row converter as they are. Planar
// yuv422p carries the same samples (a U and a V for every pixel pair), so
// each row is packed into UYVY order first and converted alike: the bytes
// are those of the same frame captured as uyvy422.
#include "Module.h"

#include "YuvConvert.h"

#include <climits>
#include <vector>

namespace kelpy {
namespace {

namespace yuv = lumbrook::yuv;

enum class Layout { kUyvy, kYuyv, kPlanar422 };

Layout ParseLayout(const std::string& name) {
    if (name == "uyvy422") return Layout::kUyvy;
    if (name == "yuyv422") return Layout::kYuyv;
    if (name == "yuv422p") return Layout::kPlanar422;
    BadArgument("layout " + name + " is not supported by this build");
}

void CheckColour(const std::string& matrix, const std::string& range) {
    if (matrix != "exact") BadArgument("matrix " + matrix + " is not supported by this build");
    // The formula reads code values as full range (luma 0 .. 255).
    if (range != "full") BadArgument("range " + range + " is not supported by this build with matrix exact");
}

// Bytes of a width x height frame; ValueError for a bad size.
size_t FrameBytes(Layout, long long width, long long height) {
    if (width <= 0 || height <= 0 || width % 2 != 0)
        BadArgument("a frame needs a positive even width and a positive height, not " + std::to_string(width) + "x" +
                    std::to_string(height));
    if (width > INT32_MAX / 3 || height > INT32_MAX / 3 || width * height * 3 > INT32_MAX) Check(KEL_TOO_LARGE);
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 2;  // 4:2:2 in every layout here
}

void ConvertRows(Layout layout, const uint8_t* src, uint8_t* rgb, int width, int height) {
    const int groups = width / 2;
    const size_t rgbRow = static_cast<size_t>(width) * 3;
    if (layout != Layout::kPlanar422) {
        const yuv::Layout order = layout == Layout::kUyvy ? yuv::Layout::kUyvy : yuv::Layout::kYuyv;
        for (int row = 0; row < height; ++row)
            yuv::ConvertRow(src + static_cast<size_t>(row) * width * 2, rgb + row * rgbRow, groups, order);
        return;
    }
    const uint8_t* yPlane = src;
    const uint8_t* uPlane = yPlane + static_cast<size_t>(width) * height;
    const uint8_t* vPlane = uPlane + static_cast<size_t>(groups) * height;
    std::vector<uint8_t> packed(static_cast<size_t>(width) * 2);
    for (int row = 0; row < height; ++row) {
        const uint8_t* y = yPlane + static_cast<size_t>(row) * width;
        const uint8_t* u = uPlane + static_cast<size_t>(row) * groups;
        const uint8_t* v = vPlane + static_cast<size_t>(row) * groups;
        for (int g = 0; g < groups; ++g) {
            packed[4 * g] = u[g];
            packed[4 * g + 1] = y[2 * g];
            packed[4 * g + 2] = v[g];
            packed[4 * g + 3] = y[2 * g + 1];
        }
        yuv::ConvertRow(packed.data(), rgb + row * rgbRow, groups, yuv::Layout::kUyvy);
    }
}

py::array ConvertFrame(const py::buffer& data, long long width, long long height, const std::string& layoutName,
                       const std::string& matrix, const std::string& range) {
    const Layout layout = ParseLayout(layoutName);
    CheckColour(matrix, range);
    const size_t needed = FrameBytes(layout, width, height);
    py::buffer_info bytes = data.request();
    const size_t size = static_cast<size_t>(bytes.size) * static_cast<size_t>(bytes.itemsize);
    if (size != needed)
        BadArgument("a " + std::to_string(width) + "x" + std::to_string(height) + " " + layoutName + " frame is " +
                    std::to_string(needed) + " bytes, not " + std::to_string(size));
    if (!PyBuffer_IsContiguous(bytes.view(), 'C')) BadArgument("the frame's buffer must be contiguous");
    kelimage::Result<kelimage::Image> image = kelimage::Error{KEL_NO_MEMORY, 0};
    {
        py::gil_scoped_release release;
        image = kelimage::Image::Make(kelimage::Kind::Colour, static_cast<int32_t>(width),
                                      static_cast<int32_t>(height));
        if (image)
            ConvertRows(layout, static_cast<const uint8_t*>(bytes.ptr), image.value().data(),
                        static_cast<int>(width), static_cast<int>(height));
    }
    Check(image.error().status, {}, image.error().savedErrno);
    return ToArray(std::move(image).value());
}

}  // namespace

void RegisterLayouts(py::module_& m) {
    m.def("convert_frame", &ConvertFrame, py::arg("data"), py::arg("width"), py::arg("height"),
          py::arg("layout") = "uyvy422", py::arg("matrix") = "exact", py::arg("range") = "full",
          "One raw 4:2:2 frame (bytes or any buffer of exactly one frame) as a height x width x 3\n"
          "RGB array, by the converter's formula (matrix \"exact\", full range). Layouts of this\n"
          "build: uyvy422, yuyv422 (packed) and yuv422p (planar).");
    m.def(
        "frame_size",
        [](long long width, long long height, const std::string& layout) {
            return FrameBytes(ParseLayout(layout), width, height);
        },
        py::arg("width"), py::arg("height"), py::arg("layout") = "uyvy422",
        "Bytes of one width x height frame in `layout`; ValueError for a layout this build does\n"
        "not convert or a bad size.");
    m.def("check_colour", &CheckColour, py::arg("matrix"), py::arg("range"),
          "ValueError unless this build converts with `matrix` and `range`.");
    m.def(
        "tool_layout",
        [](const std::string& layout) -> std::string {
            const Layout parsed = ParseLayout(layout);
            if (parsed == Layout::kUyvy) return "uyvy";
            if (parsed == Layout::kYuyv) return "yuyv";
            BadArgument("layout " + layout + " is not supported by the kelimage tool of this build");
        },
        py::arg("layout"), "The kelimage tool's --layout name for `layout` (ValueError where it has none).");
    m.attr("LAYOUTS") = py::make_tuple("uyvy422", "yuyv422", "yuv422p");
    m.attr("MATRICES") = py::make_tuple("exact");
    m.attr("RANGES") = py::make_tuple("full");
}

}  // namespace kelpy
