// The noise command: its options, the reading of the stream (twice: a file
// from its start again, a pipe through an unlinked temporary file), the
// figures' text and the map's file. The figures themselves are
// lumbrook_noise's (NoiseMeasure.h), which says how they are accumulated.
#include "NoiseCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <sstream>

#include <kelimage/KelCapture.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelWrite.h>

#include "NoiseMeasure.h"
#include "OptionParser.h"
#include "StreamOptions.h"

namespace streams {

const char* const kNoiseUsage = "noise [OPTIONS] STREAM";

// The defaults quoted here are set in Options (no frames skipped, ten measured, luma alone), so a
// change there must be made in this text too.
const char* const kNoiseHelp =
    "Without arguments: the noise meter's measurement of the first ten frames of stream.yuv\n"
    "in the working directory, as lumbrook's meter prints it.\n"
    "\n"
    "With a STREAM ('-' for standard input) or any option: the temporal noise of N frames of\n"
    "STREAM. For each plane, the mean over its pixels of the temporal variance (each pixel's mean\n"
    "squared deviation from its own mean over the N frames), its square root (the noise in code\n"
    "values), and the pixels with the least and the most variance, at (column, row) of the plane.\n"
    "\n"
    "STREAM is raw frames or YUV4MPEG2 (its header gives the size, the rate and the layout).\n"
    "\n"
    "  -s, --size WxH        frame size in pixels (default: from the name; raw frames of no\n"
    "                        size are refused)\n"
    "      --layout L        the frames' layout, ffmpeg's name (default: from the name, else\n"
    "                        uyvy422); the names are convert's (kelimage convert --help)\n"
    "      --skip N          frames to pass over first (default 0)\n"
    "      --frames N        frames measured, at least 2 (default 10)\n"
    "      --planes P        y (default) or yuv; the U and V planes are the layout's own (half\n"
    "                        as wide for 4:2:x, half as high too for 4:2:0)\n"
    "      --map FILE        FILE.pgm, .ppm or .png: each luma pixel's temporal standard deviation,\n"
    "                        scaled so that the noisiest pixel is white (the scale is printed)\n"
    "      --sync            the map on disk (fsync) before it is named\n"
    "      --json            the figures as one JSON object\n"
    "  -q, --quiet           no notes about the size\n"
    "\n"
    "Accumulation: each pixel's mean is a float sum rounded after every frame, over N, as the meter\n"
    "keeps it. The plane's total of squared deviations runs frame by frame as the meter's does, in\n"
    "single precision while the plane has at most 768000 samples in all (so ten 320x240 frames\n"
    "give exactly the meter's figure), in double precision beyond. Memory does not grow with N:\n"
    "the frames are read twice (a pipe's through a temporary file).\n"
    "\n"
    "Exit codes: 0 done, 1 a stream of fewer than 2 frames, a read error or a map that could not\n"
    "be written, 2 a usage error.";

// Each entry gives the short letter ('\0' for none), the long name and whether a value follows.
// ParseNoiseOptions compares against the same long names, and a name it does not test for would
// pass through its chain without effect.
const std::vector<KnownOption> kNoiseOptions = {
    {'s', "size", true},   {'\0', "layout", true}, {'\0', "skip", true}, {'\0', "frames", true},
    {'\0', "planes", true}, {'\0', "map", true},   {'\0', "json", false},
    {'\0', "sync", false}, {'q', "quiet", false},
};

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// Returns the exit code, so a caller can report and leave in one statement.
int Failure(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return kFailed;
}

// What one run needs: ParseNoiseOptions fills in all but `info`, which OpenStream sets once the
// stream is open. An empty `map` means that no map was asked for.
struct Options {
    StreamRequest request;
    KelCaptureInfo info;  // as opened
    uint64_t skip = 0;
    uint64_t frames = 10;
    bool chroma = false;
    std::string map;
    std::string mapExtension;
    bool json = false;
    bool sync = false;
};

// Returns 0, or the exit code of the first fault found, already reported. Options are judged in
// the order given and operands after them. When --skip, --frames, --planes or --map is repeated,
// the last one counts.
int ParseNoiseOptions(const CommandLine& line, Options* o) {
    const std::vector<ParsedOption>& options = line.options;
    const std::vector<std::string>& operands = line.operands;
    std::string error;
    for (const auto& opt : options) {
        const std::string& v = opt.value;
        if (opt.name == "size" || opt.name == "layout") {
            if (const int status = o->request.Take(opt.name, v)) return status;
        } else if (opt.name == "skip") {
            // Both counts stop at INT64_MAX / 2, so skip plus frames is at most INT64_MAX - 1 and
            // fits a signed 64-bit number.
            if (!ParseCount(v, 0, INT64_MAX / 2, &o->skip)) return UsageError("--skip must be a whole number of 0 or more, not '" + v + "'");
        } else if (opt.name == "frames") {
            // One frame would be its own mean, and each variance would come out as zero, hence the
            // minimum of two.
            if (!ParseCount(v, 2, INT64_MAX / 2, &o->frames)) return UsageError("--frames must be a whole number of at least 2, not '" + v + "'");
        } else if (opt.name == "planes") {
            if (v != "y" && v != "yuv") return UsageError("--planes must be y or yuv, not '" + v + "'");
            o->chroma = v == "yuv";
        } else if (opt.name == "map") {
            o->map = v;
            // The extension is kept because WriteMap chooses the file format by it.
            o->mapExtension = LowerCaseExtension(v);
            if (o->mapExtension != "pgm" && o->mapExtension != "ppm" && o->mapExtension != "png")
                return UsageError("the map '" + v + "' must end in .pgm, .ppm or .png");
            // KelFormatsBuilt gives a mask with one bit a format. Testing it here refuses a PNG
            // map before any frame is measured.
            if (o->mapExtension == "png" && (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) == 0)
                return UsageError("this kelimage writes no PNG (built without libspng)");
        } else if (opt.name == "json") {
            o->json = true;
        } else if (opt.name == "sync") {
            o->sync = true;
        } else if (opt.name == "quiet") {
            o->request.quiet = true;
        }
    }
    // Reached with at least one option present, since RunNoise sends a wholly bare command to the
    // meter.
    if (operands.empty()) return UsageError("noise with options needs a STREAM ('-' for standard input)");
    if (operands.size() > 1) return UsageError("noise takes one STREAM, not " + std::to_string(operands.size()) + " ('" + operands[1] + "' ...)");
    if (operands[0].empty()) return UsageError("STREAM is empty; give a file name, or '-' for standard input");
    o->request.path = operands[0];
    if (!o->map.empty()) {
        const size_t slash = o->map.rfind('/');
        // The directory part of the map's name: "noise.png" gives ".", "maps/noise.png" gives
        // "maps", and "/noise.png" keeps its one slash and gives "/".
        const std::string dir = slash == std::string::npos ? "." : o->map.substr(0, slash == 0 ? 1 : slash);
        struct stat st;
        // Looked up before the stream is opened, so a mistyped directory does not cost a whole
        // measurement. Other obstacles, such as missing write permission, come to light in
        // WriteMap.
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return UsageError("the map's directory '" + dir + "' does not exist");
    }
    return 0;
}

using lumbrook::noise::MeterText;

// The callers pass 17 digits for a double and 9 for a float, enough to read the same value back.
// The longest such text, with sign, point and exponent, fits well within the buffer.
std::string JsonNumber(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes the pieces one after another as the map's file. With --sync the sync flag is passed on,
// and `why` brings back the errno for the message.
bool WriteMapFile(const Options& o, const KelPiece* pieces, size_t count, std::string* error) {
    int why = 0;
    if (KelWriteFile(o.map.c_str(), pieces, count, o.sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT, &why) == KEL_OK)
        return true;
    *error = "cannot write " + o.map + ": " + std::strerror(why);
    return false;
}

// Writes the grey map in the format its extension names: PNG through the toolkit's encoder, PGM
// and PPM from a header built here and the samples. The samples are taken as width times height
// bytes in a row, with no gap between rows.
bool WriteMap(const Options& o, const KelImage* map, std::string* error) {
    const size_t n = static_cast<size_t>(map->width) * static_cast<size_t>(map->height);
    if (o.mapExtension == "png") {
        KelEncodeOptions options = KelDefaultEncodeOptions();
        options.writeFlags = o.sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT;
        KelPictureInfo report = KelDefaultPictureInfo();
        // The encoder's own reason is preferred; the saved errno supplies the text when that
        // reason is empty.
        if (KelEncodePath(o.map.c_str(), map, KEL_GREY, KEL_FORMAT_PNG, &options, &report) == KEL_OK) return true;
        *error = "cannot write " + o.map + ": " + (report.reason[0] != '\0' ? report.reason : std::strerror(report.savedErrno));
        return false;
    }
    const bool colour = o.mapExtension == "ppm";
    // A 320x240 map as PGM gets "P5", "320 240" and "255", each ended by a newline: 15 bytes
    // before the first sample.
    const std::string header = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(map->width) + " " +
                               std::to_string(map->height) + "\n255\n";
    // Declared outside the branch because the pieces below point into it until the file is
    // written.
    std::vector<unsigned char> bytes;
    if (colour) {
        bytes.resize(3 * n);
        // PPM has no grey form, so each sample is repeated as red, green and blue: pixel 2 fills
        // bytes 6 to 8.
        for (size_t i = 0; i < n; ++i) bytes[3 * i] = bytes[3 * i + 1] = bytes[3 * i + 2] = map->data[i];
    }
    // The pieces hold pointers, not copies, so `header`, `bytes` and the map must outlive the
    // call. A PGM passes the map's samples straight through.
    const KelPiece pieces[] = {{header.data(), header.size()}, {colour ? bytes.data() : map->data, colour ? bytes.size() : n}};
    return WriteMapFile(o, pieces, 2, error);
}

// The measurement's message callback. Notes go to standard error, which keeps standard output to
// the figures and the JSON parseable.
void SayNote(void*, bool, const char* line) { std::fprintf(stderr, "kelimage: %s\n", line); }

// Opens the stream, checks that it can be measured, measures it, writes the map and then prints
// the figures. A map that could not be written is reported last, so its failure does not cost the
// user the figures.
int Measure(Options& o) {
    CaptureHandle capture;
    // Comes first because the checks below need the channels and the bit depth that opening the
    // stream puts in `o.info`.
    if (const int status = OpenStream(o.request, &capture, &o.info)) return status;
    if (o.chroma && o.info.channels == 1) return UsageError("--planes yuv: gray frames have no chroma planes");
    if (o.info.bitDepth > 8)
        return UsageError("the noise is measured on 8-bit codes; " + std::string(o.info.name) + " holds " +
                          std::to_string(o.info.bitDepth) + "-bit " + o.info.layout + " frames");
    const std::string sizeText = SizeText(o.info);

    KelNoiseOptions options = KelDefaultNoiseOptions();
    options.skip = o.skip;
    options.frames = o.frames;
    options.chroma = o.chroma;
    options.map = !o.map.empty();
    options.message = SayNote;
    KelNoiseResult result;
    // The whole result is cleared first and its size set afterwards; the other way round the size
    // would be lost.
    std::memset(&result, 0, sizeof result);
    result.structSize = sizeof result;
    KelCaptureReport report;
    if (KelCaptureNoise(capture.get(), &options, &result, &report) != KEL_OK) return Failure(report.reason);
    struct FreeMap {
        void operator()(KelImage* image) const { FreeKelImage(image); }
    };
    // Takes ownership of the map, so it is freed on each way out from here, including an
    // allocation failure while the text is built. With no map the pointer is null and the deleter
    // does not run.
    const std::unique_ptr<KelImage, FreeMap> map(result.map);

    std::string error;
    bool mapWritten = true;
    if (map) {
        KelRemoveTemporariesOnSignals(nullptr);
        // A failure is only noted here; the figures are still printed, without a map entry, and
        // the error is returned at the end.
        mapWritten = WriteMap(o, map.get(), &error);
    }
    const double white = result.mapWhite;
    // Both parts must be non-zero for a rate to be shown, which also keeps the division for the
    // text form away from zero.
    const bool rate = o.info.rateNumerator != 0 && o.info.rateDenominator != 0;
    std::string out;
    if (o.json) {
        out = "{\"stream\": " + JsonString(o.info.name) + ", \"width\": " + std::to_string(o.info.width) +
              ", \"height\": " + std::to_string(o.info.height) + ", \"layout\": \"" + o.info.layout + "\"" +
              (rate ? ", \"rate\": {\"numerator\": " + std::to_string(o.info.rateNumerator) +
                          ", \"denominator\": " + std::to_string(o.info.rateDenominator) + "}"
                    : std::string()) +
              ", \"skip\": " + std::to_string(o.skip) + ", \"frames\": " + std::to_string(result.frames) + ", \"planes\": [";
        // Starting each entry from a std::string makes the additions that follow join strings
        // instead of adding to character pointers.
        for (int p = 0; p < result.planes; ++p) {
            const KelNoisePlane& pl = result.plane[p];
            const auto where = [&](const KelNoisePixel& at) {
                return "{\"x\": " + std::to_string(at.x) + ", \"y\": " + std::to_string(at.y) +
                       ", \"variance\": " + JsonNumber(at.variance, 17) + "}";
            };
            out += std::string(p > 0 ? ", " : "") + "{\"plane\": \"" + pl.name + "\", \"width\": " + std::to_string(pl.width) +
                   ", \"height\": " + std::to_string(pl.height) + ", \"accumulation\": \"" +
                   (pl.single ? "single" : "double") + "\", \"mean_variance\": " +
                   JsonNumber(pl.meanVariance, pl.single ? 9 : 17) + ", \"noise\": " +
                   JsonNumber(pl.noise, 17) + ", \"least\": " + where(pl.least) +
                   ", \"most\": " + where(pl.most) + "}";
        }
        out += "]";
        // The map is listed only once its file is written, so a reader of the JSON can take the
        // entry to mean that the file was made.
        if (map && mapWritten) out += ", \"map\": {\"file\": " + JsonString(o.map) + ", \"white\": " + JsonNumber(white, 17) + "}";
        out += "}\n";
    } else {
        char rateText[40] = "";
        // The cast makes this a floating-point division: 30000 over 1001 prints as "29.97 fps",
        // where integers would give 29.
        if (rate) std::snprintf(rateText, sizeof rateText, "%.4g fps", static_cast<double>(o.info.rateNumerator) / o.info.rateDenominator);
        // Frames are counted from 1 in the text, so a skip of 0 reads "from frame 1"; the JSON
        // gives the skip itself.
        out = std::string(o.info.name) + ": " + Plural(result.frames, "frame") + " of " + sizeText + " " + o.info.layout +
              (rate ? std::string(" at ") + rateText : std::string()) + ", from frame " + std::to_string(o.skip + 1) + "\n";
        for (int p = 0; p < result.planes; ++p) {
            const KelNoisePlane& pl = result.plane[p];
            const auto where = [&](const KelNoisePixel& at) {
                // MeterText comes from lumbrook's noise code and is used for the figures in this
                // form, while the JSON goes through JsonNumber for full precision.
                return MeterText(at.variance) + " at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
            };
            out += std::string(1, pl.name) + ": mean variance " + MeterText(pl.meanVariance) + ", noise " +
                   MeterText(pl.noise) + "; least " + where(pl.least) + ", most " + where(pl.most) + "\n";
        }
        if (map && mapWritten)
            out += "map: " + o.map + ", white = " + MeterText(white) + " (temporal standard deviation, code values)\n";
    }
    // The flush is part of the check: fputs may merely fill the buffer, and a full disk or closed
    // pipe then shows up when it is emptied.
    if (std::fputs(out.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        // Copied at once, before the calls that follow can change errno.
        const int error = errno;
        std::clearerr(stdout);  // said here, not again at exit
        return Failure(std::string("cannot write standard output: ") + std::strerror(error));
    }
    // Reached after the figures are out, so a run whose map failed still exits with 1.
    if (!mapWritten) return Failure(error);
    return 0;
}

}  // namespace

namespace {

// The errno of the first line the meter could not print, 0 while all went.
int gMeterOutError = 0;

// The callback returns nothing, so a failed write is remembered in gMeterOutError and later lines
// are dropped. RunMeter looks at it when the measurement ends. Flushing after each line finds an
// error at the line that caused it.
void PrintMeterLine(void*, const char* line) {
    if (gMeterOutError != 0) return;
    if (std::fputs(line, stdout) == EOF || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        // Zero means success in this variable, so EIO stands in when the failed call left errno at
        // zero.
        gMeterOutError = errno != 0 ? errno : EIO;
        std::clearerr(stdout);  // said once, when the meter is done
    }
}

// The meter on stream.yuv, printing what lumbrook's meter prints; where it
// would say only that the stream cannot be opened (on standard output),
// the reason goes to standard error as every failure of the tool does.
int RunMeter() {
    const char* const name = "stream.yuv";
    int savedErrno = 0;
    const lumbrook::noise::MeterStatus status = lumbrook::noise::RunMeter(name, PrintMeterLine, nullptr, &savedErrno);
    // Tested before the status, because a measurement that succeeded but could not be printed is
    // still a failure.
    if (gMeterOutError != 0) return Failure(std::string("cannot write standard output: ") + std::strerror(gMeterOutError));
    switch (status) {
        case lumbrook::noise::MeterStatus::kMeasured:
            return 0;
        case lumbrook::noise::MeterStatus::kCannotOpen:
            std::fprintf(stderr, "kelimage: can't open %s: %s\n", name, std::strerror(savedErrno));
            return kUsageError;
        case lumbrook::noise::MeterStatus::kUnreadable:
            std::fprintf(stderr, "kelimage: can't read %s: %s\n", name, std::strerror(savedErrno));
            return kUsageError;
        // Leaves the switch for the message below. Without a default label, a compiler can warn
        // when a status is added and not handled here.
        case lumbrook::noise::MeterStatus::kNoMemory:
            break;
    }
    return Failure("not enough memory to measure the noise of stream.yuv");
}

}  // namespace

// With neither options nor operands the meter runs on its fixed file name. Anything else takes the
// option path, so "noise --json" alone is refused for lack of a STREAM instead of falling back to
// stream.yuv.
int RunNoise(const CommandLine& line) {
    if (line.options.empty() && line.operands.empty()) return RunMeter();
    Options o;
    if (const int status = ParseNoiseOptions(line, &o)) return status;
    try {
        return Measure(o);
    } catch (const std::bad_alloc&) {
        return Failure("not enough memory to measure " + SizeText(o.info) + " frames");
    }
}

}  // namespace streams
