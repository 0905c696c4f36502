// Building indexed tables for tests: tables written and changed through the commit path (so that
// their index entries carry over), and scalar indexes trained with the index package and
// committed as a CreateIndex transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/index_store.h"
#include "torvo/index/prefilter.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/sq.h"
#include "torvo/linalg/distance_type.h"
#include "torvo/table/records.h"

namespace torvo::testing {

// A prefilter that lets through only the listed row addresses.
class AllowRows final : public index::IndexPrefilter {
 public:
  explicit AllowRows(const std::vector<uint64_t>& rows) {
    RowAddrTreeMap m;
    for (uint64_t r : rows) m.insert(r);
    mask_ = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(std::move(m)));
  }
  Result<void> wait_for_ready() override { return {}; }
  bool filters_nothing() const override { return false; }
  std::shared_ptr<const RowAddrMask> mask() const override { return mask_; }

 private:
  std::shared_ptr<const RowAddrMask> mask_;
};

// A new table at `uri` holding `batches`, `rows_per_file` rows per fragment.
Result<std::shared_ptr<Dataset>> create_table(const std::string& uri,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file,
                                              const std::shared_ptr<Session>& session,
                                              bool stable_row_ids = false);
Result<std::shared_ptr<Dataset>> append_table(const std::shared_ptr<Dataset>& dataset,
                                              const std::vector<arrow::RecordBatch>& batches,
                                              uint64_t rows_per_file);
// Deletes rows of one fragment by offset (added to its earlier deletions) in a Delete commit.
Result<std::shared_ptr<Dataset>> delete_offsets(const std::shared_ptr<Dataset>& dataset,
                                                uint64_t fragment_id,
                                                const std::vector<uint32_t>& offsets);
// Deletes the rows `deleted_rows` selects, then compacts the table with the index remap
// deferred, so that a fragment-reuse entry stands; fails when nothing was rewritten.
Result<std::shared_ptr<Dataset>> delete_then_compact_deferring_remap(
    std::shared_ptr<Dataset> dataset, const std::string& deleted_rows);

// Trains the index kind `plugin` ("btree", "bitmap", "zonemap", "bloomfilter", "labellist") on
// `column` over the version's live rows and commits it as `name`, covering every fragment (or,
// without `record_coverage`, with no coverage recorded, as old writers left it). Given
// `fragments`, it is trained on and covers only those, and is added beside any entry of the
// name already there: another delta of that index.
Result<std::shared_ptr<Dataset>> create_scalar_index(
    const std::shared_ptr<Dataset>& dataset, const std::string& column, const std::string& plugin,
    const std::string& name, const std::string& params = "{}", bool record_coverage = true,
    const std::optional<std::vector<uint32_t>>& fragments = std::nullopt);

// Updates the index `name` (trained by create_scalar_index with `plugin`) with the rows of the
// fragments it does not cover, writes the result as a new entry of the name covering every
// fragment, and commits it in place of the old one.
Result<std::shared_ptr<Dataset>> update_scalar_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& plugin,
                                                     const std::string& name);

// The writes that rewrite a table's indexes into new directories, by name: "optimize" (an
// update of every index with the rows appended since) and "compaction" (every fragment into
// one, the indexes remapped).
using IndexRewrite = std::function<Result<void>(std::shared_ptr<Dataset>&)>;
std::vector<std::pair<std::string, IndexRewrite>> index_rewrites();

// Commits the entries as they are (nothing trained), replacing `removed`.
Result<std::shared_ptr<Dataset>> commit_index_entries(
    const std::shared_ptr<Dataset>& dataset, std::vector<table::IndexMetadata> entries,
    std::vector<table::IndexMetadata> removed = {});

// Writes a version whose entries named `names` read as older writers left them: no details and
// index version 0, and, unless kept, no list of their files or of the fragments they cover (the
// commit path would fill both in, so the version is written without it). Returns the table at
// that version.
Result<std::shared_ptr<Dataset>> rewrite_as_older_writer(const std::shared_ptr<Dataset>& dataset,
                                                         const std::vector<std::string>& names,
                                                         bool files = true, bool coverage = true);

// A vector index written the way the index builder lays it out: k-means centroids, the
// quantizer trained on the rows (PQ on residuals), the IVF transformers, one storage per
// partition and, for the graph kinds, HNSW::build over it.
struct VectorIndexSpec {
  std::string type = "IVF_FLAT";  // IVF_FLAT, IVF_PQ, IVF_SQ, IVF_RQ, IVF_HNSW_{FLAT,PQ,SQ}
  linalg::DistanceType distance = linalg::DistanceType::kL2;
  size_t num_partitions = 4;
  uint64_t pq_sub_vectors = 8;
  uint32_t pq_bits = 8;
  index::HnswBuildParams hnsw{};
  // Given centroids (one row per partition) skip k-means.
  std::shared_ptr<const arrow::FixedSizeListArray> centroids{};
  // Given quantizers skip their training: a PQ codebook, SQ bounds, a RaBitQ rotation.
  arrow::ArrayRef pq_codebook{};
  std::optional<index::ScalarQuantizer> sq{};
  std::optional<index::RabitQuantizer> rabitq{};
  // RaBitQ codes written in the 32-row scoring layout, as the index builder writes them.
  bool rq_packed = false;
  uint32_t kmeans_iters = 20;
};

// Writes index.idx and auxiliary.idx into `store` for the rows of `rows` (columns "_rowid" and
// `column`, a FixedSizeList of Float32, or of UInt8 for IVF_FLAT under hamming).
Result<void> write_vector_index_files(index::IndexStore& store, const arrow::RecordBatch& rows,
                                      const std::string& column, const VectorIndexSpec& spec);

// Writes the index over the version's live rows of `column` into a new index directory and
// commits it as `name` covering every fragment. The new entry's uuid text goes to `uuid`.
Result<std::shared_ptr<Dataset>> create_vector_index(const std::shared_ptr<Dataset>& dataset,
                                                     const std::string& column,
                                                     const std::string& name,
                                                     const VectorIndexSpec& spec,
                                                     std::string* uuid = nullptr);

}  // namespace torvo::testing
