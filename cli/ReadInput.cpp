#include "ReadInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PictureFormats.h"

namespace cliio {

const char kNotAPicture[] = "not a PNM (PBM, PGM, PPM), PAM or PNG picture";

namespace {

constexpr size_t kMagicBytes = 8;

std::string Errno(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + (path == "-" ? std::string("standard input") : path) + ": " + std::strerror(error);
}

}  // namespace

std::string ReadInput(const std::string& path, uint64_t maxBytes, std::vector<unsigned char>* bytes) {
    const bool standard = path == "-";
    const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("can't open", path, errno);
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    constexpr size_t kSmallChunk = size_t{1} << 16;
    size_t chunk = kSmallChunk;
    bytes->clear();
    std::string reason;
    if (regular && static_cast<uint64_t>(info.st_size) > maxBytes) {
        ::close(fd);
        return path + " holds more than " + std::to_string(maxBytes) + " bytes";
    }
    if (regular && info.st_size > 0) {
        // The whole file in one read; its size is known, so the buffer is too.
        chunk = static_cast<size_t>(info.st_size) + 1;
        bytes->reserve(chunk + kSmallChunk);
    }
    bool checked = false;
    for (;;) {
        const size_t used = bytes->size();
        bytes->resize(used + chunk);
        const ssize_t n = ::read(fd, bytes->data() + used, chunk);
        if (n < 0 && errno == EINTR) {
            bytes->resize(used);
            continue;
        }
        if (n < 0) {
            reason = Errno("can't read", path, errno);
            bytes->resize(used);
            break;
        }
        bytes->resize(used + static_cast<size_t>(n));
        if (!checked && (n == 0 || bytes->size() >= kMagicBytes)) {
            checked = true;
            if (picture::DetectKind(bytes->data(), bytes->size()) == nullptr) {
                reason = kNotAPicture;
                break;
            }
        }
        if (n == 0) break;
        if (bytes->size() > maxBytes) {
            reason = "more than " + std::to_string(maxBytes) + " bytes of input";
            break;
        }
        // A pipe: the buffer grows with what arrives, to at most twice that.
        chunk = regular ? kSmallChunk : std::min<size_t>(bytes->size(), size_t{1} << 26);
    }
    if (!standard) ::close(fd);
    if (!reason.empty()) bytes->clear();
    return reason;
}

}  // namespace cliio
