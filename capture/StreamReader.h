// Reads a stream frame by frame, from a file, a descriptor or a caller's
// reader function, with
// one reader in stream order: raw frames one after another, or YUV4MPEG2
// frames each after its FRAME line. Knows the stream's length when it is a
// regular file; counts what a pipe delivers.
#ifndef KELIMAGE_CLI_STREAM_READER_H
#define KELIMAGE_CLI_STREAM_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelcapture_internal {

class StreamReader {
public:
    StreamReader() = default;
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Opens `path`, or standard input for "-". False with the reason in
    // `error` when it cannot be opened or is a directory.
    bool Open(const std::string& path, std::string* error);
    // Reads the caller's descriptor from its position (never closed), shown
    // as `name`; false as for Open.
    bool OpenFd(int fd, const std::string& name, std::string* error);
    // Reads through `read` (as read(2): the bytes put in the buffer, 0 at
    // the end, -1 with errno set); a stream of unknown length.
    using ReadFunction = long long (*)(void* context, unsigned char* buffer, size_t size);
    void OpenReader(ReadFunction read, void* context, const std::string& name);

    // The name to show the user: the path, or "standard input".
    const std::string& name() const { return name_; }
    // Whether the stream is a regular file of known length.
    bool sizeKnown() const { return sizeKnown_; }
    // Bytes left from the current position to the end, when sizeKnown().
    uint64_t remaining() const { return size_ - position_; }
    // Bytes consumed so far (read or passed over).
    uint64_t position() const { return position_; }
    // Whether the stream can be read again from any offset (ReadAt), at
    // offsets of frames one after another (raw frames of a file).
    bool seekable() const { return sizeKnown_ && !frameHeaders_; }

    // Makes at least `bytes` bytes from the current position available to
    // Peeked() (fewer only when the stream ends first or fails), without
    // consuming them: the next reads start with them. For the first bytes
    // of a stream; false on a read error.
    bool Peek(size_t bytes);
    const std::vector<unsigned char>& peeked() const { return pending_; }
    // Consumes `bytes` of the peeked bytes (a stream header).
    void Consume(size_t bytes);

    // From now on every frame comes after a YUV4MPEG2 FRAME line, which the
    // reads check and pass over.
    void ExpectFrameHeaders() { frameHeaders_ = true; }

    enum class Result { kFrame, kEnd, kError };

    // Reads exactly `bytes` bytes into `buffer`. kEnd when the stream ends
    // first: the bytes of the incomplete frame, if any, are in trailing().
    // kError on a read error, with its errno in error(), or on a frame line
    // that is not one (error() 0, the reason in errorText()).
    Result Read(unsigned char* buffer, size_t bytes);

    // As Read, into `buffer`, which grows only as bytes really arrive, so
    // that a large frame size over a short pipe allocates little. For the
    // first frame of a stream whose length is not known.
    Result ReadGrowing(std::vector<unsigned char>* buffer, size_t bytes);

    // Passes over `frames` frames of `bytes` bytes each (a seek for a
    // file, reads for a pipe). Returns the number of whole frames passed
    // over; fewer means the stream ended (or an error, see error()).
    uint64_t Skip(uint64_t frames, size_t bytes);

    // Reads `bytes` bytes at `offset` from the stream's start (seekable
    // streams only); false on a short read or an error.
    bool ReadAt(uint64_t offset, unsigned char* buffer, size_t bytes);
    // As ReadAt, from any number of threads at once: the errno of a read
    // error in `error`, 0 for a short read.
    bool ReadAtFrom(uint64_t offset, unsigned char* buffer, size_t bytes, int* error) const;

    // For a container's demuxer: up to `bytes` bytes from the current
    // position (the peeked bytes first, then one read), consumed; 0 at the
    // end, -1 on a read error (its errno in error()).
    long long ReadSomeNext(unsigned char* buffer, size_t bytes);
    // Up to `bytes` bytes at `offset` of a file (sizeKnown()), one pread;
    // 0 at the end, -1 with errno set on an error. Any thread.
    long long ReadSomeAt(uint64_t offset, unsigned char* buffer, size_t bytes) const;
    // The file's length from its start (sizeKnown()).
    uint64_t size() const { return size_; }

    uint64_t trailing() const { return trailing_; }
    int error() const { return errno_; }
    // Why the reading failed: errno's text, or what is wrong with a frame
    // line.
    std::string errorText() const;
    // Whether the reading failed (a read error or a bad frame line).
    bool failed() const { return errno_ != 0 || !invalid_.empty(); }

private:
    // Settles what the open descriptor is.
    bool Settle(std::string* error);
    // One read(2), or one call of the reader.
    long long ReadSome(unsigned char* buffer, size_t bytes);
    // read(2) until `bytes` arrived, the stream ended or failed; the count.
    size_t ReadFully(unsigned char* buffer, size_t bytes);
    // Passes over one FRAME line; false at the end (the bytes of a partial
    // line in trailing_), on an error or a line that is not a frame's.
    bool SkipFrameHeader();

    int fd_ = -1;
    bool ownFd_ = false;
    ReadFunction read_ = nullptr;
    void* readContext_ = nullptr;
    bool sizeKnown_ = false;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t trailing_ = 0;
    int errno_ = 0;
    std::string invalid_;  // a frame line that is not one
    uint64_t frameLines_ = 0;
    std::string name_;
    std::vector<unsigned char> pending_;  // peeked, not yet consumed
    bool frameHeaders_ = false;
};

}  // namespace kelcapture_internal

#endif  // KELIMAGE_CLI_STREAM_READER_H
