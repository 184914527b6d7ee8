// SPDX-License-Identifier: MIT
#include "runs.h"

#include "bytes.h"
#include "numbers.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The extremes of v[begin, end) as a scan from v[begin] keeps them: a
// later value replaces one only when strictly beyond it, so of equal
// values (0 and -0 too) the first stays, and a NaN start stays for good.
// `skip_nan_start` starts instead at the first value that is not NaN, as
// a part after the first must: there the serial scan would ignore them.
struct extremes {
    bool any = false;
    float min = 0.0f;
    float max = 0.0f;
};

extremes scan_range(const float* v, std::size_t begin, std::size_t end, bool skip_nan_start) {
    extremes r;
    if (skip_nan_start)
        while (begin < end && std::isnan(v[begin])) ++begin;
    if (begin == end) return r;
    r.any = true;
    r.min = r.max = v[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (v[i] > r.max) r.max = v[i];
        if (v[i] < r.min) r.min = v[i];
    }
    return r;
}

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

int read_failed(int status, const keep_last_err& seen, const std::string& name, std::string* reason) {
    if (reason)
        *reason = !seen.last().empty() ? seen.last() : string_printf("Error: reading %s failed with status %d\n",
                                                                      name.c_str(), status);
    return status;
}

int write_failed(int status, const std::string& name, std::string* reason) {
    if (reason)
        *reason = format_from_extension(name) == FORMAT_PNG
                      ? std::string("Error: the PNG format has no writer\n")
                      : string_printf("Error: writing %s failed with status %d\n", name.c_str(), status);
    return status;
}

}  // namespace

height_range adjust_heights(height_grid& grid, const shift_settings& settings) {
    height_range range;
    float* v = grid.values.data();
    const std::size_t count = grid.values.size();
    if (count == 0) return range;

    if (settings.negate)
        parallel_for(count, convert_grain, [v](std::size_t b, std::size_t e) {
            // 1 - v of a float never passes FLT_MAX, so the plain cast is
            // to_float here, without a call per cell.
            for (std::size_t i = b; i < e; ++i) v[i] = static_cast<float>(1.0 - static_cast<double>(v[i]));
        });

    // The scan from v[0] split into parts, then the parts' extremes taken
    // in order with the same strict comparisons: the serial result, NaN
    // and signed zeros included, for any split.
    const std::size_t parts = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, count / convert_grain));
    std::vector<extremes> found(std::max<std::size_t>(parts, 1));
    parallel_for(found.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p)
            found[p] = scan_range(v, count / found.size() * p, p + 1 == found.size() ? count : count / found.size() * (p + 1),
                                  p > 0);
    });
    range.min = found[0].min;
    range.max = found[0].max;
    for (std::size_t p = 1; p < found.size(); ++p) {
        if (!found[p].any) continue;
        if (found[p].max > range.max) range.max = found[p].max;
        if (found[p].min < range.min) range.min = found[p].min;
    }
    if (!settings.remap) return range;

    const double lo = settings.use_thresholds ? settings.fmin : range.min;
    const double hi = settings.use_thresholds ? settings.fmax : range.max;
    const double scale = to_float(1.0 / (hi - lo));
    parallel_for(count, convert_grain, [=](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            double w = (static_cast<double>(v[i]) - lo) * scale;
            // An empty band (hi == lo) has an infinite scale: values above it
            // go to 1, values below it to 0, and values on it, whose product
            // is 0 x infinity, to 0 as well. A NaN cell stays NaN.
            if (w < 0.0 || (std::isnan(w) && !std::isnan(v[i]))) w = 0.0;
            if (w > 1.0) w = 1.0;
            v[i] = static_cast<float>(w);
        }
    });
    return range;
}

