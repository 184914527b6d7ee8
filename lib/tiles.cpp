// SPDX-License-Identifier: MIT
// valetile's runs: a grid read once, its heights adjusted once for every
// tile, tiles written from its samples where the sample path writes the
// format, else from the float grid; sets read back whole.
#include "tiles.h"

#include "bands.h"
#include "formats.h"
#include "messages.h"
#include "numbers.h"
#include "parallel.h"
#include "runs.h"
#include "samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <span>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;
using heightfield::message_sink;

// The most tiles a run plans: each has a record and a file.
constexpr std::uint64_t max_tiles = std::uint64_t{1} << 24;

// With side 257, overlap 1 and a stride of 256, a length of 513 fits, since 512 is two strides,
// and 600 does not. The comparison with side comes first because the subtraction is unsigned and
// would wrap for a length below the overlap.
bool tile_axis::fits(std::uint64_t length) const {
    return length >= side && (length - overlap) % stride() == 0;
}

// Rounds down to the largest length that whole tiles cover. With side 257 and overlap 1, 600 gives
// 1 + 599 / 256 * 256 = 513; a length below one tile gives 0, which run_cut words as "nothing".
std::uint64_t tile_axis::crop(std::uint64_t length) const {
    if (length < side) return 0;
    return overlap + (length - overlap) / stride() * stride();
}

// Rounds up to the next length that fits: 600 with side 257 and overlap 1 becomes 1 + 3 * 256 =
// 769. The early return covers lengths up to one tile, among them those below the overlap, where
// the subtraction would wrap.
std::uint64_t tile_axis::pad(std::uint64_t length) const {
    if (length <= side) return side;
    return overlap + (length - overlap + stride() - 1) / stride() * stride();
}

// Whole tiles are counted by rounding down, partial ones by rounding up: 600 with side 257 and
// overlap 1 holds 2 whole tiles or 3 with a partial last one. The overlap is taken off once
// because n tiles cover n strides plus one overlap.
std::uint64_t tile_axis::count(std::uint64_t length, bool partial) const {
    if (!partial) return length < side ? 0 : (length - overlap) / stride();
    if (length <= side) return 1;
    return (length - overlap + stride() - 1) / stride();
}

// Tile i starts at i strides and is cut where the length ends. For 600 with side 257 and overlap
// 1, tile 2 starts at 512 and gets 88 cells. An index below count() leaves more than the overlap,
// so a partial tile brings new cells.
std::uint32_t tile_axis::extent(std::uint64_t length, std::uint64_t i) const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(side, length - i * stride()));
}

tile_axis make_axis(std::uint32_t side, std::uint32_t overlap) {
    // An overlap equal to the side would leave a stride of 0, by which the other methods divide.
    if (side == 0 || overlap >= side) throw usage_failure(message(msg::tile_side, side, overlap));
    return {side, overlap};
}

const char* engine_name(heightfield::tile_engine engine) {
    switch (engine) {
    case heightfield::tile_engine::unreal: return "Unreal";
    case heightfield::tile_engine::unity: return "Unity";
    case heightfield::tile_engine::hterrain: return "HTerrain";
    case heightfield::tile_engine::terrain3d: return "Terrain3D";
    }
    return "?";
}

std::vector<std::uint32_t> engine_sides(heightfield::tile_engine engine) {
    // The sides are gathered in whatever order the loops give, then sorted and made unique.
    // check_engine_side relies on that order for its binary search.
    std::vector<std::uint32_t> sides;
    switch (engine) {
    case heightfield::tile_engine::unreal:
        // Components of 1 or 2 sections of 7 to 255 quads, 1 to 32 of
        // them along a side, sharing their edge vertices.
        for (std::uint32_t n = 3; n <= 8; ++n)
            for (const std::uint32_t quads : {(1u << n) - 1, 2 * ((1u << n) - 1)})
                for (std::uint32_t c = 1; c <= 32; ++c) sides.push_back(c * quads + 1);
        // The products repeat: two components of 7 quads and one of 14 both give a side of 15. The
        // smallest side is 8 and the largest 32 * 510 + 1 = 16321.
        break;
    case heightfield::tile_engine::unity:
        // One more than a power of two, from 33 to 4097.
        for (std::uint32_t n = 5; n <= 12; ++n) sides.push_back((1u << n) + 1);
        break;
    case heightfield::tile_engine::hterrain:
        // The same form over a wider range, from 3 to 16385.
        for (std::uint32_t n = 1; n <= 14; ++n) sides.push_back((1u << n) + 1);
        break;
    case heightfield::tile_engine::terrain3d:
        // Plain powers of two from 1 to 65536, with no extra vertex to share, which goes with
        // run_cut setting the overlap to 0 for this engine.
        for (std::uint32_t n = 0; n <= 16; ++n) sides.push_back(1u << n);
        break;
    }
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    return sides;
}

void check_engine_side(heightfield::tile_engine engine, std::uint32_t side) {
    const std::vector<std::uint32_t> sides = engine_sides(engine);
    // lower_bound finds the first accepted side not below the one asked for, so its predecessor is
    // the nearest smaller one. Unity with 500 names "257 and 513". Beyond either end of the list
    // there is one neighbour, and the message names that alone.
    const auto above = std::lower_bound(sides.begin(), sides.end(), side);
    if (above != sides.end() && *above == side) return;
    std::string nearest;
    if (above != sides.begin()) nearest = std::to_string(*(above - 1));
    if (above != sides.end()) nearest += (nearest.empty() ? "" : " and ") + std::to_string(*above);
    throw usage_failure(message(msg::tile_engine_side, engine_name(engine), side, nearest.c_str()));
}

// ---- Names ----

tile_pattern::tile_pattern(const std::string& pattern) : text_(pattern) {
    // Tokens are looked for after the last slash. directory_ keeps its trailing slash, so name()
    // and find_set can put a file name straight after it.
    const std::size_t slash = pattern.rfind('/');
    const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    directory_ = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const bool has_x = file.find("{x}") != std::string::npos;
    const bool has_y = file.find("{y}") != std::string::npos;
    // A token in the directory would spread a set over several directories, while find_set lists
    // just one.
    if (directory_.find("{x}") != std::string::npos || directory_.find("{y}") != std::string::npos)
        throw usage_failure(message(msg::tile_pattern_directory, pattern.c_str()));
    // Both tokens are required: without one, tiles of different rows or columns would share a
    // name, and match() could not give both indices.
    if (!has_x || !has_y) throw usage_failure(message(msg::tile_pattern_tokens, pattern.c_str()));
    // The file name is split into alternating pieces: "h_{x}_{y}.tga" becomes "h_", x, "_", y and
    // ".tga". A piece without a token is literal text, and characters are added to the last one
    // until a token ends it. Other braces stay literal.
    for (std::size_t i = 0; i < file.size();) {
        if (file.compare(i, 3, "{x}") == 0 || file.compare(i, 3, "{y}") == 0) {
            pieces_.push_back({file[i + 1], {}});
            i += 3;
            continue;
        }
        if (pieces_.empty() || pieces_.back().token) pieces_.push_back({});
        pieces_.back().literal += file[i++];
    }
}

