#include "row_writer.h"

#include "numbers.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Output per thread and batch: small enough that two batches stay in the
// shared cache while one is written and the next is formatted.
constexpr std::size_t slice_bytes = std::size_t{128} << 10;

}  // namespace

void write_rows(output_file& file, std::uint32_t height, std::size_t max_row_bytes,
                const row_formatter& format_row) {
    if (height == 0) return;
    const std::size_t rows_per_slice = std::max<std::size_t>(1, slice_bytes / max_row_bytes);
    const std::size_t slices = (height + rows_per_slice - 1) / rows_per_slice;
    const std::size_t threads = std::min<std::size_t>(worker_count(), slices);
    worker_pool pool(static_cast<unsigned>(threads - 1));
    const std::size_t per_batch = pool.threads();
    // Two sets of slice buffers: one being written, one being formatted.
    std::array<std::vector<std::vector<char>>, 2> buffers;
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
                std::vector<char>& buf = buffers[set][t];
                // Slack after the last row: the number formatters want room
                // for their longest text wherever they write.
                buf.resize(static_cast<std::size_t>(end - begin) * max_row_bytes + max_format_chars);
                char* p = buf.data();
                for (std::uint64_t y = begin; y < end; ++y) p = format_row(static_cast<std::uint32_t>(y), p);
                used[set][t] = static_cast<std::size_t>(p - buf.data());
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
        for (std::size_t t = 0; t < count; ++t) file.write(buffers[set][t].data(), used[set][t]);
        pool.wait();
    }
}

void write_items(output_file& file, std::size_t count, std::size_t item_bytes, const item_formatter& format) {
    if (count == 0 || item_bytes == 0) return;
    const std::size_t per_slice = std::max<std::size_t>(1, slice_bytes / item_bytes);
    const std::size_t threads = std::min<std::size_t>(worker_count(), (count + per_slice - 1) / per_slice);
    worker_pool pool(static_cast<unsigned>(threads - 1));
    const std::size_t per_batch = per_slice * pool.threads();
    const std::size_t batch_items = std::min(count, per_batch);
    // Two buffers: one being written, one being formatted. An item's bytes
    // depend on that item alone, so any split gives the same output.
    std::array<std::vector<char>, 2> buffers;
    buffers[0].resize(batch_items * item_bytes);
    if (count > batch_items) buffers[1].resize(batch_items * item_bytes);
    const auto launch = [&](std::size_t first, int set) {
        pool.start(std::min(per_batch, count - first), per_slice, [&, first, set](std::size_t b, std::size_t e) {
            format(first + b, first + e, buffers[set].data() + b * item_bytes);
        });
    };
    launch(0, 0);
    pool.wait();
    int set = 0;
    for (std::size_t first = 0; first < count; first += per_batch, set ^= 1) {
        const std::size_t next = first + per_batch;
        if (next < count) launch(next, set ^ 1);
        file.write(buffers[set].data(), std::min(per_batch, count - first) * item_bytes);
        pool.wait();
    }
}
