#include "torvo/index/vector/pq_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/distance_type.h"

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
  const size_t d = 16;
  // 405 rows: the all-rows scan takes rows in groups, and the last five are left over.
  for (size_t n : {size_t{400}, size_t{405}}) {
    for (size_t bits : {4, 8}) {
      auto data = random_floats(d * n, 31);
      auto vectors = fsl32(data, d);
      PQBuildParams p;
      p.num_sub_vectors = 4;
      p.num_bits = bits;
      p.max_iters = 8;
      auto pq = p.build(*vectors).value();
      auto codes = pq.encode(*vectors).value();
      for (auto type : {DistanceType::kL2, DistanceType::kDot}) {
        auto storage =
            ProductQuantizationStorage::try_from_batch(code_batch(codes), pq, type).value();
        EXPECT_EQ(storage->row_id_at(3), 1003u);
        auto q = random_floats(d, 5);
        auto eval =
            storage->dist_calculator_for_query(*arrow::Float32Array::from_values(q), std::nullopt)
                .value();
        auto all = eval->distances_to_all(n);  // keep all rows: exact for both widths
        std::vector<uint32_t> checked;
        for (uint32_t r = 0; r < n; r += 37) checked.push_back(r);
        for (uint32_t r = static_cast<uint32_t>(n) - 6; r < n; ++r) checked.push_back(r);
        for (uint32_t r : checked) {
          auto v = storage->reconstruct(r);
          const float want =
              type == DistanceType::kL2
                  ? linalg::l2_distance(std::span<const float>(q), std::span<const float>(v))
                  : linalg::dot_distance(std::span<const float>(q), std::span<const float>(v));
          EXPECT_NEAR(eval->distance_to(r), want, 1e-4f * (1 + std::fabs(want)))
              << bits << " " << r;
          EXPECT_NEAR(all[r], want, 1e-4f * (1 + std::fabs(want))) << bits << " " << r;
          // 8-bit rows are summed in the same order on both paths.
          if (bits == 8) {
            EXPECT_EQ(all[r], eval->distance_to(r)) << n << " rows, row " << r;
          }
        }
      }
    }
  }
}

// The all-rows path of 4-bit codes estimates most rows, but the rows it ranks nearest are the
// per-row path's nearest with the per-row path's distances: what a search returns as _distance.
TEST(PqStorageTest, FourBitAllRowsPathGivesTheNearestRowsTheirDistances) {
  const size_t d = 16, n = 3000, k = 10;
  auto data = random_floats(d * n, 41);
  auto vectors = fsl32(data, d);
  PQBuildParams p;
  p.num_sub_vectors = 4;
  p.num_bits = 4;
  p.max_iters = 8;
  auto pq = p.build(*vectors).value();
  auto codes = pq.encode(*vectors).value();
  for (auto type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    auto storage = ProductQuantizationStorage::try_from_batch(code_batch(codes), pq, type).value();
    auto q = random_floats(d, 42);
    auto eval =
        storage->dist_calculator_for_query(*arrow::Float32Array::from_values(q), std::nullopt)
            .value();
    const auto all = eval->distances_to_all(k);
    ASSERT_EQ(all.size(), n);
    std::vector<float> per_row(n);
    for (uint32_t r = 0; r < n; ++r) per_row[r] = eval->distance_to(r);
    std::vector<float> sorted = per_row;
    std::sort(sorted.begin(), sorted.end());
    const float kth = sorted[k - 1];
    for (uint32_t r = 0; r < n; ++r) {
      if (per_row[r] <= kth) {
        EXPECT_EQ(all[r], per_row[r]) << static_cast<int>(type) << " row " << r;
      } else if (all[r] != per_row[r]) {
        EXPECT_GT(all[r], kth) << static_cast<int>(type) << " row " << r;
      }
    }
  }
}

