// SPDX-License-Identifier: MIT
#include "gif_decode.h"

#include "test_support.h"
#include "writers.h"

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

outcome gif_outcome(const bytes& file, gif_reader reader) {
    outcome o;
    try {
        keep_grid(o, parse_gif_with(file, "t.gif", reader));
    } catch (const fatal_error& e) {
        o.error = e.what();
    }
    return o;
}

outcome pot_outcome(const bytes& file, gif_reader reader) {
    outcome o;
    recording_sink s;
    try {
        read_options opt;
        opt.messages = &s;
        keep_grid(o, parse_pot_with(file, "t.pot", opt, reader));
    } catch (const fatal_error& e) {
        o.error = e.what();
    }
    o.lines = s.out_text + "|" + s.err_text;
    return o;
}

// Both views of the file, ours against gd alone, and whether our decoder
// took it.
// A file our decoder leaves to gd is read by gd's own path, so only the
// files it takes are compared: some builds of gd (Debian's 2.3.3-9) read
// bits they never stored for some damaged streams, and give another
// picture from one reading to the next. Where gd's two readings differ
// there is no answer to compare with either.
void expect_as_gd(const bytes& file, bool ours) {
    EXPECT_EQ(gif_decoder_accepts(file), ours);
    if (!ours) return;
    const outcome gif = gif_outcome(file, gif_reader::ours_or_gd);
    const outcome gif_gd = gif_outcome(file, gif_reader::gd_only);
    if (gif_gd == gif_outcome(file, gif_reader::gd_only)) {
        EXPECT_TRUE(gif == gif_gd) << gif.width << "x" << gif.height << " " << gif.error;
    }
    const outcome pot = pot_outcome(file, gif_reader::ours_or_gd);
    const outcome pot_gd = pot_outcome(file, gif_reader::gd_only);
    if (pot_gd == pot_outcome(file, gif_reader::gd_only)) {
        EXPECT_TRUE(pot == pot_gd) << pot.width << "x" << pot.height << " " << pot.error;
    }
}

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
        if (c.w <= 32767) expect_as_gd(pot_of(g), true);
    }
}

TEST(GifDecoder, CellsAreIndexOver255AndPotHalvesCombined) {
    const height_grid g = grid_from(256, 2, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 256 / 255.0; });
    const height_grid back = parse_gif_with(gif_of(g), "t.gif", gif_reader::ours_or_gd);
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
    const height_grid pot = parse_pot_with(pot_of(p), "t.pot", opt, gif_reader::ours_or_gd);
    ASSERT_EQ(pot.width, 3u);
    EXPECT_EQ(pot.at(0, 0), 0.9999847412109375f);
    EXPECT_EQ(pot.at(1, 0), 0.4999847412109375f);
    EXPECT_EQ(pot.at(2, 0), 16383 / 65536.0f);
    EXPECT_EQ(s.err_text, "allocating 12 bytes for array\n");
}

TEST(GifDecoder, SameBytesOnOneThreadAsOnAll) {
    const bytes gif = gif_of(grid_from(1500, 700, noise));
    const std::optional<gif_plan> plan = plan_gif_decode(gif);
    ASSERT_TRUE(plan);
    EXPECT_GT(plan->segments.size(), 8u);
    bytes all(std::size_t{1500} * 700), one(all.size());
    decode_gif_indices(*plan, all.data());
    {
        const cpu_limit limit(1);
        const std::optional<gif_plan> serial = plan_gif_decode(gif);
        ASSERT_TRUE(serial);
        ASSERT_EQ(serial->segments.size(), plan->segments.size());
        for (std::size_t i = 0; i < plan->segments.size(); ++i)
            EXPECT_EQ(serial->segments[i].pixel, plan->segments[i].pixel);
        decode_gif_indices(*serial, one.data());
    }
    EXPECT_TRUE(all == one);
}

// A GIF with our own LZW encoder, for streams gd's encoder does not
// write: other code sizes, a full table kept without a clear code, clear
// codes where we like, any sub-block size.
struct stream_recipe {
    unsigned min_code_size = 8;
    bool clear_when_full = true;
    unsigned leading_clears = 1;
    unsigned clears_before_end = 0;
    std::size_t block = 255;
    bool end_code = true;
    // Clears this many codes before the table is full on every second
    // piece: pieces of two lengths.
    unsigned early = 0;
};

