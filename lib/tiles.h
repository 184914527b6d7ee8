// SPDX-License-Identifier: MIT
// valetile's runs and the rules under them: where tiles start, which
// sides an engine takes, and the names a pattern gives. One
// implementation for the program and for heightfield::cut, stitch and
// check.
#pragma once

#include "heightfield_internal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Along one side of a grid of `length` cells: the tiles of `side` cells
// at a stride of side - overlap (the caller has checked overlap < side).
struct tile_axis {
    std::uint32_t side = 0;
    std::uint32_t overlap = 0;
    std::uint32_t stride() const { return side - overlap; }
    // Whether `length` is a whole number of strides plus the overlap.
    bool fits(std::uint64_t length) const;
    // The nearest such lengths at or below (0 when even one tile is too
    // long) and at or above.
    std::uint64_t crop(std::uint64_t length) const;
    std::uint64_t pad(std::uint64_t length) const;
    // Tiles along `length`: whole ones where it fits, else (partial) the
    // last one shorter.
    std::uint64_t count(std::uint64_t length, bool partial) const;
    // The sides of tile i along `length`.
    std::uint32_t extent(std::uint64_t length, std::uint64_t i) const;
};

// Throws fatal_error when overlap >= side.
tile_axis make_axis(std::uint32_t side, std::uint32_t overlap);

// The sides an engine takes, in rising order, and the engine's name.
std::vector<std::uint32_t> engine_sides(heightfield::tile_engine engine);
const char* engine_name(heightfield::tile_engine engine);
// Throws fatal_error naming the nearest sides when the engine does not
// take `side`.
void check_engine_side(heightfield::tile_engine engine, std::uint32_t side);

// A pattern's pieces: literal text and the tokens {x} and {y}, all in the
// file's name. Refuses (fatal_error) a pattern without both tokens or
// with one in its directory.
class tile_pattern {
public:
    explicit tile_pattern(const std::string& pattern);
    std::string name(std::uint32_t x, std::uint32_t y, const heightfield::tile_naming& naming) const;
    // The directory the names are in ("" for the current one), and the
    // indices in a file name of it (x, y as written), when it matches.
    const std::string& directory() const { return directory_; }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> match(const std::string& file_name) const;
    const std::string& text() const { return text_; }

private:
    struct piece {
        char token = 0;  // 'x', 'y', or 0 for `literal`
        std::string literal;
    };
    bool match_from(const std::string& s, std::size_t at, std::size_t p, std::optional<std::uint64_t>& x,
                    std::optional<std::uint64_t>& y) const;
    std::string text_;
    std::string directory_;
    std::vector<piece> pieces_;
};

// valetile's runs after its command line: the lines through `messages`,
// the exit status returned, fatal conditions thrown as fatal_error.
int run_cut(const std::string& infile, std::uint32_t side, const std::string& pattern,
            const heightfield::cut_options& options, heightfield::message_sink& messages,
            std::vector<heightfield::tile_record>* records = nullptr, std::string* reason = nullptr);
int run_stitch(const std::string& pattern, const std::string& outfile, const heightfield::set_options& options,
               heightfield::message_sink& messages, std::string* reason = nullptr);
int run_check(const std::string& pattern, const heightfield::set_options& options,
              heightfield::message_sink& messages, heightfield::set_report* report = nullptr);
