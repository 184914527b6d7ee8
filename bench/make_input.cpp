// SPDX-License-Identifier: MIT
// Writes an N x N (or W x H) P5 terrain: smooth hills with a little
// noise, so that GIF's LZW meets the kind of data heightfields hold
// rather than a constant or a ramp. With -16 first, 16-bit samples, the
// noise at their scale, for the 16-bit formats' deflate.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    const bool deep = argc > 1 && std::string_view(argv[1]) == "-16";
    if (deep) {
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) {
        std::fputs("usage: bench_make_input [-16] N out.pgm | bench_make_input [-16] W H out.pgm\n", stderr);
        return 2;
    }
    const long n = std::strtol(argv[1], nullptr, 10);
    const long rows = argc == 4 ? std::strtol(argv[2], nullptr, 10) : n;
    if (n <= 0 || n > 65535 || rows <= 0 || rows > 65535) return 2;
    std::FILE* f = std::fopen(argv[argc - 1], "wb");
    if (!f) return 1;
    std::fprintf(f, "P5\n%ld %ld\n%d\n", n, rows, deep ? 65535 : 255);
    std::vector<unsigned char> row(static_cast<std::size_t>(n) * (deep ? 2 : 1));
    std::uint32_t seed = 12345;
    for (long y = 0; y < rows; ++y) {
        for (long x = 0; x < n; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double u = static_cast<double>(x) / n, v = static_cast<double>(y) / rows;
            const double h = 0.5 + 0.25 * std::sin(6.3 * u + 1.0) * std::cos(4.1 * v) +
                             0.15 * std::sin(23.0 * u * v + 2.0 * v) + 0.02 * ((seed >> 24) / 255.0 - 0.5);
            const double top = deep ? 65535.0 : 255.0;
            const long b = std::lround(h * top);
            const auto s = static_cast<unsigned>(b < 0 ? 0 : b > top ? top : b);
            if (deep) {
                row[2 * static_cast<std::size_t>(x)] = static_cast<unsigned char>(s >> 8);
                row[2 * static_cast<std::size_t>(x) + 1] = static_cast<unsigned char>(s);
            } else {
                row[static_cast<std::size_t>(x)] = static_cast<unsigned char>(s);
            }
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
