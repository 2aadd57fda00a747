// KelCaptureConvert: a frame range to numbered pictures on several threads.
//
// Every frame is converted band by band of rows, each band written (PPM)
// or encoded (PNG, JPEG) as soon as it is converted, so that no picture is
// held whole (but one bound for a descriptor from several workers). A
// file's frames: the workers each take a frame, read its bands themselves
// (pread) and write its picture. A pipe's: the calling thread
// reads whole frames in order and hands them out, and for a descriptor one
// writer puts the pictures out in order; by one job, a file's frames go to
// a descriptor band by band as they are read, and a pipe's are each read
// whole before any of the picture is written. Workers are the toolkit's kept
// threads (KelWorkers.h). Every buffer is allocated by the thread that uses
// it first, and never filled but with its bytes.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <kelimage/KelCapture.h>
#include <kelimage/KelWorkers.h>
#include <kelimage/KelWrite.h>

#include "CaptureInternal.h"
#include "NamePattern.h"
#include "PngPicture.h"

namespace kelcapture_internal {

namespace {

enum class Format { kPnm, kPng, kJpeg };

// The longest side libjpeg writes (its JPEG_MAX_DIMENSION).
constexpr int32_t kJpegSideLimit = 65500;

// The options of a conversion, checked.
struct Plan {
    FrameSize size;
    Colour colour;
    NamePattern names;
    std::string directory = ".";
    int fd = -1;  // >= 0: one stream to it
    Format format = Format::kPnm;
    int64_t start = 1;
    uint64_t skip = 0, frames = UINT64_MAX;
    int pngLevel = 1, jpegQuality = 90;
    unsigned jobs = 1;
    unsigned writeFlags = KEL_WRITE_DEFAULT;
    int bandRows = 0;
    KelPictureWritten written = nullptr;  // with its context: each picture's bytes once it is named
    void* context = nullptr;
};

// Room for one raw frame of a pipe bound for a descriptor, reserved whole
// but given pages by the system only as the frame's bytes are read into it:
// a frame that arrives in part costs what arrived, not its size. A mapping
// reserved without swap (so that a size beyond the machine's memory over a
// short pipe is no reason to refuse), else the heap (whose large blocks are
// mappings too, untouched until read into).
class FrameRoom {
public:
    FrameRoom() = default;
    FrameRoom(const FrameRoom&) = delete;
    FrameRoom& operator=(const FrameRoom&) = delete;
    ~FrameRoom() {
        if (mapped_ != nullptr) ::munmap(mapped_, bytes_);
    }

    // False when there is no room for `bytes`.
    bool Reserve(size_t bytes) {
        void* const mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped != MAP_FAILED) {
            mapped_ = mapped;
            bytes_ = bytes;
            return true;
        }
        heap_.reset(new (std::nothrow) unsigned char[bytes]);
        return heap_ != nullptr;
    }
    unsigned char* data() const { return mapped_ != nullptr ? static_cast<unsigned char*>(mapped_) : heap_.get(); }

private:
    void* mapped_ = nullptr;
    size_t bytes_ = 0;
    std::unique_ptr<unsigned char[]> heap_;
};

const char* FormatExtension(Format format, bool grey) {
    return format == Format::kPng ? "png" : format == Format::kJpeg ? "jpg" : grey ? "pgm" : "ppm";
}

// The names and the format a pattern and a format give (UNKNOWN: by the
// pattern's extension; a null pattern: the format's default).
bool SettleNames(const FrameSize& size, const char* pattern, KelFormat given, NamePattern* names, Format* format,
                 std::string* reason) {
    const bool grey = size.Channels() == 1;
    const char* const netpbm = grey ? "pgm" : "ppm";
    Format chosen = Format::kPnm;
    switch (given) {
        case KEL_FORMAT_UNKNOWN:
        case KEL_FORMAT_PNM:
            break;
        case KEL_FORMAT_PGM:
        case KEL_FORMAT_PPM:
            if ((given == KEL_FORMAT_PGM) != grey) {
                *reason = std::string(grey ? "gray frames give grey pictures" : "these frames give colour pictures") +
                          ", which " + (grey ? "PPM" : "PGM") + " cannot hold";
                return false;
            }
            break;
        case KEL_FORMAT_PNG:
            chosen = Format::kPng;
            break;
        case KEL_FORMAT_JPEG:
            chosen = Format::kJpeg;
            break;
        default:
            *reason = std::string("pictures are written as PNM, PNG or JPEG, not ") + KelFormatName(given);
            return false;
    }
    const std::string text = pattern != nullptr ? pattern : std::string("rgb_%4.4d.") + FormatExtension(chosen, grey);
    if (!names->Parse(text, reason)) return false;
    const std::string extension = names->Extension();
    Format named = Format::kPnm;
    bool known = true;
    if (extension == netpbm || extension == "pnm") named = Format::kPnm;
    else if (extension == "png") named = Format::kPng;
    else if (extension == "jpg" || extension == "jpeg") named = Format::kJpeg;
    else known = false;
    if (extension == (grey ? "ppm" : "pgm")) {
        *reason = std::string(grey ? "gray frames give grey pictures" : "these frames give colour pictures") +
                  "; the name '" + text + "' must end in ." + netpbm + ", .png or .jpg";
        return false;
    }
    if (given == KEL_FORMAT_UNKNOWN) {
        if (!known) {
            *reason = "can't tell the format from the name '" + text + "'; end it in ." + netpbm + ", .png or .jpg";
            return false;
        }
        chosen = named;
    } else if (known && named != chosen) {
        *reason = std::string("the format ") + (chosen == Format::kPng ? "PNG" : chosen == Format::kJpeg ? "JPEG" : "PNM") +
                  " disagrees with the name '" + text + "'";
        return false;
    }
    *format = chosen;
    return true;
}

// By one job, a file's frames of at most this many bytes are read ahead,
// whole, each in one pread while the one before it is converted and
// written band by band (two frames in flight).
constexpr size_t kReadAheadFrameBytes = size_t{1} << 20;

class Conversion {
public:
    Conversion(const Plan& plan, KelCapture* capture, Reporter* reporter)
        : o_(plan), capture_(*capture), reporter_(*reporter), bandRows_(BandRows(o_.size, o_.bandRows)) {
        char header[64];
        std::snprintf(header, sizeof header, "%s\n%d %d\n%d\n", o_.size.Channels() == 1 ? "P5" : "P6", o_.size.width,
                      o_.size.height, o_.size.depth == 16 ? 65535 : 255);
        header_ = header;
        if (o_.fd < 0 && o_.directory != ".") prefix_ = o_.directory.back() == '/' ? o_.directory : o_.directory + "/";
    }

