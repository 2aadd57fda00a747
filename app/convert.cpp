#include "convert.h"

#include <cstdio>
#include <iostream>

#include "KelImage.h"
#include "YuvConvert.h"

CStreamConverter::CStreamConverter() = default;
CStreamConverter::~CStreamConverter() = default;

void CStreamConverter::ConvertGroup(const unsigned char* group, unsigned char* rgb) {
    const lumbrook::yuv::GroupValues g = lumbrook::yuv::FormulaValues(group[0], group[1], group[2], group[3]);
    lumaRight = g.lumaRight;
    lumaLeft = g.lumaLeft;
    chromaV = g.chromaV;
    chromaU = g.chromaU;
    redLeft = g.redLeft;
    greenLeft = g.greenLeft;
    blueLeft = g.blueLeft;
    redRight = g.redRight;
    greenRight = g.greenRight;
    blueRight = g.blueRight;

    rgb[0] = lumbrook::yuv::ToByte(redLeft);
    rgb[1] = lumbrook::yuv::ToByte(greenLeft);
    rgb[2] = lumbrook::yuv::ToByte(blueLeft);
    rgb[3] = lumbrook::yuv::ToByte(redRight);
    rgb[4] = lumbrook::yuv::ToByte(greenRight);
    rgb[5] = lumbrook::yuv::ToByte(blueRight);
}

// ConvertFrame and the kernels' entry points are in convert_frame.cpp.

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
    // Whole frames go straight into the frame buffer: without a stdio
    // buffer each frame is one read instead of a read and a part through
    // the buffer.
    std::setvbuf(stream, nullptr, _IONBF, 0);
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
