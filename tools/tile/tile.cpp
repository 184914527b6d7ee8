// SPDX-License-Identifier: MIT
#include "tile.h"

#include "heightfield_internal.h"
#include "numbers.h"
#include "tiles.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Turns valetile's command line into a cut, a stitch or a check. run_tile picks the subcommand
// from the first argument; cut and set_options_of then walk the rest with an option_reader, whose
// index set_option moves past each shared option it takes. A malformed argument ends in refuse,
// and run_tile catches the bad_arguments thrown there, prints the reason and this usage and
// returns 1. The run itself starts only after the whole command line has been read, so a bad
// option at the end still stops it in time.
constexpr const char* usage =
    "valetile: A Heightfield Tiler v0.1a (c) 2026 the vale toolkit developers\n"
    "Usage: valetile cut <infile> <side> <pattern> [options] [-negate | -rescale | fmin [fmax]]\n"
    "       valetile stitch <pattern> <outfile> [-overlap N] [-start 0|1] [-yorigin top|bottom] [-partial] [-crop W H]\n"
    "       valetile check <pattern> [-overlap N] [-start 0|1] [-yorigin top|bottom] [-partial]\n"
    "  cut: side x side tiles named from pattern's {x} and {y}, eg: valetile cut w.pgm 1009 t_x{x}_y{y}.tga\n"
    "  Cut options: -overlap N (default 1)  -pad edge|V  -partial  -engine unreal|unity|hterrain|terrain3d\n"
    "               -start 0|1  -digits N  -yorigin top|bottom\n"
    "  Determines filetype based on extension; one scale for every tile.\n";

// What a bad command line says before the usage text.
struct bad_arguments {
    // A whole line with its newline, or empty where the usage alone is the answer, as with too few
    // arguments.
    std::string why;
};

[[noreturn]] void refuse(const std::string& why) { throw bad_arguments{why}; }

// Takes digits alone, so the "-4" and " 4" that strtoull would accept are refused. Ten digits are
// enough for UINT32_MAX, 4294967295, and cannot overflow the 64-bit value; the range check then
// refuses 4294967296.
std::uint32_t number(const std::string& text, const char* what) {
    const bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || v > UINT32_MAX) refuse(std::string("Error: ") + what + " must be a whole number, not '" + text + "'\n");
    return static_cast<std::uint32_t>(v);
}

// The whole text must be one finite number: "0.5" passes, while "0.5x", "inf" and "1e999" give
// nullopt. Empty text is turned away first, because strtod would leave end on the terminator and
// it would pass as 0.
std::optional<double> decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The options shared by the three subcommands; false for one it does not
// know, which the caller may take.
struct option_reader {
    // Held by reference: the vector must outlive the reader and the strings that value() returns.
    const std::vector<std::string>& args;
    // Stands on the option being read; value() leaves it on that option's value, and one more step
    // reaches the next option.
    std::size_t i;
    bool more() const { return i < args.size(); }
    // Takes the next argument as it stands, even if it looks like an option: in "-overlap
    // -partial" the second word is refused as a number.
    const std::string& value(const std::string& option) {
        if (i + 1 >= args.size()) refuse("Error: " + option + " needs a value\n");
        return args[++i];
    }
};

// On true the index is already past the option and its value; on false it has not moved, so the
// caller can test the same argument.
bool set_option(option_reader& in, heightfield::tile_naming& naming, std::uint32_t& overlap, bool& overlap_given,
                bool& partial) {
    const std::string& a = in.args[in.i];
    if (a == "-overlap") {
        overlap = number(in.value(a), "the overlap");
        // A typed overlap of 1 and the default of 1 look alike; this flag tells them apart.
        overlap_given = true;
    } else if (a == "-start") {
        const std::string& v = in.value(a);
        if (v != "0" && v != "1") refuse("Error: -start takes 0 or 1, not '" + v + "'\n");
        naming.start = v == "1" ? 1 : 0;
    } else if (a == "-digits") {
        naming.digits = number(in.value(a), "the digits");
        // Ten decimal digits hold any 32-bit number.
        if (naming.digits > 10) refuse("Error: -digits takes at most 10\n");
    } else if (a == "-yorigin") {
        const std::string& v = in.value(a);
        if (v != "top" && v != "bottom") refuse("Error: -yorigin takes top or bottom, not '" + v + "'\n");
        naming.y_from_bottom = v == "bottom";
    } else if (a == "-partial") {
        partial = true;
    } else {
        return false;
    }
    ++in.i;
    return true;
}

