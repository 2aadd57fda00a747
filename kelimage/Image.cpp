// The C++ layer: each operation calls the core and wraps its record, or
// carries its status out.
#include "kelimage/Image.h"

#include <cstdlib>
#include <cstring>

namespace kelimage {

namespace {

// The cast keeps the number, so Kind's values must equal KEL_GREY and KEL_COLOUR. The savers
// multiply by that number as the bytes in a pixel, so a mismatch would give wrong raster sizes.
KelKind CoreKind(Kind kind) { return static_cast<KelKind>(kind); }

// The Image an operation made, or its failure.
Result<Image> Made(KelStatus status, KelImage* record, Kind kind, int savedErrno = 0) {
    // FreeKelImage accepts null, so this path also serves failures that made no record, such as
    // KelAllocImage refusing its arguments.
    if (status != KEL_OK) {
        FreeKelImage(record);  // a kept short raster is refused here
        return Error{status, savedErrno};
    }
    return Image(record, kind);
}

// Starting from the core's defaults leaves every option other than maxPixels as the core sets it.
KelDecodeOptions OptionsOf(const LoadLimits& limits) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.maxPixels = limits.maxPixels;
    return options;
}

// The Image a decoder made, or its failure with the reason.
Result<Image> Decoded(KelStatus status, KelImage* record, const KelPictureInfo& info) {
    if (status != KEL_OK) return Error{status, info.savedErrno, info.reason};
    // The caller never names a kind when loading, so it comes from what the decoder wrote into
    // info; anything but KEL_COLOUR becomes Grey.
    return Image(record, info.kind == KEL_COLOUR ? Kind::Colour : Kind::Grey);
}

// Returned before an empty image's record reaches the core. With no errno and no reason, its
// message is just "invalid argument".
const Error kEmpty{KEL_BAD_ARGUMENT, 0};

}  // namespace

// An errno takes precedence over the reason, and only one is appended. A failed JPEG read sets
// both, and its reason already holds the strerror text, so adding both would say it twice. With
// errno 0, a refused PBM name reads "invalid argument: PBM is not written".
std::string Error::message() const {
    std::string text = KelStatusText(status);
    if (savedErrno != 0)
        text += std::string(": ") + std::strerror(savedErrno);
    else if (!reason.empty())
        text += ": " + reason;
    return text;
}

// A side of 0 is accepted and a negative one gives KEL_BAD_ARGUMENT. KelAllocImage does not clear
// the raster.
Result<Image> Image::Make(Kind kind, int32_t width, int32_t height) {
    KelImage* record = nullptr;
    const KelStatus status = KelAllocImage(CoreKind(kind), width, height, &record);
    return Made(status, record, kind);
}

Result<Image> Load(const std::string& path, const LoadLimits& limits) {
    const KelDecodeOptions options = OptionsOf(limits);
    KelImage* record = nullptr;
    KelPictureInfo info;
    const KelStatus status = KelDecodePath(path.c_str(), &options, &record, &info);
    return Decoded(status, record, info);
}

Result<Image> LoadFile(FILE* file, const LoadLimits& limits) {
    const KelDecodeOptions options = OptionsOf(limits);
    KelImage* record = nullptr;
    KelPictureInfo info;
    const KelStatus status = KelDecodeFile(file, &options, &record, &info);
    return Decoded(status, record, info);
}

Result<Image> LoadMemory(const void* bytes, size_t size, const LoadLimits& limits) {
    const KelDecodeOptions options = OptionsOf(limits);
    KelImage* record = nullptr;
    KelPictureInfo info;
    const KelStatus status = KelDecodeMemory(bytes, size, &options, &record, &info);
    return Decoded(status, record, info);
}

Error Save(const Image& image, const std::string& path) {
    if (image.empty()) return kEmpty;
    // A name that names no format written gets the picture's own PGM or PPM.
    KelFormat format = KelFormatFromName(path.c_str());
    if (format == KEL_FORMAT_UNKNOWN) format = KEL_FORMAT_PNM;
    // Refused before KelEncodePath is called, so a file already at that path is left as it was.
    if (format == KEL_FORMAT_PBM) return Error{KEL_BAD_ARGUMENT, 0, "PBM is not written"};
    KelPictureInfo report;
    const KelStatus status = KelEncodePath(path.c_str(), image.record(), CoreKind(image.kind()), format, nullptr, &report);
    // The reason is dropped on success, since message() would append it to "done".
    return Error{status, report.savedErrno, status == KEL_OK ? "" : report.reason};
}

// The picture goes out as P5 or P6 by its kind. The stream is flushed but stays open for the
// caller, and a failed write may leave part of the picture in it.
Error SaveFile(const Image& image, FILE* file) {
    if (image.empty()) return kEmpty;
    Error error;
    error.status = KelSaveFile(file, image.record(), CoreKind(image.kind()), &error.savedErrno);
    return error;
}

// The result is the header followed by the raster: a 2 x 2 grey picture takes 11 bytes of header,
// "P5", "2 2" and "255" each with a newline, and 4 of pixels, 15 in all.
Result<std::vector<unsigned char>> SaveMemory(const Image& image) {
    if (image.empty()) return kEmpty;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    const KelStatus status = KelSaveMemory(image.record(), CoreKind(image.kind()), &bytes, &size);
    // KelSaveMemory leaves bytes null when it fails, so there is nothing to free here.
    if (status != KEL_OK) return Error{status, 0};
    std::vector<unsigned char> copy(bytes, bytes + size);
    std::free(bytes);
    return copy;
}

Result<Image> Crop(const Image& image, int x0, int y0, int x1, int y1) {
    if (image.empty()) return kEmpty;
    KelImage* record = nullptr;
    const KelStatus status = image.kind() == Kind::Grey
                                 ? KelCrop(image.record(), KEL_GREY, x0, y0, x1, y1, &record)
                                 : KelCropColour(image.record(), x0, y0, x1, y1, &record);
    return Made(status, record, image.kind());
}

Result<Image> Mirror(const Image& image) {
    if (image.empty()) return kEmpty;
    KelImage* record = nullptr;
    const KelStatus status = KelMirror(image.record(), CoreKind(image.kind()), &record);
    return Made(status, record, image.kind());
}

// The angle is not checked here; KelRotate judges it, and a refusal comes back as its status.
Result<Image> Rotate(const Image& image, int degrees) {
    if (image.empty()) return kEmpty;
    KelImage* record = nullptr;
    const KelStatus status = KelRotate(image.record(), CoreKind(image.kind()), degrees, &record);
    return Made(status, record, image.kind());
}

Result<Image> ResizeMedian(const Image& image, int32_t width, int32_t height) {
    if (image.empty()) return kEmpty;
    KelImage* record = nullptr;
    const KelStatus status =
        KelResize(image.record(), CoreKind(image.kind()), KEL_RESIZE_MEDIAN, width, height, &record);
    return Made(status, record, image.kind());
}

Result<Image> ResizeMean(const Image& image, int32_t width, int32_t height) {
    if (image.empty()) return kEmpty;
    KelImage* record = nullptr;
    // The mean has a separate core call for grey, unlike the median, where one call takes either
    // kind.
    const KelStatus status =
        image.kind() == Kind::Colour ? KelResize(image.record(), KEL_COLOUR, KEL_RESIZE_MEAN, width, height, &record)
                                     : KelResizeMeanGrey(image.record(), width, height, &record);
    return Made(status, record, image.kind());
}

}  // namespace kelimage
