// SPDX-License-Identifier: MIT
#include "samples.h"

#include "gif.h"
#include "numbers.h"
#include "parallel.h"
#include "sample_values.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include <sys/stat.h>

std::size_t cell_code_bytes(file_format format) {
    switch (format) {
    case FORMAT_PG8:
    case FORMAT_GIF: return 1;
    case FORMAT_POT: return 2;
    case FORMAT_TGA: return 3;
    default: return 0;
    }
}

void encode_cells(file_format format, const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2) {
    switch (format) {
    case FORMAT_PGM:
        for (std::size_t k = 0; k < n; ++k) p2[k] = pgm_ascii_code(heights[k]);
        break;
    case FORMAT_PG8:
        for (std::size_t k = 0; k < n; ++k) bytes[k] = pgm_binary_code(heights[k]);
        break;
    case FORMAT_GIF:
        for (std::size_t k = 0; k < n; ++k) bytes[k] = gif_index_of(heights[k]);
        break;
    case FORMAT_POT:
        for (std::size_t k = 0; k < n; ++k) pot_code(heights[k], bytes + 2 * k);
        break;
    case FORMAT_TGA:
        for (std::size_t k = 0; k < n; ++k) tga_code(heights[k], bytes + 3 * k);
        break;
    default: break;
    }
}

bool sample_path_writes(file_format format) { return format == FORMAT_PGM || cell_code_bytes(format) > 0; }

unsigned sample_image::sample(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = x + std::size_t{y} * width;
    switch (layout) {
    case sample_layout::bytes: return data[i];
    case sample_layout::words: return unsigned{data[2 * i]} << 8 | data[2 * i + 1];
    case sample_layout::tga: return unsigned{data[3 * i + 2]} << 8 | data[3 * i + 1];
    case sample_layout::pot: {
        const std::uint8_t* row = data + std::size_t{2} * width * y;
        return unsigned{row[x]} << 8 | row[width + x];
    }
    }
    return 0;
}

float sample_image::value(unsigned s) const {
    switch (value_rule) {
    case rule::pgm_byte: return pgm_byte_value(s, maxval);
    case rule::pgm_word: return pgm_word_value(s, maxval);
    case rule::tga: return tga_value(s);
    case rule::gif: return gif_heights()[s];
    case rule::pot: return pot_value(s);
    }
    return 0.0f;
}

void sample_image::values(const unsigned* samples, std::size_t count, float* heights) const {
    const auto each = [&](auto rule) {
        for (std::size_t k = 0; k < count; ++k) heights[k] = rule(samples[k]);
    };
    const double m = maxval;
    switch (value_rule) {
    case rule::pgm_byte: each([m](unsigned s) { return pgm_byte_value(s, m); }); break;
    case rule::pgm_word: each([m](unsigned s) { return pgm_word_value(s, m); }); break;
    case rule::tga: each([](unsigned s) { return tga_value(s); }); break;
    case rule::gif: each([t = gif_heights()](unsigned s) { return t[s]; }); break;
    case rule::pot: each([](unsigned s) { return pot_value(s); }); break;
    }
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
    case sample_layout::tga:
        for (std::size_t i = begin; i < end; ++i) f(unsigned{d[3 * i + 2]} << 8 | d[3 * i + 1]);
        break;
    case sample_layout::pot: {
        const std::size_t w = image.width;
        std::size_t y = begin / w;
        std::size_t x = begin % w;
        for (std::size_t i = begin; i < end; ++y, x = 0) {
            const std::uint8_t* row = d + 2 * w * y;
            const std::size_t stop = std::min(w, x + (end - i));
            for (; x < stop; ++x, ++i) f(unsigned{row[x]} << 8 | row[w + x]);
        }
        break;
    }
    }
}

template <std::size_t K>
void fill_bytes(const sample_image& image, const std::uint8_t* table, std::size_t begin, std::size_t end,
                std::uint8_t* out) {
    for_samples(image, begin, end, [&](unsigned s) {
        std::memcpy(out, table + s * K, K);
        out += K;
    });
}

