// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"

#include "gd_picture.h"
#include "gif/format.h"
#include "test_support.h"
#include "gif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace {

// A GIF whose screen and only frame claim width x height pixels, with a
// two-colour table and a stub of image data.
std::string gif_claiming(int width, int height) {
    // Each side is split into a low and a high byte, as GIF stores its 16-bit fields low byte
    // first: 5000 is 0x1388, so w0 is 0x88 and w1 is 0x13. Sides above 65535 do not fit.
    const int w0 = width & 0xff, w1 = width >> 8, h0 = height & 0xff, h1 = height >> 8;
    // Flags 0x80 announce a table of 2 << 0 = 2 entries, the six bytes 0, 0, 0, 1, 1, 1. The frame
    // sits at offset 0, 0 with the screen's own sides, so it stays within the screen whatever size
    // is claimed.
    return "GIF87a" + bytes_of({w0, w1, h0, h1, 0x80, 0, 0, 0, 0, 0, 1, 1, 1}) + "," +
           bytes_of({0, 0, 0, 0, w0, w1, h0, h1, 0, 2, 2, 0x4c, 0x01, 0}) + ";";
}

// Runs f, which must throw a fatal_error not meant for stdout, and returns its text for the caller
// to compare. The checks are non-fatal because ASSERT macros need a void function; an exception of
// another type passes through and fails the test.
std::string fatal_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const fatal_error& e) {
        EXPECT_FALSE(e.on_stdout);
        return e.what();
    }
    ADD_FAILURE() << "no fatal_error";
    return "";
}

class GifFiles : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no two tests share a scratch_dir.
    scratch_dir dir;

    // Decodes with gd rather than read_gif, so a mistake that writer and reader had in common
    // would still show. A file gd refuses throws, since ASSERT cannot be used in a function that
    // returns a value.
    gd_picture write_and_decode(const height_grid& grid) {
        const std::string name = dir.file("out.gif");
        EXPECT_EQ(write_gif(grid, name), 0);
        auto picture = decode_with_gd(read_file(name));
        if (!picture) throw std::runtime_error("gd cannot decode our GIF");
        return *picture;
    }
};

TEST_F(GifFiles, TwoByTwoGridIsPaletteImageWithHeightfieldPalette) {
    const std::string name = dir.file("a.gif");
    ASSERT_EQ(write_gif(grid_of(2, 2, {0.0f, 1.0f, 0.5f, 0.999f}), name), 0);
    const std::string bytes = read_file(name);
    // Six signature bytes and a screen descriptor of seven make 13; a shorter file would have no
    // bytes[10] to look at below.
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(bytes.substr(0, 10), "GIF87a" + bytes_of({2, 0, 2, 0}));
    // The mask keeps the table flag 0x80 and the three size bits, which must be 7 for 2 << 7 = 256
    // entries. The bits between them may take any value.
    EXPECT_EQ(static_cast<unsigned char>(bytes[10]) & 0x87, 0x87) << "a global table of 256 colours";

    const auto p = decode_with_gd(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 2);
    EXPECT_EQ(p->height, 2);
    EXPECT_FALSE(p->interlaced);
    // The fraction is dropped, not rounded: 0.5 * 255 = 127.5 gives 127, and 0.999 * 255 = 254.745
    // gives 254.
    EXPECT_EQ(p->index, (std::vector<int>{0, 255, 127, 254}));
    ASSERT_EQ(p->palette.size(), 256u);
    const std::pair<int, std::array<int, 3>> samples[] = {
        {0, {0, 0, 0}},     {1, {0, 1, 0}},       {2, {0, 2, 0}},       {3, {1, 3, 0}},
        {4, {2, 4, 1}},     {128, {126, 128, 125}}, {255, {253, 255, 252}},
    };
    for (const auto& [i, rgb] : samples) EXPECT_EQ(p->palette[i], rgb) << "entry " << i;
    // Green equals the index, red trails it by 2 and blue by 3, both held at 0 from below.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(p->palette[i], (std::array<int, 3>{std::max(i - 2, 0), i, std::max(i - 3, 0)})) << "entry " << i;
}

