#include "torvo/index/vector/rabitq_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <iterator>
#include <numeric>
#include <random>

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
    // A query longer than the vectors coded is refused for either rotation, not cut short.
    std::vector<float> longer = q;
    longer.push_back(1.0f);
    auto refused = storage->dist_calculator_for_query(*arrow::Float32Array::from_values(longer), q_c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(refused.error().to_string().find("RabitQ query of 129 values is longer than the "
                                               "128-value vectors it codes"),
              std::string::npos)
        << refused.error().to_string();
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
    // The block scan ranks like the exact per-row estimate: nearly the same top ten (its 8-bit
    // tables may swap rows the rotation, drawn afresh each run, leaves almost tied), each of its
    // ten among the per-row estimate's fifteen nearest; tail rows identical.
    std::vector<float> one(n);
    for (uint32_t p = 0; p < n; ++p) one[p] = eval->distance_to(p);
    for (size_t p = n / 32 * 32; p < n; ++p) EXPECT_EQ(est[p], one[p]) << p;
    auto top = [&](const std::vector<float>& d, size_t k) {
      std::vector<uint32_t> idx(n);
      for (uint32_t i = 0; i < n; ++i) idx[i] = i;
      std::partial_sort(idx.begin(), idx.begin() + k, idx.end(),
                        [&](uint32_t a, uint32_t b) { return d[a] < d[b]; });
      idx.resize(k);
      std::sort(idx.begin(), idx.end());
      return idx;
    };
    auto a = top(est, 10), b = top(one, 10), wide = top(one, 15);
    std::vector<uint32_t> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    EXPECT_GE(both.size(), 8u) << static_cast<int>(rotation);
    EXPECT_TRUE(std::includes(wide.begin(), wide.end(), a.begin(), a.end()))
        << static_cast<int>(rotation);
  }
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Exact inner product of one row-major code with the table, summed as the evaluator does.
float exact_ip(std::span<const uint8_t> code, std::span<const float> table) {
  float ip = -0.0f;
  for (size_t j = 0; j < code.size(); ++j) {
    ip += table[32 * j + (code[j] & 15)] + table[32 * j + 16 + (code[j] >> 4)];
  }
  return ip;
}

// Block rows carry at most half a quantization step of error per looked-up entry; tail rows
// are summed from the float table and must match exactly.
TEST(RabitqStorageTest, BlockScanStaysWithinTheEightBitTableResolution) {
  struct Case { size_t n, l; };
  for (auto [n, l] : {Case{5, 2}, Case{32, 4}, Case{40, 2}, Case{100, 16}, Case{64, 192}}) {
    auto rows = random_bytes(n * l, static_cast<uint32_t>(n + l));
    auto codes = fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(l)).value();
    auto packed = pack_rabitq_codes(*codes).value();
    auto table = random_floats(32 * l, 9, -3.0f, 5.0f);
    auto ip = rabitq_block_inner_products(list_values<uint8_t>(*packed), n, table);
    ASSERT_EQ(ip.size(), n);
    EXPECT_EQ(ip, rabitq_block_inner_products(list_values<uint8_t>(*packed), n, table, true));
    const auto [lo, hi] = std::minmax_element(table.begin(), table.end());
    const float step = (*hi - *lo) / 255.0f;
    for (size_t p = 0; p < n; ++p) {
      const float want = exact_ip(std::span<const uint8_t>(rows).subspan(p * l, l), table);
      if (p < n / 32 * 32) {
        EXPECT_NEAR(ip[p], want, 2.0f * l * 0.5f * step * 1.01f + 1e-3f) << n << " " << l << " " << p;
      } else {
        EXPECT_EQ(ip[p], want) << n << " " << l << " " << p;
      }
    }
  }
}

