// SPDX-License-Identifier: MIT
// Heightfield library for other programs. The in-memory height grid, the
// format codes and the first free functions keep the global names callers
// already use; everything added since is in namespace heightfield, whose
// calls print nothing unless given a sink and report every failure as one
// heightfield::error. Installed; it includes standard headers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace heightfield {

// Where a run's lines go: out() for progress and information lines
// (standard output in the programs), err() for diagnostics (standard
// error in the programs). Each call is one or more whole lines.
class message_sink {
public:
    virtual ~message_sink() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// Standard output and standard error through stdio, as the programs print.
message_sink& stdio_sink();

// Frees a cell_block's cells unless they are borrowed.
struct cell_block_deleter {
    bool owns = true;
    void operator()(float* p) const {
        if (owns) std::free(p);
    }
};

// A block of cells from malloc or calloc: "uninitialized" for grids whose
// every cell is written next (no wasted zero pass), "zeroed" for readers
// that may leave cells unset (calloc hands out lazily zeroed pages).
class cell_block {
public:
    cell_block() = default;
    static cell_block uninitialized(std::size_t count);
    static cell_block zeroed(std::size_t count);
    // Over `count` cells the caller owns and keeps alive for the block's
    // life; the block never frees them. A copy of it is an owned block.
    static cell_block borrowed(float* cells, std::size_t count);

    // Hands the cells to the caller, who frees them with std::free, and
    // leaves the block empty. A borrowed block hands over a malloc'ed copy
    // (std::bad_alloc when there is no room), so the rule always holds.
    // An empty default block gives nullptr.
    float* release();

    cell_block(const cell_block& other);
    cell_block& operator=(const cell_block& other);
    cell_block(cell_block&&) noexcept = default;
    cell_block& operator=(cell_block&&) noexcept = default;

    float* data() { return cells_.get(); }
    const float* data() const { return cells_.get(); }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    float& operator[](std::size_t i) { return cells_[i]; }
    const float& operator[](std::size_t i) const { return cells_[i]; }
    float* begin() { return data(); }
    float* end() { return data() + count_; }
    const float* begin() const { return data(); }
    const float* end() const { return data() + count_; }

private:
    std::unique_ptr<float[], cell_block_deleter> cells_;
    std::size_t count_ = 0;
};

}  // namespace heightfield

// Row-major: column x of row y is values[x + y * width].
struct height_grid {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    heightfield::cell_block values;

    float& at(std::uint32_t x, std::uint32_t y) {
        return values[x + std::size_t{y} * width];
    }
    float at(std::uint32_t x, std::uint32_t y) const {
        return values[x + std::size_t{y} * width];
    }
};

// The byte count width * height * 4, computed without wrapping.
inline std::uint64_t grid_bytes(std::uint64_t width, std::uint64_t height) {
    // Both fit in 32 bits, so the product of the first two cannot overflow;
    // the factor 4 can, so saturate instead.
    const std::uint64_t cells = width * height;
    return cells > (UINT64_MAX / 4) ? UINT64_MAX : cells * 4;
}

// The most bytes one block can be asked for: whether memory holds them is
// the allocator's answer.
inline constexpr std::uint64_t max_grid_bytes = PTRDIFF_MAX;

namespace heightfield {

// A grid's byte count must be one that can be asked for.
inline bool grid_fits(std::uint64_t width, std::uint64_t height) {
    return grid_bytes(width, height) <= max_grid_bytes;
}

enum class cell_fill { uninitialized, zeroed };

// Allocates a width x height grid. The caller has checked grid_fits();
// throws std::bad_alloc when memory runs out.
height_grid make_grid(std::uint32_t width, std::uint32_t height,
                      cell_fill fill = cell_fill::uninitialized);

}  // namespace heightfield

enum file_format : int {
    FORMAT_PGM = 0,
    FORMAT_TGA = 1,
    FORMAT_PNG = 2,
    FORMAT_PG8 = 3,
    FORMAT_OCT = 4,
    FORMAT_MAT = 5,
    FORMAT_GIF = 6,
    FORMAT_POT = 7,
    FORMAT_R16 = 8,
};

// The last four bytes of the name, compared exactly with the extensions.
std::optional<file_format> format_from_extension(std::string_view name);

// The library's version, "major.minor.patch".
const char* heightfield_version();

