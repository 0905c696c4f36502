#include "torvo/dataset/index/legacy_spill_shuffle.h"

#include <algorithm>
#include <deque>
#include <future>

#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/schema.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"
#include "torvo/sql/spill.h"
#include "torvo/table/legacy_file.h"
#include "torvo/table/manifest_io.h"

namespace torvo {
namespace {

using file::legacy::LegacyFileReader;
using index::legacy::ShuffledStream;

constexpr std::string_view kRowIdColumn = "_rowid";
constexpr std::string_view kPartIdColumn = "__ivf_part_id";
constexpr std::string_view kUnsortedFile = "unsorted.torvo";
constexpr std::string_view kSortedRoot = "sorted";
constexpr std::string_view kPartitionsColumn = "partitions";

io::ObjectPath local_path(const std::string& dir, std::string_view name) {
  return io::ObjectPath::from_lenient(dir).child(std::string(name));
}

Result<void> check_tagged_schema(const arrow::Schema& schema) {
  if (!schema.index_of(kRowIdColumn)) return fail(TorvoError::io("row ID column not found"));
  if (!schema.index_of(kPartIdColumn)) {
    return fail(TorvoError::io("partition ID column not found"));
  }
  return {};
}

// Writes every tagged batch into "unsorted.torvo" as it comes, one file batch each. False when
// no row was spilled: `tagged` yields only batches without rows (every row left out), or yields
// nothing and that is allowed. A file of no batches is not kept to be read back: it has no
// pages to open, and the shuffle of no rows is no streams.
//
// The first item is looked at before the file is made: empty data (or a first item that fails,
// or lacks a column) is reported as it would be after the file was opened, and no unfinished
// spill file is made for a build that writes nothing. The folder is this shuffle's own, fresh, so
// its file cannot fail to open for a reason the data would hide.
Result<bool> spill_unsorted(arrow::RecordBatchReader& tagged, const std::string& dir,
                            bool allow_empty) {
  auto first = tagged.next();
  if (!first) return fail(TorvoError(first.error()));
  if (!*first && allow_empty) return false;
  if (!*first) return fail(TorvoError::invalid_input("data must not be empty"));
  TRY(check_tagged_schema(*(*first)->schema()));
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*(*first)->schema()));
  auto store = io::ObjectStore::local();
  TRY_ASSIGN(auto writer, file::legacy::LegacyFileWriter::create(
                              *store, local_path(dir, kUnsortedFile), std::move(schema), {},
                              table::write_schema_manifest));
  std::optional<arrow::RecordBatch> batch = std::move(*first);
  bool spilled = false;
  while (batch) {
    // A batch that placed no row adds nothing to any partition.
    if (batch->num_rows() > 0) {
      TRY(writer.write(std::span<const arrow::RecordBatch>(&*batch, 1)));
      spilled = true;
    }
    auto next = tagged.next();
    if (!next) return fail(TorvoError(next.error()));
    batch = std::move(*next);
  }
  if (!spilled) return false;
  TRY(writer.finish());
  return true;
}

struct UnsortedFiles {
  std::vector<std::shared_ptr<const LegacyFileReader>> readers;
  std::vector<uint64_t> first_batch;  // global number of each file's first batch
  uint64_t total = 0;
};

Result<UnsortedFiles> open_unsorted(const std::string& dir, const std::vector<std::string>& names) {
  UnsortedFiles files;
  auto store = io::ObjectStore::local();
  for (const auto& name : names) {
    TRY_ASSIGN(auto reader, table::open_self_described(*store, local_path(dir, name), nullptr));
    // Given buffers are the caller's files: one without partition ids cannot be shuffled.
    const auto& fields = reader->schema().fields;
    if (std::none_of(fields.begin(), fields.end(),
                     [](const Field& f) { return f.name == kPartIdColumn; })) {
      return fail(TorvoError::index("part id should exist"));
    }
    files.first_batch.push_back(files.total);
    files.total += static_cast<uint64_t>(reader->num_batches());
    files.readers.push_back(std::move(reader));
  }
  return files;
}

