// Arguments as the module's functions take them: bound by position and by
// keyword as Python binds a def's, and read with one-line messages that name
// the function and the parameter.
#include "Module.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace kelpy {
namespace {

// The longest repr a message shows; a longer value is named by its type.
constexpr size_t kShownChars = 40;

// The article follows the first letter alone: "int" gives "an int", "numpy.ndarray" gives "a
// numpy.ndarray". The test for an empty noun comes first because strchr also finds the terminating
// NUL, which would count as a vowel.
std::string WithArticle(const std::string& noun) {
    const bool vowel = !noun.empty() && std::strchr("aeiou", std::tolower(static_cast<unsigned char>(noun[0])));
    return (vowel ? "an " : "a ") + noun;
}

// Types from builtins go by their bare name ("list"); others carry their module, as in
// "numpy.ndarray", so that two classes of one name can be told apart in a message.
std::string TypeName(const py::handle& value) {
    const py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    const std::string module = py::str(type.attr("__module__"));
    const std::string name = py::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

bool IsBool(PyObject* value) {
    // numpy.bool_ has __index__ too, but True is no count of pixels.
    return PyBool_Check(value) || std::strncmp(Py_TYPE(value)->tp_name, "numpy.bool", 10) == 0;
}

// An int, or a scalar with __index__ (numpy's integers); not an array,
// although numpy's arrays have __index__ too.
bool IsWhole(PyObject* value) {
    return !IsBool(value) && !PyFloat_Check(value) && !py::isinstance<py::array>(value) &&
           (PyLong_Check(value) || PyIndex_Check(value));
}

// The int of a value IsWhole took; TypeError (`refuse`) when its __index__
// fails.
template <typename Refuse>
py::object IndexOf(PyObject* value, Refuse refuse) {
    // `refuse` has to throw, since the code after it would hand back a null object. The pending
    // Python error is cleared before it runs because building the message calls into Python again.
    // An exception other than TypeError from __index__ goes to the caller unchanged.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value));
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse();
    }
    return index;
}

// Tried in this order: ints by value or bit count, long strings and bytes by length, short scalars
// by repr, and whatever is left by type. A str of 300 characters gives "a str of 300 characters",
// [1, 2] gives "a list", and 2**200 gives "an int of 201 bits".
std::string Describe(const py::handle& value) {
    PyObject* v = value.ptr();
    try {
        if (PyLong_Check(v) && !PyBool_Check(v)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow == 0) return std::to_string(x);
            // Python refuses to print ints of thousands of digits.
            const long long bits = value.attr("bit_length")().cast<long long>();
            // An int under 128 bits has at most 39 digits, so with a minus sign it still fits the
            // 40 characters of kShownChars.
            if (bits < 128) return py::str(value);
            return "an int of " + std::to_string(bits) + " bits";
        }
        if (PyUnicode_Check(v) && PyUnicode_GetLength(v) > static_cast<Py_ssize_t>(kShownChars))
            return "a str of " + std::to_string(PyUnicode_GetLength(v)) + " characters";
        if (PyBytes_Check(v) && PyBytes_GET_SIZE(v) > static_cast<Py_ssize_t>(kShownChars))
            return "a bytes object of " + std::to_string(PyBytes_GET_SIZE(v)) + " bytes";
        const bool scalar = v == Py_None || PyBool_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) ||
                            PyUnicode_Check(v) || PyBytes_Check(v) ||
                            py::isinstance(value, py::module_::import("numpy").attr("generic"));
        // The length is tested again on the repr, which adds quotes and escapes: a plain str of 40
        // characters passes the test above, but its repr has 42, so it is named as "a str".
        if (scalar) {
            const std::string shown = py::repr(value);
            if (shown.size() <= kShownChars) return shown;
        }
    } catch (const py::error_already_set&) {
        // A value whose repr fails is named by its type.
    }
    return WithArticle(TypeName(value));
}

