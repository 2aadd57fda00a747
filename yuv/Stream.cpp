// YUV4MPEG2 headers, container signatures and file-name hints.
#include <cstring>
#include <utility>

#include "YuvDeep.h"
#include "YuvStream.h"

namespace lumbrook::yuv {
namespace {

// Recognises video data from its first bytes or its file name, before any frame is decoded. The
// two YUV4MPEG2 parsers share one course: the magic is compared with the bytes at hand, LineLength
// looks for the end of the line, and the text up to it is then checked. They answer kNeedMore
// while the line may still be completed by more data, and kInvalid with a reason once it cannot
// be. The container check and the two file-name searches give a plain answer at once and never ask
// for more. Nothing is kept between calls, so a caller that gets kNeedMore calls again with the
// data from the same start.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A whole decimal number of at most nine digits (no sign), all of `text`.
bool ParseNumber(std::string_view text, uint32_t* value) {
    // Nine digits reach at most 999999999, which fits in 32 bits; ten could wrap round. Empty text
    // is refused too, so "W" without a number fails. On failure `value` is left as it was.
    if (text.empty() || text.size() > 9) return false;
    uint32_t n = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    *value = n;
    return true;
}

// "n:d", both whole numbers.
bool ParseRatio(std::string_view text, uint32_t* numerator, uint32_t* denominator) {
    const size_t colon = text.find(':');
    // A second colon falls into the denominator's text and is refused there as a non-digit, so
    // "1:2:3" fails. The numerator may already be written when the denominator fails.
    return colon != std::string_view::npos && ParseNumber(text.substr(0, colon), numerator) &&
           ParseNumber(text.substr(colon + 1), denominator);
}

// The line at the start of data, '\n' included, if one ends within `limit`
// bytes: its length, else 0 (with `result` saying whether more may help).
size_t LineLength(const uint8_t* data, size_t size, size_t limit, ParseResult* result) {
    // The '\n' itself counts towards `limit`: with a limit of 80, a line of 79 characters and its
    // '\n' still passes.
    const size_t n = size < limit ? size : limit;
    const void* end = n > 0 ? std::memchr(data, '\n', n) : nullptr;
    // The 1 added for the '\n' keeps the length of even an empty line above 0, which leaves 0 free
    // to mean that no line end was found.
    if (end != nullptr) return static_cast<size_t>(static_cast<const uint8_t*>(end) - data) + 1;
    *result = size < limit ? ParseResult::kNeedMore : ParseResult::kInvalid;
    return 0;
}

// Returns kInvalid so that a caller can set the reason and leave in one statement; `reason` may be
// null.
ParseResult Invalid(std::string* reason, std::string text) {
    if (reason != nullptr) *reason = std::move(text);
    return ParseResult::kInvalid;
}

// The first bytes of data, if it holds them, equal `prefix`; kNeedMore-like
// checks are the caller's.
bool StartsWith(const uint8_t* data, size_t size, std::string_view prefix) {
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// Only '/' separates directories. A path that ends in '/' gives an empty name, in which both
// searches below find nothing.
std::string_view BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The chroma siting a C tag names: "" for a layout that is not 4:2:0.
std::string SitingOfChromaTag(std::string_view tag) {
    // The tags are matched whole, so one with a depth suffix, such as 420p10, also gets "".
    if (tag == "420jpeg" || tag == "420") return "center";
    if (tag == "420mpeg2") return "left";
    if (tag == "420paldv") return "topleft";
    return "";
}

}  // namespace

// The fields are gathered in a local header and copied out only after every check, so `header` is
// unchanged unless the result is kOk. `reason` is written only with kInvalid.
ParseResult ParseY4mHeader(const uint8_t* data, size_t size, Y4mHeader* header, std::string* reason) {
    constexpr std::string_view kMagic = "YUV4MPEG2";
    // Only the bytes at hand are compared: "YUV" goes on and ends in kNeedMore, while "RIF" is
    // refused at once instead of waiting for a whole line. With no data memcmp is not called.
    const size_t have = size < kMagic.size() ? size : kMagic.size();
    if (have > 0 && std::memcmp(data, kMagic.data(), have) != 0) return Invalid(reason, "not a YUV4MPEG2 stream (no YUV4MPEG2 at its start)");
    ParseResult incomplete = ParseResult::kNeedMore;
    const size_t length = LineLength(data, size, kMaxY4mHeaderBytes, &incomplete);
    if (length == 0) {
        if (incomplete == ParseResult::kNeedMore) return incomplete;
        return Invalid(reason, "YUV4MPEG2 header line longer than " + std::to_string(kMaxY4mHeaderBytes) + " bytes");
    }
    // The line is viewed without its '\n'. It holds at least the whole magic, since the bytes
    // compared above contain no '\n'.
    const std::string_view line(reinterpret_cast<const char*>(data), length - 1);
    if (line.size() > kMagic.size() && line[kMagic.size()] != ' ')
        return Invalid(reason, "not a YUV4MPEG2 stream (no blank after YUV4MPEG2)");
    Y4mHeader h;
    h.bytes = length;
    bool haveWidth = false, haveHeight = false;
    size_t pos = kMagic.size();
    while (pos < line.size()) {
        // At the top of each pass `pos` is on a blank: the one after the magic, or the one that
        // ended the previous field. In "YUV4MPEG2 W640 H480" it is 9, then 14, then 19, the line's
        // length, which ends the loop.
        ++pos;  // the blank
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(pos, end - pos);
        pos = end;
        // This must come before field[0] and substr(1) are used, as both need at least one
        // character.
        if (field.empty()) return Invalid(reason, "YUV4MPEG2 header with an empty field (two blanks or a blank at the end)");
        const std::string_view value = field.substr(1);
        uint32_t n = 0;
        switch (field[0]) {
            case 'W':
            case 'H':
                // The range is checked before the cast to int. A repeated field is not refused;
                // the last one counts.
                if (!ParseNumber(value, &n) || n < 1 || n > static_cast<uint32_t>(kMaxSide))
                    return Invalid(reason, "YUV4MPEG2 frame " + std::string(field[0] == 'W' ? "width" : "height") +
                                               " '" + std::string(value) + "' is not a number from 1 to " +
                                               std::to_string(kMaxSide));
                (field[0] == 'W' ? h.width : h.height) = static_cast<int>(n);
                (field[0] == 'W' ? haveWidth : haveHeight) = true;
                break;
            case 'F':
                // 0:0 passes, but a single zero does not: 25:0 and 0:1 are both refused.
                if (!ParseRatio(value, &h.rateNumerator, &h.rateDenominator) ||
                    (h.rateDenominator == 0) != (h.rateNumerator == 0))
                    return Invalid(reason, "YUV4MPEG2 frame rate '" + std::string(value) + "' is not n:d");
                break;
            case 'A':
                // Unlike the frame rate, a single zero is let through here, so users of the aspect
                // must not divide by it unchecked.
                if (!ParseRatio(value, &h.aspectNumerator, &h.aspectDenominator))
                    return Invalid(reason, "YUV4MPEG2 pixel aspect '" + std::string(value) + "' is not n:d");
                break;
            case 'I':
                if (value.size() != 1 || std::string_view("ptb?m").find(value[0]) == std::string_view::npos)
                    return Invalid(reason, "YUV4MPEG2 interlace '" + std::string(value) + "' is not p, t, b, ? or m");
                h.interlace = value[0];
                break;
            case 'C':
                // Set for every C field, so that a later tag replaces the siting together with the
                // format.
                h.chromaSiting = SitingOfChromaTag(value);
                if (value == "420jpeg" || value == "420mpeg2" || value == "420paldv" || value == "420")
                    h.format = PixelFormat::kYuv420p;
                else if (value == "422")
                    h.format = PixelFormat::kYuv422p;
                else if (value == "444")
                    h.format = PixelFormat::kYuv444p;
                else if (value == "mono")
                    h.format = PixelFormat::kGray;
                else if (!DeepY4mColourSpace(value, &h.format))
                    return Invalid(reason, "YUV4MPEG2 colour space C" + std::string(value) +
                                               " is not supported (420, 422, 444 or mono, of 8, 10, 12 or 16 bits)");
                break;
            case 'X':
                // Other X fields, and other values of COLORRANGE, are passed over without an
                // error.
                if (value == "COLORRANGE=FULL") h.colourRange = "full";
                if (value == "COLORRANGE=LIMITED") h.colourRange = "limited";
                break;
            default:  // the rest carry nothing for the frames
                break;
        }
    }
    // With both fields missing the message names W.
    if (!haveWidth || !haveHeight) return Invalid(reason, std::string("YUV4MPEG2 header without its ") + (haveWidth ? "H" : "W") + " field");
    FrameGeometry geometry;
    // Done after the loop because C may come before or after W and H. Only the status is used; the
    // geometry is dropped.
    const Status s = GetFrameGeometry(h.format, h.width, h.height, &geometry);
    if (s != Status::kOk) return Invalid(reason, std::string("YUV4MPEG2 frame: ") + StatusText(s));
    *header = h;
    return ParseResult::kOk;
}

// On kOk `bytes` is the length of the header line with its '\n', so the frame's data starts at
// data + *bytes. It is not written otherwise.
ParseResult ParseY4mFrameHeader(const uint8_t* data, size_t size, size_t* bytes, std::string* reason) {
    constexpr std::string_view kMagic = "FRAME";
    const size_t have = size < kMagic.size() ? size : kMagic.size();
    if (have > 0 && std::memcmp(data, kMagic.data(), have) != 0) return Invalid(reason, "YUV4MPEG2 frame without its FRAME header");
    ParseResult incomplete = ParseResult::kNeedMore;
    const size_t length = LineLength(data, size, kMaxY4mFrameHeaderBytes, &incomplete);
    if (length == 0) {
        if (incomplete == ParseResult::kNeedMore) return incomplete;
        return Invalid(reason, "YUV4MPEG2 FRAME header longer than " + std::to_string(kMaxY4mFrameHeaderBytes) + " bytes");
    }
    if (length < kMagic.size() + 1) return Invalid(reason, "YUV4MPEG2 frame without its FRAME header");
    // "FRAME\n" is complete with 6 bytes. Anything longer needs a blank after FRAME, so "FRAMES\n"
    // is refused; parameters after the blank are accepted unread.
    if (length > kMagic.size() + 1 && data[kMagic.size()] != ' ')
        return Invalid(reason, "YUV4MPEG2 frame without its FRAME header");
    *bytes = length;
    return ParseResult::kOk;
}

// Data too short for a signature just fails that test, so a short read can give kUnknown for a
// known container.
Container SniffContainer(const uint8_t* data, size_t size) {
    if (StartsWith(data, size, "YUV4MPEG2 ")) return Container::kY4m;
    // Bytes 4 to 7 hold the RIFF chunk's size and vary from file to file, so they are skipped.
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "AVI ", 4) == 0)
        return Container::kAvi;
    if (StartsWith(data, size, "\x1A\x45\xDF\xA3")) return Container::kMatroska;
    // An MP4 file opens with a box whose 4-byte size comes before its type, hence the offset.
    if (size >= 8 && std::memcmp(data + 4, "ftyp", 4) == 0) return Container::kMp4;
    if (StartsWith(data, size, "\x89PNG\r\n\x1A\n")) return Container::kPng;
    if (StartsWith(data, size, "\xFF\xD8\xFF")) return Container::kJpeg;
    // The explicit length is needed because the signatures contain a zero byte, at which a plain
    // literal's view would end: "MM\0*" would shrink to "MM".
    if (StartsWith(data, size, std::string_view("II*\0", 4)) || StartsWith(data, size, std::string_view("MM\0*", 4)))
        return Container::kTiff;
    // The blank after the digit is required since two characters alone would match much ordinary
    // text.
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' &&
        (data[2] == ' ' || data[2] == '\n' || data[2] == '\r' || data[2] == '\t'))
        return Container::kPnm;
    // Transport stream packets are 188 bytes long and each starts with 0x47. The third sync byte
    // is tested only if the data reaches it, from 377 bytes on.
    if (size > 188 && data[0] == 0x47 && data[188] == 0x47 && (size <= 376 || data[376] == 0x47))
        return Container::kMpegTs;
    return Container::kUnknown;
}

