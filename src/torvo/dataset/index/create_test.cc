/*
 * Builds indexes on small in-memory tables and compares what they answer with predicates run over
 * plain C++ rows kept beside each table. In the fixture tests, random rows are turned into a
 * batch, appended, and scanned back for their row addresses; an index is then committed, opened
 * from its own directory and searched, and the selected addresses are matched against the rows.
 * That comparison works on addresses, so the fixture has to be refreshed after a write that adds,
 * deletes or moves rows and before answers are checked. Other tests cover refusals, progress
 * reporting, full-text search, file versions, and builds that race with a cleanup or another
 * writer.
 */
#include "torvo/dataset/index/create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "platform/arrow/array.h"
#include "platform/arrow/test_util.h"
#include "platform/jsonb/jsonb.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index/throwing_progress_test_util.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/file/format.h"
#include "torvo/index/index_store.h"
#include "torvo/index/inverted/index.h"
#include "torvo/index/scalar/bloomfilter.h"
#include "torvo/index/scalar/json.h"
#include "torvo/index/scalar/label_list.h"

namespace torvo {
namespace {

using index::RangeBound;
using index::SargableQuery;
using query::ScalarValue;
using testing::TestTable;

// ---- a table kept beside its reference rows ----

struct Row {
  // Doubles as the position of the row in Fixture::rows: refresh() uses the id it reads back as a
  // subscript. Ids must therefore run from 0 without gaps, in the order the rows are stored there.
  int64_t id = 0;
  std::optional<double> rt;
  std::optional<int32_t> level;
  // Two different kinds of nothing: an absent optional becomes a null list, while a present but
  // empty vector becomes a valid list of length zero.
  std::optional<std::vector<std::string>> tags;
  std::optional<int64_t> doc_a;  // the document {"a": doc_a}; absent: a null document
  // The fragment number is in the upper 32 bits and the offset within the fragment in the lower
  // 32. It is filled in by refresh(); until then it is 0, which is also a real address, and for a
  // deleted row it keeps whatever it last held. Read it only together with live.
  uint64_t addr = 0;
  bool live = true;
};

// The order of the fields is the order in which to_batch lists its arrays, so the two must change
// together. The doc field holds binary documents but has no extension metadata marking it as JSON,
// and the refusal test counts on the full-text kind turning it down for that.
arrow::SchemaRef table_schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("rt", DataType::float64(), true),
      arrow::Field("level", DataType::int32(), true),
      arrow::Field("tags", DataType::list(arrow::Field("item", DataType::utf8(), true)), true),
      arrow::Field("doc", DataType::large_binary(), true),
  });
}

// Turns reference rows into one batch of table_schema(), column by column. An empty vector is
// valid input and gives a batch of zero rows, which the empty-table test uses.
arrow::RecordBatch to_batch(const std::vector<Row>& rows) {
  std::vector<std::optional<int64_t>> ids;
  std::vector<std::optional<double>> rts;
  std::vector<std::optional<int32_t>> levels;
  // List offsets need one more entry than there are rows, hence the leading 0. Rows with tags {a,
  // b}, null and {c} give the offsets 0, 2, 2, 3 over the labels a, b, c.
  std::vector<int32_t> offsets = {0};
  std::vector<std::optional<std::string>> labels;
  std::vector<bool> tags_valid;
  std::vector<std::string> docs;
  std::vector<std::optional<std::string_view>> doc_views;
  docs.reserve(rows.size());
  for (const auto& r : rows) {
    ids.push_back(r.id);
    rts.push_back(r.rt);
    levels.push_back(r.level);
    tags_valid.push_back(r.tags.has_value());
    // A null list adds no labels, yet its end offset is still pushed below, so it gets a
    // zero-length range. Only tags_valid tells it apart from an empty list.
    if (r.tags) labels.insert(labels.end(), r.tags->begin(), r.tags->end());
    offsets.push_back(static_cast<int32_t>(labels.size()));
    if (r.doc_a) {
      auto bytes = jsonb::encode_json_text("{\"a\": " + std::to_string(*r.doc_a) + "}");
      EXPECT_TRUE(bytes.has_value());
      docs.emplace_back(bytes->begin(), bytes->end());
    } else {
      // The placeholder keeps docs in step with rows, so that docs[i] belongs to rows[i] in the
      // second loop. It never reaches the column as a value, because the view made for such a row
      // is null.
      docs.emplace_back();
    }
  }
  // The views point into the strings held by docs, so they are taken only once docs has stopped
  // growing. A reallocation in between could move the strings, and short ones carry their
  // characters inside the string object itself.
  for (size_t i = 0; i < rows.size(); ++i) {
    doc_views.push_back(rows[i].doc_a ? std::optional<std::string_view>(docs[i]) : std::nullopt);
  }
  std::vector<std::optional<std::string_view>> label_views(labels.begin(), labels.end());
  auto tags = arrow::ListArray::make(
      arrow::Field("item", arrow::DataType::utf8(), true), arrow::Buffer::from_vector(offsets),
      arrow::StringArray::from(label_views), arrow::NullBuffer::from_bools(tags_valid));
  EXPECT_TRUE(tags.has_value());
  return *arrow::RecordBatch::make(
      table_schema(),
      {arrow::Int64Array::from(ids), arrow::Float64Array::from(rts),
       arrow::Int32Array::from(levels), *tags, arrow::LargeBinaryArray::from(doc_views)});
}

// Makes n rows with the ids first_id to first_id + n - 1. Everything is drawn straight from the
// engine with the remainder operator, so a given seed yields the same rows on every platform.
// Adding, removing or reordering a draw changes all the data that follows, and with it which rows
// the query cases match.
std::vector<Row> random_rows(int64_t first_id, int64_t n, std::mt19937_64& rng) {
  const std::vector<std::string> words = {"ms1", "ms2", "centroid", "profile", "neg", "pos"};
  std::vector<Row> rows;
  for (int64_t i = 0; i < n; ++i) {
    Row r;
    r.id = first_id + i;
    // About one value in ten is left null; the others run from 0 to 199.5 in steps of 0.5. Halves
    // are exact in binary, so the query cases can compare with == on values such as 2.5 and 199.5.
    if (rng() % 10 != 0) r.rt = static_cast<double>(rng() % 400) / 2.0;
    if (rng() % 8 != 0) r.level = static_cast<int32_t>(rng() % 3) + 1;
    if (rng() % 9 != 0) {
      r.tags.emplace();
      // The count is drawn once, in the loop header, and is 0, 1 or 2. A list can thus be empty,
      // and it can hold the same word twice because the words are drawn independently.
      for (uint64_t k = rng() % 3; k > 0; --k) r.tags->push_back(words[rng() % words.size()]);
    }
    if (rng() % 7 != 0) r.doc_a = static_cast<int64_t>(rng() % 40);
    rows.push_back(std::move(r));
  }
  return rows;
}

// A table together with the rows it should contain. The rows vector keeps deleted rows too, marked
// as not live, so that positions go on matching ids. The dataset member is the version seen by the
// last refresh(); it does not follow later commits by itself.
struct Fixture {
  TestTable table = testing::memory_table("ix");
  std::vector<Row> rows;
  std::shared_ptr<Dataset> dataset;

  // Two appends (several fragments each), deletions in two fragments.
  static Fixture make() {
    Fixture fx;
    std::mt19937_64 rng(20);
    auto first = random_rows(0, 700, rng);
    auto second = random_rows(700, 500, rng);
    // The first append makes fragments 0 to 2 with 300, 300 and 100 rows, the second fragments 3
    // to 5 with 200, 200 and 100. Fragment numbers used elsewhere, as in the deletions below and
    // the fragment-subset test, depend on these sizes.
    EXPECT_TRUE(fx.table.append({to_batch(first)}, 300).has_value());
    EXPECT_TRUE(fx.table.append({to_batch(second)}, 200).has_value());
    fx.rows = first;
    fx.rows.insert(fx.rows.end(), second.begin(), second.end());
    // Offsets within the fragment, not ids, although in fragment 0 the two are equal; 299 is its
    // last row. In fragment 3 the offsets 1, 2 and 3 are the ids 701, 702 and 703. Seven rows go
    // in total, which leaves 1193 of 1200 live.
    EXPECT_TRUE(fx.table.delete_rows(0, {0, 5, 17, 299}).has_value());
    EXPECT_TRUE(fx.table.delete_rows(3, {1, 2, 3}).has_value());
    fx.refresh();
    return fx;
  }

  // Row addresses and liveness as the table reports them.
  void refresh() {
    dataset = *table.open();
    scan::ScanRequest req;
    req.columns = {"id"};
    req.with_row_address = true;
    auto all = scan::scan_all(dataset, req);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    // The scan returns live rows only, so a deleted row is recognised by its absence: every flag
    // is cleared first and set again for the rows that come back. Without the clearing, a row
    // deleted since the last call would stay live.
    for (auto& r : rows) r.live = false;
    // The casts depend on the column order of the scan: the requested id comes first and the row
    // address follows it.
    const auto& ids = static_cast<const arrow::Int64Array&>(*all->column(0));
    const auto& addrs = static_cast<const arrow::UInt64Array&>(*all->column(1));
    for (int64_t i = 0; i < all->num_rows(); ++i) {
      // The id is used unchecked as a subscript. A test that appends rows must therefore add them
      // to the rows vector before it calls refresh(), or this would index past the end.
      auto& r = rows[static_cast<size_t>(ids.value(i))];
      r.addr = addrs.value(i);
      r.live = true;
    }
  }
};

