#include "torvo/index/vector/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::distances_by_row_id;
using testing::fsl32;
using testing::random_floats;
using testing::rows_batch;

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
         return FlatFloatStorage::try_from_batch(rows_batch("flat", vectors, 1000), FlatMetadata{d},
                                                 DistanceType::kL2, f);
       }},
      {"pq",
       [&](auto f) -> Result<std::shared_ptr<const VectorStorage>> {
         return ProductQuantizationStorage::try_from_batch(rows_batch("__pq_code", pq_codes, 1000),
                                                           pq, DistanceType::kL2, f);
       }},
      {"sq",
       [&](auto f) -> Result<std::shared_ptr<const VectorStorage>> {
         return ScalarQuantizationStorage::try_from_batches(
             {rows_batch("__sq_code", sq_codes, 1000)}, sq, DistanceType::kL2, f);
       }},
  };
  const auto q = random_floats(d, 8);
  for (const auto& [name, build] : kinds) {
    SCOPED_TRACE(name);
    auto plain = build(nullptr);
    auto remapped = build(frag);
    ASSERT_TRUE(plain.has_value() && remapped.has_value());
    EXPECT_EQ((*remapped)->vector_count(), n - 1);
    auto before = distances_by_row_id(**plain, q);
    auto after = distances_by_row_id(**remapped, q);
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
// Bit vectors are always compared by hamming distance, also in an index that records another
// distance type.
TEST(StorageTest, BitVectorsAreComparedByHammingWhateverDistanceTheIndexRecords) {
  const std::vector<uint8_t> bytes = {0xFF, 0x00, 0x0F, 0x01, 0x00, 0x00};
  auto vectors = fixed_size_list_from_values<uint8_t>(bytes, 2).value();
  const std::vector<uint8_t> query = {0xFF, 0x00};
  for (DistanceType type : {DistanceType::kHamming, DistanceType::kL2, DistanceType::kCosine,
                            DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    auto storage = FlatBinStorage::try_from_batch(rows_batch("flat", vectors, 10), FlatMetadata{2},
                                                  type);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    auto eval = (*storage)->dist_calculator_for_query(*arrow::UInt8Array::from_values(query),
                                                      std::nullopt);
    ASSERT_TRUE(eval.has_value()) << eval.error().to_string();
    EXPECT_EQ((*eval)->distance_to(0), 0.0f);
    EXPECT_EQ((*eval)->distance_to(1), 5.0f);  // four bits of the first byte, one of the second
    EXPECT_EQ((*eval)->distance_to(2), 8.0f);
    EXPECT_EQ((*eval)->distances_to_all(3), (std::vector<float>{0.0f, 5.0f, 8.0f}));
  }
}

}  // namespace torvo::index
