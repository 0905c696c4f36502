#include "torvodb/scannable.h"

#include "torvodb/error.h"

namespace torvodb {

namespace {

// Streams report no size estimate.
class ListStream final : public query::exec::RecordBatchStream {
 public:
  ListStream(arrow::SchemaRef schema, std::vector<query::Result<arrow::RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    if (pos_ == items_.size()) return std::nullopt;
    auto& item = items_[pos_++];
    if (!item) return std::unexpected(item.error());
    return std::optional<arrow::RecordBatch>(std::move(*item));
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<query::Result<arrow::RecordBatch>> items_;
  size_t pos_ = 0;
};

}  // namespace

arrow::SchemaRef BatchListSource::schema() const {
  return batches_.empty() ? arrow::Schema::empty() : batches_.front().schema();
}

query::exec::SendableRecordBatchStream BatchListSource::scan() const {
  std::vector<query::Result<arrow::RecordBatch>> items;
  if (batches_.empty()) {
    items.emplace_back(std::unexpected(
        to_query_error(Error::invalid_input("Cannot scan an empty list of record batches"))));
  }
  for (const auto& batch : batches_) items.emplace_back(batch);
  return std::make_unique<ListStream>(schema(), std::move(items));
}

std::optional<uint64_t> BatchListSource::num_rows() const {
  uint64_t rows = 0;
  for (const auto& batch : batches_) rows += static_cast<uint64_t>(batch.num_rows());
  return rows;
}

query::exec::SendableRecordBatchStream SingleBatchSource::scan() const {
  std::vector<query::Result<arrow::RecordBatch>> items;
  items.emplace_back(batch_);
  return std::make_unique<ListStream>(batch_.schema(), std::move(items));
}

}  // namespace torvodb