// Residual codes scored through a partition's half and a query's half of the table give the
// distance of the query to the reconstructed residual plus the centroid, as the whole table
// of the residual query does; under dot the codes are not residuals and the query's dot table
// alone scores them.
TEST(PqStorageTest, SplitTablesScoreAsTheWholeTableOfTheResidualQuery) {
  const size_t d = 32, n = 301;
  auto centroid = random_floats(d, 71);
  for (float& x : centroid) x *= 6.0f;  // the terms cancel more when the centroid is far out
  auto rows = random_floats(d * n, 72);
  std::vector<float> residuals(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] += centroid[i % d];
  for (size_t i = 0; i < rows.size(); ++i) residuals[i] = rows[i] - centroid[i % d];
  PQBuildParams p;
  p.max_iters = 8;
  // Sub-vectors of 8 values (the wide query-table kernel) and of 4 (the scalar one).
  for (size_t m : {size_t{4}, size_t{8}}) {
    p.num_sub_vectors = m;
    auto pq = p.build(*fsl32(residuals, d)).value();
    ASSERT_TRUE(pq.splits_tables());
    auto codes = pq.encode(*fsl32(residuals, d)).value();
    auto q = random_floats(d, 73);
    for (size_t i = 0; i < d; ++i) q[i] += centroid[i];
    std::vector<float> r(d);
    for (size_t i = 0; i < d; ++i) r[i] = q[i] - centroid[i];
    struct Case {
      DistanceType type;
      bool residual;
    };
    for (Case c : {Case{DistanceType::kL2, true}, Case{DistanceType::kCosine, true},
                   Case{DistanceType::kDot, false}}) {
      auto storage =
          ProductQuantizationStorage::try_from_batch(code_batch(codes), pq, c.type).value();
      const std::vector<float>& key = c.residual ? r : q;
      auto whole = storage
                       ->dist_calculator_for_query(*arrow::Float32Array::from_values(key),
                                                   std::nullopt)
                       .value();
      std::vector<float> centroid_terms;
      std::vector<float> query_terms;
      float norm = 0.0f;
      if (c.residual) {
        centroid_terms = pq.centroid_terms(centroid);
        query_terms = pq.query_terms(q);
        norm = linalg::l2_distance(std::span<const float>(q), std::span<const float>(centroid));
      } else {
        query_terms = build_dot_distance_table<float>(list_values<float>(*pq.codebook), 8, m,
                                                      std::span<const float>(q))
                          .value();
      }
      auto split = storage->dist_calculator_from_terms(centroid_terms, query_terms, norm).value();
      const auto want = whole->distances_to_all(n);
      const auto got = split->distances_to_all(n);
      ASSERT_EQ(got.size(), n);
      float scale = 0.0f;
      for (float w : want) scale = std::max(scale, std::fabs(w));
      for (uint32_t row = 0; row < n; ++row) {
        EXPECT_NEAR(got[row], want[row], 2e-5f * scale) << m << " sub-vectors, row " << row;
        EXPECT_EQ(split->distance_to(row), got[row]) << row;
      }
      // A table of the wrong size is an error, not a read past its end.
      EXPECT_FALSE(storage->dist_calculator_from_terms(centroid_terms,
                                                       std::span<const float>(query_terms).first(8),
                                                       norm));
    }
  }
}

// A 4-bit code byte adds its two table entries together before adding them to the row's sum, on
// the one-row path and on the all-rows scan alike. Here the order shows: 1e8 + 4 + 4 stays 1e8 in
// single precision, 1e8 + (4 + 4) does not.
TEST(PqStorageTest, FourBitCodesAddEachBytesTwoEntriesFirst) {
  const size_t m = 4;
  auto book = fsl32(std::vector<float>(m * 16, 0.0f), 1);
  // Row 0: sub-vectors 0, 1, 2 of code 0 and sub-vector 3 of code 1.
  auto codes = fixed_size_list_from_values<uint8_t>({0x00, 0x10}, 2).value();
  std::vector<float> table(m * 16, 0.0f);
  table[0] = 1e8f;
  table[32] = 4.0f;
  table[48 + 1] = 4.0f;
  struct Case {
    DistanceType type;
    float want;
  };
  // Dot subtracts m - 1 from the sum: 100000008 - 3 rounds back to 100000008, 1e8 - 3 to 1e8.
  for (const Case& c :
       {Case{DistanceType::kL2, 100000008.0f}, Case{DistanceType::kDot, 100000008.0f}}) {
    SCOPED_TRACE(std::string(linalg::to_string(c.type)));
    auto pq = ProductQuantizer::make(m, 4, m, book, c.type).value();
    auto storage =
        ProductQuantizationStorage::try_from_batch(code_batch(codes), pq, c.type).value();
    // Under l2 the centroid's terms are added to the query's: zeros leave the table as it is.
    const std::vector<float> no_terms =
        c.type == DistanceType::kDot ? std::vector<float>{} : std::vector<float>(m * 16, 0.0f);
    auto eval = storage->dist_calculator_from_terms(no_terms, table, 0.0f).value();
    EXPECT_EQ(eval->distance_to(0), c.want);
    EXPECT_EQ(eval->distances_to_all(1), std::vector<float>{c.want});
  }
}