// Source, side and pattern sit at 1 to 3; from 4 on, options and the band's bare numbers may come
// in any order.
int cut(const std::vector<std::string>& args) {
    if (args.size() < 4) refuse("");
    heightfield::cut_options options;
    const std::uint32_t side = number(args[2], "the side");
    option_reader in{args, 4};
    bool partial = false;
    std::vector<double> band;
    while (in.more()) {
        // Refers to the string in args and not to the index, so it still names the option after
        // value() has moved on.
        const std::string& a = args[in.i];
        // set_option has already stepped past what it took, so the ++ at the end of the loop must
        // be skipped.
        if (set_option(in, options.naming, options.overlap, options.overlap_given, partial)) continue;
        if (a == "-pad") {
            const std::string& v = in.value(a);
            if (v == "edge") {
                options.fit = heightfield::tile_fit::edge;
            } else if (const auto height = decimal(v)) {
                options.fit = heightfield::tile_fit::value;
                options.pad_value = to_float(*height);
            } else {
                refuse("Error: -pad takes edge or a height, not '" + v + "'\n");
            }
        } else if (a == "-engine") {
            const std::string& v = in.value(a);
            if (v == "unreal")
                options.engine = heightfield::tile_engine::unreal;
            else if (v == "unity")
                options.engine = heightfield::tile_engine::unity;
            else if (v == "hterrain")
                options.engine = heightfield::tile_engine::hterrain;
            else if (v == "terrain3d")
                options.engine = heightfield::tile_engine::terrain3d;
            else
                refuse("Error: -engine takes unreal, unity, hterrain or terrain3d, not '" + v + "'\n");
        } else if (a == "-negate") {
            options.convert.negate = true;
        } else if (a == "-rescale") {
            options.convert.rescale = true;
        } else if (const auto v = decimal(a); v && band.size() < 2) {
            // Numbers are tried after the option names, so -0.5 is a band limit here. A third
            // number fails the size test and is refused as an unknown option.
            band.push_back(*v);
        } else {
            refuse("Error: unknown option '" + a + "'\n");
        }
        ++in.i;
    }
    // Tested after the loop, so that the two options are refused together in either order.
    if (partial) {
        if (options.fit != heightfield::tile_fit::exact) refuse("Error: -pad and -partial exclude each other\n");
        options.fit = heightfield::tile_fit::partial;
    }
    // A lone fmin gets 1.0 as its upper end: "0.2" gives the band 0.2 to 1.0.
    if (!band.empty()) options.convert.band = heightfield::threshold_band{band[0], band.size() > 1 ? band[1] : 1.0};
    return run_cut(args[1], side, args[3], options, heightfield::stdio_sink());
}

// `stitching`: -crop W H is taken too.
heightfield::set_options set_options_of(const std::vector<std::string>& args, std::size_t first, bool stitching) {
    heightfield::set_options options;
    option_reader in{args, first};
    bool overlap_given = false;
    while (in.more()) {
        if (set_option(in, options.naming, options.overlap, overlap_given, options.partial)) continue;
        if (!stitching || args[in.i] != "-crop") refuse("Error: unknown option '" + args[in.i] + "'\n");
        // Each value() call moves the index, so width and height are read in separate statements
        // to fix their order. After the first call the index stands on the width, which is why the
        // second names "-crop" itself.
        const std::uint32_t width = number(in.value(args[in.i]), "the crop's width");
        const std::uint32_t height = number(in.value("-crop"), "the crop's height");
        options.crop = heightfield::tile_crop{width, height};
        ++in.i;
    }
    return options;
}

}  // namespace

int run_tile(const std::vector<std::string>& args) {
    try {
        const std::string what = args.empty() ? "" : args[0];
        if (what == "cut") return cut(args);
        if (what == "stitch" && args.size() >= 3)
            return run_stitch(args[1], args[2], set_options_of(args, 3, true), heightfield::stdio_sink());
        if (what == "check" && args.size() >= 2)
            return run_check(args[1], set_options_of(args, 2, false), heightfield::stdio_sink());
        // Reached with no arguments, with an unknown subcommand, or with stitch or check short of
        // their names.
        refuse("");
    } catch (const bad_arguments& bad) {
        std::fputs(bad.why.c_str(), stderr);
        std::fputs(usage, stderr);
        return 1;
    }
}
