// SPDX-License-Identifier: MIT
// The programs' own interface to the heightfield library, on top of the
// calls for other programs: the readers and writers with int statuses,
// their options, and the parsers. Not installed.
//
// Conditions that end a run throw fatal_error carrying the exact message
// and the stream it belongs on; the program prints it and exits with 1.
// Statuses that readers and writers return pass through as int. Every
// line the library prints goes to a message_sink; the programs' is
// stdio_sink().
#pragma once

#include "heightfield.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// The library's own code names the grid's storage unqualified, as the
// readers, writers and runs use it throughout.
using heightfield::cell_block;
using heightfield::cell_block_deleter;
using heightfield::cell_fill;
using heightfield::grid_fits;
using heightfield::make_grid;

struct fatal_error : std::runtime_error {
    explicit fatal_error(const std::string& text, bool to_stdout = false)
        : std::runtime_error(text), on_stdout(to_stdout) {}
    fatal_error(const std::string& text, heightfield::error_kind what, int err = 0, std::string file = {})
        : std::runtime_error(text), on_stdout(false), kind(what), system_errno(err), path(std::move(file)) {}
    bool on_stdout;
    // What heightfield::error carries on to callers: most failures are of
    // an input's contents.
    heightfield::error_kind kind = heightfield::error_kind::input_content;
    int system_errno = 0;
    std::string path;
};

// The failures to open or read an input and to create or write an output,
// with the errno and the path.
inline fatal_error input_failure(const std::string& text, int err, const std::string& path) {
    return {text, heightfield::error_kind::input_file, err, path};
}
inline fatal_error output_failure(const std::string& text, int err, const std::string& path) {
    return {text, heightfield::error_kind::output_file, err, path};
}
// A grid that the output format cannot hold; memory that could not be had;
// a name or argument that the run refuses.
inline fatal_error shape_failure(const std::string& text) { return {text, heightfield::error_kind::output_shape}; }
inline fatal_error memory_failure(const std::string& text) { return {text, heightfield::error_kind::memory}; }
inline fatal_error usage_failure(const std::string& text) { return {text, heightfield::error_kind::usage}; }

// Throws fatal_error "Error: the grid of W x H cells is above the limit
// of N cells\n" when max_cells is set and width x height passes it. The
// readers call it once they know the header's sides, before allocating.
void check_cell_limit(std::uint64_t width, std::uint64_t height, std::optional<std::uint64_t> max_cells);

// What differs between the programs: the combiner reads Targa quietly
// (no diagnostics, truncation returned as status 1) and swallows PGM
// comments without echoing them.
struct read_options {
    bool quiet = false;
    bool echo_comments = true;
    // Where the reader's lines go (never null).
    heightfield::message_sink* messages = &heightfield::stdio_sink();
    // The most cells the grid may have (check_cell_limit); none in the
    // programs.
    std::optional<std::uint64_t> max_cells = std::nullopt;
};

// Passes lines on to `to`, when given, and keeps the last diagnostic: a
// reader or writer that returns a status has printed its reason there.
class keep_last_err final : public heightfield::message_sink {
public:
    explicit keep_last_err(heightfield::message_sink* to) : to_(to) {}
    void out(std::string_view text) override {
        if (to_) to_->out(text);
    }
    void err(std::string_view text) override {
        last_.assign(text);
        if (to_) to_->err(text);
    }
    const std::string& last() const { return last_; }

private:
    heightfield::message_sink* to_;
    std::string last_;
};

// What a writer needs besides the grid and the name.
struct write_options {
    // Where write_heightfield's progress line goes (never null).
    heightfield::message_sink* messages = &heightfield::stdio_sink();
    // When set, the file's bytes replace its contents and no file is
    // opened; the name then only labels the messages.
    std::vector<std::uint8_t>* memory = nullptr;
};

// The format's extension, ".pgm" to ".r16"; empty for a code outside the
// table.
std::string_view extension_of(file_format format);

// "PGM" for FORMAT_PGM, as the messages name a format; "unknown" for a
// code outside the table.
std::string format_letters(file_format format);

// The writer's progress line, "Writing PGM ascii...\n" and the rest;
// empty for a format without a writer.
std::string_view writing_line(file_format format);

// Dispatch. Readers replace `out`; writers only read the grid.
int read_heightfield(height_grid& out, const std::string& name, file_format format,
                     const read_options& opt = {});
int write_heightfield(const height_grid& grid, const std::string& name, file_format format,
                      const write_options& opt = {});

// The combiner's pair: the extension rule applied inside.
int read_heightfield_file(height_grid& out, const std::string& name, const read_options& opt = {});
int write_heightfield_file(const height_grid& grid, const std::string& name, const write_options& opt = {});

// Prints the grid through out().
void dump_heightfield(const height_grid& grid, heightfield::message_sink& messages = heightfield::stdio_sink());

// The reader by signature: the first two bytes decide, "P5" or "P2" PGM,
// "GI" GIF, 0x89 "P" PNG, anything else Matlab. Fewer than two bytes throw
// fatal_error "Could not read file: ...".
int read_by_signature(height_grid& out, const std::string& name, const read_options& opt = {});
file_format format_from_signature(std::span<const std::uint8_t> bytes);
