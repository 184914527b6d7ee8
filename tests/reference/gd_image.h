// SPDX-License-Identifier: MIT
// Palette images through gd, shared by the GIF and POT formats: the
// heightfield palette, in-memory GIF decoding and checked GIF output.
#pragma once

#include <gd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct gd_image_deleter {
    void operator()(gdImage* im) const { gdImageDestroy(im); }
};
using gd_image = std::unique_ptr<gdImage, gd_image_deleter>;

// A width x height palette image holding the heightfield palette
// (heightfield_colour) in indices 0 to 255. Null when gd cannot hold the
// image.
gd_image make_heightfield_image(int width, int height);

// Encodes the image as GIF straight into `name`, or into `memory` when it
// is given. `kind` names the format in the open-failure message. Throws
// fatal_error when the file cannot be opened or written.
void write_gif_image(gdImage* im, const std::string& name, const char* kind,
                     std::vector<std::uint8_t>* memory = nullptr);

// Decodes a GIF held in memory into a palette image. Null when gd cannot
// decode it.
gd_image decode_gif_image(std::span<const std::uint8_t> file);
