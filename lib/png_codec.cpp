// SPDX-License-Identifier: MIT
// PNG, with libdeflate for the zlib stream. Reading takes the chunks up to
// the end of the first run of IDAT chunks, as a reader that stops after
// the image does; the ancillary chunks are colours and metadata, never
// heights, and are skipped unread; after the image data only our own
// piece table is looked for. Writing compresses pieces of rows on every
// core, joined into one zlib stream (deflate_join.h).
#include "png_codec.h"

#include "bytes.h"
#include "byte_lanes.h"
#include "cell_convert.h"
#include "deflate_join.h"
#include "messages.h"
#include "parallel.h"
#include "quotient_up.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t max_side = 0x7FFFFFFF;

constexpr std::uint32_t chunk_type(const char (&s)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 | static_cast<std::uint8_t>(s[3]);
}
constexpr std::uint32_t IHDR = chunk_type("IHDR");
constexpr std::uint32_t PLTE = chunk_type("PLTE");
constexpr std::uint32_t IDAT = chunk_type("IDAT");
constexpr std::uint32_t IEND = chunk_type("IEND");

// The piece table our writer puts after the image data, in a private
// chunk that other readers skip (unsafe to copy: it describes the IDAT
// chunks): the rows, the deflate bytes and the stored block's bit of
// each piece (deflate_join.h), so that the pieces can be inflated at once.
struct table_piece {
    std::uint32_t rows;
    std::uint32_t bytes;
    std::uint32_t stored_at;
};
constexpr std::uint32_t piece_table = chunk_type("vaLE");
constexpr std::uint8_t piece_table_version = 1;
// The largest piece this reader inflates on its own, raw and deflated: a
// table asking more is not ours, and the file is read as any other.
constexpr std::uint64_t max_piece_bytes = std::uint64_t{16} << 20;

enum colour_type : unsigned { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6 };

std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string type_text(const std::uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// The CRC over a chunk's type and data, the four bytes before its own.
bool crc_holds(const std::uint8_t* type, std::uint32_t length) {
    return libdeflate_crc32(0, type, std::size_t{length} + 4) == load_be32(type + 4 + length);
}

struct free_block {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using block = std::unique_ptr<std::uint8_t, free_block>;

// Plain malloc, without the huge pages that allocate_for_writing asks
// for: these blocks live for one decode, and on a machine whose memory
// another process has just churned, the kernel's compaction for huge pages
// cost more than the smaller pages' faults (0.6 s of 1.4 s for an
// 8192 x 8192 16-bit file read after Pillow had read it).
block allocate_block(std::uint64_t bytes) {
    return block(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes))));
}

// Adam7: the passes' first column and row and their steps.
struct pass_shape {
    std::uint32_t x0, y0, dx, dy;
};
constexpr pass_shape adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// A plain image is one pass of every pixel.
constexpr pass_shape plain_pass[1] = {{0, 0, 1, 1}};
constexpr std::span<const pass_shape> plain_image(plain_pass);

std::uint32_t pass_side(std::uint32_t side, std::uint32_t first, std::uint32_t step) {
    return side > first ? (side - first + step - 1) / step : 0;
}

// ---- Undoing the row filters ----

// In place: each byte of `row` in [s, e) (B bytes a pixel, 1 below 8
// bits) gets its predictor added, from the bytes before it in the row and
// `prev`, the row above unfiltered (zeros above the first row of an image
// or pass). The bytes before s are unfiltered already.

template <unsigned B>
void unfilter_sub(std::uint8_t* row, std::size_t s, std::size_t e) {
    for (std::size_t i = std::max<std::size_t>(s, B); i < e; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - B]);
}

template <unsigned B>
void unfilter_average(std::uint8_t* row, const std::uint8_t* __restrict prev, std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < std::min<std::size_t>(B, e); ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
    for (std::size_t i = std::max<std::size_t>(s, B); i < e; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + ((unsigned{row[i - B]} + prev[i]) >> 1));
}

// Without branches: terrain's predictors change from byte to byte, and a
// mispredicted branch costs more than the selects.
inline std::uint8_t paeth(unsigned a, unsigned b, unsigned c) {
    const int ia = static_cast<int>(a), ib = static_cast<int>(b), ic = static_cast<int>(c);
    const int pa = std::abs(ib - ic);
    const int pb = std::abs(ia - ic);
    const int pc = std::abs(ia + ib - 2 * ic);
    const unsigned not_a = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(((pa <= pb) & (pa <= pc)) ? a : not_a);
}

template <unsigned B>
void unfilter_paeth(std::uint8_t* row, const std::uint8_t* __restrict prev, std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < std::min<std::size_t>(B, e); ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
    for (std::size_t i = std::max<std::size_t>(s, B); i < e; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - B], prev[i], prev[i - B]));
}

template <unsigned B>
void unfilter_by(unsigned type, std::uint8_t* row, const std::uint8_t* prev, std::size_t s, std::size_t e) {
    switch (type) {
    case 1: unfilter_sub<B>(row, s, e); break;
    case 3: unfilter_average<B>(row, prev, s, e); break;
    default: unfilter_paeth<B>(row, prev, s, e); break;
    }
}

