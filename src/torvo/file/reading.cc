#include "torvo/file/reading.h"

#include "torvo/file/tasks_here.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>

#include "platform/base/intended_wrap.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/encoding/structural/field_decoder.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"

namespace torvo::file {
namespace {

// Selections that step back (unsorted indices, ranges out of order) are decoded as ascending
// runs by the decode stream, keeping the caller's order.
class DecodeTasks final : public BatchTaskStream {
 public:
  DecodeTasks(std::shared_ptr<const encoding::DecodeBatchScheduler> scheduler,
              encoding::EncodingsIoRef io, std::vector<encoding::RowRange> ranges,
              uint32_t batch_size)
      : stream_(std::move(scheduler), std::move(io),
                encoding::RowSelection::ranges(std::move(ranges)), batch_size) {}

  explicit DecodeTasks(encoding::DecodeTaskStream stream) : stream_(std::move(stream)) {}

  Result<std::optional<BatchTask>> next_task() override {
    TRY_ASSIGN(auto task, stream_.next_task());
    if (!task) return std::optional<BatchTask>();
    const uint64_t rows = task->num_rows();
    return std::optional<BatchTask>(BatchTask{
        rows,
        [task = std::make_unique<encoding::BatchTask>(std::move(*task))] { return task->run(); }});
  }
  bool one_batch() const override { return stream_.one_batch(); }

 private:
  encoding::DecodeTaskStream stream_;
};

Result<std::vector<encoding::RowRange>> row_ranges(const ReadBatchParams& params,
                                                   uint64_t num_rows) {
  auto refuse = [&] {
    return fail(TorvoError::invalid_input(
        fmt::format("cannot read {} from file with {} rows", params.to_string(), num_rows)));
  };
  using P = ReadBatchParams;
  std::vector<encoding::RowRange> out;
  const P::Variant& value = params.variant();
  // A range that ends before it starts is refused like one past the rows: taken as no rows,
  // it would answer a caller's wrong request with an empty read.
  if (auto* r = std::get_if<P::Range>(&value)) {
    if (r->end > num_rows || r->start > r->end) return refuse();
    if (r->start < r->end) out.push_back({r->start, r->end});
  } else if (auto* rs = std::get_if<P::Ranges>(&value)) {
    for (const auto& r : *rs->ranges) {
      if (r.end > num_rows || r.start > r.end) return refuse();
      if (r.start < r.end) out.push_back({r.start, r.end});
    }
  } else if (std::holds_alternative<P::RangeFull>(value)) {
    if (num_rows > 0) out.push_back({0, num_rows});
  } else if (auto* to = std::get_if<P::RangeTo>(&value)) {
    if (to->end > num_rows) return refuse();
    if (to->end > 0) out.push_back({0, to->end});
  } else if (auto* from = std::get_if<P::RangeFrom>(&value)) {
    if (from->start >= num_rows) return refuse();
    out.push_back({from->start, num_rows});
  } else {
    // Consecutive indices become one range, the order of the list kept: the decoders read
    // ranges, and a run of neighbouring rows read as one range is one read where single rows
    // would be one each; the rows come back the same, in the order asked.
    const auto& rows = *std::get<P::Indices>(value).indices;
    for (int64_t i = 0; i < rows.length(); ++i) {
      if (rows.is_null(i)) return fail(TorvoError::invalid_input("Null value in indices array"));
      const uint64_t row = rows.value(i);
      if (row >= num_rows) return refuse();
      if (!out.empty() && out.back().end == row) {
        ++out.back().end;
      } else {
        out.push_back({row, row + 1});
      }
    }
  }
  return out;
}

class StructuralTasks final : public BatchTaskStream {
 public:
  StructuralTasks(std::shared_ptr<const encoding::StructuralReader> reader,
                  encoding::EncodingsIoRef io, std::vector<encoding::RowRange> ranges,
                  uint32_t batch_size, std::shared_ptr<encoding::PageStateSource> states)
      : stream_(std::move(reader), std::move(io), std::move(ranges), batch_size,
                std::move(states)) {}

