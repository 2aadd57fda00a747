// The row forms of the core: mirror and rotate handed to a sink give the
// record's raster byte for byte, in whole rows, and stop when the sink
// refuses; a header and those rows make the saver's file; a raster found in
// memory is where the reader would copy it from, with the reader's statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kelimage/KelImageCore.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Frees whatever record a call left in it.
struct Made {
    // Starts null so that a call which fails and leaves the pointer alone hands the destructor a
    // null, not an indeterminate value.
    KelImage* image = nullptr;
    ~Made() { FreeKelImage(image); }
};

// The caller owns the record and puts it in a Made. The numeric value of `kind` is used as the
// bytes per pixel, which suits the 8-bit kinds used here: a 6 x 5 colour picture gets 6 * 3 * 5 =
// 90 bytes.
KelImage* Picture(KelKind kind, int32_t w, int32_t h) {
    KelImage* image = nullptr;
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function
    // must return a pointer.
    EXPECT_EQ(KelAllocImage(kind, w, h, &image), KEL_OK);
    // The cast comes first so that the whole product is computed in size_t. The i / 251 term keeps
    // the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is 1, so a row or band
    // put in the wrong place shows up in a comparison.
    for (size_t i = 0; i < static_cast<size_t>(w) * kind * h; ++i)
        image->data[i] = static_cast<unsigned char>(i * 13 + i / 251);
    return image;
}

// What a sink was handed: the bytes, the calls, and whether every call held
// whole rows. Refuses the call numbered `refuseAt` (from 1), when set.
struct Collected {
    // With 1, a call of whatever size counts as whole rows; a test that checks wholeRows sets the
    // real row length first.
    size_t rowBytes = 1;
    int calls = 0;
    // Calls are numbered from 1, so 0 matches none of them and the sink accepts everything.
    int refuseAt = 0;
    bool wholeRows = true;
    Bytes bytes;
};

// `context` must point to a Collected. The call is counted before it is compared with refuseAt, so
// a refused call is included in `calls` while its bytes are not kept. The bytes are copied, so
// nothing here depends on the producer's buffer after the return.
bool Collect(void* context, const unsigned char* rows, size_t bytes) {
    Collected& c = *static_cast<Collected*>(context);
    ++c.calls;
    if (bytes % c.rowBytes != 0) c.wholeRows = false;
    if (c.calls == c.refuseAt) return false;
    c.bytes.insert(c.bytes.end(), rows, rows + bytes);
    return true;
}

// Reads the record as one packed block, rows following each other without padding, with `kind` as
// the bytes per pixel.
Bytes Raster(const KelImage* image, KelKind kind) {
    return Bytes(image->data, image->data + static_cast<size_t>(image->width) * kind * image->height);
}

// The expected bytes come from the calls that make records, so this shows that the two forms
// agree, not that the picture itself is turned correctly.
TEST(Rows, MirrorAndRotateRowsAreTheRecordsRaster) {
    struct Case {
        KelKind kind;
        int32_t w, h;
    };
    // 400 x 300 colour is several bands of either form.
    const Case cases[] = {{KEL_GREY, 1, 1}, {KEL_GREY, 9, 7}, {KEL_COLOUR, 6, 5}, {KEL_COLOUR, 400, 300}, {KEL_GREY, 700, 260}};
    for (const auto& c : cases) {
        Made source;
        source.image = Picture(c.kind, c.w, c.h);
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.kind == KEL_GREY ? " grey" : " colour"));

        Made mirrored;
        ASSERT_EQ(KelMirror(source.image, c.kind, &mirrored.image), KEL_OK);
        Collected rows;
        // A mirror keeps the shape, so the source's width gives the row length.
        rows.rowBytes = static_cast<size_t>(c.w) * c.kind;
        ASSERT_EQ(KelMirrorRows(source.image, c.kind, Collect, &rows), KEL_OK);
        EXPECT_TRUE(rows.wholeRows);
        EXPECT_EQ(rows.bytes, Raster(mirrored.image, c.kind));

        // Both ends of the accepted range, no rotation at all, quarter turns, and angles one
        // degree away from 0 and -90.
        for (int degrees : {-180, -91, -30, 0, 1, 45, 90, 137, 180}) {
            SCOPED_TRACE(degrees);
            Made turned;
            ASSERT_EQ(KelRotate(source.image, c.kind, degrees, &turned.image), KEL_OK);
            Collected turnedRows;
            // Rotation can change the width, so the row length is taken from the finished record;
            // that is why the record is made before the rows.
            turnedRows.rowBytes = static_cast<size_t>(turned.image->width) * c.kind;
            ASSERT_EQ(KelRotateRows(source.image, c.kind, degrees, Collect, &turnedRows), KEL_OK);
            EXPECT_TRUE(turnedRows.wholeRows);
            EXPECT_EQ(turnedRows.bytes, Raster(turned.image, c.kind));
        }
    }
}

