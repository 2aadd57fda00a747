// How the figures are accumulated (the README says the same):
//
// Pass 1 adds each sample to its pixel's running sum, a float rounded after
// every addition, frame after frame; the pixel's mean is that sum divided by
// the number of frames, rounded to float. This is the noise meter's mean.
// Pass 2 reads the frames again (from the file, or from a temporary copy of
// a pipe), and adds every squared deviation (sample - mean)^2, computed in
// double, to the plane's total in the meter's order: frame by frame, each
// frame in pixel order. While a plane has at most 768 000 samples in all
// (the meter's ten 320 x 240 frames) the total is a float rounded after
// every addition, as the meter keeps it, so that the figure is the meter's
// to the last bit; beyond that a float total would lose whole digits, and
// it is kept in double. Each pixel's own variance (the least, the most,
// the map) is its double sum of squared deviations over the frame count.
// Memory: a few numbers a pixel and one frame, whatever the frame count.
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

#include "NamePattern.h"
#include "OptionParser.h"
#include "PictureFile.h"
#include "StreamFormat.h"
#include "StreamReader.h"

namespace streams {

const char* const kNoiseUsage = "noise [OPTIONS] STREAM";

const char* const kNoiseHelp =
    "Without arguments: the noise meter's measurement of the first ten frames of stream.yuv\n"
    "in the working directory, as lumbrook's meter prints it.\n"
    "\n"
    "With a STREAM ('-' for standard input) or any option: the temporal noise of N frames of\n"
    "STREAM. For each plane, the mean over its pixels of the temporal variance (each pixel's mean\n"
    "squared deviation from its own mean over the N frames), its square root (the noise in code\n"
    "values), and the pixels with the least and the most variance, at (column, row) of the plane.\n"
    "\n"
    "  -s, --size WxH        frame size in pixels, width even (default 320x240)\n"
    "      --layout L        uyvy (default) or yuyv\n"
    "      --skip N          frames to pass over first (default 0)\n"
    "      --frames N        frames measured, at least 2 (default 10)\n"
    "      --planes P        y (default) or yuv; a chroma sample covers a pixel pair, so the U\n"
    "                        and V planes are half as wide\n"
    "      --map FILE        FILE.pgm, .ppm or .png: each luma pixel's temporal standard deviation,\n"
    "                        scaled so that the noisiest pixel is white (the scale is printed)\n"
    "      --json            the figures as one JSON object\n"
    "\n"
    "Accumulation: each pixel's mean is a float sum rounded after every frame, over N, as the meter\n"
    "keeps it. The plane's total of squared deviations runs frame by frame as the meter's does, in\n"
    "single precision while the plane has at most 768000 samples in all (so ten 320x240 frames\n"
    "give exactly the meter's figure), in double precision beyond. Memory does not grow with N:\n"
    "the frames are read twice (a pipe's through a temporary file).\n"
    "\n"
    "Exit codes: 0 done, 1 a stream of fewer than 2 frames, a read error or a map that could not\n"
    "be written, 2 a usage error.";

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr uint64_t kMeterSamples = 768000;  // ten frames of 320 x 240

int Usage(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\nusage: kelimage %s (see 'kelimage noise --help')\n", message.c_str(),
                 kNoiseUsage);
    return kUsageError;
}

int Failure(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return kFailed;
}

struct Options {
    FrameSize size;
    Layout layout = Layout::kUyvy;
    std::string stream;
    uint64_t skip = 0;
    uint64_t frames = 10;
    bool chroma = false;
    std::string map;
    std::string mapExtension;
    bool json = false;
};

