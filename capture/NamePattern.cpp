/*
 * Builds numbered file names without handing the pattern to printf. Parse splits the pattern into
 * the literal text before the conversion, the conversion's flags, width and precision, and the
 * literal text after it; Format and Extension work from those stored parts, so a successful Parse
 * must come first. For rgb_%4.4d.ppm the parts are "rgb_", width 4 with precision 4, and ".ppm",
 * and number 7 becomes rgb_0007.ppm.
 */
#include "NamePattern.h"

#include <cctype>

namespace kelcapture_internal {

namespace {

constexpr int kMaxField = 64;

// Reads up to two digits into `value` at `i`; false when the number is
// larger than kMaxField.
bool ReadField(const std::string& text, size_t* i, int* value) {
    // With no digits the value is 0 and the call succeeds, so "%.d" means precision 0. The limit
    // is checked after each digit, which keeps `v` far from overflow however long the number is;
    // leading zeros do not count against it.
    int v = 0;
    while (*i < text.size() && std::isdigit(static_cast<unsigned char>(text[*i]))) {
        v = v * 10 + (text[*i] - '0');
        if (v > kMaxField) return false;
        ++*i;
    }
    *value = v;
    return true;
}

// `text` for a one-line message: control bytes (a line feed, an escape)
// as \xNN, everything else as it is.
std::string Printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool NamePattern::Parse(const std::string& pattern, std::string* error) {
    // Error messages quote the pattern through Printable, so a line feed in it shows as \x0a and
    // the message stays on one line.
    const std::string quoted = "the name pattern '" + Printable(pattern) + "'";
    if (pattern.find('/') != std::string::npos) {
        *error = quoted + " must not contain '/' (give the directory with -o)";
        return false;
    }
    std::string literal;
    bool haveConversion = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            literal += pattern[i];
            continue;
        }
        ++i;
        // Tested before the check for a second conversion, so "%%" is allowed on either side of
        // the number.
        if (i < pattern.size() && pattern[i] == '%') {
            literal += '%';
            continue;
        }
        if (haveConversion) {
            *error = quoted + " must hold exactly one number conversion such as %4.4d; it has more";
            return false;
        }
        // Flags may come in any order and repeat. Zeros here are taken as flags, so in "%04d" the
        // width is 4 and zero padding is on.
        for (; i < pattern.size(); ++i) {
            const char c = pattern[i];
            if (c == '-') {
                leftAlign_ = true;
            } else if (c == '0') {
                zeroPad_ = true;
            } else if (c == '+') {
                plus_ = true;
            } else if (c == ' ') {
                space_ = true;
            } else {
                break;
            }
        }
        bool fieldsOk = ReadField(pattern, &i, &width_);
        if (fieldsOk && i < pattern.size() && pattern[i] == '.') {
            ++i;
            fieldsOk = ReadField(pattern, &i, &precision_);
        }
        if (!fieldsOk) {
            *error = quoted + ": width and precision must be at most " + std::to_string(kMaxField);
            return false;
        }
        // Also catches a pattern that ends inside the conversion, such as "a%4". The loop's own
        // ++i later steps over the conversion letter.
        if (i >= pattern.size() || (pattern[i] != 'd' && pattern[i] != 'i' && pattern[i] != 'u')) {
            *error = quoted + " may hold only one conversion of the form %[flags][width][.precision]d";
            return false;
        }
        // An unsigned conversion has no sign: printf ignores '+' and ' ' there.
        if (pattern[i] == 'u') plus_ = space_ = false;
        haveConversion = true;
        // Text gathered so far becomes the prefix; `literal` starts again and collects the suffix.
        prefix_ = literal;
        literal.clear();
    }
    if (!haveConversion) {
        *error = quoted + " must hold exactly one number conversion such as %4.4d; it has none";
        return false;
    }
    suffix_ = literal;
    return true;
}

std::string NamePattern::Format(int64_t number) const {
    // Negating in unsigned arithmetic keeps the lowest int64_t defined, as its magnitude does not
    // fit the signed type.
    const uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    // As in printf, zero with an explicit precision of 0 has no digits; a sign or padding may
    // still appear. A precision of -1 means none was given.
    std::string digits = magnitude == 0 && precision_ == 0 ? "" : std::to_string(magnitude);
    if (precision_ > 0 && static_cast<int>(digits.size()) < precision_)
        digits.insert(0, static_cast<size_t>(precision_) - digits.size(), '0');
    std::string sign = number < 0 ? "-" : plus_ ? "+" : space_ ? " " : "";
    const size_t length = sign.size() + digits.size();
    std::string field;
    // Width is a minimum: a longer number is never cut.
    if (static_cast<int>(length) >= width_) {
        field = sign + digits;
    } else {
        const size_t pad = static_cast<size_t>(width_) - length;
        // Left alignment wins over zero padding, and a precision turns zero padding off. Zeros go
        // between sign and digits: "%05d" makes -42 into "-0042", while "%5.3d" makes it " -042".
        if (leftAlign_) {
            field = sign + digits + std::string(pad, ' ');
        } else if (zeroPad_ && precision_ < 0) {
            field = sign + std::string(pad, '0') + digits;
        } else {
            field = std::string(pad, ' ') + sign + digits;
        }
    }
    return prefix_ + field + suffix_;
}

std::string LowerCaseExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory, so "out.d/frame" has no extension. A
    // trailing dot also gives "".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// Only the suffix is searched, so "a.b%d" has no extension although its prefix holds a dot.
std::string NamePattern::Extension() const { return LowerCaseExtension(suffix_); }

}  // namespace kelcapture_internal
