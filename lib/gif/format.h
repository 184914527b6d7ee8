// SPDX-License-Identifier: MIT
// The bytes that give a GIF file its structure.
#pragma once

#include <cstddef>
#include <cstdint>

// The signature and logical screen descriptor: "GIF87a" or "GIF89a", then
// width and height (16 bits each), flags, background index, aspect ratio.
inline constexpr char gif87a[] = "GIF87a";
inline constexpr char gif89a[] = "GIF89a";
inline constexpr std::size_t gif_signature_bytes = 6;
inline constexpr std::size_t gif_screen_bytes = 13;

inline constexpr std::uint8_t gif_extension = '!';
inline constexpr std::uint8_t gif_image_separator = ',';
inline constexpr std::uint8_t gif_trailer = ';';
inline constexpr std::uint8_t gif_graphic_control = 0xf9;
inline constexpr std::uint8_t gif_comment = 0xfe;
// A sub-block of length 0 ends a chain of them.
inline constexpr std::uint8_t gif_block_terminator = 0;

// The image descriptor after its separator: left, top, width, height (16
// bits each), flags.
inline constexpr std::size_t gif_image_descriptor_bytes = 9;

// Flags of the screen and image descriptors: a colour table follows (its
// size 2 << (flags & 7) entries of 3 bytes), and rows are interlaced.
inline constexpr std::uint8_t gif_colour_table = 0x80;
inline constexpr std::uint8_t gif_interlaced = 0x40;
inline constexpr std::uint8_t gif_table_size_bits = 0x07;
inline constexpr std::size_t gif_table_bytes(std::uint8_t flags) {
    return 3 * (std::size_t{2} << (flags & gif_table_size_bits));
}
// The screen's colour resolution, bits per primary minus 1 in bits 4 to 6.
inline constexpr std::uint8_t gif_resolution_8_bits = 0x70;
// A global table of 256 colours at 8 bits of resolution, unsorted.
inline constexpr std::uint8_t gif_screen_256_colours = gif_colour_table | gif_resolution_8_bits | 7;

// A data sub-block holds at most 255 bytes; gd's encoder fills each with
// 254.
inline constexpr std::size_t gif_max_block = 255;
inline constexpr std::size_t gd_packet_bytes = 254;

// LZW codes are at most 12 bits wide; the minimum code size byte may say
// anything up to that. The clear code is 1 << minimum code size, the end
// code the one after it.
inline constexpr unsigned gif_max_code_bits = 12;
inline constexpr unsigned gif_max_codes = 1u << gif_max_code_bits;
