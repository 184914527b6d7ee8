// SPDX-License-Identifier: MIT
// The sample path against the float path: each run made twice on the same
// files, once with samples and once on floats (run_conversion's and
// run_join's last argument), must print the same lines on the same
// streams in the same order, return the same status and reason or throw
// the same error, and leave the same output bytes. The fixtures hold every
// sample their format stores, so every entry of every table the sample
// path builds is written and compared.
#include "gif.h"
#include "png_reference.h"
#include "runs.h"
#include "samples.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- Watching a run --------------------------------------------------------

// Both streams in one text, with a mark where the stream changes: the
// order of lines across the streams counts, how they were split into
// calls does not.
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
    std::string thrown;  // a fatal_error with its stream, or bad_alloc
    bool written = false;
    std::string bytes;
};

using run_fn = std::function<int(heightfield::message_sink&, std::string* reason)>;

outcome observe(const std::string& out_file, const run_fn& run) {
    outcome o;
    stream_log log;
    try {
        o.status = run(log, &o.reason);
    } catch (const fatal_error& e) {
        o.thrown = std::string(e.on_stdout ? "fatal on stdout: " : "fatal on stderr: ") + e.what();
    } catch (const std::bad_alloc&) {
        o.thrown = "bad_alloc";
    }
    o.lines = log.text;
    std::error_code ec;
    o.written = std::filesystem::is_regular_file(out_file, ec);
    if (o.written) o.bytes = read_file(out_file);
    return o;
}

// Where two texts part, with a little of each from there.
std::string parting(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const auto near = [i](const std::string& s) {
        return i >= s.size() ? std::string("<end>") : "'" + s.substr(i, 40) + "'";
    };
    return "at " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
           ": samples " + near(a) + ", floats " + near(b);
}

// Empty when the two runs agree in everything that can be seen.
std::string difference(const outcome& s, const outcome& f) {
    std::string d;
    if (s.status != f.status)
        d += " status " + std::to_string(s.status) + " vs " + std::to_string(f.status) + ";";
    if (s.thrown != f.thrown) d += " thrown " + parting(s.thrown, f.thrown) + ";";
    if (s.lines != f.lines) d += " lines " + parting(s.lines, f.lines) + ";";
    if (s.reason != f.reason) d += " reason " + parting(s.reason, f.reason) + ";";
    if (s.written != f.written) d += std::string(" output ") + (s.written ? "written" : "missing") + " on samples;";
    if (s.bytes != f.bytes) d += " bytes " + parting(s.bytes, f.bytes) + ";";
    return d;
}

// Collects the cases where the two paths part; the first few are shown.
class comparison {
public:
    // The float path's outcome, for the caller's own checks.
    const outcome& check(const std::string& what, const outcome& samples, const outcome& floats) {
        ++count_;
        last_ = floats;
        const std::string d = difference(samples, floats);
        if (!d.empty() && failed_++ < 8) shown_ += what + ":" + d + "\n";
        return last_;
    }
    void expect_none() const {
        EXPECT_EQ(failed_, 0u) << failed_ << " of " << count_ << " runs differ, the first of them:\n" << shown_;
    }

private:
    std::size_t count_ = 0;
    std::size_t failed_ = 0;
    std::string shown_;
    outcome last_;
};

const outcome& compare_conversion(comparison& c, const std::string& in, const std::string& out,
                                  const shift_settings& s, const std::string& what,
                                  std::optional<std::uint64_t> max_cells = std::nullopt) {
    const auto run = [&](bool samples) {
        std::filesystem::remove(out);
        return observe(out, [&](heightfield::message_sink& m, std::string* reason) {
            return run_conversion(in, out, s, m, reason, max_cells, samples);
        });
    };
    const outcome samples = run(true);
    return c.check(what, samples, run(false));
}

const outcome& compare_join(comparison& c, bool vertical, const std::string& a, const std::string& b,
                            const std::string& out, const std::string& what,
                            std::optional<std::uint64_t> max_cells = std::nullopt) {
    const auto run = [&](bool samples) {
        std::filesystem::remove(out);
        return observe(out, [&](heightfield::message_sink& m, std::string* reason) {
            return run_join(vertical, a, b, out, m, reason, max_cells, samples);
        });
    };
    const outcome samples = run(true);
    return c.check(what, samples, run(false));
}

// ---- Files of samples --------------------------------------------------------

std::string byte_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// P5 with `maxval` as written in the header; samples above 255 take two
// bytes, most significant first, exactly when the maxval asks for them.
std::string p5_file(std::uint32_t w, std::uint32_t h, const std::string& maxval, const std::vector<unsigned>& samples,
                    bool words, const std::string& comment = "") {
    std::string f = "P5\n" + comment + std::to_string(w) + " " + std::to_string(h) + "\n" + maxval + "\n";
    for (const unsigned s : samples) {
        if (words) f.push_back(static_cast<char>(s >> 8));
        f.push_back(static_cast<char>(s & 0xFF));
    }
    return f;
}

std::string p2_file(std::uint32_t w, std::uint32_t h, const std::vector<unsigned>& samples,
                    const std::string& maxval = "255", const std::string& zeros = "") {
    std::string f = "P2\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + maxval + "\n";
    for (const unsigned s : samples) f += zeros + std::to_string(s) + (s % 7 == 0 ? "\n" : " ");
    return f;
}

// Uncompressed 24-bit Targa, top-left origin: blue `blue(i)` (which no
// reader looks at), green the low byte, red the high byte.
std::string tga_file(std::uint32_t w, std::uint32_t h, const std::vector<unsigned>& samples,
                     unsigned (*blue)(std::size_t) = nullptr) {
    std::string f(18, '\0');
    f[2] = 2;
    f[12] = static_cast<char>(w & 0xFF);
    f[13] = static_cast<char>(w >> 8);
    f[14] = static_cast<char>(h & 0xFF);
    f[15] = static_cast<char>(h >> 8);
    f[16] = 24;
    f[17] = 32;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        f.push_back(static_cast<char>(blue ? blue(i) : 0));
        f.push_back(static_cast<char>(samples[i] & 0xFF));
        f.push_back(static_cast<char>(samples[i] >> 8));
    }
    return f;
}