Result<arrow::RecordBatch> read_global_batch(const UnsortedFiles& files, uint64_t g) {
  auto it = std::upper_bound(files.first_batch.begin(), files.first_batch.end(), g);
  const size_t f = static_cast<size_t>(it - files.first_batch.begin()) - 1;
  const auto& reader = files.readers[f];
  return reader->read_batch(static_cast<int32_t>(g - files.first_batch[f]),
                            io::ReadBatchParams::RangeFull{}, reader->schema());
}

// Global batches [start, end) regrouped by partition into "sorted_<start>.torvo": one file row
// per partition with rows, a list of those rows as structs, in ascending partition order.
// The range's batches are held and their rows interleaved in one pass, with no counting pass
// first, and the file gets one batch of all its rows, not one batch per row. The file is a
// temporary of this shuffle, read back only by open_sorted_streams, which reads it by row and
// takes the rows' schema from the list's items: the batching, the `_rowid` field's metadata
// kept in the items and the writer's default file version change no row it gives.
Result<std::string> sort_range(const UnsortedFiles& files, const std::string& dir,
                               uint32_t num_partitions, uint64_t start, uint64_t end) {
  std::vector<arrow::RecordBatch> batches;
  std::vector<std::vector<std::pair<size_t, size_t>>> rows(num_partitions);
  // Up to kReadsInFlight batch reads run on the I/O pool ahead of the one taken, in batch order.
  // The range's batches are all held until the file is written anyway, so reading ahead adds
  // no memory; every read started is joined before this returns, also after a failure.
  constexpr uint64_t kReadsInFlight = 16;
  const auto read_of = [&files](uint64_t g) {
    return [&files, g] { return read_global_batch(files, g); };
  };
  std::deque<io::SideTask<decltype(read_of(0))>> reads;
  uint64_t next = start;
  for (uint64_t g = start; g < end; ++g) {
    while (next < end && reads.size() < kReadsInFlight) reads.emplace_back(read_of(next++));
    TRY_ASSIGN(arrow::RecordBatch batch, reads.front().join());
    reads.pop_front();
    if (!batches.empty() && !(*batch.schema() == *batches.front().schema())) {
      return fail(TorvoError::index("spilled batches of one shuffle have different schemas"));
    }
    auto column = batch.column_by_name(kPartIdColumn);
    const auto* parts = column ? column->try_as<arrow::UInt32Array>() : nullptr;
    if (parts == nullptr) {
      return fail(TorvoError::index("a spilled batch has no UInt32 partition ID column"));
    }
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      if (parts->is_null(r) || parts->value(r) >= num_partitions) {
        return fail(TorvoError::index("a spilled row is tagged with no partition of the " +
                                      std::to_string(num_partitions)));
      }
      rows[parts->value(r)].emplace_back(batches.size(), static_cast<size_t>(r));
    }
    batches.push_back(std::move(batch));
  }
  const std::string name = std::string(kSortedRoot) + "_" + std::to_string(start) + ".torvo";
  std::vector<std::pair<size_t, size_t>> order;
  std::vector<int32_t> offsets{0};
  for (const auto& part : rows) {
    if (part.empty()) continue;
    order.insert(order.end(), part.begin(), part.end());
    if (order.size() > static_cast<size_t>(INT32_MAX)) {
      return fail(TorvoError::index("a shuffle range holds more rows than a list can"));
    }
    offsets.push_back(static_cast<int32_t>(order.size()));
  }
  if (batches.empty()) return fail(TorvoError::internal("an empty shuffle range"));
  auto sorted = arrow::compute::interleave_record_batches(batches, order);
  if (!sorted) return fail(TorvoError(sorted.error()));
  auto structs = sorted->to_struct_array();
  auto list = arrow::ListArray::make(arrow::Field("item", structs->type(), true),
                                     arrow::Buffer::from_vector(offsets), structs);
  if (!list) return fail(TorvoError(list.error()));
  auto schema =
      arrow::Schema::make({arrow::Field(std::string(kPartitionsColumn), (*list)->type(), true)});
  auto row_batch = arrow::RecordBatch::make(schema, {arrow::ArrayRef(*list)});
  if (!row_batch) return fail(TorvoError(row_batch.error()));
  TRY_ASSIGN(Schema engine_schema, Schema::try_from_arrow(*schema));
  auto store = io::ObjectStore::local();
  TRY_ASSIGN(auto out, store->create_writer(local_path(dir, name)));
  TRY_ASSIGN(auto writer, file::FileWriter::make(std::move(out), std::move(engine_schema)));
  TRY(writer->write_batch(*row_batch));
  TRY(writer->finish());
  return name;
}