// The distance from one stored row to another, as a graph's pruning compares a candidate with
// the neighbours kept, is the measure the graph's searches rank rows by: under l2 the squared
// distance and under dot 1 - dot of the two decoded rows; under cosine, whose codes are residuals
// from the partition's centroid, half the squared distance of the residuals, which is the rows'
// own 1 - cos (a cosine of the residuals themselves says nothing of the rows' angle).
TEST(PqStorageTest, TheDistanceBetweenTwoStoredRowsIsTheMeasureTheSearchesRankBy) {
  const size_t d = 32, n = 400;
  std::mt19937 rng(91);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto unit = [](std::vector<float> v) {
    float norm = 0.0f;
    for (float x : v) norm += x * x;
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  };
  std::vector<float> centroid(d);
  for (float& x : centroid) x = noise(rng);
  centroid = unit(centroid);
  // Unit rows near the centroid's direction, as a partition of a cosine index holds them.
  std::vector<float> rows;
  for (size_t r = 0; r < n; ++r) {
    std::vector<float> v(d);
    for (size_t i = 0; i < d; ++i) v[i] = centroid[i] + 0.15f * noise(rng);
    v = unit(v);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  for (DistanceType type : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    const bool residual = type != DistanceType::kDot;
    std::vector<float> coded = rows;
    if (residual) {
      for (size_t i = 0; i < coded.size(); ++i) coded[i] -= centroid[i % d];
    }
    PQBuildParams p;
    p.num_sub_vectors = 8;
    p.max_iters = 10;
    auto pq = p.build(*fsl32(coded, d)).value();
    auto storage = ProductQuantizationStorage::try_from_batch(
                       code_batch(pq.encode(*fsl32(coded, d)).value()), pq, type)
                       .value();
    double off_by_row_cosine = 0.0, off_by_residual_cosine = 0.0;
    for (uint32_t a = 0; a < 40; ++a) {
      auto from_a = storage->dist_calculator_from_id(a).value();
      const auto ra = storage->reconstruct(a);
      for (uint32_t b = 200; b < 220; ++b) {
        const auto rb = storage->reconstruct(b);
        const std::span<const float> x(ra), y(rb);
        float want = 0.0f;
        switch (type) {
          case DistanceType::kL2:
            want = linalg::l2_distance(x, y);
            break;
          case DistanceType::kDot:
            want = linalg::dot_distance(x, y);
            break;
          default: {
            std::vector<float> row_a(d), row_b(d);
            for (size_t i = 0; i < d; ++i) row_a[i] = ra[i] + centroid[i];
            for (size_t i = 0; i < d; ++i) row_b[i] = rb[i] + centroid[i];
            const std::span<const float> xa(row_a), xb(row_b);
            want = 0.5f * linalg::l2_distance(xa, xb);
            // Decoded rows are nearly unit: about their 1 - cos, far from the residuals'.
            off_by_row_cosine += std::fabs(want - linalg::cosine_distance(xa, xb));
            off_by_residual_cosine += std::fabs(want - linalg::cosine_distance(x, y));
          }
        }
        EXPECT_NEAR(from_a->distance_to(b), want, 1e-4f * (1 + std::fabs(want)))
            << a << " to " << b;
      }
    }
    if (type == DistanceType::kCosine) {
      EXPECT_LT(off_by_row_cosine / 800, 0.03);
      EXPECT_GT(off_by_residual_cosine / 800, 0.3);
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
  auto no_codes_error = ProductQuantizationStorage::try_from_batch(no_codes, pq, DistanceType::kL2);
  ASSERT_FALSE(no_codes_error);
  EXPECT_EQ(no_codes_error.error().kind(), TorvoErrorKind::kArrow);
  EXPECT_EQ(no_codes_error.error().message(),
            "Schema error: Unable to get field named \"__pq_code\". Valid fields: [\"_rowid\"]");

  // The row ids are checked first: missing, then of the wrong type.
  auto codes = pq.encode(*vectors).value();
  auto no_ids = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("__pq_code", codes->type(), true)}), {codes}).value();
  auto missing = ProductQuantizationStorage::try_from_batch(no_ids, pq, DistanceType::kL2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(missing.error().message(), "Row ID column not found from PQ storage");
  std::vector<int64_t> signed_ids(n, 1);
  auto signed_batch = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::int64(), true),
                           arrow::Field("__pq_code", codes->type(), true)}),
      {arrow::Int64Array::from_values(signed_ids), codes}).value();
  auto wrong_type = ProductQuantizationStorage::try_from_batch(signed_batch, pq, DistanceType::kL2);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(wrong_type.error().message(), "Row ID column is not of type UInt64");
}