// Headerless 16-bit samples, least significant byte first.
std::string r16_file(const std::vector<unsigned>& samples) {
    std::string f;
    for (const unsigned s : samples) {
        f.push_back(static_cast<char>(s & 0xFF));
        f.push_back(static_cast<char>(s >> 8));
    }
    return f;
}

// A PNG by libpng whose cells read as these samples: grey or palette
// indices as they are, grey with alpha beside them, 8-bit colour the
// sample's bytes in red and green, 16-bit colour the sample in red; the
// other channels junk.
std::string png_file(std::uint32_t w, std::uint32_t h, int colour, int depth, const std::vector<unsigned>& samples,
                     bool interlaced = false) {
    std::vector<std::uint16_t> channels;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto s = static_cast<std::uint16_t>(samples[i]);
        const auto junk = static_cast<std::uint16_t>((i * 37 + 11) & (depth == 16 ? 0xFFFF : 0xFF));
        switch (colour) {
        case 4: channels.insert(channels.end(), {s, junk}); break;
        case 2: depth == 8 ? channels.insert(channels.end(), {static_cast<std::uint16_t>(s >> 8), static_cast<std::uint16_t>(s & 0xFF), junk})
                           : channels.insert(channels.end(), {s, junk, junk}); break;
        case 6: depth == 8 ? channels.insert(channels.end(), {static_cast<std::uint16_t>(s >> 8), static_cast<std::uint16_t>(s & 0xFF), junk, junk})
                           : channels.insert(channels.end(), {s, junk, junk, junk}); break;
        default: channels.push_back(s); break;
        }
    }
    return byte_string(write_png_with_libpng(w, h, colour, depth, interlaced, channels));
}

// A GIF of these indices, as the library's writers encode one.
std::string gif_file(std::uint32_t w, std::uint32_t h, const std::vector<unsigned>& indices) {
    std::vector<std::uint8_t> bytes;
    write_heightfield_gif(w, h, "fixture.gif", "GIF", &bytes, [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
        for (std::size_t i = std::size_t{y0} * w; i < std::size_t{y1} * w; ++i) *out++ = static_cast<std::uint8_t>(indices[i]);
    });
    return byte_string(bytes);
}

// A POT of these 16-bit samples: each row's high bytes, then its low ones.
std::string pot_file(std::uint32_t w, std::uint32_t h, const std::vector<unsigned>& samples) {
    std::vector<std::uint8_t> bytes;
    write_heightfield_gif(2 * w, h, "fixture.pot", "POT", &bytes,
                          [&](std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
                              for (std::size_t y = y0; y < y1; ++y, out += 2 * w)
                                  for (std::size_t x = 0; x < w; ++x) {
                                      out[x] = static_cast<std::uint8_t>(samples[y * w + x] >> 8);
                                      out[w + x] = static_cast<std::uint8_t>(samples[y * w + x]);
                                  }
                          });
    return byte_string(bytes);
}

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The same picture with the interlace flag set: the rows then arrive in
// the four passes' order, which the decoder puts back.
std::string interlaced(std::string gif) {
    const auto frame = find_gif_frame(span_of(gif));
    if (!frame) throw std::logic_error("no frame");
    gif[frame->flags_at] = static_cast<char>(gif[frame->flags_at] | 0x40);
    return gif;
}

// The file cut after half of its data sub-blocks (at least one; a cut
// inside one gives no picture): the decoder's careful way, with the
// pixels past the stream left 0.
std::string cut_short(std::string gif) {
    const auto frame = find_gif_frame(span_of(gif));
    if (!frame) throw std::logic_error("no frame");
    std::size_t end = frame->code_size_at + 1;
    std::vector<std::size_t> ends;
    while (end < gif.size() && gif[end] != 0) {
        end += 1 + static_cast<unsigned char>(gif[end]);
        ends.push_back(end);
    }
    if (ends.size() < 2) throw std::logic_error("too few sub-blocks to cut");
    gif.resize(ends[(ends.size() - 1) / 2]);
    return gif;
}

// The samples of a picture whose interlace flag was set after it was
// written row by row: stream row k lands on row gif_interlaced_row(k).
std::vector<unsigned> deinterlaced(const std::vector<unsigned>& written, std::uint32_t w, std::uint32_t h) {
    std::vector<unsigned> v(written.size());
    for (std::uint32_t k = 0; k < h; ++k)
        std::copy_n(written.begin() + std::size_t{k} * w, w, v.begin() + std::size_t{gif_interlaced_row(k, h)} * w);
    return v;
}

// Every value of [0, n) once, in an order far from sorted (k odd, n a
// power of two), so that no extreme sits at either end of the grid.
std::vector<unsigned> every_sample(unsigned n, unsigned k) {
    std::vector<unsigned> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = (i * k + n / 3) % n;
    return v;
}

// Every sample four times over: enough cells against the range of samples
// for the codes to come from a table (one of each is coded cell by cell).
std::vector<unsigned> every_sample_four_times(unsigned n, unsigned k) {
    std::vector<unsigned> v;
    for (unsigned r = 0; r < 4; ++r)
        for (const unsigned s : every_sample(n, k + 2 * r)) v.push_back(s);
    return v;
}

// [lo, lo + count) in a shuffled order: a step prime to the count visits
// each once.
std::vector<unsigned> samples_from(unsigned lo, unsigned count) {
    unsigned step = 7;
    while (std::gcd(step, count) != 1) step += 2;
    std::vector<unsigned> v(count);
    for (unsigned i = 0; i < count; ++i) v[i] = lo + (i * step + 3) % count;
    return v;
}

std::vector<unsigned> constant(unsigned s, std::size_t count) { return std::vector<unsigned>(count, s); }

unsigned junk_blue(std::size_t i) { return static_cast<unsigned>(i * 91 + 17) & 0xFF; }

