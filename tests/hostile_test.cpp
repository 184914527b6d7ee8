// SPDX-License-Identifier: MIT
// Hostile input for every reader core: every truncation point of a small
// valid file, single-bit flips in header bytes, extreme values in every
// size field, claims far beyond the file; and every writer aimed at a
// target that cannot be written.
#include "heightfield_internal.h"
#include "parallel.h"
#include "runs.h"
#include "test_support.h"
#include "gif.h"
#include "matlab.h"
#include "pgm.h"
#include "pot.h"
#include "r16.h"
#include "tga.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using byte_string = std::vector<std::uint8_t>;

// Console output of thousands of reads is noise here; the reader tests
// check it. Standard output and error go to /dev/null while alive.
class silence {
public:
    silence() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~silence() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
    }
    silence(const silence&) = delete;
    silence& operator=(const silence&) = delete;

private:
    int saved_out_;
    int saved_err_;
};

enum class reader { pgm, matlab, gif, pot, tga, tga_quiet, r16 };

const char* reader_name(reader r) {
    switch (r) {
    case reader::pgm: return "pgm";
    case reader::matlab: return "matlab";
    case reader::gif: return "gif";
    case reader::pot: return "pot";
    case reader::tga: return "tga";
    case reader::tga_quiet: return "tga quiet";
    case reader::r16: return "r16";
    }
    return "?";
}

// What a reader core made of a file: a grid, or a refusal with its text
// (a quiet Targa read that meets truncation is a refusal without one).
struct outcome {
    bool refused = false;
    std::string message;
    height_grid grid;
};

outcome parse(reader r, const byte_string& file) {
    const std::span<const std::uint8_t> bytes(file.data(), file.size());
    outcome result;
    silence quiet;
    try {
        switch (r) {
        case reader::pgm: result.grid = parse_pgm(bytes, {}); break;
        case reader::matlab: result.grid = parse_matlab(bytes); break;
        case reader::gif: result.grid = parse_gif(bytes, "t.gif"); break;
        case reader::pot: result.grid = parse_pot(bytes, "t.pot"); break;
        case reader::r16: result.grid = parse_r16(bytes, "t.r16"); break;
        case reader::tga:
        case reader::tga_quiet: {
            auto grid = parse_tga(bytes, "t.tga", {.quiet = r == reader::tga_quiet});
            if (grid)
                result.grid = std::move(*grid);
            else
                result.refused = true;
            break;
        }
        }
    } catch (const fatal_error& e) {
        result.refused = true;
        result.message = e.what();
    }
    return result;
}

// A defined result: a grid whose block matches its sides, or a refusal
// whose message is a whole line (a quiet Targa refusal has none).
void expect_defined(reader r, const outcome& got) {
    if (got.refused) {
        if (r == reader::tga_quiet) return;
        ASSERT_FALSE(got.message.empty());
        EXPECT_EQ(got.message.back(), '\n') << got.message;
    } else {
        EXPECT_EQ(got.grid.values.size(), std::uint64_t{got.grid.width} * got.grid.height);
    }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

byte_string as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The 3 x 2 grid 0, 0.2, 0.4 / 0.6, 0.8, 1 written by the library's own
// writer in the given format.
byte_string written_file(file_format format, const char* name) {
    scratch_dir dir;
    const std::string path = dir.file(name);
    {
        silence quiet;
        EXPECT_EQ(write_heightfield(grid_of(3, 2, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}), path, format), 0);
    }
    return as_bytes(read_file(path));
}

