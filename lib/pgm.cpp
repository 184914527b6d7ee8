// SPDX-License-Identifier: MIT
#include "pgm.h"

#include "bytes.h"
#include "numbers.h"
#include "parallel.h"
#include "row_writer.h"
#include "messages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

void open_output(output_file& file, const std::string& name, std::vector<std::uint8_t>* memory) {
    if (const int err = file.open(name, memory))
        throw output_failure(system_message(message_format(msg::open_output), err), err, name);
}

void close_output(output_file& file, const std::string& name) {
    if (const int err = file.close()) throw_write_error(name, err);
}

void write_pgm_header(output_file& file, const char* magic, std::uint32_t width, std::uint32_t height) {
    const std::string header = string_printf("%s\n%u %u\n%d\n", magic, width, height, 255);
    file.write(header.data(), header.size());
}

// The text of the samples 0 to 999 with their space after them, four
// bytes each: most P2 samples, copied where to_chars would work out each
// one's digits again.
struct small_samples {
    char text[1000][4];
    std::uint8_t length[1000];
    small_samples() {
        for (int v = 0; v < 1000; ++v) {
            char digits[max_format_chars];
            const char* end = format_int(digits, v);
            const auto n = static_cast<std::size_t>(end - digits);
            std::memcpy(text[v], digits, n);
            std::memset(text[v] + n, ' ', 4 - n);
            length[v] = static_cast<std::uint8_t>(n + 1);
        }
    }
};

// "v " at `out`, returning the end; up to 4 bytes past `out` are written
// for a sample below 1000.
inline char* put_sample(char* out, std::int32_t v, const small_samples& small) {
    if (v >= 0 && v < 1000) {
        std::memcpy(out, small.text[v], 4);
        return out + small.length[v];
    }
    out = format_int(out, v);
    *out++ = ' ';
    return out;
}

}  // namespace

int write_pgm_ascii_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                          std::vector<std::uint8_t>* memory, const cell_fills& fills) {
    const cell_samples& fill = fills.p2;
    output_file file;
    open_output(file, name, memory);
    write_pgm_header(file, "P2", width, height);
    // "-2147483648 " is the longest sample.
    constexpr std::size_t max_sample_chars = 12;
    static const small_samples small;
    write_rows(file, width, height, max_sample_chars, format_grain,
               [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1, char* out) {
                   // The samples a few hundred at a time, each then formatted.
                   constexpr std::uint32_t batch = 256;
                   std::int32_t samples[batch];
                   const std::size_t row = std::size_t{y} * width;
                   for (std::uint32_t x = x0; x < x1; x += std::min(batch, x1 - x)) {
                       const std::uint32_t n = std::min(batch, x1 - x);
                       fill(row + x, row + x + n, samples);
                       for (std::uint32_t k = 0; k < n; ++k) out = put_sample(out, samples[k], small);
                   }
                   return out;
               });
    close_output(file, name);
    return 0;
}

int write_pgm_binary_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                           std::vector<std::uint8_t>* memory, const cell_fills& fills) {
    const cell_bytes& fill = fills.bytes;
    output_file file;
    open_output(file, name, memory);
    write_pgm_header(file, "P5", width, height);
    write_items(file, std::size_t{width} * height, 1, convert_grain, [&](std::size_t begin, std::size_t end, char* out) {
        fill(begin, end, reinterpret_cast<std::uint8_t*>(out));
    });
    close_output(file, name);
    return 0;
}

void encode_pgm_ascii(const float* heights, std::size_t n, std::uint8_t*, std::int32_t* p2) {
    for (std::size_t k = 0; k < n; ++k) p2[k] = pgm_ascii_code(heights[k]);
}

void encode_pgm_binary(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t*) {
    for (std::size_t k = 0; k < n; ++k) bytes[k] = pgm_binary_code(heights[k]);
}

