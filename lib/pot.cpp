#include "heightfield.h"

#include "bytes.h"
#include "cell_convert.h"
#include "gd_image.h"
#include "gif_decode.h"
#include "gif_encode.h"
#include "numbers.h"
#include "parallel.h"
#include "writers.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

namespace {

// The image is twice as wide as the grid and GIF stores each side in
// 16 bits.
constexpr std::uint32_t max_columns = 32767;
constexpr std::uint32_t max_rows = 65535;

void check_pot_size(std::uint32_t width, std::uint32_t height, const std::string& name) {
    if (width == 0 || height == 0 || width > max_columns || height > max_rows)
        throw fatal_error(string_printf("Cannot write POT file %s: a %ux%u grid does not fit "
                                        "(1 to 32767 columns, 1 to 65535 rows)\n",
                                        name.c_str(), width, height));
}

// A grid row as an image row: the high indices, then the low ones.
void pot_row(const float* v, std::uint32_t width, std::uint8_t* high) {
    std::uint8_t* low = high + width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const pot_indices p = pot_indices_of(v[x]);
        high[x] = p.high;
        low[x] = p.low;
    }
}

}  // namespace

int write_pot_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_pot_size(width, height, name);
    write_heightfield_gif(2 * width, height, name, "POT", memory,
                          [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
                              for (std::size_t y = y0; y < y1; ++y, out += std::size_t{2} * width)
                                  pot_row(grid.values.data() + y * width, width, out);
                          });
    return 0;
}

int write_pot_with_gd(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_pot_size(width, height, name);
    const gd_image im = make_heightfield_image(static_cast<int>(2 * width), static_cast<int>(height));
    if (!im)
        throw fatal_error(
            string_printf("Could not allocate a %ux%u image for POT file %s\n", 2 * width, height, name.c_str()));
    unsigned char** pixels = im->pixels;
    parallel_for(height, std::max<std::size_t>(1, convert_grain / width),
                 [&](std::size_t y0, std::size_t y1) {
                     for (std::size_t y = y0; y < y1; ++y) pot_row(grid.values.data() + y * width, width, pixels[y]);
                 });
    write_gif_image(im.get(), name, "POT", memory);
    return 0;
}

int write_pot(const height_grid& grid, const std::string& name) { return write_pot_to(grid, name, nullptr); }

namespace {

// parse_pot, giving back the input once gd has decoded it.
height_grid parse_pot_releasing(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt,
                                input_release& release, gif_reader reader = gif_reader::ours_or_gd) {
    // Our own decoder where it knows the file, gd for every other one.
    const std::optional<gif_plan> plan =
        reader == gif_reader::ours_or_gd ? plan_gif_decode(file) : std::optional<gif_plan>();
    gd_image im;
    if (!plan) {
        im = decode_gif_image(file);
        if (!im) throw fatal_error("Trouble reading POT file " + name + "\n");
        release.done_up_to(file.size());
    }
    const auto image_width = plan ? plan->width : static_cast<std::uint32_t>(gdImageSX(im.get()));
    const std::uint32_t width = image_width / 2;
    const auto height = plan ? plan->height : static_cast<std::uint32_t>(gdImageSY(im.get()));
    if (image_width != 2 * width) throw fatal_error("Error: file cannot be POT, horizontal dimension is odd.\n", true);
    check_cell_limit(width, height, opt.max_cells);
    const std::uint64_t bytes = grid_bytes(width, height);
    opt.messages->err(string_printf("allocating %lu bytes for array\n", static_cast<unsigned long>(bytes)));
    height_grid grid;
    try {
        grid = make_grid(width, height);
    } catch (const std::bad_alloc&) {
        throw fatal_error(
            string_printf("Could not allocate %lu bytes for array\n", static_cast<unsigned long>(bytes)));
    }
    if (plan) {
        // The image's 2 x width x height indices fit in the grid's block.
        decode_gif_indices(*plan, reinterpret_cast<std::uint8_t*>(grid.values.data()));
        release.done_up_to(file.size());
        pot_indices_to_heights(grid.values.data(), width, height);
        return grid;
    }
    unsigned char* const* pixels = im->pixels;
    parallel_for(height, std::max<std::size_t>(1, lookup_grain / width), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            float* v = grid.values.data() + y * width;
            const unsigned char* high = pixels[y];
            const unsigned char* low = high + width;
            // H / 256 + L / 65536: the divisor is 65536 although the writer's
            // full scale is 65535, so 1.0 reads back as 65535/65536. Stored
            // files depend on this.
            for (std::uint32_t x = 0; x < width; ++x) v[x] = static_cast<float>(high[x] / 256.0 + low[x] / 65536.0);
        }
    });
    return grid;
}

}  // namespace

height_grid parse_pot(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    input_release none;
    return parse_pot_releasing(file, name, opt, none);
}

height_grid parse_pot_with(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt,
                           gif_reader reader) {
    input_release none;
    return parse_pot_releasing(file, name, opt, none, reader);
}

int read_pot(height_grid& out, const std::string& name, const read_options& opt) {
    input_file file;
    if (file.open(name) != 0) throw fatal_error("Trouble opening POT file " + name + "\n");
    if (const int err = file.load()) throw fatal_error(system_message("Trouble reading POT file " + name, err));
    input_release release(file);
    out = parse_pot_releasing(file.bytes(), name, opt, release);
    return 0;
}
