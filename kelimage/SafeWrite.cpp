// The one writer of whole files (KelWrite.h): unnamed files linked when
// complete, temporary names renamed over what they replace, links followed
// to their targets, and a registry of temporary names for the signal
// handler.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "ToolkitInternal.h"
#include "kelimage/KelWrite.h"

namespace {

// ---------------------------------------------------------------------------
// The registry of temporary names in flight.
//
// A slot is free, busy (its thread, or a handler, is making, renaming or
// removing the name: a handler waits for it to finish), live (the name may
// exist: a handler removes it) or gone (a handler removed the name; its
// writer fails with EINTR). A thread changes its slot, and makes or drops
// the name, only with the caught signals blocked in it, so a handler never
// runs in a thread in the middle of that; a handler in another thread waits
// on the slot (a futex wait, no spinning) until it is no longer busy.
// Before each change the thread looks whether a handler is running; if one
// is, it leaves the slot to the handler and waits until no handler runs
// (for ever, when the process ends by the signal).
// ---------------------------------------------------------------------------

// statfs's f_type of a tmpfs (linux/magic.h's TMPFS_MAGIC).
constexpr long kTmpfsMagic = 0x01021994;

constexpr int kSlots = 1024;
constexpr size_t kNameBytes = NAME_MAX + 1;
enum : int { kFree = 0, kBusy = 1, kLive = 2, kGone = 3 };

struct Slot {
    std::atomic<int> state{kFree};
    int dir = AT_FDCWD;
    char name[kNameBytes];
};

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a slot's state is waited on as a futex word");

Slot gSlots[kSlots];
// The handlers running now; writers wait while there is one.
std::atomic<int> gEnding{0};
std::atomic<unsigned> gNextSlot{0};

// SIGXFSZ: a write beyond the file-size limit (RLIMIT_FSIZE), whose default
// ends the process as the others do.
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
constexpr int kCaughtCount = sizeof kCaught / sizeof kCaught[0];

// What each caught signal did before the handler was installed: the
// default, or the program's own handler, called after the names are gone.
struct sigaction gPrevious[kCaughtCount];

int* FutexWord(std::atomic<int>* state) { return reinterpret_cast<int*>(state); }

void FutexWait(std::atomic<int>* word, int value) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<int>* word) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The caught signals held off in this thread while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t caught;
        sigemptyset(&caught);
        for (int signal : kCaught) sigaddset(&caught, signal);
        pthread_sigmask(SIG_BLOCK, &caught, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// A thread's own change of a slot it holds busy.
void SetState(Slot* slot, int state) {
    if (slot == nullptr) return;
    slot->state.store(state);
    if (gEnding.load() != 0) FutexWakeAll(&slot->state);
}

// Waits while a handler runs: until the program's handler returns, or for
// ever when the process ends by the signal.
void AwaitTheHandlers() {
    for (int ending; (ending = gEnding.load()) != 0;) FutexWait(&gEnding, ending);
}

// After a slot was marked busy (or none could be had): when a handler
// runs, puts the slot back in `state` for it and waits; true if it waited.
bool StopIfEnding(Slot* slot, int state) {
    if (gEnding.load() == 0) return false;
    SetState(slot, state);
    AwaitTheHandlers();
    return true;
}

// Marks the slot of a name this thread made busy, once no handler holds
// it: what it held before (live, or gone if a handler removed the name).
int Take(Slot* slot) {
    if (slot == nullptr) return kLive;
    for (;;) {
        int state = slot->state.load();
        if (state == kBusy) {
            FutexWait(&slot->state, kBusy);
            continue;
        }
        if (slot->state.compare_exchange_weak(state, kBusy)) return state;
    }
}

// Claims a free slot for `name` in `dir`, marked busy; null when every slot
// is taken or the name does not fit (the name then goes unregistered).
Slot* Claim(int dir, const std::string& name) {
    if (name.size() >= kNameBytes) return nullptr;
    const unsigned start = gNextSlot.fetch_add(1, std::memory_order_relaxed);
    for (unsigned i = 0; i < kSlots; ++i) {
        Slot& slot = gSlots[(start + i) % kSlots];
        int expected = kFree;
        if (slot.state.compare_exchange_strong(expected, kBusy)) {
            slot.dir = dir;
            std::memcpy(slot.name, name.c_str(), name.size() + 1);
            return &slot;
        }
    }
    return nullptr;
}

// Removes every live name in the registry.
void RemoveLiveNames() {
    for (Slot& slot : gSlots) {
        for (;;) {
            int state = slot.state.load();
            if (state == kBusy) {
                FutexWait(&slot.state, kBusy);
                continue;
            }
            if (state != kLive) break;
            if (!slot.state.compare_exchange_strong(state, kBusy)) continue;
            ::unlinkat(slot.dir, slot.name, 0);
            slot.state.store(kGone);
            FutexWakeAll(&slot.state);
            break;
        }
    }
}

extern "C" void RemoveTemporaries(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    gEnding.fetch_add(1);
    RemoveLiveNames();
    int index = 0;
    while (index < kCaughtCount && kCaught[index] != signal) ++index;
    const struct sigaction previous = gPrevious[index < kCaughtCount ? index : 0];
    // sa_handler and sa_sigaction share their storage.
    const bool own = previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
    if (index == kCaughtCount || !own) {
        struct sigaction standard = {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(signal, &standard, nullptr);
        // Held off until the handler returns, then the default action.
        ::raise(signal);
        errno = saved;
        return;
    }
    // The program's own handler, as the kernel would have called it; once
    // only, where it asked for that.
    if ((previous.sa_flags & SA_RESETHAND) != 0) {
        gPrevious[index] = {};
        gPrevious[index].sa_handler = SIG_DFL;
    }
    errno = saved;
    if ((previous.sa_flags & SA_SIGINFO) != 0)
        previous.sa_sigaction(signal, info, context);
    else
        previous.sa_handler(signal);
    // It returned: the process goes on, and so do the writers.
    if (gEnding.fetch_sub(1) == 1) FutexWakeAll(&gEnding);
    errno = saved;
}

// ---------------------------------------------------------------------------
// Paths and the system's facts.
// ---------------------------------------------------------------------------

KelStatus Fail(KelStatus status, int error, int* savedErrno) {
    if (savedErrno != nullptr) *savedErrno = error;
    return status;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HaveProcFds() {
    static const bool have = ::access("/proc/self/fd", F_OK) == 0;
    return have;
}

// Whether linkat(AT_EMPTY_PATH) links unnamed files here (it needs a
// capability on most kernels): unknown until tried.
enum : int { kUnknown, kYes, kNo };
std::atomic<int> gEmptyPathLinks{kUnknown};

// Known to work, for a file to be written before it is linked; worth a try,
// for one whose bytes can be written again the other way.
std::atomic<bool> gNamedOnly{false};
bool CanLinkUnnamed() { return !gNamedOnly.load() && (HaveProcFds() || gEmptyPathLinks.load() == kYes); }
bool MayLinkUnnamed() { return !gNamedOnly.load() && (HaveProcFds() || gEmptyPathLinks.load() != kNo); }

constexpr int kCannotLink = -1;

// Gives the unnamed file `fd` the name `name` in `dir`: 0, an errno, or
// kCannotLink where unnamed files cannot be linked at all.
int LinkUnnamed(int fd, int dir, const char* name) {
    if (HaveProcFds()) {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        return ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (gEmptyPathLinks.load() == kNo) return kCannotLink;
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
        gEmptyPathLinks.store(kYes);
        return 0;
    }
    if (errno != ENOENT && errno != EPERM) return errno;
    gEmptyPathLinks.store(kNo);
    return kCannotLink;
}

// O_TMPFILE refused: a file system without unnamed files, or a kernel
// without O_TMPFILE (which takes it for O_DIRECTORY).
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// ".NAME.XXXXXX", the name cut so that the whole fits a directory entry.
std::string TemporaryName(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(::getpid()) ^
                    (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string temp = "." + name.substr(0, NAME_MAX - 8) + ".";
    for (int i = 0; i < 6; ++i, bits /= 62) temp += kLetters[bits % 62];
    return temp;
}

int CloseKeepingError(int fd, int error) {
    if (::close(fd) != 0 && error == 0) return errno != 0 ? errno : EIO;
    return error;
}

int SyncDirectory(int dir) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    return CloseKeepingError(fd, error);
}

// ---------------------------------------------------------------------------
// Where a file goes.
// ---------------------------------------------------------------------------

enum class How { kNew, kReplace, kInPlace };

struct Plan {
    How how = How::kNew;
    int dir = -1;         // the directory the file is named in
    bool ownDir = false;  // dir is ours to close
    std::string name;     // the final name, in dir
    std::string path;     // kInPlace: what to open, relative to the base
    struct stat old {};   // kReplace: the file replaced
};

void ClosePlan(Plan* plan) {
    if (plan->ownDir) ::close(plan->dir);
    plan->ownDir = false;
    plan->dir = -1;
}

bool OnProcFs(int base, const std::string& dir) {
    const int fd = ::openat(base, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct statfs fs = {};
    const bool proc = ::fstatfs(fd, &fs) == 0 && fs.f_type == 0x9fa0;  // PROC_SUPER_MAGIC
    ::close(fd);
    return proc;
}

// Decides how `path` (relative to `base`, a directory descriptor or
// AT_FDCWD) is written: 0 or an errno.
int MakePlan(int base, const std::string& path, Plan* plan) {
    std::string target = path;
    struct stat st = {};
    bool exists = ::fstatat(base, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return errno;
    for (int hops = 0; exists && S_ISLNK(st.st_mode); ++hops) {
        // /dev/stdout and /dev/fd/N lead through /proc, to what a
        // descriptor holds: written in place.
        if (hops == 40) return ELOOP;
        const std::string dir = DirectoryOf(target);
        if (OnProcFs(base, dir)) {
            plan->how = How::kInPlace;
            plan->path = path;
            return 0;
        }
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = ::readlinkat(base, target.c_str(), text.data(), text.size() - 1);
        if (n < 0) return errno;
        const std::string link(text.data(), static_cast<size_t>(n));
        target = link[0] == '/' || dir.empty() ? link : (dir == "/" ? "" : dir) + "/" + link;
        exists = ::fstatat(base, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) return errno;
    }
    if (exists && S_ISDIR(st.st_mode)) return EISDIR;
    if (exists && !S_ISREG(st.st_mode)) {
        plan->how = How::kInPlace;
        plan->path = path;
        return 0;
    }
    const std::string name = BaseOf(target);
    if (name.empty() || name == "." || name == "..") return EISDIR;
    const std::string dir = DirectoryOf(target);
    if (dir.empty() && base != AT_FDCWD) {
        plan->dir = base;
    } else {
        plan->dir = ::openat(base, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (plan->dir < 0) return errno;
        plan->ownDir = true;
    }
    plan->name = name;
    plan->how = exists ? How::kReplace : How::kNew;
    if (exists) plan->old = st;
    return 0;
}

// The mode a file is made with: a replacement's permission bits (the umask
// or a directory's default ACL may take some, TakeOver gives them back).
mode_t CreateMode(const Plan& plan) { return plan.how == How::kReplace ? plan.old.st_mode & 0777 : 0666; }

// A replacement takes the old file's owner and group where it may, then its
// mode, where the new file's differs (a change of owner clears the set-id
// bits): the mode the file was made with is looked at, never foretold from
// the umask, which the program may change at any time.
int TakeOver(int fd, const Plan& plan) {
    if (plan.how != How::kReplace) return 0;
    const mode_t wanted = plan.old.st_mode & 07777;
    bool setMode = false;
    if (plan.old.st_uid != ::geteuid() || plan.old.st_gid != ::getegid()) {
        if (::fchown(fd, plan.old.st_uid, plan.old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), plan.old.st_gid);
        setMode = true;
    } else {
        struct stat made = {};
        if (::fstat(fd, &made) != 0) return errno;
        setMode = (made.st_mode & 07777) != wanted;
    }
    if (setMode && ::fchmod(fd, wanted) != 0) return errno;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The writer.
// ---------------------------------------------------------------------------

struct KelWriteDir {
    int fd = -1;
    int openErrno = 0;
    unsigned flags = 0;
    std::atomic<bool> noUnnamed{false};  // the file system makes none, or they cannot be linked
    std::atomic<bool> existing{false};   // a name was found taken already
};

struct KelWriter {
    Plan plan;
    unsigned flags = 0;
    int fd = -1;
    bool unnamed = false;
    std::string temp;       // a named temporary file, in plan.dir
    Slot* slot = nullptr;   // its registry slot
    int base = AT_FDCWD;    // what the path is relative to
    // Opened by KelWriteDirOpenFile on a name thought new, with no plan
    // made: told what the directory turns out to hold at the link.
    KelWriteDir* home = nullptr;
    void* map = nullptr;    // the file's bytes, mapped by KelWriterMap
    size_t mapSize = 0;
};

namespace {

// Opens the file `writer` is to write, by its plan: 0 or an errno. With
// `unnamedRefused`, tells when the file system made no unnamed file.
int Begin(KelWriter* w, int base, bool mayUseUnnamed, bool* unnamedRefused) {
    Plan& plan = w->plan;
    if (plan.how == How::kInPlace) {
        w->fd = ::openat(base, plan.path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        return w->fd >= 0 ? 0 : errno;
    }
    const mode_t mode = CreateMode(plan);
    if (mayUseUnnamed && CanLinkUnnamed()) {
        w->fd = ::openat(plan.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (w->fd >= 0) {
            w->unnamed = true;
            const int error = TakeOver(w->fd, plan);
            if (error != 0) {
                ::close(w->fd);
                w->fd = -1;
            }
            return error;
        }
        if (!NoUnnamedFiles(errno)) return errno;
        if (unnamedRefused != nullptr) *unnamedRefused = true;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = TemporaryName(plan.name);
        int error = 0;
        {
            SignalsHeld held;
            Slot* slot = Claim(plan.dir, temp);
            if (StopIfEnding(slot, kFree)) continue;
            w->fd = ::openat(plan.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            error = w->fd >= 0 ? 0 : errno;
            SetState(slot, w->fd >= 0 ? kLive : kFree);
            if (w->fd >= 0) w->slot = slot;
        }
        if (error == EEXIST) continue;
        if (error != 0) return error;
        w->temp = temp;
        error = TakeOver(w->fd, plan);
        return error;
    }
    return EEXIST;
}

// Renames the writer's temporary name to `final` (null: removes it) and
// frees its slot: 0 or an errno.
int FinishTemporary(KelWriter* w, const char* final) {
    int error = 0;
    {
        SignalsHeld held;
        int was = Take(w->slot);
        while (StopIfEnding(w->slot, was)) was = Take(w->slot);
        if (was == kGone) {
            // Removed by a handler whose program went on.
            error = EINTR;
        } else {
            if (final != nullptr && ::renameat(w->plan.dir, w->temp.c_str(), w->plan.dir, final) != 0) error = errno;
            if (final == nullptr || error != 0) ::unlinkat(w->plan.dir, w->temp.c_str(), 0);
        }
        SetState(w->slot, kFree);
    }
    w->slot = nullptr;
    w->temp.clear();
    return error;
}

// Links the complete unnamed file under a temporary name and renames that
// over the final name, in one step for the handler: 0, an errno or
// kCannotLink.
int LinkOver(KelWriter* w) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = TemporaryName(w->plan.name);
        SignalsHeld held;
        Slot* slot = Claim(w->plan.dir, temp);
        if (StopIfEnding(slot, kFree)) continue;
        int error = LinkUnnamed(w->fd, w->plan.dir, temp.c_str());
        if (error == 0 && ::renameat(w->plan.dir, temp.c_str(), w->plan.dir, w->plan.name.c_str()) != 0) {
            error = errno;
            ::unlinkat(w->plan.dir, temp.c_str(), 0);
        }
        SetState(slot, kFree);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Copies the unnamed file into a named temporary file, for a file system
// where unnamed files turned out not to be linkable.
int CopyToNamed(KelWriter* w, int base) {
    const int unnamed = w->fd;
    w->fd = -1;
    w->unnamed = false;
    int error = Begin(w, base, false, nullptr);
    std::vector<unsigned char> buffer(size_t{1} << 16);
    for (off_t at = 0; error == 0;) {
        const ssize_t n = ::pread(unnamed, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        const KelPiece piece = {buffer.data(), static_cast<size_t>(n)};
        if (KelWriteAll(w->fd, &piece, 1, &error) != KEL_OK) break;
        at += n;
    }
    ::close(unnamed);
    return error;
}

// Names the complete file: 0 or an errno. The writer's descriptor is closed.
int Finish(KelWriter* w, int base) {
    int error = 0;
    if ((w->flags & KEL_WRITE_SYNC) != 0 && w->plan.how != How::kInPlace && ::fsync(w->fd) != 0) error = errno;
    if (w->plan.how == How::kInPlace || error != 0) {
        error = CloseKeepingError(w->fd, error);
        w->fd = -1;
        return error;
    }
    if (w->unnamed) {
        error = w->plan.how == How::kNew ? LinkUnnamed(w->fd, w->plan.dir, w->plan.name.c_str()) : LinkOver(w);
        if (w->home != nullptr && (error == EEXIST || error == kCannotLink)) {
            // The name was not free after all, or the file cannot be
            // linked: the bytes go the general way, by a plan made now.
            KelWriteDir* home = w->home;
            w->home = nullptr;
            (error == EEXIST ? home->existing : home->noUnnamed) = true;
            const std::string name = w->plan.name;
            ClosePlan(&w->plan);
            w->plan = Plan();
            error = MakePlan(base, name, &w->plan);
            if (error == 0) error = CopyToNamed(w, base);
            if (error != 0) return error;
            return Finish(w, base);
        }
        // Taken meanwhile: replaced as any other name is.
        if (error == EEXIST && w->plan.how == How::kNew) error = LinkOver(w);
        if (error == kCannotLink) {
            error = CopyToNamed(w, base);
            if (error != 0) return error;
            return Finish(w, base);
        }
        error = CloseKeepingError(w->fd, error);
        w->fd = -1;
    } else {
        error = CloseKeepingError(w->fd, 0);
        w->fd = -1;
        const int renamed = FinishTemporary(w, error == 0 ? w->plan.name.c_str() : nullptr);
        if (error == 0) error = renamed;
    }
    if (error == 0 && (w->flags & KEL_WRITE_SYNC) != 0) error = SyncDirectory(w->plan.dir);
    return error;
}

// Ends the writer's mapping, if it has one: the filled bytes are the
// file's from here on, as written bytes are.
void Unmap(KelWriter* w) {
    if (w->map != nullptr) ::munmap(w->map, w->mapSize);
    w->map = nullptr;
    w->mapSize = 0;
}

void Abandon(KelWriter* w) {
    Unmap(w);
    if (w->fd >= 0) ::close(w->fd);
    w->fd = -1;
    if (!w->temp.empty()) FinishTemporary(w, nullptr);
}

void Free(KelWriter* w) {
    ClosePlan(&w->plan);
    delete w;
}

KelStatus OpenWriter(int base, const std::string& path, unsigned flags, bool mayUseUnnamed, bool* unnamedRefused,
                     KelWriter** out, int* savedErrno) {
    *out = nullptr;
    KelWriter* w = new (std::nothrow) KelWriter;
    if (w == nullptr) return Fail(KEL_NO_MEMORY, 0, savedErrno);
    // Whatever ends this early (a failure, or an allocation that throws)
    // leaves nothing behind.
    struct Dropped {
        KelWriter* w;
        ~Dropped() {
            if (w == nullptr) return;
            Abandon(w);
            Free(w);
        }
    } dropped{w};
    w->flags = flags;
    w->base = base;
    int error = MakePlan(base, path, &w->plan);
    if (error == 0) error = Begin(w, base, mayUseUnnamed, unnamedRefused);
    if (error != 0) return Fail(KEL_CANNOT_OPEN, error, savedErrno);
    dropped.w = nullptr;
    *out = w;
    return Fail(KEL_OK, 0, savedErrno);
}

KelStatus CommitWriter(KelWriter* w, int base, int* savedErrno) {
    Unmap(w);
    const int error = Finish(w, base);
    Abandon(w);
    Free(w);
    return error == 0 ? Fail(KEL_OK, 0, savedErrno) : Fail(KEL_CANNOT_WRITE, error, savedErrno);
}

}  // namespace

void kelimage_internal::UseNamedTemporariesOnly(bool only) { gNamedOnly = only; }

extern "C" {

KelStatus KelWriteAll(int fd, const KelPiece* pieces, size_t count, int* savedErrno) {
    if (pieces == nullptr && count > 0) return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    iovec io[64];
    size_t next = 0;       // the next piece not yet in io
    size_t queued = 0;     // entries in io
    size_t first = 0;      // the first entry still to write
    for (;;) {
        // Refill io from the pieces once it is written out.
        if (first == queued) {
            first = queued = 0;
            while (next < count && queued < 64) {
                if (pieces[next].size > 0)
                    io[queued++] = {const_cast<void*>(pieces[next].data), pieces[next].size};
                ++next;
            }
            if (queued == 0) return Fail(KEL_OK, 0, savedErrno);
        }
        const ssize_t n = ::writev(fd, io + first, static_cast<int>(queued - first));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(KEL_CANNOT_WRITE, errno, savedErrno);
        if (n == 0) return Fail(KEL_CANNOT_WRITE, EIO, savedErrno);
        size_t done = static_cast<size_t>(n);
        while (first < queued && done >= io[first].iov_len) done -= io[first++].iov_len;
        if (first < queued) {
            io[first].iov_base = static_cast<char*>(io[first].iov_base) + done;
            io[first].iov_len -= done;
        }
    }
}

KelStatus KelWriterOpen(const char* path, unsigned flags, KelWriter** writer, int* savedErrno) {
    if (writer != nullptr) *writer = nullptr;
    if (path == nullptr || writer == nullptr || *path == '\0') return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    try {
        return OpenWriter(AT_FDCWD, path, flags, true, nullptr, writer, savedErrno);
    } catch (...) {
        return Fail(kelimage_internal::CaughtStatus(), 0, savedErrno);
    }
}

int KelWriterFd(const KelWriter* writer) { return writer != nullptr ? writer->fd : -1; }

bool KelWriterInPlace(const KelWriter* writer) { return writer != nullptr && writer->plan.how == How::kInPlace; }

KelStatus KelWriterCommit(KelWriter* writer, int* savedErrno) {
    if (writer == nullptr) return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    try {
        return CommitWriter(writer, writer->base, savedErrno);
    } catch (...) {
        Abandon(writer);
        Free(writer);
        return Fail(kelimage_internal::CaughtStatus(), 0, savedErrno);
    }
}

KelStatus KelWriterMap(KelWriter* writer, size_t size, void** data, int* savedErrno) {
    if (data != nullptr) *data = nullptr;
    if (writer == nullptr || data == nullptr || writer->fd < 0 || writer->map != nullptr)
        return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    struct stat st {};
    if (::fstat(writer->fd, &st) != 0) return Fail(KEL_CANNOT_WRITE, errno, savedErrno);
    if (st.st_size != 0) return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    // Only a file in memory: there the reservation below holds every page
    // the mapping will touch. A file system on a disk may still need room
    // when a mapped page is first written (a copy-on-write one always does),
    // and a mapping that finds none ends the process with SIGBUS.
    struct statfs fs {};
    if (size == 0 || writer->plan.how == How::kInPlace || ::fstatfs(writer->fd, &fs) != 0 ||
        fs.f_type != kTmpfsMagic)
        return Fail(KEL_OK, 0, savedErrno);
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Fail(KEL_CANNOT_WRITE, EFBIG, savedErrno);
    int error;
    do {
        error = ::fallocate(writer->fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
    } while (error == EINTR);
    if (error == EOPNOTSUPP || error == ENOSYS) return Fail(KEL_OK, 0, savedErrno);
    if (error != 0) return Fail(KEL_CANNOT_WRITE, error, savedErrno);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, writer->fd, 0);
    if (map == MAP_FAILED) {
        // No room in the address space: the bytes are to be written after
        // all, into a file empty again.
        if (::ftruncate(writer->fd, 0) != 0) return Fail(KEL_CANNOT_WRITE, errno, savedErrno);
        return Fail(KEL_OK, 0, savedErrno);
    }
    writer->map = map;
    writer->mapSize = size;
    *data = map;
    return Fail(KEL_OK, 0, savedErrno);
}

void KelWriterDiscard(KelWriter* writer) {
    if (writer == nullptr) return;
    Abandon(writer);
    Free(writer);
}

namespace {

// Writes the pieces to the open writer and commits it; discards it if the
// writing fails.
KelStatus WriteAndCommit(KelWriter* writer, const KelPiece* pieces, size_t count, int* savedErrno) {
    const KelStatus written = KelWriteAll(writer->fd, pieces, count, savedErrno);
    if (written != KEL_OK) {
        KelWriterDiscard(writer);
        return written;
    }
    return KelWriterCommit(writer, savedErrno);
}

}  // namespace

KelStatus KelWriteFile(const char* path, const KelPiece* pieces, size_t count, unsigned flags, int* savedErrno) {
    KelWriter* writer = nullptr;
    const KelStatus opened = KelWriterOpen(path, flags, &writer, savedErrno);
    if (opened != KEL_OK) return opened;
    return WriteAndCommit(writer, pieces, count, savedErrno);
}

KelStatus KelWriteDirOpen(const char* dir, unsigned flags, KelWriteDir** out, int* savedErrno) {
    if (out == nullptr) return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    *out = new (std::nothrow) KelWriteDir;
    if (*out == nullptr) return Fail(KEL_NO_MEMORY, 0, savedErrno);
    (*out)->flags = flags;
    (*out)->fd = ::open(dir == nullptr || *dir == '\0' ? "." : dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if ((*out)->fd < 0) (*out)->openErrno = errno;
    return Fail(KEL_OK, 0, savedErrno);
}

void KelWriteDirClose(KelWriteDir* dir) {
    if (dir == nullptr) return;
    if (dir->fd >= 0) ::close(dir->fd);
    delete dir;
}

KelStatus KelWriteDirOpenFile(KelWriteDir* dir, const char* name, KelWriter** writer, int* savedErrno) {
    if (writer != nullptr) *writer = nullptr;
    if (dir == nullptr || name == nullptr || *name == '\0' || writer == nullptr)
        return Fail(KEL_BAD_ARGUMENT, 0, savedErrno);
    if (dir->fd < 0) return Fail(KEL_CANNOT_OPEN, dir->openErrno, savedErrno);
    try {
        // A plain name thought new: an unnamed file in the directory, with
        // no look at the name, which is linked once complete. Once a name
        // was found taken, look first: a link that fails holds the
        // directory's lock as long as one that succeeds.
        struct stat st;
        const bool plain = std::strchr(name, '/') == nullptr;
        if (plain && !dir->noUnnamed.load(std::memory_order_relaxed) && MayLinkUnnamed() &&
            !(dir->existing.load(std::memory_order_relaxed) && ::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)) {
            const int fd = ::openat(dir->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
            if (fd >= 0) {
                KelWriter* w = new (std::nothrow) KelWriter;
                if (w == nullptr) {
                    ::close(fd);
                    return Fail(KEL_NO_MEMORY, 0, savedErrno);
                }
                w->plan.dir = dir->fd;
                w->plan.name = name;
                w->flags = dir->flags;
                w->fd = fd;
                w->unnamed = true;
                w->base = dir->fd;
                w->home = dir;
                *writer = w;
                return Fail(KEL_OK, 0, savedErrno);
            }
            if (NoUnnamedFiles(errno)) dir->noUnnamed = true;
        }
        bool refused = false;
        const KelStatus opened = OpenWriter(dir->fd, name, dir->flags, !dir->noUnnamed.load(std::memory_order_relaxed),
                                            &refused, writer, savedErrno);
        if (refused) dir->noUnnamed = true;
        return opened;
    } catch (...) {
        return Fail(kelimage_internal::CaughtStatus(), 0, savedErrno);
    }
}

KelStatus KelWriteDirFile(KelWriteDir* dir, const char* name, const KelPiece* pieces, size_t count,
                          int* savedErrno) {
    KelWriter* writer = nullptr;
    const KelStatus opened = KelWriteDirOpenFile(dir, name, &writer, savedErrno);
    if (opened != KEL_OK) return opened;
    return WriteAndCommit(writer, pieces, count, savedErrno);
}

KelStatus KelRemoveTemporariesOnSignals(int* savedErrno) {
    for (int i = 0; i < kCaughtCount; ++i) {
        const int signal = kCaught[i];
        struct sigaction old = {};
        if (::sigaction(signal, nullptr, &old) != 0) return Fail(KEL_SIGNAL_SETUP, errno, savedErrno);
        // Installed already, or ignored: left as it is.
        if (((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == RemoveTemporaries) || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_sigaction = RemoveTemporaries;
        action.sa_flags = SA_SIGINFO | (old.sa_flags & (SA_RESTART | SA_ONSTACK));
        action.sa_mask = old.sa_mask;
        for (int caught : kCaught) sigaddset(&action.sa_mask, caught);
        // Recorded before the handler can run.
        gPrevious[i] = old;
        if (::sigaction(signal, &action, nullptr) != 0) return Fail(KEL_SIGNAL_SETUP, errno, savedErrno);
    }
    return Fail(KEL_OK, 0, savedErrno);
}

}  // extern "C"
