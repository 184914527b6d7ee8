// SPDX-License-Identifier: MIT
// Every option of the converter on every small shape, sides 0 and 1
// included, compared cell by cell with a plain serial mapping written out
// here.
#include "shift.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Values in and out of 0..1, on the band ends 0.25, 0.5 and 0.75, with
// the extremes away from the first cell.
const float spread[18] = {0.5f, -0.25f, 1.5f, 0.25f, 0.75f, 0.1f, 0.9f,  0.0f, 1.0f,
                          0.6f, 2.0f,   -1.0f, 0.3f, 0.45f, 0.55f, 0.7f, 0.05f, 0.875f};

struct value_set {
    const char* name;
    float (*cell)(std::size_t i);
};

const value_set value_sets[] = {
    {"spread", [](std::size_t i) { return spread[i]; }},
    {"flat", [](std::size_t) { return 0.3f; }},
    // Equal to the first cell but not the same bits: the first stays.
    {"signed zeros", [](std::size_t i) { return i % 2 == 0 ? 0.0f : -0.0f; }},
    // A NaN first cell is the whole range.
    {"NaN first",
     [](std::size_t i) { return i == 0 ? std::numeric_limits<float>::quiet_NaN() : spread[i]; }},
};

struct option {
    const char* name;
    shift_settings settings;
};

shift_settings band(float fmin, float fmax) {
    shift_settings s;
    s.use_thresholds = s.remap = true;
    s.fmin = fmin;
    s.fmax = fmax;
    return s;
}

const option options[] = {
    {"no option", {}},
    {"-negate", {.negate = true, .remap = true}},
    {"-rescale", {.remap = true}},
    {"band 0.25 .. 0.75", band(0.25f, 0.75f)},
    {"reversed band 0.75 .. 0.25", band(0.75f, 0.25f)},
    {"empty band 0.5 .. 0.5", band(0.5f, 0.5f)},
};

struct expected_shift {
    std::vector<float> cells;
    float min = 0.0f, max = 0.0f;
};

expected_shift reference(std::vector<float> v, const shift_settings& s) {
    expected_shift r;
    r.cells = std::move(v);
    // An empty grid has no first cell: range 0 .. 0, nothing mapped.
    if (r.cells.empty()) return r;
    if (s.negate)
        for (float& x : r.cells) x = static_cast<float>(1.0 - static_cast<double>(x));
    r.min = r.max = r.cells[0];
    for (const float x : r.cells) {
        if (x > r.max) r.max = x;
        if (x < r.min) r.min = x;
    }
    if (!s.remap) return r;
    const double lo = s.use_thresholds ? s.fmin : r.min;
    const double hi = s.use_thresholds ? s.fmax : r.max;
    const double scale = static_cast<float>(1.0 / (hi - lo));
    for (float& x : r.cells) {
        if (std::isnan(x)) continue;  // a NaN cell stays NaN
        if (hi == lo) {
            // An empty band is a step: above it 1, on or below it 0.
            x = x > lo ? 1.0f : 0.0f;
            continue;
        }
        double w = (static_cast<double>(x) - lo) * scale;
        if (std::isnan(w)) w = 0.0;  // a NaN band end: numbers go to 0
        x = static_cast<float>(std::clamp(w, 0.0, 1.0));
    }
    return r;
}

// Bit for bit, except that any NaN matches any NaN.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

TEST(AdjustHeightsShapes, EveryOptionOnEverySmallShapeMatchesSerialMapping) {
    for (const grid_shape sh : small_shapes())
        for (const value_set& vs : value_sets)
            for (const option& opt : options) {
                SCOPED_TRACE(sh.text() + ", " + vs.name + ", " + opt.name);
                height_grid g = heightfield::make_grid(sh.w, sh.h);
                std::vector<float> in(g.values.size());
                for (std::size_t i = 0; i < in.size(); ++i) g.values[i] = in[i] = vs.cell(i);
                const expected_shift want = reference(in, opt.settings);

                const height_range got = adjust_heights(g, opt.settings);
                EXPECT_EQ(g.width, sh.w);
                EXPECT_EQ(g.height, sh.h);
                EXPECT_TRUE(same(got.min, want.min)) << "min: got " << got.min << ", want " << want.min;
                EXPECT_TRUE(same(got.max, want.max)) << "max: got " << got.max << ", want " << want.max;
                ASSERT_EQ(g.values.size(), want.cells.size());
                for (std::size_t i = 0; i < want.cells.size(); ++i)
                    EXPECT_TRUE(same(g.values[i], want.cells[i]))
                        << "cell " << i << " (" << in[i] << "): got " << g.values[i] << ", want " << want.cells[i];
            }
}

}  // namespace
