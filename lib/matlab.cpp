// SPDX-License-Identifier: MIT
// Matlab level 4 MAT-files: a 20-byte header of five little-endian int32
// (type, mrows, ncols, imagf, namlen), the name, then the real part column
// by column. The grid is row-major, so both directions transpose.
#include "matlab.h"

#include "bytes.h"
#include "numbers.h"
#include "parallel.h"
#include "row_writer.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t header_size = 20;

// w * h * 4 in decimal, exact even where it passes 64 bits (mrows and
// ncols are each up to 32 bits wide).
std::string byte_count_text(std::uint32_t w, std::uint32_t h) {
    __extension__ typedef unsigned __int128 wide;
    wide n = wide{w} * h * 4;
    char digits[48];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    return std::string(p, digits + sizeof digits);
}

std::int32_t load_le_i32(const std::uint8_t* p) {
    const std::uint32_t u = load_le32(p);
    std::int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// C's truncating division and sign-following remainder, as the type code
// digits are defined.
bool type_accepted(std::int32_t type, bool& single) {
    const std::int32_t t = type % 10;
    const std::int32_t p = (type % 100) / 10;
    const std::int32_t m = (type % 10000) / 1000;
    if (m != 0 || t != 0 || (p != 0 && p != 1)) return false;
    single = p == 1;
    return true;
}

// Column-major elements at `src` into the row-major grid, a chunk of
// columns at a time (giving back the input after each), each chunk's rows
// in bands over threads. A strip of columns at a time keeps the reads a
// few streams and the writes contiguous.
template <typename Store>
void columns_to_rows(const std::uint8_t* src, std::size_t element, height_grid& grid, input_release& release,
                     std::size_t src_offset, Store store) {
    const std::uint32_t w = grid.width;
    const std::uint32_t h = grid.height;
    float* dst = grid.values.data();
    constexpr std::uint32_t strip = 16;
    const std::size_t column_bytes = std::size_t{h} * element;
    const std::size_t chunk = std::max<std::size_t>(strip, release_chunk / column_bytes / strip * strip);
    const std::size_t workers =
        std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, std::size_t{h} * std::min<std::size_t>(w, chunk) / convert_grain));
    worker_pool pool(workers > 1 ? static_cast<unsigned>(workers - 1) : 0);
    const std::size_t band = std::max<std::size_t>(1, convert_grain / std::min<std::size_t>(w, chunk));
    for (std::size_t c0 = 0; c0 < w; c0 += chunk) {
        const std::size_t c1 = std::min<std::size_t>(w, c0 + chunk);
        pool.start(h, band, [&, c0, c1](std::size_t y0, std::size_t y1) {
            for (std::size_t x0 = c0; x0 < c1; x0 += strip) {
                const std::size_t x1 = std::min(c1, x0 + strip);
                for (std::size_t y = y0; y < y1; ++y) {
                    float* row = dst + y * w;
                    for (std::size_t x = x0; x < x1; ++x) store(row + x, src + (x * h + y) * element);
                }
            }
        });
        pool.wait();
        release.done_up_to(src_offset + c1 * column_bytes);
    }
}

class matlab_reader final : public input_reader {
public:
    matlab_reader(input_source in, const read_options& opt) : input_reader(std::move(in)) {
        const std::span<const std::uint8_t> file = bytes();
        if (file.size() < header_size)
            throw fatal_error(system_message(message_format(msg::matlab_header), 0));
        const std::uint8_t* head = file.data();
        const std::int32_t type = load_le_i32(head);
        if (!type_accepted(type, single_))
            throw fatal_error(message(msg::matlab_type, type));
        const std::uint32_t rows = load_le32(head + 4);
        const std::uint32_t cols = load_le32(head + 8);
        const std::int32_t namlen = load_le_i32(head + 16);
        check_cell_limit(cols, rows, opt.max_cells);

        // The name is skipped, not read: a name running past the end of
        // the file only matters if elements were expected after it.
        start_ = header_size + static_cast<std::uint64_t>(std::max(namlen, 0));
        const std::uint64_t available = file.size() > start_ ? file.size() - start_ : 0;

        if (!grid_fits(cols, rows))
            throw memory_failure(message(msg::matlab_too_large, byte_count_text(cols, rows).c_str()));
        const std::size_t element = single_ ? 4 : 8;
        // The claim is checked against the file before anything is
        // allocated (divided, as cells x 8 may pass 64 bits).
        if (std::uint64_t{rows} * cols > available / element)
            throw fatal_error(system_message(message_format(msg::matlab_data), 0));
        width_ = cols;
        height_ = rows;
    }

