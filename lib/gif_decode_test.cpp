// SPDX-License-Identifier: MIT
#include "gif/decode.h"

#include "gd_reference.h"
#include "test_support.h"
#include "gif.h"
#include "pot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <unordered_map>

namespace {

using bytes = std::vector<std::uint8_t>;

// A reader's whole outcome: grid or message, and its lines.
struct outcome {
    // Stays false when the reader throws; the sizes then stay 0 and the cells empty, so two
    // failures compare equal when their messages, and for POT their printed lines, agree.
    bool read = false;
    std::uint32_t width = 0, height = 0;
    bytes cells;
    std::string error;
    std::string lines;
    bool operator==(const outcome&) const = default;
};

void keep_grid(outcome& o, const height_grid& g) {
    o.read = true;
    o.width = g.width;
    o.height = g.height;
    const auto* p = reinterpret_cast<const std::uint8_t*>(g.values.data());
    o.cells.assign(p, p + g.values.size() * 4);
}

// `ours` goes through the ordinary parse_gif and parse_pot, not straight to the index decoder, so
// sizes, cells and error texts are compared as a caller would get them.
enum class decoder { ours, gd };

outcome gif_outcome(const bytes& file, decoder d) {
    outcome o;
    try {
        keep_grid(o, d == decoder::ours ? parse_gif(file, "t.gif") : parse_gif_with_gd(file, "t.gif"));
    } catch (const fatal_error& e) {
        o.error = e.what();
    }
    return o;
}

// The sink's text is taken after the try block, so lines printed before a failure are compared
// too. The bar between the two streams keeps them apart: "a" on the output gives "a|", but on the
// error stream "|a".
outcome pot_outcome(const bytes& file, decoder d) {
    outcome o;
    recording_sink s;
    try {
        read_options opt;
        opt.messages = &s;
        keep_grid(o, d == decoder::ours ? parse_pot(file, "t.pot", opt) : parse_pot_with_gd(file, "t.pot", opt));
    } catch (const fatal_error& e) {
        o.error = e.what();
    }
    o.lines = s.out_text + "|" + s.err_text;
    return o;
}

// Both views of the file, ours against gd's, and whether the fast path
// took it.
void expect_as_gd(const bytes& file, bool fast) {
    // This check needs no gd, so it comes before the early return and still runs for files that
    // are not compared. The checks here are EXPECTs, so one failure does not hide the result of
    // the other view.
    EXPECT_EQ(gif_decoder_accepts(file), fast);
    if (!gd_is_reference_for(file)) {
        std::printf("gd before its 2026 update is no reference for this file: not compared\n");
        return;
    }
    const outcome gif = gif_outcome(file, decoder::ours);
    const outcome gif_gd = gif_outcome(file, decoder::gd);
    EXPECT_TRUE(gif == gif_gd) << gif.width << "x" << gif.height << " " << gif.error << " / gd " << gif_gd.width
                               << "x" << gif_gd.height << " " << gif_gd.error;
    const outcome pot = pot_outcome(file, decoder::ours);
    const outcome pot_gd = pot_outcome(file, decoder::gd);
    EXPECT_TRUE(pot == pot_gd) << pot.width << "x" << pot.height << " " << pot.error << " / gd " << pot_gd.width
                               << "x" << pot_gd.height << " " << pot_gd.error;
}

// f gives a double, so a value such as x / 255.0 is worked out in double and rounded to float
// once, here. Tests that expect exact cells cast their own doubles in the same way.
height_grid grid_from(std::uint32_t w, std::uint32_t h, const std::function<double(std::uint32_t, std::uint32_t)>& f) {
    height_grid g = make_grid(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) g.at(x, y) = static_cast<float>(f(x, y));
    return g;
}

bytes gif_of(const height_grid& g) {
    bytes out;
    write_gif_to(g, "t.gif", &out);
    return out;
}

bytes pot_of(const height_grid& g) {
    bytes out;
    write_pot_to(g, "t.pot", &out);
    return out;
}

// A hash of the position, the same on every run: unsigned products wrap modulo 2^32, and the low 8
// bits of the result give one of 256 levels from 0 to 1. Neighbours are unrelated, so LZW finds
// few long strings and its table fills fast.
double noise(std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = x * 0x9e3779b1u ^ (y + 0x7f4a7c15u) * 0x85ebca77u;
    v ^= v >> 15;
    v *= 0x2c1b3c6du;
    v ^= v >> 12;
    return (v & 255) / 255.0;
}

double terrain(std::uint32_t x, std::uint32_t y) {
    return 0.5 + 0.3 * std::sin(x / 37.0) * std::cos(y / 23.0) + 0.15 * std::sin((x + 2 * y) / 101.0);
}

TEST(GifDecoder, GridsWrittenByGdReadAsGdReadsThem) {
    const struct {
        const char* name;
        std::uint32_t w, h;
        // A plain function pointer can hold noise and terrain as well as the lambdas below, which
        // convert to it because they capture nothing.
        double (*f)(std::uint32_t, std::uint32_t);
    } cases[] = {
        {"1x1", 1, 1, [](std::uint32_t, std::uint32_t) { return 1.0; }},
        {"2x1 0 and 1", 2, 1, [](std::uint32_t x, std::uint32_t) { return double(x); }},
        {"width 65535", 65535, 1, [](std::uint32_t x, std::uint32_t) { return (x % 256) / 255.0; }},
        {"1 x 65535", 1, 65535, [](std::uint32_t, std::uint32_t y) { return (y % 251) / 255.0; }},
        {"every index in order", 256, 1, [](std::uint32_t x, std::uint32_t) { return x / 255.0; }},
        {"every index, 16 a row", 16, 16, [](std::uint32_t x, std::uint32_t y) { return (x + 16 * y) / 255.0; }},
        {"constant", 700, 500, [](std::uint32_t, std::uint32_t) { return 0.25; }},
        {"noise: the table fills and clears often", 512, 512, noise},
        {"smooth terrain", 640, 480, terrain},
        {"noise over several threads", 1024, 600, noise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const height_grid g = grid_from(c.w, c.h, c.f);
        const bytes gif = gif_of(g);
        expect_as_gd(gif, true);
        // A POT image has two indices per cell, and a GIF stores its width in 16 bits: 2 x 32767 =
        // 65534 still fits, 2 x 32768 = 65536 does not. The 65535-wide case is therefore tried as
        // a GIF alone.
        if (c.w <= 32767) expect_as_gd(pot_of(g), true);
    }
}

TEST(GifDecoder, CellsAreIndexOver255AndPotHalvesCombined) {
    // The second row is the first moved on by one, so a mix-up of rows shows: index 129 is
    // expected at (128, 1), and at (255, 1) the sum 256 wraps to 0.
    const height_grid g = grid_from(256, 2, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 256 / 255.0; });
    const height_grid back = parse_gif(gif_of(g), "t.gif");
    ASSERT_EQ(back.width, 256u);
    ASSERT_EQ(back.height, 2u);
    EXPECT_EQ(back.at(0, 0), 0.0f);
    EXPECT_EQ(back.at(255, 0), 1.0f);
    EXPECT_EQ(back.at(128, 1), static_cast<float>(129 / 255.0));
    EXPECT_EQ(back.at(255, 1), 0.0f);

    const height_grid p = grid_of(3, 1, {1.0f, 0.5f, 0.25f});
    recording_sink s;
    read_options opt;
    opt.messages = &s;
    const height_grid pot = parse_pot(pot_of(p), "t.pot", opt);
    ASSERT_EQ(pot.width, 3u);
    // Exact comparison is right here, since n / 65536 with n below 65536 has an exact float. The
    // expected n are 65535, 32767 and 16383, which is v x 65535 with the fraction dropped: 0.5
    // gives 32767.5, so 32767, stored as halves 127 and 255 (127 / 256 + 255 / 65536).
    EXPECT_EQ(pot.at(0, 0), 0.9999847412109375f);
    EXPECT_EQ(pot.at(1, 0), 0.4999847412109375f);
    EXPECT_EQ(pot.at(2, 0), 16383 / 65536.0f);
    // 3 x 1 cells of 4 bytes each make the 12 bytes in the message.
    EXPECT_EQ(s.err_text, "allocating 12 bytes for array\n");
}

TEST(GifDecoder, SameBytesOnOneThreadAsOnAll) {
    const bytes gif = gif_of(grid_from(1500, 700, noise));
    const std::optional<gif_plan> plan = plan_gif_decode(gif);
    ASSERT_TRUE(plan);
    // With few restarts there would be little to share out between threads, and the comparison
    // below would prove nothing.
    EXPECT_GT(plan->restarts.size(), 8u);
    bytes all(std::size_t{1500} * 700), one(all.size());
    decode_gif_indices(*plan, all.data());
    {
        const cpu_limit limit(1);
        // The plan is made again under the limit, so planning on one thread is compared as well as
        // decoding. The limit is an object of this inner block and ends with it.
        const std::optional<gif_plan> serial = plan_gif_decode(gif);
        ASSERT_TRUE(serial);
        // Must stop the test on failure, because the loop below uses one index for both lists.
        ASSERT_EQ(serial->restarts.size(), plan->restarts.size());
        for (std::size_t i = 0; i < plan->restarts.size(); ++i)
            EXPECT_EQ(serial->restarts[i].pixel, plan->restarts[i].pixel);
        decode_gif_indices(*serial, one.data());
    }
    EXPECT_TRUE(all == one);
}

// A GIF89a of one w x h image over the whole screen around a code
// stream cut into sub-blocks of `block` bytes. With a global table in
// screen_flags, its entries are all black.
bytes gif_around(std::uint32_t w, std::uint32_t h, std::uint8_t screen_flags, std::uint8_t image_flags,
                 unsigned min_code_size, const bytes& data, std::size_t block) {
    bytes f(gif89a, gif89a + gif_signature_bytes);
    // Writes the low byte first, as GIF does: 300 is 0x012C and becomes 2C 01. Bits above the 16th
    // are dropped.
    const auto le16 = [&](unsigned v) {
        f.push_back(static_cast<std::uint8_t>(v));
        f.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    le16(w);
    le16(h);
    f.insert(f.end(), {screen_flags, 0, 0});
    // The table's size follows from the flags, so the image separator lands where a reader of
    // those flags looks for it. resize fills the new bytes with 0.
    if (screen_flags & gif_colour_table) f.resize(f.size() + gif_table_bytes(screen_flags));
    f.push_back(gif_image_separator);
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    f.push_back(image_flags);
    f.push_back(static_cast<std::uint8_t>(min_code_size));
    // `block` must be 1 to 255. The length is one byte, so 256 would be written as 0 and end the
    // chain early, and 0 would never move `at` forward. Ten bytes with a block of 7 become
    // sub-blocks of 7 and 3; empty data gives the terminator alone.
    for (std::size_t at = 0; at < data.size(); at += block) {
        const std::size_t n = std::min(block, data.size() - at);
        f.push_back(static_cast<std::uint8_t>(n));
        f.insert(f.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    f.push_back(gif_block_terminator);
    f.push_back(gif_trailer);
    return f;
}

// A GIF with our own LZW encoder, for streams gd's encoder does not
// write: other code sizes, a full table kept without a clear code, clear
// codes where we like, any sub-block size.
struct stream_recipe {
    unsigned min_code_size = 8;
    bool clear_when_full = true;
    unsigned leading_clears = 1;
    unsigned clears_before_end = 0;
    // 255 is the largest length that a sub-block's length byte can hold.
    std::size_t block = 255;
    bool end_code = true;
    // Clears this many codes before the table is full on every second
    // run: runs of two lengths.
    unsigned early = 0;
};

// Greedy LZW: `prefix` is the code of the longest string matched so far. While the next index
// extends it to a known string it grows; otherwise its code is written and the longer string gets
// the next free code. `index` must not be empty, but it may hold fewer than w x h pixels, which is
// how the tests make streams that end short of the image.
bytes encode_gif(std::uint32_t w, std::uint32_t h, const bytes& index, const stream_recipe& r) {
    // Literals are the codes below `clear`, the end code is clear + 1 and strings start at clear +
    // 2: 256, 257 and 258 for a code size of 8. An index of `clear` or more would be taken for one
    // of these.
    const unsigned clear = 1u << r.min_code_size;
    std::vector<std::uint8_t> data;
    std::uint64_t acc = 0;
    unsigned nbits = 0;
    // The size the decoder reads the next code with: it adds an entry
    // for every code after the first since the last clear.
    unsigned since_clear = 0;
    const auto size = [&] {
        // The decoder's table is one entry behind the encoder's, as the first code after a clear
        // adds none. With code size 8, after 255 codes the encoder's `next` is 513 but the
        // decoder's is 256 + 1 + 255 = 512, which needs 10 bits, so the 256th code is the first of
        // that width. A full table would ask for 13 bits, hence the cap below.
        const unsigned next_free = since_clear == 0 ? clear + 2 : std::min(gif_max_codes, clear + 1 + since_clear);
        const auto width = static_cast<unsigned>(std::bit_width(next_free));
        return std::min(gif_max_code_bits, std::max(r.min_code_size + 1, width));
    };
    // Packs codes from the lowest bit up. The width comes from `since_clear` as it stands before
    // this code, so callers count the code after calling put, not before. At most 7 bits are left
    // over from the last call, so the accumulator cannot overflow.
    const auto put = [&](unsigned code) {
        acc |= std::uint64_t{code} << nbits;
        nbits += size();
        while (nbits >= 8) {
            data.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            nbits -= 8;
        }
    };
    const auto put_clear = [&] {
        put(clear);
        // Reset after the write, because the decoder reads the clear code itself at the old width
        // and goes back to the short one for the code that follows.
        since_clear = 0;
    };
    std::unordered_map<std::uint32_t, unsigned> dict;
    unsigned next = clear + 2;
    unsigned runs = 0;
    for (unsigned i = 0; i < r.leading_clears; ++i) put_clear();
    unsigned prefix = index[0];
    for (std::size_t i = 1; i < index.size(); ++i) {
        // The index takes the low 8 bits and the prefix code those above, so different pairs
        // cannot share a key.
        const std::uint32_t key = prefix << 8 | index[i];
        if (const auto it = dict.find(key); it != dict.end()) {
            prefix = it->second;
            continue;
        }
        put(prefix);
        ++since_clear;
        // Once the table is full, no more strings are added; without a clear code the rest of the
        // image is written with the strings known by then.
        if (next < gif_max_codes) dict[key] = next++;
        // `next` grows by one at a time, so it cannot step over the limit. With `early` at 700 and
        // 4096 codes, the runs end in turn at 4096 and at 3396.
        if (next == gif_max_codes - (runs % 2) * r.early && r.clear_when_full) {
            ++runs;
            put_clear();
            dict.clear();
            next = clear + 2;
        }
        // The index that broke the match is not yet written; it starts the next string, after a
        // clear code as well.
        prefix = index[i];
    }
    // The loop ends with a string matched but not written, so the last pixels depend on this line.
    put(prefix);
    ++since_clear;
    for (unsigned i = 0; i < r.clears_before_end; ++i) put_clear();
    if (r.end_code) put(clear + 1);
    // The last code seldom ends on a byte boundary; the spare high bits of the final byte are 0.
    if (nbits > 0) data.push_back(static_cast<std::uint8_t>(acc));
    return gif_around(w, h, gif_screen_256_colours, 0, r.min_code_size, data, r.block);
}

TEST(GifDecoder, HandEncodedStreamsReadAsGdReadsThem) {
    const struct {
        const char* name;
        std::uint32_t w, h;
        unsigned colours;
        stream_recipe recipe;
        bool ours;
    } cases[] = {
        {"code size 8, cleared when full", 300, 200, 256, {}, true},
        {"runs of two lengths in even sub-blocks", 500, 400, 256, {.block = 254, .early = 700}, true},
        {"runs one code apart in 200-byte sub-blocks", 500, 400, 256, {.block = 200, .early = 1}, true},
        {"code size 2", 120, 90, 4, {.min_code_size = 2}, true},
        {"code size 5", 200, 100, 32, {.min_code_size = 5}, true},
        {"code size 8 holding 3 colours", 200, 100, 3, {}, true},
        {"table full, no clear code for the rest", 400, 300, 256, {.clear_when_full = false}, true},
        {"no leading clear code", 50, 40, 256, {.leading_clears = 0}, true},
        {"three leading clear codes", 50, 40, 256, {.leading_clears = 3}, true},
        {"clear codes before the end code", 50, 40, 256, {.clears_before_end = 2}, true},
        {"2-byte sub-blocks", 60, 50, 256, {.block = 2}, true},
        {"7-byte sub-blocks", 60, 50, 256, {.block = 7}, true},
        {"1-byte sub-blocks: gd reads three for some codes", 60, 50, 256, {.block = 1}, false},
        {"no end code: gd stops at the last pixel", 60, 50, 256, {.end_code = false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Noise sampled in blocks of 3 x 2 pixels repeats enough to build strings. The remainder
        // by `colours` keeps indices below the clear code: 4 colours go with code size 2, where
        // the clear code is 4.
        bytes index(std::size_t{c.w} * c.h);
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x)
                index[x + std::size_t{y} * c.w] =
                    static_cast<std::uint8_t>(static_cast<unsigned>(noise(x / 3, y / 2) * 255) % c.colours);
        const bytes file = encode_gif(c.w, c.h, index, c.recipe);
        expect_as_gd(file, c.ours);
        if (c.ours) {
            // Compares with the indices that went into the encoder, so these files are checked
            // even where gd is no reference.
            bytes decoded(index.size());
            decode_gif_indices(*plan_gif_decode(file), decoded.data());
            EXPECT_TRUE(decoded == index);
        }
    }
}

TEST(GifDecoder, EveryFileAsGdReadsIt) {
    const bytes base = gif_of(grid_from(40, 30, terrain));
    // gd's file: header and 256-entry table, then the image descriptor.
    const std::size_t image = 13 + 768;
    // The edits below count from this separator: the left offset is at +1, the flags at +9, the
    // code size at +10, the first sub-block's length at +11 and its data from +12. Were the image
    // elsewhere, they would change other bytes than their names say.
    ASSERT_EQ(base[image], ',');
    const bytes body(base.begin() + image, base.end());
    const bytes head(base.begin(), base.begin() + image);
    const auto join = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Changes one byte of a copy. Sizes are stored low byte first, so with(6, 41) makes the screen
    // 41 wide while the image keeps its 40 columns.
    const auto with = [&](std::size_t at, std::uint8_t value) {
        bytes b = base;
        b[at] = value;
        return b;
    };
    // 0x87 sets the local table bit and a size field of 7, which means 2^(7 + 1) = 256 entries.
    // The 768 bytes must then stand between the flags and the code size; they are copied from the
    // global table.
    bytes local_table = with(image + 9, 0x87);
    local_table.insert(local_table.begin() + image + 10, base.begin() + 13, base.begin() + 13 + 768);
    // Byte 10 holds the screen flags. Clearing the table bit means that the table must go too, or
    // its first byte would be read as the start of a block.
    bytes no_global_table = with(10, 0x07);
    no_global_table.erase(no_global_table.begin() + 13, no_global_table.begin() + 13 + 768);
    // Early 9-bit codes of all ones: 511, with the table at 259.
    bytes damaged = base;
    // Starts at the second data byte. A leading 9-bit clear code, 256, has a zero low byte and its
    // one set bit at the bottom of the second byte, so it survives the fill.
    std::fill(damaged.begin() + image + 13, damaged.begin() + image + 17, 0xff);
    const struct {
        const char* name;
        bytes file;
        bool ours;
    } cases[] = {
        {"as written", base, true},
        {"GIF89a", with(4, '9'), true},
        {"graphic control and comment extensions",
         join({head, bytes{gif_extension, gif_graphic_control, 4, 1, 0, 0, 7, 0},
               bytes{gif_extension, gif_comment, 2, 'h', 'i', 0}, body}),
         true},
        {"no global colour table", no_global_table, true},
        {"graphic control extension with an empty first block: gd reads one more chain",
         join({head, bytes{gif_extension, gif_graphic_control, 0, 3, 1, 2, 3, 0}, body}), true},
        {"graphic control extension with an empty first block eats the image",
         join({head, bytes{gif_extension, gif_graphic_control, 0}, body}), false},
        {"a stray byte before the image", join({head, bytes{0}, body}), true},
        {"interlaced", with(image + 9, gif_interlaced), true},
        {"local colour table", local_table, true},
        {"image offset past the screen", with(image + 1, 1), false},
        {"screen wider than the image", with(6, 41), true},
        {"screen taller than the image", with(8, 31), true},
        {"code size 9", with(image + 10, 9), false},
        {"code size 1", with(image + 10, 1), false},
        {"code size 0", with(image + 10, 0), false},
        {"code size 12", with(image + 10, 12), false},
        {"code size 13", with(image + 10, 13), false},
        {"a code past the table", damaged, false},
        {"two images", join({bytes(base.begin(), base.end() - 1), body}), true},
        {"data after the trailer", join({base, bytes{'x'}}), true},
        {"no trailer", bytes(base.begin(), base.end() - 1), true},
        {"no block terminator", bytes(base.begin(), base.end() - 2), false},
        {"ends inside the code stream", bytes(base.begin(), base.end() - 40), false},
        {"ends after the code size", bytes(base.begin(), base.begin() + image + 11), false},
        {"ends inside the descriptor", bytes(base.begin(), base.begin() + image + 5), false},
        {"GIF88a", with(4, '8'), false},
        {"trailer before any image", join({head, bytes{gif_trailer}}), false},
        {"empty", bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_gd(c.file, c.ours);
    }
}

// A GIF around hand-packed codes: `codes` of (value, width in bits), LSB
// first, cut into sub-blocks of `block` bytes.
bytes gif_of_codes(std::uint32_t w, std::uint32_t h, unsigned min_code_size,
                   std::initializer_list<std::pair<unsigned, unsigned>> codes, std::size_t block = 255,
                   std::uint8_t flags = 0) {
    bytes data;
    std::uint64_t acc = 0;
    unsigned n = 0;
    for (const auto& [code, bits] : codes) {
        acc |= std::uint64_t{code} << n;
        n += bits;
        // For the codes 1, 2 and 3 in 3 bits each, the sum 1 + 16 + 192 gives the byte 0xD1 and
        // leaves one bit over. Widths are the caller's affair: a value too large for its width
        // would run into the next code.
        for (; n >= 8; n -= 8, acc >>= 8) data.push_back(static_cast<std::uint8_t>(acc));
    }
    if (n > 0) data.push_back(static_cast<std::uint8_t>(acc));
    return gif_around(w, h, 0, flags, min_code_size, data, block);
}

TEST(GifDecoder, QuirkyStreamsReadAsGdReadsThem) {
    bytes index(60 * 50);
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::uint8_t>(noise(i % 60 / 3, i / 60) * 255);
    // Code sizes 0 and 1 have room for 1 and 2 literals, so the indices are cut down to stay below
    // the clear code.
    const auto coloured = [&](unsigned colours) {
        bytes b = index;
        for (auto& v : b) v = static_cast<std::uint8_t>(v % colours);
        return b;
    };
    // 1500 of the 3000 pixels; the files made from it still declare 60 x 50.
    const bytes half(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(index.size() / 2));
    const struct {
        const char* name;
        bytes file;
        bool fast;
    } cases[] = {
        {"code size 0", encode_gif(60, 50, coloured(1), {.min_code_size = 0}), false},
        {"code size 1", encode_gif(60, 50, coloured(2), {.min_code_size = 1}), false},
        {"code size 9", encode_gif(60, 50, index, {.min_code_size = 9}), false},
        {"code size 11", encode_gif(60, 50, index, {.min_code_size = 11}), false},
        {"code size 12", encode_gif(60, 50, index, {.min_code_size = 12}), false},
        {"an end code halfway: the rest is 0", encode_gif(60, 50, half, {}), false},
        {"no end code, stream short", encode_gif(60, 50, half, {.end_code = false}), false},
        {"1-byte sub-blocks of 12-bit codes: stale bits",
         encode_gif(60, 50, index, {.clear_when_full = false, .block = 1}), false},
        {"3-byte sub-blocks", encode_gif(60, 50, index, {.block = 3}), true},
        {"interlaced, 1-byte sub-blocks", [&] {
             bytes f = encode_gif(60, 50, index, {.block = 1});
             // The image flags, 9 bytes past the separator that follows the 13-byte header and the
             // 768-byte table. The code stream is left as it was; just the order in which its rows
             // are placed changes.
             f[13 + 768 + 9] |= gif_interlaced;
             return f;
         }(), false},
        {"first code past the literals", gif_of_codes(4, 1, 2, {{4, 3}, {6, 3}, {1, 3}, {2, 3}, {5, 3}}), false},
        {"first code the end code", gif_of_codes(4, 1, 2, {{5, 3}, {1, 3}, {2, 3}}), false},
        {"two clear codes mid-stream", gif_of_codes(4, 1, 2, {{1, 3}, {4, 3}, {4, 3}, {2, 3}, {3, 3}}), false},
        {"a code far past the next free one", gif_of_codes(6, 1, 2, {{1, 3}, {2, 3}, {7, 3}, {3, 3}, {5, 4}}), false},
        {"a code past the table twice", gif_of_codes(6, 1, 2, {{1, 3}, {7, 3}, {7, 3}, {5, 3}}), false},
        {"the clear code as a previous code", gif_of_codes(6, 1, 2, {{1, 3}, {4, 3}, {4, 3}, {6, 3}, {5, 3}}), false},
        {"an end code in the first block, more blocks after",
         gif_of_codes(8, 1, 2, {{1, 3}, {5, 3}, {2, 3}, {3, 3}, {1, 3}, {1, 3}}, 1), false},
        {"no codes at all", gif_of_codes(4, 1, 2, {}), false},
        {"only clear codes", gif_of_codes(4, 1, 2, {{4, 3}, {4, 3}, {4, 3}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_gd(c.file, c.fast);
    }
}

TEST(GifDecoder, MutatedFilesReadAsGdReadsThem) {
    std::vector<bytes> bases = {gif_of(grid_from(40, 30, terrain)), pot_of(grid_from(20, 9, noise))};
    bytes index(30 * 20);
    // Gives 0 to 7, which fits the 8 literals of code size 3.
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::uint8_t>(noise(i % 30, i / 30) * 7);
    bases.push_back(encode_gif(30, 20, index, {.min_code_size = 3, .block = 5}));
    bases.push_back(encode_gif(30, 20, index, {.min_code_size = 3, .block = 1}));
    bytes laced = encode_gif(30, 20, index, {.min_code_size = 4});
    laced[13 + 768 + 9] |= gif_interlaced;
    bases.push_back(laced);
    for (const char* name : {"pillow-hills-interlace.gif", "gifbuild-ramp.gif"}) {
        const std::string text = read_file(testdata("gif/encoders/" + std::string(name)));
        bases.emplace_back(text.begin(), text.end());
    }
    // A fixed seed, and remainders in place of library distributions, whose results may differ
    // between standard libraries, so a failing trial can be run again by its number.
    std::mt19937 random(20261224);
    for (std::size_t b = 0; b < bases.size(); ++b) {
        for (int trial = 0; trial < 300; ++trial) {
            bytes f = bases[b];
            const int edits = 1 + static_cast<int>(random() % 4);
            // A cut at 0 leaves an empty file, and the remainder by its size below would then
            // divide by zero.
            for (int e = 0; e < edits && !f.empty(); ++e) {
                const std::size_t at = random() % f.size();
                switch (random() % 4) {
                case 0: f[at] = static_cast<std::uint8_t>(random()); break;
                case 1: f[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 2: f.resize(at); break;
                default: f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
                }
            }
            SCOPED_TRACE(std::to_string(b) + "/" + std::to_string(trial));
            if (!gd_is_reference_for(f)) continue;
            // Stops at the first difference; the trace names the base and the trial.
            ASSERT_TRUE(gif_outcome(f, decoder::ours) == gif_outcome(f, decoder::gd));
            ASSERT_TRUE(pot_outcome(f, decoder::ours) == pot_outcome(f, decoder::gd));
        }
    }
}

TEST(GifDecoder, NotesWhereGdBeforeItsUpdateReadMemoryItNeverSet) {
    // A file without a frame counts as not depending on the update, and the probe is not run for
    // it.
    const auto depends = [](const bytes& f) {
        const std::optional<gif_frame> frame = find_gif_frame(f);
        return frame && probe_gif_careful(f, *frame, UINT64_MAX).depends_on_update;
    };
    bytes index(60 * 50);
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::uint8_t>(noise(i % 60, i / 60) * 255);
    EXPECT_FALSE(depends(encode_gif(60, 50, index, {})));
    EXPECT_FALSE(depends(gif_of_codes(4, 1, 2, {{1, 3}, {2, 3}, {3, 3}, {0, 3}, {5, 3}})));
    // The end code with the blocks after it ending cleanly: the release
    // before read on.
    const bytes half(index.begin(), index.begin() + 1500);
    EXPECT_TRUE(depends(encode_gif(60, 50, half, {})));
    // A code past the table twice: the second walks from the first, an
    // entry never defined.
    EXPECT_TRUE(depends(gif_of_codes(6, 1, 2, {{1, 3}, {7, 3}, {7, 3}, {5, 3}})));
    // A code read past the last block's bytes.
    EXPECT_TRUE(depends(encode_gif(60, 50, index, {.clear_when_full = false, .block = 1})));
}

TEST(GifDecoder, FilesFromOtherEncoders) {
    const struct {
        const char* name;
        bool ours;
    } cases[] = {
        {"pamtogif-hills.gif", true},  {"pamtogif-hills-interlace.gif", true}, {"magick-hills.gif", true},
        {"magick-noise.gif", true},    {"pillow-hills.gif", true},             {"pillow-hills-16.gif", true},
        {"pillow-hills-interlace.gif", true}, {"gifbuild-ramp.gif", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = read_file(testdata("gif/encoders/" + std::string(c.name)));
        ASSERT_FALSE(text.empty());
        expect_as_gd(bytes(text.begin(), text.end()), c.ours);
    }
}

TEST(GifDecoder, FilesMadeByOtherEncodersAtTestTime) {
    // Pillow: interlaced (its default) and not, optimised to few colours,
    // animated with a local colour table per frame, a frame smaller than
    // the screen; netpbm's and giflib's interlaced files. Large enough for
    // the threads and the checking ahead.
    // Debian's python3 has Debian's Pillow; one first on PATH may not.
    const std::string python = file_exists("/usr/bin/python3") ? "/usr/bin/python3" : find_tool("python3");
    const std::string pamtogif = find_tool("pamtogif");
    scratch_dir dir;
    std::vector<std::string> made;
    // Importing PIL first tells a machine without Pillow, where these files are left out, from a
    // script that fails, which fails the test.
    if (!python.empty() &&
        run_program(python, {"-c", "import PIL"}, dir.path()).status == 0) {
        const char* script = R"(
import math
from PIL import Image
w, h = 1500, 1100
hills = Image.new("L", (w, h))
hills.putdata([int(127 + 120 * math.sin(x / 37) * math.cos(y / 23)) ^ ((x * y) & 3)
               for y in range(h) for x in range(w)])
hills.save("pillow-interlaced.gif")
hills.save("pillow-plain.gif", interlace=False)
hills.convert("P", palette=Image.ADAPTIVE, colors=8).save("pillow-8-colours.gif", optimize=True)
frames = [hills.point(lambda v, k=k: (v + 40 * k) % 256).convert("P", palette=Image.ADAPTIVE, colors=64 + k)
          for k in range(3)]
frames[0].save("pillow-animated.gif", save_all=True, append_images=frames[1:], duration=40)
small = hills.crop((0, 0, 300, 200))
small.save("pillow-small.gif")
)";
        ASSERT_EQ(run_program(python, {"-c", script}, dir.path()).status, 0);
        made.insert(made.end(), {"pillow-interlaced.gif", "pillow-plain.gif", "pillow-8-colours.gif",
                                 "pillow-animated.gif", "pillow-small.gif"});
    }
    if (!pamtogif.empty()) {
        // A binary PGM: a text header, then one byte per pixel. The value goes through unsigned
        // char because converting a double above 127 straight to a signed char is undefined.
        std::string pgm = "P5\n1200 900\n255\n";
        for (std::uint32_t y = 0; y < 900; ++y)
            for (std::uint32_t x = 0; x < 1200; ++x) pgm += static_cast<char>(static_cast<unsigned char>(terrain(x, y) * 255));
        write_file(dir.file("in.pgm"), pgm);
        ASSERT_EQ(run_program("/bin/sh", {"-c", pamtogif + " -interlace in.pgm > netpbm-interlaced.gif 2>/dev/null"},
                              dir.path())
                      .status,
                  0);
        made.push_back("netpbm-interlaced.gif");
    }
    // Pillow makes five files and netpbm one, so fewer than six means that a tool is absent. The
    // test then goes on with what there is, and is skipped when there is nothing.
    if (made.size() < 6) std::printf("Pillow or netpbm is not installed: %zu files made\n", made.size());
    if (made.empty()) GTEST_SKIP() << "neither Pillow nor netpbm is installed";
    for (const std::string& name : made) {
        SCOPED_TRACE(name);
        const std::string text = read_file(dir.file(name));
        ASSERT_FALSE(text.empty());
        expect_as_gd(bytes(text.begin(), text.end()), true);
    }
}

TEST(GifDecoder, LargeFileFromPamtogif) {
    const std::string pamtogif = find_tool("pamtogif");
    if (pamtogif.empty()) GTEST_SKIP() << "pamtogif is not installed";
    scratch_dir dir;
    const std::uint32_t w = 900, h = 500;
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            pgm += static_cast<char>(static_cast<unsigned char>(noise(x / 2, y) * 255));
    write_file(dir.file("in.pgm"), pgm);
    // The shell is there for the redirections; running in the scratch directory lets the file
    // names be relative.
    const run_result r = run_program("/bin/sh", {"-c", pamtogif + " in.pgm > out.gif 2>/dev/null"}, dir.path());
    ASSERT_EQ(r.status, 0);
    const std::string gif = read_file(dir.file("out.gif"));
    expect_as_gd(bytes(gif.begin(), gif.end()), true);
}

}  // namespace
