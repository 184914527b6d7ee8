// SPDX-License-Identifier: MIT
// Heights and the two indices of a POT pixel pair: the high index in the
// image's left half, the low one in its right half.
#pragma once

#include "cell_convert.h"

#include <cstddef>
#include <cstdint>

// A grid value as the two POT indices: s = v x 65535 truncated toward
// zero; the high index is s / 256 truncated toward zero (-32767 gives
// -127, 129), the low one s's low eight bits.
struct pot_indices {
    std::uint8_t high;
    std::uint8_t low;
};
inline pot_indices pot_indices_of(float v) {
    const std::int64_t s = trunc_cell_i64(static_cast<double>(v) * 65535.0);
    return {static_cast<std::uint8_t>(s / 256), static_cast<std::uint8_t>(s)};
}

// A grid row as a POT image row: the high indices, then the low ones.
void pot_row(const float* v, std::uint32_t width, std::uint8_t* high);

// A POT cell from its high and low indices: H / 256 + L / 65536. The
// divisor is 65536 although the writer's full scale is 65535, so 1.0
// reads back as 65535/65536; stored files depend on this. The value has
// 16 significant bits, so the two halves also add exactly in single
// precision.
inline float pot_height(std::uint8_t high, std::uint8_t low) {
    return static_cast<float>(high / 256.0 + low / 65536.0);
}

// In place over a block of width x height cells whose first 2 x width x
// height bytes hold a POT image's indices (rows of 2 x width, high bytes
// on the left): each cell becomes pot_height(H, L).
void pot_indices_to_heights(float* cells, std::size_t width, std::size_t height);
