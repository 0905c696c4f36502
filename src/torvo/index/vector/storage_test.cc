#include "torvo/index/vector/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/test_util.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

arrow::RecordBatch rows_batch(std::string_view column, const arrow::ArrayRef& values) {
  std::vector<uint64_t> ids(static_cast<size_t>(values->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field(std::string(column), values->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), values}).value();
}

// Row id -> distance to the query, for every stored row.
std::map<uint64_t, float> distances(const VectorStorage& storage, const std::vector<float>& q) {
  auto eval =
      storage.dist_calculator_for_query(*arrow::Float32Array::from_values(q), std::nullopt).value();
  std::map<uint64_t, float> out;
  for (uint32_t p = 0; p < storage.vector_count(); ++p) {
    out[storage.row_id_at(p)] = eval->distance_to(p);
  }
  return out;
}

TEST(StorageTest, CompactedRowsAreRenamedOrLeftOut) {
  const size_t d = 8, n = 300;
  auto vectors = fsl32(random_floats(d * n, 4), d);
  auto frag = std::make_shared<FragReuseIndex>();
  // Row 1000 moves twice, 1001 is dropped, 1005 moves once.
  frag->row_id_maps = {{{1000, 2000}, {1001, std::nullopt}, {1005, 2005}}, {{2000, 3000}}};

  PQBuildParams pq_params;
  pq_params.num_sub_vectors = 4;
  pq_params.num_bits = 8;
  pq_params.max_iters = 4;
  auto pq = pq_params.build(*vectors).value();
  auto pq_codes = pq.encode(*vectors).value();
  auto sq = ScalarQuantizer::build(*vectors, 8).value();
  auto sq_codes = sq.transform(*vectors).value();

  using Build = std::function<Result<std::shared_ptr<const VectorStorage>>(
      std::shared_ptr<const FragReuseIndex>)>;
  const std::vector<std::pair<std::string, Build>> kinds = {
      {"flat",
       [&](auto f) -> Result<std::shared_ptr<const VectorStorage>> {
         return FlatFloatStorage::try_from_batch(rows_batch("flat", vectors), FlatMetadata{d},
                                                 DistanceType::kL2, f);
       }},
      {"pq",
       [&](auto f) -> Result<std::shared_ptr<const VectorStorage>> {
         return ProductQuantizationStorage::try_from_batch(rows_batch("__pq_code", pq_codes), pq,
                                                           DistanceType::kL2, f);
       }},
      {"sq",
       [&](auto f) -> Result<std::shared_ptr<const VectorStorage>> {
         return ScalarQuantizationStorage::try_from_batches({rows_batch("__sq_code", sq_codes)}, sq,
                                                            DistanceType::kL2, f);
       }},
  };
  const auto q = random_floats(d, 8);
  for (const auto& [name, build] : kinds) {
    SCOPED_TRACE(name);
    auto plain = build(nullptr);
    auto remapped = build(frag);
    ASSERT_TRUE(plain.has_value() && remapped.has_value());
    EXPECT_EQ((*remapped)->vector_count(), n - 1);
    auto before = distances(**plain, q);
    auto after = distances(**remapped, q);
    std::map<uint64_t, float> want = before;
    want.erase(1001);
    want[3000] = want.extract(1000).mapped();
    want[2005] = want.extract(1005).mapped();
    EXPECT_EQ(after, want);
  }
  // Every row dropped: an empty storage, not an error.
  auto all_gone = std::make_shared<FragReuseIndex>();
  all_gone->row_id_maps.emplace_back();
  for (uint64_t i = 0; i < n; ++i) all_gone->row_id_maps[0][1000 + i] = std::nullopt;
  for (const auto& [name, build] : kinds) {
    auto empty = build(all_gone);
    ASSERT_TRUE(empty.has_value()) << name << ": " << empty.error().to_string();
    EXPECT_EQ((*empty)->vector_count(), 0u) << name;
  }
}

}  // namespace
}  // namespace torvo::index
