// Picture files for the module: load, load_info and save, over the core's
// binary PGM / PPM reader and writer. The one place that knows which file
// formats this build reads and writes.
#include "Module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelpy {
namespace {

// A directory opens and then fails to read, which the reader reports as a
// wrong format; the system's own reason is the better one.
void RefuseDirectory(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) throw Failure(KEL_CANNOT_READ, path, EISDIR);
}

py::array Load(const py::object& source) {
    KelLoadOptions options = KelDefaultLoadOptions();
    KelImage* image = nullptr;
    KelKind kind = KEL_ANY_KIND;
    KelStatus status;
    int savedErrno = 0;
    std::string name;
    if (PyObject_CheckBuffer(source.ptr()) && !py::isinstance<py::str>(source)) {
        py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(source).request();
        if (bytes.itemsize != 1 && bytes.size != 0) BadArgument("load() takes bytes, not a buffer of wider items");
        name = "<bytes>";
        py::gil_scoped_release release;
        status = KelLoadMemory(bytes.ptr, static_cast<size_t>(bytes.size), &options, &image, &kind);
    } else {
        name = FsPath(source);
        py::gil_scoped_release release;
        RefuseDirectory(name);
        status = KelLoadPath(name.c_str(), &options, &image, &kind, &savedErrno);
    }
    kelimage::Image picture(image, kind == KEL_COLOUR ? kelimage::Kind::Colour : kelimage::Kind::Grey);
    Check(status, name, savedErrno);
    return ToArray(std::move(picture));
}

// The header fields of a binary PGM or PPM, read by the rules of
// LoadKelImagePGM (KelImage.h): the magic's first two characters, then
// width, height and maximum value, each after whitespace and comments.
class HeaderReader {
public:
    explicit HeaderReader(FILE* file) : file_(file) {}
    int Next() {
        const int c = std::getc(file_);
        if (c == EOF && std::ferror(file_)) readError_ = errno;
        return c;
    }
    static bool Space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
    // Whitespace and comments before a field; the field's first character.
    int FieldStart() {
        for (int c = Next();; c = Next()) {
            if (c == '#') {
                while (c != '\n' && c != EOF) c = Next();
                if (c == EOF) return EOF;
            } else if (!Space(c)) {
                return c;
            }
        }
    }
    // A decimal integer with an optional sign, after whitespace and
    // comments; false when there is none or it is beyond int32 range.
    bool Integer(long long* value) {
        int c = FieldStart();
        bool negative = false;
        if (c == '+' || c == '-') {
            negative = c == '-';
            c = Next();
        }
        if (c < '0' || c > '9') return false;
        long long v = 0;
        for (; c >= '0' && c <= '9'; c = Next()) {
            v = v * 10 + (c - '0');
            if (v > INT32_MAX + 1LL) return false;
        }
        std::ungetc(c, file_);
        *value = negative ? -v : v;
        return true;
    }
    int readError() const { return readError_; }

private:
    FILE* file_;
    int readError_ = 0;
};

