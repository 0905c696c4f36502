// Partitions of index files of the older single-file layout: the code layouts, a block read back
// (with fragment reuse), remap and export, scoring against the reconstructed vectors, and a
// whole file opened as an IVF index.
#include "torvo/index/vector/legacy/pq_partition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/arrow/test_util.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/object_store.h"

namespace torvo::index::legacy {
namespace {

using linalg::DistanceType;

// A quantizer of `m` sub-vectors of two values each with a random codebook.
LegacyPqQuantizer quantizer(uint32_t m, DistanceType dt = DistanceType::kL2, uint32_t seed = 1) {
  // The generator is seeded from the argument, so calls with the same m and seed give the same
  // codebook. The tests rely on this when they call quantizer(2) again to get a fresh stage.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Each sub-vector has 256 centroids, one for each value of a one-byte code, and a centroid is
  // two floats. For m = 2 that is 256 * 2 * 2 = 1024 floats.
  std::vector<float> book(size_t{256} * m * 2);
  for (float& x : book) x = u(rng);
  LegacyPqStage stage;
  stage.num_bits = 8;
  stage.num_sub_vectors = m;
  stage.dimension = m * 2;
  // The lists only group the flat values: for m = 2 the 1024 floats become 256 lists of four.
  // reconstruct() below reads the quantizer's codebook as 256 pairs for sub-vector 0, then 256
  // pairs for sub-vector 1, and so on.
  stage.codebook = fixed_size_list_from_values<float>(book, static_cast<int32_t>(m * 2)).value();
  return LegacyPqQuantizer::make(stage, dt).value();
}

// Builds a partition's block as it lies in the file: the codes row by row, then all row ids as
// eight bytes each, lowest byte first. Three rows of two codes take 6 + 24 = 30 bytes, and id 10
// is stored as 0x0A followed by seven zero bytes.
std::vector<uint8_t> block(const std::vector<uint8_t>& row_major, const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> out = row_major;
  for (uint64_t id : ids) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  return out;
}

// Puts the given bytes into an in-memory store and opens a range reader on them, so a test can
// read a hand-made file the way it would read a stored one.
struct Stored {
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  std::shared_ptr<io::RangeReader> reader;
  explicit Stored(const std::vector<uint8_t>& bytes) {
    const auto path = io::ObjectPath::parse("t/index.idx").value();
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(store->put(path, bytes).has_value());
    reader = store->open_reader(path).value();
  }
};

// Covers the two helpers on raw code bytes: the transposition between row-major and
// sub-vector-major order, and the strided walk that picks one row's codes out of the latter.
TEST(LegacyPqCodesTest, TransposeAndGatherFollowTheirLayouts) {
  const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6};  // three rows of two codes
  // Code s of row r moves from r * 2 + s to s * 3 + r, so the 4 at position 3 (row 1, code 1)
  // lands at position 4. Transposing again with the two counts swapped restores the rows.
  ASSERT_OK_AND_ASSIGN(auto by_sub, pq_transpose_codes(rows, 3, 2));
  EXPECT_EQ(by_sub, (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));
  ASSERT_OK_AND_ASSIGN(auto back, pq_transpose_codes(by_sub, 2, 3));
  EXPECT_EQ(back, rows);
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // A gather takes the codes at start, start + step and so on while the position is inside the
  // codes. {1, 3} reads positions 1 and 4 of by_sub, which hold 3 and 4: the two codes of row 1. A
  // start at or past the end gives nothing, and a step of 0 gives one code instead of looping
  // forever. A sum that wraps past the largest size_t must end the walk, or the wrapped position
  // would pass for a valid one.
  const struct {
    size_t start, step;
    std::vector<uint8_t> gathered;
  } kGathers[] = {
      {1, 3, {3, 4}},
      {0, 1, by_sub},
      {6, 3, {}},
      {9, 1, {}},
      {2, 0, {5}},
      {kMax, 1, {}},
      {1, kMax, {3}},  // start + step wraps to 0
      {5, kMax, {6}},  // wraps to 4, then again and again
      {0, size_t{1} << 63, {1}},
      {4, kMax - 3, {4}},
  };
  for (const auto& g : kGathers) {
    EXPECT_EQ(gather_strided(by_sub, g.start, g.step), g.gathered) << g.start << " by " << g.step;
  }
  // No codes transpose to no codes whatever the counts say. The zero chunk size is not refused
  // here, nor is 5 x 7 = 35 held against a size of 0.
  for (auto [step, chunk] : {std::pair<size_t, size_t>{0, 0}, {5, 7}}) {
    ASSERT_OK_AND_ASSIGN(auto empty, pq_transpose_codes({}, step, chunk));
    EXPECT_TRUE(empty.empty());
  }
  // With codes present a chunk size of zero is an error with its own message, told apart from a
  // plain size mismatch.
  auto zero = pq_transpose_codes(rows, 6, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "chunk size must be non-zero");
  EXPECT_FALSE(pq_transpose_codes(rows, 4, 2).has_value());  // 4 x 2 is not 6
  // Products past 2^64 - 1 whose low bits equal the size are no match either: the walk would
  // write far past the codes.
  const std::vector<uint8_t> four(4, 1);
  // Each pair multiplies to 4 modulo 2^64, the size of the input: (2^63 + 2) * 2 is 2^64 + 4, and
  // (2^64 - 1) * (2^64 - 4) leaves (-1) * (-4) = 4. A check on the wrapped product would let them
  // through.
  const size_t half = size_t{1} << 63;
  for (auto [step, chunk] : {std::pair<size_t, size_t>{half + 2, 2}, {2, half + 2},
                             {SIZE_MAX, SIZE_MAX - 3}}) {
    auto wrapped = pq_transpose_codes(four, step, chunk);
    ASSERT_FALSE(wrapped.has_value()) << step << " x " << chunk;
    EXPECT_THAT(wrapped.error().message(), ::testing::HasSubstr("cannot transpose 4 code bytes"));
  }
}

// Loads one three-row block under several reuse indexes. The file stores the codes row by row,
// while the loaded partition holds them sub-vector by sub-vector, with the rows that a map removed
// taken out of both the codes and the ids.
TEST(LegacyPqPartitionTest, ABlockLoadsSubVectorMajorWithItsIdsBroughtUpToDate) {
  const auto q = quantizer(2);
  const std::vector<uint8_t> lead(13, 0xEE);  // the block need not start at 0
  std::vector<uint8_t> file = lead;
  const auto b = block({1, 2, 3, 4, 5, 6}, {10, 11, 12});
  file.insert(file.end(), b.begin(), b.end());
  // The file is now 13 + 30 + 5 = 48 bytes long. The last check of this test asks for four rows
  // from byte 13, which needs 13 + 4 * 10 = 53 bytes.
  file.insert(file.end(), 5, 0xEE);
  Stored s(file);

  // One reuse index and the partition expected from it. In a map an id with a value is renamed, an
  // id with nullopt is removed, and an id that is absent stays as it is.
  struct Case {
    std::string name;
    std::vector<std::unordered_map<uint64_t, std::optional<uint64_t>>> maps;
    bool reuse;
    std::vector<uint8_t> codes;
    std::vector<uint64_t> ids;
  };
  // Dropping row 11 takes out its codes 3 and 4, one from each sub-vector's run, so {1, 3, 5, 2,
  // 4, 6} becomes {1, 5, 2, 6}. With two maps the second sees the first one's results, so 10
  // becomes 20 and then 30. Once 10 is removed, a later entry 10 -> 40 must not bring it back.
  const std::vector<Case> cases = {
      {"no reuse index", {}, false, {1, 3, 5, 2, 4, 6}, {10, 11, 12}},
      {"a reuse index with no maps", {}, true, {1, 3, 5, 2, 4, 6}, {10, 11, 12}},
      {"a removed row is dropped", {{{11, std::nullopt}}}, true, {1, 5, 2, 6}, {10, 12}},
      {"maps apply in order", {{{10, 20}}, {{20, 30}}}, true, {1, 3, 5, 2, 4, 6}, {30, 11, 12}},
      {"a removed row is not looked up again",
       {{{10, std::nullopt}}, {{10, 40}}},
       true,
       {3, 5, 4, 6},
       {11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragReuseIndex reuse;
    reuse.row_id_maps = c.maps;
    // The null pointer and the index without maps take different ways in but must give the same
    // partition, which the first two cases pin down.
    ASSERT_OK_AND_ASSIGN(auto part,
                         LegacyPqPartition::load(*s.reader, q, lead.size(), 3,
                                                 c.reuse ? &reuse : nullptr));
    EXPECT_EQ(part.codes(), c.codes);
    EXPECT_EQ(part.row_ids(), c.ids);
  }
  // Zero rows load as an empty partition, not as an error. This is the form an IVF partition
  // without rows takes.
  ASSERT_OK_AND_ASSIGN(auto none, LegacyPqPartition::load(*s.reader, q, 0, 0, nullptr));
  EXPECT_EQ(none.num_rows(), 0u);
  EXPECT_TRUE(none.codes().empty());
  // A block running past the end of the file is an IO error, not a short partition.
  auto past = LegacyPqPartition::load(*s.reader, q, lead.size(), 4, nullptr);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), TorvoErrorKind::kIO);
}

// Checks that codes and row ids stay aligned through a remap and through the export to a record
// batch, and that the fragments are derived from the row ids.
TEST(LegacyPqPartitionTest, RemapExportAndFragmentsFollowTheRows) {
  const auto q = quantizer(2);
  // Codes a0 a1 a2 b0 b1 b2 of rows 10, 11 and 12 (fragment 0), with a row of fragment 5.
  struct Case {
    std::string name;
    RowIdMapping mapping;
    std::vector<uint64_t> ids;
    std::vector<uint8_t> codes;
  };
  // A row that the mapping does not name is kept unchanged. In the second case 11 is dropped and
  // 12 becomes 20, so a1 and b1 disappear from the two runs and a2 and b2 close up behind a0 and
  // b0. Dropping every row leaves an empty partition that can still be exported.
  const std::vector<Case> cases = {
      {"an empty mapping", {}, {10, 11, 12}, {0xA0, 0xA1, 0xA2, 0xB0, 0xB1, 0xB2}},
      {"a drop and a move", {{11, std::nullopt}, {12, 20}}, {10, 20}, {0xA0, 0xA2, 0xB0, 0xB2}},
      {"every row dropped", {{10, std::nullopt}, {11, std::nullopt}, {12, std::nullopt}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remap() changes the partition in place, so each case starts from a newly made one.
    ASSERT_OK_AND_ASSIGN(auto part, LegacyPqPartition::make(
                                        q, {0xA0, 0xA1, 0xA2, 0xB0, 0xB1, 0xB2}, {10, 11, 12}));
    ASSERT_OK(part.remap(c.mapping));
    EXPECT_EQ(part.row_ids(), c.ids);
    EXPECT_EQ(part.codes(), c.codes);
    // Without codes the batch has just the row id column. The schema and row count are checked for
    // the empty partition too.
    ASSERT_OK_AND_ASSIGN(auto ids_only, part.to_batch(false));
    ASSERT_EQ(ids_only.num_columns(), 1);
    EXPECT_EQ(ids_only.schema()->field(0).name(), "_rowid");
    EXPECT_EQ(ids_only.num_rows(), static_cast<int64_t>(c.ids.size()));
    ASSERT_OK_AND_ASSIGN(auto with_codes, part.to_batch(true));
    ASSERT_EQ(with_codes.num_columns(), 2);
    EXPECT_EQ(with_codes.schema()->field(1).name(), "__pq_code");
    const auto& lists = with_codes.column(1)->as<arrow::FixedSizeListArray>();
    EXPECT_EQ(lists.list_size(), 2);
    // The export turns the codes back to row-major order. With two rows left, row 1 is at
    // row_major[2] and row_major[3], and those come from codes[1] and codes[2 + 1], one from each
    // run.
    auto row_major = list_values<uint8_t>(lists);
    for (size_t r = 0; r < c.ids.size(); ++r) {
      EXPECT_EQ(row_major[2 * r], c.codes[r]);
      EXPECT_EQ(row_major[2 * r + 1], c.codes[c.ids.size() + r]);
    }
  }
  // The upper 32 bits of a row id are its fragment. Rows 1 and 9 of fragment 5 and row 7 of
  // fragment 2 therefore give a set of two fragments, not three entries.
  ASSERT_OK_AND_ASSIGN(auto spread,
                       LegacyPqPartition::make(q, {0, 0, 0, 0, 0, 0},
                                               {(5ull << 32) + 1, (2ull << 32) + 7, (5ull << 32) + 9}));
  const RoaringBitmap frags = spread.included_frags();
  EXPECT_EQ(frags.cardinality(), 2u);
  EXPECT_TRUE(frags.contains(2));
  EXPECT_TRUE(frags.contains(5));
  // The text names the number of sub-vectors, the bits and the distance type, so these strings
  // must change together with the format.
  EXPECT_EQ(q.debug_string(), "PQ(m=2, nbits=8, l2)");
  EXPECT_EQ(quantizer(16, DistanceType::kCosine).debug_string(), "PQ(m=16, nbits=8, cosine)");
}

// A prefilter that admits only the given rows.
class OnlyRows final : public IndexPrefilter {
 public:
  explicit OnlyRows(std::vector<uint64_t> rows) : rows_(std::move(rows)) {}
  Result<void> wait_for_ready() override { return {}; }
  // Returning false tells a search that this filter may exclude rows. If it were true, a search
  // could skip the filter and score all rows.
  bool filters_nothing() const override { return false; }
  // The same rows as selected_positions() admits, given as an allow list of row ids. The two must
  // agree, since a caller may use either of them.
  std::shared_ptr<const RowAddrMask> mask() const override {
    RowAddrTreeMap allowed;
    for (uint64_t r : rows_) allowed.insert(r);
    return std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(std::move(allowed)));
  }
  // Returns positions within row_ids, in ascending order, and not the ids themselves. For ids {10,
  // 11, 12, 13} and the admitted rows {11, 13} the result is {1, 3}.
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < row_ids.size(); ++i) {
      if (std::count(rows_.begin(), rows_.end(), row_ids[i])) out.push_back(i);
    }
    return out;
  }

