// 2.0 binary and string fields stored as lists of bytes over two columns.
#include "platform/arrow/array_data.h"
#include "torvo/encoding/v2/decoder_internal.h"

namespace torvo::encoding::detail {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

// The bytes of a List<UInt8> (LargeList for the large types) as an array of `type`: the list's
// offsets and validity stay, its items become the values. The result is always checked in full
// (offsets within the bytes, text as UTF-8 cut at character boundaries), whether or not the read
// validates its values: bytes stored as lists carry no promise of being text. A list that is not
// one of bytes can come only from a damaged page, so the read fails with that reason rather than
// stopping the process.
Result<ArrayRef> binary_from_list(const ArrayRef& list, const DataType& type) {
  const arrow::ArrayData& data = *list->data();
  if (data.children.size() != 1 || data.buffers.size() < 2) {
    return std::unexpected(TorvoError::internal("a byte list decoded without its items"));
  }
  const arrow::ArrayData& items = *data.children[0];
  if (items.buffers.size() < 2 || items.type.id() != TypeId::kUInt8) {
    return std::unexpected(TorvoError::internal("the items of a byte list are not bytes"));
  }
  arrow::BufferRef values = items.buffers[1] ? items.buffers[1] : arrow::Buffer::empty();
  if (items.offset != 0) values = values->slice(items.offset, items.length);
  std::vector<arrow::BufferRef> buffers{data.buffers[0], data.buffers[1], std::move(values)};
  TRY_ASSIGN(auto out, arrow::ArrayData::make(type, data.length, std::move(buffers), {}, nullptr,
                                              data.offset));
  return arrow::make_array(std::move(out));
}

class BinaryDecodeTask final : public DecodeArrayTask {
 public:
  BinaryDecodeTask(DataType type, std::unique_ptr<DecodeArrayTask> inner)
      : type_(std::move(type)), inner_(std::move(inner)) {}

  Result<ArrayRef> decode() override {
    TRY_ASSIGN(auto list, inner_->decode());
    return binary_from_list(list, type_);
  }

 private:
  DataType type_;
  std::unique_ptr<DecodeArrayTask> inner_;
};

class BinaryShortRead final : public ShortRead {
 public:
  BinaryShortRead(std::unique_ptr<ShortRead> inner, DataType type)
      : inner_(std::move(inner)), type_(std::move(type)) {}

  Result<ArrayRef> finish() override {
    TRY_ASSIGN(auto list, inner_->finish());
    return binary_from_list(list, type_);
  }

 private:
  std::unique_ptr<ShortRead> inner_;
  DataType type_;
};

// The list decoder of the field's offsets and bytes, read back as the field's own type.
class BinaryPageDecoder final : public FieldDecoder {
 public:
  BinaryPageDecoder(std::unique_ptr<FieldDecoder> inner, DataType type)
      : inner_(std::move(inner)), data_type_(std::move(type)) {}

  std::string debug_string() const override {
    return fmt::format("BinaryPageDecoder {{ inner: {}, data_type: {} }}", inner_->debug_string(),
                       data_type_.to_string());
  }
  Result<void> wait_for_loaded(uint64_t need) override { return inner_->wait_for_loaded(need); }
  uint64_t rows_loaded() const override { return inner_->rows_loaded(); }
  uint64_t num_rows() const override { return inner_->num_rows(); }
  uint64_t rows_drained() const override { return inner_->rows_drained(); }
  Result<DrainedTask> drain(uint64_t n) override {
    TRY_ASSIGN(auto drained, inner_->drain(n));
    drained.task = std::make_unique<BinaryDecodeTask>(data_type_, std::move(drained.task));
    return drained;
  }
  const DataType& data_type() const override { return data_type_; }

 private:
  std::unique_ptr<FieldDecoder> inner_;
  DataType data_type_;
};

class BinaryFieldScheduler;

class BinarySchedulingJob final : public SchedulingJob {
 public:
  BinarySchedulingJob(const BinaryFieldScheduler& scheduler, std::unique_ptr<SchedulingJob> inner)
      : scheduler_(scheduler), inner_(std::move(inner)) {}
  std::string debug_string() const override;
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override;
  uint64_t num_rows() const override { return inner_->num_rows(); }

 private:
  const BinaryFieldScheduler& scheduler_;
  std::unique_ptr<SchedulingJob> inner_;
};

class BinaryFieldScheduler final : public FieldScheduler {
 public:
  BinaryFieldScheduler(FieldSchedulerRef varbin, DataType type)
      : varbin_scheduler_(std::move(varbin)), data_type_(std::move(type)) {}

  std::string debug_string() const override {
    return fmt::format("BinaryFieldScheduler {{ varbin_scheduler: {}, data_type: {} }}",
                       varbin_scheduler_->debug_string(), data_type_.to_string());
  }
  // Forwarded rather than answered at once: the byte list's scheduler needs no preparation
  // today, but one that keeps per-read state would otherwise go unprepared.
  Result<void> initialize(SchedulingContext& context) const override {
    return varbin_scheduler_->initialize(context);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY_ASSIGN(auto inner, varbin_scheduler_->schedule_ranges(ranges));
    return std::make_unique<BinarySchedulingJob>(*this, std::move(inner));
  }
  uint64_t num_rows() const override { return varbin_scheduler_->num_rows(); }
  bool short_reads() const override { return varbin_scheduler_->short_reads(); }
  Result<std::unique_ptr<ShortRead>> short_read(const std::vector<RowRange>& ranges,
                                                const EncodingsIoRef& io,
                                                uint64_t top_level_row) const override {
    TRY_ASSIGN(auto inner, varbin_scheduler_->short_read(ranges, io, top_level_row));
    return std::unique_ptr<ShortRead>(
        std::make_unique<BinaryShortRead>(std::move(inner), data_type_));
  }

  const DataType& data_type() const { return data_type_; }

 private:
  FieldSchedulerRef varbin_scheduler_;
  DataType data_type_;
};

std::string BinarySchedulingJob::debug_string() const {
  return fmt::format("BinarySchedulingJob {{ scheduler: {}, inner: {} }}",
                     scheduler_.debug_string(), inner_->debug_string());
}

Result<ScheduledScanLine> BinarySchedulingJob::schedule_next(SchedulingContext& context,
                                                             const PriorityRange& priority) {
  // Scan lines carry only ready decoders, and the factory makes this job only for the four
  // binary and string types, so every decoder is wrapped as it comes.
  TRY_ASSIGN(auto line, inner_->schedule_next(context, priority));
  for (auto& item : line.decoders) {
    item.decoder =
        std::make_unique<BinaryPageDecoder>(std::move(item.decoder), scheduler_.data_type());
  }
  return line;
}

}  // namespace

FieldSchedulerRef make_binary_scheduler(FieldSchedulerRef varbin, DataType type) {
  return std::make_shared<BinaryFieldScheduler>(std::move(varbin), std::move(type));
}

}  // namespace torvo::encoding::detail
