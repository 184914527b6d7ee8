// SPDX-License-Identifier: MIT
// HF_CHECK(condition): an assumption that a fast loop is entitled to,
// checked where faults are hunted (the fuzz and sanitizer builds define
// HF_CHECKS) and compiled out elsewhere. A failed check aborts.
#pragma once

#ifdef HF_CHECKS
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void hf_check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}
#define HF_CHECK(condition) ((condition) ? void(0) : hf_check_failed(#condition, __FILE__, __LINE__))
#else
#define HF_CHECK(condition) void(sizeof(condition))
#endif
