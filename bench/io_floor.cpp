// io_floor: the converter's I/O with no colour math, as a floor for the
// end-to-end benchmark. Reads "stream.yuv" from the working directory one
// 153600-byte frame at a time, prints each frame's number with a flush and
// saves a 320 x 240 colour picture as rgb_%4.4d.ppm, exactly as lumbrook
// does, but the picture is never converted (it stays black).
#include <cstdio>
#include <cstring>
#include <iostream>

#include <kelimage/KelImage.h>

int main() {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    constexpr int kFrameBytes = kWidth * kHeight * 2;
    FILE* stream = std::fopen("stream.yuv", "rb");
    if (stream == nullptr) {
        std::printf("io_floor: can't open stream.yuv\n");
        return 1;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);  // as lumbrook reads it
    KelImage* rawFrame = AllocKelImagePPM(kWidth, kHeight);
    KelImage* colourFrame = rawFrame != nullptr ? AllocKelImagePPM(kWidth, kHeight) : nullptr;
    if (colourFrame != nullptr) {
        std::memset(colourFrame->data, 0, kWidth * kHeight * 3);
        char pictureName[400];
        int frameNumber = 0;
        while (std::fread(rawFrame->data, kFrameBytes, 1, stream) == 1) {
            ++frameNumber;
            std::cout << frameNumber << std::endl;
            std::snprintf(pictureName, sizeof pictureName, "rgb_%4.4d.ppm", frameNumber);
            SaveKelImagePPM(pictureName, colourFrame);
        }
    }
    FreeKelImage(colourFrame);
    FreeKelImage(rawFrame);
    std::fclose(stream);
    return 0;
}
