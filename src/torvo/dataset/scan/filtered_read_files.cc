#include "torvo/dataset/scan/filtered_read_parts.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/file/reading.h"
#include "torvo/file/tasks_here.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/row_versions.h"

namespace torvo::scan {

namespace {

// The fields each data file of a version gives a projection, worked out once: a narrow read
// opens the files of its few fragments on every query. Kept with the manifest object, so no
// entry outlives its version; within it an entry is found by the data file and the projection
// themselves. Room for each data file of the version with two projections (a filtered read's
// early and late columns).
struct FileProjection {
  table::DataFile file;
  // Held, so that the kept layout's projection, asked again, is found by its address.
  std::shared_ptr<const Schema> projection;
};
using KeptFileFields = KeptList<FileProjection, DataFileFields>;

std::shared_ptr<const KeptFileFields> kept_file_fields(const Dataset& dataset) {
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, KeptFileFields>(16);
  return kept_with_version(cache, dataset, [&] {
    size_t files = 0;
    for (const auto& fragment : *dataset.manifest().fragments) files += fragment.files.size();
    return std::make_shared<const KeptFileFields>(std::max<size_t>(64, 2 * files));
  });
}

Result<DataFileFields> file_fields(const Dataset& dataset, const KeptFileFields& kept,
                                   const table::DataFile& data_file,
                                   const std::shared_ptr<const Schema>& projection) {
  auto hit = kept.find_if([&](const FileProjection& key) {
    return key.file == data_file &&
           (key.projection == projection || *key.projection == *projection);
  });
  if (hit) return *hit;
  TRY_ASSIGN(DataFileFields fields,
             data_file_fields(dataset.manifest().schema, data_file, projection.get()));
  fields.read_plan = std::make_shared<const file::KeptReadPlan>();
  kept.insert({data_file, projection}, fields);
  return fields;
}

}  // namespace

Result<std::vector<Reader>> open_readers(const Dataset& dataset, const table::Fragment& fragment,
                                         uint64_t physical_rows,
                                         const std::shared_ptr<const Schema>& fields,
                                         const std::shared_ptr<io::ScanScheduler>& scheduler) {
  std::vector<Reader> readers;
  if (fields->fields.empty()) return readers;
  DatasetFiles files = dataset.files();
  FragmentReadConfig config;
  config.shared_scheduler = scheduler;
  const auto kept = kept_file_fields(dataset);
  for (const auto& data_file : fragment.files) {
    TRY_ASSIGN(DataFileFields file_fields, file_fields(dataset, *kept, data_file, fields));
    TRY_ASSIGN(auto opened, open_data_file(files, data_file, file_fields, config));
    if (!opened) continue;
    // A file of fewer rows than the count is refused by the read of the ranges past its end; one
    // of more would have its other rows dropped unseen.
    if (opened->num_rows() > physical_rows) {
      TRY(check_data_file_rows(data_file, opened->num_rows(), fragment.id, physical_rows));
    }
    readers.push_back(std::move(*opened));
  }
  return readers;
}

Result<std::unique_ptr<file::BatchStream>> open_stream(const Reader& reader,
                                                       const io::ReadBatchParams& params,
                                                       uint32_t batch_size) {
  // Segment readers run side by side already. A legacy file's batch on a store whose small reads
  // are system calls (a local file) reads on the thread that runs it, for less than a hand-off
  // to the CPU pool costs: those batches are read on the segment's own thread.
  if (reader.legacy && reader.legacy->object_reader()->reads_small_ranges_inline()) {
    TRY_ASSIGN(auto tasks, reader.read_tasks(params, batch_size));
    return file::run_batch_tasks_here(std::move(tasks));
  }
  return reader.read_stream(params, batch_size);
}

// The fields of `wanted` (of Arrow types `types`) from the readers' batches (by name), nulls where
// no file holds one.
Result<std::vector<arrow::ArrayRef>> arrange_fields(const std::vector<Reader>& readers,
                                                    const std::vector<arrow::RecordBatch>& batches,
                                                    const Schema& wanted,
                                                    const std::vector<arrow::DataType>& types,
                                                    uint64_t rows) {
  std::vector<arrow::ArrayRef> out;
  out.reserve(wanted.fields.size());
  for (size_t k = 0; k < wanted.fields.size(); ++k) {
    const Field& field = wanted.fields[k];
    arrow::ArrayRef column;
    for (size_t r = 0; r < readers.size(); ++r) {
      const auto& fields = readers[r].projection->fields;
      // A file's projection holds each name once, in the wanted order: a file that holds every
      // wanted field has the k-th at k.
      size_t i = k;
      if (i >= fields.size() || fields[i].name != field.name) {
        i = 0;
        while (i < fields.size() && fields[i].name != field.name) ++i;
        if (i == fields.size()) continue;
      }
      const arrow::ArrayRef& part = batches[r].column(static_cast<int>(i));
      // A struct whose sub-columns several files hold is merged from all of them.
      if (column) {
        TRY_ASSIGN(column, merge_children(column, part));
      } else {
        column = part;
      }
    }
    const arrow::TypeId kind = column ? column->type_id() : arrow::TypeId::kNull;
    if (!column || kind == arrow::TypeId::kStruct || kind == arrow::TypeId::kList ||
        kind == arrow::TypeId::kLargeList) {
      if (column) {
        TRY_ASSIGN(column, fill_missing_children(std::move(column), types[k]));
      } else {
        column = arrow::new_null_array(types[k], static_cast<int64_t>(rows));
      }
    }
    if (static_cast<uint64_t>(column->length()) != rows) {
      return fail(
          TorvoError::internal(fmt::format("a data file gave {} rows of {} where {} were asked",
                                           column->length(), field.name, rows)));
    }
    out.push_back(std::move(column));
  }
  return out;
}

// Every selected row of the late fields, in one read per data file.
Result<std::vector<arrow::ArrayRef>> read_late(const std::vector<Reader>& readers,
                                               const Schema& wanted,
                                               const std::vector<arrow::DataType>& types,
                                               const std::vector<uint32_t>& offsets) {
  std::vector<arrow::RecordBatch> batches;
  const auto rows = static_cast<uint32_t>(offsets.size());
  for (const auto& reader : readers) {
    TRY_ASSIGN(auto stream, open_stream(reader, io::ReadBatchParams::indices(offsets), rows));
    std::vector<arrow::RecordBatch> parts;
    while (true) {
      TRY_ASSIGN(auto batch, stream->next());
      if (!batch) break;
      parts.push_back(std::move(*batch));
    }
    if (parts.size() == 1) {
      batches.push_back(std::move(parts.front()));
    } else if (parts.empty()) {
      return fail(TorvoError::internal("a data file gave no rows for a late read"));
    } else {
      TRY_ASSIGN(auto joined, arrow::compute::concat_batches(parts.front().schema(), parts));
      batches.push_back(std::move(joined));
    }
  }
  return arrange_fields(readers, batches, wanted, types, offsets.size());
}

}  // namespace torvo::scan
