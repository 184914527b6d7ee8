// SPDX-License-Identifier: MIT
// The joins copy rows on several threads; the result must not depend on
// how many.
#include "weld.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

height_grid numbered(std::uint32_t w, std::uint32_t h, float offset) {
    height_grid g = heightfield::make_grid(w, h);
    for (std::size_t i = 0; i < g.values.size(); ++i) g.values[i] = offset + static_cast<float>(i);
    return g;
}

TEST(CombineThreads, ResultDoesNotDependOnThreads) {
    // Unequal sizes, so the fill paths run on every thread too.
    const height_grid a = numbered(700, 600, 0.0f);
    const height_grid b = numbered(500, 900, 1e6f);
    for (const bool vertical : {false, true}) {
        SCOPED_TRACE(vertical ? "vertical" : "horizontal");
        height_grid first;
        for (const unsigned n : {1u, 2u, 5u, 16u}) {
            const cpu_limit limit(n);
            const height_grid r = vertical ? combine_vertical(a, b) : combine_horizontal(a, b);
            if (n == 1) first = r;
            ASSERT_EQ(r.values.size(), first.values.size());
            EXPECT_EQ(std::memcmp(r.values.data(), first.values.data(), r.values.size() * sizeof(float)), 0) << n;
        }
        // Spot checks of the serial rule: copies, then the fill values.
        if (vertical) {
            EXPECT_EQ(first.width, 700u);
            EXPECT_EQ(first.at(499, 600), 1e6f + 499.0f);
            EXPECT_EQ(first.at(650, 600), 1e6f + 499.0f);  // b's top-right cell
        } else {
            EXPECT_EQ(first.width, 1200u);
            EXPECT_EQ(first.at(699, 599), 599.0f * 700.0f + 699.0f);
            EXPECT_EQ(first.at(10, 800), 599.0f * 700.0f);  // a's bottom-left cell
            EXPECT_EQ(first.at(700, 800), 1e6f + 800.0f * 500.0f);
        }
    }
}

}  // namespace