// A byte's two entries are added together before the sum: 1 + (2^-24 + 2^-24) is the float
// after 1, where adding them one by one rounds both away.
TEST(RabitqStorageTest, TailRowsAddEachBytesTwoEntriesFirst) {
  std::vector<float> table(64, 0.0f);
  table[0] = 1.0f;
  table[32] = table[48] = std::ldexp(1.0f, -24);
  auto codes = fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>{0, 0}, 2).value();
  auto packed = pack_rabitq_codes(*codes).value();
  for (bool portable : {false, true}) {
    auto ip = rabitq_block_inner_products(list_values<uint8_t>(*packed), 1, table, portable);
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(ip[0], std::nextafter(1.0f, 2.0f)) << portable;
  }
}

// A partition's stored rows: ids, row-major codes of `l` bytes, and the two factors of each.
arrow::RecordBatch rabit_batch(const std::vector<uint64_t>& ids, const std::vector<uint8_t>& rows,
                               size_t l, const std::vector<float>& add,
                               const std::vector<float>& scale) {
  auto codes = fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(l)).value();
  return arrow::RecordBatch::make(
             arrow::Schema::make(
                 {arrow::Field("_rowid", arrow::DataType::uint64(), true),
                  arrow::Field("_rabit_codes", codes->type(), true),
                  arrow::Field("__add_factors", arrow::DataType::float32(), true),
                  arrow::Field("__scale_factors", arrow::DataType::float32(), true)}),
             {arrow::UInt64Array::from_values(ids), codes, arrow::Float32Array::from_values(add),
              arrow::Float32Array::from_values(scale)})
      .value();
}

// A single row is scored as the scan scores it: a tail row exactly as the scan does, and every
// row as the estimate's formula gives it, summed in double precision from the rotated query's
// coordinates that the code's bits pick. Tail sizes 1 to 31 put a row's bytes at every stride and
// offset of the tail's column-major layout.
TEST(RabitqStorageTest, SingleRowsScoreAsTheScanDoesInEveryTailPosition) {
  const int32_t dim = 64;
  auto rq = RabitQuantizer::build(*fsl32(random_floats(dim * 8, 21), dim), RabitRotationType::kFast,
                                  1).value();
  const size_t l = rq.effective_code_dim() / 8;
  auto query = random_floats(dim, 22, -2.0f, 2.0f);
  const float q_c = 0.75f;
  std::vector<float> y(rq.effective_code_dim());
  ASSERT_TRUE(rq.rotate_one(query, y).has_value());
  double y_sum = 0;
  for (float v : y) y_sum += v;
  const double f = std::sqrt(static_cast<double>(rq.num_bits) * rq.dim());
  for (size_t n = 1; n <= 64; ++n) {
    auto rows = random_bytes(n * l, static_cast<uint32_t>(100 + n));
    auto add = random_floats(n, static_cast<uint32_t>(200 + n));
    auto scale = random_floats(n, static_cast<uint32_t>(300 + n), 0.5f, 2.0f);
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = i;
    auto batch = rabit_batch(ids, rows, l, add, scale);
    auto storage = RabitQuantizationStorage::try_from_batch(batch, rq, DistanceType::kL2).value();
    auto eval = storage->dist_calculator_for_query(*arrow::Float32Array::from_values(query), q_c)
                    .value();
    const auto all = eval->distances_to_all(n);
    ASSERT_EQ(all.size(), n);
    for (size_t p = 0; p < n; ++p) {
      const float got = eval->distance_to(static_cast<uint32_t>(p));
      if (p >= n / 32 * 32) {
        EXPECT_EQ(got, all[p]) << "row " << p << " of " << n;
      }
      // Bit b of code byte j picks rotated coordinate 8j + b.
      double ip = 0;
      for (size_t j = 0; j < l; ++j) {
        for (size_t b = 0; b < 8; ++b) {
          if ((rows[p * l + j] >> b) & 1) ip += y[8 * j + b];
        }
      }
      const double want = (2.0 * ip - y_sum) / f * scale[p] + add[p] + q_c;
      EXPECT_NEAR(got, want, 1e-4 * (1.0 + std::abs(want))) << "row " << p << " of " << n;
    }
  }
}

