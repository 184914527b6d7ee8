// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"
#include "quotient_up.h"
#include "r16.h"
#include "runs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// These tests check the round-up division behind R16 reading, the reader's size and cell limits,
// the writer's exact bytes and the full round trip. Files are built in memory from lists of
// samples, low byte first, and pass through the public read and write calls both from memory and
// from a scratch directory. Heights are judged by exact comparison instead of a tolerance, because
// one float step too low would make a writer's truncation return the previous sample. The loops
// over many samples count the wrong ones and check the count once, which keeps a failing run
// readable.
std::vector<std::uint8_t> r16_bytes(const std::vector<unsigned>& samples) {
    std::vector<std::uint8_t> f;
    for (const unsigned s : samples) f.insert(f.end(), {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8)});
    return f;
}

// For a positive float, the bit pattern one lower is the next smaller float. Zero has no such
// neighbour here, as its pattern would wrap to a NaN.
float below(float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) - 1); }

// f is s / d rounded up to single precision: not below the quotient, and
// the float before it is. Both sides of each test are exact in a double.
::testing::AssertionResult is_quotient_up(float f, unsigned s, unsigned d) {
    const bool above = static_cast<double>(f) * d >= s;
    // Sample 0 is handled apart because below(0) is of no use; it must be positive zero, since
    // -0.0 would also compare equal to 0.
    const bool least = s == 0 ? f == 0.0f && !std::signbit(f) : static_cast<double>(below(f)) * d < s;
    if (above && least) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s << " / " << d << " read as " << std::hexfloat << f;
}

TEST(QuotientUp, EverySampleOfEveryDepthIsTheLeastFloatNotBelowIt) {
    // The full scales of samples with 1, 2, 4, 8 and 16 bits.
    for (const unsigned d : {1u, 3u, 15u, 255u, 65535u}) {
        SCOPED_TRACE(d);
        std::size_t wrong = 0;
        for (unsigned s = 0; s <= d; ++s) {
            const float f = quotient_up(s, d);
            if (!is_quotient_up(f, s, d)) ++wrong;
            // Every writer's truncation gives the sample back: at its own
            // scale, and an 8-bit sample at 16 bits as s x 257.
            if (d == 255 || d == 65535) wrong += static_cast<unsigned>(std::trunc(static_cast<double>(f) * d)) != s;
            // An 8-bit sample widened to 16 bits repeats its byte: 255 x 257 is 65535, and 1
            // becomes 257.
            if (d == 255) wrong += static_cast<unsigned>(std::trunc(static_cast<double>(f) * 65535)) != s * 257;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(quotient_up(d, d), 1.0f);
    }
    // Rounded to nearest, as Targa reads, the sample would come back lower.
    EXPECT_LT(std::trunc(static_cast<double>(static_cast<float>(1.0 / 65535)) * 65535), 1.0);
    // The nearest float to 1 / 65535 lies just below it and truncates to 0; one step up it
    // truncates to 1.
    EXPECT_EQ(std::trunc(static_cast<double>(quotient_up(1, 65535)) * 65535), 1.0);
}

TEST(R16Reader, TheSideIsTheRootOfHalfTheSizeAndSamplesAreLittleEndian) {
    // Side 0 is an empty file, which reads as a grid without cells and is no error.
    for (const std::uint32_t side : {0u, 1u, 2u, 1025u}) {
        SCOPED_TRACE(side);
        std::vector<unsigned> samples(std::size_t{side} * side);
        // 40503 is odd, so multiplying by it modulo 65536 repeats no value within 65536 steps. The
        // 1025 x 1025 grid has more cells than that and so covers every sample.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>(i * 40503 + 0x1234) & 0xFFFF;
        // Fixed samples for the smallest grid with several rows: 0x1234 exposes swapped bytes, and
        // 0 and 65535 are the two ends checked below.
        if (side == 2) samples = {0x1234, 0, 65535, 1};
        const std::vector<std::uint8_t> file = r16_bytes(samples);
        recording_sink printed;
        const height_grid grid = heightfield::read_bytes(file, FORMAT_R16, &printed);
        // Reading from memory must print nothing to either stream.
        EXPECT_EQ(printed.out_text + printed.err_text, "");
        ASSERT_EQ(grid.width, side);
        ASSERT_EQ(grid.height, side);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) wrong += !is_quotient_up(grid.values[i], samples[i], 65535);
        EXPECT_EQ(wrong, 0u);
        if (side == 2) {
            EXPECT_EQ(grid.values[2], 1.0f);
            EXPECT_EQ(grid.values[1], 0.0f);
        }
    }
}