// `type` 0 to 4.
void unfilter_range(unsigned type, std::uint8_t* __restrict row, const std::uint8_t* __restrict prev, std::size_t s,
                    std::size_t e, unsigned bpp) {
    if (type == 0) return;
    if (type == 2) {
        for (std::size_t i = s; i < e; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
        return;
    }
    switch (bpp) {
    case 1: unfilter_by<1>(type, row, prev, s, e); break;
    case 2: unfilter_by<2>(type, row, prev, s, e); break;
    case 3: unfilter_by<3>(type, row, prev, s, e); break;
    case 4: unfilter_by<4>(type, row, prev, s, e); break;
    case 6: unfilter_by<6>(type, row, prev, s, e); break;
    default: unfilter_by<8>(type, row, prev, s, e); break;
    }
}

void unfilter_row(unsigned type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, unsigned bpp) {
    unfilter_range(type, row, prev, 0, n, bpp);
}

// ---- Fifteen rows at once ----

// The lanes of one vector are sixteen rows: lane 0 the row above them,
// undone already, lanes 1 to 15 the next fifteen rows, each a pixel
// behind the lane before it. The bytes a lane needs from the row above
// (b and c) are then what the lane before it made one and two pixels
// earlier, and every predictor, Paeth's too, is worked out in 8-bit lanes
// for fifteen rows in step: Paeth leans on the byte a pixel to the left,
// so a row alone gives nothing to work on side by side.
[[gnu::always_inline]] inline lanes load_lanes(const std::uint8_t* p) {
    lanes v;
    std::memcpy(&v, p, 16);
    return v;
}

// v[i] and v[i + 8] interleaved byte by byte, four times over: each
// round turns an element's row and column bits one place, so the fourth
// leaves v transposed.
[[gnu::always_inline]] inline void transpose(lanes (&v)[16]) {
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
        lanes t[16];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = __builtin_shufflevector(v[i], v[i + 8], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            t[2 * i + 1] =
                __builtin_shufflevector(v[i], v[i + 8], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        }
        for (int i = 0; i < 16; ++i) v[i] = t[i];
    }
}

// Lane k takes lane k - 1's byte: what the row above made.
[[gnu::always_inline]] inline lanes from_above(lanes v) {
    return __builtin_shufflevector(v, lanes{}, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
}

[[gnu::always_inline]] inline lanes is_zero(lanes v) { return reinterpret_cast<lanes>(v == 0); }

using lane_ops::less_sat;
using lane_ops::lesser;
using lane_ops::mean_down;
using lane_ops::plus_sat;

// paeth() in bytes. With d = b - c and e = a - c split into their parts
// above and below zero (d+ d- e+ e-, saturating), |d| = d+ | d-, and
// |d + e| = |(d+ + e+) - (d- + e-)|: where d and e have one sign one of the
// sums is zero and the other may saturate at 255, which still orders it
// as it should against |d| and |e|; where they differ neither sum holds
// more than one term.
[[gnu::always_inline]] inline lanes paeth_lanes(lanes a, lanes b, lanes c) {
    const lanes d_up = less_sat(b, c), d_down = less_sat(c, b);
    const lanes e_up = less_sat(a, c), e_down = less_sat(c, a);
    const lanes pa = d_up | d_down;
    const lanes pb = e_up | e_down;
    const lanes ups = plus_sat(d_up, e_up), downs = plus_sat(d_down, e_down);
    const lanes pc = less_sat(ups, downs) | less_sat(downs, ups);
    const lanes use_a = is_zero(less_sat(pa, lesser(pb, pc)));
    const lanes use_b = is_zero(less_sat(pb, pc));
    return pick(use_a, a, pick(use_b, b, c));
}

// Undoes the filters of rows[1] to rows[15] (their bytes after the filter
// byte, `types` in lanes 1 to 15), in place, rows[0] the row above them.
// Row k runs S x k bytes behind row 0, so a step of 16 bytes is rows[k]'s
// bytes from t - S k on for every k; the triangles this leaves at either
// end of the rows are undone one row at a time. n >= 15 S + 16.
template <unsigned S>
void unfilter_fifteen(const std::array<std::uint8_t*, 16>& rows, lanes types, std::size_t n) {
    constexpr std::size_t start = 15 * S;
    for (unsigned k = 1; k < 15; ++k) unfilter_range(types[k], rows[k], rows[k - 1], 0, S * (15 - k), S);
    // done[i]: the bytes of step t - 16 + i, zero left of a row's start.
    lanes done[16];
    for (std::size_t i = 0; i < 16; ++i)
        for (unsigned k = 0; k < 16; ++k) {
            const auto at = static_cast<std::ptrdiff_t>(start - 16 + i) - static_cast<std::ptrdiff_t>(S * k);
            done[i][k] = at >= 0 ? rows[k][at] : 0;
        }
    const lanes sub = reinterpret_cast<lanes>(types == 1);
    const lanes up = reinterpret_cast<lanes>(types == 2);
    const lanes average = reinterpret_cast<lanes>(types == 3);
    const lanes by_paeth = reinterpret_cast<lanes>(types == 4);
    std::size_t t = start;
    for (; t + 16 <= n; t += 16) {
        lanes v[16];
        for (unsigned k = 0; k < 16; ++k) v[k] = load_lanes(rows[k] + t - S * k);
        transpose(v);
#pragma GCC unroll 16
        for (unsigned i = 0; i < 16; ++i) {
            const lanes a = i >= S ? v[i - S] : done[16 + i - S];
            const lanes left_above = i >= 2 * S ? v[i - 2 * S] : done[16 + i - 2 * S];
            const lanes b = from_above(a);
            const lanes c = from_above(left_above);
            v[i] += (sub & a) | (up & b) | (average & mean_down(a, b)) | (by_paeth & paeth_lanes(a, b, c));
        }
        for (unsigned i = 0; i < 16; ++i) done[i] = v[i];
        transpose(v);
        for (unsigned k = 1; k < 16; ++k) std::memcpy(rows[k] + t - S * k, &v[k], 16);
    }
    for (unsigned k = 1; k < 16; ++k) unfilter_range(types[k], rows[k], rows[k - 1], t - S * k, n, S);
}

// ---- The file's structure ----

struct idat_chunk {
    std::size_t at;  // the chunk's type field
    std::uint32_t length;
};

struct png_header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned depth = 0;
    unsigned colour = 0;
    bool interlaced = false;

    unsigned channels() const {
        switch (colour) {
        case rgb: return 3;
        case grey_alpha: return 2;
        case rgba: return 4;
        default: return 1;
        }
    }
    unsigned pixel_bits() const { return channels() * depth; }
    // The bytes the filters step by.
    unsigned filter_step() const { return std::max(1u, pixel_bits() / 8); }
    std::uint64_t row_bytes(std::uint32_t pixels) const { return (std::uint64_t{pixels} * pixel_bits() + 7) / 8; }
    // The bytes the rows take inflated, with a filter byte each.
    std::uint64_t raw_bytes() const {
        __extension__ typedef unsigned __int128 wide;
        wide total = 0;
        if (!interlaced) {
            total = wide{height} * (row_bytes(width) + 1);
        } else {
            for (const pass_shape& p : adam7) {
                const std::uint32_t w = pass_side(width, p.x0, p.dx);
                const std::uint32_t h = pass_side(height, p.y0, p.dy);
                if (w > 0) total += wide{h} * (row_bytes(w) + 1);
            }
        }
        return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
    }
    // The sample each cell reads as: the first one or two bytes of an
    // 8- or 16-bit pixel, or a packed index or grey of fewer bits.
    bool words() const { return depth == 16 || ((colour == rgb || colour == rgba) && depth == 8); }
    unsigned full_scale() const {
        if (words()) return 65535;
        return colour == palette ? 255 : (1u << depth) - 1;
    }
};

bool defined_depth(unsigned colour, unsigned depth) {
    switch (colour) {
    case grey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case palette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case rgb:
    case grey_alpha:
    case rgba: return depth == 8 || depth == 16;
    default: return false;
    }
}

// A zlib header for deflate with a window PNG allows and no preset
// dictionary.
bool zlib_header_holds(const std::uint8_t* p) {
    const unsigned cmf = p[0];
    const unsigned flg = p[1];
    return (cmf & 15) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// A stream deflates at most 258 bytes in two bits.
constexpr std::uint64_t max_inflation = 1032;

void png_values(const unsigned* samples, std::size_t count, float* heights, double full_scale) {
    quotients_up(samples, count, heights, static_cast<unsigned>(full_scale));
}

class png_reader final : public input_reader {
public:
    png_reader(input_source in, const std::string& name, const read_options& opt) : input_reader(std::move(in)), name_(name) {
        read_chunks();
        check_cell_limit(head_.width, head_.height, opt.max_cells);
        width_ = head_.width;
        height_ = head_.height;
        raw_size_ = head_.raw_bytes();
        // A stream that cannot hold the rows, however it is coded, is
        // refused before anything is allocated for them.
        __extension__ typedef unsigned __int128 wide;
        if (wide{raw_size_} > wide{max_inflation} * idat_bytes_ + max_inflation) refuse(msg::png_short_data);
    }

    std::optional<sample_image> samples() override {
        block decoded = decode();
        sample_image image;
        image.width = width_;
        image.height = height_;
        image.layout = head_.words() ? sample_layout::words : sample_layout::bytes;
        image.value_rule = png_values;
        image.maxval = head_.full_scale();
        image.data = decoded.get();
        image.decoded.reset(decoded.release());
        return image;
    }

    height_grid grid() override {
        const std::uint64_t cells = std::uint64_t{width_} * height_;
        const std::uint64_t need = grid_bytes(width_, height_);
        if (!grid_fits(width_, height_)) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(need), name_.c_str()));
        const block samples = decode();
        height_grid grid;
        try {
            grid = make_grid(width_, height_);
        } catch (const std::bad_alloc&) {
            throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(need), name_.c_str()));
        }
        const std::uint8_t* s = samples.get();
        float* v = grid.values.data();
        const unsigned d = head_.full_scale();
        const double r = 1.0 / d;
        if (head_.words()) {
            parallel_for(static_cast<std::size_t>(cells), lookup_grain, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) v[i] = quotient_up(unsigned{s[2 * i]} << 8 | s[2 * i + 1], d, r);
            });
        } else {
            parallel_for(static_cast<std::size_t>(cells), lookup_grain, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) v[i] = quotient_up(s[i], d, r);
            });
        }
        return grid;
    }

    bool in_pieces() { return !head_.interlaced && piece_table_ && decode_pieces(); }

    png_samples all_samples() {
        png_samples out;
        out.width = width_;
        out.height = height_;
        out.full_scale = head_.full_scale();
        const block s = decode();
        const std::size_t cells = std::size_t{width_} * height_;
        out.samples.resize(cells);
        for (std::size_t i = 0; i < cells; ++i)
            out.samples[i] = static_cast<std::uint16_t>(head_.words() ? s.get()[2 * i] << 8 | s.get()[2 * i + 1] : s.get()[i]);
        return out;
    }

