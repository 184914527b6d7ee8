// SPDX-License-Identifier: MIT
#include "tiles.h"

#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace hf = heightfield;

// Each row fixes a length, a side and an overlap with the answers they must give. Take 11 cells,
// side 4, overlap 1: the stride is 3, so whole tiles end at 4, 7, 10 and 13. The length does not
// fit, the crop is 10, the pad is 13, three whole tiles go in, and a fourth, starting at cell 9,
// keeps the 2 cells left.
TEST(TileAxis, CountsStridesAndTheNearestSizes) {
    struct row {
        std::uint64_t length;
        std::uint32_t side, overlap;
        bool fits;
        std::uint64_t crop, pad, exact, partial;
        std::uint32_t last;  // the last tile's extent under -partial
    };
    const row rows[] = {
        // overlap 1: stride 3; 10 = 3 x 3 + 1
        {10, 4, 1, true, 10, 10, 3, 3, 4},
        {11, 4, 1, false, 10, 13, 3, 4, 2},
        {12, 4, 1, false, 10, 13, 3, 4, 3},
        {9, 4, 1, false, 7, 10, 2, 3, 3},
        // overlap 0: tiles side by side
        {8, 4, 0, true, 8, 8, 2, 2, 4},
        {9, 4, 0, false, 8, 12, 2, 3, 1},
        // overlap 2: stride 2
        {8, 4, 2, true, 8, 8, 3, 3, 4},
        {9, 4, 2, false, 8, 10, 3, 4, 3},
        // exactly one tile, and less than one
        {4, 4, 1, true, 4, 4, 1, 1, 4},
        {3, 4, 1, false, 0, 4, 0, 1, 3},
        {1, 4, 1, false, 0, 4, 0, 1, 1},
        // 1 x 1 tiles
        {1, 1, 0, true, 1, 1, 1, 1, 1},
        {5, 1, 0, true, 5, 5, 5, 5, 1},
        // a side of 2 with overlap 1: stride 1, every length fits
        {2, 2, 1, true, 2, 2, 1, 1, 2},
        {5, 2, 1, true, 5, 5, 4, 4, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " side " + std::to_string(r.side) + " overlap " +
                     std::to_string(r.overlap));
        // The axis depends on side and overlap alone; the length goes in with each call, so one
        // `tile_axis` can serve both sides of a grid.
        const tile_axis a = make_axis(r.side, r.overlap);
        EXPECT_EQ(a.fits(r.length), r.fits);
        EXPECT_EQ(a.crop(r.length), r.crop);
        EXPECT_EQ(a.pad(r.length), r.pad);
        // Without partial tiles the count is that of the cropped length: 9 cells with side 4 and
        // overlap 1 give 2 tiles, which cover 7 cells and leave 2 over.
        EXPECT_EQ(a.count(r.length, false), r.exact);
        EXPECT_EQ(a.count(r.length, true), r.partial);
        // `extent` takes a zero-based index, so the last tile is the partial count less one. For 9
        // cells, side 4, overlap 1, that is tile 2, which starts at cell 6 and has 3 cells.
        EXPECT_EQ(a.extent(r.length, r.partial - 1), r.last);
        // The sizes offered fit, and no tile under -partial is only overlap.
        if (r.crop) {
            EXPECT_TRUE(a.fits(r.crop));
        }
        // The pad needs no guard like the crop's: a length below one tile still pads up to one
        // whole tile, as 3 pads to 4, while its crop is 0 and stands for no tile.
        EXPECT_TRUE(a.fits(r.pad));
        // A tile as short as the overlap would repeat its neighbour and add nothing. With side 4
        // and overlap 2, 8 cells stop at 3 tiles, because a fourth would start at 6 and hold just
        // the 2 shared cells. A length no longer than the overlap still gets one tile, so there
        // the bound drops to 0.
        EXPECT_GT(r.last, r.length > r.overlap ? r.overlap : 0u);
    }
}

// The stride is an unsigned difference, so the check has to come before it is used: 4 - 4 gives a
// step of 0, which never advances, and 4 - 5 wraps round to 4294967295. The rows take both cases,
// and the smallest sides too.
TEST(TileAxis, RefusesASideWithoutStride) {
    for (const auto& [side, overlap] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 1}, {4, 4}, {4, 5}}) {
        SCOPED_TRACE(std::to_string(side) + " " + std::to_string(overlap));
        try {
            make_axis(side, overlap);
            // Reached when `make_axis` returns. It records the failure without leaving the loop,
            // so the remaining pairs are still tried.
            ADD_FAILURE() << "no refusal";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: a side of " + std::to_string(side) + " with an overlap of " +
                                                 std::to_string(overlap) +
                                                 " leaves no stride; the side must be above the overlap\n");
        }
    }
}

// Turns a refusal into its text and an acceptance into "", so that accepted and refused sides can
// both be tested by comparing strings. An exception of another type passes through and fails the
// calling test.
std::string engine_refusal(hf::tile_engine engine, std::uint32_t side) {
    try {
        check_engine_side(engine, side);
    } catch (const fatal_error& e) {
        return e.what();
    }
    return "";
}

// First come sides that each engine accepts, then sides it refuses with the full message. The
// refusals probe the ends of each list as well as its gaps, because the wording depends on whether
// a neighbour exists on both sides.
TEST(EngineSides, TakeTheEnginesSizesAndNameTheNearestOthers) {
    using enum hf::tile_engine;
    for (const std::uint32_t side : {505u, 1009u, 1017u, 2017u, 4033u, 8129u, 8161u, 8u * 7 + 1, 64u})
        EXPECT_EQ(engine_refusal(unreal, side), "") << side;
    // Unity's accepted sides here are powers of two plus one. The refusals of 17 and 8193 further
    // down pin the ends of its list at 33 and 4097.
    for (const std::uint32_t side : {33u, 65u, 513u, 1025u, 4097u}) EXPECT_EQ(engine_refusal(unity, side), "") << side;
    for (const std::uint32_t side : {3u, 257u, 1025u, 16385u}) EXPECT_EQ(engine_refusal(hterrain, side), "") << side;
    for (const std::uint32_t side : {1u, 2u, 1024u, 65536u}) EXPECT_EQ(engine_refusal(terrain3d, side), "") << side;
    struct refused {
        hf::tile_engine engine;
        std::uint32_t side;
        const char* text;
    };
    // A side inside the list names the neighbour below and then the one above, as 1024 gives 513
    // and 1025 for Unity. Below the smallest or above the largest there is one neighbour to name:
    // 7 gives 8 and 16322 gives 16321 for Unreal.
    const refused rows[] = {
        {unreal, 1024, "Error: Unreal does not take tiles of 1024 cells; the nearest sides it takes are 1021 and 1055\n"},
        {unreal, 7, "Error: Unreal does not take tiles of 7 cells; the nearest sides it takes are 8\n"},
        {unreal, 16322, "Error: Unreal does not take tiles of 16322 cells; the nearest sides it takes are 16321\n"},
        {unity, 17, "Error: Unity does not take tiles of 17 cells; the nearest sides it takes are 33\n"},
        {unity, 1024, "Error: Unity does not take tiles of 1024 cells; the nearest sides it takes are 513 and 1025\n"},
        {unity, 8193, "Error: Unity does not take tiles of 8193 cells; the nearest sides it takes are 4097\n"},
        {hterrain, 512, "Error: HTerrain does not take tiles of 512 cells; the nearest sides it takes are 257 and 513\n"},
        {terrain3d, 1025,
         "Error: Terrain3D does not take tiles of 1025 cells; the nearest sides it takes are 1024 and 2048\n"},
        {terrain3d, 0, "Error: Terrain3D does not take tiles of 0 cells; the nearest sides it takes are 1\n"},
    };
    for (const refused& r : rows) {
        SCOPED_TRACE(r.side);
        EXPECT_EQ(engine_refusal(r.engine, r.side), r.text);
    }
}

