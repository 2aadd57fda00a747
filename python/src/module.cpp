// _kelimage: the toolkit's core operations on numpy arrays. Pictures cross
// without a copy where they can; the GIL is released around the pixel work.
#include "Module.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

namespace kelpy {

// Turns a core status into a C++ exception, so callers go on only after KEL_OK. The errno comes in
// as a value because later library calls may overwrite the global one; the caller has to copy it
// right after the call that failed.
void Check(KelStatus status, const std::string& file, int savedErrno) {
    if (status != KEL_OK) throw Failure(status, file, savedErrno);
}

namespace {

// Sets Python's error indicator from a Failure and returns normally, so it must run with the GIL
// held. The three file statuses become an OSError, KEL_NO_MEMORY a MemoryError, and the remaining
// statuses a ValueError. A text carried by the failure wins over the status's general one.
void Raise(const Failure& failure) {
    std::string text = failure.text.empty() ? KelStatusText(failure.status) : failure.text;
    const bool system = failure.status == KEL_CANNOT_OPEN || failure.status == KEL_CANNOT_READ ||
                        failure.status == KEL_CANNOT_WRITE;
    if (system) {
        // The name's bytes are decoded by Python's own file system rules, so a name that is not
        // valid UTF-8 can still reach the exception. The call returns a new reference, hence the
        // steal; a null result means that Python has already set an error. A failure without a
        // name passes None.
        py::object file = failure.file.empty()
                              ? py::object(py::none())
                              : py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                                    failure.file.data(), static_cast<Py_ssize_t>(failure.file.size())));
        if (!file) throw py::error_already_set();
        // OSError needs a number to choose its subclass, so a failure without an errno is given
        // EIO, but no strerror text is added for that made-up number. A saved ENOENT gives
        // FileNotFoundError with the system's words after the text; a saved 0 gives a plain
        // OSError with the text alone.
        const int code = failure.savedErrno != 0 ? failure.savedErrno : EIO;
        if (failure.savedErrno != 0) text += std::string(": ") + std::strerror(failure.savedErrno);
        // OSError(errno, text, file) is the subclass the errno names
        // (FileNotFoundError, IsADirectoryError, ...).
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, text, file);
        // The error is raised under the type of the object just built, not under PyExc_OSError,
        // because the constructor may have returned a subclass.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        return;
    }
    // ValueError and MemoryError have no filename attribute, so the name goes in front of the
    // message instead.
    if (!failure.file.empty()) text = failure.file + ": " + text;
    PyErr_SetString(failure.status == KEL_NO_MEMORY ? PyExc_MemoryError : PyExc_ValueError, text.c_str());
}

}  // namespace

// The module parameter is unused because pybind11 keeps translators in a list of its own, not per
// module. Only Failure is caught here: any other exception leaves the lambda, and pybind11 hands
// it to the next translator.
void RegisterFailures(py::module_&) {
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const Failure& failure) {
            Raise(failure);
        }
    });
}

