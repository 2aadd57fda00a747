// Records of 16-bit samples: decoded with keep16Bit from the PNM, PAM and
// PNG fixtures that netpbm and ImageMagick wrote, with their own maxval;
// written back byte for byte; reduced to the 8-bit picture the readers
// give; mirrored and cropped on every band setting as a plain loop moves
// them; refused, before a pixel is read, by every operation of 8-bit
// samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kelimage/KelFormats.h>
#include <kelimage/KelImage.h>
#include <kelimage/KelImageCore.h>
#include "PictureSupport.h"
#include "TestSupport.h"

using testsupport::Bytes;
using testsupport::ReadFile;

namespace {

// The test appends a bare fixture name, so the trailing slash has to stay.
const std::string kData = std::string(LUMBROOK_TEST_DATA) + "/formats/";

// Owns one record for the length of a scope. ASSERT macros return from the test at once, and the
// destructor frees the record on that path too. A Held must not be copied: both copies would free
// the same pointer.
struct Held {
    KelImage* record = nullptr;
    ~Held() { FreeKelImage(record); }
};

// Starts from the library's defaults, so two calls that differ in keep differ in nothing else. The
// record goes straight into held, and an earlier pointer there would be overwritten without being
// freed, so each decode needs a fresh Held. info may be null.
KelStatus DecodeBytes(const Bytes& bytes, bool keep, Held* held, KelPictureInfo* info) {
    KelDecodeOptions options = KelDefaultDecodeOptions();
    options.keep16Bit = keep;
    return KelDecodeMemory(bytes.data(), bytes.size(), &options, &held->record, info);
}

// With no status pointer a refusal fails the test and prints the reason. With one, the result is
// handed back unjudged, for the tests that expect a refusal. bytes and size start as null and 0,
// so a refusal that leaves them alone gives an empty vector.
Bytes EncodeBytes(const KelImage* image, KelKind kind, KelFormat format, KelStatus* status = nullptr) {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    KelPictureInfo report = KelDefaultPictureInfo();
    const KelStatus made = KelEncodeMemory(image, kind, format, nullptr, &bytes, &size, &report);
    if (status != nullptr) {
        *status = made;
    } else {
        EXPECT_EQ(made, KEL_OK) << report.reason;
    }
    Bytes out(bytes, bytes + size);
    // The caller owns the encoded buffer. It is copied into out first, then released with free,
    // not delete[].
    std::free(bytes);
    return out;
}

// The numeric value of a kind serves as its bytes per pixel: 4 x 3 pixels of KEL_GREY are 12
// bytes, of KEL_GREY16 24. Widening to size_t before the multiplication keeps the product out of
// int arithmetic.
size_t RasterBytes(const KelImage* image, KelKind kind) {
    return static_cast<size_t>(image->width) * kind * static_cast<size_t>(image->height);
}

struct Fixture {
    const char* file;
    KelKind kind;     // with keep16Bit
    uint32_t maxval;  // of the record
    bool binaryPnm;   // a binary PGM / PPM of netpbm's header: written back as it is
    // Marks the rows that are left out when the build has no PNG support.
    bool png;
};

// In every row the 8-bit kinds go with maxval 255 and the 16-bit kinds with a larger one. The rows
// of 1000 and 4095 show that a file's own range is reported and not widened to 65535.
const Fixture kFixtures[] = {
    {"netpbm-noise16.pgm", KEL_GREY16, 65535, true, false},
    {"netpbm-noise16.ppm", KEL_COLOUR16, 65535, true, false},
    {"netpbm-maxval1000.pgm", KEL_GREY16, 1000, true, false},
    {"netpbm-pamdepth65535.ppm", KEL_COLOUR16, 65535, true, false},
    {"im-depth16.ppm", KEL_COLOUR16, 65535, true, false},
    {"im-depth16.pgm", KEL_GREY16, 65535, true, false},
    {"netpbm-plain16.pgm", KEL_GREY16, 65535, false, false},
    {"netpbm-grey16.pam", KEL_GREY16, 65535, false, false},
    {"netpbm-grey-alpha16.pam", KEL_GREY16, 65535, false, false},
    {"netpbm-grey16.png", KEL_GREY16, 65535, false, true},
    {"netpbm-rgb16.png", KEL_COLOUR16, 65535, false, true},
    {"im-rgba16.png", KEL_COLOUR16, 65535, false, true},
    {"netpbm-sbit12.png", KEL_GREY16, 4095, false, true},
    // Samples of 8 bits or fewer stay 8-bit whatever is asked.
    {"netpbm-pamdepth15.pgm", KEL_GREY, 255, false, false},
    {"netpbm-grey8.png", KEL_GREY, 255, false, true},
    {"netpbm-rgb.pam", KEL_COLOUR, 255, false, false},
};

TEST(Samples16, DecodeKeepsTheFilesSamplesAndReducesAsTheReaders) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        // A continue and not GTEST_SKIP, so that the PNM and PAM rows still run.
        if (f.png && !testsupport::HavePng()) continue;
        const Bytes file = ReadFile(kData + f.file);
        Held deep, eight;
        KelPictureInfo info = KelDefaultPictureInfo(), header = KelDefaultPictureInfo();
        // Asserted because the lines below read through both records; a failure here also ends the
        // run for the fixtures that follow.
        ASSERT_EQ(DecodeBytes(file, true, &deep, &info), KEL_OK) << info.reason;
        ASSERT_EQ(DecodeBytes(file, false, &eight, nullptr), KEL_OK);
        EXPECT_EQ(info.kind, f.kind);
        EXPECT_EQ(KelImageKind(deep.record), f.kind);
        EXPECT_EQ(KelImageMaxval(deep.record), f.maxval);
        // The header call says what decoding makes.
        KelDecodeOptions options = KelDefaultDecodeOptions();
        // The kind reported depends on this option, so the header has to be read under the same
        // setting as the deep decode it is compared with.
        options.keep16Bit = true;
        ASSERT_EQ(KelReadHeaderMemory(file.data(), file.size(), &options, &header), KEL_OK);
        EXPECT_EQ(header.kind, f.kind);
        // For these kinds keep16Bit must not change a byte, so the two decodes are compared
        // directly. The continue passes over the reducing and the writing back, which are for
        // 16-bit records.
        if (f.kind == KEL_GREY || f.kind == KEL_COLOUR) {
            ASSERT_EQ(RasterBytes(deep.record, f.kind), RasterBytes(eight.record, f.kind));
            EXPECT_EQ(std::memcmp(deep.record->data, eight.record->data, RasterBytes(deep.record, f.kind)), 0);
            continue;
        }
        // Reduced, the picture the 8-bit reader gives, byte for byte.
        Held reduced;
        ASSERT_EQ(KelReduceTo8Bit(deep.record, f.kind, &reduced.record), KEL_OK);
        const KelKind eightKind = f.kind == KEL_GREY16 ? KEL_GREY : KEL_COLOUR;
        EXPECT_EQ(KelImageKind(reduced.record), eightKind);
        EXPECT_EQ(KelImageKind(eight.record), eightKind);
        // Equal sizes are asserted first, since memcmp takes its length from one raster and would
        // read past the end of a shorter other one.
        ASSERT_EQ(RasterBytes(reduced.record, eightKind), RasterBytes(eight.record, eightKind));
        EXPECT_EQ(std::memcmp(reduced.record->data, eight.record->data, RasterBytes(eight.record, eightKind)), 0);
        // Written back: the file itself where netpbm wrote a binary PNM.
        const Bytes pnm = EncodeBytes(deep.record, f.kind, KEL_FORMAT_PNM);
        // The plain PNM, PAM and PNG fixtures hold the same samples in another encoding, so for
        // them the samples are compared below and not the file.
        if (f.binaryPnm) {
            EXPECT_EQ(pnm, file);
        }
        // And the PNM, PAM and PNG written read back as the same samples.
        std::vector<KelFormat> formats = {KEL_FORMAT_PNM, KEL_FORMAT_PAM};
        // PNG is tried at the full range alone: a record of maxval 4095 would come back from it as
        // 65535, as the next test shows for 1000, and fail the maxval check.
        if (testsupport::HavePng() && f.maxval == 65535) formats.push_back(KEL_FORMAT_PNG);
        for (KelFormat format : formats) {
            SCOPED_TRACE(KelFormatName(format));
            Held again;
            KelPictureInfo back = KelDefaultPictureInfo();
            ASSERT_EQ(DecodeBytes(EncodeBytes(deep.record, f.kind, format), true, &again, &back), KEL_OK) << back.reason;
            EXPECT_EQ(KelImageKind(again.record), f.kind);
            EXPECT_EQ(KelImageMaxval(again.record), f.maxval);
            ASSERT_EQ(RasterBytes(again.record, f.kind), RasterBytes(deep.record, f.kind));
            EXPECT_EQ(std::memcmp(again.record->data, deep.record->data, RasterBytes(deep.record, f.kind)), 0);
        }
    }
}

