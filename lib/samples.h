// SPDX-License-Identifier: MIT
// The sample path: a file of integer samples read as its samples, and an
// output's cells written from them through a table per sample, built by
// the float path's own rules (what the reader gives for the sample, what
// the run makes of that value, what the writer stores for the result).
// The bytes are those of the float path by construction, without a float
// grid allocated, filled and read again.
#pragma once

#include "formats.h"
#include "heightfield_internal.h"
#include "sample_image.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The samples of a named file as its reader gives them (open_input, then
// samples()); nullopt where the sample path does not take it. The
// reader's lines go to opt.messages and its failures are thrown.
std::optional<sample_image> open_samples(const std::string& name, file_format format, const read_options& opt);

// A sample image as the float grid its reader would give: the same value
// for every sample.
height_grid grid_of_samples(const sample_image& image);

// The smallest and the largest sample; the reader's values rise with the
// samples, so their heights are the grid's extremes. Both 0 for no cells.
struct sample_extremes {
    unsigned lo = 0;
    unsigned hi = 0;
};
sample_extremes find_sample_extremes(const sample_image& image);

// Whether the sample path writes the format (its row has write_cells).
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
    code_table(const format_ops& format, const sample_image& image, const sample_extremes& ends,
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

    const format_ops& format_;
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
                  const write_options& opt, const cell_fills& fill);

// A grid whose rows each hold one value, row_value(y), written as
// write_heightfield writes it (format: sample_path_writes), each row's
// code found once and repeated along it.
int write_row_values(file_format format, std::uint32_t width, std::uint32_t height, const std::string& name,
                     const write_options& opt, const std::function<float(std::uint32_t)>& row_value);
