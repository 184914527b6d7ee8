// SPDX-License-Identifier: MIT
#include "gif/encode.h"

#include "checks.h"
#include "gif/format.h"
#include "parallel.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Minimum code size 8: codes 0 to 255 are the indices themselves.
constexpr unsigned min_code_size = 8;
constexpr std::uint32_t clear_code = 1u << min_code_size;
constexpr std::uint32_t end_code = clear_code + 1;
constexpr std::uint32_t first_free_code = clear_code + 2;
// The table is full once code 4095 has been given out.
constexpr std::uint32_t code_limit = gif_max_codes;

// gd's hash table: 5003 slots (a prime), a string's first slot
// i = (index << 4) ^ prefix, then 2i, 3i, ... modulo 5003 (from slot 0:
// 5002, 5001, ...). A slot holds the key (index << 12) + prefix, or -1.
constexpr std::int32_t hash_slots = 5003;
constexpr int hash_shift = 4;

// Code stream bytes gathered before they are cut into packets.
constexpr std::size_t packets_per_flush = 64;
constexpr std::size_t raw_capacity = gd_packet_bytes * packets_per_flush;

// Cells of indices per block of rows (a quarter MiB: the two blocks and
// their codes cost 1.5 MiB beside what the rows are made from), and the
// threads that work on a block: this one compressing, one packing the
// codes of the block before, the rest filling the block after.
constexpr std::size_t block_cells = std::size_t{1} << 18;
constexpr unsigned max_threads = 5;
// Below this many cells the helpers cost more than they save
// (bench/README.md).
constexpr std::size_t pipeline_cells = std::size_t{1} << 22;

// The screen, the 256 colours and the image descriptor with its
// separator and minimum code size: 13 + 768 + 11 bytes.
constexpr std::size_t header_bytes = gif_screen_bytes + 3 * 256 + 1 + gif_image_descriptor_bytes + 1;

// The string table of the direct path: 2 MiB. A thread keeps the last one
// it used, all zero again, so that a run of small files neither allocates
// nor faults in a fresh one for each.
struct free_deleter {
    void operator()(std::uint16_t* p) const { std::free(p); }
};
using child_table = std::unique_ptr<std::uint16_t[], free_deleter>;
thread_local child_table spare_table;

child_table take_child_table() {
    if (spare_table) return std::move(spare_table);
    child_table t(static_cast<std::uint16_t*>(std::calloc(std::size_t{code_limit} << 8, sizeof(std::uint16_t))));
    if (!t) throw std::bad_alloc();
    return t;
}

