// kelimage_floor: what each picture command of the kelimage tool costs
// without its pixel work, as a floor for bench/tool_e2e.sh. It loads IN
// through the same reader, makes a result of the size the command makes,
// fills it with one memset (every result byte has to be written once), and
// writes it to OUT as the tool does: through the toolkit's safe writer
// (KelWrite.h). Arguments as the tool's:
//
//   kelimage_floor rotate IN OUT DEGREES
//   kelimage_floor mirror IN OUT
//   kelimage_floor crop IN OUT X0 Y0 X1 Y1
//   kelimage_floor resize IN OUT WIDTH HEIGHT     (both sizes 1 or more)
//
// With --mapped first, the floor of a tool that maps its input instead of
// reading it into a record: IN mapped and used where it lies (a binary
// PGM / PPM of maximum value 255),
// and for mirror and rotate the result written in bands of rows from one
// reused buffer (64 canvas rows for rotate, about 128 KiB for mirror), each
// band cleared with memset before it goes out, as the tool fills each band
// before it goes out; crop and resize still make a whole result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ToolkitInternal.h"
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

// Writes all of `bytes`; false on failure.
bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
    const KelPiece piece = {bytes, size};
    return KelWriteAll(fd, &piece, 1, nullptr) == KEL_OK;
}

int Mapped(int argc, char** argv) {
    const std::string command = argv[1];
    const int in = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (in < 0 || ::fstat(in, &info) != 0 || info.st_size <= 0) return 1;
    const size_t size = static_cast<size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
    ::close(in);
    if (mapped == MAP_FAILED) return 1;
    ::madvise(mapped, size, MADV_WILLNEED);
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    KelKind kind = KEL_ANY_KIND;
    int32_t w = 0, h = 0;
    size_t offset = 0;
    if (kelimage_internal::LocateRaster(bytes, size, KelDefaultLoadOptions(), &kind, &w, &h, &offset) != KEL_OK)
        return 1;
    size_t band = 0;  // rows a band
    if (command == "rotate" && argc == 5) {
        int32_t cw = 0, ch = 0;
        if (KelRotatedCanvasSize(std::atoi(argv[4]), w, h, &cw, &ch) != KEL_OK) return Usage();
        w = cw;
        h = ch;
        band = 64;
    } else if (command == "mirror" && argc == 4) {
        band = std::max<size_t>(1, (size_t{1} << 17) / (static_cast<size_t>(w) * kind));
    } else if (command == "crop" && argc == 8) {
        const int x0 = Clamp(std::atoi(argv[4]), w), y0 = Clamp(std::atoi(argv[5]), h);
        const int x1 = Clamp(std::atoi(argv[6]), w), y1 = Clamp(std::atoi(argv[7]), h);
        w = x1 - x0 + 1;
        h = y1 - y0 + 1;
    } else if (command == "resize" && argc == 6) {
        w = std::atoi(argv[4]);
        h = std::atoi(argv[5]);
    } else {
        return Usage();
    }
    const size_t row = static_cast<size_t>(w) * kind;
    if (band == 0) band = static_cast<size_t>(h);  // one whole result
    std::vector<unsigned char> buffer(row * std::min<size_t>(band, h));
    char header[64];
    const int headerBytes = kelimage_internal::FormatPnmHeader(header, sizeof header, kind, w, h);
    kelimage::SafeFile file;
    if (file.Open(argv[3]).status != KEL_OK) return 1;
    const int fd = file.fd();
    bool written = WriteAll(fd, reinterpret_cast<unsigned char*>(header), static_cast<size_t>(headerBytes));
    for (size_t y = 0; written && y < static_cast<size_t>(h); y += band) {
        const size_t rows = std::min<size_t>(band, h - y);
        std::memset(buffer.data(), 0, rows * row);
        written = WriteAll(fd, buffer.data(), rows * row);
    }
    if (!written || file.Commit().status != KEL_OK) {
        std::fprintf(stderr, "kelimage_floor: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--mapped") return Mapped(argc - 1, argv + 1);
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
    char header[64];
    const int headerBytes = kelimage_internal::FormatPnmHeader(header, sizeof header, static_cast<KelKind>(out.kind()),
                                                               out.width(), out.height());
    const KelPiece pieces[] = {{header, static_cast<size_t>(headerBytes)}, {out.data(), out.bytes()}};
    kelimage::SafeFile file;
    if (file.Open(argv[3]).status != KEL_OK || file.Write(pieces, 2).status != KEL_OK ||
        file.Commit().status != KEL_OK) {
        std::fprintf(stderr, "kelimage_floor: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
