// IVF vector index builds through index creation: the files a build leaves, read back with the
// data-file reader, checked against the table's rows by brute force.
#include "torvo/dataset/index/vector_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/throwing_progress_test_util.h"
#include "torvo/dataset/index/vector_maintenance.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo {
namespace {

namespace layout = index::ivf_layout;
using arrow::DataType;
using linalg::DistanceType;
using testing::TestTable;

// Vector width of most tests here; a few declare their own. 16 splits into four sub-vectors of 4
// values for PQ and is a multiple of 8, which the RaBitQ quantizer demands. Literal counts further
// down (48, 32 and 64 centroid values, "dimension 16" in refusal messages) rest on it, so a new
// width must be carried through those as well.
constexpr int32_t kDim = 16;

// A row's vector: absent for a null vector.
struct VecRow {
  // Doubles as the key by which a generated row is matched with its row id after a scan, so ids
  // must stay unique within a table.
  int64_t id = 0;
  std::optional<std::vector<float>> v;
};

// One NaN or infinite value is enough to disqualify a vector. The check runs before norm() in
// usable(), so the length is taken of finite values alone.
bool finite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}
double norm(const std::vector<float>& v) {
  // The sum is kept in double, so that squaring and adding 16 floats loses next to nothing to
  // rounding before the root is taken.
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}
// The tests' own model of which rows an index must hold; expected sets and counts are derived from
// it. A zero vector passes for L2 and dot but not for cosine, since it has no direction and cannot
// be scaled to unit length.
bool usable(const VecRow& r, DistanceType dt) {
  if (!r.v || !finite(*r.v)) return false;
  return dt != DistanceType::kCosine || norm(*r.v) > 0;
}

// Four clusters, with null, NaN, infinite and zero vectors sprinkled in.
std::vector<VecRow> make_rows(int64_t first, int64_t n, uint32_t seed) {
  // A fixed seed gives the same rows on each run, and a different seed per call gives other noise
  // around the same four cluster centres.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<VecRow> rows;
  for (int64_t i = first; i < first + n; ++i) {
    VecRow r{i, std::vector<float>(kDim)};
    // Row i lifts the positions j with j % 4 == i % 4 to about 4. Row 6 has cluster 2, so
    // positions 2, 6, 10 and 14 are raised. Two centres differ in 8 positions by 4, a squared
    // distance of 128, against noise adding about 1.4 per row, so clusters are far apart.
    const int c = static_cast<int>(i % 4);
    for (int j = 0; j < kDim; ++j) (*r.v)[j] = (j % 4 == c ? 4.0f : 0.0f) + noise(rng);
    // The first matching rule wins, so a row is spoiled in one way at most. For ids 0 to 1199 this
    // gives 13 nulls (5, 102, ...), 12 NaN rows (7, 108, ...), 12 infinite rows (9, 112, ...) and
    // 14 zero rows (3, 92, ...), with no overlaps. The noise is drawn before this step, so
    // spoiling one row does not shift the values of the rows after it.
    if (i % 97 == 5) r.v.reset();
    else if (i % 101 == 7) (*r.v)[3] = NAN;
    else if (i % 103 == 9) (*r.v)[5] = INFINITY;
    else if (i % 89 == 3) std::fill(r.v->begin(), r.v->end(), 0.0f);
    rows.push_back(std::move(r));
  }
  return rows;
}

arrow::RecordBatch to_batch(const std::vector<VecRow>& rows, const DataType& element) {
  // Builds three parallel columns from the rows: ids, the flattened vector values and the validity
  // of each list slot. The values are collected as floats first and converted to the element type
  // afterwards, so one generator serves all element types.
  std::vector<int64_t> ids;
  std::vector<float> values;
  std::vector<bool> valid;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    valid.push_back(r.v.has_value());
    // A null row still adds kDim zeros. A fixed-size list finds row r's values at r * kDim, so
    // leaving them out would shift the vectors of the rows that follow.
    for (int j = 0; j < kDim; ++j) values.push_back(r.v ? (*r.v)[j] : 0.0f);
  }
  arrow::ArrayRef child;
  if (element.id() == arrow::TypeId::kFloat64) {
    child = index::make_values(std::vector<double>(values.begin(), values.end()));
  } else if (element.id() == arrow::TypeId::kFloat16) {
    // Half floats hold NaN and infinity as well, so the spoiled rows stay spoiled after the
    // conversion.
    std::vector<linalg::f16> h;
    for (float x : values) h.push_back(linalg::f16::from_float(x));
    child = index::make_values(h);
  } else if (element.id() == arrow::TypeId::kUInt8 || element.id() == arrow::TypeId::kInt8) {
    std::vector<uint8_t> b;
    // Bytes cannot hold NaN or infinity and casting those to an integer is undefined, so they
    // become 0. A value near 4 becomes about 80, which stays under 128 and so reads the same as a
    // signed or an unsigned byte.
    for (float x : values) b.push_back(std::isfinite(x) ? static_cast<uint8_t>(std::abs(x) * 20) : 0);
    child = index::make_values(b);
    if (element.id() == arrow::TypeId::kInt8) {
      // The signed column is laid directly over the unsigned bytes, with no conversion of values.
      child = arrow::Int8Array::make(DataType::int8(), arrow::Buffer::from_vector(b),
                                     static_cast<int64_t>(b.size()));
    }
  } else {
    child = index::make_values(values);
  }
  // The validity bits belong to the list and not to its values: a null vector is a null slot above
  // kDim zero values.
  auto vec = arrow::FixedSizeListArray::make(arrow::Field("item", element, true), kDim, child,
                                             arrow::NullBuffer::from_bools(valid))
                 .value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
}

// A table together with the rows it was made from. The rows vector still lists deleted and
// unusable rows, so a test that needs the live set must go through row_ids() or
// usable_live_rows(). The dataset is a snapshot, which tests replace after a commit they want to
// see.
struct Table {
  TestTable table = testing::memory_table("vec");
  std::vector<VecRow> rows;
  std::shared_ptr<Dataset> dataset;

  static Table make(const DataType& element = DataType::float32(), int64_t n = 1200) {
    Table t;
    t.rows = make_rows(0, n, 7);
    // The rows go in as two appends with at most 400 rows a fragment. The default 1,200 rows thus
    // become fragments of 400, 200, 400 and 200, so builds have to read across several fragments,
    // and row ids are not simply the ids of the rows.
    const auto half = t.rows.begin() + n / 2;
    std::vector<VecRow> a(t.rows.begin(), half), b(half, t.rows.end());
    EXPECT_TRUE(t.table.append({to_batch(a, element)}, 400).has_value());
    EXPECT_TRUE(t.table.append({to_batch(b, element)}, 400).has_value());
    // The deletion names offsets in fragment 0, which starts with id 0, so offsets 1, 2 and 40 are
    // also the ids that vanish. All three hold usable vectors, so an index that ignored deletions
    // would show too many rows.
    EXPECT_TRUE(t.table.delete_rows(0, {1, 2, 40}).has_value());
    // Opened after the appends and the deletion, so that the snapshot includes all of them.
    t.dataset = *t.table.open();
    return t;
  }

  // The live rows with a vector an L2 index takes.
  size_t usable_live_rows() const {
    // Liveness comes from a scan of the current dataset, so a test that has committed more writes
    // must set the dataset first. For the default table the result is 1,160: 1,200 rows less 37
    // null or non-finite ones and 3 deleted ones.
    const auto ids = row_ids();
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const VecRow& r) {
      return usable(r, DistanceType::kL2) && ids.contains(r.id);
    }));
  }

  // Row id of every live row, by id.
  std::map<int64_t, uint64_t> row_ids() const {
    // The scan leaves deleted rows out, so an id missing from the map means a deleted row. Tests
    // use that both to build expectations and to check that a deletion took effect.
    scan::ScanRequest req;
    req.columns = {"id"};
    req.with_row_id = true;
    auto batch = scan::scan_all(dataset, req).value();
    const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
    const auto& rids = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
    std::map<int64_t, uint64_t> out;
    for (int64_t i = 0; i < batch.num_rows(); ++i) out[ids.value(i)] = rids.value(i);
    return out;
  }
};

// One index file read whole into memory. The reader is kept beside the rows because the IVF model
// and the PQ codebook sit in global buffers outside the rows and are fetched from it later.
struct ReadFile {
  arrow::SchemaRef schema;
  arrow::RecordBatch rows;
  std::shared_ptr<index::IndexFileReader> reader;
  std::string meta(std::string_view key) const {
    auto m = schema->metadata();
    auto it = m.find(std::string(key));
    // A missing key yields a visible marker and not an empty text, so a failed comparison tells an
    // absent key from an empty one.
    return it == m.end() ? std::string("<missing>") : it->second;
  }
  index::IvfModel ivf() const {
    // The schema metadata holds the position of a global buffer, written as decimal text, and not
    // the model itself. The model is read in three steps: position, buffer, protobuf record. The
    // key must be present, since the marker for a missing one is no number and std::stoul throws
    // on it.
    const uint32_t pos = static_cast<uint32_t>(std::stoul(meta(layout::kIvfKey)));
    auto buf = reader->read_global_buffer(pos).value();
    index::pb::Ivf record;
    EXPECT_TRUE(record.ParseFromArray(buf->data(), static_cast<int>(buf->size())));
    return index::IvfModel::from_pb(record).value();
  }
};

ReadFile read_file(const Dataset& ds, const table::IndexMetadata& entry, std::string_view name) {
  // The store is resolved from the committed entry, so the files are found the way the entry
  // describes them and not by a path put together here.
  auto store = dsindex::index_store_for_index(ds, entry).value();
  ReadFile f;
  f.reader = store->open_index_file(std::string(name)).value();
  f.schema = f.reader->schema();
  f.rows = f.reader->read_range(0, f.reader->num_rows()).value();
  return f;
}

// The builder takes its parameters as a shared pointer. Callers may still change fields of the
// result before building, as the tests of the older layout do with the file version.
std::shared_ptr<VectorIndexParameters> params(std::vector<index::BuildStage> stages,
                                              DistanceType dt = DistanceType::kL2) {
  auto p = std::make_shared<VectorIndexParameters>();
  p->stages = std::move(stages);
  p->distance_type = dt;
  return p;
}

// The iteration count is capped at 20, which is plenty for four distant clusters and keeps the
// many small builds quick.
index::IvfBuildParams ivf(uint64_t nlist) {
  index::IvfBuildParams p;
  p.num_partitions = nlist;
  p.max_iters = 20;
  return p;
}

// Copies the vector out, so the result may outlive the array. Row r covers values r * 16 to r * 16
// + 15; row 3, for example, covers 48 to 63.
std::vector<float> row_vector(const arrow::FixedSizeListArray& list, int64_t r) {
  auto v = index::list_values<float>(list).subspan(static_cast<size_t>(r) * kDim, kDim);
  return {v.begin(), v.end()};
}

// Divides by the length without a check, so a zero vector must be kept out. Callers pass vectors
// that usable() has accepted for cosine.
std::vector<float> unit(std::vector<float> v) {
  const double n = norm(v);
  for (auto& x : v) x = static_cast<float>(x / n);
  return v;
}

// The squared distance, with no root taken: it is used to compare distances, and the root would
// not change their order. The second vector must have at least as many values as the first.
double l2(const std::vector<float>& a, std::span<const float> b) {
  double s = 0;
  for (size_t j = 0; j < a.size(); ++j) s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
  return s;
}

// Graphs and codebooks small enough for a table of a few hundred rows.
index::HnswBuildParams small_hnsw() {
  // With m at 8 the graph checks below expect at most 16 neighbours on level 0 and 8 on the levels
  // above.
  index::HnswBuildParams hnsw;
  hnsw.m = 8;
  hnsw.ef_construction = 40;
  return hnsw;
}

// Four sub-vectors cut a 16-value vector into pieces of 4 values, giving four codes a row.
index::PQBuildParams small_pq() {
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 10;
  return pq;
}

// One row of the layout table: what is asked for, and what the files must then say of themselves.
// The code column is the name of the second column of the auxiliary file and also decides which of
// the checks on stored values run.
struct KindCase {
  std::string name;
  std::vector<index::BuildStage> stages;
  DistanceType dt;
  std::string type_name;
  std::string code_column;
  int32_t index_version;
};

