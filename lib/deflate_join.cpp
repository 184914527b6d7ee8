// SPDX-License-Identifier: MIT
#include "deflate_join.h"

#include <array>
#include <cstring>

namespace {

// Bits from the low bit of each byte up, as deflate packs them.
class bit_reader {
public:
    explicit bit_reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), bits_(8 * std::uint64_t{bytes.size()}), size_(bytes.size()) {}

    std::uint64_t position() const { return pos_; }
    // The next 32 bits, zeros past the end.
    std::uint32_t peek() const {
        const std::size_t at = static_cast<std::size_t>(pos_ >> 3);
        std::uint64_t word = 0;
        if (at + 8 <= size_) {
            std::memcpy(&word, data_ + at, 8);
        } else {
            for (std::size_t i = at; i < size_; ++i) word |= std::uint64_t{data_[i]} << (8 * (i - at));
        }
        return static_cast<std::uint32_t>(word >> (pos_ & 7));
    }
    bool skip(std::uint64_t n) {
        if (n > bits_ - pos_) return false;
        pos_ += n;
        return true;
    }
    // n <= 16 bits as a number, or -1 past the end.
    long take(unsigned n) {
        const std::uint32_t v = peek() & ((1u << n) - 1);
        return skip(n) ? static_cast<long>(v) : -1;
    }
    void align() { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }
    const std::uint8_t* byte_at() const { return data_ + (pos_ >> 3); }
    bool at_most(std::uint64_t bytes) const { return pos_ <= bits_ && (bits_ - pos_) / 8 >= bytes; }

private:
    const std::uint8_t* data_;
    std::uint64_t bits_;
    std::size_t size_;
    std::uint64_t pos_ = 0;
};

// A canonical Huffman code: codes of up to fast_bits found with one look,
// longer ones counted out bit by bit.
class huffman {
public:
    static constexpr unsigned fast_bits = 10;

    bool build(const std::uint8_t* lengths, unsigned n) {
        std::array<std::uint16_t, 16> next{};
        count_.fill(0);
        for (unsigned s = 0; s < n; ++s) ++count_[lengths[s]];
        count_[0] = 0;
        int left = 1;
        for (unsigned len = 1; len < 16; ++len) {
            left = 2 * left - count_[len];
            if (left < 0) return false;  // more codes than the lengths allow
        }
        for (unsigned len = 1; len < 15; ++len) next[len + 1] = static_cast<std::uint16_t>(next[len] + count_[len]);
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s] != 0) symbols_[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
        fast_.fill(0);
        unsigned code = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= fast_bits; ++len) {
            for (unsigned k = 0; k < count_[len]; ++k, ++code, ++index) {
                unsigned reversed = 0;
                for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
                const auto entry = static_cast<std::uint16_t>(symbols_[index] << 4 | len);
                for (unsigned r = reversed; r < (1u << fast_bits); r += 1u << len) fast_[r] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code or run past the end.
    int decode(bit_reader& in) const {
        const std::uint32_t bits = in.peek();
        if (const std::uint16_t e = fast_[bits & ((1u << fast_bits) - 1)]) return in.skip(e & 15) ? e >> 4 : -1;
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len < 16; ++len) {
            code |= static_cast<int>((bits >> (len - 1)) & 1u);
            const int count = count_[len];
            if (code - first < count) return in.skip(len) ? symbols_[index + code - first] : -1;
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<std::uint16_t, 16> count_{};
    std::array<std::uint16_t, 288> symbols_{};
    std::array<std::uint16_t, 1u << fast_bits> fast_{};
};

constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool skip_codes(bit_reader& in, const huffman& litlen, const huffman& dist) {
    for (;;) {
        const int s = litlen.decode(in);
        if (s < 0 || s > 285) return false;
        if (s < 256) continue;
        if (s == 256) return true;
        if (in.take(length_extra[s - 257]) < 0) return false;
        const int d = dist.decode(in);
        if (d < 0 || d > 29 || in.take(distance_extra[d]) < 0) return false;
    }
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
            repeat = 3 + in.take(2);
        } else {
            repeat = s == 17 ? 3 + in.take(3) : 11 + in.take(7);
        }
        if (repeat < 3 || i + repeat > total) return false;
        for (long k = 0; k < repeat; ++k) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;
    return litlen.build(lengths, static_cast<unsigned>(hlit + 257)) &&
           dist.build(lengths + hlit + 257, static_cast<unsigned>(hdist + 1));
}

}  // namespace

std::optional<deflate_ends> find_deflate_ends(std::span<const std::uint8_t> stream) {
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
        if (final < 0 || type < 0) return std::nullopt;
        if (type == 0) {
            in.align();
            if (!in.at_most(4)) return std::nullopt;
            const std::uint8_t* p = in.byte_at();
            const unsigned len = p[0] | unsigned{p[1]} << 8;
            const unsigned nlen = p[2] | unsigned{p[3]} << 8;
            if ((len ^ 0xFFFFu) != nlen || !in.skip(32 + 8 * std::uint64_t{len})) return std::nullopt;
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
            if (!skip_codes(in, fixed_litlen, fixed_dist)) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic(in, litlen, dist) || !skip_codes(in, litlen, dist)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (final == 1) return deflate_ends{header, in.position()};
    }
}

std::size_t make_continuable(std::uint8_t* stream, std::size_t size) {
    const std::optional<deflate_ends> ends = find_deflate_ends({stream, size});
    if (!ends) return 0;
    stream[ends->final_block >> 3] &= static_cast<std::uint8_t>(~(1u << (ends->final_block & 7)));
    // A stored block's header is three zero bits from the end on, and its
    // length fields follow on the next byte boundary: LEN 0, NLEN ~0.
    const std::uint64_t end = ends->end;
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
