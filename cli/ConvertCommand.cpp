/*
 * Runs the convert command, which turns the frames of one stream into numbered pictures or a
 * single PNM stream on standard output. RunConvert checks the command line first, then opens the
 * stream, and then fixes the picture format and names, because those depend on the layout that
 * only the opened stream reveals. A single Options value carries the state through these steps,
 * and its fields are finally copied into the library's options for one KelCaptureConvert call.
 * During that call the library reports back through two callbacks that share a Run and draw on the
 * progress line. A step that fails returns its exit code at once, so nothing is converted after a
 * refused option.
 */
#include "ConvertCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kelimage/KelCapture.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelWorkers.h>
#include <kelimage/KelWrite.h>

#include "OptionParser.h"
#include "Progress.h"
#include "StreamOptions.h"

namespace streams {

const char* const kConvertUsage = "convert [OPTIONS] STREAM";

// The defaults and exit codes are written out here as plain text, while Options takes the PNG
// level and JPEG quality from KelDefaultEncodeOptions and RunConvert maps the exit codes. A change
// in any of those has to be repeated here by hand.
const char* const kConvertHelp =
    "Converts every whole frame of STREAM ('-' for standard input) to a picture, one a frame,\n"
    "numbered in stream order: RGB by the converter's formula or a standard matrix, or grey\n"
    "(PGM) for gray. STREAM is raw frames, YUV4MPEG2 (told by its first bytes; its header\n"
    "gives the size, the rate and the layout) or, where built with FFmpeg's libraries, a\n"
    "container (AVI, MOV, MP4, Matroska, ...) whose first video stream is decoded frame by\n"
    "frame (its pixel format one of the layouts below). Pictures are refused.\n"
    "\n"
    "  -s, --size WxH        frame size in pixels (default: from the name, cap_1280x720.yuv;\n"
    "                        raw frames of no size are refused); packed 4:2:2 needs an even width\n"
    "      --layout L        the frames' layout, ffmpeg's name (default: from the name, else\n"
    "                        uyvy422): uyvy422 (uyvy, y422), yuyv422 (yuyv, yuy2), yvyu422,\n"
    "                        yuv420p (i420, iyuv), nv12, nv21, yuv422p, nv16, yuv444p, gray (y8, grey)\n"
    "      --matrix M        exact (the converter's formula, default), bt601, bt709 or bt2020,\n"
    "                        each correctly rounded\n"
    "      --range R         limited (default) or full: the code values' range, with a standard\n"
    "                        matrix only\n"
    "  -o, --output DIR      directory for the pictures, which must exist (default: here);\n"
    "                        '-' writes the pictures to standard output as one PPM (PGM) stream\n"
    "      --name PATTERN    picture names, one integer conversion (default rgb_%4.4d.ppm,\n"
    "                        rgb_%4.4d.pgm for gray, .png with --format png, .jpg with\n"
    "                        --format jpeg); the extension picks the format, and must agree\n"
    "                        with --format where both are given\n"
    "      --start N         number of the first picture (default 1)\n"
    "      --skip N          frames to pass over first (default 0)\n"
    "      --frames N        at most N pictures (default: the whole stream)\n"
    "      --format F        ppm, pgm (gray), png or jpeg (default: from the name's extension)\n"
    "      --png-level N     zlib level of PNG pictures, 0 (fastest) to 9 (smallest), default 1\n"
    "      --quality N       quality of JPEG pictures, 1 to 100 (default 90: 4:4:4; below 90\n"
    "                        4:2:0); JPEG only\n"
    "  -j, --jobs N          frames converted and written at once, 1 to 1024 (default: the\n"
    "                        CPUs this process may use, at most 64, or KELIMAGE_JOBS; 1 is\n"
    "                        sequential); the stream is read by one reader in order\n"
    "      --sync            each picture on disk (fsync) before it is named\n"
    "      --progress        show progress on standard error even when it is not a terminal\n"
    "  -q, --quiet           no progress, and no notes about the size\n"
    "\n"
    "Every pixel takes the chroma sample of its block, with no interpolation (see kelimage(1)).\n"
    "A trailing partial frame is reported and left out. No picture is under its name before\n"
    "it is complete, and an interrupted run leaves no temporary file. Exit codes: 0 done, 1 a\n"
    "picture could not be written or the stream could not be read (the other pictures are\n"
    "still written), 2 a usage error or a stream that is not frames (nothing written).";

// The last field says whether the option takes a value. A name added here also needs a branch in
// ParseConvertOptions, whose chain has no final else and would pass over it silently.
const std::vector<KnownOption> kConvertOptions = {
    {'s', "size", true},     {'\0', "layout", true},    {'o', "output", true}, {'\0', "name", true},
    {'\0', "start", true},   {'\0', "skip", true},      {'\0', "frames", true}, {'\0', "format", true},
    {'\0', "png-level", true}, {'j', "jobs", true},     {'\0', "progress", false}, {'q', "quiet", false},
    {'\0', "sync", false},    {'\0', "matrix", true},    {'\0', "range", true},  {'\0', "quality", true},
};

namespace {

enum class Format { kPnm, kPng, kJpeg };

// KelFormatsBuilt returns a bit mask in which the bit at position `format` stands for that format.
bool Built(KelFormat format) { return (KelFormatsBuilt() & (1u << format)) != 0; }

// The lower-case extension of a name pattern's text after its last '.', ""
// where there is none.
std::string Extension(const std::string& pattern) {
    // The last dot may belong to the conversion and not to an extension: "rgb_%4.4d" gives "4d",
    // which SettleOutput treats as unknown, just like "". "shot_%d.PNG" gives "png".
    const size_t dot = pattern.rfind('.');
    if (dot == std::string::npos) return "";
    std::string extension = pattern.substr(dot + 1);
    // Folds only A to Z by hand, so the result does not depend on the locale.
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Text with a '%' in it, as in "rgb.%d", is part of the number and not an extension.
    return extension.find('%') == std::string::npos ? extension : "";
}

// Filled in stages: ParseConvertOptions sets what the user gave, OpenStream fills `info`, and
// SettleOutput completes `pattern`, `formatName` and `format`. `format` holds no meaningful choice
// before SettleOutput has returned 0.
struct Options {
    StreamRequest request;
    KelCaptureInfo info;  // as opened
    std::string matrix, range;  // "": not given
    std::string pattern, formatName;  // as given
    std::string outDir = ".";
    bool toStdout = false;
    int64_t start = 1;
    uint64_t skip = 0;
    // The largest value stands for no limit; --frames itself can't reach it.
    uint64_t frames = UINT64_MAX;
    Format format = Format::kPnm;
    int pngLevel = KelDefaultEncodeOptions().pngLevel;
    int jpegQuality = KelDefaultEncodeOptions().jpegQuality;
    // Kept apart from the value, so that a --quality equal to the default is still refused for
    // pictures that are not JPEG.
    bool qualityGiven = false;
    unsigned jobs = 0;  // 0: the toolkit's default (KelDefaultJobs)
    bool progressForced = false, quiet = false;
    bool sync = false;
    int bandRows = 0;  // rows a band; 0: as fits the cache
};

// Parses and checks everything a user can get wrong before the stream is
// opened; 0 or the usage exit code, the message printed.
int ParseConvertOptions(const CommandLine& line, Options* o) {
    const std::vector<ParsedOption>& options = line.options;
    const std::vector<std::string>& operands = line.operands;
    std::string error;
    std::string& format = o->formatName;
    // Options are taken in order and a later plain value replaces an earlier one. Checks that
    // combine several options wait until after the loop, so their order on the command line makes
    // no difference.
    for (const auto& opt : options) {
        const std::string& v = opt.value;
        uint64_t n = 0;
        if (opt.name == "size" || opt.name == "layout") {
            if (const int status = o->request.Take(opt.name, v)) return status;
        } else if (opt.name == "matrix") {
            if (KelCaptureMatrixName(v.c_str()) == nullptr) return UsageError("--matrix must be exact, bt601, bt709 or bt2020, not '" + v + "'");
            o->matrix = v;
        } else if (opt.name == "range") {
            if (KelCaptureRangeName(v.c_str()) == nullptr) return UsageError("--range must be limited or full, not '" + v + "'");
            o->range = v;
        } else if (opt.name == "output") {
            // Both fields are set each time, so a later -o DIR also turns standard output off
            // again.
            o->toStdout = v == "-";
            o->outDir = v;
        } else if (opt.name == "name") {
            if (v.empty()) return UsageError("--name is empty; give a pattern such as rgb_%4.4d.ppm");
            o->pattern = v;
        } else if (opt.name == "start") {
            // Half of INT64_MAX as the upper bound keeps the value within int64_t for the cast
            // below, and lets two such numbers be added without overflow.
            if (!ParseCount(v, 0, INT64_MAX / 2, &n)) return UsageError("--start must be a whole number of 0 or more, not '" + v + "'");
            o->start = static_cast<int64_t>(n);
        } else if (opt.name == "skip") {
            if (!ParseCount(v, 0, INT64_MAX / 2, &o->skip)) return UsageError("--skip must be a whole number of 0 or more, not '" + v + "'");
        } else if (opt.name == "frames") {
            if (!ParseCount(v, 1, INT64_MAX / 2, &o->frames)) return UsageError("--frames must be a whole number of at least 1, not '" + v + "'");
        } else if (opt.name == "format") {
            if (v != "ppm" && v != "pgm" && v != "png" && v != "jpeg" && v != "jpg")
                return UsageError("--format must be ppm, pgm, png or jpeg, not '" + v + "'");
            // Keeps one spelling for JPEG, since every later comparison tests for "jpeg" only.
            format = v == "jpg" ? "jpeg" : v;
        } else if (opt.name == "png-level") {
            if (!ParseCount(v, 0, 9, &n)) return UsageError("--png-level must be a whole number from 0 to 9, not '" + v + "'");
            o->pngLevel = static_cast<int>(n);
        } else if (opt.name == "quality") {
            if (!ParseCount(v, 1, 100, &n)) return UsageError("--quality must be a whole number from 1 to 100, not '" + v + "'");
            o->jpegQuality = static_cast<int>(n);
            o->qualityGiven = true;
        } else if (opt.name == "jobs") {
            if (!ParseCount(v, 1, KEL_MOST_JOBS, &n))
                return UsageError("--jobs must be a whole number from 1 to " + std::to_string(KEL_MOST_JOBS) + ", not '" + v + "'");
            o->jobs = static_cast<unsigned>(n);
        } else if (opt.name == "progress") {
            o->progressForced = true;
        } else if (opt.name == "quiet") {
            o->quiet = true;
        } else if (opt.name == "sync") {
            o->sync = true;
        }
    }
    // --jobs accepts nothing below 1, so 0 here means it was not given. Only then does the
    // environment variable matter, and a bad value in it is no obstacle when --jobs overrides it.
    if (o->jobs == 0) {
        if (const int status = CheckJobsVariable()) return status;
    }
    if (operands.empty()) return UsageError("convert needs a STREAM ('-' for standard input)");
    if (operands.size() > 1) return UsageError("convert takes one STREAM, not " + std::to_string(operands.size()) + " ('" + operands[1] + "' ...)");
    if (operands[0].empty()) return UsageError("STREAM is empty; give a file name, or '-' for standard input");
    o->request.path = operands[0];
    o->request.quiet = o->quiet;
    // The matrix goes through KelCaptureMatrixName so that the comparison is made on the library's
    // own name for it. An empty matrix is tested first because it means the exact formula by
    // default.
    if (!o->range.empty() && (o->matrix.empty() || std::strcmp(KelCaptureMatrixName(o->matrix.c_str()), "exact") == 0))
        return UsageError("--range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none");

    // Standard output needs no directory, name pattern or picture encoder, so this branch returns
    // before those checks. Whether ppm or pgm suits the frames is left to SettleOutput.
    if (o->toStdout) {
        if (format == "png") return UsageError("-o - writes a PPM stream; PNG pictures go to files (-o DIR)");
        if (format == "jpeg") return UsageError("-o - writes a PPM stream; JPEG pictures go to files (-o DIR)");
        if (o->qualityGiven) return UsageError("--quality is for JPEG pictures; -o - writes a PPM stream");
        if (!o->pattern.empty()) return UsageError("--name has no use with -o - (the pictures go to standard output)");
        if (::isatty(STDOUT_FILENO) == 1) return UsageError("standard output is a terminal; redirect it, or give -o DIR");
        return 0;
    }
    if (!o->pattern.empty()) {
        // A trial run with number 1 makes the library check the pattern before the stream is
        // opened. The buffer is deliberately of no use for real names: "rgb_%4.4d.ppm" gives the
        // 12 characters of rgb_0001.ppm, so a "does not fit" reason is ignored and any other
        // reason is the user's error. The test relies on that wording in the library's report.
        char name[8];
        KelCaptureReport report;
        if (KelCapturePictureName(nullptr, o->pattern.c_str(), KEL_FORMAT_UNKNOWN, 1, name, sizeof name, &report) != KEL_OK &&
            std::strstr(report.reason, "does not fit") == nullptr)
            return UsageError(report.reason);
    }
    const std::string named = Extension(o->pattern);
    // The name's extension counts only where --format is absent; a conflict between the two is
    // found later, in SettleOutput.
    if ((format == "png" || (format.empty() && named == "png")) && !Built(KEL_FORMAT_PNG))
        return UsageError("this kelimage writes no PNG (built without libspng)");
    if ((format == "jpeg" || (format.empty() && (named == "jpg" || named == "jpeg"))) && !Built(KEL_FORMAT_JPEG))
        return UsageError("this kelimage writes no JPEG (built without libjpeg)");
    struct stat st;
    if (o->outDir.empty() || ::stat(o->outDir.c_str(), &st) != 0) {
        return UsageError("the output directory '" + o->outDir + "' " + (o->outDir.empty() ? "is empty" : std::string("can't be used: ") + std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return UsageError("the output '" + o->outDir + "' is not a directory");
    return 0;
}

// The picture format and names once the layout is known: PPM, PNG or JPEG
// of RGB, PGM, PNG or JPEG of grey for gray. 0 or the usage exit code.
int SettleOutput(Options* o) {
    // One channel means grey pictures, which decides between pgm and ppm in everything below.
    const bool grey = o->info.channels == 1;
    const char* const netpbm = grey ? "pgm" : "ppm";
    std::string& format = o->formatName;
    // Stands before the standard output branch so that it covers both cases: --format ppm with
    // gray frames is refused with -o - too.
    if (!format.empty() && format != "png" && format != "jpeg" && format != netpbm)
        return UsageError(std::string("--format ") + format + " can't hold " + o->info.layout + " frames' pictures; give --format " +
                          netpbm + ", png or jpeg");
    if (o->toStdout) {
        o->format = Format::kPnm;
        return 0;
    }
    // The default name can only be made here, since its extension depends on the layout.
    if (o->pattern.empty()) o->pattern = std::string("rgb_%4.4d.") + (format == "png" ? "png" : format == "jpeg" ? "jpg" : netpbm);
    const std::string extension = Extension(o->pattern);
    // Refused whatever --format says, so that a grey picture never gets a .ppm name nor a colour
    // one a .pgm name. The neutral .pnm passes for both.
    if (extension == (grey ? "ppm" : "pgm"))
        return UsageError(std::string(grey ? "gray frames give grey pictures" : "these frames give colour pictures") +
                          "; end the name '" + o->pattern + "' in ." + netpbm + " or .png");
    const bool known = extension == netpbm || extension == "pnm" || extension == "png" || extension == "jpg" || extension == "jpeg";
    // Brings the extension to the spelling used in `format`: jpg becomes jpeg, and pnm becomes pgm
    // or ppm by the layout. So "a_%d.pnm" agrees with --format ppm for colour frames.
    const std::string named = extension == "jpg" ? "jpeg" : extension == "pnm" ? netpbm : extension;
    if (format.empty()) {
        if (!known)
            return UsageError("can't tell the format from the name '" + o->pattern + "'; end it in ." + netpbm +
                              ", .png or .jpg, or give --format");
        format = named;
    } else if (known && named != format) {
        // Only a known extension can disagree; "a_%d.dat" with --format png is accepted and holds
        // PNG.
        return UsageError("--format " + format + " disagrees with the name '" + o->pattern + "'");
    }
    o->format = format == "png" ? Format::kPng : format == "jpeg" ? Format::kJpeg : Format::kPnm;
    if (o->qualityGiven && o->format != Format::kJpeg)
        return UsageError("--quality is for JPEG pictures; these are " + std::string(format == "png" ? "PNG" : "PNM"));
    return 0;
}

// Lines and progress of the run, drawn by the progress line.
struct Run {
    Progress* progress;
    bool failureSaid = false;
};
// Once a failure has been said, the flag stays set through later notes, and RunConvert then
// doesn't print the final reason a second time.
void SayLine(void* context, bool failure, const char* line) {
    Run* run = static_cast<Run*>(context);
    run->progress->Message(line);
    run->failureSaid = run->failureSaid || failure;
}
// The frame number is ignored: the progress line counts finished pictures, whatever order they
// finish in.
void CountPicture(void* context, uint64_t) { static_cast<Run*>(context)->progress->FrameDone(); }

}  // namespace

// Returns the process exit code. The order of the first three calls is fixed: SettleOutput reads
// the layout and channels that OpenStream stores in `o.info`.
int RunConvert(const CommandLine& line) {
    Options o;
    if (const int status = ParseConvertOptions(line, &o)) return status;

    CaptureHandle capture;
    if (const int status = OpenStream(o.request, &capture, &o.info)) return status;
    if (const int status = SettleOutput(&o)) return status;

    // Frames expected, for the progress line: known for a file.
    uint64_t total = 0;
    // A negative count means the length is unknown, and the total stays 0. Otherwise, 100 frames
    // with --skip 90 and --frames 20 give min(10, 20) = 10. The comparison with `skip` prevents
    // the unsigned subtraction from wrapping when everything is skipped.
    if (o.info.frames >= 0) {
        const uint64_t whole = static_cast<uint64_t>(o.info.frames);
        total = whole > o.skip ? std::min<uint64_t>(whole - o.skip, o.frames) : 0;
    }

    // Rows a band, for the tests: KELIMAGE_BAND_ROWS, read by the tool only.
    uint64_t bandRows = 0;
    // A value that does not parse is ignored and leaves 0, the automatic choice. The upper bound
    // makes the cast to int lossless.
    if (const char* rows = std::getenv("KELIMAGE_BAND_ROWS"); rows != nullptr && ParseCount(rows, 1, INT32_MAX, &bandRows))
        o.bandRows = static_cast<int>(bandRows);

    if (!o.toStdout) KelRemoveTemporariesOnSignals(nullptr);
    // --quiet wins over --progress when both are given.
    const bool showProgress = !o.quiet && (o.progressForced || StderrIsTerminal());
    Progress progress(showProgress, StderrIsTerminal(), total);
    // Both parts must be nonzero, which also rules out a division by zero; 30000/1001 gives about
    // 29.97 frames a second.
    if (o.info.rateNumerator != 0 && o.info.rateDenominator != 0)
        progress.SetStreamRate(static_cast<double>(o.info.rateNumerator) / o.info.rateDenominator);
    if (o.info.container[0] != '\0') progress.SetSource(std::string(o.info.container) + ", " + o.info.codec);

    KelConvertOptions convert = KelDefaultConvertOptions();
    // The library options only borrow these strings. They point into `o`, which must stay
    // unchanged until KelCaptureConvert has returned.
    convert.directory = o.outDir.c_str();
    convert.outputFd = o.toStdout ? STDOUT_FILENO : -1;
    convert.name = o.toStdout ? nullptr : o.pattern.c_str();
    convert.format = o.format == Format::kPng ? KEL_FORMAT_PNG : o.format == Format::kJpeg ? KEL_FORMAT_JPEG : KEL_FORMAT_PNM;
    // Null leaves the choice to the library's default instead of passing an empty name.
    convert.colour.matrix = o.matrix.empty() ? nullptr : o.matrix.c_str();
    convert.colour.range = o.range.empty() ? nullptr : o.range.c_str();
    convert.start = o.start;
    convert.skip = o.skip;
    convert.frames = o.frames;
    convert.pngLevel = o.pngLevel;
    convert.jpegQuality = o.jpegQuality;
    convert.jobs = static_cast<int>(o.jobs);
    convert.writeFlags = o.sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT;
    convert.bandRows = o.bandRows;
    convert.message = SayLine;
    convert.progress = CountPicture;
    // Both callbacks receive this object through `context`, so it and `progress` have to outlive
    // the conversion.
    Run run{&progress};
    convert.context = &run;
    KelCaptureReport report;
    const KelStatus status = KelCaptureConvert(capture.get(), &convert, nullptr, &report);
    // Ends the progress display before anything more is printed to standard error.
    progress.Finish();
    // Failures during the run were said as they came; one before it is
    // said here.
    if (status != KEL_OK && !run.failureSaid) std::fprintf(stderr, "kelimage: %s\n", report.reason);
    // Options the library refused before converting: usage errors.
    if (status == KEL_BAD_ARGUMENT || status == KEL_NOT_BUILT || status == KEL_TOO_LARGE) return 2;
    // Other failures, such as a picture that could not be written, give 1; the statuses for
    // refused options have already returned 2.
    return status == KEL_OK ? 0 : 1;
}

}  // namespace streams