// Checks argument i and describes it to the core as a record. The record's data points into
// picture.array, so the returned InPicture has to stay alive as long as the record is in use.
// Type, shape and size are checked before any conversion, so a refused array is never copied.
// Needs the GIL.
InPicture ReadPicture(const Arguments& args, size_t i, bool sixteenBit) {
    const py::object& object = args[i];
    if (!py::isinstance<py::array>(object)) args.WrongType(i, sixteenBit ? "a numpy array of uint8 or uint16" : "a numpy array of uint8");
    py::array given = py::reinterpret_borrow<py::array>(object);
    // This compares dtype objects by identity, not by equivalence. A uint16 array in the other
    // byte order has a different dtype object, so it is refused below instead of being accepted as
    // native samples.
    const bool wide = given.dtype().is(py::dtype::of<uint16_t>());
    if (wide && !sixteenBit)
        args.Refuse(args.Name(i) + " must be an array of uint8, not uint16: 8-bit samples only (crop, mirror, turn, "
                                   "flip and save take uint16)");
    if (!wide && !given.dtype().is(py::dtype::of<uint8_t>()))
        args.Refuse(args.Name(i) + " must be an array of uint8" + (sixteenBit ? " or uint16" : "") + ", not " +
                    std::string(py::str(given.dtype())));
    InPicture picture;
    // A two-dimensional array passes both branches and keeps the kind InPicture starts with, which
    // the code below treats as grey. A third axis must have exactly three entries: an array of 4 x
    // 5 x 1 is refused, with that shape in the message.
    if (given.ndim() == 3 && given.shape(2) == 3) {
        picture.kind = KEL_COLOUR;
    } else if (given.ndim() != 2) {
        std::string shape;
        for (py::ssize_t d = 0; d < given.ndim(); ++d) shape += (d ? " x " : "") + std::to_string(given.shape(d));
        if (given.ndim() == 0) shape = "()";
        args.Refuse(args.Name(i) + " must be H x W (grey) or H x W x 3 (colour), not of shape " + shape);
    }
    // The shape has settled grey or colour by now; this step only moves that choice to its 16-bit
    // counterpart, so it must come after the shape test.
    if (wide) picture.kind = picture.kind == KEL_COLOUR ? KEL_COLOUR16 : KEL_GREY16;
    const py::ssize_t height = given.shape(0), width = given.shape(1);
    // The kind's numeric value is used as the bytes of one pixel, here and in the other size
    // checks of these operations. A kind whose value differed from its pixel size would break them
    // all.
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * picture.kind;
    // The record holds int32 sides, and the byte count is held to the same limit. Testing before
    // the conversion below means that an oversized strided view is refused without first being
    // copied into one block.
    if (width > INT32_MAX || height > INT32_MAX || bytes > INT32_MAX)
        throw Failure(KEL_TOO_LARGE, {}, 0,
                      args.Prefix() + args.Name(i) + " too large: " + std::to_string(bytes) + " bytes, over " +
                          std::to_string(INT32_MAX));
    // ensure() returns the same array when its rows already lie in one C-ordered block, and a
    // packed copy otherwise, for example for a view with every second column. Either way
    // picture.array holds the reference that keeps the pixels alive.
    picture.array = wide ? py::array(py::array_t<uint16_t, py::array::c_style>::ensure(given))
                         : py::array(py::array_t<uint8_t, py::array::c_style>::ensure(given));
    if (!picture.array) throw py::error_already_set();
    picture.record.width = static_cast<int32_t>(width);
    picture.record.height = static_cast<int32_t>(height);
    // The conversion leaves no gaps between rows, so the stride equals the width. It is the width
    // for colour as well, so it counts pixels and not bytes.
    picture.record.stride = picture.record.width;
    // The core takes a non-const record but only reads a source.
    picture.record.data = static_cast<unsigned char*>(const_cast<void*>(picture.array.data()));
    return picture;
}

// Hands the image's pixels to numpy without copying them. Height comes first in the shape, and
// only colour kinds get a third axis. The argument is taken by value because ownership ends here:
// it passes to the array or ends with the parameter.
py::array ToArray(kelimage::Image image) {
    std::vector<py::ssize_t> shape{image.height(), image.width()};
    const kelimage::Kind kind = image.kind();
    if (kind == kelimage::Kind::Colour || kind == kelimage::Kind::Colour16) shape.push_back(3);
    const bool wide = kind == kelimage::Kind::Grey16 || kind == kelimage::Kind::Colour16;
    const py::dtype dtype = wide ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    // A picture without pixels has no buffer worth handing over, so numpy makes its own empty
    // array of the right shape and type, and the image keeps its record until it goes out of
    // scope.
    if (image.bytes() == 0) return py::array(dtype, shape);
    unsigned char* data = image.data();
    // The capsule becomes the array's base object, and its destructor frees the record once the
    // last array or view using it is gone. It is built before release(): if building it throws,
    // the image still owns the record, and afterwards the capsule alone does.
    py::capsule owner(image.record(), [](void* p) { FreeKelImage(static_cast<KelImage*>(p)); });
    image.release();
    return py::array(dtype, shape, {}, data, owner);
}

// Wraps a record made by the core in an Image that owns it, or throws a Failure with the adopting
// error's status and message. The value is taken from an rvalue so that the image is moved out of
// the result.
kelimage::Image Adopted(KelImage* record, kelimage::Kind kind) {
    kelimage::Result<kelimage::Image> image = kelimage::Image::Adopt(record, kind);
    if (!image) throw Failure(image.error().status, {}, 0, image.error().message());
    return std::move(image).value();
}

