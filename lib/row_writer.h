// SPDX-License-Identifier: MIT
// Text output of a grid row by row, the rows formatted on several threads
// and written in order. The bytes do not depend on the thread count.
#pragma once

#include "bytes.h"
#include "heightfield.h"
#include "parallel.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// format_row(y, out) writes row y at `out` (at most max_row_bytes) and
// returns the end. `grain` is the rows worth a thread: fewer rows than
// twice that are formatted straight into the file's buffer.
using row_formatter = std::function<char*(std::uint32_t y, char* out)>;

void write_rows(output_file& file, std::uint32_t height, std::size_t max_row_bytes, std::size_t grain,
                const row_formatter& format_row);

// Fixed-size output: `count` items of `item_bytes` each, formatted by
// format(begin, end, out) into out[0 .. (end - begin) * item_bytes) on
// several threads and written in order through buffers of at least
// 128 KiB per thread; `grain` items are worth a thread, and fewer than
// twice that are formatted on this thread straight into the file's buffer.
using item_formatter = std::function<void(std::size_t begin, std::size_t end, char* out)>;

void write_items(output_file& file, std::size_t count, std::size_t item_bytes, std::size_t grain,
                 const item_formatter& format);
