// Filtered scans that use the indexes in a table's manifest, checked against the same scans with
// indexes switched off: every index kind and query kind, over several fragments, with deletions,
// NULLs and NaN, before and after an append, after an index update; and damaged index files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "platform/jsonb/jsonb.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/update.h"

namespace torvo::dsindex {
namespace {

using arrow::DataType;

arrow::SchemaRef table_schema() {
  static const auto schema = arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("bt_i", DataType::int64(), true),
      arrow::Field("bt_f", DataType::float64(), true),
      arrow::Field("bt_s", DataType::utf8(), true),
      arrow::Field("bm_s", DataType::utf8(), true),
      arrow::Field("bm_i", DataType::int32(), true),
      arrow::Field("zm_i", DataType::int64(), true),
      arrow::Field("bf_i", DataType::int64(), true),
      arrow::Field("ll", DataType::list(arrow::Field("item", DataType::int64(), true)), true),
      arrow::Field("doc", DataType::large_binary(), true),
  });
  return schema;
}

// `n` random rows whose ids start at `start`; about one value in eight is null and one float in
// ten is NaN.
arrow::RecordBatch random_rows(std::mt19937& rng, int64_t start, int64_t n) {
  arrow::Int64Builder id, bt_i, zm_i, bf_i;
  arrow::Float64Builder bt_f;
  arrow::StringBuilder bt_s, bm_s;
  arrow::Int32Builder bm_i;
  arrow::ListBuilder ll(std::make_unique<arrow::Int64Builder>());
  arrow::LargeBinaryBuilder doc;
  auto null = [&] { return rng() % 8 == 0; };
  auto pick = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  for (int64_t i = 0; i < n; ++i) {
    id.append(start + i);
    null() ? bt_i.append_null() : bt_i.append(pick(-50, 50));
    if (null()) {
      bt_f.append_null();
    } else if (rng() % 10 == 0) {
      bt_f.append(std::nan(""));
    } else {
      bt_f.append(static_cast<double>(pick(-100, 100)) / 10.0);
    }
    null() ? bt_s.append_null() : bt_s.append("s" + std::to_string(pick(0, 30)));
    null() ? bm_s.append_null() : bm_s.append(std::string(1, static_cast<char>('a' + pick(0, 4))));
    null() ? bm_i.append_null() : bm_i.append(static_cast<int32_t>(pick(0, 5)));
    // Zone maps prune best on clustered data: mostly rising with the id.
    null() ? zm_i.append_null() : zm_i.append((start + i) / 4 + pick(-3, 3));
    null() ? bf_i.append_null() : bf_i.append(pick(0, 400));
    if (null()) {
      ll.append_null();
    } else {
      auto& values = ll.values_as<arrow::Int64Builder>();
      int64_t count = pick(0, 3);
      for (int64_t k = 0; k < count; ++k) {
        rng() % 10 == 0 ? values.append_null() : values.append(pick(0, 7));
      }
      ll.append();
    }
    // Documents with an integer at $.a, without it, or null.
    const auto kind = rng() % 8;
    if (kind == 0) {
      doc.append_null();
    } else {
      std::string text =
          kind == 1 ? R"({"b": 1})" : fmt::format(R"({{"a": {}, "c": "x"}})", pick(-5, 14));
      auto bytes = jsonb::encode_json_text(text).value();
      doc.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  std::vector<arrow::ArrayRef> columns;
  for (arrow::ArrayBuilder* b : std::initializer_list<arrow::ArrayBuilder*>{
           &id, &bt_i, &bt_f, &bt_s, &bm_s, &bm_i, &zm_i, &bf_i, &ll, &doc}) {
    columns.push_back(b->finish().value());
  }
  return arrow::RecordBatch::make(table_schema(), std::move(columns)).value();
}

std::vector<int64_t> ids_of(const arrow::RecordBatch& batch) {
  std::vector<int64_t> out;
  const auto& ids = batch.column(0)->as<arrow::Int64Array>();
  for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
  return out;
}

struct FilterCase {
  std::string filter;
  bool indexed;  // the plan must search an index for it (else it may or may not)
};

// Index kind, column and the filters each kind answers.
struct KindCase {
  std::string plugin;
  std::string column;
  std::vector<FilterCase> filters;
};

std::vector<KindCase> kind_cases() {
  // `exact`: the kind can answer negations (a zone map's "maybe" answers cannot be negated).
  auto sargable = [](const std::string& c, const std::string& v, const std::string& lo,
                     const std::string& hi, const std::string& in, bool exact = true) {
    return std::vector<FilterCase>{
        {c + " = " + v, true},
        {c + " < " + v, true},
        {c + " >= " + v, true},
        {c + " > " + lo + " AND " + c + " <= " + hi, true},
        {c + " BETWEEN " + lo + " AND " + hi, true},
        {c + " IN (" + in + ")", true},
        {c + " IS NULL", true},
        {c + " IS NOT NULL", exact},
        {"NOT (" + c + " = " + v + ")", exact},
        {c + " = " + lo + " OR " + c + " = " + hi, true},
        {c + " = " + v + " AND id % 3 = 0", true},
    };
  };
  // Prefix predicates on a text column, answered through its index (with the LIKE kept as the
  // residual where a wildcard follows the prefix).
  auto with_prefixes = [](std::vector<FilterCase> cases, const std::string& c,
                          const std::string& prefix) {
    for (const std::string& f :
         {c + " LIKE '" + prefix + "%'", c + " LIKE '" + prefix + "_'",
          c + " LIKE '" + prefix + "%1'", "starts_with(" + c + ", '" + prefix + "')",
          c + " LIKE '#" + prefix + "%' ESCAPE '#'"}) {
      cases.push_back({f, true});
    }
    return cases;
  };
  auto equality = [](const std::string& c, const std::string& v, const std::string& in) {
    return std::vector<FilterCase>{
        {c + " = " + v, true},
        {c + " IN (" + in + ")", true},
        {c + " IS NULL", true},
        {c + " = " + v + " AND id % 2 = 1", true},
    };
  };
  return {
      {"btree", "bt_i", sargable("bt_i", "7", "-20", "15", "-3, 0, 44, 99")},
      {"btree", "bt_f", sargable("bt_f", "2.5", "-3.0", "4.1", "0.0, 1.5, -9.9")},
      {"btree", "bt_s",
       with_prefixes(sargable("bt_s", "'s12'", "'s1'", "'s25'", "'s3', 's30', 'zz'"), "bt_s",
                     "s2")},
      {"bitmap", "bm_s",
       with_prefixes(sargable("bm_s", "'c'", "'a'", "'d'", "'b', 'e', 'q'"), "bm_s", "c")},
      {"bitmap", "bm_i", sargable("bm_i", "3", "1", "4", "0, 5", false)},
      {"zonemap", "zm_i", sargable("zm_i", "40", "10", "70", "3, 90, 120", false)},
      {"bloomfilter", "bf_i", equality("bf_i", "17", "5, 200, 399")},
      {"labellist",
       "ll",
       {{"array_has_any(ll, [1, 2])", true},
        {"array_has_all(ll, [3, 4])", true},
        {"array_has(ll, 5)", true},
        {"NOT array_has(ll, 6)", true}}},
      {"json",
       "doc",
       {{"json_get_int(doc, 'a') = 3", true},
        {"json_get_int(doc, 'a') > 7", true},
        {"json_get_int(doc, 'a') IN (-5, 14, 99)", true},
        {"json_get_int(doc, 'a') IS NULL", true},
        {"json_get_int(doc, 'a') <> 0", true},
        {"json_get_int(doc, '$.a') = 3", false},
        {"json_get_string(doc, 'c') = 'x'", false}}},
  };
}

// Every filter of every kind, with and without the indexes, returns the same rows.
void expect_same_rows(const std::shared_ptr<Dataset>& ds, const std::string& stage,
                      const std::vector<KindCase>& kinds = kind_cases()) {
  for (const auto& kind : kinds) {
    for (const auto& c : kind.filters) {
      SCOPED_TRACE(stage + ": " + kind.plugin + " " + c.filter);
      scan::ScanRequest req;
      req.columns = {"id", kind.column};
      req.filter = c.filter;
      req.use_scalar_index = false;
      ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(ds, req));
      req.use_scalar_index = true;
      ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
      if (c.indexed) {
        EXPECT_EQ(plan->children().size(), 1u) << "index search in the plan";
      }
      ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
      EXPECT_EQ(ids_of(got), ids_of(want));
    }
  }
}

std::shared_ptr<Dataset> indexed_table(const std::string& name, bool stable_row_ids) {
  std::mt19937 rng(20);
  auto session = Session::make_default();
  auto ds = testing::create_table("memory:///" + name, {random_rows(rng, 0, 900)}, 300, session,
                                  stable_row_ids);
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  auto current = *ds;
  for (const auto& kind : kind_cases()) {
    auto next = testing::create_scalar_index(
        current, kind.column, kind.plugin, kind.column + "_idx",
        kind.plugin == "json" ? R"({"target_index_type": "btree", "path": "$.a"})" : "{}");
    EXPECT_TRUE(next.has_value()) << kind.column << ": " << next.error().to_string();
    if (next) current = *next;
  }
  return current;
}

TEST(IndexScanTest, EveryKindAnswersLikeAFullScan) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    auto ds = indexed_table(stable ? "diff-stable" : "diff", stable);
    ASSERT_EQ(ds->manifest().fragments->size(), 3u);
    expect_same_rows(ds, "fresh");

    ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 0, {0, 1, 2, 10, 99, 299}));
    ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 2, {5, 6, 7, 8}));
    expect_same_rows(ds, "deletions");

    std::mt19937 rng(21);
    ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {random_rows(rng, 900, 250)}, 300));
    ASSERT_EQ(ds->manifest().fragments->size(), 4u);
    expect_same_rows(ds, "appended");

    // The appended fragment is read with the whole filter: the index covers the others only.
    ASSERT_OK_AND_ASSIGN(auto indexes, dataset_scan_indexes(ds));
    ASSERT_TRUE(indexes.has_value());
    for (const auto& entry : indexes->indices) {
      EXPECT_EQ(entry.fragment_bitmap->cardinality(), 3u) << entry.name;
    }

    // Each index updated with the appended rows covers every fragment and still answers alike,
    // also once rows it indexed are deleted and another unindexed fragment comes.
    for (const auto& kind : kind_cases()) {
      ASSERT_OK_AND_ASSIGN(
          ds, testing::update_scalar_index(ds, kind.column, kind.plugin, kind.column + "_idx"));
    }
    ASSERT_OK_AND_ASSIGN(indexes, dataset_scan_indexes(ds));
    ASSERT_TRUE(indexes.has_value());
    EXPECT_EQ(indexes->indices.size(), kind_cases().size()) << "one entry per name";
    for (const auto& entry : indexes->indices) {
      EXPECT_EQ(entry.fragment_bitmap->cardinality(), 4u) << entry.name;
    }
    expect_same_rows(ds, "updated");

    const uint64_t appended_id = ds->manifest().fragments->back().id;
    ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, appended_id, {0, 3, 100, 249}));
    ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 1, {50, 51}));
    ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {random_rows(rng, 1150, 120)}, 300));
    expect_same_rows(ds, "deleted after the update, appended again");
  }
}

