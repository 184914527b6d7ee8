// SPDX-License-Identifier: MIT
// valeshift's whole run: read, transform, report, dump, write.
//
// Input (see fuzz_bytes in fuzz_support.h):
//   byte  argument count, mod 7 (0, 1 and 6 give the usage text)
//   byte  input name:  in1 + flow_endings[i], or absent.pgm (never written)
//   byte  output name: out + flow_endings[i], the input's own name, or
//         nodir/out.pgm (a directory that does not exist)
//   text  third argument (-negate, -rescale or fmin), when the count is >= 3
//   text  fourth argument (fmax), when the count is >= 4
//   text  fifth argument (ignored by the program), when the count is >= 5
//   rest  the input file's contents
#include "fuzz_support.h"
#include "shift.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_bytes in({data, size});
    const std::size_t count = in.pick(7);
    const std::size_t in_pick = in.pick(flow_endings.size() + 1);
    const std::size_t out_pick = in.pick(flow_endings.size() + 2);
    const std::string infile =
        in_pick < flow_endings.size() ? flow_path("in1", flow_endings[in_pick]) : flow_path("absent", ".pgm");
    const std::string outfile = out_pick < flow_endings.size()    ? flow_path("out", flow_endings[out_pick])
                                : out_pick == flow_endings.size() ? infile
                                                                  : flow_path("nodir/out", ".pgm");
    std::vector<std::string> args = {infile, outfile};
    for (std::size_t i = 2; i < count; ++i) args.push_back(in.text());
    args.resize(count);
    const fuzz_input file = in.rest();

    if (claim_too_large(flow_claim(infile, file))) return 0;
    const bool written = in_pick < flow_endings.size();
    if (written) write_flow_file(infile, file);
    run_program(run_shift, args);
    if (written) unlink(infile.c_str());
    unlink(outfile.c_str());
    return 0;
}
