// SPDX-License-Identifier: MIT
#include "run_tool.h"
#include "tile.h"

#include <malloc.h>
#include <pthread.h>

int main(int argc, char** argv) {
    // Every tile's writer takes and frees the same few megabytes of
    // buffers; kept in the heap, they are not faulted in afresh for each
    // of thousands of tiles (on a 8192 x 8192 cut to R16 that was half of
    // the run).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // A cut holds one band of tiles' rows and a few buffers; under a
    // limit on its address space, one arena per thread (64 MB reserved
    // each) and 8 MB stacks would take more than that. No worker thread
    // holds more than a few kilobytes on its stack.
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, std::size_t{1} << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    return run_tool(run_tile, argc, argv);
}
