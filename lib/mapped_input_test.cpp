/*
 * Checks which names can be mapped, and that a mapping's contents survive having pages given back
 * through input_release. A refused name must leave the object empty.
 */
#include "mapped_input.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MappedInput, OnlyNonEmptyRegularFilesAreMapped) {
    scratch_dir dir;
    write_file(dir.file("empty"), "");
    for (const std::string& name : {dir.file("missing"), dir.file("empty"), dir.path().string()}) {
        SCOPED_TRACE(name);
        mapped_input m;
        EXPECT_FALSE(m.map(name));
        EXPECT_TRUE(m.bytes().empty());
    }
}

TEST(MappedInput, ReleasedPagesReadTheSameAgain) {
    scratch_dir dir;
    std::string text;
    for (int i = 0; text.size() < 3 * 65536 + 123; ++i) text += std::to_string(i) + ' ';
    write_file(dir.file("f"), text);
    mapped_input m;
    ASSERT_TRUE(m.map(dir.file("f")));
    ASSERT_EQ(m.bytes().size(), text.size());
    input_release release(m);
    // Part-way through a page, then past the end: what was given back is
    // only re-read, never lost.
    release.done_up_to(70001);
    EXPECT_EQ(std::string(m.bytes().begin(), m.bytes().end()), text);
    // With 4096-byte pages the first call stopped at 69632, short of the page holding byte 70001;
    // this one rounds its start down to 69632 and so includes that page.
    release.done_up_to(text.size());
    EXPECT_EQ(std::string(m.bytes().begin(), m.bytes().end()), text);
}

}  // namespace
