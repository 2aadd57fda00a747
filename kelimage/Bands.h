// Results filled in bands of rows over several threads: each worker takes
// the next band, fills it, and either leaves it in the result record or
// hands it to the writer (the calling thread), which passes the bands to
// a row sink in order while the workers fill the next ones in a small ring
// of buffers. A band is filled the same way whichever thread takes it, so
// the bytes do not depend on the number of threads or the band size. Not
// installed.
#ifndef KELIMAGE_BANDS_H
#define KELIMAGE_BANDS_H

#include <cstddef>
#include <cstdint>

#include <kelimage/KelImageCore.h>

namespace kelimage_internal {

// Fills result rows [first, first + count) into `rows` (count rows of the
// plan's rowBytes each, one after another), as worker `worker` of the
// plan's workers. False when it cannot (memory ran out).
using BandFill = bool (*)(const void* work, int worker, int32_t first, int32_t count, unsigned char* rows);

struct BandPlan {
    int32_t rows = 0;      // result rows
    size_t rowBytes = 0;   // bytes a result row
    int32_t bandRows = 1;  // rows a band, at least 1
    int workers = 1;       // threads that fill bands, at least 1
};

// The bytes a band aims at by default: well inside a core's L2 cache, with
// room for the source the band reads.
constexpr size_t kBandBytes = size_t{192} << 10;

// The bytes a band aims at where a result row is a copy of source bytes
// (mirror, crop, quarter turns): the work a row is so small that fewer,
// larger bands (fewer hand-overs and wake-ups, fewer and larger writes to
// a sink) pay more than a band that stays in L2.
constexpr size_t kCopyBandBytes = size_t{1} << 20;

// The bytes the ring of band buffers of RunBands aims to stay within.
constexpr size_t kRingBytes = size_t{8} << 20;

// True when `bands` (null: the defaults) holds no negative field and at
// most KEL_MOST_JOBS jobs.
bool ValidBands(const KelBands* bands);

// The plan for `rows` result rows of `rowBytes` bytes: bands->bandRows rows
// a band, or when that is 0 as many rows as fit `targetBytes` (at least
// `minRows`, at most `maxRows`, never more than the result has), and
// bands->jobs workers, or when that is 0 KelDefaultJobs(); never more workers
// than bands. `bands` may be null (both 0).
BandPlan PlanBands(const KelBands* bands, int32_t rows, size_t rowBytes, size_t targetBytes, int32_t minRows,
                   int32_t maxRows);

// Fills every band of `plan` with `fill`: into `canvas` (plan.rows rows)
// when it is not null, else through one buffer a band in flight, each band
// handed to `sink` in order; the ring of those buffers holds two a worker,
// or fewer (never fewer than one a worker and one more) where that would
// pass kRingBytes. KEL_NO_MEMORY when a buffer could not be had
// or a fill failed, KEL_SINK_REFUSED when the sink refused (no band is
// handed over after that), else KEL_OK. Where a thread cannot be started
// the ones that did (or the calling thread alone) do the work.
KelStatus RunBands(const BandPlan& plan, BandFill fill, const void* work, unsigned char* canvas, KelRowSink sink,
                   void* context);

// `status`, with the record at *made freed and *made set to null unless
// it is KEL_OK.
inline KelStatus Settle(KelStatus status, KelImage** made) {
    if (status != KEL_OK) {
        FreeKelImage(*made);
        *made = nullptr;
    }
    return status;
}

}  // namespace kelimage_internal

#endif  // KELIMAGE_BANDS_H
