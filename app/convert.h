// The stream converter: raw UYVY 4:2:2 video in "stream.yuv" (320 x 240, no
// header) to one binary PPM picture a frame, rgb_0001.ppm onwards.
#ifndef LUMBROOK_CONVERT_H
#define LUMBROOK_CONVERT_H

class CStreamConverter {
public:
    static constexpr int kFrameWidth = 320;
    static constexpr int kFrameHeight = 240;
    static constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 2;  // 153600
    static constexpr int kGroups = kFrameBytes / 4;                     // 38400

    CStreamConverter();
    virtual ~CStreamConverter();

    // Converts every whole frame of "stream.yuv" in the working directory,
    // printing each frame's number before it is converted and saving it as
    // rgb_%4.4d.ppm. A trailing partial frame is ignored. When the stream
    // cannot be opened or read, prints "ConvertStream: can't open stream.yuv" and
    // returns.
    void ConvertStream();

    // Converts one group of four raw bytes (U, left Y, V, right Y) into six
    // bytes: R, G, B of the left pixel, then of the right pixel. The working
    // values pass through the float members below, each rounded to single
    // precision where it is stored: that rounding decides some bytes.
    void ConvertGroup(const unsigned char* group, unsigned char* rgb);

    // The picture name of frame `frameNumber` (from 1): rgb_0001.ppm, ...,
    // rgb_9999.ppm, rgb_10000.ppm. Writes at most `size` bytes into `name`.
    static void PictureName(int frameNumber, char* name, int size);

    // Ways of converting a whole frame. kPlain calls ConvertGroup for every
    // group; the others are the integer row kernels of the lumbrook_yuv
    // library, whose table is built from the same formula and which give
    // the same bytes: kScalar (portable, every architecture), kSse2 (every
    // x86-64 CPU), kAvx2 (x86-64 CPUs with AVX2), kNeon (aarch64).
    enum class Kernel { kPlain, kSse2, kAvx2, kScalar, kNeon };

    // Whether `kernel` is built for this architecture and can run on this CPU.
    static bool KernelAvailable(Kernel kernel);
    // The fastest kernel available, the one ConvertFrame uses.
    static Kernel BestKernel();
    // Whether the table of the integer kernels has been built yet in this
    // process; it is built once, by the first frame converted by one of
    // them, whichever converter or thread converts it.
    static bool KernelTablesBuilt();

    // Converts one whole raw frame (kFrameBytes bytes) into kFrameWidth *
    // kFrameHeight * 3 RGB bytes with the fastest kernel. Either buffer may
    // have any alignment. Several converters may convert at once. Afterwards the
    // members hold the values of the frame's last group, whatever the kernel.
    void ConvertFrame(const unsigned char* raw, unsigned char* rgb);
    // As ConvertFrame with the given kernel, which must be available.
    void ConvertFrameWith(Kernel kernel, const unsigned char* raw, unsigned char* rgb);

    // Working values of the group being converted.
    float lumaRight;
    float lumaLeft;
    float chromaV;
    float chromaU;
    float redLeft, greenLeft, blueLeft;
    float redRight, greenRight, blueRight;
};

#endif  // LUMBROOK_CONVERT_H
