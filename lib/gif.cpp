// SPDX-License-Identifier: MIT
#include "gif.h"

#include "bytes.h"
#include "messages.h"
#include "numbers.h"
#include "parallel.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

// Turns heights into one-byte GIF palette indices and back. On the way out, write_gif_to wraps a
// grid as a cell filler, and write_gif_cells checks the sides and hands the filler to the encoder
// by ranges of rows. On the way in, a decoded picture either keeps its indices as a byte sample
// image or becomes a float grid through one shared table of i / 255, built on first use.
const float* gif_heights() {
    static const auto table = [] {
        std::array<float, gif_value_table_size> t{};
        // Divided in double and rounded once to float: index 51 gives 0.2f and 255 gives exactly
        // 1.
        for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<float>(static_cast<double>(i) / 255.0);
        return t;
    }();
    return table.data();
}

// The GIF header stores each side in 16 bits.
void check_gif_size(std::uint32_t width, std::uint32_t height, const std::string& name) {
    constexpr std::uint32_t max_side = 65535;
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        throw shape_failure(message(msg::gif_too_large, name.c_str(), width, height));
}

// Does not check the sides itself: write_gif_cells calls check_gif_size first. `kind` only words
// the error messages.
void write_heightfield_gif(std::uint32_t width, std::uint32_t height, const std::string& name, const char* kind,
                           std::vector<std::uint8_t>* memory, const gif_row_filler& fill) {
    std::unique_ptr<gif_encoder> encoder;
    try {
        // Built before the output is opened, so running out of memory here leaves an existing file
        // of that name untouched.
        encoder = std::make_unique<gif_encoder>(width, height);
    } catch (const std::bad_alloc&) {
        throw memory_failure(message(msg::gif_encoder_allocation, width, height, kind, name.c_str()));
    }
    output_file file;
    if (const int err = file.open(name, memory))
        throw output_failure(system_message(message(msg::gif_open_output, kind, name.c_str()), err), err, name);
    encoder->write(file, heightfield_palette, fill);
    if (const int err = file.close()) throw_write_error(name, err);
}

// The unnamed last parameter is there to fit format_ops::encode; each cell takes one byte, so
// callers may pass null for it.
void encode_gif(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t*) {
    for (std::size_t k = 0; k < n; ++k) bytes[k] = gif_index_of(heights[k]);
}

int write_gif_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill) {
    check_gif_size(width, height, name);
    // Rows become cell numbers: at width 300, rows 2 to 4 are cells 600 to 1200.
    write_heightfield_gif(width, height, name, "GIF", memory, [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
        fill.bytes(std::size_t{y0} * width, std::size_t{y1} * width, out);
    });
    return 0;
}

int write_gif_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_gif_cells(grid.width, grid.height, name, memory,
                           {.bytes = [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                               encode_gif(v + begin, end - begin, out, nullptr);
                           },
                            .p2 = {}});
}

int write_gif(const height_grid& grid, const std::string& name) { return write_gif_to(grid, name, nullptr); }

// Gives nullopt both when the picture offers no indices and when the block cannot be allocated.
// The block is sized by the picture's own width, while the image reports the `width` argument.
std::optional<sample_image> indices_as_samples(const gif_picture& picture, std::uint32_t width, sample_layout layout,
                                               sample_rule rule) {
    if (!picture.indices) return std::nullopt;
    const std::size_t count = std::size_t{picture.width} * picture.height;
    // A count of 0 asks calloc for 1 byte, since calloc(0) may return null and would pass for a
    // failed allocation.
    void* block = picture.zeroed ? std::calloc(count == 0 ? 1 : count, 1) : allocate_for_writing(count);
    if (!block) return std::nullopt;
    sample_image image;
    image.width = width;
    image.height = picture.height;
    // The image owns the block before indices() runs, so an exception there still frees it.
    image.decoded.reset(static_cast<std::uint8_t*>(block));
    picture.indices(image.decoded.get());
    image.layout = layout;
    image.value_rule = rule;
    image.data = image.decoded.get();
    return image;
}

namespace {

// The checks of a picture before its grid or its samples are allocated.
void check_gif_picture(const std::optional<gif_picture>& picture, const std::string& name, const read_options& opt) {
    if (!picture) throw fatal_error(message(msg::gif_no_picture, name.c_str()));
    check_cell_limit(picture->width, picture->height, opt.max_cells);
}

// Expects a picture that check_gif_picture has passed. The try covers decoding as well as the
// grid's allocation, so a bad_alloc from either gives the same message.
height_grid heights_of(const gif_picture& picture) {
    try {
        height_grid grid =
            make_grid(picture.width, picture.height, picture.zeroed ? cell_fill::zeroed : cell_fill::uninitialized);
        picture.values(gif_heights(), grid.values.data());
        return grid;
    } catch (const std::bad_alloc&) {
        throw memory_failure(message(msg::gif_allocation,
                                           static_cast<unsigned long>(grid_bytes(picture.width, picture.height))));
    }
}

// Samples index the table unchecked, so each must be a valid palette index, 0 to 255.
void gif_values(const unsigned* samples, std::size_t count, float* heights, double) {
    const float* table = gif_heights();
    for (std::size_t k = 0; k < count; ++k) heights[k] = table[samples[k]];
}

// What picture_reader needs to know about GIF; width_of returns its argument because one index is
// one cell.
struct gif_rule {
    static constexpr sample_layout layout = sample_layout::bytes;
    static constexpr msg open_failed = msg::gif_open;
    static constexpr msg read_failed = msg::gif_read;
    static void check(const std::optional<gif_picture>& p, const std::string& name, const read_options& opt) {
        check_gif_picture(p, name, opt);
    }
    static std::uint32_t width_of(std::uint32_t picture_width) { return picture_width; }
    static constexpr sample_rule values = gif_values;
    static height_grid heights(const gif_picture& p) { return heights_of(p); }
};

using gif_reader = picture_reader<gif_rule>;

}  // namespace

height_grid gif_grid_from(const std::optional<gif_picture>& picture, const std::string& name,
                          const read_options& opt) {
    check_gif_picture(picture, name, opt);
    return heights_of(*picture);
}

reader_ptr describe_gif_input(input_source in, const std::string& name, const read_options& opt) {
    return std::make_unique<gif_reader>(std::move(in), name, opt);
}

reader_ptr open_gif(const std::string& name, const read_options& opt) { return gif_reader::open(name, opt); }

// The null file marks the bytes as borrowed: they must stay valid until the grid is returned.
height_grid parse_gif(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return gif_reader({nullptr, file}, name, opt).grid();
}

// Failures arrive as exceptions, and `out` is assigned only once the whole grid has been read.
int read_gif(height_grid& out, const std::string& name, const read_options& opt) {
    out = open_gif(name, opt)->grid();
    return 0;
}
