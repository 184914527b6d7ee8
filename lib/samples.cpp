// SPDX-License-Identifier: MIT
#include "samples.h"

#include "messages.h"
#include "numbers.h"
#include "parallel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

// Turns integer samples into a format's output codes with no float grid between them. open_samples
// gets an image from a reader, find_sample_extremes bounds its samples, and a code_table built on
// those bounds runs the reader's height rule, the transform and the format's encoder, once per
// sample value when a table pays off. Its fill then serves any range of cells, numbered row by
// row. write_sampled hands such a fill to the format's write_cells, and write_row_values does so
// for images whose rows are constant. Both writers need a format for which sample_path_writes
// holds, as they use the format's row without checking it.
bool sample_path_writes(file_format format) {
    const format_ops* row = find_format(format);
    return row && row->write_cells;
}

// x and y must lie inside the image, as nothing is checked here. Widening y first keeps the cell
// index from wrapping at 32 bits. For pixels24, cell 2 takes its high byte from data[8] and its
// low one from data[7].
unsigned sample_image::sample(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = x + std::size_t{y} * width;
    switch (layout) {
    case sample_layout::bytes: return data[i];
    case sample_layout::words: return unsigned{data[2 * i]} << 8 | data[2 * i + 1];
    case sample_layout::pixels24: return unsigned{data[3 * i + 2]} << 8 | data[3 * i + 1];
    // A row is 2 * width bytes long: with width 4, cell (1, 2) joins data[17] and data[21].
    case sample_layout::halves: {
        const std::uint8_t* row = data + std::size_t{2} * width * y;
        return unsigned{row[x]} << 8 | row[width + x];
    }
    case sample_layout::le_words: return unsigned{data[2 * i + 1]} << 8 | data[2 * i];
    }
    return 0;
}

namespace {

// Calls f(sample) for cells [begin, end) of the image in order; the layout
// is chosen once, outside the loop.
template <typename F>
void for_samples(const sample_image& image, std::size_t begin, std::size_t end, F&& f) {
    const std::uint8_t* d = image.data;
    switch (image.layout) {
    case sample_layout::bytes:
        for (std::size_t i = begin; i < end; ++i) f(d[i]);
        break;
    case sample_layout::words:
        for (std::size_t i = begin; i < end; ++i) f(unsigned{d[2 * i]} << 8 | d[2 * i + 1]);
        break;
    case sample_layout::pixels24:
        for (std::size_t i = begin; i < end; ++i) f(unsigned{d[3 * i + 2]} << 8 | d[3 * i + 1]);
        break;
    case sample_layout::halves: {
        const std::size_t w = image.width;
        // A range may begin in mid-row, so the start is split into row and column once and then
        // advanced. The width must not be 0 here, even for an empty range.
        std::size_t y = begin / w;
        std::size_t x = begin % w;
        for (std::size_t i = begin; i < end; ++y, x = 0) {
            const std::uint8_t* row = d + 2 * w * y;
            // The run ends with the row or with the range, whichever comes first. With width 10,
            // cells 7 to 24 are visited as runs of 3, 10 and 5.
            const std::size_t stop = std::min(w, x + (end - i));
            for (; x < stop; ++x, ++i) f(unsigned{row[x]} << 8 | row[w + x]);
        }
        break;
    }
    case sample_layout::le_words:
        for (std::size_t i = begin; i < end; ++i) f(unsigned{d[2 * i + 1]} << 8 | d[2 * i]);
        break;
    }
}

// K is a template argument so that each memcpy has a size known at compile time. The table is
// indexed by the sample itself, not by its distance from the lowest one.
template <std::size_t K>
void fill_bytes(const sample_image& image, const std::uint8_t* table, std::size_t begin, std::size_t end,
                std::uint8_t* out) {
    for_samples(image, begin, end, [&](unsigned s) {
        std::memcpy(out, table + s * K, K);
        out += K;
    });
}

}  // namespace

// The reader is a local here, so a returned image has to carry the memory behind `data` itself, in
// `file` or `decoded`.
std::optional<sample_image> open_samples(const std::string& name, file_format format, const read_options& opt) {
    const reader_ptr reader = open_input(name, format, opt);
    if (!reader) return std::nullopt;
    return reader->samples();
}

height_grid grid_of_samples(const sample_image& image) {
    height_grid grid;
    try {
        grid = make_grid(image.width, image.height);
    } catch (const std::bad_alloc&) {
        throw memory_failure(message(msg::result_allocation));
    }
    float* out = grid.values.data();
    constexpr std::size_t batch = 2048;
    // Each call writes only its own cells of `out` and has its own batch on the stack, so the
    // ranges need no locking. A range of 5000 cells goes through in batches of 2048, 2048 and 904.
    parallel_for(static_cast<std::size_t>(image.cells()), convert_grain, [&](std::size_t b, std::size_t e) {
        unsigned samples[batch];
        for (std::size_t first = b; first < e; first += batch) {
            const std::size_t n = std::min(batch, e - first);
            unsigned* next = samples;
            for_samples(image, first, first + n, [&next](unsigned s) { *next++ = s; });
            image.values(samples, n, out + first);
        }
    });
    return grid;
}

