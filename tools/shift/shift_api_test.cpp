// SPDX-License-Identifier: MIT
// heightfield::convert against the built valeshift: the same bytes, and
// the sink receives exactly what the program prints, for every pair of
// formats and every option, and for the failures.
#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// What a call gave: the status the program would exit with, its lines,
// and the error's message.
struct api_result {
    int status = 0;
    std::string out;
    std::string err;
    std::string message;
};

// Makes one call and records it in the terms of a program run. Only heightfield::error is turned
// into a status and a message; another exception would fail the test. The sink's text is taken
// after the catch, so lines sent before a failure are kept.
api_result convert_via_api(const std::string& src, const std::string& dst, const heightfield::convert_options& o,
                           std::optional<std::uint64_t> max_cells = std::nullopt) {
    recording_sink sink;
    api_result r;
    try {
        heightfield::convert(src, dst, o, &sink, max_cells);
    } catch (const heightfield::error& e) {
        r.status = e.status;
        r.message = e.what();
    }
    r.out = sink.out_text;
    r.err = sink.err_text;
    return r;
}

// The same request twice: args as words for the program, options as the struct for the call. The
// comparison means something only while the two agree.
struct option_case {
    const char* label;
    std::vector<std::string> args;
    heightfield::convert_options options;
};

// {0.3} leaves the upper limit at its default, as a single threshold on the command line does.
// {0.7, 0.15} is a band with its limits reversed.
const option_case option_cases[] = {
    {"none", {}, {}},
    {"-negate", {"-negate"}, {.negate = true}},
    {"-rescale", {"-rescale"}, {.rescale = true}},
    {"fmin", {"0.3"}, {.band = heightfield::threshold_band{0.3}}},
    {"fmin fmax", {"0.7", "0.15"}, {.band = heightfield::threshold_band{0.7, 0.15}}},
};

// r16 is missing here because a file of that kind is read as a square grid, and the 5 x 3 input is
// not square.
const char* const readable[] = {"pgm", "pg8", "mat", "gif", "pot", "tga", "png"};
const char* const writable[] = {"pgm", "pg8", "oct", "mat", "gif", "pot", "tga", "png", "r16"};

// Out of range and negative cells too, so that each reader's and writer's
// wrapping meets the options; 5 columns, so the dump is printed.
height_grid input_grid() {
    // The remainder runs from 0 to 16, so the cells run from -0.2 to about 1.13: x = 3, y = 1
    // gives 34 % 17 = 0, and x = 1, y = 2 gives 33 % 17 = 16.
    height_grid g = heightfield::make_grid(5, 3);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) g.at(x, y) = static_cast<float>((x * 7 + y * 13) % 17) / 12.0f - 0.2f;
    return g;
}

// Runs valeshift and then the call on the same names (the output removed
// between them), so that every printed name is the same.
struct both {
    run_result program;
    std::string program_bytes;
    bool program_wrote = false;
    api_result api;
    std::string api_bytes;
    bool api_wrote = false;
};

// max_cells goes to the call alone, since the program is started without a limit. The two runs can
// therefore match only if the limit lets the grid through.
both run_both(const scratch_dir& dir, const std::string& src, const std::string& dst,
              const std::vector<std::string>& args, const heightfield::convert_options& options,
              std::optional<std::uint64_t> max_cells = std::nullopt) {
    both b;
    std::vector<std::string> argv{src, dst};
    argv.insert(argv.end(), args.begin(), args.end());
    b.program = run_program(VALESHIFT_PATH, argv, dir.path());
    b.program_wrote = file_exists(dst);
    // With no file the bytes stay empty on both sides, so expect_same also holds for runs that
    // fail.
    if (b.program_wrote) b.program_bytes = read_file(dst);
    // Without this the program's file could pass for the call's. Removing a name that does not
    // exist is no error, so failed runs get through here too.
    std::filesystem::remove(dst);
    b.api = convert_via_api(src, dst, options, max_cells);
    b.api_wrote = file_exists(dst);
    if (b.api_wrote) b.api_bytes = read_file(dst);
    return b;
}

// The flags are compared as well as the bytes, because an empty file and an absent one both leave
// an empty string.
void expect_same(const both& b) {
    EXPECT_EQ(b.api.status, b.program.status);
    EXPECT_EQ(b.api.out, b.program.out);
    EXPECT_EQ(b.api.err, b.program.err);
    EXPECT_EQ(b.api_wrote, b.program_wrote);
    EXPECT_EQ(b.api_bytes, b.program_bytes);
}

TEST(ConvertCall, EveryPairOfFormatsAndEveryOptionIsValeshift) {
    scratch_dir dir;
    // The inputs are written once and shared by all combinations; outputs use the stem "out", so
    // no run overwrites an input.
    for (const char* in : readable) heightfield::write_file(dir.file(std::string("in.") + in), input_grid());
    for (const char* in : readable)
        for (const char* out : writable)
            for (const option_case& o : option_cases) {
                SCOPED_TRACE(std::string(in) + " to " + out + " " + o.label);
                const both b = run_both(dir, dir.file(std::string("in.") + in), dir.file(std::string("out.") + out),
                                        o.args, o.options);
                // Two runs that fail alike would pass the comparison, so success is required
                // first.
                ASSERT_EQ(b.program.status, 0) << b.program.err;
                EXPECT_TRUE(b.api_wrote);
                expect_same(b);
            }
}

