// KelCapture.h: opening, describing and reading captures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <kelimage/KelCapture.h>

#include "CaptureInternal.h"
#include "NamePattern.h"

namespace kelcapture_internal {

// Copies at most sizeof reason - 1 bytes and then ends the text itself, so a long message is cut
// instead of running over the fixed array. A null report is allowed: callers that want only the
// status pass none.
void SetReport(KelCaptureReport* report, const std::string& reason, int savedErrno) {
    if (report == nullptr) return;
    report->savedErrno = savedErrno;
    const size_t n = std::min(reason.size(), sizeof report->reason - 1);
    std::memcpy(report->reason, reason.data(), n);
    report->reason[n] = '\0';
}

// Fills the report and hands the status back, so that a refusal is one return statement.
KelStatus Failed(KelCaptureReport* report, KelStatus status, const std::string& reason, int savedErrno) {
    SetReport(report, reason, savedErrno);
    return status;
}

// Call it only from inside a catch handler: the bare throw raises the exception being handled
// again to sort it by type, and with none in flight the program would terminate. It is noexcept
// and the last stop before C callers, so it formats fixed texts straight into the report and
// builds no std::string, which could itself throw when memory is short.
KelStatus Caught(KelCaptureReport* report) noexcept {
    KelStatus status = KEL_INTERNAL_ERROR;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        status = KEL_NO_MEMORY;
    } catch (...) {
    }
    if (report != nullptr) {
        report->savedErrno = status == KEL_NO_MEMORY ? ENOMEM : 0;
        std::snprintf(report->reason, sizeof report->reason, "%s",
                      status == KEL_NO_MEMORY ? std::strerror(ENOMEM) : "an unexpected failure inside the library");
    }
    return status;
}

// A null matrix or range keeps the value Colour{} starts with, so a rule of two nulls is valid. On
// false, *colour may be half filled (the matrix taken, the range refused) and should not be used;
// *reason is set only then.
bool ParseColourRule(const KelColourRule& rule, Colour* colour, std::string* reason) {
    *colour = Colour{};
    if (rule.matrix != nullptr && !lumbrook::yuv::ParseMatrix(rule.matrix, &colour->matrix)) {
        *reason = std::string("the matrix must be exact, bt601, bt709 or bt2020, not '") + rule.matrix + "'";
        return false;
    }
    if (rule.range != nullptr && !lumbrook::yuv::ParseRange(rule.range, &colour->range)) {
        *reason = std::string("the range must be limited or full, not '") + rule.range + "'";
        return false;
    }
    return true;
}

// The first failure is the one kept for Settle; later ones still reach the message callback but do
// not replace it. The callback runs with mutex_ held, so messages come one at a time, and a
// callback that called Fail, Note or PictureDone on the same Reporter would deadlock.
void Reporter::Fail(KelStatus status, const std::string& line, int savedErrno) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.load(std::memory_order_relaxed)) {
        status_ = status;
        reason_ = line;
        errno_ = savedErrno;
        // Set after the three fields above it. Relaxed order publishes nothing by itself: between
        // threads it is the mutex that orders those fields.
        failed_.store(true, std::memory_order_relaxed);
    }
    if (message_ != nullptr) message_(context_, true, line.c_str());
}

void Reporter::Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message_ != nullptr) message_(context_, false, line.c_str());
}

// Counting and reporting under one lock makes the callback see 1, 2, 3 in order, even when several
// threads finish pictures together.
void Reporter::PictureDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (progress_ != nullptr) progress_(context_, done_);
}

// Reads the status, reason and errno without taking mutex_, so call it once no thread can still be
// in Fail. The report is left untouched when nothing failed.
KelStatus Reporter::Settle(KelCaptureReport* report) const {
    if (!failed()) return KEL_OK;
    return Failed(report, status_, reason_, errno_);
}

}  // namespace kelcapture_internal

using kelcapture_internal::Failed;

