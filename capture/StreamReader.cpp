/*
 * Reads a stream of frames from a path, standard input, a descriptor or a read callback, in order
 * or, with pread, at an offset. Sequential reads drain pending_, the bytes Peek has read ahead,
 * before they ask ReadSome for more. position_ counts bytes handed out, not bytes read from the
 * source, so after a Peek the descriptor is ahead of it. Failures are kept for errorText: errno_
 * for system errors, invalid_ for a bad frame header, while trailing_ holds the size of an
 * incomplete last frame. One of the open methods must come before any read.
 */
#include "StreamReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "StreamFormat.h"
#include "YuvStream.h"

namespace kelcapture_internal {

StreamReader::~StreamReader() {
    if (ownFd_ && fd_ >= 0) ::close(fd_);
}

bool StreamReader::Open(const std::string& path, std::string* error) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
        name_ = "standard input";
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        name_ = Printable(path);
        if (fd_ < 0) {
            *error = "can't open " + name_ + ": " + std::strerror(errno);
            return false;
        }
        // Set only for a descriptor opened here, so standard input is left open. It is set before
        // Settle, so the destructor still closes the file if Settle fails.
        ownFd_ = true;
    }
    return Settle(error);
}

// The descriptor stays the caller's to close, as ownFd_ is not set here.
bool StreamReader::OpenFd(int fd, const std::string& name, std::string* error) {
    fd_ = fd;
    name_ = Printable(name);
    return Settle(error);
}

// There is no descriptor to examine, so Settle is not called and no size is learned; ReadSome goes
// to the callback from here on.
void StreamReader::OpenReader(ReadFunction read, void* context, const std::string& name) {
    read_ = read;
    readContext_ = context;
    name_ = Printable(name);
}

long long StreamReader::ReadSome(unsigned char* buffer, size_t bytes) {
    if (read_ != nullptr) {
        // Cleared so that an errno left from earlier is not taken for the callback's. A stale
        // EINTR would make the read loops retry a real failure; a callback that sets nothing is
        // reported as EIO.
        errno = 0;
        const long long n = read_(readContext_, buffer, bytes);
        if (n < 0 && errno == 0) errno = EIO;
        return n > static_cast<long long>(bytes) ? -1 : n;
    }
    return ::read(fd_, buffer, bytes);
}

bool StreamReader::Settle(std::string* error) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        *error = "can't open " + name_ + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "can't read " + name_ + ": " + std::strerror(EISDIR);
        errno = EISDIR;  // the caller's savedErrno
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // Standard input may be a file already partly read by someone else.
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        // If the offset can't be told or lies beyond the end, the size stays unknown, which keeps
        // size_ - position_ from wrapping below zero.
        if (at >= 0 && at <= st.st_size) {
            sizeKnown_ = true;
            size_ = static_cast<uint64_t>(st.st_size);
            position_ = static_cast<uint64_t>(at);
        }
    }
    return true;
}

std::string StreamReader::errorText() const { return errno_ != 0 ? std::strerror(errno_) : invalid_; }

// Fills pending_ up to `bytes` without moving position_. True doesn't promise that many: at the
// end of the stream pending_ is left shorter, so its size has to be checked.
bool StreamReader::Peek(size_t bytes) {
    while (pending_.size() < bytes) {
        const size_t had = pending_.size();
        pending_.resize(bytes);
        const long long n = ReadSome(pending_.data() + had, bytes - had);
        // Cuts off the part of the enlarged buffer that the read didn't fill, on an error too, so
        // pending_ never holds bytes that weren't read.
        pending_.resize(had + static_cast<size_t>(std::max<long long>(n, 0)));
        if (n == 0) break;
        if (n < 0 && errno != EINTR) {
            errno_ = errno;
            return false;
        }
    }
    return true;
}

