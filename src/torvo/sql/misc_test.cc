#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "torvo/sql/background_stream.h"
#include "torvo/sql/merge_action.h"
#include "torvo/sql/planner.h"

namespace torvo::sql {
namespace {

using ::testing::HasSubstr;

TEST(MergeInsertActionFromCode, DecodesTheFiveActionsOnly) {
  for (uint8_t code = 0; code <= 4; ++code) {
    auto a = merge_insert_action_from_code(code);
    ASSERT_TRUE(a);
    EXPECT_EQ(static_cast<uint8_t>(*a), code);
  }
  EXPECT_EQ(*merge_insert_action_from_code(4), MergeAction::kFail);
  for (uint8_t code : {uint8_t{5}, uint8_t{255}}) {
    auto a = merge_insert_action_from_code(code);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(a.error().to_string(), HasSubstr("Invalid action code: " + std::to_string(code)));
  }
}

class ScriptedReader final : public arrow::RecordBatchReader {
 public:
  explicit ScriptedReader(std::vector<arrow::Result<std::optional<arrow::RecordBatch>>> items)
      : items_(std::move(items)) {}
  arrow::SchemaRef schema() const override {
    return arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
  }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    ++calls;
    if (pos_ >= items_.size()) return std::nullopt;
    return items_[pos_++];
  }
  int calls = 0;

 private:
  std::vector<arrow::Result<std::optional<arrow::RecordBatch>>> items_;
  size_t pos_ = 0;
};

arrow::RecordBatch one_row(int64_t v) {
  arrow::Int64Builder b;
  b.append(v);
  return arrow::RecordBatch::make_unchecked(
      arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)}), {*b.finish()}, 1);
}

TEST(ReaderToBackgroundStream, DeliversBatchesAndErrorsThenStaysEnded) {
  std::vector<arrow::Result<std::optional<arrow::RecordBatch>>> items;
  items.emplace_back(one_row(1));
  items.emplace_back(std::unexpected(arrow::ArrowError::io("disk")));
  items.emplace_back(one_row(3));
  auto reader = std::make_unique<ScriptedReader>(std::move(items));
  ScriptedReader* raw = reader.get();
  auto stream = reader_to_background_stream(std::move(reader));
  EXPECT_EQ(stream->schema()->field(0).name(), "v");
  auto a = stream->next();
  ASSERT_TRUE(a && *a);
  auto b = stream->next();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), query::QueryErrorKind::kArrow);
  auto c = stream->next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->column(0)->as<arrow::Int64Array>().value(0), 3);
  EXPECT_EQ(raw->calls, 3);  // no read ahead
  for (int i = 0; i < 2; ++i) {
    auto end = stream->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(FieldPathToExpr, BuildsNestedAccessAndRoundTripsThroughColumnPaths) {
  for (const char* path : {"a", "s.x", "s.`a.b`.c", "s.`we``ird`"}) {
    auto e = field_path_to_expr(path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(columns_in_expr(*e), std::vector<std::string>{path});
  }
  EXPECT_FALSE(field_path_to_expr(""));
  EXPECT_FALSE(field_path_to_expr("a."));
}

TEST(ColumnsInExprs, MergesBothListsSortedOnce) {
  auto z = field_path_to_expr("z");
  auto a = field_path_to_expr("a");
  ASSERT_TRUE(z && a);
  EXPECT_EQ(columns_in_exprs({}, {*z, *a}), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(columns_in_exprs({*a}, {*z, *a}), (std::vector<std::string>{"a", "z"}));
}

}  // namespace
}  // namespace torvo::sql