void put_le16(byte_string& file, std::size_t at, std::uint32_t v) {
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(byte_string& file, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void expect_same_cells(const height_grid& got, const height_grid& want) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    for (std::size_t i = 0; i < want.values.size(); ++i) EXPECT_EQ(got.values[i], want.values[i]) << "cell " << i;
}

// GIF layout of the writer's files: 13 bytes of header and screen, the
// 256-entry colour table, then the image descriptor.
constexpr std::size_t gif_descriptor = 13 + 3 * 256;

// ---- Truncation: every prefix of a valid file ----

TEST(HostileTruncation, RawPgmPrefixReadsAsZerosAfterItsEnd) {
    const std::size_t header = 11;
    const byte_string file = as_bytes(std::string("P5\n3 2\n255\n") + "\x00\x33\x66\x99\xcc\xff");
    for (std::size_t k = 0; k < file.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        const outcome got = parse(reader::pgm, byte_string(file.begin(), file.begin() + static_cast<long>(k)));
        if (k < 2) {
            ASSERT_TRUE(got.refused);
            EXPECT_EQ(got.message, "Could not read file: Unexpected end of file\n");
            continue;
        }
        // Inside the header each missing field comes from the text read
        // last; no sample is read, so every cell is 0.
        ASSERT_FALSE(got.refused) << got.message;
        expect_defined(reader::pgm, got);
        const std::size_t samples = k > header ? k - header : 0;
        // "P5" or "P5\n" alone: 0 x 0; "P5\n3": the 3 serves every field.
        const std::uint32_t width = k < 4 ? 0 : 3;
        const std::uint32_t height = k < 4 ? 0 : k < 6 ? 3 : 2;
        EXPECT_EQ(got.grid.width, width);
        EXPECT_EQ(got.grid.height, height);
        for (std::size_t i = 0; i < got.grid.values.size(); ++i)
            EXPECT_EQ(got.grid.values[i], i < samples ? file[header + i] / 255.0f : 0.0f) << "cell " << i;
    }
}

TEST(HostileTruncation, AsciiPgmPrefixKeepsWholeSamplesAndZerosTheRest) {
    const std::string header = "P2\n3 2\n100\n";
    const std::string file = header + "0 20 40 \n60 80 100 \n";
    const float want[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    for (std::size_t k = header.size(); k < file.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        const outcome got = parse(reader::pgm, as_bytes(file.substr(0, k)));
        ASSERT_FALSE(got.refused) << got.message;
        ASSERT_EQ(got.grid.width, 3u);
        ASSERT_EQ(got.grid.height, 2u);
        // Samples ended by white space inside the prefix are whole; the one
        // cut by the end (if any) holds its prefix's value; the rest are 0.
        std::size_t whole = 0;
        for (std::size_t i = header.size(); i < k; ++i)
            if (file[i] == ' ' && file[i - 1] != '\n' && file[i - 1] != ' ') ++whole;
        const bool cut = k > header.size() && file[k - 1] != ' ' && file[k - 1] != '\n';
        for (std::size_t i = 0; i < 6; ++i) {
            if (i < whole) {
                EXPECT_EQ(got.grid.values[i], want[i]) << "cell " << i;
            } else if (i > whole || !cut) {
                EXPECT_EQ(got.grid.values[i], 0.0f) << "cell " << i;
            }
        }
    }
}

TEST(HostileTruncation, MatlabPrefixIsRefusedWithTheMissingPart) {
    const byte_string file = written_file(FORMAT_MAT, "t.mat");
    ASSERT_EQ(file.size(), 49u);
    for (std::size_t k = 0; k < file.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        const outcome got = parse(reader::matlab, byte_string(file.begin(), file.begin() + static_cast<long>(k)));
        ASSERT_TRUE(got.refused);
        EXPECT_EQ(got.message, k < 20 ? "Problem reading matlab file header.\n: Unexpected end of file\n"
                                      : "Trouble reading data from file.\n: Unexpected end of file\n");
    }
    const outcome whole = parse(reader::matlab, file);
    ASSERT_FALSE(whole.refused) << whole.message;
    EXPECT_EQ(whole.grid.at(2, 1), 1.0f);
}

TEST(HostileTruncation, TargaPrefixIsTruncatedInBothVariants) {
    const byte_string file = written_file(FORMAT_TGA, "t.tga");
    ASSERT_EQ(file.size(), 36u);
    for (std::size_t k = 0; k < file.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        const byte_string prefix(file.begin(), file.begin() + static_cast<long>(k));
        const outcome loud = parse(reader::tga, prefix);
        ASSERT_TRUE(loud.refused);
        EXPECT_EQ(loud.message, "Read error, t.tga file appears truncated.\n");
        EXPECT_TRUE(parse(reader::tga_quiet, prefix).refused);
    }
    EXPECT_FALSE(parse(reader::tga, file).refused);
    EXPECT_FALSE(parse(reader::tga_quiet, file).refused);
}

TEST(HostileTruncation, R16PrefixIsReadOnlyWhenItHoldsASquare) {
    byte_string file;
    for (unsigned s = 0; s < 9; ++s) file.insert(file.end(), {static_cast<std::uint8_t>(s * 29), 0x80});
    for (std::size_t k = 0; k <= file.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        const outcome got = parse(reader::r16, byte_string(file.begin(), file.begin() + static_cast<long>(k)));
        expect_defined(reader::r16, got);
        const std::uint32_t side = k == 0 ? 0 : k == 2 ? 1 : k == 8 ? 2 : k == 18 ? 3 : UINT32_MAX;
        if (side == UINT32_MAX) {
            ASSERT_TRUE(got.refused);
            EXPECT_EQ(got.message, "Cannot read R16 file t.r16: " + std::to_string(k) +
                                       " bytes are not the 16-bit samples of a square grid (2 x n x n bytes)\n");
            continue;
        }
        ASSERT_FALSE(got.refused) << got.message;
        EXPECT_EQ(got.grid.width, side);
        EXPECT_EQ(got.grid.height, side);
    }
}

TEST(HostileTruncation, GifAndPotPrefixIsRefusedOrReadWhole) {
    const struct {
        reader r;
        file_format format;
        const char* name;
        const char* refusal;
    } cases[] = {
        {reader::gif, FORMAT_GIF, "t.gif", "Could not decode GIF file t.gif"},
        {reader::pot, FORMAT_POT, "t.pot", "Trouble reading POT file t.pot\n"},
    };
    for (const auto& c : cases) {
        const byte_string file = written_file(c.format, c.name);
        ASSERT_GT(file.size(), gif_descriptor);
        const outcome whole = parse(c.r, file);
        ASSERT_FALSE(whole.refused) << whole.message;
        for (std::size_t k = 0; k < file.size(); ++k) {
            SCOPED_TRACE(std::string(reader_name(c.r)) + ", prefix of " + std::to_string(k) + " bytes");
            const outcome got = parse(c.r, byte_string(file.begin(), file.begin() + static_cast<long>(k)));
            if (got.refused) {
                EXPECT_EQ(got.message.rfind(c.refusal, 0), 0u) << got.message;
            } else {
                // gd may accept an image whose data stop early; it is then
                // still the whole 3 x 2 grid.
                EXPECT_GE(k, gif_descriptor + 10);
                EXPECT_EQ(got.grid.width, 3u);
                EXPECT_EQ(got.grid.height, 2u);
                expect_defined(c.r, got);
            }
        }
    }
}

// ---- Single-bit flips in every header byte ----

TEST(HostileBitFlips, EveryHeaderBitGivesADefinedResult) {
    const struct {
        reader r;
        byte_string file;
        std::size_t header_begin, header_end;
    } cases[] = {
        {reader::pgm, as_bytes("P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06"), 0, 11},
        {reader::pgm, as_bytes("P2\n# c\n3 2\n255\n1 2 3 4 5 6\n"), 0, 15},
        {reader::matlab, written_file(FORMAT_MAT, "t.mat"), 0, 25},
        {reader::tga, written_file(FORMAT_TGA, "t.tga"), 0, 18},
        {reader::tga_quiet, written_file(FORMAT_TGA, "t.tga"), 0, 18},
        {reader::gif, written_file(FORMAT_GIF, "t.gif"), 0, 13},
        {reader::gif, written_file(FORMAT_GIF, "t.gif"), gif_descriptor, gif_descriptor + 11},
        {reader::pot, written_file(FORMAT_POT, "t.pot"), 0, 13},
        {reader::pot, written_file(FORMAT_POT, "t.pot"), gif_descriptor, gif_descriptor + 11},
    };
    for (const auto& c : cases) {
        for (std::size_t at = c.header_begin; at < c.header_end; ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE(std::string(reader_name(c.r)) + ", byte " + std::to_string(at) + " bit " +
                             std::to_string(bit));
                byte_string file = c.file;
                file[at] ^= static_cast<std::uint8_t>(1u << bit);
                expect_defined(c.r, parse(c.r, file));
            }
        }
    }
}

TEST(HostileBitFlips, IgnoredHeaderFieldsDoNotChangeTheGrid) {
    // Targa: all but the sides are ignored (the diagnostic line aside);
    // Matlab: imagf and the name bytes.
    const byte_string tga = written_file(FORMAT_TGA, "t.tga");
    const byte_string mat = written_file(FORMAT_MAT, "t.mat");
    const struct {
        reader r;
        const byte_string& file;
        std::vector<std::size_t> bytes;
    } cases[] = {
        {reader::tga, tga, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17}},
        {reader::tga_quiet, tga, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17}},
        {reader::matlab, mat, {12, 13, 14, 15, 20, 21, 22, 23, 24}},
    };
    for (const auto& c : cases) {
        const outcome want = parse(c.r, c.file);
        ASSERT_FALSE(want.refused);
        for (const std::size_t at : c.bytes) {
            for (int bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE(std::string(reader_name(c.r)) + ", byte " + std::to_string(at) + " bit " +
                             std::to_string(bit));
                byte_string file = c.file;
                file[at] ^= static_cast<std::uint8_t>(1u << bit);
                const outcome got = parse(c.r, file);
                ASSERT_FALSE(got.refused) << got.message;
                expect_same_cells(got.grid, want.grid);
            }
        }
    }
}

