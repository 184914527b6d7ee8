// SPDX-License-Identifier: MIT
// R16: any bytes are a square grid of their samples or a refusal; a grid
// read is written back to the same bytes (each height the least float not
// below its sample / 65535, so the writer's truncation finds the sample).
#include "fuzz_support.h"
#include "r16.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_input file(data, size);
    run_reader([&] {
        const height_grid grid = parse_r16(file, "fuzz.r16");
        check_grid(grid);
        if (std::uint64_t{grid.width} * grid.width * 2 != size || grid.width != grid.height) std::abort();
        std::vector<std::uint8_t> back;
        write_r16_to(grid, "fuzz.r16", &back);
        if (back.size() != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
    });
    return 0;
}
