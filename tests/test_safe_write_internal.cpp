// The safe writer's temporary names (as on a file system without unnamed
// files) and their removal on a signal, with many threads writing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kelimage/KelWrite.h>
#include "TestSupport.h"
#include "ToolkitInternal.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr size_t kFileBytes = 1 << 16;

class NamedTemporaries : public testing::Test {
protected:
    void SetUp() override { kelimage_internal::UseNamedTemporariesOnly(true); }
    void TearDown() override { kelimage_internal::UseNamedTemporariesOnly(false); }
    TempDir dir;
};

// New and replaced files through a temporary name: the same results as
// through unnamed files, the temporary name visible only while writing.
TEST_F(NamedTemporaries, NewAndReplacedFilesKeepTheirModes) {
    const mode_t old = ::umask(027);
    WriteFile(dir / "old", "old");
    ASSERT_EQ(::chmod((dir / "old").c_str(), 0604), 0);
    for (const std::string name : {"old", "new"}) {
        SCOPED_TRACE(name);
        KelWriter* writer = nullptr;
        ASSERT_EQ(KelWriterOpen((dir / name).c_str(), KEL_WRITE_SYNC, &writer, nullptr), KEL_OK);
        const auto names = ListDir(dir.path());
        ASSERT_EQ(names.size(), 2u);  // the temporary name beside "old"
        EXPECT_EQ(names[0].rfind("." + name + ".", 0), 0u) << names[0];
        const KelPiece piece = {"bytes", 5};
        ASSERT_EQ(KelWriteAll(KelWriterFd(writer), &piece, 1, nullptr), KEL_OK);
        ASSERT_EQ(KelWriterCommit(writer, nullptr), KEL_OK);
        EXPECT_TRUE(ReadFile(dir / name) == (Bytes{'b', 'y', 't', 'e', 's'}));
        struct stat st = {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, name == "old" ? 0604u : 0640u);
    }
    // A stricter umask now, in the same process: both replaced, both keep
    // their modes.
    ::umask(077);
    for (const std::string name : {"old", "new"}) {
        SCOPED_TRACE(name + ", umask 077");
        const KelPiece piece = {"again", 5};
        ASSERT_EQ(KelWriteFile((dir / name).c_str(), &piece, 1, KEL_WRITE_DEFAULT, nullptr), KEL_OK);
        EXPECT_TRUE(ReadFile(dir / name) == (Bytes{'a', 'g', 'a', 'i', 'n'}));
        struct stat st = {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, name == "old" ? 0604u : 0640u);
    }
    ::umask(old);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"new", "old"}));
    KelWriter* writer = nullptr;
    ASSERT_EQ(KelWriterOpen((dir / "new").c_str(), 0, &writer, nullptr), KEL_OK);
    KelWriterDiscard(writer);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"new", "old"}));
}

// SIGXFSZ's default action dumps core: none here.
void NoCoreFiles() {
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

struct Interrupted {
    std::string dir;
    int signal;
    bool ownHandler = false;  // the program's handler, which ends the process with 100 + the signal
};

extern "C" void EndWithTheSignal(int signal) { _exit(100 + signal); }

// In a child: eight threads write files over and over, and the process
// gets `signal` while they do.
void WriteUntilInterrupted(void* arg) {
    const auto& run = *static_cast<const Interrupted*>(arg);
    kelimage_internal::UseNamedTemporariesOnly(true);
    NoCoreFiles();
    if (run.ownHandler) ::signal(run.signal, EndWithTheSignal);
    if (KelRemoveTemporariesOnSignals(nullptr) != KEL_OK) _exit(3);
    KelWriteDir* out = nullptr;
    if (KelWriteDirOpen(run.dir.c_str(), KEL_WRITE_DEFAULT, &out, nullptr) != KEL_OK) _exit(4);
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Bytes bytes(kFileBytes, static_cast<unsigned char>(t));
            const KelPiece piece = {bytes.data(), bytes.size()};
            for (int i = 0;; ++i) {
                const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i % 5);
                if (KelWriteDirFile(out, name.c_str(), &piece, 1, nullptr) != KEL_OK) _exit(5);
                ++written;
            }
        });
    }
    while (written.load() < 200) std::this_thread::yield();
    ::kill(::getpid(), run.signal);
    for (;;) ::pause();
}