// ---- Extreme values in every size field ----

// Expected: a grid of the given sides, or a refusal whose first line is given.
struct size_case {
    std::uint64_t value;
    std::uint32_t width, height;
    const char* refusal;
};

void expect_size_case(reader r, const outcome& got, const size_case& c) {
    expect_defined(r, got);
    if (c.refusal) {
        ASSERT_TRUE(got.refused);
        if (r != reader::tga_quiet) {
            EXPECT_EQ(first_line(got.message), c.refusal) << got.message;
        }
    } else {
        ASSERT_FALSE(got.refused) << got.message;
        EXPECT_EQ(got.grid.width, c.width);
        EXPECT_EQ(got.grid.height, c.height);
    }
}

// Runs `parse` in a child whose address space may grow by only 256 MiB,
// so a reader that allocates for a claim before checking the file fails
// there. Returns the child's exit status: 0 when the read was refused
// with `want`.
int status_in_small_address_space(reader r, const byte_string& file, const std::string& want) {
    return status_with_address_room(std::uint64_t{256} << 20, [&] {
        const outcome got = parse(r, file);
        return !got.refused ? 2 : got.message == want ? 0 : 3;
    });
}

TEST(HostileSizes, PgmWidthAndHeight) {
    // Six raster bytes follow the header; a short raster reads as zeros.
    const size_case cases[] = {
        {0, 0, 2, nullptr},
        {1, 1, 2, nullptr},
        {65535, 65535, 2, nullptr},
        {65536, 65536, 2, nullptr},
        {4294967296u, 0, 0, "Invalid PGM header: width 4294967296 does not fit in 32 bits\n"},
    };
    for (const bool is_width : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((is_width ? "width " : "height ") + std::to_string(c.value));
            const std::string v = std::to_string(c.value);
            const std::string header = "P5\n" + (is_width ? v + " 2" : "2 " + v) + "\n255\n";
            size_case want = c;
            if (!is_width) std::swap(want.width, want.height);
            std::string refusal;
            if (c.value == 4294967296u && !is_width) {
                refusal = "Invalid PGM header: height 4294967296 does not fit in 32 bits\n";
                want.refusal = refusal.c_str();
            }
            const byte_string file = as_bytes(header + "\x10\x20\x30\x40\x50\x60");
            const outcome got = parse(reader::pgm, file);
            expect_size_case(reader::pgm, got, want);
            if (!got.refused && !got.grid.values.empty()) {
                // The raster fills the first cells; past it all are 0.
                const std::size_t last = got.grid.values.size() - 1;
                EXPECT_EQ(got.grid.values[0], 16 / 255.0f);
                EXPECT_EQ(got.grid.values[last], last > 5 ? 0.0f : static_cast<float>(16 * (last + 1)) / 255.0f);
            }
        }
        // Sides whose grid memory cannot hold: refused with the true byte
        // count, here in an address space with no room for it.
        for (const std::uint64_t side : {std::uint64_t{2147483648u}, std::uint64_t{4294967295u}}) {
            const std::string v = std::to_string(side);
            SCOPED_TRACE((is_width ? "width " : "height ") + v);
            const std::string header = "P5\n" + (is_width ? v + " 2" : "2 " + v) + "\n255\n";
            const std::string want =
                "Could not allocate memory for heightfield (" + std::to_string(side * 8) + " bytes)\n";
            EXPECT_EQ(status_in_small_address_space(reader::pgm, as_bytes(header + "\x10\x20"), want), 0);
        }
    }
}

