// KelCaptureNoise: the temporal noise of a frame range, two passes over
// the frames (a pipe's kept in a temporary file for the second).
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>
#include <kelimage/KelWrite.h>

#include "CaptureInternal.h"
#include "NoiseMeasure.h"

namespace kelcapture_internal {

namespace {

// A temporary file, removed as soon as it is made, that keeps a pipe's
// frames for the second pass.
class Spool {
public:
    // Spool isn't safe to copy, since each copy would close the same descriptor; Measure keeps a
    // single one on its stack and passes it nowhere.
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Without TMPDIR, or with an empty one, the file goes to /tmp. The name is copied into a
    // writable, null-terminated vector because mkstemp replaces the XXXXXX in place. On failure
    // *why gets errno and *error names the folder, which is the pattern up to its last slash.
    bool Create(std::string* error, int* why) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelimage-noise-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
            *why = errno;
            *error = "can't make a temporary file in " + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno);
            return false;
        }
        ::unlink(name.data());
        return true;
    }
    // Writes at the descriptor's own position, so frames appended one after another lie end to end
    // and frame f starts at f times the frame size, which is where the second pass looks for it.
    bool Append(const unsigned char* data, size_t size, std::string* error, int* why) {
        const KelPiece piece = {data, size};
        if (KelWriteAll(fd_, &piece, 1, why) == KEL_OK) return true;
        *error = std::string("can't keep the frames in a temporary file: ") + std::strerror(*why);
        return false;
    }
    // pread takes its own offset and leaves the descriptor's position alone. It may return fewer
    // bytes than asked, so the loop goes on until `size` are in; an interrupted call is tried
    // again, and an end of file before that counts as failure.
    bool ReadAt(uint64_t offset, unsigned char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Turns a sample's index into coordinates in its plane, counted from 0: in a plane 4 wide, index 6
// is x 2, y 1. A chroma pixel is placed in its own plane's grid, not the luma's.
KelNoisePixel Where(const lumbrook::noise::PlaneFigures& plane, size_t i) {
    KelNoisePixel pixel;
    pixel.x = static_cast<int32_t>(i % static_cast<size_t>(plane.width));
    pixel.y = static_cast<int32_t>(i / static_cast<size_t>(plane.width));
    pixel.variance = plane.variance[i];
    return pixel;
}

// Refuses unfit requests, passes over o.skip frames, sums each pixel for the means, reads the same
// frames again for the deviations and fills the result last. The figures are built in a local
// record, so an early return leaves *result untouched.
KelStatus Measure(KelCapture* capture, const KelNoiseOptions& o, KelNoiseResult* result, KelCaptureReport* report) {
    const FrameSize& size = capture->frame();
    const std::string& name = capture->name();
    if (o.chroma && size.Channels() == 1) return Failed(report, KEL_BAD_ARGUMENT, "gray frames have no chroma planes");
    if (lumbrook::yuv::IsDeep(size.layout))
        return Failed(report, KEL_BAD_ARGUMENT,
                      "the noise is measured on 8-bit codes; " + name + " holds " +
                          std::to_string(lumbrook::yuv::BitDepth(size.layout)) + "-bit " + LayoutName(size.layout) +
                          " frames");
    if (o.frames < 2) return Failed(report, KEL_BAD_ARGUMENT, "the noise needs at least 2 frames");
    // The limit keeps o.skip + 2 below from wrapping round.
    if (o.skip > INT64_MAX / 2) return Failed(report, KEL_BAD_ARGUMENT, "too many frames to pass over");
    const size_t frameBytes = size.RawBytes();
    const std::string sizeText = size.Text();
    const auto tooShort = [&](uint64_t frames) {
        return Failed(report, KEL_SHORT_RASTER,
                      name + " holds " + Plural(frames, "frame") + " of " + sizeText +
                          (o.skip > 0 ? " after passing over " + std::to_string(o.skip) : std::string()) +
                          "; the noise needs at least 2");
    };
    // A file's length is checked before anything is allocated.
    if (capture->seekable()) {
        const uint64_t whole = capture->index.frames();
        // An index without a fault settles it at once: 10 whole frames with 9 passed over fall
        // short of 11, and the message counts the 1 left. With a fault, the count isn't taken as
        // the capture's length and the reads decide.
        if (whole < o.skip + 2 && capture->index.fault().empty()) return tooShort(whole > o.skip ? whole - o.skip : 0);
    }
    uint64_t passed = 0;
    switch (capture->SeekTo(o.skip, &passed)) {
        case KelCapture::Read::kFrame:
            break;
        case KelCapture::Read::kEnd:
            return tooShort(0);
        case KelCapture::Read::kError:
            return Failed(report, KEL_CANNOT_READ, "can't read " + name + ": " + capture->fault, capture->error());
    }
    Reporter reporter(o.message, nullptr, o.context);
    lumbrook::noise::Measure measure(size.width, size.height, size.layout, o.chroma);
    const std::string noMemory = "not enough memory to measure " + sizeText + " frames";

    // After the seek the cursor is the first measured frame's index, from which the second pass
    // works out file offsets. A spool begins with that frame, so its offsets count from 0 instead.
    const uint64_t base = capture->cursor;
    Spool spool;
    std::string error;
    int why = 0;
    if (!capture->seekable() && !spool.Create(&error, &why)) return Failed(report, KEL_CANNOT_WRITE, error, why);

    // Pass 1: the per-pixel sums.
    std::vector<unsigned char> frame;
    uint64_t count = 0;
    // Still kFrame after the loop if all the frames asked for came, so the error and
    // trailing-bytes branches speak of a capture that stopped sooner.
    KelCapture::Read read = KelCapture::Read::kFrame;
    while (count < o.frames) {
        if (capture->cancel.load(std::memory_order_relaxed)) return Failed(report, KEL_CANCELLED, "cancelled");
        // The first read sizes `frame`; the later ones write straight into it and need it to hold
        // a whole frame already.
        read = count == 0 ? capture->ReadNextGrowing(&frame) : capture->ReadNext(frame.data());
        if (read != KelCapture::Read::kFrame) break;
        // The sums are made once a whole frame has arrived, so that a huge
        // size over a short pipe allocates no more than what came.
        if (!measure.AddToMeans(frame.data())) return Failed(report, KEL_NO_MEMORY, noMemory, ENOMEM);
        if (!capture->seekable() && !spool.Append(frame.data(), frameBytes, &error, &why))
            return Failed(report, KEL_CANNOT_WRITE, error, why);
        ++count;
    }
    // A read error fails the measure even if enough frames came before it, while a plain end is
    // accepted with a note. It is tested ahead of the count so that a failed read isn't reported
    // as a short capture.
    if (read == KelCapture::Read::kError)
        return Failed(report, KEL_CANNOT_READ,
                      "can't read " + name + " after " + Plural(o.skip + count, "frame") + ": " + capture->fault,
                      capture->error());
    if (count < 2) return tooShort(count);
    if (read == KelCapture::Read::kEnd && capture->trailing() > 0)
        reporter.Note("ignored " + std::to_string(capture->trailing()) + " trailing bytes");
    if (count < o.frames) reporter.Note(name + " ended after " + Plural(count, "frame") + "; measured those");

    // Closes the sums before any deviation is added, since the deviations are taken from the
    // finished means.
    if (!measure.EndMeans()) return Failed(report, KEL_NO_MEMORY, noMemory, ENOMEM);

    // Pass 2: the squared deviations, frame by frame in stream order.
    for (uint64_t f = 0; f < count; ++f) {
        if (capture->cancel.load(std::memory_order_relaxed)) return Failed(report, KEL_CANCELLED, "cancelled");
        int failure = 0;
        const bool ok = capture->seekable()
                            ? capture->reader.ReadAtFrom(capture->index.Offset(base + f), frame.data(), frameBytes, &failure)
                            : spool.ReadAt(f * frameBytes, frame.data(), frameBytes);
        if (!ok)
            return Failed(report, KEL_CANNOT_READ,
                          "can't read " + name + " again: " +
                              (failure != 0 ? std::strerror(failure) : "it changed while it was read"),
                          failure);
        measure.AddDeviations(frame.data());
    }
    measure.End();
    const std::vector<lumbrook::noise::PlaneFigures>& planes = measure.planes();

    // Zeroed first, so planes beyond r.planes read as zeros and the map is null when none is asked
    // for.
    KelNoiseResult r;
    std::memset(&r, 0, sizeof r);
    r.structSize = result->structSize;
    r.frames = count;
    r.planes = static_cast<int>(planes.size());
    for (size_t p = 0; p < planes.size() && p < 3; ++p) {
        const lumbrook::noise::PlaneFigures& pl = planes[p];
        KelNoisePlane& out = r.plane[p];
        out.name = pl.name;
        out.width = pl.width;
        out.height = pl.height;
        out.single = pl.singleTotal;
        out.meanVariance = pl.meanVariance;
        // The root of the mean variance, not the mean of the pixels' deviations: variances of 1
        // and 9 give a mean of 5 and a noise of about 2.24, where averaging the deviations 1 and 3
        // would give 2.
        out.noise = std::sqrt(pl.meanVariance);
        out.least = Where(pl, pl.least);
        out.most = Where(pl, pl.most);
    }
    if (o.map) {
        std::vector<unsigned char> grey;
        if (!lumbrook::noise::NoiseMap(planes[0], &grey, &r.mapWhite))
            return Failed(report, KEL_NO_MEMORY, "not enough memory for the noise map", ENOMEM);
        if (KelAllocImage(KEL_GREY, planes[0].width, planes[0].height, &r.map) != KEL_OK)
            return Failed(report, KEL_NO_MEMORY, "not enough memory for the noise map", ENOMEM);
        // One block copy, so it relies on the image's rows being packed like the map's. The image
        // passes to the caller with the result, and no step after this can fail and lose it.
        std::memcpy(r.map->data, grey.data(), grey.size());
    }
    std::memcpy(result, &r, std::min(result->structSize, sizeof r));
    return KEL_OK;
}

}  // namespace

}  // namespace kelcapture_internal

