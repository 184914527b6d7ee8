// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The span points into `s` and copies nothing, so the string must outlive it. A temporary
// argument, as in the "pgm bytes" case, lives until the end of the full expression and so covers
// the call that reads it.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Built from the iterator range, so zero bytes in binary formats are kept, and the result compares
// directly with the string that `read_file` gives for a file.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// What reached the process's standard output and standard error.
struct printed {
    std::string out;
    std::string err;
};

// Googletest allows one capture per stream at a time, so calls must not nest. `f` has to return
// normally: callers that expect an exception catch it inside `f`, with `error_of` or
// `EXPECT_THROW`, so that both captures are collected.
printed printed_by(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    printed p;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Compares bit patterns, not values: 0.0 and -0.0 differ, and a NaN equals the same NaN. Both
// sides are compared too, since 0x3 and 4x0 have equally many cells. The test for empty comes
// before `memcmp` because a block without cells may have a null `data()`.
bool same_cells(const height_grid& a, const height_grid& b) {
    return a.width == b.width && a.height == b.height && a.values.size() == b.values.size() &&
           (a.values.empty() || std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0);
}

// Values that every format stores in its own way, large enough for the
// writers' threads and, as text, for more than one output buffer.
height_grid sample_grid(std::uint32_t width, std::uint32_t height) {
    height_grid g = make_grid(width, height);
    // The remainder is 0 to 999, so the cells lie in 0 to 1 with both ends possible. In a 3x2 grid
    // the last cell is (2 * 7 + 1 * 13) / 999 = 27 / 999, about 0.027. The values depend on the
    // position alone, so two calls with the same size give equal grids.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) g.at(x, y) = static_cast<float>((x * 7 + y * 13) % 1000) / 999.0f;
    return g;
}

// `letters` is used both as the argument of the lookup by letters and as the extension of the
// scratch files, which lets a write without a named format find the same one.
struct format_case {
    file_format format;
    const char* letters;
};

// R16 is not in this table and has its own check in `FormatFromLetters`. OCT is, though it has no
// reader, so a loop that reads back what it wrote has to skip it.
const format_case writable[] = {
    {FORMAT_PGM, "pgm"}, {FORMAT_PG8, "pg8"}, {FORMAT_OCT, "oct"}, {FORMAT_MAT, "mat"},
    {FORMAT_GIF, "gif"}, {FORMAT_POT, "pot"}, {FORMAT_TGA, "tga"}, {FORMAT_PNG, "png"},
};

TEST(LibraryCalls, FormatFromLetters) {
    for (const auto& c : writable) EXPECT_EQ(heightfield::format_from_letters(c.letters), c.format) << c.letters;
    EXPECT_EQ(heightfield::format_from_letters("png"), FORMAT_PNG);
    EXPECT_EQ(heightfield::format_from_letters("r16"), FORMAT_R16);
    // The lookup takes the whole string exactly as given: a prefix, capitals, a leading dot, a
    // trailing space or an extra letter each give no format instead of a near match.
    for (const char* other : {"", "gi", "GIF", ".gif", "gif ", "jpeg", "pgmx"})
        EXPECT_EQ(heightfield::format_from_letters(other), std::nullopt) << other;
}

// The bytes in memory and in a file named for the format are those that
// write_heightfield writes; reading them back from memory and from the
// file gives the same cells as the programs' reader.
TEST(LibraryCalls, BytesMatchTheProgramsFilesAndReadBack) {
    scratch_dir dir;
    // The first pair names its type and the braced ones after it take the same. The sizes run from
    // a single cell to 700 * 600 = 420000 cells.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{3, 2}, {1, 1}, {700, 600}}) {
        const height_grid grid = sample_grid(w, h);
        for (const auto& c : writable) {
            SCOPED_TRACE(testing::Message() << c.letters << " " << w << "x" << h);
            const std::string programs = dir.file(std::string("programs.") + c.letters);
            const std::string ours = dir.file(std::string("ours.") + c.letters);
            recording_sink ignored;
            // Asserted rather than expected, because the file written here is the reference for
            // every comparison in this round.
            ASSERT_EQ(write_heightfield(grid, programs, c.format, {.messages = &ignored}), 0);
            const std::string expected = read_file(programs);

            const std::vector<std::uint8_t> bytes = heightfield::write_bytes(grid, c.format);
            EXPECT_EQ(text_of(bytes), expected);
            // No format is passed, so the extension of `ours` has to select it.
            heightfield::write_file(ours, grid);
            EXPECT_EQ(read_file(ours), expected);
            // The extension `.bin` says nothing, so the format argument decides alone. The same
            // file is written again for each format and size, so a write that left the tail of a
            // longer predecessor in place would fail the comparison.
            heightfield::write_file(dir.file("named.bin"), grid, c.format);
            EXPECT_EQ(read_file(dir.file("named.bin")), expected);

            if (c.format == FORMAT_OCT) continue;  // written only
            // The reference is what the reader returns, not `grid`: a PNG sample, for example, has
            // at most 16 bits, so cells that went through such a format need not equal the floats
            // they came from.
            height_grid reference;
            ASSERT_EQ(read_heightfield(reference, programs, *format_from_extension(programs),
                                       {.messages = &ignored}),
                      0);
            EXPECT_TRUE(same_cells(heightfield::read_file(ours), reference));
            EXPECT_TRUE(same_cells(heightfield::read_file(ours, c.format), reference));
            EXPECT_TRUE(same_cells(heightfield::read_bytes(bytes, c.format), reference));
            // Only POT and Targa are not told by their content.
            if (c.format != FORMAT_POT && c.format != FORMAT_TGA) {
                EXPECT_TRUE(same_cells(heightfield::read_bytes(bytes), reference));
            }
        }
    }
}

