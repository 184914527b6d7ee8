// SPDX-License-Identifier: MIT
// Text output of a grid in pieces, formatted on several threads and
// written in order. The bytes do not depend on the thread count.
#pragma once

#include "bytes.h"
#include "heightfield_internal.h"
#include "parallel.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Text of a width x height grid: each row's cells, then "\n". The cells go
// in pieces of at most `piece_cells`, cut anywhere, rows included, so that
// the buffers stay the same size whatever the width: format(y, x0, x1, out)
// writes cells [x0, x1) of row y at `out` (at most (x1 - x0) x
// max_cell_bytes) and returns the end. `grain` is the cells worth a
// thread; fewer than twice that are formatted straight into the file's
// buffer. A piece_cells of 0 takes text_piece_cells(max_cell_bytes, grain).
using cell_formatter = std::function<char*(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, char* out)>;

void write_rows(output_file& file, std::uint32_t width, std::uint32_t height, std::size_t max_cell_bytes,
                std::size_t grain, const cell_formatter& format, std::size_t piece_cells = 0);

// The cells of one piece: a grain, or as many as 128 KiB of the longest
// text holds when that is more.
std::size_t text_piece_cells(std::size_t max_cell_bytes, std::size_t grain);

// Fixed-size output: `count` items of `item_bytes` each, formatted by
// format(begin, end, out) into out[0 .. (end - begin) * item_bytes) on
// several threads and written in order through buffers of at least
// 128 KiB per thread; `grain` items are worth a thread, and fewer than
// twice that are formatted on this thread straight into the file's buffer.
using item_formatter = std::function<void(std::size_t begin, std::size_t end, char* out)>;

void write_items(output_file& file, std::size_t count, std::size_t item_bytes, std::size_t grain,
                 const item_formatter& format);
