// SPDX-License-Identifier: MIT
#include "formats.h"

#include "bytes.h"
#include "gif.h"
#include "matlab.h"
#include "numbers.h"
#include "octave.h"
#include "parallel.h"
#include "pgm.h"
#include "png_codec.h"
#include "pot.h"
#include "r16.h"
#include "tga.h"
#include "messages.h"

#include <cstring>
#include <new>
#include <vector>

namespace heightfield {

// The cells hold no defined values yet, so the caller must write each one before it is read.
cell_block cell_block::uninitialized(std::size_t count) {
    cell_block b;
    // One byte for empty grids, as an allocation of zero bytes succeeds.
    void* p = allocate_for_writing(count * sizeof(float));
    if (!p) throw std::bad_alloc();
    b.cells_.reset(static_cast<float*>(p));
    b.count_ = count;
    return b;
}

// calloc's zero bytes read as 0.0f, so no loop over the cells is needed. An empty grid asks for
// one cell, because calloc may return null for a size of zero, which would be taken for lack of
// memory.
cell_block cell_block::zeroed(std::size_t count) {
    cell_block b;
    void* p = std::calloc(count == 0 ? 1 : count, sizeof(float));
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, count * sizeof(float));
    b.cells_.reset(static_cast<float*>(p));
    b.count_ = count;
    return b;
}

// Wraps cells that belong to the caller, marked as not owned. They must outlive this block and any
// block it is moved into; a copy gets cells of its own.
cell_block cell_block::borrowed(float* cells, std::size_t count) {
    cell_block b;
    b.cells_ = std::unique_ptr<float[], cell_block_deleter>(cells, cell_block_deleter{.owns = false});
    b.count_ = count;
    return b;
}

// Hands over cells the caller then owns, and leaves this block empty. Borrowed cells cannot be
// given away, so they are copied first; the copy is an owned block, which is why the call below
// goes only one level deep.
float* cell_block::release() {
    if (!cells_.get_deleter().owns) {
        cell_block copy(*this);
        *this = cell_block();
        return copy.release();
    }
    // Cleared along with the pointer, so the emptied block does not claim cells it no longer has.
    count_ = 0;
    return cells_.release();
}

cell_block::cell_block(const cell_block& other) {
    // A block without cells copies to one without cells. A block that has an allocation but a
    // count of 0 goes on and gets an allocation too.
    if (!other.cells_) return;
    // Always an owned block, also of a borrowed one.
    *this = uninitialized(other.count_);
    if (count_ > 0) std::memcpy(cells_.get(), other.cells_.get(), count_ * sizeof(float));
}

// The copy is complete before this block changes, so if memory runs out the old cells are still in
// place. Self-assignment returns early and saves copying all the cells.
cell_block& cell_block::operator=(const cell_block& other) {
    if (this != &other) {
        cell_block copy(other);
        *this = std::move(copy);
    }
    return *this;
}

height_grid make_grid(std::uint32_t width, std::uint32_t height, cell_fill fill) {
    height_grid g;
    // Widened before multiplying, since two 32-bit sides can overflow 32 bits: 65536 x 65536 is
    // 2^32, which would wrap to 0.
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
    throw fatal_error(message(msg::cell_limit, static_cast<unsigned long long>(width),
                              static_cast<unsigned long long>(height), static_cast<unsigned long long>(*max_cells)),
                      heightfield::error_kind::limit);
}

