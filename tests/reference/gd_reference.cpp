// SPDX-License-Identifier: MIT
#include "gd_reference.h"

#include "bytes.h"
#include "gd_image.h"
#include "gif.h"
#include "numbers.h"
#include "parallel.h"
#include "pot.h"

#include <algorithm>
#include <cstring>
#include <memory>

// Writes grids as GIF or POT files and reads such files back with gd doing the coding, while size
// checks, index rules and grid building come from shared functions. Both writers check the size,
// make a palette image, fill its pixel rows in parallel and hand it to write_gif_image. Both
// parsers pass what open_gif_picture_with_gd returns, nullopt included, straight to the grid
// functions. The picture's callbacks share ownership of the gd image, so it outlives the call that
// decoded it.
int write_gif_with_gd(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_gif_size(width, height, name);
    const gd_image im = make_heightfield_image(static_cast<int>(width), static_cast<int>(height));
    if (!im)
        throw fatal_error(
            string_printf("Could not allocate a %ux%u image for GIF file %s\n", width, height, name.c_str()));
    unsigned char** pixels = im->pixels;
    // Work is split by rows. A width above convert_grain would divide to 0, so max keeps the grain
    // at one row or more. Each y writes only its own pixel row.
    parallel_for(height, std::max<std::size_t>(1, convert_grain / width), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const float* v = grid.values.data() + y * width;
            for (std::uint32_t x = 0; x < width; ++x) pixels[y][x] = gif_index_of(v[x]);
        }
    });
    write_gif_image(im.get(), name, "GIF", memory);
    return 0;
}

int write_pot_with_gd(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_pot_size(width, height, name);
    // Each grid column takes two pixels, so a 3x2 grid needs a 6x2 image and every pixel row has
    // room for 2 * width indices.
    const gd_image im = make_heightfield_image(static_cast<int>(2 * width), static_cast<int>(height));
    if (!im)
        throw fatal_error(
            string_printf("Could not allocate a %ux%u image for POT file %s\n", 2 * width, height, name.c_str()));
    unsigned char** pixels = im->pixels;
    parallel_for(height, std::max<std::size_t>(1, convert_grain / width), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) pot_row(grid.values.data() + y * width, width, pixels[y]);
    });
    write_gif_image(im.get(), name, "POT", memory);
    return 0;
}

namespace {

// The rows of an interlaced image of `height` rows in stream order.
std::vector<int> interlaced_order(int height) {
    std::vector<int> order;
    // For height 5 the passes give 0, then 4, then 2, then 1 and 3. A pass that starts at or past
    // the height adds nothing.
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
    return order;
}

}  // namespace

std::optional<gif_picture> open_gif_picture_with_gd(std::span<const std::uint8_t> file) {
    // A shared_ptr built with a deleter calls it even for a null pointer, hence the test inside.
    std::shared_ptr<gdImage> im(decode_gif_image(file).release(), [](gdImage* p) {
        if (p) gdImageDestroy(p);
    });
    if (!im) return std::nullopt;
    const int width = gdImageSX(im.get()), height = gdImageSY(im.get());
    std::vector<int> order(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) order[static_cast<std::size_t>(y)] = y;
    if (gdImageGetInterlaced(im.get()) && height >= 2 && height <= 4) {
        // gd keeps only the first row of these; read the stream in
        // order and place its rows.
        std::vector<std::uint8_t> flat(file.begin(), file.end());
        const std::optional<gif_frame> frame = find_gif_frame(file);
        if (!frame || !(flat[frame->flags_at] & gif_interlaced)) return std::nullopt;
        // With the flag cleared in the copy, gd stores the rows as they come in the stream; the
        // caller's bytes stay untouched.
        flat[frame->flags_at] &= static_cast<std::uint8_t>(~gif_interlaced);
        im.reset(decode_gif_image(flat).release(), [](gdImage* p) {
            if (p) gdImageDestroy(p);
        });
        if (!im) return std::nullopt;
        order = interlaced_order(height);
    }
    gif_picture p;
    p.width = static_cast<std::uint32_t>(width);
    p.height = static_cast<std::uint32_t>(height);
    // row(y) is the gd row that holds image row y.
    std::vector<int> source(order.size());
    // Inverts order. At height 4 the stream order is 0, 2, 1, 3, so stream row 1 holds image row 2
    // and source[2] becomes 1. Without the second decoding this is the identity.
    for (std::size_t k = 0; k < order.size(); ++k) source[static_cast<std::size_t>(order[k])] = static_cast<int>(k);
    // gd's indices are those of the palette, below 256.
    const auto each = [im, source, width](auto put) {
        for (std::size_t y = 0; y < source.size(); ++y)
            for (int x = 0; x < width; ++x)
                put(y * static_cast<std::size_t>(width) + static_cast<std::size_t>(x),
                    static_cast<std::uint8_t>(gdImageGetPixel(im.get(), x, source[y])));
    };
    p.indices = [each](std::uint8_t* pixels) { each([&](std::size_t i, std::uint8_t v) { pixels[i] = v; }); };
    p.values = [each](const float* table, float* cells) {
        each([&](std::size_t i, std::uint8_t v) { cells[i] = table[v]; });
    };
    return p;
}

height_grid parse_gif_with_gd(std::span<const std::uint8_t> file, const std::string& name,
                              const read_options& opt) {
    return gif_grid_from(open_gif_picture_with_gd(file), name, opt);
}

height_grid parse_pot_with_gd(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return pot_grid_from(open_gif_picture_with_gd(file), name, opt);
}

bool gd_is_reference_for(std::span<const std::uint8_t> file) {
    if (HF_GD_UPDATED != 0) return true;
    const std::optional<gif_frame> frame = find_gif_frame(file);
    // A file without a findable frame counts as covered; only a frame whose probe reports
    // depends_on_update is ruled out.
    return !frame || !probe_gif_careful(file, *frame, UINT64_MAX).depends_on_update;
}
