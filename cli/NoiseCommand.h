// kelimage noise: with a stream or options, the temporal noise of any raw
// 4:2:2 stream, per plane, with the least and the most noisy pixels and a
// map of every pixel's noise; without, lumbrook's noise meter.
#ifndef KELIMAGE_CLI_NOISE_COMMAND_H
#define KELIMAGE_CLI_NOISE_COMMAND_H

#include <string>
#include <vector>

#include "OptionParser.h"

namespace streams {

// The options the command understands (--help aside).
extern const std::vector<KnownOption> kNoiseOptions;

extern const char* const kNoiseUsage;
extern const char* const kNoiseHelp;

// Runs the command on its arguments; the exit code: 0 done, 1 the stream is
// too short or could not be read, or the map could not be written, 2 a
// usage error. Without arguments, the noise meter on stream.yuv (2 when it
// cannot be opened or read).
int RunNoise(const CommandLine& line);

}  // namespace streams

#endif  // KELIMAGE_CLI_NOISE_COMMAND_H
