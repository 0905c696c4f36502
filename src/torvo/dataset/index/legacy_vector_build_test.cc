// The partition step of the older IVF_PQ layout's build, driven with given centroids and a given
// codebook (nothing trained): which scanned streams it refuses, and which partitions the rows of
// a partition range reach.
#include "torvo/dataset/index/legacy_vector_build.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/arrow/test_util.h"
#include "torvo/index/vector/legacy/pq_file_test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

constexpr uint32_t kParts = 4;
constexpr int32_t kDim = 4;
constexpr uint64_t kRowsPerPart = 5;

// Centroid p sits at (100 p, 0, 0, 0); row id 10 p + i lies next to it.
std::shared_ptr<const arrow::FixedSizeListArray> centroids() {
  std::vector<float> v(kParts * kDim, 0.0f);
  for (uint32_t p = 0; p < kParts; ++p) v[p * kDim] = 100.0f * static_cast<float>(p);
  return index::fixed_size_list_from_values<float>(v, kDim).value();
}

arrow::RecordBatch table_rows() {
  std::vector<float> v;
  std::vector<uint64_t> ids;
  for (uint32_t p = 0; p < kParts; ++p) {
    for (uint64_t i = 0; i < kRowsPerPart; ++i) {
      v.insert(v.end(), {100.0f * static_cast<float>(p) + static_cast<float>(i), 1.0f,
                         -1.0f, 0.5f});
      ids.push_back(10 * p + i);
    }
  }
  auto vectors = index::fixed_size_list_from_values<float>(v, kDim).value();
  auto schema = arrow::Schema::make({arrow::Field("vec", vectors->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  return arrow::RecordBatch::make(schema, {vectors, arrow::UInt64Array::from_values(ids)}).value();
}

LegacyIvfPqBuild build_of(std::shared_ptr<io::ObjectStore> store,
                          std::function<Result<index::BatchReaderPtr>()> scan) {
  LegacyIvfPqBuild build;
  auto& spec = build.spec;
  spec.column = "vec";
  spec.shape.element_type = arrow::DataType::float32();
  spec.shape.dimension = kDim;
  spec.ivf.num_partitions = kParts;
  spec.ivf.centroids = centroids();
  spec.scan = std::move(scan);
  spec.store = std::move(store);
  spec.index_dir = io::ObjectPath::from_lenient("t/_indices/u");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> book(256 * kDim);
  for (float& x : book) x = u(rng);
  build.pq.num_sub_vectors = 2;
  build.pq.codebook = arrow::Float32Array::from_values(book);
  build.name = "v";
  build.column = "vec";
  return build;
}

std::function<Result<index::BatchReaderPtr>()> scan_of(arrow::RecordBatch batch) {
  return [batch]() -> Result<index::BatchReaderPtr> {
    return index::BatchReaderPtr(std::make_unique<arrow::VectorRecordBatchReader>(
        batch.schema(), std::vector<arrow::RecordBatch>{batch}));
  };
}

// A scan without the vector column, or without row ids, cannot be placed: each is refused with
// its own text, the column looked up first, and the failed build leaves no index directory.
TEST(LegacyIvfPqPartitionStepTest, AStreamWithoutTheColumnOrTheRowIdsIsRefused) {
  const arrow::RecordBatch rows = table_rows();
  const auto renamed = [&](std::vector<std::string> names) {
    std::vector<arrow::Field> fields;
    for (int i = 0; i < rows.num_columns(); ++i) {
      fields.emplace_back(names[static_cast<size_t>(i)], rows.column(i)->type(), true);
    }
    return arrow::RecordBatch::make(arrow::Schema::make(fields), rows.columns()).value();
  };
  struct Case {
    std::string what;
    arrow::RecordBatch batch;
    std::string error;
  };
  const std::string no_column = "column vec does not exist in data stream";
  const std::string no_row_id = "ROW ID is not set when building index partitions";
  const std::vector<Case> cases = {
      {"neither", renamed({"other", "row"}), no_column},
      {"row ids only", renamed({"vector", "_rowid"}), no_column},
      {"the column only", renamed({"vec", "row_id"}), no_row_id},
      // A name is matched exactly: another case is another column.
      {"the column in capitals", renamed({"VEC", "_rowid"}), no_column},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = io::ObjectStore::memory();
    const LegacyIvfPqBuild build = build_of(store, scan_of(c.batch));
    auto built = build_legacy_ivf_pq_index(build);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_EQ(built.error().message(), c.error);
    EXPECT_FALSE(*store->exists(build.spec.index_dir.child("index.idx")));
  }
  // Both columns: the same build writes the file.
  auto store = io::ObjectStore::memory();
  ASSERT_OK(build_legacy_ivf_pq_index(build_of(store, scan_of(rows))));
}

// Only rows placed in a partition of the range reach index.idx: the others' partitions are
// written empty, and every row of a kept partition is there under its own id.
TEST(LegacyIvfPqPartitionStepTest, RowsOfPartitionsOutsideTheRangeDoNotReachTheFile) {
  struct Case {
    std::optional<std::pair<uint32_t, uint32_t>> range;
    std::vector<uint32_t> kept;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {0, 1, 2, 3}},
      {std::pair{0u, kParts}, {0, 1, 2, 3}},
      {std::pair{1u, 3u}, {1, 2}},
      {std::pair{3u, UINT32_MAX}, {3}},
      {std::pair{2u, 2u}, {}},
      {std::pair{3u, 1u}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? std::to_string(c.range->first) + ".." + std::to_string(c.range->second)
                         : std::string("no range"));
    auto store = io::ObjectStore::memory();
    LegacyIvfPqBuild build = build_of(store, scan_of(table_rows()));
    build.partition_range = c.range;
    ASSERT_OK_AND_ASSIGN(auto built, build_legacy_ivf_pq_index(build));
    EXPECT_EQ(built.rows, c.kept.size() * kRowsPerPart);
    ASSERT_OK_AND_ASSIGN(auto bytes, store->read_one_all(build.spec.index_dir.child("index.idx")));
    index::legacy::LegacyIvfPqMetadata meta;
    meta.ivf = built.ivf;
    const auto blocks = index::legacy::testing::partition_blocks(bytes.span(), meta, 2);
    ASSERT_EQ(blocks.size(), kParts);
    for (uint32_t p = 0; p < kParts; ++p) {
      std::vector<uint64_t> want;
      if (std::find(c.kept.begin(), c.kept.end(), p) != c.kept.end()) {
        for (uint64_t i = 0; i < kRowsPerPart; ++i) want.push_back(10 * p + i);
      }
      std::vector<uint64_t> got = blocks[p].ids;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "partition " << p;
    }
  }
}

}  // namespace
}  // namespace torvo
