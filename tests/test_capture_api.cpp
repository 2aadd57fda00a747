// The capture library through its C API, as a program that embeds it uses
// it: opening from a path, a descriptor and a reader, the description,
// frames by number, conversion to files and to a descriptor, cancellation,
// the noise, and the refusals with their reasons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kelimage/KelCapture.h>
#include <kelimage/KelWorkers.h>

#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

Bytes Random(size_t n, unsigned seed) {
    // The standard fixes the numbers mt19937 gives for a seed, so the same seed makes the same
    // bytes on any platform. Each byte is the low one of a draw.
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// Built from a pair of iterators, so zero bytes inside a frame are kept and do not end the string.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lets a unique_ptr close the capture when a test ends or an ASSERT leaves it early. unique_ptr
// does not call its deleter for a null pointer, so a failed open needs no special case.
struct Closer {
    void operator()(KelCapture* capture) const { KelCaptureClose(capture); }
};
using Capture = std::unique_ptr<KelCapture, Closer>;

KelCaptureInfo Describe(const KelCapture* capture) {
    // Cleared first and then given its size, because the library refuses a struct whose
    // `structSize` does not fit. The result is returned by value and can be used after the capture
    // is closed, as the tests do that describe a temporary.
    KelCaptureInfo info;
    std::memset(&info, 0, sizeof info);
    info.structSize = sizeof info;
    EXPECT_EQ(KelCaptureDescribe(capture, &info), KEL_OK);
    return info;
}

// A reader over bytes in memory, handing them out a few at a time as a pipe
// would; fails with EIO after `failAfter` bytes when that is set.
struct MemoryReader {
    // `at` is the reader's position. It belongs to the object, so one MemoryReader serves one
    // capture, and it must outlive that capture, which holds a pointer to it.
    Bytes bytes;
    size_t at = 0;
    size_t failAfter = SIZE_MAX;
    static long long Read(void* context, unsigned char* buffer, size_t size) {
        auto* self = static_cast<MemoryReader*>(context);
        if (self->at >= self->failAfter) {
            errno = EIO;
            return -1;
        }
        // The least of what is asked for, what is left and 1000. A file of 1355 bytes comes as
        // 1000, then 355, and then 0, which tells the library that the stream has ended. A caller
        // therefore has to cope with reads shorter than it asked for.
        const size_t n = std::min({size, self->bytes.size() - self->at, size_t{1000}});
        std::memcpy(buffer, self->bytes.data() + self->at, n);
        self->at += n;
        return static_cast<long long>(n);
    }
};

// Every frame of `capture` from its cursor on, as pictures, in order.
std::vector<Bytes> PicturesOf(KelCapture* capture) {
    // The description gives the size of one picture, which is the same for the whole capture, so
    // it is asked for once.
    const KelCaptureInfo info = Describe(capture);
    std::vector<Bytes> pictures;
    for (;;) {
        Bytes picture(info.pictureBytes);
        // Starts false, so the loop also ends if a read fails without setting it; the EXPECT has
        // recorded the failure by then.
        bool got = false;
        KelCaptureReport report;
        // KEL_NEXT_FRAME reads at the cursor and moves it on. The end of the frames is no error:
        // the status is KEL_OK and `got` is false.
        EXPECT_EQ(KelCaptureReadPicture(capture, KEL_NEXT_FRAME, nullptr, picture.data(), picture.size(), &got, &report),
                  KEL_OK)
            << report.reason;
        if (!got) return pictures;
        pictures.push_back(picture);
    }
}

// gtest makes a new fixture for each test, so each starts with an empty directory, and files of
// the same name in two tests do not meet.
class CaptureApi : public testing::Test {
protected:
    // Opens a file of the test's directory and hands over ownership. A null request leaves size
    // and layout to the file's name or header. A failed open is recorded with its reason.
    Capture Open(const std::string& name, const KelCaptureRequest* request = nullptr) {
        KelCapture* capture = nullptr;
        KelCaptureReport report;
        EXPECT_EQ(KelCaptureOpen((dir / name).c_str(), request, &capture, nullptr, &report), KEL_OK) << report.reason;
        return Capture(capture);
    }
    TempDir dir;
};

// A YUV4MPEG2 stream of `frames` 6x4 4:2:0 frames, some FRAME lines with
// parameters, so that frames do not lie at a fixed step.
std::string Y4m(const std::vector<Bytes>& frames) {
    std::string text = "YUV4MPEG2 W6 H4 F25:1 Ip C420jpeg\n";
    for (size_t i = 0; i < frames.size(); ++i) text += (i % 2 == 1 ? "FRAME Ixyz\n" : "FRAME\n") + Text(frames[i]);
    return text;
}

TEST_F(CaptureApi, OpeningsThatAreRefusedSayWhyAndWhatKind) {
    WriteFile(dir / "plain.yuv", Bytes(4096, 7));
    WriteFile(dir / "pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
    // The length is given because the text holds zero bytes, at the first of which a plain literal
    // would end: 4 bytes each for RIFF, the size, the form and LIST make 16.
    WriteFile(dir / "clip.avi", std::string("RIFF\x10\0\0\0AVI LIST", 16) + std::string(100, '\0'));
    WriteFile(dir / "six.y4m", "YUV4MPEG2 W6 H4\nFRAME\n" + std::string(36, '\x80'));
    // The same 6x4 frame with two bytes a sample, so 72 bytes: the raster is complete, and the
    // refusal must come from the layout tag.
    WriteFile(dir / "deep.y4m", "YUV4MPEG2 W6 H4 C420p14\nFRAME\n" + std::string(72, '\x80'));
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    // A width, height or layout of 0 or null means that the request does not give it. `reason`
    // need only occur somewhere in the report's text, which leaves the rest of the wording free.
    struct Case {
        const char* name;
        int32_t width, height;
        const char* layout;
        KelStatus status;
        KelCaptureRefusal refusal;
        std::string reason;  // a part of it
    };
    // A refusal kind other than NONE marks the cases a program may want to handle by itself: a
    // missing size, a picture, a container. For the others the reason text has to do. The cases
    // with size 8x2 give it so that a missing size is not what is refused.
    const Case cases[] = {
        {"plain.yuv", 0, 0, nullptr, KEL_BAD_ARGUMENT, KEL_REFUSAL_NO_SIZE, "no frame size is given or in its name"},
        {"plain.yuv", 0, 0, "nv12", KEL_BAD_ARGUMENT, KEL_REFUSAL_NO_SIZE, "no frame size"},
        {"plain.yuv", 8, 2, "rgb24", KEL_BAD_ARGUMENT, KEL_REFUSAL_NONE, "the layout must be one of uyvy422"},
        {"plain.yuv", -8, 2, nullptr, KEL_BAD_ARGUMENT, KEL_REFUSAL_NONE, "the size must be WIDTHxHEIGHT"},
        {"pic.png", 0, 0, nullptr, KEL_BAD_FORMAT, KEL_REFUSAL_PICTURE, "pic.png is a PNG picture"},
#ifdef KELIMAGE_TEST_CONTAINERS
        // Opened by FFmpeg's libraries, which find it damaged.
        {"clip.avi", 8, 2, nullptr, KEL_BAD_FORMAT, KEL_REFUSAL_NONE, "can't read " + (dir / "clip.avi") + " (avi container): "},
#else
        {"clip.avi", 8, 2, nullptr, KEL_BAD_FORMAT, KEL_REFUSAL_CONTAINER, "is in the AVI container"},
#endif
        {"six.y4m", 8, 4, nullptr, KEL_BAD_ARGUMENT, KEL_REFUSAL_NONE, "size 8x4 contradicts"},
        {"six.y4m", 0, 0, "nv12", KEL_BAD_ARGUMENT, KEL_REFUSAL_NONE, "layout nv12 contradicts"},
        {"deep.y4m", 0, 0, nullptr, KEL_BAD_FORMAT, KEL_REFUSAL_NONE, "C420p14"},
        {"missing.yuv", 8, 2, nullptr, KEL_CANNOT_OPEN, KEL_REFUSAL_NONE, "No such file or directory"},
        {"folder", 8, 2, nullptr, KEL_CANNOT_OPEN, KEL_REFUSAL_NONE, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        KelCaptureRequest request = KelDefaultCaptureRequest();
        request.width = c.width;
        request.height = c.height;
        request.layout = c.layout;
        // A value that is not null, so that finding null after the call proves the library cleared
        // it. It is never followed.
        KelCapture* capture = reinterpret_cast<KelCapture*>(1);
        KelCaptureRefusal refusal = KEL_REFUSAL_NONE;
        KelCaptureReport report;
        EXPECT_EQ(KelCaptureOpen((dir / c.name).c_str(), &request, &capture, &refusal, &report), c.status);
        EXPECT_EQ(capture, nullptr);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_NE(std::string(report.reason).find(c.reason), std::string::npos) << report.reason;
    }
    // Null arguments are refused; so is a struct too small to hold its size
    // or larger than this version's (a newer caller's), before it is read.
    KelCapture* capture = nullptr;
    KelCaptureReport report;
    EXPECT_EQ(KelCaptureOpen(nullptr, nullptr, &capture, nullptr, &report), KEL_BAD_ARGUMENT);
    // Replaces the earlier file of that name with one that opens: 2x2 in 4:4:4 takes 2 * 2 * 3 =
    // 12 bytes.
    WriteFile(dir / "six.y4m", "YUV4MPEG2 W2 H2 C444\nFRAME\n" + std::string(12, 'x'));
    // Zero, one byte less than the size field itself needs, and one byte more than the struct has.
    for (const size_t size : {size_t{0}, sizeof(size_t) - 1, sizeof(KelCaptureRequest) + 1}) {
        SCOPED_TRACE(size);
        KelCaptureRequest request = KelDefaultCaptureRequest();
        request.structSize = size;
        EXPECT_EQ(KelCaptureOpen((dir / "six.y4m").c_str(), &request, &capture, nullptr, &report), KEL_BAD_STRUCT_SIZE);
        // Descriptor 0 is standard input; the size of the request must be refused whatever the
        // descriptor is.
        EXPECT_EQ(KelCaptureOpenFd(0, &request, &capture, nullptr, &report), KEL_BAD_STRUCT_SIZE);
        EXPECT_EQ(capture, nullptr);
    }
    ASSERT_EQ(KelCaptureOpen((dir / "six.y4m").c_str(), nullptr, &capture, nullptr, &report), KEL_OK) << report.reason;
    KelCaptureInfo info;
    KelConvertOptions convert = KelDefaultConvertOptions();
    KelNoiseOptions noise = KelDefaultNoiseOptions();
    KelNoiseResult result;
    // 4096 stands for a struct larger than any of these; the other two are the sizes that cannot
    // hold the size field.
    for (const size_t size : {size_t{0}, sizeof(size_t) - 1, size_t{4096}}) {
        SCOPED_TRACE(size);
        info.structSize = convert.structSize = noise.structSize = size;
        // The result keeps its right size for now, so the noise call is refused for its options.
        // Below, the result's size is the wrong one and the options are null, which tells the two
        // checks apart.
        result.structSize = sizeof result;
        EXPECT_EQ(KelCaptureDescribe(capture, &info), KEL_BAD_STRUCT_SIZE);
        EXPECT_EQ(KelCaptureConvert(capture, &convert, nullptr, &report), KEL_BAD_STRUCT_SIZE);
        EXPECT_EQ(KelCaptureNoise(capture, &noise, &result, &report), KEL_BAD_STRUCT_SIZE);
        result.structSize = size;
        EXPECT_EQ(KelCaptureNoise(capture, nullptr, &result, &report), KEL_BAD_STRUCT_SIZE);
    }
    KelCaptureClose(capture);
    capture = nullptr;
    EXPECT_EQ(KelCaptureOpenFd(-1, nullptr, &capture, nullptr, &report), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelCaptureOpenReader(nullptr, nullptr, nullptr, &capture, nullptr, &report), KEL_BAD_ARGUMENT);
    // The request of an older caller, which ends before `layout`: what lies
    // after it is not the caller's and is not read.
    KelCaptureRequest older = KelDefaultCaptureRequest();
    // The size ends just before `layout`, so the name set on the next line must be ignored. Were
    // it read, the open would be refused as an unknown layout.
    older.structSize = offsetof(KelCaptureRequest, layout);
    older.layout = "no such layout";
    WriteFile(dir / "cam_4x2_gray.yuv", Random(8 * 3, 5));
    ASSERT_EQ(KelCaptureOpen((dir / "cam_4x2_gray.yuv").c_str(), &older, &capture, nullptr, &report), KEL_OK)
        << report.reason;
    // With no layout taken from the request, the one in the file's name counts.
    EXPECT_STREQ(Describe(capture).layout, "gray");
    KelCaptureClose(capture);
}

TEST_F(CaptureApi, TheDescriptionSaysWhereSizeAndLayoutCameFrom) {
    const size_t nv12 = 40 * 24 * 3 / 2;
    // A frame is 40 * 24 * 3 / 2 = 1440 bytes, so the file has 4325: three frames and 5 bytes
    // over.
    WriteFile(dir / "cam_40x24_nv12.yuv", Random(3 * nv12 + 5, 1));
    std::vector<Bytes> frames = {Random(36, 2), Random(36, 3), Random(36, 4)};
    // The third frame is cut off after three letters of its FRAME line, so two frames count and
    // those 3 bytes are left over.
    WriteFile(dir / "tops.y4m", "YUV4MPEG2 W6 H4 F30000:1001 It\nFRAME\n" + Text(frames[0]) + "FRAME\n" + Text(frames[1]) + "FRA");

    // The temporary capture is closed at the end of this statement; `info` is a copy and remains
    // usable.
    KelCaptureInfo info = Describe(Open("cam_40x24_nv12.yuv").get());
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.height, 24);
    EXPECT_STREQ(info.layout, "nv12");
    EXPECT_EQ(info.sizeFrom, KEL_FROM_NAME);
    EXPECT_EQ(info.layoutFrom, KEL_FROM_NAME);
    EXPECT_EQ(info.frames, 3);
    EXPECT_EQ(info.trailingBytes, 5u);
    EXPECT_EQ(info.frameBytes, nv12);
    EXPECT_EQ(info.pictureBytes, 40u * 24 * 3);
    EXPECT_TRUE(info.seekable);
    EXPECT_FALSE(info.y4m);

    // Size and layout are both in the file's name, and the request must win over them. It asks for
    // other values than the name has, so the answers cannot be confused.
    KelCaptureRequest request = KelDefaultCaptureRequest();
    request.width = 20;
    request.height = 24;
    request.layout = "gray";
    info = Describe(Open("cam_40x24_nv12.yuv", &request).get());
    EXPECT_EQ(info.sizeFrom, KEL_FROM_REQUEST);
    EXPECT_EQ(info.layoutFrom, KEL_FROM_REQUEST);
    EXPECT_EQ(info.channels, 1);
    // At 20 * 24 = 480 bytes a grey frame, the same 4325 bytes hold 9 frames, again with 5 over.
    EXPECT_EQ(info.frames, static_cast<int64_t>((3 * nv12 + 5) / (20 * 24)));

    info = Describe(Open("tops.y4m").get());
    EXPECT_TRUE(info.y4m);
    EXPECT_EQ(info.sizeFrom, KEL_FROM_HEADER);
    EXPECT_EQ(info.rateNumerator, 30000u);
    EXPECT_EQ(info.rateDenominator, 1001u);
    EXPECT_EQ(info.interlace, 't');
    EXPECT_EQ(info.frames, 2);
    EXPECT_EQ(info.trailingBytes, 3u);  // the partial FRAME line

    // A reader has no length; a short struct is filled as far as it goes.
    MemoryReader reader{ReadFile(dir / "tops.y4m")};
    KelCapture* piped = nullptr;
    KelCaptureReport report;
    ASSERT_EQ(KelCaptureOpenReader(MemoryReader::Read, &reader, nullptr, &piped, nullptr, &report), KEL_OK) << report.reason;
    const Capture owned(piped);
    info = Describe(piped);
    // -1 stands for an unknown count: the end of a stream is not known before it has been read.
    EXPECT_EQ(info.frames, -1);
    EXPECT_FALSE(info.seekable);
    EXPECT_STREQ(info.name, "the reader");
    KelCaptureInfo shorter;
    // A fill that the library would not write by itself, so the bytes past the stated size show
    // whether they were touched. The struct is declared to end before `layout`: `width` must be
    // filled in and the first byte of `layout` still be the fill.
    std::memset(&shorter, 0xee, sizeof shorter);
    shorter.structSize = offsetof(KelCaptureInfo, layout);
    EXPECT_EQ(KelCaptureDescribe(piped, &shorter), KEL_OK);
    EXPECT_EQ(shorter.width, 6);
    EXPECT_EQ(static_cast<unsigned char>(shorter.layout[0]), 0xee);
}

// Frames by number and in order, from a path, a descriptor and a reader,
// give the same pictures; a YUV4MPEG2 file's frames are found whatever
// their FRAME lines hold.
TEST_F(CaptureApi, FramesAreTheSameFromAPathADescriptorAndAReader) {
    std::vector<Bytes> frames;
    // Different seeds make the frames differ, so a frame taken for its neighbour is noticed.
    for (unsigned i = 0; i < 5; ++i) frames.push_back(Random(36, 10 + i));
    WriteFile(dir / "five.y4m", Y4m(frames));
    const std::vector<Bytes> byPath = PicturesOf(Open("five.y4m").get());
    ASSERT_EQ(byPath.size(), 5u);

    const int fd = ::open((dir / "five.y4m").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    KelCapture* capture = nullptr;
    KelCaptureReport report;
    ASSERT_EQ(KelCaptureOpenFd(fd, nullptr, &capture, nullptr, &report), KEL_OK) << report.reason;
    EXPECT_TRUE(PicturesOf(capture) == byPath);
    KelCaptureClose(capture);
    // Succeeds just if KelCaptureClose left the descriptor open; had it been closed there, this
    // would fail with EBADF.
    EXPECT_EQ(::close(fd), 0);  // the caller's, left open

    MemoryReader reader{ReadFile(dir / "five.y4m")};
    ASSERT_EQ(KelCaptureOpenReader(MemoryReader::Read, &reader, nullptr, &capture, nullptr, &report), KEL_OK);
    EXPECT_TRUE(PicturesOf(capture) == byPath);
    KelCaptureClose(capture);

    // Raw frames by number, in any order, against the frame's own bytes.
    const Capture file = Open("five.y4m");
    // Forwards and backwards, which a file can do because it is seekable. Numbers count from 0.
    for (const uint64_t i : {3u, 0u, 4u, 1u}) {
        Bytes raw(36);
        bool got = false;
        ASSERT_EQ(KelCaptureReadFrame(file.get(), i, raw.data(), raw.size(), &got, &report), KEL_OK);
        EXPECT_TRUE(got);
        EXPECT_TRUE(raw == frames[i]) << "frame " << i;
    }
    Bytes raw(36);
    // Set to true beforehand, so that false afterwards was written by the call. A number past the
    // last frame is not an error but a KEL_OK with nothing read.
    bool got = true;
    EXPECT_EQ(KelCaptureReadFrame(file.get(), 5, raw.data(), raw.size(), &got, &report), KEL_OK);
    EXPECT_FALSE(got);
    // One byte less than the 36 of a frame: the buffer's size is checked, and the frame is not cut
    // to fit.
    EXPECT_EQ(KelCaptureReadFrame(file.get(), 0, raw.data(), 35, &got, &report), KEL_BAD_ARGUMENT);

    // A reader goes forward only: frame 3, then frame 1 is refused.
    MemoryReader forward{ReadFile(dir / "five.y4m")};
    ASSERT_EQ(KelCaptureOpenReader(MemoryReader::Read, &forward, nullptr, &capture, nullptr, &report), KEL_OK);
    const Capture owned(capture);
    // Frames 0 to 2 have to be read and dropped to get to frame 3, which is why they cannot be had
    // again.
    ASSERT_EQ(KelCaptureReadFrame(capture, 3, raw.data(), raw.size(), &got, &report), KEL_OK);
    EXPECT_TRUE(got && raw == frames[3]);
    EXPECT_EQ(KelCaptureReadFrame(capture, 1, raw.data(), raw.size(), &got, &report), KEL_BAD_ARGUMENT);
    // The request was for number 1; messages count frames from 1, so the text says frame 2.
    EXPECT_NE(std::string(report.reason).find("frame 2 was passed already"), std::string::npos) << report.reason;
}

// A damaged YUV4MPEG2 file: the frames before the bad line are read, the
// one after it is refused naming the line.
TEST_F(CaptureApi, ADamagedFrameLineEndsTheFramesBeforeIt) {
    std::vector<Bytes> frames = {Random(36, 20), Random(36, 21), Random(36, 22)};
    std::string text = Y4m(frames);
    // Searching from the end finds the line of the last frame. Its replacement has the same
    // length, so nothing else in the file moves.
    const size_t third = text.rfind("FRAME");
    text.replace(third, 5, "FRAMX");
    WriteFile(dir / "bad.y4m", text);
    const Capture capture = Open("bad.y4m");
    // The count ends at the bad line: what follows it is not guessed at.
    EXPECT_EQ(Describe(capture.get()).frames, 2);
    Bytes raw(36);
    bool got = false;
    KelCaptureReport report;
    EXPECT_EQ(KelCaptureReadFrame(capture.get(), 1, raw.data(), raw.size(), &got, &report), KEL_OK);
    EXPECT_TRUE(got && raw == frames[1]);
    // Number 2 is past the count but not past the end of the file. So this is KEL_CANNOT_READ,
    // unlike the read after the last frame of an intact file, which gives KEL_OK and no frame.
    EXPECT_EQ(KelCaptureReadFrame(capture.get(), 2, raw.data(), raw.size(), &got, &report), KEL_CANNOT_READ);
    EXPECT_NE(std::string(report.reason).find("frame 3: "), std::string::npos) << report.reason;

    // Converted: two whole pictures, then the fault.
    KelConvertOptions options = KelDefaultConvertOptions();
    const std::string out = dir / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    options.directory = out.c_str();
    uint64_t written = 0;
    // The capture has been read from already, yet the conversion begins with its first frame and
    // writes both whole pictures. `written` is filled in although the call fails.
    EXPECT_EQ(KelCaptureConvert(capture.get(), &options, &written, &report), KEL_CANNOT_READ);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(ListDir(out), (std::vector<std::string>{"rgb_0001.ppm", "rgb_0002.ppm"}));
    EXPECT_EQ(std::string(report.reason), "can't read " + (dir / "bad.y4m") +
                                              " after 2 frames: frame 3: YUV4MPEG2 frame without its FRAME header");
}

// Collects what the conversion's callbacks report; the options' `context` points to it. The count
// is atomic because Progress may be called from a thread other than the one that reads it.
struct Seen {
    std::atomic<uint64_t> pictures{0};
    std::vector<std::string> notes, failures;
    KelCapture* cancelAfter3 = nullptr;
    static void Message(void* context, bool failure, const char* line) {
        auto* seen = static_cast<Seen*>(context);
        (failure ? seen->failures : seen->notes).push_back(line);
    }
    static void Progress(void* context, uint64_t done) {
        auto* seen = static_cast<Seen*>(context);
        seen->pictures = done;
        // Cancels from inside the conversion's own callback, so KelCaptureCancel must not wait for
        // the conversion to end. It happens once, as the count reaches 3.
        if (seen->cancelAfter3 != nullptr && done == 3) KelCaptureCancel(seen->cancelAfter3);
    }
};

// The pictures of a conversion are the frames read as pictures, numbered
// from `start` for frames skip ..., on one thread or several, to files or
// to a descriptor; the lines and progress come through the callbacks.
TEST_F(CaptureApi, ConversionWritesTheFramesPicturesNumbered) {
    const size_t bytes = 16 * 6 * 2;
    // 192 bytes a frame, two for each of the 96 pixels. The file has seven frames and 11 bytes
    // that are no whole frame.
    WriteFile(dir / "clip_16x6.yuv", Random(7 * bytes + 11, 30));
    // The yardstick is the library's own frame reading, from a capture opened separately, so the
    // conversion's cursor is not affected.
    const std::vector<Bytes> pictures = PicturesOf(Open("clip_16x6.yuv").get());
    ASSERT_EQ(pictures.size(), 7u);
    const std::string header = "P6\n16 6\n255\n";
    for (const int jobs : {1, 3}) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::to_string(jobs) + (piped ? " jobs, from a reader" : " jobs, from a file"));
            MemoryReader reader{ReadFile(dir / "clip_16x6.yuv")};
            KelCaptureRequest request = KelDefaultCaptureRequest();
            request.name = "clip_16x6.yuv";  // the name gives the size
            KelCapture* capture = nullptr;
            KelCaptureReport report;
            // Both ways of opening give a capture that the rest of the loop treats alike; the file
            // needs no request because its path already holds the name.
            ASSERT_EQ(piped ? KelCaptureOpenReader(MemoryReader::Read, &reader, &request, &capture, nullptr, &report)
                            : KelCaptureOpen((dir / "clip_16x6.yuv").c_str(), nullptr, &capture, nullptr, &report),
                      KEL_OK)
                << report.reason;
            const Capture owned(capture);
            const std::string out = dir / ("out" + std::to_string(jobs) + (piped ? "p" : "f"));
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            Seen seen;
            KelConvertOptions options = KelDefaultConvertOptions();
            options.directory = out.c_str();
            options.name = "f%02d.ppm";
            // The first two of seven frames are left out and numbering begins at 10, so f10.ppm to
            // f14.ppm hold frames 2 to 6. `start` sets the number in the name and `skip` the
            // frame.
            options.start = 10;
            options.skip = 2;
            options.jobs = jobs;
            options.message = Seen::Message;
            options.progress = Seen::Progress;
            options.context = &seen;
            uint64_t written = 0;
            ASSERT_EQ(KelCaptureConvert(capture, &options, &written, &report), KEL_OK) << report.reason;
            EXPECT_EQ(written, 5u);
            EXPECT_EQ(seen.pictures, 5u);
            // Bytes that do not fill a frame are a note, not a failure, and the call still returns
            // KEL_OK. They are reported from a reader too, whose length was unknown at the start.
            EXPECT_EQ(seen.notes, std::vector<std::string>{"ignored 11 trailing bytes"});
            EXPECT_TRUE(seen.failures.empty());
            EXPECT_EQ(ListDir(out), (std::vector<std::string>{"f10.ppm", "f11.ppm", "f12.ppm", "f13.ppm", "f14.ppm"}));
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(Text(ReadFile(out + "/f" + std::to_string(10 + k) + ".ppm")), header + Text(pictures[2 + k]));
        }
    }
    // To a descriptor: one PPM stream, frames 1 .. 3.
    const std::string stream = dir / "stream.ppm";
    const int fd = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    KelConvertOptions options = KelDefaultConvertOptions();
    options.outputFd = fd;
    options.frames = 3;
    options.jobs = 2;
    KelCaptureReport report;
    EXPECT_EQ(KelCaptureConvert(Open("clip_16x6.yuv").get(), &options, nullptr, &report), KEL_OK) << report.reason;
    ::close(fd);
    // Each picture has its own header, so the stream is whole PPM files one after another. The 3
    // frames must come in order although two jobs make them.
    EXPECT_EQ(Text(ReadFile(stream)), header + Text(pictures[0]) + header + Text(pictures[1]) + header + Text(pictures[2]));
}

