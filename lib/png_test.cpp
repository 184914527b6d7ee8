// SPDX-License-Identifier: MIT
// PNG against libpng, the reference: every colour type and bit depth,
// plain and interlaced, read as libpng reads it; damaged files refused
// with their reason; the files written read back by libpng, Pillow,
// netpbm, ImageMagick and GDAL with exactly the samples written, and
// theirs read as libpng reads them.
#include "deflate_join.h"
#include "heightfield_internal.h"
#include "png_codec.h"
#include "png_reference.h"
#include "quotient_up.h"
#include "runs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const bytes& b) { return {b.begin(), b.end()}; }

unsigned channels_of(int colour) { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

// The sample each pixel reads as, from its channels: grey, index, red x
// 256 + green for 8-bit colour, red for 16-bit.
std::vector<std::uint16_t> rule_samples(const std::vector<std::uint16_t>& channels, int colour, int depth) {
    const unsigned c = channels_of(colour);
    std::vector<std::uint16_t> out(channels.size() / c);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint16_t* p = &channels[i * c];
        out[i] = (colour == 2 || colour == 6) && depth == 8 ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : p[0];
    }
    return out;
}

unsigned rule_scale(int colour, int depth) {
    if (depth == 16 || ((colour == 2 || colour == 6) && depth == 8)) return 65535;
    return colour == 3 ? 255 : (1u << depth) - 1;
}

// Channels of w x h pixels, every value the depth holds among them.
std::vector<std::uint16_t> some_channels(std::uint32_t w, std::uint32_t h, int colour, int depth, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint16_t> v(std::size_t{w} * h * channels_of(colour));
    const unsigned top = (1u << depth) - 1;
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint16_t>(i <= top ? i : random() & top);
    return v;
}

struct type_case {
    int colour;
    int depth;
};
const type_case every_type[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {3, 1}, {3, 2}, {3, 4}, {3, 8},
                                {4, 8}, {4, 16}, {2, 8}, {2, 16}, {6, 8}, {6, 16}};

// Our reading of a file: its samples and full scale, the grid's cells
// the samples rounded up, through both the float and the sample path.
void expect_reads_as(const bytes& file, std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& want,
                     unsigned scale) {
    const png_samples got = read_png_samples(file, "t.png");
    ASSERT_EQ(got.width, w);
    ASSERT_EQ(got.height, h);
    EXPECT_EQ(got.full_scale, scale);
    EXPECT_TRUE(got.samples == want) << "samples differ";
    const height_grid grid = parse_png(file, "t.png");
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) wrong += grid.values[i] != quotient_up(want[i], scale);
    EXPECT_EQ(wrong, 0u) << "cells differ from the samples rounded up";
}

TEST(PngReader, EveryColourTypeAndDepthPlainAndInterlacedReadsAsLibpngReadsIt) {
    // Sides where Adam7's passes are empty (1 x 1), partly filled (3 x 2,
    // 9 x 9) and several rows of every pass (33 x 17), and a row of 1-bit
    // pixels that ends inside a byte.
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{1, 1}, {3, 2}, {9, 9}, {33, 17}, {13, 1}, {1, 13}};
    for (const type_case& t : every_type)
        for (const bool interlaced : {false, true})
            for (const auto& [w, h] : shapes) {
                SCOPED_TRACE(testing::Message() << "colour " << t.colour << " depth " << t.depth
                                                << (interlaced ? " interlaced " : " ") << w << "x" << h);
                const auto channels = some_channels(w, h, t.colour, t.depth, w * 31 + h);
                const bytes file = write_png_with_libpng(w, h, t.colour, t.depth, interlaced, channels);
                ASSERT_FALSE(file.empty());
                const auto want = rule_samples(channels, t.colour, t.depth);
                const libpng_result ref = read_png_with_libpng(file);
                ASSERT_TRUE(ref.read) << ref.error;
                ASSERT_TRUE(ref.samples == want) << "the reference reads other samples";
                expect_reads_as(file, w, h, want, rule_scale(t.colour, t.depth));
            }
}

// ---- Files taken apart and put together ----

struct chunk {
    std::string type;
    std::string data;
    bool bad_crc = false;
};

std::string be32(std::uint32_t v) {
    return bytes_of({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
                     static_cast<int>(v & 255)});
}

const std::string signature = bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

std::string assemble(const std::vector<chunk>& chunks, const std::string& head = signature) {
    std::string f = head;
    for (const chunk& c : chunks) {
        const std::string body = c.type + c.data;
        std::uint32_t crc = libdeflate_crc32(0, body.data(), body.size());
        if (c.bad_crc) crc ^= 1;
        f += be32(static_cast<std::uint32_t>(c.data.size())) + body + be32(crc);
    }
    return f;
}

std::uint32_t load_be(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
                                      static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}

std::vector<chunk> split(const std::string& f) {
    std::vector<chunk> v;
    for (std::size_t at = 8; at + 12 <= f.size();) {
        const std::uint32_t n = load_be(f, at);
        v.push_back({f.substr(at + 4, 4), f.substr(at + 8, n)});
        at += 12 + n;
    }
    return v;
}

std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace = 0, int compression = 0,
                 int filter = 0) {
    return be32(w) + be32(h) + bytes_of({depth, colour, compression, filter, interlace});
}

// The zlib stream of raw rows (filter bytes included), as one piece.
std::string zlib_of(const std::string& raw, int level = 6) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
    out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// A 4 x 3 8-bit grey image of samples 0, 20, ... with every filter type
// once among its rows' bytes as given (None, Sub, Up), and the chunks
// of a file that holds it.
const std::string grey_rows = bytes_of({0, 0, 20, 40, 60, 1, 80, 20, 20, 20, 2, 60, 60, 60, 60});
const std::vector<std::uint16_t> grey_samples = {0, 20, 40, 60, 80, 100, 120, 140, 140, 160, 180, 200};

std::vector<chunk> grey_chunks() {
    return {{"IHDR", ihdr(4, 3, 8, 0)}, {"IDAT", zlib_of(grey_rows)}, {"IEND", ""}};
}

struct refusal {
    bool refused = false;
    std::string message;
};