std::string tile_pattern::name(std::uint32_t x, std::uint32_t y, const heightfield::tile_naming& naming) const {
    // The start is added in 64 bits, so a large start does not wrap. Zeros fill the number up to
    // the asked width and a longer number is not cut: index 0 with start 1 and 3 digits gives
    // "001".
    const auto index = [&](std::uint32_t i) {
        std::string digits = std::to_string(std::uint64_t{i} + naming.start);
        if (digits.size() < naming.digits) digits.insert(0, naming.digits - digits.size(), '0');
        return digits;
    };
    std::string out = directory_;
    for (const piece& p : pieces_) out += p.token == 'x' ? index(x) : p.token == 'y' ? index(y) : p.literal;
    return out;
}

// Matches pieces from p on against s from `at` on, by recursion with backtracking. x and y carry
// the values taken so far, so a token that occurs twice must have the same value both times; the
// comparison is by number, so "7" and "07" agree.
bool tile_pattern::match_from(const std::string& s, std::size_t at, std::size_t p, std::optional<std::uint64_t>& x,
                              std::optional<std::uint64_t>& y) const {
    // The name must be used up together with the pieces; a name with trailing text does not match.
    if (p == pieces_.size()) return at == s.size();
    const piece& piece = pieces_[p];
    if (!piece.token)
        return s.compare(at, piece.literal.size(), piece.literal) == 0 &&
               match_from(s, at + piece.literal.size(), p + 1, x, y);
    std::optional<std::uint64_t>& slot = piece.token == 'x' ? x : y;
    // At most ten digits are taken, enough for a 32-bit index, and the cap keeps std::stoull
    // within its 64-bit range. A token that finds no digit skips the loop below and fails.
    std::size_t end = at;
    while (end < s.size() && end - at < 10 && s[end] >= '0' && s[end] <= '9') ++end;
    // Each shorter run of digits too, longest first, for a literal that
    // starts with a digit.
    for (; end > at; --end) {
        const std::uint64_t value = std::stoull(s.substr(at, end - at));
        // The slot is put back after a failed try, so the next shorter run is not compared with a
        // value from an abandoned one. For the pattern "t{x}1{y}" and the name "t1215", x is tried
        // as 1215 and 121 before 12 leaves "1" for the literal and 5 for y.
        const std::optional<std::uint64_t> saved = slot;
        if (slot && *slot != value) continue;
        slot = value;
        if (match_from(s, end, p + 1, x, y)) return true;
        slot = saved;
    }
    return false;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> tile_pattern::match(const std::string& file_name) const {
    std::optional<std::uint64_t> x;
    std::optional<std::uint64_t> y;
    if (!match_from(file_name, 0, 0, x, y)) return std::nullopt;
    // The constructor insists on both tokens, so a full match has set both values and they can be
    // read without a test. They are the numbers as written in the name, with the start still
    // included.
    return std::pair{*x, *y};
}

namespace {

// Drops a writer's or reader's progress lines, keeps its diagnostics.
class errors_only final : public message_sink {
public:
    explicit errors_only(message_sink& to) : to_(to) {}
    void out(std::string_view) override {}
    void err(std::string_view text) override { to_.err(text); }

private:
    message_sink& to_;
};

// Existing files are compared by device and inode, so a hard or symbolic link to the input counts
// as the input. A tile that does not exist yet has no inode, and then the resolved paths are
// compared instead. A path that cannot be resolved counts as different.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ec;
    const fs::path ca = fs::weakly_canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

shift_settings settings_of(const heightfield::convert_options& c) {
    // Negating, rescaling and a band exclude one another, so the flags are added up and a sum
    // above 1 is refused.
    if (int{c.negate} + int{c.rescale} + int{c.band.has_value()} > 1)
        throw usage_failure(message(msg::exclusive_options));
    shift_settings s;
    s.negate = c.negate;
    // Negation sets remap too, so the heights are negated and then mapped. Both paths of run_cut
    // follow that order.
    s.remap = c.negate || c.rescale || c.band;
    if (c.band) {
        s.use_thresholds = true;
        s.fmin = to_float(c.band->fmin);
        s.fmax = to_float(c.band->fmax);
    }
    return s;
}

void report_range(const height_range& range, const shift_settings& settings, message_sink& messages) {
    messages.out(message(msg::input_range, static_cast<double>(range.min), static_cast<double>(range.max)));
    if (settings.use_thresholds)
        messages.out(message(msg::selecting_range, static_cast<double>(settings.fmin), static_cast<double>(settings.fmax)));
}

// Where one tile's cells come from: the grid from column x0, row y0,
// tw x th of them; cells past the grid repeat its last column or row,
// or (float path) take `fill`.
struct tile_box {
    std::uint64_t x0 = 0;
    std::uint64_t y0 = 0;
    std::uint32_t tw = 0;
    std::uint32_t th = 0;
};

// Targa to Targa without a transform copies the samples: the float rules
// (sample / 65535, then truncation) can lose one, and an engine's heights
// must come back as they were.
bool verbatim(const sample_image& image, file_format out, const shift_settings& s) {
    return out == FORMAT_TGA && image.layout == sample_layout::pixels24 && !s.remap && !s.negate;
}

// A sample's Targa pixel, as the writer stores it: blue 0, low, high.
void put_pixel(unsigned s, std::uint8_t* out) {
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(s);
    out[2] = static_cast<std::uint8_t>(s >> 8);
}

// The codes of an input's samples: its code table, or its own samples.
// `image` holds the grid's rows from first_row on (all of them, or the
// band loaded), of a grid of grid_height rows.
struct tile_coder {
    const code_table& table;
    const sample_image& image;
    bool copy;
    std::uint32_t grid_height;
    std::uint32_t first_row = 0;
    // Cells b to e count from the first row the image holds, not from the grid's top, so the
    // caller takes first_row off beforehand. When copying, the stored blue is not carried over but
    // written as 0, as the Targa writer does.
    void fill(std::size_t b, std::size_t e, std::uint8_t* out) const {
        if (!copy) return table.fill(b, e, out);
        for (const std::uint8_t* p = image.data + 3 * b; b < e; ++b, p += 3, out += 3) {
            out[0] = 0;
            out[1] = p[1];
            out[2] = p[2];
        }
    }
    // The copying case is for Targa, which is written as bytes, so the 32-bit form goes to the
    // table without looking at `copy`.
    void fill(std::size_t b, std::size_t e, std::int32_t* out) const { table.fill(b, e, out); }
    void repeat(unsigned s, std::size_t n, std::uint8_t* out) const {
        if (!copy) return table.repeat(s, n, out);
        for (std::size_t k = 0; k < n; ++k) put_pixel(s, out + 3 * k);
    }
    void repeat(unsigned s, std::size_t n, std::int32_t* out) const { table.repeat(s, n, out); }
};

// Cells [begin, end) of a tile as codes at `out`, `step` units each.
template <typename Out>
void fill_tile_codes(const tile_coder& coder, const tile_box& box, std::size_t begin, std::size_t end, Out* out,
                     std::size_t step) {
    const sample_image& image = coder.image;
    const std::size_t w = image.width;
    for (std::size_t i = begin; i < end;) {
        const std::size_t r = i / box.tw;
        const std::size_t c0 = i % box.tw;
        const std::size_t c1 = std::min<std::size_t>(box.tw, c0 + (end - i));
        // The row is clamped to the grid's last row first and then made relative to the rows
        // loaded. Clamping to the image's own height would be wrong for a band, which holds just
        // part of the grid.
        const auto sy =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(box.y0 + r, coder.grid_height - 1) - coder.first_row);
        const std::size_t sx0 = box.x0 + c0;
        const std::size_t sx1 = box.x0 + c1;
        // Columns before `real` exist in the grid; the rest repeat its last column. With a grid 10
        // wide and a tile of 4 from column 8, a whole row gives 2 real cells and 2 repeats, while
        // a run starting at the tile's column 2 gives 2 repeats alone.
        const std::size_t real = std::min(sx1, w);
        if (sx0 < real) {
            coder.fill(sy * w + sx0, sy * w + real, out);
            out += (real - sx0) * step;
        }
        if (sx1 > std::max(sx0, real)) {
            // max(sx0, real) keeps the count right when the run itself starts past the grid:
            // counting from `real` would include cells before the run.
            const std::size_t n = sx1 - std::max(sx0, real);
            coder.repeat(image.sample(image.width - 1, sy), n, out);
            out += n * step;
        }
        i += c1 - c0;
    }
}

// Builds a tile of floats, with cells outside the grid taking `fill` or, without one, the nearest
// edge cell. The grid must have at least one row and column, since the last ones are reached by
// subtracting 1; run_cut refuses empty grids earlier.
height_grid tile_of_grid(const height_grid& grid, const tile_box& box, std::optional<float> fill) {
    height_grid tile = make_grid(box.tw, box.th);
    for (std::uint32_t r = 0; r < box.th; ++r) {
        float* row = tile.values.data() + std::size_t{r} * box.tw;
        const std::uint64_t sy = box.y0 + r;
        if (sy >= grid.height && fill) {
            std::fill(row, row + box.tw, *fill);
            continue;
        }
        const float* from = grid.values.data() + std::min<std::uint64_t>(sy, grid.height - 1) * grid.width;
        // A tile that starts right of the grid has no real cells, and the test comes first because
        // the unsigned difference would wrap.
        const std::size_t real = box.x0 < grid.width ? std::min<std::uint64_t>(box.tw, grid.width - box.x0) : 0;
        if (real > 0) std::memcpy(row, from + box.x0, real * sizeof(float));
        std::fill(row + real, row + box.tw, fill ? *fill : from[grid.width - 1]);
    }
    return tile;
}

// One tile to write: its record and its cells' source.
struct planned {
    heightfield::tile_record record;
    tile_box box;
};

// A writer's diagnostics, kept to be said in the tiles' order.
class collected_errors final : public message_sink {
public:
    explicit collected_errors(std::string& to) : to_(to) {}
    void out(std::string_view) override {}
    // Text is appended to a string owned by one tile's outcome, so tiles written at the same time
    // do not mix their messages.
    void err(std::string_view text) override { to_ += text; }

private:
    std::string& to_;
};

// Tiles of at most this many cells start no writer threads of their own
// (parallel.h's grains), so several are written at once, one per thread.
constexpr std::uint64_t small_tile_cells = 257 * 257;

// Writes the tiles in their order, a line for each; the first that fails
// ends the run with its diagnostics (those after it in its batch may be
// written, but are not reported). write_one returns the writer's status.
int write_tiles(std::span<const planned> tiles, message_sink& messages,
                const std::function<int(const planned&, message_sink&)>& write_one, std::string* reason) {
    // The first tile decides for the whole span, so the span must not be empty. With partial tiles
    // the first is also the largest, since those cut short lie at the right and bottom.
    const bool small = std::uint64_t{tiles[0].box.tw} * tiles[0].box.th <= small_tile_cells;
    // Small tiles go out in batches of eight per worker; larger ones go one by one, which leaves
    // the threads to the writer inside. A batch also bounds how many outcomes are held before they
    // are reported.
    const std::size_t batch = small ? std::size_t{worker_count()} * 8 : 1;
    struct outcome {
        int status = 0;
        std::string errors;
        std::exception_ptr thrown;
    };
    for (std::size_t first = 0; first < tiles.size(); first += batch) {
        const std::size_t n = std::min(batch, tiles.size() - first);
        std::vector<outcome> outcomes(n);
        // An exception is stored in the tile's own slot instead of leaving the worker, so it can
        // be raised later in tile order. No lock is needed because index k touches outcomes[k]
        // alone.
        const auto one = [&](std::size_t k) {
            collected_errors errors(outcomes[k].errors);
            try {
                outcomes[k].status = write_one(tiles[first + k], errors);
            } catch (...) {
                outcomes[k].thrown = std::current_exception();
            }
        };
        if (n == 1)
            one(0);
        else
            for_each_shared(n, n, one);
        // Results are reported in tile order whichever finished first. A tile's diagnostics are
        // said before its exception is raised again or its status returned, so the cause is not
        // lost, and its "written" line appears only on success.
        for (std::size_t k = 0; k < n; ++k) {
            const outcome& o = outcomes[k];
            const planned& p = tiles[first + k];
            if (!o.errors.empty()) messages.err(o.errors);
            if (o.thrown) std::rethrow_exception(o.thrown);
            if (o.status) {
                if (reason) *reason = message(msg::writing_status, p.record.path.c_str(), o.status);
                return o.status;
            }
            messages.out(message(msg::tile_written, p.record.path.c_str(), p.box.tw, p.box.th,
                                 static_cast<unsigned>(p.box.x0), static_cast<unsigned>(p.box.y0)));
        }
    }
    return 0;
}

}  // namespace

