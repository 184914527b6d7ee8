// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"
#include "test_support.h"
#include "matlab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// Checks the MAT-file writer and reader against bytes that are built by hand here. Reader tests
// mostly assemble a file in a string and hand parse_matlab a view of it; writer tests write into a
// scratch directory and compare the bytes that arrive on disk. Expected failures go through
// fatal_text, which turns a thrown fatal_error into its text, and read_captured adds what was
// printed to stdout and stderr. The last tests exchange files with SciPy in both directions and
// are skipped where no python3 can import it.
std::string le32(std::int64_t v) {
    // The cast wraps modulo 2^32, so signed fields and unsigned counts share one helper: -1 and
    // (1LL << 32) - 1 both become the bytes ff ff ff ff.
    const auto u = static_cast<std::uint32_t>(v);
    std::string s(4, '\0');
    // Shifting instead of copying memory puts the low byte first on any host: 10 gives 0a 00 00
    // 00.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(u >> (8 * i));
    return s;
}

// Goes through the bit pattern, not the value, so that no conversion can alter it: 1.0f is
// 0x3f800000 and comes out as 00 00 80 3f.
std::string f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return le32(bits);
}

// The low word goes first, then the high one, which makes eight little-endian bytes: 0.75 is
// 0x3fe8000000000000 and ends in e8 3f.
std::string f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}

// Header fields in file order, then whatever follows it.
std::string mat_file(std::int64_t type, std::int64_t rows, std::int64_t cols, std::int64_t imagf,
                     std::int64_t namlen, const std::string& rest) {
    // Five fields of four bytes make a header of 20 bytes. Nothing is checked against `rest`, so a
    // test can claim a name length or a matrix size that the bytes do not bear out.
    return le32(type) + le32(rows) + le32(cols) + le32(imagf) + le32(namlen) + rest;
}

// The span borrows the string's bytes. A temporary string may be passed only where the span is
// used up within the same full expression, as in parse_matlab(span_of(mat_file(...))).
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Comparing bits tells apart what == does not: -0 equals 0, and a NaN is unequal even to itself.
std::uint32_t bits_of(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The message of the fatal_error that `f` throws, or nothing.
std::optional<std::string> fatal_text(const std::function<void()>& f) {
    // Other exceptions, such as std::bad_alloc, are not caught and so fail the test instead of
    // passing for a refusal.
    try {
        f();
    } catch (const fatal_error& e) {
        // Checked here so that each test that expects an error also checks that it is not marked
        // for stdout.
        EXPECT_FALSE(e.on_stdout);
        // Copied into a string because the text of what() lives no longer than the exception.
        return std::string(e.what());
    }
    return std::nullopt;
}

// What one read left behind; `fatal` is empty when the read succeeded.
struct read_outcome {
    std::optional<std::string> fatal;
    std::string out;
    std::string err;
};

// fatal_text has already caught the error when the captures are fetched, so a failed read still
// ends both of them. That matters because googletest allows one capture per stream at a time.
read_outcome read_captured(height_grid& grid, const std::string& name) {
    read_outcome r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.fatal = fatal_text([&] { EXPECT_EQ(read_matlab(grid, name), 0); });
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Error texts have two parts, the message line and then ": " with the reason. This one serves for
// a cut name as well as for cut elements.
const std::string trouble_reading = "Trouble reading data from file.\n: Unexpected end of file\n";

TEST(MatlabWriter, WritesHeaderNameAndColumnMajorElements) {
    // The first case spells out the layout: type 10, 2 rows, 2 columns, no imaginary part, name
    // length 5 with its closing NUL, the name, then the singles 1 3 2 4, column by column. The 0x4
    // grid has no elements and ends after the name, at 25 bytes.
    struct {
        height_grid grid;
        std::string bytes;
    } cases[] = {
        {grid_of(2, 2, {1, 2, 3, 4}),
         bytes_of({10, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 't', 'o', 'p', 'o', 0,
                   0, 0, 0x80, 0x3f, 0, 0, 0x40, 0x40, 0, 0, 0, 0x40, 0, 0, 0x80, 0x40})},
        // Three columns, two rows: mrows 2 then ncols 3, elements 1 4 2 5 3 6.
        {grid_of(3, 2, {1, 2, 3, 4, 5, 6}),
         bytes_of({10, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 't', 'o', 'p', 'o', 0,
                   0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x40, 0, 0, 0, 0x40, 0, 0, 0xa0, 0x40,
                   0, 0, 0x40, 0x40, 0, 0, 0xc0, 0x40})},
        {make_grid(0, 4),
         bytes_of({10, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 't', 'o', 'p', 'o', 0})},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.grid.width << "x" << c.grid.height);
        const std::string path = dir.file("out.mat");
        EXPECT_EQ(write_matlab(c.grid, path, "topo"), 0);
        EXPECT_EQ(read_file(path), c.bytes);
    }
}

TEST(MatlabWriter, ColumnsLongerThanOneBufferStayInOrder) {
    // A tall grid goes out a piece of a column at a time, a wide one in
    // strips of columns; both must give the plain column-major sequence.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{3, 300000}, {300000, 3}, {700, 500}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        height_grid g = make_grid(w, h);
        // Each cell holds its own index. The largest, 899999, is below 2^24, so every float is
        // exact and distinct and a misplaced element cannot go unnoticed.
        for (std::size_t i = 0; i < g.values.size(); ++i) g.values[i] = static_cast<float>(i);
        scratch_dir dir;
        write_matlab(g, dir.file("big.mat"), "topo");
        const std::string bytes = read_file(dir.file("big.mat"));
        // 25 is the 20 bytes of header plus "topo" and its NUL. Asserted first because the
        // comparison below relies on the file being complete.
        ASSERT_EQ(bytes.size(), 25 + 4 * g.values.size());
        bool ordered = true;
        std::size_t k = 0;
        // Both loops stop at the first mismatch, but k has been stepped once more by then, hence
        // the k - 1 in the message.
        for (std::uint32_t x = 0; x < w && ordered; ++x)
            for (std::uint32_t y = 0; y < h && ordered; ++y, ++k)
                ordered = bytes.compare(25 + 4 * k, 4, f32(g.at(x, y))) == 0;
        EXPECT_TRUE(ordered) << "first mismatch at element " << k - 1;
    }
}