namespace {

// The extremes of cells [begin, end), in loops the compiler can vectorize:
// the accumulators are locals of the sample's own width.
sample_extremes extremes_in(const sample_image& image, std::size_t begin, std::size_t end) {
    const std::uint8_t* d = image.data;
    if (image.layout == sample_layout::bytes) {
        // Starting from the opposite ends lets the first cell replace both. An empty range would
        // come back with lo above hi.
        std::uint8_t lo = 0xFF;
        std::uint8_t hi = 0;
        for (std::size_t i = begin; i < end; ++i) {
            lo = std::min(lo, d[i]);
            hi = std::max(hi, d[i]);
        }
        return {lo, hi};
    }
    // Sixteen bits hold every sample of the remaining layouts, which join two bytes.
    std::uint16_t lo = 0xFFFF;
    std::uint16_t hi = 0;
    for_samples(image, begin, end, [&lo, &hi](unsigned s) {
        lo = std::min(lo, static_cast<std::uint16_t>(s));
        hi = std::max(hi, static_cast<std::uint16_t>(s));
    });
    return {lo, hi};
}

}  // namespace

// Each part stores its result in its own slot of `found`, and the slots are merged after the
// parallel loop. An image without cells gets default extremes, before any division into parts.
sample_extremes find_sample_extremes(const sample_image& image) {
    const auto cells = static_cast<std::size_t>(image.cells());
    if (cells == 0) return {};
    const std::size_t parts = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, cells / lookup_grain));
    std::vector<sample_extremes> found(parts);
    parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
        // The last part also takes the remainder: 10 cells in 3 parts are split as 0-2, 3-5 and
        // 6-9.
        for (std::size_t p = b; p < e; ++p)
            found[p] = extremes_in(image, cells / parts * p, p + 1 == parts ? cells : cells / parts * (p + 1));
    });
    sample_extremes r = found[0];
    for (const sample_extremes& f : found) {
        r.lo = std::min(r.lo, f.lo);
        r.hi = std::max(r.hi, f.hi);
    }
    return r;
}

namespace {

// Samples handed to the code stages at a time.
constexpr std::size_t code_batch = 2048;

}  // namespace

code_table::code_table(const format_ops& format, const sample_image& image, const sample_extremes& ends,
                       height_transform transform)
    : format_(format), image_(image), transform_(std::move(transform)), bytes_(format.code_bytes) {
    // Both ends count: lo 10 and hi 12 make 3 values.
    const std::size_t range = std::size_t{ends.hi - ends.lo} + 1;
    // A table is built only if the cells number at least four times the values it would encode. A
    // range of 65536 needs 262144 cells; with 200000 the limit is 50000 and each cell is encoded
    // directly. Fewer than 4 cells always go direct.
    direct_ = range > image.cells() / 4;
    if (direct_) return;
    // The tables start at sample 0 so that lookups need no subtraction; entries below ends.lo stay
    // zero. `ends` must therefore bound every sample of the image, or a lookup reads an unfilled
    // entry or runs past the table.
    if (bytes_ > 0)
        bytes_table_.resize(std::size_t{ends.hi + 1} * bytes_);
    else
        p2_table_.resize(std::size_t{ends.hi} + 1);
    unsigned samples[code_batch];
    for (std::size_t first = 0; first < range; first += code_batch) {
        const std::size_t n = std::min(code_batch, range - first);
        for (std::size_t k = 0; k < n; ++k) samples[k] = ends.lo + static_cast<unsigned>(first + k);
        encode(samples, n, bytes_table_.empty() ? nullptr : bytes_table_.data() + samples[0] * bytes_,
               p2_table_.empty() ? nullptr : p2_table_.data() + samples[0]);
    }
}

// n must not exceed code_batch, the size of `heights`. Table building, direct filling and repeat
// all come through here, so a sample gets the same code by each route. The transform must treat
// each height on its own, because a table feeds it consecutive sample values rather than
// neighbouring cells.
void code_table::encode(const unsigned* samples, std::size_t n, std::uint8_t* bytes, std::int32_t* p2) const {
    float heights[code_batch];
    image_.values(samples, n, heights);
    transform_(heights, n);
    format_.encode(heights, n, bytes, p2);
}

