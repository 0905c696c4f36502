// Posting list builder: block boundaries, block maximum scores, tail codecs, both position
// layouts, streamed positions, and a random round trip back through the block decoders.
#include "torvo/index/inverted/posting_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include <cstring>
#include <random>

namespace torvo::index {
namespace {

// An error that boxes another one is shown through the boxed object's to_string; the rest show
// their own message. The tests below compare against this text.
std::string text_of(const TorvoError& e) { return e.boxed() ? e.boxed()->to_string() : e.message(); }

// Borrows the bytes without copying, so the span is good only while the string's storage lives.
std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Numbers the documents 0 to n - 1 and gives each the same token count. Callers make n larger than
// the highest document in their lists.
DocSet docs_of(size_t n, uint32_t tokens) {
  DocSet d;
  for (size_t i = 0; i < n; ++i) d.append(i, tokens);
  return d;
}

// One posting list laid flat. Positions of all documents run on in a single vector, and freqs
// tells where each document's share ends: freqs {2, 1} means two values for the first document,
// then one for the second. The random round trip also uses it to hold the expected values.
struct Decoded {
  std::vector<uint32_t> docs, freqs, positions;
  float max_score = 0;
  uint32_t length = 0;
  size_t blocks = 0;
};

// Row `row` of a batch, decoded with the block and position decoders.
Decoded decode_row(const arrow::RecordBatch& batch, int64_t row, PostingTailCodec tail,
                   bool with_positions) {
  Decoded out;
  const auto& postings = batch.column(0)->as<arrow::ListArray>();
  auto items = postings.value(row);
  const auto& blocks = items->as<arrow::LargeBinaryArray>();
  out.blocks = size_t(blocks.length());
  out.max_score = batch.column(1)->as<arrow::Float32Array>().value(row);
  out.length = batch.column(2)->as<arrow::UInt32Array>().value(row);
  std::array<uint32_t, kBlockSize> scratch;
  // Postings found in each block, kept because the position pass below has to cut the frequencies
  // at the same places.
  std::vector<size_t> block_sizes;
  for (int64_t b = 0; b < blocks.length(); ++b) {
    const size_t before = out.docs.size();
    // Only the last block can be partly filled. A length that is an exact multiple of kBlockSize
    // has no tail, so its last block goes to the full block decoder; 300 postings give two full
    // blocks and a tail of 300 % 128 = 44.
    const bool is_tail = (b + 1 == blocks.length()) && out.length % kBlockSize != 0;
    if (is_tail) {
      EXPECT_TRUE(decompress_tail_block(span_of(blocks.value(b)), out.length % kBlockSize, tail,
                                        out.docs, out.freqs)
                      .has_value());
    } else {
      EXPECT_TRUE(decompress_block(span_of(blocks.value(b)), scratch, out.docs, out.freqs).has_value());
    }
    // The decoders append to the vectors, so the growth is this block's share.
    block_sizes.push_back(out.docs.size() - before);
  }
  // Five columns is the layout with one position stream per list. The legacy layout has four and
  // is checked in its own test.
  if (with_positions && batch.num_columns() == 5) {
    auto stream = batch.column(3)->as<arrow::LargeBinaryArray>().value(row);
    auto offsets = batch.column(4)->as<arrow::ListArray>().value(row);
    const auto& o = offsets->as<arrow::UInt32Array>();
    size_t doc_at = 0;
    for (int64_t b = 0; b < o.length(); ++b) {
      // The offsets give only where each block's positions start. A block ends where the next one
      // starts, and the last one ends with the stream.
      const size_t end = b + 1 < o.length() ? o.value(b + 1) : stream.size();
      // The position decoder wants the frequencies of just this block, so they are sliced out of
      // the flat vector.
      std::vector<uint32_t> f(out.freqs.begin() + int64_t(doc_at),
                              out.freqs.begin() + int64_t(doc_at + block_sizes[size_t(b)]));
      doc_at += block_sizes[size_t(b)];
      EXPECT_TRUE(decode_position_stream(span_of(stream.substr(o.value(b), end - o.value(b))), f,
                                         PositionStreamCodec::kPackedDelta, out.positions)
                      .has_value());
    }
  }
  return out;
}

TEST(PostingBuilder, BlockBoundaries) {
  // 128 is one full block without a tail, 129 a full block and a tail of one, 1 a tail alone, and
  // 300 two full blocks and a tail of 44.
  for (uint32_t n : {128u, 129u, 1u, 300u}) {
    PostingListBuilder list(true, PostingTailCodec::kVarintDelta);
    // With one position per document the number of positions equals n. The value falls from 6 back
    // to 0 between documents, which is allowed because positions need order only within a
    // document.
    for (uint32_t d = 0; d < n; ++d) ASSERT_TRUE(list.add(d, std::vector<uint32_t>{d % 7}).has_value());
    PostingBatchBuilder batch(true, FtsFormatVersion::kV2);
    const auto docs = docs_of(n, 10);
    ASSERT_TRUE(std::move(list).finish_into(docs, batch).has_value());
    auto b = batch.finish();
    ASSERT_TRUE(b.has_value()) << text_of(b.error());
    EXPECT_EQ(b->num_columns(), 5);
    auto row = decode_row(*b, 0, PostingTailCodec::kVarintDelta, true);
    // Rounds up: 128 gives 255 / 128 = 1 block and 129 gives 256 / 128 = 2.
    EXPECT_EQ(row.blocks, (n + 127) / 128) << n;
    EXPECT_EQ(row.length, n);
    EXPECT_EQ(row.docs.size(), n);
    EXPECT_EQ(row.positions.size(), n);
    for (uint32_t d = 0; d < n; ++d) EXPECT_EQ(row.positions[d], d % 7);
    // Each posting block has exactly one offset into the position stream.
    EXPECT_EQ(b->column(4)->as<arrow::ListArray>().value(0)->length(), int64_t(row.blocks));
  }
}

TEST(PostingBuilder, ScoresAndTailBytes) {
  // Four documents of ten tokens; the token twice in document 0.
  PostingListBuilder list(false, PostingTailCodec::kVarintDelta);
  // A list without positions takes the frequency itself in place of the position values.
  list.add(0, 2);
  PostingBatchBuilder batch(false, FtsFormatVersion::kV2);
  ASSERT_TRUE(std::move(list).finish_into(docs_of(4, 10), batch).has_value());
  auto b = batch.finish();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->num_columns(), 3);
  // The number agrees with BM25 at k1 = 1.2: ln(1 + 3.5 / 1.5) = 1.204 for one matching document
  // in four, times 2 * 2.2 / (2 + 1.2) = 1.375 for frequency 2. All documents are equally long, so
  // length normalisation has no effect.
  EXPECT_NEAR(b->column(1)->as<arrow::Float32Array>().value(0), 1.6554627f, 1e-6);
  auto tail = b->column(0)->as<arrow::ListArray>().value(0)->as<arrow::LargeBinaryArray>().value(0);
  // A block opens with its own maximum score as a little-endian float. With a single posting it is
  // the same value as the list's maximum checked above.
  EXPECT_EQ(tail.substr(0, 4), std::string("\x34\xe6\xd3\x3f", 4));
  // The V2 batch names its tail codec in the schema metadata, while the V1 batches below leave the
  // metadata empty.
  EXPECT_EQ(b->schema()->metadata().at("posting_tail_codec"), "varint_delta_v1");

