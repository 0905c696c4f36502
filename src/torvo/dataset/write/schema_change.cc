#include "torvo/dataset/write/schema_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "platform/arrow/elementwise/cast.h"
#include "torvo/arrow_ext/array_ops.h"
#include "torvo/core/field_path.h"
#include "torvo/core/schema.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/field_checks.h"
#include "torvo/dataset/write/live_rows.h"
#include "torvo/dataset/write/new_columns.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

using SchemaStep = std::function<Result<Schema>(const std::shared_ptr<const Dataset>&)>;

// Commits `schema` as one Project version on `dataset`.
Result<std::shared_ptr<Dataset>> commit_schema(std::shared_ptr<const Dataset> dataset,
                                               Schema schema) {
  TRY(schema.validate());
  auto transaction =
      table::Transaction::create(dataset->version(), table::op::Project{std::move(schema)});
  commit::CommitBuilder builder{dataset};
  builder.session = dataset->session();
  return std::move(builder).execute(std::move(transaction));
}

// The computed columns as the columns of `schema` in its order and form: a struct that adds
// sub-columns to an existing one has its children in the order the table keeps them.
class InWrittenOrder final : public query::exec::RecordBatchStream {
 public:
  InWrittenOrder(query::exec::SendableRecordBatchStream input, arrow::SchemaRef schema)
      : input_(std::move(input)), schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    auto item = input_->next();
    if (!item || !*item) return item;
    // By name: the columns come in expression order, the written ones in the table's.
    std::vector<arrow::ArrayRef> columns;
    for (const arrow::Field& field : schema_->fields()) {
      auto at = (*item)->schema()->find_index(field.name());
      if (!at) return fail(query::QueryError::internal("a computed column is missing"));
      auto column = fill_missing_children((*item)->column(*at), field.type());
      if (!column) return fail(sql::to_query_error(column.error()));
      columns.push_back(std::move(*column));
    }
    auto batch = arrow::RecordBatch::make(schema_, std::move(columns),
                                          arrow::RecordBatchOptions{true, (*item)->num_rows()});
    if (!batch) return fail(query::QueryError::arrow(std::move(batch).error()));
    return std::optional<query::exec::RecordBatch>(std::move(*batch));
  }

 private:
  query::exec::SendableRecordBatchStream input_;
  arrow::SchemaRef schema_;
};

// A change that writes data: each attempt computes the new fragments and schema on its version
// and commits them as a Merge.
struct MergeData {
  std::vector<table::Fragment> fragments;
  Schema schema;
};

// Commits the rewritten fragments and the new schema as one Merge version on `dataset`.
Result<std::shared_ptr<Dataset>> commit_merge(std::shared_ptr<Dataset> dataset, MergeData data) {
  TRY(data.schema.validate());
  auto transaction = table::Transaction::create(
      dataset->version(), table::op::Merge{std::move(data.fragments), std::move(data.schema)});
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(dataset)};
  builder.session = dataset->session();
  return std::move(builder).execute(std::move(transaction));
}

// How a schema-only change is committed: as a Project, or as a Merge that keeps the fragments of
// the attempt's version as they are, as added columns are committed (all-null ones write
// nothing). The fragments are the attempt's own, so a commit that changed them since (a delete,
// a compaction) is a conflict the attempt is run again for, never a list that loses its change.
enum class SchemaCommit { kProject, kMerge };

// A schema-only change: each attempt works out the new schema on its version and commits it.
class SchemaJob {
 public:
  using Data = Schema;
  using Output = std::shared_ptr<Dataset>;

  SchemaJob(std::shared_ptr<const Dataset> dataset, std::shared_ptr<const SchemaStep> step,
            SchemaCommit commit)
      : dataset_(std::move(dataset)), step_(std::move(step)), commit_(commit) {}
  SchemaJob with_dataset(std::shared_ptr<Dataset> dataset) const {
    return SchemaJob(std::move(dataset), step_, commit_);
  }
  Result<Schema> run_attempt() { return (*step_)(dataset_); }
  Result<std::shared_ptr<Dataset>> commit_attempt(std::shared_ptr<Dataset> dataset,
                                                  Schema schema) const {
    if (commit_ == SchemaCommit::kProject) {
      return commit_schema(std::move(dataset), std::move(schema));
    }
    std::vector<table::Fragment> fragments = *dataset->manifest().fragments;
    return commit_merge(std::move(dataset), MergeData{std::move(fragments), std::move(schema)});
  }

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const SchemaStep> step_;
  SchemaCommit commit_;
};

class AddColumnsJob {
 public:
  using Data = MergeData;
  using Output = std::shared_ptr<Dataset>;

