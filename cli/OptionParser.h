// Command-line options of the stream commands: "-s VALUE", "-sVALUE",
// "--size VALUE", "--size=VALUE", flags such as "-q", "--" to end the
// options, and "-" as an operand (standard input).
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
};

struct ParsedOption {
    std::string name;   // the long name
    std::string value;  // empty for a flag
};

// Splits `args` into options (in the order given) and operands. False with
// the reason in `error` for an unknown option or a missing value.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<KnownOption>& known,
                  std::vector<ParsedOption>* options, std::vector<std::string>* operands, std::string* error);

}  // namespace streams

#endif  // KELIMAGE_CLI_OPTION_PARSER_H
