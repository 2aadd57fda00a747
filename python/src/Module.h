// What the parts of the _kelimage module share: failures that become Python
// exceptions, functions that bind and read their own arguments (Define,
// Arguments), pictures in (numpy arrays viewed as KelImage records) and
// pictures out (records handed to numpy without a copy).
#ifndef KELIMAGE_PYTHON_MODULE_H
#define KELIMAGE_PYTHON_MODULE_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <kelimage/Image.h>
#include <kelimage/KelImageCore.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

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

// Throws a Failure for a status other than KEL_OK.
void Check(KelStatus status, const std::string& file = {}, int savedErrno = 0);

void RegisterFailures(py::module_& m);

// A function's parameters as its def line lists them: "name" for one that
// must be given, "name=default" (a Python literal) for one that may be left
// out; "*" before the parameters that are given by keyword only.
class Parameters {
public:
    Parameters(const char* function, std::initializer_list<const char*> parameters);
    // "name(a, b='x')\n--\n\n": the start of a docstring from which Python
    // takes the function's __text_signature__ (help() and inspect show it).
    std::string TextSignature() const;

private:
    friend class Arguments;
    std::string function_;
    std::vector<std::string> names_;
    std::vector<std::string> specs_;
    std::vector<py::object> defaults_;  // null where the parameter must be given
    size_t required_ = 0;
    size_t positional_ = SIZE_MAX;  // parameters that may be given by position
};

// One call's arguments bound to the parameters by position and by keyword,
// as Python binds a def's: a missing, unknown or repeated argument is a
// TypeError worded as Python words it. The readers refuse a value of the
// wrong type with a TypeError and one out of range with a ValueError, each
// one line "name(): what must be ..., not ..." that never shows more of a
// value than a short scalar (not an array, not a long string).
class Arguments {
public:
    Arguments(const Parameters& parameters, const py::args& args, const py::kwargs& kwargs);

    const py::object& operator[](size_t i) const { return values_[i]; }
    const std::string& Name(size_t i) const { return parameters_.names_[i]; }
    bool IsNone(size_t i) const { return values_[i].is_none(); }
    // "name(): ", which every message of the function starts with.
    std::string Prefix() const { return parameters_.function_ + "(): "; }
    // The value as a message shows it: a short scalar by its repr, anything
    // else by its type ("a list", "a numpy.ndarray").
    std::string Shown(size_t i) const;

    // An int (or a numpy integer), not a bool; beyond long long it is
    // saturated (Shown gives the value itself).
    long long Whole(size_t i) const;
    // As Whole, and from `low` to `high`.
    long long Whole(size_t i, long long low, long long high) const;
    // An int or a float (or a numpy number), not a bool.
    double Real(size_t i) const;
    // A str, as UTF-8.
    std::string Text(size_t i) const;
    // A path (str, bytes or os.PathLike) as the file system's bytes.
    std::string Path(size_t i) const;

    // ValueError "name(): reason".
    [[noreturn]] void Refuse(const std::string& reason) const;
    // TypeError "name(): parameter must be `wanted`, not <the value>".
    [[noreturn]] void WrongType(size_t i, const std::string& wanted) const;

private:
    const Parameters& parameters_;
    std::vector<py::object> values_;
};

// Defines `function` in `m` with `parameters`, taking any arguments and
// binding them itself, so that no call can end in pybind11's overload
// failure, whose message prints every argument (a whole array). `body`
// takes the bound Arguments.
template <typename Body>
void Define(py::module_& m, const char* function, std::initializer_list<const char*> parameters, const char* doc,
            Body body) {
    auto bound = std::make_shared<const Parameters>(function, parameters);
    const std::string text = bound->TextSignature() + doc;
    m.def(
        function,
        [bound, body](const py::args& args, const py::kwargs& kwargs) { return body(Arguments(*bound, args, kwargs)); },
        text.c_str());
}

