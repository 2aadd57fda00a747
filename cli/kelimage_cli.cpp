// kelimage: the image toolkit from the shell.
//
// Each subcommand checks everything a user can get wrong (files, kinds,
// numbers, ranges), then does the work through the toolkit's core, which
// reports failures instead of printing them: standard output carries only
// what a command prints as its result, and every failure is one line on
// standard error with its reason. Exit codes: 0 done; 1 the work failed (a
// picture or standard output could not be written, memory ran out); 2 a
// usage error or an input that cannot be used.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "KelImage.h"
#include "Noise.h"
#include "OutputFile.h"
#include "kelimage/Image.h"

namespace {

constexpr int kWorkFailed = 1;
constexpr int kUsageError = 2;

const char* const kUsage =
    "usage: kelimage COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  info FILE                            kind (grey or colour), width and height\n"
    "  rotate IN OUT DEGREES                turn by whole degrees, -180 to 180, counter-clockwise\n"
    "  mirror IN OUT                        flip left to right\n"
    "  crop IN OUT X0 Y0 X1 Y1              cut the rectangle between two corners (grey only)\n"
    "  resize IN OUT WIDTH HEIGHT [--mean | --median]\n"
    "                                       scale to WIDTH x HEIGHT; 0 for one side fits into a square\n"
    "  map DEGREES SRC_W SRC_H X Y          where source pixel (X, Y) lands in the rotate canvas\n"
    "  noise                                temporal noise of stream.yuv in this directory\n"
    "\n"
    "Pictures are binary PGM (grey, P5) or PPM (colour, P6); an output's extension must fit its kind.\n"
    "Run 'kelimage COMMAND --help' for one command.\n";

struct Command {
    const char* name;
    const char* usage;  // argument synopsis
    const char* help;   // a few lines
    int (*run)(const std::vector<std::string>& args);
    size_t minArgs, maxArgs;
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "kelimage: %s\n", message.c_str());
    return kUsageError;
}

// A whole decimal number within [low, high], or false.
bool ParseInt(const std::string& text, long low, long high, int* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    // strtol skips leading blanks; a number on the command line has none.
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return false;
    *value = static_cast<int>(parsed);
    return true;
}

using kelimage::Image;
using kelimage::Kind;

const char* KindName(Kind kind) { return kind == Kind::Grey ? "grey" : "colour"; }
const char* KindExtension(Kind kind) { return kind == Kind::Grey ? "pgm" : "ppm"; }

std::string Reason(int savedErrno) { return std::strerror(savedErrno); }

// Reads a picture; on failure prints why and sets the exit code.
bool Load(const std::string& path, Image* picture, int* status) {
    auto loaded = kelimage::Load(path);
    if (loaded) {
        *picture = std::move(loaded).value();
        return true;
    }
    const kelimage::Error& error = loaded.error();
    switch (error.status) {
        case KEL_CANNOT_OPEN:
            *status = Fail("can't open " + path + ": " + Reason(error.savedErrno));
            break;
        case KEL_BAD_FORMAT:
            *status = Fail(path + " is not a binary PGM (P5) or PPM (P6) picture");
            break;
        case KEL_TOO_LARGE:
            *status = Fail("can't read " + path + ": the picture is larger than " +
                           std::to_string(kelimage::LoadLimits{}.maxPixels) + " pixels");
            break;
        case KEL_SHORT_RASTER:
            *status = Fail("can't read " + path + ": the file ends before the picture data it announces");
            break;
        case KEL_NO_MEMORY:
            std::fprintf(stderr, "kelimage: can't read %s: out of memory\n", path.c_str());
            *status = kWorkFailed;
            break;
        default:
            *status = Fail("can't read " + path + ": " +
                           (error.savedErrno != 0 ? Reason(error.savedErrno) : error.message()));
            break;
    }
    return false;
}

bool CheckOutput(const std::string& path, Kind kind, int* status) {
    std::vector<char> extension(path.size() + 1);
    GetExtension(path.c_str(), extension.data());
    if (std::strcmp(extension.data(), KindExtension(kind)) != 0) {
        *status = Fail("the output " + path + " must end in ." + KindExtension(kind) + " for a " + KindName(kind) +
                       " picture");
        return false;
    }
    return true;
}

int WorkFailed(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "kelimage: %s: %s\n", what.c_str(), reason.c_str());
    return kWorkFailed;
}

// Writes the result of an operation, or reports why there is none. The
// file only appears under its name once it is complete.
int Save(const std::string& path, const kelimage::Result<Image>& made, const char* what) {
    if (!made) return WorkFailed(std::string("can't ") + what, made.error().message());
    OutputFile output;
    if (const int error = output.Open(path)) return WorkFailed("cannot write " + path, Reason(error));
    const kelimage::Error saved = kelimage::SaveFile(made.value(), output.file());
    if (saved.status != KEL_OK)
        return WorkFailed("cannot write " + path, saved.savedErrno != 0 ? Reason(saved.savedErrno) : saved.message());
    if (const int error = output.Commit()) return WorkFailed("cannot write " + path, Reason(error));
    return 0;
}

