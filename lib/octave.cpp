#include "heightfield.h"

#include "bytes.h"
#include "numbers.h"

int write_octave(const height_grid& grid, const std::string& name, const std::string& matrix_name) {
    output_file file;
    if (const int err = file.open(name)) throw fatal_error(system_message("Could not open output file ", err));
    const std::string header = "# name: " + matrix_name + "\n# type: matrix\n" +
                               string_printf("# rows: %u\n# columns: %u\n", grid.height, grid.width);
    file.write(header.data(), header.size());
    const float* v = grid.values.data();
    for (std::uint32_t y = 0; y < grid.height; ++y) {
        for (std::uint32_t x = 0; x < grid.width; ++x) {
            char* p = file.reserve(max_format_chars + 1);
            char* end = format_exp(p, static_cast<double>(*v++));
            *end++ = ' ';
            file.commit(static_cast<std::size_t>(end - p));
        }
        file.write("\n", 1);
    }
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}