int run_cut(const std::string& infile, std::uint32_t side, const std::string& pattern,
            const heightfield::cut_options& options, message_sink& messages,
            std::vector<heightfield::tile_record>* records, std::string* reason) {
    // Everything the command line decides is checked before the input is
    // opened.
    const tile_pattern names(pattern);
    // A copy, because the engine may change the overlap; the axis and the messages below use this
    // value rather than the option.
    std::uint32_t overlap = options.overlap;
    if (options.engine) {
        check_engine_side(*options.engine, side);
        // This engine's tiles share no cells. An overlap the user asked for explicitly is refused
        // unless it is 0, while a default one is dropped silently.
        if (*options.engine == heightfield::tile_engine::terrain3d) {
            if (options.overlap_given && overlap != 0) throw usage_failure(message(msg::tile_engine_overlap, overlap));
            overlap = 0;
        }
    }
    const tile_axis axis = make_axis(side, overlap);
    const shift_settings settings = settings_of(options.convert);
    // The tiles' format comes from the pattern's extension, and unlike the input's it has no
    // fallback: an unknown one ends the run before anything is read.
    const auto out_format = format_from_extension(pattern);
    if (!out_format) throw usage_failure(message(msg::unknown_extension, pattern.c_str()));
    if (!heightfield::has_writer(*out_format))
        throw usage_failure(message(msg::no_writer, format_letters(*out_format).c_str()));
    if (*out_format == FORMAT_GIF || *out_format == FORMAT_PGM || *out_format == FORMAT_PG8)
        messages.err(message(msg::tile_eight_bits, format_letters(*out_format).c_str()));

    if (settings.negate)
        messages.out(message(msg::inverting));
    else if (settings.remap && !settings.use_thresholds)
        messages.out(message(msg::rescaling));

    const auto in_format = format_from_extension(infile);
    // An unknown input extension is a warning, and the file is then opened as PGM.
    if (!in_format) messages.err(message(msg::unknown_extension_warning, infile.c_str()));
    // Messages pass through `reading`, whose last error text becomes the caller's reason when no
    // reader is given.
    keep_last_err reading(&messages);
    const read_options read{.messages = &reading, .max_cells = options.max_cells};
    // The sample path writes from the input's samples; a fill height has
    // no sample, so it stays on floats. Where the samples are rows of the
    // file they are read a band of tiles at a time, else whole.
    const bool sampled = sample_path_writes(*out_format) && options.fit != heightfield::tile_fit::value;
    const std::unique_ptr<band_reader> bands =
        sampled ? band_reader::open(infile, in_format.value_or(FORMAT_PGM), read) : nullptr;
    reader_ptr reader;
    // The whole-file reader is opened when the samples cannot be read by bands or the run needs
    // floats. Exactly one of `bands` and `reader` is set from here on.
    if (!bands) {
        reader = open_input(infile, in_format.value_or(FORMAT_PGM), read);
        if (!reader) {
            if (reason) *reason = reading.last();
            return 1;
        }
    }
    const std::uint32_t w = bands ? bands->width() : reader->width();
    const std::uint32_t h = bands ? bands->height() : reader->height();
    messages.out(message(msg::grid_shape, infile.c_str(), w, h));
    // Code further down takes the last row and column and looks at the first tile, so a grid
    // without cells has to stop here.
    if (w == 0 || h == 0) throw fatal_error(message(msg::tile_no_cells, infile.c_str()));

    const bool partial = options.fit == heightfield::tile_fit::partial;
    const bool padded = options.fit == heightfield::tile_fit::edge || options.fit == heightfield::tile_fit::value;
    if (!partial && (!axis.fits(w) || !axis.fits(h))) {
        if (!padded) {
            // The message offers both ways out. A 600 x 600 grid with side 257 and overlap 1 could
            // be cropped to 513 x 513 or padded to 769 x 769; if either side is below one tile,
            // there is nothing to crop to.
            const std::uint64_t cw = axis.crop(w);
            const std::uint64_t ch = axis.crop(h);
            const std::string crop = cw && ch ? std::to_string(cw) + " x " + std::to_string(ch) : "nothing";
            const std::string pad = std::to_string(axis.pad(w)) + " x " + std::to_string(axis.pad(h));
            throw fatal_error(message(msg::tile_fit, w, h, side, overlap, crop.c_str(), pad.c_str()));
        }
    }
    // The extent the tiles cover: the grid, or the grid padded out.
    const std::uint64_t ew = padded ? axis.pad(w) : w;
    const std::uint64_t eh = padded ? axis.pad(h) : h;
    if (ew > UINT32_MAX || eh > UINT32_MAX)
        throw fatal_error(message(msg::tile_too_large, static_cast<unsigned long long>(ew),
                                  static_cast<unsigned long long>(eh)));
    // A tile must be a grid that can be asked for; the cell limit holds
    // for the padded grid too.
    if (!grid_fits(std::min<std::uint64_t>(side, ew), std::min<std::uint64_t>(side, eh)))
        throw memory_failure(message(msg::result_allocation));
    check_cell_limit(ew, eh, options.max_cells);
    const std::uint64_t nx = axis.count(ew, partial);
    const std::uint64_t ny = axis.count(eh, partial);
    // The extents fit in 32 bits, so neither count exceeds that and their product cannot overflow
    // 64 bits.
    if (nx * ny > max_tiles)
        throw fatal_error(message(msg::tile_count, static_cast<unsigned long long>(nx),
                                  static_cast<unsigned long long>(ny)));
    // A lambda because the sample path and the float path both say this after the range line,
    // which each obtains in its own way.
    const auto say_cutting = [&] {
        // A padded grid's size to crop back to, for the stitch.
        if (ew != w || eh != h)
            messages.out(message(msg::tile_padded, w, h, static_cast<unsigned>(ew), static_cast<unsigned>(eh), w, h));
        messages.out(message(msg::tile_cutting, infile.c_str(), static_cast<unsigned>(nx), static_cast<unsigned>(ny),
                             side, side, overlap));
    };

    // The plan is complete before a tile is written, so a name clash with the input ends the run
    // with no output. The order is row by row from the top, and the band loop below depends on it
    // to take nx tiles as one row.
    std::vector<planned> tiles;
    tiles.reserve(nx * ny);
    for (std::uint64_t ty = 0; ty < ny; ++ty)
        for (std::uint64_t tx = 0; tx < nx; ++tx) {
            planned p;
            // Neighbouring boxes start one stride apart and so share the overlap. The extents are
            // cut at the padded size, which makes padded tiles full size and leaves it to the fill
            // step to supply the cells outside the grid.
            p.box = {tx * axis.stride(), ty * axis.stride(), axis.extent(ew, tx), axis.extent(eh, ty)};
            // Counting from the bottom changes the name and the record's index but not the box:
            // with 4 rows the top one is named 3. names.name() adds the start itself, so it gets
            // the index without it, while the record's index has it added here.
            const auto named_y = static_cast<std::uint32_t>(options.naming.y_from_bottom ? ny - 1 - ty : ty);
            p.record = {static_cast<std::uint32_t>(tx + options.naming.start),
                        static_cast<std::uint32_t>(named_y + options.naming.start),
                        static_cast<std::uint32_t>(p.box.y0),
                        static_cast<std::uint32_t>(p.box.x0),
                        p.box.tw,
                        p.box.th,
                        names.name(static_cast<std::uint32_t>(tx), named_y, options.naming)};
            if (same_file(p.record.path, infile))
                throw usage_failure(message(msg::tile_over_input, p.record.path.c_str(), infile.c_str()));
            tiles.push_back(std::move(p));
        }

    // The sample path writes from the input's samples as it goes, so no
    // tile may be the input.
    std::optional<sample_image> whole;
    // A reader may have no samples to give; `whole` then stays empty and the run falls through to
    // the float path.
    if (sampled && !bands) whole = reader->samples();
    if (bands || whole) {
        sample_extremes ends;
        if (bands) {
            bands->report(messages);
            // A band holds the rows of one row of tiles; the bottom-up pass
            // for the extremes leaves the first of them loaded.
            bands->reserve(std::min(side, h));
            ends = bands->extremes();
        } else {
            ends = find_sample_extremes(*whole);
        }
        const sample_image& image = bands ? bands->image() : *whole;
        const float lo = image.value(ends.lo);
        const float hi = image.value(ends.hi);
        // Negation reverses the order, so the negated high end becomes the minimum. The range is
        // that of the heights before any remapping, which is what the map is built from.
        const height_range range = settings.negate ? height_range{negated(hi), negated(lo)} : height_range{lo, hi};
        report_range(range, settings, messages);
        say_cutting();
        const band_map map = band_map_for(settings, range);
        // A table's choice of coding by cell or by table follows the
        // cells it is made for (a band's here); the codes are the same.
        const code_table table(*find_format(*out_format), image, ends, [&](float* v, std::size_t count) {
            if (settings.negate)
                for (std::size_t k = 0; k < count; ++k) v[k] = negated(v[k]);
            if (settings.remap)
                for (std::size_t k = 0; k < count; ++k) v[k] = map(v[k]);
        });
        // Not const, because first_row moves with each band. For whole images it stays 0.
        tile_coder coder{table, image, verbatim(image, *out_format, settings), h};
        const std::size_t step = table.bytes_per_cell();
        // The writer picks one of the two fill functions according to the codes it wants. Byte
        // output advances by the table's bytes per cell, 32-bit output by one element per cell.
        // The box is held by reference and belongs to `tiles`, which outlives the write.
        const auto write_one = [&](const planned& p, message_sink& errors) {
            const tile_box& box = p.box;
            return write_sampled(*out_format, box.tw, box.th, p.record.path, {.messages = &errors},
                                 {[&](std::size_t b, std::size_t e, std::uint8_t* out) {
                                      fill_tile_codes(coder, box, b, e, out, step);
                                  },
                                  [&](std::size_t b, std::size_t e, std::int32_t* out) {
                                      fill_tile_codes(coder, box, b, e, out, 1);
                                  }});
        };
        if (!bands) {
            if (const int status = write_tiles(tiles, messages, write_one, reason)) return status;
        } else {
            // Row of tiles by row: its rows loaded (those shared with the
            // row above kept), then its tiles written on all threads.
            for (std::size_t first = 0; first < tiles.size(); first += nx) {
                // A row's tiles share their top row and height, so the first one tells which grid
                // rows the whole row needs.
                const std::span<const planned> row(tiles.data() + first, static_cast<std::size_t>(nx));
                const auto y0 = static_cast<std::uint32_t>(row[0].box.y0);
                // A padded tile hangs over the grid's end, and the rows to load stop at the last
                // real one. For 600 rows with side 257 and overlap 1, the third row of tiles
                // starts at 512 and loads 88 rows; row 599, which the padding repeats, is among
                // them.
                const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(y0 + row[0].box.th, h));
                bands->load(y0, end - y0);
                // Must be set after the load and before the tiles are written: fill_tile_codes
                // subtracts it to turn grid rows into rows of the loaded band.
                coder.first_row = y0;
                if (const int status = write_tiles(row, messages, write_one, reason)) return status;
            }
        }
    } else {
        height_grid grid = reader->grid();
        // The grid is changed in place, once, so neighbouring tiles hold identical values in the
        // cells they share.
        const height_range range = adjust_heights(grid, settings);
        report_range(range, settings, messages);
        say_cutting();
        std::optional<float> fill;
        // The fill height is given in the input's terms, so it goes through the same negation and
        // map as the grid. With the edge fit `fill` stays empty and tile_of_grid repeats the
        // border cells.
        if (options.fit == heightfield::tile_fit::value) {
            float v = options.pad_value;
            if (settings.negate) v = negated(v);
            if (settings.remap) v = band_map_for(settings, range)(v);
            fill = v;
        }
        if (const int status = write_tiles(
                tiles, messages,
                [&](const planned& p, message_sink& errors) {
                    const height_grid tile = tile_of_grid(grid, p.box, fill);
                    return write_heightfield(tile, p.record.path, *out_format, {.messages = &errors});
                },
                reason))
            return status;
    }
    // The caller's list is replaced after the last tile has been written; a run that returns early
    // or throws leaves it as it was. The records are moved out, so `tiles` must not be used past
    // this point.
    if (records) {
        records->clear();
        for (planned& p : tiles) records->push_back(std::move(p.record));
    }
    return 0;
}

