// SPDX-License-Identifier: MIT
#include "ramp.h"

#include "bytes.h"
#include "heightfield_internal.h"
#include "numbers.h"
#include "parallel.h"
#include "samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

namespace {

constexpr const char* usage =
    "valeramp: Heightfield Generator v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeramp <outfile> <meshsize> <slopefrac>\n"
    "  Generate a heightfield of type PGM|PG8|MAT|OCT|GIF|POT|TGA\n"
    "  Determines filetype based on extension, eg:  valeramp slope1.pot 128 0.1\n"
    "  meshsize is x,y dimension of array, slopefrac is fractional distance\n"
    "  from y=0 for slope to start. Slope is of the form y=x^2.\n";

// One value per row: every column holds the same profile.
float slope_value(std::uint32_t y, std::uint32_t height, double slopefrac) {
    const double f = static_cast<double>(y) / height;
    if (f > slopefrac) return 0.0f;
    // slopefrac 0 reaches here only for row 0, which is the top of the slope.
    if (slopefrac == 0.0) return 1.0f;
    const double t = f / slopefrac;
    return static_cast<float>(std::pow(1.0 - t, 2));
}

}  // namespace

int run_ramp(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        std::fputs(usage, stderr);
        return 1;
    }
    const std::string& name = args[0];
    const double mesh = std::trunc(parse_decimal(args[1]));
    const double slopefrac = parse_decimal(args[2]);

    const auto format = format_from_extension(name);
    if (!format) throw fatal_error("Error: " + name + " has a missing or unknown file extension\n");
    // The largest side a 16-bit header (GIF, Targa) stores.
    if (!(mesh >= 0 && mesh <= 65535))
        throw fatal_error("Error: meshsize " + args[1] + " is outside the range 0 to 65535\n");
    const auto side = static_cast<std::uint32_t>(mesh);

    const auto row_value = [&](std::uint32_t y) { return slope_value(y, side, slopefrac); };
    // Each row's bytes once, repeated along it; a grid that is dumped, and
    // Matlab and Octave output, go through floats.
    if (side > 8 && sample_path_writes(*format)) return write_row_values(*format, side, side, name, {}, row_value);

    height_grid grid;
    try {
        grid = heightfield::make_grid(side, side);
    } catch (const std::bad_alloc&) {
        throw fatal_error(string_printf("Could not allocate memory for heightfield (%lu bytes)\n",
                                        static_cast<unsigned long>(grid_bytes(side, side))));
    }
    // Rows on several threads; the first touch of the pages is most of it.
    parallel_for(side, std::max<std::size_t>(1, convert_grain / std::max(side, 1u)), [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) {
            float* row = grid.values.data() + y * side;
            std::fill(row, row + side, row_value(static_cast<std::uint32_t>(y)));
        }
    });
    if (grid.width <= 8) dump_heightfield(grid);
    return write_heightfield(grid, name, *format);
}
