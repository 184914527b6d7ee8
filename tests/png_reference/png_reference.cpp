// SPDX-License-Identifier: MIT
#include "png_reference.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// Test-side wrapper round libpng that decodes a PNG held in memory to one 16-bit sample per pixel,
// reads just its header fields, or encodes samples to PNG bytes. Each public function builds the
// source or output and the message store in its own frame, then calls a helper that holds the
// setjmp. libpng moves bytes through the memory callbacks and reports through on_error and
// on_warning. An error jumps back into the helper, which frees libpng's state and returns false.
// Objects with destructors stay in the outer frame, so the jump skips none of them.
struct memory_source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<memory_source*>(png_get_io_ptr(png));
    // Compared by subtraction because at never exceeds size, whereas at + n could wrap. png_error
    // does not return, so the copy below runs only when n bytes remain.
    if (n > src->size - src->at) png_error(png, "read past the end of the file");
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
}

// Errors and warnings as text; the error unwinds to the setjmp.
struct messages {
    char error[256] = "";
    // Must be set before any libpng call, since on_warning dereferences it unchecked.
    std::vector<std::string>* warnings = nullptr;
};

void on_error(png_structp png, png_const_charp text) {
    auto* m = static_cast<messages*>(png_get_error_ptr(png));
    // The text is copied before the jump, cut to 255 characters and a terminator.
    std::snprintf(m->error, sizeof m->error, "%s", text ? text : "");
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp text) {
    auto* m = static_cast<messages*>(png_get_error_ptr(png));
    m->warnings->push_back(text ? text : "");
}

// The cell's sample by the library's rule, from one row of channels as
// libpng gives them with packing undone (bytes, or pairs high first).
unsigned sample_of(const png_byte* row, std::uint32_t x, int colour, int depth) {
    const unsigned channels = colour == PNG_COLOR_TYPE_RGB ? 3 : colour == PNG_COLOR_TYPE_RGBA ? 4
                              : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    if (depth == 16) {
        // Only the first channel is used at depth 16. For RGB and x = 2 the offset is 2 * 3 * 2 =
        // 12, so bytes 12 and 13 form red.
        const png_byte* p = row + std::size_t{x} * channels * 2;
        return unsigned{p[0]} << 8 | p[1];
    }
    const png_byte* p = row + std::size_t{x} * channels;
    // Eight-bit colour packs red high and green low: 0x12, 0x34 gives 0x1234. Blue and alpha are
    // ignored.
    if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGBA) return unsigned{p[0]} << 8 | p[1];
    // Grey or palette index, unscaled; a 4-bit pixel stays within 0 to 15.
    return p[0];
}

