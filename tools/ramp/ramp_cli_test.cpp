// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs the built valeramp as a separate process in a scratch directory and compares its exit
// status, both output streams and the written files with exact text or bytes. The cases follow the
// order of run_ramp: argument count, extension, size, then either rows written as bytes or a float
// grid that is dumped when it has at most 8 columns. One test also runs valeshift, to get the same
// files by way of floats. The usage text is a second copy of the program's own, so the two have to
// change together.
const std::string usage =
    "valeramp: Heightfield Generator v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeramp <outfile> <meshsize> <slopefrac>\n"
    "  Generate a heightfield of type PGM|PG8|MAT|OCT|GIF|POT|TGA\n"
    "  Determines filetype based on extension, eg:  valeramp slope1.pot 128 0.1\n"
    "  meshsize is x,y dimension of array, slopefrac is fractional distance\n"
    "  from y=0 for slope to start. Slope is of the form y=x^2.\n";

// The program runs inside dir, so a plain name such as "s.pgm" in args is the file that
// dir.file("s.pgm") finds afterwards.
run_result ramp(const scratch_dir& dir, const std::vector<std::string>& args) {
    return run_program(VALERAMP_PATH, args, dir.path());
}

TEST(RampCli, TooFewArgumentsPrintUsage) {
    scratch_dir dir;
    // The first element spells out its type because the element type of the list cannot be deduced
    // from the nested braces after it.
    for (const auto& args : {std::vector<std::string>{}, {"a.pgm"}, {"a.pgm", "4"}}) {
        const run_result r = ramp(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// With side 4 and slopefrac 0.5 the rows lie at 0, 0.25, 0.5 and 0.75. Row 1 gives (1 - 0.25 /
// 0.5)^2 = 0.25, row 2 sits exactly on the limit and gives 0, and row 3 is past it. The fourth
// argument is accepted and unused.
TEST(RampCli, SmallSlopeIsDumpedAndWritten) {
    scratch_dir dir;
    const run_result r = ramp(dir, {"s.pgm", "4", "0.5", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Heightfield array: 4x4\n"
              "0: 1.00 1.00 1.00 1.00\n1: 0.25 0.25 0.25 0.25\n"
              "2: 0.00 0.00 0.00 0.00\n3: 0.00 0.00 0.00 0.00\n"
              "Writing PGM ascii...\n");
    // 0.25 * 255 is 63.75 and is written as 63: the fraction is cut off, not rounded.
    EXPECT_EQ(read_file(dir.file("s.pgm")),
              "P2\n4 4\n255\n255 255 255 255 \n63 63 63 63 \n0 0 0 0 \n0 0 0 0 \n");
}

// The size is truncated, so "4.9" makes 4 rows, and a negative slopefrac puts even row 0 past the
// slope, so the grid is flat. "-0" compares equal to 0 and takes the same branch. "  5e-1junk" is
// read as 0.5: leading blanks and trailing text do not count.
TEST(RampCli, SlopeProfiles) {
    const struct {
        const char* mesh;
        const char* frac;
        const char* rows;  // first column of each row, as Octave text
    } cases[] = {
        {"4", "1", "1.000000e+00 5.625000e-01 2.500000e-01 6.250000e-02 "},
        {"4.9", "-0.5", "0.000000e+00 0.000000e+00 0.000000e+00 0.000000e+00 "},
        // slopefrac 0: the top row still holds the top of the slope.
        {"3", "0", "1.000000e+00 0.000000e+00 0.000000e+00 "},
        {"3", "-0", "1.000000e+00 0.000000e+00 0.000000e+00 "},
        {"2", "  5e-1junk", "1.000000e+00 0.000000e+00 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mesh) + " " + c.frac);
        scratch_dir dir;
        const run_result r = ramp(dir, {"s.oct", c.mesh, c.frac});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = read_file(dir.file("s.oct"));
        // Gather column 0 of every data line.
        std::string firsts;
        std::size_t pos = 0;
        // Skips the four header lines; each find stops at a newline and the + 1 moves to the start
        // of the next line.
        for (int header = 0; header < 4; ++header) pos = text.find('\n', pos) + 1;
        // The last data line ends in a newline too, so pos then equals text.size() and the loop
        // ends.
        while (pos < text.size()) {
            const std::size_t blank = text.find(' ', pos);
            // The blank is kept as the separator, which is why each expected string ends in one.
            firsts += text.substr(pos, blank - pos + 1);
            pos = text.find('\n', pos) + 1;
        }
        EXPECT_EQ(firsts, c.rows);
    }
}

// The integer formats are written a row's bytes at a time; Matlab holds
// the float grid exactly, and valeshift writes it through floats, so the
// two ways must give the same files.
TEST(RampCli, RowsWrittenAsBytesMatchTheFloatGrid) {
    // Side 9 is the smallest that takes the path of row bytes. A slopefrac of 2.5 never lets the
    // slope reach 0 inside the grid, and 0 leaves the top row alone above 0.
    scratch_dir dir;
    for (const char* mesh : {"9", "100", "1000"}) {
        for (const char* frac : {"0.3", "1", "0", "2.5"}) {
            // One Matlab file serves all six extensions below, so it has to be rewritten whenever
            // the size or the fraction changes.
            ASSERT_EQ(ramp(dir, {"floats.mat", mesh, frac}).status, 0);
            for (const char* ext : {".pgm", ".pg8", ".tga", ".gif", ".pot", ".r16"}) {
                SCOPED_TRACE(std::string(mesh) + " " + frac + " " + ext);
                const run_result direct = ramp(dir, {std::string("rows") + ext, mesh, frac});
                ASSERT_EQ(direct.status, 0) << direct.err;
                EXPECT_EQ(direct.out, std::string("Writing ") +
                                          (std::string(ext) == ".pgm"   ? "PGM ascii"
                                           : std::string(ext) == ".pg8" ? "PGM binary"
                                           : std::string(ext) == ".tga" ? "TGA file"
                                           : std::string(ext) == ".gif" ? "GIF file"
                                           : std::string(ext) == ".r16" ? "R16 file"
                                                                        : "POT file") +
                                          "...\n");
                const run_result via = run_program(VALESHIFT_PATH, {"floats.mat", std::string("via") + ext}, dir.path());
                ASSERT_EQ(via.status, 0) << via.err;
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files on a
                // mismatch, and a 1000 x 1000 raster is long.
                EXPECT_TRUE(read_file(dir.file(std::string("rows") + ext)) == read_file(dir.file(std::string("via") + ext)));
            }
        }
    }
}

TEST(RampCli, UsageExampleHasThirteenSlopeRows) {
    scratch_dir dir;
    const run_result r = ramp(dir, {"s.pg8", "128.9", "0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Writing PGM binary...\n");
    const std::string bytes = read_file(dir.file("s.pg8"));
    const std::string header = "P5\n128 128\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 128 * 128);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    auto row = [&](int y) { return bytes.substr(header.size() + 128 * static_cast<std::size_t>(y), 128); };
    EXPECT_EQ(row(0), std::string(128, '\xff'));
    EXPECT_EQ(row(1), std::string(128, static_cast<char>(216)));   // 0.84765625 * 255
    EXPECT_EQ(row(11), std::string(128, static_cast<char>(5)));    // 0.019775390625 * 255
    EXPECT_EQ(row(12), std::string(128, '\0'));                     // 0.00390625 * 255 truncates
    EXPECT_EQ(row(127), std::string(128, '\0'));

    // Row 12 became 0 as a byte but is still on the slope, so the float output has to show it. The
    // newline in the searched text ties the match to the start of a row.
    const run_result oct = ramp(dir, {"s.oct", "128", "0.1"});
    EXPECT_NE(read_file(dir.file("s.oct")).find("\n3.906250e-03 "), std::string::npos);
}

TEST(RampCli, DumpOnlyUpToEightColumns) {
    scratch_dir dir;
    const run_result eight = ramp(dir, {"s.pgm", "8", "1"});
    // A search backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(eight.out.rfind("Heightfield array: 8x8\n", 0), 0u);
    const run_result nine = ramp(dir, {"s.pgm", "9", "1"});
    EXPECT_EQ(nine.out, "Writing PGM ascii...\n");
    // "abc" is read as 0, which is in range: the run succeeds with a 0x0 grid and a file that
    // holds just the header.
    const run_result empty = ramp(dir, {"e.pgm", "abc", "1"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "Heightfield array: 0x0\nWriting PGM ascii...\n");
    EXPECT_EQ(read_file(dir.file("e.pgm")), "P2\n0 0\n255\n");
}

// run_ramp checks the size as a double before converting it, so 1e30 is refused by the range check
// and never reaches the integer conversion.
TEST(RampCli, RefusedRunsWriteNothing) {
    const struct {
        std::vector<std::string> args;
        const char* out;
        const char* err;
    } cases[] = {
        {{"SLOPE.PGM", "4", "1"}, "", "Error: SLOPE.PGM has a missing or unknown file extension\n"},
        {{"slope", "4", "1"}, "", "Error: slope has a missing or unknown file extension\n"},
        // The extension is examined before the size.
        {{"slope", "-5", "1"}, "", "Error: slope has a missing or unknown file extension\n"},
        {{"s.pgm", "-1", "1"}, "", "Error: meshsize -1 is outside the range 0 to 65535\n"},
        {{"s.pgm", "65536", "1"}, "", "Error: meshsize 65536 is outside the range 0 to 65535\n"},
        {{"s.pgm", "1e30", "1"}, "", "Error: meshsize 1e30 is outside the range 0 to 65535\n"},
        // PNG holds no grid without cells: the dump and the line appear.
        {{"s.png", "0", "1"}, "Heightfield array: 0x0\nWriting PNG file...\n",
         "Cannot write PNG file s.png: a 0x0 grid does not fit (each side must be 1 to 2147483647)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // A new directory for each case, so that the check for emptiness speaks of this run alone.
        scratch_dir dir;
        const run_result r = ramp(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(RampCli, WriteFailuresGiveStatusOne) {
    scratch_dir dir;
    // Opening /dev/full succeeds and writing to it fails, so these two names reach the errors of
    // writing, while the directory below fails at opening.
    std::filesystem::create_symlink("/dev/full", dir.path() / "full.pgm");
    std::filesystem::create_symlink("/dev/full", dir.path() / "full.mat");
    std::filesystem::create_directory(dir.path() / "taken.oct");
    const struct {
        const char* name;
        const char* progress;
        const char* err;
    } cases[] = {
        {"missing/s.pgm", "Writing PGM ascii...\n", "Could not open output file : No such file or directory\n"},
        {"taken.oct", "Writing Octave file...\n", "Could not open output file : Is a directory\n"},
        {"full.pgm", "Writing PGM ascii...\n", "Error writing output file full.pgm: No space left on device\n"},
        {"full.mat", "Writing Matlab file...\n", "Error writing file.\n: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Side 16 is above the dump's limit of 8, so the progress line is all that standard output
        // holds.
        const run_result r = ramp(dir, {c.name, "16", "0.5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.progress);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(RampCli, FullStandardOutputIsReported) {
    scratch_dir dir;
    // The ramp itself is valid; the status becomes 1 because its dump and progress line cannot be
    // delivered.
    const run_result r = run_program(VALERAMP_PATH, {"s.pgm", "4", "1"}, dir.path(), "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error writing standard output: No space left on device\n");
}

}  // namespace