// Dereferences the result without a check, so it may only be given kinds that have a built-in
// plugin. Kinds such as kScalar yield an error instead, which is why the refusal cases for
// kFragmentReuse and kMemWal pass the B-tree's parameters.
std::shared_ptr<const IndexParams> builtin(IndexType type) {
  return std::make_shared<ScalarIndexParameters>(*ScalarIndexParameters::for_builtin(type));
}

// Neither the plugin name nor the JSON is checked here; an unknown name comes to light only when
// the index is built, which the refusal test makes use of.
std::shared_ptr<const IndexParams> plugin_params(std::string plugin, std::string json) {
  return std::make_shared<ScalarIndexParameters>(
      ScalarIndexParams{std::move(plugin), std::move(json)});
}

// Runs one build and commit through CreateIndexBuilder for a single column. Two defaults matter to
// callers: replace is true here, whereas the builder's own default is false, and without a name
// the index is called after the column, as in "rt_idx".
Result<table::IndexMetadata> create(std::shared_ptr<Dataset>& ds, const std::string& column,
                                    IndexType type, std::shared_ptr<const IndexParams> params,
                                    std::optional<std::string> name = std::nullopt,
                                    bool replace = true) {
  CreateIndexBuilder builder(ds, {column}, type, std::move(params));
  builder.name = std::move(name);
  builder.replace = replace;
  auto entry = builder.execute();
  // On success this moves the caller's dataset to the committed version, so that several calls can
  // be chained on one variable. After a refusal the builder still holds the version it was given,
  // and ds stays where it was.
  ds = builder.dataset;
  return entry;
}

// The committed index, opened straight from its directory through its plugin.
index::ScalarIndexRef open_index(const Dataset& ds, const table::IndexMetadata& entry) {
  const index::IndexDetails details{entry.index_details->type_url(), entry.index_details->value()};
  // The plugin is looked up by the details URL stored in the entry and not by the IndexType that
  // was asked for. The committed metadata alone must therefore be enough to open the index again.
  auto plugin = index::IndexPluginRegistry::global()->get_by_details_url(details);
  EXPECT_TRUE(plugin.has_value());
  // The directory is derived from the entry's UUID, so the files read are those of this very
  // build, even when an earlier index of the same name has left its own directory behind.
  auto store = index::TorvoIndexStore::make(
      ds.store(), dsindex::index_dir(ds, table::uuid_to_string(entry.uuid)).as_str(),
      TorvoCache::disabled());
  EXPECT_TRUE(store.has_value());
  auto opened = (*plugin)->load_index(*store, details, TorvoCache::disabled());
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  // A failed load is recorded above and returned as null, so callers assert on the pointer before
  // they use it.
  return opened ? *opened : nullptr;
}

// One question asked in two ways: query goes to the index and keep to each live reference row.
// Both must treat nulls alike, meaning that a null value satisfies nothing but the "is null"
// cases.
struct QueryCase {
  std::string label;
  index::ScalarQueryRef query;
  std::function<bool(const Row&)> keep;
};

// Exact kinds answer exactly the live rows the predicate keeps; inexact ones at least those and
// never a deleted row.
void check_against_brute_force(index::ScalarIndex& index, const std::vector<Row>& rows,
                               const std::vector<QueryCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto found = index.search(*c.query, nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    // Whether an answer is exact is read from each search result and not assumed from the index
    // kind. An exact answer has to match row by row, while for an inexact one extra live rows are
    // accepted and only a missing row is an error.
    const bool exact = found->kind == index::SearchResult::Kind::kExact;
    uint64_t expected = 0, selected_live = 0;
    for (const auto& r : rows) {
      const bool selected = found->rows.selected.contains(r.addr);
      if (!r.live) continue;
      const bool want = c.keep(r);
      // A bool adds 0 or 1, so after the loop expected is the number of live rows that the
      // predicate keeps and selected_live the number of live rows that the index chose.
      expected += want;
      selected_live += selected;
      if (exact) {
        ASSERT_EQ(selected, want) << "row " << r.id;
      } else if (want) {
        ASSERT_TRUE(selected) << "row " << r.id;
      }
    }
    // Guards against a case that passes because nothing matches it. Every query case must keep at
    // least one live row of the generated data, so a new seed or a narrower range can fail here
    // although the index is right.
    EXPECT_GT(expected, 0u);
    if (exact) {
      // Nothing outside the live rows either.
      auto len = found->rows.selected.len();
      // The selection must have a countable length for the comparison below. If three live rows
      // were rightly selected along with the address of a deleted one, the length would be 4
      // against a selected_live of 3, which the row loop alone would not notice since it skips
      // deleted rows.
      ASSERT_TRUE(len.has_value());
      EXPECT_EQ(*len, selected_live);
    }
  }
}

// Comparing an optional with == is already false when it is empty, but an empty optional orders
// below every value, so a plain r.rt < 60 would keep nulls. The range predicates therefore test
// for a value first.
std::vector<QueryCase> rt_cases() {
  auto f64 = [](double v) { return ScalarValue::float64(v); };
  return {
      {"rt = 50", SargableQuery::equals(f64(50.0)), [](const Row& r) { return r.rt == 50.0; }},
      {"10 <= rt < 60",
       SargableQuery::range(RangeBound::included(f64(10)), RangeBound::excluded(f64(60))),
       [](const Row& r) { return r.rt && *r.rt >= 10 && *r.rt < 60; }},
      {"rt > 150", SargableQuery::range(RangeBound::excluded(f64(150)), RangeBound::unbounded()),
       [](const Row& r) { return r.rt && *r.rt > 150; }},
      {"rt in (1, 2.5, 199.5)", SargableQuery::is_in({f64(1), f64(2.5), f64(199.5)}),
       [](const Row& r) { return r.rt == 1.0 || r.rt == 2.5 || r.rt == 199.5; }},
      {"rt is null", SargableQuery::is_null(), [](const Row& r) { return !r.rt; }},
  };
}

// The scalars are built as Int32 to agree with the type of the level column. Levels are only 1, 2
// or 3, so "level >= 2" and "level in (1, 3)" each keep two of the three values and leave one out.
std::vector<QueryCase> level_cases() {
  auto i32 = [](int32_t v) {
    return ScalarValue::from<arrow::Int32Type>(v, arrow::DataType::int32());
  };
  return {
      {"level = 2", SargableQuery::equals(i32(2)), [](const Row& r) { return r.level == 2; }},
      {"level in (1, 3)", SargableQuery::is_in({i32(1), i32(3)}),
       [](const Row& r) { return r.level == 1 || r.level == 3; }},
      {"level >= 2", SargableQuery::range(RangeBound::included(i32(2)), RangeBound::unbounded()),
       [](const Row& r) { return r.level && *r.level >= 2; }},
      {"level is null", SargableQuery::is_null(), [](const Row& r) { return !r.level; }},
  };
}

// Everything needed to build one kind of index and judge it. The column must be of a type that the
// kind accepts, and the parameters must belong to that kind.
struct KindCase {
  std::string column;
  IndexType type;
  std::shared_ptr<const IndexParams> params;
  // The type URL the committed entry must carry in its details, including the leading slash.
  std::string details_url;
  // Left empty for the full-text kind, whose index is judged by a text search in
  // expect_whole_index_or_refusal instead.
  std::vector<QueryCase> queries;
};

