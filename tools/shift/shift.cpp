// SPDX-License-Identifier: MIT
#include "shift.h"

#include "numbers.h"

#include <cstdio>

namespace {

// Turns the command line of valeshift into one call of run_conversion. run_shift checks the number
// of arguments, parse_options makes settings of the words after the two file names, and
// parse_threshold reads the numbers among them. A word that is no known option is taken as a
// threshold, so a misspelt option changes the mapping and gives no error.
constexpr const char* usage =
    "valeshift: A Heightfield Converter v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valeshift <infile> <outfile> [fmin [fmax]]\n"
    "       valeshift <infile> <outfile> -negate\n"
    "       valeshift <infile> <outfile> -rescale\n"
    "  Converts heightfields: PGM|MAT|GIF|POT|TGA to PGM|PG8|MAT|OCT|GIF|POT|TGA\n"
    "  Determines filetype based on extension, eg:   valeshift file1.tga file1.pot\n"
    "  Rescale option scales data to fill entire range (8|16|32 bits).\n"
    "  Increase contrast by setting thresholds fmin [0..1], fmax [0..1]. \n"
    "  If no additional arguments present, no rescaling is done.\n"
    "  POT,TGA are 16-bit formats, MAT is Matlab floating point format.\n";

// The option's line is printed by the run, before anything else of it.
shift_settings parse_options(const std::vector<std::string>& args) {
    shift_settings s;
    if (args.size() < 3) return s;
    const std::string& option = args[2];
    if (option == "-negate") {
        // Words after -negate or -rescale are not looked at.
        s.negate = s.remap = true;
    } else if (option == "-rescale") {
        s.remap = true;
    } else {
        // The option names must match exactly: "-Negate" lands here and gives fmin 0. With one
        // threshold fmax keeps its default, and a fifth argument is accepted but not read.
        s.use_thresholds = s.remap = true;
        s.fmin = parse_threshold(option);
        if (args.size() >= 4) s.fmax = parse_threshold(args[3]);
    }
    return s;
}

}  // namespace

float parse_threshold(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // Other white space after the blanks ends the number before it starts.
    if (i < text.size() && is_white(static_cast<unsigned char>(text[i]))) return 0.0f;
    // i is at most text.size(), so substr is in range even when the text is blanks alone.
    return to_float(parse_decimal(std::string_view(text).substr(i)));
}

int run_shift(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 5) {
        std::fputs(usage, stderr);
        return 1;
    }
    return run_conversion(args[0], args[1], parse_options(args), heightfield::stdio_sink());
}
