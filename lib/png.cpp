// SPDX-License-Identifier: MIT
// PNG, with libdeflate for the zlib stream. Reading takes the chunks up to
// the end of the first run of IDAT chunks, as a reader that stops after
// the image does; the ancillary chunks are colours and metadata, never
// heights, and are skipped unread. Writing compresses pieces of rows on
// every core, joined into one zlib stream (deflate_join.h).
#include "png.h"

#include "bytes.h"
#include "cell_convert.h"
#include "deflate_join.h"
#include "messages.h"
#include "parallel.h"
#include "quotient_up.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// PNG keeps its four-byte integers within 31 bits, so this one limit serves for the sides of an
// image and for the length of a chunk.
constexpr std::uint32_t max_side = 0x7FFFFFFF;

// Packs the four letters most significant first, so that the result compares equal to load_be32 of
// a chunk's type field: "IHDR" becomes 0x49484452.
constexpr std::uint32_t chunk_type(const char (&s)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8 | static_cast<std::uint8_t>(s[3]);
}
constexpr std::uint32_t IHDR = chunk_type("IHDR");
constexpr std::uint32_t PLTE = chunk_type("PLTE");
constexpr std::uint32_t IDAT = chunk_type("IDAT");
constexpr std::uint32_t IEND = chunk_type("IEND");

// The values are those of the header's colour byte, where bit 0 means palette, bit 1 colour and
// bit 2 alpha. defined_depth refuses the combinations that are not listed.
enum colour_type : unsigned { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6 };

// Each byte is widened before its shift, so that a first byte of 0x80 or more does not run into
// the sign of an int.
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
    // The caller must already know that the type, the data and the four CRC bytes lie within the
    // file. read_chunks makes sure of it before it checks or records a chunk.
    return libdeflate_crc32(0, type, std::size_t{length} + 4) == load_be32(type + 4 + length);
}

struct free_block {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using block = std::unique_ptr<std::uint8_t, free_block>;

// Gives a block that std::free releases. A failed allocation shows as an empty block rather than
// an exception, so callers test it and throw with the file's name.
block allocate_block(std::uint64_t bytes) {
    return block(static_cast<std::uint8_t*>(allocate_for_writing(static_cast<std::size_t>(bytes))));
}

// Adam7: the passes' first column and row and their steps.
struct pass_shape {
    std::uint32_t x0, y0, dx, dy;
};
// Between them the seven passes visit each pixel once. In an image narrower or lower than a pass's
// first column or row that pass is empty and has no bytes in the stream.
constexpr pass_shape adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The number of pixels a pass takes from a side, rounded up. With first 4 and step 8, a side of 5
// gives (5 - 4 + 7) / 8 = 1 and a side of 4 gives 0. The comparison also keeps the subtraction
// from wrapping.
std::uint32_t pass_side(std::uint32_t side, std::uint32_t first, std::uint32_t step) {
    return side > first ? (side - first + step - 1) / step : 0;
}

// ---- Undoing the row filters ----

template <unsigned B>
void unfilter_sub(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // The first pixel has nothing to its left; those neighbours count as zero, so its bytes pass
    // through as they are.
    const std::size_t head = std::min<std::size_t>(B, n);
    for (std::size_t i = 0; i < head; ++i) out[i] = in[i];
    // The left neighbour is read from the output, already unfiltered, so the loop must run from
    // left to right.
    for (std::size_t i = B; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - B]);
}

// The sum of left and above is taken in unsigned and keeps its ninth bit before it is halved: 200
// and 101 give 301 >> 1 = 150, not the half of a wrapped byte. Only the final addition wraps
// modulo 256.
template <unsigned B>
void unfilter_average(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    const std::size_t head = std::min<std::size_t>(B, n);
    for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(in[i] + (prev[i] >> 1));
    for (std::size_t i = B; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] + ((unsigned{out[i - B]} + prev[i]) >> 1));
}

// Of left (a), above (b) and above left (c), returns the one nearest to a + b - c, with ties going
// to a, then b. For 10, 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and the answer
// is 20. Reading and writing share it, since both sides must predict the same byte.
inline std::uint8_t paeth(unsigned a, unsigned b, unsigned c) {
    const int p = static_cast<int>(a + b) - static_cast<int>(c);
    const int pa = std::abs(p - static_cast<int>(a));
    const int pb = std::abs(p - static_cast<int>(b));
    const int pc = std::abs(p - static_cast<int>(c));
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

template <unsigned B>
void unfilter_paeth(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    const std::size_t head = std::min<std::size_t>(B, n);
    // With left and above left both zero the predictor always comes out as the byte above, so the
    // first pixel needs only an addition.
    for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
    for (std::size_t i = B; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] + paeth(out[i - B], prev[i], prev[i - B]));
}

