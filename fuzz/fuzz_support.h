// SPDX-License-Identifier: MIT
// Shared by the fuzz targets. Junk refused through fatal_error is the
// expected outcome; any other exception escapes a noexcept function and
// terminates the run, and a grid handed back must hold width x height cells.
#pragma once

#include "bytes.h"
#include "heightfield_internal.h"
#include "numbers.h"
#include "pgm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using fuzz_input = std::span<const std::uint8_t>;

// Where a reader's defined behaviour is to allocate what the header
// claims (a short PGM reads as zeros), a target skips claims above this
// many cells (4 MiB of grid) so that memory stays bounded and runs fast.
inline constexpr std::uint64_t fuzz_max_cells = std::uint64_t{1} << 20;

inline void check_grid(const height_grid& grid) {
    if (grid.values.size() != std::uint64_t{grid.width} * grid.height) {
        std::fprintf(stderr, "grid %ux%u holds %zu cells\n", grid.width, grid.height, grid.values.size());
        std::abort();
    }
    // Every cell is read once, so a block shorter than its size shows up
    // under AddressSanitizer.
    float sum = 0;
    for (const float v : grid.values) sum += v;
    volatile float sink = sum;
    (void)sink;
}

template <typename Parse>
void run_reader(Parse&& parse) noexcept {
    try {
        parse();
    } catch (const fatal_error& e) {
        // A refusal must say why.
        if (*e.what() == '\0') std::abort();
    }
}

// The sides of a grid as a file's header claims them.
struct grid_claim {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The width and height that parse_pgm takes from a header, found the same
// way: comment lines skipped, a field whose token is missing converted
// from the text read last.
inline grid_claim pgm_claimed_size(fuzz_input file) {
    if (file.size() < 2) return {};
    const auto text = std::string_view(reinterpret_cast<const char*>(file.data()), file.size());
    std::size_t pos = 2;
    const auto next_token = [&](std::string_view& token) {
        while (pos < text.size() && is_white(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == text.size()) return false;
        const std::size_t begin = pos;
        while (pos < text.size() && !is_white(static_cast<unsigned char>(text[pos]))) ++pos;
        token = text.substr(begin, pos - begin);
        return true;
    };
    std::string_view last = text.substr(0, 2);
    std::string_view token;
    bool have = next_token(token);
    if (have) last = token;
    while (have && token[0] == '#') {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (end > pos) last = text.substr(pos, end - pos);
        pos = end;
        while (pos < text.size() && text[pos] == '\n') ++pos;
        have = next_token(token);
        if (have) last = token;
    }
    const unsigned long width = parse_unsigned(last);
    if (next_token(token)) last = token;
    const unsigned long height = parse_unsigned(last);
    if (width > UINT32_MAX || height > UINT32_MAX) return {};  // refused by the reader before allocating
    return {width, height};
}

inline std::uint64_t pgm_claimed_cells(fuzz_input file) {
    const grid_claim c = pgm_claimed_size(file);
    return c.width * c.height;
}

// A GIF costs its screen's cells in LZW decoding, so the GIF and POT
// targets keep to screens this small: enough for interlacing, several
// image blocks and full code tables, and a few hundred runs a second per
// job under ASan. Big screens are the hostile tests' business.
inline constexpr std::uint64_t gif_fuzz_max_cells = std::uint64_t{1} << 14;

// gd refuses an image that does not fit in the logical screen, so the
// screen's size (bytes 6 to 9) bounds what gd and the reader allocate.
inline grid_claim gif_claimed_size(fuzz_input file) {
    if (file.size() < 10) return {};
    return {std::uint64_t{load_le16(file.data() + 6)}, std::uint64_t{load_le16(file.data() + 8)}};
}

inline std::uint64_t gif_claimed_cells(fuzz_input file) {
    const grid_claim c = gif_claimed_size(file);
    return c.width * c.height;
}

// ---- Whole-program targets ---------------------------------------------
//
// A flow target runs a program's run_* function as its main does, on
// files that it writes from the fuzz data into a directory of its own.
// The data is read front to back by fuzz_bytes; past its end every byte
// is 0 and every text empty, so any prefix of a valid input is valid.
//
//   byte    one selector (a count or an index into a fixed list, mod size)
//   text    one length byte L, then L bytes (fewer when the data ends)
//   block   a 16-bit little-endian length N, then N bytes (same rule)
//   rest    every byte that is left

class fuzz_bytes {
public:
    explicit fuzz_bytes(fuzz_input data) : data_(data) {}
    unsigned byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
    std::size_t pick(std::size_t count) { return byte() % count; }
    fuzz_input take(std::size_t count) {
        const std::size_t n = std::min(count, data_.size() - pos_);
        const fuzz_input part = data_.subspan(pos_, n);
        pos_ += n;
        return part;
    }
    std::string text() {
        const fuzz_input t = take(byte());
        return {t.begin(), t.end()};
    }
    fuzz_input block() {
        const unsigned low = byte();
        return take(low | (byte() << 8));
    }
    fuzz_input rest() { return take(data_.size() - pos_); }

private:
    fuzz_input data_;
    std::size_t pos_ = 0;
};

// The program's files live in one directory per process; names are only
// ever built from these lists, never from the fuzz data. The endings are
// the eight formats, an unknown one, an upper-case one and none at all.
inline constexpr std::array<std::string_view, 11> flow_endings = {
    ".pgm", ".tga", ".png", ".pg8", ".oct", ".mat", ".gif", ".pot", ".xyz", ".GIF", ""};

// Made on first use in $TMPDIR, else in /dev/shm when there is one (a
// file made and removed per run costs less in memory than on a disk),
// else in /tmp; removed at exit, empty by then: every run removes the
// files it wrote.
inline const std::string& flow_dir() {
    static char made[4096];
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        const char* base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(made, sizeof made, "%s/vale-fuzz-XXXXXX", base);
        if (!mkdtemp(made)) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] { rmdir(made); });
        return std::string(made);
    }();
    return dir;
}

