#include "torvo/dataset/take/take_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/query/logical/expr.h"
#include "platform/runtime/buffered.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/take/row_offsets.h"
#include "torvo/io/io_runtime.h"
#include "torvo/sql/query_error.h"

namespace torvo::take {

namespace {

class DatasetBase final : public ProjectionBase {
 public:
  explicit DatasetBase(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}
  std::string debug_string() const override {
    return fmt::format("Dataset {{ uri: {}, version: {} }}", dataset_->uri(), dataset_->version());
  }
  const Schema& schema() const override { return dataset_->manifest().schema; }

 private:
  std::shared_ptr<const Dataset> dataset_;
};

// One fragment read of a take, run on the I/O pool.
struct FragmentFetch {
  const table::Fragment* fragment;
  std::vector<uint32_t> offsets;  // ascending
};

Result<arrow::RecordBatch> fetch_rows(const Dataset& dataset, const FragmentFetch& fetch,
                                      const Schema& schema, TakeColumns columns) {
  const auto& o = fetch.offsets;
  bool run = o.size() >= 2;
  for (size_t i = 1; run && i < o.size(); ++i) run = o[i] == o[i - 1] + 1;
  // A run of offsets is asked for as one range rather than row by row: the file reader then
  // reads the run's pages as a range and keeps no list of positions; the rows are the same, and
  // deleted ones are left out either way.
  // In 64 bits: after offset 2^32 - 1 a 32-bit end would wrap to 0, an empty range.
  if (run) {
    return read_range(dataset, *fetch.fragment, schema, columns, o.front(), uint64_t{o.back()} + 1);
  }
  return take_offsets(dataset, *fetch.fragment, schema, columns, o);
}

// The fetches' batches in the order given, at most the store's I/O parallelism in flight.
Result<std::vector<arrow::RecordBatch>> run_fetches(const Dataset& dataset,
                                                    std::vector<FragmentFetch> fetches,
                                                    const Schema& schema, TakeColumns columns) {
  TRY_ASSIGN(uint64_t parallelism, dataset.store()->io_parallelism());
  auto reads = runtime::buffered_map(
      io::io_pool(), std::max<uint64_t>(parallelism, 1), std::move(fetches),
      [&](FragmentFetch fetch) { return fetch_rows(dataset, fetch, schema, columns); },
      runtime::BufferedOrder::kOrdered);
  std::vector<arrow::RecordBatch> out;
  while (auto joined = reads.next()) {
    if (!*joined) {
      return fail(
          TorvoError::internal("fragment read ended abnormally: " + joined->error().to_string()));
    }
    Result<arrow::RecordBatch>& batch = **joined;
    if (!batch) return fail(std::move(batch).error());
    out.push_back(std::move(*batch));
  }
  return out;
}

Result<arrow::RecordBatch> concat_all(const std::vector<arrow::RecordBatch>& batches) {
  if (batches.size() == 1) return batches.front();
  TRY_ASSIGN(auto joined, arrow::compute::concat_batches(batches.front().schema(), batches));
  return joined;
}

Result<arrow::RecordBatch> with_column(const arrow::RecordBatch& batch, const arrow::Field& field,
                                       arrow::ArrayRef column) {
  if (batch.schema()->find_field(field.name())) {
    return fail(TorvoError::invalid_input(
        fmt::format("Table already has a column named {}", field.name())));
  }
  std::vector<arrow::Field> fields = batch.schema()->fields();
  fields.push_back(field);
  std::vector<arrow::ArrayRef> columns = batch.columns();
  columns.push_back(std::move(column));
  TRY_ASSIGN(auto out, arrow::RecordBatch::make(
                           arrow::Schema::make(std::move(fields), batch.schema()->metadata()),
                           std::move(columns), arrow::RecordBatchOptions{true, batch.num_rows()}));
  return out;
}

// The plan evaluated over no rows of its planning schema: the physical columns, the system
// columns, and _rowaddr and _rowoffset, which a take can always add.
Result<arrow::RecordBatch> empty_output(const sql::ProjectionPlan& plan) {
  TRY_ASSIGN(Schema physical, plan.physical_projection.to_schema_with_meta_columns());
  TRY_ASSIGN(arrow::Schema arrow_schema, physical.to_arrow());
  std::vector<arrow::Field> fields = arrow_schema.fields();
  for (std::string_view name : {kRowAddrColumn, kRowOffsetColumn}) {
    if (!arrow_schema.find_field(name)) {
      fields.emplace_back(std::string(name), arrow::DataType::uint64(), true);
    }
  }
  return plan.project_batch(arrow::RecordBatch::make_empty(
      arrow::Schema::make(std::move(fields), arrow_schema.metadata())));
}

}  // namespace

std::shared_ptr<const ProjectionBase> dataset_projection_base(
    std::shared_ptr<const Dataset> dataset) {
  return std::make_shared<const DatasetBase>(std::move(dataset));
}

Result<std::shared_ptr<const table::RowIdIndex>> load_row_id_index(const Dataset& dataset) {
  if (!dataset.manifest().uses_stable_row_ids()) return nullptr;
  return dataset.row_id_index();
}

TakeRequest TakeRequest::by_row_ids(std::shared_ptr<const Dataset> dataset,
                                    std::vector<uint64_t> ids,
                                    std::shared_ptr<const sql::ProjectionPlan> projection) {
  return {std::move(dataset), std::move(ids), std::nullopt, std::move(projection), false};
}

TakeRequest TakeRequest::by_row_addrs(std::shared_ptr<const Dataset> dataset,
                                      std::vector<uint64_t> addrs,
                                      std::shared_ptr<const sql::ProjectionPlan> projection) {
  return {std::move(dataset), std::nullopt, std::move(addrs), std::move(projection), false};
}

bool TakeRequest::is_empty() const {
  if (row_ids) return row_ids->empty();
  return !row_addrs || row_addrs->empty();
}

Result<std::vector<uint64_t>> TakeRequest::resolve_row_addrs() {
  if (row_addrs) return *row_addrs;
  if (!row_ids) return fail(TorvoError::internal("row_ids must be set if row_addrs is not"));
  TRY_ASSIGN(auto index, load_row_id_index(*dataset));
  std::vector<uint64_t> addrs;
  if (!index) {
    addrs = *row_ids;
  } else {
    addrs.reserve(row_ids->size());
    for (uint64_t id : *row_ids) {
      if (auto addr = index->get(id)) addrs.push_back(*addr);
    }
  }
  row_addrs = addrs;
  return addrs;
}

std::vector<uint64_t> row_addr_positions(std::span<const uint64_t> requested,
                                         std::span<const uint64_t> row_addrs) {
  // First position of each value; a hash lookup instead of a scan per requested address.
  std::unordered_map<uint64_t, uint64_t> first;
  first.reserve(row_addrs.size());
  for (size_t i = 0; i < row_addrs.size(); ++i) first.emplace(row_addrs[i], i);
  std::vector<uint64_t> positions;
  positions.reserve(requested.size());
  for (uint64_t addr : requested) {
    if (auto it = first.find(addr); it != first.end()) positions.push_back(it->second);
  }
  return positions;
}

Result<arrow::RecordBatch> reorder_by_row_addr(const arrow::RecordBatch& batch,
                                               std::span<const uint64_t> row_addrs,
                                               std::span<const uint64_t> requested) {
  auto positions = arrow::UInt64Array::from_values(row_addr_positions(requested, row_addrs));
  // The batch's schema metadata is kept: a take of addresses in ascending order is never
  // reordered and keeps it, so dropping it here would give a caller the table's metadata or
  // not depending on the order of the addresses it asked for.
  TRY_ASSIGN(auto taken, arrow::compute::take_record_batch(batch, *positions));
  return taken;
}

Result<arrow::RecordBatch> take_rows(TakeRequest request) {
  if (request.is_empty()) return empty_output(*request.projection);

  // The plan of the read: with _rowaddr among the outputs when the request asks for it.
  auto plan = request.projection;
  if (request.with_row_address) {
    auto copy = std::make_shared<sql::ProjectionPlan>(*plan);
    bool present = false;
    for (const auto& c : copy->output_columns) present = present || c.name == kRowAddrColumn;
    if (!present) {
      copy->output_columns.push_back(
          {query::col(std::string(kRowAddrColumn)), std::string(kRowAddrColumn)});
    }
    plan = std::move(copy);
  }
  const Projection& physical = plan->physical_projection;
  const TakeColumns columns{physical.with_row_id, physical.with_row_addr,
                            physical.with_row_last_updated_at_version,
                            physical.with_row_created_at_version};

  TRY_ASSIGN(std::vector<uint64_t> addrs, request.resolve_row_addrs());
  if (addrs.empty()) {
    TRY_ASSIGN(auto empty, empty_output(*request.projection));
    if (!request.with_row_address) return empty;
    return with_column(empty,
                       arrow::Field(std::string(kRowAddrColumn), arrow::DataType::uint64(), false),
                       arrow::new_empty_array(arrow::DataType::uint64()));
  }

  bool ascending = true, contiguous = true;
  for (size_t i = 1; i < addrs.size(); ++i) {
    ascending = ascending && addrs[i - 1] < addrs[i];
    contiguous =
        contiguous && addrs[i] > addrs[i - 1] && addrs[i] - addrs[i - 1] == 1 &&
        (addrs[i] >> 32) == (addrs.front() >> 32);
  }
  const Schema schema = physical.to_schema();
  const Dataset& dataset = *request.dataset;

  arrow::RecordBatch batch;
  if (contiguous) {
    const uint64_t start = addrs.front(), last = addrs.back();
    const table::Fragment* fragment = dataset.fragment(start >> 32);
    if (!fragment) {
      return fail(TorvoError::invalid_input(fmt::format(
          "rowaddr start: {} belongs to non-existent fragment: {}", start, start >> 32)));
    }
    // The end in 64 bits, as above.
    TRY_ASSIGN(batch, read_range(dataset, *fragment, schema, columns, static_cast<uint32_t>(start),
                                 (last & 0xFFFFFFFFull) + 1));
  } else if (ascending) {
    std::vector<FragmentFetch> fetches;
    for (uint64_t addr : addrs) {
      const uint64_t id = addr >> 32;
      if (fetches.empty() || fetches.back().fragment->id != id) {
        const table::Fragment* fragment = dataset.fragment(id);
        if (!fragment) {
          return fail(TorvoError::invalid_input(
              fmt::format("rowaddr {} belongs to non-existent fragment: {}", addr, id)));
        }
        fetches.push_back({fragment, {}});
      }
      fetches.back().offsets.push_back(static_cast<uint32_t>(addr));
    }
    TRY_ASSIGN(auto batches, run_fetches(dataset, std::move(fetches), schema, columns));
    TRY_ASSIGN(batch, concat_all(batches));
  } else {
    std::vector<uint64_t> sorted = addrs;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::map<uint32_t, std::vector<uint32_t>> by_fragment;
    for (uint64_t addr : sorted) {
      by_fragment[static_cast<uint32_t>(addr >> 32)].push_back(static_cast<uint32_t>(addr));
    }
    std::vector<FragmentFetch> fetches;
    for (const auto& fragment : *dataset.manifest().fragments) {
      auto it = by_fragment.find(static_cast<uint32_t>(fragment.id));
      if (it == by_fragment.end()) continue;
      fetches.push_back({&fragment, std::move(it->second)});
      by_fragment.erase(it);
    }
    TakeColumns with_addr = columns;
    with_addr.with_row_addr = true;
    if (fetches.empty()) {
      // Every address lies in a fragment the version lacks: nothing to return.
      TRY_ASSIGN(auto empty_schema, take_output_schema(schema, with_addr));
      batch = arrow::RecordBatch::make_empty(empty_schema);
    } else {
      TRY_ASSIGN(auto batches, run_fetches(dataset, std::move(fetches), schema, with_addr));
      TRY_ASSIGN(batch, concat_all(batches));
    }
    auto addr_column = batch.column_by_name(kRowAddrColumn);
    if (!addr_column) return fail(TorvoError::internal("_rowaddr column not found"));
    const auto& values = addr_column->as<arrow::UInt64Array>();
    TRY_ASSIGN(batch, reorder_by_row_addr(batch, values.values(), addrs));
  }

  if (request.with_row_address || plan->must_add_row_offset) {
    if (static_cast<uint64_t>(batch.num_rows()) != addrs.size()) {
      return fail(TorvoError::not_supported(fmt::format(
          "Expected {} rows, got {}.  A take operation that includes row addresses must not "
          "target deleted rows.",
          addrs.size(), batch.num_rows())));
    }
    if (plan->must_add_row_offset) {
      TRY_ASSIGN(auto table, compute_frag_id_to_offset(dataset));
      TRY_ASSIGN(auto offsets, compute_row_offsets(addrs, *table));
      TRY_ASSIGN(batch, with_column(batch,
                                    arrow::Field(std::string(kRowOffsetColumn),
                                                 arrow::DataType::uint64(), false),
                                    arrow::UInt64Array::from_values(offsets)));
    }
    // A read that already carries _rowaddr keeps its own (the same values).
    if (request.with_row_address && !batch.column_by_name(kRowAddrColumn)) {
      TRY_ASSIGN(batch, with_column(batch,
                                    arrow::Field(std::string(kRowAddrColumn),
                                                 arrow::DataType::uint64(), false),
                                    arrow::UInt64Array::from_values(addrs)));
    }
  }
  return plan->project_batch(batch);
}

Result<sql::ProjectionPlan> ProjectionSpec::into_plan(std::shared_ptr<const Dataset> dataset) && {
  auto base = dataset_projection_base(dataset);
  if (auto* schema = std::get_if<std::shared_ptr<const Schema>>(&v_)) {
    const Schema& wanted = **schema;
    bool system = false;
    for (const auto& f : wanted.fields) system = system || is_system_column(f.name);
    const Schema& table = dataset->manifest().schema;
    if (system) {
      // Columns are asked for by name: each is replaced by the table's own field, whose ids are
      // the ones the read selects by (the caller's schema numbers its fields its own way), and a
      // column asked for in another type than the table's is refused, as the narrowing below
      // refuses it, rather than answered in a type the caller did not ask for. A name the table
      // lacks is left for the plan to refuse.
      Schema narrowed = wanted;
      for (auto& f : narrowed.fields) {
        const Field* stored = is_system_column(f.name) ? nullptr : table.field(f.name);
        if (stored) {
          TRY_ASSIGN(f, stored->project(f, /*error_on_mismatch=*/true));
        }
      }
      TRY_ASSIGN(auto plan, sql::ProjectionPlan::from_schema(base, narrowed));
      // A take that returns _rowid also works out the rows' offsets, and with them checks that
      // every address it was given came back: otherwise a deleted target would silently shorten
      // the answer while its row ids still look complete. The row offsets are computed from the
      // take's own address list, so the _rowaddr column need not be read for them.
      for (const auto& f : wanted.fields) {
        if (f.name == kRowIdColumn) plan.must_add_row_offset = true;
      }
      return plan;
    }
    TRY_ASSIGN(Schema narrowed, table.project_by_schema(wanted, /*ignore_missing=*/false,
                                                         /*error_on_type_mismatch=*/true));
    return sql::ProjectionPlan::from_schema(base, narrowed);
  }
  auto& pairs = std::get<std::vector<std::pair<std::string, std::string>>>(v_);
  // The star becomes a plain reference to each top-level column, never a quoted name handed to
  // the SQL parser: a column named with a double quote must come back like any other.
  sql::ProjectionBuilder builder(base);
  TRY(builder.add_columns(pairs));
  return std::move(builder).build();
}

Result<arrow::RecordBatch> take(std::shared_ptr<const Dataset> dataset,
                                std::span<const uint64_t> offsets, ProjectionSpec projection) {
  TRY_ASSIGN(auto plan, std::move(projection).into_plan(dataset));
  auto shared = std::make_shared<const sql::ProjectionPlan>(std::move(plan));
  if (offsets.empty()) return empty_output(*shared);
  TRY_ASSIGN(auto addrs, row_offsets_to_addrs(*dataset, offsets));
  return take_rows(TakeRequest::by_row_addrs(std::move(dataset), std::move(addrs), shared));
}

namespace {

class RangeTakeStream final : public query::exec::RecordBatchStream {
 public:
  using Reads = runtime::Buffered<Result<arrow::RecordBatch>>;
  RangeTakeStream(arrow::SchemaRef schema, Reads reads)
      : schema_(std::move(schema)), reads_(std::move(reads)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto joined = reads_.next();
    if (!joined) return std::nullopt;
    if (!*joined) {
      return query::fail(query::QueryError::execution("range take ended abnormally: " +
                                                      joined->error().to_string()));
    }
    Result<arrow::RecordBatch>& batch = **joined;
    if (!batch) return query::fail(sql::to_query_error(batch.error()));
    return std::optional<arrow::RecordBatch>(std::move(*batch));
  }