// Takes only the types that look at the pixel to the left. unfilter_row has dealt with 0 and 2,
// and unfilter_into has refused those above 4, so the default is type 4.
template <unsigned B>
void unfilter_by(unsigned type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    switch (type) {
    case 1: unfilter_sub<B>(in, out, n); break;
    case 3: unfilter_average<B>(in, prev, out, n); break;
    default: unfilter_paeth<B>(in, prev, out, n); break;
    }
}

// One row: `type` 0 to 4, `prev` the row above unfiltered (zeros above
// the first row of an image or pass), `bpp` the bytes of a pixel (1 for
// pixels of fewer bits).
void unfilter_row(unsigned type, const std::uint8_t* __restrict in, const std::uint8_t* __restrict prev,
                  std::uint8_t* __restrict out, std::size_t n, unsigned bpp) {
    if (type == 0) {
        std::memcpy(out, in, n);
        return;
    }
    // Type 2 adds the byte straight above, so the width of a pixel does not matter and no template
    // is needed.
    if (type == 2) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
        return;
    }
    // The depths that defined_depth admits give steps of 1, 2, 3, 4, 6 or 8 bytes and no others,
    // so the default stands for 8. Each case fixes the step at compile time.
    switch (bpp) {
    case 1: unfilter_by<1>(type, in, prev, out, n); break;
    case 2: unfilter_by<2>(type, in, prev, out, n); break;
    case 3: unfilter_by<3>(type, in, prev, out, n); break;
    case 4: unfilter_by<4>(type, in, prev, out, n); break;
    case 6: unfilter_by<6>(type, in, prev, out, n); break;
    default: unfilter_by<8>(type, in, prev, out, n); break;
    }
}

// ---- The file's structure ----

struct idat_chunk {
    std::size_t at;  // the chunk's type field
    // Counts the data alone, without the type, the length field or the CRC.
    std::uint32_t length;
};

// Filled in by read_header, which refuses undefined combinations of colour and depth. The sizes
// worked out here rely on that check having been made.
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
    // Packed pixels fill whole bytes at the end of a row: 10 pixels of 1 bit take (10 + 7) / 8 = 2
    // bytes. The same rounding is used for a row of a pass.
    std::uint64_t row_bytes(std::uint32_t pixels) const { return (std::uint64_t{pixels} * pixel_bits() + 7) / 8; }
    // The bytes the rows take inflated, with a filter byte each.
    std::uint64_t raw_bytes() const {
        // Sides near 2^31 with 8-byte pixels come to about 2^65 bytes, more than 64 bits hold, so
        // the sum is kept in 128.
        __extension__ typedef unsigned __int128 wide;
        wide total = 0;
        if (!interlaced) {
            total = wide{height} * (row_bytes(width) + 1);
        } else {
            for (const pass_shape& p : adam7) {
                const std::uint32_t w = pass_side(width, p.x0, p.dx);
                const std::uint32_t h = pass_side(height, p.y0, p.dy);
                // A pass without columns has no rows in the stream, not even their filter bytes.
                // unfilter_into skips the same passes, so the two agree on where each row lies.
                if (w > 0) total += wide{h} * (row_bytes(w) + 1);
            }
        }
        // Held at the largest value instead of wrapping, so that an enormous image cannot pass for
        // a small one in the constructor's check.
        return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
    }
    // The sample each cell reads as: the first one or two bytes of an
    // 8- or 16-bit pixel, or a packed index or grey of fewer bits.
    bool words() const { return depth == 16 || ((colour == rgb || colour == rgba) && depth == 8); }
    // The value a sample is divided by. A 4-bit grey is measured against 15, but a palette index
    // against 255 whatever its depth. An 8-bit RGB pixel counts as a word, since its first two
    // bytes are read as one number: 0x12, 0x34 becomes 0x1234 of 65535.
    unsigned full_scale() const {
        if (words()) return 65535;
        return colour == palette ? 255 : (1u << depth) - 1;
    }
};

// The rest of the reader leans on this table: the filter step, the mask for packed samples and the
// choice of one or two bytes a sample all assume a depth that it admits.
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

// A stream deflates at most 258 bytes in two bits.
constexpr std::uint64_t max_inflation = 1032;

// The scale comes in as a double to fit the value_rule of a sample_image. It is a whole number of
// at most 65535, so turning it back into an unsigned loses nothing.
void png_values(const unsigned* samples, std::size_t count, float* heights, double full_scale) {
    quotients_up(samples, count, heights, static_cast<unsigned>(full_scale));
}