    // Opens the output folder; false with the failure reported.
    bool OpenOutput() {
        if (o_.fd >= 0) return true;
        KelWriteDir* opened = nullptr;
        int why = 0;
        if (KelWriteDirOpen(o_.directory.c_str(), o_.writeFlags, &opened, &why) != KEL_OK) {
            reporter_.Fail(why == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_WRITE,
                           "can't use the folder " + o_.directory + ": " + std::strerror(why), why);
            return false;
        }
        dir_.reset(opened);
        return true;
    }

    // Whether the frames are read band by band where they lie: a file's
    // frames to pictures, and to a descriptor by one job. Then Run takes no
    // first frame.
    static bool WorkersRead(const Plan& o, const KelCapture& capture) {
        return capture.seekable() && (o.fd < 0 ? !ReadAhead(o, capture) : ParallelJobs(o) == 1);
    }
    // Whether a file's small frames go to pictures by one job with the
    // next frame read while the last is converted and written: this thread
    // reads them in order, one worker converts and writes (RunParallel).
    static bool ReadAhead(const Plan& o, const KelCapture& capture) {
        return capture.seekable() && o.fd < 0 && o.jobs == 1 && o.frames > 1 && o.size.RawBytes() <= kReadAheadFrameBytes;
    }
    // Whether a pipe's frames go to a descriptor one at a time, each read
    // into a FrameRoom (RunRoom) before any of its picture is written.
    static bool FramesInRoom(const Plan& o, const KelCapture& capture) {
        return !capture.seekable() && o.fd >= 0 && ParallelJobs(o) == 1;
    }

    // Converts the frames from the capture's cursor, `firstFrame` read
    // already unless WorkersRead.
    void Run(std::vector<unsigned char> firstFrame) {
        if (WorkersRead(o_, capture_)) return o_.fd < 0 ? RunReading() : RunBandsToFd();
        if (capture_.seekable()) expected_ = std::min<uint64_t>(o_.frames, 1 + capture_.FramesFrom(capture_.cursor));
        const unsigned jobs = ParallelJobs();
        if (jobs == 1 && !ReadAhead(o_, capture_)) return RunSequential(std::move(firstFrame));
        if (jobs == 1 && o_.format == Format::kPnm) return RunAhead(std::move(firstFrame));
        RunParallel(std::move(firstFrame), jobs);
    }

private:
    // The frames in flight to a descriptor, each a raw frame and a whole
    // picture (two a worker), are kept within this: beyond it the pictures
    // have left the caches before the writer takes them, and more jobs make
    // the stream slower, not faster (1080p, 15 jobs: 1.2 GB and 1.5 times
    // the time of one job; 720p, 3 jobs: 0.8 times).
    static constexpr uint64_t kStdoutInFlightBytes = uint64_t{32} << 20;
    // The raw frames in flight from a pipe to pictures (two a worker) are
    // kept within this, but for two workers at any size: more only wait on
    // the reader (2160p: 2 jobs 0.58 s, 15 jobs 0.84 s and 490 MB; 1080p: 8
    // jobs 0.43 s, 15 jobs 0.64 s).
    static constexpr uint64_t kPipeInFlightBytes = uint64_t{64} << 20;

    // The workers of RunParallel: the jobs asked for, no more than the
    // frames nor than fit the bytes in flight above; 1 for RunSequential,
    // which converts each frame band by band as it writes it.
    unsigned ParallelJobs() const { return ParallelJobs(o_); }
    static unsigned ParallelJobs(const Plan& o) {
        uint64_t jobs = std::min<uint64_t>(o.jobs, o.frames);
        if (o.fd >= 0) {
            const uint64_t slot = o.size.RawBytes() + o.size.PictureBytes();
            jobs = std::min<uint64_t>(jobs, std::max<uint64_t>(1, kStdoutInFlightBytes / (2 * slot)));
        } else {
            jobs = std::min<uint64_t>(jobs, std::max<uint64_t>(2, kPipeInFlightBytes / (2 * o.size.RawBytes())));
        }
        return static_cast<unsigned>(std::max<uint64_t>(1, jobs));
    }

    // A worker's own buffers, made on first use.
    struct Worker {
        std::unique_ptr<unsigned char[]> out;  // a band's picture rows
        size_t outBytes = 0;
        std::unique_ptr<BandReader> bands;
        std::vector<unsigned char> file;  // the bytes of the picture being written, for Plan::written

        // `bytes` of room for picture rows; null when there is no memory.
        unsigned char* Out(size_t bytes) {
            if (bytes > outBytes) {
                out.reset(new (std::nothrow) unsigned char[bytes]);
                outBytes = out ? bytes : 0;
            }
            return out.get();
        }
    };

    enum class SlotState { kFree, kFull, kConverted };
    struct Slot {
        std::vector<unsigned char> first;         // the first frame, read before the conversion began
        std::unique_ptr<unsigned char[]> own;      // a frame's bytes, made when the slot is first filled
        std::unique_ptr<unsigned char[]> picture;  // for a descriptor: made by the worker converting
        const unsigned char* raw = nullptr;
        uint64_t index = 0;
        SlotState state = SlotState::kFree;
    };

    // How a picture's frame went: done (written, or its failure reported),
    // its rows not to be had, not written, or no memory for a band.
    enum class Outcome { kDone, kUnread, kUnwritten, kNoMemory };

    bool Cancelled() const { return capture_.cancel.load(std::memory_order_relaxed); }

    size_t RowBytes() const { return o_.size.PictureRowBytes(); }