refusal ours(const std::string& file) {
    refusal r;
    try {
        read_png_samples(span_of(file), "t.png");
    } catch (const fatal_error& e) {
        r.refused = true;
        r.message = e.what();
        EXPECT_FALSE(e.on_stdout);
    }
    return r;
}

TEST(PngReader, FiltersAndChunksAroundTheImage) {
    ASSERT_FALSE(ours(assemble(grey_chunks())).refused);
    const std::string stream = zlib_of(grey_rows);
    std::vector<chunk> c = grey_chunks();
    struct layout {
        const char* what;
        std::vector<chunk> chunks;
        std::string tail = "";
    } cases[] = {
        {"as made", c},
        // Average and Paeth, on a row above that is not zero.
        {"average and paeth", {c[0], {"IDAT", zlib_of(bytes_of({0, 0, 20, 40, 60, 3, 80, 90, 100, 110, 4, 0, 20,
                                                              20, 20}))}, c[2]}},
        {"image data in one-byte chunks and empty ones",
         [&] {
             std::vector<chunk> v = {c[0], {"IDAT", ""}};
             for (const char b : stream) v.push_back({"IDAT", std::string(1, b)});
             v.push_back({"IDAT", ""});
             v.push_back(c[2]);
             return v;
         }()},
        // Colours and metadata, known and unknown, broken or not.
        {"ancillary chunks",
         {c[0], {"gAMA", be32(45455)}, {"sRGB", bytes_of({0})}, {"iCCP", "junk"}, {"tEXt", "a\0b"},
          {"tRNS", "xx"}, {"acTL", "12345678"}, {"prVt", "any", true}, {"PLTE", "\1\2\3"}, c[1], c[2]}},
        // After the image data: a second image, junk, anything at all.
        {"after the image data",
         {c[0], c[1], {"IDAT", "junk"}, {"ZZZZ", "unknown critical"}, {"I@ND", ""}, {"IEND", "x", true}},
         "trailing bytes"},
        {"no end", {c[0], c[1]}},
        {"cut inside the chunk after", {c[0], c[1]}, be32(100) + "tEXt" + "short"},
        {"bad CRC after the stream ends", {c[0], c[1], {"IDAT", "", true}, c[2]}},
    };
    for (const auto& l : cases) {
        SCOPED_TRACE(l.what);
        const std::string file = assemble(l.chunks) + l.tail;
        const libpng_result ref = read_png_with_libpng(span_of(file));
        ASSERT_TRUE(ref.read) << ref.error;
        const std::vector<std::uint16_t> want =
            std::string(l.what) == "average and paeth"
                ? std::vector<std::uint16_t>{0, 20, 40, 60, 80, 140, 190, 235, 80, 160, 210, 255}
                : grey_samples;
        EXPECT_TRUE(ref.samples == want);
        expect_reads_as(bytes(file.begin(), file.end()), 4, 3, want, 255);
    }
}