// The constructor checks the structure and the sizes without inflating anything. samples, grid and
// all_samples each run decode, which inflates, verifies and unfilters, and differ only in the form
// they hand the result on. The decoded samples are not kept in the reader.
class png_reader final : public input_reader {
public:
    // The order matters: read_chunks fills head_, the cell limit is applied to the sides it found,
    // and only then is the size of the raw rows worked out.
    png_reader(input_source in, const std::string& name, const read_options& opt) : input_reader(std::move(in)), name_(name) {
        read_chunks();
        check_cell_limit(head_.width, head_.height, opt.max_cells);
        width_ = head_.width;
        height_ = head_.height;
        raw_size_ = head_.raw_bytes();
        // A stream that cannot hold the rows, however it is coded, is
        // refused before anything is allocated for them.
        __extension__ typedef unsigned __int128 wide;
        // One byte's worth is added to the bound as slack. A 100 x 100 image of 8-bit grey has
        // 10100 raw bytes: 9 bytes of data pass with a bound of 10320, while 8 are refused with
        // 9288.
        if (wide{raw_size_} > wide{max_inflation} * idat_bytes_ + max_inflation) refuse(msg::png_short_data);
    }

    // Hands over the samples undivided, with the rule and the scale that turn them into heights,
    // so no grid of floats is made here.
    std::optional<sample_image> samples() override {
        block decoded = decode();
        sample_image image;
        image.width = width_;
        image.height = height_;
        image.layout = head_.words() ? sample_layout::words : sample_layout::bytes;
        image.value_rule = png_values;
        image.maxval = head_.full_scale();
        // The pointer is taken before the release below, after which the block would give null.
        // Ownership then goes to the image, and the address stays the same.
        image.data = decoded.get();
        image.decoded.reset(decoded.release());
        return image;
    }

    height_grid grid() override {
        const std::uint64_t cells = std::uint64_t{width_} * height_;
        const std::uint64_t need = grid_bytes(width_, height_);
        // Asked before decode, so that a grid that cannot fit is refused before the work of
        // inflating is spent on it.
        if (!grid_fits(width_, height_)) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(need), name_.c_str()));
        const block samples = decode();
        height_grid grid;
        // A failure to allocate is turned into the same message as the check above, with the
        // file's name and the bytes needed.
        try {
            grid = make_grid(width_, height_);
        } catch (const std::bad_alloc&) {
            throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(need), name_.c_str()));
        }
        const std::uint8_t* s = samples.get();
        float* v = grid.values.data();
        const unsigned d = head_.full_scale();
        // The reciprocal is worked out once and handed to quotient_up with the divisor for each
        // cell.
        const double r = 1.0 / d;
        if (head_.words()) {
            // Each range writes only its own cells of the grid and reads samples that no longer
            // change, so the threads need no locking.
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

    // Gives the samples unscaled, widened to 16 bits whatever their depth. full_scale goes with
    // them, since a 15 may be the top of a 4-bit image or a low value in an 8-bit one.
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
    // For messages that name the chunk. The type field has no terminating zero in the file, so
    // type_text copies exactly its four bytes.
    [[noreturn]] void refuse_chunk(msg id, const std::uint8_t* type) const {
        throw fatal_error(message(id, name_.c_str(), type_text(type).c_str()));
    }

    void read_chunks();
    void read_header(const std::uint8_t* data);
    block decode();
    void unfilter_into(const std::uint8_t* raw, std::uint8_t* samples) const;

    std::string name_;
    png_header head_;
    // The chunks of the one run of image data, in file order. Only places and lengths are kept;
    // decode goes back to the file's bytes for the data.
    std::vector<idat_chunk> idat_;
    // The sum of the lengths in idat_, which is the size of the joined stream.
    std::uint64_t idat_bytes_ = 0;
    // The exact number of bytes the stream must inflate to, filter bytes included. decode refuses
    // both more and fewer.
    std::uint64_t raw_size_ = 0;
};

// Expects the 13 bytes of an IHDR whose length and CRC the caller has checked.
void png_reader::read_header(const std::uint8_t* data) {
    const std::uint32_t w = load_be32(data);
    const std::uint32_t h = load_be32(data + 4);
    // A side of zero is refused here, so later code may count on at least one row and one column.
    if (w == 0 || h == 0 || w > max_side || h > max_side)
        throw fatal_error(message(msg::png_sides, name_.c_str(), static_cast<unsigned long>(w), static_cast<unsigned long>(h)));
    head_.width = w;
    head_.height = h;
    head_.depth = data[8];
    head_.colour = data[9];
    if (!defined_depth(head_.colour, head_.depth))
        throw fatal_error(message(msg::png_depth, name_.c_str(), head_.colour, head_.depth));
    // PNG defines only method 0 for compression and for filtering; the interlace byte is 0 for
    // plain rows or 1 for Adam7.
    if (data[10] != 0 || data[11] != 0 || data[12] > 1)
        throw fatal_error(message(msg::png_methods, name_.c_str(), unsigned{data[10]}, unsigned{data[11]}, unsigned{data[12]}));
    head_.interlaced = data[12] == 1;
}

