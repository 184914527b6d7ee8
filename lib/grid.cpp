// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"

#include "bytes.h"
#include "numbers.h"
#include "parallel.h"
#include "writers.h"

#include <cstring>
#include <new>
#include <vector>

namespace heightfield {

cell_block cell_block::uninitialized(std::size_t count) {
    cell_block b;
    // One byte for empty grids, as an allocation of zero bytes succeeds.
    void* p = allocate_for_writing(count * sizeof(float));
    if (!p) throw std::bad_alloc();
    b.cells_.reset(static_cast<float*>(p));
    b.count_ = count;
    return b;
}

cell_block cell_block::zeroed(std::size_t count) {
    cell_block b;
    void* p = std::calloc(count == 0 ? 1 : count, sizeof(float));
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, count * sizeof(float));
    b.cells_.reset(static_cast<float*>(p));
    b.count_ = count;
    return b;
}

cell_block cell_block::borrowed(float* cells, std::size_t count) {
    cell_block b;
    b.cells_ = std::unique_ptr<float[], cell_block_deleter>(cells, cell_block_deleter{.owns = false});
    b.count_ = count;
    return b;
}

float* cell_block::release() {
    if (!cells_.get_deleter().owns) {
        cell_block copy(*this);
        *this = cell_block();
        return copy.release();
    }
    count_ = 0;
    return cells_.release();
}

cell_block::cell_block(const cell_block& other) {
    if (!other.cells_) return;
    // Always an owned block, also of a borrowed one.
    *this = uninitialized(other.count_);
    if (count_ > 0) std::memcpy(cells_.get(), other.cells_.get(), count_ * sizeof(float));
}

cell_block& cell_block::operator=(const cell_block& other) {
    if (this != &other) {
        cell_block copy(other);
        *this = std::move(copy);
    }
    return *this;
}

height_grid make_grid(std::uint32_t width, std::uint32_t height, cell_fill fill) {
    height_grid g;
    const std::size_t count = std::size_t{width} * height;
    g.values = fill == cell_fill::zeroed ? cell_block::zeroed(count) : cell_block::uninitialized(count);
    g.width = width;
    g.height = height;
    return g;
}

}  // namespace heightfield

void check_cell_limit(std::uint64_t width, std::uint64_t height, std::optional<std::uint64_t> max_cells) {
    // A join's sides may pass 32 bits, so the product is compared by
    // division rather than formed.
    if (!max_cells || width == 0 || height <= *max_cells / width) return;
    throw fatal_error(string_printf("Error: the grid of %llu x %llu cells is above the limit of %llu cells\n",
                                    static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                                    static_cast<unsigned long long>(*max_cells)),
                      heightfield::error_kind::limit);
}

namespace {

struct format_entry {
    file_format format;
    std::string_view extension;
    bool readable;
    bool writable;
};

// Every format once, in the order readable_formats() and
// writable_formats() list them.
constexpr format_entry formats[] = {
    {FORMAT_PGM, ".pgm", true, true}, {FORMAT_PG8, ".pg8", true, true}, {FORMAT_OCT, ".oct", false, true},
    {FORMAT_MAT, ".mat", true, true}, {FORMAT_GIF, ".gif", true, true}, {FORMAT_POT, ".pot", true, true},
    {FORMAT_TGA, ".tga", true, true}, {FORMAT_PNG, ".png", false, false},
};

const format_entry* entry_of(file_format format) {
    for (const auto& entry : formats)
        if (entry.format == format) return &entry;
    return nullptr;
}

std::vector<std::string> letters_where(bool format_entry::*has) {
    std::vector<std::string> letters;
    for (const auto& entry : formats)
        if (entry.*has) letters.emplace_back(entry.extension.substr(1));
    return letters;
}

}  // namespace

std::optional<file_format> format_from_extension(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    const std::string_view ending = name.substr(name.size() - 4);
    for (const auto& entry : formats)
        if (ending == entry.extension) return entry.format;
    return std::nullopt;
}

std::string_view extension_of(file_format format) {
    const format_entry* entry = entry_of(format);
    return entry ? entry->extension : std::string_view();
}

