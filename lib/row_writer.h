// Text output of a grid row by row, the rows formatted on several threads
// and written in order. The bytes do not depend on the thread count.
#pragma once

#include "bytes.h"
#include "heightfield.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// format_row(y, out) writes row y at `out` (at most max_row_bytes) and
// returns the end.
using row_formatter = std::function<char*(std::uint32_t y, char* out)>;

void write_rows(output_file& file, std::uint32_t height, std::size_t max_row_bytes,
                const row_formatter& format_row);

// Threads for per-cell work: the cores, but at most 16.
unsigned worker_count();