void png_reader::read_chunks() {
    const std::span<const std::uint8_t> f = bytes();
    if (f.size() < 8 || std::memcmp(f.data(), png_signature, 8) != 0) refuse(msg::png_signature);
    enum { before_data, in_data } stage = before_data;
    bool have_header = false;
    bool have_palette = false;
    // The subtraction cannot wrap: the file has at least 8 bytes, and a step is taken only after
    // the whole chunk was found to lie within it. Fewer than 8 bytes left cannot hold a length and
    // a type, so the walk ends.
    for (std::size_t at = 8; f.size() - at >= 8;) {
        const std::uint8_t* p = f.data() + at;
        const std::uint32_t length = load_be32(p);
        const std::uint8_t* type = p + 4;
        const bool well_formed = is_letter(type[0]) && is_letter(type[1]) && is_letter(type[2]) && is_letter(type[3]) &&
                                 length <= max_side;
        // Once the image data have begun, what follows them is not read.
        if (stage == in_data && (!well_formed || load_be32(type) != IDAT)) break;
        if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
            refuse(msg::png_chunk_type);
        if (length > max_side) refuse_chunk(msg::png_chunk_length, type);
        // A chunk the file cuts short ends what can be read.
        if (f.size() - at - 8 < std::size_t{length} + 4) break;
        const std::uint32_t name = load_be32(type);
        // The first chunk must be IHDR. This also means that the tests of head_.colour below look
        // at a header that has been read.
        if (!have_header && name != IHDR) refuse(msg::png_no_header);
        const std::uint8_t* data = p + 8;
        if (name == IHDR) {
            if (have_header) refuse_chunk(msg::png_out_of_place, type);
            if (length != 13) throw fatal_error(message(msg::png_header_length, name_.c_str(), length));
            // The CRCs of IHDR and PLTE are checked here. Those of the image data wait for decode,
            // which knows where the zlib stream ends.
            if (!crc_holds(type, length)) refuse_chunk(msg::png_crc, type);
            read_header(data);
            have_header = true;
        } else if (name == PLTE) {
            if (!crc_holds(type, length)) refuse_chunk(msg::png_crc, type);
            // Cells read as palette indices, so the colours are never stored; what matters is that
            // a palette image has one well-formed palette. For other colour types the chunk needs
            // only a good CRC.
            if (head_.colour == palette) {
                if (have_palette) refuse_chunk(msg::png_out_of_place, type);
                // An entry is three bytes and there are at most 256 of them, hence the 768.
                if (length == 0 || length % 3 != 0 || length > 768)
                    throw fatal_error(message(msg::png_palette_length, name_.c_str(), length));
                have_palette = true;
            }
        } else if (name == IDAT) {
            // The palette has to come before the data, as the walk ends with the run of IDAT and
            // would not find it later.
            if (head_.colour == palette && !have_palette) refuse(msg::png_no_palette);
            stage = in_data;
            // Records the place of the type field, not of the data, because crc_holds starts from
            // the type.
            idat_.push_back({at + 4, length});
            idat_bytes_ += length;
        } else if (name == IEND) {
            // Reached only when no IDAT came first, since an IEND after image data has already
            // ended the loop.
            refuse(msg::png_no_data);
        } else if ((type[0] & 0x20) == 0) {
            // Bit 0x20 of the first letter is what makes it lower case, and PNG marks the chunks a
            // reader may skip that way. The 't' of "tEXt" (0x74) has the bit and is passed over;
            // an unknown type with a capital is refused.
            refuse_chunk(msg::png_unknown_critical, type);
        }
        // Twelve bytes frame the data: four each for the length, the type and the CRC.
        at += std::size_t{length} + 12;
    }
    if (!have_header) refuse(msg::png_ends_early);
    // Also covers a file whose first IDAT is cut short, as such a chunk is never recorded.
    if (idat_.empty()) refuse(msg::png_ends_early);
}

