// SPDX-License-Identifier: MIT
#include "weld.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<float> cells(const height_grid& g) { return {g.values.begin(), g.values.end()}; }

TEST(CombineHorizontal, FillsShorterSideWithBottomLeftValue) {
    const height_grid a = grid_of(3, 2, {1, 2, 3, 4, 5, 6});
    const height_grid b = grid_of(2, 4, {10, 11, 12, 13, 14, 15, 16, 17});
    const height_grid r = combine_horizontal(a, b);
    EXPECT_EQ(r.width, 5u);
    EXPECT_EQ(r.height, 4u);
    EXPECT_EQ(cells(r), (std::vector<float>{1, 2, 3, 10, 11,  //
                                            4, 5, 6, 12, 13,  //
                                            4, 4, 4, 14, 15,  //
                                            4, 4, 4, 16, 17}));
    const height_grid s = combine_horizontal(b, a);
    EXPECT_EQ(cells(s), (std::vector<float>{10, 11, 1, 2, 3,  //
                                            12, 13, 4, 5, 6,  //
                                            14, 15, 4, 4, 4,  //
                                            16, 17, 4, 4, 4}));
}

TEST(CombineVertical, FillsNarrowerSideWithTopRightValue) {
    const height_grid a = grid_of(2, 3, {1, 2, 3, 4, 5, 6});
    const height_grid b = grid_of(4, 1, {10, 11, 12, 13});
    const height_grid r = combine_vertical(a, b);
    EXPECT_EQ(r.width, 4u);
    EXPECT_EQ(r.height, 4u);
    EXPECT_EQ(cells(r), (std::vector<float>{1, 2, 2, 2,  //
                                            3, 4, 2, 2,  //
                                            5, 6, 2, 2,  //
                                            10, 11, 12, 13}));
    const height_grid s = combine_vertical(b, a);
    EXPECT_EQ(cells(s), (std::vector<float>{10, 11, 12, 13,  //
                                            1, 2, 2, 2,      //
                                            3, 4, 2, 2,      //
                                            5, 6, 2, 2}));
}

TEST(Combine, EqualSizesAndBitExactCopies) {
    float odd[3] = {-0.0f, std::nanf("0x12345"), 7.5f};
    const height_grid a = grid_of(1, 3, {odd[0], odd[1], odd[2]});
    const height_grid r = combine_horizontal(a, a);
    const height_grid v = combine_vertical(a, a);
    EXPECT_EQ(r.width, 2u);
    EXPECT_EQ(v.height, 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(std::memcmp(&r.values[i], &odd[i / 2], sizeof(float)), 0) << i;
        EXPECT_EQ(std::memcmp(&v.values[i], &odd[i % 3], sizeof(float)), 0) << i;
    }
}

TEST(Combine, EmptyInputs) {
    const height_grid two = grid_of(2, 2, {1, 2, 3, 4});
    // No columns (horizontal) or no rows (vertical): nothing to fill.
    EXPECT_EQ(cells(combine_horizontal(height_grid{}, two)), cells(two));
    EXPECT_EQ(cells(combine_vertical(two, height_grid{})), cells(two));
    height_grid no_rows;
    no_rows.width = 3;
    height_grid no_columns;
    no_columns.height = 3;
    const struct {
        const char* what;
        height_grid (*combine)(const height_grid&, const height_grid&);
        const height_grid* first;
        const height_grid* second;
        const char* message;
    } refused[] = {
        {"x", combine_horizontal, &no_rows, &two,
         "Could not join: the first input has no rows to fill out the result with.\n"},
        {"x", combine_horizontal, &two, &no_rows,
         "Could not join: the second input has no rows to fill out the result with.\n"},
        {"y", combine_vertical, &no_columns, &two,
         "Could not join: the first input has no columns to fill out the result with.\n"},
        {"y", combine_vertical, &two, &no_columns,
         "Could not join: the second input has no columns to fill out the result with.\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        try {
            c.combine(*c.first, *c.second);
            ADD_FAILURE() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Both empty in the filled dimension: a result with no cells, in
    // either direction.
    const height_grid r = combine_horizontal(no_rows, no_rows);
    EXPECT_EQ(r.width, 6u);
    EXPECT_EQ(r.height, 0u);
    const height_grid v = combine_vertical(no_columns, no_columns);
    EXPECT_EQ(v.width, 0u);
    EXPECT_EQ(v.height, 6u);
}

// A grid with sides but no cells, so that sizes at the limits cost nothing.
height_grid sides_only(std::uint32_t width, std::uint32_t height) {
    height_grid g;
    g.width = width;
    g.height = height;
    return g;
}

using combiner = height_grid (*)(const height_grid&, const height_grid&);

TEST(Combine, ResultSidesReachThirtyTwoBits) {
    const struct {
        const char* name;
        combiner combine;
        height_grid first, second;
        std::uint32_t width, height;
    } cases[] = {
        {"x", combine_horizontal, sides_only(UINT32_MAX - 1, 0), sides_only(1, 0), UINT32_MAX, 0},
        {"x swapped", combine_horizontal, sides_only(1, 0), sides_only(UINT32_MAX - 1, 0), UINT32_MAX, 0},
        {"y", combine_vertical, sides_only(0, UINT32_MAX - 1), sides_only(0, 1), 0, UINT32_MAX},
        {"y swapped", combine_vertical, sides_only(0, 1), sides_only(0, UINT32_MAX - 1), 0, UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const height_grid r = c.combine(c.first, c.second);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
    }
}

TEST(Combine, OversizeResultsAreRefused) {
    const height_grid one_column = sides_only(1, 0);
    const height_grid one_row = sides_only(0, 1);
    const struct {
        const char* name;
        combiner combine;
        height_grid first, second;
    } overflows[] = {
        {"w1 + w2 passes 32 bits", combine_horizontal, sides_only(UINT32_MAX, 0), one_column},
        {"w1 + w2 passes 32 bits, swapped", combine_horizontal, one_column, sides_only(UINT32_MAX, 0)},
        {"h1 + h2 passes 32 bits", combine_vertical, sides_only(0, UINT32_MAX), one_row},
        {"h1 + h2 passes 32 bits, swapped", combine_vertical, one_row, sides_only(0, UINT32_MAX)},
    };
    for (const auto& c : overflows) {
        SCOPED_TRACE(c.name);
        try {
            c.combine(c.first, c.second);
            ADD_FAILURE() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not allocate memory for result array.\n");
        }
    }
    // 70001 x 70000 cells (19.6 GB) in both directions, where the address
    // space has no room for them.
    const height_grid tall = heightfield::make_grid(1, 70000, heightfield::cell_fill::zeroed);
    const height_grid flat = heightfield::make_grid(70000, 1, heightfield::cell_fill::zeroed);
    const struct {
        const char* name;
        combiner combine;
        const height_grid &first, &second;
    } too_big[] = {
        {"x", combine_horizontal, tall, flat},
        {"x swapped", combine_horizontal, flat, tall},
        {"y", combine_vertical, flat, tall},
        {"y swapped", combine_vertical, tall, flat},
    };
    for (const auto& c : too_big) {
        SCOPED_TRACE(c.name);
        const int status = status_with_address_room(std::uint64_t{256} << 20, [&] {
            try {
                c.combine(c.first, c.second);
            } catch (const fatal_error& e) {
                return std::string(e.what()) == "Could not allocate memory for result array.\n" ? 0 : 3;
            }
            return 2;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
