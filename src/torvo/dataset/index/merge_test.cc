// The merge of an index's deltas refuses groups it cannot merge with their own texts, and leaves
// a group alone when any of its entries cannot be opened.
#include "torvo/dataset/index/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "platform/jsonb/jsonb.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"

namespace torvo::dsindex {
namespace {

using arrow::DataType;

RoaringBitmap fragments(std::initializer_list<uint32_t> ids) {
  RoaringBitmap out;
  for (uint32_t id : ids) out.add(id);
  return out;
}

// Ids run on from `start` and `k` cycles through 0 to 16, so keyed_rows(100, 30) begins with id
// 100 and k = 15.
arrow::RecordBatch keyed_rows(int64_t start, int64_t n) {
  arrow::Int64Builder id, k;
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    k.append(i % 17);
  }
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("k", DataType::int64(), true)});
  return arrow::RecordBatch::make(schema, {id.finish().value(), k.finish().value()}).value();
}

// Fragments 0 and 1 under a B-tree "k_idx" and a bitmap "k_bm" on `k`; fragment 2 unindexed.
struct Fixture {
  std::shared_ptr<Dataset> ds;
  table::IndexMetadata btree;
  table::IndexMetadata bitmap;
};

Fixture make_fixture() {
  Fixture fx;
  // At 50 rows a fragment, the 100 rows make fragments 0 and 1.
  auto ds = testing::create_table("memory:///delta-merge", {keyed_rows(0, 100)}, 50,
                                  Session::make_default());
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  auto indexed = testing::create_scalar_index(*ds, "k", "btree", "k_idx");
  EXPECT_TRUE(indexed.has_value()) << indexed.error().to_string();
  indexed = testing::create_scalar_index(*indexed, "k", "bitmap", "k_bm");
  EXPECT_TRUE(indexed.has_value()) << indexed.error().to_string();
  // The append must follow both index builds: its 30 rows then form fragment 2, which neither
  // entry covers.
  auto appended = testing::append_table(*indexed, {keyed_rows(100, 30)}, 50);
  EXPECT_TRUE(appended.has_value()) << appended.error().to_string();
  fx.ds = *appended;
  // Both entries are read from the version after the append, the one the merge is later given as
  // its snapshot.
  fx.btree = **load_index_by_name(*fx.ds, "k_idx");
  fx.bitmap = **load_index_by_name(*fx.ds, "k_bm");
  return fx;
}

