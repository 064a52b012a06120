/*
 * Checks decimal rounding with halves going away from zero, and the values that must come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/Rounding.h"

using namespace ovra;

TEST(Rounding, HalvesGoAwayFromZero) {
    struct Case {
        double value;
        int decimals;
        double expected;
    };
    // Halves are mirrored for negative values: 2.5 gives 3 and -2.5 gives -3, where rounding to
    // even would give 2 and -2.
    const Case cases[] = {
        {0.0005, 3, 0.001},   {-0.0005, 3, -0.001}, {0.00049, 3, 0.0},   {2.5, 0, 3.0},
        {-2.5, 0, -3.0},      {0.125, 2, 0.13},     {-16.99, 1, -17.0},  {-16.94, 1, -16.9},
        {0.12345, 4, 0.1235}, {1.0, 4, 1.0},        {-120.0, 1, -120.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Rounding::round(c.value, c.decimals), c.expected)
            << c.value << " to " << c.decimals;
    }
}

TEST(Rounding, NonFiniteAndHugeValuesPassThrough) {
    EXPECT_TRUE(std::isnan(Rounding::round(NAN, 2)));
    EXPECT_EQ(Rounding::round(INFINITY, 2), INFINITY);
    // Scaling by 10^4 would give 1e311, beyond the range of double, so the value must be returned
    // as it is and not become infinity.
    EXPECT_EQ(Rounding::round(1e307, 4), 1e307);
}