TEST(HostileSizes, MatlabRowsColumnsAndNameLength) {
    const byte_string base = written_file(FORMAT_MAT, "t.mat");  // 2 rows, 3 columns
    const char* const data_short = "Trouble reading data from file.\n";
    const struct {
        const char* field;
        std::size_t offset;
        size_case expect;
    } cases[] = {
        {"mrows", 4, {0, 3, 0, nullptr}},
        {"mrows", 4, {1, 3, 1, nullptr}},
        {"mrows", 4, {65535, 0, 0, data_short}},
        {"mrows", 4, {65536, 0, 0, data_short}},
        {"mrows", 4, {2147483648u, 0, 0, data_short}},
        {"mrows", 4, {4294967295u, 0, 0, data_short}},
        {"ncols", 8, {0, 0, 2, nullptr}},
        {"ncols", 8, {1, 1, 2, nullptr}},
        {"ncols", 8, {65535, 0, 0, data_short}},
        {"ncols", 8, {65536, 0, 0, data_short}},
        {"ncols", 8, {2147483648u, 0, 0, data_short}},
        {"ncols", 8, {4294967295u, 0, 0, data_short}},
        // The elements start after namlen bytes; a negative namlen skips none.
        {"namlen", 16, {0, 3, 2, nullptr}},
        {"namlen", 16, {1, 3, 2, nullptr}},
        {"namlen", 16, {65535, 0, 0, data_short}},
        {"namlen", 16, {65536, 0, 0, data_short}},
        {"namlen", 16, {2147483648u, 3, 2, nullptr}},
        {"namlen", 16, {4294967295u, 3, 2, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.expect.value));
        byte_string file = base;
        put_le32(file, c.offset, static_cast<std::uint32_t>(c.expect.value));
        expect_size_case(reader::matlab, parse(reader::matlab, file), c.expect);
    }
}

TEST(HostileSizes, MatlabNameLengthMovesTheElements) {
    byte_string file = written_file(FORMAT_MAT, "t.mat");
    const auto read_with_namlen = [&](std::uint32_t namlen) {
        put_le32(file, 16, namlen);
        return parse(reader::matlab, file);
    };
    // With no name skipped the first element is "topo"'s bytes.
    float topo;
    std::memcpy(&topo, "topo", 4);
    for (const std::uint32_t namlen : {0u, 2147483648u, 4294967295u}) {
        SCOPED_TRACE(namlen);
        const outcome got = read_with_namlen(namlen);
        ASSERT_FALSE(got.refused) << got.message;
        EXPECT_EQ(std::memcmp(&got.grid.values[0], &topo, 4), 0);
    }
}

