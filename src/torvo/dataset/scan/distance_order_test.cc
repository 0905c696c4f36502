// Zeros, infinities and NaN in vectors and queries: what each metric makes of them, the order in
// which the searches return the rows, and that no row with a distance is lost on the way.

#include "torvo/linalg/distance_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "torvo/dataset/index/create.h"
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

using ByteVectors = std::vector<std::vector<uint8_t>>;

double hamming(std::span<const uint8_t> q, std::span<const uint8_t> v) {
  int bits = 0;
  for (size_t i = 0; i < q.size(); ++i) bits += std::popcount(static_cast<unsigned>(q[i] ^ v[i]));
  return bits;
}

std::shared_ptr<const arrow::FixedSizeListArray> fsl_u8(const std::vector<uint8_t>& v,
                                                        int32_t dim) {
  return *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::uint8(), true), dim,
                                          arrow::UInt8Array::from_values(v));
}

std::vector<uint8_t> flatten_bytes(const ByteVectors& vs) {
  std::vector<uint8_t> out;
  for (const auto& v : vs) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// A table of columns "id", "vec" (one vector per row) and "mv" (several), of dimension `dim`;
// with `bits`, also "bits" (one byte vector per row) and "mbits" (several), of `bytes` bytes.
std::shared_ptr<Dataset> vectors_table(const std::string& name, const Vectors& single,
                                       const std::vector<Vectors>& multi, int32_t dim,
                                       const ByteVectors& bits = {},
                                       const std::vector<ByteVectors>& mbits = {},
                                       int32_t bytes = 0) {
  std::vector<int64_t> ids;
  std::vector<float> flat;
  for (size_t i = 0; i < single.size(); ++i) {
    ids.push_back(static_cast<int64_t>(i));
    flat.insert(flat.end(), single[i].begin(), single[i].end());
  }
  auto vec = fsl_f32(flat, dim);
  auto mv = multivector_column(multi, dim);
  std::vector<arrow::Field> fields{arrow::Field("id", arrow::DataType::int64(), true),
                                   arrow::Field("vec", vec->type(), true),
                                   arrow::Field("mv", mv->type(), true)};
  std::vector<arrow::ArrayRef> columns{arrow::Int64Array::from_values(ids), vec, mv};
  if (!bits.empty()) {
    auto b = fsl_u8(flatten_bytes(bits), bytes);
    std::vector<uint8_t> values;
    std::vector<int32_t> offsets{0};
    for (const auto& row : mbits) {
      const auto row_values = flatten_bytes(row);
      values.insert(values.end(), row_values.begin(), row_values.end());
      offsets.push_back(offsets.back() + static_cast<int32_t>(row.size()));
    }
    auto items = fsl_u8(values, bytes);
    auto mb = *arrow::ListArray::make(arrow::Field("item", items->type(), true),
                                      arrow::Buffer::from_vector(offsets), items);
    fields.push_back(arrow::Field("bits", b->type(), true));
    fields.push_back(arrow::Field("mbits", mb->type(), true));
    columns.push_back(b);
    columns.push_back(mb);
  }
  auto batch = *arrow::RecordBatch::make(arrow::Schema::make(fields), columns);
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

// The key ranks every class of float: NaNs at the ends by their sign (whatever their payload),
// the zeros apart, the subnormals and the largest finite values in their places.
TEST(DistanceOrder, KeyRanksFloatsInTheTotalOrder) {
  const float min_sub = std::numeric_limits<float>::denorm_min();
  const float max = std::numeric_limits<float>::max();
  const std::vector<float> ascending = {
      std::bit_cast<float>(0xFFFFFFFFu),  // -NaN, largest payload
      -kNaN,
      -kInf,
      -max,
      -1.0f,
      -min_sub,
      -0.0f,
      0.0f,
      min_sub,
      1.0f,
      max,
      kInf,
      kNaN,
      std::bit_cast<float>(0x7FFFFFFFu),  // +NaN, largest payload
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(linalg::total_order_less(ascending[i], ascending[j]), i < j)
          << bits_text(ascending[i]) << " against " << bits_text(ascending[j]);
    }
  }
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

// ---- The random check: rows and queries holding zeros, infinities and NaN ----

// A vector of `dim` values: often all zero; else each value a number, a zero or, in a stored
// vector, an infinity of either sign or (when `nan` is set) a NaN with its sign bit clear, as one
// stored by a caller. A query holds finite values only (the search refuses any other).
std::vector<float> special_vector(std::mt19937& rng, int32_t dim, bool nan, bool query = false) {
  std::vector<float> v(static_cast<size_t>(dim), 0.0f);
  if (rng() % 6 == 0) return v;
  std::normal_distribution<float> number(0.0f, 1.5f);
  for (auto& x : v) {
    const uint32_t pick = rng() % 100;
    x = pick < 65       ? number(rng)
        : pick < 80     ? 0.0f
        : pick < 87     ? (query ? 0.0f : kInf)
        : pick < 94     ? (query ? 0.0f : -kInf)
        : nan && !query ? kNaN
                        : number(rng);
  }
  return v;
}

// The distance in double precision. When it is NaN, its sign is the one the single-precision
// kernel gives the same pair: which NaN comes out of 0/0 or inf - inf is the processor's choice,
// and the order of the results depends on it.
double oracle_pair(DistanceType type, std::span<const float> q, std::span<const float> v) {
  const double d = distance(type, q, v);
  if (!std::isnan(d)) return d;
  const float f = (*linalg::distance_func<float>(type))(q, v);
  EXPECT_TRUE(std::isnan(f)) << "the kernel gives " << f << " where double precision gives NaN";
  return std::signbit(f) ? -std::numeric_limits<double>::quiet_NaN()
                         : std::numeric_limits<double>::quiet_NaN();
}

// The total order of doubles: -NaN < -inf < ... < +inf < +NaN.
bool oracle_less(double a, double b) {
  const auto rank = [](double x) { return std::isnan(x) ? (std::signbit(x) ? -1 : 1) : 0; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return rank(a) == 0 && a < b;
}

// 1 - the sum over the query vectors of the largest (total order, later wins a tie) similarity.
double oracle_multivector(DistanceType type, const Vectors& query, const Vectors& row) {
  double s = 0;
  for (const auto& q : query) {
    double best = 0;
    bool any = false;
    for (const auto& v : row) {
      double sim = 1.0 - oracle_pair(type, q, v);
      if (std::isnan(sim)) sim = std::copysign(std::numeric_limits<double>::quiet_NaN(), sim);
      if (!any || !oracle_less(sim, best)) best = sim;
      any = true;
    }
    s += best;
  }
  return 1.0 - s;
}

// The search's hits against the oracle's distance of every row (NaN: no distance): exactly the
// rows with a distance, each at its distance, ascending in the total order and then by row id.
void expect_every_row_in_order(const Hits& got, const std::map<uint64_t, double>& want) {
  size_t with_distance = 0;
  for (const auto& [id, d] : want) with_distance += std::isnan(d) ? 0 : 1;
  EXPECT_EQ(got.size(), with_distance);
  std::set<uint64_t> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto [d, id] = got[i];
    SCOPED_TRACE(fmt::format("position {}, row {}, distance {}", i, id, d));
    EXPECT_TRUE(seen.insert(id).second) << "row twice";
    auto it = want.find(id);
    ASSERT_NE(it, want.end());
    ASSERT_FALSE(std::isnan(d));
    if (std::isinf(it->second)) {
      EXPECT_EQ(d, it->second);
    } else {
      EXPECT_NEAR(d, it->second, 1e-3 * std::max(1.0, std::abs(it->second)));
    }
    if (i > 0) {
      const float a = static_cast<float>(got[i - 1].first), b = static_cast<float>(d);
      EXPECT_TRUE(linalg::total_order_less(a, b) || (a == b && got[i - 1].second < id))
          << "after " << got[i - 1].first << " of row " << got[i - 1].second;
    }
  }
}

bool zero_key(const arrow::Array& key) {
  const auto* fsl = key.try_as<arrow::FixedSizeListArray>();
  const auto values = (fsl ? *fsl->values() : key).as<arrow::Float32Array>().values();
  return std::all_of(values.begin(), values.end(), [](float x) { return x == 0.0f; });
}

struct SpecialTable {
  Vectors single;
  std::vector<Vectors> multi;
  ByteVectors bits;
  std::vector<ByteVectors> mbits;
  std::shared_ptr<Dataset> ds;
  std::vector<uint64_t> ids;
};

// `bytes` random bytes: often all 0 or all 0xFF, the two ends of the bit distance.
std::vector<uint8_t> random_bytes(std::mt19937& rng, int32_t bytes) {
  const uint32_t pick = rng() % 8;
  std::vector<uint8_t> v(static_cast<size_t>(bytes), pick == 0 ? 0x00 : 0xFF);
  if (pick > 1) {
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  }
  return v;
}

SpecialTable special_table(const std::string& name, std::mt19937& rng, int32_t dim, size_t rows,
                           bool nan, int32_t bytes = 0) {
  SpecialTable t;
  for (size_t r = 0; r < rows; ++r) {
    t.single.push_back(special_vector(rng, dim, nan));
    Vectors m(1 + rng() % 3);
    for (auto& v : m) v = special_vector(rng, dim, nan);
    t.multi.push_back(std::move(m));
    if (bytes > 0) {
      t.bits.push_back(random_bytes(rng, bytes));
      ByteVectors mb(1 + rng() % 3);
      for (auto& v : mb) v = random_bytes(rng, bytes);
      t.mbits.push_back(std::move(mb));
    }
  }
  // Every seventh row repeats an earlier one, so that distances tie.
  for (size_t r = 7; r < rows; r += 7) {
    t.single[r] = t.single[r / 7];
    t.multi[r] = t.multi[r / 7];
    if (bytes > 0) {
      t.bits[r] = t.bits[r / 7];
      t.mbits[r] = t.mbits[r / 7];
    }
  }
  t.ds = vectors_table(name, t.single, t.multi, dim, t.bits, t.mbits, bytes);
  if (t.ds) t.ids = row_ids_of(t.ds);
  return t;
}

constexpr DistanceType kFloatMetrics[] = {DistanceType::kL2, DistanceType::kCosine,
                                          DistanceType::kDot};

// The exact search, single vectors and several per row, under every float metric: every row with
// a distance comes out, in the total order; the best k are the first k of the whole answer.
TEST(DistanceOrderRandom, ExactSearchFindsEveryRowWithADistanceInOrder) {
  const uint64_t seeds = env_or("TORVO_DISTANCE_ORDER_SEEDS", 12);
  const uint64_t start = env_or("TORVO_DISTANCE_ORDER_START", 1);
  for (uint64_t seed = start; seed < start + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const auto dim = static_cast<int32_t>(2 + rng() % 4);
    const size_t rows = 20 + rng() % 30;
    const auto bytes = static_cast<int32_t>(1 + rng() % 3);
    auto t = special_table("exact_" + std::to_string(seed), rng, dim, rows, true, bytes);
    ASSERT_TRUE(t.ds);
    for (int q = 0; q < 3; ++q) {
      const auto query = special_vector(rng, dim, false, true);
      Vectors mquery(1 + rng() % 2);
      for (auto& v : mquery) v = special_vector(rng, dim, false, true);
      for (DistanceType type : kFloatMetrics) {
        SCOPED_TRACE(fmt::format("query {}, {}", q, linalg::to_string(type)));
        const auto metric = [&](ScanRequest& r) { r.nearest->metric_type = type; };
        std::map<uint64_t, double> want_single, want_multi;
        for (size_t r = 0; r < rows; ++r) {
          want_single[t.ids[r]] = distance(type, query, t.single[r]);
          want_multi[t.ids[r]] = oracle_multivector(type, mquery, t.multi[r]);
        }
        const arrow::ArrayRef multi_key = fsl_f32(flatten(mquery), dim);
        for (const auto& [column, key, want] :
             {std::tuple{"vec", f32(query), &want_single}, {"mv", multi_key, &want_multi}}) {
          SCOPED_TRACE(column);
          auto all = nearest(t.ds, column, key, rows, metric);
          if (type == DistanceType::kCosine && zero_key(*key)) {
            // No direction to measure against: refused, as a NaN for every row would be.
            ASSERT_FALSE(all);
            EXPECT_NE(all.error().to_string().find("zero-norm query"), std::string::npos);
            continue;
          }
          ASSERT_TRUE(all) << all.error().to_string();
          const Hits hits = hits_of(*all);
          expect_every_row_in_order(hits, *want);
          auto top = nearest(t.ds, column, key, 3, metric);
          ASSERT_TRUE(top) << top.error().to_string();
          const Hits first(hits.begin(), hits.begin() + std::min<ptrdiff_t>(3, ssize(hits)));
          EXPECT_EQ(hits_of(*top), first);
        }
      }
      // Hamming over bytes: bit distances, never NaN, ties by row id.
      const auto qbits = random_bytes(rng, bytes);
      ByteVectors mqbits(1 + rng() % 2);
      for (auto& v : mqbits) v = random_bytes(rng, bytes);
      std::map<uint64_t, double> want_bits, want_mbits;
      for (size_t r = 0; r < rows; ++r) {
        want_bits[t.ids[r]] = hamming(qbits, t.bits[r]);
        double s = 0;
        for (const auto& q : mqbits) {
          double best = std::numeric_limits<double>::infinity();
          for (const auto& v : t.mbits[r]) best = std::min(best, hamming(q, v));
          s += best;
        }
        want_mbits[t.ids[r]] = 1.0 - s;
      }
      const arrow::ArrayRef bits_key = arrow::UInt8Array::from_values(qbits);
      const arrow::ArrayRef mbits_key = fsl_u8(flatten_bytes(mqbits), bytes);
      for (const auto& [column, key, want] :
           {std::tuple{"bits", bits_key, &want_bits}, {"mbits", mbits_key, &want_mbits}}) {
        SCOPED_TRACE(fmt::format("query {}, hamming, {}", q, column));
        const auto metric = [](ScanRequest& r) { r.nearest->metric_type = DistanceType::kHamming; };
        auto all = nearest(t.ds, column, key, rows, metric);
        ASSERT_TRUE(all) << all.error().to_string();
        const Hits hits = hits_of(*all);
        expect_every_row_in_order(hits, *want);
        auto top = nearest(t.ds, column, key, 3, metric);
        ASSERT_TRUE(top) << top.error().to_string();
        EXPECT_EQ(hits_of(*top),
                  Hits(hits.begin(), hits.begin() + std::min<ptrdiff_t>(3, ssize(hits))));
      }
    }
  }
}

// Indexed searches over rows with zeros and infinities (NaN rows are left out of a build's
// training, and their distance is NaN): with every partition probed and the candidates refined
// in full, exactly the rows that the exact search ranks at a finite distance come first.
TEST(DistanceOrderRandom, IndexedSearchKeepsEveryFiniteRowTheExactSearchFinds) {
  const uint64_t seeds = env_or("TORVO_DISTANCE_ORDER_SEEDS", 12) / 4 + 1;
  const uint64_t start = env_or("TORVO_DISTANCE_ORDER_START", 1);
  for (uint64_t seed = start; seed < start + seeds; ++seed) {
    for (const std::string kind :
         {"IVF_FLAT", "IVF_PQ", "IVF_SQ", "IVF_HNSW_FLAT", "IVF_HNSW_SQ"}) {
      for (DistanceType type : kFloatMetrics) {
        SCOPED_TRACE(fmt::format("seed {}, {}, {}", seed, kind, linalg::to_string(type)));
        std::mt19937 rng(static_cast<uint32_t>(seed));
        constexpr int32_t dim = 4;
        constexpr size_t rows = 120;
        auto t = special_table(fmt::format("indexed_{}_{}_{}", seed, kind, int(type)), rng, dim,
                               rows, seed % 2 == 0);
        ASSERT_TRUE(t.ds);
        auto params = small_index_params(kind, type, 2);
        // A multivector column too (indexed under cosine only), under IVF_FLAT: one search per
        // query vector, then the scoring of rows.
        std::vector<std::string> columns{"vec"};
        if (kind == "IVF_FLAT" && type == DistanceType::kCosine) columns.push_back("mv");
        auto indexed = t.ds;
        for (const auto& column : columns) {
          CreateIndexBuilder builder(indexed, {column}, IndexType::kVector, params);
          builder.name = column + "_idx";
          auto built = builder.execute();
          ASSERT_TRUE(built) << built.error().to_string();
          indexed = builder.dataset;
        }
        for (int q = 0; q < 3; ++q) {
          Vectors mquery(1 + rng() % 2);
          for (auto& v : mquery) v = special_vector(rng, dim, false, true);
          for (const auto& column : columns) {
            const arrow::ArrayRef key =
                column == "vec" ? f32(mquery[0]) : arrow::ArrayRef(fsl_f32(flatten(mquery), dim));
            SCOPED_TRACE(fmt::format("query {}, {}", q, column));
            if (type == DistanceType::kCosine && zero_key(*key)) continue;
            auto exact = nearest(t.ds, column, key, rows,
                                 [&](ScanRequest& r) { r.nearest->metric_type = type; });
            ASSERT_TRUE(exact) << exact.error().to_string();
            Hits finite;
            for (const auto& hit : hits_of(*exact)) {
              if (std::isfinite(hit.first)) finite.push_back(hit);
            }
            auto got = nearest(indexed, column, key, rows, [&](ScanRequest& r) {
              r.nearest->metric_type = type;
              r.nearest->minimum_nprobes = 2;
              r.nearest->ef = rows * rows;
              r.nearest->refine_factor = static_cast<uint32_t>(rows);
            });
            ASSERT_TRUE(got) << got.error().to_string();
            Hits got_finite;
            for (const auto& hit : hits_of(*got)) {
              if (std::isfinite(hit.first)) got_finite.push_back(hit);
            }
            expect_same(got_finite, finite, 1e-4);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvo::scan