// Rows rewritten by updates, then every index optimized: with stable row ids a rewritten row
// keeps its id in a new fragment. An index on a column the update left alone may cover that
// fragment only if it answers for its rows; one whose column changed must lose the old values.
TEST(IndexScanTest, EveryKindAnswersLikeAFullScanAfterUpdatesAndOptimize) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
    auto ds = indexed_table(stable ? "rewritten-stable" : "rewritten", stable);
    const std::vector<std::vector<std::pair<std::string, std::string>>> updates = {
        {{"bm_i", "bm_i"}},
        {{"bt_i", "bt_i + 5"}, {"zm_i", "zm_i + 30"}, {"bf_i", "bf_i + 1"}, {"bm_s", "'d'"}},
    };
    int step = 0;
    for (const auto& set : updates) {
      const std::string stage = "update " + std::to_string(step++);
      ASSERT_OK_AND_ASSIGN(auto plan, plan_update(*ds, std::string("id % 4 = 1"), set));
      ASSERT_OK_AND_ASSIGN(auto updated, update_rows(ds, std::move(plan)));
      ds = updated.new_dataset;
      expect_same_rows(ds, stage);
      ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));
      expect_same_rows(ds, stage + ", indexes optimized");
    }
  }
}

// An index of several entries under one name (each built over some of the fragments), optimized
// after an append: every row of every entry's fragments is still found through the merged index,
// as a scan without indexes finds it, also once rows of the later entries' fragments are deleted
// or those fragments compacted into new ones. Full-text and n-gram entries are checked too.
TEST(IndexScanTest, AnIndexOfSeveralEntriesAnswersLikeAFullScanOnceOptimized) {
  struct Shape {
    std::string label;
    std::vector<std::vector<uint32_t>> entries;  // the fragments each entry is built over
    bool deletes = false;
    bool compacted = false;
  };
  const std::vector<Shape> shapes = {
      {"two entries", {{0}, {1, 2}}},
      {"three entries", {{0}, {1}, {2}}},
      {"three entries, later fragments' rows deleted", {{0}, {1}, {2}}, true},
      {"three entries, fragments compacted since", {{0, 1}, {2}, {3}}, true, true},
  };
  std::vector<KindCase> kinds = kind_cases();
  kinds.push_back({"ngram", "bt_s", {{"contains(bt_s, 's2')", true}, {"contains(bt_s, '1')", true}}});
  const std::vector<std::string> words = {"b", "c", "e"};
  // A full-text match of one word against the rows a scan finds holding it.
  auto expect_same_matches = [&](const std::shared_ptr<Dataset>& ds, const std::string& stage) {
    for (const auto& w : words) {
      SCOPED_TRACE(stage + ": match " + w);
      scan::ScanRequest scanned;
      scanned.columns = {"id"};
      scanned.filter = "bm_s = '" + w + "'";
      scanned.use_scalar_index = false;
      ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(ds, scanned));
      scan::ScanRequest matched;
      matched.columns = {"id"};
      ASSERT_OK(scan::set_full_text_query(
          matched, *ds,
          index::FullTextSearchQuery{index::FtsQuery{index::MatchQuery::from_text(w, "bm_s")},
                                     std::nullopt, std::nullopt}));
      ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, matched));
      auto sorted = [](std::vector<int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      EXPECT_FALSE(ids_of(want).empty());
      EXPECT_EQ(sorted(ids_of(got)), sorted(ids_of(want)));
    }
  };
  for (const bool stable : {false, true}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.label + (stable ? ", stable row ids" : ", row addresses"));
      std::mt19937 rng(30);
      const std::string uri = fmt::format("memory:///several-entries-{}-{}", stable,
                                          &shape - shapes.data());
      ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table(uri, {random_rows(rng, 0, 1000)}, 250,
                                                          Session::make_default(), stable));
      ASSERT_EQ(ds->manifest().fragments->size(), 4u);
      std::vector<std::pair<std::string, std::string>> indexed;  // plugin, column
      for (const auto& kind : kinds) indexed.emplace_back(kind.plugin, kind.column);
      indexed.emplace_back("inverted", "bm_s");
      for (const auto& [plugin, column] : indexed) {
        const std::string params =
            plugin == "json" ? R"({"target_index_type": "btree", "path": "$.a"})" : "{}";
        for (const auto& fragments : shape.entries) {
          ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, column, plugin,
                                                                plugin + "_" + column + "_idx",
                                                                params, true, fragments));
        }
      }
      ASSERT_OK_AND_ASSIGN(auto listed, load_indices_by_name(*ds, "btree_bt_i_idx"));
      ASSERT_EQ(listed.size(), shape.entries.size());
      if (shape.deletes) {
        ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 1, {0, 1, 17, 120, 249}));
        ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 2, {3, 4, 5, 200}));
        ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 0, {9}));
      }
      if (shape.compacted) {
        optimize::CompactionSettings settings;
        settings.target_rows = 600;
        ASSERT_OK(optimize::compact_dataset(ds, settings));
      }
      ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {random_rows(rng, 1000, 200)}, 250));
      ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));
      for (const auto& [plugin, column] : indexed) {
        ASSERT_OK_AND_ASSIGN(auto merged, load_indices_by_name(*ds, plugin + "_" + column + "_idx"));
        ASSERT_EQ(merged.size(), 1u) << plugin;
        EXPECT_EQ(merged.front().fragment_bitmap->cardinality(), ds->manifest().fragments->size())
            << plugin;
      }
      expect_same_rows(ds, "optimized", kinds);
      expect_same_matches(ds, "optimized");
    }
  }
}