KelStatus KelCaptureNoise(KelCapture* capture, const KelNoiseOptions* options, KelNoiseResult* result,
                          KelCaptureReport* report) try {
    if (capture == nullptr || result == nullptr)
        return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT, "a null capture or result");
    // A result must reach as far as its map, which is always set.
    if (result->structSize < offsetof(KelNoiseResult, map) + sizeof(KelImage*) || result->structSize > sizeof(KelNoiseResult))
        return kelcapture_internal::Failed(report, KEL_BAD_STRUCT_SIZE, "a result of a size this library cannot fill");
    // From here on a failing call leaves the map null, whatever the caller's record held before;
    // the refusals above don't touch the record.
    result->map = nullptr;
    if (capture->cancel.load(std::memory_order_relaxed)) return kelcapture_internal::Failed(report, KEL_CANCELLED, "cancelled");
    KelNoiseOptions given = KelDefaultNoiseOptions();
    if (options != nullptr) {
        // The record tells its own size. A shorter one overlays just its own bytes, and the fields
        // past its end keep their defaults; a longer one is refused, as it may hold fields unknown
        // here.
        if (options->structSize < sizeof(size_t) || options->structSize > sizeof given)
            return kelcapture_internal::Failed(report, KEL_BAD_STRUCT_SIZE, "options of a size this library cannot read");
        std::memcpy(&given, options, std::min(options->structSize, sizeof given));
    }
    // Caught here to name the frame size. Building that text may itself run out of memory, and
    // then the function's own handler takes over.
    try {
        return kelcapture_internal::Measure(capture, given, result, report);
    } catch (const std::bad_alloc&) {
        return kelcapture_internal::Failed(report, KEL_NO_MEMORY,
                               "not enough memory to measure " + capture->frame().Text() + " frames", ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}
