// Partition files: written and loaded back in both token layouts, the invert file's layout read
// from its schema, and the single-partition layout.
#include "torvo/index/inverted/partition.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "torvo/index/inverted/builder.h"

namespace torvo::index {
namespace {

// A boxed error renders through `to_string()` and an unboxed one through its plain message, so the
// tests below can compare exact error text whichever form an error arrives in.
std::string text_of(const TorvoError& e) { return e.boxed() ? e.boxed()->to_string() : e.message(); }

// The object store is a function-local static, so every store made here shares one in-memory
// backend for the life of the process. Only `dir` keeps tests apart: two tests using the same
// directory would see each other's files. The dereference assumes `make` succeeds.
std::shared_ptr<TorvoIndexStore> new_store(const std::string& dir) {
  static auto os = io::ObjectStore::memory();
  return *TorvoIndexStore::make(os, dir, TorvoCache::disabled());
}

// Documents "a b", "b c", "c a b" as a partition, with positions unless asked otherwise.
struct Built {
  TokenSet tokens;
  DocSet docs;
  // One batch whose rows follow token id order, since the lists are finished in that order: row 1
  // is the list of "b".
  std::vector<arrow::RecordBatch> postings;
};

// Token ids follow first appearance, so "a" is 0, "b" is 1 and "c" is 2. Document ids run 0 to 2
// with row ids 100 to 102, and each document's length is its number of words. The expectations in
// the tests rest on these numbers.
Built build(FtsFormatVersion version, bool positions = true) {
  Built b;
  const std::vector<std::vector<std::string>> texts = {{"a", "b"}, {"b", "c"}, {"c", "a", "b"}};
  std::vector<PostingListBuilder> lists;
  for (size_t d = 0; d < texts.size(); ++d) {
    const uint32_t doc = b.docs.append(100 + d, uint32_t(texts[d].size()));
    for (size_t p = 0; p < texts[d].size(); ++p) {
      const uint32_t id = b.tokens.add(texts[d][p]).value();
      // `lists` is indexed by token id, so it has to reach `id` before `lists[id]` is used. The
      // tail codec is picked per list and must match the version given to the batch builder
      // further down: varint delta for V2, fixed 32 for V1.
      while (lists.size() <= id) lists.emplace_back(positions, version == FtsFormatVersion::kV2
                                                              ? PostingTailCodec::kVarintDelta
                                                              : PostingTailCodec::kFixed32);
      if (positions) {
        EXPECT_TRUE(lists[id].add_position(doc, uint32_t(p)).has_value());
      } else {
        // Without positions the frequency is passed outright. The constant 1 holds only while no
        // text repeats a word; a text such as "a a" would need its occurrences counted first.
        lists[id].add(doc, 1u);  // each token once per text
      }
    }
    if (positions) {
      // Closes the document on every list made so far, including those whose token it lacks: after
      // "b c" the list of "a" is finished for document 1 as well. It comes after all of the
      // document's positions have been added.
      for (auto& l : lists) EXPECT_TRUE(l.finish_doc(doc).has_value());
    }
  }
  PostingBatchBuilder batch(positions, version);
  // Runs once all documents are in `b.docs`, which each list is handed while it is encoded.
  // Finishing consumes the list, so nothing may be added to it afterwards.
  for (auto& l : lists) EXPECT_TRUE(std::move(l).finish_into(b.docs, batch).has_value());
  b.postings.push_back(*batch.finish());
  return b;
}

TEST(PartitionFiles, WriteAndLoad) {
  for (auto format : {TokenSetFormat::kFst, TokenSetFormat::kArrow}) {
    auto store = new_store(std::string("p_") + std::string(token_set_format_name(format)));
    auto built = build(FtsFormatVersion::kV2);
    ASSERT_TRUE(write_partition_files(*store, 12, std::move(built.tokens), built.docs,
                                      built.postings, format, {true, FtsFormatVersion::kV2})
                    .has_value());
    auto files = store->list_files_with_sizes();
    std::set<std::string> names;
    for (const auto& f : *files) names.insert(f.path);
    // Comparing the whole set, not just looking for the three names, also shows that the write
    // leaves no extra file in the directory.
    EXPECT_EQ(names, (std::set<std::string>{"part_12_docs.torvo", "part_12_invert.torvo",
                                            "part_12_tokens.torvo"}));
    auto part = InvertedPartition::load(store, 12, format, nullptr);
    ASSERT_TRUE(part.has_value()) << text_of(part.error());
    EXPECT_EQ(part->docs.len(), 3u);
    EXPECT_EQ(part->postings->positions_kind(), PositionsKind::kSharedPacked);
    EXPECT_EQ(part->postings->tail_codec(), PostingTailCodec::kVarintDelta);
    const auto b = part->tokens.get("b");
    ASSERT_TRUE(b.has_value());
    // "b" occurs in all three documents, so its list has three postings.
    EXPECT_EQ(part->postings->length(*b), 3u);
    auto list = part->postings->posting_list(*b, true);
    ASSERT_TRUE(list.has_value()) << text_of(list.error());
    PostingCursor c(std::move(*list));
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> got;
    // The cursor stands on its first document before any seek. Seeking to the current document
    // plus one steps to the next posting, and the loop ends once the list reports `kExhausted`.
    // Document ids are turned back into row ids through the loaded documents, which checks both
    // files together.
    while (*c.doc() != PostingCursor::kExhausted) {
      got.emplace_back(part->docs.row_id(uint32_t(*c.doc())), *c.positions());
      ASSERT_TRUE(c.seek(*c.doc() + 1).has_value());
    }
    // The positions are word offsets within each text: "b" is second in "a b" (1), first in "b c"
    // (0) and third in "c a b" (2).
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::vector<uint32_t>>>{
                       {100, {1}}, {101, {0}}, {102, {2}}}));
  }
}

