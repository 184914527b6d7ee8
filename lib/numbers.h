// SPDX-License-Identifier: MIT
// Text-to-number conversions and the exact printf formats of the writers,
// done without locale lookups or stdio calls per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The decimal number at the start of `text` as strtod reads it (leading
// white space, sign, digits, fraction, exponent), without the hexadecimal,
// infinity and NaN forms. Text without a number gives 0. `used`, when
// given, receives the count of bytes consumed (0 when there is no number).
double parse_decimal(std::string_view text, std::size_t* used = nullptr);

// strtoul(text, nullptr, 10) exactly: leading white space, an optional
// sign (a minus negates modulo 2^64), saturation at ULONG_MAX.
unsigned long parse_unsigned(std::string_view text);

// The six bytes that separate tokens: 9 to 13 and 32.
inline bool is_white(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Conversions with a defined result for every input: truncation toward
// zero that saturates at the type's limits, NaN giving 0.
std::int32_t trunc_to_i32(double v);
std::int64_t trunc_to_i64(double v);

// Rounds to single precision as a float store does, overflowing to
// infinity, without the undefined cast of an out-of-range double.
float to_float(double v);

// Each formatter writes at `out` and returns the end. `out` must have room
// for max_format_chars bytes.
inline constexpr std::size_t max_format_chars = 330;
char* format_int(char* out, long long v);   // "%d"
char* format_exp(char* out, double v);      // "%e"
char* format_fixed2(char* out, double v);   // "%1.2f"