// A JSON index over each kind of target, on documents whose `a` is an integer: filters on the
// path answer like a scan without indexes, through the index, before and after a compaction
// that moves rows. Targets that cannot move rows leave the compacted fragments to the scan.
TEST(IndexScanTest, JsonIndexOverEveryTargetAnswersLikeAFullScanAcrossCompaction) {
  struct TargetCase {
    std::string target;
    bool can_remap;
    std::vector<FilterCase> filters;
  };
  const std::vector<FilterCase> equality = {
      {"json_get_int(doc, 'a') = 3", true},
      {"json_get_int(doc, 'a') IN (-5, 14, 99)", true},
      {"json_get_int(doc, 'a') = 3 AND id % 2 = 1", true},
      {"json_extract(doc, '$.a') = '3'", false},
  };
  std::vector<FilterCase> ranges = equality;
  ranges.push_back({"json_get_int(doc, 'a') > 7", true});
  ranges.push_back({"json_get_int(doc, 'a') BETWEEN -2 AND 4", true});
  const std::vector<TargetCase> cases = {
      {"btree", true, ranges},
      {"bitmap", true, ranges},
      {"zonemap", false, ranges},
      {"bloomfilter", false, equality},
  };
  auto expect_same = [](const std::shared_ptr<Dataset>& ds, const TargetCase& c,
                        const std::string& stage, bool through_index) {
    for (const auto& f : c.filters) {
      SCOPED_TRACE(stage + ": " + c.target + " " + f.filter);
      scan::ScanRequest req;
      req.columns = {"id", "doc"};
      req.filter = f.filter;
      req.use_scalar_index = false;
      ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(ds, req));
      req.use_scalar_index = true;
      ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
      if (f.indexed && through_index) {
        EXPECT_EQ(plan->children().size(), 1u) << "index search in the plan";
      }
      ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
      EXPECT_EQ(ids_of(got), ids_of(want));
    }
  };
  for (const auto& c : cases) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(c.target + (stable ? ", stable row ids" : ", row addresses"));
    std::mt19937 rng(40);
    auto session = Session::make_default();
    ASSERT_OK_AND_ASSIGN(
        auto ds, testing::create_table("memory:///json-" + c.target + (stable ? "-stable" : ""),
                                       {random_rows(rng, 0, 900)}, 150, session, stable));
    CreateIndexBuilder build(
        ds, {"doc"}, IndexType::kScalar,
        std::make_shared<ScalarIndexParameters>(ScalarIndexParams{
            "json", R"({"target_index_type": ")" + c.target + R"(", "path": "$.a"})"}));
    build.name = "doc_idx";
    ASSERT_OK(build.execute());
    ds = build.dataset;
    expect_same(ds, c, "fresh", true);

    for (uint64_t fragment : {0, 1, 2, 3}) {
      ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, fragment, {0, 7, 8, 40, 99, 120}));
    }
    optimize::CompactionSettings settings;
    settings.target_rows = 400;
    ASSERT_OK_AND_ASSIGN(auto counts, optimize::compact_dataset(ds, settings));
    ASSERT_GT(counts.fragments_replaced, 0u);
    ASSERT_OK_AND_ASSIGN(auto indices, commit::load_indices(*ds));
    const auto entry = std::find_if(indices->begin(), indices->end(),
                                    [](const auto& e) { return e.name == "doc_idx"; });
    RoaringBitmap live;
    for (const auto& f : *ds->manifest().fragments) live.add(static_cast<uint32_t>(f.id));
    if (c.can_remap) {
      ASSERT_NE(entry, indices->end()) << "a remapped copy of the index";
      EXPECT_EQ(*entry->fragment_bitmap, live);
    } else if (entry != indices->end()) {
      // The fragments the compaction wrote are read without the index.
      for (const auto& f : *ds->manifest().fragments) {
        if (f.id >= 6) {
          EXPECT_FALSE(entry->fragment_bitmap->contains(static_cast<uint32_t>(f.id))) << f.id;
        }
      }
    }
    expect_same(ds, c, "compacted", c.can_remap);

    // Brought up to date after the compaction, the index answers for every fragment again.
    ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));
    ASSERT_OK_AND_ASSIGN(indices, commit::load_indices(*ds));
    for (const auto& e : *indices) {
      if (e.name == "doc_idx") {
        EXPECT_EQ(*e.fragment_bitmap, live);
      }
    }
    expect_same(ds, c, "compacted, indexes optimized", true);
  }
  }
}

