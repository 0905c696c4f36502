#include "torvo/index/vector/builder/ivf_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/array.h"

namespace torvo::index {
namespace {

arrow::SchemaRef coded_schema() {
  return arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                              arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
                              arrow::Field("code", arrow::DataType::uint8(), true)});
}

arrow::RecordBatch coded_rows(std::vector<uint64_t> ids) {
  std::vector<uint32_t> parts(ids.size(), 0);
  std::vector<uint8_t> codes(ids.size(), 7);
  return arrow::RecordBatch::make(coded_schema(), {arrow::UInt64Array::from_values(ids),
                                                   arrow::UInt32Array::from_values(parts),
                                                   arrow::UInt8Array::from_values(codes)})
      .value();
}

TEST(TransformedRowsTest, ABatchWhoseRowsTheMapDropsStaysInTheStreamWithNoRow) {
  auto input = std::make_unique<arrow::VectorRecordBatchReader>(
      coded_schema(), std::vector<arrow::RecordBatch>{coded_rows({1, 2}), coded_rows({11, 12})});
  auto assigned = std::make_shared<const std::unordered_map<uint64_t, uint32_t>>(
      std::unordered_map<uint64_t, uint32_t>{{11, 1}});
  auto rows = transformed_rows(std::move(input), nullptr, coded_schema(), nullptr, assigned, 2);
  auto all = rows->read_all().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].num_rows(), 0);
  EXPECT_EQ(all[0].num_columns(), 3);
  ASSERT_EQ(all[1].num_rows(), 1);
  EXPECT_EQ(all[1].column_by_name("_rowid")->as<arrow::UInt64Array>().value(0), 11u);
  EXPECT_EQ(all[1].column_by_name("__ivf_part_id")->as<arrow::UInt32Array>().value(0), 1u);
}

TEST(IvfBuildCheckTest, ElementAndDistancePairsRefusedWithTheirTexts) {
  struct Case {
    arrow::DataType element;
    DistanceType distance;
    std::string message;
  };
  const std::vector<Case> cases = {
      {arrow::DataType::uint8(), DistanceType::kL2, "Unsupported data type UInt8 with distance type l2"},
      {arrow::DataType::uint8(), DistanceType::kDot, "Unsupported data type UInt8 with distance type dot"},
      {arrow::DataType::float32(), DistanceType::kHamming,
       "Unsupported data type Float32 with distance type hamming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    IvfBuildSpec spec;
    spec.column = "vec";
    spec.distance_type = c.distance;
    spec.shape = VectorColumnShape{.element_type = c.element, .dimension = 8};
    spec.ivf.num_partitions = 2;
    auto quantizer = make_flat_quantizer().value();
    auto built = build_ivf_index(spec, *quantizer, *make_flat_sub_index());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.message);
  }
}

}  // namespace
}  // namespace torvo::index
