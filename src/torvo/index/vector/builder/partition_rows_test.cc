/*
 * Checks PartitionRows against the plain way of doing the same job: project every piece, then
 * concatenate them all. piece() derives each value from its row id, so a lost, repeated or
 * misplaced row changes the result, and one large piece equals several small ones over the same
 * ids. The remaining tests cover the release of the pieces' memory and the refusal of pieces that
 * do not match the schema.
 */
#include "torvo/index/vector/builder/partition_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/compute/concat.h"

namespace torvo::index {
namespace {

// Differs from the two codes per row, so the three stored columns have different row sizes: 8, 12
// and 2 bytes.
constexpr int32_t kDim = 3;

// Builds the list type in the same way as the arrays in piece(), since add() compares column types
// before it takes a column.
arrow::Field list_field(const std::string& name, arrow::DataType item, int32_t size) {
  return arrow::Field(name, arrow::DataType::fixed_size_list(arrow::Field("item", item, true), size),
                      true);
}

// The text column has no fixed width, so asking for it turns copying off and sends every non-empty
// piece to the final concatenation.
arrow::SchemaRef stored_schema(bool with_text = false) {
  std::vector<arrow::Field> fields{arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                   list_field("flat", arrow::DataType::float32(), kDim),
                                   list_field("__pq_code", arrow::DataType::uint8(), 2)};
  if (with_text) fields.emplace_back("note", arrow::DataType::utf8(), true);
  return arrow::Schema::make(fields);
}

// A shuffled piece as the shuffle hands it out: a partition id column first (not stored), then
// the stored columns in another order; every value derives from the row id. `null_vector` makes
// that row's vector null.
arrow::RecordBatch piece(uint64_t first, int64_t rows, bool with_text = false,
                         std::optional<int64_t> null_vector = std::nullopt) {
  std::vector<uint64_t> ids(static_cast<size_t>(rows));
  std::iota(ids.begin(), ids.end(), first);
  std::vector<float> values;
  std::vector<uint8_t> codes;
  std::vector<bool> valid;
  std::vector<std::string> notes;
  for (uint64_t id : ids) {
    // Row 5 gets the vector 5, 5.25, 5.5 and the codes 5 and 35. Quarters are exact in a float, so
    // the comparison needs no tolerance. Codes wrap at 256: row 100 gives 700, stored as 188.
    for (int32_t j = 0; j < kDim; ++j) values.push_back(static_cast<float>(id) + 0.25f * j);
    codes.push_back(static_cast<uint8_t>(id));
    codes.push_back(static_cast<uint8_t>(id * 7));
    // `null_vector` counts from the start of the piece, not in row ids: piece(4, 3, false, 1)
    // makes row id 5 null.
    valid.push_back(!null_vector || static_cast<int64_t>(id - first) != *null_vector);
    notes.push_back("row " + std::to_string(id));
  }
  auto item = [](arrow::DataType t) { return arrow::Field("item", std::move(t), true); };
  // Only the list gets the null mask; the floats beneath a null row are still there and are not
  // null themselves.
  auto vectors = arrow::FixedSizeListArray::make(
                     item(arrow::DataType::float32()), kDim, arrow::Float32Array::from_values(values),
                     rows, null_vector ? std::optional(arrow::NullBuffer::from_bools(valid))
                                       : std::nullopt)
                     .value();
  auto code = arrow::FixedSizeListArray::make(item(arrow::DataType::uint8()), 2,
                                              arrow::UInt8Array::from_values(codes), rows,
                                              std::nullopt)
                  .value();
  // The stored columns are in the reverse of the schema's order, so taking them by position
  // instead of by name would fail.
  std::vector<arrow::Field> fields{arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
                                   list_field("__pq_code", arrow::DataType::uint8(), 2),
                                   list_field("flat", arrow::DataType::float32(), kDim),
                                   arrow::Field("_rowid", arrow::DataType::uint64(), true)};
  std::vector<arrow::ArrayRef> columns{
      arrow::UInt32Array::from_values(std::vector<uint32_t>(static_cast<size_t>(rows), 0)), code,
      vectors, arrow::UInt64Array::from_values(ids)};
  if (with_text) {
    fields.emplace_back("note", arrow::DataType::utf8(), true);
    columns.push_back(arrow::StringArray::from_values(notes));
  }
  return arrow::RecordBatch::make(arrow::Schema::make(fields), std::move(columns)).value();
}

// Makes the reference independently of the class's own projection. It does no checking, so the
// batch must hold every column of the schema.
arrow::RecordBatch stored_columns(const arrow::RecordBatch& b, const arrow::SchemaRef& schema) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema->fields()) columns.push_back(b.column_by_name(f.name()));
  return arrow::RecordBatch::make(schema, std::move(columns)).value();
}

