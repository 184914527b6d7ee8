// SPDX-License-Identifier: MIT
// The bytes that give a GIF file its structure.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t gif_extension = '!';
inline constexpr std::uint8_t gif_image_separator = ',';
inline constexpr std::uint8_t gif_trailer = ';';
inline constexpr std::uint8_t gif_graphic_control = 0xf9;

// Flags of the screen and image descriptors: a colour table follows (its
// size 2 << (flags & 7) entries of 3 bytes), and rows are interlaced.
inline constexpr std::uint8_t gif_colour_table = 0x80;
inline constexpr std::uint8_t gif_interlaced = 0x40;

// LZW codes are at most 12 bits wide; the minimum code size byte may say
// anything up to that.
inline constexpr unsigned gif_max_code_bits = 12;