TEST(VectorIndexBuildTest, EveryKindWritesTheLayoutWithEveryUsableRowOnce) {
  // 1,160 of the 1,200 rows can be indexed for L2 and dot. For cosine the 14 zero vectors drop out
  // as well, which leaves 1,146.
  auto t = Table::make();
  // Read once before the loop. Committing an index adds a version but moves no rows, so the same
  // ids hold for all the builds that follow.
  const auto row_ids = t.row_ids();
  const index::HnswBuildParams hnsw = small_hnsw();
  index::PQBuildParams pq = small_pq();
  pq.sample_rate = 8;
  index::SQBuildParams sq;
  const std::vector<KindCase> cases = {
      {"flat", {ivf(4)}, DistanceType::kL2, "IVF_FLAT", "flat", 1},
      {"flat_cos", {ivf(4)}, DistanceType::kCosine, "IVF_FLAT", "flat", 1},
      {"flat_dot", {ivf(3)}, DistanceType::kDot, "IVF_FLAT", "flat", 1},
      {"pq", {ivf(4), pq}, DistanceType::kL2, "IVF_PQ", "__pq_code", 1},
      {"sq", {ivf(4), sq}, DistanceType::kL2, "IVF_SQ", "__sq_code", 1},
      {"rq", {ivf(4), index::RQBuildParams{}}, DistanceType::kL2, "IVF_RQ", "_rabit_codes", 2},
      {"hnsw_flat", {ivf(2), hnsw}, DistanceType::kL2, "IVF_HNSW_FLAT", "flat", 1},
      {"hnsw_pq", {ivf(2), hnsw, pq}, DistanceType::kCosine, "IVF_HNSW_PQ", "__pq_code", 1},
      {"hnsw_sq", {ivf(2), hnsw, sq}, DistanceType::kL2, "IVF_HNSW_SQ", "__sq_code", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params(c.stages, c.dt));
    builder.name = c.name;
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    // The next case builds on the version this one committed, so the indexes pile up on the same
    // column under different names. A build must therefore work beside existing indexes of other
    // kinds.
    t.dataset = builder.dataset;
    EXPECT_EQ(entry->index_version, c.index_version);
    ASSERT_TRUE(entry->index_details);
    // The kind of index is not told by the entry: its details carry the type and no content. A
    // reader learns the kind from the metadata of the index file, which is checked below.
    EXPECT_EQ(entry->index_details->type_url(), "/torvo.table.VectorIndexDetails");
    EXPECT_TRUE(entry->index_details->value().empty());
    EXPECT_EQ(*entry->fragment_bitmap, t.dataset->fragment_bitmap());
    std::vector<std::string> names;
    for (const auto& f : *entry->files) names.push_back(f.path);
    // Both files must be recorded in the entry, in this order, since the comparison is between
    // lists and not sets.
    EXPECT_EQ(names, (std::vector<std::string>{"auxiliary.idx", "index.idx"}));

    auto aux = read_file(*t.dataset, *entry, layout::kAuxiliaryFile);
    auto idx = read_file(*t.dataset, *entry, layout::kIndexFile);
    EXPECT_EQ(aux.meta(layout::kDistanceTypeKey), linalg::to_string(c.dt));
    EXPECT_EQ(aux.meta(layout::kIvfKey), "1");
    EXPECT_EQ(idx.meta(layout::kIvfKey), "1");
    // Compared as text, so the order of the keys and the absence of spaces count, not just the
    // parsed content.
    EXPECT_EQ(idx.meta(layout::kIndexMetadataKey),
              "{\"type\":\"" + c.type_name + "\",\"distance_type\":\"" +
                  std::string(linalg::to_string(c.dt)) + "\"}");
    EXPECT_EQ(aux.schema->field(0).name(), "_rowid");
    EXPECT_EQ(aux.schema->field(1).name(), c.code_column);
    // The storage metadata is JSON within JSON: an array holding one string, which is itself the
    // description of the quantizer. It has to be unwrapped here before the SQ and PQ checks can
    // parse it.
    auto storage_meta = nlohmann::json::parse(aux.meta(layout::kStorageMetadataKey));
    ASSERT_TRUE(storage_meta.is_array());
    ASSERT_EQ(storage_meta.size(), 1u);
    const std::string qmeta = storage_meta[0].get<std::string>();

    const auto storage_ivf = aux.ivf();
    const auto index_ivf = idx.ivf();
    ASSERT_TRUE(index_ivf.centroids);
    const auto nlist = static_cast<size_t>(index_ivf.centroids->length());
    EXPECT_EQ(nlist, *std::get<index::IvfBuildParams>(c.stages[0]).num_partitions);
    // The centroids are stored once, in the index file. The auxiliary file keeps just the offsets
    // and lengths that cut its rows into partitions, so a reader needs both files to place a
    // query.
    EXPECT_FALSE(storage_ivf.centroids);
    ASSERT_EQ(storage_ivf.lengths.size(), nlist);
    ASSERT_EQ(index_ivf.lengths.size(), nlist);
    uint64_t total = 0;
    for (size_t p = 0; p < nlist; ++p) {
      // Partitions lie back to back: each starts where the one before it ended. Lengths of 300,
      // 280 and 290 would give offsets 0, 300 and 580, and a gap or an overlap fails here. The sum
      // must then account for all rows of the file.
      EXPECT_EQ(storage_ivf.offsets[p], total);
      total += storage_ivf.lengths[p];
    }
    ASSERT_EQ(total, static_cast<uint64_t>(aux.rows.num_rows()));

    // Every usable live vector once, in the partition of its nearest centroid (ties aside),
    // row ids ascending within each partition.
    std::map<uint64_t, const VecRow*> expected;
    for (const auto& r : t.rows) {
      auto it = row_ids.find(r.id);
      // Holds pointers into the table's rows, so those must not be added to or moved while the map
      // is in use.
      if (it != row_ids.end() && usable(r, c.dt)) expected[it->second] = &r;
    }
    const auto& rids = aux.rows.column(0)->as<arrow::UInt64Array>();
    std::set<uint64_t> seen;
    const auto centroids = index::list_values<float>(*index_ivf.centroids);
    for (size_t p = 0; p < nlist; ++p) {
      for (uint64_t i = storage_ivf.offsets[p]; i < storage_ivf.offsets[p] + storage_ivf.lengths[p]; ++i) {
        const uint64_t rid = rids.value(static_cast<int64_t>(i));
        if (i > storage_ivf.offsets[p]) {
          // The strict comparison also rules out the same id twice in a row within a partition;
          // the set below catches an id that turns up in two partitions.
          EXPECT_LT(rids.value(static_cast<int64_t>(i) - 1), rid);
        }
        EXPECT_TRUE(seen.insert(rid).second) << "row id " << rid << " twice";
        auto it = expected.find(rid);
        ASSERT_NE(it, expected.end()) << "row id " << rid << " should not be indexed";
        // A cosine index works on vectors scaled to unit length, so the expectation is scaled the
        // same way before any distance or stored value is compared.
        std::vector<float> v = c.dt == DistanceType::kCosine ? unit(*it->second->v) : *it->second->v;
        // Under dot product the best partition is the one with the largest product, which need not
        // be the nearest by L2, so this check would be wrong for that case.
        if (c.dt != DistanceType::kDot) {
          const double mine = l2(v, centroids.subspan(p * kDim, kDim));
          for (size_t q = 0; q < nlist; ++q) {
            // The small allowance covers rounding and ties between centroids. It is tiny beside
            // the squared distances between clusters, so a row in a wrong cluster still fails.
            EXPECT_LE(mine, l2(v, centroids.subspan(q * kDim, kDim)) + 1e-3)
                << "row " << it->second->id << " in partition " << p << " is nearer " << q;
          }
        }
        if (c.code_column == "flat") {
          const auto stored = row_vector(aux.rows.column(1)->as<arrow::FixedSizeListArray>(),
                                         static_cast<int64_t>(i));
          for (int j = 0; j < kDim; ++j) EXPECT_NEAR(stored[j], v[j], 1e-5);
        }
        if (c.code_column == "__sq_code") {
          // The codes are computed anew from the original vector with the parameters stored in the
          // file and must match exactly. This ties the metadata to the codes: were either written
          // from a different training run, searches would decode wrong values.
          auto sqm = index::parse_sq_metadata(qmeta).value();
          const auto& codes = aux.rows.column(1)->as<arrow::FixedSizeListArray>();
          auto got = index::list_values<uint8_t>(codes).subspan(i * kDim, kDim);
          auto want = index::scale_to_u8<float>(v, sqm.lo, sqm.hi);
          EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
        }
      }
    }
    // Each id seen was found in the expected map and was new to the set, so equal sizes mean that
    // the two sets are the same and no usable row is missing.
    EXPECT_EQ(seen.size(), expected.size());

    // The codes of PQ are the residuals' codes, stored column-major per partition.
    if (c.code_column == "__pq_code") {
      auto pqm = index::parse_pq_metadata(qmeta).value();
      EXPECT_TRUE(pqm.transposed);
      // The metadata names a position, and the codebook's bytes live in a global buffer of the
      // same file. They have to be put in place before the codebook can be resolved.
      auto book_buf = aux.reader->read_global_buffer(static_cast<uint32_t>(pqm.codebook_position)).value();
      pqm.codebook_tensor.assign(book_buf->data(), book_buf->data() + book_buf->size());
      auto book = pqm.resolve_codebook().value();
      // L2 serves the cosine case too, because its vectors are scaled to unit length before they
      // are encoded.
      auto quantizer = index::ProductQuantizer::make(4, 8, kDim, book, DistanceType::kL2).value();
      const auto& codes = aux.rows.column(1)->as<arrow::FixedSizeListArray>();
      auto all = index::list_values<uint8_t>(codes);
      size_t agree = 0, total_codes = 0;
      for (size_t p = 0; p < nlist; ++p) {
        const uint64_t off = storage_ivf.offsets[p], len = storage_ivf.lengths[p];
        for (uint64_t i = 0; i < len; ++i) {
          const auto* r = expected[rids.value(static_cast<int64_t>(off + i))];
          std::vector<float> v = c.dt == DistanceType::kCosine ? unit(*r->v) : *r->v;
          // PQ encodes the difference between a vector and the centroid of its partition. Encoding
          // the vector itself would give codes that match none of the stored ones in general.
          for (int j = 0; j < kDim; ++j) v[j] -= centroids[p * kDim + j];
          auto one = index::fixed_size_list_from_values<float>(v, kDim).value();
          auto code = quantizer.encode(*one).value();
          auto want = index::list_values<uint8_t>(*code);
          for (size_t s = 0; s < 4; ++s) {
            ++total_codes;
            // Within a partition the first codes of all rows come first, then all the second ones.
            // For offset 300 and length 280, code 2 of row 5 is at 300 * 4 + 2 * 280 + 5 = 1765,
            // where a row-by-row layout would have it at 305 * 4 + 2 = 1222.
            agree += all[off * 4 + s * len + i] == want[s];
          }
        }
      }
      // A few codes may differ where two codebook entries are almost equally near and rounding
      // decides. With 1,160 rows there are 4,640 codes, of which 4,635 must agree. A wrong layout
      // or centroid would miss by far more.
      EXPECT_GE(agree, total_codes * 999 / 1000);
    }

    // Sub-index: flat files hold no rows; every HNSW partition loads back as a graph over its
    // partition's rows, its degrees within the bounds.
    const auto subkey = c.type_name.starts_with("IVF_HNSW") ? layout::kHnswKey : layout::kFlatKey;
    auto descriptions = nlohmann::json::parse(idx.meta(subkey));
    ASSERT_EQ(descriptions.size(), nlist);
    if (subkey == layout::kFlatKey) {
      EXPECT_EQ(idx.rows.num_rows(), 0);
      EXPECT_EQ(idx.schema->field(0).name(), "__flat_marker");
    } else {
      for (size_t p = 0; p < nlist; ++p) {
        if (index_ivf.lengths[p] == 0) continue;
        auto slice = idx.rows.slice(static_cast<int64_t>(index_ivf.offsets[p]), index_ivf.lengths[p]);
        // A graph is loaded from a batch whose schema metadata carries that graph's own
        // description. The file holds the descriptions of all partitions in one list, so the slice
        // is given the single one that belongs to it.
        arrow::Metadata m{{std::string(layout::kHnswKey), descriptions[p].get<std::string>()}};
        auto with_meta = slice.with_schema(
            std::make_shared<const arrow::Schema>(slice.schema()->with_metadata(m))).value();
        auto graph = index::HNSW::load(with_meta);
        ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
        // The index file and the auxiliary file have separate offsets. Equal counts tie them
        // together: the graph must have one node for each row stored in the partition.
        EXPECT_EQ(graph->node_count(), storage_ivf.lengths[p]);
        for (uint32_t n = 0; n < graph->node_count(); ++n) {
          const auto& node = graph->node(n);
          for (size_t level = 0; level < node.ranked.size(); ++level) {
            EXPECT_LE(node.ranked[level].size(), level == 0 ? 2 * hnsw.m : hnsw.m);
            // A lone node has nothing to link to. In a larger graph a node with no neighbour on
            // level 0 would be a dead end for a search.
            if (graph->node_count() > 1 && level == 0) {
              EXPECT_GE(node.ranked[level].size(), 1u);
            }
          }
        }
      }
    }
  }
}

