// The bytes a reader takes its picture from: an open file or a block of
// memory. Headers are read a byte at a time, rasters in blocks. A source
// belongs to one call, so readers share nothing. Not installed.
#ifndef KELIMAGE_BYTE_SOURCE_H
#define KELIMAGE_BYTE_SOURCE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kelimage_internal {

// Reads n bytes of `fd` from `position` into `out` with several threads,
// each taking blocks in turn with pread; the file's offset is left alone.
// Returns how many bytes from the start were read: n, or fewer where the
// file ended (or a read failed: *error is then its errno).
size_t ReadAtInParallel(int fd, off_t position, unsigned char* out, size_t n, int* error);

class ByteSource {
public:
    explicit ByteSource(FILE* file) : file_(file) {}
    ByteSource(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}

    int Get() {
        ++consumed_;
        if (pending_ > 0) return back_[--pending_];
        if (file_ == nullptr) return position_ < size_ ? bytes_[position_++] : EOF;
        const int c = std::getc(file_);
        if (c == EOF) NoteError();
        return c;
    }

    // Gives back the bytes just read, last first, so that the next Get
    // returns them again; up to kPushBack of them.
    void Unget(int c) {
        if (c == EOF) return;
        --consumed_;
        if (file_ == nullptr && pending_ == 0 && position_ > 0 && bytes_[position_ - 1] == c) {
            --position_;
        } else if (pending_ < kPushBack) {
            back_[pending_++] = static_cast<unsigned char>(c);
        }
    }

    // Up to `n` bytes into `out`; fewer only at the end of the input or on
    // a read error.
    size_t Read(unsigned char* out, size_t n) {
        size_t got = 0;
        while (pending_ > 0 && got < n) out[got++] = back_[--pending_];
        if (file_ == nullptr) {
            const size_t more = std::min(n - got, size_ - position_);
            if (more > 0) std::memcpy(out + got, bytes_ + position_, more);
            position_ += more;
            got += more;
        } else if (got < n) {
            got += ReadFile(out + got, n - got);
        }
        consumed_ += got;
        return got;
    }

    // The bytes left, where the input's size is known (memory, a regular
    // file); -1 where it is not (a pipe, a terminal).
    int64_t Remaining() const {
        if (file_ == nullptr) return static_cast<int64_t>(size_ - position_ + pending_);
        struct stat st;
        if (::fstat(::fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        const off_t position = ::ftello(file_);
        if (position < 0) return -1;
        return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - position) + pending_;
    }

    bool failed() const { return errno_ != 0; }
    int error() const { return errno_; }
    // Bytes taken so far (Get and Read, less those given back).
    uint64_t consumed() const { return consumed_; }
    // Where the next Get reads, in a block of memory.
    size_t position() const { return position_ - pending_; }

private:
    static constexpr int kPushBack = 8;
    // A raster this large, in a regular file, is read on several threads:
    // one thread spends most of a large read faulting in the new buffer.
    static constexpr size_t kParallelBytes = size_t{16} << 20;

    size_t ReadFile(unsigned char* out, size_t n) {
        struct stat st;
        const int fd = ::fileno(file_);
        off_t position = -1;
        if (n >= kParallelBytes && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (position = ::ftello(file_)) >= 0) {
            int error = 0;
            const size_t got = ReadAtInParallel(fd, position, out, n, &error);
            // The stream goes on after the bytes read, as after fread.
            if (::fseeko(file_, position + static_cast<off_t>(got), SEEK_SET) != 0 && error == 0) error = errno;
            if (error != 0 && errno_ == 0) errno_ = error;
            return got;
        }
        const size_t more = std::fread(out, 1, n, file_);
        if (more < n) NoteError();
        return more;
    }

    void NoteError() {
        if (std::ferror(file_) && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
    }

    FILE* file_ = nullptr;
    const unsigned char* bytes_ = nullptr;
    size_t size_ = 0;
    size_t position_ = 0;
    unsigned char back_[kPushBack] = {};
    int pending_ = 0;
    uint64_t consumed_ = 0;
    int errno_ = 0;
};

}  // namespace kelimage_internal

#endif  // KELIMAGE_BYTE_SOURCE_H
