// Zeros, infinities and NaN in vectors and queries: what each metric makes of them, the order in
// which the searches return the rows, and that no row with a distance is lost on the way.

#include "torvo/linalg/distance_order.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "torvo/dataset/scan/knn_exec.h"
#include "torvo/dataset/scan/vector_search_test_util.h"
#include "torvo/linalg/kernels.h"

namespace torvo::scan {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();  // sign bit clear

using Vectors = std::vector<std::vector<float>>;

// A list-of-vectors column of dimension `dim`, one list per row.
std::shared_ptr<const arrow::ListArray> multivector_column(const std::vector<Vectors>& rows,
                                                           int32_t dim) {
  std::vector<float> values;
  std::vector<int32_t> offsets{0};
  for (const auto& row : rows) {
    for (const auto& v : row) values.insert(values.end(), v.begin(), v.end());
    offsets.push_back(offsets.back() + static_cast<int32_t>(row.size()));
  }
  auto items = fsl_f32(values, dim);
  return *arrow::ListArray::make(arrow::Field("item", items->type(), true),
                                 arrow::Buffer::from_vector(offsets), items);
}

// A table of columns "id", "vec" (one vector per row) and "mv" (several), of dimension `dim`.
std::shared_ptr<Dataset> vectors_table(const std::string& name, const Vectors& single,
                                       const std::vector<Vectors>& multi, int32_t dim) {
  std::vector<int64_t> ids;
  std::vector<float> flat;
  for (size_t i = 0; i < single.size(); ++i) {
    ids.push_back(static_cast<int64_t>(i));
    flat.insert(flat.end(), single[i].begin(), single[i].end());
  }
  auto vec = fsl_f32(flat, dim);
  auto mv = multivector_column(multi, dim);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("vec", vec->type(), true),
                                     arrow::Field("mv", mv->type(), true)});
  auto batch = *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec, mv});
  auto ds =
      testing::create_table((root().path() / name).string(), {batch}, 100, Session::make_default());
  EXPECT_TRUE(ds) << ds.error().to_string();
  return ds ? *ds : nullptr;
}

std::vector<float> flatten(const Vectors& vs) {
  std::vector<float> out;
  for (const auto& v : vs) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Bits of a float as text, so that the two NaNs and the two zeros tell apart in a message.
std::string bits_text(float f) {
  return fmt::format("{} ({:#010x})", f, std::bit_cast<uint32_t>(f));
}

// A row's best similarity to each query vector is the largest in the total order, the later vector
// winning a tie: a NaN that a zero vector gives under cosine (sign bit set, as the processor makes
// it) is below every number and never takes the place of a real similarity, while a NaN stored in
// a vector (sign bit clear) is above every number.
TEST(MultivectorDistances, BestSimilarityIsTheLargestInTheTotalOrder) {
  struct Case {
    const char* name;
    DistanceType type;
    Vectors query;
    Vectors row;
    float want;  // NaN: a NaN of either sign
  };
  const std::vector<Case> cases = {
      {"cosine, zero vector after the match", DistanceType::kCosine, {{1, 0}}, {{1, 0}, {0, 0}}, 0},
      {"cosine, zero vector before the match",
       DistanceType::kCosine,
       {{1, 0}},
       {{0, 0}, {1, 0}},
       0},
      {"cosine, zero vector alone", DistanceType::kCosine, {{1, 0}}, {{0, 0}}, kNaN},
      {"cosine, zero query vector beside a real one",
       DistanceType::kCosine,
       {{1, 0}, {0, 0}},
       {{1, 0}},
       kNaN},
      {"l2, inf - inf after an infinite distance",
       DistanceType::kL2,
       {{kInf, 0}},
       {{0, 0}, {kInf, 0}},
       kInf},
      {"l2, inf - inf before an infinite distance",
       DistanceType::kL2,
       {{kInf, 0}},
       {{kInf, 0}, {0, 0}},
       kInf},
      {"dot, inf * 0 after a match", DistanceType::kDot, {{1, 0}}, {{1, 0}, {0, kInf}}, 0},
      {"cosine, stored NaN wins over the match",
       DistanceType::kCosine,
       {{1, 0}},
       {{1, 0}, {kNaN, 0}},
       kNaN},
      {"two query vectors, each with its zero",
       DistanceType::kCosine,
       {{1, 0}, {0, 1}},
       {{0, 0}, {1, 0}, {0, 1}, {0, 0}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = multivector_column({c.row}, 2);
    auto got = multivector_row_distances(*f32(flatten(c.query)), *rows, c.type, {true});
    ASSERT_TRUE(got) << got.error().to_string();
    const float d = (*got)->as<arrow::Float32Array>().value(0);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(d)) << bits_text(d);
    } else {
      EXPECT_EQ(d, c.want) << bits_text(d);
    }
  }
}

// The exact search keeps a multivector row whose zero vector has no cosine similarity, ranked
// by the vector that has one.
TEST(MultivectorDistances, ExactSearchKeepsARowWithAZeroVector) {
  auto ds = vectors_table("zero_vector", {{1, 0}, {0, 1}}, {{{1, 0}, {0, 0}}, {{0, 1}}}, 2);
  ASSERT_TRUE(ds);
  auto got = nearest(ds, "mv", f32({1, 0}), 10,
                     [](ScanRequest& r) { r.nearest->metric_type = DistanceType::kCosine; });
  ASSERT_TRUE(got) << got.error().to_string();
  const auto ids = row_ids_of(ds);
  expect_same(hits_of(*got), {{0.0, ids[0]}, {1.0, ids[1]}});
}

}  // namespace
}  // namespace torvo::scan