std::string Count(size_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': the lists of Python's own messages.
std::string NameList(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

}  // namespace

// Turns the parameter list into parallel vectors, one entry a parameter. {"a", "*", "b='x'"} gives
// the names a and b, required_ 1, positional_ 1 and the defaults null and 'x'. A default is
// evaluated once here and the same object then serves the calls that leave it out.
Parameters::Parameters(const char* function, std::initializer_list<const char*> parameters) : function_(function) {
    py::object literal = py::module_::import("ast").attr("literal_eval");
    for (const char* parameter : parameters) {
        const std::string spec = parameter;
        if (spec == "*") {
            // "*" is no parameter of its own: it only fixes how many of the names listed so far
            // may be given by position.
            positional_ = names_.size();
            continue;
        }
        const size_t equals = spec.find('=');
        specs_.push_back(spec);
        names_.push_back(spec.substr(0, equals));
        if (equals == std::string::npos) {
            // Required parameters must come first, because Arguments tells them from optional ones
            // by index alone (i < required_).
            if (!defaults_.empty() && defaults_.back())
                py::pybind11_fail(function_ + ": a parameter without a default after one with a default");
            defaults_.emplace_back();
            ++required_;
        } else {
            defaults_.push_back(literal(spec.substr(equals + 1)));
        }
    }
    // Without a "*" positional_ is still SIZE_MAX; it becomes the number of names, which Arguments
    // compares with the count given and prints in its message.
    if (positional_ > names_.size()) positional_ = names_.size();
}

// Joins the specs, not the names, so that defaults show: "f(a, *, b='x')". Where there is no "*",
// positional_ equals the number of specs and the marker is never written.
std::string Parameters::TextSignature() const {
    std::string text = function_ + "(";
    for (size_t i = 0; i < specs_.size(); ++i)
        text += (i ? ", " : "") + (i == positional_ ? "*, " : std::string()) + specs_[i];
    return text + ")\n--\n\n";
}

// A null entry in values_ means "not given yet"; the check for repeated arguments and the filling
// of defaults both rest on it. The Parameters are held by reference and must outlive this object,
// which the shared_ptr captured in Define sees to.
Arguments::Arguments(const Parameters& parameters, const py::args& args, const py::kwargs& kwargs)
    : parameters_(parameters), values_(parameters.names_.size()) {
    const std::string& function = parameters.function_;
    const size_t count = parameters.positional_;
    const size_t given = args.size();
    if (given > count) {
        // With one required parameter of three and four values given, this reads "takes from 1 to
        // 3 positional arguments but 4 were given".
        const std::string takes = parameters.required_ == count ? std::to_string(count)
                                                                : "from " + std::to_string(parameters.required_) +
                                                                      " to " + std::to_string(count);
        throw py::type_error(function + "() takes " + takes + " positional argument" + (count == 1 ? "" : "s") +
                             " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < given; ++i) values_[i] = args[i];
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first);
        const auto at = std::find(parameters.names_.begin(), parameters.names_.end(), key);
        if (at == parameters.names_.end())
            throw py::type_error(function + "() got an unexpected keyword argument '" + key + "'");
        py::object& value = values_[static_cast<size_t>(at - parameters.names_.begin())];
        if (value) throw py::type_error(function + "() got multiple values for argument '" + key + "'");
        value = py::reinterpret_borrow<py::object>(item.second);
    }
    // Missing names are collected before anything is thrown, so that one message lists them
    // together.
    std::vector<std::string> missing;
    for (size_t i = 0; i < values_.size(); ++i) {
        if (values_[i]) continue;
        if (i < parameters.required_)
            missing.push_back(parameters.names_[i]);
        else
            values_[i] = parameters.defaults_[i];
    }
    if (!missing.empty())
        throw py::type_error(function + "() missing " + Count(missing.size(), "required positional argument") + ": " +
                             NameList(missing));
}

std::string Arguments::Shown(size_t i) const { return Describe(values_[i]); }

// The Failure carries no file and no errno, so the translator has only the text to show, as a
// ValueError.
void Arguments::Refuse(const std::string& reason) const { throw Failure(KEL_BAD_ARGUMENT, {}, 0, Prefix() + reason); }

void Arguments::WrongType(size_t i, const std::string& wanted) const {
    throw py::type_error(Prefix() + Name(i) + " must be " + wanted + ", not " + Shown(i));
}

// `refuse` throws, so nothing below runs for a value of the wrong type. Saturation turns 10**30
// into LLONG_MAX.
long long Arguments::Whole(size_t i) const {
    PyObject* value = values_[i].ptr();
    const auto refuse = [&] { WrongType(i, "a whole number"); };
    if (!IsWhole(value)) refuse();
    const py::object index = IndexOf(value, refuse);
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// A saturated value fails a narrower range, while the message still shows the original: for 1 to
// 64, 10**30 is refused with its own digits, not those of LLONG_MAX.
long long Arguments::Whole(size_t i, long long low, long long high) const {
    const long long x = Whole(i);
    if (x < low || x > high)
        Refuse(Name(i) + " must be from " + std::to_string(low) + " to " + std::to_string(high) + ", not " + Shown(i));
    return x;
}

// Bools are turned away first, since Python counts them as ints. Floats and their subclasses,
// numpy.float64 among them, are read directly; whole numbers go through __index__, and the rest
// must be registered as numbers.Real.
double Arguments::Real(size_t i) const {
    PyObject* value = values_[i].ptr();
    if (IsBool(value)) WrongType(i, "a number");
    if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
    if (IsWhole(value)) {
        const py::object index = IndexOf(value, [&] { WrongType(i, "a number"); });
        const double x = PyLong_AsDouble(index.ptr());
        // -1.0 is also a legal result, so the error indicator decides. It is cleared before
        // Refuse, which calls Python to describe the value: 10**400 is shown as "an int of 1329
        // bits".
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            Refuse(Name(i) + " is beyond the range of a float: " + Shown(i));
        }
        return x;
    }
    // numpy's float32 and the like, and fractions.Fraction.
    if (!py::isinstance(values_[i], py::module_::import("numbers").attr("Real"))) WrongType(i, "a number");
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

std::string Arguments::Text(size_t i) const {
    PyObject* value = values_[i].ptr();
    if (!PyUnicode_Check(value)) WrongType(i, "a str");
    Py_ssize_t size = 0;
    // The size comes from Python rather than from strlen, so a NUL inside the text is kept.
    if (const char* text = PyUnicode_AsUTF8AndSize(value, &size)) return std::string(text, static_cast<size_t>(size));
    // Lone surrogates: no name this module knows, shown escaped.
    PyErr_Clear();
    const py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value, "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The conversion gives a str or bytes. A str is encoded as the file system wants it, while bytes
// are taken as they are.
std::string Arguments::Path(size_t i) const {
    py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(values_[i].ptr()));
    if (!path) {
        PyErr_Clear();
        WrongType(i, "a str, bytes or os.PathLike");
    }
    if (PyUnicode_Check(path.ptr())) {
        path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!path) throw py::error_already_set();
    }
    std::string bytes(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    // The C calls would stop at the first NUL and open another file.
    if (bytes.find('\0') != std::string::npos) Refuse(Name(i) + " has an embedded null byte");
    return bytes;
}

// The same conversion as Arguments::Path for callers without bound Arguments; Python's own
// exceptions come through because there is no parameter to name.
std::string FsPath(const py::object& given) {
    py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(given.ptr()));
    if (!path) throw py::error_already_set();
    if (PyUnicode_Check(path.ptr())) {
        path = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!path) throw py::error_already_set();
    }
    std::string bytes(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    if (bytes.find('\0') != std::string::npos) throw py::value_error("the path has an embedded null byte");
    return bytes;
}

bool BufferBytes::Is(const Arguments& args, size_t i) {
    PyObject* value = args[i].ptr();
    return PyObject_CheckBuffer(value) && !PyUnicode_Check(value);
}

BufferBytes::BufferBytes(const Arguments& args, size_t i, bool oneByteItems) {
    if (!Is(args, i)) args.WrongType(i, "bytes or a buffer");
    // The request accepts read-only and strided buffers, so a slice with a step gets as far as the
    // copy below instead of being refused by its exporter.
    if (PyObject_GetBuffer(args[i].ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
    try {
        // An empty buffer passes whatever its item size, since it has no items to misread.
        if (oneByteItems && view_.itemsize != 1 && view_.len != 0)
            args.Refuse(args.Name(i) + " must be a buffer of bytes, not of " + std::to_string(view_.itemsize) +
                        "-byte items");
        size_ = static_cast<size_t>(view_.len);
        if (PyBuffer_IsContiguous(&view_, 'C')) {
            // The pointer leads into the exporter's own memory. The view stays held until the
            // destructor, which keeps that memory alive and stops a bytearray from being resized
            // meanwhile.
            data_ = view_.buf;
            return;
        }
        copy_.resize(size_);
        if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0) throw py::error_already_set();
        data_ = copy_.data();
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        PyBuffer_Release(&view_);
        throw;
    }
}

BufferBytes::~BufferBytes() { PyBuffer_Release(&view_); }

}  // namespace kelpy