std::optional<sample_image> open_pgm_samples(std::unique_ptr<input_file> file, const read_options& opt) {
    const std::span<const std::uint8_t> bytes = file->bytes();
    const pgm_raster r = describe_pgm(bytes, opt);
    // A maxval that is not positive stays on floats: there missing cells
    // and samples of 0 part on the sign of zero.
    if (!(r.maxval > 0.0)) return std::nullopt;
    sample_image image;
    image.width = r.width;
    image.height = r.height;
    image.maxval = r.maxval;
    if (!r.raw) {
        // P2 tokens as two-byte samples, whose value is the token's over
        // maxval as for one-byte ones.
        const auto cells = static_cast<std::size_t>(r.cells);
        // A raster that is surely short gets lazily zeroed pages, so that the
        // cells past it cost nothing: a small file may claim gigabytes.
        void* block = r.surely_short ? std::calloc(cells == 0 ? 1 : cells, 2) : allocate_for_writing(2 * cells);
        image.decoded.reset(static_cast<std::uint8_t*>(block));
        if (!image.decoded) return std::nullopt;
        // The text is given back as it is parsed: the samples are all
        // that is read from here on.
        input_release release(*file);
        const std::optional<std::uint64_t> n =
            parse_pgm_ascii_words(bytes, r, image.decoded.get(), release, r.surely_short);
        if (!n) return std::nullopt;
        image.layout = sample_layout::words;
        image.value_rule = sample_image::rule::pgm_byte;
        image.data = image.decoded.get();
        image.file = std::move(file);
        report_pgm_samples(*n, r.cells, *opt.messages);
        return image;
    }
    image.layout = r.sample_bytes == 1 ? sample_layout::bytes : sample_layout::words;
    image.value_rule = r.sample_bytes == 1 ? sample_image::rule::pgm_byte : sample_image::rule::pgm_word;
    std::uint64_t read = r.cells;
    if (r.surely_short) {
        // The samples there are copied into lazily zeroed pages: the cells
        // past them are zeros that cost nothing. A last sample of which
        // only its first byte is there is missing.
        read = (bytes.size() - r.offset) / r.sample_bytes;
        const auto size = static_cast<std::size_t>(r.cells) * r.sample_bytes;
        image.decoded.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
        if (!image.decoded) return std::nullopt;
        std::memcpy(image.decoded.get(), bytes.data() + r.offset, static_cast<std::size_t>(read) * r.sample_bytes);
        image.data = image.decoded.get();
    } else {
        image.data = bytes.data() + r.offset;
        image.file = std::move(file);
    }
    report_pgm_samples(read, r.cells, *opt.messages);
    return image;
}

std::optional<sample_image> open_tga_samples(std::unique_ptr<input_file> file, const read_options& opt) {
    const std::span<const std::uint8_t> bytes = file->bytes();
    constexpr std::size_t header_size = 18;
    if (bytes.size() < header_size) return std::nullopt;
    const std::uint8_t* head = bytes.data();
    sample_image image;
    image.width = load_le16(head + 12);
    image.height = load_le16(head + 14);
    check_cell_limit(image.width, image.height, opt.max_cells);
    if (bytes.size() - header_size < image.cells() * 3) return std::nullopt;
    if (!opt.quiet) {
        opt.messages->err(string_printf("TGA image type %d PixelSize %d Descriptor %d\n", head[2], head[16], head[17]));
        opt.messages->err(string_printf("allocating %lu bytes for array\n",
                                        static_cast<unsigned long>(grid_bytes(image.width, image.height))));
    }
    image.layout = sample_layout::tga;
    image.value_rule = sample_image::rule::tga;
    image.data = bytes.data() + header_size;
    image.file = std::move(file);
    return image;
}

// GIF's indices, or POT's pairs of them, decoded into a block of their own.
std::optional<sample_image> open_gif_samples(std::unique_ptr<input_file> file, bool pot, const read_options& opt) {
    const std::optional<gif_picture> picture = open_gif_picture(file->bytes());
    if (!picture || !picture->indices) return std::nullopt;
    sample_image image;
    image.width = pot ? picture->width / 2 : picture->width;
    image.height = picture->height;
    if (pot && picture->width != 2 * image.width) return std::nullopt;
    check_cell_limit(image.width, image.height, opt.max_cells);
    if (pot)
        opt.messages->err(string_printf("allocating %lu bytes for array\n",
                                        static_cast<unsigned long>(grid_bytes(image.width, image.height))));
    const std::size_t count = std::size_t{picture->width} * picture->height;
    void* block = picture->zeroed ? std::calloc(count == 0 ? 1 : count, 1) : allocate_for_writing(count);
    if (!block) return std::nullopt;
    image.decoded.reset(static_cast<std::uint8_t*>(block));
    picture->indices(image.decoded.get());
    image.layout = pot ? sample_layout::pot : sample_layout::bytes;
    image.value_rule = pot ? sample_image::rule::pot : sample_image::rule::gif;
    image.data = image.decoded.get();
    image.file = std::move(file);
    return image;
}

}  // namespace

