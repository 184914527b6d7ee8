// SPDX-License-Identifier: MIT
// Our GIF decoder against gd: for any bytes, parse_gif and parse_pot give
// exactly what they give with gd's pictures: the same size and cells, or
// the same fatal_error, and the same lines on the same streams. Any
// difference aborts.
//
// Each input is tried twice: as the file, and as the code stream of a
// well-formed file around it, so that mutations reach every code check:
// bytes 0 and 1 give its width and height (1 to 64), byte 2 its LZW code
// size (0 to 12, mostly 2 to 8) and interlacing (bit 7), byte 3 its
// sub-blocks (255 bytes below 128, else 1 to 128), the rest is the data.
#include "fuzz_support.h"
#include "gd_reference.h"
#include "gif.h"
#include "gif/decode.h"
#include "pot.h"

#include <cstring>
#include <string>

namespace {

struct recording_sink : heightfield::message_sink {
    std::string out_text, err_text;
    void out(std::string_view text) override { out_text += text; }
    void err(std::string_view text) override { err_text += text; }
};

struct outcome {
    bool read = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> cells;  // the floats' bytes
    std::string error;
    bool on_stdout = false;
    recording_sink lines;
};

template <typename Parse>
outcome run(Parse&& parse) noexcept {
    outcome o;
    try {
        const height_grid grid = parse(o.lines);
        check_grid(grid);
        o.read = true;
        o.width = grid.width;
        o.height = grid.height;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(grid.values.data());
        o.cells.assign(bytes, bytes + grid.values.size() * sizeof(float));
    } catch (const fatal_error& e) {
        if (*e.what() == '\0') std::abort();
        o.error = e.what();
        o.on_stdout = e.on_stdout;
    }
    return o;
}

bool same(const outcome& a, const outcome& b) {
    return a.read == b.read && a.width == b.width && a.height == b.height && a.cells == b.cells &&
           a.error == b.error && a.on_stdout == b.on_stdout && a.lines.out_text == b.lines.out_text &&
           a.lines.err_text == b.lines.err_text;
}

void same_or_abort(const char* view, const outcome& ours, const outcome& gd) {
    if (same(ours, gd)) return;
    std::fprintf(stderr, "%s: ours %s %ux%u \"%s\" err \"%s\"; gd %s %ux%u \"%s\" err \"%s\"\n", view,
                 ours.read ? "read" : "refused", ours.width, ours.height, ours.error.c_str(),
                 ours.lines.err_text.c_str(), gd.read ? "read" : "refused", gd.width, gd.height, gd.error.c_str(),
                 gd.lines.err_text.c_str());
    std::abort();
}

void compare_views(fuzz_input file) {
    const auto gif = [&](bool ours) {
        return run([&](recording_sink&) {
            return ours ? parse_gif(file, "fuzz.gif") : parse_gif_with_gd(file, "fuzz.gif");
        });
    };
    const auto pot = [&](bool ours) {
        return run([&](recording_sink& sink) {
            read_options opt;
            opt.messages = &sink;
            return ours ? parse_pot(file, "fuzz.pot", opt) : parse_pot_with_gd(file, "fuzz.pot", opt);
        });
    };
    if (!gd_is_reference_for(file)) {
        gif(true);
        pot(true);
        return;
    }
    same_or_abort("GIF", gif(true), gif(false));
    same_or_abort("POT", pot(true), pot(false));
}

std::vector<std::uint8_t> wrap_code_stream(fuzz_input in) {
    const unsigned width = 1 + in[0] % 64, height = 1 + in[1] % 64;
    const std::size_t block = in[3] < 128 ? 255 : in[3] - 127u;
    std::vector<std::uint8_t> f(gif89a, gif89a + gif_signature_bytes);
    f.insert(f.end(), {static_cast<std::uint8_t>(width), 0, static_cast<std::uint8_t>(height), 0,
                       gif_screen_256_colours, 0, 0});
    f.resize(f.size() + gif_table_bytes(gif_screen_256_colours));
    const unsigned sizes = in[2] & 0x7f;
    const auto code_size = static_cast<std::uint8_t>(sizes < 112 ? 2 + sizes % 7 : sizes % 13);
    const std::uint8_t interlace = in[2] & 0x80 ? gif_interlaced : 0;
    const std::uint8_t image[] = {gif_image_separator, 0, 0, 0, 0, static_cast<std::uint8_t>(width), 0,
                                  static_cast<std::uint8_t>(height), 0, interlace, code_size};
    f.insert(f.end(), std::begin(image), std::end(image));
    for (std::size_t at = 4; at < in.size(); at += block) {
        const std::size_t n = std::min(block, in.size() - at);
        f.push_back(static_cast<std::uint8_t>(n));
        f.insert(f.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    f.push_back(gif_block_terminator);
    f.push_back(gif_trailer);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_input file(data, size);
    if (size >= 4) compare_views(wrap_code_stream(file));
    // Past 2^31 pixels or bytes only our decoder reads a file (gd's sizes
    // are ints); the cap keeps every input within gd's reach too.
    if (gif_claimed_cells(file) > gif_fuzz_max_cells) return 0;
    compare_views(file);
    return 0;
}
