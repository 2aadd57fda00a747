// _kelimage: the toolkit's core operations on numpy arrays. Pictures cross
// without a copy where they can; the GIL is released around the pixel work.
#include "Module.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace kelpy {

void BadArgument(const std::string& text) { throw Failure(KEL_BAD_ARGUMENT, {}, 0, text); }

void Check(KelStatus status, const std::string& file, int savedErrno) {
    if (status != KEL_OK) throw Failure(status, file, savedErrno);
}

namespace {

void Raise(const Failure& failure) {
    std::string text = failure.text.empty() ? KelStatusText(failure.status) : failure.text;
    const bool system = failure.status == KEL_CANNOT_OPEN || failure.status == KEL_CANNOT_READ ||
                        failure.status == KEL_CANNOT_WRITE;
    if (system) {
        py::object file = failure.file.empty()
                              ? py::object(py::none())
                              : py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                                    failure.file.data(), static_cast<Py_ssize_t>(failure.file.size())));
        if (!file) throw py::error_already_set();
        const int code = failure.savedErrno != 0 ? failure.savedErrno : EIO;
        if (failure.savedErrno != 0) text += std::string(": ") + std::strerror(failure.savedErrno);
        // OSError(errno, text, file) is the subclass the errno names
        // (FileNotFoundError, IsADirectoryError, ...).
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, text, file);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        return;
    }
    if (!failure.file.empty()) text = failure.file + ": " + text;
    PyErr_SetString(failure.status == KEL_NO_MEMORY ? PyExc_MemoryError : PyExc_ValueError, text.c_str());
}

}  // namespace

void RegisterFailures(py::module_&) {
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const Failure& failure) {
            Raise(failure);
        }
    });
}

std::string FsPath(const py::object& path) {
    py::object fs = py::module_::import("os").attr("fsencode")(path);
    return fs.cast<std::string>();
}

InPicture ReadPicture(const py::object& object) {
    if (!py::isinstance<py::array>(object)) BadArgument("a picture must be a numpy array of uint8");
    py::array given = py::reinterpret_borrow<py::array>(object);
    if (!given.dtype().is(py::dtype::of<uint8_t>()))
        BadArgument("a picture must be an array of uint8, not " + std::string(py::str(given.dtype())));
    InPicture picture;
    if (given.ndim() == 3 && given.shape(2) == 3) {
        picture.kind = KEL_COLOUR;
    } else if (given.ndim() != 2) {
        std::string shape;
        for (py::ssize_t i = 0; i < given.ndim(); ++i) shape += (i ? " x " : "") + std::to_string(given.shape(i));
        if (given.ndim() == 0) shape = "()";
        BadArgument("a picture must be H x W (grey) or H x W x 3 (colour), not of shape " + shape);
    }
    const py::ssize_t height = given.shape(0), width = given.shape(1);
    if (width > INT32_MAX || height > INT32_MAX ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * picture.kind > INT32_MAX)
        Check(KEL_TOO_LARGE);
    picture.array = py::array_t<uint8_t, py::array::c_style>::ensure(given);
    if (!picture.array) throw py::error_already_set();
    picture.record.width = static_cast<int32_t>(width);
    picture.record.height = static_cast<int32_t>(height);
    picture.record.stride = picture.record.width;
    // The core takes a non-const record but only reads a source.
    picture.record.data = static_cast<unsigned char*>(const_cast<void*>(picture.array.data()));
    return picture;
}

py::array ToArray(kelimage::Image image) {
    std::vector<py::ssize_t> shape{image.height(), image.width()};
    if (image.kind() == kelimage::Kind::Colour) shape.push_back(3);
    if (image.bytes() == 0) return py::array(py::dtype::of<uint8_t>(), shape);
    unsigned char* data = image.data();
    py::capsule owner(image.record(), [](void* p) { FreeKelImage(static_cast<KelImage*>(p)); });
    image.release();
    return py::array(py::dtype::of<uint8_t>(), shape, {}, data, owner);
}

namespace {

// Runs `op` on the picture with the GIL released; the result has the
// source's kind. Failures name the operation.
template <typename Op>
py::array Transform(const char* name, const py::object& source, Op op) {
    InPicture picture = ReadPicture(source);
    KelImage* out = nullptr;
    KelStatus status;
    {
        py::gil_scoped_release release;
        status = op(picture, &out);
    }
    kelimage::Image result(out, static_cast<kelimage::Kind>(picture.kind));
    Check(status, name);
    return ToArray(std::move(result));
}

int32_t Side(long long value, const char* name) {
    if (value < INT32_MIN || value > INT32_MAX) BadArgument(std::string(name) + " is out of range");
    return static_cast<int32_t>(value);
}

}  // namespace
}  // namespace kelpy

