// SPDX-License-Identifier: MIT
// Per-cell work split over a few threads. Each thread takes one
// contiguous range and every result depends only on its own cell, so the
// output is the same for any thread count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads for per-cell work: the CPUs this thread may run on (so taskset
// and cpusets are honoured), but at most 16, and no more than a
// thread_cap in force on this thread allows.
unsigned worker_count();

// While it lives, worker_count() on this thread gives at most `threads`:
// for work so cheap that more threads cost more in waking and in moving
// cache lines between cores than they save.
class thread_cap {
public:
    explicit thread_cap(unsigned threads);
    ~thread_cap();
    thread_cap(const thread_cap&) = delete;
    thread_cap& operator=(const thread_cap&) = delete;

private:
    unsigned saved_;
};

// Calls part(begin, end) over [0, count) in up to worker_count() ranges of
// at least `grain` items (one range when count < 2 x grain), in this
// thread and short-lived helpers. `part` must not throw.
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& part);

// f(i) for each i in [0, count), on up to `threads` threads (at least
// this one, at most worker_count()), each taking the next item as it
// finishes one: the items may differ in cost, and a fixed split waits for
// its slowest part on a busy machine. Each thread calls its own copy of
// f, made before its first item, so state that f holds by value (a
// scratch table in a mutable lambda) is that thread's alone and carries
// over from one of its items to the next. f must not throw.
void for_each_shared(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& f);

// Helper threads that stay for several jobs, so that a writer going
// through its output batch by batch starts its threads once; they are
// borrowed from threads kept for the whole process, so that the reader,
// the adjustments and the writer of one run start them once. start()
// hands out the ranges and returns; wait() joins in on what is left and
// returns when the job is done. The calling thread may do other work
// (write the previous batch) in between.
class worker_pool {
public:
    // Up to `helpers` threads besides the caller; fewer when the system
    // will not start more.
    explicit worker_pool(unsigned helpers);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Threads a job can use, the caller included.
    unsigned threads() const { return helpers_ + 1; }

    // part(begin, end) over [0, count) in up to threads() ranges of at
    // least `grain` items. The previous job must have been waited for.
    void start(std::size_t count, std::size_t grain, std::function<void(std::size_t, std::size_t)> part);
    void wait();

private:
    friend struct parked_helper;
    void help();
    // Runs the next range of the job; the lock is held on entry and exit.
    void run_next(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void(std::size_t, std::size_t)> part_;
    std::size_t count_ = 0;
    std::size_t parts_ = 0;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    bool stop_ = false;
    unsigned helpers_ = 0;
    // Helpers not yet gone back to the idle threads.
    unsigned attached_ = 0;
};

// part(begin, end) over [0, count) a chunk of `chunk` items at a time,
// each chunk split over threads kept for the whole run; after(end) runs
// in this thread once items [0, end) are done (a reader gives back the
// input it has converted).
void parallel_chunks(std::size_t count, std::size_t grain, std::size_t chunk,
                     const std::function<void(std::size_t begin, std::size_t end)>& part,
                     const std::function<void(std::size_t end)>& after);

// Items per range worth a thread, one grain for each kind of work, from
// bench_grain (bench/README.md): starting a thread costs 25 to 50 us (once
// a run: pools after the first borrow the kept ones), and page faults on
// fresh memory contend between threads. A range gets its own thread when
// its work costs a few hundred microseconds, so no grid of up to 257 x 257
// starts a thread and a large one uses every core.
// A byte to a float into a fresh grid (P5, GIF, POT and Targa reads):
// about 0.5 ns a cell in huge pages. bench_grain's lookup alone is no
// faster on more threads (the kernel zeroes each huge page in the thread
// that touches it first), but whole runs are: 1025 x 1025 P5 to P5 took
// 4.47 ms with this grain and 5.06 ms with 2^20 (one thread).
inline constexpr std::size_t lookup_grain = std::size_t{1} << 17;
// A float to a byte, a float or a computed cell (binary writers, the
// adjustments of valeshift, valeramp's rows): 1 to 2 ns a cell.
inline constexpr std::size_t convert_grain = std::size_t{1} << 17;
// A float to decimal text (P2 and Octave writers): 10 ns a cell or more.
inline constexpr std::size_t format_grain = std::size_t{1} << 14;
// Bytes of P2 text parsed into cells: about 6 ns a byte.
inline constexpr std::size_t parse_grain = std::size_t{1} << 16;
// Cells copied into a fresh grid (valeweld): about 0.3 ns a cell; as for
// lookups, whole runs settle it: valeweld y of two 1025 x 1025 grids took
// 8.64 ms with this grain and 10.83 ms with 2^20.
inline constexpr std::size_t copy_grain = std::size_t{1} << 17;

// Asks for transparent huge pages over the whole 2 MiB pages inside a
// large block: a fraction of the page faults on first touch.
void advise_huge_pages(void* data, std::size_t bytes);

// malloc for a block that is about to be written whole: from one 2 MiB
// page up, aligned to 2 MiB with huge pages asked for, since a fresh 4 MiB
// grid in 4 KiB pages costs about ten times as much to touch. Released
// with free(); nullptr when out of memory.
void* allocate_for_writing(std::size_t bytes);
