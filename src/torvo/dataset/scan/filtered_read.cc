#include "torvo/dataset/scan/filtered_read.h"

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

namespace qe = query::exec;

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::string range_text(const std::optional<RowRange>& r) {
  return r ? fmt::format("Some({}..{})", r->start, r->end) : "None";
}

bool is_version_column(std::string_view name) {
  return name == kRowLastUpdatedAtVersionColumn || name == kRowCreatedAtVersionColumn;
}

bool is_row_column(std::string_view name) {
  return name == kRowIdColumn || name == kRowAddrColumn || name == kRowOffsetColumn ||
         is_version_column(name);
}

const arrow::Field& row_column_field(std::string_view name) {
  if (name == kRowIdColumn) return ROW_ID_FIELD();
  if (name == kRowAddrColumn) return ROW_ADDR_FIELD();
  if (name == kRowLastUpdatedAtVersionColumn) return ROW_LAST_UPDATED_AT_VERSION_FIELD();
  if (name == kRowCreatedAtVersionColumn) return ROW_CREATED_AT_VERSION_FIELD();
  return ROW_OFFSET_FIELD();
}

// A fragment's recorded row versions as run ends over its physical rows; null when none are
// recorded (or the record does not decode): every row then counts as version 1.
struct VersionRuns {
  std::vector<uint64_t> ends;
  std::vector<uint64_t> versions;

  uint64_t at(uint64_t offset) const {
    auto it = std::upper_bound(ends.begin(), ends.end(), offset);
    return it == ends.end() ? 1 : versions[static_cast<size_t>(it - ends.begin())];
  }
};

Result<std::shared_ptr<const VersionRuns>> version_runs(
    const std::optional<table::RowIdMeta>& meta) {
  if (!meta) return std::shared_ptr<const VersionRuns>();
  if (std::holds_alternative<table::ExternalFile>(meta->value)) {
    return fail(TorvoError::not_supported("External file loading not yet implemented"));
  }
  auto runs = table::RowDatasetVersionSequence::from_meta(*meta);
  if (!runs) return std::shared_ptr<const VersionRuns>();
  auto out = std::make_shared<VersionRuns>();
  uint64_t end = 0;
  for (const auto& run : *runs) {
    out->ends.push_back(end += run.span.len());
    out->versions.push_back(run.version);
  }
  return std::shared_ptr<const VersionRuns>(std::move(out));
}

// The top-level column a filter's column path starts with ("s.a" -> "s", "`a.b`.c" -> "a.b").
std::string top_level(const std::string& path) {
  if (!path.empty() && path.front() == '`') {
    auto close = path.find('`', 1);
    return close == std::string::npos ? path : path.substr(1, close - 1);
  }
  return path.substr(0, path.find('.'));
}

}  // namespace

std::string FilteredReadOptions::debug_string() const {
  return fmt::format(
      "FilteredReadOptions {{ scan_range_before_filter: {}, scan_range_after_filter: {}, "
      "with_deleted_rows: {}, batch_size: {}, columns: [{}], refine_filter: {}, full_filter: {} }}",
      range_text(scan_range_before_filter), range_text(scan_range_after_filter), with_deleted_rows,
      batch_size ? std::to_string(*batch_size) : "None", fmt::join(columns, ", "),
      refine_filter ? (*refine_filter)->to_string() : "None",
      full_filter ? (*full_filter)->to_string() : "None");
}

namespace {
std::unexpected<TorvoError> deleted_rows_with_range() {
  return fail(
      TorvoError::invalid_input("with_deleted_rows is not supported when there is a scan range"));
}
std::optional<query::ExprRef> present(const query::ExprRef& expr) {
  if (!expr) return std::nullopt;
  return expr;
}
}  // namespace

FilteredReadOptions with_filter_plan(FilteredReadOptions options,
                                     const index::IndexFilterPlan& plan) {
  options.refine_filter = present(plan.residual_filter);
  options.full_filter = present(plan.full_filter);
  return options;
}

Result<FilteredReadOptions> with_scan_range_before_filter(FilteredReadOptions options,
                                                          RowRange range) {
  if (options.with_deleted_rows) return deleted_rows_with_range();
  options.scan_range_before_filter = range;
  return options;
}

Result<FilteredReadOptions> with_deleted_rows(FilteredReadOptions options) {
  if (options.scan_range_before_filter || options.scan_range_after_filter) {
    return deleted_rows_with_range();
  }
  options.with_deleted_rows = true;
  return options;
}

// ---- planning ----

namespace {

// The offsets of `ranges` whose row addresses the mask selects, as ranges. Walks the listed
// offsets of the fragment, not every row: an index answer of a few rows over a large fragment
// costs what those rows cost. The offsets are taken from the bitmap in blocks, and runs of
// consecutive ones become one range at a time.
std::vector<RowRange> mask_ranges(uint32_t fragment_id, const std::vector<RowRange>& ranges,
                                  const RowAddrMask& mask) {
  const bool allow = mask.is_allow_list();
  auto entry = mask.rows().inner.find(fragment_id);
  if (entry == mask.rows().inner.end()) return allow ? std::vector<RowRange>{} : ranges;
  if (entry->second.is_full()) return allow ? ranges : std::vector<RowRange>{};
  const RoaringBitmap& listed = entry->second.bitmap();
  std::vector<RowRange> out;
  auto push = [&](uint64_t start, uint64_t end) {
    if (start >= end) return;
    if (!out.empty() && out.back().end == start) {
      out.back().end = end;
    } else {
      out.push_back({start, end});
    }
  };
  constexpr uint32_t kBlock = 256;
  uint32_t block[kBlock];
  for (const auto& r : ranges) {
    if (r.start >= r.end) continue;
    uint64_t cursor = r.start;
    if (r.start <= UINT32_MAX) {
      roaring_uint32_iterator_t it;
      roaring_init_iterator(&listed.roaring, &it);
      roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(r.start));
      bool past_end = false;
      while (it.has_value && !past_end) {
        const uint32_t n = roaring_read_uint32_iterator(&it, block, kBlock);
        for (uint32_t i = 0; i < n;) {
          const uint64_t first = block[i];
          if (first >= r.end) {
            past_end = true;
            break;
          }
          // The run of consecutive offsets starting at `first`, within this range.
          uint32_t j = i + 1;
          while (j < n && block[j] == block[j - 1] + 1 && block[j] < r.end) ++j;
          const uint64_t last = block[j - 1];
          if (allow) {
            push(first, last + 1);
          } else {
            push(cursor, first);
            cursor = last + 1;
          }
          i = j;
        }
      }
    }
    if (!allow) push(cursor, r.end);
  }
  return out;
}

// Whether reading an index answer row range by row range would cost more than reading the
// fragment (from the answer's first row to its last) and filtering it: a range costs about what a
// hundred-odd rows of a plain read do, so an answer of more than one range per 128 live rows is
// read whole.
bool scattered_answer(const std::vector<RowRange>& selected, uint64_t live_rows) {
  return selected.size() > 16 && selected.size() * 128 > live_rows;
}

}  // namespace