// The table at its version opened afresh, with nothing of its indexes cached.
std::shared_ptr<Dataset> reopened(const Dataset& ds) {
  OpenOptions options;
  options.session = Session::make_default();
  options.version = ds.version();
  auto out = Dataset::open_in(ds.store(), ds.base(), ds.uri(), options);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return *out;
}

// An index whose files are gone is left as it is by optimize, which still brings every other
// index up to date; the filters keep giving the rows of a scan without indexes.
TEST(IndexScanTest, OptimizeLeavesAnUnreadableIndexAndMergesTheOthers) {
  std::mt19937 rng(31);
  auto ds = indexed_table("optimize-unreadable", false);
  ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {random_rows(rng, 900, 300)}, 300));
  const std::string broken = kind_cases().front().column + "_idx";
  ASSERT_OK_AND_ASSIGN(auto entry, load_index_by_name(*ds, broken));
  ASSERT_TRUE(entry.has_value() && entry->files.has_value());
  ASSERT_OK_AND_ASSIGN(auto dir, index_dir(*ds, *entry));
  for (const auto& file : *entry->files) ASSERT_OK(ds->store()->delete_object(dir.child(file.path)));
  ds = reopened(*ds);
  ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));
  for (const auto& kind : kind_cases()) {
    ASSERT_OK_AND_ASSIGN(auto now, load_index_by_name(*ds, kind.column + "_idx"));
    ASSERT_TRUE(now.has_value()) << kind.column;
    if (kind.column + "_idx" == broken) {
      EXPECT_EQ(now->uuid, entry->uuid);
    } else {
      EXPECT_EQ(now->fragment_bitmap->cardinality(), 4u) << kind.column;
    }
  }
}

// Every file of every kind's index removed, cut short or scrambled: each filtered scan fails or
// returns the rows of a scan without indexes, and a missing file is never passed over.
TEST(IndexScanTest, DamagedFilesOfEveryKindFailOrGiveTheRightRows) {
  auto ds = indexed_table("damaged-kinds", false);
  for (const auto& kind : kind_cases()) {
    ASSERT_OK_AND_ASSIGN(auto entry, load_index_by_name(*ds, kind.column + "_idx"));
    ASSERT_TRUE(entry.has_value() && entry->files.has_value());
    ASSERT_OK_AND_ASSIGN(auto dir, index_dir(*ds, *entry));
    std::vector<std::vector<int64_t>> want;
    for (const auto& c : kind.filters) {
      scan::ScanRequest req;
      req.columns = {"id"};
      req.filter = c.filter;
      req.use_scalar_index = false;
      ASSERT_OK_AND_ASSIGN(auto rows, scan::scan_all(ds, req));
      want.push_back(ids_of(rows));
    }
    for (const auto& file : *entry->files) {
      ASSERT_OK_AND_ASSIGN(auto reader, ds->store()->open_reader(dir.child(file.path)));
      ASSERT_OK_AND_ASSIGN(auto original, reader->read_all());
      const std::vector<uint8_t> good(original.data(), original.data() + original.size());
      for (const std::string how : {"removed", "truncated", "scrambled"}) {
        SCOPED_TRACE(kind.plugin + " " + file.path + " " + how);
        if (how == "removed") {
          ASSERT_OK(ds->store()->delete_object(dir.child(file.path)));
        } else if (how == "truncated") {
          ASSERT_OK(ds->store()->put(
              dir.child(file.path),
              std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3)));
        } else {
          std::vector<uint8_t> bad = good;
          for (size_t i = 3; i < bad.size(); i += 5) bad[i] ^= 0xa5;
          ASSERT_OK(ds->store()->put(dir.child(file.path), bad));
        }
        auto fresh = reopened(*ds);
        size_t failed = 0;
        for (size_t i = 0; i < kind.filters.size(); ++i) {
          scan::ScanRequest req;
          req.columns = {"id"};
          req.filter = kind.filters[i].filter;
          auto got = scan::scan_all(fresh, req);
          if (!got) {
            ++failed;
            EXPECT_FALSE(got.error().to_string().empty());
            continue;
          }
          EXPECT_EQ(ids_of(*got), want[i]) << kind.filters[i].filter << ": other rows";
        }
        if (how == "removed") {
          EXPECT_GT(failed, 0u) << "a missing index file went unnoticed";
        }
        ASSERT_OK(ds->store()->put(dir.child(file.path), good));
      }
    }
  }
}