// Values near the float limits. A query of 64 components of 1e37 to 2e37 (under an identity
// rotation) has inner products, and a query sum, past the float range; a table whose entries
// reach +-3e38 has a range past it.
// Every estimate stays a finite number, tail rows score as single rows do, and each row is within
// the scan's resolution of its estimate taken in double, so rows keep their order.
TEST(RabitqStorageTest, ValuesNearTheFloatLimitsGiveFiniteEstimates) {
  const int32_t dim = 64;
  const size_t n = 40;  // one full block and a tail of 8
  auto rq = RabitQuantizer::build(*fsl32(random_floats(dim * 8, 21), dim),
                                  RabitRotationType::kMatrix, 1).value();
  std::vector<float> identity(static_cast<size_t>(dim) * dim, 0.0f);
  for (int32_t i = 0; i < dim; ++i) identity[static_cast<size_t>(i) * dim + i] = 1.0f;
  rq.rotate_mat = fsl32(identity, dim);
  const size_t l = rq.effective_code_dim() / 8;
  auto rows = random_bytes(n * l, 31);
  auto add = random_floats(n, 32);
  auto scale = random_floats(n, 33, 0.5f, 2.0f);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  auto storage =
      RabitQuantizationStorage::try_from_batch(rabit_batch(ids, rows, l, add, scale), rq,
                                               DistanceType::kL2).value();
  auto query = random_floats(dim, 34, 1e37f, 2e37f);
  std::vector<float> y(rq.effective_code_dim());
  ASSERT_TRUE(rq.rotate_one(query, y).has_value());
  double y_sum = 0, y_max = 0;
  for (float v : y) {
    y_sum += v;
    y_max = std::max(y_max, std::fabs(static_cast<double>(v)));
  }
  const double f = std::sqrt(static_cast<double>(rq.num_bits) * rq.dim());
  auto eval = storage->dist_calculator_for_query(*arrow::Float32Array::from_values(query), 0.5f)
                  .value();
  const auto all = eval->distances_to_all(n);
  ASSERT_EQ(all.size(), n);
  // The scan's table step bounds its error: half a step per looked-up entry, 2 per code byte.
  const double slack = 2.0 * l * 0.5 * (8.0 * y_max / 255.0) * 2.0 / f * 2.0;
  size_t past_float = 0;
  for (size_t p = 0; p < n; ++p) {
    double ip = 0;
    for (size_t j = 0; j < l; ++j) {
      for (size_t b = 0; b < 8; ++b) {
        if ((rows[p * l + j] >> b) & 1) ip += y[8 * j + b];
      }
    }
    past_float += std::fabs(ip) > FLT_MAX;
    const double want = (2.0 * ip - y_sum) / f * scale[p] + add[p] + 0.5;
    const float one = eval->distance_to(static_cast<uint32_t>(p));
    EXPECT_TRUE(std::isfinite(all[p]) && std::isfinite(one)) << p << ": " << all[p] << " " << one;
    EXPECT_NEAR(one, want, 1e-4 * std::fabs(want)) << p;
    if (p >= 32) {
      EXPECT_EQ(all[p], one) << p;
    } else {
      EXPECT_NEAR(all[p], want, slack) << p;
    }
  }
  EXPECT_GT(past_float, 0u);  // the case reaches past the float range

  // The table itself near the limits: its 8-bit steps are taken over a range past every float.
  const size_t bytes = 2;
  std::vector<float> table(32 * bytes);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = (i % 2 ? 3e38f : -3e38f) * (static_cast<float>(i % 7) / 6.0f);
  }
  for (size_t rows_n : {32u, 33u}) {
    auto codes = random_bytes(rows_n * bytes, 35);
    auto packed =
        pack_rabitq_codes(*fixed_size_list_from_values<uint8_t>(codes, bytes).value()).value();
    for (bool portable : {false, true}) {
      auto ip = rabitq_block_inner_products(list_values<uint8_t>(*packed), rows_n, table, portable);
      for (size_t p = 0; p < rows_n; ++p) {
        double want = 0;
        for (size_t j = 0; j < bytes; ++j) {
          const uint8_t c = codes[p * bytes + j];
          want += static_cast<double>(table[32 * j + (c & 15)]) + table[32 * j + 16 + (c >> 4)];
        }
        // Block rows within the table's resolution (6e38 / 255 per step, half a step per
        // looked-up entry), the tail row within the float sum's rounding.
        const double resolution = 2.0 * bytes * 0.5 * 6e38 / 255.0 * 1.01;
        EXPECT_NEAR(ip[p], want, p < 32 ? resolution : 1e-6 * std::fabs(want))
            << rows_n << " " << portable << " " << p;
      }
    }
  }
}

