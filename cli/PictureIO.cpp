/*
 * Reads pictures for the tool's commands and writes their results, turning failures into one line
 * on standard error and an exit status. An input is either decoded into an owned record or,
 * through LoadSource, mapped; SourcePicture hides which of the two it holds. ChooseFormat settles
 * the output format before a result is written, by SavePicture from a finished image or by
 * StreamPictureWith band by band. Both writers share the flag, quality and compression globals set
 * beforehand, and both call InputIntact, which finds the mapped source through another global.
 * That check must come before a file gets its final name, since a mapped input can still change
 * while rows are made from it.
 */
#include "PictureIO.h"

#include "MappedInput.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cliio {
namespace {

// Covers bad options as well as inputs that cannot be opened, read or decoded, and a mapped source
// that changed. kWorkFailed is for memory running out, an operation that failed, or output that
// could not be written.
constexpr int kUsageError = 2;
constexpr int kWorkFailed = 1;

using kelimage::Image;
using kelimage::Kind;

// These three are read when a picture is written, not when the format is chosen, so a setter
// affects only pictures written after it. They are plain globals without a lock: set them before
// any writing starts.
unsigned gWriteFlags = KEL_WRITE_DEFAULT;
int gJpegQuality = KelDefaultEncodeOptions().jpegQuality;
int gTiffCompression = KelDefaultEncodeOptions().tiffCompression;

// Hands `status` back so that a caller can print and return, or print and assign *status, in one
// statement.
int Complain(int status, const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return status;
}

// For messages only; opening still goes by the path, where "-" is compared literally.
std::string Name(const std::string& path) { return path == "-" ? "standard input" : path; }

// Changes ASCII letters only, so the result does not depend on the locale and bytes of other
// encodings pass through as they are.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// The one line a failed read prints, and its exit status.
int ReadFailure(const std::string& path, KelStatus status, const KelPictureInfo& info) {
    const std::string name = Name(path);
    switch (status) {
        case KEL_CANNOT_OPEN: return Complain(kUsageError, "can't open " + name + ": " + std::strerror(info.savedErrno));
        // A read error with an errno is told in the system's words; without one, the decoder's own
        // reason stands in.
        case KEL_CANNOT_READ:
            return Complain(kUsageError, "can't read " + name + ": " +
                                             (info.savedErrno != 0 ? std::strerror(info.savedErrno) : info.reason));
        // The one read failure with status 1: the input may be fine, so the user should not be
        // told that it is unusable.
        case KEL_NO_MEMORY: return Complain(kWorkFailed, "can't read " + name + ": " + info.reason);
        default: break;
    }
    // With no format recognised there is no label to show, and the reason has to read as the end
    // of "NAME is ...". Failures in a known format name it in brackets instead.
    if (info.format == KEL_FORMAT_UNKNOWN) return Complain(kUsageError, name + " is " + info.reason);
    return Complain(kUsageError, "can't read " + name + " (" + FormatLabel(info) + "): " + info.reason);
}

// Standard input, or the file opened by name.
FILE* OpenInput(const std::string& path, KelStatus* status, KelPictureInfo* info) {
    // *status and *info stay untouched on success; they are filled in only when the file cannot be
    // opened, ready to be passed to ReadFailure.
    if (path == "-") return stdin;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *info = KelDefaultPictureInfo();
        info->savedErrno = errno;
        *status = KEL_CANNOT_OPEN;
    }
    return file;
}

// Standard input was not opened here and stays open. Pass the same path that OpenInput was given,
// since the path alone decides.
void CloseInput(const std::string& path, FILE* file) {
    if (path != "-") std::fclose(file);
}

}  // namespace

// Only PBM, PGM and PPM come in plain and binary forms, so only they get the extra word: a PGM
// with `plain` set gives "plain PGM", while PNG stays "PNG".
std::string FormatLabel(const KelPictureInfo& info) {
    const std::string name = KelFormatName(info.format);
    const bool netpbm = info.format == KEL_FORMAT_PBM || info.format == KEL_FORMAT_PGM || info.format == KEL_FORMAT_PPM;
    return netpbm ? (info.plain ? "plain " : "binary ") + name : name;
}

void SetWriteFlags(unsigned flags) { gWriteFlags = flags; }

