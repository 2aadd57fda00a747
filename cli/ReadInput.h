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

// Reads all of `path` ("-": standard input) into `bytes`. Stops early, with
// a reason, when the first bytes are no picture kind the tool knows (so a
// stream of zeros is refused at once) or when more than `maxBytes` arrive.
// Returns "" or the reason, with strerror text for a failed system call.
std::string ReadInput(const std::string& path, uint64_t maxBytes, std::vector<unsigned char>* bytes);

}  // namespace cliio

#endif  // KELIMAGE_CLI_READ_INPUT_H