    // Converts a frame band by band into the worker's one band of rows and
    // hands each to `put(rows, count)` as it is converted (false: it could
    // not be taken); `load(row, rows, &band)` gives the bands' rows (false:
    // they cannot be had).
    template <class Load, class Put>
    Outcome EachBand(Worker* worker, const Load& load, const Put& put) {
        unsigned char* out = worker->Out(RowBytes() * static_cast<size_t>(bandRows_));
        if (out == nullptr) return Outcome::kNoMemory;
        for (int row = 0; row < o_.size.height; row += bandRows_) {
            const int rows = std::min(bandRows_, o_.size.height - row);
            Band band;
            if (!load(row, rows, &band)) return Outcome::kUnread;
            ConvertBand(o_.size, o_.colour, band, rows, out);
            if (!put(out, rows)) return Outcome::kUnwritten;
        }
        return Outcome::kDone;
    }

    // A frame's PPM (PGM) to `fd`, the header and then each band as it is
    // converted. kUnwritten with the errno in *error.
    // With `file`, the bytes written are kept there too.
    template <class Load>
    Outcome WriteBands(int fd, Worker* worker, const Load& load, int* error, std::vector<unsigned char>* file = nullptr) {
        bool first = true;
        const Outcome outcome = EachBand(worker, load, [&](unsigned char* rows, int count) {
            // The worker's own band: netpbm's byte order in place.
            if (o_.size.depth == 16) SamplesToBigEndian(rows, RowBytes() * static_cast<size_t>(count));
            const KelPiece pieces[] = {{header_.data(), header_.size()}, {rows, RowBytes() * static_cast<size_t>(count)}};
            const bool ok = KelWriteAll(fd, first ? pieces : pieces + 1, first ? 2 : 1, error) == KEL_OK &&
                            (file == nullptr || Keep(file, first ? pieces : pieces + 1, first ? 2 : 1, error));
            first = false;
            return ok;
        });
        if (outcome != Outcome::kNoMemory) return outcome;
        *error = ENOMEM;
        return Outcome::kUnwritten;
    }

    // Appends the pieces to `file`; false (ENOMEM) when there is no room.
    static bool Keep(std::vector<unsigned char>* file, const KelPiece* pieces, size_t count, int* error) {
        try {
            for (size_t i = 0; i < count; ++i) {
                const auto* bytes = static_cast<const unsigned char*>(pieces[i].data);
                file->insert(file->end(), bytes, bytes + pieces[i].size);
            }
            return true;
        } catch (const std::bad_alloc&) {
            *error = ENOMEM;
            return false;
        }
    }

    // A frame's PNG or JPEG to `fd`, each band into the row encoder as it
    // is converted. kUnwritten with the encoder's reason in *reason.
    template <class Load>
    Outcome EncodeBands(int fd, Worker* worker, const Load& load, std::string* reason) {
        KelEncodeOptions options = KelDefaultEncodeOptions();
        options.pngLevel = o_.pngLevel;
        options.jpegQuality = o_.jpegQuality;
        KelRowEncoder* encoder = nullptr;
        KelPictureInfo report = KelDefaultPictureInfo();
        if (KelRowEncoderBegin(o_.format == Format::kPng ? KEL_FORMAT_PNG : KEL_FORMAT_JPEG,
                               o_.size.Channels() == 1 ? (o_.size.depth == 16 ? KEL_GREY16 : KEL_GREY)
                                                       : (o_.size.depth == 16 ? KEL_COLOUR16 : KEL_COLOUR),
                               o_.size.width,
                               o_.size.height, &options, fd, &encoder, &report) != KEL_OK) {
            *reason = report.reason;
            return Outcome::kUnwritten;
        }
        const Outcome outcome = EachBand(worker, load, [&](unsigned char* rows, int count) {
            return KelRowEncoderRows(encoder, rows, count, &report) == KEL_OK;
        });
        if (outcome == Outcome::kDone && KelRowEncoderFinish(encoder, &report) == KEL_OK) return outcome;
        if (outcome != Outcome::kDone) KelRowEncoderDiscard(encoder);
        if (outcome == Outcome::kUnread) return outcome;
        *reason = outcome == Outcome::kNoMemory ? std::strerror(ENOMEM) : report.reason;
        return Outcome::kUnwritten;
    }

    // Converts frame `index` (0-based in the conversion) and writes its
    // picture, the rows from `load` as for EachBand. kUnread when they
    // cannot be had (nothing is written); a picture that cannot be written
    // is reported and counts as done.
    template <class Load>
    Outcome ConvertPicture(uint64_t index, Worker* worker, const Load& load) {
        const std::string name = o_.names.Format(o_.start + static_cast<int64_t>(index));
        std::string reason;
        int error = 0;
        KelWriter* writer = nullptr;
        bool ok = KelWriteDirOpenFile(dir_.get(), name.c_str(), &writer, &error) == KEL_OK;
        Outcome outcome = Outcome::kUnwritten;
        if (ok && o_.format != Format::kPnm) outcome = EncodeBands(KelWriterFd(writer), worker, load, &reason);
        else if (ok) {
            worker->file.clear();
            outcome = WriteBands(KelWriterFd(writer), worker, load, &error, o_.written ? &worker->file : nullptr);
        }
        if (outcome == Outcome::kDone) {
            ok = KelWriterCommit(writer, &error) == KEL_OK;
            if (ok && o_.written) o_.written(o_.context, name.c_str(), worker->file.data(), worker->file.size());
        } else {
            KelWriterDiscard(writer);
            if (outcome == Outcome::kUnread) return outcome;
            ok = false;
        }
        if (!ok) reporter_.Fail(KEL_CANNOT_WRITE, "cannot write " + prefix_ + name + ": " + (reason.empty() ? std::strerror(error) : reason), error);
        else reporter_.PictureDone();
        return Outcome::kDone;
    }

    // The bands of a frame held whole in memory.
    auto BandsOf(const unsigned char* raw) const {
        return [this, raw](int row, int, Band* band) { return BandOfFrame(o_.size, raw, row, band); };
    }

