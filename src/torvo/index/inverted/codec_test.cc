// Posting block codecs: the byte examples, round trips at every width and length, and every
// decoder's refusal of damaged or truncated bytes.
#include "torvo/index/inverted/codec.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <numeric>
#include <random>

namespace torvo::index {
namespace {

// Gives uppercase byte pairs with one space between them and none at the ends, the form in which
// the expected strings are written.
std::string hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += fmt::format("{}{:02X}", out.empty() ? "" : " ", static_cast<unsigned char>(c));
  }
  return out;
}

// The span only views the string. Passing a temporary works because it lives until the end of the
// full expression that contains the decoder call.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const TorvoError& e) { return e.boxed() ? e.boxed()->to_string() : e.message(); }

std::array<uint32_t, kBlockSize> iota_block(uint32_t from = 0) {
  std::array<uint32_t, kBlockSize> v;
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(PostingCodec, GroupBytes) {
  auto v = iota_block();
  std::string out;
  // Width 8 is one more than the values need, so each fills a whole byte and the lane order can be
  // read off: 00 04 08 0C is the first word of lane 0, 01 05 09 0D that of lane 1.
  pack_group(v, 8, out);
  EXPECT_EQ(hex(out.substr(0, 16)), "00 04 08 0C 01 05 09 0D 02 06 0A 0E 03 07 0B 0F");
  EXPECT_EQ(group_width(v), 7);
  std::array<uint32_t, kBlockSize> ones;
  ones.fill(1);
  out.clear();
  pack_group(ones, group_width(ones), out);
  // 128 one-bit fields, all set, fill 16 bytes completely.
  EXPECT_EQ(out, std::string(16, '\xFF'));
  std::array<uint32_t, kBlockSize> deltas;
  // From an initial 0 the first delta is 0 and the other 127 are 1. Only the lowest bit of lane 0
  // is clear, which turns the first byte into FE.
  delta_encode(v, 0, deltas);
  out.clear();
  pack_group(deltas, group_width(deltas), out);
  EXPECT_EQ(hex(out), "FE FF FF FF " + hex(std::string(12, '\xFF')));
}

TEST(PostingCodec, GroupsRoundTripAtEveryWidth) {
  std::mt19937 rng(1);
  for (uint8_t w = 0; w <= 32; ++w) {
    std::array<uint32_t, kBlockSize> v;
    // Width 32 has its own branch because shifting a 32-bit one by 32 is undefined.
    for (auto& x : v) x = w == 0 ? 0 : (w == 32 ? rng() : rng() & ((1u << w) - 1));
    // Random values alone need not reach the top bit. Setting it in one value makes group_width
    // return exactly w, on which the size check and the unpacking below depend.
    if (w > 0) v[17] |= 1u << (w - 1);
    std::string out;
    pack_group(v, group_width(v), out);
    EXPECT_EQ(out.size(), 16u * w);
    std::array<uint32_t, kBlockSize> back;
    unpack_group(span_of(out), w, back);
    EXPECT_EQ(back, v) << int(w);
  }
}

TEST(PostingCodec, BlocksAndTails) {
  auto docs = iota_block();
  std::array<uint32_t, kBlockSize> freqs;
  freqs.fill(1);
  const std::string block = encode_full_block(docs, freqs, 2.5f);
  // Ids 0 to 127 give deltas of width 1 and the frequencies are all 1, so the size is 10 + 16 * (1
  // + 1).
  EXPECT_EQ(block.size(), 42u);
  std::array<uint32_t, kBlockSize> scratch;
  std::vector<uint32_t> d, f;
  ASSERT_TRUE(decompress_block(span_of(block), scratch, d, f).has_value());
  EXPECT_EQ(d, std::vector<uint32_t>(docs.begin(), docs.end()));
  EXPECT_EQ(f, std::vector<uint32_t>(freqs.begin(), freqs.end()));
  EXPECT_EQ(*block_max_score(span_of(block)), 2.5f);
  // The varint codec is passed on purpose: for a full block it must make no difference.
  EXPECT_EQ(*block_first_doc_of(span_of(block), false, PostingTailCodec::kVarintDelta), 0u);

  const std::vector<uint32_t> tdocs = {5, 7, 300}, tfreqs = {1, 2, 1};
  const std::string varint = encode_tail_block(tdocs, tfreqs, PostingTailCodec::kVarintDelta, 0);
  // Four zero bytes of score, then id 5, gaps 2 and 293 (A5 02), then the three frequencies.
  EXPECT_EQ(hex(varint), "00 00 00 00 05 02 A5 02 01 02 01");
  // Four bytes of score plus three postings of 8 bytes each.
  EXPECT_EQ(encode_tail_block(tdocs, tfreqs, PostingTailCodec::kFixed32, 0).size(), 28u);
  for (auto codec : {PostingTailCodec::kFixed32, PostingTailCodec::kVarintDelta}) {
    const std::string tail = encode_tail_block(tdocs, tfreqs, codec, 1.0f);
    // The decoders append, so results of the previous codec must be cleared first.
    d.clear();
    f.clear();
    ASSERT_TRUE(decompress_tail_block(span_of(tail), 3, codec, d, f).has_value());
    EXPECT_EQ(d, tdocs);
    EXPECT_EQ(f, tfreqs);
    EXPECT_EQ(*block_first_doc_of(span_of(tail), true, codec), 5u);
  }
  // Random blocks, large ids and frequencies.
  std::mt19937 rng(4);
  for (int round = 0; round < 20; ++round) {
    std::array<uint32_t, kBlockSize> rd, rf;
    uint32_t at = rng() % 1000;
    for (size_t i = 0; i < kBlockSize; ++i) {
      // Odd rounds use gaps of 1 to 5 and even ones up to 100000, to vary the packed width. Even
      // 128 of the largest gaps stay far below the 32-bit limit.
      at += 1 + rng() % (round % 2 ? 5 : 100000);
      rd[i] = at;
      // Every third round has frequencies up to 70000, which can need 17 bits; the others stay
      // within 1 to 3.
      rf[i] = 1 + rng() % (round % 3 ? 3 : 70000);
    }
    const std::string b = encode_full_block(rd, rf, 0);
    d.clear();
    f.clear();
    ASSERT_TRUE(decompress_block(span_of(b), scratch, d, f).has_value());
    EXPECT_EQ(d, std::vector<uint32_t>(rd.begin(), rd.end()));
    EXPECT_EQ(f, std::vector<uint32_t>(rf.begin(), rf.end()));
    // Every truncation is refused without reading past it.
    for (size_t cut = 0; cut < b.size(); cut += 7) {
      // Fresh vectors for each cut, since a decode that fails in the frequency part has already
      // appended its ids.
      std::vector<uint32_t> dd, ff;
      EXPECT_FALSE(decompress_block(span_of(b.substr(0, cut)), scratch, dd, ff).has_value());
    }
  }
  std::string wide = block;
  // Byte 8 follows the score and the first id and holds the width of the id group; 33 is the first
  // value out of range.
  wide[8] = 33;
  d.clear();
  EXPECT_FALSE(decompress_block(span_of(wide), scratch, d, f).has_value());
  // A damaged first id whose deltas run past 2^32 - 1 is refused, never wrapped to small ids.
  std::string past = block;
  // Bytes 4 to 7 become the first id 4294967295. The stored first delta of 0 still passes, and the
  // next one, 1, goes beyond the limit.
  for (size_t i = 4; i < 8; ++i) past[i] = '\xff';
  d.clear();
  f.clear();
  auto wrapped = decompress_block(span_of(past), scratch, d, f);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_THAT(wrapped.error().to_string(), ::testing::HasSubstr("pass the largest document id"));
}

TEST(PostingCodec, TailFailures) {
  // After four score bytes, the cases are: an id varint cut after its first byte; three good ids
  // but a cut third frequency; a first id of 4294967295 followed by gap 1; and six good varints
  // with one byte left over. Each is decoded as three postings.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(4, '\0') + "\x85", "posting tail doc ids should contain valid varints"},
      {std::string(4, '\0') + "\x01\x01\x01\x01\x01\x80",
       "posting tail frequencies should contain valid varints"},
      {std::string(4, '\0') + "\xFF\xFF\xFF\xFF\x0F\x01\x01\x01\x01\x01",
       "posting tail doc id delta should not overflow"},
      {std::string(4, '\0') + "\x01\x01\x01\x01\x01\x01\x07",
       "posting tail block has 1 trailing bytes after decoding"},
  };
  for (const auto& [bytes, message] : cases) {
    std::vector<uint32_t> d, f;
    auto r = decompress_tail_block(span_of(bytes), 3, PostingTailCodec::kVarintDelta, d, f);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_EQ(text_of(r.error()), message);
  }
  std::vector<uint32_t> d, f;
  // 27 bytes leave 23 after the score, one short of the 24 that three fixed postings take.
  EXPECT_FALSE(decompress_tail_block(span_of(std::string(27, '\0')), 3,
                                     PostingTailCodec::kFixed32, d, f)
                   .has_value());
  // Even with no postings the four score bytes must be present.
  EXPECT_FALSE(decompress_tail_block(span_of(std::string(3, '\0')), 0,
                                     PostingTailCodec::kFixed32, d, f)
                   .has_value());
}

