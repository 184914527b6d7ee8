#include "row_writer.h"

#include <algorithm>
#include <thread>
#include <vector>

unsigned worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

void write_rows(output_file& file, std::uint32_t height, std::size_t max_row_bytes,
                const row_formatter& format_row) {
    if (height == 0) return;
    // Each thread formats a slice of about 2 MB per batch.
    constexpr std::size_t slice_bytes = std::size_t{2} << 20;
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
            buf.resize(static_cast<std::size_t>(end - begin) * max_row_bytes);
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
