// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// Checks the number conversions against the C library: snprintf gives the expected text for the
// formatters, strtod and strtoul the expected values for the parsers. Fixed cases cover the known
// edges, and random ones from fixed seeds cover the rest, so a failure comes back on the next run.
// The forms that parse_decimal leaves out on purpose, and the saturating casts, have no such
// reference and are checked against written results.
std::string printf_text(const char* format, double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string ours(char* (*formatter)(char*, double), double v) {
    char buf[max_format_chars];
    // The formatter adds no terminating null, so the string is built from the two pointers.
    return std::string(buf, formatter(buf, v));
}

// Doubles widened from floats of every kind, as the writers see them.
std::vector<double> sample_values() {
    // Decimal ties are mostly not ties in binary: 1.005 is stored slightly below and prints as
    // 1.00, while 0.125 is exact and a true tie at two decimals. The list also holds doubles
    // beyond the range of float.
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 0.25, 0.005, 0.015, 0.125, 2.5, 1e-5,
                                  0.995, 1.005, 12345.675, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN,
                                  -FLT_TRUE_MIN, DBL_MAX, DBL_TRUE_MIN, 1e300, -1e-300,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN()};
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        // Random bits, not random values, reach every exponent of a float, with denormals,
        // infinities and NaNs among them.
        const std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
    }
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    // Random bits seldom fall near 1, so values of ordinary size are added, rounded to float
    // first.
    for (int i = 0; i < 100000; ++i) values.push_back(static_cast<float>(unit(rng)));
    // Exact ties in the last printed digit.
    for (int i = -1000; i <= 1000; ++i) values.push_back(i / 8.0);
    return values;
}

TEST(Formatters, MatchPrintfExactly) {
    for (double v : sample_values()) {
        // ASSERT stops at the first mismatch; with over 300000 samples, EXPECT could flood the
        // output.
        ASSERT_EQ(ours(format_exp, v), printf_text("%e", v)) << "value bits of " << v;
        ASSERT_EQ(ours(format_fixed2, v), printf_text("%1.2f", v)) << "value " << v;
    }
}

TEST(Formatters, IntegersMatchPrintf) {
    std::mt19937_64 rng(7);
    std::vector<long long> values = {0, -1, 1, 9, 10, 99, 100, LLONG_MIN, LLONG_MAX, INT_MIN, INT_MAX};
    // The shift spreads the values over all lengths; without it nearly all would have 18 or 19
    // digits. It keeps the sign, so a shift by 63 leaves 0 or -1.
    for (int i = 0; i < 100000; ++i) values.push_back(static_cast<long long>(rng()) >> (rng() % 64));
    for (long long v : values) {
        char buf[max_format_chars];
        char want[64];
        std::snprintf(want, sizeof want, "%lld", v);
        ASSERT_EQ(std::string(buf, format_int(buf, v)), want);
    }
}

TEST(ParseDecimal, AgreesWithStrtodOnDecimalText) {
    const char* cases[] = {"128",     "128.9",  "  -3.5e2xyz", "+.5",    ".",      "-",    "e5",
                           "1e",      "1e+",    "1.e3",        "\t\v\f\r\n 7", "abc", "",   "1e400",
                           "-1e400",  "1e-400", "4.9e-324",    "0.000001e-310", "00012", "5-3",
                           "1.5.5",   "-.e1",   "9999999999999999999999999"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        char* end = nullptr;
        const double want = std::strtod(text, &end);
        // No case is 99 bytes long, so a parser that forgot to set the count would fail here, even
        // on text without a number, where 0 is due.
        std::size_t used = 99;
        const double got = parse_decimal(text, &used);
        // Comparing bytes tells -0.0 from 0.0, which == would take as equal.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
        EXPECT_EQ(used, static_cast<std::size_t>(end - text));
    }
    // Random text over the characters of decimal numbers.
    std::mt19937 rng(99);
    // Without x, i or n the text can form no hexadecimal, infinity or NaN, the forms in which
    // strtod and parse_decimal differ on purpose. The point stands twice to come up more often.
    const char alphabet[] = "0123456789..eE+- \tq";
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        const int n = static_cast<int>(rng() % 12);
        // The - 1 leaves out the null that ends the alphabet. Lengths run from 0 to 11, so empty
        // text is tried too.
        for (int k = 0; k < n; ++k) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        char* end = nullptr;
        const double want = std::strtod(text.c_str(), &end);
        std::size_t used = 0;
        const double got = parse_decimal(text, &used);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << '"' << text << '"';
        ASSERT_EQ(used, static_cast<std::size_t>(end - text.c_str())) << '"' << text << '"';
    }
}

TEST(ParseDecimal, RefusesNonDecimalForms) {
    for (const char* text : {"inf", "-infinity", "nan", "NAN(1)", "0x10", "0X1p3"}) {
        SCOPED_TRACE(text);
        std::size_t used = 99;
        const double got = parse_decimal(text, &used);
        // A hexadecimal prefix reads as the decimal 0 before the x.
        EXPECT_EQ(got, 0.0);
        // "0x10" gives its leading 0, one byte used; "-infinity" uses none, not even the sign.
        EXPECT_EQ(used, text[0] == '0' ? 1u : 0u);
    }
}

TEST(ParseUnsigned, AgreesWithStrtoul) {
    const char* cases[] = {"255", " 65535", "-1", "-0", "+7", "18446744073709551615",
                           "18446744073709551616", "-18446744073709551616", "99999999999999999999999",
                           "12abc", "abc", "", "4294967296", " \n\t12"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Digits that overflow saturate before the sign counts: "-18446744073709551616" gives
        // ULONG_MAX, where wrapping would give 0.
        EXPECT_EQ(parse_unsigned(text), std::strtoul(text, nullptr, 10));
    }
}

TEST(Conversions, DefinedForEveryDouble) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(trunc_to_i32(382.9), 382);
    EXPECT_EQ(trunc_to_i32(-127.5), -127);
    EXPECT_EQ(trunc_to_i32(nan), 0);
    EXPECT_EQ(trunc_to_i32(1e20), INT32_MAX);
    EXPECT_EQ(trunc_to_i32(-1e20), INT32_MIN);
    // Below INT32_MIN as a double, yet in range once the fraction is cut off.
    EXPECT_EQ(trunc_to_i32(-2147483648.9), INT32_MIN);
    EXPECT_EQ(trunc_to_i64(inf), INT64_MAX);
    EXPECT_EQ(trunc_to_i64(-inf), INT64_MIN);
    EXPECT_EQ(trunc_to_i64(nan), 0);
    EXPECT_EQ(trunc_to_i64(-9223372036854775808.0), INT64_MIN);
    // The literal is 2^53 + 1, which no double holds: it is already rounded to 2^53 before the
    // call.
    EXPECT_EQ(trunc_to_i64(9007199254740993.0), 9007199254740992);

    EXPECT_EQ(to_float(0.1), 0.1f);
    EXPECT_EQ(to_float(1e300), HUGE_VALF);
    EXPECT_EQ(to_float(-1e300), -HUGE_VALF);
    // Just under half an ulp above FLT_MAX, so it rounds down; the next case is the halfway point
    // itself and goes to infinity.
    EXPECT_EQ(to_float(static_cast<double>(FLT_MAX) * (1 + 0x1p-25)), FLT_MAX);
    EXPECT_EQ(to_float(0x1.ffffffp127), HUGE_VALF);
    EXPECT_TRUE(std::isnan(to_float(nan)));
}

}  // namespace
