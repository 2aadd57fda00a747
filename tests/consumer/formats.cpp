// Uses the installed toolkit's picture formats from C++: as formats.c, through
// kelimage::Load and kelimage::Save (which writes by the name's extension).
//   consumer-cxx IN OUT.pnm [IN OUT.pnm ...]
#include <kelimage/Image.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: consumer-cxx IN OUT [IN OUT ...]\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        auto loaded = kelimage::Load(argv[i]);
        if (!loaded) {
            std::fprintf(stderr, "consumer-cxx: %s: %s\n", argv[i], loaded.error().message().c_str());
            return 1;
        }
        const kelimage::Error saved = kelimage::Save(loaded.value(), argv[i + 1]);
        if (saved.status != KEL_OK) {
            std::fprintf(stderr, "consumer-cxx: %s: %s\n", argv[i + 1], saved.message().c_str());
            return 1;
        }
    }
    return 0;
}