// Whichever thread takes the signal, every temporary name is gone and the
// process ends by the signal, or by the program's own handler, called once
// the names are gone; what is under a final name is whole.
TEST_F(NamedTemporaries, ASignalRemovesEveryTemporaryName) {
    for (const bool ownHandler : {false, true}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(std::to_string(signal) + (ownHandler ? ", the program's handler" : ""));
        Interrupted run{dir / (std::to_string(signal) + (ownHandler ? "-own" : "")), signal, ownHandler};
        ASSERT_EQ(::mkdir(run.dir.c_str(), 0755), 0);
        const auto result = testsupport::RunInChild(WriteUntilInterrupted, &run);
        EXPECT_EQ(result.exitCode, (ownHandler ? 100 : 128) + signal);
        const auto names = ListDir(run.dir);
        EXPECT_FALSE(names.empty());
        for (const auto& name : names) {
            EXPECT_NE(name[0], '.') << name;
            EXPECT_EQ(ReadFile(run.dir + "/" + name).size(), kFileBytes) << name;
        }
    }
    }
}

// The program's own handler for SIGTERM, which returns: called once the
// temporary name of the file being written is gone (with what the kernel
// gives a handler, where it asked for it); the process goes on, the write
// whose name was removed fails with EINTR, and later writes succeed.
// Installing the handlers a second time changes nothing.
volatile sig_atomic_t gHandled = 0;
volatile sig_atomic_t gNamesAtHandler = -1;
const char* gWatched = nullptr;

// The entries of `dir` but . and .., through calls a signal handler may
// make (no allocation).
int Entries(const char* dir) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = 0;
    alignas(8) char buffer[4096];
    for (long got; (got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            n += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
            at += entry->d_reclen;
        }
    }
    ::close(fd);
    return n;
}

extern "C" void CountTerm(int signal) {
    if (signal == SIGTERM) ++gHandled;
    gNamesAtHandler = Entries(gWatched);
}

extern "C" void CountTermWithInfo(int signal, siginfo_t* info, void* context) {
    if (signal == SIGTERM && info != nullptr && info->si_signo == SIGTERM && info->si_pid == ::getpid() &&
        context != nullptr)
        ++gHandled;
    gNamesAtHandler = Entries(gWatched);
}

struct OwnHandler {
    std::string dir;
    bool withInfo;
};

void ChainToTheProgramsHandler(void* arg) {
    const auto& run = *static_cast<const OwnHandler*>(arg);
    kelimage_internal::UseNamedTemporariesOnly(true);
    gWatched = run.dir.c_str();
    struct sigaction own = {};
    if (run.withInfo) {
        own.sa_sigaction = CountTermWithInfo;
        own.sa_flags = SA_SIGINFO;
    } else {
        own.sa_handler = CountTerm;
    }
    sigemptyset(&own.sa_mask);
    if (::sigaction(SIGTERM, &own, nullptr) != 0) _exit(3);
    if (KelRemoveTemporariesOnSignals(nullptr) != KEL_OK || KelRemoveTemporariesOnSignals(nullptr) != KEL_OK) _exit(3);
    for (int round = 1; round <= 2; ++round) {
        KelWriter* writer = nullptr;
        if (KelWriterOpen((run.dir + "/pic").c_str(), KEL_WRITE_DEFAULT, &writer, nullptr) != KEL_OK) _exit(4);
        const KelPiece piece = {"bytes", 5};
        if (KelWriteAll(KelWriterFd(writer), &piece, 1, nullptr) != KEL_OK) _exit(5);
        std::printf("names before: %d\n", Entries(run.dir.c_str()));
        ::raise(SIGTERM);
        int why = 0;
        const KelStatus committed = KelWriterCommit(writer, &why);
        std::printf("handled %d, names at the handler %d, commit %s (%s), names %d\n", int{gHandled},
                    int{gNamesAtHandler}, committed == KEL_OK ? "ok" : "failed", std::strerror(why),
                    Entries(run.dir.c_str()));
    }
    const KelPiece piece = {"later", 5};
    std::printf("a later write %s\n",
                KelWriteFile((run.dir + "/pic").c_str(), &piece, 1, KEL_WRITE_DEFAULT, nullptr) == KEL_OK ? "ok" : "failed");
}

TEST_F(NamedTemporaries, TheProgramsOwnHandlerIsCalledOnceTheNamesAreGone) {
    for (const bool withInfo : {false, true}) {
        SCOPED_TRACE(withInfo ? "SA_SIGINFO" : "a plain handler");
        OwnHandler run{dir / (withInfo ? "info" : "plain"), withInfo};
        ASSERT_EQ(::mkdir(run.dir.c_str(), 0755), 0);
        const auto result = testsupport::RunInChild(ChainToTheProgramsHandler, &run);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out,
                  "names before: 1\n"
                  "handled 1, names at the handler 0, commit failed (Interrupted system call), names 0\n"
                  "names before: 1\n"
                  "handled 2, names at the handler 0, commit failed (Interrupted system call), names 0\n"
                  "a later write ok\n");
        EXPECT_EQ(ListDir(run.dir), std::vector<std::string>{"pic"});
        EXPECT_TRUE(ReadFile(run.dir + "/pic") == (Bytes{'l', 'a', 't', 'e', 'r'}));
    }
}

