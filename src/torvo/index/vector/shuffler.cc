#include "torvo/index/vector/shuffler.h"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>

#include "platform/arrow/compute/concat.h"
#include "torvo/arrow_ext/arrow_utils.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/schema.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/index/vector/shuffler_choice.h"

namespace torvo::index {
namespace {

constexpr std::string_view kPartIdColumn = "__ivf_part_id";
constexpr std::string_view kDataFile = "shuffle_data.torvo";
constexpr std::string_view kOffsetsFile = "shuffle_offsets.torvo";

uint64_t batch_bytes_of(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const auto& c : batch.columns()) total += static_cast<uint64_t>(c->memory_size());
  return total;
}

// Rows of a file read back a piece at a time, each piece a read of its own: no more than one
// piece's file bytes and decoded pages are held next to the rows already handed out, however
// large the partition.
class PieceBatchReader final : public arrow::RecordBatchReader {
 public:
  PieceBatchReader(std::shared_ptr<const file::FileReader> file, std::vector<io::RowRange> ranges,
                   arrow::SchemaRef schema)
      : file_(std::move(file)), ranges_(std::move(ranges)), schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    while (ready_.empty()) {
      std::vector<io::RowRange> piece;
      uint64_t rows = 0;
      while (next_range_ < ranges_.size() && rows < kPieceRows) {
        io::RowRange& r = ranges_[next_range_];
        const uint64_t take = std::min(r.end - r.start, kPieceRows - rows);
        piece.push_back({r.start, r.start + take});
        rows += take;
        r.start += take;
        if (r.start == r.end) ++next_range_;
      }
      if (piece.empty()) return std::optional<arrow::RecordBatch>();
      auto batches = file::read_all(*file_, io::ReadBatchParams::ranges(std::move(piece)),
                                    static_cast<uint32_t>(rows));
      if (!batches) return std::unexpected(batches.error().to_arrow());
      for (auto& b : *batches) {
        if (b.num_rows() > 0) ready_.push_back(std::move(b));
      }
    }
    arrow::RecordBatch b = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<arrow::RecordBatch>(std::move(b));
  }

 private:
  static constexpr uint64_t kPieceRows = 8192;
  std::shared_ptr<const file::FileReader> file_;
  std::vector<io::RowRange> ranges_;
  size_t next_range_ = 0;
  std::deque<arrow::RecordBatch> ready_;
  arrow::SchemaRef schema_;
};

Result<arrow::SchemaRef> arrow_schema_of(const file::FileReader& reader) {
  TRY_ASSIGN(arrow::Schema s, reader.metadata()->file_schema->to_arrow());
  return std::make_shared<const arrow::Schema>(std::move(s));
}

// The rows of `ranges` (ascending, within the file), read a piece at a time.
Result<BatchReaderPtr> stream_rows(std::shared_ptr<const file::FileReader> reader,
                                   std::vector<io::RowRange> ranges) {
  TRY_ASSIGN(auto schema, arrow_schema_of(*reader));
  return BatchReaderPtr(
      std::make_unique<PieceBatchReader>(std::move(reader), std::move(ranges), std::move(schema)));
}

Result<std::shared_ptr<io::ScanScheduler>> make_scheduler(
    const std::shared_ptr<io::ObjectStore>& store) {
  // Read here, at every construction, so TORVO_USE_LITE_SCHEDULER applies to each reader.
  TRY_ASSIGN(io::SchedulerConfig config, io::SchedulerConfig::for_io_parallelism(*store));
  return io::ScanScheduler::make(store, config);
}

Result<std::shared_ptr<const file::FileReader>> open_file(io::ScanScheduler& scheduler,
                                                          const io::ObjectPath& path) {
  io::CachedFileSize size;
  TRY_ASSIGN(io::FileScheduler file, scheduler.open_file(path, size));
  // No cache: each shuffled file is read once, front to back, by the build that wrote it, so
  // nothing read from it is asked for again.
  return file::FileReader::open(file, std::nullopt, TorvoCache::disabled());
}

