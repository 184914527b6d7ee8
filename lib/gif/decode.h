// SPDX-License-Identifier: MIT
// Our GIF decoder: for every file, exactly the picture that gd 2.3.3 gives
// (with Debian's 2026 security update, where gd read memory it never set),
// or none where gd gives none.
//
// The container is read as gd reads it (container.cpp): the first image
// descriptor after any extensions and stray bytes, whatever its size,
// place, colour table and interlacing. Its codes then take one of two
// paths. The fast one (decode.cpp) takes code streams that no quirk
// of gd's can touch: a minimum code size of 2 to 8, data sub-blocks of at
// least 2 bytes but the last (gd reads a code from at most two), a literal
// after every clear code, valid codes until exactly width x height pixels
// are out. It checks every code first, then expands strings on several
// threads. Every other stream takes the careful path, gd's own decoding
// step for step (careful.cpp).
//
// The decoder gives colour indices; what they stand for is its caller's.
// Where a caller wants a value per index, it passes a table of them, and
// the fast path copies strings of values straight into cells.
#pragma once

#include "gif/format.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// The first image of a file, where gd finds it.
struct gif_frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool interlaced = false;
    // The file offsets of the image descriptor's flags byte and of the
    // LZW minimum code size byte (at most 12).
    std::size_t flags_at = 0;
    std::size_t code_size_at = 0;
};

// The first image of the file; nullopt when gd finds none it can start
// on (no signature, a file that ends first, a frame off the screen or of
// no pixels, a code size above 12).
std::optional<gif_frame> find_gif_frame(std::span<const std::uint8_t> file);

// The image row that the k-th row of an interlaced stream fills: rows
// 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ..., then 1, 3, ...
std::uint32_t gif_interlaced_row(std::uint64_t k, std::uint32_t height);

// Bytes a fast copy of a string may read and write past its end.
inline constexpr std::size_t gif_copy_slack = 16;
// The entries of a table of values by colour index: 256, then slack for
// a fast copy's reads past the last.
inline constexpr std::size_t gif_value_table_size = 256 + gif_copy_slack / sizeof(float);

// The careful path: gd's decoding, pixel by pixel. Pixels after the last
// one it decodes are left as they are (gd's are 0). A picture exists when
// at least one pixel is decoded. depends_on_update: gd before the update
// could have read the stream otherwise (it used bits and table entries it
// never set, or read on after an end code), so only the updated gd is a
// reference for it.
struct gif_careful_result {
    std::uint64_t pixels = 0;
    bool depends_on_update = false;
};
// Decodes at most `limit` pixels and keeps none of them.
gif_careful_result probe_gif_careful(std::span<const std::uint8_t> file, const gif_frame& frame,
                                     std::uint64_t limit);
// Indices into width x height pixels, rows top first.
gif_careful_result decode_gif_careful_indices(std::span<const std::uint8_t> file, const gif_frame& frame,
                                              std::uint8_t* pixels);
// table[index] into width x height cells, rows top first; the table has
// gif_value_table_size entries.
gif_careful_result decode_gif_careful_values(std::span<const std::uint8_t> file, const gif_frame& frame,
                                             const float* table, float* cells);
// row(y, indices, count) for each image row the stream reaches, in stream
// order, with its first `count` indices: the whole width but in the row
// where the stream ends. Rows it never reaches are not given.
using gif_row_sink = std::function<void(std::uint32_t y, const std::uint8_t* indices, std::uint32_t count)>;
gif_careful_result decode_gif_careful_rows(std::span<const std::uint8_t> file, const gif_frame& frame,
                                           const gif_row_sink& row);

// A code reader's place in the data sub-blocks: the next byte to load,
// the data bytes left in its sub-block, and the bits loaded but not used.
struct gif_bits {
    const std::uint8_t* next = nullptr;
    std::size_t left = 0;
    std::uint64_t bits = 0;
    unsigned count = 0;
};

// Where the code stream restarts after a clear code: the reader just
// before the literal that follows it, and the index of that pixel.
struct gif_restart {
    gif_bits reader;
    std::uint64_t pixel = 0;
};

// What decoding a file needs once its structure has been checked; it
// points into the file.
struct gif_plan {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned min_code_size = 0;
    // The file offset of the first data sub-block's length byte, and the
    // data bytes of all of them.
    std::size_t data_at = 0;
    std::uint64_t data_bytes = 0;
    // Whether every data sub-block but the last holds block_size bytes.
    std::size_t block_size = 0;
    bool even_blocks = false;
    // Restarts at least min_restart_gap (tuning.h) pixels apart, the
    // first at pixel 0.
    std::vector<gif_restart> restarts;
};

// The fast plan for the frame's codes; nullopt sends them the careful
// way. Reads every code once.
std::optional<gif_plan> plan_gif_codes(std::span<const std::uint8_t> file, const gif_frame& frame);

// find_gif_frame, then plan_gif_codes.
std::optional<gif_plan> plan_gif_decode(std::span<const std::uint8_t> file);

// Whether the fast path takes the file.
bool gif_decoder_accepts(std::span<const std::uint8_t> file);

// Writes the image's width x height colour indices in stream order (row
// by row unless the image is interlaced) to `pixels`. The codes from each
// restart are expanded on several threads; the bytes are the same for
// any thread count.
void decode_gif_indices(const gif_plan& plan, std::uint8_t* pixels);

// The same pixels as table[index], straight into width x height cells:
// strings are copied as values, with no pass over indices. The table has
// gif_value_table_size entries.
void decode_gif_values(const gif_plan& plan, const float* table, float* cells);

// A decoded picture on its way to its caller: its size, and its pixels on
// request, rows top first. `zeroed`: pixels are written only as far as
// the stream reaches, so the pixels or cells must start as zeros.
struct gif_picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool zeroed = false;
    // width x height colour indices.
    std::function<void(std::uint8_t* pixels)> indices;
    // width x height cells of table[index], from a table of
    // gif_value_table_size entries.
    std::function<void(const float* table, float* cells)> values;
    // Where zeroed: the rows the stream reaches, as
    // decode_gif_careful_rows gives them, for a caller that must not touch
    // the others.
    std::function<void(const gif_row_sink& row)> rows;
};

// The file's picture as our decoder reads it; nullopt where gd gives none.
// The picture points into the file; `read` is called once its pixels have
// all been taken from it, so that its pages can be given back before the
// rest of the work. Its pixels throw std::bad_alloc when an interlaced
// image's stream cannot be held; nothing else fails.
std::optional<gif_picture> open_gif_picture(std::span<const std::uint8_t> file,
                                            std::function<void()> read = [] {});
