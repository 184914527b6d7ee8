// SPDX-License-Identifier: MIT
// gd's way of reading a buffer, shared by the container walk and the
// careful decoder, which must both see the file exactly as gd sees it.
#pragma once

#include "gif/format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// A short read copies what is left.
class gd_input {
public:
    gd_input(std::span<const std::uint8_t> file, std::size_t at) : file_(file), at_(at) {}

    std::size_t get(std::uint8_t* to, std::size_t n) {
        const std::size_t got = std::min(n, file_.size() - at_);
        if (got > 0) std::memcpy(to, file_.data() + at_, got);
        at_ += got;
        return got;
    }
    bool read(std::uint8_t* to, std::size_t n) { return get(to, n) == n; }
    bool skip(std::size_t n) {
        if (file_.size() - at_ < n) {
            at_ = file_.size();
            return false;
        }
        at_ += n;
        return true;
    }
    std::size_t at() const { return at_; }

    // A data sub-block into `to`: its length, or -1 when the file ends
    // first (what it held of the block is copied all the same, and
    // `copied` says how much).
    int data_block(std::uint8_t* to, std::size_t* copied = nullptr) {
        if (copied) *copied = 0;
        std::uint8_t count;
        if (!read(&count, 1)) return -1;
        zero_block = count == 0;
        const std::size_t got = get(to, count);
        if (copied) *copied = got;
        return got == count ? count : -1;
    }
    // Skips sub-blocks until an empty one (0) or the file's end (-1).
    int skip_blocks() {
        std::uint8_t scratch[gif_max_block + 1];
        int count;
        while ((count = data_block(scratch)) > 0) {
        }
        return count;
    }

    // Whether the last length read was 0.
    bool zero_block = false;

private:
    std::span<const std::uint8_t> file_;
    std::size_t at_;
};
