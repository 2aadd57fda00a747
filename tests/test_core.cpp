// The core: every failure is a status, with standard output left alone and
// the process still running; the readers' memory is bounded by what the
// input holds; loads from a path, a FILE*, a pipe and memory agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kelimage/KelImage.h>
#include "TestSupport.h"
#include "kelimage/KelImageCore.h"

using testsupport::Bytes;
using testsupport::CaptureStdout;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. The Clang query
// sits in an #if of its own because a preprocessor without __has_feature could not parse the call
// on the same line as the defined() check.
#define CORE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_TEST_ASAN 1
#endif
#endif

// Frees whatever record a call left in it.
struct Made {
    KelImage* image = nullptr;
    // A failed call leaves image null, so FreeKelImage also runs on null here. Hand this holder on
    // by pointer, as the cases below do: a copy would free the same record a second time.
    ~Made() { FreeKelImage(image); }
};

// The kind's value doubles as the number of bytes per pixel, which is why it can multiply w * h.
// The caller owns the picture and gives it back through FreeKelImage.
KelImage* Picture(KelKind kind, int32_t w, int32_t h, int seed) {
    KelImage* image = nullptr;
    EXPECT_EQ(KelAllocImage(kind, w, h, &image), KEL_OK);
    // The term i / 11 breaks the even step of 7. With seed 1, i = 10 gives 71 and i = 11 gives 79,
    // a step of 8. Values wrap at 256: i = 40 gives 280 + 1 + 3 = 284, stored as 28.
    for (int i = 0; i < w * h * kind; ++i) image->data[i] = static_cast<unsigned char>(i * 7 + seed + i / 11);
    return image;
}

// Null on either side counts as different, even when both are null, so two failed calls cannot
// pass for equal pictures. The sizes are compared before memcmp, which keeps the read within both
// rasters; rows are taken as packed, with no padding between them.
bool SameImage(const KelImage* a, const KelImage* b, KelKind kind) {
    return a != nullptr && b != nullptr && a->width == b->width && a->height == b->height &&
           std::memcmp(a->data, b->data, static_cast<size_t>(a->width) * kind * a->height) == 0;
}

// The header takes 19 bytes, which leaves 20 for a raster that should hold 680,000,000. The
// string's own terminating zero is counted among the 39.
const char kTinyHuge[] = "P5\n40000 17000\n255\n\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";  // 39 bytes

class Core : public testing::Test {
public:
    void SetUp() override {
        // Both pictures have unequal sides, so an operation that swaps width and height shows up
        // in the comparison.
        grey = Picture(KEL_GREY, 9, 7, 1);
        colour = Picture(KEL_COLOUR, 6, 5, 2);
        WriteFile(dir / "text.pgm", std::string("hello, not a picture\n"));
        // The header asks for 4 x 4 = 16 bytes and only 2 follow.
        WriteFile(dir / "short.pgm", std::string("P5\n4 4\n255\nab"));
        // Built from a pointer range because a std::string made from the bare literal would end at
        // the first zero byte and lose the raster.
        WriteFile(dir / "tiny-huge.pgm", Bytes(kTinyHuge, kTinyHuge + 39));
    }
    // GoogleTest calls this after a failed ASSERT as well, so tests may return early without
    // freeing the two shared pictures.
    void TearDown() override {
        FreeKelImage(grey);
        FreeKelImage(colour);
    }

    TempDir dir;
    KelImage* grey = nullptr;
    KelImage* colour = nullptr;
};