 private:
  std::vector<uint64_t> rows_;
};

// The vector a row's codes select.
std::vector<float> reconstruct(const LegacyPqQuantizer& q, const LegacyPqPartition& p, size_t row) {
  // A row has m codes, and the codes of one sub-vector for all n rows lie together, so code s of a
  // row is n bytes after code s - 1.
  const size_t m = q.pq.num_sub_vectors, sub = q.pq.dimension / m, n = p.num_rows();
  std::vector<float> v;
  for (size_t s = 0; s < m; ++s) {
    const uint8_t c = p.codes()[s * n + row];
    // The codebook is laid out by sub-vector, then centroid, then component. With two values per
    // sub-vector, code 3 of sub-vector 1 starts at 1 * 256 * 2 + 3 * 2 = 518 and takes the floats
    // 518 and 519.
    for (size_t j = 0; j < sub; ++j) v.push_back((*q.codebook)[s * 256 * sub + c * sub + j]);
  }
  return v;
}

// Compares search() with a plain scan over the reconstructed vectors for three distance types,
// then checks the bounds, the prefilter, an empty partition and an unsupported distance type.
TEST(LegacyPqPartitionTest, SearchScoresTheReconstructedVectorsWithinTheBoundsAndTheFilter) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, 255);
  const size_t n = 300;
  for (DistanceType dt : {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}) {
    SCOPED_TRACE(std::string(linalg::to_string(dt)));
    const auto q = quantizer(4, dt, 3);
    std::vector<uint8_t> codes(4 * n);
    for (auto& c : codes) c = static_cast<uint8_t>(code(rng));
    std::vector<uint64_t> ids(n);
    // The ids start at 1000 so that a result holding positions instead of row ids would fail the
    // comparison.
    for (size_t i = 0; i < n; ++i) ids[i] = 1000 + i;
    ASSERT_OK_AND_ASSIGN(auto part, LegacyPqPartition::make(q, codes, ids));
    const std::vector<float> key = {0.3f, -0.2f, 0.9f, 0.1f, -0.5f, 0.4f, 0.0f, 0.7f};
    // Cosine is half the L2 distance (of unit vectors); dot is 1 - q.c.
    std::vector<std::pair<float, uint64_t>> want;
    // The reference distances are summed in double and narrowed at the end, so their own rounding
    // stays far below the tolerance used for the comparison.
    for (size_t r = 0; r < n; ++r) {
      const auto v = reconstruct(q, part, r);
      double d = 0;
      for (size_t j = 0; j < key.size(); ++j) {
        d += dt == DistanceType::kDot ? -double(key[j]) * v[j]
                                      : (double(key[j]) - v[j]) * (double(key[j]) - v[j]);
      }
      // The sum so far is -q.c over the whole key, and the single 1 is added once per row. Adding
      // it once per sub-vector would shift each distance by 3 for the four sub-vectors used here.
      if (dt == DistanceType::kDot) d += 1;
      if (dt == DistanceType::kCosine) d *= 0.5;
      want.emplace_back(static_cast<float>(d), ids[r]);
    }
    // Pairs sort by distance first, so want[i] is the expected hit i. Equal distances would fall
    // back to the smaller row id.
    std::sort(want.begin(), want.end());
    NoPrefilter none;
    uint64_t comparisons = 0;
    // The refine factor widens the result: k = 10 with a factor of 2 gives 20 candidates, not 10.
    // The comparison count is still all 300 rows.
    ASSERT_OK_AND_ASSIGN(auto hits, part.search(key, 10, 2u, std::nullopt, std::nullopt, none,
                                                &comparisons));
    EXPECT_EQ(comparisons, n);
    ASSERT_EQ(hits.num_rows(), 20);
    const auto& d = hits.column(0)->as<arrow::Float32Array>();
    const auto& r = hits.column(1)->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < 20; ++i) {
      EXPECT_EQ(r.value(i), want[static_cast<size_t>(i)].second);
      // The tolerance allows for the search and the reference adding up the same terms in
      // different precision and order.
      EXPECT_NEAR(d.value(i), want[static_cast<size_t>(i)].first, 1e-4);
    }
    // Bounds: lower <= d < upper, nearest first, at most k x refine.
    const float lower = (want[4].first + want[5].first) / 2;
    const float upper = (want[39].first + want[40].first) / 2;
    ASSERT_OK_AND_ASSIGN(auto ranged, part.search(key, 100, std::nullopt, lower, upper, none,
                                                  nullptr));
    ASSERT_EQ(ranged.num_rows(), 35);
    const auto& rd = ranged.column(0)->as<arrow::Float32Array>();
    for (int64_t i = 0; i < ranged.num_rows(); ++i) {
      EXPECT_GE(rd.value(i), lower);
      EXPECT_LT(rd.value(i), upper);
      if (i > 0) {
        EXPECT_LE(rd.value(i - 1), rd.value(i));
      }
    }
  }
  const auto q = quantizer(1);
  // Filtered: only the admitted rows are scored, yet every stored row is counted.
  {
    // One code per row, so the four rows select four different centroids, 1 to 4, of a single
    // codebook.
    ASSERT_OK_AND_ASSIGN(auto part, LegacyPqPartition::make(q, {1, 2, 3, 4}, {10, 11, 12, 13}));
    const std::vector<float> key = {0.0f, 0.0f};
    NoPrefilter everything;
    ASSERT_OK_AND_ASSIGN(auto all, part.search(key, 4, std::nullopt, std::nullopt, std::nullopt,
                                               everything, nullptr));
    // Distances by row id from the search without a filter, kept as the reference for the filtered
    // ones.
    std::map<uint64_t, float> unfiltered;
    for (int64_t i = 0; i < all.num_rows(); ++i) {
      unfiltered[all.column(1)->as<arrow::UInt64Array>().value(i)] =
          all.column(0)->as<arrow::Float32Array>().value(i);
    }
    // An empty allow list admits no row. It must give an empty result and not be taken for the
    // absence of a filter.
    for (const std::vector<uint64_t>& admitted :
         {std::vector<uint64_t>{11, 13}, std::vector<uint64_t>{}}) {
      OnlyRows filter(admitted);
      uint64_t counted = 0;
      ASSERT_OK_AND_ASSIGN(auto hits, part.search(key, 10, std::nullopt, std::nullopt,
                                                  std::nullopt, filter, &counted));
      EXPECT_EQ(counted, 4u);
      ASSERT_EQ(hits.num_rows(), static_cast<int64_t>(admitted.size()));
      for (int64_t i = 0; i < hits.num_rows(); ++i) {
        const uint64_t row = hits.column(1)->as<arrow::UInt64Array>().value(i);
        EXPECT_TRUE(std::count(admitted.begin(), admitted.end(), row));
        // Exact equality is meant here: scoring a chosen row has to give the same float as scoring
        // it within the whole partition. at() throws if the search returned a row that was not
        // stored.
        EXPECT_EQ(hits.column(0)->as<arrow::Float32Array>().value(i), unfiltered.at(row));
      }
    }
  }
  // A search of an empty partition succeeds with no rows, keeps both result columns for callers
  // that join batches, and counts no comparisons.
  ASSERT_OK_AND_ASSIGN(auto empty, LegacyPqPartition::make(q, {}, {}));
  NoPrefilter none;
  uint64_t comparisons = 0;
  const std::vector<float> two = {0.1f, 0.2f};
  ASSERT_OK_AND_ASSIGN(auto nothing, empty.search(two, 10, std::nullopt, std::nullopt,
                                                  std::nullopt, none, &comparisons));
  EXPECT_EQ(nothing.num_rows(), 0);
  EXPECT_EQ(nothing.num_columns(), 2);
  EXPECT_EQ(comparisons, 0u);
  // A partition with the hamming distance can be made, and the refusal comes when it is searched.
  auto hamming = LegacyPqPartition::make(quantizer(1, DistanceType::kHamming), {1}, {7}).value();
  auto refused = hamming.search(two, 1, std::nullopt, std::nullopt, std::nullopt, none,
                                nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "ProductQuantization: distance type hamming not supported");
}