// Long codes whose rows all hit the table maximum would overflow a 16-bit sum; the scan must
// still give the true inner product rather than a clamped one.
TEST(RabitqStorageTest, BlockScanDoesNotClampLongCodes) {
  const size_t n = 32, l = 192;
  std::vector<uint8_t> rows(n * l, 0xFF);
  std::vector<float> table(32 * l, 0.0f);
  for (size_t g = 0; g < table.size() / 16; ++g) table[16 * g + 15] = 1.0f;
  auto codes = fixed_size_list_from_values<uint8_t>(rows, static_cast<int32_t>(l)).value();
  auto packed = pack_rabitq_codes(*codes).value();
  for (bool portable : {false, true}) {
    auto ip = rabitq_block_inner_products(list_values<uint8_t>(*packed), n, table, portable);
    for (float v : ip) EXPECT_NEAR(v, 2.0f * l, 1e-2f) << portable;
  }
}

TEST(RabitqStorageTest, EmptyTableAndFlatTableQuantizeToZero) {
  EXPECT_TRUE(quantize_rabitq_table({}).values.empty());
  std::vector<float> flat(32, 2.5f);
  auto q = quantize_rabitq_table(flat);
  EXPECT_TRUE(std::all_of(q.values.begin(), q.values.end(), [](uint8_t v) { return v == 0; }));
  auto ip = rabitq_block_inner_products(std::vector<uint8_t>(32 * 1, 0x5A), 32, flat);
  for (float v : ip) EXPECT_FLOAT_EQ(v, 5.0f);
}

// Bounds are taken under the total order of floats and a NaN entry becomes 0, never a byte cast
// from NaN; a NaN bound (positive NaN above +inf, negative below -inf) zeroes the table.
TEST(RabitqStorageTest, NaNAndInfiniteTableEntriesQuantizeToDefinedBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> table;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {{0.0f, 1.0f, 2.0f}, {0, 128, 255}},
      {{-0.0f, 0.0f}, {0, 0}},
      {{1.0f, nan, 3.0f}, {0, 0, 0}},
      {{1.0f, -nan, 3.0f}, {0, 0, 0}},
      {{nan, nan}, {0, 0}},
      {{0.0f, inf, 2.0f}, {0, 0, 0}},
      {{-inf, 1.0f}, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto q = quantize_rabitq_table(c.table);
    EXPECT_EQ(q.values, c.want) << ::testing::PrintToString(c.table);
  }
  const auto ranked = quantize_rabitq_table(std::vector<float>{2.0f, nan, -1.0f});
  EXPECT_EQ(ranked.min, -1.0f);
  EXPECT_TRUE(std::isnan(ranked.max));
}