TEST(DeltaMerge, GroupsThatCannotBeMergedAreRefusedOrLeftAlone) {
  // One fixture serves all cases because the groups are edited copies of its entries and no
  // outcome is committed.
  Fixture fx = make_fixture();
  // The bitmap entry takes the B-tree's name so that the two look like deltas of one index.
  auto renamed = [](table::IndexMetadata e) {
    e.name = "k_idx";
    return e;
  };
  auto without_coverage = renamed(fx.bitmap);
  // Coverage is checked for the whole group before anything else, so one later entry without it is
  // enough to refuse the merge.
  without_coverage.fragment_bitmap = nullptr;
  auto on_a_missing_field = fx.btree;
  // No column has field id 99. The merge finds the column by this id and not by the index's name,
  // and the error quotes the id.
  on_a_missing_field.fields = {99};
  auto vector_details = renamed(fx.bitmap);
  auto details = std::make_shared<google::protobuf::Any>();
  // This makes one vector entry in a group of two. The merge takes the vector path only when the
  // two counts agree, so 1 against 2 is refused.
  details->set_type_url("/torvo.table.VectorIndexDetails");
  vector_details.index_details = std::move(details);
  // Only the details' type changes; uuid, fields and coverage stay the B-tree's. The merge
  // recognises the system kinds by the ending of this type text.
  auto of_type = [&](const char* url) {
    auto e = fx.btree;
    auto any = std::make_shared<google::protobuf::Any>();
    any->set_type_url(url);
    e.index_details = std::move(any);
    return e;
  };
  const auto reuse = of_type("/torvo.table.FragmentReuseIndexDetails");
  const auto mem_wal = of_type("/torvo.table.MemWalIndexDetails");
  // A later delta whose directory is gone.
  auto files_missing = fx.btree;
  // The first entry keeps fragments 0 and 1, so fragment 2 is still to be read and the merge goes
  // on to open every entry. The new uuid names a directory nothing was written to, so that open
  // fails and the group is left alone.
  files_missing.uuid = table::new_uuid();
  files_missing.files = std::nullopt;
  files_missing.fragment_bitmap = std::make_shared<const RoaringBitmap>(fragments({2}));

  struct Case {
    std::string label;
    std::vector<table::IndexMetadata> group;
    // An error text, or empty: no outcome and no error.
    std::string error;
    // Read only when `error` is empty: it tells a merge that produced an entry from one that left
    // the group as it was.
    bool merged = false;
  };
  const std::vector<Case> cases = {
      {"one entry", {fx.btree}, "", true},
      {"no entries", {}, "Append index: no previous index found"},
      {"a later delta without coverage",
       {fx.btree, without_coverage},
       "Please upgrade torvo to 0.8+ to use this function"},
      {"the first field id not in the schema",
       {on_a_missing_field},
       "Append index: column 99 does not exist"},
      {"deltas of two scalar kinds", {fx.btree, renamed(fx.bitmap)}, "invalid index deltas"},
      {"a vector delta among scalar ones", {fx.btree, vector_details}, "invalid index deltas"},
      {"a later delta whose files are missing", {fx.btree, files_missing}, ""},
      {"a fragment-reuse entry", {reuse}, "Append index: invalid index type: FragmentReuse"},
      {"a write-ahead-log entry", {mem_wal}, "Append index: invalid index type: MemWal"},
      {"a system entry among scalar ones", {fx.btree, reuse}, "invalid index deltas"},
  };
  // Each case runs in a lambda called on the spot, so a failed ASSERT leaves only that case and
  // the later ones still run.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.label);
    std::vector<const table::IndexMetadata*> group;
    // The pointers refer to entries inside `cases`, which outlives the call.
    for (const auto& e : c.group) group.push_back(&e);
    auto outcome = merge_scalar_index_deltas(fx.ds, group, IndexOptimizeOptions{});
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      ASSERT_EQ(outcome->has_value(), c.merged);
      if (c.merged) {
        // The entry's own fragments 0 and 1, plus fragment 2, which the merge read afresh.
        EXPECT_EQ((*outcome)->merged_fragment_bitmap, fragments({0, 1, 2}));
      }
      return;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), TorvoErrorKind::kIndex);
    if (c.error == "invalid index deltas") {
      // The full text lists the group's entries, whose uuids differ from run to run, so it is
      // computed here and the table holds just a marker.
      EXPECT_EQ(outcome.error().message(),
                "Append index: invalid index deltas: " + index_list_debug_text(group));
    } else {
      EXPECT_EQ(outcome.error().message(), c.error);
    }
  }();
}

// One column for each kind of index under test. Row 100, for instance, has k = 15, text "w0 v100"
// and the document {"a": 4}.
arrow::RecordBatch documents(int64_t start, int64_t n) {
  arrow::Int64Builder id, k;
  arrow::StringBuilder t;
  arrow::LargeBinaryBuilder doc;
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    k.append(i % 17);
    t.append(fmt::format("w{} v{}", i % 4, i));
    auto bytes = jsonb::encode_json_text(fmt::format(R"({{"a": {}}})", i % 6)).value();
    doc.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("k", DataType::int64(), true),
                                     arrow::Field("t", DataType::utf8(), true),
                                     arrow::Field("doc", DataType::large_binary(), true)});
  return arrow::RecordBatch::make(schema, {id.finish().value(), k.finish().value(),
                                           t.finish().value(), doc.finish().value()})
      .value();
}

// Runs the same filter with or without the scalar indexes. A failed scan is recorded as a test
// failure and gives an empty list.
std::vector<int64_t> ids_where(const std::shared_ptr<const Dataset>& ds, const std::string& where,
                               bool use_index) {
  scan::ScanRequest r;
  r.columns = {"id"};
  r.filter = where;
  r.use_scalar_index = use_index;
  auto batch = scan::scan_all(ds, r);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::vector<int64_t> out;
  if (!batch) return out;
  const auto& ids = batch->column(0)->as<arrow::Int64Array>();
  for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
  // Sorted because an indexed and a plain scan may return the same rows in different orders.
  std::sort(out.begin(), out.end());
  return out;
}

