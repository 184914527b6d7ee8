// SPDX-License-Identifier: MIT
// Sixteen bytes side by side (GCC's vector extension), with the few
// byte operations the PNG filters need: SSE2's single instructions where
// the target has them, plain vector code elsewhere (arm64, for one). Both
// are compiled wherever SSE2 is, so the tests hold the portable ones to
// the same results.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

typedef std::uint8_t lanes __attribute__((vector_size(16)));

[[gnu::always_inline]] inline lanes pick(lanes mask, lanes yes, lanes no) { return (yes & mask) | (no & ~mask); }

// x - y and x + y held to 0 .. 255, the lesser, and the mean rounded down.
namespace portable_lanes {
[[gnu::always_inline]] inline lanes less_sat(lanes x, lanes y) { return pick(reinterpret_cast<lanes>(x > y), x - y, lanes{}); }
[[gnu::always_inline]] inline lanes plus_sat(lanes x, lanes y) {
    const lanes sum = x + y;
    return sum | reinterpret_cast<lanes>(sum < x);
}
[[gnu::always_inline]] inline lanes lesser(lanes x, lanes y) { return pick(reinterpret_cast<lanes>(x < y), x, y); }
[[gnu::always_inline]] inline lanes mean_down(lanes x, lanes y) { return (x & y) + ((x ^ y) >> 1); }
}  // namespace portable_lanes

#if defined(__SSE2__)
namespace sse2_lanes {
[[gnu::always_inline]] inline __m128i m(lanes v) { return reinterpret_cast<__m128i>(v); }
[[gnu::always_inline]] inline lanes less_sat(lanes x, lanes y) { return reinterpret_cast<lanes>(_mm_subs_epu8(m(x), m(y))); }
[[gnu::always_inline]] inline lanes plus_sat(lanes x, lanes y) { return reinterpret_cast<lanes>(_mm_adds_epu8(m(x), m(y))); }
[[gnu::always_inline]] inline lanes lesser(lanes x, lanes y) { return reinterpret_cast<lanes>(_mm_min_epu8(m(x), m(y))); }
[[gnu::always_inline]] inline lanes mean_down(lanes x, lanes y) {
    // The mean rounded up, less one where the sum is odd.
    const lanes up = reinterpret_cast<lanes>(_mm_avg_epu8(m(x), m(y)));
    return up - ((x ^ y) & 1);
}
}  // namespace sse2_lanes
namespace lane_ops = sse2_lanes;
#else
namespace lane_ops = portable_lanes;
#endif
