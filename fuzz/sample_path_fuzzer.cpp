// SPDX-License-Identifier: MIT
// The sample path against the float path: a conversion, or a join, made
// twice on the same files, once with samples and once on floats, must
// print the same lines on the same streams, return the same status and
// reason or throw the same error, and leave the same output bytes. Any
// difference traps.
//
// Input (see fuzz_bytes in fuzz_support.h):
//   byte   transform: none, -negate (inverted, then remapped), inverted
//          alone, -rescale, a band, or a band after inversion
//   text   fmin, text fmax: the band's thresholds, as decimals
//   byte   output: out + .pgm .pg8 .tga .gif .pot .mat .oct .png, the
//          first input's own name, or out.r16
//   byte   cell limit: none when even, else (byte >> 1) x 64 cells
//   byte   join: none (0 mod 3), side by side (1), one over the other (2)
//   input  the first input
//   input  the second input, for a join
// An input:
//   byte   kind: P5 of bytes, P5 of words, Targa, GIF, POT, the file as
//          given, R16 (a square of the width), or grey PNG
//   byte   name: the kind's own ending (even), else flow_endings[byte / 2]
//   the file as given:
//     block  its bytes
//   the others:
//     byte   width, byte height (mod 64); GIF and POT at least 1 of each
//     text   maxval (P5)
//     byte   flags: 1 interlaced (GIF, POT), 2 a comment line (P5), 4 blue
//            bytes that are not 0 (Targa), 8 bits a sample, not 16 (PNG)
//     byte   bytes cut from the end of the file
//     block  the samples (bytes, or pairs most significant first), repeated
//            to fill the grid; zeros when empty
#include "fuzz_support.h"
#include "gif.h"
#include "png_chunks.h"
#include "runs.h"


#include <functional>
#include <optional>

namespace {

// Writers of both paths; .mat and .oct only on floats. R16 comes after
// the input's own name, so that the inputs saved before it was added keep
// their outputs.
constexpr std::array<std::string_view, 8> outputs = {".pgm", ".pg8", ".tga", ".gif", ".pot", ".mat", ".oct", ".png"};

struct made_file {
    std::string name;
    std::string bytes;
};

unsigned sample_at(fuzz_input samples, std::size_t i, bool words) {
    if (samples.empty()) return 0;
    if (!words) return samples[i % samples.size()];
    const std::size_t pairs = std::max<std::size_t>(1, samples.size() / 2);
    const std::size_t k = (i % pairs) * 2;
    const unsigned high = samples[k];
    const unsigned low = k + 1 < samples.size() ? samples[k + 1] : 0;
    return high << 8 | low;
}

// A grey PNG of 8 or 16 bits, its rows unfiltered.
std::string png_bytes(std::uint32_t w, std::uint32_t h, bool words, fuzz_input samples) {
    std::string raw;
    for (std::size_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned s = sample_at(samples, y * w + x, words);
            if (words) raw.push_back(static_cast<char>(s >> 8));
            raw.push_back(static_cast<char>(s));
        }
    }
    return png_file(w, h, words ? 16 : 8, 0, false, raw);
}

std::string gif_bytes(std::uint32_t w, std::uint32_t h, const char* kind,
                      const std::function<void(std::size_t y, std::uint8_t* row)>& row) {
    std::vector<std::uint8_t> bytes;
    write_heightfield_gif(w, h, "sample.gif", kind, &bytes, [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
        for (std::size_t y = y0; y < y1; ++y, out += w) row(y, out);
    });
    return {bytes.begin(), bytes.end()};
}

made_file read_input(fuzz_bytes& in, const std::string& stem) {
    static constexpr std::array<std::string_view, 8> own = {".pg8", ".pgm", ".tga", ".gif", ".pot", ".pgm", ".r16", ".png"};
    const std::size_t kind = in.pick(8);
    const unsigned name = in.byte();
    made_file made;
    made.name = flow_path(stem, name % 2 == 0 ? own[kind] : flow_endings[(name / 2) % flow_endings.size()]);
    if (kind == 5) {
        const fuzz_input file = in.block();
        made.bytes.assign(file.begin(), file.end());
        return made;
    }
    std::uint32_t w = in.byte();
    std::uint32_t h = in.byte() % 64;
    const std::string maxval = kind <= 1 ? in.text() : std::string();
    const unsigned flags = in.byte();
    const unsigned cut = in.byte();
    const fuzz_input samples = in.block();
    const std::size_t cells = std::size_t{w} * h;
    std::string& f = made.bytes;
    switch (kind) {
    case 0:
    case 1: {
        f = "P5\n" + std::string(flags & 2 ? "# sample\n" : "") + std::to_string(w) + " " + std::to_string(h) + "\n" +
            maxval + "\n";
        for (std::size_t i = 0; i < cells; ++i) {
            const unsigned s = sample_at(samples, i, kind == 1);
            if (kind == 1) f.push_back(static_cast<char>(s >> 8));
            f.push_back(static_cast<char>(s));
        }
        break;
    }
    case 6:
        for (std::size_t i = 0; i < std::size_t{w} * w; ++i) {
            const unsigned s = sample_at(samples, i, true);
            f.push_back(static_cast<char>(s));
            f.push_back(static_cast<char>(s >> 8));
        }
        break;
    case 7:
        f = png_bytes(std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1), !(flags & 8), samples);
        break;
    case 2: {
        f.assign(18, '\0');
        f[2] = 2;
        f[12] = static_cast<char>(w);
        f[14] = static_cast<char>(h);
        f[16] = 24;
        f[17] = 32;
        for (std::size_t i = 0; i < cells; ++i) {
            const unsigned s = sample_at(samples, i, true);
            f.push_back(static_cast<char>(flags & 4 ? i * 37 + 11 : 0));
            f.push_back(static_cast<char>(s));
            f.push_back(static_cast<char>(s >> 8));
        }
        break;
    }
    default: {
        w = std::max<std::uint32_t>(w, 1);
        h = std::max<std::uint32_t>(h, 1);
        if (kind == 3) {
            f = gif_bytes(w, h, "GIF", [&](std::size_t y, std::uint8_t* row) {
                for (std::size_t x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(sample_at(samples, y * w + x, false));
            });
        } else {
            f = gif_bytes(2 * w, h, "POT", [&](std::size_t y, std::uint8_t* row) {
                for (std::size_t x = 0; x < w; ++x) {
                    const unsigned s = sample_at(samples, y * w + x, true);
                    row[x] = static_cast<std::uint8_t>(s >> 8);
                    row[w + x] = static_cast<std::uint8_t>(s);
                }
            });
        }
        if (flags & 1) {
            const auto frame = find_gif_frame({reinterpret_cast<const std::uint8_t*>(f.data()), f.size()});
            if (frame) f[frame->flags_at] = static_cast<char>(f[frame->flags_at] | 0x40);
        }
        break;
    }
    }
    f.resize(f.size() - std::min<std::size_t>(cut, f.size()));
    return made;
}