// A stored row's distances to the others come from the codebook's values as stored: a Float64
// codebook whose centroids no float holds scores them exactly, not from float-rounded copies.
// Columns beside the two a storage holds are dropped, wherever they stand.
TEST(PqStorageTest, DistancesFromAStoredRowKeepTheCodebooksPrecision) {
  // Two sub-vectors of one value each, 256 centroids per sub-vector; rows 0 and 1 take
  // centroids 0 and 1 of both.
  std::vector<double> book(2 * 256, 0.0);
  book[0] = 100000000.25;  // no float lies within 0.25 of it: floats are 8 apart here
  book[1] = 100000000.0;
  book[256] = 0.1;
  book[257] = 0.3;
  auto codebook = fixed_size_list_from_values<double>(book, 1).value();
  auto pq = ProductQuantizer::make(2, 8, 2, codebook, DistanceType::kL2).value();
  auto codes = fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>{0, 0, 1, 1}, 2).value();
  const double want = 0.25 * 0.25 + (0.3 - 0.1) * (0.3 - 0.1);
  struct Case {
    std::string name;
    std::vector<std::string> columns;  // in batch order
  };
  const std::vector<Case> cases = {
      {"the two columns", {"_rowid", "__pq_code"}},
      {"an extra column first", {"note", "_rowid", "__pq_code"}},
      {"codes first, extra last", {"__pq_code", "_rowid", "note"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> columns;
    for (const std::string& name : c.columns) {
      if (name == "_rowid") {
        fields.emplace_back(name, arrow::DataType::uint64(), true);
        columns.push_back(arrow::UInt64Array::from_values(std::vector<uint64_t>{7, 9}));
      } else if (name == "__pq_code") {
        fields.emplace_back(name, codes->type(), true);
        columns.push_back(codes);
      } else {
        fields.emplace_back(name, arrow::DataType::int32(), true);
        columns.push_back(arrow::Int32Array::from_values(std::vector<int32_t>{1, 2}));
      }
    }
    auto batch = arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value();
    auto storage = ProductQuantizationStorage::try_from_batch(batch, pq, DistanceType::kL2);
    ASSERT_TRUE(storage) << storage.error().to_string();
    EXPECT_EQ((*storage)->row_id_at(1), 9u);
    auto from_first = (*storage)->dist_calculator_from_id(0);
    ASSERT_TRUE(from_first) << from_first.error().to_string();
    EXPECT_NEAR((*from_first)->distance_to(1), want, 1e-6);
    EXPECT_EQ((*from_first)->distance_to(0), 0.0f);
    auto from_second = (*storage)->dist_calculator_from_id(1);
    ASSERT_TRUE(from_second);
    EXPECT_NEAR((*from_second)->distance_to(0), want, 1e-6);
  }
}

// Storage -> metadata text with the codebook's bytes -> storage scores queries identically,
// whether the stored codes are row-major or already transposed.
TEST(PqStorageTest, RoundTripsThroughStoredMetadata) {
  const size_t d = 8, n = 300;
  auto vectors = fsl32(random_floats(d * n, 21), d);
  for (size_t bits : {4, 8}) {
    PQBuildParams p;
    p.num_sub_vectors = 4;
    p.num_bits = bits;
    p.max_iters = 4;
    auto pq = p.build(*vectors).value();
    auto codes = pq.encode(*vectors).value();
    auto storage = ProductQuantizationStorage::try_from_batch(code_batch(codes), pq, DistanceType::kL2).value();
    auto meta = storage->metadata();
    const std::string bytes = meta.codebook_buffer().value();
    meta.codebook = nullptr;
    meta.codebook_tensor.assign(bytes.begin(), bytes.end());
    meta.transposed = false;
    auto read = parse_pq_metadata(pq_metadata_json(meta)).value();
    auto q = arrow::Float32Array::from_values(random_floats(d, 22));
    auto want = storage->dist_calculator_for_query(*q, std::nullopt).value()->distances_to_all(n);
    auto rows = ProductQuantizationStorage::try_from_batch(code_batch(codes), read, DistanceType::kL2).value();
    EXPECT_EQ(rows->dist_calculator_for_query(*q, std::nullopt).value()->distances_to_all(n), want) << bits;
    // The same codes stored column-major.
    read.transposed = true;
    const std::vector<uint8_t> column_major(storage->codes().begin(), storage->codes().end());
    auto columns = fixed_size_list_from_values<uint8_t>(column_major, codes->list_size()).value();
    auto cols = ProductQuantizationStorage::try_from_batch(code_batch(columns), read, DistanceType::kL2).value();
    EXPECT_TRUE(std::ranges::equal(cols->codes(), storage->codes())) << bits;
    // Codes stored in the form the scorer reads are the loaded batch's own, not a copy.
    EXPECT_EQ(cols->codes().data(), list_values<uint8_t>(*columns).data()) << bits;
    EXPECT_EQ(cols->reconstruct(5), storage->reconstruct(5)) << bits;
  }
}

TEST(PqStorageTest, StoredMetadataThatDoesNotFitIsRefused) {
  auto codes = fixed_size_list_from_values<uint8_t>({1, 2, 3, 4}, 2).value();
  ProductQuantizationMetadata m;
  m.num_sub_vectors = 2;
  m.dimension = 4;
  EXPECT_FALSE(ProductQuantizationStorage::try_from_batch(code_batch(codes), m, DistanceType::kL2).has_value());
  m.codebook = fsl32(std::vector<float>(10 * 2, 0.0f), 2);  // 256 centroids of 2 values needed
  EXPECT_FALSE(ProductQuantizationStorage::try_from_batch(code_batch(codes), m, DistanceType::kL2).has_value());
  m.codebook = fsl32(std::vector<float>(512 * 2, 0.0f), 2);
  m.nbits = 5;
  auto five = ProductQuantizationStorage::try_from_batch(code_batch(codes), m, DistanceType::kL2);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), "Unsupported number of bits: 5");
  m.nbits = 8;
  m.dimension = 5;
  EXPECT_FALSE(ProductQuantizationStorage::try_from_batch(code_batch(codes), m, DistanceType::kL2).has_value());
  m.dimension = 4;
  EXPECT_EQ(ProductQuantizationStorage::try_from_batch(code_batch(codes), m, DistanceType::kL2).value()->vector_count(), 2u);
  // The codes of a cosine index are assigned by l2 over normalised vectors: its quantizer is l2's.
  for (auto type : {DistanceType::kL2, DistanceType::kCosine}) {
    auto stored = ProductQuantizationStorage::try_from_batch(code_batch(codes), m, type).value();
    EXPECT_EQ(stored->quantizer().distance_type, DistanceType::kL2);
    EXPECT_TRUE(stored->quantizer().transposed_codebooks.has_value());
  }
}

