// SPDX-License-Identifier: MIT
// Our GIF decoder against gd: for any bytes that our decoder takes,
// parse_gif and parse_pot give exactly what gd alone gives: the same size
// and cells, or the same fatal_error, and the same lines on the same
// streams. Any difference aborts. Bytes it leaves to gd are read once
// through the fallback, which is gd's own path.
//
// Each input is tried twice: as the file, and as the code stream of a
// well-formed file around it, so that mutations reach every code check:
// bytes 0 and 1 give its width and height (1 to 64), byte 2 its LZW code
// size (2 to 8), byte 3 its sub-blocks (255 bytes below 128, else 1 to
// 128), the rest is the data.
#include "fuzz_support.h"
#include "gif_decode.h"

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

// `gd_again` is gd's second reading: some builds of gd (Debian's 2.3.3-9)
// read bits they never stored for some damaged streams, and give another
// picture each time; there is then no answer to compare with.
void same_or_abort(const char* view, const outcome& ours, const outcome& gd, const outcome& gd_again) {
    if (same(ours, gd) || !same(gd, gd_again)) return;
    std::fprintf(stderr, "%s: ours %s %ux%u \"%s\" err \"%s\"; gd %s %ux%u \"%s\" err \"%s\"\n", view,
                 ours.read ? "read" : "refused", ours.width, ours.height, ours.error.c_str(),
                 ours.lines.err_text.c_str(), gd.read ? "read" : "refused", gd.width, gd.height, gd.error.c_str(),
                 gd.lines.err_text.c_str());
    std::abort();
}

void compare_views(fuzz_input file) {
    const auto gif = [&](gif_reader reader) {
        return run([&](recording_sink&) { return parse_gif_with(file, "fuzz.gif", reader); });
    };
    const auto pot = [&](gif_reader reader) {
        return run([&](recording_sink& sink) {
            read_options opt;
            opt.messages = &sink;
            return parse_pot_with(file, "fuzz.pot", opt, reader);
        });
    };
    // A file our decoder leaves to gd is read by gd's own path: it is read
    // once that way, and comparing it again would only ask whether gd
    // agrees with itself.
    if (!gif_decoder_accepts(file)) {
        gif(gif_reader::ours_or_gd);
        pot(gif_reader::ours_or_gd);
        return;
    }
    same_or_abort("GIF", gif(gif_reader::ours_or_gd), gif(gif_reader::gd_only), gif(gif_reader::gd_only));
    same_or_abort("POT", pot(gif_reader::ours_or_gd), pot(gif_reader::gd_only), pot(gif_reader::gd_only));
}

std::vector<std::uint8_t> wrap_code_stream(fuzz_input in) {
    const unsigned width = 1 + in[0] % 64, height = 1 + in[1] % 64;
    const std::size_t block = in[3] < 128 ? 255 : in[3] - 127u;
    std::vector<std::uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', static_cast<std::uint8_t>(width), 0,
                                   static_cast<std::uint8_t>(height), 0, 0xf7, 0, 0};
    f.resize(f.size() + 768);
    const std::uint8_t image[] = {',', 0, 0, 0, 0, static_cast<std::uint8_t>(width), 0,
                                  static_cast<std::uint8_t>(height), 0, 0, static_cast<std::uint8_t>(2 + in[2] % 7)};
    f.insert(f.end(), std::begin(image), std::end(image));
    for (std::size_t at = 4; at < in.size(); at += block) {
        const std::size_t n = std::min(block, in.size() - at);
        f.push_back(static_cast<std::uint8_t>(n));
        f.insert(f.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    f.push_back(0);
    f.push_back(';');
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
