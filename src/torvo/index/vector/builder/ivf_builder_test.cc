/*
 * Exercises the IVF builder through small in-memory inputs: the stream that assigns rows to
 * partitions, the sort by row id, centroid training, the building of fixed-size lists, the
 * refusals of a build and product quantizer codes. The stream tests share coded_schema and
 * coded_rows, whose constant columns make a changed value or a lost row easy to see. The two
 * training tests compute their expected result independently, by a direct k-means run or a
 * brute-force search, and compare for exact equality, so both sides must see the same data and
 * settings. Refusal tests compare error texts, which makes those texts part of the tested
 * behaviour.
 */
#include "torvo/index/vector/builder/ivf_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/kmeans.h"

namespace torvo::index {
namespace {

// The order of the fields has to match the order of the arrays in coded_rows, since a record batch
// pairs them by position.
arrow::SchemaRef coded_schema() {
  return arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                              arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true),
                              arrow::Field("code", arrow::DataType::uint8(), true)});
}

// Each row gets partition 0 and code 7 whatever its id, so a different partition number in a
// result can only have been written by the code under test.
arrow::RecordBatch coded_rows(std::vector<uint64_t> ids) {
  std::vector<uint32_t> parts(ids.size(), 0);
  std::vector<uint8_t> codes(ids.size(), 7);
  return arrow::RecordBatch::make(coded_schema(), {arrow::UInt64Array::from_values(ids),
                                                   arrow::UInt32Array::from_values(parts),
                                                   arrow::UInt8Array::from_values(codes)})
      .value();
}

// Dropping rows must not drop their batch: two batches go in and two come out, the first one empty
// but still with its three columns.
TEST(TransformedRowsTest, ABatchWhoseRowsTheMapDropsStaysInTheStreamWithNoRow) {
  auto input = std::make_unique<arrow::VectorRecordBatchReader>(
      coded_schema(), std::vector<arrow::RecordBatch>{coded_rows({1, 2}), coded_rows({11, 12})});
  // Of the ids 1, 2, 11 and 12 the map knows 11 alone, so the first batch loses both rows and the
  // second loses the row of id 12.
  auto assigned = std::make_shared<const std::unordered_map<uint64_t, uint32_t>>(
      std::unordered_map<uint64_t, uint32_t>{{11, 1}});
  auto rows = transformed_rows(std::move(input), nullptr, coded_schema(), nullptr, assigned, 2);
  auto all = rows->read_all().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].num_rows(), 0);
  EXPECT_EQ(all[0].num_columns(), 3);
  ASSERT_EQ(all[1].num_rows(), 1);
  EXPECT_EQ(all[1].column_by_name("_rowid")->as<arrow::UInt64Array>().value(0), 11u);
  // The row came in with partition 0, so a 1 here shows that the map's value replaced the stored
  // one.
  EXPECT_EQ(all[1].column_by_name("__ivf_part_id")->as<arrow::UInt32Array>().value(0), 1u);
}

// Rows placed by the caller's map are found by their row ids: a batch without any is refused
// by name.
TEST(TransformedRowsTest, ABatchWithoutRowIdsCannotBePlacedByTheMap) {
  auto bare = arrow::Schema::make({arrow::Field("code", arrow::DataType::uint8(), true)});
  auto no_ids =
      arrow::RecordBatch::make(bare, {arrow::UInt8Array::from_values(std::vector<uint8_t>{7})})
          .value();
  auto input = std::make_unique<arrow::VectorRecordBatchReader>(
      bare, std::vector<arrow::RecordBatch>{no_ids});
  auto assigned = std::make_shared<const std::unordered_map<uint64_t, uint32_t>>(
      std::unordered_map<uint64_t, uint32_t>{{11, 1}});
  // The schema passed here does name a row id column, while the batches read from the input have
  // none. Creating the stream still succeeds; the refusal comes out of the first next().
  auto rows = transformed_rows(std::move(input), nullptr, coded_schema(), nullptr, assigned, 2);
  auto next = rows->next();
  ASSERT_FALSE(next.has_value());
  const TorvoError error(next.error());
  EXPECT_EQ(error.kind(), TorvoError::Kind::kIndex);
  EXPECT_EQ(error.message(), "column does not exist");
}

