// SPDX-License-Identifier: MIT
// Targa as the converter reads it: diagnostics printed, truncation fatal.
// No size cap: a claim larger than the file must fail before allocating.
#include "fuzz_support.h"
#include "tga.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_reader([&] {
        if (const auto grid = parse_tga({data, size}, "fuzz.tga", {.quiet = false, .echo_comments = true}))
            check_grid(*grid);
    });
    return 0;
}
