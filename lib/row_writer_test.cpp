// SPDX-License-Identifier: MIT
#include "row_writer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each cell as "x,y " (variable length, so a misplaced piece shows), each
// row ended by a line feed: the text a whole-row writer gives.
std::string cell_text(std::uint32_t x, std::uint32_t y) { return std::to_string(x) + "," + std::to_string(y) + " "; }

std::string whole_rows(std::uint32_t w, std::uint32_t h) {
    std::string s;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) s += cell_text(x, y);
        s += '\n';
    }
    return s;
}

std::string written(std::uint32_t w, std::uint32_t h, std::size_t grain, std::size_t piece) {
    std::vector<std::uint8_t> memory;
    output_file file;
    EXPECT_EQ(file.open("mem", &memory), 0);
    write_rows(file, w, h, 24, grain,
               [](std::uint32_t y, std::uint32_t x0, std::uint32_t x1, char* out) {
                   for (std::uint32_t x = x0; x < x1; ++x) {
                       const std::string t = cell_text(x, y);
                       out = std::copy(t.begin(), t.end(), out);
                   }
                   return out;
               },
               piece);
    EXPECT_EQ(file.close(), 0);
    return {memory.begin(), memory.end()};
}

TEST(WriteRows, PiecesCutAnywhereGiveTheBytesOfWholeRows) {
    std::vector<grid_shape> shapes = small_shapes();
    shapes.push_back({7, 5});
    shapes.push_back({1, 40});
    // Pieces shorter than a row, as long, longer, and spanning rows; a grain
    // of 1 uses threads (when there are CPUs for them), a large one none.
    for (const unsigned cpus : {1u, 16u}) {
        cpu_limit limit(cpus);
        for (const grid_shape s : shapes) {
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                            std::size_t{s.w} + 1, std::size_t{2} * s.w + 1, std::size_t{1000}}) {
                for (const std::size_t grain : {std::size_t{1}, std::size_t{1} << 20}) {
                    SCOPED_TRACE(s.text() + " piece " + std::to_string(piece) + " grain " + std::to_string(grain) +
                                 " cpus " + std::to_string(cpus));
                    EXPECT_EQ(written(s.w, s.h, grain, piece), whole_rows(s.w, s.h));
                }
            }
        }
    }
}

TEST(WriteRows, RowsWithoutCellsAreLineFeeds) {
    // More rows than the file's buffer holds bytes.
    for (const std::uint32_t h : {1u, 3u, static_cast<std::uint32_t>(output_file::buffer_size) + 3}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(written(0, h, 1, 0), std::string(h, '\n'));
    }
}

}  // namespace
