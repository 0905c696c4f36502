/*
 * Checks how the next manifest of a table is derived from the current one and an operation, down
 * to fragment ids, row ids, versions, feature flags and index coverage. Many tests go through
 * build(), which wraps the operation in a transaction and hands it to build_manifest; others call
 * the single steps directly, and those change the list or counter passed to them in place. Tables
 * made by existing() are at version 3, so a build on one yields version 4, the number that
 * expected creation and update versions rest on. Tables of cases run in a loop under SCOPED_TRACE,
 * so a failure names its case.
 */
#include "torvo/dataset/commit/manifest_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/commit/test_support.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/index/registry.h"
#include "torvo/table/row_ids.h"
#include "torvo/table/row_versions.h"

namespace torvo::commit {
namespace {

using namespace testing;
namespace op = table::op;
using table::Operation;

// Makes a current table of format 2.0 at version 3 for build() to start from. Leaving max_id empty
// makes the builder work out the largest fragment id from the list itself. The tag is set so that
// a test can tell whether a build carries it over. The fragments sit behind a pointer to const, so
// copies of a manifest may share one list without one altering the other.
Manifest existing(std::vector<Fragment> fragments, std::optional<uint32_t> max_id = {}) {
  auto m = Manifest::create(two_column_schema(),
                            std::make_shared<const std::vector<Fragment>>(std::move(fragments)),
                            table::DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
  m.version = 3;
  m.max_fragment_id = max_id;
  m.tag = "old";
  return m;
}

// Runs one build the way a commit would: the transaction reads at the current table's version, or
// at 0 when current is null, which stands for a table that does not exist yet. The name x.txn is
// what FragmentIdsAndCounters expects to find as the manifest's transaction file.
Result<BuiltManifest> build(const Manifest* current, Operation operation,
                            std::vector<IndexMetadata> indices = {},
                            ManifestWriteOptions config = {}) {
  auto txn = Transaction::create(current ? current->version : 0, std::move(operation));
  return build_manifest(current, std::move(indices), txn, "x.txn", config);
}

TEST(BuildManifest, FragmentIdsAndCounters) {
  auto schema = two_column_schema();
  // A current of nullopt means that the operation creates the table. The expected ids are compared
  // in list order, so a case checks where fragments end up as well as how they are numbered.
  struct Case {
    std::string name;
    std::optional<Manifest> current;
    Operation operation;
    std::vector<uint64_t> ids;
    std::optional<uint32_t> max_id;
  };
  // A new fragment with id 0 is waiting for a number. In the second case the recorded maximum 9
  // outranks the largest listed id 4, so numbering goes on at 10. In the append case nothing is
  // recorded, so 4 is the base: the 0 becomes 5, 7 is kept, and the maximum ends at 7. A delete
  // leaves the maximum at 3 although fragment 3 is gone, which keeps its id from being given out
  // again. Reserving 3 ids above 9 gives 12.
  std::vector<Case> cases = {
      {"new table by overwrite",
       std::nullopt,
       op::Overwrite{{fragment(0), fragment(0)}, schema},
       {0, 1},
       1},
      {"overwrite continues above the recorded maximum",
       existing({fragment(0), fragment(1), fragment(4)}, 9),
       op::Overwrite{{fragment(0), fragment(0)}, schema},
       {10, 11},
       11},
      {"append assigns only ids of 0, counter from largest id",
       existing({fragment(1), fragment(4)}),
       op::Append{{fragment(0), fragment(7)}},
       {1, 4, 5, 7},
       7},
      {"empty table counter starts at 0", existing({}), op::Append{{fragment(0)}}, {0}, 0},
      {"delete removes and replaces; unknown ids ignored",
       existing({fragment(1), fragment(2), fragment(3)}, 3),
       op::Delete{{fragment(2, 9)}, {3, 42}, "x"},
       {1, 2},
       3},
      {"reserve moves the maximum up", existing({fragment(9)}), op::ReserveFragments{3}, {9}, 12},
      {"reserve on an empty table", existing({}), op::ReserveFragments{4}, {}, 4},
      {"merge keeps given ids and sorts",
       existing({fragment(1)}),
       op::Merge{{fragment(5), fragment(1)}, schema},
       {1, 5},
       5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.current ? &*c.current : nullptr, c.operation);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(ids_of(*built->manifest.fragments), c.ids);
    EXPECT_EQ(built->manifest.max_fragment_id, c.max_id);
    // A table that is being created starts at version 1, and an existing one goes from 3 to 4.
    EXPECT_EQ(built->manifest.version, c.current ? c.current->version + 1 : 1);
    EXPECT_EQ(built->manifest.transaction_file, "x.txn");
    // A tag belongs to the manifest it was set on, so the value "old" from existing() must not
    // reach the next version.
    EXPECT_FALSE(built->manifest.tag.has_value());
  }
}

// The counter holds the next id to give out, not the last one given. Starting at 10, the first 0
// takes 10, the preset 7 stays and uses up nothing, and the last 0 takes 11, which leaves the
// counter at 12. The row counts differ so that the test can tell a renumbered fragment from a
// swapped one.
TEST(BuildManifest, NewFragmentsTakeTheCounter) {
  std::vector<Fragment> fresh = {fragment(0, 3), fragment(7, 4), fragment(0, 5)};
  uint64_t counter = 10;
  assign_new_fragment_ids(fresh, counter);
  EXPECT_EQ(ids_of(fresh), (std::vector<uint64_t>{10, 7, 11}));
  EXPECT_EQ(counter, 12u);
  EXPECT_EQ(fresh[2].physical_rows, 5u);
}

TEST(BuildManifest, RefusedBuilds) {
  auto schema = two_column_schema();
  auto current = existing({fragment(1)});
  auto rowless = current;
  ManifestWriteOptions plain;
  ManifestWriteOptions stable{.with_stable_row_ids = true};
  ManifestWriteOptions wants_2_0{.new_storage_format = table::DataStorageFormat("torvo", "2.0")};
  // Raising the minor number makes this fragment's file a 2.1 file, which clashes with the 2.0
  // that wants_2_0 asks for.
  table::Fragment v21 = fragment(0);
  v21.files[0].file_minor_version = 1;
  // The manifest and config pointers refer to the locals above, which therefore have to outlive
  // the table of cases. A null current again stands for a table that does not exist yet.
  struct Case {
    std::string name;
    const Manifest* current;
    Operation operation;
    const ManifestWriteOptions* config;
    TorvoErrorKind kind;
    std::string text;
  };
  // An Overwrite of an existing table is refused as soon as its base list is present, even an
  // empty one; leaving the optional unset is what lets an overwrite through. The two UpdateBases
  // cases start from a table with no bases of its own, so the clash is between two entries of the
  // same operation: the second is compared with the first, which already counts as registered.
  // Bases without a name clash with each other too, and are reported under the name None.
  std::vector<Case> cases = {
      {"append without a table", nullptr, op::Append{}, &plain, TorvoErrorKind::kInternal,
       "No current manifest was provided while building manifest for operation Append"},
      {"no schema for a new table", nullptr, op::UpdateMemWalState{}, &plain,
       TorvoErrorKind::kInternal, "Cannot create a new dataset without a schema"},
      {"clone", &current, op::Clone{}, &plain, TorvoErrorKind::kInternal,
       "Clone operation should not enter build_manifest."},
      {"restore", &current, op::Restore{1}, &plain, TorvoErrorKind::kInternal, "Restore"},
      {"stable row ids on an existing table", &rowless, op::Append{}, &stable,
       TorvoErrorKind::kNotSupported, "Cannot enable stable row ids on existing dataset"},
      {"bases on an existing table", &current,
       op::Overwrite{{}, schema, {}, std::vector<table::BasePath>{}}, &plain,
       TorvoErrorKind::kInvalidInput, "OVERWRITE mode cannot register new bases"},
      {"duplicate base ids", nullptr,
       op::Overwrite{
           {}, schema, {}, std::vector<table::BasePath>{{0, {}, false, "a"}, {0, {}, false, "b"}}},
       &plain, TorvoErrorKind::kInvalidInput,
       "Duplicate base path ID 0 detected. Base path IDs must be unique."},
      {"requested version differs from the files", nullptr, op::Overwrite{{v21}, schema},
       &wants_2_0, TorvoErrorKind::kInvalidInput,
       "User requested data storage version (2.0) does not match version in data files (2.1)"},
      {"field metadata of a missing field", &current,
       op::UpdateConfig{.field_metadata_updates = {{77, table::UpdateMap{}}}}, &plain,
       TorvoErrorKind::kInvalidInput, "Field with id 77 does not exist"},
      {"unnamed bases conflict", &current,
       op::UpdateBases{{{0, {}, false, "/a"}, {0, {}, false, "/b"}}}, &plain,
       TorvoErrorKind::kInvalidInput,
       "Conflict detected: Base path with name 'None' or path '/b' already exists. Existing: "
       "name='None', path='/a'"},
      {"taken base id", &current, op::UpdateBases{{{3, "x", false, "/a"}, {3, "y", false, "/b"}}},
       &plain, TorvoErrorKind::kInvalidInput, "Base path id 3 is already registered"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(build(c.current, c.operation, {}, *c.config), c.kind, c.text);
  }
}

// Builds a table with stable row ids, appends to it, and then looks at which feature bits the
// manifest gets from its options and its content.
TEST(BuildManifest, StableRowIdsFeatureFlagsAndTime) {
  auto schema = two_column_schema();
  // The time is stored as one count of nanoseconds: 5 s and 7 ns become 5 * 1,000,000,000 + 7 =
  // 5000000007. The odd 7 would be lost if the builder rounded to a coarser unit.
  ManifestWriteOptions config{.with_stable_row_ids = true,
                             .timestamp = std::chrono::system_clock::time_point(
                                 std::chrono::seconds(5) + std::chrono::nanoseconds(7))};
  auto first = build(nullptr, op::Overwrite{{fragment(0, 5)}, schema}, {}, config);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const auto& m1 = first->manifest;
  // The five rows of the first fragment take ids 0 to 4, so 5 is the next one free.
  EXPECT_EQ(m1.next_row_id, 5u);
  EXPECT_EQ(m1.reader_feature_flags, table::FEATURE_STABLE_ROW_IDS);
  EXPECT_EQ(m1.timestamp_nanos, 5000000007u);
  EXPECT_EQ(m1.data_format.version, "2.0");
  ASSERT_TRUE((*m1.fragments)[0].created_at_version_meta.has_value());

  // The append goes on from the first manifest's counter: three rows take ids 5, 6 and 7, and the
  // counter moves to 8. The end of from_range is exclusive, hence (5, 8).
  auto appended = build(&m1, op::Append{{fragment(0, 3)}}, {}, config);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->manifest.next_row_id, 8u);
  const auto& added = (*appended->manifest.fragments)[1];
  auto seq = table::RowIdSequence::decode(std::get<std::string>(added.row_id_meta->value));
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, table::RowIdSequence::from_range(5, 8));

  // Without automatic flags both words stay 0; config and bases set their bits otherwise.
  auto plain = build(&m1, op::Append{{fragment(0, 1)}}, {},
                     {.with_stable_row_ids = true, .derive_feature_flags = false});
  ASSERT_TRUE(plain.has_value());
  // An OR of 0 proves that both words are 0. Since m1 itself carries the stable row id bit, this
  // also shows that the flags of the current manifest are not simply copied into the next one.
  EXPECT_EQ(plain->manifest.reader_feature_flags | plain->manifest.writer_feature_flags, 0u);
  auto with_config = m1;
  with_config.config["k"] = "v";
  // The operation is empty, so the table config bit must come from the entry already in the
  // manifest's config, not from what the operation changes. The third expected bit comes from the
  // option to skip the transaction file.
  auto flagged = build(&with_config, op::UpdateConfig{}, {},
                       {.with_stable_row_ids = true, .skip_transaction_file = true});
  ASSERT_TRUE(flagged.has_value());
  EXPECT_EQ(flagged->manifest.writer_feature_flags, table::FEATURE_STABLE_ROW_IDS |
                                                        table::FEATURE_TABLE_CONFIG |
                                                        table::FEATURE_NO_TRANSACTION_FILES);
}

TEST(BuildManifest, UpdateKeepsCreationVersionsAndCoverageOfMovedRows) {
  // Turns (row count, version) pairs into back-to-back ranges of row offsets starting at 0. For
  // example {{2, 1}, {1, 2}} says that rows 0 and 1 were created at version 1 and row 2 at version
  // 2.
  auto versions_meta = [](std::vector<std::pair<uint64_t, uint64_t>> runs) {
    std::vector<table::RowDatasetVersionRun> out;
    uint64_t at = 0;
    for (auto [len, version] : runs) {
      out.push_back({table::U64Segment(table::U64Segment::Range{at, at + len}), version});
      at += len;
    }
    return table::RowIdMeta{table::RowDatasetVersionSequence::encode(out)};
  };
  // Stable ids are not row addresses: the moved rows are found by id, first in the removed
  // fragment, then (id 40) in a fragment the update left alone; id 90 is found nowhere.
  auto source = fragment(4, 3);
  // Together with the next line this gives ids 10 and 11 creation version 1 and id 12 version 2.
  source.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(10, 13).encode()};
  source.created_at_version_meta = versions_meta({{2, 1}, {1, 2}});
  auto other = fragment(0, 2);
  other.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(40, 42).encode()};
  other.created_at_version_meta = versions_meta({{2, 3}});
  auto current = existing({other, source}, 4);
  current.reader_feature_flags = table::FEATURE_STABLE_ROW_IDS;
  // The counter lies above all ids used here. Because each of the four moved rows already has an
  // id, the build must leave it at 100.
  current.next_row_id = 100;