// Moves the cursor so that the next read gives frame `wanted` (from 0). An indexed file just sets
// the number; a container decodes its way forward; other streams skip bytes. *passed tells the
// position reached, which falls short of `wanted` when the input ends or fails first.
KelCapture::Read KelCapture::SeekTo(uint64_t wanted, uint64_t* passed) {
    *passed = 0;
    if (seekable()) {
        cursor = wanted;
        *passed = std::min<uint64_t>(wanted, index.frames());
        // Standing exactly at the end counts as reached. With 10 frames, wanted 10 gives kFrame
        // and passed 10, and the read that follows tells the end or the index's fault; wanted 12
        // gives kEnd and passed 10, with the cursor left at 12.
        return wanted <= index.frames() ? Read::kFrame : Read::kEnd;
    }
    // What a stream has given cannot be had again. The message counts from 1, so wanted 4 is
    // called frame 5. ReadOne and ReadGrowing search this text for "passed already" to choose
    // KEL_BAD_ARGUMENT over KEL_CANNOT_READ, so the words must change in all three places
    // together.
    if (wanted < cursor) {
        fault = "frame " + std::to_string(wanted + 1) + " was passed already (" + name() + " cannot seek)";
        return Read::kError;
    }
    if (isContainer()) {
        // Frame-accurate: every frame up to the one wanted is decoded.
        while (cursor < wanted) {
            switch (kelcapture_internal::DecodeNext(container.get(), &fault)) {
                case kelcapture_internal::DecodeResult::kFrame:
                    ++cursor;
                    // Goes on with the while loop, not the switch. The decoded frame is dropped:
                    // nothing copies it out.
                    continue;
                case kelcapture_internal::DecodeResult::kEnd:
                    *passed = cursor;
                    return Read::kEnd;
                case kelcapture_internal::DecodeResult::kError:
                    *passed = cursor;
                    return Read::kError;
            }
        }
        *passed = cursor;
        return Read::kFrame;
    }
    // Skip counts in whole frames. At cursor 3 with wanted 8, a stream holding two more frames
    // gives skipped 2, so the cursor and *passed become 5, and reader.failed() then decides
    // between an error and a plain end.
    const uint64_t skipped = reader.Skip(wanted - cursor, frame().RawBytes());
    cursor += skipped;
    *passed = cursor;
    if (cursor == wanted) return Read::kFrame;
    if (reader.failed()) {
        fault = reader.errorText();
        return Read::kError;
    }
    return Read::kEnd;
}

// The buffer must have room for RawBytes() bytes; no size is passed to check it. The cursor moves
// only when a whole frame was delivered, so after kEnd or kError it still counts the frames before
// that point.
KelCapture::Read KelCapture::ReadNext(unsigned char* buffer) {
    const size_t bytes = frame().RawBytes();
    if (isContainer()) {
        switch (kelcapture_internal::DecodeNext(container.get(), &fault)) {
            case kelcapture_internal::DecodeResult::kFrame:
                kelcapture_internal::CopyDecoded(container.get(), buffer);
                ++cursor;
                return Read::kFrame;
            case kelcapture_internal::DecodeResult::kEnd:
                return Read::kEnd;
            case kelcapture_internal::DecodeResult::kError:
                break;
        }
        return Read::kError;
    }
    if (seekable()) {
        // Must come before any use of the buffer: ReadNextGrowing and ReadGrowing rely on it when
        // they pass a one-byte buffer past the last frame. An index that stopped at damage reports
        // its fault here, after the good frames before it have been read.
        if (cursor >= index.frames()) {
            if (!index.fault().empty()) {
                fault = index.fault();
                return Read::kError;
            }
            return Read::kEnd;
        }
        int why = 0;
        if (!reader.ReadAtFrom(index.Offset(cursor), buffer, bytes, &why)) {
            // A zero `why` means no system error was given, only too few bytes: the file had this
            // frame when it was indexed and no longer does.
            fault = why != 0 ? std::strerror(why) : "it became shorter";
            return Read::kError;
        }
        ++cursor;
        return Read::kFrame;
    }
    // A stream has no index, so its reader alone tells a whole frame from a clean end or an error.
    switch (reader.Read(buffer, bytes)) {
        case kelcapture_internal::StreamReader::Result::kFrame:
            ++cursor;
            return Read::kFrame;
        case kelcapture_internal::StreamReader::Result::kEnd:
            return Read::kEnd;
        case kelcapture_internal::StreamReader::Result::kError:
            break;
    }
    fault = reader.errorText();
    return Read::kError;
}