int write_pgm_ascii_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_pgm_ascii_cells(grid.width, grid.height, name, memory,
                                 {.bytes = {}, .p2 = [v](std::size_t begin, std::size_t end, std::int32_t* out) {
                                     encode_pgm_ascii(v + begin, end - begin, nullptr, out);
                                 }});
}

int write_pgm_binary_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_pgm_binary_cells(grid.width, grid.height, name, memory,
                                  {.bytes = [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                                      encode_pgm_binary(v + begin, end - begin, out, nullptr);
                                  }, .p2 = {}});
}

int write_pgm_ascii(const height_grid& grid, const std::string& name) {
    return write_pgm_ascii_to(grid, name, nullptr);
}

int write_pgm_binary(const height_grid& grid, const std::string& name) {
    return write_pgm_binary_to(grid, name, nullptr);
}

// ---- Reading ----

namespace {

// Width x height x 4 needs up to 66 bits when both sides fit in 32.
__extension__ typedef unsigned __int128 wide_count;

std::string wide_decimal(wide_count v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

// Tokens and comment remainders are views into the file, used whole
// whatever their length.
class pgm_cursor {
public:
    explicit pgm_cursor(std::span<const std::uint8_t> file) : file_(file) {}

    std::size_t pos = 2;  // after the signature

    bool at_end() const { return pos >= file_.size(); }
    std::size_t left() const { return file_.size() - pos; }
    std::uint8_t peek() const { return file_[pos]; }

    std::string_view view(std::size_t begin, std::size_t end) const {
        return {reinterpret_cast<const char*>(file_.data()) + begin, end - begin};
    }

    bool next_token(std::string_view& token) {
        while (pos < file_.size() && is_white(file_[pos])) ++pos;
        if (pos == file_.size()) return false;
        const std::size_t begin = pos;
        while (pos < file_.size() && !is_white(file_[pos])) ++pos;
        token = view(begin, pos);
        return true;
    }

    // Up to, not including, the next line feed.
    std::string_view rest_of_line() {
        const std::size_t begin = pos;
        const void* lf = pos < file_.size() ? std::memchr(file_.data() + pos, '\n', file_.size() - pos) : nullptr;
        pos = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - file_.data()) : file_.size();
        return view(begin, pos);
    }

    void skip_line_feeds() {
        while (pos < file_.size() && file_[pos] == '\n') ++pos;
    }

    const std::uint8_t* data() const { return file_.data() + pos; }

private:
    std::span<const std::uint8_t> file_;
};

void echo_comment(std::string_view text, heightfield::message_sink& messages) {
    std::string line = message_format(msg::pgm_comment);
    line += text;
    line += '\n';
    messages.out(line);
}

[[noreturn]] void refuse_size(const char* what, unsigned long value) {
    throw fatal_error(message(msg::pgm_side_too_wide, what, value));
}

[[noreturn]] void refuse_allocation(wide_count bytes) {
    throw memory_failure(message(msg::pgm_allocation, wide_decimal(bytes).c_str()));
}

}  // namespace

