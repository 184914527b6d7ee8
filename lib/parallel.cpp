#include "parallel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <thread>
#include <vector>

unsigned worker_count() {
    if (const char* text = std::getenv("HEIGHTFIELD_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= 64) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& part) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t parts = std::min<std::size_t>(worker_count(), (count + grain - 1) / grain);
    if (parts <= 1) {
        part(0, count);
        return;
    }
    const auto bound = [&](std::size_t i) { return count / parts * i + std::min(i, count % parts); };
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    for (std::size_t i = 1; i < parts; ++i) helpers.emplace_back([&part, b = bound(i), e = bound(i + 1)] { part(b, e); });
    part(0, bound(1));
}

void advise_huge_pages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 4 * huge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    // Only a hint: a kernel without THP refuses it and nothing changes.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