  AddColumnsJob(std::shared_ptr<const Dataset> dataset,
                std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> columns)
      : dataset_(std::move(dataset)), columns_(std::move(columns)) {}
  AddColumnsJob with_dataset(std::shared_ptr<Dataset> dataset) const {
    return AddColumnsJob(std::move(dataset), columns_);
  }
  Result<MergeData> run_attempt();
  Result<std::shared_ptr<Dataset>> commit_attempt(std::shared_ptr<Dataset> dataset,
                                                  MergeData data) const {
    return commit_merge(std::move(dataset), std::move(data));
  }

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> columns_;
};

Result<std::shared_ptr<Dataset>> run_schema_step(std::shared_ptr<const Dataset> dataset,
                                                 SchemaStep step, const RetrySettings& settings,
                                                 SchemaCommit commit = SchemaCommit::kProject) {
  auto start = std::make_shared<Dataset>(*dataset);
  SchemaJob job(std::move(dataset), std::make_shared<const SchemaStep>(std::move(step)), commit);
  return run_with_commit_retries(job, std::move(start), settings);
}

TorvoError missing_column(const std::string& path, bool quoted) {
  return TorvoError::invalid_input(
      quoted ? fmt::format("Column \"{}\" does not exist in the dataset", path)
             : fmt::format("Column {} does not exist in the dataset", path));
}


// Removes the field the components name. Inside a struct only its children go, and on storage
// 2.2 and later also inside lists and maps; a parent that loses its last child goes with it.
Result<void> remove_path(std::vector<Field>& fields, std::span<const std::string> components,
                         const std::string& path, bool inside_lists) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const Field& f) { return f.name == components.front(); });
  if (it == fields.end()) return {};  // already removed with an earlier path
  if (components.size() == 1) {
    fields.erase(it);
    return {};
  }
  // Lists of every kind (a fixed-size list holds children only when its items are structs)
  // and maps.
  const LogicalType& type = it->logical_type;
  const bool nested =
      type.is_list() || type.is_map() || type.text().starts_with("fixed_size_list:");
  // Refused rather than dropping the whole column the path lies in: that would take the
  // fields the path does not name with it. Files before 2.2 read a list's element whole, so
  // there a list keeps every field of its element.
  if (!type.is_struct() && !(inside_lists && nested)) {
    if (inside_lists) {
      return fail(TorvoError::not_supported(
          fmt::format("Dropping {}: fields inside a {} column cannot be dropped on their own", path,
                      type.text())));
    }
    return fail(TorvoError::not_supported(fmt::format(
        "Dropping {}: only fields of struct columns can be dropped on their own below storage "
        "version 2.2",
        path)));
  }
  TRY(remove_path(it->children, components.subspan(1), path, inside_lists));
  if (it->children.empty()) fields.erase(it);
  return {};
}

// The children of `incoming` that `existing` lacks, appended to it (without ids), also below
// children the two share; such new children must be nullable.
Result<void> add_sub_columns(Field& existing, const Field& incoming, const std::string& path) {
  for (const Field& child : incoming.children) {
    const std::string child_path = path + "." + child.name;
    auto same = std::find_if(existing.children.begin(), existing.children.end(),
                             [&](const Field& e) { return e.name == child.name; });
    if (same != existing.children.end()) {
      TRY(add_sub_columns(*same, child, child_path));
      continue;
    }
    if (!child.nullable) {
      return fail(TorvoError::invalid_input("All-null columns must be nullable."));
    }
    Field fresh = child;
    fresh.reset_ids();
    existing.children.push_back(std::move(fresh));
  }
  return {};
}

void collect_ids(const Field& field, std::set<int32_t>& out) {
  out.insert(field.id);
  for (const auto& child : field.children) collect_ids(child, out);
}

std::set<int32_t> ids_in_use(const Dataset& ds) {
  std::set<int32_t> used;
  for (const auto& f : ds.manifest().schema.fields) collect_ids(f, used);
  for (const auto& fragment : *ds.manifest().fragments) {
    for (const auto& file : fragment.files) used.insert(file.fields.begin(), file.fields.end());
  }
  return used;
}

// The expressions checked against the table's fields and system columns, so that one naming a
// column the table lacks says which columns it has. The system columns stay nameable, as they
// always were in computed columns (`_rowid * 2`), so the list names them after the table's.
Result<void> check_expressions(const Dataset& dataset,
                               const std::vector<std::pair<std::string, std::string>>& columns) {
  TRY_ASSIGN(arrow::Schema table, dataset.manifest().schema.to_arrow());
  std::vector<arrow::Field> fields = table.fields();
  for (std::string_view name : {kRowIdColumn, kRowAddrColumn, kRowOffsetColumn,
                                kRowLastUpdatedAtVersionColumn, kRowCreatedAtVersionColumn}) {
    fields.emplace_back(std::string(name), arrow::DataType::uint64(), true);
  }
  sql::FilterPlanner planner(arrow::Schema::make(std::move(fields)));
  for (const auto& [name, text] : columns) {
    TRY_ASSIGN(auto expr, planner.parse_expr(text));
    TRY(planner.optimize_expr(std::move(expr)));
  }
  return {};
}