// Like ReadNext, but sizes the buffer itself and as late as it can, so that a large declared frame
// size costs no memory before there is a frame to fill it.
KelCapture::Read KelCapture::ReadNextGrowing(std::vector<unsigned char>* buffer) {
    if (isContainer()) {
        // The frame's room is made once the decoder has given it whole.
        switch (kelcapture_internal::DecodeNext(container.get(), &fault)) {
            case kelcapture_internal::DecodeResult::kFrame:
                buffer->resize(frame().RawBytes());
                kelcapture_internal::CopyDecoded(container.get(), buffer->data());
                ++cursor;
                return Read::kFrame;
            case kelcapture_internal::DecodeResult::kEnd:
                return Read::kEnd;
            case kelcapture_internal::DecodeResult::kError:
                break;
        }
        return Read::kError;
    }
    if (seekable()) {
        // Past the frames a file holds nothing is made: the end, or the
        // fault that ended them.
        if (cursor >= index.frames()) {
            // One byte is enough, since ReadNext returns at its bounds check without writing when
            // the cursor is at or past the last frame.
            unsigned char none = 0;
            return ReadNext(&none);
        }
        buffer->resize(frame().RawBytes());
        return ReadNext(buffer->data());
    }
    // The vector is handed over unsized, and the reader enlarges it; RawBytes() is the size of a
    // whole frame.
    switch (reader.ReadGrowing(buffer, frame().RawBytes())) {
        case kelcapture_internal::StreamReader::Result::kFrame:
            ++cursor;
            return Read::kFrame;
        case kelcapture_internal::StreamReader::Result::kEnd:
            return Read::kEnd;
        case kelcapture_internal::StreamReader::Result::kError:
            break;
    }
    fault = reader.errorText();
    return Read::kError;
}

namespace {

// A struct of a size this version can read: an older caller's (smaller)
// or this version's; not one too small to hold its size, nor a newer one.
bool Sized(const void* options, size_t structSize, size_t own) {
    // Null options pass, and mean the defaults. If `own` were 64 and size_t 8 bytes, sizes 8 to 64
    // would pass, while 4 and 72 would be refused.
    return options == nullptr || (structSize >= sizeof(size_t) && structSize <= own);
}

// The shared second half of the three open functions: the reader in `made` is already open, and
// this settles the size, layout and kind of source. Callers must have checked given->structSize
// with Sized.
KelStatus Open(KelCapture* made, const KelCaptureRequest* given, const std::string& path, KelCapture** out,
               KelCaptureRefusal* refusal, KelCaptureReport* report) {
    // Takes ownership at once, so that each refusal or exception below deletes the capture, until
    // release() hands it to the caller.
    std::unique_ptr<KelCapture> capture(made);
    KelCaptureRefusal ignored;
    if (refusal == nullptr) refusal = &ignored;
    *refusal = KEL_REFUSAL_NONE;
    // As far as the caller's struct reaches: an older caller's is smaller.
    KelCaptureRequest request = KelDefaultCaptureRequest();
    // Copies over the defaults, so fields past the end of a smaller struct keep their default
    // values. The strings are not copied, only their pointers, so they must live until this call
    // returns.
    if (given != nullptr) std::memcpy(&request, given, std::min(given->structSize, sizeof request));
    // The copy brought in the caller's size; the local struct is a full one again.
    request.structSize = sizeof request;
    kelcapture_internal::SourceRequest source;
    source.path = path;
    // A name in the request goes before the path, so a caller can supply the name used for the
    // size when the real path does not carry it. The path "-" is no such name.
    if (request.name != nullptr) source.nameForSize = request.name;
    else if (path != "-") source.nameForSize = path;
    std::string reason;
    // One non-zero side is enough to count as a given size: 640 and 0 goes to the parser as
    // "640x0" and is judged there, not silently treated as no size. Numbers pass through text so
    // that one parser holds the rules for sizes.
    if (request.width != 0 || request.height != 0) {
        if (!kelcapture_internal::ParseFrameSize(std::to_string(request.width) + "x" + std::to_string(request.height),
                                     &source.frame, &reason)) {
            return Failed(report, KEL_BAD_ARGUMENT, reason);
        }
        source.sizeGiven = true;
    }
    if (request.layout != nullptr) {
        if (!kelcapture_internal::ParseLayout(request.layout, &source.frame.layout)) {
            return Failed(report, KEL_BAD_ARGUMENT,
                          std::string("the layout must be one of ") + kelcapture_internal::LayoutList() + "; not '" +
                              kelcapture_internal::Printable(request.layout) + "'");
        }
        source.layoutGiven = true;
    }
    int savedErrno = 0;
    KelStatus status =
        kelcapture_internal::OpenSource(source, &capture->reader, &capture->source, &capture->index, refusal, &reason, &savedErrno);
    // A container, or raw frames of no size that libavformat knows: opened
    // through FFmpeg's libraries where they are built, else refused as they are.
    if (status != KEL_OK && (*refusal == KEL_REFUSAL_CONTAINER || *refusal == KEL_REFUSAL_NO_SIZE)) {
        // These locals take the second attempt's outcome. They replace the first refusal only if
        // OpenContainer returns true; if it returns false, the original status, refusal and reason
        // are what the caller gets.
        KelStatus opened = KEL_OK;
        std::string why;
        KelCaptureRefusal kind = *refusal;
        int openErrno = 0;
        if (kelcapture_internal::OpenContainer(source, &capture->reader, &capture->source, &capture->container,
                                               *refusal == KEL_REFUSAL_CONTAINER, &opened, &kind, &why, &openErrno)) {
            // May be a success or a different failure, so the status is tested again below.
            status = opened;
            *refusal = kind;
            reason = why;
            savedErrno = openErrno;
        }
    }
    if (status != KEL_OK) return Failed(report, status, reason, savedErrno);
    *out = capture.release();
    return KEL_OK;
}

}  // namespace