// ---- Sets ----

namespace {

// A set's tiles as found beside the pattern, read whole, in rows from
// the top.
struct tile_set {
    // Tile (c, r) is at index r * columns + c in `names` and in whichever of `grids` and `images`
    // is in use. Once read_set returns just one of those two is filled, and width() and height()
    // choose by whether `images` is empty.
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::vector<std::string> names;  // row-major, top row first
    std::vector<height_grid> grids;
    // Instead of grids, where a stitch copies Targa samples.
    std::vector<sample_image> images;
    std::uint32_t width(std::size_t i) const { return images.empty() ? grids[i].width : images[i].width; }
    std::uint32_t height(std::size_t i) const { return images.empty() ? grids[i].height : images[i].height; }
    // The first tile's sides, which the others are measured against.
    std::uint32_t side_w = 0;
    std::uint32_t side_h = 0;
};

// The names the pattern's directory holds, by their (column, row) from
// the top; every index from the start up to the largest present.
void find_set(const tile_pattern& names, const heightfield::set_options& options, tile_set& set) {
    // An empty directory means the current one for listing, but the paths built below keep the
    // pattern's own directory text, so they read as the user wrote them.
    const fs::path dir = names.directory().empty() ? fs::path(".") : fs::path(names.directory());
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> found;
    std::error_code ec;
    // The error-code forms do not throw: a directory that cannot be opened ends the loop at once,
    // and the run then reports that no tile was found.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const auto index = names.match(file);
        // Names with an index below the start are skipped as not belonging to the set. This also
        // keeps the subtraction below from wrapping.
        if (!index || index->first < options.naming.start || index->second < options.naming.start) continue;
        const std::pair<std::uint64_t, std::uint64_t> key{index->first - options.naming.start,
                                                          index->second - options.naming.start};
        const std::string path = names.directory() + file;
        // Two files can mean the same tile, such as h_1_0 and h_01_0, since match() compares
        // numbers. The message puts the smaller name first, so it does not depend on the order in
        // which the directory lists them.
        const auto [at, added] = found.emplace(key, path);
        if (!added) {
            const std::string& a = std::min(at->second, path);
            const std::string& b = std::max(at->second, path);
            throw fatal_error(message(msg::tile_same_index, a.c_str(), b.c_str()));
        }
    }
    if (found.empty()) throw fatal_error(message(msg::tile_none, names.text().c_str()));
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    for (const auto& [key, path] : found) {
        nx = std::max(nx, key.first + 1);
        ny = std::max(ny, key.second + 1);
    }
    // An index can have ten digits, so the product of two counts could overflow 64 bits. Testing
    // each count first means the multiplication is reached with both at most 2^24.
    if (nx > max_tiles || ny > max_tiles || nx * ny > max_tiles)
        throw fatal_error(
            message(msg::tile_count, static_cast<unsigned long long>(nx), static_cast<unsigned long long>(ny)));
    set.columns = static_cast<std::uint32_t>(nx);
    set.rows = static_cast<std::uint32_t>(ny);
    // The gaps are collected and reported in one error, so the user sees the whole list at once.
    // The empty name put in for a gap keeps the row-major positions, but does not leave this
    // function.
    std::string missing;
    for (std::uint32_t r = 0; r < set.rows; ++r)
        for (std::uint32_t c = 0; c < set.columns; ++c) {
            // Names counted from the bottom are turned round here: with 3 rows, the top row looks
            // for index 2. After this, rows in the set count from the top.
            const std::uint32_t named_y = options.naming.y_from_bottom ? set.rows - 1 - r : r;
            const auto at = found.find({c, named_y});
            if (at == found.end()) {
                missing += message(msg::tile_missing, names.name(c, named_y, options.naming).c_str());
                set.names.emplace_back();
            } else {
                set.names.push_back(at->second);
            }
        }
    if (!missing.empty()) throw fatal_error(missing);
}