FilteredReadPlan plan_filtered_read(const std::vector<LoadedFragment>& fragments,
                                    const FilteredReadOptions& options,
                                    const IndexLookupResult* index) {
  using Kind = IndexLookupResult::Kind;
  uint64_t offset = 0, limit = kNoLimit;
  if (const auto& after = options.scan_range_after_filter) {
    offset = after->start;
    limit = after->end - after->start;
  }
  uint64_t rows_before = 0;
  std::map<uint32_t, std::vector<RowRange>> all_rows, limited;
  bool limit_reached = false;
  // The after-filter window can be cut at planning only while every fragment so far is answered
  // exactly by the index: the matches of a fragment read with the filter are known only when it
  // is read, and they come first in output order.
  bool plannable = true;
  // Covered fragments read whole with the full filter (index answers scattered too thinly).
  std::unordered_set<uint32_t> scattered;
  for (const auto& loaded : fragments) {
    std::vector<RowRange> ranges;
    if (const auto& b = options.scan_range_before_filter) {
      if (rows_before >= b->end) break;
      ranges = valid_row_ranges(loaded.physical_rows, loaded.deletions.get());
      uint64_t n = loaded.num_rows;
      uint64_t skip = b->start > rows_before ? b->start - rows_before : 0;
      uint64_t lo = std::max(b->start, rows_before);
      uint64_t hi = std::min(b->end, rows_before + n);
      uint64_t take = hi > lo ? hi - lo : 0;
      if (skip != 0 || take != n) ranges = cut_ranges(ranges, skip, take);
      rows_before += n;
      if (ranges.empty()) continue;
    } else {
      ranges = valid_row_ranges(loaded.physical_rows, loaded.deletions.get());
    }
    auto id = static_cast<uint32_t>(loaded.fragment.id);
    std::vector<RowRange> selected;
    const bool covered = index && index->fragments_covered.contains(id);
    if (covered) {
      selected = mask_ranges(id, ranges, index->mask);
      // Exact answers are picked out of their span after planning instead.
      if (index->kind != Kind::kExact && scattered_answer(selected, loaded.num_rows)) {
        scattered.insert(id);
      }
    }
    if (!covered || scattered.contains(id)) {
      // No row outside the answer's first and last row can match unless the answer may leave
      // matches out, so a scattered answer is read over that span alone.
      if (covered && index->kind != Kind::kAtLeast) {
        ranges = intersect_ranges(ranges, {{selected.front().start, selected.back().end}});
      }
      if (!ranges.empty()) plannable = false;
      all_rows[id] = std::move(ranges);
    } else {
      // An answer that may leave matches out (every row it selects matches, others may too):
      // unless the window is filled from its own rows, the fragment is read whole with the full
      // filter.
      const bool subset = index->kind == Kind::kAtLeast;
      if (index->kind == Kind::kAtMost) {
        all_rows[id] = std::move(selected);
      } else if (options.refine_filter) {
        // What the refine filter keeps is known only once read.
        if (!(subset ? ranges : selected).empty()) plannable = false;
        all_rows[id] = subset ? std::move(ranges) : std::move(selected);
      } else if (plannable) {
        all_rows[id] = subset ? ranges : selected;
        apply_offset_and_limit(selected, offset, limit);
        limited[id] = std::move(selected);
      } else {
        all_rows[id] = subset ? std::move(ranges) : std::move(selected);
      }
    }
    if (limit == 0) {
      limit_reached = true;
      break;
    }
  }

  FilteredReadPlan plan;
  plan.rows = limit_reached ? std::move(limited) : std::move(all_rows);
  for (const auto& loaded : fragments) {
    auto id = static_cast<uint32_t>(loaded.fragment.id);
    auto it = plan.rows.find(id);
    if (it == plan.rows.end() || it->second.empty()) continue;
    const std::optional<query::ExprRef>* filter = &options.full_filter;
    if (index && index->fragments_covered.contains(id) && !scattered.contains(id)) {
      if (index->kind == Kind::kExact || (index->kind == Kind::kAtLeast && limit_reached)) {
        filter = &options.refine_filter;
      }
    }
    if (*filter) {
      plan.filters[id] = **filter;
    } else {
      plan.filters.erase(id);
    }
    // Read range by range, a scattered exact answer would cost more than reading its span; the
    // span's other rows are dropped by the ranges, with no filter evaluated for them.
    if (index && index->kind == Kind::kExact && index->fragments_covered.contains(id) &&
        scattered_answer(it->second, loaded.num_rows)) {
      std::vector<RowRange> span = intersect_ranges(
          valid_row_ranges(loaded.physical_rows, loaded.deletions.get()),
          {{it->second.front().start, it->second.back().end}});
      plan.kept[id] = std::exchange(it->second, std::move(span));
    }
  }
  if (options.scan_range_after_filter && !limit_reached) {
    plan.scan_range_after_filter = options.scan_range_after_filter;
  }
  return plan;
}

const arrow::SchemaRef& index_result_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make({
      arrow::Field("result", arrow::DataType::binary(), true),
      arrow::Field("discriminant", arrow::DataType::uint32(), true),
      arrow::Field("fragments_covered", arrow::DataType::binary(), true),
  });
  return schema;
}

Result<arrow::RecordBatch> serialize_index_result(const IndexLookupResult& result) {
  arrow::BinaryBuilder mask;
  std::vector<uint8_t> rows = result.mask.rows().serialize();
  std::string_view bytes(reinterpret_cast<const char*>(rows.data()), rows.size());
  if (result.mask.is_allow_list()) {
    mask.append_null();
    mask.append(bytes);
  } else {
    mask.append(bytes);
    mask.append_null();
  }
  arrow::UInt32Builder kind;
  kind.append(static_cast<uint32_t>(result.kind));
  kind.append(static_cast<uint32_t>(result.kind));
  arrow::BinaryBuilder covered;
  std::string bitmap(result.fragments_covered.getSizeInBytes(true), '\0');
  result.fragments_covered.write(bitmap.data(), true);
  covered.append(bitmap);
  covered.append_null();
  TRY_ASSIGN(auto mask_array, mask.finish());
  TRY_ASSIGN(auto kind_array, kind.finish());
  TRY_ASSIGN(auto covered_array, covered.finish());
  return arrow::RecordBatch::make_unchecked(index_result_schema(),
                                            {mask_array, kind_array, covered_array}, 2);
}

Result<IndexLookupResult> decode_index_result(const arrow::RecordBatch& batch) {
  if (batch.num_rows() != 2) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Expected a batch with exactly 2 rows but there are {} rows", batch.num_rows())));
  }
  if (batch.num_columns() != 3) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Expected a batch with exactly 3 columns but there are {} columns", batch.num_columns())));
  }
  if (batch.column(1)->type().id() != arrow::TypeId::kUInt32 ||
      batch.column(2)->type().id() != arrow::TypeId::kBinary || batch.column(1)->is_null(0)) {
    return fail(TorvoError::internal("the index search gave a batch of an unexpected form"));
  }
  IndexLookupResult out;
  TRY_ASSIGN(out.mask, RowAddrMask::from_arrow(*batch.column(0)));
  uint32_t kind = batch.column(1)->as<arrow::UInt32Array>().value(0);
  if (kind >= 3) {
    return fail(
        TorvoError::invalid_input(fmt::format("Invalid IndexExprResult discriminant: {}", kind)));
  }
  out.kind = static_cast<IndexLookupResult::Kind>(kind);
  // The null flag of the bitmap is not consulted: a missing bitmap reads as a malformed one.
  std::string_view bytes = batch.column(2)->as<arrow::BinaryArray>().value(0);
  try {
    out.fragments_covered = RoaringBitmap::readSafe(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    return fail(TorvoError::io(fmt::format("could not read the covered fragments: {}", e.what())));
  }
  return out;
}

Result<std::vector<uint64_t>> live_row_starts(const Dataset& dataset) {
  const auto& fragments = *dataset.manifest().fragments;
  std::vector<uint64_t> out{0};
  out.reserve(fragments.size() + 1);
  auto self = dataset.shared_from_this();
  for (const auto& fragment : fragments) {
    TRY_ASSIGN(uint64_t rows, FileFragment(self, fragment, 0).count_rows());
    out.push_back(out.back() + rows);
  }
  return out;
}

