// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"

#include "gd_picture.h"
#include "test_support.h"
#include "gif.h"
#include "pot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

namespace {

// These tests write height grids as POT files, decode the result with gd as a second opinion and
// read it back through the project's own reader. The fixture holds a scratch directory and two
// helpers: one writes a grid and returns gd's picture, the other reads a file while capturing
// standard error. The captured text matters because the reader announces its allocation there, so
// an empty capture shows that a file was refused first. Refusals arrive as fatal_error, which is
// turned into a plain value here so that a test can compare both the text and the stream it is
// meant for.
struct fatal_result {
    std::string text;
    bool on_stdout = false;
};

// Only fatal_error is caught, so any other exception leaves f and fails the test by itself. If f
// returns normally, a failure is recorded and the empty result makes the caller's text comparison
// fail too.
fatal_result fatal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const fatal_error& e) {
        return {e.what(), e.on_stdout};
    }
    ADD_FAILURE() << "no fatal_error";
    return {};
}

// A value whose product with 65535 truncates to s.
float sample(int s) { return static_cast<float>((s + 0.5) / 65535.0); }

// googletest constructs a new fixture for each test, so tests share no scratch_dir object and may
// reuse file names.
class PotFiles : public ::testing::Test {
protected:
    scratch_dir dir;

    // The file stays behind as out.pot, and SampleSplitsIntoHighAndLowHalves reads that same file
    // back. A second call in one test writes to the same name again.
    gd_picture write_and_decode(const height_grid& grid) {
        const std::string name = dir.file("out.pot");
        EXPECT_EQ(write_pot(grid, name), 0);
        auto picture = decode_with_gd(read_file(name));
        // ASSERT macros return void and cannot be used in a function that returns a value, so an
        // exception ends the test before the empty optional is dereferenced.
        if (!picture) throw std::runtime_error("gd cannot decode our POT");
        return *picture;
    }

    // Reads a POT file, capturing what goes to standard error.
    height_grid read(const std::string& name, std::string& err) {
        height_grid g;
        // googletest allows one stderr capture at a time, so the capture has to end on both the
        // normal and the throwing path, or the next CaptureStderr would abort.
        testing::internal::CaptureStderr();
        try {
            EXPECT_EQ(read_pot(g, name), 0);
        } catch (...) {
            // The text is stored before rethrowing, so a caller that expects a refusal can still
            // check what was printed up to that point.
            err = testing::internal::GetCapturedStderr();
            throw;
        }
        err = testing::internal::GetCapturedStderr();
        return g;
    }
};

// 1.0 x 65535 is 65535, which splits into 255 and 255. Reading back gives 255 / 256 + 255 / 65536
// = 65535 / 65536, so full scale does not return as exactly 1.0.
TEST_F(PotFiles, FullScaleCellIsTwoPixelsOf255AndReadsBackBelowOne) {
    const std::string name = dir.file("one.pot");
    ASSERT_EQ(write_pot(grid_of(1, 1, {1.0f}), name), 0);
    const std::string bytes = read_file(name);
    // Width and height are stored low byte first. One cell needs two pixels, hence a width of 2
    // and a height of 1.
    EXPECT_EQ(bytes.substr(0, 10), "GIF87a" + bytes_of({2, 0, 1, 0}));
    const auto p = decode_with_gd(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 2);
    EXPECT_EQ(p->height, 1);
    EXPECT_EQ(p->index, (std::vector<int>{255, 255}));
    ASSERT_EQ(p->palette.size(), 256u);
    // Green carries the index itself, while red and blue trail it by 2 and 3 and stop at 0. Entry
    // 1 is therefore (0, 1, 0) and entry 255 is (253, 255, 252).
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(p->palette[i], (std::array<int, 3>{std::max(i - 2, 0), i, std::max(i - 3, 0)})) << "entry " << i;
    EXPECT_EQ(p->palette[4], (std::array<int, 3>{2, 4, 1}));

    std::string err;
    const height_grid g = read(name, err);
    // One cell of one 4-byte float; the pixel count of 2 does not enter the figure.
    EXPECT_EQ(err, "allocating 4 bytes for array\n");
    ASSERT_EQ(g.width, 1u);
    ASSERT_EQ(g.height, 1u);
    EXPECT_EQ(g.values[0], 0.9999847412109375f);
}