// Rows renamed, dropped and kept across a full block and the tail: every per-row field follows.
TEST(RabitqStorageTest, RemapKeepsCodesAndFactorsWithTheirRows) {
  const int32_t dim = 16;
  const size_t n = 40, l = 2;
  auto rq = RabitQuantizer::build(*fsl32(random_floats(dim * 8, 1), dim), RabitRotationType::kFast, 1).value();
  auto rows = random_bytes(n * l, 12);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 100 + i;
  auto add = random_floats(n, 13), scale = random_floats(n, 14);
  auto batch = rabit_batch(ids, rows, l, add, scale);
  auto storage = RabitQuantizationStorage::try_from_batch(batch, rq, DistanceType::kL2).value();
  // Graph building over this storage would need it; it is refused, not answered wrongly.
  EXPECT_TRUE(storage->dist_calculator_from_id(0).error().to_string().starts_with(
      "Not supported: not implemented: RabitQ does not support dist_calculator_from_id, "));
  auto q = arrow::Float32Array::from_values(random_floats(dim, 15));
  auto old_eval = storage->dist_calculator_for_query(*q, 0.5f).value();

  RowIdMapping mapping;
  for (size_t i = 0; i < n; i += 3) mapping[100 + i] = std::nullopt;  // drop every third
  mapping[101] = 7;
  mapping[138] = 8;
  mapping[999] = 1;  // not stored: no effect
  auto remapped = storage->remap(mapping).value();
  std::vector<size_t> kept;
  for (size_t i = 0; i < n; ++i) {
    if (i % 3 != 0) kept.push_back(i);
  }
  ASSERT_EQ(remapped->vector_count(), kept.size());
  EXPECT_TRUE(remapped->quantizer().packed);
  auto eval = remapped->dist_calculator_for_query(*q, 0.5f).value();
  for (size_t k = 0; k < kept.size(); ++k) {
    const size_t i = kept[k];
    const uint64_t want_id = i == 1 ? 7 : i == 38 ? 8 : 100 + i;
    EXPECT_EQ(remapped->row_id_at(k), want_id) << k;
    EXPECT_EQ(remapped->unpack_code(k), storage->unpack_code(i)) << k;
    EXPECT_EQ(remapped->add_factor(k), add[i]) << k;
    EXPECT_EQ(remapped->scale_factor(k), scale[i]) << k;
    EXPECT_EQ(eval->distance_to(k), old_eval->distance_to(i)) << k;
  }
  EXPECT_EQ(storage->vector_count(), n);
  EXPECT_EQ(storage->row_id_at(1), 101u);

  RowIdMapping all;
  for (uint64_t id : ids) all[id] = std::nullopt;
  auto none = storage->remap(all).value();
  EXPECT_EQ(none->vector_count(), 0u);
  EXPECT_TRUE(*none->batch().schema() == *batch.schema());
  EXPECT_TRUE(none->dist_calculator_for_query(*q, 0.5f).value()->distances_to_all(1).empty());
}

TEST(RabitqStorageTest, RejectsBatchesItCannotRead) {
  auto rq = RabitQuantizer::build(*fsl32(std::vector<float>(8, 0), 8), RabitRotationType::kFast, 1).value();
  auto only_ids = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true)}),
      {arrow::UInt64Array::from_values(std::vector<uint64_t>{1})}).value();
  EXPECT_EQ(RabitQuantizationStorage::try_from_batch(only_ids, rq, DistanceType::kL2).error().message(),
            "column _rabit_codes not found");
}

