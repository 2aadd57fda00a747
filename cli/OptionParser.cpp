/*
 * Splits arguments in one left-to-right pass, matching each against the command's own option
 * table, and stops at the first one it can't accept. ParseOptions only fills in the error text and
 * prints nothing. UsageError does the printing, and CheckJobsVariable hands its code 2 back to the
 * caller.
 */
#include "OptionParser.h"

#include <cstdio>
#include <cstdlib>

#include <kelimage/KelWorkers.h>

namespace streams {

bool CommandLine::Has(const char* name) const {
    for (const auto& option : options)
        if (option.name == name) return true;
    return false;
}

bool ParseOptions(const std::vector<std::string>& args, const std::vector<KnownOption>& known, CommandLine* line,
                  std::string* error) {
    bool digitOption = false;
    for (const auto& k : known) digitOption = digitOption || (k.shortName >= '0' && k.shortName <= '9');
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // With no digit option known, "-30" is an operand. If the table has one such as '3', the
        // same text is that option with the value "0". "-.5" is looked up as an option either way.
        const bool negativeNumber = !digitOption && arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-' || negativeNumber) {
            line->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const bool isLong = arg.compare(0, 2, "--") == 0;
        const KnownOption* option = nullptr;
        std::string value;
        bool haveValue = false;
        if (isLong) {
            const size_t eq = arg.find('=');
            // Only the first '=' splits: "--size=2=3" has eq 6, so the name is the 4 characters
            // "size" and the value "2=3".
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            for (const auto& k : known)
                if (name == k.longName) option = &k;
            if (option != nullptr && eq != std::string::npos) {
                if (!option->takesValue) {
                    *error = "--" + name + " takes no value";
                    return false;
                }
                value = arg.substr(eq + 1);
                haveValue = true;
            }
        } else {
            for (const auto& k : known)
                if (k.shortName != '\0' && arg[1] == k.shortName) option = &k;
            if (option != nullptr && arg.size() > 2) {
                // A flag with text attached, such as "-qv", is reported whole as an unknown
                // option.
                if (!option->takesValue) option = nullptr;  // no bundled flags
                value = arg.substr(2);
                haveValue = true;
            }
        }
        if (option == nullptr) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (option->takesValue && !haveValue) {
            if (i + 1 >= args.size()) {
                *error = std::string("--") + option->longName + " needs " + (option->needs ? option->needs : "a value");
                return false;
            }
            // The next argument is taken whatever it looks like, so "-s --" gives the value "--"
            // and doesn't end the options.
            value = args[++i];
        }
        // Stored under the long name, so Has finds an option given in its short form too. Repeats
        // are kept.
        line->options.push_back({option->longName, value});
    }
    return true;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return 2;
}

int CheckJobsVariable() {
    if (KelJobsVariable() >= 0) return 0;
    // The value as it can be shown on one line: bytes outside printable
    // ASCII as \xNN.
    std::string shown;
    for (const char* c = std::getenv("KELIMAGE_JOBS"); c != nullptr && *c != '\0'; ++c) {
        // Unsigned, so that a byte such as 0xc3 prints as \xc3 and isn't sign-extended where char
        // is signed.
        const unsigned char byte = static_cast<unsigned char>(*c);
        // A backslash is escaped too, as \x5c, so it can't be mistaken for the start of an escape.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += *c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return UsageError("KELIMAGE_JOBS must be a whole number from 1 to " + std::to_string(KEL_MOST_JOBS) + ", not '" +
                      shown + "'");
}

}  // namespace streams
