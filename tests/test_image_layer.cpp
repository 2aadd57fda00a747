// The C++ layer: an Image owns its record and knows its kind, and every
// operation gives the new Image or the core's error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "TestSupport.h"
#include "kelimage/Image.h"

using kelimage::Image;
using kelimage::Kind;
using testsupport::TempDir;

namespace {

// A copy would leave two Images freeing one record, so copying must not compile. The noexcept move
// below is also what lets std::vector move its elements when it grows.
static_assert(!std::is_copy_constructible_v<Image>, "an Image owns its record");
static_assert(std::is_nothrow_move_constructible_v<Image>, "an Image moves");

Image Filled(Kind kind, int32_t w, int32_t h) {
    auto made = Image::Make(kind, w, h);
    EXPECT_TRUE(made.ok());
    Image image = std::move(made).value();
    // Neighbouring bytes differ by 5 or 6, modulo 256, so a shifted or reordered pixel shows up in
    // a comparison: bytes 12, 13 and 14 hold 61, 66 and 72.
    for (size_t i = 0; i < image.bytes(); ++i) image.data()[i] = static_cast<unsigned char>(i * 5 + i / 7);
    return image;
}

bool Same(const Image& a, const Image& b) {
    // Kind and size are compared first, and && stops at a mismatch, so memcmp runs only on two
    // images of the same shape.
    return a.kind() == b.kind() && a.width() == b.width() && a.height() == b.height() &&
           std::memcmp(a.data(), b.data(), a.bytes()) == 0;
}

TEST(ImageLayer, LoadFindsTheKindAndEveryFormAgrees) {
    TempDir dir;
    for (Kind kind : {Kind::Grey, Kind::Colour}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Image source = Filled(kind, 7, 4);
        // The name has no extension, so it gives no hint whether the picture is grey or colour.
        const std::string path = dir / "picture";
        ASSERT_EQ(kelimage::Save(source, path).status, KEL_OK);
        auto fromPath = kelimage::Load(path);
        ASSERT_TRUE(fromPath.ok()) << fromPath.error().message();
        EXPECT_TRUE(Same(source, fromPath.value()));

        auto bytes = kelimage::SaveMemory(source);
        ASSERT_TRUE(bytes.ok());
        EXPECT_TRUE(bytes.value() == testsupport::ReadFile(path));
        auto fromMemory = kelimage::LoadMemory(bytes.value().data(), bytes.value().size());
        ASSERT_TRUE(fromMemory.ok());
        EXPECT_TRUE(Same(source, fromMemory.value()));

        FILE* file = std::fopen(path.c_str(), "rb");
        auto fromFile = kelimage::LoadFile(file);
        // The stream stays the caller's to close after LoadFile. Same runs after the close, so the
        // loaded Image must hold its own pixels.
        std::fclose(file);
        ASSERT_TRUE(fromFile.ok());
        EXPECT_TRUE(Same(source, fromFile.value()));
    }
}

TEST(ImageLayer, EveryKindIsCroppedAndMeanedAndEmptyImagesRefused) {
    const Image colour = Filled(Kind::Colour, 5, 5);
    const Image grey = Filled(Kind::Grey, 5, 5);
    // A default-constructed Image is empty, and operations on it must report KEL_BAD_ARGUMENT.
    const Image nothing;
    // A colour crop and a grey mean go to the core's counterparts.
    auto cropped = kelimage::Crop(colour, 1, 1, 2, 3);
    ASSERT_TRUE(cropped.ok());
    KelImage* expected = nullptr;
    ASSERT_EQ(KelCropColour(colour.record(), 1, 1, 2, 3, &expected), KEL_OK);
    EXPECT_EQ(cropped.value().kind(), Kind::Colour);
    // The crop is 2 pixels wide and 3 high at 3 bytes a pixel, so 18 bytes are compared.
    EXPECT_EQ(std::memcmp(cropped.value().data(), expected->data, 2 * 3 * 3), 0);
    // The core's record belongs to the test and is freed before the same pointer receives the grey
    // result.
    FreeKelImage(expected);
    auto meaned = kelimage::ResizeMean(grey, 2, 2);
    ASSERT_TRUE(meaned.ok());
    ASSERT_EQ(KelResizeMeanGrey(grey.record(), 2, 2, &expected), KEL_OK);
    EXPECT_EQ(meaned.value().kind(), Kind::Grey);
    EXPECT_EQ(std::memcmp(meaned.value().data(), expected->data, 4), 0);
    FreeKelImage(expected);
    EXPECT_EQ(kelimage::Mirror(nothing).error().status, KEL_BAD_ARGUMENT);
    EXPECT_EQ(kelimage::Save(nothing, "unused").status, KEL_BAD_ARGUMENT);
    // The kind decides which operation runs: a colour mirror moves whole pixels.
    auto mirrored = kelimage::Mirror(colour);
    ASSERT_TRUE(mirrored.ok());
    EXPECT_EQ(mirrored.value().kind(), Kind::Colour);
    // In a row of 5 colour pixels the last starts at byte 4 * 3 = 12. It must come first with its
    // bytes still in order, 61, 66, 72; a mirror of single bytes would begin with 72.
    EXPECT_EQ(std::memcmp(mirrored.value().data(), colour.data() + 12, 3), 0);
}

TEST(ImageLayer, OperationsMakeImagesOfTheSourceKind) {
    const Image grey = Filled(Kind::Grey, 20, 10);
    auto turned = kelimage::Rotate(grey, 90);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(turned.value().kind(), Kind::Grey);
    // A bare quarter turn of 20 x 10 would be 10 x 20; Rotate's result is 4 pixels larger each
    // way.
    EXPECT_EQ(turned.value().width(), 14);
    EXPECT_EQ(turned.value().height(), 24);
    auto cropped = kelimage::Crop(grey, 2, 3, 4, 5);
    ASSERT_TRUE(cropped.ok());
    // Column 2 of row 3 is byte 3 * 20 + 2 = 62 of the source, which checks that x comes before y
    // in the arguments.
    EXPECT_EQ(cropped.value().data()[0], grey.data()[3 * 20 + 2]);
    auto small = kelimage::ResizeMedian(grey, 0, 5);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small.value().width(), 5);
    // An angle of 200 is refused, not wrapped round to -160.
    EXPECT_EQ(kelimage::Rotate(grey, 200).error().status, KEL_BAD_ARGUMENT);
}

