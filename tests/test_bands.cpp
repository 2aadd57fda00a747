// The banded forms of the core (KelBands): for every operation and both
// kinds, any number of threads and any band size, from one row to more
// rows than the result has, make the bytes of the one-thread form; the row
// forms hand those bytes to the sink in order, from the calling thread
// only, and stop at a refusing sink.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kelimage/KelImageCore.h>
#include <kelimage/KelWorkers.h>
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one image. Its address goes to the library as the out parameter, and the destructor frees
// whatever was stored there, so an ASSERT that leaves a test early still releases the picture. One
// object stands for one image and is not to be copied, since both copies would free it.
struct Made {
    KelImage* image = nullptr;
    ~Made() { FreeKelImage(image); }
};

// Random bytes; in colour every seventh pixel is the key colour, which the
// mean leaves out.
KelImage* Picture(KelKind kind, int32_t w, int32_t h, uint32_t seed) {
    // The seed alone decides the pixels, so a failing case can be run again with the same picture.
    // A failed allocation is recorded by the EXPECT and does not stop the function here.
    KelImage* image = nullptr;
    EXPECT_EQ(KelAllocImage(kind, w, h, &image), KEL_OK);
    std::mt19937 rng(seed);
    const size_t pixels = static_cast<size_t>(w) * h;
    // The value of `kind` doubles as the bytes per pixel, so pixels * kind is the raster's size in
    // bytes.
    for (size_t i = 0; i < pixels * kind; ++i) image->data[i] = static_cast<unsigned char>(rng());
    if (kind == KEL_COLOUR) {
        // With the 203-pixel rows used below, 203 = 7 * 29, so the key pixels stand in the same 29
        // columns of every row and a block of a downscale can hold both key and other pixels.
        for (size_t p = 0; p < pixels; p += 7) {
            image->data[3 * p] = 0;
            image->data[3 * p + 1] = 0;
            image->data[3 * p + 2] = 255;
        }
    }
    return image;
}

Bytes Raster(const KelImage* image, KelKind kind) {
    // Copies width * kind * height bytes, taking the rows to follow one another without padding.
    // The cast comes first so that the product is made in size_t and not in 32 bits.
    return Bytes(image->data, image->data + static_cast<size_t>(image->width) * kind * image->height);
}

using Single = std::function<KelStatus(const KelImage*, KelKind, KelImage**)>;
using Banded = std::function<KelStatus(const KelImage*, KelKind, const KelBands*, KelImage**)>;
using Rows = std::function<KelStatus(const KelImage*, KelKind, const KelBands*, KelRowSink, void*)>;
using Into = std::function<KelStatus(const KelImage*, KelKind, const KelBands*, unsigned char*, size_t)>;

// Gives operations with different parameters one calling shape: each closure holds its own angles,
// edges or sizes, and the tests pass just the picture, the kind and the bands. An empty
// std::function converts to false, which is how the tests pass over a form that does not exist.
struct Operation {
    std::string name;
    Single single;  // the one-thread form
    Banded banded;
    Rows rows;      // empty where there is no row form
    Into into;      // empty where there is no form into the caller's memory
};