// An input that fails after some batches and would go on after its error.
class BreakingInput final : public arrow::RecordBatchReader {
 public:
  arrow::SchemaRef schema() const override { return coded_schema(); }
  // Calls 0 and 1 give the rows {1, 2} and {3}, call 2 fails, and calls 3 to 5 would give {4}, an
  // empty batch and {5} before the end. A consumer that kept reading past the error would
  // therefore show 4 or 5 in its output.
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    const size_t at = calls_++;
    if (at == 2) return std::unexpected(arrow::ArrowError::io("input item broke"));
    // The third item is a placeholder that keeps the positions aligned with the call count: the
    // failure above returns before it can be read.
    const std::vector<std::vector<uint64_t>> items = {{1, 2}, {3}, {}, {4}, {}, {5}};
    if (at >= items.size()) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(coded_rows(items[at]));
  }

 private:
  size_t calls_ = 0;
};

// The stream ends at an input error: the rows read before it come out in order, then the
// error, then the end, whether the slices are transformed here or on a pool.
TEST(TransformedRowsTest, AnInputErrorEndsTheStreamAfterTheRowsBeforeIt) {
  // Declared outside the loop so that the pool outlives each stream that is given a pointer to it.
  auto pool = runtime::ThreadPool::make_fixed("transform", 3);
  for (runtime::ThreadPool* p : {static_cast<runtime::ThreadPool*>(nullptr), pool.get()}) {
    SCOPED_TRACE(p == nullptr ? "no pool" : "pool of 3");
    auto rows = transformed_rows(std::make_unique<BreakingInput>(), nullptr, coded_schema(), p,
                                 nullptr, 1);
    std::string got;
    // Eight calls cover two batches, the error and five ends. Reading on after the error is the
    // point: the end has to repeat, with no later row or second error.
    for (int i = 0; i < 8; ++i) {
      auto next = rows->next();
      if (!next) {
        const TorvoError error(next.error());
        got += "[error " + error.message() + "] ";
        continue;
      }
      if (!*next) {
        got += "[end] ";
        continue;
      }
      const auto& ids = (*next)->column_by_name("_rowid")->as<arrow::UInt64Array>();
      got += "{";
      for (int64_t r = 0; r < ids.length(); ++r) got += std::to_string(ids.value(r)) + ",";
      got += "} ";
    }
    EXPECT_EQ(got, "{1,2,} {3,} [error Io error: input item broke] [end] [end] [end] [end] [end] ");
  }
}

// Partition rows are ordered by row id as unsigned values, rows of equal ids in their order.
TEST(SortBatchByRowIdTest, OrdersRowsByUnsignedRowIdStably) {
  // Both values have the top bit set, so a signed comparison would take them for negatives. For
  // {top, 5, high} it would give the markers {2, 0, 1}, whereas the unsigned order 5, high, top
  // gives {1, 2, 0}.
  const uint64_t top = ~uint64_t{0}, high = uint64_t{1} << 63;
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<uint8_t> want_markers;
  };
  // In the first case the ids 7, 3, 7, 1 sort to 1, 3, 7, 7. The two sevens stood at positions 0
  // and 2 and must stay in that order, which gives {3, 1, 0, 2}.
  for (const Case& c : std::vector<Case>{
           {{7, 3, 7, 1}, {3, 1, 0, 2}},
           {{top, 5, high}, {1, 2, 0}},
           {{9}, {0}},
           {{}, {}},
       }) {
    SCOPED_TRACE(c.ids.size());
    std::vector<uint8_t> markers(c.ids.size());
    // A marker is the row's position before the sort, so the sorted markers spell out the
    // permutation and tell rows of equal ids apart.
    std::iota(markers.begin(), markers.end(), uint8_t{0});
    auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                       arrow::Field("m", arrow::DataType::uint8(), true)});
    auto batch = arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(c.ids),
                                                   arrow::UInt8Array::from_values(markers)})
                     .value();
    auto sorted = sort_batch_by_row_id(batch).value();
    const auto& m = sorted.column_by_name("m")->as<arrow::UInt8Array>();
    std::vector<uint8_t> got(m.raw_values(), m.raw_values() + m.length());
    EXPECT_EQ(got, c.want_markers);
  }
}