TEST(PngReader, DamagedFilesAreRefusedWithTheirReason) {
    const std::vector<chunk> c = grey_chunks();
    const std::string stream = zlib_of(grey_rows);
    const auto with = [&](std::size_t at, const chunk& replacement) {
        std::vector<chunk> v = c;
        v[at] = replacement;
        return assemble(v);
    };
    // Block type 3, which deflate does not define.
    std::string flipped = stream;
    flipped[2] = static_cast<char>(flipped[2] | 0x06);
    std::string bad_adler = stream;
    bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);
    const std::string palette_idat = zlib_of(bytes_of({0, 0x1B, 0x40}));
    const std::string bad_filter = zlib_of(bytes_of({0, 1, 2, 3, 4, 5, 1, 1, 1, 1, 0, 1, 1, 1, 1}));
    std::string bad_filter_adler = bad_filter;
    bad_filter_adler.back() = static_cast<char>(bad_filter_adler.back() ^ 1);
    const char* const head = "Cannot read PNG file t.png: ";
    const struct {
        const char* what;
        std::string file;
        std::string message;
    } cases[] = {
        {"text-mode line ends", assemble(c, bytes_of({0x89, 'P', 'N', 'G', 0x0A, 0x1A, 0x0A})),
         "it does not begin with the PNG signature (damaged, or sent as text)"},
        {"seven bytes", signature.substr(0, 7), "it does not begin with the PNG signature (damaged, or sent as text)"},
        {"signature alone", signature, "it ends before its image data"},
        {"header cut", assemble(c).substr(0, 20), "it ends before its image data"},
        {"header not first", assemble({{"gAMA", be32(1)}, c[0], c[1], c[2]}), "its first chunk is not the header (IHDR)"},
        {"header CRC", with(0, {"IHDR", ihdr(4, 3, 8, 0), true}), "its IHDR chunk fails its CRC check"},
        {"header of 12 bytes", with(0, {"IHDR", ihdr(4, 3, 8, 0).substr(0, 12)}), "its header (IHDR) holds 12 bytes, not 13"},
        {"width 0", with(0, {"IHDR", ihdr(0, 3, 8, 0)}), "its header gives 0 x 3 pixels (each side must be 1 to 2147483647)"},
        {"height 0", with(0, {"IHDR", ihdr(4, 0, 8, 0)}), "its header gives 4 x 0 pixels (each side must be 1 to 2147483647)"},
        {"width 2^31", with(0, {"IHDR", ihdr(2147483648u, 3, 8, 0)}),
         "its header gives 2147483648 x 3 pixels (each side must be 1 to 2147483647)"},
        {"height 2^32 - 1", with(0, {"IHDR", ihdr(4, 4294967295u, 8, 0)}),
         "its header gives 4 x 4294967295 pixels (each side must be 1 to 2147483647)"},
        {"depth 3", with(0, {"IHDR", ihdr(4, 3, 3, 0)}), "its header gives colour type 0 with bit depth 3, which PNG does not define"},
        {"colour type 1", with(0, {"IHDR", ihdr(4, 3, 8, 1)}), "its header gives colour type 1 with bit depth 8, which PNG does not define"},
        {"16-bit palette", with(0, {"IHDR", ihdr(4, 3, 16, 3)}), "its header gives colour type 3 with bit depth 16, which PNG does not define"},
        {"4-bit RGB", with(0, {"IHDR", ihdr(4, 3, 4, 2)}), "its header gives colour type 2 with bit depth 4, which PNG does not define"},
        {"compression 1", with(0, {"IHDR", ihdr(4, 3, 8, 0, 0, 1)}),
         "its header gives compression method 1, filter method 0 and interlace method 0 (PNG defines 0, 0 and 0 or 1)"},
        {"filter method 1", with(0, {"IHDR", ihdr(4, 3, 8, 0, 0, 0, 1)}),
         "its header gives compression method 0, filter method 1 and interlace method 0 (PNG defines 0, 0 and 0 or 1)"},
        {"interlace 2", with(0, {"IHDR", ihdr(4, 3, 8, 0, 2)}),
         "its header gives compression method 0, filter method 0 and interlace method 2 (PNG defines 0, 0 and 0 or 1)"},
        {"second header", assemble({c[0], c[0], c[1], c[2]}), "its IHDR chunk is out of place"},
        {"type not letters", assemble({c[0], {"gA1A", ""}, c[1], c[2]}), "a chunk's type is not four letters"},
        {"length 2^31", assemble({c[0]}) + be32(0x80000000u) + "tEXt", "its tEXt chunk claims more than 2147483647 bytes"},
        {"unknown critical chunk", assemble({c[0], {"ABCD", ""}, c[1], c[2]}),
         "it has a critical chunk ABCD that PNG does not define"},
        {"end before the data", assemble({c[0], c[2], c[1]}), "it has no image data (IDAT)"},
        {"no image data", assemble({c[0]}), "it ends before its image data"},
        {"ancillary chunk cut", assemble({c[0]}) + be32(100) + "tEXt" + "short", "it ends before its image data"},
        {"palette CRC", assemble({{"IHDR", ihdr(6, 1, 2, 3)}, {"PLTE", "\1\2\3", true}, {"IDAT", palette_idat}}),
         "its PLTE chunk fails its CRC check"},
        {"no palette", assemble({{"IHDR", ihdr(6, 1, 2, 3)}, {"IDAT", palette_idat}}),
         "its palette image has no palette (PLTE) before its image data"},
        {"empty palette", assemble({{"IHDR", ihdr(6, 1, 2, 3)}, {"PLTE", ""}, {"IDAT", palette_idat}}),
         "its palette (PLTE) holds 0 bytes, not 3 to 768 in threes"},
        {"palette of 4 bytes", assemble({{"IHDR", ihdr(6, 1, 2, 3)}, {"PLTE", "abcd"}, {"IDAT", palette_idat}}),
         "its palette (PLTE) holds 4 bytes, not 3 to 768 in threes"},
        {"palette of 771 bytes",
         assemble({{"IHDR", ihdr(6, 1, 2, 3)}, {"PLTE", std::string(771, 'p')}, {"IDAT", palette_idat}}),
         "its palette (PLTE) holds 771 bytes, not 3 to 768 in threes"},
        {"second palette", assemble({{"IHDR", ihdr(6, 1, 2, 3)}, {"PLTE", "abc"}, {"PLTE", "abc"}, {"IDAT", palette_idat}}),
         "its PLTE chunk is out of place"},
        {"image data CRC", with(1, {"IDAT", stream, true}), "its IDAT chunk fails its CRC check"},
        {"empty image data", with(1, {"IDAT", ""}), "its image data are damaged or cut short"},
        {"no zlib header", with(1, {"IDAT", stream.substr(2)}), "its image data do not begin with a zlib header for deflate"},
        {"preset dictionary", with(1, {"IDAT", bytes_of({0x78, 0xBB}) + stream.substr(2)}),
         "its image data do not begin with a zlib header for deflate"},
        {"an undefined block type", with(1, {"IDAT", flipped}), "its image data are damaged or cut short"},
        {"stream cut", with(1, {"IDAT", stream.substr(0, stream.size() - 6)}), "its image data are damaged or cut short"},
        {"checksum cut", with(1, {"IDAT", stream.substr(0, stream.size() - 2)}), "its image data are damaged or cut short"},
        {"checksum wrong", with(1, {"IDAT", bad_adler}), "its image data fail their Adler-32 check"},
        {"a row short", with(1, {"IDAT", zlib_of(grey_rows.substr(0, 14))}), "its image data end before the last row"},
        {"a byte too many", with(1, {"IDAT", zlib_of(grey_rows + "x")}), "its image data hold more than the image"},
        {"filter type 5", with(1, {"IDAT", zlib_of(bytes_of({0, 1, 2, 3, 4, 5, 1, 1, 1, 1, 0, 1, 1, 1, 1}))}),
         "row 1 of its image data has filter type 5, which PNG does not define"},
        // Damage of two kinds at once, the first said: the checksum, a
        // chunk's CRC (in one of several), the filter types.
        {"a CRC in the second of three chunks",
         assemble({c[0], {"IDAT", stream.substr(0, 3)}, {"IDAT", stream.substr(3, 4), true}, {"IDAT", stream.substr(7)}, c[2]}),
         "its IDAT chunk fails its CRC check"},
        {"a CRC in the chunk of the checksum alone",
         assemble({c[0], {"IDAT", stream.substr(0, stream.size() - 4)}, {"IDAT", stream.substr(stream.size() - 4), true}, c[2]}),
         "its IDAT chunk fails its CRC check"},
        {"checksum wrong and a chunk's CRC",
         assemble({c[0], {"IDAT", bad_adler.substr(0, 3)}, {"IDAT", bad_adler.substr(3), true}, c[2]}),
         "its image data fail their Adler-32 check"},
        {"checksum wrong and filter type 5", with(1, {"IDAT", bad_filter_adler}),
         "its image data fail their Adler-32 check"},
        {"a chunk's CRC and filter type 5",
         assemble({c[0], {"IDAT", bad_filter.substr(0, 3)}, {"IDAT", bad_filter.substr(3), true}, c[2]}),
         "its IDAT chunk fails its CRC check"},
    };
    // Where libpng reads on: it takes data past the image for a warning,
    // once it has every row.
    const std::set<std::string> libpng_accepts = {"a byte too many"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const refusal got = ours(c.file);
        EXPECT_TRUE(got.refused);
        EXPECT_EQ(got.message, head + c.message + "\n");
        const libpng_result ref = read_png_with_libpng(span_of(c.file));
        EXPECT_EQ(ref.read, libpng_accepts.count(c.what) == 1) << ref.error;
        if (ref.read) {
            EXPECT_FALSE(ref.warnings.empty());
        }
    }
}

