// Diagnostic text of the loaded records: exact one-line and alternate forms, quoting, floats, and
// the partitions of a built index.
#include "torvo/index/inverted/debug_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/arrow/array.h"
#include "platform/query/exec/stream.h"

namespace torvo::index {
namespace {

// The object store is static and thus shared by every call in the process. Tests stay apart only
// through dir, so each one needs a directory name of its own.
std::shared_ptr<TorvoIndexStore> new_store(const std::string& dir) {
  static auto os = io::ObjectStore::memory();
  return *TorvoIndexStore::make(os, dir, TorvoCache::disabled());
}

// Goes through DocSet::from_batch in its non-legacy form with no remapping. Document ids therefore
// follow the order of the arguments, and the inverse table gets built. Both vectors need the same
// length.
DocSet docs_of(std::vector<uint64_t> rows, std::vector<uint32_t> counts) {
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false),
                                     arrow::Field("_num_tokens", arrow::DataType::uint32(), false)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::UInt64Array::from_values(rows), arrow::UInt32Array::from_values(counts)});
  return *DocSet::from_batch(*batch, false, nullptr);
}

// Rows 7, 3 and 5 become documents 0, 1 and 2. The inverse is ordered by row id, which gives (3,
// 1), (5, 2), (7, 0), and the total is 1 + 2 + 3 = 6.
TEST(DebugText, DocSetForms) {
  const auto docs = docs_of({7, 3, 5}, {1, 2, 3});
  EXPECT_EQ(debug_text(docs),
            "DocSet { row_ids: [7, 3, 5], num_tokens: [1, 2, 3], inv: [(3, 1), (5, 2), (7, 0)], "
            "total_tokens: 6 }");
  // One document is enough to show each nesting level of the alternate form, including the
  // trailing comma after every element and the pair spread over its own lines.
  EXPECT_EQ(debug_text(docs_of({9}, {4}), true),
            "DocSet {\n"
            "    row_ids: [\n"
            "        9,\n"
            "    ],\n"
            "    num_tokens: [\n"
            "        4,\n"
            "    ],\n"
            "    inv: [\n"
            "        (\n"
            "            9,\n"
            "            0,\n"
            "        ),\n"
            "    ],\n"
            "    total_tokens: 4,\n"
            "}");
  EXPECT_EQ(debug_text(DocSet{}), "DocSet { row_ids: [], num_tokens: [], inv: [], total_tokens: 0 }");
}

// Ids follow insertion, so "b" is 0 and the second token is 1. total_length is 4: one byte for "b"
// and three for the letter, quote and newline. The second token also checks that keys are escaped.
TEST(DebugText, TokenSetForms) {
  TokenSet building;
  building.add("b");
  building.add("a\"\n");
  EXPECT_EQ(debug_text(building),
            R"(TokenSet { tokens: HashMap({"b": 0, "a\"\n": 1}), next_id: 2, total_length: 4 })");
  // The builder is moved from here and is not used again; the checks below read the set loaded
  // back from the batch.
  auto batch = std::move(building).to_batch(TokenSetFormat::kFst);
  ASSERT_TRUE(batch.has_value());
  auto loaded = TokenSet::from_batch(*batch, TokenSetFormat::kFst);
  ASSERT_TRUE(loaded.has_value());
  // The same tokens now appear in key order, not id order: the token with id 1 sorts before "b"
  // with id 0. next_id and total_length must survive the round trip unchanged.
  EXPECT_EQ(debug_text(*loaded),
            R"(TokenSet { tokens: Fst(Map([("a\"\n", 1), ("b", 0)])), next_id: 2, total_length: 4 })");
  EXPECT_EQ(debug_text(TokenSet{}), "TokenSet { tokens: HashMap({}), next_id: 0, total_length: 0 }");
  EXPECT_EQ(debug_text(TokenSetFormat::kArrow), "Arrow");
  EXPECT_EQ(debug_text(TokenSetFormat::kFst), "Fst");
}