// Eight threads writing, a program's handler that returns, signals again
// and again: every writer goes on after each, a write fails only as
// interrupted (EINTR), and at the end no temporary name is left and what
// is under a final name is whole.
std::atomic<int> gTerms{0};
extern "C" void CountTerms(int) { ++gTerms; }

void WriteThroughSignals(void* arg) {
    const std::string& dir = *static_cast<const std::string*>(arg);
    kelimage_internal::UseNamedTemporariesOnly(true);
    ::signal(SIGTERM, CountTerms);
    if (KelRemoveTemporariesOnSignals(nullptr) != KEL_OK) _exit(3);
    KelWriteDir* out = nullptr;
    if (KelWriteDirOpen(dir.c_str(), KEL_WRITE_DEFAULT, &out, nullptr) != KEL_OK) _exit(4);
    std::atomic<int> written{0}, interrupted{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Bytes bytes(kFileBytes, static_cast<unsigned char>(t));
            const KelPiece piece = {bytes.data(), bytes.size()};
            for (int i = 0; !stop.load(); ++i) {
                const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i % 5);
                int why = 0;
                if (KelWriteDirFile(out, name.c_str(), &piece, 1, &why) == KEL_OK)
                    ++written;
                else if (why == EINTR)
                    ++interrupted;
                else
                    _exit(5);
            }
        });
    }
    for (int signals = 1; signals <= 20; ++signals) {
        const int before = written.load();
        while (written.load() < before + 50) std::this_thread::yield();
        ::kill(::getpid(), SIGTERM);
        while (gTerms.load() < signals) std::this_thread::yield();
    }
    const int atTheLast = written.load();
    while (written.load() < atTheLast + 50) std::this_thread::yield();
    stop = true;
    for (auto& thread : threads) thread.join();
    KelWriteDirClose(out);
    std::printf("%d signals handled\n", gTerms.load());
}

TEST_F(NamedTemporaries, WritersGoOnWhenTheProgramsHandlerReturns) {
    const std::string run = dir.path();
    const auto result = testsupport::RunInChild(WriteThroughSignals, const_cast<std::string*>(&run));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "20 signals handled\n");
    const auto names = ListDir(run);
    EXPECT_EQ(names.size(), 40u);
    for (const auto& name : names) {
        EXPECT_NE(name[0], '.') << name;
        EXPECT_EQ(ReadFile(run + "/" + name).size(), kFileBytes) << name;
    }
}

// A write beyond the file-size limit where SIGXFSZ keeps its default: the
// temporary name is removed before the process ends by the signal.
void WriteBeyondTheLimit(void* arg) {
    const std::string& dir = *static_cast<const std::string*>(arg);
    kelimage_internal::UseNamedTemporariesOnly(true);
    NoCoreFiles();
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {kFileBytes / 2, kFileBytes / 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    if (KelRemoveTemporariesOnSignals(nullptr) != KEL_OK) _exit(3);
    const Bytes bytes(kFileBytes, 1);
    const KelPiece piece = {bytes.data(), bytes.size()};
    KelWriteFile((dir + "/big").c_str(), &piece, 1, KEL_WRITE_DEFAULT, nullptr);
    _exit(6);
}

TEST_F(NamedTemporaries, AWriteBeyondTheFileSizeLimitLeavesNoName) {
    const std::string run = dir.path();
    const auto result = testsupport::RunInChild(WriteBeyondTheLimit, const_cast<std::string*>(&run));
    EXPECT_EQ(result.exitCode, 128 + SIGXFSZ);
    EXPECT_EQ(ListDir(run), std::vector<std::string>{});
}

// A signal ignored when the handlers are installed stays ignored.
void IgnoredStaysIgnored(void*) {
    ::signal(SIGHUP, SIG_IGN);
    if (KelRemoveTemporariesOnSignals(nullptr) != KEL_OK) _exit(3);
    ::raise(SIGHUP);
    _exit(0);
}

TEST_F(NamedTemporaries, AnIgnoredSignalStaysIgnored) {
    EXPECT_EQ(testsupport::RunInChild(IgnoredStaysIgnored, nullptr).exitCode, 0);
}

}  // namespace