// Each picture file's bytes handed over once it is named, the bytes of the
// file itself: a picture larger than a band (several writes), on one thread
// and several, PPM and PGM; refused for PNG and JPEG and for a descriptor.
TEST_F(CaptureApi, EachPictureWrittenIsHandedOverWithItsBytes) {
    // Take locks because several jobs may hand over pictures at once. It copies the bytes, so the
    // comparison after the call does not depend on how long the library keeps its buffer.
    // `emplace` reports false for a name already there, which catches a picture handed over twice.
    struct Written {
        std::mutex lock;
        std::map<std::string, Bytes> files;
        static void Take(void* context, const char* name, const unsigned char* bytes, size_t size) {
            auto* written = static_cast<Written*>(context);
            const std::lock_guard<std::mutex> guard(written->lock);
            EXPECT_TRUE(written->files.emplace(name, Bytes(bytes, bytes + size)).second) << name;
        }
    };
    // Six colour frames at two bytes a pixel and five grey ones at one, to get both PPM and PGM
    // files.
    WriteFile(dir / "clip_64x40.yuv", Random(6 * 64 * 40 * 2, 33));
    WriteFile(dir / "grey_64x40_gray.yuv", Random(5 * 64 * 40, 34));
    for (const char* clip : {"clip_64x40.yuv", "grey_64x40_gray.yuv"}) {
        for (const int jobs : {1, 3}) {
            SCOPED_TRACE(std::string(clip) + ", " + std::to_string(jobs) + " jobs");
            const std::string out = dir / (std::string(clip) + std::to_string(jobs));
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            Written written;
            KelConvertOptions options = KelDefaultConvertOptions();
            options.directory = out.c_str();
            options.jobs = jobs;
            options.bandRows = 6;  // 7 bands a picture, the last of 4 rows
            options.written = Written::Take;
            options.context = &written;
            uint64_t count = 0;
            KelCaptureReport report;
            ASSERT_EQ(KelCaptureConvert(Open(clip).get(), &options, &count, &report), KEL_OK) << report.reason;
            const std::vector<std::string> names = ListDir(out);
            // The directory, the callback and the returned count must agree before the contents
            // are compared.
            ASSERT_EQ(names.size(), count);
            ASSERT_EQ(written.files.size(), count);
            // A name missing from the map would give an empty entry here, which differs from the
            // file and fails the check.
            for (const std::string& name : names) EXPECT_EQ(written.files[name], ReadFile(out + "/" + name)) << name;
        }
    }
    const std::string out = dir / "refused";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    Written written;
    // Both refusals have to come before any file is made; the directory and the map are checked at
    // the end of the test.
    for (const KelFormat format : {KEL_FORMAT_PNG, KEL_FORMAT_JPEG}) {
        KelConvertOptions options = KelDefaultConvertOptions();
        options.directory = out.c_str();
        options.format = format;
        options.written = Written::Take;
        options.context = &written;
        KelCaptureReport report;
        EXPECT_EQ(KelCaptureConvert(Open("clip_64x40.yuv").get(), &options, nullptr, &report), KEL_BAD_ARGUMENT);
        EXPECT_NE(std::string(report.reason).find("for PPM and PGM pictures, not PNG or JPEG"), std::string::npos)
            << report.reason;
    }
    KelConvertOptions options = KelDefaultConvertOptions();
    // A valid descriptor that can be written to, so that the callback is what gets refused.
    options.outputFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(options.outputFd, 0);
    options.written = Written::Take;
    options.context = &written;
    KelCaptureReport report;
    EXPECT_EQ(KelCaptureConvert(Open("clip_64x40.yuv").get(), &options, nullptr, &report), KEL_BAD_ARGUMENT);
    EXPECT_NE(std::string(report.reason).find("not for a descriptor"), std::string::npos) << report.reason;
    ::close(options.outputFd);
    EXPECT_TRUE(ListDir(out).empty());
    EXPECT_TRUE(written.files.empty());
}