private:
    [[noreturn]] void refuse(msg id) const { throw fatal_error(message(id, name_.c_str())); }
    [[noreturn]] void refuse_chunk(msg id, const std::uint8_t* type) const {
        throw fatal_error(message(id, name_.c_str(), type_text(type).c_str()));
    }

    void read_chunks();
    void read_header(const std::uint8_t* data);
    block decode();
    block decode_pieces();
    const std::uint8_t* crc_fails(std::uint64_t end) const;

    std::string name_;
    png_header head_;
    std::vector<idat_chunk> idat_;
    std::uint64_t idat_bytes_ = 0;
    std::uint64_t raw_size_ = 0;
    // The piece table's data, when the file has one after its image data.
    const std::uint8_t* piece_table_ = nullptr;
    std::uint32_t piece_table_length_ = 0;
};

void png_reader::read_header(const std::uint8_t* data) {
    const std::uint32_t w = load_be32(data);
    const std::uint32_t h = load_be32(data + 4);
    if (w == 0 || h == 0 || w > max_side || h > max_side)
        throw fatal_error(message(msg::png_sides, name_.c_str(), static_cast<unsigned long>(w), static_cast<unsigned long>(h)));
    head_.width = w;
    head_.height = h;
    head_.depth = data[8];
    head_.colour = data[9];
    if (!defined_depth(head_.colour, head_.depth))
        throw fatal_error(message(msg::png_depth, name_.c_str(), head_.colour, head_.depth));
    if (data[10] != 0 || data[11] != 0 || data[12] > 1)
        throw fatal_error(message(msg::png_methods, name_.c_str(), unsigned{data[10]}, unsigned{data[11]}, unsigned{data[12]}));
    head_.interlaced = data[12] == 1;
}

void png_reader::read_chunks() {
    const std::span<const std::uint8_t> f = bytes();
    if (f.size() < 8 || std::memcmp(f.data(), png_signature, 8) != 0) refuse(msg::png_signature);
    enum { before_data, in_data, after_data } stage = before_data;
    bool have_header = false;
    bool have_palette = false;
    for (std::size_t at = 8; f.size() - at >= 8;) {
        const std::uint8_t* p = f.data() + at;
        const std::uint32_t length = load_be32(p);
        const std::uint8_t* type = p + 4;
        const bool well_formed = is_letter(type[0]) && is_letter(type[1]) && is_letter(type[2]) && is_letter(type[3]) &&
                                 length <= max_side;
        // What follows the image data is not read, but for the piece
        // table of a file of ours; anything amiss there ends the search.
        if (stage == in_data && (!well_formed || load_be32(type) != IDAT)) stage = after_data;
        if (stage == after_data) {
            if (!well_formed || f.size() - at - 8 < std::size_t{length} + 4 || load_be32(type) == IEND) break;
            if (load_be32(type) == piece_table && crc_holds(type, length)) {
                piece_table_ = p + 8;
                piece_table_length_ = length;
            }
            at += std::size_t{length} + 12;
            continue;
        }
        if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
            refuse(msg::png_chunk_type);
        if (length > max_side) refuse_chunk(msg::png_chunk_length, type);
        // A chunk the file cuts short ends what can be read.
        if (f.size() - at - 8 < std::size_t{length} + 4) break;
        const std::uint32_t name = load_be32(type);
        if (!have_header && name != IHDR) refuse(msg::png_no_header);
        const std::uint8_t* data = p + 8;
        if (name == IHDR) {
            if (have_header) refuse_chunk(msg::png_out_of_place, type);
            if (length != 13) throw fatal_error(message(msg::png_header_length, name_.c_str(), length));
            if (!crc_holds(type, length)) refuse_chunk(msg::png_crc, type);
            read_header(data);
            have_header = true;
        } else if (name == PLTE) {
            if (!crc_holds(type, length)) refuse_chunk(msg::png_crc, type);
            if (head_.colour == palette) {
                if (have_palette) refuse_chunk(msg::png_out_of_place, type);
                if (length == 0 || length % 3 != 0 || length > 768)
                    throw fatal_error(message(msg::png_palette_length, name_.c_str(), length));
                have_palette = true;
            }
        } else if (name == IDAT) {
            if (head_.colour == palette && !have_palette) refuse(msg::png_no_palette);
            stage = in_data;
            idat_.push_back({at + 4, length});
            idat_bytes_ += length;
        } else if (name == IEND) {
            refuse(msg::png_no_data);
        } else if ((type[0] & 0x20) == 0) {
            refuse_chunk(msg::png_unknown_critical, type);
        }
        at += std::size_t{length} + 12;
    }
    if (!have_header) refuse(msg::png_ends_early);
    if (idat_.empty()) refuse(msg::png_ends_early);
}

