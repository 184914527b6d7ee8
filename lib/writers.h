// SPDX-License-Identifier: MIT
// The format writers with their output in memory when `memory` is given
// (the bytes replace its contents, and the name only labels messages), in
// the named file otherwise. The public writers are these with no memory.
#pragma once

#include "heightfield_internal.h"

#include <cstdint>
#include <string>
#include <vector>

int write_pgm_ascii_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_pgm_binary_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_octave_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory);
int write_matlab_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory);
int write_gif_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_pot_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_tga_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);

