// SPDX-License-Identifier: MIT
#include "deflate_join.h"

#include <array>
#include <cstring>

namespace {

// Bits from the low bit of each byte up, as deflate packs them, through a
// 64-bit buffer: at least 32 bits are at hand after each refill, zeros
// past the end. Bits are consumed unchecked; ok() says whether they ran
// past the end, and over() ends a loop that reads far past it.
class bit_reader {
public:
    explicit bit_reader(std::span<const std::uint8_t> bytes)
        : start_(bytes.data()), next_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::uint64_t position() const { return 8 * static_cast<std::uint64_t>(next_ - start_) - held_ + extra_; }
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, next_, 8);
            buffer_ |= word << held_;
            next_ += (63 - held_) >> 3;
            held_ |= 56;
            return;
        }
        while (held_ < 56) {
            if (next_ < end_) {
                buffer_ |= std::uint64_t{*next_++} << held_;
            } else {
                // Zeros past the end, counted so that consuming them shows.
                extra_ += 8;
            }
            held_ += 8;
        }
    }
    std::uint32_t peek() const { return static_cast<std::uint32_t>(buffer_); }
    // Consumes n <= held() bits.
    void skip(unsigned n) {
        buffer_ >>= n;
        held_ -= n;
    }
    bool ok() const { return position() <= 8 * static_cast<std::uint64_t>(end_ - start_); }
    bool over() const { return extra_ > 256; }
    // n <= 16 bits as a number, or -1 past the end.
    long take(unsigned n) {
        if (held_ < n) refill();
        const auto v = static_cast<long>(buffer_ & ((std::uint64_t{1} << n) - 1));
        skip(n);
        return ok() ? v : -1;
    }
    void align() {
        const unsigned drop = static_cast<unsigned>(position() & 7);
        if (drop) skip(8 - drop);
    }
    // The whole bytes from the current (aligned) position on.
    std::uint64_t bytes_left() const {
        const std::uint64_t total = 8 * static_cast<std::uint64_t>(end_ - start_);
        const std::uint64_t at = position();
        return at > total ? 0 : (total - at) / 8;
    }
    const std::uint8_t* byte_at() const { return start_ + position() / 8; }
    // Moves to bit `bit` (at most the end), dropping the buffer.
    void seek(std::uint64_t bit) {
        next_ = start_ + bit / 8;
        buffer_ = 0;
        held_ = 0;
        extra_ = 0;
        refill();
        skip(static_cast<unsigned>(bit & 7));
    }
    unsigned held() const { return held_; }

private:
    const std::uint8_t* start_;
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t buffer_ = 0;
    unsigned held_ = 0;
    std::uint64_t extra_ = 0;
};

// A canonical Huffman code in two levels: the first root_bits of the next
// code look up its symbol, or the subtable where the rest of a longer one
// does. Entries: the symbol or subtable offset above bit 8, the bits to
// consume (or, for a subtable, its index bits) in the low five, bit 7 for
// a subtable; 0 for bits that begin no code.
class huffman {
public:
    static constexpr unsigned root_bits = 10;
    static constexpr std::uint32_t sub_flag = 0x80;

    bool build(const std::uint8_t* lengths, unsigned n) {
        std::array<std::uint16_t, 16> count{};
        for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len < 16; ++len) {
            left = 2 * left - count[len];
            if (left < 0) return false;  // more codes than the lengths allow
        }
        // The symbols in canonical order (by length, then by value), and
        // their codes, most significant bit first.
        std::array<std::uint16_t, 16> offset{};
        for (unsigned len = 1; len < 15; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
        std::array<std::uint16_t, 320> sorted{};
        std::array<std::uint8_t, 320> length_of{};
        std::array<std::uint16_t, 320> code_of{};
        unsigned codes = 0;
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s] != 0) {
                sorted[offset[lengths[s]]] = static_cast<std::uint16_t>(s);
                length_of[offset[lengths[s]]++] = lengths[s];
                ++codes;
            }
        for (unsigned i = 0, code = 0, len = 0; i < codes; ++i, ++code) {
            code <<= length_of[i] - len;
            len = length_of[i];
            code_of[i] = static_cast<std::uint16_t>(code);
        }
        const auto start = [&](unsigned i) { return code_of[i] >> (length_of[i] - root_bits); };
        table_.fill(0);
        unsigned used = 1u << root_bits;
        for (unsigned i = 0; i < codes; ++i) {
            const unsigned len = length_of[i];
            const unsigned reversed = reverse(code_of[i], len);
            const auto symbol = std::uint32_t{sorted[i]} << 8;
            if (len <= root_bits) {
                for (unsigned r = reversed; r < (1u << root_bits); r += 1u << len) table_[r] = symbol | len;
                continue;
            }
            const unsigned root = reversed & ((1u << root_bits) - 1);
            if (table_[root] == 0) {
                // A new subtable, as deep as the longest code that begins
                // the same way: the codes that do follow each other.
                unsigned deepest = len;
                for (unsigned k = i + 1; k < codes && start(k) == start(i); ++k) deepest = length_of[k];
                const unsigned bits = deepest - root_bits;
                if (used + (1u << bits) > table_.size()) return slow_only(lengths, n);
                table_[root] = used << 8 | sub_flag | bits;
                used += 1u << bits;
            }
            const std::uint32_t sub = table_[root];
            const unsigned bits = sub & 31;
            const unsigned base = sub >> 8;
            const unsigned rest = len - root_bits;
            for (unsigned r = reversed >> root_bits; r < (1u << bits); r += 1u << rest) table_[base + r] = symbol | rest;
        }
        slow_ = false;
        return true;
    }

    // The next symbol, or -1 for bits that begin no code or run past the end.
    int decode(bit_reader& in) const {
        if (in.held() < 32) in.refill();
        if (slow_) return decode_slowly(in);
        const std::uint32_t bits = in.peek();
        std::uint32_t e = table_[bits & ((1u << root_bits) - 1)];
        if (e & sub_flag) {
            in.skip(root_bits);
            e = table_[(e >> 8) + ((bits >> root_bits) & ((1u << (e & 31)) - 1))];
        }
        if (e == 0) return -1;
        in.skip(e & 31);
        return static_cast<int>(e >> 8);
    }

