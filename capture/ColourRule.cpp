// The colour rule settled against the stream's tags (ColourRule.h).
#include "ColourRule.h"

#include "StreamFormat.h"

namespace kelcapture_internal {

namespace yuv = lumbrook::yuv;

namespace {

// Each letter is OR-ed with 0x20, which folds ASCII case: 'A' (0x41) becomes 0x61, so "AUTO" and
// "Auto" match too. A null pointer counts as auto and is tested first, since a std::string cannot
// be built from it.
bool IsAuto(const char* name) {
    if (name == nullptr) return true;
    const std::string text(name);
    if (text.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if ((text[i] | 0x20) != "auto"[i]) return false;
    return true;
}

}  // namespace

// The copy is shallow: its fields still point at the caller's strings, which must outlive its use.
KelColourRule RuleOf(const KelColourRule* rule) {
    if (rule == nullptr) return KelColourRule{nullptr, nullptr, nullptr, nullptr, 0};
    return *rule;
}

bool ResolveColour(const KelColourRule& rule, const StreamTags& tags, int bitDepth, yuv::PixelFormat layout,
                   ColourChoice* choice, std::string* reason) {
    // Everything is settled in a local and stored through `choice` only at the end, so a refusal
    // leaves the caller's value untouched.
    ColourChoice c;
    yuv::Colour& colour = c.colour;

    if (rule.range != nullptr) {
        if (!yuv::ParseRange(rule.range, &colour.range)) {
            *reason = "the range must be limited or full, not '" + Printable(rule.range) + "'";
            return false;
        }
        // A range tag that does not parse is passed over without error, and rangeFrom stays
        // KEL_COLOUR_DEFAULT; a bad name in the rule fails the call.
        c.rangeFrom = KEL_COLOUR_GIVEN;
    } else if (!tags.range.empty() && yuv::ParseRange(tags.range, &colour.range)) {
        c.rangeFrom = KEL_COLOUR_STREAM;
    }

    if (rule.chroma != nullptr && !yuv::ParseChroma(rule.chroma, &colour.chroma)) {
        *reason = "the chroma must be nearest or linear, not '" + Printable(rule.chroma) + "'";
        return false;
    }

    // A matrix named in the rule bypasses the tag entirely, so a stream with an unsupported matrix
    // tag can still be converted by giving, say, bt709.
    if (!IsAuto(rule.matrix)) {
        if (!yuv::ParseMatrix(rule.matrix, &colour.matrix)) {
            *reason = "the matrix must be exact, bt601, bt709, bt2020 or auto, not '" + Printable(rule.matrix) + "'";
            return false;
        }
        c.matrixFrom = KEL_COLOUR_GIVEN;
        if (colour.matrix == yuv::Matrix::kExact && bitDepth > 8) {
            *reason = "the matrix cannot be the converter's formula for " + std::to_string(bitDepth) +
                      "-bit samples (it is defined on 8-bit codes); give bt601, bt709 or bt2020";
            return false;
        }
    } else if (!tags.matrix.empty()) {
        // The parser also accepts the formula's own name, so kExact is ruled out separately: a tag
        // may only select a standard matrix.
        if (!yuv::ParseMatrix(tags.matrix, &colour.matrix) || colour.matrix == yuv::Matrix::kExact) {
            *reason = "the stream's matrix is " + Printable(tags.matrix) +
                      ", which is none of bt601, bt709 and bt2020; give the matrix to use";
            return false;
        }
        c.matrixFrom = KEL_COLOUR_STREAM;
    } else if (bitDepth > 8) {
        *reason = "the stream names no matrix, and the converter's formula takes 8-bit codes only; give the standard "
                  "matrix of its " + std::to_string(bitDepth) + "-bit samples (bt601, bt709 or bt2020)";
        return false;
    }

    // This must follow the matrix step, as the matrix may come from the stream: linear with no
    // matrix given passes on 8-bit samples tagged bt709 but is refused on untagged ones.
    if (colour.chroma == yuv::Chroma::kLinear && colour.matrix == yuv::Matrix::kExact) {
        *reason = "linear chroma goes with a standard matrix (bt601, bt709 or bt2020); the converter's formula takes "
                  "its block's own codes";
        return false;
    }

    if (rule.siting != nullptr) {
        if (!yuv::ParseSiting(rule.siting, &colour.siting)) {
            *reason = "the chroma siting must be left, center or topleft, not '" + Printable(rule.siting) + "'";
            return false;
        }
        c.sitingFrom = KEL_COLOUR_GIVEN;
    } else if (!tags.siting.empty() && yuv::ParseSiting(tags.siting, &colour.siting)) {
        c.sitingFrom = KEL_COLOUR_STREAM;
    }
    const bool halfHeight =
        layout == yuv::PixelFormat::kYuv420p || layout == yuv::PixelFormat::kNv12 || layout == yuv::PixelFormat::kNv21;
    // Runs after the siting was parsed, so a misspelt name fails for every layout, while a valid
    // one is dropped here and reported as KEL_COLOUR_DEFAULT, even if the caller gave it.
    if (!halfHeight) {
        colour.siting = yuv::Siting::kLeft;
        c.sitingFrom = KEL_COLOUR_DEFAULT;
    }
    *choice = c;
    return true;
}

}  // namespace kelcapture_internal
