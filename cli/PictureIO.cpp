#include "PictureIO.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PictureFormats.h"
#include "ReadInput.h"

namespace cliio {
namespace {

constexpr int kUsageError = 2;
constexpr int kWorkFailed = 1;
// The largest input read: a 16-bit colour picture at the pixel limit, in
// binary, with room to spare; plain text of that size is refused.
constexpr uint64_t kMaxInputBytes = uint64_t{1} << 31;

using kelimage::Image;
using kelimage::Kind;

unsigned gWriteFlags = KEL_WRITE_DEFAULT;

int Complain(int status, const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return status;
}

std::string Name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// Binary PGM / PPM with maximum value 255: the toolkit's own reader.
bool LoadThroughCore(const std::string& path, const InputBytes& bytes, Image* picture, int* status) {
    auto loaded = kelimage::LoadMemory(bytes.data(), bytes.size());
    if (loaded) {
        *picture = std::move(loaded).value();
        return true;
    }
    const KelStatus s = loaded.error().status;
    const std::string reason = s == KEL_SHORT_RASTER ? "the file ends before the picture data it announces"
                               : s == KEL_TOO_LARGE  ? "the picture is larger than " +
                                                          std::to_string(kelimage::LoadLimits{}.maxPixels) + " pixels"
                                                    : loaded.error().message();
    *status = Complain(s == KEL_NO_MEMORY ? kWorkFailed : kUsageError, "can't read " + Name(path) + ": " + reason);
    return false;
}

}  // namespace

void SetWriteFlags(unsigned flags) { gWriteFlags = flags; }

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

namespace {

// Reads `path` into `bytes`; false with the reason printed and *status set.
bool ReadPicture(const std::string& path, InputBytes* bytes, int* status) {
    const std::string unread = ReadInput(path, kMaxInputBytes, bytes);
    if (unread == kNotAPicture) {
        *status = Complain(kUsageError, Name(path) + " is " + unread);
        return false;
    }
    if (!unread.empty()) {
        *status = Complain(kUsageError,
                           (unread.compare(0, 6, "can't ") == 0 ? "" : "can't read " + Name(path) + ": ") + unread);
        return false;
    }
    return true;
}

// Binary PGM / PPM with maximum value 255, which the core reads.
bool ForTheCore(const InputBytes& bytes) {
    const char* kind = picture::DetectKind(bytes.data(), bytes.size());
    const bool binary =
        kind != nullptr && (std::strcmp(kind, "binary PGM") == 0 || std::strcmp(kind, "binary PPM") == 0);
    return binary && picture::PnmMaxval(bytes.data(), bytes.size()) == 255;
}

bool Decode(const std::string& path, InputBytes* bytes, Image* picture, int* status);

}  // namespace

bool LoadPicture(const std::string& path, Image* picture, int* status) {
    InputBytes bytes;
    if (!ReadPicture(path, &bytes, status)) return false;
    if (ForTheCore(bytes)) return LoadThroughCore(path, bytes, picture, status);
    return Decode(path, &bytes, picture, status);
}

bool LoadSource(const std::string& path, SourcePicture* source, int* status) {
    if (!ReadPicture(path, &source->input_, status)) return false;
    const InputBytes& bytes = source->input_;
    const char* kind = picture::DetectKind(bytes.data(), bytes.size());
    source->family_ = kind != nullptr && std::strcmp(kind, "PNG") == 0 ? Format::Png : Format::Pnm;
    if (ForTheCore(bytes)) {
        KelLoadOptions options = KelDefaultLoadOptions();
        options.maxPixels = kelimage::LoadLimits{}.maxPixels;  // as kelimage::LoadMemory has it
        KelKind found = KEL_ANY_KIND;
        int32_t width = 0, height = 0;
        size_t offset = 0;
        if (KelLocateRaster(bytes.data(), bytes.size(), &options, &found, &width, &height, &offset) == KEL_OK) {
            // The operations only read their source.
            source->view_ = KelImage{width, height, const_cast<unsigned char*>(bytes.data() + offset), width};
            source->kind_ = static_cast<Kind>(found);
            return true;
        }
        // The core's own load gives the reason.
        if (!LoadThroughCore(path, bytes, &source->owned_, status)) return false;
    } else if (!Decode(path, &source->input_, &source->owned_, status)) {
        return false;
    }
    source->kind_ = source->owned_.kind();
    source->input_.Release();
    return true;
}

bool SourcePicture::KeepApartFrom(const std::string& output, int* status) {
    if (!owned_.empty()) return true;
    struct stat written {};
    const bool exists = output == "-" ? ::fstat(STDOUT_FILENO, &written) == 0 : ::stat(output.c_str(), &written) == 0;
    if (!exists || written.st_dev != input_.device() || written.st_ino != input_.inode()) return true;
    auto made = Image::Make(kind_, view_.width, view_.height);
    if (!made) {
        *status = Complain(kWorkFailed, "can't read the picture: " + made.error().message());
        return false;
    }
    owned_ = std::move(made).value();
    std::memcpy(owned_.data(), view_.data, static_cast<size_t>(view_.width) * static_cast<int>(kind_) * view_.height);
    input_.Release();
    return true;
}

namespace {

bool Decode(const std::string& path, InputBytes* input, Image* picture, int* status) {
    const InputBytes& bytes = *input;
    picture::Decoded decoded;
    const picture::Limits limits{kelimage::LoadLimits{}.maxPixels};
    const std::string bad = picture::Decode(bytes.data(), bytes.size(), limits, &decoded);
    if (!bad.empty()) {
        *status = Complain(kUsageError, "can't read " + Name(path) +
                                            (*decoded.kind ? std::string(" (") + decoded.kind + ")" : "") + ": " + bad);
        return false;
    }
    // The input is done with: give its memory back before the record is made.
    input->Release();
    const picture::Image& image = decoded.image;
    auto made = Image::Make(image.channels == 1 ? Kind::Grey : Kind::Colour, image.width, image.height);
    if (!made) {
        *status = Complain(kWorkFailed, "can't read " + Name(path) + ": " + made.error().message());
        return false;
    }
    *picture = std::move(made).value();
    if (!image.pixels.empty()) std::memcpy(picture->data(), image.pixels.data(), image.pixels.size());
    if (decoded.alphaDropped)
        std::fprintf(stderr, "kelimage: %s: the alpha channel (transparency) is dropped\n", Name(path).c_str());
    return true;
}

}  // namespace

namespace {

// The PGM or PPM that `format` writes for a picture of `kind` (PNG as it is).
Format Concrete(Format format, Kind kind) {
    if (format != Format::Pnm) return format;
    return kind == Kind::Grey ? Format::Pgm : Format::Ppm;
}

// A device, a FIFO or a socket: a name that need not say a format.
bool IsDeviceOrFifo(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

bool ChooseFormat(const std::string& path, const Format* given, Kind kind, Format family, Format* format, int* status) {
    const char* const kindName = kind == Kind::Grey ? "grey" : "colour";
    const char* const own = kind == Kind::Grey ? "pgm" : "ppm";
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const bool hasExtension = path != "-" && dot != std::string::npos && (slash == std::string::npos || dot > slash);
    Format named = Format::Pnm;
    const bool knownExtension = hasExtension && ParseFormat(path.substr(dot + 1), &named);
    const auto wrongName = [&] {
        *status = Complain(kUsageError, "the output " + path + " must end in ." + own + ", .pnm or .png for a " +
                                            kindName + " picture");
        return false;
    };
    if (hasExtension && !knownExtension && given == nullptr && !IsDeviceOrFifo(path)) return wrongName();
    if (given != nullptr && knownExtension && Concrete(*given, kind) != Concrete(named, kind)) {
        const char* const names[] = {"pgm", "ppm", "pnm", "png"};
        *status = Complain(kUsageError, std::string("--format ") + names[static_cast<int>(*given)] +
                                            " disagrees with the name of the output " + path);
        return false;
    }
    *format = given != nullptr ? *given : knownExtension ? named : path == "-" ? Format::Pnm : family;
    if (Concrete(*format, kind) == (kind == Kind::Grey ? Format::Ppm : Format::Pgm)) {
        if (given == nullptr) return wrongName();
        *status = Complain(kUsageError, std::string("--format must be ") + own + ", pnm or png for a " + kindName + " picture");
        return false;
    }
    if (*format == Format::Png && !picture::HavePng()) {
        *status = Complain(kUsageError, "this kelimage writes no PNG (built without libspng)");
        return false;
    }
    return true;
}

int SavePicture(const std::string& path, Format format, const kelimage::Result<Image>& made, const char* what) {
    if (!made) return Complain(kWorkFailed, std::string("can't ") + what + ": " + made.error().message());
    const Image& image = made.value();
    std::vector<unsigned char> encoded;  // the PNG
    if (format == Format::Png) {
        const std::string bad =
            picture::EncodePng(image.data(), image.width(), image.height(), image.channels(), &encoded);
        if (!bad.empty()) return Complain(kWorkFailed, "cannot write " + path + ": " + bad);
    }
    // PNM as the toolkit's header and the raster where it lies; PNG as encoded.
    char header[64];
    KelPiece pieces[2] = {{encoded.data(), encoded.size()}, {nullptr, 0}};
    if (format != Format::Png) {
        const int headerBytes =
            KelFormatPnmHeader(header, sizeof header, static_cast<KelKind>(image.kind()), image.width(), image.height());
        if (headerBytes < 0) return Complain(kWorkFailed, "cannot write " + path + ": " + KelStatusText(KEL_BAD_ARGUMENT));
        pieces[0] = {header, static_cast<size_t>(headerBytes)};
        pieces[1] = {image.data(), image.bytes()};
    }
    const std::string name = path == "-" ? "standard output" : path;
    int error = 0;
    if (path == "-") {
        std::fflush(stdout);
        KelWriteAll(STDOUT_FILENO, pieces, 2, &error);
    } else {
        KelWriteFile(path.c_str(), pieces, 2, gWriteFlags, &error);
    }
    if (error != 0) return Complain(kWorkFailed, "cannot write " + name + ": " + std::strerror(error));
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

bool WriteRows(void* context, const unsigned char* rows, size_t bytes) {
    RowOutput& out = *static_cast<RowOutput*>(context);
    const KelPiece pieces[2] = {{out.header, out.headerLeft}, {rows, bytes}};
    out.headerLeft = 0;
    return KelWriteAll(out.fd, pieces, 2, &out.error) == KEL_OK;
}

}  // namespace

int StreamPictureWith(const std::string& path, Kind kind, int32_t width, int32_t height, const char* what,
                      KelStatus (*produce)(const void* closure, RowSink sink, void* context), const void* closure) {
    const bool standard = path == "-";
    const std::string name = standard ? "standard output" : path;
    RowOutput out{};
    const int header = KelFormatPnmHeader(out.header, sizeof out.header, static_cast<KelKind>(kind), width, height);
    if (header < 0) return Complain(kWorkFailed, std::string("can't ") + what + ": " + KelStatusText(KEL_BAD_ARGUMENT));
    out.headerLeft = static_cast<size_t>(header);
    kelimage::SafeFile output;
    if (standard) {
        std::fflush(stdout);
        out.fd = STDOUT_FILENO;
    } else {
        const kelimage::Error opened = output.Open(path, gWriteFlags);
        if (opened.status != KEL_OK)
            return Complain(kWorkFailed, "cannot write " + path + ": " + std::strerror(opened.savedErrno));
        out.fd = output.fd();
    }
    const KelStatus made = produce(closure, WriteRows, &out);
    if (made == KEL_OK && out.headerLeft > 0) WriteRows(&out, nullptr, 0);
    if (made != KEL_OK && made != KEL_CANNOT_WRITE)
        return Complain(kWorkFailed, std::string("can't ") + what + ": " + kelimage::Error{made, 0}.message());
    int error = out.error;
    if (made == KEL_CANNOT_WRITE && error == 0) error = EIO;
    if (error == 0 && !standard) error = output.Commit().savedErrno;
    if (error != 0) return Complain(kWorkFailed, "cannot write " + name + ": " + std::strerror(error));
    return 0;
}

}  // namespace cliio