// Half floats through every index kind that takes them, against the same scans without indexes:
// NaN (above every number, and in a zone beside 2 it must not hide the 2), both zeros, the
// infinities and nulls, in zones of four rows and B-tree pages of eight.
// The ids `filter` selects through the indexes are those `reference` selects without them; with
// `indexed`, the plan searches an index.
void expect_index_answers_like_a_scan(const std::shared_ptr<Dataset>& ds, const std::string& filter,
                                      const std::string& reference, bool indexed) {
  scan::ScanRequest req;
  req.columns = {"id"};
  req.filter = reference;
  req.use_scalar_index = false;
  ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(ds, req));
  req.filter = filter;
  req.use_scalar_index = true;
  if (indexed) {
    ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
    EXPECT_EQ(plan->children().size(), 1u) << "index search in the plan";
  }
  ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
  EXPECT_EQ(ids_of(got), ids_of(want));
}

TEST(IndexScanTest, HalfFloatColumnsAnswerLikeAFullScan) {
  const std::vector<std::string> kinds = {"btree", "bitmap", "zonemap"};
  std::vector<arrow::Field> fields = {arrow::Field("id", DataType::int64(), false)};
  for (const auto& kind : kinds) fields.emplace_back("h_" + kind, DataType::float16(), true);
  const auto schema = arrow::Schema::make(fields);
  const std::vector<std::optional<uint16_t>> pool = {0x7E00,  // NaN
                                                     0x0000,  // +0
                                                     0x8000,  // -0
                                                     0x4000,  // 2
                                                     0x3C00,  // 1
                                                     0xBE00,  // -1.5
                                                     0x3800,  // 0.5
                                                     0x7C00,  // inf
                                                     0xFC00,  // -inf
                                                     std::nullopt};
  std::mt19937 rng(31);
  std::vector<std::optional<uint16_t>> values = {0x4000, 0x7E00, 0x4000, 0x7E00,   // 2 and NaN
                                                 0x7E00, 0x7E00, 0x7E00, 0x7E00,   // NaN only
                                                 0x8000, 0x8000, 0x8000, 0x8000};  // -0 only
  while (values.size() < 200) values.push_back(pool[rng() % pool.size()]);
  arrow::Int64Builder id;
  arrow::Float16Builder h;
  for (size_t i = 0; i < values.size(); ++i) {
    id.append(static_cast<int64_t>(i));
    values[i] ? h.append(arrow::Float16::from_bits(*values[i])) : h.append_null();
  }
  ASSERT_OK_AND_ASSIGN(auto ids, id.finish());
  ASSERT_OK_AND_ASSIGN(auto halves, h.finish());
  std::vector<arrow::ArrayRef> columns = {ids};
  for (size_t k = 0; k < kinds.size(); ++k) columns.push_back(halves);
  ASSERT_OK_AND_ASSIGN(auto batch, arrow::RecordBatch::make(schema, std::move(columns)));
  ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///half-floats", {batch}, 100,
                                                      Session::make_default()));
  for (const auto& kind : kinds) {
    ASSERT_OK_AND_ASSIGN(
        ds, testing::create_scalar_index(ds, "h_" + kind, kind, "h_" + kind + "_idx",
                                         kind == "zonemap"  ? R"({"rows_per_zone": 4})"
                                         : kind == "btree" ? R"({"zone_size": 8})"
                                                           : "{}"));
  }
  // Each filter is answered through the index and must select what its reference selects
  // without one. Plain numbers that a half float holds exactly are searched as half floats;
  // others compare in their own type, as the reference (the column widened to Float64) does.
  struct Case {
    std::string filter;
    std::string reference;
    bool indexed;
  };
  const auto half = [](std::string_view v) { return fmt::format("arrow_cast({}, 'Float16')", v); };
  std::vector<Case> cases;
  for (const std::string& pattern :
       {"{} > " + half("1"), "{} >= " + half("2"), "{} < " + half("1"), "{} <= " + half("-1.5"),
        "{} = " + half("2"), "{} = " + half("0"), "{} = " + half("-0.0"), "{} >= " + half("0"),
        "{} > " + half("0"), "{} < " + half("0"), "{} <= " + half("-0.0"),
        "{} BETWEEN " + half("-1") + " AND " + half("1"),
        "{} IN (" + half("0") + ", " + half("2") + ", " + half("7") + ")",
        std::string("{} IS NULL"), "{} = " + half("'NaN'"), "{} > " + half("'inf'"),
        "{} >= " + half("'NaN'"), "{} < " + half("'NaN'")}) {
    cases.push_back({pattern, pattern, true});
  }
  for (const char* pattern :
       {"{} > 1", "{} >= 2", "{} < 1", "{} <= -1.5", "{} = 2", "{} = 0", "{} = -0.0", "{} > 0",
        "{} < -0.0", "{} BETWEEN -1 AND 1", "{} IN (0, 2, 7)", "{} < 65504", "{} > -65504",
        "{} > 1e400", "{} >= 0.5"}) {
    cases.push_back({pattern, "", true});
  }
  // Zones cannot answer a negation, so NOT is only checked for its rows.
  for (const char* pattern :
       {"{} > 1.1", "{} = 1.1", "{} < 2049", "{} <= 0.1", "{} < 65520", "NOT ({} = 2)"}) {
    cases.push_back({pattern, "", false});
  }
  for (const auto& kind : kinds) {
    const std::string column = "h_" + kind;
    for (const auto& c : cases) {
      const std::string filter = fmt::format(fmt::runtime(c.filter), column);
      const std::string reference =
          fmt::format(fmt::runtime(c.reference.empty() ? c.filter : c.reference),
                      c.reference.empty() ? "CAST(" + column + " AS DOUBLE)" : column);
      SCOPED_TRACE(filter);
      expect_index_answers_like_a_scan(ds, filter, reference, c.indexed);
    }
  }
}