// The raw rows of one pass (of a plain image, its only pass): `rows` rows
// of `n` bytes, each behind its filter byte, from `raw` on.
struct pass_rows {
    pass_shape shape;
    std::uint32_t width;
    std::uint32_t rows;
    std::size_t n;
    std::uint8_t* raw;
};

std::vector<pass_rows> passes_of(const png_header& h, std::uint8_t* raw) {
    std::vector<pass_rows> passes;
    for (const pass_shape& shape : h.interlaced ? std::span<const pass_shape>(adam7) : plain_image) {
        const std::uint32_t pw = pass_side(h.width, shape.x0, shape.dx);
        const std::uint32_t ph = pass_side(h.height, shape.y0, shape.dy);
        if (pw == 0 || ph == 0) continue;
        const auto n = static_cast<std::size_t>(h.row_bytes(pw));
        passes.push_back({shape, pw, ph, n, raw});
        raw += std::size_t{ph} * (n + 1);
    }
    return passes;
}

// The samples of unfiltered rows [j0, j1) put at their cells: row j is
// the pass's row j + first.
void extract_span(const png_header& h, const pass_rows& p, std::uint32_t j0, std::uint32_t j1, std::uint64_t first,
                  std::uint8_t* samples) {
    const unsigned pixel_bytes = h.pixel_bits() / 8;  // 0 below 8 bits
    const std::size_t sample_size = h.words() ? 2 : 1;
    const std::size_t stride = std::size_t{p.shape.dx} * sample_size;
    for (std::uint32_t j = j0; j < j1; ++j) {
        const std::uint8_t* out = p.raw + std::size_t{j} * (p.n + 1) + 1;
        const std::size_t y = p.shape.y0 + (j + first) * p.shape.dy;
        std::uint8_t* cell = samples + (y * h.width + p.shape.x0) * sample_size;
        if (pixel_bytes == sample_size && p.shape.dx == 1) {
            std::memcpy(cell, out, p.n);
        } else if (pixel_bytes == 0) {
            const unsigned d = h.depth;
            const unsigned mask = (1u << d) - 1;
            for (std::uint32_t i = 0; i < p.width; ++i, cell += stride) {
                const std::size_t bit = std::size_t{i} * d;
                *cell = static_cast<std::uint8_t>((out[bit >> 3] >> (8 - d - (bit & 7))) & mask);
            }
        } else if (sample_size == 1) {
            for (std::uint32_t i = 0; i < p.width; ++i, cell += stride) *cell = out[std::size_t{i} * pixel_bytes];
        } else {
            for (std::uint32_t i = 0; i < p.width; ++i, cell += stride) {
                cell[0] = out[std::size_t{i} * pixel_bytes];
                cell[1] = out[std::size_t{i} * pixel_bytes + 1];
            }
        }
    }
}

// Undoes the filters of a pass in place, fifteen rows at a time where the
// rows are wide enough, the rest one at a time, and gives the Adler-32 of
// its raw bytes on from `adler`, each group of rows summed just before it
// is undone. `above` is the row above the first (zeros for a pass's
// first row). `packed`: each row's bytes are then moved to its index x n,
// so that the samples lie end to end from the pass's start; a row moves
// onto bytes of rows done before it only.
std::uint32_t unfilter_pass(const png_header& h, const pass_rows& p, std::uint8_t* above, std::uint32_t adler,
                            bool packed) {
    const unsigned step = h.filter_step();
    const std::size_t n = p.n;
    const auto settle = [&](std::uint32_t j0, std::uint32_t j1) {
        if (packed)
            for (std::uint32_t j = j0; j < j1; ++j) std::memmove(p.raw + std::size_t{j} * n, p.raw + std::size_t{j} * (n + 1) + 1, n);
        return packed ? p.raw + std::size_t{j1 - 1} * n : p.raw + std::size_t{j1 - 1} * (n + 1) + 1;
    };
    std::uint32_t j = 0;
    if (n >= 15 * std::size_t{step} + 16) {
        for (; p.rows - j >= 15; j += 15) {
            std::array<std::uint8_t*, 16> rows;
            lanes types{};
            rows[0] = above;
            for (unsigned k = 1; k < 16; ++k) {
                std::uint8_t* row = p.raw + std::size_t{j + k - 1} * (n + 1);
                types[k] = row[0];
                rows[k] = row + 1;
            }
            adler = libdeflate_adler32(adler, rows[1] - 1, 15 * (n + 1));
            switch (step) {
            case 1: unfilter_fifteen<1>(rows, types, n); break;
            case 2: unfilter_fifteen<2>(rows, types, n); break;
            case 3: unfilter_fifteen<3>(rows, types, n); break;
            case 4: unfilter_fifteen<4>(rows, types, n); break;
            case 6: unfilter_fifteen<6>(rows, types, n); break;
            default: unfilter_fifteen<8>(rows, types, n); break;
            }
            above = settle(j, j + 15);
        }
    }
    for (; j < p.rows; ++j) {
        std::uint8_t* row = p.raw + std::size_t{j} * (n + 1);
        adler = libdeflate_adler32(adler, row, n + 1);
        unfilter_row(row[0], row + 1, above, n, step);
        above = settle(j, j + 1);
    }
    return adler;
}

// Bytes of image data worth a core of their own when the stream is
// joined: a megabyte's copy into fresh pages takes about half a
// millisecond, a thread's start some tens of microseconds.
constexpr std::size_t join_grain = std::size_t{1} << 20;

// A fresh block's pages faulted in for writing ahead of the thread that
// fills it from its start, until `enough`: the kernel's work of a fault
// for each 4 KiB page, done on another core (a tenth of the time to
// inflate a stream). Each step of 4 MiB is faulted in but its first page,
// which the filling thread faults itself: once that page is in, the block
// is filled that far, and the steps up to 64 MiB beyond it may be faulted
// in. A stream that fails has then touched no more than 64 MiB beyond
// what it filled. Pages already written are left as they are.
void prefault(std::uint8_t* block, std::size_t bytes, const std::atomic<bool>& enough) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
    constexpr std::uintptr_t step = std::uintptr_t{4} << 20;
    constexpr std::uintptr_t ahead = std::uintptr_t{64} << 20;
    std::uintptr_t filled = start;
    std::uintptr_t next = start;  // the first step not faulted in
    while (next < end && !enough.load(std::memory_order_relaxed)) {
        if (next + step <= filled + ahead) {
            const std::uintptr_t stop = std::min(end, next + step);
            if (next + page < stop &&
                madvise(reinterpret_cast<void*>(next + page), stop - next - page, MADV_POPULATE_WRITE) != 0)
                return;
            next = stop;
            continue;
        }
        unsigned char in = 0;
        if (mincore(reinterpret_cast<void*>(filled + step), page, &in) != 0) return;
        if (in & 1)
            filled += step;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
#else
    (void)block;
    (void)bytes;
    (void)enough;
#endif
}

