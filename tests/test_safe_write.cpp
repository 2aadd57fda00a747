// The safe writer (KelWrite.h) in-process: what each kind of name gets,
// what a failure leaves, and many threads writing into one directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <kelimage/Image.h>
#include <kelimage/KelWrite.h>
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool IsLink(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The umask set for a test's life.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

const Bytes kNew = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
const KelPiece kPiece = {kNew.data(), kNew.size()};

KelStatus Write(const std::string& path, int* why, unsigned flags = KEL_WRITE_DEFAULT) {
    const KelPiece pieces[] = {{kNew.data(), 4}, {nullptr, 0}, {kNew.data() + 4, kNew.size() - 4}};
    return KelWriteFile(path.c_str(), pieces, 3, flags, why);
}

// Each kind of name, written with and without syncing: where the bytes land,
// what stays a link, which mode the file has, and that nothing else is left.
TEST(SafeWrite, EachKindOfNameGetsWhatItShould) {
    const Umask mask(027);
    for (const unsigned flags : {unsigned{KEL_WRITE_DEFAULT}, unsigned{KEL_WRITE_SYNC}}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
        WriteFile(dir / "old.pgm", "old");
        ASSERT_EQ(::chmod((dir / "old.pgm").c_str(), 0604), 0);
        WriteFile(dir / "elsewhere/target.pgm", "target");
        ASSERT_EQ(::chmod((dir / "elsewhere/target.pgm").c_str(), 0660), 0);
        // A chain of two links, the second relative to its own directory.
        ASSERT_EQ(::symlink("elsewhere/hop.pgm", (dir / "link.pgm").c_str()), 0);
        ASSERT_EQ(::symlink("target.pgm", (dir / "elsewhere/hop.pgm").c_str()), 0);
        ASSERT_EQ(::symlink("elsewhere/made.pgm", (dir / "dangling.pgm").c_str()), 0);
        struct Case {
            std::string name;  // written
            std::string lands;  // where the bytes are afterwards
            mode_t mode;
        };
        const Case cases[] = {
            {"new.pgm", "new.pgm", 0640},
            {"old.pgm", "old.pgm", 0604},
            {"link.pgm", "elsewhere/target.pgm", 0660},
            {"dangling.pgm", "elsewhere/made.pgm", 0640},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            int why = -1;
            ASSERT_EQ(Write(dir / c.name, &why, flags), KEL_OK);
            EXPECT_EQ(why, 0);
            EXPECT_TRUE(ReadFile(dir / c.lands) == kNew);
            EXPECT_EQ(ModeOf(dir / c.lands), c.mode);
        }
        EXPECT_TRUE(IsLink(dir / "link.pgm"));
        EXPECT_TRUE(IsLink(dir / "elsewhere/hop.pgm"));
        EXPECT_TRUE(IsLink(dir / "dangling.pgm"));
        EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"dangling.pgm", "elsewhere", "link.pgm", "new.pgm",
                                                                 "old.pgm"}));
        EXPECT_EQ(ListDir(dir / "elsewhere"), (std::vector<std::string>{"hop.pgm", "made.pgm", "target.pgm"}));
    }
}

// The umask changed between replacements, in one process: each replaced
// file keeps its mode whatever the umask is at its replacement, through a
// path and through a directory (a name found taken), and each new file
// gets what the umask of its moment leaves.
TEST(SafeWrite, ReplacementsKeepTheirModesAsTheUmaskChanges) {
    TempDir dir;
    KelWriteDir* out = nullptr;
    ASSERT_EQ(KelWriteDirOpen(dir.path().c_str(), KEL_WRITE_DEFAULT, &out, nullptr), KEL_OK);
    const mode_t masks[] = {022, 077, 027, 0, 077};
    const mode_t modes[] = {0604, 0660, 0755, 0640};
    for (int round = 0; round < 5; ++round) {
        const Umask mask(masks[round]);
        SCOPED_TRACE("umask 0" + std::to_string(masks[round] >> 3) + std::to_string(masks[round] & 7));
        for (const bool throughDir : {false, true}) {
            for (const mode_t mode : modes) {
                const std::string name = (throughDir ? "d" : "p") + std::to_string(mode);
                SCOPED_TRACE(name);
                WriteFile(dir / name, "old");
                ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
                ASSERT_EQ(throughDir ? KelWriteDirFile(out, name.c_str(), &kPiece, 1, nullptr)
                                     : KelWriteFile((dir / name).c_str(), &kPiece, 1, KEL_WRITE_DEFAULT, nullptr),
                          KEL_OK);
                EXPECT_TRUE(ReadFile(dir / name) == kNew);
                EXPECT_EQ(ModeOf(dir / name), mode);
            }
            const std::string fresh = "new" + std::to_string(round) + (throughDir ? "d" : "p");
            ASSERT_EQ(throughDir ? KelWriteDirFile(out, fresh.c_str(), &kPiece, 1, nullptr)
                                 : KelWriteFile((dir / fresh).c_str(), &kPiece, 1, KEL_WRITE_DEFAULT, nullptr),
                      KEL_OK);
            EXPECT_EQ(ModeOf(dir / fresh), 0666 & ~masks[round]);
        }
    }
    KelWriteDirClose(out);
    EXPECT_EQ(ListDir(dir.path()).size(), 2 * (4 + 5u));  // nothing but the files
}