// Whether two tiles' samples have one reader's rule for their heights.
bool same_rule(const sample_image& a, const sample_image& b) {
    return a.value_rule == b.value_rule && a.maxval == b.maxval;
}

// `keep_samples`: keep the tiles' samples where every one gives them,
// all by one rule.
void read_set(const heightfield::set_options& options, message_sink& messages, tile_set& set, bool keep_samples) {
    errors_only reader_errors(messages);
    for (const std::string& name : set.names) {
        const auto format = format_from_extension(name);
        keep_last_err seen(&reader_errors);
        if (!format) seen.err(message(msg::unknown_extension_warning, name.c_str()));
        const reader_ptr reader =
            open_input(name, format.value_or(FORMAT_PGM),
                       {.quiet = true, .echo_comments = false, .messages = &seen, .max_cells = options.max_cells});
        // A quiet read gives no reader for a truncated file, and here that is fatal too, since a
        // set with a hole cannot be used. The text is the reader's last message, or a general one
        // when it said nothing.
        if (!reader) throw fatal_error(seen.last().empty() ? message(msg::reading_status, name.c_str(), 1) : seen.last());
        // Once one tile has gone to floats, `grids` is no longer empty and later tiles go there
        // directly, so the two lists do not end up mixed.
        if (keep_samples && set.grids.empty()) {
            std::optional<sample_image> image = reader->samples();
            if (image && (set.images.empty() || same_rule(set.images[0], *image))) {
                set.images.push_back(std::move(*image));
                continue;
            }
            // One tile without them, or with another rule, takes the set to floats.
            for (const sample_image& taken : set.images) set.grids.push_back(grid_of_samples(taken));
            set.images.clear();
            keep_samples = false;
            // Samples taken from the reader but not kept because of their rule are converted here
            // instead of asking the reader again for a grid.
            if (image) {
                set.grids.push_back(grid_of_samples(*image));
                continue;
            }
        }
        set.grids.push_back(reader->grid());
    }
    // find_set refuses an empty set, so tile 0 exists.
    set.side_w = set.width(0);
    set.side_h = set.height(0);
}