// k times the refine factor is held at the largest count: asking for more rows than 64 bits
// count gives every row, with and without bounds, never the few a wrapped product would allow.
TEST(LegacyPqPartitionTest, AHugeLimitGivesEveryRow) {
  ASSERT_OK_AND_ASSIGN(auto part,
                       LegacyPqPartition::make(quantizer(1), {1, 2, 3}, {10, 11, 12}));
  const std::vector<float> key = {0.0f, 0.0f};
  const size_t big = std::numeric_limits<size_t>::max();
  struct Case {
    size_t k;
    std::optional<uint32_t> refine;
    int64_t rows;
  };
  // The row count is min(k * refine, 3), with the product held at the largest count. 2^32 * 2^31 =
  // 2^63 still fits an unsigned 64-bit count but not a signed one. The last case shows that a
  // small limit still cuts the result to 2 of the 3 rows.
  const Case cases[] = {
      {size_t{1} << 63, 2u, 3},  // the product wraps to 0
      {(size_t{1} << 63) + 1, 2u, 3},  // to 2
      {big, std::nullopt, 3},
      {big, UINT32_MAX, 3},
      {size_t{1} << 32, 1u << 31, 3},
      {2, 1u, 2},
  };
  NoPrefilter none;
  for (const Case& c : cases) {
    for (const bool bounded : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.k << " x " << c.refine.value_or(1)
                                        << (bounded ? " bounded" : ""));
      // An L2 distance is never below 0, so a lower bound of -1 excludes nothing. It makes the
      // search take a bound into account while the expected rows stay the same.
      const std::optional<float> lower = bounded ? std::optional<float>(-1.0f) : std::nullopt;
      ASSERT_OK_AND_ASSIGN(auto hits, part.search(key, c.k, c.refine, lower, std::nullopt, none,
                                                  nullptr));
      EXPECT_EQ(hits.num_rows(), c.rows);
    }
  }
}

