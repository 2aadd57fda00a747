// The temporal noise meter: how much the luma of "stream.yuv" varies over
// its first ten frames.
#ifndef LUMBROOK_NOISE_H
#define LUMBROOK_NOISE_H

#include "AfxStandIn.h"

#include "NoiseMeasure.h"

class CNoiseMeter : public CObject {
public:
    static constexpr int kFrames = lumbrook::noise::kMeterFrames;
    static constexpr int kPixels = lumbrook::noise::kMeterPixels;

    // Sets no member: a meter relies on starting from zero, as a meter of
    // static storage duration does.
    CNoiseMeter();
    ~CNoiseMeter() override;

    // Reads up to ten frames of "stream.yuv", printing each frame's counter
    // (from 0) and the first five pixel means, then prints the mean squared
    // deviation of every luma sample from its pixel's mean over all ten
    // frame slots. When the stream cannot be opened or read, prints
    // "MeasureNoise: can't open stream.yuv" and nothing else.
    void MeasureNoise();

    // The measurement's store (see lumbrook::noise::MeterStore).
    float pixelMean[kPixels];
    float lumaStore[kFrames][kPixels];
    float noise;
};

#endif  // LUMBROOK_NOISE_H
