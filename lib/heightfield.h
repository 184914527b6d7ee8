// Heightfield library: the in-memory height grid, the file formats and
// their readers and writers.
//
// Conditions that end a run throw fatal_error carrying the exact message
// and the stream it belongs on; the program prints it and exits with 1.
// Statuses that readers and writers return pass through as int.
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

struct fatal_error : std::runtime_error {
    explicit fatal_error(const std::string& text, bool to_stdout = false)
        : std::runtime_error(text), on_stdout(to_stdout) {}
    bool on_stdout;
};

// A block of cells from malloc or calloc: "uninitialized" for grids whose
// every cell is written next (no wasted zero pass), "zeroed" for readers
// that may leave cells unset (calloc hands out lazily zeroed pages).
class cell_block {
public:
    cell_block() = default;
    static cell_block uninitialized(std::size_t count);
    static cell_block zeroed(std::size_t count);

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
    struct free_deleter {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float[], free_deleter> cells_;
    std::size_t count_ = 0;
};

// Row-major: column x of row y is values[x + y * width].
struct height_grid {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    cell_block values;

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

// A grid's byte count must fit in 32 bits.
inline bool grid_fits(std::uint64_t width, std::uint64_t height) {
    return grid_bytes(width, height) <= UINT32_MAX;
}

enum class cell_fill { uninitialized, zeroed };

// Allocates a width x height grid. The caller has checked grid_fits();
// throws std::bad_alloc when memory runs out.
height_grid make_grid(std::uint32_t width, std::uint32_t height,
                      cell_fill fill = cell_fill::uninitialized);

// What differs between the programs: the combiner reads Targa quietly
// (no diagnostics, truncation returned as status 1) and swallows PGM
// comments without echoing them.
struct read_options {
    bool quiet = false;
    bool echo_comments = true;
};

enum file_format : int {
    FORMAT_PGM = 0,
    FORMAT_TGA = 1,
    FORMAT_PNG = 2,
    FORMAT_PG8 = 3,
    FORMAT_OCT = 4,
    FORMAT_MAT = 5,
    FORMAT_GIF = 6,
    FORMAT_POT = 7,
};

// The last four bytes of the name, compared exactly with the extensions.
std::optional<file_format> format_from_extension(std::string_view name);

// Dispatch. Readers replace `out`; writers only read the grid.
int read_heightfield(height_grid& out, const std::string& name, file_format format,
                     const read_options& opt = {});
int write_heightfield(const height_grid& grid, const std::string& name, file_format format);

// The combiner's pair: the extension rule applied inside.
int read_heightfield_file(height_grid& out, const std::string& name, const read_options& opt = {});
int write_heightfield_file(const height_grid& grid, const std::string& name);

// Prints the grid on standard output.
void dump_heightfield(const height_grid& grid);

// Text writers.
int write_pgm_ascii(const height_grid& grid, const std::string& name);
int write_pgm_binary(const height_grid& grid, const std::string& name);
int write_octave(const height_grid& grid, const std::string& name, const std::string& matrix_name);

// PGM input, and hand-over to read_gif / read_matlab by signature.
int read_by_signature(height_grid& out, const std::string& name, const read_options& opt = {});
height_grid parse_pgm(std::span<const std::uint8_t> file, const read_options& opt);

// Matlab level 4.
int read_matlab(height_grid& out, const std::string& name);
int write_matlab(const height_grid& grid, const std::string& name, const std::string& matrix_name);
height_grid parse_matlab(std::span<const std::uint8_t> file);

// GIF through gd.
int read_gif(height_grid& out, const std::string& name);
int write_gif(const height_grid& grid, const std::string& name);
height_grid parse_gif(std::span<const std::uint8_t> file, const std::string& name);

// POT: 16 bits over a double-width GIF.
int read_pot(height_grid& out, const std::string& name);
int write_pot(const height_grid& grid, const std::string& name);
height_grid parse_pot(std::span<const std::uint8_t> file, const std::string& name);

// 16-bit Targa. parse_tga returns std::nullopt when a quiet read meets a
// truncated file (the message has been printed).
int read_tga(height_grid& out, const std::string& name, const read_options& opt = {});
int write_tga(const height_grid& grid, const std::string& name);
std::optional<height_grid> parse_tga(std::span<const std::uint8_t> file, const std::string& name,
                                     const read_options& opt);

// The library's version, "major.minor.patch".
const char* heightfield_version();