namespace heightfield {

bool has_reader(file_format format) {
    const format_entry* entry = entry_of(format);
    return entry && entry->readable;
}

bool has_writer(file_format format) {
    const format_entry* entry = entry_of(format);
    return entry && entry->writable;
}

std::vector<std::string> readable_formats() { return letters_where(&format_entry::readable); }
std::vector<std::string> writable_formats() { return letters_where(&format_entry::writable); }

}  // namespace heightfield

int read_heightfield(height_grid& out, const std::string& name, file_format format,
                     const read_options& opt) {
    switch (format) {
    case FORMAT_POT: return read_pot(out, name, opt);
    case FORMAT_TGA: return read_tga(out, name, opt);
    default: return read_by_signature(out, name, opt);
    }
}

std::string_view writing_line(file_format format) {
    switch (format) {
    case FORMAT_PGM: return "Writing PGM ascii...\n";
    case FORMAT_TGA: return "Writing TGA file...\n";
    case FORMAT_PG8: return "Writing PGM binary...\n";
    case FORMAT_OCT: return "Writing Octave file...\n";
    case FORMAT_MAT: return "Writing Matlab file...\n";
    case FORMAT_GIF: return "Writing GIF file...\n";
    case FORMAT_POT: return "Writing POT file...\n";
    default: return {};
    }
}

int write_heightfield(const height_grid& grid, const std::string& name, file_format format,
                      const write_options& opt) {
    // ".png" and unknown codes have no writer, and no line.
    if (!heightfield::has_writer(format)) return 1;
    opt.messages->out(writing_line(format));
    switch (format) {
    case FORMAT_PGM: return write_pgm_ascii_to(grid, name, opt.memory);
    case FORMAT_TGA: return write_tga_to(grid, name, opt.memory);
    case FORMAT_PG8: return write_pgm_binary_to(grid, name, opt.memory);
    case FORMAT_OCT: return write_octave_to(grid, name, "topo", opt.memory);
    case FORMAT_MAT: return write_matlab_to(grid, name, "topo", opt.memory);
    case FORMAT_GIF: return write_gif_to(grid, name, opt.memory);
    case FORMAT_POT: return write_pot_to(grid, name, opt.memory);
    default: return 1;
    }
}

int read_heightfield_file(height_grid& out, const std::string& name, const read_options& opt) {
    const auto format = format_from_extension(name);
    if (!format) opt.messages->err("Warning: " + name + " has a missing or unknown file extension\n");
    return read_heightfield(out, name, format.value_or(FORMAT_PGM), opt);
}

int write_heightfield_file(const height_grid& grid, const std::string& name, const write_options& opt) {
    const auto format = format_from_extension(name);
    if (!format) {
        // A name shorter than four characters shows whole as its ending.
        const std::string ending = name.size() < 4 ? name : name.substr(name.size() - 4);
        throw usage_failure("Error: " + name + " has a missing or unknown file extension " + ending + "\n");
    }
    return write_heightfield(grid, name, *format, opt);
}

void dump_heightfield(const height_grid& grid, heightfield::message_sink& messages) {
    messages.out(string_printf("Heightfield array: %ux%u\n", grid.width, grid.height));
    // Whole lines go out a batch at a time: a tall grid of one column is
    // millions of short lines.
    constexpr std::size_t batch = std::size_t{64} << 10;
    std::vector<char> lines;
    for (std::uint32_t y = 0; y < grid.height; ++y) {
        char number[max_format_chars];
        char* end = format_int(number, y);
        lines.insert(lines.end(), number, end);
        lines.push_back(':');
        for (std::uint32_t x = 0; x < grid.width; ++x) {
            number[0] = ' ';
            end = format_fixed2(number + 1, grid.at(x, y));
            lines.insert(lines.end(), number, end);
        }
        lines.push_back('\n');
        if (lines.size() >= batch) {
            messages.out({lines.data(), lines.size()});
            lines.clear();
        }
    }
    if (!lines.empty()) messages.out({lines.data(), lines.size()});
}