// The next batch `live` computes from the batches of `input` (a read of a fragment that shows
// its deleted rows, each batch carrying _rowid).
query::Result<std::optional<query::exec::RecordBatch>> next_on_live_rows(
    query::exec::RecordBatchStream& input, LiveRowsComputation& live) {
  while (true) {
    auto item = input.next();
    if (!item) return item;
    if (!*item) {
      if (auto done = live.finish(); !done) return fail(sql::to_query_error(done.error()));
      return item;
    }
    auto at = (*item)->schema()->find_index(kRowIdColumn);
    if (!at) return fail(query::QueryError::internal("the read of a fragment lacks _rowid"));
    auto computed = live.next(**item, static_cast<int>(*at));
    if (!computed) return fail(sql::to_query_error(computed.error()));
    if (*computed) return std::optional<query::exec::RecordBatch>(std::move(**computed));
  }
}

// The computed columns of the scanned rows (their columns and _rowid, null where deleted),
// evaluated on the live rows only: a value only a deleted row holds neither fails the change
// nor shows in its error.
class ComputeOnLiveRows final : public query::exec::RecordBatchStream {
 public:
  ComputeOnLiveRows(query::exec::SendableRecordBatchStream input,
                    std::shared_ptr<const sql::ProjectionPlan> plan, arrow::SchemaRef schema)
      : input_(std::move(input)),
        live_([plan](const arrow::RecordBatch& rows) { return plan->project_batch(rows); }),
        schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    return next_on_live_rows(*input_, live_);
  }

 private:
  query::exec::SendableRecordBatchStream input_;
  LiveRowsComputation live_;
  arrow::SchemaRef schema_;
};

Result<MergeData> AddColumnsJob::run_attempt() {
  const table::Manifest& manifest = dataset_->manifest();
  TRY(check_expressions(*dataset_, *columns_));
  TRY_ASSIGN(sql::ProjectionPlan planned_exprs, scan::expression_projection(dataset_, *columns_));
  auto plan = std::make_shared<const sql::ProjectionPlan>(std::move(planned_exprs));
  // The columns the expressions name, of every physical row of a fragment, deleted ones
  // included, so the new file lines up with the fragment's other files row for row; the
  // expressions themselves see only the live rows (ComputeOnLiveRows), as a caller's function
  // does through the fragment updater.
  scan::ScanRequest request;
  for (auto& name : scan::read_columns(*plan, manifest.schema)) {
    if (name != kRowIdColumn) request.columns.push_back(std::move(name));
  }
  if (plan->must_add_row_offset) request.columns.emplace_back(kRowOffsetColumn);
  request.with_row_id = true;
  request.include_deleted_rows = true;
  // The new fields' types, from the expressions over the columns they read.
  TRY_ASSIGN(arrow::Schema computed, plan->output_schema());
  std::vector<arrow::Field> arrow_fields = computed.fields();
  // A computed column may share its name with an existing one only to add sub-columns to a
  // struct; those are written in a new file like any new column, and readers merge them with
  // the struct's other sub-columns. Computed columns may hold nulls whatever the expression's
  // type says of them.
  TRY_ASSIGN(NewColumns planned, merge_new_columns(*dataset_, arrow_fields, /*all_nullable=*/true));
  Schema merged = std::move(planned.schema);
  const Schema& new_part = planned.write_schema;
  const arrow::SchemaRef& new_arrow_ref = planned.write_arrow;

  // Written as a table of the new columns alone, in the table's data-file version.
  ExistingDataset existing{new_part, manifest.data_format.version, manifest.base_paths};
  MergeData out;
  for (const auto& fragment : *manifest.fragments) {
    request.fragments = std::vector<table::Fragment>{fragment};
    TRY_ASSIGN(auto stream, scan::stored_scan_stream(dataset_, request));
    auto values = std::make_unique<ComputeOnLiveRows>(std::move(stream), plan,
                                                      arrow::Schema::make(computed.fields()));
    WriteParams params;
    params.session = dataset_->session();
    params.max_rows_per_file = std::numeric_limits<uint32_t>::max();
    TRY_ASSIGN(
        WrittenFragments written,
        write_fragments_internal(&existing, dataset_->store(), dataset_->base(), new_part,
                                 std::make_unique<InWrittenOrder>(std::move(values), new_arrow_ref),
                                 params, std::nullopt));
    table::Fragment updated = fragment;
    uint64_t rows = 0;
    for (auto& f : written.fragments) {
      rows += f.physical_rows.value_or(0);
      for (auto& file : f.files) updated.files.push_back(std::move(file));
    }
    if (written.fragments.size() > 1) {
      return fail(TorvoError::internal("a fragment's new columns were split over several files"));
    }
    TRY_ASSIGN(uint64_t physical, FileFragment(dataset_, fragment, 0).physical_rows());
    if (rows != physical) {
      return fail(TorvoError::internal(
          fmt::format("fragment {} has {} rows, but {} were computed for its new columns",
                      fragment.id, physical, rows)));
    }
    out.fragments.push_back(std::move(updated));
  }
  out.schema = std::move(merged);
  return out;
}

