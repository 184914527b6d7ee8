// SPDX-License-Identifier: MIT
#include "cell_convert.h"
#include "numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// Holds the inline truncations to the out-of-line ones over values chosen around both integer
// limits, along with signed zeros, infinities, NaNs and very small and large magnitudes. Fixed
// expectations follow, since agreement alone would miss an error the two share.
TEST(CellConvert, AgreesWithTheOutOfLineConversions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.0, -0.0, 0.999, -0.999, 254.9, 382.5, -127.5, 2147483647.0, 2147483647.9,
                            2147483648.0, -2147483648.0, -2147483648.9, -2147483649.0, 9223372036854775807.0,
                            -9223372036854775808.0, 9223372036854775808.0, -9223372036854777856.0, 1e300,
                            -1e300, inf, -inf, std::nan(""), -std::nan(""), DBL_MIN, FLT_MAX * 65535.0};
    for (const double v : cases) {
        SCOPED_TRACE(v);
        EXPECT_EQ(trunc_cell_i32(v), trunc_to_i32(v));
        EXPECT_EQ(trunc_cell_i64(v), trunc_to_i64(v));
    }
    // Truncation gives -2147483648, which still fits, whereas 2147483648.0 below is one past the
    // maximum and saturates.
    EXPECT_EQ(trunc_cell_i32(-2147483648.9), INT32_MIN);
    EXPECT_EQ(trunc_cell_i32(2147483648.0), INT32_MAX);
    EXPECT_EQ(trunc_cell_i64(-1e300), INT64_MIN);
    EXPECT_EQ(trunc_cell_i64(std::nan("")), 0);
}

}  // namespace
