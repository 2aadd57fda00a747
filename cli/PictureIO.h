// Pictures in and out of the kelimage tool: an input (a file or "-" for
// standard input) decoded by the toolkit's format readers (KelFormats.h),
// whatever its name, read only as far as the picture goes; an output written
// in the format its extension or --format names, to a file through the
// toolkit's safe writer (KelWrite.h) or to standard output ("-").
#ifndef KELIMAGE_CLI_PICTURE_IO_H
#define KELIMAGE_CLI_PICTURE_IO_H

#include <memory>
#include <string>
#include <utility>

#include <kelimage/Image.h>
#include <kelimage/KelFormats.h>

namespace cliio {

class MappedInput;

enum class Format { Pgm, Ppm, Pnm, Png, Jpeg, Pam, Tiff };  // in this order: ChooseFormat names them by it

// "pgm", "ppm", "pnm", "pam", "png", "jpeg", "jpg", "tiff" or "tif" in any
// case; false for anything else.
bool ParseFormat(const std::string& name, Format* format);

// Reads IN into *picture. On failure prints one line on standard error and
// sets *status (2: the input cannot be used; 1: memory ran out). Says once
// on standard error when an alpha channel was dropped.
bool LoadPicture(const std::string& path, kelimage::Image* picture, int* status);

// The header of IN alone (for info): the same checks as LoadPicture makes
// before the raster, the same reasons and statuses.
bool ReadPictureHeader(const std::string& path, KelPictureInfo* info, int* status);

// What an input was, for messages and info: "binary PGM", "plain PPM",
// "PAM", "PNG", ...
std::string FormatLabel(const KelPictureInfo& info);

// How LoadSource may read a binary PGM or PPM of 8-bit samples from a
// regular file (MappedInput.h): decoded into memory (Decoded), or mapped,
// its pages read in as the operation's threads touch them (Mapped) or all
// at once before it starts (MappedPopulated: one thread reading the whole
// picture, which then takes no page fault).
enum class InputAccess { Decoded, Mapped, MappedPopulated };

// A picture to read from, for the commands that only read their source.
class SourcePicture {
public:
    SourcePicture();
    SourcePicture(const SourcePicture&) = delete;
    SourcePicture& operator=(const SourcePicture&) = delete;
    ~SourcePicture();