const char* KelCaptureVersion(void) { return LUMBROOK_VERSION; }

// Turns an accepted spelling into the name the library itself uses, or null if there is none; null
// in gives null out. The function-level try keeps exceptions from crossing into C callers, as in
// the functions below.
const char* KelCaptureLayoutName(const char* name) try {
    kelcapture_internal::PixelFormat layout;
    return name != nullptr && kelcapture_internal::ParseLayout(name, &layout) ? kelcapture_internal::LayoutName(layout) : nullptr;
} catch (...) {
    return nullptr;
}

// The same lookup for matrices. Null is not taken as the default here, unlike in a KelColourRule.
const char* KelCaptureMatrixName(const char* name) try {
    lumbrook::yuv::Matrix matrix;
    return name != nullptr && lumbrook::yuv::ParseMatrix(name, &matrix) ? lumbrook::yuv::MatrixName(matrix) : nullptr;
} catch (...) {
    return nullptr;
}

const char* KelCaptureRangeName(const char* name) try {
    lumbrook::yuv::Range range;
    return name != nullptr && lumbrook::yuv::ParseRange(name, &range) ? lumbrook::yuv::RangeName(range) : nullptr;
} catch (...) {
    return nullptr;
}

// The text belongs to the library and must not be freed.
const char* KelCaptureLayoutList(void) try {
    // Built on the first call and kept, so the pointer stays good after returning; C++ makes the
    // first call safe between threads. If building throws, the empty text is returned and the next
    // call tries again.
    static const std::string list = kelcapture_internal::LayoutList();
    return list.c_str();
} catch (...) {
    return "";
}

