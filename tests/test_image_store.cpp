// The image record, its allocators and the PNM savers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <climits>
#include <cstdio>
#include <string>

#include <kelimage/KelImage.h>
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

using Allocator = KelImage* (*)(int32_t, int32_t);

// One row for each allocator, so that the tests below run the same checks on both. The channels
// are the bytes a pixel takes, and the message is the exact text printed on refusal.
struct AllocCase {
    const char* name;
    Allocator alloc;
    int channels;
    const char* message;
};

const AllocCase kAllocators[] = {
    {"grey", AllocKelImage, 1, "AllocKelImage: no memory\n"},
    {"colour", AllocKelImagePPM, 3, "AllocKelImagePPM: no memory\n"},
};

TEST(Alloc, SetsSizesAndStrideEqualToWidthForBothKinds) {
    for (const auto& a : kAllocators) {
        SCOPED_TRACE(a.name);
        KelImage* image = a.alloc(5, 2);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width, 5);
        EXPECT_EQ(image->height, 2);
        EXPECT_EQ(image->stride, 5);  // not 3 * width for colour
        // The later writes go through this pointer, so a null one has to end the test here.
        ASSERT_NE(image->data, nullptr);
        // The whole buffer is ours: ASan catches a short one here.
        for (int i = 0; i < 5 * 2 * a.channels; ++i) image->data[i] = static_cast<unsigned char>(i);
        FreeKelImage(image);
    }
}

TEST(Alloc, ZeroSizesAreValidEmptyRecords) {
    // Both sizes zero, then each one alone, since a check on just one side would miss a case.
    const int sizes[][2] = {{0, 0}, {0, 7}, {7, 0}};
    for (const auto& a : kAllocators) {
        for (const auto& s : sizes) {
            SCOPED_TRACE(std::string(a.name) + " " + std::to_string(s[0]) + "x" + std::to_string(s[1]));
            // Captures cannot be nested: each one is ended by GetCapturedStdout before the next
            // turn of the loop starts another.
            testing::internal::CaptureStdout();
            KelImage* image = a.alloc(s[0], s[1]);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->width, s[0]);
            EXPECT_EQ(image->height, s[1]);
            // An empty record still has a non-null buffer pointer, so callers can tell it from a
            // failed allocation.
            EXPECT_NE(image->data, nullptr);
            FreeKelImage(image);
        }
    }
}

