// SPDX-License-Identifier: MIT
#include "heightfield_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The version lives in the project() line of the top-level CMakeLists.txt;
// read it from there rather than from anything the build generated.
std::string project_version() {
    const std::string cmake = read_file(std::string(TESTDATA_DIR) + "/../CMakeLists.txt");
    const std::string key = "project(heightfield VERSION ";
    const std::size_t at = cmake.find(key);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + key.size();
    const std::size_t end = cmake.find_first_not_of("0123456789.", begin);
    return cmake.substr(begin, end - begin);
}

// major.minor.patch, each a run of digits.
bool is_three_part_version(const std::string& v) {
    int parts = 0;
    std::size_t i = 0;
    while (i < v.size()) {
        const std::size_t dot = v.find('.', i);
        const std::string part = v.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
        if (i == v.size()) return false;  // a trailing dot
    }
    return parts == 3;
}

}  // namespace

TEST(Version, MatchesTheProjectVersion) {
    const std::string expected = project_version();
    ASSERT_FALSE(expected.empty()) << "no project(heightfield VERSION ...) line found";
    EXPECT_EQ(heightfield_version(), expected);
    EXPECT_TRUE(is_three_part_version(expected)) << expected;
}

TEST(Version, HasAChangelogEntry) {
    const std::string changelog = read_file(std::string(TESTDATA_DIR) + "/../CHANGELOG.md");
    EXPECT_NE(changelog.find("## [" + std::string(heightfield_version()) + "]"), std::string::npos)
        << "CHANGELOG.md has no section for " << heightfield_version();
}

// The Debian packages take their version from debian/changelog's top entry;
// the packages are native, so it is the project version itself.
TEST(Version, DebianChangelogCarriesIt) {
    const std::string changelog = read_file(std::string(TESTDATA_DIR) + "/../debian/changelog");
    const std::string first_line = changelog.substr(0, changelog.find('\n'));
    EXPECT_EQ(first_line.substr(0, first_line.find(')') + 1), "vale (" + std::string(heightfield_version()) + ")");
}