    bool ToFd(Worker* worker, const unsigned char* raw) {
        int error = 0;
        if (WriteBands(o_.fd, worker, BandsOf(raw), &error) == Outcome::kDone) {
            reporter_.PictureDone();
            return true;
        }
        reporter_.Fail(KEL_CANNOT_WRITE, std::string("cannot write ") + FdName() + ": " + std::strerror(error), error);
        return false;
    }

    const char* FdName() const { return o_.fd == STDOUT_FILENO ? "standard output" : "the output"; }

    // After the reader stopped with `result`, reports why; `read` frames
    // were read.
    void ReportEnd(KelCapture::Read result, uint64_t read) {
        const std::string& name = capture_.name();
        if (result == KelCapture::Read::kError) {
            // A read that found no memory for the frame ran out of memory.
            reporter_.Fail(capture_.error() == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_READ,
                           "can't read " + name + " after " + Plural(o_.skip + read, "frame") + ": " + capture_.fault,
                           capture_.error());
        } else if (result == KelCapture::Read::kEnd && read < expected_) {
            reporter_.Fail(KEL_CANNOT_READ, "can't read " + name + " after " + Plural(o_.skip + read, "frame") + ": it became shorter");
        } else if (result == KelCapture::Read::kEnd && capture_.trailing() > 0) {
            reporter_.Note("ignored " + std::to_string(capture_.trailing()) + " trailing bytes");
        }
    }

    void RunSequential(std::vector<unsigned char> raw) {
        Worker worker;
        KelCapture::Read result = KelCapture::Read::kFrame;
        uint64_t index = 0;
        for (;;) {
            if (o_.fd >= 0) {
                if (!ToFd(&worker, raw.data())) return;
            } else {
                ConvertPicture(index, &worker, BandsOf(raw.data()));
            }
            ++index;
            if (index >= o_.frames) break;
            if (Cancelled()) return reporter_.Fail(KEL_CANCELLED, "cancelled after " + Plural(index, "picture"));
            raw.resize(o_.size.RawBytes());
            result = capture_.ReadNext(raw.data());
            if (result != KelCapture::Read::kFrame) break;
        }
        ReportEnd(result, index);
    }

public:
    // A pipe's frames to the descriptor, the first read into `room`
    // already: each frame is read whole into the room before any of its
    // picture is written, then converted and written band by band. A frame
    // cut short writes nothing; the room holds what arrived of a frame, the
    // one band of picture rows is the rest.
    void RunRoom(const FrameRoom& room) {
        Worker worker;
        KelCapture::Read result = KelCapture::Read::kFrame;
        uint64_t index = 0;
        for (;;) {
            if (!ToFd(&worker, room.data())) return;
            ++index;
            if (index >= o_.frames) break;
            if (Cancelled()) return reporter_.Fail(KEL_CANCELLED, "cancelled after " + Plural(index, "picture"));
            result = capture_.ReadNext(room.data());
            if (result != KelCapture::Read::kFrame) break;
        }
        ReportEnd(result, index);
    }

private:
    // A file's frames to the descriptor by one job: each band read where it
    // lies (pread), converted and written, so that neither a raw frame nor
    // a picture is held whole. A frame whose bands cannot all be read (the
    // file became shorter, a read error) ends the run, reported after the
    // pictures written whole; the bands of its picture already written
    // cannot be taken back and stay the last bytes out.
    void RunBandsToFd() {
        first_ = capture_.cursor;
        const uint64_t whole = capture_.FramesFrom(first_);
        count_ = std::min<uint64_t>(whole, o_.frames);
        Worker worker;
        worker.bands.reset(new (std::nothrow) BandReader(o_.size, BandMargin(o_.size, o_.colour)));
        uint64_t index = 0;
        for (; index < count_; ++index) {
            if (Cancelled()) {
                capture_.cursor = first_ + index;
                return reporter_.Fail(KEL_CANCELLED, "cancelled after " + Plural(index, "picture"));
            }
            const uint64_t offset = capture_.index.Offset(first_ + index);
            int readError = ENOMEM, writeError = 0;
            const auto load = [&](int row, int rows, Band* band) {
                return worker.bands && worker.bands->Read(capture_.reader, offset, row, rows, band, &readError);
            };
            const Outcome outcome = WriteBands(o_.fd, &worker, load, &writeError);
            if (outcome == Outcome::kDone) {
                reporter_.PictureDone();
                continue;
            }
            capture_.cursor = first_ + index;
            if (outcome == Outcome::kUnwritten)
                return reporter_.Fail(KEL_CANNOT_WRITE, std::string("cannot write ") + FdName() + ": " + std::strerror(writeError),
                                      writeError);
            return reporter_.Fail(KEL_CANNOT_READ,
                                  "can't read " + capture_.name() + " after " + Plural(o_.skip + index, "frame") + ": " +
                                      (readError != 0 ? std::strerror(readError) : "it became shorter"),
                                  readError);
        }
        capture_.cursor = first_ + index;
        if (o_.frames > whole && !capture_.index.fault().empty()) {
            reporter_.Fail(KEL_CANNOT_READ, "can't read " + capture_.name() + " after " + Plural(o_.skip + count_, "frame") +
                                                ": " + capture_.index.fault());
        } else if (o_.frames > whole && capture_.index.trailing() > 0) {
            reporter_.Note("ignored " + std::to_string(capture_.index.trailing()) + " trailing bytes");
        }
    }

    // Wakes everyone waiting and waits for the workers.
    void StopWorkers(KelWorkers* workers, uint64_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readDone_ = true;
            readCount_ = count;
        }
        workReady_.notify_all();
        converted_.notify_all();
        KelWorkersJoin(workers);
    }

