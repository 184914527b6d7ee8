// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"
#include "test_support.h"
#include "tga.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace {

// The span borrows the string's bytes, so the string must outlive it. The temporaries passed below
// last to the end of the parse call they are written in, which is long enough because parse_tga
// hands back a grid and not a view.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A header as this library writes it, with the given sides.
std::string tga_header(std::uint32_t width, std::uint32_t height) {
    // The sides go in low byte first, so 300 is stored as 0x2c, 0x01. The high byte is not masked,
    // which limits a side to 65535. The 2, 24 and 32 are the image type, pixel depth and
    // descriptor that the reader prints back in its diagnostics.
    return bytes_of({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(width & 0xff),
                     static_cast<int>(width >> 8), static_cast<int>(height & 0xff), static_cast<int>(height >> 8),
                     24, 32});
}

// A run that ends normally leaves `fatal` empty, so comparing it with std::nullopt tells a success
// from an error with an empty text.
struct outcome {
    std::optional<std::string> fatal;
    std::string out;
    std::string err;
};

// Both streams are captured before f runs and collected after the catch, so what was printed ahead
// of a throw is kept next to the error's text. A fatal_error meant for standard output counts as a
// test failure here.
outcome captured(const std::function<void()>& f) {
    outcome r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const fatal_error& e) {
        EXPECT_FALSE(e.on_stdout);
        r.fatal = e.what();
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// The two modes differ in what the tests below pin down: a loud read prints the header's
// diagnostics and throws on truncation, a quiet one prints no diagnostics and returns without a
// grid.
const read_options loud{};
const read_options quiet{.quiet = true, .echo_comments = true};

TEST(TgaWriter, ExactBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The halves in 1.5 / 65535 and 256.5 / 65535 keep float rounding away from a whole number and
    // show truncation: 256.5 becomes 256, stored as 0, 0, 1. Infinity saturates to a value whose
    // low 16 bits are all set, -1e30 to one whose low bits are clear.
    struct {
        height_grid grid;
        std::string bytes;
    } cases[] = {
        {grid_of(1, 1, {1.0f}), tga_header(1, 1) + bytes_of({0, 0xff, 0xff})},
        // 0.5 -> 32767, 1.5 -> 98302 wraps to 32766, -0.25 -> -16383 is 49153.
        {grid_of(2, 2, {1.0f, 0.5f, 1.5f, -0.25f}),
         tga_header(2, 2) + bytes_of({0, 0xff, 0xff, 0, 0xff, 0x7f, 0, 0xfe, 0x7f, 0, 0x01, 0xc0})},
        {grid_of(3, 1, {0.0f, 1.5f / 65535, 256.5f / 65535}),
         tga_header(3, 1) + bytes_of({0, 0, 0, 0, 1, 0, 0, 0, 1})},
        // No defined sample: NaN gives 0, the huge ones saturate before wrapping.
        {grid_of(3, 1, {nan, inf, -1e30f}), tga_header(3, 1) + bytes_of({0, 0, 0, 0, 0xff, 0xff, 0, 0, 0})},
        {make_grid(0, 3), tga_header(0, 3)},
    };
    scratch_dir dir;
    // The cases share one file name, so a shorter result must also replace a longer one whole: the
    // last case leaves just the 18 header bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.grid.width << "x" << c.grid.height);
        EXPECT_EQ(write_tga(c.grid, dir.file("out.tga")), 0);
        EXPECT_EQ(read_file(dir.file("out.tga")), c.bytes);
    }
}

TEST(TgaWriter, SidesUpTo65535AreStoredLittleEndian) {
    scratch_dir dir;
    // 300 needs both bytes of a side, and 65535 is the largest value two bytes hold. It is tried
    // once as a height and once as a width.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{300, 1}, {1, 65535}, {65535, 2}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        height_grid g = make_grid(w, h);
        for (float& v : g.values) v = 0;
        write_tga(g, dir.file("side.tga"));
        const std::string bytes = read_file(dir.file("side.tga"));
        EXPECT_EQ(bytes.size(), 18 + 3 * std::size_t{w} * h);
        EXPECT_EQ(bytes.substr(0, 18), tga_header(w, h));
    }
    // The file left by the last case, 65535x2, is checked against literal bytes, so a mistake
    // shared by tga_header and the writer would still show.
    const std::string head = read_file(dir.file("side.tga")).substr(12, 4);
    EXPECT_EQ(head, bytes_of({0xff, 0xff, 2, 0}));
}

TEST(TgaWriter, RefusesSidesTheHeaderCannotHold) {
    scratch_dir dir;
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{65536, 1}, {1, 65536}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        height_grid g = make_grid(w, h);
        for (float& v : g.values) v = 0;
        const std::string path = dir.file("wide.tga");
        const outcome r = captured([&] { write_tga(g, path); });
        EXPECT_EQ(r.fatal, "Cannot write TGA file " + path + ": a " + std::to_string(w) + "x" + std::to_string(h) +
                               " grid has a side over 65535\n");
        // The refusal has to come before the file is opened; otherwise an empty or partial output
        // would be left behind.
        EXPECT_FALSE(file_exists(path));
    }
}