// The arguments and the request's size are checked before *out is touched; past those checks *out
// is null until a capture is ready. The inner handler reports lack of memory, the outer one
// whatever else gets through, such as a throw while a report is being made.
KelStatus KelCaptureOpen(const char* path, const KelCaptureRequest* request, KelCapture** out,
                         KelCaptureRefusal* refusal, KelCaptureReport* report) try {
    if (refusal != nullptr) *refusal = KEL_REFUSAL_NONE;
    if (out == nullptr || path == nullptr)
        return Failed(report, KEL_BAD_ARGUMENT, "a null argument");
    if (!Sized(request, request ? request->structSize : 0, sizeof(KelCaptureRequest)))
        return Failed(report, KEL_BAD_STRUCT_SIZE, "a request of a size this library cannot read");
    *out = nullptr;
    try {
        std::unique_ptr<KelCapture> capture(new KelCapture);
        std::string reason;
        if (!capture->reader.Open(path, &reason)) {
            // Taken straight after the failed open, before another library call can change errno.
            const int why = errno;
            return Failed(report, KEL_CANNOT_OPEN, reason, why);
        }
        return Open(capture.release(), request, path, out, refusal, report);
    } catch (const std::bad_alloc&) {
        return Failed(report, KEL_NO_MEMORY, std::strerror(ENOMEM), ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}

// As KelCaptureOpen, but a descriptor that cannot be used is KEL_CANNOT_READ, not KEL_CANNOT_OPEN.
KelStatus KelCaptureOpenFd(int fd, const KelCaptureRequest* request, KelCapture** out, KelCaptureRefusal* refusal,
                           KelCaptureReport* report) try {
    if (refusal != nullptr) *refusal = KEL_REFUSAL_NONE;
    if (out == nullptr || fd < 0)
        return Failed(report, KEL_BAD_ARGUMENT, "a null argument or a bad descriptor");
    if (!Sized(request, request ? request->structSize : 0, sizeof(KelCaptureRequest)))
        return Failed(report, KEL_BAD_STRUCT_SIZE, "a request of a size this library cannot read");
    *out = nullptr;
    try {
        std::unique_ptr<KelCapture> capture(new KelCapture);
        // The name messages will show: the request's own if given, else "standard input" for
        // descriptor 0, else for example "descriptor 5". Reading request->name here is sound only
        // because Sized came first.
        const std::string name = request != nullptr && request->name != nullptr ? request->name
                                 : fd == STDIN_FILENO                           ? "standard input"
                                                                                : "descriptor " + std::to_string(fd);
        std::string reason;
        if (!capture->reader.OpenFd(fd, name, &reason)) {
            const int why = errno;
            return Failed(report, KEL_CANNOT_READ, reason, why);
        }
        return Open(capture.release(), request, "", out, refusal, report);
    } catch (const std::bad_alloc&) {
        return Failed(report, KEL_NO_MEMORY, std::strerror(ENOMEM), ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}

KelStatus KelCaptureOpenReader(KelCaptureReader read, void* context, const KelCaptureRequest* request,
                               KelCapture** out, KelCaptureRefusal* refusal, KelCaptureReport* report) try {
    if (refusal != nullptr) *refusal = KEL_REFUSAL_NONE;
    if (out == nullptr || read == nullptr)
        return Failed(report, KEL_BAD_ARGUMENT, "a null argument");
    if (!Sized(request, request ? request->structSize : 0, sizeof(KelCaptureRequest)))
        return Failed(report, KEL_BAD_STRUCT_SIZE, "a request of a size this library cannot read");
    *out = nullptr;
    try {
        std::unique_ptr<KelCapture> capture(new KelCapture);
        // Attaching a callback has no failure to test, unlike opening a path or descriptor;
        // trouble shows once Open starts to read. `context` is passed along with the callback.
        capture->reader.OpenReader(read, context,
                                   request != nullptr && request->name != nullptr ? request->name : "the reader");
        return Open(capture.release(), request, "", out, refusal, report);
    } catch (const std::bad_alloc&) {
        return Failed(report, KEL_NO_MEMORY, std::strerror(ENOMEM), ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}

// Null is fine, as it is for delete. No other call may be using the capture.
void KelCaptureClose(KelCapture* capture) { delete capture; }

// May be called from another thread while a read runs, since the flag is atomic; relaxed order is
// enough because no other data travels with it. Reads test it before they fetch a frame and do not
// clear it, so a cancelled capture stays cancelled.
void KelCaptureCancel(KelCapture* capture) {
    if (capture != nullptr) capture->cancel.store(true, std::memory_order_relaxed);
}

// Fills a full local description first and copies only as much as the caller's struct holds, so an
// older, smaller struct is never written past its end. The caller must set info->structSize
// beforehand.
KelStatus KelCaptureDescribe(const KelCapture* capture, KelCaptureInfo* info) try {
    if (capture == nullptr || info == nullptr) return KEL_BAD_ARGUMENT;
    if (!Sized(info, info->structSize, sizeof *info)) return KEL_BAD_STRUCT_SIZE;
    const size_t size = std::min(info->structSize, sizeof *info);
    KelCaptureInfo d;
    // Clears padding too, so no stray stack bytes are copied out to the caller.
    std::memset(&d, 0, sizeof d);
    // Keeps the caller's own value, since the final copy overwrites this field as well.
    d.structSize = info->structSize;
    const kelcapture_internal::FrameSize& frame = capture->frame();
    d.width = frame.width;
    d.height = frame.height;
    // As with the texts below, snprintf cuts what does not fit and still ends the string.
    std::snprintf(d.layout, sizeof d.layout, "%s", kelcapture_internal::LayoutName(frame.layout));
    d.bitDepth = 8;
    d.channels = frame.Channels();
    d.y4m = capture->source.y4m;
    d.seekable = capture->seekable();
    d.rateNumerator = capture->source.rateNumerator;
    d.rateDenominator = capture->source.rateDenominator;
    d.interlace = capture->source.interlace;
    // An indexed file gives the exact count of its index; other sources give what was recorded
    // when they were opened.
    d.frames = capture->seekable() ? static_cast<int64_t>(capture->index.frames()) : capture->source.containerFrames;
    d.trailingBytes = capture->seekable() ? capture->index.trailing() : 0;
    d.frameBytes = frame.RawBytes();
    d.pictureBytes = frame.PictureBytes();
    d.sizeFrom = capture->source.sizeFrom;
    d.layoutFrom = capture->source.layoutFrom;
    std::snprintf(d.name, sizeof d.name, "%s", capture->name().c_str());
    std::snprintf(d.matrixTag, sizeof d.matrixTag, "%s", capture->source.tags.matrix.c_str());
    std::snprintf(d.rangeTag, sizeof d.rangeTag, "%s", capture->source.tags.range.c_str());
    std::snprintf(d.sitingTag, sizeof d.sitingTag, "%s", capture->source.tags.siting.c_str());
    std::snprintf(d.container, sizeof d.container, "%s", capture->source.container.c_str());
    std::snprintf(d.codec, sizeof d.codec, "%s", capture->source.codec.c_str());
    std::memcpy(info, &d, size);
    return KEL_OK;
} catch (...) {
    // There is no report to fill here, so only the status tells what happened.
    return kelcapture_internal::Caught(nullptr);
}

namespace {

// Reads a frame into a caller's buffer. The end of the capture is not an error: it returns KEL_OK
// with *got false, so callers must look at both.
KelStatus ReadOne(KelCapture* capture, uint64_t index, unsigned char* buffer, size_t size, bool* got,
                  KelCaptureReport* report) {
    bool ignored;
    if (got == nullptr) got = &ignored;
    *got = false;
    const std::string& name = capture->name();
    if (capture->cancel.load(std::memory_order_relaxed)) return Failed(report, KEL_CANCELLED, "cancelled");
    if (buffer == nullptr || size < capture->frame().RawBytes())
        return Failed(report, KEL_BAD_ARGUMENT,
                      "a buffer of " + std::to_string(size) + " bytes for frames of " +
                          std::to_string(capture->frame().RawBytes()));
    // Moves only when it has to: asking a stream for the frame it already stands at is a plain
    // read, which is how reading by rising index works on a pipe.
    if (index != KEL_NEXT_FRAME && index != capture->cursor) {
        uint64_t passed = 0;
        switch (capture->SeekTo(index, &passed)) {
            case KelCapture::Read::kFrame:
                break;
            case KelCapture::Read::kEnd:
                return KEL_OK;
            case KelCapture::Read::kError:
                // Asking a stream to go back is the caller's mistake, and any other fault is the
                // input's; the text set by SeekTo is what tells them apart.
                return Failed(report, capture->fault.find("passed already") != std::string::npos ? KEL_BAD_ARGUMENT
                                                                                                 : KEL_CANNOT_READ,
                              "can't read " + name + ": " + capture->fault, capture->error());
        }
    }
    switch (capture->ReadNext(buffer)) {
        case KelCapture::Read::kFrame:
            *got = true;
            return KEL_OK;
        case KelCapture::Read::kEnd:
            return KEL_OK;
        case KelCapture::Read::kError:
            break;
    }
    // The cursor still counts the frames before the failure, so the message says how far reading
    // got.
    return Failed(report, KEL_CANNOT_READ,
                  "can't read " + name + " after " + kelcapture_internal::Plural(capture->cursor, "frame") + ": " + capture->fault,
                  capture->error());
}

}  // namespace

KelStatus KelCaptureReadFrame(KelCapture* capture, uint64_t index, unsigned char* buffer, size_t size, bool* got,
                              KelCaptureReport* report) try {
    // Cleared here as well, because a null capture returns before ReadOne can do it.
    if (got != nullptr) *got = false;
    if (capture == nullptr) return Failed(report, KEL_BAD_ARGUMENT, "a null capture");
    return ReadOne(capture, index, buffer, size, got, report);
} catch (...) {
    return kelcapture_internal::Caught(report);
}

namespace {

// Frame `index` into `raw`, which grows only as a pipe's bytes arrive and
// is not made at all for a frame a file does not have.
KelStatus ReadGrowing(KelCapture* capture, uint64_t index, std::vector<unsigned char>* raw, bool* got,
                      KelCaptureReport* report) {
    *got = false;
    // Files take this way: the index tells beforehand whether the frame exists, so memory is made
    // only for one that does. With 5 good frames and no fault, wanted 5 returns at once with *got
    // false and the cursor unmoved; with a fault it goes on, to have it reported.
    if (capture->seekable()) {
        const uint64_t wanted = index == KEL_NEXT_FRAME ? capture->cursor : index;
        if (wanted >= capture->index.frames() && capture->index.fault().empty()) return KEL_OK;
        if (wanted < capture->index.frames()) raw->resize(capture->frame().RawBytes());
        else raw->resize(1);  // past the last good frame of a damaged file: ReadOne says why
        // Setting the cursor directly does the seek, so ReadOne is asked for the next frame. The
        // size passed is a full frame's even when `raw` holds one byte; that holds up because
        // ReadNext does not write past the index's last frame.
        capture->cursor = wanted;
        return ReadOne(capture, KEL_NEXT_FRAME, raw->data(), capture->frame().RawBytes(), got, report);
    }
    // Streams do not go through ReadOne on this path, so its cancel test and seek are repeated
    // here.
    if (capture->cancel.load(std::memory_order_relaxed)) return Failed(report, KEL_CANCELLED, "cancelled");
    const std::string& name = capture->name();
    if (index != KEL_NEXT_FRAME && index != capture->cursor) {
        uint64_t passed = 0;
        switch (capture->SeekTo(index, &passed)) {
            case KelCapture::Read::kFrame:
                break;
            case KelCapture::Read::kEnd:
                return KEL_OK;
            case KelCapture::Read::kError:
                return Failed(report, capture->fault.find("passed already") != std::string::npos ? KEL_BAD_ARGUMENT
                                                                                                 : KEL_CANNOT_READ,
                              "can't read " + name + ": " + capture->fault, capture->error());
        }
    }
    switch (capture->ReadNextGrowing(raw)) {
        case KelCapture::Read::kFrame:
            *got = true;
            return KEL_OK;
        case KelCapture::Read::kEnd:
            return KEL_OK;
        case KelCapture::Read::kError:
            break;
    }
    return Failed(report, KEL_CANNOT_READ,
                  "can't read " + name + " after " + kelcapture_internal::Plural(capture->cursor, "frame") + ": " + capture->fault,
                  capture->error());
}

// The picture of frame `index` into a new record, made once its frame is
// whole.
KelStatus ReadImage(KelCapture* capture, uint64_t index, const KelColourRule* colour, KelImage** out, bool* got,
                    KelCaptureReport* report) {
    kelcapture_internal::Colour rule;
    std::string reason;
    // The rule is checked before any reading, so a misspelt matrix does not use up a frame that a
    // pipe could not give again.
    if (!kelcapture_internal::ParseColourRule(colour != nullptr ? *colour : KelColourRule{nullptr, nullptr}, &rule, &reason))
        return Failed(report, KEL_BAD_ARGUMENT, reason);
    const kelcapture_internal::FrameSize& frame = capture->frame();
    std::vector<unsigned char> raw;
    const KelStatus status = ReadGrowing(capture, index, &raw, got, report);
    // The end is passed on as KEL_OK with *got false, and *out stays null.
    if (status != KEL_OK || !*got) return status;
    // A layout of one channel makes a grey picture; others make a colour one.
    const KelKind kind = frame.Channels() == 1 ? KEL_GREY : KEL_COLOUR;
    KelImage* image = nullptr;
    if (KelAllocImage(kind, frame.width, frame.height, &image) != KEL_OK) {
        *got = false;
        // The frame has been read and the cursor is past it, but *got goes back to false since no
        // picture comes of it.
        return Failed(report, KEL_NO_MEMORY, "not enough memory for a " + frame.Text() + " picture", ENOMEM);
    }
    kelcapture_internal::ConvertFrame(frame, rule, raw.data(), image->data);
    *out = image;
    return KEL_OK;
}

}  // namespace

KelStatus KelCaptureReadImage(KelCapture* capture, uint64_t index, const KelColourRule* colour, KelImage** out,
                              bool* got, KelCaptureReport* report) try {
    bool ignored;
    if (got == nullptr) got = &ignored;
    *got = false;
    // Cleared before the checks, so whenever `out` is given it is null unless a picture was made.
    // On success the new record is the caller's to free.
    if (out != nullptr) *out = nullptr;
    if (capture == nullptr || out == nullptr) return Failed(report, KEL_BAD_ARGUMENT, "a null capture or result");
    try {
        return ReadImage(capture, index, colour, out, got, report);
    } catch (const std::bad_alloc&) {
        *got = false;
        // Names the frame's size, which the general handler below could not. If making this text
        // throws in turn, that handler takes over.
        return Failed(report, KEL_NO_MEMORY, "not enough memory for a " + capture->frame().Text() + " frame", ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}

// As KelCaptureReadImage, but into the caller's buffer and with no new record; the raw frame still
// needs a vector of its own.
KelStatus KelCaptureReadPicture(KelCapture* capture, uint64_t index, const KelColourRule* colour,
                                unsigned char* buffer, size_t size, bool* got, KelCaptureReport* report) try {
    bool ignored;
    if (got == nullptr) got = &ignored;
    *got = false;
    if (capture == nullptr) return Failed(report, KEL_BAD_ARGUMENT, "a null capture");
    const kelcapture_internal::FrameSize& frame = capture->frame();
    // Measured in PictureBytes(), the converted size, not the RawBytes() that KelCaptureReadFrame
    // asks for. Like the rule below, it is checked before a frame is consumed.
    if (buffer == nullptr || size < frame.PictureBytes())
        return Failed(report, KEL_BAD_ARGUMENT,
                      "a buffer of " + std::to_string(size) + " bytes for pictures of " +
                          std::to_string(frame.PictureBytes()));
    kelcapture_internal::Colour rule;
    std::string reason;
    if (!kelcapture_internal::ParseColourRule(colour != nullptr ? *colour : KelColourRule{nullptr, nullptr}, &rule, &reason))
        return Failed(report, KEL_BAD_ARGUMENT, reason);
    try {
        std::vector<unsigned char> raw;
        const KelStatus status = ReadGrowing(capture, index, &raw, got, report);
        if (status != KEL_OK || !*got) return status;
        // Runs only on a whole frame, so at the end or on a failed read the caller's buffer is
        // left as it was.
        kelcapture_internal::ConvertFrame(frame, rule, raw.data(), buffer);
        return KEL_OK;
    } catch (const std::bad_alloc&) {
        *got = false;
        return Failed(report, KEL_NO_MEMORY, "not enough memory for a " + frame.Text() + " frame", ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}
