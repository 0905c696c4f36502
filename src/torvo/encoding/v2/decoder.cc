#include "torvo/encoding/v2/decoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/array_data.h"
#include "platform/arrow/compute/concat.h"
#include "platform/runtime/processors.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/v2/decoder_internal.h"
#include "torvo/io/io_runtime.h"

namespace torvo::encoding {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using detail::join_failure;
using detail::total_rows;

}  // namespace

const std::shared_ptr<const encodings::ColumnEncoding>& values_column_encoding() {
  static const auto* values = [] {
    auto encoding = std::make_shared<encodings::ColumnEncoding>();
    encoding->mutable_values();
    return new std::shared_ptr<const encodings::ColumnEncoding>(std::move(encoding));
  }();
  return *values;
}

namespace detail {

TorvoError join_failure(const runtime::JoinError& error) {
  return TorvoError::wrapped(box_text(error.to_string()));
}

Result<void> check_ranges(const std::vector<RowRange>& ranges, uint64_t num_rows) {
  uint64_t prev_end = 0;
  for (const auto& r : ranges) {
    if (r.start > r.end || r.end > num_rows || r.start < prev_end) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("rows {}..{} asked of a column of {} rows (ranges must ascend)", r.start,
                      r.end, num_rows)));
    }
    prev_end = r.end;
  }
  return {};
}

// A null dictionary value reads as a null key.
Result<ArrayRef> normalize_dictionary(ArrayRef array) {
  if (array->logical_null_count() == array->null_count()) return array;
  auto nulls = array->logical_nulls();
  auto data = std::make_shared<arrow::ArrayData>(*array->data());
  data->buffers[0] = nulls->rebased_buffer();
  data->offset = 0;
  data->null_count = arrow::kUnknownNullCount;
  if (array->data()->offset != 0) {
    return std::unexpected(TorvoError::internal("decoded dictionary arrays start at 0"));
  }
  TRY_ASSIGN(auto checked, arrow::ArrayData::make(data->type, data->length, data->buffers,
                                                  data->children, data->dictionary));
  return arrow::make_array(std::move(checked));
}

// The arrays of drained parts, one after the other.
Result<ArrayRef> decode_parts(std::vector<DrainedTask> parts, const DataType& type) {
  std::vector<ArrayRef> arrays;
  arrays.reserve(parts.size());
  for (auto& part : parts) {
    TRY_ASSIGN(auto array, part.task->decode());
    if (static_cast<uint64_t>(array->length()) != part.num_rows) {
      return std::unexpected(TorvoError::internal(
          fmt::format("a decode task of {} rows produced {}", part.num_rows, array->length())));
    }
    arrays.push_back(std::move(array));
  }
  return join_arrays(std::move(arrays), type);
}

Result<ArrayRef> join_arrays(std::vector<ArrayRef> arrays, const DataType& type) {
  if (arrays.empty()) return arrow::new_empty_array(type);
  if (arrays.size() == 1) return std::move(arrays[0]);
  TRY_ASSIGN(auto joined, arrow::compute::concat(arrays));
  return joined;
}

bool ascending(const std::vector<RowRange>& ranges) {
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end) return false;
  }
  return true;
}

namespace {

class ReadyShortRead final : public ShortRead {
 public:
  explicit ReadyShortRead(Result<ArrayRef> rows) : rows_(std::move(rows)) {}
  Result<ArrayRef> finish() override { return std::move(rows_); }

 private:
  Result<ArrayRef> rows_;
};

}  // namespace

std::unique_ptr<ShortRead> ready_short_read(Result<ArrayRef> rows) {
  return std::make_unique<ReadyShortRead>(std::move(rows));
}

Result<arrow::ArrayDataRef> short_rows_data(FieldScheduler::ShortRows rows) {
  if (!rows.read) return std::move(rows.data);
  TRY_ASSIGN(auto array, rows.read->finish());
  return array->data();
}

}  // namespace detail

