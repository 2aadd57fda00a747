// kelimage: the image toolkit from the shell.
//
// Each subcommand checks everything a user can get wrong (files, kinds,
// numbers, ranges) before it calls the toolkit, then hands the work to the
// toolkit's own function. Exit codes: 0 done, 1 the toolkit failed (a file
// could not be written, memory ran out), 2 a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConvertCommand.h"
#include "KelImage.h"
#include "Noise.h"
#include "NoiseCommand.h"

namespace {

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
    "  convert [OPTIONS] STREAM             raw UYVY/YUYV stream of any size to PPM or PNG pictures\n"
    "  noise [OPTIONS STREAM]               temporal noise of a stream (none: stream.yuv, the meter)\n"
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

enum class Kind { Grey, Colour };

const char* KindName(Kind kind) { return kind == Kind::Grey ? "grey" : "colour"; }
const char* KindExtension(Kind kind) { return kind == Kind::Grey ? "pgm" : "ppm"; }

// Finds the kind of a picture file from its magic. On failure, prints the
// reason and returns false.
bool ReadKind(const std::string& path, Kind* kind, int* status) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *status = Fail("can't open " + path + ": " + std::strerror(errno));
        return false;
    }
    char magic[2] = {0, 0};
    const size_t n = std::fread(magic, 1, 2, file);
    const bool readError = std::ferror(file) != 0;
    const int readErrno = errno;
    std::fclose(file);
    if (readError) {
        *status = Fail("can't read " + path + ": " + std::strerror(readErrno));
        return false;
    }
    if (n == 2 && magic[0] == 'P' && magic[1] == '5') {
        *kind = Kind::Grey;
    } else if (n == 2 && magic[0] == 'P' && magic[1] == '6') {
        *kind = Kind::Colour;
    } else {
        *status = Fail(path + " is not a binary PGM (P5) or PPM (P6) picture");
        return false;
    }
    return true;
}

// An image record that frees itself.
struct Picture {
    KelImage* image = nullptr;
    Kind kind = Kind::Grey;
    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { FreeKelImage(image); }
};

bool Load(const std::string& path, Picture* picture, int* status) {
    if (!ReadKind(path, &picture->kind, status)) return false;
    picture->image = picture->kind == Kind::Grey ? LoadKelImagePGM(path.c_str()) : LoadKelImagePPM(path.c_str());
    if (picture->image == nullptr) {
        *status = Fail("can't read the picture in " + path);
        return false;
    }
    return true;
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

int Save(const std::string& path, const Picture& picture) {
    const int failed = picture.kind == Kind::Grey ? SaveKelImagePGM(path.c_str(), picture.image)
                                                  : SaveKelImagePPM(path.c_str(), picture.image);
    return failed ? 1 : 0;
}

// Loads IN and checks OUT; the first two arguments of the picture commands.
bool Open(const std::vector<std::string>& args, Picture* in, int* status) {
    return Load(args[0], in, status) && CheckOutput(args[1], in->kind, status);
}

int RunInfo(const std::vector<std::string>& args) {
    Picture in;
    int status = 0;
    if (!Load(args[0], &in, &status)) return status;
    std::printf("kind: %s\nwidth: %d\nheight: %d\n", KindName(in.kind), in.image->width, in.image->height);
    return 0;
}

bool ParseDegrees(const std::string& text, int* degrees, int* status) {
    if (!ParseInt(text, -180, 180, degrees)) {
        *status = Fail("DEGREES must be a whole number from -180 to 180, not '" + text + "'");
        return false;
    }
    return true;
}

bool CheckNotEmpty(const Picture& in, const char* what, int* status) {
    if (in.image->width > 0 && in.image->height > 0) return true;
    *status = Fail(std::string("can't ") + what + " an empty picture (" + std::to_string(in.image->width) + " x " +
                   std::to_string(in.image->height) + ")");
    return false;
}

int RunRotate(const std::vector<std::string>& args) {
    Picture in, out;
    int status = 0, degrees = 0;
    if (!ParseDegrees(args[2], &degrees, &status) || !Open(args, &in, &status) ||
        !CheckNotEmpty(in, "rotate", &status))
        return status;
    out.kind = in.kind;
    out.image = in.kind == Kind::Grey ? RotatePGMImage(in.image, degrees) : RotatePPMImage(in.image, degrees);
    return Save(args[1], out);
}

int RunMirror(const std::vector<std::string>& args) {
    Picture in, out;
    int status = 0;
    if (!Open(args, &in, &status) || !CheckNotEmpty(in, "mirror", &status)) return status;
    out.kind = in.kind;
    out.image = in.kind == Kind::Grey ? MirrorImagePGM(in.image) : MirrorImagePPM(in.image);
    return Save(args[1], out);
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
    Picture in, out;
    int status = 0;
    if (!Load(args[0], &in, &status)) return status;
    if (in.kind != Kind::Grey) return Fail("crop works on grey (PGM) pictures only; " + args[0] + " is colour");
    if (!CheckOutput(args[1], in.kind, &status) || !CheckNotEmpty(in, "crop", &status)) return status;
    // The corners are pulled into the picture; a rectangle that is inverted
    // after that holds no pixel.
    const int w = in.image->width, h = in.image->height;
    if (Clamp(corner[2], w) < Clamp(corner[0], w) || Clamp(corner[3], h) < Clamp(corner[1], h))
        return Fail("the rectangle is empty: X1 must not lie left of X0, nor Y1 above Y0");
    out.kind = in.kind;
    out.image = CropImage(in.image, corner[0], corner[1], corner[2], corner[3]);
    return Save(args[1], out);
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
    Picture in, out;
    int status = 0;
    if (!Open(args, &in, &status)) return status;
    if (mean && in.kind == Kind::Grey) return Fail("--mean works on colour (PPM) pictures only");
    if (!CheckNotEmpty(in, "resize", &status)) return status;
    out.kind = in.kind;
    if (in.kind == Kind::Grey) {
        out.image = ResizeMedianPGM(in.image, size[0], size[1]);
    } else {
        out.image = mean ? ResizeMeanPPM(in.image, size[0], size[1]) : ResizeMedianPPM(in.image, size[0], size[1]);
    }
    if (out.image == nullptr) return Fail("can't resize " + args[0] + " to " + args[2] + " x " + args[3]);
    return Save(args[1], out);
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
    KelImage source{v[0], v[1], nullptr, v[0]};
    KelImage canvas{0, 0, nullptr, 0};
    RotatedCanvasSize(degrees, source.width, source.height, &canvas.width, &canvas.height);
    canvas.stride = canvas.width;
    double x = 0, y = 0;
    RotatePoint(degrees, &source, &canvas, v[2], v[3], &x, &y);
    std::printf("%.17g %.17g\n", x, y);
    return 0;
}

CNoiseMeter theNoiseMeter;

// No arguments: the meter on stream.yuv, as lumbrook holds it.
int RunNoise(const std::vector<std::string>& args) {
    if (!args.empty()) return streams::RunNoise(args);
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
    {"convert", streams::kConvertUsage, streams::kConvertHelp, streams::RunConvert, 0, SIZE_MAX},
    {"noise", "noise [OPTIONS STREAM]", streams::kNoiseHelp, RunNoise, 0, SIZE_MAX},
};

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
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
