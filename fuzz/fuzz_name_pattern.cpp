// Fuzz entry point for the picture names (--name): the input's first eight
// bytes are a picture number, the rest (up to a NUL) a pattern. The capture
// library's pattern (NamePattern) and its C call (KelCapturePictureName)
// must accept the same patterns (the C call refuses besides an empty name
// and one too long for a file system) and give the same name; a name is
// never empty, never holds a '/', is never longer than the pattern and the
// widest field allow, and fits a buffer exactly when it says so; a
// refusal's reason is one printable line. Where the pattern is also one
// that printf reads as one conversion of a long long, the name is what
// snprintf gives. Anything else aborts.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kelimage/KelCapture.h>

#include "NamePattern.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// A message: not empty, one line, no control byte to reach a terminal.
bool OneLine(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The widest field a conversion can give: a width or a precision of at
// most 64, a sign and the 20 digits of an int64_t.
constexpr size_t kWidestField = 65;

// printf's reading of `pattern` as text with exactly one conversion
// %[flags][width][.precision](d|i|u) and "%%" elsewhere, written for a long
// long: the format in `format`, the conversion in `conversion`; false when
// printf would read it otherwise (another conversion, a length modifier,
// a '*' width, more or fewer than one conversion).
bool PrintfFormat(const std::string& pattern, std::string* format, char* conversion) {
    bool found = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        *format += pattern[i];
        if (pattern[i] != '%') continue;
        if (++i >= pattern.size()) return false;
        if (pattern[i] == '%') {
            *format += '%';
            continue;
        }
        if (found) return false;
        while (i < pattern.size() && std::strchr("-+ 0#'", pattern[i]) != nullptr) *format += pattern[i++];
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') *format += pattern[i++];
        if (i < pattern.size() && pattern[i] == '.') {
            *format += pattern[i++];
            while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') *format += pattern[i++];
        }
        if (i >= pattern.size() || std::strchr("diu", pattern[i]) == nullptr) return false;
        *conversion = pattern[i];
        *format += "ll";
        *format += pattern[i];
        found = true;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 8 + 4096) return 0;
    int64_t number;
    std::memcpy(&number, data, sizeof number);
    // A pattern is a C string for the C call: up to the first NUL.
    const char* text = reinterpret_cast<const char*>(data + 8);
    const std::string pattern(text, strnlen(text, size - 8));

    kelcapture_internal::NamePattern names;
    std::string error;
    const bool parsed = names.Parse(pattern, &error);
    char name[8192];
    KelCaptureReport report;
    const KelStatus status =
        KelCapturePictureName(nullptr, pattern.c_str(), KEL_FORMAT_UNKNOWN, number, name, sizeof name, &report);
    if (parsed && status != KEL_OK) {
        // A pattern the parser takes is refused by the C call only for an
        // empty name (%.0d of 0) or one longer than a file system allows.
        const size_t length = names.Format(number).size();
        Check(status == KEL_BAD_ARGUMENT && (length == 0 || length > NAME_MAX) && OneLine(report.reason));
        return 0;
    }
    if (!parsed) {
        Check(OneLine(error) && status == KEL_BAD_ARGUMENT && OneLine(report.reason));
        return 0;
    }
    const std::string formatted = names.Format(number);
    Check(formatted == name);
    Check(!formatted.empty() && formatted.find('/') == std::string::npos);
    Check(formatted.size() <= pattern.size() + kWidestField);
    Check(formatted.find('\0') == std::string::npos);

    // A buffer of exactly the name's length and its NUL takes it; one byte
    // less is refused.
    char exact[8192];
    Check(KelCapturePictureName(nullptr, pattern.c_str(), KEL_FORMAT_UNKNOWN, number, exact, formatted.size() + 1,
                                &report) == KEL_OK &&
          formatted == exact);
    Check(KelCapturePictureName(nullptr, pattern.c_str(), KEL_FORMAT_UNKNOWN, number, exact, formatted.size(),
                                &report) == KEL_BAD_ARGUMENT);

    std::string format;
    char conversion = 0;
    // Every pattern the library takes printf reads as one conversion.
    Check(PrintfFormat(pattern, &format, &conversion));
    // %u of a negative number is printf's conversion of it to unsigned,
    // which picture numbers never need.
    if (conversion == 'u' && number < 0) return 0;
    char expected[8192];
    const int length = conversion == 'u' ? std::snprintf(expected, sizeof expected, format.c_str(),
                                                         static_cast<unsigned long long>(number))
                                         : std::snprintf(expected, sizeof expected, format.c_str(),
                                                         static_cast<long long>(number));
    Check(length >= 0 && static_cast<size_t>(length) < sizeof expected);
    if (formatted != expected) {
        std::fprintf(stderr, "pattern '%s', number %lld: the library gives '%s', snprintf '%s'\n", pattern.c_str(),
                     static_cast<long long>(number), formatted.c_str(), expected);
        std::abort();
    }
    return 0;
}
