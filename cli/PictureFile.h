// Writing a picture file so that no half-written file ever carries its
// final name: the bytes go to an unnamed file in the directory (O_TMPFILE),
// which is linked under its final name only when it is complete; where the
// name is taken already, or the file system makes no unnamed files, to a
// temporary file beside it, renamed over the final name when complete.
#ifndef KELIMAGE_CLI_PICTURE_FILE_H
#define KELIMAGE_CLI_PICTURE_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <kelimage/KelFormats.h>

namespace streams {

struct Piece {
    const void* data;
    size_t size;
};

// A directory pictures are written into, opened once, so that every
// picture is made relative to it. Write may be called from any number of
// threads at once.
class PictureDirectory {
public:
    // `dir` "" is the working directory, named in messages by the names
    // alone; any other is named as given ("out/NAME", "./NAME"). A directory that cannot be
    // opened is used by its name, and the failures are reported by Write.
    explicit PictureDirectory(const std::string& dir);
    ~PictureDirectory();
    PictureDirectory(const PictureDirectory&) = delete;
    PictureDirectory& operator=(const PictureDirectory&) = delete;

    // Writes the pieces, in order, as the file NAME in the directory. On
    // failure leaves nothing under NAME but what was there before, and
    // sets `error` to "cannot write DIR/NAME: REASON".
    bool Write(const std::string& name, const Piece* pieces, size_t count, std::string* error);

    // What names are prefixed with in messages: "" or "DIR/".
    const std::string& prefix() const { return shown_; }

private:
    enum class Outcome;
    Outcome WriteUnnamed(const std::string& name, bool taken, const Piece* pieces, size_t count, int* unnamed,
                         int* saved);
    bool WriteRenamed(const std::string& name, const Piece* pieces, size_t count, int unnamed, int* saved);

    int fd_;                  // the directory (O_PATH), or AT_FDCWD
    std::string at_;          // what names are prefixed with relative to fd_
    std::string shown_;       // what names are prefixed with in messages and for the signal handler
    std::string unnamedDir_;  // where O_TMPFILE opens, relative to fd_
    std::atomic<bool> noUnnamed_{false};  // the file system or /proc cannot give unnamed files names
    std::atomic<bool> existing_{false};   // a picture was found under its name already
};

// Writes the pieces, in order, as the file `path`. On failure removes the
// temporary file, leaves whatever was at `path` before untouched, and sets
// `error` to "can't write PATH: REASON".
bool WritePictureFile(const std::string& path, const Piece* pieces, size_t count, std::string* error);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files being written
// at that moment before the process ends by the signal as it would have,
// so that an interrupted run leaves nothing behind. Call before the writers
// start.
void RemoveTemporaryFilesOnInterrupt();

// Writes the pieces to a file descriptor (standard output, say), all of
// them or false with errno set.
bool WriteAll(int fd, const Piece* pieces, size_t count);

// Whether the toolkit was built with PNG.
bool HavePng();

// A PNG made by the toolkit's encoder, freed with the object.
struct EncodedPng {
    EncodedPng() = default;
    EncodedPng(const EncodedPng&) = delete;
    EncodedPng& operator=(const EncodedPng&) = delete;
    EncodedPng(EncodedPng&& other) noexcept : bytes(other.bytes), size(other.size) { other.bytes = nullptr; }
    ~EncodedPng() { std::free(bytes); }
    unsigned char* bytes = nullptr;
    size_t size = 0;
};

// `pixels` (width x height, grey or RGB as `kind` says, rows packed) as a
// PNG at zlib level `level` in *png (its old bytes released). False with the
// toolkit's reason in `error`.
bool EncodePng(const unsigned char* pixels, int32_t width, int32_t height, KelKind kind, int level, EncodedPng* png,
               std::string* error);

}  // namespace streams

#endif  // KELIMAGE_CLI_PICTURE_FILE_H