TEST(Alloc, RefusesNegativeAndOversizedRequestsWithItsMessage) {
    // The two kinds have separate expectations because the limit applies to bytes, not pixels, and
    // a colour picture reaches it at a third of the pixels.
    struct Request {
        int32_t width, height;
        bool greyRefused, colourRefused;
    };
    // 46341 * 46341 is 2 147 488 281, just above INT32_MAX at 2 147 483 647. For 26755 squared the
    // colour count is 2 147 490 075, also just above. With two negative sizes the product alone
    // looks valid, so each size needs its own check.
    const Request requests[] = {
        {-1, 1, true, true},
        {1, -1, true, true},
        {INT32_MIN, INT32_MIN, true, true},  // product would be positive
        {46341, 46341, true, true},          // grey count just over INT32_MAX
        {INT32_MAX, 2, true, true},
        {26755, 26755, false, true},         // 715 830 025 grey bytes fit; times 3 does not
    };
    for (const auto& a : kAllocators) {
        for (const auto& r : requests) {
            const bool refused = a.channels == 1 ? r.greyRefused : r.colourRefused;
            // A size this allocator would accept is skipped, not allocated: for grey that would be
            // a request of some 700 MB.
            if (!refused) continue;
            SCOPED_TRACE(std::string(a.name) + " " + std::to_string(r.width) + "x" + std::to_string(r.height));
            testing::internal::CaptureStdout();
            KelImage* image = a.alloc(r.width, r.height);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), a.message);
            EXPECT_EQ(image, nullptr);
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in a child process, because the lowered limit applies to the whole process and would starve
// the tests that follow.
void AllocUnderLowLimit(void*) {
    // 64 MiB of address space over what the process already has; a
    // 300 MB picture cannot fit in it.
    if (!testsupport::LimitAddressSpace(64ul << 20)) {
        // This line does not match the output the parent expects, so a limit that could not be set
        // fails the test instead of passing unnoticed.
        std::printf("cannot limit address space\n");
        return;
    }
    // Both requests come to 300 000 000 bytes, 20000 * 15000 and 10000 * 10000 * 3. That is below
    // INT32_MAX, so the size check lets them through and the refusal has to come from the
    // allocation itself.
    KelImage* grey = AllocKelImage(20000, 15000);
    KelImage* colour = AllocKelImagePPM(10000, 10000);
    std::printf("%s %s\n", grey == nullptr ? "null" : "image", colour == nullptr ? "null" : "image");
    FreeKelImage(grey);
    FreeKelImage(colour);
}
#endif

TEST(Alloc, ReportsARealOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so an address-space "
                    "limit cannot make just this allocation fail; the plain builds run this test";
#else
    if (testsupport::UnderEmulator()) GTEST_SKIP() << "the emulator does not apply address-space limits";
    const auto result = testsupport::RunInChild(AllocUnderLowLimit, nullptr);
    EXPECT_EQ(result.exitCode, 0);
    // The allocators print their own lines first, grey before colour, and the child's summary
    // comes last.
    EXPECT_EQ(result.out, "AllocKelImage: no memory\nAllocKelImagePPM: no memory\nnull null\n");
#endif
}

// The failure tests below rely on this: they pass a null image to FreeKelImage without checking.
TEST(FreeKelImage, AcceptsNull) { FreeKelImage(nullptr); }

// A picture whose bytes all differ from their neighbours, so that any
// reordering of the raster shows.
KelImage* Pattern(Allocator alloc, int channels, int width, int height) {
    KelImage* image = alloc(width, height);
    // Neighbours differ by 7 modulo 256: index 36 gives 255 and index 37 gives 262, stored as 6.
    // As 7 is odd, the values repeat only after 256 bytes. With a zero size the loop does not run.
    // The record is not checked for null, so callers must pass sizes that the allocator accepts.
    for (int i = 0; i < width * height * channels; ++i) image->data[i] = static_cast<unsigned char>(i * 7 + 3);
    return image;
}

// Pairs each saver with the allocator of its kind. The channels must match both, since the tests
// use them to work out the raster's length.
struct SaveCase {
    const char* name;
    Allocator alloc;
    int (*save)(const char*, const KelImage*);
    int channels;
    const char* magic;
    const char* message;  // with %s for the path
};

const SaveCase kSavers[] = {
    {"PGM", AllocKelImage, SaveKelImagePGM, 1, "P5", "SaveKelImagePGM: can't save %s\n"},
    {"PPM", AllocKelImagePPM, SaveKelImagePPM, 3, "P6", "SaveKelImagePPM: can't save %s\n"},
};

// Builds the line a saver should print for this path. The text is cut at 511 characters, so a much
// longer path would make the comparisons fail.
std::string Message(const SaveCase& s, const std::string& path) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, s.message, path.c_str());
    return buffer;
}

TEST(Save, WritesTheExactHeaderThenTheRasterInBufferOrder) {
    // The empty sizes must still give a full header, with no raster after it.
    const int sizes[][2] = {{1, 1}, {320, 240}, {5, 2}, {0, 0}, {3, 0}};
    TempDir dir;
    for (const auto& s : kSavers) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
            KelImage* image = Pattern(s.alloc, s.channels, size[0], size[1]);
            // Every turn saves to the same name, so each picture must fully replace the one before
            // it.
            const std::string path = dir / "out.pnm";
            testing::internal::CaptureStdout();
            EXPECT_EQ(s.save(path.c_str(), image), 0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

            const std::string header = std::string(s.magic) + "\n" + std::to_string(size[0]) + " " +
                                       std::to_string(size[1]) + "\n255\n";
            Bytes expected(header.begin(), header.end());
            // The raster follows the header directly, with no padding between rows.
            expected.insert(expected.end(), image->data, image->data + size[0] * size[1] * s.channels);
            EXPECT_EQ(ReadFile(path), expected);
            FreeKelImage(image);
        }
    }
}

TEST(Save, KnownFileSizes) {
    TempDir dir;
    KelImage* colour = AllocKelImagePPM(320, 240);
    KelImage* grey = AllocKelImage(1, 1);
    std::fill(colour->data, colour->data + 320 * 240 * 3, 1);
    grey->data[0] = 9;
    ASSERT_EQ(SaveKelImagePPM((dir / "c.ppm").c_str(), colour), 0);
    ASSERT_EQ(SaveKelImagePGM((dir / "g.pgm").c_str(), grey), 0);
    // The header takes 3 + 8 + 4 = 15 bytes ("P6", "320 240" and "255", each with its newline) and
    // the raster 320 * 240 * 3 = 230 400.
    EXPECT_EQ(ReadFile(dir / "c.ppm").size(), 230415u);
    // 11 bytes of header and a single pixel.
    EXPECT_EQ(ReadFile(dir / "g.pgm").size(), 12u);
    FreeKelImage(colour);
    FreeKelImage(grey);
}

