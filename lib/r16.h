// SPDX-License-Identifier: MIT
// Raw 16-bit heights (".r16"): headerless little-endian samples, rows
// top first, the layout terrain engines import. Only a square grid
// reads back, its side taken from the file's size.
#pragma once

#include "formats.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The side n of a square grid held by `bytes` bytes (2 n^2), or nullopt.
std::optional<std::uint32_t> r16_side(std::uint64_t bytes);

// The side of the square grid a file of `size` bytes holds, checked as
// the reader checks it (a size that is no square's is refused).
std::uint32_t describe_r16(std::uint64_t size, const std::string& name, const read_options& opt);
// The file's samples as a sample image without its data.
sample_image r16_image(std::uint32_t side);

reader_ptr describe_r16_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_r16(const std::string& name, const read_options& opt);
height_grid parse_r16(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt = {});

int write_r16_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_r16_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill);
void encode_r16(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
