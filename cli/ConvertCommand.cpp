#include "ConvertCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <kelimage/KelWrite.h>

#include "FrameConvert.h"
#include "NamePattern.h"
#include "OptionParser.h"
#include "PngPicture.h"
#include "Progress.h"
#include "StreamFormat.h"
#include "StreamReader.h"
#include "StreamSource.h"

namespace streams {

const char* const kConvertUsage = "convert [OPTIONS] STREAM";

const char* const kConvertHelp =
    "Converts every whole frame of STREAM ('-' for standard input) to a picture, one a frame,\n"
    "numbered in stream order: RGB by the converter's formula or a standard matrix, or grey\n"
    "(PGM) for gray. STREAM is raw frames or YUV4MPEG2 (told by its first bytes; its header\n"
    "gives the size, the rate and the layout). Containers and pictures are refused.\n"
    "\n"
    "  -s, --size WxH        frame size in pixels (default: from the name, cap_1280x720.yuv,\n"
    "                        else 320x240); packed 4:2:2 needs an even width\n"
    "      --layout L        the frames' layout, ffmpeg's name (default: from the name, else\n"
    "                        uyvy422): uyvy422 (uyvy, y422), yuyv422 (yuyv, yuy2), yvyu422,\n"
    "                        yuv420p (i420, iyuv), nv12, nv21, yuv422p, nv16, yuv444p, gray (y8, grey)\n"
    "      --matrix M        exact (the converter's formula, default), bt601, bt709 or bt2020,\n"
    "                        each correctly rounded\n"
    "      --range R         limited (default) or full: the code values' range, with a standard\n"
    "                        matrix only\n"
    "  -o, --output DIR      directory for the pictures, which must exist (default: here);\n"
    "                        '-' writes the pictures to standard output as one PPM (PGM) stream\n"
    "      --name PATTERN    picture names, one integer conversion (default rgb_%4.4d.ppm,\n"
    "                        rgb_%4.4d.pgm for gray, .png with --format png, .jpg with\n"
    "                        --format jpeg); the extension picks the format\n"
    "      --start N         number of the first picture (default 1)\n"
    "      --skip N          frames to pass over first (default 0)\n"
    "      --frames N        at most N pictures (default: the whole stream)\n"
    "      --format F        ppm, pgm (gray), png or jpeg (default: from the name's extension)\n"
    "      --png-level N     zlib level of PNG pictures, 0 (fastest) to 9 (smallest), default 1\n"
    "      --quality N       quality of JPEG pictures, 1 to 100 (default 90: 4:4:4; below 90\n"
    "                        4:2:0); JPEG only\n"
    "  -j, --jobs N          frames converted and written at once (default: the cores; 1 is\n"
    "                        sequential); the stream is read by one reader in order\n"
    "      --sync            each picture on disk (fsync) before it is named\n"
    "      --progress        show progress on standard error even when it is not a terminal\n"
    "  -q, --quiet           no progress, and no notes about the size\n"
    "\n"
    "Every pixel takes the chroma sample of its block, with no interpolation (see kelimage(1)).\n"
    "A trailing partial frame is reported and left out. No picture is under its name before\n"
    "it is complete, and an interrupted run leaves no temporary file. Exit codes: 0 done, 1 a\n"
    "picture could not be written or the stream could not be read (the other pictures are\n"
    "still written), 2 a usage error or a stream that is not frames (nothing written).";

const std::vector<KnownOption> kConvertOptions = {
    {'s', "size", true},     {'\0', "layout", true},    {'o', "output", true}, {'\0', "name", true},
    {'\0', "start", true},   {'\0', "skip", true},      {'\0', "frames", true}, {'\0', "format", true},
    {'\0', "png-level", true}, {'j', "jobs", true},     {'\0', "progress", false}, {'q', "quiet", false},
    {'\0', "sync", false},    {'\0', "matrix", true},    {'\0', "range", true},  {'\0', "quality", true},
};

namespace {

constexpr int kFailed = 1;

enum class Format { kPnm, kPng, kJpeg };

struct Options {
    SourceRequest request;
    FrameSize size;  // as settled by OpenSource
    Colour colour;
    bool rangeGiven = false;
    std::string pattern, formatName;  // as given
    std::string stream;
    std::string outDir = ".";
    bool toStdout = false;
    NamePattern names;
    int64_t start = 1;
    uint64_t skip = 0;
    uint64_t frames = UINT64_MAX;
    Format format = Format::kPnm;
    int pngLevel = KelDefaultEncodeOptions().pngLevel;
    int jpegQuality = KelDefaultEncodeOptions().jpegQuality;
    bool qualityGiven = false;
    unsigned jobs = 1;
    bool progressForced = false, quiet = false;
    bool sync = false;
    int bandRows = 0;  // rows a band; 0: as fits the cache
};

// Parses and checks everything a user can get wrong before the stream is
// opened; 0 or the usage exit code, the message printed.
int ParseConvertOptions(const CommandLine& line, Options* o) {
    const std::vector<ParsedOption>& options = line.options;
    const std::vector<std::string>& operands = line.operands;
    std::string error;
    std::string& format = o->formatName;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    o->jobs = cores;
    for (const auto& opt : options) {
        const std::string& v = opt.value;
        uint64_t n = 0;
        if (opt.name == "size") {
            if (!ParseFrameSize(v, &o->request.frame, &error)) return UsageError(error);
            o->request.sizeGiven = true;
        } else if (opt.name == "layout") {
            if (!ParseLayout(v, &o->request.frame.layout)) return UsageError("--layout must be one of " + LayoutList() + "; not '" + v + "'");
            o->request.layoutGiven = true;
        } else if (opt.name == "matrix") {
            if (!lumbrook::yuv::ParseMatrix(v, &o->colour.matrix)) return UsageError("--matrix must be exact, bt601, bt709 or bt2020, not '" + v + "'");
        } else if (opt.name == "range") {
            if (!lumbrook::yuv::ParseRange(v, &o->colour.range)) return UsageError("--range must be limited or full, not '" + v + "'");
            o->rangeGiven = true;
        } else if (opt.name == "output") {
            o->toStdout = v == "-";
            o->outDir = v;
        } else if (opt.name == "name") {
            o->pattern = v;
        } else if (opt.name == "start") {
            if (!ParseCount(v, 0, INT64_MAX / 2, &n)) return UsageError("--start must be a whole number of 0 or more, not '" + v + "'");
            o->start = static_cast<int64_t>(n);
        } else if (opt.name == "skip") {
            if (!ParseCount(v, 0, INT64_MAX / 2, &o->skip)) return UsageError("--skip must be a whole number of 0 or more, not '" + v + "'");
        } else if (opt.name == "frames") {
            if (!ParseCount(v, 1, INT64_MAX / 2, &o->frames)) return UsageError("--frames must be a whole number of at least 1, not '" + v + "'");
        } else if (opt.name == "format") {
            if (v != "ppm" && v != "pgm" && v != "png" && v != "jpeg" && v != "jpg")
                return UsageError("--format must be ppm, pgm, png or jpeg, not '" + v + "'");
            format = v == "jpg" ? "jpeg" : v;
        } else if (opt.name == "png-level") {
            if (!ParseCount(v, 0, 9, &n)) return UsageError("--png-level must be a whole number from 0 to 9, not '" + v + "'");
            o->pngLevel = static_cast<int>(n);
        } else if (opt.name == "quality") {
            if (!ParseCount(v, 1, 100, &n)) return UsageError("--quality must be a whole number from 1 to 100, not '" + v + "'");
            o->jpegQuality = static_cast<int>(n);
            o->qualityGiven = true;
        } else if (opt.name == "jobs") {
            if (!ParseCount(v, 1, 1024, &n)) return UsageError("--jobs must be a whole number from 1 to 1024, not '" + v + "'");
            o->jobs = static_cast<unsigned>(n);
        } else if (opt.name == "progress") {
            o->progressForced = true;
        } else if (opt.name == "quiet") {
            o->quiet = true;
        } else if (opt.name == "sync") {
            o->sync = true;
        }
    }
    if (operands.empty()) return UsageError("convert needs a STREAM ('-' for standard input)");
    if (operands.size() > 1) return UsageError("convert takes one STREAM, not " + std::to_string(operands.size()) + " ('" + operands[1] + "' ...)");
    o->stream = operands[0];
    o->request.path = o->stream;
    o->request.quiet = o->quiet;
    if (o->rangeGiven && o->colour.matrix == lumbrook::yuv::Matrix::kExact)
        return UsageError("--range goes with a standard matrix (--matrix bt601, bt709 or bt2020); the exact formula has none");

    if (o->toStdout) {
        if (format == "png") return UsageError("-o - writes a PPM stream; PNG pictures go to files (-o DIR)");
        if (format == "jpeg") return UsageError("-o - writes a PPM stream; JPEG pictures go to files (-o DIR)");
        if (o->qualityGiven) return UsageError("--quality is for JPEG pictures; -o - writes a PPM stream");
        if (!o->pattern.empty()) return UsageError("--name has no use with -o - (the pictures go to standard output)");
        if (::isatty(STDOUT_FILENO) == 1) return UsageError("standard output is a terminal; redirect it, or give -o DIR");
        return 0;
    }
    if (!o->pattern.empty() && !o->names.Parse(o->pattern, &error)) return UsageError(error);
    if ((format == "png" || (format.empty() && o->names.Extension() == "png")) && !HavePng())
        return UsageError("this kelimage writes no PNG (built without libspng)");
    const std::string named = o->names.Extension();
    if ((format == "jpeg" || (format.empty() && (named == "jpg" || named == "jpeg"))) && !HaveJpeg())
        return UsageError("this kelimage writes no JPEG (built without libturbojpeg)");
    struct stat st;
    if (o->outDir.empty() || ::stat(o->outDir.c_str(), &st) != 0) {
        return UsageError("the output directory '" + o->outDir + "' " + (o->outDir.empty() ? "is empty" : std::string("can't be used: ") + std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return UsageError("the output '" + o->outDir + "' is not a directory");
    return 0;
}

// The picture format and names once the layout is known: PPM, PNG or JPEG
// of RGB, PGM, PNG or JPEG of grey for gray. 0 or the usage exit code.
int SettleOutput(Options* o) {
    const bool grey = o->size.Channels() == 1;
    const char* const netpbm = grey ? "pgm" : "ppm";
    std::string& format = o->formatName;
    if (!format.empty() && format != "png" && format != "jpeg" && format != netpbm)
        return UsageError(std::string("--format ") + format + " can't hold " + LayoutName(o->size.layout) + " frames' pictures; give --format " +
                          netpbm + ", png or jpeg");
    if (o->toStdout) {
        o->format = Format::kPnm;
        return 0;
    }
    std::string error;
    if (o->pattern.empty()) {
        o->pattern = std::string("rgb_%4.4d.") + (format == "png" ? "png" : format == "jpeg" ? "jpg" : netpbm);
        if (!o->names.Parse(o->pattern, &error)) return UsageError(error);
    }
    const std::string extension = o->names.Extension();
    if (format.empty()) {
        if (extension == (grey ? "ppm" : "pgm"))
            return UsageError(std::string(grey ? "gray frames give grey pictures" : "these frames give colour pictures") +
                              "; end the name '" + o->pattern + "' in ." + netpbm + " or .png");
        if (extension != netpbm && extension != "png" && extension != "jpg" && extension != "jpeg")
            return UsageError("can't tell the format from the name '" + o->pattern + "'; end it in ." + netpbm +
                              ", .png or .jpg, or give --format");
        format = extension == "jpg" ? "jpeg" : extension;
    }
    o->format = format == "png" ? Format::kPng : format == "jpeg" ? Format::kJpeg : Format::kPnm;
    if (o->qualityGiven && o->format != Format::kJpeg)
        return UsageError("--quality is for JPEG pictures; these are " + std::string(format == "png" ? "PNG" : "PNM"));
    return 0;
}

// A stream that holds less than one frame, or no frame after --skip.
int TooShort(const StreamReader& reader, const Options& o, uint64_t bytes) {
    std::fprintf(stderr, "kelimage: %s holds %llu bytes, less than one %s frame (%zu bytes)\n", reader.name().c_str(),
                 static_cast<unsigned long long>(bytes), o.size.Text().c_str(), o.size.RawBytes());
    return kFailed;
}

int NothingAfterSkip(const StreamReader& reader, const Options& o, uint64_t frames) {
    std::fprintf(stderr, "kelimage: %s holds %s of %s; --skip %llu leaves none\n", reader.name().c_str(),
                 Plural(frames, "frame").c_str(), o.size.Text().c_str(), static_cast<unsigned long long>(o.skip));
    return kFailed;
}

// The conversion itself. Every frame is converted band by band of rows,
// each band written (PPM) or encoded (PNG) as soon as it is converted, so
// that no picture is held whole (but a JPEG's, or one bound for standard
// output from several workers). A file of raw frames to pictures: `jobs`
// workers each take a frame, read its bands themselves (pread) and write
// its picture. Otherwise
// one reader (the calling thread) reads whole frames in order and hands
// them out, and for standard output one writer puts the pictures out in
// stream order. Every buffer is allocated by the thread that uses it first,
// and never filled but with its bytes.
class Conversion {
public:
    Conversion(const Options& options, const Source& source, StreamReader* reader, Progress* progress)
        : o_(options), source_(source), reader_(*reader), progress_(*progress), bandRows_(BandRows(o_.size, o_.bandRows)) {
        char header[64];
        std::snprintf(header, sizeof header, "%s\n%d %d\n255\n", o_.size.Channels() == 1 ? "P5" : "P6", o_.size.width,
                      o_.size.height);
        header_ = header;
        if (!o_.toStdout) {
            const std::string& dir = o_.outDir;
            if (dir != ".") prefix_ = dir.back() == '/' ? dir : dir + "/";
            KelWriteDir* opened = nullptr;
            if (KelWriteDirOpen(dir.c_str(), o_.sync ? KEL_WRITE_SYNC : KEL_WRITE_DEFAULT, &opened, nullptr) != KEL_OK)
                throw std::bad_alloc();
            dir_.reset(opened);
        }
    }

    // Whether the workers read the frames themselves: a file of raw frames,
    // to pictures. Then Run takes no first frame.
    static bool WorkersRead(const Options& o, const StreamReader& reader) { return reader.seekable() && !o.toStdout; }

    // Converts the frames from the reader's position, `firstFrame` read
    // already unless WorkersRead; the exit code.
    int Run(std::vector<unsigned char> firstFrame) {
        if (WorkersRead(o_, reader_)) return RunReading();
        if (reader_.seekable()) expected_ = std::min<uint64_t>(o_.frames, 1 + reader_.remaining() / o_.size.RawBytes());
        const unsigned jobs = ParallelJobs();
        if (jobs == 1) return RunSequential(std::move(firstFrame));
        return RunParallel(std::move(firstFrame), jobs);
    }

private:
    // The frames in flight to standard output, each a raw frame and a whole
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
    unsigned ParallelJobs() const {
        uint64_t jobs = std::min<uint64_t>(o_.jobs, o_.frames);
        if (o_.toStdout) {
            const uint64_t slot = o_.size.RawBytes() + o_.size.PictureBytes();
            jobs = std::min<uint64_t>(jobs, std::max<uint64_t>(1, kStdoutInFlightBytes / (2 * slot)));
        } else {
            jobs = std::min<uint64_t>(jobs, std::max<uint64_t>(2, kPipeInFlightBytes / (2 * o_.size.RawBytes())));
        }
        return static_cast<unsigned>(std::max<uint64_t>(1, jobs));
    }

    // A worker's own buffers, made on first use.
    struct Worker {
        std::unique_ptr<unsigned char[]> out;  // a band's picture rows, or a whole JPEG picture
        size_t outBytes = 0;
        std::unique_ptr<BandReader> bands;
        EncodedPng jpeg;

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
        std::unique_ptr<unsigned char[]> picture;  // for standard output: made by the worker converting
        const unsigned char* raw = nullptr;
        uint64_t index = 0;
        SlotState state = SlotState::kFree;
    };

    // How a picture's frame went: done (written, or its failure reported),
    // its rows not to be had, not written, or no memory for a band.
    enum class Outcome { kDone, kUnread, kUnwritten, kNoMemory };

    void Fail(const std::string& message) {
        failed_ = true;
        progress_.Message(message);
    }

    size_t RowBytes() const { return static_cast<size_t>(o_.size.width) * static_cast<size_t>(o_.size.Channels()); }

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
    template <class Load>
    Outcome WriteBands(int fd, Worker* worker, const Load& load, int* error) {
        bool first = true;
        const Outcome outcome = EachBand(worker, load, [&](const unsigned char* rows, int count) {
            const KelPiece pieces[] = {{header_.data(), header_.size()}, {rows, RowBytes() * static_cast<size_t>(count)}};
            const bool ok = KelWriteAll(fd, first ? pieces : pieces + 1, first ? 2 : 1, error) == KEL_OK;
            first = false;
            return ok;
        });
        if (outcome != Outcome::kNoMemory) return outcome;
        *error = ENOMEM;
        return Outcome::kUnwritten;
    }

    // A frame's PNG to `fd`, each band into the row encoder as it is
    // converted. kUnwritten with the encoder's reason in *reason.
    template <class Load>
    Outcome EncodeBands(int fd, Worker* worker, const Load& load, std::string* reason) {
        KelEncodeOptions options = KelDefaultEncodeOptions();
        options.pngLevel = o_.pngLevel;
        KelRowEncoder* encoder = nullptr;
        KelPictureInfo report;
        if (KelRowEncoderBegin(KEL_FORMAT_PNG, o_.size.Channels() == 1 ? KEL_GREY : KEL_COLOUR, o_.size.width,
                               o_.size.height, &options, fd, &encoder, &report) != KEL_OK) {
            *reason = report.reason;
            return Outcome::kUnwritten;
        }
        const Outcome outcome = EachBand(worker, load, [&](const unsigned char* rows, int count) {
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
        bool ok = true;
        if (o_.format == Format::kJpeg) {
            // TurboJPEG compresses a whole picture from one buffer, so JPEG
            // alone gathers the bands into the frame's picture first; PPM and
            // PNG are written band by band.
            unsigned char* picture = worker->Out(o_.size.PictureBytes());
            ok = picture != nullptr;
            error = ok ? 0 : ENOMEM;
            for (int row = 0; ok && row < o_.size.height; row += bandRows_) {
                Band band;
                const int rows = std::min(bandRows_, o_.size.height - row);
                if (!load(row, rows, &band)) return Outcome::kUnread;
                ConvertBand(o_.size, o_.colour, band, rows, picture + RowBytes() * static_cast<size_t>(row));
            }
            const KelKind kind = o_.size.Channels() == 1 ? KEL_GREY : KEL_COLOUR;
            ok = ok && EncodeJpeg(picture, o_.size.width, o_.size.height, kind, o_.jpegQuality, &worker->jpeg, &reason);
            if (ok) {
                const KelPiece pieces[] = {{worker->jpeg.bytes, worker->jpeg.size}};
                ok = KelWriteDirFile(dir_.get(), name.c_str(), pieces, 1, &error) == KEL_OK;
            }
        } else {
            KelWriter* writer = nullptr;
            ok = KelWriteDirOpenFile(dir_.get(), name.c_str(), &writer, &error) == KEL_OK;
            Outcome outcome = Outcome::kUnwritten;
            if (ok && o_.format == Format::kPng) outcome = EncodeBands(KelWriterFd(writer), worker, load, &reason);
            else if (ok) outcome = WriteBands(KelWriterFd(writer), worker, load, &error);
            if (outcome == Outcome::kDone) {
                ok = KelWriterCommit(writer, &error) == KEL_OK;
            } else {
                KelWriterDiscard(writer);
                if (outcome == Outcome::kUnread) return outcome;
                ok = false;
            }
        }
        if (!ok) Fail("cannot write " + prefix_ + name + ": " + (reason.empty() ? std::strerror(error) : reason));
        progress_.FrameDone();
        return Outcome::kDone;
    }

    // The bands of a frame held whole in memory.
    auto BandsOf(const unsigned char* raw) const {
        return [this, raw](int row, int, Band* band) { return BandOfFrame(o_.size, raw, row, band); };
    }

    bool ToStdout(Worker* worker, const unsigned char* raw) {
        int error = 0;
        if (WriteBands(STDOUT_FILENO, worker, BandsOf(raw), &error) == Outcome::kDone) {
            progress_.FrameDone();
            return true;
        }
        Fail(std::string("cannot write standard output: ") + std::strerror(error));
        return false;
    }

    // After the reader stopped with `result`, reports why; `read` frames
    // were read.
    void ReportEnd(StreamReader::Result result, uint64_t read) {
        if (result == StreamReader::Result::kError) {
            Fail("can't read " + reader_.name() + " after " + Plural(o_.skip + read, "frame") + ": " + reader_.errorText());
        } else if (result == StreamReader::Result::kEnd && read < expected_) {
            Fail("can't read " + reader_.name() + " after " + Plural(o_.skip + read, "frame") + ": it became shorter");
        } else if (result == StreamReader::Result::kEnd && reader_.trailing() > 0) {
            progress_.Message("ignored " + std::to_string(reader_.trailing()) + " trailing bytes" + source_.PartialHint());
        }
    }

    int RunSequential(std::vector<unsigned char> raw) {
        Worker worker;
        StreamReader::Result result = StreamReader::Result::kFrame;
        uint64_t index = 0;
        for (;;) {
            if (o_.toStdout) {
                if (!ToStdout(&worker, raw.data())) return kFailed;
            } else {
                ConvertPicture(index, &worker, BandsOf(raw.data()));
            }
            ++index;
            if (index >= o_.frames) break;
            raw.resize(o_.size.RawBytes());
            result = reader_.Read(raw.data(), raw.size());
            if (result != StreamReader::Result::kFrame) break;
        }
        ReportEnd(result, index);
        return failed_ ? kFailed : 0;
    }

    int RunParallel(std::vector<unsigned char> firstFrame, unsigned jobs) {
        // Two frames in flight a worker keep every worker busy while the
        // reader fills the next; memory stays flat in the stream's length.
        const size_t slotCount = 2 * static_cast<size_t>(jobs);
        slots_.resize(slotCount);
        slots_[0].first = std::move(firstFrame);
        slots_[0].raw = slots_[0].first.data();
        std::vector<Worker> workers(jobs);
        std::vector<std::thread> threads;
        try {
            for (auto& worker : workers) threads.emplace_back([this, &worker] { WorkerLoop(&worker); });
            if (o_.toStdout) threads.emplace_back([this] { WriterLoop(); });
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                readDone_ = true;
            }
            workReady_.notify_all();
            converted_.notify_all();
            for (auto& t : threads) t.join();
            throw;
        }

        StreamReader::Result result = StreamReader::Result::kFrame;
        uint64_t index = 0;
        for (;;) {
            Slot& slot = slots_[index % slotCount];
            if (index > 0) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    slotFree_.wait(lock, [&] { return slot.state == SlotState::kFree || abort_; });
                    if (abort_) break;
                }
                if (!slot.own) {
                    slot.own.reset(new (std::nothrow) unsigned char[o_.size.RawBytes()]);
                    if (!slot.own) {
                        Fail("not enough memory for " + o_.size.Text() + " frames with " + std::to_string(jobs) + " jobs");
                        result = StreamReader::Result::kFrame;
                        break;
                    }
                }
                slot.raw = slot.own.get();
                result = reader_.Read(slot.own.get(), o_.size.RawBytes());
                if (result != StreamReader::Result::kFrame) break;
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readDone_ = true;
            readCount_ = index;
        }
        workReady_.notify_all();
        converted_.notify_all();
        for (auto& t : threads) t.join();
        if (!abort_) ReportEnd(result, index);
        return failed_ ? kFailed : 0;
    }

    // A file of raw frames to pictures: every worker reads the frames it
    // takes itself, band by band, so that no worker waits on a reader and
    // the reading is shared out. The frames are those the file holds at the
    // start; one job runs in the calling thread.
    int RunReading() {
        const size_t bytes = o_.size.RawBytes();
        base_ = reader_.position();
        const uint64_t whole = reader_.remaining() / bytes;
        count_ = std::min<uint64_t>(whole, o_.frames);
        stop_ = count_;
        const unsigned jobs = static_cast<unsigned>(std::min<uint64_t>(o_.jobs, count_));
        std::vector<Worker> workers(jobs);
        if (jobs == 1) {
            ReadingWorkerLoop(&workers[0]);
        } else {
            std::vector<std::thread> threads;
            try {
                for (auto& worker : workers) threads.emplace_back([this, &worker] { ReadingWorkerLoop(&worker); });
            } catch (...) {
                stop_ = 0;
                for (auto& t : threads) t.join();
                throw;
            }
            for (auto& t : threads) t.join();
        }
        if (stop_ < count_) {
            Fail("can't read " + reader_.name() + " after " + Plural(o_.skip + stop_, "frame") + ": " +
                 (readErrno_ != 0 ? std::strerror(readErrno_) : "it became shorter"));
        } else if (o_.frames > whole && reader_.remaining() % bytes > 0) {
            progress_.Message("ignored " + std::to_string(reader_.remaining() % bytes) + " trailing bytes" + source_.PartialHint());
        }
        return failed_ ? kFailed : 0;
    }

    void ReadingWorkerLoop(Worker* worker) {
        if (!worker->bands) worker->bands.reset(new (std::nothrow) BandReader(o_.size));
        for (;;) {
            const uint64_t index = next_++;
            if (index >= stop_) return;
            const uint64_t offset = base_ + index * o_.size.RawBytes();
            int error = ENOMEM;
            const auto load = [&](int row, int rows, Band* band) {
                return worker->bands && worker->bands->Read(reader_, offset, row, rows, band, &error);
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
            if (o_.toStdout) {
                if (!slot->picture) slot->picture.reset(new (std::nothrow) unsigned char[o_.size.PictureBytes()]);
                if (!abort_ && slot->picture) ConvertFrame(o_.size, o_.colour, slot->raw, slot->picture.get());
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
                ok = slot.picture && KelWriteAll(STDOUT_FILENO, pieces, 2, &error) == KEL_OK;
                if (ok) progress_.FrameDone();
                else Fail(std::string("cannot write standard output: ") + std::strerror(error));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.state = SlotState::kFree;
                if (!ok) abort_ = true;
            }
            slotFree_.notify_one();
        }
    }

    const Options& o_;
    const Source& source_;
    StreamReader& reader_;
    Progress& progress_;
    const int bandRows_;
    std::string header_;
    struct CloseDir {
        void operator()(KelWriteDir* dir) const { KelWriteDirClose(dir); }
    };
    std::unique_ptr<KelWriteDir, CloseDir> dir_;  // null for standard output
    std::string prefix_;                          // what picture names are shown with: "" or "DIR/"
    std::atomic<bool> failed_{false};
    uint64_t expected_ = 0;  // the frames a stream of known length held at the start

    std::vector<Slot> slots_;
    std::mutex mutex_;
    // One condition a waiter, so that a change wakes only who needs it:
    // workers wait for work, the reader for a free slot, the writer (of
    // standard output) for the next converted frame.
    std::condition_variable workReady_, slotFree_, converted_;
    std::deque<Slot*> queue_;
    bool readDone_ = false;
    uint64_t readCount_ = 0;
    std::atomic<bool> abort_{false};

    // Workers reading their own frames: the offset of the first frame, the
    // frames to convert, the next to take, where to stop (before the first
    // frame that could not be read) and why.
    uint64_t base_ = 0;
    uint64_t count_ = 0;
    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> stop_{0};
    int readErrno_ = 0;
};

}  // namespace

int RunConvert(const CommandLine& line) {
    Options o;
    if (const int status = ParseConvertOptions(line, &o)) return status;

    StreamReader reader;
    Source source;
    if (const int status = OpenSource(o.request, &reader, &source)) return status;
    o.size = source.frame;
    if (const int status = SettleOutput(&o)) return status;

    const size_t frameBytes = o.size.RawBytes();
    // A stream of known length is checked before anything is allocated;
    // a YUV4MPEG2 file's frames are counted as they come (their FRAME lines
    // may differ), and estimated for the progress line.
    uint64_t total = 0;
    if (reader.seekable()) {
        const uint64_t whole = reader.remaining() / frameBytes;
        if (whole == 0) return TooShort(reader, o, reader.remaining());
        if (whole <= o.skip) return NothingAfterSkip(reader, o, whole);
        total = std::min<uint64_t>(whole - o.skip, o.frames);
    } else if (reader.sizeKnown()) {
        const uint64_t whole = reader.remaining() / (frameBytes + 6);
        total = whole > o.skip ? std::min<uint64_t>(whole - o.skip, o.frames) : 0;
    }
    const uint64_t skipped = reader.Skip(o.skip, frameBytes);
    if (skipped < o.skip) {
        if (reader.failed()) {
            std::fprintf(stderr, "kelimage: can't read %s after %s: %s\n", reader.name().c_str(),
                         Plural(skipped, "frame").c_str(), reader.errorText().c_str());
            return kFailed;
        }
        return skipped == 0 ? TooShort(reader, o, reader.trailing()) : NothingAfterSkip(reader, o, skipped);
    }

    // Rows a band, for the tests: KELIMAGE_BAND_ROWS, read by the tool only.
    uint64_t bandRows = 0;
    if (const char* rows = std::getenv("KELIMAGE_BAND_ROWS"); rows != nullptr && ParseCount(rows, 1, INT32_MAX, &bandRows))
        o.bandRows = static_cast<int>(bandRows);

    try {
        // The first frame grows its buffer as the bytes arrive, so that a
        // large size over a short pipe allocates little. A file of raw
        // frames holds them already, and its workers read them.
        std::vector<unsigned char> first;
        if (!Conversion::WorkersRead(o, reader)) {
            const StreamReader::Result result = reader.ReadGrowing(&first, frameBytes);
            if (result == StreamReader::Result::kError) {
                std::fprintf(stderr, "kelimage: can't read %s: %s\n", reader.name().c_str(), reader.errorText().c_str());
                return kFailed;
            }
            if (result == StreamReader::Result::kEnd)
                return o.skip == 0 ? TooShort(reader, o, reader.trailing()) : NothingAfterSkip(reader, o, o.skip);
        }
        if (!o.toStdout) KelRemoveTemporariesOnSignals(nullptr);
        const bool showProgress = !o.quiet && (o.progressForced || StderrIsTerminal());
        Progress progress(showProgress, StderrIsTerminal(), total);
        progress.SetStreamRate(source.Rate());
        Conversion conversion(o, source, &reader, &progress);
        const int status = conversion.Run(std::move(first));
        progress.Finish();
        return status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kelimage: not enough memory for %s frames with %u jobs\n", o.size.Text().c_str(), o.jobs);
        return kFailed;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "kelimage: can't start the workers: %s\n", e.what());
        return kFailed;
    }
}

}  // namespace streams
