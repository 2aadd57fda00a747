// KelCaptureWritePage: a capture's report page (index.html, its thumbnails,
// the noise map and the noise figures) from the capture's frames, the
// converter, the toolkit's block-mean downscalers and PNG writer, and the
// noise measure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>
#include <kelimage/KelCapturePage.h>
#include <kelimage/KelImageCore.h>
#include <kelimage/KelWrite.h>

#include "CaptureInternal.h"
#include "PngPicture.h"

namespace kelcapture_internal {

namespace {

// WritePage's refusal spells this number out in its text, so the two change together.
constexpr int32_t kMostThumbSide = 4096;

// Lets unique_ptr give the toolkit's images back through the toolkit's own function on each return
// path. unique_ptr doesn't call it for a null pointer, so a handle made from Thumbnail's null
// result is harmless.
struct FreeImage {
    void operator()(KelImage* image) const { FreeKelImage(image); }
};
using ImageHandle = std::unique_ptr<KelImage, FreeImage>;

struct CloseDir {
    void operator()(KelWriteDir* dir) const { KelWriteDirClose(dir); }
};

// The size a width x height picture takes fitted into a box of boxWidth x
// boxHeight with its aspect ratio kept and never enlarged (KelFitSize's, for
// a picture larger than the box).
void FitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t* fitWidth, int32_t* fitHeight) {
    // A picture that fits the box is shown as it is, never enlarged; the
    // others take the toolkit's fit (resize --fit).
    if ((width <= boxWidth && height <= boxHeight) ||
        KelFitSize(width, height, boxWidth, boxHeight, fitWidth, fitHeight) != KEL_OK) {
        *fitWidth = width;
        *fitHeight = height;
    }
}

// A thumbnail of `picture`: the block mean into the fit of the box (a
// picture that fits already is its own thumbnail, *out left null).
KelStatus Thumbnail(const KelImage* picture, KelKind kind, int32_t boxWidth, int32_t boxHeight, KelImage** out) {
    *out = nullptr;
    int32_t width = 0, height = 0;
    // FitSize gives back the picture's own size both when it fits the box and when the toolkit's
    // fit fails, so equal sizes mean that there is nothing to shrink. A 1920 x 1080 picture in a
    // 192 x 192 box becomes 192 x 108.
    FitSize(picture->width, picture->height, boxWidth, boxHeight, &width, &height);
    if (width == picture->width && height == picture->height) return KEL_OK;
    return kind == KEL_GREY ? KelResizeMeanGrey(picture, width, height, out)
                            : KelResize(picture, kind, KEL_RESIZE_MEAN, width, height, out);
}

// Text for HTML: the capture's bytes as messages show them (control bytes
// and bytes of no UTF-8 character as \xHH), then &, <, >, " and ' as
// character references.
std::string Html(const std::string& bytes) {
    std::string out;
    // Printable goes first, so what it writes for odd bytes is escaped with the rest. Replacing
    // both kinds of quotes lets the text stand in an attribute as well as between tags.
    for (char c : Printable(bytes)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The length of the UTF-8 sequence at text[i] (a byte of 0x80 or more),
// or 0 where none begins.
size_t Utf8Length(const std::string& text, size_t i) {
    // A lead byte of 0xc2 to 0xdf starts two bytes, 0xe0 to 0xef three, 0xf0 to 0xf4 four, and
    // other values none. The sequence must end within the text and its later bytes must have 10 as
    // their top bits: in c3 a9, 0xa9 & 0xc0 is 0x80, so the length is 2.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    return length;
}

// HTML text of JSON as it is, but for bytes that are not UTF-8, each shown
// as U+FFFD.
std::string HtmlOfJson(const std::string& json) {
    std::string out;
    for (size_t i = 0; i < json.size();) {
        const unsigned char c = static_cast<unsigned char>(json[i]);
        if (c < 0x80) {
            // Quotes stay as they are, since this text goes between tags and not into an
            // attribute.
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                default: out += static_cast<char>(c);
            }
            ++i;
        } else if (const size_t length = Utf8Length(json, i)) {
            out.append(json, i, length);
            i += length;
        } else {
            // These three bytes are U+FFFD in UTF-8. Moving on by one byte only lets a character
            // that starts right after a stray byte come through whole.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// `digits` counts significant digits, and trailing zeros are dropped: Number(2.5, 6) is 2.5, and
// Number(1234567, 4) is 1.235e+06. With 17 digits a double reads back as the same value.
std::string Number(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// `decimals` counts places after the point, with zeros kept, so table columns line up and SVG
// coordinates have no exponent: Fixed(2.5, 3) is 2.500.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The object `kelimage noise --json` prints for these figures (without a
// map file), with its newline.
std::string NoiseJson(const KelCaptureInfo& info, uint64_t skip, const KelNoiseResult& result) {
    // A zero in either half means that no rate is known, and then the "rate" key is left out
    // altogether.
    const bool rate = info.rateNumerator != 0 && info.rateDenominator != 0;
    std::string out = "{\"stream\": " + JsonString(info.name) + ", \"width\": " + std::to_string(info.width) +
                      ", \"height\": " + std::to_string(info.height) + ", \"layout\": \"" + info.layout + "\"" +
                      (rate ? ", \"rate\": {\"numerator\": " + std::to_string(info.rateNumerator) +
                                  ", \"denominator\": " + std::to_string(info.rateDenominator) + "}"
                            : std::string()) +
                      ", \"skip\": " + std::to_string(skip) + ", \"frames\": " + std::to_string(result.frames) +
                      ", \"planes\": [";
    for (int p = 0; p < result.planes; ++p) {
        const KelNoisePlane& pl = result.plane[p];
        const auto where = [&](const KelNoisePixel& at) {
            return "{\"x\": " + std::to_string(at.x) + ", \"y\": " + std::to_string(at.y) +
                   ", \"variance\": " + Number(at.variance, 17) + "}";
        };
        // Nine significant digits bring a float back exactly and 17 a double, so the mean variance
        // is printed to the precision named in "accumulation". The noise and the pixel variances
        // are printed with 17 in both cases.
        out += std::string(p > 0 ? ", " : "") + "{\"plane\": \"" + pl.name + "\", \"width\": " + std::to_string(pl.width) +
               ", \"height\": " + std::to_string(pl.height) + ", \"accumulation\": \"" +
               (pl.single ? "single" : "double") + "\", \"mean_variance\": " +
               Number(pl.meanVariance, pl.single ? 9 : 17) + ", \"noise\": " + Number(pl.noise, 17) +
               ", \"least\": " + where(pl.least) + ", \"most\": " + where(pl.most) + "}";
    }
    return out + "]}\n";
}

// KEL_FROM_DEFAULT leaves the switch for the return below it, which also answers for a value
// outside the enum, so there is a string for any input.
const char* FromText(KelCaptureFrom from) {
    switch (from) {
        case KEL_FROM_REQUEST: return "as given";
        case KEL_FROM_HEADER: return "from the YUV4MPEG2 header";
        case KEL_FROM_NAME: return "from the file's name";
        case KEL_FROM_DEFAULT: break;
    }
    return "the default (nowhere given)";
}

// Any letter but these four ends at "not known".
const char* InterlaceText(char interlace) {
    switch (interlace) {
        case 'p': return "progressive";
        case 't': return "interlaced, top field first";
        case 'b': return "interlaced, bottom field first";
        case 'm': return "mixed";
    }
    return "not known";
}

// Where a frame's luma samples are: the first, the step between two of a
// row, and the bytes from one row to the next.
struct LumaSamples {
    size_t offset = 0, step = 1, rowBytes = 0;
};

// Sample x of row y lies at offset + y * rowBytes + x * step. UYVY stores U Y V Y, so its luma
// starts one byte in and takes every second byte: pixel 3 is byte 1 + 3 * 2 = 7 of its row. YUYV
// and YVYU begin with luma, and the other layouts keep step 1.
LumaSamples LumaOf(const FrameSize& size) {
    lumbrook::yuv::FrameGeometry geometry;
    lumbrook::yuv::GetFrameGeometry(size.layout, size.width, size.height, &geometry);
    LumaSamples luma;
    luma.offset = geometry.plane[0].offset;
    luma.rowBytes = geometry.plane[0].rowBytes;
    switch (size.layout) {
        case PixelFormat::kUyvy422: luma.offset += 1; luma.step = 2; break;
        case PixelFormat::kYuyv422:
        case PixelFormat::kYvyu422: luma.step = 2; break;
        default: break;
    }
    return luma;
}

// Holds one frame's figures, or the means of a run of frames once PlotPoints has thinned them.
// Readers test `change >= 0`, because 0 is a real value: two frames with the same luma.
struct FrameFigures {
    uint64_t number = 0;  // in the capture, from 1
    double lumaMean = 0;
    double change = -1;   // RMS of the luma change from the frame before over sqrt 2; -1 for the first
};

// A pipe's frames kept in an unlinked temporary file, and the capture that
// reads them there.
struct Spooled {
    // The capture reads through the descriptor, so it is closed first.
    ~Spooled() {
        KelCaptureClose(capture);
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    KelCapture* capture = nullptr;
};

// Keeps frames skip ... skip + frames - 1 of `source` (as far as it has
// them) in `spooled`, with their count in *kept.
KelStatus Spool(KelCapture* source, uint64_t skip, uint64_t frames, const KelPageOptions& o, Spooled* spooled,
                uint64_t* kept, KelCaptureReport* report) {
    const FrameSize& size = source->frame();
    const std::string& name = source->name();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelimage-page-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return Failed(report, KEL_CANNOT_WRITE,
                      "can't make a temporary file in " + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno), errno);
    ::unlink(path.data());
    // From here on the descriptor belongs to `spooled`, so the early returns below needn't close
    // it.
    spooled->fd = fd;

    uint64_t passed = 0;
    // The frames passed over aren't stored, so the capture opened below counts from 0 where the
    // source counts from `skip`.
    switch (source->SeekTo(skip, &passed)) {
        case KelCapture::Read::kFrame: break;
        case KelCapture::Read::kEnd:
            return Failed(report, KEL_SHORT_RASTER, name + " holds no whole frame of " + size.Text() + " after passing over " + std::to_string(skip));
        case KelCapture::Read::kError:
            return Failed(report, KEL_CANNOT_READ, "can't read " + name + ": " + source->fault, source->error());
    }
    std::vector<unsigned char> frame;
    uint64_t count = 0;
    KelCapture::Read read = KelCapture::Read::kFrame;
    while (count < frames) {
        if (source->cancel.load(std::memory_order_relaxed)) return Failed(report, KEL_CANCELLED, "cancelled");
        // The first read sizes the buffer, and the later ones reuse it and rely on its holding a
        // whole frame.
        read = count == 0 ? source->ReadNextGrowing(&frame) : source->ReadNext(frame.data());
        if (read != KelCapture::Read::kFrame) break;
        const KelPiece piece = {frame.data(), size.RawBytes()};
        int why = 0;
        if (KelWriteAll(fd, &piece, 1, &why) != KEL_OK)
            return Failed(report, KEL_CANNOT_WRITE, std::string("can't keep the frames in a temporary file: ") + std::strerror(why), why);
        ++count;
    }
    // A read error fails the report even with frames already kept, while a plain end is accepted
    // if at least one frame came. The error is tested first so that it isn't reported as an empty
    // capture.
    if (read == KelCapture::Read::kError)
        return Failed(report, KEL_CANNOT_READ,
                      "can't read " + name + " after " + Plural(skip + count, "frame") + ": " + source->fault, source->error());
    if (count == 0)
        return Failed(report, KEL_SHORT_RASTER, name + " holds no whole frame of " + size.Text() +
                                                    (skip > 0 ? " after passing over " + std::to_string(skip) : std::string()));
    Reporter reporter(o.message, nullptr, o.context);
    if (read == KelCapture::Read::kEnd && source->trailing() > 0)
        reporter.Note("ignored " + std::to_string(source->trailing()) + " trailing bytes");
    // Writing left the descriptor at the end of the file, and the capture about to be opened on it
    // has to start at the first frame.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return Failed(report, KEL_CANNOT_WRITE, std::string("can't read the temporary file again: ") + std::strerror(errno), errno);
    // The file holds bare frames with no header, so the size and layout must be handed over from
    // the source. The source's name goes along, so that messages name the stream and not a
    // temporary file.
    KelCaptureRequest request = KelDefaultCaptureRequest();
    request.width = size.width;
    request.height = size.height;
    request.layout = LayoutName(size.layout);
    request.name = name.c_str();
    // A status other than KEL_OK counts as true here, a form used throughout these functions.
    // *kept is set after this, so it holds a count on success alone.
    if (const KelStatus status = KelCaptureOpenFd(fd, &request, &spooled->capture, nullptr, report)) return status;
    *kept = count;
    return KEL_OK;
}

// At most kMostPoints points of a plot: past that, the means of runs of
// consecutive frames, each at its first frame's number.
constexpr size_t kMostPoints = 1000;

std::vector<FrameFigures> PlotPoints(const std::vector<FrameFigures>& all) {
    if (all.size() <= kMostPoints) return all;
    // Rounding up keeps the points within the limit: 2500 frames give runs of (2500 + 999) / 1000
    // = 3 and so 834 points, the last of them made from a single frame.
    const size_t run = (all.size() + kMostPoints - 1) / kMostPoints;
    std::vector<FrameFigures> points;
    for (size_t start = 0; start < all.size(); start += run) {
        const size_t end = std::min(all.size(), start + run);
        FrameFigures point;
        point.number = all[start].number;
        double luma = 0, change = 0;
        size_t changes = 0;
        for (size_t i = start; i < end; ++i) {
            luma += all[i].lumaMean;
            // The capture's first shown frame has no change, so the mean is taken over the frames
            // that have one; adding its -1 would pull the first point down.
            if (all[i].change >= 0) {
                change += all[i].change;
                ++changes;
            }
        }
        point.lumaMean = luma / static_cast<double>(end - start);
        point.change = changes > 0 ? change / static_cast<double>(changes) : -1;
        points.push_back(point);
    }
    return points;
}

// The plot: each frame's luma mean (left scale) and its change from the
// frame before as a noise estimate (right scale) beside the measured luma
// noise (dashed).
std::string Plot(const std::vector<FrameFigures>& every, bool noise, double measured) {
    // Needs at least one figure, since front() and back() are read below. WritePage sees to it by
    // refusing a capture with no whole frame to show.
    const std::vector<FrameFigures> figures = PlotPoints(every);
    // The margins leave a plot of 960 - 64 - 64 = 832 by 300 - 24 - 44 = 232 units, with the
    // scales' labels at the sides, the captions above and the frame numbers below. The SVG text
    // repeats 960 and 300 as literals, so a new size must be put there too.
    const double width = 960, height = 300, left = 64, right = 64, top = 24, bottom = 44;
    const double plotW = width - left - right, plotH = height - top - bottom;
    // `lo` and `hi` start at the wrong ends of the 8-bit range so that the figures pull them into
    // place.
    double lo = 255, hi = 0, most = noise ? measured : 0;
    for (const FrameFigures& f : figures) {
        lo = std::min(lo, f.lumaMean);
        hi = std::max(hi, f.lumaMean);
        most = std::max(most, f.change);
    }
    // Rounds outwards and adds one code on each side, held to 0 ... 255: means from 100.4 to 103.2
    // give a scale from 99 to 105. The margin keeps the line off the frame and gives a capture of
    // constant brightness a range too.
    lo = std::max(0.0, std::floor(lo) - 1);
    hi = std::min(255.0, std::ceil(hi) + 1);
    // yLuma divides by hi - lo, so the two must differ.
    if (hi <= lo) hi = lo + 1;
    // Leaves 15 per cent of headroom above the largest value. A capture with no noise at all gets
    // a scale of 1, because yNoise divides by `most`. A first frame's -1 has no effect, as the
    // search starts from 0 or the measured noise.
    most = most > 0 ? most * 1.15 : 1;
    const uint64_t first = figures.front().number, last = figures.back().number;
    const double span = last > first ? static_cast<double>(last - first) : 1;
    // Frame numbers are spread evenly over the width, so a point made from a run sits at its first
    // frame. A lone point goes in the middle.
    const auto x = [&](uint64_t n) { return left + (figures.size() > 1 ? plotW * static_cast<double>(n - first) / span : plotW / 2); };
    // SVG's y grows downwards, so the values are turned over: `hi` lands on the top edge, 24, and
    // `lo` on the bottom edge, 24 + 232 = 256.
    const auto yLuma = [&](double v) { return top + plotH * (1 - (v - lo) / (hi - lo)); };
    const auto yNoise = [&](double v) { return top + plotH * (1 - v / most); };

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 960 300\" width=\"960\" height=\"300\" "
                      "role=\"img\" aria-labelledby=\"plot-title plot-desc\">\n"
                      "<title id=\"plot-title\">Luma mean and noise of each frame</title>\n"
                      "<desc id=\"plot-desc\">For frames " + std::to_string(first) + " to " + std::to_string(last) +
                      ": the luma mean from " + Fixed(lo + 1, 0) + " to " + Fixed(hi - 1, 0) +
                      " code values (blue, left scale)" +
                      (noise ? "; each frame's luma change from the frame before over the square root of 2, a noise "
                               "estimate (orange, right scale), and the measured luma noise " + Number(measured, 6) +
                                   " (dashed)"
                             : std::string()) +
                      (figures.size() < every.size() ? "; each point the mean of " +
                                                           std::to_string((every.size() + kMostPoints - 1) / kMostPoints) + " frames"
                                                     : std::string()) +
                      ".</desc>\n"
                      "<rect x=\"0\" y=\"0\" width=\"960\" height=\"300\" fill=\"#ffffff\"/>\n"
                      "<rect x=\"" + Fixed(left, 0) + "\" y=\"" + Fixed(top, 0) + "\" width=\"" + Fixed(plotW, 0) +
                      "\" height=\"" + Fixed(plotH, 0) + "\" fill=\"#f6f8fa\" stroke=\"#888\"/>\n";
    // Five grid lines carry both scales at the same heights. With a luma scale from 99 to 105 the
    // left labels read 105, 103.5, 102, 100.5 and 99.
    for (int t = 0; t <= 4; ++t) {
        const double y = top + plotH * t / 4;
        svg += "<line x1=\"" + Fixed(left, 0) + "\" x2=\"" + Fixed(left + plotW, 0) + "\" y1=\"" + Fixed(y, 1) + "\" y2=\"" +
               Fixed(y, 1) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + Fixed(left - 6, 0) + "\" y=\"" + Fixed(y + 4, 1) + "\" text-anchor=\"end\" fill=\"#1f5fa8\">" +
               Number(hi - (hi - lo) * t / 4, 4) + "</text>\n";
        if (noise)
            svg += "<text x=\"" + Fixed(left + plotW + 6, 0) + "\" y=\"" + Fixed(y + 4, 1) + "\" fill=\"#c0560c\">" +
                   Number(most - most * t / 4, 3) + "</text>\n";
    }
    const int ticks = figures.size() > 1 ? 6 : 1;
    for (int t = 0; t < ticks; ++t) {
        // Six labels at equal steps, each rounded to a whole frame: frames 1 to 100 have a span of
        // 99 and get 1, 21, 41, 60, 80 and 100. x() is given the rounded number, so a label stands
        // exactly under its frame.
        const uint64_t n = ticks == 1 ? first : first + static_cast<uint64_t>(std::llround(span * t / (ticks - 1)));
        svg += "<text x=\"" + Fixed(x(n), 1) + "\" y=\"" + Fixed(top + plotH + 18, 0) + "\" text-anchor=\"middle\">" +
               std::to_string(n) + "</text>\n";
    }
    svg += "<text x=\"" + Fixed(left + plotW / 2, 0) + "\" y=\"" + Fixed(height - 6, 0) + "\" text-anchor=\"middle\">frame</text>\n";
    std::string luma, change;
    for (const FrameFigures& f : figures) {
        luma += Fixed(x(f.number), 2) + "," + Fixed(yLuma(f.lumaMean), 2) + " ";
        // A frame without a change adds no point, so when each point is one frame, the noise line
        // starts at the second.
        if (f.change >= 0) change += Fixed(x(f.number), 2) + "," + Fixed(yNoise(f.change), 2) + " ";
    }
    // A polyline of one point draws nothing, so a lone frame is marked with a circle.
    if (figures.size() == 1)
        svg += "<circle cx=\"" + Fixed(x(first), 2) + "\" cy=\"" + Fixed(yLuma(figures[0].lumaMean), 2) + "\" r=\"4\" fill=\"#1f5fa8\"/>\n";
    svg += "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" points=\"" + luma + "\"/>\n";
    // The estimates and the dashed line share the right scale, so a frame that strays from the
    // measured noise shows at a glance. Both are left out of a page with no measure.
    if (noise) {
        svg += "<polyline fill=\"none\" stroke=\"#c0560c\" stroke-width=\"1.5\" points=\"" + change + "\"/>\n";
        svg += "<line x1=\"" + Fixed(left, 0) + "\" x2=\"" + Fixed(left + plotW, 0) + "\" y1=\"" + Fixed(yNoise(measured), 2) +
               "\" y2=\"" + Fixed(yNoise(measured), 2) + "\" stroke=\"#c0560c\" stroke-dasharray=\"6 4\"/>\n";
    }
    svg += "<text x=\"" + Fixed(left, 0) + "\" y=\"16\" fill=\"#1f5fa8\">luma mean (code values)</text>\n";
    if (noise)
        svg += "<text x=\"" + Fixed(left + plotW, 0) + "\" y=\"16\" text-anchor=\"end\" fill=\"#c0560c\">noise estimate; dashed: measured " +
               Number(measured, 6) + "</text>\n";
    return svg + "</svg>\n";
}

// Written into the page's head, so the page needs no style file beside it. `pixelated` keeps the
// browser from smoothing a picture it scales, and the map's max-width lets a wide one shrink to
// the page.
const char* const kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff;max-width:1000px}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em}"
    "table{border-collapse:collapse}th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".sheet{display:flex;flex-wrap:wrap;gap:6px}.sheet figure{margin:0;text-align:center;font-size:.8em}"
    ".sheet img{display:block;border:1px solid #999;image-rendering:pixelated}"
    "pre{background:#f6f8fa;padding:.6em;white-space:pre-wrap;word-break:break-all}"
    "img.map{border:1px solid #999;max-width:100%;image-rendering:pixelated}";

// Gathers what WritePage finds out, for Html to print at the end. `figures` has a record for each
// frame shown and `thumbs` one for every `every`th of them; `json`, `map` and the measured figures
// in `result` are there when `noise` is true.
struct Page {
    KelCaptureInfo info;
    Colour colour;
    uint64_t skip = 0, every = 1;
    std::vector<FrameFigures> figures;
    struct Thumb {
        std::string file;
        int32_t width, height;
    };
    std::vector<std::pair<uint64_t, Thumb>> thumbs;  // by frame number
    int32_t thumbWidth = 0, thumbHeight = 0;
    bool noise = false;
    KelNoiseResult result;
    std::string json;
    std::string map;
};

// "2nd", "3rd", "11th", "21st".
std::string Ordinal(uint64_t n) {
    // Numbers ending in 11, 12 or 13 take "th" whatever their last digit, so the last two digits
    // are tested first: 21 gives 21st, but 111 gives 111th.
    const uint64_t tens = n % 100, ones = n % 10;
    const char* suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

// The thumbnails' colour rule in words.
std::string ColourText(const Colour& colour) {
    namespace yuv = lumbrook::yuv;
    // The exact formula is named alone, without a range or chroma rule. Below, a matrix that is
    // neither BT.601 nor BT.709 reads as BT.2020, so a new one in the enum needs a branch of its
    // own.
    if (colour.matrix == yuv::Matrix::kExact) return "the converter's exact formula";
    const std::string name = colour.matrix == yuv::Matrix::kBt601 ? "BT.601" : colour.matrix == yuv::Matrix::kBt709 ? "BT.709" : "BT.2020";
    std::string text = "the " + name + " matrix, " + yuv::RangeName(colour.range) + " range";
    if (colour.chroma == yuv::Chroma::kLinear) text += ", linear chroma";
    return text;
}

// Both strings go in as HTML and aren't escaped here, so a caller must pass text from the capture
// through Html first, as the layout's row does. That is also what lets &times; through.
std::string Row(const std::string& head, const std::string& value) {
    return "<tr><th scope=\"row\">" + head + "</th><td>" + value + "</td></tr>\n";
}

std::string Html(const Page& p) {
    const KelCaptureInfo& i = p.info;
    const std::string name = Html(i.name);
    const uint64_t shown = p.figures.size();
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>" + name + " - kelimage report</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    h += "<h1>" + name + "</h1>\n<h2>The capture</h2>\n<table>\n<caption>What the capture is</caption>\n";
    h += Row("Size", std::to_string(i.width) + " &times; " + std::to_string(i.height) + " pixels, " + FromText(i.sizeFrom));
    h += Row("Layout", Html(i.layout) + ", " + FromText(i.layoutFrom) + (i.channels == 1 ? " (grey pictures)" : ""));
    h += Row("Stream", i.y4m ? "YUV4MPEG2" : "raw frames");
    // The denominator is divided by, so it is tested as well as the numerator. A rate of
    // 30000/1001 reads "30000/1001 = 29.97 frames a second".
    if (i.rateNumerator != 0 && i.rateDenominator != 0)
        h += Row("Rate", std::to_string(i.rateNumerator) + "/" + std::to_string(i.rateDenominator) + " = " +
                             Number(static_cast<double>(i.rateNumerator) / i.rateDenominator, 6) + " frames a second");
    else
        h += Row("Rate", "not known");
    h += Row("Interlace", InterlaceText(i.interlace));
    // A negative count stands for a length that can't be known.
    h += Row("Frames", i.frames >= 0 ? std::to_string(i.frames) + " whole frames of " + std::to_string(i.frameBytes) + " bytes"
                                     : "not known (read from a pipe)");
    if (i.trailingBytes > 0) h += Row("After the last frame", std::to_string(i.trailingBytes) + " bytes, not a frame");
    // Frames are numbered from 1 on the page and `skip` counts from 0: with 10 passed over and 5
    // shown, this reads "frames 11 to 15".
    h += Row("Shown", "frames " + std::to_string(p.skip + 1) + " to " + std::to_string(p.skip + shown) +
                          " (" + Plural(shown, "frame") + "), converted by " + ColourText(p.colour));
    h += "</table>\n";

    h += "<h2>Contact sheet</h2>\n<p>";
    if (p.every > 1)
        h += "Every " + Ordinal(p.every) + " frame of the " + std::to_string(shown) + ": " + Plural(p.thumbs.size(), "thumbnail") + ".";
    else
        h += "Every frame: " + Plural(p.thumbs.size(), "thumbnail") + ".";
    h += " Each is the frame's block mean fitted into " + std::to_string(p.thumbWidth) + " &times; " +
         std::to_string(p.thumbHeight) + " pixels.</p>\n<div class=\"sheet\">\n";
    // Giving each picture its size lets the browser lay out the sheet before the files have
    // loaded. The alternative text and the caption use the frame's number in the capture, the same
    // as in the tables.
    for (const auto& thumb : p.thumbs)
        h += "<figure><img src=\"" + thumb.second.file + "\" width=\"" + std::to_string(thumb.second.width) + "\" height=\"" +
             std::to_string(thumb.second.height) + "\" alt=\"frame " + std::to_string(thumb.first) + "\"><figcaption>" +
             std::to_string(thumb.first) + "</figcaption></figure>\n";
    h += "</div>\n";

    // Plane 0 is the luma. Without a measure, 0 is passed in its place and Plot ignores it.
    h += "<h2>Each frame</h2>\n" + Plot(p.figures, p.noise, p.noise ? p.result.plane[0].noise : 0);
    h += "<details><summary>The figures of each frame</summary>\n<table>\n<caption>Luma mean and noise estimate of each frame</caption>\n"
         "<tr><th scope=\"col\">Frame</th><th scope=\"col\">Luma mean</th><th scope=\"col\">Change from the frame before / &radic;2</th></tr>\n";
    // Lists each frame, even where the plot shows means of runs. A dash stands for the change that
    // the first frame doesn't have.
    for (const FrameFigures& f : p.figures)
        h += "<tr><td class=\"n\">" + std::to_string(f.number) + "</td><td class=\"n\">" + Fixed(f.lumaMean, 3) +
             "</td><td class=\"n\">" + (f.change >= 0 ? Fixed(f.change, 4) : std::string("&ndash;")) + "</td></tr>\n";
    h += "</table>\n</details>\n";

    h += "<h2>Noise</h2>\n";
    // False for a page of one frame alone: from two frames up WritePage measures the noise, and it
    // returns without a page if that fails.
    if (!p.noise) {
        h += "<p>The noise needs at least 2 frames; this page shows one.</p>\n";
    } else {
        const KelNoiseResult& r = p.result;
        h += "<p>The temporal noise of " + Plural(r.frames, "frame") + ": each pixel's variance over time, its mean over the plane, "
             "and its square root, as <code>kelimage noise</code> measures it.</p>\n<table>\n<caption>Noise of each plane</caption>\n"
             "<tr><th scope=\"col\">Plane</th><th scope=\"col\">Size</th><th scope=\"col\">Mean variance</th><th scope=\"col\">Noise</th>"
             "<th scope=\"col\">Least (x, y)</th><th scope=\"col\">Most (x, y)</th></tr>\n";
        // Least and most are given in the plane's own coordinates, so those of a subsampled chroma
        // plane don't match luma positions.
        for (int k = 0; k < r.planes; ++k) {
            const KelNoisePlane& pl = r.plane[k];
            h += "<tr><td>" + std::string(1, pl.name) + "</td><td>" + std::to_string(pl.width) + " &times; " +
                 std::to_string(pl.height) + "</td><td class=\"n\">" + Number(pl.meanVariance, 6) + "</td><td class=\"n\">" +
                 Number(pl.noise, 6) + "</td><td class=\"n\">" + Number(pl.least.variance, 6) + " at (" + std::to_string(pl.least.x) +
                 ", " + std::to_string(pl.least.y) + ")</td><td class=\"n\">" + Number(pl.most.variance, 6) + " at (" +
                 std::to_string(pl.most.x) + ", " + std::to_string(pl.most.y) + ")</td></tr>\n";
        }
        h += "</table>\n<h3>Noise map</h3>\n<p>Each luma pixel's temporal standard deviation, white for the noisiest, " +
             Number(r.mapWhite, 6) + " code values; black for a steady pixel.</p>\n";
        h += "<img class=\"map\" src=\"" + p.map + "\" width=\"" + std::to_string(r.plane[0].width) + "\" height=\"" +
             std::to_string(r.plane[0].height) + "\" alt=\"Noise map of the luma plane, " + std::to_string(r.plane[0].width) +
             " by " + std::to_string(r.plane[0].height) + " pixels; white is a temporal standard deviation of " +
             Number(r.mapWhite, 6) + "\">\n";
        // The same string goes into noise.json, so the page and the file agree but for the bytes
        // that HtmlOfJson replaces.
        h += "<h3>Figures</h3>\n<p>As <code>kelimage noise --json</code> prints them (also in "
             "<a href=\"noise.json\">noise.json</a>):</p>\n<pre id=\"noise-json\">" + HtmlOfJson(p.json) + "</pre>\n";
    }
    h += "<p><small>Made by kelimage " + std::string(KelCaptureVersion()) + ".</small></p>\n</body>\n</html>\n";
    return h;
}

// The place comes from `dir`; `folder` serves the message alone. The whole file goes to the writer
// as one piece.
KelStatus WriteFile(KelWriteDir* dir, const std::string& folder, const std::string& name, const void* bytes, size_t size,
                    KelCaptureReport* report) {
    const KelPiece piece = {bytes, size};
    int why = 0;
    if (KelWriteDirFile(dir, name.c_str(), &piece, 1, &why) == KEL_OK) return KEL_OK;
    return Failed(report, KEL_CANNOT_WRITE, "cannot write " + folder + "/" + name + ": " + std::strerror(why), why);
}

KelStatus WritePng(KelWriteDir* dir, const std::string& folder, const std::string& name, const KelImage* picture, KelKind kind,
                   KelCaptureReport* report) {
    EncodedPng png;
    std::string error;
    // EncodePng is told no row length, so the picture's rows must be packed. A failure here
    // carries the encoder's reason and no errno. `png` owns the bytes until this function returns,
    // by which time WriteFile is done with them.
    if (!EncodePng(picture->data, picture->width, picture->height, kind, 6, &png, &error))
        return Failed(report, KEL_CANNOT_WRITE, "cannot make " + folder + "/" + name + ": " + error);
    return WriteFile(dir, folder, name, png.bytes, png.size, report);
}

KelStatus MakeDirectory(const std::string& folder, KelCaptureReport* report) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder is accepted as one.
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return KEL_OK;
        return Failed(report, KEL_BAD_ARGUMENT, "the report's folder " + Printable(folder) + " is a file");
    }
    // mkdir makes the last folder of the path alone, so its parent must exist. EEXIST counts as
    // success, since another process may make the folder between the stat and this call.
    if (::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) return KEL_OK;
    return Failed(report, KEL_CANNOT_WRITE, "cannot make the folder " + Printable(folder) + ": " + std::strerror(errno), errno);
}

// Checks the options, finds a capture whose frames can be read twice, goes through the frames for
// figures and thumbnails, measures the noise, and writes index.html last, so that the page isn't
// written unless the files it refers to have been.
KelStatus WritePage(KelCapture* capture, const std::string& folder, const KelPageOptions& o, KelPageSummary* summary,
                    KelCaptureReport* report) {
    // The refusals come before a pipe is read or a folder made, so a bad option costs no frames
    // and leaves nothing on disk.
    if (!HavePng())
        return Failed(report, KEL_NOT_BUILT, "the report's pictures are PNG, and this library was built without libspng");
    if (o.thumbWidth < 1 || o.thumbHeight < 1 || o.thumbWidth > kMostThumbSide || o.thumbHeight > kMostThumbSide)
        return Failed(report, KEL_BAD_ARGUMENT, "a thumbnail box must be from 1 x 1 to 4096 x 4096 pixels");
    if (o.skip > INT64_MAX / 2) return Failed(report, KEL_BAD_ARGUMENT, "too many frames to pass over");
    if (o.frames == 0) return Failed(report, KEL_BAD_ARGUMENT, "a report of no frames");
    Colour colour;
    std::string reason;
    if (lumbrook::yuv::IsDeep(capture->frame().layout))
        return Failed(report, KEL_BAD_ARGUMENT,
                      "a report (its noise) takes 8-bit codes; " + capture->name() + " holds " +
                          std::to_string(lumbrook::yuv::BitDepth(capture->frame().layout)) + "-bit " +
                          LayoutName(capture->frame().layout) + " frames");
    if (!ParseColourRule(*capture, o.colour, &colour, &reason)) return Failed(report, KEL_BAD_ARGUMENT, reason);

    Page page;
    std::memset(&page.info, 0, sizeof page.info);
    page.info.structSize = sizeof page.info;
    // Describes the capture that was given, even if the frames are read from a spool later: a
    // spool gets its size and layout by request and couldn't tell that they came from a header or
    // a file's name.
    if (const KelStatus status = KelCaptureDescribe(capture, &page.info)) return Failed(report, status, "the capture cannot be described");
    page.colour = colour;
    page.skip = o.skip;
    const FrameSize& size = capture->frame();
    const std::string& name = capture->name();
    const uint64_t wanted = o.frames;

    // The frames come from a capture that can seek: this one, or a pipe's
    // kept in a temporary file.
    Spooled spooled;
    KelCapture* work = capture;
    // `base` is the index in `work` of the first frame shown: o.skip in the capture itself, 0 in a
    // spool, which begins with that frame. Numbers on the page are made from o.skip in both cases,
    // so a file and a pipe of the same frames agree.
    uint64_t base = o.skip, count = 0;
    if (capture->seekable()) {
        const uint64_t whole = capture->FramesFrom(o.skip);
        if (whole == 0)
            return Failed(report, KEL_SHORT_RASTER, name + " holds no whole frame of " + size.Text() +
                                                        (o.skip > 0 ? " after passing over " + std::to_string(o.skip) : std::string()));
        count = std::min(whole, wanted);
        // Trailing bytes are worth a note when the report runs to the last whole frame; a report
        // that stops sooner doesn't reach them. For a pipe, Spool gives the note.
        if (capture->trailing() > 0 && count == whole && o.message != nullptr) {
            Reporter reporter(o.message, nullptr, o.context);
            reporter.Note("ignored " + std::to_string(capture->trailing()) + " trailing bytes");
        }
    } else {
        if (const KelStatus status = Spool(capture, o.skip, wanted, o, &spooled, &count, report)) return status;
        work = spooled.capture;
        base = 0;
    }
    // Made once the capture is known to have a frame, so a capture refused as empty leaves no new
    // folder behind.
    if (const KelStatus status = MakeDirectory(folder, report)) return status;
    KelWriteDir* opened = nullptr;
    int why = 0;
    if (KelWriteDirOpen(folder.c_str(), o.writeFlags, &opened, &why) != KEL_OK)
        return Failed(report, KEL_NO_MEMORY, "not enough memory to write " + Printable(folder), why);
    const std::unique_ptr<KelWriteDir, CloseDir> dir(opened);

    // An explicit step wins over the limit `most`. Otherwise the step is rounded up to keep within
    // it: 100 frames with at most 24 thumbnails give (100 + 23) / 24 = 5, so 20 pictures. A limit
    // of 0 means none, and each frame gets a thumbnail.
    page.every = o.every > 0 ? o.every : o.most > 0 && count > o.most ? (count + o.most - 1) / o.most : 1;
    page.thumbWidth = o.thumbWidth;
    page.thumbHeight = o.thumbHeight;
    const KelKind kind = size.Channels() == 1 ? KEL_GREY : KEL_COLOUR;
    KelImage* allocated = nullptr;
    if (KelAllocImage(kind, size.width, size.height, &allocated) != KEL_OK)
        return Failed(report, KEL_NO_MEMORY, "not enough memory for a picture of " + size.Text(), ENOMEM);
    // This picture and the two buffers below serve all the frames in turn, so the pixel memory
    // doesn't grow with their number.
    const ImageHandle picture(allocated);
    std::vector<unsigned char> raw(size.RawBytes());
    // Holds the luma of the frame before, packed one byte to a pixel whatever the layout; that is
    // why the loop runs a separate index `i` beside the row and column.
    std::vector<unsigned char> before(size.Pixels());
    const LumaSamples luma = LumaOf(size);
    const double pixels = static_cast<double>(size.Pixels());

    for (uint64_t f = 0; f < count; ++f) {
        // A spool is a capture with a flag of its own, while the caller holds the one it passed
        // in, so both flags are looked at.
        if (capture->cancel.load(std::memory_order_relaxed) || work->cancel.load(std::memory_order_relaxed))
            return Failed(report, KEL_CANCELLED, "cancelled");
        bool got = false;
        KelCaptureReport failure;
        if (KelCaptureReadFrame(work, base + f, raw.data(), raw.size(), &got, &failure) != KEL_OK)
            return Failed(report, KEL_CANNOT_READ, failure.reason, failure.savedErrno);
        // Success without a frame means that the capture ended before the count taken earlier.
        if (!got) return Failed(report, KEL_CANNOT_READ, "can't read " + name + " again: it changed while it was read");
        FrameFigures figures;
        figures.number = o.skip + f + 1;
        // Summed in whole numbers, so the mean is rounded just once, in the division.
        uint64_t sum = 0;
        double squares = 0;
        size_t i = 0;
        for (int y = 0; y < size.height; ++y) {
            const unsigned char* row = raw.data() + luma.offset + static_cast<size_t>(y) * luma.rowBytes;
            for (int x = 0; x < size.width; ++x, ++i) {
                const unsigned char sample = row[static_cast<size_t>(x) * luma.step];
                sum += sample;
                // For the first frame `before` is still all zeros; the sum made from it is
                // dropped, because `change` is set from the second frame on.
                const double d = static_cast<double>(sample) - before[i];
                squares += d * d;
                before[i] = sample;
            }
        }
        figures.lumaMean = static_cast<double>(sum) / pixels;
        // The difference of two frames with independent noise has twice the variance of one, hence
        // the division by 2. If each sample moves by 4 codes, the mean square is 16, half of it 8
        // and the change about 2.83. Motion or a change of light counts too, so this is an
        // estimate.
        if (f > 0) figures.change = std::sqrt(squares / pixels / 2);
        page.figures.push_back(figures);

        // The figures come from each frame, the pictures from the first and then every `every`th.
        // The test stands after the luma loop because `before` must be kept up to date even for
        // frames without a thumbnail.
        if (f % page.every != 0) continue;
        ConvertFrame(size, colour, raw.data(), picture->data);
        KelImage* small = nullptr;
        if (Thumbnail(picture.get(), kind, o.thumbWidth, o.thumbHeight, &small) != KEL_OK)
            return Failed(report, KEL_NO_MEMORY, "not enough memory for a thumbnail", ENOMEM);
        const ImageHandle thumb(small);
        char file[40];
        // Named by the frame's number in the capture with at least four digits: frame 7 is
        // frame_0007.png and frame 12345 keeps all five. The longest name takes 6 + 20 + 4
        // characters, which fits the 40 bytes.
        std::snprintf(file, sizeof file, "frame_%04" PRIu64 ".png", figures.number);
        // A null thumbnail means that the picture fits the box already, and the full picture is
        // written in its place.
        if (const KelStatus status = WritePng(dir.get(), folder, file, thumb ? thumb.get() : picture.get(), kind, report))
            return status;
        const KelImage* shown = thumb ? thumb.get() : picture.get();
        page.thumbs.emplace_back(figures.number, Page::Thumb{file, shown->width, shown->height});
    }

    std::memset(&page.result, 0, sizeof page.result);
    // KelCaptureNoise refuses a result whose structSize doesn't reach its map, so the size is set
    // before the call.
    page.result.structSize = sizeof page.result;
    if (count >= 2) {
        KelNoiseOptions noise = KelDefaultNoiseOptions();
        // Counted in `work`, so it is `base` and not o.skip: a spool has already left those frames
        // out.
        noise.skip = base;
        noise.frames = count;
        noise.map = true;
        if (const KelStatus status = KelCaptureNoise(work, &noise, &page.result, report)) return status;
        // The handle takes the map over, so it is freed whether or not the write succeeds, and the
        // pointer is cleared so that `page` doesn't keep one to a freed image.
        const ImageHandle map(page.result.map);
        page.result.map = nullptr;
        page.noise = true;
        page.map = "noise.png";
        if (const KelStatus status = WritePng(dir.get(), folder, page.map, map.get(), KEL_GREY, report)) return status;
        // Gives o.skip and not `base`, so the JSON tells the position in the capture even when a
        // spool was measured.
        page.json = NoiseJson(page.info, o.skip, page.result);
        if (const KelStatus status = WriteFile(dir.get(), folder, "noise.json", page.json.data(), page.json.size(), report))
            return status;
    }
    const std::string html = Html(page);
    if (const KelStatus status = WriteFile(dir.get(), folder, "index.html", html.data(), html.size(), report)) return status;
    if (summary != nullptr) {
        KelPageSummary s;
        std::memset(&s, 0, sizeof s);
        // The caller's own size goes into the record, so the copy below doesn't change it. The
        // summary is filled on success alone, and a shorter record gets just as many bytes as it
        // has room for.
        s.structSize = summary->structSize;
        s.frames = count;
        s.thumbnails = page.thumbs.size();
        s.every = page.every;
        s.noise = page.noise;
        std::memcpy(summary, &s, std::min(summary->structSize, sizeof s));
    }
    return KEL_OK;
}

}  // namespace

}  // namespace kelcapture_internal

KelStatus KelCaptureWritePage(KelCapture* capture, const char* directory, const KelPageOptions* options,
                              KelPageSummary* summary, KelCaptureReport* report) try {
    using kelcapture_internal::Failed;
    if (capture == nullptr || directory == nullptr || *directory == '\0')
        return Failed(report, KEL_BAD_ARGUMENT, "a null capture or folder");
    if (summary != nullptr && (summary->structSize < sizeof(size_t) || summary->structSize > sizeof(KelPageSummary)))
        return Failed(report, KEL_BAD_STRUCT_SIZE, "a summary of a size this library cannot fill");
    KelPageOptions given = KelDefaultPageOptions();
    if (options != nullptr) {
        // The record must at least hold its size field and be no longer than the one known here.
        // Fields past the end of a shorter record keep their defaults.
        if (options->structSize < sizeof(size_t) || options->structSize > sizeof given)
            return Failed(report, KEL_BAD_STRUCT_SIZE, "options of a size this library cannot read");
        std::memcpy(&given, options, std::min(options->structSize, sizeof given));
        // The copy brought in the caller's size, but `given` is a full record, with defaults where
        // the caller's ended.
        given.structSize = sizeof given;
    }
    if (capture->cancel.load(std::memory_order_relaxed)) return Failed(report, KEL_CANCELLED, "cancelled");
    // Running out of memory is caught here to name the capture. If building that message fails as
    // well, the function's own handler takes the exception.
    try {
        return kelcapture_internal::WritePage(capture, directory, given, summary, report);
    } catch (const std::bad_alloc&) {
        return Failed(report, KEL_NO_MEMORY, "not enough memory for the report of " + capture->name(), ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}