// The centroids are trained with the penalty on uneven partitions weighted per training vector:
// the model gets the loss of k-means run with a weight of 1 / n, not 1.
TEST(IvfCentroidTrainingTest, TheSizePenaltyIsWeightedPerTrainingVector) {
  const size_t dim = 2, k = 4, n = 400;
  // Rows spread over a square, half of them crowded into one corner: at a weight of 1 the
  // penalty moves rows across the borders of the crowded partitions, and so the loss.
  std::vector<float> values;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  for (size_t i = 0; i < n; ++i) {
    // The first 200 rows fall between 0 and 40 on both axes, the other 200 between 0 and 100.
    // Three of the four starting centroids lie in the crowded corner and one at (70, 70).
    const float shrink = i < n / 2 ? 0.4f : 1.0f;
    values.push_back(u(rng) * shrink);
    values.push_back(u(rng) * shrink);
  }
  auto sample = testing::fsl32(values, dim);
  auto init = testing::fsl32({10, 10, 30, 10, 10, 30, 70, 70}, dim);
  IvfBuildSpec spec;
  spec.column = "vec";
  spec.distance_type = DistanceType::kL2;
  spec.shape = {arrow::DataType::float32(), dim, false};
  spec.ivf.num_partitions = k;
  spec.ivf.centroids = init;
  spec.ivf.retrain = true;
  spec.ivf.max_iters = 20;
  // The requested sample size is ignored and all 400 rows are returned, so that n is the number of
  // training vectors. The lambda captures by reference, so the sample must outlive the spec's use.
  spec.sample = [&](uint64_t) -> Result<FslRef> { return sample; };
  auto model = train_ivf_model(spec);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();

  // Repeats the training directly with a chosen weight. The iteration limit and the starting
  // centroids must stay equal to those in the spec above, or the losses would differ for reasons
  // other than the penalty.
  auto loss_at = [&](float size_penalty) {
    linalg::KMeansParams params;
    params.max_iters = 20;
    params.tolerance = 1e-4;
    params.redos = 1;
    params.init = init;
    params.size_penalty = size_penalty;
    return linalg::KMeans::new_with_params(*sample, k, params).value().loss;
  };
  // With 400 vectors the weight per vector is 1 / 400 = 0.0025, against 1 for the whole.
  const double per_vector = loss_at(1.0f / static_cast<float>(n)), whole = loss_at(1.0f);
  ASSERT_NE(per_vector, whole);  // the data shows the weight
  // Compared exactly, not within a tolerance: both runs do the same arithmetic on the same rows
  // from the same start.
  EXPECT_EQ(model->loss, per_vector);
}