  auto moved = fragment(0, 4);
  // The ids are listed out of order on purpose of the check: creation versions have to follow the
  // order of the rows in the new fragment, not the order of the ids or of the source fragment.
  moved.row_id_meta = table::RowIdMeta{
      table::RowIdSequence({table::U64Segment::from_values({12, 10, 40, 90})}).encode()};
  auto built = build(&current,
                     op::Update{.removed_fragment_ids = {4},
                                .new_fragments = {moved},
                                .update_mode = table::UpdateMode::kRewriteRows},
                     {index_entry("idx", 1, {0}, {4})}, {.with_stable_row_ids = true});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_EQ(built->manifest.fragments->size(), 2u);
  const auto& added = built->manifest.fragments->back();
  // Fragment 4 is removed by the same update, yet its id still counts as the maximum, so the new
  // fragment becomes 5.
  EXPECT_EQ(added.id, 5u);
  EXPECT_EQ(built->manifest.next_row_id, 100u);
  auto created = table::RowDatasetVersionSequence::from_meta(*added.created_at_version_meta);
  ASSERT_TRUE(created.has_value());
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const auto& r : *created) runs.emplace_back(r.span.len(), r.version);
  // One run for each row, in row order: id 12 was created at version 2, id 10 at version 1, and id
  // 40 at version 3 according to the other fragment. Id 90 has no source to look up and falls back
  // to version 1.
  EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {1, 1}, {1, 3}, {1, 1}}));
  auto updated = table::RowDatasetVersionSequence::from_meta(*added.last_updated_at_version_meta);
  ASSERT_TRUE(updated.has_value());
  // However old the rows are, the update itself happened at the version being built, 3 + 1.
  EXPECT_EQ(updated->front().version, 4u);
  // The index kept its coverage of the rows that moved to the new fragment.
  ASSERT_EQ(built->indices.size(), 1u);
  // The removed fragment 4 stays in the bitmap next to the new 5; an update adds to the coverage
  // here and does not take the old id out.
  EXPECT_EQ(covered(built->indices[0]), (std::vector<uint32_t>{4, 5}));
}