bytes encode_gif(std::uint32_t w, std::uint32_t h, const bytes& index, const stream_recipe& r) {
    const unsigned clear = 1u << r.min_code_size;
    std::vector<std::uint8_t> data;
    std::uint64_t acc = 0;
    unsigned nbits = 0;
    // The size the decoder reads the next code with: it adds an entry
    // for every code after the first since the last clear.
    unsigned since_clear = 0;
    const auto size = [&] {
        const unsigned free = since_clear == 0 ? clear + 2 : std::min(4096u, clear + 1 + since_clear);
        return std::min(12u, std::max(r.min_code_size + 1, static_cast<unsigned>(std::bit_width(free))));
    };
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
        since_clear = 0;
    };
    std::unordered_map<std::uint32_t, unsigned> dict;
    unsigned next = clear + 2;
    unsigned pieces = 0;
    for (unsigned i = 0; i < r.leading_clears; ++i) put_clear();
    unsigned prefix = index[0];
    for (std::size_t i = 1; i < index.size(); ++i) {
        const std::uint32_t key = prefix << 8 | index[i];
        if (const auto it = dict.find(key); it != dict.end()) {
            prefix = it->second;
            continue;
        }
        put(prefix);
        ++since_clear;
        if (next < 4096) dict[key] = next++;
        if (next == 4096 - (pieces % 2) * r.early && r.clear_when_full) {
            ++pieces;
            put_clear();
            dict.clear();
            next = clear + 2;
        }
        prefix = index[i];
    }
    put(prefix);
    ++since_clear;
    for (unsigned i = 0; i < r.clears_before_end; ++i) put_clear();
    if (r.end_code) put(clear + 1);
    if (nbits > 0) data.push_back(static_cast<std::uint8_t>(acc));

    bytes f = {'G', 'I', 'F', '8', '9', 'a'};
    const auto le16 = [&](unsigned v) {
        f.push_back(static_cast<std::uint8_t>(v));
        f.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    le16(w);
    le16(h);
    f.insert(f.end(), {0xf7, 0, 0});
    f.resize(f.size() + 768);
    f.push_back(',');
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    f.push_back(0);
    f.push_back(static_cast<std::uint8_t>(r.min_code_size));
    for (std::size_t at = 0; at < data.size(); at += r.block) {
        const std::size_t n = std::min(r.block, data.size() - at);
        f.push_back(static_cast<std::uint8_t>(n));
        f.insert(f.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    f.push_back(0);
    f.push_back(';');
    return f;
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
        {"pieces of two lengths in even sub-blocks", 500, 400, 256, {.block = 254, .early = 700}, true},
        {"pieces one code apart in 200-byte sub-blocks", 500, 400, 256, {.block = 200, .early = 1}, true},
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
        {"no end code", 60, 50, 256, {.end_code = false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes index(std::size_t{c.w} * c.h);
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x)
                index[x + std::size_t{y} * c.w] =
                    static_cast<std::uint8_t>(static_cast<unsigned>(noise(x / 3, y / 2) * 255) % c.colours);
        const bytes file = encode_gif(c.w, c.h, index, c.recipe);
        expect_as_gd(file, c.ours);
        if (c.ours) {
            bytes decoded(index.size());
            decode_gif_indices(*plan_gif_decode(file), decoded.data());
            EXPECT_TRUE(decoded == index);
        }
    }
}

TEST(GifDecoder, LeavesEveryOtherFileToGd) {
    const bytes base = gif_of(grid_from(40, 30, terrain));
    // gd's file: header and 256-entry table, then the image descriptor.
    const std::size_t image = 13 + 768;
    ASSERT_EQ(base[image], ',');
    const bytes body(base.begin() + image, base.end());
    const bytes head(base.begin(), base.begin() + image);
    const auto join = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto with = [&](std::size_t at, std::uint8_t value) {
        bytes b = base;
        b[at] = value;
        return b;
    };
    bytes local_table = with(image + 9, 0x87);
    local_table.insert(local_table.begin() + image + 10, base.begin() + 13, base.begin() + 13 + 768);
    bytes no_global_table = with(10, 0x07);
    no_global_table.erase(no_global_table.begin() + 13, no_global_table.begin() + 13 + 768);
    // Early 9-bit codes of all ones: 511, with the table at 259.
    bytes damaged = base;
    std::fill(damaged.begin() + image + 13, damaged.begin() + image + 17, 0xff);
    const struct {
        const char* name;
        bytes file;
        bool ours;
    } cases[] = {
        {"as written", base, true},
        {"GIF89a", with(4, '9'), true},
        {"graphic control and comment extensions",
         join({head, bytes{0x21, 0xf9, 4, 1, 0, 0, 7, 0}, bytes{0x21, 0xfe, 2, 'h', 'i', 0}, body}), true},
        {"no global colour table", no_global_table, true},
        {"graphic control extension with an empty first block", join({head, bytes{0x21, 0xf9, 0, 0}, body}), false},
        {"a stray byte before the image", join({head, bytes{0}, body}), false},
        {"interlaced", with(image + 9, 0x40), false},
        {"local colour table", local_table, false},
        {"image offset", with(image + 1, 1), false},
        {"screen wider than the image", with(6, 41), false},
        {"screen taller than the image", with(8, 31), false},
        {"code size 9", with(image + 10, 9), false},
        {"code size 1", with(image + 10, 1), false},
        {"a code past the table", damaged, false},
        {"two images", join({bytes(base.begin(), base.end() - 1), body}), false},
        {"data after the trailer", join({base, bytes{'x'}}), false},
        {"no trailer", bytes(base.begin(), base.end() - 1), false},
        {"no block terminator", bytes(base.begin(), base.end() - 2), false},
        {"ends inside the code stream", bytes(base.begin(), base.end() - 40), false},
        {"ends inside the descriptor", bytes(base.begin(), base.begin() + image + 5), false},
        {"GIF88a", with(4, '8'), false},
        {"trailer before any image", join({head, bytes{';'}}), false},
        {"empty", bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_gd(c.file, c.ours);
    }
}

TEST(GifDecoder, FilesFromOtherEncoders) {
    const struct {
        const char* name;
        bool ours;
    } cases[] = {
        {"pamtogif-hills.gif", true},  {"pamtogif-hills-interlace.gif", false}, {"magick-hills.gif", true},
        {"magick-noise.gif", true},    {"pillow-hills.gif", true},              {"pillow-hills-16.gif", true},
        {"pillow-hills-interlace.gif", false}, {"gifbuild-ramp.gif", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = read_file(testdata("gif/encoders/" + std::string(c.name)));
        ASSERT_FALSE(text.empty());
        expect_as_gd(bytes(text.begin(), text.end()), c.ours);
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
    const run_result r = run_program("/bin/sh", {"-c", pamtogif + " in.pgm > out.gif 2>/dev/null"}, dir.path());
    ASSERT_EQ(r.status, 0);
    const std::string gif = read_file(dir.file("out.gif"));
    expect_as_gd(bytes(gif.begin(), gif.end()), true);
}

}  // namespace
