/*
 * Computes temporal noise from 8-bit frames in two ways that accumulate with the same rounding. A
 * Measure is built with one plane description and one sample stride per plane; pass 1 sums pixels
 * into means, pass 2 walks the same samples to sum squared deviations, and End turns those sums
 * into variances that NoiseMap can draw. The frame count from pass 1 is the divisor throughout, so
 * both passes must see the same frames. The meter works apart from Measure on a caller's store of
 * ten luma slots, which MeterFrames fills and averages and MeterNoise reduces to one figure;
 * RunMeter supplies the file and the store.
 */
#include "NoiseMeasure.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

namespace lumbrook {
namespace noise {

Measure::Measure(int width, int height, Layout layout, bool chroma)
    : Measure(width, height, layout == Layout::kUyvy ? yuv::PixelFormat::kUyvy422 : yuv::PixelFormat::kYuyv422, chroma) {}

Measure::Measure(int width, int height, yuv::PixelFormat format, bool chroma) {
    using yuv::PixelFormat;
    // Rounded up, so an odd width keeps the chroma sample of its last, half-used pair: 5 gives 2 +
    // 1 = 3.
    const int halfWidth = width / 2 + width % 2;
    const int halfHeight = height / 2 + height % 2;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (format) {
        case PixelFormat::kUyvy422:
        case PixelFormat::kYuyv422:
        case PixelFormat::kYvyu422: {
            // Byte of Y left, U and V in a group of four.
            const size_t yByte = format == PixelFormat::kUyvy422 ? 1 : 0;
            const size_t uByte = format == PixelFormat::kUyvy422 ? 0 : format == PixelFormat::kYuyv422 ? 1 : 3;
            const size_t vByte = format == PixelFormat::kUyvy422 ? 2 : format == PixelFormat::kYuyv422 ? 3 : 1;
            // A row of an odd width ends in its last pair's second Y, which is
            // padding: passed over.
            const size_t padding = static_cast<size_t>(width % 2) * 2;
            // At width 5 a packed row is 3 groups, 12 bytes: five Y steps of 2 cover 10 and the
            // skip of 2 reaches the next row, while three chroma steps of 4 cover 12 with no skip.
            AddPlanes({width, halfWidth, halfWidth}, {height, height, height},
                      {{yByte, 2, padding}, {uByte, 4}, {vByte, 4}}, chroma ? 3 : 1);
            break;
        }
        case PixelFormat::kYuv420p:
        case PixelFormat::kYuv422p:
        case PixelFormat::kYuv444p: {
            const bool full = format == PixelFormat::kYuv444p;
            const int cw = full ? width : halfWidth;
            const int ch = format == PixelFormat::kYuv420p ? halfHeight : height;
            const size_t chromaSamples = static_cast<size_t>(cw) * static_cast<size_t>(ch);
            // The planes lie end to end. A 4 x 2 frame in 4:2:0 has Y at 0, U at 8 and V at 8 + 2
            // = 10.
            AddPlanes({width, cw, cw}, {height, ch, ch}, {{0, 1}, {pixels, 1}, {pixels + chromaSamples, 1}}, chroma ? 3 : 1);
            break;
        }
        case PixelFormat::kNv12:
        case PixelFormat::kNv21:
        case PixelFormat::kNv16: {
            const int ch = format == PixelFormat::kNv16 ? height : halfHeight;
            // U and V share one interleaved plane, so both step by 2 and only their starting byte,
            // 0 or 1, differs between the two orders.
            const size_t u = format == PixelFormat::kNv21 ? 1 : 0;
            AddPlanes({width, halfWidth, halfWidth}, {height, ch, ch}, {{0, 1}, {pixels + u, 2}, {pixels + 1 - u, 2}}, chroma ? 3 : 1);
            break;
        }
        case PixelFormat::kGray:
            AddPlanes({width, 0, 0}, {height, 0, 0}, {{0, 1}, {0, 1}, {0, 1}}, 1);
            break;
        default:  // layouts of more than 8 bits: no planes (their callers refuse them)
            break;
    }
}

// Uses only the first count entries of the three arrays, so a luma-only caller's chroma values are
// never read. The vectors filled here share one index per plane, which the passes rely on.
void Measure::AddPlanes(const int (&widths)[3], const int (&heights)[3], const Samples (&samples)[3], size_t count) {
    planes_.resize(count);
    const char names[] = {'Y', 'U', 'V'};
    for (size_t p = 0; p < count; ++p) {
        planes_[p].name = names[p];
        planes_[p].width = widths[p];
        planes_[p].height = heights[p];
        samples_.push_back(samples[p]);
    }
    means_.resize(count);
    floatTotals_.assign(count, 0.0f);
    doubleTotals_.assign(count, 0.0);
}

bool Measure::AddToMeans(const unsigned char* frame) {
    // frames_ stays 0 until a whole frame has been summed, so this allocation belongs to the first
    // frame alone.
    if (frames_ == 0) {
        try {
            for (size_t p = 0; p < planes_.size(); ++p) means_[p].assign(planes_[p].Pixels(), 0.0f);
        } catch (const std::bad_alloc&) {
            means_.assign(planes_.size(), {});
            return false;
        }
    }
    for (size_t p = 0; p < planes_.size(); ++p) {
        float* sum = means_[p].data();
        const unsigned char* s = frame + samples_[p].offset;
        const size_t step = samples_[p].step;
        const size_t n = planes_[p].Pixels(), w = static_cast<size_t>(planes_[p].width);
        // After a row's last step, rowSkip moves s to the next row's first sample. The float sums
        // of 8-bit samples are whole numbers, exact up to 16777216, so rounding cannot begin
        // before 65793 frames (65793 * 255 = 16777215).
        for (size_t row = 0; row < n; row += w, s += samples_[p].rowSkip)
            for (size_t i = row; i < row + w; ++i, s += step) sum[i] = static_cast<float>(static_cast<double>(sum[i]) + *s);
    }
    ++frames_;
    return true;
}

bool Measure::EndMeans() {
    for (size_t p = 0; p < planes_.size(); ++p) {
        PlaneFigures& plane = planes_[p];
        // Divides in place, turning sums into means, so this must run once only, after the last
        // AddToMeans.
        for (float& m : means_[p]) m = static_cast<float>(static_cast<double>(m) / static_cast<double>(frames_));
        try {
            plane.variance.assign(plane.Pixels(), 0.0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Decided per plane, before pass 2 picks its accumulator: 320 x 240 luma over ten frames
        // is exactly 768000 and stays float, an eleventh frame makes 844800 and a double, while
        // its 160 x 240 chroma planes stay float up to twenty frames.
        plane.singleTotal = frames_ * plane.Pixels() <= kMeterSamples;
    }
    return true;
}

void Measure::AddDeviations(const unsigned char* frame) {
    for (size_t p = 0; p < planes_.size(); ++p) {
        PlaneFigures& plane = planes_[p];
        const float* mean = means_[p].data();
        // Until End divides it, variance holds sums of squares. Samples 10 and 13 have mean 11.5
        // and add 2.25 each, 4.5 in all, which End makes 2.25.
        double* squares = plane.variance.data();
        const unsigned char* s = frame + samples_[p].offset;
        const size_t step = samples_[p].step;
        const size_t n = plane.Pixels(), w = static_cast<size_t>(plane.width), skip = samples_[p].rowSkip;
        if (plane.singleTotal) {
            float total = floatTotals_[p];
            for (size_t row = 0; row < n; row += w, s += skip) {
                for (size_t i = row; i < row + w; ++i, s += step) {
                    const double d = static_cast<double>(*s) - mean[i];
                    const double dd = d * d;
                    // Rounding at each addition makes the result depend on the order of the
                    // samples, so reordering or splitting this loop can change the last digits.
                    total = static_cast<float>(static_cast<double>(total) + dd);
                    squares[i] += dd;
                }
            }
            floatTotals_[p] = total;
        } else {
            double total = doubleTotals_[p];
            for (size_t row = 0; row < n; row += w, s += skip) {
                for (size_t i = row; i < row + w; ++i, s += step) {
                    const double d = static_cast<double>(*s) - mean[i];
                    const double dd = d * d;
                    total += dd;
                    squares[i] += dd;
                }
            }
            doubleTotals_[p] = total;
        }
    }
}

void Measure::End() {
    for (size_t p = 0; p < planes_.size(); ++p) {
        PlaneFigures& plane = planes_[p];
        const double terms = static_cast<double>(frames_) * static_cast<double>(plane.Pixels());
        plane.meanVariance = plane.singleTotal ? static_cast<float>(static_cast<double>(floatTotals_[p]) / terms)
                                               : doubleTotals_[p] / terms;
        std::vector<double>& v = plane.variance;
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] /= static_cast<double>(frames_);
            // v[i] is divided first, and least and most never lie beyond i, so both sides are
            // already variances. Strict comparisons keep the first pixel on a tie: 4, 1, 1, 4
            // gives least 1 and most 0.
            if (v[i] < v[plane.least]) plane.least = i;
            if (v[i] > v[plane.most]) plane.most = i;
        }
    }
}

bool NoiseMap(const PlaneFigures& plane, std::vector<unsigned char>* grey, double* white) {
    const std::vector<double>& variance = plane.variance;
    double largest = 0;
    for (double v : variance) largest = std::max(largest, std::sqrt(v));
    *white = largest;
    try {
        grey->assign(variance.size(), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A steady plane would divide 0 by 0, so it keeps its zeros. Otherwise adding 0.5 before
    // truncation rounds: variances 1 and 4 have deviations 1 and 2, giving 128 and 255.
    if (largest > 0)
        for (size_t i = 0; i < variance.size(); ++i)
            (*grey)[i] = static_cast<unsigned char>(std::sqrt(variance[i]) / largest * 255 + 0.5);
    return true;
}

std::string MeterText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

namespace {

// The text is a temporary that ends with this call, so a sink that keeps the line must copy it.
void GiveNumber(LineSink sink, void* context, double value) { sink(context, MeterText(value).c_str()); }

}  // namespace

bool MeterFrames(FILE* stream, unsigned char* frame, const MeterStore& store, LineSink sink, void* context,
                 int* savedErrno) {
    if (savedErrno != nullptr) *savedErrno = 0;
    int k = 0;
    // Cleared so that an errno reported below is not left over from an earlier call.
    errno = 0;
    // The read comes before the count test: with ten frames stored, one more
    // frame is read and left unused.
    while (std::fread(frame, kMeterFrameBytes, 1, stream) == 1 && k < kMeterFrames) {
        float* slot = store.luma + static_cast<size_t>(k) * kMeterPixels;
        // Luma is the odd byte of each UYVY pair.
        for (int i = 0; i < kMeterPixels; ++i) slot[i] = frame[2 * i + 1];
        sink(context, std::to_string(k).c_str());
        ++k;
        // All ten slots and the divisor 10, also before ten frames are in.
        for (int i = 0; i < kMeterPixels; ++i) {
            // With a store that started at zero, a first frame of 50 gives a mean of 5, and the
            // mean reaches 50 only after ten such frames.
            float sum = 0;
            for (int f = 0; f < kMeterFrames; ++f)
                sum = static_cast<float>(static_cast<double>(sum) + store.luma[static_cast<size_t>(f) * kMeterPixels + i]);
            store.mean[i] = static_cast<float>(static_cast<double>(sum) / 10);
        }
        for (int i = 0; i < 5; ++i) GiveNumber(sink, context, store.mean[i]);
    }
    // An error after at least one frame still counts as success, as does an empty stream without
    // an error; a partial last frame is dropped.
    if (k == 0 && std::ferror(stream)) {
        if (savedErrno != nullptr) *savedErrno = errno;
        return false;
    }
    return true;
}

// Runs over all ten slots, filled or not. In a zeroed store, one frame of 50 has mean 5, so a
// pixel adds 45 squared once and 5 squared nine times: 2250 over ten samples, or 225.
float MeterNoise(const MeterStore& store) {
    float total = 0;
    for (int f = 0; f < kMeterFrames; ++f) {
        const float* slot = store.luma + static_cast<size_t>(f) * kMeterPixels;
        for (int i = 0; i < kMeterPixels; ++i) {
            const double d = static_cast<double>(slot[i]) - store.mean[i];
            total = static_cast<float>(static_cast<double>(total) + d * d);
        }
    }
    return static_cast<float>(static_cast<double>(total) / (static_cast<double>(kMeterFrames) * kMeterPixels));
}

MeterStatus RunMeter(const char* path, LineSink sink, void* context, int* savedErrno) {
    if (savedErrno != nullptr) *savedErrno = 0;
    FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        if (savedErrno != nullptr) *savedErrno = errno;
        return MeterStatus::kCannotOpen;
    }
    // One block: the slots, the means, then the frame buffer.
    const size_t floats = static_cast<size_t>(kMeterFrames + 1) * kMeterPixels;
    // Zeroed because MeterFrames averages slots it has not filled yet. The floats come first, so
    // they take the block's alignment, and the frame bytes, which need none, follow.
    float* block = static_cast<float*>(std::calloc(floats * sizeof(float) + kMeterFrameBytes, 1));
    if (block == nullptr) {
        std::fclose(stream);
        return MeterStatus::kNoMemory;
    }
    const MeterStore store{block, block + static_cast<size_t>(kMeterFrames) * kMeterPixels};
    unsigned char* frame = reinterpret_cast<unsigned char*>(block + floats);
    const bool read = MeterFrames(stream, frame, store, sink, context, savedErrno);
    std::fclose(stream);
    // An empty file also gets here, with no frame lines before it, and its zeroed store gives a
    // figure of 0.
    if (read) GiveNumber(sink, context, MeterNoise(store));
    std::free(block);
    return read ? MeterStatus::kMeasured : MeterStatus::kUnreadable;
}

}  // namespace noise
}  // namespace lumbrook
