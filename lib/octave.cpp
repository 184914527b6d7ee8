// SPDX-License-Identifier: MIT
#include "heightfield.h"

#include "bytes.h"
#include "numbers.h"
#include "row_writer.h"
#include "writers.h"

#include <algorithm>

namespace {

// The longest "%e " of a value widened from float: "-3.402823e+38 ".
constexpr std::size_t max_cell_chars = 16;

}  // namespace

int write_octave_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory) {
    output_file file;
    if (const int err = file.open(name, memory)) throw fatal_error(system_message("Could not open output file ", err));
    const std::string header = "# name: " + matrix_name + "\n# type: matrix\n" +
                               string_printf("# rows: %u\n# columns: %u\n", grid.height, grid.width);
    file.write(header.data(), header.size());
    write_rows(file, grid.height, std::size_t{grid.width} * max_cell_chars + 1,
               std::max<std::size_t>(1, format_grain / std::max(grid.width, 1u)), [&grid](std::uint32_t y, char* out) {
                   const float* v = grid.values.data() + std::size_t{y} * grid.width;
                   for (std::uint32_t x = 0; x < grid.width; ++x) {
                       out = format_exp(out, static_cast<double>(v[x]));
                       *out++ = ' ';
                   }
                   *out++ = '\n';
                   return out;
               });
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_octave(const height_grid& grid, const std::string& name, const std::string& matrix_name) {
    return write_octave_to(grid, name, matrix_name, nullptr);
}