// Samples [x0, x1) of row y as 16-bit samples, most significant byte
// first, at `out`; the layout chosen once for the row.
void copy_samples(const sample_image& image, std::uint32_t x0, std::uint32_t x1, std::uint32_t y, std::uint8_t* out) {
    const std::size_t w = image.width;
    const std::uint8_t* d = image.data;
    // Writes a sample high byte first and moves `out` on, so the cases below just supply numbers:
    // 0x1234 is stored as 0x12, 0x34.
    const auto put = [&out](unsigned s) {
        out[0] = static_cast<std::uint8_t>(s >> 8);
        out[1] = static_cast<std::uint8_t>(s);
        out += 2;
    };
    switch (image.layout) {
    // Eight-bit samples are widened, not scaled: 0xC8 becomes 0x00, 0xC8. The maxval carried over
    // with the image still gives the right height.
    case sample_layout::bytes:
        for (const std::uint8_t* p = d + y * w + x0; x0 < x1; ++x0, ++p) put(*p);
        break;
    // These samples are in the wanted byte order already, so the run is copied whole.
    case sample_layout::words:
        std::memcpy(out, d + 2 * (y * w + x0), std::size_t{2} * (x1 - x0));
        break;
    // Blue, the first byte of a pixel, carries nothing; red is the high byte and green the low
    // one.
    case sample_layout::pixels24:
        for (const std::uint8_t* p = d + 3 * (y * w + x0); x0 < x1; ++x0, p += 3) put(unsigned{p[2]} << 8 | p[1]);
        break;
    // A row stores its w high bytes first and its w low bytes after them, so the halves of a
    // sample lie w bytes apart.
    case sample_layout::halves:
        for (const std::uint8_t* row = d + 2 * w * y; x0 < x1; ++x0) put(unsigned{row[x0]} << 8 | row[w + x0]);
        break;
    // Stored low byte first, so the bytes are swapped.
    case sample_layout::le_words:
        for (const std::uint8_t* p = d + 2 * (y * w + x0); x0 < x1; ++x0, p += 2) put(unsigned{p[1]} << 8 | p[0]);
        break;
    }
}

// The sides tile (c, r) must have: the first tile's, but under -partial
// the last column's and row's may be smaller (and above the overlap).
bool size_ok(const tile_set& set, std::uint32_t c, std::uint32_t r, const heightfield::set_options& options) {
    const std::size_t i = std::size_t{r} * set.columns + c;
    // With first tiles of 257 and overlap 1, a last column 88 wide passes under the partial
    // option, but one 1 wide does not: it would hold shared cells and nothing new.
    const auto ok = [&](std::uint32_t got, std::uint32_t want, bool last) {
        return got == want || (options.partial && last && got > options.overlap && got < want);
    };
    return ok(set.width(i), set.side_w, c + 1 == set.columns) && ok(set.height(i), set.side_h, r + 1 == set.rows);
}

std::string size_line(const tile_set& set, std::size_t i) {
    return message(msg::tile_size, set.names[i].c_str(), set.width(i), set.height(i), set.side_w, set.side_h);
}

// The first tile's sides must leave a stride.
void check_first_tile(const tile_set& set, const heightfield::set_options& options) {
    // A side equal to the overlap is refused too. It would make the step between tiles 0, and
    // run_stitch divides by that step.
    const std::uint32_t smaller = std::min(set.side_w, set.side_h);
    if (smaller <= options.overlap) throw fatal_error(message(msg::tile_side, smaller, options.overlap));
}

}  // namespace