// Every scalar kind over a column of the fixture, with queries it answers.
std::vector<KindCase> scalar_kinds() {
  using BloomQ = index::BloomFilterQuery;
  auto f64 = [](double v) { return ScalarValue::float64(v); };
  auto utf8 = [](std::string v) { return ScalarValue::utf8(std::move(v)); };
  auto i64 = [](int64_t v) { return ScalarValue::int64(v); };
  // The B-tree on rt has to stay the first element, because the rewrite test picks it with
  // front(). Three kinds share the rt column, which is why names are built from both column and
  // kind.
  return {
      {"rt", IndexType::kBTree, builtin(IndexType::kBTree), "/torvo.table.BTreeIndexDetails",
       rt_cases()},
      {"level", IndexType::kBitmap, builtin(IndexType::kBitmap), "/torvo.table.BitmapIndexDetails",
       level_cases()},
      {"rt", IndexType::kZoneMap, builtin(IndexType::kZoneMap), "/torvo.table.ZoneMapIndexDetails",
       rt_cases()},
      {"rt",
       IndexType::kBloomFilter,
       builtin(IndexType::kBloomFilter),
       "/torvo.index.pb.BloomFilterIndexDetails",
       {{"rt = 50", std::make_shared<BloomQ>(BloomQ::Equals{f64(50)}),
         [](const Row& r) { return r.rt == 50.0; }},
        {"rt in (1, 2.5)", std::make_shared<BloomQ>(BloomQ::IsIn{{f64(1), f64(2.5)}}),
         [](const Row& r) { return r.rt == 1.0 || r.rt == 2.5; }},
        {"rt is null", std::make_shared<BloomQ>(BloomQ::IsNull{}),
         [](const Row& r) { return !r.rt; }}}},
      {"tags",
       IndexType::kLabelList,
       builtin(IndexType::kLabelList),
       "/torvo.table.LabelListIndexDetails",
       {{"has any (neg, ms2)",
         std::make_shared<index::LabelListQuery>(index::LabelListQuery::Kind::kHasAnyLabel,
                                                 std::vector{utf8("neg"), utf8("ms2")}),
         [](const Row& r) {
           return r.tags && std::any_of(r.tags->begin(), r.tags->end(),
                                        [](const auto& t) { return t == "neg" || t == "ms2"; });
         }},
        {"has all (ms1, pos)",
         std::make_shared<index::LabelListQuery>(index::LabelListQuery::Kind::kHasAllLabels,
                                                 std::vector{utf8("ms1"), utf8("pos")}),
         [](const Row& r) {
           if (!r.tags) return false;
           // A set makes the test independent of order and of repeated words: {"pos", "ms1"}
           // passes, whereas {"ms1", "ms1"} does not.
           std::set<std::string> have(r.tags->begin(), r.tags->end());
           return have.contains("ms1") && have.contains("pos");
         }}}},
      {"doc",
       IndexType::kScalar,
       plugin_params("json", R"({"target_index_type": "btree", "path": "$.a"})"),
       "/torvo.index.pb.JsonIndexDetails",
       {{"doc.a = 7", std::make_shared<index::JsonQuery>(SargableQuery::equals(i64(7)), "$.a"),
         [](const Row& r) { return r.doc_a == 7; }},
        {"doc.a < 5",
         std::make_shared<index::JsonQuery>(
             SargableQuery::range(RangeBound::unbounded(), RangeBound::excluded(i64(5))), "$.a"),
         [](const Row& r) { return r.doc_a && *r.doc_a < 5; }}}},
  };
}

// Gives names such as "rt_BTree" and "rt_ZoneMap". Because create() replaces entries of the same
// name by default, the default name "rt_idx" would be contested by the three indexes on rt, and
// fewer entries would remain than kinds were built.
std::string kind_name(const KindCase& k) {
  return k.column + "_" + std::string(index_type_debug_name(k.type));
}

// All kinds are built one after another on the same table, so each build starts from a version
// that already carries the indexes before it. An entry lost by a later commit shows up in the
// final count.
TEST(CreateIndexTest, EveryScalarKindAnswersLikeABruteForceFilter) {
  auto fx = Fixture::make();
  auto ds = fx.dataset;
  const uint64_t version = ds->version();
  const auto kinds = scalar_kinds();
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string(index_type_debug_name(k.type)) + " on " + k.column);
    const std::string name = kind_name(k);
    auto entry = create(ds, k.column, k.type, k.params, name);
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    // The entry records the version the build read, and the commit creates the next one: an index
    // built from version 7 is published in version 8.
    EXPECT_EQ(ds->version(), entry->dataset_version + 1);
    EXPECT_EQ(entry->name, name);
    // An entry names its column by field id and not by text, so the expected id is resolved from
    // the schema of the committed version.
    EXPECT_EQ(entry->fields,
              std::vector<int32_t>{resolve_field_path(ds->manifest().schema.fields, k.column)->id});
    // Coverage is counted in whole fragments; those with deleted rows are included like the
    // others.
    EXPECT_EQ(*entry->fragment_bitmap, ds->fragment_bitmap());
    EXPECT_EQ(entry->index_details->type_url(), k.details_url);
    ASSERT_TRUE(entry->files.has_value());
    EXPECT_FALSE(entry->files->empty());
    auto opened = open_index(*ds, *entry);
    ASSERT_NE(opened, nullptr);
    check_against_brute_force(*opened, fx.rows, k.queries);
  }
  // Exactly one version per index: the six kinds move the table from version v to v + 6. An
  // additional commit inside a build would fail here.
  EXPECT_EQ(ds->version(), version + kinds.size());
  EXPECT_EQ((*commit::load_indices(*ds))->size(), kinds.size());
}

// Arms a cleanup that takes unverified files to run right after the next index file is stored
// (a file no version names yet); with `that_file_only`, the file alone is removed, as such a
// cleanup would (the other new files of the write stay). Answers whether it ran and succeeded.
std::function<bool()> prune_after_next_index_file(Fixture& fx, bool that_file_only = false) {
  // Shared between the hook, which runs later inside the write, and the returned function, so it
  // outlives this call. An empty optional means that the hook has not stored a result yet. The
  // fixture is captured by reference and must outlive the hook.
  auto pruned = std::make_shared<std::optional<Result<void>>>();
  auto ran = testing::after_next_index_file(
      fx.table, [&fx, pruned, that_file_only](const io::ObjectPath& file) {
        *pruned = that_file_only ? fx.table.store->delete_object(file)
                                 : testing::prune_unverified(fx.table);
      });
  // All three conditions are needed: the hook fired, it stored a result, and that result is a
  // success. Without the middle test an empty optional could be dereferenced.
  return [ran, pruned] { return ran() && pruned->has_value() && (*pruned)->has_value(); };
}

// What a write of the index `name` that ran beside such a cleanup left: either it committed
// and the newest version's entry lists every file it needs, all there, and answers like a
// brute force; or it was refused (at the commit, to be written again, or failing to read back a
// file of its own) and the newest version holds no entry of it, nor any other rows.
void expect_whole_index_or_refusal(const Fixture& fx, const std::string& name,
                                   const Result<void>& written, const KindCase& k) {
  // Opens the table anew instead of using the writer's dataset, so that what is judged is what any
  // later reader would find.
  auto latest = *fx.table.open();
  const auto indices = *commit::load_indices(*latest);
  const auto named = std::find_if(indices->begin(), indices->end(),
                                  [&](const auto& e) { return e.name == name; });
  // Checked whether or not the write went through, since neither outcome may change the rows. It
  // counts the live flags, so after a write to the rows the caller must have refreshed the
  // fixture.
  EXPECT_EQ(testing::ids_of(*latest).size(),
            static_cast<size_t>(std::count_if(fx.rows.begin(), fx.rows.end(),
                                              [](const Row& r) { return r.live; })));
  if (!written) {
    // Only two kinds of refusal are accepted. An I/O error counts only if its text says "not
    // found", which is how reading back a removed file appears; any other I/O error fails the
    // test.
    const auto kind = written.error().kind();
    EXPECT_TRUE(kind == TorvoErrorKind::kRetryableCommitConflict ||
                (kind == TorvoErrorKind::kIO &&
                 written.error().to_string().find("not found") != std::string::npos))
        << written.error().to_string();
    return;
  }
  ASSERT_NE(named, indices->end());
  ASSERT_TRUE(named->files.has_value());
  EXPECT_FALSE(named->files->empty());
  const auto dir = dsindex::index_dir(*latest, table::uuid_to_string(named->uuid));
  for (const auto& f : *named->files) {
    // An error while asking whether the file exists is treated the same as a missing file.
    EXPECT_TRUE(latest->store()->exists(dir.child(f.path)).value_or(false)) << f.path;
  }
  auto opened = open_index(*latest, *named);
  ASSERT_NE(opened, nullptr);
  // The full-text index does not take the scalar query cases, so one word is searched for instead
  // and compared with the live rows that have the tag "neg". Both sides are sets, which leaves the
  // ranking order out of the comparison.
  if (auto* inverted = dynamic_cast<index::InvertedIndex*>(opened.get())) {
    auto hits = inverted->bm25_search("neg", {}, index::Operator::kOr);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    std::set<uint64_t> want;
    for (const auto& r : fx.rows) {
      if (r.live && r.tags && std::ranges::find(*r.tags, "neg") != r.tags->end()) {
        want.insert(r.addr);
      }
    }
    EXPECT_EQ(std::set<uint64_t>(hits->row_ids.begin(), hits->row_ids.end()), want);
  } else {
    check_against_brute_force(*opened, fx.rows, k.queries);
  }
}

// Drops the entry and keeps only success or the error, so that index creation and the rewrites,
// which return no entry, can be judged by the same function.
Result<void> status_of(const Result<table::IndexMetadata>& r) {
  if (r) return {};
  return fail(r.error());
}

