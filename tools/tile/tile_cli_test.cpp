// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs the built valetile as a separate process in scratch directories and compares its exit
// status, both output streams and the files left behind with literal text. The tests start from
// the small picture that write_source makes, and the offsets and seam counts they expect follow
// from its 10 x 7 cells. Within a test the runs build on each other: check and stitch read the
// tiles an earlier cut wrote. The usage below repeats the program's own text, so the two must
// change together.
const std::string usage =
    "valetile: A Heightfield Tiler v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valetile cut <infile> <side> <pattern> [options] [-negate | -rescale | fmin [fmax]]\n"
    "       valetile stitch <pattern> <outfile> [-overlap N] [-start 0|1] [-yorigin top|bottom] [-partial] [-crop W H]\n"
    "       valetile check <pattern> [-overlap N] [-start 0|1] [-yorigin top|bottom] [-partial]\n"
    "  cut: side x side tiles named from pattern's {x} and {y}, eg: valetile cut w.pgm 1009 t_x{x}_y{y}.tga\n"
    "  Cut options: -overlap N (default 1)  -pad edge|V  -partial  -engine unreal|unity|hterrain|terrain3d\n"
    "               -start 0|1  -digits N  -yorigin top|bottom\n"
    "  Determines filetype based on extension; one scale for every tile.\n";

run_result tile(const scratch_dir& dir, const std::vector<std::string>& args) {
    return run_program(VALETILE_PATH, args, dir.path());
}

// Counts the entries at the top level; 1 means that nothing has joined the source.
std::size_t files_in(const scratch_dir& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

// A 10 x 7 P5 whose every cell differs from its neighbours.
void write_source(const scratch_dir& dir) {
    // The header takes 12 bytes: 3 for the magic line, 5 for the size and 4 for the maximum. The
    // offsets in the cut test count from there.
    std::string p5 = "P5\n10 7\n255\n";
    // Neighbours in a row differ by 37 and in a column by 370 mod 256 = 114, so a tile taken one
    // cell off shows up. The largest value is the last cell's, 69 x 37 mod 256 = 249, and 249 /
    // 255 is the 0.976471 that the runs print.
    for (int i = 0; i < 70; ++i) p5 += static_cast<char>((i * 37) % 256);
    write_file(dir.file("w.pg8"), p5);
}

TEST(TileCli, BadArgumentsPrintTheReasonAndUsage) {
    scratch_dir dir;
    write_source(dir);
    // The arguments and the reason printed before the usage. The first five rows lack arguments or
    // name no subcommand, and print the usage alone.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{}, ""},
        {{"split", "w.pg8"}, ""},
        {{"cut", "w.pg8", "4"}, ""},
        {{"stitch", "t{x}_{y}.tga"}, ""},
        {{"check"}, ""},
        {{"cut", "w.pg8", "four", "t{x}_{y}.tga"}, "Error: the side must be a whole number, not 'four'\n"},
        {{"cut", "w.pg8", "-4", "t{x}_{y}.tga"}, "Error: the side must be a whole number, not '-4'\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-overlap"}, "Error: -overlap needs a value\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-start", "2"}, "Error: -start takes 0 or 1, not '2'\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-yorigin", "left"}, "Error: -yorigin takes top or bottom, not 'left'\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-engine", "godot"},
         "Error: -engine takes unreal, unity, hterrain or terrain3d, not 'godot'\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-pad", "x"}, "Error: -pad takes edge or a height, not 'x'\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-pad", "edge", "-partial"},
         "Error: -pad and -partial exclude each other\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "0.1", "0.2", "0.3"}, "Error: unknown option '0.3'\n"},
        {{"stitch", "t{x}_{y}.tga", "o.tga", "-pad", "edge"}, "Error: unknown option '-pad'\n"},
        {{"stitch", "t{x}_{y}.tga", "o.tga", "-crop", "4"}, "Error: -crop needs a value\n"},
        {{"stitch", "t{x}_{y}.tga", "o.tga", "-crop", "x", "4"}, "Error: the crop's width must be a whole number, not 'x'\n"},
        {{"stitch", "t{x}_{y}.tga", "o.tga", "-crop", "4", "-1"},
         "Error: the crop's height must be a whole number, not '-1'\n"},
        {{"check", "t{x}_{y}.tga", "-crop", "4", "4"}, "Error: unknown option '-crop'\n"},
    };
    for (const auto& [args, why] : rows) {
        SCOPED_TRACE(args.empty() ? "none" : args[0] + " " + (args.size() > 1 ? args.back() : ""));
        const run_result r = tile(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, why + usage);
        // Still only w.pg8: the arguments are refused before the run begins.
        EXPECT_EQ(files_in(dir), 1u);
    }
}