// Each row of the table names a call, the status it must give and, where it matters, the errno it
// must report. A new failure needs only a new row, and the loop at the end applies the same checks
// to it.
TEST_F(Core, EveryFailureIsAStatusAndPrintsNothing) {
    struct Case {
        const char* what;
        KelStatus expected;
        // 0 is a real expectation: the call must store 0 because the input was at fault and no
        // system call failed.
        int expectedErrno;  // -1: not looked at
        // Receives the fixture, the slot for the reported errno and the holder for the result. The
        // lambdas that capture by reference use the option structs below, which live as long as
        // the table.
        std::function<KelStatus(Core&, int*, Made*)> call;
    };
    const KelLoadOptions greyOnly{sizeof(KelLoadOptions), KEL_GREY, 0, false};
    const KelLoadOptions anyKind = KelDefaultLoadOptions();
    // 100 pixels is the limit, and the case that uses it asks for 11 x 10 = 110. Its 13 bytes are
    // header alone, so the limit must be checked before the missing raster is noticed, or the
    // status would be KEL_SHORT_RASTER.
    const KelLoadOptions fewPixels{sizeof(KelLoadOptions), KEL_ANY_KIND, 100, false};
    // The allocation case asks for 30000 x 30000 x 3 = 2,700,000,000 bytes, past 2^31 =
    // 2,147,483,648, although each side is modest by itself.
    const std::vector<Case> cases = {
        {"open a missing file", KEL_CANNOT_OPEN, ENOENT,
         [&](Core& c, int* e, Made* m) {
             return KelLoadPath((c.dir / "missing.pgm").c_str(), &anyKind, &m->image, nullptr, e);
         }},
        {"save into a missing directory", KEL_CANNOT_OPEN, ENOENT,
         [](Core& c, int* e, Made*) { return KelSavePath((c.dir / "no/x.pgm").c_str(), c.grey, KEL_GREY, e); }},
        {"read a directory", KEL_CANNOT_READ, EISDIR,
         [&](Core& c, int* e, Made* m) { return KelLoadPath(c.dir.path().c_str(), &anyKind, &m->image, nullptr, e); }},
        {"write to a full device", KEL_CANNOT_WRITE, ENOSPC,
         [](Core& c, int* e, Made*) { return KelSavePath("/dev/full", c.colour, KEL_COLOUR, e); }},
        {"read text", KEL_BAD_FORMAT, 0,
         [&](Core& c, int* e, Made* m) {
             return KelLoadPath((c.dir / "text.pgm").c_str(), &anyKind, &m->image, nullptr, e);
         }},
        {"read colour as grey", KEL_BAD_FORMAT, -1,
         [&](Core&, int*, Made* m) { return KelLoadMemory("P6\n1 1\n255\nabc", 14, &greyOnly, &m->image, nullptr); }},
        {"crop colour", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelCrop(c.colour, KEL_COLOUR, 0, 0, 2, 2, &m->image); }},
        {"crop an inverted rectangle", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelCrop(c.grey, KEL_GREY, 5, 5, 2, 2, &m->image); }},
        {"rotate by 181", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelRotate(c.grey, KEL_GREY, 181, &m->image); }},
        {"mirror nothing", KEL_BAD_ARGUMENT, -1,
         [](Core&, int*, Made* m) { return KelMirror(nullptr, KEL_GREY, &m->image); }},
        {"mirror without a kind", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelMirror(c.grey, KEL_ANY_KIND, &m->image); }},
        {"turn nothing", KEL_BAD_ARGUMENT, -1,
         [](Core&, int*, Made* m) { return KelTurn(nullptr, KEL_GREY, 1, &m->image); }},
        {"turn by four quarters", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelTurn(c.grey, KEL_GREY, 4, &m->image); }},
        {"turn by a negative number of quarters", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelTurn(c.grey, KEL_GREY, -1, &m->image); }},
        {"turn without a kind", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelTurn(c.grey, KEL_ANY_KIND, 2, &m->image); }},
        {"flip nothing", KEL_BAD_ARGUMENT, -1,
         [](Core&, int*, Made* m) { return KelFlip(nullptr, KEL_COLOUR, &m->image); }},
        {"flip rows into no sink", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made*) { return KelFlipRows(c.grey, KEL_GREY, nullptr, nullptr); }},
        {"mean of grey", KEL_BAD_ARGUMENT, -1,
         [](Core& c, int*, Made* m) { return KelResize(c.grey, KEL_GREY, KEL_RESIZE_MEAN, 3, 3, &m->image); }},
        {"allocate a negative size", KEL_BAD_ARGUMENT, -1,
         [](Core&, int*, Made* m) { return KelAllocImage(KEL_GREY, -1, 5, &m->image); }},
        {"allocate over 2^31 bytes", KEL_TOO_LARGE, -1,
         [](Core&, int*, Made* m) { return KelAllocImage(KEL_COLOUR, 30000, 30000, &m->image); }},
        {"read over the pixel limit", KEL_TOO_LARGE, -1,
         [&](Core&, int*, Made* m) { return KelLoadMemory("P5\n11 10\n255\n", 13, &fewPixels, &m->image, nullptr); }},
        {"fit into a square too large", KEL_TOO_LARGE, -1,
         [](Core& c, int*, Made* m) {
             // 2147483647 is the largest int32_t, so the argument is a valid number and the
             // refusal has to be about size, not about a bad argument.
             return KelResize(c.grey, KEL_GREY, KEL_RESIZE_MEDIAN, 0, 2147483647, &m->image);
         }},
        {"canvas side beyond int range", KEL_TOO_LARGE, -1,
         [](Core&, int*, Made*) {
             int32_t w = 0, h = 0;
             // The diagonal of a square with side 2147483647 is about 3,037,000,499, which no
             // int32_t can hold. No picture is involved, so the sides alone must bring the
             // refusal.
             return KelRotatedCanvasSize(45, 2147483647, 2147483647, &w, &h);
         }},
        {"read a short raster", KEL_SHORT_RASTER, 0,
         [&](Core& c, int* e, Made* m) {
             return KelLoadPath((c.dir / "short.pgm").c_str(), &anyKind, &m->image, nullptr, e);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Made made;
        // -2 is neither an errno nor the table's -1, so a call that never stores its errno fails
        // the rows that expect 0.
        int savedErrno = -2;
        // No row expects KEL_OK, so the starting value cannot satisfy a check by itself.
        KelStatus status = KEL_OK;
        const std::string out = CaptureStdout([&] { status = c.call(*this, &savedErrno, &made); });
        EXPECT_EQ(status, c.expected) << KelStatusText(status);
        EXPECT_EQ(out, "");
        EXPECT_EQ(made.image, nullptr);
        if (c.expectedErrno >= 0) {
            EXPECT_EQ(savedErrno, c.expectedErrno) << std::strerror(savedErrno);
        }
        EXPECT_NE(std::string(KelStatusText(status)), "");
    }
}