// Makes the list afresh at each call: 2 crops, the mirror, 4 turns, the flip, 4 rotations and 8
// resizes, 20 in all. The first 12 have row and into forms. An operation added here is taken up by
// the tests that loop over the list.
std::vector<Operation> Operations() {
    std::vector<Operation> ops;
    // The outer closure takes `ops` by reference to append to it; the inner ones copy the edges
    // with [=], because they are called after this function has returned and its parameters are
    // gone.
    const auto crop = [&](const char* name, int x0, int y0, int x1, int y1) {
        ops.push_back({name,
                       [=](const KelImage* im, KelKind k, KelImage** out) {
                           // The one-thread crop has a separate function for colour that takes no
                           // kind, while the banded forms take the kind as an argument; the
                           // closure hides the difference.
                           return k == KEL_GREY ? KelCrop(im, k, x0, y0, x1, y1, out)
                                                : KelCropColour(im, x0, y0, x1, y1, out);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelImage** out) {
                           return KelCropBands(im, k, x0, y0, x1, y1, b, out);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelRowSink s, void* c) {
                           return KelCropRowsBands(im, k, x0, y0, x1, y1, b, s, c);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, unsigned char* to, size_t size) {
                           return KelCropIntoBands(im, k, x0, y0, x1, y1, b, to, size);
                       }});
    };
    crop("crop inside", 10, 5, 180, 150);
    // From -4 to 500 the edges reach past both sides of a 203-pixel row, unlike the crop above,
    // whose sides at 10 and 180 lie within it.
    crop("crop of whole rows", -4, 3, 500, 140);
    ops.push_back({"mirror", [](const KelImage* im, KelKind k, KelImage** out) { return KelMirror(im, k, out); },
                   KelMirrorBands, KelMirrorRowsBands, KelMirrorIntoBands});
    for (int turns = 0; turns <= 3; ++turns) {
        ops.push_back({"turn " + std::to_string(turns),
                       [=](const KelImage* im, KelKind k, KelImage** out) { return KelTurn(im, k, turns, out); },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelImage** out) {
                           return KelTurnBands(im, k, turns, b, out);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelRowSink s, void* c) {
                           return KelTurnRowsBands(im, k, turns, b, s, c);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, unsigned char* to, size_t size) {
                           return KelTurnIntoBands(im, k, turns, b, to, size);
                       }});
    }
    ops.push_back({"flip", [](const KelImage* im, KelKind k, KelImage** out) { return KelFlip(im, k, out); },
                   KelFlipBands, KelFlipRowsBands, KelFlipIntoBands});
    // One quarter turn among angles that are not, one of them negative, so that more than one way
    // of walking the source is compared.
    for (int degrees : {30, 90, -135, 7}) {
        ops.push_back({"rotate " + std::to_string(degrees),
                       [=](const KelImage* im, KelKind k, KelImage** out) { return KelRotate(im, k, degrees, out); },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelImage** out) {
                           return KelRotateBands(im, k, degrees, b, out);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelRowSink s, void* c) {
                           return KelRotateRowsBands(im, k, degrees, b, s, c);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, unsigned char* to, size_t size) {
                           return KelRotateIntoBands(im, k, degrees, b, to, size);
                       }});
    }
    // Small blocks (the row kernels), large ones (the general walk), and
    // one side 0: a square canvas with a margin or rows below the picture.
    const auto resize = [&](KelResizeMethod method, int32_t w, int32_t h) {
        const std::string name = std::string(method == KEL_RESIZE_MEAN ? "mean " : "median ") + std::to_string(w) +
                                 "x" + std::to_string(h);
        ops.push_back({name,
                       [=](const KelImage* im, KelKind k, KelImage** out) {
                           // The grey mean is held against its own function, KelResizeMeanGrey,
                           // and the other combinations against KelResize; the banded call is the
                           // same for both, so it has to agree with either.
                           return method == KEL_RESIZE_MEAN && k == KEL_GREY ? KelResizeMeanGrey(im, w, h, out)
                                                                             : KelResize(im, k, method, w, h, out);
                       },
                       [=](const KelImage* im, KelKind k, const KelBands* b, KelImage** out) {
                           return KelResizeBands(im, k, method, w, h, b, out);
                       },
                       nullptr, nullptr});
    };
    for (KelResizeMethod method : {KEL_RESIZE_MEDIAN, KEL_RESIZE_MEAN}) {
        resize(method, 61, 47);
        resize(method, 7, 5);
        resize(method, 0, 90);
        resize(method, 150, 0);
    }
    return ops;
}

// Jobs and band rows: one row, a few, the default, more than any result.
const int kJobs[] = {1, 2, 3, 8};
// 100000 exceeds the height of any result here, so the whole picture falls into a single band
// whatever the job count.
const int32_t kBandRows[] = {1, 5, 0, 100000};

