// What the parts of the _kelimage module share: failures that become Python
// exceptions, pictures in (numpy arrays viewed as KelImage records) and
// pictures out (records handed to numpy without a copy).
#ifndef KELIMAGE_PYTHON_MODULE_H
#define KELIMAGE_PYTHON_MODULE_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <kelimage/Image.h>
#include <kelimage/KelImageCore.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelpy {

namespace py = pybind11;

// A failure of the library or of an argument. Thrown anywhere, also with
// the GIL released; the translator registered by RegisterFailures raises
// it in Python once the GIL is held again:
//   KEL_NO_MEMORY                              MemoryError
//   KEL_CANNOT_OPEN / READ / WRITE with errno  OSError(errno, text, file)
//   any other status                           ValueError("file: text")
struct Failure : std::exception {
    KelStatus status;
    int savedErrno;   // 0 when the system said nothing
    std::string file;  // the file it concerns; empty for none
    std::string text;  // the reason; empty: KelStatusText(status)
    Failure(KelStatus s, std::string f, int e = 0, std::string t = {})
        : status(s), savedErrno(e), file(std::move(f)), text(std::move(t)) {}
    const char* what() const noexcept override { return "kelimage failure"; }
};

// ValueError with `text`.
[[noreturn]] void BadArgument(const std::string& text);
// Throws a Failure for a status other than KEL_OK.
void Check(KelStatus status, const std::string& file = {}, int savedErrno = 0);

void RegisterFailures(py::module_& m);

// A picture passed in: any uint8 array of H x W (grey) or H x W x 3
// (colour), viewed in place when C-contiguous, else copied once. `record`
// points into `array`, which keeps the memory alive; the core only reads it.
struct InPicture {
    py::array array;
    KelImage record{};
    KelKind kind = KEL_GREY;
};
InPicture ReadPicture(const py::object& object);

// The picture as an H x W or H x W x 3 uint8 array that owns its record:
// the array's base is a capsule that frees the record when the array goes.
py::array ToArray(kelimage::Image image);

// Path arguments (str, bytes or os.PathLike) as the file system's bytes.
std::string FsPath(const py::object& path);

// The module's parts.
void RegisterFormats(py::module_& m);
void RegisterLayouts(py::module_& m);
void RegisterCapture(py::module_& m);

}  // namespace kelpy

#endif  // KELIMAGE_PYTHON_MODULE_H
