// SPDX-License-Identifier: MIT
// The GIF decoder's thresholds. The fuzz build (HF_FUZZ_THRESHOLDS) lowers
// them so that its small inputs reach the restarts and the checking
// ahead, and keeps to one thread, which such inputs could never pay for.
#pragma once

#include "parallel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

#ifdef HF_FUZZ_THRESHOLDS
inline constexpr std::uint64_t min_restart_gap = 16;
inline constexpr std::uint64_t check_ahead_bits = 64;
inline constexpr std::uint64_t check_ahead_run_bits = 16;
inline constexpr std::size_t decode_max_threads = 1;
#else
// The fewest pixels between two recorded restarts: the unit of work that
// the decoder spreads over threads.
inline constexpr std::uint64_t min_restart_gap = std::uint64_t{1} << 15;
// The data bits left after the first run from which checking ahead is
// worth it, and the shortest first run it trusts.
inline constexpr std::uint64_t check_ahead_bits = std::uint64_t{1} << 20;
inline constexpr std::uint64_t check_ahead_run_bits = std::uint64_t{1} << 12;
// No cap beyond for_each_shared's own.
inline constexpr std::size_t decode_max_threads = SIZE_MAX;
#endif

// Runs per thread when checking ahead.
inline constexpr std::size_t check_ahead_grain = 16;

// for_each_shared for the decoder's passes, within decode_max_threads.
inline void decoder_for_each(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& f) {
    for_each_shared(count, std::min(threads, decode_max_threads), f);
}