// The sizes of a stored record are trusted by nothing past this loader: a dimension or count
// whose codebook has no 64-bit size, or a codebook shorter than its sizes, is refused as a damaged
// index, never a crash.
TEST(PqStorageTest, StoredSizesPastTheCodebookAreRefused) {
  auto codes = fixed_size_list_from_values<uint8_t>({1, 2}, 1).value();
  const struct {
    uint64_t m;
    uint64_t d;
    size_t book_rows;  // rows of 2 floats
  } cases[] = {
      {1, uint64_t{1} << 56, 512}, {1, uint64_t{1} << 63, 512}, {1, UINT64_MAX, 512},
      {uint64_t{1} << 32, uint64_t{1} << 32, 512}, {0, 4, 512}, {1, 4, 511},
  };
  for (const auto& c : cases) {
    ProductQuantizationMetadata m;
    m.num_sub_vectors = c.m;
    m.dimension = c.d;
    m.nbits = 8;
    m.codebook = fsl32(std::vector<float>(c.book_rows * 2, 0.0f), 2);
    for (bool transposed : {false, true}) {
      m.transposed = transposed;
      auto r = ProductQuantizationStorage::try_from_batch(code_batch(codes), m, DistanceType::kL2);
      ASSERT_FALSE(r.has_value()) << c.m << " " << c.d;
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIndex) << r.error().to_string();
    }
  }
}

