// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"

#include "parallel.h"
#include "test_support.h"
#include "octave.h"
#include "pgm.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Compares the bytes the PGM and Octave writers produce with expected output, by writing a grid
// into a scratch directory and reading the file back. Small grids are checked against literals
// covering truncation, wrapping, undefined samples and empty input. Larger grids are checked
// against text built cell by cell with snprintf, so splitting the work into pieces and threads
// must not change a character. The last test provokes failures and checks the exception's text
// instead.
const float below_one = std::nextafter(1.0f, 0.0f);

// Samples are multiplied by 255 and cut toward zero, so 0.5 gives 127.5 and then 127. The ASCII
// form keeps codes above 255 or below 0, while the binary form keeps the low byte: 1.5 gives 382,
// stored as 382 - 256 = 126.
TEST(PgmWriters, TruncateAndWrap) {
    scratch_dir dir;
    const height_grid g = grid_of(2, 2, {0.0f, 0.5f, 1.0f, 1.5f});
    write_pgm_ascii(g, dir.file("a.pgm"));
    write_pgm_binary(g, dir.file("b.pg8"));
    EXPECT_EQ(read_file(dir.file("a.pgm")), "P2\n2 2\n255\n0 127 \n255 382 \n");
    EXPECT_EQ(read_file(dir.file("b.pg8")), "P5\n2 2\n255\n" + bytes_of({0, 127, 255, 126}));

    // Edges of the same rule: below_one, the largest float under 1, must give 254 and not 255.
    // -0.25 gives -63.75, cut to -63 and stored as 193, and -0.003 becomes a plain 0 without a
    // minus sign.
    const height_grid h = grid_of(5, 1, {-0.25f, below_one, 256.0f / 255.0f, -0.5f, -0.003f});
    write_pgm_ascii(h, dir.file("c.pgm"));
    write_pgm_binary(h, dir.file("d.pg8"));
    EXPECT_EQ(read_file(dir.file("c.pgm")), "P2\n5 1\n255\n-63 254 256 -127 0 \n");
    EXPECT_EQ(read_file(dir.file("d.pg8")), "P5\n5 1\n255\n" + bytes_of({193, 254, 0, 129, 0}));
}

// Converting NaN or an out-of-range value to int is undefined in C++, so the expected text is
// literal here and not built with a cast. The binary bytes equal the low bytes of the ASCII codes:
// 2147483647 ends in 255, -2147483648 in 0.
TEST(PgmWriters, UndefinedSamplesGetFixedValues) {
    scratch_dir dir;
    const float inf = std::numeric_limits<float>::infinity();
    const height_grid g = grid_of(4, 1, {std::nanf(""), inf, -inf, FLT_MAX});
    write_pgm_ascii(g, dir.file("a.pgm"));
    write_pgm_binary(g, dir.file("b.pg8"));
    // NaN gives 0; the rest saturate at the integer type's limits.
    EXPECT_EQ(read_file(dir.file("a.pgm")), "P2\n4 1\n255\n0 2147483647 -2147483648 2147483647 \n");
    EXPECT_EQ(read_file(dir.file("b.pg8")), "P5\n4 1\n255\n" + bytes_of({0, 255, 0, 255}));
}

TEST(OctaveWriter, WritesValuesUnscaled) {
    scratch_dir dir;
    write_octave(grid_of(1, 1, {0.25f}), dir.file("a.oct"), "topo");
    EXPECT_EQ(read_file(dir.file("a.oct")),
              "# name: topo\n# type: matrix\n# rows: 1\n# columns: 1\n2.500000e-01 \n");
    // Three columns by two rows, stored row by row, so the first three values form the first line.
    // Negative zero must keep its sign.
    write_octave(grid_of(3, 2, {-1.5f, 1e-30f, 1234567.0f, 0.0f, 1.0f, -0.0f}), dir.file("b.oct"), "m");
    EXPECT_EQ(read_file(dir.file("b.oct")),
              "# name: m\n# type: matrix\n# rows: 2\n# columns: 3\n"
              "-1.500000e+00 1.000000e-30 1.234567e+06 \n0.000000e+00 1.000000e+00 -0.000000e+00 \n");
}

TEST(TextWriters, EmptyGridGivesHeadersOnly) {
    scratch_dir dir;
    const height_grid g;
    write_pgm_ascii(g, dir.file("a.pgm"));
    write_pgm_binary(g, dir.file("b.pg8"));
    write_octave(g, dir.file("c.oct"), "topo");
    EXPECT_EQ(read_file(dir.file("a.pgm")), "P2\n0 0\n255\n");
    EXPECT_EQ(read_file(dir.file("b.pg8")), "P5\n0 0\n255\n");
    EXPECT_EQ(read_file(dir.file("c.oct")), "# name: topo\n# type: matrix\n# rows: 0\n# columns: 0\n");
}

