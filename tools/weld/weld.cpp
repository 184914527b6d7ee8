// SPDX-License-Identifier: MIT
#include "weld.h"

#include <cstdio>

namespace {

// Checks valeweld's argument count, reads the direction and leaves the join to run_join. Any count
// but four prints this usage and returns 1.
constexpr const char* usage =
    "valeweld: A Heightfield Combiner v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeweld [ x | y ] <infile1> <infile2> <outfile> \n"
    "  joins two input files and writes as outfile. Reads/writes many types.\n"
    "  Determines filetype based on extension, eg:   valeweld x a.pot b.tga c.gif\n"
    "  x joins horizontally, y joins vertically.\n";

}  // namespace

int run_weld(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        std::fputs(usage, stderr);
        return 1;
    }
    // Only the first letter counts: "yes" joins vertically, while "v" or an empty argument joins
    // horizontally.
    const char d = args[0].empty() ? '\0' : args[0][0];
    return run_join(d == 'y' || d == 'Y', args[1], args[2], args[3], heightfield::stdio_sink());
}
