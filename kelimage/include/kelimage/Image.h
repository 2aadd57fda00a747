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
#ifndef KELIMAGE_IMAGE_H
#define KELIMAGE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "KelFormats.h"
#include "KelImageCore.h"
#include "KelWrite.h"

namespace kelimage {

enum class Kind { Grey = KEL_GREY, Colour = KEL_COLOUR };

struct Error {
    Error() = default;
    Error(KelStatus s, int e = 0, std::string why = {}) : status(s), savedErrno(e), reason(std::move(why)) {}

    KelStatus status = KEL_OK;
    int savedErrno = 0;  // 0 when no system call failed
    std::string reason;  // what a reader or writer found wrong, or ""

    // The status text, then the system's reason where there is one
    // ("cannot write: No space left on device"), else the format's
    // ("picture data cut short: the raster ends early, in row 3 of 4").
    KEL_API std::string message() const;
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
    // Takes ownership of `record`, which holds a picture of `kind`.
    Image(KelImage* record, Kind kind) : record_(record), kind_(kind) {}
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
    KEL_API static Result<Image> Make(Kind kind, int32_t width, int32_t height);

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
    KelImage* record_ = nullptr;
    Kind kind_ = Kind::Grey;
};

// Reading limits. Every format of KelFormats.h is read (PBM, PGM, PPM,
// plain or binary, any maximum value; PAM; PNG and JPEG where built), known
// by its content; the kind comes from the picture (grey or colour).
struct LoadLimits {
    uint64_t maxPixels = uint64_t{1} << 28;  // 0: no limit beyond a record's own
};

KEL_API Result<Image> Load(const std::string& path, const LoadLimits& limits = {});
KEL_API Result<Image> LoadFile(FILE* file, const LoadLimits& limits = {});
KEL_API Result<Image> LoadMemory(const void* bytes, size_t size, const LoadLimits& limits = {});

// Save writes the format `path`'s extension names (.pgm, .ppm, .pnm, .pam,
// .png, .jpg or .jpeg (quality 90), any case; the picture's own
// PGM or PPM for any other name; KEL_BAD_ARGUMENT for .pbm or the wrong kind;
// KEL_NOT_BUILT for PNG or JPEG in a library built without it) through the
// safe writer (KelWrite.h), so a failure leaves no partial file under `path`
// (a device such as /dev/full is written in place).
// SaveFile and SaveMemory write PGM or PPM by the picture's kind.
KEL_API Error Save(const Image& image, const std::string& path);
KEL_API Error SaveFile(const Image& image, FILE* file);
KEL_API Result<std::vector<unsigned char>> SaveMemory(const Image& image);

// The transforms and downscalers of KelImage.h, each making a new Image of
// the source's kind.
KEL_API Result<Image> Crop(const Image& image, int x0, int y0, int x1, int y1);
KEL_API Result<Image> Mirror(const Image& image);
KEL_API Result<Image> Rotate(const Image& image, int degrees);
KEL_API Result<Image> ResizeMedian(const Image& image, int32_t width, int32_t height);
// Colour: the mean without key-colour pixels; grey: the plain block mean.
KEL_API Result<Image> ResizeMean(const Image& image, int32_t width, int32_t height);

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

}  // namespace kelimage

#endif  // KELIMAGE_IMAGE_H
