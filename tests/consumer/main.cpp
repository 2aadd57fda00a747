// Uses the installed toolkit from the outside, through both of its layers:
// the C-style record and functions, and the C++ Image. Exits 0 when
// everything worked.
#include <KelImage.h>
#include <kelimage/Image.h>
#include <kelimage/KelImageCore.h>

#include <cstdio>
#include <string>

namespace {

// The C-style layer: a record made, saved and checked byte for byte.
bool CStyle(const char* path) {
    KelImage* image = nullptr;
    if (KelAllocImage(KEL_GREY, 3, 2, &image) != KEL_OK) return false;
    for (int i = 0; i < 6; ++i) image->data[i] = static_cast<unsigned char>(40 * i);
    int savedErrno = 0;
    const KelStatus saved = KelSavePath(path, image, KEL_GREY, &savedErrno);
    FreeKelImage(image);
    if (saved != KEL_OK) {
        std::fprintf(stderr, "consumer: %s %s\n", KelStatusText(saved), path);
        return false;
    }
    unsigned char file[64];
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return false;
    const size_t n = std::fread(file, 1, sizeof file, in);
    std::fclose(in);
    return n == 11 + 6 && file[0] == 'P' && file[1] == '5' && file[11 + 5] == 200;
}

// The C++ layer: the same file loaded as an Image, turned, and meaned (a
// grey picture's plain block mean).
bool CxxLayer(const char* path) {
    auto loaded = kelimage::Load(path);
    if (!loaded) {
        std::fprintf(stderr, "consumer: %s: %s\n", path, loaded.error().message().c_str());
        return false;
    }
    const kelimage::Image& grey = loaded.value();
    auto turned = kelimage::Rotate(grey, 90);
    if (!turned || turned.value().width() != 2 + 4 || turned.value().height() != 3 + 4) return false;
    auto mean = kelimage::ResizeMean(grey, 1, 1);
    return mean && mean.value().data()[0] == (0 + 40 + 80 + 120 + 160 + 200) / 6;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "consumer.pgm";
    if (!CStyle(path) || !CxxLayer(path)) return 1;
    std::printf("consumer: ok\n");
    return 0;
}
