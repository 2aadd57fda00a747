#include "OptionParser.h"

namespace streams {

bool ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>* options, std::vector<std::string>* operands, std::string* error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            operands->push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const bool isLong = arg.compare(0, 2, "--") == 0;
        const OptionSpec* spec = nullptr;
        std::string value;
        bool haveValue = false;
        if (isLong) {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            for (const auto& s : specs)
                if (name == s.longName) spec = &s;
            if (spec != nullptr && eq != std::string::npos) {
                if (!spec->takesValue) {
                    *error = "--" + name + " takes no value";
                    return false;
                }
                value = arg.substr(eq + 1);
                haveValue = true;
            }
        } else {
            for (const auto& s : specs)
                if (s.shortName != '\0' && arg[1] == s.shortName) spec = &s;
            if (spec != nullptr && arg.size() > 2) {
                if (!spec->takesValue) spec = nullptr;  // no bundled flags
                value = arg.substr(2);
                haveValue = true;
            }
        }
        if (spec == nullptr) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (spec->takesValue && !haveValue) {
            if (i + 1 >= args.size()) {
                *error = std::string("--") + spec->longName + " needs a value";
                return false;
            }
            value = args[++i];
        }
        options->push_back({spec->longName, value});
    }
    return true;
}

}  // namespace streams
