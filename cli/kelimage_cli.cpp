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

#include "ConvertCommand.h"
#include <kelimage/KelImage.h>
#include "Noise.h"
#include "NoiseCommand.h"
#include "OutputFile.h"
#include "PictureIO.h"
#include "ToolkitInternal.h"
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
    "  crop IN OUT X0 Y0 X1 Y1              cut the rectangle between two corners\n"
    "  resize IN OUT WIDTH HEIGHT [--mean | --median]\n"
    "                                       scale to WIDTH x HEIGHT; 0 for one side fits into a square\n"
    "  map DEGREES SRC_W SRC_H X Y          where source pixel (X, Y) lands in the rotate canvas\n"
    "  convert [OPTIONS] STREAM             raw UYVY/YUYV stream of any size to PPM or PNG pictures\n"
    "  noise [OPTIONS STREAM]               temporal noise of a stream (none: stream.yuv, the meter)\n"
    "\n"
    "Pictures in: PBM, PGM, PPM (plain or binary, any maximum value), PAM and PNG, known by their\n"
    "content; samples are scaled to 8 bits. Pictures out: by the output's extension, .pgm (grey),\n"
    ".ppm (colour), .pnm (the picture's own kind) or .png, in any case. IN or OUT '-' is standard\n"
    "input or output; '--format pgm|ppm|pnm|png' names the output's format (for '-' it defaults to\n"
    "the picture's own PNM kind). 'kelimage --version' prints the version.\n"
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

std::string Reason(int savedErrno) { return std::strerror(savedErrno); }

// The output format --format names, when it is given.
bool haveFormat = false;
cliio::Format givenFormat = cliio::Format::Pnm;

bool CheckOutput(const std::string& path, Kind kind, cliio::Format* format, int* status) {
    return cliio::ChooseFormat(path, haveFormat ? &givenFormat : nullptr, kind, format, status);
}

// The result of a core operation on the C records, as the C++ layer gives it.
kelimage::Result<Image> Made(KelStatus status, KelImage* record, Kind kind) {
    if (status != KEL_OK) return kelimage::Error{status, 0};
    return Image(record, kind);
}

int RunInfo(const std::vector<std::string>& args) {
    KelPictureInfo info;
    int status = 0;
    if (!cliio::ReadPictureHeader(args[0], &info, &status)) return status;
    std::printf("kind: %s\nwidth: %d\nheight: %d\n", KindName(info.kind == KEL_COLOUR ? Kind::Colour : Kind::Grey),
                info.width, info.height);
    return 0;
}

bool ParseDegrees(const std::string& text, int* degrees, int* status) {
    if (!ParseInt(text, -180, 180, degrees)) {
        *status = Fail("DEGREES must be a whole number from -180 to 180, not '" + text + "'");
        return false;
    }
    return true;
}

// Loads IN and checks OUT; the first two arguments of the picture commands.
bool OpenSource(const std::vector<std::string>& args, cliio::SourcePicture* in, cliio::Format* format, int* status) {
    return cliio::LoadSource(args[0], in, status) && CheckOutput(args[1], in->kind(), format, status);
}

bool CheckNotEmpty(const cliio::SourcePicture& in, const char* what, int* status) {
    if (in.width() > 0 && in.height() > 0) return true;
    *status = Fail(std::string("can't ") + what + " an empty picture (" + std::to_string(in.width()) + " x " +
                   std::to_string(in.height()) + ")");
    return false;
}

// A copy of a source's record to hand to the C++ layer's operations, for the
// PNG output, which is encoded from a whole picture.
kelimage::Result<Image> Whole(const cliio::SourcePicture& in, KelStatus (*operation)(const KelImage*, KelKind, int, KelImage**),
                              int argument) {
    KelImage* made = nullptr;
    const KelStatus status = operation(in.record(), static_cast<KelKind>(in.kind()), argument, &made);
    return Made(status, made, in.kind());
}

int RunRotate(const std::vector<std::string>& args) {
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0, degrees = 0;
    if (!ParseDegrees(args[2], &degrees, &status) || !OpenSource(args, &in, &format, &status) ||
        !CheckNotEmpty(in, "rotate", &status))
        return status;
    const auto rotate = [](const KelImage* image, KelKind kind, int angle, KelImage** out) {
        return KelRotate(image, kind, angle, out);
    };
    if (format == cliio::Format::Png) return cliio::SavePicture(args[1], format, Whole(in, rotate, degrees), "rotate");
    int32_t canvasW = 0, canvasH = 0;
    if (KelRotatedCanvasSize(degrees, in.width(), in.height(), &canvasW, &canvasH) != KEL_OK)
        return cliio::SavePicture(args[1], format, kelimage::Error{KEL_TOO_LARGE, 0}, "rotate");
    const KelKind kind = static_cast<KelKind>(in.kind());
    return cliio::StreamPicture(args[1], in.kind(), canvasW, canvasH, "rotate",
                                [&](cliio::RowSink sink, void* context) {
                                    return kelimage_internal::RotateRows(in.record(), kind, degrees, sink, context);
                                });
}