// What a read gives: its samples, or its refusal's message.
std::string outcome_of(const std::string& file) {
    try {
        const png_samples s = read_png_samples(span_of(file), "t.png");
        return std::string(reinterpret_cast<const char*>(s.samples.data()), 2 * s.samples.size());
    } catch (const fatal_error& e) {
        return e.what();
    }
}

// The raw rows of an image, random bytes behind filter type `pattern`
// in every row (or a random type in each, -1), pass after pass.
std::string random_rows(std::mt19937& random, std::uint32_t w, std::uint32_t h, unsigned bits, bool interlaced,
                        int pattern) {
    std::string raw;
    const auto rows_of = [&](std::uint32_t pw, std::uint32_t ph) {
        if (pw == 0) return;
        for (std::uint32_t y = 0; y < ph; ++y) {
            raw.push_back(static_cast<char>(pattern >= 0 ? pattern : static_cast<int>(random() % 5)));
            for (std::size_t i = 0; i < (std::size_t{pw} * bits + 7) / 8; ++i) raw.push_back(static_cast<char>(random()));
        }
    };
    if (!interlaced) {
        rows_of(w, h);
    } else {
        const std::uint32_t p[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& q : p)
            if (w > q[0] && h > q[1]) rows_of((w - q[0] + q[2] - 1) / q[2], (h - q[1] + q[3] - 1) / q[3]);
    }
    return raw;
}

// Rows are undone fifteen at a time, each a pixel behind the one above,
// where a row holds 15 pixels' bytes and 16 more; the bytes left at
// either end, and the rows after the last fifteen, one row at a time.
// Random bytes under every filter type, one throughout or mixed, for
// every pixel size at and around that width, a row count on either side
// of fifteen and of thirty, and large images plain and interlaced.
TEST(PngReader, RowsUndoneFifteenAtATimeReadAsLibpngReadsThem) {
    std::mt19937 random(11);
    struct image {
        std::uint32_t w, h;
        int depth, colour, interlace;
    };
    std::vector<image> images = {{1200, 1300, 16, 0, 0}, {900, 1000, 8, 2, 0}, {1500, 1100, 16, 0, 1},
                                 {700, 300, 16, 6, 1}};
    // Pixels of 1 to 8 bytes (and of 1 bit), the narrowest width undone
    // fifteen rows at a time first.
    const struct {
        int depth, colour;
        std::uint32_t narrowest;
    } sizes[] = {{1, 0, 241}, {8, 0, 31}, {16, 0, 23}, {8, 2, 21}, {8, 6, 19}, {16, 2, 18}, {16, 6, 17}};
    for (const auto& z : sizes)
        for (const std::uint32_t w : {z.narrowest - 1, z.narrowest, z.narrowest + 1, z.narrowest + 40})
            for (const std::uint32_t h : {1u, 14u, 15u, 16u, 30u, 31u}) images.push_back({w, h, z.depth, z.colour, 0});
    for (const image& im : images)
        for (const int pattern : {0, 1, 2, 3, 4, -1}) {
            SCOPED_TRACE(testing::Message() << im.w << "x" << im.h << " colour " << im.colour << " depth " << im.depth
                                            << " interlace " << im.interlace << " filters " << pattern);
            const unsigned bits = static_cast<unsigned>(im.depth) * channels_of(im.colour);
            const std::string raw = random_rows(random, im.w, im.h, bits, im.interlace == 1, pattern);
            // In chunks of 64 KiB, as Pillow writes them: those of a large
            // stream are joined on several cores.
            const std::string stream = zlib_of(raw, 1);
            std::vector<chunk> chunks = {{"IHDR", ihdr(im.w, im.h, im.depth, im.colour, im.interlace)}};
            for (std::size_t at = 0; at < stream.size(); at += 65536) chunks.push_back({"IDAT", stream.substr(at, 65536)});
            chunks.push_back({"IEND", ""});
            const std::string file = assemble(chunks);
            const libpng_result ref = read_png_with_libpng(span_of(file));
            ASSERT_TRUE(ref.read) << ref.error;
            EXPECT_EQ(outcome_of(file), std::string(reinterpret_cast<const char*>(ref.samples.data()), 2 * ref.samples.size()));
            // A CRC that fails in the last chunk but one, or the first.
            if (chunks.size() > 4)
                for (const std::size_t bad : {chunks.size() - 3, std::size_t{1}}) {
                    std::vector<chunk> damaged = chunks;
                    damaged[bad].bad_crc = true;
                    const std::string broken = assemble(damaged);
                    EXPECT_EQ(outcome_of(broken), "Cannot read PNG file t.png: its IDAT chunk fails its CRC check\n");
                    EXPECT_FALSE(read_png_with_libpng(span_of(broken)).read);
                }
        }
}

// ---- The piece table of our own files ----

// An 8-bit grey image of w x h whose raw rows (filter bytes in them) are
// `raw`, deflated in pieces that begin at the rows `cuts` and joined as
// the writer joins them, with the piece table after the image data.
struct pieced {
    std::string file;
    std::vector<chunk> chunks;
};

pieced pieced_file(std::uint32_t w, std::uint32_t h, const std::string& raw, const std::vector<std::uint32_t>& cuts) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string stream = bytes_of({0x78, 0x9C});
    std::string table = bytes_of({1}) + be32(static_cast<std::uint32_t>(cuts.size()));
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        const std::uint32_t y0 = cuts[k], y1 = k + 1 < cuts.size() ? cuts[k + 1] : h;
        const std::string part = raw.substr(std::size_t{y0} * (w + 1), std::size_t{y1 - y0} * (w + 1));
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, part.size()) + continuable_room);
        std::size_t size = libdeflate_deflate_compress(c, part.data(), part.size(), out.data(), out.size());
        std::uint64_t stored_at = 0;
        if (k + 1 < cuts.size()) size = make_continuable(out.data(), size, &stored_at);
        stream.append(reinterpret_cast<const char*>(out.data()), size);
        table += be32(y1 - y0) + be32(static_cast<std::uint32_t>(size)) + be32(static_cast<std::uint32_t>(stored_at));
    }
    libdeflate_free_compressor(c);
    stream += be32(libdeflate_adler32(1, raw.data(), raw.size()));
    pieced p;
    p.chunks = {{"IHDR", ihdr(w, h, 8, 0)}, {"IDAT", stream.substr(0, 100)}, {"IDAT", stream.substr(100)},
                {"vaLE", table}, {"IEND", ""}};
    p.file = assemble(p.chunks);
    return p;
}

