#include "Noise.h"

#include <cstdio>
#include <iostream>

#include "KelImage.h"
#include "NoiseMeasure.h"
#include "convert.h"

CNoiseMeter::CNoiseMeter() : CObject() {}
CNoiseMeter::~CNoiseMeter() = default;

namespace {

void PrintLine(void*, const char* line) { std::cout << line << std::endl; }

}  // namespace

// The measurement is lumbrook_noise's meter, over this meter's own slots
// and means, which it keeps from one measurement to the next.
void CNoiseMeter::MeasureNoise() {
    const char* streamName = "stream.yuv";
    FILE* stream = std::fopen(streamName, "rb");
    if (stream == nullptr) {
        std::printf("MeasureNoise: can't open %s\n", streamName);
        return;
    }
    KelImage* rawFrame = AllocKelImagePPM(CStreamConverter::kFrameWidth, CStreamConverter::kFrameHeight);
    if (rawFrame == nullptr) {
        std::fclose(stream);
        return;
    }
    const lumbrook::noise::MeterStore store{&lumaStore[0][0], pixelMean};
    // A name that opens but cannot be read at all (a directory, say) reads
    // as false.
    const bool read = lumbrook::noise::MeterFrames(stream, rawFrame->data, store, PrintLine, nullptr, nullptr);
    std::fclose(stream);
    FreeKelImage(rawFrame);
    if (!read) {
        std::printf("MeasureNoise: can't open %s\n", streamName);
        return;
    }
    noise = lumbrook::noise::MeterNoise(store);
    std::cout << noise << std::endl;
}