// Every fragment an index covered is deleted, then rows are appended: the optimize builds the
// index afresh over the appended rows alone, as the same kind with the same settings.
TEST(DeltaMerge, AnIndexWhoseFragmentsAreAllGoneIsBuiltAfresh) {
  struct Case {
    std::string plugin;
    std::string column;
    std::string params;
    std::string filter;  // empty: no filter reaches the kind
  };
  // Each filter matches some of the appended rows 100 to 129: k = 3 finds ids 105 and 122, and 'a'
  // = 2 finds 104, 110, 116, 122 and 128.
  const std::vector<Case> cases = {
      {"btree", "k", "{}", "k = 3"},
      {"bitmap", "k", "{}", "k IN (1, 16)"},
      {"zonemap", "k", R"({"rows_per_zone": 8})", "k > 14"},
      {"json", "doc", R"({"target_index_type": "btree", "path": "$.a"})",
       "json_get_int(doc, 'a') = 2"},
      {"inverted", "t", "{}", ""},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.plugin);
    auto session = Session::make_default();
    ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///rebuilt-" + c.plugin,
                                                        {documents(0, 100)}, 50, session));
    ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, c.column, c.plugin, "idx", c.params));
    ASSERT_OK_AND_ASSIGN(auto before, open_index_by_id(*ds, c.column,
                                                       table::uuid_to_string(
                                                           (**load_index_by_name(*ds, "idx")).uuid),
                                                       nullptr));
    // The settings are taken while the original entry still stands, as the optimize replaces it.
    ASSERT_OK_AND_ASSIGN(auto params, before.scalar->parameters());
    // This matches every row of both indexed fragments. With those fragments gone the merge has no
    // covered fragment to keep, which is what sends it to a fresh build in place of an update.
    auto deleted = delete_rows(ds, "id < 100");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    ASSERT_OK_AND_ASSIGN(ds, testing::append_table(deleted->new_dataset, {documents(100, 30)}, 50));
    ASSERT_EQ(ds->manifest().fragments->size(), 1u);
    // The id is read from the manifest, since an appended fragment does not reuse the number 0
    // just because it is now the only one.
    const uint32_t appended = static_cast<uint32_t>(ds->manifest().fragments->front().id);
    // `ds` is moved to the new version here, so the lookups that follow see the rebuilt entry.
    ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));

    ASSERT_OK_AND_ASSIGN(auto entries, load_indices_by_name(*ds, "idx"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(*entries.front().fragment_bitmap, fragments({appended}));
    ASSERT_OK_AND_ASSIGN(auto after, open_index_by_id(*ds, c.column,
                                                      table::uuid_to_string(entries.front().uuid),
                                                      nullptr));
    ASSERT_OK_AND_ASSIGN(auto rebuilt, after.scalar->parameters());
    // A JSON index answers with its target's parameters, so in that case both sides describe the
    // B-tree inside it.
    EXPECT_EQ(rebuilt.index_type, params.index_type);
    EXPECT_EQ(rebuilt.params, params.params);
    if (!c.filter.empty()) {
      // The scan without an index is the reference. It must find something, or two empty answers
      // would count as agreement.
      const auto want = ids_where(ds, c.filter, false);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(ids_where(ds, c.filter, true), want);
    }
    // Only the appended rows are held.
    if (c.plugin == "inverted") {
      ASSERT_OK_AND_ASSIGN(auto text, after.statistics());
      // The old index held 100 documents; partitions carried over from it would push the count
      // above the 30 appended.
      EXPECT_EQ(nlohmann::json::parse(text)["num_docs"], 30) << text;
    }
    // This asks the opened index itself, whereas the earlier check read the bitmap recorded in its
    // entry.
    ASSERT_OK_AND_ASSIGN(auto covered, after.scalar->calculate_included_frags());
    EXPECT_EQ(covered, fragments({appended}));
  }();
}

arrow::RecordBatch vectors(int64_t start, int64_t n) {
  constexpr int32_t kDim = 8;
  arrow::Int64Builder id;
  std::vector<float> values;
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    // The generator is seeded from the row number alone, so vectors(row, 1) reproduces exactly the
    // vector stored for that row. The queries below depend on this.
    std::mt19937 rng(static_cast<uint32_t>(i) + 1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int32_t j = 0; j < kDim; ++j) values.push_back(unit(rng));
  }
  auto vec = *arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true),
                                              kDim, arrow::Float32Array::from_values(values));
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("vec", vec->type(), true)});
  return arrow::RecordBatch::make(schema, {id.finish().value(), vec}).value();
}

