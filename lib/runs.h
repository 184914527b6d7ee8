// SPDX-License-Identifier: MIT
// The runs of valeshift and valeweld once their command lines are read:
// one implementation for the programs and for heightfield::convert and
// heightfield::join, so that the two cannot drift apart.
#pragma once

#include "heightfield_internal.h"

#include <cmath>
#include <string>

// The range of the values after any inversion, as the report shows it.
struct height_range {
    float min = 0.0f;
    float max = 0.0f;
};

// What valeshift's option arguments ask for.
struct shift_settings {
    float fmin = 0.0f;
    float fmax = 1.0f;
    bool negate = false;
    bool remap = false;
    bool use_thresholds = false;
};


// -negate's rule for one cell. 1 - v of a float never passes FLT_MAX, so
// the plain cast is to_float here.
inline float negated(float v) { return static_cast<float>(1.0 - static_cast<double>(v)); }

// The band's rule for one cell: [lo, lo + 1 / scale] onto [0, 1], clamped.
// An empty band (hi == lo) has an infinite scale: values above it go to 1,
// values below it to 0, and values on it, whose product is 0 x infinity,
// to 0 as well. A NaN cell stays NaN.
struct band_map {
    double lo = 0.0;
    double scale = 1.0;
    float operator()(float v) const {
        double w = (static_cast<double>(v) - lo) * scale;
        if (w < 0.0 || (std::isnan(w) && !std::isnan(v))) w = 0.0;
        if (w > 1.0) w = 1.0;
        return static_cast<float>(w);
    }
};

// The band of a run: the thresholds, or the range found for -rescale.
band_map band_map_for(const shift_settings& settings, const height_range& range);

// Inverts (when asked), scans the range, then maps the chosen band onto
// [0, 1] with clamping (when remapping). An empty grid reports 0 .. 0.
height_range adjust_heights(height_grid& grid, const shift_settings& settings);

// The sides of a join's result, checked as the joins check them before
// they allocate it: an input with cells along the join but none across it
// has nothing to fill out with, and the result must be a grid that can be
// asked for. Throws fatal_error with the joins' messages.
struct join_shape {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
join_shape shape_of_join(bool vertical, std::uint32_t w1, std::uint32_t h1, std::uint32_t w2, std::uint32_t h2);

// The first input on the left, the second on the right; the shorter one is
// filled out with the value in column 0 of its last row.
height_grid combine_horizontal(const height_grid& first, const height_grid& second);

// The first input on top, the second below; the narrower one is filled out
// with the value in the last column of its first row.
height_grid combine_vertical(const height_grid& first, const height_grid& second);

// valeshift from its option's line on: prints what the program prints
// through `messages` and returns its exit status. Fatal conditions throw
// fatal_error (or std::bad_alloc), which the program prints. For a
// non-zero status `reason`, when given, receives the text that explains
// it: the reader's last diagnostic, or the library's words for a format
// without a writer (the program prints nothing then).
// `max_cells` limits the grid read (check_cell_limit); the program sets
// none.
// `samples` false keeps the run on the float path, which the sample path
// is proven against.
int run_conversion(const std::string& infile, const std::string& outfile, const shift_settings& settings,
                   heightfield::message_sink& messages, std::string* reason = nullptr,
                   std::optional<std::uint64_t> max_cells = std::nullopt, bool samples = true);

// valeweld from the reading of its inputs on, in the same manner;
// `max_cells` limits both grids read and the result.
int run_join(bool vertical, const std::string& first_name, const std::string& second_name,
             const std::string& out_name, heightfield::message_sink& messages, std::string* reason = nullptr,
             std::optional<std::uint64_t> max_cells = std::nullopt, bool samples = true);
