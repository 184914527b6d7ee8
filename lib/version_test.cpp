#include "heightfield.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// The version lives in the project() line of the top-level CMakeLists.txt;
// read it from there rather than from anything the build generated.
std::string project_version() {
    const std::string cmake = read_file(std::string(TESTDATA_DIR) + "/../CMakeLists.txt");
    std::smatch m;
    if (!std::regex_search(cmake, m, std::regex(R"(project\(heightfield\s+VERSION\s+([0-9.]+))"))) return "";
    return m[1];
}

}  // namespace

TEST(Version, MatchesTheProjectVersion) {
    const std::string expected = project_version();
    ASSERT_FALSE(expected.empty()) << "no project(heightfield VERSION ...) line found";
    EXPECT_EQ(heightfield_version(), expected);
    EXPECT_TRUE(std::regex_match(expected, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)"))) << expected;
}

TEST(Version, HasAChangelogEntry) {
    const std::string changelog = read_file(std::string(TESTDATA_DIR) + "/../CHANGELOG.md");
    EXPECT_NE(changelog.find("## [" + std::string(heightfield_version()) + "]"), std::string::npos)
        << "CHANGELOG.md has no section for " << heightfield_version();
}
