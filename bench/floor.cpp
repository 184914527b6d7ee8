// SPDX-License-Identifier: MIT
// The floor of an operation: read every input file with read() in 1 MiB
// blocks, then write the output's byte count with write() in 1 MiB
// blocks. No parsing, no conversion: what the machine costs to move the
// same bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: bench_floor OUT OUTBYTES [IN...]\n", stderr);
        return 2;
    }
    constexpr std::size_t block = std::size_t{1} << 20;
    std::vector<char> buf(block, 'x');
    for (int i = 3; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0) return 1;
        for (;;) {
            const ssize_t n = read(fd, buf.data(), block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return 1;
            if (n == 0) break;
        }
        close(fd);
    }
    unsigned long long left = std::strtoull(argv[2], nullptr, 10);
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return 1;
    while (left > 0) {
        const std::size_t n = left < block ? static_cast<std::size_t>(left) : block;
        const ssize_t w = write(out, buf.data(), n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 1;
        left -= static_cast<unsigned long long>(w);
    }
    return close(out) == 0 ? 0 : 1;
}
