// SPDX-License-Identifier: MIT
// Our GIF encoder: for a palette image of 256 colours it writes, byte for
// byte, the file that gd 2.3's gdImageGifCtx writes (GIF87a, 256-colour
// global table, one image, LZW of minimum code size 8, the table cleared
// when it is full, packets of 254 bytes), gd's quirks included (see the
// .cpp). The image never exists whole: its caller makes rows of indices a
// block at a time, and while one block is compressed into codes, other
// threads fill the next and pack the codes of the one before.
#pragma once

#include "bytes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The global colour table that the file holds.
struct gif_colour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};
using gif_palette = std::array<gif_colour, 256>;

// fill(y0, y1, out) writes the colour indices of image rows [y0, y1) at
// out, width bytes a row. It is called from several threads at once for
// different rows and must not throw.
using gif_row_filler = std::function<void(std::uint32_t y0, std::uint32_t y1, std::uint8_t* out)>;

class gif_lzw_compressor;
class gif_code_packer;

// The encoder's working memory, allocated before anything is written so
// that a caller can refuse an image before it creates the file.
class gif_encoder {
public:
    // width and height are 1 to 65535. Throws std::bad_alloc.
    gif_encoder(std::uint32_t width, std::uint32_t height);
    ~gif_encoder();
    gif_encoder(const gif_encoder&) = delete;
    gif_encoder& operator=(const gif_encoder&) = delete;

    // The whole file into `out`, which keeps any failure to write; once
    // only.
    void write(output_file& out, const gif_palette& palette, const gif_row_filler& fill);

private:
    // A block's codes on their way from the compressor to the packer.
    struct code_block {
        std::unique_ptr<std::uint16_t[]> codes;
        std::size_t count = 0;
    };

    // The screen descriptor, the palette and the image descriptor up to
    // the minimum code size.
    void write_header(output_file& out, const gif_palette& palette) const;
    // The rows of indices to codes and packets, on this thread alone or
    // with helpers filling and packing around it.
    void compress_serial(const gif_row_filler& fill);
    void compress_pipelined(const gif_row_filler& fill);
    // Block b's rows of indices into codes, and codes into packets.
    void compress_block(gif_lzw_compressor& compressor, const std::uint8_t* rows, std::uint32_t b,
                        code_block& into) const;
    static void pack_block(gif_code_packer& packer, const code_block& from);
    // Share k of m of block b's rows into its buffer.
    void fill_share(const gif_row_filler& fill, std::uint32_t b, std::size_t k, std::size_t m);
    std::uint32_t block_count() const { return (height_ + rows_per_block_ - 1) / rows_per_block_; }
    // Block b is rows [b x rows_per_block_, b x rows_per_block_ + rows_in_block(b)).
    std::uint32_t rows_in_block(std::uint32_t b) const { return std::min(height_ - b * rows_per_block_, rows_per_block_); }

    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t rows_per_block_;
    // Codes from indices, and packets from codes: in the pipeline each is
    // used by one thread, the packer's input handed over in a code_block.
    std::unique_ptr<gif_lzw_compressor> compressor_;
    std::unique_ptr<gif_code_packer> packer_;
    // Two blocks of rows of indices and of their codes: one block
    // compressed while the other is filled, one block's codes found while
    // the other's are packed.
    std::unique_ptr<std::uint8_t[]> rows_[2];
    code_block codes_[2];
};
