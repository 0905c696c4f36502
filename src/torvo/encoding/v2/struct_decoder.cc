// 2.0 struct fields: the header column's scheduler and the decoders that join child rows.
#include "platform/arrow/array_data.h"
#include "torvo/encoding/v2/decoder_internal.h"

namespace torvo::encoding::detail {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

// Every child of a struct of `n` rows holds `n` rows. The struct is built unchecked, so a child
// a damaged page left short would be read past its end: refused here instead.
Result<void> check_child_rows(const DataType& type, uint64_t n, size_t i, int64_t rows) {
  if (rows < 0 || static_cast<uint64_t>(rows) != n) {
    return std::unexpected(TorvoError::corrupt_file(
        "struct", fmt::format("child {} ({}) of a struct of {} rows decoded {} rows", i,
                              type.fields()[i].name(), n, rows)));
  }
  return {};
}

// A struct of `n` rows over the arrays `child(i)` gives for its `count` children.
template <class F>
Result<ArrayRef> struct_array(const DataType& type, uint64_t n, size_t count, F child) {
  std::vector<arrow::ArrayDataRef> children;
  children.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    TRY_ASSIGN(auto array, child(i));
    TRY(check_child_rows(type, n, i, array->length()));
    children.push_back(array->data());
  }
  return arrow::make_array(arrow::ArrayData::make_unchecked(type, static_cast<int64_t>(n),
                                                            {nullptr}, std::move(children)));
}

class StructDecodeTask final : public DecodeArrayTask {
 public:
  StructDecodeTask(DataType type, uint64_t n, std::vector<std::vector<DrainedTask>> children)
      : type_(std::move(type)), n_(n), children_(std::move(children)) {}

  Result<ArrayRef> decode() override {
    return struct_array(type_, n_, children_.size(), [&](size_t i) {
      return decode_parts(std::move(children_[i]), type_.fields()[i].type());
    });
  }

 private:
  DataType type_;
  uint64_t n_;
  std::vector<std::vector<DrainedTask>> children_;
};

// The struct of its children's rows, taken as they are.
arrow::ArrayDataRef struct_data(const DataType& type, uint64_t n,
                                std::vector<arrow::ArrayDataRef> children) {
  return arrow::ArrayData::make_unchecked(type, static_cast<int64_t>(n), {nullptr},
                                          std::move(children));
}

// The struct of its children's short reads.
class StructShortRead final : public ShortRead {
 public:
  StructShortRead(DataType type, uint64_t n, std::vector<FieldScheduler::ShortRows> children)
      : type_(std::move(type)), n_(n), children_(std::move(children)) {}

  Result<ArrayRef> finish() override {
    std::vector<arrow::ArrayDataRef> children;
    children.reserve(children_.size());
    for (size_t i = 0; i < children_.size(); ++i) {
      TRY_ASSIGN(auto data, short_rows_data(std::move(children_[i])));
      TRY(check_child_rows(type_, n_, i, data->length));
      children.push_back(std::move(data));
    }
    return arrow::make_array(struct_data(type_, n_, std::move(children)));
  }

 private:
  DataType type_;
  uint64_t n_;
  std::vector<FieldScheduler::ShortRows> children_;  // each its array or its read
};

class SimpleStructDecoder final : public FieldDecoder {
 public:
  SimpleStructDecoder(DataType type, uint64_t num_rows)
      : type_(std::move(type)), num_rows_(num_rows), children_(type_.fields().size()) {}

  std::string debug_string() const override {
    std::vector<std::string> children;
    for (size_t i = 0; i < children_.size(); ++i) {
      children.push_back(children_[i].debug_string(static_cast<uint32_t>(i), num_rows_));
    }
    // The child fields are the struct type's own fields, printed as that type.
    return fmt::format(
        "SimpleStructDecoder {{ children: [{}], child_fields: {}, data_type: {}, num_rows: {} }}",
        fmt::join(children, ", "), type_.to_string(), type_.to_string(), num_rows_);
  }
  Result<void> accept_child(DecoderReady child) override {
    if (child.path.empty() || child.path.front() >= children_.size()) {
      return std::unexpected(TorvoError::internal(
          fmt::format("{} received a decoder for a child it does not have", debug_string())));
    }
    const uint32_t index = child.path.front();
    child.path.pop_front();
    if (!child.path.empty() && !children_[index].has_decoders()) {
      return std::unexpected(TorvoError::internal(
          fmt::format("Decoder scheduled for child at index {} but we don't have any child at "
                      "that index yet",
                      index)));
    }
    return children_[index].accept(std::move(child));
  }
  // Waits are not interleaved: a wait blocks until its reads are in, so the children are served
  // one after the other, each up to the row needed.
  Result<void> wait_for_loaded(uint64_t need) override {
    for (auto& c : children_) {
      if (c.rows_loaded() <= need) TRY(c.wait_for_loaded(need));
    }
    return {};
  }
  uint64_t rows_loaded() const override {
    uint64_t n = num_rows_;
    for (const auto& c : children_) n = std::min(n, c.rows_loaded());
    return n;
  }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    if (n > rows_left()) {
      return std::unexpected(TorvoError::internal("drained past the scheduled rows"));
    }
    std::vector<std::vector<DrainedTask>> parts;
    for (auto& c : children_) {
      TRY_ASSIGN(auto p, c.drain(n));
      parts.push_back(std::move(p));
    }
    rows_drained_ += n;
    return DrainedTask{std::make_unique<StructDecodeTask>(type_, n, std::move(parts)), n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  uint64_t num_rows_;
  std::vector<ChildQueue> children_;
  uint64_t rows_drained_ = 0;
};

// A struct without children answers for every row of the request at once.
class EmptyStructDecoder final : public FieldDecoder {
 public:
  EmptyStructDecoder(DataType type, uint64_t num_rows)
      : type_(std::move(type)), num_rows_(num_rows) {}