// A cleanup that takes unverified files run in the middle of a build, for every scalar kind and
// the full-text index. An entry made from a listing after the build would list only what the
// cleanup left, and the commit would then check too little and name an index short of files.
TEST(CreateIndexTest, ACleanupOfUnverifiedFilesMidBuildLeavesAWholeIndexOrARefusal) {
  auto kinds = scalar_kinds();
  auto fts = std::make_shared<InvertedIndexParameters>();
  fts->params_json = R"({"stem": false})";
  kinds.push_back({"tags", IndexType::kInverted, fts, "/torvo.table.InvertedIndexDetails", {}});
  for (const auto& k : kinds) {
    const std::string name = kind_name(k);
    SCOPED_TRACE(name);
    // A fresh fixture for each kind, because the cleanup removes files from the table's store and
    // the hook is tied to this one table. The hook is armed after the fixture's own writes and
    // before the build it is meant to interrupt.
    auto fx = Fixture::make();
    auto pruned = prune_after_next_index_file(fx);
    auto ds = fx.dataset;
    auto entry = create(ds, k.column, k.type, k.params, name);
    // Without this check a build that never set off the cleanup would pass as a whole index, and
    // the race would not have been tested at all.
    ASSERT_TRUE(pruned());
    expect_whole_index_or_refusal(fx, name, status_of(entry), k);
  }
}

// The same beside the writes that rewrite an index into a new directory: an update of the index
// with rows appended since, and the remap of a compaction that moves its rows.
TEST(CreateIndexTest, ACleanupOfUnverifiedFilesMidRewriteLeavesAWholeIndexOrARefusal) {
  const auto kinds = scalar_kinds();
  const KindCase& btree = kinds.front();
  const std::string name = kind_name(btree);
  // A cleanup also takes a compaction's new data files, which its commit checks: the remap's
  // own files are tried alone too.
  for (const auto& [what, rewrite] : testing::index_rewrites()) {
   for (const bool that_file_only : {false, true}) {
    SCOPED_TRACE(what + (that_file_only ? ", the index file alone removed" : ""));
    auto fx = Fixture::make();
    auto ds = fx.dataset;
    ASSERT_TRUE(create(ds, btree.column, btree.type, btree.params, name).has_value());
    // Only the index update needs new rows, since otherwise it would have nothing to take in. The
    // new ids go on from the current number of rows, 1200 to 1239 here, as refresh() requires.
    if (what == "optimize") {
      // Rows the index lacks, that the update takes in.
      std::mt19937_64 rng(4);
      auto more = random_rows(static_cast<int64_t>(fx.rows.size()), 40, rng);
      ASSERT_TRUE(testing::append_table(ds, {to_batch(more)}, 300).has_value());
      fx.rows.insert(fx.rows.end(), more.begin(), more.end());
    }
    // Picks up the appended rows, or the version with the new index when nothing was appended, and
    // gives every new row its address. The rewrite below then starts from the newest version.
    fx.refresh();
    ds = fx.dataset;
    // Armed only now, because the hook fires on the next index file stored. Set before the first
    // create(), it would hit the files of the original index and not those of the rewrite.
    auto pruned = prune_after_next_index_file(fx, that_file_only);
    auto written = rewrite(ds);
    ASSERT_TRUE(pruned());
    // A compaction gives rows new addresses, and the check compares by address. With the old ones,
    // a correctly remapped index would look wrong.
    fx.refresh();
    expect_whole_index_or_refusal(fx, name, written, btree);
   }
  }
}

TEST(CreateIndexTest, ReplacingKeepsOneEntryOfTheNameAndCoversNewRows) {
  auto fx = Fixture::make();
  auto ds = fx.dataset;
  auto first = create(ds, "rt", IndexType::kBTree, builtin(IndexType::kBTree));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->name, "rt_idx");

  // Without replace the name is refused; the table does not move.
  const uint64_t before = ds->version();
  // The same column and kind as before, so the name is the only thing in the way. The same call
  // with replace set succeeds further down.
  auto refused = create(ds, "rt", IndexType::kBTree, builtin(IndexType::kBTree), std::nullopt,
                        /*replace=*/false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Index name 'rt_idx' already exists, please specify a different name or use "
            "replace=True");
  EXPECT_EQ(ds->version(), before);

  std::mt19937_64 rng(7);
  auto more = random_rows(static_cast<int64_t>(fx.rows.size()), 250, rng);
  ASSERT_TRUE(fx.table.append({to_batch(more)}, 100).has_value());
  fx.rows.insert(fx.rows.end(), more.begin(), more.end());
  // The order matters: the rows were appended to the table and to the vector first, then the
  // refresh assigns their addresses. The 250 rows at 100 per file add three fragments, which the
  // first index does not cover.
  fx.refresh();
  ds = fx.dataset;
  auto second = create(ds, "rt", IndexType::kBTree, builtin(IndexType::kBTree));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // A replacement is a new build with its own UUID and directory. Checking that the single
  // remaining entry carries the second UUID shows that the old entry went and not the new one.
  EXPECT_NE(second->uuid, first->uuid);
  auto indices = *commit::load_indices(*ds);
  ASSERT_EQ(indices->size(), 1u);
  EXPECT_EQ(indices->front().uuid, second->uuid);
  EXPECT_EQ(*second->fragment_bitmap, ds->fragment_bitmap());
  auto opened = open_index(*ds, *second);
  ASSERT_NE(opened, nullptr);
  check_against_brute_force(*opened, fx.rows, rt_cases());
}

TEST(CreateIndexTest, RefusalsCarryTheirMessages) {
  auto fx = Fixture::make();
  auto ds = fx.dataset;
  // Occupies the name "shared" with an index on rt. The case below asks for that name on level,
  // and although replace is set it is refused: replacing works only for an index on the same
  // fields.
  ASSERT_TRUE(
      create(ds, "rt", IndexType::kBTree, builtin(IndexType::kBTree), "shared").has_value());
  const uint64_t version = ds->version();
  struct Case {
    std::vector<std::string> columns;
    IndexType type;
    std::shared_ptr<const IndexParams> params;
    std::optional<std::string> name;
    std::optional<std::string> uuid;
    // Looked for as a substring of the error text, so an entry may give just the stable beginning,
    // as the UUID and LabelList cases do.
    std::string message;
  };
  // The cases also fix the order of checks. The IVF_PQ request names a plain double column, yet it
  // is refused for its empty stage list, so that list is looked at before the column type. The
  // kScalar request appears in its message as "BTree", which is the display name of that kind.
  const std::vector<Case> cases = {
      {{},
       IndexType::kBTree,
       builtin(IndexType::kBTree),
       {},
       {},
       "Only support building index on 1 column at the moment"},
      {{"rt", "level"},
       IndexType::kBTree,
       builtin(IndexType::kBTree),
       {},
       {},
       "Only support building index on 1 column at the moment"},
      {{"nope"},
       IndexType::kBTree,
       builtin(IndexType::kBTree),
       {},
       {},
       "CreateIndex: column 'nope' does not exist"},
      {{"level"},
       IndexType::kBTree,
       builtin(IndexType::kBTree),
       "shared",
       {},
       "Index name 'shared' already exists with different fields, please specify a different "
       "name"},
      {{"level"},
       IndexType::kBTree,
       builtin(IndexType::kBTree),
       {},
       "not-a-uuid",
       "Invalid UUID string provided: "},
      {{"tags"},
       IndexType::kBTree,
       builtin(IndexType::kBTree),
       {},
       {},
       "A btree index can only be created on a non-nested field."},
      {{"rt"},
       IndexType::kLabelList,
       builtin(IndexType::kLabelList),
       {},
       {},
       "LabelList index can only be created on List or LargeList type columns. Column has type"},
      {{"rt"},
       IndexType::kFragmentReuse,
       builtin(IndexType::kBTree),
       {},
       {},
       "Fragment reuse index can only be created through compaction"},
      {{"rt"},
       IndexType::kMemWal,
       builtin(IndexType::kBTree),
       {},
       {},
       "Index type MemWal with name __torvo_scalar_index is not supported"},
      {{"rt"},
       IndexType::kScalar,
       std::make_shared<VectorIndexParameters>(),
       {},
       {},
       "Index type BTree with name __torvo_vector_index is not supported"},
      {{"rt"},
       IndexType::kIvfPq,
       std::make_shared<VectorIndexParameters>(),
       {},
       {},
       "Build Vector Index: must have at least 1 stage"},
      {{"rt"},
       IndexType::kInverted,
       std::make_shared<InvertedIndexParameters>(),
       {},
       {},
       "A inverted index can only be created on a Utf8 or LargeUtf8 field/list or LargeBinary "
       "field. Column has type Float64"},
      {{"doc"},
       IndexType::kInverted,
       std::make_shared<InvertedIndexParameters>(),
       {},
       {},
       "field doc is not json"},
      {{"rt"},
       IndexType::kScalar,
       plugin_params("nothing", "{}"),
       {},
       {},
       "No scalar index plugin found for name nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    CreateIndexBuilder builder(ds, c.columns, c.type, c.params);
    builder.name = c.name;
    builder.index_uuid = c.uuid;
    builder.replace = true;
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos)
        << result.error().to_string();
    // No case may commit, which is also what lets all of them share one dataset: each starts from
    // the same version, with "shared" as the only index.
    EXPECT_EQ(builder.dataset->version(), version);
  }
}