height_grid combine_horizontal(const height_grid& first, const height_grid& second) {
    const std::uint32_t rh = std::max(first.height, second.height);
    // A grid with columns but no rows has no value to fill out with.
    for (const height_grid* g : {&first, &second})
        if (g->width > 0 && g->height == 0 && rh > 0)
            throw fatal_error(std::string("Could not join: the ") + (g == &first ? "first" : "second") +
                              " input has no rows to fill out the result with.\n");
    height_grid result = allocate_result(std::uint64_t{first.width} + second.width, rh);
    // Without cells there is nothing to fill, however many rows of none.
    if (result.values.empty()) return result;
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
    if (result.values.empty()) return result;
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

int run_conversion(const std::string& infile, const std::string& outfile, const shift_settings& settings,
                   heightfield::message_sink& messages, std::string* reason, std::optional<std::uint64_t> max_cells) {
    if (settings.negate)
        messages.out("Inverting polarity of image.\n");
    else if (settings.remap && !settings.use_thresholds)
        messages.out("Rescaling to fill output range.\n");

    // Both names are classified before any file is opened.
    const auto in_format = format_from_extension(infile);
    if (!in_format) messages.err("Warning: " + infile + " has a missing or unknown file extension\n");
    const auto out_format = format_from_extension(outfile);
    if (!out_format) throw fatal_error("Error: " + outfile + " has a missing or unknown file extension\n");

    height_grid grid;
    keep_last_err reading(&messages);
    if (const int status = read_heightfield(grid, infile, in_format.value_or(FORMAT_PGM),
                                             {.messages = &reading, .max_cells = max_cells}))
        return read_failed(status, reading, infile, reason);
    messages.out(string_printf("%s: [%u x %u] \n", infile.c_str(), grid.width, grid.height));

    const height_range range = adjust_heights(grid, settings);
    messages.out(string_printf("Input file had range %1.5e .. %1.5e\n", static_cast<double>(range.min),
                               static_cast<double>(range.max)));
    if (settings.use_thresholds)
        messages.out(string_printf("Selecting range (%1.3e - %1.3e)\n", static_cast<double>(settings.fmin),
                                   static_cast<double>(settings.fmax)));

    if (grid.width <= 8) dump_heightfield(grid, messages);
    if (const int status = write_heightfield(grid, outfile, *out_format, {.messages = &messages}))
        return write_failed(status, outfile, reason);
    return 0;
}

int run_join(bool vertical, const std::string& first_name, const std::string& second_name,
             const std::string& out_name, heightfield::message_sink& messages, std::string* reason,
             std::optional<std::uint64_t> max_cells) {
    // The combiner reads Targa quietly and swallows PGM comments.
    height_grid first;
    keep_last_err reading_first(&messages);
    if (const int status = read_heightfield_file(
            first, first_name,
            {.quiet = true, .echo_comments = false, .messages = &reading_first, .max_cells = max_cells}))
        return read_failed(status, reading_first, first_name, reason);
    height_grid second;
    keep_last_err reading_second(&messages);
    if (const int status = read_heightfield_file(
            second, second_name,
            {.quiet = true, .echo_comments = false, .messages = &reading_second, .max_cells = max_cells}))
        return read_failed(status, reading_second, second_name, reason);

    messages.out(string_printf("Joining %s: [%u x %u] and %s: [%u x %u] %s.\n", first_name.c_str(), first.width,
                               first.height, second_name.c_str(), second.width, second.height,
                               vertical ? "vertically" : "horizontally"));
    if (vertical)
        check_cell_limit(std::max(first.width, second.width), std::uint64_t{first.height} + second.height, max_cells);
    else
        check_cell_limit(std::uint64_t{first.width} + second.width, std::max(first.height, second.height), max_cells);
    const height_grid result = vertical ? combine_vertical(first, second) : combine_horizontal(first, second);
    messages.out(string_printf("%s: [%u x %u] \n", out_name.c_str(), result.width, result.height));
    if (first.width <= 8) dump_heightfield(first, messages);
    if (const int status = write_heightfield_file(result, out_name, {.messages = &messages}))
        return write_failed(status, out_name, reason);
    return 0;
}