namespace {

// Fixes the variable name to topo, so that the function has the signature the table's write field
// takes; the Matlab one below does the same.
int write_octave_topo(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    return write_octave_to(grid, name, "topo", memory);
}

int write_matlab_topo(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    return write_matlab_to(grid, name, "topo", memory);
}

// Every format once, in the order readable_formats() and
// writable_formats() list them.
constexpr format_ops formats[] = {
    {.format = FORMAT_PGM, .extension = ".pgm", .open = open_pgm, .describe = describe_pgm_input,
     .opening_line = std::nullopt, .by_content = true, .writing_line = "Writing PGM ascii...\n",
     .write = write_pgm_ascii_to, .size = {32, 4, 1}, .code_bytes = 0, .encode = encode_pgm_ascii,
     .write_cells = write_pgm_ascii_cells},
    {.format = FORMAT_PG8, .extension = ".pg8", .open = open_pgm, .describe = describe_pgm_input,
     .opening_line = std::nullopt, .by_content = true, .writing_line = "Writing PGM binary...\n",
     .write = write_pgm_binary_to, .size = {32, 1, 0}, .code_bytes = 1, .encode = encode_pgm_binary,
     .write_cells = write_pgm_binary_cells},
    {.format = FORMAT_OCT, .extension = ".oct", .open = nullptr, .describe = nullptr, .opening_line = std::nullopt,
     .by_content = true, .writing_line = "Writing Octave file...\n", .write = write_octave_topo, .size = {96, 13, 1},
     .code_bytes = 0, .encode = nullptr, .write_cells = nullptr},
    {.format = FORMAT_MAT, .extension = ".mat", .open = open_matlab, .describe = describe_matlab_input,
     .opening_line = msg::matlab_opening, .by_content = true, .writing_line = "Writing Matlab file...\n",
     .write = write_matlab_topo, .size = {25, 4, 0}, .code_bytes = 0, .encode = nullptr, .write_cells = nullptr},
    {.format = FORMAT_GIF, .extension = ".gif", .open = open_gif, .describe = describe_gif_input,
     .opening_line = std::nullopt, .by_content = true, .writing_line = "Writing GIF file...\n", .write = write_gif_to,
     .size = {}, .code_bytes = 1, .encode = encode_gif, .write_cells = write_gif_cells},
    {.format = FORMAT_POT, .extension = ".pot", .open = open_pot, .describe = describe_pot_input,
     .opening_line = std::nullopt, .by_content = false, .writing_line = "Writing POT file...\n", .write = write_pot_to,
     .size = {}, .code_bytes = 2, .encode = encode_pot, .write_cells = write_pot_cells},
    {.format = FORMAT_TGA, .extension = ".tga", .open = open_tga, .describe = describe_tga_input,
     .opening_line = std::nullopt, .by_content = false, .writing_line = "Writing TGA file...\n", .write = write_tga_to,
     .size = {18, 3, 0}, .code_bytes = 3, .encode = encode_tga, .write_cells = write_tga_cells},
    {.format = FORMAT_PNG, .extension = ".png", .open = open_png, .describe = describe_png_input,
     .opening_line = std::nullopt, .by_content = true, .writing_line = "Writing PNG file...\n", .write = write_png_to,
     .size = {64, 1, 0}, .code_bytes = 2, .encode = encode_png, .write_cells = write_png_cells},
    {.format = FORMAT_R16, .extension = ".r16", .open = open_r16, .describe = describe_r16_input,
     .opening_line = std::nullopt, .by_content = false, .writing_line = "Writing R16 file...\n", .write = write_r16_to,
     .size = {0, 2, 0}, .code_bytes = 2, .encode = encode_r16, .write_cells = write_r16_cells},
};

// Collects the extensions, without their dot, of the rows that pass the test. The result keeps the
// table's order.
std::vector<std::string> letters_where(bool (*has)(const format_ops&)) {
    std::vector<std::string> letters;
    for (const auto& row : formats)
        if (has(row)) letters.emplace_back(row.extension.substr(1));
    return letters;
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run. A code that has
// no row gives null, which callers must check.
const format_ops* find_format(file_format format) {
    for (const auto& row : formats)
        if (row.format == format) return &row;
    return nullptr;
}

std::optional<file_format> format_from_extension(std::string_view name) {
    // Each extension in the table is a dot and three characters. A shorter name must leave here,
    // as size() - 4 would wrap around. The comparison is exact, so .GIF is not recognised.
    if (name.size() < 4) return std::nullopt;
    const std::string_view ending = name.substr(name.size() - 4);
    for (const auto& row : formats)
        if (ending == row.extension) return row.format;
    return std::nullopt;
}

std::string_view extension_of(file_format format) {
    const format_ops* row = find_format(format);
    return row ? row->extension : std::string_view();
}

std::string format_letters(file_format format) {
    const std::string_view extension = extension_of(format);
    if (extension.empty()) return "unknown";
    std::string letters(extension.substr(1));
    // Only a to z are changed, without regard to locale; the digit in pg8 stays, giving PG8.
    for (char& c : letters)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return letters;
}

namespace heightfield {

bool has_reader(file_format format) {
    const format_ops* row = find_format(format);
    // Tests describe rather than open, since both ways of reading end in a described input. The
    // Octave row has neither, so that format can be written but not read.
    return row && row->describe;
}

bool read_by_name(file_format format) {
    const format_ops* row = find_format(format);
    // True for the rows whose content is not used to recognise them: POT, TGA and R16.
    return row && row->describe && !row->by_content;
}

bool has_writer(file_format format) {
    const format_ops* row = find_format(format);
    return row && row->write;
}

std::vector<std::string> readable_formats() {
    return letters_where([](const format_ops& row) { return row.describe != nullptr; });
}
std::vector<std::string> writable_formats() {
    return letters_where([](const format_ops& row) { return row.write != nullptr; });
}

}  // namespace heightfield

file_format format_from_signature(std::span<const std::uint8_t> bytes) {
    // Both signature bytes are read below, so shorter input is refused here, whatever format it
    // was meant to be.
    if (bytes.size() < 2) throw fatal_error(system_message(message_format(msg::pgm_read), 0));
    if (bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '2')) return FORMAT_PGM;
    // No Matlab file the reader takes begins so: its type code would end
    // in a digit other than 0.
    if (bytes[0] == 0x89 && bytes[1] == 'P') return FORMAT_PNG;
    // Matlab is the fallback: bytes that match no signature go to its reader, so refusing unknown
    // content is left to that reader.
    return bytes[0] == 'G' && bytes[1] == 'I' ? FORMAT_GIF : FORMAT_MAT;
}

reader_ptr describe_by_content(input_source in, const std::string& name, const read_options& opt, bool named) {
    // Dereferenced without a check because format_from_signature returns only PGM, PNG, GIF or
    // MAT, and each has a row with a describe function. A new signature needs such a row too. The
    // bytes are examined before in is moved from.
    const format_ops& row = *find_format(format_from_signature(in.bytes));
    if (named && row.opening_line) opt.messages->out(message(*row.opening_line, name.c_str()));
    return row.describe(std::move(in), name, opt);
}

reader_ptr open_input(const std::string& name, file_format format, const read_options& opt) {
    const format_ops* row = find_format(format);
    // For a format read by content the code is only a hint: asking for PNG with a GIF file still
    // gives the GIF reader. Unknown codes and Octave take that way too, so Octave's null open is
    // never called.
    if (row && !row->by_content) return row->open(name, opt);
    return describe_by_content(load_pgm_input(name), name, opt, true);
}

int read_by_signature(height_grid& out, const std::string& name, const read_options& opt) {
    // FORMAT_PGM serves here as a format read by content, so the file's first bytes make the
    // choice.
    return read_heightfield(out, name, FORMAT_PGM, opt);
}

int read_heightfield(height_grid& out, const std::string& name, file_format format, const read_options& opt) {
    const reader_ptr reader = open_input(name, format, opt);
    if (!reader) return 1;
    // Assigned only once grid() has returned, so out keeps its old content if there is no reader
    // or reading throws.
    out = reader->grid();
    return 0;
}

std::string_view writing_line(file_format format) {
    const format_ops* row = find_format(format);
    return row ? row->writing_line : std::string_view();
}

int write_heightfield(const height_grid& grid, const std::string& name, file_format format,
                      const write_options& opt) {
    // Unknown codes have no writer, and no line.
    const format_ops* row = find_format(format);
    if (!row || !row->write) return 1;
    // Sent before the write starts, so the line appears even if writing then fails.
    opt.messages->out(row->writing_line);
    return row->write(grid, name, opt.memory);
}

int read_heightfield_file(height_grid& out, const std::string& name, const read_options& opt) {
    const auto format = format_from_extension(name);
    if (!format) opt.messages->err(message(msg::unknown_extension_warning, name.c_str()));
    // An unknown ending only warns, since the content can still tell the format.
    return read_heightfield(out, name, format.value_or(FORMAT_PGM), opt);
}

int write_heightfield_file(const height_grid& grid, const std::string& name, const write_options& opt) {
    const auto format = format_from_extension(name);
    // Unlike reading, there is no content to fall back on, so an unknown ending is an error and
    // nothing is written.
    if (!format) {
        // A name shorter than four characters shows whole as its ending.
        const std::string ending = name.size() < 4 ? name : name.substr(name.size() - 4);
        throw usage_failure(message(msg::unknown_extension_ending, name.c_str(), ending.c_str()));
    }
    return write_heightfield(grid, name, *format, opt);
}

void dump_heightfield(const height_grid& grid, heightfield::message_sink& messages) {
    messages.out(message(msg::dump_header, grid.width, grid.height));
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
            // The separating space goes into the buffer ahead of the number, so both are appended
            // in one step. A row reads as its index, a colon, then each value after a space.
            number[0] = ' ';
            end = format_fixed2(number + 1, grid.at(x, y));
            lines.insert(lines.end(), number, end);
        }
        lines.push_back('\n');
        // Checked only at the end of a row, so a batch never splits a line but can exceed 65536
        // characters by up to one row. clear() keeps the capacity for the next batch.
        if (lines.size() >= batch) {
            messages.out({lines.data(), lines.size()});
            lines.clear();
        }
    }
    // Sends the rows left over since the last full batch; a grid without rows sends only the
    // header.
    if (!lines.empty()) messages.out({lines.data(), lines.size()});
}
