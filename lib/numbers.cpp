// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace {

// Converts text to numbers and numbers to text with the results of strtod, strtoul and printf, and
// narrows doubles without undefined casts. parse_decimal skips white space, takes the sign itself,
// lets number_length measure the number and hands just that span to from_chars, with strtod for
// results out of range. The formatters end their text with no null, so the returned pointer is the
// only mark of its length.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the longest prefix of `s` that forms digits [. digits] [e [sign] digits].
std::size_t number_length(std::string_view s) {
    std::size_t i = 0;
    bool digits = false;
    while (i < s.size() && is_digit(s[i])) ++i, digits = true;
    // A point needs a digit on at least one side: "1.e3" is taken whole, length 4, while "." gives
    // 0.
    if (i < s.size() && s[i] == '.') {
        std::size_t j = i + 1;
        bool frac = false;
        while (j < s.size() && is_digit(s[j])) ++j, frac = true;
        if (digits || frac) {
            i = j;
            digits = true;
        }
    }
    if (!digits) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // The exponent is tried with a second index, so one without digits is left unread: "1e+"
        // has length 1.
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    return i;
}

}  // namespace

double parse_decimal(std::string_view text, std::size_t* used) {
    if (used) *used = 0;
    std::size_t i = 0;
    while (i < text.size() && is_white(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t len = number_length(text.substr(i));
    if (len == 0) return 0.0;
    const std::string_view digits = text.substr(i, len);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + len, value);
    if (ec != std::errc{} || end != digits.data() + len) {
        // Overflow and underflow: strtod's saturated or denormal result.
        const std::string copy(digits);
        // strtod needs a terminating null, which the view does not promise, hence the copy.
        value = std::strtod(copy.c_str(), nullptr);
    }
    if (used) *used = i + len;
    // Negating last keeps the sign of zero: "-0" gives -0.0.
    return negative ? -value : value;
}

unsigned long parse_unsigned(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_white(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long value = 0;
    bool overflow = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const unsigned long d = static_cast<unsigned long>(text[i] - '0');
        // Tested before the multiplication, which would wrap. With 64 bits, 1844674407370955161
        // may still take the digit 5 (giving ULONG_MAX) but not 6. The flag stays set, so the
        // wrapped value is never returned.
        if (value > (ULONG_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
    }
    if (overflow) return ULONG_MAX;
    return negative ? 0UL - value : value;
}

std::int32_t trunc_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0) return INT32_MAX;
    // Values between -2147483649 and -2147483648 still truncate to INT32_MIN, so the bound lies
    // one lower. The 64-bit version needs no such margin: doubles of that size have no fraction.
    if (v <= -2147483649.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

std::int64_t trunc_to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

float to_float(double v) {
    constexpr double max = std::numeric_limits<float>::max();
    if (v > max || v < -max) {
        // Values within half an ulp of FLT_MAX still round down to it.
        const double limit = 0x1.ffffffp127;
        // The limit is halfway between FLT_MAX and 2^128, and the tie goes to infinity, hence >=
        // here.
        if (std::fabs(v) >= limit) return v > 0 ? HUGE_VALF : -HUGE_VALF;
        return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    }
    return static_cast<float>(v);
}

namespace {

// printf writes "nan"/"-nan" and "inf"/"-inf" for the non-finite values.
char* non_finite(char* out, double v) {
    const char* text = std::isnan(v) ? (std::signbit(v) ? "-nan" : "nan") : (v < 0 ? "-inf" : "inf");
    while (*text) *out++ = *text++;
    return out;
}

}  // namespace

char* format_int(char* out, long long v) {
    return std::to_chars(out, out + max_format_chars, v).ptr;
}

char* format_exp(char* out, double v) {
    if (!std::isfinite(v)) return non_finite(out, v);
    return std::to_chars(out, out + max_format_chars, v, std::chars_format::scientific, 6).ptr;
}

char* format_fixed2(char* out, double v) {
    if (!std::isfinite(v)) return non_finite(out, v);
    // The longest result is that of -DBL_MAX: a sign, 309 digits, the point and 2 decimals, 313
    // characters, so max_format_chars suffices.
    return std::to_chars(out, out + max_format_chars, v, std::chars_format::fixed, 2).ptr;
}
