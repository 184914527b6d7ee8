// SPDX-License-Identifier: MIT
// Joining raw deflate streams compressed apart into one stream, as pigz
// does: every piece but the last loses its final-block flag and gains an
// empty stored block, which ends it on a byte boundary, so the next piece
// starts on a whole byte with nothing carried over. libdeflate compresses
// whole buffers and always ends with a final block, and it says neither
// where that block starts nor at which bit the stream ends; the walk
// below finds both by reading the block structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Bit offsets (bit 0 is the low bit of byte 0) in a complete raw deflate
// stream: where its final block's header starts and where the stream
// ends, after the final block's last code.
struct deflate_ends {
    std::uint64_t final_block = 0;
    std::uint64_t end = 0;
};

// The offsets, or nullopt when the bytes are not a complete stream (a
// bad code, a block that runs past the end, no final block).
std::optional<deflate_ends> find_deflate_ends(std::span<const std::uint8_t> stream);

// Turns a complete stream into one that continues: clears the final flag
// and appends an empty stored block ending on a byte boundary. False when
// the bytes are not a complete stream.
bool make_continuable(std::vector<std::uint8_t>& stream);
// The same in place, for a caller that allocates nothing: `stream` holds
// `size` bytes and room for continuable_room more. Gives the new size, 0
// when the bytes are not a complete stream; `stored_at`, when given,
// receives the bit where the stored block's header starts.
inline constexpr std::size_t continuable_room = 5;
std::size_t make_continuable(std::uint8_t* stream, std::size_t size, std::uint64_t* stored_at = nullptr);

// Whether `piece` reads, as a decoder reads it from its first bit, as a
// piece joined by make_continuable: blocks none of which is final up to
// an empty stored block whose header starts at bit `stored_at` and whose
// length fields end the bytes. The `last` piece's final block ends in its
// last byte instead.
bool is_joinable_piece(std::span<const std::uint8_t> piece, bool last, std::uint64_t stored_at);

// The Adler-32 of a followed by b, from their checksums and b's length.
std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::uint64_t b_length);
