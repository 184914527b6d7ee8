// SPDX-License-Identifier: MIT
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {
// Splits ranges of items over the calling thread and helper threads. parallel_for and
// parallel_chunks give their jobs to a worker_pool, which borrows parked helpers or starts new
// ones, and for_each_shared runs on parallel_for. Caller and helpers claim ranges through run_next
// under the pool's mutex; the idle list and each helper's pool pointer are under the park's mutex.
// A pool's destructor waits until its helpers have let go of it, and they then park again.
thread_local unsigned cap_of_thread = 16;
}

unsigned worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                               : static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when it cannot tell, so the lower bound of 1 matters.
    return static_cast<unsigned>(std::clamp(n, 1, static_cast<int>(cap_of_thread)));
}

thread_cap::thread_cap(unsigned threads) : saved_(cap_of_thread) {
    // A nested cap can only tighten: under a cap of 4, asking for 8 leaves 4, and asking for 0
    // gives 1.
    cap_of_thread = std::clamp(threads, 1u, saved_);
}

// Puts back the cap found at construction, so nested caps must end in reverse order, on the thread
// that made them.
thread_cap::~thread_cap() { cap_of_thread = saved_; }

// A helper thread between pools waits here for the next pool to help.
// The threads and their slots live as long as the process (never
// destroyed, so that nothing they wait on goes away at exit).
struct parked_helper {
    std::condition_variable wake;
    // Set by the pool that borrows this helper, null while it is idle; guarded by the park's
    // mutex.
    worker_pool* pool = nullptr;

    struct park {
        std::mutex mutex;
        std::vector<parked_helper*> idle;
    };
    static park*& current() {
        static park* p = nullptr;
        return p;
    }
    static park& the_park() {
        [[maybe_unused]] static const bool made = [] {
            current() = new park;
            // A child of fork() has none of these threads, only their
            // slots, and would wait for them for ever: it starts a park of
            // its own (the old one may be locked; it is left as it is).
            pthread_atfork(nullptr, nullptr, [] { current() = new park; });
            return true;
        }();
        return *current();
    }

    void run() {
        park& k = the_park();
        std::unique_lock<std::mutex> lock(k.mutex);
        for (;;) {
            // A new thread may get here after its pool was set and the notification sent; the
            // predicate then lets it through without a wait.
            wake.wait(lock, [this] { return pool != nullptr; });
            worker_pool* p = pool;
            // Released while helping, or no other pool could borrow or start a helper in the
            // meantime.
            lock.unlock();
            p->help();
            lock.lock();
            // The pool may already be destroyed once help() has returned, so p is not touched
            // again. Left set, the pointer would send this thread straight back into a dead pool.
            pool = nullptr;
            k.idle.push_back(this);
        }
    }
};

worker_pool::worker_pool(unsigned helpers) {
    parked_helper::park& k = parked_helper::the_park();
    // Held through the whole loop, so no helper sees its pool before the constructor has set
    // everything up. The pool's own mutex is taken inside it, never the other way round.
    std::lock_guard<std::mutex> park_lock(k.mutex);
    for (; helpers_ < helpers; ++helpers_) {
        parked_helper* h = nullptr;
        if (!k.idle.empty()) {
            h = k.idle.back();
            k.idle.pop_back();
        } else {
            h = new parked_helper;
            try {
                std::thread([h] { h->run(); }).detach();
            } catch (const std::system_error&) {
                // Fewer threads give the same results, only later.
                delete h;
                // helpers_ counts only the threads obtained, so threads() and the split in start()
                // fit what is there.
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++attached_;
        }
        h->pool = this;
        h->wake.notify_one();
    }
}

worker_pool::~worker_pool() {
    // Finishes a job still open; helpers leave on stop_ without claiming the ranges that are left.
    wait();
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    // A helper touches the pool until it has counted itself out.
    done_.wait(lock, [this] { return attached_ == 0; });
}

void worker_pool::start(std::size_t count, std::size_t grain, std::function<void(std::size_t, std::size_t)> part) {
    grain = std::max<std::size_t>(grain, 1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        part_ = std::move(part);
        count_ = count;
        // With 4 threads and a grain of 30, 100 items make 3 parts and 50 make one. An empty job
        // has no parts, so wait() returns at once.
        parts_ = count == 0 ? 0 : std::min<std::size_t>(threads(), std::max<std::size_t>(1, count / grain));
        next_ = 0;
        finished_ = 0;
    }
    // A single part wakes nobody: the caller runs it in wait().
    if (parts_ > 1) wake_.notify_all();
}

void worker_pool::run_next(std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next_++;
    const std::size_t n = count_;
    const std::size_t p = parts_;
    // The first n % p ranges get one item more: 10 items in 3 parts have the bounds 0, 4, 7, 10.
    const auto bound = [n, p](std::size_t k) { return n / p * k + std::min(k, n % p); };
    lock.unlock();
    // Called without the lock so that ranges run side by side. part_ stays unchanged meanwhile
    // because start() may only follow a finished job.
    part_(bound(i), bound(i + 1));
    lock.lock();
    if (++finished_ == parts_) done_.notify_all();
}

void worker_pool::help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A helper that wakes late finds next_ equal to parts_ and sleeps on until the next job.
        wake_.wait(lock, [this] { return stop_ || next_ < parts_; });
        if (stop_) break;
        run_next(lock);
    }
    // Notified with the lock held, so the destructor cannot go on and destroy done_ during the
    // call.
    if (--attached_ == 0) done_.notify_all();
}