  // Where each batch decodes, in a pool task of its own or on the thread that waits for it, is
  // the runner's choice (run_batch_tasks and the rest), as for a 2.0 read: it knows whether the
  // read is waited for at once and whether it runs on a thread of the pool itself. So no
  // TORVO_STRUCTURAL_BATCH_DECODE_SPAWN_MODE is read here: the batches and their order are the
  // same wherever they decode, and the runner's choice already follows how the read is used.
  Result<std::optional<BatchTask>> next_task() override {
    TRY_ASSIGN(auto task, stream_.next_task());
    if (!task) return std::optional<BatchTask>();
    const uint64_t rows = task->num_rows();
    // A failed batch passes its error up unwrapped, unlike a 2.0 batch's decode failure: the
    // batch waits for its page reads in the same run, and their errors keep their own kind.
    return std::optional<BatchTask>(
        BatchTask{rows, [task = std::move(*task)]() mutable { return task.run(); }});
  }

 private:
  encoding::StructuralTaskStream stream_;
};

// Up to `in_flight` tasks running at once, their batches handed back in order.
class TaskRunner final : public BatchStream {
 public:
  TaskRunner(std::unique_ptr<BatchTaskStream> tasks, size_t in_flight, runtime::ThreadPool* pool)
      : tasks_(std::move(tasks)), in_flight_(std::max<size_t>(in_flight, 1)), pool_(pool) {}
  // encoding::default_decode_ahead() tasks at once, worked out only when a second task could
  // start (it asks the system for the processor count).
  struct DecodeAhead {};
  TaskRunner(std::unique_ptr<BatchTaskStream> tasks, DecodeAhead, runtime::ThreadPool* pool)
      : tasks_(std::move(tasks)), in_flight_(0), pool_(pool) {}
  ~TaskRunner() override {
    for (auto& running : running_) (void)running.get();
  }

  Result<std::optional<arrow::RecordBatch>> next() override {
    if (ended_ && running_.empty()) return std::optional<arrow::RecordBatch>();
    if (!pool_ && tasks_ && tasks_->one_batch()) {
      // A read of one batch runs here (below), so it starts no pool; the thread count is still
      // checked, so a bad setting fails every read alike.
      auto checked = check_cpu_thread_count();
      if (!checked) {
        ended_ = true;
        tasks_.reset();
        return fail(std::move(checked).error());
      }
      return run_here();
    }
    if (!pool_) {
      auto pool = cpu_runtime();
      if (!pool) {
        ended_ = true;  // reported once: nothing can run
        tasks_.reset();
        return fail(std::move(pool).error());
      }
      pool_ = *pool;
    }
    // One batch waited for at once: handing it to the pool would only add a thread wake-up.
    if (pool_->is_worker_thread() || (tasks_ && tasks_->one_batch())) return run_here();
    if (in_flight_ == 0) in_flight_ = std::max<size_t>(encoding::default_decode_ahead(), 1);
    while (!ended_ && running_.size() < in_flight_) {
      auto task = tasks_->next_task();
      // A task that cannot be made is reported at once, ahead of the batches already running:
      // a consumer that stops at the first error then waits for none of them, and one that goes
      // on still gets each of them, in order, after it. Holding the error back behind them
      // would also wait on batches whose reads may be held until later tasks are made.
      if (!task) return fail(std::move(task).error());
      if (!*task) {
        ended_ = true;
        tasks_.reset();
        break;
      }
      running_.push_back(pool_->submit(std::move((*task)->run)));
    }
    if (running_.empty()) return std::optional<arrow::RecordBatch>();
    return take_front();
  }

 private:
  Result<std::optional<arrow::RecordBatch>> take_front() {
    auto joined = running_.front().get();
    running_.pop_front();
    // A task that threw or was cancelled on the pool: the runtime's failure, wrapped.
    if (!joined) return fail(TorvoError::wrapped(box_text(joined.error().to_string())));
    TRY_ASSIGN(auto batch, std::move(*joined));
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }

