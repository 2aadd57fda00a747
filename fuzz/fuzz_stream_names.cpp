// Fuzz entry point for the capture library's stream readers where the
// file's name gives the frames' size and layout: the input's first line is
// the name (up to 300 bytes, to a NUL or a line feed), the rest the stream
// (raw frames, or a YUV4MPEG2 stream, which names its own). The stream is
// opened twice under that name, from a memory file and through a reader
// (a pipe's short reads), with no size or layout requested. The size and
// layout taken from the name must be the ones its words say (the first
// WxH of sides 1 ... 2^20 in at most nine digits with no digit next to it,
// a layout name or alias as a whole word), both opens must agree on every
// fact and on each frame's bytes, and the file's frames and trailing bytes
// must be what its length gives. Anything else aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Bytes {
    const uint8_t* data;
    size_t size, at;
    static long long Read(void* context, unsigned char* buffer, size_t size) {
        auto* self = static_cast<Bytes*>(context);
        const size_t n = std::min({size, self->size - self->at, size_t{251}});
        std::memcpy(buffer, self->data + self->at, n);
        self->at += n;
        return static_cast<long long>(n);
    }
};

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool WordChar(char c) { return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The name after its last '/'.
std::string Base(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A side: a run of one to nine digits of value 1 ... 2^20, else 0.
long Side(const std::string& digits) {
    if (digits.empty() || digits.size() > 9) return 0;
    const long value = std::stol(digits);
    return value >= 1 && value <= (1L << 20) ? value : 0;
}

// The size the name gives: its digit runs, each pair of neighbours split
// by a single 'x' or 'X', the first pair of good sides.
bool NamedSize(const std::string& name, long* width, long* height) {
    std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) of each run of digits
    for (size_t i = 0; i < name.size();) {
        if (!Digit(name[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < name.size() && Digit(name[end])) ++end;
        runs.emplace_back(i, end);
        i = end;
    }
    for (size_t r = 0; r + 1 < runs.size(); ++r) {
        const size_t x = runs[r].second;
        if (runs[r + 1].first != x + 1 || (name[x] != 'x' && name[x] != 'X')) continue;
        const long w = Side(name.substr(runs[r].first, x - runs[r].first));
        const long h = Side(name.substr(x + 1, runs[r + 1].second - x - 1));
        if (w != 0 && h != 0) {
            *width = w;
            *height = h;
            return true;
        }
    }
    return false;
}

// The layouts the name's words name, by canonical name, without repeats.
std::vector<std::string> NamedLayouts(const std::string& name) {
    std::vector<std::string> layouts;
    for (size_t i = 0; i < name.size();) {
        if (!WordChar(name[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < name.size() && WordChar(name[end])) ++end;
        const char* layout = KelCaptureLayoutName(name.substr(i, end - i).c_str());
        if (layout != nullptr && std::find(layouts.begin(), layouts.end(), layout) == layouts.end())
            layouts.emplace_back(layout);
        i = end;
    }
    return layouts;
}

bool SameInfo(const KelCaptureInfo& a, const KelCaptureInfo& b) {
    return a.width == b.width && a.height == b.height && std::strcmp(a.layout, b.layout) == 0 &&
           a.channels == b.channels && a.y4m == b.y4m && a.rateNumerator == b.rateNumerator &&
           a.rateDenominator == b.rateDenominator && a.interlace == b.interlace && a.frameBytes == b.frameBytes &&
           a.pictureBytes == b.pictureBytes && a.sizeFrom == b.sizeFrom && a.layoutFrom == b.layoutFrom &&
           std::strcmp(a.name, b.name) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', std::min(size, size_t{301})));
    if (newline == nullptr) return 0;
    const size_t line = static_cast<size_t>(newline - data);
    const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), line));
    const uint8_t* body = newline + 1;
    const size_t bytes = size - line - 1;

    const int fd = ::memfd_create("stream", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (bytes > 0 && ::write(fd, body, bytes) != static_cast<ssize_t>(bytes)) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    KelCaptureRequest request = KelDefaultCaptureRequest();
    request.name = name.c_str();
    KelCapture* file = nullptr;
    KelCapture* pipe = nullptr;
    KelCaptureRefusal fileRefusal = KEL_REFUSAL_NONE, pipeRefusal = KEL_REFUSAL_NONE;
    KelCaptureReport fileReport, pipeReport;
    Bytes reader{body, bytes, 0};
    const KelStatus opened = KelCaptureOpenFd(fd, &request, &file, &fileRefusal, &fileReport);
    const KelStatus piped = KelCaptureOpenReader(Bytes::Read, &reader, &request, &pipe, &pipeRefusal, &pipeReport);
    Check(opened == piped && fileRefusal == pipeRefusal);

    const std::string base = Base(name);
    long width = 0, height = 0;
    const bool sized = NamedSize(base, &width, &height);
    const std::vector<std::string> layouts = NamedLayouts(base);
    if (opened != KEL_OK) {
        Check(file == nullptr && pipe == nullptr && fileReport.reason[0] != '\0' && pipeReport.reason[0] != '\0');
        // The same reason, but for a container, whose demuxer may fail
        // otherwise on a pipe than on a file (an index after the frames).
        Check(std::strcmp(fileReport.reason, pipeReport.reason) == 0 ||
              (std::strstr(fileReport.reason, " container)") != nullptr &&
               std::strstr(pipeReport.reason, " container)") != nullptr));
        // No size is refused only where the name gives none.
        if (fileRefusal == KEL_REFUSAL_NO_SIZE) Check(!sized && opened == KEL_BAD_ARGUMENT);
        ::close(fd);
        return 0;
    }
    KelCaptureInfo a, b;
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    a.structSize = b.structSize = sizeof a;
    Check(KelCaptureDescribe(file, &a) == KEL_OK && KelCaptureDescribe(pipe, &b) == KEL_OK);
    Check(SameInfo(a, b) && a.seekable && !b.seekable && b.frames == -1);
    if (!a.y4m) {
        Check(a.sizeFrom == KEL_FROM_NAME && sized && a.width == width && a.height == height);
        if (a.layoutFrom == KEL_FROM_NAME) {
            Check(layouts.size() == 1 && layouts[0] == a.layout);
        } else {
            Check(a.layoutFrom == KEL_FROM_DEFAULT && layouts.size() != 1 && std::strcmp(a.layout, "uyvy422") == 0);
        }
        Check(a.frameBytes > 0 && a.frames == static_cast<int64_t>(bytes / a.frameBytes) &&
              a.trailingBytes == bytes % a.frameBytes);
    } else {
        Check(a.sizeFrom == KEL_FROM_HEADER && a.layoutFrom == KEL_FROM_HEADER);
    }
    Check(a.pictureBytes == static_cast<size_t>(a.width) * a.height * a.channels);

    // The first frames, raw, alike from both; small frames only.
    if (a.frameBytes <= (size_t{1} << 20)) {
        std::vector<unsigned char> fa(a.frameBytes), fb(a.frameBytes);
        for (int frame = 0; frame < 3; ++frame) {
            bool gotA = false, gotB = false;
            const KelStatus sa = KelCaptureReadFrame(file, KEL_NEXT_FRAME, fa.data(), fa.size(), &gotA, &fileReport);
            const KelStatus sb = KelCaptureReadFrame(pipe, KEL_NEXT_FRAME, fb.data(), fb.size(), &gotB, &pipeReport);
            Check(sa == sb && gotA == gotB && (!gotA || fa == fb));
            if (!gotA || sa != KEL_OK) break;
        }
    }
    KelCaptureClose(file);
    KelCaptureClose(pipe);
    ::close(fd);
    return 0;
}