Result<std::unique_ptr<file::FileWriter>> open_writer(
    const io::ObjectStore& store, std::shared_ptr<io::ObjectStore> spill_store,
    const io::ObjectPath& path, const io::ObjectPath& spill_path, const arrow::Schema& schema,
    std::optional<encoding::TorvoFileVersion> version) {
  TRY_ASSIGN(auto out, store.create_writer(path));
  TRY_ASSIGN(torvo::Schema engine_schema, torvo::Schema::try_from_arrow(schema));
  file::FileWriterOptions options;
  options.format_version = version;
  TRY_ASSIGN(auto writer,
             file::FileWriter::make(std::move(out), std::move(engine_schema), options));
  writer->with_page_metadata_spill(std::move(spill_store), spill_path);
  return writer;
}

class RechunkByBytes final : public arrow::RecordBatchReader {
 public:
  RechunkByBytes(BatchReaderPtr inner, arrow::SchemaRef schema, uint64_t min, uint64_t max)
      : inner_(std::move(inner)), schema_(std::move(schema)), min_(min), max_(max) {}
  arrow::SchemaRef schema() const override { return schema_; }

  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    if (failed_) return std::nullopt;
    while (!done_ && accumulated_ < min_) {
      auto b = inner_->next();
      if (!b) {
        failed_ = true;
        return std::unexpected(b.error());
      }
      if (!*b) {
        done_ = true;
        break;
      }
      const uint64_t size = batch_bytes_of(**b);
      buffer_.push_back({std::move(**b), size});
      accumulated_ += size;
    }
    if (buffer_.empty()) return std::nullopt;
    Sized out;
    if (buffer_.size() == 1) {
      out = std::move(buffer_.front());
      buffer_.clear();
      accumulated_ = 0;
    } else if (buffer_.front().bytes >= min_) {
      out = std::move(buffer_.front());
      buffer_.pop_front();
      accumulated_ -= out.bytes;
      return std::move(out.batch);
    } else {
      std::vector<arrow::RecordBatch> parts;
      parts.reserve(buffer_.size());
      for (auto& s : buffer_) parts.push_back(std::move(s.batch));
      buffer_.clear();
      accumulated_ = 0;
      TRY_ASSIGN(out.batch, arrow::compute::concat_batches(schema_, parts));
      out.bytes = batch_bytes_of(out.batch);
    }
    const auto rows = static_cast<uint64_t>(out.batch.num_rows());
    if (rows < 2 || out.bytes <= max_) return std::move(out.batch);
    // A slice shares its parent's buffers, so its size is taken as its share of the parent's:
    // measured again it would look as large as the whole and be cut again and again.
    const uint64_t n = std::max<uint64_t>(
        1, static_cast<uint64_t>(static_cast<unsigned __int128>(max_) * rows / out.bytes));
    for (uint64_t start = n; start < rows; start += n) {
      const uint64_t len = std::min(n, rows - start);
      const uint64_t share =
          static_cast<uint64_t>(static_cast<unsigned __int128>(out.bytes) * len / rows);
      buffer_.push_back(
          {out.batch.slice(static_cast<int64_t>(start), static_cast<int64_t>(len)), share});
      accumulated_ += share;
    }
    return out.batch.slice(0, static_cast<int64_t>(n));
  }

 private:
  struct Sized {
    arrow::RecordBatch batch;
    uint64_t bytes = 0;
  };
  BatchReaderPtr inner_;
  arrow::SchemaRef schema_;
  uint64_t min_;
  uint64_t max_;
  std::deque<Sized> buffer_;
  uint64_t accumulated_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

// A build that itself runs on the CPU pool sorts on its own thread: queueing the sort and
// waiting for it could wait on a pool whose every thread is such a build.
bool on_cpu_pool() {
  auto pool = cpu_runtime();
  return pool && (*pool)->is_worker_thread();
}

