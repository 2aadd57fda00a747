#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The directory part of `path` with its trailing '/', or "" for a bare name.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask, read without changing it where Linux tells it
// (/proc/self/status), so that files other threads create meanwhile never
// see a cleared mask; otherwise by setting and restoring it, once.
mode_t ReadUmask() {
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The mode a new file gets from open(..., 0666): what the umask leaves.
mode_t NewFileMode() {
    static const mode_t mask = ReadUmask();
    return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

int OutputFile::Open(const std::string& path) {
    Discard();
    path_ = path;
    struct stat st;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        errno = 0;
        file_ = std::fopen(path.c_str(), "wb");
        return file_ != nullptr ? 0 : (errno != 0 ? errno : EIO);
    }
    std::string pattern = DirectoryOf(path) + "." + BaseOf(path) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return errno;
    temporary_ = name.data();
    if (::fchmod(fd, exists ? (st.st_mode & 07777) : NewFileMode()) != 0 ||
        (file_ = ::fdopen(fd, "wb")) == nullptr) {
        const int error = errno;
        ::close(fd);
        Discard();
        return error;
    }
    return 0;
}

int OutputFile::Commit() {
    if (file_ == nullptr) return EBADF;
    // The first failure's errno (EIO where a failing call set none).
    errno = 0;
    int error = std::fflush(file_) == 0 ? 0 : (errno != 0 ? errno : EIO);
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (error == 0 && !closed) error = errno != 0 ? errno : EIO;
    if (error == 0 && !replaces()) return 0;
    if (error == 0 && std::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) {
        Discard();
        return error;
    }
    temporary_.clear();
    return 0;
}

void OutputFile::Discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}