enum class CastFamily {
  kNone,
  kBoolean,
  kInteger,
  kFloat,
  kTemporal,
  kBinary,
  kText,
  kDecimal,
  kList
};

CastFamily cast_family(const arrow::DataType& type) {
  using arrow::TypeId;
  if (type.is_integer()) return CastFamily::kInteger;
  if (type.is_floating()) return CastFamily::kFloat;
  if (type.is_string()) return CastFamily::kText;
  switch (type.id()) {
    case TypeId::kBoolean:
      return CastFamily::kBoolean;
    case TypeId::kTimestamp:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration:
    case TypeId::kInterval:
      return CastFamily::kTemporal;
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
      return CastFamily::kBinary;
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return CastFamily::kDecimal;
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kFixedSizeList:
      return CastFamily::kList;
    default:
      return CastFamily::kNone;
  }
}

bool same_family(const arrow::DataType& from, const arrow::DataType& to) {
  const CastFamily family = cast_family(from);
  if (family == CastFamily::kNone || family != cast_family(to)) return false;
  if (family == CastFamily::kList) return same_family(from.value_type(), to.value_type());
  return true;
}

// The field of that id, at any depth.
Field* find_by_id(std::vector<Field>& fields, int32_t id) {
  for (auto& f : fields) {
    if (f.id == id) return &f;
    if (Field* inner = find_by_id(f.children, id)) return inner;
  }
  return nullptr;
}

// No two children of `field` (at any depth) share a name.
Result<void> check_child_names(const Schema& schema, const Field& field, const std::string& path) {
  std::set<std::string_view> seen;
  for (const auto& child : field.children) {
    const std::string child_path = path + "." + child.name;
    if (!seen.insert(child.name).second) {
      return fail(TorvoError::schema(fmt::format("Duplicate field name \"{}\" in schema:\n {}",
                                                 child_path, schema.debug_string(true))));
    }
    TRY(check_child_names(schema, child, child_path));
  }
  return {};
}

// A column whose type changes: the field as the table had it, and its replacement.
struct CastPair {
  Field old_field;
  Field new_field;
};

struct Altered {
  Schema schema;
  std::vector<CastPair> casts;
};

