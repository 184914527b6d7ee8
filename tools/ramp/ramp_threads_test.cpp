// SPDX-License-Identifier: MIT
// The ramp is filled on several threads; the file must not depend on how
// many.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(RampThreads, FileDoesNotDependOnThreads) {
    scratch_dir dir;
    std::string first;
    for (const unsigned n : {1u, 2u, 5u, 16u}) {
        SCOPED_TRACE(n);
        const cpu_limit limit(n);  // the program inherits the CPUs it may use
        const run_result r = run_program(VALERAMP_PATH, {"r.pg8", "1500", "0.3"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(dir.file("r.pg8"));
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first);
    }
    // Row 0 is the top of the slope, rows from 0.3 of the way on are flat.
    const std::size_t raster = first.size() - 1500 * 1500;
    EXPECT_EQ(first.substr(0, raster), "P5\n1500 1500\n255\n");
    EXPECT_EQ(static_cast<unsigned char>(first[raster]), 255);
    EXPECT_EQ(static_cast<unsigned char>(first[raster + 1499]), 255);
    EXPECT_EQ(static_cast<unsigned char>(first[raster + 450 * 1500]), 0);
    EXPECT_EQ(static_cast<unsigned char>(first.back()), 0);
}

}  // namespace