// Turns and flips as rows give their records' rasters, and the records
// compose as moves do: four quarter turns or two flips are the source, a
// quarter turn each way undoes itself, a half turn is a flip of a mirror.
TEST(Rows, TurnAndFlipRowsAreTheRecordsRasterAndComposeAsMoves) {
    struct Case {
        KelKind kind;
        int32_t w, h;
    };
    // Apart from the single pixel the shapes are not square, so a width and height that were
    // swapped or left unswapped would be noticed.
    const Case cases[] = {{KEL_GREY, 1, 1}, {KEL_GREY, 9, 7}, {KEL_COLOUR, 6, 5}, {KEL_COLOUR, 401, 299},
                          {KEL_GREY, 701, 263}};
    for (const auto& c : cases) {
        Made source;
        source.image = Picture(c.kind, c.w, c.h);
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.kind == KEL_GREY ? " grey" : " colour"));
        const Bytes original = Raster(source.image, c.kind);
        // Moves 0 to 3 are that many quarter turns and 4 is the flip. The Made is passed by
        // pointer because a copy would free the same record twice.
        const auto check = [&](int move, Made* made) {
            SCOPED_TRACE(move);
            const KelStatus status = move < 4 ? KelTurn(source.image, c.kind, move, &made->image)
                                              : KelFlip(source.image, c.kind, &made->image);
            ASSERT_EQ(status, KEL_OK);
            // Odd moves, 1 and 3, exchange the sides: 9 x 7 becomes 7 x 9. The flip is 4, an even
            // number, so it falls in with the moves that keep the shape.
            EXPECT_EQ(made->image->width, move % 2 == 1 ? c.h : c.w);
            EXPECT_EQ(made->image->height, move % 2 == 1 ? c.w : c.h);
            EXPECT_EQ(KelImageKind(made->image), c.kind);
            Collected rows;
            rows.rowBytes = static_cast<size_t>(made->image->width) * c.kind;
            ASSERT_EQ(move < 4 ? KelTurnRows(source.image, c.kind, move, Collect, &rows)
                               : KelFlipRows(source.image, c.kind, Collect, &rows),
                      KEL_OK);
            EXPECT_TRUE(rows.wholeRows);
            EXPECT_EQ(rows.bytes, Raster(made->image, c.kind));
        };
        Made copy, quarter, half, threeQuarters, flipped;
        // These records are the inputs and expected results of the compositions below, so they
        // must be filled first.
        check(0, &copy);
        check(1, &quarter);
        check(2, &half);
        check(3, &threeQuarters);
        check(4, &flipped);
        // A turn by 0 is a plain copy.
        EXPECT_EQ(Raster(copy.image, c.kind), original);
        // Four quarter turns; a quarter turn back; a half turn each way.
        Made second, third, fourth, back, undone, flippedBack, mirroredFlip;
        // Each step turns the previous result once more and is compared with the direct turn of
        // the source, so a failure shows at which step the two part.
        ASSERT_EQ(KelTurn(quarter.image, c.kind, 1, &second.image), KEL_OK);
        EXPECT_EQ(Raster(second.image, c.kind), Raster(half.image, c.kind));
        ASSERT_EQ(KelTurn(second.image, c.kind, 1, &third.image), KEL_OK);
        EXPECT_EQ(Raster(third.image, c.kind), Raster(threeQuarters.image, c.kind));
        ASSERT_EQ(KelTurn(third.image, c.kind, 1, &fourth.image), KEL_OK);
        EXPECT_EQ(Raster(fourth.image, c.kind), original);
        // One quarter turn and then three make four, a full circle.
        ASSERT_EQ(KelTurn(quarter.image, c.kind, 3, &back.image), KEL_OK);
        EXPECT_EQ(Raster(back.image, c.kind), original);
        ASSERT_EQ(KelTurn(half.image, c.kind, 2, &undone.image), KEL_OK);
        EXPECT_EQ(Raster(undone.image, c.kind), original);
        ASSERT_EQ(KelFlip(flipped.image, c.kind, &flippedBack.image), KEL_OK);
        EXPECT_EQ(Raster(flippedBack.image, c.kind), original);
        // Reversing the order of the rows and reversing each row reverses all the pixels: a b / c
        // d ends as d c / b a, which is also the half turn.
        ASSERT_EQ(KelMirror(flipped.image, c.kind, &mirroredFlip.image), KEL_OK);
        EXPECT_EQ(Raster(mirroredFlip.image, c.kind), Raster(half.image, c.kind));
    }
}