// Plain C below the setjmp: nothing with a destructor lives across it.
bool decode(memory_source* src, messages* m, libpng_result* r) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, m, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Set after the setjmp, so volatile: a longjmp may not keep it in a register.
    png_bytep volatile image = nullptr;
    // Errors raised after this point land here. image is still null if the failure came before the
    // allocation, and png_free accepts null.
    if (setjmp(png_jmpbuf(png))) {
        png_free(png, image);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Lifts libpng's default width and height limits, and the 0 below removes its chunk allocation
    // limit, so large files are not refused on those grounds.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, 0);
    png_set_read_fn(png, src, read_from_memory);
    png_read_info(png, info);
    const std::uint32_t w = png_get_image_width(png, info);
    const std::uint32_t h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    // Gives each small pixel its own byte, which sample_of relies on to index by x. It must
    // precede png_read_update_info, or row_bytes would describe packed rows.
    if (depth < 8) png_set_packing(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    r->width = w;
    r->height = h;
    // Largest value sample_of can yield for the format: 65535 for 8-bit RGB because two channels
    // are joined, 15 for 4-bit grey. Palette images get 255 at every depth.
    r->full_scale = depth == 16 || ((colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGBA) && depth == 8)
                        ? 65535
                    : colour == PNG_COLOR_TYPE_PALETTE ? 255
                                                       : (1u << depth) - 1;
    r->samples.assign(std::size_t{w} * h, 0);
    // Every pass over every row: libpng fills in each pass's pixels.
    image = static_cast<png_bytep>(png_malloc(png, row_bytes * h));
    png_bytep const rows = image;
    std::memset(rows, 0, row_bytes * h);
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < h; ++y) png_read_row(png, rows + row_bytes * y, nullptr);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            r->samples[std::size_t{y} * w + x] = static_cast<std::uint16_t>(sample_of(rows + row_bytes * y, x, colour, depth));
    // Cleared before the free so the error path cannot free the same block again.
    image = nullptr;
    png_free(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

libpng_result read_png_with_libpng(std::span<const std::uint8_t> file) {
    libpng_result r;
    memory_source src{file.data(), file.size(), 0};
    messages m;
    m.warnings = &r.warnings;
    r.read = decode(&src, &m, &r);
    // Samples are dropped on failure, but warnings gathered so far stay, and width and height may
    // already be filled in.
    if (!r.read) {
        r.error = m.error;
        r.samples.clear();
    }
    return r;
}

namespace {

// Stops after png_read_info, so no pixels are decoded. out is written only once that call has
// succeeded.
bool header(memory_source* src, messages* m, libpng_header* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, m, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, 0);
    png_set_read_fn(png, src, read_from_memory);
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->depth = png_get_bit_depth(png, info);
    out->colour = png_get_color_type(png, info);
    out->interlace = png_get_interlace_type(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

struct memory_sink {
    std::vector<std::uint8_t>* bytes;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<memory_sink*>(png_get_io_ptr(png));
    sink->bytes->insert(sink->bytes->end(), data, data + n);
}

void flush_nothing(png_structp) {}

// samples must hold h rows of w * channels interleaved values, each fitting in depth bits; neither
// is checked here.
bool encode(std::uint32_t w, std::uint32_t h, int colour, int depth, bool interlaced, const std::uint16_t* samples,
            std::vector<std::uint8_t>* out, messages* m) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, m, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_bytep volatile row = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_free(png, row);
        png_destroy_write_struct(&png, &info);
        return false;
    }
    memory_sink sink{out};
    png_set_write_fn(png, &sink, write_to_memory, flush_nothing);
    png_set_IHDR(png, info, w, h, depth, colour, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_color colours[256];
        // Gives every index a distinct colour: entry 0 is (255, 0, 7), entry 3 is (252, 3, 7).
        // Only the first 1 << depth entries are written.
        for (int i = 0; i < 256; ++i) colours[i] = {static_cast<png_byte>(255 - i), static_cast<png_byte>(i), 7};
        png_set_PLTE(png, info, colours, 1 << depth);
    }
    png_write_info(png, info);
    const unsigned channels = colour == PNG_COLOR_TYPE_RGB ? 3 : colour == PNG_COLOR_TYPE_RGBA ? 4
                              : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    const std::size_t per_row = std::size_t{w} * channels;
    // Rounds up to whole bytes: 5 grey pixels at depth 1 need (5 + 7) / 8 = 1 byte.
    const std::size_t row_bytes = (per_row * depth + 7) / 8;
    row = static_cast<png_bytep>(png_malloc(png, row_bytes + 1));
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < h; ++y) {
            // Needed on every row because the packed branch ORs bits in, and old ones would
            // remain.
            std::memset(row, 0, row_bytes + 1);
            const std::uint16_t* s = samples + std::size_t{y} * per_row;
            for (std::size_t i = 0; i < per_row; ++i) {
                if (depth == 16) {
                    row[2 * i] = static_cast<png_byte>(s[i] >> 8);
                    row[2 * i + 1] = static_cast<png_byte>(s[i]);
                } else if (depth == 8) {
                    row[i] = static_cast<png_byte>(s[i]);
                } else {
                    const std::size_t bit = i * depth;
                    // Fills each byte from its high bits down. At depth 2, i = 5 gives bit 10, so
                    // the value goes into byte 1 shifted left by 8 - 2 - 2 = 4.
                    row[bit / 8] = static_cast<png_byte>(row[bit / 8] | (s[i] << (8 - depth - bit % 8)));
                }
            }
            // Each pass is handed the full row; libpng picks out the pixels that belong to an
            // interlaced pass.
            png_write_row(png, row);
        }
    png_write_end(png, info);
    png_free(png, row);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool read_png_header_with_libpng(std::span<const std::uint8_t> file, libpng_header& out) {
    memory_source src{file.data(), file.size(), 0};
    std::vector<std::string> warnings;
    messages m;
    m.warnings = &warnings;
    return header(&src, &m, &out);
}

std::vector<std::uint8_t> write_png_with_libpng(std::uint32_t width, std::uint32_t height, int colour, int depth,
                                                bool interlaced, const std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> out;
    std::vector<std::string> warnings;
    messages m;
    m.warnings = &warnings;
    // A failed encode may have appended some bytes already, so they are discarded and an empty
    // vector signals failure.
    if (!encode(width, height, colour, depth, interlaced, samples.data(), &out, &m)) out.clear();
    return out;
}
