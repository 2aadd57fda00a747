// One test that skips and one that passes, for tests/skips_check.cmake: what
// this GoogleTest prints for each, against the pattern ctest takes for a skip.
#include <gtest/gtest.h>

TEST(SkipProbe, Skips) { GTEST_SKIP() << "the probe's skip"; }

TEST(SkipProbe, Passes) { SUCCEED(); }