// The table lets the pieces be read at once; whatever it says, the file
// reads as it does without it (and as libpng reads it).
TEST(PngReader, APieceTableNeverChangesWhatAFileReadsAs) {
    const std::uint32_t w = 37, h = 40;
    std::mt19937 random(7);
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Every filter type, the first rows of the pieces None or Sub.
        raw.push_back(static_cast<char>(y == 0 || y == 13 || y == 27 ? y % 2 : y % 5));
        for (std::uint32_t x = 0; x < w; ++x) raw.push_back(static_cast<char>(x < 20 ? (x * y) & 7 : random() & 255));
    }
    const std::vector<std::uint32_t> cuts = {0, 13, 27};
    const pieced good = pieced_file(w, h, raw, cuts);
    std::string up = raw;
    up[13 * (w + 1)] = 2;  // a piece's first row on the one above
    std::string bad_filter = raw;
    bad_filter[20 * (w + 1)] = 5;
    const auto table_with = [&](const pieced& p, std::size_t at, std::uint32_t value) {
        std::vector<chunk> c = p.chunks;
        std::string& t = c[3].data;
        const std::string v = be32(value);
        t.replace(at, 4, v);
        return assemble(c);
    };
    const auto without_table = [](const pieced& p) {
        std::vector<chunk> c = p.chunks;
        c.erase(c.begin() + 3);
        return assemble(c);
    };
    const std::uint32_t stored0 = load_be(good.chunks[3].data, 5 + 8);
    const std::uint32_t bytes0 = load_be(good.chunks[3].data, 5 + 4);
    // One stream cut where the table says, with no stored block there.
    pieced one_stream = pieced_file(w, h, raw, {0});
    one_stream.chunks[3].data = good.chunks[3].data;
    one_stream.file = assemble(one_stream.chunks);
    // A bit of the second piece's data.
    std::string flipped = good.file;
    const std::size_t in_piece = 8 + 25 + 112 + 8 + (bytes0 + 2 - 100) + 20;
    flipped[in_piece] = static_cast<char>(flipped[in_piece] ^ 0x10);
    const struct {
        const char* what;
        std::string file;
        std::string reference;  // the same file without the table
        bool in_pieces = false;
    } cases[] = {
        {"as written", good.file, without_table(good), true},
        {"first row on the one above", pieced_file(w, h, up, cuts).file, without_table(pieced_file(w, h, up, cuts))},
        {"filter type 5", pieced_file(w, h, bad_filter, cuts).file, without_table(pieced_file(w, h, bad_filter, cuts))},
        {"version 2", [&] { std::vector<chunk> c = good.chunks; c[3].data[0] = 2; return assemble(c); }(), without_table(good)},
        {"a piece more", table_with(good, 1, 4), without_table(good)},
        {"rows off by one", table_with(good, 5, 14), without_table(good)},
        {"bytes off by one", table_with(good, 9, bytes0 + 1), without_table(good)},
        {"stored block a bit early", table_with(good, 13, stored0 - 1), without_table(good)},
        {"stored block a bit late", table_with(good, 13, stored0 + 1), without_table(good)},
        {"table CRC", [&] { std::vector<chunk> c = good.chunks; c[3].bad_crc = true; return assemble(c); }(), without_table(good)},
        {"one stream, cut by the table", one_stream.file, without_table(one_stream)},
        {"a damaged piece", flipped, [&] {
             std::string f = flipped;
             const std::size_t at = f.find("vaLE") - 4;
             f.erase(at, 12 + good.chunks[3].data.size());
             return f;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.file.find("vaLE"), std::string::npos);
        EXPECT_EQ(png_read_in_pieces(span_of(c.file)), c.in_pieces);
        const std::string got = outcome_of(c.file);
        EXPECT_EQ(got, outcome_of(c.reference));
        const libpng_result ref = read_png_with_libpng(span_of(c.file));
        if (ref.read) {
            EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(ref.samples.data()), 2 * ref.samples.size()));
        } else {
            EXPECT_EQ(got.rfind("Cannot read PNG file t.png: ", 0), 0u) << got;
        }
    }
    const libpng_result ref = read_png_with_libpng(span_of(good.file));
    ASSERT_TRUE(ref.read);
    EXPECT_TRUE(ref.warnings.empty());
}

// ---- Claims beyond the file ----

TEST(PngReader, ClaimsBeyondTheDataAreRefusedBeforeAllocating) {
    // A few hundred bytes claiming billions of cells: more than their
    // stream could inflate to, refused in an address space of 64 MiB more.
    const std::string small = zlib_of(std::string(1000, '\0'));
    const struct {
        std::uint32_t w, h;
        int depth, colour, interlace;
    } claims[] = {{2147483647, 2147483647, 16, 6, 0}, {2147483647, 2147483647, 1, 0, 1}, {100000, 100000, 8, 0, 0},
                  {1, 2147483647, 1, 0, 0}};
    for (const auto& c : claims) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " depth " << c.depth);
        const std::string file =
            assemble({{"IHDR", ihdr(c.w, c.h, c.depth, c.colour, c.interlace)}, {"IDAT", small}, {"IEND", ""}});
        EXPECT_EQ(status_with_address_room(std::uint64_t{64} << 20,
                                           [&] {
                                               const refusal r = ours(file);
                                               return r.message == "Cannot read PNG file t.png: its image data end "
                                                                   "before the last row\n"
                                                          ? 0
                                                          : 1;
                                           }),
                  0);
    }
    // The limit is met before the data are looked at.
    const std::string file = assemble({{"IHDR", ihdr(4, 3, 8, 0)}, {"IDAT", "junk"}});
    const heightfield::error e = error_of([&] { heightfield::read_bytes(span_of(file), FORMAT_PNG, nullptr, 11); });
    EXPECT_EQ(e.what(), std::string("Error: the grid of 4 x 3 cells is above the limit of 11 cells\n"));
    EXPECT_EQ(error_of([&] { heightfield::read_bytes(span_of(file), FORMAT_PNG, nullptr, 12); }).what(),
              std::string("Cannot read PNG file <memory>: its image data do not begin with a zlib header for deflate\n"));
}