  // The same two postings go through both tail codecs, so the expected bytes differ only by
  // encoding. The comparisons start at byte 4, after the block's score.
  for (auto codec : {PostingTailCodec::kVarintDelta, PostingTailCodec::kFixed32}) {
    PostingListBuilder l(false, codec);
    l.add(3, 1);
    l.add(300, 2);
    PostingBatchBuilder bb(false, FtsFormatVersion::kV1);
    ASSERT_TRUE(std::move(l).finish_into(docs_of(400, 5), bb).has_value());
    auto out = bb.finish();
    auto t = out->column(0)->as<arrow::ListArray>().value(0)->as<arrow::LargeBinaryArray>().value(0);
    if (codec == PostingTailCodec::kVarintDelta) {
      // Document 3, then the gap 300 - 3 = 297 as the two varint bytes a9 02 (41 + 2 * 128), then
      // the frequencies 1 and 2.
      EXPECT_EQ(t.substr(4), std::string("\x03\xa9\x02\x01\x02", 5));
    } else {
      // Four little-endian 32-bit values: documents 3 and 300 (44 + 256) without deltas, then the
      // frequencies. The explicit length is needed because the literal contains zero bytes, which
      // would otherwise cut the string short.
      EXPECT_EQ(t.substr(4), std::string("\x03\0\0\0\x2c\x01\0\0\x01\0\0\0\x02\0\0\0", 16));
    }
    EXPECT_TRUE(out->schema()->metadata().empty());
  }
}

TEST(PostingBuilder, PositionsAndLegacyLayout) {
  PostingListBuilder list(true, PostingTailCodec::kFixed32);
  // A repeated position is accepted; only a step backwards is refused.
  ASSERT_TRUE(list.add(0, std::vector<uint32_t>{5, 5, 9}).has_value());
  EXPECT_EQ(*list.tail_positions(), (std::vector<uint32_t>{5, 5, 9}));
  // The refused document must leave nothing in the list. The row written below confirms it by
  // holding two documents, 0 and 2.
  auto bad = list.add(1, std::vector<uint32_t>{4, 2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text_of(bad.error()), "positions must be sorted within a document, got 2 after 4");
  // 130 values make one group of 128 and leave two over, so both parts of the legacy encoding are
  // used.
  std::vector<uint32_t> many(130);
  for (size_t i = 0; i < many.size(); ++i) many[i] = uint32_t(i * 2);
  ASSERT_TRUE(list.add(2, many).has_value());
  PostingBatchBuilder batch(true, FtsFormatVersion::kV1);
  ASSERT_TRUE(std::move(list).finish_into(docs_of(3, 200), batch).has_value());
  auto b = batch.finish();
  ASSERT_TRUE(b.has_value()) << text_of(b.error());
  // The legacy layout keeps positions in a single column, as a list per document inside a list per
  // row, and needs no offset column.
  ASSERT_EQ(b->num_columns(), 4);
  auto per_doc = b->column(3)->as<arrow::ListArray>().value(0);
  ASSERT_EQ(per_doc->length(), 2);
  const auto& docs = per_doc->as<arrow::ListArray>();
  // Entries follow the order of postings, not document numbers, so index 1 is document 2.
  auto second = docs.value(1);
  ASSERT_EQ(second->length(), 3);  // the count, one group, two raw positions
  std::vector<std::string_view> items;
  for (int64_t i = 0; i < 3; ++i) items.push_back(second->as<arrow::LargeBinaryArray>().value(i));
  EXPECT_EQ(*decompress_legacy_positions(items), many);
  // Two leftover positions at four bytes each.
  EXPECT_EQ(second->as<arrow::LargeBinaryArray>().value(2).size(), 8u);
  // A null pointer means that positions are absent, which is an error even at frequency 0. An
  // empty vector means that they are known to be none, and yields the count chunk alone.
  auto zero = legacy_position_chunks(0, nullptr);
  EXPECT_EQ(text_of(zero.error()), "legacy position writer missing positions for frequency 0");
  std::vector<uint32_t> none;
  EXPECT_EQ(legacy_position_chunks(0, &none)->size(), 1u);

  PostingListBuilder plain(false, PostingTailCodec::kFixed32);
  plain.add(0, 1);
  PostingBatchBuilder wants(true, FtsFormatVersion::kV2);
  // The batch decides whether positions are required, so a list built without them is refused when
  // it is finished into this one.
  EXPECT_EQ(text_of(std::move(plain).finish_into(docs_of(1, 1), wants).error()),
            "positions builder missing position data for posting length 1");
}

TEST(PostingBuilder, StreamedPositions) {
  PostingListBuilder list(true, PostingTailCodec::kVarintDelta);
  // The result tells whether the call opened a new document: true for the first position of
  // document 4, false for the next.
  EXPECT_TRUE(*list.add_position(4, 1));
  EXPECT_FALSE(*list.add_position(4, 3));
  // A document stays open until finish_doc, and no other document may start before that. The
  // refusal leaves document 4 open with 3 as its last position, which the next two checks rely on.
  EXPECT_EQ(text_of(list.add_position(5, 0).error()),
            "posting list received doc 5 before finishing open doc 4");
  EXPECT_EQ(text_of(list.add_position(4, 2).error()),
            "positions must be sorted within a document, got 2 after 3");
  EXPECT_EQ(text_of(list.finish_doc(5).error()),
            "attempted to finish doc 5 while doc 4 is still open");
  ASSERT_TRUE(list.finish_doc(4).has_value());
  ASSERT_TRUE(list.finish_doc(4).has_value());  // nothing open: nothing to do
  // Only the two accepted positions are present; the refused calls added nothing.
  EXPECT_EQ(*list.tail_positions(), (std::vector<uint32_t>{1, 3}));
  PostingListBuilder plain(false, PostingTailCodec::kVarintDelta);
  EXPECT_EQ(text_of(plain.add_position(0, 0).error()),
            "cannot append streamed positions to a posting list without positions");
  EXPECT_GT(list.memory_size(), 0u);
}

TEST(PostingBuilder, RandomListsRoundTrip) {
  // The fixed seed gives the same lists on every run, so a failure can be repeated.
  std::mt19937 rng(8);
  // All twenty lists go into one batch, one row each in the order they are finished, so row t is
  // compared with want[t].
  PostingBatchBuilder batch(true, FtsFormatVersion::kV2);
  std::vector<Decoded> want;
  const auto docs = docs_of(5000, 12);
  for (int token = 0; token < 20; ++token) {
    PostingListBuilder list(true, PostingTailCodec::kVarintDelta);
    Decoded w;
    uint32_t doc = rng() % 5;
    const int n = 1 + int(rng() % 600);
    // Gaps of 1 to 8 keep the documents strictly rising. The highest possible one is 4 + 599 * 8 =
    // 4796, inside the 5000 documents of the set.
    for (int i = 0; i < n && doc < 5000; ++i, doc += 1 + rng() % 8) {
      std::vector<uint32_t> ps;
      uint32_t at = rng() % 5;
      // Steps of 0 to 2 keep the positions sorted and let some repeat.
      for (int k = 1 + int(rng() % 4); k > 0; --k) ps.push_back(at += rng() % 3);
      // Whole documents and streamed ones are mixed at random within a list, since both ways of
      // adding must leave the same state behind.
      if (rng() % 2) {
        ASSERT_TRUE(list.add(doc, ps).has_value());
      } else {
        for (uint32_t p : ps) ASSERT_TRUE(list.add_position(doc, p).has_value());
        ASSERT_TRUE(list.finish_doc(doc).has_value());
      }
      w.docs.push_back(doc);
      w.freqs.push_back(uint32_t(ps.size()));
      w.positions.insert(w.positions.end(), ps.begin(), ps.end());
    }
    ASSERT_TRUE(std::move(list).finish_into(docs, batch).has_value());
    want.push_back(w);
  }
  auto b = batch.finish();
  ASSERT_TRUE(b.has_value());
  for (size_t t = 0; t < want.size(); ++t) {
    auto got = decode_row(*b, int64_t(t), PostingTailCodec::kVarintDelta, true);
    EXPECT_EQ(got.docs, want[t].docs);
    EXPECT_EQ(got.freqs, want[t].freqs);
    EXPECT_EQ(got.positions, want[t].positions);
    EXPECT_EQ(got.length, want[t].docs.size());
    EXPECT_GT(got.max_score, 0.0f);
  }
}

// A list read back in place gives every posting in order, across full blocks, the open block and
// the streamed positions, with and without positions.
TEST(PostingBuilder, ForEachPostingGivesBackEveryPosting) {
  for (bool positions : {true, false}) {
    // Covers an empty list, a lone posting, a list that ends exactly at a block's end, one posting
    // beyond it, and several blocks with an open one after them.
    for (uint32_t n : {0u, 1u, 128u, 129u, 300u}) {
      // The seed depends on the case, so each case builds the same list whatever ran before it.
      std::mt19937 rng(n + (positions ? 1000 : 0));
      PostingListBuilder list(positions, PostingTailCodec::kVarintDelta);
      std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> want;
      uint32_t doc = 0;
      for (uint32_t i = 0; i < n; ++i) {
        doc += 1 + rng() % 50;
        const uint32_t f = 1 + rng() % 4;
        std::vector<uint32_t> ps;
        uint32_t p = rng() % 10;
        for (uint32_t k = 0; k < f; ++k) ps.push_back(p += 1 + rng() % 30);
        if (positions) {
          // Half the documents streamed one position at a time.
          if (i % 2) {
            for (uint32_t v : ps) ASSERT_TRUE(list.add_position(doc, v).has_value());
            ASSERT_TRUE(list.finish_doc(doc).has_value());
          } else {
            ASSERT_TRUE(list.add(doc, ps).has_value());
          }
          want.emplace_back(doc, f, ps);
        } else {
          list.add(doc, f);
          // Without positions the frequency is still reported, but the callback gets an empty
          // span.
          want.emplace_back(doc, f, std::vector<uint32_t>{});
        }
      }
      std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> got;
      ASSERT_TRUE(list.for_each_posting([&](uint32_t d, uint32_t f, std::span<const uint32_t> ps) {
                        // The span is copied, so the comparison after the walk does not depend on
                        // how long the callback's view stays valid.
                        got.emplace_back(d, f, std::vector<uint32_t>(ps.begin(), ps.end()));
                        return Result<void>{};
                      }).has_value());
      EXPECT_EQ(got, want) << n << (positions ? " with positions" : "");
      // The callback's error ends the walk.
      size_t calls = 0;
      auto stopped = list.for_each_posting([&](uint32_t, uint32_t, std::span<const uint32_t>) {
        ++calls;
        return Result<void>(std::unexpected(TorvoError::io("stop")));
      });
      // An empty list has no posting to call back for, so the walk succeeds with no calls. Any
      // other size ends on the first call.
      EXPECT_EQ(stopped.has_value(), n == 0);
      EXPECT_EQ(calls, n == 0 ? 0u : 1u);
    }
  }
}

// A list appended to another (the merge of partitions built side by side) equals the list built
// in one go from the same postings: every posting, its positions, and the written bytes, with the
// lists meeting inside a block, at a block's end, and around groups of 128 position values.
TEST(PostingBuilder, AppendedListEqualsOneBuiltInOneGo) {
  struct Case {
    uint32_t first, second;  // documents of each part
    uint32_t max_freq;       // positions per document: 1..max_freq
  };
  // The cases include an empty list on either side, two partial blocks that fill one exactly (1 +
  // 127, 64 + 64), a meeting at a block's end (128 + 128), and a first part ending two postings
  // into a block (130 + 300). High frequencies push the position counts past many groups of 128.
  const Case cases[] = {{0, 0, 3},   {0, 5, 3},     {5, 0, 3},     {1, 127, 1},  {127, 1, 2},
                        {128, 128, 3}, {130, 300, 4}, {300, 130, 1}, {64, 64, 200}, {3, 500, 70}};
  for (bool positions : {true, false}) {
    for (const Case& c : cases) {
      std::mt19937 rng(c.first * 1000 + c.second + (positions ? 7 : 0));
      PostingListBuilder whole(positions, PostingTailCodec::kVarintDelta);
      PostingListBuilder a(positions, PostingTailCodec::kVarintDelta);
      PostingListBuilder b(positions, PostingTailCodec::kVarintDelta);
      uint32_t doc = 0;
      // The second part's documents are numbered from `shift` in their own partition.
      uint32_t shift = 0;
      for (uint32_t i = 0; i < c.first + c.second; ++i) {
        const bool second = i >= c.first;
        // Fixes the shift once, above all documents of the first part. If the first part ends at
        // document 40, doc is already 41 and shift falls between 42 and 50. When the second part
        // is empty this is not reached and shift stays 0.
        if (i == c.first) shift = doc += 1 + rng() % 9;
        // The step may be 0 because the increment at the end of the loop already keeps the
        // documents rising. The second part can therefore begin at local document 0.
        doc += rng() % 9;
        const uint32_t f = 1 + rng() % c.max_freq;
        std::vector<uint32_t> ps;
        uint32_t p = rng() % 10;
        for (uint32_t k = 0; k < f; ++k) ps.push_back(p += rng() % 1000);
        PostingListBuilder& part = second ? b : a;
        // The whole list gets the global number and the second part the number less shift, which
        // append_list has to add back.
        const uint32_t local = second ? doc - shift : doc;
        if (positions) {
          ASSERT_TRUE(whole.add(doc, ps).has_value());
          // Every third document is streamed into the part but added at once to the whole list, so
          // equality also shows that the two ways of adding agree.
          if (i % 3 == 0) {
            for (uint32_t v : ps) ASSERT_TRUE(part.add_position(local, v).has_value());
            ASSERT_TRUE(part.finish_doc(local).has_value());
          } else {
            ASSERT_TRUE(part.add(local, ps).has_value());
          }
        } else {
          whole.add(doc, f);
          part.add(local, f);
        }
        ++doc;
      }
      using Posting = std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>;
      // The returned callback holds a reference to the vector, so the vector has to outlive the
      // walk.
      auto into = [](std::vector<Posting>& out) {
        return [&out](uint32_t d, uint32_t f, std::span<const uint32_t> ps) {
          out.emplace_back(d, f, std::vector<uint32_t>(ps.begin(), ps.end()));
          return Result<void>{};
        };
      };
      // A copy (as a merge grows its lists) owns its blocks: appending to the list leaves it
      // as it was.
      const PostingListBuilder copy = a;
      std::vector<Posting> first_part, copied;
      // Taken before the append, as the reference for the copy afterwards.
      ASSERT_TRUE(a.for_each_posting(into(first_part)).has_value());
      ASSERT_TRUE(a.append_list(b, shift).has_value());
      const std::string name = fmt::format("{} + {} documents, up to {} positions{}", c.first,
                                           c.second, c.max_freq, positions ? "" : ", none kept");
      ASSERT_TRUE(copy.for_each_posting(into(copied)).has_value()) << name;
      EXPECT_EQ(copied, first_part) << name;
      std::vector<Posting> got, want;
      ASSERT_TRUE(a.for_each_posting(into(got)).has_value()) << name;
      ASSERT_TRUE(whole.for_each_posting(into(want)).has_value()) << name;
      EXPECT_EQ(got, want) << name;
      EXPECT_EQ(a.len(), whole.len()) << name;
      // doc is already one past the highest document, so the set covers both lists.
      const auto docs = docs_of(doc + 1, 40);
      PostingBatchBuilder got_batch(positions, FtsFormatVersion::kV2);
      PostingBatchBuilder want_batch(positions, FtsFormatVersion::kV2);
      // Finishing consumes the lists, so the walks and the length check have to come first.
      ASSERT_TRUE(std::move(a).finish_into(docs, got_batch).has_value()) << name;
      ASSERT_TRUE(std::move(whole).finish_into(docs, want_batch).has_value()) << name;
      auto got_rows = got_batch.finish();
      auto want_rows = want_batch.finish();
      ASSERT_TRUE(got_rows.has_value() && want_rows.has_value()) << name;
      ASSERT_EQ(got_rows->num_columns(), want_rows->num_columns());
      // Comparing whole columns covers the stored bytes, including scores, block boundaries and
      // position offsets, which a walk over the postings would not show.
      for (int col = 0; col < got_rows->num_columns(); ++col) {
        EXPECT_TRUE(got_rows->column(col)->equals(*want_rows->column(col)))
            << name << ", column " << got_rows->schema()->field(col).name();
      }
    }
  }
}

// A list of the other positions setting is refused, and so is one whose positions and
// frequencies disagree.
TEST(PostingBuilder, AppendRefusesAMismatchedList) {
  PostingListBuilder with(true, PostingTailCodec::kVarintDelta);
  PostingListBuilder without(false, PostingTailCodec::kVarintDelta);
  without.add(0, 2);
  auto mixed = with.append_list(without, 0);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(text_of(mixed.error()).find("another positions setting"), std::string::npos);
  // A document still open holds positions its block does not count yet.
  PostingListBuilder open(true, PostingTailCodec::kVarintDelta);
  ASSERT_TRUE(open.add_position(3, 1).has_value());
  // The receiving list is empty, so the refusal can come only from the state of the list being
  // appended.
  PostingListBuilder into(true, PostingTailCodec::kVarintDelta);
  EXPECT_FALSE(into.append_list(open, 0).has_value());
}

}  // namespace
}  // namespace torvo::index
