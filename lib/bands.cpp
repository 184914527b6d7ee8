// SPDX-License-Identifier: MIT
#include "bands.h"

#include "bytes.h"
#include "messages.h"
#include "parallel.h"
#include "pgm.h"
#include "r16.h"
#include "tga.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first bytes read for the header. A P5 header longer than this (a
// long run of comments) stays with open_input.
constexpr std::size_t head_block = std::size_t{64} << 10;

// Bytes one thread reads at a time: large reads from the page cache go
// faster on several.
constexpr std::size_t read_grain = std::size_t{4} << 20;

class discard final : public heightfield::message_sink {
public:
    void out(std::string_view) override {}
    void err(std::string_view) override {}
};

// 0, or the errno of the failure; an end of file before `count` bytes
// gives -1.
int read_fully(int fd, std::uint8_t* to, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pread(fd, to, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return -1;
        to += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

band_reader::~band_reader() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<band_reader> band_reader::open(const std::string& name, file_format format, const read_options& opt) {
    const format_ops* row = find_format(format);
    if (opt.quiet || !row || (!row->by_content && format != FORMAT_TGA && format != FORMAT_R16)) return nullptr;
    std::unique_ptr<band_reader> r(new band_reader);
    r->fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Whatever fails here, open_input meets again and reports.
    if (r->fd_ < 0 || ::fstat(r->fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, head_block)));
    if (read_fully(r->fd_, head.data(), head.size(), 0) != 0) return nullptr;
    r->name_ = name;
    if (row->by_content) {
        // Read by content as open_input reads it: a P5 signature, else not ours.
        if (head.size() < 2 || head[0] != 'P' || head[1] != '5') return nullptr;
        // Tried quietly first: a header that does not end within the block
        // read, or that the reader refuses, goes to open_input, which says
        // what it says of the whole file. One that ends inside the block is
        // read there as it is in the whole file.
        discard nowhere;
        pgm_raster tried;
        try {
            tried = describe_pgm(head, {.quiet = true, .echo_comments = false, .messages = &nowhere,
                                        .max_cells = opt.max_cells});
        } catch (const fatal_error&) {
            return nullptr;
        }
        // A maxval that is not positive stays on floats, as the reader's samples() has it.
        if (!(tried.maxval > 0.0) || (head.size() < size && tried.offset >= head.size())) return nullptr;
        const pgm_raster raster = describe_pgm(head, opt);
        r->format_ = FORMAT_PGM;
        r->image_ = pgm_raw_image(raster);
        r->offset_ = raster.offset;
        r->cell_bytes_ = raster.sample_bytes;
        r->held_ = pgm_raw_samples_held(raster, size) * raster.sample_bytes;
    } else if (format == FORMAT_TGA) {
        std::uint32_t w = 0;
        std::uint32_t h = 0;
        describe_tga_header(std::span(head).first(std::min(head.size(), tga_header_size)), size, name, opt, w, h);
        r->format_ = FORMAT_TGA;
        r->image_ = tga_image(w, h);
        r->offset_ = tga_header_size;
        r->cell_bytes_ = 3;
        r->held_ = std::uint64_t{w} * h * 3;
    } else {
        const std::uint32_t side = describe_r16(size, name, opt);
        r->format_ = FORMAT_R16;
        r->image_ = r16_image(side);
        r->offset_ = 0;
        r->cell_bytes_ = 2;
        r->held_ = size;
    }
    r->cells_ = r->image_.cells();
    r->grid_height_ = r->image_.height;
    r->image_.height = 0;
    return r;
}

void band_reader::report(heightfield::message_sink& messages) const {
    if (format_ == FORMAT_PGM) report_pgm_samples(held_ / cell_bytes_, cells_, messages);
}

void band_reader::reserve(std::uint32_t rows) {
    const std::uint64_t bytes = std::uint64_t{rows} * image_.width * cell_bytes_;
    void* block = bytes <= SIZE_MAX ? std::malloc(static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1))) : nullptr;
    if (!block) throw memory_failure(message(msg::result_allocation));
    buffer_.reset(static_cast<std::uint8_t*>(block));
    room_ = rows;
    rows_ = 0;
}

[[noreturn]] void band_reader::read_failure(int err) const {
    // An end of file here is a file that shrank after its header was read.
    const int code = err < 0 ? 0 : err;
    switch (format_) {
    case FORMAT_TGA:
        if (code == 0) throw input_failure(message(msg::tga_truncated, name_.c_str()), 0, name_);
        throw input_failure(system_message(message(msg::tga_read, name_.c_str()), code), code, name_);
    case FORMAT_R16:
        throw input_failure(system_message(message(msg::r16_read, name_.c_str()), code), code, name_);
    default:
        throw input_failure(system_message(message_format(msg::pgm_read), code), code, name_);
    }
}

void band_reader::read_at(std::uint64_t offset, std::uint8_t* to, std::size_t count) const {
    std::atomic<int> failed{0};
    parallel_for(count, read_grain, [&](std::size_t b, std::size_t e) {
        const int err = read_fully(fd_, to + b, e - b, offset + b);
        if (err != 0) {
            int none = 0;
            failed.compare_exchange_strong(none, err);
        }
    });
    if (const int err = failed.load()) read_failure(err);
}

void band_reader::load(std::uint32_t first, std::uint32_t count) {
    const std::size_t row_bytes = std::size_t{image_.width} * cell_bytes_;
    std::uint8_t* buffer = buffer_.get();
    // The rows of the band before from `first` on, moved to the front.
    std::uint32_t kept = 0;
    if (rows_ > 0 && first >= first_ && first < first_ + rows_) {
        kept = std::min(count, first_ + rows_ - first);
        if (first > first_) std::memmove(buffer, buffer + (first - first_) * row_bytes, kept * row_bytes);
    }
    const std::uint64_t from = offset_ + std::uint64_t{first + kept} * row_bytes;
    const std::size_t want = (count - kept) * row_bytes;
    const std::uint64_t end = offset_ + held_;
    const std::size_t there = from >= end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(want, end - from));
    std::uint8_t* to = buffer + kept * row_bytes;
    if (there > 0) read_at(from, to, there);
    std::memset(to + there, 0, want - there);
    first_ = first;
    rows_ = count;
    image_.data = buffer;
    image_.height = count;
}

sample_extremes band_reader::extremes() {
    sample_extremes found{0xFFFFu, 0};
    for (std::uint64_t k = (std::uint64_t{grid_height_} + room_ - 1) / room_; k-- > 0;) {
        const auto first = static_cast<std::uint32_t>(k * room_);
        load(first, std::min(room_, grid_height_ - first));
        const sample_extremes e = find_sample_extremes(image_);
        found.lo = std::min(found.lo, e.lo);
        found.hi = std::max(found.hi, e.hi);
    }
    return found;
}
