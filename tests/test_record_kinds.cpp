// The kind a record holds: the library knows the kind of every record it
// made, and every core operation that takes a record and a kind refuses a
// record of the other kind (KEL_WRONG_KIND) before it reads a pixel, makes
// a record, calls a sink or writes a file; records the caller assembles
// itself stay its word. The C++ layer cannot wrap a record as the other
// kind. The KelImage.h forms keep taking whatever they are given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <kelimage/Image.h>
#include <kelimage/KelFormats.h>
#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>

#include "TestSupport.h"

namespace {

// Width and height differ, so a swapped pair of sizes cannot pass unnoticed. Both leave room for
// the 3 x 2 crop at (1, 1) used below: it reaches column 4 of 6 and row 3 of 4.
constexpr int32_t kWidth = 6;
constexpr int32_t kHeight = 4;

// A record made by the library, its pixels set.
struct Record {
    // The kind's numeric value doubles as the bytes per pixel in the size of the loop. Samples
    // step by 7 and wrap at 256, so neighbours always differ; in a raster of 72 bytes the last one
    // is 71 * 7 + 1 = 498, stored as 242.
    explicit Record(KelKind kind) {
        EXPECT_EQ(KelAllocImage(kind, kWidth, kHeight, &image), KEL_OK);
        for (size_t i = 0; i < static_cast<size_t>(kWidth) * kind * kHeight; ++i)
            image->data[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // The image belongs to this object, so a pointer taken from it is good only while the Record
    // is in scope.
    ~Record() { FreeKelImage(image); }
    KelImage* image = nullptr;
};

// What one operation left behind: records it made, sink calls, files.
struct Left {
    // Owned here: the destructor frees whatever an operation stored. After a refusal it is still
    // null, and that null is what goes to FreeKelImage.
    KelImage* made = nullptr;
    int sinkCalls = 0;
    // Set by the operations that write to a named file, before they call the library, so the test
    // knows where to look even when the call is refused. Empty for the others.
    std::string path;
    ~Left() { FreeKelImage(made); }
};

// The sink given to the row forms. Their context argument is the Left of the run, so a single call
// made before a refusal shows as a count other than zero.
bool Count(void* context, const unsigned char*, size_t) {
    ++static_cast<Left*>(context)->sinkCalls;
    return true;
}

// The bytes the result of an operation on a kWidth x kHeight source of
// `kind` takes, for the forms that fill the caller's memory.
size_t CanvasBytes(int32_t w, int32_t h, KelKind kind) { return static_cast<size_t>(w) * kind * h; }

// One row of the table that the first test walks. The record and the kind reach `run` separately,
// which is what lets the test pair a record with a kind that is not its own.
struct Operation {
    const char* name;
    // A false flag makes the test skip that kind altogether; it does not mean that a refusal is
    // expected. The forms with the kind fixed by their name ignore the kind argument and set just
    // one flag.
    bool grey, colour;  // the kinds it takes
    std::function<KelStatus(const KelImage*, KelKind, Left*)> run;
};

// Builds the table. Each entry passes sizes, angles and options that are valid for a kWidth x
// kHeight source, so with a matching record the call returns KEL_OK and with the other record the
// kind is the only thing left to refuse. A new core operation that takes a record and a kind needs
// an entry here to be covered.
std::vector<Operation> Operations(const std::string& dir) {
    // Lambdas capture this by value, as they do `dir`: they run after this function has returned,
    // when a reference to a local would dangle.
    const KelBands two = {sizeof(KelBands), 2, 1};
    std::vector<Operation> all = {
        {"KelSaveFile", true, true,
         [](const KelImage* im, KelKind k, Left*) {
             // A temporary file has no name to look up and vanishes when closed, so for this entry
             // the returned status is the whole check. The path form further down covers the file
             // left on disk.
             FILE* file = std::tmpfile();
             const KelStatus status = KelSaveFile(file, im, k, nullptr);
             std::fclose(file);
             return status;
         }},
        {"KelSaveMemory", true, true,
         [](const KelImage* im, KelKind k, Left*) {
             // Starts as null so that the free below is harmless when the call is refused and
             // stores nothing.
             unsigned char* bytes = nullptr;
             size_t size = 0;
             const KelStatus status = KelSaveMemory(im, k, &bytes, &size);
             std::free(bytes);
             return status;
         }},
        {"KelSavePath", true, true,
         [dir](const KelImage* im, KelKind k, Left* left) {
             // Recorded before the call, because a refused call must be checked for a file as
             // well.
             left->path = dir + "/saved.pnm";
             return KelSavePath(left->path.c_str(), im, k, nullptr);
         }},
        {"KelCrop", true, false,
         [](const KelImage* im, KelKind k, Left* left) { return KelCrop(im, k, 1, 1, 3, 2, &left->made); }},
        {"KelCropColour", false, true,
         [](const KelImage* im, KelKind, Left* left) { return KelCropColour(im, 1, 1, 3, 2, &left->made); }},
        {"KelMirror", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelMirror(im, k, &left->made); }},
        {"KelRotate", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelRotate(im, k, 30, &left->made); }},
        {"KelResize median", true, true,
         [](const KelImage* im, KelKind k, Left* left) {
             return KelResize(im, k, KEL_RESIZE_MEDIAN, 3, 2, &left->made);
         }},
        {"KelResize mean", false, true,
         [](const KelImage* im, KelKind k, Left* left) {
             // The mean filter is listed for colour only in this form; the grey mean has its own
             // function in the next entry.
             return KelResize(im, k, KEL_RESIZE_MEAN, 3, 2, &left->made);
         }},
        {"KelResizeMeanGrey", true, false,
         [](const KelImage* im, KelKind, Left* left) { return KelResizeMeanGrey(im, 3, 2, &left->made); }},
        {"KelMirrorRows", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelMirrorRows(im, k, Count, left); }},
        {"KelRotateRows", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelRotateRows(im, k, -20, Count, left); }},
        {"KelCropBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) {
             return KelCropBands(im, k, 1, 1, 3, 2, &two, &left->made);
         }},
        {"KelMirrorBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelMirrorBands(im, k, &two, &left->made); }},
        {"KelRotateBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelRotateBands(im, k, 45, &two, &left->made); }},
        {"KelResizeBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) {
             return KelResizeBands(im, k, KEL_RESIZE_MEDIAN, 3, 2, &two, &left->made);
         }},
        {"KelResizeFit", true, true,
         [](const KelImage* im, KelKind k, Left* left) {
             // The second size is 0 here, while the banded form below passes 0 as the first, so
             // between them a zero in either place is exercised.
             return KelResizeFit(im, k, KEL_RESIZE_MEAN, 3, 0, &left->made);
         }},
        {"KelResizeFitBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) {
             return KelResizeFitBands(im, k, KEL_RESIZE_MEDIAN, 0, 2, &two, &left->made);
         }},
        {"KelCropRowsBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) {
             return KelCropRowsBands(im, k, 1, 1, 3, 2, &two, Count, left);
         }},
        {"KelMirrorRowsBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelMirrorRowsBands(im, k, &two, Count, left); }},
        {"KelRotateRowsBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelRotateRowsBands(im, k, 90, &two, Count, left); }},
        {"KelCropIntoBands", true, true,
         [two](const KelImage* im, KelKind k, Left*) {
             // Sized for the kind passed in, not for the record's own, so a refusal cannot be put
             // down to a canvas that is too small. For a 3 x 2 crop that is 6 pixels times the
             // bytes per pixel.
             std::vector<unsigned char> canvas(CanvasBytes(3, 2, k));
             return KelCropIntoBands(im, k, 1, 1, 3, 2, &two, canvas.data(), canvas.size());
         }},
        {"KelMirrorIntoBands", true, true,
         [two](const KelImage* im, KelKind k, Left*) {
             std::vector<unsigned char> canvas(CanvasBytes(kWidth, kHeight, k));
             return KelMirrorIntoBands(im, k, &two, canvas.data(), canvas.size());
         }},
        {"KelRotateIntoBands", true, true,
         [two](const KelImage* im, KelKind k, Left*) {
             int32_t w = 0, h = 0;
             // A turn by 60 degrees needs a canvas of other sides than 6 x 4, so the library is
             // asked for them. The sizes come from the constants and not from the record, which
             // keeps them right for both kinds.
             EXPECT_EQ(KelRotatedCanvasSize(60, kWidth, kHeight, &w, &h), KEL_OK);
             std::vector<unsigned char> canvas(CanvasBytes(w, h, k));
             return KelRotateIntoBands(im, k, 60, &two, canvas.data(), canvas.size());
         }},
        {"KelTurn", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelTurn(im, k, 1, &left->made); }},
        {"KelFlip", true, true, [](const KelImage* im, KelKind k, Left* left) { return KelFlip(im, k, &left->made); }},
        {"KelTurnRows", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelTurnRows(im, k, 3, Count, left); }},
        {"KelFlipRows", true, true,
         [](const KelImage* im, KelKind k, Left* left) { return KelFlipRows(im, k, Count, left); }},
        {"KelTurnBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelTurnBands(im, k, 2, &two, &left->made); }},
        {"KelFlipBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelFlipBands(im, k, &two, &left->made); }},
        {"KelTurnRowsBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelTurnRowsBands(im, k, 1, &two, Count, left); }},
        {"KelFlipRowsBands", true, true,
         [two](const KelImage* im, KelKind k, Left* left) { return KelFlipRowsBands(im, k, &two, Count, left); }},
        {"KelTurnIntoBands", true, true,
         [two](const KelImage* im, KelKind k, Left*) {
             // A turn of 3 swaps the sides, giving a canvas 4 wide and 6 high.
             std::vector<unsigned char> canvas(CanvasBytes(kHeight, kWidth, k));
             return KelTurnIntoBands(im, k, 3, &two, canvas.data(), canvas.size());
         }},
        {"KelFlipIntoBands", true, true,
         [two](const KelImage* im, KelKind k, Left*) {
             std::vector<unsigned char> canvas(CanvasBytes(kWidth, kHeight, k));
             return KelFlipIntoBands(im, k, &two, canvas.data(), canvas.size());
         }},
        {"KelEncodeMemory", true, true,
         [](const KelImage* im, KelKind k, Left*) {
             unsigned char* bytes = nullptr;
             size_t size = 0;
             // This entry hands over a report to fill, while the file and path forms below pass
             // null for it, so both ways of calling are run.
             KelPictureInfo report = KelDefaultPictureInfo();
             const KelStatus status = KelEncodeMemory(im, k, KEL_FORMAT_PAM, nullptr, &bytes, &size, &report);
             std::free(bytes);
             return status;
         }},
        {"KelEncodeFile", true, true,
         [](const KelImage* im, KelKind k, Left*) {
             FILE* file = std::tmpfile();
             const KelStatus status = KelEncodeFile(file, im, k, KEL_FORMAT_PNM, nullptr, nullptr);
             std::fclose(file);
             return status;
         }},
        {"KelEncodePath", true, true,
         [dir](const KelImage* im, KelKind k, Left* left) {
             // A name other than the one KelSavePath uses, so neither entry can find the other's
             // file.
             left->path = dir + "/encoded.pam";
             return KelEncodePath(left->path.c_str(), im, k, KEL_FORMAT_PAM, nullptr, nullptr);
         }},
    };
    return all;
}

bool Exists(const std::string& path) {
    struct stat st;
    // The empty path is answered first: operations that write no file then count as having left
    // none.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The two records are made once and shared by the whole table, so an operation that changed its
// source would disturb the entries after it. Every pairing runs twice, first with the right record
// to prove that the arguments are good, then with the wrong one.
TEST(RecordKinds, EveryOperationRefusesARecordOfTheOtherKind) {
    testsupport::TempDir dir;
    const Record grey(KEL_GREY);
    const Record colour(KEL_COLOUR);
    for (const Operation& op : Operations(dir.path())) {
        SCOPED_TRACE(op.name);
        // Each kind it takes: its own record works; the other kind's record
        // handed over as this kind is refused with nothing left behind.
        for (const KelKind kind : {KEL_GREY, KEL_COLOUR}) {
            if (!(kind == KEL_GREY ? op.grey : op.colour)) continue;
            const KelImage* own = kind == KEL_GREY ? grey.image : colour.image;
            const KelImage* other = kind == KEL_GREY ? colour.image : grey.image;
            {
                // A block of its own, so the result of the good run is freed here and the refused
                // run starts from a fresh Left with a null record and a count of zero.
                Left left;
                EXPECT_EQ(op.run(own, kind, &left), KEL_OK) << "its own kind";
                // The refused run writes to the same path. Without this removal its check for a
                // leftover file would find the one from the good run.
                if (Exists(left.path)) std::remove(left.path.c_str());
            }
            Left left;
            EXPECT_EQ(op.run(other, kind, &left), KEL_WRONG_KIND)
                << (kind == KEL_GREY ? "colour as grey" : "grey as colour");
            EXPECT_EQ(left.made, nullptr);
            EXPECT_EQ(left.sinkCalls, 0);
            EXPECT_FALSE(Exists(left.path)) << left.path;
        }
    }
}

TEST(RecordKinds, TheLibraryKnowsTheKindOfEachRecordItMadeUntilItIsFreed) {
    KelImage* made = nullptr;
    ASSERT_EQ(KelAllocImage(KEL_COLOUR, 3, 2, &made), KEL_OK);
    EXPECT_EQ(KelImageKind(made), KEL_COLOUR);
    KelImage* turned = nullptr;
    // A record made from another one is known to the library as well, with the kind that was
    // passed to the operation.
    ASSERT_EQ(KelRotate(made, KEL_COLOUR, 90, &turned), KEL_OK);
    EXPECT_EQ(KelImageKind(turned), KEL_COLOUR);
    FreeKelImage(turned);
    FreeKelImage(made);

    // Read and decoded records: the kind found in the file.
    const std::string pgm = "P5\n2 1\n255\n\1\2";
    KelImage* loaded = nullptr;
    const KelLoadOptions load = KelDefaultLoadOptions();
    // The samples are the bytes 1 and 2 and not 0, because a std::string built from a literal ends
    // at the first zero byte and size() would then miss samples.
    ASSERT_EQ(KelLoadMemory(pgm.data(), pgm.size(), &load, &loaded, nullptr), KEL_OK);
    EXPECT_EQ(KelImageKind(loaded), KEL_GREY);
    FreeKelImage(loaded);
    const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\1\2\3";
    KelImage* decoded = nullptr;
    ASSERT_EQ(KelDecodeMemory(pam.data(), pam.size(), nullptr, &decoded, nullptr), KEL_OK);
    EXPECT_EQ(KelImageKind(decoded), KEL_COLOUR);
    FreeKelImage(decoded);
    // The KelImage.h allocators' records too.
    KelImage* old = AllocKelImagePPM(2, 2);
    EXPECT_EQ(KelImageKind(old), KEL_COLOUR);
    FreeKelImage(old);
    // Null gets the same answer as a record the library does not know, and is not an error.
    EXPECT_EQ(KelImageKind(nullptr), KEL_ANY_KIND);
}

TEST(RecordKinds, ARecordTheCallerAssembledIsTakenAsTheKindItIsGiven) {
    // A view over a raster of the caller's: the library does not know it,
    // so the kind given is the caller's word, as for KelLocateRaster's.
    std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * 3 * kHeight, 9);
    // The raster holds 6 * 3 * 4 = 72 bytes, enough for the colour reading; the grey reading of 6
    // x 4 needs 24 of them, so both calls below stay inside it.
    const KelImage view = {kWidth, kHeight, pixels.data(), kWidth};
    EXPECT_EQ(KelImageKind(&view), KEL_ANY_KIND);
    KelImage* mirrored = nullptr;
    ASSERT_EQ(KelMirror(&view, KEL_COLOUR, &mirrored), KEL_OK);
    EXPECT_EQ(KelImageKind(mirrored), KEL_COLOUR);
    FreeKelImage(mirrored);
    // The same view passes as grey right after passing as colour: nothing was remembered about it
    // from the first call.
    ASSERT_EQ(KelMirror(&view, KEL_GREY, &mirrored), KEL_OK);
    FreeKelImage(mirrored);
}

TEST(RecordKinds, TheKelImageFormsTakeWhatTheyAreGiven) {
    // MirrorImagePGM of a colour record mirrors its bytes as a grey picture
    // of the record's width, as it always has: no kind is checked there.
    const Record colour(KEL_COLOUR);
    KelImage* mirrored = MirrorImagePGM(colour.image);
    ASSERT_NE(mirrored, nullptr);
    // Just the first 24 of the colour record's bytes take part. For y = 1 and x = 0, byte 6 of the
    // result must equal byte 11 of the source.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            EXPECT_EQ(mirrored->data[y * kWidth + x], colour.image->data[y * kWidth + (kWidth - 1 - x)]);
    FreeKelImage(mirrored);
}

TEST(RecordKinds, TheCxxLayerWrapsOnlyARecordOfItsKind) {
    // Checked when the test is compiled, so a public constructor from a record and a kind would
    // break the build.
    static_assert(!std::is_constructible<kelimage::Image, KelImage*, kelimage::Kind>::value,
                  "an Image is never made from a record and a kind unchecked");
    KelImage* grey = nullptr;
    ASSERT_EQ(KelAllocImage(KEL_GREY, 2, 2, &grey), KEL_OK);
    auto wrong = kelimage::Image::Adopt(grey, kelimage::Kind::Colour);  // frees it
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().status, KEL_WRONG_KIND);

    // The refused Adopt has already freed the first record, so the pointer is dangling and must be
    // set again before it is used.
    ASSERT_EQ(KelAllocImage(KEL_GREY, 2, 2, &grey), KEL_OK);
    auto right = kelimage::Image::Adopt(grey, kelimage::Kind::Grey);
    ASSERT_TRUE(right);
    EXPECT_EQ(right.value().kind(), kelimage::Kind::Grey);
    // Adopt takes over the very record and makes no copy. The test therefore does not free it:
    // ownership went to the Image.
    EXPECT_EQ(right.value().record(), grey);

    // A record the library did not make is refused and left alone.
    unsigned char pixel = 1;
    // Both the view and its pixel live on the stack, so Adopt must not free them. The status also
    // differs from the one for a wrong kind, which tells a caller that the record is still its
    // own.
    KelImage view = {1, 1, &pixel, 1};
    auto unknown = kelimage::Image::Adopt(&view, kelimage::Kind::Grey);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, KEL_BAD_ARGUMENT);
    EXPECT_EQ(view.data, &pixel);
    EXPECT_FALSE(kelimage::Image::Adopt(nullptr, kelimage::Kind::Grey));
}

TEST(Statuses, EachHasATextOfItsOwn) {
    std::vector<std::string> texts;
    // Relies on the values running without gaps from KEL_OK to KEL_INTERNAL_ERROR. A status added
    // after the last one is not visited until this bound is moved.
    for (int s = KEL_OK; s <= KEL_INTERNAL_ERROR; ++s) {
        const std::string text = KelStatusText(static_cast<KelStatus>(s));
        EXPECT_NE(text, "unknown status") << s;
        for (const std::string& before : texts) EXPECT_NE(text, before) << s;
        texts.push_back(text);
    }
    // Each value stays where it was; the new ones follow KEL_CANCELLED.
    EXPECT_EQ(KEL_CANCELLED, 10);
    // The numbers are pinned because a program compiled against them would misread a status whose
    // value had moved.
    EXPECT_EQ(KEL_WRONG_KIND, 11);
    EXPECT_EQ(KEL_INTERNAL_ERROR, 16);
}

}  // namespace