// Exit code of a child whose address-space limit has no effect (an
// emulator may not apply it): the test is skipped then.
constexpr int kLimitIneffective = 98;

// Limits the address space to `extraBytes` over what the process maps now,
// and ends the process with kLimitIneffective if a block of four times that
// can still be had.
#ifndef CORE_TEST_ASAN
void LimitOrExit(unsigned long extraBytes) {
    // 99 is kept apart from kLimitIneffective: a limit that could not be set fails the test, while
    // one that is set but has no effect skips it. std::_Exit leaves without running exit handlers
    // or static destructors in the child.
    if (!testsupport::LimitAddressSpace(extraBytes)) std::_Exit(99);
    // With 64 MiB of headroom the probe asks for 256 MiB, which a working limit must refuse. The
    // function returns only when the probe fails, so whatever follows it runs under a limit known
    // to hold.
    void* probe = std::malloc(4 * extraBytes);
    if (probe != nullptr) std::_Exit(kLimitIneffective);
}

void AllocUnderLowLimit(void*) {
    LimitOrExit(64ul << 20);
    KelImage* image = nullptr;
    // 40000 x 40000 is 1,600,000,000 bytes: below 2^31, so the size check lets it through, yet far
    // over the 64 MiB of headroom, so the allocation itself has to fail.
    const KelStatus status = KelAllocImage(KEL_GREY, 40000, 40000, &image);
    // 0 means the right status with no picture left behind. Other outcomes exit with 10 plus the
    // status, so the exit code in the failure message tells which status came back.
    std::_Exit(status == KEL_NO_MEMORY && image == nullptr ? 0 : 10 + status);
}
#endif

TEST(CoreMemory, RunningOutIsNoMemory) {
#ifdef CORE_TEST_ASAN
    GTEST_SKIP() << "an address-space limit cannot be applied under AddressSanitizer";
#else
    // The limit is set in a child because it would otherwise stay in force for the tests that run
    // later in this process.
    const auto result = testsupport::RunInChild(AllocUnderLowLimit, nullptr);
    if (result.exitCode == kLimitIneffective) GTEST_SKIP() << "the address-space limit has no effect here";
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
#endif
}