// A partition that got no token (every document of its worker empty) writes its posting file in
// its own settings' form all the same: the index's version is read from its first partition.
TEST(PartitionFiles, APartitionWithoutPostingListsKeepsItsForm) {
  struct Case {
    bool positions;
    FtsFormatVersion version;
    PositionsKind kind;
    PostingTailCodec codec;
  };
  // Covers both versions with and without positions. The version alone decides the tail codec; the
  // positions kind depends on both, as V1 keeps positions per document and V2 in a packed stream.
  const Case cases[] = {
      {false, FtsFormatVersion::kV1, PositionsKind::kNone, PostingTailCodec::kFixed32},
      {true, FtsFormatVersion::kV1, PositionsKind::kPerDocument, PostingTailCodec::kFixed32},
      {false, FtsFormatVersion::kV2, PositionsKind::kNone, PostingTailCodec::kVarintDelta},
      {true, FtsFormatVersion::kV2, PositionsKind::kSharedPacked, PostingTailCodec::kVarintDelta},
  };
  uint64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("positions {} version {}", c.positions,
                             c.version == FtsFormatVersion::kV2 ? 2 : 1));
    // All four rounds write into the same directory; the partition id, 20 to 23, is what keeps
    // their files apart.
    auto store = new_store("empty_forms");
    PartitionBuilder empty(id, c.positions, TokenSetFormat::kFst, c.version);
    // Row 7 with zero tokens becomes document 0. The partition thus has a document but no posting
    // list, which leaves the reader only the file's schema to tell the form from.
    ASSERT_TRUE(empty.add_doc_entry(7, 0) == 0);
    ASSERT_TRUE(std::move(empty).write(*store).has_value());
    // The increment takes effect after the load has received the id this round wrote under, so the
    // next round moves on to a fresh one.
    auto part = InvertedPartition::load(store, id++, TokenSetFormat::kFst, nullptr);
    ASSERT_TRUE(part.has_value()) << text_of(part.error());
    EXPECT_EQ(part->postings->positions_kind(), c.kind);
    EXPECT_EQ(part->postings->tail_codec(), c.codec);
  }
}

