// Pieces that the files of the filtered read share, for those files only: the system columns a
// read may output, the fixed setup of a read (which columns are decoded when, and the compiled
// filters), values kept with a table version, and the reading of a fragment's data files.
//
//   filtered_read.cc         the node: options, construction, display, limits, statistics
//   filtered_read_plan.cc    which ranges of which fragments are read, with which filter
//   filtered_read_layout.cc  which columns are decoded before the filter, which after it
//   filtered_read_files.cc   a fragment's data files opened, their columns arranged, late reads
//   filtered_read_run.cc     one execution: fragments read ahead, filtered, late rows gathered
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/file/reading.h"
#include "torvo/io/scheduler.h"

namespace torvo::scan {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

inline bool is_version_column(std::string_view name) {
  return name == kRowLastUpdatedAtVersionColumn || name == kRowCreatedAtVersionColumn;
}

inline bool is_row_column(std::string_view name) {
  return name == kRowIdColumn || name == kRowAddrColumn || name == kRowOffsetColumn ||
         is_version_column(name);
}

inline const arrow::Field& row_column_field(std::string_view name) {
  if (name == kRowIdColumn) return ROW_ID_FIELD();
  if (name == kRowAddrColumn) return ROW_ADDR_FIELD();
  if (name == kRowLastUpdatedAtVersionColumn) return ROW_LAST_UPDATED_AT_VERSION_FIELD();
  if (name == kRowCreatedAtVersionColumn) return ROW_CREATED_AT_VERSION_FIELD();
  return ROW_OFFSET_FIELD();
}

// ---- the node's fixed setup: which columns are read when, and the compiled filters ----

struct FilteredReadExec::Setup {
  arrow::SchemaRef output_schema;
  // Data fields decoded before the filter, and after it for the matching rows. Shared by every
  // query of one shape on a version: a query's setup differs only in its compiled filters.
  std::shared_ptr<const Schema> early_fields;
  std::shared_ptr<const Schema> late_fields;
  // The Arrow type of each of them, in order (blob columns described).
  std::shared_ptr<const std::vector<arrow::DataType>> early_types;
  std::shared_ptr<const std::vector<arrow::DataType>> late_types;
  // The batch the filter sees: early fields, then the system columns wanted anywhere.
  arrow::SchemaRef early_schema;
  std::vector<std::string> row_columns;
  // Where each output column comes from: i >= 0, the early batch's column i; -1 - j, the late
  // field j; kNoColumn, neither (its name is in neither, by which they were matched).
  static constexpr int kNoColumn = std::numeric_limits<int>::min();
  std::shared_ptr<const std::vector<int>> output_columns;
  query::PhysicalExprRef full_filter;
  query::PhysicalExprRef refine_filter;
  // Instead of full_filter: a filter of a template whose compiled form is kept, put together
  // from that form when the read first needs it (a read of fragments an index answers exactly
  // needs none).
  // Made once under `mutex`; `made` says so without taking it. (A std::once_flag would end each
  // new read's first call with a futex wake, a system call a query.)
  struct DeferredFilter {
    std::shared_ptr<const BoundFilter> bound;
    std::atomic<bool> made{false};
    std::mutex mutex;
    query::PhysicalExprRef compiled;
    std::optional<TorvoError> error;
  };
  std::shared_ptr<DeferredFilter> deferred_full_filter;
  Result<query::PhysicalExprRef> full_filter_compiled() const;
  // For fragments read without a filter (an exact index answer): every column in one read,
  // with no early round for the filter's columns. Null when the read has no filter.
  std::shared_ptr<const Setup> unfiltered;
};

// What the first execution of a read works out before reading, kept by the node for every
// later execution: the plan, and for each fragment it may read (in read order) the facts the
// plan was made from, its row ids and, with deleted rows wanted, the deletions it shows.
struct FilteredReadExec::Planned {
  FilteredReadPlan plan;
  std::vector<LoadedFragment> fragments;
  std::vector<std::shared_ptr<const table::RowIdSequence>> row_ids;  // null: ids are addresses
  std::vector<std::shared_ptr<const DeletionVector>> shown_deletions;
};

// A bounded list of values kept with one table version, each found by its key; the oldest
// entry makes room for a new one. Thread-safe.
template <class Key, class Value>
class KeptList {
 public:
  explicit KeptList(size_t bound) : bound_(std::max<size_t>(bound, 1)) {}

  // The value of the first key `matches` accepts.
  template <class Matches>
  std::optional<Value> find_if(Matches matches) const {
    std::lock_guard lock(mu_);
    for (const auto& [kept, value] : entries_) {
      if (matches(kept)) return value;
    }
    return std::nullopt;
  }
  void insert(Key key, Value value) const {
    std::lock_guard lock(mu_);
    if (entries_.size() >= bound_) entries_.pop_front();
    entries_.emplace_back(std::move(key), std::move(value));
  }

 private:
  const size_t bound_;
  mutable std::mutex mu_;
  mutable std::deque<std::pair<Key, Value>> entries_;  // oldest first
};

// The value kept with the dataset's manifest object in `cache`, made by `make` on the first
// visit; so nothing kept there outlives its version.
template <class Kept, class Make>
std::shared_ptr<const Kept> kept_with_version(ObjectKeyedCache<table::Manifest, Kept>& cache,
                                              const Dataset& dataset, Make make) {
  const auto manifest = dataset.manifest_ptr();
  if (auto hit = cache.find(manifest)) return hit;
  std::shared_ptr<const Kept> made = make();
  cache.insert(manifest, made);
  return made;
}

// `layout`, when given, is the setup of a read laid out as this one (FilteredReadExec::
// try_new_like): its columns are taken as they are.
Result<std::shared_ptr<const FilteredReadExec::Setup>> make_setup(
    const Dataset& dataset, const FilteredReadOptions& options,
    const FilteredReadExec::Setup* layout_of_like);

// Internal "Invalid read of range s..e for fragment f with n addressable rows" for the first of
// `ranges` that ends past the `addressable` rows of the fragment's data files.
Result<void> check_read_ranges(uint32_t fragment_id, std::span<const RowRange> ranges,
                               uint64_t addressable);

// The readers of the fragment's files that hold any of `fields`; a file of more rows than the
// fragment's `physical_rows` is refused as damaged.
Result<std::vector<Reader>> open_readers(const Dataset& dataset, const table::Fragment& fragment,
                                         uint64_t physical_rows,
                                         const std::shared_ptr<const Schema>& fields,
                                         const std::shared_ptr<io::ScanScheduler>& scheduler);

Result<std::unique_ptr<file::BatchStream>> open_stream(const Reader& reader,
                                                       const io::ReadBatchParams& params,
                                                       uint32_t batch_size);

// The fields of `wanted` (of Arrow types `types`) from the readers' batches (by name), nulls where
// no file holds one.
Result<std::vector<arrow::ArrayRef>> arrange_fields(const std::vector<Reader>& readers,
                                                    const std::vector<arrow::RecordBatch>& batches,
                                                    const Schema& wanted,
                                                    const std::vector<arrow::DataType>& types,
                                                    uint64_t rows);

// Every selected row of the late fields, in one read per data file.
Result<std::vector<arrow::ArrayRef>> read_late(const std::vector<Reader>& readers,
                                               const Schema& wanted,
                                               const std::vector<arrow::DataType>& types,
                                               const std::vector<uint32_t>& offsets);

}  // namespace torvo::scan
