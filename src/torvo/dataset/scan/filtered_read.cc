#include "torvo/dataset/scan/filtered_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/file/reading.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::string range_text(const std::optional<RowRange>& r) {
  return r ? fmt::format("Some({}..{})", r->start, r->end) : "None";
}

bool is_row_column(std::string_view name) {
  return name == kRowIdColumn || name == kRowAddrColumn || name == kRowOffsetColumn;
}

const arrow::Field& row_column_field(std::string_view name) {
  if (name == kRowIdColumn) return ROW_ID_FIELD();
  if (name == kRowAddrColumn) return ROW_ADDR_FIELD();
  return ROW_OFFSET_FIELD();
}

// The top-level column a filter's column path starts with ("s.a" -> "s", "`a.b`.c" -> "a.b").
std::string top_level(const std::string& path) {
  if (!path.empty() && path.front() == '`') {
    auto close = path.find('`', 1);
    return close == std::string::npos ? path : path.substr(1, close - 1);
  }
  return path.substr(0, path.find('.'));
}

// Threads for scan jobs, apart from the CPU pool: a job waits for decode work that runs there.
runtime::ThreadPool& scan_pool() {
  static std::unique_ptr<runtime::ThreadPool> pool = [] {
    size_t threads = cpu_thread_count().value_or(4);
    return runtime::ThreadPool::make_fixed("torvo-scan", std::max<size_t>(threads, 2));
  }();
  return *pool;
}

}  // namespace

std::string FilteredReadOptions::debug_string() const {
  return fmt::format(
      "FilteredReadOptions {{ scan_range_before_filter: {}, scan_range_after_filter: {}, "
      "batch_size: {}, columns: [{}], refine_filter: {}, full_filter: {} }}",
      range_text(scan_range_before_filter), range_text(scan_range_after_filter),
      batch_size ? std::to_string(*batch_size) : "None", fmt::join(columns, ", "),
      refine_filter ? (*refine_filter)->to_string() : "None",
      full_filter ? (*full_filter)->to_string() : "None");
}

// ---- planning ----

