// SPDX-License-Identifier: MIT
// 16-bit heights in an uncompressed 24-bit Targa image (".tga").
#pragma once

#include "cell_convert.h"
#include "formats.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Red the high byte, green the low one.
inline float tga_value(unsigned sample) { return static_cast<float>(sample / 65535.0); }

// Blue 0, green the low byte, red the high byte of the truncated sample;
// out-of-range heights wrap in 16 bits.
inline void tga_code(float v, std::uint8_t* p) {
    const auto sample = static_cast<std::uint64_t>(trunc_cell_i64(static_cast<double>(v) * 65535.0));
    p[0] = 0;
    p[1] = static_cast<std::uint8_t>(sample);
    p[2] = static_cast<std::uint8_t>(sample >> 8);
}

// The reader of a file's bytes and of a named file. A quiet read of a
// truncated file says so on err() and gives no reader; a loud one throws.
// The pixels' first byte in a file.
inline constexpr std::size_t tga_header_size = 18;
// The header's fields, checked and reported as the reader does before it
// reads a pixel (`head`: the file's first bytes, up to 18 of them, of
// `file_size`); false for a quiet read of a truncated file, which a read
// that is not quiet throws.
bool describe_tga_header(std::span<const std::uint8_t> head, std::uint64_t file_size, const std::string& name,
                         const read_options& opt, std::uint32_t& width, std::uint32_t& height);
// The pixels' samples as a sample image without its data.
sample_image tga_image(std::uint32_t width, std::uint32_t height);

reader_ptr describe_tga_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_tga(const std::string& name, const read_options& opt);

// parse_tga returns std::nullopt when a quiet read meets a truncated file
// (the message has gone to err()); read_tga returns 1 then.
int read_tga(height_grid& out, const std::string& name, const read_options& opt = {});
std::optional<height_grid> parse_tga(std::span<const std::uint8_t> file, const std::string& name,
                                     const read_options& opt);

int write_tga_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_tga(const height_grid& grid, const std::string& name);
int write_tga_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill);
void encode_tga(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