namespace {

float ascii_sample(const std::uint8_t* begin, const std::uint8_t* end, double maxval) {
    const std::string_view token(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    return to_float(static_cast<double>(to_float(parse_decimal(token))) / maxval);
}

// Parses the tokens of [p, end) as cells [first, first + limit) through
// store(cell, token begin, token end) and returns how many it stored; a
// token never straddles `end` (the caller cuts at white space).
template <typename Store>
std::size_t parse_tokens(const std::uint8_t* p, const std::uint8_t* end, std::size_t first, std::size_t limit,
                         const Store& store) {
    std::size_t k = 0;
    while (k < limit) {
        while (p < end && is_white(*p)) ++p;
        if (p == end) break;
        const std::uint8_t* begin = p;
        while (p < end && !is_white(*p)) ++p;
        store(first + k++, begin, p);
    }
    return k;
}

// The first white-space byte at or after `at` (or `end`): a cut there
// leaves every token whole on one side.
std::size_t white_at_or_after(const std::uint8_t* text, std::size_t at, std::size_t end) {
    while (at < end && !is_white(text[at])) ++at;
    return at;
}

// A P2 raster: white-space separated tokens, the first `cells` of them
// samples, stored by parse(text begin, text end, limit, to), which stores
// the tokens of its text (at most `limit`) at to[0, 1, ...] and returns
// how many; the rest are ignored. Returns how many were stored. Large
// rasters go a chunk of text at a time (each given back once parsed); a
// chunk is cut at white space into a few parts per thread, each part's
// tokens are converted once into a buffer of its own, and the parts'
// values then go to the cells that follow the parts before them. The
// threads take the parts as they finish one, so that a thread the machine
// holds back does not hold up the chunk. The cells and the count are
// those of a serial parse for any cut.
template <typename T, typename Parse>
std::uint64_t parse_ascii_raster(const std::uint8_t* text, std::size_t size, std::uint64_t cells, T* out,
                                 const Parse& parse, input_release& release, std::size_t offset) {
    const std::size_t workers = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, size / parse_grain));
    if (workers == 1)
        return parse(text, text + size, static_cast<std::size_t>(std::min<std::uint64_t>(cells, SIZE_MAX)), out);
    worker_pool pool(static_cast<unsigned>(workers - 1));
    constexpr std::size_t parts_per_worker = 4;
    const std::size_t most_parts = workers * parts_per_worker;
    // Two chunks' parts: while one chunk is parsed, the one before it is
    // copied to its cells, in the same job. A part of L bytes holds at
    // most L / 2 + 1 tokens; a chunk's parts share one buffer, made by
    // this thread and reused from chunk to chunk (buffers of the helpers'
    // own would grow their heaps while the others fault their pages in).
    struct chunk_parts {
        std::vector<std::size_t> cut;
        std::vector<std::uint64_t> first;
        std::vector<std::size_t> at;  // each part's values in `values`
        std::vector<std::size_t> count;
        std::unique_ptr<T[]> values;
        std::size_t room = 0;
        std::size_t parts = 0;
    };
    std::array<chunk_parts, 2> chunks;
    for (chunk_parts& c : chunks) {
        c.cut.resize(most_parts + 1);
        c.first.resize(most_parts + 1);
        c.at.resize(most_parts + 1);
        c.count.resize(most_parts);
    }
    const auto parse_part = [&](chunk_parts& c, std::size_t i) {
        c.count[i] = parse(text + c.cut[i], text + c.cut[i + 1], c.at[i + 1] - c.at[i], c.values.get() + c.at[i]);
    };
    const auto copy_part = [&](const chunk_parts& c, std::size_t i) {
        if (c.first[i] >= cells) return;
        const auto limit = static_cast<std::size_t>(std::min(cells, c.first[i + 1]) - c.first[i]);
        if (limit > 0) std::memcpy(out + c.first[i], c.values.get() + c.at[i], limit * sizeof(T));
    };
    // The copies of `done`'s parts and the parsing of `next`'s, each thread
    // taking the next item as it finishes one.
    const auto run_job = [&](const chunk_parts& done, chunk_parts& next) {
        std::atomic<std::size_t> item{0};
        const std::size_t items = done.parts + next.parts;
        pool.start(pool.threads(), 1, [&](std::size_t, std::size_t) {
            for (std::size_t i; (i = item.fetch_add(1, std::memory_order_relaxed)) < items;) {
                if (i < done.parts)
                    copy_part(done, i);
                else
                    parse_part(next, i - done.parts);
            }
        });
        pool.wait();
    };
    // Fewer chunks mean fewer waits for the slowest thread; the text of
    // two is mapped at a time.
    const std::size_t chunk_bytes = 2 * release_chunk;
    std::uint64_t n = 0;
    int set = 0;
    for (std::size_t pos = 0; pos < size && n < cells; set ^= 1) {
        chunk_parts& c = chunks[set];
        const std::size_t stop = white_at_or_after(text, std::min(size, pos + chunk_bytes), size);
        c.parts = std::min<std::size_t>(most_parts, std::max<std::size_t>(1, (stop - pos) / parse_grain));
        for (std::size_t i = 0; i <= c.parts; ++i)
            c.cut[i] = i == c.parts ? stop : white_at_or_after(text, pos + (stop - pos) / c.parts * i, stop);
        c.cut[0] = pos;
        c.at[0] = 0;
        for (std::size_t i = 0; i < c.parts; ++i) c.at[i + 1] = c.at[i] + (c.cut[i + 1] - c.cut[i]) / 2 + 1;
        if (c.room < c.at[c.parts]) {
            c.values.reset(new T[c.at[c.parts]]);
            c.room = c.at[c.parts];
        }
        run_job(chunks[set ^ 1], c);
        chunks[set ^ 1].parts = 0;
        c.first[0] = n;
        for (std::size_t i = 0; i < c.parts; ++i) c.first[i + 1] = c.first[i] + c.count[i];
        n = std::min(cells, c.first[c.parts]);
        release.done_up_to(offset + stop);
        pos = stop;
    }
    chunk_parts none;
    run_job(chunks[set ^ 1], none);
    return n;
}

