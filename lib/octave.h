// SPDX-License-Identifier: MIT
// Octave's text matrices (".oct"): written only.
#pragma once

#include "heightfield_internal.h"

#include <cstdint>
#include <string>
#include <vector>

int write_octave_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory);
int write_octave(const height_grid& grid, const std::string& name, const std::string& matrix_name);
