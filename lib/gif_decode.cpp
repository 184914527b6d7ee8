// SPDX-License-Identifier: MIT
#include "gif_decode.h"

#include "bytes.h"
#include "parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

static_assert(std::endian::native == std::endian::little, "the code reader loads 8 little-endian bytes at once");

namespace {

constexpr unsigned max_codes = 4096;  // 12-bit codes
// The longest string a code can stand for: one more than the codes a
// table can hold after its literals.
constexpr std::size_t max_string = max_codes;
// Bytes a fast copy may write past a string's end.
constexpr std::size_t copy_slack = 16;

// Byte i at i, and room for a fast copy's reads past the last.
constexpr std::array<std::uint8_t, 256 + copy_slack> identity = [] {
    std::array<std::uint8_t, 256 + copy_slack> a{};
    for (std::size_t i = 0; i < 256; ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
}();

// f(i) for i in [0, count) on up to `threads` threads (at most
// worker_count(), at least this one), each taking the next item as it
// finishes one: the pieces differ in cost, and a fixed split waits for
// its slowest part on a busy machine. Each thread's locals (the lambda
// is copied per thread) stay its own.
template <typename F>
void for_each_shared(std::size_t count, std::size_t threads, const F& f) {
    std::atomic<std::size_t> next{0};
#ifdef HF_FUZZ_THRESHOLDS
    // Its inputs are far too small to pay for threads, even at its
    // thresholds.
    (void)threads;
    const std::size_t slots = 1;
#else
    const std::size_t slots = std::clamp<std::size_t>(threads, 1, worker_count());
#endif
    parallel_for(slots, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s) {
            F own = f;
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) own(i);
        }
    });
}

// LSB-first codes out of the data sub-blocks, as if they were one run of
// bytes; past the block terminator it gives zero bits.
class code_reader {
public:
    // At the first data sub-block's length byte.
    explicit code_reader(const std::uint8_t* blocks) { s_.next = blocks; }
    explicit code_reader(const gif_bits& state) : s_(state) {}
    const gif_bits& state() const { return s_; }

    unsigned next(unsigned size) {
        if (s_.count < 12) refill();
        const auto code = static_cast<unsigned>(s_.bits & ((1u << size) - 1));
        s_.bits >>= size;
        s_.count -= size;
        return code;
    }

private:
    void refill() {
        if (s_.left >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s_.next, 8);
            s_.bits |= word << s_.count;
            const unsigned take = (63 - s_.count) >> 3;
            s_.next += take;
            s_.left -= take;
            s_.count += take * 8;
            return;
        }
        while (s_.count <= 56) {
            if (s_.left == 0) {
                if (*s_.next == 0) {
                    // The terminator: zero bits from here on.
                    s_.count = 64;
                    return;
                }
                s_.left = *s_.next++;
            }
            s_.bits |= std::uint64_t{*s_.next++} << s_.count;
            s_.count += 8;
            --s_.left;
        }
    }

    gif_bits s_;
};

// The frame's data sub-blocks; false where a code could read past
// them or gd's reading of them could differ from a plain one.
bool plan_blocks(std::span<const std::uint8_t> file, const gif_frame& frame, gif_plan& plan) {
    std::size_t at = frame.code_size_at;
    plan.min_code_size = file[at++];
    if (plan.min_code_size < 2 || plan.min_code_size > 8) return false;
    plan.width = frame.width;
    plan.height = frame.height;
    plan.data_at = at;
    std::size_t last = 0;
    plan.even_blocks = true;
    for (;;) {
        if (at >= file.size()) return false;
        const std::size_t n = file[at++];
        if (n == 0) break;
        if (file.size() - at < n) return false;
        // gd adds one block to the bits left over for each code it reads,
        // so a code must never need three.
        if (plan.data_bytes > 0 && last < 2) return false;
        if (plan.data_bytes == 0) plan.block_size = n;
        else if (last != plan.block_size) plan.even_blocks = false;
        plan.data_bytes += n;
        last = n;
        at += n;
    }
    if (plan.data_bytes == 0) return false;
    // A last block longer than the others breaks the arithmetic that
    // finds a bit's block.
    if (last > plan.block_size) plan.even_blocks = false;
    return true;
}

