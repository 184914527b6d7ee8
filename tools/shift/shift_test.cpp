// SPDX-License-Identifier: MIT
#include "shift.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Checks parse_threshold against a table of strings, and adjust_heights against small grids worked
// out by hand. Parsing takes a decimal prefix after spaces or tabs and ignores what follows, so
// "1e" gives 1, while text with no such prefix gives 0. The grid tests build a shift_settings
// through the helpers, let adjust_heights change the grid in place, then check both the cells and
// the returned range. That range describes the heights before they are stretched or clamped, but
// after any negation.
TEST(ParseThreshold, DecimalPrefixOnly) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"0.5", 0.5f}, {" \t0.25", 0.25f}, {"+1e-1x", 0.1f}, {".5", 0.5f}, {"5.", 5.0f}, {"1e", 1.0f},
        {"-0.75", -0.75f}, {"abc", 0.0f}, {"-Negate", 0.0f}, {"", 0.0f}, {"\n0.5", 0.0f}, {" \r1", 0.0f},
        {"0x10", 0.0f}, {"inf", 0.0f}, {"1e999", inf}, {"0.1", 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Exact comparison also covers "1e999", since infinity equals itself.
        EXPECT_EQ(parse_threshold(c.text), c.value);
    }
}

// With remap set too, negated cells are stretched afterwards: 0.2 and 0.4 become 0.8 and 0.6, the
// range is 0.6 .. 0.8, and the cells end as 1 and 0.
shift_settings negate() {
    shift_settings s;
    s.negate = s.remap = true;
    return s;
}
shift_settings rescale() {
    shift_settings s;
    s.remap = true;
    return s;
}
// fmin maps to 0 and fmax to 1, even when fmin is the larger: with band(1, 0) a cell of 0.25 gives
// (0.25 - 1) / (0 - 1) = 0.75.
shift_settings band(float fmin, float fmax) {
    shift_settings s;
    s.use_thresholds = s.remap = true;
    s.fmin = fmin;
    s.fmax = fmax;
    return s;
}

TEST(AdjustHeights, OptionsMapValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        shift_settings settings;
        std::vector<float> in, out;
        float min, max;
    } cases[] = {
        {"no option keeps values", {}, {0.2f, 0.4f}, {0.2f, 0.4f}, 0.2f, 0.4f},
        {"no option keeps values outside 0..1", {}, {-3, 7}, {-3, 7}, -3, 7},
        {"rescale two", rescale(), {0.2f, 0.4f}, {0, 1}, 0.2f, 0.4f},
        {"rescale three", rescale(), {0.25f, 0.5f, 0.75f}, {0, 0.5f, 1}, 0.25f, 0.75f},
        {"negate then stretch", negate(), {0.2f, 0.4f}, {1, 0}, 0.6f, 0.8f},
        {"negate full range", negate(), {0, 0.5f, 1}, {1, 0.5f, 0}, 0, 1},
        {"band clamps ends", band(0.25f, 0.75f), {0, 0.5f, 1}, {0, 0.5f, 1}, 0, 1},
        {"band clamps outside", band(0.25f, 0.75f), {0.125f, 0.375f, 0.875f}, {0, 0.25f, 1}, 0.125f, 0.875f},
        {"single threshold", band(0.5f, 1), {0.25f, 0.5f, 0.75f}, {0, 0, 0.5f}, 0.25f, 0.75f},
        {"reversed band inverts", band(1, 0), {0, 0.25f}, {1, 0.75f}, 0, 0.25f},
        {"default band clamps", band(0, 1), {-0.5f, 0.5f, 1.5f}, {0, 0.5f, 1}, -0.5f, 1.5f},
        // An empty band is a step: above it 1, on or below it 0.
        {"equal thresholds step", band(0.5f, 0.5f), {0.25f, 0.5f, 0.75f}, {0, 0, 1}, 0.25f, 0.75f},
        {"rescale of a flat grid", rescale(), {0.3f, 0.3f}, {0, 0}, 0.3f, 0.3f},
        {"negate of a flat grid", negate(), {1, 1}, {0, 0}, 0, 0},
        {"band too narrow for a finite scale", band(0, std::numeric_limits<float>::denorm_min()), {-1, 0, 1},
         {0, 0, 1}, -1, 1},
        {"NaN cell stays NaN", band(0, 1), {nan, 0.5f}, {nan, 0.5f}, nan, nan},
        {"NaN range maps the rest to 0", rescale(), {nan, 0.5f}, {nan, 0}, nan, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        height_grid g = heightfield::make_grid(static_cast<std::uint32_t>(c.in.size()), 1);
        std::copy(c.in.begin(), c.in.end(), g.values.begin());
        const height_range r = adjust_heights(g, c.settings);
        // Stops the test on a size mismatch, so the loop below can't index past the end of the
        // grid.
        ASSERT_EQ(g.values.size(), c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            // NaN compares unequal to itself, so EXPECT_EQ would fail on a correct NaN cell.
            if (std::isnan(c.out[i]))
                EXPECT_TRUE(std::isnan(g.values[i])) << i;
            else
                EXPECT_EQ(g.values[i], c.out[i]) << i;
        }
        // Testing min alone is enough to pick the branch, as the table's NaN rows have NaN for
        // both ends.
        if (std::isnan(c.min)) {
            EXPECT_TRUE(std::isnan(r.min));
            EXPECT_TRUE(std::isnan(r.max));
        } else {
            EXPECT_EQ(r.min, c.min);
            EXPECT_EQ(r.max, c.max);
        }
    }
}

TEST(AdjustHeights, ScansRowsOfWideGrid) {
    // Extremes anywhere in the block, not just the first row.
    height_grid g = grid_of(3, 2, {0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.75f});
    const height_range r = adjust_heights(g, rescale());
    EXPECT_EQ(r.min, 0.25f);
    EXPECT_EQ(r.max, 0.75f);
    // The range 0.25 .. 0.75 puts 0.5 halfway: (0.5 - 0.25) / 0.5 = 0.5.
    EXPECT_EQ(std::vector<float>(g.values.begin(), g.values.end()), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0, 1}));
}

TEST(AdjustHeights, EmptyGridUntouched) {
    for (const auto& s : {shift_settings{}, negate(), rescale(), band(0.25f, 0.75f)}) {
        // Zero width leaves no cells despite the height of 4, so there is no first cell to start a
        // range from and 0 .. 0 is expected.
        height_grid g = heightfield::make_grid(0, 4);
        const height_range r = adjust_heights(g, s);
        EXPECT_EQ(r.min, 0.0f);
        EXPECT_EQ(r.max, 0.0f);
        EXPECT_EQ(g.values.size(), 0u);
    }
}

}  // namespace