// Nothing is under the name until Commit; Discard (or a writer that goes
// uncommitted) leaves the old file and nothing else.
TEST(SafeWrite, NothingIsNamedBeforeCommitAndDiscardLeavesTheOldFile) {
    TempDir dir;
    WriteFile(dir / "old.pgm", "old");
    for (const bool commit : {false, true}) {
        for (const std::string name : {"old.pgm", "fresh.pgm"}) {
            SCOPED_TRACE(name + (commit ? ", committed" : ", discarded"));
            kelimage::SafeFile file;
            ASSERT_EQ(file.Open(dir / name).status, KEL_OK);
            EXPECT_FALSE(file.inPlace());
            ASSERT_EQ(file.Write(kNew.data(), kNew.size()).status, KEL_OK);
            EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"old.pgm"});
            EXPECT_TRUE(ReadFile(dir / "old.pgm") == (Bytes{'o', 'l', 'd'}));
            if (commit) {
                EXPECT_EQ(file.Commit().status, KEL_OK);
                EXPECT_TRUE(ReadFile(dir / name) == kNew);
                if (name == "old.pgm") WriteFile(dir / "old.pgm", "old");
                ::unlink((dir / "fresh.pgm").c_str());
            }
        }
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"old.pgm"});
    }
}

// A file written piece by piece into a directory: nothing named before the
// commit, a discard leaves nothing, and a name taken (by a file, or a link)
// while the file was being written is replaced as a taken name always is,
// keeping the mode and the link.
TEST(SafeWrite, APieceByPieceFileInADirectoryIsNamedOnlyWhenCommitted) {
    TempDir dir;
    Umask mask(022);
    KelWriteDir* out = nullptr;
    ASSERT_EQ(KelWriteDirOpen(dir.path().c_str(), KEL_WRITE_DEFAULT, &out, nullptr), KEL_OK);
    for (const char* meanwhile : {"nothing", "discarded", "a file", "a link"}) {
        SCOPED_TRACE(meanwhile);
        const std::string what = meanwhile;
        KelWriter* writer = nullptr;
        int why = -1;
        ASSERT_EQ(KelWriteDirOpenFile(out, "pic", &writer, &why), KEL_OK);
        EXPECT_EQ(why, 0);
        const KelPiece first = {kNew.data(), 4}, second = {kNew.data() + 4, kNew.size() - 4};
        ASSERT_EQ(KelWriteAll(KelWriterFd(writer), &first, 1, nullptr), KEL_OK);
        if (what == "a file") {
            WriteFile(dir / "pic", "old");
            ASSERT_EQ(::chmod((dir / "pic").c_str(), 0600), 0);
        } else if (what == "a link") {
            WriteFile(dir / "target", "old");
            ASSERT_EQ(::symlink("target", (dir / "pic").c_str()), 0);
        }
        ASSERT_EQ(KelWriteAll(KelWriterFd(writer), &second, 1, nullptr), KEL_OK);
        if (what == "discarded") {
            KelWriterDiscard(writer);
            EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(ListDir(dir.path()).size(), what == "nothing" ? 0u : what == "a file" ? 1u : 2u);
        ASSERT_EQ(KelWriterCommit(writer, &why), KEL_OK);
        EXPECT_EQ(why, 0);
        EXPECT_TRUE(ReadFile(dir / "pic") == kNew);
        EXPECT_EQ(ModeOf(dir / "pic"), what == "a file" ? 0600u : 0644u);
        EXPECT_EQ(IsLink(dir / "pic"), what == "a link");
        EXPECT_EQ(ListDir(dir.path()).size(), what == "a link" ? 2u : 1u);
        ::unlink((dir / "pic").c_str());
        ::unlink((dir / "target").c_str());
    }
    KelWriteDirClose(out);
}

// A FIFO is written in place, for the reader at its other end.
TEST(SafeWrite, AFifoIsWrittenInPlace) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Bytes got;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        unsigned char buffer[64];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
        ::close(fd);
    });
    kelimage::SafeFile file;
    ASSERT_EQ(file.Open(fifo).status, KEL_OK);
    EXPECT_TRUE(file.inPlace());
    EXPECT_EQ(file.Write(kNew.data(), kNew.size()).status, KEL_OK);
    EXPECT_EQ(file.Commit().status, KEL_OK);
    reader.join();
    EXPECT_TRUE(got == kNew);
    struct stat st = {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A mapped file: filled where it lies and named at the commit, on a file
// system in memory only; elsewhere (a disk, a FIFO) the writer says to
// write instead, and a writer that has written or mapped already is refused.
TEST(SafeWrite, AMappedFileInMemoryIsNamedOnlyWhenCommitted) {
    struct statfs fs = {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    TempDir dir("/dev/shm");
    Umask mask(022);
    WriteFile(dir / "old.ppm", "old");
    ASSERT_EQ(::chmod((dir / "old.ppm").c_str(), 0600), 0);
    constexpr size_t kSize = (size_t{3} << 20) + 5;
    for (const bool commit : {false, true}) {
        for (const std::string name : {"old.ppm", "fresh.ppm"}) {
            SCOPED_TRACE(name + (commit ? ", committed" : ", discarded"));
            kelimage::SafeFile file;
            ASSERT_EQ(file.Open(dir / name).status, KEL_OK);
            unsigned char* data = nullptr;
            ASSERT_EQ(file.Map(kSize, &data).status, KEL_OK);
            ASSERT_NE(data, nullptr);
            unsigned char* again = nullptr;
            EXPECT_EQ(file.Map(kSize, &again).status, KEL_BAD_ARGUMENT);
            EXPECT_EQ(again, nullptr);
            std::vector<std::thread> fillers;
            for (size_t t = 0; t < 4; ++t) {
                fillers.emplace_back([=] {
                    for (size_t i = t; i < kSize; i += 4) data[i] = static_cast<unsigned char>(i * 13 + 1);
                });
            }
            for (std::thread& t : fillers) t.join();
            EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"old.ppm"});
            if (!commit) continue;
            ASSERT_EQ(file.Commit().status, KEL_OK);
            const Bytes got = ReadFile(dir / name);
            ASSERT_EQ(got.size(), kSize);
            size_t wrong = 0;
            for (size_t i = 0; i < kSize; ++i) wrong += got[i] != static_cast<unsigned char>(i * 13 + 1);
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(ModeOf(dir / name), name == "old.ppm" ? 0600u : 0644u);
            ::unlink((dir / "fresh.ppm").c_str());
            WriteFile(dir / "old.ppm", "old");
        }
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"old.ppm"});
        EXPECT_TRUE(ReadFile(dir / "old.ppm") == (Bytes{'o', 'l', 'd'}));
    }

    // Written to first: refused. On a disk, or a FIFO: null, to be written.
    kelimage::SafeFile written;
    ASSERT_EQ(written.Open(dir / "written.ppm").status, KEL_OK);
    ASSERT_EQ(written.Write(kNew.data(), kNew.size()).status, KEL_OK);
    unsigned char* data = nullptr;
    EXPECT_EQ(written.Map(kSize, &data).status, KEL_BAD_ARGUMENT);
    TempDir disk;
    const std::string fifo = disk / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const bool diskInMemory = ::statfs(disk.path().c_str(), &fs) == 0 && fs.f_type == 0x01021994;
    for (const std::string& path : {disk / "on-disk.ppm", fifo}) {
        if (path != fifo && diskInMemory) continue;
        SCOPED_TRACE(path);
        kelimage::SafeFile file;
        ASSERT_EQ(file.Open(path).status, KEL_OK);
        data = reinterpret_cast<unsigned char*>(&file);
        EXPECT_EQ(file.Map(kSize, &data).status, KEL_OK);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(file.Write(kNew.data(), kNew.size()).status, KEL_OK);
        EXPECT_EQ(file.Commit().status, KEL_OK);
    }
    ::close(reader);
    if (!diskInMemory) {
        EXPECT_TRUE(ReadFile(disk / "on-disk.ppm") == kNew);
    }
}