// The schema after the alterations, each resolved against the schema before any of them; a
// column made non-nullable is checked for nulls first.
Result<Altered> apply_alterations(const Dataset& ds,
                                  const std::vector<ColumnAlteration>& alterations) {
  const Schema& before = ds.manifest().schema;
  Altered out{before, {}};
  Schema& schema = out.schema;
  const auto used = ids_in_use(ds);
  // Counted in 64 bits: after an id of 2^31 - 1 there is no 32-bit id left, and a wrapped count
  // would give the new field an id of a column the table already has.
  int64_t next_id = used.empty() ? 0 : std::max<int64_t>(int64_t{*used.rbegin()} + 1, 0);
  auto take_id = [&](const std::string& name) -> Result<int32_t> {
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    if (next_id > kLargest) {
      return fail(TorvoError::schema(fmt::format(
          "Field {} cannot be given an id: new ids start above {}, the largest id a field can have",
          name, kLargest)));
    }
    return static_cast<int32_t>(next_id++);
  };
  for (const auto& alteration : alterations) {
    const Field* old = resolve_field_path(before.fields, alteration.path);
    if (!old) return fail(missing_column(alteration.path, true));
    // Resolved by id: an earlier alteration may have renamed the field or its parents, or
    // replaced it with a field of another type, which this one then changes further.
    int32_t current_id = old->id;
    for (const CastPair& pair : out.casts) {
      if (pair.old_field.id == old->id) current_id = pair.new_field.id;
    }
    // By id, not by path: until every rename is made two fields may share a name.
    Field* field = find_by_id(schema.fields, current_id);
    if (!field) return fail(missing_column(alteration.path, true));
    // Names are checked once every change is made, so that columns may swap their names.
    if (alteration.rename) field->name = *alteration.rename;
    if (alteration.nullable) {
      if (!*alteration.nullable && old->nullable) {
        // Counted by a filtered scan, which reads that one column; a field under a null struct
        // reads as null, so it counts as a null as well.
        // Every component quoted: a name such as `select` is no SQL identifier as it is.
        TRY(parse_field_path(alteration.path));
        TRY_ASSIGN(uint64_t nulls, scan::count_rows(std::make_shared<const Dataset>(ds),
                                                    normalize_field_path(alteration.path) +
                                                        " IS NULL"));
        if (nulls > 0) {
          return fail(TorvoError::invalid_input(
              fmt::format("Column \"{}\" contains NULL values and cannot be made non-nullable",
                          alteration.path)));
        }
      }
      field->nullable = *alteration.nullable;
    }
    if (alteration.data_type) {
      TRY_ASSIGN(arrow::DataType old_type, old->data_type());
      const arrow::DataType& new_type = *alteration.data_type;
      if (!column_cast_allowed(old_type, new_type)) {
        return fail(TorvoError::invalid_input(fmt::format("Cannot cast column \"{}\" from {} to {}",
                                                          alteration.path, old_type.to_string(),
                                                          new_type.to_string())));
      }
      // A field inside structs is written anew with its ancestors around it; readers merge those
      // with the structs' other sub-columns. Lists and packed structs keep their values in one
      // piece, so fields inside them cannot be rewritten alone.
      if (old->parent_id >= 0) {
        auto chain = field_ancestry(before.fields, old->id);
        for (size_t i = 0; chain && i + 1 < chain->size(); ++i) {
          const Field* ancestor = (*chain)[i];
          if (!ancestor->logical_type.is_struct() || ancestor->is_packed_struct()) {
            return fail(TorvoError::not_supported(fmt::format(
                "Cannot cast column \"{}\": only fields of unpacked struct columns can change "
                "their type, and {} is not one",
                alteration.path, ancestor->name)));
          }
        }
      }
      if (std::any_of(out.casts.begin(), out.casts.end(),
                      [&](const CastPair& p) { return p.old_field.id == old->id; })) {
        return fail(TorvoError::invalid_input(
            fmt::format("Column \"{}\" is cast more than once", alteration.path)));
      }
      TRY_ASSIGN(Field replacement,
                 Field::try_from_arrow(arrow::Field(field->name, new_type, field->nullable)));
      replacement.parent_id = old->parent_id;
      TRY_ASSIGN(replacement.id, take_id(replacement.name));
      std::function<Result<void>(Field&)> number = [&](Field& parent) -> Result<void> {
        for (auto& child : parent.children) {
          child.parent_id = parent.id;
          if (child.id < 0) {
            TRY_ASSIGN(child.id, take_id(child.name));
          }
          TRY(number(child));
        }
        return {};
      };
      TRY(number(replacement));
      *field = replacement;
      out.casts.push_back(CastPair{*old, std::move(replacement)});
    }
  }
  // Repeated top-level names are the schema validation's to report; it does not look below them.
  for (const auto& f : schema.fields) TRY(check_child_names(schema, f, f.name));
  return out;
}

// The columns of the write schema from the scanned top-level columns they lie in (and the
// trailing _rowid): each cast field cast strictly to its new type, each struct around one rebuilt
// with its validity and only the children the write schema keeps.
class CastColumns final : public query::exec::RecordBatchStream {
 public:
  CastColumns(query::exec::SendableRecordBatchStream input, Schema write_schema,
              std::shared_ptr<const Schema> before, std::map<int32_t, Field> old_of_new,
              arrow::SchemaRef schema)
      : input_(std::move(input)),
        write_schema_(std::move(write_schema)),
        before_(std::move(before)),
        old_of_new_(std::move(old_of_new)),
        schema_(std::move(schema)),
        live_([this](const arrow::RecordBatch& rows) { return cast(rows); }) {}
  CastColumns(const CastColumns&) = delete;  // live_ calls back into this object
  CastColumns& operator=(const CastColumns&) = delete;
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    // Only live rows are cast: a value only a deleted row holds neither fails the change nor
    // shows in its error.
    return next_on_live_rows(*input_, live_);
  }

 private:
  Result<arrow::RecordBatch> cast(const arrow::RecordBatch& rows) const {
    std::vector<arrow::ArrayRef> columns;
    for (size_t i = 0; i < write_schema_.fields.size(); ++i) {
      TRY_ASSIGN(auto column, rebuild(write_schema_.fields[i], rows.column(static_cast<int>(i))));
      columns.push_back(std::move(column));
    }
    TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema_, std::move(columns)));
    return batch;
  }

  // The name the field had before the change, under which the scan returns it.
  Result<std::string> old_name(const Field& field) const {
    if (auto it = old_of_new_.find(field.id); it != old_of_new_.end()) return it->second.name;
    for (FieldPreorder it(before_->fields); const Field* f = it.next();) {
      if (f->id == field.id) return f->name;
    }
    return fail(TorvoError::internal(fmt::format("field {} is not in the table", field.id)));
  }

  Result<arrow::ArrayRef> rebuild(const Field& field, const arrow::ArrayRef& column) const {
    TRY_ASSIGN(arrow::Field target, field.to_arrow());
    if (old_of_new_.contains(field.id)) {
      TRY_ASSIGN(auto cast, arrow_ext::cast_array(column, target.type(),
                                                  arrow::compute::CastOptions::strict()));
      return cast;
    }
    if (column->type_id() != arrow::TypeId::kStruct) {
      return fail(TorvoError::internal(fmt::format("expected the struct column {}, got {}",
                                                   field.name, column->type().to_string())));
    }
    const auto& st = column->as<arrow::StructArray>();
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> children;
    for (const Field& child : field.children) {
      TRY_ASSIGN(std::string name, old_name(child));
      arrow::ArrayRef part = st.field_by_name(name);
      if (!part) {
        return fail(TorvoError::internal(
            fmt::format("the scanned struct {} lacks its field {}", field.name, name)));
      }
      TRY_ASSIGN(part, rebuild(child, part));
      TRY_ASSIGN(arrow::Field f, child.to_arrow());
      fields.push_back(std::move(f));
      children.push_back(std::move(part));
    }
    TRY_ASSIGN(auto out, arrow::StructArray::make(std::move(fields), std::move(children),
                                                  column->length(), column->nulls()));
    return arrow::ArrayRef(std::move(out));
  }

  query::exec::SendableRecordBatchStream input_;
  Schema write_schema_;
  std::shared_ptr<const Schema> before_;
  std::map<int32_t, Field> old_of_new_;  // by new field id: the field it replaces
  arrow::SchemaRef schema_;
  LiveRowsComputation live_;
};

