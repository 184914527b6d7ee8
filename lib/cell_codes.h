// SPDX-License-Identifier: MIT
// What each integer writer stores for one cell, from the cell's value: the
// one rule per writer, which the writers apply to float grids and from
// which the sample path builds its tables. Writers take their cells
// through fills, so that both ways share the files' framing.
#pragma once

#include "cell_convert.h"
#include "gif.h"
#include "heightfield.h"
#include "pot.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// P5: the low eight bits of the truncated sample (1.5 gives 382, byte 126).
inline std::uint8_t pgm_binary_code(float v) {
    return static_cast<std::uint8_t>(trunc_cell_i64(static_cast<double>(v) * 255.0));
}

// P2: the sample truncated toward zero, no rounding, no clamping.
inline std::int32_t pgm_ascii_code(float v) { return trunc_cell_i32(static_cast<double>(v) * 255.0); }

// Targa: blue 0, green the low byte, red the high byte of the truncated
// sample; out-of-range heights wrap in 16 bits.
inline void tga_code(float v, std::uint8_t* p) {
    const auto sample = static_cast<std::uint64_t>(trunc_cell_i64(static_cast<double>(v) * 65535.0));
    p[0] = 0;
    p[1] = static_cast<std::uint8_t>(sample);
    p[2] = static_cast<std::uint8_t>(sample >> 8);
}

// POT: the high index, then the low one.
inline void pot_code(float v, std::uint8_t* p) {
    const pot_indices i = pot_indices_of(v);
    p[0] = i.high;
    p[1] = i.low;
}

// The bytes of a cell in the formats whose cells have a fixed size (P5,
// Targa, GIF, POT); 0 for the others.
std::size_t cell_code_bytes(file_format format);

// The codes of heights[0, n) in order, the format's rule chosen once: at
// `bytes` (cell_code_bytes each) for P5, Targa, GIF and POT, at `p2` for P2.
void encode_cells(file_format format, const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);

// Cells [begin, end) of a grid, row by row, as their codes at `out`: bytes
// (cell_code_bytes each) or P2 samples.
using cell_bytes = std::function<void(std::size_t begin, std::size_t end, std::uint8_t* out)>;
using cell_samples = std::function<void(std::size_t begin, std::size_t end, std::int32_t* out)>;

// The writers of those formats from fills, with the framing, messages and
// failures of the grid writers (which call them).
int write_pgm_binary_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                           std::vector<std::uint8_t>* memory, const cell_bytes& fill);
int write_pgm_ascii_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                          std::vector<std::uint8_t>* memory, const cell_samples& fill);
int write_tga_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_bytes& fill);
int write_gif_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_bytes& fill);
int write_pot_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_bytes& fill);
