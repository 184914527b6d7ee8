// SPDX-License-Identifier: MIT
#include "row_writer.h"

#include "numbers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Output per thread and batch: small enough that two batches stay in the
// shared cache while one is written and the next is formatted.
constexpr std::size_t slice_bytes = std::size_t{128} << 10;

// A formatting buffer, grown when a slice needs more and never cleared:
// every byte written out is formatted first.
struct slice_buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    char* room(std::size_t bytes) {
        if (bytes > size) {
            data.reset(new char[bytes]);
            size = bytes;
        }
        return data.get();
    }
};

}  // namespace

std::size_t text_piece_cells(std::size_t max_cell_bytes, std::size_t grain) {
    return std::max<std::size_t>({1, grain, slice_bytes / (max_cell_bytes + 1)});
}

namespace {

// Cells [first, first + count) of the grid's text in row-major order, each
// row's end followed by its line feed.
char* format_piece(const cell_formatter& format, std::uint32_t width, std::uint64_t first, std::uint64_t count,
                   char* out) {
    auto y = static_cast<std::uint32_t>(first / width);
    auto x = static_cast<std::uint32_t>(first % width);
    while (count > 0) {
        const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, x + count));
        out = format(y, x, end, out);
        count -= end - x;
        x = end;
        if (x == width) {
            *out++ = '\n';
            ++y;
            x = 0;
        }
    }
    return out;
}

// Rows without cells: a line feed each.
void write_empty_rows(output_file& file, std::uint32_t height) {
    for (std::uint64_t left = height; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, output_file::buffer_size));
        std::memset(file.reserve(n), '\n', n);
        file.commit(n);
        left -= n;
    }
}

// The pieces formatted a batch at a time on `threads` threads, written
// in order while the next batch is formatted.
void write_pieces_on_threads(output_file& file, std::size_t threads, std::uint32_t width, std::uint64_t cells,
                             std::size_t piece, std::size_t room, const cell_formatter& format) {
    const std::uint64_t pieces = (cells + piece - 1) / piece;
    worker_pool pool(static_cast<unsigned>(threads - 1));
    const std::size_t per_batch = pool.threads();
    // Two sets of piece buffers: one being written, one being formatted.
    std::array<std::vector<slice_buffer>, 2> buffers;
    std::array<std::vector<std::size_t>, 2> used;
    for (int s = 0; s < 2; ++s) {
        buffers[s].resize(per_batch);
        used[s].resize(per_batch);
    }
    const auto launch = [&](std::uint64_t first_piece, int set) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, pieces - first_piece));
        pool.start(count, 1, [&, first_piece, set](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                const std::uint64_t first = (first_piece + t) * piece;
                char* const start = buffers[set][t].room(room);
                const char* const end =
                    format_piece(format, width, first, std::min<std::uint64_t>(piece, cells - first), start);
                used[set][t] = static_cast<std::size_t>(end - start);
            }
        });
    };
    launch(0, 0);
    pool.wait();
    int set = 0;
    for (std::uint64_t first = 0; first < pieces; first += per_batch, set ^= 1) {
        const std::uint64_t next = first + per_batch;
        if (next < pieces) launch(next, set ^ 1);
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, pieces - first));
        for (std::size_t t = 0; t < count; ++t) file.write(buffers[set][t].data.get(), used[set][t]);
        pool.wait();
    }
}

}  // namespace

void write_rows(output_file& file, std::uint32_t width, std::uint32_t height, std::size_t max_cell_bytes,
                std::size_t grain, const cell_formatter& format, std::size_t piece_cells) {
    if (height == 0) return;
    if (width == 0) {
        write_empty_rows(file, height);
        return;
    }
    grain = std::max<std::size_t>(grain, 1);
    const std::uint64_t cells = std::uint64_t{width} * height;
    const std::size_t piece = piece_cells > 0 ? piece_cells : text_piece_cells(max_cell_bytes, grain);
    // A piece holds at most one line feed per cell, as no row is empty, and
    // slack after its end: the number formatters want room for their
    // longest text wherever they write.
    const std::size_t room = piece * (max_cell_bytes + 1) + max_format_chars;
    const std::uint64_t pieces = (cells + piece - 1) / piece;
    const auto threads = static_cast<std::size_t>(
        std::min<std::uint64_t>(worker_count(), std::max<std::uint64_t>(1, std::min(cells / grain, pieces))));
    if (threads == 1 && room <= output_file::buffer_size) {
        // Straight into the file's buffer.
        for (std::uint64_t first = 0; first < cells; first += piece) {
            char* p = file.reserve(room);
            const char* end = format_piece(format, width, first, std::min<std::uint64_t>(piece, cells - first), p);
            file.commit(static_cast<std::size_t>(end - p));
        }
        return;
    }
    write_pieces_on_threads(file, threads, width, cells, piece, room, format);
}

void write_items(output_file& file, std::size_t count, std::size_t item_bytes, std::size_t grain,
                 const item_formatter& format) {
    if (count == 0 || item_bytes == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t threads = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, count / grain));
    if (threads == 1 && item_bytes <= output_file::buffer_size) {
        // Straight into the file's buffer.
        const std::size_t per_piece = output_file::buffer_size / item_bytes;
        for (std::size_t first = 0; first < count; first += per_piece) {
            const std::size_t n = std::min(per_piece, count - first);
            format(first, first + n, file.reserve(n * item_bytes));
            file.commit(n * item_bytes);
        }
        return;
    }
    const std::size_t per_slice = std::max({std::size_t{1}, slice_bytes / item_bytes, grain});
    worker_pool pool(static_cast<unsigned>(threads - 1));
    const std::size_t per_batch = per_slice * pool.threads();
    const std::size_t batch_items = std::min(count, per_batch);
    // Two buffers: one being written, one being formatted. An item's bytes
    // depend on that item alone, so any split gives the same output.
    std::array<slice_buffer, 2> buffers;
    buffers[0].room(batch_items * item_bytes);
    if (count > batch_items) buffers[1].room(batch_items * item_bytes);
    const auto launch = [&](std::size_t first, int set) {
        pool.start(std::min(per_batch, count - first), per_slice, [&, first, set](std::size_t b, std::size_t e) {
            format(first + b, first + e, buffers[set].data.get() + b * item_bytes);
        });
    };
    launch(0, 0);
    pool.wait();
    int set = 0;
    for (std::size_t first = 0; first < count; first += per_batch, set ^= 1) {
        const std::size_t next = first + per_batch;
        if (next < count) launch(next, set ^ 1);
        file.write(buffers[set].data.get(), std::min(per_batch, count - first) * item_bytes);
        pool.wait();
    }
}
