// SPDX-License-Identifier: MIT
// POT (".pot"): 16-bit heights over a GIF twice as wide, the high index of
// each cell in the image's left half and the low one in its right half.
#pragma once

#include "formats.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
