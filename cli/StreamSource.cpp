/*
 * Opens the input of a stream command and settles its frame size, layout and rate before any frame
 * is read. OpenSource peeks at the first bytes and sniffs the container: a YUV4MPEG2 stream goes
 * to OpenY4m, where the header decides and the options may only agree with it; another known
 * container is refused with a hint; the rest is taken as raw frames. For those, size and layout
 * come separately from the options, the file name or the defaults. On success the result is 0 and
 * the reader stands at the first frame, or at its FRAME line.
 */
#include "StreamSource.h"

#include <cstdio>
#include <cstring>

#include "OptionParser.h"
#include "YuvStream.h"

namespace streams {

namespace yuv = lumbrook::yuv;

namespace {

// For a stream that opens but can't be read; the other refusals return what UsageError gives.
constexpr int kFailed = 1;

void Note(const SourceRequest& request, const std::string& text) {
    if (!request.quiet) std::fprintf(stderr, "kelimage: %s\n", text.c_str());
}

// The header's C field as written ("C420p10"), or "no C field".
std::string ChromaTag(const std::vector<unsigned char>& header) {
    std::string line(header.begin(), header.end());
    // The peeked bytes usually run on into the first frame, so the search stops at the header's
    // newline. From "YUV4MPEG2 W320 H240 C420p10 F25:1" this gives "C420p10".
    line = line.substr(0, line.find('\n'));
    const size_t at = line.find(" C");
    if (at == std::string::npos) return "no C field";
    const size_t end = line.find(' ', at + 1);
    return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

int Refuse(const std::string& message) { return UsageError(message); }

int OpenY4m(const SourceRequest& request, StreamReader* reader, Source* source) {
    const std::string& name = reader->name();
    const std::vector<unsigned char>& peeked = reader->peeked();
    yuv::Y4mHeader header;
    std::string reason;
    switch (yuv::ParseY4mHeader(peeked.data(), peeked.size(), &header, &reason)) {
        case yuv::ParseResult::kOk:
            break;
        case yuv::ParseResult::kNeedMore:
            return Refuse(name + " ends inside its YUV4MPEG2 header");
        case yuv::ParseResult::kInvalid:
            return Refuse(name + ": " + reason);
    }
    // Taken as a copy while the header is still there: `peeked` refers to the reader's own buffer,
    // and Consume below erases the header from it.
    const std::string tag = ChromaTag(peeked);
    if (request.sizeGiven && (request.frame.width != header.width || request.frame.height != header.height)) {
        return Refuse("-s " + request.frame.Text() + " contradicts " + name + "'s YUV4MPEG2 header (W" +
                      std::to_string(header.width) + " H" + std::to_string(header.height) + ")");
    }
    if (request.layoutGiven && request.frame.layout != header.format) {
        return Refuse(std::string("--layout ") + LayoutName(request.frame.layout) + " contradicts " + name +
                      "'s YUV4MPEG2 header (" + tag + ", " + LayoutName(header.format) + ")");
    }
    source->y4m = true;
    source->frame.width = header.width;
    source->frame.height = header.height;
    source->frame.layout = header.format;
    source->rateNumerator = header.rateNumerator;
    source->rateDenominator = header.rateDenominator;
    if (header.interlace == 't' || header.interlace == 'b' || header.interlace == 'm') {
        const char* kind = header.interlace == 't' ? "top field first" : header.interlace == 'b' ? "bottom field first" : "mixed";
        Note(request, name + " is interlaced (I" + std::string(1, header.interlace) + ", " + kind +
                          "): each frame is converted whole, both fields together");
    }
    // Consumes exactly the header, so the next byte is the first FRAME line's. From
    // ExpectFrameHeaders on the reader is no longer seekable, and skipping frames reads through
    // them, since a FRAME line's length can vary.
    reader->Consume(header.bytes);
    reader->ExpectFrameHeaders();
    return 0;
}

}  // namespace

double Source::Rate() const {
    // A 0 on either side of the ratio means the rate is not known, which also keeps the division
    // from a zero denominator.
    return rateNumerator == 0 || rateDenominator == 0 ? 0 : static_cast<double>(rateNumerator) / rateDenominator;
}

std::string Source::RateText() const {
    if (Rate() == 0) return "";
    char text[40];
    // Four significant digits: 30000/1001 is shown as "29.97 fps" and 25/1 as "25 fps".
    std::snprintf(text, sizeof text, "%.4g fps", Rate());
    return text;
}

std::string Source::PartialHint() const {
    return assumed.empty() ? "" : " (not a whole frame of the assumed " + assumed + "; give -s and --layout)";
}

int OpenSource(const SourceRequest& request, StreamReader* reader, Source* source) {
    std::string error;
    if (!reader->Open(request.path, &error)) return UsageError(error);
    const std::string& name = reader->name();
    // A stream shorter than this is no error: Peek then makes fewer bytes available, and the
    // sniffing works with those.
    if (!reader->Peek(yuv::kMaxY4mHeaderBytes)) {
        std::fprintf(stderr, "kelimage: can't read %s: %s\n", name.c_str(), reader->errorText().c_str());
        return kFailed;
    }
    const std::vector<unsigned char>& peeked = reader->peeked();
    const yuv::Container container = yuv::SniffContainer(peeked.data(), peeked.size());
    if (container == yuv::Container::kY4m) return OpenY4m(request, reader, source);
    if (container != yuv::Container::kUnknown) {
        const bool picture = container == yuv::Container::kPng || container == yuv::Container::kJpeg ||
                             container == yuv::Container::kPnm || container == yuv::Container::kTiff;
        return Refuse(name + (picture ? " is a " : " is in the ") + yuv::ContainerName(container) +
                      (picture ? " picture" : " container") + ", not raw frames or YUV4MPEG2; for raw frames: ffmpeg -i " +
                      request.path + " -f rawvideo -pix_fmt uyvy422 -");
    }

    // Raw frames: the options, else the name, else 320x240.
    source->frame = request.frame;
    const bool named = request.path != "-";
    std::string fromName;
    // The name is looked at only when -s is absent and the input isn't standard input, so an
    // option wins over the name.
    const bool sizeFromName = !request.sizeGiven && named &&
                              yuv::SizeFromFileName(request.path, &source->frame.width, &source->frame.height);
    if (sizeFromName) fromName = source->frame.Text();
    if (!request.layoutGiven && named && yuv::PixelFormatFromFileName(request.path, &source->frame.layout))
        fromName += (fromName.empty() ? "" : " ") + std::string(LayoutName(source->frame.layout));
    if (!fromName.empty()) Note(request, name + ": " + fromName + ", from its name");
    if (!request.sizeGiven && !sizeFromName) {
        // Set only when the size is a guess, even if the layout was given. PartialHint uses it
        // later to suggest that a leftover part of a frame may come from that guess.
        source->assumed = source->frame.Text() + " " + LayoutName(source->frame.layout);
        Note(request, name + ": no size given (-s) or in its name; read as " + source->assumed + " frames");
    }
    // Checked last, because size and layout may come from different places and only the pair can
    // be judged: a width of 321 is wrong for uyvy422, whichever of the two was given.
    if (!CheckFrame(source->frame, &error)) return UsageError(error);
    return 0;
}

}  // namespace streams
