// SPDX-License-Identifier: MIT
#include "ramp.h"
#include "run_tool.h"

// Runs run_ramp through run_tool, whose result becomes the exit status.
int main(int argc, char** argv) { return run_tool(run_ramp, argc, argv); }