TEST(PartitionFiles, CachedPostingListsAreReadOnce) {
  auto store = new_store("cached");
  auto built = build(FtsFormatVersion::kV2);
  ASSERT_TRUE(write_partition_files(*store, 3, std::move(built.tokens), built.docs, built.postings,
                                    TokenSetFormat::kFst, {true, FtsFormatVersion::kV2})
                  .has_value());
  auto cache = TorvoCache::with_capacity(1 << 20);
  auto part = InvertedPartition::load(store, 3, TokenSetFormat::kFst, nullptr, cache);
  ASSERT_TRUE(part.has_value());
  const uint32_t b = *part->tokens.get("b");
  IndexSearchMetrics metrics;
  std::vector<std::thread> threads;
  // Eight threads ask for the same token with nothing cached beforehand. Whichever gets there
  // first does the read and the rest share its result, so the count checked after the joins is 1
  // however the threads interleave.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto l = part->postings->load_postings(b, false, &metrics);
      EXPECT_TRUE(l.has_value());
      EXPECT_FALSE(l->has_positions());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);
  auto with_positions = part->postings->load_postings(b, true, &metrics);
  ASSERT_TRUE(with_positions.has_value());
  EXPECT_TRUE(with_positions->has_positions());
  // The phrase request finds the list in the cache and fetches only the positions, which this
  // counter does not include, so it stays at 1.
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);
  auto again = part->postings->load_postings(b, false, &metrics);
  EXPECT_FALSE(again->has_positions()) << "the cached list stays without positions";
  // Every read shares the cached blocks rather than copying them.
  ASSERT_EQ(again->num_blocks(), with_positions->num_blocks());
  // Equal addresses prove the block is shared; equal contents alone would also hold for a copy.
  // This has to precede the move of `with_positions` into the cursor.
  EXPECT_EQ(&again->block(0), &with_positions->block(0));
  EXPECT_EQ(again->block(0), with_positions->block(0));
  PostingCursor c(std::move(*with_positions));
  // The cursor starts at document 0, "a b", where "b" is at position 1.
  EXPECT_EQ(*c.positions(), (std::vector<uint32_t>{1}));
}

TEST(PartitionFiles, InvertLayoutFromTheSchema) {
  auto store = new_store("layouts");
  auto v1 = build(FtsFormatVersion::kV1);
  ASSERT_TRUE(write_partition_files(*store, 1, std::move(v1.tokens), v1.docs, v1.postings,
                                    TokenSetFormat::kFst, {true, FtsFormatVersion::kV1})
                  .has_value());
  auto part = InvertedPartition::load(store, 1, TokenSetFormat::kFst, nullptr);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->postings->positions_kind(), PositionsKind::kPerDocument);
  EXPECT_EQ(part->postings->tail_codec(), PostingTailCodec::kFixed32);
  // V1 stores positions per document and has no shared stream for `posting_list` to attach, so
  // asking for them is an error here, not a list silently lacking positions.
  auto no_stream = part->postings->posting_list(0, true);
  ASSERT_FALSE(no_stream.has_value());
  EXPECT_EQ(text_of(no_stream.error()),
            "position is not found but required for phrase queries, try recreating the index with "
            "position");
  // Damaged metadata and the older layout's missing offsets.
  auto schema_with = [](arrow::Metadata m) {
    // The lone `_rowid` column makes the reader take the file as row-keyed, the layout that
    // depends on "offsets".
    return arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false)},
                               std::move(m));
  };
  // The second case supplies valid offsets so that the codec name is the only thing left to
  // refuse.
  const std::pair<arrow::Metadata, std::string> cases[] = {
      {{}, "offsets not found in metadata"},
      {{{"offsets", "[0]"}, {"posting_tail_codec", "VARINT"}}, "unsupported posting tail codec VARINT"},
  };
  int k = 0;
  for (const auto& [metadata, message] : cases) {
    const std::string name = "bad" + std::to_string(k++) + ".torvo";
    // No batch is written: the schema and its metadata are enough for `try_new` to decide.
    auto w = store->new_index_file(name, schema_with(metadata));
    ASSERT_TRUE((*w)->finish().has_value());
    auto r = InvertedListReader::try_new(*store->open_index_file(name));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text_of(r.error()), message);
  }
  auto w = store->new_index_file("legacy.torvo", schema_with({{"offsets", "[0, 2]"}}));
  ASSERT_TRUE((*w)->finish().has_value());
  auto legacy = InvertedListReader::try_new(*store->open_index_file("legacy.torvo"));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_TRUE((*legacy)->legacy());
  // Token 0 runs from its own entry, 0, up to the next token's, 2. The range comes from the
  // metadata alone, as the file has no rows.
  EXPECT_EQ((*legacy)->token_rows(0), (std::pair<uint64_t, uint64_t>{0, 2}));
  // Without "max_scores" in the metadata a row-keyed file reports no score, rather than a zero.
  EXPECT_FALSE((*legacy)->max_score(0).has_value());
}