// Inflates the image data and undoes the filters: each cell's sample, one
// byte each or two most significant first.
block png_reader::decode() {
    const std::span<const std::uint8_t> f = bytes();
    // The zlib stream: one chunk's data in place, several joined.
    block joined;
    const std::uint8_t* stream = nullptr;
    const auto stream_size = static_cast<std::size_t>(idat_bytes_);
    if (idat_.size() == 1) {
        stream = f.data() + idat_[0].at + 4;
    } else {
        // IDAT chunks may all be empty, so at least one byte is asked for; the size test below
        // then refuses the stream.
        joined = allocate_block(std::max<std::size_t>(stream_size, 1));
        if (!joined) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(stream_size), name_.c_str()));
        std::size_t used = 0;
        for (const idat_chunk& c : idat_) {
            if (c.length > 0) std::memcpy(joined.get() + used, f.data() + c.at + 4, c.length);
            used += c.length;
        }
        stream = joined.get();
    }
    // The two header bytes are read next and must exist.
    if (stream_size < 2) refuse(msg::png_inflate);
    const unsigned cmf = stream[0];
    const unsigned flg = stream[1];
    // The zlib header: method 8 is deflate, the high half gives a window of at most 32 KiB, both
    // bytes together must be a multiple of 31, and bit 0x20 would call for a preset dictionary.
    // For 0x78, 0x9C the sum is 30876 = 31 * 996.
    if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) refuse(msg::png_zlib_header);

    block raw = allocate_block(std::max<std::uint64_t>(raw_size_, 1));
    if (!raw) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(raw_size_), name_.c_str()));
    // A plain pointer, so it is freed right after its one use and before any of the refusals below
    // can throw.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) throw std::bad_alloc();
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    // Works on the bare deflate data after the two header bytes. in_used then tells where the
    // Adler-32 begins, and the output room is exactly the rows' size, so a stream with more to
    // give runs out of space.
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        d, stream + 2, stream_size - 2, raw.get(), static_cast<std::size_t>(raw_size_), &in_used, &out_used);
    libdeflate_free_decompressor(d);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) refuse(msg::png_extra_data);
    if (result != LIBDEFLATE_SUCCESS) refuse(msg::png_inflate);
    // Because out_used is asked for, libdeflate reports a short output as success. The shortfall
    // has to be caught here, or unfiltering would read bytes that were never written.
    if (out_used < raw_size_) refuse(msg::png_short_data);
    // in_used is at most stream_size - 2, so the difference cannot wrap. The four bytes of the
    // checksum must still follow.
    if (stream_size - 2 - in_used < 4) refuse(msg::png_inflate);
    const std::size_t consumed = 2 + in_used + 4;
    if (load_be32(stream + 2 + in_used) != libdeflate_adler32(1, raw.get(), out_used)) refuse(msg::png_checksum);
    // The chunks that hold the stream, up to its last byte.
    std::uint64_t start = 0;
    // Chunks that begin after the stream's last byte are not checked. With 100 bytes consumed and
    // chunks of 60, 60 and 10, the first two are checked and the third, which starts at 120, is
    // not.
    for (const idat_chunk& c : idat_) {
        if (start >= consumed) break;
        if (!crc_holds(f.data() + c.at, c.length)) refuse_chunk(msg::png_crc, f.data() + c.at);
        start += c.length;
    }
    // The joined copy is dropped before the samples are allocated, to keep the peak of memory
    // lower. stream may point into it and must not be used from here on.
    joined.reset();
    // Nothing below reads the file again; unfiltering works from raw alone.
    releaser().done_up_to(f.size());

    const std::uint64_t cells = std::uint64_t{width_} * height_;
    const std::uint64_t sample_bytes = cells * (head_.words() ? 2 : 1);
    block samples = allocate_block(std::max<std::uint64_t>(sample_bytes, 1));
    if (!samples) throw memory_failure(message(msg::png_allocation, static_cast<unsigned long long>(sample_bytes), name_.c_str()));
    unfilter_into(raw.get(), samples.get());
    return samples;
}