    // The decoded record, or a view of the mapped raster (never written).
    const KelImage* record() const;
    // Grey or Colour; Grey16 or Colour16 where LoadSource kept 16-bit samples.
    kelimage::Kind kind() const;
    // Lets rows [first, end) of a mapped source go from memory once the
    // operation is done with them; nothing for a decoded one.
    void Release(int32_t first, int32_t end) const;
    // Grey or Colour: the kind whatever the sample size.
    kelimage::Kind channelsKind() const;
    bool sixteenBit() const { return kind() == kelimage::Kind::Grey16 || kind() == kelimage::Kind::Colour16; }
    // The samples' maximum value: 255, or the 16-bit input's own.
    uint32_t maxval() const;
    // A 16-bit source made 8-bit, byte for byte as it reads without keeping
    // its samples (KelReduceTo8Bit). False (with the line printed and
    // *status set) when memory runs out.
    bool ReduceTo8Bit(int* status);
    // The format family of the input: Png for a PNG, Jpeg for a JPEG, Tiff
    // for a TIFF, else Pnm.
    Format family() const { return family_; }
    int32_t width() const { return record()->width; }
    int32_t height() const { return record()->height; }

private:
    friend bool LoadSource(const std::string& path, SourcePicture* source, int* status, const char* command,
                           bool keep16Bit, InputAccess access, const std::string& output);
    friend bool InputIntact(int* status);
    kelimage::Image image_;
    std::unique_ptr<MappedInput> mapped_;
    Format family_ = Format::Pnm;
    std::string name_;
};

// LoadPicture for a SourcePicture: the same checks, reasons and statuses.
// With keep16Bit, samples of more than 8 bits (a PGM, PPM or PAM of a
// maxval above 255, a 16-bit PNG) stay 16-bit; without it they are reduced
// to 8 bits as LoadPicture reduces them, and where `command` is not null
// one line on standard error says so ("kelimage: IN has 16-bit samples;
// COMMAND reduces them to 8 bits"). `access` says whether a binary PGM or
// PPM of 8-bit samples in a regular file may be mapped instead of decoded
// (the same picture; anything else is decoded), and `output` names the
// command's output (a file that is also the input is decoded).
bool LoadSource(const std::string& path, SourcePicture* source, int* status, const char* command = nullptr,
                bool keep16Bit = false, InputAccess access = InputAccess::Decoded, const std::string& output = "");

// Whether the mapped source of the running command (if any) still holds
// what was mapped; if not, prints "can't read IN (FORMAT): it changed while
// it was read (now N bytes)", sets *status to 2 and returns false. The
// writers call it before a file gets its name.
bool InputIntact(int* status);

// The line a command prints when it reduces the 16-bit samples of `path`
// to 8 bits: "kelimage: NAME has 16-bit samples; WHAT".
void SayReduced(const std::string& path, const std::string& what);

// The format of an output for a picture of `kind` read from an input of
// `family`. A known extension of `path` (case-insensitive: pgm, ppm, pnm,
// pam, png, jpg, jpeg, tif, tiff) names it; --format (`given`, when not null) names it too, and must
// agree with that extension (pnm agrees with the picture's own kind). A
// name with no extension, and a device or FIFO whose extension is not a
// known one, takes `given` or else `family` (Pnm: the picture's own kind);
// "-" takes `given` or else Pnm. Another extension is refused unless
// `given` names the format, and so is PPM for grey (PGM for colour is the
// picture's luma). On failure prints the reason and sets *status to 2.
bool ChooseFormat(const std::string& path, const Format* given, kelimage::Kind kind, Format family, Format* format,
                  int* status);

// The KelWriteFlags every picture file is written with (KEL_WRITE_SYNC for
// --sync); none at first.
void SetWriteFlags(unsigned flags);

// The quality JPEG pictures are written at (--quality, 1 .. 100); 90 at first.
void SetJpegQuality(int quality);

// The compression TIFF pictures are written with (--compression); none at first.
void SetTiffCompression(KelTiffCompression compression);

// "none", "lzw", "deflate" or "packbits" in any case; false for anything else.
bool ParseTiffCompression(const std::string& name, KelTiffCompression* compression);

// Whether the toolkit writes `format` (PNG, JPEG and TIFF only where built); if
// not, prints the usage error and sets *status to 2.
bool FormatBuilt(Format format, int* status);

// Writes the result of an operation called `what` to `path`, or reports why
// there is none. Returns the exit code: 0, or 1 with one line on stderr.
int SavePicture(const std::string& path, Format format, const kelimage::Result<kelimage::Image>& made,
                const char* what);

// Where KelMirrorRows and KelRotateRows hand their rows.
using RowSink = KelRowSink;

// Writes a PNM picture (format Pgm, Ppm or Pnm), a PNG or a JPEG (Png,
// Jpeg, through the toolkit's row encoder, at the --quality given), a PAM
// (its header, then the rows as a PNM's), or a TIFF or the luma PGM of a
// colour picture (made whole through `fill`, then encoded by the toolkit) of
// `kind`, width x height, to `path` as SavePicture does ('-': standard
// output; a file through the safe writer, so that a failure leaves nothing
// under the final name), byte for byte what SavePicture writes for the
// same picture. `produce` hands the rows, in order, to the sink it is
// given, and `fill` writes the raster of a picture encoded whole into the
// memory it is given. Both return the operation's status;
// anything but KEL_OK and KEL_CANNOT_WRITE is reported as the failure of
// `what`. A mapped source that changed while it was read (InputIntact) is
// reported as such, and the file is not given its name. Returns the exit
// code.
// A 16-bit kind (Grey16, Colour16) is written with 16-bit samples of
// `maxval`: PNM with that maxval, most significant byte first; PNG at bit
// depth 16, scaled to 65535 where the maxval is another. `produce` then
// hands host-order 16-bit rows, and `fill` is not called.
template <typename Produce, typename Fill>
int StreamPicture(const std::string& path, Format format, kelimage::Kind kind, int32_t width, int32_t height,
                  const char* what, const Produce& produce, const Fill& fill, uint32_t maxval = 255);

struct PictureProducer {
    KelStatus (*produce)(const void* closure, RowSink sink, void* context);
    KelStatus (*fill)(const void* closure, unsigned char* raster, size_t size);
    const void* closure;
};

// The untemplated part of StreamPicture.
int StreamPictureWith(const std::string& path, Format format, kelimage::Kind kind, int32_t width, int32_t height,
                      const char* what, const PictureProducer& producer, uint32_t maxval = 255);

template <typename Produce, typename Fill>
int StreamPicture(const std::string& path, Format format, kelimage::Kind kind, int32_t width, int32_t height,
                  const char* what, const Produce& produce, const Fill& fill, uint32_t maxval) {
    using Both = std::pair<const Produce*, const Fill*>;
    const Both both{&produce, &fill};
    const PictureProducer producer{
        [](const void* closure, RowSink sink, void* context) {
            return (*static_cast<const Both*>(closure)->first)(sink, context);
        },
        [](const void* closure, unsigned char* raster, size_t size) {
            return (*static_cast<const Both*>(closure)->second)(raster, size);
        },
        &both};
    return StreamPictureWith(path, format, kind, width, height, what, producer, maxval);
}

}  // namespace cliio

#endif  // KELIMAGE_CLI_PICTURE_IO_H