TEST(ConvertCall, NothingIsPrintedWithoutASink) {
    scratch_dir dir;
    heightfield::write_file(dir.file("in.tga"), input_grid());
    // Capture starts after the input is written, so it covers the three calls of convert and
    // nothing else.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    heightfield::convert(dir.file("in.tga"), dir.file("out.pgm"), {.rescale = true});
    // These two fail at different ends: the first cannot open its output, the second cannot open
    // its input.
    EXPECT_THROW(heightfield::convert(dir.file("in.tga"), dir.file("absent/out.png")), heightfield::error);
    EXPECT_THROW(heightfield::convert(dir.file("absent.tga"), dir.file("out.pgm")), heightfield::error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ConvertCall, FailuresCarryTheProgramsMessageAndStatus) {
    scratch_dir dir;
    heightfield::write_file(dir.file("in.pgm"), input_grid());
    heightfield::write_file(dir.file("in.tga"), input_grid());
    std::string tga = read_file(dir.file("in.tga"));
    // A pixel takes three bytes, so cutting four removes the last one and part of the one before
    // it.
    tga.resize(tga.size() - 4);
    write_file(dir.file("short.tga"), tga);
    // PGM content under an unknown extension: the reader is chosen by content, so the conversion
    // succeeds with a warning.
    write_file(dir.file("in.TXT"), read_file(dir.file("in.pgm")));
    const auto f = [&](const char* name) { return dir.file(name); };
    const struct {
        std::string src;
        std::string dst;
        std::vector<std::string> args;
        heightfield::convert_options options;
        std::string message;  // "" for a success
    } cases[] = {
        {f("absent.pgm"), f("out.tga"), {}, {}, "Could not open input file : No such file or directory\n"},
        {f("absent.tga"), f("out.tga"), {"-negate"}, {.negate = true}, "Trouble opening TGA file " + f("absent.tga") + "\n"},
        {f("short.tga"), f("out.pgm"), {}, {}, "Read error, " + f("short.tga") + " file appears truncated.\n"},
        {f("in.pgm"), f("out.xyz"), {"-rescale"}, {.rescale = true},
         "Error: " + f("out.xyz") + " has a missing or unknown file extension\n"},
        {f("in.pgm"), f("out.GIF"), {}, {}, "Error: " + f("out.GIF") + " has a missing or unknown file extension\n"},
        {f("in.pgm"), f("out.png"), {"0.5"}, {.band = heightfield::threshold_band{0.5}}, ""},
        {f("in.TXT"), f("out.png"), {}, {}, ""},
        {f("in.pgm"), f("absent/out.tga"), {}, {}, "Trouble opening TGA file " + f("absent/out.tga") + "\n"},
        {f("in.pgm"), f("absent/out.pgm"), {}, {}, "Could not open output file : No such file or directory\n"},
        // A warning only.
        {f("in.TXT"), f("out.gif"), {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " to " + c.dst);
        const both b = run_both(dir, c.src, c.dst, c.args, c.options);
        expect_same(b);
        EXPECT_EQ(b.api.message, c.message);
        // An empty message stands for success, so the expected status follows from it and needs no
        // column of its own.
        EXPECT_EQ(b.program.status, c.message.empty() ? 0 : 1);
        // Whatever the program printed last for a failure is the message.
        if (!c.message.empty()) {
            // Only the end is compared, since standard error can hold earlier lines, such as a
            // reader's notes about a Targa file. The call's text is already known to be equal from
            // expect_same.
            EXPECT_TRUE(b.program.err.ends_with(c.message)) << b.program.err;
        }
    }
}

// The command line has a single option word, so these combinations exist only in the call and
// there is no program run to compare with.
TEST(ConvertCall, MoreThanOneOptionIsRefusedBeforeAnythingHappens) {
    scratch_dir dir;
    heightfield::write_file(dir.file("in.pgm"), input_grid());
    const heightfield::convert_options refused[] = {
        {.negate = true, .rescale = true},
        {.negate = true, .band = heightfield::threshold_band{0.5}},
        {.rescale = true, .band = heightfield::threshold_band{0.5, 0.6}},
    };
    for (const auto& o : refused) {
        const api_result r = convert_via_api(dir.file("in.pgm"), dir.file("out.pgm"), o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.message, "Error: negate, rescale and a band exclude each other\n");
        // Not even the sink gets the message here, unlike a refusal by the cell limit, which is
        // sent to it.
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_FALSE(file_exists(dir.file("out.pgm")));
    }
}

// The 5 x 3 input: a limit of 15 cells is valeshift's run; 14 refuses the
// grid after the lines that come before the read, and writes nothing.
TEST(ConvertCall, TheLimitRefusesAGridOneCellOverIt) {
    scratch_dir dir;
    for (const char* in : readable) {
        const std::string src = dir.file(std::string("in.") + in);
        heightfield::write_file(src, input_grid());
        SCOPED_TRACE(in);
        // 5 * 3 = 15 equals the limit and is let through.
        expect_same(run_both(dir, src, dir.file("out.pgm"), {"-negate"}, {.negate = true}, 15));
        // run_both leaves the call's output behind, and the last check of the loop needs the name
        // to be free.
        std::filesystem::remove(dir.file("out.pgm"));
        const api_result r = convert_via_api(src, dir.file("out.pgm"), {.negate = true}, 14);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.message, "Error: the grid of 5 x 3 cells is above the limit of 14 cells\n");
        // Of these readers the Matlab one alone announces the file before the grid's size is
        // checked.
        const std::string opening = std::string(in) == "mat" ? "Opening matlab file " + src + "...\n" : "";
        EXPECT_EQ(r.out, "Inverting polarity of image.\n" + opening);
        EXPECT_EQ(r.err, r.message);
        EXPECT_FALSE(file_exists(dir.file("out.pgm")));
    }
}

}  // namespace