struct fixture {
    std::string name;  // its extension picks the reader
    std::string bytes;
    // Every cell's sample, row by row, where the file holds them all.
    std::optional<std::vector<unsigned>> samples = std::nullopt;
    // Through every transform, or (for the files there to show that the
    // samples are found wherever the reader finds its values) through
    // -negate and -rescale, which use the extremes, and none.
    bool every_transform = true;
};

std::optional<file_format> format_of(const std::string& name) { return format_from_extension(name); }

// What the sample path makes of a file, as the runs open it.
std::optional<sample_image> opened(const std::string& path) {
    recording_sink quiet;
    try {
        return open_samples(path, format_of(path).value_or(FORMAT_PGM), {.messages = &quiet});
    } catch (const fatal_error&) {
        return std::nullopt;
    }
}

// The sample path takes the file, as the test means it to, and finds
// every sample where it was written.
void expect_taken(const std::string& path, const fixture& f) {
    const std::optional<sample_image> image = opened(path);
    ASSERT_TRUE(image.has_value()) << f.name << " is not read as samples";
    EXPECT_GT(image->width, 8u) << f.name << " is narrow enough to be dumped";
    if (!f.samples) return;
    ASSERT_EQ(image->cells(), f.samples->size()) << f.name;
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < image->height; ++y)
        for (std::uint32_t x = 0; x < image->width; ++x)
            wrong += image->sample(x, y) != (*f.samples)[x + std::size_t{y} * image->width];
    EXPECT_EQ(wrong, 0u) << f.name << ": samples read back other than written";
}

// ---- What a conversion may be asked ------------------------------------------

struct transform {
    std::string name;
    shift_settings settings;
};

shift_settings band(float lo, float hi, bool negate = false) {
    return {.fmin = lo, .fmax = hi, .negate = negate, .remap = true, .use_thresholds = true};
}

std::vector<transform> transforms() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {
        {"none", {}},
        // valeshift's -negate remaps the inverted range as -rescale does.
        {"-negate", {.negate = true, .remap = true}},
        {"negate alone", {.negate = true}},
        {"-rescale", {.remap = true}},
        {"band 0.25..0.75", band(0.25f, 0.75f)},
        {"band 0.1..0.2 clips both ends", band(0.1f, 0.2f)},
        {"empty band at 0.5", band(0.5f, 0.5f)},
        {"empty band at 0", band(0.0f, 0.0f)},
        {"empty band at 1", band(1.0f, 1.0f)},
        {"inverted band 0.75..0.25", band(0.75f, 0.25f)},
        {"band -0.5..1.5 beyond both ends", band(-0.5f, 1.5f)},
        {"band 2..200 above 1", band(2.0f, 200.0f)},
        {"band -3..-1 below 0", band(-3.0f, -1.0f)},
        {"band 0..inf", band(0.0f, inf)},
        {"band nan..1", band(nan, 1.0f)},
        {"inverted band after negate", band(0.9f, 0.3f, true)},
    };
}

const char* const sample_outputs[] = {".pgm", ".pg8", ".tga", ".gif", ".pot", ".r16", ".png"};
const char* const all_outputs[] = {".pgm", ".pg8", ".tga", ".gif", ".pot", ".r16", ".png", ".mat", ".oct"};

