// Fuzz entry point comparing the two modes of the one netpbm header reader
// where they must agree: an input is made into a binary PGM or PPM whose
// header both rule sets read alike ("P5 W H 255" or "P6 ...", fields split by
// single blanks, a line feed right after the maximum value, sizes within the
// limits), followed by the fuzzer's bytes as raster. The toolkit's own
// reader (KelLoadMemory) and the format decoder (KelDecodeMemory) must then
// give the same picture, or both refuse it; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImageCore.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first bytes choose the kind and the size: up to 255 x 255 pixels.
    const bool colour = (data[0] & 1) != 0;
    const int width = data[1];
    const int height = data[2];
    char header[32];
    const int length = std::snprintf(header, sizeof header, "P%c %d %d 255\n", colour ? '6' : '5', width, height);
    std::vector<unsigned char> input(header, header + length);
    input.insert(input.end(), data + 3, data + size);

    KelLoadOptions core = KelDefaultLoadOptions();
    KelImage* fromCore = nullptr;
    KelKind coreKind = KEL_ANY_KIND;
    const KelStatus coreStatus = KelLoadMemory(input.data(), input.size(), &core, &fromCore, &coreKind);
    KelImage* fromFormats = nullptr;
    KelPictureInfo info = KelDefaultPictureInfo();
    const KelStatus formatStatus = KelDecodeMemory(input.data(), input.size(), nullptr, &fromFormats, &info);
    if (coreStatus != formatStatus) std::abort();
    if (coreStatus == KEL_OK) {
        const KelKind kind = colour ? KEL_COLOUR : KEL_GREY;
        if (coreKind != kind || info.kind != kind || info.maxval != 255) std::abort();
        if (fromCore->width != width || fromFormats->width != width || fromCore->height != height ||
            fromFormats->height != height)
            std::abort();
        const size_t bytes = static_cast<size_t>(width) * kind * height;
        if (std::memcmp(fromCore->data, fromFormats->data, bytes) != 0) std::abort();
    }
    FreeKelImage(fromCore);
    FreeKelImage(fromFormats);
    return 0;
}