void SetJpegQuality(int quality) { gJpegQuality = quality; }

void SetTiffCompression(KelTiffCompression compression) { gTiffCompression = compression; }

// An unknown name leaves *compression as it was, so a caller may keep a default there.
bool ParseTiffCompression(const std::string& name, KelTiffCompression* compression) {
    const std::string lower = Lower(name);
    if (lower == "none")
        *compression = KEL_TIFF_NONE;
    else if (lower == "lzw")
        *compression = KEL_TIFF_LZW;
    else if (lower == "deflate")
        *compression = KEL_TIFF_DEFLATE;
    else if (lower == "packbits")
        *compression = KEL_TIFF_PACKBITS;
    else
        return false;
    return true;
}

// "jpg" and "tif" are folded into the same values as "jpeg" and "tiff". An unknown name leaves
// *format unchanged, which ChooseFormat relies on when it tries an extension.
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
    else if (lower == "jpeg" || lower == "jpg")
        *format = Format::Jpeg;
    else if (lower == "pam")
        *format = Format::Pam;
    else if (lower == "tiff" || lower == "tif")
        *format = Format::Tiff;
    else
        return false;
    return true;
}

namespace {

// LoadPicture, with the description of what was read in *info; 16-bit
// samples kept with keep16Bit.
bool LoadDescribed(const std::string& path, Image* picture, KelPictureInfo& info, int* status, bool keep16Bit = false) {
    KelStatus read = KEL_OK;
    FILE* file = OpenInput(path, &read, &info);
    if (file == nullptr) {
        *status = ReadFailure(path, read, info);
        return false;
    }
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.keep16Bit = keep16Bit;
    KelImage* record = nullptr;
    read = KelDecodeFile(file, &options, &record, &info);
    // Closed before the status is looked at, so the failure path needs no close of its own.
    CloseInput(path, file);
    if (read != KEL_OK) {
        *status = ReadFailure(path, read, info);
        return false;
    }
    // The raw record passes into an Image here, with the kind the decoder reported. *picture is
    // assigned only after this succeeds, so a failed load leaves the caller's picture as it was.
    kelimage::Result<Image> adopted = Image::Adopt(record, static_cast<Kind>(info.kind));
    if (!adopted) {
        *status = ReadFailure(path, adopted.error().status, info);
        return false;
    }
    *picture = std::move(adopted).value();
    // Said last, so that a failed read prints its one error line and not this notice as well.
    if (info.alphaDropped)
        std::fprintf(stderr, "kelimage: %s: the alpha channel (transparency) is dropped\n", Name(path).c_str());
    return true;
}

}  // namespace

bool LoadPicture(const std::string& path, Image* picture, int* status) {
    KelPictureInfo info = KelDefaultPictureInfo();
    return LoadDescribed(path, picture, info, status);
}

// Opens, reports and closes as LoadDescribed does, but makes no record and prints no notice about
// alpha. On failure *info may hold partial details, which ReadFailure uses for its message.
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

void SayReduced(const std::string& path, const std::string& what) {
    std::fprintf(stderr, "kelimage: %s has 16-bit samples; %s\n", Name(path).c_str(), what.c_str());
}

namespace {

// The source whose mapping the writers check (InputIntact), while it lives.
const SourcePicture* gMappedSource = nullptr;

}  // namespace

// Defined here and not in the header because the header only declares MappedInput, and the
// unique_ptr member needs the complete type to destroy it.
SourcePicture::SourcePicture() = default;

SourcePicture::~SourcePicture() {
    // Without this, InputIntact would follow a pointer to a destroyed source. The comparison keeps
    // a decoded source, or one that was replaced by a later mapping, from clearing another
    // source's entry.
    if (gMappedSource == this) gMappedSource = nullptr;
}

// The mapping wins whenever there is one; image_ is then empty. kind() makes the same choice, so
// record and kind describe the same picture.
const KelImage* SourcePicture::record() const { return mapped_ != nullptr ? mapped_->record() : image_.record(); }

Kind SourcePicture::kind() const { return mapped_ != nullptr ? static_cast<Kind>(mapped_->kind()) : image_.kind(); }

void SourcePicture::Release(int32_t first, int32_t end) const {
    if (mapped_ != nullptr) mapped_->Release(first, end);
}