class AlterTypesJob {
 public:
  using Data = MergeData;
  using Output = std::shared_ptr<Dataset>;

  AlterTypesJob(std::shared_ptr<const Dataset> dataset,
                std::shared_ptr<const std::vector<ColumnAlteration>> alterations)
      : dataset_(std::move(dataset)), alterations_(std::move(alterations)) {}
  AlterTypesJob with_dataset(std::shared_ptr<Dataset> dataset) const {
    return AlterTypesJob(std::move(dataset), alterations_);
  }
  Result<MergeData> run_attempt();
  Result<std::shared_ptr<Dataset>> commit_attempt(std::shared_ptr<Dataset> dataset,
                                                  MergeData data) const {
    return commit_merge(std::move(dataset), std::move(data));
  }

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const std::vector<ColumnAlteration>> alterations_;
};

Result<MergeData> AlterTypesJob::run_attempt() {
  const table::Manifest& manifest = dataset_->manifest();
  TRY_ASSIGN(Altered altered, apply_alterations(*dataset_, *alterations_));
  // The new fields with the structs they lie in, those structs holding nothing else.
  std::vector<int32_t> new_ids;
  std::map<int32_t, Field> old_of_new;
  for (const CastPair& pair : altered.casts) {
    new_ids.push_back(pair.new_field.id);
    old_of_new.emplace(pair.new_field.id, pair.old_field);
  }
  Schema write_schema = altered.schema.project_by_ids(new_ids, /*include_all_children=*/true);
  write_schema.metadata.clear();
  std::vector<arrow::Field> cast_fields;
  scan::ScanRequest request;
  request.expressions.emplace();
  const Schema& before = manifest.schema;
  for (const Field& top : write_schema.fields) {
    TRY_ASSIGN(arrow::Field f, top.to_arrow());
    cast_fields.push_back(std::move(f));
    // Scanned under its name before the change, which may rename it.
    const int32_t old_id = old_of_new.contains(top.id) ? old_of_new.at(top.id).id : top.id;
    auto old_top = std::find_if(before.fields.begin(), before.fields.end(),
                                [&](const Field& f) { return f.id == old_id; });
    if (old_top == before.fields.end()) {
      return fail(TorvoError::internal(fmt::format("column {} is not in the table", top.name)));
    }
    request.expressions->emplace_back(top.name,
                                      format_field_path(std::vector<std::string>{old_top->name}));
  }
  // Every physical row, deleted ones included, so the new file lines up with the fragment's
  // other files row for row; only the live ones are cast (CastColumns).
  request.expressions->emplace_back(std::string(kRowIdColumn), std::string(kRowIdColumn));
  request.include_deleted_rows = true;

  // A file keeps its place while it holds some column of the new schema; the structs around a
  // cast field do not count, as their new file holds them too.
  std::set<int32_t> kept;
  for (FieldPreorder it(altered.schema.fields); const Field* f = it.next();) {
    const bool around = f->logical_type.is_struct() && !f->children.empty() &&
                        !f->is_packed_struct() && !f->is_blob() && !f->is_blob_v2();
    if (!around) kept.insert(f->id);
  }
  auto before_shared = std::make_shared<const Schema>(before);
  auto cast_schema = arrow::Schema::make(std::move(cast_fields));
  ExistingDataset existing{write_schema, manifest.data_format.version, manifest.base_paths};
  MergeData out;
  for (const auto& fragment : *manifest.fragments) {
    request.fragments = std::vector<table::Fragment>{fragment};
    TRY_ASSIGN(auto stream, scan::stored_scan_stream(dataset_, request));
    WriteParams params;
    params.session = dataset_->session();
    params.max_rows_per_file = std::numeric_limits<uint32_t>::max();
    TRY_ASSIGN(WrittenFragments written,
               write_fragments_internal(
                   &existing, dataset_->store(), dataset_->base(), write_schema,
                   std::make_unique<CastColumns>(std::move(stream), write_schema, before_shared,
                                                 old_of_new, cast_schema),
                   params, std::nullopt));
    if (written.fragments.size() > 1) {
      return fail(TorvoError::internal("a fragment's cast columns were split over several files"));
    }
    table::Fragment updated = fragment;
    uint64_t rows = 0;
    for (auto& f : written.fragments) {
      rows += f.physical_rows.value_or(0);
      for (auto& file : f.files) updated.files.push_back(std::move(file));
    }
    TRY_ASSIGN(uint64_t physical, FileFragment(dataset_, fragment, 0).physical_rows());
    if (rows != physical) {
      return fail(TorvoError::internal(
          fmt::format("fragment {} has {} rows, but {} were cast", fragment.id, physical, rows)));
    }
    // Files that held nothing but the old columns leave the fragment.
    std::erase_if(updated.files, [&](const table::DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(),
                          [&](int32_t id) { return kept.contains(id); });
    });
    out.fragments.push_back(std::move(updated));
  }
  out.schema = std::move(altered.schema);
  return out;
}

