// The kelimage tool's input, read once and whole, from a file or from
// standard input ("-"), pipes included, so that nothing is opened twice.
#ifndef KELIMAGE_CLI_READ_INPUT_H
#define KELIMAGE_CLI_READ_INPUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace cliio {

// The reason ReadInput gives for bytes that are no picture.
extern const char kNotAPicture[];

// An input held whole in memory: a regular file mapped read-only, or the
// bytes read from anything else. Moves, never copies.
class InputBytes {
public:
    InputBytes() = default;
    ~InputBytes() { Release(); }
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    const unsigned char* data() const { return mapped_ != nullptr ? mapped_ : read_.data(); }
    size_t size() const { return mapped_ != nullptr ? mappedSize_ : read_.size(); }
    // Gives the memory back; the input is empty after.
    void Release();
    // The file mapped (device and inode), or 0 0 when nothing is.
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

private:
    friend std::string ReadInput(const std::string& path, uint64_t maxBytes, InputBytes* input);
    std::vector<unsigned char> read_;
    const unsigned char* mapped_ = nullptr;
    size_t mappedSize_ = 0;
    uint64_t device_ = 0, inode_ = 0;
};

// Holds all of `path` ("-": standard input) in `input`: a regular file is
// mapped (its pages are the page cache's, so nothing is copied or
// cleared), anything else read as ReadInput below reads it. The same
// checks and reasons. A mapped file must not be cut short while the tool
// runs (as with any program that maps its input).
std::string ReadInput(const std::string& path, uint64_t maxBytes, InputBytes* input);

// Reads all of `path` ("-": standard input) into `bytes`. Stops early, with
// a reason, when the first bytes are no picture kind the tool knows (so a
// stream of zeros is refused at once) or when more than `maxBytes` arrive.
// Returns "" or the reason, with strerror text for a failed system call.
std::string ReadInput(const std::string& path, uint64_t maxBytes, std::vector<unsigned char>* bytes);

}  // namespace cliio

#endif  // KELIMAGE_CLI_READ_INPUT_H
