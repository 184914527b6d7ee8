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