TEST(Save, TruncatesALongerExistingFile) {
    TempDir dir;
    for (const auto& s : kSavers) {
        SCOPED_TRACE(s.name);
        const std::string path = dir / "old.pnm";
        // The old file is far longer than the new one, so any of its bytes left behind would show
        // in the size.
        testsupport::WriteFile(path, Bytes(10000, 0xAA));
        KelImage* image = Pattern(s.alloc, s.channels, 4, 3);
        ASSERT_EQ(s.save(path.c_str(), image), 0);
        // The header for 4 by 3 is 11 bytes, so the file is 23 bytes for grey and 47 for colour.
        EXPECT_EQ(ReadFile(path).size(), 11u + 4 * 3 * s.channels);
        FreeKelImage(image);
    }
}

TEST(Save, IgnoresStride) {
    TempDir dir;
    KelImage* image = Pattern(AllocKelImage, 1, 4, 2);
    // A saver that stepped by stride would look for the second row at byte 99 of an 8-byte raster.
    image->stride = 99;
    ASSERT_EQ(SaveKelImagePGM((dir / "s.pgm").c_str(), image), 0);
    const Bytes file = ReadFile(dir / "s.pgm");
    // The size must be known before the comparison below, which reads 8 bytes from offset 11.
    ASSERT_EQ(file.size(), 11u + 8);
    EXPECT_TRUE(std::equal(image->data, image->data + 8, file.begin() + 11));
    FreeKelImage(image);
}

TEST(Save, FailuresPrintTheSaversLineAndReturnOne) {
    TempDir dir;
    struct Failure {
        const char* what;
        std::string path;
        bool nullImage;
        int width, height;
        // Set only where the path must not exist after the call. The directory and the device are
        // there beforehand and have to stay.
        bool noFileLeft;
    };
    const Failure failures[] = {
        {"null image", dir / "null.pnm", true, 1, 1, true},
        {"missing directory", dir / "no/such/dir/x.pnm", false, 2, 2, true},
        {"a directory in the way", dir.path(), false, 2, 2, false},
        // The device takes the open and refuses the data: a small picture
        // fails only when the close flushes it, a large one in the write.
        {"full device, small picture", "/dev/full", false, 1, 1, false},
        {"full device, large picture", "/dev/full", false, 640, 480, false},
    };
    for (const auto& s : kSavers) {
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(s.name) + ": " + f.what);
            // The null case passes no image at all, and the saver must then report the failure
            // without creating the file.
            KelImage* image = f.nullImage ? nullptr : Pattern(s.alloc, s.channels, f.width, f.height);
            testing::internal::CaptureStdout();
            EXPECT_EQ(s.save(f.path.c_str(), image), 1);
            // The printed line names the path exactly as it was given.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), Message(s, f.path));
            if (f.noFileLeft) {
                EXPECT_FALSE(testsupport::FileExists(f.path));
            }
            FreeKelImage(image);
        }
    }
}

// ---------------------------------------------------------------------------
// A failed write leaves no partial picture under its name: the saver removes
// a regular file it created or truncated, and leaves a FIFO alone. The write
// is made to fail in a child whose file-size limit stops it part-way (the
// way a full disk does), so the test needs no privileges.
// ---------------------------------------------------------------------------

struct LimitedSave {
    // Borrowed from the table of savers. The child is handed a pointer to the whole job, so the
    // job must live until the child has finished.
    const SaveCase* saver;
    std::string path;
    int width, height;
    rlim_t limit;  // file-size limit in bytes (standard output too)
};

// The order matters: the signal is ignored before the limit is set, because SIGXFSZ by default
// kills the process and the saver would never get to report its error.
void SaveUnderFileSizeLimit(void* arg) {
    const auto* job = static_cast<const LimitedSave*>(arg);
    std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    const struct rlimit limit = {job->limit, job->limit};
    // A distinct exit code makes the parent's exit check fail when the limit could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    KelImage* image = Pattern(job->saver->alloc, job->saver->channels, job->width, job->height);
    const int result = job->saver->save(job->path.c_str(), image);
    // Comes after the line the saver prints, and the parent compares both texts in that order.
    std::printf("result %d\n", result);
    FreeKelImage(image);
}