// ---- Writing ----

std::vector<std::uint16_t> written_samples(const height_grid& grid) {
    std::vector<std::uint16_t> v(grid.values.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double s = std::trunc(static_cast<double>(grid.values[i]) * 65535.0);
        v[i] = std::isnan(s) ? 0 : s >= 9.2e18 ? 0xFFFF : s <= -9.2e18 ? 0 : static_cast<std::uint16_t>(static_cast<std::int64_t>(s) & 0xFFFF);
    }
    return v;
}

height_grid terrain(std::uint32_t w, std::uint32_t h) {
    height_grid g = make_grid(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            g.at(x, y) = static_cast<float>(0.5 + 0.3 * std::sin(x / 37.0) * std::cos(y / 23.0) + 0.0001 * ((x * y) % 7));
    return g;
}

TEST(PngWriter, SixteenBitGreyOfTargasSampleWithNothingThatBendsTheHeights) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const height_grid odd = grid_of(4, 2, {1.0f, 0.5f, 1.5f, -0.25f, nan, inf, -1e30f, 256.5f / 65535});
    {
        const height_grid* g = &odd;
        recording_sink printed;
        const bytes file = heightfield::write_bytes(*g, FORMAT_PNG, &printed);
        EXPECT_EQ(printed.out_text, "Writing PNG file...\n");
        const std::string f = text_of(file);
        ASSERT_EQ(f.substr(0, 8), signature);
        const std::vector<chunk> chunks = split(f);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[0].data, ihdr(g->width, g->height, 16, 0));
        EXPECT_EQ(chunks.back().type, "IEND");
        for (const chunk& c : chunks) EXPECT_TRUE(c.type == "IHDR" || c.type == "IDAT" || c.type == "IEND") << c.type;
        const libpng_result ref = read_png_with_libpng(file);
        ASSERT_TRUE(ref.read) << ref.error;
        EXPECT_TRUE(ref.warnings.empty());
        // 0.5 -> 32767, 1.5 wraps to 32766, -0.25 to 49153, NaN 0, the
        // infinities saturate.
        EXPECT_EQ(ref.samples, (std::vector<std::uint16_t>{65535, 32767, 32766, 49153, 0, 65535, 0, 256}));
    }
}

// Grids of one piece, of many pieces of whole rows, and of rows wider
// than a piece, cut into pieces of their own: libpng reads every sample
// written, the bytes do not depend on the threads, and our reader reads
// them back.
TEST(PngWriter, PiecesOnEveryCoreJoinIntoOneStream) {
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{1, 1}, {3, 2}, {1, 150000}, {700, 500}, {150000, 3}, {131072, 2}};
    for (const auto& [w, h] : shapes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const height_grid grid = terrain(w, h);
        const bytes file = heightfield::write_bytes(grid, FORMAT_PNG);
        {
            cpu_limit one(1);
            EXPECT_TRUE(heightfield::write_bytes(grid, FORMAT_PNG) == file) << "bytes differ on one core";
        }
        const libpng_result ref = read_png_with_libpng(file);
        ASSERT_TRUE(ref.read) << ref.error;
        EXPECT_TRUE(ref.warnings.empty());
        EXPECT_TRUE(ref.samples == written_samples(grid));
        expect_reads_as(file, w, h, written_samples(grid), 65535);
        // Whole rows in more than one piece come with the table that
        // lets them be read at once.
        const bool pieces = (std::size_t{w} * 2 + 1) * h > (std::size_t{256} << 10) && std::size_t{w} * 2 + 1 <= (std::size_t{256} << 10);
        EXPECT_EQ(png_read_in_pieces(file), pieces);
    }
}

TEST(PngWriter, RefusesSidesPngCannotHoldAndReportsFailedWrites) {
    scratch_dir dir;
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 3}, {3, 0}, {0, 0}, {2147483648u, 1},
                               {1, 2147483648u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::string path = dir.file("out.png");
        std::string message;
        try {
            write_png_cells(w, h, path, nullptr, {.bytes = [](std::size_t, std::size_t, std::uint8_t*) {}, .p2 = {}});
        } catch (const fatal_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Cannot write PNG file " + path + ": a " + std::to_string(w) + "x" + std::to_string(h) +
                               " grid does not fit (each side must be 1 to 2147483647)\n");
        EXPECT_FALSE(file_exists(path));
    }
    const height_grid g = grid_of(2, 1, {0.5f, 1.0f});
    EXPECT_EQ(error_of([&] { heightfield::write_file("/dev/full", g, FORMAT_PNG); }).what(),
              std::string("Error writing output file /dev/full: No space left on device\n"));
    const std::string missing = dir.file("none/out.png");
    EXPECT_EQ(error_of([&] { heightfield::write_file(missing, g); }).what(),
              "Could not open PNG file " + missing + " for writing: No such file or directory\n");
}

// ---- Every sample through the 16-bit formats ----