// Lists are made by the array's own constructor, with its texts; a list size of 0 with values
// would make no list of them and is refused.
TEST(FixedSizeListFromValuesTest, RefusesValuesThatFormNoListsWithTheArrayText) {
  auto ok = fixed_size_list_from_values<float>({1, 2, 3, 4, 5, 6}, 3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->length(), 2);
  EXPECT_EQ((*ok)->list_size(), 3);
  // No values with a list size of 0 is accepted as an empty array; the same size with values is
  // refused below.
  EXPECT_EQ(fixed_size_list_from_values<float>({}, 0).value()->length(), 0);
  struct Case {
    std::vector<float> values;
    int32_t size;
    std::string message;
  };
  // Ten values in lists of 3 leave one over, a negative size is refused as such, and two values
  // cannot be divided into lists of 0.
  for (const Case& c : std::vector<Case>{
           {std::vector<float>(10, 1.0f), 3,
            "Incorrect length of values buffer for FixedSizeListArray, expected a multiple of 3 "
            "got 10"},
           {{1, 2}, -1, "Size cannot be negative, got -1"},
           {{1, 2}, 0, "values of length 2 do not form lists of 0"},
       }) {
    SCOPED_TRACE(c.message);
    auto made = fixed_size_list_from_values<float>(c.values, c.size);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().to_string().find(c.message), std::string::npos)
        << made.error().to_string();
    // The owning variant must refuse the same input with the same text. It is given a copy because
    // the case is const.
    auto owned = fixed_size_list_owning<float>(std::vector<float>(c.values), c.size);
    ASSERT_FALSE(owned.has_value());
    EXPECT_NE(owned.error().to_string().find(c.message), std::string::npos);
  }
}

// The refusal depends on the element type and the distance together, so each pair is tried with
// three quantizers and must give the same kind and text for all of them.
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
      {arrow::DataType::int8(), DistanceType::kHamming,
       "Unsupported data type Int8 with distance type hamming"},
      {arrow::DataType::int8(), DistanceType::kCosine,
       "Unsupported data type Int8 with distance type cosine"},
      {arrow::DataType::uint8(), DistanceType::kCosine,
       "Unsupported data type UInt8 with distance type cosine"},
      // Wider integers train centroids by no distance: refused for the pair, whatever storage.
      {arrow::DataType::int32(), DistanceType::kL2, "Unsupported data type Int32 with distance type l2"},
      {arrow::DataType::int16(), DistanceType::kDot, "Unsupported data type Int16 with distance type dot"},
      {arrow::DataType::int64(), DistanceType::kCosine,
       "Unsupported data type Int64 with distance type cosine"},
      {arrow::DataType::uint16(), DistanceType::kHamming,
       "Unsupported data type UInt16 with distance type hamming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    IvfBuildSpec spec;
    spec.column = "vec";
    spec.distance_type = c.distance;
    spec.shape = VectorColumnShape{.element_type = c.element, .dimension = 8};
    spec.ivf.num_partitions = 2;
    std::vector<std::unique_ptr<IvfQuantizerTrait>> quantizers;
    quantizers.push_back(make_flat_quantizer().value());
    PQBuildParams pq;
    // Two sub-vectors divide the dimension of 8 evenly, so the quantizer's own settings give no
    // other ground for a refusal.
    pq.num_sub_vectors = 2;
    quantizers.push_back(make_pq_quantizer(pq).value());
    quantizers.push_back(make_sq_quantizer(SQBuildParams{}).value());
    for (const auto& quantizer : quantizers) {
      SCOPED_TRACE(quantizer->display_name());
      // The spec has neither a sample source nor an object store, yet the expected error names the
      // pair. The pair must therefore be checked before the store is asked for; reversing the two
      // checks would break this.
      auto built = build_ivf_index(spec, *quantizer, *make_flat_sub_index());
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().kind(), TorvoErrorKind::kIndex);
      EXPECT_EQ(built.error().message(), c.message);
    }
  }
  // A build that passes every check but has no object store is refused, not written nowhere.
  IvfBuildSpec spec;
  spec.column = "vec";
  spec.distance_type = DistanceType::kL2;
  spec.shape = VectorColumnShape{.element_type = arrow::DataType::float32(), .dimension = 8};
  spec.ivf.num_partitions = 2;
  auto quantizer = make_flat_quantizer().value();
  auto built = build_ivf_index(spec, *quantizer, *make_flat_sub_index());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(built.error().to_string().find("IVF build has no object store"), std::string::npos)
      << built.error().to_string();
}