TEST_F(PotFiles, SampleSplitsIntoHighAndLowHalves) {
    const float inf = std::numeric_limits<float>::infinity();
    // Each row gives a height, its two expected indices and the height read back. For 2.0 the
    // sample is 131070: 131070 / 256 is 511, kept as 255 in eight bits, and the low byte is 254,
    // so it reads back as 65534 / 65536. Values outside 0 to 1 thus wrap rather than clamp, while
    // NaN and negative infinity give 0 and positive infinity gives full scale.
    const struct {
        float value;
        int high, low;
        float back;
    } cases[] = {
        {0.0f, 0, 0, 0.0f},
        {1.0f, 255, 255, 0.9999847412109375f},
        {0.5f, 127, 255, 0.4999847412109375f},
        {0.25f, 63, 255, 0.2499847412109375f},
        {2.0f, 255, 254, 0.999969482421875f},       // 131070
        {-0.5f, 129, 1, 0.5039215087890625f},       // -32767: quotient -127
        {1.5f, 127, 254, 0.499969482421875f},       // 98302
        {-0.25f, 193, 1, 0.7539215087890625f},      // -16383: quotient -63
        {std::nanf(""), 0, 0, 0.0f},
        {inf, 255, 255, 0.9999847412109375f},
        {-inf, 0, 0, 0.0f},
    };
    // Eleven cases make a grid of 11 x 1, which explains the 44 bytes expected below and the
    // picture width of 22.
    const auto n = static_cast<std::uint32_t>(std::size(cases));
    height_grid grid = make_grid(n, 1);
    for (std::uint32_t i = 0; i < n; ++i) grid.values[i] = cases[i].value;
    const gd_picture p = write_and_decode(grid);
    ASSERT_EQ(p.width, static_cast<int>(2 * n));
    height_grid back;
    testing::internal::CaptureStderr();
    ASSERT_EQ(read_pot(back, dir.file("out.pot")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "allocating 44 bytes for array\n");
    ASSERT_EQ(back.width, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].value);
        // Cell i has its high index in column i and its low index n columns further right.
        EXPECT_EQ(p.at(static_cast<int>(i), 0), cases[i].high);
        EXPECT_EQ(p.at(static_cast<int>(n + i), 0), cases[i].low);
        EXPECT_EQ(back.values[i], cases[i].back);
    }
}

// Both bytes of each sample differ from all the others, so a swapped half, a swapped row or a
// transposed cell changes the list. The first row 0x0102, 0x0304, 0x0506 becomes 1, 3, 5 and then
// 2, 4, 6.
TEST_F(PotFiles, HighHalfLeftLowHalfRightRowsUnchanged) {
    const gd_picture p = write_and_decode(grid_of(
        3, 2, {sample(0x0102), sample(0x0304), sample(0x0506), sample(0x0708), sample(0x090a), sample(0x0b0c)}));
    ASSERT_EQ(p.width, 6);
    ASSERT_EQ(p.height, 2);
    EXPECT_EQ(p.index, (std::vector<int>{1, 3, 5, 2, 4, 6, 7, 9, 11, 8, 10, 12}));
    EXPECT_EQ(p.at(2, 1), 0x0b);
    EXPECT_EQ(p.at(5, 1), 0x0c);
}

// A POT file is an ordinary GIF, and only the reader chosen decides how its pixels are combined.
// The GIF reader treats each index as its own cell of index / 255, so two cells come back as four.
TEST_F(PotFiles, PotReadAsGifIsTwiceAsWide) {
    const std::string name = dir.file("pot.gif");
    ASSERT_EQ(write_pot(grid_of(2, 1, {sample(0x1234), sample(0xfe01)}), name), 0);
    height_grid g;
    ASSERT_EQ(read_gif(g, name), 0);
    ASSERT_EQ(g.width, 4u);
    ASSERT_EQ(g.height, 1u);
    const int indices[] = {0x12, 0xfe, 0x34, 0x01};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.values[i], static_cast<float>(indices[i] / 255.0)) << i;
}

