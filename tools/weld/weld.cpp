#include "weld.h"

#include "parallel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char* usage =
    "valeweld: A Heightfield Combiner v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeweld [ x | y ] <infile1> <infile2> <outfile> \n"
    "  joins two input files and writes as outfile. Reads/writes many types.\n"
    "  Determines filetype based on extension, eg:   valeweld x a.pot b.tga c.gif\n"
    "  x joins horizontally, y joins vertically.\n";

height_grid allocate_result(std::uint64_t width, std::uint64_t height) {
    if (width > UINT32_MAX || height > UINT32_MAX || !grid_fits(width, height))
        throw fatal_error("Could not allocate memory for result array.\n");
    try {
        // Not cleared: every cell is written.
        return make_grid(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    } catch (const std::bad_alloc&) {
        throw fatal_error("Could not allocate memory for result array.\n");
    }
}

void copy_row(float* to, const float* from, std::uint32_t count) {
    if (count > 0) std::memcpy(to, from, std::size_t{count} * sizeof(float));
}

// Fills `count` cells with the source's cell (x, y). The cell is read only
// when there is something to fill: an empty range may belong to a source
// that has no cells at all.
void fill_out(float* to, std::size_t count, const height_grid& source, std::uint32_t x, std::uint32_t y) {
    if (count > 0) std::fill(to, to + count, source.at(x, y));
}

}  // namespace

height_grid combine_horizontal(const height_grid& first, const height_grid& second) {
    const std::uint32_t rh = std::max(first.height, second.height);
    // A grid with columns but no rows has no value to fill out with.
    for (const height_grid* g : {&first, &second})
        if (g->width > 0 && g->height == 0 && rh > 0)
            throw fatal_error(std::string("Could not join: the ") + (g == &first ? "first" : "second") +
                              " input has no rows to fill out the result with.\n");
    height_grid result = allocate_result(std::uint64_t{first.width} + second.width, rh);
    const std::uint32_t w1 = first.width;
    // Each result row is written by one thread.
    parallel_for(rh, std::max<std::size_t>(1, copy_grain / std::max(result.width, 1u)),
                 [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            float* row = result.values.data() + y * result.width;
            if (y < first.height)
                copy_row(row, first.values.data() + y * w1, w1);
            else
                fill_out(row, w1, first, 0, first.height - 1);
            if (y < second.height)
                copy_row(row + w1, second.values.data() + y * second.width, second.width);
            else
                fill_out(row + w1, second.width, second, 0, second.height - 1);
        }
    });
    return result;
}

height_grid combine_vertical(const height_grid& first, const height_grid& second) {
    const std::uint32_t rw = std::max(first.width, second.width);
    for (const height_grid* g : {&first, &second})
        if (g->height > 0 && g->width == 0 && rw > 0)
            throw fatal_error(std::string("Could not join: the ") + (g == &first ? "first" : "second") +
                              " input has no columns to fill out the result with.\n");
    height_grid result = allocate_result(rw, std::uint64_t{first.height} + second.height);
    // Row by row gives the same cells as a column-by-column fill.
    std::size_t y_out = 0;
    for (const height_grid* g : {&first, &second}) {
        float* block = result.values.data() + y_out * rw;
        parallel_for(g->height, std::max<std::size_t>(1, copy_grain / std::max(rw, 1u)),
                     [&](std::size_t y0, std::size_t y1) {
            for (std::size_t y = y0; y < y1; ++y) {
                float* row = block + y * rw;
                copy_row(row, g->values.data() + y * g->width, g->width);
                fill_out(row + g->width, rw - g->width, *g, g->width - 1, 0);
            }
        });
        y_out += g->height;
    }
    return result;
}

int run_weld(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        std::fputs(usage, stderr);
        return 1;
    }
    const char d = args[0].empty() ? '\0' : args[0][0];
    const bool vertical = d == 'y' || d == 'Y';
    const std::string& first_name = args[1];
    const std::string& second_name = args[2];
    const std::string& out_name = args[3];

    // The combiner reads Targa quietly and swallows PGM comments.
    const read_options opt{.quiet = true, .echo_comments = false};
    height_grid first;
    if (const int status = read_heightfield_file(first, first_name, opt)) return status;
    height_grid second;
    if (const int status = read_heightfield_file(second, second_name, opt)) return status;

    std::printf("Joining %s: [%u x %u] and %s: [%u x %u] %s.\n", first_name.c_str(), first.width,
                first.height, second_name.c_str(), second.width, second.height,
                vertical ? "vertically" : "horizontally");
    const height_grid result = vertical ? combine_vertical(first, second) : combine_horizontal(first, second);
    std::printf("%s: [%u x %u] \n", out_name.c_str(), result.width, result.height);
    if (first.width <= 8) dump_heightfield(first);
    return write_heightfield_file(result, out_name);
}
