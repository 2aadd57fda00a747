// The capture record behind KelCapture.h and what its calls share: the
// stream, what it is, where its frames lie, and a cursor for reading them
// in order.
#ifndef LUMBROOK_CAPTURE_INTERNAL_H
#define LUMBROOK_CAPTURE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <kelimage/KelCapture.h>

#include "ContainerSource.h"
#include "FrameConvert.h"
#include "StreamFormat.h"
#include "StreamReader.h"
#include "StreamSource.h"

namespace kelcapture_internal {

// One line into a report (cut to fit), with the errno.
void SetReport(KelCaptureReport* report, const std::string& reason, int savedErrno);
KelStatus Failed(KelCaptureReport* report, KelStatus status, const std::string& reason, int savedErrno = 0);

// The status of the exception being handled (KEL_NO_MEMORY for a failed
// allocation, else KEL_INTERNAL_ERROR), its reason written without
// allocating: the catch (...) of every C entry point, so that nothing thrown
// reaches a C caller.
KelStatus Caught(KelCaptureReport* report) noexcept;

// The colour rule of `rule` (null fields: exact, limited); false with the
// reason for a name that is none.
bool ParseColourRule(const KelColourRule& rule, Colour* colour, std::string* reason);

// The lines and the progress of a long call, one at a time whichever
// thread says them, and the first failure for its report.
class Reporter {
public:
    Reporter(KelCaptureMessage message, KelCaptureProgress progress, void* context)
        : message_(message), progress_(progress), context_(context) {}

    void Fail(KelStatus status, const std::string& line, int savedErrno = 0);
    void Note(const std::string& line);
    void PictureDone();

    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    KelStatus status() const { return status_; }
    uint64_t done() const { return done_; }
    // The call's status into `report`: KEL_OK, or the first failure.
    KelStatus Settle(KelCaptureReport* report) const;

private:
    const KelCaptureMessage message_;
    const KelCaptureProgress progress_;
    void* const context_;
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    KelStatus status_ = KEL_OK;
    std::string reason_;
    int errno_ = 0;
    uint64_t done_ = 0;
};

}  // namespace kelcapture_internal

struct KelCapture {
    kelcapture_internal::StreamReader reader;
    kelcapture_internal::Source source;
    kelcapture_internal::FrameIndex index;  // known for a regular file
    kelcapture_internal::ContainerHandle container;  // a container's demuxer and decoder, read in order
    std::atomic<bool> cancel{false};

    // Frames of a stream that cannot seek consumed so far (read or passed
    // over); the frame KEL_NEXT_FRAME reads.
    uint64_t cursor = 0;
    std::string fault;  // why reading in order stopped, once it has

    const kelcapture_internal::FrameSize& frame() const { return source.frame; }
    bool seekable() const { return index.known(); }
    bool isContainer() const { return container != nullptr; }
    const std::string& name() const { return reader.name(); }

    enum class Read { kFrame, kEnd, kError };
    // Makes `frame` the next one ReadNext reads. A stream that cannot seek
    // passes over frames up to it (kEnd when it ends first, with *passed
    // the frames it held); behind its cursor is kError.
    Read SeekTo(uint64_t frame, uint64_t* passed);
    // The next frame in order into `buffer` (frame().RawBytes()); kEnd
    // when there is none (trailing() bytes left over); kError with the
    // reason in fault and errno in error().
    Read ReadNext(unsigned char* buffer);
    // As ReadNext, into `buffer`, which grows only as bytes arrive (the
    // first frame of a pipe).
    Read ReadNextGrowing(std::vector<unsigned char>* buffer);
    uint64_t trailing() const { return seekable() ? index.trailing() : reader.trailing(); }
    int error() const { return reader.error(); }
    // Frames from `frame` on, where known (a regular file); else UINT64_MAX.
    uint64_t FramesFrom(uint64_t frame) const {
        return !seekable() ? UINT64_MAX : frame < index.frames() ? index.frames() - frame : 0;
    }
};

#endif  // LUMBROOK_CAPTURE_INTERNAL_H
