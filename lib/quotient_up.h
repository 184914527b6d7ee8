// SPDX-License-Identifier: MIT
// A sample's height for the formats whose readers round up (R16, PNG):
// s / d as the least float not below it, so that any writer's
// truncation of height x d gives s back (and height x 65535 gives
// s x 257 for d = 255).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// d from 1 to 65535. q x d is exact in a double (24 + 16 bits), so the
// test against s is exact; the quotient through the reciprocal is within
// an ulp of s / d, and one step up settles it.
inline float quotient_up(unsigned s, unsigned d, double reciprocal) {
    float q = static_cast<float>(s * reciprocal);
    if (static_cast<double>(q) * d < s) q = std::bit_cast<float>(std::bit_cast<std::uint32_t>(q) + 1);
    return q;
}

inline float quotient_up(unsigned s, unsigned d) { return quotient_up(s, d, 1.0 / d); }

// heights[k] = quotient_up(samples[k], d) for k < count.
inline void quotients_up(const unsigned* samples, std::size_t count, float* heights, unsigned d) {
    const double r = 1.0 / d;
    for (std::size_t k = 0; k < count; ++k) heights[k] = quotient_up(samples[k], d, r);
}
