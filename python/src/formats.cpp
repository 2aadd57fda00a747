// Picture files for the module: load, load_info and save, over the
// toolkit's formats (KelFormats.h): PBM, PGM, PPM (plain or binary, any
// maximum value), PAM and, where the library has them, PNG (libspng) and
// JPEG (libturbojpeg); saving through the toolkit's safe writer.
#include "Module.h"

#include <kelimage/KelFormats.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

namespace kelpy {
namespace {

// A failure of a formats call: a system failure by its status and errno,
// any other by the status text and the reason the library gave.
void CheckFormat(KelStatus status, const std::string& name, const KelPictureInfo& info) {
    // Both the success case and each failure pass through here, so callers can call it
    // unconditionally once the GIL is back.
    if (status == KEL_OK) return;
    // These three statuses carry errno and leave the text empty. Raise then builds an OSError from
    // the errno, and info.reason is not used on this path.
    if (status == KEL_CANNOT_OPEN || status == KEL_CANNOT_READ || status == KEL_CANNOT_WRITE)
        throw Failure(status, name, info.savedErrno);
    std::string text = KelStatusText(status);
    // The reason is added only when there is one and it says more than the status text, so a
    // message never reads "X: X". With status text "invalid argument" and reason "no rows" the
    // result is "invalid argument: no rows".
    if (info.reason[0] != '\0' && text != info.reason) text += std::string(": ") + info.reason;
    throw Failure(status, name, 0, text);
}

// A directory opens and then fails to read; the system's own reason is the
// better one.
void RefuseDirectory(const std::string& path) {
    // stat follows links, so a link to a directory is refused too. When stat itself fails nothing
    // is thrown here, and the call that opens the file reports the problem. Callers run this with
    // the GIL released, which is fine because Failure holds no Python object.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw Failure(KEL_CANNOT_READ, path, EISDIR);
}

std::string Lower(std::string text) {
    // tolower is defined only for EOF and unsigned char values, so a negative char from a
    // non-ASCII byte has to be converted first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

py::array Load(const py::object& source) {
    const KelDecodeOptions options = KelDefaultDecodeOptions();
    KelImage* image = nullptr;
    KelPictureInfo info{};
    KelStatus status;
    std::string name;
    // The buffer test comes first, so a bytes object is taken as picture content here, although
    // FsPath would accept bytes as a path.
    if (PyObject_CheckBuffer(source.ptr()) && !py::isinstance<py::str>(source)) {
        // The buffer_info holds the exporter's memory while the decoder runs. It is declared
        // before the GIL guard, so it is destroyed after it, when the GIL is held again and the
        // view can be given back to Python.
        py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(source).request();
        // `size` counts items and is passed on as a byte count, which agrees only for items of one
        // byte. An empty buffer passes with any item size, as there is nothing to miscount.
        if (bytes.itemsize != 1 && bytes.size != 0) BadArgument("load() takes bytes, not a buffer of wider items");
        // Stands where a path would in messages, as in "<bytes>: text".
        name = "<bytes>";
        py::gil_scoped_release release;
        status = KelDecodeMemory(bytes.ptr, static_cast<size_t>(bytes.size), &options, &image, &info);
    } else {
        name = FsPath(source);
        py::gil_scoped_release release;
        // A throw from here unwinds through the guard, which takes the GIL back before the
        // exception reaches pybind11.
        RefuseDirectory(name);
        status = KelDecodePath(name.c_str(), &options, &image, &info);
    }
    // The record gets its owner before CheckFormat can throw, so an error cannot leave it unowned.
    // The kind matters only after a successful decode, when info has been filled in.
    kelimage::Image picture(image, info.kind == KEL_COLOUR ? kelimage::Kind::Colour : kelimage::Kind::Grey);
    CheckFormat(status, name, info);
    return ToArray(std::move(picture));
}

py::dict LoadInfo(const py::object& path) {
    const std::string name = FsPath(path);
    const KelDecodeOptions options = KelDefaultDecodeOptions();
    KelPictureInfo info{};
    // Declared outside the block so that it outlives the GIL guard: the dict below and any
    // exception are made with the GIL held.
    KelStatus status;
    {
        py::gil_scoped_release release;
        RefuseDirectory(name);
        status = KelReadHeaderPath(name.c_str(), &options, &info);
    }
    CheckFormat(status, name, info);
    py::dict result;
    // Lowered the same way as in ChosenFormat, so the name of a format that save() writes can be
    // passed back as its `format`.
    result["format"] = Lower(KelFormatName(info.format));
    result["width"] = info.width;
    result["height"] = info.height;
    result["maxval"] = info.maxval;
    result["kind"] = info.kind == KEL_COLOUR ? "colour" : "grey";
    result["alpha"] = info.alphaDropped;
    return result;
}

// The format `name` (or, when empty, the path's extension) names.
KelFormat ChosenFormat(const std::string& name, const std::string& path) {
    // An empty name means that the path decides. Save passes one for None, and an empty string
    // given by the caller has the same effect.
    if (name.empty()) {
        const KelFormat format = KelFormatFromName(path.c_str());
        // PBM is recognised by its extension but is not among the formats written, so it is
        // refused together with unknown extensions.
        if (format == KEL_FORMAT_UNKNOWN || format == KEL_FORMAT_PBM)
            BadArgument(path + ": no format given and the name has no extension this library writes "
                               "(.pgm, .ppm, .pnm, .pam, .png, .jpg, .jpeg)");
        return format;
    }
    if (name == "jpg") return KEL_FORMAT_JPEG;
    // `name` must already be lower case, which Save sees to. PBM is left out of the list, so "pbm"
    // ends in the error below. BadArgument does not return, hence no return after the loop.
    for (KelFormat format : {KEL_FORMAT_PGM, KEL_FORMAT_PPM, KEL_FORMAT_PNM, KEL_FORMAT_PAM, KEL_FORMAT_PNG, KEL_FORMAT_JPEG})
        if (Lower(KelFormatName(format)) == name) return format;
    BadArgument(path + ": unknown format '" + name + "' (use pgm, ppm, pnm, pam, png or jpeg)");
}

// Format, library support and quality are settled before the picture is read, and the picture is
// checked before KelEncodePath is called, so a bad argument never gets as far as the output file.
void Save(const py::object& picture, const py::object& path, py::object format, py::object quality) {
    const std::string name = FsPath(path);
    const KelFormat chosen = ChosenFormat(format.is_none() ? "" : Lower(py::str(format)), name);
    // KelFormatsBuilt has one bit for each format, at the position of its KelFormat value. Testing
    // it here allows a message that names the absent library.
    if (chosen == KEL_FORMAT_PNG && (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) == 0)
        BadArgument(name + ": this build writes no PNG (built without libspng)");
    if (chosen == KEL_FORMAT_JPEG && (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) == 0)
        BadArgument(name + ": this build writes no JPEG (built without libturbojpeg)");
    KelEncodeOptions options = KelDefaultEncodeOptions();
    if (!quality.is_none()) {
        // A quality given for another format is an error rather than ignored, even if it lies
        // within 1 to 100.
        if (chosen != KEL_FORMAT_JPEG)
            BadArgument(name + ": quality does not apply to format " + Lower(KelFormatName(chosen)));
        // Python's bool is a subclass of int, so without the second test True would be taken as
        // quality 1.
        if (!py::isinstance<py::int_>(quality) || py::isinstance<py::bool_>(quality))
            BadArgument(name + ": quality must be a whole number from 1 to 100");
        const long value = quality.cast<long>();
        if (value < 1 || value > 100) BadArgument(name + ": quality must be from 1 to 100, not " + std::to_string(value));
        options.jpegQuality = static_cast<int>(value);
    }
    // Needs the GIL, so it comes before the release. `in` stays alive through the encoding and
    // with it the memory that its record points to.
    InPicture in = ReadPicture(picture);
    KelPictureInfo report{};
    KelStatus status;
    {
        py::gil_scoped_release release;
        status = KelEncodePath(name.c_str(), &in.record, in.kind, chosen, &options, &report);
    }
    CheckFormat(status, name, report);
}

}  // namespace

void RegisterFormats(py::module_& m) {
    // The same bits that Save tests, so Python code can find out beforehand whether a PNG or JPEG
    // save would be refused.
    m.attr("HAVE_PNG") = (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0;
    m.attr("HAVE_JPEG") = (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) != 0;
    m.def("load", &Load, py::arg("source"),
          "The picture in a file (a path) or in memory (bytes or any buffer) as a uint8 array:\n"
          "H x W for grey, H x W x 3 for colour. Reads PBM, PGM and PPM (plain or binary, any\n"
          "maximum value, scaled to 8 bits), PAM, PNG (alpha dropped) and JPEG, known by their\n"
          "content.");
    m.def("load_info", &LoadInfo, py::arg("path"),
          "The header of a picture file alone, as a dict: format, width, height, maxval, kind\n"
          "(\"grey\" or \"colour\") and alpha. Reads no pixel data.");
    m.def("save", &Save, py::arg("picture"), py::arg("path"), py::arg("format") = py::none(),
          py::arg("quality") = py::none(),
          "Writes the picture in the format named by `format` or else by the path's extension\n"
          "(pgm, ppm, pam, png, jpeg or jpg; pnm: the picture's own kind) through the toolkit's\n"
          "safe writer: nothing stands under the path until the file is complete, a replaced file\n"
          "keeps its mode and a link keeps pointing where it pointed. `quality` (1 to 100, default\n"
          "90: 4:4:4 sampling from 90 up, 4:2:0 below) is for JPEG only.");
}

}  // namespace kelpy
