// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace {

// Holds the program's message texts as printf formats in one constant table and fills them in. The
// enum value of a message is its row number, so looking one up is plain indexing; a check at
// compile time keeps the table and the enum in step. message_format gives the raw format, and
// message builds on it to return the finished text as a string. A new message therefore needs an
// enumerator and a row at the same position.
struct entry {
    // Read by the compile-time check alone; lookups go by position and never compare it.
    msg id;
    // A string literal, so the pointer stays valid for the whole run. Its conversions fix the
    // number, order and types of the arguments: %lu takes an unsigned long, %llu an unsigned long
    // long and %s a C string. Changing one means changing the calls that use it. Some texts, such
    // as "Could not open output file ", have no newline and leave the line open.
    const char* text;
};

// In the order of the enum; checked below.
constexpr entry table[] = {
    {msg::unknown_extension_warning, "Warning: %s has a missing or unknown file extension\n"},
    {msg::unknown_extension, "Error: %s has a missing or unknown file extension\n"},
    {msg::unknown_extension_ending, "Error: %s has a missing or unknown file extension %s\n"},
    {msg::no_reader, "Error: the %s format has no reader\n"},
    {msg::no_writer, "Error: the %s format has no writer\n"},
    {msg::reading_status, "Error: reading %s failed with status %d\n"},
    {msg::writing_status, "Error: writing %s failed with status %d\n"},
    {msg::status, "Error: status %d\n"},
    {msg::out_of_memory, "Out of memory\n"},
    {msg::cell_limit, "Error: the grid of %llu x %llu cells is above the limit of %llu cells\n"},
    {msg::exclusive_options, "Error: negate, rescale and a band exclude each other\n"},
    {msg::inverting, "Inverting polarity of image.\n"},
    {msg::rescaling, "Rescaling to fill output range.\n"},
    {msg::input_range, "Input file had range %1.5e .. %1.5e\n"},
    {msg::selecting_range, "Selecting range (%1.3e - %1.3e)\n"},
    {msg::grid_shape, "%s: [%u x %u] \n"},
    {msg::joining, "Joining %s: [%u x %u] and %s: [%u x %u] %s.\n"},
    {msg::join_fill_out, "Could not join: the %s input has no %s to fill out the result with.\n"},
    {msg::result_allocation, "Could not allocate memory for result array.\n"},
    {msg::dump_header, "Heightfield array: %ux%u\n"},
    {msg::write_error, "Error writing output file %s: %s\n"},
    {msg::stdout_write, "Error writing standard output: %s\n"},
    {msg::open_output, "Could not open output file "},
    {msg::allocating, "allocating %lu bytes for array\n"},
    {msg::tile_pattern_tokens, "Error: the pattern %s must hold both {x} and {y}\n"},
    {msg::tile_pattern_directory, "Error: the pattern %s must keep {x} and {y} in the file's name, not its directory\n"},
    {msg::tile_over_input, "Error: the tile %s would overwrite the input %s\n"},
    {msg::tile_side, "Error: a side of %u with an overlap of %u leaves no stride; the side must be above the overlap\n"},
    {msg::tile_fit,
     "Error: %u x %u cells are not a whole number of tiles of %u cells with overlap %u: crop to %s or pad to %s "
     "(-pad edge or -pad V), or cut with -partial\n"},
    {msg::tile_too_large, "Error: a grid of %llu x %llu cells is too large\n"},
    {msg::tile_count, "Error: %llu x %llu tiles are more than one run takes\n"},
    {msg::tile_no_cells, "Error: %s has no cells to cut\n"},
    {msg::tile_engine_side, "Error: %s does not take tiles of %u cells; the nearest sides it takes are %s\n"},
    {msg::tile_engine_overlap, "Error: Terrain3D's tiles share no cells; the overlap must be 0, not %u\n"},
    {msg::tile_eight_bits, "Warning: %s holds 8 bits a cell, which stair-steps an engine's terrain\n"},
    {msg::tile_cutting, "Cutting %s into %u x %u tiles of %u x %u cells, overlap %u\n"},
    {msg::tile_written, "%s: [%u x %u] from column %u, row %u\n"},
    {msg::tile_none, "Error: no tile matches %s\n"},
    {msg::tile_missing, "Error: the tile %s is missing\n"},
    {msg::tile_same_index, "Error: %s and %s name the same tile\n"},
    {msg::tile_size, "Error: the tile %s is %u x %u cells, where %u x %u were expected\n"},
    {msg::tile_stitching, "Stitching %u x %u tiles of %u x %u cells, overlap %u\n"},
    {msg::tile_seam, "Error: the seam of %s and %s differs by up to %g\n"},
    {msg::tile_checked, "Checked %u x %u tiles: %u seams equal\n"},
    {msg::tile_check_failed, "Checked %u x %u tiles: %u of %u seams differ, %u tiles of a wrong size\n"},
    {msg::pgm_open_input, "Could not open input file "},
    {msg::pgm_read, "Could not read file"},
    {msg::pgm_not_pgm, "Not a PGM file\n"},
    {msg::pgm_side_too_wide, "Invalid PGM header: %s %lu does not fit in 32 bits\n"},
    {msg::pgm_maxval_zero, "Invalid PGM header: maxval is 0 or not a number\n"},
    {msg::pgm_maxval_above, "Invalid PGM header: maxval %g is above 65535 in a P5 file\n"},
    {msg::pgm_allocation, "Could not allocate memory for heightfield (%s bytes)\n"},
    {msg::pgm_elements_read, "%lu elements read.\n"},
    {msg::pgm_points_missing, "Warning: %lu points missing.\n"},
    {msg::pgm_comment, "comment:"},
    {msg::matlab_opening, "Opening matlab file %s...\n"},
    {msg::matlab_open, "could not open file.\n"},
    {msg::matlab_header, "Problem reading matlab file header.\n"},
    {msg::matlab_type,
     "Unsupported file format type\n: type code %d (only little-endian full matrices of doubles or singles are read)\n"},
    {msg::matlab_too_large, "Could not allocate memory for input array.\n: %s bytes are more than one block can hold\n"},
    {msg::matlab_data, "Trouble reading data from file.\n"},
    {msg::matlab_allocation, "Could not allocate memory for input array.\n"},
    {msg::matlab_open_output, "Error opening file.\n"},
    {msg::matlab_close, "Error closing file.\n"},
    {msg::matlab_write_header, "Error writing file.\n"},
    {msg::matlab_write_data, "Trouble writing data to file.\n"},
    {msg::tga_truncated, "Read error, %s file appears truncated.\n"},
    {msg::tga_header, "TGA image type %d PixelSize %d Descriptor %d\n"},
    {msg::tga_allocation, "Could not allocate %lu bytes for array: out of memory\n"},
    {msg::tga_open, "Trouble opening TGA file %s\n"},
    {msg::tga_too_large, "Cannot write TGA file %s: a %ux%u grid has a side over 65535\n"},
    {msg::gif_too_large, "Cannot write GIF file %s: a %ux%u grid does not fit (each side must be 1 to 65535)\n"},
    {msg::gif_encoder_allocation, "Could not allocate a %ux%u image for %s file %s\n"},
    {msg::gif_open_output, "Trouble opening %s file %s"},
    {msg::gif_no_picture, "Could not decode GIF file %s.\n"},
    {msg::gif_allocation, "Could not allocate %lu bytes for image.\n"},
    {msg::gif_open, "Could not open %s.\n"},
    {msg::gif_read, "Could not read GIF file %s"},
    {msg::pot_too_large, "Cannot write POT file %s: a %ux%u grid does not fit (1 to 32767 columns, 1 to 65535 rows)\n"},
    {msg::pot_no_picture, "Trouble reading POT file %s\n"},
    {msg::pot_odd_width, "Error: file cannot be POT, horizontal dimension is odd.\n"},
    {msg::pot_allocation, "Could not allocate %lu bytes for array\n"},
    {msg::pot_open, "Trouble opening POT file %s\n"},
    {msg::pot_read, "Trouble reading POT file %s"},
    {msg::r16_read, "Could not read R16 file %s"},
    {msg::r16_not_square, "Cannot read R16 file %s: %llu bytes are not the 16-bit samples of a square grid (2 x n x n bytes)\n"},
    {msg::r16_allocation, "Could not allocate %llu bytes for the grid of R16 file %s: out of memory\n"},
    {msg::r16_write, "Could not open R16 file %s for writing"},
    {msg::png_read, "Could not read PNG file %s"},
    {msg::png_signature, "Cannot read PNG file %s: it does not begin with the PNG signature (damaged, or sent as text)\n"},
    {msg::png_no_header, "Cannot read PNG file %s: its first chunk is not the header (IHDR)\n"},
    {msg::png_header_length, "Cannot read PNG file %s: its header (IHDR) holds %u bytes, not 13\n"},
    {msg::png_sides, "Cannot read PNG file %s: its header gives %lu x %lu pixels (each side must be 1 to 2147483647)\n"},
    {msg::png_depth, "Cannot read PNG file %s: its header gives colour type %u with bit depth %u, which PNG does not define\n"},
    {msg::png_methods,
     "Cannot read PNG file %s: its header gives compression method %u, filter method %u and interlace method %u "
     "(PNG defines 0, 0 and 0 or 1)\n"},
    {msg::png_chunk_type, "Cannot read PNG file %s: a chunk's type is not four letters\n"},
    {msg::png_chunk_length, "Cannot read PNG file %s: its %s chunk claims more than 2147483647 bytes\n"},
    {msg::png_crc, "Cannot read PNG file %s: its %s chunk fails its CRC check\n"},
    {msg::png_out_of_place, "Cannot read PNG file %s: its %s chunk is out of place\n"},
    {msg::png_unknown_critical, "Cannot read PNG file %s: it has a critical chunk %s that PNG does not define\n"},
    {msg::png_palette_length, "Cannot read PNG file %s: its palette (PLTE) holds %u bytes, not 3 to 768 in threes\n"},
    {msg::png_no_palette, "Cannot read PNG file %s: its palette image has no palette (PLTE) before its image data\n"},
    {msg::png_ends_early, "Cannot read PNG file %s: it ends before its image data\n"},
    {msg::png_no_data, "Cannot read PNG file %s: it has no image data (IDAT)\n"},
    {msg::png_zlib_header, "Cannot read PNG file %s: its image data do not begin with a zlib header for deflate\n"},
    {msg::png_inflate, "Cannot read PNG file %s: its image data are damaged or cut short\n"},
    {msg::png_short_data, "Cannot read PNG file %s: its image data end before the last row\n"},
    {msg::png_extra_data, "Cannot read PNG file %s: its image data hold more than the image\n"},
    {msg::png_checksum, "Cannot read PNG file %s: its image data fail their Adler-32 check\n"},
    {msg::png_filter, "Cannot read PNG file %s: row %lu of its image data has filter type %u, which PNG does not define\n"},
    {msg::png_allocation, "Could not allocate %llu bytes for PNG file %s: out of memory\n"},
    {msg::png_too_large, "Cannot write PNG file %s: a %ux%u grid does not fit (each side must be 1 to 2147483647)\n"},
    {msg::png_write, "Could not open PNG file %s for writing"},
    {msg::tga_read, "Could not read TGA file %s"},
    {msg::tile_padded, "Padding %u x %u cells to %u x %u; valetile stitch -crop %u %u takes the padding away\n"},
    {msg::tile_crop_sides, "Error: -crop takes sides of at least 1 cell, not %u x %u\n"},
    {msg::tile_crop_outside, "Error: a crop of %u x %u cells is larger than the stitched grid of %u x %u\n"},
};