// The reader at data bit `bit` (before the data's end) when every
// sub-block but the last holds block_size bytes.
code_reader reader_at(std::span<const std::uint8_t> file, const gif_plan& plan, std::uint64_t bit) {
    const std::uint64_t byte = bit >> 3;
    const std::uint64_t b = plan.block_size;
    const std::uint64_t block = byte / b, into = byte % b;
    const std::uint64_t size = std::min<std::uint64_t>(b, plan.data_bytes - block * b);
    gif_bits s;
    s.next = file.data() + plan.data_at + block * (b + 1) + 1 + into;
    s.left = static_cast<std::size_t>(size - into);
    code_reader r(s);
    if (const auto skip = static_cast<unsigned>(bit & 7)) r.next(skip);
    return r;
}

// How the codes from a literal after a clear code (or the first code) on
// ended: at the next clear code, with the pixels wanted, or on a code
// that our decoder does not take.
enum class piece_end { clear, pixels, bad };

struct piece {
    piece_end end = piece_end::bad;
    std::uint64_t pixels = 0;
    unsigned size = 0;  // the size of the code after the last pixel
};

// Checks a piece's codes as gd would decode them: a literal first (gd
// takes the first code whatever it is), then valid codes only, until a
// clear code (read too) or `room` pixels. `read` counts the data bits
// taken; past data_bits a code ran off the data's end. `length` holds 1
// for each literal.
piece scan_piece(code_reader& reader, unsigned min_code_size, std::uint64_t room, std::uint64_t& read,
                 std::uint64_t data_bits, std::array<std::uint32_t, max_codes>& length) {
    const unsigned clear = 1u << min_code_size;
    unsigned size = min_code_size + 1;
    const auto next = [&] {
        read += size;
        return reader.next(size);
    };
    piece p;
    if (next() >= clear || read > data_bits) return p;
    unsigned free = clear + 2;
    unsigned grow = 1u << size;
    std::uint32_t previous = 1;
    std::uint64_t out = 1;
    while (out < room) {
        const unsigned code = next();
        if (read > data_bits) return p;
        std::uint32_t n;
        // Literals hold length 1; clear and end codes are the two after
        // them.
        if (code < free && code - clear >= 2) [[likely]] {
            n = length[code];
        } else if (code == clear) {
            p.end = piece_end::clear;
            p.pixels = out;
            return p;
        } else if (code == free) {
            n = previous + 1;
        } else {
            return p;
        }
        if (free < max_codes) {
            length[free] = previous + 1;
            if (++free == grow && size < 12) {
                ++size;
                grow <<= 1;
            }
        }
        previous = n;
        out += n;
    }
    if (out == room) p.end = piece_end::pixels;
    p.pixels = out;
    p.size = size;
    return p;
}

// Pieces per thread of a parallel check, the data bits left after the
// first piece from which the check is worth it, and the shortest first
// piece it trusts.
constexpr std::size_t pieces_grain = 16;
#ifdef HF_FUZZ_THRESHOLDS
// The fuzz build checks ahead from a few codes on, so that its small
// inputs reach the check.
constexpr std::uint64_t predict_bits = 64;
constexpr std::uint64_t predict_span = 16;
#else
constexpr std::uint64_t predict_bits = std::uint64_t{1} << 20;
constexpr std::uint64_t predict_span = std::uint64_t{1} << 12;
#endif

