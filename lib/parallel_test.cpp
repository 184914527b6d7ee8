// SPDX-License-Identifier: MIT
// The writers and readers split their cells over threads; the bytes and
// the grids they give must not depend on how many.
#include "heightfield_internal.h"
#include "parallel.h"

#include "test_support.h"
#include "pot.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using thread_count = cpu_limit;

const unsigned counts[] = {1, 2, 3, 7, 16};

// Large enough that every writer splits it into several pieces (a piece
// is about 1 MiB of output), with an odd row count so that pieces cut
// columns and rows part-way. Values run over and under the range and
// include NaN, infinities and both zeros.
height_grid mixed_grid() {
    height_grid g = make_grid(1537, 1403);
    std::uint32_t seed = 7;
    for (float& v : g.values) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f * 2.5f - 0.7f;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {std::nanf(""), inf, -inf, -0.0f, 0.0f, 1.0f, 1.5f, -0.5f, 3.0e9f};
    for (std::size_t i = 0; i < g.values.size(); i += 9973) g.values[i] = special[(i / 9973) % 9];
    return g;
}

bool same_cells(const height_grid& a, const height_grid& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

TEST(ThreadCount, FollowsTheCpusAllowed) {
    const unsigned all = worker_count();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, 16u);
    {
        thread_count t(1);
        EXPECT_EQ(worker_count(), 1u);
    }
    {
        thread_count t(2);
        EXPECT_EQ(worker_count(), std::min(all, 2u));
    }
    EXPECT_EQ(worker_count(), all);
}

TEST(ThreadCount, CapHoldsOnItsThreadWhileItLives) {
    const unsigned all = worker_count();
    {
        const thread_cap one(1);
        EXPECT_EQ(worker_count(), 1u);
        // A wider cap inside a narrower one does not widen it; a cap of 0
        // is one thread.
        {
            const thread_cap wide(16);
            EXPECT_EQ(worker_count(), 1u);
        }
        {
            const thread_cap none(0);
            EXPECT_EQ(worker_count(), 1u);
        }
        // Other threads are not capped.
        unsigned elsewhere = 0;
        std::thread([&] { elsewhere = worker_count(); }).join();
        EXPECT_EQ(elsewhere, all);
    }
    {
        const thread_cap two(2);
        EXPECT_EQ(worker_count(), std::min(all, 2u));
    }
    EXPECT_EQ(worker_count(), all);
}

TEST(ParallelFor, CoversEachItemOnce) {
    for (const unsigned n : counts) {
        thread_count t(n);
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000003}}) {
            SCOPED_TRACE(std::to_string(n) + " threads, " + std::to_string(count) + " items");
            std::vector<unsigned char> seen(count);
            parallel_for(count, 1000, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) ++seen[i];
            });
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(count));
        }
    }
}

// Items handed out as threads finish, each once; every thread calls its
// own copy of the callable, so the state it holds is never shared.
TEST(ForEachShared, EachItemOnceAndACopyPerThread) {
    for (const unsigned n : counts) {
        thread_count t(n);
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{20000}}) {
            SCOPED_TRACE(std::to_string(n) + " threads, " + std::to_string(count) + " items");
            std::vector<std::atomic<int>> seen(count);
            std::atomic<int> shared_copies{0};
            for_each_shared(count, 16, [&, owner = std::thread::id{}](std::size_t i) mutable {
                if (owner == std::thread::id{}) owner = std::this_thread::get_id();
                if (owner != std::this_thread::get_id()) ++shared_copies;
                ++seen[i];
            });
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(count));
            EXPECT_EQ(shared_copies, 0);
        }
    }
}

// Pools borrow kept threads and give them back: pools made one after
// another and from two threads at once, of every size, each cover their
// items once, and a pool gone is not touched by a helper leaving late.
TEST(WorkerPool, PoolsOneAfterAnotherAndSideBySide) {
    const auto many_pools = [](unsigned seed, int& bad) {
        for (unsigned round = 0; round < 200; ++round) {
            const unsigned helpers = (round * 7 + seed) % 9;
            const std::size_t count = 1 + (round * 131 + seed) % 5000;
            auto pool = std::make_unique<worker_pool>(helpers);
            std::vector<unsigned char> seen(count);
            for (int job = 0; job < 2; ++job) {
                pool->start(count, 16, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) ++seen[i];
                });
                pool->wait();
            }
            pool.reset();
            bad += static_cast<int>(std::count(seen.begin(), seen.end(), 2) != static_cast<std::ptrdiff_t>(count));
        }
    };
    int bad_a = 0, bad_b = 0;
    std::thread other([&] { many_pools(3, bad_b); });
    many_pools(0, bad_a);
    other.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