TEST_F(Core, AShortRasterCanBeKeptZeroFilled) {
    // The last field, true here, asks for the incomplete picture. The status is still
    // KEL_SHORT_RASTER, so a caller who keeps the picture also learns that it is incomplete.
    const KelLoadOptions keep{sizeof(KelLoadOptions), KEL_GREY, 0, true};
    Made made;
    EXPECT_EQ(KelLoadMemory("P5\n4 4\n255\nab", 13, &keep, &made.image, nullptr), KEL_SHORT_RASTER);
    ASSERT_NE(made.image, nullptr);
    EXPECT_EQ(made.image->width, 4);
    EXPECT_EQ(made.image->data[0], 'a');
    EXPECT_EQ(made.image->data[1], 'b');
    // Of the 16 bytes, 2 came from the input and the other 14 must be zero.
    for (int i = 2; i < 16; ++i) EXPECT_EQ(made.image->data[i], 0);
}

// Writes `bytes` into a pipe from another thread and gives the read end.
class PipeFeed {
public:
    // A pipe holds a limited amount, so writing the whole input before reading could block for
    // ever in a single thread. The thread starts in the constructor's body, once bytes_ and read_
    // are set.
    explicit PipeFeed(Bytes bytes) : bytes_(std::move(bytes)) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = ::fdopen(fds[0], "rb");
        // The descriptor is captured by value because fds is gone once the constructor returns.
        // Closing it after the loop is what gives the reader its end of file.
        writer_ = std::thread([this, fd = fds[1]] {
            size_t done = 0;
            while (done < bytes_.size()) {
                // write may take only part of what it is offered, so each pass goes on from the
                // bytes already accepted.
                const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
        });
    }
    // The read end closes before the join: the other way round, a writer stuck on a full pipe
    // would never finish and the join would never return.
    ~PipeFeed() {
        std::fclose(read_);  // a writer still blocked gets EPIPE
        writer_.join();
    }
    // The stream stays owned by this object, so callers must not close it.
    FILE* file() const { return read_; }

private:
    Bytes bytes_;
    FILE* read_ = nullptr;
    std::thread writer_;
};

TEST_F(Core, PathFileMemoryAndPipeGiveTheSameImage) {
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        SCOPED_TRACE(kind);
        KelImage* source = kind == KEL_GREY ? grey : colour;
        const std::string path = dir / "picture.pnm";
        ASSERT_EQ(KelSavePath(path.c_str(), source, kind, nullptr), KEL_OK);
        const Bytes file = testsupport::ReadFile(path);

        unsigned char* memory = nullptr;
        size_t size = 0;
        ASSERT_EQ(KelSaveMemory(source, kind, &memory, &size), KEL_OK);
        EXPECT_TRUE(Bytes(memory, memory + size) == file);  // bytes out as the file has them

        const KelLoadOptions options = KelDefaultLoadOptions();
        Made fromPath, fromFile, fromMemory, fromPipe;
        // Starts as KEL_ANY_KIND so that the check below passes only if the load stored the kind
        // it found.
        KelKind found = KEL_ANY_KIND;
        EXPECT_EQ(KelLoadPath(path.c_str(), &options, &fromPath.image, &found, nullptr), KEL_OK);
        EXPECT_EQ(found, kind);
        FILE* opened = std::fopen(path.c_str(), "rb");
        EXPECT_EQ(KelLoadFile(opened, &options, &fromFile.image, nullptr, nullptr), KEL_OK);
        std::fclose(opened);
        EXPECT_EQ(KelLoadMemory(memory, size, &options, &fromMemory.image, nullptr), KEL_OK);
        // Freed before the comparison, so the picture loaded from memory must hold its own pixels
        // and not point into this buffer.
        std::free(memory);
        {
            // The inner scope ends the feed, and so joins its writer, before the pictures are
            // compared.
            PipeFeed feed(file);
            EXPECT_EQ(KelLoadFile(feed.file(), &options, &fromPipe.image, nullptr, nullptr), KEL_OK);
        }
        for (const Made* m : {&fromPath, &fromFile, &fromMemory, &fromPipe}) EXPECT_TRUE(SameImage(source, m->image, kind));
    }
}

