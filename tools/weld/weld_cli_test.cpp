// SPDX-License-Identifier: MIT
#include "test_support.h"
#include "matlab.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs the built valeweld on small handmade files and compares its exit status, its printed lines
// and the bytes it writes with literal text. Together the expectations pin down the join: x sets
// the inputs side by side, y one above the other, and the smaller one is filled out from its own
// cells. They also fix the order of the printed lines: both inputs, the "Joining" line, the
// result's size, a dump of a narrow first input, then the writer's line. The usage below repeats
// the program's text, and the two must change together.
const std::string usage =
    "valeweld: A Heightfield Combiner v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeweld [ x | y ] <infile1> <infile2> <outfile> \n"
    "  joins two input files and writes as outfile. Reads/writes many types.\n"
    "  Determines filetype based on extension, eg:   valeweld x a.pot b.tga c.gif\n"
    "  x joins horizontally, y joins vertically.\n";

run_result weld(const scratch_dir& dir, const std::vector<std::string>& args) {
    return run_program(VALEWELD_PATH, args, dir.path());
}

// Two small ASCII inputs, maxval 255, so samples come back unchanged.
void write_inputs(const scratch_dir& dir) {
    // The comment line in the header checks that the reader skips it.
    write_file(dir.file("a.pgm"), "P2\n# made by hand\n3 2\n255\n1 2 3\n4 5 6\n");
    // All eight samples stand on one line: the size line, not the line breaks, decides where rows
    // end.
    write_file(dir.file("b.pgm"), "P2\n2 4\n255\n10 11 12 13 14 15 16 17\n");
}