// ---- Calls for other programs ----------------------------------------------
// On top of the same readers and writers. Nothing is printed unless a
// sink is given; then it receives exactly the lines the programs print.
// Every failure throws heightfield::error and leaves no partial result.
// Safe to call from several threads at once on different grids. In
// messages, bytes in memory go by the name "<memory>".
namespace heightfield {

// What a failure was about, for callers that act on it rather than print
// it: a file that could not be opened or read (input_file) or created or
// written (output_file), both with the system's errno where it gave one;
// an input whose bytes are not a grid its reader takes; a grid the output
// format cannot hold; the cell limit; memory; arguments the call refuses.
enum class error_kind { other, input_file, input_content, output_file, output_shape, limit, memory, usage };

// The message text the program would print, and the exit status it would
// return: 1 for every fatal condition, with "Out of memory\n" where the
// programs print that. `system_errno` is 0 where the system gave none
// (a file that ended early); `path` is the file concerned, where one is.
struct error : std::runtime_error {
    error(const std::string& message, int status, error_kind kind = error_kind::other, int system_errno = 0,
          std::string path = {});
    int status;
    error_kind kind;
    int system_errno;
    std::string path;
};

// "pgm", "pg8", "oct", "mat", "gif", "pot", "tga", "png", "r16" -> the
// format; anything else -> nullopt.
std::optional<file_format> format_from_letters(std::string_view letters);

// OCT is written only; a code outside the nine has neither.
bool has_reader(file_format format);
bool has_writer(file_format format);

// Whether a file named with the format's extension is read by that
// format's reader (".pot", ".tga", ".r16"), rather than recognised by
// its first bytes as every other name is.
bool read_by_name(file_format format);

// The letters of the formats with a reader ("pgm", "pg8", "mat", "gif",
// "pot", "tga", "png", "r16") and of those with a writer (the same with
// "oct" after "pg8").
std::vector<std::string> readable_formats();
std::vector<std::string> writable_formats();

// Reading. Without a format, read_file goes by the name as valeshift does
// (".pot", ".tga" and ".r16" pick their readers, anything else is read by
// its content: P5/P2 PGM, GI GIF, 0x89 P PNG, else Matlab; an unknown
// extension's warning goes to err()), and read_bytes by the content. A
// named format uses that format's reader (PGM and PG8 both the PGM
// reader); OCT has none. Targa reads with its diagnostics, PGM comments
// are echoed to out().
// With max_cells, a grid whose header claims more cells fails before
// anything is allocated: "Error: the grid of W x H cells is above the
// limit of N cells\n", status 1.
height_grid read_file(const std::string& path, std::optional<file_format> format = std::nullopt,
                      message_sink* messages = nullptr, std::optional<std::uint64_t> max_cells = std::nullopt);
height_grid read_bytes(std::span<const std::uint8_t> data, std::optional<file_format> format = std::nullopt,
                       message_sink* messages = nullptr, std::optional<std::uint64_t> max_cells = std::nullopt);

// Writing: exactly the bytes valeshift writes for the grid, its progress
// line to out(). Without a format, write_file takes it from the name's
// extension (none: "Error: NAME has a missing or unknown file
// extension\n").
void write_file(const std::string& path, const height_grid& grid, std::optional<file_format> format = std::nullopt,
                message_sink* messages = nullptr);
std::vector<std::uint8_t> write_bytes(const height_grid& grid, file_format format, message_sink* messages = nullptr);

// Whole runs of the programs, in this process: the same output file and
// the same outcome. The sink receives exactly what the program prints,
// out() its standard output and err() its standard error, the message of
// a failure included; the failure then throws heightfield::error with
// that message and the program's exit status. Files are left as the
// program leaves them (a write that fails part way, too).

// valeshift's band: fmin, and fmax (1 when only fmin is given). Both are
// rounded to single precision, as the program does with its arguments.
struct threshold_band {
    double fmin = 0.0;
    double fmax = 1.0;
};

// At most one of them, as on valeshift's command line.
struct convert_options {
    bool negate = false;                                 // -negate
    bool rescale = false;                                // -rescale
    std::optional<threshold_band> band = std::nullopt;  // fmin [fmax]
};

// Throws error "Error: negate, rescale and a band exclude each other\n",
// status 1, when more than one of them is set.
void check_convert_options(const convert_options& options);

// valeshift src dst [options], its options checked first as above.
// max_cells limits the grid read as in read_file; the program has no
// limit.
void convert(const std::string& src, const std::string& dst, const convert_options& options = {},
             message_sink* messages = nullptr, std::optional<std::uint64_t> max_cells = std::nullopt);

// valeweld's x and y.
enum class direction { horizontal, vertical };

// valeweld x|y first second dst. max_cells limits each grid read and the
// result, which is refused before it is allocated (after the "Joining"
// line), with read_file's message.
void join(direction how, const std::string& first, const std::string& second, const std::string& dst,
          message_sink* messages = nullptr, std::optional<std::uint64_t> max_cells = std::nullopt);

// The lowest and the highest height of a file, as valeshift -rescale
// finds them ("Input file had range"), read as read_file reads it (its
// lines to the sink) but from the samples where the file holds integer
// samples, without a float grid. `any` is false for a grid without cells
// (min and max are then 0). A set of tiles stretched by the band of their
// joint extremes meets at its seams, where each tile's own -rescale would
// not.
struct height_extremes {
    bool any = false;
    float min = 0.0f;
    float max = 0.0f;
};
height_extremes extremes(const std::string& path, message_sink* messages = nullptr,
                         std::optional<std::uint64_t> max_cells = std::nullopt);

}  // namespace heightfield