// Queries or stored rotations the estimate cannot read are refused with the reason, not rotated
// into garbage.
TEST(RabitqStorageTest, RefusesQueriesAndRotationsOfOtherTypes) {
  const int32_t dim = 16;
  auto vectors = fsl32(random_floats(dim * 4, 3), dim);
  auto rq = RabitQuantizer::build(*vectors, RabitRotationType::kMatrix, 1).value();
  auto batch = arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                           arrow::Field("vec", vectors->type(), true)}),
      {arrow::UInt64Array::from_values(std::vector<uint64_t>{0, 1, 2, 3}), vectors}).value();
  auto centroids = fsl32(std::vector<float>(dim, 0.0f), dim);
  const Quantizer quantizer(std::in_place_type<RabitQuantizer>, rq);
  auto coded = IvfTransformer(centroids, DistanceType::kL2, "vec", quantizer, std::nullopt)
                   .transform(batch).value();
  auto int_rq = rq;
  int_rq.rotate_mat = fixed_size_list_from_values<uint8_t>(
                          std::vector<uint8_t>(static_cast<size_t>(dim) * dim, 1), dim).value();
  auto f32_query = arrow::Float32Array::from_values(std::vector<float>(dim, 0.5f));
  auto i32_query = arrow::Int32Array::from_values(std::vector<int32_t>(dim, 1));
  struct Case {
    const RabitQuantizer* q;
    std::shared_ptr<const arrow::Array> query;
    const char* text;
  } cases[] = {
      {&rq, i32_query, "not implemented: RabitQ does not support data type: Int32"},
      {&int_rq, f32_query, "not implemented: RabitQ does not support data type: UInt8"},
  };
  for (const auto& c : cases) {
    auto storage = RabitQuantizationStorage::try_from_batch(coded, *c.q, DistanceType::kL2).value();
    auto r = storage->dist_calculator_for_query(*c.query, 0.0f);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->to_string(), c.text);
  }
}

// A seeded rotation of the quantizer's kind, so that every run codes the rows alike.
void seed_rotation(RabitQuantizer& rq, uint32_t seed) {
  std::mt19937 rng(seed);
  if (rq.rotation_type == RabitRotationType::kFast) {
    for (auto& b : *rq.fast_rotation_signs) b = static_cast<uint8_t>(rng());
    return;
  }
  const size_t n = rq.code_dim;
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> a(n * n);
  for (double& x : a) x = normal(rng);
  const std::vector<double> q = householder_q(std::move(a), n);
  rq.rotate_mat = fsl32(std::vector<float>(q.begin(), q.end()), static_cast<int32_t>(n));
}