// The inputs the sample path takes: every sample of every format, ranges
// that start above 0, constant grids, grids without rows, every way the
// GIF decoder delivers indices, and names whose reader goes by content.
std::vector<fixture> sample_fixtures() {
    std::vector<fixture> f;
    const std::string comment = "# made for the sample path\n";
    for (const char* maxval : {"1", "7.5", "100", "255"})
        f.push_back({std::string("bytes-") + maxval + ".pg8", p5_file(16, 16, maxval, every_sample(256, 167), false, comment),
                     every_sample(256, 167)});
    for (const char* maxval : {"256", "1000", "65535"})
        f.push_back({std::string("words-") + maxval + ".pgm", p5_file(256, 256, maxval, every_sample(65536, 40503), true),
                     every_sample(65536, 40503)});
    // P2 tokens that are whole numbers up to 65535, leading zeros too, and
    // a raster that ends early (its missing cells are samples of 0).
    f.push_back({"text-255.pgm", p2_file(16, 16, every_sample(256, 167)), every_sample(256, 167)});
    f.push_back({"text-65535.pgm", p2_file(256, 256, every_sample(65536, 40503), "65535"), every_sample(65536, 40503)});
    f.push_back({"text-zeros.pgm", p2_file(12, 3, samples_from(0, 36), "37.5", "000"), samples_from(0, 36)});
    std::vector<unsigned> cut = samples_from(1, 30);
    cut.resize(36, 0);
    f.push_back({"text-short.pgm", p2_file(12, 3, samples_from(1, 30), "100"), cut});
    f.push_back({"every.tga", tga_file(256, 256, every_sample(65536, 25173)), every_sample(65536, 25173)});
    f.push_back({"every.r16", r16_file(every_sample(65536, 12345)), every_sample(65536, 12345)});
    // PNG: every sample of every depth and the rules of every colour type.
    f.push_back({"every.png", png_file(256, 256, 0, 16, every_sample(65536, 4321)), every_sample(65536, 4321)});
    f.push_back({"every-8.png", png_file(16, 16, 0, 8, every_sample(256, 77)), every_sample(256, 77)});
    f.push_back({"every-4.png", png_file(16, 1, 0, 4, every_sample(16, 5)), every_sample(16, 5), false});
    f.push_back({"every-1.png", png_file(10, 1, 0, 1, {0, 1, 1, 0, 1, 0, 0, 1, 1, 1}), std::vector<unsigned>{0, 1, 1, 0, 1, 0, 0, 1, 1, 1}, false});
    f.push_back({"palette.png", png_file(16, 16, 3, 8, every_sample(256, 91)), every_sample(256, 91)});
    const std::vector<unsigned> twos = {0, 1, 2, 3, 3, 2, 1, 0, 2, 0, 3, 1};
    f.push_back({"palette-2.png", png_file(12, 1, 3, 2, twos), twos, false});
    f.push_back({"grey-alpha.png", png_file(16, 16, 4, 8, every_sample(256, 13)), every_sample(256, 13)});
    f.push_back({"rgb.png", png_file(256, 256, 2, 8, every_sample(65536, 555)), every_sample(65536, 555)});
    f.push_back({"rgba-16.png", png_file(256, 256, 6, 16, every_sample(65536, 999)), every_sample(65536, 999), false});
    f.push_back({"interlaced.png", png_file(64, 32, 0, 16, every_sample(2048, 1001), true), every_sample(2048, 1001), false});
    f.push_back({"png.pgm", png_file(9, 2, 0, 16, samples_from(60000, 18)), samples_from(60000, 18), false});
    // The same through tables (the wide ones through the transforms that
    // use the extremes, as the bands differ in nothing a table changes).
    const std::vector<unsigned> bytes4 = every_sample_four_times(256, 167);
    const std::vector<unsigned> words4 = every_sample_four_times(65536, 40503);
    f.push_back({"tabled-bytes.pg8", p5_file(32, 32, "255", bytes4, false), bytes4});
    f.push_back({"tabled-bytes-7.5.pg8", p5_file(32, 32, "7.5", bytes4, false), bytes4});
    f.push_back({"tabled-words.pgm", p5_file(512, 512, "65535", words4, true), words4, false});
    f.push_back({"tabled-words-1000.pgm", p5_file(512, 512, "1000", words4, true), words4, false});
    f.push_back({"tabled-text.pgm", p2_file(512, 512, words4, "65535"), words4, false});
    f.push_back({"tabled.tga", tga_file(512, 512, words4), words4, false});
    f.push_back({"tabled.r16", r16_file(words4), words4, false});
    f.push_back({"tabled.png", png_file(512, 512, 0, 16, words4), words4, false});
    f.push_back({"tabled-8.png", png_file(32, 32, 0, 8, bytes4), bytes4, false});
    f.push_back({"tabled.gif", gif_file(32, 32, bytes4), bytes4});
    f.push_back({"tabled.pot", pot_file(512, 512, words4), words4, false});
    f.push_back({"every.gif", gif_file(16, 16, every_sample(256, 101)), every_sample(256, 101)});
    f.push_back({"every.pot", pot_file(256, 256, every_sample(65536, 31337)), every_sample(65536, 31337)});
    // Two-byte samples from just above 255 on: both ends of the range.
    std::vector<unsigned> ends = samples_from(0, 150);
    for (const unsigned v : samples_from(65386, 150)) ends.push_back(v);
    f.push_back({"words-255.5.pg8", p5_file(20, 15, "255.5", ends, true), ends});
    // Tables whose lowest sample is not 0, and whose range rescales.
    f.push_back({"part.pg8", p5_file(12, 3, "255", samples_from(40, 36), false), samples_from(40, 36)});
    f.push_back({"part-words.pg8", p5_file(10, 10, "1000", samples_from(300, 100), true), samples_from(300, 100)});
    f.push_back({"part.tga", tga_file(9, 4, samples_from(1000, 36), junk_blue), samples_from(1000, 36)});
    f.push_back({"part.r16", r16_file(samples_from(64000, 100)), samples_from(64000, 100)});
    f.push_back({"part.gif", gif_file(10, 5, samples_from(100, 50)), samples_from(100, 50)});
    f.push_back({"part.pot", pot_file(9, 3, samples_from(0x12F0, 27)), samples_from(0x12F0, 27)});
    // One value everywhere: -rescale divides by a range of 0.
    f.push_back({"flat.pg8", p5_file(10, 2, "255", constant(77, 20), false), constant(77, 20)});
    f.push_back({"flat-zero.tga", tga_file(9, 2, constant(0, 18)), constant(0, 18)});
    f.push_back({"flat-full.r16", r16_file(constant(65535, 81)), constant(65535, 81)});
    f.push_back({"flat-full.pgm", p5_file(11, 2, "65535", constant(65535, 22), true), constant(65535, 22)});
    // No rows: nothing to scan, P2, P5 and Targa still written.
    f.push_back({"no-rows.pg8", p5_file(12, 0, "255", {}, false), std::vector<unsigned>{}});
    f.push_back({"no-rows-words.pg8", p5_file(10, 0, "1000", {}, true), std::vector<unsigned>{}});
    f.push_back({"no-rows.tga", tga_file(9, 0, {}), std::vector<unsigned>{}});
    // The decoder's other ways: interlaced rows, and a cut stream decoded
    // pixel by pixel into zeroed cells.
    f.push_back({"interlaced.gif", interlaced(gif_file(16, 16, every_sample(256, 101))),
                 deinterlaced(every_sample(256, 101), 16, 16), false});
    f.push_back({"interlaced.pot", interlaced(pot_file(64, 32, every_sample(2048, 1001))),
                 deinterlaced(every_sample(2048, 1001), 64, 32), false});
    f.push_back({"cut.gif", cut_short(gif_file(16, 16, every_sample(256, 101))), std::nullopt, false});
    f.push_back({"cut.pot", cut_short(pot_file(64, 32, every_sample(2048, 1001))), std::nullopt, false});
    // Readers chosen by content: no known extension, or another format's.
    f.push_back({"bytes.xyz", p5_file(9, 2, "255", samples_from(3, 18), false), samples_from(3, 18), false});
    f.push_back({"p5.gif", p5_file(9, 2, "200", samples_from(190, 18), false), samples_from(190, 18), false});
    f.push_back({"p5.mat", p5_file(9, 2, "300", samples_from(250, 18), true), samples_from(250, 18), false});
    f.push_back({"gif.pgm", gif_file(9, 3, samples_from(0, 27)), samples_from(0, 27), false});
    return f;
}

// GIFs from other encoders, as GIF and (but the 16 pixels wide ramp, a
// POT of 8 columns) as POT.
std::vector<fixture> foreign_gifs() {
    std::vector<fixture> f;
    for (const char* name : {"gifbuild-ramp", "magick-hills", "magick-noise", "pamtogif-hills", "pamtogif-hills-interlace",
                             "pillow-hills-16", "pillow-hills-interlace"}) {
        const std::string bytes = read_file(testdata(std::string("gif/encoders/") + name + ".gif"));
        f.push_back({std::string(name) + ".gif", bytes, std::nullopt, false});
        if (std::string(name) != "gifbuild-ramp") f.push_back({std::string(name) + ".pot", bytes, std::nullopt, false});
    }
    return f;
}

}  // namespace

