// SPDX-License-Identifier: MIT
// libpng as the reference the library's PNG codec is proven against, for
// the tests, the fuzz targets and the benchmark only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What libpng makes of a file, read as an image viewer reads it (rows
// through png_read_row, no png_read_end): the samples by the library's
// rule (png.h's png_samples), or its error. libpng's own limits are
// lifted: sides up to 2^31 - 1, chunks of any size. `warnings` holds its
// warnings, the benign errors among them.
struct libpng_result {
    bool read = false;
    std::string error;
    std::vector<std::string> warnings;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned full_scale = 0;
    std::vector<std::uint16_t> samples;
};
libpng_result read_png_with_libpng(std::span<const std::uint8_t> file);

// The header of a file as libpng reads it, without decoding the image;
// false when libpng refuses it first.
struct libpng_header {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
};
bool read_png_header_with_libpng(std::span<const std::uint8_t> file, libpng_header& out);

// A PNG written by libpng: `samples` row by row, each pixel's channels in
// turn (palette: indices), at the given colour type, depth and interlace.
std::vector<std::uint8_t> write_png_with_libpng(std::uint32_t width, std::uint32_t height, int colour, int depth,
                                                bool interlaced, const std::vector<std::uint16_t>& samples);
