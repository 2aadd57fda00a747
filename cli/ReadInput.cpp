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

std::string Name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string Errno(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + Name(path) + ": " + std::strerror(error);
}

}  // namespace

std::string ReadInput(const std::string& path, uint64_t maxBytes, std::vector<unsigned char>* bytes) {
    const bool standard = path == "-";
    const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("can't open", path, errno);
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular && static_cast<uint64_t>(info.st_size) > maxBytes) {
        if (!standard) ::close(fd);
        return Name(path) + " holds more than " + std::to_string(maxBytes) + " bytes";
    }
    // A regular file's size is known: the buffer is that, plus one byte to
    // see the end. From a pipe it grows with what arrives, doubling, so it
    // is never more than twice that.
    constexpr size_t kFirstBuffer = size_t{1} << 16;
    bytes->assign(regular && info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : kFirstBuffer, 0);
    size_t filled = 0;
    std::string reason;
    bool checked = false;
    for (;;) {
        if (filled == bytes->size()) bytes->resize(std::min<uint64_t>(2 * filled, maxBytes + 1));
        const ssize_t n = ::read(fd, bytes->data() + filled, bytes->size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = Errno("can't read", path, errno);
            break;
        }
        filled += static_cast<size_t>(n);
        if (!checked && (n == 0 || filled >= kMagicBytes)) {
            checked = true;
            if (picture::DetectKind(bytes->data(), filled) == nullptr) {
                reason = kNotAPicture;
                break;
            }
        }
        if (n == 0) break;
        if (filled > maxBytes) {
            reason = "more than " + std::to_string(maxBytes) + " bytes of input";
            break;
        }
    }
    if (!standard) ::close(fd);
    bytes->resize(reason.empty() ? filled : 0);
    return reason;
}

}  // namespace cliio
