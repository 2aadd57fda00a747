// libyuv_loop: the reference `convert` at 320 x 240 is held against
// (bench/convert_loop.sh): a plain loop over a UYVY stream's frames that
// pread()s each frame, converts it with libyuv (UYVYToARGB, then ARGBToRAW
// for R, G, B order) and writes it as rgb_%4.4d.ppm (from 1) with one open,
// one writev of header and raster and one close. No safe writing (a picture
// is written under its final name) and libyuv's own integer formula, not
// Lumbrook's: only the time is compared.
//
//   libyuv_loop [-j N] [-s WxH] STREAM      (into the working directory)
//
// With -j N, N threads, thread t taking frames t, t + N, t + 2N, ... Exit
// status 1 when the stream cannot be read or a picture written.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

namespace {

int Loop(int stream, int jobs, int first, int width, int height, int frames) {
    const size_t frameBytes = static_cast<size_t>(width) * height * 2;
    std::vector<unsigned char> raw(frameBytes), argb(static_cast<size_t>(width) * height * 4),
        rgb(static_cast<size_t>(width) * height * 3);
    char header[64];
    const int headerBytes = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
    for (int frame = first; frame < frames; frame += jobs) {
        if (pread(stream, raw.data(), frameBytes, static_cast<off_t>(frameBytes) * frame) != static_cast<ssize_t>(frameBytes))
            return 1;
        libyuv::UYVYToARGB(raw.data(), width * 2, argb.data(), width * 4, width, height);
        libyuv::ARGBToRAW(argb.data(), width * 4, rgb.data(), width * 3, width, height);
        char name[32];
        std::snprintf(name, sizeof name, "rgb_%4.4d.ppm", frame + 1);
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return 1;
        struct iovec parts[2] = {{header, static_cast<size_t>(headerBytes)}, {rgb.data(), rgb.size()}};
        const bool ok = writev(fd, parts, 2) == static_cast<ssize_t>(headerBytes + rgb.size());
        if (close(fd) != 0 || !ok) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 1, width = 320, height = 240;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) jobs = std::atoi(argv[++i]);
        else if (arg == "-s" && i + 1 < argc && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) ++i;
        else path = argv[i];
    }
    if (path == nullptr || jobs < 1 || width < 2 || width % 2 != 0 || height < 1) {
        std::fprintf(stderr, "usage: libyuv_loop [-j N] [-s WxH] STREAM\n");
        return 2;
    }
    const int stream = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (stream < 0 || fstat(stream, &st) != 0) return 1;
    const int frames = static_cast<int>(static_cast<size_t>(st.st_size) / (static_cast<size_t>(width) * height * 2));
    if (jobs == 1) return Loop(stream, 1, 0, width, height, frames);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t)
        threads.emplace_back([&, t] { failed |= Loop(stream, jobs, t, width, height, frames); });
    for (auto& thread : threads) thread.join();
    return failed.load();
}
