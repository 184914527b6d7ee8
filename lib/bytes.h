// SPDX-License-Identifier: MIT
// Byte-level helpers shared by the format files: whole-file input,
// buffered checked output, little-endian fields and message texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A whole input file: mapped read-only when it is a regular file, read
// in large blocks otherwise (pipes, devices). Functions return 0 or the
// errno value of the failure.
class input_file {
public:
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    int open(const std::string& name);
    int load();
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Gives back the mapped pages of bytes [begin, end) once the caller is
    // done with every byte before `end`, so that the file and the grid made
    // from it are not resident together. A later touch reads them again
    // from the page cache; for a file that is not mapped it does nothing.
    void release(std::size_t begin, std::size_t end) const;

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::vector<std::uint8_t> copy_;
};

// Bytes of input converted between releases.
inline constexpr std::size_t release_chunk = std::size_t{8} << 20;

// What a parser calls as it finishes with the file's bytes [0, end): a
// release on a loaded input file, nothing on other buffers.
class input_release {
public:
    input_release() = default;
    explicit input_release(const input_file& file) : file_(&file) {}
    void done_up_to(std::size_t end) {
        // A file smaller than a chunk is unmapped soon enough.
        if (file_ && end > released_ && file_->bytes().size() >= release_chunk) {
            file_->release(released_, end);
            released_ = end;
        }
    }

private:
    const input_file* file_ = nullptr;
    std::size_t released_ = 0;
};

// Output through a large buffer. The first failure is kept (sticky errno)
// and later writes are dropped, so a writer checks once, at close().
class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    static constexpr std::size_t buffer_size = std::size_t{1} << 20;

    int open(const std::string& name);
    // Into `memory` instead when it is given: the bytes replace its
    // contents, and the only failure is running out of memory (ENOMEM).
    int open(const std::string& name, std::vector<std::uint8_t>* memory);
    void write(const void* data, std::size_t count);
    // Room for at least `count` (<= buffer_size) bytes; commit() what was used.
    char* reserve(std::size_t count);
    void commit(std::size_t count) { used_ += count; }
    // Flushes and closes; returns the first error seen, or 0.
    int close();

    // Where that error arose: the file offset at which the first failed
    // write started, or the close itself. A writer whose messages name the
    // part of the file that was lost tells them apart by these.
    std::uint64_t failed_at() const { return failed_at_; }
    bool failed_on_close() const { return failed_on_close_; }

private:
    void flush();
    void write_through(const void* data, std::size_t count);

    int fd_ = -1;
    std::vector<std::uint8_t>* memory_ = nullptr;
    int error_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t failed_at_ = 0;
    bool failed_on_close_ = false;
    // Allocated on first use and never cleared: a small file touches only
    // the pages it writes.
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Writes a whole block to an open descriptor; returns 0 or errno. `done`,
// when given, receives the bytes written before any failure.
int write_all(int fd, const void* data, std::size_t count, std::size_t* done = nullptr);

// "text: description\n" as the system error reporter prints it. An error
// code of 0 stands for a file that ended early.
std::string system_message(std::string_view text, int err);

// The fatal_error for an output file that could not be written in full.
[[noreturn]] void throw_write_error(const std::string& name, int err);

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string string_printf(const char* format, ...);

inline std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline float load_le_float(const std::uint8_t* p) {
    const std::uint32_t bits = load_le32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline double load_le_double(const std::uint8_t* p) {
    const std::uint64_t bits = std::uint64_t{load_le32(p)} | (std::uint64_t{load_le32(p + 4)} << 32);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
inline void store_le_float(std::uint8_t* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    store_le32(p, bits);
}