// A product quantizer names each sub-vector's nearest centroid by L2, whatever distance the index
// scores with and whatever the element type: the same vectors and codebook give the same codes
// in Float32 and Float64, and those codes are the L2-nearest centroids.
TEST(PqTrainingTest, CodesAreL2NearestForEveryDistanceAndElementType) {
  // 256 centroids are what 8-bit codes can number, so each code fills one byte. With 4 dimensions
  // and 2 sub-vectors, each sub-vector is 2 values wide.
  constexpr size_t kDim = 4, kSub = 2, kWidth = kDim / kSub, kCentroids = 256, kRows = 300;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Centroids of many lengths, so that the dot-nearest and the L2-nearest often differ.
  std::vector<double> book(kCentroids * kDim), vectors(kRows * kDim);
  // The scale runs from 1 to 7 and changes every 4 values: values 0 to 3 are scaled by 1, 24 to 27
  // by 7, and 28 starts again at 1.
  for (size_t i = 0; i < book.size(); ++i) book[i] = unit(gen) * (1.0 + (i / kDim) % 7);
  for (double& v : vectors) v = unit(gen);
  std::vector<uint8_t> want(kRows * kSub);
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t s = 0; s < kSub; ++s) {
      double best = std::numeric_limits<double>::infinity();
      for (size_t c = 0; c < kCentroids; ++c) {
        double d = 0;
        for (size_t u = 0; u < kWidth; ++u) {
          // The codebook holds all 256 centroids of the first sub-vector, then those of the
          // second. For row 2, sub-vector 1, centroid 3, the vector starts at 2 * 4 + 1 * 2 = 10
          // and the centroid at (256 + 3) * 2 = 518.
          const double diff =
              vectors[r * kDim + s * kWidth + u] - book[(s * kCentroids + c) * kWidth + u];
          d += diff * diff;
        }
        // The strict comparison lets the lowest-numbered centroid win a tie.
        if (d < best) {
          best = d;
          want[r * kSub + s] = static_cast<uint8_t>(c);
        }
      }
    }
  }
  // The first argument serves only to carry the element type; its value is not read.
  auto codes_of = [&](auto element, DistanceType distance) -> std::vector<uint8_t> {
    using T = decltype(element);
    const std::vector<T> typed_book(book.begin(), book.end());
    const std::vector<T> typed_vectors(vectors.begin(), vectors.end());
    PQBuildParams params;
    params.num_sub_vectors = kSub;
    params.num_bits = 8;
    // Supplying the codebook ties the codes to the centroids the brute-force search used; a
    // freshly trained one could not be compared with it.
    params.codebook = make_values(typed_book);
    auto trait = make_pq_quantizer(params).value();
    auto data = fixed_size_list_from_values(typed_vectors, kDim).value();
    EXPECT_TRUE(
        trait->train(VectorColumnShape{.element_type = ElementOf<T>::type(), .dimension = kDim},
                     data, distance));
    auto encoded = std::get<ProductQuantizer>(trait->transform_form()).encode(*data);
    // An ASSERT macro returns void and would not compile in a lambda that returns a vector, so the
    // failure is recorded first and the early return follows by hand.
    EXPECT_TRUE(encoded) << encoded.error().to_string();
    if (!encoded) return {};
    const auto& bytes = (*encoded)->values()->template as<arrow::UInt8Array>();
    std::vector<uint8_t> out;
    // The bytes are read row by row with the sub-vectors of a row side by side, which is the order
    // of the expected codes, r * kSub + s.
    for (int64_t i = 0; i < bytes.length(); ++i) out.push_back(bytes.value(i));
    return out;
  };
  // One set of expected codes serves all six combinations, so a code that followed the index's
  // distance, or changed with the element type, would fail here.
  for (DistanceType distance : {DistanceType::kL2, DistanceType::kDot, DistanceType::kCosine}) {
    SCOPED_TRACE(std::string(linalg::to_string(distance)));
    EXPECT_EQ(codes_of(float{}, distance), want);
    EXPECT_EQ(codes_of(double{}, distance), want);
  }
}

}  // namespace
}  // namespace torvo::index