TEST(Bands, EveryJobCountAndBandSizeMakesTheOneThreadBytes) {
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        // Adding the kind to the seed gives grey and colour different pictures.
        Made source{Picture(kind, 203, 157, 11u + kind)};
        for (const Operation& op : Operations()) {
            Made expected;
            ASSERT_EQ(op.single(source.image, kind, &expected.image), KEL_OK) << op.name;
            const Bytes want = Raster(expected.image, kind);
            for (int jobs : kJobs) {
                for (int32_t bandRows : kBandRows) {
                    SCOPED_TRACE(op.name + (kind == KEL_GREY ? " grey" : " colour") + ", " + std::to_string(jobs) +
                                 " jobs, bands of " + std::to_string(bandRows));
                    // The struct's first field carries its own size, followed by the jobs and the
                    // rows of a band.
                    const KelBands bands = {sizeof(KelBands), jobs, bandRows};
                    Made made;
                    ASSERT_EQ(op.banded(source.image, kind, &bands, &made.image), KEL_OK);
                    // The sides are compared before the bytes because rasters of 203x157 and
                    // 157x203 have the same length, and a byte comparison alone does not look at
                    // the shape.
                    ASSERT_EQ(made.image->width, expected.image->width);
                    ASSERT_EQ(made.image->height, expected.image->height);
                    ASSERT_EQ(Raster(made.image, kind), want);
                }
            }
        }
    }
}

// The forms into the caller's memory fill exactly the result's bytes, at
// every job count and band size, and refuse a size that is not the
// result's without touching the memory.
TEST(Bands, IntoFormsFillTheCallersMemoryWithTheRecordsRaster) {
    // The result is written between two guard strips of 64 bytes, so a band that writes before the
    // first row or after the last one changes a fill byte there.
    constexpr size_t kGuard = 64;
    constexpr unsigned char kFill = 0xa5;
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        Made source{Picture(kind, 203, 157, 7u + kind)};
        for (const Operation& op : Operations()) {
            if (!op.into) continue;
            Made expected;
            ASSERT_EQ(op.single(source.image, kind, &expected.image), KEL_OK) << op.name;
            const Bytes want = Raster(expected.image, kind);
            Bytes memory(want.size() + 2 * kGuard);
            // One byte too few and one too many: the size has to match exactly, and a larger
            // buffer is refused as well.
            for (const size_t size : {want.size() - 1, want.size() + 1}) {
                SCOPED_TRACE(op.name + ", " + std::to_string(size) + " bytes for " + std::to_string(want.size()));
                std::fill(memory.begin(), memory.end(), kFill);
                EXPECT_EQ(op.into(source.image, kind, nullptr, memory.data() + kGuard, size), KEL_BAD_ARGUMENT);
                // If the count of fill bytes equals the whole length, not one byte was changed,
                // neither in the guards nor in the space for the picture.
                EXPECT_EQ(std::count(memory.begin(), memory.end(), kFill), static_cast<long>(memory.size()));
            }
            // The size is right here, so the refusal is due to the null destination.
            EXPECT_EQ(op.into(source.image, kind, nullptr, nullptr, want.size()), KEL_BAD_ARGUMENT);
            for (int jobs : kJobs) {
                for (int32_t bandRows : kBandRows) {
                    SCOPED_TRACE(op.name + (kind == KEL_GREY ? " grey" : " colour") + ", " + std::to_string(jobs) +
                                 " jobs, bands of " + std::to_string(bandRows));
                    // Refilled for each combination, since otherwise the right bytes left by the
                    // previous round would hide a band that was not written.
                    std::fill(memory.begin(), memory.end(), kFill);
                    const KelBands bands = {sizeof(KelBands), jobs, bandRows};
                    ASSERT_EQ(op.into(source.image, kind, &bands, memory.data() + kGuard, want.size()), KEL_OK);
                    // The raster must start straight after the front guard; the two counts that
                    // follow check the strips on either side of it.
                    ASSERT_TRUE(std::equal(want.begin(), want.end(), memory.begin() + kGuard));
                    EXPECT_EQ(std::count(memory.begin(), memory.begin() + kGuard, kFill), static_cast<long>(kGuard));
                    EXPECT_EQ(std::count(memory.end() - kGuard, memory.end(), kFill), static_cast<long>(kGuard));
                }
            }
        }
    }
}

