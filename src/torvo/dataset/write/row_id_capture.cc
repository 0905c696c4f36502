#include "torvo/dataset/write/row_id_capture.h"

#include <fmt/format.h>

#include <utility>

#include "torvo/core/system_columns.h"
#include "torvo/sql/query_error.h"

namespace torvo {

RowIdCollector RowIdCollector::for_table(bool stable_row_ids) {
  RowIdCollector collector;
  if (stable_row_ids) collector.form_ = SequenceForm{};
  return collector;
}

query::Result<void> RowIdCollector::capture(std::span<const uint64_t> ids) {
  if (auto* sequence = std::get_if<SequenceForm>(&form_)) {
    // A filtered scan yields many empty batches; an empty segment resolves to no address, so
    // it is not kept.
    if (ids.empty()) return {};
    table::RowIdSequence batch(
        {table::U64Segment::from_values(std::vector<uint64_t>(ids.begin(), ids.end()))});
    sequence->ids.extend(std::move(batch));
    return {};
  }
  auto& addresses = std::get<AddressForm>(form_);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (addresses.last && ids[i] <= *addresses.last) {
      return fail(query::QueryError::execution(
          fmt::format("integers are ordered up to the {}th element", i)));
    }
    addresses.addresses.insert(ids[i]);
    addresses.last = ids[i];
  }
  return {};
}

Result<RowAddrTreeMap> RowIdCollector::row_addresses(const table::RowIdIndex* index) const {
  // The collector stays whole (the call is const and may be made again, as the sequence form's
  // is): the bitmap is handed out as a copy, one pass over its compressed containers, small
  // next to the scan that filled it.
  if (const auto* addresses = std::get_if<AddressForm>(&form_)) return addresses->addresses;
  if (index == nullptr) {
    return fail(TorvoError::internal("RowIdIndex required for sequence style row ids"));
  }
  RowAddrTreeMap out;
  for (const auto& segment : std::get<SequenceForm>(form_).ids.segments()) {
    for (uint64_t id : segment.values()) {
      std::optional<uint64_t> address = index->get(id);
      if (!address) return fail(TorvoError::internal("row id missing from index"));
      out.insert(*address);
    }
  }
  return out;
}

RowIdCaptureStream::RowIdCaptureStream(query::exec::SendableRecordBatchStream input,
                                       RowIdCollector collector,
                                       runtime::UnboundedSender<RowIdCollector> sender,
                                       std::vector<int> projection, int row_id_position,
                                       arrow::SchemaRef output_schema)
    : collector_(std::move(collector)),
      sender_(std::move(sender)),
      projection_(std::move(projection)),
      input_(std::move(input)),
      row_id_position_(row_id_position),
      output_schema_(std::move(output_schema)) {}

query::Result<std::optional<query::exec::RecordBatch>> RowIdCaptureStream::next() {
  auto item = input_->next();
  if (!item) return item;
  if (!item->has_value()) {
    if (sent_) return item;
    sent_ = true;
    if (sender_.send(std::exchange(collector_, RowIdCollector())).has_value()) {
      sender_ = {};
      return item;
    }
    return fail(sql::to_query_error(
        TorvoError::internal("the receiver of the captured row ids was dropped")));
  }
  const query::exec::RecordBatch& batch = **item;
  if (row_id_position_ >= batch.num_columns()) {
    return fail(sql::to_query_error(TorvoError::internal("Received a batch without row ids")));
  }
  const auto& column = batch.column(row_id_position_);
  const auto* ids = column->try_as<arrow::UInt64Array>();
  if (ids == nullptr) {
    // The message starts at its first word: the internal error's display already writes ". "
    // before it, and a leading space of its own would double that.
    return fail(sql::to_query_error(TorvoError::internal(
        fmt::format("Row ids had an unexpected type: {}", column->type().to_string()))));
  }
  TRY(collector_.capture(ids->values()));
  auto projected = batch.project(projection_);
  if (!projected) return fail(query::QueryError::arrow(std::move(projected).error()));
  return std::optional<query::exec::RecordBatch>(std::move(*projected));
}

Result<CapturedRowIds> capture_row_ids(query::exec::SendableRecordBatchStream input,
                                       bool stable_row_ids) {
  auto channel = runtime::unbounded_channel<RowIdCollector>();
  const arrow::SchemaRef& schema = input->schema();
  std::optional<int> position;
  std::vector<int> projection;
  for (int i = 0; i < schema->num_fields(); ++i) {
    if (!position && schema->fields()[static_cast<size_t>(i)].name() == kRowIdColumn) {
      position = i;
    } else {
      projection.push_back(i);
    }
  }
  // Broken invariants of the callers (here and in the stream) end the operation with an
  // Internal error rather than the process: the scan's caller reports it like any failure.
  if (!position) return fail(TorvoError::internal("Received a batch without row ids"));
  TRY_ASSIGN(arrow::Schema projected, schema->project(projection));
  auto output = std::make_shared<const arrow::Schema>(std::move(projected));
  auto stream = std::make_unique<RowIdCaptureStream>(
      std::move(input), RowIdCollector::for_table(stable_row_ids), std::move(channel.sender),
      std::move(projection), *position, std::move(output));
  return CapturedRowIds{std::move(stream), std::move(channel.receiver)};
}

Result<RowIdCollector> take_row_ids(runtime::UnboundedReceiver<RowIdCollector>& receiver) {
  auto received = receiver.try_recv();
  if (received) return std::move(*received);
  return fail(TorvoError::internal(
      std::string("Failed to receive row ids: ") +
      (received.error() == runtime::TryRecvError::kEmpty ? "receiving on an empty channel"
                                                         : "receiving on a closed channel")));
}

}  // namespace torvo