TEST(Save, AFailedWriteRemovesTheRegularFileItWrote) {
    TempDir dir;
    const struct {
        const char* what;
        bool existing;  // an older, longer file is there first
        // The 640 by 480 files would be 307 215 bytes for grey and 921 615 for colour, so a limit
        // of 100 000 stops both inside the raster, long after the header.
        rlim_t limit;
    } cases[] = {
        {"new file, raster cut short", false, 100000},
        {"existing file truncated, then cut short", true, 100000},
    };
    for (const auto& s : kSavers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + c.what);
            const std::string path = dir / "cut.pnm";
            // This runs in the parent, where no limit applies. The old file of 300 000 bytes is
            // itself larger than the child's limit.
            if (c.existing) testsupport::WriteFile(path, Bytes(300000, 0xAA));
            LimitedSave job{&s, path, 640, 480, c.limit};
            const auto run = testsupport::RunInChild(SaveUnderFileSizeLimit, &job);
            ASSERT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.out, Message(s, path) + "result 1\n");
            EXPECT_FALSE(testsupport::FileExists(path));
            // Within the limit the same child writes the picture in full.
            job.width = job.height = 8;
            // This is the control: 75 bytes for grey or 203 for colour fit the limit, so the
            // earlier failure came from the size and not from the path or the child's setup.
            const auto small = testsupport::RunInChild(SaveUnderFileSizeLimit, &job);
            EXPECT_EQ(small.out, "result 0\n");
            EXPECT_EQ(ReadFile(path).size(), 11u + 8 * 8 * s.channels);
            // The next case may expect to start with no file under this name.
            std::remove(path.c_str());
        }
    }
}

// Opening a FIFO blocks until the other end is opened too, so the reader has to be a separate
// process, started before the save. The job's limit is not used here.
void SaveIntoClosingFifo(void* arg) {
    const auto* job = static_cast<const LimitedSave*>(arg);
    std::signal(SIGPIPE, SIG_IGN);  // the write then fails with EPIPE
    const pid_t reader = ::fork();
    if (reader == 0) {
        // Takes a few bytes, then goes away.
        const int fd = ::open(job->path.c_str(), O_RDONLY);
        char bytes[16];
        // _exit ends the forked copy at once, without flushing the stdio buffers it inherited or
        // returning into the code of its parent.
        if (fd >= 0 && ::read(fd, bytes, sizeof bytes) < 0) ::_exit(1);
        ::_exit(0);
    }
    KelImage* image = Pattern(job->saver->alloc, job->saver->channels, job->width, job->height);
    const int result = job->saver->save(job->path.c_str(), image);
    std::printf("result %d\n", result);
    // Collects the reader once the save is over, so that it does not stay behind as a zombie.
    int status = 0;
    ::waitpid(reader, &status, 0);
    FreeKelImage(image);
}

TEST(Save, AFailedWriteThroughALinkLeavesTheLink) {
    TempDir dir;
    for (const auto& s : kSavers) {
        SCOPED_TRACE(s.name);
        const std::string target = dir / "target.pnm";
        const std::string link = dir / "link.pnm";
        // The target is a regular file that exists before the save, so the saver opens it through
        // the link and truncates it.
        testsupport::WriteFile(target, Bytes(10, 1));
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        LimitedSave job{&s, link, 640, 480, 100000};
        const auto run = testsupport::RunInChild(SaveUnderFileSizeLimit, &job);
        EXPECT_EQ(run.out, Message(s, link) + "result 1\n");
        struct stat st;
        // lstat looks at the link itself, where stat would follow it and report the target.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The target's name must survive as well. Its contents are not checked, since the failed
        // save has already overwritten them.
        EXPECT_TRUE(testsupport::FileExists(target));
        std::remove(link.c_str());
        std::remove(target.c_str());
    }
}

TEST(Save, AFailedWriteLeavesAFifoInPlace) {
    TempDir dir;
    for (const auto& s : kSavers) {
        SCOPED_TRACE(s.name);
        const std::string path = dir / "pipe.pnm";
        // The FIFO has to exist before the child starts, since both the reader and the saver open
        // it by name.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Larger than a pipe's buffer, so the write is still going when the
        // reader leaves.
        LimitedSave job{&s, path, 1000, 1000, 0};
        const auto run = testsupport::RunInChild(SaveIntoClosingFifo, &job);
        ASSERT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, Message(s, path) + "result 1\n");
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // The path must still be a FIFO: it must be neither removed nor replaced by a regular
        // file.
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        std::remove(path.c_str());
    }
}

}  // namespace