// What a sink was handed, and from which threads.
struct Collected {
    // With the default of 1 any length counts as whole rows; a test that cares about rows sets the
    // real row length before the call.
    size_t rowBytes = 1;
    int calls = 0;
    int refuseAt = 0;  // the call (from 1) that is refused; 0: none
    bool wholeRows = true;
    bool callerOnly = true;
    // Taken when the object is made, so it has to be made on the thread that then calls the
    // library.
    std::thread::id caller = std::this_thread::get_id();
    Bytes bytes;
};

// Takes no lock, because the row forms promise to call the sink from the calling thread; a call
// from elsewhere shows up in `callerOnly`. The checks come before the refusal, so a refused call
// is still counted and examined, but its bytes are not kept.
bool Collect(void* context, const unsigned char* rows, size_t bytes) {
    Collected& c = *static_cast<Collected*>(context);
    ++c.calls;
    if (bytes % c.rowBytes != 0) c.wholeRows = false;
    if (std::this_thread::get_id() != c.caller) c.callerOnly = false;
    // Calls count from 1, so a `refuseAt` of 0 matches none of them.
    if (c.calls == c.refuseAt) return false;
    c.bytes.insert(c.bytes.end(), rows, rows + bytes);
    return true;
}

TEST(Bands, RowFormsHandTheRecordsRasterInOrderFromTheCallingThread) {
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        Made source{Picture(kind, 203, 157, 5u + kind)};
        for (const Operation& op : Operations()) {
            if (!op.rows) continue;
            Made expected;
            ASSERT_EQ(op.single(source.image, kind, &expected.image), KEL_OK) << op.name;
            for (int jobs : kJobs) {
                for (int32_t bandRows : kBandRows) {
                    SCOPED_TRACE(op.name + (kind == KEL_GREY ? " grey" : " colour") + ", " + std::to_string(jobs) +
                                 " jobs, bands of " + std::to_string(bandRows));
                    const KelBands bands = {sizeof(KelBands), jobs, bandRows};
                    Collected got;
                    // Set from the expected picture, so `wholeRows` turns false if a piece ends in
                    // the middle of a row.
                    got.rowBytes = static_cast<size_t>(expected.image->width) * kind;
                    ASSERT_EQ(op.rows(source.image, kind, &bands, Collect, &got), KEL_OK);
                    EXPECT_TRUE(got.wholeRows);
                    EXPECT_TRUE(got.callerOnly);
                    // One-row bands give one sink call a row, which makes the count exact. For the
                    // other band sizes the test asks just for whole rows.
                    if (bandRows == 1) {
                        EXPECT_EQ(got.calls, expected.image->height);
                    }
                    // Collect appends in the order of the calls, so equal bytes also prove that
                    // the bands came in order, whichever worker finished first.
                    ASSERT_EQ(got.bytes, Raster(expected.image, kind));
                }
            }
        }
    }
}

TEST(Bands, ARefusingSinkStopsEveryThread) {
    Made source{Picture(KEL_COLOUR, 203, 157, 3u)};
    for (const Operation& op : Operations()) {
        if (!op.rows) continue;
        // A refusal at the very first band, and one when earlier bands have been accepted. In
        // bands of 2 rows the first three cover 6 rows, so a fourth call needs a result of at
        // least 7.
        for (int refuseAt : {1, 4}) {
            SCOPED_TRACE(op.name + ", refused at call " + std::to_string(refuseAt));
            const KelBands bands = {sizeof(KelBands), 8, 2};
            Collected got;
            got.refuseAt = refuseAt;
            EXPECT_EQ(op.rows(source.image, KEL_COLOUR, &bands, Collect, &got), KEL_SINK_REFUSED);
            // An exact count: once the sink has refused, it must not be called again, even though
            // 8 jobs may have further bands ready.
            EXPECT_EQ(got.calls, refuseAt);
        }
    }
}

