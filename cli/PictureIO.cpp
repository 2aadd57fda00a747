#include "PictureIO.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OutputFile.h"
#include "ToolkitInternal.h"

namespace cliio {
namespace {

constexpr int kUsageError = 2;
constexpr int kWorkFailed = 1;

using kelimage::Image;
using kelimage::Kind;

int Complain(int status, const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return status;
}

std::string Name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// What the input was, for messages: "binary PGM", "plain PPM", "PAM", ...
std::string FormatLabel(const KelPictureInfo& info) {
    const std::string name = KelFormatName(info.format);
    const bool netpbm = info.format == KEL_FORMAT_PBM || info.format == KEL_FORMAT_PGM || info.format == KEL_FORMAT_PPM;
    return netpbm ? (info.plain ? "plain " : "binary ") + name : name;
}

// The one line a failed read prints, and its exit status.
int ReadFailure(const std::string& path, KelStatus status, const KelPictureInfo& info) {
    const std::string name = Name(path);
    switch (status) {
        case KEL_CANNOT_OPEN: return Complain(kUsageError, "can't open " + name + ": " + std::strerror(info.savedErrno));
        case KEL_CANNOT_READ:
            return Complain(kUsageError, "can't read " + name + ": " +
                                             (info.savedErrno != 0 ? std::strerror(info.savedErrno) : info.reason));
        case KEL_NO_MEMORY: return Complain(kWorkFailed, "can't read " + name + ": " + info.reason);
        default: break;
    }
    if (info.format == KEL_FORMAT_UNKNOWN) return Complain(kUsageError, name + " is " + info.reason);
    return Complain(kUsageError, "can't read " + name + " (" + FormatLabel(info) + "): " + info.reason);
}

// Standard input, or the file opened by name.
FILE* OpenInput(const std::string& path, KelStatus* status, KelPictureInfo* info) {
    if (path == "-") return stdin;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *info = KelPictureInfo{};
        info->savedErrno = errno;
        *status = KEL_CANNOT_OPEN;
    }
    return file;
}

void CloseInput(const std::string& path, FILE* file) {
    if (path != "-") std::fclose(file);
}

}  // namespace

bool ParseFormat(const std::string& name, Format* format) {
    const std::string lower = Lower(name);
    if (lower == "pgm")
        *format = Format::Pgm;
    else if (lower == "ppm")
        *format = Format::Ppm;
    else if (lower == "pnm")
        *format = Format::Pnm;
    else if (lower == "png")
        *format = Format::Png;
    else
        return false;
    return true;
}

bool LoadPicture(const std::string& path, Image* picture, int* status) {
    KelPictureInfo info;
    KelStatus read = KEL_OK;
    FILE* file = OpenInput(path, &read, &info);
    if (file == nullptr) {
        *status = ReadFailure(path, read, info);
        return false;
    }
    const KelDecodeOptions options = KelDefaultDecodeOptions();
    KelImage* record = nullptr;
    read = KelDecodeFile(file, &options, &record, &info);
    CloseInput(path, file);
    if (read != KEL_OK) {
        *status = ReadFailure(path, read, info);
        return false;
    }
    *picture = Image(record, info.kind == KEL_COLOUR ? Kind::Colour : Kind::Grey);
    if (info.alphaDropped)
        std::fprintf(stderr, "kelimage: %s: the alpha channel (transparency) is dropped\n", Name(path).c_str());
    return true;
}

bool ReadPictureHeader(const std::string& path, KelPictureInfo* info, int* status) {
    KelStatus read = KEL_OK;
    FILE* file = OpenInput(path, &read, info);
    if (file == nullptr) {
        *status = ReadFailure(path, read, *info);
        return false;
    }
    const KelDecodeOptions options = KelDefaultDecodeOptions();
    read = KelReadHeaderFile(file, &options, info);
    CloseInput(path, file);
    if (read != KEL_OK) {
        *status = ReadFailure(path, read, *info);
        return false;
    }
    return true;
}

bool LoadSource(const std::string& path, SourcePicture* source, int* status) {
    return LoadPicture(path, &source->image_, status);
}

bool ChooseFormat(const std::string& path, const Format* given, Kind kind, Format* format, int* status) {
    const std::string fits = std::string(kind == Kind::Grey ? ".pgm" : ".ppm") + ", .pnm or .png for a " +
                             (kind == Kind::Grey ? "grey" : "colour") + " picture";
    const bool wrongKind = [&] {
        if (given != nullptr) {
            *format = *given;
        } else if (path == "-") {
            *format = Format::Pnm;
        } else {
            const size_t dot = path.rfind('.');
            const size_t slash = path.rfind('/');
            const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
            if (!hasExtension || !ParseFormat(path.substr(dot + 1), format)) return true;
        }
        return (*format == Format::Pgm && kind != Kind::Grey) || (*format == Format::Ppm && kind != Kind::Colour);
    }();
    if (wrongKind) {
        const char* own = kind == Kind::Grey ? "pgm" : "ppm";
        *status =
            Complain(kUsageError, given != nullptr ? std::string("--format must be ") + own + ", pnm or png for a " +
                                                         (kind == Kind::Grey ? "grey" : "colour") + " picture"
                                                   : "the output " + path + " must end in " + fits);
        return false;
    }
    if (*format == Format::Png && (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) == 0) {
        *status = Complain(kUsageError, "this kelimage writes no PNG (built without libspng)");
        return false;
    }
    return true;
}

