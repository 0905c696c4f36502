// The row-id index of one table version: stable row id -> row address of the live row that
// carries it. Runs of ids are kept as segments, so a fragment of one run costs one entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/table/row_ids.h"

namespace torvo::table {

struct FragmentRowIds {
  uint32_t fragment_id = 0;
  std::shared_ptr<const RowIdSequence> row_ids;
  std::shared_ptr<const DeletionVector> deletions;
};

class RowIdIndex {
 public:
  static Result<RowIdIndex> build(const std::vector<FragmentRowIds>& fragments);
  std::optional<uint64_t> get(uint64_t row_id) const;
  size_t num_chunks() const { return chunks_.size(); }
  uint64_t deep_size_within(DeepSizeContext&) const;

 private:
  struct Chunk {
    uint64_t last;
    U64Segment ids;
    U64Segment addresses;
  };
  std::map<uint64_t, Chunk> chunks_;  // by first id; ranges are disjoint
};

}  // namespace torvo::table

namespace torvo {
template <>
struct CacheValueOf<RowIdIndexKey> {
  using type = table::RowIdIndex;
};
}  // namespace torvo
