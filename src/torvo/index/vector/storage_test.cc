/*
 * Builds each kind of vector storage (flat floats, bits, PQ, scalar and RaBitQ codes) from a batch
 * and checks the distances it reports through the common VectorStorage interface. A storage hands
 * out evaluators, and these take positions from 0 to vector_count() - 1; row ids are separate
 * labels from the batch. A fragment-reuse index renames or drops those ids while the storage is
 * built, and dropping a row lowers the count. The last tests go one level up, to flat_search,
 * which applies a filter, distance limits and k over one storage.
 */
#include "torvo/index/vector/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/pq_storage.h"
#include "torvo/index/vector/rabitq_storage.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/transform.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::distances_by_row_id;
using testing::fsl32;
using testing::random_floats;
using testing::rows_batch;

// The vectors under a product quantizer (4 sub-vectors of 8 bits) and a scalar one, with codes.
struct Quantized {
  // Each code array belongs to the quantizer declared before it; a storage has to be given the two
  // together, or the codes would be read against the wrong codebook or bounds.
  ProductQuantizer pq;
  FslRef pq_codes;
  ScalarQuantizer sq;
  FslRef sq_codes;
};
Quantized quantized(const arrow::FixedSizeListArray& vectors) {
  // With 4 sub-vectors the width has to divide by 4. The callers use widths 8 and 16, which makes
  // 2 and 4 values per sub-vector, and 300 vectors for the 256 centroids that 8 bits can number.
  PQBuildParams pq_params;
  pq_params.num_sub_vectors = 4;
  pq_params.num_bits = 8;
  pq_params.max_iters = 4;
  auto pq = pq_params.build(vectors).value();
  auto pq_codes = pq.encode(vectors).value();
  auto sq = ScalarQuantizer::build(vectors, 8).value();
  auto sq_codes = sq.transform(vectors).value();
  // Both code arrays are made above this line because the moves here empty the quantizers that
  // encode them.
  return {std::move(pq), std::move(pq_codes), std::move(sq), std::move(sq_codes)};
}

TEST(StorageTest, CompactedRowsAreRenamedOrLeftOut) {
  const size_t d = 8, n = 300;
  auto vectors = fsl32(random_floats(d * n, 4), d);
  // The maps of a reuse index apply one after the other: 1000 becomes 2000 under the first and
  // 3000 under the second. An id mapped to nullopt is dropped, and an id that no map lists keeps
  // its name.
  auto frag = std::make_shared<FragReuseIndex>();
  // Row 1000 moves twice, 1001 is dropped, 1005 moves once.
  frag->row_id_maps = {{{1000, 2000}, {1001, std::nullopt}, {1005, 2005}}, {{2000, 3000}}};

  auto [pq, pq_codes, sq, sq_codes] = quantized(*vectors);

  using Build = std::function<Result<std::shared_ptr<const VectorStorage>>(
      std::shared_ptr<const FragReuseIndex>)>;
  // The lambdas may capture by reference because they are called only inside this test, while the
  // quantizers and codes still exist. Each kind reads its codes from a column with its own name.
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
    // One of the 300 rows, 1001, is gone; the renamed ones still count.
    EXPECT_EQ((*remapped)->vector_count(), n - 1);
    // Both storages hold the same codes, so a row must keep its exact distance and change at most
    // its id.
    auto before = distances_by_row_id(**plain, q);
    auto after = distances_by_row_id(**remapped, q);
    std::map<uint64_t, float> want = before;
    want.erase(1001);
    // extract takes the entry out of the map and hands over its distance, so the old id disappears
    // in the same step that adds the new one.
    want[3000] = want.extract(1000).mapped();
    want[2005] = want.extract(1005).mapped();
    EXPECT_EQ(after, want);
  }
  // Every row dropped: an empty storage, not an error.
  auto all_gone = std::make_shared<FragReuseIndex>();
  all_gone->row_id_maps.emplace_back();
  // The batches number their rows from 1000, so this lists each of the ids 1000 to 1299 as
  // dropped.
  for (uint64_t i = 0; i < n; ++i) all_gone->row_id_maps[0][1000 + i] = std::nullopt;
  for (const auto& [name, build] : kinds) {
    auto empty = build(all_gone);
    ASSERT_TRUE(empty.has_value()) << name << ": " << empty.error().to_string();
    EXPECT_EQ((*empty)->vector_count(), 0u) << name;
  }
}