int run_stitch(const std::string& pattern, const std::string& outfile, const heightfield::set_options& options,
               message_sink& messages, std::string* reason) {
    const tile_pattern names(pattern);
    if (options.crop && (options.crop->width == 0 || options.crop->height == 0))
        throw usage_failure(message(msg::tile_crop_sides, options.crop->width, options.crop->height));
    const auto out_format = format_from_extension(outfile);
    if (!out_format) throw usage_failure(message(msg::unknown_extension, outfile.c_str()));
    if (!heightfield::has_writer(*out_format))
        throw usage_failure(message(msg::no_writer, format_letters(*out_format).c_str()));
    tile_set set;
    find_set(names, options, set);
    // Samples are asked for when the output format can be written from them; otherwise the tiles
    // come as floats straight away.
    read_set(options, messages, set, sample_path_writes(*out_format));
    check_first_tile(set, options);
    // Sizes are checked before anything is placed, because the copying below works out its
    // positions from the first tile's sides.
    for (std::uint32_t r = 0; r < set.rows; ++r)
        for (std::uint32_t c = 0; c < set.columns; ++c)
            if (!size_ok(set, c, r, options)) throw fatal_error(size_line(set, std::size_t{r} * set.columns + c));

    const std::uint32_t sx = set.side_w - options.overlap;
    const std::uint32_t sy = set.side_h - options.overlap;
    // All columns but the last advance by one stride, and the last adds its full width: three
    // columns of 257, 257 and 88 with overlap 1 give 2 * 256 + 88 = 600. The height does the same
    // down the first column.
    const std::uint64_t width = std::uint64_t{set.columns - 1} * sx + set.width(set.columns - 1);
    const std::uint64_t height = std::uint64_t{set.rows - 1} * sy + set.height(std::size_t{set.rows - 1} * set.columns);
    if (width > UINT32_MAX || height > UINT32_MAX || !grid_fits(width, height))
        throw memory_failure(message(msg::result_allocation));
    // A crop can shrink the result but not extend it; it keeps the top left part, which undoes the
    // padding a cut added on the right and bottom.
    if (options.crop && (options.crop->width > width || options.crop->height > height))
        throw fatal_error(message(msg::tile_crop_outside, options.crop->width, options.crop->height,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height)));
    check_cell_limit(width, height, options.max_cells);
    messages.out(message(msg::tile_stitching, set.columns, set.rows, set.side_w, set.side_h, options.overlap));
    const std::uint32_t rw = options.crop ? options.crop->width : static_cast<std::uint32_t>(width);
    const std::uint32_t rh = options.crop ? options.crop->height : static_cast<std::uint32_t>(height);
    // The shared cells are taken once, from the tile above or to the left:
    // result row Y comes from tile row r, the last whose rows reach it
    // past the ones it shares. copy_row(tile, row, first column, end
    // column, at) for the columns of each tile's row that fall inside the
    // result; rows are placed on all threads.
    const auto place = [&](auto copy_row) {
        const std::uint32_t overlap = options.overlap;
        parallel_for(rh, 64, [&](std::size_t b, std::size_t e) {
            for (std::size_t row = b; row < e; ++row) {
                // With side 257 and overlap 1, result row 256 gives (256 - 1) / 256 = 0 and is the
                // last row of the upper tile, while row 257 gives 1 and is that tile's row 1. Rows
                // below the overlap are set apart because the subtraction would wrap.
                const auto r = static_cast<std::uint32_t>(
                    row < overlap ? 0 : std::min<std::uint64_t>(set.rows - 1, (row - overlap) / sy));
                const auto y = static_cast<std::uint32_t>(row - std::uint64_t{r} * sy);
                for (std::uint32_t c = 0; c < set.columns; ++c) {
                    const std::size_t i = std::size_t{r} * set.columns + c;
                    // Tiles after the first column leave out the columns they share, which the
                    // tile to the left has already supplied.
                    const std::uint32_t skip_x = c > 0 ? overlap : 0;
                    const std::uint64_t left = std::uint64_t{c} * sx;
                    // The tile's first new column lies beyond a cropped result, and so do those of
                    // the tiles to its right.
                    if (left + skip_x >= rw) break;
                    // The end is counted in the tile's own columns. With a result 300 wide and a
                    // tile starting at 256, it is 44; skipping one shared column leaves 43 cells
                    // for columns 257 to 299.
                    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(set.width(i), rw - left));
                    copy_row(i, y, skip_x, end, row * rw + left + skip_x);
                }
            }
        });
    };
    int status = 0;
    if (!set.images.empty() && *out_format == FORMAT_TGA && set.images[0].layout == sample_layout::pixels24) {
        // The 16-bit numbers themselves are gathered and put_pixel makes pixels of them again, so
        // no height is computed and no rounding can occur. It also takes two bytes per cell where
        // a pixel takes three.
        std::vector<std::uint16_t> samples(std::size_t{rw} * rh);
        place([&](std::size_t i, std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::size_t to) {
            const sample_image& image = set.images[i];
            const std::uint8_t* p = image.data + 3 * (std::size_t{y} * image.width + x0);
            for (std::uint32_t x = x0; x < x1; ++x, p += 3)
                samples[to++] = static_cast<std::uint16_t>(p[2] << 8 | p[1]);
        });
        // The tiles' files may be the output.
        set.images.clear();
        messages.out(message(msg::grid_shape, outfile.c_str(), rw, rh));
        status = write_sampled(FORMAT_TGA, rw, rh, outfile, {.messages = &messages},
                               {[&](std::size_t b, std::size_t e, std::uint8_t* out) {
                                    for (; b < e; ++b, out += 3) put_pixel(samples[b], out);
                                },
                                {}});
    } else if (!set.images.empty()) {
        // The tiles' samples into one image of 16-bit samples (most
        // significant byte first) with their rule, written through a code
        // table: the float path's bytes, without a grid of floats per tile
        // and for the result.
        std::unique_ptr<std::uint8_t, free_deleter> block(
            static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(std::size_t{2} * rw * rh, 1))));
        if (!block) throw memory_failure(message(msg::result_allocation));
        std::uint8_t* words = block.get();
        place([&](std::size_t i, std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::size_t to) {
            // `to` counts samples, while `words` is addressed in bytes, hence the factor of 2.
            copy_samples(set.images[i], x0, x1, y, words + 2 * to);
        });
        sample_image result;
        result.width = rw;
        result.height = rh;
        result.layout = sample_layout::words;
        result.data = words;
        // read_set keeps images just when their rule and maxval agree, so the first tile's speak
        // for the joined image.
        result.value_rule = set.images[0].value_rule;
        result.maxval = set.images[0].maxval;
        // The tiles' files may be the output.
        set.images.clear();
        // Every 16-bit sample has its code: no pass to find the range.
        const code_table table(*find_format(*out_format), result, {0, 0xFFFF}, [](float*, std::size_t) {});
        messages.out(message(msg::grid_shape, outfile.c_str(), rw, rh));
        status = write_sampled(*out_format, rw, rh, outfile, {.messages = &messages},
                               {[&](std::size_t b, std::size_t e, std::uint8_t* out) { table.fill(b, e, out); },
                                [&](std::size_t b, std::size_t e, std::int32_t* out) { table.fill(b, e, out); }});
    } else {
        height_grid result = make_grid(rw, rh);
        place([&](std::size_t i, std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::size_t to) {
            const height_grid& g = set.grids[i];
            // The floats are copied bit for bit, so the heights reach the writer unchanged.
            std::memcpy(result.values.data() + to, g.values.data() + std::size_t{y} * g.width + x0,
                        std::size_t{x1 - x0} * sizeof(float));
        });
        messages.out(message(msg::grid_shape, outfile.c_str(), rw, rh));
        status = write_heightfield(result, outfile, *out_format, {.messages = &messages});
    }
    // The reason is filled in for a writer that returned a status; errors that are thrown carry
    // their own text.
    if (status && reason) *reason = message(msg::writing_status, outfile.c_str(), status);
    return status;
}