TEST(Samples16, PngOfAnotherMaxvalIsScaledTo65535) {
    if (!testsupport::HavePng()) GTEST_SKIP() << "built without libspng";
    Held source;
    // One row of 1001 pixels has room for each value from 0 to 1000 once, so the whole scale is
    // covered.
    ASSERT_EQ(KelAllocImageMaxval(KEL_GREY16, 1000, 1001, 1, &source.record), KEL_OK);
    // Samples lie in the record as 16-bit numbers in the machine's own byte order. memcpy writes
    // them without needing an aligned uint16_t pointer.
    for (uint16_t v = 0; v <= 1000; ++v) std::memcpy(source.record->data + 2 * v, &v, 2);
    Held back;
    ASSERT_EQ(DecodeBytes(EncodeBytes(source.record, KEL_GREY16, KEL_FORMAT_PNG), true, &back, nullptr), KEL_OK);
    EXPECT_EQ(KelImageMaxval(back.record), 65535u);
    for (uint32_t v = 0; v <= 1000; ++v) {
        uint16_t got;
        std::memcpy(&got, back.record->data + 2 * v, 2);
        // Rounds to the nearest: 1 gives 66035 / 1000 = 66, 500 gives 32768 and 1000 gives 65535.
        // The largest sum, 65535500, fits 32 bits.
        ASSERT_EQ(got, (v * 65535 + 500) / 1000) << v;  // pamdepth's rounding
    }
}

