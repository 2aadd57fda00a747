// kelimage report: a capture's report page (KelCapturePage.h), with the
// capture options of convert and the page's own.
#ifndef KELIMAGE_CLI_REPORT_COMMAND_H
#define KELIMAGE_CLI_REPORT_COMMAND_H

#include <vector>

#include "OptionParser.h"

namespace streams {

extern const std::vector<KnownOption> kReportOptions;
extern const char* const kReportUsage;
extern const char* const kReportHelp;

// Runs the command; the exit code: 0 done, 1 the capture could not be read
// or a file of the page could not be written, 2 a usage error or a stream
// that is not frames.
int RunReport(const CommandLine& line);

}  // namespace streams

#endif  // KELIMAGE_CLI_REPORT_COMMAND_H
