// SPDX-License-Identifier: MIT
// The encoder on its own against gd's: the file of a palette image, any
// palette, byte for byte. The heightfield palette and the writers' grids
// are proven through the GIF and POT writers (lib/gif_encode_test.cpp).
#include "gif/encode.h"

#include "gif/test_image.h"

#include <gd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes gds(std::uint32_t w, std::uint32_t h, const gif_palette& palette, const bytes& index) {
    gdImagePtr im = gdImageCreate(static_cast<int>(w), static_cast<int>(h));
    if (!im) return {};
    for (const gif_colour& c : palette) gdImageColorAllocate(im, c.red, c.green, c.blue);
    for (std::uint32_t y = 0; y < h; ++y)
        std::copy_n(index.begin() + std::ptrdiff_t{y} * w, w, im->pixels[y]);
    int size = 0;
    auto* data = static_cast<std::uint8_t*>(gdImageGifPtr(im, &size));
    gdImageDestroy(im);
    bytes file(data, data + size);
    gdFree(data);
    return file;
}

TEST(GifEncoderAlone, WritesGdsFileForAnyPalette) {
    // Colours that are no ramp and repeat, so that an entry out of place
    // or out of order shows.
    gif_palette palette{};
    for (unsigned i = 0; i < palette.size(); ++i)
        palette[i] = {static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 7),
                      static_cast<std::uint8_t>(i % 3 == 0 ? 9 : i / 2)};
    const struct {
        const char* name;
        std::uint32_t w, h;
        std::function<std::uint8_t(std::uint32_t x, std::uint32_t y)> index;
    } cases[] = {
        {"one pixel", 1, 1, [](auto, auto) { return std::uint8_t{200}; }},
        {"noise: the table fills and clears", 300, 200,
         [](std::uint32_t x, std::uint32_t y) {
             return static_cast<std::uint8_t>((x * 2654435761u ^ y * 40503u) >> 7);
         }},
        {"runs of index 0 and every other index", 640, 90,
         [](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x % 64 < 40 ? 0 : x + y); }},
        // Past 2^22 pixels and one block of rows: filled and packed on
        // helper threads where there are CPUs for them.
        {"pipelined", 2100, 2000,
         [](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>((x / 5 + y / 3) ^ ((x * y) & 7)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes index(std::size_t{c.w} * c.h);
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) index[std::size_t{y} * c.w + x] = c.index(x, y);
        const bytes a = encoded_image(c.w, c.h, palette, index);
        const bytes b = gds(c.w, c.h, palette, index);
        ASSERT_FALSE(b.empty());
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
    }
}

}  // namespace