// Refusals a search meets: a measure no code table serves, and a codebook of values that are not
// floats, named before the query's own type is compared with it.
TEST(PqStorageTest, UnservedMeasuresAndCodebookTypesAreNamed) {
  auto codes = fixed_size_list_from_values<uint8_t>({1, 2, 3, 4}, 2).value();
  auto floats = ProductQuantizer::make(2, 8, 4, fsl32(std::vector<float>(512 * 2, 0.0f), 2),
                                       DistanceType::kL2)
                    .value();
  auto hamming =
      ProductQuantizationStorage::try_from_batch(code_batch(codes), floats, DistanceType::kHamming);
  ASSERT_FALSE(hamming);
  EXPECT_EQ(hamming.error().kind(), TorvoErrorKind::kNotSupported);
  ASSERT_NE(hamming.error().source(), nullptr);
  EXPECT_EQ(hamming.error().source()->to_string(),
            "not implemented: DistanceType is not supported: Hamming");

  auto bytes = fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>(512 * 2, 1), 2).value();
  auto byte_book = ProductQuantizer::make(2, 8, 4, bytes, DistanceType::kL2).value();
  auto storage =
      ProductQuantizationStorage::try_from_batch(code_batch(codes), byte_book, DistanceType::kL2)
          .value();
  const std::vector<std::pair<std::string, arrow::ArrayRef>> queries = {
      {"UInt8", arrow::UInt8Array::from_values(std::vector<uint8_t>{1, 2, 3, 4})},
      {"Float32", arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 4})}};
  for (const auto& [name, query] : queries) {
    auto refused = storage->dist_calculator_for_query(*query, std::nullopt);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kNotSupported) << name;
    ASSERT_NE(refused.error().source(), nullptr) << name;
    EXPECT_EQ(refused.error().source()->to_string(), "not implemented: Unsupported data type: UInt8")
        << name;
  }
}

TEST(PqStorageTest, RemapRenamesAndDropsRowsKeepingTheirCodes) {
  const size_t d = 8;
  auto vectors = fsl32(random_floats(d * 300, 4), d);
  PQBuildParams p;
  p.num_sub_vectors = 2;
  p.num_bits = 8;
  p.max_iters = 4;
  auto pq = p.build(*vectors).value();
  auto codes = fixed_size_list_from_values<uint8_t>({1, 2, 3, 4, 5, 6}, 2).value();
  auto batch = code_batch(codes);  // ids 1000, 1001, 1002
  auto storage = ProductQuantizationStorage::try_from_batch(batch, pq, DistanceType::kL2).value();
  auto q = arrow::Float32Array::from_values(random_floats(d, 6));
  auto before = storage->dist_calculator_for_query(*q, std::nullopt).value()->distances_to_all(3);

  auto remapped = storage->remap({{1000, 2000}, {1001, std::nullopt}}).value();
  EXPECT_EQ(remapped->all_row_ids(), (std::vector<uint64_t>{2000, 1002}));
  EXPECT_EQ(remapped->reconstruct(0), storage->reconstruct(0));
  EXPECT_EQ(remapped->reconstruct(1), storage->reconstruct(2));
  auto eval = remapped->dist_calculator_for_query(*q, std::nullopt).value();
  EXPECT_EQ(eval->distances_to_all(2), (std::vector<float>{before[0], before[2]}));
  EXPECT_EQ(eval->distance_to(1), before[2]);
  // The storage remapped is left as it was.
  EXPECT_EQ(storage->all_row_ids(), (std::vector<uint64_t>{1000, 1001, 1002}));

  auto same = storage->remap({}).value();
  EXPECT_EQ(same->all_row_ids(), storage->all_row_ids());
  EXPECT_TRUE(std::ranges::equal(same->codes(), storage->codes()));
  auto none = storage->remap({{1000, std::nullopt}, {1001, std::nullopt}, {1002, std::nullopt}}).value();
  EXPECT_EQ(none->vector_count(), 0u);
  EXPECT_TRUE(none->dist_calculator_for_query(*q, std::nullopt).value()->distances_to_all(1).empty());
}

}  // namespace
}  // namespace torvo::index
