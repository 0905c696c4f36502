// Token sets: adding, both stored layouts through a real index file, loading into the FST form,
// the format names and the load failures.
#include "torvo/index/inverted/token_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace torvo::index {
namespace {

// Reads the boxed error's text when there is one and the plain message otherwise, so checks can
// compare wording in both cases.
std::string text_of(const TorvoError& e) { return e.boxed() ? e.boxed()->to_string() : e.message(); }

// Takes the set by value because to_batch consumes it. The result has passed through a written
// file and not just through a batch in memory.
Result<TokenSet> round_trip(TokenSet set, TokenSetFormat format, std::string name = "tokens") {
  // The store is static, so calls share it, and with the default name each call writes
  // tokens.torvo again before reading it. The writer must finish before the file is opened.
  static auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "t", TorvoCache::disabled());
  TRY_ASSIGN(auto batch, std::move(set).to_batch(format));
  TRY_ASSIGN(auto writer, store->new_index_file(name + ".torvo", batch.schema()));
  TRY(writer->write_record_batch(batch));
  TRY(writer->finish());
  TRY_ASSIGN(auto reader, store->open_index_file(name + ".torvo"));
  return TokenSet::load(*reader, format);
}

// Works on loaded sets only: fst_map() is null in the hash-map form. The sorted std::map makes the
// comparison independent of how ids were handed out.
std::map<std::string, uint32_t> contents(const TokenSet& set) {
  std::map<std::string, uint32_t> out;
  EXPECT_TRUE(set.is_fst());
  EXPECT_TRUE(set.fst_map()
                  ->for_each([&](std::string_view k, uint64_t v) {
                    out.emplace(k, static_cast<uint32_t>(v));
                    return true;
                  })
                  .has_value());
  return out;
}

TEST(TokenSetTest, AddAndBothLayouts) {
  TokenSet set;
  EXPECT_EQ(set.add("hello").value(), 0u);
  EXPECT_EQ(set.add("wörld").value(), 1u);
  // The empty text is a token like any other: it takes an id and adds nothing to the total length.
  EXPECT_EQ(set.add("").value(), 2u);
  EXPECT_EQ(set.add("hello").value(), 0u);
  EXPECT_EQ(set.next_id(), 3u);
  // Lengths count bytes: "wörld" has 5 letters but 6 bytes in UTF-8. The second "hello" adds
  // nothing.
  EXPECT_EQ(set.total_length(), 5u + 6u);
  EXPECT_EQ(set.get("wörld"), 1u);
  EXPECT_FALSE(set.get("hell").has_value());
  const std::map<std::string, uint32_t> want = {{"", 2}, {"hello", 0}, {"wörld", 1}};
  for (auto format : {TokenSetFormat::kFst, TokenSetFormat::kArrow}) {
    // A fresh set is built for each format because round_trip uses it up. The tokens go in the
    // same order as above, so the ids match `want`.
    TokenSet copy;
    for (const auto& t : {"hello", "wörld", ""}) ASSERT_TRUE(copy.add(t).has_value());
    auto loaded = round_trip(std::move(copy), format);
    ASSERT_TRUE(loaded.has_value()) << text_of(loaded.error());
    EXPECT_EQ(contents(*loaded), want);
    EXPECT_EQ(loaded->next_id(), 3u);
    EXPECT_EQ(loaded->total_length(), 11u);
    EXPECT_EQ(loaded->get("hello"), 0u);
    EXPECT_FALSE(loaded->get("hel").has_value());
    // A loaded set, in its FST form whichever layout was stored, takes no new token: the add
    // fails with its reason and leaves the set as it was.
    auto refused = loaded->add("new");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_NE(text_of(refused.error()).find("tokens must be HashMap while indexing"),
              std::string::npos);
    // Even a token the loaded set already holds is refused, since add checks the form before it
    // looks the token up.
    ASSERT_FALSE(loaded->add("hello").has_value());
    EXPECT_EQ(contents(*loaded), want);
    EXPECT_EQ(loaded->next_id(), 3u);
  }
}