TEST(PostingCodec, Varints) {
  std::string out;
  // The largest value uses four full bytes for 28 bits and 0F for the last four.
  write_varint(4294967295u, out);
  EXPECT_EQ(hex(out), "FF FF FF FF 0F");
  size_t cursor = 0;
  EXPECT_EQ(*read_varint(span_of(out), cursor), 4294967295u);
  EXPECT_EQ(cursor, 5u);
  // The fifth byte 8F asks for a sixth, which no 32-bit value needs.
  const std::string bad = "\xFF\xFF\xFF\xFF\x8F";
  cursor = 0;
  auto r = read_varint(span_of(bad), cursor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "invalid u32 varint in position stream");
  // Both bytes announce a successor, so the input ends in the middle of a value.
  const std::string cut = "\x80\x80";
  cursor = 0;
  EXPECT_EQ(text_of(read_varint(span_of(cut), cursor).error()),
            "unexpected EOF while decoding position stream");
}

TEST(PostingCodec, PositionStreams) {
  PositionStreamWriter v(PositionStreamCodec::kVarintDocDelta);
  v.add_posting(std::vector<uint32_t>{3, 10});
  v.add_posting(std::vector<uint32_t>{4});
  const std::string stream = v.finish();
  // Posting {3, 10} is written as 3 and gap 7; posting {4} starts again with its whole position.
  EXPECT_EQ(hex(stream), "03 07 04");
  std::vector<uint32_t> pos;
  const std::vector<uint32_t> freqs = {2, 1};
  ASSERT_TRUE(decode_position_stream(span_of(stream), freqs, PositionStreamCodec::kVarintDocDelta,
                                     pos)
                  .has_value());
  EXPECT_EQ(pos, (std::vector<uint32_t>{3, 10, 4}));
  pos.clear();
  auto r = decode_position_stream(span_of(stream + "\x01"), freqs,
                                  PositionStreamCodec::kVarintDocDelta, pos);
  EXPECT_EQ(text_of(r.error()), "position stream has 1 trailing bytes after decoding block");
  // Without frequencies no value is expected, so all three bytes count as trailing.
  r = decode_position_stream(span_of(stream), {}, PositionStreamCodec::kPackedDelta, pos);
  EXPECT_EQ(text_of(r.error()), "position stream has 3 trailing bytes after decoding block");

  PositionStreamWriter p(PositionStreamCodec::kPackedDelta);
  // 128 postings with the single position 0 complete one group of zeros. It packs to its width
  // byte alone and leaves nothing pending for finish.
  for (int i = 0; i < 128; ++i) p.add_posting(std::vector<uint32_t>{0});
  EXPECT_EQ(hex(p.finish()), "00");
  // 128 postings of one position each call for a full group, and the empty stream lacks even its
  // width byte.
  EXPECT_EQ(text_of(decode_position_stream({}, std::vector<uint32_t>(128, 1),
                                           PositionStreamCodec::kPackedDelta, pos)
                        .error()),
            "unexpected EOF while decoding packed position stream");
  // The first position is 4294967295 and the gap after it is 1.
  const std::string overflow = "\xFF\xFF\xFF\xFF\x0F\x01";
  EXPECT_EQ(text_of(decode_position_stream(span_of(overflow), std::vector<uint32_t>{2},
                                           PositionStreamCodec::kVarintDocDelta, pos)
                        .error()),
            "position stream overflow while decoding");

  // Random postings through both codecs; 130 values give one group and two varints.
  std::mt19937 rng(9);
  for (auto codec : {PositionStreamCodec::kVarintDocDelta, PositionStreamCodec::kPackedDelta}) {
    for (int round = 0; round < 30; ++round) {
      PositionStreamWriter w(codec);
      std::vector<uint32_t> fs, want;
      for (int k = int(rng() % 90); k > 0; --k) {
        std::vector<uint32_t> ps;
        uint32_t at = rng() % 50;
        // Steps may be 0, so repeated positions occur, and n may be 0, so empty postings are
        // covered as well.
        for (int n = int(rng() % 6); n > 0; --n) ps.push_back(at += rng() % 40);
        fs.push_back(static_cast<uint32_t>(ps.size()));
        want.insert(want.end(), ps.begin(), ps.end());
        w.add_posting(ps);
      }
      const std::string s = w.finish();
      std::vector<uint32_t> got;
      ASSERT_TRUE(decode_position_stream(span_of(s), fs, codec, got).has_value());
      EXPECT_EQ(got, want);
      // A proper prefix always lacks bytes that the frequencies call for, so decoding must fail at
      // every cut.
      for (size_t cut = 0; cut < s.size(); cut += 3) {
        std::vector<uint32_t> g;
        EXPECT_FALSE(decode_position_stream(span_of(s.substr(0, cut)), fs, codec, g).has_value());
      }
    }
  }
  PositionStreamWriter w130(PositionStreamCodec::kPackedDelta);
  std::vector<uint32_t> ps(130);
  std::iota(ps.begin(), ps.end(), 0);
  w130.add_posting(ps);
  const std::string s130 = w130.finish();
  // The width byte, 16 bytes for the first 128 values, and one varint byte for each of the last
  // two gaps.
  EXPECT_EQ(s130.size(), 1u + 16 * 1 + 2);  // first value 0 then gaps of 1: width 1
}

