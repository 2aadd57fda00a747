// kelimage_floor: what each picture command of the kelimage tool costs
// without its pixel work, as a floor for bench/tool_e2e.sh. It loads IN
// through the same reader, makes a result of the size the command makes,
// fills it with one memset (every result byte has to be written once), and
// writes it to OUT as the tool does: through a temporary file renamed into
// place. Arguments as the tool's:
//
//   kelimage_floor rotate IN OUT DEGREES
//   kelimage_floor mirror IN OUT
//   kelimage_floor crop IN OUT X0 Y0 X1 Y1
//   kelimage_floor resize IN OUT WIDTH HEIGHT     (both sizes 1 or more)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OutputFile.h"
#include "kelimage/Image.h"

namespace {

int Clamp(int value, int limit) {
    if (value <= 0) value = 0;
    if (value >= limit - 1) value = limit - 1;
    return value;
}

int Usage() {
    std::fputs("usage: kelimage_floor rotate|mirror|crop|resize IN OUT [ARGS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string command = argv[1];
    auto loaded = kelimage::Load(argv[2]);
    if (!loaded) {
        std::fprintf(stderr, "kelimage_floor: can't read %s: %s\n", argv[2], loaded.error().message().c_str());
        return 1;
    }
    const kelimage::Image& in = loaded.value();
    int32_t w = in.width(), h = in.height();
    if (command == "rotate" && argc == 5) {
        if (KelRotatedCanvasSize(std::atoi(argv[4]), in.width(), in.height(), &w, &h) != KEL_OK) return Usage();
    } else if (command == "crop" && argc == 8) {
        const int x0 = Clamp(std::atoi(argv[4]), w), y0 = Clamp(std::atoi(argv[5]), h);
        const int x1 = Clamp(std::atoi(argv[6]), w), y1 = Clamp(std::atoi(argv[7]), h);
        w = x1 - x0 + 1;
        h = y1 - y0 + 1;
    } else if (command == "resize" && argc == 6) {
        w = std::atoi(argv[4]);
        h = std::atoi(argv[5]);
    } else if (command != "mirror" || argc != 4) {
        return Usage();
    }
    auto made = kelimage::Image::Make(in.kind(), w, h);
    if (!made) return 1;
    kelimage::Image& out = made.value();
    std::memset(out.data(), 0, out.bytes());
    OutputFile file;
    if (file.Open(argv[3]) != 0 || kelimage::SaveFile(out, file.file()).status != KEL_OK || file.Commit() != 0) {
        std::fprintf(stderr, "kelimage_floor: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