// The switch has no default; kUnknown and values outside the enumerators both reach the return at
// the end.
const char* ContainerName(Container container) {
    switch (container) {
        case Container::kUnknown:
            break;
        case Container::kY4m:
            return "YUV4MPEG2";
        case Container::kAvi:
            return "AVI";
        case Container::kMatroska:
            return "Matroska/WebM";
        case Container::kMp4:
            return "MP4/QuickTime";
        case Container::kMpegTs:
            return "MPEG-TS";
        case Container::kPng:
            return "PNG";
        case Container::kJpeg:
            return "JPEG";
        case Container::kPnm:
            return "PNM";
        case Container::kTiff:
            return "TIFF";
    }
    return "unknown";
}

bool SizeFromFileName(std::string_view path, int* width, int* height) {
    const std::string_view name = BaseName(path);
    // The bounds keep name[x - 1] and name[x + 1] inside the name.
    for (size_t x = 1; x + 1 < name.size(); ++x) {
        if ((name[x] != 'x' && name[x] != 'X') || !IsDigit(name[x - 1]) || !IsDigit(name[x + 1])) continue;
        // From the 'x' the range grows over the digits on both sides: in "clip_640x480.yuv" x is
        // 8, begin becomes 5 and end 12.
        size_t begin = x, end = x + 1;
        while (begin > 0 && IsDigit(name[begin - 1])) --begin;
        while (end < name.size() && IsDigit(name[end])) ++end;
        uint32_t w = 0, h = 0;
        if (!ParseNumber(name.substr(begin, x - begin), &w) || !ParseNumber(name.substr(x + 1, end - x - 1), &h))
            continue;
        // An unusable pair does not end the search: in "0x1f_640x480" the first pair has width 0
        // and is passed over, and 640x480 is found. The first usable pair wins.
        if (w < 1 || h < 1 || w > static_cast<uint32_t>(kMaxSide) || h > static_cast<uint32_t>(kMaxSide)) continue;
        *width = static_cast<int>(w);
        *height = static_cast<int>(h);
        return true;
    }
    return false;
}

bool PixelFormatFromFileName(std::string_view path, PixelFormat* format) {
    const std::string_view name = BaseName(path);
    bool found = false;
    // A placeholder, not a default: it is read only once `found` is true.
    PixelFormat first = PixelFormat::kUyvy422;
    for (size_t pos = 0; pos < name.size();) {
        // Characters such as '_', '-' and '.' separate words, so the file's extension is tried as
        // a word too.
        if (!IsWordChar(name[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < name.size() && IsWordChar(name[end])) ++end;
        PixelFormat f;
        if (ParsePixelFormat(name.substr(pos, end - pos), &f)) {
            // The same format named twice is fine, but two different ones make the name ambiguous
            // and no format is given.
            if (found && f != first) return false;
            found = true;
            first = f;
        }
        pos = end;
    }
    if (found) *format = first;
    return found;
}

}  // namespace lumbrook::yuv