TEST(TgaWriter, ReportsFilesThatCannotBeWritten) {
    scratch_dir dir;
    const height_grid g = grid_of(2, 1, {0.5f, 1});
    // /dev/full opens but fails when bytes are written, so its message carries the system's
    // reason. The missing directory and the path that is itself a directory fail at opening.
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/dev/full", "Error writing output file /dev/full: No space left on device\n"},
        {dir.file("no/such/dir.tga"), "Trouble opening TGA file " + dir.file("no/such/dir.tga") + "\n"},
        {dir.path().string(), "Trouble opening TGA file " + dir.path().string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(captured([&] { write_tga(g, c.path); }).fatal, c.message);
    }
}

TEST(TgaReader, PrintsDiagnosticsAndScalesSamples) {
    // Blue carries nothing; red is the high byte.
    const std::string file = tga_header(3, 1) + bytes_of({0, 0xff, 0xff, 0x77, 0x34, 0x12, 0, 0xff, 0x7f});
    std::optional<height_grid> g;
    // The middle pixel 0x77, 0x34, 0x12 must read as 0x1234 whatever its blue is. The 12 bytes
    // reported are three cells of four bytes.
    const outcome r = captured([&] { g = parse_tga(span_of(file), "in.tga", loud); });
    EXPECT_EQ(r.fatal, std::nullopt);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 12 bytes for array\n");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->width, 3u);
    ASSERT_EQ(g->height, 1u);
    EXPECT_EQ(g->values[0], 1.0f);
    EXPECT_EQ(g->values[1], static_cast<float>(0x1234 / 65535.0));
    EXPECT_EQ(g->values[2], static_cast<float>(32767 / 65535.0));

    // The combiner's reader says nothing on success.
    const outcome q = captured([&] { g = parse_tga(span_of(file), "in.tga", quiet); });
    EXPECT_EQ(q.err, "");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->values[0], 1.0f);
}

TEST(TgaReader, RoundTripTruncatesNeverAbove) {
    const height_grid g = grid_of(3, 2, {0.0f, 1.0f, 0.5f, 1.0f / 3, 0.999999f, 1e-6f});
    scratch_dir dir;
    const std::string path = dir.file("round.tga");
    write_tga(g, path);
    height_grid back;
    int status = -1;
    const outcome r = captured([&] { status = read_tga(back, path); });
    ASSERT_EQ(r.fatal, std::nullopt);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(back.width, 3u);
    ASSERT_EQ(back.height, 2u);
    // The expected value repeats both steps in double: 0.5 gives 32767.5, is cut to 32767 and
    // comes back as 32767 / 65535, just below 0.5. Since 1.0 maps to 65535 exactly, it survives
    // unchanged.
    for (std::size_t i = 0; i < 6; ++i) {
        const double v = g.values[i];
        EXPECT_EQ(back.values[i], static_cast<float>(std::trunc(v * 65535) / 65535.0)) << i;
        EXPECT_LE(back.values[i], g.values[i]) << i;
    }
    EXPECT_EQ(back.values[1], 1.0f);
}

TEST(TgaReader, IgnoresForeignHeaderFieldsAndTrailingBytes) {
    // ID length 3, a colour-map type, depth 16, bottom-left origin: the
    // pixels are still taken from byte 18, three bytes each, top row first.
    height_grid g;
    const outcome r = captured([&] { read_tga(g, testdata("tga/id-field-and-trailer.tga")); });
    ASSERT_EQ(r.fatal, std::nullopt);
    EXPECT_EQ(r.err, "TGA image type 2 PixelSize 16 Descriptor 0\nallocating 8 bytes for array\n");
    ASSERT_EQ(g.width, 2u);
    ASSERT_EQ(g.height, 1u);
    EXPECT_EQ(g.values[0], static_cast<float>(0x1234 / 65535.0));
    EXPECT_EQ(g.values[1], 1.0f);
}

TEST(TgaReader, EmptySidesGiveAnEmptyGrid) {
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 5}, {7, 0}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        std::optional<height_grid> g;
        const outcome r = captured([&] { g = parse_tga(span_of(tga_header(w, h)), "e.tga", loud); });
        EXPECT_EQ(r.err, "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 0 bytes for array\n");
        ASSERT_TRUE(g);
        // The side that is not zero is kept, so an empty grid still reports the shape its header
        // gave.
        EXPECT_EQ(g->width, w);
        EXPECT_EQ(g->height, h);
        EXPECT_TRUE(g->values.empty());
    }
}