// Names that cannot be written: the status, the errno, nothing left behind.
TEST(SafeWrite, NamesThatCannotBeWrittenSayWhy) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "file", "x");
    struct Case {
        std::string name;
        int why;
    };
    const Case cases[] = {
        {"sub", EISDIR}, {"sub/", EISDIR}, {"missing/pic.pgm", ENOENT}, {"file/pic.pgm", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int why = 0;
        EXPECT_EQ(Write(dir / c.name, &why), KEL_CANNOT_OPEN);
        EXPECT_EQ(why, c.why);
    }
    // A link to itself never ends.
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    int why = 0;
    EXPECT_EQ(Write(dir / "loop", &why), KEL_CANNOT_OPEN);
    EXPECT_EQ(why, ELOOP);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"file", "loop", "sub"}));
    EXPECT_EQ(KelWriteFile(nullptr, nullptr, 0, 0, &why), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelWriterCommit(nullptr, &why), KEL_BAD_ARGUMENT);
    KelWriterDiscard(nullptr);
}

// Writing to /dev/full fails with its reason; a pipe takes pieces larger
// than it holds, in partial writes, every byte in order.
TEST(SafeWrite, WriteAllReportsFailuresAndFinishesPartialWrites) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    int why = 0;
    const KelPiece piece = {kNew.data(), kNew.size()};
    EXPECT_EQ(KelWriteAll(full, &piece, 1, &why), KEL_CANNOT_WRITE);
    EXPECT_EQ(why, ENOSPC);
    ::close(full);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const Bytes big = testsupport::Bytes(300000, 7);
    std::vector<KelPiece> pieces;
    for (int i = 0; i < 100; ++i) pieces.push_back({big.data() + i * 3000, 3000});  // more than one writev takes
    Bytes got;
    std::thread reader([&] {
        unsigned char buffer[4096];
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
    });
    EXPECT_EQ(KelWriteAll(ends[1], pieces.data(), pieces.size(), &why), KEL_OK);
    EXPECT_EQ(why, 0);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_TRUE(got == big);
}