// Walks every code once: pieces as scan_piece checks them until exactly
// width x height pixels are out, then clear codes and the end code in
// the data's last byte. Records restarts at least min_segment pixels
// apart. An encoder that clears when its table is full (gd's does) makes
// every piece but the last as many codes, so as many bits, long: once the
// first piece has given that length, the pieces after it are checked in
// parallel at the places it predicts, and the walk goes on serially from
// the first place where the prediction fails.
bool plan_codes(std::span<const std::uint8_t> file, gif_plan& plan) {
    const unsigned m = plan.min_code_size;
    const unsigned clear = 1u << m;
    const std::uint64_t total = std::uint64_t{plan.width} * plan.height;
    const std::uint64_t data_bits = plan.data_bytes * 8;
    std::array<std::uint32_t, max_codes> length;
    std::fill(length.begin(), length.begin() + clear, 1);
    code_reader reader(file.data() + plan.data_at);
    std::uint64_t read = 0;
    // gd skips clear codes before the first code.
    for (;;) {
        code_reader probe = reader;
        if (probe.next(m + 1) != clear || read + m + 1 > data_bits) break;
        reader = probe;
        read += m + 1;
    }
    std::uint64_t out = 0;
    std::uint64_t recorded = 0;
    const auto record = [&](const gif_bits& at) {
        if (plan.segments.empty() || out - recorded >= min_segment) {
            plan.segments.push_back({at, out});
            recorded = out;
        }
    };
    bool predicted = !plan.even_blocks;
    piece p;
    for (;;) {
        const gif_bits at = reader.state();
        const std::uint64_t at_bit = read;
        p = scan_piece(reader, m, total - out, read, data_bits, length);
        if (p.end == piece_end::bad) return false;
        record(at);
        out += p.pixels;
        if (p.end == piece_end::pixels) break;
        if (predicted) continue;
        predicted = true;
        const std::uint64_t span = read - at_bit;
        const std::uint64_t from = read;
        // Less data is walked serially in well under a millisecond; a
        // short first piece (gd's are some 40000 bits) is no encoder's
        // table filling up, and would make many guesses to keep.
        if (data_bits - from < predict_bits || span < predict_span) continue;
        const auto count = static_cast<std::size_t>((data_bits - from) / span);
        std::vector<piece> ahead(count);
        for_each_shared(count, count / pieces_grain, [&, own = std::array<std::uint32_t, max_codes>{}](
                                                         std::size_t k) mutable {
            if (own[0] != 1) std::fill(own.begin(), own.begin() + clear, 1);
            const std::uint64_t bit = from + k * span;
            code_reader r = reader_at(file, plan, bit);
            std::uint64_t taken = bit;
            // A piece must end where the next is predicted: no scan reads
            // further, so a wrong guess costs no more than its span.
            ahead[k] = scan_piece(r, m, total, taken, bit + span, own);
            if (taken != bit + span) ahead[k].end = piece_end::bad;
        });
        std::size_t k = 0;
        // A piece that reaches the last pixel is the serial walk's.
        for (; k < count && ahead[k].end == piece_end::clear && out + ahead[k].pixels < total; ++k) {
            record(reader_at(file, plan, from + k * span).state());
            out += ahead[k].pixels;
        }
        read = from + k * span;
        if (read >= data_bits) return false;
        reader = reader_at(file, plan, read);
    }
    // gd stops at the last pixel: what follows is never read.
    return true;
}

// Copies a string of `n` elements that lies wholly before `dst` (or
// ends where it starts) 16 bytes at a time, writing up to 15 bytes past
// its end: every element it reads before `dst` is final, and what it
// writes past the string comes later in the output and is written again.
template <typename T>
inline void copy_fast(T* dst, const T* src, std::size_t n) {
    constexpr std::size_t per = copy_slack / sizeof(T);
    for (std::size_t k = 0; k < n; k += per) {
        unsigned char chunk[copy_slack];
        std::memcpy(chunk, src + k, copy_slack);
        std::memcpy(dst + k, chunk, copy_slack);
    }
}

template <typename T>
inline void copy_exact(T* dst, const T* src, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
}

