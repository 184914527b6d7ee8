// SPDX-License-Identifier: MIT
// Every writer whose format keeps the shape, on every small shape (sides 0
// and 1 included), read back through its reader: the same sides, and each
// cell as the format's quantisation leaves it. Shapes a format cannot hold
// are refused with a message, not written.
#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Distinct values in 0..1 whose products with 255 and 65535 have fractions
// above and below one half (so rounding instead of truncation shows); the
// last cell is full scale.
float in_range(std::size_t i, std::size_t n) {
    return i + 1 == n ? 1.0f : static_cast<float>((static_cast<double>(i) + 0.7) / static_cast<double>(n));
}

// For the format that keeps floats: values no integer format could hold.
float any_float(std::size_t i, std::size_t) {
    static const float odd[18] = {
        -0.0f, std::bit_cast<float>(0x7fc12345u), 1e30f, -3.5f, std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::infinity(), 0.1f, -std::numeric_limits<float>::infinity(), 0.0f,
        std::numeric_limits<float>::max(), -1e-30f, 2.0f, 0.5f, -0.75f, 7.0f, 1.0f, 65536.0f, -0.1f,
    };
    return odd[i];
}

float exact(float v) { return v; }
float eight_bit(float v) { return static_cast<float>(std::trunc(static_cast<double>(v) * 255.0) / 255.0); }
float sixteen_bit(float v) { return static_cast<float>(std::trunc(static_cast<double>(v) * 65535.0) / 65535.0); }
// 65535 at full scale out, 65536 in: high byte / 256 + low byte / 65536.
float pot_sample(float v) {
    const auto s = static_cast<std::int64_t>(std::trunc(static_cast<double>(v) * 65535.0));
    return static_cast<float>(static_cast<double>(s / 256) / 256.0 + static_cast<double>(s % 256) / 65536.0);
}

struct format_case {
    const char* name;
    file_format format;
    const char* file;
    float (*cell)(std::size_t i, std::size_t n);
    float (*read_back)(float v);
    // The refusal of a grid with a side of 0, around "<file>: a WxH":
    // empty when the format keeps such grids.
    const char* refusal_head;
    const char* refusal_tail;
};

const format_case formats[] = {
    {"PGM ascii", FORMAT_PGM, "out.pgm", in_range, eight_bit, "", ""},
    {"PGM binary", FORMAT_PG8, "out.pg8", in_range, eight_bit, "", ""},
    {"Matlab", FORMAT_MAT, "out.mat", any_float, exact, "", ""},
    {"GIF", FORMAT_GIF, "out.gif", in_range, eight_bit, "Cannot write GIF file ",
     " grid does not fit (each side must be 1 to 65535)\n"},
    {"POT", FORMAT_POT, "out.pot", in_range, pot_sample, "Cannot write POT file ",
     " grid does not fit (1 to 32767 columns, 1 to 65535 rows)\n"},
    {"Targa", FORMAT_TGA, "out.tga", in_range, sixteen_bit, "", ""},
};

// Runs f with the progress lines captured; gives the text of a fatal_error.
std::optional<std::string> quietly(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<std::string> fatal;
    try {
        f();
    } catch (const fatal_error& e) {
        fatal = e.what();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return fatal;
}

// Bit for bit: signed zeros and NaN payloads count.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RoundTripShapes, EveryShapeReadsBackAsWrittenOrIsRefused) {
    for (const format_case& f : formats)
        for (const grid_shape s : small_shapes()) {
            const std::string size = s.text();
            SCOPED_TRACE(std::string(f.name) + " " + size);
            height_grid grid = make_grid(s.w, s.h);
            for (std::size_t i = 0; i < grid.values.size(); ++i) grid.values[i] = f.cell(i, grid.values.size());

            scratch_dir dir;
            const std::string name = dir.file(f.file);
            int written = -1;
            const std::optional<std::string> refused =
                quietly([&] { written = write_heightfield(grid, name, f.format); });
            if (*f.refusal_head && (s.w == 0 || s.h == 0)) {
                EXPECT_EQ(refused.value_or("no error"),
                          f.refusal_head + name + ": a " + size + f.refusal_tail);
                EXPECT_FALSE(file_exists(name));
                continue;
            }
            ASSERT_EQ(refused, std::nullopt);
            ASSERT_EQ(written, 0);

            height_grid back;
            int read = -1;
            ASSERT_EQ(quietly([&] { read = read_heightfield(back, name, f.format); }), std::nullopt);
            ASSERT_EQ(read, 0);
            EXPECT_EQ(back.width, s.w);
            EXPECT_EQ(back.height, s.h);
            ASSERT_EQ(back.values.size(), grid.values.size());
            for (std::size_t i = 0; i < grid.values.size(); ++i) {
                const float want = f.read_back(grid.values[i]);
                EXPECT_TRUE(same_bits(back.values[i], want))
                    << "cell " << i << " (" << grid.values[i] << "): got " << back.values[i] << ", want " << want;
            }
        }
}

}  // namespace