// No directory is left under the table's _indices.
bool no_index_dirs(const Dataset& ds) {
  // A listing that fails counts as no directories, so a table whose index directory was not
  // created passes as well. The directory as a whole is looked at, so callers use this on tables
  // with no committed index.
  auto names = ds.store()->list_dir(ds.base().child(layout::kIndicesDir));
  return !names || names->empty();
}

// The training's iteration counts at their edges: a count past 32 bits trains until the loss
// settles, never cut to its low bits (2^32 and 2^63 trained no iteration and the build failed
// for a partition without a centroid).
TEST(VectorIndexBuildTest, IterationCountsAtTheirEdgesBuild) {
  auto t = Table::make();
  // The counts sit around the 32-bit limit: 1 is the smallest, the low 32 bits of 2^32 and 2^63
  // are 0, those of 2^32 + 1 are 1, and the last one is all ones.
  for (uint64_t iterations : {uint64_t{1}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1,
                              uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(iterations);
    index::IvfBuildParams flat = ivf(2);
    flat.max_iters = iterations;
    // The same count goes to both trainings, the one of the partitions and the one of the
    // codebook, since each has its own loop.
    index::PQBuildParams pq = small_pq();
    pq.max_iters = iterations;
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({flat, pq}));
    builder.name = "edges";
    // All rounds share one name, so each build after the first has to replace the index of the
    // round before.
    builder.replace = true;
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    t.dataset = builder.dataset;
    const auto idx = read_file(*t.dataset, *entry, layout::kIndexFile).ivf();
    ASSERT_TRUE(idx.centroids);
    // The build has to come back with a model of both partitions, which a training of no
    // iterations could not give.
    EXPECT_EQ(idx.centroids->length(), 2);
  }
}

TEST(VectorIndexBuildTest, BadRequestsAreRefusedWithNothingCommittedOrLeftBehind) {
  auto t = Table::make(DataType::float32(), 300);
  auto u8 = Table::make(DataType::uint8(), 300);
  auto i8 = Table::make(DataType::int8(), 300);
  auto empty = Table::make(DataType::float32(), 0);
  // Every vector null, NaN or infinite.
  Table unusable;
  {
    std::vector<VecRow> rows = make_rows(0, 50, 3);
    for (auto& r : rows) {
      // Ids divisible by 3 become null, the next ones get a NaN and the rest a negative infinity.
      // Row 5 is already null from make_rows, so the vector is tested before it is written to.
      if (r.id % 3 == 0) r.v.reset();
      else if (r.v) (*r.v)[0] = r.id % 3 == 1 ? NAN : -INFINITY;
    }
    unusable.rows = rows;
    EXPECT_TRUE(unusable.table.append({to_batch(rows, DataType::float32())}).has_value());
    unusable.dataset = *unusable.table.open();
  }
  index::PQBuildParams pq;
  // 16 values cannot be cut into 5 equal pieces.
  pq.num_sub_vectors = 5;
  index::PQBuildParams pq_bits;
  pq_bits.num_sub_vectors = 4;
  pq_bits.num_bits = 6;
  index::HnswBuildParams zero_m;
  zero_m.m = 0;
  index::HnswBuildParams zero_ef;
  zero_ef.ef_construction = 0;
  index::HnswBuildParams top_m;
  // Twice this value is 2^64, which wraps to 0 in 64 bits, so the limit has to be tested before
  // the doubling.
  top_m.m = uint64_t{1} << 63;
  // A width past any shift: the training sample's size is asked for before the width is checked.
  index::PQBuildParams pq_wide;
  pq_wide.num_sub_vectors = 4;
  pq_wide.num_bits = (uint64_t{1} << 32) + 1;
  // A model of 4 partitions of 16 values needs 64 values. The first two arrays hold 48 and 32 and
  // fail by their count. The third holds 8 times 8, which is 64, so the count fits and the shape
  // itself has to be compared.
  auto centroids_3x16 = index::fixed_size_list_from_values<float>(std::vector<float>(48, 1.0f), 16).value();
  auto centroids_4x8 = index::fixed_size_list_from_values<float>(std::vector<float>(32, 1.0f), 8).value();
  auto centroids_8x8 = index::fixed_size_list_from_values<float>(std::vector<float>(64, 1.0f), 8).value();
  auto with_centroids = [](index::FslRef c) {
    auto p = ivf(4);
    p.centroids = std::move(c);
    return p;
  };
  // 2^31 partitions with 2^33 samples each ask for 2^64 vectors, one more than 64 bits can count.
  // Unchecked, the product would wrap to 0.
  auto overflow = ivf(uint64_t{1} << 31);
  overflow.sample_rate = uint64_t{1} << 33;
  auto precomputed = ivf(4);
  precomputed.precomputed_partitions_file = "parts.torvo";
  struct Case {
    std::string what;
    Table* table;
    std::vector<index::BuildStage> stages;
    DistanceType dt;
    std::string message;
  };
  // Each message is a piece that must occur in the error's text. For the case with given centroids
  // and SQ, the partitions need no training, so the lack of usable vectors has to be noticed when
  // the quantizer is trained. In the last case the 300-row table has 287 usable live rows at most,
  // too few for 1,000 centroids.
  const std::vector<Case> cases = {
      {"no stages", &t, {}, DistanceType::kL2, "Build Vector Index: must have at least 1 stage"},
      {"pq first", &t, {index::PQBuildParams{}}, DistanceType::kL2, "Build Vector Index: invalid stages: [PQ(PQBuildParams { num_sub_vectors: 16"},
      {"ivf twice", &t, {ivf(2), ivf(2)}, DistanceType::kL2, "Build Vector Index: invalid index type: Vector"},
      {"pq m", &t, {ivf(2), pq}, DistanceType::kL2, "num_sub_vectors must divide vector dimension 16, but got 5"},
      {"pq bits", &t, {ivf(2), pq_bits}, DistanceType::kL2, "PQ num_bits must be 4 or 8, got 6"},
      {"hnsw m 0", &t, {ivf(2), zero_m}, DistanceType::kL2, "HNSW needs m, ef_construction and max_level of at least 1"},
      {"hnsw ef 0", &t, {ivf(2), zero_ef, index::SQBuildParams{}}, DistanceType::kL2, "HNSW needs m"},
      {"hnsw m 2^63", &t, {ivf(2), top_m}, DistanceType::kL2, "HNSW m must be at most 9223372036854775807 (level 0 keeps up to 2 x m neighbours), got 9223372036854775808"},
      {"pq bits 2^32+1", &t, {ivf(2), pq_wide}, DistanceType::kL2, "PQ num_bits must be 4 or 8, got 4294967297"},
      {"int8 flat", &i8, {ivf(2)}, DistanceType::kL2, "Build Vector Index: invalid data type: Int8"},
      {"uint8 l2", &u8, {ivf(2)}, DistanceType::kL2, "Unsupported data type UInt8 with distance type l2"},
      {"float hamming", &t, {ivf(2)}, DistanceType::kHamming, "with distance type hamming"},
      {"nlist 0", &t, {ivf(0)}, DistanceType::kL2, "IVF num_partitions must be at least 1, got 0"},
      {"sample overflow", &t, {overflow}, DistanceType::kL2, "overflows the training sample size"},
      {"centroid rows", &t, {with_centroids(centroids_3x16)}, DistanceType::kL2, "IVF centroids length mismatch: 48 != 64"},
      {"centroid dim", &t, {with_centroids(centroids_4x8)}, DistanceType::kL2, "IVF centroids length mismatch: 32 != 64"},
      {"centroid shape", &t, {with_centroids(centroids_8x8)}, DistanceType::kL2, "IVF centroids must be 4 vectors of dimension 16, got 8 of dimension 8"},
      {"precomputed", &t, {precomputed}, DistanceType::kL2, "precomputed_partitions_file requires centroids to be set"},
      {"empty table", &empty, {ivf(2)}, DistanceType::kL2, "no usable training vectors in column vec: "},
      {"all unusable", &unusable, {ivf(2)}, DistanceType::kL2, "no usable training vectors in column vec: "},
      {"sq all unusable", &unusable, {with_centroids(index::fixed_size_list_from_values<float>(std::vector<float>(64, 0.5f), 16).value()), index::SQBuildParams{}}, DistanceType::kL2, "no usable training vectors in column vec: "},
      {"too few to train", &t, {ivf(1000)}, DistanceType::kL2, "KMeans cannot train 1000 centroids with "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Noted before the build and compared with the table opened anew, because the old snapshot
    // would not show a commit that slipped through.
    const uint64_t version = c.table->dataset->version();
    CreateIndexBuilder builder(c.table->dataset, {"vec"}, IndexType::kVector, params(c.stages, c.dt));
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos)
        << result.error().to_string();
    auto reopened = *c.table->table.open();
    EXPECT_EQ(reopened->version(), version);
    EXPECT_TRUE(no_index_dirs(*reopened));
  }
}

