// SPDX-License-Identifier: MIT
// gd, the reference that our GIF and POT codec is proven against: gd's own
// encoder writing the heightfield palette image, and gd's decoder reading
// any file, each ending in the library's own checks, grids and messages.
// Linked into the tests, the fuzz targets and the benchmark, never into
// the library or the programs.
#pragma once

#include "gif/decode.h"
#include "heightfield_internal.h"
#include "gif.h"
#include "pot.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The GIF and POT writers through gd's encoder: the library's checks and
// messages, gd's bytes.
int write_gif_with_gd(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);
int write_pot_with_gd(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory);

// gd's picture of the file; nullopt where gd gives none. Interlaced
// images 2 to 4 rows high, whose rows after the first gd loses, are gd's
// reading of the same stream in stream order, put in place by the
// interlacing passes.
std::optional<gif_picture> open_gif_picture_with_gd(std::span<const std::uint8_t> file);

// parse_gif and parse_pot with gd's pictures.
height_grid parse_gif_with_gd(std::span<const std::uint8_t> file, const std::string& name,
                              const read_options& opt = {});
height_grid parse_pot_with_gd(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt);

// Whether the gd linked is a reference for the file: gd with Debian's
// 2026 security update of its GIF reader is for every file; the release
// before it read memory it never set for some streams (the careful
// decoder's depends_on_update says which), and is a reference only for
// the others.
bool gd_is_reference_for(std::span<const std::uint8_t> file);