uint32_t default_batch_size(const io::ObjectStore& store) {
  uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  if (env > 0 && env <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(env);
  return static_cast<uint32_t>(std::max<uint64_t>(store.block_size / 4, 8192));
}

runtime::ThreadPool& reader_pool() {
  return runtime::blocking_pool_or([]() -> runtime::ThreadPool& {
    static std::unique_ptr<runtime::ThreadPool> pool =
        runtime::ThreadPool::make_blocking("torvo-scan");
    return *pool;
  });
}

uint64_t fragment_readahead(std::optional<uint64_t> configured, const io::ObjectStore& store) {
  if (configured) return std::max<uint64_t>(1, *configured);
  static const uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_FRAGMENT_READAHEAD", 0);
  if (env > 0) return env;
  return std::max<uint64_t>(1, 2 * store.io_parallelism().value_or(1));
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

namespace {

// Bytes of one value of a type when every value has the same size (a fixed-size list of such
// values included); nullopt for variable-size types and booleans.
std::optional<uint64_t> fixed_byte_width(const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::kFixedSizeList) {
    auto child = fixed_byte_width(type.value_type());
    if (!child) return std::nullopt;
    return *child * static_cast<uint64_t>(type.list_size());
  }
  auto width = type.value_byte_width();
  if (!width) return std::nullopt;
  return static_cast<uint64_t>(*width);
}

// Whether a requested data column is decoded before the filter; `arrow` is the field's Arrow form.
Result<bool> read_early(const Field& field, const arrow::Field& arrow,
                        const FilteredReadOptions& options, const io::ObjectStore& store) {
  switch (options.early_read) {
    case EarlyRead::kAll:
      return true;
    case EarlyRead::kFilterColumns:
      return false;
    case EarlyRead::kAllExcept:
      return std::find(options.late_field_ids.begin(), options.late_field_ids.end(), field.id) ==
             options.late_field_ids.end();
    case EarlyRead::kByWidth: {
      if (field.is_blob()) return true;
      const uint64_t limit = store.scheme == "file" || store.scheme == "memory" ? 10 : 1000;
      auto width = fixed_byte_width(arrow.type());
      return width && *width < limit;
    }
  }
  return fail(TorvoError::internal("an unknown early-read policy"));
}

// The Arrow form of the top-level fields of a version's schema, each converted when a read first
// asks for it (a read wants a few of many columns); nullopt where a field does not convert (its
// error is made again when it is asked for). The manifest never changes, so this is kept with
// the manifest object. Thread-safe.
class ArrowFields {
 public:
  explicit ArrowFields(size_t count) : fields_(count) {}

  // The field at `i` of `schema` (the version's) in Arrow form, as kept here: valid for as long
  // as this object (a kept field is never replaced).
  Result<const arrow::Field*> field(const Schema& schema, size_t i) const {
    {
      std::lock_guard lock(mu_);
      if (const auto& converted = fields_[i]; converted.has_value() && converted->has_value()) {
        return &**converted;
      }
    }
    auto af = [&]() -> Result<arrow::Field> {
      if (!schema.fields[i].is_blob_v2()) return schema.fields[i].to_arrow();
      Field f = schema.fields[i];
      describe_blob_v2(f);
      return f.to_arrow();
    }();
    std::lock_guard lock(mu_);
    auto& kept = fields_[i];
    if (!af) {
      if (!kept.has_value()) kept = std::optional<arrow::Field>();
      return fail(std::move(af).error());
    }
    // Another read may have kept the same conversion meanwhile: that one stays.
    if (!kept.has_value() || !kept->has_value()) kept = std::optional<arrow::Field>(std::move(*af));
    return &**kept;
  }

 private:
  mutable std::mutex mu_;
  // Per field: unset until converted, then its Arrow form or nullopt when it does not convert.
  mutable std::vector<std::optional<std::optional<arrow::Field>>> fields_;
};

std::shared_ptr<const ArrowFields> arrow_fields(const Dataset& dataset) {
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, ArrowFields>(16);
  const auto manifest = dataset.manifest_ptr();
  if (auto hit = cache.find(manifest)) return hit;
  auto out = std::make_shared<const ArrowFields>(dataset.manifest().schema.fields.size());
  cache.insert(manifest, out);
  return out;
}

// The setup of a read before its filters are compiled: which columns are read early and late,
// and the schemas. `filter_columns` are the column paths each filter reads.
Result<std::shared_ptr<const FilteredReadExec::Setup>> make_layout(
    const Dataset& dataset, const FilteredReadOptions& options,
    const std::vector<std::vector<std::string>>& filter_columns) {
  const Schema& table = dataset.manifest().schema;
  const auto table_arrow = arrow_fields(dataset);
  auto index_of = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < table.fields.size(); ++i) {
      if (table.fields[i].name == name) return i;
    }
    return std::nullopt;
  };
  auto arrow_of = [&](size_t i) -> Result<const arrow::Field*> {
    return table_arrow->field(table, i);
  };

  std::vector<arrow::Field> out_fields;
  out_fields.reserve(options.columns.size());
  std::vector<size_t> wanted_data;
  std::set<std::string> row_wanted;
  for (const auto& name : options.columns) {
    if (is_row_column(name)) {
      out_fields.push_back(row_column_field(name));
      row_wanted.insert(name);
      continue;
    }
    auto i = index_of(name);
    if (!i) return fail(TorvoError::invalid_input(fmt::format("Column {} does not exist", name)));
    TRY_ASSIGN(const arrow::Field* af, arrow_of(*i));
    out_fields.push_back(*af);
    wanted_data.push_back(*i);
  }
  const auto output_schema = arrow::Schema::make(std::move(out_fields));
  const std::set<std::string> output_row_wanted = row_wanted;

  std::vector<size_t> filter_data;
  for (const auto& columns : filter_columns) {
    for (const auto& path : columns) {
      std::string name = top_level(path);
      if (is_row_column(name)) {
        row_wanted.insert(name);
      } else if (auto i = index_of(name)) {
        if (std::find(filter_data.begin(), filter_data.end(), *i) == filter_data.end()) {
          filter_data.push_back(*i);
        }
      } else {
        return fail(TorvoError::invalid_input(fmt::format("Column {} does not exist", name)));
      }
    }
  }

  // One setup's columns: `early` first (the filter's own), then the wanted ones in order, each
  // early or late by the policy unless the read has no filter.
  auto build = [&](std::vector<size_t> early, const std::set<std::string>& rows,
                   bool filtered) -> Result<std::shared_ptr<FilteredReadExec::Setup>> {
    auto setup = std::make_shared<FilteredReadExec::Setup>();
    setup->output_schema = output_schema;
    Schema early_fields;
    Schema late_fields;
    std::vector<arrow::DataType> early_types;
    std::vector<arrow::DataType> late_types;
    // Each list holds each column at most once: sized once (the late ones only when a column
    // may be read late).
    const size_t most = early.size() + wanted_data.size();
    early.reserve(most);
    early_fields.fields.reserve(most);
    early_types.reserve(most);
    if (filtered) {
      late_fields.fields.reserve(wanted_data.size());
      late_types.reserve(wanted_data.size());
    }
    for (size_t i : wanted_data) {
      if (std::find(early.begin(), early.end(), i) != early.end()) continue;
      bool is_early = !filtered;
      if (!is_early) {
        TRY_ASSIGN(const arrow::Field* af, arrow_of(i));
        TRY_ASSIGN(is_early, read_early(table.fields[i], *af, options, *dataset.store()));
      }
      if (is_early) {
        early.push_back(i);
      } else {
        late_fields.fields.push_back(table.fields[i]);
        TRY_ASSIGN(const arrow::Field* af, arrow_of(i));
        late_types.push_back(af->type());
      }
    }
    std::vector<arrow::Field> early_arrow;
    early_arrow.reserve(early.size() + rows.size());
    for (size_t i : early) {
      early_fields.fields.push_back(table.fields[i]);
      TRY_ASSIGN(const arrow::Field* af, arrow_of(i));
      early_types.push_back(af->type());
      early_arrow.push_back(*af);
    }
    for (auto name : {kRowIdColumn, kRowAddrColumn, kRowOffsetColumn,
                      kRowLastUpdatedAtVersionColumn, kRowCreatedAtVersionColumn}) {
      if (rows.contains(std::string(name))) {
        setup->row_columns.emplace_back(name);
        early_arrow.push_back(row_column_field(name));
      }
    }
    setup->early_schema = arrow::Schema::make(std::move(early_arrow));
    setup->early_fields = std::make_shared<const Schema>(std::move(early_fields));
    setup->late_fields = std::make_shared<const Schema>(std::move(late_fields));
    setup->early_types =
        std::make_shared<const std::vector<arrow::DataType>>(std::move(early_types));
    setup->late_types = std::make_shared<const std::vector<arrow::DataType>>(std::move(late_types));
    auto output_columns = std::make_shared<std::vector<int>>();
    output_columns->reserve(output_schema->fields().size());
    for (const auto& field : output_schema->fields()) {
      int from = FilteredReadExec::Setup::kNoColumn;
      if (auto i = setup->early_schema->find_index(field.name())) {
        from = *i;
      } else {
        const auto& late = setup->late_fields->fields;
        for (size_t j = 0; j < late.size(); ++j) {
          if (late[j].name == field.name()) {
            from = -1 - static_cast<int>(j);
            break;
          }
        }
      }
      output_columns->push_back(from);
    }
    setup->output_columns = std::move(output_columns);
    return setup;
  };

  const bool filtered = options.full_filter || options.refine_filter;
  TRY_ASSIGN(auto setup, build(filter_data, row_wanted, filtered));
  if (filtered) {
    TRY_ASSIGN(setup->unfiltered, build({}, output_row_wanted, false));
  }
  return std::shared_ptr<const FilteredReadExec::Setup>(std::move(setup));
}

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

// The layouts a version's reads were set up with, by the read's shape: the columns, the
// columns each filter reads (not its literals) and the early-read policy. Queries of one shape
// differ only in their filters' literals, which are compiled for each query.
struct LayoutShape {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> filter_columns;
  bool full_filter = false;
  bool refine_filter = false;
  EarlyRead early_read = EarlyRead::kAll;
  std::vector<int32_t> late_field_ids;
  std::string scheme;
  friend bool operator==(const LayoutShape&, const LayoutShape&) = default;
};
using KeptLayouts = KeptList<LayoutShape, std::shared_ptr<const FilteredReadExec::Setup>>;

std::shared_ptr<const KeptLayouts> kept_layouts(const Dataset& dataset) {
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, KeptLayouts>(16);
  return kept_with_version(cache, dataset, [] { return std::make_shared<const KeptLayouts>(16); });
}

// `layout`, when given, is the setup of a read laid out as this one (FilteredReadExec::
// try_new_like): its columns are taken as they are.
Result<std::shared_ptr<const FilteredReadExec::Setup>> make_setup(
    const Dataset& dataset, const FilteredReadOptions& options,
    const FilteredReadExec::Setup* layout_of_like) {
  // The full filter as put together from a template: its columns and compiled forms are the
  // template's.
  const BoundFilter* bound = options.bound_filter.get();
  if (bound && (!options.full_filter || options.full_filter->get() != bound->expr.get())) {
    bound = nullptr;
  }
  if (layout_of_like != nullptr && !options.refine_filter && !layout_of_like->refine_filter &&
      options.full_filter &&
      (layout_of_like->full_filter || layout_of_like->deferred_full_filter)) {
    auto setup = std::make_shared<FilteredReadExec::Setup>(*layout_of_like);
    setup->full_filter = nullptr;
    setup->deferred_full_filter = nullptr;
    if (bound && bound->from->has_compiled(setup->early_schema)) {
      setup->deferred_full_filter = std::make_shared<FilteredReadExec::Setup::DeferredFilter>();
      setup->deferred_full_filter->bound = options.bound_filter;
      return std::shared_ptr<const FilteredReadExec::Setup>(std::move(setup));
    }
    sql::FilterPlanner planner(setup->early_schema);
    TRY_ASSIGN(setup->full_filter, planner.create_physical_expr(*options.full_filter));
    if (bound) bound->from->keep_compiled(*bound, setup->early_schema, setup->full_filter);
    return std::shared_ptr<const FilteredReadExec::Setup>(std::move(setup));
  }
  LayoutShape shape;
  shape.columns = options.columns;
  if (options.full_filter) {
    shape.filter_columns.push_back(bound ? bound->from->columns()
                                         : sql::columns_in_expr(*options.full_filter));
  }
  if (options.refine_filter) {
    shape.filter_columns.push_back(sql::columns_in_expr(*options.refine_filter));
  }
  shape.full_filter = options.full_filter.has_value();
  shape.refine_filter = options.refine_filter.has_value();
  shape.early_read = options.early_read;
  shape.late_field_ids = options.late_field_ids;
  shape.scheme = dataset.store()->scheme;
  // Kept with the manifest object, so no layout outlives its version.
  const auto kept = kept_layouts(dataset);
  std::shared_ptr<const FilteredReadExec::Setup> layout =
      kept->find_if([&](const LayoutShape& kept_shape) { return kept_shape == shape; })
          .value_or(nullptr);
  if (!layout) {
    TRY_ASSIGN(layout, make_layout(dataset, options, shape.filter_columns));
    kept->insert(std::move(shape), layout);
  }
  if (!options.full_filter && !options.refine_filter) return layout;
  auto setup = std::make_shared<FilteredReadExec::Setup>(*layout);
  // One planner for both filters: they are compiled against the same early schema.
  sql::FilterPlanner planner(setup->early_schema);
  auto compile = [&](const query::ExprRef& expr) { return planner.create_physical_expr(expr); };
  if (bound) {
    if (auto kept = bound->from->compiled(*bound, setup->early_schema)) {
      setup->full_filter = std::move(*kept);
    } else {
      TRY_ASSIGN(setup->full_filter, compile(*options.full_filter));
      bound->from->keep_compiled(*bound, setup->early_schema, setup->full_filter);
    }
  } else if (options.full_filter) {
    TRY_ASSIGN(setup->full_filter, compile(*options.full_filter));
  }
  if (options.refine_filter) {
    TRY_ASSIGN(setup->refine_filter, compile(*options.refine_filter));
  }
  return std::shared_ptr<const FilteredReadExec::Setup>(std::move(setup));
}

}  // namespace