// A position past the stored rows has no distance: every evaluator answers kNoRowDistance for it
// instead of reading past its codes, also over a storage whose rows were all dropped.
// One storage of every kind over n random vectors of d values (bit vectors of 2 bytes), built
// with an optional fragment-reuse index, and a query each answers.
struct StorageKind {
  // Besides labelling failures, the name lets a test leave out a kind that lacks an operation, as
  // is done for "rabitq".
  std::string name;
  std::function<Result<std::shared_ptr<const VectorStorage>>(std::shared_ptr<const FragReuseIndex>)>
      build;
  // Its element type has to fit the storage: floats for four of the kinds, bytes for the bit
  // vectors.
  arrow::ArrayRef query;
};
std::vector<StorageKind> storage_kinds(size_t d, size_t n) {
  auto data = random_floats(d * n, 6);
  auto vectors = fsl32(data, d);
  auto [pq, pq_codes, sq, sq_codes] = quantized(*vectors);
  auto rq = RabitQuantizer::build(*vectors, RabitRotationType::kFast, 1).value();
  // A single centroid at the origin: subtracting it changes no vector, and there is only one
  // partition to fall into.
  std::vector<float> centre(d, 0.0f);
  // RaBitQ codes come out of the transformer as a finished batch, so they go to the storage
  // directly, while the PQ and scalar codes are wrapped by rows_batch first.
  auto rq_codes =
      IvfTransformer(fsl32(centre, d), DistanceType::kL2, "vec",
                     Quantizer(std::in_place_type<RabitQuantizer>, rq), std::nullopt)
          .transform(rows_batch("vec", vectors, 0))
          .value();
  std::vector<uint8_t> bits(2 * n);
  // The cast keeps the low 8 bits, so the pattern wraps: i = 7 gives 259, which is stored as 3.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 37);
  auto bit_vectors = fixed_size_list_from_values<uint8_t>(bits, 2).value();

  auto float_query = arrow::Float32Array::from_values(random_floats(d, 7));
  // Two bytes, matching the list size of the bit vectors; the FlatMetadata{2} of that storage
  // likewise counts bytes and not bits.
  auto bit_query = arrow::UInt8Array::from_values(std::vector<uint8_t>{0xF0, 0x0F});
  using Made = Result<std::shared_ptr<const VectorStorage>>;
  // The builders capture by value because they are returned and run after this function's locals
  // are gone. Captured by reference, as in the test above, they would read dead objects.
  return {
      {"flat",
       [=](auto f) -> Made {
         return FlatFloatStorage::try_from_batch(rows_batch("flat", vectors, 0), FlatMetadata{d},
                                                 DistanceType::kL2, f);
       },
       float_query},
      {"flat bits",
       [=](auto f) -> Made {
         return FlatBinStorage::try_from_batch(rows_batch("flat", bit_vectors, 0),
                                               FlatMetadata{2}, DistanceType::kHamming, f);
       },
       bit_query},
      {"pq",
       [=](auto f) -> Made {
         return ProductQuantizationStorage::try_from_batch(rows_batch("__pq_code", pq_codes, 0),
                                                           pq, DistanceType::kL2, f);
       },
       float_query},
      {"sq",
       [=](auto f) -> Made {
         return ScalarQuantizationStorage::try_from_batches({rows_batch("__sq_code", sq_codes, 0)},
                                                            sq, DistanceType::kL2, f);
       },
       float_query},
      {"rabitq",
       [=](auto f) -> Made {
         // The batch constructor is called without a reuse index here, so the renaming is a second
         // step on the finished storage.
         TRY_ASSIGN(auto s, RabitQuantizationStorage::try_from_batch(rq_codes, rq,
                                                                     DistanceType::kL2));
         if (!f) return std::shared_ptr<const VectorStorage>(s);
         // Applies the first map only. An index passed to this builder therefore needs at least
         // one map, and any further ones would have no effect.
         TRY_ASSIGN(auto remapped, s->remap(f->row_id_maps[0]));
         return std::shared_ptr<const VectorStorage>(remapped);
       },
       float_query},
  };
}

