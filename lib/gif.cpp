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
#include <array>
#include <new>
#include <optional>

namespace {

// The GIF header stores each side in 16 bits.
constexpr std::uint32_t max_side = 65535;

void check_gif_size(std::uint32_t width, std::uint32_t height, const std::string& name) {
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        throw fatal_error(string_printf("Cannot write GIF file %s: a %ux%u grid does not fit "
                                        "(each side must be 1 to 65535)\n",
                                        name.c_str(), width, height));
}

}  // namespace

int write_gif_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_gif_size(width, height, name);
    write_heightfield_gif(width, height, name, "GIF", memory, [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
        const float* v = grid.values.data() + std::size_t{y0} * width;
        const std::size_t cells = std::size_t{y1 - y0} * width;
        for (std::size_t i = 0; i < cells; ++i) out[i] = gif_index_of(v[i]);
    });
    return 0;
}

int write_gif_with_gd(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const std::uint32_t width = grid.width;
    const std::uint32_t height = grid.height;
    check_gif_size(width, height, name);
    const gd_image im = make_heightfield_image(static_cast<int>(width), static_cast<int>(height));
    if (!im)
        throw fatal_error(
            string_printf("Could not allocate a %ux%u image for GIF file %s\n", width, height, name.c_str()));
    unsigned char** pixels = im->pixels;
    parallel_for(height, std::max<std::size_t>(1, convert_grain / width), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const float* v = grid.values.data() + y * width;
            unsigned char* row = pixels[y];
            // Truncation toward zero, then the low eight bits: 1.5 gives
            // 382, index 126; -0.5 gives -127, index 129.
            for (std::uint32_t x = 0; x < width; ++x) row[x] = gif_index_of(v[x]);
        }
    });
    write_gif_image(im.get(), name, "GIF", memory);
    return 0;
}

int write_gif(const height_grid& grid, const std::string& name) { return write_gif_to(grid, name, nullptr); }

namespace {

// parse_gif, giving back the input once gd has decoded it.
height_grid parse_gif_releasing(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt,
                                input_release& release, gif_reader reader = gif_reader::ours_or_gd) {
    // Our own decoder where it knows the file, gd for every other one.
    const std::optional<gif_plan> plan =
        reader == gif_reader::ours_or_gd ? plan_gif_decode(file) : std::optional<gif_plan>();
    gd_image im;
    if (!plan) {
        std::string why;
        im = decode_gif_image(file, &why);
        if (!im) throw fatal_error("Could not decode GIF file " + name + (why.empty() ? "" : ": " + why) + ".\n");
        release.done_up_to(file.size());
    }
    const auto width = plan ? plan->width : static_cast<std::uint32_t>(gdImageSX(im.get()));
    const auto height = plan ? plan->height : static_cast<std::uint32_t>(gdImageSY(im.get()));
    check_cell_limit(width, height, opt.max_cells);
    const std::uint64_t bytes = grid_bytes(width, height);
    height_grid grid;
    try {
        grid = make_grid(width, height);
    } catch (const std::bad_alloc&) {
        throw fatal_error(
            string_printf("Could not allocate %lu bytes for image.\n", static_cast<unsigned long>(bytes)));
    }
    if (plan) {
        decode_gif_heights(*plan, grid.values.data());
        release.done_up_to(file.size());
        return grid;
    }
    std::array<float, 256> height_of{};
    for (std::size_t i = 0; i < height_of.size(); ++i)
        height_of[i] = static_cast<float>(static_cast<double>(i) / 255.0);
    unsigned char* const* pixels = im->pixels;
    parallel_for(height, std::max<std::size_t>(1, lookup_grain / width), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            float* v = grid.values.data() + y * width;
            const unsigned char* row = pixels[y];
            for (std::uint32_t x = 0; x < width; ++x) v[x] = height_of[row[x]];
        }
    });
    return grid;
}

}  // namespace

height_grid parse_gif(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    input_release none;
    return parse_gif_releasing(file, name, opt, none);
}

height_grid parse_gif_with(std::span<const std::uint8_t> file, const std::string& name, gif_reader reader) {
    input_release none;
    return parse_gif_releasing(file, name, {}, none, reader);
}

int read_gif(height_grid& out, const std::string& name, const read_options& opt) {
    input_file file;
    if (file.open(name) != 0) throw fatal_error("Could not open " + name + ".\n");
    if (const int err = file.load()) throw fatal_error(system_message("Could not read GIF file " + name, err));
    input_release release(file);
    out = parse_gif_releasing(file.bytes(), name, opt, release);
    return 0;
}
