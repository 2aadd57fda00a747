// kelimage::Image: the toolkit for C++ callers.
//
// An Image owns one KelImage record and knows its kind, so that no
// operation can be handed a colour record as grey or the other way round.
// It is move-only; the record is freed with the Image unless release()
// hands it to the C-style API (KelImage.h, KelImageCore.h), whose
// FreeKelImage then frees it.
//
// Every operation returns a Result: the new Image, or the Error of the core
// (its status, and the errno of a failed system call). Nothing here throws
// for a failure the core reports, prints or ends the process; an operation
// given an empty Image fails with KEL_BAD_ARGUMENT.
//
// Header-only: every function here is inline over the C API, compiled into
// the program that uses it, so that the shared library exports no C++ (no
// std::string crosses it) and a program built with another C++ standard
// library still runs with it.
#ifndef KELIMAGE_IMAGE_H
#define KELIMAGE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KelFormats.h"
#include "KelImageCore.h"
#include "KelWrite.h"

namespace kelimage {

// Grey16 and Colour16 hold 16-bit samples (KelImageCore.h); an Image of
// them comes only from the core's 16-bit forms (Adopt of such a record),
// and of the operations below Crop and Mirror keep it 16-bit and Save
// writes it with its 16-bit samples (KelEncodePath); the others refuse it
// (KEL_WRONG_KIND, or KEL_BAD_ARGUMENT from SaveFile and SaveMemory, which
// write 8-bit PGM / PPM). channels() is the bytes a
// pixel: 1, 2, 3 or 6.
enum class Kind { Grey = KEL_GREY, Colour = KEL_COLOUR, Grey16 = KEL_GREY16, Colour16 = KEL_COLOUR16 };

struct Error {
    Error() = default;
    Error(KelStatus s, int e = 0, std::string why = {}) : status(s), savedErrno(e), reason(std::move(why)) {}

    KelStatus status = KEL_OK;
    int savedErrno = 0;  // 0 when no system call failed
    std::string reason;  // what a reader or writer found wrong, or ""

    // The status text, then the system's reason where there is one
    // ("cannot write: No space left on device"), else the format's
    // ("picture data cut short: the raster ends early, in row 3 of 4").
    std::string message() const {
        std::string text = KelStatusText(status);
        if (savedErrno != 0)
            text += std::string(": ") + std::strerror(savedErrno);
        else if (!reason.empty())
            text += ": " + reason;
        return text;
    }
};

// The value of a successful operation, or its Error. value() may only be
// called when ok().
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(error) {}

    bool ok() const { return error_.status == KEL_OK; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }

private:
    T value_{};
    Error error_{};
};

