// SPDX-License-Identifier: MIT
#include "heightfield.h"

#include "bytes.h"
#include "gif_decode.h"
#include "gif_encode.h"
#include "numbers.h"
#include "writers.h"

#include <new>
#include <optional>

void check_pot_size(std::uint32_t width, std::uint32_t height, const std::string& name) {
    // The image is twice as wide as the grid and GIF stores each side in
    // 16 bits.
    constexpr std::uint32_t max_columns = 32767;
    constexpr std::uint32_t max_rows = 65535;
    if (width == 0 || height == 0 || width > max_columns || height > max_rows)
        throw fatal_error(string_printf("Cannot write POT file %s: a %ux%u grid does not fit "
                                        "(1 to 32767 columns, 1 to 65535 rows)\n",
                                        name.c_str(), width, height));
}

void pot_row(const float* v, std::uint32_t width, std::uint8_t* high) {
    std::uint8_t* low = high + width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const pot_indices p = pot_indices_of(v[x]);
        high[x] = p.high;
        low[x] = p.low;
    }
}

int write_pot_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_pot_size(width, height, name);
    write_heightfield_gif(2 * width, height, name, "POT", memory,
                          [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
                              for (std::size_t y = y0; y < y1; ++y, out += std::size_t{2} * width)
                                  pot_row(grid.values.data() + y * width, width, out);
                          });
    return 0;
}

int write_pot(const height_grid& grid, const std::string& name) { return write_pot_to(grid, name, nullptr); }

height_grid pot_grid_from(const std::optional<gif_picture>& picture, const std::string& name,
                          const read_options& opt) {
    if (!picture) throw fatal_error("Trouble reading POT file " + name + "\n");
    const std::uint32_t width = picture->width / 2;
    const std::uint32_t height = picture->height;
    if (picture->width != 2 * width) throw fatal_error("Error: file cannot be POT, horizontal dimension is odd.\n", true);
    check_cell_limit(width, height, opt.max_cells);
    const std::uint64_t bytes = grid_bytes(width, height);
    opt.messages->err(string_printf("allocating %lu bytes for array\n", static_cast<unsigned long>(bytes)));
    try {
        height_grid grid = make_grid(width, height, picture->zeroed ? cell_fill::zeroed : cell_fill::uninitialized);
        picture->pot_heights(grid.values.data());
        return grid;
    } catch (const std::bad_alloc&) {
        throw fatal_error(string_printf("Could not allocate %lu bytes for array\n", static_cast<unsigned long>(bytes)));
    }
}

height_grid parse_pot(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return pot_grid_from(open_gif_picture(file), name, opt);
}

int read_pot(height_grid& out, const std::string& name, const read_options& opt) {
    input_file file;
    if (file.open(name) != 0) throw fatal_error("Trouble opening POT file " + name + "\n");
    if (const int err = file.load()) throw fatal_error(system_message("Trouble reading POT file " + name, err));
    input_release release(file);
    const std::size_t size = file.bytes().size();
    out = pot_grid_from(open_gif_picture(file.bytes(), [&] { release.done_up_to(size); }), name, opt);
    return 0;
}