bool InputIntact(int* status) {
    std::string reason;
    // True at once when nothing is mapped, which is the case for decoded inputs. mapped_ can be
    // followed without a test because LoadSource sets it before it sets gMappedSource.
    if (gMappedSource == nullptr || gMappedSource->mapped_->Intact(&reason)) return true;
    *status = Complain(kUsageError, "can't read " + gMappedSource->name_ + " (" +
                                        FormatLabel(gMappedSource->mapped_->info()) + "): " + reason);
    return false;
}

bool LoadSource(const std::string& path, SourcePicture* source, int* status, const char* command, bool keep16Bit,
                InputAccess access, const std::string& output) {
    // Standard input has no name to map by, so it is decoded whatever `access` asks for.
    if (access != InputAccess::Decoded && path != "-") {
        std::unique_ptr<MappedInput> mapped(new MappedInput);
        // A refusal by Map is not an error and prints nothing: control falls through to the
        // decoder, which either reads the picture or reports the reason.
        if (mapped->Map(path, output, access == InputAccess::MappedPopulated)) {
            source->mapped_ = std::move(mapped);
            source->family_ = Format::Pnm;
            source->name_ = path;
            // Only one source is watched at a time: a second mapped source takes the place of the
            // first, and InputIntact then checks the second alone.
            gMappedSource = source;
            return true;
        }
    }
    KelPictureInfo info = KelDefaultPictureInfo();
    if (!LoadDescribed(path, &source->image_, info, status, keep16Bit)) return false;
    // PGM, PPM, PBM and PAM inputs all fall into Pnm, so an output without a format of its own
    // becomes a PGM or PPM.
    source->family_ = info.format == KEL_FORMAT_PNG    ? Format::Png
                      : info.format == KEL_FORMAT_JPEG ? Format::Jpeg
                      : info.format == KEL_FORMAT_TIFF ? Format::Tiff
                                                       : Format::Pnm;
    source->name_ = path;
    // What keep16Bit would have kept: samples of more than 8 bits.
    const bool wide = info.maxval > 255 && info.format != KEL_FORMAT_PBM;
    // Printed only when samples really lost precision: a maxval of 255 or less says nothing, and
    // neither does a null `command`, which leaves the telling to the caller.
    if (wide && !keep16Bit && command != nullptr) SayReduced(path, std::string(command) + " reduces them to 8 bits");
    return true;
}

// ChooseFormat tells grey from colour by Kind::Grey alone, so this is the kind to give it for a
// source that kept 16-bit samples.
Kind SourcePicture::channelsKind() const {
    return kind() == Kind::Grey || kind() == Kind::Grey16 ? Kind::Grey : Kind::Colour;
}

uint32_t SourcePicture::maxval() const {
    // A maxval of 0 means the record states none, which is taken as the 8-bit 255.
    const uint32_t known = KelImageMaxval(record());
    return known != 0 ? known : 255;
}

bool SourcePicture::ReduceTo8Bit(int* status) {
    // Also the way out for a mapped source, since only 8-bit rasters are mapped. Past this line
    // the picture is in image_, the member replaced below.
    if (!sixteenBit()) return true;
    KelImage* reduced = nullptr;
    const KelStatus made = KelReduceTo8Bit(record(), static_cast<KelKind>(kind()), &reduced);
    kelimage::Result<Image> adopted =
        made == KEL_OK ? Image::Adopt(reduced, channelsKind()) : kelimage::Result<Image>(kelimage::Error{made, 0});
    if (!adopted) {
        *status = Complain(kWorkFailed, "can't read " + Name(name_) + ": " + adopted.error().message());
        return false;
    }
    // The 16-bit record is replaced only once the reduced one has been adopted, so after a failure
    // the source still holds its old picture.
    image_ = std::move(adopted).value();
    return true;
}

