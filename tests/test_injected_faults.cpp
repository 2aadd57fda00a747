// Faults injected into the C entry points, exactly: this program replaces
// the global operator new so that the N-th allocation from a given moment
// throws std::bad_alloc, and sigaction so that it fails on demand. Every C
// entry point comes back with a status (KEL_NO_MEMORY for the allocation,
// or what it would have returned without the fault), never with an
// exception; a failed sigaction is KEL_SIGNAL_SETUP with its errno.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelImageCore.h>
#include <kelimage/KelWrite.h>

#include "TestSupport.h"

namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> gAllocationsBeforeFault{-1};
std::atomic<bool> gFaulted{false};
// The errno sigaction fails with; 0: it works.
std::atomic<int> gSigactionFault{0};

}  // namespace

namespace {

// Whether this allocation is the one that fails.
bool FaultNow() {
    if (gAllocationsBeforeFault.load(std::memory_order_relaxed) >= 0 &&
        gAllocationsBeforeFault.fetch_sub(1, std::memory_order_relaxed) == 0) {
        gFaulted = true;
        return true;
    }
    return false;
}

void* Allocate(std::size_t size) { return FaultNow() ? nullptr : std::malloc(size > 0 ? size : 1); }

}  // namespace

// Every form of new and delete the library and the standard library use,
// over malloc and free.
void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

// GCC cannot see that the replaced new and delete match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete[](p); }

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    using Real = int (*)(int, const struct sigaction*, struct sigaction*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
    const int fault = gSigactionFault.load();
    if (fault != 0 && (signal == SIGINT || signal == SIGTERM || signal == SIGHUP)) {
        errno = fault;
        return -1;
    }
    return real(signal, action, old);
}

namespace {

// What one call returned with the N-th allocation failing, or that an
// exception came out of it.
struct Outcome {
    KelStatus status = KEL_OK;
    bool threw = false;
    bool faulted = false;
};

Outcome WithFaultAt(long n, const std::function<KelStatus()>& call) {
    Outcome outcome;
    gFaulted = false;
    gAllocationsBeforeFault = n;
    try {
        outcome.status = call();
    } catch (...) {
        outcome.threw = true;
    }
    gAllocationsBeforeFault = -1;
    outcome.faulted = gFaulted;
    return outcome;
}

struct Call {
    const char* name;
    KelStatus unfaulted;  // what it returns when nothing fails
    std::function<KelStatus()> run;
    // The status a call documents for a part of its work that ran out of
    // memory, where it is not KEL_NO_MEMORY (KelCaptureConvert: a picture
    // that could not be written), else KEL_NO_MEMORY.
    KelStatus alsoMemory = KEL_NO_MEMORY;
};

// Runs `call` with the first, second, ... allocation failing until one run
// makes no allocation fail: each must return a status, either its own or
// KEL_NO_MEMORY, never throw. Returns how many allocations were faulted.
long EveryAllocationFails(const Call& call) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(WithFaultAt(-1, call.run).status, call.unfaulted);
    long n = 0;
    for (;; ++n) {
        const Outcome outcome = WithFaultAt(n, call.run);
        EXPECT_FALSE(outcome.threw) << "an exception left the call at allocation " << n;
        if (!outcome.faulted) {
            EXPECT_EQ(outcome.status, call.unfaulted);
            break;
        }
        if (!outcome.threw) {
            EXPECT_TRUE(outcome.status == KEL_NO_MEMORY || outcome.status == call.unfaulted ||
                        outcome.status == call.alsoMemory)
                << "allocation " << n << ": " << KelStatusText(outcome.status);
        }
        if (n > 100000) break;
    }
    return n;
}

std::string Bytes(const char* text) { return std::string(text); }

