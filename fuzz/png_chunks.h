// SPDX-License-Identifier: MIT
// PNG chunks for the targets that build PNG files from their input.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <string>

inline void put_be32(std::string& f, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(v >> s));
}

// A chunk: its length, type, data and CRC.
inline void put_chunk(std::string& f, const char* type, const std::string& data) {
    put_be32(f, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    f += body;
    put_be32(f, libdeflate_crc32(0, body.data(), body.size()));
}

// A whole PNG of `rows` (filter bytes included), deflated at level 1; the
// palette's chunk, when given, before the image data.
inline std::string png_file(std::uint32_t w, std::uint32_t h, unsigned depth, unsigned colour, bool interlaced,
                            const std::string& rows, const std::string& palette = "") {
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::string z(libdeflate_zlib_compress_bound(c, rows.size()), '\0');
    z.resize(libdeflate_zlib_compress(c, rows.data(), rows.size(), z.data(), z.size()));
    libdeflate_free_compressor(c);
    std::string f = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlaced)};
    put_chunk(f, "IHDR", ihdr);
    if (!palette.empty()) put_chunk(f, "PLTE", palette);
    put_chunk(f, "IDAT", z);
    put_chunk(f, "IEND", "");
    return f;
}