// A mirror and a crop of 16-bit samples, every pixel moved whole, as a
// plain loop moves them.
Bytes PlainMove(const KelImage* image, int bytesPerPixel, bool mirror, int x0, int y0, int x1, int y1) {
    Bytes out;
    for (int y = y0; y <= y1; ++y)
        for (int i = 0; i <= x1 - x0; ++i) {
            // A mirror counts from the right edge of the whole picture and takes no notice of x0,
            // so its callers pass the full width: at width 7, i = 0 reads x = 6. Both corners of
            // the range are inclusive.
            const int x = mirror ? image->width - 1 - i : x0 + i;
            const unsigned char* p = image->data + (static_cast<size_t>(y) * image->width + x) * bytesPerPixel;
            out.insert(out.end(), p, p + bytesPerPixel);
        }
    return out;
}

// Sink of the row-wise calls; context is the Bytes to fill. It appends whatever block it gets, so
// the result matches the plain loop only if the blocks arrive from top to bottom without gap or
// repeat.
bool CollectRows(void* context, const unsigned char* rows, size_t bytes) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), rows, rows + bytes);
    return true;
}

TEST(Samples16, MovesOnEveryBandSettingAreThePlainLoop) {
    // The fixed seed gives the same samples on every run.
    std::mt19937 random(16);
    for (KelKind kind : {KEL_GREY16, KEL_COLOUR16}) {
        for (const auto& size : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {7, 5}, {33, 17}, {1001, 3}}) {
            Held source;
            ASSERT_EQ(KelAllocImageMaxval(kind, 4095, size.first, size.second, &source.record), KEL_OK);
            // Random bytes also make samples above 4095. A move has to carry them over untouched,
            // not clamp them.
            for (size_t i = 0; i < RasterBytes(source.record, kind); ++i)
                source.record->data[i] = static_cast<unsigned char>(random());
            const int32_t w = size.first, h = size.second;
            // Off-centre crops: 33 x 17 gives columns 11 to 26 and rows 4 to 16. At 1 x 1 all four
            // corners are 0 and the crop is the whole picture.
            const int x0 = w / 3, y0 = h / 4, x1 = w - 1 - w / 5, y1 = h - 1;
            const Bytes mirrored = PlainMove(source.record, kind, true, 0, 0, w - 1, h - 1);
            const Bytes cropped = PlainMove(source.record, kind, false, x0, y0, x1, y1);
            // With 3 jobs the 1 x 1 picture has fewer rows than jobs.
            for (int jobs : {1, 3}) {
                for (int32_t bandRows : {0, 1, 2}) {
                    SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(w) + "x" + std::to_string(h) + " jobs " +
                                 std::to_string(jobs) + " bandRows " + std::to_string(bandRows));
                    const KelBands bands = {sizeof(KelBands), jobs, bandRows};
                    Held m, c;
                    ASSERT_EQ(KelMirrorBands(source.record, kind, &bands, &m.record), KEL_OK);
                    ASSERT_EQ(KelCropBands(source.record, kind, x0, y0, x1, y1, &bands, &c.record), KEL_OK);
                    EXPECT_EQ(KelImageKind(m.record), kind);
                    EXPECT_EQ(KelImageMaxval(m.record), 4095u);
                    EXPECT_EQ(KelImageMaxval(c.record), 4095u);
                    EXPECT_EQ(Bytes(m.record->data, m.record->data + RasterBytes(m.record, kind)), mirrored);
                    EXPECT_EQ(Bytes(c.record->data, c.record->data + RasterBytes(c.record, kind)), cropped);
                    Bytes rows, cropRows;
                    ASSERT_EQ(KelMirrorRowsBands(source.record, kind, &bands, CollectRows, &rows), KEL_OK);
                    ASSERT_EQ(KelCropRowsBands(source.record, kind, x0, y0, x1, y1, &bands, CollectRows, &cropRows),
                              KEL_OK);
                    EXPECT_EQ(rows, mirrored);
                    EXPECT_EQ(cropRows, cropped);
                    // The buffers have exactly the expected size, with no spare byte at the end.
                    Bytes into(mirrored.size()), cropInto(cropped.size());
                    ASSERT_EQ(KelMirrorIntoBands(source.record, kind, &bands, into.data(), into.size()), KEL_OK);
                    ASSERT_EQ(KelCropIntoBands(source.record, kind, x0, y0, x1, y1, &bands, cropInto.data(),
                                               cropInto.size()),
                              KEL_OK);
                    EXPECT_EQ(into, mirrored);
                    EXPECT_EQ(cropInto, cropped);
                }
            }
            // A view of the same bytes: the caller's word, maxval 65535.
            KelImage view{w, h, source.record->data, w};
            Held m;
            // The view borrows the bytes of source and sits on the stack, so it is not put in a
            // Held, which would free it. It must not outlive source.
            ASSERT_EQ(KelMirror(&view, kind, &m.record), KEL_OK);
            EXPECT_EQ(KelImageMaxval(m.record), 65535u);
            EXPECT_EQ(Bytes(m.record->data, m.record->data + RasterBytes(m.record, kind)), mirrored);
        }
    }
}