// A picture without pixels turns into one of the other shape, and its
// rows make no call.
TEST(Rows, TurnsOfAPictureWithoutPixelsMakeNoRows) {
    Made source;
    source.image = Picture(KEL_COLOUR, 0, 5);
    Made turned;
    ASSERT_EQ(KelTurn(source.image, KEL_COLOUR, 1, &turned.image), KEL_OK);
    EXPECT_EQ(turned.image->width, 5);
    EXPECT_EQ(turned.image->height, 0);
    // One collector serves both calls, so the count of 0 at the end covers the two together.
    Collected rows;
    EXPECT_EQ(KelTurnRows(source.image, KEL_COLOUR, 3, Collect, &rows), KEL_OK);
    EXPECT_EQ(KelFlipRows(source.image, KEL_COLOUR, Collect, &rows), KEL_OK);
    EXPECT_EQ(rows.calls, 0);
}

TEST(Rows, ARefusingSinkStopsTheProducer) {
    Made source;
    // The picture must be large enough to reach the sink at least twice; if it fitted in one call,
    // a refusal at the second would never happen.
    source.image = Picture(KEL_COLOUR, 400, 300);
    for (int refuseAt : {1, 2}) {
        SCOPED_TRACE(refuseAt);
        Collected mirror;
        mirror.refuseAt = refuseAt;
        EXPECT_EQ(KelMirrorRows(source.image, KEL_COLOUR, Collect, &mirror), KEL_SINK_REFUSED);
        // The count equals refuseAt when the producer makes no further call after the refusal.
        // Each producer gets a new collector because the count accumulates.
        EXPECT_EQ(mirror.calls, refuseAt);
        Collected turn;
        turn.refuseAt = refuseAt;
        EXPECT_EQ(KelTurnRows(source.image, KEL_COLOUR, 1, Collect, &turn), KEL_SINK_REFUSED);
        EXPECT_EQ(turn.calls, refuseAt);
        Collected flip;
        flip.refuseAt = refuseAt;
        EXPECT_EQ(KelFlipRows(source.image, KEL_COLOUR, Collect, &flip), KEL_SINK_REFUSED);
        EXPECT_EQ(flip.calls, refuseAt);
        Collected rotate;
        rotate.refuseAt = refuseAt;
        EXPECT_EQ(KelRotateRows(source.image, KEL_COLOUR, 30, Collect, &rotate), KEL_SINK_REFUSED);
        EXPECT_EQ(rotate.calls, refuseAt);
    }
}

TEST(Rows, BadArgumentsAreRefusedBeforeAnyRow) {
    Made source;
    source.image = Picture(KEL_GREY, 4, 3);
    // Shared by all the calls below, so the final check proves that none of them reached the sink.
    Collected rows;
    EXPECT_EQ(KelMirrorRows(nullptr, KEL_GREY, Collect, &rows), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelMirrorRows(source.image, KEL_GREY, nullptr, &rows), KEL_BAD_ARGUMENT);
    // KEL_ANY_KIND is accepted as a request when loading, but a producer has to be told a definite
    // kind.
    EXPECT_EQ(KelMirrorRows(source.image, KEL_ANY_KIND, Collect, &rows), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelRotateRows(nullptr, KEL_GREY, 10, Collect, &rows), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelRotateRows(source.image, KEL_GREY, 10, nullptr, &rows), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelRotateRows(source.image, static_cast<KelKind>(4), 10, Collect, &rows), KEL_BAD_ARGUMENT);
    // A grey record is not one of 16-bit samples.
    EXPECT_EQ(KelRotateRows(source.image, KEL_GREY16, 10, Collect, &rows), KEL_WRONG_KIND);
    // KEL_GREY16 is a real kind that does not match the record, hence KEL_WRONG_KIND; a value that
    // is no kind at all gives KEL_BAD_ARGUMENT.
    EXPECT_EQ(KelMirrorRows(source.image, KEL_GREY16, Collect, &rows), KEL_WRONG_KIND);
    // One degree past each end of the range; 180 and -180 themselves are accepted.
    EXPECT_EQ(KelRotateRows(source.image, KEL_GREY, 181, Collect, &rows), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelRotateRows(source.image, KEL_GREY, -181, Collect, &rows), KEL_BAD_ARGUMENT);
    EXPECT_EQ(rows.calls, 0);
}