// The rows of every pass (the one of a plain image) unfiltered, their
// samples put at their cells.
void png_reader::unfilter_into(const std::uint8_t* raw, std::uint8_t* samples) const {
    const png_header& h = head_;
    const unsigned step = h.filter_step();
    // Unlike filter_step, which is never below 1, this stays 0 for packed pixels and so picks the
    // branch that takes them apart.
    const unsigned pixel_bytes = h.pixel_bits() / 8;  // 0 below 8 bits
    const std::size_t sample_size = h.words() ? 2 : 1;
    const std::uint64_t widest = h.row_bytes(h.width);
    // Straight into the samples when a pixel is its sample: no copy.
    const bool in_place = !h.interlaced && pixel_bytes == sample_size;
    // Holds one row of zeros when the samples are unfiltered in place, else two working rows and
    // then the zeros. The vector starts cleared and nothing writes to the zeros, so they can stand
    // above the first row of each pass.
    std::vector<std::uint8_t> rows(in_place ? widest : 3 * widest);
    std::uint8_t* const zeros = in_place ? rows.data() : rows.data() + 2 * widest;
    std::uint64_t row_index = 0;
    const std::uint8_t* in = raw;
    const unsigned passes = h.interlaced ? 7 : 1;
    for (unsigned pass = 0; pass < passes; ++pass) {
        const pass_shape shape = h.interlaced ? adam7[pass] : pass_shape{0, 0, 1, 1};
        const std::uint32_t pw = pass_side(h.width, shape.x0, shape.dx);
        const std::uint32_t ph = pass_side(h.height, shape.y0, shape.dy);
        // Must match raw_bytes, which counts nothing for an empty pass; otherwise in would drift
        // off the start of the next row.
        if (pw == 0 || ph == 0) continue;
        const auto n = static_cast<std::size_t>(h.row_bytes(pw));
        // Each pass is filtered as an image of its own, so its first row does not look back to the
        // last row of the pass before.
        const std::uint8_t* prev = zeros;
        // row_index runs on through the passes and serves only the error message. in moves on by a
        // filter byte and n bytes, and over all the rows covers exactly raw_size_.
        for (std::uint32_t j = 0; j < ph; ++j, ++row_index, in += n + 1) {
            const unsigned type = in[0];
            if (type > 4)
                throw fatal_error(message(msg::png_filter, name_.c_str(), static_cast<unsigned long>(row_index), type));
            const std::size_t y = shape.y0 + std::size_t{j} * shape.dy;
            if (in_place) {
                // In place, n is the width times the sample size, so y * n is where the row's
                // cells begin. The finished row then serves as prev for the next one.
                std::uint8_t* out = samples + y * n;
                unfilter_row(type, in + 1, prev, out, n, step);
                prev = out;
                continue;
            }
            // The two working rows take turns, so that the row above is still whole while this one
            // is made. Both are as wide as a full row, which no pass exceeds.
            std::uint8_t* out = rows.data() + (j & 1) * widest;
            unfilter_row(type, in + 1, prev, out, n, step);
            prev = out;
            // In the second pass of a 16-wide image of words, row j = 1 has y = 8, so the first
            // cell lies at byte (8 * 16 + 4) * 2 = 264 and the next ones 16 bytes apart.
            std::uint8_t* cell = samples + (y * h.width + shape.x0) * sample_size;
            const std::size_t stride = std::size_t{shape.dx} * sample_size;
            if (pixel_bytes == 0) {
                const unsigned d = h.depth;
                const unsigned mask = (1u << d) - 1;
                for (std::uint32_t i = 0; i < pw; ++i, cell += stride) {
                    // The leftmost pixel sits in the highest bits of a byte. At depth 2, pixel 5
                    // starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
                    const std::size_t bit = std::size_t{i} * d;
                    *cell = static_cast<std::uint8_t>((out[bit >> 3] >> (8 - d - (bit & 7))) & mask);
                }
            } else if (sample_size == 1) {
                // Only the first byte of a pixel is taken, so the alpha of an 8-bit grey and alpha
                // image is dropped.
                for (std::uint32_t i = 0; i < pw; ++i, cell += stride) *cell = out[std::size_t{i} * pixel_bytes];
            } else {
                for (std::uint32_t i = 0; i < pw; ++i, cell += stride) {
                    // The first two bytes are the whole first channel of a 16-bit image, but red
                    // and green of an 8-bit RGB or RGBA one.
                    cell[0] = out[std::size_t{i} * pixel_bytes];
                    cell[1] = out[std::size_t{i} * pixel_bytes + 1];
                }
            }
        }
    }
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
    // Two bytes make a pixel here, because write_png_cells writes only 16-bit greyscale.
    constexpr unsigned B = 2;
    // Indexed by filter type. Type 0 is the row itself and needs no copy, so its entry stays null.
    // The other four take n bytes each, so scratch must hold 4 * n.
    std::uint8_t* cand[5] = {nullptr, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    std::uint64_t cost[5] = {};
    const auto score = [n](const std::uint8_t* v) {
        std::uint64_t s = 0;
        // A byte of 255 counts as -1 and costs 1, while 128 costs 128, so small differences either
        // way are cheap.
        for (std::size_t i = 0; i < n; ++i) s += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<std::int8_t>(v[i]))));
        return s;
    };
    cost[0] = score(row);
    for (std::size_t i = 0; i < n; ++i) cand[1][i] = static_cast<std::uint8_t>(row[i] - (i >= B ? row[i - B] : 0));
    cost[1] = score(cand[1]);
    // Without a row above only None and Sub compete.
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
    // The comparison is strict, so on a tie the lower type wins; an all-zero row, where every
    // candidate costs nothing, stays None.
    unsigned best = 0;
    for (unsigned t = 1; t <= last; ++t)
        if (cost[t] < cost[best]) best = t;
    // out receives n + 1 bytes, the type first, which is the form the rows have in the raw stream.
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
    // IEND comes with null data, and given a null buffer libdeflate returns its starting value,
    // which would throw away the CRC of the type just taken.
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
    // Loading is tried only if the file opened; either error ends in the same exception.
    if (err == 0) err = file->load();
    if (err != 0) throw input_failure(system_message(message(msg::png_read, name.c_str()), err), err, name);
    // The span is taken while file can still be asked. Moving the unique_ptr into the source
    // leaves the input_file where it is, so the view stays good.
    const std::span<const std::uint8_t> bytes = file->bytes();
    return describe_png_input({std::move(file), bytes}, name, opt);
}

