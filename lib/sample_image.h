// SPDX-License-Identifier: MIT
// A file of integer samples as its samples: what a reader gives the sample
// path instead of a float grid (samples.h), with the reader's own rule for
// the height of each sample.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// How cell (x, y)'s sample is stored from `data` on: one byte, two most
// significant first, the second and third of three bytes (low, then
// high), rows of the high bytes followed by the low ones, or two least
// significant first.
enum class sample_layout { bytes, words, pixels24, halves, le_words };

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// The reader's heights of samples[0, count), with the reader's scale where
// its rule has one (PGM's maxval).
using sample_rule = void (*)(const unsigned* samples, std::size_t count, float* heights, double maxval);

struct sample_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    sample_layout layout = sample_layout::bytes;
    const std::uint8_t* data = nullptr;
    sample_rule value_rule = nullptr;
    double maxval = 0.0;
    // What `data` points into: the mapped file or a block of decoded samples.
    std::unique_ptr<input_file> file;
    std::unique_ptr<std::uint8_t, free_deleter> decoded;

    std::uint64_t cells() const { return std::uint64_t{width} * height; }
    unsigned sample(std::uint32_t x, std::uint32_t y) const;
    float value(unsigned sample) const {
        float v = 0.0f;
        value_rule(&sample, 1, &v, maxval);
        return v;
    }
    void values(const unsigned* samples, std::size_t count, float* heights) const {
        value_rule(samples, count, heights, maxval);
    }
};