TEST_F(CaptureApi, ConversionOptionsThatCannotBeAreRefusedBeforeAnythingIsWritten) {
    WriteFile(dir / "clip_16x6.yuv", Random(2 * 16 * 6 * 2, 31));
    WriteFile(dir / "grey_16x6_gray.yuv", Random(2 * 16 * 6, 32));
    const std::string out = dir / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    // `start` has a default, so the rows leave it out except for the last one, which needs picture
    // number 0.
    struct Case {
        const char* capture;
        const char* name;
        KelFormat format;
        const char* matrix;
        const char* range;
        const char* directory;
        std::string reason;
        int64_t start = 1;
    };
    const std::string file = dir / "clip_16x6.yuv";
    // Each row has one thing wrong and leaves the rest at its default. The groups are a format at
    // odds with the name or with the frames' colours, a bad pattern, a bad matrix or range, and a
    // directory that is a plain file. In the last row a precision of zero prints no digits for 0,
    // which would leave the name empty.
    const Case cases[] = {
        {"clip_16x6.yuv", "f-%03d.jpg", KEL_FORMAT_PNG, nullptr, nullptr, nullptr, "the format PNG disagrees with the name 'f-%03d.jpg'"},
        {"clip_16x6.yuv", "f-%03d.png", KEL_FORMAT_PNM, nullptr, nullptr, nullptr, "the format PNM disagrees with the name"},
        {"clip_16x6.yuv", "f-%03d.pgm", KEL_FORMAT_UNKNOWN, nullptr, nullptr, nullptr, "these frames give colour pictures"},
        {"grey_16x6_gray.yuv", nullptr, KEL_FORMAT_PPM, nullptr, nullptr, nullptr, "gray frames give grey pictures"},
        {"clip_16x6.yuv", "f.ppm", KEL_FORMAT_UNKNOWN, nullptr, nullptr, nullptr, "the name pattern 'f.ppm'"},
        {"clip_16x6.yuv", "a/%d.ppm", KEL_FORMAT_UNKNOWN, nullptr, nullptr, nullptr, "must not contain '/'"},
        {"clip_16x6.yuv", "%d.gif", KEL_FORMAT_UNKNOWN, nullptr, nullptr, nullptr, "can't tell the format from the name"},
        {"clip_16x6.yuv", nullptr, KEL_FORMAT_UNKNOWN, "bt601x", nullptr, nullptr, "the matrix must be exact"},
        {"clip_16x6.yuv", nullptr, KEL_FORMAT_UNKNOWN, nullptr, "full", nullptr, "a range goes with a standard matrix"},
        {"clip_16x6.yuv", nullptr, KEL_FORMAT_UNKNOWN, nullptr, nullptr, file.c_str(), "is not a directory"},
        {"clip_16x6.yuv", "%.d", KEL_FORMAT_PPM, nullptr, nullptr, nullptr, "the name pattern '%.d' gives picture 0 no name", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        KelConvertOptions options = KelDefaultConvertOptions();
        options.directory = c.directory != nullptr ? c.directory : out.c_str();
        options.name = c.name;
        options.format = c.format;
        options.colour.matrix = c.matrix;
        options.colour.range = c.range;
        options.start = c.start;
        KelCaptureReport report;
        EXPECT_EQ(KelCaptureConvert(Open(c.capture).get(), &options, nullptr, &report), KEL_BAD_ARGUMENT);
        EXPECT_NE(std::string(report.reason).find(c.reason), std::string::npos) << report.reason;
    }
    // Checked after the loop, as the cases share the directory: one file written by any of them
    // would be left there.
    EXPECT_TRUE(ListDir(out).empty());
}

// Cancelled from the progress callback (as another thread or a signal
// handler would): the call stops with KEL_CANCELLED, every picture written
// is whole, none is left half-written or hidden.
TEST_F(CaptureApi, ACancelledConversionLeavesOnlyWholePictures) {
    // 4096 bytes a frame; 200 frames make the conversion long enough that the cancel at the third
    // picture comes well before the end.
    const size_t bytes = 64 * 32 * 2;
    WriteFile(dir / "long_64x32.yuv", Random(200 * bytes, 40));
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        const Capture capture = Open("long_64x32.yuv");
        const std::string out = dir / ("out" + std::to_string(jobs));
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        Seen seen;
        seen.cancelAfter3 = capture.get();
        KelConvertOptions options = KelDefaultConvertOptions();
        options.directory = out.c_str();
        options.jobs = jobs;
        options.progress = Seen::Progress;
        options.context = &seen;
        uint64_t written = 0;
        KelCaptureReport report;
        EXPECT_EQ(KelCaptureConvert(capture.get(), &options, &written, &report), KEL_CANCELLED);
        const auto names = ListDir(out);
        // The count is a range because pictures already under way on other jobs may still be
        // finished after the cancel.
        EXPECT_GE(written, 3u);
        EXPECT_LT(written, 200u);
        // A picture counted but not there, or there but not counted, would make these differ.
        EXPECT_EQ(names.size(), written);
        for (const auto& name : names) {
            EXPECT_NE(name[0], '.');
            // 13 bytes of header and 64 * 32 * 3 = 6144 of pixels, 6157 together. A shorter file
            // would be one cut off by the cancel.
            EXPECT_EQ(ReadFile(out + "/" + name).size(), std::strlen("P6\n64 32\n255\n") + 64 * 32 * 3) << name;
        }
        // A cancelled capture stays cancelled.
        Bytes raw(bytes);
        EXPECT_EQ(KelCaptureReadFrame(capture.get(), 0, raw.data(), raw.size(), nullptr, &report), KEL_CANCELLED);
    }
}

