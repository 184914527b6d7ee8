// SPDX-License-Identifier: MIT
#pragma once

#include "heightfield_internal.h"
#include "runs.h"

#include <string>
#include <vector>

// A threshold argument: blanks and tabs skipped, then a decimal number;
// text that is not a number gives 0. Rounded to single precision.
float parse_threshold(const std::string& text);

// The whole run of valeshift with the arguments after the program name;
// returns the exit status. Fatal conditions throw fatal_error.
int run_shift(const std::vector<std::string>& args);