int ParseNoiseOptions(const std::vector<std::string>& args, Options* o) {
    static const std::vector<KnownOption> known = {
        {'s', "size", true},   {'\0', "layout", true}, {'\0', "skip", true}, {'\0', "frames", true},
        {'\0', "planes", true}, {'\0', "map", true},   {'\0', "json", false},
    };
    std::vector<ParsedOption> options;
    std::vector<std::string> operands;
    std::string error;
    if (!ParseOptions(args, known, &options, &operands, &error)) return Usage(error);
    for (const auto& opt : options) {
        const std::string& v = opt.value;
        if (opt.name == "size") {
            if (!ParseFrameSize(v, &o->size, &error)) return Usage(error);
        } else if (opt.name == "layout") {
            if (!ParseLayout(v, &o->layout)) return Usage("--layout must be uyvy or yuyv, not '" + v + "'");
        } else if (opt.name == "skip") {
            if (!ParseCount(v, 0, INT64_MAX / 2, &o->skip)) return Usage("--skip must be a whole number of 0 or more, not '" + v + "'");
        } else if (opt.name == "frames") {
            if (!ParseCount(v, 2, INT64_MAX / 2, &o->frames)) return Usage("--frames must be a whole number of at least 2, not '" + v + "'");
        } else if (opt.name == "planes") {
            if (v != "y" && v != "yuv") return Usage("--planes must be y or yuv, not '" + v + "'");
            o->chroma = v == "yuv";
        } else if (opt.name == "map") {
            o->map = v;
            o->mapExtension = LowerCaseExtension(v);
            if (o->mapExtension != "pgm" && o->mapExtension != "ppm" && o->mapExtension != "png")
                return Usage("the map '" + v + "' must end in .pgm, .ppm or .png");
            if (o->mapExtension == "png" && !HavePng())
                return Usage("this kelimage writes no PNG (built without libspng)");
        } else if (opt.name == "json") {
            o->json = true;
        }
    }
    if (operands.empty()) return Usage("noise with options needs a STREAM ('-' for standard input)");
    if (operands.size() > 1) return Usage("noise takes one STREAM, not " + std::to_string(operands.size()) + " ('" + operands[1] + "' ...)");
    o->stream = operands[0];
    if (!o->map.empty()) {
        const size_t slash = o->map.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : o->map.substr(0, slash == 0 ? 1 : slash);
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Usage("the map's directory '" + dir + "' does not exist");
    }
    return 0;
}

// One plane's working values and results.
struct Plane {
    const char* name;
    int width = 0, height = 0;
    size_t offset = 0;  // byte of the first sample in a group (UYVY order)
    size_t step = 0;    // bytes from one sample to the next in the frame
    std::vector<float> mean;  // running sums in pass 1, then the means
    std::vector<double> squares;
    bool singleTotal = false;
    float floatTotal = 0;
    double doubleTotal = 0;
    double meanVariance = 0;
    size_t least = 0, most = 0;

    size_t Pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
};

// Where the plane's samples lie in a frame in `layout`.
void PlaceSamples(Layout layout, Plane* plane, char which) {
    // Byte of Y left, U, V in a group of each layout.
    const size_t yByte = layout == Layout::kUyvy ? 1 : 0;
    const size_t uByte = layout == Layout::kUyvy ? 0 : 1;
    const size_t vByte = layout == Layout::kUyvy ? 2 : 3;
    if (which == 'Y') {
        plane->offset = yByte;
        plane->step = 2;
    } else {
        plane->offset = which == 'U' ? uByte : vByte;
        plane->step = 4;
    }
}

void AddToSums(const unsigned char* frame, Plane* plane) {
    float* sum = plane->mean.data();
    const unsigned char* s = frame + plane->offset;
    const size_t n = plane->Pixels();
    for (size_t i = 0; i < n; ++i, s += plane->step) sum[i] = static_cast<float>(static_cast<double>(sum[i]) + *s);
}

void AddDeviations(const unsigned char* frame, Plane* plane) {
    const float* mean = plane->mean.data();
    double* squares = plane->squares.data();
    const unsigned char* s = frame + plane->offset;
    const size_t n = plane->Pixels();
    if (plane->singleTotal) {
        float total = plane->floatTotal;
        for (size_t i = 0; i < n; ++i, s += plane->step) {
            const double d = static_cast<double>(*s) - mean[i];
            const double dd = d * d;
            total = static_cast<float>(static_cast<double>(total) + dd);
            squares[i] += dd;
        }
        plane->floatTotal = total;
    } else {
        double total = plane->doubleTotal;
        for (size_t i = 0; i < n; ++i, s += plane->step) {
            const double d = static_cast<double>(*s) - mean[i];
            const double dd = d * d;
            total += dd;
            squares[i] += dd;
        }
        plane->doubleTotal = total;
    }
}

