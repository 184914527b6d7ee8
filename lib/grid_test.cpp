// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The comparison is byte for byte: "topo.gif " ends in "gif " and finds no format, while ".gif" is
// four bytes long and does. A dot in a directory does not count, since "dir.gif/topo" ends in
// "topo".
TEST(FormatFromExtension, UsesLastFourBytesExactly) {
    const struct {
        const char* name;
        std::optional<file_format> want;
    } cases[] = {
        {"topo.gif", FORMAT_GIF}, {"topo.pot", FORMAT_POT}, {"topo.tga", FORMAT_TGA},
        {"topo.pgm", FORMAT_PGM}, {"topo.pg8", FORMAT_PG8}, {"topo.mat", FORMAT_MAT},
        {"topo.oct", FORMAT_OCT}, {"topo.png", FORMAT_PNG}, {"topo.r16", FORMAT_R16}, {".gif", FORMAT_GIF},
        {"a/b.c/x.mat", FORMAT_MAT}, {"TOPO.GIF", std::nullopt}, {"dir.gif/topo", std::nullopt},
        {"topo.gif ", std::nullopt}, {"topo", std::nullopt}, {"gif", std::nullopt},
        {"", std::nullopt}, {"x.pgmx", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_from_extension(c.name), c.want);
    }
}

// Codes outside the table must have neither, whatever their value.
TEST(FormatTable, ReadersWritersAndExtensionsPerCode) {
    const struct {
        int code;
        bool reader;
        bool writer;
        const char* extension;
    } cases[] = {
        {FORMAT_PGM, true, true, ".pgm"},  {FORMAT_TGA, true, true, ".tga"}, {FORMAT_PNG, true, true, ".png"},
        {FORMAT_PG8, true, true, ".pg8"},  {FORMAT_OCT, false, true, ".oct"}, {FORMAT_MAT, true, true, ".mat"},
        {FORMAT_GIF, true, true, ".gif"},  {FORMAT_POT, true, true, ".pot"}, {FORMAT_R16, true, true, ".r16"},
        {-1, false, false, ""},            {9, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The enum has int as its fixed underlying type, so casting -1 or 9 is well defined and
        // the lookups receive a real out-of-table code.
        const auto format = static_cast<file_format>(c.code);
        EXPECT_EQ(heightfield::has_reader(format), c.reader);
        EXPECT_EQ(heightfield::has_writer(format), c.writer);
        EXPECT_EQ(extension_of(format), c.extension);
    }
    // The order of the names is checked too, and it is not that of the codes: tga is code 1 but
    // comes sixth. oct is absent because it can only be written.
    EXPECT_EQ(heightfield::readable_formats(),
              (std::vector<std::string>{"pgm", "pg8", "mat", "gif", "pot", "tga", "png", "r16"}));
    EXPECT_EQ(heightfield::writable_formats(),
              (std::vector<std::string>{"pgm", "pg8", "oct", "mat", "gif", "pot", "tga", "png", "r16"}));
}

// 0.125 is exact in binary, so it is a tie at two decimals and comes out as 0.12, rounded half to
// even. An empty grid still prints its heading.
TEST(Dump, PrintsRowsWithTwoDecimals) {
    testing::internal::CaptureStdout();
    dump_heightfield(grid_of(2, 1, {0.0f, 1.0f}));
    dump_heightfield(grid_of(1, 3, {-0.25f, 0.125f, 0.994f}));
    dump_heightfield(height_grid{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Heightfield array: 2x1\n0: 0.00 1.00\n"
              "Heightfield array: 1x3\n0: -0.25\n1: 0.12\n2: 0.99\n"
              "Heightfield array: 0x0\n");
}

// The format code alone decides here: the name ends in .png, yet no file may appear. The refusal
// is only a status, whereas write_heightfield_file throws on an unknown extension.
TEST(WriteHeightfield, FormatsWithoutWriterReturnOneSilently) {
    scratch_dir dir;
    const height_grid g = grid_of(1, 1, {0.5f});
    for (int code : {9, -1}) {
        SCOPED_TRACE(code);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_heightfield(g, dir.file("out.png"), static_cast<file_format>(code)), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(file_exists(dir.file("out.png")));
    }
}

// The message quotes the last four bytes of the name, or the whole name when it is shorter:
// OUT.GIF gives .GIF and ab gives ab.
TEST(WriteHeightfieldFile, UnknownExtensionIsFatalWithTheEnding) {
    const height_grid g = grid_of(1, 1, {0.5f});
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"topo", "Error: topo has a missing or unknown file extension topo\n"},
        {"OUT.GIF", "Error: OUT.GIF has a missing or unknown file extension .GIF\n"},
        {"ab", "Error: ab has a missing or unknown file extension ab\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            write_heightfield_file(g, c.name);
            ADD_FAILURE() << "no error";
        } catch (const fatal_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_FALSE(e.on_stdout);
        }
    }
}

TEST(WriteHeightfield, PrintsProgressLineThenWrites) {
    scratch_dir dir;
    const height_grid g = grid_of(2, 1, {0.0f, 1.0f});
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_heightfield_file(g, dir.file("a.pgm")), 0);
    EXPECT_EQ(write_heightfield(g, dir.file("b.pg8"), FORMAT_PG8), 0);
    EXPECT_EQ(write_heightfield(g, dir.file("c.oct"), FORMAT_OCT), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Writing PGM ascii...\nWriting PGM binary...\nWriting Octave file...\n");
    // Heights 0.0 and 1.0 become 0 and 255, and the last value is also followed by a space before
    // the newline.
    EXPECT_EQ(read_file(dir.file("a.pgm")), "P2\n2 1\n255\n0 255 \n");
}

TEST(CellBlock, CopiesAreDeep) {
    height_grid a = grid_of(2, 1, {1.0f, 2.0f});
    height_grid b = a;
    // The cells sit behind a unique_ptr, so copying a grid has to duplicate the block. Writing to
    // b must leave a alone, and b's other cell shows that the contents came along.
    b.at(1, 0) = 5.0f;
    EXPECT_EQ(a.at(1, 0), 2.0f);
    EXPECT_EQ(b.at(0, 0), 1.0f);
    const height_grid z = make_grid(3, 2, cell_fill::zeroed);
    for (float v : z.values) EXPECT_EQ(v, 0.0f);
    // 65536 x 16384 x 4 is exactly 2^32, so a product wrapped to 32 bits would show as 0.
    EXPECT_EQ(grid_bytes(65536, 16384), 4294967296u);
    EXPECT_TRUE(grid_fits(65536, 16384));
    EXPECT_EQ(grid_bytes(70000, 70000), 19600000000u);
    EXPECT_TRUE(grid_fits(70000, 70000));
    // One block holds at most 2^63 - 1 bytes.
    EXPECT_TRUE(grid_fits(UINT32_MAX, std::uint64_t{1} << 29));
    // UINT32_MAX x 2^29 x 4 is 2^63 - 2^31, which still fits; one more row adds nearly 2^34 bytes
    // and passes the limit.
    EXPECT_FALSE(grid_fits(UINT32_MAX, (std::uint64_t{1} << 29) + 1));
    EXPECT_FALSE(grid_fits((std::uint64_t{1} << 29) + 1, UINT32_MAX));
    // The cell count is just under 2^64, but four times that is not representable, so the result
    // saturates.
    EXPECT_EQ(grid_bytes(UINT32_MAX, UINT32_MAX), UINT64_MAX);
}

}  // namespace