TEST(TextWriters, LargeGridMatchesPrintf) {
    // Crosses the output buffer's size several times.
    scratch_dir dir;
    height_grid g = make_grid(1000, 300);
    // The heights stay within 1.7 of zero, so the scaled codes stay within 433 and the cast to int
    // below is defined.
    for (std::size_t i = 0; i < g.values.size(); ++i)
        g.values[i] = static_cast<float>(std::sin(static_cast<double>(i)) * 1.7);
    write_pgm_ascii(g, dir.file("a.pgm"));
    write_octave(g, dir.file("a.oct"), "topo");
    std::string pgm = "P2\n1000 300\n255\n";
    std::string oct = "# name: topo\n# type: matrix\n# rows: 300\n# columns: 1000\n";
    char buf[64];
    for (std::uint32_t y = 0; y < g.height; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
            std::snprintf(buf, sizeof buf, "%d ", static_cast<int>(static_cast<double>(g.at(x, y)) * 255));
            pgm += buf;
            std::snprintf(buf, sizeof buf, "%e ", static_cast<double>(g.at(x, y)));
            oct += buf;
        }
        pgm += '\n';
        oct += '\n';
    }
    EXPECT_EQ(read_file(dir.file("a.pgm")), pgm);
    EXPECT_EQ(read_file(dir.file("a.oct")), oct);
}

// The text a whole-row writer gives, through printf.
std::string printf_pgm(const height_grid& g) {
    // Grids passed here need heights whose product with 255 fits an int, since the cast below has
    // no defined result otherwise.
    std::string s = "P2\n" + std::to_string(g.width) + " " + std::to_string(g.height) + "\n255\n";
    char buf[64];
    for (std::uint32_t y = 0; y < g.height; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
            std::snprintf(buf, sizeof buf, "%d ", static_cast<int>(static_cast<double>(g.at(x, y)) * 255));
            s += buf;
        }
        s += '\n';
    }
    return s;
}

std::string printf_octave(const height_grid& g) {
    std::string s = "# name: topo\n# type: matrix\n# rows: " + std::to_string(g.height) +
                    "\n# columns: " + std::to_string(g.width) + "\n";
    char buf[64];
    for (std::uint32_t y = 0; y < g.height; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
            std::snprintf(buf, sizeof buf, "%e ", static_cast<double>(g.at(x, y)));
            s += buf;
        }
        s += '\n';
    }
    return s;
}

TEST(TextWriters, RowsCutIntoPiecesMatchPrintf) {
    // Both writers format a grain of cells per piece: rows just under, at
    // and over one piece and two, alone and stacked, on one thread and all.
    const std::uint32_t piece = static_cast<std::uint32_t>(format_grain);
    scratch_dir dir;
    for (const unsigned cpus : {1u, 16u}) {
        cpu_limit limit(cpus);
        // A row of 2 * piece + 1 cells leaves a last piece of one cell. The expected text has one
        // newline per row, so a newline added at a piece's end would show.
        for (const std::uint32_t w : {piece - 1, piece, piece + 1, 2 * piece + 1}) {
            for (const std::uint32_t h : {1u, 3u}) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " cpus " + std::to_string(cpus));
                height_grid g = make_grid(w, h);
                for (std::size_t i = 0; i < g.values.size(); ++i)
                    g.values[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * 1.7);
                // The same two files are rewritten each round, and a three-row grid is followed by
                // a one-row grid, so a stale tail would cause a mismatch.
                write_pgm_ascii(g, dir.file("a.pgm"));
                write_octave(g, dir.file("a.oct"), "topo");
                EXPECT_EQ(read_file(dir.file("a.pgm")), printf_pgm(g));
                EXPECT_EQ(read_file(dir.file("a.oct")), printf_octave(g));
            }
        }
    }
}

TEST(TextWriters, P2SamplesOfEveryLengthMatchPrintf) {
    // Samples below 0, from 0 to 999 (copied from a table) and above, in a
    // grid of many pieces on one thread and several.
    scratch_dir dir;
    height_grid g = make_grid(1500, 1400);
    // The scaled codes swing between -1096 and 1096, which covers one to four digits with and
    // without a minus sign. Neighbours differ by about 12 at most, so lengths change gradually
    // along a row.
    for (std::size_t i = 0; i < g.values.size(); ++i)
        g.values[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.011) * 4.3);
    const std::string want = printf_pgm(g);
    for (const unsigned cpus : {1u, 3u, 16u}) {
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        cpu_limit limit(cpus);
        write_pgm_ascii(g, dir.file("a.pgm"));
        EXPECT_EQ(read_file(dir.file("a.pgm")), want);
    }
}

TEST(TextWriters, FailuresAreFatal) {
    scratch_dir dir;
    const height_grid g = grid_of(1, 1, {0.5f});
    using writer = void (*)(const height_grid&, const std::string&);
    const writer writers[] = {
        [](const height_grid& grid, const std::string& name) { write_pgm_ascii(grid, name); },
        [](const height_grid& grid, const std::string& name) { write_pgm_binary(grid, name); },
        [](const height_grid& grid, const std::string& name) { write_octave(grid, name, "topo"); },
    };
    // The first two names fail on opening: one lies in a directory that does not exist, the other
    // is itself a directory. The Linux device /dev/full can be opened but refuses data with a
    // no-space error, so it reaches the separate write message, which includes the file name.
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {dir.file("missing/x"), "Could not open output file : No such file or directory\n"},
        {dir.path().string(), "Could not open output file : Is a directory\n"},
        {"/dev/full", "Error writing output file /dev/full: No space left on device\n"},
    };
    for (const writer& w : writers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            try {
                w(g, c.name);
                ADD_FAILURE() << "no error";
            } catch (const fatal_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

}  // namespace
