// SPDX-License-Identifier: MIT
// The decoder's picture on each of its paths: the indices, the caller's
// table of values and, for a stream that ends early, the rows it reaches,
// all telling the same picture. What gd makes of the files is proven
// through the GIF and POT readers (lib/gif_decode_test.cpp).
#include "gif/decode.h"

#include "gif/test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

struct row_call {
    std::uint32_t y;
    bytes indices;
};

TEST(GifPicture, IndicesValuesAndRowsAgreeOnEveryPath) {
    const std::uint32_t w = 97, h = 61;
    bytes source(std::size_t{w} * h);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>((i * i + i / 7) % 251);
    const bytes plain = encoded_image(w, h, gif_palette{}, source);
    const std::size_t flags_at = find_gif_frame(plain)->flags_at;
    const auto interlaced = [&](bytes f) {
        f[flags_at] |= gif_interlaced;
        return f;
    };
    // Cut inside the code stream: the careful path, the rows before the
    // cut and part of one.
    const auto cut = [](bytes f) {
        f.resize(f.size() / 2);
        return f;
    };
    const struct {
        const char* name;
        bytes file;
        bool fast;
        bool interlaced;
    } cases[] = {
        {"plain", plain, true, false},
        {"interlaced", interlaced(plain), true, true},
        {"cut short", cut(plain), false, false},
        {"cut short, interlaced", cut(interlaced(plain)), false, true},
    };
    // No table entry is an index or an index / 255; the slack may be read
    // but never kept.
    std::vector<float> table(gif_value_table_size, std::numeric_limits<float>::quiet_NaN());
    for (unsigned i = 0; i < 256; ++i) table[i] = 1000.0f + 3.0f * static_cast<float>(i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(gif_decoder_accepts(c.file), c.fast);
        int reads = 0;
        const std::optional<gif_picture> picture = open_gif_picture(c.file, [&] { ++reads; });
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, w);
        EXPECT_EQ(picture->height, h);
        EXPECT_EQ(picture->zeroed, !c.fast);
        EXPECT_EQ(static_cast<bool>(picture->rows), !c.fast);

        // The image row of each stream row, and the pixels the stream holds.
        const auto image_row = [&](std::uint32_t k) { return c.interlaced ? gif_interlaced_row(k, h) : k; };
        const std::optional<gif_frame> frame = find_gif_frame(c.file);
        const std::uint64_t reached = c.fast ? source.size() : probe_gif_careful(c.file, *frame, UINT64_MAX).pixels;
        if (!c.fast) {
            ASSERT_TRUE(reached > w && reached % w != 0) << reached;
        }
        std::vector<bool> holds(source.size(), false);
        for (std::uint64_t s = 0; s < reached; ++s)
            holds[image_row(static_cast<std::uint32_t>(s / w)) * w + s % w] = true;

        bytes index(source.size(), 0);
        picture->indices(index.data());
        if (c.fast) {
            bytes want(source.size());
            for (std::uint32_t k = 0; k < h; ++k)
                std::copy_n(source.begin() + std::ptrdiff_t{k} * w, w, want.begin() + std::ptrdiff_t{image_row(k)} * w);
            EXPECT_TRUE(index == want);
        }

        std::vector<float> cells(source.size(), -1.0f);
        picture->values(table.data(), cells.data());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (!(cells[i] == (holds[i] ? table[index[i]] : -1.0f))) ++wrong;
        EXPECT_EQ(wrong, 0u);

        int expected_reads = 2;
        if (picture->rows) {
            std::vector<row_call> calls;
            picture->rows([&](std::uint32_t y, const std::uint8_t* row, std::uint32_t count) {
                calls.push_back({y, bytes(row, row + count)});
            });
            ++expected_reads;
            ASSERT_EQ(calls.size(), (reached + w - 1) / w);
            for (std::uint32_t k = 0; k < calls.size(); ++k) {
                SCOPED_TRACE("stream row " + std::to_string(k));
                EXPECT_EQ(calls[k].y, image_row(k));
                EXPECT_EQ(calls[k].indices.size(), std::min<std::uint64_t>(w, reached - std::uint64_t{k} * w));
                const auto from = index.begin() + std::ptrdiff_t{calls[k].y} * w;
                EXPECT_TRUE(std::equal(calls[k].indices.begin(), calls[k].indices.end(), from));
            }
        }
        // Each request gives the file back once it is done with it.
        EXPECT_EQ(reads, expected_reads);
    }
}

}  // namespace
