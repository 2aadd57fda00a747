// kelimage: the image toolkit from the shell.
//
// Each subcommand checks everything a user can get wrong (files, kinds,
// numbers, ranges), then does the work through the toolkit's core, which
// reports failures instead of printing them: standard output carries only
// what a command prints as its result, and every failure is one line on
// standard error with its reason. Exit codes: 0 done; 1 the work failed (a
// picture or standard output could not be written, memory ran out); 2 a
// usage error or an input that cannot be used.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConvertCommand.h"
#include "InfoCommand.h"
#include <kelimage/KelImage.h>
#include <kelimage/KelWorkers.h>
#include <kelimage/KelWrite.h>
#include "NoiseCommand.h"
#include "ReportCommand.h"
#include "PictureIO.h"
#include "kelimage/Image.h"

namespace {

constexpr int kWorkFailed = 1;
constexpr int kUsageError = 2;

// Printed to standard output when asked for, and to standard error when no command is given. fputs
// adds no line break, so the text ends with its own.
const char* const kUsage =
    "usage: kelimage COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...                kind, size, format, maximum value and alpha of each file\n"
    "  rotate IN OUT DEGREES                turn by whole degrees, -180 to 180, counter-clockwise\n"
    "  mirror IN OUT                        flip left to right\n"
    "  turn 90|180|270 IN OUT               turn clockwise by quarter turns, losslessly\n"
    "  flip IN OUT                          flip top to bottom\n"
    "  crop IN OUT X0 Y0 X1 Y1              cut the rectangle between two corners\n"
    "  resize IN OUT WIDTH HEIGHT [--mean | --median] [--fit]\n"
    "                                       scale to WIDTH x HEIGHT; 0 for one side fits into a square;\n"
    "                                       --fit: into WIDTH x HEIGHT, aspect kept, no padding\n"
    "  map DEGREES SRC_W SRC_H X Y          where source pixel (X, Y) lands in the rotate canvas\n"
    "  convert [OPTIONS] STREAM             raw YUV frames of any layout, or Y4M, to PPM, PNG or JPEG\n"
    "  noise [OPTIONS STREAM]               temporal noise of a stream (none: stream.yuv, the meter)\n"
    "  report [OPTIONS] STREAM -o DIR       a page to look at a capture in a browser (HTML, PNG)\n"
    "\n"
    "Pictures in: PBM, PGM, PPM (plain or binary, any maximum value), PAM, PNG, JPEG and TIFF, known\n"
    "by their content; samples are scaled to 8 bits, but mirror, turn, flip and crop keep 16-bit ones.\n"
    "Pictures out: by the output's extension, .pgm (grey, or a colour picture's luma), .ppm (colour),\n"
    ".pnm (the picture's own kind), .pam, .png, .jpg (.jpeg) or .tif (.tiff), in any case; a name\n"
    "without one (a device, a FIFO, /dev/stdout) gets the input's format, PNG from a PNG, JPEG from a\n"
    "JPEG, TIFF from a TIFF, else PNM. IN or OUT '-' is standard input or output (PNM);\n"
    "'--format pgm|ppm|pnm|pam|png|jpeg|tiff' names the output's format and must agree with its\n"
    "extension; '--quality 1..100' is a JPEG's quality (default 90); '--compression\n"
    "none|lzw|deflate|packbits' a TIFF's (default none); '--sync' puts each picture written on disk\n"
    "(fsync) before it is named. Options go anywhere among the operands; '--' ends them.\n"
    "'kelimage --version' prints the version. Run 'kelimage COMMAND --help' for one command.\n";

using streams::CommandLine;
using streams::KnownOption;

// One row of the table that Run searches. From these fields Run parses the options, prints the
// help and checks the operand count, so the run function gets a line that has already passed those
// checks and may index its operands up to minOperands.
struct Command {
    const char* name;
    const char* usage;  // argument synopsis
    const char* help;   // a few lines
    int (*run)(const CommandLine& line);
    size_t minOperands, maxOperands;  // the commands of any number check their own
    // Run also compares this address with the lists defined below to decide whether to handle
    // --format, --quality, --compression and --jobs itself. A copy of such a list would parse the
    // same but have those values ignored.
    const std::vector<KnownOption>* options;  // those beyond --help
    // Run reads more from this: the first two file operands are then IN and OUT and may not be
    // empty, --sync takes effect, temporary files are removed on signals, and the help gains the
    // picture options.
    bool writesPicture;                       // takes --format
    const char* unknownHint;                  // said after an unknown option, or null
};

// Returns the usage exit code after printing, so a command can write "return Fail(...)" and a
// checker can store it in its status.
int Fail(const std::string& message) { return streams::UsageError(message); }

// A whole decimal number within [low, high], or false.
bool ParseInt(const std::string& text, long low, long high, int* value) {
    // strtol finds no digits in an empty text and leaves end on the closing zero, so without this
    // test "" would be read as 0.
    if (text.empty()) return false;
    // strtol sets errno only on failure; a value left over from an earlier call would make a good
    // number look out of range.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // A character left after the digits refuses "12a" and "1.5". The callers' limits lie within
    // int, which keeps the cast below exact.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    // strtol skips leading blanks; a number on the command line has none.
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return false;
    *value = static_cast<int>(parsed);
    return true;
}

using kelimage::Image;
using kelimage::Kind;

std::string Reason(int savedErrno) { return std::strerror(savedErrno); }

// How the picture commands split their work: --jobs threads (0: the
// toolkit's default, KelDefaultJobs), bands of the toolkit's choice.
KelBands gBands = KEL_DEFAULT_BANDS;

// The output format --format names, when it is given, and whether
// --quality is.
bool haveFormat = false;
// Has a meaning only while haveFormat is true; CheckOutput passes null in its place otherwise, and
// the format then follows from the name or the input.
cliio::Format givenFormat = cliio::Format::Pnm;
// This and haveCompression are set by Run before the command starts. They record only that the
// option was given, for CheckOutput; the values go straight to cliio.
bool haveQuality = false;
bool haveCompression = false;

// Settles the output format and only then judges --quality and --compression. Run cannot do that
// while parsing, because an output name without an extension takes its format from the input,
// which has to be loaded first. On false, status holds the exit code.
bool CheckOutput(const std::string& path, const cliio::SourcePicture& in, cliio::Format* format, int* status) {
    if (!cliio::ChooseFormat(path, haveFormat ? &givenFormat : nullptr, in.channelsKind(), in.family(), format, status))
        return false;
    // Giving --quality 80 with an output of out.png is refused here rather than ignored.
    if (haveQuality && *format != cliio::Format::Jpeg) {
        *status = Fail("--quality is for JPEG output; " + (path == "-" ? std::string("standard output") : path) +
                       " is not written as JPEG");
        return false;
    }
    if (haveCompression && *format != cliio::Format::Tiff) {
        *status = Fail("--compression is for TIFF output; " + (path == "-" ? std::string("standard output") : path) +
                       " is not written as TIFF");
        return false;
    }
    return true;
}

// The result of a core operation on the C records, as the C++ layer gives it.
kelimage::Result<Image> Made(KelStatus status, KelImage* record, Kind kind) {
    // On failure the record is not looked at, so a caller may pass the null pointer it started
    // with.
    if (status != KEL_OK) return kelimage::Error{status, 0};
    return Image::Adopt(record, kind);
}

// Both ends are allowed, so -180 and 180 pass and 181 does not. The message is printed here, and
// the caller only returns status.
bool ParseDegrees(const std::string& text, int* degrees, int* status) {
    if (!ParseInt(text, -180, 180, degrees)) {
        *status = Fail("DEGREES must be a whole number from -180 to 180, not '" + text + "'");
        return false;
    }
    return true;
}

// Loads IN and checks OUT; the first two arguments of the picture commands.
// `command` names the command in the line that says 16-bit samples are
// reduced to 8 bits (none when null); with keep16Bit they are kept, unless
// OUT is a JPEG, which holds 8 bits: then they are reduced, and said so.
// `access` says how an 8-bit binary PGM or PPM file may be read (mapped, for
// the commands that then hold no copy of it).
bool OpenSource(const std::vector<std::string>& args, cliio::SourcePicture* in, cliio::Format* format, int* status,
                const char* command = nullptr, bool keep16Bit = false,
                cliio::InputAccess access = cliio::InputAccess::Decoded) {
    // The input has to come first, since CheckOutput asks it for its kind and family. IN and OUT
    // must be args[0] and args[1], which is why turn takes its angle off before calling.
    if (!cliio::LoadSource(args[0], in, status, command, keep16Bit, access, args[1]) ||
        !CheckOutput(args[1], *in, format, status))
        return false;
    // What follows matters only for 16-bit samples, and the output format decides: a 16-bit grey
    // picture written as PGM keeps them, while a colour one written as PGM, or either one written
    // as JPEG, is reduced.
    if (!in->sixteenBit()) return true;
    // The outputs written with 8-bit samples only: JPEG, and the luma of a colour picture.
    const char* holds = *format == cliio::Format::Jpeg ? "a JPEG holds 8-bit samples"
                        : *format == cliio::Format::Pgm && in->channelsKind() == kelimage::Kind::Colour
                            ? "the luma of a colour picture is written with 8-bit samples"
                            : nullptr;
    if (holds == nullptr) return true;
    // The loss of precision is announced before it happens, with the command's name if there is
    // one.
    cliio::SayReduced(args[0], std::string(holds) + ", so " + (command != nullptr ? command : "the command") +
                                   " reduces them to 8 bits");
    return in->ReduceTo8Bit(status);
}

// The code after this check counts on sides of at least 1: Clamp needs a last row and column to
// pull corners to, and ReleasingSink divides by the bytes of a row.
bool CheckNotEmpty(const cliio::SourcePicture& in, const char* what, int* status) {
    if (in.width() > 0 && in.height() > 0) return true;
    *status = Fail(std::string("can't ") + what + " an empty picture (" + std::to_string(in.width()) + " x " +
                   std::to_string(in.height()) + ")");
    return false;
}

// How rotate and turn, which read all of their source in no order, map it:
// populated at once for one thread, faulted in by the workers for several.
cliio::InputAccess WholeInput() {
    // A job count of 0 stands for the toolkit's default, so it is resolved first; a default of one
    // thread is then treated like --jobs 1.
    const int jobs = gBands.jobs > 0 ? gBands.jobs : KelDefaultJobs();
    return jobs == 1 ? cliio::InputAccess::MappedPopulated : cliio::InputAccess::Mapped;
}

// A row sink that passes the rows on and then lets the source's rows they
// were made from go (output row r is made from source row r + `shift` and
// the rows above it only: mirror, crop).
struct ReleasingSink {
    cliio::RowSink sink;
    void* context;
    const cliio::SourcePicture* in;
    // The length of one output row, by which each block is divided to count its rows, so it must
    // not be 0 and blocks must hold whole rows.
    size_t rowBytes;
    int32_t shift;
    // Turns a block's size into a position in the picture, which works only if blocks arrive from
    // the top down without gaps.
    int32_t done = 0;  // rows passed on