void worker_pool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_ < parts_) run_next(lock);
    // All ranges are claimed by now, but helpers may still be running theirs.
    done_.wait(lock, [this] { return finished_ == parts_; });
}

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& part) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t parts = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, count / grain));
    // One part needs no pool and so takes no lock.
    if (parts <= 1) {
        part(0, count);
        return;
    }
    worker_pool pool(static_cast<unsigned>(parts - 1));
    pool.start(count, grain, part);
    pool.wait();
}

void for_each_shared(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& f) {
    std::atomic<std::size_t> next{0};
    const std::size_t slots = std::clamp<std::size_t>(threads, 1, worker_count());
    parallel_for(slots, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s) {
            // Copied once per slot, not per item, so state held by value carries over between the
            // items of a slot.
            std::function<void(std::size_t)> own = f;
            // Relaxed order is enough: the counter only hands out distinct indexes, and the pool's
            // mutex makes the results visible to the caller.
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) own(i);
        }
    });
}

void parallel_chunks(std::size_t count, std::size_t grain, std::size_t chunk,
                     const std::function<void(std::size_t, std::size_t)>& part,
                     const std::function<void(std::size_t)>& after) {
    grain = std::max<std::size_t>(grain, 1);
    // Also keeps the loop moving: a chunk of 0 would never advance first.
    chunk = std::max(chunk, grain);
    // Helpers are counted from one chunk, not the whole count, since only one chunk runs at a
    // time.
    const std::size_t parts = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, std::min(count, chunk) / grain));
    worker_pool pool(parts > 1 ? static_cast<unsigned>(parts - 1) : 0);
    for (std::size_t first = 0; first < count; first += chunk) {
        const std::size_t n = std::min(chunk, count - first);
        // Ranges within a chunk start at 0, so first turns them back into positions in the whole.
        pool.start(n, grain, [&part, first](std::size_t b, std::size_t e) { part(first + b, first + e); });
        pool.wait();
        after(first + n);
    }
}

namespace {
constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
}

void* allocate_for_writing(std::size_t bytes) {
    // malloc(0) may return null, which callers would take for out of memory.
    if (bytes < huge) return std::malloc(bytes == 0 ? 1 : bytes);
    // Only whole huge pages inside the block are asked for: a partly used
    // last one would be resident whole.
    void* p = std::aligned_alloc(huge, (bytes + huge - 1) & ~(huge - 1));
    if (p) advise_huge_pages(p, bytes);
    return p;
}

void advise_huge_pages(void* data, std::size_t bytes) {
    if (bytes < huge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Start rounds up and end rounds down: 4 MiB from address 1 MiB cover one whole page, 2 to 4
    // MiB, and 2 MiB from there cover none.
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    // Only a hint: a kernel without THP refuses it and nothing changes.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