TEST(HostileSizes, TargaWidthAndHeight) {
    // The fields have 16 bits; six pixels follow the header.
    const char* const truncated = "Read error, t.tga file appears truncated.\n";
    const byte_string base = written_file(FORMAT_TGA, "t.tga");
    const struct {
        std::size_t offset;
        size_case expect;
    } cases[] = {
        {12, {0, 0, 2, nullptr}}, {12, {1, 1, 2, nullptr}}, {12, {65535, 0, 0, truncated}},
        {14, {0, 3, 0, nullptr}}, {14, {1, 3, 1, nullptr}}, {14, {65535, 0, 0, truncated}},
    };
    for (const reader r : {reader::tga, reader::tga_quiet}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(reader_name(r)) + (c.offset == 12 ? ", width " : ", height ") +
                         std::to_string(c.expect.value));
            byte_string file = base;
            put_le16(file, c.offset, static_cast<std::uint32_t>(c.expect.value));
            expect_size_case(r, parse(r, file), c.expect);
        }
    }
}

TEST(HostileSizes, GifScreenAndImageSides) {
    // The writer's 3 x 2 (POT: 6 x 2) image in a screen of the same size.
    // gd refuses an image that leaves the screen; the readers refuse a side
    // of 0; a smaller image is decoded from the same data.
    const char* const gif_refusal = "Could not decode GIF file t.gif.\n";
    const char* const pot_refusal = "Trouble reading POT file t.pot\n";
    const char* const pot_odd = "Error: file cannot be POT, horizontal dimension is odd.\n";
    const struct {
        const char* field;
        std::size_t offset;
        std::uint32_t value;
        size_case gif, pot;
    } cases[] = {
        {"screen width", 6, 0, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"screen width", 6, 1, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"screen width", 6, 65535, {0, 3, 2, nullptr}, {0, 3, 2, nullptr}},
        {"screen height", 8, 0, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"screen height", 8, 1, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"screen height", 8, 65535, {0, 3, 2, nullptr}, {0, 3, 2, nullptr}},
        {"image width", gif_descriptor + 5, 0, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"image width", gif_descriptor + 5, 1, {0, 1, 2, nullptr}, {0, 0, 0, pot_odd}},
        {"image width", gif_descriptor + 5, 65535, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"image height", gif_descriptor + 7, 0, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
        {"image height", gif_descriptor + 7, 1, {0, 3, 1, nullptr}, {0, 3, 1, nullptr}},
        {"image height", gif_descriptor + 7, 65535, {0, 0, 0, gif_refusal}, {0, 0, 0, pot_refusal}},
    };
    const byte_string gif = written_file(FORMAT_GIF, "t.gif");
    const byte_string pot = written_file(FORMAT_POT, "t.pot");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
        byte_string file = gif;
        put_le16(file, c.offset, c.value);
        expect_size_case(reader::gif, parse(reader::gif, file), c.gif);
        file = pot;
        put_le16(file, c.offset, c.value);
        expect_size_case(reader::pot, parse(reader::pot, file), c.pot);
    }
}

// ---- Claims far beyond the file ----


TEST(HostileClaims, ThirtyByteFilesClaimingBillionsOfCellsFailWithoutAllocating) {
    byte_string mat(30, 0);
    put_le32(mat, 0, 10);
    put_le32(mat, 4, 30000);
    put_le32(mat, 8, 30000);
    put_le32(mat, 16, 5);
    std::memcpy(mat.data() + 20, "topo", 5);
    byte_string tga(30, 0);
    tga[2] = 2;
    put_le16(tga, 12, 30000);
    put_le16(tga, 14, 30000);
    tga[16] = 24;
    tga[17] = 32;
    // 70000 x 70000 cells (19.6 GB), and the largest sides of each header.
    byte_string mat_70k = mat;
    put_le32(mat_70k, 4, 70000);
    put_le32(mat_70k, 8, 70000);
    byte_string mat_max = mat;
    put_le32(mat_max, 4, 1u << 29);
    put_le32(mat_max, 8, UINT32_MAX);
    byte_string tga_max = tga;
    put_le16(tga_max, 12, 65535);
    put_le16(tga_max, 14, 65535);
    const struct {
        reader r;
        const byte_string& file;
        const char* want;
    } cases[] = {
        {reader::matlab, mat, "Trouble reading data from file.\n: Unexpected end of file\n"},
        {reader::matlab, mat_70k, "Trouble reading data from file.\n: Unexpected end of file\n"},
        {reader::matlab, mat_max, "Trouble reading data from file.\n: Unexpected end of file\n"},
        {reader::tga, tga, "Read error, t.tga file appears truncated.\n"},
        {reader::tga, tga_max, "Read error, t.tga file appears truncated.\n"},
        {reader::tga_quiet, tga, ""},
        {reader::tga_quiet, tga_max, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(reader_name(c.r));
        EXPECT_EQ(status_in_small_address_space(c.r, c.file, c.want), 0);
    }
}

TEST(HostileClaims, ShortRawPgmClaimingNineHundredMillionCellsReadsAsZeros) {
    // A short PGM reads as zeros by definition: the block is allocated,
    // but cells no sample reached are never touched.
    const outcome got = parse(reader::pgm, as_bytes("P5\n30000 30000\n255\n\xff"));
    ASSERT_FALSE(got.refused) << got.message;
    ASSERT_EQ(got.grid.values.size(), 900000000u);
    EXPECT_EQ(got.grid.values[0], 1.0f);
    EXPECT_EQ(got.grid.values[1], 0.0f);
    EXPECT_EQ(got.grid.values[899999999], 0.0f);
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    // ru_maxrss is in KiB; the whole block would be 3.6 GB.
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024);
}