TEST(LibraryCalls, EmptyAndDegenerateGridsRoundTripWhereTheFormatHoldsThem) {
    // Each side must survive by itself: 0x3 has to come back as 0 and 3, not collapse to 0x0. PNG,
    // GIF and POT are not in the list below because they refuse grids without cells, and OCT
    // because it cannot be read back.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {0, 3}, {4, 0}}) {
        const height_grid grid = make_grid(w, h);
        for (const file_format f : {FORMAT_PGM, FORMAT_PG8, FORMAT_MAT, FORMAT_TGA}) {
            SCOPED_TRACE(testing::Message() << f << " " << w << "x" << h);
            const height_grid back = heightfield::read_bytes(heightfield::write_bytes(grid, f), f);
            EXPECT_EQ(back.width, w);
            EXPECT_EQ(back.height, h);
        }
    }
}

// A file with a comment for the PGM reader to echo and, for each format,
// the lines the programs print while reading and writing it.
TEST(LibraryCalls, QuietUnlessGivenASinkThatThenGetsTheProgramsLines) {
    scratch_dir dir;
    const height_grid grid = grid_of(3, 2, {0.0f, 0.5f, 1.0f, 0.25f, 0.75f, 0.125f});
    write_file(dir.file("c.pgm"), "P2\n# made by hand\n3 2\n255\n0 127 255\n63 191 31\n");
    // The header promises 3 * 2 = 6 values and three follow. The reader takes this as a warning,
    // not an error, so the call returns and both of its lines can be compared.
    write_file(dir.file("short.pgm"), "P2\n3 2\n255\n0 127 255\n");
    // Each `call` runs twice, first with a null sink and then with a recording one, so it must be
    // repeatable: those that need a file of their own write it again each time. `out` and `err`
    // are what the second run must deliver.
    struct {
        std::string name;
        std::function<void(heightfield::message_sink*)> call;
        std::string out;
        std::string err;
    } cases[] = {
        {"pgm read", [&](heightfield::message_sink* s) { heightfield::read_file(dir.file("c.pgm"), {}, s); },
         "comment: made by hand\n6 elements read.\n", ""},
        {"pgm missing points",
         [&](heightfield::message_sink* s) { heightfield::read_file(dir.file("short.pgm"), {}, s); },
         "3 elements read.\nWarning: 3 points missing.\n", ""},
        {"pgm bytes",
         [&](heightfield::message_sink* s) { heightfield::read_bytes(span_of(read_file(dir.file("c.pgm"))), {}, s); },
         "comment: made by hand\n6 elements read.\n", ""},
        {"mat read",
         [&](heightfield::message_sink* s) {
             // Written without the sink, so `s` receives only what the reader says.
             heightfield::write_file(dir.file("x.mat"), grid);
             heightfield::read_file(dir.file("x.mat"), {}, s);
         },
         "Opening matlab file " + dir.file("x.mat") + "...\n", ""},
        {"tga read",
         [&](heightfield::message_sink* s) {
             heightfield::write_file(dir.file("x.tga"), grid);
             // The 24 bytes in the expected text are 3 * 2 cells of a 4-byte float, the size of
             // the grid in memory and not of the pixels in the file.
             heightfield::read_file(dir.file("x.tga"), {}, s);
         },
         "", "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 24 bytes for array\n"},
        {"tga bytes",
         [&](heightfield::message_sink* s) {
             heightfield::read_bytes(heightfield::write_bytes(grid, FORMAT_TGA), FORMAT_TGA, s);
         },
         "", "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 24 bytes for array\n"},
        {"pot bytes",
         [&](heightfield::message_sink* s) {
             // A POT image is stored twice as wide as its grid, yet the count expected is again 24
             // bytes: 3 * 2 floats, after the width has been halved.
             heightfield::read_bytes(heightfield::write_bytes(grid, FORMAT_POT), FORMAT_POT, s);
         },
         "", "allocating 24 bytes for array\n"},
        {"unknown extension",
         [&](heightfield::message_sink* s) {
             // The format is named for the write because `.data` maps to none, and a write without
             // a format would throw. The read below names none: it warns and then still recognises
             // the GIF by its content.
             heightfield::write_file(dir.file("x.data"), grid, FORMAT_GIF);
             heightfield::read_file(dir.file("x.data"), {}, s);
         },
         "", "Warning: " + dir.file("x.data") + " has a missing or unknown file extension\n"},
        {"gif write", [&](heightfield::message_sink* s) { heightfield::write_file(dir.file("y.gif"), grid, {}, s); },
         "Writing GIF file...\n", ""},
        {"pg8 bytes", [&](heightfield::message_sink* s) { heightfield::write_bytes(grid, FORMAT_PG8, s); },
         "Writing PGM binary...\n", ""},
        {"failing write",
         [&](heightfield::message_sink* s) {
             // The exception is caught inside the call so that the sink can be compared
             // afterwards. The progress line is expected even though the directory is missing, so
             // it is sent before the failure is reported.
             EXPECT_THROW(heightfield::write_file(dir.file("none/y.pgm"), grid, {}, s), heightfield::error);
         },
         "Writing PGM ascii...\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const printed quiet = printed_by([&] { c.call(nullptr); });
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
        // A new sink for each case, since it collects text and would otherwise carry lines over to
        // the next one.
        recording_sink sink;
        // Both process streams must stay empty here as well: a sink replaces printing and is not
        // an addition to it.
        const printed told = printed_by([&] { c.call(&sink); });
        EXPECT_EQ(told.out, "");
        EXPECT_EQ(told.err, "");
        EXPECT_EQ(sink.out_text, c.out);
        EXPECT_EQ(sink.err_text, c.err);
    }
}

TEST(LibraryCalls, ConvertOptionsAllowAtMostOneOfNegateRescaleAndBand) {
    const heightfield::threshold_band band{0.25, 0.5};
    // Three switches give 2 * 2 * 2 = 8 combinations, and the table holds them all: none, three
    // single ones, three pairs and all three together.
    const struct {
        heightfield::convert_options options;
        bool refused;
    } cases[] = {
        {{}, false},
        {{.negate = true}, false},
        {{.rescale = true}, false},
        {{.band = band}, false},
        {{.negate = true, .rescale = true}, true},
        {{.negate = true, .band = band}, true},
        {{.rescale = true, .band = band}, true},
        {{.negate = true, .rescale = true, .band = band}, true},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        if (!cases[k].refused) {
            EXPECT_NO_THROW(heightfield::check_convert_options(cases[k].options));
            continue;
        }
        // `error_of` returns the error that the call throws, so that its text and status can be
        // checked after the throw.
        const heightfield::error e = error_of([&] { heightfield::check_convert_options(cases[k].options); });
        EXPECT_STREQ(e.what(), "Error: negate, rescale and a band exclude each other\n");
        EXPECT_EQ(e.status, 1);
    }
}

TEST(KeepLastErr, PassesEveryLineOnAndKeepsTheLastDiagnostic) {
    recording_sink to;
    keep_last_err seen(&to);
    // Before any diagnostic the last one is an empty string. From here on only `err` replaces it:
    // "more progress" arrives after the second diagnostic and must not displace it.
    EXPECT_EQ(seen.last(), "");
    seen.err("Warning: first\n");
    seen.out("progress\n");
    seen.err("Error: second\n");
    seen.out("more progress\n");
    EXPECT_EQ(seen.last(), "Error: second\n");
    EXPECT_EQ(to.out_text, "progress\nmore progress\n");
    EXPECT_EQ(to.err_text, "Warning: first\nError: second\n");

    // With no sink to pass lines to, both calls must still work: the `out` line goes nowhere,
    // while the `err` line is kept for `last()`.
    keep_last_err alone(nullptr);
    alone.out("dropped\n");
    alone.err("kept\n");
    EXPECT_EQ(alone.last(), "kept\n");
}

TEST(LibraryCalls, TheStdioSinkPrintsOnTheProcessStreams) {
    const height_grid grid = grid_of(1, 1, {0.5f});
    const printed p = printed_by([&] {
        // The bytes are written without a sink, so the lines on standard error come from the read
        // alone. Its 4 bytes are one cell of one float.
        heightfield::read_bytes(heightfield::write_bytes(grid, FORMAT_TGA), FORMAT_TGA, &heightfield::stdio_sink());
        // Dumps the original grid, not the one read back, so the 0.50 expected below does not
        // depend on how Targa rounds a half.
        dump_heightfield(grid);
    });
    EXPECT_EQ(p.out, "Heightfield array: 1x1\n0: 0.50\n");
    EXPECT_EQ(p.err, "TGA image type 2 PixelSize 24 Descriptor 32\nallocating 4 bytes for array\n");
}

TEST(LibraryCalls, FormatByExtensionContentOrName) {
    scratch_dir dir;
    const height_grid grid = grid_of(2, 2, {0.0f, 1.0f, 0.5f, 0.25f});
    const std::vector<std::uint8_t> gif = heightfield::write_bytes(grid, FORMAT_GIF);
    const std::vector<std::uint8_t> pot = heightfield::write_bytes(grid, FORMAT_POT);
    // A Targa file opens with its header. For this one the first four bytes are 0, 0, 2, 0, with
    // the image type 2 in third place; taken as a little-endian Matlab type code they give 2 *
    // 65536 = 131072, the number in the error expected below.
    const std::vector<std::uint8_t> tga = heightfield::write_bytes(grid, FORMAT_TGA);
    const height_grid as_gif = heightfield::read_bytes(gif);
    // The format has to be named here, since bytes in memory have no extension to fall back on.
    // The file `tga.tga` below is read without one and must give the same cells.
    const height_grid as_tga = heightfield::read_bytes(tga, FORMAT_TGA);

    // By content: a GIF named .pgm or .mat is a GIF.
    for (const char* name : {"gif.pgm", "gif.mat", "gif"}) {
        write_file(dir.file(name), text_of(gif));
        EXPECT_TRUE(same_cells(heightfield::read_file(dir.file(name)), as_gif)) << name;
    }
    // By name: a POT named .gif is read as the double-width GIF it is.
    write_file(dir.file("pot.gif"), text_of(pot));
    // The 2x2 grid is stored as a GIF of 2 * 2 = 4 columns. Content decides before the extension,
    // so nothing marks it as a POT unless the caller says so, and then the width is 2 again.
    const height_grid wide = heightfield::read_file(dir.file("pot.gif"));
    EXPECT_EQ(wide.width, 4u);
    EXPECT_EQ(heightfield::read_file(dir.file("pot.gif"), FORMAT_POT).width, 2u);
    write_file(dir.file("tga.tga"), text_of(tga));
    EXPECT_TRUE(same_cells(heightfield::read_file(dir.file("tga.tga")), as_tga));

    // A named format uses its reader alone, whatever the content says.
    EXPECT_EQ(error_of([&] { heightfield::read_file(dir.file("gif.pgm"), FORMAT_PGM); }).what(),
              std::string("Not a PGM file\n"));
    // The bytes are the same GIF that was readable without a format. Naming one turns recognition
    // by content off, so there is no fallback to the reader that would fit.
    EXPECT_EQ(error_of([&] { heightfield::read_bytes(gif, FORMAT_PG8); }).what(), std::string("Not a PGM file\n"));
    // Targa has no signature: by content its bytes are taken for Matlab.
    EXPECT_EQ(error_of([&] { heightfield::read_bytes(tga); }).what(),
              std::string("Unsupported file format type\n: type code 131072 (only little-endian full matrices of "
                          "doubles or singles are read)\n"));

    // Writing by extension.
    heightfield::write_file(dir.file("by-name.tga"), grid);
    EXPECT_EQ(read_file(dir.file("by-name.tga")), text_of(tga));
}

TEST(LibraryCalls, FailuresCarryTheMessageStatusKindErrnoAndPath) {
    scratch_dir dir;
    const height_grid grid = grid_of(2, 2, {0.0f, 1.0f, 0.5f, 0.25f});
    std::vector<std::uint8_t> mat = heightfield::write_bytes(grid, FORMAT_MAT);
    // One byte short leaves the header whole, so the failure comes from the data. The "cell limit"
    // case uses these same bytes: 2 * 2 = 4 cells are above 3, and that is expected instead of the
    // truncation, so the limit is checked before the data is read.
    mat.pop_back();
    std::vector<std::uint8_t> tga = heightfield::write_bytes(grid, FORMAT_TGA);
    tga.pop_back();
    write_file(dir.file("short.mat"), text_of(mat));
    // On Linux a directory can be opened for reading and fails with EISDIR only when it is read.
    // Naming other formats for this path takes each of their readers to that failure.
    std::filesystem::create_directory(dir.file("folder.tga"));
    using kind = heightfield::error_kind;
    const kind content = kind::input_content;
    struct {
        std::string name;
        std::function<void()> call;
        std::string message;
        kind what;
        // The defaults stand for failures that no system call caused: bad content, wrong use, a
        // shape that does not fit, the cell limit. Cases with an errno also give the path that the
        // error must carry.
        int err = 0;
        std::string path = {};
    } cases[] = {
        {"truncated matlab bytes", [&] { heightfield::read_bytes(mat); },
         "Trouble reading data from file.\n: Unexpected end of file\n", content},
        {"truncated matlab file", [&] { heightfield::read_file(dir.file("short.mat")); },
         "Trouble reading data from file.\n: Unexpected end of file\n", content},
        {"truncated targa", [&] { heightfield::read_bytes(tga, FORMAT_TGA); },
         "Read error, <memory> file appears truncated.\n", content},
        {"one byte", [&] { heightfield::read_bytes(std::vector<std::uint8_t>{'P'}); },
         "Could not read file: Unexpected end of file\n", content},
        {"missing file", [&] { heightfield::read_file(dir.file("none.pgm")); },
         "Could not open input file : No such file or directory\n", kind::input_file, ENOENT,
         dir.file("none.pgm")},
        {"octave read", [&] { heightfield::read_file(dir.file("short.mat"), FORMAT_OCT); },
         "Error: the OCT format has no reader\n", kind::usage},
        {"a code without a writer", [&] { heightfield::write_bytes(grid, static_cast<file_format>(9)); },
         "Error: the unknown format has no writer\n", kind::usage},
        {"matlab bytes as png", [&] { heightfield::read_bytes(mat, FORMAT_PNG); },
         "Cannot read PNG file <memory>: it does not begin with the PNG signature (damaged, or sent as text)\n", content},
        {"empty png", [&] { heightfield::write_bytes(make_grid(0, 3), FORMAT_PNG); },
         "Cannot write PNG file <memory>: a 0x3 grid does not fit (each side must be 1 to 2147483647)\n",
         kind::output_shape},
        {"missing png", [&] { heightfield::read_file(dir.file("none.png"), FORMAT_PNG); },
         "Could not read PNG file " + dir.file("none.png") + ": No such file or directory\n", kind::input_file, ENOENT,
         dir.file("none.png")},
        {"unknown extension", [&] { heightfield::write_file(dir.file("x.jpeg"), grid); },
         "Error: " + dir.file("x.jpeg") + " has a missing or unknown file extension\n", kind::usage},
        {"unwritable path", [&] { heightfield::write_file(dir.file("none/x.pg8"), grid); },
         "Could not open output file : No such file or directory\n", kind::output_file, ENOENT,
         dir.file("none/x.pg8")},
        {"unwritable matlab", [&] { heightfield::write_file(dir.file("none/x.mat"), grid); },
         "Error opening file.\n: No such file or directory\n", kind::output_file, ENOENT, dir.file("none/x.mat")},
        {"full device", [&] { heightfield::write_file("/dev/full", grid, FORMAT_TGA); },
         "Error writing output file /dev/full: No space left on device\n", kind::output_file, ENOSPC, "/dev/full"},
        {"too big for gif", [&] { heightfield::write_bytes(make_grid(65536, 1), FORMAT_GIF); },
         "Cannot write GIF file <memory>: a 65536x1 grid does not fit (each side must be 1 to 65535)\n", kind::output_shape},
        {"empty pot", [&] { heightfield::write_bytes(make_grid(0, 0), FORMAT_POT); },
         "Cannot write POT file <memory>: a 0x0 grid does not fit (1 to 32767 columns, 1 to 65535 rows)\n", kind::output_shape},
        {"odd pot",
         [&] { heightfield::read_bytes(heightfield::write_bytes(sample_grid(3, 1), FORMAT_GIF), FORMAT_POT); },
         "Error: file cannot be POT, horizontal dimension is odd.\n", content},
        // Every reader's open and read failures, each with its errno and path.
        {"missing targa", [&] { heightfield::read_file(dir.file("none.tga")); },
         "Trouble opening TGA file " + dir.file("none.tga") + "\n", kind::input_file, ENOENT, dir.file("none.tga")},
        {"targa directory", [&] { heightfield::read_file(dir.file("folder.tga")); },
         "Trouble opening TGA file " + dir.file("folder.tga") + "\n", kind::input_file, EISDIR, dir.file("folder.tga")},
        {"missing pot", [&] { heightfield::read_file(dir.file("none.pot")); },
         "Trouble opening POT file " + dir.file("none.pot") + "\n", kind::input_file, ENOENT, dir.file("none.pot")},
        {"pot directory", [&] { heightfield::read_file(dir.file("folder.tga"), FORMAT_POT); },
         "Trouble reading POT file " + dir.file("folder.tga") + ": Is a directory\n", kind::input_file, EISDIR,
         dir.file("folder.tga")},
        {"missing gif", [&] { heightfield::read_file(dir.file("none.gif"), FORMAT_GIF); },
         "Could not open " + dir.file("none.gif") + ".\n", kind::input_file, ENOENT, dir.file("none.gif")},
        {"gif directory", [&] { heightfield::read_file(dir.file("folder.tga"), FORMAT_GIF); },
         "Could not read GIF file " + dir.file("folder.tga") + ": Is a directory\n", kind::input_file, EISDIR,
         dir.file("folder.tga")},
        {"missing matlab", [&] { heightfield::read_file(dir.file("none.mat"), FORMAT_MAT); },
         "could not open file.\n: No such file or directory\n", kind::input_file, ENOENT, dir.file("none.mat")},
        {"matlab directory", [&] { heightfield::read_file(dir.file("folder.tga"), FORMAT_MAT); },
         "Problem reading matlab file header.\n: Is a directory\n", kind::input_file, EISDIR, dir.file("folder.tga")},
        {"pgm directory", [&] { heightfield::read_file(dir.file("folder.tga"), FORMAT_PGM); },
         "Could not read file: Is a directory\n", kind::input_file, EISDIR, dir.file("folder.tga")},
        {"cell limit", [&] { heightfield::read_bytes(mat, std::nullopt, nullptr, 3); },
         "Error: the grid of 2 x 2 cells is above the limit of 3 cells\n", kind::limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure is reported through the exception alone, so each call runs under capture and
        // must leave both streams empty. `error_of` catches inside the lambda, which lets the
        // captures end normally.
        const printed p = printed_by([&] {
            const heightfield::error e = error_of(c.call);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(e.kind, c.what);
            EXPECT_EQ(e.system_errno, c.err);
            EXPECT_EQ(e.path, c.path);
        });
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

TEST(LibraryCalls, ExtremesAreTheRangeThatRescaleFinds) {
    // Every readable format, from samples (P5, P2, Targa, GIF, POT) and
    // from floats (Matlab, a P2 with a fraction), against the grid read
    // back; a grid without cells has none.
    scratch_dir dir;
    // 13 * 4 = 52 cells, the modulus used below. As 7 and 52 have no common factor, `(i * 7) % 52`
    // takes each value from 0 to 51 once. The cells therefore run from 0.2 at index 0 to 0.8 at
    // index 37 (259 % 52 = 51), so neither extreme is 0 or 1 and the largest is not in the last
    // cell.
    height_grid grid = make_grid(13, 4);
    for (std::size_t i = 0; i < grid.values.size(); ++i)
        grid.values.data()[i] = 0.2f + 0.6f * static_cast<float>((i * 7) % 52) / 51.0f;
    for (const char* name : {"t.pgm", "t.pg8", "t.mat", "t.gif", "t.pot", "t.tga", "t"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        // The name without an extension is recognised by content. Its 2.5 is the fraction that
        // keeps the file from being handled as whole-number samples.
        if (std::string(name) == "t")
            write_file(path, "P2\n3 1\n255\n10 2.5 200\n");
        else
            heightfield::write_file(path, grid);
        const height_grid back = heightfield::read_file(path);
        const auto [lo, hi] = std::minmax_element(back.values.data(), back.values.data() + back.values.size());
        const heightfield::height_extremes found = heightfield::extremes(path);
        EXPECT_TRUE(found.any);
        // Compared exactly, not within a tolerance: the extremes must be the very floats that
        // reading the file produces, whichever way they were found.
        EXPECT_EQ(found.min, *lo);
        EXPECT_EQ(found.max, *hi);
    }
    write_file(dir.file("empty.pg8"), "P5\n0 3\n255\n");
    // `min` and `max` are not looked at here; they have a meaning only when `any` is true.
    EXPECT_FALSE(heightfield::extremes(dir.file("empty.pg8")).any);
    const heightfield::error e = error_of([&] { heightfield::extremes(dir.file("none.tga")); });
    EXPECT_EQ(e.kind, heightfield::error_kind::input_file);
    EXPECT_EQ(e.system_errno, ENOENT);
}

TEST(CellBlock, BorrowedCellsAreUsedInPlaceAndNeverFreed) {
    // The vector owns the cells and is declared before the grid that borrows them, so it is
    // destroyed after it.
    std::vector<float> cells = {0.0f, 0.5f, 1.0f, 0.25f};
    height_grid borrowed;
    borrowed.width = 2;
    borrowed.height = 2;
    // The block takes the pointer and the count without copying, so `width` and `height`, set
    // separately, have to multiply to that count.
    borrowed.values = cell_block::borrowed(cells.data(), cells.size());
    EXPECT_EQ(borrowed.values.data(), cells.data());
    const height_grid owned = grid_of(2, 2, {0.0f, 0.5f, 1.0f, 0.25f});
    for (const auto& c : writable)
        EXPECT_EQ(heightfield::write_bytes(borrowed, c.format), heightfield::write_bytes(owned, c.format)) << c.letters;

    // A copy owns its cells; the borrowed ones stay the caller's.
    height_grid copy = borrowed;
    EXPECT_NE(copy.values.data(), cells.data());
    copy.values[0] = 9.0f;
    EXPECT_EQ(cells[0], 0.0f);

    // Release hands over malloc'ed cells even from a borrowed block.
    float* handed = borrowed.values.release();
    // The block may not give away memory it does not own, so it hands out a copy that the caller
    // must free, and is empty afterwards just as an owning block would be.
    ASSERT_NE(handed, nullptr);
    EXPECT_NE(handed, cells.data());
    EXPECT_EQ(std::memcmp(handed, cells.data(), cells.size() * sizeof(float)), 0);
    EXPECT_TRUE(borrowed.values.empty());
    std::free(handed);
    // `cells` is freed by its vector; under the sanitizers a free by the
    // block would show as a mismatched or double free.
}

TEST(CellBlock, ReleaseHandsOverTheCellsAndEmptiesTheBlock) {
    height_grid grid = heightfield::read_bytes(heightfield::write_bytes(sample_grid(5, 3), FORMAT_MAT));
    // The copy has cells of its own and is taken before the release, which leaves `grid` with
    // nothing to compare against.
    const height_grid expected = grid;
    const float* before = grid.values.data();
    float* handed = grid.values.release();
    // A block that owns its cells passes on the same pointer without copying, unlike the borrowed
    // block in the test above.
    EXPECT_EQ(handed, before);
    EXPECT_TRUE(grid.values.empty());
    EXPECT_EQ(grid.values.data(), nullptr);
    EXPECT_EQ(std::memcmp(handed, expected.values.data(), expected.values.size() * sizeof(float)), 0);
    std::free(handed);  // the sanitizers report a leak or a bad free otherwise

    // A block that never had cells releases null, while one made for zero cells releases a real
    // pointer that still has to be freed. A caller can therefore tell "nothing there" from "an
    // empty grid".
    EXPECT_EQ(cell_block().release(), nullptr);
    float* empty = cell_block::uninitialized(0).release();
    EXPECT_NE(empty, nullptr);
    std::free(empty);
}

// Two threads at once, each writing every format to memory and reading it
// back, give the bytes and cells of one call alone; the grids are large
// enough for the readers and writers to start threads of their own.
TEST(LibraryCalls, TwoThreadsAtOnceGiveTheSameResults) {
    // 400 * 300 = 120000 cells against 257 * 511 = 131327: the sizes differ, so results mixed up
    // between the two threads would not pass for each other.
    const height_grid grids[2] = {sample_grid(400, 300), sample_grid(257, 511)};
    std::vector<std::vector<std::uint8_t>> expected[2];
    std::vector<height_grid> expected_cells[2];
    for (int t = 0; t < 2; ++t)
        for (const auto& c : writable) {
            // Computed one after the other before any thread starts. Afterwards both threads only
            // read these vectors, so they need no lock.
            expected[t].push_back(heightfield::write_bytes(grids[t], c.format));
            // OCT gets an empty grid as a placeholder, which keeps index `i` of the expected cells
            // in step with `writable`.
            expected_cells[t].push_back(c.format == FORMAT_OCT ? height_grid()
                                                               : heightfield::read_bytes(expected[t].back(), c.format));
        }
    // Each thread writes only its own element, and separate elements of a plain array may be
    // written at the same time. The main thread looks at both after the join.
    bool same[2] = {true, true};
    auto work = [&](int t) {
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < std::size(writable); ++i) {
                const std::vector<std::uint8_t> bytes = heightfield::write_bytes(grids[t], writable[i].format);
                if (bytes != expected[t][i]) same[t] = false;
                if (writable[i].format == FORMAT_OCT) continue;
                if (!same_cells(heightfield::read_bytes(bytes, writable[i].format), expected_cells[t][i]))
                    same[t] = false;
            }
    };
    // The second grid runs on the new thread while this one works on the first, so the calls
    // overlap. `work` holds references to locals of this test, so the join must come before they
    // go out of scope.
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

}  // namespace