TEST(CreateIndexTest, NamesColumnsAndIdentifiers) {
  auto fx = Fixture::make();
  auto ds = fx.dataset;
  // An index of the default name on another column moves the default on.
  ASSERT_TRUE(
      create(ds, "level", IndexType::kBitmap, builtin(IndexType::kBitmap), "rt_idx").has_value());
  // The reference matches the field ignoring case; the field's own name is used.
  CreateIndexBuilder builder(ds, {"RT"}, IndexType::kBTree, builtin(IndexType::kBTree));
  // Given in upper case and expected back in lower case, both in the entry and in the directory
  // name, so one UUID always leads to one directory.
  builder.index_uuid = "0123ABCD-0000-4000-8000-00000000000F";
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(entry->name, "rt_idx_2");
  EXPECT_EQ(table::uuid_to_string(entry->uuid), "0123abcd-0000-4000-8000-00000000000f");
  auto files = testing::list_objects(*builder.dataset->store());
  const std::string dir = builder.dataset->base()
                              .child("_indices")
                              .child("0123abcd-0000-4000-8000-00000000000f")
                              .as_str();
  // The trailing slash makes sure that a file inside this directory is found, and not merely a
  // path that starts with the same characters.
  EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                          [&](const auto& f) { return f.starts_with(dir + "/"); }));
}

TEST(CreateIndexTest, EmptyTableAndUntrainedIndexesCoverNoFragment) {
  TestTable table = testing::memory_table("empty");
  // A batch without rows still carries the schema, so the table gets its columns and indexes can
  // be created on them.
  ASSERT_TRUE(table.append({to_batch({})}).has_value());
  auto ds = *table.open();
  for (IndexType type : {IndexType::kBTree, IndexType::kBitmap}) {
    auto entry = create(ds, type == IndexType::kBTree ? "rt" : "level", type, builtin(type));
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_TRUE(entry->fragment_bitmap->isEmpty());
    auto opened = open_index(*ds, *entry);
    ASSERT_NE(opened, nullptr);
    auto found = opened->search(*SargableQuery::is_null(), nullptr);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    // A missing length is not equal to 0 either, so this also fails for a selection that cannot be
    // counted.
    EXPECT_EQ(found->rows.selected.len(), 0u);
  }

  auto fx = Fixture::make();
  CreateIndexBuilder builder(fx.dataset, {"rt"}, IndexType::kBTree, builtin(IndexType::kBTree));
  // The table has 1193 live rows here, but an untrained index reads none of them. Its empty bitmap
  // records that no fragment is covered.
  builder.train = false;
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_TRUE(entry->fragment_bitmap->isEmpty());
}

TEST(CreateIndexTest, FragmentSubsetIsRecordedAndTrainedAlone) {
  auto fx = Fixture::make();
  CreateIndexBuilder builder(fx.dataset, {"level"}, IndexType::kBitmap,
                             builtin(IndexType::kBitmap));
  // These are the two fragments with deleted rows, so the subset is tested together with
  // deletions.
  builder.fragments = std::vector<uint32_t>{0, 3};
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(entry->fragment_bitmap->cardinality(), 2u);
  EXPECT_TRUE(entry->fragment_bitmap->contains(0));
  EXPECT_TRUE(entry->fragment_bitmap->contains(3));
  auto opened = open_index(*builder.dataset, *entry);
  ASSERT_NE(opened, nullptr);
  // The upper half of an address is the fragment: (3 << 32) | 7 is offset 7 of fragment 3 and
  // gives 3 after the shift.
  auto in_subset = [](const Row& r) { return (r.addr >> 32) == 0 || (r.addr >> 32) == 3; };
  std::vector<QueryCase> cases;
  for (auto c : level_cases()) {
    // The original predicate is copied out before c.keep is replaced, as the new one calls it.
    // Rows outside the subset are then unwanted, so an exact answer that contains one of them
    // fails the comparison.
    auto keep = c.keep;
    c.keep = [keep, in_subset](const Row& r) { return in_subset(r) && keep(r); };
    cases.push_back(std::move(c));
  }
  check_against_brute_force(*opened, fx.rows, cases);
}

// A scalar index request of the full-text kind: the reporter hears of the data load and of the
// stages the kind's own training reports.
TEST(CreateIndexTest, ScalarRequestOfTheInvertedKindReportsItsTrainingStages) {
  // Notes only where stages start and end. How often stage_progress is called says nothing about
  // which stages ran, so it is accepted and ignored.
  struct StageLog final : IndexBuildProgress {
    Result<void> stage_start(std::string_view stage, std::optional<uint64_t>,
                             std::string_view unit) override {
      events.push_back("start " + std::string(stage) + " " + std::string(unit));
      return {};
    }
    Result<void> stage_progress(std::string_view, uint64_t) override { return {}; }
    Result<void> stage_complete(std::string_view stage) override {
      events.push_back("end " + std::string(stage));
      return {};
    }
    std::vector<std::string> events;
  };
  auto fx = Fixture::make();
  auto log = std::make_shared<StageLog>();
  // The plugin name "inverted" leads to the full-text kind although the request is of type kScalar
  // with scalar parameters. No JSON is given, so the plugin works with its defaults.
  CreateIndexBuilder builder(
      fx.dataset, {"tags"}, IndexType::kScalar,
      std::make_shared<ScalarIndexParameters>(ScalarIndexParams{"inverted", std::nullopt}));
  builder.progress = log;
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  const auto seen = [&](const std::string& event) {
    // Looks for each event anywhere in the log. Neither the order nor the absence of other stages
    // is checked, so a new stage in the build does not break this test.
    return std::find(log->events.begin(), log->events.end(), event) != log->events.end();
  };
  EXPECT_TRUE(seen("start load_data rows"));
  EXPECT_TRUE(seen("end load_data"));
  EXPECT_TRUE(seen("start tokenize_docs rows"));
  EXPECT_TRUE(seen("end write_metadata"));
}

// Scalar and full-text builds whose reporter throws at any one of its calls fail with an
// Index error and commit nothing; the table then takes the same index.
TEST(CreateIndexTest, AThrowingProgressReporterFailsTheBuildAndCommitsNothing) {
  auto fx = Fixture::make();
  struct Case {
    std::string column;
    IndexType type;
    std::shared_ptr<const IndexParams> params;
  };
  const Case cases[] = {
      {"rt", IndexType::kBTree, builtin(IndexType::kBTree)},
      {"level", IndexType::kBitmap, builtin(IndexType::kBitmap)},
      {"tags", IndexType::kScalar,
       std::make_shared<ScalarIndexParameters>(ScalarIndexParams{"inverted", std::nullopt})},
  };
  for (const auto& c : cases) {
    // The first run does not throw and only records the calls a build makes. The loop below then
    // repeats the build once per recorded call, failing at that one, so the sequence of calls has
    // to be the same from run to run.
    auto counting = std::make_shared<testing::ThrowingProgress>();
    {
      CreateIndexBuilder builder(fx.dataset, {c.column}, c.type, c.params);
      builder.progress = counting;
      // Built without a commit, so this trial run adds no entry and leaves the version as it was
      // for the comparisons below.
      ASSERT_TRUE(builder.execute_uncommitted().has_value());
    }
    const auto calls = counting->calls();
    // Even and odd calls throw different kinds of exception, so at least two calls are needed for
    // both to occur.
    ASSERT_GE(calls.size(), 2u);
    const size_t indices = (*commit::load_indices(*fx.dataset))->size();
    for (size_t at = 0; at < calls.size(); ++at) {
      SCOPED_TRACE(c.column + ", call " + std::to_string(at) + ": " + calls[at]);
      CreateIndexBuilder builder(fx.dataset, {c.column}, c.type, c.params);
      // Call 0, 2, 4 and so on throw something that carries no message, which is reported as
      // "unknown exception"; the odd ones throw an exception whose text "reporter gone" has to
      // reach the error.
      builder.progress = std::make_shared<testing::ThrowingProgress>(at, /*plain=*/at % 2 == 0);
      auto entry = builder.execute();
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().kind(), TorvoErrorKind::kIndex);
      EXPECT_EQ(entry.error().message(),
                std::string("The index build progress reporter threw an exception: ") +
                    (at % 2 == 0 ? "unknown exception" : "reporter gone"));
      // Reads the table again from its store, because a commit made in spite of the error would
      // not show in the dataset held here.
      auto reopened = *fx.table.open();
      EXPECT_EQ(reopened->version(), fx.dataset->version());
      EXPECT_EQ((*commit::load_indices(*reopened))->size(), indices);
    }
    CreateIndexBuilder builder(fx.dataset, {c.column}, c.type, c.params);
    builder.name = c.column + "_idx";
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    // Moves the fixture to the version just committed. The next column compares reopened versions
    // with fx.dataset, and without this it would be one version behind and fail at its first call.
    fx.refresh();
  }
}

