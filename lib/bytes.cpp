// SPDX-License-Identifier: MIT
#include "bytes.h"

#include "heightfield_internal.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Moves whole files between descriptors and memory. Input is opened, then loaded: a non-empty
// regular file is mapped, and other input, or a file whose mapping fails, is read into a vector,
// so callers see one span of bytes either way. Output gathers in a buffer that is passed on to a
// descriptor or to a caller's vector. The first error is kept and stops later writes; close() must
// be called to flush the last bytes and learn of it, since the destructor does neither.
input_file::~input_file() {
    if (mapped_) munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
}

int input_file::open(const std::string& name) {
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ < 0 ? errno : 0;
}

int input_file::load() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return errno;
    // Opening a directory read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // A length of 0 can't be mapped, and some special files report size 0 yet have content, so
    // those go to the read loop.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<const std::uint8_t*>(p);
            size_ = static_cast<std::size_t>(st.st_size);
            mapped_ = true;
            // Read-ahead pays on large files only; a small one saves the call.
            if (size_ >= release_chunk) madvise(p, size_, MADV_SEQUENTIAL);
            return 0;
        }
    }
    // Not mappable: read it whole.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::size_t used = 0;
    for (;;) {
        copy_.resize(used + chunk);
        const ssize_t n = ::read(fd_, copy_.data() + used, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Trims the unused part of the last chunk. The data pointer is taken after this, since each
    // resize in the loop may move the bytes.
    copy_.resize(used);
    data_ = copy_.data();
    size_ = used;
    return 0;
}

void input_file::release(std::size_t begin, std::size_t end) const {
    if (!mapped_) return;
    // A page goes back once it lies wholly before `end`, or `end` is the
    // end of the file.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, an `end` of 10000 rounds down to 8192, and a next call that begins at
    // 10000 rounds down to 8192 too, so the page left behind is picked up then.
    begin = begin / page * page;
    end = end >= size_ ? (size_ + page - 1) / page * page : end / page * page;
    // Only a hint: should it fail, the pages stay until the unmap. On a
    // private read-only file mapping it drops only this process's pages.
    if (end > begin) madvise(const_cast<std::uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}

output_file::~output_file() {
    if (fd_ >= 0) ::close(fd_);
}

int output_file::open(const std::string& name) {
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? errno : 0;
}

int output_file::open(const std::string& name, std::vector<std::uint8_t>* memory) {
    if (!memory) return open(name);
    memory->clear();
    // The descriptor stays -1, so close() and the destructor have nothing to close.
    memory_ = memory;
    return 0;
}

int write_all(int fd, const void* data, std::size_t count, std::size_t* done) {
    const char* const start = static_cast<const char*>(data);
    const char* p = start;
    int err = 0;
    while (count > 0) {
        // One call may take fewer bytes than asked, so the loop goes on from where it stopped; the
        // 1 GiB cap keeps each request within what a single write can report.
        const ssize_t n = ::write(fd, p, std::min(count, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        // No progress comes with no errno, and retrying could loop forever, so it counts as an I/O
        // error.
        if (n == 0) {
            err = EIO;
            break;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    if (done) *done = static_cast<std::size_t>(p - start);
    return err;
}

void output_file::write_through(const void* data, std::size_t count) {
    if (memory_) {
        // Kept as a sticky error, as a failed write is: a writer's threads
        // may still be formatting into buffers an exception would free.
        try {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            memory_->insert(memory_->end(), bytes, bytes + count);
            written_ += count;
        } catch (const std::bad_alloc&) {
            error_ = ENOMEM;
            failed_at_ = written_;
        }
        return;
    }
    std::size_t done = 0;
    error_ = write_all(fd_, data, count, &done);
    written_ += done;
    // Bytes written before the failure are counted first: if 4096 of a first block went out, the
    // recorded offset is 4096.
    if (error_ != 0) failed_at_ = written_;
}

void output_file::flush() {
    if (used_ > 0 && error_ == 0) write_through(buffer_.get(), used_);
    // Emptied even after an error, so that reserve() still has room and callers can go on
    // formatting bytes that are then dropped.
    used_ = 0;
}

void output_file::write(const void* data, std::size_t count) {
    if (error_ != 0) return;
    if (count >= buffer_size) {
        // Bytes already buffered must go out before the large block to keep the file in order.
        flush();
        if (error_ == 0) write_through(data, count);
        return;
    }
    std::memcpy(reserve(count), data, count);
    commit(count);
}

char* output_file::reserve(std::size_t count) {
    if (!buffer_) buffer_.reset(new char[buffer_size]);
    // With 1,048,000 bytes used, 576 are free, so a request for 1000 flushes and starts again at
    // 0.
    if (buffer_size - used_ < count) flush();
    return buffer_.get() + used_;
}

int output_file::close() {
    flush();
    if (fd_ >= 0) {
        // Delayed write errors can surface here, but an earlier error takes precedence.
        if (::close(fd_) != 0 && error_ == 0) {
            error_ = errno;
            failed_on_close_ = true;
        }
        fd_ = -1;
    }
    return error_;
}

std::string system_message(std::string_view text, int err) {
    std::string out(text);
    out += ": ";
    out += err == 0 ? "Unexpected end of file" : std::strerror(err);
    out += '\n';
    return out;
}

void throw_write_error(const std::string& name, int err) {
    throw output_failure(message(msg::write_error, name.c_str(), std::strerror(err)), err, name);
}

std::string string_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up its argument list, so the second pass needs a copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}