TEST_F(GifFiles, IndexIsTruncatedProductWrappedToEightBits) {
    const float inf = std::numeric_limits<float>::infinity();
    // The product with 255 loses its fraction and keeps its low 8 bits: 1.5 gives 382, and 382 -
    // 256 = 126; -0.5 gives -127, and 256 - 127 = 129. Infinities and 1e30 are expected as if held
    // at the limits of a 32-bit int, whose low bytes are 255 and 0.
    const struct {
        float value;
        int index;
    } cases[] = {
        {0.0f, 0},    {1.0f, 255},   {0.5f, 127},  {0.999f, 254}, {1.5f, 126},
        {-0.5f, 129}, {-0.001f, 0},  {2.0f, 254},  {std::nanf(""), 0},
        {inf, 255},   {-inf, 0},     {1e30f, 255}, {-1e30f, 0},
    };
    // A single row with one column for each case, so column i of the decoded image answers for
    // cases[i].
    height_grid grid = make_grid(std::size(cases), 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) grid.values[i] = cases[i].value;
    const gd_picture p = write_and_decode(grid);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].value);
        EXPECT_EQ(p.at(static_cast<int>(i), 0), cases[i].index);
    }
}

TEST_F(GifFiles, GridRowZeroIsTopRowOfImage) {
    const gd_picture p = write_and_decode(grid_of(3, 2, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}));
    ASSERT_EQ(p.width, 3);
    ASSERT_EQ(p.height, 2);
    // Steps of 0.2 become steps of 51, so all six pixels differ and their order tells: an image
    // flipped top to bottom would begin with 153, a mirrored one with 102.
    EXPECT_EQ(p.index, (std::vector<int>{0, 51, 102, 153, 204, 255}));
}

TEST_F(GifFiles, RoundTripGivesIndexOver255) {
    const std::string name = dir.file("r.gif");
    ASSERT_EQ(write_gif(grid_of(2, 1, {0.0f, 1.0f}), name), 0);
    height_grid back;
    ASSERT_EQ(read_gif(back, name), 0);
    EXPECT_EQ(back.width, 2u);
    EXPECT_EQ(back.height, 1u);
    EXPECT_EQ(back.values[0], 0.0f);
    EXPECT_EQ(back.values[1], 1.0f);

    // Every index once, each value midway inside its step.
    height_grid all = make_grid(16, 16);
    // Times 255 this is i + 0.5, far enough from both neighbours that float rounding cannot change
    // the truncated index. Even the last value, slightly above 1, gives 255.5 and so 255, without
    // wrapping to 0.
    for (int i = 0; i < 256; ++i) all.values[i] = static_cast<float>((i + 0.5) / 255.0);
    ASSERT_EQ(write_gif(all, name), 0);
    ASSERT_EQ(read_gif(back, name), 0);
    ASSERT_EQ(back.width, 16u);
    ASSERT_EQ(back.height, 16u);
    // The reader returns the lower edge of the step, not the value that was written: 51.5 / 255
    // comes back as 51 / 255 = 0.2.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(back.values[i], static_cast<float>(i / 255.0)) << "index " << i;
    EXPECT_EQ(back.values[127], 0.498039216f);
    EXPECT_EQ(back.values[51], 0.2f);
}

TEST_F(GifFiles, ReplacesLongerExistingFile) {
    const std::string name = dir.file("old.gif");
    write_file(name, std::string(100000, 'x'));
    ASSERT_EQ(write_gif(grid_of(1, 1, {0.5f}), name), 0);
    const auto p = decode_with_gd(read_file(name));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->index, std::vector<int>{127});
    // Decoding alone may miss leftovers, as a decoder can stop at the trailer. The size shows
    // them: a file overwritten only at its start would still be 100000 bytes long.
    EXPECT_LT(read_file(name).size(), 2000u);
}