TEST(TileCli, CutPrintsALinePerTileAndStitchGivesTheSourceBack) {
    scratch_dir dir;
    write_source(dir);
    // With overlap 1, tiles of 4 advance by 3 cells: 3 x 3 + 1 = 10 columns and 2 x 3 + 1 = 7
    // rows, so 3 x 2 tiles cover the source exactly.
    const run_result cut = tile(dir, {"cut", "w.pg8", "4", "t_x{x}_y{y}.pg8"});
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.err, "Warning: PG8 holds 8 bits a cell, which stair-steps an engine's terrain\n");
    EXPECT_EQ(cut.out,
              "w.pg8: [10 x 7] \n"
              "70 elements read.\n"
              "Input file had range 0.00000e+00 .. 9.76471e-01\n"
              "Cutting w.pg8 into 3 x 2 tiles of 4 x 4 cells, overlap 1\n"
              "t_x0_y0.pg8: [4 x 4] from column 0, row 0\n"
              "t_x1_y0.pg8: [4 x 4] from column 3, row 0\n"
              "t_x2_y0.pg8: [4 x 4] from column 6, row 0\n"
              "t_x0_y1.pg8: [4 x 4] from column 0, row 3\n"
              "t_x1_y1.pg8: [4 x 4] from column 3, row 3\n"
              "t_x2_y1.pg8: [4 x 4] from column 6, row 3\n");
    // Tile (1, 1) starts at column 3, row 3 of the source.
    const std::string source = read_file(dir.file("w.pg8"));
    const std::string t11 = read_file(dir.file("t_x1_y1.pg8"));
    // The tile's header is 11 bytes, one less than the source's, because "4 4" is shorter than "10
    // 7"; 16 cells follow.
    ASSERT_EQ(t11.size(), 11u + 16u);
    // Row y of the tile is row 3 + y of the source. For y = 0 the tile's bytes 11 to 14 must equal
    // the source's bytes 45 to 48, from 12 + 3 + 30.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(t11.substr(11 + 4 * y, 4), source.substr(12 + 3 + 10 * (3 + y), 4)) << y;

    // Each of the 2 rows of tiles has 2 upright seams and the rows meet along 3 more: 4 + 3 = 7.
    const run_result check = tile(dir, {"check", "t_x{x}_y{y}.pg8"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "Checked 3 x 2 tiles: 7 seams equal\n");
    EXPECT_EQ(check.err, "");

    const run_result stitch = tile(dir, {"stitch", "t_x{x}_y{y}.pg8", "back.pg8"});
    EXPECT_EQ(stitch.status, 0);
    EXPECT_EQ(stitch.err, "");
    EXPECT_EQ(stitch.out,
              "Stitching 3 x 2 tiles of 4 x 4 cells, overlap 1\nback.pg8: [10 x 7] \nWriting PGM binary...\n");
    // The whole file is compared, so the header must come back as well as the cells.
    EXPECT_EQ(read_file(dir.file("back.pg8")), source);
}

