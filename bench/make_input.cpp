// SPDX-License-Identifier: MIT
// Writes an N x N (or W x H) P5 terrain: smooth hills with a little
// noise, so that GIF's LZW meets the kind of data heightfields hold
// rather than a constant or a ramp.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: bench_make_input N out.pgm | bench_make_input W H out.pgm\n", stderr);
        return 2;
    }
    const long n = std::strtol(argv[1], nullptr, 10);
    const long rows = argc == 4 ? std::strtol(argv[2], nullptr, 10) : n;
    if (n <= 0 || n > 65535 || rows <= 0 || rows > 65535) return 2;
    std::FILE* f = std::fopen(argv[argc - 1], "wb");
    if (!f) return 1;
    std::fprintf(f, "P5\n%ld %ld\n255\n", n, rows);
    std::vector<unsigned char> row(static_cast<std::size_t>(n));
    std::uint32_t seed = 12345;
    for (long y = 0; y < rows; ++y) {
        for (long x = 0; x < n; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double u = static_cast<double>(x) / n, v = static_cast<double>(y) / rows;
            const double h = 0.5 + 0.25 * std::sin(6.3 * u + 1.0) * std::cos(4.1 * v) +
                             0.15 * std::sin(23.0 * u * v + 2.0 * v) + 0.02 * ((seed >> 24) / 255.0 - 0.5);
            const long b = std::lround(h * 255.0);
            row[static_cast<std::size_t>(x)] = static_cast<unsigned char>(b < 0 ? 0 : b > 255 ? 255 : b);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