Result<query::PhysicalExprRef> FilteredReadExec::Setup::full_filter_compiled() const {
  if (!deferred_full_filter) return full_filter;
  DeferredFilter& deferred = *deferred_full_filter;
  if (!deferred.made.load(std::memory_order_acquire)) {
    const std::lock_guard lock(deferred.mutex);
    if (!deferred.made.load(std::memory_order_relaxed)) {
      const BoundFilter& bound = *deferred.bound;
      if (auto kept = bound.from->compiled(bound, early_schema)) {
        deferred.compiled = std::move(*kept);
      } else if (auto planned = sql::FilterPlanner(early_schema).create_physical_expr(bound.expr)) {
        deferred.compiled = std::move(*planned);
        bound.from->keep_compiled(bound, early_schema, deferred.compiled);
      } else {
        deferred.error = std::move(planned.error());
      }
      deferred.made.store(true, std::memory_order_release);
    }
  }
  if (deferred.error) return fail(*deferred.error);
  return deferred.compiled;
}

namespace {

// ---- execution ----

// One fragment to read: what its rows need, and its data files, opened once by whichever of
// its segments starts first.
struct FragmentTask {
  LoadedFragment loaded;
  uint64_t first_row_offset = 0;                        // _rowoffset of its first live row
  std::shared_ptr<const table::RowIdSequence> row_ids;  // null: ids are addresses
  // Loaded when the read outputs or filters on them.
  std::shared_ptr<const VersionRuns> last_updated, created;
  // Deleted rows that the read returns: their _rowid is null.
  std::shared_ptr<const DeletionVector> shown_deletions;
  query::PhysicalExprRef filter;
  // Empty: every row read goes on to the filter; else only these (ascending) do.
  std::vector<RowRange> kept;

  // Set, under open_mutex, once the files are opened or failed to open. Not a once_flag: the C
  // library ends every first run of one with a system call waking its waiters, and a task lives
  // for one read.
  std::atomic<bool> opened{false};
  std::mutex open_mutex;
  std::optional<TorvoError> open_error;
  std::vector<Reader> early_readers, late_readers;
};

// A run of a fragment's planned ranges, read by one reader job.
struct Segment {
  std::shared_ptr<FragmentTask> task;
  std::vector<RowRange> ranges;
  bool first = false;  // the fragment's first segment
};

struct Metrics {
  qe::MetricRef fragments_scanned;
  qe::MetricRef rows_scanned;
  qe::MetricRef batches_read;
  // The read's I/O so far, raised to the scheduler's counts as batches go out.
  IoGauges io;
  // One I/O queue and budget for every file of the read; set when the read starts.
  std::shared_ptr<io::ScanScheduler> scheduler;

  void raise_io_gauges() const {
    if (!scheduler) return;
    io.raise(*scheduler);
  }
};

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

Result<std::vector<Reader>> open_readers(const Dataset& dataset, const table::Fragment& fragment,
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
    if (opened) readers.push_back(std::move(*opened));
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

// Bytes a batch holds for itself. Decoded arrays may be slices of larger page buffers, whose
// whole allocation memory_size() counts; fixed-width columns are counted by their rows instead.
uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const auto& column : batch.columns()) {
    int32_t bits = column->type().bit_width();
    total += bits > 0 ? (static_cast<uint64_t>(column->length()) * bits + 7) / 8
                      : static_cast<uint64_t>(column->memory_size());
  }
  return total;
}

// The runs of set bits of a filter's verdict, when they are few and long enough that handing
// out slices of the batch costs less than copying the kept rows (at least 512 rows a run on
// average); nullopt otherwise.
std::optional<std::vector<std::pair<int64_t, int64_t>>> long_runs(const uint8_t* bits,
                                                                  int64_t offset, int64_t length) {
  constexpr int64_t kMinAverageRun = 512;
  const auto most = static_cast<size_t>(length / kMinAverageRun);
  std::vector<std::pair<int64_t, int64_t>> runs;
  bool too_many = false;
  arrow::bit_util::visit_set_bit_runs(bits, offset, length, [&](int64_t start, int64_t n) {
    if (runs.size() >= most) {
      too_many = true;
      return;
    }
    runs.emplace_back(start, n);
  });
  if (too_many || runs.empty()) return std::nullopt;
  return runs;
}

// What the segment readers of one run have read and the consumer has not yet taken. A reader
// waits while the run holds more than its byte budget, unless its segment is the one the
// consumer is taking from; so memory stays near the budget whatever the row width.
class ReadBuffer {
 public:
  explicit ReadBuffer(uint64_t budget) : budget_(budget) {}

  struct Queue {
    std::deque<Result<arrow::RecordBatch>> items;
    bool finished = false;
  };

  // False once the consumer has gone.
  bool push(Queue& queue, size_t segment, Result<arrow::RecordBatch> item) {
    uint64_t bytes = item ? batch_bytes(*item) : 0;
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || segment == front_ || held_ < budget_; });
    if (closed_) return false;
    held_ += bytes;
    queue.items.push_back(std::move(item));
    arrived_.notify_all();
    return true;
  }
  void finish(Queue& queue) {
    std::lock_guard lock(mu_);
    queue.finished = true;
    arrived_.notify_all();
  }
  // The next item of the segment the consumer is on; nothing once it is finished and empty.
  std::optional<Result<arrow::RecordBatch>> pop(Queue& queue, size_t segment) {
    std::unique_lock lock(mu_);
    if (front_ != segment) {
      front_ = segment;
      room_.notify_all();
    }
    arrived_.wait(lock, [&] { return queue.finished || !queue.items.empty(); });
    if (queue.items.empty()) return std::nullopt;
    auto item = std::move(queue.items.front());
    queue.items.pop_front();
    if (item) {
      // Readers wait only for the budget: wake them when the buffer drops below it.
      const bool was_full = held_ >= budget_;
      held_ -= std::min<uint64_t>(held_, batch_bytes(*item));
      if (was_full && held_ < budget_) room_.notify_all();
    }
    return item;
  }
  bool below_budget() const {
    std::lock_guard lock(mu_);
    return held_ < budget_;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
    arrived_.notify_all();
  }

 private:
  mutable std::mutex mu_;  // guards the fields below and every queue's contents
  // Readers wait for room (budget, their turn, or the close); consumers for items.
  std::condition_variable room_;
  std::condition_variable arrived_;
  uint64_t budget_;
  uint64_t held_ = 0;
  size_t front_ = 0;
  bool closed_ = false;
};

// Reads one segment batch by batch: the early columns and system columns, the filter, then the
// late columns for the rows that passed (gathered over several batches, so that a selective
// filter makes few late reads). Stops when the queue is closed.
class SegmentReader {
 public:
  SegmentReader(std::shared_ptr<const Dataset> dataset,
                std::shared_ptr<const FilteredReadExec::Setup> setup, Segment segment,
                uint32_t batch_size, Metrics metrics, std::shared_ptr<ReadBuffer> buffer,
                std::shared_ptr<ReadBuffer::Queue> queue, size_t index)
      : dataset_(std::move(dataset)),
        setup_(std::move(setup)),
        task_(segment.task),
        segment_(std::move(segment)),
        batch_size_(batch_size),
        metrics_(std::move(metrics)),
        buffer_(std::move(buffer)),
        queue_(std::move(queue)),
        index_(index) {}

  void run() {
    if (auto done = read(); !done) buffer_->push(*queue_, index_, fail(std::move(done).error()));
    buffer_->finish(*queue_);
  }
  // The segment read on this thread, its batches appended to `out` (a reader made with no
  // buffer or queue): for a read of one segment of at most one batch, which no consumer waits
  // for and nothing else reads beside. A failure comes after the batches made before it.
  Result<void> run_here(std::vector<arrow::RecordBatch>& out) {
    out_ = &out;
    return read();
  }