// A sort handed to the CPU pool, or already done here.
template <class T>
class PendingSort {
 public:
  template <class F>
  PendingSort(bool here, F&& work) {
    if (here) {
      done_.emplace(work());
    } else {
      task_.emplace(spawn_cpu(std::forward<F>(work)));
    }
  }
  Result<T> get() { return task_ ? task_->get() : std::move(*done_); }

 private:
  std::optional<CpuTask<T>> task_;
  std::optional<Result<T>> done_;
};

Result<const arrow::UInt32Array*> partition_ids(const arrow::RecordBatch& batch) {
  auto ids = batch.column_by_name(kPartIdColumn);
  if (!ids) return fail(TorvoError::index("shuffle input has no column __ivf_part_id"));
  const auto* typed = ids->try_as<arrow::UInt32Array>();
  if (typed == nullptr) {
    return fail(TorvoError::index("shuffle input column __ivf_part_id is not UInt32 but " +
                                  ids->type().to_string()));
  }
  if (typed->null_count() > 0) {
    return fail(TorvoError::index("shuffle input column __ivf_part_id holds nulls"));
  }
  return typed;
}

}  // namespace

double batch_loss(const arrow::RecordBatch& batch) {
  const auto& md = batch.schema()->metadata();
  auto it = md.find("_loss");
  if (it == md.end()) return 0.0;
  std::string_view text = it->second;
  // One sign at most: "+-1" is no number, though the minus left after the plus would read.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0.0;
  }
  // A decimal number, or inf, infinity or nan in any case: "nan(...)" is not one.
  if (text.empty() || text.find('(') != std::string_view::npos) return 0.0;
  double v = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return 0.0;
  // A number past the type's range is still a number: it rounds to infinity or to zero (a
  // denormal where one holds it), as strtod rounds it, rather than counting as no loss.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return 0.0;
  return v;
}

BatchReaderPtr rechunk_by_bytes(BatchReaderPtr inner, arrow::SchemaRef schema, uint64_t min,
                                uint64_t max) {
  return std::make_unique<RechunkByBytes>(std::move(inner), std::move(schema), min, max);
}

namespace {

// Row positions in partition order (stable) and the cumulative row counts per partition.
struct PartitionOrder {
  std::vector<uint32_t> order;
  std::vector<uint64_t> cumulative;
};

Result<PartitionOrder> partition_order(const arrow::RecordBatch& batch, uint64_t num_partitions) {
  TRY_ASSIGN(const arrow::UInt32Array* ids, partition_ids(batch));
  // Rows past the last partition would land inside the next run's partition 0 on reading.
  std::vector<uint64_t> counts(num_partitions, 0);
  for (uint32_t id : ids->values()) {
    if (id >= num_partitions) {
      return fail(TorvoError::index("partition id " + std::to_string(id) +
                                    " is not below the number of partitions " +
                                    std::to_string(num_partitions)));
    }
    ++counts[id];
  }
  // Counting sort: stable, and linear in the rows.
  std::vector<uint64_t> next(num_partitions, 0);
  uint64_t running = 0;
  for (uint64_t p = 0; p < num_partitions; ++p) {
    next[p] = running;
    running += counts[p];
    counts[p] = running;
  }
  PartitionOrder out;
  out.order.resize(static_cast<size_t>(batch.num_rows()));
  uint32_t row = 0;
  for (uint32_t id : ids->values()) out.order[next[id]++] = row++;
  out.cumulative = std::move(counts);
  return out;
}

Result<arrow::RecordBatch> take_without_ids(const arrow::RecordBatch& batch,
                                            std::span<const uint32_t> rows) {
  auto indices = arrow::UInt32Array::from_values(rows);
  TRY_ASSIGN(arrow::RecordBatch taken, arrow_ext::batch_take(batch, *indices));
  return arrow_ext::batch_drop_column(taken, kPartIdColumn);
}

}  // namespace