class Image {
public:
    Image() = default;  // holds no record
    // Takes ownership of `record`, which must be one the library made
    // (KelAllocImage, a decoder, an operation; KelImageKind knows its kind):
    // an Image of it when it holds `kind`. Else KEL_WRONG_KIND for a record
    // of the other kind, which is freed, or KEL_BAD_ARGUMENT for null or a
    // record the library does not know, which is left alone (it may be no
    // heap record at all). No Image holds a record of another kind than its
    // own.
    static Result<Image> Adopt(KelImage* record, Kind kind);
    Image(Image&& other) noexcept : record_(other.record_), kind_(other.kind_) { other.record_ = nullptr; }
    Image& operator=(Image&& other) noexcept {
        std::swap(record_, other.record_);
        std::swap(kind_, other.kind_);
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { FreeKelImage(record_); }

    // A new picture with an uncleared buffer.
    static Result<Image> Make(Kind kind, int32_t width, int32_t height);

    bool empty() const { return record_ == nullptr; }
    Kind kind() const { return kind_; }
    int channels() const { return static_cast<int>(kind_); }
    int32_t width() const { return record_ != nullptr ? record_->width : 0; }
    int32_t height() const { return record_ != nullptr ? record_->height : 0; }
    unsigned char* data() { return record_ != nullptr ? record_->data : nullptr; }
    const unsigned char* data() const { return record_ != nullptr ? record_->data : nullptr; }
    size_t bytes() const { return static_cast<size_t>(width()) * channels() * height(); }

    // The record, still owned by this Image.
    const KelImage* record() const { return record_; }
    // Hands the record to the caller, who frees it with FreeKelImage; the
    // Image is empty afterwards.
    KelImage* release() {
        KelImage* record = record_;
        record_ = nullptr;
        return record;
    }

private:
    Image(KelImage* record, Kind kind) : record_(record), kind_(kind) {}

    KelImage* record_ = nullptr;
    Kind kind_ = Kind::Grey;
};

// Reading limits. Every format of KelFormats.h is read (PBM, PGM, PPM,
// plain or binary, any maximum value; PAM; PNG and JPEG where built), known
// by its content; the kind comes from the picture (grey or colour).
struct LoadLimits {
    uint64_t maxPixels = uint64_t{1} << 28;  // 0: no limit beyond a record's own
};

inline Result<Image> Load(const std::string& path, const LoadLimits& limits = {});
inline Result<Image> LoadFile(FILE* file, const LoadLimits& limits = {});
inline Result<Image> LoadMemory(const void* bytes, size_t size, const LoadLimits& limits = {});

// Save writes the format `path`'s extension names (.pgm, .ppm, .pnm, .pam,
// .png, .jpg or .jpeg (quality 90), any case; the picture's own
// PGM or PPM for any other name; KEL_BAD_ARGUMENT for .pbm or the wrong kind;
// KEL_NOT_BUILT for PNG or JPEG in a library built without it) through the
// safe writer (KelWrite.h), so a failure leaves no partial file under `path`
// (a device such as /dev/full is written in place).
// SaveFile and SaveMemory write PGM or PPM by the picture's kind.
inline Error Save(const Image& image, const std::string& path);
inline Error SaveFile(const Image& image, FILE* file);
inline Result<std::vector<unsigned char>> SaveMemory(const Image& image);

// The transforms and downscalers of KelImage.h, each making a new Image of
// the source's kind.
inline Result<Image> Crop(const Image& image, int x0, int y0, int x1, int y1);
inline Result<Image> Mirror(const Image& image);
inline Result<Image> Rotate(const Image& image, int degrees);
// Lossless moves: turned clockwise by quarterTurns quarter turns (0 .. 3:
// 1 is 90 degrees, 3 is 270), or flipped top to bottom (KelTurn, KelFlip).
inline Result<Image> Turn(const Image& image, int quarterTurns);
inline Result<Image> Flip(const Image& image);
inline Result<Image> ResizeMedian(const Image& image, int32_t width, int32_t height);
// Colour: the mean without key-colour pixels; grey: the plain block mean.
inline Result<Image> ResizeMean(const Image& image, int32_t width, int32_t height);
// The picture scaled into a width x height box, its aspect ratio kept and
// no padding (KelResizeFit); a side of 0 leaves that side free. FitSize is
// the size it makes of a source of sourceWidth x sourceHeight (KelFitSize),
// as {width, height}.
inline Result<Image> ResizeFitMedian(const Image& image, int32_t width, int32_t height);
inline Result<Image> ResizeFitMean(const Image& image, int32_t width, int32_t height);
inline Result<std::pair<int32_t, int32_t>> FitSize(int32_t sourceWidth, int32_t sourceHeight, int32_t width,
                                                   int32_t height);

// One file written through KelWrite.h: nothing under its name until Commit
// succeeds; a writer that goes uncommitted removes what it wrote. Move-only.
class SafeFile {
public:
    SafeFile() = default;
    ~SafeFile() { KelWriterDiscard(writer_); }
    SafeFile(SafeFile&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
    SafeFile& operator=(SafeFile&& other) noexcept {
        std::swap(writer_, other.writer_);
        return *this;
    }
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // Opens `path` to be written (flags: KelWriteFlags), dropping any file
    // this one held uncommitted.
    Error Open(const std::string& path, unsigned flags = KEL_WRITE_DEFAULT) {
        KelWriterDiscard(std::exchange(writer_, nullptr));
        Error error;
        error.status = KelWriterOpen(path.c_str(), flags, &writer_, &error.savedErrno);
        return error;
    }
    // The descriptor to write to; -1 when nothing is open.
    int fd() const { return KelWriterFd(writer_); }
    bool inPlace() const { return KelWriterInPlace(writer_); }
    Error Write(const void* data, size_t size) {
        const KelPiece piece = {data, size};
        return Write(&piece, 1);
    }
    Error Write(const KelPiece* pieces, size_t count) {
        Error error;
        error.status = writer_ == nullptr ? KEL_BAD_ARGUMENT : KelWriteAll(fd(), pieces, count, &error.savedErrno);
        return error;
    }
    // The file's `size` bytes in memory, to be filled rather than written
    // (KelWriterMap): *data is null where the file is to be written instead.
    Error Map(size_t size, unsigned char** data) {
        Error error;
        void* mapped = nullptr;
        error.status = KelWriterMap(writer_, size, &mapped, &error.savedErrno);
        *data = static_cast<unsigned char*>(mapped);
        return error;
    }
    // Names the complete file; afterwards nothing is open.
    Error Commit() {
        Error error;
        error.status = KelWriterCommit(std::exchange(writer_, nullptr), &error.savedErrno);
        return error;
    }

private:
    KelWriter* writer_ = nullptr;
};

// ---------------------------------------------------------------------------
// The operations over the core
// ---------------------------------------------------------------------------

namespace detail {

inline KelKind CoreKind(Kind kind) { return static_cast<KelKind>(kind); }

// The Image an operation made (a record of the source's kind), or its failure.
inline Result<Image> Made(KelStatus status, KelImage* record, Kind kind, int savedErrno = 0) {
    if (status != KEL_OK) {
        FreeKelImage(record);  // a kept short raster is refused here
        return Error{status, savedErrno};
    }
    return Image::Adopt(record, kind);
}

inline KelDecodeOptions OptionsOf(const LoadLimits& limits) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.maxPixels = limits.maxPixels;
    return options;
}

// The Image a decoder made, or its failure with the reason.
inline Result<Image> Decoded(KelStatus status, KelImage* record, const KelPictureInfo& info) {
    if (status != KEL_OK) return Error{status, info.savedErrno, info.reason};
    return Image::Adopt(record, info.kind == KEL_COLOUR ? Kind::Colour : Kind::Grey);
}

inline Error Empty() { return Error{KEL_BAD_ARGUMENT, 0}; }

}  // namespace detail

inline Result<Image> Image::Adopt(KelImage* record, Kind kind) {
    const KelKind known = KelImageKind(record);
    if (known == KEL_ANY_KIND) return Error{KEL_BAD_ARGUMENT, 0, "not a record this library made"};
    if (known != detail::CoreKind(kind)) {
        FreeKelImage(record);
        const bool depth = known == KEL_GREY16 || known == KEL_COLOUR16 || kind == Kind::Grey16 || kind == Kind::Colour16;
        return Error{KEL_WRONG_KIND, 0,
                     depth            ? "a record of the other sample size (8 or 16 bits) or kind"
                     : kind == Kind::Grey ? "a colour record given as grey"
                                          : "a grey record given as colour"};
    }
    return Image(record, kind);
}

inline Result<Image> Image::Make(Kind kind, int32_t width, int32_t height) {
    KelImage* record = nullptr;
    const KelStatus status = KelAllocImage(detail::CoreKind(kind), width, height, &record);
    return detail::Made(status, record, kind);
}

inline Result<Image> Load(const std::string& path, const LoadLimits& limits) {
    const KelDecodeOptions options = detail::OptionsOf(limits);
    KelImage* record = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus status = KelDecodePath(path.c_str(), &options, &record, &info);
    return detail::Decoded(status, record, info);
}

inline Result<Image> LoadFile(FILE* file, const LoadLimits& limits) {
    const KelDecodeOptions options = detail::OptionsOf(limits);
    KelImage* record = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus status = KelDecodeFile(file, &options, &record, &info);
    return detail::Decoded(status, record, info);
}

inline Result<Image> LoadMemory(const void* bytes, size_t size, const LoadLimits& limits) {
    const KelDecodeOptions options = detail::OptionsOf(limits);
    KelImage* record = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus status = KelDecodeMemory(bytes, size, &options, &record, &info);
    return detail::Decoded(status, record, info);
}

inline Error Save(const Image& image, const std::string& path) {
    if (image.empty()) return detail::Empty();
    // A name that names no format written gets the picture's own PGM or PPM.
    KelFormat format = KelFormatFromName(path.c_str());
    if (format == KEL_FORMAT_UNKNOWN) format = KEL_FORMAT_PNM;
    if (format == KEL_FORMAT_PBM) return Error{KEL_BAD_ARGUMENT, 0, "PBM is not written"};
    KelPictureInfo report = KelDefaultPictureInfo();
    const KelStatus status =
        KelEncodePath(path.c_str(), image.record(), detail::CoreKind(image.kind()), format, nullptr, &report);
    return Error{status, report.savedErrno, status == KEL_OK ? "" : report.reason};
}

inline Error SaveFile(const Image& image, FILE* file) {
    if (image.empty()) return detail::Empty();
    Error error;
    error.status = KelSaveFile(file, image.record(), detail::CoreKind(image.kind()), &error.savedErrno);
    return error;
}

inline Result<std::vector<unsigned char>> SaveMemory(const Image& image) {
    if (image.empty()) return detail::Empty();
    unsigned char* bytes = nullptr;
    size_t size = 0;
    const KelStatus status = KelSaveMemory(image.record(), detail::CoreKind(image.kind()), &bytes, &size);
    if (status != KEL_OK) return Error{status, 0};
    std::vector<unsigned char> copy(bytes, bytes + size);
    std::free(bytes);
    return copy;
}

inline Result<Image> Crop(const Image& image, int x0, int y0, int x1, int y1) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelBands oneThread = {sizeof(KelBands), 1, 0};
    const KelStatus status =
        image.kind() == Kind::Grey     ? KelCrop(image.record(), KEL_GREY, x0, y0, x1, y1, &record)
        : image.kind() == Kind::Colour ? KelCropColour(image.record(), x0, y0, x1, y1, &record)
                                       : KelCropBands(image.record(), detail::CoreKind(image.kind()), x0, y0, x1, y1,
                                                      &oneThread, &record);
    return detail::Made(status, record, image.kind());
}