// Blocks worth faulting in ahead.
constexpr std::uint64_t prefault_from = std::uint64_t{1} << 20;

// Inflates the image data and undoes the filters: each cell's sample, one
// byte each or two most significant first.
block png_reader::decode() {
    if (!head_.interlaced && piece_table_)
        if (block samples = decode_pieces()) return samples;
    const std::span<const std::uint8_t> f = bytes();
    // The zlib stream: one chunk's data in place, several joined, a part of
    // the chunks on each core where there are megabytes of them (the
    // copy's fresh pages cost more than the copy), each chunk's CRC taken
    // as it is copied.
    block joined;
    const std::uint8_t* stream = nullptr;
    const auto stream_size = static_cast<std::size_t>(idat_bytes_);
    std::vector<std::uint8_t> crc_holds_at;
    if (idat_.size() == 1) {
        stream = f.data() + idat_[0].at + 4;
    } else {
        joined = allocate_block(std::max<std::size_t>(stream_size, 1));
        if (!joined) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(stream_size), name_.c_str()));
        std::vector<std::size_t> starts(idat_.size());
        for (std::size_t c = 1; c < idat_.size(); ++c) starts[c] = starts[c - 1] + idat_[c - 1].length;
        crc_holds_at.resize(idat_.size());
        const std::size_t grain = static_cast<std::size_t>(idat_.size() * join_grain / std::max<std::size_t>(stream_size, 1));
        parallel_for(idat_.size(), std::max<std::size_t>(grain, 1), [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) {
                const idat_chunk& k = idat_[c];
                if (k.length > 0) std::memcpy(joined.get() + starts[c], f.data() + k.at + 4, k.length);
                crc_holds_at[c] = crc_holds(f.data() + k.at, k.length);
            }
        });
        stream = joined.get();
    }
    if (stream_size < 2) refuse(msg::png_inflate);
    if (!zlib_header_holds(stream)) refuse(msg::png_zlib_header);

    block raw = allocate_block(std::max<std::uint64_t>(raw_size_, 1));
    if (!raw) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(raw_size_), name_.c_str()));
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) throw std::bad_alloc();
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    // Two jobs: the stream inflated, and the pages of the block it fills
    // faulted in ahead of it on another core.
    std::atomic<bool> inflated{false};
    {
        worker_pool helper(raw_size_ >= prefault_from ? 1 : 0);
        helper.start(2, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t job = b; job < e; ++job) {
                if (job == 0) {
                    result = libdeflate_deflate_decompress_ex(d, stream + 2, stream_size - 2, raw.get(),
                                                              static_cast<std::size_t>(raw_size_), &in_used, &out_used);
                    inflated.store(true, std::memory_order_relaxed);
                } else {
                    prefault(raw.get(), static_cast<std::size_t>(raw_size_), inflated);
                }
            }
        });
        helper.wait();
    }
    libdeflate_free_decompressor(d);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) refuse(msg::png_extra_data);
    if (result != LIBDEFLATE_SUCCESS) refuse(msg::png_inflate);
    if (out_used < raw_size_) refuse(msg::png_short_data);
    if (stream_size - 2 - in_used < 4) refuse(msg::png_inflate);
    const std::uint32_t adler = load_be32(stream + 2 + in_used);
    // The first chunk of those holding the stream whose CRC fails.
    const std::uint8_t* bad_crc = nullptr;
    if (crc_holds_at.empty()) {
        bad_crc = crc_fails(2 + in_used + 4);
    } else {
        for (std::size_t c = 0, start = 0; c < idat_.size() && start < 2 + in_used + 4; start += idat_[c++].length)
            if (!crc_holds_at[c]) {
                bad_crc = f.data() + idat_[c].at;
                break;
            }
    }

    const png_header& h = head_;
    const std::vector<pass_rows> passes = passes_of(h, raw.get());
    // The first row with a filter type PNG does not define.
    std::uint64_t index = 0;
    std::optional<std::pair<std::uint64_t, unsigned>> bad_filter;
    for (const pass_rows& p : passes) {
        for (std::uint32_t j = 0; j < p.rows && !bad_filter; ++j) {
            const unsigned type = p.raw[std::size_t{j} * (p.n + 1)];
            if (type > 4) bad_filter.emplace(index + j, type);
        }
        index += p.rows;
    }
    const auto refuse_damage = [&](std::uint32_t sum) {
        if (sum != adler) refuse(msg::png_checksum);
        if (bad_crc) refuse_chunk(msg::png_crc, bad_crc);
        if (bad_filter)
            throw fatal_error(message(msg::png_filter, name_.c_str(), static_cast<unsigned long>(bad_filter->first),
                                      bad_filter->second));
    };
    if (bad_filter) refuse_damage(libdeflate_adler32(1, raw.get(), out_used));
    // The samples take the rows' place where they are the rows' bytes.
    const std::size_t sample_size = h.words() ? 2 : 1;
    const bool packed = !h.interlaced && h.pixel_bits() / 8 == sample_size;
    std::vector<std::uint8_t> zeros(h.row_bytes(h.width));
    std::uint32_t sum = 1;
    // Two jobs: the rows undone, and the file's pages and the joined
    // stream given back, on another core where there are megabytes of
    // them.
    worker_pool helper(stream_size >= join_grain ? 1 : 0);
    helper.start(2, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t job = b; job < e; ++job) {
            if (job == 0) {
                for (const pass_rows& p : passes) sum = unfilter_pass(h, p, zeros.data(), sum, packed);
            } else {
                joined.reset();
                releaser().done_up_to(f.size());
            }
        }
    });
    helper.wait();
    refuse_damage(sum);
    if (packed) return raw;
    const std::uint64_t sample_bytes = std::uint64_t{width_} * height_ * sample_size;
    block samples = allocate_block(std::max<std::uint64_t>(sample_bytes, 1));
    if (!samples) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(sample_bytes), name_.c_str()));
    for (const pass_rows& p : passes)
        parallel_for(p.rows, std::max<std::size_t>(1, lookup_grain / std::max<std::size_t>(p.width, 1)),
                     [&](std::size_t b, std::size_t e) {
                         extract_span(h, p, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e), 0, samples.get());
                     });
    return samples;
}

