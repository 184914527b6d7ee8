// SPDX-License-Identifier: MIT
// POT's heights over the GIF codec in gif/: a grid of w x h cells is a
// GIF image of 2w x h pixels, a cell's high index in the image's left
// half, its low one in the right half.
#pragma once

#include "cell_convert.h"
#include "gif/decode.h"
#include "formats.h"
#include "heightfield_internal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A grid value as the two POT indices: s = v x 65535 truncated toward
// zero; the high index is s / 256 truncated toward zero (-32767 gives
// -127, 129), the low one s's low eight bits.
struct pot_indices {
    std::uint8_t high;
    std::uint8_t low;
};
inline pot_indices pot_indices_of(float v) {
    const std::int64_t s = trunc_cell_i64(static_cast<double>(v) * 65535.0);
    return {static_cast<std::uint8_t>(s / 256), static_cast<std::uint8_t>(s)};
}

// A grid row as a POT image row: the high indices, then the low ones.
void pot_row(const float* v, std::uint32_t width, std::uint8_t* high);

// A POT cell from its high and low indices: H / 256 + L / 65536. The
// divisor is 65536 although the writer's full scale is 65535, so 1.0
// reads back as 65535/65536; stored files depend on this.
inline float pot_height(std::uint8_t high, std::uint8_t low) {
    return static_cast<float>(high / 256.0 + low / 65536.0);
}

// In place over a block of width x height cells whose first 2 x width x
// height bytes hold a POT image's indices (rows of 2 x width, high bytes
// on the left): each cell becomes pot_height(H, L).
void pot_indices_to_heights(float* cells, std::size_t width, std::size_t height);

// Throws the writer's fatal_error for a grid that POT cannot hold.
void check_pot_size(std::uint32_t width, std::uint32_t height, const std::string& name);

// The POT reader's grid from a picture, with its messages; nullopt is a
// file without a picture.
height_grid pot_grid_from(const std::optional<gif_picture>& picture, const std::string& name,
                          const read_options& opt);

// The reader of a file's bytes, and of a named file with its own messages.
reader_ptr describe_pot_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_pot(const std::string& name, const read_options& opt);

// Of the options only the sink (the allocation line goes to err()) and
// the limit matter.
int read_pot(height_grid& out, const std::string& name, const read_options& opt = {});
height_grid parse_pot(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt = {});

int write_pot_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_pot(const height_grid& grid, const std::string& name);
int write_pot_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill);
void encode_pot(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