TEST(TileCli, APaddedCutSaysItsCropAndStitchTakesThePaddingAway) {
    scratch_dir dir;
    write_source(dir);
    // Tiles of 5 advance by 4: three reach 13 columns and two reach 9 rows, so the 10 x 7 source
    // is padded by 3 columns and 2 rows. R16 tiles do not draw the 8-bit warning that PG8 tiles
    // do.
    const run_result cut = tile(dir, {"cut", "w.pg8", "5", "t{x}_{y}.r16", "-pad", "edge"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.err, "");
    EXPECT_NE(cut.out.find("Input file had range 0.00000e+00 .. 9.76471e-01\n"
                           "Padding 10 x 7 cells to 13 x 9; valetile stitch -crop 10 7 takes the padding away\n"
                           "Cutting w.pg8 into 3 x 2 tiles of 5 x 5 cells, overlap 1\n"),
              std::string::npos)
        << cut.out;
    const run_result stitch = tile(dir, {"stitch", "t{x}_{y}.r16", "back.pg8", "-crop", "10", "7"});
    EXPECT_EQ(stitch.status, 0);
    EXPECT_EQ(stitch.err, "");
    EXPECT_EQ(stitch.out,
              "Stitching 3 x 2 tiles of 5 x 5 cells, overlap 1\nback.pg8: [10 x 7] \nWriting PGM binary...\n");
    // The 8-bit heights survive the trip through 16-bit tiles unchanged.
    EXPECT_EQ(read_file(dir.file("back.pg8")), read_file(dir.file("w.pg8")));
    // These runs use the tiles cut above, whose grid is 13 x 9: 14 is one column too many and 10
    // one row too many.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"0", "7"}, "Error: -crop takes sides of at least 1 cell, not 0 x 7\n"},
        {{"14", "9"}, "Error: a crop of 14 x 9 cells is larger than the stitched grid of 13 x 9\n"},
        {{"13", "10"}, "Error: a crop of 13 x 10 cells is larger than the stitched grid of 13 x 9\n"},
    };
    for (const auto& [sides, text] : refused) {
        SCOPED_TRACE(text);
        const run_result r = tile(dir, {"stitch", "t{x}_{y}.r16", "no.pg8", "-crop", sides[0], sides[1]});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, text);
        EXPECT_FALSE(file_exists(dir.file("no.pg8")));
    }
    // A grid that needs no padding says nothing of it.
    const run_result fits = tile(dir, {"cut", "w.pg8", "4", "f{x}_{y}.tga", "-pad", "edge"});
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.out.find("Padding"), std::string::npos) << fits.out;
}

