// The index operations of a table: creation requests, the listing, statistics and waiting.
//
//   CreateIndexRequest request;
//   request.index.kind = IndexKind::Kind::kBTree;
//   request.columns = {"rt"};                        // named "rt_idx" by the engine
//   TRY(table->create_index(std::move(request)));    // commits a new version
//   TRY_ASSIGN(auto listed, table->list_indices());
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvodb/error.h"

namespace torvodb {

enum class DistanceType : uint8_t { kL2, kCosine, kDot, kHamming };

// The options of the vector kinds; each kind reads the fields it has.
struct VectorIndexOptions {
  std::optional<uint32_t> num_partitions;
  std::optional<uint32_t> target_partition_size;
  std::optional<uint32_t> num_sub_vectors;
  std::optional<uint32_t> num_bits;
  uint32_t sample_rate = 256;
  uint32_t max_iterations = 50;
  uint32_t m = 20;
  uint32_t ef_construction = 300;
  DistanceType distance_type = DistanceType::kL2;
};

struct IndexKind {
  enum class Kind : uint8_t {
    kAuto,
    kBTree,
    kBitmap,
    kLabelList,
    kFTS,
    kIvfFlat,
    kIvfPq,
    kIvfSq,
    kIvfRq,
    kIvfHnswPq,
    kIvfHnswSq,
  };
  Kind kind = Kind::kAuto;
  VectorIndexOptions vector{};         // the vector kinds
  std::string fts_params_json = "{}";  // FTS: the full-text parameters
};

// "BTree", "Bitmap", "LabelList", "FTS", "IVF Flat", "IVF PQ", ...; empty for Auto.
std::string_view index_kind_display(IndexKind::Kind kind);

struct CreateIndexRequest {
  IndexKind index{};
  std::vector<std::string> columns{};  // exactly one
  std::optional<std::string> name{};   // absent: "<column>_idx"
  bool replace = true;
  bool train = true;
};

// The database layer's index kinds.
enum class IndexType : uint8_t {
  kIvfFlat,
  kIvfSq,
  kIvfPq,
  kIvfRq,
  kIvfHnswPq,
  kIvfHnswSq,
  kBTree,
  kBitmap,
  kLabelList,
  kFTS,
  // Kinds the engine builds and lists that tables do not create themselves. Known here so that
  // list_indices shows such an index instead of hiding it, and wait_for_index can find it.
  kNGram,
  kZoneMap,
  kBloomFilter,
  kIvfHnswFlat,
};

// Any letter case: "btree", "LabelList", "inverted", "ngram", "zonemap" ...; anything else is InvalidInput "the
// input value <text> is not a valid IndexType".
Result<IndexType> index_type_from_name(std::string_view text);

struct IndexDescription {
  std::string name;
  IndexType index_type = IndexType::kBTree;
  std::vector<std::string> columns;
  friend bool operator==(const IndexDescription&, const IndexDescription&) = default;
};

struct IndexStatistics {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  IndexType index_type = IndexType::kBTree;
  std::optional<DistanceType> distance_type;
  std::optional<uint32_t> num_indices;
  std::optional<double> loss;
};

// Reads the engine's statistics text of an index.
Result<IndexStatistics> parse_index_statistics(std::string_view text);

// "7200s", "1.5s", "250ms", "3µs", "0ns".
std::string short_duration_text(std::chrono::nanoseconds duration);

}  // namespace torvodb
