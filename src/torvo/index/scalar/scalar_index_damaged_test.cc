/*
 * Removes, damages or swaps the files of small indexes held in an in-memory object store, then
 * checks that loading and searching either fail or still answer rightly. A test trains an index
 * through the fixture, writes other bytes or another lookup over one of its files, and loads it
 * again with the cache disabled. Answers are compared with a brute-force pass over table_, so a
 * test that trains on other rows has to replace table_ before it calls train. The random damage
 * comes from generators with fixed seeds, so each run sees the same bytes, and counters make a
 * loop fail when its damage never showed. Those loops end by restoring the good bytes and
 * searching once more, which ties the failures to the damage.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/test_util.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/file/small_read.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/scalar_index_test_util.h"
#include "torvo/index/scalar/zonemap.h"
#include "torvo/index/training_data.h"
#include "torvo/io/scheduler.h"

namespace torvo::index {
namespace {

// ---- damaged indexes ----------------------------------------------------------------------------

class DamagedIndexTest : public ::testing::Test {
 protected:
  // 600 rows in each of two fragments make 1200 rows, or 19 pages at 64 rows a page. The last
  // argument, 100, is also what queries_for is given, so queries and values are drawn to match.
  void SetUp() override {
    table_ = make_table(arrow::DataType::int64(), {0, 3}, 600, 5, 100);
    store_ = new_store(os_, "d/_indices/x");
  }
  // Writes the index files into store_ and loads them once to prove them good. It can be called
  // again in one test, which replaces the files of that kind. A failed assertion leaves only this
  // helper, not the test that called it.
  void train(Kind kind) {
    auto index = train_and_load(kind, table_.rows, store_, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
  }
  io::ObjectPath path(std::string_view name) { return *store_->path_of(name); }
  // Goes through os_ rather than the index writer, so the bytes land exactly as given in the
  // object that store_ will read.
  void overwrite(std::string_view name, const std::string& bytes) {
    ASSERT_TRUE(os_->put(path(name), {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
                    .has_value());
  }
  // Dereferences the read without a check, so the file must exist.
  std::string bytes_of(std::string_view name) { return os_->read_one_all(path(name))->to_string(); }

  // Every query either fails or gives the brute-force rows; returns whether any failed.
  bool searches_fail_or_match(Kind kind) {
    // No cache, so that the answers come from the bytes now in the store and not from pages read
    // before the damage.
    auto index = load(kind, store_, TorvoCache::disabled());
    if (!index) return true;
    bool failed = false;
    for (const auto& q : queries_for(arrow::DataType::int64(), 100)) {
      auto got = (*index)->search(*q, nullptr);
      // Damage to one page only reaches the queries that read it, so the other queries still run
      // and are still compared.
      if (!got) {
        failed = true;
        continue;
      }
      // The expected rows depend on the kind of index, as the two kinds answer some null queries
      // differently. Only the selected rows are compared here, not the null set, and a mismatch is
      // reported without ending the loop.
      const auto want = index_answer(kind, *q, table_.rows);
      EXPECT_EQ(got->rows.selected, want.selected) << q->debug_string();
    }
    return failed;
  }

  // Shared with store_, which is built on it in SetUp: a write through os_ is seen by the next
  // load from store_.
  std::shared_ptr<io::ObjectStore> os_ = io::ObjectStore::memory();
  std::shared_ptr<TorvoIndexStore> store_;
  Table table_;
};

// Loading a B-tree reads its lookup but not its pages, so a lost page file shows only at the first
// search that needs a page, while a lost lookup file already fails the load.
TEST_F(DamagedIndexTest, MissingFilesFailToLoadOrSearch) {
  train(Kind::kBTree);
  ASSERT_TRUE(store_->delete_index_file(std::string(kBTreePagesFile)).has_value());
  auto index = BTreeIndex::load(store_, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value()) << "the lookup alone loads";
  EXPECT_FALSE(
      (*index)->search(*SargableQuery::equals(ScalarValue::int64(3)), nullptr).has_value());
  ASSERT_TRUE(store_->delete_index_file(std::string(kBTreeLookupFile)).has_value());
  EXPECT_FALSE(BTreeIndex::load(store_, TorvoCache::disabled()).has_value());

  // Trains into the same store, where the B-tree's lookup and page files have just been deleted.
  train(Kind::kBitmap);
  ASSERT_TRUE(store_->delete_index_file(std::string(kBitmapLookupFile)).has_value());
  EXPECT_FALSE(BitmapIndex::load(store_, TorvoCache::disabled()).has_value());
}

TEST_F(DamagedIndexTest, FlippedAndTruncatedBytesNeverGiveWrongRows) {
  for (Kind kind : {Kind::kBTree, Kind::kBitmap}) {
    // The file that holds the row ids in each kind: the pages of a B-tree, the lookup of a bitmap
    // index.
    const std::string name(kind == Kind::kBTree ? kBTreePagesFile : kBitmapLookupFile);
    train(kind);
    const std::string good = bytes_of(name);
    std::mt19937_64 rng(3);
    int failures = 0;
    for (int trial = 0; trial < 12; ++trial) {
      std::string bad = good;
      // Trials 0, 3, 6 and 9 cut the file short; the other eight flip bytes.
      if (trial % 3 == 0) {
        // The remainder is always below the old size, so the file really shrinks, possibly to
        // nothing.
        bad.resize(rng() % bad.size());
      } else {
        // The mask is 1 to 255 and never 0, so each step changes its byte. Positions may repeat,
        // so fewer than four bytes can differ in the end.
        for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      }
      overwrite(name, bad);
      failures += searches_fail_or_match(kind) ? 1 : 0;
    }
    // Damage may fall where no query looks and leave every answer right, so one noticed trial is
    // enough; wrong rows are caught inside searches_fail_or_match.
    EXPECT_GT(failures, 0) << "damage went unnoticed every time";
    overwrite(name, good);
    // With the good bytes back no query may fail, which rules out an index that was failing for
    // another reason.
    EXPECT_FALSE(searches_fail_or_match(kind));
  }
}

// A copy of `good` cut short (every fourth trial) or with one or two bytes flipped.
std::string damaged(const std::string& good, int trial, std::mt19937_64& rng) {
  // `good` must not be empty, as its size is the divisor below. The generator is taken by
  // reference, so each call carries its sequence on and gives new damage. For example, trial 4
  // cuts, trial 5 flips twice and trial 6 flips once.
  std::string bad = good;
  if (trial % 4 == 0) {
    bad.resize(rng() % bad.size());
  } else {
    for (int k = 0; k < 1 + trial % 2; ++k) {
      bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
  }
  return bad;
}

// A damaged lookup fails to load with the error its general read gives, wherever that read fails;
// one that still reads either fails its own checks or answers every search rightly.
TEST_F(DamagedIndexTest, DamagedLookupFailsAsItsGeneralReadDoes) {
  train(Kind::kBTree);
  const std::string name(kBTreeLookupFile);
  const std::string good = bytes_of(name);
  std::mt19937_64 rng(11);
  int read_failures = 0;
  // 120 trials make 30 cuts, 60 double flips and 30 single flips.
  for (int trial = 0; trial < 120; ++trial) {
    const std::string bad = damaged(good, trial, rng);
    overwrite(name, bad);
    auto index = BTreeIndex::load(store_, TorvoCache::disabled());
    // A second, independent opening of the same damaged file. Its plain read of all rows is the
    // reference for what the index load should report.
    auto reader = store_->open_index_file(name);
    // When the file can't even be opened, the load has to fail too, but the two messages are not
    // compared.
    if (!reader) {
      ASSERT_FALSE(index.has_value()) << "trial " << trial;
      continue;
    }
    auto rows = (*reader)->read_range(0, (*reader)->num_rows());
    if (!rows) {
      ++read_failures;
      ASSERT_FALSE(index.has_value()) << "trial " << trial << ": " << rows.error().to_string();
      // The texts must be equal, not just both be errors, so a faster way of reading the lookup
      // can't change what a caller sees.
      EXPECT_EQ(index.error().to_string(), rows.error().to_string()) << "trial " << trial;
      continue;
    }
    // The result is dropped because a failing search and a right answer are both allowed here;
    // wrong rows are still reported from inside the call. An index that refused to load has passed
    // by its own checks.
    if (index) searches_fail_or_match(Kind::kBTree);
  }
  // Without this, the loop could pass with every trial stopping at the open and the comparison of
  // errors never running.
  EXPECT_GT(read_failures, 0) << "no damage reached the lookup's read";
  overwrite(name, good);
  EXPECT_FALSE(searches_fail_or_match(Kind::kBTree));
}

// A page file small enough to be held whole since its open is read from those bytes. Damaged,
// its pages read together fail with the error the general read of them gives, wherever that read
// fails, and give that read's rows elsewhere; searches then fail or answer rightly.
TEST_F(DamagedIndexTest, DamagedSmallPageFileReadsAsItsGeneralReadDoes) {
  // Replaced before training so that the brute-force answers match the smaller index. Its 160 rows
  // make pages of 64, 64 and 32 rows.
  table_ = make_table(arrow::DataType::int64(), {0, 3}, 80, 7, 40);
  train(Kind::kBTree);
  const std::string name(kBTreePagesFile);
  const std::string good = bytes_of(name);
  {
    auto reader = store_->open_index_file(name);
    ASSERT_TRUE(reader.has_value());
    // Guards the premise of the test: if the page file were no longer held whole, the loop below
    // would exercise another way of reading and prove nothing about this one.
    ASSERT_TRUE(file::read_held_file(*(*reader)->file(), *(*reader)->schema()).has_value())
        << "a page file of " << good.size() << " bytes is not held whole";
  }
  std::mt19937_64 rng(23);
  int read_failures = 0, reads = 0;
  for (int trial = 0; trial < 160; ++trial) {
    const std::string bad = damaged(good, trial, rng);
    overwrite(name, bad);
    auto reader = store_->open_index_file(name);
    if (!reader) continue;
    // Taken from the damaged file itself, so it need not be 160 any more.
    const uint64_t rows = (*reader)->num_rows();
    // Every page of 64 rows, or the two pages around the middle one.
    std::vector<std::pair<uint64_t, uint64_t>> pages;
    for (uint64_t start = 0; start < rows; start += 64) {
      // Every third trial, starting with trial 1, leaves out the page that starts at row 64. With
      // 160 rows that selects 0 to 64 and 128 to 160, so ranges with a gap between them are read
      // as well as adjoining ones.
      if (trial % 3 != 1 || start / 64 != 1) pages.emplace_back(start, std::min(rows, start + 64));
    }
    // Happens only when the file claims to hold no rows, as the page at row 0 is never left out.
    if (pages.empty()) continue;
    std::vector<io::RowRange> selection;
    uint64_t total = 0;
    for (const auto& [start, end] : pages) {
      selection.push_back({start, end});
      total += end - start;
    }
    // The reference read: the same ranges of the same file through the general reader, which may
    // return them in several batches.
    auto general = file::read_all(*(*reader)->file(), file::ReadBatchParams::ranges(selection),
                                  static_cast<uint32_t>(total));
    auto got = (*reader)->read_ranges(pages);
    if (!general) {
      ++read_failures;
      ASSERT_FALSE(got.has_value()) << "trial " << trial << ": " << general.error().to_string();
      EXPECT_EQ(got.error().to_string(), general.error().to_string()) << "trial " << trial;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "trial " << trial << ": " << got.error().to_string();
    // Joined into one batch so that it can be cut at page lengths, wherever the general reader
    // happened to split it.
    auto joined = arrow::compute::concat_batches(arrow::Schema::make((*reader)->schema()->fields()),
                                                 *general);
    ASSERT_TRUE(joined.has_value());
    ASSERT_EQ(got->size(), pages.size());
    // Counts rows of the selection, not of the file. With the middle page left out, the second
    // page begins at row 128 of the file but at 64 here.
    int64_t at = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto length = static_cast<int64_t>(pages[i].second - pages[i].first);
      EXPECT_TRUE((*got)[i].equals(joined->slice(at, length))) << "trial " << trial << " page " << i;
      at += length;
    }
    ++reads;
    searches_fail_or_match(Kind::kBTree);
  }
  // Both counters have to move: one shows that the comparison of errors ran, the other that the
  // comparison of rows did.
  EXPECT_GT(read_failures, 0) << "no damage reached the pages' read";
  EXPECT_GT(reads, 0) << "no damaged file still read";
  overwrite(name, good);
  EXPECT_FALSE(searches_fail_or_match(Kind::kBTree));
}

TEST_F(DamagedIndexTest, StalePageFileFromAnotherIndexIsRefused) {
  // table_ stays the table of the index under test; the second index is built from t2, whose
  // make_table call differs only in the argument 99.
  train(Kind::kBTree);
  // Another index of the same type and row count: the page file no longer fits the lookup.
  auto other = new_store(os_, "d/_indices/y");
  Table t2 = make_table(arrow::DataType::int64(), {0, 3}, 600, 99, 100);
  auto stream = training_stream(t2.rows);
  ASSERT_TRUE(train_btree_index(*stream, *other, 64).has_value());
  // Only the page file is swapped. The lookup still describes the first index, and both files are
  // undamaged in themselves, so the mismatch can be noticed only by holding one against the other.
  overwrite(kBTreePagesFile, os_->read_one_all(*other->path_of(kBTreePagesFile))->to_string());
  auto index = BTreeIndex::load(store_, TorvoCache::disabled());
  // The load succeeds because it doesn't open the page file; the refusal has to come from the
  // first page read.
  ASSERT_TRUE(index.has_value());
  // The table's values lie well below 1000, so the range reaches pages across the whole file.
  auto got = (*index)->search(*SargableQuery::range(RangeBound::unbounded(),
                                                    RangeBound::included(ScalarValue::int64(1000))),
                              nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kCorruptFile) << got.error().to_string();
  // Whole-index operations read the same pages and must not carry the stranger's rows on.
  auto more = training_stream(make_table(arrow::DataType::int64(), {7}, 50, 5, 100).rows);
  auto dest = new_store(os_, "d/_indices/z");
  auto updated = (*index)->update(*more, *dest);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind(), TorvoErrorKind::kCorruptFile) << updated.error().to_string();
  // Even an empty mapping, which moves and deletes nothing, must read and check the old pages
  // before it writes them out again.
  auto remapped = (*index)->remap({}, *dest);
  ASSERT_FALSE(remapped.has_value());
  EXPECT_EQ(remapped.error().kind(), TorvoErrorKind::kCorruptFile);
  auto coverage = (*index)->calculate_included_frags();
  ASSERT_FALSE(coverage.has_value());
  EXPECT_EQ(coverage.error().kind(), TorvoErrorKind::kCorruptFile);
}

// Lookup files written by hand: page sizes and partition layouts that loading must refuse.
TEST_F(DamagedIndexTest, LookupMetadataIsChecked) {
  train(Kind::kBTree);
  auto reader = store_->open_index_file(std::string(kBTreeLookupFile));
  ASSERT_TRUE(reader.has_value());
  // Read into memory first, as rewrite replaces the very file these rows come from.
  auto rows = (*reader)->read_range(0, (*reader)->num_rows());
  ASSERT_TRUE(rows.has_value());
  // Writes the trained lookup's own rows back under other metadata, so the metadata is the only
  // thing that can make a load fail. The schema is rebuilt from the fields alone, and nothing but
  // the given map is passed to finish.
  auto rewrite = [&](std::map<std::string, std::string> metadata) {
    auto schema = arrow::Schema::make(rows->schema()->fields());
    auto writer = store_->new_index_file(std::string(kBTreeLookupFile), schema);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->write_record_batch(*rows).has_value());
    ASSERT_TRUE((*writer)->finish(std::move(metadata)).has_value());
  };
  struct MetaCase {
    std::map<std::string, std::string> metadata;
    // When false, `message` must occur somewhere in the error text, and the error's kind is
    // checked only where a case names one.
    bool loads;
    std::string message;
    std::optional<TorvoErrorKind> kind = std::nullopt;
  };
  // Malformed page counts of a range-partitioned lookup fail as Arrow errors that carry the JSON
  // reader's message and where it stopped.
  auto counts = [](std::string text) -> std::map<std::string, std::string> {
    return {{"batch_size", "64"},
            {"range_partitioned", "true"},
            {"page_num_per_range_partition", std::move(text)}};
  };
  // The two counts of 4294967295 each fit 32 bits, but their sum of 8589934590 is more than 2^32
  // pages. Counts that add up to 3 are well formed but disagree with the 19 rows of the trained
  // lookup. Columns count from 1: in [[7,-1]] the number ends at the sixth character. The last
  // case loads because the page counts are not consulted when range_partitioned is false.
  const std::vector<MetaCase> cases = {
      {{{"batch_size", "64"}}, true, ""},
      {{{"batch_size", "0"}}, false, "page size of 0"},
      {{{"batch_size", "+0"}}, false, "page size of 0"},
      {{{"batch_size", "64"}, {"range_partitioned", "true"}},
       false,
       "must have page-number-per-range-file metadata"},
      {{{"batch_size", "64"},
        {"range_partitioned", "true"},
        {"page_num_per_range_partition", "[[1,4294967295],[2,4294967295]]"}},
       false,
       "more than 2^32 pages"},
      {{{"batch_size", "64"},
        {"range_partitioned", "true"},
        {"page_num_per_range_partition", "[[1,3]]"}},
       false,
       "partitions hold 3 pages"},
      {counts("[[7,-1]]"), false, "invalid value: integer `-1`, expected u32 at line 1 column 6",
       TorvoErrorKind::kArrow},
      {counts("[[7]]"), false, "invalid length 1, expected a tuple of size 2 at line 1 column 4",
       TorvoErrorKind::kArrow},
      {counts("[[7,3,1]]"), false, "trailing characters at line 1 column 6",
       TorvoErrorKind::kArrow},
      {counts("[[7,4294967296]]"), false,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 14",
       TorvoErrorKind::kArrow},
      {counts("[[7,3.5]]"), false,
       "invalid type: floating point `3.5`, expected u32 at line 1 column 7",
       TorvoErrorKind::kArrow},
      {counts("[[-7,3]]"), false, "invalid value: integer `-7`, expected u64 at line 1 column 4",
       TorvoErrorKind::kArrow},
      {counts(R"({"a":1})"), false, "invalid type: map, expected a sequence at line 1 column 7",
       TorvoErrorKind::kArrow},
      {counts("[7]"), false, "invalid type: integer `7`, expected a tuple of size 2 at line 1 column 2",
       TorvoErrorKind::kArrow},
      {counts("[[7,3]] x"), false, "trailing characters at line 1 column 9",
       TorvoErrorKind::kArrow},
      {counts(""), false, "EOF while parsing a value at line 1 column 0", TorvoErrorKind::kArrow},
      {counts(" [ [7, 3] ,\n [9,0] ] "), false, "partitions hold 3 pages"},
      {{{"batch_size", "64"},
        {"range_partitioned", "false"},
        {"page_num_per_range_partition", "garbage"}},
       true,
       ""},
  };
  for (const auto& mc : cases) {
    rewrite(mc.metadata);
    auto index = BTreeIndex::load(store_, TorvoCache::disabled());
    // Fatal, so that the lines below can rely on there being an error to read whenever `loads` is
    // false.
    ASSERT_EQ(index.has_value(), mc.loads) << (index ? "" : index.error().to_string());
    if (!mc.loads) {
      EXPECT_NE(index.error().to_string().find(mc.message), std::string::npos)
          << index.error().to_string();
      if (mc.kind) {
        EXPECT_EQ(index.error().kind(), *mc.kind) << index.error().to_string();
      }
    }
  }
  // A page size that disagrees with the page file is caught at the first page read.
  rewrite({{"batch_size", "50"}});
  auto index = BTreeIndex::load(store_, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE((*index)->search(*SargableQuery::is_null(), nullptr).has_value());
}

// A lookup of no rows names no page and loads with any columns but none: its first column gives
// the keys' type, and every search finds nothing. A lookup with rows needs its four columns.
// A hand-written bitmap lookup holding a key twice, or two null keys, is refused at load: the
// second row's bitmap is no more the key's than the first's, and answering from either would
// lose the other's rows. Distinct keys of the same file load and answer from their own bitmaps.
TEST_F(DamagedIndexTest, BitmapLookupHoldingAKeyTwiceIsRefused) {
  // Serialises a set of row addresses into the bytes that a bitmap lookup stores beside each key.
  auto rows_of = [](std::vector<uint64_t> addrs) {
    RowAddrTreeMap rows;
    for (uint64_t a : addrs) rows.insert(a);
    auto bytes = rows.serialize();
    return std::string(bytes.begin(), bytes.end());
  };
  // The two sets share no row, so an answer taken from the wrong key's bitmap can't pass for the
  // right one.
  const std::vector<std::string> bitmaps = {rows_of({1, 2}), rows_of({7})};
  struct Case {
    const char* name;
    std::vector<std::optional<int64_t>> keys;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"distinct keys", {5, 6}, ""},
      {"a key twice", {5, 5}, "bitmap lookup holds a key twice (row 1)"},
      {"two null keys", {std::nullopt, std::nullopt}, "bitmap lookup holds two null keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key column is nullable so that the case with two null keys can be written at all.
    auto schema = arrow::Schema::make({arrow::Field("keys", arrow::DataType::int64(), true),
                                       arrow::Field("bitmaps", arrow::DataType::binary(), true)});
    ASSERT_OK_AND_ASSIGN(auto writer, store_->new_index_file(std::string(kBitmapLookupFile), schema));
    ASSERT_OK_AND_ASSIGN(
        auto batch,
        arrow::RecordBatch::make(schema, {arrow::Int64Array::from(c.keys),
                                          arrow::BinaryArray::from({bitmaps[0], bitmaps[1]})}));
    ASSERT_OK(writer->write_record_batch(batch));
    ASSERT_OK(writer->finish({}));
    auto index = BitmapIndex::load(store_, TorvoCache::disabled());
    if (!c.error.empty()) {
      ASSERT_FALSE(index.has_value());
      EXPECT_EQ(index.error().kind(), TorvoErrorKind::kCorruptFile);
      // The row named in the message counts from 0: for keys 5 and 5 it is row 1, the second, that
      // repeats a key.
      EXPECT_NE(index.error().to_string().find(c.error), std::string::npos)
          << index.error().to_string();
      continue;
    }
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    // Only the case of distinct keys gets this far: 5 was written with rows 1 and 2, and 6 with
    // row 7.
    for (const auto& [key, want] : std::vector<std::pair<int64_t, std::vector<uint64_t>>>{
             {5, {1, 2}}, {6, {7}}}) {
      ASSERT_OK_AND_ASSIGN(auto got,
                           (*index)->search(*SargableQuery::equals(ScalarValue::int64(key)), nullptr));
      RowAddrTreeMap expected;
      for (uint64_t a : want) expected.insert(a);
      EXPECT_EQ(got.rows.selected, expected) << key;
    }
  }
}

TEST_F(DamagedIndexTest, LookupWithoutRowsLoadsWithFewerColumns) {
  train(Kind::kBTree);
  auto reader = store_->open_index_file(std::string(kBTreeLookupFile));
  ASSERT_TRUE(reader.has_value());
  // Held in memory before the loop, which overwrites the file once for each case.
  ASSERT_OK_AND_ASSIGN(auto rows, (*reader)->read_range(0, (*reader)->num_rows()));
  struct Case {
    int columns;
    bool with_rows, loads;
  };
  // Without rows even one column will do. With rows, three columns are refused and four load.
  const Case cases[] = {{1, false, true}, {2, false, true}, {3, false, true}, {4, false, true},
                        {3, true, false}, {4, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} columns, {}", c.columns, c.with_rows ? "rows" : "no rows"));
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> columns;
    for (int i = 0; i < c.columns; ++i) {
      fields.push_back(rows.schema()->field(i));
      // An empty slice keeps the column's type, which is all that a lookup without rows has to
      // offer.
      columns.push_back(c.with_rows ? rows.column(i) : rows.column(i)->slice(0, 0));
    }
    auto schema = arrow::Schema::make(fields);
    ASSERT_OK_AND_ASSIGN(auto writer, store_->new_index_file(std::string(kBTreeLookupFile), schema));
    ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, columns));
    ASSERT_OK(writer->write_record_batch(batch));
    ASSERT_OK(writer->finish({{"batch_size", "64"}}));
    auto index = BTreeIndex::load(store_, TorvoCache::disabled());
    ASSERT_EQ(index.has_value(), c.loads) << (index ? "" : index.error().to_string());
    if (!c.loads) {
      EXPECT_NE(index.error().to_string().find("not a B-tree lookup file"), std::string::npos)
          << index.error().to_string();
      continue;
    }
    // Holds even for the case with a single column, so the type comes from the first column and
    // not from any row.
    EXPECT_EQ((*index)->data_type(), arrow::DataType::int64());
    // The remaining checks expect empty answers, which a lookup with rows would not give.
    if (c.with_rows) continue;
    for (const auto& q : queries_for(arrow::DataType::int64(), 100)) {
      ASSERT_OK_AND_ASSIGN(auto got, (*index)->search(*q, nullptr));
      // The length is optional, and a missing one is read as 1 so that a set of unknown size fails
      // the check instead of passing as empty.
      EXPECT_EQ(got.rows.selected.len().value_or(1), 0u) << q->debug_string();
    }
  }
}

}  // namespace
}  // namespace torvo::index