Result<SortedByPartition> sort_batch_by_partition(const arrow::RecordBatch& batch,
                                                  uint64_t num_partitions) {
  TRY_ASSIGN(PartitionOrder order, partition_order(batch, num_partitions));
  TRY_ASSIGN(arrow::RecordBatch sorted, take_without_ids(batch, order.order));
  return SortedByPartition{std::move(sorted), std::move(order.cumulative)};
}

// ---- Sorted runs ----

SortedRunShuffler::SortedRunShuffler(io::ObjectPath output_dir,
                                     std::shared_ptr<io::ObjectStore> store,
                                     std::shared_ptr<IndexBuildProgress> progress,
                                     uint64_t num_partitions, uint64_t batch_bytes)
    : output_dir_(std::move(output_dir)),
      store_(std::move(store)),
      progress_(progress ? std::move(progress) : std::make_shared<NoopIndexBuildProgress>()),
      num_partitions_(num_partitions),
      batch_bytes_(batch_bytes == 0 ? ShufflerChoice{}.batch_bytes : batch_bytes) {}

Result<std::unique_ptr<ShuffleReader>> SortedRunShuffler::shuffle(BatchReaderPtr input) {
  const uint64_t P = num_partitions_;
  const arrow::SchemaRef input_schema = input->schema();
  const arrow::Schema data_schema = arrow_ext::schema_without_column(*input_schema, kPartIdColumn);
  const arrow::SchemaRef offsets_schema =
      arrow::Schema::make({arrow::Field("offset", arrow::DataType::uint64(), false)});

  TRY_ASSIGN(auto data_writer,
             open_writer(*store_, store_, output_dir_.child(kDataFile),
                         output_dir_.child("shuffle_data.spill"), data_schema, std::nullopt));
  TRY_ASSIGN(auto offsets_writer, open_writer(*store_, store_, output_dir_.child(kOffsetsFile),
                                              output_dir_.child("shuffle_offsets.spill"),
                                              *offsets_schema, std::nullopt));

  // The loss is summed from the input as it comes, before runs are joined or cut.
  class LossTap final : public arrow::RecordBatchReader {
   public:
    LossTap(BatchReaderPtr inner, double& loss) : inner_(std::move(inner)), loss_(loss) {}
    arrow::SchemaRef schema() const override { return inner_->schema(); }
    arrow::Result<std::optional<arrow::RecordBatch>> next() override {
      auto b = inner_->next();
      if (b && *b) loss_ += batch_loss(**b);
      return b;
    }

   private:
    BatchReaderPtr inner_;
    double& loss_;
  };
  double loss = 0.0;
  // A run is cut past twice its size; a size past half the type is never reached, nor its cut.
  const uint64_t cut_bytes = batch_bytes_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * batch_bytes_;
  BatchReaderPtr runs = rechunk_by_bytes(std::make_unique<LossTap>(std::move(input), loss),
                                         input_schema, batch_bytes_, cut_bytes);

  std::vector<uint64_t> sizes(P, 0);
  uint64_t rows_written = 0;
  uint64_t num_runs = 0;
  const bool here = on_cpu_pool();
  while (true) {
    auto next = runs->next();
    if (!next) return fail(TorvoError(next.error()));
    if (!*next) break;
    ++num_runs;
    arrow::RecordBatch batch = std::move(**next);
    TRY_ASSIGN(SortedByPartition sorted, PendingSort<SortedByPartition>(here, [&batch, P]() {
                                           return sort_batch_by_partition(batch, P);
                                         }).get());
    TRY(data_writer->write_batch(sorted.batch));
    std::vector<uint64_t> ends(P);
    uint64_t prev = 0;
    for (uint64_t p = 0; p < P; ++p) {
      ends[p] = rows_written + sorted.cumulative[p];
      sizes[p] += sorted.cumulative[p] - prev;
      prev = sorted.cumulative[p];
    }
    rows_written += static_cast<uint64_t>(sorted.batch.num_rows());
    TRY_ASSIGN(arrow::RecordBatch offsets,
               arrow::RecordBatch::make(offsets_schema, {arrow::UInt64Array::from_values(ends)}));
    TRY(offsets_writer->write_batch(offsets));
    TRY(progress_->stage_progress("shuffle", rows_written));
  }
  TRY(data_writer->finish());
  TRY(offsets_writer->finish());
  if (num_runs == 0) return std::unique_ptr<ShuffleReader>(std::make_unique<EmptyShuffleReader>());

  TRY_ASSIGN(auto scheduler, make_scheduler(store_));
  TRY_ASSIGN(auto data, open_file(*scheduler, output_dir_.child(kDataFile)));
  TRY_ASSIGN(auto offsets, open_file(*scheduler, output_dir_.child(kOffsetsFile)));
  return std::unique_ptr<ShuffleReader>(std::make_unique<SortedRunShuffleReader>(
      std::move(data), std::move(offsets), std::move(sizes), std::move(scheduler), num_runs, loss));
}

