// The kelimage tool's bytes in and out: an input read once, whole, from a
// file or from standard input ("-"), pipes included; an output written to
// standard output ("-") or to a temporary file beside the final name that is
// renamed into place only when complete.
#ifndef KELIMAGE_CLI_INPUT_OUTPUT_H
#define KELIMAGE_CLI_INPUT_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace cliio {

// Reads all of `path` ("-": standard input) into `bytes`. Stops early, with
// a reason, when the first bytes are no picture kind the tool knows (so a
// stream of zeros is refused at once) or when more than `maxBytes` arrive.
// Returns "" or the reason, with strerror text for a failed system call.
std::string ReadInput(const std::string& path, uint64_t maxBytes, std::vector<unsigned char>* bytes);

// Writes `bytes` to `path` ("-": standard output, flushed and checked).
// Returns "" or the reason; a failed write leaves no file under `path` and
// an existing one untouched.
std::string WriteOutput(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace cliio

#endif  // KELIMAGE_CLI_INPUT_OUTPUT_H