// The source has no file of its own here, so the caller's bytes must stay alive and unchanged
// through the call.
height_grid parse_png(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return png_reader({nullptr, file}, name, opt).grid();
}

png_samples read_png_samples(std::span<const std::uint8_t> file, const std::string& name) {
    return png_reader({nullptr, file}, name, {}).all_samples();
}

// Writes two bytes a cell, most significant first, as PNG wants them: 1.0 becomes 65535, stored as
// 0xFF, 0xFF. Only the low 16 bits of the converted value are kept.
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
    // At width 1024 a raw row is 2049 bytes, so a piece holds 262144 / 2049 = 127 rows and a
    // height of 1024 makes 9 pieces. At width 200000 a row has 400000 bytes of samples and is cut
    // into 2 pieces. With both sides above zero there is at least one piece.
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
        // The last piece may hold fewer rows, hence the minimum.
        if (!wide_) return {k * rows_, std::min(height_, (k + 1) * rows_), 0, n_};
        const std::size_t y = k / per_row_;
        // A cut always falls on a multiple of piece_bytes, which is even, so no sample is split.
        // At width 200000, piece 3 is bytes 262144 to 400000 of row 1.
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
    // Growing discards what was there and makes earlier pointers stale. A request that already
    // fits allocates nothing.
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
    // The bytes of the finished chunk that are to be written, not the room its buffer has.
    std::size_t size = 0;
    std::uint32_t adler = 1;
    std::uint64_t raw_length = 0;
    // Set by the thread that compresses and turned into an exception by the writing thread, once
    // the pool has come to rest.
    bool failed = false;
};

std::size_t raw_length_of(const piece_plan& plan, const piece_span& at) {
    // In a cut row only the first piece carries the filter byte. For 400000 bytes of samples the
    // pieces are 262145 and 137856 raw bytes long.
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
            // The two row buffers take turns, so the other one still holds the row above when
            // filter_row needs it.
            std::uint8_t* row = rows[(y - at.y0) & 1];
            fills.bytes(y * width, (y + 1) * width, row);
            filter_row(row, y == at.y0 ? nullptr : rows[(y - at.y0 + 1) & 1], n, filtered, buf + 2 * n);
        }
    } else {
        // Sub throughout: each byte less the one a sample before it; the
        // piece's samples follow the one before them.
        const std::size_t c0 = at.b0 / 2;
        const std::size_t c1 = at.b1 / 2;
        // Starts one sample early, except at the start of a row, so that the first Sub difference
        // of the piece has its left neighbour.
        const std::size_t first = c0 > 0 ? c0 - 1 : c0;
        fills.bytes(at.y0 * width + first, at.y0 * width + c1, buf);
        // Points at the piece's own first sample, two bytes into buf when an extra one was
        // fetched. That is what makes s[i - 2] valid for i of 0 and 1.
        const std::uint8_t* s = buf + 2 * (c0 - first);
        std::size_t used = 0;
        if (at.b0 == 0) raw[used++] = 1;
        // The first two bytes of the row itself have no left neighbour and are stored as they are.
        for (std::size_t i = 0; i < at.b1 - at.b0; ++i)
            raw[used++] = static_cast<std::uint8_t>(s[i] - (at.b0 + i >= 2 ? s[static_cast<std::ptrdiff_t>(i) - 2] : 0));
    }
    piece.raw_length = raw_length;
    // Each piece starts its Adler-32 afresh at 1; the writer combines them in order, using
    // raw_length.
    piece.adler = libdeflate_adler32(1, raw, raw_length);
    std::uint8_t* out = piece.chunk.data.get();
    // Leaves room in front for the length and type, and for the first piece the two bytes of zlib
    // header as well.
    const std::size_t data_at = index == 0 ? 10 : 8;
    // Four bytes are held back for the CRC and continuable_room for make_continuable. libdeflate
    // returns 0 when the output does not fit, which becomes failed below.
    std::size_t size = libdeflate_deflate_compress(slot.compressor.get(), raw, raw_length, out + data_at,
                                                   piece.chunk.size - data_at - 4 - continuable_room);
    // The last piece keeps its final block; the others go on.
    if (size != 0 && index + 1 < plan.count()) size = make_continuable(out + data_at, size);
    piece.failed = size == 0;
    if (piece.failed) return;
    const std::size_t data_length = data_at - 8 + size;
    store_be32(out, static_cast<std::uint32_t>(data_length));
    std::memcpy(out + 4, "IDAT", 4);
    if (index == 0) {
        out[8] = 0x78;  // deflate, 32 KiB window
        out[9] = 0x9C;
    }
    // The CRC covers the type and the data, which lie together from out + 4, but not the length in
    // front of them.
    store_be32(out + 8 + data_length, libdeflate_crc32(0, out + 4, data_length + 4));
    piece.size = 12 + data_length;
}

}  // namespace

