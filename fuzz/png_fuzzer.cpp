// SPDX-License-Identifier: MIT
// Our PNG reader against libpng: for any bytes, the same sides and
// samples (and the grid those samples rounded up), or a refusal by both.
// The one difference on purpose: image data that hold more than the image
// are refused here, where libpng reads the rows and warns. Any other
// difference aborts.
//
// Each input is tried twice: as the file, and as the rows of a well-formed
// file around them, so that mutations reach the filters, the packing and
// the passes: byte 0 picks the colour type and depth (of the 15), byte 1
// the width and byte 2 the height (1 to 64 each), byte 3 interlacing (bit
// 0) and whether the rows are cut or padded to the size the image needs
// (bit 1); the rest are the rows, filter bytes included, deflated.
#include "fuzz_support.h"
#include "png_chunks.h"
#include "png_codec.h"
#include "png_reference.h"
#include "quotient_up.h"


#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct outcome {
    bool read = false;
    std::string error;
    png_samples samples;
};

outcome ours(fuzz_input file) {
    outcome o;
    try {
        o.samples = read_png_samples(file, "fuzz.png");
        o.read = true;
        // The float path reads the same samples, each rounded up.
        const height_grid grid = parse_png(file, "fuzz.png");
        check_grid(grid);
        for (std::size_t i = 0; i < o.samples.samples.size(); ++i)
            if (grid.values[i] != quotient_up(o.samples.samples[i], o.samples.full_scale)) std::abort();
    } catch (const fatal_error& e) {
        if (*e.what() == '\0') std::abort();
        o.error = e.what();
    }
    return o;
}

// Claims past this many cells are ours alone: libpng would allocate its
// image before reading a row. Far larger ones are the hostile tests'.
constexpr std::uint64_t max_reference_cells = std::uint64_t{1} << 20;
constexpr std::uint64_t max_cells = std::uint64_t{1} << 24;

std::uint64_t claimed_cells(fuzz_input file) {
    if (file.size() < 24 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) return 0;
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
               file[at + 3];
    };
    return std::uint64_t{be32(16)} * be32(20);
}

void compare(fuzz_input file) {
    const std::uint64_t cells = claimed_cells(file);
    if (cells > max_cells) return;
    const outcome mine = ours(file);
    if (cells > max_reference_cells) return;
    const libpng_result ref = read_png_with_libpng(file);
    if (mine.read && ref.read) {
        if (mine.samples.width == ref.width && mine.samples.height == ref.height &&
            mine.samples.full_scale == ref.full_scale && mine.samples.samples == ref.samples)
            return;
        std::fprintf(stderr, "ours %ux%u /%u, libpng %ux%u /%u: samples differ\n", mine.samples.width,
                     mine.samples.height, mine.samples.full_scale, ref.width, ref.height, ref.full_scale);
        std::abort();
    }
    if (!mine.read && !ref.read) return;
    if (!mine.read && ref.read && mine.error.find("hold more than the image") != std::string::npos) return;
    std::fprintf(stderr, "ours: %s; libpng: %s%s\n", mine.read ? "read" : mine.error.c_str(),
                 ref.read ? "read" : ref.error.c_str(), ref.warnings.empty() ? "" : (" warned " + ref.warnings[0]).c_str());
    std::abort();
}

std::string wrap_rows(fuzz_input in) {
    static constexpr std::uint8_t types[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {3, 1}, {3, 2}, {3, 4},
                                                  {3, 8}, {4, 8}, {4, 16}, {2, 8}, {2, 16}, {6, 8}, {6, 16}};
    const auto& t = types[in[0] % 15];
    const std::uint32_t w = 1 + in[1] % 64, h = 1 + in[2] % 64;
    const bool interlaced = in[3] & 1;
    std::string rows(reinterpret_cast<const char*>(in.data()) + 4, in.size() - 4);
    if (in[3] & 2) {
        // The size the image needs.
        const unsigned channels = t[0] == 2 ? 3 : t[0] == 4 ? 2 : t[0] == 6 ? 4 : 1;
        const auto row = [&](std::uint32_t pw) { return 1 + (std::size_t{pw} * channels * t[1] + 7) / 8; };
        std::size_t need = 0;
        if (!interlaced) {
            need = h * row(w);
        } else {
            static constexpr std::uint32_t p[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
            for (const auto& q : p) {
                const std::uint32_t pw = w > q[0] ? (w - q[0] + q[2] - 1) / q[2] : 0;
                const std::uint32_t ph = h > q[1] ? (h - q[1] + q[3] - 1) / q[3] : 0;
                if (pw > 0) need += ph * row(pw);
            }
        }
        rows.resize(need, '\0');
    }
    return png_file(w, h, t[1], t[0], interlaced, rows, t[0] == 3 ? std::string(3u << t[1], '\x55') : std::string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_input file(data, size);
    if (size >= 4) {
        const std::string wrapped = wrap_rows(file);
        compare({reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size()});
    }
    compare(file);
    return 0;
}