// Rows an update adds (a merge insert's inserted rows) get their ids from the table's counter in
// this very commit: they were created at the new version, whether they sit in a fragment of
// their own or after moved rows in one fragment.
TEST(BuildManifest, UpdateInsertedRowsAreCreatedAtTheNewVersion) {
  auto source = fragment(4, 2);
  source.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(10, 12).encode()};
  const std::vector<table::RowDatasetVersionRun> created_before = {
      {table::U64Segment(table::U64Segment::Range{0, 2}), 2}};
  source.created_at_version_meta =
      table::RowIdMeta{table::RowDatasetVersionSequence::encode(created_before)};
  auto current = existing({source}, 4);
  current.reader_feature_flags = table::FEATURE_STABLE_ROW_IDS;
  current.next_row_id = 100;

  // One moved row (id 11) followed by one inserted row; and a fragment of inserted rows only.
  auto mixed = fragment(0, 2);
  // The fragment has two physical rows but lists a single id. That gap is how the builder tells
  // moved rows from inserted ones: listed ids belong to the leading rows, and the rows after them
  // still need ids.
  mixed.row_id_meta =
      table::RowIdMeta{table::RowIdSequence({table::U64Segment::from_values({11})}).encode()};
  auto inserted = fragment(0, 3);
  auto built = build(&current,
                     op::Update{.removed_fragment_ids = {4},
                                .new_fragments = {mixed, inserted},
                                .update_mode = table::UpdateMode::kRewriteRows},
                     {}, {.with_stable_row_ids = true});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  // Four rows had no id: the second row of the mixed fragment takes 100 and the three rows of the
  // other fragment take 101 to 103, so the counter stops at 104.
  EXPECT_EQ(built->manifest.next_row_id, 104u);
  ASSERT_EQ(built->manifest.fragments->size(), 2u);
  struct Case {
    size_t index;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // (rows, created at)
  };
  // Row id 11 keeps creation version 2 from its source, while the row behind it was created by
  // this commit at version 4. The fragment made up of inserted rows is a single run of three rows
  // at version 4.
  for (const Case& c : {Case{0, {{1, 2}, {1, 4}}}, Case{1, {{3, 4}}}}) {
    SCOPED_TRACE(c.index);
    const auto& f = (*built->manifest.fragments)[c.index];
    ASSERT_TRUE(f.created_at_version_meta.has_value());
    auto created = table::RowDatasetVersionSequence::from_meta(*f.created_at_version_meta);
    ASSERT_TRUE(created.has_value());
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const auto& r : *created) runs.emplace_back(r.span.len(), r.version);
    EXPECT_EQ(runs, c.runs);
  }
}