// Threads writing into one directory at once, over names free and taken:
// every file whole, nothing else left.
TEST(SafeWrite, ManyThreadsIntoOneDirectory) {
    TempDir dir;
    for (int i = 0; i < 40; i += 3) WriteFile(dir / ("pic" + std::to_string(i)), "old");
    KelWriteDir* out = nullptr;
    ASSERT_EQ(KelWriteDirOpen(dir.path().c_str(), KEL_WRITE_DEFAULT, &out, nullptr), KEL_OK);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < 40; i += 8) {
                const Bytes bytes(1000 + i, static_cast<unsigned char>(i));
                const KelPiece piece = {bytes.data(), bytes.size()};
                if (KelWriteDirFile(out, ("pic" + std::to_string(i)).c_str(), &piece, 1, nullptr) != KEL_OK)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    KelWriteDirClose(out);
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(ListDir(dir.path()).size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(ReadFile(dir / ("pic" + std::to_string(i))) == Bytes(1000 + i, static_cast<unsigned char>(i))) << i;

    // A directory that cannot be opened fails each file with its reason.
    ASSERT_EQ(KelWriteDirOpen((dir / "missing").c_str(), KEL_WRITE_DEFAULT, &out, nullptr), KEL_OK);
    int why = 0;
    const KelPiece piece = {kNew.data(), kNew.size()};
    EXPECT_EQ(KelWriteDirFile(out, "pic", &piece, 1, &why), KEL_CANNOT_OPEN);
    EXPECT_EQ(why, ENOENT);
    KelWriteDirClose(out);
}

}  // namespace