  std::string debug_string() const override {
    return fmt::format("EmptyStructDecoder {{ num_rows: {}, rows_drained: {}, data_type: {} }}",
                       num_rows_, rows_drained_, type_.to_string());
  }
  Result<void> wait_for_loaded(uint64_t) override { return {}; }
  uint64_t rows_loaded() const override { return num_rows_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    // Never past its rows, as every other decoder: the rows left would wrap to a huge count.
    if (n > num_rows_ - rows_drained_) {
      return fail(TorvoError::internal(fmt::format(
          "empty struct drained {} rows with {} of {} left", n, num_rows_ - rows_drained_,
          num_rows_)));
    }
    rows_drained_ += n;
    return DrainedTask{
        std::make_unique<StructDecodeTask>(type_, n, std::vector<std::vector<DrainedTask>>{}), n};
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
};

class EmptyStructSchedulerJob final : public SchedulingJob {
 public:
  EmptyStructSchedulerJob(DataType type, uint64_t num_rows)
      : type_(std::move(type)), num_rows_(num_rows) {}
  std::string debug_string() const override {
    return fmt::format("EmptyStructSchedulerJob {{ num_rows: {} }}", num_rows_);
  }
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange&) override {
    ScheduledScanLine line;
    line.rows_scheduled = num_rows_;
    line.decoders.push_back(
        {context.path_copy(), std::make_unique<EmptyStructDecoder>(type_, num_rows_)});
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  uint64_t num_rows_;
};

// Emits the struct's own decoder first, then always advances the child that is furthest
// behind, so the children's decoders arrive in row order and a step ends once every child has
// passed the struct's previous position.
class SimpleStructSchedulerJob final : public SchedulingJob {
 public:
  SimpleStructSchedulerJob(DataType type, std::vector<std::unique_ptr<SchedulingJob>> children,
                           uint64_t num_rows)
      : type_(std::move(type)),
        children_(std::move(children)),
        scheduled_(children_.size(), 0),
        num_rows_(num_rows) {}

  std::string debug_string() const override {
    std::vector<std::string> children;
    for (size_t i = 0; i < children_.size(); ++i) {
      children.push_back(fmt::format(
          "SchedulingJobWithStatus {{ col_idx: {}, col_name: {}, job: {}, rows_scheduled: {}, "
          "rows_remaining: {} }}",
          i, type_.fields()[i].name(), children_[i]->debug_string(), scheduled_[i],
          num_rows_ - scheduled_[i]));
    }
    const uint64_t rows_scheduled =
        scheduled_.empty() ? 0 : *std::min_element(scheduled_.begin(), scheduled_.end());
    // The scheduler is named by its struct type: the job keeps no reference to it, so nothing
    // ties the job's life to the scheduler's.
    return fmt::format(
        "SimpleStructSchedulerJob {{ scheduler: {}, children: [{}], rows_scheduled: {}, "
        "num_rows: {}, initialized: {} }}",
        type_.to_string(), fmt::join(children, ", "), rows_scheduled, num_rows_, emitted_);
  }

  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange& priority) override {
    ScheduledScanLine line;
    if (!emitted_) {
      line.decoders.push_back(
          {context.path_copy(), std::make_unique<SimpleStructDecoder>(type_, num_rows_)});
      emitted_ = true;
    }
    const uint64_t before = *std::min_element(scheduled_.begin(), scheduled_.end());
    uint64_t after = before;
    while (after == before) {
      // Of children equally far behind the first in field order goes first: decoders are routed
      // by their paths, so the order among them changes nothing that is read.
      const auto idx = static_cast<size_t>(std::min_element(scheduled_.begin(), scheduled_.end()) -
                                           scheduled_.begin());
      // A child ahead of the struct reads rows past the struct's position: its reads take the
      // priority of the rows they are for.
      auto child_priority = priority.clone();
      child_priority->advance(scheduled_[idx] - before);
      context.push(type_.fields()[idx].name(), static_cast<uint32_t>(idx));
      auto child_line = children_[idx]->schedule_next(context, *child_priority);
      context.pop();
      if (!child_line) return std::unexpected(std::move(child_line).error());
      if (child_line->rows_scheduled == 0 ||
          child_line->rows_scheduled > num_rows_ - scheduled_[idx]) {
        return std::unexpected(TorvoError::internal("a child job scheduled no rows or too many"));
      }
      for (auto& d : child_line->decoders) line.decoders.push_back(std::move(d));
      scheduled_[idx] += child_line->rows_scheduled;
      after = *std::min_element(scheduled_.begin(), scheduled_.end());
    }
    line.rows_scheduled = after - before;
    return line;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  std::vector<std::unique_ptr<SchedulingJob>> children_;
  std::vector<uint64_t> scheduled_;
  uint64_t num_rows_;
  bool emitted_ = false;
};

class SimpleStructScheduler final : public FieldScheduler {
 public:
  SimpleStructScheduler(DataType type, std::vector<FieldSchedulerRef> children, uint64_t rows)
      : type_(std::move(type)),
        children_(std::move(children)),
        num_rows_(rows),
        // The children never change, nor does what they answer.
        short_reads_(!children_.empty() &&
                     std::all_of(children_.begin(), children_.end(),
                                 [](const FieldSchedulerRef& c) { return c->short_reads(); })) {
    // Rows are the children's to give: the header column's count is only what the writer
    // recorded, and ranges are checked against what the columns can actually read.
    if (!children_.empty()) num_rows_ = children_[0]->num_rows();
  }