// The first IDAT chunk among those holding the stream's first `end` bytes
// whose CRC fails, or null.
const std::uint8_t* png_reader::crc_fails(std::uint64_t end) const {
    const std::span<const std::uint8_t> f = bytes();
    std::uint64_t start = 0;
    for (const idat_chunk& c : idat_) {
        if (start >= end) break;
        if (!crc_holds(f.data() + c.at, c.length)) return f.data() + c.at;
        start += c.length;
    }
    return nullptr;
}

// Our own files, their pieces inflated and unfiltered on every core. Each
// piece is proven a piece, read from its first bit to its stored block,
// before it is inflated alone; anything else in the file (a stream that
// does not agree with the table, a filter above 4, a first row leaning on
// the row above it) gives null, and the file is read as any other, with
// the same result or the same refusal.
block png_reader::decode_pieces() {
    const std::span<const std::uint8_t> f = bytes();
    const std::uint8_t* t = piece_table_;
    if (piece_table_length_ < 5 || t[0] != piece_table_version) return nullptr;
    const std::uint32_t count = load_be32(t + 1);
    if (count < 2 || count > head_.height || piece_table_length_ != 5 + std::uint64_t{count} * 12) return nullptr;
    const png_header& h = head_;
    const std::uint64_t n = h.row_bytes(h.width);
    struct piece {
        table_piece p;
        std::uint64_t y0, offset;  // its first row, its first byte in the stream
    };
    std::vector<piece> pieces(count);
    std::uint64_t rows = 0;
    std::uint64_t offset = 2;
    std::uint64_t widest_raw = 0, widest_bytes = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* e = t + 5 + 12 * std::size_t{k};
        const table_piece p{load_be32(e), load_be32(e + 4), load_be32(e + 8)};
        const std::uint64_t raw = p.rows * (n + 1);
        if (p.rows == 0 || p.bytes == 0 || p.bytes > max_piece_bytes || raw > max_piece_bytes ||
            raw > max_inflation * p.bytes + max_inflation)
            return nullptr;
        pieces[k] = {p, rows, offset};
        rows += p.rows;
        offset += p.bytes;
        widest_raw = std::max(widest_raw, raw);
        widest_bytes = std::max<std::uint64_t>(widest_bytes, p.bytes);
    }
    if (rows != h.height || offset + 4 > idat_bytes_) return nullptr;
    // The stream's bytes [from, from + length), copied out of its chunks.
    std::vector<std::uint64_t> starts(idat_.size() + 1, 0);
    for (std::size_t c = 0; c < idat_.size(); ++c) starts[c + 1] = starts[c] + idat_[c].length;
    const auto copy_stream = [&](std::uint64_t from, std::uint64_t length, std::uint8_t* out) {
        std::size_t c = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), from) - starts.begin() - 1);
        while (length > 0) {
            const std::uint64_t in_chunk = std::min<std::uint64_t>(length, starts[c + 1] - from);
            std::memcpy(out, f.data() + idat_[c].at + 4 + (from - starts[c]), static_cast<std::size_t>(in_chunk));
            out += in_chunk;
            from += in_chunk;
            length -= in_chunk;
            ++c;
        }
    };
    std::uint8_t head[2];
    copy_stream(0, 2, head);
    if (!zlib_header_holds(head)) return nullptr;
    if (crc_fails(offset + 4)) return nullptr;

    const std::size_t sample_size = h.words() ? 2 : 1;
    const std::uint64_t cells = std::uint64_t{width_} * height_;
    block samples = allocate_block(std::max<std::uint64_t>(cells * sample_size, 1));
    if (!samples) return nullptr;
    // Every thread's decompressor and buffers, made here: a thread that
    // allocates takes an arena of 64 MiB of address space from the C
    // library.
    struct slot {
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater{nullptr,
                                                                                              libdeflate_free_decompressor};
        std::unique_ptr<std::uint8_t[]> deflated, raw;
    };
    worker_pool pool(static_cast<unsigned>(std::min<std::size_t>(worker_count(), count) - 1));
    std::vector<slot> slots(pool.threads());
    try {
        for (slot& s : slots) {
            s.inflater.reset(libdeflate_alloc_decompressor());
            if (!s.inflater) return nullptr;
            s.deflated.reset(new std::uint8_t[widest_bytes]);
            s.raw.reset(new std::uint8_t[widest_raw]);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::vector<std::uint8_t> zeros(n);
    std::vector<std::uint32_t> adlers(count, 1);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> next_slot{0};
    pool.start(count, 1, [&](std::size_t b, std::size_t e) {
        slot& s = slots[next_slot.fetch_add(1)];
        for (std::size_t k = b; k < e && !failed.load(std::memory_order_relaxed); ++k) {
            const piece& p = pieces[k];
            const bool last = k + 1 == count;
            const std::size_t raw_length = static_cast<std::size_t>(p.p.rows * (n + 1));
            copy_stream(p.offset, p.p.bytes, s.deflated.get());
            if (!is_joinable_piece({s.deflated.get(), p.p.bytes}, last, p.p.stored_at)) {
                failed = true;
                return;
            }
            // Alone, the piece ends at its stored block, made final.
            if (!last) s.deflated[p.p.stored_at >> 3] |= static_cast<std::uint8_t>(1u << (p.p.stored_at & 7));
            std::size_t in_used = 0, out_used = 0;
            if (libdeflate_deflate_decompress_ex(s.inflater.get(), s.deflated.get(), p.p.bytes, s.raw.get(), raw_length,
                                                 &in_used, &out_used) != LIBDEFLATE_SUCCESS ||
                in_used != p.p.bytes || out_used != raw_length) {
                failed = true;
                return;
            }
            // A first row that leans on the row above, or a filter type
            // above 4, is the reading in one piece's to judge.
            const pass_rows rows{plain_pass[0], h.width, p.p.rows, static_cast<std::size_t>(n), s.raw.get()};
            bool filters_hold = s.raw[0] <= 1;
            for (std::uint32_t j = 0; j < p.p.rows; ++j) filters_hold &= s.raw[j * (n + 1)] <= 4;
            if (!filters_hold) {
                failed = true;
                return;
            }
            adlers[k] = unfilter_pass(h, rows, zeros.data(), 1, false);
            extract_span(h, rows, 0, p.p.rows, p.y0, samples.get());
        }
    });
    pool.wait();
    if (failed) return nullptr;
    std::uint32_t adler = 1;
    for (std::uint32_t k = 0; k < count; ++k) adler = adler32_combine(adler, adlers[k], pieces[k].p.rows * (n + 1));
    std::uint8_t check[4];
    copy_stream(offset, 4, check);
    if (load_be32(check) != adler) return nullptr;
    releaser().done_up_to(f.size());
    return samples;
}

// ---- Writing ----

// Raw bytes per piece compressed on its own: eight times deflate's window,
// so that the pieces' fresh starts cost little, and few enough to share a
// 1024 x 1024 grid among eight cores.
constexpr std::size_t piece_bytes = std::size_t{256} << 10;
constexpr int compression_level = 6;

struct compressor_deleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The filter of one row, chosen as most encoders choose it: the type whose
// bytes, taken as signed, sum to the least. `prev` null: the first row of
// a piece, which leans on no row above so that pieces stand alone.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* scratch) {
    constexpr unsigned B = 2;
    std::uint8_t* cand[5] = {nullptr, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    std::uint64_t cost[5] = {};
    const auto score = [n](const std::uint8_t* v) {
        std::uint64_t s = 0;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<std::int8_t>(v[i]))));
        return s;
    };
    cost[0] = score(row);
    for (std::size_t i = 0; i < n; ++i) cand[1][i] = static_cast<std::uint8_t>(row[i] - (i >= B ? row[i - B] : 0));
    cost[1] = score(cand[1]);
    unsigned last = 1;
    if (prev) {
        for (std::size_t i = 0; i < n; ++i) cand[2][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
        for (std::size_t i = 0; i < n; ++i)
            cand[3][i] = static_cast<std::uint8_t>(row[i] - ((unsigned{i >= B ? row[i - B] : 0u} + prev[i]) >> 1));
        for (std::size_t i = 0; i < n; ++i)
            cand[4][i] = static_cast<std::uint8_t>(
                row[i] - paeth(i >= B ? row[i - B] : 0u, prev[i], i >= B ? prev[i - B] : 0u));
        for (unsigned t = 2; t < 5; ++t) cost[t] = score(cand[t]);
        last = 4;
    }
    unsigned best = 0;
    for (unsigned t = 1; t <= last; ++t)
        if (cost[t] < cost[best]) best = t;
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, best == 0 ? row : cand[best], n);
}

