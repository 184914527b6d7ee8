// SPDX-License-Identifier: MIT
// valeshift's and valeweld's runs once their command lines are read: on the
// float grid, or on the samples of integer files (samples.h) where that
// gives the same bytes.
#include "runs.h"

#include "bytes.h"
#include "numbers.h"
#include "parallel.h"
#include "messages.h"
#include "samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <sys/stat.h>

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
        throw memory_failure(message(msg::result_allocation));
    try {
        // Not cleared: every cell is written.
        return make_grid(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    } catch (const std::bad_alloc&) {
        throw memory_failure(message(msg::result_allocation));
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
        *reason = !seen.last().empty() ? seen.last() : message(msg::reading_status, name.c_str(), status);
    return status;
}

int write_failed(int status, const std::string& name, std::string* reason) {
    const auto format = format_from_extension(name);
    if (reason)
        *reason = format && !heightfield::has_writer(*format) ? message(msg::no_writer, format_letters(*format).c_str())
                                                              : message(msg::writing_status, name.c_str(), status);
    return status;
}

// The conversion's lines once the input's range is known, on either path.
void report_range(const height_range& range, const shift_settings& settings, heightfield::message_sink& messages) {
    messages.out(message(msg::input_range, static_cast<double>(range.min), static_cast<double>(range.max)));
    if (settings.use_thresholds)
        messages.out(message(msg::selecting_range, static_cast<double>(settings.fmin), static_cast<double>(settings.fmax)));
}

// ---- The sample path ----

// Whether `output` names the file `input` names: its samples are read from
// the input's mapping while the output is written, and truncating the
// file under the mapping would pull its pages away.
bool same_file(const std::string& input, const std::string& output) {
    struct stat in {};
    struct stat out {};
    return ::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

// The range that adjust_heights finds, from the extreme samples: the
// reader's values rise with the samples and -negate reverses them.
height_range range_of_samples(const sample_image& image, const sample_extremes& ends, bool negate) {
    if (image.cells() == 0) return {};
    const float lo = image.value(ends.lo);
    const float hi = image.value(ends.hi);
    return negate ? height_range{negated(hi), negated(lo)} : height_range{lo, hi};
}

int convert_samples(const sample_image& image, const std::string& infile, const std::string& outfile,
                    file_format out_format, const shift_settings& settings, heightfield::message_sink& messages,
                    std::string* reason) {
    messages.out(message(msg::grid_shape, infile.c_str(), image.width, image.height));
    const sample_extremes ends = find_sample_extremes(image);
    const height_range range = range_of_samples(image, ends, settings.negate);
    report_range(range, settings, messages);
    const band_map map = band_map_for(settings, range);
    const code_table table(*find_format(out_format), image, ends, [&](float* v, std::size_t count) {
        if (settings.negate)
            for (std::size_t k = 0; k < count; ++k) v[k] = negated(v[k]);
        if (settings.remap)
            for (std::size_t k = 0; k < count; ++k) v[k] = map(v[k]);
    });
    if (const int status = write_sampled(
            out_format, image.width, image.height, outfile, {.messages = &messages},
            {[&](std::size_t b, std::size_t e, std::uint8_t* out) { table.fill(b, e, out); },
             [&](std::size_t b, std::size_t e, std::int32_t* out) { table.fill(b, e, out); }}))
        return write_failed(status, outfile, reason);
    return 0;
}

// The join's "Joining" line, then the result's cell limit, for both paths.
void announce_join(bool vertical, const std::string& first_name, std::uint32_t w1, std::uint32_t h1,
                   const std::string& second_name, std::uint32_t w2, std::uint32_t h2,
                   heightfield::message_sink& messages, std::optional<std::uint64_t> max_cells) {
    messages.out(message(msg::joining, first_name.c_str(), w1, h1, second_name.c_str(), w2, h2,
                         vertical ? "vertically" : "horizontally"));
    if (vertical)
        check_cell_limit(std::max(w1, w2), std::uint64_t{h1} + h2, max_cells);
    else
        check_cell_limit(std::uint64_t{w1} + w2, std::max(h1, h2), max_cells);
}

// One input of a join on the sample path, with its codes in the output's
// format and the sample it fills out with.
struct join_part {
    const sample_image& image;
    code_table table;
    std::uint64_t first_row = 0;  // vertical: the output row of its row 0
};

// Cells [begin, end) of the joined grid (rw wide) as codes at `out`, each
// `step` units long. A part fills out the rows (horizontal) or the
// columns (vertical) it lacks with the sample that combine_* use.
template <typename Out>
void fill_join(const join_part& a, const join_part& b, bool vertical, std::size_t rw, std::size_t begin,
               std::size_t end, Out* out, std::size_t step) {
    const auto copy = [&](const join_part& p, std::size_t y, std::size_t x0, std::size_t x1) {
        const std::size_t w = p.image.width;
        const std::size_t from = y * w;
        p.table.fill(from + x0, from + x1, out);
        out += (x1 - x0) * step;
    };
    const auto pad = [&](const join_part& p, unsigned s, std::size_t n) {
        p.table.repeat(s, n, out);
        out += n * step;
    };
    for (std::size_t i = begin; i < end;) {
        const std::size_t y = i / rw;
        const std::size_t x0 = i % rw;
        const std::size_t x1 = std::min(rw, x0 + (end - i));
        if (!vertical) {
            const std::size_t w1 = a.image.width;
            for (const join_part* p : {&a, &b}) {
                const std::size_t lo = p == &a ? 0 : w1;
                const std::size_t hi = p == &a ? w1 : rw;
                const std::size_t s0 = std::max(x0, lo);
                const std::size_t s1 = std::min(x1, hi);
                if (s0 >= s1) continue;
                if (y < p->image.height)
                    copy(*p, y, s0 - lo, s1 - lo);
                else
                    pad(*p, p->image.sample(0, p->image.height - 1), s1 - s0);
            }
        } else {
            const join_part& p = y < b.first_row ? a : b;
            const std::size_t py = y - p.first_row;
            const std::size_t w = p.image.width;
            if (x0 < w) copy(p, py, x0, std::min(x1, w));
            if (x1 > w) pad(p, p.image.sample(static_cast<std::uint32_t>(w - 1), 0), x1 - std::max(x0, w));
        }
        i += x1 - x0;
    }
}

int join_samples(bool vertical, const sample_image& first, const sample_image& second, const std::string& first_name,
                 const std::string& second_name, const std::string& out_name, file_format out_format,
                 heightfield::message_sink& messages, std::string* reason, std::optional<std::uint64_t> max_cells) {
    announce_join(vertical, first_name, first.width, first.height, second_name, second.width, second.height,
                  messages, max_cells);
    const join_shape shape = shape_of_join(vertical, first.width, first.height, second.width, second.height);
    const auto rw = static_cast<std::uint32_t>(shape.width);
    const auto rh = static_cast<std::uint32_t>(shape.height);
    messages.out(message(msg::grid_shape, out_name.c_str(), rw, rh));
    const auto codes_of = [&](const sample_image& image) {
        const sample_extremes ends = find_sample_extremes(image);
        return code_table(*find_format(out_format), image, ends, [](float*, std::size_t) {});
    };
    const join_part a{first, codes_of(first), 0};
    const join_part b{second, codes_of(second), vertical ? first.height : 0};
    const std::size_t step = a.table.bytes_per_cell();
    if (const int status = write_sampled(
            out_format, rw, rh, out_name, {.messages = &messages},
            {[&](std::size_t lo, std::size_t hi, std::uint8_t* out) { fill_join(a, b, vertical, rw, lo, hi, out, step); },
             [&](std::size_t lo, std::size_t hi, std::int32_t* out) { fill_join(a, b, vertical, rw, lo, hi, out, 1); }}))
        return write_failed(status, out_name, reason);
    return 0;
}

// One input of a run, read through its reader: as samples where the run
// may take the sample path and the reader gives them, else as a grid.
struct run_input {
    std::optional<sample_image> image;
    height_grid grid;
};

// `dumped`: a grid of at most 8 columns is dumped, from floats. Nullopt
// when a quiet reader refused the file, having said why.
std::optional<run_input> read_input(const std::string& name, file_format format, const read_options& opt,
                                    bool sampled, bool dumped) {
    const reader_ptr reader = open_input(name, format, opt);
    if (!reader) return std::nullopt;
    run_input in;
    if (sampled && !(dumped && reader->width() <= 8)) in.image = reader->samples();
    if (!in.image) in.grid = reader->grid();
    return in;
}

}  // namespace

band_map band_map_for(const shift_settings& settings, const height_range& range) {
    band_map m;
    m.lo = settings.use_thresholds ? settings.fmin : range.min;
    const double hi = settings.use_thresholds ? settings.fmax : range.max;
    m.scale = to_float(1.0 / (hi - m.lo));
    return m;
}

height_range adjust_heights(height_grid& grid, const shift_settings& settings) {
    height_range range;
    float* v = grid.values.data();
    const std::size_t count = grid.values.size();
    if (count == 0) return range;

    if (settings.negate)
        parallel_for(count, convert_grain, [v](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) v[i] = negated(v[i]);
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

    const band_map map = band_map_for(settings, range);
    parallel_for(count, convert_grain, [=](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) v[i] = map(v[i]);
    });
    return range;
}

join_shape shape_of_join(bool vertical, std::uint32_t w1, std::uint32_t h1, std::uint32_t w2, std::uint32_t h2) {
    const char* const which[] = {"first", "second"};
    const std::uint32_t sides[2][2] = {{w1, h1}, {w2, h2}};
    join_shape shape;
    if (vertical) {
        shape.width = std::max(w1, w2);
        shape.height = std::uint64_t{h1} + h2;
    } else {
        shape.width = std::uint64_t{w1} + w2;
        shape.height = std::max(h1, h2);
    }
    // A grid with columns but no rows (or rows but no columns) has no value
    // to fill out with.
    for (int g = 0; g < 2; ++g) {
        const std::uint32_t along = vertical ? sides[g][1] : sides[g][0];
        const std::uint32_t across = vertical ? sides[g][0] : sides[g][1];
        if (along > 0 && across == 0 && (vertical ? shape.width : shape.height) > 0)
            throw fatal_error(message(msg::join_fill_out, which[g], vertical ? "columns" : "rows"));
    }
    if (shape.width > UINT32_MAX || shape.height > UINT32_MAX || !grid_fits(shape.width, shape.height))
        throw memory_failure(message(msg::result_allocation));
    return shape;
}

height_grid combine_horizontal(const height_grid& first, const height_grid& second) {
    const join_shape shape = shape_of_join(false, first.width, first.height, second.width, second.height);
    const auto rh = static_cast<std::uint32_t>(shape.height);
    height_grid result = allocate_result(shape.width, rh);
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
    const join_shape shape = shape_of_join(true, first.width, first.height, second.width, second.height);
    const auto rw = static_cast<std::uint32_t>(shape.width);
    height_grid result = allocate_result(rw, shape.height);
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
                   heightfield::message_sink& messages, std::string* reason, std::optional<std::uint64_t> max_cells,
                   bool samples) {
    if (settings.negate)
        messages.out(message(msg::inverting));
    else if (settings.remap && !settings.use_thresholds)
        messages.out(message(msg::rescaling));

    // Both names are classified before any file is opened.
    const auto in_format = format_from_extension(infile);
    if (!in_format) messages.err(message(msg::unknown_extension_warning, infile.c_str()));
    const auto out_format = format_from_extension(outfile);
    if (!out_format) throw usage_failure(message(msg::unknown_extension, outfile.c_str()));

    keep_last_err reading(&messages);
    const reader_ptr reader =
        open_input(infile, in_format.value_or(FORMAT_PGM), {.messages = &reading, .max_cells = max_cells});
    if (!reader) return read_failed(1, reading, infile, reason);
    // A grid of at most 8 columns is dumped, from floats; an output that is
    // the input would be truncated under its mapped samples.
    if (samples && sample_path_writes(*out_format) && reader->width() > 8 && !same_file(infile, outfile))
        if (const std::optional<sample_image> image = reader->samples())
            return convert_samples(*image, infile, outfile, *out_format, settings, messages, reason);
    height_grid grid = reader->grid();
    messages.out(message(msg::grid_shape, infile.c_str(), grid.width, grid.height));

    const height_range range = adjust_heights(grid, settings);
    report_range(range, settings, messages);

    if (grid.width <= 8) dump_heightfield(grid, messages);
    if (const int status = write_heightfield(grid, outfile, *out_format, {.messages = &messages}))
        return write_failed(status, outfile, reason);
    return 0;
}

int run_join(bool vertical, const std::string& first_name, const std::string& second_name,
             const std::string& out_name, heightfield::message_sink& messages, std::string* reason,
             std::optional<std::uint64_t> max_cells, bool samples) {
    const auto out_format = format_from_extension(out_name);
    const bool sampled = samples && out_format && sample_path_writes(*out_format);
    // The combiner reads Targa quietly and swallows PGM comments; an input
    // without a known extension is read by its content, with a warning.
    const auto read = [&](const std::string& name, keep_last_err& seen, bool may_sample, bool dumped) {
        const auto format = format_from_extension(name);
        if (!format) seen.err(message(msg::unknown_extension_warning, name.c_str()));
        return read_input(name, format.value_or(FORMAT_PGM),
                          {.quiet = true, .echo_comments = false, .messages = &seen, .max_cells = max_cells},
                          may_sample && !same_file(name, out_name), dumped);
    };
    keep_last_err reading_first(&messages);
    std::optional<run_input> first = read(first_name, reading_first, sampled, true);
    if (!first) return read_failed(1, reading_first, first_name, reason);
    keep_last_err reading_second(&messages);
    std::optional<run_input> second = read(second_name, reading_second, first->image.has_value(), false);
    if (!second) return read_failed(1, reading_second, second_name, reason);
    if (first->image && second->image)
        return join_samples(vertical, *first->image, *second->image, first_name, second_name, out_name, *out_format,
                            messages, reason, max_cells);
    // One input without samples takes both to floats, with the same values.
    if (first->image) first->grid = grid_of_samples(*first->image);

    const height_grid& a = first->grid;
    const height_grid& b = second->grid;
    announce_join(vertical, first_name, a.width, a.height, second_name, b.width, b.height, messages, max_cells);
    const height_grid result = vertical ? combine_vertical(a, b) : combine_horizontal(a, b);
    messages.out(message(msg::grid_shape, out_name.c_str(), result.width, result.height));
    if (a.width <= 8) dump_heightfield(a, messages);
    if (const int status = write_heightfield_file(result, out_name, {.messages = &messages}))
        return write_failed(status, out_name, reason);
    return 0;
}
