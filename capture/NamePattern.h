// Picture names from a printf-like pattern with exactly one integer
// conversion, such as rgb_%4.4d.ppm. The pattern is parsed and the number
// formatted here; the pattern never reaches printf.
#ifndef KELIMAGE_CLI_NAME_PATTERN_H
#define KELIMAGE_CLI_NAME_PATTERN_H

#include <cstdint>
#include <string>

namespace kelcapture_internal {

// What follows the last '.' of `path`'s last component, in lower case; ""
// when that component has no '.'.
std::string LowerCaseExtension(const std::string& path);

class NamePattern {
public:
    // Accepts literal text, "%%" for a percent sign, and exactly one
    // conversion %[flags][width][.precision]d (or i, u) with the flags
    // '-', '0', '+', ' ' (the last two with d and i only, as printf takes
    // them: %+u is %u) and a width and precision of at most 64. A name
    // must not contain '/' (the directory is given by -o) and must not
    // be empty. False with the reason in `error`.
    bool Parse(const std::string& pattern, std::string* error);

    // The name for picture `number`, as printf would format it.
    std::string Format(int64_t number) const;

    // The extension of the pattern's text after its last '.', lower case,
    // or "" when the last '.' is not after the conversion.
    std::string Extension() const;

private:
    std::string prefix_, suffix_;
    bool leftAlign_ = false, zeroPad_ = false, plus_ = false, space_ = false;
    int width_ = 0;
    int precision_ = -1;
};

}  // namespace kelcapture_internal

#endif  // KELIMAGE_CLI_NAME_PATTERN_H
