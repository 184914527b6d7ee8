// SPDX-License-Identifier: MIT
#include "run_tool.h"
#include "tile.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // Every tile's writer takes and frees the same few megabytes of
    // buffers; kept in the heap, they are not faulted in afresh for each
    // of thousands of tiles (on a 8192 x 8192 cut to R16 that was half of
    // the run).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return run_tool(run_tile, argc, argv);
}