Result<std::unique_ptr<ShortRead>> FieldScheduler::short_read(const std::vector<RowRange>&,
                                                              const EncodingsIoRef&,
                                                              uint64_t) const {
  return std::unexpected(
      TorvoError::internal(fmt::format("{} does not answer short reads", debug_string())));
}

Result<FieldScheduler::ShortRows> FieldScheduler::short_rows(const std::vector<RowRange>& ranges,
                                                            const EncodingsIoRef& io,
                                                            uint64_t top_level_row) const {
  TRY_ASSIGN(auto read, short_read(ranges, io, top_level_row));
  return ShortRows{std::move(read), nullptr};
}

std::string DecoderReady::debug_string() const {
  return fmt::format("DecoderReady {{ path: [{}], decoder: {} }}", fmt::join(path, ", "),
                     decoder ? decoder->debug_string() : "None");
}

std::string ScheduledScanLine::debug_string() const {
  std::vector<std::string> items;
  for (const auto& d : decoders) items.push_back("DecoderReady(" + d.debug_string() + ")");
  return fmt::format("ScheduledScanLine {{ rows_scheduled: {}, decoders: [{}] }}", rows_scheduled,
                     fmt::join(items, ", "));
}

std::string SimplePriorityRange::debug_string() const {
  return fmt::format("SimplePriorityRange {{ priority: {} }}", priority_);
}

void ListPriorityRange::advance(uint64_t num_rows) {
  cur_position_ += num_rows;
  const auto& offsets = *offsets_;
  uint64_t next = std::max<uint64_t>(offsets.size(), cur_index_into_offsets_ + 1) - 1;
  for (uint64_t i = cur_index_into_offsets_ + 1; i < offsets.size(); ++i) {
    if (offsets[i] > cur_position_) {
      next = i - 1;
      break;
    }
  }
  base_->advance(next - cur_index_into_offsets_);
  cur_index_into_offsets_ = next;
}

std::unique_ptr<PriorityRange> ListPriorityRange::clone() const {
  auto out = std::make_unique<ListPriorityRange>(base_->clone(), offsets_);
  out->cur_index_into_offsets_ = cur_index_into_offsets_;
  out->cur_position_ = cur_position_;
  return out;
}

std::string ListPriorityRange::debug_string() const {
  return fmt::format(
      "ListPriorityRange {{ base: {}, offsets.len(): {}, cur_index_into_offsets: {}, "
      "cur_position: {} }}",
      base_->debug_string(), offsets_->size(), cur_index_into_offsets_, cur_position_);
}

