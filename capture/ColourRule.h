// A conversion's colour rule settled against what the stream says of
// itself: the one place where the caller's words, the stream's tags and the
// defaults meet, for every kind of capture (raw, YUV4MPEG2, containers) and
// every depth.
#ifndef LUMBROOK_CAPTURE_COLOUR_RULE_H
#define LUMBROOK_CAPTURE_COLOUR_RULE_H

#include <string>

#include <kelimage/KelCapture.h>

#include "StreamTags.h"
#include "YuvFrame.h"

namespace kelcapture_internal {

// The colour of a conversion and where each of its choices came from.
struct ColourChoice {
    lumbrook::yuv::Colour colour;
    KelColourFrom matrixFrom = KEL_COLOUR_DEFAULT;
    KelColourFrom rangeFrom = KEL_COLOUR_DEFAULT;
    KelColourFrom sitingFrom = KEL_COLOUR_DEFAULT;
};

// Settles `rule` (NULL fields and "auto": not given) for a stream tagged
// `tags` whose samples have `bitDepth` bits and whose layout is `layout`:
//   matrix: the rule's; else the stream's tag (bt601, bt709, bt2020; another
//           tag is refused by name); else the converter's formula for 8-bit
//           samples; else refused (the formula takes 8-bit codes only).
//   range:  the rule's; else the stream's tag; else limited.
//   chroma: the rule's, else nearest; linear with the formula is refused.
//   siting: the rule's; else the stream's tag; else left. 4:2:2 is left
//           (co-sited) whatever is given.
// False with the reason (one line, naming the rule's field where it is the
// caller's to give) for a name that is none or a choice that cannot be.
bool ResolveColour(const KelColourRule& rule, const StreamTags& tags, int bitDepth, lumbrook::yuv::PixelFormat layout,
                   ColourChoice* choice, std::string* reason);

// The rule of a call (null: all defaults) as far as the fields of this
// version reach.
KelColourRule RuleOf(const KelColourRule* rule);

}  // namespace kelcapture_internal

#endif  // LUMBROOK_CAPTURE_COLOUR_RULE_H
