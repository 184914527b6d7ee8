// SPDX-License-Identifier: MIT
// Can the pieces of a GIF code stream between clear codes be found apart?
// gd clears its table after 3838 new strings, so a piece ends where the
// parse from its start has given out 3839 codes, and the next one starts
// there: only the first piece's start is known without parsing. A thread
// that parsed from a guessed start would be useful only if its pieces
// soon started where the true ones do. This parses the image of a P5
// file (GIF indices, or the POT image with "pot") from 0, then from
// starts at 10, 30, 50 and 70% of it (and 1, 17 and 1000 pixels on), and
// reports after how many pieces, if any within a tenth of the image, a
// guessed chain meets the true one.
//
//   bench_lzw_sync IN.pgm [pot]
//
// The parse is plain LZW with gd's clear rule; gd's rare lost string
// (lib/gif/encode.cpp) moves no piece boundary enough to matter here.
#include "gif.h"
#include "pot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

namespace {

std::vector<std::uint8_t> image_of(const char* name, bool pot) {
    std::FILE* f = std::fopen(name, "rb");
    int w = 0, h = 0, maxval = 0;
    if (!f || std::fscanf(f, "P5 %d %d %d", &w, &h, &maxval) != 3) return {};
    std::fgetc(f);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(w) * h);
    const std::size_t got = std::fread(raw.data(), 1, raw.size(), f);
    std::fclose(f);
    if (got != raw.size()) return {};
    // The indices the writers store for a sample b read as a height.
    const float* height = gif_heights();
    if (!pot) {
        for (auto& b : raw) b = gif_index_of(height[b]);
        return raw;
    }
    std::vector<std::uint8_t> image(raw.size() * 2);
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
            const pot_indices s = pot_indices_of(height[raw[y * w + x]]);
            image[y * 2 * w + x] = s.high;
            image[y * 2 * w + w + x] = s.low;
        }
    }
    return image;
}

// Where the pieces start, parsing from `start` up to `end`.
std::vector<std::size_t> piece_starts(const std::vector<std::uint8_t>& d, std::size_t start, std::size_t end) {
    std::vector<std::uint16_t> child(std::size_t{gif_max_codes} << 8);
    std::vector<std::size_t> starts{start};
    std::vector<std::size_t> added;
    std::uint32_t prefix = d[start];
    std::uint32_t next = 258;
    for (std::size_t p = start + 1; p < end; ++p) {
        const std::uint32_t c = d[p];
        const std::size_t slot = std::size_t{c} << gif_max_code_bits | prefix;
        if (child[slot] != 0) {
            prefix = child[slot];
            continue;
        }
        if (next < gif_max_codes) {
            child[slot] = static_cast<std::uint16_t>(next++);
            added.push_back(slot);
        } else {
            for (const std::size_t s : added) child[s] = 0;
            added.clear();
            next = 258;
            starts.push_back(p);
        }
        prefix = c;
    }
    return starts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_lzw_sync IN.pgm [pot]\n", stderr);
        return 2;
    }
    const std::vector<std::uint8_t> d = image_of(argv[1], argc > 2);
    if (d.empty()) return 1;
    const std::vector<std::size_t> truth = piece_starts(d, 0, d.size());
    const std::set<std::size_t> true_starts(truth.begin(), truth.end());
    std::printf("%zu pixels, %zu pieces, %.0f pixels a piece\n", d.size(), truth.size(),
                static_cast<double>(d.size()) / static_cast<double>(truth.size()));
    int met = 0, tried = 0;
    for (const double at : {0.1, 0.3, 0.5, 0.7}) {
        for (const std::size_t on : {0, 1, 17, 1000}) {
            const std::size_t s = static_cast<std::size_t>(static_cast<double>(d.size()) * at) + on;
            const std::vector<std::size_t> guess = piece_starts(d, s, std::min(d.size(), s + d.size() / 10));
            std::size_t k = 0;
            while (k < guess.size() && !true_starts.count(guess[k])) ++k;
            ++tried;
            if (k < guess.size()) {
                ++met;
                std::printf("from %zu: meets the true pieces after %zu pieces (%zu pixels)\n", s, k, guess[k] - s);
            } else {
                std::printf("from %zu: does not meet them in %zu pieces\n", s, guess.size());
            }
        }
    }
    std::printf("%d of %d guessed starts met the true pieces\n", met, tried);
}
