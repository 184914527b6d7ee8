// SPDX-License-Identifier: MIT
#include "r16.h"

#include "bytes.h"
#include "cell_convert.h"
#include "messages.h"
#include "parallel.h"
#include "quotient_up.h"
#include "row_writer.h"

#include <cmath>
#include <new>

// Reads and writes headerless 16-bit height files, where the file size is the only clue to the
// grid's shape. Opening loads the file and hands it to a reader whose constructor derives and
// checks the side, so both ways of reading start from a valid size. One way lends the raw samples
// in place together with the file that owns them; the other converts them to floats in parallel,
// giving input back as it goes. Writing runs the other way: a callback encodes ranges of cells
// into the output, and the grid's shape is not stored.
std::optional<std::uint32_t> r16_side(std::uint64_t bytes) {
    if (bytes % 2 != 0) return std::nullopt;
    const std::uint64_t cells = bytes / 2;
    // The double's root is within one of the true one for any 64-bit count.
    auto n = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(cells)));
    while (n > 0 && n * n > cells) --n;
    while ((n + 1) * (n + 1) <= cells) ++n;
    // 32 bytes are 16 cells and give side 4; 16 bytes are 8 cells, whose root rounds down to 2,
    // and 2 x 2 is not 8. An empty file passes with side 0.
    if (n * n != cells) return std::nullopt;
    // The cast loses nothing: cells is below 2^63, so its root is below 2^32.
    return static_cast<std::uint32_t>(n);
}

namespace {

// Saves a division per cell; quotient_up corrects the rounding that multiplying by it brings in.
constexpr double r16_reciprocal = 1.0 / 65535;

// The last argument is ignored because the divisor here is always 65535.
void r16_values(const unsigned* samples, std::size_t count, float* heights, double) {
    quotients_up(samples, count, heights, 65535);
}

}  // namespace

std::uint32_t describe_r16(std::uint64_t size, const std::string& name, const read_options& opt) {
    const std::optional<std::uint32_t> side = r16_side(size);
    if (!side) throw fatal_error(message(msg::r16_not_square, name.c_str(), static_cast<unsigned long long>(size)));
    // Runs while the reader is being constructed, so a grid over the limit is refused before
    // memory for it is requested.
    check_cell_limit(*side, *side, opt.max_cells);
    return *side;
}

// Sample users get the same heights as grid(), because both go through quotient_up with 65535.
sample_image r16_image(std::uint32_t side) {
    sample_image image;
    image.width = side;
    image.height = side;
    image.layout = sample_layout::le_words;
    image.value_rule = r16_values;
    return image;
}

namespace {

class r16_reader final : public input_reader {
public:
    r16_reader(input_source in, const std::string& name, const read_options& opt) : input_reader(std::move(in)) {
        // The base class has already taken over the source, so the size must come from bytes() and
        // not from the moved-from argument.
        width_ = height_ = describe_r16(bytes().size(), name, opt);
        name_ = name;
    }

    // Read in place from the file.
    std::optional<sample_image> samples() override {
        sample_image image = r16_image(width_);
        // The pointer is fetched before take_file() gives the file away. The image then owns the
        // file its data points into; for a source without a file, the caller's bytes must outlive
        // the image.
        image.data = bytes().data();
        image.file = take_file();
        return image;
    }

    height_grid grid() override {
        height_grid grid;
        const std::uint64_t need = grid_bytes(width_, height_);
        try {
            // A size that does not fit is thrown as bad_alloc so that it ends in the same message
            // as a failed allocation.
            if (!grid_fits(width_, height_)) throw std::bad_alloc();
            grid = make_grid(width_, height_);
        } catch (const std::bad_alloc&) {
            throw memory_failure(message(msg::r16_allocation, static_cast<unsigned long long>(need), name_.c_str()));
        }
        input_release release = releaser();
        const std::uint8_t* words = bytes().data();
        float* v = grid.values.data();
        // Progress is counted in cells and input in bytes, two per cell: hence release_chunk / 2
        // here and done * 2 in the release callback.
        parallel_chunks(
            grid.values.size(), lookup_grain, release_chunk / 2,
            [&](std::size_t b, std::size_t e) {
                // Bytes 0x34, 0x12 form the sample 0x1234. Each chunk writes only its own cells,
                // so the threads need no lock.
                for (std::size_t i = b; i < e; ++i)
                    v[i] = quotient_up(unsigned{words[2 * i + 1]} << 8 | words[2 * i], 65535, r16_reciprocal);
            },
            [&](std::size_t done) { release.done_up_to(done * 2); });
        return grid;
    }

private:
    std::string name_;
};

}  // namespace

reader_ptr describe_r16_input(input_source in, const std::string& name, const read_options& opt) {
    return std::make_unique<r16_reader>(std::move(in), name, opt);
}

reader_ptr open_r16(const std::string& name, const read_options& opt) {
    auto file = std::make_unique<input_file>();
    int err = file->open(name);
    if (err == 0) err = file->load();
    if (err != 0) throw input_failure(system_message(message(msg::r16_read, name.c_str()), err), err, name);
    // Taken before the file pointer is moved; the input_file object itself stays where it is, so
    // the span remains valid.
    const std::span<const std::uint8_t> bytes = file->bytes();
    return describe_r16_input({std::move(file), bytes}, name, opt);
}

// No file is owned, so the caller's bytes need to last only until the grid is returned.
height_grid parse_r16(std::span<const std::uint8_t> file, const std::string& name, const read_options& opt) {
    return r16_reader({nullptr, file}, name, opt).grid();
}

void encode_r16(const float* heights, std::size_t n, std::uint8_t* bytes, std::int32_t*) {
    for (std::size_t k = 0; k < n; ++k, bytes += 2) {
        // Targa's sample: truncated toward zero, the low 16 bits kept.
        const auto sample = static_cast<std::uint64_t>(trunc_cell_i64(static_cast<double>(heights[k]) * 65535.0));
        // For -0.25 the sample is -16383, whose low 16 bits are 0xC001, stored as 0x01, 0xC0.
        bytes[0] = static_cast<std::uint8_t>(sample);
        bytes[1] = static_cast<std::uint8_t>(sample >> 8);
    }
}

int write_r16_cells(std::uint32_t width, std::uint32_t height, const std::string& name,
                    std::vector<std::uint8_t>* memory, const cell_fills& fills) {
    output_file file;
    if (const int err = file.open(name, memory))
        throw output_failure(system_message(message(msg::r16_write, name.c_str()), err), err, name);
    // An item is one cell of 2 bytes. The width is widened first so that the product is not
    // computed in 32 bits.
    write_items(file, std::size_t{width} * height, 2, convert_grain, [&](std::size_t begin, std::size_t end, char* out) {
        fills.bytes(begin, end, reinterpret_cast<std::uint8_t*>(out));
    });
    // An error reported only at closing must still fail the call, so the result is checked before
    // returning 0.
    if (const int err = file.close()) throw_write_error(name, err);
    return 0;
}

int write_r16_to(const height_grid& grid, const std::string& name, std::vector<std::uint8_t>* memory) {
    const float* v = grid.values.data();
    return write_r16_cells(grid.width, grid.height, name, memory,
                           {.bytes = [v](std::size_t begin, std::size_t end, std::uint8_t* out) {
                               encode_r16(v + begin, end - begin, out, nullptr);
                           }, .p2 = {}});
}