TEST(R16Reader, RefusesEverySizeThatIsNotTwiceASquare) {
    scratch_dir dir;
    const std::size_t big = 2 * 1025 * 1025;
    // 1 and 3 are odd; 4, 6 and 16 bytes hold 2, 3 and 8 cells. Around the 1025 square, one byte
    // either way gives an odd size and two bytes give one cell too few or too many, which tests
    // the correction of the rounded root.
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{6}, std::size_t{16},
                                   big - 2, big - 1, big + 1, big + 2}) {
        SCOPED_TRACE(size);
        const std::string path = dir.file("odd.r16");
        // The content is arbitrary, since the size alone causes the refusal.
        write_file(path, std::string(size, '\x7f'));
        const std::string want = "Cannot read R16 file " + path + ": " + std::to_string(size) +
                                 " bytes are not the 16-bit samples of a square grid (2 x n x n bytes)\n";
        const heightfield::error e = error_of([&] { heightfield::read_file(path); });
        EXPECT_EQ(e.what(), want);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.kind, heightfield::error_kind::input_content);
    }
    // A file that cannot be opened is reported as a different kind from one with unusable content,
    // and it keeps the system's error number.
    const heightfield::error missing = error_of([&] { heightfield::read_file(dir.file("none.r16")); });
    EXPECT_EQ(missing.what(), "Could not read R16 file " + dir.file("none.r16") + ": No such file or directory\n");
    EXPECT_EQ(missing.kind, heightfield::error_kind::input_file);
    EXPECT_EQ(missing.system_errno, ENOENT);
}

TEST(R16Reader, TheCellLimitHoldsForEveryCall) {
    scratch_dir dir;
    // 16 samples are 32 bytes, a 4 x 4 grid.
    const std::vector<std::uint8_t> file = r16_bytes(std::vector<unsigned>(16, 300));
    write_file(dir.file("in.r16"), std::string(file.begin(), file.end()));
    // The limit is inclusive: 16 cells pass with a limit of 16 and are refused with 15.
    for (const std::uint64_t limit : {16u, 15u}) {
        SCOPED_TRACE(limit);
        // The three ways are a file without a stated format, a file with the format given, and
        // bytes in memory. Each must pass the limit on.
        for (int how = 0; how < 3; ++how) {
            const auto read = [&] {
                return how == 0   ? heightfield::read_file(dir.file("in.r16"), std::nullopt, nullptr, limit)
                       : how == 1 ? heightfield::read_file(dir.file("in.r16"), FORMAT_R16, nullptr, limit)
                                  : heightfield::read_bytes(file, FORMAT_R16, nullptr, limit);
            };
            if (limit == 16) {
                EXPECT_EQ(read().width, 4u);
            } else {
                EXPECT_EQ(error_of([&] { read(); }).what(),
                          std::string("Error: the grid of 4 x 4 cells is above the limit of 15 cells\n"));
            }
        }
    }
}

