#include "convert.h"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "KelImage.h"
#include "KelImageCore.h"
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

namespace {

// The pictures in flight from the converting thread to the writing one: a
// ring of colour frames, each either free (the converter may fill it) or
// holding a converted frame and its number (the writer's to put out).
// Several frames, so that the converter runs ahead while the writer's
// system calls take their time, and neither waits on the other but when
// the ring is full or empty.
class PictureRing {
public:
    static constexpr int kSlots = 3;

    // Takes `first` as one of the slots (it stays the caller's); false when
    // the others or the writing thread cannot be had, and then nothing runs.
    bool Start(KelImage* first) {
        slots_[0] = first;
        for (int s = 1; s < kSlots; ++s) {
            if (KelAllocImage(KEL_COLOUR, first->width, first->height, &slots_[s]) != KEL_OK) return false;
        }
        try {
            writer_ = std::thread([this] { WriteAll(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    ~PictureRing() {
        Finish();
        for (int s = 1; s < kSlots; ++s) FreeKelImage(slots_[s]);
    }

    // The next free slot, once the writer has put out what it held.
    KelImage* Free() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return full_ < kSlots; });
        return slots_[(next_ + full_) % kSlots];
    }

    // Hands the slot Free gave, converted, to the writer as frame `number`.
    void Hand(int number) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            numbers_[(next_ + full_) % kSlots] = number;
            ++full_;
        }
        filled_.notify_one();
    }

    // Waits until every frame handed over is put out.
    void Finish() {
        if (!writer_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        filled_.notify_one();
        writer_.join();
    }

private:
    // The writing thread: each frame's line, then its picture, in the
    // order they were handed over. Only this thread prints while it runs.
    void WriteAll() {
        char pictureName[400];
        for (;;) {
            int slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                filled_.wait(lock, [this] { return full_ > 0 || done_; });
                if (full_ == 0) return;
                slot = next_;
            }
            std::cout << numbers_[slot] << std::endl;
            CStreamConverter::PictureName(numbers_[slot], pictureName, sizeof pictureName);
            SaveKelImagePPM(pictureName, slots_[slot]);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                next_ = (next_ + 1) % kSlots;
                --full_;
            }
            freed_.notify_one();
        }
    }

    KelImage* slots_[kSlots] = {};
    int numbers_[kSlots] = {};
    std::mutex mutex_;
    std::condition_variable filled_, freed_;
    int next_ = 0;  // the first slot the writer has still to put out
    int full_ = 0;  // the slots from next_ on that hold converted frames
    bool done_ = false;
    std::thread writer_;
};

}  // namespace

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
        int frameNumber = 0;
        // This thread reads and converts each frame while a second puts
        // out the frames before it (their lines and pictures, in order).
        // Where the second thread or its frames cannot be had, one thread
        // does all of it, frame by frame.
        PictureRing ring;
        if (ring.Start(colourFrame)) {
            while (std::fread(rawFrame->data, kFrameBytes, 1, stream) == 1) {
                ++frameNumber;
                ConvertFrame(rawFrame->data, ring.Free()->data);
                ring.Hand(frameNumber);
            }
            ring.Finish();
        } else {
            ring.Finish();
            char pictureName[400];
            while (std::fread(rawFrame->data, kFrameBytes, 1, stream) == 1) {
                ++frameNumber;
                std::cout << frameNumber << std::endl;
                ConvertFrame(rawFrame->data, colourFrame->data);
                PictureName(frameNumber, pictureName, sizeof pictureName);
                SaveKelImagePPM(pictureName, colourFrame);
            }
        }
        // A name that opens but cannot be read at all (a directory, say).
        if (frameNumber == 0 && std::ferror(stream)) std::printf("ConvertStream: can't open %s\n", streamName);
    }
    FreeKelImage(colourFrame);
    FreeKelImage(rawFrame);
    std::fclose(stream);
}