TEST(Rows, HeaderAndRowsMakeTheSaversFile) {
    for (KelKind kind : {KEL_GREY, KEL_COLOUR}) {
        Made source;
        source.image = Picture(kind, 37, 11);
        Made turned;
        ASSERT_EQ(KelRotate(source.image, kind, -25, &turned.image), KEL_OK);
        unsigned char* saved = nullptr;
        size_t savedSize = 0;
        ASSERT_EQ(KelSaveMemory(turned.image, kind, &saved, &savedSize), KEL_OK);
        // Copied and released at once, so a later ASSERT that leaves the test cannot leak the
        // buffer. It is released with std::free, not FreeKelImage.
        const Bytes expected(saved, saved + savedSize);
        std::free(saved);

        char header[64];
        // The size comes from the turned record while the rows are made from the source, since the
        // header must describe the rotated shape.
        const int length = KelFormatPnmHeader(header, sizeof header, kind, turned.image->width, turned.image->height);
        // Must hold before `length` is used as an index and as the end of the header; a failure
        // returns -1.
        ASSERT_GT(length, 0);
        EXPECT_EQ(header[length], '\0');
        Collected rows;
        // The header is put in first and Collect appends the rows after it, giving the bytes in
        // file order.
        rows.bytes.assign(header, header + length);
        ASSERT_EQ(KelRotateRows(source.image, kind, -25, Collect, &rows), KEL_OK);
        EXPECT_EQ(rows.bytes, expected);
    }
}

TEST(Rows, AHeaderThatDoesNotFitIsNotWritten) {
    char header[64];
    std::memset(header, 'x', sizeof header);
    // "P6\n2147483647 2147483647\n255\n" is 29 bytes and its null.
    EXPECT_EQ(KelFormatPnmHeader(header, 30, KEL_COLOUR, INT32_MAX, INT32_MAX), 29);
    EXPECT_EQ(std::string(header), "P6\n2147483647 2147483647\n255\n");
    // Refilled so that the last check can tell whether one of the refused calls wrote to the
    // buffer.
    std::memset(header, 'x', sizeof header);
    // One byte less leaves no room for the null, which is enough to refuse the whole header.
    EXPECT_EQ(KelFormatPnmHeader(header, 29, KEL_COLOUR, INT32_MAX, INT32_MAX), -1);
    EXPECT_EQ(KelFormatPnmHeader(header, sizeof header, KEL_ANY_KIND, 1, 1), -1);
    EXPECT_EQ(KelFormatPnmHeader(header, sizeof header, KEL_GREY, -1, 1), -1);
    EXPECT_EQ(KelFormatPnmHeader(nullptr, 64, KEL_GREY, 1, 1), -1);
    EXPECT_EQ(header[0], 'x');
}