// The first load must leave the stream exactly behind the first raster. A reader that consumed
// more would make the second load start in the middle of the colour picture.
TEST_F(Core, AFileHoldingTwoPicturesReadsAsTwo) {
    FILE* file = std::fopen((dir / "two.pnm").c_str(), "w+b");
    ASSERT_EQ(KelSaveFile(file, grey, KEL_GREY, nullptr), KEL_OK);
    ASSERT_EQ(KelSaveFile(file, colour, KEL_COLOUR, nullptr), KEL_OK);
    // Besides going back to the start, this supplies the repositioning C requires between writing
    // to an update stream and reading from it.
    std::rewind(file);
    const KelLoadOptions options = KelDefaultLoadOptions();
    Made first, second;
    KelKind kind = KEL_ANY_KIND;
    EXPECT_EQ(KelLoadFile(file, &options, &first.image, &kind, nullptr), KEL_OK);
    EXPECT_EQ(kind, KEL_GREY);
    EXPECT_EQ(KelLoadFile(file, &options, &second.image, &kind, nullptr), KEL_OK);
    EXPECT_EQ(kind, KEL_COLOUR);
    std::fclose(file);
    EXPECT_TRUE(SameImage(grey, first.image, KEL_GREY));
    EXPECT_TRUE(SameImage(colour, second.image, KEL_COLOUR));
}

// A 39-byte file whose header asks for 40000 x 17000 pixels (680 MB).
struct TinyHuge {
    std::string path;
    int how;  // 0: pixel limit, 1: size of the regular file, 2: a pipe
};

#ifndef CORE_TEST_ASAN
void LoadTinyHugeUnderLimit(void* arg) {
    const TinyHuge* t = static_cast<const TinyHuge*>(arg);
    // 32 MiB over what the process maps now: the raster would need 680 MB.
    LimitOrExit(32ul << 20);
    KelLoadOptions options = KelDefaultLoadOptions();
    // 0 lifts the pixel limit, so the header passes and the load has to discover the missing
    // raster by other means.
    if (t->how != 0) options.maxPixels = 0;
    KelImage* image = nullptr;
    KelStatus status;
    // A pipe has no size to ask for, so the shortage can only be found by reading to its end.
    if (t->how == 2) {
        FILE* pipe = ::popen(("cat " + t->path).c_str(), "r");
        status = KelLoadFile(pipe, &options, &image, nullptr, nullptr);
        ::pclose(pipe);
    } else {
        status = KelLoadPath(t->path.c_str(), &options, &image, nullptr, nullptr);
    }
    // A reader that allocated the full raster before looking at the input would run into the
    // address-space limit and return neither of these statuses.
    const KelStatus expected = t->how == 0 ? KEL_TOO_LARGE : KEL_SHORT_RASTER;
    std::_Exit(status == expected && image == nullptr ? 0 : 10 + status);
}
#endif

TEST_F(Core, ATinyFileWithAHugeHeaderCostsNoMemory) {
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        TinyHuge t{dir / "tiny-huge.pgm", how};
#ifdef CORE_TEST_ASAN
        // No address-space limit under AddressSanitizer: the statuses alone.
        KelLoadOptions options = KelDefaultLoadOptions();
        if (how != 0) options.maxPixels = 0;
        Made made;
        // The pipe route is left out under AddressSanitizer; only the two path loads are checked
        // there.
        if (how != 2) {
            EXPECT_EQ(KelLoadPath(t.path.c_str(), &options, &made.image, nullptr, nullptr),
                      how == 0 ? KEL_TOO_LARGE : KEL_SHORT_RASTER);
        }
#else
        const auto result = testsupport::RunInChild(LoadTinyHugeUnderLimit, &t);
        // GTEST_SKIP returns from the whole test, so the remaining routes are not tried either.
        if (result.exitCode == kLimitIneffective) GTEST_SKIP() << "the address-space limit has no effect here";
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
#endif
    }
}