// Both streams in one text, marked where the stream changes.
struct stream_log final : heightfield::message_sink {
    std::string text;
    int stream = 0;
    void out(std::string_view t) override { add(1, t); }
    void err(std::string_view t) override { add(2, t); }
    void add(int s, std::string_view t) {
        if (s != stream) text += s == 1 ? "[out]\n" : "[err]\n";
        stream = s;
        text += t;
    }
};

struct outcome {
    int status = 0;
    std::string lines;
    std::string reason;
    std::string thrown;
    bool written = false;
    std::string bytes;
};

std::string file_bytes(const std::string& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

bool report(const char* what, const std::string& s, const std::string& f) {
    if (s == f) return false;
    std::size_t i = 0;
    while (i < s.size() && i < f.size() && s[i] == f[i]) ++i;
    std::fprintf(stderr, "%s differ at %zu (sizes %zu and %zu):\nsamples: %.80s\nfloats:  %.80s\n", what, i, s.size(),
                 f.size(), s.c_str() + std::min(i, s.size()), f.c_str() + std::min(i, f.size()));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_bytes in({data, size});
    shift_settings settings;
    const std::size_t transform = in.pick(6);
    const float fmin = to_float(parse_decimal(in.text()));
    const float fmax = to_float(parse_decimal(in.text()));
    settings.negate = transform == 1 || transform == 2 || transform == 5;
    settings.remap = transform != 0 && transform != 2;
    settings.use_thresholds = transform >= 4;
    if (settings.use_thresholds) {
        settings.fmin = fmin;
        settings.fmax = fmax;
    }
    const std::size_t out_pick = in.pick(outputs.size() + 2);
    const unsigned limit_byte = in.byte();
    const std::optional<std::uint64_t> max_cells =
        limit_byte % 2 ? std::optional<std::uint64_t>(std::uint64_t{limit_byte >> 1} * 64) : std::nullopt;
    const std::size_t join = in.pick(3);
    const made_file first = read_input(in, "in1");
    const made_file second = join ? read_input(in, "in2") : made_file{};
    const std::string out = out_pick < outputs.size()   ? flow_path("out", outputs[out_pick])
                            : out_pick == outputs.size() ? first.name
                                                         : flow_path("out", ".r16");

    // Files as given stay within what the flow targets allow.
    const auto span = [](const std::string& s) { return fuzz_input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const grid_claim c1 = flow_claim(first.name, span(first.bytes));
    const grid_claim c2 = join ? flow_claim(second.name, span(second.bytes)) : grid_claim{};
    if (claim_too_large(c1) || claim_too_large(c2)) return 0;
    const grid_claim joined = join == 2 ? grid_claim{std::max(c1.width, c2.width), c1.height + c2.height}
                                        : grid_claim{c1.width + c2.width, std::max(c1.height, c2.height)};
    if (join && joined.width * joined.height > flow_max_result) return 0;

    const auto run = [&](bool samples) {
        // Written again for each run: the output may be the first input.
        write_flow_file(first.name, span(first.bytes));
        if (join) write_flow_file(second.name, span(second.bytes));
        if (out != first.name) unlink(out.c_str());
        outcome o;
        stream_log log;
        try {
            o.status = join ? run_join(join == 2, first.name, second.name, out, log, &o.reason, max_cells, samples)
                            : run_conversion(first.name, out, settings, log, &o.reason, max_cells, samples);
        } catch (const fatal_error& e) {
            o.thrown = std::string(e.on_stdout ? "stdout: " : "stderr: ") + e.what();
            if (o.thrown.size() == 8) std::abort();  // a refusal must say why
        } catch (const std::bad_alloc&) {
            o.thrown = "bad_alloc";
        }
        o.lines = log.text;
        o.written = access(out.c_str(), F_OK) == 0;
        o.bytes = file_bytes(out);
        return o;
    };
    const outcome s = run(true);
    const outcome f = run(false);
    bool differ = s.status != f.status || s.written != f.written;
    if (differ) std::fprintf(stderr, "status %d and %d, written %d and %d\n", s.status, f.status, s.written, f.written);
    differ |= report("errors", s.thrown, f.thrown);
    differ |= report("lines", s.lines, f.lines);
    differ |= report("reasons", s.reason, f.reason);
    differ |= report("output bytes", s.bytes, f.bytes);
    unlink(first.name.c_str());
    if (join) unlink(second.name.c_str());
    unlink(out.c_str());
    if (differ) __builtin_trap();
    return 0;
}
