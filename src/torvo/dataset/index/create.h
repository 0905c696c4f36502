// Creating an index on a dataset: check the column and the name, build the index files, commit
// one CreateIndex transaction and read the new entry back from the committed version.
//
//   CreateIndexBuilder builder(dataset, {"rt"}, IndexType::kBTree,
//                              std::make_shared<ScalarIndexParameters>(
//                                  ScalarIndexParameters::for_builtin(IndexType::kBTree)));
//   builder.replace = true;
//   TRY_ASSIGN(auto entry, builder.execute());   // builder.dataset is now the new version
//
// Scalar kinds (and custom scalar plugins such as "json"), the full-text kind and the IVF
// vector kinds are built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/build.h"
#include "torvo/index/vector/builder/params.h"
#include "torvo/linalg/distance_type.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo {

// The kind of an index; the code is stored in one byte.
enum class IndexType : uint8_t {
  kScalar = 0,
  kBTree = 1,
  kBitmap = 2,
  kLabelList = 3,
  kInverted = 4,
  kNGram = 5,
  kFragmentReuse = 6,
  kMemWal = 7,
  kZoneMap = 8,
  kBloomFilter = 9,
  kRTree = 10,
  kVector = 100,
  kIvfFlat = 101,
  kIvfSq = 102,
  kIvfPq = 103,
  kIvfHnswSq = 104,
  kIvfHnswPq = 105,
  kIvfHnswFlat = 106,
  kIvfRq = 107,
};

inline bool is_vector_kind(IndexType type) { return static_cast<uint8_t>(type) >= 100; }
// "Scalar", "BTree", ..., "IvfRq".
std::string_view index_type_debug_name(IndexType type);
// As users see it: "BTree" also for Scalar, "IVF_PQ" for Vector and IvfPq, "IVF_FLAT", ...
std::string_view index_type_display(IndexType type);
// 0 for the scalar and system kinds, 1 for Vector..IvfHnswFlat, 2 for IvfRq.
int32_t index_type_version(IndexType type);
// The forms index metadata and messages carry: "BTree" or "BTREE", "IVF_PQ", "Vector", ...
// (case-sensitive; Scalar, BloomFilter and RTree have none). Anything else is InvalidInput
// "invalid index type: <text>".
Result<IndexType> parse_index_type(std::string_view text);
// Rows per IVF partition the builds aim for; the maximum is 4x, the minimum 1/4 of it.
uint64_t target_partition_size(IndexType type);
inline uint64_t max_partition_size(IndexType type) { return target_partition_size(type) * 4; }
inline uint64_t min_partition_size(IndexType type) { return target_partition_size(type) / 4; }
// The plugin of a built-in scalar kind ("btree", ...); any other kind is Index "Invalid index
// type".
Result<std::string> builtin_scalar_plugin(IndexType type);

// Index parameters: the family name picks the build road, the concrete type is checked there.
class IndexParams {
 public:
  virtual ~IndexParams() = default;
  virtual std::string_view index_name() const = 0;
};

inline constexpr std::string_view kScalarIndexFamily = "__torvo_scalar_index";
inline constexpr std::string_view kVectorIndexFamily = "__torvo_vector_index";

class ScalarIndexParameters final : public IndexParams {
 public:
  explicit ScalarIndexParameters(ScalarIndexParams params) : params(std::move(params)) {}
  // The built-in plugin of the kind, no JSON parameters.
  static Result<ScalarIndexParameters> for_builtin(IndexType type);
  std::string_view index_name() const override { return kScalarIndexFamily; }
  ScalarIndexParams params;
};

// The stages of a vector build by kind, in the order of index::BuildStage's alternatives.
enum class BuildStageKind : uint8_t { kIvf, kHnsw, kPQ, kSQ, kRQ };
inline BuildStageKind stage_kind(const index::BuildStage& stage) {
  return static_cast<BuildStageKind>(stage.index());
}
// A stage of the kind with every parameter at its default.
index::BuildStage default_stage(BuildStageKind kind);

class VectorIndexParameters final : public IndexParams {
 public:
  std::string_view index_name() const override { return kVectorIndexFamily; }
  // The kind the stage list describes (Vector when it describes none).
  IndexType derived_kind() const;

  // The usual stage lists, in build order, each with index file version 1.
  static VectorIndexParameters ivf_flat(index::IvfBuildParams ivf, linalg::DistanceType distance);
  static VectorIndexParameters ivf_pq(index::IvfBuildParams ivf, index::PQBuildParams pq,
                                      linalg::DistanceType distance);
  // 8-bit scalar quantization.
  static VectorIndexParameters ivf_sq(index::IvfBuildParams ivf, uint64_t sample_rate,
                                      linalg::DistanceType distance);
  // RaBitQ with the fast rotation.
  static VectorIndexParameters ivf_rq(index::IvfBuildParams ivf, uint8_t num_bits,
                                      linalg::DistanceType distance);
  static VectorIndexParameters ivf_hnsw_pq(index::IvfBuildParams ivf, index::HnswBuildParams hnsw,
                                           index::PQBuildParams pq, linalg::DistanceType distance);
  static VectorIndexParameters ivf_hnsw_sq(index::IvfBuildParams ivf, index::HnswBuildParams hnsw,
                                           uint64_t sample_rate, linalg::DistanceType distance);

  std::vector<index::BuildStage> stages;
  // 1: the current IVF_PQ layout; any other value asks for the older one.
  uint8_t index_file_version = 1;
  // IVF_PQ and IVF_RQ codes stored row by row instead of in the scoring layout.
  bool no_transpose = false;
  linalg::DistanceType distance_type = linalg::DistanceType::kL2;
};

class InvertedIndexParameters final : public IndexParams {
 public:
  std::string_view index_name() const override { return "INVERTED"; }
  std::string params_json = "{}";
};

struct CreateIndexBuilder {
  CreateIndexBuilder(std::shared_ptr<Dataset> dataset, std::vector<std::string> columns,
                     IndexType index_type, std::shared_ptr<const IndexParams> params);

  std::shared_ptr<Dataset> dataset;
  std::vector<std::string> columns;
  IndexType index_type;
  std::shared_ptr<const IndexParams> params;
  std::optional<std::string> name;
  std::optional<std::vector<uint32_t>> fragments;
  std::optional<std::string> index_uuid;
  std::shared_ptr<IndexBuildProgress> progress = std::make_shared<NoopIndexBuildProgress>();
  // Training rows prepared by the caller (B-tree only).
  query::exec::SendableRecordBatchStream preprocessed_data;
  std::shared_ptr<const table::TransactionProperties> transaction_properties;
  bool replace = false;
  bool train = true;
  // Tests: called before each vector index file is finished.
  std::function<Result<void>(std::string_view)> vector_before_finish;

  // Builds the index files and describes the new index; commits nothing.
  Result<table::IndexMetadata> execute_uncommitted();
  // Builds, commits (replacing the entries of the same name when `replace`), moves `dataset`
  // to the committed version and returns the committed entry.
  Result<table::IndexMetadata> execute();
};

// Commits a version without the entries named `name` (every delta of the index); a name no
// entry has is IndexNotFound "name=<name>". The index files stay for cleanup to remove.
Result<std::shared_ptr<Dataset>> drop_index(const std::shared_ptr<Dataset>& dataset,
                                            const std::string& name);

// The 36-character hyphenated form or 32 hex digits, either case.
Result<table::Uuid> parse_uuid(std::string_view text);

}  // namespace torvo
