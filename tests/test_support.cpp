// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The library reports a failed allocation itself, so under
// AddressSanitizer too the tests want the null pointer, not a report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Collects both streams at once, since a child blocked on one full pipe would never finish the
// other. Takes over the descriptors and closes each at its end; out_fd may be -1 when standard
// output is not captured.
void drain(int out_fd, int err_fd, run_result& r) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    if (out_fd < 0) fds[0].fd = -1;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // A closed write end may show up as POLLHUP without POLLIN, so that must lead to a
            // read too, or the end would never be seen.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                // End of file and a read error both end the stream. poll skips negative
                // descriptors, so the loop goes on with the other one.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const std::string& stdout_path) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    // With a stdout_path no output pipe is made and out_pipe keeps its -1 values, which the close
    // below and drain both test for.
    if ((stdout_path.empty() && pipe(out_pipe) != 0) || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child reports a failed setup as status 126 and a failed exec as 127. The directory
        // changes before execv, so a relative program path is resolved against cwd.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (stdout_path.empty()) {
            dup2(out_pipe[1], 1);
        } else {
            // There is no O_CREAT, so the target must already exist.
            const int fd = open(stdout_path.c_str(), O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
        }
        dup2(err_pipe[1], 2);
        // An ignored signal stays ignored across exec; the default is restored so that the program
        // starts with the usual SIGPIPE behaviour.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    // The parent's write ends must be closed before drain, or the pipes would never reach end of
    // file.
    close(err_pipe[1]);
    run_result r;
    drain(out_pipe[0], err_pipe[0], r);
    int status = 0;
    // Waiting comes after draining, because a child stuck on a full pipe could not exit. An
    // interrupted wait is tried again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vale-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

heightfield::error error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const heightfield::error& e) {
        return e;
    }
    // ADD_FAILURE marks the test failed but does not stop it, so a placeholder error still has to
    // be returned. Exceptions of other types pass through to the caller.
    ADD_FAILURE() << "no heightfield::error";
    return heightfield::error("", 0);
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    return s;
}

height_grid grid_of(std::uint32_t width, std::uint32_t height, std::initializer_list<float> values) {
    height_grid g = heightfield::make_grid(width, height);
    // The list must hold exactly one value per cell; this is checked before the copy so that it
    // cannot run past the grid.
    if (values.size() != g.values.size()) throw std::logic_error("grid_of: wrong number of values");
    std::size_t i = 0;
    for (float v : values) g.values[i++] = v;
    return g;
}

std::string testdata(const std::string& relative) { return std::string(TESTDATA_DIR) + "/" + relative; }

// saved_ holds the raw bytes of the thread's cpu_set_t for the destructor to restore.
cpu_limit::cpu_limit(unsigned n) : saved_(sizeof(cpu_set_t)) {
    cpu_set_t current;
    CPU_ZERO(&current);
    if (sched_getaffinity(0, sizeof current, &current) != 0) throw std::runtime_error("sched_getaffinity failed");
    std::memcpy(saved_.data(), &current, sizeof current);
    cpu_set_t limited;
    CPU_ZERO(&limited);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        // Only CPUs already allowed are taken, lowest number first: from 2, 3 and 5 with n = 2,
        // the thread keeps 2 and 3.
        if (CPU_ISSET(cpu, &current)) {
            CPU_SET(cpu, &limited);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof limited, &limited) != 0) throw std::runtime_error("sched_setaffinity failed");
}

cpu_limit::~cpu_limit() {
    cpu_set_t saved;
    std::memcpy(&saved, saved_.data(), sizeof saved);
    // Pid 0 means the calling thread, so the object must be destroyed on the thread that made it.
    sched_setaffinity(0, sizeof saved, &saved);
}

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        // At the last entry colon is npos, and substr then takes all that is left.
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return "";
}

std::vector<grid_shape> small_shapes() {
    std::vector<grid_shape> s;
    for (std::uint32_t w = 0; w <= 3; ++w)
        for (std::uint32_t h = 0; h <= 3; ++h) s.push_back({w, h});
    s.push_back({9, 2});  // wide
    s.push_back({2, 9});  // tall
    return s;
}

int status_with_address_room(std::uint64_t room, const std::function<int()>& body) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            // The first number in statm is the total virtual size in pages. Zero stands for a
            // failed read and ends the child with 125 below.
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        // Sanitizers reserve their shadow up front, so it is counted here
        // and still usable below the limit.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
        // With 1000 pages of 4096 bytes and a room of 1000000, the limit is 5096000 bytes.
        const rlimit lim{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(125);
        const int status = body();
        // _exit does not flush stdio, so what body printed would be lost without this.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