// Positions of an index built without them are asked of the cache like any others: the lookup
// counts its miss, the load is refused, and nothing is stored, so the next read misses again.
TEST(PartitionFiles, PositionsOfAnIndexWithoutThemMissTheCache) {
  auto store = new_store("cached_no_positions");
  auto built = build(FtsFormatVersion::kV2, false);
  ASSERT_TRUE(write_partition_files(*store, 4, std::move(built.tokens), built.docs, built.postings,
                                    TokenSetFormat::kFst, {false, FtsFormatVersion::kV2})
                  .has_value());
  auto cache = TorvoCache::with_capacity(1 << 20);
  auto part = InvertedPartition::load(store, 4, TokenSetFormat::kFst, nullptr, cache);
  ASSERT_TRUE(part.has_value()) << text_of(part.error());
  ASSERT_EQ(part->postings->positions_kind(), PositionsKind::kNone);
  const uint32_t b = *part->tokens.get("b");
  // Puts the list of "b" into the cache, so that each phrase request below gives exactly one hit
  // for the list and one miss for the positions.
  ASSERT_TRUE(part->postings->load_postings(b, false, nullptr).has_value());
  // The second round is the one that shows the refusal was not cached: a stored failure would turn
  // its miss into a hit. The counters are read afresh each round because they accumulate.
  for (uint64_t round = 1; round <= 2; ++round) {
    const uint64_t hits = cache.hits(), misses = cache.misses();
    auto phrase = part->postings->load_postings(b, true, nullptr);
    ASSERT_FALSE(phrase.has_value());
    EXPECT_EQ(phrase.error().kind(), TorvoError::Kind::kInvalidInput);
    EXPECT_EQ(text_of(phrase.error()),
              "position is not found but required for phrase queries, try recreating the index "
              "with position");
    EXPECT_EQ(cache.hits(), hits + 1) << "the posting list";
    EXPECT_EQ(cache.misses(), misses + 1) << "the positions, round " << round;
  }
}

TEST(PartitionFiles, PhraseOnAStreamWithoutBlockOffsets) {
  // An invert file with the position stream but not its block offsets has no usable positions:
  // a phrase query is refused as on an index without positions.
  auto store = new_store("no_offsets");
  auto built = build(FtsFormatVersion::kV2);
  // Keeps the first four columns, ending with the position stream, and drops what follows, the
  // block offsets included. The name check below guards the cut: if the column order changed, the
  // test would stop there instead of testing something else.
  auto rows = built.postings[0].project({0, 1, 2, 3});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->schema()->field(3).name(), "_compressed_position");
  auto w = store->new_index_file("cut.torvo", rows->schema());
  ASSERT_TRUE((*w)->write_record_batch(*rows).has_value());
  ASSERT_TRUE((*w)->finish().has_value());
  auto reader = InvertedListReader::try_new(*store->open_index_file("cut.torvo"));
  ASSERT_TRUE(reader.has_value());
  const std::string refused =
      "position is not found but required for phrase queries, try recreating the index with "
      "position";
  auto positions = (*reader)->load_positions(0);
  ASSERT_FALSE(positions.has_value());
  EXPECT_EQ(positions.error().kind(), TorvoError::Kind::kInvalidInput);
  EXPECT_EQ(text_of(positions.error()), refused);
  auto list = (*reader)->posting_list(0, true);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(text_of(list.error()), refused);
  // Only the positions are unusable; the same list still reads when they are not asked for.
  EXPECT_TRUE((*reader)->posting_list(0, false).has_value());
}

