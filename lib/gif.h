// SPDX-License-Identifier: MIT
// GIF (".gif"): a palette image whose colour index i is the height i / 255.
#pragma once

#include "formats.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The reader of a file's bytes, and of a named file with its own messages.
reader_ptr describe_gif_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_gif(const std::string& name, const read_options& opt);

// Of the options only the limit matters.
int read_gif(height_grid& out, const std::string& name, const read_options& opt = {});
height_grid parse_gif(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt = {});

int write_gif_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_gif(const height_grid& grid, const std::string& name);
int write_gif_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill);
void encode_gif(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
