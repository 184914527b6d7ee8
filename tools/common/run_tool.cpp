// SPDX-License-Identifier: MIT
#include "run_tool.h"

#include "heightfield_internal.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

// Turns a returned status, a fatal_error or a bad_alloc into one exit status, then flushes
// standard output to learn whether that status can stand.
int run_tool(int (*run)(const std::vector<std::string>& args), int argc, char** argv) {
    int status;
    try {
        status = run({argv + 1, argv + argc});
    } catch (const fatal_error& e) {
        if (!e.on_stdout) std::fflush(stdout);
        std::fputs(e.what(), e.on_stdout ? stdout : stderr);
        status = 1;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs(message_format(msg::out_of_memory), stderr);
        status = 1;
    }
    // Cleared so that an old error is not blamed: ferror may report an earlier failed write while
    // this flush succeeds, and then the plain text is used.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        std::fputs(message(msg::stdout_write, err ? std::strerror(err) : "write failed").c_str(), stderr);
        return status != 0 ? status : 1;
    }
    return status;
}