namespace {

// The PGM or PPM that `format` writes for a picture of `kind` (the others as they are).
Format Concrete(Format format, Kind kind) {
    if (format != Format::Pnm) return format;
    // Anything but Kind::Grey counts as colour here, the 16-bit grey kind included.
    return kind == Kind::Grey ? Format::Pgm : Format::Ppm;
}

// A device, a FIFO or a socket: a name that need not say a format.
bool IsDeviceOrFifo(const std::string& path) {
    struct stat st {};
    // A path that does not exist fails the stat and counts as an ordinary file name, so the
    // extension rules apply to it.
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

bool ChooseFormat(const std::string& path, const Format* given, Kind kind, Format family, Format* format, int* status) {
    const char* const kindName = kind == Kind::Grey ? "grey" : "colour";
    const char* const extensions = kind == Kind::Grey ? ".pgm, .pam, .pnm, .png, .jpg or .tif"
                                                      : ".ppm, .pgm (its luma), .pam, .pnm, .png, .jpg or .tif";
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // The dot must come after the last slash: "out.d/pic" has no extension, while "out/pic.png"
    // has "png". A name ending in a dot has an empty extension, which no format matches.
    const bool hasExtension = path != "-" && dot != std::string::npos && (slash == std::string::npos || dot > slash);
    Format named = Format::Pnm;
    const bool knownExtension = hasExtension && ParseFormat(path.substr(dot + 1), &named);
    const auto wrongName = [&] {
        *status = Complain(kUsageError, "the output " + path + " must end in " + extensions + " for a " + kindName +
                                            " picture");
        return false;
    };
    // An unknown extension is refused rather than ignored, unless --format settles the matter or
    // the path is an existing device, FIFO or socket.
    if (hasExtension && !knownExtension && given == nullptr && !IsDeviceOrFifo(path)) return wrongName();
    // Compared after Pnm is resolved for the picture's kind. For a grey picture --format pnm and
    // "a.pgm" both become Pgm and agree; for a colour one pnm becomes Ppm, and "a.pgm" is refused.
    if (given != nullptr && knownExtension && Concrete(*given, kind) != Concrete(named, kind)) {
        // Indexed by the value of Format, so a new format must be added at the same place in both
        // lists.
        const char* const names[] = {"pgm", "ppm", "pnm", "png", "jpeg", "pam", "tiff"};
        *status = Complain(kUsageError, std::string("--format ") + names[static_cast<int>(*given)] +
                                            " disagrees with the name of the output " + path);
        return false;
    }
    *format = given != nullptr ? *given : knownExtension ? named : path == "-" ? Format::Pnm : family;
    // A grey picture may be asked for as PPM by extension or by --format. The message blames
    // whichever one did it.
    if (kind == Kind::Grey && Concrete(*format, kind) == Format::Ppm) {
        if (given == nullptr) return wrongName();
        *status = Complain(kUsageError, "--format must be pgm, pam, pnm, png, jpeg or tiff for a grey picture");
        return false;
    }
    // Checked last, when the format is final; *format is already set even if this returns false.
    return FormatBuilt(*format, status);
}

bool FormatBuilt(Format format, int* status) {
    // KelFormatsBuilt is a bit mask with one bit per KelFormat number. Formats without a test here
    // need no optional library.
    if (format == Format::Png && (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) == 0) {
        *status = Complain(kUsageError, "this kelimage writes no PNG (built without libspng)");
        return false;
    }
    if (format == Format::Jpeg && (KelFormatsBuilt() & (1u << KEL_FORMAT_JPEG)) == 0) {
        *status = Complain(kUsageError, "this kelimage writes no JPEG (built without libjpeg)");
        return false;
    }
    if (format == Format::Tiff && (KelFormatsBuilt() & (1u << KEL_FORMAT_TIFF)) == 0) {
        *status = Complain(kUsageError, "this kelimage writes no TIFF (built without libtiff)");
        return false;
    }
    return true;
}

namespace {

// The formats the toolkit encodes whole (PNG, JPEG, PAM, TIFF, the luma
// PGM of a colour picture) and their KelFormat; the others are a PNM
// header and the raster as it lies.
bool EncodedWhole(Format format, Kind kind, KelFormat* written) {
    switch (format) {
        case Format::Png: *written = KEL_FORMAT_PNG; return true;
        case Format::Jpeg: *written = KEL_FORMAT_JPEG; return true;
        case Format::Pam: *written = KEL_FORMAT_PAM; return true;
        case Format::Tiff: *written = KEL_FORMAT_TIFF; return true;
        // *written is set for a grey PGM too, though the answer is then false: the grey raster can
        // be written as it lies, and only colour needs its luma computed. Use *written only after
        // a true result.
        case Format::Pgm: *written = KEL_FORMAT_PGM; return kind == Kind::Colour;
        default: return false;
    }
}

}  // namespace

int SavePicture(const std::string& path, Format format, const kelimage::Result<Image>& made, const char* what) {
    // A failed operation arrives here as an error in `made`, so callers can pass their result on
    // without testing it.
    if (!made) return Complain(kWorkFailed, std::string("can't ") + what + ": " + made.error().message());
    int status = 0;
    // Comes before encoding and writing, so a picture made from a changed input never reaches the
    // output.
    if (!InputIntact(&status)) return status;
    const Image& image = made.value();
    std::vector<unsigned char> encoded;  // the PNG, JPEG, PAM, TIFF or luma PGM
    KelFormat written = KEL_FORMAT_UNKNOWN;
    const bool whole = EncodedWhole(format, image.kind(), &written);
    if (whole) {
        unsigned char* bytes = nullptr;
        size_t size = 0;
        KelPictureInfo report = KelDefaultPictureInfo();
        KelEncodeOptions options = KelDefaultEncodeOptions();
        options.jpegQuality = gJpegQuality;
        options.tiffCompression = gTiffCompression;
        if (KelEncodeMemory(image.record(), static_cast<KelKind>(image.kind()), written, &options, &bytes, &size,
                            &report) != KEL_OK)
            return Complain(kWorkFailed, "cannot write " + (path == "-" ? std::string("standard output") : path) +
                                             ": " + report.reason);
        // Copied into the vector so that the encoder's buffer can be freed at once and the pieces
        // below need no cleanup on later returns.
        encoded.assign(bytes, bytes + size);
        std::free(bytes);
    }
    // PNM as the toolkit's header and the raster where it lies; the others as encoded.
    char header[64];
    // Set for the encoded case, with an empty second piece. The PNM case replaces both, pointing
    // at the image's own memory, so `made` has to outlive the write.
    KelPiece pieces[2] = {{encoded.data(), encoded.size()}, {nullptr, 0}};
    if (!whole) {
        const int headerBytes =
            KelFormatPnmHeader(header, sizeof header, static_cast<KelKind>(image.kind()), image.width(), image.height());
        if (headerBytes < 0) return Complain(kWorkFailed, "cannot write " + path + ": " + KelStatusText(KEL_BAD_ARGUMENT));
        pieces[0] = {header, static_cast<size_t>(headerBytes)};
        pieces[1] = {image.data(), image.bytes()};
    }
    const std::string name = path == "-" ? "standard output" : path;
    int error = 0;
    if (path == "-") {
        // Text still buffered in stdout would otherwise come out after the picture, because the
        // write below goes straight to the descriptor.
        std::fflush(stdout);
        KelWriteAll(STDOUT_FILENO, pieces, 2, &error);
    } else {
        KelWriteFile(path.c_str(), pieces, 2, gWriteFlags, &error);
    }
    // Both writers' statuses are ignored; `error` carries the result, and 0 means success.
    if (error != 0) return Complain(kWorkFailed, "cannot write " + name + ": " + std::strerror(error));
    return 0;
}

namespace {

// Where streamed rows go: a descriptor, with the header still to go in front
// of the first rows (PNM), or a PNG or JPEG encoder writing to it.
struct RowOutput {
    int fd;
    char header[128];
    // Bytes of `header` not yet written. WriteRows sends them with the first band and sets this to
    // 0, so the header goes out once.
    size_t headerLeft;
    int error = 0;
    KelRowEncoder* encoder = nullptr;
    size_t rowBytes = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    // 16-bit rows: put into a file's order (PNM: most significant byte
    // first; PNG: scaled to 65535 where maxval is another) in `scratch`.
    bool sixteenBit = false;
    uint32_t maxval = 255;
    std::vector<unsigned char> scratch;
};

// The samples of 16-bit `rows` in out.scratch, as the file holds them.
const unsigned char* FileOrder(RowOutput& out, const unsigned char* rows, size_t bytes, bool encoded) {
    // Rows pass through without a copy when they are 8-bit, or when 16-bit samples for the encoder
    // already span 0 to 65535. Otherwise the result lies in `scratch` and is valid only until the
    // next call.
    if (!out.sixteenBit || (encoded && out.maxval == 65535)) return rows;
    out.scratch.resize(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t value;
        std::memcpy(&value, rows + i, 2);
        if (encoded) {
            // Rounds to nearest and cannot overflow 32 bits, as the value is first held to maxval.
            // With maxval 4095, 4095 becomes 65535, and 1 becomes (65535 + 2047) / 4095 = 16.
            const uint32_t scaled = (std::min<uint32_t>(value, out.maxval) * 65535u + out.maxval / 2) / out.maxval;
            value = static_cast<uint16_t>(scaled);
            std::memcpy(out.scratch.data() + i, &value, 2);
        } else {
            // Shifting the value gives the file's byte order on any host: 0x0123 is stored as 01,
            // then 23.
            out.scratch[i] = static_cast<unsigned char>(value >> 8);
            out.scratch[i + 1] = static_cast<unsigned char>(value & 0xff);
        }
    }
    return out.scratch.data();
}

// The sink for PNM and PAM. False makes the producer stop, and the errno stays in out.error for
// the final message.
bool WriteRows(void* context, const unsigned char* rows, size_t bytes) {
    RowOutput& out = *static_cast<RowOutput*>(context);
    const KelPiece pieces[2] = {{out.header, out.headerLeft}, {FileOrder(out, rows, bytes, false), bytes}};
    out.headerLeft = 0;
    return KelWriteAll(out.fd, pieces, 2, &out.error) == KEL_OK;
}

bool EncodeRows(void* context, const unsigned char* rows, size_t bytes) {
    RowOutput& out = *static_cast<RowOutput*>(context);
    // The encoder counts rows, not bytes, so each band must be a whole number of rows: 3000 bytes
    // at 300 bytes a row are 10 rows.
    return KelRowEncoderRows(out.encoder, FileOrder(out, rows, bytes, true), static_cast<int32_t>(bytes / out.rowBytes),
                             &out.report) == KEL_OK;
}

}  // namespace

int StreamPictureWith(const std::string& path, Format format, Kind kind, int32_t width, int32_t height,
                      const char* what, const PictureProducer& producer, uint32_t maxval) {
    KelFormat written = KEL_FORMAT_UNKNOWN;
    const bool sixteen = kind == Kind::Grey16 || kind == Kind::Colour16;
    // 8-bit PNG, JPEG and PAM can go out in bands, which leaves TIFF and the luma PGM of a colour
    // picture to be made whole. With 16-bit samples only TIFF takes this path.
    if ((sixteen ? format == Format::Tiff
                 : format != Format::Png && format != Format::Jpeg && format != Format::Pam) &&
        EncodedWhole(format, kind, &written)) {
        // Encoded from the whole picture: made into a record first.
        KelImage* record = nullptr;
        KelStatus made = sixteen ? KelAllocImageMaxval(static_cast<KelKind>(kind), maxval, width, height, &record)
                                 : KelAllocImage(static_cast<KelKind>(kind), width, height, &record);
        if (made == KEL_OK) {
            const size_t raster = static_cast<size_t>(width) * static_cast<size_t>(kind) * static_cast<size_t>(height);
            made = producer.fill(producer.closure, record->data, raster);
        }
        if (made != KEL_OK) {
            FreeKelImage(record);
            // SavePicture does the reporting, so a failure reads the same whether the picture was
            // streamed or made whole.
            return SavePicture(path, format, kelimage::Error{made, 0}, what);
        }
        return SavePicture(path, format, Image::Adopt(record, kind), what);
    }
    const bool standard = path == "-";
    const bool encoded = format == Format::Png || format == Format::Jpeg;
    const std::string name = standard ? "standard output" : path;
    RowOutput out{};
    out.sixteenBit = kind == Kind::Grey16 || kind == Kind::Colour16;
    out.maxval = out.sixteenBit ? maxval : 255;
    const bool grey = kind == Kind::Grey || kind == Kind::Grey16;
    // A PAM is its header (the toolkit's, as KelEncodeMemory writes it) and the raster as it lies;
    // 16-bit samples with their maximum value, big-endian, as netpbm writes them.
    const int header =
        out.sixteenBit && (width < 0 || height < 0 || maxval < 256 || maxval > 65535) ? -1
        : format == Format::Pam
            ? std::snprintf(out.header, sizeof out.header,
                            "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", width, height,
                            grey ? 1 : 3, out.maxval, grey ? "GRAYSCALE" : "RGB")
        : out.sixteenBit ? std::snprintf(out.header, sizeof out.header, "%s\n%d %d\n%u\n", grey ? "P5" : "P6", width,
                                         height, maxval)
                         : KelFormatPnmHeader(out.header, sizeof out.header, static_cast<KelKind>(kind), width, height);
    // The header is worked out for PNG and JPEG too, although they drop it just below, so that a
    // size it refuses is reported before any output is opened. A 16-bit picture is also refused
    // when its maxval lies outside 256 to 65535.
    if (header < 0) return Complain(kWorkFailed, std::string("can't ") + what + ": " + KelStatusText(KEL_BAD_ARGUMENT));
    // A grey 16-bit picture of 640 x 480 with maxval 4095 has the header "P5", "640 480", "4095",
    // each ended by a newline: 16 bytes.
    out.headerLeft = encoded ? 0 : static_cast<size_t>(header);
    // Gets its final name only through Commit near the end; each earlier return leaves without
    // committing.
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
    if (encoded) {
        // The number behind `kind` serves as the bytes per pixel. EncodeRows divides by this, so
        // it has to be set before the first band arrives.
        out.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(kind);
        KelEncodeOptions options = KelDefaultEncodeOptions();
        options.jpegQuality = gJpegQuality;
        if (KelRowEncoderBegin(format == Format::Png ? KEL_FORMAT_PNG : KEL_FORMAT_JPEG, static_cast<KelKind>(kind), width,
                               height, &options, out.fd, &out.encoder, &out.report) != KEL_OK)
            return Complain(kWorkFailed, "cannot write " + name + ": " + out.report.reason);
    }
    // The rows go out band by band as the workers make them: a few bands
    // in memory, whatever the picture's size.
    KelStatus made = producer.produce(producer.closure, encoded ? EncodeRows : WriteRows, &out);
    // The sink refuses rows only when writing them failed.
    if (made == KEL_SINK_REFUSED) made = KEL_CANNOT_WRITE;
    // A producer that handed over no rows has not triggered the header, so it is sent alone. The
    // result is not tested here because out.error is looked at below.
    if (made == KEL_OK && out.headerLeft > 0) WriteRows(&out, nullptr, 0);
    std::string failure;  // why the file could not be written: the encoder's reason, or errno's
    if (encoded) {
        // Exactly one of finish and discard is called on the encoder. A failed finish turns into a
        // write failure, whose reason is taken from the report.
        if (made == KEL_OK && KelRowEncoderFinish(out.encoder, &out.report) != KEL_OK) made = KEL_CANNOT_WRITE;
        else if (made != KEL_OK) KelRowEncoderDiscard(out.encoder);
        if (made == KEL_CANNOT_WRITE) failure = out.report.reason;
    }
    // Failures of the operation itself end here, worded with `what`; only write failures go on to
    // the "cannot write" message.
    if (made != KEL_OK && made != KEL_CANNOT_WRITE)
        return Complain(kWorkFailed, std::string("can't ") + what + ": " + kelimage::Error{made, 0}.message());
    int status = 0;
    // Has to follow the last row and precede Commit: a change during reading may already be in the
    // bytes written. On standard output those bytes are gone, so the message and status 2 are the
    // only sign.
    if (made == KEL_OK && !InputIntact(&status)) return status;
    // Also catches a failed header-only write, where `made` is still KEL_OK. EIO stands in when a
    // write failed without leaving an errno.
    if (failure.empty() && (made == KEL_CANNOT_WRITE || out.error != 0))
        failure = std::strerror(out.error != 0 ? out.error : EIO);
    // Reached with an empty `failure` only if all rows were written and the source was intact, so
    // this is the one place where the file is given its name. A failing Commit is reported like
    // any other write error.
    if (failure.empty() && !standard) {
        const int error = output.Commit().savedErrno;
        if (error != 0) failure = std::strerror(error);
    }
    if (!failure.empty()) return Complain(kWorkFailed, "cannot write " + name + ": " + failure);
    return 0;
}

}  // namespace cliio