namespace {

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The operation's failure: `reason`, or else the status's text, after the
// function's name.
[[noreturn]] void Fail(const Arguments& args, KelStatus status, const std::string& reason) {
    throw Failure(status, {}, 0, args.Prefix() + (reason.empty() ? std::string(KelStatusText(status)) : reason));
}

// Runs `op` on the picture with the GIL released; the result has the
// source's kind. `explain(status)` gives the reason of a failure other than
// running out of memory ("" for the status's own text).
template <typename Op, typename Explain>
py::array Transform(const Arguments& args, const InPicture& picture, Op op, Explain explain) {
    // The record comes back through this pointer. It starts as null so that the failure path below
    // has a defined value to free, even when the operation stops before it makes a record.
    KelImage* out = nullptr;
    KelStatus status;
    {
        // The braces bound the time without the GIL. The operation inside must not touch Python
        // objects; the explanation and the building of the array both need the GIL, so they come
        // after the closing brace has taken it back.
        py::gil_scoped_release release;
        status = op(picture, &out);
    }
    if (status != KEL_OK) {
        // Fail throws, so whatever record the operation left behind has to be freed first.
        FreeKelImage(out);
        // Running out of memory skips the explanation, because the callers' reasons speak of sizes
        // over a limit and would mislead here. The empty reason makes Fail use the status's own
        // text.
        Fail(args, status, status == KEL_NO_MEMORY ? std::string() : explain(status));
    }
    return ToArray(Adopted(out, static_cast<kelimage::Kind>(picture.kind)));
}

// As Transform for a result of width x height pixels of the source's kind
// made by `into(picture, canvas, bytes)` straight into the returned array,
// where the result is large (kLargeResult bytes or more, within the
// records' INT32_MAX): ResultArray may give it a buffer kept from an earlier
// result, whose pages need no clearing. Other results are made by `op`.
template <typename Into, typename Op, typename Explain>
py::array TransformLarge(const Arguments& args, const InPicture& picture, int64_t width, int64_t height, Into into,
                         Op op, Explain explain) {
    const int64_t bytes = width * height * picture.kind;
    // Sides of 0 are a caller's way to say that it could not work out the size. Those, small
    // results and results over the limit take the record form, whose operation runs its own checks
    // and whose explanation then names the reason.
    if (width <= 0 || height <= 0 || bytes < static_cast<int64_t>(kLargeResult) || bytes > INT32_MAX)
        return Transform(args, picture, op, explain);
    const bool wide = picture.kind == KEL_GREY16 || picture.kind == KEL_COLOUR16;
    const int channels = picture.kind == KEL_COLOUR || picture.kind == KEL_COLOUR16 ? 3 : 1;
    unsigned char* canvas = nullptr;
    // Making the array needs the GIL, so it happens before the release. The canvas points into the
    // array's buffer, and the local result keeps that buffer alive while the core writes to it; on
    // a failure the exception drops the array.
    py::array result = ResultArray(wide, static_cast<int32_t>(width), static_cast<int32_t>(height), channels, &canvas);
    KelStatus status;
    {
        py::gil_scoped_release release;
        status = into(picture, canvas, static_cast<size_t>(bytes));
    }
    if (status != KEL_OK) Fail(args, status, status == KEL_NO_MEMORY ? std::string() : explain(status));
    return result;
}

// For operations with no reason of their own to add: the empty string makes Fail fall back to the
// status's text.
std::string NoReason(KelStatus) { return {}; }

// Crop and resize refuse a picture without pixels (KEL_BAD_ARGUMENT).
void RefuseEmpty(const Arguments& args, const InPicture& picture, const char* work) {
    if (picture.record.width <= 0 || picture.record.height <= 0)
        args.Refuse("the picture is empty (width " + std::to_string(picture.record.width) + ", height " +
                    std::to_string(picture.record.height) + "): there is nothing to " + work);
}

// A crop corner for the core: every coordinate is clamped into the picture,
// so one beyond int's range is the same as int's end.
int Coordinate(const Arguments& args, size_t i) {
    // The limits are applied while the value is still a long long, because a plain cast could
    // wrap. 4294967301 would typically turn into 5, a valid column; here it becomes INT_MAX, which
    // a picture 640 wide then clamps to column 639.
    return static_cast<int>(std::min<long long>(std::max<long long>(args.Whole(i), INT_MIN), INT_MAX));
}

// KelCrop's rule: each corner clamped into 0 .. side - 1.
int Clamp(int value, int32_t side) { return std::max(0, std::min(value, side - 1)); }

// The largest turn either way, in whole degrees. It bounds rotate and rotated_canvas_size, and
// rotate_point when that has to work out the canvas itself.
constexpr int kTurnLimit = 180;

// The end of the docstring of every operation that takes jobs=.
#define JOBS                                                                                               \
    "\njobs: the threads that fill the result, 1 (this thread alone) to MOST_JOBS; None: default_jobs().\n" \
    "The bytes are the same for every count."  // rotate takes -180 .. 180 degrees

// The size of the canvas of a turn by `degrees` (within the turn limit) of
// a width x height picture.
std::pair<int32_t, int32_t> CanvasOf(const Arguments& args, int degrees, int32_t width, int32_t height) {
    // Returns only for KEL_OK and throws otherwise, so callers can use the pair untested. Only a
    // side beyond int32 is explained here; the canvas's byte count is a separate limit, which
    // rotate reports itself.
    int32_t canvasWidth = 0, canvasHeight = 0;
    const KelStatus status = KelRotatedCanvasSize(degrees, width, height, &canvasWidth, &canvasHeight);
    if (status == KEL_TOO_LARGE)
        Fail(args, status, "too large: the canvas of a " + Size(width, height) + " picture turned by " +
                               std::to_string(degrees) + " degrees has a side over " + std::to_string(INT32_MAX) +
                               " pixels");
    if (status != KEL_OK) Fail(args, status, {});
    return {canvasWidth, canvasHeight};
}

// The largest source or result side resize() serves (see ResizeMedianPGM
// in KelImage.h).
constexpr int64_t kResizeSideLimit = int64_t{1} << 24;

// Why KelResize said KEL_TOO_LARGE for a W x H picture asked to width x
// height: its size rule (KelImage.h), checked in the order it checks.
std::string ResizeTooLarge(int32_t W, int32_t H, int32_t width, int32_t height, KelKind kind) {
    // An empty result means that none of the rules below applies, and Fail then shows the status's
    // own text. The first rule that applies gives the message, so reordering the tests would
    // change which reason the user sees.
    const std::string limit = std::to_string(kResizeSideLimit);
    if (W > kResizeSideLimit || H > kResizeSideLimit)
        return "too large: resize takes pictures of sides up to " + limit + ", not " + Size(W, H);
    // The sums run in int64 so that the products compared with INT32_MAX do not overflow on the
    // way. Canvas and picture start out equal and differ only when one side was asked for.
    int64_t canvasWidth = width, canvasHeight = height, pictureWidth = width, pictureHeight = height;
    if (width < 1 && height < 1) return {};
    if (width < 1 || height < 1) {
        // One side asked: a square canvas of it, the picture fitted into it.
        const int64_t side = width >= 1 ? width : height;
        const int64_t shorter = W < H ? W : H;
        const int64_t product = side * shorter;
        // The product is tested before the division, so a fit can be refused although its result
        // would be small enough in one direction. A 45000 x 44000 picture fitted to side 50000
        // needs 50000 x 44000 = 2200000000, over 2147483647.
        if (product > INT32_MAX)
            return "too large: fitting the " + Size(W, H) + " picture into a square of " + std::to_string(side) +
                   " takes " + std::to_string(side) + " x " + std::to_string(shorter) + ", over " +
                   std::to_string(INT32_MAX);
        canvasWidth = canvasHeight = side;
        // The longer side takes the whole square and the other is scaled and rounded down. A 400 x
        // 300 picture with side 200 gives 200 x (200 * 300 / 400) = 200 x 150; a 300 x 400 one
        // gives 150 x 200. The divisor is not 0 because resize refuses empty pictures first.
        pictureWidth = W < H ? product / H : side;
        pictureHeight = W < H ? side : product / W;
    }
    if (pictureWidth > kResizeSideLimit || pictureHeight > kResizeSideLimit)
        return "too large: resize makes pictures of sides up to " + limit + ", not " +
               Size(pictureWidth, pictureHeight);
    // The canvas is measured, not the fitted picture, because the margin takes up bytes too. A
    // 30000 x 30000 canvas at three bytes a pixel needs 2700000000 bytes and is refused.
    if (canvasWidth * canvasHeight * kind > INT32_MAX)
        return "too large: the " + Size(canvasWidth, canvasHeight) + " result would be over " +
               std::to_string(INT32_MAX) + " bytes";
    return {};
}

// A requested side of resize(): 0 or less asks to fit, so one below int32's
// range is the same as 0.
int32_t ResizeSide(const Arguments& args, size_t i) {
    // The two ends are treated differently: a value that is too large is refused, since lowering
    // it would change the requested size, while -5 or any other negative value becomes 0, which
    // carries the same request to fit.
    const long long value = args.Whole(i);
    if (value > INT32_MAX)
        args.Refuse(args.Name(i) + " must be at most " + std::to_string(INT32_MAX) + ", not " + args.Shown(i));
    return static_cast<int32_t>(std::max<long long>(value, 0));
}

// A box side of fit(): 0 (free) or more.
int32_t FitSide(const Arguments& args, size_t i) {
    // Unlike ResizeSide, this refuses a negative side, so 0 is the one value that leaves a side
    // free.
    const long long value = args.Whole(i);
    if (value < 0 || value > INT32_MAX)
        args.Refuse(args.Name(i) + " must be from 0 (free) to " + std::to_string(INT32_MAX) + ", not " +
                    args.Shown(i));
    return static_cast<int32_t>(value);
}

// Why KelFitSize or KelResizeFit said KEL_TOO_LARGE for a W x H picture in a
// width x height box ("" when it did not).
std::string FitTooLarge(int32_t W, int32_t H, int32_t width, int32_t height, KelKind kind) {
    // Runs only after a fit has failed, and works the size out again to find which limit was
    // passed. The picture and the box must already have passed RefuseEmpty and RefuseEmptyBox,
    // because a failure of KelFitSize is put down to a side that is too long.
    const std::string limit = std::to_string(kResizeSideLimit);
    if (W > kResizeSideLimit || H > kResizeSideLimit)
        return "too large: fit takes pictures of sides up to " + limit + ", not " + Size(W, H);
    int32_t fitWidth = 0, fitHeight = 0;
    if (KelFitSize(W, H, width, height, &fitWidth, &fitHeight) != KEL_OK)
        return "too large: the " + Size(W, H) + " picture fitted into " + Size(width, height) + " has a side over " +
               std::to_string(INT32_MAX) + " pixels";
    if (fitWidth > kResizeSideLimit || fitHeight > kResizeSideLimit)
        return "too large: fit makes pictures of sides up to " + limit + ", not " + Size(fitWidth, fitHeight);
    // The first factor is widened before multiplying, since two int32 sides can overflow: 50000 x
    // 50000 is already 2500000000. A fit has no margin, so the fitted size itself is the whole
    // result.
    if (int64_t{fitWidth} * fitHeight * kind > INT32_MAX)
        return "too large: the " + Size(fitWidth, fitHeight) + " result would be over " + std::to_string(INT32_MAX) +
               " bytes";
    return {};
}

// width and height of a box, not both 0.
void RefuseEmptyBox(const Arguments& args, int32_t width, int32_t height) {
    // With both sides free nothing would set the scale, so this is refused before the core is
    // asked.
    if (width == 0 && height == 0)
        args.Refuse("width and height are both 0: give at least one side of the box (0 leaves a side free)");
}

}  // namespace
}  // namespace kelpy

