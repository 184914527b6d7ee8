// SPDX-License-Identifier: MIT
// 16-bit heights in an uncompressed 24-bit Targa image: blue 0, green the
// low byte, red the high byte, top-left origin, no ID field or colour map.
#include "tga.h"

#include "bytes.h"
#include "numbers.h"
#include "parallel.h"
#include "row_writer.h"
#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Converts between height grids and Targa images, storing each height as a 16-bit code in the red
// and green bytes of a pixel. Reading goes through a reader that first checks the header and the
// file length, then either hands out the raw pixels as a sample image or decodes them into a grid.
// The file and memory entry points share that reader and differ in who owns the bytes. Writing
// puts out a header and then lets a callback fill ranges of pixels.
constexpr std::size_t header_size = tga_header_size;
constexpr std::uint32_t max_side = 65535;

std::string truncated_text(const std::string& name) { return message(msg::tga_truncated, name.c_str()); }

}  // namespace

namespace {

// Applies the same tga_value conversion as the reader's grid(), so both routes agree on a code's
// height. The unnamed double is ignored.
void tga_values(const unsigned* samples, std::size_t count, float* heights, double) {
    for (std::size_t k = 0; k < count; ++k) heights[k] = tga_value(samples[k]);
}

}  // namespace

// Takes the file size apart from head, so the first header_size bytes are enough to check a whole
// file. Pixel bytes are counted in 64 bits because 65535 x 65535 x 3 exceeds 32 bits; extra bytes
// after the pixels are accepted. A truncated file throws, or with opt.quiet set is reported
// through opt.messages and gives false.
bool describe_tga_header(std::span<const std::uint8_t> head, std::uint64_t file_size, const std::string& name,
                         const read_options& opt, std::uint32_t& width, std::uint32_t& height) {
    const auto truncated = [&] {
        if (!opt.quiet) throw fatal_error(truncated_text(name));
        opt.messages->err(truncated_text(name));
        return false;
    };
    // Without a whole header there is nothing meaningful to report on.
    if (file_size < header_size || head.size() < header_size) return truncated();
    width = load_le16(head.data() + 12);
    height = load_le16(head.data() + 14);
    check_cell_limit(width, height, opt.max_cells);
    if (!opt.quiet) {
        opt.messages->err(message(msg::tga_header, head[2], head[16], head[17]));
        opt.messages->err(message(msg::allocating, static_cast<unsigned long>(grid_bytes(width, height))));
    }
    // A short file is caught before the grid is allocated.
    if (file_size - header_size < std::uint64_t{width} * height * 3) return truncated();
    return true;
}

sample_image tga_image(std::uint32_t width, std::uint32_t height) {
    sample_image image;
    image.width = width;
    image.height = height;
    image.layout = sample_layout::pixels24;
    image.value_rule = tga_values;
    return image;
}

namespace {

// The pixels follow the header whatever its ID and colour-map fields say.
class tga_reader final : public input_reader {
public:
    using input_reader::input_reader;

    // Must succeed before samples() or grid() is called: it sets the sides they use and
    // establishes that the pixel bytes exist. The min keeps first() within a file shorter than a
    // header.
    bool describe(const std::string& name, const read_options& opt) {
        const std::span<const std::uint8_t> file = bytes();
        return describe_tga_header(file.first(std::min(file.size(), header_size)), file.size(), name, opt, width_,
                                   height_);
    }

    // The image receives the file together with the pointer, because data points into that file's
    // bytes.
    std::optional<sample_image> samples() override {
        sample_image image = tga_image(width_, height_);
        image.data = bytes().data() + header_size;
        image.file = take_file();
        return image;
    }