TEST(DebugText, QuotingAndFloats) {
  // The NUL case passes its length of 5 explicitly, because building a string from the bare
  // literal would stop at the NUL. The surrogate case expects three replacement characters for
  // three bytes: no prefix longer than one byte is valid there, so each byte is replaced
  // separately.
  const std::pair<std::string, std::string> texts[] = {
      {"plain", "\"plain\""},
      {"tab\there\\", "\"tab\\there\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},    // invalid bytes, a cut sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is not UTF-8
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(quoted_debug_text(in), want) << want;
  // 0.0001f sits exactly on the lower limit for plain notation, while 1e-7f and 1.5e20f lie on
  // either side of the plain range. 1.0f and 123456.0f check that whole numbers still get a digit
  // after the point.
  const std::pair<float, std::string> floats[] = {
      {1.0f, "1.0"},          {2.5f, "2.5"},       {0.0f, "0.0"},
      {-0.5f, "-0.5"},        {1.6554627f, "1.6554627"}, {1e-7f, "1e-7"},
      {1.5e20f, "1.5e20"},    {0.0001f, "0.0001"}, {123456.0f, "123456.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [in, want] : floats) EXPECT_EQ(float32_debug_text(in), want) << want;
}

// Offsets and max scores reach the reader through the schema metadata, written as JSON arrays in
// strings. Changing the metadata alone is thus enough to produce the None and Some forms.
TEST(DebugText, ListReaderForms) {
  auto store = new_store("debug_reader");
  auto write = [&](const std::string& name, arrow::Metadata metadata) {
    auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false),
                                       arrow::Field("_frequency", arrow::DataType::float32(), false)},
                                      std::move(metadata));
    auto w = store->new_index_file(name, schema);
    // Twelve identical rows are filler: they reach past the largest offset used below, 9, and none
    // of their values appear in the expected text.
    std::vector<uint64_t> rows(12, 1);
    std::vector<float> freqs(12, 1.0f);
    // EXPECT is used and not ASSERT because this lambda returns a value, and a failing ASSERT
    // needs a function that returns void.
    EXPECT_TRUE((*w)->write_record_batch(*arrow::RecordBatch::make(
                                              schema, {arrow::UInt64Array::from_values(rows),
                                                       arrow::Float32Array::from_values(freqs)}))
                    .has_value());
    EXPECT_TRUE((*w)->finish().has_value());
    return *InvertedListReader::try_new(*store->open_index_file(name));
  };
  // With no max_scores key in the metadata, the reader reports no scores and the field prints as
  // None.
  auto bare = write("bare.torvo", {{"offsets", "[0, 4, 9]"}});
  EXPECT_EQ(debug_text(*bare), "InvertedListReader { offsets: Some([0, 4, 9]), max_scores: None }");
  // The score written as 1 must come back as 1.0, since scores are printed by float32_debug_text
  // and not as integers.
  auto scored = write("scored.torvo", {{"offsets", "[0, 4]"}, {"max_scores", "[1, 2.5]"}});
  EXPECT_EQ(debug_text(*scored),
            "InvertedListReader { offsets: Some([0, 4]), max_scores: Some([1.0, 2.5]) }");
  // Some( and the list inside it each take a level of indentation, so the values sit twelve spaces
  // in.
  EXPECT_EQ(debug_text(*scored, true),
            "InvertedListReader {\n"
            "    offsets: Some(\n"
            "        [\n"
            "            0,\n"
            "            4,\n"
            "        ],\n"
            "    ),\n"
            "    max_scores: Some(\n"
            "        [\n"
            "            1.0,\n"
            "            2.5,\n"
            "        ],\n"
            "    ),\n"
            "}");
}

// Trains an index on two rows, loads it and checks its text. "b a" in row 7 gives "b" id 0 and "a"
// id 1, and "a" in row 3 adds no new token. The documents then hold 2 and 1 tokens, 3 in total.
TEST(DebugText, PartitionsOfABuiltIndex) {
  auto store = new_store("debug_index");
  auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::StringArray::from_values(std::vector<std::string>{"b a", "a"}),
               arrow::UInt64Array::from_values(std::vector<uint64_t>{7, 3})});
  auto stream = query::exec::MemoryStream::make(schema, {*batch});
  InvertedIndexParams params;
  // Stemming and stop-word removal are turned off so that the tokens stay exactly as written; "a"
  // is a common English stop word and could otherwise disappear.
  params.stem = false;
  params.remove_stop_words = false;
  // The expected text has a single partition with id 0 and its documents in input order, so the
  // build is kept to one worker.
  params.num_workers = 1;
  ASSERT_TRUE(train_inverted_index(*stream, *store, params,
                                   std::make_shared<NoopIndexBuildProgress>(), std::nullopt)
                  .has_value());
  auto index = InvertedIndex::load(store);
  ASSERT_TRUE(index.has_value());
  const std::string text = partitions_debug_text(**index);
  // The text is compared in three pieces: this prefix with the store's own text, then the start
  // and the end of the remainder. The max score values between them are deliberately not pinned.
  const std::string partition = "[InvertedPartition { id: 0, store: " + store->debug_string() + ", ";
  EXPECT_EQ(text.substr(0, partition.size()), partition) << text;
  const std::string rest = text.substr(partition.size());
  const std::string want_start =
      R"(tokens: TokenSet { tokens: Fst(Map([("a", 1), ("b", 0)])), next_id: 2, total_length: 2 }, )"
      "inverted_list: InvertedListReader { offsets: None, max_scores: Some([";
  EXPECT_EQ(rest.substr(0, want_start.size()), want_start) << text;
  const std::string want_end =
      "]) }, docs: DocSet { row_ids: [7, 3], num_tokens: [2, 1], inv: [(3, 1), (7, 0)], "
      "total_tokens: 3 }, token_set_format: Fst }]";
  // Must stop the test when the text is too short: the subtraction below is unsigned and would
  // wrap to a huge position, making substr throw.
  ASSERT_GE(rest.size(), want_end.size());
  EXPECT_EQ(rest.substr(rest.size() - want_end.size()), want_end) << text;
  // The alternate form breaks every field onto its own line.
  EXPECT_NE(partitions_debug_text(**index, true).find("\n        id: 0,\n"), std::string::npos);

  // The index itself: its parameters, token-set format, partitions and deleted fragments, and
  // neither the store nor the tokenizer beside them.
  const ScalarIndex& as_scalar = **index;
  // The call goes through the base-class reference, as a caller holding any scalar index would
  // make it. Reusing text checks that the embedded partition list is identical to the stand-alone
  // one.
  EXPECT_EQ(as_scalar.debug_string(),
            "InvertedIndex { params: " + (*index)->params().debug_string() +
                ", token_set_format: Fst, partitions: " + text +
                ", deleted_fragments: RoaringBitmap<[]> }");
  // Fields of the index record are indented by four spaces, against eight for the partition fields
  // checked above, which sit inside a list.
  EXPECT_NE(debug_text(**index, true).find("\n    token_set_format: Fst,\n"), std::string::npos);
  RoaringBitmap many;
  // The range excludes its end, so it holds 10 to 29. That is 20 values, more than the 15 that are
  // still listed singly.
  many.addRange(10, 30);
  EXPECT_EQ(roaring_debug_text(many), "RoaringBitmap<20 values between 10 and 29>");
  // The first argument of bitmapOf is the number of values that follow, so the bitmap holds 1 and
  // 5 but not 2.
  EXPECT_EQ(roaring_debug_text(RoaringBitmap::bitmapOf(2, 1, 5)), "RoaringBitmap<[1, 5]>");
}

}  // namespace
}  // namespace torvo::index