    void RunParallel(std::vector<unsigned char> firstFrame, unsigned jobs) {
        // Two frames in flight a worker keep every worker busy while the
        // reader fills the next; memory stays flat in the stream's length.
        const size_t slotCount = 2 * static_cast<size_t>(jobs);
        slots_.resize(slotCount);
        workers_.resize(jobs);
        // Body 0 is the writer of a descriptor, where there is one; the
        // others convert. Where not all of them could start, the frames go
        // one at a time on this thread.
        const int writer = o_.fd >= 0 ? 1 : 0;
        const int bodies = static_cast<int>(jobs) + writer;
        const auto body = [](void* self, int k) {
            auto* conversion = static_cast<Conversion*>(self);
            if (k < conversion->writer_) conversion->WriterLoop();
            else conversion->WorkerLoop(&conversion->workers_[static_cast<size_t>(k - conversion->writer_)]);
        };
        writer_ = writer;
        KelWorkers* workers = nullptr;
        int started = 0;
        if (KelWorkersStart(bodies, body, this, &workers, &started) != KEL_OK) return RunSequential(std::move(firstFrame));
        if (started < bodies) {
            StopWorkers(workers, 0);
            return RunSequential(std::move(firstFrame));
        }
        slots_[0].first = std::move(firstFrame);
        slots_[0].raw = slots_[0].first.data();

        KelCapture::Read result = KelCapture::Read::kFrame;
        uint64_t index = 0;
        for (;;) {
            Slot& slot = slots_[index % slotCount];
            if (index > 0) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    slotFree_.wait(lock, [&] { return slot.state == SlotState::kFree || abort_; });
                    if (abort_) break;
                }
                if (Cancelled()) {
                    reporter_.Fail(KEL_CANCELLED, "cancelled after " + Plural(index, "frame"));
                    abort_ = true;
                    break;
                }
                if (!slot.own) {
                    slot.own.reset(new (std::nothrow) unsigned char[o_.size.RawBytes()]);
                    if (!slot.own) {
                        reporter_.Fail(KEL_NO_MEMORY, "not enough memory for " + o_.size.Text() + " frames with " +
                                                          std::to_string(jobs) + " jobs", ENOMEM);
                        result = KelCapture::Read::kFrame;
                        break;
                    }
                }
                slot.raw = slot.own.get();
                result = capture_.ReadNext(slot.own.get());
                if (result != KelCapture::Read::kFrame) break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.index = index;
                slot.state = SlotState::kFull;
                queue_.push_back(&slot);
            }
            workReady_.notify_one();
            ++index;
            if (index >= o_.frames) break;
        }
        StopWorkers(workers, index);
        if (!abort_) ReportEnd(result, index);
    }

    // By one job, a file's small frames to PPM (PGM) pictures: this thread
    // reads and converts each frame whole while one worker writes the
    // picture before it (one writev a picture), two pictures in flight.
    // Every message comes in the order it would by one thread: the
    // writer's as it writes, the end's once it is done. Where the worker
    // cannot start, one thread does it all.
    void RunAhead(std::vector<unsigned char> raw) {
        slots_.resize(2);
        const auto body = [](void* self, int) { static_cast<Conversion*>(self)->PictureWriterLoop(); };
        KelWorkers* workers = nullptr;
        int started = 0;
        if (KelWorkersStart(1, body, this, &workers, &started) != KEL_OK) return RunSequential(std::move(raw));
        if (started < 1) {
            StopWorkers(workers, 0);
            return RunSequential(std::move(raw));
        }
        KelCapture::Read result = KelCapture::Read::kFrame;
        bool cancelled = false;
        uint64_t index = 0;
        for (;;) {
            Slot& slot = slots_[index % slots_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                slotFree_.wait(lock, [&] { return slot.state == SlotState::kFree; });
            }
            if (!slot.picture) slot.picture.reset(new (std::nothrow) unsigned char[o_.size.PictureBytes()]);
            if (slot.picture) ConvertFrame(o_.size, o_.colour, raw.data(), slot.picture.get());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.index = index;
                slot.state = SlotState::kConverted;
            }
            converted_.notify_one();  // the writer is the only one waiting
            ++index;
            if (index >= o_.frames) break;
            if (Cancelled()) {
                cancelled = true;
                break;
            }
            result = capture_.ReadNext(raw.data());
            if (result != KelCapture::Read::kFrame) break;
        }
        StopWorkers(workers, index);
        if (cancelled) return reporter_.Fail(KEL_CANCELLED, "cancelled after " + Plural(index, "picture"));
        ReportEnd(result, index);
    }

    // RunAhead's writer: the pictures in order, each as ConvertPicture
    // writes one (a picture without memory is reported as not written).
    void PictureWriterLoop() {
        for (uint64_t index = 0;; ++index) {
            Slot& slot = slots_[index % slots_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                converted_.wait(lock, [&] {
                    return (slot.state == SlotState::kConverted && slot.index == index) || (readDone_ && index >= readCount_);
                });
                if (slot.state != SlotState::kConverted || slot.index != index) return;
            }
            const std::string name = o_.names.Format(o_.start + static_cast<int64_t>(index));
            int error = ENOMEM;
            KelWriter* writer = nullptr;
            bool ok = slot.picture && KelWriteDirOpenFile(dir_.get(), name.c_str(), &writer, &error) == KEL_OK;
            if (ok) {
                const KelPiece pieces[] = {{header_.data(), header_.size()}, {slot.picture.get(), o_.size.PictureBytes()}};
                ok = KelWriteAll(KelWriterFd(writer), pieces, 2, &error) == KEL_OK;
                if (ok && o_.written) {
                    writtenFile_.clear();
                    ok = Keep(&writtenFile_, pieces, 2, &error);
                }
                if (ok) ok = KelWriterCommit(writer, &error) == KEL_OK;
                else KelWriterDiscard(writer);
                if (ok && o_.written) o_.written(o_.context, name.c_str(), writtenFile_.data(), writtenFile_.size());
            }
            if (!ok) reporter_.Fail(KEL_CANNOT_WRITE, "cannot write " + prefix_ + name + ": " + std::strerror(error), error);
            else reporter_.PictureDone();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.state = SlotState::kFree;
            }
            slotFree_.notify_one();
        }
    }

    // A file's frames to pictures: every worker reads the frames it takes
    // itself, band by band, so that no worker waits on a reader and the
    // reading is shared out. The frames are those the file holds at the
    // start; one job runs in the calling thread.
    void RunReading() {
        first_ = capture_.cursor;
        const uint64_t whole = capture_.FramesFrom(first_);
        count_ = std::min<uint64_t>(whole, o_.frames);
        stop_ = count_;
        const unsigned jobs = static_cast<unsigned>(std::min<uint64_t>(o_.jobs, count_));
        workers_.resize(std::max(1u, jobs));
        KelWorkers* workers = nullptr;
        if (jobs > 1) {
            const auto body = [](void* self, int k) {
                auto* conversion = static_cast<Conversion*>(self);
                conversion->ReadingWorkerLoop(&conversion->workers_[static_cast<size_t>(k + 1)]);
            };
            int started = 0;
            if (KelWorkersStart(static_cast<int>(jobs) - 1, body, this, &workers, &started) != KEL_OK) workers = nullptr;
        }
        ReadingWorkerLoop(&workers_[0]);
        KelWorkersJoin(workers);
        capture_.cursor = first_ + std::min<uint64_t>(stop_, count_);
        const std::string& name = capture_.name();
        if (cancelledAt_ < count_) {
            reporter_.Fail(KEL_CANCELLED, "cancelled after " + Plural(reporter_.done(), "picture"));
        } else if (stop_ < count_) {
            reporter_.Fail(readErrno_ == ENOMEM ? KEL_NO_MEMORY : KEL_CANNOT_READ,
                           "can't read " + name + " after " + Plural(o_.skip + stop_, "frame") + ": " +
                                                (readErrno_ != 0 ? std::strerror(readErrno_) : "it became shorter"),
                           readErrno_);
        } else if (o_.frames > whole && !capture_.index.fault().empty()) {
            reporter_.Fail(KEL_CANNOT_READ, "can't read " + name + " after " + Plural(o_.skip + count_, "frame") + ": " +
                                                capture_.index.fault());
        } else if (o_.frames > whole && capture_.index.trailing() > 0) {
            reporter_.Note("ignored " + std::to_string(capture_.index.trailing()) + " trailing bytes");
        }
    }

    void ReadingWorkerLoop(Worker* worker) {
        if (!worker->bands) worker->bands.reset(new (std::nothrow) BandReader(o_.size, BandMargin(o_.size, o_.colour)));
        for (;;) {
            const uint64_t index = next_++;
            if (index >= stop_) return;
            if (Cancelled()) {
                std::lock_guard<std::mutex> lock(mutex_);
                cancelledAt_ = std::min<uint64_t>(cancelledAt_, index);
                if (index < stop_) stop_ = index;
                return;
            }
            const uint64_t offset = capture_.index.Offset(first_ + index);
            int error = ENOMEM;
            const auto load = [&](int row, int rows, Band* band) {
                return worker->bands && worker->bands->Read(capture_.reader, offset, row, rows, band, &error);
            };
            if (ConvertPicture(index, worker, load) == Outcome::kUnread) {
                // The frames from here on are not converted; the first such
                // frame is reported.
                std::lock_guard<std::mutex> lock(mutex_);
                if (index < stop_) {
                    stop_ = index;
                    readErrno_ = error;
                }
                return;
            }
        }
    }

    void WorkerLoop(Worker* worker) {
        for (;;) {
            Slot* slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workReady_.wait(lock, [&] { return !queue_.empty() || readDone_; });
                if (queue_.empty()) return;
                slot = queue_.front();
                queue_.pop_front();
            }
            if (o_.fd >= 0) {
                if (!slot->picture) slot->picture.reset(new (std::nothrow) unsigned char[o_.size.PictureBytes()]);
                if (!abort_ && slot->picture) {
                    ConvertFrame(o_.size, o_.colour, slot->raw, slot->picture.get());
                    if (o_.size.depth == 16) SamplesToBigEndian(slot->picture.get(), o_.size.PictureBytes());
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    slot->state = SlotState::kConverted;
                }
                converted_.notify_one();  // the writer is the only one waiting
            } else {
                ConvertPicture(slot->index, worker, BandsOf(slot->raw));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    slot->state = SlotState::kFree;
                }
                slotFree_.notify_one();  // the reader is the only one waiting
            }
        }
    }

    void WriterLoop() {
        for (uint64_t index = 0;; ++index) {
            Slot& slot = slots_[index % slots_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                converted_.wait(lock, [&] {
                    return (slot.state == SlotState::kConverted && slot.index == index) || (readDone_ && index >= readCount_);
                });
                if (slot.state != SlotState::kConverted || slot.index != index) return;
            }
            bool ok = false;
            if (!abort_) {
                int error = ENOMEM;
                const KelPiece pieces[] = {{header_.data(), header_.size()}, {slot.picture.get(), o_.size.PictureBytes()}};
                ok = slot.picture && KelWriteAll(o_.fd, pieces, 2, &error) == KEL_OK;
                if (ok) reporter_.PictureDone();
                else reporter_.Fail(KEL_CANNOT_WRITE, std::string("cannot write ") + FdName() + ": " + std::strerror(error), error);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.state = SlotState::kFree;
                if (!ok) abort_ = true;
            }
            slotFree_.notify_one();
        }
    }

    const Plan& o_;
    KelCapture& capture_;
    Reporter& reporter_;
    const int bandRows_;
    std::string header_;
    struct CloseDir {
        void operator()(KelWriteDir* dir) const { KelWriteDirClose(dir); }
    };
    std::unique_ptr<KelWriteDir, CloseDir> dir_;  // null for a descriptor
    std::string prefix_;                          // what picture names are shown with: "" or "DIR/"
    uint64_t expected_ = 0;  // the frames a file held at the start
    std::vector<Worker> workers_;
    int writer_ = 0;

    std::vector<Slot> slots_;
    std::mutex mutex_;
    // One condition a waiter, so that a change wakes only who needs it:
    // workers wait for work, the reader for a free slot, the writer (of a
    // descriptor) for the next converted frame.
    std::condition_variable workReady_, slotFree_, converted_;
    std::deque<Slot*> queue_;
    std::vector<unsigned char> writtenFile_;  // RunAhead's picture being written, for Plan::written
    bool readDone_ = false;
    uint64_t readCount_ = 0;
    std::atomic<bool> abort_{false};

    // Workers reading their own frames: the capture's frame the first
    // picture is of, the frames to convert, the next to take, where to stop
    // (before the first frame that could not be read) and why.
    uint64_t first_ = 0;
    uint64_t count_ = 0;
    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> stop_{0};
    int readErrno_ = 0;
    uint64_t cancelledAt_ = UINT64_MAX;
};

