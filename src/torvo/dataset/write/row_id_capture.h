// Capturing the row ids of a scan on their way to its consumer (delete, update, compaction).
//
//   TRY_ASSIGN(auto captured, capture_row_ids(std::move(scan), manifest.uses_stable_row_ids()));
//   ...drain captured.stream (its batches lack `_rowid`)...
//   std::optional<RowIdCollector> ids = captured.receiver.recv();  // sent when the scan ended
//   TRY_ASSIGN(RowAddrTreeMap addrs, ids->row_addresses(index.get()));  // index: stable ids only
//
// Broken promises of the callers (a scan without `_rowid`, row ids that are not UInt64, stable
// row ids resolved without the index) are Internal errors, never user errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/query/exec/stream.h"
#include "platform/runtime/channel.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/table/row_id_index.h"
#include "torvo/table/row_ids.h"

namespace torvo {

class RowIdCollector {
 public:
  // Row addresses, captured in strictly ascending order (tables without stable row ids).
  struct AddressForm {
    RowAddrTreeMap addresses;
    std::optional<uint64_t> last;
  };
  // Stable row ids, one segment per batch, in the order they came.
  struct SequenceForm {
    table::RowIdSequence ids;
  };

  RowIdCollector() = default;  // an empty AddressForm
  static RowIdCollector for_table(bool stable_row_ids);

  bool is_sequence() const { return std::holds_alternative<SequenceForm>(form_); }
  // The stable row ids in the order they came; null for AddressForm.
  const table::RowIdSequence* sequence() const {
    const auto* s = std::get_if<SequenceForm>(&form_);
    return s ? &s->ids : nullptr;
  }
  // One batch's ids. AddressForm refuses an id not above the one before it with the execution
  // error "integers are ordered up to the {position}th element"; the ids before it are kept.
  query::Result<void> capture(std::span<const uint64_t> ids);
  // The captured rows as addresses; SequenceForm resolves them through `index`.
  Result<RowAddrTreeMap> row_addresses(const table::RowIdIndex* index) const;

 private:
  std::variant<AddressForm, SequenceForm> form_;
};

// Wraps a stream that carries `_rowid`: passes its batches on without that column and sends the
// collector on the channel when the input ends (nothing when dropped before).
class RowIdCaptureStream final : public query::exec::RecordBatchStream {
 public:
  RowIdCaptureStream(query::exec::SendableRecordBatchStream input, RowIdCollector collector,
                     runtime::UnboundedSender<RowIdCollector> sender, std::vector<int> projection,
                     int row_id_position, arrow::SchemaRef output_schema);

  arrow::SchemaRef schema() const override { return output_schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override;

 private:
  RowIdCollector collector_;
  runtime::UnboundedSender<RowIdCollector> sender_;
  std::vector<int> projection_;
  query::exec::SendableRecordBatchStream input_;
  int row_id_position_;
  arrow::SchemaRef output_schema_;
  bool sent_ = false;  // the collector goes out once, at the first end
};

struct CapturedRowIds {
  std::unique_ptr<RowIdCaptureStream> stream;
  runtime::UnboundedReceiver<RowIdCollector> receiver;
};

// The first field named exactly `_rowid` holds the ids.
Result<CapturedRowIds> capture_row_ids(query::exec::SendableRecordBatchStream input,
                                       bool stable_row_ids);

// The collector the capture sent, taken without waiting. Internal "Failed to receive row ids: "
// with the channel's reason when there is none: "receiving on an empty channel" while the
// capture stream lives on without having ended, "receiving on a closed channel" once it is gone.
Result<RowIdCollector> take_row_ids(runtime::UnboundedReceiver<RowIdCollector>& receiver);

}  // namespace torvo