// Argument `i` as the threads an operation fills its result on: None for
// KelDefaultJobs() (the CPUs the process may use, or KELIMAGE_JOBS where it
// is a count; a ValueError naming KELIMAGE_JOBS where it is set to anything
// else, as default_jobs() has it), else a whole number from 1 (the calling
// thread alone) to KEL_MOST_JOBS.
int Jobs(const Arguments& args, size_t i);
// KelBands of `jobs` threads and the operation's own bands.
KelBands BandsOf(int jobs);
// band(first, count) for the rows 0 .. rows - 1 in bands of `bandRows`
// (the last one shorter), on up to `jobs` threads: the calling thread and
// the toolkit's kept ones (KelWorkers.h), each taking the next band in
// turn. Call it with the GIL released; band() must not throw and is
// called from several threads at once. False when a band returned false
// (the bands after it may not have run).
bool RunRows(int jobs, int rows, int bandRows, const std::function<bool(int, int)>& band);

// A picture passed in: any uint8 array of H x W (grey) or H x W x 3
// (colour), viewed in place when C-contiguous, else copied once; with
// `sixteenBit` a uint16 array too (kind KEL_GREY16 or KEL_COLOUR16, native
// byte order). `record` points into `array`, which keeps the memory alive;
// the core only reads it.
struct InPicture {
    py::array array;
    KelImage record{};
    KelKind kind = KEL_GREY;
};
// Argument `i` as a picture: TypeError unless a numpy array, ValueError for
// another dtype or shape and for a raster over INT32_MAX bytes.
// A uint16 array where sixteenBit is false: ValueError saying that the
// function works on 8-bit samples.
InPicture ReadPicture(const Arguments& args, size_t i, bool sixteenBit = false);

// The picture as an H x W or H x W x 3 uint8 array (uint16 for a 16-bit
// record) that owns its record: the array's base is a capsule that frees
// the record when the array goes.
py::array ToArray(kelimage::Image image);

// Results of this many bytes or more are written straight into their
// arrays (ResultArray), which keeps their buffers for later results.
constexpr size_t kLargeResult = size_t{16} << 20;

// A new H x W (channels 1) or H x W x 3 array, uint8 or (wide) uint16, for
// a result written straight into it (*data, null for an empty picture); a
// large one on a buffer kept from an earlier result of about its size
// where there is one (see pool.cpp). MemoryError when there is no memory.
py::array ResultArray(bool wide, int32_t width, int32_t height, int channels, unsigned char** data);

// An Image of a record the library made (kelimage::Image::Adopt), or its
// failure thrown.
kelimage::Image Adopted(KelImage* record, kelimage::Kind kind);

// The bytes of a buffer argument (bytes, bytearray, memoryview, an array),
// viewed in place when C-contiguous, else copied once. With `oneByteItems`
// a buffer of wider items is refused.
class BufferBytes {
public:
    // Whether argument `i` is a buffer at all (a str is not).
    static bool Is(const Arguments& args, size_t i);
    BufferBytes(const Arguments& args, size_t i, bool oneByteItems);
    ~BufferBytes();
    BufferBytes(const BufferBytes&) = delete;
    BufferBytes& operator=(const BufferBytes&) = delete;
    const void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    Py_buffer view_{};
    std::string copy_;
    const void* data_ = nullptr;
    size_t size_ = 0;
};

// A path (str, bytes or os.PathLike) as the file system's bytes; TypeError
// for anything else, ValueError for a name with a NUL byte.
std::string FsPath(const py::object& path);

// Whether Sha256Hex takes digests (the module was built with OpenSSL's
// libcrypto).
bool HaveSha256();
// Appends (name, the SHA-256 of the bytes in lowercase hex) to `into`
// under `lock` and returns true; false, with nothing appended, where the
// module has no SHA-256 of its own or the digest failed. Needs no GIL.
bool Sha256Hex(const unsigned char* bytes, size_t size, std::vector<std::pair<std::string, std::string>>* into,
               std::mutex* lock, const char* name);

// The module's parts.
void RegisterFormats(py::module_& m);
void RegisterLayouts(py::module_& m);
void RegisterCapture(py::module_& m);

}  // namespace kelpy

#endif  // KELIMAGE_PYTHON_MODULE_H