TEST(Bands, NegativeFieldsMoreThanTheMostJobsAndMissingSinksAreRefused) {
    Made source{Picture(KEL_GREY, 20, 10, 1u)};
    // Shared by the whole test: no call below may reach the sink, and the last line checks that
    // the count is still 0.
    Collected got;
    // Each entry breaks one field: negative jobs, negative band rows, one job above the limit, and
    // the largest int, which would overflow if anything were added to it before the check.
    for (const KelBands bands : {KelBands{sizeof(KelBands), -1, 0}, KelBands{sizeof(KelBands), 2, -3},
                                 KelBands{sizeof(KelBands), KEL_MOST_JOBS + 1, 0}, KelBands{sizeof(KelBands), INT_MAX, 0}}) {
        for (const Operation& op : Operations()) {
            SCOPED_TRACE(op.name);
            Made made;
            EXPECT_EQ(op.banded(source.image, KEL_GREY, &bands, &made.image), KEL_BAD_ARGUMENT);
            // A refused call must leave no image behind for the caller to free.
            EXPECT_EQ(made.image, nullptr);
            if (op.rows) {
                EXPECT_EQ(op.rows(source.image, KEL_GREY, &bands, Collect, &got), KEL_BAD_ARGUMENT);
            }
        }
    }
    const KelBands good = {sizeof(KelBands), 2, 0};
    const KelBands most = {sizeof(KelBands), KEL_MOST_JOBS, 0};
    for (const Operation& op : Operations()) {
        if (op.rows) {
            EXPECT_EQ(op.rows(source.image, KEL_GREY, &good, nullptr, &got), KEL_BAD_ARGUMENT) << op.name;
        }
        Made made, single, many;
        // Null bands are no error: the call then uses its defaults. The limit itself,
        // KEL_MOST_JOBS, is accepted too, though the 20x10 source has far fewer rows than that to
        // share out.
        EXPECT_EQ(op.banded(source.image, KEL_GREY, nullptr, &made.image), KEL_OK) << op.name;
        ASSERT_EQ(op.single(source.image, KEL_GREY, &single.image), KEL_OK) << op.name;
        ASSERT_EQ(op.banded(source.image, KEL_GREY, &most, &many.image), KEL_OK) << op.name;
        EXPECT_EQ(Raster(many.image, KEL_GREY), Raster(single.image, KEL_GREY)) << op.name;
    }
    EXPECT_EQ(got.calls, 0);
}