SortedRunShuffleReader::SortedRunShuffleReader(std::shared_ptr<const file::FileReader> data,
                                               std::shared_ptr<const file::FileReader> offsets,
                                               std::vector<uint64_t> partition_sizes,
                                               std::shared_ptr<io::ScanScheduler> scheduler,
                                               uint64_t num_runs, double loss)
    : data_(std::move(data)),
      offsets_(std::move(offsets)),
      partition_sizes_(std::move(partition_sizes)),
      scheduler_(std::move(scheduler)),
      num_partitions_(partition_sizes_.size()),
      num_runs_(num_runs),
      loss_(loss) {}

uint64_t SortedRunShuffleReader::partition_size(uint64_t partition) const {
  return partition < partition_sizes_.size() ? partition_sizes_[partition] : 0;
}

Result<std::vector<uint32_t>> partition_offset_rows(uint64_t partition, uint64_t num_partitions,
                                                    uint64_t num_runs) {
  std::vector<uint32_t> rows;
  rows.reserve(2 * num_runs);
  for (uint64_t j = 0; j < num_runs; ++j) {
    const unsigned __int128 l = static_cast<unsigned __int128>(j) * num_partitions + partition;
    if (l >= (static_cast<unsigned __int128>(1) << 32)) {
      return fail(TorvoError::invalid_input(
          "There are more than 2^32 partition offsets in the spill file.  Need to support 64-bit "
          "take"));
    }
    if (l > 0) rows.push_back(static_cast<uint32_t>(l - 1));
    rows.push_back(static_cast<uint32_t>(l));
  }
  return rows;
}

Result<BatchReaderPtr> SortedRunShuffleReader::read_partition(uint64_t partition) const {
  if (partition >= num_partitions_ || partition_sizes_[partition] == 0) return BatchReaderPtr();
  TRY_ASSIGN(std::vector<uint32_t> rows,
             partition_offset_rows(partition, num_partitions_, num_runs_));
  TRY_ASSIGN(auto batches, file::read_all(*offsets_, io::ReadBatchParams::indices(rows),
                                          static_cast<uint32_t>(rows.size())));
  std::vector<uint64_t> v;
  v.reserve(rows.size());
  for (const auto& b : batches) {
    const auto* col = b.num_columns() == 1 ? b.column(0)->try_as<arrow::UInt64Array>() : nullptr;
    if (col == nullptr) return fail(TorvoError::index("shuffle offsets file is not UInt64"));
    for (uint64_t x : col->values()) v.push_back(x);
  }
  if (v.size() != rows.size()) {
    return fail(TorvoError::index("shuffle offsets file returned " + std::to_string(v.size()) +
                                  " offsets for " + std::to_string(rows.size()) + " rows"));
  }
  std::vector<io::RowRange> ranges;
  ranges.reserve(num_runs_);
  const uint64_t data_rows = data_->num_rows();
  size_t i = 0;
  for (uint64_t j = 0; j < num_runs_; ++j) {
    io::RowRange r;
    if (j == 0 && partition == 0) {
      r = {0, v[0]};
      i = 1;
    } else {
      r = {v[i], v[i + 1]};
      i += 2;
    }
    if (r.start > r.end || r.end > data_rows) {
      return fail(TorvoError::index("shuffle offsets are inconsistent with the data file"));
    }
    if (r.end > r.start) ranges.push_back(r);
  }
  if (ranges.empty()) return BatchReaderPtr();
  return stream_rows(data_, std::move(ranges));
}