// The noise of a file and of the same bytes through a reader are the same
// figures; the errors a caller can meet are statuses with reasons.
TEST_F(CaptureApi, NoiseFromAFileAndAReaderAgree) {
    const size_t bytes = 32 * 8 * 2;
    WriteFile(dir / "n_32x8.yuv", Random(6 * bytes, 50));
    WriteFile(dir / "one_32x8.yuv", Random(bytes, 51));
    WriteFile(dir / "g_32x8_gray.yuv", Random(3 * 32 * 8, 52));
    KelNoiseOptions options = KelDefaultNoiseOptions();
    // Five frames after skipping one use up the file's six exactly.
    options.frames = 5;
    options.skip = 1;
    options.chroma = true;
    options.map = true;
    KelNoiseResult file;
    std::memset(&file, 0, sizeof file);
    file.structSize = sizeof file;
    KelCaptureReport report;
    ASSERT_EQ(KelCaptureNoise(Open("n_32x8.yuv").get(), &options, &file, &report), KEL_OK) << report.reason;
    EXPECT_EQ(file.frames, 5u);
    // Luma and the two chroma planes, as `chroma` asks for. The chroma planes are 16 samples wide,
    // half of the picture's 32.
    ASSERT_EQ(file.planes, 3);
    EXPECT_EQ(file.plane[0].name, 'Y');
    EXPECT_EQ(file.plane[1].width, 16);
    ASSERT_NE(file.map, nullptr);
    EXPECT_EQ(file.map->width, 32);

    MemoryReader reader{ReadFile(dir / "n_32x8.yuv")};
    KelCaptureRequest request = KelDefaultCaptureRequest();
    request.name = "n_32x8.yuv";
    KelCapture* piped = nullptr;
    ASSERT_EQ(KelCaptureOpenReader(MemoryReader::Read, &reader, &request, &piped, nullptr, &report), KEL_OK);
    const Capture owned(piped);
    KelNoiseResult pipe;
    std::memset(&pipe, 0, sizeof pipe);
    pipe.structSize = sizeof pipe;
    ASSERT_EQ(KelCaptureNoise(piped, &options, &pipe, &report), KEL_OK) << report.reason;
    for (int p = 0; p < 3; ++p) {
        // The figures are compared exactly, without a tolerance: the same bytes must go through
        // the same arithmetic in either case.
        EXPECT_EQ(pipe.plane[p].meanVariance, file.plane[p].meanVariance);
        EXPECT_EQ(pipe.plane[p].most.x, file.plane[p].most.x);
        EXPECT_EQ(pipe.plane[p].least.variance, file.plane[p].least.variance);
    }
    // The map has one byte a pixel, 32 * 8 = 256.
    EXPECT_EQ(std::memcmp(pipe.map->data, file.map->data, 32 * 8), 0);
    // The maps belong to the caller, who frees them; closing the capture does not.
    FreeKelImage(pipe.map);
    FreeKelImage(file.map);

    KelNoiseResult result;
    std::memset(&result, 0, sizeof result);
    result.structSize = sizeof result;
    // A variance over time needs two frames, and this file has one. The status says that data is
    // lacking, while the grey capture asked for chroma below is a wrong argument.
    EXPECT_EQ(KelCaptureNoise(Open("one_32x8.yuv").get(), nullptr, &result, &report), KEL_SHORT_RASTER);
    EXPECT_NE(std::string(report.reason).find("holds 1 frame of 32x8; the noise needs at least 2"), std::string::npos)
        << report.reason;
    KelNoiseOptions chroma = KelDefaultNoiseOptions();
    chroma.chroma = true;
    EXPECT_EQ(KelCaptureNoise(Open("g_32x8_gray.yuv").get(), &chroma, &result, &report), KEL_BAD_ARGUMENT);
    EXPECT_EQ(result.map, nullptr);
}