  Result<std::optional<arrow::RecordBatch>> run_here() {
    if (!running_.empty()) return take_front();  // started from another thread before
    if (ended_) return std::optional<arrow::RecordBatch>();
    TRY_ASSIGN(auto task, tasks_->next_task());
    if (!task) {
      ended_ = true;
      tasks_.reset();
      return std::optional<arrow::RecordBatch>();
    }
    TRY_ASSIGN(auto batch, task->run());
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }

  std::unique_ptr<BatchTaskStream> tasks_;
  size_t in_flight_;
  runtime::ThreadPool* pool_;
  std::deque<runtime::Future<Result<arrow::RecordBatch>>> running_;
  bool ended_ = false;
};

// The batches of a read, each run on the thread that pulls it.
class TasksRunHere final : public BatchStream {
 public:
  explicit TasksRunHere(std::unique_ptr<BatchTaskStream> tasks) : tasks_(std::move(tasks)) {}

  Result<std::optional<arrow::RecordBatch>> next() override {
    if (!tasks_) return std::optional<arrow::RecordBatch>();
    TRY_ASSIGN(auto task, tasks_->next_task());
    if (!task) {
      tasks_.reset();
      return std::optional<arrow::RecordBatch>();
    }
    TRY_ASSIGN(auto batch, task->run());
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }

 private:
  std::unique_ptr<BatchTaskStream> tasks_;
};

// Page states looked up in the reader's cache before a column's first page is read; on a miss
// they are read (the column's raw page buffers, one request) and stored. A column without pages
// is never reached, so it stores nothing where an empty list would only add weight. Two readers that miss at once both read and both store. Readers of a
// file share its entries whatever their cache_repetition_index: each page's state lists what it
// holds, so a reader fetches with the values whatever index the kept state lacks.
class CachedStateSource final : public encoding::PageStateSource {
 public:
  CachedStateSource(TorvoCache cache, std::vector<uint32_t> column_indices,
                    bool keep_full_zip_index)
      : cache_(std::move(cache)),
        column_indices_(std::move(column_indices)),
        keep_full_zip_index_(keep_full_zip_index) {}

  bool keeps_full_zip_index() const override { return keep_full_zip_index_; }

  Result<std::shared_ptr<const encoding::PageStates>> states(
      size_t column, const std::function<Result<encoding::PageStates>()>& prepare) override {
    const PageStatesKey key{column_indices_.at(column)};
    auto kept = cache_.get_keyed(key);
    if (!kept) {
      TRY_ASSIGN(auto states, prepare());
      kept = std::make_shared<const CachedPageStates>(CachedPageStates{std::move(states)});
      cache_.insert_keyed(key, kept);
    }
    return std::shared_ptr<const encoding::PageStates>(kept, &kept->states);
  }