py::dict LoadInfo(const py::object& path) {
    const std::string name = FsPath(path);
    long long width = 0, height = 0, maxval = 0;
    char magic[2] = {0, 0};
    KelStatus status = KEL_OK;
    int savedErrno = 0;
    {
        py::gil_scoped_release release;
        RefuseDirectory(name);
        FILE* file = std::fopen(name.c_str(), "rb");
        if (file == nullptr) throw Failure(KEL_CANNOT_OPEN, name, errno);
        HeaderReader reader(file);
        int c = reader.Next();
        for (int i = 0; i < 65536 && HeaderReader::Space(c); ++i) c = reader.Next();
        magic[0] = static_cast<char>(c);
        magic[1] = static_cast<char>(reader.Next());
        if (magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
            status = KEL_BAD_FORMAT;
        } else {
            c = reader.Next();
            for (int i = 0; i < 65536 && c != EOF && !HeaderReader::Space(c); ++i) c = reader.Next();
            std::ungetc(c, file);
            if (!reader.Integer(&width) || !reader.Integer(&height) || !reader.Integer(&maxval) || width < 0 || height < 0 || width > INT32_MAX ||
                height > INT32_MAX || maxval < 1 || maxval > 255)
                status = KEL_BAD_FORMAT;
        }
        if (status != KEL_OK && reader.readError() != 0) {
            status = KEL_CANNOT_READ;
            savedErrno = reader.readError();
        }
        std::fclose(file);
    }
    Check(status, name, savedErrno);
    const bool grey = magic[1] == '5';
    py::dict info;
    info["format"] = grey ? "pgm" : "ppm";
    info["width"] = width;
    info["height"] = height;
    info["maxval"] = maxval;
    info["kind"] = grey ? "grey" : "colour";
    return info;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The kind a format writes for a picture of `kind`; ValueError when it
// cannot or this build writes no such format.
KelKind SavedKind(const std::string& format, KelKind kind, const std::string& path) {
    if (format == "pnm") return kind;
    if (format == "pgm" || format == "ppm") {
        const KelKind wants = format == "pgm" ? KEL_GREY : KEL_COLOUR;
        if (wants != kind)
            BadArgument(path + ": a " + (kind == KEL_GREY ? "grey" : "colour") + " picture cannot be saved as " +
                        format);
        return wants;
    }
    if (format.empty()) BadArgument(path + ": no format given and the name has no extension");
    BadArgument(path + ": format " + format + " is not supported by this build");
}

std::atomic<unsigned> temporaryCount{0};

// Writes through a temporary file beside `path`, renamed over it when
// complete, so that nothing half-written ever stands under the name.
void SaveThroughTemporary(const std::string& path, const KelImage* image, KelKind kind) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = dir + "." + base + "." + std::to_string(getpid()) + "-" +
                    std::to_string(temporaryCount.fetch_add(1)) + ".tmp";
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) throw Failure(KEL_CANNOT_OPEN, path, errno);
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        throw Failure(KEL_NO_MEMORY, path, error);
    }
    int savedErrno = 0;
    KelStatus status = KelSaveFile(file, image, kind, &savedErrno);
    errno = 0;
    if (std::fclose(file) != 0 && status == KEL_OK) {
        status = KEL_CANNOT_WRITE;
        savedErrno = errno != 0 ? errno : EIO;
    }
    if (status == KEL_OK && std::rename(temporary.c_str(), path.c_str()) != 0) {
        status = KEL_CANNOT_WRITE;
        savedErrno = errno;
    }
    if (status != KEL_OK) {
        unlink(temporary.c_str());
        throw Failure(status, path, savedErrno);
    }
}

void Save(const py::object& picture, const py::object& path, py::object format, py::object quality) {
    const std::string name = FsPath(path);
    std::string chosen;
    if (!format.is_none()) {
        chosen = Lower(py::str(format));
    } else {
        const size_t dot = name.rfind('.'), slash = name.rfind('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) chosen = Lower(name.substr(dot + 1));
    }
    InPicture in = ReadPicture(picture);
    const KelKind kind = SavedKind(chosen, in.kind, name);
    if (!quality.is_none()) BadArgument(name + ": quality does not apply to format " + chosen);
    py::gil_scoped_release release;
    SaveThroughTemporary(name, &in.record, kind);
}

}  // namespace

void RegisterFormats(py::module_& m) {
    m.def("load", &Load, py::arg("source"),
          "The picture in a file (a path) or in memory (bytes or any buffer) as a uint8 array:\n"
          "H x W for grey, H x W x 3 for colour. This build reads binary PGM (P5) and PPM (P6).");
    m.def("load_info", &LoadInfo, py::arg("path"),
          "The header of a picture file alone, as a dict: format, width, height, maxval, kind\n"
          "(\"grey\" or \"colour\"). Reads no pixel data.");
    m.def("save", &Save, py::arg("picture"), py::arg("path"), py::arg("format") = py::none(),
          py::arg("quality") = py::none(),
          "Writes the picture in the format named by `format` or else by the path's extension\n"
          "(pgm, ppm, pnm: the picture's own kind), through a temporary file beside it that is\n"
          "renamed over the path when complete. `quality` is for lossy formats; this build has none.");
}

}  // namespace kelpy