void put_le16(std::uint8_t*& p, std::uint32_t v) {
    *p++ = static_cast<std::uint8_t>(v);
    *p++ = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// gd's compress(): longest match, one code out per miss, a new string per
// miss while codes are left, else a clear code.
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
//
// It gives codes only: gif_code_packer packs them, on another thread
// while the next ones are found.
class gif_lzw_compressor {
public:
    gif_lzw_compressor() : table_(take_child_table()), child_(table_.get()) {}
    ~gif_lzw_compressor() {
        forget_strings();
        spare_table = std::move(table_);
    }
    gif_lzw_compressor(const gif_lzw_compressor&) = delete;
    gif_lzw_compressor& operator=(const gif_lzw_compressor&) = delete;

    // The codes for the next `count` indices, to `codes`, which has room
    // for codes_room(count); returns how many. The string matched at the
    // end is carried over to the next call.
    std::size_t compress(const std::uint8_t* p, std::size_t count, std::uint16_t* codes);
    // The last string's code and the end code.
    std::size_t compress_end(std::uint16_t* codes);
    static std::size_t codes_room(std::size_t count) { return count + count / 1024 + 4; }

private:
    // Each feeds indices from p on until `end` or until the way of
    // finding strings changes; returns where it stopped.
    const std::uint8_t* feed_direct(const std::uint8_t* p, const std::uint8_t* end);
    const std::uint8_t* feed_full(const std::uint8_t* p, const std::uint8_t* end);
    const std::uint8_t* feed_hashed(const std::uint8_t* p, const std::uint8_t* end);
    // Forgets every string; the clear code goes out.
    void clear();
    // Zeroes the entries of the strings added since the last clear.
    void forget_strings() {
        for (std::uint32_t k = first_free_code; k < next_free_; ++k)
            child_[std::size_t{index_of_[k]} << gif_max_code_bits | prefix_of_[k]] = 0;
    }
    // gd's probe for key from its first slot: the slot holding it, or
    // where it would go, and whether it was found.
    std::int32_t probe(std::int32_t key, std::int32_t first, bool& found) const;
    void rebuild_hash();

    // child_[index x 4096 + code]: the code of that string extended by
    // the index, or 0 (never a string's code).
    child_table table_;
    std::uint16_t* const child_;
    // The strings added since the last clear, by code.
    std::array<std::uint16_t, code_limit> prefix_of_;
    std::array<std::uint8_t, code_limit> index_of_;
    std::uint32_t next_free_ = first_free_code;
    // The string matched so far; none before the first index.
    std::int32_t prefix_ = -1;
    // gd's table: key (index << 12) + prefix, or -1; and the key's code.
    std::array<std::int32_t, hash_slots> key_;
    std::array<std::uint16_t, hash_slots> code_;
    bool hashed_ = false;
    bool slot0_taken_ = false;
    bool zero_added_ = false;

    // Where compress() puts its codes: each index gives at most one, and
    // each clear one more.
    std::uint16_t* codes_ = nullptr;
    std::size_t codes_used_ = 0;
};

// Codes to bits at gd's widths, cut into packets into the output, in the
// order the compressor found them. The width follows from the codes
// alone, as a decoder's does, so the packer needs nothing of the
// compressor's state.
class gif_code_packer {
public:
    // The clear code that starts the stream.
    void start(output_file& out) {
        out_ = &out;
        const std::uint16_t clear = clear_code;
        pack(&clear, 1);
    }
    void pack(const std::uint16_t* codes, std::size_t count);
    // The last partial byte and packet.
    void finish();

private:
    // Whole packets out, or every byte with `all`.
    void packets(bool all);

    // The next free code as it was when each code went out: the code
    // width grows after a code once the next free code needs another bit,
    // and drops back to 9 after a clear code.
    std::uint32_t next_free_ = first_free_code;
    unsigned code_width_ = min_code_size + 1;
    std::uint64_t acc_ = 0;
    unsigned acc_bits_ = 0;
    output_file* out_ = nullptr;
    // The code stream before it is cut into packets, with room for the
    // four bytes a code can complete past the capacity.
    std::array<std::uint8_t, raw_capacity + 8> raw_;
    std::size_t used_ = 0;
};

void gif_code_packer::pack(const std::uint16_t* codes, std::size_t count) {
    std::uint64_t acc = acc_;
    unsigned acc_bits = acc_bits_;
    unsigned code_width = code_width_;
    std::uint32_t next_free = next_free_;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t code = codes[k];
        HF_CHECK(code < (1u << code_width));
        acc |= std::uint64_t{code} << acc_bits;
        acc_bits += code_width;
        if (acc_bits >= 32) {
            store_le32(raw_.data() + used_, static_cast<std::uint32_t>(acc));
            used_ += 4;
            acc >>= 32;
            acc_bits -= 32;
            if (used_ >= raw_capacity) packets(false);
        }
        if (code == clear_code) {
            code_width = min_code_size + 1;
            next_free = first_free_code;
        } else {
            if (code_width < gif_max_code_bits && next_free >= (std::uint32_t{1} << code_width)) ++code_width;
            if (next_free < code_limit) ++next_free;
        }
    }
    acc_ = acc;
    acc_bits_ = acc_bits;
    code_width_ = code_width;
    next_free_ = next_free;
}

void gif_code_packer::packets(bool all) {
    const std::size_t whole = used_ / gd_packet_bytes;
    const std::size_t rest = used_ - whole * gd_packet_bytes;
    const std::size_t count = whole + (all && rest > 0 ? 1 : 0);
    if (count > 0) {
        char* const start = out_->reserve(count * (gd_packet_bytes + 1));
        char* q = start;
        const std::uint8_t* from = raw_.data();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = i < whole ? gd_packet_bytes : rest;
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
        std::memmove(raw_.data(), raw_.data() + whole * gd_packet_bytes, rest);
        used_ = rest;
    }
}

