#include "MappedInput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace cliio {
namespace {

// The one mapping the SIGBUS handler mends, and whether it had to.
std::atomic<unsigned char*> gBase{nullptr};
std::atomic<size_t> gLength{0};
std::atomic<bool> gLost{false};
size_t gPage = 4096;
struct sigaction gPrevious;

// A page of the mapping past the file's end: zero pages go over it and
// everything after it (the file ends before them all), and the access runs
// again on them. Any other SIGBUS takes the action it had before.
extern "C" void OnBusError(int signal, siginfo_t* info, void*) {
    unsigned char* const base = gBase.load();
    const size_t length = gLength.load();
    unsigned char* const at = static_cast<unsigned char*>(info->si_addr);
    if (info->si_code > 0 && base != nullptr && at >= base && at < base + length) {
        unsigned char* const from = base + static_cast<size_t>(at - base) / gPage * gPage;
        const int saved = errno;
        void* const zeros = ::mmap(from, static_cast<size_t>(base + length - from), PROT_READ,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (zeros != MAP_FAILED) {
            gLost.store(true);
            return;
        }
    }
    ::sigaction(SIGBUS, &gPrevious, nullptr);
    // A fault comes again when the access runs again; a SIGBUS sent by
    // someone is sent again, taken when this handler returns.
    if (info->si_code <= 0) ::raise(signal);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `output` ("-": standard output) is the file of `input`, reached by
// whatever name or descriptor.
bool SameFile(const struct stat& input, const std::string& output) {
    struct stat st {};
    const int got = output == "-" ? ::fstat(STDOUT_FILENO, &st) : ::stat(output.c_str(), &st);
    return got == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

}  // namespace

bool MappedInput::Map(const std::string& path, const std::string& output, bool populate) {
    if (base_ != nullptr || gBase.load() != nullptr) return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    struct stat st {};
    const KelDecodeOptions options = KelDefaultDecodeOptions();
    KelPictureInfo info = KelDefaultPictureInfo();
    bool fits = ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode) && !SameFile(st, output) &&
                KelReadHeaderFile(file, &options, &info) == KEL_OK &&
                (info.format == KEL_FORMAT_PGM || info.format == KEL_FORMAT_PPM) && !info.plain &&
                info.maxval == 255 && (info.kind == KEL_GREY || info.kind == KEL_COLOUR) && info.width > 0 &&
                info.height > 0;
    const off_t position = fits ? ::ftello(file) : -1;
    const uint64_t raster = static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.kind) *
                            static_cast<uint64_t>(info.height);
    fits = fits && position >= 0 && raster <= INT32_MAX &&
           static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(position) + raster;
    const int fd = fits ? ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0) : -1;
    std::fclose(file);
    if (fd < 0) return false;
    const size_t length = static_cast<size_t>(position) + static_cast<size_t>(raster);
    void* const mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    // The handler is in place before the first byte is read.
    gPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    gLost.store(false);
    gLength.store(length);
    gBase.store(static_cast<unsigned char*>(mapped));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &gPrevious) != 0) {
        gBase.store(nullptr);
        ::munmap(mapped, length);
        ::close(fd);
        return false;
    }
    base_ = static_cast<unsigned char*>(mapped);
    length_ = length;
    offset_ = static_cast<size_t>(position);
    fd_ = fd;
    size_ = st.st_size;
    modified_ = st.st_mtim;
    info_ = info;
    kind_ = info.kind;
    view_ = KelImage{info.width, info.height, base_ + offset_, info.width};
    return true;
}

MappedInput::~MappedInput() {
    if (base_ == nullptr) return;
    gBase.store(nullptr);
    ::munmap(base_, length_);
    ::sigaction(SIGBUS, &gPrevious, nullptr);
    ::close(fd_);
}

void MappedInput::Release(int32_t first, int32_t end) {
    if (base_ == nullptr || end <= first) return;
    const size_t row = static_cast<size_t>(view_.width) * static_cast<size_t>(kind_);
    // Whole pages only: the page of row `end` holds rows still to be read.
    const size_t from = std::max(released_, (offset_ + static_cast<size_t>(first) * row) / gPage * gPage);
    const size_t to = (offset_ + static_cast<size_t>(end) * row) / gPage * gPage;
    if (to <= from) return;
    ::madvise(base_ + from, to - from, MADV_DONTNEED);
    released_ = to;
}

bool MappedInput::Intact(std::string* reason) const {
    if (base_ == nullptr) return true;
    struct stat st {};
    const bool same = ::fstat(fd_, &st) == 0 && st.st_size == size_ && SameTime(st.st_mtim, modified_);
    if (same && !gLost.load()) return true;
    *reason = "it changed while it was read (now " + std::to_string(st.st_size) + " bytes)";
    return false;
}

}  // namespace cliio
