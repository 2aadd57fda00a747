#include "PictureFile.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <vector>

namespace streams {

namespace {

std::atomic<unsigned> gTempCounter{0};

// The process id, asked once: one system call fewer a picture.
const std::string& ProcessId() {
    static const std::string pid = std::to_string(::getpid());
    return pid;
}

// ".NAME.PID-N.tmp" beside `path`: hidden, and never a name the pattern of
// a picture would make.
std::string TempPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + "." + ProcessId() + "-" + std::to_string(gTempCounter++) + ".tmp";
}

}  // namespace

bool WriteAll(int fd, const Piece* pieces, size_t count) {
    std::vector<iovec> io;
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].size > 0) io.push_back({const_cast<void*>(pieces[i].data), pieces[i].size});
    size_t first = 0;
    while (first < io.size()) {
        const int n = static_cast<int>(std::min<size_t>(io.size() - first, IOV_MAX));
        ssize_t written = ::writev(fd, io.data() + first, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Step over what went out, a partial piece included.
        while (first < io.size() && static_cast<size_t>(written) >= io[first].iov_len) {
            written -= static_cast<ssize_t>(io[first].iov_len);
            ++first;
        }
        if (first < io.size()) {
            io[first].iov_base = static_cast<char*>(io[first].iov_base) + written;
            io[first].iov_len -= static_cast<size_t>(written);
        }
    }
    return true;
}

bool WritePictureFile(const std::string& path, const Piece* pieces, size_t count, std::string* error) {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = TempPath(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = WriteAll(fd, pieces, count);
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        *error = "cannot write " + path + ": " + std::strerror(saved);
    }
    return ok;
}

}  // namespace streams