// The options checked into `plan`; KEL_OK or the status with the reason.
KelStatus MakePlan(const KelCapture& capture, const KelConvertOptions& options, Plan* plan, std::string* reason) {
    plan->size = capture.frame();
    if (!SettlePictures(capture.source.tags, options.colour, &plan->size, &plan->colour, reason)) return KEL_BAD_ARGUMENT;
    if (options.colour.range != nullptr && plan->colour.matrix == lumbrook::yuv::Matrix::kExact) {
        *reason = "a range goes with a standard matrix (bt601, bt709 or bt2020); the exact formula has none";
        return KEL_BAD_ARGUMENT;
    }
    if (options.frames == 0) {
        *reason = "no frames asked for";
        return KEL_BAD_ARGUMENT;
    }
    if (options.start < 0 || options.start > INT64_MAX / 2 || options.skip > INT64_MAX / 2) {
        *reason = "the first number and the frames to pass over must be from 0 to 2^62";
        return KEL_BAD_ARGUMENT;
    }
    if (options.pngLevel < 0 || options.pngLevel > 9) {
        *reason = "the PNG level must be from 0 to 9, not " + std::to_string(options.pngLevel);
        return KEL_BAD_ARGUMENT;
    }
    if (options.jpegQuality < 1 || options.jpegQuality > 100) {
        *reason = "the JPEG quality must be from 1 to 100, not " + std::to_string(options.jpegQuality);
        return KEL_BAD_ARGUMENT;
    }
    if (options.jobs < 0 || options.jobs > KEL_MOST_JOBS || options.bandRows < 0) {
        *reason = "the jobs must be from 0 to " + std::to_string(KEL_MOST_JOBS) + " and the band rows 0 or more";
        return KEL_BAD_ARGUMENT;
    }
    plan->start = options.start;
    plan->skip = options.skip;
    plan->frames = options.frames;
    plan->pngLevel = options.pngLevel;
    plan->jpegQuality = options.jpegQuality;
    plan->jobs = static_cast<unsigned>(options.jobs > 0 ? options.jobs : KelDefaultJobs());
    plan->writeFlags = options.writeFlags;
    plan->bandRows = options.bandRows;
    plan->fd = options.outputFd;
    plan->written = options.written;
    plan->context = options.context;
    if (plan->fd >= 0) {
        if (options.format != KEL_FORMAT_UNKNOWN && options.format != KEL_FORMAT_PNM &&
            options.format != (plan->size.Channels() == 1 ? KEL_FORMAT_PGM : KEL_FORMAT_PPM)) {
            *reason = "a descriptor takes one PPM (PGM) stream, not PNG or JPEG pictures";
            return KEL_BAD_ARGUMENT;
        }
        if (plan->written != nullptr) {
            *reason = "the bytes of each picture are handed over for picture files, not for a descriptor's stream";
            return KEL_BAD_ARGUMENT;
        }
        return KEL_OK;
    }
    if (!SettleNames(plan->size, options.name, options.format, &plan->names, &plan->format, reason)) return KEL_BAD_ARGUMENT;
    // A bare conversion of precision 0 (%.0d) gives picture 0 no name.
    if (plan->start == 0 && plan->names.Format(0).empty()) {
        *reason = std::string("the name pattern '") + options.name + "' gives picture 0 no name";
        return KEL_BAD_ARGUMENT;
    }
    if (plan->written != nullptr && plan->format != Format::kPnm) {
        *reason = "the bytes of each picture are handed over for PPM and PGM pictures, not PNG or JPEG (the "
                  "encoder writes those itself)";
        return KEL_BAD_ARGUMENT;
    }
    if ((plan->format == Format::kPng && !HavePng()) || (plan->format == Format::kJpeg && !HaveJpeg())) {
        *reason = plan->format == Format::kPng ? "this library writes no PNG (built without libspng)"
                                               : "this library writes no JPEG (built without libjpeg)";
        return KEL_NOT_BUILT;
    }
    if (plan->format == Format::kJpeg && plan->size.depth == 16) {
        *reason = "JPEG holds 8-bit samples, not 16-bit pictures (write PPM, PGM or PNG, or 8-bit pictures)";
        return KEL_BAD_ARGUMENT;
    }
    if (plan->format == Format::kJpeg && (plan->size.width > kJpegSideLimit || plan->size.height > kJpegSideLimit)) {
        *reason = "JPEG pictures are at most " + std::to_string(kJpegSideLimit) + " pixels a side, not " +
                  plan->size.Text();
        return KEL_TOO_LARGE;
    }
    plan->directory = options.directory != nullptr ? options.directory : ".";
    struct stat st;
    if (plan->directory.empty() || ::stat(plan->directory.c_str(), &st) != 0) {
        *reason = "the output directory '" + plan->directory + "' " +
                  (plan->directory.empty() ? "is empty" : std::string("can't be used: ") + std::strerror(errno));
        return KEL_BAD_ARGUMENT;
    }
    if (!S_ISDIR(st.st_mode)) {
        *reason = "the output '" + plan->directory + "' is not a directory";
        return KEL_BAD_ARGUMENT;
    }
    // The first name and the last, the longest (where the frames are
    // known), fit the folder's names, so that a name too long is said once,
    // before anything is written.
    const long nameMax = ::pathconf(plan->directory.c_str(), _PC_NAME_MAX);
    if (nameMax > 0) {
        const uint64_t count = std::min(plan->frames, capture.FramesFrom(plan->skip));
        const int64_t last = count > 0 && count != UINT64_MAX ? plan->start + static_cast<int64_t>(count - 1) : plan->start;
        for (const int64_t number : {plan->start, last}) {
            const std::string name = plan->names.Format(number);
            if (name.size() <= static_cast<size_t>(nameMax)) continue;
            *reason = "the picture name '" + Printable(name) + "' is " + std::to_string(name.size()) +
                      " bytes long, more than the " + std::to_string(nameMax) + " a name may have in the folder " + plan->directory;
            return KEL_BAD_ARGUMENT;
        }
    }
    return KEL_OK;
}

