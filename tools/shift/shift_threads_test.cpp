// SPDX-License-Identifier: MIT
// adjust_heights splits its work over threads: the values and the range
// it reports, NaN and signed zeros included, must be the serial scan's
// whatever the thread count.
#include "shift.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using thread_count = cpu_limit;

// Enough cells for several parts (a part is at least 65536 cells).
constexpr std::uint32_t cells = 4 * 65536 + 17;

height_grid filled(float value) {
    height_grid g = heightfield::make_grid(cells, 1);
    for (float& v : g.values) v = value;
    return g;
}

TEST(AdjustHeightsThreads, RangeIsTheSerialScans) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct expect {
        float min, max;
        bool negative_zero;
    };
    for (const unsigned n : {1u, 2u, 3u, 5u, 16u}) {
        SCOPED_TRACE(std::to_string(n) + " threads");
        thread_count t(n);
        {
            // Zeros compare equal: the first one's sign is reported.
            height_grid g = filled(-0.0f);
            for (std::uint32_t i = 0; i < 10; ++i) g.values[i] = 0.0f;
            const height_range r = adjust_heights(g, {});
            EXPECT_EQ(r.min, 0.0f);
            EXPECT_FALSE(std::signbit(r.min));
            EXPECT_FALSE(std::signbit(r.max));
        }
        {
            height_grid g = filled(0.0f);
            g.values[0] = -0.0f;
            const height_range r = adjust_heights(g, {});
            EXPECT_TRUE(std::signbit(r.min));
            EXPECT_TRUE(std::signbit(r.max));
        }
        {
            // A NaN first cell fails every comparison and stays.
            height_grid g = filled(0.5f);
            g.values[0] = nan;
            g.values[cells - 3] = 2.0f;
            const height_range r = adjust_heights(g, {});
            EXPECT_TRUE(std::isnan(r.min));
            EXPECT_TRUE(std::isnan(r.max));
        }
        {
            // NaN cells later on are passed over, wherever a part starts.
            height_grid g = filled(nan);
            for (std::uint32_t i = 0; i < 1000; ++i) g.values[i] = 0.5f;
            g.values[cells - 10] = 2.0f;
            g.values[cells - 5] = -1.0f;
            const height_range r = adjust_heights(g, {});
            EXPECT_EQ(r.min, -1.0f);
            EXPECT_EQ(r.max, 2.0f);
        }
    }
}

TEST(AdjustHeightsThreads, ValuesDoNotDependOnThreads) {
    height_grid base = heightfield::make_grid(cells, 1);
    std::uint32_t seed = 3;
    for (float& v : base.values) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f * 1.5f - 0.25f;
    }
    base.values[70000] = std::numeric_limits<float>::quiet_NaN();
    base.values[140000] = std::numeric_limits<float>::infinity();
    shift_settings negate;
    negate.negate = negate.remap = true;
    shift_settings rescale;
    rescale.remap = true;
    shift_settings band;
    band.use_thresholds = band.remap = true;
    band.fmin = 0.2f;
    band.fmax = 0.8f;
    for (const auto& [what, settings] : {std::pair{"negate", negate}, {"rescale", rescale}, {"band", band}}) {
        SCOPED_TRACE(what);
        height_grid first;
        for (const unsigned n : {1u, 2u, 7u, 16u}) {
            thread_count t(n);
            height_grid g = base;
            adjust_heights(g, settings);
            if (n == 1) first = g;
            EXPECT_EQ(std::memcmp(g.values.data(), first.values.data(), cells * sizeof(float)), 0) << n;
        }
    }
}

}  // namespace