TEST(MatlabReader, ReadsOwnFilesBackBitForBit) {
    float snan;
    // A signalling NaN: the exponent bits are all set, the top fraction bit is clear and the rest
    // is not zero. Arithmetic or a trip through double would usually set that top bit, so this
    // value shows whether singles are carried over untouched.
    const std::uint32_t snan_bits = 0x7fa00001;
    std::memcpy(&snan, &snan_bits, 4);
    const height_grid g = grid_of(3, 2, {snan, -0.0f, std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::denorm_min(), 0.1f, -7.5f});
    scratch_dir dir;
    const std::string path = dir.file("round.dat");
    write_matlab(g, path, "topo");
    height_grid back;
    const read_outcome r = read_captured(back, path);
    EXPECT_EQ(r.fatal, std::nullopt);
    EXPECT_EQ(r.out, "Opening matlab file " + path + "...\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(back.width, 3u);
    ASSERT_EQ(back.height, 2u);
    // Bits are compared because the NaN would fail ==, and a lost sign on -0 would pass it.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(bits_of(back.values[i]), bits_of(g.values[i])) << i;
}

TEST(MatlabReader, RoundsDoublePrecisionToNearestSingle) {
    height_grid g;
    const read_outcome r = read_captured(g, testdata("matlab/double-3x2.mat"));
    ASSERT_EQ(r.fatal, std::nullopt);
    ASSERT_EQ(g.width, 3u);
    ASSERT_EQ(g.height, 2u);
    EXPECT_EQ(g.at(0, 0), 0.1f);
    EXPECT_EQ(g.at(1, 0), static_cast<float>(2.0 / 3.0));
    EXPECT_EQ(bits_of(g.at(2, 0)), 0x80000000u);  // -1e-50 underflows to -0
    EXPECT_EQ(g.at(0, 1), std::numeric_limits<float>::infinity());
    // 1 + 2^-24 lies halfway between 1 and the next single, 1 + 2^-23; the even one of the two is
    // 1.
    EXPECT_EQ(g.at(1, 1), 1.0f);                          // a tie goes to even
    EXPECT_EQ(g.at(2, 1), 1.0f + std::ldexp(1.0f, -23));  // just past the tie goes up
}

TEST(MatlabReader, TypeCodeDigits) {
    // By decimal digits, the rows want a units digit of 0, a tens digit of 0 (double) or 1
    // (single) and a thousands digit of 0, while the hundreds and ten-thousands are ignored. So
    // 910 is a single, and 11010 is refused for its thousands digit. Negative codes follow the
    // same rule: -100 has zeros where they count, but -10 has -1 in the tens.
    struct {
        std::int64_t type;
        bool accepted;
        bool single;
    } cases[] = {
        {10, true, true},         {0, true, false},         {100, true, false},  {10010, true, true},
        {-100, true, false},      {-10000, true, false},    {910, true, true},   {-20000, true, false},
        {1010, false, false},     {20, false, false},       {11, false, false},  {12, false, false},
        {1, false, false},        {-10, false, false},      {-1, false, false},  {11010, false, false},
        {INT32_MIN, false, false}, {INT32_MAX, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // 0.75 is exact in both precisions, so one expected value serves for either element size.
        const std::string file = mat_file(c.type, 1, 1, 0, 0, c.single ? f32(0.75f) : f64(0.75));
        height_grid g;
        const auto fatal = fatal_text([&] { g = parse_matlab(span_of(file)); });
        if (c.accepted) {
            ASSERT_EQ(fatal, std::nullopt);
            ASSERT_EQ(g.values.size(), 1u);
            EXPECT_EQ(g.values[0], 0.75f);
        } else {
            EXPECT_EQ(fatal, "Unsupported file format type\n: type code " + std::to_string(c.type) +
                                 " (only little-endian full matrices of doubles or singles are read)\n");
        }
    }
}

TEST(MatlabReader, StepsOverNamlenBytesWhateverTheyHold) {
    // The names are built with an explicit length, since a plain literal would end at its first
    // NUL. In the second row a reader that stopped at the NUL would take "junk" for the first
    // element. A length of zero or below skips nothing.
    struct {
        std::int64_t namlen;
        std::string name_bytes;
    } cases[] = {
        {5, std::string("topo\0", 5)},
        {9, std::string("ab\0junk!!", 9)},  // longer than the name it holds
        {1, std::string(1, '\0')},
        {0, ""},
        {-3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.namlen);
        const std::string file = mat_file(10, 1, 2, 0, c.namlen, c.name_bytes + f32(0.25f) + f32(-2.0f));
        const height_grid g = parse_matlab(span_of(file));
        ASSERT_EQ(g.width, 2u);
        ASSERT_EQ(g.height, 1u);
        EXPECT_EQ(g.at(0, 0), 0.25f);
        EXPECT_EQ(g.at(1, 0), -2.0f);
    }
}

TEST(MatlabReader, NamlenPastTheEndOnlyMattersWhenElementsFollow) {
    // With 0 rows there is nothing to read, so the name that claims 2147483647 bytes is never
    // stepped over and the two bytes present are enough.
    const std::string empty = mat_file(10, 0, 7, 0, INT32_MAX, "to");
    const height_grid g = parse_matlab(span_of(empty));
    EXPECT_EQ(g.width, 7u);
    EXPECT_EQ(g.height, 0u);
    EXPECT_TRUE(g.values.empty());

    // One element is wanted here, so the same name length leads past the end and is reported as
    // missing data, not as a bad header.
    const std::string one = mat_file(10, 1, 1, 0, INT32_MAX, "topo" + f32(1.0f));
    EXPECT_EQ(fatal_text([&] { parse_matlab(span_of(one)); }), trouble_reading);
}

TEST(MatlabReader, EmptyDimensionsGiveAnEmptyGrid) {
    for (const auto& [rows, cols] : {std::pair<std::int64_t, std::int64_t>{0, 5}, {3, 0}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const height_grid g = parse_matlab(span_of(mat_file(0, rows, cols, 0, 5, std::string("topo\0", 5))));
        // Columns become the width and rows the height, and the side that is not zero is kept.
        EXPECT_EQ(g.width, static_cast<std::uint32_t>(cols));
        EXPECT_EQ(g.height, static_cast<std::uint32_t>(rows));
        EXPECT_TRUE(g.values.empty());
    }
}

TEST(MatlabReader, IgnoresTheImaginaryPart) {
    // The real part, 3 and 4, comes first and the imaginary part, 8 and 9, after it. The reader
    // stops after rows x cols elements and leaves the rest alone.
    const std::string file = mat_file(10, 1, 2, 1, 2, std::string("z\0", 2) + f32(3) + f32(4) + f32(8) + f32(9));
    const height_grid g = parse_matlab(span_of(file));
    ASSERT_EQ(g.values.size(), 2u);
    EXPECT_EQ(g.at(0, 0), 3.0f);
    EXPECT_EQ(g.at(1, 0), 4.0f);
}

TEST(MatlabReader, EveryPrefixOfAValidFileIsRefusedCleanly) {
    scratch_dir dir;
    write_matlab(grid_of(3, 2, {1, 2, 3, 4, 5, 6}), dir.file("full.mat"), "topo");
    const std::string full = read_file(dir.file("full.mat"));
    // 20 bytes of header, 5 of name and 6 singles of 4 bytes.
    ASSERT_EQ(full.size(), 49u);
    // The full length is left out, since that file is valid. Lengths 0 to 19 cut the header; 20 to
    // 48 cut the name or the elements.
    for (std::size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        const std::string prefix = full.substr(0, len);
        EXPECT_EQ(fatal_text([&] { parse_matlab(span_of(prefix)); }),
                  len < 20 ? "Problem reading matlab file header.\n: Unexpected end of file\n" : trouble_reading);
    }
    // The same holds for double precision, one byte short of each element.
    const std::string dbl = mat_file(0, 2, 1, 0, 0, f64(1) + f64(2));
    for (std::size_t len = 20; len < dbl.size(); ++len)
        EXPECT_EQ(fatal_text([&] { parse_matlab(span_of(dbl.substr(0, len))); }), trouble_reading) << len;
}

TEST(MatlabReader, RefusesHugeHeadersBeforeAllocating) {
    const std::string no_room = "Could not allocate memory for input array.\n: ";
    // Sizes are counted as the grid's 4-byte floats, even for doubles: -1 x -1 reads as 4294967295
    // squared, times 4, the same number for types 0 and 10. With 2^29 rows and 2^32 - 1 columns
    // the product is 2^63 - 2^31, which still fits, so the missing data is reported; one row more
    // passes 2^63 - 1.
    struct {
        std::int64_t type, rows, cols;
        std::string message;
    } cases[] = {
        // Negative counts are huge unsigned ones; the true count passes 64 bits.
        {0, -1, -1, no_room + "73786976260478468100 bytes are more than one block can hold\n"},
        {10, -1, -1, no_room + "73786976260478468100 bytes are more than one block can hold\n"},
        // Just past the most one block can hold (2^63 - 1 bytes).
        {10, (1 << 29) + 1, (1LL << 32) - 1,
         no_room + "9223372051887161340 bytes are more than one block can hold\n"},
        // Blocks that may be had, but far more than the file holds: refused
        // before anything is allocated, also where cells x 8 passes 64 bits.
        {10, 65536, 16384, trouble_reading},
        {10, INT32_MAX, 2, trouble_reading},
        {10, 1 << 29, (1LL << 32) - 1, trouble_reading},
        {0, 1 << 29, (1LL << 32) - 1, trouble_reading},
        {10, 32768, 32767, trouble_reading},
        {0, 16384, 16384, trouble_reading},
        {10, 1, 1, trouble_reading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.rows << "x" << c.cols);
        // Each file is 25 bytes long, header and name with no element, so even the 1x1 row lacks
        // its data.
        const std::string file = mat_file(c.type, c.rows, c.cols, 0, 5, std::string("topo\0", 5));
        EXPECT_EQ(fatal_text([&] { parse_matlab(span_of(file)); }), c.message);
    }
}

TEST(MatlabReader, FileLevelFailures) {
    scratch_dir dir;
    write_file(dir.file("short.mat"), std::string(10, '\x01'));
    // The opening line is printed once the file is open, so a missing file prints nothing. On
    // Linux a directory can be opened for reading and fails at the first read, so it does print
    // the line and then reports a header problem.
    struct {
        std::string path;
        std::string out;
        std::string fatal;
    } cases[] = {
        {dir.file("missing.mat"), "", "could not open file.\n: No such file or directory\n"},
        {dir.file("short.mat"), "Opening matlab file " + dir.file("short.mat") + "...\n",
         "Problem reading matlab file header.\n: Unexpected end of file\n"},
        {dir.path().string(), "Opening matlab file " + dir.path().string() + "...\n",
         "Problem reading matlab file header.\n: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        height_grid g;
        const read_outcome r = read_captured(g, c.path);
        EXPECT_EQ(r.fatal, c.fatal);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(MatlabWriter, ReportsFilesThatCannotBeWritten) {
    scratch_dir dir;
    const height_grid g = grid_of(2, 1, {0.5f, 1});
    // /dev/full opens normally and then refuses each write for lack of space, which reaches the
    // write error without filling a disk. A directory, unlike in the reader's test, already fails
    // when it is opened for writing.
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/dev/full", "Error writing file.\n: No space left on device\n"},
        {dir.file("no/such/dir.mat"), "Error opening file.\n: No such file or directory\n"},
        {dir.path().string(), "Error opening file.\n: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fatal_text([&] { write_matlab(g, c.path, "topo"); }), c.message);
    }
}

// A file-size limit cuts the file at a chosen byte: a cut inside the 25
// bytes of header and name loses the header, one after them the elements.
TEST(MatlabWriter, NamesThePartOfTheFileThatWasNotWritten) {
    scratch_dir dir;
    // 64 cells make a file of 25 + 256 = 281 bytes, so a limit of 200 falls among the elements.
    height_grid g = make_grid(8, 8);
    std::fill(g.values.begin(), g.values.end(), 0.5f);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const struct {
        rlim_t limit;
        const char* message;
    } cases[] = {
        {0, "Error writing file.\n: File too large\n"},
        {24, "Error writing file.\n: File too large\n"},
        {25, "Trouble writing data to file.\n: File too large\n"},
        {200, "Trouble writing data to file.\n: File too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // Starts from the saved limits and lowers just the soft one. The hard limit stays as it
        // was, which lets an unprivileged process raise the soft one again.
        rlimit cut = saved;
        cut.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
        const std::optional<std::string> text = fatal_text([&] { write_matlab(g, dir.file("cut.mat"), "topo"); });
        // The limit holds for the whole process, so it is lifted before any check can print a
        // failure to a log file.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(text, c.message);
        // What was written before the cut stays.
        EXPECT_EQ(read_file(dir.file("cut.mat")).size(), c.limit);
    }
    std::signal(SIGXFSZ, old_handler);
}

// A python3 that can import scipy.io, or "" (PATH may lead to one without it).
std::string python_with_scipy() {
    for (const std::string& c : {std::string("/usr/bin/python3"), find_tool("python3")}) {
        if (!file_exists(c)) continue;
        // Importing both modules is the test, since a python3 that runs may still lack them.
        if (run_program(c, {"-c", "import scipy.io, numpy"}, "/").status == 0) return c;
    }
    return "";
}

TEST(MatlabInterop, ScipyLoadmatReadsOurFile) {
    const std::string python = python_with_scipy();
    if (python.empty()) GTEST_SKIP() << "python3 with scipy is not available";
    scratch_dir dir;
    // grid_of takes the width first, while SciPy gives the shape as rows, then columns: (2, 3).
    // flatten() goes row by row, so the values appear in the order given here. 1e-3f prints as
    // 0.0010000000474974513 because the single is widened to a double.
    write_matlab(grid_of(3, 2, {0.25f, -3.5f, 1, 1e-3f, 65535, 0}), dir.file("ours.mat"), "topo");
    const run_result r = run_program(
        python,
        {"-c", "import scipy.io; m = scipy.io.loadmat('ours.mat')['topo']\n"
               "print(m.dtype, m.shape, [repr(float(v)) for v in m.flatten()])"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "float32 (2, 3) ['0.25', '-3.5', '1.0', '0.0010000000474974513', '65535.0', '0.0']\n");
}

TEST(MatlabInterop, ReadsScipySavematSingleAndDouble) {
    const std::string python = python_with_scipy();
    if (python.empty()) GTEST_SKIP() << "python3 with scipy is not available";
    scratch_dir dir;
    const run_result r = run_program(
        python,
        {"-c", "import numpy, scipy.io\n"
               "a = numpy.array([[0.1, 2, 3], [-4, 5e-3, 1e300]])\n"
               "scipy.io.savemat('double.mat', {'topo': a}, format='4')\n"
               "scipy.io.savemat('single.mat', {'topo': a[:, :2].astype(numpy.float32)}, format='4')\n"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    // 1e300 is beyond the range of a single and arrives as infinity; 0.1 and 5e-3 arrive as their
    // nearest singles.
    height_grid d;
    ASSERT_EQ(read_captured(d, dir.file("double.mat")).fatal, std::nullopt);
    ASSERT_EQ(d.width, 3u);
    ASSERT_EQ(d.height, 2u);
    const float want_d[] = {0.1f, 2, 3, -4, 5e-3f, std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(d.values[i], want_d[i]) << i;

    height_grid s;
    ASSERT_EQ(read_captured(s, dir.file("single.mat")).fatal, std::nullopt);
    ASSERT_EQ(s.width, 2u);
    ASSERT_EQ(s.height, 2u);
    const float want_s[] = {0.1f, 2, -4, 5e-3f};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.values[i], want_s[i]) << i;
    // Make sure the single file really is single precision.
    EXPECT_EQ(read_file(dir.file("single.mat")).substr(0, 4), le32(10));
}

}  // namespace
