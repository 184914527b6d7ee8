// SPDX-License-Identifier: MIT
// Test helper for the GIF-based formats: an independent look at a GIF
// through gd.
#pragma once

#include <gd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

struct gd_picture {
    int width = 0;
    int height = 0;
    bool interlaced = false;
    std::vector<int> index;  // row by row, top row first
    std::vector<std::array<int, 3>> palette;

    int at(int x, int y) const { return index[static_cast<std::size_t>(x + y * width)]; }
};

inline std::optional<gd_picture> decode_with_gd(const std::string& bytes) {
    gdImagePtr im = gdImageCreateFromGifPtr(static_cast<int>(bytes.size()), const_cast<char*>(bytes.data()));
    if (!im) return std::nullopt;
    gd_picture p;
    p.width = gdImageSX(im);
    p.height = gdImageSY(im);
    p.interlaced = gdImageGetInterlaced(im) != 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.index.push_back(gdImageGetPixel(im, x, y));
    for (int i = 0; i < gdImageColorsTotal(im); ++i)
        p.palette.push_back({gdImageRed(im, i), gdImageGreen(im, i), gdImageBlue(im, i)});
    gdImageDestroy(im);
    return p;
}