// Columns whose every expression casts NULL to a type: nullable columns of those types that
// read as null everywhere, which need no data file. Tables of the legacy format get none.
Result<std::optional<std::vector<arrow::Field>>> null_casts(
    const Dataset& dataset, const std::vector<std::pair<std::string, std::string>>& columns) {
  using Out = std::optional<std::vector<arrow::Field>>;
  TRY_ASSIGN(auto version, encoding::parse_file_version(dataset.manifest().data_format.version));
  if (version == encoding::TorvoFileVersion::kLegacy) return Out();
  TRY_ASSIGN(arrow::Schema schema, dataset.manifest().schema.to_arrow());
  sql::FilterPlanner planner(std::make_shared<const arrow::Schema>(std::move(schema)));
  std::vector<arrow::Field> fields;
  for (const auto& [name, text] : columns) {
    TRY_ASSIGN(auto expr, planner.parse_expr(text));
    // A plain cast only: TRY_CAST and SAFE_CAST of NULL are computed as any other expression.
    const auto* cast = expr->as<query::Cast>();
    if (cast && cast->try_cast) return Out();
    const auto* literal = cast ? cast->expr->as<query::Literal>() : nullptr;
    if (!literal || !literal->value.is_null()) return Out();
    fields.emplace_back(name, cast->type, true);
  }
  return Out(std::move(fields));
}

}  // namespace

bool column_cast_allowed(const arrow::DataType& from, const arrow::DataType& to) {
  return arrow::compute::can_cast(from, to) && same_family(from, to);
}

Result<std::shared_ptr<Dataset>> add_columns(
    std::shared_ptr<const Dataset> dataset,
    const std::vector<std::pair<std::string, std::string>>& columns,
    const RetrySettings& settings) {
  TRY_ASSIGN(auto nulls, null_casts(*dataset, columns));
  if (nulls) return add_null_columns(std::move(dataset), *nulls, settings);
  // Reached only on legacy storage, which gets no all-null columns: there an empty list would
  // give every fragment a data file without columns and add nothing, so it is refused.
  if (columns.empty()) return fail(TorvoError::invalid_input("No columns to add"));
  auto start = std::make_shared<Dataset>(*dataset);
  AddColumnsJob job(
      std::move(dataset),
      std::make_shared<const std::vector<std::pair<std::string, std::string>>>(columns));
  return run_with_commit_retries(job, std::move(start), settings);
}