// Expands the codes from one recorded restart to the next, which
// plan_codes has checked, each string copied from where it appeared
// earlier since the last clear code. A pixel of index i is literal[i]
// (an index or a height); literal has copy_slack bytes after its last.
template <typename T>
void expand_segment(const gif_plan& plan, std::size_t index, T* pixels, const T* literal) {
    const unsigned clear = 1u << plan.min_code_size;
    const gif_segment& s = plan.segments[index];
    const std::uint64_t stop = index + 1 < plan.segments.size() ? plan.segments[index + 1].pixel
                                                                : std::uint64_t{plan.width} * plan.height;
    T* out = pixels + s.pixel;
    T* const end = pixels + stop;
    code_reader reader(s.reader);
    std::array<const T*, max_codes> start;
    std::array<std::uint32_t, max_codes> length;
    for (unsigned i = 0; i < clear; ++i) {
        start[i] = literal + i;
        length[i] = 1;
    }
    unsigned size = 0;
    unsigned free = 0;
    unsigned grow = 0;
    const T* previous = nullptr;
    std::uint32_t previous_length = 0;
    // After a clear code: a literal, and no entry for it.
    const auto restart = [&] {
        size = plan.min_code_size + 1;
        free = clear + 2;
        grow = 1u << size;
        *out = literal[reader.next(size)];
        previous = out;
        previous_length = 1;
        ++out;
    };
    restart();
    const auto step = [&](auto copy) {
        const unsigned code = reader.next(size);
        T* const dst = out;
        std::uint32_t n;
        if (code < free && code != clear) [[likely]] {
            n = length[code];
            copy(dst, start[code], n);
        } else if (code == clear) {
            restart();
            return;
        } else {
            // The code being defined: the previous string and its first byte.
            copy(dst, previous, previous_length);
            dst[previous_length] = *previous;
            n = previous_length + 1;
        }
        if (free < max_codes) {
            start[free] = previous;
            length[free] = previous_length + 1;
            if (++free == grow && size < 12) {
                ++size;
                grow <<= 1;
            }
        }
        previous = dst;
        previous_length = n;
        out += n;
    };
    // While a whole string and its slack fit, no check on the output.
    constexpr std::size_t room = max_string + copy_slack / sizeof(T);
    if (end - out > static_cast<std::ptrdiff_t>(room)) {
        T* const fast_end = end - room;
        while (out < fast_end) step(copy_fast<T>);
    }
    while (out < end) step(copy_exact<T>);
}

template <typename T>
void expand_all(const gif_plan& plan, T* pixels, const T* literal) {
    const std::uint64_t total = std::uint64_t{plan.width} * plan.height;
    // A thread is worth it from lookup_grain pixels on.
    for_each_shared(plan.segments.size(), static_cast<std::size_t>(total / lookup_grain),
                    [&](std::size_t i) { expand_segment(plan, i, pixels, literal); });
}

}  // namespace

std::optional<gif_plan> plan_gif_codes(std::span<const std::uint8_t> file, const gif_frame& frame) {
    gif_plan plan;
    if (!plan_blocks(file, frame, plan) || !plan_codes(file, plan)) return std::nullopt;
    return plan;
}

std::optional<gif_plan> plan_gif_decode(std::span<const std::uint8_t> file) {
    const std::optional<gif_frame> frame = find_gif_frame(file);
    return frame ? plan_gif_codes(file, *frame) : std::nullopt;
}

bool gif_decoder_accepts(std::span<const std::uint8_t> file) { return plan_gif_decode(file).has_value(); }

const float* gif_heights() {
    static const auto table = [] {
        std::array<float, 256 + copy_slack / sizeof(float)> t{};
        for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<float>(static_cast<double>(i) / 255.0);
        return t;
    }();
    return table.data();
}

void decode_gif_indices(const gif_plan& plan, std::uint8_t* pixels) { expand_all(plan, pixels, identity.data()); }

void decode_gif_heights(const gif_plan& plan, float* cells) { expand_all(plan, cells, gif_heights()); }

namespace {

// Converts rows in place from the bottom up: row y's width cells start at
// byte 4 x width x y, its indices at byte bytes_per_row x y, and factor
// is 4 x width / bytes_per_row. Rows [lo, hi) with hi <= factor x lo read
// only bytes that no row of the same pass writes and that no later pass
// needs, so each pass is parallel; row 0 overlaps itself and goes through
// a copy.
template <typename Row>
void convert_in_place(float* cells, std::size_t width, std::size_t height, std::size_t bytes_per_row,
                      std::size_t factor, Row row) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cells);
    std::size_t hi = height;
    while (hi > 1) {
        const std::size_t lo = (hi + factor - 1) / factor;
        const std::size_t rows = std::max<std::size_t>(1, lookup_grain / width);
        const std::size_t blocks = (hi - lo + rows - 1) / rows;
        for_each_shared(blocks, (hi - lo) / rows, [&](std::size_t k) {
            const std::size_t end = std::min(hi, lo + (k + 1) * rows);
            for (std::size_t y = lo + k * rows; y < end; ++y) row(cells + y * width, bytes + y * bytes_per_row);
        });
        hi = lo;
    }
    std::vector<std::uint8_t> first(bytes, bytes + bytes_per_row);
    row(cells, first.data());
}

}  // namespace

