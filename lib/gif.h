// SPDX-License-Identifier: MIT
// GIF's heights over the codec in gif/: colour index i reads as the
// height i / 255, and a height is written as the index gif_index_of gives
// it, in the heightfield palette. POT (pot.h) writes through the same
// encoder and messages.
#pragma once

#include "cell_convert.h"
#include "gif/decode.h"
#include "gif/encode.h"
#include "formats.h"
#include "heightfield_internal.h"
#include "messages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A grid value as a GIF colour index: v x 255 truncated toward zero, low
// eight bits (1.5 gives 126, -0.5 gives 129, NaN gives 0).
inline std::uint8_t gif_index_of(float v) {
    return static_cast<std::uint8_t>(trunc_cell_i64(static_cast<double>(v) * 255.0));
}

// Colour i of the heightfield palette that every GIF and POT file
// written holds: a grey ramp tinted green, red lagging two steps behind
// the index and blue three, each floored at 0.
constexpr gif_colour heightfield_colour(unsigned i) {
    return {static_cast<std::uint8_t>(i < 2 ? 0 : i - 2), static_cast<std::uint8_t>(i),
            static_cast<std::uint8_t>(i < 3 ? 0 : i - 3)};
}
inline constexpr gif_palette heightfield_palette = [] {
    gif_palette p{};
    for (unsigned i = 0; i < p.size(); ++i) p[i] = heightfield_colour(i);
    return p;
}();

// Index i's height, i / 255, for gif_value_table_size entries.
const float* gif_heights();

// Throws the writer's fatal_error for a grid that GIF cannot hold.
void check_gif_size(std::uint32_t width, std::uint32_t height, const std::string& name);

// Writes the GIF of a width x height image (1 to 65535 each side) in the
// heightfield palette to `name`, or into `memory` when it is given, with
// the messages of gd's path: `kind` names the format in them. Throws
// fatal_error when the encoder's memory cannot be had or the file cannot
// be opened or written.
void write_heightfield_gif(std::uint32_t width, std::uint32_t height, const std::string& name, const char* kind,
                           std::vector<std::uint8_t>* memory, const gif_row_filler& fill);

// The GIF reader's grid from a picture, with its messages; nullopt is a
// file without a picture.
height_grid gif_grid_from(const std::optional<gif_picture>& picture, const std::string& name,
                          const read_options& opt = {});

// A picture's colour indices in a block of their own as the samples of a
// grid `width` cells wide (POT's pairs of indices in `layout` halves),
// read with `rule`; nullopt where the picture gives no indices or the
// block cannot be had.
std::optional<sample_image> indices_as_samples(const gif_picture& picture, std::uint32_t width, sample_layout layout,
                                               sample_rule rule);

// The reader of a GIF picture whose indices are a grid's samples, GIF's
// or POT's: `Rule` gives the checks (check), the grid's width from the
// picture's (width_of), the samples' layout and heights (layout, values),
// the float grid (heights) and the opening messages (open_failed,
// read_failed).
template <class Rule>
class picture_reader final : public input_reader {
public:
    picture_reader(input_source in, const std::string& name, const read_options& opt) : input_reader(std::move(in)) {
        const std::size_t size = bytes().size();
        picture_ = open_gif_picture(bytes(), [this, size] { releaser().done_up_to(size); });
        Rule::check(picture_, name, opt);
        width_ = Rule::width_of(picture_->width);
        height_ = picture_->height;
    }

    std::optional<sample_image> samples() override {
        std::optional<sample_image> image = indices_as_samples(*picture_, width_, Rule::layout, Rule::values);
        if (image) image->file = take_file();
        return image;
    }

    height_grid grid() override { return Rule::heights(*picture_); }

    // A named file, read whole, with the rule's messages.
    static reader_ptr open(const std::string& name, const read_options& opt) {
        auto file = std::make_unique<input_file>();
        if (const int err = file->open(name)) throw input_failure(message(Rule::open_failed, name.c_str()), err, name);
        if (const int err = file->load())
            throw input_failure(system_message(message(Rule::read_failed, name.c_str()), err), err, name);
        const std::span<const std::uint8_t> bytes = file->bytes();
        return std::make_unique<picture_reader>(input_source{std::move(file), bytes}, name, opt);
    }

private:
    std::optional<gif_picture> picture_;
};

// The reader of a file's bytes, and of a named file with its own messages.
reader_ptr describe_gif_input(input_source in, const std::string& name, const read_options& opt);
reader_ptr open_gif(const std::string& name, const read_options& opt);

// Of the options only the limit matters.
int read_gif(height_grid& out, const std::string& name, const read_options& opt = {});
height_grid parse_gif(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt = {});

int write_gif_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_gif(const height_grid& grid, const std::string& name);
int write_gif_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fill);
void encode_gif(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t* p2);