TEST(PngRoundTrip, EverySampleComesBackThroughPngR16PngAndTarga) {
    std::vector<std::uint16_t> all(65536);
    for (unsigned i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>((i * 40503 + 77) & 0xFFFF);
    const bytes from_libpng = write_png_with_libpng(256, 256, 0, 16, false, all);
    const height_grid a = heightfield::read_bytes(from_libpng);
    const height_grid b = heightfield::read_bytes(heightfield::write_bytes(a, FORMAT_R16), FORMAT_R16);
    const bytes ours = heightfield::write_bytes(b, FORMAT_PNG);
    const height_grid c = heightfield::read_bytes(ours, FORMAT_PNG);
    const bytes tga = heightfield::write_bytes(c, FORMAT_TGA);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < all.size(); ++i) wrong += (unsigned{tga[18 + 3 * i + 2]} << 8 | tga[18 + 3 * i + 1]) != all[i];
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(read_png_with_libpng(ours).samples == all);
    // An 8-bit sample s comes back as s from the 8-bit writers and as
    // s x 257 from the 16-bit ones.
    std::vector<std::uint16_t> bytes8(256);
    for (unsigned i = 0; i < 256; ++i) bytes8[i] = static_cast<std::uint16_t>((i * 167 + 3) & 0xFF);
    const height_grid g8 = heightfield::read_bytes(write_png_with_libpng(16, 16, 0, 8, true, bytes8));
    const bytes p5 = heightfield::write_bytes(g8, FORMAT_PG8);
    const std::vector<std::uint16_t> wide = read_png_with_libpng(heightfield::write_bytes(g8, FORMAT_PNG)).samples;
    const bytes tga8 = heightfield::write_bytes(g8, FORMAT_TGA);
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(p5[p5.size() - 256 + i], bytes8[i]) << i;
        EXPECT_EQ(wide[i], bytes8[i] * 257) << i;
        EXPECT_EQ(unsigned{tga8[18 + 3 * i + 2]} << 8 | tga8[18 + 3 * i + 1], bytes8[i] * 257u) << i;
    }
}

// ---- Other encoders and decoders ----
// A test for each peer, skipped where the peer is not installed.

std::string python_with_pillow(const scratch_dir& dir) {
    for (const std::string& p : {std::string("/usr/bin/python3"), find_tool("python3")})
        if (!p.empty() && run_program(p, {"-c", "import PIL"}, dir.path()).status == 0) return p;
    return "";
}

// ImageMagick's convert (or its version 7, magick) found by its version
// line, not as the first convert on PATH: that may be another program,
// such as a script that stands in for it or wraps it.
std::string find_imagemagick(const scratch_dir& dir) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = dirs.find(':');
        for (const char* name : {"magick", "convert"}) {
            const std::string candidate = (std::filesystem::path(dirs.substr(0, colon)) / name).string();
            // ImageMagick's programs are binaries; a script only wraps one.
            if (!file_exists(candidate) || read_file(candidate).rfind("#!", 0) == 0) continue;
            const run_result r = run_program(candidate, {"-version"}, dir.path());
            if (r.status == 0 && r.out.rfind("Version: ImageMagick", 0) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return "";
        dirs.remove_prefix(colon + 1);
    }
}

// The terrain's samples as netpbm's P5, most significant first.
std::string p5_of(const std::vector<std::uint16_t>& s, std::uint32_t w, std::uint32_t h, unsigned maxval) {
    std::string f = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    for (const std::uint16_t v : s) {
        if (maxval > 255) f.push_back(static_cast<char>(v >> 8));
        f.push_back(static_cast<char>(v & 0xFF));
    }
    return f;
}

std::string name_of(const testing::TestParamInfo<const char*>& info) { return info.param; }

// A file an encoder made: its colour type and bit depth, the samples it
// must hold (empty where the encoder chooses them: a palette's order, a
// depth it reduces to) and their full scale.
struct made {
    std::string name;
    int colour, depth;
    std::vector<std::uint16_t> samples;
    unsigned scale;
};

constexpr std::uint32_t encoded_w = 301, encoded_h = 203;