// Flat storage takes the batch's row ids in batch order; a batch missing its columns is a schema
// error naming `_rowid` first.
TEST(StorageTest, FlatStorageFromABatchChecksItsColumnsInOrder) {
  auto vectors = fsl32({1, 2, 3, 4, 5, 6}, 2);
  // Six values of width 2 make three rows, which rows_batch numbers upward from 40.
  auto ok = FlatFloatStorage::try_from_batch(rows_batch("flat", vectors, 40), FlatMetadata{2},
                                             DistanceType::kL2, nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ((*ok)->all_row_ids(), (std::vector<uint64_t>{40, 41, 42}));

  auto only = [](const std::string& name, const arrow::ArrayRef& column) {
    return arrow::RecordBatch::make(arrow::Schema::make({arrow::Field(name, column->type(), true)}),
                                    {column})
        .value();
  };
  // The first batch has neither `_rowid` nor `flat`, so its message shows which of the two is
  // looked for first. The second has the ids and gets as far as the vectors.
  const std::pair<arrow::RecordBatch, std::string> cases[] = {
      {only("vector", vectors), "column _rowid not found"},
      {only("_rowid", arrow::UInt64Array::from_values(std::vector<uint64_t>{1, 2, 3})),
       "column flat not found"},
  };
  for (const auto& [batch, text] : cases) {
    SCOPED_TRACE(text);
    auto refused =
        FlatFloatStorage::try_from_batch(batch, FlatMetadata{2}, DistanceType::kL2, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_EQ(refused.error().message(), text);
  }
}

// The text names the five fields in order, each as built: the dimension and distance handed in
// (a bit storage keeps whichever distance it is given), and the batch, row ids and vectors after
// a fragment-reuse index dropped the rows compaction removed.
TEST(StorageTest, FlatBinStorageDebugTextNamesItsFields) {
  std::vector<uint8_t> bits(9);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 29);
  auto vectors = fixed_size_list_from_values<uint8_t>(bits, 3).value();
  auto drop_second = std::make_shared<FragReuseIndex>();
  // The empty map has to be added first, since the next line indexes into the vector of maps.
  drop_second->row_id_maps.emplace_back();
  // Row ids start at 0 here, so id 1 is the second row.
  drop_second->row_id_maps[0][1] = std::nullopt;
  // Dropping a row changes the three row counts from 3 to 2, while the dimension and the list size
  // stay 3. The second case also passes l2, to show that the text repeats the distance it was
  // given.
  const struct {
    std::shared_ptr<const FragReuseIndex> reuse;
    DistanceType distance;
    std::string text;
  } cases[] = {
      {nullptr, DistanceType::kHamming,
       "FlatBinStorage { metadata: FlatMetadata { dim: 3 }, batch: RecordBatch { columns: "
       "[\"_rowid\", \"flat\"], num_rows: 3 }, distance_type: hamming, row_ids: UInt64Array { len: "
       "3 }, vectors: FixedSizeListArray { len: 3, list_size: 3 } }"},
      {drop_second, DistanceType::kL2,
       "FlatBinStorage { metadata: FlatMetadata { dim: 3 }, batch: RecordBatch { columns: "
       "[\"_rowid\", \"flat\"], num_rows: 2 }, distance_type: l2, row_ids: UInt64Array { len: "
       "2 }, vectors: FixedSizeListArray { len: 2, list_size: 3 } }"},
  };
  for (const auto& c : cases) {
    auto made = FlatBinStorage::try_from_batch(rows_batch("flat", vectors, 0), FlatMetadata{3},
                                               c.distance, c.reuse);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    EXPECT_EQ((*made)->debug_string(), c.text);
  }
}

TEST(StorageTest, EvaluatorsAnswerNoRowPastTheirRows) {
  const size_t d = 16, n = 300;
  auto all_gone = std::make_shared<FragReuseIndex>();
  all_gone->row_id_maps.emplace_back();
  for (uint64_t i = 0; i < n; ++i) all_gone->row_id_maps[0][i] = std::nullopt;
  const auto kinds = storage_kinds(d, n);
  auto vectors = fsl32(random_floats(d * n, 6), d);
  // A scalar quantizer of its own for the chunk checks at the end: chunk_for_id is called on the
  // concrete storage type, while the table of kinds hands out only the common interface.
  auto sq = ScalarQuantizer::build(*vectors, 8).value();
  auto sq_codes = sq.transform(*vectors).value();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each kind runs twice, first with no reuse index and then with one that drops every row.
    for (const auto& frag : {std::shared_ptr<FragReuseIndex>(), all_gone}) {
      auto storage = kind.build(frag);
      ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
      const uint64_t rows = (*storage)->vector_count();
      ASSERT_EQ(rows, frag ? 0u : n);
      auto eval = (*storage)->dist_calculator_for_query(*kind.query, 1.0f);
      ASSERT_TRUE(eval.has_value()) << eval.error().to_string();
      if (rows > 0) {
        // The last stored row still has a real distance, so the limit does not cut in one position
        // early.
        EXPECT_TRUE(std::isfinite((*eval)->distance_to(static_cast<uint32_t>(rows - 1))));
      }
      // From the first position past the end to the largest a uint32_t can hold. With the emptied
      // storage the first of these is position 0 itself.
      for (uint64_t p : {rows, rows + 1, rows + 32, uint64_t{1} << 30, uint64_t{UINT32_MAX}}) {
        EXPECT_EQ((*eval)->distance_to(static_cast<uint32_t>(p)), kNoRowDistance) << p;
      }
    }
  }

  // The chunk lookup of the scalar-quantized storage has no chunk for such a position.
  auto sq_storage =
      ScalarQuantizationStorage::try_from_batches({rows_batch("__sq_code", sq_codes, 0)}, sq,
                                                  DistanceType::kL2).value();
  // The second member of the pair is the chunk, and null stands for no chunk: position 299 has
  // one, position 300 does not.
  EXPECT_NE(sq_storage->chunk_for_id(n - 1).second, nullptr);
  EXPECT_EQ(sq_storage->chunk_for_id(n).second, nullptr);
  // No batches at all is accepted as a storage without rows, and its lookups answer with null or
  // an empty span of codes instead of failing.
  auto no_chunks = ScalarQuantizationStorage::try_from_batches({}, sq, DistanceType::kL2).value();
  EXPECT_EQ(no_chunks->chunk_for_id(0).second, nullptr);
  EXPECT_TRUE(no_chunks->codes_of(0).empty());
}