// The nearest stored rows to `query` by the index's own distances over every partition,
// nearest first, as (distance, row id).
std::vector<std::pair<float, uint64_t>> index_hits(const Dataset& ds, const table::IndexMetadata& entry,
                                                   const std::vector<float>& query) {
  auto index = dsindex::open_vector_index_by_uuid(ds, "vec", table::uuid_to_string(entry.uuid),
                                                  nullptr);
  // Failures are recorded as test errors and end in an empty list. Callers must check for that
  // before they look at the first hit.
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  if (!index) return {};
  index::NoPrefilter none;
  index::VectorQuery q;
  q.key = index::make_values(query);
  q.k = 10;
  q.maximum_nprobes = 4;
  q.ef = 64;
  auto ranked = (*index)->find_partitions(q);
  EXPECT_TRUE(ranked.has_value()) << ranked.error().to_string();
  if (!ranked) return {};
  std::vector<std::pair<float, uint64_t>> hits;
  for (size_t i = 0; i < ranked->first.size(); ++i) {
    // The distance from the query to the centroid belongs to one partition, so it has to be set
    // again before each partition is searched. A value left over from the partition before would
    // go with the wrong centroid.
    q.dist_q_c = ranked->second[i];
    auto b = (*index)->search_in_partition(ranked->first[i], q, none, nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    if (!b) return {};
    const auto& d = b->column_by_name("_distance")->template as<arrow::Float32Array>();
    const auto& r = b->column_by_name("_rowid")->template as<arrow::UInt64Array>();
    for (int64_t j = 0; j < b->num_rows(); ++j) hits.emplace_back(d.value(j), r.value(j));
  }
  // The partitions are searched one after another, so their hits have to be merged into one
  // ranking. Equal distances are ordered by row id, which keeps the result stable.
  std::sort(hits.begin(), hits.end());
  return hits;
}

// Every setting that sizes a training sample, at 0, 1 and the largest taken. A rate that draws
// no vector from a table full of them is refused by its name before anything is written (a
// quantizer trained on nothing would code every row alike); every other one builds an index
// whose nearest row to a copy of a stored vector is that row.
TEST(VectorIndexBuildTest, SampleRatesAtTheirEdgesAreRefusedByNameOrSearchRight) {
  Table t;
  for (auto& r : make_rows(0, 1200, 11)) {
    // Nonzero too: the zero vectors are copies of each other, and any of them is the nearest.
    if (usable(r, DistanceType::kCosine)) t.rows.push_back(std::move(r));
  }
  ASSERT_TRUE(t.table.append({to_batch(t.rows, DataType::float32())}, 400).has_value());
  t.dataset = *t.table.open();
  const auto row_ids = t.row_ids();
  const uint64_t kTop = uint64_t{1} << 48;
  // The largest rate that four partitions can take: it is 2^62 - 1, and four times that is 2^64 -
  // 4. One more would give 2^64, which no longer fits in 64 bits.
  const uint64_t ivf_top = std::numeric_limits<uint64_t>::max() / 4;
  auto ivf_at = [](uint64_t rate) {
    auto p = ivf(4);
    p.sample_rate = rate;
    return p;
  };
  auto pq_at = [](uint64_t rate) {
    auto p = small_pq();
    p.sample_rate = rate;
    return p;
  };
  auto sq_at = [](uint64_t rate) { return index::SQBuildParams{.num_bits = 8, .sample_rate = rate}; };
  const index::RQBuildParams rq{.num_bits = 1};
  // One setting under test. The function puts the rate into the one stage being tried and leaves
  // the other stages at ordinary values, so a refusal can come from that stage alone.
  struct RateCase {
    std::string name;
    std::function<std::vector<index::BuildStage>(uint64_t)> stages;
    uint64_t top;
    std::string refused;  // the refusal of rate 0
    bool legacy = false;
    // Whether a copy of a stored vector finds that row first. RaBitQ's distances over vectors
    // of 16 values are estimates too rough for it; its index is checked to hold every row.
    bool ranks_exactly = true;
  };
  const auto hnsw = small_hnsw();
  const std::vector<RateCase> cases = {
      {"sq", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf(4), sq_at(r)}; }, kTop,
       "SQ sample_rate must be at least 1, got 0"},
      {"hnsw_sq", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf(4), hnsw, sq_at(r)}; },
       kTop, "SQ sample_rate must be at least 1, got 0"},
      {"pq", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf(4), pq_at(r)}; }, kTop,
       "PQ sample_rate must be at least 1, got 0"},
      {"hnsw_pq", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf(4), hnsw, pq_at(r)}; },
       kTop, "PQ sample_rate must be at least 1, got 0"},
      {"legacy pq", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf(4), pq_at(r)}; },
       kTop, "PQ sample_rate must be at least 1, got 0", true},
      {"flat ivf", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf_at(r)}; }, ivf_top,
       "IVF sample_rate must be at least 1, got 0"},
      {"rq ivf", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf_at(r), rq}; }, ivf_top,
       "IVF sample_rate must be at least 1, got 0", false, false},
      {"sq ivf", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf_at(r), sq_at(256)}; },
       ivf_top, "IVF sample_rate must be at least 1, got 0"},
      {"legacy pq ivf", [&](uint64_t r) { return std::vector<index::BuildStage>{ivf_at(r), pq_at(8)}; },
       ivf_top, "IVF sample_rate must be at least 1, got 0", true},
  };
  auto index_dirs = [&] {
    // Indexes built earlier in this test stay in place, so directories are counted before and
    // after a build and not expected to be absent.
    auto names = t.dataset->store()->list_dir(t.dataset->base().child(layout::kIndicesDir));
    return names ? names->size() : 0u;
  };
  for (const auto& c : cases) {
    for (uint64_t rate : {uint64_t{0}, uint64_t{1}, c.top}) {
      SCOPED_TRACE(c.name + " rate " + std::to_string(rate));
      const uint64_t version = t.dataset->version();
      const size_t dirs = index_dirs();
      auto p = params(c.stages(rate));
      // Version 0 selects the older IVF_PQ layout, which is built from the same stages as the
      // newer one.
      if (c.legacy) p->index_file_version = 0;
      CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, p);
      builder.name = c.name + std::to_string(rate);
      auto entry = builder.execute();
      if (rate == 0) {
        EXPECT_FALSE(entry.has_value()) << "built";
        // Should a build go through that was meant to be refused, its version is taken over, so
        // that the failure is reported here and does not spread to the cases after it.
        if (entry) {
          t.dataset = builder.dataset;
          continue;
        }
        EXPECT_NE(entry.error().to_string().find(c.refused), std::string::npos)
            << entry.error().to_string();
        EXPECT_EQ((*t.table.open())->version(), version);
        EXPECT_EQ(index_dirs(), dirs);
        continue;
      }
      ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
      t.dataset = builder.dataset;
      if (!c.ranks_exactly) {
        auto index = dsindex::open_vector_index_by_uuid(
            *t.dataset, "vec", table::uuid_to_string(entry->uuid), nullptr);
        ASSERT_TRUE(index.has_value()) << index.error().to_string();
        EXPECT_EQ((*index)->num_rows(), t.rows.size());
        continue;
      }
      // The places all lie below the 1,149 rows of the table, so the modulo changes nothing now;
      // it keeps the lookup within bounds should the table become smaller.
      for (size_t i : {3u, 250u, 517u, 808u, 1099u}) {
        const auto& row = t.rows[i % t.rows.size()];
        auto hits = index_hits(*t.dataset, *entry, *row.v);
        ASSERT_FALSE(hits.empty()) << "row " << row.id;
        // The query is an exact copy of the stored vector, and the zero vectors that would tie
        // with each other were filtered out, so the row itself has to come first even with lossy
        // codes.
        EXPECT_EQ(hits[0].second, row_ids.at(row.id))
            << "row " << row.id << ": nearest at " << hits[0].first;
      }
    }
  }
}

// Product quantization over every fit of dimension, sub-vector count and code width, through
// each layout that stores it: a build either writes an index that opens and finds a stored row
// again, or is refused before anything is written. No build writes a record its open refuses.
TEST(VectorIndexBuildTest, ProductQuantizerShapesBuildAndSearchOrAreRefusedUpFront) {
  // Four clusters of well-spread rows of dimension `d`; row i's id is i.
  auto table_of = [](int32_t d) {
    // The generator is seeded anew per call, so cases of the same dimension run over identical
    // tables and differ just in their parameters.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<int64_t> ids;
    std::vector<float> values;
    for (int64_t i = 0; i < 400; ++i) {
      ids.push_back(i);
      // The cluster offset of 6 is large beside the noise of 1, yet the rows of one cluster remain
      // spread out. That matters here: with lossy codes, rows lying too close together could not
      // be told apart.
      for (int32_t j = 0; j < d; ++j) values.push_back((j % 4 == i % 4 ? 6.0f : 0.0f) + noise(rng));
    }
    auto vec = index::fixed_size_list_from_values<float>(values, d).value();
    auto schema = arrow::Schema::make(
        {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
    auto t = std::make_shared<TestTable>(testing::memory_table("vec"));
    EXPECT_TRUE(
        t->append({arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value()})
            .has_value());
    // The values are returned along with the table because the queries are cut out of them later.
    return std::make_pair(t, values);
  };
  // The dimension, sub-vector count and code width are given per case, together with the layout to
  // write. An empty refusal text means that the build must succeed and its index must be searched.
  struct Case {
    std::string what;
    int32_t d;
    uint64_t m, bits;
    bool hnsw, legacy;
    std::string refused;  // empty: builds
  };
  // The shapes go from 9 values in 3 pieces of 3, through 9 pieces of a single value, to more
  // pieces than values. With 4 bits two codes share a byte, so an odd count such as 3 leaves half
  // a byte over and is refused, while 6 codes fill 3 bytes. The older layout keeps a byte per code
  // and cannot take 4 bits at all.
  const std::vector<Case> cases = {
      {"d 9 m 4", 9, 4, 8, false, false, "num_sub_vectors must divide vector dimension 9, but got 4"},
      {"d 9 m 4 graph", 9, 4, 8, true, false, "num_sub_vectors must divide vector dimension 9, but got 4"},
      {"d 9 m 4 older layout", 9, 4, 8, false, true, "num_sub_vectors must divide vector dimension 9, but got 4"},
      {"d 9 m 3", 9, 3, 8, false, false, ""},
      {"d 9 m 3 graph", 9, 3, 8, true, false, ""},
      {"d 9 m 3 older layout", 9, 3, 8, false, true, ""},
      {"d 9 m 9", 9, 9, 8, false, false, ""},
      {"d 9 m 10", 9, 10, 8, false, false, "num_sub_vectors must divide vector dimension 9, but got 10"},
      {"d 9 m 3 4 bits", 9, 3, 4, false, false, "PQ with 4 bits needs an even num_sub_vectors, got 3"},
      {"d 12 m 6 4 bits", 12, 6, 4, false, false, ""},
      {"d 12 m 6 4 bits graph", 12, 6, 4, true, false, ""},
      {"d 12 m 6 4 bits older layout", 12, 6, 4, false, true, "the older IVF_PQ layout holds one byte per code; num_bits 4 cannot be stored"},
      {"d 8 m 4 6 bits", 8, 4, 6, false, false, "PQ num_bits must be 4 or 8, got 6"},
      {"d 8 m 4 16 bits", 8, 4, 16, false, false, "PQ num_bits must be 4 or 8, got 16"},
      {"d 8 m 4 1 bit graph", 8, 4, 1, true, false, "PQ num_bits must be 4 or 8, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [t, values] = table_of(c.d);
    auto ds = *t->open();
    index::PQBuildParams pq;
    pq.num_sub_vectors = c.m;
    pq.num_bits = c.bits;
    pq.max_iters = 10;
    auto p = params(c.hnsw ? std::vector<index::BuildStage>{ivf(2), small_hnsw(), pq}
                           : std::vector<index::BuildStage>{ivf(2), pq});
    if (c.legacy) p->index_file_version = 0;
    CreateIndexBuilder builder(ds, {"vec"}, IndexType::kVector, p);
    auto entry = builder.execute();
    if (!c.refused.empty()) {
      ASSERT_FALSE(entry.has_value()) << "built";
      EXPECT_NE(entry.error().to_string().find(c.refused), std::string::npos)
          << entry.error().to_string();
      auto reopened = *t->open();
      // The snapshot was opened before the build, so it holds the version to compare against.
      EXPECT_EQ(reopened->version(), ds->version());
      EXPECT_TRUE(no_index_dirs(*reopened));
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    for (int64_t row : {5, 222, 399}) {
      // Row r covers the values from r * d up to (r + 1) * d; row 5 of dimension 9 covers 45 to
      // 53. Row 399 is the last one, so the end of the table is tried too.
      const std::vector<float> query(values.begin() + row * c.d, values.begin() + (row + 1) * c.d);
      auto hits = index_hits(*builder.dataset, *entry, query);
      ASSERT_FALSE(hits.empty()) << "row " << row;
      // Row ids are the rows' places in the one fragment; codes are lossy, so the row need only
      // rank among the nearest few.
      const auto top = hits.begin() + std::min<size_t>(hits.size(), 5);
      EXPECT_TRUE(std::any_of(hits.begin(), top, [&](const auto& h) {
        return h.second == static_cast<uint64_t>(row);
      })) << "row " << row << ": nearest " << hits[0].second;
    }
  }
}

// Partition of every stored row of a vector index, by row id.
std::map<uint64_t, uint32_t> stored_partitions(const Dataset& ds,
                                               const table::IndexMetadata& entry) {
  auto aux = read_file(ds, entry, layout::kAuxiliaryFile);
  const auto model = aux.ivf();
  const auto& rids = aux.rows.column(0)->as<arrow::UInt64Array>();
  std::map<uint64_t, uint32_t> out;
  for (size_t p = 0; p < model.lengths.size(); ++p) {
    // Turns the partition ranges into a lookup by row id. An empty partition adds nothing, and
    // unusable rows are absent from the result because the file does not hold them.
    for (uint64_t i = model.offsets[p]; i < model.offsets[p] + model.lengths[p]; ++i) {
      out[rids.value(static_cast<int64_t>(i))] = static_cast<uint32_t>(p);
    }
  }
  return out;
}

TEST(VectorIndexBuildTest, APartitionFilePlacesTheRowsItNamesByTheirLastListing) {
  auto t = Table::make(DataType::float32(), 600);
  const auto live = t.row_ids();
  // The centroids of a first build, given to every build below.
  CreateIndexBuilder first(t.dataset, {"vec"}, IndexType::kVector, params({ivf(4)}));
  first.name = "first";
  auto trained = first.execute();
  ASSERT_TRUE(trained.has_value()) << trained.error().to_string();
  t.dataset = first.dataset;
  const auto nearest = stored_partitions(*t.dataset, *trained);
  // A partition file is refused unless the centroids are given, because its numbers refer to the
  // partitions of a known model.
  auto given = ivf(4);
  given.centroids = read_file(*t.dataset, *trained, layout::kIndexFile).ivf().centroids;

  // Files of "row_id" and a partition column, one fragment per batch, read in that order.
  testing::ScratchDir scratch("partfile");
  int files = 0;
  auto write =
      [&](const arrow::DataType& id_type, const std::string& column,
          const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint32_t>>>& batches) {
        // The tables are numbered in the order in which they are written. The deletion further
        // down opens the second one by its number, so another write placed before it would make it
        // hit the wrong table.
        auto table = testing::local_table((scratch.path() / std::to_string(files++)).string());
        auto schema = arrow::Schema::make({arrow::Field("row_id", id_type, false),
                                           arrow::Field(column, DataType::uint32(), false)});
        std::vector<arrow::RecordBatch> out;
        for (const auto& [ids, parts] : batches) {
          arrow::ArrayRef id_array = arrow::UInt64Array::from_values(ids);
          if (id_type.id() == arrow::TypeId::kInt64) {
            id_array = arrow::Int64Array::from_values(std::vector<int64_t>(ids.begin(), ids.end()));
          }
          out.push_back(
              arrow::RecordBatch::make(schema, {id_array, arrow::UInt32Array::from_values(parts)})
                  .value());
        }
        // The size of the first batch is the limit of rows per fragment, which puts equally large
        // batches into fragments of their own. The test on an empty list keeps front() from being
        // called on nothing.
        EXPECT_TRUE(
            table.append(out, out.empty() ? 1 : static_cast<uint64_t>(out.front().num_rows()))
                .has_value());
        return table.uri;
      };

  // Even ids are named, first all in partition 0, then again in a partition of their own; the
  // row ids of deleted rows (ids 1, 2 and 40) are named as well, and place nothing.
  std::vector<uint64_t> named;
  std::vector<uint32_t> zeros, own;
  std::map<uint64_t, uint32_t> want;
  for (int64_t id = 0; id < 600; id += 2) {
    // The deleted rows are in the first fragment, where a row id is the row's offset.
    const uint64_t rid = live.contains(id) ? live.at(id) : static_cast<uint64_t>(id);
    named.push_back(rid);
    zeros.push_back(0);
    // The second listing spreads the named rows over the four partitions: ids 0, 2, 4 and 6 go to
    // 0, 1, 2 and 3, and id 8 starts again at 0. Whatever cluster a row lies in plays no part, so
    // a placement by centroids would not match.
    own.push_back(static_cast<uint32_t>(id / 2 % 4));
    // The expectation holds named rows that are live and usable, and no odd ids at all. Once a
    // file names rows, the ones it does not name are left out of the index and are not placed by
    // their centroids.
    if (live.contains(id) && nearest.contains(rid)) want[rid] = own.back();
  }
  ASSERT_FALSE(live.contains(40));
  const std::string twice = write(DataType::uint64(), "partition", {{named, zeros}, {named, own}});
  // A file whose one row is deleted: it has no rows.
  const std::string empty = write(DataType::uint64(), "partition", {{{10}, {3}}});
  // The name "1" is the number given to the file written just above.
  ASSERT_TRUE(
      testing::local_table((scratch.path() / "1").string()).delete_rows(0, {0}).has_value());

  struct Case {
    std::string what;
    std::string file;
    std::map<uint64_t, uint32_t> placed;
  };
  // The two cases differ in what the file says and share the model. A file with rows decides the
  // whole content of the index; one without rows changes nothing against the first build.
  const std::vector<Case> cases = {{"last listing wins", twice, want},
                                   {"no rows: every row by its centroids", empty, nearest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = given;
    p.precomputed_partitions_file = c.file;
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({p}));
    builder.name = "placed" + std::to_string(&c - cases.data());
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    t.dataset = builder.dataset;
    EXPECT_EQ(stored_partitions(*t.dataset, *entry), c.placed);
  }

  // Refused before anything is committed: a file whose columns are missing or of another type,
  // a partition past the model's.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {write(DataType::uint64(), "part", {{named, own}}),
       "malformed partition file: missing partition column"},
      {write(DataType::int64(), "partition", {{named, own}}),
       "malformed partition file: row_id column is not UInt64"},
      // The row ids' type is checked before the partition column is looked for.
      {write(DataType::int64(), "part", {{named, own}}),
       "malformed partition file: row_id column is not UInt64"},
      {write(DataType::uint64(), "partition", {{{10}, {9}}}),
       "precomputed partition 9 of row 10 is not one of the 4 partitions"},
      {(scratch.path() / "absent").string(), "Dataset at path"}};
  for (const auto& [file, text] : refused) {
    SCOPED_TRACE(text);
    auto p = given;
    p.precomputed_partitions_file = file;
    const uint64_t version = t.dataset->version();
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({p}));
    builder.name = "refused";
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(text), std::string::npos)
        << result.error().to_string();
    EXPECT_EQ((*t.table.open())->version(), version);
  }
}

