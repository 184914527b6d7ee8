// SPDX-License-Identifier: MIT
// Matlab level 4, single and double precision. No size cap: the reader
// must refuse a claim larger than the file before it allocates for it.
#include "fuzz_support.h"
#include "matlab.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_reader([&] { check_grid(parse_matlab({data, size})); });
    return 0;
}