TEST_F(GifFiles, ReaderLooksOnlyAtIndices) {
    // Built with gd directly: a 2-colour table, and a 256-colour table
    // whose index 200 is pure red.
    struct foreign {
        int colors;
        std::vector<int> pixels;
    } cases[] = {{2, {1, 0, 0, 1}}, {256, {200, 0, 255, 17}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colors);
        gdImagePtr im = gdImageCreate(2, 2);
        // gd hands out the entries of a new palette image in order, so colour i gets index i and
        // the pixel values set below are indices.
        for (int i = 0; i < c.colors; ++i) gdImageColorAllocate(im, i == 200 ? 255 : 255 - i, 0, i % 7);
        for (int i = 0; i < 4; ++i) gdImageSetPixel(im, i % 2, i / 2, c.pixels[i]);
        int size = 0;
        void* data = gdImageGifPtr(im, &size);
        ASSERT_NE(data, nullptr);
        // The ending is not that of a GIF, which must not matter here: read_gif is called
        // directly, without a choice of format by name.
        const std::string name = dir.file("foreign.pgm");
        write_file(name, std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
        // The string passed to write_file has copied the bytes by now; the buffer itself came from
        // gd and goes back through gdFree.
        gdFree(data);
        gdImageDestroy(im);
        height_grid g;
        ASSERT_EQ(read_gif(g, name), 0);
        ASSERT_EQ(g.width, 2u);
        ASSERT_EQ(g.height, 2u);
        // The divisor is 255 whatever the table's size: index 1 of the 2-colour table reads as 1 /
        // 255, not as 1.0.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.values[i], static_cast<float>(c.pixels[i] / 255.0));
    }
}

TEST_F(GifFiles, ContentPicksGifReaderExceptForPotNames) {
    const height_grid grid = grid_of(4, 1, {0.0f, 0.2f, 1.0f, 0.4f});
    const std::string pgm_name = dir.file("looks.pgm");
    ASSERT_EQ(write_gif(grid, pgm_name), 0);
    height_grid g;
    // The .pgm ending stands for a format read by content, so the leading bytes GI choose the GIF
    // reader.
    ASSERT_EQ(read_heightfield_file(g, pgm_name), 0);
    ASSERT_EQ(g.width, 4u);
    EXPECT_EQ(g.values[1], 0.2f);
    EXPECT_EQ(g.values[2], 1.0f);

    const std::string pot_name = dir.file("looks.pot");
    ASSERT_EQ(write_gif(grid, pot_name), 0);
    testing::internal::CaptureStderr();
    // POT is a format read by name, so the same bytes now go to the POT reader, without a look at
    // the signature.
    ASSERT_EQ(read_heightfield_file(g, pot_name), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "allocating 8 bytes for array\n");
    // The indices are 0, 51, 255, 102. The left half of the row holds the high bytes and the right
    // half the low bytes, so four pixels make two cells: 0 with 255, and 51 with 102.
    ASSERT_EQ(g.width, 2u);
    EXPECT_EQ(g.values[0], 0.0038909912109375f);  // (0 * 256 + 255) / 65536
    EXPECT_EQ(g.values[1], 0.200775146484375f);  // (51 * 256 + 102) / 65536
}

TEST_F(GifFiles, EveryPrefixIsRefusedOrDecodedWithoutNoise) {
    const std::string name = dir.file("whole.gif");
    ASSERT_EQ(write_gif(grid_of(3, 2, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}), name), 0);
    const std::string whole = read_file(name);
    std::size_t refused = 0;
    // The loop stops one byte short of the whole file, so each input lacks at least its last byte;
    // n = 0 is the empty input.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        // gtest allows one stderr capture at a time, so each pass must collect its own before the
        // next begins, whether or not parse_gif throws.
        testing::internal::CaptureStderr();
        try {
            const height_grid g = parse_gif(prefix, "cut.gif");
            // gd keeps what it decoded of a damaged image: the size is
            // still the frame's.
            EXPECT_EQ(g.width, 3u);
            EXPECT_EQ(g.height, 2u);
            // 13 bytes of signature and screen descriptor, 768 of colour table and 10 of image
            // descriptor make 791. A shorter prefix does not even state the frame's full size and
            // flags, so it must not yield a grid.
            EXPECT_GE(n, 13u + 768u + 10u);
        } catch (const fatal_error& e) {
            EXPECT_STREQ(e.what(), "Could not decode GIF file cut.gif.\n");
            ++refused;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The prefixes of 0 to 790 bytes are 791 in number, and each of them must have been refused.
    EXPECT_GE(refused, 13u + 768u + 10u);
}

TEST_F(GifFiles, HostileInputsAreRefusedQuietly) {
    // In the last case the frame begins at column 1 and is 2 wide on a screen 2 wide, so it would
    // end at column 3.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"signature only", "GIF89a"},
        {"garbage", "GI\x01\x02garbage that is not a picture at all"},
        {"zero width", gif_claiming(0, 5)},
        {"frame outside screen",
         "GIF87a" + bytes_of({2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 1, 1, 1}) + "," +
             bytes_of({1, 0, 0, 0, 2, 0, 2, 0, 0, 2, 2, 0x4c, 0x01, 0}) + ";"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir.file("hostile.gif");
        write_file(name, c.bytes);
        testing::internal::CaptureStderr();
        height_grid g;
        // The one message serves all these cases, and it carries the path given to read_gif;
        // nothing else may reach stderr.
        EXPECT_EQ(fatal_text([&] { read_gif(g, name); }), "Could not decode GIF file " + name + ".\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(GifFiles, PixelsPastTheStreamAreZero) {
    // The stub's codes (a clear code, the literal 1, the end code) give 1
    // pixel of the 5000 x 3000 it claims; the rest are 0, as gd has them.
    const std::string s = gif_claiming(5000, 3000);
    const height_grid g = parse_gif(std::vector<std::uint8_t>(s.begin(), s.end()), "stub.gif");
    ASSERT_EQ(g.width, 5000u);
    ASSERT_EQ(g.height, 3000u);
    EXPECT_EQ(g.at(0, 0), static_cast<float>(1 / 255.0));
    std::size_t nonzero = 0;
    // Each comparison adds 0 or 1. Together with the check of the first pixel, a count of 1 proves
    // the other 14999999 cells zero.
    for (const float v : g.values) nonzero += v != 0.0f;
    EXPECT_EQ(nonzero, 1u);
}

TEST_F(GifFiles, GridThatMemoryCannotHoldIsRefusedWithTrueCount) {
    // The grid of a 32768x32768 frame needs 2^32 bytes, which the address
    // space here has no room for.
    const std::string s = gif_claiming(32768, 32768);
    const std::vector<std::uint8_t> bytes(s.begin(), s.end());
    // The room is 3 * 2^29 bytes, 1.5 GiB, well short of the 4 GiB needed. The lambda reports by
    // number: 0 for the expected text, 3 for another text, 2 if nothing was thrown.
    const int status = status_with_address_room(std::uint64_t{3} << 29, [&] {
        try {
            parse_gif(bytes, "big.gif");
        } catch (const fatal_error& e) {
            return std::string(e.what()) == "Could not allocate 4294967296 bytes for image.\n" ? 0 : 3;
        }
        return 2;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(GifFiles, InputPastTwoGigabytesIsRead) {
    // gd takes a buffer's size as an int; our decoder has no such limit.
    const std::string name = dir.file("sparse.gif");
    write_file(name, gif_claiming(1, 1));
    // 2^31 is one more than the largest 32-bit int. The file grows by zero bytes after a complete
    // 1 x 1 GIF, so the picture itself stays valid.
    std::filesystem::resize_file(name, std::uintmax_t{1} << 31);
    height_grid g;
    ASSERT_EQ(read_gif(g, name), 0);
    ASSERT_EQ(g.width, 1u);
    ASSERT_EQ(g.height, 1u);
}

TEST_F(GifFiles, UnreadableInputIsNamed) {
    height_grid g;
    EXPECT_EQ(fatal_text([&] { read_gif(g, dir.file("missing.gif")); }),
              "Could not open " + dir.file("missing.gif") + ".\n");
    // A directory can be opened for reading and fails only at the read, hence a different message
    // from that for the missing file.
    EXPECT_EQ(fatal_text([&] { read_gif(g, dir.path().string()); }),
              "Could not read GIF file " + dir.path().string() + ": Is a directory\n");
}

TEST_F(GifFiles, GridsGifCannotHoldAreRefusedWithoutFile) {
    const struct {
        std::uint32_t width, height;
        const char* size;
    } cases[] = {{0, 3, "0x3"}, {3, 0, "3x0"}, {0, 0, "0x0"}, {65536, 1, "65536x1"}, {1, 65536, "1x65536"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Zeroed cells, as nothing else fills the grid. The cases cover both ends of the range:
        // sides of 0, and 65536, the first number too large for a 16-bit field.
        const height_grid grid = make_grid(c.width, c.height, cell_fill::zeroed);
        const std::string name = dir.file("refused.gif");
        EXPECT_EQ(fatal_text([&] { write_gif(grid, name); }),
                  "Cannot write GIF file " + name + ": a " + c.size +
                      " grid does not fit (each side must be 1 to 65535)\n");
        // The sides must be checked before the output is opened, or a refused grid would leave a
        // file behind.
        EXPECT_FALSE(file_exists(name));
    }
    // The largest sides still fit.
    for (const auto& [w, h] : {std::pair{65535u, 1u}, std::pair{1u, 65535u}}) {
        const gd_picture p = write_and_decode(make_grid(w, h, cell_fill::zeroed));
        EXPECT_EQ(p.width, static_cast<int>(w));
        EXPECT_EQ(p.height, static_cast<int>(h));
    }
}

TEST_F(GifFiles, OutputFailuresAreReported) {
    // A directory in the output's place makes the opening fail. /dev/full instead opens normally
    // and fails on writing, so it reaches the other message.
    std::filesystem::create_directory(dir.file("taken"));
    const struct {
        std::string name, message;
    } cases[] = {
        {"/dev/full", "Error writing output file /dev/full: No space left on device\n"},
        {dir.file("none/x.gif"),
         "Trouble opening GIF file " + dir.file("none/x.gif") + ": No such file or directory\n"},
        {dir.file("taken"), "Trouble opening GIF file " + dir.file("taken") + ": Is a directory\n"},
    };
    const height_grid grid = grid_of(2, 1, {0.0f, 1.0f});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fatal_text([&] { write_gif(grid, c.name); }), c.message);
    }
}

// Independent tools, run at test time.

TEST_F(GifFiles, GiftopnmAndGifbuildSeeOurIndices) {
    const std::string giftopnm = find_tool("giftopnm");
    const std::string gifbuild = find_tool("gifbuild");
    // Either tool alone is enough to run the test; each has its own block below, skipped if that
    // tool is absent.
    if (giftopnm.empty() && gifbuild.empty()) GTEST_SKIP() << "neither netpbm nor giflib tools installed";
    const std::string name = dir.file("ours.gif");
    ASSERT_EQ(write_gif(grid_of(3, 2, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}), name), 0);
    if (!giftopnm.empty()) {
        // Not grey, so a PPM of the palette colours.
        const run_result r = run_program(giftopnm, {name}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // Each pixel is its palette entry: index 51 shows as 49, 51, 48 and index 255 as 253, 255,
        // 252.
        EXPECT_EQ(r.out, "P6\n3 2\n255\n" + bytes_of({0, 0, 0, 49, 51, 48, 100, 102, 99, 151, 153, 150, 202, 204,
                                                      201, 253, 255, 252}));
    }
    if (!gifbuild.empty()) {
        const run_result r = run_program(gifbuild, {"-d", name}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("screen width 3\nscreen height 2\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\trgb 000 000 000\n\trgb 000 001 000\n\trgb 000 002 000\n\trgb 001 003 000\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("\trgb 253 255 252\nend\n"), std::string::npos);
        // Here the indices themselves are printed, two hex digits each: 0, 51, 102 are 00, 33, 66,
        // and 153, 204, 255 are 99, cc, ff.
        EXPECT_NE(r.out.find("image bits 3 by 2 hex\n003366\n99ccff\n"), std::string::npos) << r.out;
    }
}

TEST_F(GifFiles, ReadsGifbuildRecipeByIndex) {
    const std::string gifbuild = find_tool("gifbuild");
    if (gifbuild.empty()) GTEST_SKIP() << "giflib tools not installed";
    const std::string name = dir.file("recipe.gif");
    write_file(name, "");
    const run_result r = run_program(gifbuild, {testdata("gif/foreign-palette.txt")}, dir.path(), name);
    ASSERT_EQ(r.status, 0) << r.err;
    height_grid g;
    ASSERT_EQ(read_gif(g, name), 0);
    ASSERT_EQ(g.width, 4u);
    ASSERT_EQ(g.height, 2u);
    // The indices expected in row order, 4 to a row; the first, 0xc8, is 200 and must read as 200
    // / 255 whatever its colour.
    const int indices[] = {0xc8, 0x00, 0x01, 0x80, 0xff, 0x7f, 0x10, 0xc8};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g.values[i], static_cast<float>(indices[i] / 255.0)) << i;
    EXPECT_EQ(g.values[4], 1.0f);
}

TEST_F(GifFiles, ReadsNetpbmGreyRamp) {
    const std::string pgmramp = find_tool("pgmramp");
    const std::string pamtogif = find_tool("pamtogif");
    if (pgmramp.empty() || pamtogif.empty()) GTEST_SKIP() << "netpbm not installed";
    // A sorted table of the 256 greys puts grey g at index g.
    const struct {
        // Text, because it is passed to pgmramp as an argument; std::stoul turns it back into a
        // number for the height check.
        const char* rows;
        std::vector<std::string> options;
    } cases[] = {{"2", {"-sort"}}, {"9", {"-sort", "-interlace"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        const std::string ramp = dir.file("ramp.pgm");
        write_file(ramp, "");
        ASSERT_EQ(run_program(pgmramp, {"-lr", "256", c.rows}, dir.path(), ramp).status, 0);
        const std::string name = dir.file("netpbm.gif");
        write_file(name, "");
        std::vector<std::string> args = c.options;
        args.push_back(ramp);
        ASSERT_EQ(run_program(pamtogif, args, dir.path(), name).status, 0);
        height_grid g;
        ASSERT_EQ(read_gif(g, name), 0);
        ASSERT_EQ(g.width, 256u);
        ASSERT_EQ(g.height, std::stoul(c.rows));
        // The ramp runs from left to right, so column x must hold x / 255 in each row. That alone
        // cannot show rows out of order, only rows lost or damaged.
        for (std::uint32_t y = 0; y < g.height; ++y)
            for (std::uint32_t x = 0; x < 256; ++x)
                ASSERT_EQ(g.at(x, y), static_cast<float>(x / 255.0)) << x << "," << y;
    }
}

TEST_F(GifFiles, InterlacedImagesOfEveryHeightReadWhole) {
    // gd itself keeps only the first row of an interlaced image 2 to 4
    // rows high (and writes such images wrongly); ours places every row,
    // whatever the height. The file: gd's plain stream of the rows in
    // interlaced order, flagged as interlaced.
    for (int rows = 1; rows <= 10; ++rows) {
        SCOPED_TRACE(rows);
        // order[k] is the image row that comes k-th in the stream. For 10 rows the four passes
        // give 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        std::vector<int> order;
        for (int y = 0; y < rows; y += 8) order.push_back(y);
        for (int y = 4; y < rows; y += 8) order.push_back(y);
        for (int y = 2; y < rows; y += 4) order.push_back(y);
        for (int y = 1; y < rows; y += 2) order.push_back(y);
        gdImagePtr im = gdImageCreate(3, rows);
        for (int i = 0; i < 256; ++i) gdImageColorAllocate(im, i, i, i);
        for (int k = 0; k < rows; ++k)
            for (int x = 0; x < 3; ++x) gdImageSetPixel(im, x, k, 10 * order[static_cast<std::size_t>(k)] + x + 1);
        int size = 0;
        void* data = gdImageGifPtr(im, &size);
        ASSERT_NE(data, nullptr);
        const auto* first = static_cast<const std::uint8_t*>(data);
        std::vector<std::uint8_t> bytes(first, first + size);
        gdFree(data);
        gdImageDestroy(im);
        // The 13 header bytes and a table of 256 * 3 = 768 put the separator at 781. The flags
        // come 9 bytes later, after the separator and four 16-bit fields. This holds only because
        // all 256 colours were allocated.
        const std::size_t flags = 13 + 768 + 9;
        // Makes sure the frame begins where computed; an extension block before it would shift the
        // flags, and the next line would change some other byte.
        ASSERT_EQ(bytes[flags - 9], ',');
        bytes[flags] |= gif_interlaced;
        const height_grid g = parse_gif(bytes, "laced.gif");
        ASSERT_EQ(g.height, static_cast<std::uint32_t>(rows));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(g.at(x, y), static_cast<float>((10 * y + x + 1) / 255.0)) << x << "," << y;
    }
}

}  // namespace
