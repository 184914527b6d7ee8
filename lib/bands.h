// SPDX-License-Identifier: MIT
// An input's samples a band of rows at a time, for the formats whose
// samples lie in rows at known offsets of the file (P5, Targa, R16): the
// rows are read into one buffer that every band reuses, and the file is
// never mapped whole, so a cut holds one band of tiles' rows however
// large the grid. PNG, P2 and the other formats keep open_input.
#pragma once

#include "formats.h"
#include "heightfield_internal.h"
#include "sample_image.h"
#include "samples.h"

#include <cstdint>
#include <memory>
#include <string>

class band_reader {
public:
    // The named file opened and its header read, checked and reported
    // with open_input's lines and failures (the same calls make them).
    // Null, with nothing said, where the file is not a regular P5 (maxval
    // above 0, its header within the first block), Targa or R16 file, or
    // for a quiet read: open_input then takes it as before.
    static std::unique_ptr<band_reader> open(const std::string& name, file_format format, const read_options& opt);
    ~band_reader();
    band_reader(const band_reader&) = delete;
    band_reader& operator=(const band_reader&) = delete;

    std::uint32_t width() const { return image_.width; }
    std::uint32_t height() const { return grid_height_; }

    // What the reader says once its samples are taken (P5: how many the
    // file holds, and how many are missing).
    void report(heightfield::message_sink& messages) const;

    // Room for bands of up to `rows` rows (memory_failure where there is
    // none); before load() and extremes().
    void reserve(std::uint32_t rows);
    // Rows [first, first + count) of the grid as `image()`: its height is
    // `count` and its row 0 is grid row `first`. Rows the band loaded
    // before holds are moved, not read again; cells past a short P5
    // raster are 0, as the reader gives them.
    void load(std::uint32_t first, std::uint32_t count);
    const sample_image& image() const { return image_; }
    std::uint32_t first_row() const { return first_; }

    // The whole grid's smallest and largest samples, read band by band
    // from the bottom up, so that the top band is loaded at the end.
    sample_extremes extremes();

private:
    band_reader() = default;
    // Reads `count` bytes at `offset`; a failure or an end before them is
    // thrown with the format's message.
    void read_at(std::uint64_t offset, std::uint8_t* to, std::size_t count) const;
    [[noreturn]] void read_failure(int err) const;

    int fd_ = -1;
    std::string name_;
    file_format format_ = FORMAT_PGM;
    std::uint64_t offset_ = 0;    // the first sample's byte
    std::uint64_t held_ = 0;      // bytes of samples the file holds from there
    std::uint64_t cells_ = 0;
    std::size_t cell_bytes_ = 1;
    std::uint32_t grid_height_ = 0;
    std::uint32_t room_ = 0;      // rows the buffer holds
    std::uint32_t first_ = 0;
    std::uint32_t rows_ = 0;      // rows loaded
    std::unique_ptr<std::uint8_t, free_deleter> buffer_;
    sample_image image_;
};