TEST(CreateIndexTest, PreprocessedRowsTrainOnlyABTree) {
  auto fx = Fixture::make();
  // Makes a new stream for each builder, because reading a stream uses it up. The value column
  // comes first and the row id second: 7.0 belongs to row 5 and 3.0 to row 9.
  auto training = [] {
    auto schema = arrow::Schema::make({arrow::Field("value", arrow::DataType::float64(), true),
                                       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
    auto batch = *arrow::RecordBatch::make(
        schema, {arrow::Float64Array::from({7.0, 3.0}), arrow::UInt64Array::from({5u, 9u})});
    return query::exec::MemoryStream::make(schema, {batch});
  };
  CreateIndexBuilder bitmap(fx.dataset, {"level"}, IndexType::kBitmap, builtin(IndexType::kBitmap));
  bitmap.preprocessed_data = training();
  auto refused = bitmap.execute();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "Preprocessed data stream can only be provided for B-Tree index type at the "
                "moment."),
            std::string::npos);

  CreateIndexBuilder btree(fx.dataset, {"rt"}, IndexType::kBTree, builtin(IndexType::kBTree));
  btree.preprocessed_data = training();
  auto entry = btree.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  // The index holds the given rows, not the table's.
  auto opened = open_index(*btree.dataset, *entry);
  ASSERT_NE(opened, nullptr);
  auto all = opened->search(*SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()),
                            nullptr);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  // The table holds 1193 live rows, so a count of 2 can only come from the stream. Row 5 is among
  // the rows the fixture deleted and is counted all the same: supplied rows are indexed as given,
  // without a look at the table.
  EXPECT_EQ(all->rows.selected.len(), 2u);
  EXPECT_TRUE(all->rows.selected.contains(9));
}

TEST(IndexTypeTest, NamesVersionsAndStageKinds) {
  EXPECT_EQ(index_type_debug_name(IndexType::kScalar), "Scalar");
  EXPECT_EQ(index_type_display(IndexType::kScalar), "BTree");
  EXPECT_EQ(index_type_debug_name(IndexType::kVector), "Vector");
  EXPECT_EQ(index_type_display(IndexType::kVector), "IVF_PQ");
  EXPECT_EQ(index_type_display(IndexType::kIvfHnswFlat), "IVF_HNSW_FLAT");
  EXPECT_EQ(index_type_display(IndexType::kZoneMap), "ZoneMap");
  EXPECT_EQ(index_type_version(IndexType::kRTree), 0);
  EXPECT_EQ(index_type_version(IndexType::kIvfHnswFlat), 1);
  EXPECT_EQ(index_type_version(IndexType::kIvfRq), 2);
  EXPECT_EQ(builtin_scalar_plugin(IndexType::kScalar).error().message(), "Invalid index type");

  using S = BuildStageKind;
  // The stage list must match a known sequence as a whole, starting with IVF. A lone PQ stage, a
  // doubled IVF or one stage too many, such as IVF, HNSW, PQ, SQ, describes no particular kind and
  // falls back to kVector.
  const std::vector<std::pair<std::vector<S>, IndexType>> cases = {
      {{}, IndexType::kVector},
      {{S::kIvf}, IndexType::kIvfFlat},
      {{S::kPQ}, IndexType::kVector},
      {{S::kIvf, S::kHnsw}, IndexType::kIvfHnswFlat},
      {{S::kIvf, S::kPQ}, IndexType::kIvfPq},
      {{S::kIvf, S::kSQ}, IndexType::kIvfSq},
      {{S::kIvf, S::kRQ}, IndexType::kIvfRq},
      {{S::kIvf, S::kIvf}, IndexType::kVector},
      {{S::kIvf, S::kHnsw, S::kPQ}, IndexType::kIvfHnswPq},
      {{S::kIvf, S::kHnsw, S::kSQ}, IndexType::kIvfHnswSq},
      {{S::kIvf, S::kPQ, S::kSQ}, IndexType::kVector},
      {{S::kIvf, S::kHnsw, S::kPQ, S::kSQ}, IndexType::kVector},
  };
  for (const auto& [stages, want] : cases) {
    VectorIndexParameters params;
    for (S kind : stages) params.stages.push_back(default_stage(kind));
    EXPECT_EQ(params.derived_kind(), want) << stages.size();
  }
}

TEST(IndexTypeTest, ParsedFormsAndPartitionSizes) {
  // An empty optional marks text that must be refused. Spellings are matched one by one and not by
  // a general rule: "VECTOR" is known beside "Vector", but "MEMWAL" is not, although "MemWal" is.
  const std::vector<std::pair<std::string, std::optional<IndexType>>> cases = {
      {"BTree", IndexType::kBTree},
      {"BTREE", IndexType::kBTree},
      {"IVF_PQ", IndexType::kIvfPq},
      {"Vector", IndexType::kVector},
      {"VECTOR", IndexType::kVector},
      {"MemWal", IndexType::kMemWal},
      {"IVF_HNSW_FLAT", IndexType::kIvfHnswFlat},
      {"IVF_HNSW_SQ", IndexType::kIvfHnswSq},
      {"MEMWAL", std::nullopt},
      {"Scalar", std::nullopt},
      {"BloomFilter", std::nullopt},
      {"btree", std::nullopt},
      {"LABEL_LIST", std::nullopt},
      {"IVF_HNSW_RQ", std::nullopt},
      {"IVF_HNSW", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_index_type(text);
    if (want) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find("invalid index type: " + text), std::string::npos);
    }
  }
  EXPECT_EQ(target_partition_size(IndexType::kIvfFlat), 4096u);
  // The maximum is four times the target, so 4194304 stands for a target of 1048576 rows. The
  // minimum is a quarter of it, so the 2048 below goes with a target of 8192.
  EXPECT_EQ(max_partition_size(IndexType::kIvfHnswPq), 4194304u);
  EXPECT_EQ(min_partition_size(IndexType::kIvfRq), 2048u);
  EXPECT_EQ(target_partition_size(IndexType::kVector), 8192u);
  EXPECT_EQ(target_partition_size(IndexType::kBTree), 8192u);
}

TEST(IndexTypeTest, UuidTextForms) {
  auto hyphenated = parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(hyphenated.has_value());
  EXPECT_EQ(table::uuid_to_string(*hyphenated), "00112233-4455-6677-8899-aabbccddeeff");
  auto simple = parse_uuid("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(*simple, *hyphenated);
  // The second text has a letter that is not a hex digit. The third has 36 characters and valid
  // digits, but its first hyphens are in the wrong places, so length and digits alone are not
  // enough to be accepted.
  for (const char* bad : {"", "00112233-4455-6677-8899-aabbccddeefg",
                          "0011223344-55-6677-8899-aabbccddeeff", "0011"}) {
    auto r = parse_uuid(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().to_string().find("Invalid UUID string provided: "), std::string::npos)
        << bad;
  }
}

// Whatever index type it carries, a scalar parameters object names the scalar family, and is
// known again as scalar parameters through the interface.
TEST(ScalarIndexParametersTest, IndexNameAndTheObjectBehindTheInterface) {
  // The name "anything" belongs to no plugin and is accepted all the same: the parameters object
  // only carries it, and the lookup happens during a build.
  for (std::string type : {"btree", "bitmap", "anything"}) {
    SCOPED_TRACE(type);
    auto params = std::make_shared<ScalarIndexParameters>(ScalarIndexParams{type, "{\"a\": 1}"});
    std::shared_ptr<const IndexParams> erased = params;
    EXPECT_EQ(erased->index_name(), "__torvo_scalar_index");
    EXPECT_EQ(erased->index_name().size(), 20u);
    const auto* back = dynamic_cast<const ScalarIndexParameters*>(erased.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->params.index_type, type);
    EXPECT_EQ(back->params.params, std::optional<std::string>("{\"a\": 1}"));
  }
}

// The full-text kind builds a real inverted index over a text column, searched by BM25.
TEST(CreateIndexTest, FullTextIndexIsBuiltAndSearched) {
  TestTable table = testing::memory_table("fts");
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true)});
  const std::vector<std::optional<std::string_view>> texts = {
      "Alpha beta", "beta gamma", std::nullopt, "alpha alpha delta", "gamma"};
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3, 4}),
               arrow::StringArray::from(texts)});
  ASSERT_TRUE(batch.has_value());
  // Three rows per file put rows 0 to 2 in fragment 0 and rows 3 and 4 in fragment 1, so row 3 has
  // the address 1 << 32.
  ASSERT_TRUE(table.append({*batch}, 3).has_value());
  auto ds = *table.open();
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json = R"({"with_position": true, "stem": false, "num_workers": 2})";
  CreateIndexBuilder builder(ds, {"body"}, IndexType::kInverted, params);
  auto entry = builder.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(entry->name, "body_idx");
  EXPECT_EQ(entry->index_details->type_url(), "/torvo.table.InvertedIndexDetails");
  auto opened = open_index(*builder.dataset, *entry);
  auto* inverted = dynamic_cast<index::InvertedIndex*>(opened.get());
  ASSERT_NE(inverted, nullptr);
  EXPECT_TRUE(inverted->params().with_position);
  // Row 0 contains "Alpha" with a capital letter and must still be found, so indexed text and
  // query have to meet in the same letter case.
  auto hits = inverted->bm25_search("alpha", {}, index::Operator::kOr);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  // Rows 0 and 3 (fragment 1, offset 0): "alpha" twice in a short document ranks first.
  EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{uint64_t{1} << 32, 0}));
  index::FtsSearchParams phrase;
  // A slop of 0 demands the words side by side and in this order, which only row 1 offers. Phrase
  // search needs word positions, hence with_position in the parameters above.
  phrase.phrase_slop = 0;
  hits = inverted->bm25_search("beta gamma", phrase, index::Operator::kAnd);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->row_ids, (std::vector<uint64_t>{1}));
  // Parameters the tokenizer cannot take are refused before anything is written.
  params->params_json = R"({"base_tokenizer": "nothing"})";
  CreateIndexBuilder bad(builder.dataset, {"body"}, IndexType::kInverted, params);
  // A name of its own rules out a clash with "body_idx" as the cause of the refusal; only the
  // tokenizer is left to blame.
  bad.name = "other";
  EXPECT_FALSE(bad.execute().has_value());
}

