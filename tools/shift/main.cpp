// SPDX-License-Identifier: MIT
#include "run_tool.h"
#include "shift.h"

// Runs run_shift through run_tool, whose result becomes the exit status.
int main(int argc, char** argv) { return run_tool(run_shift, argc, argv); }