// Float and double columns asked for NaN, either zero or an infinity by value: each index kind
// answers as the comparison on every row does (NaN equal to nothing, -0 equal to +0), over
// fragments with and without the index.
TEST(IndexScanTest, FloatKeysOfNaNZerosAndInfinitiesAnswerLikeAFullScan) {
  const std::vector<std::string> kinds = {"btree", "bitmap", "zonemap"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::optional<double>> pool = {nan, 0.0, -0.0, 1.5, -2.0, inf, -inf,
                                                   std::nullopt};
  std::vector<arrow::Field> fields = {arrow::Field("id", DataType::int64(), false)};
  for (const auto& kind : kinds) {
    fields.emplace_back("d_" + kind, DataType::float64(), true);
    fields.emplace_back("f_" + kind, DataType::float32(), true);
  }
  const auto schema = arrow::Schema::make(fields);
  std::mt19937 rng(41);
  auto rows = [&](int64_t start, int64_t n) {
    arrow::Int64Builder id;
    arrow::Float64Builder d;
    arrow::Float32Builder f;
    for (int64_t i = 0; i < n; ++i) {
      id.append(start + i);
      const auto v = pool[rng() % pool.size()];
      v ? d.append(*v) : d.append_null();
      v ? f.append(static_cast<float>(*v)) : f.append_null();
    }
    std::vector<arrow::ArrayRef> columns = {id.finish().value()};
    const auto doubles = d.finish().value();
    const auto floats = f.finish().value();
    for (size_t k = 0; k < kinds.size(); ++k) {
      columns.push_back(doubles);
      columns.push_back(floats);
    }
    return arrow::RecordBatch::make(schema, std::move(columns)).value();
  };
  ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///float-keys", {rows(0, 120)}, 40,
                                                      Session::make_default()));
  for (const auto& kind : kinds) {
    for (const char* prefix : {"d_", "f_"}) {
      ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(
                                   ds, prefix + kind, kind, prefix + kind + "_idx",
                                   kind == "zonemap" ? R"({"rows_per_zone": 4})" : "{}"));
    }
  }
  // Rows the indexes do not cover, read with the whole filter.
  ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {rows(120, 40)}, 40));
  const std::vector<std::string> filters = {
      "{c} = arrow_cast('NaN', '{t}')", "{c} IN (arrow_cast('NaN', '{t}'), 1.5)", "{c} = -0.0",
      "{c} = 0.0", "{c} IN (-0.0, -2.0)", "{c} = arrow_cast('inf', '{t}')",
      "{c} = arrow_cast('-inf', '{t}')", "{c} >= arrow_cast('NaN', '{t}')"};
  for (const auto& kind : kinds) {
    for (const char* prefix : {"d_", "f_"}) {
      const std::string column = prefix + kind;
      for (const auto& pattern : filters) {
        const std::string filter =
            fmt::format(fmt::runtime(pattern), fmt::arg("c", column),
                        fmt::arg("t", std::string(prefix) == "d_" ? "Float64" : "Float32"));
        SCOPED_TRACE(filter);
        expect_index_answers_like_a_scan(ds, filter, filter, true);
      }
    }
  }
}

// A limit counted over index answers must also count the matches of fragments the index does not
// cover that come before them.
TEST(IndexScanTest, LimitCountsUncoveredFragmentsInOrder) {
  std::mt19937 rng(22);
  ASSERT_OK_AND_ASSIGN(
      auto ds, testing::create_table("memory:///limit-order", {random_rows(rng, 0, 600)}, 200,
                                     Session::make_default()));
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "bm_s", "bitmap", "bm_idx"));
  ASSERT_OK_AND_ASSIGN(auto entry, load_index_by_name(*ds, "bm_idx"));
  table::IndexMetadata narrower = entry.value();
  RoaringBitmap later;
  later.add(1);
  later.add(2);
  narrower.fragment_bitmap = std::make_shared<const RoaringBitmap>(later);
  ASSERT_OK_AND_ASSIGN(ds, testing::commit_index_entries(ds, {narrower}, {entry.value()}));
  for (uint64_t limit : {1u, 5u, 50u}) {
    for (std::optional<uint64_t> offset : {std::optional<uint64_t>{}, std::optional<uint64_t>{3}}) {
      SCOPED_TRACE(limit);
      scan::ScanRequest req;
      req.columns = {"id"};
      req.filter = "bm_s = 'c'";
      req.limit = limit;
      req.offset = offset;
      req.use_scalar_index = false;
      ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(ds, req));
      req.use_scalar_index = true;
      ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
      EXPECT_EQ(plan->children().size(), 1u);
      ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
      EXPECT_EQ(ids_of(got), ids_of(want));
    }
  }
}

// Versions of one table planned side by side, each more than once: every plan uses the indexes
// of its own version, whatever was planned before it.
TEST(IndexScanTest, EachVersionIsPlannedWithItsOwnIndexes) {
  std::mt19937 rng(23);
  ASSERT_OK_AND_ASSIGN(
      auto plain, testing::create_table("memory:///versions", {random_rows(rng, 0, 600)}, 200,
                                        Session::make_default()));
  ASSERT_OK_AND_ASSIGN(auto indexed, testing::create_scalar_index(plain, "bt_i", "btree", "bt_idx"));
  ASSERT_OK_AND_ASSIGN(auto entry, load_index_by_name(*indexed, "bt_idx"));
  ASSERT_OK_AND_ASSIGN(auto dropped, testing::commit_index_entries(indexed, {}, {entry.value()}));
  scan::ScanRequest req;
  req.columns = {"id"};
  req.filter = "bt_i >= 10 AND bt_i < 20";
  req.use_scalar_index = false;
  ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(plain, req));
  req.use_scalar_index = true;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [ds, searched] : {std::pair{plain, false}, std::pair{indexed, true},
                                       std::pair{dropped, false}, std::pair{indexed, true}}) {
      SCOPED_TRACE(fmt::format("round {}, version {}", round, ds->version()));
      ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
      EXPECT_EQ(plan->children().size(), searched ? 1u : 0u);
      ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
      EXPECT_EQ(ids_of(got), ids_of(want));
    }
  }
}

