#include "mapped_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

mapped_input::~mapped_input() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
}

bool mapped_input::map(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<const std::uint8_t*>(p);
    size_ = static_cast<std::size_t>(st.st_size);
    madvise(p, size_, MADV_SEQUENTIAL);
    return true;
}

void mapped_input::release(std::size_t begin, std::size_t end) const {
    // Everything before `end` is done with, so a page is given back once
    // it lies wholly before `end`, or `end` is the end of the file.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    begin = begin / page * page;
    end = end >= size_ ? (size_ + page - 1) / page * page : end / page * page;
    // Only a hint: should it fail, the pages stay until the unmap.
    if (end > begin) madvise(const_cast<std::uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}
