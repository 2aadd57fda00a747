// lumbrook_noise: the temporal noise of raw packed 4:2:2 frames.
//
// Two ways to measure, sharing one arithmetic:
//
// - Measure: any frame size, UYVY or YUYV, the luma plane alone or all
//   three, over any number of frames, in two passes the caller drives (the
//   frames once to make each pixel's mean, then again for the deviations
//   from it). Memory is a few numbers a pixel, whatever the frame count.
// - The meter (MeterFrames, MeterNoise, RunMeter): lumbrook's noise meter,
//   the first ten 320 x 240 UYVY frames of a stream, with its lines of text
//   and its figure to the last digit.
//
// Accumulation: each pixel's mean is a float sum rounded after every frame,
// divided by the frame count and rounded to float. The plane's total of
// squared deviations (each computed in double from the sample and the float
// mean) runs frame by frame, each frame in pixel order; while the plane has
// at most kMeterSamples samples in all it is a float rounded after every
// addition, as the meter keeps it, beyond that a double. Each pixel's own
// variance is its double sum of squared deviations over the frame count.
//
// Nothing here prints, ends the process or throws: running out of memory
// is a false or a status; the meter's lines go to the caller's sink. No
// state is kept between calls; separate objects may be used at once.
#ifndef LUMBROOK_NOISE_MEASURE_H
#define LUMBROOK_NOISE_MEASURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "YuvConvert.h"
#include "YuvFrame.h"

namespace lumbrook {
namespace noise {

using Layout = yuv::Layout;

// The meter's samples in all: ten frames of 320 x 240. A plane of at most
// this many samples over all its frames keeps its total in single
// precision.
constexpr uint64_t kMeterSamples = 768000;

// The figures of one plane.
struct PlaneFigures {
    char name = 'Y';         // 'Y', 'U' or 'V'
    int width = 0;           // the chroma planes of 4:2:x are half as wide as a frame
    int height = 0;
    bool singleTotal = false;  // the total was kept in single precision
    double meanVariance = 0;   // the float figure itself where singleTotal
    size_t least = 0, most = 0;  // the first pixel (in pixel order) of least and of most variance
    std::vector<double> variance;  // each pixel's temporal variance, after End()

    size_t Pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
};

// A measurement of frames of width x height pixels (width even and at
// least 2, height at least 1) in `layout`; `chroma` measures the U and V
// planes too. Call AddToMeans for each frame, then EndMeans, then
// AddDeviations for the same frames in the same order, then End; frames
// are width * height * 2 bytes.
class Measure {
public:
    Measure(int width, int height, Layout layout, bool chroma);
    // Frames of any capture layout, laid out as yuv::ViewFrame reads them
    // (yuv::FrameBytes bytes; width and height as the layout allows). The
    // chroma planes are the layout's own: half as wide for 4:2:x, half as
    // high too for 4:2:0, whole for 4:4:4; gray has none (chroma is ignored).
    Measure(int width, int height, yuv::PixelFormat format, bool chroma);

    // Pass 1. The planes' memory is taken on the first frame: false when it
    // cannot be, and the measurement is then unusable.
    bool AddToMeans(const unsigned char* frame);
    // Ends pass 1 (at least one frame added): false when memory runs out.
    bool EndMeans();
    // Pass 2.
    void AddDeviations(const unsigned char* frame);
    // Ends pass 2: the figures of every plane.
    void End();

    uint64_t frames() const { return frames_; }
    const std::vector<PlaneFigures>& planes() const { return planes_; }

private:
    struct Samples {
        size_t offset;  // byte of the plane's first sample in a frame
        size_t step;    // bytes from one sample to the next
        size_t rowSkip = 0;  // bytes after a row's last sample beyond the step (a row's padding)
    };
    void AddPlanes(const int (&widths)[3], const int (&heights)[3], const Samples (&samples)[3], size_t count);
    std::vector<PlaneFigures> planes_;
    std::vector<Samples> samples_;
    std::vector<std::vector<float>> means_;  // running sums in pass 1, then the means
    std::vector<float> floatTotals_;
    std::vector<double> doubleTotals_;
    uint64_t frames_ = 0;
};

// The noise map of a plane after End(): each pixel's temporal standard
// deviation scaled so that the largest is 255 (rounded to nearest), all 0
// when every pixel is steady. *white receives that largest deviation.
// False when memory runs out.
bool NoiseMap(const PlaneFigures& plane, std::vector<unsigned char>* grey, double* white);

// A number as the meter prints it: general form, six significant digits
// (what an ostream gives a float or double by default).
std::string MeterText(double value);

// ---------------------------------------------------------------------------
// The meter
// ---------------------------------------------------------------------------

constexpr int kMeterFrames = 10;
constexpr int kMeterWidth = 320;
constexpr int kMeterHeight = 240;
constexpr int kMeterPixels = kMeterWidth * kMeterHeight;
constexpr size_t kMeterFrameBytes = static_cast<size_t>(kMeterPixels) * 2;

// The meter's working store, which it reads before it has written all of
// it: the caller's, so that a meter keeps what it holds from one
// measurement to the next as it always has (a new store starts at zero).
struct MeterStore {
    float* luma;  // kMeterFrames slots of kMeterPixels samples
    float* mean;  // kMeterPixels
};

// Takes one line of the meter's output, without its newline.
using LineSink = void (*)(void* context, const char* line);

// Reads the frames of `stream` through `frame` (kMeterFrameBytes) into the
// store's slots, at most kMeterFrames (one frame more is read and left
// unused, as the meter does), and for each gives the sink the frame's
// counter (from 0) and the means of pixels 0 to 4 over all the slots,
// divided by kMeterFrames. False when not one frame was read and the stream
// reports an error (a directory, say), with the read's errno in *savedErrno
// (may be null).
bool MeterFrames(FILE* stream, unsigned char* frame, const MeterStore& store, LineSink sink, void* context,
                 int* savedErrno);

// The meter's figure from its store: the mean squared deviation of every
// sample of every slot from its pixel's mean, its total a float.
float MeterNoise(const MeterStore& store);

enum class MeterStatus {
    kMeasured,    // the lines and the figure were given to the sink
    kCannotOpen,  // the stream could not be opened; no line
    kUnreadable,  // opened, but not one frame read and a read error; no line
    kNoMemory,    // no line
};

// A whole measurement of the file `path` with a new store: every line the
// meter prints, the figure last. *savedErrno (may be null) receives the
// errno of a failed open or read, else 0.
MeterStatus RunMeter(const char* path, LineSink sink, void* context, int* savedErrno);

}  // namespace noise
}  // namespace lumbrook

#endif  // LUMBROOK_NOISE_MEASURE_H
