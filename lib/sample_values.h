// SPDX-License-Identifier: MIT
// The height each reader gives an integer sample: the one rule per reader,
// which the readers apply to every cell and from which the sample path
// builds its tables.
#pragma once

#include "numbers.h"
#include "pot.h"

#include <cstdint>

// P5 of one-byte samples (maxval at most 255).
inline float pgm_byte_value(unsigned sample, double maxval) { return to_float(sample / maxval); }

// P5 of two-byte samples: maxval is above 255, so every quotient is at most
// 257 and the plain conversion rounds to nearest without overflow.
inline float pgm_word_value(unsigned sample, double maxval) { return static_cast<float>(sample / maxval); }

// Targa: red the high byte, green the low one.
inline float tga_value(unsigned sample) { return static_cast<float>(sample / 65535.0); }

// POT: the high index and the low one, as pot_height.
inline float pot_value(unsigned sample) {
    return pot_height(static_cast<std::uint8_t>(sample >> 8), static_cast<std::uint8_t>(sample));
}