TEST(WeldCli, WrongArgumentCountPrintsUsage) {
    scratch_dir dir;
    // No arguments, one too few and one too many.
    for (const auto& args : {std::vector<std::string>{}, {"x", "a.pgm", "b.pgm"},
                             {"x", "a.pgm", "b.pgm", "c.pgm", "d.pgm"}}) {
        const run_result r = weld(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
    }
    // The inputs named here do not exist, yet no message about them appears: the count is checked
    // first.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WeldCli, HorizontalJoinFillsTheShorterInput) {
    scratch_dir dir;
    write_inputs(dir);
    // The samples are dumped as fractions of 255 with two places: 1 / 255 prints as 0.00 and 3 /
    // 255 as 0.01.
    const run_result r = weld(dir, {"x", "a.pgm", "b.pgm", "c.pgm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Comments are swallowed silently; the dump shows the first input only.
    EXPECT_EQ(r.out,
              "6 elements read.\n8 elements read.\n"
              "Joining a.pgm: [3 x 2] and b.pgm: [2 x 4] horizontally.\n"
              "c.pgm: [5 x 4] \n"
              "Heightfield array: 3x2\n0: 0.00 0.01 0.01\n1: 0.02 0.02 0.02\n"
              "Writing PGM ascii...\n");
    // a.pgm has two rows against four. The rows it lacks are filled with the first cell of its
    // last row, the 4, while b.pgm's cells stand unchanged beside them.
    EXPECT_EQ(read_file(dir.file("c.pgm")),
              "P2\n5 4\n255\n1 2 3 10 11 \n4 5 6 12 13 \n4 4 4 14 15 \n4 4 4 16 17 \n");
}

// The output may be either input: both are read whole before it is
// truncated for writing.
TEST(WeldCli, OutputOverEitherInput) {
    scratch_dir dir;
    std::string p5 = "P5\n10 3\n255\n";
    // The largest value is 29 x 8 = 232, so no cell wraps around.
    for (int i = 0; i < 30; ++i) p5 += static_cast<char>(i * 8);
    // A row fewer, so that the join fills out.
    const std::string short_p5 = "P5\n10 2\n255\n" + p5.substr(p5.size() - 20);
    for (const char* direction : {"x", "y"}) {
        write_file(dir.file("a.pg8"), p5);
        write_file(dir.file("b.pg8"), short_p5);
        // The reference is the same join written to a third name, so the loop below tests only the
        // effect of overwriting an input.
        ASSERT_EQ(weld(dir, {direction, "a.pg8", "b.pg8", "expected.pg8"}).status, 0);
        for (const char* output : {"a.pg8", "b.pg8"}) {
            SCOPED_TRACE(std::string(direction) + " " + output);
            // The round before has overwritten one of the inputs, so both are written afresh.
            write_file(dir.file("a.pg8"), p5);
            write_file(dir.file("b.pg8"), short_p5);
            const run_result r = weld(dir, {direction, "a.pg8", "b.pg8", output});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir.file(output)), read_file(dir.file("expected.pg8")));
        }
    }
}

TEST(WeldCli, DirectionIsTheFirstCharacterCaseFolded) {
    // Only a leading y or Y means vertical. The other rows, "v" and the empty string among them,
    // join horizontally without a complaint.
    const struct {
        const char* direction;
        const char* word;
        const char* size;
    } cases[] = {
        {"y", "vertically", "[3 x 6]"},   {"Y", "vertically", "[3 x 6]"},
        {"yes", "vertically", "[3 x 6]"}, {"x", "horizontally", "[5 x 4]"},
        {"X", "horizontally", "[5 x 4]"}, {"v", "horizontally", "[5 x 4]"},
        {"xy", "horizontally", "[5 x 4]"}, {"", "horizontally", "[5 x 4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        scratch_dir dir;
        write_inputs(dir);
        const run_result r = weld(dir, {c.direction, "a.pgm", "b.pgm", "c.pg8"});
        EXPECT_EQ(r.status, 0);
        // Looks for the end of the "Joining" line together with the line after it, so the word and
        // the size must agree.
        EXPECT_NE(r.out.find(std::string("[2 x 4] ") + c.word + ".\nc.pg8: " + c.size + " \n"),
                  std::string::npos)
            << r.out;
    }
    scratch_dir dir;
    write_inputs(dir);
    ASSERT_EQ(weld(dir, {"y", "a.pgm", "b.pgm", "c.pg8"}).status, 0);
    // b.pgm is one column narrower than a.pgm. In a vertical join the gap is filled with the last
    // cell of its first row, 11, in each of its four rows.
    EXPECT_EQ(read_file(dir.file("c.pg8")),
              "P5\n3 6\n255\n" + bytes_of({1, 2, 3, 4, 5, 6, 10, 11, 11, 12, 13, 11, 14, 15, 11, 16, 17, 11}));
}

TEST(WeldCli, WideFirstInputIsNotDumped) {
    scratch_dir dir;
    // Nine columns is one more than the dump takes.
    write_file(dir.file("w.pgm"), "P2\n9 1\n255\n1 2 3 4 5 6 7 8 9\n");
    write_file(dir.file("n.pgm"), "P2\n1 1\n255\n0\n");
    const run_result r = weld(dir, {"y", "w.pgm", "n.pgm", "o.pgm"});
    EXPECT_EQ(r.out,
              "9 elements read.\n1 elements read.\n"
              "Joining w.pgm: [9 x 1] and n.pgm: [1 x 1] vertically.\n"
              "o.pgm: [9 x 2] \nWriting PGM ascii...\n");
    // The single cell of n.pgm fills the whole second row.
    EXPECT_EQ(read_file(dir.file("o.pgm")), "P2\n9 2\n255\n1 2 3 4 5 6 7 8 9 \n0 0 0 0 0 0 0 0 0 \n");
}

TEST(WeldCli, FirstInputIsDumpedUpToEightColumnsWhateverTheResult) {
    // Eight samples from 1 / 255 to 8 / 255, rounded to two places.
    const std::string eight_dump = "Heightfield array: 8x1\n0: 0.00 0.01 0.01 0.02 0.02 0.02 0.03 0.03\n";
    // The first input's width alone decides: with 8 columns it is dumped though the result has 17
    // or 9, and with 9 columns it is not, even beside an input of 8.
    const struct {
        std::string direction, first, second, joined, dump;
    } cases[] = {
        {"x", "8.pgm", "9.pgm", "Joining 8.pgm: [8 x 1] and 9.pgm: [9 x 1] horizontally.\no.pgm: [17 x 1] \n",
         eight_dump},
        {"y", "8.pgm", "9.pgm", "Joining 8.pgm: [8 x 1] and 9.pgm: [9 x 1] vertically.\no.pgm: [9 x 2] \n",
         eight_dump},
        {"x", "9.pgm", "8.pgm", "Joining 9.pgm: [9 x 1] and 8.pgm: [8 x 1] horizontally.\no.pgm: [17 x 1] \n", ""},
        {"y", "9.pgm", "8.pgm", "Joining 9.pgm: [9 x 1] and 8.pgm: [8 x 1] vertically.\no.pgm: [9 x 2] \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction + " " + c.first + " " + c.second);
        scratch_dir dir;
        write_file(dir.file("8.pgm"), "P2\n8 1\n255\n1 2 3 4 5 6 7 8\n");
        write_file(dir.file("9.pgm"), "P2\n9 1\n255\n1 2 3 4 5 6 7 8 9\n");
        const run_result r = weld(dir, {c.direction, c.first, c.second, "o.pgm"});
        EXPECT_EQ(r.status, 0);
        // The count lines follow the order of the arguments.
        const std::string counts = c.first == "8.pgm" ? "8 elements read.\n9 elements read.\n"
                                                      : "9 elements read.\n8 elements read.\n";
        EXPECT_EQ(r.out, counts + c.joined + c.dump + "Writing PGM ascii...\n");
    }
}

TEST(WeldCli, MixedFormatsJoinIntoAnyWriter) {
    scratch_dir dir;
    // The inputs that are awkward to write by hand come from the ramp program; each is asserted
    // because the joins below need the file.
    ASSERT_EQ(run_program(VALERAMP_PATH, {"r.tga", "4", "1"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(VALERAMP_PATH, {"r.mat", "2", "1"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(VALERAMP_PATH, {"r.gif", "3", "1"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(VALERAMP_PATH, {"r.pot", "2", "1"}, dir.path()).status, 0);
    ASSERT_EQ(run_program(VALERAMP_PATH, {"r.r16", "3", "1"}, dir.path()).status, 0);
    write_inputs(dir);
    // Targa is read quietly in the combiner: no diagnostic lines.
    const run_result r = weld(dir, {"x", "a.pgm", "r.tga", "j.mat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the very start, so this demands a prefix and leaves
    // the lines after it open.
    EXPECT_EQ(r.out.rfind("6 elements read.\nJoining a.pgm: [3 x 2] and r.tga: [4 x 4] horizontally.\n"
                          "j.mat: [7 x 4] \n", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Writing Matlab file...\n"), std::string::npos);

    // Every readable input and every writer.
    for (const char* in : {"r.tga", "r.mat", "r.gif", "r.pot", "r.r16", "a.pgm"}) {
        // b.pgm is the second input throughout, so each pair differs only in the format read first
        // and the format written.
        for (const char* out : {"o.pgm", "o.pg8", "o.oct", "o.mat", "o.gif", "o.pot", "o.tga", "o.r16"}) {
            SCOPED_TRACE(std::string(in) + " -> " + out);
            const run_result j = weld(dir, {"y", in, "b.pgm", out});
            EXPECT_EQ(j.status, 0) << j.err;
            EXPECT_TRUE(file_exists(dir.file(out)));
        }
    }
    // What was written reads back as the same join.
    ASSERT_EQ(weld(dir, {"x", "a.pgm", "b.pgm", "c.mat"}).status, 0);
    // c.mat is the 5 x 4 result of the line above, with its filled cells now ordinary ones. Joined
    // with b.pgm again it gives 7 x 4.
    ASSERT_EQ(weld(dir, {"x", "c.mat", "b.pgm", "d.pgm"}).status, 0);
    // The samples come back as the same whole numbers after a trip through the Matlab file, so
    // nothing was lost on the way.
    EXPECT_EQ(read_file(dir.file("d.pgm")),
              "P2\n7 4\n255\n1 2 3 10 11 10 11 \n4 5 6 12 13 12 13 \n4 4 4 14 15 14 15 \n"
              "4 4 4 16 17 16 17 \n");
}

// Inputs without cells in the dimension the join fills: the result has
// none either, and it is reported, dumped and written like any other.
TEST(WeldCli, InputsWithoutCellsJoinIntoAnEmptyResult) {
    scratch_dir dir;
    // z.pgm has five rows of no columns and flat.pgm five columns of no rows, so either side of
    // the size can be the zero.
    write_file(dir.file("z.pgm"), "P2\n0 5\n255\n");
    write_file(dir.file("flat.pgm"), "P2\n5 0\n255\n");
    // Matlab, 2 rows of 0 columns: type 10, mrows 2, ncols 0, imagf 0, namlen 5, "topo".
    write_file(dir.file("z.mat"), bytes_of({10, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}) +
                                      std::string("topo", 5));
    // The dump goes by rows: each one prints its label even with no cells to follow. flat.pgm,
    // without rows, gets the heading alone.
    const std::string rows5 = "Heightfield array: 0x5\n0:\n1:\n2:\n3:\n4:\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        // The ascii writer ends each row with a newline, so 5 + 5 empty rows leave ten of them;
        // the binary writer puts nothing after its header.
        std::string file;
    } cases[] = {
        {{"y", "z.pgm", "z.pgm", "o.pgm"},
         "0 elements read.\n0 elements read.\nJoining z.pgm: [0 x 5] and z.pgm: [0 x 5] vertically.\n"
         "o.pgm: [0 x 10] \n" + rows5 + "Writing PGM ascii...\n",
         "P2\n0 10\n255\n" + std::string(10, '\n')},
        {{"y", "z.mat", "z.mat", "o.pg8"},
         "Opening matlab file z.mat...\nOpening matlab file z.mat...\n"
         "Joining z.mat: [0 x 2] and z.mat: [0 x 2] vertically.\no.pg8: [0 x 4] \n"
         "Heightfield array: 0x2\n0:\n1:\nWriting PGM binary...\n",
         "P5\n0 4\n255\n"},
        {{"y", "z.pgm", "z.mat", "o.pgm"},
         "0 elements read.\nOpening matlab file z.mat...\n"
         "Joining z.pgm: [0 x 5] and z.mat: [0 x 2] vertically.\no.pgm: [0 x 7] \n" + rows5 +
             "Writing PGM ascii...\n",
         "P2\n0 7\n255\n" + std::string(7, '\n')},
        {{"x", "z.pgm", "z.pgm", "o.pgm"},
         "0 elements read.\n0 elements read.\nJoining z.pgm: [0 x 5] and z.pgm: [0 x 5] horizontally.\n"
         "o.pgm: [0 x 5] \n" + rows5 + "Writing PGM ascii...\n",
         "P2\n0 5\n255\n" + std::string(5, '\n')},
        {{"x", "flat.pgm", "flat.pgm", "o.pgm"},
         "0 elements read.\n0 elements read.\nJoining flat.pgm: [5 x 0] and flat.pgm: [5 x 0] horizontally.\n"
         "o.pgm: [10 x 0] \nHeightfield array: 5x0\nWriting PGM ascii...\n",
         "P2\n10 0\n255\n"},
        {{"y", "flat.pgm", "flat.pgm", "o.pgm"},
         "0 elements read.\n0 elements read.\nJoining flat.pgm: [5 x 0] and flat.pgm: [5 x 0] vertically.\n"
         "o.pgm: [5 x 0] \nHeightfield array: 5x0\nWriting PGM ascii...\n",
         "P2\n5 0\n255\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const run_result r = weld(dir, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_file(dir.file(c.args[3])), c.file);
    }
}

TEST(WeldCli, DeepBinaryPgmInputsReadTwoBytesASample) {
    scratch_dir dir;
    // 16 bits, 3 x 1; 10 bits, 2 x 2, one byte short of its last sample.
    write_file(dir.file("d16.pgm"), "P5\n3 1\n65535\n" + bytes_of({0x12, 0x34, 0xff, 0xff, 0, 1}));
    // Samples are two bytes, high byte first: 3, 255 is 1023, 2, 0 is 512 and 0, 3 is 3. The
    // single 1 at the end is half a sample, so three elements are read, one is reported missing
    // and its cell stays 0.
    write_file(dir.file("d10.pgm"), "P5\n2 2\n1023\n" + bytes_of({3, 255, 2, 0, 0, 3, 1}));
    const run_result r = weld(dir, {"x", "d16.pgm", "d10.pgm", "o.mat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "3 elements read.\n3 elements read.\nWarning: 1 points missing.\n"
              "Joining d16.pgm: [3 x 1] and d10.pgm: [2 x 2] horizontally.\no.mat: [5 x 2] \n"
              "Heightfield array: 3x1\n0: 0.07 1.00 0.00\nWriting Matlab file...\n");
    // Each file is scaled by its own maximum, 65535 here and 1023 for the other, so both reach 1
    // at full scale.
    const float first = static_cast<float>(0x1234 / 65535.0);
    // d16.pgm has one row against two, so the left of the second row is its first cell three
    // times, next to 3 / 1023 and the 0 of the missing sample.
    const height_grid want = grid_of(5, 2, {first, 1, static_cast<float>(1 / 65535.0), 1, static_cast<float>(512 / 1023.0),
                                            first, first, first, static_cast<float>(3 / 1023.0), 0});
    // The expected file comes from the library's own Matlab writer, so the comparison is about the
    // cells and not about the format.
    ASSERT_EQ(write_matlab(want, dir.file("want.mat"), "topo"), 0);
    EXPECT_EQ(read_file(dir.file("o.mat")), read_file(dir.file("want.mat")));
}

TEST(WeldCli, TruncatedTargaEndsWithStatusOne) {
    scratch_dir dir;
    write_inputs(dir);
    ASSERT_EQ(run_program(VALERAMP_PATH, {"r.tga", "4", "1"}, dir.path()).status, 0);
    std::string tga = read_file(dir.file("r.tga"));
    tga.resize(tga.size() - 3 * 5);  // five pixels short
    write_file(dir.file("t.tga"), tga);
    const run_result r = weld(dir, {"x", "a.pgm", "t.tga", "j.pgm"});
    EXPECT_EQ(r.status, 1);
    // The count line of the first input is already out when the second one fails; the "Joining"
    // line is not reached.
    EXPECT_EQ(r.out, "6 elements read.\n");
    EXPECT_EQ(r.err, "Read error, t.tga file appears truncated.\n");
    EXPECT_FALSE(file_exists(dir.file("j.pgm")));
}

TEST(WeldCli, FailuresPrintWhatWasDoneAndWriteNothing) {
    scratch_dir dir;
    write_inputs(dir);
    write_file(dir.file("norows.pgm"), "P2\n3 0\n255\n");
    // What is printed before the output name comes into play, shared by the rows that fail on
    // their extension.
    const std::string joined = "6 elements read.\n8 elements read.\n"
                               "Joining a.pgm: [3 x 2] and b.pgm: [2 x 4] horizontally.\n";
    const std::string dump = "Heightfield array: 3x2\n0: 0.00 0.01 0.01\n1: 0.02 0.02 0.02\n";
    // ".GIF" is refused although "gif" is known, so the extension's case matters. For a name
    // without a dot the message gives the whole name, "c", as the extension.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        // The output name is examined only when the result is written.
        {{"x", "a.pgm", "b.pgm", "c.GIF"}, 1, joined + "c.GIF: [5 x 4] \n" + dump,
         "Error: c.GIF has a missing or unknown file extension .GIF\n"},
        {{"x", "a.pgm", "b.pgm", "c"}, 1, joined + "c: [5 x 4] \n" + dump,
         "Error: c has a missing or unknown file extension c\n"},
        {{"x", "norows.pgm", "norows.pgm", "c.png"}, 1,
         "0 elements read.\n0 elements read.\nJoining norows.pgm: [3 x 0] and norows.pgm: [3 x 0] horizontally.\n"
         "c.png: [6 x 0] \nHeightfield array: 3x0\nWriting PNG file...\n",
         "Cannot write PNG file c.png: a 6x0 grid does not fit (each side must be 1 to 2147483647)\n"},
        {{"x", "a.pgm", "gone.pgm", "c.pgm"}, 1, "6 elements read.\n",
         "Could not open input file : No such file or directory\n"},
        {{"x", "norows.pgm", "b.pgm", "c.pgm"}, 1,
         "0 elements read.\n8 elements read.\n"
         "Joining norows.pgm: [3 x 0] and b.pgm: [2 x 4] horizontally.\n",
         "Could not join: the first input has no rows to fill out the result with.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        const run_result r = weld(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Holds for the PNG row too, though its "Writing" line was already printed.
        EXPECT_FALSE(file_exists(dir.file(c.args[3])));
    }
}

TEST(WeldCli, UnknownInputExtensionWarnsAndReadsByContent) {
    scratch_dir dir;
    write_inputs(dir);
    // Only the name changes, so the result must be the one that a.pgm gives.
    std::filesystem::rename(dir.path() / "a.pgm", dir.path() / "A.TXT");
    const run_result r = weld(dir, {"x", "A.TXT", "b.pgm", "c.pgm"});
    EXPECT_EQ(r.status, 0);
    // A warning and not an error: the run goes on and ends with status 0.
    EXPECT_EQ(r.err, "Warning: A.TXT has a missing or unknown file extension\n");
    EXPECT_EQ(read_file(dir.file("c.pgm")),
              "P2\n5 4\n255\n1 2 3 10 11 \n4 5 6 12 13 \n4 4 4 14 15 \n4 4 4 16 17 \n");
}

TEST(WeldCli, OversizeResultIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves far more address space than the 1 GiB this test allows.
    GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room for its shadow";
#endif
    const std::string prlimit = find_tool("prlimit");
    // The limit is set through prlimit, so without it the test is skipped and not failed.
    if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    scratch_dir dir;
    // 1 x 70000 beside 70000 x 1: 70001 x 70000 cells (19.6 GB) in an
    // address space of 1 GiB.
    write_file(dir.file("tall.pg8"), "P5\n1 70000\n255\n" + std::string(70000, '\x01'));
    // Each input takes only about 70 KB, so both are read within the limit and the result is the
    // first thing that cannot be held. Its 4900070000 cells also exceed 32 bits: a product kept in
    // 32 bits would wrap to 605102704.
    write_file(dir.file("flat.pg8"), "P5\n70000 1\n255\n" + std::string(70000, '\x02'));
    const run_result r =
        run_program(prlimit, {"--as=1073741824", VALEWELD_PATH, "x", "tall.pg8", "flat.pg8", "out.pg8"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The sizes are announced before the result is allocated, so the "Joining" line is still
    // printed.
    EXPECT_EQ(r.out, "70000 elements read.\n70000 elements read.\n"
                     "Joining tall.pg8: [1 x 70000] and flat.pg8: [70000 x 1] horizontally.\n");
    EXPECT_EQ(r.err, "Could not allocate memory for result array.\n");
    EXPECT_FALSE(file_exists(dir.file("out.pg8")));
}

TEST(WeldCli, FailedWriteIsReported) {
    scratch_dir dir;
    write_inputs(dir);
    // /dev/full can be opened but fails each write with "No space left on device"; the link gives
    // it a name whose extension picks the PG8 writer.
    std::filesystem::create_symlink("/dev/full", dir.path() / "full.pg8");
    const run_result r = weld(dir, {"x", "a.pgm", "b.pgm", "full.pg8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error writing output file full.pg8: No space left on device\n");
    // Here the file cannot even be opened, which has a message of its own.
    const run_result m = weld(dir, {"x", "a.pgm", "b.pgm", "no/such/dir.pgm"});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, "Could not open output file : No such file or directory\n");
}

}  // namespace
