// SPDX-License-Identifier: MIT
// valeramp's whole run: fill the slope, dump, write.
//
// Input (see fuzz_bytes in fuzz_support.h):
//   byte  argument count, mod 5 (0 to 2 give the usage text)
//   byte  output name: out + flow_endings[i], or nodir/out.pgm (a
//         directory that does not exist)
//   text  meshsize
//   text  slopefrac
#include "fuzz_support.h"
#include "ramp.h"

#include <cmath>

// 65536 cells, like the inputs of the other flow targets.
inline constexpr double ramp_max_mesh = 256;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_bytes in({data, size});
    const std::size_t count = in.pick(5);
    const std::size_t out_pick = in.pick(flow_endings.size() + 1);
    const std::string out =
        out_pick < flow_endings.size() ? flow_path("out", flow_endings[out_pick]) : flow_path("nodir/out", ".pgm");
    const std::string mesh = in.text();
    const std::string slopefrac = in.text();
    // The program's own reading of meshsize; it refuses what is past 65535.
    if (const double side = std::trunc(parse_decimal(mesh)); side > ramp_max_mesh && side <= 65535) return 0;

    const std::vector<std::string> all = {out, mesh, slopefrac, "extra"};
    run_program(run_ramp, {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)});
    unlink(out.c_str());
    return 0;
}
