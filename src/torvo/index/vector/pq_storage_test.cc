#include "torvo/index/vector/pq_storage.h"

#include <gtest/gtest.h>

#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

arrow::RecordBatch code_batch(const FslRef& codes) {
  std::vector<uint64_t> ids(static_cast<size_t>(codes->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("__pq_code", codes->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), codes}).value();
}

TEST(PqStorageTest, DistancesMatchReconstructedVectors) {
  const size_t d = 16, n = 400;
  auto data = random_floats(d * n, 31);
  auto vectors = fsl32(data, d);
  for (size_t bits : {4, 8}) {
    PQBuildParams p;
    p.num_sub_vectors = 4;
    p.num_bits = bits;
    p.max_iters = 8;
    auto pq = p.build(*vectors).value();
    auto codes = pq.encode(*vectors).value();
    for (auto type : {DistanceType::kL2, DistanceType::kDot}) {
      auto storage = ProductQuantizationStorage::try_from_batch(code_batch(codes), pq, type).value();
      EXPECT_EQ(storage->row_id_at(3), 1003u);
      auto q = random_floats(d, 5);
      auto eval = storage->dist_calculator_for_query(*arrow::Float32Array::from_values(q), std::nullopt).value();
      auto all = eval->distances_to_all(n);  // keep all rows: exact for both widths
      for (uint32_t r = 0; r < n; r += 37) {
        auto v = storage->reconstruct(r);
        const float want = type == DistanceType::kL2
                               ? linalg::l2_distance(std::span<const float>(q), std::span<const float>(v))
                               : linalg::dot_distance(std::span<const float>(q), std::span<const float>(v));
        EXPECT_NEAR(eval->distance_to(r), want, 1e-4f * (1 + std::fabs(want))) << bits << " " << r;
        EXPECT_NEAR(all[r], want, 1e-4f * (1 + std::fabs(want))) << bits << " " << r;
      }
    }
  }
}

TEST(PqStorageTest, GraphBuildsOverCodesAndBadBatchesFail) {
  const size_t d = 8, n = 300;
  auto vectors = fsl32(random_floats(d * n, 2), d);
  PQBuildParams p;
  p.num_sub_vectors = 4;
  p.num_bits = 8;
  p.max_iters = 8;
  auto pq = p.build(*vectors).value();
  auto storage = ProductQuantizationStorage::try_from_batch(code_batch(pq.encode(*vectors).value()), pq,
                                                            DistanceType::kL2).value();
  auto graph = HNSW::build(*storage, {}).value();
  EXPECT_EQ(graph.node_count(), n);

  auto wrong = fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>(6 * 3), 3).value();
  EXPECT_FALSE(ProductQuantizationStorage::try_from_batch(code_batch(wrong), pq, DistanceType::kL2).has_value());
  auto no_codes = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true)}),
      {arrow::UInt64Array::from_values(std::vector<uint64_t>{1})}).value();
  EXPECT_EQ(ProductQuantizationStorage::try_from_batch(no_codes, pq, DistanceType::kL2).error().message(),
            "column __pq_code not found");
}

}  // namespace
}  // namespace torvo::index
