// Pictures in and out of the kelimage tool: an input read once (a file or
// "-" for standard input) and decoded by its magic, whatever its name; an
// output written in the format its extension or --format names, to a file
// through a temporary name or to standard output ("-").
#ifndef KELIMAGE_CLI_PICTURE_IO_H
#define KELIMAGE_CLI_PICTURE_IO_H

#include <string>

#include "kelimage/Image.h"

namespace cliio {

enum class Format { Pgm, Ppm, Pnm, Png };

// "pgm", "ppm", "pnm" or "png" in any case; false for anything else.
bool ParseFormat(const std::string& name, Format* format);

// Reads IN into *picture. On failure prints one line on standard error and
// sets *status (2: the input cannot be used; 1: memory ran out). Says once
// on standard error when an alpha channel was dropped.
bool LoadPicture(const std::string& path, kelimage::Image* picture, int* status);

// The format of an output for a picture of `kind`: `given` (from --format)
// when not null, else the extension of `path` (case-insensitive), else for
// "-" the picture's own PNM kind. PGM for colour and PPM for grey are
// refused. On failure prints the reason and sets *status to 2.
bool ChooseFormat(const std::string& path, const Format* given, kelimage::Kind kind, Format* format, int* status);

// Writes the result of an operation called `what` to `path`, or reports why
// there is none. Returns the exit code: 0, or 1 with one line on stderr.
int SavePicture(const std::string& path, Format format, const kelimage::Result<kelimage::Image>& made,
                const char* what);

}  // namespace cliio

#endif  // KELIMAGE_CLI_PICTURE_IO_H