 private:
  TorvoCache cache_;
  std::vector<uint32_t> column_indices_;
  bool keep_full_zip_index_;
};

Result<std::unique_ptr<BatchTaskStream>> structural_tasks(const FileReader& reader,
                                                          const ReaderProjection& p,
                                                          std::vector<encoding::RowRange> ranges,
                                                          uint32_t batch_size) {
  const CachedFileMetadata& meta = *reader.metadata();
  std::vector<encoding::StructuralColumn> columns;
  columns.reserve(p.column_indices.size());
  for (uint32_t index : p.column_indices) {
    TRY_ASSIGN(const auto info, meta.column_info(index));
    encoding::StructuralColumn& column = columns.emplace_back();
    for (const PageInfo& page : *info->page_infos) {
      const auto* layout =
          page.encoding ? std::get_if<encodings21::PageLayout>(page.encoding.get()) : nullptr;
      // Opening the file already refused a 2.1+ page whose encoding names another message than
      // a page layout, so this only guards the reader's own invariant.
      if (layout == nullptr) return fail(TorvoError::internal("Expected a structural encoding"));
      encoding::StructuralPage& out = column.pages.emplace_back();
      out.num_rows = page.num_rows;
      out.row_number = page.priority;
      out.layout = *layout;
      for (const BufferDescriptor& b : *page.buffer_offsets_and_sizes) {
        out.buffers.push_back({b.position, b.size});
      }
    }
  }
  TRY_ASSIGN(arrow::Schema arrow_schema, p.schema->to_arrow());
  TRY_ASSIGN(auto structural,
             encoding::StructuralReader::make(
                 std::make_shared<const arrow::Schema>(std::move(arrow_schema)), std::move(columns),
                 reader.num_rows(), reader.options().validate_on_decode));
  auto states = std::make_shared<CachedStateSource>(reader.cache(), p.column_indices,
                                                    reader.options().cache_repetition_index);
  return std::unique_ptr<BatchTaskStream>(
      new StructuralTasks(std::move(structural), reader.scheduler(), std::move(ranges),
                          batch_size, std::move(states)));
}

// Bytes a page's description and its scheduler take, roughly, for the weight of a kept plan.
constexpr uint64_t kPlanBytesPerPage = 256;
// Room for the kept decode plans of the whole process.
constexpr uint64_t kDecodePlanCacheBytes = 256ull << 20;

// A 2.0 column's pages as the decoder takes them, each decoded from the file's column record
// when a read first reaches it and kept with the file's metadata for every later read.
class RecordPages final : public encoding::PageDescriptions {
 public:
  RecordPages(std::shared_ptr<const ColumnRecords> records, uint32_t column)
      : records_(std::move(records)), column_(column), rows_(records_->page_rows(column_)) {}
  std::span<const uint64_t> rows() const override { return rows_; }
  Result<std::shared_ptr<const encoding::PageInfo>> page(size_t page) const override {
    return records_->decoder_page(column_, page);
  }

 private:
  std::shared_ptr<const ColumnRecords> records_;
  uint32_t column_;
  std::span<const uint64_t> rows_;  // held by records_
};

// The decode plan of one projection of a 2.0 file: its pages in the decoder's form and, once a
// read has built it, its scheduler tree. It is kept in a cache of its own (the reader's cache
// counts the file's metadata loads) under the file's key prefix, the projection's columns and a
// digest of its schema, and serves every later read of the same projection over the same
// metadata, by any reader of the file.
struct CachedDecodePlan {
  std::weak_ptr<const CachedFileMetadata> metadata;  // the file's metadata it was built from
  std::shared_ptr<const torvo::Schema> schema;       // the projection's, shared with it (immutable)
  bool validate = false;
  std::shared_ptr<const encoding::DecodeBatchScheduler> plan;
  uint64_t weight = 0;

  uint64_t deep_size_within(DeepSizeContext&) const { return weight; }
};

// FNV-1a: the multiply is meant to wrap modulo 2^64.
KEV_INTENDED_WRAP void mix(uint64_t& h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  h = (h ^ 0xff) * 0x100000001b3ull;  // ends the text: "ab","c" and "a","bc" differ
}

// `v` in decimal, as text mixed in or appended to a key.
template <class Int>
std::string_view decimal(Int v, std::array<char, 24>& buffer) {
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v).ptr;
  return {buffer.data(), static_cast<size_t>(end - buffer.data())};
}

void mix_field(uint64_t& h, const torvo::Field& f) {
  std::array<char, 24> digits;
  mix(h, f.name);
  mix(h, decimal(f.id, digits));
  mix(h, f.logical_type.text());
  mix(h, f.nullable ? "1" : "0");
  for (const auto& [k, v] : f.metadata) {
    mix(h, k);
    mix(h, v);
  }
  mix(h, decimal(f.children.size(), digits));
  for (const torvo::Field& c : f.children) mix_field(h, c);
}

// `prefix` followed by "decode-plan/<validate>/<digest, 16 hex digits>/" and each column index
// followed by ",", built in one string of its full size.
std::string decode_plan_key(std::string_view prefix, const ReaderProjection& p, bool validate) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const torvo::Field& f : p.schema->fields) mix_field(h, f);
  static constexpr std::string_view kStart[] = {"decode-plan/0/", "decode-plan/1/"};
  // Each index takes at most 10 digits and its ",".
  std::string key;
  key.reserve(prefix.size() + kStart[0].size() + 17 + 11 * p.column_indices.size());
  key += prefix;
  key += kStart[validate ? 1 : 0];
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) key += kHex[(h >> shift) & 0xf];
  key += '/';
  std::array<char, 24> digits;
  for (uint32_t index : p.column_indices) {
    key += decimal(index, digits);
    key += ',';
  }
  return key;
}