// The meter's formatting of a float: six significant digits, general.
std::string MeterText(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string FloatText(float value) { return MeterText(value); }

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
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Create(std::string* error) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelimage-noise-XXXXXX";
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
    bool Append(const unsigned char* data, size_t size, std::string* error) {
        const Piece piece = {data, size};
        if (WriteAll(fd_, &piece, 1)) return true;
        *error = std::string("can't keep the frames in a temporary file: ") + std::strerror(errno);
        return false;
    }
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

bool WriteMap(const Options& o, const Plane& y, double* white, std::string* error) {
    const size_t n = y.Pixels();
    double largest = 0;
    std::vector<double> deviation(n);
    for (size_t i = 0; i < n; ++i) {
        deviation[i] = std::sqrt(y.squares[i]);  // squares holds each pixel's variance by now
        if (deviation[i] > largest) largest = deviation[i];
    }
    *white = largest;
    std::vector<unsigned char> grey(n);
    for (size_t i = 0; i < n; ++i) grey[i] = largest > 0 ? static_cast<unsigned char>(deviation[i] / largest * 255 + 0.5) : 0;
    std::vector<unsigned char> bytes;
    if (o.mapExtension == "png") {
        std::string reason;
        EncodedPng png;
        if (!EncodePng(grey.data(), y.width, y.height, KEL_GREY, KelDefaultEncodeOptions().pngLevel, &png, &reason)) {
            *error = "cannot write " + o.map + ": " + reason;
            return false;
        }
        const Piece piece = {png.bytes, png.size};
        return WritePictureFile(o.map, &piece, 1, error);
    }
    const bool colour = o.mapExtension == "ppm";
    const std::string header = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(y.width) + " " +
                               std::to_string(y.height) + "\n255\n";
    if (colour) {
        bytes.resize(3 * n);
        for (size_t i = 0; i < n; ++i) bytes[3 * i] = bytes[3 * i + 1] = bytes[3 * i + 2] = grey[i];
    } else {
        bytes.swap(grey);
    }
    const Piece pieces[] = {{header.data(), header.size()}, {bytes.data(), bytes.size()}};
    return WritePictureFile(o.map, pieces, 2, error);
}

int Measure(const Options& o) {
    StreamReader reader;
    std::string error;
    if (!reader.Open(o.stream, &error)) return Usage(error);
    const size_t frameBytes = o.size.RawBytes();
    const std::string sizeText = o.size.Text();
    const auto tooShort = [&](uint64_t frames) {
        return Failure(reader.name() + " holds " + Plural(frames, "frame") + " of " + sizeText +
                       (o.skip > 0 ? " after --skip " + std::to_string(o.skip) : std::string()) +
                       "; the noise needs at least 2");
    };
    // A file's length is checked before anything is allocated.
    if (reader.sizeKnown()) {
        const uint64_t whole = reader.remaining() / frameBytes;
        if (whole < o.skip + 2) return tooShort(whole > o.skip ? whole - o.skip : 0);
    }
    const uint64_t skipped = reader.Skip(o.skip, frameBytes);
    if (reader.error() != 0)
        return Failure("can't read " + reader.name() + ": " + std::strerror(reader.error()));
    if (skipped < o.skip) return tooShort(0);

    std::vector<Plane> planes(o.chroma ? 3 : 1);
    const char* names[] = {"Y", "U", "V"};
    for (size_t p = 0; p < planes.size(); ++p) {
        Plane& plane = planes[p];
        plane.name = names[p];
        plane.width = p == 0 ? o.size.width : o.size.width / 2;
        plane.height = o.size.height;
        PlaceSamples(o.layout, &plane, names[p][0]);
    }

    const uint64_t base = reader.position();
    Spool spool;
    if (!reader.seekable() && !spool.Create(&error)) return Failure(error);

    // Pass 1: the per-pixel sums.
    std::vector<unsigned char> frame;
    uint64_t count = 0;
    StreamReader::Result result = StreamReader::Result::kFrame;
    while (count < o.frames) {
        result = count == 0 ? reader.ReadGrowing(&frame, frameBytes) : reader.Read(frame.data(), frameBytes);
        if (result != StreamReader::Result::kFrame) break;
        // The sums are made once a whole frame has arrived, so that a huge
        // size over a short pipe allocates no more than what came.
        if (count == 0)
            for (auto& plane : planes) plane.mean.assign(plane.Pixels(), 0.0f);
        for (auto& plane : planes) AddToSums(frame.data(), &plane);
        if (!reader.seekable() && !spool.Append(frame.data(), frameBytes, &error)) return Failure(error);
        ++count;
    }
    if (result == StreamReader::Result::kError)
        return Failure("can't read " + reader.name() + " after " + Plural(o.skip + count, "frame") + ": " +
                       std::strerror(reader.error()));
    if (count < 2) return tooShort(count);
    if (result == StreamReader::Result::kEnd && reader.trailing() > 0)
        std::fprintf(stderr, "kelimage: ignored %llu trailing bytes\n", static_cast<unsigned long long>(reader.trailing()));
    if (count < o.frames)
        std::fprintf(stderr, "kelimage: %s ended after %s; measured those\n", reader.name().c_str(), Plural(count, "frame").c_str());

    for (auto& plane : planes) {
        for (auto& m : plane.mean) m = static_cast<float>(static_cast<double>(m) / static_cast<double>(count));
        plane.squares.assign(plane.Pixels(), 0.0);
        plane.singleTotal = count * plane.Pixels() <= kMeterSamples;
    }

    // Pass 2: the squared deviations, frame by frame in stream order.
    for (uint64_t f = 0; f < count; ++f) {
        const bool ok = reader.seekable() ? reader.ReadAt(base + f * frameBytes, frame.data(), frameBytes)
                                          : spool.ReadAt(f * frameBytes, frame.data(), frameBytes);
        if (!ok)
            return Failure("can't read " + reader.name() + " again: " +
                           (reader.error() != 0 ? std::strerror(reader.error()) : "it changed while it was read"));
        for (auto& plane : planes) AddDeviations(frame.data(), &plane);
    }
    for (auto& plane : planes) {
        const double terms = static_cast<double>(count) * static_cast<double>(plane.Pixels());
        if (plane.singleTotal) {
            plane.floatTotal = static_cast<float>(static_cast<double>(plane.floatTotal) / terms);
            plane.meanVariance = plane.floatTotal;
        } else {
            plane.meanVariance = plane.doubleTotal / terms;
        }
        for (size_t i = 0; i < plane.Pixels(); ++i) {
            plane.squares[i] /= static_cast<double>(count);  // now each pixel's variance
            if (plane.squares[i] < plane.squares[plane.least]) plane.least = i;
            if (plane.squares[i] > plane.squares[plane.most]) plane.most = i;
        }
    }

    double white = 0;
    bool mapWritten = true;
    if (!o.map.empty()) {
        RemoveTemporaryFilesOnInterrupt();
        mapWritten = WriteMap(o, planes[0], &white, &error);
    }

    const auto x = [](const Plane& p, size_t i) { return static_cast<long long>(i % static_cast<size_t>(p.width)); };
    const auto y = [](const Plane& p, size_t i) { return static_cast<long long>(i / static_cast<size_t>(p.width)); };
    std::string out;
    if (o.json) {
        out = "{\"stream\": " + JsonString(reader.name()) + ", \"width\": " + std::to_string(o.size.width) +
              ", \"height\": " + std::to_string(o.size.height) + ", \"layout\": \"" + LayoutName(o.layout) +
              "\", \"skip\": " + std::to_string(o.skip) + ", \"frames\": " + std::to_string(count) + ", \"planes\": [";
        for (size_t p = 0; p < planes.size(); ++p) {
            const Plane& pl = planes[p];
            const auto where = [&](size_t i) {
                return "{\"x\": " + std::to_string(x(pl, i)) + ", \"y\": " + std::to_string(y(pl, i)) +
                       ", \"variance\": " + JsonNumber(pl.squares[i], 17) + "}";
            };
            out += std::string(p > 0 ? ", " : "") + "{\"plane\": \"" + pl.name + "\", \"width\": " + std::to_string(pl.width) +
                   ", \"height\": " + std::to_string(pl.height) + ", \"accumulation\": \"" +
                   (pl.singleTotal ? "single" : "double") + "\", \"mean_variance\": " +
                   JsonNumber(pl.meanVariance, pl.singleTotal ? 9 : 17) + ", \"noise\": " +
                   JsonNumber(std::sqrt(pl.meanVariance), 17) + ", \"least\": " + where(pl.least) +
                   ", \"most\": " + where(pl.most) + "}";
        }
        out += "]";
        if (!o.map.empty() && mapWritten) out += ", \"map\": {\"file\": " + JsonString(o.map) + ", \"white\": " + JsonNumber(white, 17) + "}";
        out += "}\n";
    } else {
        out = reader.name() + ": " + Plural(count, "frame") + " of " + sizeText + " " + LayoutName(o.layout) + ", from frame " +
              std::to_string(o.skip + 1) + "\n";
        for (const auto& pl : planes) {
            const auto where = [&](size_t i) {
                return MeterText(pl.squares[i]) + " at (" + std::to_string(x(pl, i)) + ", " + std::to_string(y(pl, i)) + ")";
            };
            out += std::string(pl.name) + ": mean variance " +
                   (pl.singleTotal ? FloatText(static_cast<float>(pl.meanVariance)) : MeterText(pl.meanVariance)) +
                   ", noise " + MeterText(std::sqrt(pl.meanVariance)) + "; least " + where(pl.least) + ", most " +
                   where(pl.most) + "\n";
        }
        if (!o.map.empty() && mapWritten)
            out += "map: " + o.map + ", white = " + MeterText(white) + " (temporal standard deviation, code values)\n";
    }
    if (std::fputs(out.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        return Failure(std::string("cannot write standard output: ") + std::strerror(errno));
    if (!mapWritten) return Failure(error);
    return 0;
}

}  // namespace

int RunNoise(const std::vector<std::string>& args) {
    Options o;
    if (const int status = ParseNoiseOptions(args, &o)) return status;
    try {
        return Measure(o);
    } catch (const std::bad_alloc&) {
        return Failure("not enough memory to measure " + o.size.Text() + " frames");
    }
}

}  // namespace streams
