/*
 * Drives the computation with small hand-made batches and a step that fails on a value only
 * deleted rows hold, so a deleted row reaching the step shows up as an error. One object goes
 * through a whole read in order, each call relying on the state the earlier ones left. A second
 * object sees deleted rows only and must be refused at the end.
 */
#include "torvo/dataset/write/live_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/arrow/array.h"

namespace torvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kPoison = 999;  // only deleted rows hold it

// A nullopt id marks a deleted row. The value column takes no nulls, so a deleted row still
// carries a real value.
arrow::RecordBatch rows(std::vector<int64_t> v, std::vector<std::optional<uint64_t>> ids) {
  auto schema = arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), false),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  return *arrow::RecordBatch::make(
      schema,
      {arrow::Int64Array::from_values(std::span<const int64_t>(v)), arrow::UInt64Array::from(ids)});
}

// v * 10 into a column that takes no nulls; refuses the poison as a failing cast would.
Result<arrow::RecordBatch> times_ten(const arrow::RecordBatch& batch) {
  const auto& v = batch.column(0)->as<arrow::Int64Array>();
  std::vector<int64_t> out;
  for (int64_t i = 0; i < v.length(); ++i) {
    if (v.value(i) == kPoison) return fail(TorvoError::invalid_input("saw the poison"));
    out.push_back(v.value(i) * 10);
  }
  auto schema = arrow::Schema::make({arrow::Field("w", arrow::DataType::int64(), false)});
  TRY_ASSIGN(auto made,
             arrow::RecordBatch::make(
                 schema, {arrow::Int64Array::from_values(std::span<const int64_t>(out))}));
  return made;
}

// No batch and an empty batch both come back as an empty vector, so a held-back result has to be
// checked on the optional itself.
std::vector<int64_t> values(const std::optional<arrow::RecordBatch>& batch) {
  std::vector<int64_t> out;
  if (!batch) return out;
  const auto& w = batch->column(0)->as<arrow::Int64Array>();
  for (int64_t i = 0; i < w.length(); ++i) out.push_back(w.value(i));
  return out;
}

TEST(LiveRowsComputation, ComputesOnLiveRowsAndCopiesOneAtEachDeletedRow) {
  LiveRowsComputation live(times_ten);
  // Deleted rows before any live one wait for the first live row's value.
  auto first = live.next(rows({kPoison, kPoison}, {std::nullopt, std::nullopt}), 1);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The call succeeds, but its optional is empty: both rows are held back.
  EXPECT_FALSE(first->has_value());
  auto mixed = live.next(rows({1, kPoison, 2}, {5, std::nullopt, 6}), 1);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().to_string();
  // The step sees 1 and 2 and returns 10 and 20. The two held-back rows and the deleted middle row
  // copy the first, 10.
  EXPECT_THAT(values(*mixed), ElementsAre(10, 10, 10, 10, 20));
  // A batch of deleted rows only, after a live row: copies of the last live row's value.
  auto gone = live.next(rows({kPoison}, {std::nullopt}), 1);
  ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
  // The 20 was computed from v = 2 in the batch before.
  EXPECT_THAT(values(*gone), ElementsAre(20));
  auto plain = live.next(rows({3, 4}, {7, 8}), 1);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_THAT(values(*plain), ElementsAre(30, 40));
  EXPECT_TRUE(live.finish().has_value());

  // A fresh object is needed, because the first has already seen a live row and would copy it.
  LiveRowsComputation none(times_ten);
  // Holding rows back is no error in itself; the refusal comes only from finish().
  ASSERT_TRUE(none.next(rows({kPoison}, {std::nullopt}), 1).has_value());
  auto end = none.finish();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_THAT(end.error().to_string(), HasSubstr("Missing too many rows in merge"));
}

}  // namespace
}  // namespace torvo