    height_grid grid() override {
        height_grid grid;
        try {
            grid = make_grid(width_, height_);
        } catch (const std::bad_alloc&) {
            throw memory_failure(system_message(message_format(msg::matlab_allocation), ENOMEM));
        }
        if (grid.values.empty()) return grid;  // the name may even run past the end
        input_release release = releaser();
        const std::uint8_t* data = bytes().data() + start_;
        const auto offset = static_cast<std::size_t>(start_);
        if (single_) {
            // The four bytes go in unchanged, NaN payloads included.
            columns_to_rows(data, 4, grid, release, offset, [](float* to, const std::uint8_t* from) {
                const std::uint32_t bits = load_le32(from);
                std::memcpy(to, &bits, sizeof bits);
            });
        } else {
            columns_to_rows(data, 8, grid, release, offset,
                            [](float* to, const std::uint8_t* from) { *to = to_float(load_le_double(from)); });
        }
        return grid;
    }

private:
    bool single_ = false;
    std::uint64_t start_ = 0;
};

}  // namespace

reader_ptr describe_matlab_input(input_source in, const std::string&, const read_options& opt) {
    return std::make_unique<matlab_reader>(std::move(in), opt);
}

reader_ptr open_matlab(const std::string& name, const read_options& opt) {
    auto file = std::make_unique<input_file>();
    if (const int err = file->open(name))
        throw input_failure(system_message(message_format(msg::matlab_open), err), err, name);
    opt.messages->out(message(msg::matlab_opening, name.c_str()));
    if (const int err = file->load())
        throw input_failure(system_message(message_format(msg::matlab_header), err), err, name);
    const std::span<const std::uint8_t> bytes = file->bytes();
    return describe_matlab_input({std::move(file), bytes}, name, opt);
}

height_grid parse_matlab(std::span<const std::uint8_t> file, const read_options& opt) {
    return matlab_reader({nullptr, file}, opt).grid();
}

int read_matlab(height_grid& out, const std::string& name, const read_options& opt) {
    out = open_matlab(name, opt)->grid();
    return 0;
}

namespace {

// The header and the name, written in one piece.
std::string matlab_header(const height_grid& grid, const std::string& matrix_name) {
    std::string head(header_size, '\0');
    auto* h = reinterpret_cast<std::uint8_t*>(head.data());
    store_le32(h, 10);
    store_le32(h + 4, grid.height);
    store_le32(h + 8, grid.width);
    store_le32(h + 12, 0);
    store_le32(h + 16, static_cast<std::uint32_t>(matrix_name.size() + 1));
    head += matrix_name;
    head += '\0';
    return head;
}

// Elements [begin, end) in column-major order as little-endian floats.
// Whole columns go a strip at a time, so the reads are a few streams
// along the rows; a column cut by a piece's edge goes element by element.
void format_columns(const height_grid& grid, std::size_t begin, std::size_t end, char* out) {
    const std::size_t w = grid.width;
    const std::size_t hgt = grid.height;
    const float* src = grid.values.data();
    constexpr std::size_t strip = 16;
    auto* bytes = reinterpret_cast<std::uint8_t*>(out);
    constexpr std::size_t prefetch_rows = 16;
    std::size_t i = begin;
    while (i < end) {
        const std::size_t x = i / hgt;
        if (i % hgt != 0 || end - i < hgt) {
            for (const std::size_t stop = std::min(end, (x + 1) * hgt); i < stop; ++i)
                store_le_float(bytes + (i - begin) * 4, src[(i % hgt) * w + x]);
            continue;
        }
        const std::size_t cols = std::min(strip, (end - i) / hgt);
        std::uint8_t* to = bytes + (i - begin) * 4;
        for (std::size_t y = 0; y < hgt; ++y) {
            const float* row = src + y * w + x;
            // Rows are far apart: ask for a later row's piece now, as
            // no prefetcher follows this stride.
            if (y + prefetch_rows < hgt) {
                __builtin_prefetch(row + prefetch_rows * w);
                __builtin_prefetch(row + prefetch_rows * w + cols - 1);
            }
            for (std::size_t c = 0; c < cols; ++c) store_le_float(to + (c * hgt + y) * 4, row[c]);
        }
        i += cols * hgt;
    }
}

}  // namespace

int write_matlab_to(const height_grid& grid, const std::string& name, const std::string& matrix_name,
                    std::vector<std::uint8_t>* memory) {
    output_file file;
    if (const int err = file.open(name, memory)) throw output_failure(system_message(message_format(msg::matlab_open_output), err), err, name);
    const std::string head = matlab_header(grid, matrix_name);
    file.write(head.data(), head.size());
    // Column-major output, formatted in pieces on several threads.
    write_items(file, grid.values.size(), 4, convert_grain,
                [&grid](std::size_t begin, std::size_t end, char* out) { format_columns(grid, begin, end, out); });
    if (const int err = file.close()) {
        // Which part was lost decides the message: the header and name,
        // the elements, or the close.
        const msg text = file.failed_on_close()            ? msg::matlab_close
                         : file.failed_at() < head.size() ? msg::matlab_write_header
                                                          : msg::matlab_write_data;
        throw output_failure(system_message(message_format(text), err), err, name);
    }
    return 0;
}

int write_matlab(const height_grid& grid, const std::string& name, const std::string& matrix_name) {
    return write_matlab_to(grid, name, matrix_name, nullptr);
}