std::optional<sample_image> open_samples(const std::string& name, file_format format, const read_options& opt) {
    // Only a regular file can be read again by the float path: a pipe's
    // bytes would be gone, and opening one would meet its writer.
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto file = std::make_unique<input_file>();
    if (file->open(name) != 0 || file->load() != 0) return std::nullopt;
    switch (format) {
    case FORMAT_TGA: return open_tga_samples(std::move(file), opt);
    case FORMAT_POT: return open_gif_samples(std::move(file), true, opt);
    default:
        if (file->bytes().size() < 2) return std::nullopt;
        switch (format_from_signature(file->bytes())) {
        case FORMAT_PGM: return open_pgm_samples(std::move(file), opt);
        case FORMAT_GIF: return open_gif_samples(std::move(file), false, opt);
        default: return std::nullopt;
        }
    }
}

namespace {

// The extremes of cells [begin, end), in loops the compiler can vectorize:
// the accumulators are locals of the sample's own width.
sample_extremes extremes_in(const sample_image& image, std::size_t begin, std::size_t end) {
    const std::uint8_t* d = image.data;
    if (image.layout == sample_layout::bytes) {
        std::uint8_t lo = 0xFF;
        std::uint8_t hi = 0;
        for (std::size_t i = begin; i < end; ++i) {
            lo = std::min(lo, d[i]);
            hi = std::max(hi, d[i]);
        }
        return {lo, hi};
    }
    std::uint16_t lo = 0xFFFF;
    std::uint16_t hi = 0;
    for_samples(image, begin, end, [&lo, &hi](unsigned s) {
        lo = std::min(lo, static_cast<std::uint16_t>(s));
        hi = std::max(hi, static_cast<std::uint16_t>(s));
    });
    return {lo, hi};
}

}  // namespace

sample_extremes find_sample_extremes(const sample_image& image) {
    const auto cells = static_cast<std::size_t>(image.cells());
    if (cells == 0) return {};
    const std::size_t parts = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, cells / lookup_grain));
    std::vector<sample_extremes> found(parts);
    parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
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

code_table::code_table(file_format format, const sample_image& image, const sample_extremes& ends,
                       height_transform transform)
    : format_(format), image_(image), transform_(std::move(transform)), bytes_(cell_code_bytes(format)) {
    const std::size_t range = std::size_t{ends.hi - ends.lo} + 1;
    direct_ = range > image.cells() / 4;
    if (direct_) return;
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

void code_table::encode(const unsigned* samples, std::size_t n, std::uint8_t* bytes, std::int32_t* p2) const {
    float heights[code_batch];
    image_.values(samples, n, heights);
    transform_(heights, n);
    encode_cells(format_, heights, n, bytes, p2);
}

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
                  const write_options& opt, const cell_bytes& bytes, const cell_samples& p2) {
    opt.messages->out(std::string(writing_line(format)));
    switch (format) {
    case FORMAT_PGM: return write_pgm_ascii_cells(width, height, name, opt.memory, p2);
    case FORMAT_PG8: return write_pgm_binary_cells(width, height, name, opt.memory, bytes);
    case FORMAT_TGA: return write_tga_cells(width, height, name, opt.memory, bytes);
    case FORMAT_GIF: return write_gif_cells(width, height, name, opt.memory, bytes);
    case FORMAT_POT: return write_pot_cells(width, height, name, opt.memory, bytes);
    default: return 1;
    }
}

int write_row_values(file_format format, std::uint32_t width, std::uint32_t height, const std::string& name,
                     const write_options& opt, const std::function<float(std::uint32_t)>& row_value) {
    const std::size_t step = cell_code_bytes(format);
    std::vector<float> heights(height);
    for (std::uint32_t y = 0; y < height; ++y) heights[y] = row_value(y);
    std::vector<std::uint8_t> bytes(step * height);
    std::vector<std::int32_t> p2(step == 0 ? height : 0);
    encode_cells(format, heights.data(), height, bytes.data(), p2.data());
    // Cells [begin, end) as runs of their rows' codes.
    const auto along_rows = [width](std::size_t begin, std::size_t end, auto run) {
        for (std::size_t i = begin; i < end;) {
            const std::size_t n = std::min(end - i, width - i % width);
            run(i / width, n);
            i += n;
        }
    };
    return write_sampled(
        format, width, height, name, opt,
        [&](std::size_t begin, std::size_t end, std::uint8_t* out) {
            along_rows(begin, end, [&](std::size_t y, std::size_t n) {
                const std::uint8_t* code = bytes.data() + y * step;
                if (step == 1) {
                    std::memset(out, code[0], n);
                    out += n;
                } else {
                    for (std::size_t k = 0; k < n; ++k, out += step) std::memcpy(out, code, step);
                }
            });
        },
        [&](std::size_t begin, std::size_t end, std::int32_t* out) {
            along_rows(begin, end, [&](std::size_t y, std::size_t n) { out = std::fill_n(out, n, p2[y]); });
        });
}

void held_lines::pass_on(heightfield::message_sink& to) const {
    for (const line& l : lines_) {
        if (l.on_err)
            to.err(l.text);
        else
            to.out(l.text);
    }
}