TEST(PostingCodec, LegacyPositions) {
  std::vector<uint32_t> ps(130);
  for (size_t i = 0; i < ps.size(); ++i) ps[i] = uint32_t(i * 3);
  auto items = encode_legacy_positions(ps);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].size(), 4u);
  // The two positions left after the full group are stored as raw 4-byte values.
  EXPECT_EQ(items[2].size(), 8u);
  std::vector<std::string_view> views(items.begin(), items.end());
  EXPECT_EQ(*decompress_legacy_positions(views), ps);
  // Dropping the last item leaves the count and the group, while a count of 130 also calls for a
  // remainder.
  EXPECT_FALSE(decompress_legacy_positions(std::span(views).first(2)).has_value());
  std::vector<std::string_view> bad_count = {"abc"};
  EXPECT_FALSE(decompress_legacy_positions(bad_count).has_value());
  // Gaps of 3 need width 2, so the group item has 5 + 32 bytes; cut to 10 it keeps its header but
  // only 5 packed bytes.
  views[1] = views[1].substr(0, 10);
  EXPECT_FALSE(decompress_legacy_positions(views).has_value());
}

TEST(PostingCodec, NamesAndFormatVersion) {
  EXPECT_EQ(*tail_codec_from_metadata({}), PostingTailCodec::kFixed32);
  // Blanks and line breaks around a stored name are ignored.
  EXPECT_EQ(*tail_codec_from_metadata({{"posting_tail_codec", " varint_delta_v1\n"}}),
            PostingTailCodec::kVarintDelta);
  EXPECT_EQ(text_of(tail_codec_from_metadata({{"posting_tail_codec", " x "}}).error()),
            "unsupported posting tail codec x");
  // A differently named key has no influence, so the default applies.
  EXPECT_EQ(*positions_codec_from_metadata({{"positions_layout", "shared_stream_v2"}}),
            PositionStreamCodec::kVarintDocDelta);
  EXPECT_EQ(*positions_codec_from_metadata({{"positions_codec", " packed_delta_v1 "}}),
            PositionStreamCodec::kPackedDelta);
  EXPECT_EQ(text_of(positions_codec_from_metadata({{"positions_codec", "packed"}}).error()),
            "unsupported positions codec packed");
  // An empty optional marks text that must be refused rather than mapped to a version.
  const std::pair<const char*, std::optional<FtsFormatVersion>> versions[] = {
      {nullptr, FtsFormatVersion::kV1}, {"1", FtsFormatVersion::kV1},
      {"V1", FtsFormatVersion::kV1},    {" v2 ", FtsFormatVersion::kV2},
      {"2", FtsFormatVersion::kV2},     {"3", std::nullopt},
      // A value that is not UTF-8 counts as unset.
      {"2\xFF", FtsFormatVersion::kV1},
  };
  for (auto [text, want] : versions) {
    auto r = parse_fts_format_version(text);
    EXPECT_EQ(r.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*r, *want);
    }
  }
  EXPECT_EQ(text_of(parse_fts_format_version("3").error()),
            "unsupported FTS format version 3, expected 1 or 2");
  // Read at every call.
  setenv("TORVO_FTS_FORMAT_VERSION", "2", 1);
  EXPECT_EQ(*fts_format_version(), FtsFormatVersion::kV2);
  setenv("TORVO_FTS_FORMAT_VERSION", "bad", 1);
  EXPECT_FALSE(fts_format_version().has_value());
  // The environment belongs to the whole process, so the variable is removed again, which also
  // lets the default be checked.
  unsetenv("TORVO_FTS_FORMAT_VERSION");
  EXPECT_EQ(*fts_format_version(), FtsFormatVersion::kV1);
}

}  // namespace
}  // namespace torvo::index
