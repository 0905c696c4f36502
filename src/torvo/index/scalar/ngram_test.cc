// The n-gram index: token codes, the posting-list byte form and its decoder's failures, merging
// of posting files, training against a brute-force substring search (SQLite's instr), spill
// thresholds, update, remap, the cache and the query parser.
#include "torvo/index/scalar/ngram.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <set>

#include "platform/query/logical/functions.h"
#include "torvo/index/registry.h"

namespace torvo {
// gtest finds a PrintTo by argument-dependent lookup, so this one is declared in the namespace of
// RowAddrTreeMap itself; a declaration in the test's own unnamed namespace would not be found for
// that type.
void PrintTo(const RowAddrTreeMap& map, std::ostream* os);
}  // namespace torvo

namespace torvo::index {
namespace {

// The words of an error, without its kind and location.
std::string text_of(const TorvoError& e) { return e.boxed() ? e.boxed()->to_string() : e.message(); }

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// These helpers copy the integer's bytes as they lie in memory, which is little-endian order on a
// little-endian host. The expected byte strings below are built from them by concatenation.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// The expected numbers fit base 37 with '0' to '9' as 1 to 10 and 'a' to 'z' as 11 to 36: "abc" is
// 11*1369 + 12*37 + 13 = 15516, and "zzz" is 37^3 - 1 = 50652. No letter or digit has the value 0,
// so no trigram of them gets code 0, which the index uses for null values. "Rab" lies above that
// range: its first digit comes to 252, which is 'R' - 'a' + 11 = -4 taken modulo 256.
TEST(NGramTokens, CodesOfTrigrams) {
  const std::pair<std::string_view, uint32_t> cases[] = {
      {"abc", 15516}, {"hel", 25219}, {"rld", 39160}, {"000", 1407},
      {"zzz", 50652}, {"Rab", 345407},
  };
  for (auto [gram, code] : cases) EXPECT_EQ(encode_ngram(gram), code) << gram;
}

TEST(NGramTokens, NormalisingAndCuttingValues) {
  struct Case {
    std::string_view value;
    std::vector<std::string_view> grams;
  };
  // Grams are expected in text order with repeats kept, since whole vectors are compared: "aaaa"
  // gives "aaa" twice. A gram that would span a blank or punctuation is dropped, so "Hello World"
  // goes from "llo" straight to "wor". The literal with \xCA\x80 is split in two because a hex
  // escape would otherwise swallow the letters "ab" as further hex digits.
  const Case cases[] = {
      {"Hello World", {"hel", "ell", "llo", "wor", "orl", "rld"}},
      {"a_b", {}},
      {"a b", {}},
      {"x-y", {}},
      {"αβγ", {}},
      {"", {}},
      {"ab", {}},
      {"ÉCOLE", {"eco", "col", "ole"}},
      {"\xCA\x80" "ab", {"Rab"}},  // a small capital stays, then folds to an upper-case R
      {"aaaa", {"aaa", "aaa"}},
      {"abc def", {"abc", "def"}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> want;
    for (auto g : c.grams) want.push_back(encode_ngram(g));
    EXPECT_EQ(ngram_codes(normalize_ngram_text(c.value)), want) << c.value;
  }
}

// Each expected partition is below p, and p = 1 leaves only partition 0. With 1406 partitions the
// result equals the remainder, 15516 - 11*1406 = 50, but with 128 it does not: the remainder would
// be 28 and 15 is expected. A plain modulus therefore cannot replace this function.
TEST(NGramTokens, Partitions) {
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
      {15516, 128, 15}, {1407, 128, 12}, {50652, 128, 73}, {15516, 1406, 50},
      {15516, 1, 0},    {0, 7, 0},
  };
  for (auto [token, p, want] : cases) EXPECT_EQ(ngram_partition(token, p), want) << token;
}

TEST(NGramSettings, ParsedOrRefused) {
  // A null pointer stands for an unset variable and gives the default. Zero is a legal threshold
  // here, unlike for the partition count and the parallelism further down.
  EXPECT_EQ(*parse_ngram_tokens_per_spill(nullptr), 1000000000u);
  EXPECT_EQ(*parse_ngram_tokens_per_spill("+12"), 12u);
  EXPECT_EQ(*parse_ngram_tokens_per_spill("0"), 0u);
  // An empty string is a different failure from a string holding no digits: "" has its own
  // message, while a lone "+" counts as an invalid digit. Blanks and digit separators are not
  // skipped, and just one leading plus sign is taken.
  const std::pair<const char*, std::string_view> bad[] = {
      {"", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"+", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
  };
  for (auto [text, why] : bad) {
    auto r = parse_ngram_tokens_per_spill(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(text_of(r.error()),
              "failed to parse TORVO_NGRAM_TOKENS_PER_SPILL: " + std::string(why));
  }
  // Bytes that are not UTF-8 text count as unset: the default, as for every setting.
  const char* not_text = "12\xff";
  // value_or(0) turns an unexpected error into a plain mismatch instead of a dereference of a
  // missing value; none of the expected numbers is 0.
  EXPECT_EQ(parse_ngram_tokens_per_spill(not_text).value_or(0), 1000000000u);
  EXPECT_EQ(parse_ngram_num_partitions(not_text, 8).value_or(0), 128u);
  EXPECT_EQ(parse_ngram_num_partitions(not_text, 1000).value_or(0), 1406u);
  EXPECT_EQ(parse_ngram_tokenize_parallelism(not_text).value_or(0), 8u);
  // The parallelism is a machine word: past 2^32 it parses, past 2^64 - 1 it is too large.
  EXPECT_EQ(parse_ngram_tokenize_parallelism("+4294967295").value_or(0), 4294967295u);
  EXPECT_EQ(parse_ngram_tokenize_parallelism("4294967296").value_or(0), 4294967296u);
  EXPECT_EQ(parse_ngram_tokenize_parallelism("18446744073709551615").value_or(0), UINT64_MAX);
  EXPECT_EQ(text_of(parse_ngram_tokenize_parallelism("18446744073709551616").error()),
            "failed to parse TORVO_NGRAM_TOKENIZE_PARALLELISM: number too large to fit in target "
            "type");
  // The second argument is the thread count. The default is four partitions per thread, held
  // between 128 and 1406: 8 threads would give 32 and are raised to 128, 64 give 256, and 1000
  // would give 4000 and are cut to 1406.
  EXPECT_EQ(*parse_ngram_num_partitions(nullptr, 8), 128u);
  EXPECT_EQ(*parse_ngram_num_partitions(nullptr, 64), 256u);
  EXPECT_EQ(*parse_ngram_num_partitions("1406", 8), 1406u);
  // An explicit setting is not clamped as the default is: 0 and 1407 fail, while 1406 itself is
  // accepted.
  EXPECT_FALSE(parse_ngram_num_partitions("0", 8).has_value());
  EXPECT_FALSE(parse_ngram_num_partitions("1407", 8).has_value());
  EXPECT_EQ(*parse_ngram_tokenize_parallelism(nullptr), 8u);
  EXPECT_FALSE(parse_ngram_tokenize_parallelism("0").has_value());
  // Impossible settings are refused before anything is made.
  EXPECT_FALSE(NGramIndexBuilder::make(1, 0, 1).has_value());
  // The arguments are tokens per spill, partitions and parallelism. The builder applies the same
  // bounds as the parsers, so a caller that passes numbers directly cannot get past them.
  EXPECT_FALSE(NGramIndexBuilder::make(1, 1407, 1).has_value());
  EXPECT_FALSE(NGramIndexBuilder::make(1, 4, 0).has_value());
}

// The partition default follows the CPU pool's threads, whatever the machine's processor count.
// Both are read once per process, so each pool size is tried in a process of its own.
TEST(NGramSettings, PartitionDefaultFollowsTheCpuPool) {
  // The "threadsafe" style starts the test binary afresh for the child instead of only forking. A
  // forked child would inherit whatever this process had already read and cached, and the variable
  // set in it would have no effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, uint32_t> cases[] = {
      {"1", 128}, {"40", 160}, {"100", 400}, {"600", 1406}};
  for (const auto& [threads, want] : cases) {
    SCOPED_TRACE(threads);
    // The child first clears any explicit partition count, which would override the default under
    // test, then sets the thread count before the first read. It reports through its exit code, 0
    // for a match and 1 for a mismatch or an error. For 600 threads, 4*600 = 2400 is cut to 1406.
    EXPECT_EXIT(
        {
          ::unsetenv("TORVO_NGRAM_NUM_PARTITIONS");
          ::setenv("TORVO_CPU_THREADS", threads, 1);
          std::exit(ngram_num_partitions().value_or(0) == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- posting lists ------------------------------------------------------------------------------

std::string bitmap32(std::vector<uint16_t> lows) {
  // One 32-bit Roaring bitmap in its portable form, with a single array container: cookie,
  // container count, key 0, cardinality less one, and the offset of the values. The header takes 4
  // + 4 + 2 + 2 + 4 = 16 bytes, hence the offset 16. The list must not be empty, because size() -
  // 1 would wrap to 65535. The values are written in the order given, so that tests can build
  // damaged containers too.
  std::string out = le32(12346) + le32(1) + le16(0) + le16(uint16_t(lows.size() - 1)) + le32(16);
  for (auto v : lows) out += le16(v);
  return out;
}

// A list is a 64-bit count of high keys, then for each one, ascending, the 32-bit key and the
// bitmap of the low halves. The empty list is thus just eight zero bytes. For the ids 5, 2^32 + 1
// and 2^32 + 9 the form has two keys and 8 + (4 + 18) + (4 + 20) = 54 bytes.
TEST(NGramPostingList, ByteForms) {
  EXPECT_EQ(PostingList().serialize(), std::string(8, '\0'));
  PostingList list;
  for (uint64_t id : {uint64_t{5}, (uint64_t{1} << 32) + 1, (uint64_t{1} << 32) + 9}) list.add(id);
  const std::string want = le64(2) + le32(0) + bitmap32({5}) + le32(1) + bitmap32({1, 9});
  EXPECT_EQ(list.serialize(), want);
  EXPECT_EQ(list.serialized_size(), want.size());
  auto back = PostingList::deserialize(bytes_of(want));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
  EXPECT_TRUE(PostingList::deserialize(bytes_of(std::string(8, '\0')))->empty());
  // A damaged array container holding its values out of order or twice is refused: read as it
  // stands it holds 9 and 3 yet does not contain 3, and a search through it would miss row 3.
  for (const auto& lows : {std::vector<uint16_t>{9, 3}, std::vector<uint16_t>{4, 4}}) {
    // The container counts two values and has the right length, so only a check of the order of
    // the values can reject it.
    const std::string damaged = le64(1) + le32(0) + bitmap32(lows);
    EXPECT_FALSE(PostingList::deserialize(bytes_of(damaged)).has_value()) << lows[0];
  }
}

TEST(NGramPostingList, RandomRoundTrips) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    PostingList list;
    // The std::set is the model: it drops duplicates and sorts, as the list has to.
    std::set<uint64_t> ids;
    const int n = int(rng() % 5000);
    for (int i = 0; i < n; ++i) {
      // Sparse, dense and run-like stretches across a few high keys.
      uint64_t id = (rng() % 3) << 32;
      // The range 70000 passes 65536, so these low halves fall into two containers. The range 4000
      // brings many duplicates, and the counter i gives ascending values.
      id |= (round % 3 == 0) ? rng() % 70000 : (round % 3 == 1) ? rng() % 4000 : i;
      list.add(id);
      ids.insert(id);
    }
    auto back = PostingList::deserialize(bytes_of(list.serialize()));
    ASSERT_TRUE(back.has_value());
    std::vector<uint64_t> got;
    back->for_each([&](uint64_t id) { got.push_back(id); });
    // Comparing vectors, not sets, also checks that for_each visits ids in ascending order and
    // each of them once, across high keys as well.
    EXPECT_EQ(got, std::vector<uint64_t>(ids.begin(), ids.end()));
  }
}

TEST(NGramPostingList, DecoderFailures) {
  const std::string one = bitmap32({5});
  // This form uses the cookie for bitmaps with run containers. The byte 0x01 marks the first
  // container as a run container, then come key 0, cardinality less one, and a run count of 0.
  std::string runs = le64(1) + le32(0) + le32(12347) + std::string(1, '\x01') + le16(0) +
                     le16(0) + le16(0);  // one run container holding no run
  // Two containers with the keys 3 and 2, in that order. The header is 4 + 4 + 2*4 + 2*4 = 24
  // bytes, so the offsets 24 and 26 are right and the key order is the sole defect.
  std::string unsorted = le64(1) + le32(0) + le32(12346) + le32(2) + le16(3) + le16(0) + le16(2) +
                         le16(0) + le32(24) + le32(26) + le16(1) + le16(1);
  // Each case breaks a different layer: too few bytes for the count, a count with no key behind
  // it, a wrong cookie, more containers than 16-bit keys allow (65536), and a second high key that
  // is announced but absent. In the last case the values 5 and 3 are out of order, and the index
  // in the message is that of the 3.
  const std::pair<std::string, std::string_view> cases[] = {
      {"abc", "failed to fill whole buffer"},
      {le64(1), "failed to fill whole buffer"},
      {le64(1) + le32(0) + le32(99), "unknown cookie value"},
      {le64(1) + le32(0) + le32(12346) + le32(65537), "size is greater than supported"},
      {unsorted, "container keys are not sorted"},
      {runs, "run container with zero runs"},
      {le64(2) + le32(0) + one, "failed to fill whole buffer"},
      {le64(1) + le32(0) + le32(12346) + le32(1) + le16(0) + le16(1) + le32(16) + le16(5) + le16(3),
       "An element was out of order at index: 1"},
  };
  for (const auto& [bytes, why] : cases) {
    auto r = decode_ngram_list(bytes_of(bytes));
    ASSERT_FALSE(r.has_value()) << why;
    // Decoding alone reports an internal error. The remap test further down expects the same
    // complaint to arrive as an I/O error, so code that branches on the kind must know which path
    // it came from.
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_EQ(text_of(r.error()), "Error deserializing ngram list: " + std::string(why));
  }
  // Every truncation of a valid form fails without reading past it (checked under ASan).
  PostingList list;
  // Even i go under high key 0 and odd i under high key 2, 3000 ids each, so that cuts also fall
  // between and inside the two bitmaps.
  for (uint64_t i = 0; i < 6000; i += 1) list.add(i * 3 + (i % 2 ? (uint64_t{2} << 32) : 0));
  const std::string whole = list.serialize();
  // The step is 1 while cut is below 16 and then grows with it. The headers at the front are cut
  // at nearly each byte and the long value area is only sampled. Cut 0 checks that empty input
  // fails too, since even an empty list has its eight count bytes.
  for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 16) {
    auto prefix = bytes_of(whole.substr(0, cut));
    EXPECT_FALSE(PostingList::deserialize(prefix).has_value()) << cut;
  }
}

// ---- files and merging --------------------------------------------------------------------------

std::shared_ptr<TorvoIndexStore> new_store(const std::shared_ptr<io::ObjectStore>& os,
                                           const std::string& dir) {
  // The store is a view of a directory in the object store: a second call with the same os and dir
  // sees the files already written there, which later tests use to reopen an index. With the cache
  // disabled a read cannot be answered from an earlier one.
  auto store = TorvoIndexStore::make(os, dir, TorvoCache::disabled());
  EXPECT_TRUE(store.has_value());
  return *store;
}

using Postings = std::map<uint32_t, std::set<uint64_t>>;

// Iterating the map gives ascending tokens, the order that readers of these files expect. An
// ASSERT here leaves only this helper, so the calling test goes on after a failure.
void write_postings_file(IndexStore& store, const std::string& name, const Postings& p) {
  auto w = store.new_index_file(name, ngram_postings_schema());
  ASSERT_TRUE(w.has_value());
  std::vector<uint32_t> tokens;
  PostingChunk chunk;
  for (const auto& [t, ids] : p) {
    tokens.push_back(t);
    PostingList l;
    for (auto id : ids) l.add(id);
    chunk.lists.push_back(std::move(l));
  }
  // The tokens are set only after the loop, and position i in them must belong to lists[i].
  chunk.tokens = arrow::UInt32Array::from_values(tokens);
  auto batch = chunk_to_batch(std::move(chunk));
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE((*w)->write_record_batch(*batch).has_value());
  ASSERT_TRUE((*w)->finish().has_value());
}

Postings read_postings_file(IndexStore& store, const std::string& name) {
  auto reader = store.open_index_file(name);
  EXPECT_TRUE(reader.has_value());
  PostingChunkStream stream(*reader);
  Postings out;
  // Kept outside the loop so that the order is checked from one chunk to the next as well as
  // within a chunk.
  std::optional<uint32_t> last;
  while (true) {
    auto chunk = stream.next();
    EXPECT_TRUE(chunk.has_value());
    // Both an error and the end of the stream stop the loop. An error has been recorded by the
    // line above; without this test of it the loop would dereference a missing chunk.
    if (!chunk || !*chunk) break;
    EXPECT_LE((*chunk)->size(), kPostingChunkRows);
    for (size_t i = 0; i < (*chunk)->size(); ++i) {
      const uint32_t t = (*chunk)->tokens->value(int64_t(i));
      EXPECT_TRUE(!last || *last < t) << "tokens must ascend";
      last = t;
      (*chunk)->lists[i].for_each([&](uint64_t id) { out[t].insert(id); });
      // Indexing creates the entry, so a token whose list is empty still shows up in the result.
      // Without it a file that had lost such tokens would compare equal to one that kept them.
      if ((*chunk)->lists[i].empty()) out[t];
    }
  }
  return out;
}

Postings random_postings(std::mt19937_64& rng, int tokens) {
  Postings p;
  for (int i = 0; i < tokens; ++i) {
    // Tokens are drawn from 400 values, so a draw can hit a token already there and the map may
    // hold fewer than the requested number. It also lets two files share tokens, which the merge
    // needs to have lists to unite.
    auto& ids = p[uint32_t(rng() % 400)];
    for (int k = int(rng() % 4) + 1; k > 0; --k) ids.insert(rng() % 50 + ((rng() % 2) << 32));
  }
  return p;
}

TEST(NGramPostingFiles, MergeUnitesListsInTokenOrder) {
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "m");
  std::mt19937_64 rng(3);
  // The sizes cover both inputs empty, either one empty, and one input running out long before the
  // other.
  for (auto [na, nb] : {std::pair{0, 0}, {0, 150}, {130, 0}, {200, 170}, {1, 300}}) {
    const Postings a = random_postings(rng, na), b = random_postings(rng, nb);
    write_postings_file(*store, spill_file_name(3), a);
    write_postings_file(*store, spill_file_name(4), b);
    // Spills 3 and 4 are merged into 5. A successful merge removes its inputs, which is why the
    // listing below must show the output alone.
    ASSERT_TRUE(merge_spill_pair(*store, 3, 4, 5).has_value());
    Postings want = a;
    for (const auto& [t, ids] : b) want[t].insert(ids.begin(), ids.end());
    EXPECT_EQ(read_postings_file(*store, spill_file_name(5)), want);
    auto files = store->list_files_with_sizes();
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].path, "spill-5.torvo");
    // Removed so that the next round again starts from an empty directory; the count of one file
    // would fail otherwise.
    ASSERT_TRUE(store->delete_index_file(spill_file_name(5)).has_value());
  }
  // A missing input fails the merge; the other input is not deleted.
  write_postings_file(*store, spill_file_name(3), {{1, {1}}});
  // Spill 9 was never written. The surviving spill 3 matters because it holds postings that exist
  // nowhere else once the merge has failed.
  auto r = merge_spill_pair(*store, 3, 9, 10);
  EXPECT_FALSE(r.has_value());
  auto files = store->list_files_with_sizes();
  std::set<std::string> names;
  for (const auto& f : *files) names.insert(f.path);
  EXPECT_TRUE(names.contains("spill-3.torvo"));
}

TEST(NGramPostingFiles, BadCellsFailTheChunk) {
  auto tokens = arrow::UInt32Array::from_values(std::vector<uint32_t>{1, 2, 3});
  const std::string empty_list(8, '\0');
  // A valid empty list, a null and a cell too short for its count, in this order. The error
  // expected below is the one for the null, which comes before the short cell.
  auto cells = arrow::BinaryArray::from(
      {std::string_view(empty_list), std::nullopt, std::string_view("abc")});
  // A damaged file can hold a null cell although the schema says it cannot.
  auto nullable = arrow::Schema::make({arrow::Field("tokens", arrow::DataType::uint32(), true),
                                       arrow::Field("posting_list", arrow::DataType::binary(), true)});
  auto batch = arrow::RecordBatch::make(nullable, {arrow::ArrayRef(tokens), arrow::ArrayRef(cells)});
  ASSERT_TRUE(batch.has_value());
  auto r = chunk_from_batch(*batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "Expected option to have value");
  auto short_cell = arrow::RecordBatch::make(
      ngram_postings_schema(),
      {arrow::ArrayRef(arrow::UInt32Array::from_values(std::vector<uint32_t>{1})),
       arrow::ArrayRef(arrow::BinaryArray::from({std::string_view("abc")}))});
  r = chunk_from_batch(*short_cell);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()), "Error deserializing ngram list: failed to fill whole buffer");
}

