// SPDX-License-Identifier: MIT
// PGM, binary (P5, ".pg8") and plain text (P2, ".pgm"): the reader of
// both, which is also the reader by signature's, and the two writers.
#pragma once

#include "cell_convert.h"
#include "formats.h"
#include "numbers.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// P5 of one-byte samples (maxval at most 255), and P2's samples.
inline float pgm_byte_value(unsigned sample, double maxval) { return to_float(sample / maxval); }

// P5 of two-byte samples: maxval is above 255, so every quotient is at most
// 257 and the plain conversion rounds to nearest without overflow.
inline float pgm_word_value(unsigned sample, double maxval) { return static_cast<float>(sample / maxval); }

// P5: the low eight bits of the truncated sample (1.5 gives 382, byte 126).
inline std::uint8_t pgm_binary_code(float v) {
    return static_cast<std::uint8_t>(trunc_cell_i64(static_cast<double>(v) * 255.0));
}

// P2: the sample truncated toward zero, no rounding, no clamping.
inline std::int32_t pgm_ascii_code(float v) { return trunc_cell_i32(static_cast<double>(v) * 255.0); }

// A PGM's header as the reader reads it, with its lines and its failures:
// the raster's shape, maxval, where its samples start (offset) and how
// wide they are, and whether the file surely holds fewer samples than
// cells.
struct pgm_raster {
    bool raw = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t cells = 0;
    double maxval = 0.0;
    std::size_t sample_bytes = 1;
    std::size_t offset = 0;
    bool surely_short = false;
};
pgm_raster describe_pgm(std::span<const std::uint8_t> file, const read_options& opt);
// A P5 raster's samples as a sample image without its data: sides,
// layout and the reader's rule for their heights.
sample_image pgm_raw_image(const pgm_raster& r);
// The samples a P5 file of `file_size` bytes holds, at most the raster's
// cells (a short raster's missing cells read as 0).
std::uint64_t pgm_raw_samples_held(const pgm_raster& r, std::uint64_t file_size);

// The reader of P2 and P5 bytes; anything else is refused ("Not a PGM
// file"). open_pgm opens a named file with the messages of the reader by
// signature, whose open it is too (load_pgm_input).
reader_ptr describe_pgm_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_pgm(const std::string& name, const read_options& opt);
input_source load_pgm_input(const std::string& name);

// The reader's closing lines: "N elements read." and what is missing.
void report_pgm_samples(std::uint64_t read, std::uint64_t cells, heightfield::message_sink& messages);

height_grid parse_pgm(std::span<const std::uint8_t> file, const read_options& opt);

int write_pgm_ascii_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_pgm_binary_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_pgm_ascii(const height_grid& grid, const std::string& name);
int write_pgm_binary(const height_grid& grid, const std::string& name);

// The sample path's writers and codes.
int write_pgm_ascii_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                          std::vector<std::uint8_t>* memory, const cell_fills& fill);
int write_pgm_binary_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                           std::vector<std::uint8_t>* memory, const cell_fills& fill);
void encode_pgm_ascii(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
void encode_pgm_binary(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
