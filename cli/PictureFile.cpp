#include "PictureFile.h"

#include <fcntl.h>
#include <signal.h>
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

// The temporary file each writing thread has open, for the signal handler:
// a slot a thread, its path buffer made once and never freed, and its state:
// idle, opening (the name is set, the file may or may not exist yet) or open.
// A writer marks itself opening and then looks whether the process is dying;
// the handler marks the process dying and then looks at every slot, waiting
// for those that are opening: with sequentially consistent atomics either
// the writer sees the flag and opens nothing, or the handler sees the writer
// and removes its file.
constexpr int kTrackedThreads = 1024;
constexpr size_t kTrackedPathBytes = 4096;
enum : int { kIdle, kOpening, kOpen };
struct TempSlot {
    std::atomic<char*> path{nullptr};
    std::atomic<int> state{kIdle};
};
TempSlot gTempSlots[kTrackedThreads];
std::atomic<int> gNextSlot{0};
std::atomic<bool> gDying{false};
thread_local TempSlot* tSlot = nullptr;  // set outside the handler, read in it

// This thread's slot, or null when more threads write than are tracked.
TempSlot* ThisThreadsSlot() {
    if (tSlot == nullptr) {
        const int i = gNextSlot++;
        if (i >= kTrackedThreads) return nullptr;
        gTempSlots[i].path = new char[kTrackedPathBytes];
        tSlot = &gTempSlots[i];
    }
    return tSlot;
}

// Before the file is created. False when the process is ending by a signal.
bool Track(TempSlot* slot, const std::string& temp) {
    if (slot == nullptr || temp.size() >= kTrackedPathBytes) return !gDying;
    std::memcpy(slot->path.load(), temp.c_str(), temp.size() + 1);
    slot->state = kOpening;
    if (gDying) {
        slot->state = kIdle;
        return false;
    }
    return true;
}

void Untrack(TempSlot* slot) {
    if (slot != nullptr) slot->state = kIdle;
}

void Opened(TempSlot* slot) {
    if (slot != nullptr) slot->state = kOpen;
}

extern "C" void RemoveTemporaryFilesAndDie(int signal) {
    gDying = true;
    for (auto& slot : gTempSlots) {
        char* path = slot.path.load();
        if (path == nullptr) continue;
        // This thread's own file may be half opened under the handler: it
        // is removed whatever its state. Another thread's opening ends soon.
        if (&slot != tSlot)
            for (long spins = 0; slot.state.load() == kOpening && spins < 100000000; ++spins) {
            }
        if (slot.state.load() != kIdle) ::unlink(path);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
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

void RemoveTemporaryFilesOnInterrupt() {
    struct sigaction action = {};
    action.sa_handler = RemoveTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old = {};
        // A signal the caller's parent set to be ignored stays ignored.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(signal, &action, nullptr);
    }
}

bool WritePictureFile(const std::string& path, const Piece* pieces, size_t count, std::string* error) {
    TempSlot* const slot = ThisThreadsSlot();
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = TempPath(path);
        if (!Track(slot, temp)) {  // before the file exists, so that no moment escapes the handler
            errno = EINTR;
            break;
        }
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            Untrack(slot);
            if (errno != EEXIST) break;
        } else {
            Opened(slot);
        }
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
    if (!ok) ::unlink(temp.c_str());
    Untrack(slot);
    if (!ok) *error = "cannot write " + path + ": " + std::strerror(saved);
    return ok;
}

}  // namespace streams
