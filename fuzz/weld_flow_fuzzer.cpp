// SPDX-License-Identifier: MIT
// valeweld's whole run: read both inputs, join, report, dump, write.
//
// Input (see fuzz_bytes in fuzz_support.h):
//   byte   argument count, mod 6 (all but 4 give the usage text)
//   byte   first input:  in1 + flow_endings[i], or absent.pgm (never written)
//   byte   second input: in2 + flow_endings[i], absent.pgm, or the first
//          input's own name (the same file read twice)
//   byte   output name:  out + flow_endings[i], the first input's name, or
//          nodir/out.pgm (a directory that does not exist)
//   text   the direction argument
//   block  the first input's contents
//   rest   the second input's contents (unused when it is the first file)
#include "fuzz_support.h"
#include "weld.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_bytes in({data, size});
    const std::size_t count = in.pick(6);
    const std::size_t n = flow_endings.size();
    const std::size_t pick1 = in.pick(n + 1);
    const std::size_t pick2 = in.pick(n + 2);
    const std::size_t out_pick = in.pick(n + 2);
    const std::string first = pick1 < n ? flow_path("in1", flow_endings[pick1]) : flow_path("absent", ".pgm");
    const std::string second = pick2 < n ? flow_path("in2", flow_endings[pick2])
                               : pick2 == n ? flow_path("absent", ".pgm")
                                            : first;
    const std::string out = out_pick < n    ? flow_path("out", flow_endings[out_pick])
                            : out_pick == n ? first
                                            : flow_path("nodir/out", ".pgm");
    const std::string direction = in.text();
    const fuzz_input file1 = in.block();
    const bool same = pick2 == n + 1;
    const fuzz_input file2 = same ? file1 : in.rest();

    // Each input, then the join of their claims the way run_weld picks it.
    const grid_claim c1 = flow_claim(first, file1);
    const grid_claim c2 = flow_claim(second, file2);
    if (claim_too_large(c1) || claim_too_large(c2)) return 0;
    const bool vertical = !direction.empty() && (direction[0] == 'y' || direction[0] == 'Y');
    const grid_claim joined = vertical ? grid_claim{std::max(c1.width, c2.width), c1.height + c2.height}
                                       : grid_claim{c1.width + c2.width, std::max(c1.height, c2.height)};
    if (joined.width * joined.height > flow_max_result) return 0;

    const bool written1 = pick1 < n;
    const bool written2 = pick2 < n;
    if (written1) write_flow_file(first, file1);
    if (written2) write_flow_file(second, file2);
    const std::vector<std::string> all = {direction, first, second, out, "extra"};
    run_program(run_weld, {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)});
    if (written1) unlink(first.c_str());
    if (written2) unlink(second.c_str());
    unlink(out.c_str());
    return 0;
}
