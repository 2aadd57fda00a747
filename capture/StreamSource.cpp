/*
 * Decides what an opened stream holds and, for a regular file, where its frames lie. OpenSource
 * peeks at the first bytes without consuming them and sniffs the container: YUV4MPEG2 goes to
 * OpenY4m, a recognised container or picture is refused, and anything else is taken as raw frames
 * described by the request or the name. The reader must already be open, and it is left at the
 * first frame, or at the first FRAME line. FrameIndex then records the offsets from that position,
 * by arithmetic for raw frames and by walking the FRAME lines for YUV4MPEG2. Refusals return a
 * status with one line of text.
 */
#include "StreamSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "YuvStream.h"

namespace kelcapture_internal {

namespace yuv = lumbrook::yuv;

namespace {

// The header's C field as written ("C420p10"), or "no C field".
std::string ChromaTag(const std::vector<unsigned char>& header) {
    std::string line(header.begin(), header.end());
    // The peeked bytes usually run on into the first frame, so the text is cut at the newline;
    // otherwise a " C" among the pixels could pass for the field.
    line = line.substr(0, line.find('\n'));
    const size_t at = line.find(" C");
    if (at == std::string::npos) return "no C field";
    const size_t end = line.find(' ', at + 1);
    // The search for the closing space starts after the one before the C. In "YUV4MPEG2 W4 H2
    // C420p10 F25:1" this gives "C420p10"; a C field at the end of the line runs to the line's
    // end.
    return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// The last component of `path`.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first WxH in `path`'s name (digits, 'x' or 'X', digits), as written,
// or "" where there is none: for saying why SizeFromFileName found no size
// in a name that holds one too large.
std::string NamedSizeText(const std::string& path) {
    const std::string name = BaseName(path);
    // Starting at 1 and stopping before the last character keeps name[x - 1] and name[x + 1]
    // inside the string.
    for (size_t x = 1; x + 1 < name.size(); ++x) {
        if ((name[x] != 'x' && name[x] != 'X') || !IsDigit(name[x - 1]) || !IsDigit(name[x + 1])) continue;
        // Widens from the x to the whole run of digits on both sides, so "cam_1280x720_nv12.yuv"
        // gives "1280x720". Each side has at least one digit, which OpenSource relies on when it
        // splits the text at the x.
        size_t begin = x, end = x + 1;
        while (begin > 0 && IsDigit(name[begin - 1])) --begin;
        while (end < name.size() && IsDigit(name[end])) ++end;
        return name.substr(begin, end - begin);
    }
    return "";
}

// The layouts the words of `path`'s name name (runs of letters and digits,
// as PixelFormatFromFileName reads them), each once, in order.
std::vector<std::string> NamedLayouts(const std::string& path) {
    const std::string name = BaseName(path);
    std::vector<std::string> layouts;
    const auto word = [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (size_t pos = 0; pos < name.size();) {
        if (!word(name[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < name.size() && word(name[end])) ++end;
        PixelFormat layout;
        // Compared by LayoutName, not by the word itself, so two spellings that parse to the same
        // layout count once and do not make the name ambiguous.
        if (yuv::ParsePixelFormat(name.substr(pos, end - pos), &layout) &&
            std::find(layouts.begin(), layouts.end(), LayoutName(layout)) == layouts.end())
            layouts.push_back(LayoutName(layout));
        pos = end;
    }
    return layouts;
}

// Returns the status it is given, so that a caller can set the reason and leave in one return
// statement.
KelStatus Refuse(KelStatus status, const std::string& text, std::string* reason) {
    *reason = text;
    return status;
}

// Checks the header against the request before it changes anything: on a refusal neither `source`
// nor the reader's position has been touched.
KelStatus OpenY4m(const SourceRequest& request, StreamReader* reader, Source* source, std::string* reason) {
    const std::string& name = reader->name();
    const std::vector<unsigned char>& peeked = reader->peeked();
    yuv::Y4mHeader header;
    std::string why;
    // Peek delivers fewer bytes than asked only when the stream ends, so a parser that still needs
    // more is reported as a stream ending inside its header.
    switch (yuv::ParseY4mHeader(peeked.data(), peeked.size(), &header, &why)) {
        case yuv::ParseResult::kOk:
            break;
        case yuv::ParseResult::kNeedMore:
            return Refuse(KEL_BAD_FORMAT, name + " ends inside its YUV4MPEG2 header", reason);
        case yuv::ParseResult::kInvalid:
            return Refuse(KEL_BAD_FORMAT, name + ": " + Printable(why), reason);
    }
    const std::string tag = Printable(ChromaTag(peeked));
    if (request.sizeGiven && (request.frame.width != header.width || request.frame.height != header.height)) {
        return Refuse(KEL_BAD_ARGUMENT,
                      "size " + request.frame.Text() + " contradicts " + name + "'s YUV4MPEG2 header (W" +
                          std::to_string(header.width) + " H" + std::to_string(header.height) + ")",
                      reason);
    }
    if (request.layoutGiven && request.frame.layout != header.format) {
        return Refuse(KEL_BAD_ARGUMENT,
                      std::string("layout ") + LayoutName(request.frame.layout) + " contradicts " + name +
                          "'s YUV4MPEG2 header (" + tag + ", " + LayoutName(header.format) + ")",
                      reason);
    }
    source->y4m = true;
    source->frame.width = header.width;
    source->frame.height = header.height;
    source->frame.layout = header.format;
    source->sizeFrom = source->layoutFrom = KEL_FROM_HEADER;
    source->rateNumerator = header.rateNumerator;
    source->rateDenominator = header.rateDenominator;
    source->interlace = header.interlace;
    source->tags.range = header.colourRange;
    source->tags.siting = header.chromaSiting;
    // Done last, because `peeked` refers to the reader's own buffer, which this takes the header
    // from. The reader now stands at the first FRAME line, the base OpenSource gives to
    // FrameIndex::Y4m.
    reader->Consume(header.bytes);
    reader->ExpectFrameHeaders();
    return KEL_OK;
}

}  // namespace

double Source::Rate() const {
    // Either half being zero means the rate is not known, and the test also keeps the division
    // from a zero denominator. The cast makes it a floating-point division: 30000/1001 gives about
    // 29.97, not 29.
    return rateNumerator == 0 || rateDenominator == 0 ? 0 : static_cast<double>(rateNumerator) / rateDenominator;
}

std::string Source::RateText() const {
    if (Rate() == 0) return "";
    char text[40];
    // Four significant digits without trailing zeros: 30000/1001 prints as "29.97 fps" and 25/1 as
    // "25 fps".
    std::snprintf(text, sizeof text, "%.4g fps", Rate());
    return text;
}

// `bytes` must not be zero, as it divides. With base 0, size 1000 and bytes 300 there are 3 frames
// and 100 trailing bytes. uniform_ equals frames_, so Offset never looks into odd_.
void FrameIndex::Raw(uint64_t base, uint64_t size, size_t bytes) {
    known_ = true;
    base_ = base;
    step_ = bytes;
    const uint64_t left = size > base ? size - base : 0;
    frames_ = uniform_ = left / bytes;
    trailing_ = left % bytes;
}

bool FrameIndex::Y4m(const StreamReader& reader, uint64_t base, uint64_t size, size_t bytes, int* error) {
    known_ = true;
    // 6 is the length of "FRAME\n". While each line is that plain one, frame i's pixels lie at
    // base_ + i * step_ and no offset has to be stored.
    base_ = base + 6;
    step_ = bytes + 6;
    uint64_t at = base;  // the next FRAME line
    unsigned char line[yuv::kMaxY4mFrameHeaderBytes];
    for (;;) {
        if (at >= size) break;
        // The minimum is taken in 64 bits before narrowing, so a large file's remaining length is
        // not cut where size_t is smaller.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof line, size - at));
        // Most lines are "FRAME\n": a short read first, the longest line
        // only where the first does not end the line.
        size_t got = std::min<size_t>(want, 64);
        int why = 0;
        // A false return with `why` still 0 is a short read, not an error; only a real errno makes
        // the indexing fail.
        if (!reader.ReadAtFrom(at, line, got, &why)) {
            if (why != 0) {
                *error = why;
                return false;
            }
            break;  // the file became shorter: what is left is trailing
        }
        size_t lineBytes = 0;
        std::string reason;
        yuv::ParseResult result = yuv::ParseY4mFrameHeader(line, got, &lineBytes, &reason);
        // The line did not end within the first read, so it is read again from its start, now with
        // as many bytes as the buffer and the file allow.
        if (result == yuv::ParseResult::kNeedMore && got < want) {
            if (!reader.ReadAtFrom(at, line, want, &why)) {
                if (why != 0) {
                    *error = why;
                    return false;
                }
                break;
            }
            got = want;
            result = yuv::ParseY4mFrameHeader(line, got, &lineBytes, &reason);
        }
        // With the buffer full and still no end of line, the line is too long and counts as a
        // fault. With less than a full buffer the file itself ended inside the line, which is only
        // trailing data.
        if (result == yuv::ParseResult::kNeedMore && got == sizeof line) {
            result = yuv::ParseResult::kInvalid;
            reason = "a FRAME line longer than " + std::to_string(sizeof line) + " bytes";
        }
        if (result == yuv::ParseResult::kInvalid) {
            // Numbered from 1 for the message. A bad line is not a failed call: the frames before
            // it stay indexed, the function returns true, and fault() tells why it stopped.
            fault_ = "frame " + std::to_string(frames_ + 1) + ": " + Printable(reason);
            break;
        }
        if (result == yuv::ParseResult::kNeedMore) break;  // a partial line
        // lineBytes lies within what was read, and so within size - at, which keeps this unsigned
        // subtraction from wrapping.
        if (size - at - lineBytes < bytes) {
            // A partial frame: its bytes after the line are what is left over.
            at += lineBytes;
            break;
        }
        const uint64_t offset = at + lineBytes;
        // Once one line differs, each later frame is shifted too, so all of them go to odd_, even
        // those with plain lines. With base 100 and 1000-byte frames, frame 0 is at 106 and frame
        // 1 is expected at 1112; an 11-byte line puts it at 1117, stored as odd_[0], which
        // Offset(1) finds as 1 - uniform_.
        if (odd_.empty() && offset == base_ + frames_ * step_) {
            ++uniform_;
        } else {
            try {
                odd_.push_back(offset);
            } catch (const std::bad_alloc&) {
                *error = ENOMEM;
                return false;
            }
        }
        ++frames_;
        at = offset + bytes;
    }
    // After a fault the rest is not counted as trailing, since it may hold many more frames;
    // fault() reports it instead.
    trailing_ = fault_.empty() && size > at ? size - at : 0;
    return true;
}

KelStatus OpenSource(const SourceRequest& request, StreamReader* reader, Source* source, FrameIndex* index,
                     KelCaptureRefusal* refusal, std::string* reason, int* savedErrno) {
    *refusal = KEL_REFUSAL_NONE;
    const std::string& name = reader->name();
    if (!reader->Peek(yuv::kMaxY4mHeaderBytes)) {
        *savedErrno = reader->error();
        return Refuse(KEL_CANNOT_READ, "can't read " + name + ": " + reader->errorText(), reason);
    }
    const std::vector<unsigned char>& peeked = reader->peeked();
    const yuv::Container container = yuv::SniffContainer(peeked.data(), peeked.size());
    if (container == yuv::Container::kY4m) {
        const KelStatus status = OpenY4m(request, reader, source, reason);
        if (status != KEL_OK) return status;
        // A stream of unknown length is left without an index, so known() stays false and frames
        // are found only by reading on.
        if (reader->sizeKnown()) {
            int error = 0;
            // Position plus remaining bytes is the file's full length; the index works in offsets
            // from the file's start.
            if (!index->Y4m(*reader, reader->position(), reader->position() + reader->remaining(),
                            source->frame.RawBytes(), &error)) {
                *savedErrno = error;
                return Refuse(error == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_READ,
                              "can't read " + name + ": " + std::strerror(error), reason);
            }
        }
        return KEL_OK;
    }
    if (container != yuv::Container::kUnknown) {
        const bool picture = container == yuv::Container::kPng || container == yuv::Container::kJpeg ||
                             container == yuv::Container::kPnm || container == yuv::Container::kTiff;
        *refusal = picture ? KEL_REFUSAL_PICTURE : KEL_REFUSAL_CONTAINER;
        return Refuse(KEL_BAD_FORMAT,
                      name + (picture ? " is a " : " is in the ") + yuv::ContainerName(container) +
                          (picture ? " picture" : " container") + ", not raw frames or YUV4MPEG2",
                      reason);
    }

    // Raw frames: the request, else the name; no size at all is refused.
    source->frame = request.frame;
    const std::string& named = request.nameForSize;
    // A given size wins without the name being looked at for one, so the two are never compared.
    if (request.sizeGiven) {
        source->sizeFrom = KEL_FROM_REQUEST;
    } else if (!named.empty() && yuv::SizeFromFileName(named, &source->frame.width, &source->frame.height)) {
        source->sizeFrom = KEL_FROM_NAME;
    } else {
        *refusal = KEL_REFUSAL_NO_SIZE;
        // Only reached when no usable size was found; it separates a name with an unusable WxH
        // from one with none, so that the message can say which.
        const std::string tooLarge = named.empty() ? "" : NamedSizeText(named);
        if (!tooLarge.empty()) {
            const size_t x = tooLarge.find_first_of("xX");
            // True for digits that are all zeros: "0x720" is reported as having no pixels, while
            // other sizes found here are reported as too large.
            const auto zero = [](const std::string& digits) { return digits.find_first_not_of('0') == std::string::npos; };
            const bool empty = zero(tooLarge.substr(0, x)) || zero(tooLarge.substr(x + 1));
            return Refuse(KEL_BAD_ARGUMENT,
                          name + " holds raw frames, and the size in its name, " + tooLarge +
                              (empty ? ", has no pixels (each side at least 1)"
                                     : ", is too large (at most " + std::to_string(yuv::kMaxSide) + " pixels a side)"),
                          reason);
        }
        return Refuse(KEL_BAD_ARGUMENT, name + " holds raw frames, and no frame size is given or in its name", reason);
    }
    if (request.layoutGiven) {
        source->layoutFrom = KEL_FROM_REQUEST;
    } else if (!named.empty()) {
        const std::vector<std::string> layouts = NamedLayouts(named);
        // Two different layouts in one name are refused rather than the first being picked, since
        // the wrong one would still yield pictures. A layout in the request skips this check.
        if (layouts.size() > 1) {
            *refusal = KEL_REFUSAL_LAYOUTS;
            std::string list;
            // Joins as "a and b" for two and "a, b and c" for three.
            for (size_t i = 0; i < layouts.size(); ++i)
                list += (i == 0 ? "" : i + 1 == layouts.size() ? " and " : ", ") + layouts[i];
            return Refuse(KEL_BAD_ARGUMENT,
                          name + ": its name names " + (layouts.size() == 2 ? std::string("two") : std::to_string(layouts.size())) +
                              " layouts, " + list + ", and no layout is given",
                          reason);
        }
        // With no layout in the name, layoutFrom keeps its initial KEL_FROM_DEFAULT.
        if (yuv::PixelFormatFromFileName(named, &source->frame.layout)) source->layoutFrom = KEL_FROM_NAME;
    }
    std::string error;
    // Must come before the index is built, as RawBytes of the settled frame becomes the divisor in
    // FrameIndex::Raw.
    if (!CheckFrame(source->frame, &error)) return Refuse(KEL_BAD_ARGUMENT, error, reason);
    if (reader->seekable())
        index->Raw(reader->position(), reader->position() + reader->remaining(), source->frame.RawBytes());
    return KEL_OK;
}

}  // namespace kelcapture_internal