TEST(ImageLayer, TurnsAndFlipsMoveWholePixelsOfTheSourceKind) {
    const Image colour = Filled(Kind::Colour, 5, 3);
    // The second argument counts quarter turns, so 1 swaps the sides, 5 x 3 becoming 3 x 5.
    auto turned = kelimage::Turn(colour, 1);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(turned.value().kind(), Kind::Colour);
    EXPECT_EQ(turned.value().width(), 3);
    EXPECT_EQ(turned.value().height(), 5);
    // Clockwise: the result's top left is the source's bottom left.
    EXPECT_EQ(std::memcmp(turned.value().data(), colour.data() + 2 * 5 * 3, 3), 0);
    auto flipped = kelimage::Flip(colour);
    ASSERT_TRUE(flipped.ok());
    // The last source row starts at byte 2 * 5 * 3 = 30, and all 15 of its bytes must come first,
    // unreversed.
    EXPECT_EQ(std::memcmp(flipped.value().data(), colour.data() + 2 * 5 * 3, 5 * 3), 0);
    // Four quarter turns are an error, not a turn that changes nothing.
    EXPECT_EQ(kelimage::Turn(colour, 4).error().status, KEL_BAD_ARGUMENT);
    const Image nothing;
    EXPECT_EQ(kelimage::Turn(nothing, 1).error().status, KEL_BAD_ARGUMENT);
    EXPECT_EQ(kelimage::Flip(nothing).error().status, KEL_BAD_ARGUMENT);
}

TEST(ImageLayer, ErrorsCarryTheSystemReason) {
    TempDir dir;
    auto missing = kelimage::Load(dir / "missing.pgm");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error().status, KEL_CANNOT_OPEN);
    EXPECT_EQ(missing.error().message(), "cannot open: No such file or directory");
    // On Linux /dev/full opens normally but fails writes with ENOSPC, so this reaches the write
    // error and not the open error.
    const kelimage::Error full = kelimage::Save(Filled(Kind::Grey, 2, 2), "/dev/full");
    EXPECT_EQ(full.status, KEL_CANNOT_WRITE);
    EXPECT_EQ(full.message(), "cannot write: No space left on device");
}

TEST(ImageLayer, MovesAndReleasesItsRecord) {
    Image a = Filled(Kind::Colour, 3, 2);
    const unsigned char* data = a.data();
    Image b = std::move(a);
    // An unchanged pixel address proves that the move handed over the record and copied no pixels.
    EXPECT_EQ(b.data(), data);
    Image c;
    c = std::move(b);
    EXPECT_EQ(c.data(), data);
    // After release the Image is empty and no longer frees the record, so the test must.
    KelImage* record = c.release();
    EXPECT_TRUE(c.empty());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->data, data);
    // Now the C-style API owns it.
    KelImage* mirrored = MirrorImagePPM(record);
    // The mirror is a separate record and the source remains the caller's, so both are freed.
    FreeKelImage(mirrored);
    FreeKelImage(record);
}

TEST(ImageLayer, AShortRasterIsRefused) {
    const char bytes[] = "P6\n2 2\n255\nabc";
    // A 2 x 2 colour raster needs 12 bytes and only 3 follow the header. The - 1 leaves out the
    // literal's terminating null, which would otherwise count as a fourth.
    auto loaded = kelimage::LoadMemory(bytes, sizeof bytes - 1);
    EXPECT_EQ(loaded.error().status, KEL_SHORT_RASTER);
    kelimage::LoadLimits limits;
    // The header's 4 pixels exceed this limit of 3. The same short bytes now give KEL_TOO_LARGE,
    // so the limit takes precedence over the missing raster.
    limits.maxPixels = 3;
    EXPECT_EQ(kelimage::LoadMemory(bytes, sizeof bytes - 1, limits).error().status, KEL_TOO_LARGE);
}

}  // namespace