TEST(LegacyPqPartitionTest, OnlyEightBitQuantizersOfAWholeCodebookAreAccepted) {
  // Each check starts from the stage of a valid quantizer and spoils one property, so a refusal
  // can only come from that property.
  LegacyPqStage stage = quantizer(2).pq;
  stage.num_bits = 4;
  EXPECT_FALSE(LegacyPqQuantizer::make(stage, DistanceType::kL2).has_value());
  stage = quantizer(2).pq;
  stage.dimension = 5;  // not a multiple of the sub-vectors
  EXPECT_FALSE(LegacyPqQuantizer::make(stage, DistanceType::kL2).has_value());
  stage = quantizer(2).pq;
  // Forty floats are too few: two sub-vectors of two values with 256 centroids each need 1024.
  // Accepting them would let a code index past the end of the codebook.
  stage.codebook = fixed_size_list_from_values<float>(std::vector<float>(40, 0.0f), 4).value();
  EXPECT_FALSE(LegacyPqQuantizer::make(stage, DistanceType::kL2).has_value());
}

// Two partitions around (0, 0, 0, 0) and (5, 5, 5, 5), written as a whole file and opened.
TEST(LegacyIvfIndexTest, AWrittenFileOpensDescribesItselfAndSearchesItsPartitions) {
  // The same quantizer makes the partitions and supplies the codebook in the metadata, so the
  // opened index can be compared with parts[0] directly.
  const auto q = quantizer(2);
  auto centroids =
      fixed_size_list_from_values<float>({0, 0, 0, 0, 5, 5, 5, 5}, 4).value();
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> code(0, 255);
  std::vector<LegacyPqPartition> parts;
  for (size_t p = 0; p < 2; ++p) {
    const size_t n = p == 0 ? 40 : 0;  // an empty partition has no block
    std::vector<uint8_t> codes(2 * n);
    for (auto& c : codes) c = static_cast<uint8_t>(code(rng));
    std::vector<uint64_t> ids(n);
    // The upper 32 bits are 1, so the rows belong to fragment 1 and their ids do not fit in 32
    // bits. Cutting an id short on the way through the file would show.
    for (size_t i = 0; i < n; ++i) ids[i] = (uint64_t{1} << 32) + i;
    parts.push_back(LegacyPqPartition::make(q, codes, ids).value());
  }
  LegacyIvfPqMetadata meta;
  meta.name = "vec_idx";
  meta.column = "vec";
  meta.dataset_version = 4;
  meta.dimension = 4;
  meta.ivf.centroids = centroids;
  meta.ivf.loss = 2.5;
  meta.num_sub_vectors = 2;
  meta.pq_dimension = 4;
  meta.codebook = q.pq.codebook;
  // Writing fills in meta.ivf.offsets and meta.ivf.lengths, which the caller leaves unset.
  ASSERT_OK_AND_ASSIGN(auto bytes, legacy_ivf_pq_file_bytes(meta, parts));
  // A row takes 2 code bytes and 8 id bytes, so partition 0 covers bytes 0 to 399. The empty
  // partition takes no bytes and its offset is just where the next block would start.
  EXPECT_EQ(meta.ivf.offsets, (std::vector<uint64_t>{0, 40 * 10}));
  EXPECT_EQ(meta.ivf.lengths, (std::vector<uint32_t>{40, 0}));
  // The footer: the description's position, version 0.1, the magic; the position holds the
  // description's length and the message follows it to the footer.
  const size_t end = bytes.size();
  uint64_t position = 0;
  // The footer is 16 bytes long and begins with the position as eight bytes, lowest first. The
  // description comes directly after the last block, hence 400.
  for (int i = 0; i < 8; ++i) position |= uint64_t{bytes[end - 16 + i]} << (8 * i);
  EXPECT_EQ(position, 400u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
            (std::vector<uint8_t>{0, 0, 1, 0, 'T', 'O', 'R', 'V'}));
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= uint32_t{bytes[position + i]} << (8 * i);
  // The length counts the message alone, without its own four bytes. If it were off, there would
  // be a gap or an overlap between the message and the footer.
  EXPECT_EQ(position + 4 + len, end - 16);

  Stored s(bytes);
  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  ASSERT_OK_AND_ASSIGN(auto index, IvfIndex::open_legacy(s.reader, "u1", nullptr, cache, 4));
  EXPECT_TRUE(index->is_legacy());
  EXPECT_EQ(index->total_partitions(), 2u);
  EXPECT_EQ(index->num_rows(), 40u);
  EXPECT_EQ(index->partition_size(0), 40u);
  // Asking for the size of a partition that does not exist gives 0, whereas searching one is an
  // error, as checked further down.
  EXPECT_EQ(index->partition_size(9), 0u);
  EXPECT_EQ(index->index_type_name(), "IVF_PQ");
  // Shown as its stages: the IVF over its PQ sub-index.
  EXPECT_THAT(index->debug_string(), ::testing::MatchesRegex(R"(Ivf\(l2\) -> PQ\(m=[0-9]+, nbits=8, l2\))"));
  ASSERT_OK_AND_ASSIGN(auto stats_text, index->statistics());
  auto stats = nlohmann::json::parse(stats_text);
  EXPECT_EQ(stats["index_file_version"], "Legacy");
  EXPECT_EQ(stats["index_type"], "IVF_PQ");
  EXPECT_EQ(stats["num_partitions"], 2);
  EXPECT_EQ(stats["loss"], 2.5);
  EXPECT_EQ(stats["sub_index"]["index_type"], "PQ");
  EXPECT_EQ(stats["sub_index"]["num_sub_vectors"], 2);
  EXPECT_EQ(stats["partitions"][0]["size"], 40);

  // A search of partition 0 is the partition's own search on the residual key.
  VectorQuery query;
  const std::vector<float> key = {0.2f, -0.1f, 0.4f, 0.3f};
  query.key = arrow::Float32Array::from_values(key);
  query.k = 5;
  NoPrefilter none;
  IndexSearchMetrics metrics;
  // Taken before the first search, so the difference afterwards is what loading the partition
  // added to the cache.
  const uint64_t unloaded = cache.total_weight();
  ASSERT_OK_AND_ASSIGN(auto hits, index->search_in_partition(0, query, none, &metrics));
  // The cached partition weighs the codebook it scores with (as read and as floats), its codes
  // and its row ids.
  const uint64_t codebook = static_cast<uint64_t>(q.pq.codebook->memory_size()) + 256 * 4 * 4;
  // This is a lower bound, since an entry may weigh more than its buffers. The 40 rows add 80
  // bytes of codes and 320 bytes of row ids.
  EXPECT_GE(cache.total_weight() - unloaded, codebook + 2 * 40 + 8 * 40);
  // The centroid of partition 0 is all zeros, so the residual key equals the key itself. That is
  // why the partition can be searched directly with the unchanged key and the nearest rows
  // compared.
  ASSERT_OK_AND_ASSIGN(auto direct, parts[0].search(key, 5, std::nullopt, std::nullopt,
                                                    std::nullopt, none, nullptr));
  EXPECT_EQ(hits.column(1)->as<arrow::UInt64Array>().values()[0],
            direct.column(1)->as<arrow::UInt64Array>().values()[0]);
  ASSERT_EQ(hits.num_rows(), 5);
  EXPECT_EQ(metrics.index_comparisons.load(), 40u);
  ASSERT_OK_AND_ASSIGN(auto again, index->search_in_partition(0, query, none, &metrics));
  EXPECT_EQ(metrics.parts_loaded.load(), 1u);  // the second search found the partition cached
  // An empty partition is a valid target and gives an empty result, unlike the id 2, which is past
  // the last partition.
  ASSERT_OK_AND_ASSIGN(auto empty, index->search_in_partition(1, query, none, nullptr));
  EXPECT_EQ(empty.num_rows(), 0);
  auto out_of_range = index->search_in_partition(2, query, none, nullptr);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().message(), "partition id 2 is out of range of 2 partitions");
  // A key of integers is no vector the codebook can score, whatever the measure.
  VectorQuery integers = query;
  // The key has the right length of four, so the element type is the one thing wrong with it.
  integers.key = arrow::Int8Array::from_values(std::vector<int8_t>{1, 2, 3, 4});
  auto refused_key = index->search_in_partition(0, integers, none, nullptr);
  ASSERT_FALSE(refused_key.has_value());
  EXPECT_EQ(refused_key.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(refused_key.error().message(), "unsupported data type: Int8");
  // The second argument asks for the codes as well, which makes two columns: the row ids and the
  // codes.
  ASSERT_OK_AND_ASSIGN(auto exported, index->partition_reader(0, true, nullptr));
  EXPECT_EQ(exported.num_rows(), 40);
  EXPECT_EQ(exported.num_columns(), 2);
  ASSERT_OK(index->prewarm());

  // A block the description places past the file's end is refused when the index opens.
  ASSERT_OK_AND_ASSIGN(auto honest, legacy_ivf_pq_file_bytes(meta, parts));
  // The change has to come after the honest bytes are made, because writing them fills the lengths
  // in. A claim of 500 rows means 500 * 10 = 5000 bytes from offset 0.
  meta.ivf.lengths[0] = 500;  // the description claims more rows than the block holds
  ASSERT_OK_AND_ASSIGN(pb::Index message, legacy_ivf_pq_index_message(meta));
  // Only the 400 bytes of blocks are reused. The description, its length and the footer are then
  // put together by hand in the layout checked above.
  std::vector<uint8_t> forged(honest.begin(), honest.begin() + 400);
  const std::string text = message.SerializeAsString();
  const auto n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) forged.push_back(static_cast<uint8_t>(n >> (8 * i)));
  forged.insert(forged.end(), text.begin(), text.end());
  for (int i = 0; i < 8; ++i) forged.push_back(static_cast<uint8_t>(uint64_t{400} >> (8 * i)));
  // The text contains zero bytes, so its length of 8 is passed along. Without it the string would
  // end at the first zero byte and nothing would be appended.
  for (char b : std::string("\0\0\1\0TORV", 8)) forged.push_back(static_cast<uint8_t>(b));
  Stored f(forged);
  auto refused = IvfIndex::open_legacy(f.reader, "u2", nullptr, cache, 4);
  ASSERT_FALSE(refused.has_value());
  // The kind is an index error, not an IO error: the file is refused for what it says about itself
  // and not for a read that failed.
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex);
}

