#include "row_writer.h"

#include "numbers.h"

#include <algorithm>
#include <thread>
#include <vector>

void write_rows(output_file& file, std::uint32_t height, std::size_t max_row_bytes,
                const row_formatter& format_row) {
    if (height == 0) return;
    // Each thread formats a slice of about 1 MiB per batch: a whole slice
    // goes to write() without a copy, and the buffers stay small.
    constexpr std::size_t slice_bytes = output_file::buffer_size;
    const std::size_t rows_per_slice = std::max<std::size_t>(1, slice_bytes / max_row_bytes);
    const std::size_t threads =
        std::min<std::size_t>(worker_count(), (height + rows_per_slice - 1) / rows_per_slice);
    std::vector<std::vector<char>> buffers(threads);
    std::vector<std::size_t> used(threads);
    for (std::uint64_t first = 0; first < height; first += rows_per_slice * threads) {
        auto work = [&](std::size_t t) {
            const std::uint64_t begin = first + t * rows_per_slice;
            const std::uint64_t end = std::min<std::uint64_t>(height, begin + rows_per_slice);
            used[t] = 0;
            if (begin >= end) return;
            std::vector<char>& buf = buffers[t];
            // Slack after the last row: the number formatters want room for
            // their longest text wherever they write.
            buf.resize(static_cast<std::size_t>(end - begin) * max_row_bytes + max_format_chars);
            char* p = buf.data();
            for (std::uint64_t y = begin; y < end; ++y) p = format_row(static_cast<std::uint32_t>(y), p);
            used[t] = static_cast<std::size_t>(p - buf.data());
        };
        if (threads == 1) {
            work(0);
        } else {
            std::vector<std::jthread> pool;
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
            work(0);
        }
        for (std::size_t t = 0; t < threads; ++t) file.write(buffers[t].data(), used[t]);
    }
}

void write_items(output_file& file, std::size_t count, std::size_t item_bytes, const item_formatter& format) {
    if (count == 0 || item_bytes == 0) return;
    const std::size_t per_slice = std::max<std::size_t>(1, output_file::buffer_size / item_bytes);
    const std::size_t threads = std::min<std::size_t>(worker_count(), (count + per_slice - 1) / per_slice);
    std::vector<char> buffer(std::min(count, per_slice * threads) * item_bytes);
    for (std::size_t first = 0; first < count; first += per_slice * threads) {
        const std::size_t batch = std::min(count - first, per_slice * threads);
        // An item's bytes depend on that item alone: any split gives the
        // same output.
        parallel_for(batch, per_slice, [&](std::size_t b, std::size_t e) {
            format(first + b, first + e, buffer.data() + b * item_bytes);
        });
        file.write(buffer.data(), batch * item_bytes);
    }
}
