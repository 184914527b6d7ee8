// SPDX-License-Identifier: MIT
// Runs one command and prints its wall time and its own peak RSS on
// stderr: "<seconds> <KiB> <exit code>".
//
//   bench_launch STDIN STDOUT PROGRAM ARGS...   ("-": /dev/null for stdin,
//                                                this stdout for stdout)
//
// A child forked from the Python driver reports the driver's resident
// pages as its peak (the kernel keeps the peak of the image that exec
// replaced), about 16 MiB for any command. Forked from this small static
// program, the child's peak is its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_launch STDIN STDOUT PROGRAM ARGS...\n");
        return 2;
    }
    const char* in = argv[1];
    const char* out = argv[2];
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        const int i = open(std::strcmp(in, "-") == 0 ? "/dev/null" : in, O_RDONLY);
        const int e = open("/dev/null", O_WRONLY);
        if (i < 0 || e < 0 || dup2(i, 0) < 0 || dup2(e, 2) < 0) _exit(126);
        if (std::strcmp(out, "-") != 0) {
            const int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || dup2(o, 1) < 0) _exit(126);
        }
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    const double wall = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "%.9f %ld %d\n", wall, usage.ru_maxrss, code);
    return 0;
}
