// SPDX-License-Identifier: MIT
// POT: a double-width GIF through gd.
#include "fuzz_support.h"
#include "pot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_input file(data, size);
    if (gif_claimed_cells(file) > gif_fuzz_max_cells) return 0;
    run_reader([&] { check_grid(parse_pot(file, "fuzz.pot")); });
    return 0;
}
