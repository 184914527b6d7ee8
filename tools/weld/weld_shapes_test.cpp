// SPDX-License-Identifier: MIT
// Every pair of small shapes, sides 0 and 1 included, joined both ways and
// compared cell by cell with a plain serial join written out here.
#include "weld.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Distinct cells, and distinct between the two inputs, so a cell taken
// from the wrong place or the wrong input shows.
height_grid numbered(grid_shape s, float base) {
    height_grid g = heightfield::make_grid(s.w, s.h);
    for (std::size_t i = 0; i < g.values.size(); ++i) g.values[i] = base + static_cast<float>(i);
    return g;
}

// What a join gives: a result, or the text of the refusal.
struct expected_join {
    std::optional<std::string> refusal;
    std::uint32_t width = 0, height = 0;
    std::vector<float> cells;
};

expected_join reference_horizontal(const height_grid& a, const height_grid& b) {
    expected_join r;
    r.width = a.width + b.width;
    r.height = std::max(a.height, b.height);
    const height_grid* inputs[2] = {&a, &b};
    const char* names[2] = {"first", "second"};
    for (int k = 0; k < 2; ++k)
        if (inputs[k]->width > 0 && inputs[k]->height == 0 && r.height > 0) {
            r.refusal = std::string("Could not join: the ") + names[k] +
                        " input has no rows to fill out the result with.\n";
            return r;
        }
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (const height_grid* g : inputs)
            for (std::uint32_t x = 0; x < g->width; ++x)
                // Past its last row an input repeats column 0 of that row.
                r.cells.push_back(y < g->height ? g->at(x, y) : g->at(0, g->height - 1));
    return r;
}

expected_join reference_vertical(const height_grid& a, const height_grid& b) {
    expected_join r;
    r.width = std::max(a.width, b.width);
    r.height = a.height + b.height;
    const height_grid* inputs[2] = {&a, &b};
    const char* names[2] = {"first", "second"};
    for (int k = 0; k < 2; ++k)
        if (inputs[k]->height > 0 && inputs[k]->width == 0 && r.width > 0) {
            r.refusal = std::string("Could not join: the ") + names[k] +
                        " input has no columns to fill out the result with.\n";
            return r;
        }
    for (const height_grid* g : inputs)
        for (std::uint32_t y = 0; y < g->height; ++y)
            for (std::uint32_t x = 0; x < r.width; ++x)
                // Past its last column an input repeats the last column of row 0.
                r.cells.push_back(x < g->width ? g->at(x, y) : g->at(g->width - 1, 0));
    return r;
}

TEST(CombineShapes, EveryPairOfSmallShapesMatchesSerialJoin) {
    const struct {
        const char* name;
        height_grid (*combine)(const height_grid&, const height_grid&);
        expected_join (*reference)(const height_grid&, const height_grid&);
    } directions[] = {
        {"horizontal", combine_horizontal, reference_horizontal},
        {"vertical", combine_vertical, reference_vertical},
    };
    for (const auto& d : directions)
        for (const grid_shape s1 : small_shapes())
            for (const grid_shape s2 : small_shapes()) {
                SCOPED_TRACE(std::string(d.name) + " " + s1.text() + " then " + s2.text());
                const height_grid a = numbered(s1, 100.0f);
                const height_grid b = numbered(s2, 200.0f);
                const expected_join want = d.reference(a, b);
                if (want.refusal) {
                    try {
                        d.combine(a, b);
                        ADD_FAILURE() << "no error";
                    } catch (const fatal_error& e) {
                        EXPECT_EQ(std::string(e.what()), *want.refusal);
                    }
                    continue;
                }
                const height_grid got = d.combine(a, b);
                EXPECT_EQ(got.width, want.width);
                EXPECT_EQ(got.height, want.height);
                ASSERT_EQ(got.values.size(), want.cells.size());
                for (std::size_t i = 0; i < want.cells.size(); ++i)
                    EXPECT_EQ(std::memcmp(&got.values[i], &want.cells[i], sizeof(float)), 0)
                        << "cell " << i << ": got " << got.values[i] << ", want " << want.cells[i];
            }
}

}  // namespace
