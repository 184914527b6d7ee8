#pragma once

#include "heightfield.h"

#include <string>
#include <vector>

// What the option arguments ask for.
struct shift_settings {
    float fmin = 0.0f;
    float fmax = 1.0f;
    bool negate = false;
    bool remap = false;
    bool use_thresholds = false;
};

// The range of the values after any inversion, as the report shows it.
struct height_range {
    float min = 0.0f;
    float max = 0.0f;
};

// A threshold argument: blanks and tabs skipped, then a decimal number;
// text that is not a number gives 0. Rounded to single precision.
float parse_threshold(const std::string& text);

// Inverts (when asked), scans the range, then maps the chosen band onto
// [0, 1] with clamping (when remapping). An empty grid reports 0 .. 0.
height_range adjust_heights(height_grid& grid, const shift_settings& settings);

// The whole run of valeshift with the arguments after the program name;
// returns the exit status. Fatal conditions throw fatal_error.
int run_shift(const std::vector<std::string>& args);
