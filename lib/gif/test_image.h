// SPDX-License-Identifier: MIT
// For the codec's tests: the file our encoder writes for an image of
// indices, in memory.
#pragma once

#include "bytes.h"
#include "gif/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// index holds w x h indices, rows top first.
inline std::vector<std::uint8_t> encoded_image(std::uint32_t w, std::uint32_t h, const gif_palette& palette,
                                               const std::vector<std::uint8_t>& index) {
    std::vector<std::uint8_t> file;
    gif_encoder encoder(w, h);
    output_file out;
    EXPECT_EQ(out.open("memory", &file), 0);
    encoder.write(out, palette, [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* to) {
        std::copy(index.begin() + std::ptrdiff_t{y0} * w, index.begin() + std::ptrdiff_t{y1} * w, to);
    });
    EXPECT_EQ(out.close(), 0);
    return file;
}