struct pgm_header {
    unsigned long width = 0;
    unsigned long height = 0;
    double maxval = 0.0;
};

// The fields after the signature, comments before the width echoed as
// they come; the cursor ends after the one white-space byte that ends the
// header.
pgm_header read_pgm_header(pgm_cursor& in, const read_options& opt) {
    // A field whose token is missing (the file ended) is converted from
    // the text read last; with nothing after the signature that is the
    // signature itself, which gives 0.
    std::string_view last = in.view(0, 2);
    std::string_view token;
    bool have = in.next_token(token);
    if (have) last = token;
    while (have && token[0] == '#') {
        const std::string_view rest = in.rest_of_line();
        in.skip_line_feeds();
        // A bare "#word" line shows the word itself.
        if (opt.echo_comments) echo_comment(rest.empty() ? token : rest, *opt.messages);
        if (!rest.empty()) last = rest;
        have = in.next_token(token);
        if (have) last = token;
    }
    pgm_header h;
    h.width = parse_unsigned(last);
    if (in.next_token(token)) last = token;
    h.height = parse_unsigned(last);
    if (in.next_token(token)) last = token;
    h.maxval = parse_decimal(last);
    if (!in.at_end()) ++in.pos;  // the one white-space byte that ends the header
    return h;
}

// A P5 raster of one- or two-byte samples into `out`: the samples the
// file holds, at most `cells`.
std::uint64_t convert_raw_raster(const pgm_cursor& in, std::uint64_t cells, std::size_t sample_bytes, double maxval,
                                 float* out, input_release& release) {
    const std::uint64_t left = in.left();
    // A last sample of which only its first byte is there is missing.
    const std::uint64_t n = std::min<std::uint64_t>(left / sample_bytes, cells);
    const std::uint8_t* p = in.data();
    const std::size_t raster = in.pos;
    const auto after = [&](std::size_t done) { release.done_up_to(raster + done * sample_bytes); };
    if (sample_bytes == 1) {
        float table[256];
        for (unsigned b = 0; b < 256; ++b) table[b] = pgm_byte_value(b, maxval);
        parallel_chunks(
            static_cast<std::size_t>(n), lookup_grain, release_chunk,
            [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) out[i] = table[p[i]];
            },
            after);
    } else {
        parallel_chunks(
            static_cast<std::size_t>(n), lookup_grain, release_chunk / 2,
            [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) {
                    const unsigned sample = unsigned{p[2 * i]} << 8 | p[2 * i + 1];
                    out[i] = pgm_word_value(sample, maxval);
                }
            },
            after);
    }
    return n;
}

}  // namespace