// `out` points at the code of cell `begin`, not of cell 0, so the direct path offsets each batch
// by first - begin.
template <typename Out>
void code_table::fill_cells(std::size_t begin, std::size_t end, Out* out) const {
    if (direct_) {
        constexpr bool p2 = std::is_same_v<Out, std::int32_t>;
        const std::size_t step = p2 ? 1 : bytes_;
        unsigned samples[code_batch];
        for (std::size_t first = begin; first < end; first += code_batch) {
            const std::size_t n = std::min(code_batch, end - first);
            unsigned* next = samples;
            for_samples(image_, first, first + n, [&next](unsigned s) { *next++ = s; });
            Out* at = out + (first - begin) * step;
            if constexpr (p2)
                encode(samples, n, nullptr, at);
            else
                encode(samples, n, at, nullptr);
        }
        return;
    }
    // The integer table is filled only when the format's code_bytes is 0, so this overload belongs
    // to such formats and the byte one to codes of 1 to 3 bytes.
    if constexpr (std::is_same_v<Out, std::int32_t>) {
        const std::int32_t* t = p2_table_.data();
        for_samples(image_, begin, end, [&](unsigned s) { *out++ = t[s]; });
    } else {
        const std::uint8_t* t = bytes_table_.data();
        switch (bytes_) {
        case 1: fill_bytes<1>(image_, t, begin, end, out); break;
        case 2: fill_bytes<2>(image_, t, begin, end, out); break;
        case 3: fill_bytes<3>(image_, t, begin, end, out); break;
        default: break;
        }
    }
}

void code_table::fill(std::size_t begin, std::size_t end, std::uint8_t* out) const { fill_cells(begin, end, out); }

void code_table::fill(std::size_t begin, std::size_t end, std::int32_t* out) const { fill_cells(begin, end, out); }

// Encodes `s` afresh instead of looking it up, so it also works without a table and for a sample
// outside the range the table covers. The local buffer limits codes to 3 bytes.
void code_table::repeat(unsigned s, std::size_t count, std::uint8_t* out) const {
    if (count == 0) return;
    std::uint8_t code[3];
    encode(&s, 1, code, nullptr);
    if (bytes_ == 1) {
        std::memset(out, code[0], count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i, out += bytes_) std::memcpy(out, code, bytes_);
}

void code_table::repeat(unsigned s, std::size_t count, std::int32_t* out) const {
    if (count == 0) return;
    std::int32_t code = 0;
    encode(&s, 1, nullptr, &code);
    std::fill(out, out + count, code);
}

int write_sampled(file_format format, std::uint32_t width, std::uint32_t height, const std::string& name,
                  const write_options& opt, const cell_fills& fill) {
    const format_ops& row = *find_format(format);
    opt.messages->out(row.writing_line);
    return row.write_cells(width, height, name, opt.memory, fill);
}

// row_value is called once per row, in order, on the calling thread; the fills then only copy
// finished codes.
int write_row_values(file_format format, std::uint32_t width, std::uint32_t height, const std::string& name,
                     const write_options& opt, const std::function<float(std::uint32_t)>& row_value) {
    const format_ops& row = *find_format(format);
    const std::size_t step = row.code_bytes;
    // A row's codes are a fill at memory speed, so for the formats that
    // only store codes the write into the file is the whole cost, and
    // helpers only add their waking and the moving of the bytes between
    // cores: these are written on this thread, straight into the file's
    // buffer. The others have work of their own to share (text, LZW,
    // deflate).
    const bool plain = format == FORMAT_PG8 || format == FORMAT_TGA || format == FORMAT_R16;
    const thread_cap cap(plain ? 1 : worker_count());
    std::vector<float> heights(height);
    for (std::uint32_t y = 0; y < height; ++y) heights[y] = row_value(y);
    // A step of 0 means integer codes, so one of the two vectors is always empty.
    std::vector<std::uint8_t> bytes(step * height);
    std::vector<std::int32_t> p2(step == 0 ? height : 0);
    row.encode(heights.data(), height, bytes.data(), p2.data());
    // Cells [begin, end) as runs of their rows' codes.
    const auto along_rows = [width](std::size_t begin, std::size_t end, auto run) {
        for (std::size_t i = begin; i < end;) {
            // With width 4, cells 6 to 12 become 2 cells of row 1, 4 of row 2 and 1 of row 3.
            const std::size_t n = std::min(end - i, width - i % width);
            run(i / width, n);
            i += n;
        }
    };
    return write_sampled(
        format, width, height, name, opt,
        {[&](std::size_t begin, std::size_t end, std::uint8_t* out) {
            along_rows(begin, end, [&](std::size_t y, std::size_t n) {
                const std::uint8_t* code = bytes.data() + y * step;
                if (step == 1) {
                    std::memset(out, code[0], n);
                    out += n;
                } else if (n > 0) {
                    // The code once, then what is there doubled until the run is full.
                    std::memcpy(out, code, step);
                    // Copying at most what is already there keeps source and target from
                    // overlapping, as memcpy requires. For 5 cells of 3 bytes, `done` goes 3, 6,
                    // 12, 15.
                    for (std::size_t done = step, all = n * step; done < all;) {
                        const std::size_t more = std::min(done, all - done);
                        std::memcpy(out + done, out, more);
                        done += more;
                    }
                    out += n * step;
                }
            });
        },
        [&](std::size_t begin, std::size_t end, std::int32_t* out) {
            along_rows(begin, end, [&](std::size_t y, std::size_t n) { out = std::fill_n(out, n, p2[y]); });
        }});
}
