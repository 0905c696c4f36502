/*
 * Builds small record batches with predictable contents and turns stored files, columns and object
 * listings into plain values that a test can compare. Batches start from one fixed schema and may
 * be wrapped in an in-memory stream; the read side opens a data file directly, without going
 * through a dataset. One helper goes further: it rewrites an index file in place and commits a new
 * dataset version whose index entry matches it. Failures reach the caller as a Result in the
 * helpers that do file or commit work, while joining batches reports them as a test expectation.
 */
#include "torvo/dataset/test_util.h"

#include <algorithm>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/dataset/commit/commit_loop.h"
#include "torvo/dataset/index_file_test_util.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/scheduler.h"
#include "torvo/table/transaction.h"

namespace torvo::testing {

arrow::SchemaRef mixed_schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("name", DataType::utf8(), true),
      arrow::Field("score", DataType::float64(), true),
      arrow::Field("values", DataType::list(DataType::float64()), true),
  });
}

// Values and nulls depend on the row's id alone, not on its position in the batch, so the same id
// range split into other batches holds the same rows.
arrow::RecordBatch mixed_batch(int64_t start, int64_t n) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::Float64Builder scores;
  arrow::ListBuilder values(std::make_unique<arrow::Float64Builder>());
  for (int64_t i = start; i < start + n; ++i) {
    ids.append(i);
    // The three null patterns have different periods, so the nulls mostly fall on different rows:
    // from 0, names are null at 3 and 10, scores at 1, 6 and 11, values at 4 and 15.
    if (i % 7 == 3) {
      names.append_null();
    } else {
      names.append("row-" + std::to_string(i));
    }
    if (i % 5 == 1) {
      scores.append_null();
    } else {
      scores.append(static_cast<double>(i) * 0.5);
    }
    if (i % 11 == 4) {
      values.append_null();
    } else {
      // The list's length is the id modulo 4: id 6 gets [6.0, 7.0], while id 8 gets an empty list,
      // which is not null.
      for (int64_t k = 0; k < i % 4; ++k) {
        values.values_as<arrow::Float64Builder>().append(static_cast<double>(i + k));
      }
      // Closes the row over the child values appended since the previous one, so it must come
      // after the loop.
      values.append(true);
    }
  }
  std::vector<arrow::ArrayRef> columns = {*ids.finish(), *names.finish(), *scores.finish(),
                                          *values.finish()};
  return arrow::RecordBatch::make_unchecked(mixed_schema(), std::move(columns), n);
}

std::vector<arrow::RecordBatch> mixed_batches(const std::vector<int64_t>& sizes) {
  std::vector<arrow::RecordBatch> out;
  int64_t start = 0;
  for (int64_t n : sizes) {
    out.push_back(mixed_batch(start, n));
    // Sizes {3, 2} give ids 0-2 and then 3-4; a size of 0 gives an empty batch and leaves the next
    // start unchanged.
    start += n;
  }
  return out;
}

query::exec::SendableRecordBatchStream stream_of(arrow::SchemaRef schema,
                                                 std::vector<arrow::RecordBatch> batches) {
  return query::exec::MemoryStream::make(std::move(schema), std::move(batches));
}

Result<arrow::RecordBatch> read_data_file(const std::shared_ptr<io::ObjectStore>& store,
                                          const io::ObjectPath& path) {
  TRY_ASSIGN(auto config, io::SchedulerConfig::for_io_parallelism(*store));
  // The scheduler and the cache below are made for this call, so nothing cached by an earlier read
  // is used.
  TRY_ASSIGN(auto scheduler, io::ScanScheduler::make(store, config));
  io::CachedFileSize size;
  TRY_ASSIGN(io::FileScheduler file, scheduler->open_file(path, size));
  TRY_ASSIGN(auto reader,
             file::FileReader::open(file, std::nullopt, TorvoCache::with_capacity(1 << 20)));
  TRY_ASSIGN(
      auto batches,
      file::read_all(*reader, file::ReadBatchParams::RangeFull{}, 1024));
  // Joining takes its schema from the first batch, so an empty list has to become an error here.
  if (!batches.empty()) return concat(batches);
  return fail(TorvoError::internal("file holds no batch"));
}