void report_pgm_samples(std::uint64_t read, std::uint64_t cells, heightfield::message_sink& messages) {
    messages.out(message(msg::pgm_elements_read, static_cast<unsigned long>(read)));
    if (read != cells)
        messages.out(message(msg::pgm_points_missing, static_cast<unsigned long>(cells - read)));
}

pgm_raster describe_pgm(std::span<const std::uint8_t> file, const read_options& opt) {
    if (file.size() < 2) throw fatal_error(system_message(message_format(msg::pgm_read), 0));
    if (file[0] != 'P' || (file[1] != '5' && file[1] != '2')) throw fatal_error(message(msg::pgm_not_pgm));
    pgm_raster r;
    r.raw = file[1] == '5';
    pgm_cursor in(file);

    const pgm_header h = read_pgm_header(in, opt);
    if (h.width > UINT32_MAX) refuse_size("width", h.width);
    if (h.height > UINT32_MAX) refuse_size("height", h.height);
    check_cell_limit(h.width, h.height, opt.max_cells);
    r.width = static_cast<std::uint32_t>(h.width);
    r.height = static_cast<std::uint32_t>(h.height);
    r.maxval = h.maxval;
    r.cells = std::uint64_t{r.width} * r.height;
    const wide_count bytes = wide_count{r.cells} * 4;
    if (bytes > max_grid_bytes) refuse_allocation(bytes);
    if (r.cells > 0 && (r.maxval == 0.0 || std::isnan(r.maxval)))
        throw fatal_error(message(msg::pgm_maxval_zero));
    // A P5 sample is one byte up to maxval 255 and two, most significant
    // first, above it; the format has no wider samples.
    if (r.raw && r.maxval > 65535.0)
        throw fatal_error(message(msg::pgm_maxval_above, r.maxval));
    r.sample_bytes = r.raw && r.maxval > 255.0 ? 2 : 1;
    r.offset = in.pos;
    // A P5 raster's size is known up front, so a short file is too; a P2
    // raster needs at least two bytes per sample but one.
    const std::uint64_t left = in.left();
    r.surely_short = r.raw ? left / r.sample_bytes < r.cells : r.cells > 0 && left < 2 * r.cells - 1;
    return r;
}

namespace {

// A P2 token is plain when it is written in digits alone and its value is
// at most 65535; its value is then its sample.
constexpr unsigned not_plain = 0x10000u;

// The tokens of [p, end) as samples of T at to[0, ...], at most `limit` of
// them; returns how many, and clears `fits` when one is not plain or
// passes what T holds (0 stored for it). One pass over each token: the
// parse is most of a P2 read.
template <typename T>
std::size_t parse_plain_tokens(const std::uint8_t* p, const std::uint8_t* end, std::size_t limit, T* to,
                               std::atomic<bool>& fits) {
    constexpr unsigned most = sizeof(T) == 1 ? 0xFFu : 0xFFFFu;
    bool all_fit = true;
    std::size_t k = 0;
    while (k < limit) {
        while (p < end && is_white(*p)) ++p;
        if (p == end) break;
        unsigned v = 0;
        unsigned digit = 0;
        // Past 65535 the value stops growing: it is refused whatever follows.
        for (; p < end && (digit = static_cast<unsigned>(*p) - '0') <= 9; ++p) v = v < not_plain ? v * 10 + digit : v;
        if (p < end && !is_white(*p)) {
            v = not_plain;
            while (p < end && !is_white(*p)) ++p;
        }
        if (v > most) {
            all_fit = false;
            v = 0;
        }
        if constexpr (sizeof(T) == 1)
            to[k++] = static_cast<T>(v);
        else
            to[k++] = static_cast<T>(v >> 8 | (v & 0xFFu) << 8);  // stored most significant first
    }
    if (!all_fit) fits.store(false, std::memory_order_relaxed);
    return k;
}

// A P2 raster's samples into `samples` (cells of T: one byte, or two most
// significant first), the cells past the file's samples 0: how many the
// file holds, or nullopt when a token is not a whole number written in
// digits alone that T holds. `zeroed`: `samples` is zeros already.
template <typename T>
std::optional<std::uint64_t> parse_pgm_plain_samples(std::span<const std::uint8_t> file, const pgm_raster& raster,
                                                     T* samples, input_release& release, bool zeroed) {
    std::atomic<bool> fits{true};
    const std::uint64_t n = parse_ascii_raster(
        file.data() + raster.offset, file.size() - raster.offset, raster.cells, samples,
        [&](const std::uint8_t* begin, const std::uint8_t* end, std::size_t limit, T* to) {
            return parse_plain_tokens(begin, end, limit, to, fits);
        },
        release, raster.offset);
    if (!fits.load()) return std::nullopt;
    if (!zeroed) std::memset(samples + n, 0, static_cast<std::size_t>(raster.cells - n) * sizeof(T));
    return n;
}

void pgm_byte_values(const unsigned* samples, std::size_t count, float* heights, double maxval) {
    for (std::size_t k = 0; k < count; ++k) heights[k] = pgm_byte_value(samples[k], maxval);
}

void pgm_word_values(const unsigned* samples, std::size_t count, float* heights, double maxval) {
    for (std::size_t k = 0; k < count; ++k) heights[k] = pgm_word_value(samples[k], maxval);
}

}  // namespace