// Loads IN and checks OUT; the first two arguments of the picture commands.
bool Open(const std::vector<std::string>& args, Image* in, int* status) {
    return Load(args[0], in, status) && CheckOutput(args[1], in->kind(), status);
}

int RunInfo(const std::vector<std::string>& args) {
    Image in;
    int status = 0;
    if (!Load(args[0], &in, &status)) return status;
    std::printf("kind: %s\nwidth: %d\nheight: %d\n", KindName(in.kind()), in.width(), in.height());
    return 0;
}

bool ParseDegrees(const std::string& text, int* degrees, int* status) {
    if (!ParseInt(text, -180, 180, degrees)) {
        *status = Fail("DEGREES must be a whole number from -180 to 180, not '" + text + "'");
        return false;
    }
    return true;
}

bool CheckNotEmpty(const Image& in, const char* what, int* status) {
    if (in.width() > 0 && in.height() > 0) return true;
    *status = Fail(std::string("can't ") + what + " an empty picture (" + std::to_string(in.width()) + " x " +
                   std::to_string(in.height()) + ")");
    return false;
}

int RunRotate(const std::vector<std::string>& args) {
    Image in;
    int status = 0, degrees = 0;
    if (!ParseDegrees(args[2], &degrees, &status) || !Open(args, &in, &status) ||
        !CheckNotEmpty(in, "rotate", &status))
        return status;
    return Save(args[1], kelimage::Rotate(in, degrees), "rotate");
}

int RunMirror(const std::vector<std::string>& args) {
    Image in;
    int status = 0;
    if (!Open(args, &in, &status) || !CheckNotEmpty(in, "mirror", &status)) return status;
    return Save(args[1], kelimage::Mirror(in), "mirror");
}

int Clamp(int value, int limit) {
    if (value <= 0) value = 0;
    if (value >= limit - 1) value = limit - 1;
    return value;
}

int RunCrop(const std::vector<std::string>& args) {
    int corner[4];
    const char* names[4] = {"X0", "Y0", "X1", "Y1"};
    for (int i = 0; i < 4; ++i) {
        if (!ParseInt(args[2 + i], INT32_MIN, INT32_MAX, &corner[i]))
            return Fail(std::string(names[i]) + " must be a whole number, not '" + args[2 + i] + "'");
    }
    Image in;
    int status = 0;
    if (!Load(args[0], &in, &status)) return status;
    if (in.kind() != Kind::Grey) return Fail("crop works on grey (PGM) pictures only; " + args[0] + " is colour");
    if (!CheckOutput(args[1], in.kind(), &status) || !CheckNotEmpty(in, "crop", &status)) return status;
    // The corners are pulled into the picture; a rectangle that is inverted
    // after that holds no pixel.
    const int w = in.width(), h = in.height();
    if (Clamp(corner[2], w) < Clamp(corner[0], w) || Clamp(corner[3], h) < Clamp(corner[1], h))
        return Fail("the rectangle is empty: X1 must not lie left of X0, nor Y1 above Y0");
    return Save(args[1], kelimage::Crop(in, corner[0], corner[1], corner[2], corner[3]), "crop");
}

int RunResize(const std::vector<std::string>& args) {
    int size[2];
    const char* names[2] = {"WIDTH", "HEIGHT"};
    for (int i = 0; i < 2; ++i) {
        if (!ParseInt(args[2 + i], INT32_MIN, INT32_MAX, &size[i]))
            return Fail(std::string(names[i]) + " must be a whole number, not '" + args[2 + i] + "'");
    }
    bool mean = false;
    if (args.size() == 5) {
        if (args[4] == "--mean") {
            mean = true;
        } else if (args[4] != "--median") {
            return Fail("unknown option '" + args[4] + "' (use --mean or --median)");
        }
    }
    Image in;
    int status = 0;
    if (!Open(args, &in, &status)) return status;
    if (mean && in.kind() == Kind::Grey) return Fail("--mean works on colour (PPM) pictures only");
    if (!CheckNotEmpty(in, "resize", &status)) return status;
    auto made = mean ? kelimage::ResizeMean(in, size[0], size[1]) : kelimage::ResizeMedian(in, size[0], size[1]);
    if (!made && made.error().status == KEL_TOO_LARGE)
        return Fail("can't resize " + args[0] + " to " + args[2] + " x " + args[3] + ": the result would be too large");
    return Save(args[1], made, "resize");
}