std::vector<int64_t> integer_values(const arrow::Array& column) {
  std::vector<int64_t> out;
  switch (column.type().id()) {
    case arrow::TypeId::kStruct: {
      const auto& s = column.as<arrow::StructArray>();
      // Recurses, so structs nested with one child each unwrap down to the integer column; a
      // struct with no child or several gives an empty result.
      if (s.num_fields() == 1) return integer_values(*s.field(0));
      return out;
    }
    case arrow::TypeId::kUInt64:
      for (auto v : column.as<arrow::UInt64Array>().values()) {
        // Values above the int64 maximum wrap to negatives: 2^64 - 1 comes out as -1.
        out.push_back(static_cast<int64_t>(v));
      }
      return out;
    case arrow::TypeId::kInt64:
      for (auto v : column.as<arrow::Int64Array>().values()) out.push_back(v);
      return out;
    default:
      return out;
  }
}

arrow::RecordBatch concat(const std::vector<arrow::RecordBatch>& batches) {
  auto out = arrow::compute::concat_batches(batches.front().schema(), batches);
  EXPECT_TRUE(out.has_value());
  return *out;
}

std::vector<std::string> list_objects(const io::ObjectStore& store) {
  std::vector<std::string> out;
  auto stream = store.list(std::nullopt);
  while (auto item = stream.next()) {
    if (item->has_value()) out.push_back((*item)->location.as_str());
  }
  // Sorted so that comparisons do not depend on the order in which the store lists its objects.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<Dataset>> rewrite_index_file_metadata(
    const std::shared_ptr<Dataset>& dataset, const std::string& index_name, const std::string& file,
    const std::function<void(std::map<std::string, std::string>&)>& edit) {
  TRY_ASSIGN(auto found, dsindex::load_index_by_name(*dataset, index_name));
  if (!found) return fail(TorvoError::invalid_input("no index named " + index_name));
  TRY_ASSIGN(auto store, dsindex::index_store_for_index(*dataset, *found));
  TRY_ASSIGN(auto reader, store->open_index_file(file));
  std::vector<arrow::BufferRef> buffers;
  // Global buffers are numbered from 1; the first missing one ends them.
  for (uint32_t i = 1;; ++i) {
    auto b = reader->read_global_buffer(i);
    if (!b) break;
    buffers.push_back(*b);
  }
  TRY_ASSIGN(auto data, reader->read_range(0, reader->num_rows()));
  std::map<std::string, std::string> md(reader->schema()->metadata().begin(),
                                        reader->schema()->metadata().end());
  edit(md);
  auto schema = std::make_shared<const arrow::Schema>(reader->schema()->with_metadata({}));
  // Buffers, rows and metadata have all been read by now, because the new file takes the name of
  // the one they come from.
  TRY_ASSIGN(auto writer, store->new_index_file(file, schema));
  if (data.num_rows() > 0) {
    auto batch = data.with_schema(schema);
    if (!batch) return fail(TorvoError::internal(batch.error().to_string()));
    TRY(writer->write_record_batch(*batch));
  }
  // Added in the order they were read, to keep the numbering that other parts of the file may
  // refer to.
  for (const auto& b : buffers) {
    TRY(writer->add_global_buffer({b->data(), static_cast<size_t>(b->size())}));
  }
  TRY(writer->finish(std::move(md)));

  // The entry records its files' sizes, which reads of the file go by.
  table::IndexMetadata entry = *found;
  // Listed only after finish, so that the rewritten file's new size is the one recorded.
  TRY_ASSIGN(auto listed, store->list_files_with_sizes());
  std::vector<table::IndexFile> files;
  for (const auto& f : listed) files.push_back({f.path, f.size_bytes});
  entry.files = std::move(files);
  auto txn =
      table::Transaction::create(dataset->version(), table::op::CreateIndex{{entry}, {*found}});
  commit::ManifestWriteOptions config;
  // Carries over the table's own row id setting instead of leaving the config's default.
  config.with_stable_row_ids = dataset->manifest().uses_stable_row_ids();
  TRY_ASSIGN(auto committed,
             commit::run_commit_loop(*dataset, txn, config, {}, dataset->location().naming_scheme));
  // The caller's handle stays on its version; the returned one stands on the version just
  // committed.
  return dataset->checkout_version(committed.manifest.version);
}

const JsonDocuments& json_documents() {
  // The two lists pair up by position. The first document is written with b before a and reads
  // back with a first; the second is a null row, unlike the sixth, which reads back as the text
  // null.
  static const JsonDocuments documents = {
      {R"({"b":[true,null],"a":{"c":1.5}})", std::nullopt, "{}", "[]", R"("")", "", R"("text")",
       "-7"},
      {R"({"a":{"c":1.5},"b":[true,null]})", std::nullopt, "{}", "[]", R"("")", "null", R"("text")",
       "-7"},
  };
  return documents;
}

}  // namespace torvo::testing