sample_image pgm_raw_image(const pgm_raster& r) {
    sample_image image;
    image.width = r.width;
    image.height = r.height;
    image.maxval = r.maxval;
    image.layout = r.sample_bytes == 1 ? sample_layout::bytes : sample_layout::words;
    image.value_rule = r.sample_bytes == 1 ? pgm_byte_values : pgm_word_values;
    return image;
}

std::uint64_t pgm_raw_samples_held(const pgm_raster& r, std::uint64_t file_size) {
    // A last sample of which only its first byte is there is missing.
    const std::uint64_t left = file_size > r.offset ? file_size - r.offset : 0;
    return std::min<std::uint64_t>(left / r.sample_bytes, r.cells);
}

namespace {

class pgm_reader final : public input_reader {
public:
    pgm_reader(input_source in, const read_options& opt) : input_reader(std::move(in)), opt_(opt) {
        r_ = describe_pgm(bytes(), opt_);
        width_ = r_.width;
        height_ = r_.height;
    }

    std::optional<sample_image> samples() override {
        // A maxval that is not positive stays on floats: there missing
        // cells and samples of 0 part on the sign of zero.
        if (!(r_.maxval > 0.0)) return std::nullopt;
        sample_image image;
        image.width = r_.width;
        image.height = r_.height;
        image.maxval = r_.maxval;
        const std::span<const std::uint8_t> file = bytes();
        if (!r_.raw) {
            // P2 tokens as samples whose value is the token's over maxval:
            // one byte each while they fit (maxval up to 255 makes that
            // likely), two otherwise.
            if (r_.maxval <= 255.0 && p2_samples<std::uint8_t>(image)) return image;
            if (p2_samples<std::uint16_t>(image)) return image;
            return std::nullopt;
        }
        const sample_image shape = pgm_raw_image(r_);
        image.layout = shape.layout;
        image.value_rule = shape.value_rule;
        std::uint64_t read = r_.cells;
        if (r_.surely_short) {
            // The samples there are copied into lazily zeroed pages: the
            // cells past them are zeros that cost nothing. A last sample
            // of which only its first byte is there is missing.
            read = (file.size() - r_.offset) / r_.sample_bytes;
            const auto size = static_cast<std::size_t>(r_.cells) * r_.sample_bytes;
            image.decoded.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
            if (!image.decoded) return std::nullopt;
            std::memcpy(image.decoded.get(), file.data() + r_.offset, static_cast<std::size_t>(read) * r_.sample_bytes);
            image.data = image.decoded.get();
        } else {
            image.data = file.data() + r_.offset;
            image.file = take_file();
        }
        report_pgm_samples(read, r_.cells, *opt_.messages);
        return image;
    }

private:
    // The P2 raster as samples of T into `image`; false, with nothing said,
    // where a token does not fit T or is not plain. A raster that is surely
    // short gets lazily zeroed pages, so that the cells past it cost
    // nothing: a small file may claim gigabytes.
    template <typename T>
    bool p2_samples(sample_image& image) {
        const auto cells = static_cast<std::size_t>(r_.cells);
        void* block = r_.surely_short ? std::calloc(cells == 0 ? 1 : cells, sizeof(T))
                                      : allocate_for_writing(sizeof(T) * cells);
        image.decoded.reset(static_cast<std::uint8_t*>(block));
        if (!image.decoded) return false;
        // The text is given back as it is parsed: the samples are all that
        // is read from here on.
        input_release release = releaser();
        const std::optional<std::uint64_t> n = parse_pgm_plain_samples(
            bytes(), r_, reinterpret_cast<T*>(image.decoded.get()), release, r_.surely_short);
        if (!n) {
            image.decoded.reset();
            return false;
        }
        image.layout = sizeof(T) == 1 ? sample_layout::bytes : sample_layout::words;
        image.value_rule = pgm_byte_values;
        image.data = image.decoded.get();
        report_pgm_samples(*n, r_.cells, *opt_.messages);
        return true;
    }

public:
    height_grid grid() override {
        height_grid grid;
        try {
            grid = make_grid(r_.width, r_.height, r_.surely_short ? cell_fill::zeroed : cell_fill::uninitialized);
        } catch (const std::bad_alloc&) {
            refuse_allocation(wide_count{r_.cells} * 4);
        }
        input_release release = releaser();
        pgm_cursor in(bytes());
        in.pos = r_.offset;
        float* out = grid.values.data();
        std::uint64_t n = 0;
        if (r_.raw) {
            n = convert_raw_raster(in, r_.cells, r_.sample_bytes, r_.maxval, out, release);
        } else {
            const double maxval = r_.maxval;
            n = parse_ascii_raster(
                in.data(), in.left(), r_.cells, out,
                [maxval](const std::uint8_t* begin, const std::uint8_t* end, std::size_t limit, float* to) {
                    return parse_tokens(begin, end, 0, limit,
                                        [&](std::size_t k, const std::uint8_t* tb, const std::uint8_t* te) {
                                            to[k] = ascii_sample(tb, te, maxval);
                                        });
                },
                release, in.pos);
            // Samples missing from an uninitialized block are zeros too.
            if (!r_.surely_short) std::fill(out + n, out + r_.cells, 0.0f);
        }
        report_pgm_samples(n, r_.cells, *opt_.messages);
        return grid;
    }

private:
    read_options opt_;
    pgm_raster r_;
};

}  // namespace

reader_ptr describe_pgm_input(input_source in, const std::string&, const read_options& opt) {
    return std::make_unique<pgm_reader>(std::move(in), opt);
}

input_source load_pgm_input(const std::string& name) {
    auto file = std::make_unique<input_file>();
    if (const int err = file->open(name))
        throw input_failure(system_message(message_format(msg::pgm_open_input), err), err, name);
    if (const int err = file->load())
        throw input_failure(system_message(message_format(msg::pgm_read), err), err, name);
    const std::span<const std::uint8_t> bytes = file->bytes();
    return {std::move(file), bytes};
}

reader_ptr open_pgm(const std::string& name, const read_options& opt) {
    return describe_pgm_input(load_pgm_input(name), name, opt);
}

height_grid parse_pgm(std::span<const std::uint8_t> file, const read_options& opt) {
    return pgm_reader({nullptr, file}, opt).grid();
}