TEST(Samples16, OperationsOfEightBitSamplesRefuseThem) {
    Held deep, grey;
    ASSERT_EQ(KelAllocImageMaxval(KEL_GREY16, 65535, 4, 3, &deep.record), KEL_OK);
    std::memset(deep.record->data, 0, 24);
    ASSERT_EQ(KelAllocImage(KEL_GREY, 4, 3, &grey.record), KEL_OK);
    std::memset(grey.record->data, 0, 12);
    // Shared by the refused calls and never freed: the nullptr checks after each group show that
    // no record was left in it.
    KelImage* out = nullptr;
    // Handed over as 8-bit grey: the kind it is not.
    EXPECT_EQ(KelRotate(deep.record, KEL_GREY, 10, &out), KEL_WRONG_KIND);
    EXPECT_EQ(KelMirror(deep.record, KEL_GREY, &out), KEL_WRONG_KIND);
    EXPECT_EQ(KelCrop(deep.record, KEL_GREY, 0, 0, 1, 1, &out), KEL_WRONG_KIND);
    EXPECT_EQ(KelResize(deep.record, KEL_GREY, KEL_RESIZE_MEDIAN, 2, 2, &out), KEL_WRONG_KIND);
    EXPECT_EQ(KelSavePath("never-written.pgm", deep.record, KEL_GREY, nullptr), KEL_WRONG_KIND);
    EXPECT_EQ(KelReduceTo8Bit(grey.record, KEL_GREY16, &out), KEL_WRONG_KIND);
    EXPECT_EQ(KelMirror(grey.record, KEL_GREY16, &out), KEL_WRONG_KIND);
    // As their own kind to what works on 8 bits alone.
    EXPECT_EQ(KelRotate(deep.record, KEL_GREY16, 10, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelResize(deep.record, KEL_GREY16, KEL_RESIZE_MEDIAN, 2, 2, &out), KEL_BAD_ARGUMENT);
    // KelCrop refuses this kind, though KelCropBands takes it in the test above; KelMirror takes
    // it in both forms.
    EXPECT_EQ(KelCrop(deep.record, KEL_GREY16, 0, 0, 1, 1, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    KelStatus status = KEL_OK;
    // Passing status keeps EncodeBytes from expecting success; the bytes it returns are of no
    // interest here.
    EncodeBytes(deep.record, KEL_GREY16, KEL_FORMAT_JPEG, &status);
    EXPECT_EQ(status, KEL_BAD_ARGUMENT);
    // The same kind of record is accepted as KEL_FORMAT_PNM in the first test; PPM is a colour
    // format and cannot hold grey.
    EncodeBytes(deep.record, KEL_GREY16, KEL_FORMAT_PPM, &status);
    EXPECT_EQ(status, KEL_BAD_ARGUMENT);
    // The allocators: 16-bit kinds only with a maxval of 16 bits, KelAllocImage as it is.
    EXPECT_EQ(KelAllocImage(KEL_GREY16, 1, 1, &out), KEL_BAD_ARGUMENT);
    // The maxvals lie on the wrong side of each bound: 255 fits 8 bits, 65536 is one more than 16
    // bits hold, and 1000 is too much for an 8-bit kind. Kind 4 is refused whatever the maxval.
    EXPECT_EQ(KelAllocImageMaxval(KEL_GREY16, 255, 1, 1, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelAllocImageMaxval(KEL_COLOUR16, 65536, 1, 1, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelAllocImageMaxval(KEL_GREY, 1000, 1, 1, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(KelAllocImageMaxval(static_cast<KelKind>(4), 1000, 1, 1, &out), KEL_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KelImageMaxval(grey.record), 255u);
    EXPECT_EQ(KelImageMaxval(nullptr), 0u);
}

}  // namespace