using namespace kelpy;

PYBIND11_MODULE(_kelimage, m) {
    m.doc() = "The kelimage toolkit's core on numpy arrays (see the kelimage package).";
    RegisterFailures(m);
    // Each docstring starts with its own signature (Define), which Python
    // reads as the function's __text_signature__.
    py::options options;
    // The setting lasts as long as the options object lives, which is to the end of this function.
    // It therefore also covers the functions added by the Register calls at the end; a narrower
    // scope would bring pybind11's own signature lines back into the docstrings.
    options.disable_function_signatures();

    // The names give the positions used with args below. The "*" only makes what follows
    // keyword-only and takes no position: the corners are 1 to 4 and jobs is 5. Adding a parameter
    // before another shifts every later index in the body.
    Define(m, "crop", {"picture", "x0", "y0", "x1", "y1", "*", "jobs=None"},
           "The rectangle between the inclusive corners (x0, y0) and (x1, y1), each clamped into\n"
           "the picture (uint8, or uint16 kept uint16). ValueError for an empty picture or a rectangle\n"
           "inverted after clamping." JOBS,
           [](const Arguments& args) {
               const InPicture picture = ReadPicture(args, 0, true);
               const int x0 = Coordinate(args, 1), y0 = Coordinate(args, 2);
               const int x1 = Coordinate(args, 3), y1 = Coordinate(args, 4);
               // The bands live in this call's frame and the lambdas below capture them by
               // reference. That holds because the transform runs the operation to its end before
               // it returns.
               const KelBands bands = BandsOf(Jobs(args, 5));
               RefuseEmpty(args, picture, "crop");
               const int32_t width = picture.record.width, height = picture.record.height;
               // The corners are compared after clamping, so a rectangle wholly outside can still
               // be valid: in a picture 100 wide, x0 = 150 and x1 = 200 both become 99 and give
               // one column. With x0 = 50 and x1 = -10 the right edge becomes 0, left of 50, and
               // is refused. If both directions are inverted, x is the one reported.
               const bool across = Clamp(x1, width) < Clamp(x0, width);
               if (across || Clamp(y1, height) < Clamp(y0, height))
                   args.Refuse("the rectangle (" + args.Shown(1) + ", " + args.Shown(2) + ")-(" + args.Shown(3) +
                               ", " + args.Shown(4) + ") is empty after clamping into the " + Size(width, height) +
                               " picture: " + (across ? "x1 is left of x0" : "y1 is above y0"));
               // The corners are inclusive, hence the + 1: columns 10 to 19 make a width of 10.
               // This size fixes the buffer, while the core receives the corners before clamping,
               // so Clamp must keep to the same rule as the core's crop.
               return TransformLarge(
                   args, picture, int64_t{Clamp(x1, width)} - Clamp(x0, width) + 1,
                   int64_t{Clamp(y1, height)} - Clamp(y0, height) + 1,
                   [&](const InPicture& p, unsigned char* canvas, size_t size) {
                       return KelCropIntoBands(&p.record, p.kind, x0, y0, x1, y1, &bands, canvas, size);
                   },
                   [&](const InPicture& p, KelImage** out) {
                       return KelCropBands(&p.record, p.kind, x0, y0, x1, y1, &bands, out);
                   },
                   NoReason);
           });

    Define(m, "mirror", {"picture", "*", "jobs=None"}, "The picture flipped left to right (uint8, or uint16 kept uint16)." JOBS,
           [](const Arguments& args) {
        const InPicture picture = ReadPicture(args, 0, true);
        const KelBands bands = BandsOf(Jobs(args, 1));
        return TransformLarge(
            args, picture, picture.record.width, picture.record.height,
            [&](const InPicture& p, unsigned char* canvas, size_t size) {
                return KelMirrorIntoBands(&p.record, p.kind, &bands, canvas, size);
            },
            [&](const InPicture& p, KelImage** out) { return KelMirrorBands(&p.record, p.kind, &bands, out); },
            NoReason);
    });

    Define(m, "turn", {"picture", "degrees", "*", "jobs=None"},
           "The picture turned clockwise by 90, 180 or 270 degrees (270 is 90 counter-clockwise),\n"
           "every pixel moved whole: no canvas, no background (pamflip -cw, -r180, -ccw). A turn by\n"
           "90 or 270 makes a W x H picture of an H x W one (uint8, or uint16 kept uint16). ValueError\n"
           "for any other angle." JOBS,
           [](const Arguments& args) {
               const InPicture picture = ReadPicture(args, 0, true);
               // The angle is checked as a long long, before the division and the narrowing below,
               // so a huge value cannot shrink into an accepted one, and the core sees only 1, 2
               // or 3 quarter turns.
               const long long degrees = args.Whole(1);
               if (degrees != 90 && degrees != 180 && degrees != 270)
                   args.Refuse("degrees must be 90, 180 or 270 (clockwise), not " + args.Shown(1));
               const int turns = static_cast<int>(degrees / 90);
               const KelBands bands = BandsOf(Jobs(args, 2));
               // An odd number of quarter turns swaps the sides: 640 x 480 turned by 90 makes 480
               // x 640, while 180 keeps 640 x 480. The size given to TransformLarge has to follow
               // this, because the result array gets its shape from it.
               const bool across = turns % 2 == 1;
               return TransformLarge(
                   args, picture, across ? picture.record.height : picture.record.width,
                   across ? picture.record.width : picture.record.height,
                   [&](const InPicture& p, unsigned char* canvas, size_t size) {
                       return KelTurnIntoBands(&p.record, p.kind, turns, &bands, canvas, size);
                   },
                   [&](const InPicture& p, KelImage** out) {
                       return KelTurnBands(&p.record, p.kind, turns, &bands, out);
                   },
                   NoReason);
           });

    Define(m, "flip", {"picture", "*", "jobs=None"},
           "The picture flipped top to bottom (pamflip -tb; uint8, or uint16 kept uint16)." JOBS,
           [](const Arguments& args) {
        const InPicture picture = ReadPicture(args, 0, true);
        const KelBands bands = BandsOf(Jobs(args, 1));
        return TransformLarge(
            args, picture, picture.record.width, picture.record.height,
            [&](const InPicture& p, unsigned char* canvas, size_t size) {
                return KelFlipIntoBands(&p.record, p.kind, &bands, canvas, size);
            },
            [&](const InPicture& p, KelImage** out) { return KelFlipBands(&p.record, p.kind, &bands, out); },
            NoReason);
    });

    Define(m, "rotate", {"picture", "degrees", "*", "jobs=None"},
           "The picture turned by whole degrees (-180 .. 180, counter-clockwise) into an enlarged\n"
           "canvas; the background is 0 (grey) or the key colour (0, 0, 255)." JOBS,
           [](const Arguments& args) {
               const InPicture picture = ReadPicture(args, 0);
               const int degrees = static_cast<int>(args.Whole(1, -kTurnLimit, kTurnLimit));
               const KelBands bands = BandsOf(Jobs(args, 2));
               int32_t canvasWidth = 0, canvasHeight = 0;
               // The canvas size is needed up front to choose the result's buffer. A failure is
               // not raised here: 0 x 0 sends the call through the record form, where the
               // explanation below gives the message.
               if (KelRotatedCanvasSize(degrees, picture.record.width, picture.record.height, &canvasWidth,
                                        &canvasHeight) != KEL_OK)
                   canvasWidth = canvasHeight = 0;  // too large: the record's form says so
               return TransformLarge(
                   args, picture, canvasWidth, canvasHeight,
                   [&](const InPicture& p, unsigned char* canvas, size_t size) {
                       return KelRotateIntoBands(&p.record, p.kind, degrees, &bands, canvas, size);
                   },
                   [&](const InPicture& p, KelImage** out) {
                       return KelRotateBands(&p.record, p.kind, degrees, &bands, out);
                   },
                   [&](KelStatus status) {
                       if (status != KEL_TOO_LARGE) return std::string();
                       // CanvasOf throws its own message when a side is beyond int32. If it
                       // returns, both sides fit and the byte count must be what went over, so the
                       // text below names that.
                       const auto canvas = CanvasOf(args, degrees, picture.record.width, picture.record.height);
                       return "too large: the canvas of a turn by " + std::to_string(degrees) + " degrees, " +
                              Size(canvas.first, canvas.second) + ", would be over " + std::to_string(INT32_MAX) +
                              " bytes";
                   });
           });

    Define(m, "rotated_canvas_size", {"degrees", "width", "height"},
           "(width, height) of the canvas rotate() makes for a width x height picture.",
           [](const Arguments& args) {
               const int degrees = static_cast<int>(args.Whole(0, -kTurnLimit, kTurnLimit));
               const auto width = static_cast<int32_t>(args.Whole(1, 0, INT32_MAX));
               const auto height = static_cast<int32_t>(args.Whole(2, 0, INT32_MAX));
               const auto canvas = CanvasOf(args, degrees, width, height);
               return py::make_tuple(canvas.first, canvas.second);
           });

    Define(m, "rotate_point", {"degrees", "width", "height", "x", "y", "canvas_width=None", "canvas_height=None"},
           "(column, row), unrounded, where source pixel (x, y) of a width x height picture lands in\n"
           "the canvas of a turn by `degrees` (the canvas of rotate() unless given).",
           [](const Arguments& args) {
               // The angle is read as a real number because fractional turns are allowed when the
               // caller supplies the canvas. In that case the range test below does not apply
               // either.
               const double degrees = args.Real(0);
               const auto width = static_cast<int32_t>(args.Whole(1, 0, INT32_MAX));
               const auto height = static_cast<int32_t>(args.Whole(2, 0, INT32_MAX));
               // The point may lie outside the picture, and negative values are accepted; only the
               // range of int is enforced.
               const int x = static_cast<int>(args.Whole(3, INT_MIN, INT_MAX));
               const int y = static_cast<int>(args.Whole(4, INT_MIN, INT_MAX));
               if (args.IsNone(5) != args.IsNone(6)) args.Refuse("give both canvas_width and canvas_height, or neither");
               int32_t canvasWidth = 0, canvasHeight = 0;
               if (args.IsNone(5)) {
                   // Written as a negated range so that NaN, which fails both comparisons, is
                   // refused too. It has to come before the cast to int below, which is undefined
                   // for NaN and for values outside int.
                   if (!(degrees >= -kTurnLimit && degrees <= kTurnLimit))
                       args.Refuse("degrees must be from -180 to 180, not " + args.Shown(0));
                   // The canvas is worked out for whole degrees only. 12.5 would be cut to 12 by
                   // the cast and the point placed in the canvas of another angle, so it is
                   // refused unless the canvas is given.
                   if (degrees != std::trunc(degrees))
                       args.Refuse("a turn by fractional degrees needs canvas_width and canvas_height");
                   std::tie(canvasWidth, canvasHeight) = CanvasOf(args, static_cast<int>(degrees), width, height);
               } else {
                   canvasWidth = static_cast<int32_t>(args.Whole(5, 0, INT32_MAX));
                   canvasHeight = static_cast<int32_t>(args.Whole(6, 0, INT32_MAX));
               }
               double outX = 0, outY = 0;
               KelRotatePoint(degrees, width, height, canvasWidth, canvasHeight, x, y, &outX, &outY);
               return py::make_tuple(outX, outY);
           });

    Define(m, "resize", {"picture", "width", "height", "method='median'", "*", "jobs=None"},
           "Fit-to-size downscale to width x height by block medians or block means (for colour the\n"
           "mean leaves key-colour pixels out); one side 0 or less fits into a square of the other." JOBS,
           [](const Arguments& args) {
               const InPicture picture = ReadPicture(args, 0);
               const int32_t width = ResizeSide(args, 1), height = ResizeSide(args, 2);
               const std::string method = args.Text(3);
               if (method != "median" && method != "mean")
                   args.Refuse("method must be 'median' or 'mean', not " + args.Shown(3));
               const KelBands bands = BandsOf(Jobs(args, 4));
               // This comes after all arguments have been read, so a wrong method or jobs value is
               // reported first even for an empty picture. It must stay ahead of the transform,
               // because ResizeTooLarge divides by the picture's sides.
               RefuseEmpty(args, picture, "resize");
               const bool mean = method == "mean";
               // resize and fit use the record form for results of every size; they have no
               // variant that writes straight into the returned array.
               return Transform(
                   args, picture,
                   [&](const InPicture& p, KelImage** out) {
                       // The mean of a grey picture is KelResizeMeanGrey's.
                       return KelResizeBands(&p.record, p.kind, mean ? KEL_RESIZE_MEAN : KEL_RESIZE_MEDIAN, width,
                                             height, &bands, out);
                   },
                   [&](KelStatus status) {
                       return status == KEL_TOO_LARGE ? ResizeTooLarge(picture.record.width, picture.record.height,
                                                                       width, height, picture.kind)
                                                      : std::string();
                   });
           });

    Define(m, "fit", {"picture", "width", "height", "method='median'", "*", "jobs=None"},
           "The picture scaled into a width x height box with its aspect ratio kept and no padding, by\n"
           "the block medians or block means of resize(); a side of 0 leaves that side free. The\n"
           "pixels are those of resize()'s fit into a square (one side 0) without its black margin;\n"
           "the size is fit_size()'s. A box larger than the picture enlarges it." JOBS,
           [](const Arguments& args) {
               const InPicture picture = ReadPicture(args, 0);
               const int32_t width = FitSide(args, 1), height = FitSide(args, 2);
               const std::string method = args.Text(3);
               if (method != "median" && method != "mean")
                   args.Refuse("method must be 'median' or 'mean', not " + args.Shown(3));
               // The box is checked before the core runs, so the explanation further down can read
               // a failed size calculation as a side that is too long.
               RefuseEmptyBox(args, width, height);
               const KelBands bands = BandsOf(Jobs(args, 4));
               RefuseEmpty(args, picture, "fit");
               const KelResizeMethod chosen = method == "mean" ? KEL_RESIZE_MEAN : KEL_RESIZE_MEDIAN;
               return Transform(
                   args, picture,
                   [&](const InPicture& p, KelImage** out) {
                       return KelResizeFitBands(&p.record, p.kind, chosen, width, height, &bands, out);
                   },
                   [&](KelStatus status) {
                       return status == KEL_TOO_LARGE ? FitTooLarge(picture.record.width, picture.record.height, width,
                                                                    height, picture.kind)
                                                      : std::string();
                   });
           });

    Define(m, "fit_size", {"width", "height", "box_width", "box_height"},
           "(width, height) of fit() of a width x height picture into box_width x box_height: the box's\n"
           "side along the picture's longer side, or, where the box's other side binds first, the least\n"
           "that reaches it; the other side rounded down, at least 1.",
           [](const Arguments& args) {
               // The picture's sides start at 1 here, where rotated_canvas_size accepts 0: a scale
               // cannot be taken from an empty picture, and fit refuses one as well.
               const auto width = static_cast<int32_t>(args.Whole(0, 1, INT32_MAX));
               const auto height = static_cast<int32_t>(args.Whole(1, 1, INT32_MAX));
               const int32_t boxWidth = FitSide(args, 2), boxHeight = FitSide(args, 3);
               RefuseEmptyBox(args, boxWidth, boxHeight);
               int32_t fitWidth = 0, fitHeight = 0;
               const KelStatus status = KelFitSize(width, height, boxWidth, boxHeight, &fitWidth, &fitHeight);
               // With the sides at least 1 and the box not empty, a failure left at this point is
               // reported as a side beyond int32. The 2^24 side limit and the byte limit of fit
               // are not applied, so a size returned here may still be refused by fit itself.
               if (status != KEL_OK)
                   Fail(args, status, "too large: the " + Size(width, height) + " picture fitted into " +
                                          Size(boxWidth, boxHeight) + " has a side over " +
                                          std::to_string(INT32_MAX) + " pixels");
               return py::make_tuple(fitWidth, fitHeight);
           });

    // The remaining functions are added to the same module while the options above are still in
    // force and after the translator for Failure has been registered.
    RegisterFormats(m);
    RegisterLayouts(m);
    RegisterCapture(m);
}