private:
    static unsigned reverse(unsigned code, unsigned len) {
        unsigned r = 0;
        for (unsigned b = 0; b < len; ++b) r |= ((code >> b) & 1u) << (len - 1 - b);
        return r;
    }
    // Codes too scattered for the tables: counted out bit by bit.
    bool slow_only(const std::uint8_t* lengths, unsigned n) {
        count_.fill(0);
        for (unsigned s = 0; s < n; ++s) ++count_[lengths[s]];
        count_[0] = 0;
        std::array<std::uint16_t, 16> next{};
        for (unsigned len = 1; len < 15; ++len) next[len + 1] = static_cast<std::uint16_t>(next[len] + count_[len]);
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s] != 0) symbols_[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
        slow_ = true;
        return true;
    }
    int decode_slowly(bit_reader& in) const {
        const std::uint32_t bits = in.peek();
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len < 16; ++len) {
            code |= static_cast<int>((bits >> (len - 1)) & 1u);
            const int count = count_[len];
            if (code - first < count) {
                in.skip(len);
                return symbols_[index + code - first];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    std::array<std::uint32_t, (1u << root_bits) + 2048> table_{};
    bool slow_ = false;
    std::array<std::uint16_t, 16> count_{};
    std::array<std::uint16_t, 320> symbols_{};
};

constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A block's codes up to its end, read but not decoded into bytes. The
// reader is a local copy, so that its state stays in registers; whether
// its bits ran past the end is asked once the block ends.
bool skip_codes(bit_reader& reader, const huffman& litlen, const huffman& dist) {
    bit_reader in = reader;
    for (;;) {
        const int s = litlen.decode(in);
        if (s < 0 || s > 285 || in.over()) return false;
        if (s < 256) continue;
        if (s == 256) break;
        // Extra bits of the length, a distance code and its extra bits:
        // at most 5 + 15 + 13 bits, all in one refill.
        if (in.held() < 33) in.refill();
        in.skip(length_extra[s - 257]);
        const int d = dist.decode(in);
        if (d < 0 || d > 29) return false;
        in.skip(distance_extra[d]);
    }
    reader = in;
    return in.ok();
}

bool read_dynamic(bit_reader& in, huffman& litlen, huffman& dist) {
    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const long hlit = in.take(5), hdist = in.take(5), hclen = in.take(4);
    if (hlit < 0 || hdist < 0 || hclen < 0) return false;
    std::uint8_t code_lengths[19] = {};
    for (long i = 0; i < hclen + 4; ++i) {
        const long v = in.take(3);
        if (v < 0) return false;
        code_lengths[order[i]] = static_cast<std::uint8_t>(v);
    }
    huffman lengths_code;
    if (!lengths_code.build(code_lengths, 19)) return false;
    const auto total = static_cast<unsigned>(hlit + 257 + hdist + 1);
    std::uint8_t lengths[320] = {};
    for (unsigned i = 0; i < total;) {
        const int s = lengths_code.decode(in);
        if (s < 0) return false;
        if (s < 16) {
            lengths[i++] = static_cast<std::uint8_t>(s);
            continue;
        }
        long repeat;
        std::uint8_t value = 0;
        if (s == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            const long extra = in.take(2);
            repeat = extra < 0 ? -1 : 3 + extra;
        } else {
            const long extra = in.take(s == 17 ? 3 : 7);
            repeat = extra < 0 ? -1 : (s == 17 ? 3 : 11) + extra;
        }
        if (repeat < 3 || i + repeat > total) return false;
        for (long k = 0; k < repeat; ++k) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;
    return litlen.build(lengths, static_cast<unsigned>(hlit + 257)) &&
           dist.build(lengths + hlit + 257, static_cast<unsigned>(hdist + 1));
}

// Reads the stream block by block, calling on_block(header, final, type,
// stored length, end) after each, all positions in bits; it returns true
// to stop. False when the bytes end or a code is wrong first.
template <typename OnBlock>
bool walk_blocks(std::span<const std::uint8_t> stream, OnBlock&& on_block) {
    bit_reader in(stream);
    huffman litlen;
    huffman dist;
    bool fixed_built = false;
    huffman fixed_litlen;
    huffman fixed_dist;
    for (;;) {
        const std::uint64_t header = in.position();
        const long final = in.take(1);
        const long type = in.take(2);
        if (final < 0 || type < 0) return false;
        unsigned stored_length = 0;
        if (type == 0) {
            in.align();
            if (in.bytes_left() < 4) return false;
            const std::uint8_t* p = in.byte_at();
            stored_length = p[0] | unsigned{p[1]} << 8;
            const unsigned nlen = p[2] | unsigned{p[3]} << 8;
            if ((stored_length ^ 0xFFFFu) != nlen || in.bytes_left() < 4 + std::uint64_t{stored_length}) return false;
            in.seek(in.position() + 32 + 8 * std::uint64_t{stored_length});
        } else if (type == 1) {
            if (!fixed_built) {
                std::uint8_t lengths[288];
                std::memset(lengths, 8, 144);
                std::memset(lengths + 144, 9, 112);
                std::memset(lengths + 256, 7, 24);
                std::memset(lengths + 280, 8, 8);
                std::uint8_t distances[30];
                std::memset(distances, 5, 30);
                fixed_litlen.build(lengths, 288);
                fixed_dist.build(distances, 30);
                fixed_built = true;
            }
            if (!skip_codes(in, fixed_litlen, fixed_dist)) return false;
        } else if (type == 2) {
            if (!read_dynamic(in, litlen, dist) || !skip_codes(in, litlen, dist)) return false;
        } else {
            return false;
        }
        if (!in.ok()) return false;
        if (on_block(header, final == 1, type, stored_length, in.position())) return true;
    }
}

}  // namespace

std::optional<deflate_ends> find_deflate_ends(std::span<const std::uint8_t> stream) {
    deflate_ends ends;
    const bool found = walk_blocks(stream, [&](std::uint64_t header, bool final, long, unsigned, std::uint64_t end) {
        ends = {header, end};
        return final;
    });
    if (!found) return std::nullopt;
    return ends;
}

bool is_joinable_piece(std::span<const std::uint8_t> piece, bool last, std::uint64_t stored_at) {
    const std::uint64_t bits = 8 * std::uint64_t{piece.size()};
    bool fits = false;
    walk_blocks(piece, [&](std::uint64_t header, bool final, long type, unsigned length, std::uint64_t end) {
        if (final) {
            fits = last && (end + 7) / 8 == piece.size();
            return true;
        }
        if (!last && header == stored_at) {
            fits = type == 0 && length == 0 && end == bits;
            return true;
        }
        return false;
    });
    return fits;
}

std::size_t make_continuable(std::uint8_t* stream, std::size_t size, std::uint64_t* stored_at) {
    const std::optional<deflate_ends> ends = find_deflate_ends({stream, size});
    if (!ends) return 0;
    stream[ends->final_block >> 3] &= static_cast<std::uint8_t>(~(1u << (ends->final_block & 7)));
    // A stored block's header is three zero bits from the end on, and its
    // length fields follow on the next byte boundary: LEN 0, NLEN ~0.
    const std::uint64_t end = ends->end;
    if (stored_at) *stored_at = end;
    const auto used = static_cast<std::size_t>((end + 7) / 8);
    if (end & 7) stream[used - 1] &= static_cast<std::uint8_t>((1u << (end & 7)) - 1);
    auto at = static_cast<std::size_t>((end + 3 + 7) / 8);
    if (at > used) stream[used] = 0;
    for (const std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) stream[at++] = b;
    return at;
}

bool make_continuable(std::vector<std::uint8_t>& stream) {
    const std::size_t size = stream.size();
    stream.resize(size + continuable_room);
    const std::size_t continued = make_continuable(stream.data(), size);
    stream.resize(continued == 0 ? size : continued);
    return continued != 0;
}

std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) {
    constexpr std::uint64_t mod = 65521;
    const std::uint64_t n = b_length % mod;
    const std::uint64_t a1 = a & 0xFFFF, a2 = a >> 16;
    const std::uint64_t b1 = b & 0xFFFF, b2 = b >> 16;
    // s1 = a1 + b1 - 1; s2 = a2 + b2 + n (a1 - 1), all mod 65521.
    const std::uint64_t s1 = (a1 + b1 + mod - 1) % mod;
    const std::uint64_t s2 = (a2 + b2 + n * ((a1 + mod - 1) % mod)) % mod;
    return static_cast<std::uint32_t>(s2 << 16 | s1);
}