// An entry written without details whose directory holds an index file is a vector index, and
// its deltas are merged as one.
TEST(DeltaMerge, AVectorEntryWithoutDetailsIsMergedAsAVectorIndex) {
  auto session = Session::make_default();
  ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///vector-no-details",
                                                      {vectors(0, 300)}, 150, session));
  testing::VectorIndexSpec spec;
  spec.num_partitions = 2;
  ASSERT_OK_AND_ASSIGN(ds, testing::create_vector_index(ds, "vec", "vec_idx", spec));
  // The test rests on the helper writing no details; if it began to, the path meant here would no
  // longer be reached.
  ASSERT_FALSE((**load_index_by_name(*ds, "vec_idx")).index_details);
  ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {vectors(300, 40)}, 150));
  IndexOptimizeOptions options;
  options.merge_all = true;
  ASSERT_OK(optimize_indices(ds, options));
  ASSERT_OK_AND_ASSIGN(auto entries, load_indices_by_name(*ds, "vec_idx"));
  ASSERT_EQ(entries.size(), 1u);
  // Two fragments of 150 rows and the one appended must all be covered by the single entry.
  for (const auto& f : *ds->manifest().fragments) {
    EXPECT_TRUE(entries.front().fragment_bitmap->contains(static_cast<uint32_t>(f.id))) << f.id;
  }
  // Row 5 was there when the index was built, while 301 and 333 came with the append, so both old
  // and newly merged rows are looked up.
  for (int64_t row : {5, 301, 333}) {
    const auto key = vectors(row, 1).column(1)->as<arrow::FixedSizeListArray>().values();
    std::vector<std::vector<int64_t>> answers;
    for (bool use_index : {true, false}) {
      scan::ScanRequest r;
      r.columns = {"id"};
      ASSERT_OK(scan::set_vector_query(r, *ds, "vec", key, 5));
      // Both of the index's partitions are probed, so no neighbour is missed for lying in an
      // unvisited one.
      r.nearest->minimum_nprobes = 2;
      r.nearest->use_index = use_index;
      ASSERT_OK_AND_ASSIGN(auto found, scan::scan_all(ds, r));
      const auto& ids = found.column_by_name("id")->as<arrow::Int64Array>();
      std::vector<int64_t> got(ids.values().begin(), ids.values().end());
      // Sorting makes this a comparison of which five rows are found, not of their ranking.
      std::sort(got.begin(), got.end());
      answers.push_back(std::move(got));
    }
    EXPECT_EQ(answers[0], answers[1]) << "row " << row;
  }
}

// While a deferred compaction's reuse entry stands, the merge of an index's deltas opens the
// index through it; the merged entry still records what the index says of itself: the version
// of a full-text index's postings (the entry it came from recorded none, as older writers left
// it) and each kind's parameters.
TEST(DeltaMerge, AMergeAfterADeferredRemapKeepsTheIndexVersionAndParameters) {
  struct Case {
    std::string label;
    std::string plugin;
    std::string column;
    std::string params;
    const char* postings_format;     // the full-text format the index is built in; null: unset
    std::optional<int32_t> version;  // the merged entry's; none: the created entry's
  };
  const std::vector<Case> cases = {
      {"inverted, format 1", "inverted", "t", "{}", "1", 1},
      {"inverted, format 2", "inverted", "t", "{}", "2", 2},
      {"zonemap", "zonemap", "k", R"({"rows_per_zone": 8})", nullptr, std::nullopt},
      {"bloomfilter", "bloomfilter", "k", R"({"number_of_items": 64})", nullptr, std::nullopt},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.label);
    auto session = Session::make_default();
    const std::string uri =
        "memory:///merged-after-reuse-" + c.plugin + (c.postings_format ? c.postings_format : "");
    ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table(uri, {documents(0, 100)}, 50, session));
    if (c.postings_format) setenv("TORVO_FTS_FORMAT_VERSION", c.postings_format, 1);
    auto indexed = testing::create_scalar_index(ds, c.column, c.plugin, "idx", c.params);
    // Cleared before the result is checked, so a failed build cannot leave the setting to later
    // cases. The merge also runs without it, so the version expected below has to come from the
    // index.
    unsetenv("TORVO_FTS_FORMAT_VERSION");
    ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
    ds = *indexed;
    table::IndexMetadata created = **load_index_by_name(*ds, "idx");
    if (c.plugin == "inverted") {
      table::IndexMetadata bare = created;
      bare.index_version = 0;
      // `bare` replaces `created` under the same uuid, so the files stay and only the recorded
      // version is lost. With 0 in the old entry, a merged version of 1 or 2 can come only from
      // the opened index.
      ASSERT_OK_AND_ASSIGN(ds, testing::commit_index_entries(ds, {bare}, {created}));
    }
    ASSERT_OK_AND_ASSIGN(auto before, open_index_by_id(*ds, c.column,
                                                       table::uuid_to_string(created.uuid),
                                                       nullptr));
    ASSERT_OK_AND_ASSIGN(auto params, before.scalar->parameters());

    // Ids 2, 11, 20 and so on up to 92 are deleted, which takes rows from both fragments and gives
    // the compaction something to rewrite.
    ASSERT_OK_AND_ASSIGN(ds, testing::delete_then_compact_deferring_remap(ds, "id % 9 = 2"));
    // Without a standing reuse entry the index would be opened directly and the case would prove
    // nothing about remapping.
    ASSERT_TRUE(frag_reuse_index_uuid(*ds).value().has_value());
    // A lone entry that covers every live fragment is left untouched, so rows it lacks are needed
    // to force the merge that the uuid check below looks for.
    ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {documents(100, 30)}, 50));
    ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));

    ASSERT_OK_AND_ASSIGN(auto entries, load_indices_by_name(*ds, "idx"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries.front().uuid, created.uuid);
    // For the kinds that name no version, the merged entry is expected to keep the created one's.
    EXPECT_EQ(entries.front().index_version, c.version.value_or(created.index_version));
    ASSERT_OK_AND_ASSIGN(auto after, open_index_by_id(*ds, c.column,
                                                      table::uuid_to_string(entries.front().uuid),
                                                      nullptr));
    ASSERT_OK_AND_ASSIGN(auto merged, after.scalar->parameters());
    EXPECT_EQ(merged.index_type, params.index_type);
    EXPECT_EQ(merged.params, params.params);
  }();
}

