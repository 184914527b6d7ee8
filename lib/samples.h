// SPDX-License-Identifier: MIT
// The sample path: a file of integer samples read as its samples, and an
// output's cells written from them through a table per sample, built by
// the float path's own rules (what the reader gives for the sample, what
// the run makes of that value, what the writer stores for the result).
// The bytes are those of the float path by construction, without a float
// grid allocated, filled and read again.
#pragma once

#include "bytes.h"
#include "cell_codes.h"
#include "heightfield_internal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How cell (x, y)'s sample is stored from `data` on: one byte (P5 up to
// maxval 255, GIF indices), two most significant first (P5 above 255),
// three of Targa (red high, green low), or POT's rows of the high indices
// followed by the low ones.
enum class sample_layout { bytes, words, tga, pot };

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

struct sample_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    sample_layout layout = sample_layout::bytes;
    const std::uint8_t* data = nullptr;
    // What the reader gives for a sample: P5's maxval, else the format's rule.
    enum class rule { pgm_byte, pgm_word, tga, gif, pot } value_rule = rule::gif;
    double maxval = 0.0;
    // What `data` points into: the mapped file or the decoded indices.
    std::unique_ptr<input_file> file;
    std::unique_ptr<std::uint8_t, free_deleter> decoded;

    std::uint64_t cells() const { return std::uint64_t{width} * height; }
    unsigned sample(std::uint32_t x, std::uint32_t y) const;
    float value(unsigned sample) const;
    // value() of samples[0, count) into heights, the rule chosen once.
    void values(const unsigned* samples, std::size_t count, float* heights) const;
};

// Reads `name` as read_heightfield would in `format` (the reader chosen
// the same way), with the same lines to opt.messages and the same failures
// thrown, when its samples can take the sample path: P5 whose maxval is
// positive and whose raster is whole, Targa that is whole, GIF, POT.
// nullopt otherwise, or when the file is not a regular one or cannot be
// read: the float path then reads it and says why.
std::optional<sample_image> open_samples(const std::string& name, file_format format, const read_options& opt);

// The smallest and the largest sample; the reader's values rise with the
// samples, so their heights are the grid's extremes. Both 0 for no cells.
struct sample_extremes {
    unsigned lo = 0;
    unsigned hi = 0;
};
sample_extremes find_sample_extremes(const sample_image& image);

// The formats that the sample path writes: P2, P5, Targa, GIF and POT.
bool sample_path_writes(file_format format);

// What a run makes of the reader's heights, in place over `count` of them.
using height_transform = std::function<void(float* heights, std::size_t count)>;

// An output's codes for the samples of one input (ends: its extremes):
// the bytes of encode_cells (P5, Targa, GIF, POT) or the P2 samples of the
// reader's height for each sample after `transform`, each stage run over
// a few thousand samples at once. A table holds every sample from the
// smallest to the largest; a grid whose range is wide against its cells
// (a small tile of 16-bit samples, where most samples occur once) is
// coded cell by cell instead, as the float path would, without a grid.
class code_table {
public:
    code_table(file_format format, const sample_image& image, const sample_extremes& ends,
               height_transform transform);
    std::size_t bytes_per_cell() const { return bytes_; }
    // Whether the codes come from a table (else cell by cell).
    bool tabled() const { return !direct_; }

    // The codes of cells [begin, end) of the image, row by row.
    void fill(std::size_t begin, std::size_t end, std::uint8_t* out) const;
    void fill(std::size_t begin, std::size_t end, std::int32_t* out) const;
    // `count` cells of sample s.
    void repeat(unsigned s, std::size_t count, std::uint8_t* out) const;
    void repeat(unsigned s, std::size_t count, std::int32_t* out) const;

private:
    // The codes of samples[0, n) in order at `bytes` (bytes_ each) or `p2`.
    void encode(const unsigned* samples, std::size_t n, std::uint8_t* bytes, std::int32_t* p2) const;
    template <typename Out>
    void fill_cells(std::size_t begin, std::size_t end, Out* out) const;

    file_format format_;
    const sample_image& image_;
    height_transform transform_;
    std::size_t bytes_ = 0;
    bool direct_ = false;
    std::vector<std::uint8_t> bytes_table_;
    std::vector<std::int32_t> p2_table_;
};

// Writes a width x height grid to `name` in `format` (sample_path_writes)
// with write_heightfield's progress line and failures, its cells' codes
// from `bytes` (P5, Targa, GIF, POT) or `p2` (P2).
int write_sampled(file_format format, std::uint32_t width, std::uint32_t height, const std::string& name,
                  const write_options& opt, const cell_bytes& bytes, const cell_samples& p2);

// A grid whose rows each hold one value, row_value(y), written as
// write_heightfield writes it (format: sample_path_writes), each row's
// code found once and repeated along it.
int write_row_values(file_format format, std::uint32_t width, std::uint32_t height, const std::string& name,
                     const write_options& opt, const std::function<float(std::uint32_t)>& row_value);

// Lines kept to be passed on later, in their order, or dropped: what a
// reader said while it was not yet known whether its result is used.
class held_lines final : public heightfield::message_sink {
public:
    void out(std::string_view text) override { lines_.push_back({false, std::string(text)}); }
    void err(std::string_view text) override { lines_.push_back({true, std::string(text)}); }
    void pass_on(heightfield::message_sink& to) const;

private:
    struct line {
        bool on_err;
        std::string text;
    };
    std::vector<line> lines_;
};
