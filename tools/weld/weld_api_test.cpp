// SPDX-License-Identifier: MIT
// heightfield::join against the built valeweld: the same bytes, and the
// sink receives exactly what the program prints.
#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// Holds heightfield::join to what the built valeweld does with the same files. Inputs come from
// numbered, whose cells rise by 1/37 in row order, so a misplaced cell changes the result.
// expect_join_is_valeweld runs the program, removes its output, makes the call with a
// recording_sink and compares status, printed lines and written bytes. The limit test goes through
// it only where the limit is met; elsewhere it checks the call alone, as valeweld's command line
// has no limit to give.
height_grid numbered(std::uint32_t w, std::uint32_t h, float base) {
    height_grid g = heightfield::make_grid(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) g.at(x, y) = base + static_cast<float>(x + y * w) / 37.0f;
    return g;
}

// valeweld, then the call on the same names (the output removed between
// them): status, lines, message and bytes.
void expect_join_is_valeweld(const scratch_dir& dir, const std::string& direction, const std::string& first,
                             const std::string& second, const std::string& dst, const std::string& message,
                             std::optional<std::uint64_t> max_cells = std::nullopt) {
    // The callers pass names made with dir.file: the call below runs in the test's own process, so
    // both sides need names that lead to the same files and print alike.
    const run_result program = run_program(VALEWELD_PATH, {direction, first, second, dst}, dir.path());
    const bool program_wrote = file_exists(dst);
    // Kept in memory, because the call writes to the same name.
    const std::string program_bytes = program_wrote ? read_file(dst) : "";
    // Without this, a call that wrote nothing would be compared with the program's own file and
    // pass.
    std::filesystem::remove(dst);

    recording_sink sink;
    // join reports failure by throwing, so 0 stands for a normal return.
    int status = 0;
    std::string got;
    try {
        heightfield::join(direction == "y" ? heightfield::direction::vertical : heightfield::direction::horizontal,
                          first, second, dst, &sink, max_cells);
    } catch (const heightfield::error& e) {
        status = e.status;
        got = e.what();
    }
    EXPECT_EQ(status, program.status);
    // An empty message stands for an expected success, anything else for status 1.
    EXPECT_EQ(status, message.empty() ? 0 : 1);
    EXPECT_EQ(got, message);
    EXPECT_EQ(sink.out_text, program.out);
    // Checked apart from the message, since a successful run can print a warning too, as with the
    // input a.TXT.
    EXPECT_EQ(sink.err_text, program.err);
    // Also catches a file that only one of the two left behind after a failure.
    EXPECT_EQ(file_exists(dst), program_wrote);
    if (program_wrote) {
        EXPECT_EQ(read_file(dst), program_bytes);
    }
}

TEST(JoinCall, BothDirectionsUnequalShapesEveryOutputIsValeweld) {
    scratch_dir dir;
    // Each side narrower and shorter in turn, 1-wide and 1-high sides, and
    // a first input too wide to be dumped; inputs in every readable format.
    const struct {
        // Width and height of each input; the extension of its name picks the format it is written
        // in.
        std::uint32_t w1, h1;
        const char* first;
        std::uint32_t w2, h2;
        const char* second;
    } shapes[] = {
        {3, 2, "a.tga", 2, 4, "b.mat"}, {2, 4, "a.pot", 3, 2, "b.pgm"}, {1, 1, "a.gif", 4, 3, "b.pg8"},
        {9, 2, "a.mat", 1, 5, "b.tga"}, {4, 1, "a.pgm", 1, 3, "b.pot"}, {5, 3, "a.png", 2, 2, "b.r16"},
    };
    // Six shapes, two directions and nine writers make 108 joins, each done once by the program
    // and once by the call.
    const char* const writable[] = {"pgm", "pg8", "oct", "mat", "gif", "pot", "tga", "png", "r16"};
    for (const auto& s : shapes) {
        heightfield::write_file(dir.file(s.first), numbered(s.w1, s.h1, 0.05f));
        heightfield::write_file(dir.file(s.second), numbered(s.w2, s.h2, 0.5f));
        for (const char* direction : {"x", "y"})
            for (const char* out : writable) {
                SCOPED_TRACE(std::string(direction) + " " + s.first + " " + s.second + " " + out);
                expect_join_is_valeweld(dir, direction, dir.file(s.first), dir.file(s.second),
                                        dir.file(std::string("out.") + out), "");
            }
    }
}

