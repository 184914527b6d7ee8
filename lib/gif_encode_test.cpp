// SPDX-License-Identifier: MIT
// The library's GIF encoder against gd's: the same bytes for GIF and POT
// at the sizes and contents the fuzzer does not reach.
#include "gd_reference.h"
#include "heightfield_internal.h"

#include "test_support.h"
#include "gif.h"
#include "pot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// A fixed sequence of pseudo-random numbers (xorshift), the same on every run.
struct noise {
    std::uint64_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 32);
    }
};

// A value whose GIF index is i: the middle of its step.
float value_of_index(unsigned i) { return (static_cast<float>(i) + 0.5f) / 255.0f; }

struct grid_case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::function<float(std::uint32_t x, std::uint32_t y, noise& n)> value;
};

height_grid make_case(const grid_case& c) {
    height_grid grid = make_grid(c.width, c.height);
    noise n{0x9e3779b97f4a7c15ULL};
    for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::uint32_t x = 0; x < c.width; ++x) grid.values[std::size_t{y} * c.width + x] = c.value(x, y, n);
    return grid;
}

float terrain(std::uint32_t x, std::uint32_t y) {
    return static_cast<float>(0.5 + 0.25 * std::sin(x * 0.013) * std::cos(y * 0.009) + 0.2 * std::sin((x + y) * 0.002));
}

// Values any grid may hold: outside [0, 1] (wrapping), NaN, infinities.
float odd_value(std::uint32_t r) {
    static const float odd[] = {1.5f, -0.5f, 2.0f, -1.0f / 512, 1e10f, -1e10f,
                                std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    return odd[r % (sizeof odd / sizeof odd[0])];
}

// Sizes and contents: extreme sides, tables that fill and clear many
// times, long runs of one index (index 0 included: its two-pixel string
// is the one gd's hash probing can lose), every index in order.
const std::vector<grid_case>& cases() {
    static const std::vector<grid_case> all = {
        {"OneCell", 1, 1, [](auto, auto, noise&) { return 0.5f; }},
        {"OneColumnTall", 1, 65535, [](auto, auto y, noise&) { return terrain(0, y); }},
        {"OneRowWide", 65535, 1, [](auto x, auto, noise& n) { return x % 7 ? terrain(x, 0) : value_of_index(n.next() & 255); }},
        {"WideNoise", 65535, 3, [](auto, auto, noise& n) { return value_of_index(n.next() & 255); }},
        {"ConstantZeroPastAClear", 4096, 1900, [](auto, auto, noise&) { return 0.0f; }},
        {"ConstantOne", 999, 1001, [](auto, auto, noise&) { return 1.0f; }},
        {"Noise", 1031, 1024, [](auto, auto, noise& n) { return value_of_index(n.next() & 255); }},
        {"NoiseOfFewIndices", 777, 1500, [](auto, auto, noise& n) { return value_of_index(n.next() % 5); }},
        {"MostlyZeroWithSparseIndices", 1024, 1024,
         [](auto, auto, noise& n) {
             const std::uint32_t r = n.next();
             return r % 16 ? 0.0f : value_of_index((r >> 8) & 255);
         }},
        {"SmoothTerrain", 1025, 1025, [](auto x, auto y, noise&) { return terrain(x, y); }},
        {"EveryIndexInOrder", 256, 300, [](auto x, auto, noise&) { return value_of_index(x); }},
        {"EveryIndexRunningOn", 257, 257, [](auto x, auto y, noise&) { return value_of_index((x + y * 257) & 255); }},
        {"OddValues", 500, 400,
         [](auto, auto, noise& n) {
             const std::uint32_t r = n.next();
             return r % 3 ? odd_value(r >> 4) : value_of_index(r & 255);
         }},
    };
    return all;
}

using writer = int (*)(const height_grid&, const std::string&, std::vector<std::uint8_t>*);

struct format_case {
    const char* name;
    writer ours;
    writer gd;
    std::uint32_t max_width;
};

const format_case formats[] = {
    {"GIF", write_gif_to, write_gif_with_gd, 65535},
    {"POT", write_pot_to, write_pot_with_gd, 32767},
};

std::vector<std::uint8_t> written(writer w, const height_grid& grid) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(w(grid, "memory", &bytes), 0);
    return bytes;
}

// The first byte where two files differ, for the failure message.
std::string first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(i);
}

TEST(GifEncoder, WritesGdsBytesForEveryCase) {
    for (const format_case& f : formats) {
        for (const grid_case& c : cases()) {
            SCOPED_TRACE(std::string(f.name) + " " + c.name);
            grid_case sized = c;
            sized.width = std::min(c.width, f.max_width);
            const height_grid grid = make_case(sized);
            const auto ours = written(f.ours, grid);
            const auto gd = written(f.gd, grid);
            EXPECT_TRUE(ours == gd) << first_difference(ours, gd);
        }
    }
}