TEST(SamplePath, EverySampleThroughEveryTransformWritesTheFloatPathsBytes) {
    scratch_dir dir;
    std::vector<fixture> inputs = sample_fixtures();
    for (fixture& f : foreign_gifs()) inputs.push_back(std::move(f));
    comparison c;
    for (const fixture& f : inputs) {
        const std::string in = dir.file(f.name);
        write_file(in, f.bytes);
        expect_taken(in, f);
        const bool has_rows = !f.samples || !f.samples->empty();
        for (const transform& t : transforms()) {
            if (!f.every_transform && t.name != "none" && t.name != "-negate" && t.name != "-rescale") continue;
            for (const char* ext : sample_outputs) {
                ASSERT_TRUE(sample_path_writes(*format_of(ext)));
                const std::string what = f.name + " " + t.name + " to " + ext;
                const outcome& floats = compare_conversion(c, in, dir.file(std::string("out") + ext), t.settings, what);
                // Only GIF, POT and PNG refuse a grid, one without rows.
                const bool refused = !has_rows && (std::string(ext) == ".gif" || std::string(ext) == ".pot" ||
                                                   std::string(ext) == ".png");
                EXPECT_EQ(floats.thrown.empty() && floats.status == 0 && floats.written, !refused) << what;
            }
        }
    }
    c.expect_none();
}

// Both ways of coding are proven above; these say which one each grid gets.
TEST(SamplePath, ManyCellsPerSampleAreCodedFromATable) {
    scratch_dir dir;
    const struct {
        std::string name;
        std::string bytes;
        bool tabled;
    } cases[] = {
        {"few.pg8", p5_file(16, 16, "255", every_sample(256, 167), false), false},
        {"many.pg8", p5_file(32, 32, "255", every_sample_four_times(256, 167), false), true},
        {"few.tga", tga_file(256, 256, every_sample(65536, 25173)), false},
        {"many.tga", tga_file(512, 512, every_sample_four_times(65536, 25173)), true},
    };
    for (const auto& c : cases) {
        write_file(dir.file(c.name), c.bytes);
        const std::optional<sample_image> image = opened(dir.file(c.name));
        ASSERT_TRUE(image.has_value()) << c.name;
        const code_table table(*find_format(FORMAT_PG8), *image, find_sample_extremes(*image), [](float*, std::size_t) {});
        EXPECT_EQ(table.tabled(), c.tabled) << c.name;
    }
}

TEST(SamplePath, RunsItDeclinesGiveTheSameResultsBothWays) {
    scratch_dir dir;
    struct declined {
        std::string name;
        std::string bytes;
        const char* why;
    };
    const std::vector<declined> inputs = {
        {"fraction.pgm", p2_file(12, 3, samples_from(0, 35)) + "1.5", "a P2 token with a fraction"},
        {"above.pgm", p2_file(12, 3, samples_from(0, 35)) + "65536", "a P2 token above 65535"},
        {"minus.pgm", "P2\n12 1\n255\n-3 " + p2_file(11, 1, samples_from(0, 11)).substr(11), "a P2 token with a sign"},
        {"plus.pgm", "P2\n12 1\n255\n+3 " + p2_file(11, 1, samples_from(0, 11)).substr(11), "a P2 token with a sign"},
        {"exponent.pgm", "P2\n12 1\n255\n1e2 " + p2_file(11, 1, samples_from(0, 11)).substr(11), "an exponent"},
        {"text-maxval-negative.pgm", p2_file(12, 1, samples_from(0, 12), "-255"), "maxval below 0"},
        {"narrow.pg8", p5_file(8, 5, "255", samples_from(10, 40), false), "8 columns are dumped"},
        {"narrow.tga", tga_file(8, 3, samples_from(500, 24)), "8 columns are dumped"},
        {"narrow.gif", gif_file(8, 4, samples_from(0, 32)), "8 columns are dumped"},
        {"narrow.pot", pot_file(8, 2, samples_from(4000, 16)), "8 columns are dumped"},
        {"no-columns.pg8", p5_file(0, 5, "255", {}, false), "0 columns are dumped"},
        {"no-columns.tga", tga_file(0, 4, {}), "0 columns are dumped"},
        {"narrow.r16", r16_file(samples_from(300, 64)), "8 columns are dumped"},
        {"empty.r16", "", "0 columns are dumped"},
        {"odd.r16", r16_file(samples_from(0, 100)) + "x", "not the samples of a square"},
        {"oblong.r16", r16_file(samples_from(0, 90)), "not the samples of a square"},
        {"narrow.png", png_file(8, 3, 0, 16, samples_from(500, 24)), "8 columns are dumped"},
        {"damaged.png", png_file(12, 3, 0, 8, samples_from(0, 36)).substr(0, 60), "cut short"},
        {"maxval-zero.pg8", p5_file(12, 1, "0", samples_from(0, 12), false), "maxval 0"},
        {"maxval-negative.pg8", p5_file(12, 1, "-255", samples_from(0, 12), false), "maxval below 0"},
        {"maxval-huge.pg8", p5_file(12, 1, "70000", samples_from(0, 12), true), "maxval above 65535"},
        {"short.tga", tga_file(12, 3, samples_from(0, 36)).substr(0, 18 + 3 * 35 + 2), "a pixel cut short"},
        {"header.tga", std::string(17, '\0'), "no whole header"},
        {"odd.pot", gif_file(19, 3, samples_from(0, 57)), "odd width"},
        {"empty.pg8", "", "no bytes"},
        {"one.pg8", "P", "one byte"},
        {"matlab.mat", read_file(testdata("matlab/double-3x2.mat")), "Matlab"},
        {"not-a-gif.gif", "GIF89a", "no picture"},
    };
    // Short rasters are taken, their missing cells zeros, as on floats.
    const std::vector<declined> short_rasters = {
        {"short.pg8", p5_file(12, 3, "255", samples_from(0, 30), false), "6 samples missing"},
        {"short-words.pg8", p5_file(12, 3, "1000", samples_from(0, 36), true).substr(0, 80), "a sample cut in half"},
        {"no-raster.pg8", "P5\n12 3\n255\n", "no samples"},
        {"short.pgm", p2_file(12, 3, samples_from(0, 35)), "one token missing"},
    };
    comparison c;
    std::vector<std::string> names;
    for (const declined& d : inputs) {
        write_file(dir.file(d.name), d.bytes);
        names.push_back(d.name);
        const auto image = opened(dir.file(d.name));
        EXPECT_TRUE(!image || image->width <= 8) << d.name << " (" << d.why << ") is taken as samples";
    }
    for (const declined& d : short_rasters) {
        write_file(dir.file(d.name), d.bytes);
        names.push_back(d.name);
        EXPECT_TRUE(opened(dir.file(d.name)).has_value()) << d.name << " (" << d.why << ") is declined";
    }
    // Neither a missing file nor a directory is one to map.
    names.push_back("absent.pg8");
    std::filesystem::create_directory(dir.file("directory.pg8"));
    names.push_back("directory.pg8");
    for (const std::string& name : names)
        for (const transform& t : transforms())
            for (const char* ext : all_outputs)
                compare_conversion(c, dir.file(name), dir.file(std::string("out") + ext), t.settings,
                                   name + " " + t.name + " to " + ext);
    // Inputs the sample path would take, with outputs it does not write or
    // cannot open.
    const std::string wide = dir.file("wide.pg8");
    write_file(wide, p5_file(12, 3, "255", samples_from(0, 36), false));
    ASSERT_TRUE(opened(wide).has_value());
    for (const transform& t : transforms()) {
        for (const char* ext : {".mat", ".oct", ".png", ".xyz", ""})
            compare_conversion(c, wide, dir.file(std::string("out") + ext), t.settings, "wide.pg8 to " + std::string(ext));
        for (const char* ext : sample_outputs)
            compare_conversion(c, wide, dir.file(std::string("absent/out") + ext), t.settings,
                               std::string("wide.pg8 into a missing directory as ") + ext);
    }
    c.expect_none();
}

