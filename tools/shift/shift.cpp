#include "shift.h"

#include "numbers.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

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

shift_settings parse_options(const std::vector<std::string>& args) {
    shift_settings s;
    if (args.size() < 3) return s;
    const std::string& option = args[2];
    if (option == "-negate") {
        s.negate = s.remap = true;
        std::fputs("Inverting polarity of image.\n", stdout);
    } else if (option == "-rescale") {
        s.remap = true;
        std::fputs("Rescaling to fill output range.\n", stdout);
    } else {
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
    return to_float(parse_decimal(std::string_view(text).substr(i)));
}

namespace {

// The extremes of v[begin, end) as a scan from v[begin] keeps them: a
// later value replaces one only when strictly beyond it, so of equal
// values (0 and -0 too) the first stays, and a NaN start stays for good.
// `skip_nan_start` starts instead at the first value that is not NaN, as
// a part after the first must: there the serial scan would ignore them.
struct extremes {
    bool any = false;
    float min = 0.0f;
    float max = 0.0f;
};

extremes scan_range(const float* v, std::size_t begin, std::size_t end, bool skip_nan_start) {
    extremes r;
    if (skip_nan_start)
        while (begin < end && std::isnan(v[begin])) ++begin;
    if (begin == end) return r;
    r.any = true;
    r.min = r.max = v[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (v[i] > r.max) r.max = v[i];
        if (v[i] < r.min) r.min = v[i];
    }
    return r;
}

}  // namespace

height_range adjust_heights(height_grid& grid, const shift_settings& settings) {
    height_range range;
    float* v = grid.values.data();
    const std::size_t count = grid.values.size();
    if (count == 0) return range;

    if (settings.negate)
        parallel_for(count, convert_grain, [v](std::size_t b, std::size_t e) {
            // 1 - v of a float never passes FLT_MAX, so the plain cast is
            // to_float here, without a call per cell.
            for (std::size_t i = b; i < e; ++i) v[i] = static_cast<float>(1.0 - static_cast<double>(v[i]));
        });

    // The scan from v[0] split into parts, then the parts' extremes taken
    // in order with the same strict comparisons: the serial result, NaN
    // and signed zeros included, for any split.
    const std::size_t parts = std::min<std::size_t>(worker_count(), std::max<std::size_t>(1, count / convert_grain));
    std::vector<extremes> found(std::max<std::size_t>(parts, 1));
    parallel_for(found.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p)
            found[p] = scan_range(v, count / found.size() * p, p + 1 == found.size() ? count : count / found.size() * (p + 1),
                                  p > 0);
    });
    range.min = found[0].min;
    range.max = found[0].max;
    for (std::size_t p = 1; p < found.size(); ++p) {
        if (!found[p].any) continue;
        if (found[p].max > range.max) range.max = found[p].max;
        if (found[p].min < range.min) range.min = found[p].min;
    }
    if (!settings.remap) return range;

    const double lo = settings.use_thresholds ? settings.fmin : range.min;
    const double hi = settings.use_thresholds ? settings.fmax : range.max;
    const double scale = to_float(1.0 / (hi - lo));
    parallel_for(count, convert_grain, [=](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            double w = (static_cast<double>(v[i]) - lo) * scale;
            // An empty band (hi == lo) has an infinite scale: values above it
            // go to 1, values below it to 0, and values on it, whose product
            // is 0 x infinity, to 0 as well. A NaN cell stays NaN.
            if (w < 0.0 || (std::isnan(w) && !std::isnan(v[i]))) w = 0.0;
            if (w > 1.0) w = 1.0;
            v[i] = static_cast<float>(w);
        }
    });
    return range;
}

int run_shift(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 5) {
        std::fputs(usage, stderr);
        return 1;
    }
    const std::string& infile = args[0];
    const std::string& outfile = args[1];
    const shift_settings settings = parse_options(args);

    const auto in_format = format_from_extension(infile);
    if (!in_format) std::fprintf(stderr, "Warning: %s has a missing or unknown file extension\n", infile.c_str());
    const auto out_format = format_from_extension(outfile);
    if (!out_format) throw fatal_error("Error: " + outfile + " has a missing or unknown file extension\n");

    height_grid grid;
    if (const int status = read_heightfield(grid, infile, in_format.value_or(FORMAT_PGM))) return status;
    std::printf("%s: [%u x %u] \n", infile.c_str(), grid.width, grid.height);

    const height_range range = adjust_heights(grid, settings);
    std::printf("Input file had range %1.5e .. %1.5e\n", static_cast<double>(range.min),
                static_cast<double>(range.max));
    if (settings.use_thresholds)
        std::printf("Selecting range (%1.3e - %1.3e)\n", static_cast<double>(settings.fmin),
                    static_cast<double>(settings.fmax));

    if (grid.width <= 8) dump_heightfield(grid);
    return write_heightfield(grid, outfile, *out_format);
}
