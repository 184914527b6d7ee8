// SPDX-License-Identifier: MIT
#include "test_support.h"
#include "gif.h"
#include "matlab.h"
#include "octave.h"
#include "pgm.h"
#include "pot.h"
#include "r16.h"
#include "tga.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the built valeshift on small files in a scratch directory and compares exit status, both
// streams and the output bytes. The Valeshift fixture covers arguments, options, names and
// failures, one topic per test. The Conversion fixture takes an index into sources() and converts
// that input to each entry of targets, using the library's own writers on a known grid to make the
// reference files. The order of sources(), the names in source_name and the range given at the end
// have to agree. The usage text is a second copy of the program's and changes with it.
const char* const usage_text =
    "valeshift: A Heightfield Converter v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeshift <infile> <outfile> [fmin [fmax]]\n"
    "       valeshift <infile> <outfile> -negate\n"
    "       valeshift <infile> <outfile> -rescale\n"
    "  Converts heightfields: PGM|MAT|GIF|POT|TGA to PGM|PG8|MAT|OCT|GIF|POT|TGA\n"
    "  Determines filetype based on extension, eg:   valeshift file1.tga file1.pot\n"
    "  Rescale option scales data to fill entire range (8|16|32 bits).\n"
    "  Increase contrast by setting thresholds fmin [0..1], fmax [0..1]. \n"
    "  If no additional arguments present, no rescaling is done.\n"
    "  POT,TGA are 16-bit formats, MAT is Matlab floating point format.\n";

// googletest builds a new object for each test, so each starts in its own directory, while runs
// within one test see each other's files.
class Valeshift : public ::testing::Test {
protected:
    run_result run(const std::vector<std::string>& args, const std::string& stdout_path = "") {
        return run_program(VALESHIFT_PATH, args, dir.path(), stdout_path);
    }
    std::string file(const std::string& name) { return dir.file(name); }
    std::string contents(const std::string& name) { return read_file(file(name)); }
    scratch_dir dir;
};

// Expected Octave text for a grid of one row; the row count in the header is fixed, so rows must
// hold a single line.
std::string octave(const std::string& columns, const std::string& rows) {
    return "# name: topo\n# type: matrix\n# rows: 1\n# columns: " + columns + "\n" + rows;
}

// run_shift accepts two to five arguments; these are none, one and six.
TEST_F(Valeshift, WrongArgumentCountGivesUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"in.pgm"}, {"in.pgm", "out.pgm", "0", "1", "2", "3"}}) {
        SCOPED_TRACE(args.size());
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text);
    }
}

