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

#include <kelimage/KelWrite.h>

#include "NamePattern.h"
#include "NoiseMeasure.h"
#include "OptionParser.h"
#include "PngPicture.h"
#include "StreamFormat.h"
#include "StreamReader.h"
#include "StreamSource.h"

namespace streams {

const char* const kNoiseUsage = "noise [OPTIONS] STREAM";

// The limits and defaults quoted here are set elsewhere: the 2 and the 10 frames in
// ParseNoiseOptions and Options, so a change there must be made here too.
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
    "  -s, --size WxH        frame size in pixels (default: from the name, else 320x240)\n"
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

// ParseNoiseOptions has a branch for each of these names and passes silently over a name it does
// not test for, so a new entry needs a new branch.
const std::vector<KnownOption> kNoiseOptions = {
    {'s', "size", true},   {'\0', "layout", true}, {'\0', "skip", true}, {'\0', "frames", true},
    {'\0', "planes", true}, {'\0', "map", true},   {'\0', "json", false},
    {'\0', "sync", false}, {'q', "quiet", false},
};

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// Returns the exit code so that a caller can report and leave in one statement.
int Failure(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return kFailed;
}

// Filled in two steps: ParseNoiseOptions sets what the arguments say, then Measure copies `size`
// from the opened source. RunNoise owns the object, so its out-of-memory message can still name
// the size after Measure has been unwound.
struct Options {
    SourceRequest request;
    FrameSize size;  // as settled by OpenSource
    std::string stream;
    uint64_t skip = 0;
    uint64_t frames = 10;
    bool chroma = false;
    std::string map;
    std::string mapExtension;
    bool json = false;
    bool sync = false;
};

// Returns 0 to go on, or UsageError's exit code. Everything that can be judged from the arguments
// is checked here, before the stream is opened, so a mistake is reported without taking a byte
// from a pipe. An option given twice keeps its last value.
int ParseNoiseOptions(const CommandLine& line, Options* o) {
    const std::vector<ParsedOption>& options = line.options;
    const std::vector<std::string>& operands = line.operands;
    std::string error;
    for (const auto& opt : options) {
        const std::string& v = opt.value;
        if (opt.name == "size") {
            if (!ParseFrameSize(v, &o->request.frame, &error)) return UsageError(error);
            o->request.sizeGiven = true;
        } else if (opt.name == "layout") {
            if (!ParseLayout(v, &o->request.frame.layout)) return UsageError("--layout must be one of " + LayoutList() + "; not '" + v + "'");
            o->request.layoutGiven = true;
        } else if (opt.name == "skip") {
            // Half of INT64_MAX as the upper limit here and for --frames keeps sums such as skip +
            // 2 and skip + count from overflowing in Measure.
            if (!ParseCount(v, 0, INT64_MAX / 2, &o->skip)) return UsageError("--skip must be a whole number of 0 or more, not '" + v + "'");
        } else if (opt.name == "frames") {
            if (!ParseCount(v, 2, INT64_MAX / 2, &o->frames)) return UsageError("--frames must be a whole number of at least 2, not '" + v + "'");
        } else if (opt.name == "planes") {
            if (v != "y" && v != "yuv") return UsageError("--planes must be y or yuv, not '" + v + "'");
            o->chroma = v == "yuv";
        } else if (opt.name == "map") {
            o->map = v;
            o->mapExtension = LowerCaseExtension(v);
            if (o->mapExtension != "pgm" && o->mapExtension != "ppm" && o->mapExtension != "png")
                return UsageError("the map '" + v + "' must end in .pgm, .ppm or .png");
            // Refused now rather than after the whole stream has been measured.
            if (o->mapExtension == "png" && !HavePng())
                return UsageError("this kelimage writes no PNG (built without libspng)");
        } else if (opt.name == "json") {
            o->json = true;
        } else if (opt.name == "sync") {
            o->sync = true;
        } else if (opt.name == "quiet") {
            o->request.quiet = true;
        }
    }
    if (operands.empty()) return UsageError("noise with options needs a STREAM ('-' for standard input)");
    if (operands.size() > 1) return UsageError("noise takes one STREAM, not " + std::to_string(operands.size()) + " ('" + operands[1] + "' ...)");
    o->stream = operands[0];
    o->request.path = o->stream;
    if (!o->map.empty()) {
        const size_t slash = o->map.rfind('/');
        // "maps/n.png" gives "maps", "n.png" gives ".", and "/n.png" keeps its slash and gives
        // "/", where cutting at the slash would leave an empty name.
        const std::string dir = slash == std::string::npos ? "." : o->map.substr(0, slash == 0 ? 1 : slash);
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return UsageError("the map's directory '" + dir + "' does not exist");
    }
    return 0;
}

using lumbrook::noise::MeterText;
using lumbrook::noise::PlaneFigures;

// `digits` counts significant digits: 17 are enough to read a double back exactly, 9 a float.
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

// A temporary file, removed as soon as it is made, that keeps a pipe's
// frames for the second pass.
class Spool {
public:
    // The file has no name by now, so closing the descriptor is what gives its disk space back.
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Create(std::string* error) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelimage-noise-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable copy that ends in a
        // zero byte.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
            *error = "can't make a temporary file in " + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno);
            return false;
        }
        ::unlink(name.data());
        return true;
    }
    // Called once for each frame in pass 1. Pass 2 counts on the frames lying back to back from
    // the file's start, frame f at f * frameBytes.
    bool Append(const unsigned char* data, size_t size, std::string* error) {
        const KelPiece piece = {data, size};
        int why = 0;
        if (KelWriteAll(fd_, &piece, 1, &why) == KEL_OK) return true;
        *error = std::string("can't keep the frames in a temporary file: ") + std::strerror(why);
        return false;
    }
    // pread may deliver less than asked or be interrupted by a signal, so the loop goes on until
    // `size` bytes are in. An end of file before that counts as failure, and `data` may then be
    // partly overwritten.
    bool ReadAt(uint64_t offset, unsigned char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Both map formats end here. The data comes as a list of pieces, so a header and its raster need
// not be joined in one buffer first.
bool WriteMapFile(const Options& o, const KelPiece* pieces, size_t count, std::string* error) {
    int why = 0;
    if (KelWriteFile(o.map.c_str(), pieces, count, o.sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT, &why) == KEL_OK)
        return true;
    *error = "cannot write " + o.map + ": " + std::strerror(why);
    return false;
}

// NoiseMap makes one grey byte a pixel and sets `white`, the deviation shown as full white, which
// Measure prints beside the file's name. PNG takes the grey bytes through the encoder; PGM and PPM
// are a text header followed by the raster.
bool WriteMap(const Options& o, const PlaneFigures& y, double* white, std::string* error) {
    const size_t n = y.Pixels();
    std::vector<unsigned char> grey;
    if (!lumbrook::noise::NoiseMap(y, &grey, white)) {
        *error = "not enough memory for the map " + o.map;
        return false;
    }
    std::vector<unsigned char> bytes;
    if (o.mapExtension == "png") {
        std::string reason;
        EncodedPng png;
        if (!EncodePng(grey.data(), y.width, y.height, KEL_GREY, KelDefaultEncodeOptions().pngLevel, &png, &reason)) {
            *error = "cannot write " + o.map + ": " + reason;
            return false;
        }
        // The piece only points at the encoder's bytes, so `png` must live until the file is
        // written.
        const KelPiece piece = {png.bytes, png.size};
        return WriteMapFile(o, &piece, 1, error);
    }
    const bool colour = o.mapExtension == "ppm";
    // For 320x240 the PGM header is "P5", "320 240" and "255" on lines of their own; 255 is the
    // highest sample value, which makes a sample one byte.
    const std::string header = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(y.width) + " " +
                               std::to_string(y.height) + "\n255\n";
    if (colour) {
        bytes.resize(3 * n);
        // P6 holds three samples a pixel, so the grey value is written as red, green and blue
        // alike.
        for (size_t i = 0; i < n; ++i) bytes[3 * i] = bytes[3 * i + 1] = bytes[3 * i + 2] = grey[i];
    } else {
        // Takes the raster over without a copy; `grey` is empty afterwards.
        bytes.swap(grey);
    }
    const KelPiece pieces[] = {{header.data(), header.size()}, {bytes.data(), bytes.size()}};
    return WriteMapFile(o, pieces, 2, error);
}

// Measures in two passes, because a pixel's deviations need its mean, which is known only after
// the last frame. Pass 1 reads frames in order, adds them to the means and, for a pipe, copies
// them to the spool. Pass 2 fetches the same frames again from the file or the spool. Then the map
// is written and the figures are printed. Returns the exit code.
int Measure(Options& o) {
    StreamReader reader;
    std::string error;
    Source source;
    if (const int status = OpenSource(o.request, &reader, &source)) return status;
    o.size = source.frame;
    // Tested here because the layout may come from the stream's name or header and is settled only
    // once the source is open.
    if (o.chroma && o.size.Channels() == 1) return UsageError("--planes yuv: gray frames have no chroma planes");
    const size_t frameBytes = o.size.RawBytes();
    const std::string sizeText = o.size.Text();
    // `frames` counts the frames left after the skipped ones, as the message words it.
    const auto tooShort = [&](uint64_t frames) {
        return Failure(reader.name() + " holds " + Plural(frames, "frame") + " of " + sizeText +
                       (o.skip > 0 ? " after --skip " + std::to_string(o.skip) : std::string()) +
                       "; the noise needs at least 2");
    };
    // A file's length is checked before anything is allocated.
    if (reader.seekable()) {
        const uint64_t whole = reader.remaining() / frameBytes;
        // With 12 whole frames and --skip 11, 12 is less than 13 and the message says 1 frame. The
        // comparison before the subtraction keeps the unsigned difference from wrapping when the
        // skip passes the end.
        if (whole < o.skip + 2) return tooShort(whole > o.skip ? whole - o.skip : 0);
    }
    const uint64_t skipped = reader.Skip(o.skip, frameBytes);
    // Asked before the count, since a read error also leaves fewer frames skipped and would
    // otherwise be reported as a short stream.
    if (reader.failed()) return Failure("can't read " + reader.name() + ": " + reader.errorText());
    if (skipped < o.skip) return tooShort(0);

    lumbrook::noise::Measure measure(o.size.width, o.size.height, o.size.layout, o.chroma);
    const std::string noMemory = "not enough memory to measure " + sizeText + " frames";

    // Where the first measured frame starts in a file; pass 2 reads from here. The spool needs no
    // such offset, as it holds measured frames only.
    const uint64_t base = reader.position();
    Spool spool;
    if (!reader.seekable() && !spool.Create(&error)) return Failure(error);

    // Pass 1: the per-pixel sums.
    std::vector<unsigned char> frame;
    // Whole frames taken in so far. Pass 2 must cover exactly these, so it runs to `count` and not
    // to o.frames.
    uint64_t count = 0;
    StreamReader::Result result = StreamReader::Result::kFrame;
    while (count < o.frames) {
        // The first read sizes the buffer and later ones reuse it.
        result = count == 0 ? reader.ReadGrowing(&frame, frameBytes) : reader.Read(frame.data(), frameBytes);
        if (result != StreamReader::Result::kFrame) break;
        // The sums are made once a whole frame has arrived, so that a huge
        // size over a short pipe allocates no more than what came.
        if (!measure.AddToMeans(frame.data())) return Failure(noMemory);
        if (!reader.seekable() && !spool.Append(frame.data(), frameBytes, &error)) return Failure(error);
        ++count;
    }
    // A read error fails the run even when two or more frames came in; only a plain end of the
    // stream lets the shorter measurement go on.
    if (result == StreamReader::Result::kError)
        return Failure("can't read " + reader.name() + " after " + Plural(o.skip + count, "frame") + ": " + reader.errorText());
    if (count < 2) return tooShort(count);
    // When the loop stopped because it had enough frames, the result is still kFrame and nothing
    // is said about the rest of the stream.
    if (result == StreamReader::Result::kEnd && reader.trailing() > 0)
        std::fprintf(stderr, "kelimage: ignored %llu trailing bytes%s\n", static_cast<unsigned long long>(reader.trailing()),
                     source.PartialHint().c_str());
    if (count < o.frames)
        std::fprintf(stderr, "kelimage: %s ended after %s; measured those\n", reader.name().c_str(), Plural(count, "frame").c_str());

    // Closes pass 1. It has to stand between the last AddToMeans and the first AddDeviations,
    // which measures against the finished means.
    if (!measure.EndMeans()) return Failure(noMemory);

    // Pass 2: the squared deviations, frame by frame in stream order.
    for (uint64_t f = 0; f < count; ++f) {
        // Frame f of the measurement lies f frames past `base` in the file but f frames from the
        // start of the spool.
        const bool ok = reader.seekable() ? reader.ReadAt(base + f * frameBytes, frame.data(), frameBytes)
                                          : spool.ReadAt(f * frameBytes, frame.data(), frameBytes);
        if (!ok)
            return Failure("can't read " + reader.name() + " again: " +
                           (reader.error() != 0 ? std::strerror(reader.error()) : "it changed while it was read"));
        // The plane's total is a rounded running sum, so its last digits depend on the order in
        // which the frames are added.
        measure.AddDeviations(frame.data());
    }
    measure.End();
    const std::vector<PlaneFigures>& planes = measure.planes();

    double white = 0;
    bool mapWritten = true;
    if (!o.map.empty()) {
        KelRemoveTemporariesOnSignals(nullptr);
        // A failure is only remembered here: the figures are sound without the map, so they are
        // printed first and the exit code follows at the end.
        mapWritten = WriteMap(o, planes[0], &white, &error);
    }

    // Pixel indices run row by row: in a plane 320 wide, index 645 is column 5 of row 2.
    const auto x = [](const PlaneFigures& p, size_t i) { return static_cast<long long>(i % static_cast<size_t>(p.width)); };
    const auto y = [](const PlaneFigures& p, size_t i) { return static_cast<long long>(i / static_cast<size_t>(p.width)); };
    std::string out;
    if (o.json) {
        // The stream's and the map's names go through JsonString because a file name may hold
        // quotes or control characters. The rate is left out altogether when the source has none.
        out = "{\"stream\": " + JsonString(reader.name()) + ", \"width\": " + std::to_string(o.size.width) +
              ", \"height\": " + std::to_string(o.size.height) + ", \"layout\": \"" + LayoutName(o.size.layout) + "\"" +
              (source.Rate() > 0 ? ", \"rate\": {\"numerator\": " + std::to_string(source.rateNumerator) +
                                       ", \"denominator\": " + std::to_string(source.rateDenominator) + "}"
                                 : std::string()) +
              ", \"skip\": " + std::to_string(o.skip) + ", \"frames\": " + std::to_string(count) + ", \"planes\": [";
        for (size_t p = 0; p < planes.size(); ++p) {
            const PlaneFigures& pl = planes[p];
            const auto where = [&](size_t i) {
                return "{\"x\": " + std::to_string(x(pl, i)) + ", \"y\": " + std::to_string(y(pl, i)) +
                       ", \"variance\": " + JsonNumber(pl.variance[i], 17) + "}";
            };
            // A total kept in single precision carries no more than a float's digits, so its mean
            // is written with 9; the square root is taken in double and gets 17.
            out += std::string(p > 0 ? ", " : "") + "{\"plane\": \"" + pl.name + "\", \"width\": " + std::to_string(pl.width) +
                   ", \"height\": " + std::to_string(pl.height) + ", \"accumulation\": \"" +
                   (pl.singleTotal ? "single" : "double") + "\", \"mean_variance\": " +
                   JsonNumber(pl.meanVariance, pl.singleTotal ? 9 : 17) + ", \"noise\": " +
                   JsonNumber(std::sqrt(pl.meanVariance), 17) + ", \"least\": " + where(pl.least) +
                   ", \"most\": " + where(pl.most) + "}";
        }
        out += "]";
        // A map that could not be written is not mentioned, so a program reading the output does
        // not look for it.
        if (!o.map.empty() && mapWritten) out += ", \"map\": {\"file\": " + JsonString(o.map) + ", \"white\": " + JsonNumber(white, 17) + "}";
        out += "}\n";
    } else {
        // The text counts frames from 1, so --skip 5 reads "from frame 6", while the JSON gives
        // the skip count itself.
        out = reader.name() + ": " + Plural(count, "frame") + " of " + sizeText + " " + LayoutName(o.size.layout) +
              (source.Rate() > 0 ? " at " + source.RateText() : std::string()) + ", from frame " + std::to_string(o.skip + 1) + "\n";
        for (const auto& pl : planes) {
            const auto where = [&](size_t i) {
                return MeterText(pl.variance[i]) + " at (" + std::to_string(x(pl, i)) + ", " + std::to_string(y(pl, i)) + ")";
            };
            out += std::string(1, pl.name) + ": mean variance " +
                   MeterText(pl.meanVariance) +
                   ", noise " + MeterText(std::sqrt(pl.meanVariance)) + "; least " + where(pl.least) + ", most " +
                   where(pl.most) + "\n";
        }
        if (!o.map.empty() && mapWritten)
            out += "map: " + o.map + ", white = " + MeterText(white) + " (temporal standard deviation, code values)\n";
    }
    // The flush matters: output is buffered, and a full disk or a closed pipe may show only when
    // the buffer is written out.
    if (std::fputs(out.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        return Failure(std::string("cannot write standard output: ") + std::strerror(errno));
    // `error` still holds WriteMap's reason, as nothing after that call writes to it.
    if (!mapWritten) return Failure(error);
    return 0;
}

}  // namespace

namespace {

// The meter's callback: lines arrive without their newline. Flushing after each one shows it at
// once even when standard output is a pipe or a file.
void PrintMeterLine(void*, const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The meter on stream.yuv, printing what lumbrook's meter prints; where it
// would say only that the stream cannot be opened (on standard output),
// the reason goes to standard error as every failure of the tool does.
int RunMeter() {
    const char* const name = "stream.yuv";
    int savedErrno = 0;
    // A stream.yuv that cannot be opened or read ends with code 2 here, unlike a read error in
    // Measure, which gives 1. Running out of memory leaves the switch for the common failure
    // message and code 1.
    switch (lumbrook::noise::RunMeter(name, PrintMeterLine, nullptr, &savedErrno)) {
        case lumbrook::noise::MeterStatus::kMeasured:
            return 0;
        case lumbrook::noise::MeterStatus::kCannotOpen:
            std::fprintf(stderr, "kelimage: can't open %s: %s\n", name, std::strerror(savedErrno));
            return kUsageError;
        case lumbrook::noise::MeterStatus::kUnreadable:
            std::fprintf(stderr, "kelimage: can't read %s: %s\n", name, std::strerror(savedErrno));
            return kUsageError;
        case lumbrook::noise::MeterStatus::kNoMemory:
            break;
    }
    return Failure("not enough memory to measure the noise of stream.yuv");
}

}  // namespace

// Only a wholly bare command runs the meter; a single option, even -q, leads to the path that
// requires a STREAM.
int RunNoise(const CommandLine& line) {
    if (line.options.empty() && line.operands.empty()) return RunMeter();
    Options o;
    if (const int status = ParseNoiseOptions(line, &o)) return status;
    // The vectors and strings in Measure report a lack of memory by throwing. Catching it here
    // gives a message and exit code 1, and unwinding has by then closed the spool.
    try {
        return Measure(o);
    } catch (const std::bad_alloc&) {
        return Failure("not enough memory to measure " + o.size.Text() + " frames");
    }
}

}  // namespace streams