 private:
  Result<void> read() {
    auto& task = *task_;
    if (!task.opened.load(std::memory_order_acquire)) {
      const std::lock_guard lock(task.open_mutex);
      if (!task.opened.load(std::memory_order_relaxed)) {
        const auto& scheduler = metrics_.scheduler;
        auto early = open_readers(*dataset_, task.loaded.fragment, setup_->early_fields, scheduler);
        auto late = open_readers(*dataset_, task.loaded.fragment, setup_->late_fields, scheduler);
        if (!early) {
          task.open_error = std::move(early).error();
        } else if (!late) {
          task.open_error = std::move(late).error();
        } else {
          task.early_readers = std::move(*early);
          task.late_readers = std::move(*late);
        }
        task.opened.store(true, std::memory_order_release);
      }
    }
    if (task.open_error) return fail(*task.open_error);
    const auto& ranges = segment_.ranges;
    const io::ReadBatchParams params = io::ReadBatchParams::ranges(ranges);
    const uint64_t total = total_rows(ranges);
    range_ = 0;
    next_offset_ = ranges.empty() ? 0 : ranges.front().start;
    // A segment of one batch from files that decode it here is read without streams: each file
    // gives its one batch straight from its pages.
    if (total > 0 && total <= batch_size_ &&
        std::all_of(task.early_readers.begin(), task.early_readers.end(),
                    [](const Reader& r) { return r.reads_batch_here(); })) {
      std::vector<arrow::RecordBatch> batches;
      batches.reserve(task.early_readers.size());
      for (const auto& reader : task.early_readers) {
        TRY_ASSIGN(auto batch, reader.read_batch(params, batch_size_));
        if (!batch) return fail(TorvoError::internal("a data file ended before its ranges"));
        batches.push_back(std::move(*batch));
      }
      if (segment_.first) metrics_.fragments_scanned->add(1);
      const uint64_t rows =
          batches.empty() ? total : static_cast<uint64_t>(batches.front().num_rows());
      metrics_.rows_scanned->add(static_cast<int64_t>(rows));
      metrics_.batches_read->add(1);
      TRY_ASSIGN(bool more, take_batch(batches, rows));
      if (more && rows < total) {
        return fail(TorvoError::internal("a data file ended before its ranges"));
      }
      if (!more) return {};
      TRY_ASSIGN(more, flush());
      (void)more;
      return {};
    }
    std::vector<std::unique_ptr<file::BatchStream>> streams;
    for (const auto& reader : task.early_readers) {
      TRY_ASSIGN(auto stream, open_stream(reader, params, batch_size_));
      streams.push_back(std::move(stream));
    }
    if (segment_.first) metrics_.fragments_scanned->add(1);
    uint64_t done = 0;
    while (done < total) {
      std::vector<arrow::RecordBatch> batches;
      uint64_t rows = std::min<uint64_t>(batch_size_, total - done);
      for (auto& stream : streams) {
        TRY_ASSIGN(auto batch, stream->next());
        if (!batch) return fail(TorvoError::internal("a data file ended before its ranges"));
        batches.push_back(std::move(*batch));
      }
      if (!batches.empty()) rows = static_cast<uint64_t>(batches.front().num_rows());
      done += rows;
      metrics_.rows_scanned->add(static_cast<int64_t>(rows));
      metrics_.batches_read->add(1);
      TRY_ASSIGN(bool more, take_batch(batches, rows));
      if (!more) return {};
    }
    TRY_ASSIGN(bool more, flush());
    (void)more;
    return {};
  }

  // The next `rows` rows of the ranges, as runs of consecutive offsets.
  std::vector<RowRange> next_runs(uint64_t rows) {
    std::vector<RowRange> out;
    const auto& ranges = segment_.ranges;
    uint64_t taken = 0;
    while (taken < rows && range_ < ranges.size()) {
      if (next_offset_ >= ranges[range_].end) {
        if (++range_ < ranges.size()) next_offset_ = ranges[range_].start;
        continue;
      }
      uint64_t n = std::min<uint64_t>(rows - taken, ranges[range_].end - next_offset_);
      out.push_back({next_offset_, next_offset_ + n});
      next_offset_ += n;
      taken += n;
    }
    return out;
  }

  static std::vector<uint64_t> offsets_of(const std::vector<RowRange>& runs) {
    std::vector<uint64_t> out;
    out.reserve(total_rows(runs));
    for (const auto& r : runs) {
      for (uint64_t o = r.start; o < r.end; ++o) out.push_back(o);
    }
    return out;
  }

  Result<arrow::ArrayRef> row_column(std::string_view name, const std::vector<uint64_t>& offsets) {
    const auto& task = *task_;
    std::vector<uint64_t> values(offsets.size());
    const uint64_t high = task.loaded.fragment.id << 32;
    if (name == kRowIdColumn && task.row_ids) {
      TRY_ASSIGN(values, task.row_ids->select(offsets));
    } else if (is_version_column(name)) {
      const VersionRuns* runs =
          name == kRowCreatedAtVersionColumn ? task.created.get() : task.last_updated.get();
      for (size_t i = 0; i < offsets.size(); ++i) values[i] = runs ? runs->at(offsets[i]) : 1;
    } else if (name == kRowIdColumn || name == kRowAddrColumn) {
      for (size_t i = 0; i < offsets.size(); ++i) values[i] = high | offsets[i];
    } else {
      // Live rank; the offsets of one range are consecutive live rows.
      const DeletionVector* dv = task.loaded.deletions.get();
      uint64_t rank = 0;
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (i == 0 || offsets[i] != offsets[i - 1] + 1) {
          uint64_t deleted =
              dv && offsets[i] > 0 ? dv->count_up_to(static_cast<uint32_t>(offsets[i] - 1)) : 0;
          rank = task.first_row_offset + offsets[i] - deleted;
        }
        values[i] = rank++;
      }
    }
    if (name == kRowIdColumn && task.shown_deletions) {
      std::vector<std::optional<uint64_t>> with_nulls(values.size());
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (!task.shown_deletions->contains(static_cast<uint32_t>(offsets[i]))) {
          with_nulls[i] = values[i];
        }
      }
      return arrow::UInt64Array::from(with_nulls);
    }
    return arrow::UInt64Array::from_values(std::span<const uint64_t>(values));
  }

  // False once the consumer has gone.
  Result<bool> take_batch(const std::vector<arrow::RecordBatch>& batches, uint64_t rows) {
    const auto& setup = *setup_;
    const bool late = !setup.late_fields->fields.empty();
    const bool picked = !task_->kept.empty();
    // Offsets are needed for system columns (every row), late reads and picked rows (the kept
    // rows).
    std::vector<RowRange> runs;
    std::vector<uint64_t> offsets;
    if (late || picked || !setup.row_columns.empty()) runs = next_runs(rows);
    if (!setup.row_columns.empty()) offsets = offsets_of(runs);
    TRY_ASSIGN(auto columns, arrange_fields(task_->early_readers, batches, *setup.early_fields,
                                            *setup.early_types, rows));
    for (const auto& name : setup.row_columns) {
      TRY_ASSIGN(auto column, row_column(name, offsets));
      columns.push_back(std::move(column));
    }
    auto early = arrow::RecordBatch::make_unchecked(setup.early_schema, std::move(columns),
                                                    static_cast<int64_t>(rows));
    // What goes on: the whole batch, the runs of rows the filter kept, or their copy.
    std::vector<arrow::RecordBatch> kept;
    arrow::ArrayRef verdict;  // null: every row goes on
    if (task_->filter) {
      auto mask_result = task_->filter->evaluate_to_array(early);
      if (!mask_result) {
        return fail(TorvoError::execution(
            fmt::format("Error applying filter expression to batch: {}",
                        sql::from_query_error(mask_result.error()).to_string())));
      }
      verdict = std::move(*mask_result);
    }
    if (picked) verdict = pick_rows(runs, rows, verdict.get());
    if (verdict) {
      const auto& mask = verdict->as<arrow::BooleanArray>();
      // A null verdict drops the row, as the filter kernel does.
      const uint8_t* keep = mask.values_data();
      int64_t keep_offset = mask.offset();
      std::vector<uint8_t> valid_and_true;
      if (mask.null_count() > 0) {
        valid_and_true.resize(static_cast<size_t>(arrow::bit_util::bytes_for_bits(mask.length())));
        arrow::bit_util::bitmap_and(keep, keep_offset, mask.null_bitmap_data(), mask.offset(),
                                    mask.length(), valid_and_true.data(), 0);
        keep = valid_and_true.data();
        keep_offset = 0;
      }
      if (late) {
        // Kept rows come in ascending order: one walk over the runs finds their offsets.
        size_t run = 0;
        uint64_t run_first_row = 0;
        arrow::bit_util::visit_set_bits(keep, keep_offset, mask.length(), [&](int64_t i) {
          const auto row = static_cast<uint64_t>(i);
          while (row >= run_first_row + runs[run].end - runs[run].start) {
            run_first_row += runs[run].end - runs[run].start;
            ++run;
          }
          pending_offsets_.push_back(static_cast<uint32_t>(runs[run].start + row - run_first_row));
        });
      }
      const auto passed = static_cast<uint64_t>(mask.true_count());
      if (passed == rows) {
        kept.push_back(std::move(early));
      } else if (passed == 0) {
        // nothing kept
      } else if (auto runs = long_runs(keep, keep_offset, mask.length())) {
        // Few long runs (a filter that keeps nearly every row): slices of the decoded batch
        // instead of a copy of it.
        for (const auto& [start, length] : *runs) kept.push_back(early.slice(start, length));
      } else {
        TRY_ASSIGN(auto filtered, arrow::compute::filter_record_batch(early, mask));
        kept.push_back(std::move(filtered));
      }
    } else {
      if (late) {
        for (const auto& r : runs) {
          for (uint64_t o = r.start; o < r.end; ++o) {
            pending_offsets_.push_back(static_cast<uint32_t>(o));
          }
        }
      }
      kept.push_back(std::move(early));
    }
    for (auto& piece : kept) {
      if (piece.num_rows() == 0) continue;
      if (!late) {
        if (!emit(piece, {})) return false;
        continue;
      }
      pending_rows_ += static_cast<uint64_t>(piece.num_rows());
      pending_.push_back(std::move(piece));
    }
    if (late && pending_rows_ >= batch_size_) return flush();
    return true;
  }

  // The verdict for a batch whose rows are `runs`: its rows the task keeps, and of those the
  // ones `filtered` (null: no filter) passes.
  arrow::ArrayRef pick_rows(const std::vector<RowRange>& runs, uint64_t rows,
                            const arrow::Array* filtered) {
    const auto& keep = task_->kept;
    arrow::MutableBuffer bits;
    bits.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));  // zeroed
    uint8_t* out = bits.data();
    uint64_t row = 0;  // the batch row of the current run's first offset
    for (const auto& run : runs) {
      // Kept ranges ending at or before the run are behind every later run too.
      while (kept_at_ < keep.size() && keep[kept_at_].end <= run.start) ++kept_at_;
      for (size_t k = kept_at_; k < keep.size() && keep[k].start < run.end; ++k) {
        const uint64_t lo = std::max(run.start, keep[k].start);
        const uint64_t hi = std::min(run.end, keep[k].end);
        arrow::bit_util::set_bits_to(out, static_cast<int64_t>(row + lo - run.start),
                                     static_cast<int64_t>(hi - lo), true);
      }
      row += run.end - run.start;
    }
    if (filtered) {
      const auto& mask = filtered->as<arrow::BooleanArray>();
      arrow::bit_util::bitmap_and(out, 0, mask.values_data(), mask.offset(), mask.length(), out,
                                  0);
      if (mask.null_count() > 0) {
        arrow::bit_util::bitmap_and(out, 0, mask.null_bitmap_data(), mask.offset(),
                                    mask.length(), out, 0);
      }
    }
    return arrow::BooleanArray::make(std::move(bits).finish(), static_cast<int64_t>(rows));
  }

  Result<bool> flush() {
    if (pending_rows_ == 0) return true;
    TRY_ASSIGN(auto early, arrow::compute::concat_batches(setup_->early_schema, pending_));
    TRY_ASSIGN(auto late, read_late(task_->late_readers, *setup_->late_fields, *setup_->late_types,
                                    pending_offsets_));
    pending_.clear();
    pending_offsets_.clear();
    pending_rows_ = 0;
    return emit(early, late);
  }

  // The output columns, in order, from the early batch and the late columns.
  bool emit(const arrow::RecordBatch& early, const std::vector<arrow::ArrayRef>& late) {
    const auto& setup = *setup_;
    std::vector<arrow::ArrayRef> out;
    out.reserve(setup.output_columns->size());
    for (int from : *setup.output_columns) {
      if (from >= 0) {
        out.push_back(early.column(from));
      } else if (from != FilteredReadExec::Setup::kNoColumn) {
        out.push_back(late[static_cast<size_t>(-1 - from)]);
      } else {
        out.emplace_back();
      }
    }
    auto batch =
        arrow::RecordBatch::make_unchecked(setup.output_schema, std::move(out), early.num_rows());
    // Rows gathered for one late read can pass the batch size: hand them out in batches of it.
    const int64_t size = batch_size_;
    if (out_ && batch.num_rows() <= size) {
      if (batch.num_rows() > 0) out_->push_back(std::move(batch));
      return true;
    }
    for (int64_t start = 0; start < batch.num_rows(); start += size) {
      auto piece = batch.num_rows() <= size
                       ? batch
                       : batch.slice(start, std::min(size, batch.num_rows() - start));
      if (out_) {
        out_->push_back(std::move(piece));
      } else if (!buffer_->push(*queue_, index_, std::move(piece))) {
        return false;
      }
    }
    return true;
  }

  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const FilteredReadExec::Setup> setup_;
  std::shared_ptr<FragmentTask> task_;
  Segment segment_;
  uint32_t batch_size_;
  Metrics metrics_;
  std::shared_ptr<ReadBuffer> buffer_;
  std::shared_ptr<ReadBuffer::Queue> queue_;
  size_t index_;
  size_t range_ = 0;
  uint64_t next_offset_ = 0;
  size_t kept_at_ = 0;  // the first kept range not wholly before the next batch
  std::vector<arrow::RecordBatch> pending_;
  std::vector<uint32_t> pending_offsets_;
  uint64_t pending_rows_ = 0;
  std::vector<arrow::RecordBatch>* out_ = nullptr;  // run_here's output, instead of the buffer
};

