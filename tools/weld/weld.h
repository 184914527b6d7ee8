// SPDX-License-Identifier: MIT
#pragma once

#include "heightfield_internal.h"
#include "runs.h"

#include <string>
#include <vector>

// The whole run of valeweld with the arguments after the program name;
// returns the exit status. Fatal conditions throw fatal_error.
int run_weld(const std::vector<std::string>& args);
