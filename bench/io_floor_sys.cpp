// io_floor_sys: the converter's I/O at the level of system calls, as a
// floor for bench/e2e.sh. Reads "stream.yuv" from the working directory one
// 153600-byte frame at a time, writes each frame's number as a line to
// standard output, and writes a 320 x 240 picture as rgb_%4.4d.ppm with one
// open, one writev of header and raster, and one close; no stdio, no colour
// math (the picture stays black).
//
// With -j N, the floor of convert -j N: `io_floor_sys -j N [-s WxH]` takes
// "stream.yuv" as frames of W x H packed 4:2:2 (default 1920x1080); N
// threads take the frames in turn, each pread()s its frame into a buffer of
// its own and writes a black W x H picture as rgb_%4.4d.ppm (from 1) with
// one open, one writev and one close. Nothing goes to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum { kWidth = 320, kHeight = 240, kFrameBytes = kWidth * kHeight * 2, kRgbBytes = kWidth * kHeight * 3 };

// Reads exactly `size` bytes unless the input ends first; the count read.
size_t ReadFull(int fd, unsigned char* to, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, to + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Decimal digits of `value` (at least `width` of them, zero-padded) at
// `to`; returns the count.
int Digits(char* to, int value, int width) {
    char reversed[16];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || n < width);
    for (int i = 0; i < n; ++i) to[i] = reversed[n - 1 - i];
    return n;
}

// A picture's name for frame `frame` (from 1) into `name`.
void PictureName(char* name, int frame) {
    std::memcpy(name, "rgb_", 4);
    const int n = 4 + Digits(name + 4, frame, 4);
    std::memcpy(name + n, ".ppm", 5);
}

// The -j N floor: 0, or 1 when the stream can't be read or a picture written.
int Threaded(int jobs, int width, int height) {
    const int stream = open("stream.yuv", O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (stream < 0 || fstat(stream, &st) != 0) return 1;
    const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 2;
    const size_t rgbBytes = frameBytes / 2 * 3;
    const int frames = static_cast<int>(static_cast<size_t>(st.st_size) / frameBytes);
    char header[64];
    const int headerBytes = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        unsigned char* raw = static_cast<unsigned char*>(std::malloc(frameBytes));
        unsigned char* picture = static_cast<unsigned char*>(std::calloc(rgbBytes, 1));
        if (raw == nullptr || picture == nullptr) failed = true;
        for (int frame; !failed && (frame = next++) < frames;) {
            if (pread(stream, raw, frameBytes, static_cast<off_t>(frameBytes) * frame) != static_cast<ssize_t>(frameBytes)) {
                failed = true;
                break;
            }
            char name[32];
            PictureName(name, frame + 1);
            const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            struct iovec parts[2] = {{header, static_cast<size_t>(headerBytes)}, {picture, rgbBytes}};
            if (fd < 0 || writev(fd, parts, 2) != static_cast<ssize_t>(static_cast<size_t>(headerBytes) + rgbBytes)) failed = true;
            if (fd >= 0) close(fd);
        }
        std::free(raw);
        std::free(picture);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    close(stream);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        int jobs = 0, width = 1920, height = 1080;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "-j") jobs = std::atoi(argv[i + 1]);
            else if (option == "-s" && std::sscanf(argv[i + 1], "%dx%d", &width, &height) != 2) return 2;
        }
        if (jobs < 1 || width < 2 || width % 2 != 0 || height < 1) {
            std::fprintf(stderr, "usage: io_floor_sys [-j N [-s WxH]]\n");
            return 2;
        }
        return Threaded(jobs, width, height);
    }
    const int stream = open("stream.yuv", O_RDONLY);
    if (stream < 0) return 1;
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(kRgbBytes));
    unsigned char* picture = static_cast<unsigned char*>(std::malloc(kRgbBytes));
    if (raw == nullptr || picture == nullptr) return 1;
    std::memset(picture, 0, kRgbBytes);
    static const char header[] = "P6\n320 240\n255\n";
    int frame = 0;
    while (ReadFull(stream, raw, kFrameBytes) == kFrameBytes) {
        ++frame;
        char line[16];
        int n = Digits(line, frame, 1);
        line[n++] = '\n';
        if (write(1, line, static_cast<size_t>(n)) != n) return 1;
        char name[32];
        PictureName(name, frame);
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        struct iovec parts[2] = {{const_cast<char*>(header), sizeof header - 1}, {picture, kRgbBytes}};
        if (writev(fd, parts, 2) != static_cast<ssize_t>(sizeof header - 1 + kRgbBytes)) return 1;
        close(fd);
    }
    close(stream);
    std::free(raw);
    std::free(picture);
    return 0;
}