// Covers both directions of a pattern: indices to a path with `name`, and a file name back to
// numbers with `match`. The stitching and checking runs depend on the two agreeing.
TEST(TilePattern, NamesAndFindsTheIndices) {
    const tile_pattern p("out/t_x{x}_y{y}.tga");
    EXPECT_EQ(p.directory(), "out/");
    EXPECT_EQ(p.name(3, 12, {}), "out/t_x3_y12.tga");
    // `start` is added to both indices before they are written, and `digits` is a least width
    // filled with zeros: 3 + 1 becomes 004 and 12 + 1 becomes 013.
    EXPECT_EQ(p.name(3, 12, {.start = 1, .digits = 3}), "out/t_x004_y013.tga");
    // A number wider than `digits` is written whole. Cutting 123 down to two digits would give
    // different tiles the same name.
    EXPECT_EQ(p.name(123, 0, {.digits = 2}), "out/t_x123_y00.tga");
    // `match` takes the name without its directory and returns the numbers as they are written.
    // Zeros in front are dropped, but `start` is not taken off: the tile (3, 12) comes back as (4,
    // 13), and the caller has to undo the offset.
    EXPECT_EQ(p.match("t_x004_y013.tga"), (std::pair<std::uint64_t, std::uint64_t>{4, 13}));
    // The whole name has to match. In turn these lack digits for a token, run on past the end,
    // have another extension, hold a letter where a number belongs, and stop before the extension.
    for (const char* other : {"t_x_y1.tga", "t_x1_y1.tgaa", "t_x1_y1.pgm", "t_xa_y1.tga", "t_x1_y1"})
        EXPECT_EQ(p.match(other), std::nullopt) << other;
    // y before x, tokens side by side, a literal starting with a digit.
    EXPECT_EQ(tile_pattern("{y}-{x}.pgm").match("7-2.pgm"), (std::pair<std::uint64_t, std::uint64_t>{2, 7}));
    // The 0 between the tokens is itself a digit, so a token that kept every digit it could reach
    // would swallow 1203 and leave nothing for the rest. The match has to give digits back until x
    // is 12, the literal is 0 and y is 3.
    EXPECT_EQ(tile_pattern("{x}0{y}.pgm").match("1203.pgm"), (std::pair<std::uint64_t, std::uint64_t>{12, 3}));
    // A token twice must hold one value.
    EXPECT_EQ(tile_pattern("{x}_{y}_{x}.pgm").match("1_2_1.pgm"), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    // The first {x} reads 1 and the second reads 3, so the name belongs to no single tile and is
    // passed over; it is no error.
    EXPECT_EQ(tile_pattern("{x}_{y}_{x}.pgm").match("1_2_3.pgm"), std::nullopt);
}

// The constructor does the refusing, so a `tile_pattern` that exists has both tokens in its file
// name. In the last row the file name alone would be enough, yet the {y} in the directory still
// refuses it: `directory()` returns one fixed directory to look in, which a token there would make
// many.
TEST(TilePattern, RefusesAPatternWithoutBothTokensOrWithOneInItsDirectory) {
    const std::pair<const char*, const char*> rows[] = {
        {"t.tga", "Error: the pattern t.tga must hold both {x} and {y}\n"},
        {"t{x}.tga", "Error: the pattern t{x}.tga must hold both {x} and {y}\n"},
        {"t{y}.tga", "Error: the pattern t{y}.tga must hold both {x} and {y}\n"},
        {"{x}/t{y}.tga", "Error: the pattern {x}/t{y}.tga must keep {x} and {y} in the file's name, not its directory\n"},
        {"d{y}/t{x}{y}.tga",
         "Error: the pattern d{y}/t{x}{y}.tga must keep {x} and {y} in the file's name, not its directory\n"},
    };
    for (const auto& [pattern, text] : rows) {
        SCOPED_TRACE(pattern);
        try {
            tile_pattern p(pattern);
            ADD_FAILURE() << "no refusal";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
            // The kind is tested apart from the text, since a caller can tell a usage error from
            // other failures by it without reading the message.
            EXPECT_EQ(e.kind, hf::error_kind::usage);
        }
    }
}

// A w x h grid whose cell (x, y) holds a value of its own.
height_grid marked(std::uint32_t w, std::uint32_t h) {
    height_grid g = hf::make_grid(w, h);
    // Row y adds 100 per step, so values stay distinct while the grid is at most 100 cells wide:
    // cell (3, 2) holds 203 / 65535. Dividing by 65535 puts each height on a 16-bit step, which
    // keeps neighbours apart in formats with 16-bit samples.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) g.at(x, y) = static_cast<float>(x + 100 * y) / 65535.0f;
    return g;
}

// Reads heights through the library. The unqualified or `::read_file` calls in these tests return
// a file's raw bytes as a string instead, for comparisons byte by byte.
height_grid read_back(const std::string& path) { return hf::read_file(path); }

// Stricter than ==, which takes 0.0 and -0.0 as equal and a NaN as unequal to itself. Tiles are
// meant to carry cells over unchanged, so their bits are compared.
bool bits_equal(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs two source formats against two output formats for each shape. The whole grid is first
// brought into the tiles' format as a reference, then each tile is compared with the part of it
// that its record says it covers.
TEST(TileCut, TilesAreTheGridsCellsFromTheirStarts) {
    // 16-bit Targa (sample path) and Matlab (float path) sources, one
    // shape per overlap, each a whole number of tiles.
    struct row {
        std::uint32_t w, h, side, overlap;
        std::uint32_t nx, ny;
    };
    // The tile counts follow from (length - overlap) / stride. For 10 x 7 with side 4 and overlap
    // 1 that is 9 / 3 = 3 across and 6 / 3 = 2 down; for 8 x 6 with overlap 2 it is 6 / 2 = 3 and
    // 4 / 2 = 2.
    const row rows[] = {{10, 7, 4, 1, 3, 2}, {8, 4, 4, 0, 2, 1}, {8, 6, 4, 2, 3, 2}, {4, 4, 4, 1, 1, 1},
                        {1, 1, 1, 0, 1, 1},  {10, 4, 4, 1, 3, 1}, {4, 10, 4, 1, 1, 3}};
    for (const char* source : {"src.tga", "src.mat"})
        for (const char* output : {"t{x}_{y}.tga", "t{x}_{y}.mat"})
            for (const row& r : rows) {
                SCOPED_TRACE(std::string(source) + " -> " + output + " " + std::to_string(r.w) + "x" +
                             std::to_string(r.h) + " side " + std::to_string(r.side) + " overlap " +
                             std::to_string(r.overlap));
                scratch_dir dir;
                const height_grid grid = marked(r.w, r.h);
                hf::write_file(dir.file(source), grid);
                // A tile in the source's format holds its cells; in another, what a
                // conversion of the whole makes of them.
                const std::string ext = std::string(output).substr(std::string(output).size() - 4);
                if (std::string(source).ends_with(ext)) {
                    // A plain copy keeps a conversion out of the reference, so any change of a
                    // cell on a cut within one format shows up.
                    std::filesystem::copy_file(dir.file(source), dir.file("whole" + ext));
                } else {
                    hf::convert(dir.file(source), dir.file("whole" + ext));
                }
                const height_grid src = read_back(dir.file("whole" + ext));
                const auto tiles =
                    hf::cut(dir.file(source), r.side, dir.file(output), {.overlap = r.overlap});
                // The tile count must hold before the loop, which works out each expected position
                // from the index i and nx.
                ASSERT_EQ(tiles.size(), std::size_t{r.nx} * r.ny);
                const std::uint32_t stride = r.side - r.overlap;
                // Records come row by row from the top left, with x running fastest. With nx = 3,
                // record 4 is tile (1, 1), and with side 4 and overlap 1 it starts at column 3,
                // row 3.
                for (std::size_t i = 0; i < tiles.size(); ++i) {
                    const hf::tile_record& t = tiles[i];
                    EXPECT_EQ(t.x, i % r.nx);
                    EXPECT_EQ(t.y, i / r.nx);
                    EXPECT_EQ(t.first_column, t.x * stride);
                    EXPECT_EQ(t.first_row, t.y * stride);
                    const height_grid g = read_back(t.path);
                    // The sizes are asserted before the cells are read: the loops below run over
                    // the tile's own width and height, so a tile that came out too small would
                    // otherwise pass with fewer comparisons.
                    ASSERT_EQ(g.width, r.side);
                    ASSERT_EQ(g.height, r.side);
                    for (std::uint32_t y = 0; y < g.height; ++y)
                        for (std::uint32_t x = 0; x < g.width; ++x)
                            ASSERT_TRUE(bits_equal(g.at(x, y), src.at(t.first_column + x, t.first_row + y)))
                                << t.path << " " << x << "," << y;
                }
            }
}

// With side 4 and the default overlap of 1, 61 cells make (61 - 1) / 3 = 20 tiles each way, 400 in
// all. That many small files would show a tile written from another one's cells, or a line printed
// in the order in which the threads finish.
TEST(TileCut, ManySmallTilesWrittenAtOnceAreEachTheirOwnCellsInOrder) {
    // 20 x 20 tiles, several at once on the threads; the lines in the
    // tiles' order.
    for (const auto& [source, output] : {std::pair{"src.tga", "t{x}_{y}.tga"}, {"src.tga", "t{x}_{y}.pgm"},
                                         {"src.mat", "t{x}_{y}.mat"}}) {
        SCOPED_TRACE(std::string(source) + " -> " + output);
        scratch_dir dir;
        hf::write_file(dir.file(source), marked(61, 61));
        // A tile in the source's format holds its cells, else a conversion's.
        const std::string whole_name = std::string("whole") + (output + 8);
        // `output + 8` skips the eight characters of "t{x}_{y}" and `substr(3)` skips "src", so
        // both leave the extension with its dot.
        if (std::string(source).substr(3) == output + 8)
            std::filesystem::copy_file(dir.file(source), dir.file(whole_name));
        else
            hf::convert(dir.file(source), dir.file(whole_name));
        const height_grid whole = read_back(dir.file(whole_name));
        recording_sink sink;
        const auto tiles = hf::cut(dir.file(source), 4, dir.file(output), {}, &sink);
        ASSERT_EQ(tiles.size(), 400u);
        // The expected lines are built from the records in their returned order, so comparing them
        // ties the order of the messages to the order of the records.
        std::string lines;
        for (const auto& t : tiles) {
            lines += t.path + ": [4 x 4] from column " + std::to_string(t.first_column) + ", row " +
                     std::to_string(t.first_row) + "\n";
            const height_grid g = read_back(t.path);
            ASSERT_EQ(g.width, 4u);
            for (std::uint32_t y = 0; y < 4; ++y)
                for (std::uint32_t x = 0; x < 4; ++x)
                    ASSERT_EQ(g.at(x, y), whole.at(t.first_column + x, t.first_row + y)) << t.path;
        }
        // Only the end of the output is compared, because the run prints other lines about the
        // input before the tiles' own.
        EXPECT_TRUE(sink.out_text.ends_with(lines));
    }
}

// 7 x 7 cells with side 4 and overlap 1 give 2 x 2 tiles. In the records' order g[0] and g[1] are
// the upper pair and g[2] and g[3] the lower pair, which the indices below rely on.
TEST(TileCut, NeighboursShareTheirEdgesAndFourTilesTheirCorner) {
    scratch_dir dir;
    hf::write_file(dir.file("src.tga"), marked(7, 7));
    const auto tiles = hf::cut(dir.file("src.tga"), 4, dir.file("t{x}_{y}.tga"));
    ASSERT_EQ(tiles.size(), 4u);
    std::vector<height_grid> g;
    for (const auto& t : tiles) g.push_back(read_back(t.path));
    for (std::uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(g[0].at(3, k), g[1].at(0, k));  // last column = right neighbour's first
        EXPECT_EQ(g[2].at(3, k), g[3].at(0, k));
        EXPECT_EQ(g[0].at(k, 3), g[2].at(k, 0));  // last row = lower neighbour's first
        EXPECT_EQ(g[1].at(k, 3), g[3].at(k, 0));
    }
    // Column 3 and row 3 are shared, so the grid's cell (3, 3) lies in all four tiles, at a
    // different corner of each: bottom right in the first, top left in the last.
    const float corner = read_back(dir.file("src.tga")).at(3, 3);
    for (const auto& [tile, x, y] : {std::tuple{0, 3, 3}, {1, 0, 3}, {2, 3, 0}, {3, 0, 0}})
        EXPECT_EQ(g[tile].at(x, y), corner) << tile;
}

// The danger is a scale worked out per tile. A rescale depends on the lowest and highest height,
// and a tile seldom holds both, so scaling tiles one by one would make neighbours disagree along
// their shared cells.
TEST(TileCut, OneScaleForEveryTile) {
    // A tile's cells are the cells of the whole grid converted at once,
    // on the sample path (P5 in, Targa out), the float path (Matlab in)
    // and the float path that a fill height takes.
    const hf::convert_options transforms[] = {{.negate = true}, {.rescale = true}, {.band = hf::threshold_band{0.2, 0.6}}};
    for (const char* source : {"src.pg8", "src.mat"})
        for (const bool filled : {false, true})
            for (const hf::convert_options& c : transforms) {
                SCOPED_TRACE(std::string(source) + (filled ? " filled" : "") + (c.negate ? " negate" : "") +
                             (c.rescale ? " rescale" : "") + (c.band ? " band" : ""));
                scratch_dir dir;
                height_grid grid = hf::make_grid(10, 7);
                // The samples run from 20 to 219 of 255 without a repeat over the 70 cells. That
                // leaves room at both ends, so a rescale really changes the heights, and each
                // value is an exact 8-bit step.
                for (std::uint32_t i = 0; i < grid.values.size(); ++i)
                    grid.values[i] = static_cast<float>((i * 37) % 200 + 20) / 255.0f;
                hf::write_file(dir.file(source), grid);
                hf::convert(dir.file(source), dir.file("whole.tga"), c);
                const height_grid whole = read_back(dir.file("whole.tga"));
                hf::cut_options options{.convert = c};
                // 10 x 7 already fits side 4 with overlap 1, so no cell is filled and the tile
                // count stays 6. The option is there to choose the path taken, and the result must
                // still equal the plain conversion.
                if (filled) {
                    options.fit = hf::tile_fit::value;
                    options.pad_value = 0.5f;
                }
                recording_sink sink;
                const auto tiles = hf::cut(dir.file(source), 4, dir.file("t{x}_{y}.tga"), options, &sink);
                ASSERT_EQ(tiles.size(), 6u);
                // The line about the input's range must appear on each of these paths, as it does
                // for a conversion of the whole.
                EXPECT_NE(sink.out_text.find("Input file had range"), std::string::npos) << sink.out_text;
                for (const auto& t : tiles) {
                    const height_grid g = read_back(t.path);
                    for (std::uint32_t y = 0; y < g.height; ++y)
                        for (std::uint32_t x = 0; x < g.width; ++x)
                            ASSERT_EQ(g.at(x, y), whole.at(t.first_column + x, t.first_row + y)) << t.path;
                }
            }
}

// Matlab files hold floats, so both the repeated cells and the fill height can be compared
// exactly. The fill of -2.5 lies far outside the source's heights, which run from 0 to 204 /
// 65535, so it cannot be mistaken for a cell.
TEST(TileCut, PadsRepeatTheEdgeOrFillWithTheHeight) {
    // 5 x 3 with side 4, overlap 1: padded to 7 x 4, 2 x 1 tiles.
    scratch_dir dir;
    const height_grid src = marked(5, 3);
    hf::write_file(dir.file("src.mat"), src);
    for (const bool edge : {true, false}) {
        SCOPED_TRACE(edge ? "edge" : "value");
        hf::cut_options options{.fit = edge ? hf::tile_fit::edge : hf::tile_fit::value, .pad_value = -2.5f};
        const auto tiles = hf::cut(dir.file("src.mat"), 4, dir.file("t{x}_{y}.mat"), options);
        ASSERT_EQ(tiles.size(), 2u);
        for (const auto& t : tiles) {
            const height_grid g = read_back(t.path);
            ASSERT_EQ(g.width, 4u);
            ASSERT_EQ(g.height, 4u);
            for (std::uint32_t y = 0; y < 4; ++y)
                for (std::uint32_t x = 0; x < 4; ++x) {
                    const std::uint32_t sx = t.first_column + x;
                    const std::uint32_t sy = t.first_row + y;
                    const bool inside = sx < src.width && sy < src.height;
                    // Repeating the edge means clamping each coordinate on its own. Tile (1, 0)
                    // starts at column 3, so its cell (2, 3) is grid cell (5, 3), outside 5 x 3,
                    // and takes its height from (4, 2), the bottom right corner. With a fill
                    // height the same cell is -2.5.
                    const float want = inside || edge ? src.at(std::min(sx, src.width - 1), std::min(sy, src.height - 1))
                                                      : -2.5f;
                    ASSERT_EQ(g.at(x, y), want) << t.path << " " << x << "," << y;
                }
        }
    }
}

TEST(TileCut, PartialTilesEndWithTheGrid) {
    scratch_dir dir;
    hf::write_file(dir.file("src.tga"), marked(6, 5));
    const auto tiles = hf::cut(dir.file("src.tga"), 4, dir.file("t{x}_{y}.tga"), {.fit = hf::tile_fit::partial});
    ASSERT_EQ(tiles.size(), 4u);
    // The starts stay at multiples of 3 and only the last tile each way is shorter: columns from 3
    // to 5 leave a width of 3, and rows from 3 to 4 leave a height of 2.
    const std::uint32_t widths[] = {4, 3, 4, 3};
    const std::uint32_t heights[] = {4, 4, 2, 2};
    for (std::size_t i = 0; i < 4; ++i) {
        const height_grid g = read_back(tiles[i].path);
        EXPECT_EQ(g.width, widths[i]) << i;
        EXPECT_EQ(g.height, heights[i]) << i;
    }
}

TEST(TileCut, NamesFollowStartDigitsAndTheYOrigin) {
    // 2 x 3 tiles; the marked corner is the grid's top left.
    scratch_dir dir;
    hf::write_file(dir.file("src.tga"), marked(7, 10));
    const float corner = read_back(dir.file("src.tga")).at(0, 0);
    struct row {
        hf::tile_naming naming;
        const char* top_left;
        const char* bottom_right;
    };
    // The y origin is applied before `start`. The top left tile of three rows is y = 2 counted
    // from the bottom, and with a start of 1 it is written as 3, then as 003 with three digits.
    const row rows[] = {{{}, "t0_0.tga", "t1_2.tga"},
                        {{.y_from_bottom = true}, "t0_2.tga", "t1_0.tga"},
                        {{.start = 1}, "t1_1.tga", "t2_3.tga"},
                        {{.start = 1, .digits = 3, .y_from_bottom = true}, "t001_003.tga", "t002_001.tga"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.top_left);
        // The tiles go to a directory of their own, so that the count of its entries below covers
        // them and nothing else.
        scratch_dir out;
        const auto tiles = hf::cut(dir.file("src.tga"), 4, out.file("t{x}_{y}.tga"), {.naming = r.naming});
        ASSERT_EQ(tiles.size(), 6u);
        // Naming changes the paths but not the order: the first record is still the grid's top
        // left tile, even where its name carries the highest y.
        EXPECT_EQ(tiles.front().path, out.file(r.top_left));
        EXPECT_EQ(tiles.back().path, out.file(r.bottom_right));
        EXPECT_EQ(read_back(out.file(r.top_left)).at(0, 0), corner);
        // Exactly one file per tile shows that two tiles did not end up under one name and that no
        // temporary file is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 6);
        // The set is found again with the same naming.
        const hf::set_report report = hf::check(out.file("t{x}_{y}.tga"), {.naming = r.naming});
        EXPECT_TRUE(report.ok);
        // Stitching has to undo the same naming. Read with the other y origin, the names would
        // still form a complete 2 x 3 set, but its rows of tiles would be put together upside
        // down.
        hf::stitch(out.file("t{x}_{y}.tga"), out.file("back.tga"), {.naming = r.naming});
        EXPECT_EQ(::read_file(out.file("back.tga")), ::read_file(dir.file("src.tga")));
    }
}

// The directory is shared by all rows and must hold nothing but the source after each one, so a
// file left by any refusal would fail that row and those after it.
TEST(TileCut, RefusalsWriteNothing) {
    scratch_dir dir;
    hf::write_file(dir.file("src.tga"), marked(10, 7));
    struct row {
        std::string src;
        std::uint32_t side;
        std::string pattern;
        hf::cut_options options;
        std::string text;
    };
    // The offers come from crop and pad on each side. For side 5 the stride is 4, so 10 x 7 crops
    // to 9 x 5 and pads to 13 x 9. For side 8 a height of 7 has no room for one tile; a crop of 0
    // on either side is worded as nothing, although 10 columns alone would crop to 8.
    const std::vector<row> rows = {
        {"src.tga", 5, "t{x}_{y}.tga", {},
         "Error: 10 x 7 cells are not a whole number of tiles of 5 cells with overlap 1: crop to 9 x 5 or pad to "
         "13 x 9 (-pad edge or -pad V), or cut with -partial\n"},
        {"src.tga", 8, "t{x}_{y}.tga", {},
         "Error: 10 x 7 cells are not a whole number of tiles of 8 cells with overlap 1: crop to nothing or pad to "
         "15 x 8 (-pad edge or -pad V), or cut with -partial\n"},
        // Refused before the input is read: it does not exist.
        {"none.tga", 4, "t{x}.tga", {}, "Error: the pattern " + dir.file("t{x}.tga") + " must hold both {x} and {y}\n"},
        {"none.tga", 1024, "t{x}_{y}.tga", {.engine = hf::tile_engine::unity},
         "Error: Unity does not take tiles of 1024 cells; the nearest sides it takes are 513 and 1025\n"},
        {"none.tga", 1024, "t{x}_{y}.tga", {.overlap = 1, .engine = hf::tile_engine::terrain3d, .overlap_given = true},
         "Error: Terrain3D's tiles share no cells; the overlap must be 0, not 1\n"},
        {"none.tga", 4, "t{x}_{y}.xyz", {}, "Error: " + dir.file("t{x}_{y}.xyz") + " has a missing or unknown file extension\n"},
        {"none.tga", 4, "t{x}_{y}.tga", {.convert = {.negate = true, .rescale = true}},
         "Error: negate, rescale and a band exclude each other\n"},
        // A tile that no memory holds, on the sample path and the float one.
        {"src.tga", 4294967295u, "t{x}_{y}.tga", {.fit = hf::tile_fit::edge},
         "Could not allocate memory for result array.\n"},
        {"src.tga", 4294967295u, "t{x}_{y}.mat", {.fit = hf::tile_fit::value},
         "Could not allocate memory for result array.\n"},
        // The cell limit holds for the padded grid.
        {"src.tga", 5, "t{x}_{y}.tga", {.fit = hf::tile_fit::edge, .max_cells = 100},
         "Error: the grid of 13 x 9 cells is above the limit of 100 cells\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const hf::error e = error_of([&] { hf::cut(dir.file(r.src), r.side, dir.file(r.pattern), r.options); });
        EXPECT_EQ(std::string(e.what()), r.text);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// 7 x 4 cells give tiles (0, 0) and (1, 0), so the input's own name is that of the second tile. A
// check made as each tile is written would come after the first file was already on disk.
TEST(TileCut, RefusesANameOverTheInput) {
    scratch_dir dir;
    hf::write_file(dir.file("t1_0.tga"), marked(7, 4));
    const std::string before = ::read_file(dir.file("t1_0.tga"));
    // The second pattern reaches the same file through "/./", so comparing the paths as text would
    // miss it.
    for (const std::string& pattern : {dir.file("t{x}_{y}.tga"), dir.path().string() + "/./t{x}_{y}.tga"}) {
        SCOPED_TRACE(pattern);
        const hf::error e = error_of([&] { hf::cut(dir.file("t1_0.tga"), 4, pattern); });
        EXPECT_NE(std::string(e.what()).find("would overwrite the input"), std::string::npos) << e.what();
        EXPECT_EQ(::read_file(dir.file("t1_0.tga")), before);
        // The refusal must come before any output, including the tile whose name does no harm.
        EXPECT_FALSE(file_exists(dir.file("t0_0.tga")));
    }
}

// The samples of a sparse P5 whose rows `marked` hold (x * 7 + y * 13) %
// 251 + 1 and whose other rows are holes, read as zeros.
std::uint8_t sparse_sample(std::uint64_t x, std::uint64_t y) {
    // The first marked rows lie across row 1008, which two bands of tiles share, and the second
    // group runs to the grid's last row, 6048. A band read from the wrong offset would therefore
    // show samples where zeros belong, or the reverse.
    const bool marked = (y >= 1000 && y < 1020) || y >= 6040;
    // The + 1 keeps a marked sample above zero, in 1 to 251, so it differs from a hole and fits
    // one byte: (0, 1000) gives 13000 % 251 + 1 = 200.
    return marked ? static_cast<std::uint8_t>((x * 7 + y * 13) % 251 + 1) : 0;
}

TEST(TileCut, ALargeGridIsCutInOneBandOfTilesAndALittleMore) {
    // 20161 x 6049 cells (122 MB) into 20 x 6 tiles of 1009, in an address
    // space that may grow by one band of tiles' rows (20 MB) and 64 MB:
    // the whole file mapped, or its grid, does not fit there.
    constexpr std::uint32_t w = 20161;
    // Both sides fit exactly: 20 x 1008 + 1 = 20161 and 6 x 1008 + 1 = 6049, where 1008 is the
    // stride of side 1009 with the default overlap of 1.
    constexpr std::uint32_t h = 6049;
    constexpr std::uint32_t side = 1009;
    scratch_dir dir;
    const std::string src = dir.file("big.pgm");
    const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    {
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string row(w, '\0');
        bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        for (std::uint32_t y = 0; y < h && ok; ++y) {
            // A sample in column 0 is nonzero exactly on marked rows, so this test skips the
            // others. They are left unwritten, which makes them holes that take little room on
            // disk.
            if (!sparse_sample(0, y)) continue;
            for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<char>(sparse_sample(x, y));
            // `pwrite` puts each row at its absolute offset, whatever was skipped before it. The
            // offset is computed in 64 bits before the cast. The buffer needs no clearing between
            // rows, as all w bytes are set anew each time.
            ok = ::pwrite(fd, row.data(), w, static_cast<off_t>(head.size() + std::uint64_t{y} * w)) == w;
        }
        ok = ok && ::ftruncate(fd, static_cast<off_t>(head.size() + std::uint64_t{w} * h)) == 0;
        // The descriptor is closed before `ok` is asserted, because a failed assertion returns
        // from the test at once.
        ASSERT_EQ(::close(fd), 0);
        ASSERT_TRUE(ok);
    }
    // One band is 1009 x 20161 = 20342449 bytes, against 121953889 for the whole raster. With the
    // 64 MB added below, the limit is about 87 million bytes, still well under the size of the
    // file.
    const std::uint64_t band = std::uint64_t{side} * w;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine (256 MB) and pads
    // every block: its build checks the tiles, not the room.
    constexpr std::uint64_t sanitizer_room = std::uint64_t{1} << 30;
#else
    constexpr std::uint64_t sanitizer_room = 0;
#endif
    // The return codes tell the outcomes apart: 0 for 120 tiles, 2 for another count and 3 for an
    // error, whose text goes to stderr so that a failure to allocate can be recognised.
    const int status = status_with_address_room(band + (std::uint64_t{64} << 20) + sanitizer_room, [&] {
        try {
            return hf::cut(src, side, dir.file("t{x}_{y}.pg8")).size() == 20 * 6 ? 0 : 2;
        } catch (const hf::error& e) {
            std::fputs(e.what(), stderr);
            return 3;
        }
    });
    ASSERT_EQ(status, 0);
    // The first tile, the two that share the marked rows across the first
    // band's last row (1008), and the last one, whose band is the grid's last.
    for (const auto& [tx, ty] : {std::pair{0u, 0u}, {3u, 0u}, {3u, 1u}, {19u, 5u}}) {
        SCOPED_TRACE(std::to_string(tx) + "," + std::to_string(ty));
        const std::string tile = read_file(dir.file("t" + std::to_string(tx) + "_" + std::to_string(ty) + ".pg8"));
        const std::string tile_head = "P5\n1009 1009\n255\n";
        // The size is asserted first because the loop below indexes the raw bytes without a check
        // of its own.
        ASSERT_EQ(tile.size(), tile_head.size() + std::size_t{side} * side);
        EXPECT_EQ(tile.substr(0, tile_head.size()), tile_head);
        // Mismatches are counted and reported once; a tile has over a million cells, and a message
        // for each would bury the result.
        std::size_t wrong = 0;
        // `side - 1` is the stride, so tile (3, 1) is compared from column 3024 and row 1008, the
        // same row with which tile (3, 0) ends.
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x)
                wrong += static_cast<std::uint8_t>(tile[tile_head.size() + std::size_t{y} * side + x]) !=
                         sparse_sample(tx * (side - 1) + x, ty * (side - 1) + y);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(TileCut, AShortFileIsReadAsItsReaderReadsIt) {
    // A P5 raster cut short reads as zeros past its end (a sample of which
    // one byte is there is missing); a short Targa file is refused, and an
    // R16 file of no square's size, before any tile is written.
    struct row {
        const char* name;
        std::string file;
        std::string out;  // the reader's lines, or the refusal
        std::uint32_t cells_there;
    };
    std::string p5 = "P5\n10 7\n255\n";
    std::string p5_16 = "P5\n10 7\n65535\n";
    // The samples 3i + 1 reach 208 at most, so they fit a byte and none is zero, which keeps real
    // samples apart from the zeros read past the end. The 16-bit version puts a high byte of 1 in
    // front, giving 257 + 3i.
    for (int i = 0; i < 70; ++i) {
        p5 += static_cast<char>(i * 3 + 1);
        p5_16 += std::string{static_cast<char>(1), static_cast<char>(i * 3 + 1)};
    }
    std::string tga = std::string("\0\0\2", 3) + std::string(9, '\0') + "\x0a\0\x07\0\x18\x20";
    for (int i = 0; i < 70; ++i) tga += std::string{'\0', static_cast<char>(i), '\1'};
    // The counts follow from the bytes left. Dropping 25 of 70 samples leaves 45. Dropping 41 of
    // 140 bytes leaves 99, which is 49 whole samples and one odd byte that does not count. The
    // first 12 bytes are the header alone, so nothing is read. The 199 bytes of R16 are one short
    // of the 200 that a 10 x 10 square needs.
    const row rows[] = {
        {"short.pgm", p5.substr(0, p5.size() - 25), "45 elements read.\nWarning: 25 points missing.\n", 45},
        {"short16.pgm", p5_16.substr(0, p5_16.size() - 41), "49 elements read.\nWarning: 21 points missing.\n", 49},
        {"empty.pgm", p5.substr(0, 12), "0 elements read.\nWarning: 70 points missing.\n", 0},
        {"whole.pgm", p5, "70 elements read.\n", 70},
        {"short.tga", tga.substr(0, tga.size() - 1), "Read error, short.tga file appears truncated.\n", 0},
        {"short.r16", std::string(199, '\1'),
         "Cannot read R16 file short.r16: 199 bytes are not the 16-bit samples of a square grid (2 x n x n bytes)\n", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        write_file(dir.file(r.name), r.file);
        const std::filesystem::path was = std::filesystem::current_path();
        // Messages repeat the file name as given. Running inside the directory with relative names
        // lets the table hold the exact text without a temporary path.
        std::filesystem::current_path(dir.path());
        recording_sink sink;
        std::string refusal;
        try {
            hf::cut(r.name, 4, "t{x}_{y}.pg8", {}, &sink);
        } catch (const hf::error& e) {
            refusal = e.what();
        }
        // The old directory is restored before the first assertion below, so that an early return
        // cannot leave later tests in a directory that is gone.
        std::filesystem::current_path(was);
        // The expected text also tells the two kinds of row apart: one without "elements read" is
        // a refusal, after which only the input may be in the directory.
        if (r.out.find("elements read") == std::string::npos) {
            EXPECT_EQ(refusal, r.out);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
            continue;
        }
        ASSERT_EQ(refusal, "");
        // The reader's lines must stand directly between the size and the range, so an extra or
        // missing warning breaks the match.
        EXPECT_NE(sink.out_text.find("[10 x 7] \n" + r.out + "Input file had range"), std::string::npos)
            << sink.out_text;
        // The cells the file holds, then zeros, in the tiles' cells.
        const bool wide = std::string(r.name).find("16") != std::string::npos;
        const height_grid whole = read_back(dir.file(r.name));
        for (std::uint32_t i = 0; i < 70; ++i) {
            // Cell 2 should read 7 / 255 in the 8-bit files and 263 / 65535 in the 16-bit one;
            // from `cells_there` on the height is 0. The file's name tells which rule applies.
            const float want = i < r.cells_there ? (wide ? (256.0f + i * 3 + 1) / 65535.0f : (i * 3 + 1) / 255.0f) : 0.0f;
            ASSERT_NEAR(whole.values[i], want, 1e-6) << i;
        }
        // Each tile holds what a conversion of the whole makes of its cells.
        hf::convert(dir.file(r.name), dir.file("whole.pg8"));
        const height_grid converted = read_back(dir.file("whole.pg8"));
        // Side 4 with overlap 1 cuts 10 x 7 into 3 x 2 tiles at a stride of 3, so tile (2, 1)
        // starts at column 6, row 3.
        for (std::uint32_t ty = 0; ty < 2; ++ty)
            for (std::uint32_t tx = 0; tx < 3; ++tx) {
                const height_grid t = read_back(dir.file("t" + std::to_string(tx) + "_" + std::to_string(ty) + ".pg8"));
                for (std::uint32_t y = 0; y < 4; ++y)
                    for (std::uint32_t x = 0; x < 4; ++x)
                        ASSERT_EQ(t.at(x, y), converted.at(3 * tx + x, 3 * ty + y)) << tx << "," << ty << " " << x << "," << y;
            }
    }
}

// Compares files, not heights, so a cell that moved and a sample that was rounded anew would both
// show. The source is itself written by the library, hence any loss from the first conversion to
// samples lies in both files.
TEST(TileSet, CutThenStitchGivesTheSourceBackByteForByte) {
    struct row {
        const char* source;
        const char* pattern;
        std::uint32_t w, h, side, overlap;
        hf::tile_fit fit;
    };
    const row rows[] = {
        {"src.pg8", "t{x}_{y}.pg8", 10, 7, 4, 1, hf::tile_fit::exact},
        {"src.tga", "t{x}_{y}.tga", 10, 7, 4, 1, hf::tile_fit::exact},
        {"src.tga", "t{x}_{y}.tga", 8, 8, 4, 0, hf::tile_fit::exact},
        {"src.tga", "t{x}_{y}.tga", 8, 6, 4, 2, hf::tile_fit::exact},
        {"src.tga", "t{x}_{y}.tga", 11, 6, 4, 1, hf::tile_fit::partial},
        {"src.pg8", "t{x}_{y}.pg8", 9, 5, 4, 0, hf::tile_fit::partial},
        {"src.tga", "t{x}_{y}.tga", 3, 2, 4, 1, hf::tile_fit::partial},
        {"src.tga", "t{x}_{y}.tga", 1, 1, 1, 0, hf::tile_fit::exact},
        // 16-bit samples through PNG and R16 (whose files read back only square).
        {"src.png", "t{x}_{y}.png", 10, 7, 4, 1, hf::tile_fit::exact},
        {"src.png", "t{x}_{y}.png", 11, 6, 4, 1, hf::tile_fit::partial},
        {"src.png", "t{x}_{y}.png", 1, 1, 1, 0, hf::tile_fit::exact},
        {"src.r16", "t{x}_{y}.r16", 10, 10, 4, 1, hf::tile_fit::exact},
        {"src.r16", "t{x}_{y}.r16", 8, 8, 4, 0, hf::tile_fit::exact},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) + " side " +
                     std::to_string(r.side) + " overlap " + std::to_string(r.overlap));
        scratch_dir dir;
        height_grid grid = hf::make_grid(r.w, r.h);
        // 40503 is odd, so i * 40503 takes 65536 different values modulo 65536 before it repeats.
        // No two cells of these small grids share a 16-bit value, and neighbours lie far apart.
        for (std::uint32_t i = 0; i < grid.values.size(); ++i)
            grid.values[i] = static_cast<float>((i * 40503u) % 65536u) / 65535.0f;  // 16-bit samples apart
        hf::write_file(dir.file(r.source), grid);
        hf::cut(dir.file(r.source), r.side, dir.file(r.pattern), {.overlap = r.overlap, .fit = r.fit});
        // The set does not carry its own overlap or fit; both have to be given again as they were
        // for the cut. With partial tiles, 11 columns end in a tile of 2, which a set of whole
        // tiles would count as a wrong size.
        const hf::set_options set{.overlap = r.overlap, .partial = r.fit == hf::tile_fit::partial};
        EXPECT_TRUE(hf::check(dir.file(r.pattern), set).ok);
        const std::string back = std::string("back") + (r.source + 3);
        hf::stitch(dir.file(r.pattern), dir.file(back), set);
        EXPECT_EQ(::read_file(dir.file(back)), ::read_file(dir.file(r.source)));
    }
}

TEST(TileSet, APaddedCutStitchedWithItsCropGivesTheSourceBack) {
    // Both pads, padding along one side or both, a grid smaller than one
    // tile; 8-bit P5, 16-bit PNG and Targa (whose stitch copies samples;
    // its fill height takes the float path, which may lose one of a
    // sample, so Targa only pads by its edge).
    struct row {
        std::uint32_t w, h, side, overlap;
        std::uint32_t padded_w, padded_h;
    };
    // Each side is padded on its own: 11 x 6 grows both ways to 13 x 7, while 10 x 8 keeps its
    // width and only its rows grow to 10. The 3 x 2 and 1 x 1 grids are smaller than a tile and
    // become exactly one.
    const row rows[] = {{11, 6, 4, 1, 13, 7}, {10, 8, 4, 1, 10, 10}, {9, 5, 4, 0, 12, 8},
                        {9, 7, 4, 2, 10, 8},  {3, 2, 4, 1, 4, 4},    {1, 1, 2, 1, 2, 2}};
    for (const char* ext : {".pg8", ".png", ".tga"})
        for (const bool edge : {true, false})
            for (const row& r : rows) {
                if (!edge && std::string(ext) == ".tga") continue;
                SCOPED_TRACE(std::string(ext) + (edge ? " edge " : " value ") + std::to_string(r.w) + "x" +
                             std::to_string(r.h) + " side " + std::to_string(r.side) + " overlap " +
                             std::to_string(r.overlap));
                scratch_dir dir;
                height_grid grid = hf::make_grid(r.w, r.h);
                for (std::uint32_t i = 0; i < grid.values.size(); ++i)
                    grid.values[i] = static_cast<float>((i * 40503u) % 65536u) / 65535.0f;
                const std::string src = dir.file(std::string("src") + ext);
                const std::string pattern = dir.file(std::string("t{x}_{y}") + ext);
                hf::write_file(src, grid);
                recording_sink sink;
                const hf::cut_options options{.overlap = r.overlap, .fit = edge ? hf::tile_fit::edge : hf::tile_fit::value,
                                              .pad_value = 0.75f};
                hf::cut(src, r.side, pattern, options, &sink);
                const std::string wh = std::to_string(r.w) + " x " + std::to_string(r.h);
                // The padding cannot be told from the tiles afterwards, so the cut's message has
                // to give the crop that removes it, with the source's own sides.
                EXPECT_NE(sink.out_text.find("Padding " + wh + " cells to " + std::to_string(r.padded_w) + " x " +
                                             std::to_string(r.padded_h) + "; valetile stitch -crop " +
                                             std::to_string(r.w) + " " + std::to_string(r.h) +
                                             " takes the padding away\n"),
                          std::string::npos)
                    << sink.out_text;
                const std::string back = dir.file(std::string("back") + ext);
                // Padding is added on the right and at the bottom, so keeping the first w columns
                // and h rows restores the source. The result must not depend on what the padding
                // held.
                hf::stitch(pattern, back, {.overlap = r.overlap, .crop = hf::tile_crop{r.w, r.h}});
                EXPECT_EQ(::read_file(back), ::read_file(src));
                // Without the crop, the padded grid; a crop of its own sides changes nothing.
                hf::stitch(pattern, dir.file(std::string("whole") + ext), {.overlap = r.overlap});
                hf::stitch(pattern, back, {.overlap = r.overlap, .crop = hf::tile_crop{r.padded_w, r.padded_h}});
                EXPECT_EQ(::read_file(back), ::read_file(dir.file(std::string("whole") + ext)));
                // `back` now holds the second stitch, cropped to the padded sides, so these are
                // the padded grid's sides and not the source's.
                const height_grid whole = read_back(back);
                EXPECT_EQ(whole.width, r.padded_w);
                EXPECT_EQ(whole.height, r.padded_h);
            }
}

TEST(TileSet, AStitchFromSamplesWritesWhatOneFromFloatsWrites) {
    // A stitch to a format the sample path writes goes from the tiles'
    // samples; one tile of another maxval (another rule for its heights)
    // takes the set to floats. Either way the bytes are those of the float
    // grid (Matlab) converted.
    for (const bool mixed : {false, true})
        for (const char* out : {"back.pg8", "back.pgm", "back.png", "back.tga", "back.gif"}) {
            SCOPED_TRACE(std::string(out) + (mixed ? " mixed" : ""));
            scratch_dir dir;
            std::string p5 = "P5\n10 7\n255\n";
            // 37 is odd, so the 70 samples are all different bytes, and a swapped or shifted cell
            // changes the output.
            for (int i = 0; i < 70; ++i) p5 += static_cast<char>((i * 37) % 256);
            write_file(dir.file("src.pg8"), p5);
            hf::cut(dir.file("src.pg8"), 4, dir.file("t{x}_{y}.pg8"));
            if (mixed) {
                std::string t = ::read_file(dir.file("t1_0.pg8"));
                // Only the maxval in the header changes, by text of the same length, so the raster
                // stays where it was. The tile's largest sample is 234, so its samples are still
                // valid under 254, but each now stands for a slightly greater height.
                t.replace(t.find("\n255\n"), 5, "\n254\n");
                write_file(dir.file("t1_0.pg8"), t);
            }
            // The reference goes the long way, through a Matlab file of floats and then a
            // conversion; `out + 4` skips "back" and leaves the extension.
            hf::stitch(dir.file("t{x}_{y}.pg8"), dir.file("floats.mat"));
            hf::convert(dir.file("floats.mat"), dir.file(std::string("want") + (out + 4)));
            hf::stitch(dir.file("t{x}_{y}.pg8"), dir.file(out));
            EXPECT_EQ(::read_file(dir.file(out)), ::read_file(dir.file(std::string("want") + (out + 4))));
        }
}

// Either side alone can be at fault, so the rows vary them one at a time: a zero in one side or
// both, then one cell too many in width and in height. The test for zero needs no tiles, while the
// test against the grid needs the set's size.
TEST(TileSet, ACropOfNoCellsOrPastTheGridIsRefused) {
    scratch_dir dir;
    hf::write_file(dir.file("src.tga"), marked(10, 7));
    hf::cut(dir.file("src.tga"), 4, dir.file("t{x}_{y}.tga"));
    const std::string sides = "Error: -crop takes sides of at least 1 cell, not ";
    const std::string past = "Error: a crop of ";
    const std::pair<hf::tile_crop, std::string> rows[] = {
        {{0, 7}, sides + "0 x 7\n"},
        {{10, 0}, sides + "10 x 0\n"},
        {{0, 0}, sides + "0 x 0\n"},
        {{11, 7}, past + "11 x 7 cells is larger than the stitched grid of 10 x 7\n"},
        {{10, 8}, past + "10 x 8 cells is larger than the stitched grid of 10 x 7\n"},
    };
    for (const auto& [crop, text] : rows) {
        SCOPED_TRACE(text);
        const hf::error e = error_of([&] { hf::stitch(dir.file("t{x}_{y}.tga"), dir.file("b.tga"), {.crop = crop}); });
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.status, 1);
        EXPECT_FALSE(file_exists(dir.file("b.tga")));
    }
    // A crop of one cell.
    hf::stitch(dir.file("t{x}_{y}.tga"), dir.file("b.tga"), {.crop = hf::tile_crop{1, 1}});
    const height_grid one = read_back(dir.file("b.tga"));
    ASSERT_EQ(one.values.size(), 1u);
    // The one cell kept is the grid's top left, which shows the corner from which a crop is
    // measured.
    EXPECT_EQ(one.values[0], read_back(dir.file("src.tga")).values[0]);
}

// Three changes to one tile separate what a check can see from what it cannot. The two on shared
// cells avoid the corners, so each touches a single seam; the one inside has no second copy to be
// compared with.
TEST(TileSet, CheckNamesTheSeamOfAnAlteredTile) {
    scratch_dir dir;
    hf::write_file(dir.file("src.mat"), marked(7, 7));
    hf::cut(dir.file("src.mat"), 4, dir.file("t{x}_{y}.mat"));
    height_grid t = read_back(dir.file("t1_0.mat"));
    t.at(0, 2) += 0.25f;  // on its seam with t0_0
    t.at(2, 3) -= 0.5f;   // on its seam with t1_1
    t.at(1, 1) = 9.0f;    // on no seam
    hf::write_file(dir.file("t1_0.mat"), t);
    recording_sink sink;
    const hf::set_report report = hf::check(dir.file("t{x}_{y}.mat"), {}, &sink);
    EXPECT_FALSE(report.ok);
    // 2 x 2 tiles have two seams between left and right neighbours and two between upper and lower
    // ones. The report lists all four, the equal ones too.
    ASSERT_EQ(report.seams.size(), 4u);
    int differing = 0;
    for (const auto& s : report.seams) {
        if (s.equal) continue;
        ++differing;
        // Of each pair the left or upper tile comes first. The altered tile is therefore second on
        // its seam with t0_0 and first on its seam with t1_1.
        const bool left = s.first == dir.file("t0_0.mat");
        EXPECT_EQ(s.second, dir.file(left ? "t1_0.mat" : "t1_1.mat"));
        if (!left) {
            EXPECT_EQ(s.first, dir.file("t1_0.mat"));
        }
        // Adding to a stored height rounds in float, so the difference is only close to 0.25 or
        // 0.5.
        EXPECT_NEAR(s.largest_difference, left ? 0.25 : 0.5, 1e-6);
    }
    EXPECT_EQ(differing, 2);
    EXPECT_EQ(sink.out_text, "Checked 2 x 2 tiles: 2 of 4 seams differ, 0 tiles of a wrong size\n");
    EXPECT_NE(sink.err_text.find("Error: the seam of " + dir.file("t0_0.mat") + " and " + dir.file("t1_0.mat") +
                                 " differs by up to 0.25\n"),
              std::string::npos)
        << sink.err_text;
    // Stitching takes the shared cells from the tile above or to the left.
    hf::stitch(dir.file("t{x}_{y}.mat"), dir.file("back.mat"));
    const height_grid back = read_back(dir.file("back.mat"));
    // Grid cell (3, 2) is in both t0_0 and the altered tile; the left one wins, so the change on
    // that seam does not reach the result. Cell (4, 1) exists in t1_0 alone, so its 9.0 goes
    // through unnoticed.
    EXPECT_EQ(back.at(3, 2), read_back(dir.file("src.mat")).at(3, 2));
    EXPECT_EQ(back.at(4, 1), 9.0f);
}

// The steps build on one directory, each leaving the set in the state that the next one needs, so
// their order matters.
TEST(TileSet, RefusesAMissingTileAWrongSizeAndAnEmptySet) {
    scratch_dir dir;
    hf::write_file(dir.file("src.tga"), marked(10, 7));
    hf::cut(dir.file("src.tga"), 4, dir.file("t{x}_{y}.tga"));
    EXPECT_EQ(std::string(error_of([&] { hf::stitch(dir.file("u{x}_{y}.tga"), dir.file("b.tga")); }).what()),
              "Error: no tile matches " + dir.file("u{x}_{y}.tga") + "\n");
    std::filesystem::remove(dir.file("t1_0.tga"));
    // A missing tile stops a check as well as a stitch; it is not gathered into the report as a
    // wrong size is.
    for (const bool stitching : {true, false}) {
        const hf::error e = error_of([&] {
            if (stitching)
                hf::stitch(dir.file("t{x}_{y}.tga"), dir.file("b.tga"));
            else
                hf::check(dir.file("t{x}_{y}.tga"));
        });
        EXPECT_EQ(std::string(e.what()), "Error: the tile " + dir.file("t1_0.tga") + " is missing\n");
    }
    hf::write_file(dir.file("t1_0.tga"), marked(4, 3));
    EXPECT_EQ(std::string(error_of([&] { hf::stitch(dir.file("t{x}_{y}.tga"), dir.file("b.tga")); }).what()),
              "Error: the tile " + dir.file("t1_0.tga") + " is 4 x 3 cells, where 4 x 4 were expected\n");
    const hf::set_report report = hf::check(dir.file("t{x}_{y}.tga"));
    // A wrong size ends a stitch with an error, but a check goes on and returns it in the report,
    // so one run can list several.
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.wrong_sizes.size(), 1u);
    EXPECT_FALSE(file_exists(dir.file("b.tga")));
    // Names of other shapes are not the set's; an index far out is refused
    // before any tile is read.
    write_file(dir.file("t0_0.tga.bak"), "x");
    write_file(dir.file("t0_0_0.tga"), "x");
    // This name does match the pattern, and since tiles count from 0 its index means 9999999999 +
    // 1 columns, more than 32 bits hold. The limit must be applied to the count before anything is
    // sized by it or each missing tile is looked for.
    write_file(dir.file("t9999999999_0.tga"), "x");
    EXPECT_EQ(std::string(error_of([&] { hf::check(dir.file("t{x}_{y}.tga")); }).what()),
              "Error: 10000000000 x 2 tiles are more than one run takes\n");
    std::filesystem::remove(dir.file("t9999999999_0.tga"));
    // With the far index gone the result is as before, so the .bak file and the name with a third
    // number were passed over without an error.
    EXPECT_EQ(hf::check(dir.file("t{x}_{y}.tga")).wrong_sizes.size(), 1u);
    // Two names of one index.
    hf::write_file(dir.file("t01_0.tga"), marked(4, 4));
    EXPECT_EQ(std::string(error_of([&] { hf::check(dir.file("t{x}_{y}.tga")); }).what()),
              "Error: " + dir.file("t01_0.tga") + " and " + dir.file("t1_0.tga") + " name the same tile\n");
}

}  // namespace