// Keeps every byte written to it.
class KeptWrites final : public io::PositionedWriter {
 public:
  // Takes all the data given and reports its full size, so a caller never meets a short write.
  io::WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
  io::WriteResultOr<void> flush() override { return {}; }
  io::WriteResultOr<void> close() override { return {}; }
  // The position is the number of bytes kept so far, which stays correct because data is only ever
  // appended.
  Result<std::uint64_t> tell() override { return bytes.size(); }
  Result<io::WriteResult> shutdown() override { return io::WriteResult{}; }
  std::vector<uint8_t> bytes;
};

TEST(LegacyIvfIndexTest, AFileGivenAWriterGetsEachBlockAsItIsAddedAndEndsAsTheWholeFile) {
  const auto q = quantizer(2);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> code(0, 255);
  std::vector<LegacyPqPartition> parts;
  // The empty partition stands between two filled ones, so the third block must start where the
  // first one ended, at byte 400.
  for (size_t n : {40, 0, 25}) {
    std::vector<uint8_t> codes(2 * n);
    for (auto& c : codes) c = static_cast<uint8_t>(code(rng));
    std::vector<uint64_t> ids(n);
    // The ids run 40, 47, 54 and so on in the first partition and 25, 32, 39 in the last. They
    // leave the remainders 5 and 4 when divided by 7, so no id occurs twice.
    for (size_t i = 0; i < n; ++i) ids[i] = 7 * i + n;
    parts.push_back(LegacyPqPartition::make(q, codes, ids).value());
  }
  LegacyIvfPqMetadata meta;
  meta.column = "vec";
  meta.dimension = 4;
  // Twelve values make three centroids of dimension 4, one for each partition, the empty one
  // included.
  meta.ivf.centroids = fixed_size_list_from_values<float>(std::vector<float>(12, 1.0f), 4).value();
  meta.num_sub_vectors = 2;
  meta.pq_dimension = 4;
  meta.codebook = q.pq.codebook;
  // Writing a file changes the metadata it is given, so each way of writing gets its own copy and
  // the offsets can be compared afterwards.
  LegacyIvfPqMetadata whole_meta = meta;
  ASSERT_OK_AND_ASSIGN(auto whole, legacy_ivf_pq_file_bytes(whole_meta, parts));

  // Nothing of a block waits for the end: 10 bytes a row (2 of codes, 8 of row id).
  KeptWrites out;
  LegacyIvfPqFileBuilder streamed(out);
  size_t rows = 0;
  for (const auto& part : parts) {
    ASSERT_OK(streamed.add_partition(part));
    rows += part.num_rows();
    // The size is checked after each partition: 400 bytes, 400 again after the empty one, then
    // 650. A builder that held blocks back would fail at the first step.
    EXPECT_EQ(out.bytes.size(), rows * 10);
  }
  LegacyIvfPqMetadata streamed_meta = meta;
  // finish() returns the bytes that have not gone to a writer. Here the writer has received
  // everything, so the rest is empty and out.bytes includes the description and the footer.
  ASSERT_OK_AND_ASSIGN(auto rest, streamed.finish(streamed_meta));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(out.bytes, whole);
  EXPECT_EQ(streamed_meta.ivf.offsets, whole_meta.ivf.offsets);

  // Through an object store: the same bytes; a failing fill leaves no object.
  auto store = io::ObjectStore::memory();
  const auto path = io::ObjectPath::parse("s/index.idx").value();
  LegacyIvfPqMetadata stored_meta = meta;
  // The callback adds the partitions, and the function completes the file once the callback
  // succeeds. TRY passes a failed add on to the caller.
  ASSERT_OK(write_legacy_ivf_pq_file(*store, path, stored_meta,
                                     [&](LegacyIvfPqFileBuilder& b) -> Result<void> {
                                       for (const auto& part : parts) TRY(b.add_partition(part));
                                       return {};
                                     }));
  ASSERT_OK_AND_ASSIGN(auto read, store->read_one_all(path));
  EXPECT_EQ(std::vector<uint8_t>(read.data(), read.data() + read.size()), whole);
  const auto broken = io::ObjectPath::parse("b/index.idx").value();
  LegacyIvfPqMetadata broken_meta = meta;
  // The callback adds one block and then fails, so output has already been produced when the error
  // arrives. The error must reach the caller with its text, and the path must not hold a partial
  // file.
  auto failed = write_legacy_ivf_pq_file(*store, broken, broken_meta,
                                         [&](LegacyIvfPqFileBuilder& b) -> Result<void> {
                                           TRY(b.add_partition(parts[0]));
                                           return fail(TorvoError::io("disk full"));
                                         });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("disk full"), std::string::npos);
  EXPECT_FALSE(store->size(broken).has_value());
}

}  // namespace
}  // namespace torvo::index::legacy
