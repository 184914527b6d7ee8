// SPDX-License-Identifier: MIT
#include "gif/decode.h"
#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The result points into the string's own memory, so the string has to outlive it; a temporary
// argument would leave it dangling once the full expression ends.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds the expected refusal for comparison as a whole, prefix and line feed included: above("4 x
// 3", "11") gives the text a 12-cell grid must produce under a limit of 11.
std::string above(const char* sides, const char* limit) {
    return std::string("Error: the grid of ") + sides + " cells is above the limit of " + limit + " cells\n";
}

// A limit counts cells and is itself allowed, so 4 x 3 passes at 12 and fails at 11, and a side of
// 0 passes even a limit of 0. 8589934592 x 2147483648 is exactly 2^64, which wraps to 0 in 64 bits
// and would slip under the largest limit; 4294967296 x 4294967295 is 2^64 - 2^32, still fits, and
// must pass.
TEST(CellLimit, ComparesTheProductWithoutWrapping) {
    const struct {
        // Sides are 64-bit because joining two grids adds them: twice 4294967295 is 8589934590,
        // beyond 32 bits.
        std::uint64_t width, height;
        std::optional<std::uint64_t> limit;
        const char* refusal;
    } cases[] = {
        {4, 3, 12, nullptr},
        {4, 3, 11, "Error: the grid of 4 x 3 cells is above the limit of 11 cells\n"},
        {3, 4, 11, "Error: the grid of 3 x 4 cells is above the limit of 11 cells\n"},
        {1, 1, 0, "Error: the grid of 1 x 1 cells is above the limit of 0 cells\n"},
        {0, 4294967295u, 0, nullptr},
        {4294967295u, 0, 0, nullptr},
        {65535, 65535, std::nullopt, nullptr},
        // A join's result: 2^65 - ... cells, whose 64-bit product wraps.
        {8589934590u, 4294967295u, UINT64_MAX,
         "Error: the grid of 8589934590 x 4294967295 cells is above the limit of 18446744073709551615 cells\n"},
        {8589934592u, 2147483648u, UINT64_MAX,
         "Error: the grid of 8589934592 x 2147483648 cells is above the limit of 18446744073709551615 cells\n"},
        {4294967296u, 4294967295u, UINT64_MAX, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        try {
            check_cell_limit(c.width, c.height, c.limit);
            // Reached only when the check did not throw, so a case that expects a refusal fails
            // here.
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const fatal_error& e) {
            // Has to stop the test on a null refusal, since the next line builds a std::string
            // from that pointer.
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(e.what(), std::string(c.refusal));
            EXPECT_FALSE(e.on_stdout);
        }
    }
}

// A 4 x 3 grid in each reader's format: the limit is met at 12 cells and
// passed at 11, through every way the library calls read.
struct reader_case {
    const char* what;
    file_format format;
    const char* name;
    bool fast;     // GIF and POT: the fast path reads the file
    bool careful;  // its data cut into 1-byte sub-blocks, which the careful path reads
};

const reader_case readers[] = {
    {"P2", FORMAT_PGM, "in.pgm", false, false},  {"P5", FORMAT_PG8, "in.pg8", false, false},
    {"Matlab", FORMAT_MAT, "in.mat", false, false}, {"Targa", FORMAT_TGA, "in.tga", false, false},
    {"GIF, fast", FORMAT_GIF, "in.gif", true, false}, {"GIF, careful", FORMAT_GIF, "in.gif", false, true},
    {"POT, fast", FORMAT_POT, "in.pot", true, false}, {"POT, careful", FORMAT_POT, "in.pot", false, true},
};

// Writes the 12-cell grid in the case's format; for a careful case it then splits the image data
// into 1-byte sub-blocks, leaving the coded data itself unchanged.
bytes file_for(const reader_case& r) {
    const height_grid grid = grid_of(4, 3, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 0.25f});
    bytes file = heightfield::write_bytes(grid, r.format);
    if (!r.careful) return file;
    // Header, table, descriptor and code size; then the sub-blocks.
    std::size_t at = 13 + 768 + 10 + 1;
    // The first 13 + 768 + 10 + 1 = 792 bytes are kept as they are, which leaves `at` on the
    // length byte of the first sub-block.
    bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    // The condition reads a length and steps past it, so `at` is on the block's data in the body
    // and on the next length after `at += n`. A block 3,a,b,c becomes 1,a,1,b,1,c. A length of 0
    // ends the loop, and at() throws if the data runs out first.
    for (std::size_t n; (n = file.at(at++)) != 0; at += n)
        for (std::size_t i = 0; i < n; ++i) cut.insert(cut.end(), {1, file.at(at + i)});
    // The loop stops at the closing 0 without copying it, so it is added back here, followed by
    // the GIF trailer byte.
    cut.insert(cut.end(), {0, ';'});
    return cut;
}

