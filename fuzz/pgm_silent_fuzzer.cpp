// SPDX-License-Identifier: MIT
// PGM (P2 and P5) as the combiner reads it: comment lines swallowed.
#include "fuzz_support.h"
#include "pgm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_input file(data, size);
    if (pgm_claimed_cells(file) > fuzz_max_cells) return 0;
    run_reader([&] { check_grid(parse_pgm(file, {.quiet = false, .echo_comments = false})); });
    return 0;
}