TEST(HostileClaims, ShortDeepPgmPastFourBillionCellsReadsAsZeros) {
    // 65536 x 65537 cells: past 2^32, so an index or count kept in 32 bits
    // would land the samples, the missing count or the last cell wrongly.
    recording_sink printed;
    const std::string file = std::string("P5\n65536 65537\n65535\n") + std::string("\xff\xff\x80\x00\x00", 5);
    outcome got;
    got.grid = parse_pgm(as_bytes(file), {.messages = &printed});
    got.message = printed.out_text + printed.err_text;
    ASSERT_FALSE(got.refused) << got.message;
    const std::size_t cells = std::size_t{65536} * 65537;
    ASSERT_EQ(got.grid.values.size(), cells);
    EXPECT_EQ(got.message, "2 elements read.\nWarning: 4295032830 points missing.\n");
    EXPECT_EQ(got.grid.at(0, 0), 1.0f);
    EXPECT_EQ(got.grid.at(1, 0), static_cast<float>(32768 / 65535.0));
    EXPECT_EQ(got.grid.at(2, 0), 0.0f);
    EXPECT_EQ(got.grid.at(65535, 65536), 0.0f);
    EXPECT_EQ(&got.grid.at(65535, 65536), got.grid.values.data() + (cells - 1));
    EXPECT_EQ(&got.grid.at(0, 65536) - &got.grid.at(0, 0), std::ptrdiff_t{65536} * 65536);
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    // The block is 17 GB; only the pages touched (and, under
    // AddressSanitizer, its 2 GB of shadow) are resident.
    EXPECT_LT(usage.ru_maxrss, 3L * 1024 * 1024);
}

// ---- Writing and joining claims far beyond the file ----

// A 36-byte P5 (for these sides): the header and 16 zero samples; the
// rest of the grid reads as zeros and is never touched.
std::string zero_claim(std::uint64_t w, std::uint64_t h) {
    return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(16, '\0');
}

height_grid read_claim(std::uint64_t w, std::uint64_t h) {
    recording_sink quiet;
    return parse_pgm(as_bytes(zero_claim(w, h)), {.messages = &quiet});
}

long peak_resident_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// Runs `body` in a child whose address space may grow by `room` bytes
// (thread stacks included) and checks that its peak resident memory grew
// by less than `resident` bytes. Returns 0 when both held and body did
// not throw; the reason otherwise.
int status_within(std::uint64_t room, std::uint64_t resident, const std::function<void()>& body) {
    return status_with_address_room(room, [&] {
        const long before = peak_resident_kib();
        try {
            body();
        } catch (const fatal_error& e) {
            std::fputs(e.what(), stderr);
            return 3;
        } catch (const std::bad_alloc&) {
            return 4;
        }
        const long after = peak_resident_kib();
        if (before < 0 || after < 0) return 5;
        return static_cast<std::uint64_t>(after - before) * 1024 < resident ? 0 : 6;
    });
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(HostileClaims, WideClaimsAreWrittenInAFewMegabytes) {
    // Every format that holds the sides (Targa, GIF and POT store at most
    // 65535), to /dev/null. A writer holding a row's text (or a PNG
    // writer a row's samples) needs gigabytes.
    const struct {
        std::uint64_t w, h;
        file_format format;
    } cases[] = {
        {1u << 30, 4, FORMAT_PGM}, {1u << 30, 4, FORMAT_PG8}, {1u << 30, 4, FORMAT_MAT},
        {1u << 28, 4, FORMAT_OCT}, {1u << 29, 1, FORMAT_PGM}, {1u << 29, 1, FORMAT_OCT},
        {1u << 28, 4, FORMAT_R16}, {1u << 28, 2, FORMAT_PNG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.format));
        const height_grid grid = read_claim(c.w, c.h);
        ASSERT_EQ(grid.values.size(), c.w * c.h);
        recording_sink printed;
        EXPECT_EQ(status_within(256 * mib, 64 * mib,
                                [&] {
                                    if (write_heightfield(grid, "/dev/null", c.format, {.messages = &printed}) != 0)
                                        throw fatal_error("status\n");
                                }),
                  0);
    }
}

