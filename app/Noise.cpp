#include "Noise.h"

#include <cstdio>
#include <iostream>

#include "KelImage.h"
#include "convert.h"

CNoiseMeter::CNoiseMeter() : CObject() {}
CNoiseMeter::~CNoiseMeter() = default;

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

    int k = 0;
    // The read comes before the count test: with ten frames stored, one more
    // frame is read and left unused.
    while (std::fread(rawFrame->data, CStreamConverter::kFrameBytes, 1, stream) == 1 && k < kFrames) {
        const unsigned char* group = rawFrame->data;
        float* slot = lumaStore[k];
        for (int g = 0; g < CStreamConverter::kGroups; ++g, group += 4) {
            chromaU = group[0];
            lumaLeft = group[1];
            chromaV = group[2];
            lumaRight = group[3];
            slot[2 * g] = lumaLeft;
            slot[2 * g + 1] = lumaRight;
        }
        std::cout << k << std::endl;
        ++k;

        // All ten slots and the divisor 10, also before ten frames are in.
        for (int i = 0; i < kPixels; ++i) {
            pixelSum = 0;
            for (int f = 0; f < kFrames; ++f)
                pixelSum = static_cast<float>(static_cast<double>(pixelSum) + lumaStore[f][i]);
            pixelMean[i] = static_cast<float>(static_cast<double>(pixelSum) / 10);
        }
        for (int i = 0; i < 5; ++i) std::cout << pixelMean[i] << std::endl;
    }
    // A name that opens but cannot be read at all (a directory, say).
    const bool unreadable = k == 0 && std::ferror(stream);
    std::fclose(stream);
    FreeKelImage(rawFrame);
    if (unreadable) {
        std::printf("MeasureNoise: can't open %s\n", streamName);
        return;
    }

    // The running total is a float member, rounded after every addition.
    noise = 0;
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < kPixels; ++i) {
            const double d = static_cast<double>(lumaStore[f][i]) - pixelMean[i];
            noise = static_cast<float>(static_cast<double>(noise) + d * d);
        }
    }
    noise = static_cast<float>(static_cast<double>(noise) / (static_cast<double>(kFrames) * kPixels));
    std::cout << noise << std::endl;
}
