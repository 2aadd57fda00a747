// Uses the installed toolkit from the outside: makes a picture, saves it and
// checks the file. Exits 0 when everything worked.
#include <KelImage.h>

#include <cstdio>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "consumer.pgm";
    KelImage* image = AllocKelImage(3, 2);
    if (image == nullptr) return 1;
    for (int i = 0; i < 6; ++i) image->data[i] = static_cast<unsigned char>(40 * i);
    const int saved = SaveKelImagePGM(path, image);
    FreeKelImage(image);
    if (saved != 0) return 1;

    unsigned char file[64];
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return 1;
    const size_t n = std::fread(file, 1, sizeof file, in);
    std::fclose(in);
    if (n != 11 + 6 || file[0] != 'P' || file[1] != '5' || file[11 + 5] != 200) return 1;
    std::printf("consumer: ok\n");
    return 0;
}