TEST(InjectedFaults, AFailedAllocationIsAStatusNeverAnException) {
    testsupport::TempDir dir;
    const std::string pam = Bytes("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n");
    const std::string huge = Bytes("P5\n70000 70000\n255\n");
    const std::string pgm = Bytes("P5\n2 2\n255\n\1\2\3\4");
    const std::string plain = Bytes("P2\n2 1\n255\n1 300\n");
    const std::string capturePath = dir.path() + "/cam_8x2_uyvy422.yuv";
    const std::string unsized = dir.path() + "/plain.yuv";
    {
        FILE* file = std::fopen(unsized.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("no size in this name", file);
        std::fclose(file);
    }
    {
        FILE* file = std::fopen(capturePath.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::vector<unsigned char> frames(8 * 2 * 2 * 3, 0x80);
        ASSERT_EQ(std::fwrite(frames.data(), 1, frames.size(), file), frames.size());
        std::fclose(file);
    }
    KelImage* picture = nullptr;
    ASSERT_EQ(KelDecodeMemory(pgm.data(), pgm.size(), nullptr, &picture, nullptr), KEL_OK);
    // Every name made before, so that the calls alone allocate.
    const std::string missing = dir.path() + "/none.png";
    const std::string encoded = dir.path() + "/out.pam";
    const std::string written = dir.path() + "/written";
    const std::string folder = dir.path();

    const std::vector<Call> calls = {
        {"KelDecodeMemory, a refused header", KEL_BAD_FORMAT,
         [&] {
             KelImage* out = nullptr;
             KelPictureInfo info = KelDefaultPictureInfo();
             const KelStatus status = KelDecodeMemory(pam.data(), pam.size(), nullptr, &out, &info);
             FreeKelImage(out);
             return status;
         }},
        {"KelReadHeaderMemory, over the pixel limit", KEL_TOO_LARGE,
         [&] {
             KelPictureInfo info = KelDefaultPictureInfo();
             return KelReadHeaderMemory(huge.data(), huge.size(), nullptr, &info);
         }},
        {"KelDecodeMemory, a sample above the maximum", KEL_BAD_FORMAT,
         [&] {
             KelImage* out = nullptr;
             KelPictureInfo info = KelDefaultPictureInfo();
             const KelStatus status = KelDecodeMemory(plain.data(), plain.size(), nullptr, &out, &info);
             FreeKelImage(out);
             return status;
         }},
        {"KelDecodePath, no such file", KEL_CANNOT_OPEN,
         [&] {
             KelImage* out = nullptr;
             KelPictureInfo info = KelDefaultPictureInfo();
             return KelDecodePath(missing.c_str(), nullptr, &out, &info);
         }},
        {"KelEncodeMemory, a grey picture as PPM", KEL_BAD_ARGUMENT,
         [&] {
             unsigned char* bytes = nullptr;
             size_t size = 0;
             KelPictureInfo report = KelDefaultPictureInfo();
             return KelEncodeMemory(picture, KEL_GREY, KEL_FORMAT_PPM, nullptr, &bytes, &size, &report);
         }},
        {"KelEncodePath", KEL_OK,
         [&] {
             KelPictureInfo report = KelDefaultPictureInfo();
             return KelEncodePath(encoded.c_str(), picture, KEL_GREY, KEL_FORMAT_PAM, nullptr, &report);
         }},
        {"KelRowEncoderBegin, not PNG", KEL_BAD_ARGUMENT,
         [&] {
             KelRowEncoder* encoder = nullptr;
             KelPictureInfo report = KelDefaultPictureInfo();
             return KelRowEncoderBegin(KEL_FORMAT_PPM, KEL_GREY, 2, 2, nullptr, 1, &encoder, &report);
         }},
        {"KelWriteFile", KEL_OK,
         [&] {
             const KelPiece piece = {"x", 1};
             return KelWriteFile(written.c_str(), &piece, 1, KEL_WRITE_DEFAULT, nullptr);
         }},
        {"KelLoadMemory, a malformed header", KEL_BAD_FORMAT,
         [&] {
             static const char kBad[] = "P5\n2 -2\n255\n";
             const KelLoadOptions options = KelDefaultLoadOptions();
             KelImage* out = nullptr;
             return KelLoadMemory(kBad, sizeof kBad - 1, &options, &out, nullptr);
         }},
        {"KelRotateRowsBands on two threads", KEL_OK,
         [&] {
             const KelBands bands = {sizeof(KelBands), 2, 1};
             return KelRotateRowsBands(picture, KEL_GREY, 30, &bands,
                                       [](void*, const unsigned char*, size_t) { return true; }, nullptr);
         }},
        {"KelTurnRowsBands on two threads", KEL_OK,
         [&] {
             const KelBands bands = {sizeof(KelBands), 2, 1};
             return KelTurnRowsBands(picture, KEL_GREY, 1, &bands,
                                     [](void*, const unsigned char*, size_t) { return true; }, nullptr);
         }},
        {"KelFlipBands on two threads", KEL_OK,
         [&] {
             const KelBands bands = {sizeof(KelBands), 2, 1};
             KelImage* out = nullptr;
             const KelStatus status = KelFlipBands(picture, KEL_GREY, &bands, &out);
             FreeKelImage(out);
             return status;
         }},
        {"KelCaptureOpen and KelCaptureConvert", KEL_OK,
         [&] {
             KelCapture* capture = nullptr;
             KelCaptureReport report;
             KelStatus status = KelCaptureOpen(capturePath.c_str(), nullptr, &capture, nullptr, &report);
             if (status != KEL_OK) return status;
             KelConvertOptions options = KelDefaultConvertOptions();
             options.directory = folder.c_str();
             options.jobs = 1;
             status = KelCaptureConvert(capture, &options, nullptr, &report);
             KelCaptureClose(capture);
             return status;
         },
         KEL_CANNOT_WRITE},
        {"KelCaptureOpen, no size", KEL_BAD_ARGUMENT,
         [&] {
             KelCapture* capture = nullptr;
             KelCaptureReport report;
             const KelStatus status = KelCaptureOpen(unsized.c_str(), nullptr, &capture, nullptr, &report);
             KelCaptureClose(capture);
             return status;
         }},
        {"KelCapturePictureName", KEL_OK,
         [&] {
             char name[64];
             KelCaptureReport report;
             return KelCapturePictureName(nullptr, "frame_%06d_of_the_capture_named_long.ppm", KEL_FORMAT_PNM, 7,
                                          name, sizeof name, &report);
         }},
    };
    long faulted = 0;
    for (const Call& call : calls) faulted += EveryAllocationFails(call);
    FreeKelImage(picture);
    // The calls build their reasons and names on the heap: there was much
    // to fail.
    EXPECT_GT(faulted, 20);
}

TEST(InjectedFaults, AFailedSigactionIsASignalSetupFailure) {
    gSigactionFault = EPERM;
    int savedErrno = 0;
    const KelStatus status = KelRemoveTemporariesOnSignals(&savedErrno);
    gSigactionFault = 0;
    EXPECT_EQ(status, KEL_SIGNAL_SETUP);
    EXPECT_EQ(savedErrno, EPERM);
    EXPECT_STREQ(KelStatusText(status), "cannot install a signal handler");
}

}  // namespace