// Runs the range tasks, at most `concurrency` at once, and answers their files in range order.
// Every task started is waited for, also after a failure, so none writes into a removed folder.
Result<std::vector<std::string>> shuffle_batch_ranges(const UnsortedFiles& files,
                                                      const std::string& dir,
                                                      const LegacyShuffleSettings& s) {
  std::vector<std::string> names;
  std::deque<std::future<Result<std::string>>> running;
  std::optional<TorvoError> failure;
  auto collect = [&] {
    auto name = running.front().get();
    running.pop_front();
    if (failure) return;
    if (!name) {
      failure = name.error();
      return;
    }
    names.push_back(std::move(*name));
  };
  for (uint64_t start = 0; start < files.total && !failure; start += s.batches_per_range) {
    const uint64_t end = std::min(files.total, start + s.batches_per_range);
    if (running.size() >= s.concurrency) collect();
    if (failure) break;
    running.push_back(std::async(std::launch::async, [&files, &dir, &s, start, end] {
      return sort_range(files, dir, s.num_partitions, start, end);
    }));
  }
  while (!running.empty()) collect();
  if (failure) return fail(std::move(*failure));
  return names;
}

// The rows of one sorted spill file, one partition's batch per read. The file is read from its
// first pull on; the stream keeps the spill folder alive. The read starts at that pull rather
// than when the file is opened: the merge takes the streams partition by partition, and reads
// started at once would hold the read-ahead of every sorted file before any is needed. An error
// of the read is that pull's error.
class SortedSpillStream final : public arrow::RecordBatchReader {
 public:
  SortedSpillStream(std::shared_ptr<sql::TempDir> dir, std::shared_ptr<io::ScanScheduler> scheduler,
                    std::shared_ptr<const file::FileReader> reader, arrow::SchemaRef schema)
      : dir_(std::move(dir)),
        scheduler_(std::move(scheduler)),
        reader_(std::move(reader)),
        schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    if (ended_) return std::optional<arrow::RecordBatch>();
    if (!stream_) {
      auto stream = file::read_stream(*reader_, io::ReadBatchParams::RangeFull{}, 1);
      if (!stream) return std::unexpected(stream.error().to_arrow());
      stream_ = std::move(*stream);
    }
    auto item = stream_->next();
    if (!item) return std::unexpected(item.error().to_arrow());
    if (!*item) {
      ended_ = true;
      stream_.reset();
      return std::optional<arrow::RecordBatch>();
    }
    auto rows = unpack_shuffled_batch(**item);
    if (!rows) return std::unexpected(rows.error().to_arrow());
    return std::optional<arrow::RecordBatch>(std::move(*rows));
  }

 private:
  std::shared_ptr<sql::TempDir> dir_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  std::shared_ptr<const file::FileReader> reader_;
  arrow::SchemaRef schema_;
  std::unique_ptr<file::BatchStream> stream_;
  bool ended_ = false;
};