  std::string debug_string() const override {
    std::vector<std::string> children;
    for (const auto& c : children_) children.push_back(c->debug_string());
    return fmt::format("SimpleStructScheduler {{ children: [{}], child_fields: {}, num_rows: {} }}",
                       fmt::join(children, ", "), type_.to_string(), num_rows_);
  }
  // The children are set up one after another in child order and the first failure is the
  // answer: each set-up is a blocking call here, so this is the order they would finish in, and
  // a damaged file names the same child on every read.
  Result<void> initialize(SchedulingContext& context) const override {
    for (const auto& c : children_) TRY(c->initialize(context));
    return {};
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    TRY(check_ranges(ranges, num_rows_));
    const uint64_t rows = total_rows(ranges);
    if (children_.empty()) return std::make_unique<EmptyStructSchedulerJob>(type_, rows);
    std::vector<std::unique_ptr<SchedulingJob>> jobs;
    for (const auto& c : children_) {
      TRY_ASSIGN(auto job, c->schedule_ranges(ranges));
      jobs.push_back(std::move(job));
    }
    return std::make_unique<SimpleStructSchedulerJob>(type_, std::move(jobs), rows);
  }
  uint64_t num_rows() const override { return num_rows_; }
  bool short_reads() const override { return short_reads_; }
  Result<std::unique_ptr<ShortRead>> short_read(const std::vector<RowRange>& ranges,
                                                const EncodingsIoRef& io,
                                                uint64_t top_level_row) const override {
    TRY_ASSIGN(auto rows, short_rows(ranges, io, top_level_row));
    if (rows.read) return std::move(rows.read);
    return ready_short_read(arrow::make_array(std::move(rows.data)));
  }
  // Children whose rows are all built at once make the struct's rows at once.
  Result<ShortRows> short_rows(const std::vector<RowRange>& ranges, const EncodingsIoRef& io,
                               uint64_t top_level_row) const override {
    TRY(check_ranges(ranges, num_rows_));
    std::vector<arrow::ArrayDataRef> built;  // the children's rows while each built them
    std::vector<ShortRows> children;         // every child's, once one gave a read
    built.reserve(children_.size());
    for (const auto& c : children_) {
      TRY_ASSIGN(auto child, c->short_rows(ranges, io, top_level_row));
      if (children.empty()) {
        if (child.read == nullptr) {
          built.push_back(std::move(child.data));
          continue;
        }
        children.reserve(children_.size());
        for (auto& data : built) children.push_back({nullptr, std::move(data)});
      }
      children.push_back(std::move(child));
    }
    const uint64_t rows = total_rows(ranges);
    if (!children.empty()) {
      return ShortRows{std::make_unique<StructShortRead>(type_, rows, std::move(children)),
                       nullptr};
    }
    return ShortRows{nullptr, struct_data(type_, rows, std::move(built))};
  }

 private:
  DataType type_;
  std::vector<FieldSchedulerRef> children_;
  uint64_t num_rows_;
  bool short_reads_;
};

}  // namespace

FieldSchedulerRef make_struct_scheduler(DataType type, std::vector<FieldSchedulerRef> children,
                                        uint64_t num_rows) {
  return std::make_shared<SimpleStructScheduler>(std::move(type), std::move(children), num_rows);
}

std::unique_ptr<FieldDecoder> make_struct_decoder(DataType type, uint64_t num_rows) {
  return std::make_unique<SimpleStructDecoder>(std::move(type), num_rows);
}

}  // namespace torvo::encoding::detail