Result<std::shared_ptr<const encoding::DecodeBatchScheduler>> build_decode_plan(
    const FileReader& reader, const ReaderProjection& p) {
  const CachedFileMetadata& meta = *reader.metadata();
  if (!meta.columns) return fail(TorvoError::internal("file metadata without its column records"));
  std::vector<encoding::ColumnInfo> columns;
  columns.reserve(p.column_indices.size());
  for (uint32_t index : p.column_indices) {
    encoding::ColumnInfo& column = columns.emplace_back();
    column.source = std::make_shared<const RecordPages>(meta.columns, index);
    column.index = index;
    TRY_ASSIGN(column.encoding, meta.columns->column_encoding(index));
  }
  TRY_ASSIGN(arrow::Schema arrow_schema, p.schema->to_arrow());
  return encoding::DecodeBatchScheduler::make(
      std::make_shared<const arrow::Schema>(std::move(arrow_schema)), columns,
      reader.options().validate_on_decode);
}

std::string full_decode_plan_key(const FileReader& reader, const ReaderProjection& p) {
  return decode_plan_key(reader.cache().prefix(), p, reader.options().validate_on_decode);
}

// `key`: full_decode_plan_key(reader, p).
Result<std::shared_ptr<const encoding::DecodeBatchScheduler>> decode_plan(const FileReader& reader,
                                                                          const ReaderProjection& p,
                                                                          const std::string& key) {
  const bool validate = reader.options().validate_on_decode;
  static const TorvoCache cache = TorvoCache::with_capacity(kDecodePlanCacheBytes);
  const auto same_metadata = [&](const CachedDecodePlan& kept) {
    const auto& mine = reader.metadata();
    return !kept.metadata.owner_before(mine) && !mine.owner_before(kept.metadata) &&
           !kept.metadata.expired();
  };
  if (auto kept = cache.get<CachedDecodePlan>(key)) {
    // A digest shared by two schemas would hand one the other's plan, and a file opened again
    // (or another file under the same name) has metadata of its own: both must match.
    if (kept->validate == validate && same_metadata(*kept) &&
        (kept->schema == p.schema || *kept->schema == *p.schema)) {
      return kept->plan;
    }
  }
  TRY_ASSIGN(auto plan, build_decode_plan(reader, p));
  auto entry = std::make_shared<CachedDecodePlan>();
  entry->metadata = reader.metadata();
  entry->schema = p.schema;
  entry->validate = validate;
  entry->plan = plan;
  // Weighed by what it holds: a page description and a page scheduler for each page of its
  // columns.
  uint64_t pages = 0;
  for (uint32_t index : p.column_indices) pages += reader.metadata()->columns->num_pages(index);
  entry->weight = sizeof(CachedDecodePlan) + key.size() + pages * kPlanBytesPerPage;
  cache.insert(key, std::move(entry));
  return plan;
}

// A 2.0 read of `ranges` as one batch on this thread. A read that is one batch is scheduled as
// the decode stream is made and its one task decoded here, as the task runner does with it, the
// CPU pool's thread count checked alike; anything else (no rows, rows refused, more than a batch)
// goes through the task runner.
Result<std::optional<arrow::RecordBatch>> one_batch_here(
    std::shared_ptr<const encoding::DecodeBatchScheduler> decode, const FileReader& reader,
    std::vector<encoding::RowRange> ranges, uint32_t batch_size) {
  encoding::DecodeTaskStream stream(std::move(decode), reader.scheduler(),
                                    encoding::RowSelection::ranges(std::move(ranges)),
                                    batch_size);
  if (!stream.one_batch()) {
    return run_decode_tasks(std::make_unique<DecodeTasks>(std::move(stream)))->next();
  }
  TRY(check_cpu_thread_count());
  TRY_ASSIGN(auto task, stream.next_task());
  if (!task) return std::optional<arrow::RecordBatch>();
  TRY_ASSIGN(auto batch, task->run());
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

}  // namespace