Result<std::vector<ShuffledStream>> open_sorted_streams(const std::shared_ptr<sql::TempDir>& dir,
                                                        const std::vector<std::string>& names) {
  std::vector<ShuffledStream> streams;
  auto store = io::ObjectStore::local();
  for (const auto& name : names) {
    // Read here for every file, so TORVO_USE_LITE_SCHEDULER applies to each.
    TRY_ASSIGN(io::SchedulerConfig config, io::SchedulerConfig::for_io_parallelism(*store));
    TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(store, config));
    io::CachedFileSize size;
    TRY_ASSIGN(io::FileScheduler file, scheduler->open_file(local_path(dir->path(), name), size));
    TRY_ASSIGN(auto reader, file::FileReader::open(file, std::nullopt, TorvoCache::disabled()));
    TRY_ASSIGN(arrow::Schema stored, reader->metadata()->file_schema->to_arrow());
    const arrow::DataType& type = stored.field(0).type();
    if (stored.num_fields() != 1 || type.id() != arrow::TypeId::kList ||
        type.value_field().type().id() != arrow::TypeId::kStruct) {
      return fail(TorvoError::index("sorted spill file " + name + " holds no list of rows"));
    }
    auto schema = arrow::Schema::make(type.value_field().type().fields());
    streams.push_back(std::make_unique<SortedSpillStream>(dir, std::move(scheduler),
                                                          std::move(reader), std::move(schema)));
  }
  return streams;
}

// The scan's batches tagged one at a time, in scan order, rather than several at once on the
// CPU pool with the results taken as they finish: the spill file then holds the batches in scan
// order, so every partition lists its rows in the same order on every run of a build, and one
// batch is held at a time. Tagging at once would be faster on many cores, at the cost of that
// order.
class TaggedBatches final : public arrow::RecordBatchReader {
 public:
  TaggedBatches(std::unique_ptr<arrow::RecordBatchReader> scan, arrow::SchemaRef schema,
                std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)> tag)
      : scan_(std::move(scan)), schema_(std::move(schema)), tag_(std::move(tag)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    auto batch = scan_->next();
    if (!batch || !*batch) return batch;
    auto tagged = tag_(**batch);
    if (!tagged) return std::unexpected(tagged.error().to_arrow());
    return std::optional<arrow::RecordBatch>(std::move(*tagged));
  }

 private:
  std::unique_ptr<arrow::RecordBatchReader> scan_;
  arrow::SchemaRef schema_;
  std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)> tag_;
};

// The batches of spill files, file after file, each read when it is asked for.
class SpilledBatches final : public arrow::RecordBatchReader {
 public:
  SpilledBatches(UnsortedFiles files, arrow::SchemaRef schema)
      : files_(std::move(files)), schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  arrow::Result<std::optional<arrow::RecordBatch>> next() override {
    if (next_ >= files_.total) return std::optional<arrow::RecordBatch>();
    auto batch = read_global_batch(files_, next_++);
    if (!batch) return std::unexpected(batch.error().to_arrow());
    return std::optional<arrow::RecordBatch>(std::move(*batch));
  }

 private:
  UnsortedFiles files_;
  arrow::SchemaRef schema_;
  uint64_t next_ = 0;
};

}  // namespace

Result<std::unique_ptr<arrow::RecordBatchReader>> read_spill_buffers(
    const std::string& dir, const std::vector<std::string>& names) {
  TRY_ASSIGN(UnsortedFiles files, open_unsorted(dir, names));
  arrow::SchemaRef schema = arrow::Schema::make({});
  if (!files.readers.empty()) {
    TRY_ASSIGN(arrow::Schema first, files.readers.front()->schema().to_arrow());
    schema = std::make_shared<const arrow::Schema>(std::move(first));
  }
  return std::unique_ptr<arrow::RecordBatchReader>(
      std::make_unique<SpilledBatches>(std::move(files), std::move(schema)));
}

Result<arrow::RecordBatch> unpack_shuffled_batch(const arrow::RecordBatch& row) {
  if (row.num_columns() == 0) return fail(TorvoError::index("ListArray expected"));
  const auto* list = row.column(0)->try_as<arrow::ListArray>();
  if (list == nullptr) return fail(TorvoError::index("ListArray expected"));
  const auto* structs = list->values()->try_as<arrow::StructArray>();
  if (structs == nullptr) return fail(TorvoError::index("StructArray expected"));
  // The elements of this row only (one row per read, but a wider read stays correct).
  const int64_t begin = list->raw_value_offsets()[0];
  const int64_t end = list->raw_value_offsets()[list->length()];
  auto slice = list->values()->slice(begin, end - begin);
  auto rows = arrow::RecordBatch::from_struct_array(slice->as<arrow::StructArray>());
  if (!rows) return fail(TorvoError::index("shuffled rows: " + rows.error().to_string()));
  return std::move(*rows);
}