TEST(R16Writer, TargasSampleLittleEndianForAnyShape) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Shapes that are not square can be written although they cannot be read back, and a grid
    // without cells gives an empty file. In the first case 256.5 / 65535 truncates to 256, stored
    // as 0, 1. In the second, NaN and -1e30 become 0 and infinity becomes 65535.
    const struct {
        height_grid grid;
        std::string bytes;
    } cases[] = {
        // 0.5 -> 32767, 1.5 -> 98302 wraps to 32766, -0.25 -> -16383 is 49153.
        {grid_of(3, 2, {1.0f, 0.5f, 1.5f, -0.25f, 0.0f, 256.5f / 65535}),
         bytes_of({0xff, 0xff, 0xff, 0x7f, 0xfe, 0x7f, 0x01, 0xc0, 0, 0, 0, 1})},
        {grid_of(1, 3, {nan, inf, -1e30f}), bytes_of({0, 0, 0xff, 0xff, 0, 0})},
        {make_grid(0, 3), ""},
        {make_grid(4, 0), ""},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.grid.width << "x" << c.grid.height);
        recording_sink printed;
        // No format is passed, so it has to follow from the file name; the in-memory call below
        // names it and must give the same bytes.
        heightfield::write_file(dir.file("out.r16"), c.grid, std::nullopt, &printed);
        EXPECT_EQ(read_file(dir.file("out.r16")), c.bytes);
        EXPECT_EQ(printed.out_text, "Writing R16 file...\n");
        const std::vector<std::uint8_t> bytes = heightfield::write_bytes(c.grid, FORMAT_R16);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
    }
    // The format is given because /dev/full has no extension to tell it from.
    const heightfield::error full = error_of([&] { heightfield::write_file("/dev/full", cases[0].grid, FORMAT_R16); });
    EXPECT_EQ(full.what(), std::string("Error writing output file /dev/full: No space left on device\n"));
    const std::string missing = dir.file("none/out.r16");
    EXPECT_EQ(error_of([&] { heightfield::write_file(missing, cases[0].grid); }).what(),
              "Could not open R16 file " + missing + " for writing: No such file or directory\n");
}

// Every sample read from R16 comes back from every 16-bit writer, on the
// float path and on the sample path.
TEST(R16RoundTrip, EverySampleComesBackUnchanged) {
    // 65536 samples form a 256 x 256 grid in which the odd multiplier places each 16-bit value
    // exactly once, in scattered order.
    std::vector<unsigned> samples(65536);
    for (unsigned i = 0; i < samples.size(); ++i) samples[i] = (i * 40503 + 77) & 0xFFFF;
    const std::vector<std::uint8_t> file = r16_bytes(samples);
    const height_grid grid = heightfield::read_bytes(file, FORMAT_R16);
    EXPECT_EQ(heightfield::write_bytes(grid, FORMAT_R16), file);
    const std::vector<std::uint8_t> tga = heightfield::write_bytes(grid, FORMAT_TGA);
    // The TGA file has an 18-byte header and 3 bytes per pixel; the loop below takes the low byte
    // at offset 1 of each pixel and the high byte at offset 2.
    ASSERT_EQ(tga.size(), 18 + 3 * samples.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        wrong += (unsigned{tga[18 + 3 * i + 2]} << 8 | tga[18 + 3 * i + 1]) != samples[i];
    EXPECT_EQ(wrong, 0u);

    scratch_dir dir;
    write_file(dir.file("in.r16"), std::string(file.begin(), file.end()));
    for (const char* out : {"out.r16", "out.tga"})
        for (const bool on_samples : {true, false}) {
            SCOPED_TRACE(testing::Message() << out << (on_samples ? " on samples" : " on floats"));
            recording_sink printed;
            // The last argument switches between copying samples and going through floats. Both
            // must produce the bytes already obtained from memory, so a difference points to one
            // path.
            ASSERT_EQ(run_conversion(dir.file("in.r16"), dir.file(out), {}, printed, nullptr, std::nullopt, on_samples),
                      0);
            // The printed range runs from 0 to 1 because the samples include both 0 and 65535.
            EXPECT_EQ(printed.out_text,
                      dir.file("in.r16") + ": [256 x 256] \nInput file had range 0.00000e+00 .. 1.00000e+00\n" +
                          (std::string(out) == "out.r16" ? "Writing R16 file...\n" : "Writing TGA file...\n"));
            const std::vector<std::uint8_t>& want = std::string(out) == "out.r16" ? file : tga;
            EXPECT_EQ(read_file(dir.file(out)), std::string(want.begin(), want.end()));
        }
}

}  // namespace