TEST(GifEncoder, LosesTheStringOfTwoZerosWhereGdDoes) {
    // 16 1 puts its string in hash slot 0, so 0 0 goes to slot 5002; 5 156
    // takes slot 2501, and 21 157, probing on from 2501 to 5002, finds the
    // 0 stored there and takes it as an empty slot: gd forgets the string
    // 0 0, and the next 0 0 is coded as two codes.
    const std::vector<unsigned> indices = {16, 1, 0, 0, 5, 156, 21, 157, 0, 0, 0, 0, 7};
    const auto w = static_cast<std::uint32_t>(indices.size());
    height_grid gif = make_grid(w, 2);
    height_grid pot = make_grid(w, 2);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            gif.values[y * w + x] = value_of_index(indices[x]);
            // High byte i, low byte 128.
            pot.values[y * w + x] = static_cast<float>((256.0 * indices[x] + 128) / 65535);
        }
    }
    for (const auto& [f, grid] : {std::pair{formats[0], &gif}, std::pair{formats[1], &pot}}) {
        SCOPED_TRACE(f.name);
        const auto ours = written(f.ours, *grid);
        const auto gd = written(f.gd, *grid);
        EXPECT_TRUE(ours == gd) << first_difference(ours, gd);
    }
}

TEST(GifEncoder, BytesDoNotDependOnTheThreadCount) {
    // Images of 2^22 cells and more are filled and packed on helper
    // threads: 2100 x 2000 image pixels, for GIF and for POT.
    for (const format_case& f : formats) {
        SCOPED_TRACE(f.name);
        const std::uint32_t width = f.max_width == 65535 ? 2100 : 1050;
        const height_grid grid = make_case({"", width, 2000, [](auto x, auto y, noise& n) {
                                                return (x ^ y) & 64 ? terrain(x, y) : value_of_index(n.next() & 255);
                                            }});
        const auto gd = written(f.gd, grid);
        const auto all = written(f.ours, grid);
        EXPECT_TRUE(all == gd) << first_difference(all, gd);
        // One thread does everything; with two, one parses and the other
        // packs and fills; with three, filling has a thread of its own.
        for (const unsigned threads : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            cpu_limit limit(threads);
            const auto ours = written(f.ours, grid);
            EXPECT_TRUE(ours == gd) << first_difference(ours, gd);
        }
    }
}

TEST(GifEncoder, SmallestFileByteForByte) {
    // 1 x 1 holding index 255: clear, 255, end at 9 bits: 0x00 0xFF 0x05 0x04.
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(write_gif_to(grid_of(1, 1, {1.0f}), "memory", &bytes), 0);
    ASSERT_EQ(bytes.size(), 13u + 768u + 10u + 1u + 5u + 2u);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.substr(0, 13), "GIF87a" + bytes_of({1, 0, 1, 0, 0xF7, 0, 0}));
    EXPECT_EQ(text.substr(13, 6), bytes_of({0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(text.substr(13 + 3 * 255, 3), bytes_of({253, 255, 252}));
    EXPECT_EQ(text.substr(781), "," + bytes_of({0, 0, 0, 0, 1, 0, 1, 0, 0, 8, 4, 0x00, 0xFF, 0x05, 0x04, 0}) + ";");
}

TEST(GifEncoder, RefusalsAndOpenFailuresKeepTheirMessages) {
    const auto message = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const fatal_error& e) {
            return e.what();
        }
        return "no fatal_error";
    };
    const height_grid wide = make_grid(65536, 1);
    EXPECT_EQ(message([&] { write_gif(wide, "w.gif"); }),
              "Cannot write GIF file w.gif: a 65536x1 grid does not fit (each side must be 1 to 65535)\n");
    const height_grid pot_wide = make_grid(32768, 1);
    EXPECT_EQ(message([&] { write_pot(pot_wide, "w.pot"); }),
              "Cannot write POT file w.pot: a 32768x1 grid does not fit (1 to 32767 columns, 1 to 65535 rows)\n");
    const height_grid cell = grid_of(1, 1, {0.5f});
    EXPECT_EQ(message([&] { write_gif(cell, "/nonexistent-dir/a.gif"); }),
              "Trouble opening GIF file /nonexistent-dir/a.gif: No such file or directory\n");
    EXPECT_EQ(message([&] { write_pot(cell, "/nonexistent-dir/a.pot"); }),
              "Trouble opening POT file /nonexistent-dir/a.pot: No such file or directory\n");
}

}  // namespace