// num_bits codes each vector's residual by the signs of its rotation into num_bits x dim
// coordinates. The L2 estimate |r|^2 + |q_r|^2 - 2 <r, q_r>~ then errs by about
// 2 |r| |q_r| * 0.75 / sqrt(num_bits x dim): unbiased, and each doubling of the bits divides the
// error by sqrt(2), so the estimates rank more of the true ten nearest rows first. An exact copy
// of a stored row estimates at 0 whatever the bits (its code meets its own rotation), while rows
// whose error exceeds their true distance estimate below it, even below 0: the fewer the bits
// and the longer the residuals next to the rows' spacing, the more of them. Ranking ten
// candidates by their exact distances finds the copy first.
TEST(RabitqStorageTest, MoreBitsSharpenTheEstimates) {
  struct Case {
    int32_t dim;
    RabitRotationType rotation;
  };
  const Case cases[] = {{16, RabitRotationType::kFast},
                        {16, RabitRotationType::kMatrix},
                        {128, RabitRotationType::kFast}};
  constexpr size_t n = 2000, queries = 20, k = 10;
  const uint8_t bit_counts[] = {1, 2, 4, 8};
  for (const Case& c : cases) {
    const auto dim = static_cast<size_t>(c.dim);
    auto data = random_floats(n * dim, 61);
    auto vectors = fsl32(data, c.dim);
    // Off the data's mean, so that the residuals have a common part as well.
    const std::vector<float> centre(dim, 0.25f);
    auto centroids = fsl32(centre, c.dim);
    auto probes = random_floats(queries * dim, 62);
    double error[4] = {}, recall[4] = {};
    for (size_t b = 0; b < 4; ++b) {
      SCOPED_TRACE("dim " + std::to_string(dim) + ", rotation " +
                   std::to_string(static_cast<int>(c.rotation)) + ", " +
                   std::to_string(bit_counts[b]) + " bits");
      auto rq = RabitQuantizer::build(*vectors, c.rotation, bit_counts[b]).value();
      seed_rotation(rq, 63);
      const Quantizer quantizer(std::in_place_type<RabitQuantizer>, rq);
      auto coded = IvfTransformer(centroids, DistanceType::kL2, "vec", quantizer, std::nullopt)
                       .transform(testing::rows_batch("vec", vectors, 0)).value();
      auto storage = RabitQuantizationStorage::try_from_batch(coded, rq, DistanceType::kL2).value();
      double bias = 0;
      // Queries 0..19 are random points, 20..39 exact copies of stored rows.
      for (size_t qi = 0; qi < 2 * queries; ++qi) {
        const size_t copy = qi < queries ? 0 : (qi - queries) * 97;
        std::span<const float> q = qi < queries
                                       ? std::span<const float>(probes).subspan(qi * dim, dim)
                                       : std::span<const float>(data).subspan(copy * dim, dim);
        std::vector<float> r(dim);
        for (size_t e = 0; e < dim; ++e) r[e] = q[e] - centre[e];
        auto eval = storage->dist_calculator_for_query(
            *arrow::Float32Array::from_values(r),
            linalg::l2_distance(q, std::span<const float>(centre))).value();
        const std::vector<float> est = eval->distances_to_all(k);
        std::vector<float> exact(n);
        for (size_t i = 0; i < n; ++i) {
          exact[i] = linalg::l2_distance(q, std::span<const float>(data).subspan(i * dim, dim));
        }
        std::vector<uint32_t> by_est(n), by_exact(n);
        std::iota(by_est.begin(), by_est.end(), 0u);
        std::iota(by_exact.begin(), by_exact.end(), 0u);
        auto nearest = [&](std::vector<uint32_t>& idx, const std::vector<float>& d) {
          std::partial_sort(idx.begin(), idx.begin() + k, idx.end(),
                            [&](uint32_t x, uint32_t y) { return d[x] < d[y]; });
          idx.resize(k);
        };
        nearest(by_est, est);
        if (qi < queries) {
          for (size_t i = 0; i < n; ++i) {
            error[b] += std::fabs(est[i] - exact[i]) / (queries * n);
            bias += (est[i] - exact[i]) / (queries * n);
          }
          nearest(by_exact, exact);
          std::sort(by_est.begin(), by_est.end());
          std::sort(by_exact.begin(), by_exact.end());
          std::vector<uint32_t> both;
          std::set_intersection(by_est.begin(), by_est.end(), by_exact.begin(), by_exact.end(),
                                std::back_inserter(both));
          recall[b] += static_cast<double>(both.size()) / (queries * k);
          continue;
        }
        float r2 = 0;
        for (float x : r) r2 += x * x;
        EXPECT_NEAR(eval->distance_to(static_cast<uint32_t>(copy)), 0.0f, 1e-4f * r2) << copy;
        // Refined: the ten best estimates ranked by their exact distances.
        EXPECT_EQ(*std::min_element(by_est.begin(), by_est.end(),
                                    [&](uint32_t x, uint32_t y) { return exact[x] < exact[y]; }),
                  copy);
      }
      EXPECT_LT(std::fabs(bias), 0.25 * error[b]);
    }
    for (size_t b = 1; b < 4; ++b) {
      const double expected = error[0] / std::sqrt(static_cast<double>(bit_counts[b]));
      EXPECT_GT(error[b], 0.8 * expected) << bit_counts[b] << " bits, dim " << dim;
      EXPECT_LT(error[b], 1.2 * expected) << bit_counts[b] << " bits, dim " << dim;
      EXPECT_GT(recall[b], recall[b - 1]) << bit_counts[b] << " bits, dim " << dim;
    }
  }
}

}  // namespace
}  // namespace torvo::index
