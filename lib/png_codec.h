// SPDX-License-Identifier: MIT
// PNG (".png"): read in every colour type and bit depth, written as
// 16-bit greyscale. Each height read is the sample / its full scale
// rounded up to single precision, as for R16. (Not png.h, which names
// libpng's header.)
#pragma once

#include "formats.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The reader of a file's bytes, and of a named file.
reader_ptr describe_png_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_png(const std::string& name, const read_options& opt);
height_grid parse_png(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt = {});

// The samples a PNG reads as, cell by cell, and the full scale each is
// divided by: grey of depth d by 2^d - 1, palette indices by 255, grey
// with alpha its grey, 8-bit RGB and RGBA red x 256 + green by 65535,
// 16-bit ones red by 65535.
struct png_samples {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned full_scale = 0;
    std::vector<std::uint16_t> samples;
};
png_samples read_png_samples(std::span<const std::uint8_t> file, const std::string& name);

// Whether a file of ours is read piece by piece on every core: it has a
// piece table that its image data bear out. Any other file is read as one
// stream, to the same samples.
bool png_read_in_pieces(std::span<const std::uint8_t> file);

int write_png_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_png_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill);
// Targa's sample, most significant byte first.
void encode_png(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
