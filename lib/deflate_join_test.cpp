// SPDX-License-Identifier: MIT
#include "deflate_join.h"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// Data that libdeflate codes in each of its ways: stored (random bytes
// at level 0 and 12), fixed codes (a few bytes), dynamic codes (text
// and long runs), several blocks (a megabyte of mixed data).
std::vector<std::vector<std::uint8_t>> samples() {
    std::mt19937 random(29);
    std::vector<std::vector<std::uint8_t>> v;
    v.push_back({});
    v.push_back({42});
    v.push_back({'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'});
    std::vector<std::uint8_t> noise(70000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    v.push_back(noise);
    std::vector<std::uint8_t> runs(200000);
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<std::uint8_t>((i / 1000) * 7);
    v.push_back(runs);
    std::vector<std::uint8_t> mixed(1 << 20);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<std::uint8_t>(i % 300000 < 150000 ? random() % 4 : (i * 31) >> 9);
    v.push_back(mixed);
    return v;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, int level) {
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(level),
                                                                              libdeflate_free_compressor);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c.get(), data.size()));
    out.resize(libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
    return out;
}

std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& stream, std::size_t size, bool& ok) {
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(libdeflate_alloc_decompressor(),
                                                                                  libdeflate_free_decompressor);
    std::vector<std::uint8_t> out(size);
    std::size_t used = 0;
    ok = libdeflate_deflate_decompress_ex(d.get(), stream.data(), stream.size(), out.data(), out.size(), &used,
                                          nullptr) == LIBDEFLATE_SUCCESS &&
         used == stream.size();
    return out;
}

// Every sample at every level, each of them joined with every other in
// both orders (and with itself): the joined stream is one stream whose
// data are theirs, read to its very last byte.
TEST(DeflateJoin, PiecesOfEveryKindJoinIntoOneStream) {
    const auto data = samples();
    for (const int level : {0, 1, 6, 12}) {
        std::vector<std::vector<std::uint8_t>> streams;
        for (const auto& d : data) {
            streams.push_back(compress(d, level));
            const auto ends = find_deflate_ends(streams.back());
            ASSERT_TRUE(ends.has_value()) << "level " << level << ", " << d.size() << " bytes";
            // The stream ends in its last byte, and nothing follows.
            EXPECT_EQ((ends->end + 7) / 8, streams.back().size());
            EXPECT_LT(ends->final_block, ends->end);
        }
        for (std::size_t a = 0; a < data.size(); ++a)
            for (std::size_t b = 0; b < data.size(); ++b) {
                SCOPED_TRACE(testing::Message() << "level " << level << ": " << data[a].size() << " then "
                                                << data[b].size() << " bytes");
                std::vector<std::uint8_t> joined = streams[a];
                ASSERT_TRUE(make_continuable(joined));
                // A continued stream ends on a byte boundary, after an empty
                // stored block.
                ASSERT_GE(joined.size(), 5u);
                EXPECT_EQ(std::vector<std::uint8_t>(joined.end() - 4, joined.end()),
                          (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
                EXPECT_FALSE(find_deflate_ends(joined).has_value());
                joined.insert(joined.end(), streams[b].begin(), streams[b].end());
                bool ok = false;
                std::vector<std::uint8_t> want = data[a];
                want.insert(want.end(), data[b].begin(), data[b].end());
                EXPECT_EQ(inflate(joined, want.size(), ok), want);
                EXPECT_TRUE(ok);
            }
    }
}

// What a reader that decodes pieces on their own asks of each: that it
// is a piece as make_continuable left it, its stored block where the
// writer said, or the last piece, whole.
TEST(DeflateJoin, PiecesAreRecognisedOnlyWhereTheyEnd) {
    for (const auto& data : samples()) {
        for (const int level : {0, 6}) {
            SCOPED_TRACE(testing::Message() << data.size() << " bytes, level " << level);
            const std::vector<std::uint8_t> whole = compress(data, level);
            EXPECT_TRUE(is_joinable_piece(whole, true, 0));
            EXPECT_FALSE(is_joinable_piece(whole, false, 0));
            std::vector<std::uint8_t> longer = whole;
            longer.push_back(0);
            EXPECT_FALSE(is_joinable_piece(longer, true, 0));
            std::vector<std::uint8_t> piece(whole.size() + continuable_room);
            std::copy(whole.begin(), whole.end(), piece.begin());
            std::uint64_t stored_at = 0;
            piece.resize(make_continuable(piece.data(), whole.size(), &stored_at));
            ASSERT_GT(piece.size(), whole.size());
            EXPECT_TRUE(is_joinable_piece(piece, false, stored_at));
            EXPECT_FALSE(is_joinable_piece(piece, true, stored_at));
            for (const std::uint64_t wrong : {stored_at - 1, stored_at + 1, stored_at + 8, std::uint64_t{0}})
                EXPECT_FALSE(is_joinable_piece(piece, false, wrong)) << wrong;
            // A piece cut, or run on into the next one, is no piece.
            EXPECT_FALSE(is_joinable_piece({piece.data(), piece.size() - 1}, false, stored_at));
            std::vector<std::uint8_t> run_on = piece;
            run_on.insert(run_on.end(), whole.begin(), whole.end());
            EXPECT_FALSE(is_joinable_piece(run_on, false, stored_at));
        }
    }
}

TEST(DeflateJoin, BytesThatAreNoCompleteStreamAreRefused) {
    const std::vector<std::uint8_t> stream = compress(samples()[4], 6);
    for (std::size_t cut = 0; cut < stream.size(); cut += 1 + cut / 3) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(find_deflate_ends({stream.data(), cut}).has_value());
    }
    // Block type 3 is no block; a stored block's lengths must agree.
    EXPECT_FALSE(find_deflate_ends(std::vector<std::uint8_t>{0x07}).has_value());
    EXPECT_FALSE(find_deflate_ends(std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0xFF, 0xFF, 0x00}).has_value());
    EXPECT_TRUE(find_deflate_ends(std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00}).has_value());
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(make_continuable(none));
}

TEST(DeflateJoin, AdlerOfTheWholeFromItsParts) {
    std::mt19937 random(3);
    std::vector<std::uint8_t> data(200000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // Empty parts, one byte, and parts longer than the modulus 65521.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{65521}, std::size_t{65522},
                                  std::size_t{131042}, data.size()}) {
        SCOPED_TRACE(cut);
        const std::uint32_t a = libdeflate_adler32(1, data.data(), cut);
        const std::uint32_t b = libdeflate_adler32(1, data.data() + cut, data.size() - cut);
        EXPECT_EQ(adler32_combine(a, b, data.size() - cut), libdeflate_adler32(1, data.data(), data.size()));
    }
    // Sums at their largest: all bytes 0xFF.
    const std::vector<std::uint8_t> full(300000, 0xFF);
    const std::uint32_t a = libdeflate_adler32(1, full.data(), 100000);
    const std::uint32_t b = libdeflate_adler32(1, full.data(), 200000);
    EXPECT_EQ(adler32_combine(a, b, 200000), libdeflate_adler32(1, full.data(), full.size()));
}

}  // namespace