// The build-time table against a map: dense ids in first-seen order through many growths (with
// and without room reserved ahead), lookups of present and absent texts, prefixes and texts that
// differ in a single byte at every length the hash reads differently, the walk in id order, and
// the memory estimate's slots.
TEST(TokenSetTest, BuildTableEqualsAMap) {
  // The fixed seed gives the same texts on every run.
  std::mt19937_64 rng(7);
  std::vector<std::string> texts = {"", "a", "ab", "abc", "abd", std::string(300, 'x'),
                                    std::string(300, 'x') + "y", "w\xc3\xb6rld"};
  // Every length to 64, and at each length texts one byte apart in every place.
  const std::string longest = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  for (size_t n = 0; n <= longest.size(); ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string t = longest.substr(0, n);
      // '.' does not occur in `longest`, so each change yields a text that differs from the
      // original and from the other positions.
      t[at] = '.';
      texts.push_back(std::move(t));
    }
    texts.push_back(longest.substr(0, n));
  }
  for (int i = 0; i < 50000; ++i) {
    std::string t;
    // Lengths run from 1 to 12 over six letters. Short texts therefore repeat often, which
    // exercises the path that returns an existing id.
    for (int k = 1 + int(rng() % 12); k > 0; --k) t.push_back(char('a' + rng() % 6));
    texts.push_back(std::move(t));
  }
  // With 0 the table grows from its first insert; 100 gives 256 slots, which these texts outgrow;
  // 60000 gives 131072 slots, enough for all of them without growth.
  for (size_t reserve : {size_t{0}, size_t{100}, size_t{60000}}) {
    TokenSet set;
    set.reserve(reserve);
    std::map<std::string, uint32_t> want;
    std::vector<std::string_view> by_id;
    uint64_t length = 0;
    for (const auto& t : texts) {
      // The size is read before the emplace, so a new text is paired with the next dense id; for a
      // repeat the value is ignored and the first id stands.
      auto [it, fresh] = want.emplace(t, uint32_t(want.size()));
      if (fresh) {
        // The views point into `texts`, which must not change while by_id is in use.
        by_id.push_back(t);
        length += t.size();
      }
      ASSERT_EQ(set.add(t).value(), it->second) << t;
    }
    EXPECT_EQ(set.size(), want.size());
    EXPECT_EQ(set.next_id(), want.size());
    EXPECT_EQ(set.total_length(), length);
    for (const auto& [t, id] : want) EXPECT_EQ(set.get(t), id) << t;
    for (const char* absent : {"abcd", "b_", "g", "xx", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
      // The expectation comes from the map because a random text may happen to equal one of these,
      // such as "abcd".
      EXPECT_EQ(set.get(absent).has_value(), want.contains(absent)) << absent;
    }
    uint32_t next = 0;
    for (const auto& [t, id] : *set.hash_map()) {
      // The walk must yield 0, 1, 2 and so on without gaps, whatever places the tokens have in the
      // slots.
      ASSERT_EQ(id, next);
      EXPECT_EQ(t, by_id[id]);
      ++next;
    }
    EXPECT_EQ(next, want.size());
    // 36 bytes for every token the table holds without growing, plus the texts.
    const uint64_t slots = (set.memory_estimate() - length) / 36;
    EXPECT_EQ((set.memory_estimate() - length) % 36, 0u);
    EXPECT_GE(slots, want.size());
    // Growth happens when 2 * (size + 1) exceeds the slots, and the new capacity equals the old
    // slot count, so it stays below 2 * (size + 1). The 16 leaves room for the small first table.
    EXPECT_LE(slots, std::max<uint64_t>(2 * want.size(), reserve) + 16);
  }
}

TEST(TokenSetTest, RandomSetsSurviveEveryPath) {
  std::mt19937 rng(5);
  TokenSet set;
  std::map<std::string, uint32_t> want;
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    for (int n = 1 + int(rng() % 8); n > 0; --n) t.push_back(char('a' + rng() % 5));
    // add runs for repeats as well, while emplace keeps the first id. The later comparison
    // therefore expects each text's first id.
    want.emplace(t, set.add(t).value());
  }
  auto fst_loaded = round_trip(std::move(set), TokenSetFormat::kFst);
  ASSERT_TRUE(fst_loaded.has_value());
  EXPECT_EQ(contents(*fst_loaded), want);
  // A loaded set written again: its map bytes unchanged, and in token order as Arrow rows.
  const std::string bytes = fst_loaded->fst_map()->bytes();
  // to_batch consumes its set, so a copy is written here and the loaded one remains for the Arrow
  // trip below. The bytes were copied out earlier for the same reason.
  TokenSet again = *fst_loaded;
  auto batch = std::move(again).to_batch(TokenSetFormat::kFst);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->column(0)->as<arrow::LargeBinaryArray>().value(0), bytes);
  auto arrow_loaded = round_trip(std::move(*fst_loaded), TokenSetFormat::kArrow);
  ASSERT_TRUE(arrow_loaded.has_value());
  EXPECT_EQ(contents(*arrow_loaded), want);
  // The Arrow trip streams the map into rows and builds a new map from them. Equal bytes show that
  // the same sorted pairs lead to the same encoding.
  EXPECT_EQ(arrow_loaded->fst_map()->bytes(), bytes);
}