// The stages a build reports, with their totals and units.
class StageLog final : public IndexBuildProgress {
 public:
  Result<void> stage_start(std::string_view stage, std::optional<uint64_t> total,
                           std::string_view unit) override {
    // Keyed by stage name, so a stage that starts again overwrites its earlier record.
    started[std::string(stage)] = {total, std::string(unit)};
    return {};
  }
  Result<void> stage_progress(std::string_view, uint64_t) override { return {}; }
  std::map<std::string, std::pair<std::optional<uint64_t>, std::string>> started;
};

std::vector<std::string> index_dir_names(const Dataset& ds) {
  auto names = ds.store()->list_dir(ds.base().child(layout::kIndicesDir));
  if (!names) return {};
  // Sorted, so that two listings can be compared as plain lists whatever order the store returns
  // them in.
  std::sort(names->begin(), names->end());
  return *names;
}

// A reporter that throws at any one of its calls, on whichever thread of the build makes it,
// fails the build with an Index error: nothing is committed and no index files are left. Only
// the per-iteration reports of the k-means training, whose failures the training drops, let the
// build go on.
TEST(VectorIndexBuildTest, AThrowingProgressReporterFailsTheBuildWithNothingLeftBehind) {
  auto t = Table::make(DataType::float32(), 600);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  pq.max_iters = 4;
  pq.sample_rate = 8;
  const std::vector<std::pair<std::string, std::vector<index::BuildStage>>> kinds = {
      {"flat", {ivf(2)}}, {"pq", {ivf(2), pq}}};
  for (const auto& [kind, stages] : kinds) {
    // A first run without a throw records the calls in order. Its length gives the range for the
    // loop below, which makes the reporter throw at each position in turn.
    auto counting = std::make_shared<testing::ThrowingProgress>();
    {
      CreateIndexBuilder builder(*t.table.open(), {"vec"}, IndexType::kVector, params(stages));
      builder.name = "counted_" + kind;
      builder.progress = counting;
      ASSERT_TRUE(builder.execute().has_value());
    }
    const auto calls = counting->calls();
    ASSERT_GT(calls.size(), 4u);
    auto dataset = *t.table.open();
    // The state to return to after a failed build. It is refreshed when a build goes through,
    // since the next refusal is then measured against the version that build committed.
    uint64_t version = dataset->version();
    auto names = index_dir_names(*dataset);
    for (size_t at = 0; at < calls.size(); ++at) {
      SCOPED_TRACE(kind + ", call " + std::to_string(at) + ": " + calls[at]);
      CreateIndexBuilder builder(dataset, {"vec"}, IndexType::kVector, params(stages));
      builder.name = "thrown_" + kind + std::to_string(at);
      // Odd positions throw something that is no standard exception and so carries no text, which
      // the error reports as "unknown exception". Even positions throw one whose text must show up
      // in the error.
      auto reporter = std::make_shared<testing::ThrowingProgress>(at, /*plain=*/at % 2 == 1);
      builder.progress = reporter;
      auto entry = builder.execute();
      if (entry.has_value()) {
        // The training's per-iteration reports are not waited on: their failures are dropped.
        // (The training may take another number of iterations than in the counting run.)
        const auto made = reporter->calls();
        // A build may succeed for two reasons: this run made fewer calls than the position asked
        // for, so nothing was thrown, or the throw hit a per-iteration report of the training. Any
        // other success means that a failed report was swallowed.
        EXPECT_TRUE(at >= made.size() || made[at] == "progress train_ivf") << at;
        dataset = *t.table.open();
        version = dataset->version();
        names = index_dir_names(*dataset);
        continue;
      }
      EXPECT_EQ(entry.error().kind(), TorvoErrorKind::kIndex) << entry.error().to_string();
      EXPECT_NE(entry.error().to_string().find(
                    std::string("The index build progress reporter threw an exception: ") +
                    (at % 2 == 1 ? "unknown exception" : "reporter gone")),
                std::string::npos)
          << entry.error().to_string();
      auto reopened = *t.table.open();
      EXPECT_EQ(reopened->version(), version);
      EXPECT_EQ(index_dir_names(*reopened), names);
    }
  }
}

TEST(VectorIndexBuildTest, TheShuffleStageCountsTheRowsItReads) {
  auto t = Table::make(DataType::float32(), 1200);  // 3 of the 1,200 rows deleted
  const auto& fragments = *t.dataset->manifest().fragments;
  ASSERT_GE(fragments.size(), 2u);
  struct Case {
    std::string what;
    // Absent means the whole table, which is not the same as a list of fragments: a list makes the
    // build a segment.
    std::optional<std::vector<uint32_t>> fragments;
    uint64_t rows;
  };
  // The first fragment holds rows 0..399, of which 1, 2 and 40 are deleted. A fragment the list
  // names more than once is read once, whatever the order of the list.
  const auto f0 = static_cast<uint32_t>(fragments[0].id);
  const auto f1 = static_cast<uint32_t>(fragments[1].id);
  // The table's fragments hold 400, 200, 400 and 200 rows. Less the 3 deleted ones that is 1,197
  // in all, 397 for the first and 397 + 200 = 597 for the first two. Null and non-finite vectors
  // are counted too, because the stage counts rows read and not rows stored.
  const std::vector<Case> cases = {{"table", std::nullopt, 1197},
                                   {"one fragment", std::vector<uint32_t>{f0}, 397},
                                   {"a fragment named twice", std::vector<uint32_t>{f0, f0}, 397},
                                   {"two fragments out of order, one repeated",
                                    std::vector<uint32_t>{f1, f0, f1}, 597}};
  // A segment build is given its centroids.
  auto given = ivf(2);
  // One centroid is all zeros and the other all fours. Their quality does not matter, since the
  // test looks at counts and at repeated ids.
  std::vector<float> two(2 * kDim, 0.0f);
  for (int j = 0; j < kDim; ++j) two[kDim + j] = 4.0f;
  given.centroids = index::fixed_size_list_from_values<float>(two, kDim).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<StageLog>();
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({given}));
    builder.fragments = c.fragments;
    builder.progress = log;
    // The files are written but no version is committed, so each case starts from the same
    // dataset. The entry returned is enough to find the files again.
    auto entry = builder.execute_uncommitted();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    ASSERT_TRUE(log->started.contains("shuffle"));
    EXPECT_EQ(log->started["shuffle"].first, std::optional<uint64_t>(c.rows));
    EXPECT_EQ(log->started["shuffle"].second, "rows");
    // The merge is counted in partitions, of which the given model has two.
    EXPECT_EQ(log->started["merge_partitions"].first, std::optional<uint64_t>(2));
    // No row is stored twice.
    const auto aux = read_file(*t.dataset, *entry, layout::kAuxiliaryFile);
    const auto& ids = aux.rows.column(0)->as<arrow::UInt64Array>();
    std::set<uint64_t> distinct;
    for (int64_t i = 0; i < ids.length(); ++i) distinct.insert(ids.value(i));
    EXPECT_EQ(distinct.size(), static_cast<size_t>(ids.length()));
  }
}

// A segment of a distributed build must share the partitions and codes of the other segments:
// without given centroids, or of a kind whose segments cannot be merged, it is refused before
// anything is written.
TEST(VectorIndexBuildTest, ASegmentBuildRefusesWhatCouldNotBeMerged) {
  auto t = Table::make();
  auto given = ivf(4);
  given.centroids =
      index::fixed_size_list_from_values<float>(std::vector<float>(4 * kDim, 1.0f), kDim).value();
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  struct Case {
    std::string what;
    std::vector<index::BuildStage> stages;
    // Zero asks for the older IVF_PQ layout and one for the current files.
    uint8_t file_version;
    std::string message;
  };
  // The second case breaks two rules at once, having no centroids and a kind that cannot be
  // merged. The message expected for it shows that the centroids are asked for first.
  const std::vector<Case> cases = {
      {"no centroids", {ivf(4)}, 1,
       "Build Distributed Vector Index: missing precomputed IVF centroids; please provide "
       "IvfBuildParams.centroids for distributed segment build"},
      {"no centroids, RaBitQ", {ivf(4), index::RQBuildParams{}}, 1,
       "Build Distributed Vector Index: missing precomputed IVF centroids; please provide "
       "IvfBuildParams.centroids for distributed segment build"},
      {"RaBitQ", {given, index::RQBuildParams{}}, 1,
       "Build Distributed Vector Index: invalid index type: IvfRq is not supported in "
       "distributed mode; skipping this shard"},
      {"older IVF_PQ layout", {given, pq}, 0,
       "Distributed indexing does not support legacy IVF_PQ format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = params(c.stages);
    request->index_file_version = c.file_version;
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, request);
    // Naming fragments is what turns the request into a segment build; one fragment is enough for
    // the checks.
    builder.fragments = std::vector<uint32_t>{static_cast<uint32_t>(t.dataset->manifest().fragments->front().id)};
    auto result = builder.execute_uncommitted();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TorvoErrorKind::kIndex);
    // The whole message is compared here and not a part of it, so any change to the wording has to
    // be made in both places.
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(no_index_dirs(*t.dataset));
  }
}

