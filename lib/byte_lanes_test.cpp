// SPDX-License-Identifier: MIT
#include "byte_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Runs the byte-lane operations over all 65,536 pairs of byte values and compares each lane with
// the same result worked out in ints, where nothing wraps. A namespace can't be a template
// argument, so structs of static functions wrap the portable and the SSE2 set and one checking
// template serves both. The SSE2 half is built just where the target has it, and pick, which
// belongs to neither set, is tested on its own.
struct lane_results {
    lanes less_sat, plus_sat, lesser, mean_down;
};

template <typename Ops>
lane_results apply(lanes x, lanes y) {
    return {Ops::less_sat(x, y), Ops::plus_sat(x, y), Ops::lesser(x, y), Ops::mean_down(x, y)};
}

struct portable_ops {
    static lanes less_sat(lanes x, lanes y) { return portable_lanes::less_sat(x, y); }
    static lanes plus_sat(lanes x, lanes y) { return portable_lanes::plus_sat(x, y); }
    static lanes lesser(lanes x, lanes y) { return portable_lanes::lesser(x, y); }
    static lanes mean_down(lanes x, lanes y) { return portable_lanes::mean_down(x, y); }
};

#if defined(__SSE2__)
struct sse2_ops {
    static lanes less_sat(lanes x, lanes y) { return sse2_lanes::less_sat(x, y); }
    static lanes plus_sat(lanes x, lanes y) { return sse2_lanes::plus_sat(x, y); }
    static lanes lesser(lanes x, lanes y) { return sse2_lanes::lesser(x, y); }
    static lanes mean_down(lanes x, lanes y) { return sse2_lanes::mean_down(x, y); }
};
#endif

// Every pair of bytes, sixteen pairs a vector, against the operations
// worked out in ints.
template <typename Ops>
void holds_for_every_pair() {
    for (int x = 0; x < 256; ++x)
        for (int y0 = 0; y0 < 256; y0 += 16) {
            lanes xs{}, ys{};
            for (int k = 0; k < 16; ++k) {
                xs[k] = static_cast<std::uint8_t>(x);
                ys[k] = static_cast<std::uint8_t>(y0 + k);
            }
            const lane_results r = apply<Ops>(xs, ys);
            for (int k = 0; k < 16; ++k) {
                const int y = y0 + k;
                ASSERT_EQ(r.less_sat[k], std::max(x - y, 0)) << x << " - " << y;
                ASSERT_EQ(r.plus_sat[k], std::min(x + y, 255)) << x << " + " << y;
                ASSERT_EQ(r.lesser[k], std::min(x, y)) << x << ", " << y;
                // 255 and 254 sum to 509 in ints and halve to 254; a sum kept in a byte would wrap
                // to 253 and give 126.
                ASSERT_EQ(r.mean_down[k], (x + y) / 2) << x << ", " << y;
            }
        }
}

TEST(ByteLanes, PortableOperationsHoldForEveryPairOfBytes) { holds_for_every_pair<portable_ops>(); }

#if defined(__SSE2__)
TEST(ByteLanes, Sse2OperationsHoldForEveryPairOfBytes) { holds_for_every_pair<sse2_ops>(); }
#endif

TEST(ByteLanes, PickTakesEachLaneByItsMask) {
    lanes mask{}, yes{}, no{};
    for (int k = 0; k < 16; ++k) {
        // A mask lane is all ones or all zeros because pick blends bit by bit. The two sources'
        // ranges, 0 to 15 and 100 to 115, don't overlap, so a lane taken from the wrong one shows.
        mask[k] = k % 3 == 0 ? 0xFF : 0;
        yes[k] = static_cast<std::uint8_t>(k);
        no[k] = static_cast<std::uint8_t>(100 + k);
    }
    const lanes r = pick(mask, yes, no);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(r[k], k % 3 == 0 ? k : 100 + k) << k;
}

}  // namespace
