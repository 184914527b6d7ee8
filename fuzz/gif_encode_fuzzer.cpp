// SPDX-License-Identifier: MIT
// The library's GIF encoder against gd's: for the grid the data describes,
// write_gif_to and write_pot_to must give the bytes that gd's own encoder
// gives for the same image; any difference aborts.
//
//   bytes 0-1  width selector (1 to 400), bytes 2-3 height selector (1
//              to 400, and at most 2^13 cells in all: enough for noise to
//              fill the table and clear it, and several hundred runs a
//              second per job under the sanitizers)
//   byte 4     how the rest becomes cells:
//                0  one byte a cell, the GIF index it gives
//                1  four bytes a cell, a float as it is (NaN, infinities,
//                   values far outside [0, 1])
//                2  two bytes a cell, the POT sample it gives (high, low)
//                3  two bytes a run: a length of 1 to 256, then an index
//   rest       the cells, repeated to fill the grid (all 0 when empty)
#include "fuzz_support.h"
#include "gd_reference.h"
#include "gif.h"
#include "pot.h"

#include <cstring>

namespace {

using writer_fn = int (*)(const height_grid&, const std::string&, std::vector<std::uint8_t>*);

constexpr std::uint32_t max_side = 400;
constexpr std::size_t max_cells = std::size_t{1} << 13;

unsigned selector(fuzz_bytes& in) {
    const unsigned low = in.byte();
    return low | (in.byte() << 8);
}

height_grid grid_from(fuzz_input data) {
    fuzz_bytes in(data);
    const std::uint32_t width = 1 + selector(in) % max_side;
    const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(max_side, std::max<std::size_t>(1, max_cells / width)));
    const std::uint32_t height = 1 + selector(in) % rows;
    const unsigned mode = in.byte() % 4;
    const fuzz_input rest = in.rest();
    height_grid grid = heightfield::make_grid(width, height, heightfield::cell_fill::zeroed);
    heightfield::cell_block& cells = grid.values;
    if (rest.empty()) return grid;
    const std::size_t n = rest.size();
    switch (mode) {
    case 0:
        // The middle of the index's step, so that v x 255 truncates to it.
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = (rest[i % n] + 0.5f) / 255.0f;
        break;
    case 1: {
        const std::size_t floats = n / 4;
        if (floats == 0) break;
        for (std::size_t i = 0; i < cells.size(); ++i) std::memcpy(&cells[i], rest.data() + 4 * (i % floats), 4);
        break;
    }
    case 2: {
        const std::size_t pairs = n / 2;
        if (pairs == 0) break;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const std::size_t at = 2 * (i % pairs);
            const unsigned s = rest[at] << 8 | rest[at + 1];
            cells[i] = static_cast<float>((s + 0.5) / 65535.0);
        }
        break;
    }
    default: {
        const std::size_t runs = n / 2;
        if (runs == 0) break;
        std::size_t i = 0;
        for (std::size_t r = 0; i < cells.size(); r = (r + 1) % runs) {
            const std::size_t length = rest[2 * r] + 1u;
            const float v = (rest[2 * r + 1] + 0.5f) / 255.0f;
            for (std::size_t k = 0; k < length && i < cells.size(); ++k) cells[i++] = v;
        }
        break;
    }
    }
    return grid;
}

void same_bytes(const char* format, writer_fn ours, writer_fn gd, const height_grid& grid) noexcept {
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    try {
        ours(grid, "fuzz", &a);
        gd(grid, "fuzz", &b);
    } catch (...) {
        std::fprintf(stderr, "%s writer threw for a %ux%u grid\n", format, grid.width, grid.height);
        std::abort();
    }
    if (a != b) {
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        std::fprintf(stderr, "%s of a %ux%u grid: ours %zu bytes, gd's %zu, first difference at byte %zu\n", format,
                     grid.width, grid.height, a.size(), b.size(), i);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const height_grid grid = grid_from(fuzz_input(data, size));
    same_bytes("GIF", write_gif_to, write_gif_with_gd, grid);
    same_bytes("POT", write_pot_to, write_pot_with_gd, grid);
    return 0;
}
