// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// The whole run of valetile with the arguments after the program name;
// returns the exit status. Fatal conditions throw fatal_error.
int run_tile(const std::vector<std::string>& args);
