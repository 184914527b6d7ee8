#include "gif_encode.h"

#include "heightfield.h"
#include "parallel.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Minimum code size 8: codes 0 to 255 are the indices themselves.
constexpr std::uint32_t clear_code = 256;
constexpr std::uint32_t end_code = 257;
constexpr std::uint32_t first_free = 258;
// 12-bit codes: the table is full when code 4095 has been given out.
constexpr std::uint32_t code_limit = 4096;
constexpr unsigned max_width = 12;

// gd's hash table: 5003 slots (a prime), a string's first slot
// (index << 4) ^ prefix, then slots 2i, 4i, ... modulo 5003 (slot 0 goes
// on to 5002, 5001, ...). A slot holds (index << 12) + prefix, or -1.
constexpr std::int32_t hash_slots = 5003;
constexpr int hash_shift = 4;

// Data bytes per sub-block, as gd packs them.
constexpr std::size_t packet_bytes = 254;
// Code stream bytes gathered before they are cut into packets.
constexpr std::size_t packets_per_flush = 64;
constexpr std::size_t raw_capacity = packet_bytes * packets_per_flush;

// Cells of indices per block of rows, and the threads that fill them.
constexpr std::size_t block_cells = std::size_t{1} << 20;
constexpr unsigned max_fill_threads = 4;

// The screen descriptor, the heightfield palette and the image descriptor
// up to the minimum code size: 13 + 768 + 11 bytes.
constexpr std::size_t header_bytes = 13 + 3 * 256 + 11;

void put_le16(std::uint8_t*& p, std::uint32_t v) {
    *p++ = static_cast<std::uint8_t>(v);
    *p++ = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// gd's compress(): longest match, one code out per miss, a new string per
// miss while codes are left, else a clear code. The code width grows
// after a code is written once the next free code needs another bit, and
// drops back to 9 after a clear code.
//
// gd finds strings in a hash table whose probe, after its first slot,
// takes a slot holding key 0 (the string of two index-0 pixels) for an
// empty one: a string whose probe runs into it is not found although it
// is in the table, is coded as a miss and takes over the slot, and the
// string 0 0 is forgotten. That can only happen once key 0 sits off its
// first slot, 0, which only a string (16 c, c) can hold before it. Until
// then gd's table finds exactly the strings it holds, so strings are
// found through a table indexed by code and index; from then on to the
// next clear, through gd's hash table, rebuilt from the strings added so
// far, probed as gd probes it.
class gif_lzw_coder {
public:
    gif_lzw_coder() : child_(static_cast<std::uint16_t*>(std::calloc(std::size_t{code_limit} << 8, 2))) {
        if (!child_) throw std::bad_alloc();
    }
    ~gif_lzw_coder() { std::free(child_); }
    gif_lzw_coder(const gif_lzw_coder&) = delete;
    gif_lzw_coder& operator=(const gif_lzw_coder&) = delete;

    void start(output_file& out) {
        out_ = &out;
        bits(clear_code);
    }
    void feed(const std::uint8_t* p, std::size_t count);
    // The last string, the end code, the last partial byte and packet.
    void finish();

private:
    const std::uint8_t* feed_direct(const std::uint8_t* p, const std::uint8_t* end);
    const std::uint8_t* feed_hashed(const std::uint8_t* p, const std::uint8_t* end);

    // The code at the current width, whole bytes to the raw buffer.
    void bits(std::uint32_t code) {
        acc_ |= std::uint64_t{code} << acc_bits_;
        acc_bits_ += width_;
        if (acc_bits_ >= 32) {
            store_le32(raw_.data() + used_, static_cast<std::uint32_t>(acc_));
            used_ += 4;
            acc_ >>= 32;
            acc_bits_ -= 32;
            if (used_ >= raw_capacity) packets(false);
        }
    }
    // A string's code; the width then grows as gd's does, by the next
    // free code before this miss adds its string.
    void put(std::uint32_t code) {
        bits(code);
        if (width_ < max_width && next_ >= (std::uint32_t{1} << width_)) ++width_;
    }
    // Starts the table afresh, with a clear code at the old width.
    void clear();
    // Whole packets out, or every byte with `all`.
    void packets(bool all);
    // gd's probe for key from its first slot: the slot holding it, or
    // where it would go, and whether it was found.
    std::int32_t probe(std::int32_t key, std::int32_t first, bool& found) const;
    void rebuild_hash();

    // child_[code x 256 + index]: the code of that string extended by the
    // index, or 0 (never a string's code).
    std::uint16_t* const child_;
    // The strings added since the last clear, by code.
    std::array<std::uint16_t, code_limit> prefix_of_{};
    std::array<std::uint8_t, code_limit> index_of_{};
    // gd's table: key (index << 12) + prefix, or -1; and the key's code.
    std::array<std::int32_t, hash_slots> key_{};
    std::array<std::uint16_t, hash_slots> code_{};
    bool hashed_ = false;
    bool slot0_taken_ = false;
    bool zero_added_ = false;

    output_file* out_ = nullptr;
    // The code stream before it is cut into packets, with room for the
    // four bytes a code can complete past the capacity.
    std::array<std::uint8_t, raw_capacity + 8> raw_{};
    std::size_t used_ = 0;
    std::uint64_t acc_ = 0;
    unsigned acc_bits_ = 0;
    unsigned width_ = 9;
    std::uint32_t next_ = first_free;
    // The string matched so far; none before the first index.
    std::int32_t prefix_ = -1;
};

void gif_lzw_coder::packets(bool all) {
    const std::size_t whole = used_ / packet_bytes;
    const std::size_t rest = used_ - whole * packet_bytes;
    const std::size_t count = whole + (all && rest > 0 ? 1 : 0);
    if (count > 0) {
        char* const start = out_->reserve(count * (packet_bytes + 1));
        char* q = start;
        const std::uint8_t* from = raw_.data();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = i < whole ? packet_bytes : rest;
            *q++ = static_cast<char>(n);
            std::memcpy(q, from, n);
            q += n;
            from += n;
        }
        out_->commit(static_cast<std::size_t>(q - start));
    }
    if (all) {
        used_ = 0;
    } else {
        std::memmove(raw_.data(), raw_.data() + whole * packet_bytes, rest);
        used_ = rest;
    }
}

