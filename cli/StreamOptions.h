// What the stream commands (convert, noise) share: their numbers and sizes
// as the user writes them, and a capture opened with the tool's notes and
// messages.
#ifndef KELIMAGE_CLI_STREAM_OPTIONS_H
#define KELIMAGE_CLI_STREAM_OPTIONS_H

#include <cstdint>
#include <memory>
#include <string>

#include <kelimage/KelCapture.h>

namespace streams {

// A whole decimal number from `low` to `high`, digits only (no sign, no
// blanks), or false.
bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value);

// What follows the last '.' of `path`'s last component, in lower case; ""
// when that component has no '.'.
std::string LowerCaseExtension(const std::string& path);

// "1 frame", "2 frames".
std::string Plural(uint64_t n, const char* word);

// The stream the user named and what they said of it.
struct StreamRequest {
    std::string path;  // '-' for standard input
    int32_t width = 0, height = 0;  // 0: not given
    std::string layout;             // "": not given
    bool quiet = false;             // no notes
    // The option parsed into the request: -s / --size or --layout; 0, or
    // the usage exit code with its message printed.
    int Take(const std::string& option, const std::string& value);
};

struct CloseCapture {
    void operator()(KelCapture* capture) const { KelCaptureClose(capture); }
};
using CaptureHandle = std::unique_ptr<KelCapture, CloseCapture>;

// Opens the stream, prints the notes (size or layout from the name, an
// interlaced stream) unless quiet, and describes it into `info`. 0, or the
// exit code with its message printed: 2 for a stream that is not frames,
// whose size is not known or contradicted, or cannot be opened; 1 when it
// cannot be read.
int OpenStream(const StreamRequest& request, CaptureHandle* capture, KelCaptureInfo* info);

// Settles the colour `rule` for the opened capture into `choice`: 0, or
// the usage exit code with its message printed (a stream's matrix that is
// not a standard one, input the formula cannot take, linear chroma with the
// formula, a range given with the formula).
int SettleColour(KelCapture* capture, const KelColourRule& rule, KelColourChoice* choice);

// The colour of a run in words, and where each part came from: "bt709 from
// the stream, full range from XCOLORRANGE", "the converter's formula, by
// default".
std::string ColourNote(const KelColourChoice& choice, const KelCaptureInfo& info);

// The frames' size as "WxH".
std::string SizeText(const KelCaptureInfo& info);

}  // namespace streams

#endif  // KELIMAGE_CLI_STREAM_OPTIONS_H
