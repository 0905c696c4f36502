#include "torvo/dataset/scan/filtered_read.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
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
#include "torvo/core/field_path.h"
#include "torvo/core/projection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/file/reading.h"
#include "torvo/file/tasks_here.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/row_versions.h"
#include "torvo/dataset/scan/filtered_read_parts.h"

namespace torvo::scan {

namespace {

// The top-level column a filter's column path starts with ("s.a" -> "s", "`a.b`.c" -> "a.b",
// "`x``y`" -> "x`y"); a text that is no path stands for itself. A read is laid out by top-level
// column (the early and late lists, the output's columns and the kept layouts are all by name),
// so a filter's path still picks its column here; which of its fields are read is the
// projection's to say.
std::string top_level(const std::string& path) {
  auto components = parse_field_path(path);
  return components ? components->front() : path;
}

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
// Decided for each top-level column as a whole, so a struct's rows never come from two reads.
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
// and the schemas. `filter_columns` are the column paths each filter reads. A filter on `s.a`
// reads early only what of `s` its paths name (s with a alone), unless the read's output shows
// `s`: then `s` is read whole early, so that a struct's rows never come from two reads.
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

  // Shown deleted rows are rows of nulls, whatever a field says of its values.
  const bool shows_deleted = options.with_deleted_rows;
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
    out_fields.push_back(shows_deleted ? af->with_nullable(true) : *af);
    wanted_data.push_back(*i);
  }
  const auto output_schema = arrow::Schema::make(std::move(out_fields));
  const std::set<std::string> output_row_wanted = row_wanted;

  std::vector<size_t> filter_data;
  Projection filter_fields(take::dataset_projection_base(dataset.shared_from_this()));
  // The stored fields as they are: a blob column stays whole (below), never a description.
  filter_fields.blob_handling.kind = BlobReadMode::Kind::kAllBinary;
  for (const auto& columns : filter_columns) {
    for (const auto& path : columns) {
      std::string name = top_level(path);
      if (is_row_column(name)) {
        row_wanted.insert(name);
        continue;
      }
      auto i = index_of(name);
      if (!i) return fail(TorvoError::invalid_input(fmt::format("Column {} does not exist", name)));
      if (std::find(filter_data.begin(), filter_data.end(), *i) == filter_data.end()) {
        filter_data.push_back(*i);
      }
      // A path the schema does not hold to its end (a filter's own error, made when it is
      // compiled) reads its column whole, as the filter then sees it.
      if (auto widened = Projection(filter_fields).union_column(path)) {
        filter_fields = std::move(*widened);
      } else {
        TRY_ASSIGN(filter_fields, std::move(filter_fields).union_column(table.fields[*i].name));
      }
    }
  }
  // The filter columns read as part of themselves: what the filters name of each, where that is
  // not all of it. Blob columns are read whole: their form is the whole column's.
  std::map<size_t, std::pair<Field, arrow::Field>> part_read;
  for (size_t i : filter_data) {
    const Field& whole = table.fields[i];
    if (whole.is_blob() || whole.is_blob_v2() ||
        std::find(wanted_data.begin(), wanted_data.end(), i) != wanted_data.end()) {
      continue;
    }
    std::optional<Field> part = project_by_projection(whole, filter_fields);
    if (!part || *part == whole) continue;
    TRY_ASSIGN(arrow::Field part_arrow, part->to_arrow());
    part_read.emplace(i, std::pair{std::move(*part), std::move(part_arrow)});
  }

  // One setup's columns: `early` first (the filter's own), then the wanted ones in order, each
  // early or late by the policy unless the read has no filter: then every row is kept, and a
  // column read late would only read the same rows a second time.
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
      if (auto part = part_read.find(i); part != part_read.end()) {
        early_fields.fields.push_back(part->second.first);
        early_types.push_back(part->second.second.type());
        early_arrow.push_back(part->second.second);
        continue;
      }
      early_fields.fields.push_back(table.fields[i]);
      TRY_ASSIGN(const arrow::Field* af, arrow_of(i));
      early_types.push_back(af->type());
      early_arrow.push_back(shows_deleted ? af->with_nullable(true) : *af);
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

}  // namespace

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

}  // namespace torvo::scan