int SavePicture(const std::string& path, Format format, const kelimage::Result<Image>& made, const char* what) {
    if (!made) return Complain(kWorkFailed, std::string("can't ") + what + ": " + made.error().message());
    const Image& image = made.value();
    std::vector<unsigned char> encoded;  // the PNG, or the PNM for standard output
    if (format == Format::Png) {
        unsigned char* bytes = nullptr;
        size_t size = 0;
        KelPictureInfo report;
        if (KelEncodeMemory(image.record(), static_cast<KelKind>(image.kind()), KEL_FORMAT_PNG, nullptr, &bytes, &size,
                            &report) != KEL_OK)
            return Complain(kWorkFailed, "cannot write " + path + ": " + report.reason);
        encoded.assign(bytes, bytes + size);
        std::free(bytes);
    }
    // PNM goes out through the toolkit's own writer; PNG as encoded.
    const auto write = [&](FILE* file) -> int {
        if (format != Format::Png) {
            const kelimage::Error saved = kelimage::SaveFile(image, file);
            if (saved.status == KEL_OK) return 0;
            return saved.savedErrno != 0 ? saved.savedErrno : EIO;
        }
        errno = 0;
        if (std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size() && std::fflush(file) == 0) return 0;
        return errno != 0 ? errno : EIO;
    };
    if (path == "-") {
        // Straight to the descriptor, so that a failure is reported here with
        // its own errno, once.
        if (format != Format::Png) {
            auto saved = kelimage::SaveMemory(image);
            if (!saved) return Complain(kWorkFailed, "cannot write standard output: " + saved.error().message());
            encoded = std::move(saved).value();
        }
        std::fflush(stdout);
        const unsigned char* at = encoded.data();
        size_t left = encoded.size();
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return Complain(kWorkFailed, std::string("cannot write standard output: ") + std::strerror(errno));
            at += n;
            left -= static_cast<size_t>(n);
        }
        return 0;
    }
    OutputFile output;
    int error = output.Open(path);
    if (error == 0) error = write(output.file());
    if (error == 0) error = output.Commit();
    if (error != 0) return Complain(kWorkFailed, "cannot write " + path + ": " + std::strerror(error));
    return 0;
}

namespace {

// Where streamed rows go: a descriptor, with the header still to go in front
// of the first rows.
struct RowOutput {
    int fd;
    char header[64];
    size_t headerLeft;
    int error = 0;
};

// Writes every byte of the two parts (the first may be empty), in order.
bool WriteParts(int fd, const void* first, size_t firstBytes, const void* second, size_t secondBytes, int* error) {
    struct iovec parts[2] = {{const_cast<void*>(first), firstBytes}, {const_cast<void*>(second), secondBytes}};
    struct iovec* part = parts;
    int count = 2;
    while (count > 0) {
        if (part->iov_len == 0) {
            ++part;
            --count;
            continue;
        }
        const ssize_t n = ::writev(fd, part, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            return false;
        }
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
    return true;
}

bool WriteRows(void* context, const unsigned char* rows, size_t bytes) {
    RowOutput& out = *static_cast<RowOutput*>(context);
    const size_t header = out.headerLeft;
    out.headerLeft = 0;
    return WriteParts(out.fd, out.header, header, rows, bytes, &out.error);
}

}  // namespace

int StreamPictureWith(const std::string& path, Kind kind, int32_t width, int32_t height, const char* what,
                      KelStatus (*produce)(const void* closure, RowSink sink, void* context), const void* closure) {
    const bool standard = path == "-";
    const std::string name = standard ? "standard output" : path;
    RowOutput out{};
    out.headerLeft = static_cast<size_t>(
        kelimage_internal::FormatPnmHeader(out.header, sizeof out.header, static_cast<KelKind>(kind), width, height));
    OutputFile output;
    if (standard) {
        std::fflush(stdout);
        out.fd = STDOUT_FILENO;
    } else {
        const int opened = output.Open(path);
        if (opened != 0) return Complain(kWorkFailed, "cannot write " + path + ": " + std::strerror(opened));
        // Straight to the descriptor: nothing goes through the stream.
        out.fd = ::fileno(output.file());
    }
    const KelStatus made = produce(closure, WriteRows, &out);
    if (made == KEL_OK && out.headerLeft > 0) WriteParts(out.fd, out.header, out.headerLeft, nullptr, 0, &out.error);
    if (made != KEL_OK && made != KEL_CANNOT_WRITE)
        return Complain(kWorkFailed, std::string("can't ") + what + ": " + kelimage::Error{made, 0}.message());
    int error = out.error;
    if (made == KEL_CANNOT_WRITE && error == 0) error = EIO;
    if (error == 0 && !standard) error = output.Commit();
    if (error != 0) return Complain(kWorkFailed, "cannot write " + name + ": " + std::strerror(error));
    return 0;
}

}  // namespace cliio
