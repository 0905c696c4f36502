/*
 * Tests the manifest helpers on small manifests built in memory. with_files makes one fragment
 * from lists of field ids and bases, and manifest_of wraps fragments into a manifest, with or
 * without a schema. The tests then compare results with values worked out by hand, including the
 * rejected UUID lengths.
 */
#include "torvo/table/manifest_utils.h"

#include <gtest/gtest.h>

#include "platform/arrow/type.h"

namespace torvo::table {
namespace {

// Entry i of both lists describes file i, so `bases` needs at least as many entries as `fields`;
// the inner {} in a call's {{}} is one file without a base.
Fragment with_files(std::vector<std::vector<int32_t>> fields,
                    std::vector<std::optional<uint32_t>> bases) {
  Fragment f;
  f.id = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    DataFile d;
    d.path = "f" + std::to_string(i);
    d.fields = fields[i];
    d.base_id = bases[i];
    f.files.push_back(d);
  }
  return f;
}

Manifest manifest_of(std::vector<Fragment> fragments, bool with_schema) {
  Manifest m;
  if (with_schema) {
    auto schema = Schema::try_from_arrow(arrow::Schema({
        arrow::Field("a", arrow::DataType::int64(), true),
        arrow::Field("b",
                     arrow::DataType::struct_({arrow::Field("c", arrow::DataType::int64(), true)}),
                     true),
    }));
    EXPECT_TRUE(schema.has_value());
    m.schema = *schema;  // ids 0, 1 and child 2
  }
  // Set even for an empty list, because max_field_id dereferences the pointer.
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  return m;
}

TEST(ManifestUtils, LargestFieldId) {
  EXPECT_EQ(max_field_id(manifest_of({with_files({{0, 1, 2, 7}}, {{}})}, true)), 7);
  // Here the schema's child id 2 beats the file's 0; above, the file's 7 beats the schema.
  EXPECT_EQ(max_field_id(manifest_of({with_files({{0}}, {{}})}, true)), 2);
  EXPECT_EQ(max_field_id(manifest_of({}, false)), -1);
  EXPECT_EQ(max_field_id(manifest_of({with_files({{-2}}, {{}})}, false)), -1);
}

TEST(ManifestUtils, CopyOntoABasePath) {
  // One file has no base and one has base 1, so the copy must fill in 3 for the first only.
  auto source = manifest_of({with_files({{0}, {1}}, {std::nullopt, 1u})}, true);
  auto& f = const_cast<Fragment&>(source.fragments->front());
  f.deletion_file = DeletionFile{};
  source.version = 6;
  source.tag = "gold";
  source.reader_feature_flags = 16;
  source.index_section = 40;
  auto copy = copy_with_base_path(source, "src", "/data/src", 3, "dev", "t.txn");
  const auto& files = copy.fragments->front().files;
  EXPECT_EQ(files[0].base_id, 3u);
  EXPECT_EQ(files[1].base_id, 1u);
  EXPECT_EQ(copy.fragments->front().deletion_file->base_id, 3u);
  // The source must keep its missing base, which shows that the copy did not write through the
  // shared list.
  EXPECT_FALSE(source.fragments->front().files[0].base_id.has_value());
  EXPECT_EQ(copy.base_paths.at(3), (BasePath{3, "src", true, "/data/src"}));
  EXPECT_EQ(copy.version, 6u);
  EXPECT_FALSE(copy.tag.has_value());
  EXPECT_FALSE(copy.index_section.has_value());
  EXPECT_EQ(copy.reader_feature_flags, 0u);
  EXPECT_EQ(copy.branch, "dev");
  EXPECT_EQ(copy.transaction_file, "t.txn");
}

TEST(ManifestUtils, SummaryTextAndStoredUuids) {
  ManifestSummary s;
  s.total_rows = 1048576;
  auto map = s.to_string_map();
  EXPECT_EQ(map.size(), 7u);
  EXPECT_EQ(map.at("total_rows"), "1048576");
  EXPECT_EQ(map.at("total_fragments"), "0");
  // Keys sort by character, and '_' comes before 's', so this key precedes total_data_files.
  EXPECT_EQ(map.begin()->first, "total_data_file_rows");

  EXPECT_EQ(*uuid_from_pb_bytes(std::string(16, '\0')), Uuid{});
  // One byte too few and one too many, on either side of the accepted 16.
  for (size_t n : {15u, 17u}) {
    auto bad = uuid_from_pb_bytes(std::string(n, 'a'));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), TorvoErrorKind::kInvalidInput);
  }
}

}  // namespace
}  // namespace torvo::table