// A header that announces a huge frame over a few bytes costs no more than
// the bytes: nothing of the frame is allocated before it has arrived.
void ReadHugeClaim(void* arg) {
    // Runs in the child process, where each step has its own exit code from 3 to 8, so the number
    // the parent sees tells which one failed. The claimed frame would take 32768 * 32768 * 3
    // bytes, 3 GiB, and the limit leaves 256 MiB, so allocating it would fail.
    const std::string y4m = "YUV4MPEG2 W32768 H32768 C444\nFRAME\n" + std::string(400, 'x');
    MemoryReader reader{Bytes(y4m.begin(), y4m.end())};
    if (!testsupport::LimitAddressSpace(256ul << 20)) ::_exit(3);
    KelCapture* capture = nullptr;
    KelCaptureReport report;
    if (KelCaptureOpenReader(MemoryReader::Read, &reader, nullptr, &capture, nullptr, &report) != KEL_OK) ::_exit(4);
    KelImage* image = nullptr;
    bool got = true;
    // 400 bytes arrive and the stream ends within the frame. That counts as the end: KEL_OK, `got`
    // false and no image.
    const KelStatus status = KelCaptureReadImage(capture, KEL_NEXT_FRAME, nullptr, &image, &got, &report);
    KelCaptureClose(capture);
    if (status != KEL_OK || got || image != nullptr) ::_exit(5);
    // The same claim in a file whose first FRAME line is bad: the noise and
    // a frame read past the fault fail without making a frame's buffer.
    const std::string path = *static_cast<const std::string*>(arg);
    if (KelCaptureOpen(path.c_str(), nullptr, &capture, nullptr, &report) != KEL_OK) ::_exit(6);
    KelNoiseResult result;
    std::memset(&result, 0, sizeof result);
    result.structSize = sizeof result;
    if (KelCaptureNoise(capture, nullptr, &result, &report) != KEL_CANNOT_READ) ::_exit(7);
    if (KelCaptureReadImage(capture, 0, nullptr, &image, &got, &report) != KEL_CANNOT_READ) ::_exit(8);
    KelCaptureClose(capture);
    ::_exit(0);
}

