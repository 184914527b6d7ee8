// SPDX-License-Identifier: MIT
// gd's own cost for the GIF and POT work of one image, timed inside one
// process with the file already in memory:
//   write: gdImageCreate + 256 palette entries + filling the pixel rows
//          + gdImageGifPtr
//   read:  gdImageCreateFromGifPtr
// Prints the seconds taken. Loading the input is not timed.
#include "gif.h"
#include "pot.h"

#include <gd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> load(const char* name) {
    std::vector<unsigned char> data;
    std::FILE* f = std::fopen(name, "rb");
    if (!f) std::exit(1);
    unsigned char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

// The raster of a P5 file as bench_make_input writes it.
const unsigned char* p5_raster(const std::vector<unsigned char>& file, int& w, int& h) {
    int maxval = 0, used = 0;
    if (std::sscanf(reinterpret_cast<const char*>(file.data()), "P5 %d %d %d%n", &w, &h, &maxval, &used) != 3)
        std::exit(1);
    return file.data() + used + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bench_gd_cost gif-write|pot-write|read IN OUT\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const std::vector<unsigned char> file = load(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    void* out = nullptr;
    int size = 0;
    if (mode == "read") {
        gdImagePtr im = gdImageCreateFromGifPtr(static_cast<int>(file.size()), const_cast<unsigned char*>(file.data()));
        if (!im) return 1;
        size = gdImageSX(im);
        gdImageDestroy(im);
    } else {
        int w = 0, h = 0;
        const unsigned char* raster = p5_raster(file, w, h);
        const bool pot = mode == "pot-write";
        gdImagePtr im = gdImageCreate(pot ? 2 * w : w, h);
        if (!im) return 1;
        for (unsigned i = 0; i < 256; ++i) {
            const gif_colour c = heightfield_colour(i);
            gdImageColorAllocate(im, c.red, c.green, c.blue);
        }
        const float* height_of = gif_heights();
        for (int y = 0; y < h; ++y) {
            const unsigned char* src = raster + static_cast<std::size_t>(y) * w;
            unsigned char* row = im->pixels[y];
            // The indices our writers store for a P5 sample b read as
            // float(b / 255): the same image, so the same LZW work.
            for (int x = 0; x < w; ++x) {
                const float v = height_of[src[x]];
                if (pot) {
                    const pot_indices p = pot_indices_of(v);
                    row[x] = p.high;
                    row[w + x] = p.low;
                } else {
                    row[x] = gif_index_of(v);
                }
            }
        }
        out = gdImageGifPtr(im, &size);
        gdImageDestroy(im);
        if (!out) return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out) {
        std::FILE* f = std::fopen(argv[3], "wb");
        if (!f || std::fwrite(out, 1, static_cast<std::size_t>(size), f) != static_cast<std::size_t>(size)) return 1;
        std::fclose(f);
        gdFree(out);
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