void StreamReader::Consume(size_t bytes) {
    bytes = std::min(bytes, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    position_ += bytes;
}

bool StreamReader::SkipFrameHeader() {
    // "FRAME\n" in one read; the rest of a line with parameters a byte at a
    // time, so that nothing of the frame is read with it.
    unsigned char line[lumbrook::yuv::kMaxY4mFrameHeaderBytes];
    size_t got = ReadFully(line, 6);
    for (;;) {
        // Looks at the result of the read just made, either the first six bytes or the single byte
        // added below, before the line is parsed.
        if (errno_ != 0) return false;
        size_t bytes = 0;
        std::string reason;
        const lumbrook::yuv::ParseResult result = lumbrook::yuv::ParseY4mFrameHeader(line, got, &bytes, &reason);
        if (result == lumbrook::yuv::ParseResult::kOk) {
            ++frameLines_;
            return true;
        }
        // A full buffer with the line still incomplete counts as invalid; this also keeps the
        // one-byte read below inside `line`.
        if (result == lumbrook::yuv::ParseResult::kInvalid || got == sizeof line) {
            // frameLines_ counts the headers accepted so far, so a bad one after two good ones is
            // reported as frame 3.
            invalid_ = "frame " + std::to_string(frameLines_ + 1) + ": " + Printable(reason);
            return false;
        }
        if (ReadFully(line + got, 1) == 0) {
            trailing_ = got;  // the stream ended inside the line
            return false;
        }
        ++got;
    }
}

size_t StreamReader::ReadFully(unsigned char* buffer, size_t bytes) {
    size_t done = std::min(bytes, pending_.size());
    if (done > 0) {
        std::memcpy(buffer, pending_.data(), done);
        // Erased directly and not through Consume, which would advance position_ as well; these
        // bytes are already part of `done`, added once at the end.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    }
    while (done < bytes) {
        // Asks for at most 1 GiB at a time; the loop collects the rest, as it does after any short
        // read from a pipe.
        const long long n = ReadSome(buffer + done, std::min<size_t>(bytes - done, size_t{1} << 30));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            errno_ = errno;
            break;
        }
    }
    position_ += done;
    return done;
}

StreamReader::Result StreamReader::Read(unsigned char* buffer, size_t bytes) {
    if (frameHeaders_ && !SkipFrameHeader()) return failed() ? Result::kError : Result::kEnd;
    const size_t got = ReadFully(buffer, bytes);
    if (got == bytes) return Result::kFrame;
    if (errno_ != 0) return Result::kError;
    // 0 when the stream ends exactly between frames. With 153600-byte frames, a 400000-byte stream
    // gives two frames and then kEnd with 92800 trailing.
    trailing_ = got;
    return Result::kEnd;
}

StreamReader::Result StreamReader::ReadGrowing(std::vector<unsigned char>* buffer, size_t bytes) {
    constexpr size_t kStep = size_t{1} << 24;
    buffer->clear();
    if (frameHeaders_ && !SkipFrameHeader()) return failed() ? Result::kError : Result::kEnd;
    size_t got = 0;
    while (got < bytes) {
        // The buffer grows with what has really arrived, so a huge frame size on a short stream
        // doesn't allocate it all up front. A 100 MiB frame is read in steps of 16, 16, 32 and 36
        // MiB.
        const size_t want = std::min(bytes - got, std::max(kStep, got));
        buffer->resize(got + want);
        const size_t n = ReadFully(buffer->data() + got, want);
        got += n;
        if (n < want) break;
    }
    buffer->resize(got);
    if (got == bytes) return Result::kFrame;
    if (errno_ != 0) return Result::kError;
    trailing_ = got;
    return Result::kEnd;
}

uint64_t StreamReader::Skip(uint64_t frames, size_t bytes) {
    if (frames == 0) return 0;
    if (seekable()) {
        // Only whole frames are passed: with 400000 bytes left, 153600 a frame and 5 asked for,
        // whole is 2 and the last 92800 bytes stay for the next read.
        const uint64_t whole = std::min<uint64_t>(frames, remaining() / bytes);
        const uint64_t target = position_ + whole * bytes;
        if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) {
            errno_ = errno;
            return 0;
        }
        // The seek is absolute and worked out from position_, so the read-ahead bytes are stale
        // after it and must go, or the next read would return them first.
        pending_.clear();
        position_ = target;
        return whole;
    }
    // A source that can't seek is read and thrown away, through at most 1 MiB of scratch however
    // large the frame is.
    std::vector<unsigned char> scratch(std::min<size_t>(bytes, size_t{1} << 20));
    uint64_t passed = 0;
    for (; passed < frames; ++passed) {
        if (frameHeaders_ && !SkipFrameHeader()) return passed;
        size_t left = bytes;
        while (left > 0) {
            const size_t want = std::min(left, scratch.size());
            const size_t n = ReadFully(scratch.data(), want);
            left -= n;
            if (n < want) {
                trailing_ = bytes - left;
                return passed;
            }
        }
    }
    return passed;
}

// Leaves position_, pending_ and the descriptor's offset alone, so it can be mixed with sequential
// reads. Where the file ends too early it returns false with errno_ unchanged.
bool StreamReader::ReadAt(uint64_t offset, unsigned char* buffer, size_t bytes) {
    int error = 0;
    if (ReadAtFrom(offset, buffer, bytes, &error)) return true;
    if (error != 0) errno_ = error;
    return false;
}

// Reports through `error` instead of errno_, so it changes no member. 0 there with a false result
// means the end came before `bytes` were read.
bool StreamReader::ReadAtFrom(uint64_t offset, unsigned char* buffer, size_t bytes, int* error) const {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd_, buffer + done, std::min<size_t>(bytes - done, size_t{1} << 30),
                                  static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            *error = 0;
            return false;
        } else if (errno != EINTR) {
            *error = errno;
            return false;
        }
    }
    return true;
}

long long StreamReader::ReadSomeNext(unsigned char* buffer, size_t bytes) {
    if (bytes == 0) return 0;
    // Bytes in hand are returned alone, even if fewer than asked for, so the call doesn't wait on
    // the source while it has something to give. Consume moves position_ for them.
    if (!pending_.empty()) {
        const size_t n = std::min(bytes, pending_.size());
        std::memcpy(buffer, pending_.data(), n);
        Consume(n);
        return static_cast<long long>(n);
    }
    for (;;) {
        const long long n = ReadSome(buffer, std::min<size_t>(bytes, size_t{1} << 30));
        if (n >= 0) {
            position_ += static_cast<uint64_t>(n);
            return n;
        }
        if (errno != EINTR) {
            errno_ = errno;
            return -1;
        }
    }
}

// One pread, repeated only when a signal interrupts it. It may return fewer bytes than asked for,
// and a failure is left in errno, not in errno_.
long long StreamReader::ReadSomeAt(uint64_t offset, unsigned char* buffer, size_t bytes) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, std::min<size_t>(bytes, size_t{1} << 30), static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace kelcapture_internal