// ---- One file per partition ----

namespace {

io::ObjectPath partition_file(const io::ObjectPath& dir, uint64_t p, std::string_view ext) {
  return dir.child("ivf_" + std::to_string(p) + std::string(ext));
}

// The partition pieces of one input batch, one per partition present. Each piece is a compact
// copy of its rows rather than a view into one reordered batch: a writer keeps what it is given
// until it has enough for a page, and a view would hold the whole batch's buffers in every open
// partition writer at once.
struct SlicedBatch {
  std::vector<std::pair<uint64_t, arrow::RecordBatch>> pieces;
  double loss = 0.0;
};

Result<SlicedBatch> slice_by_partition(const arrow::RecordBatch& batch, uint64_t num_partitions) {
  SlicedBatch out;
  out.loss = batch_loss(batch);
  TRY_ASSIGN(PartitionOrder order, partition_order(batch, num_partitions));
  const std::span<const uint32_t> rows(order.order);
  uint64_t start = 0;
  for (uint64_t p = 0; p < num_partitions; ++p) {
    const uint64_t end = order.cumulative[p];
    if (end > start) {
      TRY_ASSIGN(arrow::RecordBatch piece,
                 take_without_ids(batch, rows.subspan(start, end - start)));
      out.pieces.emplace_back(p, std::move(piece));
    }
    start = end;
  }
  return out;
}

}  // namespace

PartitionFileShuffler::PartitionFileShuffler(io::ObjectPath output_dir,
                                             std::shared_ptr<io::ObjectStore> store,
                                             std::shared_ptr<IndexBuildProgress> progress,
                                             uint64_t num_partitions,
                                             std::optional<encoding::TorvoFileVersion> version)
    : output_dir_(std::move(output_dir)),
      store_(std::move(store)),
      progress_(progress ? std::move(progress) : std::make_shared<NoopIndexBuildProgress>()),
      num_partitions_(num_partitions),
      format_version_(version) {}