// New indexes of every kind write their files in the table's data-file version ("next" as 2.3),
// not always in 2.0.
TEST(CreateIndexTest, IndexFilesAreWrittenInTheTablesVersion) {
  using V = encoding::TorvoFileVersion;
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3}),
               arrow::StringArray::from(std::vector<std::optional<std::string_view>>{
                   "alpha beta", std::nullopt, "beta", "gamma"})});
  ASSERT_TRUE(batch.has_value());
  const std::pair<V, V> versions[] = {
      {V::kV2_1, V::kV2_1}, {V::kV2_2, V::kV2_2}, {V::kNext, V::kV2_3}, {V::kV2_0, V::kV2_0}};
  for (const auto& [table_version, index_version] : versions) {
    SCOPED_TRACE(encoding::variant_name(table_version));
    TestTable table = testing::memory_table("versions");
    // Set before the first append, since that write creates the table in this version. The indexes
    // are given no version of their own and have to take it from the table.
    table.data_storage_version = table_version;
    ASSERT_TRUE(table.append({*batch}, 4).has_value());
    auto ds = *table.open();
    const std::pair<IndexType, std::string> kinds[] = {
        {IndexType::kBTree, "id"}, {IndexType::kBitmap, "id"}, {IndexType::kInverted, "body"}};
    for (const auto& [type, column] : kinds) {
      SCOPED_TRACE(index_type_debug_name(type));
      std::shared_ptr<const IndexParams> params = type == IndexType::kInverted
                                                      ? std::make_shared<InvertedIndexParameters>()
                                                      : builtin(type);
      // Named after the kind because two of the indexes are on the id column; with the default
      // name the bitmap index would replace the B-tree.
      ASSERT_OK_AND_ASSIGN(auto entry,
                           create(ds, column, type, params, std::string(index_type_debug_name(type))));
      ASSERT_TRUE(entry.files.has_value());
      ASSERT_FALSE(entry.files->empty());
      const auto dir = dsindex::index_dir(*ds, table::uuid_to_string(entry.uuid));
      for (const auto& f : *entry.files) {
        SCOPED_TRACE(f.path);
        ASSERT_OK_AND_ASSIGN(auto bytes, ds->store()->read_one_all(dir.child(f.path)));
        ASSERT_OK_AND_ASSIGN(auto footer, file::read_footer(bytes.span()));
        // The footer stores the version as two numbers, so both are compared, and this is done for
        // each file that the entry lists and not just for one.
        EXPECT_EQ(std::pair(footer.major_version, footer.minor_version),
                  file::footer_numbers(index_version));
      }
    }
  }
}

// A list of texts indexes each element as a document of its row; a JSON column is searched by
// path,type,value triples.
TEST(CreateIndexTest, FullTextIndexOnListAndJsonColumns) {
  TestTable table = testing::memory_table("fts_kinds");
  auto schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), false),
       arrow::Field("tags", arrow::DataType::list(arrow::Field("item", arrow::DataType::utf8(), true)),
                    true),
       arrow::Field("doc", arrow::DataType::utf8(), true,
                    arrow::Metadata{{"ARROW:extension:name", "arrow.json"}})});
  const std::vector<std::optional<std::string>> tags = {"red apple", "green pear", "red car",
                                                        "blue sky", std::nullopt};
  // The array is made from views into the strings of tags. The five elements are spread over four
  // rows by the offsets below.
  auto child = arrow::StringArray::from(std::vector<std::optional<std::string_view>>(
      tags.begin(), tags.end()));
  // Rows: ["red apple", "green pear"], ["red car"], [], ["blue sky", null].
  auto lists = *arrow::ListArray::make(arrow::Field("item", arrow::DataType::utf8(), true),
                                       arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 3, 3, 5}),
                                       child);
  auto docs = arrow::StringArray::from(std::vector<std::optional<std::string_view>>{
      R"({"kind": "spectrum", "level": 2})", R"({"kind": "chromatogram"})", std::nullopt,
      R"({"kind": ["spectrum", "centroid"], "level": 1})"});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3}), lists, docs});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_TRUE(table.append({*batch}, 2).has_value());
  auto ds = *table.open();
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json = R"({"with_position": true, "stem": false})";
  // Rebuilds the index on the given column for every question and then searches it. Each call
  // commits and moves ds on, so the calls are strung on one table. A failure is recorded with
  // EXPECT before an empty set is returned, so it cannot pass unnoticed where an empty set is the
  // expected answer.
  auto search = [&](const std::string& column, const std::string& text, index::Operator op,
                    index::FtsSearchParams p = {}) -> std::set<uint64_t> {
    CreateIndexBuilder builder(ds, {column}, IndexType::kInverted, params);
    builder.replace = true;
    auto entry = builder.execute();
    EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
    if (!entry) return {};
    ds = builder.dataset;
    auto opened = open_index(*ds, *entry);
    auto* inverted = dynamic_cast<index::InvertedIndex*>(opened.get());
    EXPECT_NE(inverted, nullptr);
    if (inverted == nullptr) return {};
    auto hits = inverted->bm25_search(text, p, op);
    EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
    if (!hits) return {};
    return {hits->row_ids.begin(), hits->row_ids.end()};
  };
  // Row addresses: rows 0-1 in fragment 0, rows 2-3 in fragment 1.
  const uint64_t row3 = (uint64_t{1} << 32) | 1;
  // Two rows per file make the addresses 0 and 1 in fragment 0, while row3 is offset 1 of fragment
  // 1, or 4294967297.
  EXPECT_EQ(search("tags", "red", index::Operator::kOr), (std::set<uint64_t>{0, 1}));
  // Every element is a document of its own: no element holds both words.
  EXPECT_EQ(search("tags", "apple pear", index::Operator::kAnd), (std::set<uint64_t>{}));
  index::FtsSearchParams phrase;
  phrase.phrase_slop = 0;
  EXPECT_EQ(search("tags", "blue sky", index::Operator::kAnd, phrase), (std::set<uint64_t>{row3}));
  // Row 3 holds an array under "kind", and each of its elements counts as a value of that path, so
  // the row matches beside row 0 with its plain string.
  EXPECT_EQ(search("doc", "kind,str,spectrum", index::Operator::kOr),
            (std::set<uint64_t>{0, row3}));
  // A semicolon separates the triples, and kAnd demands both. Row 0 has the right kind but level
  // 2, so only row 3 remains.
  EXPECT_EQ(search("doc", "kind,str,spectrum;level,number,1", index::Operator::kAnd),
            (std::set<uint64_t>{row3}));
}