int RunMap(const std::vector<std::string>& args) {
    int degrees = 0, status = 0, v[4];
    if (!ParseDegrees(args[0], &degrees, &status)) return status;
    const char* names[4] = {"SRC_W", "SRC_H", "X", "Y"};
    for (int i = 0; i < 4; ++i) {
        const long low = i < 2 ? 1 : INT32_MIN;
        if (!ParseInt(args[1 + i], low, INT32_MAX, &v[i]))
            return Fail(std::string(names[i]) + (i < 2 ? " must be a whole number of at least 1" : " must be a whole number") +
                        ", not '" + args[1 + i] + "'");
    }
    int32_t canvasW = 0, canvasH = 0;
    if (KelRotatedCanvasSize(degrees, v[0], v[1], &canvasW, &canvasH) != KEL_OK)
        return Fail("the canvas of a " + args[1] + " x " + args[2] + " picture turned by " + args[0] +
                    " degrees would have a side beyond " + std::to_string(INT32_MAX) + " pixels");
    double x = 0, y = 0;
    KelRotatePoint(degrees, v[0], v[1], canvasW, canvasH, v[2], v[3], &x, &y);
    std::printf("%.17g %.17g\n", x, y);
    return 0;
}

CNoiseMeter theNoiseMeter;

// The meter itself only says that the stream cannot be opened, on standard
// output; the tool finds that out first, to say why on standard error.
int RunNoise(const std::vector<std::string>&) {
    const char* const name = "stream.yuv";
    FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr) return Fail(std::string("can't open ") + name + ": " + Reason(errno));
    errno = 0;
    std::getc(stream);
    const bool unreadable = std::ferror(stream) != 0;
    const int readErrno = errno;
    std::fclose(stream);
    if (unreadable) return Fail(std::string("can't read ") + name + ": " + Reason(readErrno));
    theNoiseMeter.MeasureNoise();
    return 0;
}

const Command kCommands[] = {
    {"info", "info FILE", "Prints the kind (grey or colour), the width and the height of a PGM or PPM picture.",
     RunInfo, 1, 1},
    {"rotate", "rotate IN OUT DEGREES",
     "Turns IN counter-clockwise by DEGREES (a whole number from -180 to 180) into an enlarged canvas;\n"
     "canvas pixels without picture are black (grey) or pure blue, 0 0 255 (colour).",
     RunRotate, 3, 3},
    {"mirror", "mirror IN OUT", "Flips IN left to right.", RunMirror, 2, 2},
    {"crop", "crop IN OUT X0 Y0 X1 Y1",
     "Cuts the rectangle from corner (X0, Y0) to corner (X1, Y1), both inclusive, out of a grey picture;\n"
     "corners outside the picture are pulled to its edge.",
     RunCrop, 6, 6},
    {"resize", "resize IN OUT WIDTH HEIGHT [--mean | --median]",
     "Scales IN to WIDTH x HEIGHT by block medians (the default) or, for colour, by block means that\n"
     "leave pure-blue pixels out. With one side 0 or less, the picture is fitted into a square of the\n"
     "other side at the top left, keeping its aspect ratio.",
     RunResize, 4, 5},
    {"map", "map DEGREES SRC_W SRC_H X Y",
     "Prints where pixel (X, Y) of a SRC_W x SRC_H picture lands in the canvas that 'rotate' makes,\n"
     "as column and row, with enough digits to read back the exact double.",
     RunMap, 5, 5},
    {"noise", "noise",
     "Measures the temporal luma noise of the first ten frames of stream.yuv in the working directory.", RunNoise,
     0, 0},
};

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Standard output as coreutils' close_stdout treats it: a result that could
// not be written in full is a failure, with a message. The stream is
// flushed, not closed, because the noise meter's std::cout still flushes
// into it at exit.
int FinishStdout(int status) {
    errno = 0;
    std::cout.flush();  // with stdio in sync, this flushes stdout too
    const bool flushFailed = std::fflush(stdout) != 0;
    const int error = errno;
    if (!flushFailed && std::ferror(stdout) == 0) return status;
    if (error != 0) {
        std::fprintf(stderr, "kelimage: cannot write standard output: %s\n", Reason(error).c_str());
    } else {
        std::fprintf(stderr, "kelimage: cannot write standard output\n");
    }
    return status == 0 ? kWorkFailed : status;
}

int Run(const std::vector<std::string>& words) {
    if (words.empty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    if (IsHelp(words[0]) || words[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (const auto& command : kCommands) {
        if (words[0] != command.name) continue;
        const std::vector<std::string> args(words.begin() + 1, words.end());
        for (const auto& a : args) {
            if (IsHelp(a)) {
                std::printf("usage: kelimage %s\n\n%s\n", command.usage, command.help);
                return 0;
            }
        }
        if (args.size() < command.minArgs || args.size() > command.maxArgs) {
            std::fprintf(stderr, "kelimage: %s takes %s\nusage: kelimage %s\n", command.name,
                         args.size() < command.minArgs ? "more arguments" : "fewer arguments", command.usage);
            return kUsageError;
        }
        return command.run(args);
    }
    return Fail("unknown command '" + words[0] + "'; run 'kelimage --help' for the list");
}

}  // namespace

int main(int argc, char** argv) { return FinishStdout(Run(std::vector<std::string>(argv + 1, argv + argc))); }
