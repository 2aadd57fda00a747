#include "ReadInput.h"

#include <fcntl.h>
#include <sys/mman.h>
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

namespace {

// Reads all of the open `fd` (of `path`, whose fstat is `info` when
// `regular`) into `bytes`, as ReadInput describes.
std::string ReadAll(int fd, const std::string& path, bool regular, const struct stat& info, uint64_t maxBytes,
                    std::vector<unsigned char>* bytes) {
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
    bytes->resize(reason.empty() ? filled : 0);
    return reason;
}

// Opens `path` ("-": standard input); "" or the reason.
std::string OpenInput(const std::string& path, uint64_t maxBytes, int* fd, bool* regular, struct stat* info) {
    *fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0) return Errno("can't open", path, errno);
    *regular = ::fstat(*fd, info) == 0 && S_ISREG(info->st_mode);
    if (*regular && static_cast<uint64_t>(info->st_size) > maxBytes) {
        if (path != "-") ::close(*fd);
        return Name(path) + " holds more than " + std::to_string(maxBytes) + " bytes";
    }
    return "";
}

}  // namespace

std::string ReadInput(const std::string& path, uint64_t maxBytes, std::vector<unsigned char>* bytes) {
    int fd = -1;
    bool regular = false;
    struct stat info {};
    const std::string unopened = OpenInput(path, maxBytes, &fd, &regular, &info);
    if (!unopened.empty()) return unopened;
    const std::string reason = ReadAll(fd, path, regular, info, maxBytes, bytes);
    if (path != "-") ::close(fd);
    return reason;
}

void InputBytes::Release() {
    if (mapped_ != nullptr) ::munmap(const_cast<unsigned char*>(mapped_), mappedSize_);
    mapped_ = nullptr;
    mappedSize_ = 0;
    device_ = inode_ = 0;
    std::vector<unsigned char>().swap(read_);
}

std::string ReadInput(const std::string& path, uint64_t maxBytes, InputBytes* input) {
    input->Release();
    int fd = -1;
    bool regular = false;
    struct stat info {};
    const std::string unopened = OpenInput(path, maxBytes, &fd, &regular, &info);
    if (!unopened.empty()) return unopened;
    // Standard input may stand anywhere in its file: it is read from there.
    if (path != "-" && regular && info.st_size > 0) {
        const size_t size = static_cast<size_t>(info.st_size);
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            ::close(fd);
            // Only the first bytes are looked at before the kind is known;
            // once it is a picture kind, every page is asked for at once.
            const auto* bytes = static_cast<const unsigned char*>(at);
            if (picture::DetectKind(bytes, std::min(size, kMagicBytes)) == nullptr) {
                ::munmap(at, size);
                return kNotAPicture;
            }
            ::madvise(at, size, MADV_WILLNEED);
            input->mapped_ = bytes;
            input->mappedSize_ = size;
            input->device_ = info.st_dev;
            input->inode_ = info.st_ino;
            return "";
        }
    }
    const std::string reason = ReadAll(fd, path, regular, info, maxBytes, &input->read_);
    if (path != "-") ::close(fd);
    return reason;
}

}  // namespace cliio
