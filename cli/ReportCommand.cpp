// The report command: options and messages over KelCaptureWritePage.
#include "ReportCommand.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <kelimage/KelCapture.h>
#include <kelimage/KelCapturePage.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelWrite.h>

#include "StreamOptions.h"

namespace streams {

// Run puts this after "usage: kelimage " both in the help and in its operand-count message, so it
// holds neither the tool's name nor a line break.
const char* const kReportUsage = "report [OPTIONS] STREAM -o DIR";

// Run prints this under the synopsis and adds the line break after the last line itself, so the
// text ends without one.
const char* const kReportHelp =
    "Writes a page to look at STREAM ('-' for standard input) in a browser: DIR/index.html and\n"
    "beside it a PNG thumbnail of each frame shown (frame_0001.png, ...), the luma noise map\n"
    "(noise.png) and the noise figures (noise.json, what 'kelimage noise --json' prints for the\n"
    "same frames). The page shows the capture's size, layout, rate and frames and where each\n"
    "came from, a contact sheet, a plot of each frame's luma mean and noise estimate, the noise\n"
    "map and the figures; it names nothing outside DIR (no script, style sheet or font from\n"
    "elsewhere). index.html is written last: a page under its name is whole. Needs PNG.\n"
    "\n"
    "  -o, --output DIR      the page's folder (made when missing; its parent must exist)\n"
    "  -s, --size WxH        frame size in pixels (default: from the name or the header)\n"
    "      --layout L        the frames' layout, ffmpeg's name, as for convert\n"
    "      --matrix M        the thumbnails' colours: auto (default: the stream's matrix tag, else\n"
    "                        the converter's formula), exact, bt601, bt709 or bt2020\n"
    "      --range R         limited or full, with a standard matrix only (default: the\n"
    "                        stream's tag, else limited)\n"
    "      --skip N          frames to pass over first (default 0)\n"
    "      --frames N        at most N frames (default: the whole stream); the noise is\n"
    "                        measured over the same frames (it needs 2)\n"
    "      --every K         a thumbnail of every K-th frame (default: of every frame up to\n"
    "                        120, past that the step that gives at most 120)\n"
    "      --thumb WxH       the box each thumbnail is fitted into, keeping its aspect ratio,\n"
    "                        never enlarged (default 160x120)\n"
    "      --sync            each file on disk (fsync) before it is named\n"
    "  -q, --quiet           no notes about the size and no closing line\n"
    "\n"
    "Exit codes: 0 done, 1 the stream could not be read or a file could not be written, 2 a\n"
    "usage error, a stream that is not frames, or a kelimage built without PNG.";

// '\0' marks an option without a short letter, and the third field says whether a value follows. A
// name added here needs a branch in RunReport's loop as well: the chain there has no final else,
// so an option without one would be accepted and do nothing.
const std::vector<KnownOption> kReportOptions = {
    {'o', "output", true},  {'s', "size", true},   {'\0', "layout", true}, {'\0', "matrix", true},
    {'\0', "range", true},  {'\0', "skip", true},  {'\0', "frames", true}, {'\0', "every", true},
    {'\0', "thumb", true},  {'\0', "sync", false}, {'q', "quiet", false},
};

namespace {

// Returns the exit code for work that failed, 1, so a caller can print and return in one
// statement; usage errors go through UsageError instead.
int Failure(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return 1;
}

// Set as the page options' message callback whether or not --quiet is given: quiet governs
// OpenStream's notes and the closing line, not these.
void SayNote(void*, bool, const char* line) { std::fprintf(stderr, "kelimage: %s\n", line); }

// Splits at the first 'x', so "160x120" gives 160 and 120, while "160x", "x120" and "1x2x3" fail
// because ParseCount takes digits only. The outputs are written only when both sides are good.
bool ParseBox(const std::string& text, int32_t* width, int32_t* height) {
    const size_t x = text.find('x');
    if (x == std::string::npos) return false;
    uint64_t w = 0, h = 0;
    // The limit of 4096 also keeps both values well within int32_t for the casts below.
    if (!ParseCount(text.substr(0, x), 1, 4096, &w) || !ParseCount(text.substr(x + 1), 1, 4096, &h)) return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

}  // namespace

// Checks go from cheap to costly: option values, operands and their combinations first, then what
// only the opened stream can tell (bit depth, colour), and the page last. A mistake in the command
// line is therefore reported before the stream is opened.
int RunReport(const CommandLine& line) {
    StreamRequest request;
    KelPageOptions options = KelDefaultPageOptions();
    std::string output, matrix, range;
    // Options are taken in the order given and each overwrites its earlier value, so the last of a
    // repeated option counts.
    for (const auto& opt : line.options) {
        const std::string& v = opt.value;
        if (opt.name == "size" || opt.name == "layout") {
            if (const int status = request.Take(opt.name, v)) return status;
        } else if (opt.name == "output") {
            if (v.empty()) return UsageError("-o needs a folder");
            output = v;
        } else if (opt.name == "matrix") {
            if (KelCaptureMatrixName(v.c_str()) == nullptr) return UsageError("--matrix must be exact, bt601, bt709, bt2020 or auto, not '" + v + "'");
            matrix = v;
        } else if (opt.name == "range") {
            if (KelCaptureRangeName(v.c_str()) == nullptr) return UsageError("--range must be limited or full, not '" + v + "'");
            range = v;
        } else if (opt.name == "skip") {
            // Two values at this limit still add up to less than INT64_MAX, so a sum of skip and
            // frames fits a signed 64-bit number.
            if (!ParseCount(v, 0, INT64_MAX / 2, &options.skip)) return UsageError("--skip must be a whole number of 0 or more, not '" + v + "'");
        } else if (opt.name == "frames") {
            if (!ParseCount(v, 1, INT64_MAX / 2, &options.frames)) return UsageError("--frames must be a whole number of at least 1, not '" + v + "'");
        } else if (opt.name == "every") {
            if (!ParseCount(v, 1, INT64_MAX / 2, &options.every)) return UsageError("--every must be a whole number of at least 1, not '" + v + "'");
        } else if (opt.name == "thumb") {
            if (!ParseBox(v, &options.thumbWidth, &options.thumbHeight))
                return UsageError("--thumb must be WxH, each from 1 to 4096, not '" + v + "'");
        } else if (opt.name == "sync") {
            options.writeFlags = KEL_WRITE_SYNC;
        } else if (opt.name == "quiet") {
            request.quiet = true;
        }
    }
    // The command table lets report through with any number of operands, so the count is checked
    // here, with messages that say what is wanted.
    if (line.operands.empty()) return UsageError("report needs a STREAM ('-' for standard input) and -o DIR");
    if (line.operands.size() > 1)
        return UsageError("report takes one STREAM, not " + std::to_string(line.operands.size()) + " ('" + line.operands[1] + "' ...)");
    if (line.operands[0].empty()) return UsageError("STREAM is empty; give a file name, or '-' for standard input");
    if (output.empty()) return UsageError("report needs -o DIR, the page's folder");
    // Catches the clash when the matrix was named. With --matrix auto or none, the formula may
    // turn out to be the choice only once the stream is open, and SettleColour refuses the range
    // then.
    if (!range.empty() && !matrix.empty() && std::strcmp(KelCaptureMatrixName(matrix.c_str()), "exact") == 0)
        return UsageError("--range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none");
    // The library's answer is a mask with one bit for each format number; without the PNG bit no
    // thumbnail could be written, so the command stops before reading anything.
    if ((KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) == 0)
        return UsageError("report writes PNG pictures, and this kelimage was built without libspng");
    request.path = line.operands[0];
    // These pointers borrow from the local strings, which must stay alive and unchanged until the
    // page is written. Null means the option was not given.
    options.colour.matrix = matrix.empty() ? nullptr : matrix.c_str();
    options.colour.range = range.empty() ? nullptr : range.c_str();
    options.message = SayNote;

    // The handle closes the capture on each return below, early or not.
    CaptureHandle capture;
    KelCaptureInfo info;
    if (const int status = OpenStream(request, &capture, &info)) return status;
    if (info.bitDepth > 8)
        return UsageError(std::string("a report (its noise) takes 8-bit codes; ") + info.name + " holds " +
                          std::to_string(info.bitDepth) + "-bit " + info.layout + " frames");
    KelColourChoice choice;
    // Called for its checks: an unsuitable matrix or range ends the command before any file of the
    // page is written. The page itself gets the rule in options.colour, and choice is not read
    // again.
    if (const int status = SettleColour(capture.get(), options.colour, &choice)) return status;
    // Run does this only for commands marked as writing a picture, and report is not one of them,
    // so it is asked for here, ahead of the first write.
    KelRemoveTemporariesOnSignals(nullptr);
    KelPageSummary summary;
    std::memset(&summary, 0, sizeof summary);
    // Has to follow the memset, which would otherwise wipe the size out again.
    summary.structSize = sizeof summary;
    KelCaptureReport report;
    const KelStatus status = KelCaptureWritePage(capture.get(), output.c_str(), &options, &summary, &report);
    // These two statuses mean that the request cannot be met as given and end as a usage error;
    // the other failures count as failed work.
    if (status == KEL_BAD_ARGUMENT || status == KEL_NOT_BUILT) return UsageError(report.reason);
    if (status != KEL_OK) return Failure(report.reason);
    if (!request.quiet) {
        // Empty for a step of 1. A summary of 300 frames and 100 thumbnails with a step of 3 reads
        // "300 frames, 100 thumbnails (every 3 frames), the noise".
        const std::string every = summary.every > 1 ? " (every " + std::to_string(summary.every) + " frames)" : std::string();
        std::fprintf(stderr, "kelimage: %s/index.html: %s, %s%s%s\n", output.c_str(), Plural(summary.frames, "frame").c_str(),
                     Plural(summary.thumbnails, "thumbnail").c_str(), every.c_str(),
                     summary.noise ? ", the noise" : ", no noise (one frame)");
    }
    return 0;
}

}  // namespace streams
