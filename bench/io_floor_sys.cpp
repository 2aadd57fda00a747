// io_floor_sys: the converter's I/O at the level of system calls, as a
// floor for bench/e2e.sh. Reads "stream.yuv" from the working directory one
// 153600-byte frame at a time, writes each frame's number as a line to
// standard output, and writes a 320 x 240 picture as rgb_%4.4d.ppm with one
// open, one writev of header and raster, and one close; no stdio, no colour
// math (the picture stays black).
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace

int main() {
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
        char name[32] = "rgb_";
        n = 4 + Digits(name + 4, frame, 4);
        std::memcpy(name + n, ".ppm", 5);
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
