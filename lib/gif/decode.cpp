// SPDX-License-Identifier: MIT
#include "gif/decode.h"

#include "checks.h"
#include "gif/tuning.h"
#include "parallel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

static_assert(std::endian::native == std::endian::little, "the code reader loads 8 little-endian bytes at once");

namespace {

// The longest string a code can stand for: one more than the codes a
// table can hold after its literals.
constexpr std::size_t max_string = gif_max_codes;

// Byte i at i, and room for a fast copy's reads past the last.
constexpr std::array<std::uint8_t, 256 + gif_copy_slack> identity = [] {
    std::array<std::uint8_t, 256 + gif_copy_slack> a{};
    for (std::size_t i = 0; i < 256; ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
}();

// LSB-first codes out of the data sub-blocks, as if they were one run of
// bytes; past the block terminator it gives zero bits.
class code_reader {
public:
    // At the first data sub-block's length byte.
    explicit code_reader(const std::uint8_t* blocks) { s_.next = blocks; }
    explicit code_reader(const gif_bits& state) : s_(state) {}
    const gif_bits& state() const { return s_; }

    // requires: code_width <= gif_max_code_bits.
    unsigned next(unsigned code_width) {
        if (s_.count < gif_max_code_bits) refill();
        const auto code = static_cast<unsigned>(s_.bits & ((1u << code_width) - 1));
        s_.bits >>= code_width;
        s_.count -= code_width;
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
                if (*s_.next == gif_block_terminator) {
                    // Zero bits from here on.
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

// A run: the codes from the literal after a clear code (or the stream's
// first code) on. It ends at the next clear code, with the pixels
// wanted, or on a code that our decoder does not take.
enum class run_end { clear_code, pixels, bad };

struct code_run {
    run_end end = run_end::bad;
    std::uint64_t pixels = 0;
};

// Checks a run's codes as gd would decode them: a literal first (gd
// takes the first code whatever it is), then valid codes only, until a
// clear code (read too) or `room` pixels. `read` counts the data bits
// taken; past data_bits a code ran off the data's end. `length` holds 1
// for each literal.
code_run check_run(code_reader& reader, unsigned min_code_size, std::uint64_t room, std::uint64_t& read,
                   std::uint64_t data_bits, std::array<std::uint32_t, gif_max_codes>& length) {
    const unsigned clear_code = 1u << min_code_size;
    unsigned code_width = min_code_size + 1;
    const auto next = [&] {
        read += code_width;
        return reader.next(code_width);
    };
    code_run r;
    if (next() >= clear_code || read > data_bits) return r;
    unsigned next_free = clear_code + 2;
    // The next free code at which codes grow a bit wider.
    unsigned widen_at = 1u << code_width;
    std::uint32_t previous = 1;
    std::uint64_t out = 1;
    while (out < room) {
        const unsigned code = next();
        if (read > data_bits) return r;
        std::uint32_t n;
        // Literals hold length 1; the clear and end codes are the two
        // after them.
        if (code < next_free && code - clear_code >= 2) [[likely]] {
            n = length[code];
        } else if (code == clear_code) {
            r.end = run_end::clear_code;
            r.pixels = out;
            return r;
        } else if (code == next_free) {
            n = previous + 1;
        } else {
            return r;
        }
        if (next_free < gif_max_codes) {
            length[next_free] = previous + 1;
            if (++next_free == widen_at && code_width < gif_max_code_bits) {
                ++code_width;
                widen_at <<= 1;
            }
        }
        previous = n;
        out += n;
    }
    if (out == room) r.end = run_end::pixels;
    r.pixels = out;
    return r;
}

// Walks every code once: runs as check_run checks them until exactly
// width x height pixels are out (gd stops there: what follows is never
// read), recording restarts at least min_restart_gap pixels apart. An
// encoder that clears when its table is full (gd's does) makes every run
// but the last as many codes, so as many bits, long: once the first run
// has given that length, the runs after it are checked in parallel at the
// places it predicts, and the walk goes on serially from the first place
// where the prediction fails.
class code_planner {
public:
    code_planner(std::span<const std::uint8_t> file, gif_plan& plan)
        : file_(file),
          plan_(plan),
          min_code_size_(plan.min_code_size),
          clear_code_(1u << plan.min_code_size),
          total_(std::uint64_t{plan.width} * plan.height),
          data_bits_(plan.data_bytes * 8),
          reader_(file.data() + plan.data_at) {
        std::fill(length_.begin(), length_.begin() + clear_code_, 1);
    }

    bool run() {
        skip_leading_clears();
        // Uneven sub-blocks give no reader at a predicted bit.
        bool ahead_tried = !plan_.even_blocks;
        for (;;) {
            const gif_bits at = reader_.state();
            const std::uint64_t at_bit = read_;
            const code_run r = check_run(reader_, min_code_size_, total_ - out_, read_, data_bits_, length_);
            if (r.end == run_end::bad) return false;
            record(at);
            out_ += r.pixels;
            if (r.end == run_end::pixels) return true;
            if (ahead_tried) continue;
            ahead_tried = true;
            const std::uint64_t span = read_ - at_bit;
            // Less data is walked serially in well under a millisecond; a
            // short first run (gd's are some 40000 bits) is no encoder's
            // table filling up, and would make many guesses to keep.
            if (data_bits_ - read_ < check_ahead_bits || span < check_ahead_run_bits) continue;
            if (!check_ahead(read_, span)) return false;
        }
    }

private:
    // gd skips clear codes before the first code.
    void skip_leading_clears() {
        const unsigned code_width = min_code_size_ + 1;
        for (;;) {
            code_reader probe = reader_;
            if (probe.next(code_width) != clear_code_ || read_ + code_width > data_bits_) return;
            reader_ = probe;
            read_ += code_width;
        }
    }

    void record(const gif_bits& at) {
        if (plan_.restarts.empty() || out_ - recorded_ >= min_restart_gap) {
            plan_.restarts.push_back({at, out_});
            recorded_ = out_;
        }
    }

    // Checks the runs of `span` bits from data bit `from` on, all at once,
    // and takes those that end in a clear code where the next is
    // predicted; the walk goes on after the last one taken. False when
    // that is the data's end.
    bool check_ahead(std::uint64_t from, std::uint64_t span) {
        const auto count = static_cast<std::size_t>((data_bits_ - from) / span);
        std::vector<code_run> ahead(count);
        decoder_for_each(count, count / check_ahead_grain,
                      [&, own = std::array<std::uint32_t, gif_max_codes>{}](std::size_t k) mutable {
                          // Each thread's own lengths, the literals' set once.
                          if (own[0] != 1) std::fill(own.begin(), own.begin() + clear_code_, 1);
                          const std::uint64_t bit = from + k * span;
                          code_reader r = reader_at(file_, plan_, bit);
                          std::uint64_t taken = bit;
                          // A run must end where the next is predicted: no
                          // check reads further, so a wrong guess costs no
                          // more than its span.
                          ahead[k] = check_run(r, min_code_size_, total_, taken, bit + span, own);
                          if (taken != bit + span) ahead[k].end = run_end::bad;
                      });
        std::size_t k = 0;
        // A run that reaches the last pixel is the serial walk's.
        for (; k < count && ahead[k].end == run_end::clear_code && out_ + ahead[k].pixels < total_; ++k) {
            record(reader_at(file_, plan_, from + k * span).state());
            out_ += ahead[k].pixels;
        }
        read_ = from + k * span;
        if (read_ >= data_bits_) return false;
        reader_ = reader_at(file_, plan_, read_);
        return true;
    }

    const std::span<const std::uint8_t> file_;
    gif_plan& plan_;
    const unsigned min_code_size_;
    const unsigned clear_code_;
    const std::uint64_t total_;
    const std::uint64_t data_bits_;
    std::array<std::uint32_t, gif_max_codes> length_;
    code_reader reader_;
    // Data bits taken, pixels out, and the first pixel of the last
    // restart recorded.
    std::uint64_t read_ = 0;
    std::uint64_t out_ = 0;
    std::uint64_t recorded_ = 0;
};

// Copies a string of `n` elements that lies wholly before `dst` (or
// ends where it starts) 16 bytes at a time, writing up to 15 bytes past
// its end: every element it reads before `dst` is final, and what it
// writes past the string comes later in the output and is written again.
template <typename T>
inline void copy_fast(T* dst, const T* src, std::size_t n) {
    constexpr std::size_t per = gif_copy_slack / sizeof(T);
    for (std::size_t k = 0; k < n; k += per) {
        unsigned char chunk[gif_copy_slack];
        std::memcpy(chunk, src + k, gif_copy_slack);
        std::memcpy(dst + k, chunk, gif_copy_slack);
    }
}

template <typename T>
inline void copy_exact(T* dst, const T* src, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
}

// The codes of one restart expanded into the output, each string copied
// from where it appeared earlier since the last clear code. A pixel of
// index i is literal[i] (an index or a value); literal has gif_copy_slack
// bytes after its last.
//
// requires: the codes from the restart on are as check_run passed them:
// a literal after each clear code, then codes below the next free code
// or equal to it, never the end code, until exactly the restart's pixels
// are out.
template <typename T>
class code_expander {
public:
    code_expander(const gif_restart& restart, unsigned min_code_size, T* out, const T* literal)
        : reader_(restart.reader), literal_(literal), min_code_size_(min_code_size),
          clear_code_(1u << min_code_size), out_(out) {
        for (unsigned i = 0; i < clear_code_; ++i) {
            start_[i] = literal + i;
            length_[i] = 1;
        }
        after_clear_code();
    }

    T* out() const { return out_; }

    // One code's string, written with copy(dst, src, n).
    template <typename Copy>
    void step(Copy copy) {
        const unsigned code = reader_.next(code_width_);
        T* const dst = out_;
        std::uint32_t n;
        if (code < next_free_ && code != clear_code_) [[likely]] {
            HF_CHECK(code != clear_code_ + 1);
            n = length_[code];
            copy(dst, start_[code], n);
        } else if (code == clear_code_) {
            after_clear_code();
            return;
        } else {
            HF_CHECK(code == next_free_);
            // The code being defined: the previous string and its first byte.
            copy(dst, previous_, previous_length_);
            dst[previous_length_] = *previous_;
            n = previous_length_ + 1;
        }
        HF_CHECK(n <= max_string);
        if (next_free_ < gif_max_codes) {
            start_[next_free_] = previous_;
            length_[next_free_] = previous_length_ + 1;
            if (++next_free_ == widen_at_ && code_width_ < gif_max_code_bits) {
                ++code_width_;
                widen_at_ <<= 1;
            }
        }
        previous_ = dst;
        previous_length_ = n;
        out_ += n;
    }

private:
    // A literal, and no entry for it.
    void after_clear_code() {
        code_width_ = min_code_size_ + 1;
        next_free_ = clear_code_ + 2;
        widen_at_ = 1u << code_width_;
        const unsigned code = reader_.next(code_width_);
        HF_CHECK(code < clear_code_);
        *out_ = literal_[code];
        previous_ = out_;
        previous_length_ = 1;
        ++out_;
    }

    code_reader reader_;
    const T* const literal_;
    const unsigned min_code_size_;
    const unsigned clear_code_;
    T* out_;
    unsigned code_width_ = 0;
    unsigned next_free_ = 0;
    // The next free code at which codes grow a bit wider.
    unsigned widen_at_ = 0;
    const T* previous_ = nullptr;
    std::uint32_t previous_length_ = 0;
    // Code c's string: length_[c] elements from start_[c].
    std::array<const T*, gif_max_codes> start_;
    std::array<std::uint32_t, gif_max_codes> length_;
};

// Restart `index`'s pixels, up to the next restart's first.
template <typename T>
void expand_restart(const gif_plan& plan, std::size_t index, T* pixels, const T* literal) {
    const gif_restart& restart = plan.restarts[index];
    const std::uint64_t stop = index + 1 < plan.restarts.size() ? plan.restarts[index + 1].pixel
                                                                : std::uint64_t{plan.width} * plan.height;
    T* const end = pixels + stop;
    code_expander<T> e(restart, plan.min_code_size, pixels + restart.pixel, literal);
    // requires: a whole string and its slack fit before `end`, so the
    // output needs no check.
    constexpr std::size_t room = max_string + gif_copy_slack / sizeof(T);
    if (end - e.out() > static_cast<std::ptrdiff_t>(room)) {
        T* const fast_end = end - room;
        while (e.out() < fast_end) e.step(copy_fast<T>);
    }
    while (e.out() < end) e.step(copy_exact<T>);
    HF_CHECK(e.out() == end);
}

template <typename T>
void expand_all(const gif_plan& plan, T* pixels, const T* literal) {
    const std::uint64_t total = std::uint64_t{plan.width} * plan.height;
    // A thread is worth it from lookup_grain pixels on.
    decoder_for_each(plan.restarts.size(), static_cast<std::size_t>(total / lookup_grain),
                  [&](std::size_t i) { expand_restart(plan, i, pixels, literal); });
}

}  // namespace

std::optional<gif_plan> plan_gif_codes(std::span<const std::uint8_t> file, const gif_frame& frame) {
    gif_plan plan;
    if (!plan_blocks(file, frame, plan) || !code_planner(file, plan).run()) return std::nullopt;
    return plan;
}

std::optional<gif_plan> plan_gif_decode(std::span<const std::uint8_t> file) {
    const std::optional<gif_frame> frame = find_gif_frame(file);
    return frame ? plan_gif_codes(file, *frame) : std::nullopt;
}

bool gif_decoder_accepts(std::span<const std::uint8_t> file) { return plan_gif_decode(file).has_value(); }

void decode_gif_indices(const gif_plan& plan, std::uint8_t* pixels) { expand_all(plan, pixels, identity.data()); }

void decode_gif_values(const gif_plan& plan, const float* table, float* cells) { expand_all(plan, cells, table); }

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
    decoder_for_each(blocks, plan.height / rows, [&](std::size_t b) {
        const std::size_t end = std::min<std::size_t>(plan.height, (b + 1) * rows);
        for (std::size_t k = b * rows; k < end; ++k)
            row(gif_interlaced_row(k, plan.height), stream.get() + k * width);
    });
}

// The careful path decodes from the file each time it is asked.
void careful_picture(std::span<const std::uint8_t> file, const gif_frame& frame, const std::function<void()>& read,
                     gif_picture& p) {
    p.zeroed = true;
    p.indices = [file, frame, read](std::uint8_t* pixels) {
        decode_gif_careful_indices(file, frame, pixels);
        read();
    };
    p.values = [file, frame, read](const float* table, float* cells) {
        decode_gif_careful_values(file, frame, table, cells);
        read();
    };
    p.rows = [file, frame, read](const gif_row_sink& row) {
        decode_gif_careful_rows(file, frame, row);
        read();
    };
}

void plain_picture(const std::shared_ptr<const gif_plan>& plan, const std::function<void()>& read, gif_picture& p) {
    p.indices = [plan, read](std::uint8_t* pixels) {
        decode_gif_indices(*plan, pixels);
        read();
    };
    p.values = [plan, read](const float* table, float* cells) {
        decode_gif_values(*plan, table, cells);
        read();
    };
}

void interlaced_picture(const std::shared_ptr<const gif_plan>& plan, const std::function<void()>& read,
                        gif_picture& p) {
    p.indices = [plan, read](std::uint8_t* pixels) {
        const std::size_t width = plan->width;
        deinterlace(*plan, read, [&](std::uint32_t y, const std::uint8_t* index) {
            std::memcpy(pixels + y * width, index, width);
        });
    };
    p.values = [plan, read](const float* table, float* cells) {
        const std::size_t width = plan->width;
        deinterlace(*plan, read, [&](std::uint32_t y, const std::uint8_t* index) {
            float* v = cells + y * width;
            for (std::size_t x = 0; x < width; ++x) v[x] = table[index[x]];
        });
    };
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
        careful_picture(file, *frame, read, p);
    } else if (frame->interlaced) {
        interlaced_picture(std::make_shared<const gif_plan>(std::move(*plan)), read, p);
    } else {
        plain_picture(std::make_shared<const gif_plan>(std::move(*plan)), read, p);
    }
    return p;
}