TEST(PartitionFiles, SingleFileLayout) {
  auto store = new_store("legacy_tokens");
  TokenSet tokens;
  ASSERT_TRUE(tokens.add("x").has_value());
  auto batch = std::move(tokens).to_batch(TokenSetFormat::kArrow);
  // Each call writes "tokens.torvo" again with other metadata, and the load after it must see the
  // latest contents. The metadata belongs to the schema, so the batch is rebuilt over the same
  // columns to match the schema the file is opened with.
  auto write_tokens = [&](arrow::Metadata m) {
    auto schema = arrow::Schema::make(batch->schema()->fields(), std::move(m));
    auto w = store->new_index_file("tokens.torvo", schema);
    ASSERT_TRUE((*w)->write_record_batch(*arrow::RecordBatch::make(schema, batch->columns())).has_value());
    ASSERT_TRUE((*w)->finish().has_value());
  };
  write_tokens({});
  auto plain = load_legacy_tokens(*store);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->first, InvertedIndexParams());
  EXPECT_EQ(plain->second.get("x"), 0u);
  write_tokens({{"tokenizer", R"({"base_tokenizer":"raw","language":"German"})"}});
  auto stored = load_legacy_tokens(*store);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->first.base_tokenizer, "raw");
  EXPECT_EQ(stored->first.language, Language::kGerman);
  // An unclosed brace is not valid JSON. A "tokenizer" value that is present but unreadable fails
  // the load; only a missing key gives the default parameters.
  write_tokens({{"tokenizer", "{"}});
  auto bad = load_legacy_tokens(*store);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TorvoErrorKind::kArrow);
  EXPECT_FALSE(load_legacy_partition(store, nullptr).has_value());  // no docs.torvo
}

// Row-keyed lists: each token's run of rows from its offsets entry, the last to the file's end.
TEST(PartitionFiles, RowKeyedListLengthsAndRows) {
  auto store = new_store("row_keyed_lengths");
  auto schema = arrow::Schema::make(
      {arrow::Field("_rowid", arrow::DataType::uint64(), false),
       arrow::Field("_frequency", arrow::DataType::float32(), false)},
      {{"offsets", "[0, 4, 9]"}, {"max_scores", "[1, 2.5, 3]"}});
  std::vector<uint64_t> rows(12);
  std::vector<float> freqs(12);
  // Row ids are 100 plus the row number, so a returned id tells at once which row it was read
  // from.
  for (size_t i = 0; i < 12; ++i) rows[i] = 100 + i, freqs[i] = float(i);
  // Row 10 belongs to token 2. Its negative value must come back as it is, since
  // `plain_posting_list` returns frequencies as stored.
  freqs[10] = -2.0f;
  auto w = store->new_index_file("invert.torvo", schema);
  ASSERT_TRUE((*w)->write_record_batch(*arrow::RecordBatch::make(
                                           schema, {arrow::UInt64Array::from_values(rows),
                                                    arrow::Float32Array::from_values(freqs)}))
                  .has_value());
  ASSERT_TRUE((*w)->finish().has_value());
  auto reader = InvertedListReader::try_new(*store->open_index_file("invert.torvo"));
  ASSERT_TRUE(reader.has_value()) << text_of(reader.error());
  // Lengths are differences of neighbouring offsets: 4 - 0 = 4 and 9 - 4 = 5. The last token has
  // no next entry and ends at the file's 12 rows, giving 12 - 9 = 3. Token 3 is past the offsets
  // and counts 0.
  EXPECT_EQ((*reader)->posting_len(0), 4u);
  EXPECT_EQ((*reader)->posting_len(1), 5u);
  EXPECT_EQ((*reader)->posting_len(2), 3u);
  EXPECT_EQ((*reader)->posting_len(3), 0u);
  EXPECT_EQ((*reader)->length(2), 3u);  // what index-wide statistics count
  EXPECT_EQ((*reader)->max_score(1), 2.5f);
  auto last = (*reader)->plain_posting_list(2, true);  // no positions in the file: none asked
  ASSERT_TRUE(last.has_value()) << text_of(last.error());
  EXPECT_EQ(last->row_ids, (std::vector<uint64_t>{109, 110, 111}));
  EXPECT_EQ(last->frequencies, (std::vector<float>{9.0f, -2.0f, 11.0f}));
  // Taken from the "max_scores" metadata, not worked out from the rows, whose largest frequency is
  // 11.
  EXPECT_EQ(last->max_score, 3.0f);
  EXPECT_FALSE(last->positions.has_value());
  // Without the documents the rows cannot be named.
  auto unnamed = (*reader)->load_postings(0, false, nullptr);
  ASSERT_FALSE(unnamed.has_value());
  // `set_legacy_documents` was never called on this reader, so row ids cannot be translated into
  // document ids. The load reports an internal error instead of returning an empty list.
  EXPECT_EQ(unnamed.error().kind(), TorvoErrorKind::kInternal);
}

}  // namespace
}  // namespace torvo::index
