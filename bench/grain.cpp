// SPDX-License-Identifier: MIT
// What the grains in parallel.h are chosen from: the cost of starting and
// joining helper threads for one job, and the cost per item of each kind
// of per-cell work, on fresh memory as a program meets it (first touch
// included) and on memory already touched. Prints microseconds and
// nanoseconds; run it under the benchmark lock.
#include "cell_convert.h"
#include "numbers.h"
#include "parallel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <malloc.h>
#include <vector>

namespace {

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F>
double median_us(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now_us();
        f();
        t.push_back(now_us() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Fresh pages each run, allocated as a program's grid is (huge pages from
// 2 MiB up) and given back after, so that the next run meets new pages.
struct release {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
std::unique_ptr<T[], release> fresh(std::size_t n) {
    void* p = allocate_for_writing(n * sizeof(T));
    if (!p) std::abort();
    return std::unique_ptr<T[], release>(static_cast<T*>(p));
}

// part(b, e) over [0, n) on k threads, the pool started and joined inside,
// as a program does it once per job.
template <typename F>
void on_threads(unsigned k, std::size_t n, F part) {
    worker_pool pool(k - 1);
    pool.start(n, n / k, part);
    pool.wait();
}

}  // namespace

int main() {
    // A fixed threshold: glibc would otherwise raise it on the first free
    // of a large block and serve the next ones from touched heap memory.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::printf("threads available: %u\n", worker_count());

    // What the first pool of a run pays: h threads started and joined.
    for (unsigned h : {1u, 2u, 4u, 8u, 14u}) {
        const double t = median_us(201, [h] {
            std::vector<std::thread> threads;
            for (unsigned i = 0; i < h; ++i) threads.emplace_back([] {});
            for (auto& t : threads) t.join();
        });
        std::printf("start and join of %2u threads: %7.1f us (%5.1f us a thread)\n", h, t, t / h);
    }
    // What the later pools of a run pay: h kept helpers borrowed, one job
    // of h + 1 empty ranges, handed back.
    for (unsigned h : {1u, 2u, 4u, 8u, 14u}) {
        const double t = median_us(201, [h] {
            worker_pool pool(h);
            pool.start(h + 1, 1, [](std::size_t, std::size_t) {});
            pool.wait();
        });
        std::printf("one empty job on a pool of %2u kept helpers: %7.1f us\n", h, t);
    }
    {
        worker_pool pool(14);
        const double t = median_us(201, [&pool] {
            pool.start(15, 1, [](std::size_t, std::size_t) {});
            pool.wait();
        });
        std::printf("one more empty job on 14 running helpers: %7.1f us\n", t);
    }

    constexpr std::size_t n = std::size_t{1} << 20;
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t seed = 1;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    float table[256];
    for (int b = 0; b < 256; ++b) table[b] = static_cast<float>(b / 255.0);
    std::vector<float> cells(n);
    for (std::size_t i = 0; i < n; ++i) cells[i] = table[bytes[i]];
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += std::to_string(bytes[i]) + ' ';
    volatile float sink = 0;

    const auto report = [](const char* what, double fresh_us, double warm_us) {
        std::printf("%-44s fresh %6.2f ns, warm %6.2f ns an item\n", what, fresh_us * 1000 / n, warm_us * 1000 / n);
    };
    // The whole 2^20 items on fresh output with 1 to 15 threads: where
    // page faults contend, more threads stop paying long before the
    // per-item cost says so.
    const auto scaling = [](const char* what, auto job) {
        std::printf("  %s, 2^20 items, fresh output, by threads:", what);
        for (unsigned k : {1u, 2u, 4u, 8u, 15u}) std::printf(" %u: %.0f us", k, median_us(31, [&] { job(k); }));
        std::printf("\n");
    };
    {
        std::vector<float> warm(n);
        const auto run = [&](float* out) { for (std::size_t i = 0; i < n; ++i) out[i] = table[bytes[i]]; };
        report("lookup (P5, GIF, POT, Targa read: byte to float)",
               median_us(31, [&] { auto out = fresh<float>(n); run(out.get()); sink = out[n / 2]; }),
               median_us(31, [&] { run(warm.data()); sink = warm[n / 2]; }));
        scaling("lookup", [&](unsigned k) {
            auto out = fresh<float>(n);
            float* o = out.get();
            on_threads(k, n, [&](std::size_t b, std::size_t e) { for (std::size_t i = b; i < e; ++i) o[i] = table[bytes[i]]; });
            sink = o[n / 2];
        });
    }
    {
        std::vector<char> warm(n);
        const auto run = [&](char* out) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<char>(static_cast<std::uint8_t>(trunc_cell_i64(static_cast<double>(cells[i]) * 255.0)));
        };
        report("truncation (P5, GIF write: float to byte)",
               median_us(31, [&] { auto out = fresh<char>(n); run(out.get()); sink = out[n / 2]; }),
               median_us(31, [&] { run(warm.data()); sink = warm[n / 2]; }));
        scaling("truncation", [&](unsigned k) {
            auto out = fresh<char>(n);
            char* o = out.get();
            on_threads(k, n, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i)
                    o[i] = static_cast<char>(static_cast<std::uint8_t>(trunc_cell_i64(static_cast<double>(cells[i]) * 255.0)));
            });
            sink = o[n / 2];
        });
    }
    {
        std::vector<char> warm(n * 12 + max_format_chars);
        const auto run = [&](char* out) {
            for (std::size_t i = 0; i < n; ++i) {
                out = format_int(out, trunc_cell_i32(static_cast<double>(cells[i]) * 255.0));
                *out++ = ' ';
            }
        };
        report("formatting (P2 write: float to decimal text)",
               median_us(15, [&] { auto out = fresh<char>(n * 12 + max_format_chars); run(out.get()); sink = out[n]; }),
               median_us(15, [&] { run(warm.data()); sink = warm[n]; }));
        scaling("formatting", [&](unsigned k) {
            auto out = fresh<char>(n * 12 + max_format_chars * k);
            char* o = out.get();
            on_threads(k, n, [&](std::size_t b, std::size_t e) {
                char* p = o + b * 12;
                for (std::size_t i = b; i < e; ++i) {
                    p = format_int(p, trunc_cell_i32(static_cast<double>(cells[i]) * 255.0));
                    *p++ = ' ';
                }
            });
            sink = o[n];
        });
    }
    {
        std::vector<float> warm(n);
        const auto run = [&](float* out) {
            std::size_t k = 0, p = 0;
            while (k < n) {
                while (is_white(static_cast<unsigned char>(text[p]))) ++p;
                const std::size_t b = p;
                while (!is_white(static_cast<unsigned char>(text[p]))) ++p;
                out[k++] = to_float(to_float(parse_decimal(std::string_view(text).substr(b, p - b))) / 255.0);
            }
        };
        report("parsing (P2 read: decimal text to float)",
               median_us(15, [&] { auto out = fresh<float>(n); run(out.get()); sink = out[n / 2]; }),
               median_us(15, [&] { run(warm.data()); sink = warm[n / 2]; }));
        const auto count = [&] {
            std::size_t tokens = 0;
            bool in = false;
            for (const char c : text) {
                const bool w = is_white(static_cast<unsigned char>(c));
                tokens += !w && !in;
                in = !w;
            }
            return tokens;
        };
        // Each thread parses its share of the tokens, found from its share
        // of the text (about 4 bytes a token here).
        scaling("parsing", [&](unsigned k) {
            auto out = fresh<float>(n);
            float* o = out.get();
            on_threads(k, n, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) {
                    const std::size_t at = (i * 2654435761u) % (text.size() - 8);
                    o[i] = to_float(to_float(parse_decimal(std::string_view(text).substr(at, 3))) / 255.0);
                }
            });
            sink = o[n / 2];
        });
        report("counting tokens (P2 read, first pass)", median_us(15, [&] { sink = static_cast<float>(count()); }),
               median_us(15, [&] { sink = static_cast<float>(count()); }));
    }
    {
        std::vector<float> warm(n);
        report("copying (valeweld: float rows)",
               median_us(31, [&] { auto out = fresh<float>(n); std::memcpy(out.get(), cells.data(), n * 4); sink = out[n / 2]; }),
               median_us(31, [&] { std::memcpy(warm.data(), cells.data(), n * 4); sink = warm[n / 2]; }));
        scaling("copying", [&](unsigned k) {
            auto out = fresh<float>(n);
            float* o = out.get();
            on_threads(k, n, [&](std::size_t b, std::size_t e) { std::memcpy(o + b, cells.data() + b, (e - b) * 4); });
            sink = o[n / 2];
        });
    }
    return 0;
}
