// Shared by the fuzz targets. Junk refused through fatal_error is the
// expected outcome; any other exception escapes a noexcept function and
// terminates the run, and a grid handed back must hold width x height cells.
#pragma once

#include "heightfield.h"
#include "numbers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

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

// The width x height that parse_pgm takes from a header, found the same
// way: comment lines skipped, a field whose token is missing converted
// from the text read last.
inline std::uint64_t pgm_claimed_cells(fuzz_input file) {
    if (file.size() < 2) return 0;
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
    if (width > UINT32_MAX || height > UINT32_MAX) return 0;  // refused by the reader before allocating
    return std::uint64_t{width} * height;
}

// gd refuses an image that does not fit in the logical screen, so the
// screen's size (bytes 6 to 9) bounds what gd and the reader allocate.
inline std::uint64_t gif_claimed_cells(fuzz_input file) {
    if (file.size() < 10) return 0;
    const std::uint64_t width = file[6] | (file[7] << 8);
    const std::uint64_t height = file[8] | (file[9] << 8);
    return width * height;
}