TEST(TileCli, CheckFailsOnAnAlteredSeamAndStitchOnAMissingTile) {
    scratch_dir dir;
    write_source(dir);
    ASSERT_EQ(tile(dir, {"cut", "w.pg8", "4", "t{x}_{y}.pg8"}).status, 0);
    std::string t = read_file(dir.file("t1_1.pg8"));
    // Flipping one bit changes the cell whatever it held. Row 1 keeps clear of the corner: a cell
    // in row 0 would also lie on the seam with t1_0, and more than one seam would differ.
    t[11 + 4] = static_cast<char>(static_cast<unsigned char>(t[11 + 4]) ^ 0x40);  // column 0, row 1: seam with t0_1
    write_file(dir.file("t1_1.pg8"), t);
    const run_result check = tile(dir, {"check", "t{x}_{y}.pg8"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "Checked 3 x 2 tiles: 1 of 7 seams differ, 0 tiles of a wrong size\n");
    // Compares just the first 44 characters; the rest of the message is left open.
    EXPECT_EQ(check.err.substr(0, 44), "Error: the seam of t0_1.pg8 and t1_1.pg8 dif");
    // The altered tile is still there, yet both commands go on to report only the missing one, and
    // check does not get as far as its summary line.
    std::filesystem::remove(dir.file("t2_0.pg8"));
    for (const char* what : {"check", "stitch"}) {
        SCOPED_TRACE(what);
        std::vector<std::string> args{what, "t{x}_{y}.pg8"};
        // stitch needs an output name, check takes none.
        if (std::string(what) == "stitch") args.push_back("back.pg8");
        const run_result r = tile(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: the tile t2_0.pg8 is missing\n");
    }
    EXPECT_FALSE(file_exists(dir.file("back.pg8")));
}

TEST(TileCli, RefusalsNameTheNearestSizesAndWriteNothing) {
    scratch_dir dir;
    write_source(dir);
    // In the first row tiles of 5 advance by 4, so the nearest whole grids are 2 x 1 tiles, 9 x 5
    // cells, and 3 x 2 tiles, 13 x 9 cells. The row with missing.pg8 gets the pattern's message,
    // which shows that the pattern is examined before the source is opened.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"cut", "w.pg8", "5", "t{x}_{y}.tga"},
         "Error: 10 x 7 cells are not a whole number of tiles of 5 cells with overlap 1: crop to 9 x 5 or pad to "
         "13 x 9 (-pad edge or -pad V), or cut with -partial\n"},
        {{"cut", "w.pg8", "4", "t{x}.tga"}, "Error: the pattern t{x}.tga must hold both {x} and {y}\n"},
        {{"cut", "missing.pg8", "4", "t{y}.tga"}, "Error: the pattern t{y}.tga must hold both {x} and {y}\n"},
        {{"cut", "w.pg8", "1024", "t{x}_{y}.tga", "-engine", "unreal"},
         "Error: Unreal does not take tiles of 1024 cells; the nearest sides it takes are 1021 and 1055\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-engine", "terrain3d", "-overlap", "1"},
         "Error: Terrain3D's tiles share no cells; the overlap must be 0, not 1\n"},
        {{"cut", "w.pg8", "4", "t{x}_{y}.tga", "-negate", "-rescale"},
         "Error: negate, rescale and a band exclude each other\n"},
        {{"cut", "w.pg8", "4", "nodir/t{x}_{y}.tga"}, "Trouble opening TGA file nodir/t0_0.tga\n"},
    };
    for (const auto& [args, text] : rows) {
        SCOPED_TRACE(text);
        const run_result r = tile(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, text);
        // Even the last row, which fails on opening its first tile, leaves the source alone in the
        // directory.
        EXPECT_EQ(files_in(dir), 1u);
    }
}

TEST(TileCli, NamesAndTheEnginePresets) {
    scratch_dir dir;
    write_source(dir);
    // -yorigin bottom: the top row of tiles is the last y.
    const run_result r = tile(dir, {"cut", "w.pg8", "4", "t{x}_{y}.tga", "-yorigin", "bottom", "-start", "1", "-digits", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Counting starts at 1 with two digits, so x runs from 01 to 03 and y from 01 to 02. These
    // four names are the corners of the grid.
    for (const char* name : {"t01_02.tga", "t03_02.tga", "t01_01.tga", "t03_01.tga"})
        EXPECT_TRUE(file_exists(dir.file(name))) << name;
    // Six tiles and the source.
    EXPECT_EQ(files_in(dir), 7u);
    // Terrain3D: 8 x 4 into 4-tiles without overlap.
    scratch_dir flat;
    // The string holds exactly the 8 x 4 = 32 cells that the header announces.
    std::string p5 = "P5\n8 4\n255\n" + std::string(32, '\x10');
    write_file(flat.file("f.pg8"), p5);
    // No -overlap is given, so the preset's 0 replaces the usual 1 and two tiles of 4 make the 8
    // columns. The same engine with a typed overlap of 1 is refused in the test above.
    const run_result t3d = tile(flat, {"cut", "f.pg8", "4", "r{x}_{y}.tga", "-engine", "terrain3d"});
    EXPECT_EQ(t3d.status, 0) << t3d.err;
    EXPECT_NE(t3d.out.find("Cutting f.pg8 into 2 x 1 tiles of 4 x 4 cells, overlap 0\n"), std::string::npos) << t3d.out;
}

}  // namespace