namespace {

struct join_input {
    std::string name;
    std::string bytes;
};

// Inputs wide enough for the sample path to take as a join's first, in
// each format and sample width, two of them without rows.
std::vector<join_input> wide_join_inputs() {
    return {
        {"bytes.pg8", p5_file(12, 5, "255", samples_from(5, 60), false)},
        // An unknown extension: read by content, with a warning.
        {"words.dat", p5_file(10, 8, "1000", samples_from(20000, 80), true)},
        {"pixels.tga", tga_file(9, 3, samples_from(40000, 27), junk_blue)},
        {"indices.gif", gif_file(11, 6, samples_from(0, 66))},
        {"pairs.pot", pot_file(9, 2, samples_from(0x7FF8, 18))},
        {"square.r16", r16_file(samples_from(0xFF00, 100))},
        {"grey.png", png_file(11, 4, 0, 16, samples_from(1000, 44))},
        {"grey-8.png", png_file(10, 0 + 3, 0, 8, samples_from(7, 30))},
        {"no-rows.pg8", p5_file(12, 0, "255", {}, false)},
        {"no-rows.tga", tga_file(10, 0, {})},
    };
}

// Any width from 0 to 8 at heights of 0, 1 (below every wide input's
// height but 0) and 9 (above all), in a format that holds the shape; and
// two seconds that are not whole: P2 text and a short P5 raster.
std::vector<join_input> narrow_join_inputs() {
    std::vector<join_input> v;
    for (std::uint32_t w = 0; w <= 8; ++w)
        for (const std::uint32_t h : {0u, 1u, 9u}) {
            const unsigned cells = w * h;
            const std::string stem = "narrow-" + std::to_string(w) + "x" + std::to_string(h);
            const std::vector<unsigned> low = samples_from(100, std::max(cells, 1u));
            const std::vector<unsigned> some(low.begin(), low.begin() + cells);
            const std::vector<unsigned> high = samples_from(30000, std::max(cells, 1u));
            const std::vector<unsigned> wide_some(high.begin(), high.begin() + cells);
            switch ((w + h) % (cells > 0 ? 5 : 3)) {
            case 0: v.push_back({stem + ".pg8", p5_file(w, h, "200", some, false)}); break;
            case 1: v.push_back({stem + ".pgm", p5_file(w, h, "40000", wide_some, true)}); break;
            case 2: v.push_back({stem + ".tga", tga_file(w, h, wide_some)}); break;
            case 3: v.push_back({stem + ".gif", gif_file(w, h, some)}); break;
            default: v.push_back({stem + ".pot", pot_file(w, h, wide_some)}); break;
            }
        }
    v.push_back({"text.pgm", p2_file(5, 3, samples_from(0, 15))});
    v.push_back({"short.pg8", p5_file(9, 3, "255", samples_from(0, 20), false)});
    return v;
}

}  // namespace

TEST(SamplePath, JoinsEitherWayInEitherOrderWriteTheFloatPathsBytes) {
    scratch_dir dir;
    const std::vector<join_input> wide = wide_join_inputs();
    const std::vector<join_input> narrow = narrow_join_inputs();
    for (const auto* list : {&wide, &narrow})
        for (const join_input& i : *list) write_file(dir.file(i.name), i.bytes);
    for (const join_input& i : wide) {
        const auto image = opened(dir.file(i.name));
        ASSERT_TRUE(image && image->width > 8) << i.name << " would not take the sample path as a first input";
    }
    comparison c;
    std::set<std::string> refusals;
    std::size_t joined = 0;
    const auto join = [&](const join_input& a, const join_input& b) {
        for (const bool vertical : {false, true})
            for (const char* ext : sample_outputs) {
                const outcome& floats =
                    compare_join(c, vertical, dir.file(a.name), dir.file(b.name), dir.file(std::string("out") + ext),
                                 a.name + (vertical ? " over " : " beside ") + b.name + " to " + ext);
                if (floats.thrown.find("Could not join") != std::string::npos) refusals.insert(floats.thrown);
                joined += floats.written;
            }
    };
    for (const join_input& a : wide) {
        for (const join_input& b : wide) join(a, b);
        for (const join_input& b : narrow) {
            join(a, b);
            join(b, a);
        }
    }
    c.expect_none();
    EXPECT_GT(joined, 0u);
    // The inputs that have cells one way but none the other are refused in
    // all four ways they can be.
    const std::set<std::string> expected = {
        "fatal on stderr: Could not join: the first input has no rows to fill out the result with.\n",
        "fatal on stderr: Could not join: the second input has no rows to fill out the result with.\n",
        "fatal on stderr: Could not join: the first input has no columns to fill out the result with.\n",
        "fatal on stderr: Could not join: the second input has no columns to fill out the result with.\n",
    };
    EXPECT_EQ(refusals, expected);
}