TEST_F(Core, TwoThreadsLoadAndTransformAtOnce) {
    // What one thread alone gives, for each of two different pictures.
    struct Job {
        KelKind kind;
        Bytes file;
        Bytes expected;
    };
    std::vector<Job> jobs;
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        // The kind varies the size and the seed: grey is 62 x 47 with seed 5, colour 64 x 47 with
        // seed 15. Data leaking from one thread's work into the other's would therefore change a
        // result.
        KelImage* source = Picture(kind, 61 + kind, 47, kind * 5);
        unsigned char* bytes = nullptr;
        size_t size = 0;
        EXPECT_EQ(KelSaveMemory(source, kind, &bytes, &size), KEL_OK);
        FreeKelImage(source);
        jobs.push_back({kind, Bytes(bytes, bytes + size), {}});
        std::free(bytes);
    }
    // Captures nothing and only reads its job, so threads share no data through it. A failed step
    // yields empty bytes, and the Made holders free the earlier pictures on each early return.
    const auto work = [](const Job& job) {
        const KelLoadOptions options = KelDefaultLoadOptions();
        Made loaded, turned, mirrored, small;
        if (KelLoadMemory(job.file.data(), job.file.size(), &options, &loaded.image, nullptr) != KEL_OK) return Bytes();
        if (KelRotate(loaded.image, job.kind, 33, &turned.image) != KEL_OK) return Bytes();
        if (KelMirror(turned.image, job.kind, &mirrored.image) != KEL_OK) return Bytes();
        if (KelResize(mirrored.image, job.kind, KEL_RESIZE_MEDIAN, 20, 0, &small.image) != KEL_OK) return Bytes();
        unsigned char* bytes = nullptr;
        size_t size = 0;
        if (KelSaveMemory(small.image, job.kind, &bytes, &size) != KEL_OK) return Bytes();
        Bytes out(bytes, bytes + size);
        std::free(bytes);
        return out;
    };
    for (Job& job : jobs) {
        job.expected = work(job);
        // An empty baseline has to stop the test here: if the steps failed both alone and in the
        // threads, the empty results would compare equal.
        ASSERT_FALSE(job.expected.empty());
    }
    // Repeating the pair gives the two threads more chances to overlap, since one round may happen
    // to run them one after the other.
    for (int round = 0; round < 20; ++round) {
        // Each thread writes its own element, and both are joined before the results are read, so
        // the array needs no lock.
        Bytes results[2];
        std::thread a([&] { results[0] = work(jobs[0]); });
        std::thread b([&] { results[1] = work(jobs[1]); });
        a.join();
        b.join();
        EXPECT_TRUE(results[0] == jobs[0].expected);
        EXPECT_TRUE(results[1] == jobs[1].expected);
    }
}

TEST_F(Core, OperationsGiveWhatTheKelImageFormsGive) {
    Made core;
    // The plain form returns its picture directly and the core form fills a pointer and returns a
    // status. The variable is reused below, so each picture is freed before the next is assigned.
    KelImage* plain = RotatePPMImage(colour, -40);
    ASSERT_EQ(KelRotate(colour, KEL_COLOUR, -40, &core.image), KEL_OK);
    EXPECT_TRUE(SameImage(plain, core.image, KEL_COLOUR));
    FreeKelImage(plain);

    Made cropped;
    // The same four numbers go to both forms in the same order, so a difference in how either
    // reads the rectangle shows as a different size or different pixels.
    plain = CropImage(grey, 1, 2, 6, 5);
    ASSERT_EQ(KelCrop(grey, KEL_GREY, 1, 2, 6, 5, &cropped.image), KEL_OK);
    EXPECT_TRUE(SameImage(plain, cropped.image, KEL_GREY));
    FreeKelImage(plain);

    Made mean;
    plain = ResizeMeanPPM(colour, 4, 3);
    ASSERT_EQ(KelResize(colour, KEL_COLOUR, KEL_RESIZE_MEAN, 4, 3, &mean.image), KEL_OK);
    EXPECT_TRUE(SameImage(plain, mean.image, KEL_COLOUR));
    FreeKelImage(plain);
}

}  // namespace
