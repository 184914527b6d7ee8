// SPDX-License-Identifier: MIT
#include "run_tool.h"
#include "weld.h"

// Runs run_weld through run_tool, whose result becomes the exit status.
int main(int argc, char** argv) { return run_tool(run_weld, argc, argv); }