void gif_lzw_coder::clear() {
    for (std::uint32_t k = first_free; k < next_; ++k) child_[std::size_t{prefix_of_[k]} << 8 | index_of_[k]] = 0;
    next_ = first_free;
    hashed_ = slot0_taken_ = zero_added_ = false;
    bits(clear_code);
    width_ = 9;
}

std::int32_t gif_lzw_coder::probe(std::int32_t key, std::int32_t i, bool& found) const {
    found = false;
    if (key_[i] == key) {
        found = true;
        return i;
    }
    if (key_[i] < 0) return i;
    // Slots i, 2i, 3i, ... modulo 5003; from slot 0, 5002, 5001, ...
    const std::int32_t step = i == 0 ? 1 : hash_slots - i;
    for (;;) {
        i -= step;
        if (i < 0) i += hash_slots;
        if (key_[i] == key) {
            found = true;
            return i;
        }
        // gd goes on only past a positive key: a slot holding 0 ends the probe.
        if (key_[i] <= 0) return i;
    }
}

void gif_lzw_coder::rebuild_hash() {
    // Until key 0 went off slot 0, gd's table held every string added,
    // each put where its probe ended, in the order they were added.
    std::fill(key_.begin(), key_.end(), -1);
    for (std::uint32_t k = first_free; k < next_; ++k) {
        const std::int32_t prefix = prefix_of_[k];
        const std::int32_t c = index_of_[k];
        bool found = false;
        const std::int32_t i = probe((c << max_width) + prefix, (c << hash_shift) ^ prefix, found);
        key_[i] = (c << max_width) + prefix;
        code_[i] = static_cast<std::uint16_t>(k);
    }
    hashed_ = true;
}

const std::uint8_t* gif_lzw_coder::feed_direct(const std::uint8_t* p, const std::uint8_t* const end) {
    std::uint32_t prefix = static_cast<std::uint32_t>(prefix_);
    std::uint16_t* const child = child_;
    while (p != end) {
        const std::uint32_t c = *p++;
        const std::size_t slot = std::size_t{prefix} << 8 | c;
        const std::uint32_t found = child[slot];
        if (found != 0) {
            prefix = found;
            continue;
        }
        put(prefix);
        if (next_ < code_limit) {
            child[slot] = static_cast<std::uint16_t>(next_);
            prefix_of_[next_] = static_cast<std::uint16_t>(prefix);
            index_of_[next_] = static_cast<std::uint8_t>(c);
            ++next_;
            // Keys whose first slot is 0: (16 c, c), and key 0 itself.
            if (prefix == c << hash_shift) {
                if (c != 0) {
                    slot0_taken_ = slot0_taken_ || !zero_added_;
                } else {
                    zero_added_ = true;
                    if (slot0_taken_) {
                        prefix_ = static_cast<std::int32_t>(c);
                        rebuild_hash();
                        return p;
                    }
                }
            }
        } else {
            clear();
        }
        prefix = c;
    }
    prefix_ = static_cast<std::int32_t>(prefix);
    return p;
}

const std::uint8_t* gif_lzw_coder::feed_hashed(const std::uint8_t* p, const std::uint8_t* const end) {
    std::int32_t prefix = prefix_;
    while (p != end) {
        const std::int32_t c = *p++;
        const std::int32_t key = (c << max_width) + prefix;
        bool found = false;
        const std::int32_t i = probe(key, (c << hash_shift) ^ prefix, found);
        if (found) {
            prefix = code_[i];
            continue;
        }
        put(static_cast<std::uint32_t>(prefix));
        prefix = c;
        if (next_ < code_limit) {
            code_[i] = static_cast<std::uint16_t>(next_);
            key_[i] = key;
            prefix_of_[next_] = static_cast<std::uint16_t>(key & (code_limit - 1));
            index_of_[next_] = static_cast<std::uint8_t>(c);
            ++next_;
        } else {
            clear();
            prefix_ = prefix;
            return p;
        }
    }
    prefix_ = prefix;
    return p;
}