TEST(Rows, ARasterIsLocatedWhereTheReaderFindsIt) {
    struct Case {
        const char* what;
        std::string bytes;
        KelKind asked;
        // 0 sets no limit: the 4 x 3 picture loads with it, while a limit of 11 refuses its 12
        // pixels.
        uint64_t maxPixels;
        KelStatus status;
        size_t offset;  // on KEL_OK
    };
    // Longer than the 12 bytes that the 4 x 3 grey and 2 x 2 colour pictures need, so these cases
    // also show that bytes after the raster are accepted.
    const std::string raster(64, '\x5a');
    // The offset is the length of the header: "P5\n4 3\n255\n" is 3 + 4 + 4 = 11. With comments it
    // is 15 + 4 + 2 + 4 = 25. A 3 x 1 colour raster needs 9 bytes, so 8 are too short.
    const Case cases[] = {
        {"grey", "P5\n4 3\n255\n" + raster, KEL_ANY_KIND, 0, KEL_OK, 11},
        {"colour with comments", "P6 # a comment\n2 #\n2\n255\n" + raster, KEL_ANY_KIND, 0, KEL_OK, 25},
        {"the kind asked", "P5\n4 3\n255\n" + raster, KEL_GREY, 0, KEL_OK, 11},
        {"the other kind", "P5\n4 3\n255\n" + raster, KEL_COLOUR, 0, KEL_BAD_FORMAT, 0},
        {"exactly the raster", "P6\n3 1\n255\nabcdefghi", KEL_ANY_KIND, 0, KEL_OK, 11},
        {"one byte short", "P6\n3 1\n255\nabcdefgh", KEL_ANY_KIND, 0, KEL_SHORT_RASTER, 0},
        {"over the pixel limit", "P5\n4 3\n255\n" + raster, KEL_ANY_KIND, 11, KEL_TOO_LARGE, 0},
        {"plain PGM", "P2\n1 1\n255\n7\n", KEL_ANY_KIND, 0, KEL_BAD_FORMAT, 0},
        {"maxval 65535", "P5\n1 1\n65535\n\1\2", KEL_ANY_KIND, 0, KEL_BAD_FORMAT, 0},
        {"nothing", "", KEL_ANY_KIND, 0, KEL_BAD_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KelLoadOptions options{sizeof(KelLoadOptions), c.asked, c.maxPixels, false};
        KelKind kind = KEL_ANY_KIND;
        // Values that no loaded picture has, so an output left unset fails the comparisons below.
        int32_t w = -1, h = -1;
        size_t offset = 0;
        EXPECT_EQ(KelLocateRaster(c.bytes.data(), c.bytes.size(), &options, &kind, &w, &h, &offset), c.status);
        Made loaded;
        KelKind loadedKind = KEL_ANY_KIND;
        // The same bytes and options go through the reader, which must give the same status for
        // the failing cases as well.
        EXPECT_EQ(KelLoadMemory(c.bytes.data(), c.bytes.size(), &options, &loaded.image, &loadedKind), c.status);
        // After a failure only the status is compared; the outputs are not looked at.
        if (c.status != KEL_OK) continue;
        EXPECT_EQ(offset, c.offset);
        ASSERT_NE(loaded.image, nullptr);
        EXPECT_EQ(kind, loadedKind);
        EXPECT_EQ(w, loaded.image->width);
        EXPECT_EQ(h, loaded.image->height);
        // The reader's copy must equal the bytes in place at the offset, over the full width *
        // kind * height.
        EXPECT_EQ(std::memcmp(c.bytes.data() + offset, loaded.image->data, static_cast<size_t>(w) * kind * h), 0);
    }
    const KelLoadOptions options = KelDefaultLoadOptions();
    KelKind kind;
    int32_t w, h;
    size_t offset;
    // A null pointer with a size is a bad argument, but null with size 0, tested last, counts as
    // an empty file and gives KEL_BAD_FORMAT.
    EXPECT_EQ(KelLocateRaster(nullptr, 1, &options, &kind, &w, &h, &offset), KEL_BAD_ARGUMENT);
    // These 12 bytes are a complete picture, 11 of header and 1 of raster, so the null argument is
    // the sole reason for the refusal.
    EXPECT_EQ(KelLocateRaster("P5\n1 1\n255\n\1", 12, nullptr, &kind, &w, &h, &offset), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelLocateRaster("P5\n1 1\n255\n\1", 12, &options, &kind, &w, &h, nullptr), KEL_BAD_ARGUMENT);
    // The struct size is right and 2 is not a kind, so the status comes from the kind asked for.
    const KelLoadOptions badKind{sizeof(KelLoadOptions), static_cast<KelKind>(2), 0, false};
    EXPECT_EQ(KelLocateRaster("P5\n1 1\n255\n\1", 12, &badKind, &kind, &w, &h, &offset), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelLocateRaster(nullptr, 0, &options, &kind, &w, &h, &offset), KEL_BAD_FORMAT);
}

}  // namespace