int RunMirror(const std::vector<std::string>& args) {
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    if (!OpenSource(args, &in, &format, &status) || !CheckNotEmpty(in, "mirror", &status)) return status;
    const auto mirror = [](const KelImage* image, KelKind kind, int, KelImage** out) {
        return KelMirror(image, kind, out);
    };
    if (format == cliio::Format::Png) return cliio::SavePicture(args[1], format, Whole(in, mirror, 0), "mirror");
    const KelKind kind = static_cast<KelKind>(in.kind());
    return cliio::StreamPicture(args[1], in.kind(), in.width(), in.height(), "mirror",
                                [&](cliio::RowSink sink, void* context) {
                                    return kelimage_internal::MirrorRows(in.record(), kind, sink, context);
                                });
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
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    if (!OpenSource(args, &in, &format, &status) || !CheckNotEmpty(in, "crop", &status)) return status;
    // The corners are pulled into the picture; a rectangle that is inverted
    // after that holds no pixel.
    const int w = in.width(), h = in.height();
    if (Clamp(corner[2], w) < Clamp(corner[0], w) || Clamp(corner[3], h) < Clamp(corner[1], h))
        return Fail("the rectangle is empty: X1 must not lie left of X0, nor Y1 above Y0");
    KelImage* cropped = nullptr;
    const KelStatus made = in.kind() == Kind::Grey
                               ? KelCrop(in.record(), KEL_GREY, corner[0], corner[1], corner[2], corner[3], &cropped)
                               : KelCropColour(in.record(), corner[0], corner[1], corner[2], corner[3], &cropped);
    return cliio::SavePicture(args[1], format, Made(made, cropped, in.kind()), "crop");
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
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    if (!OpenSource(args, &in, &format, &status) || !CheckNotEmpty(in, "resize", &status)) return status;
    KelImage* resized = nullptr;
    const KelKind kind = static_cast<KelKind>(in.kind());
    const KelStatus resizedStatus =
        !mean ? KelResize(in.record(), kind, KEL_RESIZE_MEDIAN, size[0], size[1], &resized)
        : in.kind() == Kind::Colour ? KelResize(in.record(), kind, KEL_RESIZE_MEAN, size[0], size[1], &resized)
                                    : KelResizeMeanGrey(in.record(), size[0], size[1], &resized);
    const kelimage::Result<Image> made = Made(resizedStatus, resized, in.kind());
    if (!made && made.error().status == KEL_TOO_LARGE)
        return Fail("can't resize " + args[0] + " to " + args[2] + " x " + args[3] + ": the result would be too large");
    return cliio::SavePicture(args[1], format, made, "resize");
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

// With a stream or an option, the noise command of any stream. Without, the
// meter on stream.yuv; the meter itself only says that the stream cannot be
// opened, on standard output, so the tool finds that out first, to say why
// on standard error.
int RunNoise(const std::vector<std::string>& args) {
    if (!args.empty()) return streams::RunNoise(args);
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
     "Cuts the rectangle from corner (X0, Y0) to corner (X1, Y1), both inclusive, out of IN;\n"
     "corners outside the picture are pulled to its edge.",
     RunCrop, 6, 6},
    {"resize", "resize IN OUT WIDTH HEIGHT [--mean | --median]",
     "Scales IN to WIDTH x HEIGHT by block medians (the default) or by block means (--mean), which for\n"
     "colour leave pure-blue pixels out. With one side 0 or less, the picture is fitted into a square of the\n"
     "other side at the top left, keeping its aspect ratio.",
     RunResize, 4, 5},
    {"map", "map DEGREES SRC_W SRC_H X Y",
     "Prints where pixel (X, Y) of a SRC_W x SRC_H picture lands in the canvas that 'rotate' makes,\n"
     "as column and row, with enough digits to read back the exact double.",
     RunMap, 5, 5},
    {"convert", streams::kConvertUsage, streams::kConvertHelp, streams::RunConvert, 0, SIZE_MAX},
    {"noise", "noise [OPTIONS STREAM]", streams::kNoiseHelp, RunNoise, 0, SIZE_MAX},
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
    if (words[0] == "--version") {
        std::printf("kelimage %s\n", KELIMAGE_VERSION);
        return 0;
    }
    for (const auto& command : kCommands) {
        if (words[0] != command.name) continue;
        std::vector<std::string> args;
        const bool writesPicture = command.run != RunInfo && command.run != RunMap && command.run != RunNoise;
        // convert reads its own options, --format among them.
        const bool ownOptions = command.run == streams::RunConvert;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (ownOptions || (word != "--format" && word.rfind("--format=", 0) != 0)) {
                args.push_back(word);
                continue;
            }
            if (!writesPicture) return Fail(std::string("--format is for commands that write a picture, not ") + command.name);
            std::string name;
            if (word == "--format") {
                if (i + 1 == words.size()) return Fail("--format needs a format: pgm, ppm, pnm or png");
                name = words[++i];
            } else {
                name = word.substr(9);
            }
            if (!cliio::ParseFormat(name, &givenFormat)) return Fail("unknown format '" + name + "' (use pgm, ppm, pnm or png)");
            haveFormat = true;
        }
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
