// SPDX-License-Identifier: MIT
// Inline forms of trunc_to_i32 and trunc_to_i64 for the per-cell loops:
// the same results (truncation toward zero, saturation, NaN giving 0)
// without a call per cell. The common case is one range test.
#pragma once

#include <cmath>
#include <cstdint>

inline std::int32_t trunc_cell_i32(double v) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<std::int32_t>(v);
    if (std::isnan(v)) return 0;
    return v > 0 ? INT32_MAX : INT32_MIN;
}

inline std::int64_t trunc_cell_i64(double v) {
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<std::int64_t>(v);
    if (std::isnan(v)) return 0;
    return v > 0 ? INT64_MAX : INT64_MIN;
}
