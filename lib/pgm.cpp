#include "heightfield.h"

#include "bytes.h"
#include "numbers.h"

#include <cstring>

namespace {

void open_output(output_file& file, const std::string& name) {
    if (const int err = file.open(name)) throw fatal_error(system_message("Could not open output file ", err));
}

void close_output(output_file& file, const std::string& name) {
    if (const int err = file.close()) throw_write_error(name, err);
}

void write_pgm_header(output_file& file, const char* magic, const height_grid& grid) {
    const std::string header = string_printf("%s\n%u %u\n%d\n", magic, grid.width, grid.height, 255);
    file.write(header.data(), header.size());
}

}  // namespace

int write_pgm_ascii(const height_grid& grid, const std::string& name) {
    output_file file;
    open_output(file, name);
    write_pgm_header(file, "P2", grid);
    const float* v = grid.values.data();
    for (std::uint32_t y = 0; y < grid.height; ++y) {
        for (std::uint32_t x = 0; x < grid.width; ++x) {
            // Truncates toward zero: no rounding, no clamping.
            char* p = file.reserve(max_format_chars + 1);
            char* end = format_int(p, trunc_to_i32(static_cast<double>(*v++) * 255.0));
            *end++ = ' ';
            file.commit(static_cast<std::size_t>(end - p));
        }
        file.write("\n", 1);
    }
    close_output(file, name);
    return 0;
}

int write_pgm_binary(const height_grid& grid, const std::string& name) {
    output_file file;
    open_output(file, name);
    write_pgm_header(file, "P5", grid);
    const float* v = grid.values.data();
    std::size_t left = grid.values.size();
    while (left > 0) {
        const std::size_t n = left < output_file::buffer_size ? left : output_file::buffer_size;
        char* p = file.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            // The low eight bits of the truncated sample: 1.5 gives 382, byte 126.
            p[i] = static_cast<char>(static_cast<std::uint8_t>(trunc_to_i64(static_cast<double>(v[i]) * 255.0)));
        file.commit(n);
        v += n;
        left -= n;
    }
    close_output(file, name);
    return 0;
}
