// The one netpbm header reader of the toolkit, in two modes:
// - kNetpbm, netpbm's own rules, for every PBM, PGM, PPM and PAM that
//   KelFormats.h reads: plain and binary forms, maximum values 1 .. 65535,
//   exactly one whitespace byte (or a comment to its line feed) after the
//   last field, PAM tuple types, and at most KEL_HEADER_LIMIT header bytes;
// - kToolkit, the rules of LoadKelImagePGM / LoadKelImagePPM and the
//   KelLoad* readers as KelImage.h documents them (a first word of which two
//   characters count, signed "%d" sizes, a maximum value 1 .. 255 whose line
//   is passed over to its line feed), binary P5 and P6 only.
// Both share the whitespace, comment and number rules. Not installed.
#ifndef KELIMAGE_NETPBM_HEADER_H
#define KELIMAGE_NETPBM_HEADER_H

#include <cstdint>
#include <string>

#include <kelimage/KelFormats.h>
#include "ByteSource.h"

namespace kelimage_internal {

enum class HeaderMode { kNetpbm, kToolkit };

struct NetpbmHeader {
    char magic = 0;        // '1' .. '7'
    KelFormat format = KEL_FORMAT_UNKNOWN;
    bool plain = false;    // P1, P2, P3
    bool bitmap = false;   // PBM, or PAM BLACKANDWHITE
    KelKind kind = KEL_GREY;
    uint32_t depth = 1;    // samples a pixel as stored (alpha included)
    int32_t width = 0;
    int32_t height = 0;
    uint32_t maxval = 1;
    bool alpha = false;
};

// Whitespace as the C locale's isspace has it.
inline bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the header from `in`, leaving it at the first raster byte.
// kToolkit: `wanted` limits the magic (KEL_ANY_KIND: P5 or P6); false on
// any malformed header, with nothing said. kNetpbm: `wanted` is not looked
// at; false with `*reason` naming what was wrong. Either way a failure with
// in.failed() is a read error rather than a malformed header.
bool ReadNetpbmHeader(ByteSource& in, HeaderMode mode, KelKind wanted, NetpbmHeader* header, std::string* reason);

// Passes over whitespace and comments before a plain raster sample, at
// most `limit` bytes of them; false when there were more, or the input
// ended inside a comment.
bool SkipSpaceAndComments(ByteSource& in, uint64_t limit);

}  // namespace kelimage_internal

#endif  // KELIMAGE_NETPBM_HEADER_H
