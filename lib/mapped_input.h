// A regular input file mapped read-only by its reader, which hands back
// the pages it has converted: the grid and the whole file are then never
// resident together. MADV_DONTNEED on a private read-only file mapping
// only drops this process's page-table entries; the page cache keeps the
// data, and a later touch would read it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class mapped_input {
public:
    mapped_input() = default;
    mapped_input(const mapped_input&) = delete;
    mapped_input& operator=(const mapped_input&) = delete;
    ~mapped_input();

    // True when `name` is a non-empty regular file, now mapped. Otherwise
    // nothing is held and the caller reads the file its usual way, which
    // also gives the usual messages for files that cannot be opened.
    bool map(const std::string& name);
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Gives back the pages of bytes [begin, end), when the caller is done
    // with all bytes before `end`. Touching them again only reads them
    // again from the page cache.
    void release(std::size_t begin, std::size_t end) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a parser calls as it finishes with the file's bytes [0, end): a
// release on a mapping, nothing on other buffers.
class input_release {
public:
    input_release() = default;
    explicit input_release(const mapped_input& file) : file_(&file) {}
    void done_up_to(std::size_t end) {
        if (file_ && end > released_) {
            file_->release(released_, end);
            released_ = end;
        }
    }

private:
    const mapped_input* file_ = nullptr;
    std::size_t released_ = 0;
};

// Bytes of input converted between releases.
inline constexpr std::size_t release_chunk = std::size_t{8} << 20;