    height_grid grid() override {
        height_grid grid;
        try {
            grid = make_grid(width_, height_);
        } catch (const std::bad_alloc&) {
            throw memory_failure(message(msg::tga_allocation, static_cast<unsigned long>(grid_bytes(width_, height_))));
        }
        input_release release = releaser();
        const std::uint8_t* pixels = bytes().data() + header_size;
        float* v = grid.values.data();
        // The chunk limit is divided by 3 to turn bytes into cells, and the progress callback
        // turns cells back into a file offset: 1000 cells done means header_size + 3000.
        parallel_chunks(
            static_cast<std::size_t>(cells()), lookup_grain, release_chunk / 3,
            [&](std::size_t b, std::size_t e) {
                // Each range finds its own first pixel, so ranges do not depend on one another.
                // Bytes 0x00, 0x34, 0x12 give the code 0x1234, or 4660.
                const std::uint8_t* p = pixels + b * 3;
                for (std::size_t i = b; i < e; ++i, p += 3) v[i] = tga_value(unsigned{p[2]} << 8 | p[1]);
            },
            [&](std::size_t done) { release.done_up_to(header_size + done * 3); });
        return grid;
    }

private:
    std::uint64_t cells() const { return std::uint64_t{width_} * height_; }
};

}  // namespace

reader_ptr describe_tga_input(input_source in, const std::string& name, const read_options& opt) {
    auto reader = std::make_unique<tga_reader>(std::move(in));
    if (!reader->describe(name, opt)) return nullptr;
    return reader;
}

reader_ptr open_tga(const std::string& name, const read_options& opt) {
    auto file = std::make_unique<input_file>();
    int err = file->open(name);
    if (err == 0) err = file->load();
    if (err != 0) throw input_failure(message(msg::tga_open, name.c_str()), err, name);
    // The span is taken before file is moved from, as the pointer is null afterwards. Moving the
    // pointer leaves the input_file object in place.
    const std::span<const std::uint8_t> bytes = file->bytes();
    return describe_tga_input({std::move(file), bytes}, name, opt);
}

// No file owner is passed, so the caller's bytes must stay valid until this returns; the grid
// holds decoded heights of its own.
std::optional<height_grid> parse_tga(std::span<const std::uint8_t> file, const std::string& name,
                                     const read_options& opt) {
    const reader_ptr reader = describe_tga_input({nullptr, file}, name, opt);
    if (!reader) return std::nullopt;
    return reader->grid();
}

int read_tga(height_grid& out, const std::string& name, const read_options& opt) {
    const reader_ptr reader = open_tga(name, opt);
    if (!reader) return 1;
    out = reader->grid();
    return 0;
}

void encode_tga(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t*) {
    for (std::size_t k = 0; k < n; ++k) tga_code(heights[k], bytes + 3 * k);
}

// The side check comes before the open, so an oversized grid fails without touching the output.
int write_tga_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fills) {
    const cell_bytes& fill = fills.bytes;
    // The 16-bit header fields cannot describe a larger side.
    if (width > max_side || height > max_side)
        throw shape_failure(message(msg::tga_too_large, name.c_str(), width, height));
    output_file file;
    if (const int err = file.open(name, memory)) throw output_failure(message(msg::tga_open, name.c_str()), err, name);

    std::uint8_t head[header_size] = {0, 0, 2};
    // Sides are stored low byte first: a width of 300 is 0x012C and becomes 0x2C, 0x01.
    store_le16(head + 12, static_cast<std::uint16_t>(width));
    store_le16(head + 14, static_cast<std::uint16_t>(height));
    head[16] = 24;
    head[17] = 32;
    file.write(head, sizeof head);
    // The callback writes 3 * (end - begin) bytes starting at out itself, not at an offset of 3 *
    // begin.
    write_items(file, std::size_t{width} * height, 3, convert_grain, [&](std::size_t begin, std::size_t end, char* out) {
        fill(begin, end, reinterpret_cast<std::uint8_t*>(out));
    });
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_tga_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_tga_cells(grid.width, grid.height, name, memory,
                           {.bytes = [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                               encode_tga(v + begin, end - begin, out, nullptr);
                           }, .p2 = {}});
}

int write_tga(const height_grid& grid, const std::string& name) { return write_tga_to(grid, name, nullptr); }