// ---- Tiles -------------------------------------------------------------------
// valetile's calls: a grid cut into square tiles that share `overlap`
// rows and columns with their neighbours, such a set joined back, and a
// set checked. Names come from a pattern holding {x} and {y}: tile x
// starts at column x * (side - overlap), tile y at row y * (side - overlap).
namespace heightfield {

// The engines whose tile sides a cut can be held to.
enum class tile_engine { unreal, unity, hterrain, terrain3d };

// How the indices in the names are written: from `start`, with at least
// `digits` digits (leading zeros), y = 0 at the top row of tiles or at
// the bottom row.
struct tile_naming {
    std::uint32_t start = 0;
    std::uint32_t digits = 0;
    bool y_from_bottom = false;
};

// A grid that is not a whole number of strides plus the overlap is
// refused (error), padded by repeating its last row and column (edge) or
// with the height pad_value (value), or cut into smaller tiles at the
// right and bottom (partial).
enum class tile_fit { exact, edge, value, partial };

struct cut_options {
    std::uint32_t overlap = 1;
    tile_fit fit = tile_fit::exact;
    float pad_value = 0.0f;
    // Refuses a side the engine does not take; Terrain3D's tiles share no
    // cells, so it sets the overlap to 0 (and refuses another one given
    // with overlap_given).
    std::optional<tile_engine> engine = std::nullopt;
    bool overlap_given = false;
    tile_naming naming = {};
    // Applied once to the whole grid, so every tile has the same scale.
    convert_options convert = {};
    std::optional<std::uint64_t> max_cells = std::nullopt;
};

// One tile written: its indices as named, where it starts in the grid,
// its sides and its file.
struct tile_record {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t first_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string path;
};

// valetile cut src side pattern [options]: the tiles in row order, top
// row first, the lines valetile prints to the sink.
std::vector<tile_record> cut(const std::string& src, std::uint32_t side, const std::string& pattern,
                             const cut_options& options = {}, message_sink* messages = nullptr);

// The top-left cells a stitch keeps.
struct tile_crop {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct set_options {
    std::uint32_t overlap = 1;
    tile_naming naming = {};
    // The last column and row of tiles may be narrower and shorter.
    bool partial = false;
    std::optional<std::uint64_t> max_cells = std::nullopt;
    // stitch only: keep the top-left crop cells of the stitched grid (the
    // grid of a padded cut), refusing sides of 0 or past the grid's.
    std::optional<tile_crop> crop = std::nullopt;
};

// valetile stitch pattern dst [options].
void stitch(const std::string& pattern, const std::string& dst, const set_options& options = {},
            message_sink* messages = nullptr);

// valetile check pattern [options]: whether every seam's shared cells are
// bit-equal and every tile has its size. A set that cannot be read (no
// tile, a missing index, a file that fails) throws instead.
struct seam_report {
    std::string first;
    std::string second;
    bool equal = true;
    double largest_difference = 0.0;
};
struct set_report {
    bool ok = true;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::vector<seam_report> seams;
    // A line for each tile whose sides are not the set's.
    std::vector<std::string> wrong_sizes;
};
set_report check(const std::string& pattern, const set_options& options = {}, message_sink* messages = nullptr);

}  // namespace heightfield