// Scalar indexes are never used over fragments that do not know their row count: the filter is
// then read from the rows, with the same answer.
TEST(IndexScanTest, AFragmentWithoutItsRowCountTurnsScalarIndexesOff) {
  std::mt19937 rng(29);
  ASSERT_OK_AND_ASSIGN(
      auto plain, testing::create_table("memory:///uncounted", {random_rows(rng, 0, 600)}, 200,
                                        Session::make_default()));
  ASSERT_OK_AND_ASSIGN(auto indexed, testing::create_scalar_index(plain, "bt_i", "btree", "bt_idx"));
  table::Manifest manifest = indexed->manifest();
  auto fragments = *manifest.fragments;
  fragments[1].physical_rows.reset();
  manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  auto uncounted =
      indexed->with_manifest(std::make_shared<const table::Manifest>(manifest), indexed->location());
  scan::ScanRequest req;
  req.columns = {"id"};
  req.filter = "bt_i >= 10 AND bt_i < 20";
  req.use_scalar_index = false;
  ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(indexed, req));
  req.use_scalar_index = true;
  for (const auto& [ds, searched] : {std::pair{indexed, true}, std::pair{uncounted, false}}) {
    SCOPED_TRACE(searched);
    ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(ds, req));
    EXPECT_EQ(plan->children().size(), searched ? 1u : 0u);
    ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(ds, req));
    EXPECT_EQ(ids_of(got), ids_of(want));
  }
  // A scan of the counted fragments alone still uses the index.
  req.fragments = std::vector<table::Fragment>{(*uncounted->manifest().fragments)[0]};
  ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(uncounted, req));
  EXPECT_EQ(plan->children().size(), 1u);
}

// An n-gram search of a needle without a whole trigram ("he", "bc a") answers with a subset of
// the matching rows (here none): the scan reads the covered rows too, with and without a limit.
TEST(IndexScanTest, AnNGramAnswerThatMayLeaveMatchesOutStillGivesEveryMatch) {
  std::mt19937 rng(5);
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("t", DataType::utf8(), true)});
  arrow::Int64Builder id;
  arrow::StringBuilder t;
  const char* words[] = {"abc", "abd", "xbc", "he", "hello", "cab", "bca", "zzz"};
  for (int64_t i = 0; i < 600; ++i) {
    id.append(i);
    if (rng() % 9 == 0) {
      t.append_null();
    } else {
      t.append(std::string(words[rng() % 8]) + " " + words[rng() % 8]);
    }
  }
  auto batch = arrow::RecordBatch::make(schema, {id.finish().value(), t.finish().value()}).value();
  auto ds = testing::create_table("memory:///ngram-subset", {batch}, 200, Session::make_default(),
                                  false);
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto indexed = testing::create_scalar_index(*ds, "t", "ngram", "t_idx", "{}");
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  ASSERT_OK_AND_ASSIGN(auto table, testing::delete_offsets(*indexed, 1, {0, 7, 150}));
  const struct {
    std::string filter;
    bool indexed;
  } cases[] = {
      {"contains(t, 'he')", true},
      {"contains(t, 'bc a')", true},
      {"contains(t, 'he') AND id % 3 = 0", true},
      {"contains(t, 'abc')", true},
      {"contains(t, 'abc') OR contains(t, 'he')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    scan::ScanRequest req;
    req.columns = {"id"};
    req.filter = c.filter;
    req.use_scalar_index = false;
    ASSERT_OK_AND_ASSIGN(auto want, scan::scan_all(table, req));
    const std::vector<int64_t> all = ids_of(want);
    ASSERT_FALSE(all.empty());
    req.use_scalar_index = true;
    ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(table, req));
    if (c.indexed) {
      EXPECT_EQ(plan->children().size(), 1u) << "index search in the plan";
    }
    ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(table, req));
    EXPECT_EQ(ids_of(got), all);
    // With a limit, as many rows, each of them a match.
    req.limit = 7;
    ASSERT_OK_AND_ASSIGN(auto limited, scan::scan_all(table, req));
    const std::vector<int64_t> some = ids_of(limited);
    EXPECT_EQ(some.size(), std::min<size_t>(7, all.size()));
    for (int64_t i : some) {
      EXPECT_TRUE(std::binary_search(all.begin(), all.end(), i)) << i;
    }
  }
}

// A window of one column with a level, as a store of spectra asks it: a B-tree on the retention
// time, a bitmap on the uint8 level (nulls among it), wide columns read after the filter. The
// level's literal is an integer, not the column's type.
struct Spectrum {
  int64_t id;
  std::optional<double> rt;
  std::optional<uint8_t> level;
};

// Rows `start` on: rt = id / 2 (none every 97th), level 1 every fifth row, 3 every 211th, else 2,
// none every 53rd; `id % 4` peaks and a native id of their own.
arrow::RecordBatch spectra_rows(int64_t start, int64_t n, std::vector<Spectrum>& made) {
  static const auto schema = arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("rt", DataType::float64(), true),
      arrow::Field("ms_level", DataType::uint8(), true),
      arrow::Field("mz", DataType::list(arrow::Field("item", DataType::float64(), true)), true),
      arrow::Field("native_id", DataType::utf8(), true),
  });
  arrow::Int64Builder id;
  arrow::Float64Builder rt;
  arrow::UInt8Builder level;
  arrow::ListBuilder mz(std::make_unique<arrow::Float64Builder>());
  arrow::StringBuilder native;
  for (int64_t i = start; i < start + n; ++i) {
    Spectrum s{i, std::nullopt, std::nullopt};
    if (i % 97 != 13) s.rt = static_cast<double>(i) / 2;
    if (i % 53 != 7) s.level = i % 211 == 5 ? 3 : i % 5 == 0 ? 1 : 2;
    id.append(i);
    s.rt ? rt.append(*s.rt) : rt.append_null();
    s.level ? level.append(*s.level) : level.append_null();
    auto& values = mz.values_as<arrow::Float64Builder>();
    for (int64_t k = 0; k < i % 4; ++k) values.append(100.0 + static_cast<double>(i) + k);
    mz.append();
    native.append("scan=" + std::to_string(i));
    made.push_back(s);
  }
  return arrow::RecordBatch::make(schema, {id.finish().value(), rt.finish().value(),
                                           level.finish().value(), mz.finish().value(),
                                           native.finish().value()})
      .value();
}

