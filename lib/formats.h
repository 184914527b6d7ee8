// SPDX-License-Identifier: MIT
// The format table: one row per format, giving its extension, its reader,
// its writers and how the sample path codes its cells. Dispatch reads the
// table; each format's own code lives in its pair of files (pgm.*,
// octave.*, matlab.*, gif.*, pot.*, tga.*, png_codec.*, r16.*).
#pragma once

#include "bytes.h"
#include "heightfield_internal.h"
#include "messages.h"
#include "sample_image.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The bytes of an input, and the file that holds them when they come from
// one (null for bytes in memory, which are borrowed).
struct input_source {
    std::unique_ptr<input_file> file;
    std::span<const std::uint8_t> bytes;
};

// An input whose header has been read, checked and reported: the point
// from which a run takes the float path or the sample path, the file
// opened once for both. Each of samples() and grid() says the reader's
// remaining lines; once either has given its result, the reader is spent.
class input_reader {
public:
    explicit input_reader(input_source in) : in_(std::move(in)) {}
    virtual ~input_reader() = default;
    input_reader(const input_reader&) = delete;
    input_reader& operator=(const input_reader&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The input's samples when the sample path can take it; nullopt leaves
    // it to grid(), with nothing said.
    virtual std::optional<sample_image> samples() { return std::nullopt; }
    // The float grid.
    virtual height_grid grid() = 0;

protected:
    std::span<const std::uint8_t> bytes() const { return in_.bytes; }
    // Gives back the file's pages as the bytes are converted.
    input_release releaser() const { return in_.file ? input_release(*in_.file) : input_release(); }
    // The file, for a sample image that points into it.
    std::unique_ptr<input_file> take_file() { return std::move(in_.file); }

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;

private:
    input_source in_;
};

using reader_ptr = std::unique_ptr<input_reader>;

// Cells [begin, end) of a grid, row by row, as their codes at `out`: bytes
// (code_bytes each) or P2 samples.
using cell_bytes = std::function<void(std::size_t begin, std::size_t end, std::uint8_t* out)>;
using cell_samples = std::function<void(std::size_t begin, std::size_t end, std::int32_t* out)>;
struct cell_fills {
    cell_bytes bytes;
    cell_samples p2;
};

// The bytes a writer gives for a grid, roughly, so that output in memory
// is not copied as it grows: fixed + per_cell x cells + per_row x rows.
struct size_hint {
    std::size_t fixed = 0;
    std::size_t per_cell = 0;
    std::size_t per_row = 0;
};

struct format_ops {
    file_format format;
    std::string_view extension;

    // Reading; null where the format has no reader. `open` reads a named
    // file with the reader's own messages; `describe` takes bytes already
    // read (a quiet reader that refuses them says why on err() and gives
    // null). `opening_line`, when set, is said (with the name) once a
    // named file has been opened for this reader.
    reader_ptr (*open)(const std::string& name, const read_options& opt);
    reader_ptr (*describe)(input_source in, const std::string& name, const read_options& opt);
    std::optional<msg> opening_line;
    // Whether a name of this extension is read by its content.
    bool by_content;

    // Writing; null where the format has no writer.
    std::string_view writing_line;
    int (*write)(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
    size_hint size;

    // The sample path's writing; null where it does not write the format.
    // encode: the codes of heights[0, n), at `bytes` (code_bytes each) or,
    // where code_bytes is 0, at `p2`.
    std::size_t code_bytes;
    void (*encode)(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
    int (*write_cells)(std::uint32_t width, std::uint32_t height, const std::string& name,
                       std::vector<std::uint8_t>* memory, const cell_fills& fill);
};

// The format's row; null for a code outside the table.
const format_ops* find_format(file_format format);

// The reader of a named file in `format`, as the programs choose it: the
// format's own where it has one and is not read by content, else by the
// file's signature (the PGM reader's messages for the open). Null when a
// quiet reader refused the file (status 1).
reader_ptr open_input(const std::string& name, file_format format, const read_options& opt);

// The reader that the first bytes pick: "P5" or "P2" PGM, "GI" GIF,
// 0x89 "P" PNG, anything else Matlab. `named`: the bytes are a named file's, and the
// reader's opening line is said.
reader_ptr describe_by_content(input_source in, const std::string& name, const read_options& opt, bool named);