TEST(TgaReader, EveryPrefixIsTruncated) {
    const std::string full = tga_header(2, 2) + bytes_of({0, 1, 2, 0, 3, 4, 0, 5, 6, 0, 7, 8});
    const std::string message = "Read error, p.tga file appears truncated.\n";
    const std::string diagnostics = "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 16 bytes for array\n";
    // The full file is 18 + 12 = 30 bytes, so lengths 0 to 29 are tried. Below 18 the header is
    // incomplete and nothing is printed before the error; from 18 on the diagnostics come first,
    // even though the pixels are short.
    for (std::size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        const std::string prefix = full.substr(0, len);
        const outcome r = captured([&] { parse_tga(span_of(prefix), "p.tga", loud); });
        EXPECT_EQ(r.fatal, message);
        EXPECT_EQ(r.err, len < 18 ? "" : diagnostics);

        // The grid starts engaged, so finding it empty afterwards proves that the quiet read
        // returned std::nullopt.
        std::optional<height_grid> g = height_grid{};
        const outcome q = captured([&] { g = parse_tga(span_of(prefix), "p.tga", quiet); });
        EXPECT_EQ(q.fatal, std::nullopt);
        EXPECT_EQ(q.err, message);
        EXPECT_FALSE(g.has_value());
    }
}

TEST(TgaReader, QuietReadReturnsOneOnTruncation) {
    // The grid and the status start with values a successful read would replace, which shows that
    // a truncated quiet read returns 1 without touching the output grid.
    height_grid g = grid_of(1, 1, {0.5f});
    int status = -1;
    const std::string path = testdata("tga/truncated-header.tga");
    const outcome q = captured([&] { status = read_tga(g, path, quiet); });
    EXPECT_EQ(q.fatal, std::nullopt);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(q.err, "Read error, " + path + " file appears truncated.\n");
    EXPECT_EQ(g.width, 1u);  // left as it was

    const outcome r = captured([&] { read_tga(g, path); });
    EXPECT_EQ(r.fatal, "Read error, " + path + " file appears truncated.\n");
    EXPECT_EQ(r.err, "");
}

TEST(TgaReader, LargestHeadersAreCheckedAgainstTheFileBeforeAllocating) {
    // Every header describes a grid that may be had; these files hold one
    // pixel, so they are truncated, and nothing is allocated.
    struct {
        std::uint32_t w, h;
        std::string allocating;
        std::string fatal;
    } cases[] = {
        {65535, 65535, "allocating 17179344900 bytes for array\n", "Read error, h.tga file appears truncated.\n"},
        {32768, 32768, "allocating 4294967296 bytes for array\n", "Read error, h.tga file appears truncated.\n"},
        {65535, 16384, "allocating 4294901760 bytes for array\n", "Read error, h.tga file appears truncated.\n"},
    };
    // The sizes lie on both sides of 32 bits: 65535 * 16384 * 4 is 4294901760, just under 2^32,
    // and 32768 * 32768 * 4 is exactly 2^32. A byte count kept in 32 bits would print 0 for the
    // latter.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::string file = tga_header(c.w, c.h) + bytes_of({0, 1, 2});
        const outcome r = captured([&] { parse_tga(span_of(file), "h.tga", loud); });
        EXPECT_EQ(r.err, "TGA image type 2 PixelSize 24 Descriptor 32\n" + c.allocating);
        EXPECT_EQ(r.fatal, c.fatal);
    }
    // Quiet: the truncation is reported and returned, not fatal.
    std::optional<height_grid> got;
    const outcome q = captured([&] { got = parse_tga(span_of(tga_header(65535, 65535)), "h.tga", quiet); });
    EXPECT_EQ(q.err, "Read error, h.tga file appears truncated.\n");
    EXPECT_FALSE(q.fatal.has_value());
    EXPECT_FALSE(got.has_value());
}

TEST(TgaReader, FilesThatCannotBeOpened) {
    scratch_dir dir;
    for (const std::string& path : {dir.file("missing.tga"), dir.path().string()}) {
        SCOPED_TRACE(path);
        height_grid g;
        // Quiet softens truncation alone: a file that cannot be opened is fatal in both modes, and
        // a directory gives the same message as a missing file.
        for (const read_options& opt : {loud, quiet})
            EXPECT_EQ(captured([&] { read_tga(g, path, opt); }).fatal, "Trouble opening TGA file " + path + "\n");
    }
}

// netpbm's reader honours the top-left origin bit and maps blue, green,
// red to the PPM's channels, so it sees the high byte as red.
TEST(TgaInterop, NetpbmReadsOurFile) {
    const std::string tool = find_tool("tgatoppm");
    if (tool.empty()) GTEST_SKIP() << "netpbm's tgatoppm is not installed";
    scratch_dir dir;
    // 4660.5 / 65535 truncates to 4660, or 0x1234, whose two bytes differ, so swapped channels
    // would show. 1.5 wraps to 0x7ffe. Two rows are needed to tell a top-left origin from a
    // bottom-left one.
    write_tga(grid_of(3, 2, {0.0f, 1.0f, 0.5f, 4660.5f / 65535, 0.25f, 1.5f}), dir.file("ours.tga"));
    const run_result r = run_program(tool, {"ours.tga"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "P6\n3 2\n255\n" + bytes_of({0, 0, 0, 0xff, 0xff, 0, 0x7f, 0xff, 0,  //
                                                   0x12, 0x34, 0, 0x3f, 0xff, 0, 0x7f, 0xfe, 0}));
}

}  // namespace
