// Fuzz entry point for the capture library's readers: the input is a
// capture (a YUV4MPEG2 stream, or raw frames whose size and layout the
// first byte picks), opened twice, as a file (through a memory file, so
// that a YUV4MPEG2 file is indexed) and through a reader (as a pipe, in
// order). Every frame either reading gives must be the other's, byte for
// byte, and both must end alike; then the noise of the first frames. A
// crash, a leak, a disagreement or a picture allocated before its frame
// came (the fuzzer's malloc limit) is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <kelimage/KelCapture.h>

namespace {

struct Bytes {
    const uint8_t* data;
    size_t size, at;
    static long long Read(void* context, unsigned char* buffer, size_t size) {
        auto* self = static_cast<Bytes*>(context);
        // A pipe's short reads: at most 333 bytes at a time.
        const size_t n = std::min({size, self->size - self->at, size_t{333}});
        std::memcpy(buffer, self->data + self->at, n);
        self->at += n;
        return static_cast<long long>(n);
    }
};

const char* const kLayouts[] = {"uyvy422",     "yuyv422",     "yvyu422",     "yuv420p",     "nv12",
                                "nv21",        "yuv422p",     "nv16",        "yuv444p",     "gray",
                                "yuv420p10le", "yuv422p10le", "yuv444p10le", "yuv420p12le", "yuv422p12le",
                                "yuv444p12le", "yuv420p16le", "yuv422p16le", "yuv444p16le", "p010le",
                                "p210le",      "p410le",      "gray10le",    "gray12le",    "gray16le",
                                "v210"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Raw frames: the first byte picks a layout and a size up to 16 x 8;
    // a YUV4MPEG2 stream gives its own (the request then stays empty).
    KelCaptureRequest request = KelDefaultCaptureRequest();
    const bool y4m = size >= 11 && std::memcmp(data + 1, "YUV4MPEG2 ", 10) == 0;
    const size_t layout = data[0] % std::size(kLayouts);
    if (!y4m) {
        request.layout = kLayouts[layout];
        request.width = 2 * (1 + (data[0] >> 4) % 8);
        request.height = 1 + (data[0] >> 1) % 8;
    }
    const uint8_t* body = data + 1;
    const size_t bytes = size - 1;

    const int fd = ::memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (bytes > 0 && ::write(fd, body, bytes) != static_cast<ssize_t>(bytes)) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    KelCapture* file = nullptr;
    KelCapture* pipe = nullptr;
    KelCaptureReport report;
    Bytes reader{body, bytes, 0};
    const KelStatus opened = KelCaptureOpenFd(fd, &request, &file, nullptr, &report);
    const KelStatus piped = KelCaptureOpenReader(Bytes::Read, &reader, &request, &pipe, nullptr, &report);
    if ((opened == KEL_OK) != (piped == KEL_OK)) std::abort();
    if (opened == KEL_OK) {
        // Frames of more than 8 bits (raw, or a YUV4MPEG2 header's) by a
        // standard matrix, to 16-bit pictures; the others by the formula.
        KelCaptureInfo info;
        std::memset(&info, 0, sizeof info);
        info.structSize = sizeof info;
        if (KelCaptureDescribe(file, &info) != KEL_OK) std::abort();
        const KelColourRule standard = {"bt709", (data[0] & 1) != 0 ? "full" : "limited", nullptr, nullptr, 0};
        const KelColourRule* colour = info.bitDepth > 8 ? &standard : nullptr;
        const size_t pictureBytes = info.pictureBytes;
        for (int frame = 0; frame < 8; ++frame) {
            KelImage* a = nullptr;
            KelImage* b = nullptr;
            bool gotA = false, gotB = false;
            const KelStatus sa = KelCaptureReadImage(file, KEL_NEXT_FRAME, colour, &a, &gotA, &report);
            const KelStatus sb = KelCaptureReadImage(pipe, KEL_NEXT_FRAME, colour, &b, &gotB, &report);
            const bool same = (sa == KEL_OK) == (sb == KEL_OK) && gotA == gotB &&
                              (!gotA || (a->width == b->width && a->height == b->height &&
                                         std::memcmp(a->data, b->data, pictureBytes) == 0));
            FreeKelImage(a);
            FreeKelImage(b);
            if (!same) std::abort();
            if (!gotA || sa != KEL_OK) break;
        }
        KelNoiseOptions options = KelDefaultNoiseOptions();
        options.frames = 3;
        options.map = true;
        KelNoiseResult result;
        std::memset(&result, 0, sizeof result);
        result.structSize = sizeof result;
        if (KelCaptureNoise(file, &options, &result, &report) == KEL_OK) FreeKelImage(result.map);
    }
    KelCaptureClose(file);
    KelCaptureClose(pipe);
    ::close(fd);
    return 0;
}
