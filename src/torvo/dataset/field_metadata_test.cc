/*
 * Commits field metadata updates to in-memory tables and checks each outcome twice: through the
 * handle given to update_field_metadata, which moves to the new version, and through a fresh
 * table.open(), which shows what was stored. Updates are keyed by field id, so the tests first
 * append a batch, open the table and look up ids by column name. One test covers merging,
 * removing, replacing and a refused id; the other runs a table of cases on the primary key
 * position.
 */
#include <gtest/gtest.h>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/metadata_update.h"

namespace torvo {
namespace {

// The result points into `schema`, so whatever owns the schema must outlive it. A missing name
// records a failure and yields the first field, letting the test run on; the schema therefore
// needs at least one field.
const Field& field_named(const Schema& schema, std::string_view name) {
  for (const auto& f : schema.fields) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no field " << name;
  return schema.fields.front();
}

TEST(FieldMetadataTest, UpdatesCommitANewVersion) {
  auto table = testing::memory_table("meta");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 5)}).has_value());
  auto before = table.open().value();
  // Both references point into the schema `before` owns. Their ids are used again after `next` has
  // moved on, so `before` must stay alive until then.
  const Field& name = field_named(before->manifest().schema, "name");
  const Field& item = field_named(before->manifest().schema, "values").children.at(0);

  using table::UpdateMap;
  std::map<int32_t, UpdateMap> first{{name.id, UpdateMap{{{"unit", "Th"}, {"scale", "2"}}, false}},
                                     {item.id, UpdateMap{{{"kind", "peak"}}, false}}};
  // The handle moves to the new version; other copies of the old one stay where they were.
  std::shared_ptr<Dataset> next = before;
  auto schema = update_field_metadata(next, first);
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  // Pointers are compared: the result is the schema inside the dataset `next` now holds, not a
  // copy, so it is read only before the second update.
  EXPECT_EQ(*schema, &next->manifest().schema);
  EXPECT_EQ(next->manifest().version, before->manifest().version + 1);
  EXPECT_EQ(field_named(**schema, "name").metadata, (Metadata{{"scale", "2"}, {"unit", "Th"}}));
  EXPECT_EQ(field_named(**schema, "values").children.at(0).metadata, (Metadata{{"kind", "peak"}}));
  EXPECT_TRUE(field_named(before->manifest().schema, "name").metadata.empty());

  // A key without a value goes; `replace` makes the entries the whole map. Read back from
  // storage, not from the handle the commit returned.
  std::map<int32_t, UpdateMap> second{{name.id, UpdateMap{{{"scale", std::nullopt}}, false}},
                                      {item.id, UpdateMap{{{"shape", "centroid"}}, true}}};
  ASSERT_TRUE(update_field_metadata(next, second).has_value());
  auto latest = table.open().value();
  EXPECT_EQ(field_named(latest->manifest().schema, "name").metadata, (Metadata{{"unit", "Th"}}));
  // "kind" is gone although the second update never named it, because `replace` was true for this
  // field.
  EXPECT_EQ(field_named(latest->manifest().schema, "values").children.at(0).metadata,
            (Metadata{{"shape", "centroid"}}));

  std::map<int32_t, UpdateMap> unknown{{999, UpdateMap{{{"k", "v"}}, false}}};
  auto refused = update_field_metadata(latest, unknown);
  // `next` was not passed to the refused call, so its version shows that `latest` did not move.
  EXPECT_EQ(latest->manifest().version, next->manifest().version);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Field with id 999 does not exist"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(table.open().value()->manifest().version, latest->manifest().version);
}

// The key entries make a column part of the primary key, or take it out, as they do when a table
// is created with them: the position follows, in hand and read back from storage.
TEST(FieldMetadataTest, KeyEntriesSetThePrimaryKeyPosition) {
  using table::UpdateMap;
  struct Case {
    const char* label;
    std::vector<UpdateMap> updates;  // committed in order
    // nullopt means outside the key, which differs from position 0.
    std::optional<uint32_t> position;
  };
  const std::vector<Case> cases = {
      {"position entry", {UpdateMap{{{std::string(kPrimaryKeyPositionKey), "0"}}, false}}, 0u},
      {"later position", {UpdateMap{{{std::string(kPrimaryKeyPositionKey), "3"}}, false}}, 3u},
      {"flag entry", {UpdateMap{{{std::string(kPrimaryKeyKey), "TRUE"}}, false}}, 0u},
      {"flag off", {UpdateMap{{{std::string(kPrimaryKeyKey), "no"}}, false}}, std::nullopt},
      {"entry removed",
       {UpdateMap{{{std::string(kPrimaryKeyPositionKey), "2"}}, false},
        UpdateMap{{{std::string(kPrimaryKeyPositionKey), std::nullopt}}, false}},
       std::nullopt},
      {"other entries keep the key",
       {UpdateMap{{{std::string(kPrimaryKeyPositionKey), "1"}}, false},
        UpdateMap{{{"unit", "Th"}}, false}},
       1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The index comes from the element's address, so `c` must stay a reference; the names run from
    // key_0 to key_5.
    auto table = testing::memory_table(std::string("key_") + std::to_string(&c - cases.data()));
    ASSERT_TRUE(table.append({testing::mixed_batch(0, 5)}).has_value());
    auto dataset = table.open().value();
    // The id is copied because each update moves `dataset` to another version.
    const int32_t id = field_named(dataset->manifest().schema, "name").id;
    for (const auto& update : c.updates) {
      auto updated = update_field_metadata(dataset, {{id, update}});
      ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    }
    EXPECT_EQ(field_named(dataset->manifest().schema, "name").unenforced_primary_key_position,
              c.position);
    const Schema& stored = table.open().value()->manifest().schema;
    EXPECT_EQ(field_named(stored, "name").unenforced_primary_key_position, c.position);
    // A lone position of 3 still makes a key of one column.
    EXPECT_EQ(stored.unenforced_primary_key().size(), c.position ? 1u : 0u);
  }
}

}  // namespace
}  // namespace torvo