 private:
  arrow::SchemaRef schema_;
  Reads reads_;
};

}  // namespace

Result<query::exec::SendableRecordBatchStream> take_range_stream(
    std::shared_ptr<const Dataset> dataset, RangeSource ranges,
    std::shared_ptr<const Schema> projection, size_t read_ahead) {
  // The projection is resolved here, once: a projection naming no column fails the call that
  // asks for the stream, before any range is read, rather than every item of the stream.
  TRY_ASSIGN(auto plan, ProjectionSpec::of_schema(projection).into_plan(dataset));
  TRY_ASSIGN(auto empty, empty_output(plan));
  using Job = RangeTakeStream::Reads::Job;
  auto source = [dataset, projection, ranges = std::move(ranges)]() mutable -> std::optional<Job> {
    auto item = ranges();
    if (!item) return std::nullopt;
    return Job([dataset, projection, item = std::move(*item)]() -> Result<arrow::RecordBatch> {
      if (!item) return fail(item.error());
      const auto [start, end] = *item;
      // A range past the live rows is refused before its offsets are listed (one each, up to
      // 2^64 of them), as a take of those offsets in order would refuse them.
      if (end > start) {
        TRY_ASSIGN(const uint64_t live, dataset->count_rows());
        if (end > live) {
          return fail(TorvoError::invalid_input(fmt::format(
              "Range take {}..{} goes past the table's {} live rows", start, end, live)));
        }
      }
      std::vector<uint64_t> offsets;
      for (uint64_t o = start; o < end; ++o) offsets.push_back(o);
      return take(dataset, offsets, ProjectionSpec::of_schema(projection));
    });
  };
  // A read-ahead of 0 runs as 1: with no range allowed in flight none would ever start, and the
  // stream would wait for ever instead of ending or failing.
  RangeTakeStream::Reads reads(io::io_pool(), std::max<size_t>(read_ahead, 1), std::move(source),
                               runtime::BufferedOrder::kOrdered);
  return query::exec::SendableRecordBatchStream(
      std::make_unique<RangeTakeStream>(empty.schema(), std::move(reads)));
}

}  // namespace torvo::take