// KELIMAGE_JOBS as the toolkit reads it: a count from 1 to KEL_MOST_JOBS
// in decimal digits alone sets the default; anything else set is -1 and
// the default stays the CPUs, capped.
TEST(Workers, KelimageJobsSetsTheDefaultCount) {
    const char* const was = std::getenv("KELIMAGE_JOBS");
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is changed; `was` itself is afterwards used just to tell set from unset.
    const std::string saved = was != nullptr ? was : "";
    ASSERT_EQ(::unsetenv("KELIMAGE_JOBS"), 0);
    const int cpus = KelAvailableCpus();
    ASSERT_GE(cpus, 1);
    // What KelDefaultJobs must return whenever the variable gives no usable count: the CPUs, but
    // no more than KEL_MOST_DEFAULT_JOBS.
    const int fallback = std::min(cpus, KEL_MOST_DEFAULT_JOBS);
    EXPECT_EQ(KelJobsVariable(), 0);
    EXPECT_EQ(KelDefaultJobs(), fallback);
    // Leading zeros are allowed, so 007 is 7, but a value of zero is not. 1024 and 1025 stand on
    // either side of the limit. The row of twenty nines does not fit in 64 bits and must come out
    // as -1, not as some wrapped number.
    const struct {
        const char* value;
        int variable;
    } cases[] = {{"", 0},     {"1", 1},     {"7", 7},     {"007", 7},   {"1024", 1024}, {"1025", -1},
                 {"0", -1},   {"00", -1},   {"-3", -1},   {"+3", -1},   {" 3", -1},     {"3 ", -1},
                 {"3x", -1},  {"0x10", -1}, {"3.0", -1},  {"abc", -1},  {"99999999999999999999", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("KELIMAGE_JOBS='") + c.value + "'");
        ASSERT_EQ(::setenv("KELIMAGE_JOBS", c.value, 1), 0);
        EXPECT_EQ(KelJobsVariable(), c.variable);
        // Both 0 and -1 lead to the fallback; KelJobsVariable is what tells an unusable value from
        // none.
        EXPECT_EQ(KelDefaultJobs(), c.variable > 0 ? c.variable : fallback);
    }
    // Puts the environment back as it was, since later tests in this process read the same
    // variable.
    if (was != nullptr) {
        ::setenv("KELIMAGE_JOBS", saved.c_str(), 1);
    } else {
        ::unsetenv("KELIMAGE_JOBS");
    }
}

// A source over the caches takes the tiled walk at every angle (a quarter
// turn in its larger copy bands); the bytes stay those of one thread.
TEST(Bands, ATiledTurnOfALargeSourceIsTheOneThreadTurn) {
    // 2100 * 2050 is 4 305 000 bytes of grey, against 31 871 for the pictures of the tests above.
    Made source{Picture(KEL_GREY, 2100, 2050, 9u)};
    for (int degrees : {30, 90}) {
        Made expected;
        ASSERT_EQ(KelRotate(source.image, KEL_GREY, degrees, &expected.image), KEL_OK);
        const Bytes want = Raster(expected.image, KEL_GREY);
        // One-row bands on 3 jobs make the most hand-overs; 0 leaves the band size to the library.
        for (const KelBands bands : {KelBands{sizeof(KelBands), 3, 1}, KelBands{sizeof(KelBands), 8, 0}}) {
            Collected got;
            got.rowBytes = static_cast<size_t>(expected.image->width);
            ASSERT_EQ(KelRotateRowsBands(source.image, KEL_GREY, degrees, &bands, Collect, &got), KEL_OK);
            EXPECT_TRUE(got.bytes == want) << degrees << " degrees, " << bands.jobs << " jobs, bands of "
                                           << bands.bandRows;
        }
    }
}

// Bands so large that the ring holds fewer than two a worker: the workers
// wait for slots far more often, and the rows still come whole and in
// order, and a refusal still stops every thread.
TEST(Bands, ARingOfFewerSlotsThanTwoAWorkerKeepsTheOrder) {
    Made source{Picture(KEL_COLOUR, 1000, 2000, 13u)};
    Made expected;
    ASSERT_EQ(KelMirror(source.image, KEL_COLOUR, &expected.image), KEL_OK);
    // 1000 pixels * 3 bytes * 300 rows. The 2000 rows make 7 bands, six of 300 and one of 200, so
    // fewer bands than the 8 jobs asked for, and the refusal at call 5 still falls inside the run.
    const KelBands bands = {sizeof(KelBands), 8, 300};  // 900 000 bytes a band
    for (int refuseAt : {0, 5}) {
        SCOPED_TRACE("refused at call " + std::to_string(refuseAt));
        Collected got;
        got.rowBytes = 3000;
        got.refuseAt = refuseAt;
        if (refuseAt == 0) {
            ASSERT_EQ(KelMirrorRowsBands(source.image, KEL_COLOUR, &bands, Collect, &got), KEL_OK);
            EXPECT_TRUE(got.bytes == Raster(expected.image, KEL_COLOUR));
        } else {
            EXPECT_EQ(KelMirrorRowsBands(source.image, KEL_COLOUR, &bands, Collect, &got), KEL_SINK_REFUSED);
            EXPECT_EQ(got.calls, refuseAt);
        }
        EXPECT_TRUE(got.wholeRows);
        EXPECT_TRUE(got.callerOnly);
    }
}

