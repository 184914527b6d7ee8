// SPDX-License-Identifier: MIT
// 16-bit heights in an uncompressed 24-bit Targa image: blue 0, green the
// low byte, red the high byte, top-left origin, no ID field or colour map.
#include "heightfield_internal.h"

#include "bytes.h"
#include "cell_codes.h"
#include "cell_convert.h"
#include "numbers.h"
#include "parallel.h"
#include "row_writer.h"
#include "sample_values.h"
#include "writers.h"

#include <cstdio>
#include <new>

namespace {

constexpr std::size_t header_size = 18;
constexpr std::uint32_t max_side = 65535;

std::string truncated_text(const std::string& name) {
    return "Read error, " + name + " file appears truncated.\n";
}

}  // namespace

namespace {

// parse_tga, giving back the input as the pixels are converted.
std::optional<height_grid> parse_tga_releasing(std::span<const std::uint8_t> file, const std::string& name,
                                               const read_options& opt, input_release& release) {
    const auto truncated = [&]() -> std::optional<height_grid> {
        if (!opt.quiet) throw fatal_error(truncated_text(name));
        opt.messages->err(truncated_text(name));
        return std::nullopt;
    };
    // Without a whole header there is nothing meaningful to report on.
    if (file.size() < header_size) return truncated();
    const std::uint8_t* head = file.data();
    const std::uint32_t width = load_le16(head + 12);
    const std::uint32_t height = load_le16(head + 14);
    check_cell_limit(width, height, opt.max_cells);
    const std::uint64_t bytes = grid_bytes(width, height);
    if (!opt.quiet) {
        opt.messages->err(string_printf("TGA image type %d PixelSize %d Descriptor %d\n", head[2], head[16], head[17]));
        opt.messages->err(string_printf("allocating %lu bytes for array\n", static_cast<unsigned long>(bytes)));
    }
    // The pixels follow the header whatever its ID and colour-map fields say;
    // a short file is caught before the grid is allocated.
    const std::uint64_t cells = std::uint64_t{width} * height;
    if (file.size() - header_size < cells * 3) return truncated();

    height_grid grid;
    try {
        grid = make_grid(width, height);
    } catch (const std::bad_alloc&) {
        throw memory_failure(string_printf("Could not allocate %lu bytes for array: out of memory\n",
                                        static_cast<unsigned long>(bytes)));
    }
    const std::uint8_t* pixels = file.data() + header_size;
    float* v = grid.values.data();
    parallel_chunks(
        static_cast<std::size_t>(cells), lookup_grain, release_chunk / 3,
        [&](std::size_t b, std::size_t e) {
            const std::uint8_t* p = pixels + b * 3;
            for (std::size_t i = b; i < e; ++i, p += 3) v[i] = tga_value(unsigned{p[2]} << 8 | p[1]);
        },
        [&](std::size_t done) { release.done_up_to(header_size + done * 3); });
    return grid;
}

}  // namespace

std::optional<height_grid> parse_tga(std::span<const std::uint8_t> file, const std::string& name,
                                     const read_options& opt) {
    input_release none;
    return parse_tga_releasing(file, name, opt, none);
}

int read_tga(height_grid& out, const std::string& name, const read_options& opt) {
    std::optional<height_grid> grid;
    input_file file;
    int err = file.open(name);
    if (err == 0) err = file.load();
    if (err != 0) throw input_failure("Trouble opening TGA file " + name + "\n", err, name);
    input_release release(file);
    grid = parse_tga_releasing(file.bytes(), name, opt, release);
    if (!grid) return 1;
    out = std::move(*grid);
    return 0;
}

int write_tga_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_bytes& fill) {
    // The 16-bit header fields cannot describe a larger side.
    if (width > max_side || height > max_side)
        throw shape_failure(string_printf("Cannot write TGA file %s: a %ux%u grid has a side over 65535\n",
                                        name.c_str(), width, height));
    output_file file;
    if (const int err = file.open(name, memory)) throw output_failure("Trouble opening TGA file " + name + "\n", err, name);

    std::uint8_t head[header_size] = {0, 0, 2};
    store_le16(head + 12, static_cast<std::uint16_t>(width));
    store_le16(head + 14, static_cast<std::uint16_t>(height));
    head[16] = 24;
    head[17] = 32;
    file.write(head, sizeof head);
    write_items(file, std::size_t{width} * height, 3, convert_grain, [&](std::size_t begin, std::size_t end, char* out) {
        fill(begin, end, reinterpret_cast<std::uint8_t*>(out));
    });
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_tga_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_tga_cells(grid.width, grid.height, name, memory,
                           [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                               for (std::size_t i = begin; i < end; ++i, out += 3) tga_code(v[i], out);
                           });
}

int write_tga(const height_grid& grid, const std::string& name) { return write_tga_to(grid, name, nullptr); }
