// SPDX-License-Identifier: MIT
#include "run_tool.h"
#include "tile.h"

int main(int argc, char** argv) { return run_tool(run_tile, argc, argv); }
