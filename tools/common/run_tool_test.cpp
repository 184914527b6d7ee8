// SPDX-License-Identifier: MIT
#include "run_tool.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

using run_fn = int (*)(const std::vector<std::string>&);

// Where the child's standard output goes: its own file, the file of
// standard error (so that the order of the two shows), or a path.
enum class out_to { own_file, err_file, path };

// run_tool as a program's main, in a forked child, so that its stdio and
// exit status are its own.
run_result run_in_child(run_fn run, const std::vector<std::string>& args, out_to where, const char* path) {
    // The directory is made before the fork, so both processes use the same names. The child
    // leaves through _exit, which runs no destructors, so dir is destroyed in the parent alone.
    scratch_dir dir;
    const std::string out_name = dir.file("out");
    const std::string err_name = dir.file("err");
    // Text still pending in the stdio buffers would be copied into the child and written a second
    // time into its files, so both are emptied first.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // For err_file both streams share one open file and so one offset, and their writes land
        // one after another. Opening the name twice would give two offsets starting at 0, and the
        // streams would overwrite each other.
        const int out = where == out_to::err_file ? err
                        : where == out_to::path   ? ::open(path, O_WRONLY)
                                                  : ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 127 marks a failed setup; the cases expect 1, 2 or 3, so it cannot pass for a
        // result.
        if (err < 0 || out < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        std::vector<std::string> words = {"prog"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into words, so words must be complete before this loop and stay
        // unchanged after it.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // _exit flushes no stdio buffer, so printed text reaches the files only if it is flushed
        // before run_tool returns.
        _exit(run_tool(run, static_cast<int>(words.size()), argv.data()));
    }
    run_result r;
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return r;
    // A child killed by a signal gives 128 plus the signal's number, such as 134 for SIGABRT (6).
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // With the other two destinations out keeps its initial value, and the cases expect it empty.
    if (where == out_to::own_file) r.out = read_file(out_name);
    r.err = read_file(err_name);
    return r;
}

int echo_args(const std::vector<std::string>& args) {
    // The bar shows where one argument ends, so "b c" is seen to arrive as one word.
    for (std::size_t i = 0; i < args.size(); ++i) std::printf("%s%s", i ? "|" : "", args[i].c_str());
    return 3;
}
int fails(const std::vector<std::string>&) {
    // Standard output is a file here and fully buffered, so this text is still pending when the
    // exception leaves.
    std::fputs("before ", stdout);
    throw fatal_error("Error: x\n");
}
int fails_on_stdout(const std::vector<std::string>&) {
    std::fputs("before ", stdout);
    throw fatal_error("note\n", true);
}
int runs_out_of_memory(const std::vector<std::string>&) {
    std::fputs("before ", stdout);
    throw std::bad_alloc();
}
int prints(const std::vector<std::string>& args) {
    std::fputs("line\n", stdout);
    return args.empty() ? 0 : 2;
}

TEST(RunTool, StreamsOrderAndStatus) {
    const std::string full = "Error writing standard output: No space left on device\n";
    struct {
        const char* name;
        run_fn run;
        std::vector<std::string> args;
        out_to where;
        int status;
        std::string out, err;
    } const cases[] = {
        {"arguments after the name, status kept", echo_args, {"a", "b c"}, out_to::own_file, 3, "a|b c", ""},
        {"fatal_error on stderr", fails, {}, out_to::own_file, 1, "before ", "Error: x\n"},
        // Standard output is flushed before the message, or a shared log
        // would show the message first.
        {"fatal_error after stdout's text", fails, {}, out_to::err_file, 1, "", "before Error: x\n"},
        {"fatal_error on stdout", fails_on_stdout, {}, out_to::own_file, 1, "before note\n", ""},
        {"bad_alloc on stderr", runs_out_of_memory, {}, out_to::own_file, 1, "before ", "Out of memory\n"},
        {"bad_alloc after stdout's text", runs_out_of_memory, {}, out_to::err_file, 1, "", "before Out of memory\n"},
        {"stdout unwritable turns 0 into 1", prints, {}, out_to::path, 1, "", full},
        {"stdout unwritable keeps a failure's status", prints, {"x"}, out_to::path, 2, "", full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_in_child(c.run, c.args, c.where, "/dev/full");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
