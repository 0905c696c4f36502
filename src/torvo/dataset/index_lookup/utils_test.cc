/*
 * Checks the column numbering, the fragment digests, the version test and the row remapping
 * against small hand-computed tables. Field trees are built as Arrow fields and converted through
 * Schema, so that packed metadata takes effect as it would in a table. Fragment records are filled
 * in directly with just the id, row count and deletion count, since the functions under test read
 * no data files.
 */
#include "torvo/dataset/index_lookup/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvo/core/schema.h"

namespace torvo {
namespace {

using dsindex::RowAddrRemap;
using encoding::TorvoFileVersion;
using ::testing::ElementsAreArray;

arrow::Field leaf(const char* name) { return arrow::Field(name, arrow::DataType::int32(), true); }

// Passing {"packed", "true"} as metadata is what makes the converted field a packed struct;
// without it the struct is an ordinary parent.
arrow::Field strct(const char* name, std::vector<arrow::Field> children,
                   arrow::Metadata metadata = {}) {
  return arrow::Field(name, arrow::DataType::struct_(std::move(children)), true,
                      std::move(metadata));
}

std::vector<Field> fields_of(std::vector<arrow::Field> fields) {
  auto schema = Schema::try_from_arrow(*arrow::Schema::make(std::move(fields)));
  EXPECT_TRUE(schema.has_value());
  return schema->fields;
}

// In the plain 2.1 case s yields -1 and uses up no number, so x takes 1 and b ends at 3. Packing s
// gives it 1 and shifts x, y and b to 2, 3 and 4, the same list as 2.0.
TEST(DataFileColumnIndicesTest, ParentsGetAColumnOnlyBefore21OrWhenPacked) {
  const arrow::Metadata packed = {{"packed", "true"}};
  struct Case {
    const char* name;
    std::vector<arrow::Field> fields;
    TorvoFileVersion version;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"2.0",
       {leaf("a"), strct("s", {leaf("x"), leaf("y")}), leaf("b")},
       TorvoFileVersion::kV2_0,
       {0, 1, 2, 3, 4}},
      {"stable counts as 2.0",
       {leaf("a"), strct("s", {leaf("x")})},
       TorvoFileVersion::kStable,
       {0, 1, 2}},
      {"2.1",
       {leaf("a"), strct("s", {leaf("x"), leaf("y")}), leaf("b")},
       TorvoFileVersion::kV2_1,
       {0, -1, 1, 2, 3}},
      {"2.1 packed",
       {leaf("a"), strct("s", {leaf("x"), leaf("y")}, packed), leaf("b")},
       TorvoFileVersion::kV2_1,
       {0, 1, 2, 3, 4}},
      {"2.2 nested structs",
       {strct("s", {strct("t", {leaf("x")}), leaf("y")})},
       TorvoFileVersion::kV2_2,
       {-1, -1, 0, 1}},
      {"empty", {}, TorvoFileVersion::kV2_1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = fields_of(c.fields);
    // The expected size is just the reserve hint; the length of the result comes from the field
    // tree.
    EXPECT_THAT(data_file_column_indices(fields, c.expected.size(), c.version),
                ElementsAreArray(c.expected));
  }
}

TEST(FragDigestTest, CountsFromTheRecord) {
  table::Fragment f;
  f.id = 4;
  f.physical_rows = 10;
  EXPECT_EQ(*frag_digest_of(f), (commit::FragDigest{4, 10, 0}));
  f.deletion_file = table::DeletionFile{};
  f.deletion_file->num_deleted_rows = 3;
  EXPECT_EQ(*frag_digest_of(f), (commit::FragDigest{4, 10, 3}));
  // The row count is required even when the deletion count is known, so clearing it turns the same
  // record into an error.
  f.physical_rows.reset();
  auto missing = frag_digest_of(f);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Fragment doesn't have physical rows recorded");
}

TEST(UsesLegacyFormatTest, ByVersionText) {
  for (const char* text : {"legacy", "0.1"}) EXPECT_TRUE(*uses_legacy_format(text)) << text;
  for (const char* text : {"2.0", "stable", "2.1"}) EXPECT_FALSE(*uses_legacy_format(text)) << text;
  EXPECT_FALSE(uses_legacy_format("9.9").has_value());
}

// With deleted left at 0 the record has no deletion file at all, which the digest reads as no
// deletions. Passing nullopt for rows makes a record that the digest refuses.
table::Fragment fragment(uint64_t id, std::optional<uint64_t> rows, uint64_t deleted = 0) {
  table::Fragment f;
  f.id = id;
  f.physical_rows = rows;
  if (deleted) {
    f.deletion_file = table::DeletionFile{};
    f.deletion_file->num_deleted_rows = deleted;
  }
  return f;
}

TEST(FragReuseGroupRowMapTest, KeptRowsMoveInOrderAndTheRestAreDropped) {
  // Fragments 1 (4 rows, offsets 1 and 3 deleted) and 2 (3 rows, offset 0 deleted) become
  // fragment 10 (3 rows) and fragment 11 (1 row).
  std::map<uint32_t, RoaringBitmap> kept;
  // The first argument of bitmapOf is how many values follow, so this keeps offsets 0 and 2 of
  // fragment 1.
  kept[1] = RoaringBitmap::bitmapOf(2, 0, 2);
  kept[2] = RoaringBitmap::bitmapOf(2, 1, 2);
  auto map = frag_reuse_group_row_map(kept, {fragment(1, 4, 2), fragment(2, 3, 1)},
                                      {fragment(10, 3), fragment(11, 1)});
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  // The four kept rows fill the new fragments in order: three go to fragment 10 and the fourth,
  // old row 2 of fragment 2, starts fragment 11 at offset 0. Deleted rows are present with nullopt
  // rather than left out.
  const RowAddrRemap expected = {
      {make_row_addr(1, 0), make_row_addr(10, 0)}, {make_row_addr(1, 2), make_row_addr(10, 1)},
      {make_row_addr(2, 1), make_row_addr(10, 2)}, {make_row_addr(2, 2), make_row_addr(11, 0)},
      {make_row_addr(1, 1), std::nullopt},         {make_row_addr(1, 3), std::nullopt},
      {make_row_addr(2, 0), std::nullopt},
  };
  EXPECT_EQ(*map, expected);
}

TEST(FragReuseGroupRowMapTest, SurplusRowsGetNoEntryAndEmptyFragmentsNoAddress) {
  std::map<uint32_t, RoaringBitmap> kept;
  kept[3] = RoaringBitmap::bitmapOf(3, 0, 1, 2);
  // Only two new rows for three kept ones; a new fragment of 0 rows contributes nothing.
  auto map = frag_reuse_group_row_map(kept, {fragment(3, 3)}, {fragment(7, 0), fragment(8, 2)});
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  // Offset 2 of fragment 3 was kept but has no new row to go to, so it is absent from the map;
  // nullopt would mean that it was deleted.
  const RowAddrRemap expected = {{make_row_addr(3, 0), make_row_addr(8, 0)},
                                 {make_row_addr(3, 1), make_row_addr(8, 1)}};
  EXPECT_EQ(*map, expected);
  // Nothing kept: every old row is dropped.
  auto none = frag_reuse_group_row_map({}, {fragment(5, 2)}, {});
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(*none, (RowAddrRemap{{make_row_addr(5, 0), std::nullopt},
                                 {make_row_addr(5, 1), std::nullopt}}));
}

TEST(FragReuseGroupRowMapTest, NeedsRecordedRowCounts) {
  // The error of the old fragment's digest comes back unchanged through the remapping.
  auto map = frag_reuse_group_row_map({}, {fragment(1, std::nullopt)}, {});
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().message(), "Fragment doesn't have physical rows recorded");
}

}  // namespace
}  // namespace torvo
