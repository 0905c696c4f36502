// Metadata updates and commits that move a handle to the version they make.
#include "torvo/dataset/write/metadata_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write_fragments.h"

namespace torvo {
namespace {

using Map = std::map<std::string, std::string>;
using table::UpdateMapEntry;

// The table is kept beside the handle so that a test can commit or reopen through it without
// moving the handle.
struct Opened {
  testing::TestTable table;
  std::shared_ptr<Dataset> dataset;
};

// Two commits come before the open: the append makes version 1 and set_config version 2. The tests
// below count from there, for example expecting 3 after one update.
Opened opened_table(const std::string& name) {
  Opened out{testing::memory_table(name), nullptr};
  EXPECT_TRUE(out.table.append({testing::mixed_batch(0, 4)}).has_value());
  EXPECT_TRUE(out.table.set_config({{"keep", "1"}, {"drop", "2"}}).has_value());
  auto ds = out.table.open();
  EXPECT_TRUE(ds.has_value());
  out.dataset = *ds;
  return out;
}

// Reads the map straight from a dataset's manifest, so that the tests can check the answer of
// execute() against what the handle really holds.
Map target_map(const Dataset& ds, MetadataTarget target) {
  switch (target) {
    case MetadataTarget::kConfig:
      return ds.manifest().config;
    case MetadataTarget::kTableMetadata:
      return ds.manifest().table_metadata;
    case MetadataTarget::kSchemaMetadata:
      break;
  }
  return Map(ds.manifest().schema.metadata.begin(), ds.manifest().schema.metadata.end());
}

// Brings the target map to {"keep": "1", "drop": "2"} whatever the target.
void seed(std::shared_ptr<Dataset>& ds, MetadataTarget target) {
  // With replace() the result does not depend on what the target held: the config already has both
  // keys from opened_table, the other two maps do not get them there. This commit moves the handle
  // on by one version.
  auto seeded = MetadataUpdate(ds, target, {{"keep", "1"}, {"drop", "2"}}).replace().execute();
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
}

// One update and the whole map expected after it, starting from the two seeded keys.
struct UpdateCase {
  const char* name;
  std::vector<UpdateMapEntry> entries;
  bool replace;
  Map expected;
};

// Runs each case against each of the three maps, as all of them must follow the same rules for
// entries.
class MetadataUpdateTest : public ::testing::TestWithParam<MetadataTarget> {};

TEST_P(MetadataUpdateTest, AppliesEntriesInOrderAndLeavesTheOtherMapsAlone) {
  // In "later wins", x is set to 1 and then to 2, and keep is removed and then set to 3, so the
  // map ends with x = 2 and keep = 3 beside the untouched drop. Removing a key that is absent is
  // no error. In "replace" the seeded keys vanish because the entries start from an empty map,
  // where removing keep changes nothing.
  const std::vector<UpdateCase> cases = {
      {"merge", {{"new", "a"}, {"keep", "b"}}, false, {{"keep", "b"}, {"drop", "2"}, {"new", "a"}}},
      {"remove and missing",
       {{"drop", std::nullopt}, {"absent", std::nullopt}},
       false,
       {{"keep", "1"}}},
      {"later wins",
       {{"x", "1"}, {"x", "2"}, {"keep", std::nullopt}, {"keep", "3"}},
       false,
       {{"keep", "3"}, {"drop", "2"}, {"x", "2"}}},
      {"no entries", {}, false, {{"keep", "1"}, {"drop", "2"}}},
      {"replace", {{"a", "1"}, {"keep", std::nullopt}, {"a", "2"}}, true, {{"a", "2"}}},
      {"replace with nothing", {}, true, {}},
  };
  const MetadataTarget target = GetParam();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = opened_table(std::string("meta-") + c.name);
    seed(t.dataset, target);
    // Copies the pointer, not the dataset: the update points t.dataset elsewhere while this one
    // goes on holding the old version.
    auto before = t.dataset;
    auto result = MetadataUpdate(t.dataset, target, c.entries).replace(c.replace).execute();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, c.expected);
    // One new version for each update, even for the case without entries that changes nothing in
    // the map.
    EXPECT_EQ(t.dataset->version(), before->version() + 1);
    EXPECT_EQ(target_map(*t.dataset, target), c.expected);
    for (auto other : {MetadataTarget::kConfig, MetadataTarget::kTableMetadata,
                       MetadataTarget::kSchemaMetadata}) {
      // The two maps that were not the target must come through the commit unchanged.
      if (other != target) {
        EXPECT_EQ(target_map(*t.dataset, other), target_map(*before, other));
      }
    }
    // A fresh open sees the same committed version.
    auto reopened = t.table.open();
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ((*reopened)->version(), t.dataset->version());
    EXPECT_EQ(target_map(**reopened, target), c.expected);
    // The handle taken before the update still stands on its version.
    EXPECT_EQ(target_map(*before, target), (Map{{"keep", "1"}, {"drop", "2"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, MetadataUpdateTest,
                         ::testing::Values(MetadataTarget::kConfig, MetadataTarget::kTableMetadata,
                                           MetadataTarget::kSchemaMetadata));

// Searches depth first, a field before its children, and answers null when no field has the id.
// The pointer is valid as long as the vector passed in.
const Field* find_field(const std::vector<Field>& fields, int32_t id) {
  for (const auto& f : fields) {
    if (f.id == id) return &f;
    if (const Field* c = find_field(f.children, id)) return c;
  }
  return nullptr;
}

TEST(FieldMetadataTest, UpdatesFieldsByIdNestedOnesIncluded) {
  auto t = opened_table("field-meta");
  const auto& fields = t.dataset->manifest().schema.fields;
  ASSERT_EQ(fields.size(), 4u);
  // The fourth column must have children, as the test takes its nested id from there.
  ASSERT_FALSE(fields[3].children.empty());
  const int32_t top = fields[0].id;
  const int32_t nested = fields[3].children[0].id;

  std::map<int32_t, table::UpdateMap> updates;
  // The false leaves replace off, so the entries are merged into what the field already has.
  updates[top] = table::UpdateMap{{{"unit", "count"}}, false};
  updates[nested] = table::UpdateMap{{{"unit", "Da"}, {"scale", "1"}}, false};
  auto schema = update_field_metadata(t.dataset, std::move(updates));
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  // The answer must be the schema inside the handle's new manifest, not one that lives elsewhere.
  EXPECT_EQ(*schema, &t.dataset->manifest().schema);
  // Two fields changed in one call make one version: 2 becomes 3.
  EXPECT_EQ(t.dataset->version(), 3u);
  EXPECT_EQ(find_field((*schema)->fields, top)->metadata.at("unit"), "count");
  const Field* child = find_field((*schema)->fields, nested);
  EXPECT_EQ(child->metadata.at("unit"), "Da");
  EXPECT_EQ(child->metadata.at("scale"), "1");
  EXPECT_TRUE(find_field((*schema)->fields, fields[1].id)->metadata.empty());
}

TEST(FieldMetadataTest, UnknownFieldIdCommitsNothingAndLeavesTheHandle) {
  auto t = opened_table("field-missing");
  auto before = t.dataset;
  std::map<int32_t, table::UpdateMap> updates;
  updates[77] = table::UpdateMap{{{"a", "b"}}, false};
  auto r = update_field_metadata(t.dataset, std::move(updates));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("Field with id 77 does not exist"));
  // Compares pointers: on failure the handle is not even replaced by an equal dataset.
  EXPECT_EQ(t.dataset, before);
  EXPECT_EQ(t.dataset->version(), 2u);
  // Asks for the latest version of the table rather than the handle's own, which shows that
  // nothing was committed.
  EXPECT_EQ(*t.dataset->resolve_latest_version(), 2u);
}

std::vector<uint32_t> ids_of(const RoaringBitmap& bitmap) {
  return std::vector<uint32_t>(bitmap.begin(), bitmap.end());
}

// A stable-row-id table whose fragments are all gone keeps the property through a metadata
// update: the rows it gets later go on from the row ids it handed out.
TEST(MetadataUpdateStableRowIds, AnEmptyTableKeepsItsRowIdsThroughAnUpdate) {
  auto t = testing::memory_table("stable-empty");
  // Set before the first append, so that the rows of version 1 already get stable ids.
  t.stable_row_ids = true;
  ASSERT_TRUE(t.append({testing::mixed_batch(0, 4)}).has_value());
  // Leaves the table without fragments, so the property can no longer be read off them and has to
  // come from the manifest.
  ASSERT_TRUE(t.set_fragments({}).has_value());
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  ASSERT_TRUE((*ds)->manifest().uses_stable_row_ids());
  auto updated = MetadataUpdate(*ds, MetadataTarget::kConfig, {{"k", "v"}}).execute();
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_TRUE((*ds)->manifest().uses_stable_row_ids());
  // The four rows took ids 0 to 3, so the next one is 4 although none of those rows is left. A
  // reset to 0 would hand out the same ids again.
  EXPECT_EQ((*ds)->manifest().next_row_id, 4u);
}

TEST(ApplyCommitTest, MovesTheHandleAndItsFragmentBitmapOnly) {
  auto t = opened_table("apply");
  // Goes through the table and not the handle, so the latest version is 3 while the handle stays
  // on 2.
  ASSERT_TRUE(t.table.append({testing::mixed_batch(4, 3)}).has_value());  // a concurrent commit
  auto copy = t.dataset;
  ASSERT_EQ(copy->version(), 2u);

  // An append against version 2, rebased over version 3.
  ExistingDataset existing{copy->manifest().schema, copy->manifest().data_format.version, {}};
  WriteParams params;
  params.mode = WriteMode::kAppend;
  auto written = write_fragments_internal(
      &existing, copy->store(), copy->base(), copy->manifest().schema,
      testing::stream_of(testing::mixed_schema(), {testing::mixed_batch(7, 2)}), params,
      std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // Names version 2 as the one it was made against, so the commit loop has version 3 to get past
  // and commits 4.
  auto txn = table::Transaction::create(2, table::op::Append{written->fragments});
  commit::ManifestWriteOptions config;
  commit::CommitOptions options;
  auto r = apply_commit(t.dataset, std::move(txn), config, options);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(t.dataset->version(), 4u);
  EXPECT_EQ(t.dataset->location().version, 4u);
  // Fragment 0 comes from opened_table, 1 from the concurrent append and 2 from this one. Their
  // rows add up to 4 + 3 + 2 = 9.
  EXPECT_THAT(ids_of(t.dataset->fragment_bitmap()), ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(*t.dataset->count_rows(), 9u);
  // The handle moves to another version of the same table, so its address and its session stay as
  // they were.
  EXPECT_EQ(t.dataset->uri(), copy->uri());
  EXPECT_EQ(t.dataset->session(), copy->session());
  // The copy keeps the version it had.
  EXPECT_EQ(copy->version(), 2u);
  EXPECT_THAT(ids_of(copy->fragment_bitmap()), ::testing::ElementsAre(0));
}

}  // namespace
}  // namespace torvo