TEST_F(PotFiles, EvenGifReadsAsPotCombiningHalves) {
    // An 8-bit GIF 256 wide: left index x, right index 255 - x.
    height_grid grid = make_grid(256, 2);
    // The half added before dividing puts each height in the middle of its index step, so rounding
    // to float cannot move it to a neighbouring index.
    for (std::uint32_t x = 0; x < 128; ++x)
        for (std::uint32_t y = 0; y < 2; ++y) {
            grid.at(x, y) = static_cast<float>((x + 0.5) / 255.0);
            grid.at(128 + x, y) = static_cast<float>((255 - x + 0.5) / 255.0);
        }
    const std::string name = dir.file("wide.pot");
    ASSERT_EQ(write_gif(grid, name), 0);
    std::string err;
    const height_grid g = read(name, err);
    // 128 x 2 cells of 4 bytes are 1024; the 256 pixel columns have already been halved.
    EXPECT_EQ(err, "allocating 1024 bytes for array\n");
    ASSERT_EQ(g.width, 128u);
    ASSERT_EQ(g.height, 2u);
    for (std::uint32_t x = 0; x < 128; ++x)
        ASSERT_EQ(g.at(x, 1), static_cast<float>((256 * x + 255 - x) / 65536.0)) << x;
    EXPECT_EQ(g.at(127, 0), 0.498046875f);  // (127 * 256 + 128) / 65536

    // 200 is even but no power of two: it gives 100 x 50 cells, or 20000 bytes.
    ASSERT_EQ(write_gif(make_grid(200, 50, cell_fill::zeroed), name), 0);
    EXPECT_EQ(read(name, err).width, 100u);
    EXPECT_EQ(err, "allocating 20000 bytes for array\n");
}

// An odd width cannot be divided into two equal halves. This refusal is marked for standard
// output, unlike the other POT refusals checked here, and the empty capture shows that it comes
// before the allocation message.
TEST_F(PotFiles, OddWidthIsRefusedOnStdoutBeforeAllocating) {
    const std::string name = dir.file("odd.pot");
    ASSERT_EQ(write_gif(make_grid(201, 3, cell_fill::zeroed), name), 0);
    std::string err;
    const fatal_result r = fatal_of([&] { read(name, err); });
    EXPECT_EQ(r.text, "Error: file cannot be POT, horizontal dimension is odd.\n");
    EXPECT_TRUE(r.on_stdout);
    EXPECT_EQ(err, "");
}

// Cutting the file at each length must end either in the reader's own error or in a grid of the
// full 3 x 2 size, with no other exception and no smaller grid. The loop stops short of the
// complete file.
TEST_F(PotFiles, EveryPrefixIsRefusedOrDecoded) {
    const std::string name = dir.file("whole.pot");
    ASSERT_EQ(write_pot(grid_of(3, 2, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}), name), 0);
    const std::string whole = read_file(name);
    std::size_t refused = 0;
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        testing::internal::CaptureStderr();
        try {
            // The name is only a label for the error text, since the bytes come from memory.
            const height_grid g = parse_pot(prefix, "cut.pot");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "allocating 24 bytes for array\n");
            EXPECT_EQ(g.width, 3u);
            EXPECT_EQ(g.height, 2u);
        } catch (const fatal_error& e) {
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_STREQ(e.what(), "Trouble reading POT file cut.pot\n");
            ++refused;
        }
    }
    // The GIF header and screen descriptor take 13 bytes, the 256-colour table 768 and the image
    // descriptor 10. Prefixes up to that point hold no pixel data and must be refused; a later cut
    // may go either way.
    EXPECT_GE(refused, 13u + 768u + 10u);
}

TEST_F(PotFiles, HostileAndMissingInputsAreRefused) {
    // Builds a small GIF whose screen and image descriptors both claim the given size, low byte
    // first, while the pixel data stays the same whatever size is claimed.
    const auto claiming = [](int width, int height) {
        const int w0 = width & 0xff, w1 = width >> 8, h0 = height & 0xff, h1 = height >> 8;
        return "GIF87a" + bytes_of({w0, w1, h0, h1, 0x80, 0, 0, 0, 0, 0, 1, 1, 1}) + "," +
               bytes_of({0, 0, 0, 0, w0, w1, h0, h1, 0, 2, 2, 0x4c, 0x01, 0}) + ";";
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"garbage", "not a picture\n"},
        {"PGM", "P5\n2 2\n255\n\x01\x02\x03\x04"},
    };
    const std::string name = dir.file("hostile.pot");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(name, c.bytes);
        std::string err;
        const fatal_result r = fatal_of([&] { read(name, err); });
        EXPECT_EQ(r.text, "Trouble reading POT file " + name + "\n");
        EXPECT_FALSE(r.on_stdout);
        EXPECT_EQ(err, "");
    }

    // Past gd's int sizes our decoder still reads the file.
    write_file(name, claiming(2, 1));
    // The file grows to 2147483648 bytes, one more than a 32-bit int can hold. The added bytes
    // read as zeros and lie after the GIF trailer.
    std::filesystem::resize_file(name, std::uintmax_t{1} << 31);
    height_grid g;
    testing::internal::CaptureStderr();
    ASSERT_EQ(read_pot(g, name), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "allocating 4 bytes for array\n");
    EXPECT_EQ(g.width, 1u);

    EXPECT_EQ(fatal_of([&] { read_pot(g, dir.file("missing.pot")); }).text,
              "Trouble opening POT file " + dir.file("missing.pot") + "\n");
    // On Linux a directory can be opened for reading and fails only when read, so the message says
    // reading, not opening, and carries the system's reason.
    EXPECT_EQ(fatal_of([&] { read_pot(g, dir.path().string()); }).text,
              "Trouble reading POT file " + dir.path().string() + ": Is a directory\n");
}