// Under stable row ids rows keep their ids when an update or a compaction moves them: an index
// that finds rows by id covers their new fragments, one that finds them by fragment and offset
// (zone maps, bloom filters) does not.
TEST(BuildManifest, MovedRowsStayCoveredOnlyByIndexesThatFindRowsById) {
  // Makes a fragment of two rows whose ids are first and first + 1.
  auto with_ids = [](uint64_t id, uint64_t first) {
    auto f = fragment(id, 2);
    f.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(first, first + 2).encode()};
    return f;
  };
  // The seed gives each entry its own uuid and name, so the entries do not replace one another. An
  // empty url leaves the details unset, and the table below expects such an index to be treated as
  // one that finds rows by id.
  auto of_kind = [](uint8_t seed, std::string_view url) {
    auto i = index_entry("i" + std::to_string(seed), seed, {0}, {1, 2});
    if (!url.empty()) {
      auto any = std::make_shared<google::protobuf::Any>();
      any->set_type_url("type.googleapis.com" + std::string(url));
      i.index_details = any;
    }
    return i;
  };
  const std::vector<std::pair<std::string_view, bool>> kinds = {
      {index::kBTreeDetailsUrl, true}, {index::kBitmapDetailsUrl, true}, {"", true},
      {index::kZoneMapDetailsUrl, false}, {index::kBloomFilterDetailsUrl, false}};
  // Fragment 1 holds row ids 0 and 1, fragment 2 holds 2 and 3, which makes 4 the next free id.
  // All the indexes cover both fragments, so each operation moves rows that are fully indexed.
  auto current = existing({with_ids(1, 0), with_ids(2, 2)}, 2);
  current.reader_feature_flags = table::FEATURE_STABLE_ROW_IDS;
  current.next_row_id = 4;
  std::vector<IndexMetadata> indices;
  for (size_t k = 0; k < kinds.size(); ++k) {
    indices.push_back(of_kind(static_cast<uint8_t>(k + 1), kinds[k].first));
  }
  table::RewriteGroup group;
  group.old_fragments = {with_ids(1, 0), with_ids(2, 2)};
  group.new_fragments = {with_ids(7, 0)};
  // These are the ids of fragment 2, the one the update removes, so the new fragment holds moved
  // rows and no inserted ones.
  auto moved = fragment(0, 2);
  moved.row_id_meta = table::RowIdMeta{table::RowIdSequence::from_range(2, 4).encode()};
  const std::vector<std::pair<std::string, Operation>> operations = {
      {"compaction", op::Rewrite{{group}, {}, std::nullopt}},
      {"update", op::Update{.removed_fragment_ids = {2},
                            .new_fragments = {moved},
                            .update_mode = table::UpdateMode::kRewriteRows}},
  };
  for (const auto& [name, operation] : operations) {
    auto built = build(&current, operation, indices, {.with_stable_row_ids = true});
    ASSERT_TRUE(built.has_value()) << name << ": " << built.error().to_string();
    // The id is read from the result because it differs by operation: the compaction brings a
    // fragment already numbered 7, while the update's fragment has id 0 and is numbered by the
    // builder. In both results the new fragment is the last in the list.
    const uint32_t fresh = static_cast<uint32_t>(built->manifest.fragments->back().id);
    ASSERT_EQ(built->indices.size(), kinds.size()) << name;
    for (size_t k = 0; k < kinds.size(); ++k) {
      const auto& bitmap = *built->indices[k].fragment_bitmap;
      EXPECT_EQ(bitmap.contains(fresh), kinds[k].second) << name << " " << kinds[k].first;
      // A compaction takes the replaced fragments out of the coverage whatever the kind of index.
      // The check is limited to it because an update may leave the id of a removed fragment in the
      // bitmap.
      EXPECT_FALSE(bitmap.contains(2) && name == "compaction") << kinds[k].first;
    }
  }
}

// Data files that no longer hold a usable field are dropped from their fragments, and a projection
// extends this to fields that leave the schema.
TEST(BuildManifest, TombstonedFilesAndProjection) {
  auto f = fragment(1);
  f.files.push_back(data_file("dead.torvo", {-2, -2}));
  f.files.push_back(data_file("half.torvo", {-2, 5}));
  f.files.push_back(data_file("empty.torvo", {}));
  auto current = existing({f});
  // Reserving no ids changes no data, so the files that disappear are dropped by the build itself.
  // A file goes when all its field ids are -2 or when it lists none; half.torvo stays because one
  // of its two slots still names field 5.
  auto built = build(&current, op::ReserveFragments{0});
  ASSERT_TRUE(built.has_value());
  std::vector<std::string> paths;
  for (const auto& file : (*built->manifest.fragments)[0].files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"f1.torvo", "half.torvo"}));

  // Projecting onto "id" drops the file that holds only field 5, and indices on "name".
  auto schema = two_column_schema();
  schema.fields.pop_back();
  auto projected = build(&current, op::Project{schema},
                         {index_entry("on_id", 1, {0}, {1}), index_entry("on_name", 2, {1}, {1})});
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ((*projected->manifest.fragments)[0].files.size(), 1u);
  ASSERT_EQ(projected->indices.size(), 1u);
  EXPECT_EQ(projected->indices[0].name, "on_id");
}

TEST(BuildManifest, MetadataChanges) {
  auto current = existing({fragment(1)});
  current.config = {{"keep", "1"}, {"drop", "2"}};
  current.base_paths = {{1, {1, "one", false, "/1"}}, {4, {4, "four", false, "/4"}}};
  // The flag at the end of an UpdateMap decides between merging (false) and replacing (true). When
  // merging, a key without a value is deleted: drop goes, new is added and keep survives. The
  // table metadata is replaced as a whole, and replacing the schema metadata with an empty map
  // clears it. The last argument addresses fields by id, here field 1.
  auto built = build(
      &current, op::UpdateConfig{table::UpdateMap{{{"drop", std::nullopt}, {"new", "3"}}, false},
                                 table::UpdateMap{{{"t", "x"}}, true},
                                 table::UpdateMap{{}, true},
                                 {{1, table::UpdateMap{{{"m", "v"}}, false}}}});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto& m = built->manifest;
  EXPECT_EQ(m.config, (std::map<std::string, std::string>{{"keep", "1"}, {"new", "3"}}));
  EXPECT_EQ(m.table_metadata, (std::map<std::string, std::string>{{"t", "x"}}));
  EXPECT_TRUE(m.schema.metadata.empty());
  EXPECT_EQ(m.schema.fields[1].metadata.at("m"), "v");

  // A base given with id 0 gets the next id above the largest in use: with 1 and 4 taken it
  // becomes 5, and the gap at 2 is not filled.
  auto bases = build(&current, op::UpdateBases{{{0, "five", true, "/5"}}});
  ASSERT_TRUE(bases.has_value());
  EXPECT_EQ(bases->manifest.base_paths.at(5).path, "/5");

  // Configuration sent with an overwrite is merged into the table's own: drop changes from 2 to 9,
  // and keep is carried over although the data is replaced.
  auto overwrite = build(
      &current,
      op::Overwrite{{}, two_column_schema(), std::map<std::string, std::string>{{"drop", "9"}}});
  ASSERT_TRUE(overwrite.has_value());
  EXPECT_EQ(overwrite->manifest.config,
            (std::map<std::string, std::string>{{"drop", "9"}, {"keep", "1"}}));
}