uint64_t CachedPageStates::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t bytes = states.capacity() * sizeof(states[0]);
  for (const auto& s : states) {
    if (s && ctx.first_visit(s.get())) bytes += sizeof(*s) + s->heap_bytes();
  }
  return bytes;
}

Result<std::unique_ptr<BatchTaskStream>> read_tasks(const FileReader& reader,
                                                    const ReadBatchParams& params,
                                                    uint32_t batch_size,
                                                    std::optional<ReaderProjection> projection) {
  const CachedFileMetadata& meta = *reader.metadata();
  ReaderProjection p = projection ? std::move(*projection) : reader.base_projection();
  TRY(resolve_projection(p, meta.num_columns()));
  TRY_ASSIGN(std::vector<encoding::RowRange> ranges, row_ranges(params, reader.num_rows()));
  // A batch size of 0 ends the read at once, with no batch, in every version: the decode
  // streams take it as a bound no batch can meet. Readers of whole fragments, which must answer
  // the rows they accepted, pass at least 1.
  // The decode stream follows the file's version, not the encoding of the first column's first
  // page: a writer lays out every column of a file in its version's one family, and the column
  // records were already parsed by the version, so both answer alike for every file we write.
  // Only the version still answers when the first column has no pages; going by the page there
  // would decode the structural columns of a 2.1 file as 2.0 ones.
  if (is_structural(meta.version())) {
    return structural_tasks(reader, p, std::move(ranges), batch_size);
  }

  TRY_ASSIGN(auto scheduler, decode_plan(reader, p, full_decode_plan_key(reader, p)));
  return std::unique_ptr<BatchTaskStream>(new DecodeTasks(std::move(scheduler), reader.scheduler(),
                                                          std::move(ranges),
                                                          batch_size));
}

Result<std::optional<arrow::RecordBatch>> read_batch(const FileReader& reader,
                                                     const ReadBatchParams& params,
                                                     uint32_t batch_size,
                                                     std::optional<ReaderProjection> projection) {
  const CachedFileMetadata& meta = *reader.metadata();
  if (is_structural(meta.version())) {
    TRY_ASSIGN(auto tasks, read_tasks(reader, params, batch_size, std::move(projection)));
    return run_decode_tasks(std::move(tasks))->next();
  }
  ReaderProjection p = projection ? std::move(*projection) : reader.base_projection();
  TRY(resolve_projection(p, meta.num_columns()));
  TRY_ASSIGN(std::vector<encoding::RowRange> ranges, row_ranges(params, reader.num_rows()));
  TRY_ASSIGN(auto scheduler, decode_plan(reader, p, full_decode_plan_key(reader, p)));
  return one_batch_here(std::move(scheduler), reader, std::move(ranges), batch_size);
}

std::shared_ptr<const ReadPlan> KeptReadPlan::find(const FileReader& reader,
                                                   const torvo::Schema* schema) const {
  std::lock_guard lock(mu_);
  if (!plan_ || plan_->projection.schema.get() != schema ||
      plan_->validate != reader.options().validate_on_decode) {
    return nullptr;
  }
  // The same metadata object: the weak pointer's control block outlives the metadata, so a new
  // metadata is never taken for the old one.
  const auto& mine = reader.metadata();
  if (plan_->metadata.owner_before(mine) || mine.owner_before(plan_->metadata)) return nullptr;
  return plan_;
}