// An evaluator keeps what it reads: used after the caller dropped its storage handle, it gives
// the distances it gave before, and the storage goes only with the last evaluator.
TEST(StorageTest, AnEvaluatorOutlivesTheStorageHandleItWasMadeFrom) {
  const size_t d = 16, n = 300;
  for (const auto& kind : storage_kinds(d, n)) {
    SCOPED_TRACE(kind.name);
    // One holds the distances from the bulk call, the other those asked for row by row. Each is
    // compared later only with the same kind of call, so the test does not require the two ways to
    // agree.
    std::vector<float> before, each;
    std::unique_ptr<DistanceEvaluator> by_query, by_row;
    // Watches the storage without owning it, so it can tell when the last owner lets go.
    std::weak_ptr<const VectorStorage> watch;
    {
      auto storage = kind.build(nullptr);
      ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
      auto eval = (*storage)->dist_calculator_for_query(*kind.query, 1.0f);
      ASSERT_TRUE(eval.has_value()) << eval.error().to_string();
      by_query = std::move(*eval);
      before = by_query->distances_to_all(n);
      for (uint32_t p = 0; p < n; ++p) each.push_back(by_query->distance_to(p));
      // RaBitQ compares no two stored rows.
      if (kind.name != "rabitq") by_row = (*storage)->dist_calculator_from_id(3).value();
      // Set before the block ends, because both the storage handle and the emptied `eval` go away
      // at the closing brace.
      watch = *storage;
    }
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(by_query->distances_to_all(n), before);
    for (uint32_t p = 0; p < n; ++p) {
      EXPECT_EQ(by_query->distance_to(p), each[p]) << p;
      // Called for the read alone: it has to reach the stored codes after the handle is gone, and
      // the value does not matter here.
      if (by_row) (void)by_row->distance_to(p);
    }
    if (by_row) {
      // The evaluator was made from row 3, so this is the distance of a row to itself, which is
      // exactly zero for coded rows as well.
      EXPECT_EQ(by_row->distance_to(3), 0.0f);
    }
    by_query.reset();
    // Where by_row exists it still holds the storage. For RaBitQ there is none, so the query's
    // evaluator was the last owner and the storage goes at once.
    EXPECT_EQ(watch.expired(), by_row == nullptr);
    by_row.reset();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
// Float vectors are measured exactly under each distance type: squared L2, cosine by angle alone
// (a scaled vector keeps its distance), dot as 1 - x.y, negative past 1; one row and every row
// agree, with or without a prefetch first.
TEST(StorageTest, FlatFloatDistancesPerType) {
  struct Case {
    DistanceType type;
    std::vector<float> query;
    std::vector<float> rows;  // of the query's width
    std::vector<float> want;
  };
  // Worked through: under L2, (1,2,2) from the origin gives 1 + 4 + 4 = 9. Under cosine, the same
  // direction gives 0 at lengths 2 and 7, a right angle 1 and the opposite direction 2. Under dot,
  // 1 - 3 = -2.
  const std::vector<Case> cases = {
      {DistanceType::kL2, {0, 0, 0}, {1, 2, 2, 0, 0, 0}, {9, 0}},
      {DistanceType::kCosine, {1, 0}, {2, 0, 0, 1, -1, 0, 7, 0}, {0, 1, 2, 0}},
      {DistanceType::kDot, {1, 0}, {1, 0, 3, 0}, {0, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(linalg::to_string(c.type)));
    // The width comes from the query, and fsl32 cuts the flat list of row values by it, so the
    // length of `rows` has to be a multiple of the query's length.
    const auto d = static_cast<int32_t>(c.query.size());
    auto storage = FlatFloatStorage::try_from_batch(rows_batch("flat", fsl32(c.rows, d), 10),
                                                    FlatMetadata{static_cast<size_t>(d)}, c.type);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    auto eval = (*storage)->dist_calculator_for_query(*arrow::Float32Array::from_values(c.query),
                                                      std::nullopt);
    ASSERT_TRUE(eval.has_value()) << eval.error().to_string();
    EXPECT_EQ((*eval)->distances_to_all(static_cast<uint32_t>(c.want.size())), c.want);
    for (uint32_t p = 0; p < c.want.size(); ++p) {
      // Asked before and after the prefetch, because a prefetch may only affect speed and not the
      // answer.
      EXPECT_FLOAT_EQ((*eval)->distance_to(p), c.want[p]) << p;
      (*eval)->prefetch_vector(p);
      EXPECT_FLOAT_EQ((*eval)->distance_to(p), c.want[p]) << p;
    }
  }
}

// Lets through the listed row ids only.
class ListedRows final : public IndexPrefilter {
 public:
  explicit ListedRows(std::vector<uint64_t> rows) : rows_(std::move(rows)) {}
  Result<void> wait_for_ready() override { return {}; }
  // Stays false even for an empty list. An empty list admits no row, which is the opposite of
  // having no filter.
  bool filters_nothing() const override { return false; }
  std::shared_ptr<const RowAddrMask> mask() const override {
    // The mask is built from row ids and not from positions, so 12 and 14 mean the third and fifth
    // rows of a batch that starts at 10.
    return std::make_shared<const RowAddrMask>(
        RowAddrMask::allow_list(RowAddrTreeMap::from_addrs(rows_)));
  }

 private:
  std::vector<uint64_t> rows_;
};

// The flat search of one partition: the k nearest that pass the filter and lower <= d < upper,
// every stored row counted as a comparison. A limit given alone bounds the other side at the
// float range: distances past it pass only without limits.
TEST(StorageTest, FlatSearchRangesFiltersAndK) {
  // Rows 10..15 at squared distances 0, 1, 4, 9, 16 and +inf from the query 0.
  auto storage =
      FlatFloatStorage::try_from_batch(rows_batch("flat", fsl32({0, 1, 2, 3, 4, 1e30f}, 1), 10),
                                       FlatMetadata{1}, DistanceType::kL2)
          .value();
  // Under dot from the query 2: rows 10..13 at +inf, -inf, -1 and the largest float.
  const float top = std::numeric_limits<float>::max();
  // Each distance is 1 - 2x. For x = -top and x = top the product overflows to an infinity, x = 1
  // gives -1, and x = -top / 2 gives 1 + top, which rounds back to top.
  auto extremes =
      FlatFloatStorage::try_from_batch(rows_batch("flat", fsl32({-top, top, 1, -top / 2}, 1), 10),
                                       FlatMetadata{1}, DistanceType::kDot)
          .value();
  auto empty = FlatFloatStorage::try_from_batch(rows_batch("flat", fsl32({}, 1), 10),
                                                FlatMetadata{1}, DistanceType::kL2)
                   .value();
  const auto zero = arrow::Float32Array::from_values(std::vector<float>{0});
  const auto two = arrow::Float32Array::from_values(std::vector<float>{2});
  NoPrefilter all;
  // `none` admits no row, unlike `all`, which is no filter.
  ListedRows some({12, 14}), none({});
  struct Case {
    const char* what;
    std::shared_ptr<const VectorStorage> storage;
    size_t k;
    std::optional<float> lower, upper;
    IndexPrefilter* filter;
    std::map<uint64_t, float> rows;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The limits in numbers: a lower limit of 1 keeps row 11, which lies exactly on it, while an
  // upper limit of 4 leaves out row 12 at exactly 4. With k = 1, the filter {12, 14} and a lower
  // limit of 3, the answer is row 12, although row 10 is the nearest of all: filter and limits
  // have to work before the cut to k. Under a lower limit alone, row 13 of the extremes is out
  // because its distance equals the largest float and the upper side is exclusive.
  const std::vector<Case> cases = {
      {"every row",
       storage,
       10,
       std::nullopt,
       std::nullopt,
       &all,
       {{10, 0}, {11, 1}, {12, 4}, {13, 9}, {14, 16}, {15, inf}}},
      {"the two nearest", storage, 2, std::nullopt, std::nullopt, &all, {{10, 0}, {11, 1}}},
      {"a lower limit alone",
       storage,
       10,
       1.0f,
       std::nullopt,
       &all,
       {{11, 1}, {12, 4}, {13, 9}, {14, 16}}},
      {"an upper limit alone", storage, 10, std::nullopt, 4.0f, &all, {{10, 0}, {11, 1}}},
      {"equal limits", storage, 10, 4.0f, 4.0f, &all, {}},
      {"filtered rows keep their distances", storage, 1, 3.0f, std::nullopt, &some, {{12, 4}}},
      {"a filter that admits nothing", storage, 10, std::nullopt, std::nullopt, &none, {}},
      {"no rows", empty, 10, std::nullopt, std::nullopt, &all, {}},
      {"past the float range without limits",
       extremes,
       10,
       std::nullopt,
       std::nullopt,
       &all,
       {{10, inf}, {11, -inf}, {12, -1}, {13, top}}},
      {"a lower limit alone stops below the largest float",
       extremes,
       10,
       -10.0f,
       std::nullopt,
       &all,
       {{12, -1}}},
      {"an upper limit alone starts at the lowest float",
       extremes,
       10,
       std::nullopt,
       0.0f,
       &all,
       {{12, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t comparisons = 0;
    // The storage decides the query: the extremes are laid out for the query 2, the others for 0.
    // The comparison is between pointers and not contents.
    auto hits = flat_search(*c.storage, c.storage == extremes ? *two : *zero, std::nullopt, c.k,
                            c.lower, c.upper, *c.filter, &comparisons);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    EXPECT_EQ(hits->num_columns(), 2);
    // Collected by row id, so the test fixes which rows come back and with what distance, but not
    // their order.
    std::map<uint64_t, float> rows;
    const auto& ids = hits->column_by_name("_rowid")->as<arrow::UInt64Array>();
    const auto& d = hits->column_by_name("_distance")->as<arrow::Float32Array>();
    for (int64_t i = 0; i < hits->num_rows(); ++i) rows[ids.value(i)] = d.value(i);
    EXPECT_EQ(rows, c.rows);
    // Rows that the filter or the limits turn away count as well: with the filter that admits
    // nothing, the result is empty and the count is still 6.
    EXPECT_EQ(comparisons, c.storage->vector_count());
  }
}

// Bit vectors are always compared by hamming distance, also in an index that records another
// distance type.
TEST(StorageTest, BitVectorsAreComparedByHammingWhateverDistanceTheIndexRecords) {
  // Three rows of two bytes: FF 00, 0F 01 and 00 00. The first equals the query, and the last
  // differs from it in the eight bits of the first byte.
  const std::vector<uint8_t> bytes = {0xFF, 0x00, 0x0F, 0x01, 0x00, 0x00};
  auto vectors = fixed_size_list_from_values<uint8_t>(bytes, 2).value();
  const std::vector<uint8_t> query = {0xFF, 0x00};
  for (DistanceType type : {DistanceType::kHamming, DistanceType::kL2, DistanceType::kCosine,
                            DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(type)));
    // Building must succeed for each of the four types; the recorded one is accepted and then has
    // no effect on the distances below.
    auto storage = FlatBinStorage::try_from_batch(rows_batch("flat", vectors, 10), FlatMetadata{2},
                                                  type);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    auto eval = (*storage)->dist_calculator_for_query(*arrow::UInt8Array::from_values(query),
                                                      std::nullopt);
    ASSERT_TRUE(eval.has_value()) << eval.error().to_string();
    EXPECT_EQ((*eval)->distance_to(0), 0.0f);
    EXPECT_EQ((*eval)->distance_to(1), 5.0f);  // four bits of the first byte, one of the second
    EXPECT_EQ((*eval)->distance_to(2), 8.0f);
    // The bulk call has to ignore the recorded type too. Squared L2 over the bytes would give 255
    // * 255 = 65025 for the last row instead of 8.
    EXPECT_EQ((*eval)->distances_to_all(3), (std::vector<float>{0.0f, 5.0f, 8.0f}));
  }
}

}  // namespace torvo::index