// An updated entry's details: a full-text index's are made from its parameters, whatever the old
// entry recorded (none, or a record written without the settings); another kind recorded without
// details stays without them. Either way the merged entry opens and answers.
TEST(DeltaMerge, AnUpdatedEntryRecordsDetailsItsIndexCanBeOpenedBy) {
  struct Case {
    std::string label;
    std::string plugin;
    std::string column;
    std::string params;
    bool details_dropped;  // else: an empty record of the kind's type
  };
  const std::vector<Case> cases = {
      {"inverted, no details", "inverted", "t", R"({"lower_case": false, "with_position": true})",
       true},
      {"inverted, empty details", "inverted", "t",
       R"({"lower_case": false, "with_position": true})", false},
      {"btree, no details", "btree", "k", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto session = Session::make_default();
    // The pointer difference is the case's position, 0 to 2; the plugin name would not do, as two
    // cases share it.
    const std::string uri = fmt::format("memory:///updated-details-{}", &c - cases.data());
    ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table(uri, {documents(0, 100)}, 50, session));
    ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, c.column, c.plugin, "idx", c.params));
    const table::IndexMetadata created = **load_index_by_name(*ds, "idx");
    ASSERT_TRUE(created.index_details);
    // The complete record made at creation is kept as the reference for the merged entry's
    // details.
    const google::protobuf::Any made = *created.index_details;
    table::IndexMetadata bare = created;
    if (c.details_dropped) {
      // As writers that kept no details left it: no version either.
      bare.index_details.reset();
      bare.index_version = 0;
    } else {
      google::protobuf::Any empty;
      // Type without settings: lower_case and with_position can then be learned only from the
      // index's own files.
      empty.set_type_url(made.type_url());
      bare.index_details = std::make_shared<const google::protobuf::Any>(std::move(empty));
    }
    // The altered entry keeps the uuid, so it still points at the files just built.
    ASSERT_OK_AND_ASSIGN(ds, testing::commit_index_entries(ds, {bare}, {created}));
    // Gives the merge a fragment to read; otherwise the entry would be returned unchanged.
    ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {documents(100, 30)}, 50));
    ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));

    ASSERT_OK_AND_ASSIGN(auto entries, load_indices_by_name(*ds, "idx"));
    ASSERT_EQ(entries.size(), 1u);
    const auto& merged = entries.front();
    ASSERT_NE(merged.uuid, created.uuid);
    if (c.plugin == "inverted") {
      ASSERT_TRUE(merged.index_details);
      EXPECT_EQ(merged.index_details->type_url(), made.type_url());
      // Equal bytes show that the non-default settings came through the index's parameters, since
      // the old entry no longer held them.
      EXPECT_EQ(merged.index_details->value(), made.value());
    } else {
      // The merge hands back details with no type for this entry, and they must end up as absent,
      // not as an empty record.
      EXPECT_FALSE(merged.index_details);
    }
    ASSERT_OK_AND_ASSIGN(
        auto opened, open_index_by_id(*ds, c.column, table::uuid_to_string(merged.uuid), nullptr));
    ASSERT_OK_AND_ASSIGN(auto covered, opened.scalar->calculate_included_frags());
    // Three fragments are live: two from the first 100 rows and one from the append. The index
    // must hold rows of each.
    EXPECT_EQ(covered.cardinality(), ds->manifest().fragments->size());
  }
}

}  // namespace
}  // namespace torvo::dsindex
