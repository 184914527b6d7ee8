// SPDX-License-Identifier: MIT
#include "octave.h"

#include "bytes.h"
#include "numbers.h"
#include "row_writer.h"
#include "messages.h"

namespace {

// The longest "%e " of a value widened from float: "-3.402823e+38 ".
constexpr std::size_t max_cell_chars = 16;

}  // namespace

// Writes a height grid as an Octave text matrix: a header with the matrix name and the sides, then
// the cells through write_rows, whose callback formats cells x0 up to x1 of row y as "%e" and a
// space. The output goes through one output_file, opened with the name and the memory pointer, and
// a failed open throws before anything is written. write_octave is the same call with a null
// memory pointer.
int write_octave_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory) {
    output_file file;
    if (const int err = file.open(name, memory))
        throw output_failure(system_message(message_format(msg::open_output), err), err, name);
    const std::string header = "# name: " + matrix_name + "\n# type: matrix\n" +
                               string_printf("# rows: %u\n# columns: %u\n", grid.height, grid.width);
    file.write(header.data(), header.size());
    write_rows(file, grid.width, grid.height, max_cell_chars, format_grain,
               [&grid](std::uint32_t y, std::uint32_t x0, std::uint32_t x1, char* out) {
                   // Widened before multiplying, since y times the width can pass 32 bits in a
                   // large grid.
                   const float* v = grid.values.data() + std::size_t{y} * grid.width;
                   for (std::uint32_t x = x0; x < x1; ++x) {
                       out = format_exp(out, static_cast<double>(v[x]));
                       *out++ = ' ';
                   }
                   return out;
               });
    // Checked before returning, so 0 is not returned when closing reports an error.
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_octave(const height_grid& grid, const std::string& name, const std::string& matrix_name) {
    return write_octave_to(grid, name, matrix_name, nullptr);
}
