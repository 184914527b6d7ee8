#pragma once

#include "heightfield.h"

#include <string>
#include <vector>

// The first input on the left, the second on the right; the shorter one is
// filled out with the value in column 0 of its last row.
height_grid combine_horizontal(const height_grid& first, const height_grid& second);

// The first input on top, the second below; the narrower one is filled out
// with the value in the last column of its first row.
height_grid combine_vertical(const height_grid& first, const height_grid& second);

// The whole run of valeweld with the arguments after the program name;
// returns the exit status. Fatal conditions throw fatal_error.
int run_weld(const std::vector<std::string>& args);