// Writes the signature and header, one IDAT chunk for each piece, a last IDAT with the checksum of
// the whole, and IEND. Problems leave as exceptions; the returned value is always 0.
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
    // No more threads than pieces are asked for. Both sides are above zero by now, so pieces is at
    // least 1.
    worker_pool pool(static_cast<unsigned>(std::min<std::size_t>(worker_count(), pieces) - 1));
    const std::size_t threads = pool.threads();
    const std::size_t n = plan.row_bytes();
    // No piece is longer than the first: it has as many rows as any, or in a cut row a full piece
    // and the filter byte. Buffers sized for it fit them all.
    const std::size_t largest = raw_length_of(plan, plan.at(0));
    std::vector<compress_slot> slots(threads);
    for (compress_slot& slot : slots) {
        slot.compressor.reset(libdeflate_alloc_compressor(compression_level));
        if (!slot.compressor) throw std::bad_alloc();
        // For a cut row, a piece and the one sample before it; otherwise two rows of samples and
        // the four candidate rows of filter_row.
        slot.samples.room(plan.wide() ? piece_bytes + 2 : 6 * n);
        slot.raw.room(largest);
    }
    // The 12 bytes of framing, the zlib header, libdeflate's worst case and the room for
    // make_continuable. What compress_piece subtracts leaves at least that worst case, so the
    // output has room.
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
    // Starts the pieces from first on into done[set] and returns while they may still be running.
    // The pool must be idle when it is called, because next_slot begins again at 0.
    const auto launch = [&](std::size_t first, int set) {
        next_slot = 0;
        // first and set are captured by value, since launch's parameters are gone before the work
        // is done. Each call of the body claims a slot of its own, so there must be no more calls
        // per start than there are slots.
        pool.start(std::min(batch, pieces - first), 1, [&, first, set](std::size_t b, std::size_t e) {
            compress_slot& slot = slots[next_slot.fetch_add(1)];
            for (std::size_t k = b; k < e; ++k) compress_piece(plan, first + k, width, fills, slot, done[set][k]);
        });
    };
    std::uint32_t adler = 1;
    launch(0, 0);
    // The first batch has to be complete before the loop reads it, as nothing can be written in
    // the meantime.
    pool.wait();
    int set = 0;
    for (std::size_t first = 0; first < pieces; first += batch, set ^= 1) {
        // The next batch goes into the other set, so the threads never touch the pieces being
        // written. With 8 threads and 40 pieces the batches are 16, 16 and 8.
        if (first + batch < pieces) launch(first + batch, set ^ 1);
        const std::size_t count = std::min(batch, pieces - first);
        for (std::size_t k = 0; k < count; ++k) {
            const compressed_piece& p = done[set][k];
            // Leaves the loop without throwing, because the other batch may still be running on
            // these local buffers. The exception comes after the wait below.
            if (p.failed) break;
            file.write(p.chunk.data.get(), p.size);
            // Pieces are taken in index order, both for the stream to join up and because the
            // combined checksum depends on the order.
            adler = adler32_combine(adler, p.adler, p.raw_length);
        }
        pool.wait();
        for (std::size_t k = 0; k < count; ++k)
            if (done[set][k].failed) throw std::bad_alloc();
    }
    std::uint8_t check[4];
    store_be32(check, adler);
    // The checksum ends the zlib stream and is known only after the last piece, so it gets an IDAT
    // of its own; PNG lets the stream be split anywhere between chunks.
    write_chunk(file, "IDAT", check, 4);
    write_chunk(file, "IEND", nullptr, 0);
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_png_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_png_cells(grid.width, grid.height, name, memory,
                           {.bytes = [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                               // Cells are numbered row by row through the grid, so a range is a
                               // run of its values. The grid must stay in place until the call
                               // returns, as the threads read from it directly.
                               encode_png(v + begin, end - begin, out, nullptr);
                           }, .p2 = {}});
}
