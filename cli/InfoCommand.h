// kelimage info: what the headers of picture files say (format, size,
// maximum value, kind, alpha), as text or as JSON.
#ifndef KELIMAGE_CLI_INFO_COMMAND_H
#define KELIMAGE_CLI_INFO_COMMAND_H

#include <string>

#include "OptionParser.h"

namespace pictures {

// Describes every file operand, in order. A file that cannot be read gets
// its one line on standard error and the others are still described; the
// exit code is then that of a lone such file (2 when a file cannot be used,
// else 1 when memory ran out), 0 when every file was described.
int RunInfo(const streams::CommandLine& line);

// `bytes` as a JSON string, quotes included: '"' and '\' escaped, the
// control bytes (below 0x20, and 0x7f) as \u00XX, well-formed UTF-8 as it
// is, and each byte of anything else (a name that is not UTF-8) as \ufffd.
std::string JsonString(const std::string& bytes);

}  // namespace pictures

#endif  // KELIMAGE_CLI_INFO_COMMAND_H