int run_check(const std::string& pattern, const heightfield::set_options& options, message_sink& messages,
              heightfield::set_report* report) {
    const tile_pattern names(pattern);
    tile_set set;
    find_set(names, options, set);
    // Samples are not kept, so `grids` is filled for every tile and seams are compared as heights,
    // whatever formats the tiles have.
    read_set(options, messages, set, false);
    check_first_tile(set, options);
    heightfield::set_report found;
    found.columns = set.columns;
    found.rows = set.rows;
    // Remembers which tiles passed the size check, since the seams can be compared only between
    // two that did.
    std::vector<bool> sized(set.grids.size());
    for (std::uint32_t r = 0; r < set.rows; ++r)
        for (std::uint32_t c = 0; c < set.columns; ++c) {
            const std::size_t i = std::size_t{r} * set.columns + c;
            sized[i] = size_ok(set, c, r, options);
            if (!sized[i]) {
                // A wrong size is reported and the check goes on, so one run lists them all; a
                // stitch stops at the first.
                found.wrong_sizes.push_back(size_line(set, i));
                messages.err(found.wrong_sizes.back());
            }
        }
    // Seams between tiles of their sizes: the right or lower neighbour's
    // first `overlap` columns or rows against this tile's last ones.
    unsigned differing = 0;
    const std::uint32_t ov = options.overlap;
    for (std::uint32_t r = 0; r < set.rows && ov > 0; ++r)
        for (std::uint32_t c = 0; c < set.columns; ++c)
            for (const bool across : {true, false}) {
                const std::uint32_t nc = across ? c + 1 : c;
                const std::uint32_t nr = across ? r : r + 1;
                if (nc >= set.columns || nr >= set.rows) continue;
                const std::size_t i = std::size_t{r} * set.columns + c;
                const std::size_t j = std::size_t{nr} * set.columns + nc;
                // The edge of a tile of the wrong size does not lie where the neighbour expects
                // it, so its seams are left out and not counted among those checked.
                if (!sized[i] || !sized[j]) continue;
                const height_grid& a = set.grids[i];
                const height_grid& b = set.grids[j];
                heightfield::seam_report seam{set.names[i], set.names[j], true, 0.0};
                // Across the seam the span is the overlap; along it, the shorter of the two tiles,
                // since tiles in a partial last row or column may be smaller.
                const std::uint32_t span_w = across ? ov : std::min(a.width, b.width);
                const std::uint32_t span_h = across ? std::min(a.height, b.height) : ov;
                for (std::uint32_t y = 0; y < span_h; ++y)
                    for (std::uint32_t x = 0; x < span_w; ++x) {
                        // The last `ov` columns or rows of one tile lie over the first ones of the
                        // next. With a width of 257 and an overlap of 1, column 256 is compared
                        // with the neighbour's column 0.
                        const float va = across ? a.at(a.width - ov + x, y) : a.at(x, a.height - ov + y);
                        const float vb = b.at(x, y);
                        // The comparison is by bits, so the same NaN on both sides counts as
                        // equal, while 0 and -0 count as different even though their difference is
                        // 0.
                        if (std::memcmp(&va, &vb, sizeof(float)) == 0) continue;
                        seam.equal = false;
                        const double d = std::fabs(static_cast<double>(va) - static_cast<double>(vb));
                        // A NaN difference replaces the largest so far and then stays, because no
                        // number compares greater than NaN. The report thus shows that a seam had
                        // cells with no measurable difference.
                        if (std::isnan(d) || d > seam.largest_difference) seam.largest_difference = d;
                    }
                if (!seam.equal) {
                    ++differing;
                    messages.err(message(msg::tile_seam, seam.first.c_str(), seam.second.c_str(),
                                         seam.largest_difference));
                }
                // Equal seams are recorded too, so the report's list is also the count of seams
                // compared.
                found.seams.push_back(std::move(seam));
            }
    // Missing tiles do not appear here, because find_set has already thrown for them.
    found.ok = differing == 0 && found.wrong_sizes.empty();
    const auto seams = static_cast<unsigned>(found.seams.size());
    if (found.ok)
        messages.out(message(msg::tile_checked, set.columns, set.rows, seams));
    else
        messages.out(message(msg::tile_check_failed, set.columns, set.rows, differing, seams,
                             static_cast<unsigned>(found.wrong_sizes.size())));
    const int status = found.ok ? 0 : 1;
    // The report is moved out last, after the messages and the status have been taken from it.
    if (report) *report = std::move(found);
    return status;
}

// ---- Calls for other programs ----

namespace heightfield {

namespace {

// Stands in when the caller passes no sink, so the runs can write messages without testing for
// null.
class discard final : public message_sink {
public:
    void out(std::string_view) override {}
    void err(std::string_view) override {}
};

// Runs one of the calls below with a sink that exists and passes on its result. A fatal_error is
// first said on the stream it was meant for and then thrown again as the public `error` with its
// kind, errno and path, so a caller gets the cause with or without a sink.
template <typename Run>
auto guarded_run(message_sink* messages, Run run) {
    discard nowhere;
    message_sink& sink = messages ? *messages : nowhere;
    try {
        return run(sink);
    } catch (const fatal_error& e) {
        if (e.on_stdout)
            sink.out(e.what());
        else
            sink.err(e.what());
        throw error(e.what(), 1, e.kind, e.system_errno, e.path);
    } catch (const std::bad_alloc&) {
        sink.err(message(msg::out_of_memory));
        throw error(message(msg::out_of_memory), 1, error_kind::memory);
    }
}

}  // namespace

std::vector<tile_record> cut(const std::string& src, std::uint32_t side, const std::string& pattern,
                             const cut_options& options, message_sink* messages) {
    return guarded_run(messages, [&](message_sink& sink) {
        std::vector<tile_record> records;
        std::string reason;
        // A non-zero status becomes an exception with the reason run_cut filled in, so a returned
        // list means that the tiles in it were all written.
        if (const int status = run_cut(src, side, pattern, options, sink, &records, &reason))
            throw error(reason, status);
        return records;
    });
}

void stitch(const std::string& pattern, const std::string& dst, const set_options& options, message_sink* messages) {
    guarded_run(messages, [&](message_sink& sink) {
        std::string reason;
        // The lambda returns nothing, so success is simply a return without an exception.
        if (const int status = run_stitch(pattern, dst, options, sink, &reason)) throw error(reason, status);
    });
}

set_report check(const std::string& pattern, const set_options& options, message_sink* messages) {
    return guarded_run(messages, [&](message_sink& sink) {
        set_report report;
        // The status is not used: differing seams and wrong sizes are a result and not an error,
        // and the caller reads them from the report's `ok`. A set that cannot be found or read
        // still throws.
        run_check(pattern, options, sink, &report);
        return report;
    });
}

}  // namespace heightfield
