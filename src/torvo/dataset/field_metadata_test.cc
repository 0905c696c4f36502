#include <gtest/gtest.h>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/metadata_update.h"

namespace torvo {
namespace {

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
  const Field& name = field_named(before->manifest().schema, "name");
  const Field& item = field_named(before->manifest().schema, "values").children.at(0);

  using table::UpdateMap;
  std::map<int32_t, UpdateMap> first{{name.id, UpdateMap{{{"unit", "Th"}, {"scale", "2"}}, false}},
                                     {item.id, UpdateMap{{{"kind", "peak"}}, false}}};
  // The handle moves to the new version; other copies of the old one stay where they were.
  std::shared_ptr<Dataset> next = before;
  auto schema = update_field_metadata(next, first);
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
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
  EXPECT_EQ(field_named(latest->manifest().schema, "values").children.at(0).metadata,
            (Metadata{{"shape", "centroid"}}));

  std::map<int32_t, UpdateMap> unknown{{999, UpdateMap{{{"k", "v"}}, false}}};
  auto refused = update_field_metadata(latest, unknown);
  EXPECT_EQ(latest->manifest().version, next->manifest().version);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Field with id 999 does not exist"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(table.open().value()->manifest().version, latest->manifest().version);
}

}  // namespace
}  // namespace torvo