TEST_F(CaptureApi, AHugeFrameClaimedOverAFewBytesAllocatesLittle) {
    if (testsupport::UnderEmulator()) GTEST_SKIP() << "qemu-user applies no address-space limit";
    std::string path = dir / "bad.y4m";
    // The letter S makes the frame line a wrong one, so the fault is met before any pixel is read.
    WriteFile(path, "YUV4MPEG2 W32768 H32768 C444\nFRAMES\n" + std::string(400, 'x'));
    // Waits for the child, so `path` stays valid for as long as the function uses it. A crash or a
    // timeout gives a code other than 0 as well.
    EXPECT_EQ(testsupport::RunInChild(ReadHugeClaim, &path).exitCode, 0);
}

// Names of single pictures as printf gives them, a name never empty, and a
// refusal's reason one printable line whatever bytes the pattern holds.
TEST(CapturePictureName, NamesAsPrintfAndRefusalsOnOneLine) {
    struct Case {
        const char* pattern;
        int64_t number;
        const char* name;  // nullptr: refused
        const char* reason;
    };
    // The rules are printf's: a precision pads with zeros, so 7 becomes 0007; + does nothing for
    // an unsigned number and wins over a space; a zero precision prints nothing for 0, which is
    // refused unless other text remains, as in x%.d. A control byte in the pattern is shown as \x
    // and two hex digits in the reason.
    const Case cases[] = {
        {"rgb_%4.4d.ppm", 7, "rgb_0007.ppm", ""},
        {"%+u.ppm", 1, "1.ppm", ""},
        {"% 4u|", 12, "  12|", ""},
        {"%+ d", 3, "+3", ""},
        {"%.d", 5, "5", ""},
        {"%.d", 0, nullptr, "gives picture 0 no name"},
        {"%.0u", 0, nullptr, "gives picture 0 no name"},
        {"x%.d", 0, "x", ""},
        {"a\n%s", 1, nullptr, "the name pattern 'a\\x0a%s' may hold only"},
        {"\x1b[2J%d%d", 1, nullptr, "the name pattern '\\x1b[2J%d%d' must hold exactly one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        char name[64];
        KelCaptureReport report;
        // No capture is needed to work out a name, so the first argument is null.
        const KelStatus status = KelCapturePictureName(nullptr, c.pattern, KEL_FORMAT_UNKNOWN, c.number, name, sizeof name, &report);
        if (c.name != nullptr) {
            ASSERT_EQ(status, KEL_OK) << report.reason;
            EXPECT_STREQ(name, c.name);
            continue;
        }
        EXPECT_EQ(status, KEL_BAD_ARGUMENT);
        const std::string reason = report.reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // The cast matters where char is signed: a byte above 0x7f would otherwise be negative and
        // count as a control character.
        for (const char ch : reason) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << reason;
    }
}

TEST(KelWorkers, EveryStartedBodyRunsOnceAndJoinWaitsForIt) {
    struct Work {
        // A counter for each index shows a body that ran twice or not at all, which the total
        // alone could hide.
        std::atomic<int> ran[8] = {};
        std::atomic<int> total{0};
    } work;
    KelWorkers* workers = nullptr;
    int started = 0;
    // `started` may be less than the 8 asked for, so the checks below go by it and not by 8.
    ASSERT_EQ(KelWorkersStart(
                  8,
                  [](void* context, int k) {
                      auto* w = static_cast<Work*>(context);
                      // Keeps the bodies busy beyond the return of KelWorkersStart, so that a join
                      // which did not wait would find the counts too low.
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      ++w->ran[k];
                      ++w->total;
                  },
                  &work, &workers, &started),
              KEL_OK);
    KelWorkersJoin(workers);
    EXPECT_EQ(work.total, started);
    for (int k = 0; k < started; ++k) EXPECT_EQ(work.ran[k], 1) << k;
    EXPECT_EQ(KelWorkersStart(-1, [](void*, int) {}, nullptr, &workers, &started), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelWorkersStart(1, nullptr, nullptr, &workers, &started), KEL_BAD_ARGUMENT);
    // Zero workers is a valid request, unlike a negative count or a null body: the call succeeds,
    // and what it gives back still goes to KelWorkersJoin.
    ASSERT_EQ(KelWorkersStart(0, [](void*, int) {}, nullptr, &workers, &started), KEL_OK);
    EXPECT_EQ(started, 0);
    KelWorkersJoin(workers);
    EXPECT_GE(KelAvailableCpus(), 1);
}

}  // namespace
