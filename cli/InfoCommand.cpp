/*
 * Prints a description of each named file on standard output, as labelled text or as one JSON
 * array. A file is first offered to the capture library as a video container. Whatever that
 * declines is read as a picture header, so a file that is neither gets the picture reader's error.
 * Each description is built whole in a string before it is written, and a failed file adds nothing
 * to standard output, so the separators depend on whether an entry has already been printed, not
 * on the operand's position.
 */
#include "InfoCommand.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>
#include <kelimage/KelFormats.h>
#include "PictureIO.h"

namespace pictures {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (`n`
// bytes left), or 0 when there is none there: no overlong form, no
// surrogate, nothing beyond U+10FFFF (the Unicode standard's table 3-7).
size_t Utf8Sequence(const unsigned char* s, size_t n) {
    // The first byte is read before `n` is looked at, so the caller must have at least one byte
    // left.
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    // The lead bytes 0xc0 and 0xc1 are left out because they could only spell code points below
    // 0x80, which take one byte.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        // After 0xe0 a second byte below 0xa0 would spell a value under U+0800, which fits in two
        // bytes; after 0xed one above 0x9f would spell a surrogate.
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        // The same narrowing for four bytes: 0xf0 0x8f would stay below U+10000, and 0xf4 0x90
        // would pass U+10FFFF.
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so `s[1]` is read only when it exists; a sequence cut off by
    // the end of the string counts as malformed.
    if (n < length || s[1] < low || s[1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (s[k] < 0x80 || s[k] > 0xbf) return 0;
    return length;
}

// Changes ASCII letters alone, whatever the locale, so other bytes pass through as they are.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string Json(const std::string& path, const KelPictureInfo& info) {
    return "{\"file\": " + JsonString(path) + ", \"format\": " + JsonString(Lower(KelFormatName(info.format))) +
           ", \"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) +
           ", \"maxval\": " + std::to_string(info.maxval) + ", \"kind\": \"" +
           (info.kind == KEL_COLOUR ? "colour" : "grey") + "\", \"channels\": " +
           std::to_string(KelPictureChannels(&info)) + ", \"alpha\": " + (info.alphaDropped ? "true" : "false") +
           ", \"bit_depth\": " + std::to_string(KelPictureBitDepth(&info)) + "}";
}

std::string Text(const KelPictureInfo& info) {
    return std::string("kind: ") + (info.kind == KEL_COLOUR ? "colour" : "grey") +
           "\nwidth: " + std::to_string(info.width) + "\nheight: " + std::to_string(info.height) +
           "\nformat: " + cliio::FormatLabel(info) + "\nmaxval: " + std::to_string(info.maxval) +
           "\nalpha: " + (info.alphaDropped ? "yes" : "no") + "\n";
}

// A container (opened by the capture library) described as `info` shows a
// picture: false for anything else, which is then read as a picture.
bool DescribeContainer(const std::string& path, KelCaptureInfo* info) {
    // A regular file only: a pipe's bytes, once read, are gone for the
    // picture reader.
    struct stat st;
    // `stat` follows links, so a link to a regular file qualifies. A path that cannot be examined
    // is declined without a message, and the picture reader then reports it.
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    KelCapture* capture = nullptr;
    if (KelCaptureOpen(path.c_str(), nullptr, &capture, nullptr, nullptr) != KEL_OK) return false;
    *info = KelCaptureInfo{};
    // Set after the zeroing above, which would otherwise wipe it.
    info->structSize = sizeof *info;
    const bool described = KelCaptureDescribe(capture, info) == KEL_OK && info->container[0] != '\0';
    KelCaptureClose(capture);
    return described;
}

// Keeps the rate as an exact fraction, such as "30000/1001"; a zero denominator means no rate and
// gives an empty string.
std::string Rate(const KelCaptureInfo& info) {
    return info.rateDenominator == 0 ? "" : std::to_string(info.rateNumerator) + "/" + std::to_string(info.rateDenominator);
}

std::string CaptureJson(const std::string& path, const KelCaptureInfo& info) {
    return "{\"file\": " + JsonString(path) + ", \"format\": " + JsonString(info.container) +
           ", \"codec\": " + JsonString(info.codec) + ", \"width\": " + std::to_string(info.width) +
           ", \"height\": " + std::to_string(info.height) + ", \"layout\": " + JsonString(info.layout) +
           ", \"kind\": \"" + (info.channels == 3 ? "colour" : "grey") + "\", \"frames\": " +
           std::to_string(info.frames) + ", \"rate\": " + JsonString(Rate(info)) +
           ", \"matrix_tag\": " + JsonString(info.matrixTag) + ", \"range_tag\": " + JsonString(info.rangeTag) +
           ", \"siting_tag\": " + JsonString(info.sitingTag) + "}";
}

std::string CaptureText(const KelCaptureInfo& info) {
    // An empty tag is spelled out for a reader here, while the JSON form keeps it as an empty
    // string.
    const auto tag = [](const char* text) { return text[0] != '\0' ? std::string(text) : std::string("not tagged"); };
    return std::string("kind: ") + (info.channels == 3 ? "colour" : "grey") + " video\nwidth: " + std::to_string(info.width) +
           "\nheight: " + std::to_string(info.height) + "\nformat: " + info.container + ", " + info.codec +
           "\nlayout: " + info.layout + "\nframes: " + (info.frames >= 0 ? std::to_string(info.frames) : "not known") +
           "\nrate: " + (Rate(info).empty() ? "not known" : Rate(info)) + "\nmatrix: " + tag(info.matrixTag) +
           "\nrange: " + tag(info.rangeTag) + "\nchroma siting: " + tag(info.sitingTag) + "\n";
}

}  // namespace

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
        } else if (const size_t length = Utf8Sequence(s + i, n - i)) {
            out.append(bytes, i, length);
            i += length;
        } else {
            // Moves on by one byte only, so valid text after a bad byte is kept: e2 82 41 gives
            // two replacements and then "A".
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

int RunInfo(const streams::CommandLine& line) {
    const std::vector<std::string>& files = line.operands;
    // All operands are checked before anything is printed, so this usage error cannot follow half
    // a listing.
    for (const std::string& file : files) {
        if (file.empty()) return streams::UsageError("FILE is empty; give a file name, or '-' for standard input");
    }
    const bool json = line.Has("json");
    int worst = 0;
    bool first = true;
    if (json) std::fputs("[", stdout);
    for (const std::string& file : files) {
        std::string described;
        KelCaptureInfo video;
        if (DescribeContainer(file, &video)) {
            if (json) {
                // The separator goes before an entry, because whether a later file will succeed is
                // not yet known here.
                described = std::string(first ? "\n  " : ",\n  ") + CaptureJson(file, video);
            } else {
                if (files.size() > 1) described = std::string(first ? "" : "\n") + "file: " + file + "\n";
                described += CaptureText(video);
            }
            std::fputs(described.c_str(), stdout);
            first = false;
            continue;
        }
        KelPictureInfo info = KelDefaultPictureInfo();
        int status = 0;
        if (!cliio::ReadPictureHeader(file, &info, &status)) {
            // A file that cannot be used outweighs memory running out.
            if (status > worst) worst = status;
            continue;
        }
        if (json) {
            described = std::string(first ? "\n  " : ",\n  ") + Json(file, info);
        } else {
            if (files.size() > 1) described = std::string(first ? "" : "\n") + "file: " + file + "\n";
            described += Text(info);
        }
        std::fputs(described.c_str(), stdout);
        first = false;
    }
    // With no entry printed the array closes at once as "[]"; otherwise the bracket goes on a line
    // of its own.
    if (json) std::fputs(first ? "]\n" : "\n]\n", stdout);
    return worst;
}

}  // namespace pictures