inline std::string flow_path(std::string_view stem, std::string_view ending) {
    return flow_dir() + "/" + std::string(stem) + std::string(ending);
}

inline void write_flow_file(const std::string& path, fuzz_input bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// Runs a program as run_tool does, but lets nothing except fatal_error
// through: bad_alloc, which run_tool would turn into "Out of memory", is
// a finding here like any other exception.
inline void run_program(int (*run)(const std::vector<std::string>& args),
                        const std::vector<std::string>& args) noexcept {
    try {
        run(args);
    } catch (const fatal_error& e) {
        if (*e.what() == '\0') std::abort();
        if (!e.on_stdout) std::fflush(stdout);
        std::fputs(e.what(), e.on_stdout ? stdout : stderr);
    }
    std::fflush(stdout);
}

// The sides of the grid a file would be read as, as an upper bound, with
// the dispatch of read_heightfield: .tga, .pot and .r16 by name, everything else
// by the first two bytes. A grid with no columns still costs one dump line
// and one loop step per row, so both sides are bounded, not only cells.

inline std::uint64_t load_le(fuzz_input file, std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{file[at + i]} << (8 * i);
    return v;
}

inline std::uint64_t load_be(fuzz_input file, std::size_t at) {
    return std::uint64_t{file[at]} << 24 | std::uint64_t{file[at + 1]} << 16 | std::uint64_t{file[at + 2]} << 8 |
           file[at + 3];
}

inline grid_claim flow_claim(std::string_view name, fuzz_input file) {
    const auto format = format_from_extension(name);
    if (format == FORMAT_TGA)  // sides at 12 and 14 of the 18-byte header
        return file.size() < 18 ? grid_claim{} : grid_claim{load_le(file, 12, 2), load_le(file, 14, 2)};
    if (format == FORMAT_POT || (file.size() >= 2 && file[0] == 'G' && file[1] == 'I'))
        return gif_claimed_size(file);
    if (format == FORMAT_R16) {  // a square, from the size
        std::uint64_t n = 0;
        while ((n + 1) * (n + 1) * 2 <= file.size()) ++n;
        return {n, n};
    }
    if (file.size() >= 2 && file[0] == 'P' && (file[1] == '2' || file[1] == '5')) return pgm_claimed_size(file);
    if (file.size() >= 2 && file[0] == 0x89 && file[1] == 'P')  // PNG: the header's sides
        return file.size() < 24 ? grid_claim{} : grid_claim{load_be(file, 16), load_be(file, 20)};
    // Matlab: mrows at 4 is the height, ncols at 8 the width.
    return file.size() < 20 ? grid_claim{} : grid_claim{load_le(file, 8, 4), load_le(file, 4, 4)};
}

// Caps per input and for a join's result: small enough that a run takes
// well under a millisecond, large enough for a POT row past its 32767
// columns and for a result wider than either input.
inline constexpr std::uint64_t flow_max_side = std::uint64_t{1} << 15;
inline constexpr std::uint64_t flow_max_cells = std::uint64_t{1} << 16;
inline constexpr std::uint64_t flow_max_result = std::uint64_t{1} << 17;

inline bool claim_too_large(const grid_claim& c) {
    return c.width > flow_max_side || c.height > flow_max_side || c.width * c.height > flow_max_cells;
}