void gif_lzw_coder::feed(const std::uint8_t* p, std::size_t count) {
    const std::uint8_t* const end = p + count;
    if (p == end) return;
    if (prefix_ < 0) prefix_ = *p++;
    while (p != end) p = hashed_ ? feed_hashed(p, end) : feed_direct(p, end);
}

void gif_lzw_coder::finish() {
    put(static_cast<std::uint32_t>(prefix_));
    put(end_code);
    while (acc_bits_ > 0) {
        raw_[used_++] = static_cast<std::uint8_t>(acc_);
        acc_ >>= 8;
        acc_bits_ = acc_bits_ > 8 ? acc_bits_ - 8 : 0;
    }
    packets(true);
}

gif_encoder::gif_encoder(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      rows_per_block_(static_cast<std::uint32_t>(
          std::min<std::size_t>(height, std::max<std::size_t>(1, block_cells / width)))),
      coder_(std::make_unique<gif_lzw_coder>()) {
    const std::size_t block = std::size_t{rows_per_block_} * width_;
    rows_[0] = std::make_unique_for_overwrite<std::uint8_t[]>(block);
    if (rows_per_block_ < height_) rows_[1] = std::make_unique_for_overwrite<std::uint8_t[]>(block);
}

gif_encoder::~gif_encoder() = default;

void gif_encoder::write(output_file& out, const gif_row_filler& fill) {
    // Logical screen: no transparent colour, so GIF87a; a global table of
    // 2^8 colours at 8 bits of resolution (0xF7), background 0, no aspect.
    std::uint8_t head[header_bytes];
    std::uint8_t* p = head;
    std::memcpy(p, "GIF87a", 6);
    p += 6;
    put_le16(p, width_);
    put_le16(p, height_);
    *p++ = 0xF7;
    *p++ = 0;
    *p++ = 0;
    for (int i = 0; i < 256; ++i) {
        *p++ = static_cast<std::uint8_t>(i < 2 ? 0 : i - 2);
        *p++ = static_cast<std::uint8_t>(i);
        *p++ = static_cast<std::uint8_t>(i < 3 ? 0 : i - 3);
    }
    // One image over the whole screen, not interlaced, no local table.
    *p++ = ',';
    put_le16(p, 0);
    put_le16(p, 0);
    put_le16(p, width_);
    put_le16(p, height_);
    *p++ = 0;
    *p++ = 8;
    out.write(head, sizeof head);

    gif_lzw_coder& coder = *coder_;
    coder.start(out);
    const std::size_t row_bytes = width_;
    const std::uint32_t blocks = (height_ + rows_per_block_ - 1) / rows_per_block_;
    // Block b is rows [b x rows_per_block_, its end).
    const auto block_end = [&](std::uint32_t b) { return std::min(height_, (b + 1) * rows_per_block_); };
    if (blocks == 1) {
        fill(0, height_, rows_[0].get());
        coder.feed(rows_[0].get(), std::size_t{height_} * row_bytes);
    } else {
        // Each block is filled on helper threads while the one before it
        // is compressed here; the indices, so the bytes, do not depend on
        // how the rows are split.
        worker_pool pool(std::min(worker_count(), max_fill_threads) - 1);
        const std::size_t grain = std::max<std::size_t>(1, convert_grain / row_bytes);
        const auto start_fill = [&](std::uint32_t b) {
            const std::uint32_t y0 = b * rows_per_block_;
            std::uint8_t* const dst = rows_[b & 1].get();
            pool.start(block_end(b) - y0, grain, [&fill, dst, y0, row_bytes](std::size_t r0, std::size_t r1) {
                fill(static_cast<std::uint32_t>(y0 + r0), static_cast<std::uint32_t>(y0 + r1), dst + r0 * row_bytes);
            });
        };
        start_fill(0);
        pool.wait();
        for (std::uint32_t b = 0; b < blocks; ++b) {
            if (b + 1 < blocks) start_fill(b + 1);
            coder.feed(rows_[b & 1].get(), std::size_t{block_end(b) - b * rows_per_block_} * row_bytes);
            if (b + 1 < blocks) pool.wait();
        }
    }
    coder.finish();
    // The block terminator and the trailer.
    const std::uint8_t tail[2] = {0, ';'};
    out.write(tail, sizeof tail);
}

void write_heightfield_gif(std::uint32_t width, std::uint32_t height, const std::string& name, const char* kind,
                           std::vector<std::uint8_t>* memory, const gif_row_filler& fill) {
    std::unique_ptr<gif_encoder> encoder;
    try {
        encoder = std::make_unique<gif_encoder>(width, height);
    } catch (const std::bad_alloc&) {
        throw fatal_error(
            string_printf("Could not allocate a %ux%u image for %s file %s\n", width, height, kind, name.c_str()));
    }
    output_file file;
    if (const int err = file.open(name, memory))
        throw fatal_error(system_message(string_printf("Trouble opening %s file %s", kind, name.c_str()), err));
    encoder->write(file, fill);
    if (const int err = file.close()) throw_write_error(name, err);
}
