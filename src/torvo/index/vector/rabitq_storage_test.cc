#include "torvo/index/vector/rabitq_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

// Vectors through the IVF chain into a RaBitQ storage of one partition; the estimated L2
// distances track the exact ones and rank the nearest rows near the top.
TEST(RabitqStorageTest, EstimatesTrackExactL2Distances) {
  const int32_t dim = 128;
  const size_t n = 400;
  auto data = random_floats(dim * n, 77);
  auto vectors = fsl32(data, dim);
  std::vector<float> centre(dim, 0.0f);
  auto centroids = fsl32(centre, dim);
  for (auto rotation : {RabitRotationType::kFast, RabitRotationType::kMatrix}) {
    auto rq = RabitQuantizer::build(*vectors, rotation, 1).value();
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    auto batch = arrow::RecordBatch::make(
        arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                             arrow::Field("vec", vectors->type(), true)}),
        {arrow::UInt64Array::from_values(ids), vectors}).value();
    const Quantizer quantizer(std::in_place_type<RabitQuantizer>, rq);
    auto coded = IvfTransformer(centroids, DistanceType::kL2, "vec", quantizer, std::nullopt)
                     .transform(batch).value();
    auto storage = RabitQuantizationStorage::try_from_batch(coded, rq, DistanceType::kL2).value();
    ASSERT_EQ(storage->vector_count(), n);
    // The packed codes unpack to what the quantizer wrote.
    auto raw = list_values<uint8_t>(coded.column_by_name("_rabit_codes")->as<arrow::FixedSizeListArray>());
    for (uint32_t p : {0u, 31u, 32u, 399u}) {
      auto code = storage->unpack_code(p);
      EXPECT_TRUE(std::equal(code.begin(), code.end(), raw.begin() + p * 16)) << p;
    }
    // The query sits close to row 17, so that row must be estimated nearest or nearly so.
    auto noise = random_floats(dim, 5, -0.1f, 0.1f);
    std::vector<float> q(data.begin() + 17 * dim, data.begin() + 18 * dim);
    for (int32_t e = 0; e < dim; ++e) q[e] += noise[e];
    float q_c = 0;
    for (float x : q) q_c += x * x;
    auto eval = storage->dist_calculator_for_query(*arrow::Float32Array::from_values(q), q_c).value();
    auto est = eval->distances_to_all(10);
    std::vector<float> exact(n);
    double rel = 0;
    for (size_t i = 0; i < n; ++i) {
      exact[i] = linalg::l2_distance(std::span<const float>(q),
                                     std::span<const float>(data).subspan(i * dim, dim));
      if (i != 17) rel += std::fabs(est[i] - exact[i]) / exact[i];
    }
    EXPECT_LT(rel / n, 0.1) << static_cast<int>(rotation);
    size_t better = 0;
    for (size_t i = 0; i < n; ++i) better += est[i] < est[17];
    EXPECT_LT(better, 3u) << static_cast<int>(rotation);
  }
}

TEST(RabitqStorageTest, RejectsBatchesItCannotRead) {
  auto rq = RabitQuantizer::build(*fsl32(std::vector<float>(8, 0), 8), RabitRotationType::kFast, 1).value();
  auto only_ids = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true)}),
      {arrow::UInt64Array::from_values(std::vector<uint64_t>{1})}).value();
  EXPECT_EQ(RabitQuantizationStorage::try_from_batch(only_ids, rq, DistanceType::kL2).error().message(),
            "column _rabit_codes not found");
}

}  // namespace
}  // namespace torvo::index
