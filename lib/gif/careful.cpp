// SPDX-License-Identifier: MIT
// The careful LZW decoder: what gd 2.3.3 (with Debian's 2026 security
// update) makes of any code stream, step for step. gd reads a 280-byte
// window of sub-blocks with two bytes carried over, so codes that span
// three sub-blocks take stale bits; it takes the first code after a clear
// code whatever it is; an end code ends the image wherever it comes. The
// fast decoder (decode.cpp) takes the files where none of that can show.
#include "gif/decode.h"

#include "gif/gd_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t window = 280;

// gd's LZW decoder, with a note of every place where its result rests on
// memory that the release before the update never set.
class careful_lzw {
public:
    careful_lzw(std::span<const std::uint8_t> file, std::size_t data_at, unsigned min_code_size)
        : in_(file, data_at), set_size_(min_code_size), clear_(1u << min_code_size) {
        for (unsigned i = 0; i < clear_; ++i) table_suffix_[i] = static_cast<int>(i);
        size_ = set_size_ + 1;
        max_size_ = 2 * clear_;
        next_free_ = clear_ + 2;
    }

    // The next index, or a negative value at the stream's end.
    int next() {
        if (fresh_) {
            fresh_ = false;
            do first_ = old_ = code();
            while (first_ == static_cast<int>(clear_));
            return first_;
        }
        if (sp_ > 0) return stack_[--sp_];
        int c;
        while ((c = code()) >= 0) {
            const auto code_read = static_cast<unsigned>(c);
            if (code_read == clear_) return after_clear_code();
            if (code_read == clear_ + 1) return at_end_code();
            if (!push_string(code_read)) return -1;
            old_ = c;
            if (sp_ > 0) return stack_[--sp_];
        }
        return c;
    }

    // Whether the release of gd before the update could have read this
    // stream otherwise (it read bits and table entries it never set).
    bool depends_on_update = false;

private:
    // The table as it starts, and the literal that follows.
    int after_clear_code() {
        reset_table();
        size_ = set_size_ + 1;
        max_size_ = 2 * clear_;
        next_free_ = clear_ + 2;
        sp_ = 0;
        first_ = old_ = code();
        return first_;
    }

    int at_end_code() {
        // The release before the update read on past it when the blocks
        // after it ended cleanly.
        if (in_.zero_block) return -2;
        if (in_.skip_blocks() == 0) depends_on_update = true;
        return -2;
    }

    // The string of code_read onto the stack, last index first, and the
    // table's next entry; false on a chain no table can hold.
    bool push_string(unsigned code_read) {
        unsigned walk = code_read;
        if (walk >= next_free_) {
            stack_[sp_++] = first_;
            walk = static_cast<unsigned>(old_);
        }
        while (walk >= clear_) {
            // A chain longer than the stack is a loop in a damaged table.
            if (sp_ == stack_.size() || walk >= gif_max_codes) return false;
            if (!set_[walk]) depends_on_update = true;
            stack_[sp_++] = table_suffix_[walk];
            walk = table_prefix_[walk];
        }
        first_ = table_suffix_[walk];
        stack_[sp_++] = first_;
        if (next_free_ < gif_max_codes) {
            table_prefix_[next_free_] = old_;
            table_suffix_[next_free_] = first_;
            set_[next_free_] = true;
            ++next_free_;
            if (next_free_ >= max_size_ && max_size_ < gif_max_codes) {
                max_size_ *= 2;
                ++size_;
            }
        }
        return true;
    }

    // Entries past the literals hold 0 until a code defines them; those
    // defined since the last clear code go back to 0. The literals never
    // change.
    void reset_table() {
        for (unsigned i = clear_ + 2; i < next_free_; ++i) {
            table_prefix_[i] = 0;
            table_suffix_[i] = 0;
            set_[i] = false;
        }
    }

