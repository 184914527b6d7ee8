// SPDX-License-Identifier: MIT
#include "bytes.h"
#include "ramp.h"

int main(int argc, char** argv) { return run_tool(run_ramp, argc, argv); }
