// SPDX-License-Identifier: MIT
#include "pot.h"

#include "bytes.h"
#include "gif.h"
#include "gif/tuning.h"
#include "messages.h"
#include "numbers.h"
#include "parallel.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

void check_pot_size(std::uint32_t width, std::uint32_t height, const std::string& name) {
    // The image is twice as wide as the grid and GIF stores each side in
    // 16 bits.
    constexpr std::uint32_t max_columns = 32767;
    constexpr std::uint32_t max_rows = 65535;
    if (width == 0 || height == 0 || width > max_columns || height > max_rows)
        throw shape_failure(message(msg::pot_too_large, name.c_str(), width, height));
}

void pot_row(const float* v, std::uint32_t width, std::uint8_t* high) {
    std::uint8_t* low = high + width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const pot_indices p = pot_indices_of(v[x]);
        high[x] = p.high;
        low[x] = p.low;
    }
}

namespace {

// Converts rows in place from the bottom up: row y's width cells start at
// byte 4 x width x y, its indices at byte bytes_per_row x y, and factor
// is 4 x width / bytes_per_row. Rows [lo, hi) with hi <= factor x lo read
// only bytes that no row of the same pass writes and that no later pass
// needs, so each pass is parallel; row 0 overlaps itself and goes through
// a copy.
template <typename Row>
void convert_in_place(float* cells, std::size_t width, std::size_t height, std::size_t bytes_per_row,
                      std::size_t factor, Row row) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cells);
    std::size_t hi = height;
    while (hi > 1) {
        const std::size_t lo = (hi + factor - 1) / factor;
        const std::size_t rows = std::max<std::size_t>(1, lookup_grain / width);
        const std::size_t blocks = (hi - lo + rows - 1) / rows;
        decoder_for_each(blocks, (hi - lo) / rows, [&](std::size_t k) {
            const std::size_t end = std::min(hi, lo + (k + 1) * rows);
            for (std::size_t y = lo + k * rows; y < end; ++y) row(cells + y * width, bytes + y * bytes_per_row);
        });
        hi = lo;
    }
    std::vector<std::uint8_t> first(bytes, bytes + bytes_per_row);
    row(cells, first.data());
}

// A POT image row of 2 x width indices as width cells.
inline void pot_row_to_heights(float* v, const std::uint8_t* high, std::size_t width) {
    const std::uint8_t* low = high + width;
    for (std::size_t x = 0; x < width; ++x) v[x] = pot_height(high[x], low[x]);
}

// The rows of a picture whose stream may end early, each as the stream
// reaches it: the cells of rows it never reaches are never touched, so a
// short file claiming a large image costs only what it holds. The row
// where it ends reads as if its missing indices were 0.
void pot_rows_to_heights(const gif_picture& picture, float* cells, std::size_t width) {
    std::vector<std::uint8_t> padded;
    picture.rows([&](std::uint32_t y, const std::uint8_t* index, std::uint32_t count) {
        if (count < 2 * width) {
            padded.assign(2 * width, 0);
            std::copy_n(index, count, padded.begin());
            index = padded.data();
        }
        pot_row_to_heights(cells + y * width, index, width);
    });
}

}  // namespace

void pot_indices_to_heights(float* cells, std::size_t width, std::size_t height) {
    convert_in_place(cells, width, height, 2 * width, 2,
                     [&](float* v, const std::uint8_t* high) { pot_row_to_heights(v, high, width); });
}

void encode_pot(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t*) {
    for (std::size_t k = 0; k < n; ++k, bytes += 2) {
        const pot_indices i = pot_indices_of(heights[k]);
        bytes[0] = i.high;
        bytes[1] = i.low;
    }
}

int write_pot_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fills) {
    const cell_bytes& fill = fills.bytes;
    check_pot_size(width, height, name);
    write_heightfield_gif(2 * width, height, name, "POT", memory,
                          [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
                              // Each row's (high, low) pairs, then split into its halves.
                              std::vector<std::uint8_t> pairs(std::size_t{2} * width);
                              for (std::size_t y = y0; y < y1; ++y, out += std::size_t{2} * width) {
                                  fill(y * width, (y + 1) * width, pairs.data());
                                  for (std::size_t x = 0; x < width; ++x) {
                                      out[x] = pairs[2 * x];
                                      out[width + x] = pairs[2 * x + 1];
                                  }
                              }
                          });
    return 0;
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

namespace {

// The checks of a picture and its allocation line, before its grid or its
// samples are allocated.
void check_pot_picture(const std::optional<gif_picture>& picture, const std::string& name, const read_options& opt) {
    if (!picture) throw fatal_error(message(msg::pot_no_picture, name.c_str()));
    const std::uint32_t width = picture->width / 2;
    if (picture->width != 2 * width) throw fatal_error(message(msg::pot_odd_width), true);
    check_cell_limit(width, picture->height, opt.max_cells);
    opt.messages->err(message(msg::allocating,
                                    static_cast<unsigned long>(grid_bytes(width, picture->height))));
}

height_grid heights_of(const gif_picture& picture) {
    const std::uint32_t width = picture.width / 2;
    const std::uint32_t height = picture.height;
    try {
        height_grid grid = make_grid(width, height, picture.zeroed ? cell_fill::zeroed : cell_fill::uninitialized);
        if (picture.rows) {
            pot_rows_to_heights(picture, grid.values.data(), width);
        } else {
            // The image's 2 x width x height indices fit in the cells' block.
            picture.indices(reinterpret_cast<std::uint8_t*>(grid.values.data()));
            pot_indices_to_heights(grid.values.data(), width, height);
        }
        return grid;
    } catch (const std::bad_alloc&) {
        throw memory_failure(message(msg::pot_allocation,
                                           static_cast<unsigned long>(grid_bytes(width, height))));
    }
}

void pot_values(const unsigned* samples, std::size_t count, float* heights, double) {
    for (std::size_t k = 0; k < count; ++k)
        heights[k] = pot_height(static_cast<std::uint8_t>(samples[k] >> 8), static_cast<std::uint8_t>(samples[k]));
}

// The pairs of indices, each row's high ones followed by its low ones.
struct pot_rule {
    static constexpr sample_layout layout = sample_layout::halves;
    static constexpr msg open_failed = msg::pot_open;
    static constexpr msg read_failed = msg::pot_read;
    static void check(const std::optional<gif_picture>& p, const std::string& name, const read_options& opt) {
        check_pot_picture(p, name, opt);
    }
    static std::uint32_t width_of(std::uint32_t picture_width) { return picture_width / 2; }
    static constexpr sample_rule values = pot_values;
    static height_grid heights(const gif_picture& p) { return heights_of(p); }
};

using pot_reader = picture_reader<pot_rule>;

}  // namespace

height_grid pot_grid_from(const std::optional<gif_picture>& picture, const std::string& name,
                          const read_options& opt) {
    check_pot_picture(picture, name, opt);
    return heights_of(*picture);
}

reader_ptr describe_pot_input(input_source in, const std::string& name, const read_options& opt) {
    return std::make_unique<pot_reader>(std::move(in), name, opt);
}

reader_ptr open_pot(const std::string& name, const read_options& opt) { return pot_reader::open(name, opt); }

height_grid parse_pot(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return pot_reader({nullptr, file}, name, opt).grid();
}

int read_pot(height_grid& out, const std::string& name, const read_options& opt) {
    out = open_pot(name, opt)->grid();
    return 0;
}