// ---- training and search ------------------------------------------------------------------------

struct Rows {
  std::vector<std::optional<std::string>> values;
  std::vector<uint64_t> ids;
};

std::unique_ptr<BatchStream> stream_of(const Rows& rows, int64_t batch_rows, bool large = false) {
  std::vector<std::optional<std::string_view>> views;
  for (const auto& v : rows.values) views.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
  arrow::ArrayRef values = large ? arrow::ArrayRef(arrow::LargeStringArray::from(views))
                                 : arrow::ArrayRef(arrow::StringArray::from(views));
  auto ids = arrow::UInt64Array::from_values(rows.ids);
  auto schema = arrow::Schema::make({arrow::Field("value", values->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  // Empty rows give no batch at all, not a batch of length 0. The last batch may be shorter: 100
  // rows in batches of 30 make 30, 30, 30 and 10. batch_rows must be positive or the loop would
  // not advance.
  for (int64_t s = 0; s < values->length(); s += batch_rows) {
    const int64_t n = std::min(batch_rows, values->length() - s);
    batches.push_back(*arrow::RecordBatch::make(schema, {values->slice(s, n), ids->slice(s, n)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

Rows random_text_rows(uint64_t seed, int n, uint64_t id_base = 0) {
  std::mt19937_64 rng(seed);
  // A small alphabet so that trigrams repeat and substrings are found; some capitals, accents,
  // blanks and punctuation.
  const std::vector<std::string> alphabet = {"a", "b", "c", "A", "B", " ", "-", "é", "É", "1"};
  Rows rows;
  for (int i = 0; i < n; ++i) {
    // The upper half cycles through 0, 1 and 2 and the lower half holds i, so ids are unique but
    // do not ascend from row to row: rows 2 and 3 get 2*2^32 + 2 and 3. id_base shifts the lower
    // half to keep two sets apart.
    rows.ids.push_back(id_base + (uint64_t(i % 3) << 32) + uint64_t(i));
    if (rng() % 20 == 0) {
      rows.values.emplace_back(std::nullopt);
      continue;
    }
    std::string v;
    // Up to eleven pieces, possibly none, so there are also empty values and values too short for
    // a trigram.
    for (int k = int(rng() % 12); k > 0; --k) v += alphabet[rng() % alphabet.size()];
    rows.values.emplace_back(v);
  }
  return rows;
}

// The rows whose value contains `needle`, by SQLite's instr over the same values.
std::set<uint64_t> sqlite_contains(const Rows& rows, const std::string& needle) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER, v TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* ins = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  for (size_t i = 0; i < rows.ids.size(); ++i) {
    // SQLite integers are signed 64-bit; the cast back when reading restores the same unsigned id.
    sqlite3_bind_int64(ins, 1, int64_t(rows.ids[i]));
    if (rows.values[i]) {
      sqlite3_bind_text(ins, 2, rows.values[i]->data(), int(rows.values[i]->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins, 2);
    }
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_stmt* q = nullptr;
  // instr gives NULL for a null value, and NULL > 0 does not pass WHERE, so null rows are left
  // out. For text it matches case exactly, as std::string::find does in the recheck.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM t WHERE instr(v, ?) > 0", -1, &q, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(q, 1, needle.data(), int(needle.size()), SQLITE_TRANSIENT);
  std::set<uint64_t> out;
  while (sqlite3_step(q) == SQLITE_ROW) out.insert(uint64_t(sqlite3_column_int64(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

std::set<uint64_t> addrs_of(const RowAddrTreeMap& m) {
  std::set<uint64_t> out;
  auto it = m.iter();
  EXPECT_TRUE(it.has_value());
  while (auto a = it->next()) out.insert(*a);
  return out;
}

// The index's answer after the recheck `contains` does.
std::set<uint64_t> answer(NGramIndex& index, const Rows& rows, const std::string& needle,
                          IndexSearchMetrics* metrics = nullptr) {
  // The recheck below drops false candidates, so comparing its result with SQLite reveals only
  // rows the index missed. Too many candidates would pass unnoticed here; the exact candidate sets
  // are pinned in SearchEdgeCasesAndCache.
  auto r = index.search(TextQuery(needle), metrics);
  EXPECT_TRUE(r.has_value());
  std::set<uint64_t> out;
  for (size_t i = 0; i < rows.ids.size(); ++i) {
    // kAtLeast means that the index could not narrow the search, as with a needle of two letters,
    // so each row has to be rechecked. Otherwise only the selected rows are candidates.
    const bool candidate = r->kind == SearchResult::Kind::kAtLeast
                               ? true
                               : r->rows.selected.contains(rows.ids[i]);
    if (r->kind != SearchResult::Kind::kAtLeast) {
      // Every true row is in the index's answer.
      if (rows.values[i] && rows.values[i]->find(needle) != std::string::npos) {
        EXPECT_TRUE(candidate) << needle << " misses row " << rows.ids[i];
      }
    }
    if (candidate && rows.values[i] && rows.values[i]->find(needle) != std::string::npos) {
      out.insert(rows.ids[i]);
    }
  }
  return out;
}

std::vector<std::string> needles(const Rows& rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // The fixed needles include "ab" and "a b", which hold no trigram, capitals, accents that fold
  // to plain letters, and the repeated trigram of "aaaa".
  std::vector<std::string> out = {"ab", "abc", "ABC", "a b", "zzz", "éab", "ÉAB", "1a1", "aaaa"};
  for (int i = 0; i < 60; ++i) {
    const auto& v = rows.values[rng() % rows.values.size()];
    // Null and very short values are passed over, so fewer than sixty needles may be added. The
    // size check also keeps size() - 2 below from reaching 0 or wrapping.
    if (!v || v->size() < 3) continue;
    // Cut at character boundaries, as a user's text would be.
    auto boundary = [&](size_t i) {
      // UTF-8 continuation bytes have the form 10xxxxxx, so a position is a boundary if its byte
      // has another form or it is the end of the text. For "éab", with bytes C3 A9 61 62, a start
      // at 1 moves back to 0. Both walks end, because byte 0 starts a character and the end counts
      // as a boundary.
      return i >= v->size() || (static_cast<unsigned char>((*v)[i]) & 0xC0) != 0x80;
    };
    size_t at = rng() % (v->size() - 2);
    while (!boundary(at)) --at;
    size_t end = std::min(v->size(), at + 3 + rng() % 4);
    while (!boundary(end)) ++end;
    out.push_back(v->substr(at, end - at));
  }
  return out;
}

Result<std::shared_ptr<NGramIndex>> train_and_load(const Rows& rows, IndexStoreRef store,
                                                   uint64_t per_spill, uint32_t partitions,
                                                   const TorvoCache& cache,
                                                   size_t parallelism = 3) {
  // Batches of 37 rows give the builder many small batches, so the rows of one token come from
  // several of them.
  auto stream = stream_of(rows, 37);
  TRY_ASSIGN(auto builder, NGramIndexBuilder::make(per_spill, partitions, parallelism));
  // Training leaves its postings in numbered spills, and write_postings turns those into the index
  // file in the store. Loading must come last, since it reads that file.
  TRY_ASSIGN(auto spills, builder.train(*stream));
  EXPECT_TRUE(std::is_sorted(spills.begin(), spills.end()));
  TRY(builder.write_postings(spills, *store, nullptr));
  return NGramIndex::load(store, cache);
}

TEST(NGramIndexTest, ContainsEqualsSqliteInstr) {
  auto os = io::ObjectStore::memory();
  const Rows rows = random_text_rows(11, 3000);
  auto cache = TorvoCache::with_capacity(64 << 20);
  // The threshold of 1000000000 is out of reach: 3000 rows of at most eleven characters give at
  // most nine trigrams each, or 27000 in all. Spilling early is covered by the next test.
  auto index = train_and_load(rows, new_store(os, "i"), 1000000000, 16, cache);
  ASSERT_TRUE(index.has_value()) << text_of(index.error());
  for (const auto& needle : needles(rows, 5)) {
    EXPECT_EQ(answer(**index, rows, needle), sqlite_contains(rows, needle)) << needle;
  }
}

TEST(NGramIndexTest, SpillThresholdsAndPartitionsGiveTheSameFile) {
  auto os = io::ObjectStore::memory();
  const Rows rows = random_text_rows(12, 800);
  auto cache = TorvoCache::disabled();
  std::optional<Postings> first;
  int k = 0;
  for (auto [per_spill, partitions] : {std::pair<uint64_t, uint32_t>{1000000000, 1}, {0, 4},
                                       {1, 16}, {1000000000, 128}, {50, 1406}}) {
    // Each setting gets a directory of its own, so that no run can read or replace the file of
    // another.
    auto store = new_store(os, "s" + std::to_string(k++));
    auto index = train_and_load(rows, store, per_spill, partitions, cache);
    ASSERT_TRUE(index.has_value()) << text_of(index.error());
    auto got = read_postings_file(*store, std::string(kNGramPostingsFile));
    if (!first) {
      first = got;
      EXPECT_TRUE(first->contains(0)) << "null values are kept under token 0";
    } else {
      // Threshold and partition count may change only the way the work is split. With thresholds
      // of 0 and 1 the postings of a token are spread over spills, and the merge must bring them
      // together again.
      EXPECT_EQ(got, *first) << per_spill << " " << partitions;
    }
  }
}

TEST(NGramIndexTest, UpdateEqualsTrainingOnBoth) {
  auto os = io::ObjectStore::memory();
  // The base of 1000000 keeps the two id sets apart: the lower halves stay below 700 in the first
  // and start at 1000000 in the second. A shared id would make the union of postings hide a row
  // lost on one side.
  const Rows a = random_text_rows(21, 700), b = random_text_rows(22, 500, 1000000);
  Rows both = a;
  both.values.insert(both.values.end(), b.values.begin(), b.values.end());
  both.ids.insert(both.ids.end(), b.ids.begin(), b.ids.end());
  auto cache = TorvoCache::with_capacity(16 << 20);
  auto old_store = new_store(os, "old");
  auto old_index = train_and_load(a, old_store, 100, 8, cache);
  ASSERT_TRUE(old_index.has_value());
  auto updated_store = new_store(os, "updated");
  auto stream = stream_of(b, 64);
  // The update reads the old index and writes the combined file into another store, so the old
  // store is still there to compare with below.
  ASSERT_TRUE((*old_index)->update(*stream, *updated_store).has_value());
  auto whole_store = new_store(os, "whole");
  ASSERT_TRUE(train_and_load(both, whole_store, 1000000000, 8, cache).has_value());
  EXPECT_EQ(read_postings_file(*updated_store, std::string(kNGramPostingsFile)),
            read_postings_file(*whole_store, std::string(kNGramPostingsFile)));
  // No new rows: the old file, as it was.
  auto copy_store = new_store(os, "copy");
  auto empty = stream_of(Rows{}, 10);
  ASSERT_TRUE((*old_index)->update(*empty, *copy_store).has_value());
  EXPECT_EQ(read_postings_file(*copy_store, std::string(kNGramPostingsFile)),
            read_postings_file(*old_store, std::string(kNGramPostingsFile)));
  auto updated = NGramIndex::load(updated_store, cache);
  ASSERT_TRUE(updated.has_value());
  for (const auto& needle : needles(both, 9)) {
    EXPECT_EQ(answer(**updated, both, needle), sqlite_contains(both, needle)) << needle;
  }
}

TEST(NGramIndexTest, RemapMovesAndDropsRows) {
  auto os = io::ObjectStore::memory();
  Rows rows;
  rows.values = {"abcdef", "abcxyz", "xyzabc", std::nullopt};
  rows.ids = {1, 2, 3, 4};
  auto cache = TorvoCache::disabled();
  auto index = train_and_load(rows, new_store(os, "r"), 1000000000, 4, cache);
  ASSERT_TRUE(index.has_value());
  // Row 1 moves to 100, row 2 is deleted and row 4, the null one, moves to 101. Row 3 is not in
  // the mapping and keeps its id: absent means unchanged, nullopt means dropped.
  const RowAddrMapping mapping = {{1, 100}, {2, std::nullopt}, {4, 101}};
  auto dest = new_store(os, "r2");
  ASSERT_TRUE((*index)->remap(mapping, *dest).has_value());
  auto moved = read_postings_file(*dest, std::string(kNGramPostingsFile));
  // "abc" was in rows 1, 2 and 3. Row 1 became 100, 2 is gone and 3 stayed, which leaves 3 and
  // 100.
  EXPECT_EQ(moved[encode_ngram("abc")], (std::set<uint64_t>{3, 100}));
  EXPECT_EQ(moved[encode_ngram("xyz")], (std::set<uint64_t>{3}));
  EXPECT_EQ(moved[0], (std::set<uint64_t>{101}));
  // The number of tokens does not shrink. "bcx" and "cxy" occurred only in the dropped row 2 and
  // stay in the file with empty lists. The second new_store on "r" reopens the file from training
  // for the comparison.
  EXPECT_EQ(moved.size(), read_postings_file(*new_store(os, "r"), "ngram_postings.torvo").size());
}

// A posting list that does not decode fails the rewrite as an I/O error naming the decoder's
// complaint; the damaged index still loads, since loading reads only its tokens.
TEST(NGramIndexTest, RemapOfADamagedListIsAnIoFailure) {
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "damaged");
  {
    auto w = store->new_index_file(std::string(kNGramPostingsFile), ngram_postings_schema());
    ASSERT_TRUE(w.has_value());
    // The three bytes of "abc" are fewer than the eight of the count that opens each list, so
    // decoding fails at the first read.
    auto batch = arrow::RecordBatch::make(
        ngram_postings_schema(),
        {arrow::ArrayRef(arrow::UInt32Array::from_values(std::vector<uint32_t>{15516})),
         arrow::ArrayRef(arrow::BinaryArray::from({std::string_view("abc")}))});
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE((*w)->write_record_batch(*batch).has_value());
    ASSERT_TRUE((*w)->finish().has_value());
  }
  auto index = NGramIndex::load(store, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value());
  auto r = (*index)->remap(RowAddrMapping{{1, 2}}, *new_store(os, "damaged2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoError::Kind::kIO);
  // Only the decoder's words are searched for, since the I/O error may wrap them in text of its
  // own.
  EXPECT_NE(text_of(r.error()).find("failed to fill whole buffer"), std::string::npos)
      << text_of(r.error());
}

TEST(NGramIndexTest, SearchEdgeCasesAndCache) {
  auto os = io::ObjectStore::memory();
  Rows rows;
  rows.values = {"hello world", "Yellow", "abcd", "aaaa"};
  rows.ids = {5, (uint64_t{3} << 32) + 1, (uint64_t{3} << 32) + 9, 7};
  auto cache = TorvoCache::with_capacity(16 << 20);
  auto loaded = train_and_load(rows, new_store(os, "e"), 1000000000, 8, cache);
  ASSERT_TRUE(loaded.has_value());
  auto& index = **loaded;
  EXPECT_EQ(*index.statistics(), "{\"num_ngrams\":" + std::to_string(index.tokens().size()) + "}");
  // A fragment is the upper 32 bits of a row id: 5 and 7 lie in fragment 0, the other two rows in
  // 3. The first argument of bitmapOf is the number of values that follow.
  EXPECT_EQ(*index.calculate_included_frags(), RoaringBitmap::bitmapOf(2, 0, 3));

  struct Case {
    std::string needle;
    SearchResult::Kind kind;
    std::set<uint64_t> rows;
    uint64_t comparisons;
  };
  // kAtLeast with no rows says nothing about the other rows, kExact with no rows proves that there
  // is no match, and kAtMost gives candidates that still need a recheck. "ELLO" shows why: it is
  // folded to "ell" and "llo" and selects two rows, though neither holds the capitals. Comparisons
  // count the lists used, so "qqq", whose token is not in the index, costs none.
  const Case cases[] = {
      {"he", SearchResult::Kind::kAtLeast, {}, 0},
      {"é", SearchResult::Kind::kAtLeast, {}, 0},       // two bytes
      {"a b", SearchResult::Kind::kAtLeast, {}, 0},     // no trigram
      {"qqq", SearchResult::Kind::kExact, {}, 0},       // a trigram no row has
      {"ELLO", SearchResult::Kind::kAtMost, {5, (uint64_t{3} << 32) + 1}, 2},
      {"aaaa", SearchResult::Kind::kAtMost, {7}, 2},    // a repeated trigram is loaded twice
      {"llo wor", SearchResult::Kind::kAtMost, {5}, 2},  // grams with the blank are skipped
  };
  for (const auto& c : cases) {
    IndexSearchMetrics metrics;
    auto r = index.search(TextQuery(c.needle), &metrics);
    ASSERT_TRUE(r.has_value()) << c.needle;
    EXPECT_EQ(r->kind, c.kind) << c.needle;
    EXPECT_EQ(addrs_of(r->rows.selected), c.rows) << c.needle;
    EXPECT_EQ(metrics.index_comparisons.load(), c.comparisons) << c.needle;
  }
  // A query of another type is an error, not an empty answer, which a caller could take for proof
  // that no row matches.
  auto other = index.search(*SargableQuery::is_null(), nullptr);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(text_of(other.error()), "Query is not a TextQuery");

  // Concurrent loads of one list read it once; later loads are cache hits.
  auto fresh_cache = TorvoCache::with_capacity(16 << 20);
  auto reopened = NGramIndex::load(new_store(os, "e"), fresh_cache);
  ASSERT_TRUE(reopened.has_value());
  // load_list takes the position of the token that find returns, not the token code. The position
  // comes from the first index and holds for the reopened one because both read the same file.
  const uint32_t fresh = *index.tokens().find(encode_ngram("abc"));
  IndexSearchMetrics metrics;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { EXPECT_TRUE((*reopened)->load_list(fresh, &metrics).has_value()); });
  }
  // The counters are read only after the join, when all eight loads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);
  // Loading the index itself adds no miss to this cache; the single miss is that of the list.
  EXPECT_EQ(fresh_cache.misses(), 1u);
  EXPECT_TRUE((*reopened)->load_list(fresh, &metrics).has_value());
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);
  auto list = index.load_list(fresh, nullptr);
  EXPECT_EQ(NGramPostingList::cache_entry_size(**list), (*list)->bitmap.serialized_size() + 32);
  // An empty list serialises to 8 bytes, plus the fixed 32 per entry, which makes 40.
  EXPECT_EQ(NGramPostingList::cache_entry_size(NGramPostingList{}), 40u);
}

TEST(NGramIndexTest, EmptyAndBadTraining) {
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "empty");
  auto empty = train_and_load(Rows{}, store, 10, 4, TorvoCache::disabled());
  ASSERT_TRUE(empty.has_value());
  // No rows also means no null rows, so not even token 0 is there.
  EXPECT_EQ(*(*empty)->statistics(), "{\"num_ngrams\":0}");
  EXPECT_EQ(*(*empty)->calculate_included_frags(), RoaringBitmap());
  // A parallelism past every batch count takes the whole input as one group.
  const Rows texts = random_text_rows(5, 300);
  auto one = train_and_load(texts, new_store(os, "p1"), 100, 4, TorvoCache::disabled(), 1);
  // SIZE_MAX tests that no arithmetic on the parallelism overflows and that nothing of that size
  // is reserved.
  auto all = train_and_load(texts, new_store(os, "pmax"), 100, 4, TorvoCache::disabled(), SIZE_MAX);
  ASSERT_TRUE(one.has_value() && all.has_value());
  EXPECT_EQ(*(*all)->statistics(), *(*one)->statistics());
  EXPECT_EQ(*(*all)->calculate_included_frags(), *(*one)->calculate_included_frags());

  auto builder = NGramIndexBuilder::make(10, 4, 2);
  ASSERT_TRUE(builder.has_value());
  auto three = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                    arrow::Field("_rowid", arrow::DataType::uint64(), false),
                                    arrow::Field("x", arrow::DataType::uint64(), false)});
  auto ints = arrow::Schema::make({arrow::Field("value", arrow::DataType::int32(), true),
                                   arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  // The fields stand in reverse order here, and the error still calls _rowid the second field.
  // Columns are thus looked up by name, and the position in the message is not the one in the
  // schema.
  auto signed_ids = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::int64(), false),
                                         arrow::Field("value", arrow::DataType::utf8(), true)});
  auto no_value = arrow::Schema::make({arrow::Field("v", arrow::DataType::utf8(), true),
                                       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto no_ids = arrow::Schema::make({arrow::Field("value", arrow::DataType::utf8(), true),
                                     arrow::Field("id", arrow::DataType::uint64(), false)});
  const std::pair<arrow::SchemaRef, std::string_view> cases[] = {
      {three, "Ngram index schema must have exactly two fields"},
      {no_value, R"(Schema error: Unable to get field named "value". Valid fields: ["v", "_rowid"])"},
      {no_ids, R"(Schema error: Unable to get field named "_rowid". Valid fields: ["value", "id"])"},
      {ints, "First field in ngram index schema must be of type Utf8/LargeUtf8"},
      {signed_ids, "Second field in ngram index schema must be of type UInt64"},
  };
  for (const auto& [schema, message] : cases) {
    // The streams hold no batches, so a refusal can only come from the schema and must come before
    // any row is read.
    auto s = query::exec::MemoryStream::make(schema, {});
    auto r = builder->train(*s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text_of(r.error()), message);
  }
  // Large strings train like strings.
  Rows rows = random_text_rows(31, 200);
  auto large = stream_of(rows, 50, true);
  // The builder that refused the five schemas above is used again, so a refusal must leave nothing
  // behind that spoils a later training.
  auto spills = builder->train(*large);
  ASSERT_TRUE(spills.has_value());
  auto dest = new_store(os, "large");
  ASSERT_TRUE(builder->write_postings(*spills, *dest, nullptr).has_value());
  auto index = NGramIndex::load(dest, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value());
  for (const auto& needle : needles(rows, 2)) {
    EXPECT_EQ(answer(**index, rows, needle), sqlite_contains(rows, needle)) << needle;
  }
}

// ---- parser and plugin --------------------------------------------------------------------------

query::ExprRef call(const std::string& name, std::vector<query::ExprRef> args) {
  // Built on the first call and shared by all later ones, so the built-in functions are registered
  // once.
  static const auto registry = query::FunctionRegistry::with_builtins();
  return query::make(query::ScalarFunction{registry.scalar(name), std::move(args)});
}

TEST(NGramQueryParser, TakesContainsOfATextLiteral) {
  TextQueryParser parser("idx", true);
  auto col = query::make(query::Column{std::nullopt, "body"});
  auto text = query::lit(query::ScalarValue::utf8("abc"));
  struct Case {
    query::ExprRef expr;
    arrow::DataType type;
    bool indexed;
  };
  // Only contains with a non-null text literal becomes an index search. A null literal, a needle
  // from a column and another function give nullopt, which leaves the filter without this index.
  const Case cases[] = {
      {call("contains", {col, text}), arrow::DataType::utf8(), true},
      {call("contains", {col, text}), arrow::DataType::large_utf8(), true},
      {call("contains", {col, query::lit(query::ScalarValue::utf8(std::nullopt))}),
       arrow::DataType::utf8(), false},
      {call("contains", {col, col}), arrow::DataType::utf8(), false},
      {call("starts_with", {col, text}), arrow::DataType::utf8(), false},
  };
  for (const auto& c : cases) {
    const auto& f = std::get<query::ScalarFunction>(c.expr->node);
    auto r = parser.parse_function("body", c.type, f);
    ASSERT_EQ(r.has_value(), c.indexed) << c.expr->to_string();
    if (!r) continue;
    const auto& search = std::get<ScalarIndexSearch>(r->index_expr->node);
    EXPECT_EQ(search.index_name, "idx");
    // The index ignores case and drops grams with blanks or punctuation, so its rows are only
    // candidates and the original filter has to run over them again.
    EXPECT_TRUE(search.needs_recheck);
    EXPECT_TRUE(search.query->query_equals(TextQuery("abc")));
  }
  EXPECT_FALSE(TextQuery("abc").query_equals(TextQuery("abd")));
  // Equality takes queries of other types as well and answers false for them instead of failing.
  EXPECT_FALSE(TextQuery("abc").query_equals(*SargableQuery::is_null()));
  EXPECT_EQ(TextQuery("a\"b").debug_string(), "StringContains(\"a\\\"b\")");
  // Control characters print by code point, as every other debug text does.
  EXPECT_EQ(TextQuery(std::string("\x01\tz\0", 4)).debug_string(),
            "StringContains(\"\\u{1}\\tz\\0\")");
  EXPECT_EQ(TextQuery("ab").format_for_column("col"), call("contains", {query::make(query::Column{std::nullopt, "col"}), query::lit(query::ScalarValue::utf8("ab"))})->to_string());
}

TEST(NGramPlugin, TrainsLoadsAndRefuses) {
  auto registry = IndexPluginRegistry::global();
  auto plugin = registry->get_by_details_url({std::string(kNGramDetailsUrl), ""});
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ((*plugin)->name(), "NGram");
  // Not exact, in line with the kAtMost answers above: a caller must recheck the rows it gets.
  EXPECT_FALSE((*plugin)->is_exact());
  auto refused = (*plugin)->new_training_request("{}", arrow::Field("v", arrow::DataType::int32(), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of(refused.error()),
            "A ngram index can only be created on a Utf8 or LargeUtf8 field.  Column has type Int32");
  // The parameter text is accepted although it is not JSON, so only the type of the field decides
  // whether a request is made.
  auto request = (*plugin)->new_training_request("not json", arrow::Field("v", arrow::DataType::large_utf8(), true));
  ASSERT_TRUE(request.has_value());
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "p");
  const Rows rows = random_text_rows(41, 100);
  auto s = stream_of(rows, 30);
  // An empty fragment list still counts as training by fragment and is refused; std::nullopt, as
  // below, asks for the whole index.
  auto by_fragment = (*plugin)->train(*s, *store, **request, std::vector<uint32_t>{});
  ASSERT_FALSE(by_fragment.has_value());
  EXPECT_EQ(text_of(by_fragment.error()), "NGram index does not support fragment training");
  auto trained = (*plugin)->train(*s, *store, **request, std::nullopt);
  ASSERT_TRUE(trained.has_value()) << text_of(trained.error());
  EXPECT_EQ(trained->index_details, (IndexDetails{std::string(kNGramDetailsUrl), ""}));
  EXPECT_EQ(trained->index_version, 0u);
  // Only the finished postings file may be reported. A spill left in the store would become a
  // second file of the index.
  ASSERT_EQ(trained->files.size(), 1u);
  EXPECT_EQ(trained->files[0].path, "ngram_postings.torvo");
  // Loading is given the details returned by training, the same URL under which the plugin was
  // looked up at the start.
  auto index = (*plugin)->load_index(store, trained->index_details, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ((*index)->index_type(), IndexType::kNGram);
}

}  // namespace
}  // namespace torvo::index