// Whatever form the pieces take (sliced, empty, with nulls, past or short of the expected count,
// with columns not copied piece by piece), the result equals concatenating them at the end.
TEST(PartitionRowsTest, EqualsConcatenatingThePieces) {
  struct Case {
    std::string name;
    std::vector<arrow::RecordBatch> pieces;
    uint64_t expected;
    bool with_text = false;
  };
  // Slices of this batch start in the middle of its values, so the sliced case fails if an offset
  // is dropped: its rows must be ids 103 to 112, 113, and 130 to 139.
  const arrow::RecordBatch wide = piece(100, 40);
  // In the case of a null after copied pieces, rows 0 to 3 are copied, 4 to 6 are kept because of
  // the null, and 7 and 8 are kept only to stay behind them. The expected counts of 2 and 0 are
  // below the first piece's size, so the buffers are sized from that piece and grow with the next.
  std::vector<Case> cases = {
      {"one piece", {piece(0, 7)}, 7},
      {"several pieces with an empty one", {piece(0, 5), piece(5, 0), piece(5, 1), piece(6, 9)}, 15},
      {"sliced pieces", {wide.slice(3, 10), wide.slice(13, 1), wide.slice(30, 10)}, 21},
      {"more rows than expected", {piece(0, 4), piece(4, 6), piece(10, 3)}, 2},
      {"nothing expected", {piece(0, 3), piece(3, 3)}, 0},
      {"fewer rows than expected", {piece(0, 2)}, 1000},
      {"a null vector after copied pieces", {piece(0, 4), piece(4, 3, false, 1), piece(7, 2)}, 9},
      {"a null vector first", {piece(0, 3, false, 0), piece(3, 5)}, 8},
      {"a column of text", {piece(0, 3, true), piece(3, 4, true)}, 7, true},
      {"no pieces", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = stored_schema(c.with_text);
    std::vector<arrow::RecordBatch> projected;
    for (const auto& p : c.pieces) projected.push_back(stored_columns(p, schema));
    auto want = arrow::compute::concat_batches(schema, projected).value();
    PartitionRows rows(schema, c.expected);
    for (const auto& p : c.pieces) ASSERT_TRUE(rows.add(p).has_value());
    // The count must include kept rows as well as copied ones, and it is read before finish() sets
    // it back to zero.
    EXPECT_EQ(rows.num_rows(), static_cast<uint64_t>(want.num_rows()));
    auto got = rows.finish();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(*got->schema() == *schema);
    EXPECT_TRUE(got->equals(want)) << got->to_string() << "\nwanted\n" << want.to_string();
    EXPECT_EQ(rows.num_rows(), 0u);
  }
}

// The pieces' memory is copied, not shared: once a piece is added it can go, and the rows
// gathered so far still read back whole.
TEST(PartitionRowsTest, AddedPiecesAreNotHeldOn) {
  auto schema = stored_schema();
  // Weak pointers watch the buffers without keeping them alive, so the test itself does not
  // prolong their life.
  std::vector<std::weak_ptr<const arrow::Buffer>> values;
  PartitionRows rows(schema, 30);
  for (uint64_t first = 0; first < 30; first += 10) {
    // Local to the loop body, so each piece is destroyed at the end of its round, after it has
    // been added.
    arrow::RecordBatch p = piece(first, 10);
    const auto& flat = p.column_by_name("flat")->as<arrow::FixedSizeListArray>();
    // A list array keeps its values in the child, so the float buffer is reached through values(),
    // while the row ids have theirs directly.
    values.push_back(flat.values()->data()->buffers[1]);
    values.push_back(p.column_by_name("_rowid")->data()->buffers[1]);
    ASSERT_TRUE(rows.add(p).has_value());
  }
  // Checked before finish(), to show that adding alone is enough to let the pieces go. This holds
  // because they have no nulls; a kept piece would still hold its buffers.
  for (const auto& v : values) EXPECT_TRUE(v.expired());
  auto got = rows.finish();
  ASSERT_TRUE(got.has_value());
  // One piece of 30 rows stands for the three of 10, since the values depend only on the row id.
  auto want = stored_columns(piece(0, 30), schema);
  EXPECT_TRUE(got->equals(want));
}

TEST(PartitionRowsTest, APieceWithoutAStoredColumnIsRefused) {
  auto schema = stored_schema();
  PartitionRows rows(schema, 4);
  arrow::RecordBatch p = piece(0, 4);
  auto no_codes = p.without_column("__pq_code").value();
  auto added = rows.add(no_codes);
  ASSERT_FALSE(added.has_value());
  // The message must name the column, not merely report a failure.
  EXPECT_NE(added.error().to_string().find("__pq_code"), std::string::npos);
  // A column of another type is refused too, not reinterpreted.
  auto other = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint32(), true),
                                    list_field("flat", arrow::DataType::float32(), kDim),
                                    list_field("__pq_code", arrow::DataType::uint8(), 2)});
  // This schema wants 32-bit row ids, while the piece has 64-bit ones. The other two columns
  // match, so only _rowid can cause the refusal.
  PartitionRows narrow(other, 4);
  auto refused = narrow.add(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("_rowid"), std::string::npos);
}

}  // namespace
}  // namespace torvo::index