// The state of one execution: fragment readers started in plan order, at most the read-ahead
// at a time, their batches handed out in plan order, and the after-filter window.
class ReadRun {
 public:
  // `options` belong to `owner`, which the run holds; without an owner they are copied.
  ReadRun(std::shared_ptr<const Dataset> dataset, qe::ExecutionPlanRef owner,
          const FilteredReadOptions& options, std::shared_ptr<const FilteredReadExec::Setup> setup,
          Metrics metrics, qe::ExecutionPlanRef index_input, qe::TaskContextRef context)
      : dataset_(std::move(dataset)),
        owner_(std::move(owner)),
        own_options_(owner_ ? std::nullopt : std::optional<FilteredReadOptions>(options)),
        options_(owner_ ? options : *own_options_),
        setup_(std::move(setup)),
        metrics_(std::move(metrics)),
        index_input_(std::move(index_input)),
        context_(std::move(context)) {}
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;

  ~ReadRun() {
    if (buffer_) buffer_->close();
    if (active_) {
      for (auto& active : *active_) active.done.wait();
    }
  }

  void raise_io_gauges() const { metrics_.raise_io_gauges(); }

  Result<std::optional<arrow::RecordBatch>> next() {
    if (!started_) {
      started_ = true;
      TRY(start());
    }
    while (!done_) {
      TRY_ASSIGN(auto item, pull());
      if (!item) break;
      arrow::RecordBatch batch = std::move(*item);
      if (batch.num_rows() == 0) continue;
      if (!after_) return std::optional<arrow::RecordBatch>(std::move(batch));
      // The after-filter window, counted over the rows that reach here.
      const uint64_t r = static_cast<uint64_t>(batch.num_rows());
      const uint64_t prev = emitted_;
      emitted_ += r;
      if (prev >= after_->end) break;
      if (emitted_ >= after_->end) done_ = true;
      if (prev + r <= after_->start) continue;
      uint64_t skip = after_->start > prev ? after_->start - prev : 0;
      uint64_t avail = std::min(r, after_->end - prev);
      if (avail <= skip) continue;
      if (skip == 0 && avail == r) return std::optional<arrow::RecordBatch>(std::move(batch));
      return std::optional<arrow::RecordBatch>(
          batch.slice(static_cast<int64_t>(skip), static_cast<int64_t>(avail - skip)));
    }
    done_ = true;
    return std::optional<arrow::RecordBatch>();
  }

 private:
  struct Active {
    std::shared_ptr<ReadBuffer::Queue> queue;
    size_t index;
    runtime::Future<void> done;
  };

  // The read's next batch in plan order, before the after-filter window; nullopt at its end.
  Result<std::optional<arrow::RecordBatch>> pull() {
    if (direct_) {
      if (next_segment_ < segments_.size()) {
        // One segment of at most one batch: read here, with no reader thread, buffer or queue.
        // Its batches come out as a reader thread would have pushed them, a failure after them.
        const bool plain = !segments_[next_segment_].task->filter && setup_->unfiltered;
        SegmentReader reader(dataset_, plain ? setup_->unfiltered : setup_,
                             std::move(segments_[next_segment_++]), batch_size_, metrics_,
                             nullptr, nullptr, 0);
        if (auto read = reader.run_here(direct_batches_); !read) {
          direct_error_ = std::move(read).error();
        }
      }
      if (direct_next_ < direct_batches_.size()) {
        return std::optional<arrow::RecordBatch>(std::move(direct_batches_[direct_next_++]));
      }
      if (direct_error_) {
        auto error = std::move(*direct_error_);
        direct_error_.reset();
        return fail(std::move(error));
      }
      return std::optional<arrow::RecordBatch>();
    }
    while (true) {
      top_up();
      if (!active_ || active_->empty()) return std::optional<arrow::RecordBatch>();
      auto item = buffer_->pop(*active_->front().queue, active_->front().index);
      if (!item) {
        active_->front().done.wait();
        active_->pop_front();
        continue;
      }
      if (!*item) return fail(std::move(*item).error());
      return std::optional<arrow::RecordBatch>(std::move(**item));
    }
  }

