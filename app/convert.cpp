#include "convert.h"

#include <cstdio>
#include <iostream>

#include "KelImage.h"

namespace {

// 0 below 0, 255 above 255, otherwise the integer part (never rounded).
unsigned char ToByte(float value) {
    float t = value < 0 ? 0.0f : value;
    if (t > 255) t = 255;
    return static_cast<unsigned char>(static_cast<int>(t));
}

}  // namespace

CStreamConverter::CStreamConverter() = default;
CStreamConverter::~CStreamConverter() = default;

void CStreamConverter::ConvertGroup(const unsigned char* group, unsigned char* rgb) {
    chromaU = group[0];
    lumaLeft = group[1];
    chromaV = group[2];
    lumaRight = group[3];

    lumaLeft = lumaLeft / 255.0f;
    lumaRight = lumaRight / 255.0f;
    // Centre the chroma on 127.5 and scale it, in double; the members round
    // the results to single precision.
    chromaU = static_cast<float>(static_cast<double>(chromaU) * (0.874 / 255) - 0.437);
    chromaV = static_cast<float>(static_cast<double>(chromaV) * (1.23 / 255) - 0.615);

    const double u = chromaU;
    const double v = chromaV;
    const double yl = lumaLeft;
    const double yr = lumaRight;
    redLeft = static_cast<float>((yl + v * 1.14) * 255);
    greenLeft = static_cast<float>(((yl - u * 0.394) - v * 0.581) * 255);
    blueLeft = static_cast<float>((yl + u * 2.028) * 255);
    redRight = static_cast<float>((yr + v * 1.14) * 255);
    greenRight = static_cast<float>(((yr - u * 0.394) - v * 0.581) * 255);
    blueRight = static_cast<float>((yr + u * 2.028) * 255);

    rgb[0] = ToByte(redLeft);
    rgb[1] = ToByte(greenLeft);
    rgb[2] = ToByte(blueLeft);
    rgb[3] = ToByte(redRight);
    rgb[4] = ToByte(greenRight);
    rgb[5] = ToByte(blueRight);
}

// ConvertFrame and the integer kernels are in convert_fast.cpp.

void CStreamConverter::PictureName(int frameNumber, char* name, int size) {
    std::snprintf(name, static_cast<size_t>(size), "rgb_%4.4d.ppm", frameNumber);
}

void CStreamConverter::ConvertStream() {
    char streamName[400] = "stream.yuv";
    FILE* stream = std::fopen(streamName, "rb");
    if (stream == nullptr) {
        std::printf("ConvertStream: can't open %s\n", streamName);
        return;
    }
    KelImage* rawFrame = AllocKelImagePPM(kFrameWidth, kFrameHeight);
    KelImage* colourFrame = rawFrame != nullptr ? AllocKelImagePPM(kFrameWidth, kFrameHeight) : nullptr;
    if (colourFrame != nullptr) {
        char pictureName[400];
        int frameNumber = 0;
        while (std::fread(rawFrame->data, kFrameBytes, 1, stream) == 1) {
            ++frameNumber;
            std::cout << frameNumber << std::endl;
            ConvertFrame(rawFrame->data, colourFrame->data);
            PictureName(frameNumber, pictureName, sizeof pictureName);
            SaveKelImagePPM(pictureName, colourFrame);
        }
        // A name that opens but cannot be read at all (a directory, say).
        if (frameNumber == 0 && std::ferror(stream)) std::printf("ConvertStream: can't open %s\n", streamName);
    }
    FreeKelImage(colourFrame);
    FreeKelImage(rawFrame);
    std::fclose(stream);
}