Result<void> write_legacy_spill_file(const std::string& path,
                                     std::span<const arrow::RecordBatch> batches) {
  if (batches.empty()) return fail(TorvoError::invalid_input("data must not be empty"));
  TRY_ASSIGN(Schema schema, Schema::try_from_arrow(*batches.front().schema()));
  auto store = io::ObjectStore::local();
  TRY_ASSIGN(auto writer, file::legacy::LegacyFileWriter::create(
                              *store, io::ObjectPath::from_lenient(path), std::move(schema), {},
                              table::write_schema_manifest));
  for (const auto& batch : batches)
    TRY(writer.write(std::span<const arrow::RecordBatch>(&batch, 1)));
  TRY(writer.finish());
  return {};
}

Result<arrow::RecordBatch> place_and_tag_legacy_rows(
    const index::legacy::LegacyPqQuantizer& quantizer, const arrow::FixedSizeListArray& centroids,
    const arrow::Array& vectors, const arrow::Array& row_ids,
    const std::unordered_map<uint64_t, uint32_t>* assigned) {
  index::legacy::LegacyNewRows placed;
  TRY(index::legacy::place_legacy_rows(quantizer, centroids, vectors, row_ids, placed, assigned));
  TRY_ASSIGN(auto rows, index::legacy::placed_rows_stream(placed, quantizer.pq.num_sub_vectors));
  const arrow::SchemaRef schema = rows->schema();
  std::vector<arrow::RecordBatch> parts;
  while (true) {
    auto next = rows->next();
    if (!next) return fail(TorvoError(next.error()));
    if (!*next) break;
    parts.push_back(std::move(**next));
  }
  if (parts.empty()) return arrow::RecordBatch::make_empty(schema);
  auto joined = arrow::compute::concat_batches(schema, parts);
  if (!joined) return fail(TorvoError(joined.error()));
  return std::move(*joined);
}

std::unique_ptr<arrow::RecordBatchReader> tagged_batches(
    std::unique_ptr<arrow::RecordBatchReader> scan, arrow::SchemaRef schema,
    std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)> tag) {
  return std::make_unique<TaggedBatches>(std::move(scan), std::move(schema), std::move(tag));
}

Result<LegacyShuffle> shuffle_into_partitions(std::unique_ptr<arrow::RecordBatchReader> tagged,
                                              const LegacyShuffleSettings& settings) {
  if (settings.batches_per_range == 0 || settings.concurrency == 0) {
    return fail(TorvoError::invalid_input(
        "shuffle_partition_batches and shuffle_partition_concurrency must be at least 1"));
  }
  // A fresh folder for this shuffle alone; given buffers are read where they lie. The folder goes
  // once the last shuffled stream is dropped: its files serve this build only, and kept they
  // would fill the temporary folder build after build.
  TRY_ASSIGN(std::shared_ptr<sql::TempDir> dir, sql::TempDir::create(".tmp"));
  std::string unsorted_dir = dir->path();
  std::vector<std::string> unsorted{std::string(kUnsortedFile)};
  if (settings.precomputed_buffers) {
    unsorted_dir = settings.precomputed_buffers->first;
    unsorted = settings.precomputed_buffers->second;
  } else {
    if (!tagged) return fail(TorvoError::invalid_input("data must not be empty"));
    TRY_ASSIGN(bool spilled, spill_unsorted(*tagged, dir->path(), settings.no_data_is_no_rows));
    if (!spilled) return LegacyShuffle{};
  }
  tagged.reset();
  TRY_ASSIGN(UnsortedFiles files, open_unsorted(unsorted_dir, unsorted));
  TRY_ASSIGN(auto names, shuffle_batch_ranges(files, dir->path(), settings));
  LegacyShuffle out;
  out.spill_dir = dir->path();
  TRY_ASSIGN(out.streams, open_sorted_streams(dir, names));
  return out;
}

}  // namespace torvo