namespace {

// The offsets of `ranges` whose row addresses the mask selects, as ranges.
std::vector<RowRange> mask_ranges(uint32_t fragment_id, const std::vector<RowRange>& ranges,
                                  const RowAddrMask& mask) {
  std::vector<RowRange> out;
  const uint64_t high = static_cast<uint64_t>(fragment_id) << 32;
  for (const auto& r : ranges) {
    for (uint64_t off = r.start; off < r.end; ++off) {
      if (!mask.selected(high | off)) continue;
      if (!out.empty() && out.back().end == off) {
        ++out.back().end;
      } else {
        out.push_back({off, off + 1});
      }
    }
  }
  return out;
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
    if (!index || !index->fragments_covered.contains(id)) {
      all_rows[id] = std::move(ranges);
    } else {
      auto selected = mask_ranges(id, ranges, index->mask);
      if (index->kind == Kind::kAtMost) {
        all_rows[id] = std::move(selected);
      } else {
        all_rows[id] = selected;
        apply_offset_and_limit(selected, offset, limit);
        limited[id] = std::move(selected);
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
    if (index && index->fragments_covered.contains(id)) {
      if (index->kind == Kind::kExact || (index->kind == Kind::kAtLeast && limit_reached)) {
        filter = &options.refine_filter;
      }
    }
    if (*filter) {
      plan.filters[id] = **filter;
    } else {
      plan.filters.erase(id);
    }
  }
  if (options.scan_range_after_filter && !limit_reached) {
    plan.scan_range_after_filter = options.scan_range_after_filter;
  }
  return plan;
}

uint32_t default_batch_size(const io::ObjectStore& store) {
  uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  if (env > 0 && env <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(env);
  return static_cast<uint32_t>(std::max<uint64_t>(store.block_size / 4, 8192));
}

// ---- the node's fixed setup: which columns are read when, and the compiled filters ----

struct FilteredReadExec::Setup {
  arrow::SchemaRef output_schema;
  // Data fields decoded before the filter, and after it for the matching rows.
  Schema early_fields;
  Schema late_fields;
  // The batch the filter sees: early fields, then the system columns wanted anywhere.
  arrow::SchemaRef early_schema;
  std::vector<std::string> row_columns;
  query::PhysicalExprRef full_filter;
  query::PhysicalExprRef refine_filter;
};

namespace {

Result<query::PhysicalExprRef> compile_filter(const query::ExprRef& expr,
                                              const arrow::SchemaRef& schema) {
  sql::FilterPlanner planner(schema);
  return planner.create_physical_expr(expr);
}

Result<std::shared_ptr<const FilteredReadExec::Setup>> make_setup(
    const Dataset& dataset, const FilteredReadOptions& options) {
  const Schema& table = dataset.manifest().schema;
  auto field_of = [&](const std::string& name) -> const Field* {
    for (const auto& f : table.fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };

  auto setup = std::make_shared<FilteredReadExec::Setup>();
  std::vector<arrow::Field> out_fields;
  std::vector<std::string> wanted_data;
  std::set<std::string> row_wanted;
  for (const auto& name : options.columns) {
    if (is_row_column(name)) {
      out_fields.push_back(row_column_field(name));
      row_wanted.insert(name);
      continue;
    }
    const Field* f = field_of(name);
    if (!f) return fail(TorvoError::invalid_input(fmt::format("Column {} does not exist", name)));
    TRY_ASSIGN(auto af, f->to_arrow());
    out_fields.push_back(std::move(af));
    wanted_data.push_back(name);
  }
  setup->output_schema = arrow::Schema::make(std::move(out_fields));

  std::vector<std::string> filter_data;
  for (const auto* filter : {&options.full_filter, &options.refine_filter}) {
    if (!*filter) continue;
    for (const auto& path : sql::columns_in_expr(**filter)) {
      std::string name = top_level(path);
      if (is_row_column(name)) {
        row_wanted.insert(name);
      } else if (field_of(name)) {
        if (std::find(filter_data.begin(), filter_data.end(), name) == filter_data.end()) {
          filter_data.push_back(name);
        }
      } else {
        return fail(TorvoError::invalid_input(fmt::format("Column {} does not exist", name)));
      }
    }
  }
  const bool filtered = options.full_filter || options.refine_filter;
  std::vector<std::string> early = filter_data;
  for (const auto& name : wanted_data) {
    bool is_early = !filtered || options.early_read == EarlyRead::kAll;
    bool listed = std::find(early.begin(), early.end(), name) != early.end();
    if (listed) continue;
    if (is_early) {
      early.push_back(name);
    } else {
      setup->late_fields.fields.push_back(*field_of(name));
    }
  }
  std::vector<arrow::Field> early_arrow;
  for (const auto& name : early) {
    setup->early_fields.fields.push_back(*field_of(name));
    TRY_ASSIGN(auto af, field_of(name)->to_arrow());
    early_arrow.push_back(std::move(af));
  }
  for (auto name : {kRowIdColumn, kRowAddrColumn, kRowOffsetColumn}) {
    if (row_wanted.contains(std::string(name))) {
      setup->row_columns.emplace_back(name);
      early_arrow.push_back(row_column_field(name));
    }
  }
  setup->early_schema = arrow::Schema::make(std::move(early_arrow));
  if (options.full_filter) {
    TRY_ASSIGN(setup->full_filter, compile_filter(*options.full_filter, setup->early_schema));
  }
  if (options.refine_filter) {
    TRY_ASSIGN(setup->refine_filter, compile_filter(*options.refine_filter, setup->early_schema));
  }
  return std::shared_ptr<const FilteredReadExec::Setup>(std::move(setup));
}

// ---- execution ----

// One fragment being read: what it needs, and its data files opened once by its first job.
struct FragmentTask {
  LoadedFragment loaded;
  uint64_t first_row_offset = 0;                        // _rowoffset of its first live row
  std::shared_ptr<const table::RowIdSequence> row_ids;  // null: ids are addresses
  query::PhysicalExprRef filter;

  std::once_flag opened_once;
  std::optional<TorvoError> open_error;
  std::vector<Reader> early_readers;
  std::vector<Reader> late_readers;
};

struct Metrics {
  qe::MetricRef fragments_scanned;
  qe::MetricRef rows_scanned;
  qe::MetricRef batches_read;
};

Result<std::vector<Reader>> open_readers(const Dataset& dataset, const table::Fragment& fragment,
                                         const Schema& fields) {
  std::vector<Reader> readers;
  if (fields.fields.empty()) return readers;
  DatasetFiles files = dataset.files();
  for (const auto& data_file : fragment.files) {
    TRY_ASSIGN(auto opened, open_data_file(files, data_file, &fields, FragmentReadConfig{}));
    if (opened) readers.push_back(std::move(*opened));
  }
  return readers;
}

// The fields of `wanted` for the selected rows, nulls where no data file holds a field.
Result<std::vector<arrow::ArrayRef>> read_fields(const std::vector<Reader>& readers,
                                                 const Schema& wanted,
                                                 const io::ReadBatchParams& params, uint64_t rows) {
  std::map<std::string, arrow::ArrayRef> by_name;
  for (const auto& reader : readers) {
    TRY_ASSIGN(auto projection, file::ReaderProjection::from_field_ids(
                                    reader.reader->metadata()->version(), *reader.projection,
                                    *reader.field_id_to_column_idx));
    uint32_t batch = static_cast<uint32_t>(std::max<uint64_t>(rows, 1));
    TRY_ASSIGN(auto batches, file::read_all(*reader.reader, params, batch, projection));
    std::vector<arrow::ArrayRef> columns;
    if (batches.size() == 1) {
      columns = batches.front().columns();
    } else if (!batches.empty()) {
      TRY_ASSIGN(auto joined, arrow::compute::concat_batches(batches.front().schema(), batches));
      columns = joined.columns();
    }
    for (size_t i = 0; i < reader.projection->fields.size() && i < columns.size(); ++i) {
      if (static_cast<uint64_t>(columns[i]->length()) != rows) {
        return fail(TorvoError::internal(fmt::format("a data file gave {} rows where {} were asked",
                                                     columns[i]->length(), rows)));
      }
      by_name.emplace(reader.projection->fields[i].name, columns[i]);
    }
  }
  std::vector<arrow::ArrayRef> out;
  for (const auto& field : wanted.fields) {
    auto it = by_name.find(field.name);
    if (it != by_name.end()) {
      out.push_back(it->second);
    } else {
      TRY_ASSIGN(auto af, field.to_arrow());
      out.push_back(arrow::new_null_array(af.type(), static_cast<int64_t>(rows)));
    }
  }
  return out;
}

Result<void> open_task(FragmentTask& task, const Dataset& dataset,
                       const FilteredReadExec::Setup& setup) {
  std::call_once(task.opened_once, [&] {
    auto early = open_readers(dataset, task.loaded.fragment, setup.early_fields);
    if (!early) {
      task.open_error = std::move(early).error();
      return;
    }
    task.early_readers = std::move(*early);
    auto late = open_readers(dataset, task.loaded.fragment, setup.late_fields);
    if (!late) {
      task.open_error = std::move(late).error();
      return;
    }
    task.late_readers = std::move(*late);
  });
  if (task.open_error) return fail(*task.open_error);
  return {};
}

// One batch of one fragment: its early columns and system columns, the filter, then the late
// columns for the rows that passed, in output order.
Result<arrow::RecordBatch> read_batch(const Dataset& dataset, const FilteredReadExec::Setup& setup,
                                      FragmentTask& task, const std::vector<RowRange>& ranges,
                                      bool first_of_fragment, const Metrics& metrics) {
  TRY(open_task(task, dataset, setup));
  const uint64_t rows = total_rows(ranges);
  if (first_of_fragment) metrics.fragments_scanned->add(1);
  metrics.rows_scanned->add(static_cast<int64_t>(rows));
  metrics.batches_read->add(1);

  std::vector<uint64_t> offsets;
  offsets.reserve(rows);
  for (const auto& r : ranges) {
    for (uint64_t o = r.start; o < r.end; ++o) offsets.push_back(o);
  }
  const io::ReadBatchParams params = io::ReadBatchParams::ranges(ranges);
  TRY_ASSIGN(auto columns, read_fields(task.early_readers, setup.early_fields, params, rows));

  const uint64_t high = task.loaded.fragment.id << 32;
  for (const auto& name : setup.row_columns) {
    std::vector<uint64_t> values(offsets.size());
    if (name == kRowIdColumn && task.row_ids) {
      TRY_ASSIGN(values, task.row_ids->select(offsets));
    } else if (name == kRowIdColumn || name == kRowAddrColumn) {
      for (size_t i = 0; i < offsets.size(); ++i) values[i] = high | offsets[i];
    } else {
      // Live rank: the ranges hold live rows only, so the rank moves by one within a range.
      size_t i = 0;
      for (const auto& r : ranges) {
        uint64_t deleted =
            task.loaded.deletions && r.start > 0
                ? task.loaded.deletions->count_up_to(static_cast<uint32_t>(r.start - 1))
                : 0;
        uint64_t rank = task.first_row_offset + r.start - deleted;
        for (uint64_t o = r.start; o < r.end; ++o) values[i++] = rank++;
      }
    }
    columns.push_back(arrow::UInt64Array::from_values(std::span<const uint64_t>(values)));
  }
  auto early = arrow::RecordBatch::make_unchecked(setup.early_schema, std::move(columns),
                                                  static_cast<int64_t>(rows));

  std::vector<uint32_t> kept;  // offsets of the rows that passed, when some did not
  bool all_kept = true;
  if (task.filter) {
    auto mask_result = task.filter->evaluate_to_array(early);
    if (!mask_result) {
      return fail(TorvoError::execution(
          fmt::format("Error applying filter expression to batch: {}",
                      sql::from_query_error(mask_result.error()).to_string())));
    }
    const auto& mask = (*mask_result)->as<arrow::BooleanArray>();
    arrow::BooleanBuilder keep;
    for (int64_t i = 0; i < mask.length(); ++i) {
      bool pass = mask.is_valid(i) && mask.value(i);
      keep.append(pass);
      if (pass) {
        kept.push_back(static_cast<uint32_t>(offsets[static_cast<size_t>(i)]));
      } else {
        all_kept = false;
      }
    }
    if (!all_kept) {
      TRY_ASSIGN(auto keep_array, keep.finish());
      TRY_ASSIGN(early,
                 arrow::compute::filter_record_batch(early, keep_array->as<arrow::BooleanArray>()));
    }
  }

  std::vector<arrow::ArrayRef> late;
  if (!setup.late_fields.fields.empty()) {
    uint64_t n = static_cast<uint64_t>(early.num_rows());
    if (n == 0) {
      for (const auto& f : setup.late_fields.fields) {
        TRY_ASSIGN(auto af, f.to_arrow());
        late.push_back(arrow::new_empty_array(af.type()));
      }
    } else {
      TRY_ASSIGN(late, read_fields(task.late_readers, setup.late_fields,
                                   all_kept ? params : io::ReadBatchParams::indices(kept), n));
    }
  }

  std::vector<arrow::ArrayRef> out;
  for (const auto& field : setup.output_schema->fields()) {
    arrow::ArrayRef column = early.column_by_name(field.name());
    if (!column) {
      for (size_t i = 0; i < setup.late_fields.fields.size(); ++i) {
        if (setup.late_fields.fields[i].name == field.name()) column = late[i];
      }
    }
    out.push_back(std::move(column));
  }
  return arrow::RecordBatch::make_unchecked(setup.output_schema, std::move(out), early.num_rows());
}

// The state of one execution: the jobs of every batch of the plan, run a bounded number ahead
// of the consumer, and the after-filter window.
class ReadRun {
 public:
  ReadRun(std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
          std::shared_ptr<const FilteredReadExec::Setup> setup, Metrics metrics)
      : dataset_(std::move(dataset)),
        options_(std::move(options)),
        setup_(std::move(setup)),
        metrics_(std::move(metrics)) {}

  Result<std::optional<arrow::RecordBatch>> next() {
    if (!started_) {
      started_ = true;
      TRY(start());
    }
    while (true) {
      if (done_) return std::optional<arrow::RecordBatch>();
      auto item = jobs_->next();
      if (!item) return std::optional<arrow::RecordBatch>();
      if (!*item) {
        return fail(TorvoError::internal(
            fmt::format("a scan job ended without a result: {}", item->error().to_string())));
      }
      Result<arrow::RecordBatch> batch = std::move(**item);
      if (!batch) return fail(std::move(batch).error());
      if (batch->num_rows() == 0) continue;
      if (!after_) return std::optional<arrow::RecordBatch>(std::move(*batch));
      // The after-filter window, counted over the rows that reach here.
      const uint64_t r = static_cast<uint64_t>(batch->num_rows());
      const uint64_t prev = emitted_;
      emitted_ += r;
      if (prev >= after_->end) {
        done_ = true;
        return std::optional<arrow::RecordBatch>();
      }
      if (prev + r <= after_->start) continue;
      uint64_t skip = after_->start > prev ? after_->start - prev : 0;
      uint64_t avail = std::min(r, after_->end - prev);
      if (avail <= skip) continue;
      if (emitted_ >= after_->end) done_ = true;
      if (skip == 0 && avail == r) return std::optional<arrow::RecordBatch>(std::move(*batch));
      return std::optional<arrow::RecordBatch>(
          batch->slice(static_cast<int64_t>(skip), static_cast<int64_t>(avail - skip)));
    }
  }

 private:
  using Job = runtime::Buffered<Result<arrow::RecordBatch>>;

  Result<void> start() {
    const auto& manifest = dataset_->manifest();
    std::vector<table::Fragment> list =
        options_.fragments ? *options_.fragments : *manifest.fragments;
    std::map<uint64_t, size_t> position;
    for (size_t i = 0; i < manifest.fragments->size(); ++i) {
      position.emplace((*manifest.fragments)[i].id, i);
    }

    std::vector<LoadedFragment> loaded;
    std::vector<std::shared_ptr<const table::RowIdSequence>> row_ids;
    for (const auto& fragment : list) {
      FileFragment handle(dataset_, fragment, 0);
      LoadedFragment l;
      l.fragment = fragment;
      TRY_ASSIGN(auto deletions, dataset_->deletion_vector(fragment));
      if (deletions && !deletions->is_none() && deletions->len() > 0) l.deletions = deletions;
      TRY_ASSIGN(l.physical_rows, handle.physical_rows());
      uint64_t deleted = l.deletions ? l.deletions->len() : 0;
      l.num_rows = l.physical_rows - std::min(l.physical_rows, deleted);
      std::shared_ptr<const table::RowIdSequence> seq;
      if (manifest.uses_stable_row_ids()) {
        TRY_ASSIGN(seq, dataset_->row_id_sequence(fragment));
      }
      row_ids.push_back(std::move(seq));
      loaded.push_back(std::move(l));
    }

    FilteredReadPlan plan = plan_filtered_read(loaded, options_, nullptr);
    after_ = plan.scan_range_after_filter;
    const uint32_t batch_size =
        std::max<uint32_t>(1, options_.batch_size.value_or(default_batch_size(*dataset_->store())));

    for (size_t i = 0; i < loaded.size(); ++i) {
      auto id = static_cast<uint32_t>(loaded[i].fragment.id);
      auto rows = plan.rows.find(id);
      if (rows == plan.rows.end() || rows->second.empty()) continue;
      auto task = std::make_shared<FragmentTask>();
      auto pos = position.find(loaded[i].fragment.id);
      if (pos != position.end() && pos->second < manifest.fragment_offsets.size()) {
        task->first_row_offset = manifest.fragment_offsets[pos->second];
      }
      task->row_ids = row_ids[i];
      auto filter = plan.filters.find(id);
      if (filter != plan.filters.end()) {
        task->filter = filter->second.get() == options_.refine_filter.value_or(nullptr).get()
                           ? setup_->refine_filter
                           : setup_->full_filter;
      }
      task->loaded = std::move(loaded[i]);
      // Cut the fragment's ranges into batches of at most batch_size rows.
      std::vector<RowRange> current;
      uint64_t in_current = 0;
      bool first = true;
      for (auto r : rows->second) {
        while (r.start < r.end) {
          uint64_t n = std::min<uint64_t>(r.end - r.start, batch_size - in_current);
          current.push_back({r.start, r.start + n});
          in_current += n;
          r.start += n;
          if (in_current == batch_size) {
            chunks_.push_back({task, std::move(current), first});
            first = false;
            current.clear();
            in_current = 0;
          }
        }
      }
      if (!current.empty()) chunks_.push_back({task, std::move(current), first});
    }

    const size_t in_flight = std::max<size_t>(
        1, options_.threads.value_or(static_cast<uint32_t>(cpu_thread_count().value_or(4))));
    jobs_.emplace(
        scan_pool(), in_flight,
        [this]() -> std::optional<Job::Job> {
          if (next_chunk_ == chunks_.size()) return std::nullopt;
          Chunk chunk = std::move(chunks_[next_chunk_++]);
          return [dataset = dataset_, setup = setup_, metrics = metrics_,
                  chunk = std::move(chunk)]() -> Result<arrow::RecordBatch> {
            return read_batch(*dataset, *setup, *chunk.task, chunk.ranges, chunk.first, metrics);
          };
        },
        runtime::BufferedOrder::kOrdered);
    return {};
  }

  struct Chunk {
    std::shared_ptr<FragmentTask> task;
    std::vector<RowRange> ranges;
    bool first = false;
  };

  std::shared_ptr<const Dataset> dataset_;
  FilteredReadOptions options_;
  std::shared_ptr<const FilteredReadExec::Setup> setup_;
  Metrics metrics_;
  bool started_ = false;
  bool done_ = false;
  std::optional<RowRange> after_;
  uint64_t emitted_ = 0;
  std::vector<Chunk> chunks_;
  size_t next_chunk_ = 0;
  std::optional<Job> jobs_;  // last: stopped before the chunks it reads from go away
};

}  // namespace

FilteredReadExec::FilteredReadExec(qe::PlanProperties props, std::shared_ptr<const Dataset> dataset,
                                   FilteredReadOptions options, std::shared_ptr<const Setup> setup)
    : ExecBase(std::move(props)),
      dataset_(std::move(dataset)),
      options_(std::move(options)),
      setup_(std::move(setup)) {}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::try_new(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options) {
  if (options.columns.empty()) {
    return fail(TorvoError::invalid_input(
        "no columns were selected and with_row_id / with_row_address is false, there is "
        "nothing to scan"));
  }
  if (options.scan_range_after_filter && !options.full_filter && !options.refine_filter) {
    return fail(TorvoError::invalid_input(
        "scan_range_after_filter requires a filter to be applied. Use scan_range_before_filter "
        "for unfiltered scans."));
  }
  for (const auto* r : {&options.scan_range_before_filter, &options.scan_range_after_filter}) {
    if (*r && (*r)->start > (*r)->end) {
      return fail(TorvoError::invalid_input(
          fmt::format("invalid row range {}..{}", (*r)->start, (*r)->end)));
    }
  }
  TRY_ASSIGN(auto setup, make_setup(*dataset, options));
  qe::PlanProperties props(qe::EquivalenceProperties(setup->output_schema),
                           qe::Partitioning::unknown(1), qe::EmissionType::kIncremental,
                           qe::Boundedness::kBounded);
  return std::shared_ptr<const FilteredReadExec>(new FilteredReadExec(
      std::move(props), std::move(dataset), std::move(options), std::move(setup)));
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
  if (!children.empty()) {
    return std::unexpected(
        sql::to_query_error(TorvoError::internal("A FilteredReadExec cannot have two children")));
  }
  return std::static_pointer_cast<const qe::ExecutionPlan>(shared_from_this());
}

query::Result<qe::SendableRecordBatchStream> FilteredReadExec::execute(
    int partition, const qe::TaskContextRef& /*context*/) const {
  TRY(qe::check_partition(*this, partition));
  qe::MetricBuilder builder(metrics_, 0);
  Metrics metrics{builder.counter("fragments_scanned"), builder.counter("rows_scanned"),
                  builder.counter("batches_read")};
  auto output_rows = qe::MetricBuilder(metrics_, partition).output_rows();
  auto run = std::make_shared<ReadRun>(dataset_, options_, setup_, std::move(metrics));
  return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      setup_->output_schema,
      [run, output_rows]() -> query::Result<std::optional<arrow::RecordBatch>> {
        auto item = run->next();
        if (!item) return std::unexpected(sql::to_query_error(item.error()));
        if (*item) output_rows->add((*item)->num_rows());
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
  auto node = try_new(dataset_, std::move(options));
  if (!node) return std::nullopt;
  return std::static_pointer_cast<const qe::ExecutionPlan>(*node);
}

std::optional<int64_t> FilteredReadExec::fetch() const {
  const auto& r =
      options_.full_filter ? options_.scan_range_after_filter : options_.scan_range_before_filter;
  if (!r) return std::nullopt;
  return static_cast<int64_t>(r->end - r->start);
}

}  // namespace torvo::scan
