// SPDX-License-Identifier: MIT
// Matlab level 4 MAT-files (".mat"): full matrices of doubles or singles.
#pragma once

#include "formats.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The reader of a file's bytes, and of a named file with its own messages
// ("Opening matlab file NAME...\n" said once it is open).
reader_ptr describe_matlab_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_matlab(const std::string& name, const read_options& opt);

// Of the options only the sink and the limit matter.
int read_matlab(height_grid& out, const std::string& name, const read_options& opt = {});
height_grid parse_matlab(std::span<const std::uint8_t> file, const read_options& opt = {});

int write_matlab_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory);
int write_matlab(const height_grid& grid, const std::string& name, const std::string& matrix_name);