Result<KeptReadPlan::Planned> KeptReadPlan::plan_and_read(const FileReader& reader,
                                                          ReaderProjection projection,
                                                          const ReadBatchParams& params) const {
  const CachedFileMetadata& meta = *reader.metadata();
  TRY(resolve_projection(projection, meta.num_columns()));
  TRY_ASSIGN(std::vector<encoding::RowRange> ranges, row_ranges(params, reader.num_rows()));
  auto plan = std::make_shared<ReadPlan>();
  plan->metadata = reader.metadata();
  plan->validate = reader.options().validate_on_decode;
  std::shared_ptr<const encoding::DecodeBatchScheduler> decode;
  if (!is_structural(meta.version())) {
    plan->decode_key = full_decode_plan_key(reader, projection);
    TRY_ASSIGN(decode, decode_plan(reader, projection, plan->decode_key));
    plan->decode = decode;
  }
  plan->projection = std::move(projection);
  {
    std::lock_guard lock(mu_);
    plan_ = plan;
  }
  return Planned{std::move(plan), std::move(decode), std::move(ranges)};
}

Result<KeptReadPlan::Planned> KeptReadPlan::read_planned(const FileReader& reader,
                                                         std::shared_ptr<const ReadPlan> plan,
                                                         const ReadBatchParams& params) const {
  std::shared_ptr<const encoding::DecodeBatchScheduler> decode;
  if (!plan->decode_key.empty()) {
    decode = plan->decode.lock();
    // Given up by the decode-plan cache: planned again, through the cache.
    if (!decode) return plan_and_read(reader, plan->projection, params);
  }
  TRY_ASSIGN(std::vector<encoding::RowRange> ranges, row_ranges(params, reader.num_rows()));
  return Planned{std::move(plan), std::move(decode), std::move(ranges)};
}

Result<std::unique_ptr<BatchTaskStream>> KeptReadPlan::tasks_of(const FileReader& reader,
                                                                Planned planned,
                                                                uint32_t batch_size) {
  if (!planned.decode) {
    return structural_tasks(reader, planned.plan->projection, std::move(planned.ranges),
                            batch_size);
  }
  return std::unique_ptr<BatchTaskStream>(
      new DecodeTasks(std::move(planned.decode), reader.scheduler(), std::move(planned.ranges),
                      batch_size));
}

Result<std::optional<arrow::RecordBatch>> KeptReadPlan::batch_of(const FileReader& reader,
                                                                 Planned planned,
                                                                 uint32_t batch_size) {
  if (planned.decode) {
    return one_batch_here(std::move(planned.decode), reader, std::move(planned.ranges),
                          batch_size);
  }
  TRY_ASSIGN(auto tasks, tasks_of(reader, std::move(planned), batch_size));
  return run_decode_tasks(std::move(tasks))->next();
}

std::unique_ptr<BatchStream> run_batch_tasks(std::unique_ptr<BatchTaskStream> tasks,
                                             size_t in_flight, runtime::ThreadPool* pool) {
  return std::make_unique<TaskRunner>(std::move(tasks), in_flight, pool);
}

std::unique_ptr<BatchStream> run_decode_tasks(std::unique_ptr<BatchTaskStream> tasks) {
  return std::make_unique<TaskRunner>(std::move(tasks), TaskRunner::DecodeAhead{}, nullptr);
}

std::unique_ptr<BatchStream> run_batch_tasks_here(std::unique_ptr<BatchTaskStream> tasks) {
  return std::make_unique<TasksRunHere>(std::move(tasks));
}

Result<std::unique_ptr<BatchStream>> read_stream(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection) {
  TRY_ASSIGN(auto tasks, read_tasks(reader, params, batch_size, std::move(projection)));
  return run_decode_tasks(std::move(tasks));
}

Result<std::vector<arrow::RecordBatch>> read_all(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection) {
  TRY_ASSIGN(auto stream, read_stream(reader, params, batch_size, std::move(projection)));
  std::vector<arrow::RecordBatch> out;
  while (true) {
    TRY_ASSIGN(std::optional<arrow::RecordBatch> batch, stream->next());
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace torvo::file
