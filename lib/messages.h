// SPDX-License-Identifier: MIT
// Every text the library prints or fails with, in one table: code names a
// message by its id, and the table holds what users see (printf formats).
// A text that a system error completes (system_message) ends before the
// ": reason".
#pragma once

#include <string>

enum class msg {
    // Names, formats and runs.
    unknown_extension_warning,  // name
    unknown_extension,          // name
    unknown_extension_ending,   // name, its last four characters
    no_reader,                  // format letters
    no_writer,                  // format letters
    reading_status,             // name, status
    writing_status,             // name, status
    status,                     // status
    out_of_memory,
    cell_limit,                 // width, height, limit (unsigned long long)
    exclusive_options,
    inverting,
    rescaling,
    input_range,                // min, max (double)
    selecting_range,            // fmin, fmax (double)
    grid_shape,                 // name, width, height
    joining,                    // name, w, h, name, w, h, "vertically" or "horizontally"
    join_fill_out,              // "first" or "second", "columns" or "rows"
    result_allocation,
    dump_header,                // width, height
    write_error,                // name, reason
    stdout_write,               // reason
    open_output,                // then the system's reason
    allocating,                 // bytes (unsigned long)
    // Tiles.
    tile_pattern_tokens,        // pattern
    tile_pattern_directory,     // pattern
    tile_over_input,            // tile name, input name
    tile_side,                  // side, overlap
    tile_fit,                   // w, h, side, overlap, crop text, pad text
    tile_too_large,             // w, h
    tile_count,                 // columns, rows (unsigned long long)
    tile_no_cells,              // name
    tile_engine_side,           // engine, side, nearest sides text
    tile_engine_overlap,        // overlap
    tile_eight_bits,            // format letters
    tile_cutting,               // name, columns, rows, side, side, overlap
    tile_written,               // name, width, height, column, row
    tile_none,                  // pattern
    tile_missing,               // name
    tile_same_index,            // name, name
    tile_size,                  // name, w, h, expected w, expected h
    tile_stitching,             // columns, rows, width, height, overlap
    tile_seam,                  // name, name, difference (double)
    tile_checked,               // columns, rows, seams
    tile_check_failed,          // columns, rows, seams differing, seams, tiles of a wrong size
    // PGM.
    pgm_open_input,             // then the system's reason
    pgm_read,                   // then the system's reason
    pgm_not_pgm,
    pgm_side_too_wide,          // "width" or "height", value (unsigned long)
    pgm_maxval_zero,
    pgm_maxval_above,           // maxval (double)
    pgm_allocation,             // byte count (decimal text)
    pgm_elements_read,          // count (unsigned long)
    pgm_points_missing,         // count (unsigned long)
    pgm_comment,                // the comment's text follows
    // Matlab.
    matlab_opening,             // name
    matlab_open,                // then the system's reason
    matlab_header,              // then the system's reason
    matlab_type,                // type code
    matlab_too_large,           // byte count (decimal text)
    matlab_data,                // then the system's reason
    matlab_allocation,          // then the system's reason
    matlab_open_output,         // then the system's reason
    matlab_close,               // then the system's reason
    matlab_write_header,        // then the system's reason
    matlab_write_data,          // then the system's reason
    // Targa.
    tga_truncated,              // name
    tga_header,                 // image type, pixel size, descriptor
    tga_allocation,             // bytes (unsigned long)
    tga_open,                   // name
    tga_too_large,              // name, width, height
    // GIF and POT.
    gif_too_large,              // name, width, height
    gif_encoder_allocation,     // width, height, "GIF" or "POT", name
    gif_open_output,            // "GIF" or "POT", name; then the system's reason
    gif_no_picture,             // name
    gif_allocation,             // bytes (unsigned long)
    gif_open,                   // name
    gif_read,                   // name; then the system's reason
    pot_too_large,              // name, width, height
    pot_no_picture,             // name
    pot_odd_width,
    pot_allocation,             // bytes (unsigned long)
    pot_open,                   // name
    pot_read,                   // name; then the system's reason
    // R16.
    r16_read,                   // name, then the system's reason
    r16_not_square,             // name, byte count (unsigned long long)
    r16_allocation,             // bytes (unsigned long long), name
    r16_write,                  // name, then the system's reason
    // PNG: each refusal names the file, then says what is wrong with it.
    png_read,                   // name, then the system's reason
    png_signature,              // name
    png_no_header,              // name
    png_header_length,          // name, length
    png_sides,                  // name, width, height (unsigned long)
    png_depth,                  // name, colour type, bit depth
    png_methods,                // name, compression, filter, interlace
    png_chunk_type,             // name
    png_chunk_length,           // name, chunk type
    png_crc,                    // name, chunk type
    png_out_of_place,           // name, chunk type
    png_unknown_critical,       // name, chunk type
    png_palette_length,         // name, length
    png_no_palette,             // name
    png_ends_early,             // name
    png_no_data,                // name
    png_zlib_header,            // name
    png_inflate,                // name
    png_short_data,             // name
    png_extra_data,             // name
    png_checksum,               // name
    png_filter,                 // name, row (unsigned long), filter type
    png_allocation,             // bytes (unsigned long long), name
    png_too_large,              // name, width, height
    png_write,                  // name, then the system's reason
    // Later additions.
    tga_read,                   // name, then the system's reason
    tile_padded,                // w, h, padded w, padded h, w, h
    tile_crop_sides,            // w, h
    tile_crop_outside,          // w, h, stitched w, stitched h
};

// The message's text with its arguments, as printf would give it.
std::string message(msg id, ...);

// The format itself, for the rare caller that formats it otherwise.
const char* message_format(msg id);