// The printed range is measured after negation: 0.2 and 0.4 become 0.8 and 0.6, and the range line
// says 0.6 to 0.8. The result is then stretched to 0..1, so 0.8 becomes 1 and 0.6 becomes 0. A
// grid whose cells are all equal has no range to stretch and gives 0.
TEST_F(Valeshift, OptionsTransformAndReport) {
    // A band maps v to (v - fmin) / (fmax - fmin), held within 0 to 1. With 0.25 and 0.75 the
    // sample 5 of 8 gives (0.625 - 0.25) / 0.5 = 0.75, while 1 of 8 lies below the band and 7 of 8
    // above it. The formula also serves reversed limits: with 1 and 0 the sample 1 of 4 gives
    // (0.25 - 1) / (0 - 1) = 0.75.
    const struct {
        std::vector<std::string> options;
        const char* input;
        std::string out;
        std::string data;
    } cases[] = {
        {{}, "P2\n2 1\n10\n2 4\n",
         "2 elements read.\nin.pgm: [2 x 1] \nInput file had range 2.00000e-01 .. 4.00000e-01\n"
         "Heightfield array: 2x1\n0: 0.20 0.40\n",
         octave("2", "2.000000e-01 4.000000e-01 \n")},
        {{"-negate"}, "P2\n3 1\n2\n0 1 2\n",
         "Inverting polarity of image.\n3 elements read.\nin.pgm: [3 x 1] \n"
         "Input file had range 0.00000e+00 .. 1.00000e+00\nHeightfield array: 3x1\n0: 1.00 0.50 0.00\n",
         octave("3", "1.000000e+00 5.000000e-01 0.000000e+00 \n")},
        {{"-negate", "0.5", "0.7"}, "P2\n2 1\n10\n2 4\n",
         "Inverting polarity of image.\n2 elements read.\nin.pgm: [2 x 1] \n"
         "Input file had range 6.00000e-01 .. 8.00000e-01\nHeightfield array: 2x1\n0: 1.00 0.00\n",
         octave("2", "1.000000e+00 0.000000e+00 \n")},
        {{"-rescale", "7"}, "P2\n3 1\n4\n1 2 3\n",
         "Rescaling to fill output range.\n3 elements read.\nin.pgm: [3 x 1] \n"
         "Input file had range 2.50000e-01 .. 7.50000e-01\nHeightfield array: 3x1\n0: 0.00 0.50 1.00\n",
         octave("3", "0.000000e+00 5.000000e-01 1.000000e+00 \n")},
        {{"0.25", "0.75"}, "P2\n3 1\n8\n1 5 7\n",
         "3 elements read.\nin.pgm: [3 x 1] \nInput file had range 1.25000e-01 .. 8.75000e-01\n"
         "Selecting range (2.500e-01 - 7.500e-01)\nHeightfield array: 3x1\n0: 0.00 0.75 1.00\n",
         octave("3", "0.000000e+00 7.500000e-01 1.000000e+00 \n")},
        {{"0.5"}, "P2\n3 1\n4\n1 2 3\n",
         "3 elements read.\nin.pgm: [3 x 1] \nInput file had range 2.50000e-01 .. 7.50000e-01\n"
         "Selecting range (5.000e-01 - 1.000e+00)\nHeightfield array: 3x1\n0: 0.00 0.00 0.50\n",
         octave("3", "0.000000e+00 0.000000e+00 5.000000e-01 \n")},
        {{"1", "0", "ignored"}, "P2\n2 1\n4\n0 1\n",
         "2 elements read.\nin.pgm: [2 x 1] \nInput file had range 0.00000e+00 .. 2.50000e-01\n"
         "Selecting range (1.000e+00 - 0.000e+00)\nHeightfield array: 2x1\n0: 1.00 0.75\n",
         octave("2", "1.000000e+00 7.500000e-01 \n")},
        // Equal thresholds make a step: above it 1, on or below it 0.
        {{"0.5", "0.5"}, "P2\n3 1\n4\n1 2 3\n",
         "3 elements read.\nin.pgm: [3 x 1] \nInput file had range 2.50000e-01 .. 7.50000e-01\n"
         "Selecting range (5.000e-01 - 5.000e-01)\nHeightfield array: 3x1\n0: 0.00 0.00 1.00\n",
         octave("3", "0.000000e+00 0.000000e+00 1.000000e+00 \n")},
        {{"-rescale"}, "P2\n2 1\n10\n3 3\n",
         "Rescaling to fill output range.\n2 elements read.\nin.pgm: [2 x 1] \n"
         "Input file had range 3.00000e-01 .. 3.00000e-01\nHeightfield array: 2x1\n0: 0.00 0.00\n",
         octave("2", "0.000000e+00 0.000000e+00 \n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        write_file(file("in.pgm"), c.input);
        std::vector<std::string> args = {"in.pgm", "out.oct"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The progress line comes last, after the dump, which shows the grid as it is written and
        // not as it was read.
        EXPECT_EQ(r.out, c.out + "Writing Octave file...\n");
        EXPECT_EQ(contents("out.oct"), c.data);
    }
}

// An option has to match exactly, including case and trailing blanks. Otherwise it is read as a
// number, which gives fmin 0, and fmax stays 1. With maxval 2 the samples -1, 1 and 3 are -0.5,
// 0.5 and 1.5, so the outer two are clipped and 0.5 * 255 is cut to 127.
TEST_F(Valeshift, NearMissOptionsAreThresholdsZeroToOne) {
    write_file(file("in.pgm"), "P2\n3 1\n2\n-1 1 3\n");
    for (const char* option : {"-Negate", "-negatex", "-rescale ", "word"}) {
        SCOPED_TRACE(option);
        const run_result r = run({"in.pgm", "out.pgm", option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "3 elements read.\nin.pgm: [3 x 1] \nInput file had range -5.00000e-01 .. 1.50000e+00\n"
                  "Selecting range (0.000e+00 - 1.000e+00)\nHeightfield array: 3x1\n0: 0.00 0.50 1.00\n"
                  "Writing PGM ascii...\n");
        EXPECT_EQ(contents("out.pgm"), "P2\n3 1\n255\n0 127 255 \n");
    }
}

TEST_F(Valeshift, ExtensionRules) {
    // The output name is refused before the input is opened.
    run_result r = run({"absent.pgm", "TOPO.GIF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The absent input is not mentioned, which shows that the run ended before trying to open it.
    EXPECT_EQ(r.err, "Error: TOPO.GIF has a missing or unknown file extension\n");
    // The trailing blank counts as part of the extension. Both names are examined before either
    // file is opened, so the warning about the input comes first and the output's error ends the
    // run.
    r = run({"absent.txt", "out.pgm "});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Warning: absent.txt has a missing or unknown file extension\n"
                     "Error: out.pgm  has a missing or unknown file extension\n");
    EXPECT_FALSE(file_exists(file("out.pgm ")));

    // An unknown input extension only warns; content decides the reader.
    write_file(file("TOPO.PGM"), "P5\n2 1\n255\n" + bytes_of({0, 255}));
    r = run({"TOPO.PGM", "out.pg8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: TOPO.PGM has a missing or unknown file extension\n");
    EXPECT_EQ(r.out, "2 elements read.\nTOPO.PGM: [2 x 1] \nInput file had range 0.00000e+00 .. 1.00000e+00\n"
                     "Heightfield array: 2x1\n0: 0.00 1.00\nWriting PGM binary...\n");
    EXPECT_EQ(contents("out.pg8"), "P5\n2 1\n255\n" + bytes_of({0, 255}));

    // A PNG is written and read by its signature, whatever its name.
    r = run({"TOPO.PGM", "out.png", "-negate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Inverting polarity of image.\n2 elements read.\nTOPO.PGM: [2 x 1] \n"
                     "Input file had range 0.00000e+00 .. 1.00000e+00\nHeightfield array: 2x1\n0: 1.00 0.00\n"
                     "Writing PNG file...\n");
    // Under a known extension there is no warning, although the content is a PNG; the reader goes
    // by the signature.
    std::filesystem::rename(file("out.png"), file("png.pgm"));
    r = run({"png.pgm", "back.pg8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The earlier run negated the samples 0 and 255, so the PNG held them in reverse.
    EXPECT_EQ(contents("back.pg8"), "P5\n2 1\n255\n" + bytes_of({255, 0}));
}

// R16 is chosen by its name; the size gives the side, and a size that
// is not twice a square is refused before anything is written.
TEST_F(Valeshift, R16InputsAreSquaresOfLittleEndianSamples) {
    // Read with the low byte first these are 0, 65535, 1 and 0x8000, which over 65535 give 0, 1,
    // about 0.00002 and about 0.5, row by row.
    write_file(file("in.r16"), bytes_of({0x00, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0x80}));
    run_result r = run({"in.r16", "out.tga"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "in.r16: [2 x 2] \nInput file had range 0.00000e+00 .. 1.00000e+00\n"
                     "Heightfield array: 2x2\n0: 0.00 1.00\n1: 0.00 0.50\nWriting TGA file...\n");
    // Width and height are the two 2s in the second half of the header. Each pixel is then a zero
    // byte followed by the sample's low and high byte, so 0x8000 becomes 0, 0, 0x80.
    EXPECT_EQ(contents("out.tga"), bytes_of({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 32}) +
                                       bytes_of({0, 0, 0, 0, 0xff, 0xff, 0, 1, 0, 0, 0, 0x80}));
    // The same bytes read by content are not R16.
    write_file(file("in.dat"), contents("in.r16"));
    // Without the .r16 name the raw samples match no signature and end up in the Matlab reader,
    // which rejects them. A search is used since a warning about the extension may come first.
    r = run({"in.dat", "out.pg8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Problem reading matlab file header."), std::string::npos) << r.err;

    // Six bytes are three samples, and three is not a square.
    write_file(file("odd.r16"), std::string(6, '\1'));
    r = run({"odd.r16", "out.pg8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot read R16 file odd.r16: 6 bytes are not the 16-bit samples of a square grid "
                     "(2 x n x n bytes)\n");
    EXPECT_FALSE(file_exists(file("out.pg8")));
}

// The inputs fail at successive stages: opening, the first read, the signature and the header. A
// directory can be opened for reading, so its error appears at the read.
TEST_F(Valeshift, InputFailures) {
    std::filesystem::create_directory(file("dir.pgm"));
    write_file(file("one.pgm"), "P");
    write_file(file("zero.pgm"), "P2\n1 1\n0\n5\n");
    const struct {
        const char* input;
        const char* err;
    } cases[] = {
        {"absent.pgm", "Could not open input file : No such file or directory\n"},
        {"dir.pgm", "Could not read file: Is a directory\n"},
        {"one.pgm", "Could not read file: Unexpected end of file\n"},
        {"zero.pgm", "Invalid PGM header: maxval is 0 or not a number\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const run_result r = run({c.input, "out.pgm"});
        EXPECT_EQ(r.status, 1);
        // The line with the number of elements is printed after a successful read, so a refused
        // input leaves standard output empty.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(file("out.pgm")));
    }
    // More bytes than one block can hold, on any machine.
    write_file(file("huge.pgm"), "P5\n4294967295 536870913\n255\n");
    const run_result r = run({"huge.pgm", "out.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not allocate memory for heightfield (9223372051887161340 bytes)\n");
}

// The output may be the input itself, under its own name or another link:
// the file is read whole before it is truncated for writing.
TEST_F(Valeshift, OutputOverItsOwnInput) {
    // Twelve columns keep the grid above the dump's limit. The largest sample is 23 * 10 = 230,
    // which fits in a byte.
    std::string p5 = "P5\n12 2\n255\n";
    for (int i = 0; i < 24; ++i) p5 += static_cast<char>(i * 10);
    std::string tga(18, '\0');
    // A minimal Targa header: type 2, 12 columns, 2 rows and 24 bits per pixel, with the remaining
    // fields left at zero except the descriptor.
    tga[2] = 2;
    tga[12] = 12;
    tga[14] = 2;
    tga[16] = 24;
    tga[17] = 32;
    // The braces build the string from single characters, so the leading zero byte is kept; a C
    // string would end there.
    for (int i = 0; i < 24; ++i) tga += std::string{'\0', static_cast<char>(i * 7), static_cast<char>(i)};
    const struct {
        std::string input;
        std::string bytes;
        std::string output;
    } cases[] = {{"a.pgm", p5, "a.pgm"}, {"a.tga", tga, "a.tga"}, {"a.pgm", p5, "link.pg8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The last four characters are the extension with its dot, so the reference is made by the
        // same writer as the output under test.
        const std::string expected = "expected" + c.output.substr(c.output.size() - 4);
        write_file(file("copy" + c.input), c.bytes);
        // The expected file comes from a copy converted to a separate name, where reading and
        // writing cannot touch the same file.
        ASSERT_EQ(run({"copy" + c.input, expected, "-negate"}).status, 0);
        write_file(file(c.input), c.bytes);
        // A hard link is a second name for the same data, so truncating link.pg8 empties a.pgm
        // too. Comparing the two names would not reveal that.
        if (c.output != c.input) std::filesystem::create_hard_link(file(c.input), file(c.output));
        const run_result r = run({c.input, c.output, "-negate"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contents(c.output), contents(expected));
        // Frees the name for the next case; for the link this removes one name and leaves the
        // input in place.
        std::filesystem::remove(file(c.output));
    }
}

// The limit counts columns and not cells: 8 x 2 is dumped with 16 cells, 9 x 1 is not with 9.
TEST_F(Valeshift, DumpOnlyUpToEightColumns) {
    write_file(file("eight.pgm"), "P5\n8 2\n255\n" + std::string(16, '\0'));
    run_result r = run({"eight.pgm", "out.pg8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "16 elements read.\neight.pgm: [8 x 2] \nInput file had range 0.00000e+00 .. 0.00000e+00\n"
                     "Heightfield array: 8x2\n0: 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00\n"
                     "1: 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00\nWriting PGM binary...\n");
    write_file(file("nine.pgm"), "P5\n9 1\n255\n" + std::string(9, '\xff'));
    r = run({"nine.pgm", "out.pg8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "9 elements read.\nnine.pgm: [9 x 1] \nInput file had range 1.00000e+00 .. 1.00000e+00\n"
                     "Writing PGM binary...\n");
    EXPECT_EQ(contents("out.pg8"), "P5\n9 1\n255\n" + std::string(9, '\xff'));
}

TEST_F(Valeshift, EmptyGridConverts) {
    // The signature alone is enough: missing sizes are read as 0, and the absent maxval does not
    // matter without samples. A single "P" is refused instead, as InputFailures shows.
    write_file(file("empty.pgm"), "P5");
    for (const char* option : {"-negate", "-rescale", "0.5"}) {
        SCOPED_TRACE(option);
        const run_result r = run({"empty.pgm", "out.pgm", option});
        EXPECT_EQ(r.status, 0);
        // The threshold has no opening line; its band is reported after the range, so the two
        // parts are placed separately in the expected text.
        const std::string head = option[0] == '-' ? (option[1] == 'n' ? "Inverting polarity of image.\n"
                                                                       : "Rescaling to fill output range.\n")
                                                  : "";
        const std::string band = option[0] == '-' ? "" : "Selecting range (5.000e-01 - 1.000e+00)\n";
        EXPECT_EQ(r.out, head + "0 elements read.\nempty.pgm: [0 x 0] \n"
                                "Input file had range 0.00000e+00 .. 0.00000e+00\n" +
                             band + "Heightfield array: 0x0\nWriting PGM ascii...\n");
        EXPECT_EQ(contents("out.pgm"), "P2\n0 0\n255\n");
    }
}

TEST_F(Valeshift, LongNamesAccepted) {
    // The output name is 254 characters with its extension, one below the 255 bytes that common
    // Linux file systems allow for a name.
    const std::string name = std::string(200, 'n') + ".pgm";
    write_file(file(name), "P2\n1 1\n1\n1\n");
    const run_result r = run({name, std::string(250, 'o') + ".pg8"});
    EXPECT_EQ(r.status, 0);
    // The first line takes 17 characters with its newline, the name 204 and the colon 1, which
    // makes 18 + 204.
    EXPECT_EQ(r.out.substr(0, 18 + 204), "1 elements read.\n" + name + ":");
    EXPECT_EQ(contents(std::string(250, 'o') + ".pg8"), "P5\n1 1\n255\n\xff");
}

// The cases fail at writing, at a missing directory and at a name taken by a directory.
TEST_F(Valeshift, WriteFailuresAreReported) {
    write_file(file("in.pgm"), "P2\n2 1\n1\n0 1\n");
    std::filesystem::create_symlink("/dev/full", file("full.pgm"));
    std::filesystem::create_directory(file("taken.pg8"));
    const struct {
        const char* output;
        const char* writing;
        const char* err;
    } cases[] = {
        {"full.pgm", "Writing PGM ascii...\n", "Error writing output file full.pgm: No space left on device\n"},
        {"nodir/out.pg8", "Writing PGM binary...\n", "Could not open output file : No such file or directory\n"},
        {"taken.pg8", "Writing PGM binary...\n", "Could not open output file : Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const run_result r = run({"in.pgm", c.output});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The input's whole report is still expected, since reading, mapping and the dump are
        // finished before the output is opened.
        EXPECT_EQ(r.out, std::string("2 elements read.\nin.pgm: [2 x 1] \n"
                                     "Input file had range 0.00000e+00 .. 1.00000e+00\n"
                                     "Heightfield array: 2x1\n0: 0.00 1.00\n") +
                             c.writing);
    }
}

TEST_F(Valeshift, FullStandardOutputFails) {
    write_file(file("in.pgm"), "P2\n2 1\n1\n0 1\n");
    const run_result r = run({"in.pgm", "out.pgm"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error writing standard output: No space left on device\n");
    // The output file is complete although the status is 1: the failure of standard output does
    // not stop the conversion.
    EXPECT_EQ(contents("out.pgm"), "P2\n2 1\n255\n0 255 \n");
}

// ---- Conversions between every readable and every writable format ----

std::string le32(std::uint32_t v) {
    // The low byte comes first, so 10 becomes 0a 00 00 00. The last shift needs no mask because v
    // is unsigned and 32 bits wide.
    return bytes_of({static_cast<int>(v & 255), static_cast<int>((v >> 8) & 255), static_cast<int>((v >> 16) & 255),
                     static_cast<int>(v >> 24)});
}

std::string le_float(float f) {
    std::uint32_t bits;
    // Copying the bytes gives the float's bit pattern without reading it through a pointer of
    // another type, which the language does not allow. 0.25f is 0x3e800000 and becomes 00 00 80
    // 3e.
    std::memcpy(&bits, &f, 4);
    return le32(bits);
}

// A palette GIF from rows of colour indices, with a palette that is not
// the heightfield one: readers go by index alone.
std::string gif_of(const std::vector<std::vector<int>>& rows) {
    // There must be at least one row, and the others must be as long as the first, because the
    // pixel loop below indexes each of them up to this width.
    const int width = static_cast<int>(rows[0].size());
    const int height = static_cast<int>(rows.size());
    gdImagePtr im = gdImageCreate(width, height);
    // A new palette image hands out its indices in order, so colour i gets index i. All 256 are
    // allocated, so each sample byte is a valid index.
    for (int i = 0; i < 256; ++i) gdImageColorAllocate(im, i, 255 - i, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) gdImageSetPixel(im, x, y, rows[y][x]);
    int size = 0;
    void* data = gdImageGifPtr(im, &size);
    // The length is passed because GIF data contains zero bytes. The copy has to be made before
    // gdFree releases the buffer.
    std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
    gdFree(data);
    gdImageDestroy(im);
    return bytes;
}

// The quotient is formed in double and rounded to float once. The grids are compared through files
// that hold the floats, so a last bit that differs could show.
float q(double v) { return static_cast<float>(v); }

// The expected standard output is put together from these parts in the order of the run:
// out_before, the line with name and size, report, and then the target's own line.
struct source_format {
    const char* extension;
    std::string bytes;
    std::vector<float> grid;  // 3 x 2, row-major, as the reader gives it
    std::string out_before;   // the reader's lines
    std::string err;
    std::string report;  // range line and dump
};

// Builds the inputs by hand, without the program's writers, so that an error shared by a reader
// and its writer would show. The position of an entry is its test parameter, so a new one needs a
// name in source_name and a larger range.
std::vector<source_format> sources() {
    // 51 / 255 is 0.2. This grid is shared by the entries whose samples are eighths of a word or
    // their exact 16-bit equivalents.
    const std::vector<float> eight_bit = {0, 0.2f, 1, q(128 / 255.0), q(10 / 255.0), q(1 / 255.0)};
    const std::string eight_bit_report =
        "Input file had range 0.00000e+00 .. 1.00000e+00\nHeightfield array: 3x2\n0: 0.00 0.20 1.00\n"
        "1: 0.50 0.04 0.00\n";
    // The second and third numbers are 2 rows and 3 columns. The fifth is the length of the name
    // with its terminating zero, which is why the string is built with length 5.
    std::string mat = le32(10) + le32(2) + le32(3) + le32(0) + le32(5) + std::string("topo", 5);
    // Matlab stores columns, so the pairs (0.25, 0.5), (-0.25, 2) and (1.5, 0.75) become the rows
    // 0.25 -0.25 1.5 and 0.5 2 0.75 of the expected grid.
    for (float f : {0.25f, 0.5f, -0.25f, 2.0f, 1.5f, 0.75f}) mat += le_float(f);  // column by column
    // Two-byte P5 samples, most significant first.
    const auto big_endian = [](std::initializer_list<int> samples) {
        std::string s;
        // 1023 is 0x03ff and becomes 03 ff.
        for (int v : samples) s += bytes_of({v >> 8, v & 255});
        return s;
    };
    std::string tga = bytes_of({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 32});
    // The sample's low byte comes before its high byte, the reverse of the PGM order above: 32768
    // becomes 0, 0, 0x80.
    for (int s : {0, 65535, 32767, 13107, 257, 32768}) tga += bytes_of({0, s & 255, s >> 8});
    // A POT image is twice as wide as its grid, with the high bytes in the left half and the low
    // bytes in the right. 0x4000 at x = 0 puts 0x40 in column 0 and 0 in column 3.
    const int pot_samples[2][3] = {{0, 0x8000, 0xffff}, {0x4000, 0x0100, 0x0001}};
    std::vector<std::vector<int>> pot_rows(2, std::vector<int>(6));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            pot_rows[y][x] = pot_samples[y][x] >> 8;
            pot_rows[y][3 + x] = pot_samples[y][x] & 255;
        }
    // The divisors differ: POT samples are divided by 65536, so 0xffff stays just below 1, while
    // Targa divides by 65535 and reaches it. In the first 16-bit PGM each sample is 257 times the
    // 8-bit one, and 65535 is 257 * 255, so its grid and report are those of the 8-bit files. The
    // 10-bit PGM needs two bytes per sample because its maxval is above 255, and it is divided by
    // 1023.
    return {
        {"pgm", "P2\n# hand made\n3 2\n255\n0 51 255\n128 10 1\n", eight_bit,
         "comment: hand made\n6 elements read.\n", "", eight_bit_report},
        {"pg8", "P5\n3 2\n255\n" + bytes_of({0, 51, 255, 128, 10, 1}), eight_bit, "6 elements read.\n", "",
         eight_bit_report},
        {"mat", mat, {0.25f, -0.25f, 1.5f, 0.5f, 2.0f, 0.75f}, "Opening matlab file in.mat...\n", "",
         "Input file had range -2.50000e-01 .. 2.00000e+00\nHeightfield array: 3x2\n0: 0.25 -0.25 1.50\n"
         "1: 0.50 2.00 0.75\n"},
        {"gif", gif_of({{0, 51, 255}, {128, 10, 1}}), eight_bit, "", "", eight_bit_report},
        {"pot", gif_of(pot_rows), {0, 0.5f, q(65535 / 65536.0), 0.25f, q(1 / 256.0), q(1 / 65536.0)}, "",
         "allocating 24 bytes for array\n",
         "Input file had range 0.00000e+00 .. 9.99985e-01\nHeightfield array: 3x2\n0: 0.00 0.50 1.00\n"
         "1: 0.25 0.00 0.00\n"},
        {"tga", tga, {0, 1, q(32767 / 65535.0), 0.2f, q(257 / 65535.0), q(32768 / 65535.0)}, "",
         "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 24 bytes for array\n",
         "Input file had range 0.00000e+00 .. 1.00000e+00\nHeightfield array: 3x2\n0: 0.00 1.00 0.50\n"
         "1: 0.20 0.00 0.50\n"},
        {"pgm", "P5\n3 2\n65535\n" + big_endian({0, 13107, 65535, 32896, 2570, 257}),
         {0, 0.2f, 1, q(32896 / 65535.0), q(2570 / 65535.0), q(257 / 65535.0)}, "6 elements read.\n", "",
         eight_bit_report},
        {"pgm", "P5\n3 2\n1023\n" + big_endian({0, 1023, 512, 205, 41, 4}),
         {0, 1, q(512 / 1023.0), q(205 / 1023.0), q(41 / 1023.0), q(4 / 1023.0)}, "6 elements read.\n", "",
         "Input file had range 0.00000e+00 .. 1.00000e+00\nHeightfield array: 3x2\n0: 0.00 1.00 0.50\n"
         "1: 0.20 0.04 0.00\n"},
    };
}

// write makes the reference file directly from a grid and returns 0 on success; writing is the
// progress line that the program prints for the same format.
struct target_format {
    const char* extension;
    const char* writing;
    std::function<int(const height_grid&, const std::string&)> write;
};

// The lambdas fit writers with further parameters to the common signature. The name "topo" has to
// be the one valeshift puts into its files, or the reference would differ.
const target_format targets[] = {
    {"pgm", "Writing PGM ascii...\n", write_pgm_ascii},
    {"pg8", "Writing PGM binary...\n", write_pgm_binary},
    {"mat", "Writing Matlab file...\n", [](const height_grid& g, const std::string& n) { return write_matlab(g, n, "topo"); }},
    {"oct", "Writing Octave file...\n", [](const height_grid& g, const std::string& n) { return write_octave(g, n, "topo"); }},
    {"gif", "Writing GIF file...\n", write_gif},
    {"pot", "Writing POT file...\n", write_pot},
    {"tga", "Writing TGA file...\n", write_tga},
    {"r16", "Writing R16 file...\n", [](const height_grid& g, const std::string& n) { return write_r16_to(g, n, nullptr); }},
};

// The parameter is an index into sources(), and each input gets its own directory.
class Conversion : public ::testing::TestWithParam<std::size_t> {
protected:
    scratch_dir dir;
};

// The output must be what the format's writer makes of exactly the grid
// that the input holds.
TEST_P(Conversion, ToEveryWritableFormat) {
    // The entry is copied because the vector returned by sources() is gone at the end of this
    // statement; a reference would dangle.
    const source_format source = sources()[GetParam()];
    const std::string in = std::string("in.") + source.extension;
    write_file(dir.file(in), source.bytes);
    height_grid expected = heightfield::make_grid(3, 2);
    // Both sides are row-major, and 3 x 2 cells match the six values of each source grid.
    std::copy(source.grid.begin(), source.grid.end(), expected.values.begin());
    for (const auto& target : targets) {
        SCOPED_TRACE(target.extension);
        const std::string out = std::string("out.") + target.extension;
        const run_result r = run_program(VALESHIFT_PATH, {in, out}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, source.err);
        // A missing or extra line of the reader, the report or the writer breaks this equality,
        // and so does a change in their order.
        EXPECT_EQ(r.out, source.out_before + in + ": [3 x 2] \n" + source.report + target.writing);
        const std::string reference = dir.file(std::string("reference.") + target.extension);
        // Without a reference the last comparison would mean nothing, so a failed write ends the
        // test.
        ASSERT_EQ(target.write(expected, reference), 0);
        ASSERT_TRUE(file_exists(dir.file(out)));
        EXPECT_EQ(read_file(dir.file(out)), read_file(reference));
    }
}

std::string source_name(const ::testing::TestParamInfo<std::size_t>& info) {
    static const char* const names[] = {"AsciiPgm", "BinaryPgm", "Matlab", "Gif", "Pot", "Targa", "SixteenBitPgm",
                                        "TenBitPgm"};
    // The names follow the order of sources(). googletest needs them unique and made of letters
    // and digits, so the extensions would not do: "pgm" occurs three times.
    return names[info.param];
}

// The upper bound is excluded, so this covers indices 0 to 7, one for each entry of sources().
INSTANTIATE_TEST_SUITE_P(FromEachReadableFormat, Conversion, ::testing::Range<std::size_t>(0, 8), source_name);

}  // namespace