TEST(HostileClaims, WideZeroClaimsGiveExactText) {
    // Rows of several of the text writers' pieces (a grain of cells each),
    // alone and four high, as the wide claims above are written.
    const std::uint32_t w = 3 * static_cast<std::uint32_t>(format_grain) + 1;
    scratch_dir dir;
    for (const std::uint32_t h : {1u, 4u}) {
        SCOPED_TRACE(h);
        const height_grid grid = read_claim(w, h);
        recording_sink printed;
        ASSERT_EQ(write_heightfield(grid, dir.file("z.pgm"), FORMAT_PGM, {.messages = &printed}), 0);
        ASSERT_EQ(write_heightfield(grid, dir.file("z.oct"), FORMAT_OCT, {.messages = &printed}), 0);
        std::string pgm_row, oct_row;
        for (std::uint32_t x = 0; x < w; ++x) {
            pgm_row += "0 ";
            oct_row += "0.000000e+00 ";
        }
        std::string pgm = "P2\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        std::string oct = "# name: topo\n# type: matrix\n# rows: " + std::to_string(h) + "\n# columns: " +
                          std::to_string(w) + "\n";
        for (std::uint32_t y = 0; y < h; ++y) {
            pgm += pgm_row + "\n";
            oct += oct_row + "\n";
        }
        EXPECT_EQ(read_file(dir.file("z.pgm")), pgm);
        EXPECT_EQ(read_file(dir.file("z.oct")), oct);
    }
}

// Drops what a run prints but its diagnostics, so that a dump of
// millions of rows costs no memory.
struct discarding_sink final : heightfield::message_sink {
    std::string err_text;
    void out(std::string_view) override {}
    void err(std::string_view text) override { err_text += text; }
};

TEST(HostileClaims, JoinsOfLongClaimsHoldTheResultAndAFewMegabytes) {
    // valeweld y of a wide claim over one cell (the cell filled out along
    // the second row), x of a tall one beside it (the claim dumped, 2^24
    // lines). The result is written whole by the join: it and the claim
    // are allocated in the child, and only the result may be resident.
    scratch_dir dir;
    write_file(dir.file("one.pg8"), "P5\n1 1\n255\n\xff");
    std::filesystem::create_symlink("/dev/null", dir.path() / "out.pgm");
    std::filesystem::create_symlink("/dev/null", dir.path() / "out.oct");
    const struct {
        bool vertical;
        std::uint32_t w, h;
        const char* out;
    } cases[] = {
        {true, 1u << 26, 1, "out.pgm"},
        {true, 1u << 26, 1, "out.oct"},
        {false, 1, 1u << 24, "out.pgm"},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + ".pg8";
        SCOPED_TRACE(std::string(c.vertical ? "y " : "x ") + name + " " + c.out);
        write_file(dir.file(name), zero_claim(c.w, c.h));
        const std::uint64_t claim = std::uint64_t{4} * c.w * c.h;
        const std::uint64_t result = 2 * claim;
        // AddressSanitizer writes a shadow byte for each 8 bytes allocated.
        const std::uint64_t shadow = sanitized ? (claim + result) / 8 : 0;
        discarding_sink printed;
        EXPECT_EQ(status_within(claim + result + 256 * mib, result + shadow + 64 * mib,
                                [&] {
                                    if (run_join(c.vertical, dir.file(name), dir.file("one.pg8"), dir.file(c.out),
                                                 printed) != 0)
                                        throw fatal_error(printed.err_text);
                                }),
                  0);
    }
}

TEST(HostileClaims, JoinOfAWideClaimFillsItsRowsExactly) {
    // valeweld y of a zero claim several pieces wide over one cell of 1.0:
    // the second row is that cell filled out.
    const std::uint32_t w = 3 * static_cast<std::uint32_t>(format_grain) + 1;
    scratch_dir dir;
    write_file(dir.file("wide.pg8"), zero_claim(w, 1));
    write_file(dir.file("one.pg8"), "P5\n1 1\n255\n\xff");
    recording_sink printed;
    ASSERT_EQ(run_join(true, dir.file("wide.pg8"), dir.file("one.pg8"), dir.file("out.pgm"), printed), 0);
    std::string want = "P2\n" + std::to_string(w) + " 2\n255\n";
    for (std::uint32_t x = 0; x < w; ++x) want += "0 ";
    want += "\n";
    for (std::uint32_t x = 0; x < w; ++x) want += "255 ";
    want += "\n";
    EXPECT_EQ(read_file(dir.file("out.pgm")), want);
}

TEST(HostileClaims, DumpOfATallClaimIsEveryRow) {
    // valeweld x of a claim one cell wide beside one cell: the first input
    // is dumped in full, its rows going out in batches.
    scratch_dir dir;
    const std::uint32_t h = 70000;
    write_file(dir.file("tall.pg8"), zero_claim(1, h));
    write_file(dir.file("one.pg8"), "P5\n1 1\n255\n\xff");
    std::filesystem::create_symlink("/dev/null", dir.path() / "out.pg8");
    recording_sink printed;
    ASSERT_EQ(run_join(false, dir.file("tall.pg8"), dir.file("one.pg8"), dir.file("out.pg8"), printed), 0);
    std::string want = "16 elements read.\nWarning: 69984 points missing.\n1 elements read.\nJoining " +
                       dir.file("tall.pg8") + ": [1 x 70000] and " + dir.file("one.pg8") + ": [1 x 1] horizontally.\n" +
                       dir.file("out.pg8") + ": [2 x 70000] \nHeightfield array: 1x70000\n";
    for (std::uint32_t y = 0; y < h; ++y) want += std::to_string(y) + ": 0.00\n";
    want += "Writing PGM binary...\n";
    EXPECT_EQ(printed.out_text, want);
    EXPECT_EQ(printed.err_text, "");
}