TEST(SamplePath, CellLimitsRefuseTheSameGridsWithTheSameWords) {
    scratch_dir dir;
    comparison c;
    std::size_t refused = 0;
    const auto note = [&](const outcome& floats) {
        refused += floats.thrown.find("above the limit") != std::string::npos;
    };
    // Each input at one cell below its size and at its size; the P5's
    // comment is echoed before the refusal.
    const std::vector<fixture> inputs = {
        {"limit.pg8", p5_file(16, 16, "255", every_sample(256, 167), false, "# a comment\n")},
        {"limit.pgm", p5_file(16, 8, "1000", samples_from(0, 128), true)},
        {"limit.tga", tga_file(256, 256, every_sample(65536, 25173))},
        {"limit.gif", gif_file(16, 16, every_sample(256, 101))},
        {"limit.pot", pot_file(16, 16, every_sample(256, 101))},
        {"limit.r16", r16_file(every_sample(256, 101))},
    };
    for (const fixture& f : inputs) {
        const std::string in = dir.file(f.name);
        write_file(in, f.bytes);
        const std::uint64_t cells = opened(in)->cells();
        for (const std::uint64_t limit : {std::uint64_t{0}, cells - 1, cells})
            for (const char* ext : sample_outputs)
                note(compare_conversion(c, in, dir.file(std::string("out") + ext), {.remap = true},
                                        f.name + " limited to " + std::to_string(limit) + " to " + ext, limit));
    }
    // A join's inputs fit and its result does not, or one input does not:
    // 12 x 5 and 9 x 7 give 21 x 7 = 147 cells beside each other and
    // 12 x 12 = 144 one over the other.
    const std::string a = dir.file("a.pg8");
    const std::string b = dir.file("b.tga");
    write_file(a, p5_file(12, 5, "255", samples_from(0, 60), false));
    write_file(b, tga_file(9, 7, samples_from(600, 63)));
    for (const std::uint64_t limit : {59, 60, 62, 63, 143, 144, 146, 147})
        for (const bool vertical : {false, true})
            for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}})
                for (const char* ext : sample_outputs)
                    note(compare_join(c, vertical, first, second, dir.file(std::string("out") + ext),
                                      first + (vertical ? " over " : " beside ") + second + " limited to " +
                                          std::to_string(limit) + " to " + ext,
                                      limit));
    c.expect_none();
    EXPECT_GT(refused, 0u);
}

// Grids of a few hundred thousand cells: the extremes are found in parts
// on several threads and the writers cut their ranges mid-row. The
// extremes lie only in the last part, and the POT's part boundary and the
// writers' falls inside a row (999 columns).
TEST(SamplePath, GridsSplitOverThreadsWriteTheFloatPathsBytes) {
    scratch_dir dir;
    const auto wide_grid = [](std::uint32_t w, std::uint32_t h, unsigned lo, unsigned count, unsigned min,
                              unsigned max) {
        std::vector<unsigned> v(std::size_t{w} * h);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = lo + static_cast<unsigned>(i * 7919 % count);
        v[v.size() - 2] = min;
        v[v.size() - 1] = max;
        return v;
    };
    const std::vector<fixture> inputs = {
        {"big.pg8", p5_file(1000, 301, "255", wide_grid(1000, 301, 100, 50, 0, 255), false)},
        {"big.tga", tga_file(999, 301, wide_grid(999, 301, 30000, 5000, 7, 65530))},
        {"big.pot", pot_file(999, 301, wide_grid(999, 301, 20000, 9000, 1, 65535))},
        {"big.r16", r16_file(wide_grid(599, 599, 10000, 40000, 3, 65534))},
    };
    comparison c;
    for (const fixture& f : inputs) {
        const std::string in = dir.file(f.name);
        write_file(in, f.bytes);
        expect_taken(in, f);
        for (const char* ext : sample_outputs)
            compare_conversion(c, in, dir.file(std::string("out") + ext), {.remap = true}, f.name + " to " + ext);
    }
    // A POT beside and over a grid that it outgrows, and the other way round.
    const std::string narrow = dir.file("narrow.pgm");
    write_file(narrow, p5_file(5, 200, "1000", samples_from(0, 1000), true));
    for (const bool vertical : {false, true})
        for (const char* ext : sample_outputs) {
            const std::string out = dir.file(std::string("joined") + ext);
            compare_join(c, vertical, dir.file("big.pot"), narrow, out, std::string("big.pot and narrow to ") + ext);
            compare_join(c, vertical, dir.file("big.pg8"), dir.file("big.tga"), out,
                         std::string("big.pg8 and big.tga to ") + ext);
        }
    c.expect_none();
}

