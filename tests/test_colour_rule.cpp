// The colour rule settled against a stream's tags: every default, every
// tag and every refusal, as the conversions, reads and reports meet them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <kelimage/KelCapture.h>

#include "ColourRule.h"

namespace {

namespace yuv = lumbrook::yuv;
using kelcapture_internal::ColourChoice;
using kelcapture_internal::ResolveColour;
using kelcapture_internal::StreamTags;

// One row of the table: what the caller asks, what the stream says, and what must come out. The
// rule's strings run matrix, range, chroma, siting; the tags run matrix, range, siting, as no tag
// speaks for the chroma filter.
struct Case {
    const char* what;
    KelColourRule rule;
    StreamTags tags;
    // Bits a sample. Above 8 the formula can't be used, so those rows need a standard matrix from
    // the rule or from the stream.
    int depth;
    yuv::PixelFormat layout;
    // The settled colour, or the words the refusal must hold.
    yuv::Matrix matrix;
    yuv::Range range;
    yuv::Chroma chroma;
    yuv::Siting siting;
    KelColourFrom matrixFrom, rangeFrom, sitingFrom;
    // Null for a row that must succeed. When it is set, the colour fields before it are only there
    // to fill the row and aren't compared.
    const char* refusal;
};

constexpr auto kP = yuv::PixelFormat::kYuv420p;
constexpr auto kExact = yuv::Matrix::kExact;
constexpr auto k601 = yuv::Matrix::kBt601;
constexpr auto k709 = yuv::Matrix::kBt709;
constexpr auto k2020 = yuv::Matrix::kBt2020;
constexpr auto kLim = yuv::Range::kLimited;
constexpr auto kFull = yuv::Range::kFull;
constexpr auto kNear = yuv::Chroma::kNearest;
constexpr auto kLin = yuv::Chroma::kLinear;
constexpr auto kLeft = yuv::Siting::kLeft;
constexpr auto kCenter = yuv::Siting::kCenter;
constexpr auto kTop = yuv::Siting::kTopLeft;
// These three say where a setting came from: nobody, the caller's rule or the stream's tag.
constexpr auto D = KEL_COLOUR_DEFAULT;
constexpr auto G = KEL_COLOUR_GIVEN;
constexpr auto S = KEL_COLOUR_STREAM;

TEST(ColourRule, TheRuleWinsThenTheStreamsTagsThenTheDefaults) {
    // Each setting is settled by itself, so one row can mix sources: bt601 given with a full range
    // tag expects G for the matrix, S for the range and D for the siting. In the 4:2:2 row both
    // rule and tag say center, yet the result is left and counts as a default, because that layout
    // has no other siting. AUTO in capitals must act like no matrix at all.
    const Case cases[] = {
        {"nothing said: the formula, limited, nearest, left", {}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, nullptr},
        {"auto is nothing said", {"AUTO", nullptr, nullptr, nullptr, 0}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, nullptr},
        {"the stream's matrix, range and siting", {}, {"bt709", "full", "center"}, 8, kP, k709, kFull, kNear, kCenter, S, S, S, nullptr},
        {"bt2020 from the stream", {"auto", nullptr, nullptr, nullptr, 0}, {"bt2020", "", ""}, 10, kP, k2020, kLim, kNear, kLeft, S, D, D, nullptr},
        {"the rule over every tag", {"bt601", "limited", "linear", "topleft", 0}, {"bt709", "full", "center"}, 8, kP,
         k601, kLim, kLin, kTop, G, G, G, nullptr},
        {"a range tag with the formula is kept, unread", {}, {"", "full", ""}, 8, kP, kExact, kFull, kNear, kLeft, D, S, D, nullptr},
        {"a given matrix takes the stream's range", {"bt601", nullptr, nullptr, nullptr, 0}, {"", "full", ""}, 8, kP,
         k601, kFull, kNear, kLeft, G, S, D, nullptr},
        {"4:2:2 is co-sited whatever is said", {"bt709", nullptr, "linear", "center", 0}, {"", "", "center"}, 8,
         yuv::PixelFormat::kYuv422p, k709, kLim, kLin, kLeft, G, D, D, nullptr},
        {"a matrix tag that is none", {}, {"smpte240m", "", ""}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, "smpte240m"},
        {"a matrix tag that is the formula's name", {}, {"exact", "", ""}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, "exact"},
        {"deeper samples with no matrix", {}, {}, 10, kP, kExact, kLim, kNear, kLeft, D, D, D, "10-bit"},
        {"deeper samples with the formula given", {"exact", nullptr, nullptr, nullptr, 0}, {}, 12, kP, kExact, kLim, kNear, kLeft, D, D, D,
         "12-bit"},
        {"linear chroma with the formula", {nullptr, nullptr, "linear", nullptr, 0}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D,
         "linear chroma goes with a standard matrix"},
        {"a matrix that is none", {"bt2021", nullptr, nullptr, nullptr, 0}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, "'bt2021'"},
        {"a range that is none", {"bt601", "studio", nullptr, nullptr, 0}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, "'studio'"},
        {"a chroma that is none", {"bt601", nullptr, "cubic", nullptr, 0}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, "'cubic'"},
        {"a siting that is none", {"bt601", nullptr, "linear", "middle", 0}, {}, 8, kP, kExact, kLim, kNear, kLeft, D, D, D, "'middle'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are made afresh for each row, so a result or reason from the row before can't
        // satisfy this one.
        ColourChoice choice;
        std::string reason;
        const bool ok = ResolveColour(c.rule, c.tags, c.depth, c.layout, &choice, &reason);
        if (c.refusal != nullptr) {
            EXPECT_FALSE(ok);
            // Only a part of the reason is looked for: the offending word, the depth or the rule
            // that was broken. The rest of the wording can change freely.
            EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
            // A refused rule settles no colour, so the comparisons below must not be reached.
            continue;
        }
        ASSERT_TRUE(ok) << reason;
        // The source of each setting is checked as well as its value, since a default and a tag
        // can both give limited, and only the source tells them apart.
        EXPECT_EQ(choice.colour.matrix, c.matrix);
        EXPECT_EQ(choice.colour.range, c.range);
        EXPECT_EQ(choice.colour.chroma, c.chroma);
        EXPECT_EQ(choice.colour.siting, c.siting);
        EXPECT_EQ(choice.matrixFrom, c.matrixFrom);
        EXPECT_EQ(choice.rangeFrom, c.rangeFrom);
        EXPECT_EQ(choice.sitingFrom, c.sitingFrom);
    }
}

}  // namespace

namespace {

// A YUV4MPEG2 header's tags, as the description and the settled rule of a
// capture give them.
TEST(ColourRule, Y4mTagsReachTheDescriptionAndTheChoice) {
    // The first three strings after the header are the two tags as described and the range settled
    // under a bt601 rule. An unknown XCOLORRANGE value such as STUDIO counts as no tag, so the
    // range falls back to limited by default. A header with no C tag is sited like C420jpeg, at
    // the center, and 4:4:4 has no siting to report.
    const struct {
        const char* header;
        const char* rangeTag;
        const char* sitingTag;
        const char* range;
        KelColourFrom rangeFrom;
    } cases[] = {
        {"YUV4MPEG2 W4 H2 C420mpeg2 XYSCSS=420MPEG2 XCOLORRANGE=FULL\n", "full", "left", "full", KEL_COLOUR_STREAM},
        {"YUV4MPEG2 W4 H2 C420paldv XCOLORRANGE=LIMITED\n", "limited", "topleft", "limited", KEL_COLOUR_STREAM},
        {"YUV4MPEG2 W4 H2 C420jpeg XCOLORRANGE=STUDIO\n", "", "center", "limited", KEL_COLOUR_DEFAULT},
        {"YUV4MPEG2 W4 H2\n", "", "center", "limited", KEL_COLOUR_DEFAULT},
        {"YUV4MPEG2 W4 H2 C444 XCOLORRANGE=FULL\n", "full", "", "full", KEL_COLOUR_STREAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // 24 bytes make a whole 4 x 2 frame in 4:4:4, 8 samples in each of three planes. A 4:2:0
        // frame needs only 12 of them, which does no harm here because the test asks about the
        // header and takes no pictures.
        const std::string stream = std::string(c.header) + "FRAME\n" + std::string(4 * 2 * 3, '\x80');
        // The reader's place in the stream. The capture is handed a pointer to it, so it and the
        // text must live until the capture is closed.
        struct Reading {
            const std::string* text;
            size_t at;
        } reading{&stream, 0};
        // The lambda captures nothing, which is what lets it become a plain function pointer; its
        // state comes in through the context instead.
        const KelCaptureReader read = [](void* context, unsigned char* buffer, size_t size) -> long long {
            Reading* r = static_cast<Reading*>(context);
            // Never gives more than is left. Once the text is used up this is 0, and the reader
            // returns 0 for the end of the stream.
            const size_t n = std::min(size, r->text->size() - r->at);
            std::copy(r->text->begin() + static_cast<std::ptrdiff_t>(r->at),
                      r->text->begin() + static_cast<std::ptrdiff_t>(r->at + n), buffer);
            // Moves on by what was copied, so the next call carries on from there however the
            // library sizes its requests.
            r->at += n;
            return static_cast<long long>(n);
        };
        KelCapture* capture = nullptr;
        KelCaptureReport report;
        ASSERT_EQ(KelCaptureOpenReader(read, &reading, nullptr, &capture, nullptr, &report), KEL_OK) << report.reason;
        KelCaptureInfo info;
        // The struct states its own size, and this is set before the call that fills it.
        info.structSize = sizeof info;
        ASSERT_EQ(KelCaptureDescribe(capture, &info), KEL_OK);
        // None of these headers says anything about a matrix, so the tag must be empty in every
        // case.
        EXPECT_STREQ(info.matrixTag, "");
        EXPECT_STREQ(info.rangeTag, c.rangeTag);
        EXPECT_STREQ(info.sitingTag, c.sitingTag);
        KelColourChoice choice;
        choice.structSize = sizeof choice;
        // Names the matrix alone, which leaves the range to the stream's tag or to the default.
        const KelColourRule bt601 = {"bt601", nullptr, nullptr, nullptr, 0};
        ASSERT_EQ(KelCaptureColour(capture, &bt601, &choice, &report), KEL_OK) << report.reason;
        EXPECT_STREQ(choice.matrix, "bt601");
        EXPECT_STREQ(choice.range, c.range);
        EXPECT_EQ(choice.rangeFrom, c.rangeFrom);
        EXPECT_EQ(choice.matrixFrom, KEL_COLOUR_GIVEN);
        // A null rule means that nothing was asked for, so the formula is used. The same choice is
        // filled a second time, and its matrix and range must replace those of the bt601 call,
        // even where the stream is tagged FULL.
        ASSERT_EQ(KelCaptureColour(capture, nullptr, &choice, &report), KEL_OK) << report.reason;
        EXPECT_STREQ(choice.matrix, "exact");
        EXPECT_STREQ(choice.range, "");  // the formula has none
        EXPECT_EQ(choice.matrixFrom, KEL_COLOUR_DEFAULT);
        KelCaptureClose(capture);
    }
}

}  // namespace