    // Static, with the object passed as the context pointer, so that it can stand wherever a plain
    // row sink is expected.
    static bool Rows(void* self, const unsigned char* rows, size_t bytes) {
        ReleasingSink& s = *static_cast<ReleasingSink*>(self);
        // The rows are passed on before their source is let go. If the sink refuses them, false
        // goes back to the caller and nothing is released or counted.
        if (!s.sink(s.context, rows, bytes)) return false;
        const int32_t count = static_cast<int32_t>(bytes / s.rowBytes);
        // For a crop that starts at source row 100 and arrives in blocks of 16 rows, the first
        // call releases from 100 to 116 and the second from 116 to 132.
        s.in->Release(s.done + s.shift, s.done + s.shift + count);
        s.done += count;
        return true;
    }
};

// Shows the pattern of the picture commands: numbers are checked before a file is opened, and the
// chain of || stops at the first check that fails, whose exit code is then in status. The table
// guarantees three operands, so args[2] exists.
int RunRotate(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0, degrees = 0;
    if (!ParseDegrees(args[2], &degrees, &status) ||
        !OpenSource(args, &in, &format, &status, "rotate", false, WholeInput()) ||
        !CheckNotEmpty(in, "rotate", &status))
        return status;
    int32_t canvasW = 0, canvasH = 0;
    // A canvas that cannot be sized is handed to SavePicture as an error, the same route that a
    // failed resize takes.
    if (KelRotatedCanvasSize(degrees, in.width(), in.height(), &canvasW, &canvasH) != KEL_OK)
        return cliio::SavePicture(args[1], format, kelimage::Error{KEL_TOO_LARGE, 0}, "rotate");
    const KelKind kind = static_cast<KelKind>(in.kind());
    // StreamPicture is given two ways to make one picture: the first sends rows to a sink, the
    // second fills a raster of a given size. Both must use the same kind, degrees and bands, or
    // the result would depend on the way chosen. No maximum value is passed, since rotate does not
    // ask OpenSource to keep 16-bit samples.
    return cliio::StreamPicture(args[1], format, in.kind(), canvasW, canvasH, "rotate",
                                [&](cliio::RowSink sink, void* context) {
                                    return KelRotateRowsBands(in.record(), kind, degrees, &gBands, sink, context);
                                },
                                [&](unsigned char* raster, size_t size) {
                                    return KelRotateIntoBands(in.record(), kind, degrees, &gBands, raster, size);
                                });
}

int RunMirror(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    // The true keeps 16-bit samples, and the input's maximum value is passed to StreamPicture at
    // the end to go with them; the two belong together.
    if (!OpenSource(args, &in, &format, &status, "mirror", true, cliio::InputAccess::Mapped) ||
        !CheckNotEmpty(in, "mirror", &status))
        return status;
    const KelKind kind = static_cast<KelKind>(in.kind());
    return cliio::StreamPicture(
        args[1], format, in.kind(), in.width(), in.height(), "mirror",
        [&](cliio::RowSink sink, void* context) {
            // Output row r is made from source row r, hence a shift of 0.
            ReleasingSink releasing{sink, context, &in, static_cast<size_t>(in.width()) * kind, 0};
            return KelMirrorRowsBands(in.record(), kind, &gBands, ReleasingSink::Rows, &releasing);
        },
        [&](unsigned char* raster, size_t size) { return KelMirrorIntoBands(in.record(), kind, &gBands, raster, size); },
        in.maxval());
}

// The quarter turns of "90", "180" or "270" (degrees clockwise).
bool ParseQuarterTurns(const std::string& text, int* quarterTurns, int* status) {
    // The text must match exactly, so "090", "+90" and "-90" are refused although they look like
    // numbers. "270" gives 3 quarter turns.
    for (const int turns : {1, 2, 3}) {
        if (text == std::to_string(90 * turns)) {
            *quarterTurns = turns;
            return true;
        }
    }
    *status = Fail("the turn must be 90, 180 or 270 (degrees clockwise), not '" + text + "'");
    return false;
}

// Differs from its neighbours in taking the angle first, so its files are operands 1 and 2; Run
// allows for the same offset when it looks for empty names.
int RunTurn(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0, turns = 0;
    // Drops the angle so that IN and OUT stand at 0 and 1, where OpenSource expects them.
    const std::vector<std::string> files(args.begin() + 1, args.end());
    if (!ParseQuarterTurns(args[0], &turns, &status) ||
        !OpenSource(files, &in, &format, &status, "turn", true, WholeInput()) ||
        !CheckNotEmpty(in, "turn", &status))
        return status;
    const KelKind kind = static_cast<KelKind>(in.kind());
    // One or three quarter turns swap the sides: a 640 x 480 picture becomes 480 x 640, while two
    // quarter turns leave it 640 x 480.
    const bool across = turns != 2;
    return cliio::StreamPicture(files[1], format, in.kind(), across ? in.height() : in.width(),
                                across ? in.width() : in.height(), "turn",
                                [&](cliio::RowSink sink, void* context) {
                                    // The rows go to the sink directly. An output row of a quarter
                                    // turn draws on a whole column of the source, so no source row
                                    // is finished with until the end.
                                    return KelTurnRowsBands(in.record(), kind, turns, &gBands, sink, context);
                                },
                                [&](unsigned char* raster, size_t size) {
                                    return KelTurnIntoBands(in.record(), kind, turns, &gBands, raster, size);
                                },
                                in.maxval());
}

int RunFlip(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    if (!OpenSource(args, &in, &format, &status, "flip", true, cliio::InputAccess::Mapped) ||
        !CheckNotEmpty(in, "flip", &status))
        return status;
    const KelKind kind = static_cast<KelKind>(in.kind());
    return cliio::StreamPicture(args[1], format, in.kind(), in.width(), in.height(), "flip",
                                [&](cliio::RowSink sink, void* context) {
                                    // No ReleasingSink here either: output row 0 is the last row
                                    // of the source, so source rows are finished with from the
                                    // bottom up, against the order in which that sink counts.
                                    return KelFlipRowsBands(in.record(), kind, &gBands, sink, context);
                                },
                                [&](unsigned char* raster, size_t size) {
                                    return KelFlipIntoBands(in.record(), kind, &gBands, raster, size);
                                },
                                in.maxval());
}

// Pulls a coordinate into 0 to limit - 1. With a limit of 640, -5 becomes 0 and 640 becomes 639.
// The limit must be at least 1, which CheckNotEmpty has made sure of.
int Clamp(int value, int limit) {
    if (value <= 0) value = 0;
    if (value >= limit - 1) value = limit - 1;
    return value;
}

// Parses the corners, refuses rectangles without a pixel, and works out the output size, which
// StreamPicture needs before the first row is made.
int RunCrop(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    int corner[4];
    const char* names[4] = {"X0", "Y0", "X1", "Y1"};
    // The full int range is accepted, negative numbers included, because a corner may lie outside
    // the picture.
    for (int i = 0; i < 4; ++i) {
        if (!ParseInt(args[2 + i], INT32_MIN, INT32_MAX, &corner[i]))
            return Fail(std::string(names[i]) + " must be a whole number, not '" + args[2 + i] + "'");
    }
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    if (!OpenSource(args, &in, &format, &status, "crop", true, cliio::InputAccess::Mapped) ||
        !CheckNotEmpty(in, "crop", &status))
        return status;
    // A rectangle wholly outside the picture is refused, as pamcut does
    // (pulling its corners in would cut an edge pixel); otherwise the corners
    // are pulled into the picture, and a rectangle inverted after that holds
    // no pixel.
    const int w = in.width(), h = in.height();
    // Taking the larger and the smaller of the pair makes the order of the corners irrelevant. For
    // a width of 100, -20 to -5 and 100 to 120 are outside, while -20 to 120 covers the picture
    // and is not.
    const auto outside = [](int a, int b, int limit) { return std::max(a, b) < 0 || std::min(a, b) > limit - 1; };
    if (outside(corner[0], corner[2], w) || outside(corner[1], corner[3], h))
        return Fail("the rectangle (" + args[2] + ", " + args[3] + ") to (" + args[4] + ", " + args[5] +
                    ") lies wholly outside the " + std::to_string(w) + " x " + std::to_string(h) + " picture");
    // Compared after pulling in: 50 to 20 is refused, but 0 to -3 becomes 0 to 0 and leaves one
    // column.
    if (Clamp(corner[2], w) < Clamp(corner[0], w) || Clamp(corner[3], h) < Clamp(corner[1], h))
        return Fail("the rectangle is empty: X1 must not lie left of X0, nor Y1 above Y0");
    const KelKind kind = static_cast<KelKind>(in.kind());
    // Both corners belong to the rectangle, hence the + 1: columns 10 to 19 are 10 wide, and -5 to
    // 9 is pulled to 0 to 9, also 10 wide.
    const int cropW = Clamp(corner[2], w) - Clamp(corner[0], w) + 1, cropH = Clamp(corner[3], h) - Clamp(corner[1], h) + 1;
    return cliio::StreamPicture(
        args[1], format, in.kind(), cropW, cropH, "crop",
        [&](cliio::RowSink sink, void* context) {
            // The shift is the first source row really used, so it takes the pulled-in Y0; a
            // negative one would release rows that do not exist.
            ReleasingSink releasing{sink, context, &in, static_cast<size_t>(cropW) * kind, Clamp(corner[1], h)};
            // The library gets the corners as typed and pulls them in itself, so the size computed
            // above has to follow the same rule.
            return KelCropRowsBands(in.record(), kind, corner[0], corner[1], corner[2], corner[3], &gBands,
                                    ReleasingSink::Rows, &releasing);
        },
        [&](unsigned char* raster, size_t size) {
            return KelCropIntoBands(in.record(), kind, corner[0], corner[1], corner[2], corner[3], &gBands, raster, size);
        },
        in.maxval());
}

// Unlike the streaming commands, this one has the complete result in memory before it is saved.
// All checks of the two sides come before the input is opened.
int RunResize(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    int size[2];
    const char* names[2] = {"WIDTH", "HEIGHT"};
    for (int i = 0; i < 2; ++i) {
        if (!ParseInt(args[2 + i], INT32_MIN, INT32_MAX, &size[i]))
            return Fail(std::string(names[i]) + " must be a whole number, not '" + args[2 + i] + "'");
    }
    // --fit: into the box, the aspect ratio kept, no padding; a side of 0
    // is free.
    const bool fit = line.Has("fit");
    // The two checks for --fit come first. A request that passes them has no negative side and at
    // least one positive one, so the two general checks below can fail only without --fit.
    if (fit && (size[0] < 0 || size[1] < 0))
        return Fail("can't fit into " + args[2] + " x " + args[3] + ": WIDTH and HEIGHT must be 0 or more (0 leaves that side free)");
    if (fit && size[0] == 0 && size[1] == 0)
        return Fail("can't fit into 0 x 0: WIDTH or HEIGHT must be at least 1 (0 leaves that side free)");
    // Takes 0 x 0 and pairs such as -1 x 0; the next check is left with a good side beside a
    // negative one, such as -1 x 100. A single 0 passes both.
    if (size[0] <= 0 && size[1] <= 0)
        return Fail("can't resize to " + args[2] + " x " + args[3] +
                    ": WIDTH or HEIGHT must be at least 1 (one of them alone fits into a square)");
    if (size[0] < 0 || size[1] < 0)
        return Fail("can't resize to " + args[2] + " x " + args[3] + ": WIDTH and HEIGHT must be 0 or more (0 for one side fits into a square)");
    // The last of --mean and --median given.
    bool mean = false;
    // Options other than these two keep the value reached so far, so "--mean --sync" is still the
    // mean and "--mean --median" the median.
    for (const auto& option : line.options) mean = option.name == "mean" ? true : option.name == "median" ? false : mean;
    cliio::SourcePicture in;
    cliio::Format format;
    int status = 0;
    if (!OpenSource(args, &in, &format, &status, "resize", false, cliio::InputAccess::Mapped) ||
        !CheckNotEmpty(in, "resize", &status))
        return status;
    KelImage* resized = nullptr;
    const KelKind kind = static_cast<KelKind>(in.kind());
    const KelResizeMethod method = mean ? KEL_RESIZE_MEAN : KEL_RESIZE_MEDIAN;
    // Both calls take the same arguments and fill the same pointer, so the code after them need
    // not know which one ran.
    const KelStatus resizedStatus =
        fit ? KelResizeFitBands(in.record(), kind, method, size[0], size[1], &gBands, &resized)
            : KelResizeBands(in.record(), kind, method, size[0], size[1], &gBands, &resized);
    const kelimage::Result<Image> made = Made(resizedStatus, resized, in.kind());
    // A result that is too large comes from the numbers typed, so it is reported with them as a
    // usage error. Other failures stay in made and go to SavePicture.
    if (!made && made.error().status == KEL_TOO_LARGE)
        return Fail("can't " + std::string(fit ? "fit " : "resize ") + args[0] + (fit ? " into " : " to ") + args[2] +
                    " x " + args[3] + ": the result would be too large");
    return cliio::SavePicture(args[1], format, made, "resize");
}

// Pure arithmetic on the numbers given: no picture is opened, and the result is one line on
// standard output.
int RunMap(const CommandLine& line) {
    const std::vector<std::string>& args = line.operands;
    int degrees = 0, status = 0, v[4];
    if (!ParseDegrees(args[0], &degrees, &status)) return status;
    const char* names[4] = {"SRC_W", "SRC_H", "X", "Y"};
    for (int i = 0; i < 4; ++i) {
        // The first two numbers are sides and must be at least 1. The point may be any int, so
        // positions outside the picture can be mapped too.
        const long low = i < 2 ? 1 : INT32_MIN;
        if (!ParseInt(args[1 + i], low, INT32_MAX, &v[i]))
            return Fail(std::string(names[i]) + (i < 2 ? " must be a whole number of at least 1" : " must be a whole number") +
                        ", not '" + args[1 + i] + "'");
    }
    int32_t canvasW = 0, canvasH = 0;
    // The canvas is worked out first because the point's place is given within it, by the same
    // call that rotate uses, so the two commands agree.
    if (KelRotatedCanvasSize(degrees, v[0], v[1], &canvasW, &canvasH) != KEL_OK)
        return Fail("the canvas of a " + args[1] + " x " + args[2] + " picture turned by " + args[0] +
                    " degrees would have a side beyond " + std::to_string(INT32_MAX) + " pixels");
    double x = 0, y = 0;
    KelRotatePoint(degrees, v[0], v[1], canvasW, canvasH, v[2], v[3], &x, &y);
    // 17 significant digits are enough to read back any double exactly; the price is output such
    // as 0.10000000000000001 for 0.1.
    std::printf("%.17g %.17g\n", x, y);
    return 0;
}

// This and the other single options are copied into the lists, so they must stay defined above
// them.
const KnownOption kFormatOption = {'\0', "format", true, "a format: pgm, ppm, pnm, pam, png, jpeg or tiff"};
const KnownOption kQualityOption = {'\0', "quality", true, "a JPEG quality from 1 to 100"};
const KnownOption kCompressionOption = {'\0', "compression", true, "a TIFF compression: none, lzw, deflate or packbits"};
// info and map know --format, --quality and --compression only to say that they are not theirs.
const std::vector<KnownOption> kPictureOptions = {kFormatOption, kQualityOption, kCompressionOption};
// Kept apart from kPictureOptions so that --json is known to info but not to map.
const std::vector<KnownOption> kInfoOptions = {kFormatOption, kQualityOption, kCompressionOption, {'\0', "json", false}};
const KnownOption kSyncOption = {'\0', "sync", false, nullptr};
const KnownOption kJobsOption = {'j', "jobs", true, "a number of threads"};
const std::vector<KnownOption> kWriteOptions = {kFormatOption, kQualityOption, kCompressionOption, kSyncOption,
                                                kJobsOption};
// The write options with resize's own three added. An option added to kWriteOptions for all
// picture commands has to be added here too.
const std::vector<KnownOption> kResizeOptions = {kFormatOption,     kQualityOption,        kCompressionOption,
                                                 kSyncOption,       kJobsOption,           {'\0', "mean", false},
                                                 {'\0', "median", false}, {'\0', "fit", false}};

// Holds the option lists by address, not by copy. Some are vectors defined in other files, whose
// start-up order against this table is not fixed; the addresses hold regardless, and the contents
// are read only once main has begun. Commands with 0 to SIZE_MAX operands count their own.
const Command kCommands[] = {
    {"info", "info [--json] FILE...",
     "Prints what the header of each picture FILE says (any format read): its kind (grey or colour),\n"
     "width, height, format, maximum sample value and whether it has alpha, a line each; for several\n"
     "files, a block each after a line 'file: NAME', with a blank line between blocks. With --json, a\n"
     "JSON array of one object a file read (always an array, also for one file), each with file,\n"
     "format (pbm, pgm, ppm, pam, png, jpeg, tiff), width, height, maxval, kind, channels (alpha counted),\n"
     "alpha and bit_depth; a name is escaped as JSON needs (bytes that are not UTF-8 as \\ufffd).\n"
     "A file that cannot be read is one line on standard error; the others are still described.",
     pictures::RunInfo, 1, SIZE_MAX, &kInfoOptions, false, nullptr},
    {"rotate", "rotate IN OUT DEGREES",
     "Turns IN counter-clockwise by DEGREES (a whole number from -180 to 180) into an enlarged canvas;\n"
     "canvas pixels without picture are black (grey) or pure blue, 0 0 255 (colour).",
     RunRotate, 3, 3, &kWriteOptions, true, nullptr},
    {"mirror", "mirror IN OUT",
     "Flips IN left to right. Samples of more than 8 bits stay as they are (PNM of the same maxval,\n"
     "16-bit PNG); a JPEG output holds 8 bits.",
     RunMirror, 2, 2, &kWriteOptions, true, nullptr},
    {"turn", "turn 90|180|270 IN OUT",
     "Turns IN clockwise by 90, 180 or 270 degrees (270 is 90 counter-clockwise), moving every pixel\n"
     "whole: no canvas, no background, nothing resampled (the pictures of pamflip -cw, -r180, -ccw).\n"
     "A turn by 90 or 270 makes a picture as wide as IN is high.",
     RunTurn, 3, 3, &kWriteOptions, true, nullptr},
    {"flip", "flip IN OUT", "Flips IN top to bottom (pamflip -tb).", RunFlip, 2, 2, &kWriteOptions, true, nullptr},
    {"crop", "crop IN OUT X0 Y0 X1 Y1",
     "Cuts the rectangle from corner (X0, Y0) to corner (X1, Y1), both inclusive, out of IN;\n"
     "corners outside the picture are pulled to its edge. A rectangle wholly outside it is refused.\n"
     "Samples of more than 8 bits stay as they are, as in mirror.",
     RunCrop, 6, 6, &kWriteOptions, true, nullptr},
    {"resize", "resize IN OUT WIDTH HEIGHT [--mean | --median] [--fit]",
     "Scales IN to WIDTH x HEIGHT by block medians (the default) or by block means (--mean), which for\n"
     "colour leave pure-blue pixels out. With one side 0, the picture is fitted into a square of the\n"
     "other side at the top left, keeping its aspect ratio (not both: 0 x 0 is refused).\n"
     "With --fit, IN is scaled into WIDTH x HEIGHT keeping its aspect ratio, with no padding: a side of\n"
     "0 leaves that side free ('--fit 160 0' is 160 wide); the pixels are those of the square above\n"
     "without its black margin.",
     RunResize, 4, 4, &kResizeOptions, true, "use --mean or --median"},
    {"map", "map DEGREES SRC_W SRC_H X Y",
     "Prints where pixel (X, Y) of a SRC_W x SRC_H picture lands in the canvas that 'rotate' makes,\n"
     "as column and row, with enough digits to read back the exact double.",
     RunMap, 5, 5, &kPictureOptions, false, nullptr},
    {"convert", streams::kConvertUsage, streams::kConvertHelp, streams::RunConvert, 0, SIZE_MAX,
     &streams::kConvertOptions, false, nullptr},
    {"noise", "noise [OPTIONS STREAM]", streams::kNoiseHelp, streams::RunNoise, 0, SIZE_MAX, &streams::kNoiseOptions,
     false, nullptr},
    {"report", streams::kReportUsage, streams::kReportHelp, streams::RunReport, 0, SIZE_MAX, &streams::kReportOptions,
     false, nullptr},
};

// Said after the help of every command that writes a picture.
const char* const kPictureOptionsHelp =
    "\n"
    "OUT's format comes from its extension (.pgm, .ppm, .pnm, .pam, .png, .jpg, .jpeg, .tif, .tiff, any\n"
    "case); a name without one (a device, a FIFO, /dev/stdout, a plain name) gets IN's: PNG from a PNG,\n"
    "JPEG from a JPEG, TIFF from a TIFF, else PNM of the picture's kind. IN or OUT '-' is standard input\n"
    "or output (PNM unless --format says otherwise). A colour picture written as PGM is its luma,\n"
    "Y = 0.299 R + 0.587 G + 0.114 B rounded half up.\n"
    "\n"
    "      --format F        pgm, ppm, pnm, pam, png, jpeg or tiff: OUT's format; it must agree with\n"
    "                        OUT's extension\n"
    "      --quality Q       JPEG quality, 1 to 100 (default 90; 4:4:4 from 90 up, 4:2:0 below); JPEG only\n"
    "      --compression C   TIFF compression: none (the default), lzw, deflate or packbits; TIFF only\n"
    "      --sync            put the picture on disk (fsync) before it gets its name\n"
    "  -j, --jobs N          threads that compute the picture in bands while it is written, 1 to 1024\n"
    "                        (default: the CPUs this process may use, at most 64, or KELIMAGE_JOBS;\n"
    "                        1 is one thread); the picture is the same for every N\n"
    "  -h, --help            this help\n"
    "Options go anywhere among the operands; '--' ends them (for a name that begins with '-').";

// Standard output as coreutils' close_stdout treats it: a result that could
// not be written in full is a failure, with a message.
int FinishStdout(int status) {
    // Cleared so that a reason is given only if the flush itself fails. If ferror reports an
    // earlier write instead, error stays 0 and the message goes without a reason.
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    // Saved at once, as the calls that follow may change errno.
    int error = errno;
    bool failed = flushFailed || std::ferror(stdout) != 0;
    // The close too, as close_stdout does (a file system may report a
    // failed write only there); a standard output that was never open is
    // no failure when nothing was written to it.
    errno = 0;
    // The close stands first in the condition and so always happens, while an error found before
    // it keeps its own reason.
    if (std::fclose(stdout) != 0 && !failed && errno != EBADF) {
        failed = true;
        error = errno;
    }
    if (!failed) return status;
    if (error != 0) {
        std::fprintf(stderr, "kelimage: cannot write standard output: %s\n", Reason(error).c_str());
    } else {
        std::fprintf(stderr, "kelimage: cannot write standard output\n");
    }
    // Success turns into failed work, but an exit code the command already set is kept: 2 stays 2.
    return status == 0 ? kWorkFailed : status;
}

// Finds the command by its exact name, then parses its options, answers --help, applies the shared
// picture options to the settings above, checks the operands, and only then runs it. The settings
// must be complete by that point, because the commands read them without asking whether they were
// given.
int Run(const std::vector<std::string>& words) {
    if (words.empty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (words[0] == "--version") {
        std::printf("kelimage %s\n", KELIMAGE_VERSION);
        return 0;
    }
    for (const auto& command : kCommands) {
        if (words[0] != command.name) continue;
        // A copy, since --help is added to it; the shared list stays unchanged, and the comparison
        // by address further down uses the original pointer.
        std::vector<KnownOption> known = *command.options;
        known.push_back({'h', "help", false});
        CommandLine line;
        std::string error;
        if (!streams::ParseOptions(std::vector<std::string>(words.begin() + 1, words.end()), known, &line, &error)) {
            // Looks for the words at the very start of the message, so the hint depends on how
            // ParseOptions phrases this error.
            if (command.unknownHint != nullptr && error.rfind("unknown option", 0) == 0)
                error += std::string(" (") + command.unknownHint + ")";
            return Fail(error);
        }
        // Answered before option values and operands are checked, so "resize --help" works with no
        // operands at all.
        if (line.Has("help")) {
            std::printf("usage: kelimage %s\n\n%s\n%s", command.usage, command.help,
                        command.writesPicture ? kPictureOptionsHelp : "");
            if (command.writesPicture) std::printf("\n");
            return 0;
        }
        // True for the commands whose lists hold the picture options. Convert, noise and report
        // have lists of their own and interpret their values in their run functions.
        if (command.options == &kPictureOptions || command.options == &kInfoOptions ||
            command.options == &kWriteOptions || command.options == &kResizeOptions) {
            // Each pass handles its options in the order given, so the last of a repeated one
            // counts. The passes fix the order of complaints: --jobs and --format first, then
            // --quality, then --compression.
            for (const auto& option : line.options) {
                if (option.name == "jobs") {
                    // Written straight into gBands. The lower limit of 1 keeps an explicit count
                    // distinct from 0, which stands for the default.
                    if (!ParseInt(option.value, 1, KEL_MOST_JOBS, &gBands.jobs))
                        return Fail("--jobs must be a whole number from 1 to " + std::to_string(KEL_MOST_JOBS) +
                                    ", not '" + option.value + "'");
                    continue;
                }
                if (option.name != "format") continue;
                // Reached by info and map, whose lists include the option just so that this
                // message can replace a plain "unknown option".
                if (!command.writesPicture)
                    return Fail(std::string("--format is for commands that write a picture, not ") + command.name);
                if (!cliio::ParseFormat(option.value, &givenFormat))
                    return Fail("unknown format '" + option.value + "' (use pgm, ppm, pnm, pam, png, jpeg or tiff)");
                haveFormat = true;
            }
            for (const auto& option : line.options) {
                if (option.name != "quality") continue;
                if (!command.writesPicture)
                    return Fail(std::string("--quality is for commands that write a picture, not ") + command.name);
                int quality = 0;
                if (!ParseInt(option.value, 1, 100, &quality))
                    return Fail("--quality must be a whole number from 1 to 100, not '" + option.value + "'");
                // The number is handed on now, but whether a quality suits the output is decided
                // later, in CheckOutput, when the format is known.
                cliio::SetJpegQuality(quality);
                haveQuality = true;
            }
            for (const auto& option : line.options) {
                if (option.name != "compression") continue;
                if (!command.writesPicture)
                    return Fail(std::string("--compression is for commands that write a picture, not ") + command.name);
                KelTiffCompression compression = KEL_TIFF_NONE;
                if (!cliio::ParseTiffCompression(option.value, &compression))
                    return Fail("--compression must be none, lzw, deflate or packbits, not '" + option.value + "'");
                cliio::SetTiffCompression(compression);
                haveCompression = true;
            }
            // A count still at 0 means that --jobs was not given. With --jobs the default plays no
            // part, so the variable is not checked.
            if (command.writesPicture && gBands.jobs == 0) {
                if (const int status = streams::CheckJobsVariable()) return status;
            }
        }
        const size_t count = line.operands.size();
        // Has to come before the loop below and before the run functions, which index the operands
        // without checking their number.
        if (count < command.minOperands || count > command.maxOperands)
            return Fail(std::string(command.name) + " takes " +
                        (count < command.minOperands ? "more arguments" : "fewer arguments") +
                        " (usage: kelimage " + command.usage + ")");
        // A file operand given empty is named, before any file is touched.
        const char* const files[] = {command.writesPicture ? "IN" : "FILE", "OUT"};
        // Picture commands have IN and OUT, info has at least one FILE, and the rest get 0 here:
        // map names no file, and report makes this check itself.
        const size_t fileOperands = command.writesPicture ? 2 : command.run == pictures::RunInfo ? 1 : 0;
        const size_t firstFile = command.run == RunTurn ? 1 : 0;  // turn's files follow its angle
        for (size_t i = 0; i < fileOperands; ++i) {
            if (line.operands[firstFile + i].empty())
                return Fail(std::string(files[i]) + " is empty; give a file name, or '-' for standard " + (i == 0 ? "input" : "output"));
        }
        if (command.writesPicture) {
            // Set before the command runs, since the files are written inside it.
            if (line.Has("sync")) cliio::SetWriteFlags(KEL_WRITE_SYNC);
            // An interrupted command leaves no temporary file behind.
            KelRemoveTemporariesOnSignals(nullptr);
        }
        return command.run(line);
    }
    // Reached only if no name matched, as each match returns from within the loop.
    return Fail("unknown command '" + words[0] + "'; run 'kelimage --help' for the list");
}

}  // namespace

int main(int argc, char** argv) {
    // A write beyond the file-size limit (ulimit -f) fails with EFBIG and is
    // reported as any failed write is, instead of ending the tool without a
    // word.
    std::signal(SIGXFSZ, SIG_IGN);
    // Each way out of Run passes through FinishStdout, so even --help or --version fails visibly
    // when its text cannot be written. Standard output is closed there, so nothing may be printed
    // to it afterwards.
    return FinishStdout(Run(std::vector<std::string>(argv + 1, argv + argc)));
}