void pot_indices_to_heights(float* cells, std::size_t width, std::size_t height) {
    convert_in_place(cells, width, height, 2 * width, 2, [&](float* v, const std::uint8_t* high) {
        const std::uint8_t* low = high + width;
        for (std::size_t x = 0; x < width; ++x) v[x] = pot_height(high[x], low[x]);
    });
}

namespace {

struct free_deleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// The indices of an interlaced image in stream order (then read()), each
// row then handed to row(image row, its indices) on several threads.
template <typename Row>
void deinterlace(const gif_plan& plan, const std::function<void()>& read, Row row) {
    const std::size_t width = plan.width;
    const std::size_t count = width * plan.height;
    const std::unique_ptr<std::uint8_t, free_deleter> stream(static_cast<std::uint8_t*>(allocate_for_writing(count)));
    if (!stream) throw std::bad_alloc();
    decode_gif_indices(plan, stream.get());
    read();
    const std::size_t rows = std::max<std::size_t>(1, lookup_grain / width);
    const std::size_t blocks = (plan.height + rows - 1) / rows;
    for_each_shared(blocks, plan.height / rows, [&](std::size_t b) {
        const std::size_t end = std::min<std::size_t>(plan.height, (b + 1) * rows);
        for (std::size_t k = b * rows; k < end; ++k)
            row(gif_interlaced_row(k, plan.height), stream.get() + k * width);
    });
}

}  // namespace

std::optional<gif_picture> open_gif_picture(std::span<const std::uint8_t> file, std::function<void()> read) {
    const std::optional<gif_frame> frame = find_gif_frame(file);
    if (!frame) return std::nullopt;
    gif_picture p;
    p.width = frame->width;
    p.height = frame->height;
    std::optional<gif_plan> plan = plan_gif_codes(file, *frame);
    if (!plan) {
        // gd gives a picture once one pixel is out.
        if (probe_gif_careful(file, *frame, 1).pixels == 0) return std::nullopt;
        p.zeroed = true;
        p.heights = [file, f = *frame, read](float* cells) {
            decode_gif_careful(file, f, cells);
            read();
        };
        p.pot_heights = [file, f = *frame, read](float* cells) {
            decode_gif_careful_pot(file, f, cells);
            read();
        };
        return p;
    }
    const auto shared = std::make_shared<const gif_plan>(std::move(*plan));
    if (!frame->interlaced) {
        p.heights = [shared, read](float* cells) {
            decode_gif_heights(*shared, cells);
            read();
        };
        p.pot_heights = [shared, read](float* cells) {
            // The image's 2 x width x height indices fit in the cells' block.
            decode_gif_indices(*shared, reinterpret_cast<std::uint8_t*>(cells));
            read();
            pot_indices_to_heights(cells, shared->width / 2, shared->height);
        };
        return p;
    }
    p.heights = [shared, read](float* cells) {
        const float* height_of = gif_heights();
        const std::size_t width = shared->width;
        deinterlace(*shared, read, [&](std::uint32_t y, const std::uint8_t* index) {
            float* v = cells + y * width;
            for (std::size_t x = 0; x < width; ++x) v[x] = height_of[index[x]];
        });
    };
    p.pot_heights = [shared, read](float* cells) {
        const std::size_t width = shared->width;
        auto* rows = reinterpret_cast<std::uint8_t*>(cells);
        deinterlace(*shared, read, [&](std::uint32_t y, const std::uint8_t* index) {
            std::memcpy(rows + y * width, index, width);
        });
        pot_indices_to_heights(cells, width / 2, shared->height);
    };
    return p;
}
