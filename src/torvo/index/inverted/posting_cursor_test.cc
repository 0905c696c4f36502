// Posting cursors over lists written by the posting list builder: every (document, frequency,
// positions) comes back, and seek and shallow advance agree with a linear scan.
#include "torvo/index/inverted/posting_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "torvo/index/inverted/posting_builder.h"
#include "torvo/index/inverted/search.h"

namespace torvo::index {
namespace {

struct Posting {
  uint32_t doc;
  std::vector<uint32_t> positions;
};

CompressedPostingList list_of(const std::vector<Posting>& postings) {
  DocSet docs;
  for (uint32_t d = 0; d < 100000; ++d) docs.append(d, 10);
  PostingListBuilder b(true, PostingTailCodec::kVarintDelta);
  for (const auto& p : postings) EXPECT_TRUE(b.add(p.doc, p.positions).has_value());
  PostingBatchBuilder batch(true, FtsFormatVersion::kV2);
  EXPECT_TRUE(std::move(b).finish_into(docs, batch).has_value());
  auto rb = batch.finish();
  auto list = CompressedPostingList::from_row(*rb, 0, PostingTailCodec::kVarintDelta,
                                              PositionStreamCodec::kPackedDelta);
  EXPECT_TRUE(list.has_value());
  return *list;
}

std::vector<Posting> random_postings(std::mt19937& rng, size_t n) {
  std::vector<Posting> out;
  uint32_t doc = rng() % 3;
  for (size_t i = 0; i < n; ++i) {
    Posting p{doc, {}};
    uint32_t at = rng() % 4;
    for (int k = 1 + int(rng() % 3); k > 0; --k) p.positions.push_back(at += rng() % 5);
    out.push_back(std::move(p));
    doc += 1 + rng() % 9;
  }
  return out;
}

TEST(PostingCursorTest, WalksEveryPosting) {
  std::mt19937 rng(2);
  for (size_t n : {0u, 1u, 127u, 128u, 129u, 1000u}) {
    const auto postings = random_postings(rng, n);
    PostingCursor c(list_of(postings));
    EXPECT_EQ(c.list_length(), n);
    for (const auto& p : postings) {
      ASSERT_EQ(*c.doc(), p.doc);
      EXPECT_EQ(*c.frequency(), p.positions.size());
      EXPECT_EQ(*c.positions(), p.positions);
      ASSERT_TRUE(c.seek(p.doc + 1).has_value());
    }
    EXPECT_EQ(*c.doc(), PostingCursor::kExhausted);
  }
}

TEST(PostingCursorTest, SeekAndShallowAdvanceAgreeWithALinearScan) {
  std::mt19937 rng(6);
  const auto postings = random_postings(rng, 3000);
  const auto list = list_of(postings);
  for (int round = 0; round < 200; ++round) {
    PostingCursor c(list);
    size_t linear = 0;
    uint64_t target = 0;
    for (int step = 0; step < 20; ++step) {
      target += rng() % 400;
      ASSERT_TRUE(c.seek(target).has_value());
      while (linear < postings.size() && postings[linear].doc < target) ++linear;
      const uint64_t want = linear < postings.size() ? postings[linear].doc : PostingCursor::kExhausted;
      ASSERT_EQ(*c.doc(), want) << target;
      EXPECT_EQ(c.index(), linear);
      // Shallow advance: the last block whose first document is at most the target.
      const uint64_t ahead = target + rng() % 2000;
      const uint64_t before = *c.doc();
      ASSERT_TRUE(c.shallow_advance(ahead).has_value());
      // The block of the current posting, then every following block starting at or before it.
      size_t block = c.index() / kBlockSize;
      const size_t blocks = (postings.size() + kBlockSize - 1) / kBlockSize;
      while (block + 1 < blocks && postings[(block + 1) * kBlockSize].doc <= ahead) ++block;
      EXPECT_EQ(c.block_index(), block);
      EXPECT_EQ(*c.doc(), before) << "shallow advance leaves the document";
      auto boundary = c.next_block_boundary();
      ASSERT_TRUE(boundary.has_value());
      if ((c.block_index() + 1) * kBlockSize < postings.size()) {
        EXPECT_EQ(**boundary, postings[(c.block_index() + 1) * kBlockSize].doc - 1);
      } else {
        EXPECT_FALSE(boundary->has_value());
      }
      // Move back to the block of the current posting for the next seek.
      ASSERT_TRUE(c.seek(target).has_value());
    }
  }
  // A long seek decodes only the block it lands in.
  PostingCursor c(list);
  ASSERT_TRUE(c.seek(postings[2900].doc).has_value());
  EXPECT_EQ(*c.doc(), postings[2900].doc);
  EXPECT_LE(c.blocks_decoded(), 2u);
  // Backwards is a no-op; beyond the end exhausts.
  ASSERT_TRUE(c.seek(0).has_value());
  EXPECT_EQ(*c.doc(), postings[2900].doc);
  ASSERT_TRUE(c.seek(uint64_t{1} << 40).has_value());
  EXPECT_EQ(*c.doc(), PostingCursor::kExhausted);
  EXPECT_EQ(c.index(), postings.size());
}

TEST(PostingCursorTest, BlockMaximaAndDamage) {
  std::mt19937 rng(3);
  const auto postings = random_postings(rng, 300);
  auto list = list_of(postings);
  PostingCursor c(list);
  float biggest = 0;
  for (size_t b = 0; b < list.num_blocks(); ++b) biggest = std::max(biggest, *c.block_max_score(b));
  EXPECT_EQ(biggest, list.max_score);
  EXPECT_EQ(*c.current_max_score(), *c.block_max_score(0));
  EXPECT_EQ(*c.block_first_doc(2), postings[256].doc);
  EXPECT_FALSE(c.block_first_doc(3).has_value());
  auto damaged = list;
  damaged.blocks[2] = damaged.blocks[2].substr(0, 4) + "\x80";
  PostingCursor d(damaged);
  auto first = d.block_first_doc(2);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().to_string().find("posting tail block should contain a valid first doc id") !=
              std::string::npos);
  auto truncated = list;
  truncated.blocks[0].resize(20);
  PostingCursor t(truncated);
  EXPECT_FALSE(t.doc().has_value());
}

// A posting that names a document beyond the partition's documents is a damaged index: every
// search path refuses it instead of reading past the document table.
TEST(PostingCursorTest, SearchRefusesADocumentBeyondThePartition) {
  DocSet docs;
  for (uint64_t d = 0; d < 3; ++d) docs.append(100 + d, 4);
  const std::vector<Posting> postings = {{1, {0}}, {7, {2}}};
  struct Case {
    bool is_or;
    std::optional<uint32_t> slop;
  };
  for (const Case& c : {Case{true, std::nullopt}, Case{false, std::nullopt}, Case{true, 0u}}) {
    std::vector<TermCursor> cursors;
    cursors.push_back(TermCursor{PostingCursor(list_of(postings)), "t", 0, 0, 0, 1.0f, 10.0f});
    FtsSearchParams params;
    params.phrase_slop = c.slop;
    auto found = search_partition(docs, params, c.is_or, nullptr, std::move(cursors));
    ASSERT_FALSE(found.has_value()) << c.is_or;
    EXPECT_EQ(found.error().kind(), TorvoError::Kind::kIndex);
  }
}

// A term whose list holds no document leaves an And search without answers, as a term the
// partition lacks does; an Or search answers the other terms' documents.
TEST(PostingCursorTest, AnEmptyListEndsAnAndSearch) {
  DocSet docs;
  for (uint64_t d = 0; d < 3; ++d) docs.append(100 + d, 4);
  for (const bool is_or : {false, true}) {
    std::vector<TermCursor> cursors;
    cursors.push_back(TermCursor{PostingCursor(list_of({})), "gone", 0, 0, 0, 1.0f, 10.0f});
    cursors.push_back(
        TermCursor{PostingCursor(list_of({{1, {0}}, {2, {1}}})), "kept", 1, 1, 1, 1.0f, 10.0f});
    auto found = search_partition(docs, FtsSearchParams{}, is_or, nullptr, std::move(cursors));
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    std::vector<uint64_t> rows;
    for (const auto& c : *found) rows.push_back(c.row_id);
    std::sort(rows.begin(), rows.end());
    const std::vector<uint64_t> want = is_or ? std::vector<uint64_t>{101, 102}
                                             : std::vector<uint64_t>{};
    EXPECT_EQ(rows, want) << is_or;
  }
}

}  // namespace
}  // namespace torvo::index