TEST(BuildManifest, IndexChangesPerOperation) {
  auto schema = two_column_schema();
  auto current = existing({fragment(1), fragment(2), fragment(3)});
  auto on_id = index_entry("on_id", 1, {0}, {1, 2, 3});
  auto on_name = index_entry("on_name", 2, {1}, {1, 2, 3});

  // The overwrite uses the same schema, and the index is still dropped, since the fragments it
  // covered are gone.
  auto overwritten = build(&current, op::Overwrite{{fragment(0)}, schema}, {on_id});
  ASSERT_TRUE(overwritten.has_value());
  EXPECT_TRUE(overwritten->indices.empty());

  // Same name, new uuid: both stay; same uuid: replaced and moved to the end.
  auto same_name = index_entry("on_id", 9, {0}, {1});
  auto replaced = on_id;
  replaced.dataset_version = 7;
  auto created = build(&current, op::CreateIndex{{same_name, replaced}, {}}, {on_id, on_name});
  ASSERT_TRUE(created.has_value());
  // The old on_id entry is taken out first, which leaves on_name in front; the two new entries
  // follow in the order given. So the list is on_name, same_name, and then the replacement with
  // dataset version 7.
  ASSERT_EQ(created->indices.size(), 3u);
  EXPECT_EQ(created->indices[0].uuid, on_name.uuid);
  EXPECT_EQ(created->indices[2].dataset_version, 7u);

  // An update of field 1 takes the updated fragment out of indices on field 1 only.
  auto updated = build(&current,
                       op::Update{.updated_fragments = {fragment(2)},
                                  .new_fragments = {fragment(0)},
                                  .fields_modified = {1}},
                       {on_id, on_name});
  ASSERT_TRUE(updated.has_value());
  // The updated fragment 2 keeps its place, and the new one is numbered 4, after the largest id 3.
  // Neither index covers 4 afterwards, because its rows are new to them.
  EXPECT_EQ(ids_of(*updated->manifest.fragments), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(covered(updated->indices[0]), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(covered(updated->indices[1]), (std::vector<uint32_t>{1, 3}));
}

// New entries sharing a uuid are refused: appended both, the list would hold two entries that
// every later change, finding entries by uuid, treats as one.
TEST(BuildManifest, NewIndexEntriesSharingAUuidAreRefused) {
  auto current = existing({fragment(1), fragment(2), fragment(3)});
  auto on_id = index_entry("on_id", 1, {0}, {1, 2, 3});
  auto fresh = index_entry("fresh", 5, {1}, {1});
  auto twin = fresh;
  twin.name = "twin";
  auto replacing = on_id;  // the same uuid as a listed entry: a replacement, not a twin
  // In both lists the last entry is one of the pair sharing a uuid, so news.back() names the uuid
  // the error has to report. The second list shows that a replacement is allowed once for each
  // uuid, and that the two copies need not be neighbours.
  for (const auto& news : {std::vector{fresh, twin}, std::vector{replacing, fresh, replacing}}) {
    auto built = build(&current, op::CreateIndex{news, {}}, {on_id});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(built.error().to_string().find("CreateIndex adds two index entries under uuid " +
                                             table::uuid_to_string(news.back().uuid)),
              std::string::npos)
        << built.error().to_string();
  }
  // Given once, the replacement takes the place of on_id and fresh is added, which makes two
  // entries and not three.
  auto one_each = build(&current, op::CreateIndex{{replacing, fresh}, {}}, {on_id});
  ASSERT_TRUE(one_each.has_value()) << one_each.error().to_string();
  EXPECT_EQ(one_each->indices.size(), 2u);
}

// A fragment listed twice among the changed ones: a delete keeps the later copy, an update the
// earlier one; either way the fragment appears once.
TEST(BuildManifest, FragmentChangedTwiceInOneOperation) {
  auto current = existing({fragment(1), fragment(2), fragment(3)}, 3);
  struct Case {
    std::string name;
    Operation operation;
    std::vector<uint64_t> ids;
    uint64_t rows_of_2;
  };
  std::vector<Case> cases = {
      {"delete", op::Delete{{fragment(2, 5), fragment(2, 6)}, {3}, "x"}, {1, 2}, 6},
      {"update", op::Update{.updated_fragments = {fragment(2, 5), fragment(2, 6)}}, {1, 2, 3}, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(&current, c.operation);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(ids_of(*built->manifest.fragments), c.ids);
    // Fragment 1 is untouched in both cases, so fragment 2 sits at position 1 whether or not
    // fragment 3 was deleted. Its row count, 5 or 6, tells which of the two copies was kept.
    EXPECT_EQ((*built->manifest.fragments)[1].physical_rows, c.rows_of_2);
  }
}

// What an operation must keep of the table before it is committed: a merge keeps every
// fragment and its row count, files name their fields (every field, in a legacy table).
TEST(BuildManifest, OperationsAreCheckedAgainstTheTable) {
  auto schema = two_column_schema();
  // Fragment 2 has 100 rows where the others have the default of 10, so a changed count can be
  // told apart from the default.
  auto current = existing({fragment(1), fragment(2, 100), fragment(3)});
  auto legacy = current;
  legacy.data_format = table::DataStorageFormat(encoding::TorvoFileVersion::kLegacy);
  // The empty field list gives a data file that names no field at all.
  auto fieldless = fragment(0, 10, {});
  struct Case {
    std::string name;
    const Manifest* table;
    Operation operation;
    std::string error;  // empty: accepted
  };
  // The merge checks build on each other: a shorter list is reported by its count before missing
  // ids are looked for, and a list of the right length can still lack an original fragment, as
  // when 9 stands in for 2. An append may bring a file with some of the fields in a 2.0 table but
  // not in a legacy one. The same file without fields that an append is refused for passes in an
  // overwrite or a delete.
  std::vector<Case> cases = {
      {"merge adding a column", &current,
       op::Merge{
           {fragment(1, 10, {0, 1, 2}), fragment(2, 100, {0, 1, 2}), fragment(3, 10, {0, 1, 2})},
           schema},
       ""},
      {"merge with a fragment fewer", &current, op::Merge{{fragment(1), fragment(2, 100)}, schema},
       "Merge operation reduced fragment count from 3 to 2."},
      {"merge changing a row count", &current,
       op::Merge{{fragment(1), fragment(2, 90), fragment(3)}, schema},
       "Merge operation changed row count for fragment 2. Original: Some(100), New: Some(90)."},
      {"merge swapping a fragment", &current,
       op::Merge{{fragment(1), fragment(9), fragment(3)}, schema},
       "Merge operation is missing original fragments: [2]."},
      {"append of a file without fields", &current, op::Append{{fieldless}},
       "Datafile f0.torvo does not contain any fields"},
      {"legacy append missing a field", &legacy, op::Append{{fragment(0, 10, {0})}},
       "Fragment 0 does not contain field"},
      {"append of a file naming some fields", &current, op::Append{{fragment(0, 10, {0})}}, ""},
      {"overwrite setting configuration", &current,
       op::Overwrite{{fieldless}, schema, std::map<std::string, std::string>{{"k", "v"}}, {}}, ""},
      {"delete", &current, op::Delete{{fieldless}, {}, "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check runs on its own here, without a manifest being built, so an accepted case says
    // nothing about the result of the build.
    auto checked = check_operation_fits(c.table, c.operation);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
    } else {
      expect_error(checked, TorvoErrorKind::kInvalidInput, c.error);
    }
  }
}

TEST(BuildManifest, DataReplacement) {
  // Both fragments store field 0 and nothing else. A replacement file for field 0 therefore swaps
  // a file, and one for field 1 adds a column.
  auto current = existing({fragment(1, 10, {0}), fragment(2, 10, {0})});
  auto on_id = index_entry("on_id", 1, {0}, {1, 2});
  auto on_new = index_entry("on_new", 2, {1}, {1, 2});
  struct Case {
    std::string name;
    std::vector<table::DataReplacementGroup> replacements;
    std::optional<std::string> error;
    std::vector<std::string> paths_of_1;
    std::vector<uint32_t> on_id_cover;
  };
  // A file with exactly the fields of an existing one takes its place, and the index on field 0
  // loses fragment 1 because the values it was built from have changed. A file with fields the
  // fragment lacks is added, and coverage of field 0 stays {1, 2}. Fields {0, 1} against a stored
  // {0} are neither the same nor disjoint, so nothing matches and the build fails. All files of
  // one operation have to list the same fields, even when they go to different fragments.
  std::vector<Case> cases = {
      {"same fields: path swapped", {{1, data_file("swap.torvo", {0})}}, {}, {"swap.torvo"}, {2}},
      {"new fields: file added",
       {{1, data_file("add.torvo", {1})}},
       {},
       {"f1.torvo", "add.torvo"},
       {1, 2}},
      {"overlapping fields change nothing",
       {{1, data_file("bad.torvo", {0, 1})}},
       "Expected to modify the fragment but no changes were made",
       {},
       {}},
      {"mixed field lists",
       {{1, data_file("a", {1, 2})}, {2, data_file("b", {1, 3})}},
       "found different fields:\nFile 0: [1, 2]\nFile 1: [1, 3]\n",
       {},
       {}},
      {"missing fragment",
       {{9, data_file("a", {0})}},
       "Fragment being replaced not found in existing fragments",
       {},
       {}},
      {"nothing to replace", {}, {}, {"f1.torvo"}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(&current, op::DataReplacement{c.replacements}, {on_id, on_new});
    if (c.error) {
      expect_error(built, TorvoErrorKind::kInvalidInput, *c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    std::vector<std::string> paths;
    for (const auto& f : (*built->manifest.fragments)[0].files) paths.push_back(f.path);
    EXPECT_EQ(paths, c.paths_of_1);
    EXPECT_EQ(covered(built->indices[0]), c.on_id_cover);
  }
  // A file recorded as (0, 3) is added under the canonical numbers of its version.
  auto legacy_named = build(&current, op::DataReplacement{{{1, data_file("n", {1}, 0, 3)}}});
  ASSERT_TRUE(legacy_named.has_value());
  const auto& added = (*legacy_named->manifest.fragments)[0].files.back();
  EXPECT_EQ(std::pair(added.file_major_version, added.file_minor_version), std::pair(2u, 0u));
}

TEST(IndexUpkeep, PruningKeepsWhatCoversLiveFragments) {
  auto schema = two_column_schema();
  // Makes an entry that counts as a vector index through its details type; plain index_entry
  // results serve as scalar ones. The cases below depend on that difference.
  auto vector_entry = [](std::string name, uint8_t seed, std::vector<uint32_t> cover,
                         uint64_t version) {
    auto i = index_entry(std::move(name), seed, {0}, std::move(cover), version);
    auto any = std::make_shared<google::protobuf::Any>();
    any->set_type_url("/torvo.table.VectorIndexDetails");
    i.index_details = any;
    return i;
  };
  std::vector<Fragment> live = {fragment(1), fragment(2)};
  struct Case {
    std::string name;
    std::vector<IndexMetadata> indices;
    std::vector<uint8_t> kept;  // uuid seeds in order
  };
  // Entries are judged in groups of the same name. Field 9 is not in the schema, which removes an
  // ordinary entry but not the two system ones. If an entry of the group covers a live fragment, 1
  // or 2, stale ones go. If none does, a scalar group keeps the entry of the lowest dataset
  // version, here 4 over 7, and a vector group keeps nothing. A lone stale entry follows the same
  // rule.
  std::vector<Case> cases = {
      {"dropped field goes, system entries stay",
       {index_entry("gone", 1, {9}, {1}),
        index_entry(std::string(table::kMemWalIndexName), 2, {9}, {}),
        index_entry(std::string(table::kFragReuseIndexName), 3, {9}, {})},
       {2, 3}},
      {"empty fields survive", {index_entry("all", 1, {}, {1})}, {1}},
      {"covering entry wins over stale one",
       {index_entry("a", 1, {0}, {1}), index_entry("a", 2, {0}, {7})},
       {1}},
      {"no coverage: oldest scalar kept",
       {index_entry("a", 1, {0}, {8}, 7), index_entry("a", 2, {0}, {9}, 4)},
       {2}},
      {"no coverage: vectors all go",
       {vector_entry("v", 1, {8}, 7), vector_entry("v", 2, {9}, 4)},
       {}},
      {"single stale vector goes, single stale scalar stays",
       {vector_entry("v", 1, {8}, 1), index_entry("s", 2, {0}, {8})},
       {2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pruning edits the list of the case in place, which is why the loop takes the case by
    // non-const reference.
    prune_index_list(c.indices, schema.fields, live);
    std::vector<uint8_t> kept;
    // The test uuids repeat their seed in each byte, so the first byte is enough to identify the
    // entry.
    for (const auto& i : c.indices) kept.push_back(i.uuid[0]);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(IndexUpkeep, CarriedOverCoverageAndSupportedVersions) {
  std::vector<IndexMetadata> indices = {index_entry("a", 1, {0}, {1, 2}),
                                        index_entry("b", 2, {0}, {1}),
                                        index_entry("c", 3, {5}, {2})};
  // Fragments 10 and 11 carry rows over from fragment 2, and field 5 was modified. Index a covers
  // 2 and is on field 0, so it gains both. Index b does not cover 2, so it has nothing to pass on.
  // Index c covers 2 but is on the modified field, so its entries would not match the new values.
  cover_carried_over_fragments(indices, {10, 11}, {2}, {5});
  EXPECT_EQ(covered(indices[0]), (std::vector<uint32_t>{1, 2, 10, 11}));
  EXPECT_EQ(covered(indices[1]), (std::vector<uint32_t>{1}));
  EXPECT_EQ(covered(indices[2]), (std::vector<uint32_t>{2}));

  auto with = [](std::string url, int32_t version) {
    auto i = index_entry("x", 1, {0}, {});
    if (!url.empty()) {
      auto any = std::make_shared<google::protobuf::Any>();
      any->set_type_url(url);
      i.index_details = any;
    }
    i.index_version = version;
    return i;
  };
  // The highest version accepted depends on the type of the details: a vector index passes at 1
  // and fails at 3, while a B-tree index already fails at 1. An entry without details passes at 0
  // alone of the two versions tried. A type that is not recognised passes even at 99, so it is not
  // version that rules it out.
  EXPECT_FALSE(index_version_supported(with("/torvo.table.VectorIndexDetails", 3)));
  EXPECT_TRUE(index_version_supported(with("/torvo.table.VectorIndexDetails", 1)));
  EXPECT_TRUE(index_version_supported(with("", 0)));
  EXPECT_FALSE(index_version_supported(with("", 1)));
  EXPECT_FALSE(index_version_supported(with("/torvo.table.BTreeIndexDetails", 1)));
  EXPECT_TRUE(index_version_supported(with("/unknown.Details", 99)));
}

TEST(IndexUpkeep, MemWalGenerationsMerge) {
  auto region = [](uint8_t r, uint64_t g) { return table::MergedGeneration{uuid_of(r), g}; };
  std::vector<IndexMetadata> indices = {index_entry("a", 1, {0}, {1})};
  // With no generations to merge the list is left alone; no empty system entry is created.
  ASSERT_TRUE(merge_mem_wal_generations(indices, 4, {}).has_value());
  EXPECT_EQ(indices.size(), 1u);

  ASSERT_TRUE(merge_mem_wal_generations(indices, 4, {region(7, 5)}).has_value());
  // The merged entry is put last, even when it stood first.
  std::rotate(indices.begin(), indices.end() - 1, indices.end());
  ASSERT_EQ(indices.front().name, table::kMemWalIndexName);
  indices.push_back(index_entry("b", 2, {0}, {1}));
  // The highest generation of each region wins, both against the stored value and within one call:
  // region 7 stays at 5 when 3 arrives, and region 8 ends at 6 after 2 and 6. Merging must not
  // move a region backwards.
  ASSERT_TRUE(merge_mem_wal_generations(indices, 5, {region(7, 3), region(8, 2), region(8, 6)})
                  .has_value());
  ASSERT_EQ(indices.size(), 3u);
  EXPECT_EQ(indices[0].name, "a");
  EXPECT_EQ(indices[1].name, "b");
  const auto& wal = indices.back();
  EXPECT_EQ(wal.name, table::kMemWalIndexName);
  // The entry takes the dataset version passed with the latest merge, 5, in place of the 4 it was
  // created with.
  EXPECT_EQ(wal.dataset_version, 5u);
  auto details = load_mem_wal_index_details(wal);
  ASSERT_TRUE(details.has_value()) << details.error().to_string();
  EXPECT_EQ(details->merged_generations,
            (std::vector<table::MergedGeneration>{region(7, 5), region(8, 6)}));
}

TEST(Rewrites, FragmentsAreReplacedGroupByGroup) {
  // Returns a list with a single rewrite group; a new id of 0 asks for a number from the counter.
  auto groups = [](std::vector<uint64_t> old, std::vector<uint64_t> fresh) {
    table::RewriteGroup g;
    for (auto id : old) g.old_fragments.push_back(fragment(id));
    for (auto id : fresh) g.new_fragments.push_back(fragment(id));
    return std::vector<table::RewriteGroup>{g};
  };
  struct Case {
    std::string name;
    std::vector<table::RewriteGroup> groups;
    std::vector<uint64_t> ids;
    uint64_t counter;
  };
  // When the replaced fragments are neighbours, the new ones go where they stood, which keeps the
  // order of the rows. Fragments 1 and 3 have 2 between them, so no single place fits and the
  // replacement goes to the end. The counter moves once for each id it gives: two zeros take it
  // from 20 to 22, while the preset 17 leaves it at 20.
  std::vector<Case> cases = {
      {"middle fragment in place", groups({2}, {0, 0}), {1, 20, 21, 3}, 22},
      {"contiguous run", groups({2, 3}, {17}), {1, 17}, 20},
      {"scattered run goes to the end", groups({1, 3}, {0}), {2, 20}, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fragment> fragments = {fragment(1), fragment(2), fragment(3)};
    uint64_t counter = 20;
    ASSERT_TRUE(replace_rewritten_fragments(fragments, c.groups, counter, 3).has_value());
    EXPECT_EQ(ids_of(fragments), c.ids);
    EXPECT_EQ(counter, c.counter);
  }
  std::vector<Fragment> fragments = {fragment(1)};
  uint64_t counter = 0;
  // Fragment 5 is not in the list, so the rewrite was planned against a different state of the
  // table. That is reported as a commit conflict carrying the version passed as the last argument,
  // 3.
  auto missing = replace_rewritten_fragments(fragments, groups({5}, {6}), counter, 3);
  expect_error(missing, TorvoErrorKind::kCommitConflict,
               "dataset does not contain a fragment a rewrite operation wants to replace: id=5");
  EXPECT_EQ(missing.error().version(), 3u);
}

TEST(Rewrites, IndexCoverageFollowsTheRewrite) {
  auto group = [](std::vector<uint64_t> old, std::vector<uint64_t> fresh) {
    table::RewriteGroup g;
    for (auto id : old) g.old_fragments.push_back(fragment(id));
    for (auto id : fresh) g.new_fragments.push_back(fragment(id));
    return g;
  };
  auto bitmap = [](std::vector<uint32_t> ids) {
    RoaringBitmap b;
    for (auto id : ids) b.add(id);
    return b;
  };
  // The group's old fragments 1 and 2 are both covered, so they give way to 9, and 5 is not part
  // of the group and stays. The two checks after it show that a group with no covered fragment
  // changes nothing.
  auto remapped = remap_bitmap_for_rewrite(bitmap({1, 2, 5}), {group({1, 2}, {9})});
  ASSERT_TRUE(remapped.has_value());
  EXPECT_EQ(*remapped, bitmap({5, 9}));
  EXPECT_EQ(*remap_bitmap_for_rewrite(bitmap({1, 2}), {group({7}, {8})}), bitmap({1, 2}));
  EXPECT_EQ(*remap_bitmap_for_rewrite(bitmap({}), {group({1}, {8})}), bitmap({}));
  // Ids past 32 bits are matched whole: fragment 2^32 + 1 is not the covered fragment 1, and a
  // new fragment of such an id cannot be recorded as covered.
  const uint64_t wide = (uint64_t{1} << 32) + 1;
  EXPECT_EQ(*remap_bitmap_for_rewrite(bitmap({1}), {group({wide}, {9})}), bitmap({1}));
  expect_error(remap_bitmap_for_rewrite(bitmap({1}), {group({1}, {wide})}),
               TorvoErrorKind::kInvalidInput, "passes the 32 bits an index's coverage holds");
  // Fragment 2 is covered and 3 is not. The merged fragment 9 would hold rows the index knows and
  // rows it does not, and one bit for 9 cannot say that, so the remap fails.
  expect_error(remap_bitmap_for_rewrite(bitmap({1, 2}), {group({2, 3}, {9})}),
               TorvoErrorKind::kInvalidInput, "split of indexed and non-indexed data");

  std::vector<IndexMetadata> indices = {index_entry("a", 1, {0}, {1, 2})};
  table::RewrittenIndex moved{
      uuid_of(1), uuid_of(5), {}, 0, std::vector<table::IndexFile>{{"new", 3}}};
  // The entry is found by its old uuid, takes the new one, and has its coverage remapped through
  // the same groups, from {1, 2} to {9}.
  ASSERT_TRUE(apply_rewritten_indices(indices, {moved}, {group({1, 2}, {9})}).has_value());
  EXPECT_EQ(indices[0].uuid, uuid_of(5));
  EXPECT_EQ(covered(indices[0]), (std::vector<uint32_t>{9}));
  // No listed entry has uuid 7, yet the error is about the repetition: naming the same index twice
  // is refused before it matters whether it exists.
  table::RewrittenIndex ghost{uuid_of(7), uuid_of(8), {}, 0, {}};
  expect_error(apply_rewritten_indices(indices, {ghost, ghost}, {}), TorvoErrorKind::kInvalidInput,
               "multiple tasks modified the same index: 07070707-0707-0707-0707-070707070707");

  // Through the builder: the reuse entry replaces an older one and ends the list.
  auto current = existing({fragment(1), fragment(2)});
  auto old_reuse = index_entry(std::string(table::kFragReuseIndexName), 3, {}, {1});
  auto new_reuse = index_entry(std::string(table::kFragReuseIndexName), 4, {}, {7});
  auto built = build(&current, op::Rewrite{{group({1, 2}, {0})}, {}, new_reuse},
                     {old_reuse, index_entry("a", 1, {0}, {1, 2})});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ(ids_of(*built->manifest.fragments), (std::vector<uint64_t>{3}));
  ASSERT_EQ(built->indices.size(), 2u);
  // The older reuse entry stood first and is gone, so the entry for a moves up and the new one
  // follows it. The new one covers fragment 7, which is not in the table, and still is not pruned.
  EXPECT_EQ(built->indices[1].uuid, uuid_of(4));
}

TEST(RowIds, NewFragmentsGetFreshIds) {
  // Sets the row count and the listed ids separately, so a fragment can have fewer ids than rows,
  // or more.
  auto with_ids = [](uint64_t id, uint64_t rows, std::vector<uint64_t> ids) {
    auto f = fragment(id, rows);
    f.row_id_meta =
        table::RowIdMeta{table::RowIdSequence({table::U64Segment::from_values(ids)}).encode()};
    return f;
  };
  // Reads back the ids stored inside the fragment, in row order. It expects an inline sequence;
  // std::get throws if the ids are in an external file.
  auto ids = [](const Fragment& f) {
    auto seq = table::RowIdSequence::decode(std::get<std::string>(f.row_id_meta->value));
    std::vector<uint64_t> out;
    for (const auto& s : seq->segments()) {
      auto v = s.values();
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  };
  std::vector<Fragment> fragments = {fragment(1, 3), fragment(2, 2), with_ids(3, 4, {7, 9}),
                                     with_ids(4, 1, {5})};
  uint64_t counter = 100;
  ASSERT_TRUE(fill_row_id_sequences(counter, fragments).has_value());
  // The missing ids are 3 for the first fragment, 2 for the second, 4 - 2 = 2 for the third and
  // none for the fourth: 7 in all, from 100 to 107. Existing ids stay in front and new ones are
  // appended, so the third reads 7, 9, 105, 106.
  EXPECT_EQ(counter, 107u);
  EXPECT_EQ(ids(fragments[0]), (std::vector<uint64_t>{100, 101, 102}));
  EXPECT_EQ(ids(fragments[1]), (std::vector<uint64_t>{103, 104}));
  EXPECT_EQ(ids(fragments[2]), (std::vector<uint64_t>{7, 9, 105, 106}));
  EXPECT_EQ(ids(fragments[3]), (std::vector<uint64_t>{5}));
  // Once each fragment has as many ids as rows, another run finds nothing to fill, so repeating
  // the step does not renumber rows.
  auto again = fragments;
  ASSERT_TRUE(fill_row_id_sequences(counter, again).has_value());
  EXPECT_EQ(again, fragments);

  std::vector<Fragment> over = {with_ids(1, 3, {1, 2, 3, 4, 5})};
  expect_error(fill_row_id_sequences(counter, over), TorvoErrorKind::kInternal,
               "Fragment has more row IDs (5) than physical rows (3)");
  auto external = fragment(1, 2);
  // Ids kept in an external file cannot be read from the metadata, so the number of missing ones
  // is unknown and the fill fails instead of assigning new ids.
  external.row_id_meta = table::RowIdMeta{table::ExternalFile{"x", 0, 1}};
  std::vector<Fragment> ext = {external};
  expect_error(fill_row_id_sequences(counter, ext), TorvoErrorKind::kInternal,
               "Failed to deserialize existing row ID sequence");

  // At the top of the id range: rows up to the last id are given, one more row is refused
  // whether the fragment had no ids or some.
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // Exactly five ids are left: the rows take kTop - 5 to kTop - 1 and the counter comes to rest on
  // kTop without wrapping to 0.
  uint64_t near_top = kTop - 5;
  std::vector<Fragment> last = {fragment(1, 5)};
  ASSERT_TRUE(fill_row_id_sequences(near_top, last).has_value());
  EXPECT_EQ(near_top, kTop);
  EXPECT_EQ(ids(last[0]).front(), kTop - 5);
  // Three ids are left at kTop - 3. The first fragment needs 5, and the second needs 7 - 3 = 4,
  // one too many; comparing just its listed ids would miss that.
  for (auto& exhausted : {std::vector<Fragment>{fragment(1, 5)},
                          std::vector<Fragment>{with_ids(1, 7, {1, 2, 3})}}) {
    // The elements of a braced list are const, and the fill needs a list it can change.
    auto copy = exhausted;
    uint64_t top = kTop - 3;
    expect_error(fill_row_id_sequences(top, copy), TorvoErrorKind::kInternal,
                 "Row ids are exhausted");
    // A refused fill must leave the counter as it was, so that no ids are used up by a build that
    // failed.
    EXPECT_EQ(top, kTop - 3);
  }

  // A fragment is listed when it has an id for each of its rows: 4 has 3 of 3, 5 has 2 of 3 and 6
  // has none. Incomplete fragments are passed over without an error.
  auto listed = ids_of_fully_sequenced_fragments(
      {with_ids(4, 3, {1, 2, 3}), with_ids(5, 3, {1, 2}), fragment(6, 3)});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<uint64_t>{4}));
}

}  // namespace
}  // namespace torvo::commit