    // The next code of `size_` bits, or -1 once the sub-blocks have ended.
    int code() {
        const int size = static_cast<int>(size_);
        if (bit_ + size >= last_bit_) {
            if (done_) return -1;
            buf_[0] = buf_[last_byte_ - 2];
            buf_[1] = buf_[last_byte_ - 1];
            stored_[0] = stored_[last_byte_ - 2];
            stored_[1] = stored_[last_byte_ - 1];
            std::size_t copied;
            const int count = in_.data_block(buf_.data() + 2, &copied);
            for (std::size_t i = 0; i < copied; ++i) stored_[2 + i] = true;
            if (count <= 0) done_ = true;
            last_byte_ = 2 + count;
            bit_ = bit_ - last_bit_ + 16;
            last_bit_ = (2 + count) * 8;
        }
        int ret = -1;
        if (bit_ + size - 1 < static_cast<int>(window * 8)) {
            for (int b = bit_ / 8; b <= (bit_ + size - 1) / 8; ++b)
                if (!stored_[static_cast<std::size_t>(b)]) depends_on_update = true;
            std::uint32_t word;
            std::memcpy(&word, buf_.data() + bit_ / 8, 4);
            ret = static_cast<int>((word >> (bit_ % 8)) & ((1u << size) - 1));
        }
        bit_ += size;
        return ret;
    }

    gd_input in_;
    const unsigned set_size_;
    const unsigned clear_;
    unsigned size_ = 0;
    unsigned max_size_ = 0;
    unsigned next_free_ = 0;
    bool fresh_ = true;
    int first_ = 0;
    int old_ = 0;
    std::array<int, gif_max_codes> table_prefix_{};
    std::array<int, gif_max_codes> table_suffix_{};
    std::array<bool, gif_max_codes> set_{};
    // Only read where pushed.
    std::array<int, 2 * gif_max_codes> stack_;
    std::size_t sp_ = 0;

    // The window gd reads codes from, four bytes of slack for the loads,
    // and which of its bytes a block has filled since the image began.
    std::array<std::uint8_t, window + 4> buf_{};
    std::array<bool, window + 4> stored_{};
    int bit_ = 0;
    int last_bit_ = 0;
    int last_byte_ = 2;
    bool done_ = false;
};

// Runs gd's pixel loop, handing each index to put(x, y, index) in
// stream order (rows in interlaced order when the image is interlaced).
template <typename Put>
gif_careful_result run_careful(std::span<const std::uint8_t> file, const gif_frame& frame, std::uint64_t limit,
                               Put put) {
    careful_lzw lzw(file, frame.code_size_at + 1, file[frame.code_size_at]);
    gif_careful_result r;
    const std::uint64_t total = std::min<std::uint64_t>(limit, std::uint64_t{frame.width} * frame.height);
    std::uint32_t x = 0;
    std::uint64_t row = 0;
    std::uint32_t y = 0;
    int v;
    while (r.pixels < total && (v = lzw.next()) >= 0) {
        // Indices past the palette's 256 read as 0.
        put(x, y, v < 256 ? static_cast<std::uint8_t>(v) : std::uint8_t{0});
        ++r.pixels;
        if (++x == frame.width) {
            x = 0;
            if (++row < frame.height)
                y = frame.interlaced ? gif_interlaced_row(row, frame.height) : static_cast<std::uint32_t>(row);
        }
    }
    r.depends_on_update = lzw.depends_on_update;
    return r;
}

}  // namespace

gif_careful_result probe_gif_careful(std::span<const std::uint8_t> file, const gif_frame& frame,
                                     std::uint64_t limit) {
    return run_careful(file, frame, limit, [](std::uint32_t, std::uint32_t, std::uint8_t) {});
}

gif_careful_result decode_gif_careful_indices(std::span<const std::uint8_t> file, const gif_frame& frame,
                                              std::uint8_t* pixels) {
    return run_careful(file, frame, UINT64_MAX, [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
        pixels[x + std::size_t{y} * frame.width] = v;
    });
}

gif_careful_result decode_gif_careful_values(std::span<const std::uint8_t> file, const gif_frame& frame,
                                             const float* table, float* cells) {
    return run_careful(file, frame, UINT64_MAX, [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
        cells[x + std::size_t{y} * frame.width] = table[v];
    });
}

gif_careful_result decode_gif_careful_rows(std::span<const std::uint8_t> file, const gif_frame& frame,
                                           const gif_row_sink& row) {
    std::vector<std::uint8_t> line(frame.width);
    std::uint32_t last_y = 0;
    const gif_careful_result r =
        run_careful(file, frame, UINT64_MAX, [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
            line[x] = v;
            last_y = y;
            if (x + 1 == frame.width) row(y, line.data(), frame.width);
        });
    if (const auto rest = static_cast<std::uint32_t>(r.pixels % frame.width)) row(last_y, line.data(), rest);
    return r;
}
