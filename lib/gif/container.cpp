// SPDX-License-Identifier: MIT
// The GIF container as gd 2.3.3 walks it: the first image descriptor
// after any extensions and stray bytes, for both decoders.
#include "gif/decode.h"

#include "bytes.h"
#include "gif/gd_input.h"

#include <cstring>

std::optional<gif_frame> find_gif_frame(std::span<const std::uint8_t> file) {
    gd_input in(file, 0);
    std::uint8_t head[gif_screen_bytes];
    if (!in.read(head, gif_signature_bytes)) return std::nullopt;
    if (std::memcmp(head, gif87a, gif_signature_bytes) != 0 && std::memcmp(head, gif89a, gif_signature_bytes) != 0)
        return std::nullopt;
    if (!in.read(head + gif_signature_bytes, gif_screen_bytes - gif_signature_bytes)) return std::nullopt;
    const unsigned screen_width = load_le16(head + 6);
    const unsigned screen_height = load_le16(head + 8);
    const std::uint8_t screen_flags = head[10];
    if ((screen_flags & gif_colour_table) && !in.skip(gif_table_bytes(screen_flags))) return std::nullopt;
    for (;;) {
        std::uint8_t c;
        if (!in.read(&c, 1)) return std::nullopt;
        // The trailer before any image: no picture.
        if (c == gif_trailer) return std::nullopt;
        if (c == gif_extension) {
            std::uint8_t label;
            if (!in.read(&label, 1)) return std::nullopt;
            // gd reads a graphic control extension's first block apart,
            // so after an empty one it reads one more chain.
            if (label == gif_graphic_control) {
                std::uint8_t block[gif_max_block + 1];
                in.data_block(block);
            }
            in.skip_blocks();
            continue;
        }
        // Any other byte is skipped.
        if (c != gif_image_separator) continue;
        std::uint8_t d[gif_image_descriptor_bytes];
        if (!in.read(d, gif_image_descriptor_bytes)) return std::nullopt;
        gif_frame f;
        const unsigned left = load_le16(d), top = load_le16(d + 2);
        f.width = load_le16(d + 4);
        f.height = load_le16(d + 6);
        const std::uint8_t flags = d[8];
        // Frames off the screen and empty ones give no picture.
        if (left + f.width > screen_width || top + f.height > screen_height) return std::nullopt;
        if (f.width == 0 || f.height == 0) return std::nullopt;
        f.flags_at = in.at() - 1;
        f.interlaced = (flags & gif_interlaced) != 0;
        if ((flags & gif_colour_table) && !in.skip(gif_table_bytes(flags))) return std::nullopt;
        f.code_size_at = in.at();
        if (f.code_size_at >= file.size() || file[f.code_size_at] > gif_max_code_bits) return std::nullopt;
        return f;
    }
}

std::uint32_t gif_interlaced_row(std::uint64_t k, std::uint32_t height) {
    // Pass 1: rows 0, 8, ...; pass 2: 4, 12, ...; pass 3: 2, 6, ...; pass 4: 1, 3, ...
    const std::uint64_t h = height;
    const std::uint64_t p1 = (h + 7) / 8, p2 = (h + 3) / 8, p3 = (h + 1) / 4;
    if (k < p1) return static_cast<std::uint32_t>(8 * k);
    k -= p1;
    if (k < p2) return static_cast<std::uint32_t>(8 * k + 4);
    k -= p2;
    if (k < p3) return static_cast<std::uint32_t>(4 * k + 2);
    k -= p3;
    return static_cast<std::uint32_t>(2 * k + 1);
}
