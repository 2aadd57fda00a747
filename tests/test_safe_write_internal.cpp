// The safe writer's temporary names (as on a file system without unnamed
// files) and their removal on a signal, with many threads writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

struct Interrupted {
    std::string dir;
    int signal;
};

// In a child: eight threads write files over and over, and the process
// gets `signal` while they do.
void WriteUntilInterrupted(void* arg) {
    const auto& run = *static_cast<const Interrupted*>(arg);
    kelimage_internal::UseNamedTemporariesOnly(true);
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
// process ends by the signal; what is under a final name is whole.
TEST_F(NamedTemporaries, ASignalRemovesEveryTemporaryName) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Interrupted run{dir / std::to_string(signal), signal};
        ASSERT_EQ(::mkdir(run.dir.c_str(), 0755), 0);
        const auto result = testsupport::RunInChild(WriteUntilInterrupted, &run);
        EXPECT_EQ(result.exitCode, 128 + signal);
        const auto names = ListDir(run.dir);
        EXPECT_FALSE(names.empty());
        for (const auto& name : names) {
            EXPECT_NE(name[0], '.') << name;
            EXPECT_EQ(ReadFile(run.dir + "/" + name).size(), kFileBytes) << name;
        }
    }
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
