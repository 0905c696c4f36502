// 2.0 blob fields: the column holds a packed (position, size) per row; the values are read
// from those byte ranges of the file, only for the rows a read loads.
#include <deque>

#include "torvo/encoding/v2/decoder_internal.h"

namespace torvo::encoding::detail {

namespace {

using arrow::ArrayRef;
using arrow::DataType;

// Joins the loaded values into one large binary array. It owns its buffers and flags, so it can
// run after the decoder that made it has moved on to later rows.
class BlobDecodeTask final : public DecodeArrayTask {
 public:
  BlobDecodeTask(std::vector<arrow::BufferRef> values, std::vector<uint8_t> valid)
      : values_(std::move(values)), valid_(std::move(valid)) {}

  Result<ArrayRef> decode() override {
    const auto n = static_cast<int64_t>(values_.size());
    // One more offset than there are values, starting at 0: sizes 3, 0 and 2 give 0, 3, 3, 5. Null
    // rows carry an empty buffer and so just repeat the offset before them.
    std::vector<int64_t> offsets{0};
    offsets.reserve(values_.size() + 1);
    uint64_t total = 0;
    for (const auto& v : values_) total += static_cast<uint64_t>(v->size());
    std::vector<uint8_t> bytes;
    bytes.reserve(total);
    for (const auto& v : values_) {
      bytes.insert(bytes.end(), v->data(), v->data() + v->size());
      offsets.push_back(static_cast<int64_t>(bytes.size()));
    }
    arrow::BufferRef validity;
    int64_t nulls = 0;
    for (uint8_t v : valid_) nulls += v == 0;
    // With no nulls the validity buffer stays unset, which Arrow reads as every row being valid.
    if (nulls > 0) {
      std::vector<uint8_t> bits((valid_.size() + 7) / 8, 0);
      for (size_t i = 0; i < valid_.size(); ++i) {
        // Packs one byte per row into one bit per row, lowest bit first: row 9 becomes bit 1 of
        // byte 1.
        if (valid_[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      validity = arrow::Buffer::from_vector(bits);
    }
    return arrow::make_array(arrow::ArrayData::make_unchecked(
        DataType::large_binary(), n,
        {validity, arrow::Buffer::from_vector(offsets), arrow::Buffer::from_vector(bytes)}, {},
        nullptr, 0, nulls));
  }

 private:
  std::vector<arrow::BufferRef> values_;
  std::vector<uint8_t> valid_;
};

// Works in two stages: the first wait loads every description of the page, and each wait then
// fetches the values of just the rows it newly covers. Loaded rows queue up in two deques, one of
// values and one of valid flags, whose fronts are the next row to drain.
class BlobFieldDecoder final : public FieldDecoder {
 public:
  // num_rows_ asks the member, not the parameter, which is empty after the move. Members are
  // initialized in the order they are declared, so descriptions_ must stay declared ahead of
  // num_rows_.
  BlobFieldDecoder(std::unique_ptr<FieldDecoder> descriptions, EncodingsIoRef io,
                   uint64_t first_row, uint32_t column_index)
      : descriptions_(std::move(descriptions)),
        io_(std::move(io)),
        num_rows_(descriptions_->num_rows()),
        first_row_(first_row),
        column_index_(column_index) {}

  std::string debug_string() const override {
    return fmt::format("BlobFieldDecoder {{ num_rows: {}, rows_loaded: {}, rows_drained: {} }}",
                       num_rows_, rows_loaded_, rows_drained_);
  }

  // `need` is a row index, so rows up to and including it are loaded, capped at the page's end.
  // Rows loaded earlier are not read again, and a call that needs nothing new returns without any
  // I/O.
  Result<void> wait_for_loaded(uint64_t need) override {
    if (!loaded_) {
      // A load that failed once leaves no descriptions to try again with.
      if (!descriptions_) {
        return std::unexpected(corrupt_page("the blob descriptions of this page failed to load"));
      }
      TRY(load_descriptions());
      loaded_ = true;
    }
    const uint64_t end = std::min(num_rows_, need + 1);
    if (end <= rows_loaded_) return {};
    std::vector<io::ByteRange> ranges;
    std::vector<uint64_t> rows_with_bytes;
    // A damaged description may point anywhere: one that ends past the file is refused here,
    // before any read of it is planned.
    std::optional<uint64_t> file_size;
    for (uint64_t r = rows_loaded_; r < end; ++r) {
      const uint64_t position = positions_[r], size = sizes_[r];
      // Position 1 with size 0 marks a null, while size 0 at another position is an empty value.
      // Both get an empty buffer later, so this flag is all that tells them apart.
      loaded_valid_.push_back(position == 1 && size == 0 ? 0 : 1);
      // Null and empty rows have no bytes to fetch: asking for their empty ranges would only
      // send a store requests for nothing (a page of nulls a read of no bytes at all).
      if (size == 0) continue;
      // Must come before the sums below: a position near 2^64 could wrap to a small end and pass
      // the file size test.
      if (size > UINT64_MAX - position) {
        return std::unexpected(corrupt_page(fmt::format(
            "the blob of row {} of column {} ({} bytes at {}): its byte range overflows",
            first_row_ + r, column_index_, size, position)));
      }
      // Asked only once a row has bytes to read. If the size is not known, the end-of-file test is
      // passed over, and the size comparison after the read still catches a short result.
      if (!file_size) file_size = io_->scheduler.known_size();
      if (file_size && position + size > *file_size) {
        return std::unexpected(corrupt_page(
            fmt::format("the blob of row {} of column {} ({} bytes at {}) runs past the end of "
                        "the file ({} bytes)",
                        first_row_ + r, column_index_, size, position, *file_size)));
      }
      ranges.push_back({position, position + size});
      rows_with_bytes.push_back(r);
    }
    std::vector<arrow::BufferRef> got;
    if (!ranges.empty()) {
      // All new values go out as one request, tagged with the first row being loaded, and get()
      // waits for the whole of it.
      TRY_ASSIGN(auto bytes,
                 io_->submit_request(std::move(ranges), first_row_ + rows_loaded_).get());
      // The loop below indexes `got` by position, so a missing buffer has to be caught here.
      if (bytes.size() != rows_with_bytes.size()) {
        return std::unexpected(TorvoError::io("a blob read returned fewer ranges than asked"));
      }
      for (auto& b : bytes) got.push_back(b.to_arrow());
    }
    // `got` has entries only for rows with bytes, so `next` advances separately from the row. With
    // sizes 4, 0 and 7, row 0 takes got[0], row 1 an empty buffer and row 2 got[1].
    size_t next = 0;
    for (uint64_t r = rows_loaded_; r < end; ++r) {
      if (sizes_[r] == 0) {
        loaded_values_.push_back(arrow::Buffer::empty());
      } else {
        if (static_cast<uint64_t>(got[next]->size()) != sizes_[r]) {
          return std::unexpected(corrupt_page("a blob read came back short"));
        }
        loaded_values_.push_back(std::move(got[next++]));
      }
    }
    // Moves forward only after every value has been queued.
    rows_loaded_ = end;
    return {};
  }

  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }

  // Takes the oldest n loaded rows. Values and flags are cut from the front by the same count, as
  // a row's two entries are matched only by their place in the queues. The caller must have waited
  // for these rows first; asking for more than are queued is an internal error.
  Result<DrainedTask> drain(uint64_t n) override {
    if (n > loaded_values_.size()) {
      return std::unexpected(TorvoError::internal("drained blob rows that were not loaded"));
    }
    std::vector<arrow::BufferRef> values(loaded_values_.begin(), loaded_values_.begin() + n);
    std::vector<uint8_t> valid(loaded_valid_.begin(), loaded_valid_.begin() + n);
    loaded_values_.erase(loaded_values_.begin(), loaded_values_.begin() + n);
    loaded_valid_.erase(loaded_valid_.begin(), loaded_valid_.begin() + n);
    rows_drained_ += n;
    return DrainedTask{std::make_unique<BlobDecodeTask>(std::move(values), std::move(valid)), n};
  }

  // A reference is returned, so the type has to outlive the call; one static object serves all
  // decoders.
  const DataType& data_type() const override {
    static const DataType type = DataType::large_binary();
    return type;
  }

 private:
  // Every description of the page, once.
  Result<void> load_descriptions() {
    // Taking the inner decoder out of the member lets it go when this returns, on success or
    // failure. wait_for_loaded recognizes an earlier failure by the empty member.
    auto inner = std::move(descriptions_);
    // An empty page has no last row to wait for, and num_rows_ - 1 would wrap.
    if (num_rows_ == 0) return {};
    TRY(inner->wait_for_loaded(num_rows_ - 1));
    TRY_ASSIGN(auto drained, inner->drain(num_rows_));
    TRY_ASSIGN(auto array, drained.task->decode());
    const auto* st = array->try_as<arrow::StructArray>();
    // The first child is read as positions and the second as sizes; further children are ignored.
    // The length test is what bounds the two raw copies below, which take num_rows_ entries each.
    if (st == nullptr || st->num_fields() < 2 ||
        static_cast<uint64_t>(array->length()) != num_rows_) {
      return std::unexpected(corrupt_page("blob descriptions of the wrong shape"));
    }
    const auto* positions = st->field(0)->try_as<arrow::UInt64Array>();
    const auto* sizes = st->field(1)->try_as<arrow::UInt64Array>();
    if (positions == nullptr || sizes == nullptr) {
      return std::unexpected(corrupt_page("blob descriptions of the wrong types"));
    }
    // Copied out so that the decoded array need not be kept. Whether a row is null is later read
    // from its pair of numbers, not from a validity bitmap here.
    positions_.assign(positions->raw_values(), positions->raw_values() + num_rows_);
    sizes_.assign(sizes->raw_values(), sizes->raw_values() + num_rows_);
    return {};
  }

  std::unique_ptr<FieldDecoder> descriptions_;  // until the descriptions are loaded
  bool loaded_ = false;
  EncodingsIoRef io_;
  uint64_t num_rows_;
  uint64_t first_row_;
  uint32_t column_index_;  // for error texts
  std::vector<uint64_t> positions_, sizes_;
  std::deque<arrow::BufferRef> loaded_values_;
  std::deque<uint8_t> loaded_valid_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
};

// Schedules the descriptions as usual, then swaps each resulting decoder for one that also fetches
// the blobs. No blob is read at this point, as the positions are not known until the descriptions
// have loaded.
class BlobFieldSchedulingJob final : public SchedulingJob {
 public:
  BlobFieldSchedulingJob(std::unique_ptr<SchedulingJob> descriptions, uint32_t column_index)
      : descriptions_(std::move(descriptions)), column_index_(column_index) {}

  std::string debug_string() const override {
    return fmt::format("BlobFieldSchedulingJob {{ descriptions_job: {} }}",
                       descriptions_->debug_string());
  }

  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override {
    TRY_ASSIGN(auto line, descriptions_->schedule_next(context, priority));
    // Gives each decoder the row it starts at. Starting from 1000, decoders of 100 and 50 rows get
    // 1000 and 1100. That number later tags their reads and appears in their error texts.
    uint64_t first = priority.current_priority();
    for (auto& ready : line.decoders) {
      // Must be read before the next statement, which moves the decoder away.
      const uint64_t rows = ready.decoder->num_rows();
      ready.decoder = std::make_unique<BlobFieldDecoder>(std::move(ready.decoder), context.io,
                                                         first, column_index_);
      first += rows;
    }
    return line;
  }

  uint64_t num_rows() const override { return descriptions_->num_rows(); }

 private:
  std::unique_ptr<SchedulingJob> descriptions_;
  uint32_t column_index_;
};

// A thin layer over the scheduler of the description column. There is one description per blob, so
// row ranges and row counts pass through unchanged, and only the job it returns is wrapped.
class BlobFieldScheduler final : public FieldScheduler {
 public:
  BlobFieldScheduler(FieldSchedulerRef descriptions, uint32_t column_index)
      : descriptions_(std::move(descriptions)), column_index_(column_index) {}

  std::string debug_string() const override {
    return fmt::format("BlobFieldScheduler {{ descriptions_scheduler: {} }}",
                       descriptions_->debug_string());
  }
  Result<void> initialize(SchedulingContext& context) const override {
    return descriptions_->initialize(context);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY_ASSIGN(auto job, descriptions_->schedule_ranges(ranges));
    return std::unique_ptr<SchedulingJob>(
        new BlobFieldSchedulingJob(std::move(job), column_index_));
  }
  uint64_t num_rows() const override { return descriptions_->num_rows(); }

 private:
  FieldSchedulerRef descriptions_;
  uint32_t column_index_;
};

}  // namespace

// `descriptions` must yield a struct whose first two children are unsigned 64-bit position and
// size; anything else surfaces as a corrupt page on the first wait, not here. The column index is
// used only in error texts.
FieldSchedulerRef make_blob_scheduler(FieldSchedulerRef descriptions, uint32_t column_index) {
  return std::make_shared<BlobFieldScheduler>(std::move(descriptions), column_index);
}

}  // namespace torvo::encoding::detail