using namespace kelpy;

PYBIND11_MODULE(_kelimage, m) {
    m.doc() = "The kelimage toolkit's core on numpy arrays (see the kelimage package).";
    RegisterFailures(m);

    m.def(
        "crop",
        [](const py::object& picture, int x0, int y0, int x1, int y1) {
            return Transform("crop", picture, [&](const InPicture& p, KelImage** out) {
                return p.kind == KEL_GREY ? KelCrop(&p.record, KEL_GREY, x0, y0, x1, y1, out)
                                          : KelCropColour(&p.record, x0, y0, x1, y1, out);
            });
        },
        py::arg("picture"), py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"),
        "The rectangle between the inclusive corners (x0, y0) and (x1, y1), each clamped into\n"
        "the picture. ValueError for an empty picture or a rectangle inverted after clamping.");

    m.def(
        "mirror",
        [](const py::object& picture) {
            return Transform("mirror", picture,
                             [](const InPicture& p, KelImage** out) { return KelMirror(&p.record, p.kind, out); });
        },
        py::arg("picture"), "The picture flipped left to right.");

    m.def(
        "rotate",
        [](const py::object& picture, int degrees) {
            return Transform("rotate", picture, [&](const InPicture& p, KelImage** out) {
                return KelRotate(&p.record, p.kind, degrees, out);
            });
        },
        py::arg("picture"), py::arg("degrees"),
        "The picture turned by whole degrees (-180 .. 180, counter-clockwise) into an enlarged\n"
        "canvas; the background is 0 (grey) or the key colour (0, 0, 255).");

    m.def(
        "rotated_canvas_size",
        [](int degrees, long long width, long long height) {
            int32_t w = 0, h = 0;
            Check(KelRotatedCanvasSize(degrees, Side(width, "width"), Side(height, "height"), &w, &h));
            return py::make_tuple(w, h);
        },
        py::arg("degrees"), py::arg("width"), py::arg("height"),
        "(width, height) of the canvas rotate() makes for a width x height picture.");

    m.def(
        "rotate_point",
        [](double degrees, long long width, long long height, int x, int y, py::object canvasWidth,
           py::object canvasHeight) {
            const int32_t w = Side(width, "width"), h = Side(height, "height");
            int32_t cw = 0, ch = 0;
            if (canvasWidth.is_none() != canvasHeight.is_none())
                BadArgument("give both canvas_width and canvas_height, or neither");
            if (canvasWidth.is_none()) {
                if (degrees != static_cast<int>(degrees))
                    BadArgument("a turn by fractional degrees needs canvas_width and canvas_height");
                Check(KelRotatedCanvasSize(static_cast<int>(degrees), w, h, &cw, &ch));
            } else {
                cw = Side(canvasWidth.cast<long long>(), "canvas_width");
                ch = Side(canvasHeight.cast<long long>(), "canvas_height");
            }
            double outX = 0, outY = 0;
            KelRotatePoint(degrees, w, h, cw, ch, x, y, &outX, &outY);
            return py::make_tuple(outX, outY);
        },
        py::arg("degrees"), py::arg("width"), py::arg("height"), py::arg("x"), py::arg("y"),
        py::arg("canvas_width") = py::none(), py::arg("canvas_height") = py::none(),
        "(column, row), unrounded, where source pixel (x, y) of a width x height picture lands in\n"
        "the canvas of a turn by `degrees` (the canvas of rotate() unless given).");

    m.def(
        "resize",
        [](const py::object& picture, long long width, long long height, const std::string& method) {
            if (method != "median" && method != "mean")
                BadArgument("method must be \"median\" or \"mean\", not \"" + method + "\"");
            const int32_t w = Side(width, "width"), h = Side(height, "height");
            const bool mean = method == "mean";
            return Transform("resize", picture, [&](const InPicture& p, KelImage** out) {
                if (mean && p.kind == KEL_GREY) return KelResizeMeanGrey(&p.record, w, h, out);
                return KelResize(&p.record, p.kind, mean ? KEL_RESIZE_MEAN : KEL_RESIZE_MEDIAN, w, h, out);
            });
        },
        py::arg("picture"), py::arg("width"), py::arg("height"), py::arg("method") = "median",
        "Fit-to-size downscale to width x height by block medians or block means (for colour the\n"
        "mean leaves key-colour pixels out); one side 0 or less fits into a square of the other.");

    RegisterFormats(m);
    RegisterLayouts(m);
    RegisterCapture(m);
}
