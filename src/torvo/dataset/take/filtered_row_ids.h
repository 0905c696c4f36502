// The row ids a filter plan selects, as one set: the allow list of a search restricted to the
// rows that pass a filter.
//
//   FilteredRowIdsLoader loader(TRY(filter_plan->execute(0, context)));
//   RowAddrTreeMap allowed = TRY(std::move(loader).collect());
//
// The stream's batches carry a _rowid column (UInt64; nulls are skipped). The loader is used
// once: collecting reads the stream to its end, one batch at a time.
#pragma once

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"

namespace torvo::take {

class FilteredRowIdsLoader {
 public:
  explicit FilteredRowIdsLoader(query::exec::SendableRecordBatchStream stream)
      : stream_(std::move(stream)) {}

  // A stream failure fails the collection (the set gathered so far is dropped).
  Result<RowAddrTreeMap> collect() &&;

 private:
  query::exec::SendableRecordBatchStream stream_;
};

}  // namespace torvo::take