Result<void> FieldDecoder::accept_child(DecoderReady) {
  return std::unexpected(TorvoError::internal(
      fmt::format("The decoder {} does not expect children but received a child", debug_string())));
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::make(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns, bool should_validate) {
  return build(std::move(schema), columns, std::nullopt, should_validate);
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::make(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns,
    std::vector<uint32_t> column_indices, bool should_validate) {
  return build(std::move(schema), columns, std::move(column_indices), should_validate);
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::build(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns,
    std::optional<std::vector<uint32_t>> column_indices, bool should_validate) {
  if (schema == nullptr) return std::unexpected(TorvoError::invalid_input("a read without schema"));
  auto out = std::shared_ptr<DecodeBatchScheduler>(new DecodeBatchScheduler());
  if (!schema->fields().empty()) {
    // The first field's first column holds one entry per top-level row, whatever its type.
    size_t first = 0;
    if (column_indices && !column_indices->empty()) first = (*column_indices)[0];
    if (first >= columns.size()) {
      return std::unexpected(TorvoError::invalid_input(
          "there were more fields in the schema than provided column indices / infos"));
    }
    const ColumnInfo& column = columns[first];
    const auto add = [&](uint64_t rows) {
      if (rows > UINT64_MAX - out->num_rows_) return false;
      out->num_rows_ += rows;
      return true;
    };
    bool counted = true;
    if (column.source) {
      for (uint64_t rows : column.source->rows()) counted = counted && add(rows);
    } else {
      for (const PageInfo& page : column.pages) counted = counted && add(page.num_rows);
    }
    if (!counted) {
      return std::unexpected(corrupt_page("a column holds more rows than can be counted"));
    }
  }
  out->schema_ = std::move(schema);
  out->columns_ = std::make_shared<const std::vector<ColumnInfo>>(columns);
  out->column_indices_ = std::move(column_indices);
  out->should_validate_ = should_validate;
  return std::shared_ptr<const DecodeBatchScheduler>(std::move(out));
}

Result<DecodeScheduler> DecodeBatchScheduler::create(uint64_t read_rows,
                                                     const EncodingsIoRef& io) const {
  // Without fields the root answers for the read's own rows; a read beyond one root page is
  // refused by the build. Both stay per read.
  if (schema_->fields().empty() || read_rows == 0 || read_rows > UINT32_MAX) {
    return DecodeScheduler::create(*schema_, column_indices_, *columns_, read_rows, io,
                                   should_validate_);
  }
  std::lock_guard lock(tree_mu_);
  if (tree_) return DecodeScheduler{tree_};
  // A failed build keeps nothing: the next read builds again and reports the same error.
  TRY_ASSIGN(DecodeScheduler built, DecodeScheduler::create(*schema_, column_indices_, *columns_,
                                                            read_rows, io, should_validate_));
  tree_ = built.root;
  return built;
}

std::vector<RowRange> coalesce_indices(const std::vector<uint64_t>& indices) {
  std::vector<RowRange> out;
  for (uint64_t row : indices) {
    if (!out.empty() && out.back().end == row && row != UINT64_MAX) {
      ++out.back().end;
    } else {
      out.push_back({row, row == UINT64_MAX ? row : row + 1});
    }
  }
  return out;
}

namespace {

// Schedules `ranges` through an initialized root, sending each scan line or the failure.
void run_jobs(const FieldScheduler& root, const std::vector<RowRange>& ranges,
              SchedulingContext& context, runtime::UnboundedSender<ScanLineMessage>& sender) {
  auto send = [&](ScanLineMessage message) { return sender.send(std::move(message)).has_value(); };
  SimplePriorityRange priority;
  uint64_t total = 0;
  // A job takes ascending ranges; a request that steps back is scheduled as consecutive runs.
  size_t begin = 0;
  while (begin < ranges.size()) {
    size_t end = begin + 1;
    while (end < ranges.size() && ranges[end].start >= ranges[end - 1].end) ++end;
    std::vector<RowRange> run(ranges.begin() + static_cast<ptrdiff_t>(begin),
                              ranges.begin() + static_cast<ptrdiff_t>(end));
    begin = end;
    auto job = root.schedule_ranges(run);
    if (!job) {
      send(std::move(job).error());
      return;
    }
    uint64_t left = (*job)->num_rows();
    while (left > 0) {
      auto line = (*job)->schedule_next(context, priority);
      if (!line) {
        send(std::move(line).error());
        return;
      }
      // A step of no rows would schedule forever and one past the rows left would read past
      // the request; only a scheduler misled by a damaged page takes either, and the read ends
      // with that reason rather than hanging or overrunning.
      const uint64_t k = line->rows_scheduled;
      if (k == 0 || k > left) {
        send(TorvoError::internal(
            fmt::format("a scheduling step covered {} rows with {} left", k, left)));
        return;
      }
      priority.advance(k);
      total += k;
      left -= k;
      line->rows_scheduled = total;
      if (!send(std::move(*line))) return;  // the stream is gone
    }
  }
}

}  // namespace

void schedule_request(const FieldScheduler& root, const std::vector<RowRange>& ranges,
                      const EncodingsIoRef& io, runtime::UnboundedSender<ScanLineMessage> sender) {
  SchedulingContext context(io);
  if (auto init = root.initialize(context); !init) {
    (void)sender.send(std::move(init).error());
    return;
  }
  run_jobs(root, ranges, context, sender);
}

void schedule_request(const DecodeBatchScheduler& read, const std::vector<RowRange>& ranges,
                      const EncodingsIoRef& io, runtime::UnboundedSender<ScanLineMessage> sender) {
  uint64_t rows = 0;
  for (const auto& r : ranges) rows += r.size();
  if (rows == 0) return;
  auto scheduler = read.create(rows, io);
  if (!scheduler) {
    (void)sender.send(std::move(scheduler).error());
    return;
  }
  SchedulingContext context(io);
  run_jobs(*scheduler->root, ranges, context, sender);
}

// ---- batches -------------------------------------------------------------------------------

namespace {

Result<arrow::RecordBatch> batch_from_task(DrainedTask task) {
  auto array = task.task->decode();
  if (!array) {
    return std::unexpected(
        TorvoError::internal("Error decoding batch: " + array.error().to_string()));
  }
  // Root decoders build structs only; another root is a fault of this code, said so.
  if ((*array)->type_id() != arrow::TypeId::kStruct) {
    return std::unexpected(TorvoError::internal("a decoded batch's root is not a struct array"));
  }
  const auto& root = (*array)->as<arrow::StructArray>();
  // The reads of one plan decode arrays of one root type, whose fields a thread makes into a
  // schema once: found by the type's own field list, which the kept type holds in place.
  thread_local arrow::DataType last_type;
  thread_local arrow::SchemaRef last_schema;
  if (!last_schema || &last_type.fields() != &root.struct_fields()) {
    last_schema = arrow::Schema::make(root.struct_fields());
    last_type = root.type();
  }
  return arrow::RecordBatch::make_unchecked(last_schema, root.fields(), root.length());
}

// The array of a short read, built before its batch task.
class ReadyArray final : public DecodeArrayTask {
 public:
  explicit ReadyArray(ArrayRef array) : array_(std::move(array)) {}
  Result<ArrayRef> decode() override { return std::move(array_); }

 private:
  ArrayRef array_;
};

}  // namespace

BatchTask::BatchTask(DrainedTask task) : num_rows_(task.num_rows) {
  pending_.emplace(std::move(task));
}

void BatchTask::start() {
  if (!pending_ || running_ || error_) return;
  auto pool = cpu_runtime();
  if (!pool) {
    error_ = std::move(pool).error();
    return;
  }
  running_.emplace((*pool)->submit(
      [task = std::move(*pending_)]() mutable { return batch_from_task(std::move(task)); }));
  pending_.reset();
}

Result<arrow::RecordBatch> BatchTask::get() {
  start();
  if (error_) return std::unexpected(std::move(*error_));
  if (!running_) return std::unexpected(TorvoError::internal("a batch task was waited on twice"));
  auto joined = running_->get();
  running_.reset();
  if (!joined) return std::unexpected(join_failure(joined.error()));
  return std::move(*joined);
}

Result<arrow::RecordBatch> BatchTask::run() {
  if (!pending_) return get();
  DrainedTask task = std::move(*pending_);
  pending_.reset();
  return batch_from_task(std::move(task));
}

LegacyDecodeStream::LegacyDecodeStream(std::unique_ptr<FieldDecoder> root,
                                       runtime::UnboundedReceiver<ScanLineMessage> source,
                                       uint64_t total_rows, uint32_t batch_rows)
    : root_(std::move(root)),
      source_(std::move(source)),
      rows_remaining_(total_rows),
      batch_rows_(batch_rows) {}

std::optional<BatchTask> LegacyDecodeStream::next_task() {
  auto next = prepare_next_batch();
  if (!next) return BatchTask(std::move(next).error());
  if (!*next) {
    root_.reset();
    source_.close();
    return std::nullopt;
  }
  return BatchTask(std::move(**next));
}

Result<std::optional<DrainedTask>> LegacyDecodeStream::prepare_next_batch() {
  if (rows_remaining_ == 0 || root_ == nullptr) return std::nullopt;
  uint64_t to_take = std::min<uint64_t>(rows_remaining_, batch_rows_);
  rows_remaining_ -= to_take;
  const uint64_t desired = rows_drained_ + to_take;
  if (desired > rows_scheduled_) {
    TRY_ASSIGN(const uint64_t actual, wait_until_scheduled(desired));
    if (actual < desired) to_take -= desired - actual;
  }
  if (to_take == 0) return std::nullopt;
  const uint64_t last = rows_drained_ + to_take - 1;
  if (root_->rows_loaded() <= last) TRY(root_->wait_for_loaded(last));
  TRY_ASSIGN(auto task, root_->drain(to_take));
  rows_drained_ += to_take;
  return std::optional<DrainedTask>(std::move(task));
}

Result<uint64_t> LegacyDecodeStream::wait_until_scheduled(uint64_t need) {
  if (scheduling_done_) return rows_scheduled_;
  while (rows_scheduled_ < need) {
    std::optional<ScanLineMessage> message = source_.recv();
    if (!message) {
      scheduling_done_ = true;
      return rows_scheduled_;
    }
    if (auto* error = std::get_if<TorvoError>(&*message)) return std::unexpected(std::move(*error));
    auto& line = std::get<ScheduledScanLine>(*message);
    rows_scheduled_ = line.rows_scheduled;
    for (auto& item : line.decoders) {
      if (item.path.empty()) continue;  // the root's own decoder: the stream has its own
      TRY(root_->accept_child(std::move(item)));
    }
  }
  return need;
}

size_t default_decode_ahead() {
  return std::clamp<size_t>(runtime::processor_count() / 2, 1, 8);
}

DecodeTaskStream::DecodeTaskStream(std::shared_ptr<const DecodeBatchScheduler> scheduler,
                                   EncodingsIoRef io, RowSelection rows, uint32_t batch_size)
    : scheduler_(std::move(scheduler)), io_(std::move(io)) {
  std::vector<RowRange> ranges;
  if (auto* r = std::get_if<std::vector<RowRange>>(&rows.rows)) {
    // The selection is this stream's own: its ranges are taken as they are, less empty ones.
    // One that ends before it starts is refused below, not taken for an empty one.
    ranges = std::move(*r);
    std::erase_if(ranges, [](const RowRange& range) { return range.start == range.end; });
  } else {
    ranges = coalesce_indices(std::get<std::vector<uint64_t>>(rows.rows));
  }
  // A range the file cannot answer is checked here, before anything is scheduled, and given as
  // the error of the first next_task rather than of a batch task: no read starts for a request
  // that must fail, and the consumer meets the error at its first call either way.
  uint64_t total = 0;
  for (const auto& r : ranges) {
    if (r.start > r.end) {
      refused_ = TorvoError::invalid_input(
          fmt::format("row range {}..{} ends before it starts", r.start, r.end));
      return;
    }
    if (r.end > scheduler_->num_rows()) {
      refused_ = TorvoError::invalid_input(
          fmt::format("row range {}..{} is outside the {} rows of the file", r.start, r.end,
                      scheduler_->num_rows()));
      return;
    }
    total += r.size();
  }
  // Nothing is scheduled for a batch size of 0: no batch would take any of the rows.
  if (total == 0 || batch_size == 0) return;
  // A read of one batch is waited for at once, so handing its scheduling (which never waits for
  // I/O) to another thread would only add a thread wake-up.
  one_batch_ = total <= batch_size;
  if (one_batch_) {
    // Local reads run on this thread too (see IoQueue::push); a store's reads keep their
    // second phases on the pool, where they overlap.
    const auto& reader = io_->scheduler.reader();
    if (reader && reader->reads_small_ranges_inline()) {
      auto here = std::make_shared<io::TorvoEncodingsIo>(*io_);
      here->caller_waits = true;
      io_ = std::move(here);
    }
    // A tree that answers the rows directly needs no decoders, scan lines or channel. A failure
    // here takes the general path, which reports it.
    if (detail::ascending(ranges) && total <= UINT32_MAX) {
      auto tree = scheduler_->create(total, io_);
      if (tree && tree->root->short_reads()) {
        if (auto read = tree->root->short_read(ranges, io_, 0)) {
          short_ = std::move(*read);
          return;
        }
      }
    }
  }
  auto [sender, receiver] = runtime::unbounded_channel<ScanLineMessage>();
  auto root_type = DataType::struct_(scheduler_->schema()->fields());
  stream_.emplace(detail::make_struct_decoder(root_type, total), std::move(receiver), total,
                  batch_size);
  if (one_batch_) {
    schedule_request(*scheduler_, ranges, io_, std::move(sender));
    return;
  }
  scheduling_.emplace(io::io_pool().spawn([scheduler = scheduler_, ranges = std::move(ranges),
                                           io = io_, sender = std::move(sender)]() mutable {
    schedule_request(*scheduler, ranges, io, std::move(sender));
  }));
}

DecodeTaskStream::~DecodeTaskStream() {
  // Page loads left running would hold the file's I/O past the stream, and at process exit
  // would touch objects already destroyed.
  if (stream_) stream_->close();
  if (scheduling_ && scheduling_->valid()) (void)scheduling_->join();
  // The decoders wait for the list and binary page loads they started.
  stream_.reset();
}

Result<std::optional<BatchTask>> DecodeTaskStream::next_task() {
  if (refused_) {
    auto error = std::move(*refused_);
    refused_.reset();
    return std::unexpected(std::move(error));
  }
  if (short_) {
    auto read = std::move(short_);
    auto array = read->finish();
    read.reset();
    io_.reset();
    if (!array) return std::optional<BatchTask>(BatchTask(std::move(array).error()));
    const auto rows = static_cast<uint64_t>((*array)->length());
    return std::optional<BatchTask>(
        BatchTask(DrainedTask{std::make_unique<ReadyArray>(std::move(*array)), rows}));
  }
  if (!stream_) return std::optional<BatchTask>();
  if (!failed_) {
    if (auto task = stream_->next_task()) {
      if (task->failed()) {
        failed_ = true;
        stream_->close();
      }
      return task;
    }
  }
  stream_.reset();
  io_.reset();
  if (!scheduling_) return std::optional<BatchTask>();  // scheduled at construction, complete
  // The end: a scheduling task that did not finish must not pass for a complete read.
  auto joined = scheduling_->join();
  scheduling_.reset();
  if (!joined && !failed_) return std::unexpected(join_failure(joined.error()));
  return std::optional<BatchTask>();
}

BatchDecodeStream::BatchDecodeStream(std::shared_ptr<const DecodeBatchScheduler> scheduler,
                                     EncodingsIoRef io, RowSelection rows, uint32_t batch_size)
    : tasks_(std::move(scheduler), std::move(io), std::move(rows), batch_size),
      read_ahead_(default_decode_ahead()) {}

BatchDecodeStream::~BatchDecodeStream() { in_flight_.clear(); }

Result<std::optional<arrow::RecordBatch>> BatchDecodeStream::next() {
  while (!stream_ended_ && in_flight_.size() < read_ahead_) {
    TRY_ASSIGN(auto task, tasks_.next_task());
    if (!task) {
      stream_ended_ = true;
      break;
    }
    if (!tasks_.one_batch()) task->start();
    in_flight_.push_back(std::move(*task));
  }
  if (in_flight_.empty()) return std::nullopt;
  BatchTask task = std::move(in_flight_.front());
  in_flight_.pop_front();
  TRY_ASSIGN(auto batch, task.run());
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

}  // namespace torvo::encoding
