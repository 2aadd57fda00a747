// The command line of every kelimage command: options anywhere among the
// operands, "-s VALUE", "-sVALUE", "--size VALUE", "--size=VALUE", flags
// such as "-q", "--" to end the options, "-" as an operand (standard input
// or output), and a negative number ("-30") as an operand where no option
// of the command is a digit.
#ifndef KELIMAGE_CLI_OPTION_PARSER_H
#define KELIMAGE_CLI_OPTION_PARSER_H

#include <string>
#include <vector>

namespace streams {

// An option a command understands.
struct KnownOption {
    char shortName;        // '\0' when there is none
    const char* longName;  // without the leading "--"
    bool takesValue;
    const char* needs = nullptr;  // what a missing value is said to be ("a format: ..."); "a value" when null
};

struct ParsedOption {
    std::string name;   // the long name
    std::string value;  // empty for a flag
};

// A command line split into its options (in the order given) and operands.
struct CommandLine {
    std::vector<ParsedOption> options;
    std::vector<std::string> operands;

    // Whether the option `name` was given.
    bool Has(const char* name) const;
};

// Splits `args` into options and operands. False with the reason in
// `error` for an unknown option, a value given to a flag or a missing value.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<KnownOption>& known, CommandLine* line,
                  std::string* error);

// A usage error: "kelimage: MESSAGE" on standard error, one line; returns
// the usage exit code, 2.
int UsageError(const std::string& message);

// For a command whose work runs on the default number of threads (no -j
// given): 0 where KELIMAGE_JOBS is unset, empty or a count the toolkit
// takes (KelJobsVariable), else the usage error that names it.
int CheckJobsVariable();

}  // namespace streams

#endif  // KELIMAGE_CLI_OPTION_PARSER_H