TEST(CellLimit, EveryReaderReadsAtTheLimitAndRefusesOneCellOver) {
    scratch_dir dir;
    for (const auto& r : readers) {
        SCOPED_TRACE(r.what);
        const bytes file = file_for(r);
        if (r.format == FORMAT_GIF || r.format == FORMAT_POT) {
            // Confirms that the file really takes the path its case is named for; otherwise both
            // cases could exercise the same decoder unnoticed.
            ASSERT_EQ(gif_decoder_accepts(file), r.fast);
        }
        const std::string path = dir.file(r.name);
        write_file(path, std::string(file.begin(), file.end()));
        // The reference for the limited reads below: a limit that is met must not change any cell.
        const height_grid unlimited = heightfield::read_bytes(file, r.format);
        ASSERT_EQ(unlimited.width, 4u);
        ASSERT_EQ(unlimited.height, 3u);

        // Only POT and Targa are not told by their content.
        const std::optional<file_format> by_content =
            r.format == FORMAT_POT || r.format == FORMAT_TGA ? std::optional(r.format) : std::nullopt;
        const struct {
            const char* how;
            // Each lambda has its own type, so std::function is what lets them share one array.
            std::function<height_grid(std::optional<std::uint64_t>)> read;
        } calls[] = {
            {"read_file by name", [&](auto limit) { return heightfield::read_file(path, std::nullopt, nullptr, limit); }},
            {"read_file by format", [&](auto limit) { return heightfield::read_file(path, r.format, nullptr, limit); }},
            {"read_bytes", [&](auto limit) { return heightfield::read_bytes(file, by_content, nullptr, limit); }},
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.how);
            const height_grid at_limit = call.read(12);
            EXPECT_EQ(at_limit.width, 4u);
            EXPECT_EQ(at_limit.height, 3u);
            // The form of std::equal with both ends also fails when the two grids differ in cell
            // count.
            EXPECT_TRUE(std::equal(at_limit.values.begin(), at_limit.values.end(), unlimited.values.begin(),
                                   unlimited.values.end()));
            const heightfield::error e = error_of([&] { call.read(11); });
            EXPECT_EQ(e.what(), above("4 x 3", "11"));
            EXPECT_EQ(e.status, 1);
        }
    }
}

// A few bytes claiming 65535 x 65535 cells (16 GiB) with room for far
// less: the limit refuses the claim before any allocation or any look at
// the missing raster.
TEST(CellLimit, AHostileHeaderIsRefusedBeforeAnythingIsAllocated) {
    // Both sides are stored low byte first, 255, 255, 0, 0 being 65535, and the file ends where
    // the cell data would begin.
    std::string matlab = bytes_of({10, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    std::string targa(18, '\0');
    targa[2] = 2;
    // Bytes 12 to 15 of a Targa header hold width and height, two bytes each, so all four at 0xff
    // claim 65535 x 65535.
    targa[12] = targa[13] = targa[14] = targa[15] = '\xff';
    targa[16] = 24;
    const struct {
        const char* what;
        std::string file;
        std::optional<file_format> format;
        // The size in the first two texts is 65535 x 65535 cells at 4 bytes each, 17179344900.
        const char* unlimited;  // what the same read gives without a limit
    } cases[] = {
        {"P5", "P5\n65535 65535\n255\n", std::nullopt,
         "Could not allocate memory for heightfield (17179344900 bytes)\n"},
        {"P2", "P2\n65535 65535\n255\n", std::nullopt,
         "Could not allocate memory for heightfield (17179344900 bytes)\n"},
        {"Matlab", matlab, std::nullopt, "Trouble reading data from file.\n: Unexpected end of file\n"},
        {"Targa", targa, FORMAT_TGA, "Read error, <memory> file appears truncated.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The room is 64 MiB, far below what the claimed grid needs. The callback reports through
        // its result: 2 when the unlimited read gives another text, 3 when the limited one is
        // refused with the wrong text or status, 4 when it is not refused, 0 when all is as
        // expected.
        const int status = status_with_address_room(std::uint64_t{64} << 20, [&] {
            std::string unlimited;
            try {
                // Run first without a limit to show that the file fails later for a different
                // reason, so the refusal below can only come from the limit.
                heightfield::read_bytes(span_of(c.file), c.format);
            } catch (const heightfield::error& e) {
                unlimited = e.what();
            }
            if (unlimited != c.unlimited) return 2;
            try {
                heightfield::read_bytes(span_of(c.file), c.format, nullptr, 1000000);
            } catch (const heightfield::error& e) {
                return std::string(e.what()) == above("65535 x 65535", "1000000") && e.status == 1 ? 0 : 3;
            }
            return 4;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