// A GIF stores its width and height in 16 bits. 32767 columns need 65534 pixels and fit, while
// 32768 would need 65536.
TEST_F(PotFiles, GridsPotCannotHoldAreRefusedWithoutFile) {
    const struct {
        std::uint32_t width, height;
        const char* size;
    } cases[] = {{0, 2, "0x2"}, {2, 0, "2x0"}, {32768, 1, "32768x1"}, {1, 65536, "1x65536"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const height_grid grid = make_grid(c.width, c.height, cell_fill::zeroed);
        const std::string name = dir.file("refused.pot");
        const fatal_result r = fatal_of([&] { write_pot(grid, name); });
        EXPECT_EQ(r.text, "Cannot write POT file " + name + ": a " + c.size +
                              " grid does not fit (1 to 32767 columns, 1 to 65535 rows)\n");
        // The size check has to come before the output is opened, or a refused grid would leave an
        // empty file behind.
        EXPECT_FALSE(file_exists(name));
    }
    // The largest accepted width and height are tried separately, which keeps both grids small.
    for (const auto& [w, h] : {std::pair{32767u, 1u}, std::pair{1u, 65535u}}) {
        const gd_picture p = write_and_decode(make_grid(w, h, cell_fill::zeroed));
        EXPECT_EQ(p.width, static_cast<int>(2 * w));
        EXPECT_EQ(p.height, static_cast<int>(h));
    }
}

// /dev/full opens normally and fails on writing, so its message differs from those of the other
// two names, which fail at opening.
TEST_F(PotFiles, OutputFailuresAreReported) {
    std::filesystem::create_directory(dir.file("taken"));
    const struct {
        std::string name, message;
    } cases[] = {
        {"/dev/full", "Error writing output file /dev/full: No space left on device\n"},
        {dir.file("none/x.pot"),
         "Trouble opening POT file " + dir.file("none/x.pot") + ": No such file or directory\n"},
        {dir.file("taken"), "Trouble opening POT file " + dir.file("taken") + ": Is a directory\n"},
    };
    const height_grid grid = grid_of(2, 1, {0.0f, 1.0f});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fatal_result r = fatal_of([&] { write_pot(grid, c.name); });
        EXPECT_EQ(r.text, c.message);
        EXPECT_FALSE(r.on_stdout);
    }
}

// Independent tools, run at test time.

TEST_F(PotFiles, GiftopnmShowsBothHalvesThroughPalette) {
    const std::string giftopnm = find_tool("giftopnm");
    if (giftopnm.empty()) GTEST_SKIP() << "netpbm not installed";
    const std::string name = dir.file("ours.pot");
    ASSERT_EQ(write_pot(grid_of(2, 1, {1.0f, 0.5f}), name), 0);
    const run_result r = run_program(giftopnm, {name}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Indices 255 127 | 255 255.
    EXPECT_EQ(r.out, "P6\n4 1\n255\n" + bytes_of({253, 255, 252, 125, 127, 124, 253, 255, 252, 253, 255, 252}));
}

// The file comes from gifbuild rather than write_pot, so an error shared by the project's writer
// and reader cannot hide here.
TEST_F(PotFiles, ReadsGifbuildRecipe) {
    const std::string gifbuild = find_tool("gifbuild");
    if (gifbuild.empty()) GTEST_SKIP() << "giflib tools not installed";
    const std::string name = dir.file("recipe.pot");
    write_file(name, "");
    const run_result r = run_program(gifbuild, {testdata("pot/byte-halves-3x2.txt")}, dir.path(), name);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string err;
    const height_grid g = read(name, err);
    EXPECT_EQ(err, "allocating 24 bytes for array\n");
    ASSERT_EQ(g.width, 3u);
    ASSERT_EQ(g.height, 2u);
    // The last value is 4660 / 65536, that is 0x1234 from the indices 18 and 52.
    const float expected[] = {0.9999847412109375f, 0.4999847412109375f, 0.2499847412109375f,
                              0.0f,                0.5039215087890625f, 0.07110595703125f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g.values[i], expected[i]) << i;
}

}  // namespace