Result<std::shared_ptr<Dataset>> drop_columns(std::shared_ptr<const Dataset> dataset,
                                              const std::vector<std::string>& paths) {
  Schema schema = dataset->manifest().schema;
  for (const auto& path : paths) {
    if (!resolve_field_path(schema.fields, path)) return fail(missing_column(path, false));
  }
  TRY_ASSIGN(auto version, encoding::parse_file_version(dataset->manifest().data_format.version));
  const bool inside_lists = version >= encoding::TorvoFileVersion::kV2_2;
  for (const auto& path : paths) {
    TRY_ASSIGN(auto components, parse_field_path(path));
    TRY(remove_path(schema.fields, components, path, inside_lists));
  }
  if (schema.fields.empty()) {
    return fail(TorvoError::invalid_input("Cannot drop all columns from a dataset"));
  }
  // Rows are counted through the data files, so some remaining column must have one.
  const auto& fragments = *dataset->manifest().fragments;
  if (!fragments.empty()) {
    std::set<int32_t> kept;
    for (const auto& f : schema.fields) collect_ids(f, kept);
    bool stored = false;
    for (const auto& fragment : fragments) {
      for (const auto& file : fragment.files) {
        stored = stored || std::any_of(file.fields.begin(), file.fields.end(),
                                       [&](int32_t id) { return kept.contains(id); });
      }
    }
    if (!stored) {
      return fail(TorvoError::invalid_input(
          "Cannot drop every column that holds data: the remaining columns are stored in no "
          "data file"));
    }
  }
  // One commit, on the version the paths were resolved against. A concurrent change of the
  // schema fails it with the commit's conflict rather than running the drop again on the
  // newer schema: there a path may name another field than the caller saw (a column dropped
  // and added again under its name), and the caller is the one to say whether that is meant.
  return commit_schema(std::move(dataset), std::move(schema));
}

Result<std::shared_ptr<Dataset>> alter_columns(std::shared_ptr<const Dataset> dataset,
                                               const std::vector<ColumnAlteration>& alterations,
                                               const RetrySettings& settings) {
  auto shared = std::make_shared<const std::vector<ColumnAlteration>>(alterations);
  const bool casts = std::any_of(alterations.begin(), alterations.end(),
                                 [](const ColumnAlteration& a) { return a.data_type.has_value(); });
  if (casts) {
    auto start = std::make_shared<Dataset>(*dataset);
    AlterTypesJob job(std::move(dataset), std::move(shared));
    return run_with_commit_retries(job, std::move(start), settings);
  }
  SchemaStep step = [shared](const std::shared_ptr<const Dataset>& ds) -> Result<Schema> {
    TRY_ASSIGN(auto altered, apply_alterations(*ds, *shared));
    return std::move(altered.schema);
  };
  return run_schema_step(std::move(dataset), std::move(step), settings);
}

Result<std::shared_ptr<Dataset>> add_null_columns(std::shared_ptr<const Dataset> dataset,
                                                  const std::vector<arrow::Field>& fields,
                                                  const RetrySettings& settings) {
  // Checked in this order, which decides what a call that breaks several rules is told: a
  // name the table already has, a field the engine cannot hold, a field that is not nullable,
  // and last the legacy storage that takes no all-null column at all.
  TRY_ASSIGN(auto storage, encoding::parse_file_version(dataset->manifest().data_format.version));
  for (const Field& existing : dataset->manifest().schema.fields) {
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const arrow::Field& f) { return f.name() == existing.name; });
    if (same == fields.end()) continue;
    TRY_ASSIGN(arrow::Field current, existing.to_arrow());
    TRY(check_field_conflict(*same, current, storage));
  }
  for (const auto& f : fields) TRY(Field::try_from_arrow(f));
  std::function<bool(const arrow::Field&)> nullable = [&](const arrow::Field& f) {
    if (!f.nullable()) return false;
    const auto& children = f.type().fields();
    return std::all_of(children.begin(), children.end(), nullable);
  };
  if (!std::all_of(fields.begin(), fields.end(), nullable)) {
    return fail(TorvoError::invalid_input("All-null columns must be nullable."));
  }
  if (storage == encoding::TorvoFileVersion::kLegacy) {
    return fail(
        TorvoError::not_supported("Cannot add all-null columns to legacy dataset version."));
  }
  SchemaStep step = [fields](const std::shared_ptr<const Dataset>& ds) -> Result<Schema> {
    Schema schema = ds->manifest().schema;
    TRY_ASSIGN(auto version, encoding::parse_file_version(ds->manifest().data_format.version));
    std::vector<Field> added;
    for (const auto& f : fields) {
      auto existing = std::find_if(schema.fields.begin(), schema.fields.end(),
                                   [&](const Field& e) { return e.name == f.name(); });
      TRY_ASSIGN(Field field, Field::try_from_arrow(f));
      if (existing != schema.fields.end()) {
        // A field of an existing struct column's name brings only new sub-columns, which the
        // fragments' files lack and so read as nulls.
        TRY_ASSIGN(arrow::Field current, existing->to_arrow());
        TRY(check_field_conflict(f, current, version));
        TRY(add_sub_columns(*existing, field, existing->name));
        continue;
      }
      added.push_back(std::move(field));
    }
    for (auto& f : added) {
      f.reset_ids();
      schema.fields.push_back(std::move(f));
    }
    // Above every id in use, those that data files still hold for dropped columns included, so
    // no old file is read as the new column.
    const auto used = ids_in_use(*ds);
    TRY(Schema::assign_field_ids(schema.fields, used.empty() ? 0 : *used.rbegin()));
    return schema;
  };
  return run_schema_step(std::move(dataset), std::move(step), settings, SchemaCommit::kMerge);
}

}  // namespace torvo
