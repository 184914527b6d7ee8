// SPDX-License-Identifier: MIT
#include "row_writer.h"

#include "numbers.h"

#include <algorithm>
#include <array>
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

void write_rows(output_file& file, std::uint32_t height, std::size_t max_row_bytes, std::size_t grain,
                const row_formatter& format_row) {
    if (height == 0) return;
    // Slack after the last row: the number formatters want room for their
    // longest text wherever they write.
    const std::size_t room = max_row_bytes + max_format_chars;
    const std::size_t threads = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, height / std::max<std::size_t>(grain, 1)));
    if (threads == 1 && room <= output_file::buffer_size) {
        // Straight into the file's buffer.
        for (std::uint32_t y = 0; y < height; ++y) {
            char* p = file.reserve(room);
            file.commit(static_cast<std::size_t>(format_row(y, p) - p));
        }
        return;
    }
    const std::size_t rows_per_slice = std::max<std::size_t>({1, slice_bytes / max_row_bytes, threads > 1 ? grain : 1});
    const std::size_t slices = (height + rows_per_slice - 1) / rows_per_slice;
    worker_pool pool(static_cast<unsigned>(std::min(threads, slices) - 1));
    const std::size_t per_batch = pool.threads();
    // Two sets of slice buffers: one being written, one being formatted.
    std::array<std::vector<slice_buffer>, 2> buffers;
    std::array<std::vector<std::size_t>, 2> used;
    for (int s = 0; s < 2; ++s) {
        buffers[s].resize(per_batch);
        used[s].resize(per_batch);
    }
    const auto launch = [&](std::size_t first_slice, int set) {
        const std::size_t count = std::min(per_batch, slices - first_slice);
        pool.start(count, 1, [&, first_slice, set](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                const std::uint64_t begin = (first_slice + t) * rows_per_slice;
                const std::uint64_t end = std::min<std::uint64_t>(height, begin + rows_per_slice);
                char* const start = buffers[set][t].room(static_cast<std::size_t>(end - begin) * max_row_bytes + max_format_chars);
                char* p = start;
                for (std::uint64_t y = begin; y < end; ++y) p = format_row(static_cast<std::uint32_t>(y), p);
                used[set][t] = static_cast<std::size_t>(p - start);
            }
        });
    };
    launch(0, 0);
    pool.wait();
    int set = 0;
    for (std::size_t first = 0; first < slices; first += per_batch, set ^= 1) {
        const std::size_t next = first + per_batch;
        if (next < slices) launch(next, set ^ 1);
        const std::size_t count = std::min(per_batch, slices - first);
        for (std::size_t t = 0; t < count; ++t) file.write(buffers[set][t].data.get(), used[set][t]);
        pool.wait();
    }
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
