// The converter's worked groups: (U, left Y, V, right Y) and the six bytes
// the formula makes of them (R, G, B of the left pixel, then of the right).
// The grey rows show the chroma zero at 127.5; 128, 255, 128, 255 clamps;
// 105, 0, 18, 0 gives 86 only if the green value is rounded to single
// precision before it is truncated.
#ifndef LUMBROOK_TEST_KNOWN_GROUPS_H
#define LUMBROOK_TEST_KNOWN_GROUPS_H

namespace testsupport {

struct KnownGroup {
    unsigned char group[4];
    unsigned char rgb[6];
};

inline constexpr KnownGroup kKnownGroups[] = {
    {{128, 128, 128, 128}, {128, 127, 128, 128, 127, 128}},
    {{127, 128, 127, 128}, {127, 128, 127, 127, 128, 127}},
    {{0, 0, 0, 0}, {0, 135, 0, 0, 135, 0}},
    {{255, 255, 255, 255}, {255, 119, 255, 255, 119, 255}},
    {{128, 255, 128, 255}, {255, 254, 255, 255, 254, 255}},
    {{128, 0, 128, 0}, {0, 0, 0, 0, 0, 0}},
    {{128, 16, 128, 235}, {16, 15, 16, 235, 234, 235}},
    {{0, 255, 0, 255}, {76, 255, 29, 76, 255, 29}},
    {{255, 0, 255, 0}, {178, 0, 225, 178, 0, 225}},
    {{105, 0, 18, 0}, {0, 86, 0, 0, 86, 0}},
};

}  // namespace testsupport

#endif  // LUMBROOK_TEST_KNOWN_GROUPS_H
