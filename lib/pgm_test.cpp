// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"
#include "numbers.h"

#include "test_support.h"
#include "pgm.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sends standard output to a temporary file for the lifetime of the
// object, so the reader's console lines can be compared.
class stdout_capture {
public:
    // Moves descriptor 1 itself onto a temporary file, so output is caught however it reaches
    // standard output. The flush comes first: text already sitting in the stdio buffer would
    // otherwise be written into the temporary file and be taken for the reader's lines.
    stdout_capture() {
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    // Puts standard output back when an exception unwinds the scope too, as when parse_pgm throws
    // inside parse().
    ~stdout_capture() { finish(); }
    // A copy would hold the same saved descriptor and FILE, and both objects would close them.
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Ends the capture and returns its text. file_ doubles as the "still capturing" flag, so a
    // second call, such as the destructor's after an explicit finish(), skips the restoring and
    // returns the same text.
    std::string finish() {
        if (file_) {
            // Must run before dup2 puts descriptor 1 back, or the lines still buffered would go to
            // the real output and be absent from text_.
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            // Descriptor 1 was a duplicate of this file's descriptor and shares its offset, which
            // now stands at the end of the captured text.
            std::rewind(file_);
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

private:
    // A duplicate of the original standard output, held from the constructor until finish() puts
    // it back and closes it.
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

struct read_result {
    height_grid grid;
    std::string out;
};

// A view without ownership: the string has to outlive the span and whatever keeps it.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Parses bytes in memory and returns the grid with the text printed meanwhile. A fatal_error
// passes through to the caller and fails the test; inputs meant to be refused go through
// fatal_text instead.
read_result parse(const std::string& bytes, const read_options& opt = {}) {
    read_result r;
    stdout_capture capture;
    r.grid = parse_pgm(span_of(bytes), opt);
    r.out = capture.finish();
    return r;
}

// The exact fatal text, or a marker when nothing was thrown.
std::string fatal_text(const std::string& bytes, std::string* out = nullptr) {
    // The capture surrounds the parse so that lines printed before a refusal can be checked
    // through `out`. With a null `out` the text is dropped and the destructor restores standard
    // output.
    stdout_capture capture;
    std::string text = "(no error)";
    try {
        parse_pgm(span_of(bytes), {});
    } catch (const fatal_error& e) {
        // Checked for whichever input is refused: the message must not be marked for standard
        // output, where the reader's ordinary lines go.
        EXPECT_FALSE(e.on_stdout);
        text = e.what();
    }
    if (out) *out = capture.finish();
    return text;
}

// Copies the cells into a plain vector so that EXPECT_EQ compares them exactly, float by float,
// with no tolerance.
std::vector<float> values_of(const height_grid& g) { return {g.values.begin(), g.values.end()}; }

// Rounds a quotient computed in double to float in one step, as pgm_word_value does. Dividing
// floats instead could differ in the last bit and fail the exact comparisons.
float q(double v) { return static_cast<float>(v); }

// One input and all that reading it must yield: sides, cells in file order, and the whole console
// text including warnings.
struct grid_case {
    const char* what;
    std::string bytes;
    std::uint32_t width, height;
    std::vector<float> values;
    std::string out;
};

TEST(PgmRead, GridsFromHeaderAndSamples) {
    const float inf = std::numeric_limits<float>::infinity();
    // Two rules explain the odder rows. A missing header field reuses the last text read: "P5\n3"
    // gives width 3, height 3 and maxval 3, hence nine missing cells. Text that is not a number
    // counts as 0: in "3 # x" the "#" stands where the height belongs, so the height is 0. One
    // byte ends the raw header, so after "255\r\n" the CR is consumed and the LF is sample 10.
    const grid_case cases[] = {
        {"raw example, bytes 10 and 32 are samples", "P5\n3 2\n255\n" + bytes_of({32, 0, 255, 10, 128, 51}), 3, 2,
         {q(32 / 255.0), 0, 1, q(10 / 255.0), q(128 / 255.0), 0.2f}, "6 elements read.\n"},
        {"ascii divided by maxval", "P2\n2 2\n100\n0 50 100 25\n", 2, 2, {0, 0.5f, 1, 0.25f}, "4 elements read.\n"},
        {"ascii short by one", "P2\n2 2\n255\n0 255 128\n", 2, 2, {0, 1, q(128 / 255.0), 0},
         "3 elements read.\nWarning: 1 points missing.\n"},
        {"raw short by two", "P5\n2 2\n255\n" + bytes_of({255, 51}), 2, 2, {1, 0.2f, 0, 0},
         "2 elements read.\nWarning: 2 points missing.\n"},
        {"data after the grid ignored", "P2\n1 1\n10\n7 8 9\n", 1, 1, {0.7f}, "1 elements read.\n"},
        {"nothing clamped", "P2\n3 1\n100\n-50 150 1e2\n", 3, 1, {-0.5f, 1.5f, 1}, "3 elements read.\n"},
        {"non-number sample counts as 0", "P2\n3 1\n10\nx 5 2.5z\n", 3, 1, {0, 0.5f, 0.25f}, "3 elements read.\n"},
        {"sample rounded to single before dividing", "P2\n1 1\n3\n0.1\n", 1, 1,
         {q(static_cast<double>(0.1f) / 3)}, "1 elements read.\n"},
        // Above maxval 255 a raw sample is two bytes, most significant first.
        {"raw 16-bit, even width", "P5\n2 1\n65535\n" + bytes_of({255, 255, 1, 0}), 2, 1, {1, q(256 / 65535.0)},
         "2 elements read.\n"},
        {"raw 16-bit, odd width", "P5\n3 1\n65535\n" + bytes_of({0x12, 0x34, 0, 1, 128, 0}), 3, 1,
         {q(0x1234 / 65535.0), q(1 / 65535.0), q(32768 / 65535.0)}, "3 elements read.\n"},
        {"raw 10-bit, nothing clamped", "P5\n2 2\n1023\n" + bytes_of({3, 255, 0, 0, 2, 0, 255, 255}), 2, 2,
         {1, 0, q(512 / 1023.0), q(65535 / 1023.0)}, "4 elements read.\n"},
        {"raw 1x1 at maxval 256, the first of two bytes", "P5\n1 1\n256\n" + bytes_of({1, 0, 9}), 1, 1, {1},
         "1 elements read.\n"},
        {"raw 16-bit short by one byte", "P5\n2 1\n65535\n" + bytes_of({255, 255, 18}), 2, 1, {1, 0},
         "1 elements read.\nWarning: 1 points missing.\n"},
        {"raw 10-bit short by one sample", "P5\n1 3\n1023\n" + bytes_of({0, 31, 1, 255}), 1, 3,
         {q(31 / 1023.0), q(511 / 1023.0), 0}, "2 elements read.\nWarning: 1 points missing.\n"},
        {"raw 16-bit without columns", "P5\n0 3\n65535\n" + bytes_of({1, 2}), 0, 3, {}, "0 elements read.\n"},
        {"raw 10-bit without rows", "P5\n3 0\n1023\n", 3, 0, {}, "0 elements read.\n"},
        {"ascii keeps any maxval", "P2\n1 1\n70000\n35000\n", 1, 1, {0.5f}, "1 elements read.\n"},
        {"raw header ending in CR LF: LF is a sample", "P5\r\n2 1\r\n255\r\n" + bytes_of({51}), 2, 1,
         {q(10 / 255.0), 0.2f}, "2 elements read.\n"},
        {"ascii CR LF", "P2\r\n2 1\r\n255\r\n0 51\r\n", 2, 1, {0, 0.2f}, "2 elements read.\n"},
        {"negative maxval is arithmetic", "P5\n1 1\n-255\n" + bytes_of({51}), 1, 1, {-0.2f}, "1 elements read.\n"},
        {"huge ascii maxval is arithmetic", "P2\n1 1\n1e999\n51\n", 1, 1, {0}, "1 elements read.\n"},
        {"trailing junk on numbers", "P2\n2abc 1x\n10y\n5 5\n", 2, 1, {0.5f, 0.5f}, "2 elements read.\n"},
        {"sample overflowing single precision", "P2\n1 1\n1\n1e300\n", 1, 1, {inf}, "1 elements read.\n"},
        {"only the signature", "P5", 0, 0, {}, "0 elements read.\n"},
        {"zero width needs no maxval", "P5\n0 5\n0\n", 0, 5, {}, "0 elements read.\n"},
        {"comment between width and height is the height", "P2\n3 # x\n255\n", 3, 0, {}, "0 elements read.\n"},
        {"comment then blank lines swallowed", "P2\n# made by hand\n\n\n2 1\n255\n0 255\n", 2, 1, {0, 1},
         "comment: made by hand\n2 elements read.\n"},
        {"comment word rules", "P2\n#first rest of it\n#word\n# \n#\n1 1\n255\n255\n", 1, 1, {1},
         "comment: rest of it\ncomment:#word\ncomment: \ncomment:#\n1 elements read.\n"},
        {"comment keeps its CR", "P2\r\n# hi\r\n1 1\r\n255\r\n51\r\n", 1, 1, {0.2f}, "comment: hi\r\n1 elements read.\n"},
        {"comment at end of file", "P5#abc", 0, 0, {}, "comment:#abc\n0 elements read.\n"},
        {"missing fields take the comment text", "P2\n# 2", 2, 2, {0, 0, 0, 0},
         "comment: 2\n0 elements read.\nWarning: 4 points missing.\n"},
        {"missing fields take the last token", "P5\n3", 3, 3, std::vector<float>(9, 0.0f),
         "0 elements read.\nWarning: 9 points missing.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const read_result r = parse(c.bytes);
        EXPECT_EQ(r.grid.width, c.width);
        EXPECT_EQ(r.grid.height, c.height);
        EXPECT_EQ(values_of(r.grid), c.values);
        EXPECT_EQ(r.out, c.out);
    }
}

// Turning echo_comments off must drop just the comment lines. The element count and the
// missing-points warning stay, and the comments and blank lines are still skipped correctly, as
// the unchanged cells show.
TEST(PgmRead, SilentModeSwallowsComments) {
    read_options silent;
    silent.echo_comments = false;
    const read_result r = parse("P2\n# one\n#two\n\n\n2 1\n255\n255 0\n", silent);
    EXPECT_EQ(r.out, "2 elements read.\n");
    EXPECT_EQ(values_of(r.grid), (std::vector<float>{1, 0}));
    const read_result missing = parse("P2\n#c\n2 1\n255\n51\n", silent);
    EXPECT_EQ(missing.out, "1 elements read.\nWarning: 1 points missing.\n");
}

// One rule for files and for bytes in memory: only the first two bytes count.
TEST(Signature, FirstTwoBytesChooseTheReader) {
    // MAT is the fallback for two bytes that match no other signature, which is why P6, P3 and
    // lower-case p5 land there. The pair of NUL bytes needs an explicit length, since a plain
    // literal would end at the first one.
    const struct {
        std::string bytes;
        file_format want;
    } cases[] = {
        {"P5", FORMAT_PGM}, {"P2\n1 1\n", FORMAT_PGM}, {"GI", FORMAT_GIF}, {"GIF89a", FORMAT_GIF},
        {"P6", FORMAT_MAT}, {"P3", FORMAT_MAT}, {"p5", FORMAT_MAT}, {"GX", FORMAT_MAT},
        {"IG", FORMAT_MAT}, {std::string("\0\0", 2), FORMAT_MAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_from_signature({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}),
                  c.want);
    }
    // Fewer than two bytes cannot be classified and must be an error, not fall back to MAT.
    for (const std::string shorter : {"", "P", "G"}) {
        SCOPED_TRACE(shorter);
        try {
            format_from_signature({reinterpret_cast<const std::uint8_t*>(shorter.data()), shorter.size()});
            // Reached when nothing was thrown; without it a missing error would let the test pass
            // silently.
            ADD_FAILURE() << "no fatal_error";
        } catch (const fatal_error& e) {
            EXPECT_STREQ(e.what(), "Could not read file: Unexpected end of file\n");
            EXPECT_FALSE(e.on_stdout);
        }
    }
}

// Cuts one file at its critical lengths: below two bytes it is an error, inside the header the
// fields fall back on earlier text, and inside the raster the missing cells are 0. The samples
// include 10 and 32, which are white space in a header but must count as data here.
TEST(PgmRead, EveryPrefixOfRawFile) {
    const std::string header = "P5\n3 2\n255\n";
    const std::string file = header + bytes_of({0, 51, 255, 10, 32, 102});
    EXPECT_EQ(fatal_text(""), "Could not read file: Unexpected end of file\n");
    EXPECT_EQ(fatal_text("P"), "Could not read file: Unexpected end of file\n");
    // Header prefixes: missing fields repeat the last text read.
    const struct {
        // The full header is 11 bytes. Length 4 is "P5\n3", so the height repeats the 3 and nine
        // cells are missing; length 6 adds the 2, giving 3 by 2 and six missing. At length 10
        // maxval is complete but no sample follows.
        std::size_t length;
        std::uint32_t width, height;
        const char* out;
    } header_cases[] = {
        {2, 0, 0, "0 elements read.\n"},  {3, 0, 0, "0 elements read.\n"},
        {4, 3, 3, "0 elements read.\nWarning: 9 points missing.\n"},
        {5, 3, 3, "0 elements read.\nWarning: 9 points missing.\n"},
        {6, 3, 2, "0 elements read.\nWarning: 6 points missing.\n"},
        {8, 3, 2, "0 elements read.\nWarning: 6 points missing.\n"},
        {10, 3, 2, "0 elements read.\nWarning: 6 points missing.\n"},
    };
    for (const auto& c : header_cases) {
        SCOPED_TRACE(c.length);
        const read_result r = parse(file.substr(0, c.length));
        EXPECT_EQ(r.grid.width, c.width);
        EXPECT_EQ(r.grid.height, c.height);
        EXPECT_EQ(r.out, c.out);
    }
    // n is the number of sample bytes kept after the complete header; n = 4 must print "4 elements
    // read." and warn of 2 missing points.
    for (std::size_t n = 0; n <= 6; ++n) {
        SCOPED_TRACE(n);
        const read_result r = parse(file.substr(0, header.size() + n));
        // ASSERT rather than EXPECT, because the loop below indexes six cells.
        ASSERT_EQ(r.grid.values.size(), 6u);
        std::string out = std::to_string(n) + " elements read.\n";
        if (n < 6) out += "Warning: " + std::to_string(6 - n) + " points missing.\n";
        EXPECT_EQ(r.out, out);
        // The byte goes through unsigned char because a signed char would turn sample 255 into -1.
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(r.grid.values[i], i < n ? q(static_cast<unsigned char>(file[header.size() + i]) / 255.0) : 0.0f);
    }
}

TEST(PgmRead, EveryPrefixOfAsciiFile) {
    const std::string header = "P2\n# c\n2 2\n9\n";
    const std::string file = header + "1 2 3 4\n";
    // Starts at 2, since a shorter prefix has no complete signature and is refused.
    for (std::size_t length = 2; length <= file.size(); ++length) {
        SCOPED_TRACE(length);
        const read_result r = parse(file.substr(0, length));
        if (length < header.size()) continue;  // parsing must simply survive
        // Samples sit at every other byte, so k raster bytes hold (k + 1) / 2 of them: k = 1 and 2
        // give one, k = 3 gives two, and all 8 bytes, final newline included, give four.
        const std::size_t digits = (length - header.size() + 1) / 2;
        EXPECT_EQ(r.grid.width, 2u);
        EXPECT_EQ(r.grid.height, 2u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.grid.values[i], i < digits ? q((i + 1) / 9.0) : 0.0f);
        EXPECT_EQ(r.out.substr(0, 11), "comment: c\n");
    }
}

// Numbers padded with 5000 zeros must keep their value: width 2, maxval 255, samples 51 and 0. A
// reader that cut tokens at a fixed length would lose the closing digits, or split one token into
// two.
TEST(PgmRead, LongTokensAreUsedWhole) {
    const std::string zeros(5000, '0');
    const std::string remark(10000, 'x');
    const read_result r =
        parse("P2\n# " + remark + "\n" + zeros + "2 1\n255." + zeros + "\n" + zeros + "51 " + zeros + "\n");
    EXPECT_EQ(r.grid.width, 2u);
    EXPECT_EQ(r.grid.height, 1u);
    EXPECT_EQ(values_of(r.grid), (std::vector<float>{0.2f, 0}));
    EXPECT_EQ(r.out, "comment: " + remark + "\n2 elements read.\n");
    // A bare comment word of any length is echoed whole.
    EXPECT_EQ(parse("P5#" + remark).out, "comment:#" + remark + "\n0 elements read.\n");
}

TEST(PgmRead, HostileHeadersAreRefused) {
    // The first row needs 4294967295 * 4294967295 * 4 bytes, which is beyond 64 bits, so the size
    // in the message cannot come from a wrapping 64-bit product. The next two straddle 2^63 - 1. A
    // side of -1 wraps to 2^64 - 1 and a longer digit string saturates there; both are refused for
    // not fitting 32 bits, even when the other side is 0. An infinite maxval is refused in P5,
    // though P2 accepts it.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"P2\n4294967295 4294967295\n1\n", "Could not allocate memory for heightfield (73786976260478468100 bytes)\n"},
        // Just past and at the most one block can hold; no machine has the latter.
        {"P5\n4294967295 536870913\n255\n",
         "Could not allocate memory for heightfield (9223372051887161340 bytes)\n"},
        {"P5\n4294967295 536870912\n255\n",
         "Could not allocate memory for heightfield (9223372034707292160 bytes)\n"},
        {"P5\n1 1\n65536\n\1\1\1", "Invalid PGM header: maxval 65536 is above 65535 in a P5 file\n"},
        {"P5\n1 1\n1e999\n\1\1", "Invalid PGM header: maxval inf is above 65535 in a P5 file\n"},
        {"P5\n4294967296 1\n255\n", "Invalid PGM header: width 4294967296 does not fit in 32 bits\n"},
        {"P5\n1 -1\n255\n", "Invalid PGM header: height 18446744073709551615 does not fit in 32 bits\n"},
        {"P5\n99999999999999999999999 0\n255\n", "Invalid PGM header: width 18446744073709551615 does not fit in 32 bits\n"},
        {"P5\n2 2\n0\nabcd", "Invalid PGM header: maxval is 0 or not a number\n"},
        {"P2\n1 1\nabc\n5\n", "Invalid PGM header: maxval is 0 or not a number\n"},
        {"P2\n1 1\n-0.0\n5\n", "Invalid PGM header: maxval is 0 or not a number\n"},
        {"P5\n1 1\n#\n", "Invalid PGM header: maxval is 0 or not a number\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string out;
        EXPECT_EQ(fatal_text(c.bytes, &out), c.message);
        // A refused header must leave standard output empty: no element count and no warning
        // before the error.
        EXPECT_EQ(out, "");
    }
}

TEST(PgmRead, NetpbmFilesAgree) {
    // Two equal rows of five cells; the raw and the plain file must both give exactly these
    // values.
    const std::vector<float> ramp = {0, q(63 / 255.0), q(127 / 255.0), q(191 / 255.0), 1,
                                     0, q(63 / 255.0), q(127 / 255.0), q(191 / 255.0), 1};
    for (const char* name : {"pgm/ramp-raw.pgm", "pgm/ramp-plain.pgm"}) {
        SCOPED_TRACE(name);
        height_grid g;
        stdout_capture capture;
        EXPECT_EQ(read_by_signature(g, testdata(name)), 0);
        EXPECT_EQ(capture.finish(), "10 elements read.\n");
        EXPECT_EQ(g.width, 5u);
        EXPECT_EQ(g.height, 2u);
        EXPECT_EQ(values_of(g), ramp);
    }
    height_grid g;
    stdout_capture capture;
    EXPECT_EQ(read_by_signature(g, testdata("pgm/crlf-comment.pgm")), 0);
    // The comment keeps the CR of its CR LF line end, so the echoed line contains it as well.
    EXPECT_EQ(capture.finish(), "comment: written on DOS\r\n3 elements read.\n");
    EXPECT_EQ(values_of(g), (std::vector<float>{0, 0.2f, 1}));
}

// netpbm's deep files (pamdepth) against their plain form: the raw
// reader's two-byte samples must give the cells the token reader gives.
TEST(PgmRead, NetpbmDeepFilesReadAsTheirPlainForm) {
    if (find_tool("pgmramp").empty() || find_tool("pamdepth").empty() || find_tool("pamtopnm").empty())
        GTEST_SKIP() << "netpbm is not installed";
    scratch_dir dir;
    // 65535 is the largest maxval P5 accepts here and 256 the smallest that needs two-byte
    // samples; 1023 lies between and leaves the high byte mostly empty.
    for (const char* maxval : {"65535", "1023", "256"}) {
        for (const char* size : {"7 3", "8 2", "1 1"}) {
            SCOPED_TRACE(std::string(maxval) + ", " + size);
            // The names are relative because the shell runs inside the scratch directory. Both
            // files come from the same raster, so any difference in cells comes from the reading.
            const std::string command = std::string("pgmramp -lr ") + size + " | pamdepth " + maxval +
                                        " > raw.pgm && pamtopnm -plain raw.pgm > plain.pgm";
            ASSERT_EQ(run_program("/bin/sh", {"-c", command}, dir.path()).status, 0);
            const std::string raw = read_file(dir.file("raw.pgm"));
            // Makes sure the raw file really is P5. Were it plain as well, both reads would take
            // the token path and their agreement would prove nothing.
            ASSERT_EQ(raw.substr(0, 2), "P5");
            height_grid from_raw, from_plain;
            {
                // One capture spans both reads, so the expected text is the count line twice.
                stdout_capture quiet;
                EXPECT_EQ(read_by_signature(from_raw, dir.file("raw.pgm")), 0);
                EXPECT_EQ(read_by_signature(from_plain, dir.file("plain.pgm")), 0);
                const std::string lines = quiet.finish();
                const std::size_t cells = from_plain.values.size();
                EXPECT_EQ(lines, std::to_string(cells) + " elements read.\n" + std::to_string(cells) +
                                     " elements read.\n");
                // Two bytes a sample, and the raster ends the file.
                const std::string header = std::string("P5\n") + size + "\n" + maxval + "\n";
                // For "7 3" at maxval 65535 the header is 13 bytes and the raster 2 * 21 = 42, so
                // the file must be 55 bytes long.
                EXPECT_EQ(raw.size(), header.size() + 2 * cells);
            }
            EXPECT_EQ(from_raw.width, from_plain.width);
            EXPECT_EQ(from_raw.height, from_plain.height);
            EXPECT_EQ(values_of(from_raw), values_of(from_plain));
            // The ramp runs from left to right and ends at maxval, so the last cell of the first
            // row is exactly 1. A ramp one cell wide has no such end and is left out.
            if (from_plain.width > 1) {
                EXPECT_EQ(from_raw.values[from_raw.width - 1], 1.0f);
            }
        }
    }
}

// Reads named files rather than bytes in memory. gtest builds a new fixture for each test, so the
// tests do not share a scratch_dir object.
class SignatureRead : public ::testing::Test {
protected:
    // The fatal text of reading `bytes` from a file, or a marker.
    std::string fatal_of(const std::string& path) {
        height_grid g;
        try {
            read_by_signature(g, path);
        } catch (const fatal_error& e) {
            return e.what();
        }
        return "(no error)";
    }
    scratch_dir dir;
};

// The text tells which step failed: an absent file is reported as an open error, while a directory
// and files below two bytes are reported as read errors.
TEST_F(SignatureRead, FileProblems) {
    EXPECT_EQ(fatal_of(dir.file("absent.pgm")), "Could not open input file : No such file or directory\n");
    EXPECT_EQ(fatal_of(dir.path().string()), "Could not read file: Is a directory\n");
    write_file(dir.file("empty.pgm"), "");
    EXPECT_EQ(fatal_of(dir.file("empty.pgm")), "Could not read file: Unexpected end of file\n");
    write_file(dir.file("one.pgm"), "P");
    EXPECT_EQ(fatal_of(dir.file("one.pgm")), "Could not read file: Unexpected end of file\n");
}

TEST_F(SignatureRead, PgmWhateverTheName) {
    // The name says GIF but the content is P2; the cell 5 / 10 = 0.5 shows that the content
    // decides.
    const std::string name = dir.file("topo.gif");
    write_file(name, "P2\n1 1\n10\n5\n");
    height_grid g;
    stdout_capture capture;
    EXPECT_EQ(read_by_signature(g, name), 0);
    EXPECT_EQ(capture.finish(), "1 elements read.\n");
    EXPECT_EQ(values_of(g), std::vector<float>{0.5f});
}

TEST_F(SignatureRead, OtherSignaturesGoToMatlab) {
    // "P6V\0" is also the type code 5650000: a double-precision matrix.
    std::string mat = "P6V" + bytes_of({0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The cells follow the header as raw doubles in the machine's own byte order. The second and
    // third header words are 1 and 2, matching the expected grid of height 1 and width 2.
    for (double d : {0.25, -3.0}) {
        unsigned char raw[8];
        std::memcpy(raw, &d, 8);
        mat.append(reinterpret_cast<const char*>(raw), 8);
    }
    const std::string name = dir.file("colour.pgm");
    write_file(name, mat);
    height_grid g;
    stdout_capture capture;
    EXPECT_EQ(read_by_signature(g, name), 0);
    EXPECT_EQ(capture.finish(), "Opening matlab file " + name + "...\n");
    EXPECT_EQ(g.width, 2u);
    EXPECT_EQ(g.height, 1u);
    EXPECT_EQ(values_of(g), (std::vector<float>{0.25f, -3.0f}));

    // Lower-case p and a short file still go to the Matlab reader, which
    // announces the file before it fails.
    for (const char* bytes : {"p5\n1 1\n", "P6\n"}) {
        SCOPED_TRACE(bytes);
        write_file(name, bytes);
        // A new capture is needed for each file because finish() already ended the earlier one.
        // What matters is that the announcement is printed although the read then fails; the
        // error's wording is left open.
        stdout_capture again;
        EXPECT_NE(fatal_of(name), "(no error)");
        EXPECT_EQ(again.finish(), "Opening matlab file " + name + "...\n");
    }
}

TEST_F(SignatureRead, GiGoesToGif) {
    gdImagePtr im = gdImageCreate(2, 1);
    // With the same red in all 256 entries, a reader that went through the colours would give both
    // pixels one height. The expected 0.2 and 1 can come just from the indexes, 51 / 255 and 255 /
    // 255.
    for (int i = 0; i < 256; ++i) gdImageColorAllocate(im, 255, 0, 0);  // the palette is not consulted
    gdImageSetPixel(im, 0, 0, 51);
    gdImageSetPixel(im, 1, 0, 255);
    int size = 0;
    void* data = gdImageGifPtr(im, &size);
    const std::string name = dir.file("picture.pgm");
    // The string copies the encoded bytes before gdFree releases the buffer that gd allocated.
    write_file(name, std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
    gdFree(data);
    gdImageDestroy(im);
    height_grid g;
    stdout_capture capture;
    EXPECT_EQ(read_by_signature(g, name), 0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(g.width, 2u);
    EXPECT_EQ(g.height, 1u);
    EXPECT_EQ(values_of(g), (std::vector<float>{0.2f, 1}));
}

}  // namespace

// ---- P2 rasters split over threads ----

namespace p2 {

// The six bytes that separate tokens; expected_cells splits on the same set.
const char white[] = {' ', '\t', '\n', '\v', '\f', '\r'};

// Tokens of every shape the reader meets (numbers, partial numbers,
// junk, leading zeros), long tokens and long white-space runs now and
// then, so that cuts between threads and between chunks fall inside
// both.
std::string raster(std::size_t tokens, std::uint32_t seed) {
    static const char* const shapes[] = {"0", "255", "17", "3.5", "-2", "+7", "1e2", "2.5e-1", ".5", "12abc",
                                         "-", ".", "1e", "#9", "x", "00000000013", "999999", "4E+1"};
    std::string s;
    // A linear congruential generator: the same seed gives the same raster on each run, so a
    // failure can be repeated. The low eight bits are dropped because they cycle fastest with a
    // modulus of 2^32.
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (std::size_t i = 0; i < tokens; ++i) {
        const std::uint32_t r = next();
        // About one token in 5000 is 70000 to 119999 zeros followed by 42. A parser that cut it in
        // two would give an extra token and shift the later cells.
        if (r % 5000 == 0) s += std::string(70000 + next() % 50000, '0') + "42";
        else s += shapes[r % std::size(shapes)];
        const std::uint32_t w = next();
        // At least one white byte, so neighbouring tokens cannot merge; about one run in 4000 is
        // 50000 to 79999 bytes long.
        const std::size_t run = w % 4000 == 0 ? 50000 + next() % 30000 : 1 + w % 3;
        for (std::size_t k = 0; k < run; ++k) s += white[next() % 6];
    }
    return s;
}

// The cells as a plain serial reading of the definition: the first
// `cells` white-space separated tokens, each as strtod reads it.
std::vector<float> expected_cells(const std::string& text, std::size_t cells, double maxval, std::size_t& found) {
    // Cells without a token keep this 0, and `found` tells the caller how many tokens were used,
    // from which the expected warning is built.
    std::vector<float> out(cells, 0.0f);
    found = 0;
    std::size_t p = 0;
    const char* const ws = " \t\n\v\f\r";
    while (found < cells) {
        p = text.find_first_not_of(ws, p);
        if (p == std::string::npos) break;
        // A token that ends the text has no white byte after it; min turns npos into the text's
        // length.
        const std::size_t e = std::min(text.find_first_of(ws, p), text.size());
        const std::string token = text.substr(p, e - p);
        // The order of rounding matters: the token becomes a double, then a float, and is then
        // divided in double and rounded again. Skipping the first rounding can change the last
        // bit, as the 0.1 / 3 case above checks.
        out[found++] = to_float(static_cast<double>(to_float(std::strtod(token.c_str(), nullptr))) / maxval);
        p = e;
    }
    return out;
}

}  // namespace p2

TEST(PgmRead, AsciiRasterIsTheSameOnAnyThreadCount) {
    // Over 16 MiB of raster (two chunks of release_chunk are parsed at a
    // time), so that it is also read in more than one chunk.
    const std::string big = p2::raster(4600000, 5);
    ASSERT_GT(big.size(), std::size_t{17} << 20);
    const struct {
        const char* what;
        std::string header;
        std::string raster;
        // Must equal width times height in the header: the short raster asks for 1000 * 400 =
        // 400000 cells from 300000 tokens, so 100000 points are missing.
        std::size_t cells;
        double maxval;
    } cases[] = {
        {"exact count", "P2\n1000 300\n1000\n", p2::raster(300000, 1), 300000, 1000},
        {"short raster", "P2\n1000 400\n1000\n", p2::raster(300000, 2), 400000, 1000},
        {"extra tokens", "P2\n500 300\n1000\n", p2::raster(300000, 3), 150000, 1000},
        // The one byte after maxval ends the header, whichever white byte
        // it is; the raster may begin with white space or a token.
        {"header ends in a vertical tab, white follows", "P2 700 400 1000\v", "\f\r " + p2::raster(300000, 4),
         280000, 1000},
        {"raster begins at once", "P2\n700 400\n255\n", p2::raster(300000, 6), 280000, 255},
        {"several chunks", "P2\n2000 2200\n255\n", big, 4400000, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.header + c.raster;
        std::size_t found = 0;
        // Computed once per case, serially and without the reader, so even the run limited to one
        // thread is checked against the definition and not just against the other runs.
        const std::vector<float> want = p2::expected_cells(c.raster, c.cells, c.maxval, found);
        std::string want_out = std::to_string(found) + " elements read.\n";
        if (found != c.cells) want_out += "Warning: " + std::to_string(c.cells - found) + " points missing.\n";
        for (const unsigned n : {1u, 2u, 3u, 7u, 16u}) {
            SCOPED_TRACE(std::to_string(n) + " threads");
            // Set before the parse starts and scoped to this pass of the loop.
            cpu_limit limit(n);
            const read_result r = parse(file);
            // Has to stop the test on a mismatch, since memcmp below reads c.cells floats from the
            // grid.
            ASSERT_EQ(r.grid.values.size(), c.cells);
            // Compares bits, so a -0 where 0 is expected also fails, which == on floats would
            // accept.
            EXPECT_EQ(std::memcmp(r.grid.values.data(), want.data(), c.cells * sizeof(float)), 0);
            EXPECT_EQ(r.out, want_out);
        }
    }
}

namespace p2 {

// Whole numbers only, mostly short, now and then with leading zeros, one
// long run of zeros before a digit, and long white-space runs, so that
// cuts fall inside them; `last` ends the raster.
std::string plain_raster(std::size_t tokens, unsigned most, std::uint32_t seed, const std::string& last) {
    std::string s;
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (std::size_t i = 0; i < tokens; ++i) {
        const std::uint32_t r = next();
        // Zeros are put in front of the number appended next, so they lengthen the token without
        // changing its value.
        if (r % 3000 == 0) s += std::string(70000 + next() % 20000, '0');
        else if (r % 7 == 0) s += "000";
        // The + 1 makes `most` itself a possible sample.
        s += std::to_string(next() % (most + 1));
        const std::uint32_t w = next();
        const std::size_t run = w % 4000 == 0 ? 50000 + next() % 30000 : 1 + w % 3;
        for (std::size_t k = 0; k < run; ++k) s += white[next() % 6];
    }
    // The loop leaves white space after its final token, so `last` is a token of its own even
    // without a leading space.
    return s + last;
}

}  // namespace p2

TEST(PgmRead, PlainRasterSamplesAreTheSameOnAnyThreadCount) {
    // The sample path's parse of whole numbers: the samples as the float
    // path's values give them, one byte each up to maxval 255, two above;
    // a token that is not plain (or does not fit) anywhere, the last one
    // included, sends the file to the float path (no samples).
    const struct {
        const char* what;
        std::size_t tokens;
        unsigned most;
        const char* maxval;
        std::string last;
        // Whether samples() must return an image. 256 is still expected as a sample although
        // maxval is 255 and it exceeds one byte; 65536 exceeds two bytes, so that file has no
        // samples.
        bool sampled;
    } cases[] = {
        {"bytes over several chunks", 4000000, 255, "255", "", true},
        {"words", 300000, 65535, "65535", "65535", true},
        {"bytes, a word at the end", 300000, 255, "255", " 256", true},
        {"words, one past 65535 at the end", 300000, 65535, "65535", " 65536", false},
        {"a sign at the end", 300000, 255, "255", " +1", false},
        {"a fraction at the end", 300000, 255, "255", " 2.0", false},
        {"digits then a letter at the end", 300000, 255, "255", " 12x", false},
        {"long digits at the end", 300000, 255, "255", " 1000000000000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raster = p2::plain_raster(c.tokens, c.most, 7, c.last);
        // The header asks for ten cells more than the raster has tokens: 300000 tokens and a last
        // one give 300011. The missing cells must come out as 0 in the sample path too.
        const std::size_t cells = c.tokens + (c.last.empty() ? 0 : 1) + 10;  // ten missing
        const std::string file = "P2\n" + std::to_string(cells) + " 1\n" + c.maxval + "\n" + raster;
        std::size_t found = 0;
        const std::vector<float> want = p2::expected_cells(raster, cells, std::atof(c.maxval), found);
        // Guards the test data: it holds just when the generated raster splits into the intended
        // number of tokens.
        ASSERT_EQ(found + 10, cells);
        for (const unsigned n : {1u, 2u, 3u, 16u}) {
            SCOPED_TRACE(std::to_string(n) + " threads");
            cpu_limit limit(n);
            stdout_capture capture;
            // The span views `file`, which is declared outside this loop and so outlives the
            // reader.
            const reader_ptr reader = describe_pgm_input({nullptr, span_of(file)}, "in.pgm", {});
            const std::optional<sample_image> image = reader->samples();
            // The text is not compared here; ending the capture now lets gtest's own failure
            // messages reach the real output.
            capture.finish();
            ASSERT_EQ(image.has_value(), c.sampled);
            if (!image) continue;
            std::vector<float> got(cells);
            // The raster is a single row, so y stays 0. Samples are turned into heights by the
            // image's own value(), and the result must match the float path bit for bit.
            for (std::uint32_t x = 0; x < cells; ++x) got[x] = image->value(image->sample(x, 0));
            EXPECT_EQ(std::memcmp(got.data(), want.data(), cells * sizeof(float)), 0);
        }
    }
}
