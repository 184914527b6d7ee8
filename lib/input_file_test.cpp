// SPDX-License-Identifier: MIT
#include "bytes.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Both open and load return 0 or an errno value. The ASSERT forms end the test at a failed step,
// since the calls after it depend on it.
TEST(InputFile, LoadsWholeFilesAndReportsErrors) {
    scratch_dir dir;
    write_file(dir.file("empty"), "");
    write_file(dir.file("small"), "P5\n1 1\n255\n\x7f");
    {
        input_file f;
        EXPECT_EQ(f.open(dir.file("missing")), ENOENT);
    }
    {
        input_file f;
        // A directory can be opened read-only, so the error only shows up in load.
        ASSERT_EQ(f.open(dir.path().string()), 0);
        EXPECT_EQ(f.load(), EISDIR);
    }
    {
        input_file f;
        ASSERT_EQ(f.open(dir.file("empty")), 0);
        ASSERT_EQ(f.load(), 0);
        EXPECT_TRUE(f.bytes().empty());
        f.release(0, 10);  // nothing mapped: nothing to give back
    }
    input_file f;
    ASSERT_EQ(f.open(dir.file("small")), 0);
    ASSERT_EQ(f.load(), 0);
    EXPECT_EQ(std::string(f.bytes().begin(), f.bytes().end()), "P5\n1 1\n255\n\x7f");
}

TEST(InputFile, ReleasedPagesReadTheSameAgain) {
    scratch_dir dir;
    std::string text;
    // Consecutive numbers make the stretches of text differ, so a page read back from the wrong
    // place would show. The loop stops at 196736 bytes, 128 past a multiple of 65536, which leaves
    // the last page partly filled.
    for (int i = 0; text.size() < 3 * 65536 + 123; ++i) text += std::to_string(i) + ' ';
    write_file(dir.file("f"), text);
    input_file f;
    ASSERT_EQ(f.open(dir.file("f")), 0);
    ASSERT_EQ(f.load(), 0);
    ASSERT_EQ(f.bytes().size(), text.size());
    // Part-way through a page, then past the end: what was given back is
    // only re-read, never lost.
    f.release(0, 70001);
    EXPECT_EQ(std::string(f.bytes().begin(), f.bytes().end()), text);
    f.release(70001, text.size());
    EXPECT_EQ(std::string(f.bytes().begin(), f.bytes().end()), text);
}

}  // namespace
