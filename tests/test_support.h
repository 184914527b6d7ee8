// SPDX-License-Identifier: MIT
// Helpers for tests: running a built program and handling scratch files.
#pragma once

#include "heightfield_internal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct run_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs `program` with `args` in directory `cwd`, stdout and stderr
// captured; stdout may instead go to `stdout_path` (e.g. "/dev/full").
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const std::string& stdout_path = "");

// A fresh directory, removed with its contents at the end of the scope.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Every line a library call sends to its sink, in order per stream.
struct recording_sink final : heightfield::message_sink {
    std::string out_text;
    std::string err_text;
    void out(std::string_view text) override { out_text += text; }
    void err(std::string_view text) override { err_text += text; }
};

// The heightfield::error a call throws; fails the test when it throws
// none.
heightfield::error error_of(const std::function<void()>& f);

// Bytes from a list of values 0..255.
std::string bytes_of(std::initializer_list<int> values);

// A grid of the given size filled row by row from `values`.
height_grid grid_of(std::uint32_t width, std::uint32_t height, std::initializer_list<float> values);

// The small shapes where edge faults hide: every side from 0 to 3, and one
// wide and one tall grid.
struct grid_shape {
    std::uint32_t w, h;
    std::string text() const { return std::to_string(w) + "x" + std::to_string(h); }
};
std::vector<grid_shape> small_shapes();

std::string testdata(const std::string& relative);

// The full path of a program on PATH, or "" when it is not installed.
std::string find_tool(const std::string& name);

// Runs `body` in a forked child whose address space may grow by only
// `room` bytes past what it already holds, so that any larger allocation
// fails there, whatever memory the machine has. Returns the child's exit
// status (body's result), or 128 + signal number.
int status_with_address_room(std::uint64_t room, const std::function<int()>& body);

// Limits the calling thread, and the threads and programs it starts, to
// the first `n` of its CPUs (all of them when it has fewer) for the scope.
class cpu_limit {
public:
    explicit cpu_limit(unsigned n);
    ~cpu_limit();
    cpu_limit(const cpu_limit&) = delete;
    cpu_limit& operator=(const cpu_limit&) = delete;

private:
    std::vector<unsigned char> saved_;
};
