// SPDX-License-Identifier: MIT
// Targa as the combiner reads it: no diagnostics, truncation returned.
#include "fuzz_support.h"
#include "tga.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_reader([&] {
        if (const auto grid = parse_tga({data, size}, "fuzz.tga", {.quiet = true, .echo_comments = false}))
            check_grid(*grid);
    });
    return 0;
}
