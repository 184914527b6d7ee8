// A GIF decoder of our own for the files whose whole structure it knows,
// giving exactly the indices that gd gives for them; the GIF and POT
// readers send every other file to gd.
//
// Accepted: "GIF87a" or "GIF89a"; a global colour table or none;
// extensions whose sub-blocks are complete (a graphic control extension
// with a non-empty first block, since gd reads one block further after an
// empty one); one image of the screen's size at (0, 0) with no local
// colour table and no interlacing, width x height at most INT_MAX (gd's
// limit); an LZW minimum code size of 2 to 8; data sub-blocks of at least
// 2 bytes but the last (gd reads a code from at most two of them); a code
// stream of valid codes that restarts with a literal after every clear
// code and gives exactly width x height indices, then the end code
// (clear codes may come before it) in the stream's last byte; the block
// terminator, the trailer and nothing after it.
#pragma once

#include "heightfield.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
struct gif_segment {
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
    // Restarts at least min_segment pixels apart, the first at pixel 0.
    std::vector<gif_segment> segments;
};

// The fewest pixels between two recorded restarts: the unit of work that
// the decoder spreads over threads.
#ifdef HF_FUZZ_THRESHOLDS
inline constexpr std::uint64_t min_segment = 16;  // small inputs, several restarts
#else
inline constexpr std::uint64_t min_segment = std::uint64_t{1} << 15;
#endif

// The plan for a file the decoder fully understands; nullopt for every
// other file (gd's business, failures included). Reads every code once.
std::optional<gif_plan> plan_gif_decode(std::span<const std::uint8_t> file);

// Whether the decoder takes the file (its plan exists).
bool gif_decoder_accepts(std::span<const std::uint8_t> file);

// Writes the image's width x height colour indices, row by row, to
// `pixels`. Segments are expanded on several threads; the bytes are the
// same for any thread count.
void decode_gif_indices(const gif_plan& plan, std::uint8_t* pixels);

// The same pixels as heights, index / 255, straight into width x height
// cells: strings are copied as heights, with no pass over indices.
void decode_gif_heights(const gif_plan& plan, float* cells);

// In place over a block of width x height cells whose first 2 x width x
// height bytes hold a POT image's indices (rows of 2 x width, high bytes
// on the left): each cell becomes H / 256 + L / 65536.
void pot_indices_to_heights(float* cells, std::size_t width, std::size_t height);

// parse_gif and parse_pot with the decoder chosen: ours where it takes the
// file and gd otherwise (what they do), or gd alone (the reference the
// tests and the fuzzer compare with).
enum class gif_reader { ours_or_gd, gd_only };
height_grid parse_gif_with(std::span<const std::uint8_t> file, const std::string& name, gif_reader reader);
height_grid parse_pot_with(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt,
                           gif_reader reader);