  Result<void> start() {
    const auto& manifest = dataset_->manifest();
    const std::vector<table::Fragment>& list =
        options_.fragments ? *options_.fragments : *manifest.fragments;

    // Configured at the first read that the kept reads do not answer: a warm narrow read makes
    // no queue and reads no setting.
    metrics_.scheduler = io::ScanScheduler::for_store(dataset_->store());

    // The index answer first: fragments it finds no rows in are not set up at all.
    std::optional<IndexLookupResult> index;
    if (const auto* search = dynamic_cast<const ScalarIndexExec*>(index_input_.get())) {
      auto answer = search->answer(0);
      if (!answer) return fail(sql::from_query_error(answer.error()));
      index = std::move(*answer);
    } else if (index_input_) {
      // Only the first batch of the index search is its answer.
      auto stream = index_input_->execute(0, context_);
      if (!stream) return fail(sql::from_query_error(stream.error()));
      auto first = (*stream)->next();
      if (!first) return fail(sql::from_query_error(first.error()));
      if (!*first) return fail(TorvoError::internal("Index search did not yield any results"));
      TRY_ASSIGN(index, decode_index_result(**first));
    }

    std::vector<LoadedFragment> loaded;
    std::vector<std::shared_ptr<const table::RowIdSequence>> row_ids;
    // With deleted rows wanted, every physical row is read and the deleted ones are told apart
    // by a null _rowid.
    std::vector<std::shared_ptr<const DeletionVector>> shown_deletions;
    for (const auto& fragment : list) {
      if (!may_hold_rows(fragment, index ? &*index : nullptr)) continue;
      LoadedFragment l;
      l.fragment = fragment;
      TRY_ASSIGN(auto deletions, dataset_->deletion_vector(fragment));
      if (deletions && !deletions->is_none() && deletions->len() > 0) l.deletions = deletions;
      if (options_.with_deleted_rows) shown_deletions.push_back(std::exchange(l.deletions, {}));
      TRY_ASSIGN(l.physical_rows, FileFragment::physical_rows_of(*dataset_, fragment));
      uint64_t deleted = l.deletions ? l.deletions->len() : 0;
      l.num_rows = l.physical_rows - std::min(l.physical_rows, deleted);
      std::shared_ptr<const table::RowIdSequence> seq;
      if (manifest.uses_stable_row_ids()) {
        TRY_ASSIGN(seq, dataset_->row_id_sequence(fragment));
      }
      row_ids.push_back(std::move(seq));
      loaded.push_back(std::move(l));
    }

    FilteredReadPlan plan = plan_filtered_read(loaded, options_, index ? &*index : nullptr);
    after_ = plan.scan_range_after_filter;
    // _rowoffset counts the live rows of the version's fragments before each one read.
    std::vector<uint64_t> starts;
    std::map<uint64_t, size_t> position;
    if (std::find(setup_->row_columns.begin(), setup_->row_columns.end(), kRowOffsetColumn) !=
        setup_->row_columns.end()) {
      TRY_ASSIGN(starts, live_row_starts(*dataset_));
      for (size_t i = 0; i < manifest.fragments->size(); ++i) {
        position.emplace((*manifest.fragments)[i].id, i);
      }
    }
    batch_size_ =
        std::max<uint32_t>(1, options_.batch_size.value_or(default_batch_size(*dataset_->store())));
    uint64_t planned = 0;  // fragments with rows to read
    uint64_t planned_rows = 0;
    for (const auto& [id, ranges] : plan.rows) {
      planned += ranges.empty() ? 0 : 1;
      planned_rows += total_rows(ranges);
    }
    // One fragment's rows within one batch are one segment whatever the read-ahead (see the
    // segment size below): read on the consumer's thread, with no buffer between.
    direct_ = planned == 1 && planned_rows <= batch_size_;
    if (!direct_) {
      readahead_ = fragment_readahead(options_.fragment_readahead, *dataset_->store());
      buffer_ = std::make_shared<ReadBuffer>(options_.io_buffer_size_bytes.value_or(
          std::max<uint64_t>(1, dataset_->store()->io_parallelism().value_or(1)) << 25));
    }
    for (size_t i = 0; i < loaded.size(); ++i) {
      auto id = static_cast<uint32_t>(loaded[i].fragment.id);
      auto rows = plan.rows.find(id);
      if (rows == plan.rows.end() || rows->second.empty()) continue;
      auto task = std::make_shared<FragmentTask>();
      auto pos = position.find(loaded[i].fragment.id);
      if (pos != position.end() && pos->second < starts.size()) {
        task->first_row_offset = starts[pos->second];
      }
      task->row_ids = row_ids[i];
      if (options_.with_deleted_rows) task->shown_deletions = shown_deletions[i];
      for (const auto& name : setup_->row_columns) {
        if (name == kRowLastUpdatedAtVersionColumn) {
          TRY_ASSIGN(task->last_updated,
                     version_runs(loaded[i].fragment.last_updated_at_version_meta));
        } else if (name == kRowCreatedAtVersionColumn) {
          TRY_ASSIGN(task->created, version_runs(loaded[i].fragment.created_at_version_meta));
        }
      }
      auto filter = plan.filters.find(id);
      if (filter != plan.filters.end()) {
        bool refine = options_.refine_filter && filter->second == *options_.refine_filter;
        if (refine) {
          task->filter = setup_->refine_filter;
        } else {
          TRY_ASSIGN(task->filter, setup_->full_filter_compiled());
        }
      }
      if (auto kept = plan.kept.find(id); kept != plan.kept.end()) {
        task->kept = std::move(kept->second);
      }
      task->loaded = std::move(loaded[i]);
      // A fragment is cut into segments only as far as needed to keep the read-ahead busy:
      // every segment decodes whole pages, so the pages at its edges are decoded twice.
      const uint64_t wanted = total_rows(rows->second);
      const uint64_t pieces = std::max<uint64_t>(1, (readahead_ + planned - 1) / planned);
      const uint64_t segment_rows =
          std::max<uint64_t>(1, (wanted + pieces - 1) / pieces + batch_size_ - 1) / batch_size_ *
          batch_size_;
      std::vector<RowRange> current;
      uint64_t in_current = 0;
      bool first = true;
      for (auto r : rows->second) {
        while (r.start < r.end) {
          uint64_t n = std::min<uint64_t>(r.end - r.start, segment_rows - in_current);
          current.push_back({r.start, r.start + n});
          in_current += n;
          r.start += n;
          if (in_current == segment_rows) {
            segments_.push_back({task, std::move(current), first});
            first = false;
            current.clear();
            in_current = 0;
          }
        }
      }
      if (!current.empty()) segments_.push_back({task, std::move(current), first});
    }
    return {};
  }

  // Whether the read can find rows in the fragment: not when the index answer covers it and
  // selects none of its rows. A window counted before the filter counts every fragment's rows,
  // so it keeps them all.
  bool may_hold_rows(const table::Fragment& fragment, const IndexLookupResult* index) const {
    // An answer that may leave matches out says nothing of the rows it does not select.
    if (!index || index->kind == IndexLookupResult::Kind::kAtLeast ||
        options_.scan_range_before_filter || !index->mask.is_allow_list()) {
      return true;
    }
    const auto id = static_cast<uint32_t>(fragment.id);
    return !index->fragments_covered.contains(id) || index->mask.rows().inner.contains(id);
  }

  void top_up() {
    // A new segment starts only while the buffer has room, so wide rows read fewer at once.
    if (!active_) active_.emplace();
    while (active_->size() < readahead_ && next_segment_ < segments_.size() &&
           (active_->empty() || buffer_->below_budget())) {
      auto queue = std::make_shared<ReadBuffer::Queue>();
      size_t index = next_segment_;
      const bool plain = !segments_[next_segment_].task->filter && setup_->unfiltered;
      auto reader = std::make_shared<SegmentReader>(dataset_, plain ? setup_->unfiltered : setup_,
                                                    std::move(segments_[next_segment_++]),
                                                    batch_size_, metrics_, buffer_, queue, index);
      active_->push_back({queue, index, reader_pool().submit([reader] { reader->run(); })});
    }
  }

  std::shared_ptr<const Dataset> dataset_;
  // The options are the executing node's, not a copy: a narrow read would spend as much on
  // copying and freeing them as on planning its read.
  qe::ExecutionPlanRef owner_;
  std::optional<FilteredReadOptions> own_options_;  // when there is no owner
  const FilteredReadOptions& options_;
  std::shared_ptr<const FilteredReadExec::Setup> setup_;
  Metrics metrics_;
  qe::ExecutionPlanRef index_input_;
  qe::TaskContextRef context_;
  bool started_ = false;
  bool done_ = false;
  std::optional<RowRange> after_;
  uint64_t emitted_ = 0;
  uint32_t batch_size_ = 1;
  uint64_t readahead_ = 1;
  std::vector<Segment> segments_;
  size_t next_segment_ = 0;
  // One segment of at most one batch, read by the consumer itself (pull()).
  bool direct_ = false;
  std::vector<arrow::RecordBatch> direct_batches_;
  size_t direct_next_ = 0;
  std::optional<TorvoError> direct_error_;
  std::shared_ptr<ReadBuffer> buffer_;
  // After the buffer: its readers are waited for first. Made by the first top_up(), since an
  // empty deque allocates and a one-batch read needs none.
  std::optional<std::deque<Active>> active_;
};

}  // namespace

FilteredReadExec::FilteredReadExec(qe::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                                   FilteredReadOptions options, std::shared_ptr<const Setup> setup,
                                   qe::ExecutionPlanRef index_input)
    : ExecBase(std::move(props)),
      dataset_(std::move(dataset)),
      options_(std::move(options)),
      setup_(std::move(setup)),
      index_input_(std::move(index_input)) {}

std::vector<qe::ExecutionPlanRef> FilteredReadExec::children() const {
  if (index_input_) return {index_input_};
  return {};
}