void write_chunk(output_file& file, const char (&type)[5], const std::uint8_t* data, std::uint32_t length) {
    std::uint8_t head[8];
    store_be32(head, length);
    std::memcpy(head + 4, type, 4);
    file.write(head, 8);
    if (length > 0) file.write(data, length);
    std::uint32_t crc = libdeflate_crc32(0, type, 4);
    if (length > 0) crc = libdeflate_crc32(crc, data, length);
    std::uint8_t tail[4];
    store_be32(tail, crc);
    file.write(tail, 4);
}

}  // namespace

reader_ptr describe_png_input(input_source in, const std::string& name, const read_options& opt) {
    return std::make_unique<png_reader>(std::move(in), name, opt);
}

reader_ptr open_png(const std::string& name, const read_options& opt) {
    auto file = std::make_unique<input_file>();
    int err = file->open(name);
    if (err == 0) err = file->load();
    if (err != 0) throw input_failure(system_message(message(msg::png_read, name.c_str()), err), err, name);
    const std::span<const std::uint8_t> bytes = file->bytes();
    return describe_png_input({std::move(file), bytes}, name, opt);
}

height_grid parse_png(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return png_reader({nullptr, file}, name, opt).grid();
}

png_samples read_png_samples(std::span<const std::uint8_t> file, const std::string& name) {
    return png_reader({nullptr, file}, name, {}).all_samples();
}

bool png_read_in_pieces(std::span<const std::uint8_t> file) { return png_reader({nullptr, file}, "", {}).in_pieces(); }

void encode_png(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t*) {
    for (std::size_t k = 0; k < n; ++k, bytes += 2) {
        const auto sample = static_cast<std::uint64_t>(trunc_cell_i64(static_cast<double>(heights[k]) * 65535.0));
        bytes[0] = static_cast<std::uint8_t>(sample >> 8);
        bytes[1] = static_cast<std::uint8_t>(sample);
    }
}

namespace {

// Where a piece lies: whole rows [y0, y1) of a grid whose raw row fits in
// a piece, else the bytes [b0, b1) of row y0's samples.
struct piece_span {
    std::size_t y0, y1, b0, b1;
};

// The pieces of a grid: whole rows while a raw row (its filter byte and
// samples) fits in a piece, else each row cut into pieces of its own.
// The rows of a cut row are all Sub, so that a piece needs only the
// sample before it.
class piece_plan {
public:
    piece_plan(std::uint32_t width, std::uint32_t height) : n_(std::size_t{width} * 2), height_(height) {
        wide_ = n_ + 1 > piece_bytes;
        if (wide_) {
            per_row_ = (n_ + piece_bytes - 1) / piece_bytes;
            count_ = per_row_ * height_;
        } else {
            rows_ = piece_bytes / (n_ + 1);
            count_ = (height_ + rows_ - 1) / rows_;
        }
    }
    std::size_t count() const { return count_; }
    bool wide() const { return wide_; }
    std::size_t row_bytes() const { return n_; }
    piece_span at(std::size_t k) const {
        if (!wide_) return {k * rows_, std::min(height_, (k + 1) * rows_), 0, n_};
        const std::size_t y = k / per_row_;
        const std::size_t b0 = (k % per_row_) * piece_bytes;
        return {y, y + 1, b0, std::min(n_, b0 + piece_bytes)};
    }
private:
    std::size_t n_;
    std::size_t height_;
    bool wide_ = false;
    std::size_t rows_ = 0;
    std::size_t per_row_ = 0;
    std::size_t count_ = 0;
};

// Bytes that are all written before they are read: never cleared.
struct scratch_bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::uint8_t* room(std::size_t n) {
        if (n > size) {
            data.reset(new std::uint8_t[n]);
            size = n;
        }
        return data.get();
    }
};

// What one thread compresses with. Made on the writing thread before the
// pieces start, as is every block the pieces fill: a thread that
// allocates takes an arena of its own from the C library, 64 MiB of
// address space.
struct compress_slot {
    std::unique_ptr<libdeflate_compressor, compressor_deleter> compressor;
    scratch_bytes samples;
    scratch_bytes raw;
};

// One piece's IDAT chunk (the zlib header before the first piece's
// data) and the checksum of its raw bytes.
struct compressed_piece {
    scratch_bytes chunk;
    std::size_t size = 0;
    std::uint32_t adler = 1;
    std::uint64_t raw_length = 0;
    bool failed = false;
    // Its line in the piece table.
    table_piece entry{};
};

std::size_t raw_length_of(const piece_plan& plan, const piece_span& at) {
    return plan.wide() ? (at.b0 == 0) + (at.b1 - at.b0) : (at.y1 - at.y0) * (plan.row_bytes() + 1);
}