namespace {

// A run that may kill its process, in a child: its outcome comes back
// through a pipe, or the signal that ended it as `thrown`.
outcome observe_in_child(const std::string& out_file, const run_fn& run) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const outcome o = observe(out_file, run);
        std::string packed;
        for (const std::string* s : {&o.lines, &o.reason, &o.thrown, &o.bytes}) {
            packed += std::to_string(s->size()) + "\n";
            packed += *s;
        }
        packed += std::to_string(o.status) + "\n" + (o.written ? "1" : "0");
        std::size_t done = 0;
        while (done < packed.size()) {
            const ssize_t n = write(fds[1], packed.data() + done, packed.size() - done);
            if (n <= 0) _exit(125);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string packed;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) packed.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome o;
    if (WIFSIGNALED(status)) {
        o.thrown = "killed by signal " + std::to_string(WTERMSIG(status));
        return o;
    }
    std::size_t pos = 0;
    for (std::string* s : {&o.lines, &o.reason, &o.thrown, &o.bytes}) {
        const std::size_t lf = packed.find('\n', pos);
        const std::size_t size = std::stoul(packed.substr(pos, lf - pos));
        *s = packed.substr(lf + 1, size);
        pos = lf + 1 + size;
    }
    const std::size_t lf = packed.find('\n', pos);
    o.status = std::stoi(packed.substr(pos, lf - pos));
    o.written = packed.substr(lf + 1) == "1";
    return o;
}

}  // namespace

// valeshift hill.pg8 hill.pg8 -negate replaces a file with its own
// conversion: the float path has read it whole before the output is
// opened, so the sample path must not read it after.
TEST(SamplePath, AnOutputThatIsItsOwnInputIsWrittenFromTheInputBeforeIt) {
    scratch_dir dir;
    const std::vector<fixture> inputs = {
        {"own.pg8", p5_file(16, 16, "255", every_sample(256, 167), false)},
        {"own.pgm", p5_file(64, 64, "65535", every_sample(4096, 1001), true)},
        {"own.tga", tga_file(64, 64, every_sample(4096, 1001))},
        {"own.gif", gif_file(16, 16, every_sample(256, 101))},
        {"own.pot", pot_file(16, 16, every_sample(256, 101))},
    };
    comparison c;
    const shift_settings negate{.negate = true, .remap = true};
    for (const fixture& f : inputs) {
        const std::string in = dir.file(f.name);
        const std::string link_name = dir.file("link-" + f.name);
        const auto run = [&](const std::string& out, bool samples) {
            write_file(in, f.bytes);
            std::filesystem::remove(link_name);
            std::filesystem::create_hard_link(in, link_name);
            return observe_in_child(out, [&](heightfield::message_sink& m, std::string* reason) {
                return run_conversion(in, out, negate, m, reason, std::nullopt, samples);
            });
        };
        // The same name, and the same file by other names.
        const std::string other_name = dir.path().string() + "/./" + f.name;
        for (const std::string& out : {in, other_name, link_name}) {
            const outcome samples = run(out, true);
            c.check(f.name + " onto " + out, samples, run(out, false));
        }
    }
    // A join onto either of its inputs.
    const std::string a = dir.file("first.pg8");
    const std::string b = dir.file("second.tga");
    const std::string a_bytes = p5_file(12, 5, "255", samples_from(0, 60), false);
    const std::string b_bytes = tga_file(9, 7, samples_from(600, 63));
    for (const std::string& out : {a, b})
        for (const bool vertical : {false, true}) {
            const auto run = [&](bool samples) {
                write_file(a, a_bytes);
                write_file(b, b_bytes);
                return observe_in_child(out, [&](heightfield::message_sink& m, std::string* reason) {
                    return run_join(vertical, a, b, out, m, reason, std::nullopt, samples);
                });
            };
            const outcome samples = run(true);
            c.check("join onto " + out, samples, run(false));
        }
    c.expect_none();
}

namespace {

// Counts the opens of a file from now on, by anyone. The closes are
// watched too, so that two opens with a close between are two events.
class open_counter {
public:
    explicit open_counter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~open_counter() { ::close(fd_); }
    open_counter(const open_counter&) = delete;
    open_counter& operator=(const open_counter&) = delete;

    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return opens_;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->mask & IN_OPEN) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd_;
    int opens_ = 0;
};

}  // namespace

TEST(SamplePath, EachInputIsOpenedOnceOnEitherPath) {
    // Every reader, to an output the sample path writes and to one it does
    // not, and joined, each run on samples and on floats.
    scratch_dir dir;
    height_grid matlab = make_grid(12, 3);
    for (std::size_t i = 0; i < matlab.values.size(); ++i) matlab.values.data()[i] = static_cast<float>(i) / 36.0f;
    const std::vector<std::uint8_t> mat = heightfield::write_bytes(matlab, FORMAT_MAT);
    const std::vector<fixture> inputs = {
        {"in.pg8", p5_file(12, 3, "255", samples_from(0, 36), false)},
        {"in.pgm", p2_file(12, 3, samples_from(0, 36))},
        {"fraction.pgm", p2_file(12, 3, samples_from(0, 35)) + "1.5"},
        {"in.tga", tga_file(12, 3, samples_from(600, 36))},
        {"in.gif", gif_file(12, 3, samples_from(0, 36))},
        {"in.pot", pot_file(12, 3, samples_from(900, 36))},
        {"in.mat", std::string(mat.begin(), mat.end())},
        {"in.dat", p5_file(12, 3, "255", samples_from(0, 36), false)},
    };
    for (const fixture& f : inputs) {
        const std::string in = dir.file(f.name);
        write_file(in, f.bytes);
        for (const bool samples : {true, false}) {
            for (const char* ext : {".pg8", ".mat"}) {
                SCOPED_TRACE(f.name + " to " + ext + (samples ? " on samples" : " on floats"));
                recording_sink quiet;
                open_counter counter(in);
                EXPECT_EQ(run_conversion(in, dir.file(std::string("out") + ext), {}, quiet, nullptr, std::nullopt,
                                         samples),
                          0);
                EXPECT_EQ(counter.opens(), 1);
            }
            SCOPED_TRACE(f.name + " joined with its copy" + (samples ? " on samples" : " on floats"));
            const std::string copy = dir.file("copy-" + f.name);
            write_file(copy, f.bytes);
            recording_sink quiet;
            open_counter first(in);
            open_counter second(copy);
            EXPECT_EQ(run_join(true, in, copy, dir.file("joined.pg8"), quiet, nullptr, std::nullopt, samples), 0);
            EXPECT_EQ(first.opens(), 1);
            EXPECT_EQ(second.opens(), 1);
        }
    }
}
