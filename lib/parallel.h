// Per-cell work split over a few threads. Each thread takes one
// contiguous range and every result depends only on its own cell, so the
// output is the same for any thread count.
#pragma once

#include <cstddef>
#include <functional>

// Threads for per-cell work: HEIGHTFIELD_THREADS when it is set to a
// number from 1 to 64, else the cores, but at most 16.
unsigned worker_count();

// Calls part(begin, end) over [0, count) in up to worker_count() ranges of
// at least `grain` items, in this thread and short-lived helpers. `part`
// must not throw.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& part);

// Items per range worth a thread: about 256 KiB of cells.
inline constexpr std::size_t cell_grain = std::size_t{1} << 16;

// Asks for transparent huge pages over the whole 2 MiB pages inside a
// large block: a fraction of the page faults on first touch.
void advise_huge_pages(void* data, std::size_t bytes);