TEST(JoinCall, FailuresCarryTheProgramsMessageAndStatus) {
    scratch_dir dir;
    heightfield::write_file(dir.file("a.pgm"), numbered(3, 2, 0.1f));
    heightfield::write_file(dir.file("b.tga"), numbered(2, 4, 0.2f));
    std::string tga = read_file(dir.file("b.tga"));
    // Cuts the end off the pixel data while the header still announces all 2 x 4 cells.
    tga.resize(tga.size() - 3);
    write_file(dir.file("short.tga"), tga);
    // Three columns and no rows: a readable file that gives a grid without cells.
    write_file(dir.file("norows.pgm"), "P2\n3 0\n255\n");
    // The content of a.pgm under an extension that is not known, so it has to be recognised by
    // what it holds.
    write_file(dir.file("a.TXT"), read_file(dir.file("a.pgm")));
    const auto f = [&](const char* name) { return dir.file(name); };
    // An empty message marks a join that succeeds. Two inputs without rows still join, to 6 x 0,
    // and it is the PNG writer that refuses; beside an input with rows, the empty one has nothing
    // to fill with and the join itself fails.
    const struct {
        const char* direction;
        std::string first, second, dst;
        std::string message;
    } cases[] = {
        // The combiner's Targa reader returns status 1 after its message.
        {"x", f("a.pgm"), f("short.tga"), f("c.pgm"), "Read error, " + f("short.tga") + " file appears truncated.\n"},
        {"y", f("short.tga"), f("a.pgm"), f("c.pgm"), "Read error, " + f("short.tga") + " file appears truncated.\n"},
        {"x", f("a.TXT"), f("short.tga"), f("c.pgm"), "Read error, " + f("short.tga") + " file appears truncated.\n"},
        {"x", f("a.pgm"), f("gone.pgm"), f("c.pgm"), "Could not open input file : No such file or directory\n"},
        {"y", f("a.pgm"), f("b.tga"), f("c.xyz"), "Error: " + f("c.xyz") + " has a missing or unknown file extension .xyz\n"},
        {"x", f("norows.pgm"), f("norows.pgm"), f("c.png"),
         "Cannot write PNG file " + f("c.png") + ": a 6x0 grid does not fit (each side must be 1 to 2147483647)\n"},
        {"x", f("a.TXT"), f("b.tga"), f("c.png"), ""},
        {"y", f("a.pgm"), f("b.tga"), f("gone/c.tga"), "Trouble opening TGA file " + f("gone/c.tga") + "\n"},
        {"x", f("norows.pgm"), f("b.tga"), f("c.pgm"),
         "Could not join: the first input has no rows to fill out the result with.\n"},
        {"x", f("a.TXT"), f("b.tga"), f("c.gif"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " " + c.first + " " + c.second + " " + c.dst);
        expect_join_is_valeweld(dir, c.direction, c.first, c.second, c.dst, c.message);
    }
}

// Inputs of 3 x 2 and 2 x 4 cells: side by side 5 x 4, one above the
// other 3 x 6. A limit the result meets is valeweld's run; one cell less
// refuses the result after the "Joining" line, before anything is
// written; a limit below an input's cells refuses that input.
TEST(JoinCall, TheLimitCoversBothInputsAndTheResult) {
    scratch_dir dir;
    heightfield::write_file(dir.file("a.pgm"), numbered(3, 2, 0.1f));
    heightfield::write_file(dir.file("b.mat"), numbered(2, 4, 0.2f));
    // The PGM reader reports its count of cells, the Matlab reader the file it opens, and in that
    // order, since the first input is read first.
    const std::string read_both = "6 elements read.\nOpening matlab file " + dir.file("b.mat") + "...\n";
    // Ends before the direction's word, which each row adds for itself.
    const std::string joined = "Joining " + dir.file("a.pgm") + ": [3 x 2] and " + dir.file("b.mat") + ": [2 x 4] ";
    const struct {
        const char* direction;
        // Measured against 6 and 8 cells for the inputs and 20 or 18 for the result. A limit of 7
        // lets the first input in and stops at the second; 5 stops at the first, before a line is
        // printed.
        std::uint64_t limit;
        std::string message;  // "" for valeweld's run
        std::string out;      // the lines before a refusal
    } cases[] = {
        {"x", 20, "", ""},
        {"x", 19, "Error: the grid of 5 x 4 cells is above the limit of 19 cells\n", read_both + joined + "horizontally.\n"},
        {"y", 18, "", ""},
        {"y", 17, "Error: the grid of 3 x 6 cells is above the limit of 17 cells\n", read_both + joined + "vertically.\n"},
        {"x", 7, "Error: the grid of 2 x 4 cells is above the limit of 7 cells\n", read_both},
        {"y", 5, "Error: the grid of 3 x 2 cells is above the limit of 5 cells\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.limit));
        const std::string dst = dir.file("c.pgm");
        if (c.message.empty()) {
            // At exactly 20 or 18 cells the limit must make no difference to the run.
            expect_join_is_valeweld(dir, c.direction, dir.file("a.pgm"), dir.file("b.mat"), dst, "", c.limit);
            continue;
        }
        // An earlier row that succeeded has left c.pgm behind, and the last check of this loop
        // needs it gone.
        std::filesystem::remove(dst);
        recording_sink sink;
        try {
            heightfield::join(c.direction[0] == 'y' ? heightfield::direction::vertical
                                                    : heightfield::direction::horizontal,
                              dir.file("a.pgm"), dir.file("b.mat"), dst, &sink, c.limit);
            // Reached only if join returned in spite of the limit.
            ADD_FAILURE() << "joined";
        } catch (const heightfield::error& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.status, 1);
        }
        EXPECT_EQ(sink.out_text, c.out);
        // The message reaches the caller twice, in the exception and through the sink.
        EXPECT_EQ(sink.err_text, c.message);
        EXPECT_FALSE(file_exists(dst));
    }
}

}  // namespace