std::vector<bool> FilteredReadExec::maintains_input_order() const {
  return std::vector<bool>(children().size(), false);
}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::try_new(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
    qe::ExecutionPlanRef index_input) {
  return make(std::move(dataset), std::move(options), std::move(index_input), nullptr);
}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::try_new_like(
    const std::shared_ptr<const Setup>& like, std::shared_ptr<const Dataset> dataset,
    FilteredReadOptions options, qe::ExecutionPlanRef index_input) {
  return make(std::move(dataset), std::move(options), std::move(index_input), like.get());
}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::make(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
    qe::ExecutionPlanRef index_input, const Setup* layout) {
  if (options.with_deleted_rows &&
      std::find(options.columns.begin(), options.columns.end(), kRowIdColumn) ==
          options.columns.end()) {
    // Deleted rows are told apart by their null _rowid, so the output always carries it.
    options.columns.emplace_back(kRowIdColumn);
  }
  if (options.columns.empty()) {
    return fail(TorvoError::invalid_input(
        "no columns were selected and with_row_id / with_row_address is false, there is "
        "nothing to scan"));
  }
  if (options.scan_range_after_filter && !index_input && !options.full_filter &&
      !options.refine_filter) {
    return fail(TorvoError::invalid_input(
        "scan_range_after_filter requires a filter to be applied. Use scan_range_before_filter "
        "for unfiltered scans."));
  }
  if (options.output_partitions == 0) {
    return fail(TorvoError::invalid_input("A filtered read needs at least one output partition"));
  }
  for (const auto* r : {&options.scan_range_before_filter, &options.scan_range_after_filter}) {
    if (*r && (*r)->start > (*r)->end) {
      return fail(TorvoError::invalid_input(
          fmt::format("invalid row range {}..{}", (*r)->start, (*r)->end)));
    }
  }
  TRY_ASSIGN(auto setup, make_setup(*dataset, options, layout));
  qe::PlanProperties props(qe::EquivalenceProperties(setup->output_schema),
                           qe::Partitioning::unknown(static_cast<int>(options.output_partitions)),
                           qe::EmissionType::kIncremental, qe::Boundedness::kBounded);
  return std::shared_ptr<const FilteredReadExec>(
      new FilteredReadExec(std::move(props), std::move(dataset), std::move(options),
                           std::move(setup), std::move(index_input)));
}

std::vector<std::string> FilteredReadExec::late_columns() const {
  std::vector<std::string> out;
  for (const auto& f : setup_->late_fields->fields) out.push_back(f.name);
  return out;
}

std::string FilteredReadExec::fmt_as(qe::DisplayFormatType format) const {
  std::vector<std::string> projection;
  bool row_id = false, row_addr = false;
  for (const auto& c : options_.columns) {
    if (c == kRowIdColumn) {
      row_id = true;
    } else if (c == kRowAddrColumn) {
      row_addr = true;
    } else if (!is_row_column(c)) {
      projection.push_back(c);
    }
  }
  size_t fragments =
      options_.fragments ? options_.fragments->size() : dataset_->manifest().fragments->size();
  const bool tree = format == qe::DisplayFormatType::kTreeRender;
  auto filter_text = [&](const std::optional<query::ExprRef>& f) {
    return f ? (*f)->to_string() : std::string(tree ? "true" : "--");
  };
  std::string uri = dataset_->base().child("data").as_str();
  if (tree) {
    return fmt::format(
        "TorvoRead\nuri={}\nprojection=[{}]\nnum_fragments={}\nrange_before={}\nrange_after={}"
        "\nrow_id={}\nrow_addr={}\nfull_filter={}\nrefine_filter={}",
        uri, fmt::join(projection, ", "), fragments, range_text(options_.scan_range_before_filter),
        range_text(options_.scan_range_after_filter), row_id, row_addr,
        filter_text(options_.full_filter), filter_text(options_.refine_filter));
  }
  return fmt::format(
      "TorvoRead: uri={}, projection=[{}], num_fragments={}, range_before={}, range_after={}, "
      "row_id={}, row_addr={}, full_filter={}, refine_filter={}",
      uri, fmt::join(projection, ", "), fragments, range_text(options_.scan_range_before_filter),
      range_text(options_.scan_range_after_filter), row_id, row_addr,
      filter_text(options_.full_filter), filter_text(options_.refine_filter));
}

query::Result<qe::ExecutionPlanRef> FilteredReadExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() > 1) {
    return std::unexpected(
        sql::to_query_error(TorvoError::internal("A FilteredReadExec cannot have two children")));
  }
  return qe::ExecutionPlanRef(std::shared_ptr<const FilteredReadExec>(
      new FilteredReadExec(properties(), dataset_, options_, setup_,
                           children.empty() ? nullptr : std::move(children.front()))));
}

// The read one execution's output partitions share. Pulls are taken one at a time; the
// reading and decoding behind them runs on the reader threads meanwhile.
struct FilteredReadExec::Run {
  std::mutex mu;  // guards the fields below; held for one pull at a time
  std::shared_ptr<ReadRun> read;
  int open_streams = 0;
};

namespace {

// Closes the shared read once the last of an execution's partition streams goes, so no reader
// waits on a consumer that is gone. A partition executed after that finds the read over.
struct PartitionGuard {
  explicit PartitionGuard(std::shared_ptr<FilteredReadExec::Run> r) : run(std::move(r)) {}
  PartitionGuard(const PartitionGuard&) = delete;
  PartitionGuard& operator=(const PartitionGuard&) = delete;
  std::shared_ptr<FilteredReadExec::Run> run;
  ~PartitionGuard() {
    std::shared_ptr<ReadRun> last;
    {
      std::lock_guard lock(run->mu);
      if (--run->open_streams == 0) last = std::move(run->read);
    }
  }
};

}  // namespace

query::Result<qe::SendableRecordBatchStream> FilteredReadExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY(qe::check_partition(*this, partition));
  auto run = runs_.take(partition, output_partition_count(), [&] {
    qe::MetricBuilder builder(metrics_, 0);
    Metrics metrics{builder.counter("fragments_scanned"), builder.counter("rows_scanned"),
                    builder.counter("batches_read"), IoGauges(metrics_, 0), nullptr};
    auto shared = std::make_shared<Run>();
    shared->read = std::make_shared<ReadRun>(dataset_, weak_from_this().lock(), options_, setup_,
                                             std::move(metrics), index_input_, context);
    return shared;
  });
  {
    std::lock_guard lock(run->mu);
    ++run->open_streams;
  }
  auto guard = std::make_shared<PartitionGuard>(run);
  auto output_rows = qe::MetricBuilder(metrics_, partition).output_rows();
  return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      setup_->output_schema,
      [guard, output_rows]() -> query::Result<std::optional<arrow::RecordBatch>> {
        auto& shared = *guard->run;
        std::lock_guard lock(shared.mu);
        if (!shared.read) return std::optional<arrow::RecordBatch>();
        auto item = shared.read->next();
        if (!item) return std::unexpected(sql::to_query_error(item.error()));
        if (*item) output_rows->add((*item)->num_rows());
        shared.read->raise_io_gauges();
        return std::move(*item);
      }));
}

std::optional<qe::ExecutionPlanRef> FilteredReadExec::with_fetch(
    std::optional<int64_t> limit) const {
  if (!limit || *limit < 0) return std::nullopt;
  FilteredReadOptions options = options_;
  RowRange range{0, static_cast<uint64_t>(*limit)};
  if (!options.full_filter && !options.refine_filter) {
    if (options.scan_range_before_filter) return std::nullopt;
    options.scan_range_before_filter = range;
  } else {
    if (options.scan_range_after_filter) return std::nullopt;
    options.scan_range_after_filter = range;
  }
  auto node = try_new(dataset_, std::move(options), index_input_);
  if (!node) return std::nullopt;
  return std::static_pointer_cast<const qe::ExecutionPlan>(*node);
}

query::Result<qe::Statistics> FilteredReadExec::partition_statistics(
    std::optional<int> /*partition*/) const {
  const auto& fragments =
      options_.fragments ? *options_.fragments : *dataset_->manifest().fragments;
  int64_t rows = 0;
  for (const auto& f : fragments) {
    if (!f.physical_rows || (f.deletion_file && !f.deletion_file->num_deleted_rows)) {
      return std::unexpected(query::QueryError::internal("Fragments are missing row count stats"));
    }
    uint64_t deleted = f.deletion_file ? *f.deletion_file->num_deleted_rows : 0;
    rows += static_cast<int64_t>(*f.physical_rows - std::min(*f.physical_rows, deleted));
  }
  qe::Statistics stats = qe::Statistics::new_unknown(*schema());
  const bool filtered = options_.full_filter || options_.refine_filter || index_input_;
  if (const auto& b = options_.scan_range_before_filter) {
    rows = std::min(rows, static_cast<int64_t>(std::min<uint64_t>(b->end - b->start, INT64_MAX)));
  }
  if (const auto& a = options_.scan_range_after_filter) {
    rows = std::min(rows, static_cast<int64_t>(std::min<uint64_t>(a->end - a->start, INT64_MAX)));
  }
  stats.num_rows = filtered ? qe::Precision::inexact(rows) : qe::Precision::exact(rows);
  return stats;
}

std::optional<int64_t> FilteredReadExec::fetch() const {
  const auto& r =
      options_.full_filter ? options_.scan_range_after_filter : options_.scan_range_before_filter;
  if (!r) return std::nullopt;
  return static_cast<int64_t>(r->end - r->start);
}

}  // namespace torvo::scan