// A build refuses a column of no vector type in the words of every vector column lookup,
// naming its type; a segment build does so before it asks for the codebook a segment needs.
TEST(VectorIndexBuildTest, AColumnThatHoldsNoVectorsIsRefusedByTheLookupFirst) {
  auto t = Table::make();
  auto given = ivf(4);
  given.centroids =
      index::fixed_size_list_from_values<float>(std::vector<float>(4 * kDim, 1.0f), kDim).value();
  index::PQBuildParams pq;  // no codebook
  pq.num_sub_vectors = 4;
  struct Case {
    std::string what;
    std::string column;
    bool segment;
    TorvoErrorKind kind;
    std::string message;
  };
  const std::string not_a_vector =
      "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Int64";
  // The centroids are given in all three cases, so a missing centroid cannot be what is refused.
  // The last case shows that the codebook is indeed asked for once the column does hold vectors,
  // which gives the second case its meaning.
  const std::vector<Case> cases = {
      {"whole, no vectors", "id", false, TorvoErrorKind::kInvalidInput, not_a_vector},
      {"segment, no vectors", "id", true, TorvoErrorKind::kInvalidInput, not_a_vector},
      {"segment, vectors", "vec", true, TorvoErrorKind::kIndex,
       "Build Distributed Vector Index: missing precomputed PQ codebook; please provide "
       "PQBuildParams.codebook for distributed indexing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CreateIndexBuilder builder(t.dataset, {c.column}, IndexType::kVector, params({given, pq}));
    if (c.segment) {
      builder.fragments =
          std::vector<uint32_t>{static_cast<uint32_t>(t.dataset->manifest().fragments->front().id)};
    }
    auto result = builder.execute_uncommitted();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos)
        << result.error().to_string();
    EXPECT_TRUE(no_index_dirs(*t.dataset));
  }
}

TEST(VectorIndexBuildTest, RaBitQRefusesADimensionNotAMultipleOfEight) {
  // The check is called on the quantizer itself, without a table, so dimension and element type
  // can be tried freely.
  auto rq = index::make_rq_quantizer(index::RQBuildParams{}).value();
  index::VectorColumnShape shape{DataType::float32(), 12, false};
  auto refused = rq->check(shape, DistanceType::kL2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
  // The words alone, followed only by where the refusal was raised.
  const std::string text = refused.error().to_string();
  // Searching backwards from position 0 with rfind tests whether the text begins with the words.
  // The comma at the end of the prefix shows that nothing else follows the message before the
  // place where it was raised.
  EXPECT_EQ(text.rfind("Invalid user input: vector dimension must be divisible by 8 for IVF_RQ, ", 0), 0u)
      << text;
  EXPECT_EQ(text.find("got"), std::string::npos) << text;
  // 12 leaves 4 over when divided by 8, while 24 is three times 8 and passes, so it is the
  // multiple that counts and not a power of two.
  shape.dimension = 24;
  EXPECT_TRUE(rq->check(shape, DistanceType::kL2).has_value());

  // Integer vectors are refused as the quantizer refuses them, and a bad dimension is told first.
  struct Case {
    DataType element;
    uint64_t dimension;
    std::string prefix;
  } cases[] = {
      {DataType::uint8(), 16, "Invalid user input: Unsupported data type: " + DataType::uint8().to_string() + ", "},
      {DataType::int8(), 16, "Invalid user input: Unsupported data type: " + DataType::int8().to_string() + ", "},
      {DataType::uint8(), 12, "Invalid user input: vector dimension must be divisible by 8 for IVF_RQ, "},
  };
  for (const auto& c : cases) {
    auto r = rq->check(index::VectorColumnShape{c.element, c.dimension, false}, DistanceType::kL2);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput) << c.prefix;
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
  }
}

// How many vectors a row of a list-of-vectors column holds is read off a row holding any, also
// when the column is so sparse that random probes find none; a sample of a table no larger than
// it is every vector. The not-null filters of both reads hold the column quoted: a name that is
// no SQL identifier as it is (a space in it, a keyword) reads like any.
TEST(VectorIndexBuildTest, VectorsPerRowOfSparseListsOfVectors) {
  // Hides the file-wide width within this test: vectors have 4 values here, so a row holding three
  // of them adds 12 values.
  constexpr int kDim = 4;
  struct Case {
    const char* name;
    int rows;
    std::vector<int> holding;  // rows holding 3 vectors (every row when empty)
    bool odd_rows_empty;       // the others null, or empty lists where odd
    uint64_t want;
    std::string column = "vec";
  };
  const std::vector<Case> cases = {
      {"dense", 200, {}, false, 3},
      {"two rows of 20,000", 20000, {12345, 19999}, false, 3},
      {"none", 3000, {-1}, true, 1030},
      {"two rows of 20,000 under a name with a space", 20000, {12345, 19999}, false, 3, "my vec"},
      {"two rows of 300 under a name with a space", 300, {7, 250}, false, 3, "my vec"},
      {"two rows of 300 under a keyword", 300, {7, 250}, false, 3, "select"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable table = testing::memory_table(std::string("per-row-") + c.name);
    std::vector<float> values;
    std::vector<int32_t> offsets{0};
    std::vector<bool> valid;
    for (int r = 0; r < c.rows; ++r) {
      const bool holds = c.holding.empty() ||
                         std::find(c.holding.begin(), c.holding.end(), r) != c.holding.end();
      // Rows without vectors come in two forms, null and present but empty. Neither may be taken
      // for a row that holds vectors, or the estimate would come out as 0.
      valid.push_back(holds || (c.odd_rows_empty && r % 2 == 1));
      if (holds) values.resize(values.size() + 3 * kDim, 0.5f);
      // Offsets count vectors and not values. In the large sparse table they stay 0 up to row
      // 12345, are 3 after it and 6 after row 19999.
      offsets.push_back(static_cast<int32_t>(values.size() / kDim));
    }
    auto inner = index::fixed_size_list_from_values<float>(values, kDim).value();
    auto list = arrow::ListArray::make(arrow::Field("item", inner->type(), true),
                                       arrow::Buffer::from_vector(offsets), inner,
                                       arrow::NullBuffer::from_bools(valid))
                    .value();
    auto schema = arrow::Schema::make({arrow::Field(c.column, list->type(), true)});
    ASSERT_TRUE(table.append({arrow::RecordBatch::make(schema, {list}).value()}).has_value());
    auto ds = *table.open();
    // The probes are random, so the answer is asked for three times: it must not depend on whether
    // a probe happened to hit.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto got = estimate_vectors_per_row(ds, c.column, static_cast<uint64_t>(c.rows));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.want);
    }
    // Limited to tables that fit in the sample whole, where the result is known exactly: 200 * 3 =
    // 600 vectors for the dense table and 6 for the tables of 300 rows.
    if (values.size() / kDim <= 1000 && c.rows <= 1000) {
      auto sample = sample_training_data(ds, c.column, 1000);
      ASSERT_TRUE(sample.has_value()) << sample.error().to_string();
      EXPECT_EQ(static_cast<size_t>((*sample)->length()), values.size() / kDim);
    }
  }
}

TEST(VectorIndexBuildTest, MultivectorRequiresCosineAndIndexesEveryVector) {
  TestTable table = testing::memory_table("mv");
  // Rows of 1, 2 and 3 vectors; row 4 is null, row 5 holds a NaN vector beside a good one.
  std::vector<std::vector<std::optional<std::vector<float>>>> rows;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> values;
  std::vector<int32_t> offsets{0};
  std::vector<bool> valid;
  size_t usable_vectors = 0;
  for (int r = 0; r < 300; ++r) {
    const int n = r % 3 + 1;
    valid.push_back(r % 50 != 4);
    if (!valid.back()) {
      // A null row repeats the last offset, so it spans no vectors and the following rows keep
      // their places.
      offsets.push_back(offsets.back());
      continue;
    }
    for (int k = 0; k < n; ++k) {
      for (int j = 0; j < kDim; ++j) values.push_back(noise(rng));
      // The last value of the first vector becomes NaN in rows 5, 55, 105 and so on. The build
      // must then drop that one vector and keep the others of the row. Rows 105 and 255 hold a
      // single vector, so nothing of them is left.
      if (r % 50 == 5 && k == 0) values[values.size() - 1] = NAN;
      else ++usable_vectors;
    }
    offsets.push_back(offsets.back() + n);
  }
  auto inner = index::fixed_size_list_from_values<float>(values, kDim).value();
  auto list = arrow::ListArray::make(arrow::Field("item", inner->type(), true),
                                     arrow::Buffer::from_vector(offsets), inner,
                                     arrow::NullBuffer::from_bools(valid))
                  .value();
  std::vector<int64_t> ids(300);
  for (int i = 0; i < 300; ++i) ids[i] = i;
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", list->type(), true)});
  ASSERT_TRUE(table.append({arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), list}).value()}).has_value());
  auto ds = *table.open();

  // The same table and stages are tried with L2 first, so the refusal comes from the distance type
  // and from nothing else.
  CreateIndexBuilder l2(ds, {"vec"}, IndexType::kVector, params({ivf(2)}, DistanceType::kL2));
  auto refused = l2.execute();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("multivector type supports only cosine distance"),
            std::string::npos);

  CreateIndexBuilder cosine(ds, {"vec"}, IndexType::kVector, params({ivf(2)}, DistanceType::kCosine));
  auto entry = cosine.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  auto aux = read_file(*cosine.dataset, *entry, layout::kAuxiliaryFile);
  // The file has a row per vector and not per table row: 600 vectors for 300 rows, less 12 that
  // belong to null rows and 6 with a NaN, make 582.
  EXPECT_EQ(static_cast<size_t>(aux.rows.num_rows()), usable_vectors);
  // Row r (all in fragment 0, so row id r) appears once per usable vector it holds.
  std::map<uint64_t, int> per_row;
  const auto& rids = aux.rows.column(0)->as<arrow::UInt64Array>();
  for (int64_t i = 0; i < rids.length(); ++i) ++per_row[rids.value(i)];
  for (int r = 0; r < 300; ++r) {
    // Row 5 holds 5 % 3 + 1 = 3 vectors and loses one, so 2 remain. Row 105 has 1 and loses it,
    // which gives 0.
    const int want = r % 50 == 4 ? 0 : (r % 3 + 1) - (r % 50 == 5 ? 1 : 0);
    EXPECT_EQ(per_row.contains(r) ? per_row[r] : 0, want) << "row " << r;
  }
}

// Rows of ten vectors each: the first 1000 rows hold vectors of zeros, the other 1000 of ones.
// A sample of 500 vectors draws its rows from the whole table and keeps every vector of them.
TEST(VectorIndexBuildTest, TrainingSamplesOfListsOfVectorsComeFromTheWholeTable) {
  TestTable table = testing::memory_table("mv");
  constexpr int kRows = 2000, kPerRow = 10;
  std::vector<float> values;
  std::vector<int32_t> offsets{0};
  for (int r = 0; r < kRows; ++r) {
    // The value tells which half of the table a vector comes from. With 500 rows a fragment, the
    // first two fragments hold zeros and the last two ones.
    values.insert(values.end(), static_cast<size_t>(kPerRow * kDim), r < kRows / 2 ? 0.0f : 1.0f);
    offsets.push_back(offsets.back() + kPerRow);
  }
  auto inner = index::fixed_size_list_from_values<float>(values, kDim).value();
  auto list = arrow::ListArray::make(arrow::Field("item", inner->type(), true),
                                     arrow::Buffer::from_vector(offsets), inner, std::nullopt)
                  .value();
  std::vector<int64_t> ids(kRows);
  for (int i = 0; i < kRows; ++i) ids[i] = i;
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", list->type(), true)});
  ASSERT_TRUE(table.append({arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), list}).value()}, 500).has_value());
  auto ds = *table.open();
  auto sample = sample_training_data(ds, "vec", 500);
  ASSERT_TRUE(sample.has_value()) << sample.error().to_string();
  // 500 vectors at 10 a row is 50 rows, raised to 128.
  EXPECT_EQ((*sample)->length(), 128 * kPerRow);
  size_t ones = 0;
  const auto v = index::list_values<float>(**sample);
  for (size_t i = 0; i < v.size(); i += kDim) ones += v[i] == 1.0f ? 1 : 0;
  // Both halves must be present. A sample taken from the front of the table would hold no ones,
  // while 128 rows drawn at random miss a half with a chance near 2^-128.
  EXPECT_GT(ones, 0u);
  EXPECT_LT(ones, v.size() / kDim);
}