// A written 3 x 2 GIF (or POT, 6 x 2) whose screen and image claim
// `w` x `h` pixels: its codes end after the first six.
byte_string gif_claim(file_format format, std::uint16_t w, std::uint16_t h) {
    byte_string file = written_file(format, format == FORMAT_POT ? "c.pot" : "c.gif");
    for (const std::size_t at : {std::size_t{6}, gif_descriptor + 5}) {
        put_le16(file, at, w);
        put_le16(file, at + 2, h);
    }
    return file;
}

TEST(HostileClaims, ShortFilesClaimingGigabytesTouchOnlyWhatTheyHold) {
    // 8192 x 8192 cells claimed by a few dozen bytes: two-byte samples of
    // them would be 128 MiB and floats 256 MiB, so a path that fills the
    // cells the file does not hold exceeds the bound. Every reader that
    // reads such a file as zeros, through every writer, converted and
    // joined with itself, on samples and on floats.
    constexpr std::uint32_t side = 8192;
    scratch_dir dir;
    const std::string sides = std::to_string(side) + " " + std::to_string(side);
    write_file(dir.file("claim-p2.pgm"), "P2\n" + sides + "\n255\n1 2 3\n");
    write_file(dir.file("claim-p5.pg8"), "P5\n" + sides + "\n255\n\x01\x02\x03");
    const byte_string gif = gif_claim(FORMAT_GIF, side, side);
    const byte_string pot = gif_claim(FORMAT_POT, 2 * side, side);
    write_file(dir.file("claim.gif"), std::string(gif.begin(), gif.end()));
    write_file(dir.file("claim.pot"), std::string(pot.begin(), pot.end()));
    const char* const outputs[] = {"out.pg8", "out.pgm", "out.tga", "out.gif", "out.pot", "out.r16", "out.png",
                                   "out.mat", "out.oct"};
    for (const char* out : outputs) std::filesystem::create_symlink("/dev/null", dir.path() / out);
    const std::uint64_t cells = std::uint64_t{side} * side;
    // AddressSanitizer's shadow of the blocks it hands out, if it is there.
    const std::uint64_t shadow = sanitized ? 3 * cells * 6 / 8 : 0;
    for (const char* in : {"claim-p2.pgm", "claim-p5.pg8", "claim.gif", "claim.pot"}) {
        for (const bool samples : {true, false}) {
            // The float join holds its result whole, written cell by cell.
            const auto within = [&](const std::string& what, std::uint64_t result,
                                    const std::function<int(discarding_sink&)>& run) {
                SCOPED_TRACE(std::string(in) + " " + what + (samples ? " on samples" : " on floats"));
                discarding_sink printed;
                EXPECT_EQ(status_within(8 * cells + result + 256 * mib, result + shadow + 64 * mib,
                                        [&] {
                                            if (run(printed) != 0) throw fatal_error("status\n" + printed.err_text);
                                        }),
                          0);
            };
            for (const char* out : outputs)
                within(out, 0, [&](discarding_sink& printed) {
                    return run_conversion(dir.file(in), dir.file(out), {}, printed, nullptr, std::nullopt, samples);
                });
            within("valeweld y", samples ? 0 : 8 * cells, [&](discarding_sink& printed) {
                return run_join(true, dir.file(in), dir.file(in), dir.file("out.pg8"), printed, nullptr,
                                std::nullopt, samples);
            });
        }
    }
}

// ---- Writers aimed at targets that cannot be written ----

TEST(HostileWrites, EveryWriterReportsAnUnwritableTarget) {
    const struct {
        file_format format;
        const char* extension;
    } writers[] = {
        {FORMAT_PGM, ".pgm"}, {FORMAT_PG8, ".pg8"}, {FORMAT_OCT, ".oct"}, {FORMAT_MAT, ".mat"},
        {FORMAT_GIF, ".gif"}, {FORMAT_POT, ".pot"}, {FORMAT_TGA, ".tga"}, {FORMAT_R16, ".r16"},
        {FORMAT_PNG, ".png"},
    };
    const height_grid grid = grid_of(3, 2, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f});
    for (const auto& w : writers) {
        scratch_dir dir;
        const std::string missing = dir.file(std::string("missing/out") + w.extension);
        const std::string directory = dir.file(std::string("out") + w.extension);
        std::filesystem::create_directory(directory);
        for (const std::string& target : {std::string("/dev/full"), missing, directory}) {
            SCOPED_TRACE(target);
            int status = 0;
            std::string message;
            {
                silence quiet;
                try {
                    status = write_heightfield(grid, target, w.format);
                } catch (const fatal_error& e) {
                    message = e.what();
                }
            }
            if (message.empty()) {
                EXPECT_NE(status, 0) << "a failed write passed for success";
            } else {
                EXPECT_EQ(message.back(), '\n') << message;
            }
        }
        EXPECT_FALSE(file_exists(dir.file("missing")));
        EXPECT_TRUE(std::filesystem::is_directory(directory));
    }
}

}  // namespace