KelStatus Convert(KelCapture* capture, const KelConvertOptions& options, uint64_t* written, KelCaptureReport* report) {
    Plan plan;
    std::string reason;
    if (const KelStatus status = MakePlan(*capture, options, &plan, &reason)) return Failed(report, status, reason);
    const std::string& name = capture->name();
    const FrameSize& size = plan.size;
    const size_t frameBytes = size.RawBytes();
    const auto tooShort = [&](uint64_t bytes) {
        return Failed(report, KEL_SHORT_RASTER,
                      name + " holds " + std::to_string(bytes) + " bytes, less than one " + size.Text() + " frame (" +
                          std::to_string(frameBytes) + " bytes)");
    };
    const auto nothingAfterSkip = [&](uint64_t frames) {
        return Failed(report, KEL_SHORT_RASTER,
                      name + " holds " + Plural(frames, "frame") + " of " + size.Text() + "; passing over " +
                          std::to_string(plan.skip) + " leaves none");
    };
    // A file is checked before anything is allocated.
    if (capture->seekable()) {
        const uint64_t whole = capture->index.frames();
        if (whole == 0 && capture->index.fault().empty()) return tooShort(capture->index.trailing());
        if (whole <= plan.skip && capture->index.fault().empty()) return nothingAfterSkip(whole);
        if (whole <= plan.skip)
            return Failed(report, KEL_CANNOT_READ,
                          "can't read " + name + " after " + Plural(whole, "frame") + ": " + capture->index.fault());
    }
    uint64_t passed = 0;
    switch (capture->SeekTo(plan.skip, &passed)) {
        case KelCapture::Read::kFrame:
            break;
        case KelCapture::Read::kEnd:
            return passed == 0 ? tooShort(capture->trailing()) : nothingAfterSkip(passed);
        case KelCapture::Read::kError:
            return Failed(report, capture->fault.find("passed already") != std::string::npos ? KEL_BAD_ARGUMENT : KEL_CANNOT_READ,
                          "can't read " + name + " after " + Plural(passed, "frame") + ": " + capture->fault,
                          capture->error());
    }

    Reporter reporter(options.message, options.progress, options.context);
    // The first frame grows its buffer as the bytes arrive, so that a large
    // size over a short pipe allocates little. A file's frames are read
    // where they lie, band by band.
    std::vector<unsigned char> first;
    // A pipe's frames to a descriptor by one job go through a room of one
    // frame; where none can be reserved (an address-space limit), as to
    // pictures.
    FrameRoom room;
    const bool inRoom = Conversion::FramesInRoom(plan, *capture) && room.Reserve(frameBytes);
    if (!Conversion::WorkersRead(plan, *capture)) {
        switch (inRoom ? capture->ReadNext(room.data()) : capture->ReadNextGrowing(&first)) {
            case KelCapture::Read::kFrame:
                break;
            case KelCapture::Read::kEnd:
                return plan.skip == 0 ? tooShort(capture->trailing()) : nothingAfterSkip(plan.skip);
            case KelCapture::Read::kError:
                return Failed(report, KEL_CANNOT_READ, "can't read " + name + ": " + capture->fault, capture->error());
        }
    }
    Conversion conversion(plan, capture, &reporter);
    if (conversion.OpenOutput()) {
        if (inRoom) conversion.RunRoom(room);
        else conversion.Run(std::move(first));
    }
    if (written != nullptr) *written = reporter.done();
    return reporter.Settle(report);
}

}  // namespace

}  // namespace kelcapture_internal