void gif_lzw_compressor::clear() {
    forget_strings();
    next_free_ = first_free_code;
    hashed_ = slot0_taken_ = zero_added_ = false;
    codes_[codes_used_++] = clear_code;
}

std::int32_t gif_lzw_compressor::probe(std::int32_t key, std::int32_t i, bool& found) const {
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

void gif_lzw_compressor::rebuild_hash() {
    // Until key 0 went off slot 0, gd's table held every string added,
    // each put where its probe ended, in the order they were added.
    std::fill(key_.begin(), key_.end(), -1);
    for (std::uint32_t k = first_free_code; k < next_free_; ++k) {
        const std::int32_t prefix = prefix_of_[k];
        const std::int32_t c = index_of_[k];
        bool found = false;
        const std::int32_t i = probe((c << gif_max_code_bits) + prefix, (c << hash_shift) ^ prefix, found);
        key_[i] = (c << gif_max_code_bits) + prefix;
        code_[i] = static_cast<std::uint16_t>(k);
    }
    hashed_ = true;
}

// requires: strings found through child_, a string matched, and codes
// left to give out. Stops when the table is full or gd's probe could
// start missing strings (then the hash table takes over).
const std::uint8_t* gif_lzw_compressor::feed_direct(const std::uint8_t* p, const std::uint8_t* const end) {
    HF_CHECK(!hashed_ && prefix_ >= 0 && next_free_ < code_limit);
    std::uint32_t prefix = static_cast<std::uint32_t>(prefix_);
    std::uint32_t next_free = next_free_;
    std::size_t n = codes_used_;
    std::uint16_t* const child = child_;
    std::uint16_t* const codes = codes_;
    std::uint16_t* const prefix_of = prefix_of_.data();
    std::uint8_t* const index_of = index_of_.data();
    bool to_hash = false;
    while (p != end && next_free < code_limit && !to_hash) {
        // Each index adds at most one string, so a chunk this long cannot
        // fill the table.
        const std::size_t chunk = std::min(static_cast<std::size_t>(end - p), std::size_t{code_limit - next_free});
        const std::uint8_t* const stop = p + chunk;
        while (p != stop) {
            const std::uint32_t c = *p++;
            const std::size_t slot = std::size_t{c} << gif_max_code_bits | prefix;
            const std::uint32_t found = child[slot];
            if (found != 0) {
                prefix = found;
                continue;
            }
            codes[n++] = static_cast<std::uint16_t>(prefix);
            prefix_of[next_free] = static_cast<std::uint16_t>(prefix);
            index_of[next_free] = static_cast<std::uint8_t>(c);
            child[slot] = static_cast<std::uint16_t>(next_free++);
            // Keys whose first slot in gd's table is 0: (16 c, c), and key
            // 0 itself (c = 0, prefix 0).
            if (prefix == c << hash_shift) {
                if (c != 0) {
                    slot0_taken_ = slot0_taken_ || !zero_added_;
                } else {
                    zero_added_ = true;
                    if (slot0_taken_) {
                        to_hash = true;
                        prefix = c;
                        break;
                    }
                }
            }
            prefix = c;
        }
    }
    codes_used_ = n;
    next_free_ = next_free;
    prefix_ = static_cast<std::int32_t>(prefix);
    if (to_hash) rebuild_hash();
    return p;
}

// requires: strings found through child_, a string matched, the table
// full. The longest match, then on a miss its code and a clear code.
const std::uint8_t* gif_lzw_compressor::feed_full(const std::uint8_t* p, const std::uint8_t* const end) {
    HF_CHECK(!hashed_ && prefix_ >= 0 && next_free_ == code_limit);
    std::uint32_t prefix = static_cast<std::uint32_t>(prefix_);
    for (; p != end; ++p) {
        const std::uint32_t found = child_[std::size_t{*p} << gif_max_code_bits | prefix];
        if (found == 0) break;
        prefix = found;
    }
    if (p != end) {
        codes_[codes_used_++] = static_cast<std::uint16_t>(prefix);
        clear();
        prefix = *p++;
    }
    prefix_ = static_cast<std::int32_t>(prefix);
    return p;
}

// requires: strings found through gd's hash table, a string matched.
// Stops after the clear code that a miss in a full table gives.
const std::uint8_t* gif_lzw_compressor::feed_hashed(const std::uint8_t* p, const std::uint8_t* const end) {
    HF_CHECK(hashed_ && prefix_ >= 0);
    std::int32_t prefix = prefix_;
    while (p != end) {
        const std::int32_t c = *p++;
        const std::int32_t key = (c << gif_max_code_bits) + prefix;
        bool found = false;
        const std::int32_t i = probe(key, (c << hash_shift) ^ prefix, found);
        if (found) {
            prefix = code_[i];
            continue;
        }
        codes_[codes_used_++] = static_cast<std::uint16_t>(prefix);
        prefix = c;
        if (next_free_ < code_limit) {
            code_[i] = static_cast<std::uint16_t>(next_free_);
            key_[i] = key;
            prefix_of_[next_free_] = static_cast<std::uint16_t>(key & (code_limit - 1));
            index_of_[next_free_] = static_cast<std::uint8_t>(c);
            ++next_free_;
        } else {
            clear();
            break;
        }
    }
    prefix_ = prefix;
    return p;
}

std::size_t gif_lzw_compressor::compress(const std::uint8_t* p, std::size_t count, std::uint16_t* codes) {
    codes_ = codes;
    codes_used_ = 0;
    const std::uint8_t* const end = p + count;
    if (p != end && prefix_ < 0) prefix_ = *p++;
    while (p != end) {
        if (hashed_) p = feed_hashed(p, end);
        else if (next_free_ == code_limit) p = feed_full(p, end);
        else p = feed_direct(p, end);
    }
    HF_CHECK(codes_used_ <= codes_room(count));
    return codes_used_;
}

std::size_t gif_lzw_compressor::compress_end(std::uint16_t* codes) {
    codes[0] = static_cast<std::uint16_t>(prefix_);
    codes[1] = end_code;
    return 2;
}

void gif_code_packer::finish() {
    while (acc_bits_ > 0) {
        raw_[used_++] = static_cast<std::uint8_t>(acc_);
        acc_ >>= 8;
        acc_bits_ = acc_bits_ > 8 ? acc_bits_ - 8 : 0;
    }
    packets(true);
}

namespace {

// Who does what in one step of the pipeline: item 0 packs the codes of
// the block before, every other item fills a share of the block after.
// With no helper, the one item does both.
struct pipeline_roles {
    std::size_t items;
    bool packs(std::size_t i) const { return i == 0; }
    bool fills(std::size_t i) const { return i > 0 || items == 1; }
    std::size_t fillers() const { return items == 1 ? 1 : items - 1; }
    std::size_t share(std::size_t i) const { return items == 1 ? 0 : i - 1; }
};

}  // namespace

gif_encoder::gif_encoder(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      rows_per_block_(static_cast<std::uint32_t>(
          std::min<std::size_t>(height, std::max<std::size_t>(1, block_cells / width)))),
      compressor_(std::make_unique<gif_lzw_compressor>()),
      packer_(std::make_unique<gif_code_packer>()) {
    const std::size_t block = std::size_t{rows_per_block_} * width_;
    const int buffers = rows_per_block_ < height_ && std::size_t{width_} * height_ >= pipeline_cells ? 2 : 1;
    for (int i = 0; i < buffers; ++i) {
        rows_[i] = std::make_unique_for_overwrite<std::uint8_t[]>(block);
        codes_[i].codes = std::make_unique_for_overwrite<std::uint16_t[]>(gif_lzw_compressor::codes_room(block));
    }
}

gif_encoder::~gif_encoder() = default;

void gif_encoder::write_header(output_file& out, const gif_palette& palette) const {
    std::uint8_t head[header_bytes];
    std::uint8_t* p = head;
    // No transparent colour, so GIF87a.
    std::memcpy(p, gif87a, gif_signature_bytes);
    p += gif_signature_bytes;
    put_le16(p, width_);
    put_le16(p, height_);
    *p++ = gif_screen_256_colours;
    *p++ = 0;  // background colour
    *p++ = 0;  // no aspect ratio
    for (const gif_colour& c : palette) {
        *p++ = c.red;
        *p++ = c.green;
        *p++ = c.blue;
    }
    // One image over the whole screen, not interlaced, no local table.
    *p++ = gif_image_separator;
    put_le16(p, 0);
    put_le16(p, 0);
    put_le16(p, width_);
    put_le16(p, height_);
    *p++ = 0;
    *p++ = min_code_size;
    HF_CHECK(p == head + header_bytes);
    out.write(head, sizeof head);
}

void gif_encoder::compress_serial(const gif_row_filler& fill) {
    for (std::uint32_t b = 0; b < block_count(); ++b) {
        const std::uint32_t y0 = b * rows_per_block_;
        fill(y0, y0 + rows_in_block(b), rows_[0].get());
        compress_block(*compressor_, rows_[0].get(), b, codes_[0]);
        pack_block(*packer_, codes_[0]);
    }
}

void gif_encoder::compress_block(gif_lzw_compressor& compressor, const std::uint8_t* rows, std::uint32_t b,
                                 code_block& into) const {
    into.count = compressor.compress(rows, std::size_t{rows_in_block(b)} * width_, into.codes.get());
}

void gif_encoder::pack_block(gif_code_packer& packer, const code_block& from) {
    packer.pack(from.codes.get(), from.count);
}

void gif_encoder::fill_share(const gif_row_filler& fill, std::uint32_t b, std::size_t k, std::size_t m) {
    const std::size_t rows = rows_in_block(b);
    const std::size_t r0 = rows * k / m;
    const std::size_t r1 = rows * (k + 1) / m;
    if (r0 == r1) return;
    const std::uint32_t y0 = b * rows_per_block_;
    fill(static_cast<std::uint32_t>(y0 + r0), static_cast<std::uint32_t>(y0 + r1), rows_[b & 1].get() + r0 * width_);
}

// While block b is compressed here, helper threads pack the codes of
// block b - 1 and fill block b + 1. This thread alone uses the
// compressor, the helper packing alone the packer; a block's codes pass
// from one to the other when a step ends, at wait(). The indices do not
// depend on how the rows are split, and the codes are packed in order, so
// the bytes do not depend on the thread count.
void gif_encoder::compress_pipelined(const gif_row_filler& fill) {
    const std::uint32_t blocks = block_count();
    worker_pool pool(std::min(worker_count(), max_threads) - 1);
    const pipeline_roles roles{pool.threads()};
    gif_code_packer& packer = *packer_;
    // The helpers' part of a step: the codes handed over to pack, if any,
    // and the block to fill.
    const auto start_step = [&](const code_block* to_pack, std::uint32_t fill_block) {
        pool.start(roles.items, 1, [&, to_pack, fill_block](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                if (roles.packs(i) && to_pack) pack_block(packer, *to_pack);
                if (roles.fills(i) && fill_block < blocks) fill_share(fill, fill_block, roles.share(i), roles.fillers());
            }
        });
    };
    gif_lzw_compressor& compressor = *compressor_;
    start_step(nullptr, 0);
    pool.wait();
    for (std::uint32_t b = 0; b < blocks; ++b) {
        start_step(b > 0 ? &codes_[(b - 1) & 1] : nullptr, b + 1);
        compress_block(compressor, rows_[b & 1].get(), b, codes_[b & 1]);
        pool.wait();
    }
    pack_block(packer, codes_[(blocks - 1) & 1]);
}

void gif_encoder::write(output_file& out, const gif_palette& palette, const gif_row_filler& fill) {
    write_header(out, palette);
    packer_->start(out);
    if (std::size_t{width_} * height_ < pipeline_cells || worker_count() == 1) compress_serial(fill);
    else compress_pipelined(fill);
    std::uint16_t last[2];
    packer_->pack(last, compressor_->compress_end(last));
    packer_->finish();
    const std::uint8_t tail[2] = {gif_block_terminator, gif_trailer};
    out.write(tail, sizeof tail);
}