Result<std::unique_ptr<ShuffleReader>> PartitionFileShuffler::shuffle(BatchReaderPtr input) {
  const uint64_t P = num_partitions_;
  const arrow::Schema schema = arrow_ext::schema_without_column(*input->schema(), kPartIdColumn);
  // The writers are made, and a batch's pieces written, one after another on this thread: the
  // files are in the build's local spill directory and a writer gathers its pages in memory,
  // so a write is a buffered local append that running several at once would not shorten (the
  // slicing, the costly step, runs on the pool). Each file gets its pieces in input order either
  // way, so the files are the same.
  std::vector<std::unique_ptr<file::FileWriter>> writers;
  writers.reserve(P);
  for (uint64_t p = 0; p < P; ++p) {
    TRY_ASSIGN(auto w,
               open_writer(*store_, store_, partition_file(output_dir_, p, ".torvo"),
                           partition_file(output_dir_, p, ".spill"), schema, format_version_));
    writers.push_back(std::move(w));
  }

  TRY_ASSIGN(size_t in_flight_limit, cpu_thread_count());
  const bool here = on_cpu_pool();
  in_flight_limit = here ? 1 : std::max<size_t>(in_flight_limit, 1);
  std::deque<PendingSort<SlicedBatch>> in_flight;
  std::vector<uint64_t> sizes(P, 0);
  uint64_t total_rows = 0;
  double loss = 0.0;
  bool input_done = false;
  std::optional<TorvoError> input_error;
  while (true) {
    // Keep the pool busy with up to one batch per thread; results come back in input order.
    while (!input_done && in_flight.size() < in_flight_limit) {
      auto next = input->next();
      if (!next) {
        input_error = TorvoError(next.error());
        input_done = true;
      } else if (!*next) {
        input_done = true;
      } else {
        in_flight.emplace_back(
            here, [batch = std::move(**next), P]() { return slice_by_partition(batch, P); });
      }
    }
    if (in_flight.empty()) break;
    auto sliced = in_flight.front().get();
    in_flight.pop_front();
    if (!sliced) return fail(std::move(sliced).error());
    loss += sliced->loss;
    for (auto& [p, piece] : sliced->pieces) {
      sizes[p] += static_cast<uint64_t>(piece.num_rows());
      total_rows += static_cast<uint64_t>(piece.num_rows());
      TRY(writers[p]->write_batch(piece));
    }
    TRY(progress_->stage_progress("shuffle", total_rows));
  }
  // The batches before a failing input item are written, as the stream delivered them.
  if (input_error) return fail(std::move(*input_error));
  for (auto& w : writers) TRY(w->finish());
  TRY_ASSIGN(PartitionFilesReader reader,
             PartitionFilesReader::make(store_, output_dir_, std::move(sizes), loss));
  return std::unique_ptr<ShuffleReader>(std::make_unique<PartitionFilesReader>(std::move(reader)));
}

Result<PartitionFilesReader> PartitionFilesReader::make(std::shared_ptr<io::ObjectStore> store,
                                                        io::ObjectPath output_dir,
                                                        std::vector<uint64_t> partition_sizes,
                                                        double loss) {
  PartitionFilesReader r;
  // The scheduler every partition read shares is made here, once. A malformed TORVO_IO_THREADS is
  // refused by every scheduler the store makes; failing now, before the build has consumed any
  // partition, beats a reader that fails at its first read with the same text.
  TRY_ASSIGN(r.scheduler_, make_scheduler(store));
  r.output_dir_ = std::move(output_dir);
  r.partition_sizes_ = std::move(partition_sizes);
  r.loss_ = loss;
  return r;
}

uint64_t PartitionFilesReader::partition_size(uint64_t partition) const {
  return partition < partition_sizes_.size() ? partition_sizes_[partition] : 0;
}

Result<BatchReaderPtr> PartitionFilesReader::read_partition(uint64_t partition) const {
  if (partition >= partition_sizes_.size()) return BatchReaderPtr();
  TRY_ASSIGN(auto reader, open_file(*scheduler_, partition_file(output_dir_, partition, ".torvo")));
  const uint64_t rows = reader->num_rows();
  std::vector<io::RowRange> all;
  if (rows > 0) all.push_back({0, rows});
  return stream_rows(std::move(reader), std::move(all));
}

std::unique_ptr<Shuffler> create_shuffler(io::ObjectPath output_dir, uint64_t num_partitions,
                                          std::optional<encoding::TorvoFileVersion> format_version,
                                          std::shared_ptr<IndexBuildProgress> progress) {
  if (!progress) progress = std::make_shared<NoopIndexBuildProgress>();
  auto store = io::ObjectStore::local();
  const ShufflerChoice choice = shuffler_choice_from_env();
  if (choice.kind == ShufflerKind::kPartitionFile) {
    return std::make_unique<PartitionFileShuffler>(std::move(output_dir), std::move(store),
                                                   std::move(progress), num_partitions,
                                                   format_version);
  }
  return std::make_unique<SortedRunShuffler>(std::move(output_dir), std::move(store),
                                             std::move(progress), num_partitions,
                                             choice.batch_bytes);
}

}  // namespace torvo::index