KelStatus KelCaptureConvert(KelCapture* capture, const KelConvertOptions* options, uint64_t* written,
                            KelCaptureReport* report) try {
    if (written != nullptr) *written = 0;
    if (capture == nullptr || options == nullptr)
        return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT, "a null capture or options");
    if (options->structSize < sizeof(size_t) || options->structSize > sizeof(KelConvertOptions))
        return kelcapture_internal::Failed(report, KEL_BAD_STRUCT_SIZE, "options of a size this library cannot read");
    KelConvertOptions given = KelDefaultConvertOptions();
    std::memcpy(&given, options, std::min(options->structSize, sizeof given));
    if (capture->cancel.load(std::memory_order_relaxed)) return kelcapture_internal::Failed(report, KEL_CANCELLED, "cancelled");
    try {
        return kelcapture_internal::Convert(capture, given, written, report);
    } catch (const std::bad_alloc&) {
        return kelcapture_internal::Failed(report, KEL_NO_MEMORY,
                               "not enough memory for " + capture->frame().Text() + " frames", ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}

KelStatus KelCapturePictureName(const KelCapture* capture, const char* pattern, KelFormat format, int64_t number,
                                char* name, size_t size, KelCaptureReport* report) try {
    if (name == nullptr || size == 0 || (capture == nullptr && pattern == nullptr))
        return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT, "a null name, or neither a capture nor a pattern");
    try {
        kelcapture_internal::NamePattern names;
        std::string reason;
        if (capture != nullptr) {
            kelcapture_internal::Format chosen;
            if (!kelcapture_internal::SettleNames(capture->frame(), pattern, format, &names, &chosen, &reason))
                return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT, reason);
        } else if (!names.Parse(pattern, &reason)) {
            return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT, reason);
        }
        const std::string text = names.Format(number);
        if (text.empty())
            return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT,
                                               "the name pattern gives picture " + std::to_string(number) + " no name");
        if (text.size() >= size) return kelcapture_internal::Failed(report, KEL_BAD_ARGUMENT, "the name '" + text + "' does not fit");
        std::memcpy(name, text.c_str(), text.size() + 1);
        return KEL_OK;
    } catch (const std::bad_alloc&) {
        return kelcapture_internal::Failed(report, KEL_NO_MEMORY, std::strerror(ENOMEM), ENOMEM);
    }
} catch (...) {
    return kelcapture_internal::Caught(report);
}
