#include "PictureFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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

// ".NAME.PID-N.tmp" for NAME: hidden, and never a name the pattern of a
// picture would make.
std::string TempName(const std::string& name) {
    return "." + name + "." + ProcessId() + "-" + std::to_string(gTempCounter++) + ".tmp";
}

// "/proc/self/fd/N", the name an unnamed file can be linked from.
struct FdPath {
    explicit FdPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};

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

PictureDirectory::PictureDirectory(const std::string& dir) : fd_(AT_FDCWD) {
    const std::string name = dir.empty() ? "." : dir;
    if (!dir.empty()) shown_ = dir.back() == '/' ? dir : dir + "/";
    fd_ = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
        unnamedDir_ = ".";
    } else {
        fd_ = AT_FDCWD;
        at_ = shown_;
        unnamedDir_ = name;
    }
}

PictureDirectory::~PictureDirectory() {
    if (fd_ != AT_FDCWD) ::close(fd_);
}

// What happened to a picture written to an unnamed file.
enum class PictureDirectory::Outcome { kDone, kFailed, kNameTaken, kWriteNamed };

// Writes the pieces to an unnamed file in the directory and links it under
// `name`; one directory operation a picture. kNameTaken: `*unnamed` holds
// the complete file, for WriteRenamed; kWriteNamed: no unnamed file here,
// the picture is to be written through a named temporary file.
PictureDirectory::Outcome PictureDirectory::WriteUnnamed(const std::string& name, bool taken, const Piece* pieces,
                                                         size_t count, int* unnamed, int* saved) {
    // The mode is 0666 under the umask, as for any new file.
    const int fd = ::openat(fd_, unnamedDir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A file system without unnamed files, or a kernel without O_TMPFILE
        // (which takes it for O_DIRECTORY). Other errors come again, and are
        // reported, on the named path.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) noUnnamed_ = true;
        return Outcome::kWriteNamed;
    }
    if (!WriteAll(fd, pieces, count)) {
        *saved = errno;
        ::close(fd);
        return Outcome::kFailed;
    }
    if (!taken) {
        const std::string final = at_ + name;
        if (::linkat(AT_FDCWD, FdPath(fd).text, fd_, final.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::close(fd) == 0) return Outcome::kDone;
            *saved = errno;
            ::unlinkat(fd_, final.c_str(), 0);
            return Outcome::kFailed;
        }
        if (errno != EEXIST) {
            // No /proc to name the file by: never again in this directory.
            // Anything else (no room for a name, say) the named path reports.
            if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) noUnnamed_ = true;
            ::close(fd);
            return Outcome::kWriteNamed;
        }
        existing_ = true;
    }
    *unnamed = fd;
    return Outcome::kNameTaken;
}

// Writes the pieces (or, with `unnamed` >= 0, that complete unnamed file)
// under a temporary name beside `name` and renames it over `name`: an
// existing picture is replaced in one step. Closes `unnamed`.
bool PictureDirectory::WriteRenamed(const std::string& name, const Piece* pieces, size_t count, int unnamed,
                                    int* saved) {
    TempSlot* const slot = ThisThreadsSlot();
    std::string temp;
    int fd = -1;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        const std::string tempName = TempName(name);
        temp = at_ + tempName;
        if (!Track(slot, shown_ + tempName)) {  // before the file exists: no moment escapes the handler
            errno = EINTR;
            break;
        }
        if (unnamed >= 0) {
            made = ::linkat(AT_FDCWD, FdPath(unnamed).text, fd_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        } else {
            fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            made = fd >= 0;
        }
        if (made) {
            Opened(slot);
        } else {
            Untrack(slot);
            if (errno != EEXIST) break;
        }
    }
    if (!made) {
        *saved = errno;
        if (unnamed >= 0) ::close(unnamed);
        return false;
    }
    bool ok = true;
    if (unnamed < 0) {
        ok = WriteAll(fd, pieces, count);
        *saved = errno;
    } else {
        fd = unnamed;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        *saved = errno;
    }
    if (ok && ::renameat(fd_, temp.c_str(), fd_, (at_ + name).c_str()) != 0) {
        ok = false;
        *saved = errno;
    }
    if (!ok) ::unlinkat(fd_, temp.c_str(), 0);
    Untrack(slot);
    return ok;
}

bool PictureDirectory::Write(const std::string& name, const Piece* pieces, size_t count, std::string* error) {
    int saved = 0;
    int unnamed = -1;
    if (!noUnnamed_.load(std::memory_order_relaxed)) {
        // Once a name was found taken, look before linking: a link that
        // fails holds the directory's lock as long as one that succeeds.
        struct stat st;
        const bool taken = existing_.load(std::memory_order_relaxed) &&
                           ::fstatat(fd_, (at_ + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        switch (WriteUnnamed(name, taken, pieces, count, &unnamed, &saved)) {
            case Outcome::kDone:
                return true;
            case Outcome::kFailed:
                *error = "cannot write " + shown_ + name + ": " + std::strerror(saved);
                return false;
            case Outcome::kNameTaken:
            case Outcome::kWriteNamed:
                break;
        }
    }
    if (WriteRenamed(name, pieces, count, unnamed, &saved)) return true;
    *error = "cannot write " + shown_ + name + ": " + std::strerror(saved);
    return false;
}

bool WritePictureFile(const std::string& path, const Piece* pieces, size_t count, std::string* error) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return PictureDirectory("").Write(path, pieces, count, error);
    PictureDirectory dir(slash == 0 ? "/" : path.substr(0, slash));
    return dir.Write(path.substr(slash + 1), pieces, count, error);
}

bool HavePng() { return (KelFormatsBuilt() & (1u << KEL_FORMAT_PNG)) != 0; }

bool EncodePng(const unsigned char* pixels, int32_t width, int32_t height, KelKind kind, int level, EncodedPng* png,
               std::string* error) {
    std::free(png->bytes);
    png->bytes = nullptr;
    png->size = 0;
    // The encoder only reads the record it is given.
    const KelImage record{width, height, const_cast<unsigned char*>(pixels), width};
    KelEncodeOptions options = KelDefaultEncodeOptions();
    options.pngLevel = level;
    KelPictureInfo report;
    if (KelEncodeMemory(&record, kind, KEL_FORMAT_PNG, &options, &png->bytes, &png->size, &report) == KEL_OK) return true;
    *error = report.reason;
    return false;
}

}  // namespace streams
