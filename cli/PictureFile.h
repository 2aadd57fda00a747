// Writing a picture file so that no half-written file ever carries its
// final name: the bytes go to a temporary file in the same directory,
// which is renamed over the final name only when it is complete.
#ifndef KELIMAGE_CLI_PICTURE_FILE_H
#define KELIMAGE_CLI_PICTURE_FILE_H

#include <cstddef>
#include <string>

namespace streams {

struct Piece {
    const void* data;
    size_t size;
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

}  // namespace streams

#endif  // KELIMAGE_CLI_PICTURE_FILE_H