// The threads a call leaves for later calls serve calls from many threads
// at once, each call its own bands.
TEST(Bands, CallsFromManyThreadsAtOnceEachGetTheirOwnBytes) {
    Made source{Picture(KEL_COLOUR, 301, 211, 17u)};
    const int degrees[] = {30, -90, 7, 180, -45, 12};
    // Filled before any thread starts and just read afterwards, so the callers share it without a
    // lock.
    std::vector<Bytes> want;
    for (int d : degrees) {
        Made expected;
        ASSERT_EQ(KelRotate(source.image, KEL_COLOUR, d, &expected.image), KEL_OK);
        want.push_back(Raster(expected.image, KEL_COLOUR));
    }
    // One counter a thread, each written by its own thread alone. The workers count instead of
    // asserting, and the main thread compares once they have been joined.
    std::vector<int> wrong(std::size(degrees), 0);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < std::size(degrees); ++t) {
        // `t` is copied because the loop goes on changing it; the rest is taken by reference and
        // outlives the threads, which are joined before the test returns. Six callers make 20
        // calls each, 120 in all, with 3 jobs a call.
        callers.emplace_back([&, t] {
            const KelBands bands = {sizeof(KelBands), 3, 7};
            for (int round = 0; round < 20; ++round) {
                Made made;
                // The raster is read just when the call succeeded, as the || stops at a failed
                // status with no image to read.
                if (KelRotateBands(source.image, KEL_COLOUR, degrees[t], &bands, &made.image) != KEL_OK ||
                    Raster(made.image, KEL_COLOUR) != want[t])
                    ++wrong[t];
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong, std::vector<int>(std::size(degrees), 0));
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer by a macro, clang through __has_feature. That test is nested in an
// #if of its own because a preprocessor without __has_feature could not parse the call on the same
// line as the defined().
#define KEL_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_TEST_THREAD_SANITIZER 1
#endif
#endif

// A child of fork has none of its parent's kept threads: its banded calls
// start their own and finish.
TEST(Bands, AChildOfForkFillsItsBands) {
#ifdef KEL_TEST_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a fork";
#else
    if (testsupport::UnderEmulator()) GTEST_SKIP() << "qemu-user does not fork a process with threads reliably";
    Made source{Picture(KEL_GREY, 400, 300, 19u)};
    Made expected;
    ASSERT_EQ(KelRotate(source.image, KEL_GREY, 30, &expected.image), KEL_OK);
    const KelBands bands = {sizeof(KelBands), 4, 5};
    Made before;
    // Has to come before the fork: it makes the library start the threads it keeps, so that the
    // child inherits a record of threads that do not exist in it.
    ASSERT_EQ(KelRotateBands(source.image, KEL_GREY, 30, &bands, &before.image), KEL_OK);  // threads kept
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);  // a child that waits for threads it does not have ends by SIGALRM
        // A plain pointer is enough here, as the child ends by _exit, which runs no destructors
        // and leaves the memory to the system.
        KelImage* made = nullptr;
        // The child reports by its exit status: 0 for the right bytes, 1 for a failed call or
        // wrong ones. It makes no gtest assertions, since those would be recorded in its own copy
        // of the process.
        const bool ok = KelRotateBands(source.image, KEL_GREY, 30, &bands, &made) == KEL_OK &&
                        Raster(made, KEL_GREY) == Raster(expected.image, KEL_GREY);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when the alarm ended the child, which is how a hang appears here: as a failure after
    // 30 seconds and not as a stuck suite.
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
