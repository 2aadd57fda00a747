/*
 * Reads the stream options a user typed and opens a capture through the kelimage library, turning
 * its statuses into one-line messages and exit codes. A command feeds --size and --layout to Take,
 * calls OpenStream to fill the handle and the description, and then SettleColour on the opened
 * capture; ColourNote puts that outcome into words. Functions returning an exit code have already
 * printed their message when it is not 0, so callers just pass it on.
 */
#include "StreamOptions.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "OptionParser.h"

namespace streams {

bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
    // UINT64_MAX has 20 digits, so longer text is refused at once, even if it is only padded with
    // zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. At
        // 1844674407370955161 a next digit of 5 passes and gives exactly UINT64_MAX, while 6 is
        // refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

std::string LowerCaseExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "out.d/frame" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    // Only A to Z are changed, by hand, so the result does not depend on the locale.
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension;
}

std::string Plural(uint64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Anything but "size" is taken as the layout, so callers must pass these two options only.
int StreamRequest::Take(const std::string& option, const std::string& value) {
    if (option == "size") {
        const size_t x = value.find('x');
        uint64_t w = 0, h = 0;
        if (x == std::string::npos || !ParseCount(value.substr(0, x), 1, INT_MAX, &w) ||
            !ParseCount(value.substr(x + 1), 1, INT_MAX, &h))
            return UsageError("the size must be WIDTHxHEIGHT, two whole numbers of at least 1 (320x240, say), not '" +
                              value + "'");
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
        return 0;
    }
    // The library's lookup serves only as a check here; the layout is kept as typed and handed
    // over when the stream is opened.
    if (KelCaptureLayoutName(value.c_str()) == nullptr)
        return UsageError(std::string("--layout must be one of ") + KelCaptureLayoutList() + "; not '" + value + "'");
    layout = value;
    return 0;
}

std::string SizeText(const KelCaptureInfo& info) { return std::to_string(info.width) + "x" + std::to_string(info.height); }

int OpenStream(const StreamRequest& request, CaptureHandle* capture, KelCaptureInfo* info) {
    KelCaptureRequest open = KelDefaultCaptureRequest();
    open.width = request.width;
    open.height = request.height;
    open.layout = request.layout.empty() ? nullptr : request.layout.c_str();
    KelCapture* opened = nullptr;
    KelCaptureRefusal refusal = KEL_REFUSAL_NONE;
    KelCaptureReport report;
    const KelStatus status = KelCaptureOpen(request.path.c_str(), &open, &opened, &refusal, &report);
    if (status != KEL_OK) {
        std::string message = report.reason;
        // The library's reason says what is wrong; the refusal kind picks the advice on what to
        // type next.
        if (refusal == KEL_REFUSAL_NO_SIZE)
            message += "; give -s WxH and --layout (or name the file as cap_1280x720_nv12.yuv)";
        else if (refusal == KEL_REFUSAL_LAYOUTS)
            message += "; give --layout";
        else if (refusal == KEL_REFUSAL_CONTAINER)
            message += "; for its frames: ffmpeg -i " + request.path + " -f yuv4mpegpipe -";
        // Only a read failure or lack of memory ends with 1. The rest, such as an unknown size,
        // can be put right on the command line or with another file.
        if (status == KEL_CANNOT_READ || status == KEL_NO_MEMORY) {
            std::fprintf(stderr, "kelimage: %s\n", message.c_str());
            return 1;
        }
        return UsageError(message);
    }
    // Ownership passes to the handle before anything else happens, so the capture is closed
    // however the caller returns.
    capture->reset(opened);
    std::memset(info, 0, sizeof *info);
    info->structSize = sizeof *info;
    KelCaptureDescribe(opened, info);
    if (request.quiet) return 0;
    // Size and layout are gathered separately because either may come from the name alone; with
    // both the note reads "1280x720 nv12, from its name".
    std::string named;
    if (info->sizeFrom == KEL_FROM_NAME) named = SizeText(*info);
    if (info->layoutFrom == KEL_FROM_NAME) named += (named.empty() ? "" : " ") + std::string(info->layout);
    if (!named.empty()) std::fprintf(stderr, "kelimage: %s: %s, from its name\n", info->name, named.c_str());
    if (info->interlace == 't' || info->interlace == 'b' || info->interlace == 'm') {
        const char* kind = info->interlace == 't' ? "top field first" : info->interlace == 'b' ? "bottom field first" : "mixed";
        std::fprintf(stderr, "kelimage: %s is interlaced (I%c, %s): each frame is converted whole, both fields together\n",
                     info->name, info->interlace, kind);
    }
    return 0;
}

int SettleColour(KelCapture* capture, const KelColourRule& rule, KelColourChoice* choice) {
    std::memset(choice, 0, sizeof *choice);
    choice->structSize = sizeof *choice;
    KelCaptureReport report;
    if (KelCaptureColour(capture, &rule, choice, &report) != KEL_OK) {
        // The hint that names the option is added only if the reason's own words speak of the
        // matrix or the formula.
        const bool matrix = std::strstr(report.reason, "matrix") != nullptr || std::strstr(report.reason, "formula") != nullptr;
        return UsageError(std::string(report.reason) + (matrix ? " (--matrix)" : ""));
    }
    // Needed after settling: with no matrix named, only the settled choice shows that the exact
    // formula is in use.
    if (rule.range != nullptr && std::strcmp(choice->matrix, "exact") == 0)
        return UsageError("--range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none");
    return 0;
}

std::string ColourNote(const KelColourChoice& choice, const KelCaptureInfo& info) {
    // Words one origin. The tag is named only for a Y4M stream and only when the caller passes
    // one; the matrix passes null and so reads "from the stream".
    const auto from = [&](KelColourFrom where, const char* tag) -> std::string {
        switch (where) {
            case KEL_COLOUR_GIVEN:
                return "as given";
            case KEL_COLOUR_STREAM:
                return info.y4m && tag != nullptr ? std::string("from ") + tag : "from the stream";
            case KEL_COLOUR_DEFAULT:
                break;
        }
        return "by default";
    };
    std::string note = std::strcmp(choice.matrix, "exact") == 0 ? std::string("the converter's formula") : std::string(choice.matrix);
    note += " " + from(choice.matrixFrom, nullptr);
    // An empty range or siting means there is nothing to tell, and that part is left out.
    if (choice.range[0] != '\0') note += std::string(", ") + choice.range + " range " + from(choice.rangeFrom, "XCOLORRANGE");
    if (std::strcmp(choice.chroma, "linear") == 0) {
        note += ", linear chroma";
        if (choice.siting[0] != '\0')
            note += std::string(" sited ") + choice.siting + " " + from(choice.sitingFrom, "the C tag");
    }
    return note;
}

}  // namespace streams