TEST(TokenSetTest, EmptySetsAndLoadFailures) {
  // An empty set in the FST layout still has one row, holding an empty map and zero counters, so
  // it loads. In the Arrow layout it has no rows, which is valid there.
  auto fst_empty = round_trip(TokenSet(), TokenSetFormat::kFst);
  ASSERT_TRUE(fst_empty.has_value());
  EXPECT_EQ(fst_empty->size(), 0u);
  auto arrow_empty = round_trip(TokenSet(), TokenSetFormat::kArrow);
  ASSERT_TRUE(arrow_empty.has_value());
  EXPECT_EQ(arrow_empty->size(), 0u);
  EXPECT_EQ(arrow_empty->next_id(), 0u);

  // The token column is nullable here, unlike the schema to_batch writes, so that a null text can
  // reach the loader.
  auto schema = arrow::Schema::make({arrow::Field("_token", arrow::DataType::utf8(), true),
                                     arrow::Field("_token_id", arrow::DataType::uint32(), false)});
  auto batch_of = [&](std::vector<std::optional<std::string_view>> t, std::vector<uint32_t> ids) {
    return *arrow::RecordBatch::make(
        schema, {arrow::StringArray::from(t), arrow::UInt32Array::from_values(ids)});
  };
  auto sparse = TokenSet::from_batch(batch_of({"a", "b"}, {0, 5}), TokenSetFormat::kArrow);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->next_id(), 6u);
  // 4294967294 is the largest id the loader accepts: one more is 4294967295, which still fits in
  // 32 bits. The last bad case below uses that next value and fails.
  auto highest =
      TokenSet::from_batch(batch_of({"a", "b"}, {0, 4294967294u}), TokenSetFormat::kArrow);
  ASSERT_TRUE(highest.has_value());
  EXPECT_EQ(highest->next_id(), 4294967295u);
  const std::pair<arrow::RecordBatch, std::string> bad[] = {
      {batch_of({"b", "a"}, {0, 1}), "failed to insert token a: Error inserting out-of-order key"},
      {batch_of({"a", "a"}, {0, 1}), "failed to insert token a: Error inserting duplicate key"},
      {batch_of({"a", std::nullopt}, {0, 1}), "found null token in token set"},
      {batch_of({"a", "b"}, {0, 4294967295u}),
       "token b has id 4294967295, which leaves no id for a next token"},
  };
  for (const auto& [batch, message] : bad) {
    auto r = TokenSet::from_batch(batch, TokenSetFormat::kArrow);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIndex);
    // Only the start is compared, which leaves room for further detail after the builder's own
    // message.
    EXPECT_TRUE(text_of(r.error()).starts_with(message)) << text_of(r.error());
  }
  auto fst_schema = arrow::Schema::make(
      {arrow::Field("_token_fst_bytes", arrow::DataType::large_binary(), false),
       arrow::Field("_token_next_id", arrow::DataType::uint32(), false),
       arrow::Field("_token_total_length", arrow::DataType::uint64(), false)});
  // No rows at all differs from an empty set's single row, and the FST loader reports it as an
  // error.
  auto none = *arrow::RecordBatch::make(
      fst_schema, {arrow::LargeBinaryArray::from_values({}),
                   arrow::UInt32Array::from_values(std::vector<uint32_t>{}),
                   arrow::UInt64Array::from_values(std::vector<uint64_t>{})});
  EXPECT_EQ(text_of(TokenSet::from_batch(none, TokenSetFormat::kFst).error()),
            "token set batch is empty");
  // The columns have the right names and types, so the failure comes from opening the bytes. "not
  // a map" is 9 bytes long, the size the message reports.
  auto junk = *arrow::RecordBatch::make(
      fst_schema, {arrow::LargeBinaryArray::from_values({"not a map"}),
                   arrow::UInt32Array::from_values(std::vector<uint32_t>{1}),
                   arrow::UInt64Array::from_values(std::vector<uint64_t>{1})});
  EXPECT_TRUE(text_of(TokenSet::from_batch(junk, TokenSetFormat::kFst).error())
                  .starts_with("failed to load fst tokens: Error opening FST with size 9 bytes"));
}

TEST(TokenSetTest, FormatNames) {
  EXPECT_EQ(*parse_token_set_format(""), TokenSetFormat::kArrow);
  EXPECT_EQ(*parse_token_set_format("arrow"), TokenSetFormat::kArrow);
  EXPECT_EQ(*parse_token_set_format(" fst\n"), TokenSetFormat::kFst);
  // Unicode white space too (a no-break space before, an ideographic space after).
  EXPECT_EQ(*parse_token_set_format("\xC2\xA0" "fst" "\xE3\x80\x80"), TokenSetFormat::kFst);
  // Matching is case-sensitive, and the message quotes the text after trimming.
  auto bad = parse_token_set_format(" FST ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text_of(bad.error()), "unsupported token set format FST");
  EXPECT_EQ(token_set_format_name(TokenSetFormat::kFst), "fst");
}

}  // namespace
}  // namespace torvo::index
