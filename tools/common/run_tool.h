// SPDX-License-Identifier: MIT
// What the three programs' mains share.
#pragma once

#include <string>
#include <vector>

// A program's main: runs `run` on the arguments after the program name,
// prints a fatal_error's text on its stream (standard output flushed
// first, so that a shared log keeps the order of events) and gives
// status 1 for it. A failed write to standard output is reported on
// standard error and turns a status of 0 into 1.
int run_tool(int (*run)(const std::vector<std::string>& args), int argc, char** argv);