// The PNG files `encoder` makes in dir from in16.pgm and in8.pgm, whose
// samples are s16 and s8; none when the encoder is not installed.
std::vector<made> files_made_by(const std::string& encoder, const scratch_dir& dir,
                                const std::vector<std::uint16_t>& s16, const std::vector<std::uint16_t>& s8) {
    std::vector<std::uint16_t> rgb(s8.size());  // grey as RGB: (v x 256 + v), as Targa reads it
    for (std::size_t i = 0; i < s8.size(); ++i) rgb[i] = static_cast<std::uint16_t>(s8[i] * 257);
    const auto run_all = [&](const std::string& program, const std::vector<std::vector<std::string>>& runs) {
        for (const std::vector<std::string>& args : runs) {
            const run_result r = run_program(program, args, dir.path());
            EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
        }
    };
    if (encoder == "Pillow") {
        const std::string python = python_with_pillow(dir);
        if (python.empty()) return {};
        run_all(python, {{"-c", R"(
from PIL import Image
grey8 = Image.open("in8.pgm")
grey8.save("pillow-L.png")
Image.open("in16.pgm").save("pillow-I16.png")
grey8.convert("RGB").save("pillow-RGB.png")
grey8.convert("RGBA").save("pillow-RGBA.png")
grey8.convert("LA").save("pillow-LA.png")
grey8.point(lambda v: v // 16).convert("P").save("pillow-P.png", bits=4)
)"}});
        return {{"pillow-L.png", 0, 8, s8, 255},       {"pillow-I16.png", 0, 16, s16, 65535},
                {"pillow-RGB.png", 2, 8, rgb, 65535},  {"pillow-RGBA.png", 6, 8, rgb, 65535},
                {"pillow-LA.png", 4, 8, s8, 255},      {"pillow-P.png", 3, 4, {}, 255}};
    }
    if (encoder == "netpbm") {
        if (find_tool("pnmtopng").empty()) return {};
        run_all("/bin/sh", {{"-c", "pnmtopng in16.pgm > netpbm-16.png 2>/dev/null"},
                            {"-c", "pnmtopng -interlace in16.pgm > netpbm-16-interlaced.png 2>/dev/null"},
                            {"-c", "pnmtopng -interlace in8.pgm > netpbm-8-interlaced.png 2>/dev/null"}});
        return {{"netpbm-16.png", 0, 16, s16, 65535}, {"netpbm-16-interlaced.png", 0, 16, s16, 65535},
                {"netpbm-8-interlaced.png", 0, 8, s8, 255}};
    }
    if (encoder == "ImageMagick") {
        const std::string magick = find_imagemagick(dir);
        if (magick.empty()) return {};
        // Its own choice of colour type unless png:color-type says; gAMA,
        // cHRM and text chunks beside the samples.
        run_all(magick, {{"in16.pgm", "magick-16.png"},
                         {"in8.pgm", "magick-8.png"},
                         {"in16.pgm", "-interlace", "PNG", "magick-16-interlaced.png"},
                         {"in8.pgm", "-define", "png:color-type=2", "magick-RGB.png"},
                         {"in16.pgm", "-define", "png:color-type=2", "magick-RGB16.png"},
                         {"in8.pgm", "-alpha", "on", "-define", "png:color-type=4", "magick-LA.png"},
                         {"in16.pgm", "-alpha", "on", "-define", "png:color-type=6", "magick-RGBA16.png"},
                         {"in8.pgm", "-depth", "4", "magick-4.png"},
                         {"in8.pgm", "PNG8:magick-P.png"}});
        return {{"magick-16.png", 0, 16, s16, 65535},     {"magick-8.png", 0, 8, s8, 255},
                {"magick-16-interlaced.png", 0, 16, s16, 65535},
                {"magick-RGB.png", 2, 8, rgb, 65535},     {"magick-RGB16.png", 2, 16, s16, 65535},
                {"magick-LA.png", 4, 8, s8, 255},         {"magick-RGBA16.png", 6, 16, s16, 65535},
                {"magick-4.png", 0, 4, {}, 15},           {"magick-P.png", 3, 8, {}, 255}};
    }
    if (encoder == "GDAL") {
        const std::string gdal = find_tool("gdal_translate");
        if (gdal.empty()) return {};
        run_all(gdal, {{"-q", "-of", "PNG", "in16.pgm", "gdal-16.png"}, {"-q", "-of", "PNG", "in8.pgm", "gdal-8.png"}});
        return {{"gdal-16.png", 0, 16, s16, 65535}, {"gdal-8.png", 0, 8, s8, 255}};
    }
    ADD_FAILURE() << "no encoder " << encoder;
    return {};
}

class PngEncoder : public testing::TestWithParam<const char*> {};

TEST_P(PngEncoder, FilesReadAsLibpngReadsThem) {
    scratch_dir dir;
    const std::uint32_t w = encoded_w, h = encoded_h;
    std::vector<std::uint16_t> s16(std::size_t{w} * h);
    for (std::size_t i = 0; i < s16.size(); ++i)
        s16[i] = static_cast<std::uint16_t>(32768 + 30000 * std::sin(i % w / 17.0) * std::cos(i / w / 11.0) + i % 5);
    std::vector<std::uint16_t> s8(s16.size());
    for (std::size_t i = 0; i < s8.size(); ++i) s8[i] = s16[i] >> 8;
    write_file(dir.file("in16.pgm"), p5_of(s16, w, h, 65535));
    write_file(dir.file("in8.pgm"), p5_of(s8, w, h, 255));
    const std::vector<made> files = files_made_by(GetParam(), dir, s16, s8);
    if (files.empty()) GTEST_SKIP() << GetParam() << " is not installed";
    for (const made& m : files) {
        SCOPED_TRACE(m.name);
        const std::string f = read_file(dir.file(m.name));
        // The IHDR's depth and colour type: the case the file is made for.
        ASSERT_GE(f.size(), 26u);
        EXPECT_EQ(int{static_cast<std::uint8_t>(f[24])}, m.depth);
        EXPECT_EQ(int{static_cast<std::uint8_t>(f[25])}, m.colour);
        const libpng_result ref = read_png_with_libpng(span_of(f));
        ASSERT_TRUE(ref.read) << ref.error;
        if (!m.samples.empty()) {
            ASSERT_TRUE(ref.samples == m.samples) << "libpng reads other samples";
        }
        expect_reads_as(bytes(f.begin(), f.end()), w, h, ref.samples, m.scale);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PngEncoder, testing::Values("Pillow", "netpbm", "ImageMagick", "GDAL"), name_of);

// Has `peer` read ours.png in dir and write the samples it read as a
// 16-bit P5, peer.pgm; false when the peer is not installed.
bool peer_reads_ours(const std::string& peer, const scratch_dir& dir) {
    run_result r;
    if (peer == "pngtopam") {
        if (find_tool("pngtopam").empty()) return false;
        r = run_program("/bin/sh", {"-c", "pngtopam ours.png > peer.pgm"}, dir.path());
    } else if (peer == "Pillow") {
        const std::string python = python_with_pillow(dir);
        if (python.empty()) return false;
        // Pillow opens 16-bit grey as I;16 or I, by version: the samples
        // are the same.
        r = run_program(python, {"-c", R"(
from PIL import Image
im = Image.open("ours.png")
assert im.mode in ("I;16", "I"), im.mode
w, h = im.size
with open("peer.pgm", "wb") as f:
    f.write(b"P5\n%d %d\n65535\n" % (w, h))
    f.write(bytes(b for v in im.getdata() for b in ((v >> 8) & 255, v & 255)))
)"},
                        dir.path());
    } else if (peer == "ImageMagick") {
        const std::string magick = find_imagemagick(dir);
        if (magick.empty()) return false;
        r = run_program(magick, {"ours.png", "-depth", "16", "peer.pgm"}, dir.path());
    } else if (peer == "GDAL") {
        const std::string gdal = find_tool("gdal_translate");
        if (gdal.empty()) return false;
        r = run_program(gdal, {"-q", "-of", "PNM", "ours.png", "peer.pgm"}, dir.path());
    } else {
        ADD_FAILURE() << "no peer " << peer;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    return true;
}

class PngReaders : public testing::TestWithParam<const char*> {};

TEST_P(PngReaders, ReadTheSamplesWritten) {
    scratch_dir dir;
    const height_grid grid = terrain(1201, 907);
    heightfield::write_file(dir.file("ours.png"), grid);
    if (!peer_reads_ours(GetParam(), dir)) GTEST_SKIP() << GetParam() << " is not installed";
    EXPECT_TRUE(read_file(dir.file("peer.pgm")) == p5_of(written_samples(grid), 1201, 907, 65535))
        << GetParam() << " reads other samples";
}

INSTANTIATE_TEST_SUITE_P(Peers, PngReaders, testing::Values("pngtopam", "Pillow", "ImageMagick", "GDAL"), name_of);

}  // namespace