// Filters and compresses one piece into its chunk, allocating nothing.
void compress_piece(const piece_plan& plan, std::size_t index, std::uint32_t width, const cell_fills& fills,
                    compress_slot& slot, compressed_piece& piece) {
    const std::size_t n = plan.row_bytes();
    const piece_span at = plan.at(index);
    const std::size_t raw_length = raw_length_of(plan, at);
    std::uint8_t* buf = slot.samples.data.get();
    std::uint8_t* raw = slot.raw.data.get();
    if (!plan.wide()) {
        // Two rows of samples, then four candidate rows.
        std::uint8_t* rows[2] = {buf, buf + n};
        std::uint8_t* filtered = raw;
        for (std::size_t y = at.y0; y < at.y1; ++y, filtered += n + 1) {
            std::uint8_t* row = rows[(y - at.y0) & 1];
            fills.bytes(y * width, (y + 1) * width, row);
            filter_row(row, y == at.y0 ? nullptr : rows[(y - at.y0 + 1) & 1], n, filtered, buf + 2 * n);
        }
    } else {
        // Sub throughout: each byte less the one a sample before it; the
        // piece's samples follow the one before them.
        const std::size_t c0 = at.b0 / 2;
        const std::size_t c1 = at.b1 / 2;
        const std::size_t first = c0 > 0 ? c0 - 1 : c0;
        fills.bytes(at.y0 * width + first, at.y0 * width + c1, buf);
        const std::uint8_t* s = buf + 2 * (c0 - first);
        std::size_t used = 0;
        if (at.b0 == 0) raw[used++] = 1;
        for (std::size_t i = 0; i < at.b1 - at.b0; ++i)
            raw[used++] = static_cast<std::uint8_t>(s[i] - (at.b0 + i >= 2 ? s[static_cast<std::ptrdiff_t>(i) - 2] : 0));
    }
    piece.raw_length = raw_length;
    piece.adler = libdeflate_adler32(1, raw, raw_length);
    std::uint8_t* out = piece.chunk.data.get();
    const std::size_t data_at = index == 0 ? 10 : 8;
    std::size_t size = libdeflate_deflate_compress(slot.compressor.get(), raw, raw_length, out + data_at,
                                                   piece.chunk.size - data_at - 4 - continuable_room);
    // The last piece keeps its final block; the others go on.
    std::uint64_t stored_at = 0;
    if (size != 0 && index + 1 < plan.count()) size = make_continuable(out + data_at, size, &stored_at);
    piece.failed = size == 0;
    if (piece.failed) return;
    piece.entry = {static_cast<std::uint32_t>(at.y1 - at.y0), static_cast<std::uint32_t>(size),
                   static_cast<std::uint32_t>(stored_at)};
    const std::size_t data_length = data_at - 8 + size;
    store_be32(out, static_cast<std::uint32_t>(data_length));
    std::memcpy(out + 4, "IDAT", 4);
    if (index == 0) {
        out[8] = 0x78;  // deflate, 32 KiB window
        out[9] = 0x9C;
    }
    store_be32(out + 8 + data_length, libdeflate_crc32(0, out + 4, data_length + 4));
    piece.size = 12 + data_length;
}

}  // namespace

int write_png_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fills) {
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        throw shape_failure(message(msg::png_too_large, name.c_str(), width, height));
    output_file file;
    if (const int err = file.open(name, memory))
        throw output_failure(system_message(message(msg::png_write, name.c_str()), err), err, name);
    file.write(png_signature, 8);
    std::uint8_t header[13];
    store_be32(header, width);
    store_be32(header + 4, height);
    header[8] = 16;  // bit depth
    header[9] = 0;   // greyscale
    header[10] = header[11] = header[12] = 0;
    write_chunk(file, "IHDR", header, 13);

    const piece_plan plan(width, height);
    const std::size_t pieces = plan.count();
    worker_pool pool(static_cast<unsigned>(std::min<std::size_t>(worker_count(), pieces) - 1));
    const std::size_t threads = pool.threads();
    const std::size_t n = plan.row_bytes();
    const std::size_t largest = raw_length_of(plan, plan.at(0));
    std::vector<compress_slot> slots(threads);
    for (compress_slot& slot : slots) {
        slot.compressor.reset(libdeflate_alloc_compressor(compression_level));
        if (!slot.compressor) throw std::bad_alloc();
        slot.samples.room(plan.wide() ? piece_bytes + 2 : 6 * n);
        slot.raw.room(largest);
    }
    const std::size_t chunk_room =
        12 + 2 + libdeflate_deflate_compress_bound(slots[0].compressor.get(), largest) + continuable_room;
    // Two batches: one compressed while the one before it is written.
    const std::size_t batch = threads * 2;
    std::vector<compressed_piece> done[2];
    for (std::vector<compressed_piece>& d : done) {
        d.resize(std::min(batch, pieces));
        for (compressed_piece& p : d) p.chunk.room(chunk_room);
    }
    std::atomic<std::size_t> next_slot{0};
    const auto launch = [&](std::size_t first, int set) {
        next_slot = 0;
        pool.start(std::min(batch, pieces - first), 1, [&, first, set](std::size_t b, std::size_t e) {
            compress_slot& slot = slots[next_slot.fetch_add(1)];
            for (std::size_t k = b; k < e; ++k) compress_piece(plan, first + k, width, fills, slot, done[set][k]);
        });
    };
    // The piece table, for rows that are not cut: the version, the count,
    // then each piece's line (at most 12 MiB of them).
    const bool tabled = !plan.wide() && pieces > 1 && pieces <= (std::size_t{1} << 20);
    std::vector<std::uint8_t> table;
    if (tabled) {
        table.resize(5 + 12 * pieces);
        table[0] = piece_table_version;
        store_be32(table.data() + 1, static_cast<std::uint32_t>(pieces));
    }
    std::uint32_t adler = 1;
    launch(0, 0);
    pool.wait();
    int set = 0;
    for (std::size_t first = 0; first < pieces; first += batch, set ^= 1) {
        if (first + batch < pieces) launch(first + batch, set ^ 1);
        const std::size_t count = std::min(batch, pieces - first);
        for (std::size_t k = 0; k < count; ++k) {
            const compressed_piece& p = done[set][k];
            if (p.failed) break;
            file.write(p.chunk.data.get(), p.size);
            adler = adler32_combine(adler, p.adler, p.raw_length);
            if (tabled) {
                std::uint8_t* line = table.data() + 5 + 12 * (first + k);
                store_be32(line, p.entry.rows);
                store_be32(line + 4, p.entry.bytes);
                store_be32(line + 8, p.entry.stored_at);
            }
        }
        pool.wait();
        for (std::size_t k = 0; k < count; ++k)
            if (done[set][k].failed) throw std::bad_alloc();
    }
    std::uint8_t check[4];
    store_be32(check, adler);
    write_chunk(file, "IDAT", check, 4);
    if (tabled) write_chunk(file, "vaLE", table.data(), static_cast<std::uint32_t>(table.size()));
    write_chunk(file, "IEND", nullptr, 0);
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_png_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_png_cells(grid.width, grid.height, name, memory,
                           {.bytes = [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                               encode_png(v + begin, end - begin, out, nullptr);
                           }, .p2 = {}});
}