// Tests that row i holds the enumerator of value i and that no row is lacking at the end. As it is
// constexpr, it costs nothing at run time.
constexpr bool in_order() {
    // Stops at the first row out of place. With the first two rows swapped, row 0 would hold the
    // value 1 and the answer would be false; a row left out in the middle shows up the same way,
    // since each later row then sits one too low.
    for (std::size_t i = 0; i < std::size(table); ++i)
        if (static_cast<std::size_t>(table[i].id) != i) return false;
    // The loop alone would accept a table that ends too early, since the rows it has are in order,
    // so the length is compared too. tile_crop_outside stands here for the last enumerator: when
    // one is added after it, this line must name the new one, or a lacking row would not be
    // noticed.
    return std::size(table) == static_cast<std::size_t>(msg::tile_crop_outside) + 1;
}
// Makes a misplaced row an error of the build; otherwise a message would silently show another
// one's text.
static_assert(in_order(), "every message once, in the order of the enum");

}  // namespace

// Indexes without a bounds check, so `id` must be one of the enumerators. The result is the format
// itself, with its conversions not yet filled in, and belongs to the table: callers must not free
// it.
const char* message_format(msg id) { return table[static_cast<std::size_t>(id)].text; }

// Formats in two passes, one to measure and one to write, so no text is cut to a fixed buffer. For
// msg::status with 3, the first pass returns 16, the length of "Error: status 3" and its newline;
// the string gets 16 characters and the second pass fills them. The arguments are variadic and are
// not converted to what the format expects, so a std::string has to be passed as its c_str().
std::string message(msg id, ...) {
    const char* format = message_format(id);
    va_list args;
    // `id` has to remain the last named parameter, because va_start finds the variable arguments
    // from it.
    va_start(args, id);
    va_list again;
    // The copy must be taken before the first pass: vsnprintf uses up the list it is given, and
    // reading `args` a second time would be undefined.
    va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // With no buffer and size 0 nothing is written, and the result is the length the text needs
    // without its closing NUL, or a negative number on an encoding error. The format comes from
    // the table and is not a literal at this call, which is why the warning about that is switched
    // off around the two calls.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    // The first list is finished with here; the second pass works on the copy.
    va_end(args);
    // The test on n comes before the cast because a negative value would turn into an enormous
    // size. An error therefore gives an empty string, as does an empty text.
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size passed includes the closing NUL, which lands on the terminator that the string
    // already keeps after its last character. Passing out.size() alone would lose the last
    // character, in most texts the newline: of the 16 characters in the example above, 15 would be
    // written.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
#pragma GCC diagnostic pop
    // A list made by va_copy needs a va_end of its own. It stands outside the condition so that it
    // also runs when the second pass is skipped.
    va_end(again);
    return out;
}