// Rows 0..n-1 with "id" and "meta" { "emb": the vector (r, r + 0.5) } (null where `null_at`
// says), the vector field nullable or not.
std::shared_ptr<Dataset> nested_vector_table(const std::string& name, int n, bool nullable,
                                             const std::function<bool(int)>& null_at) {
  TestTable table = testing::memory_table(name);
  std::vector<int64_t> ids;
  std::vector<float> values;
  std::vector<bool> valid;
  for (int r = 0; r < n; ++r) {
    ids.push_back(r);
    // The first value names the row and the second follows from it, so a vector read back
    // identifies its row and shows whether its two values stayed together. Floats hold these
    // numbers exactly at the sizes used here.
    values.push_back(static_cast<float>(r));
    values.push_back(static_cast<float>(r) + 0.5f);
    valid.push_back(!null_at(r));
  }
  auto emb = arrow::FixedSizeListArray::make(
                 arrow::Field("item", DataType::float32(), true), 2, index::make_values(values),
                 nullable ? std::optional(arrow::NullBuffer::from_bools(valid)) : std::nullopt)
                 .value();
  auto meta = arrow::StructArray::make({arrow::Field("emb", emb->type(), nullable)}, {emb}).value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("meta", meta->type(), false)});
  auto batch =
      arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), meta}).value();
  // With 700 rows a fragment, 2,000 rows give fragments of 700, 700 and 600.
  EXPECT_TRUE(table.append({batch}, 700).has_value());
  return table.open().value();
}

// The rows a sample's vectors come from (each vector (r, r + 0.5) is row r's).
std::vector<int> sampled_rows(const arrow::FixedSizeListArray& sample) {
  const auto v = index::list_values<float>(sample);
  std::vector<int> rows;
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    // Fails if values of different rows were mixed or shifted by one when the sample was put
    // together.
    EXPECT_EQ(v[i + 1], v[i] + 0.5f);
    rows.push_back(static_cast<int>(v[i]));
  }
  return rows;
}

TEST(VectorIndexBuildTest, TrainingSamplesOfANestedColumnByItsPath) {
  // Rows 0, 3, ..., 1998 are null: 667 of the 2,000, which leaves the 1,333 vectors expected
  // below.
  auto every_third = [](int r) { return r % 3 == 0; };
  struct Case {
    std::string what;
    bool nullable;
    std::function<bool(int)> null_at;
    uint64_t sample_size;
    size_t want;
  };
  const int n = 2000;
  // The sample sizes are chosen around the limits. 1,300 is close to the 1,333 vectors there are,
  // so a first round of blocks is unlikely to do. At 2,000 and above the whole column is read, and
  // the result is what the column holds and not what was asked for.
  const std::vector<Case> cases = {
      {"no nulls: single random rows", false, [](int) { return false; }, 300, 300},
      {"nulls: blocks, nulls left out", true, every_third, 300, 300},
      {"nulls: more rows wanted than blocks give once", true, every_third, 1300, 1300},
      {"all null", true, [](int) { return true; }, 300, 0},
      {"the whole column once it is wanted", false, [](int) { return false; }, 2000, 2000},
      {"nulls: the whole column, nulls left out", true, every_third, 2000, 1333},
      {"nulls: more wanted than rows, nulls left out", true, every_third, 5000, 1333},
      {"all null: the whole column", true, [](int) { return true; }, 2000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = nested_vector_table("nested", n, c.nullable, c.null_at);
    auto sample = sample_training_data(ds, "meta.emb", c.sample_size);
    ASSERT_TRUE(sample.has_value()) << sample.error().to_string();
    EXPECT_EQ((*sample)->length(), static_cast<int64_t>(c.want));
    EXPECT_EQ((*sample)->null_count(), 0);
    // The path leads to a field inside a struct; the sample must have that field's own type and
    // not the type of the struct around it.
    EXPECT_EQ((*sample)->type(), ds->manifest().schema.fields[1].children[0].data_type().value());
    const auto rows = sampled_rows(**sample);
    std::set<int> distinct(rows.begin(), rows.end());
    // No row may be drawn twice, as repeated vectors would weigh more in the training.
    EXPECT_EQ(distinct.size(), rows.size());
    for (int r : rows) EXPECT_FALSE(c.nullable && c.null_at(r)) << "null row " << r;
    // Single rows are drawn from the whole table, not its first rows. (Blocks hold 512 rows
    // here: one of them may serve a whole sample.)
    if (!c.nullable && c.want < static_cast<size_t>(n)) {
      // With 300 rows drawn from 2,000, the chance that none lies in the upper half is negligible.
      EXPECT_GT(*distinct.rbegin(), n / 2);
    }
  }
}

TEST(VectorIndexBuildTest, TrainingSamplesOfAMissingColumn) {
  auto ds = nested_vector_table("missing", 10, false, [](int) { return false; });
  // A size of 0 is refused as well, so the column is looked up before an empty request could be
  // answered.
  for (uint64_t n : {0, 5}) {
    auto sample = sample_training_data(ds, "meta.nope", n);
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error().kind(), TorvoError::Kind::kIndex);
    EXPECT_EQ(sample.error().message(),
              "Sample training data: column meta.nope does not exist in schema");
  }
}

// A column that holds no vectors is named as such, whether the sample would be drawn or the
// whole column read.
TEST(VectorIndexBuildTest, TrainingSamplesOfAColumnWithoutVectors) {
  auto ds = nested_vector_table("plain", 10, false, [](int) { return false; });
  // The table has 10 rows, so 5 draws a sample and 50 reads the whole column; both ways must give
  // the same words.
  for (uint64_t n : {5, 50}) {
    SCOPED_TRACE(n);
    auto sample = sample_training_data(ds, "id", n);
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error().kind(), TorvoError::Kind::kIndex);
    EXPECT_EQ(sample.error().message(), "Sample training data: column id is not a vector column");
  }
}

TEST(VectorIndexBuildTest, ListsOfVectorsAllNullHaveNoTrainingData) {
  TestTable table = testing::memory_table("mvnull");
  constexpr int kRows = 400;
  auto inner = index::fixed_size_list_from_values<float>(std::vector<float>{}, kDim).value();
  auto list =
      arrow::ListArray::make(arrow::Field("item", inner->type(), true),
                             arrow::Buffer::from_vector(std::vector<int32_t>(kRows + 1, 0)), inner,
                             arrow::NullBuffer::from_bools(std::vector<bool>(kRows, false)))
          .value();
  std::vector<int64_t> ids(kRows);
  for (int i = 0; i < kRows; ++i) ids[i] = i;
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", list->type(), true)});
  auto batch = arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), list});
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(table.append({*batch}).has_value());
  auto sample = sample_training_data(*table.open(), "vec", 10);
  // Unlike a column of single vectors, where all nulls give an empty sample, a list-of-vectors
  // column without any vector is an error. Callers cannot count on an empty result here.
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error().kind(), TorvoError::Kind::kIndex);
  EXPECT_EQ(sample.error().message(), "No non-null training data found");
}

// Training from sampled rows (single rows, or blocks where the column holds nulls) still gives
// an index whose full search finds the exact nearest rows.
TEST(VectorIndexBuildTest, AnIndexTrainedOnSampledRowsSearchesExactly) {
  for (bool nullable : {false, true}) {
    SCOPED_TRACE(nullable ? "nullable" : "not nullable");
    auto null_at = [nullable](int r) { return nullable && r % 4 == 1; };
    auto ds = nested_vector_table("searched", 3000, nullable, null_at);
    auto p = ivf(4);
    p.sample_rate = 16;  // 64 training rows of 3000: sampled, not scanned
    CreateIndexBuilder builder(ds, {"meta.emb"}, IndexType::kVector, params({p}));
    builder.name = "emb_idx";
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    auto index = dsindex::open_vector_index_by_uuid(*builder.dataset, "meta.emb",
                                                    table::uuid_to_string(entry->uuid), nullptr);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    // In the nullable round rows 1, 5, 9 and so on are null, 750 of 3,000, which leaves 2,250. The
    // sample decides the centroids alone; all vectors still have to be stored.
    EXPECT_EQ((*index)->num_rows(), nullable ? 2250u : 3000u);
    index::NoPrefilter none;
    for (float x : {0.0f, 1234.2f, 2999.0f, 1001.0f}) {
      SCOPED_TRACE(x);
      index::VectorQuery q;
      // The query lies on the same line as the stored vectors, so its squared distance to row r is
      // 2 * (r - x)^2 and the order is that of |r - x|. This is what lets the expected rows be
      // worked out from numbers alone.
      q.key = index::make_values(std::vector<float>{x, x + 0.5f});
      q.k = 3;
      // As many probes as there are partitions, so the result does not hang on how good the
      // sampled centroids are.
      q.maximum_nprobes = 4;
      auto ranked = (*index)->find_partitions(q);
      ASSERT_TRUE(ranked.has_value()) << ranked.error().to_string();
      std::vector<std::pair<float, uint64_t>> hits;
      for (size_t i = 0; i < ranked->first.size(); ++i) {
        q.dist_q_c = ranked->second[i];
        auto b = (*index)->search_in_partition(ranked->first[i], q, none, nullptr);
        ASSERT_TRUE(b.has_value()) << b.error().to_string();
        const auto& d = b->column_by_name("_distance")->template as<arrow::Float32Array>();
        const auto& r = b->column_by_name("_rowid")->template as<arrow::UInt64Array>();
        // Row ids are addresses: fragments of 700 rows.
        for (int64_t j = 0; j < b->num_rows(); ++j) {
          // A row id holds the fragment in its upper 32 bits and the offset in its lower ones.
          // Fragment 1, offset 534 is row 700 + 534 = 1234. This works as long as the fragments
          // before it are full with 700 rows.
          hits.emplace_back(d.value(j), (r.value(j) >> 32) * 700 + (r.value(j) & 0xffffffffu));
        }
      }
      std::sort(hits.begin(), hits.end());
      ASSERT_GE(hits.size(), 3u);
      // The nearest live rows by brute force.
      std::vector<std::pair<double, uint64_t>> want;
      for (int r = 0; r < 3000; ++r) {
        // For 1234.2 the nearest rows are 1234, 1235 and 1233. In the nullable round 1233 is null,
        // so 1236 takes its place.
        if (!null_at(r)) want.emplace_back(std::abs(r - double(x)), r);
      }
      std::sort(want.begin(), want.end());
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hits[i].second, want[i].second) << "hit " << i;
    }
  }
}

// A split of an index on a vector column inside a struct, named by its dotted path: a quantized
// index reads the partition's vectors back from the table by that path.
TEST(VectorIndexBuildTest, AnIndexOfANestedColumnSplitsByVectorsReadAlongItsPath) {
  auto ds = nested_vector_table("nested_split", 3000, true, [](int r) { return r % 4 == 1; });
  CreateIndexBuilder builder(ds, {"meta.emb"}, IndexType::kVector,
                             params({ivf(4), index::SQBuildParams{}}));
  builder.name = "emb_idx";
  ASSERT_TRUE(builder.execute().has_value());
  ds = builder.dataset;
  // 2,250 vectors in 4 partitions are 562.5 on average, so one partition at least is above 500
  // whatever the training made of them, and there is something to split.
  index::set_ivf_adjust_thresholds_for_testing(index::IvfAdjustThresholds{500, 0});
  auto optimized = optimize_index_deltas(ds, {}, merge_vector_index_deltas);
  // The thresholds are global to the process. They are put back before the first assertion,
  // because a failing one leaves the test at once and the small limits would then apply to the
  // tests after it.
  index::set_ivf_adjust_thresholds_for_testing(std::nullopt);
  ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
  auto indices = commit::load_indices(*ds).value();
  ASSERT_EQ(indices->size(), 1u);
  auto index = dsindex::open_vector_index_by_uuid(
      *ds, "meta.emb", table::uuid_to_string(indices->front().uuid), nullptr);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  // A split moves vectors between partitions and must lose none, so the count is still that of the
  // rows that are not null.
  EXPECT_EQ((*index)->num_rows(), 2250u);
  EXPECT_GT((*index)->total_partitions(), 4u);
}

