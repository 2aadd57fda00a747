// What a stream's first bytes and its file name say about it, as pure
// functions (no I/O): YUV4MPEG2 stream and frame headers, the container or
// picture format a stream starts with, and a frame size and layout named
// in a file name (cap_1280x720_nv12.yuv).
//
// Nothing here prints, throws or ends the program; a parser that fails says
// why in `reason` (one line, no newline), and reads at most the bounded
// lengths below whatever the input holds.
#ifndef LUMBROOK_YUV_STREAM_H
#define LUMBROOK_YUV_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "YuvFrame.h"

namespace lumbrook::yuv {

enum class ParseResult {
    kOk,
    kNeedMore,  // no complete line yet, and no fault in what there is
    kInvalid,   // `reason` says why
};

// The longest stream header line and frame header line read, '\n' included.
inline constexpr size_t kMaxY4mHeaderBytes = 1024;
inline constexpr size_t kMaxY4mFrameHeaderBytes = 1024;

struct Y4mHeader {
    int width = 0, height = 0;                // W, H (both required)
    uint32_t rateNumerator = 0, rateDenominator = 0;  // F, 0:0 when absent or unknown
    char interlace = '?';                     // I: p, t, b, ? or m; '?' when absent
    uint32_t aspectNumerator = 0, aspectDenominator = 0;  // A, 0:0 when absent or unknown
    PixelFormat format = PixelFormat::kYuv420p;  // C; 420jpeg when absent
    // What the header says of its colour, "" where it says nothing:
    // XCOLORRANGE=FULL or LIMITED ("full", "limited"; another value is
    // none), and the chroma siting of a 4:2:0 C tag (C420jpeg, C420 and no
    // C field "center", C420mpeg2 "left", C420paldv "topleft").
    std::string colourRange;
    std::string chromaSiting = "center";
    size_t bytes = 0;                         // of the header line, '\n' included
};

// Parses "YUV4MPEG2 W.. H.. [F.. I.. A.. C.. X..]\n" at the start of
// data[0 ... size). C420jpeg, C420mpeg2, C420paldv and C420 are yuv420p,
// C422 yuv422p, C444 yuv444p, Cmono gray; any other C tag is refused naming
// it. X fields but XCOLORRANGE and fields of other letters are skipped. W and H must be
// whole numbers from 1 to kMaxSide whose frame fits (GetFrameGeometry).
ParseResult ParseY4mHeader(const uint8_t* data, size_t size, Y4mHeader* header, std::string* reason);

// Parses "FRAME" with any parameters, up to and with its '\n'; `bytes` is
// its length.
ParseResult ParseY4mFrameHeader(const uint8_t* data, size_t size, size_t* bytes, std::string* reason);

enum class Container { kUnknown, kY4m, kAvi, kMatroska, kMp4, kMpegTs, kPng, kJpeg, kPnm, kTiff };
// What the first bytes of a stream are: YUV4MPEG2, AVI (RIFF....AVI ),
// Matroska or WebM (1A 45 DF A3), MP4 or QuickTime (....ftyp), MPEG-TS
// (0x47 at 0, 188 and 376 as far as there are bytes, two at least), PNG,
// JPEG, PNM (P1 ... P7 and a blank) or TIFF; kUnknown for anything else
// (raw frames have no signature). Reads at most the first 377 bytes.
Container SniffContainer(const uint8_t* data, size_t size);
// For messages: "YUV4MPEG2", "AVI", "Matroska/WebM", "MP4/QuickTime",
// "MPEG-TS", "PNG", "JPEG", "PNM", "TIFF", "unknown".
const char* ContainerName(Container container);

// The first WxH (or WXH) in the file's name (after its last '/') with no
// digit before or after it, both sides 1 ... kMaxSide; false if none.
bool SizeFromFileName(std::string_view path, int* width, int* height);
// A layout name or alias (ParsePixelFormat) that is a whole word of the
// file's name, words being runs of letters and digits; false if there is
// none, or words naming two different layouts.
bool PixelFormatFromFileName(std::string_view path, PixelFormat* format);

}  // namespace lumbrook::yuv

#endif  // LUMBROOK_YUV_STREAM_H
