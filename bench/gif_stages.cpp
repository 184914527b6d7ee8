// SPDX-License-Identifier: MIT
// The stages of our GIF decoder on one file, in one process with the file
// in memory, as the GIF reader (or, with "pot", the POT reader) runs
// them: the walk over the codes, the expansion into the grid's block
// (heights for GIF, indices for POT) and, for POT, the conversion of
// indices into heights; then gd's decoding of the same file. Medians of RUNS (default 5), in milliseconds, with the threads
// the process may use.
//
//   bench_gif_stages FILE [gif|pot] [RUNS]
#include "gd_image.h"
#include "gif.h"
#include "parallel.h"
#include "pot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_gif_stages FILE [gif|pot] [RUNS]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool pot = argc > 2 && std::string(argv[2]) == "pot";
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<double> walk, expand, convert, gd;
    std::size_t restarts = 0;
    for (int r = 0; r < runs; ++r) {
        auto t = clock_type::now();
        const std::optional<gif_plan> plan = plan_gif_decode(file);
        walk.push_back(ms_since(t));
        if (!plan) {
            std::fputs("the fast path leaves this file to the careful one\n", stderr);
            return 1;
        }
        restarts = plan->restarts.size();
        const std::uint32_t width = pot ? plan->width / 2 : plan->width;
        height_grid grid = heightfield::make_grid(width, plan->height);
        t = clock_type::now();
        if (pot)
            decode_gif_indices(*plan, reinterpret_cast<std::uint8_t*>(grid.values.data()));
        else
            decode_gif_values(*plan, gif_heights(), grid.values.data());
        expand.push_back(ms_since(t));
        t = clock_type::now();
        if (pot) pot_indices_to_heights(grid.values.data(), width, plan->height);
        convert.push_back(ms_since(t));
        t = clock_type::now();
        const gd_image im = decode_gif_image(file);
        gd.push_back(ms_since(t));
    }
    std::printf("threads %u, restarts %zu: walk %.2f ms, expand %.2f ms, convert %.2f ms; gd %.2f ms\n",
                worker_count(), restarts, median(walk), median(expand), median(convert), median(gd));
    return 0;
}