TEST(VectorIndexBuildTest, FloatWidthsAndBitVectorsKeepTheirStoredTypes) {
  struct Case {
    DataType element;
    DistanceType dt;
    DataType stored;
  };
  const std::vector<Case> cases = {
      {DataType::float16(), DistanceType::kL2, DataType::float32()},
      {DataType::float64(), DistanceType::kL2, DataType::float32()},
      {DataType::uint8(), DistanceType::kHamming, DataType::uint8()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element.to_string());
    auto t = Table::make(c.element, 400);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({ivf(3)}, c.dt));
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    auto aux = read_file(*builder.dataset, *entry, layout::kAuxiliaryFile);
    EXPECT_EQ(aux.schema->field(1).type().value_type(), c.stored);
    auto idx = read_file(*builder.dataset, *entry, layout::kIndexFile);
    EXPECT_EQ(idx.ivf().centroids->value_type(), c.element.id() == arrow::TypeId::kUInt8 ? DataType::uint8() : c.element);
    size_t expected = 0;
    const auto row_ids = t.row_ids();
    for (const auto& r : t.rows) {
      // Bit vectors have no non-finite values: only nulls are left out.
      const bool ok = c.element.id() == arrow::TypeId::kUInt8 ? r.v.has_value() : usable(r, c.dt);
      expected += ok && row_ids.contains(r.id);
    }
    EXPECT_EQ(static_cast<size_t>(aux.rows.num_rows()), expected);
  }
}

TEST(VectorIndexBuildTest, AFailureBeforeTheFilesAreFinishedLeavesTheVersionAndARerunSucceeds) {
  auto t = Table::make(DataType::float32(), 300);
  const uint64_t version = t.dataset->version();
  // The failure strikes once before the first file is finished and once before the second, when
  // the first already exists. Nothing may be left in either case.
  for (std::string_view file : {layout::kAuxiliaryFile, layout::kIndexFile}) {
    SCOPED_TRACE(file);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({ivf(2)}));
    builder.vector_before_finish = [file](std::string_view name) -> Result<void> {
      if (name == file) return fail(TorvoError::io("injected write failure"));
      return {};
    };
    auto result = builder.execute();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("injected write failure"), std::string::npos);
    auto reopened = *t.table.open();
    EXPECT_EQ(reopened->version(), version);
    EXPECT_TRUE(no_index_dirs(*reopened));
  }
  CreateIndexBuilder again(t.dataset, {"vec"}, IndexType::kVector, params({ivf(2)}));
  auto entry = again.execute();
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  // The failed builds used up no version, so the one that succeeds is the next after the starting
  // one.
  EXPECT_EQ(again.dataset->version(), version + 1);
  auto indices = commit::load_indices(*again.dataset).value();
  ASSERT_EQ(indices->size(), 1u);
  EXPECT_EQ(indices->at(0).uuid, entry->uuid);
}

// A cleanup that takes unverified files, run before a build finishes its last file (the first
// one, finished, is named by no version yet): every kind either commits with both files and
// opens holding every usable live row, or the commit is refused, to be built again, with no
// entry committed. A listing after the build would find the last file alone, and the
// index would commit without its auxiliary file.
TEST(VectorIndexBuildTest, ACleanupOfUnverifiedFilesMidBuildLeavesAWholeIndexOrARefusal) {
  const index::HnswBuildParams hnsw = small_hnsw();
  const index::PQBuildParams pq = small_pq();
  const std::vector<std::pair<std::string, std::vector<index::BuildStage>>> kinds = {
      {"flat", {ivf(2)}},
      {"pq", {ivf(2), pq}},
      {"sq", {ivf(2), index::SQBuildParams{}}},
      {"rq", {ivf(2), index::RQBuildParams{}}},
      {"hnsw_flat", {ivf(2), hnsw}},
      {"hnsw_sq", {ivf(2), hnsw, index::SQBuildParams{}}},
  };
  for (const auto& [name, stages] : kinds) {
    SCOPED_TRACE(name);
    // Each kind gets a table of its own, as the cleanup works on the whole table and would
    // otherwise reach the indexes of the kinds before.
    auto t = Table::make(DataType::float32(), 600);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params(stages));
    builder.name = name;
    bool pruned = false;
    builder.vector_before_finish = [&](std::string_view file) -> Result<void> {
      // Waits for the index file, because the auxiliary file is finished by then and is the one at
      // risk. The flag makes the cleanup run once and shows afterwards that it ran at all.
      if (file != layout::kIndexFile || pruned) return {};
      pruned = true;
      return testing::prune_unverified(t.table);
    };
    auto entry = builder.execute();
    ASSERT_TRUE(pruned);
    auto latest = *t.table.open();
    const auto indices = commit::load_indices(*latest).value();
    // Both outcomes are allowed, depending on whether the cleanup took the finished file. What
    // must not happen is a committed entry with a file missing, which the checks below would show.
    if (!entry) {
      EXPECT_EQ(entry.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
          << entry.error().to_string();
      EXPECT_TRUE(indices->empty());
      continue;
    }
    ASSERT_EQ(indices->size(), 1u);
    std::vector<std::string> names;
    for (const auto& f : *indices->at(0).files) names.push_back(f.path);
    EXPECT_EQ(names, (std::vector<std::string>{"auxiliary.idx", "index.idx"}));
    auto index = dsindex::open_vector_index_by_uuid(*latest, "vec",
                                                    table::uuid_to_string(entry->uuid), nullptr);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ((*index)->num_rows(), t.usable_live_rows());
  }
}

// The same beside the writes that rewrite a vector index into a new directory: an update with
// rows appended since (beside a cleanup of unverified files), and the remap of a compaction
// (its first index file removed, as such a cleanup would; a cleanup would also take the
// compaction's data files, which its commit checks).
TEST(VectorIndexBuildTest, ACleanupOfUnverifiedFilesMidRewriteLeavesAWholeIndexOrARefusal) {
  for (const auto& [what, rewrite] : testing::index_rewrites()) {
    SCOPED_TRACE(what);
    auto t = Table::make(DataType::float32(), 600);
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({ivf(2)}));
    builder.name = "vec_idx";
    ASSERT_TRUE(builder.execute().has_value());
    auto ds = builder.dataset;
    if (what == "optimize") {
      auto more = make_rows(600, 40, 8);
      auto appended = testing::append_table(ds, {to_batch(more, DataType::float32())}, 400);
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      ds = *appended;
      // The appended rows are added to the expectation as well, since the updated index has to
      // cover them: rows 600 to 639, less the unusable ones.
      t.rows.insert(t.rows.end(), more.begin(), more.end());
    }
    std::optional<Result<void>> pruned;
    // The hook fires after the next index file that is written, so it is set up after the first
    // build and right before the rewrite. The function it returns tells whether it fired.
    auto ran = testing::after_next_index_file(t.table, [&](const io::ObjectPath& file) {
      pruned = what == "optimize" ? testing::prune_unverified(t.table)
                                  : t.table.store->delete_object(file);
    });
    auto written = rewrite(ds);
    ASSERT_TRUE(ran());
    // Two levels are checked: that the action was taken, and that it succeeded. Without this, a
    // rewrite left undisturbed would pass for one that withstood the removal.
    ASSERT_TRUE(pruned.has_value() && pruned->has_value());
    // The live rows are counted from this dataset, so it has to be the newest version before the
    // comparison below.
    t.dataset = *t.table.open();
    const auto indices = commit::load_indices(*t.dataset).value();
    if (!written) {
      EXPECT_EQ(written.error().kind(), TorvoErrorKind::kRetryableCommitConflict)
          << written.error().to_string();
      continue;
    }
    ASSERT_EQ(indices->size(), 1u);
    auto index = dsindex::open_vector_index_by_uuid(*t.dataset, "vec",
                                                    table::uuid_to_string(indices->at(0).uuid),
                                                    nullptr);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ((*index)->num_rows(), t.usable_live_rows());
  }
}

TEST(VectorIndexBuildTest, AppendsAndDeletesDuringABuildBothCommit) {
  struct Case {
    std::string what;
    std::function<Result<uint64_t>(TestTable&)> write;
  };
  const std::vector<Case> cases = {
      {"append", [](TestTable& table) { return table.append({to_batch(make_rows(5000, 50, 9), DataType::float32())}); }},
      {"delete", [](TestTable& table) { return table.delete_rows(1, {0, 1, 2}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = Table::make(DataType::float32(), 900);
    const RoaringBitmap built_over = t.dataset->fragment_bitmap();
    const uint64_t read_version = t.dataset->version();
    CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({ivf(2)}));
    bool wrote = false;
    builder.vector_before_finish = [&](std::string_view name) -> Result<void> {
      if (name != layout::kIndexFile || wrote) return {};
      // Set before the write, so the write happens once even if the hook is called again.
      wrote = true;
      TRY(c.write(t.table));
      return {};
    };
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    ASSERT_TRUE(wrote);
    // One version comes from the concurrent write and one from the index commit on top of it. The
    // entry still names the version that was read, from which a reader can tell what the index has
    // seen.
    EXPECT_EQ(builder.dataset->version(), read_version + 2);
    EXPECT_EQ(entry->dataset_version, read_version);
    // The coverage is that of the snapshot the build read and is not widened to the newer version.
    // Claiming the appended fragment would hide its rows from a search that trusts the coverage.
    EXPECT_EQ(*entry->fragment_bitmap, built_over);
    if (c.what == "append") {
      // The appended fragment is not covered.
      EXPECT_EQ(builder.dataset->manifest().fragments->size(),
                t.dataset->manifest().fragments->size() + 1);
      EXPECT_FALSE(entry->fragment_bitmap->contains(
          static_cast<uint32_t>(builder.dataset->manifest().fragments->back().id)));
    }
    auto indices = commit::load_indices(*builder.dataset).value();
    ASSERT_EQ(indices->size(), 1u);
    EXPECT_EQ(*indices->at(0).fragment_bitmap, built_over);
  }
}

TEST(VectorIndexBuildTest, ARewriteOfIndexedFragmentsDuringABuildMakesItsCommitRetry) {
  auto t = Table::make(DataType::float32(), 900);
  const uint64_t read_version = t.dataset->version();
  CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params({ivf(2)}));
  std::optional<uint64_t> rewritten;
  builder.vector_before_finish = [&](std::string_view name) -> Result<void> {
    if (name != layout::kIndexFile || rewritten) return {};
    // Fragment 1 rewritten as a new fragment over the same data files (a compaction that keeps
    // its rows).
    TRY_ASSIGN(auto latest, t.table.open());
    table::Fragment old = latest->manifest().fragments->at(1);
    table::Fragment moved = old;
    // The id must be new, as an old one would make the moved fragment look like one the index
    // already covers.
    moved.id = *latest->manifest().max_fragment_id + 1;
    table::op::Rewrite rewrite;
    rewrite.groups.push_back(table::RewriteGroup{{old}, {moved}});
    commit::CommitBuilder commit{std::shared_ptr<const Dataset>(latest)};
    TRY_ASSIGN(auto done, std::move(commit).execute(
                              table::Transaction::create(latest->version(), std::move(rewrite))));
    // The version is kept so that the table can be shown to stand exactly there after the refused
    // index commit.
    rewritten = done->version();
    return {};
  };
  auto entry = builder.execute();
  ASSERT_TRUE(rewritten.has_value());
  ASSERT_FALSE(entry.has_value());
  // An append or a delete leaves the covered fragments in place, but here fragment 1 is gone, and
  // with it the row ids the finished index holds for it. The commit is refused as retryable and
  // not merged.
  EXPECT_EQ(entry.error().kind(), TorvoErrorKind::kRetryableCommitConflict) << entry.error().to_string();
  auto latest = *t.table.open();
  EXPECT_EQ(latest->version(), *rewritten);
  EXPECT_TRUE(commit::load_indices(*latest).value()->empty());

  // Built again over the rewritten version, the index covers the new fragment.
  CreateIndexBuilder again(latest, {"vec"}, IndexType::kVector, params({ivf(2)}));
  auto built = again.execute();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  // Building again starts from the rewritten snapshot, so the coverage names the new fragment id
  // in place of the old one.
  EXPECT_EQ(*built->fragment_bitmap, latest->fragment_bitmap());
  EXPECT_GT(again.dataset->version(), read_version + 1);
}

}  // namespace
}  // namespace torvo