// Bringing a full-text index up to date (optimize_indices runs the index's update) from a
// snapshot another writer has moved past: the commit follows the conflict table for index
// creation against the other writer's operation.
TEST(CreateIndexTest, FullTextIndexUpdateCommitFollowsTheConflictTable) {
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("title", arrow::DataType::utf8(), true)});
  auto rows = [&](int64_t first, std::vector<std::string_view> bodies) {
    std::vector<int64_t> ids;
    std::vector<std::optional<std::string_view>> texts, titles;
    for (size_t i = 0; i < bodies.size(); ++i) {
      ids.push_back(first + int64_t(i));
      texts.push_back(bodies[i]);
      titles.push_back("title");
    }
    return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids),
                                              arrow::StringArray::from(texts),
                                              arrow::StringArray::from(titles)});
  };
  auto fts = std::make_shared<InvertedIndexParameters>();
  fts->params_json = R"({"stem": false})";
  enum class Other { kAppend, kDelete, kSameIndexName, kOtherIndex };
  struct Case {
    const char* name;
    Other other;
    // The error kind expected from the update if the other writer's operation conflicts with it.
    std::optional<TorvoError::Kind> refused;  // none: the update commits
  };
  const std::vector<Case> cases = {
      {"append", Other::kAppend, std::nullopt},
      {"delete", Other::kDelete, std::nullopt},
      {"index of the same name", Other::kSameIndexName, TorvoError::Kind::kRetryableCommitConflict},
      {"index on another column", Other::kOtherIndex, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable table = testing::memory_table(std::string("fts_conflict_") + std::to_string(int(c.other)));
    ASSERT_TRUE(table.append({rows(0, {"red fox", "blue fox", "red hen", "grey owl"})}, 2));
    auto ds = *table.open();
    CreateIndexBuilder create(ds, {"body"}, IndexType::kInverted, fts);
    ASSERT_TRUE(create.execute().has_value());
    // Opens the newest version on each call, so it stands for an independent writer and does not
    // move any dataset held by the test. Each call adds its few rows as one new fragment.
    auto append = [&](arrow::RecordBatch batch) {
      WriteParams params;
      params.mode = WriteMode::kAppend;
      auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
          schema, std::vector<arrow::RecordBatch>{std::move(batch)});
      auto appended = InsertBuilder(*table.open()).with_params(params).insert_reader(std::move(reader));
      EXPECT_TRUE(appended.has_value()) << appended.error().to_string();
    };
    // Rows the index does not cover yet, then the snapshot the update starts from.
    append(rows(4, {"red wolf", "green fox"}));
    // Must be taken after the append, so that the update has rows to take in, and before the
    // switch, so that the other writer's commit is unknown to it.
    auto stale = *table.open();
    switch (c.other) {
      case Other::kAppend:
        append(rows(6, {"red deer"}));
        break;
      case Other::kDelete:
        // Removes "blue fox", which lacks the word searched for at the end, so the expected hits
        // are the same in every case that commits.
        ASSERT_TRUE(delete_rows(*table.open(), "id = 1").has_value());
        break;
      case Other::kSameIndexName:
      case Other::kOtherIndex: {
        CreateIndexBuilder other(*table.open(), {c.other == Other::kOtherIndex ? "title" : "body"},
                                 IndexType::kInverted, fts);
        other.replace = true;
        ASSERT_TRUE(other.execute().has_value());
        break;
      }
    }
    // Read after the other writer has finished, so any further version can only come from the
    // update.
    const uint64_t before = (*table.open())->version();
    auto optimized = dsindex::optimize_indices(stale, IndexOptimizeOptions{});
    auto latest = *table.open();
    if (c.refused) {
      ASSERT_FALSE(optimized.has_value());
      EXPECT_EQ(optimized.error().kind(), *c.refused) << optimized.error().to_string();
      EXPECT_EQ(latest->version(), before);
      continue;
    }
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    EXPECT_EQ(latest->version(), before + 1);
    // The updated index holds the rows of every fragment the snapshot had.
    auto indices = *commit::load_indices(*latest);
    const table::IndexMetadata* entry = nullptr;
    for (const auto& e : *indices) {
      // Picked by name because the case with an index on another column leaves a second entry, on
      // title, in the same list.
      if (e.name == "body_idx") entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    auto opened = open_index(*latest, *entry);
    auto* inverted = dynamic_cast<index::InvertedIndex*>(opened.get());
    ASSERT_NE(inverted, nullptr);
    // "red deer", which the append case adds after the snapshot, is not expected: the update
    // covers only the fragments its snapshot had, even though it is committed on top of the newer
    // version.
    auto hits = inverted->bm25_search("red", {}, index::Operator::kOr);
    ASSERT_TRUE(hits.has_value());
    // Rows 0 and 2 (fragments 0 and 1, offset 0), row 4 (fragment 2, offset 0).
    EXPECT_EQ(std::set<uint64_t>(hits->row_ids.begin(), hits->row_ids.end()),
              (std::set<uint64_t>{0, uint64_t{1} << 32, uint64_t{2} << 32}));
  }
}

}  // namespace
}  // namespace torvo

namespace torvo {
namespace {

// An index built or updated while another writer changes the columns: committed when the
// column it was built on is still the table's, and refused for a retry when that column was
// dropped (even if a column of its name was added again), so no index names a field the table
// lacks and filtered reads answer as the unindexed table does.
TEST(CreateIndexTest, AColumnChangeDuringTheBuildKeepsOrRefusesTheIndex) {
  using Step = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;
  // One way of writing an index from a given dataset. The dataset passed to run is the version the
  // build reads, which the test chooses to be out of date.
  struct Build {
    const char* name;
    bool index_first;  // an index on score exists, and rows were appended since
    std::function<Result<void>(std::shared_ptr<Dataset>&)> run;
  };
  const Build builds[] = {
      {"a new index", false,
       [](std::shared_ptr<Dataset>& ds) -> Result<void> {
         TRY(create(ds, "score", IndexType::kBTree, builtin(IndexType::kBTree)));
         return {};
       }},
      {"an index update", true,
       [](std::shared_ptr<Dataset>& ds) {
         return dsindex::optimize_indices(ds, IndexOptimizeOptions{});
       }},
  };
  struct Change {
    const char* name;
    Step step;
    // Whether the index write that follows the change is expected to be committed; if not, it must
    // end in a retryable conflict.
    bool committed;
  };
  const Change changes[] = {
      {"the indexed column dropped and added again",
       [](std::shared_ptr<Dataset> ds) -> Result<std::shared_ptr<Dataset>> {
         // The new column has the old name but is a new field. Indexes refer to fields by id, so
         // the index under construction belongs to the dropped field and must not be attached to
         // its namesake.
         TRY_ASSIGN(auto dropped, drop_columns(ds, {"score"}));
         return add_columns(dropped, {{"score", "CAST(id AS DOUBLE)"}});
       },
       false},
      {"the indexed column dropped",
       [](std::shared_ptr<Dataset> ds) { return drop_columns(ds, {"score"}); }, false},
      {"another column dropped",
       [](std::shared_ptr<Dataset> ds) { return drop_columns(ds, {"name"}); }, true},
      {"a column added",
       [](std::shared_ptr<Dataset> ds) {
         return add_columns(ds, {{"z", "id * 2"}});
       },
       true},
  };
  // Numbers the tables so that every pair of build and change starts from a newly created one.
  int n = 0;
  // One pair of a build and a change; an assertion that fails ends that pair only.
  auto check = [&](const Build& b, const Change& c) {
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.max_rows_per_file = 10;
    auto made = InsertBuilder("memory:///racing_index" + std::to_string(n++))
                    .with_params(p)
                    .insert_stream(
                        testing::stream_of(testing::mixed_schema(), {testing::mixed_batch(0, 30)}),
                        *Schema::try_from_arrow(*testing::mixed_schema()));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    std::shared_ptr<Dataset> ds = *made;
    if (b.index_first) {
      ASSERT_TRUE(create(ds, "score", IndexType::kBTree, builtin(IndexType::kBTree)));
      auto appended = testing::append_table(ds, {testing::mixed_batch(30, 10)}, 10);
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      // The update has to start from the version that contains the ten new rows, which the index
      // made just before does not cover.
      ds = *appended;
    }
    // The race is replayed in a fixed order without threads: the change is committed first, and
    // the build is then started from the older dataset, just as if it had begun before the change.
    auto changed = c.step(ds);
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    const uint64_t version = (*changed)->version();
    // Stays empty when the score column is gone, as there is nothing left to filter. Otherwise it
    // holds the answer taken before the index write, so it cannot be influenced by that write.
    std::optional<std::vector<int64_t>> expected;
    if ((*changed)->manifest().schema.field("score") != nullptr) {
      auto unindexed = testing::ids_where(*changed, "score >= 10");
      ASSERT_TRUE(unindexed.has_value()) << unindexed.error().to_string();
      expected = *unindexed;
    }

    auto built = ds;  // the build reads the version before the change
    auto outcome = b.run(built);
    auto latest = (*changed)->checkout_latest();
    ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
    if (c.committed) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      EXPECT_EQ((*latest)->version(), version + 1);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), TorvoErrorKind::kRetryableCommitConflict);
      EXPECT_EQ((*latest)->version(), version);
    }
    auto indices = commit::load_indices(**latest);
    ASSERT_TRUE(indices.has_value()) << indices.error().to_string();
    // After a refusal the list must be empty even when an index on score existed beforehand:
    // dropping the column took that entry away, and the refused update must not bring it back.
    EXPECT_EQ((*indices)->empty(), !c.committed);
    for (const auto& index : **indices) {
      // Field ids and not names are looked up, so an entry still pointing at the dropped column
      // would be found even when a column of the same name has been added again.
      for (int32_t id : index.fields) {
        EXPECT_TRUE((*latest)->manifest().schema.field_path_of_id(id)) << index.name;
      }
    }
    if (!expected) return;
    // Filtered reads answer as the unindexed table did, and the index can be built again.
    auto answered = testing::ids_where(*latest, "score >= 10");
    ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
    EXPECT_EQ(*answered, *expected);
    std::shared_ptr<Dataset> again = *latest;
    // After a refusal this shows that a new attempt from the latest version works, also on the
    // column added again. After a commit it replaces the existing index on score, and the filter
    // must answer as before.
    auto rebuilt = create(again, "score", IndexType::kBTree, builtin(IndexType::kBTree));
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
    auto reanswered = testing::ids_where(again, "score >= 10");
    ASSERT_TRUE(reanswered.has_value()) << reanswered.error().to_string();
    EXPECT_EQ(*reanswered, *expected);
  };
  for (const auto& b : builds) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(b.name) + ", " + c.name);
      check(b, c);
    }
  }
}

}  // namespace
}  // namespace torvo