// The live rows of `rows` in the window with the level, in id order.
std::vector<int64_t> window_ids(const std::vector<Spectrum>& rows, const std::set<int64_t>& deleted,
                                double lo, double hi, int64_t level) {
  std::vector<int64_t> out;
  for (const auto& r : rows) {
    if (deleted.contains(r.id) || !r.rt || !r.level) continue;
    if (*r.rt >= lo && *r.rt <= hi && *r.level == level) out.push_back(r.id);
  }
  return out;
}

// Every row's wide columns are its own: the peaks and native id the row was written with.
void expect_own_wide_columns(const arrow::RecordBatch& batch) {
  const auto& ids = batch.column(0)->as<arrow::Int64Array>();
  const auto& mz = batch.column(3)->as<arrow::ListArray>();
  const auto& native = batch.column(4)->as<arrow::StringArray>();
  const auto& peaks = mz.values()->as<arrow::Float64Array>();
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    const int64_t i = ids.value(r);
    EXPECT_EQ(native.value(r), "scan=" + std::to_string(i));
    ASSERT_EQ(mz.value_length(r), i % 4) << i;
    for (int64_t k = 0; k < i % 4; ++k) {
      EXPECT_EQ(peaks.value(mz.value_offset(r) + k), 100.0 + static_cast<double>(i) + k) << i;
    }
  }
}

TEST(IndexScanTest, WindowsWithALevelGiveTheirRowsThroughBothIndexesAndTheKeptScans) {
  std::vector<Spectrum> rows;
  ASSERT_OK_AND_ASSIGN(auto plain, testing::create_table("memory:///spectra-window",
                                                         {spectra_rows(0, 3000, rows)}, 1000,
                                                         Session::make_default()));
  ASSERT_OK_AND_ASSIGN(auto by_rt, testing::create_scalar_index(plain, "rt", "btree", "rt_idx"));
  ASSERT_OK_AND_ASSIGN(auto indexed,
                       testing::create_scalar_index(by_rt, "ms_level", "bitmap", "level_idx"));
  std::set<int64_t> deleted;
  // Within the narrow windows below, and in the second fragment.
  ASSERT_OK_AND_ASSIGN(auto with_deletions, testing::delete_offsets(indexed, 0, {203, 205, 220}));
  ASSERT_OK_AND_ASSIGN(with_deletions, testing::delete_offsets(with_deletions, 1, {0, 1, 2, 500}));
  for (int64_t i : {203, 205, 220, 1000, 1001, 1002, 1500}) deleted.insert(i);
  // Rows past the indexes' fragments: the indexes miss them, and the read filters them itself.
  std::vector<Spectrum> later_rows = rows;
  ASSERT_OK_AND_ASSIGN(auto appended, testing::append_table(with_deletions,
                                                            {spectra_rows(3000, 400, later_rows)},
                                                            1000));
  std::vector<table::IndexMetadata> entries;
  for (const std::string name : {"rt_idx", "level_idx"}) {
    ASSERT_OK_AND_ASSIGN(auto entry, load_index_by_name(*appended, name));
    ASSERT_TRUE(entry.has_value());
    entries.push_back(*entry);
  }
  ASSERT_OK_AND_ASSIGN(auto dropped, testing::commit_index_entries(appended, {}, entries));

  const struct {
    double lo, hi;
    int64_t level;
    const char* what;
  } windows[] = {
      {100.25, 104.75, 2, "a few rows, some of other levels or deleted"},
      {100.25, 104.75, 1, "the same rows, another level"},
      {99.75, 100.25, 2, "one row, of another level"},
      {99.75, 100.25, 1, "one row of the level"},
      {10.25, 1400.75, 2, "more rows than the first search may leave to the filter"},
      {10.25, 1400.75, 3, "a rare level"},
      {0.25, 1700.75, 7, "a level no row has"},
      {1550.25, 1560.75, 2, "rows the indexes do not cover"},
      {1490.25, 1510.75, 1, "rows on both sides of the indexed fragments' end"},
  };
  struct Version {
    std::shared_ptr<Dataset> ds;
    const std::vector<Spectrum>* rows;
    std::set<int64_t> deleted;
    size_t searches;  // index searches in the plan
    const char* what;
  };
  const std::vector<Version> versions = {
      {plain, &rows, {}, 0, "no index"},
      {indexed, &rows, {}, 1, "both indexes"},
      {with_deletions, &rows, deleted, 1, "deleted rows"},
      {appended, &later_rows, deleted, 1, "a fragment the indexes miss"},
      {dropped, &later_rows, deleted, 0, "the indexes dropped"},
  };
  // Each version asked twice, after the others: a scan kept for one version never answers
  // another (with or without its indexes).
  for (int round = 0; round < 2; ++round) {
    for (const auto& v : versions) {
      for (const auto& w : windows) {
        SCOPED_TRACE(fmt::format("round {}, {}: {} [{}, {}] level {}", round, v.what, w.what,
                                 w.lo, w.hi, w.level));
        auto shape = scan::filter_shape("rt >= 0.5 AND rt <= 0.5 AND ms_level = 1");
        ASSERT_TRUE(shape.has_value());
        shape->params = {query::ScalarValue::float64(w.lo), query::ScalarValue::float64(w.hi),
                         query::ScalarValue::int64(w.level)};
        scan::ScanRequest req;
        req.columns = {"id", "rt", "ms_level", "mz", "native_id"};
        req.shaped_filter = std::make_shared<const scan::FilterShape>(*shape);
        req.early_read = scan::EarlyRead::kByWidth;
        ASSERT_OK_AND_ASSIGN(auto plan, scan::plan_scan(v.ds, req));
        EXPECT_EQ(plan->children().size(), v.searches);
        ASSERT_OK_AND_ASSIGN(auto got, scan::scan_all(v.ds, req));
        EXPECT_EQ(ids_of(got), window_ids(*v.rows, v.deleted, w.lo, w.hi, w.level));
        expect_own_wide_columns(got);
      }
    }
  }
}

}  // namespace
}  // namespace torvo::dsindex