inline Result<Image> Mirror(const Image& image) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelStatus status = KelMirror(image.record(), detail::CoreKind(image.kind()), &record);
    return detail::Made(status, record, image.kind());
}

inline Result<Image> Rotate(const Image& image, int degrees) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelStatus status = KelRotate(image.record(), detail::CoreKind(image.kind()), degrees, &record);
    return detail::Made(status, record, image.kind());
}

inline Result<Image> Turn(const Image& image, int quarterTurns) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelStatus status = KelTurn(image.record(), detail::CoreKind(image.kind()), quarterTurns, &record);
    return detail::Made(status, record, image.kind());
}

inline Result<Image> Flip(const Image& image) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelStatus status = KelFlip(image.record(), detail::CoreKind(image.kind()), &record);
    return detail::Made(status, record, image.kind());
}

inline Result<Image> ResizeMedian(const Image& image, int32_t width, int32_t height) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelStatus status =
        KelResize(image.record(), detail::CoreKind(image.kind()), KEL_RESIZE_MEDIAN, width, height, &record);
    return detail::Made(status, record, image.kind());
}

inline Result<Image> ResizeMean(const Image& image, int32_t width, int32_t height) {
    if (image.empty()) return detail::Empty();
    KelImage* record = nullptr;
    const KelStatus status =
        image.kind() == Kind::Colour ? KelResize(image.record(), KEL_COLOUR, KEL_RESIZE_MEAN, width, height, &record)
                                     : KelResizeMeanGrey(image.record(), width, height, &record);
    return detail::Made(status, record, image.kind());
}

namespace detail {

inline Result<Image> ResizeFit(const Image& image, KelResizeMethod method, int32_t width, int32_t height) {
    if (image.empty()) return Empty();
    KelImage* record = nullptr;
    const KelStatus status = KelResizeFit(image.record(), CoreKind(image.kind()), method, width, height, &record);
    return Made(status, record, image.kind());
}

}  // namespace detail

inline Result<Image> ResizeFitMedian(const Image& image, int32_t width, int32_t height) {
    return detail::ResizeFit(image, KEL_RESIZE_MEDIAN, width, height);
}

inline Result<Image> ResizeFitMean(const Image& image, int32_t width, int32_t height) {
    return detail::ResizeFit(image, KEL_RESIZE_MEAN, width, height);
}

inline Result<std::pair<int32_t, int32_t>> FitSize(int32_t sourceWidth, int32_t sourceHeight, int32_t width,
                                                   int32_t height) {
    std::pair<int32_t, int32_t> size;
    const KelStatus status = KelFitSize(sourceWidth, sourceHeight, width, height, &size.first, &size.second);
    if (status != KEL_OK) return Error{status, 0};
    return size;
}

}  // namespace kelimage

#endif  // KELIMAGE_IMAGE_H
