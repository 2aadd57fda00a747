// kelimage convert: a raw 4:2:2 stream of any frame size, from a file or a
// pipe, to one PPM or PNG picture a frame, on every core.
#ifndef KELIMAGE_CLI_CONVERT_COMMAND_H
#define KELIMAGE_CLI_CONVERT_COMMAND_H

#include <string>
#include <vector>

#include "OptionParser.h"

namespace streams {

// The options the command understands (--help aside).
extern const std::vector<KnownOption> kConvertOptions;

extern const char* const kConvertUsage;  // argument synopsis
extern const char* const kConvertHelp;   // the options, a few lines each

// Runs the command on its arguments (those after "convert"); the exit
// code: 0 done, 1 a picture or the stream failed, 2 a usage error.
int RunConvert(const CommandLine& line);

}  // namespace streams

#endif  // KELIMAGE_CLI_CONVERT_COMMAND_H