// A forked child (a test's limited address space, Python's
// multiprocessing) has none of the parent's kept threads: its pools start
// their own and end, rather than wait for helpers that are not there.
TEST(WorkerPool, PoolsWorkInAForkedChild) {
    {
        worker_pool parent(3);
        parent.start(100, 1, [](std::size_t, std::size_t) {});
        parent.wait();
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang ends the child with SIGALRM
        std::vector<unsigned char> seen(10000);
        {
            worker_pool child(3);
            child.start(seen.size(), 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) ++seen[i];
            });
            child.wait();
        }
        _exit(std::count(seen.begin(), seen.end(), 1) == static_cast<std::ptrdiff_t>(seen.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Blocks of a huge page or more start on a huge page, or the kernel
// backs none of them with one; every block is usable to its last byte.
TEST(AllocateForWriting, LargeBlocksStartOnAHugePage) {
    constexpr std::size_t huge = std::size_t{1} << 21;
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, huge - 4, huge, huge + 4, 5 * huge / 2 + 12}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        auto* p = static_cast<unsigned char*>(allocate_for_writing(bytes));
        ASSERT_NE(p, nullptr);
        if (bytes >= huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % huge, 0u);
        }
        std::memset(p, 0x5a, bytes);
        if (bytes > 0) {
            EXPECT_EQ(p[bytes - 1], 0x5a);
        }
        std::free(p);
    }
}

TEST(ThreadCount, WritersGiveTheSameBytes) {
    const height_grid g = mixed_grid();
    // GIF and POT are written from indices, so NaN and infinities are fine
    // there too.
    const struct {
        const char* file;
        file_format format;
    } cases[] = {{"a.pgm", FORMAT_PGM}, {"a.pg8", FORMAT_PG8}, {"a.tga", FORMAT_TGA}, {"a.mat", FORMAT_MAT},
                 {"a.oct", FORMAT_OCT}, {"a.gif", FORMAT_GIF}};
    scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string first;
        for (const unsigned n : counts) {
            SCOPED_TRACE(n);
            thread_count t(n);
            ASSERT_EQ(write_heightfield(g, dir.file(c.file), c.format), 0);
            const std::string bytes = read_file(dir.file(c.file));
            if (first.empty()) {
                first = bytes;
                ASSERT_GT(first.size(), std::size_t{2} << 20);
            }
            EXPECT_TRUE(bytes == first);
        }
    }
    // POT holds at most 32767 columns; the grid fits.
    std::string first;
    for (const unsigned n : counts) {
        thread_count t(n);
        write_pot(g, dir.file("a.pot"));
        const std::string bytes = read_file(dir.file("a.pot"));
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << n;
    }
}

TEST(ThreadCount, ReadersGiveTheSameCells) {
    const height_grid g = mixed_grid();
    scratch_dir dir;
    const char* files[] = {"a.pgm", "a.pg8", "a.tga", "a.mat", "a.gif", "a.pot"};
    for (const char* name : files) ASSERT_EQ(write_heightfield_file(g, dir.file(name)), 0);
    for (const char* name : files) {
        SCOPED_TRACE(name);
        height_grid first;
        for (const unsigned n : counts) {
            SCOPED_TRACE(n);
            thread_count t(n);
            height_grid read;
            ASSERT_EQ(read_heightfield_file(read, dir.file(name)), 0);
            if (n == 1) {
                first = read;
                EXPECT_EQ(first.width, 1537u);
                EXPECT_EQ(first.height, 1403u);
            }
            EXPECT_TRUE(same_cells(read, first));
        }
    }
    // Matlab singles come back bit for bit.
    height_grid m;
    {
        thread_count t(7);
        read_heightfield_file(m, dir.file("a.mat"));
    }
    EXPECT_TRUE(same_cells(m, g));
}

}  // namespace
