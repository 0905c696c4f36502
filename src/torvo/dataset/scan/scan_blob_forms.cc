#include "torvo/dataset/scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

// The form a blob mode asks of the whole top-level field `field`.
std::optional<Field> asked_form(const Field& field, const BlobReadMode& mode) {
  Projection asked(nullptr);
  asked.blob_handling = mode;
  asked.field_ids = {field.id};
  collect_descendant_ids(asked.field_ids, field);
  return project_by_projection(field, asked);
}

// The legacy blob fields of `stored` (itself or below) that the form asks as descriptions.
void described_legacy_blobs(const Field& stored, const Field& asked, std::set<int32_t>& out) {
  if (stored.is_blob() && !stored.is_blob_v2()) {
    if (asked.logical_type.is_struct()) out.insert(stored.id);
    return;
  }
  if (stored.children.size() != asked.children.size()) return;
  for (size_t i = 0; i < stored.children.size(); ++i) {
    described_legacy_blobs(stored.children[i], asked.children[i], out);
  }
}

// The legacy blob fields of `field` (itself or below).
void legacy_blobs(const Field& field, std::set<int32_t>& out) {
  if (field.is_blob() && !field.is_blob_v2()) {
    out.insert(field.id);
    return;
  }
  for (const Field& child : field.children) legacy_blobs(child, out);
}

// A column of the output of a scan under a blob mode, made from the scan's read in the default
// mode: a column of the read as it is (`values` unset), the values behind the blob v2
// descriptions of one, or (`input` -1) the descriptions of legacy blob fields, read for the
// rows by their addresses.
struct BlobFormColumn {
  int input = -1;
  int32_t field_id = -1;  // of a blob v2 column given as its values
  // A column with legacy blob fields described: the table's field and those fields' ids.
  std::optional<Field> stored;
  std::set<int32_t> described;
  arrow::Field form{"", arrow::DataType::null(), true};  // the output field
};

// The output columns of a scan under a blob mode from its read in the default mode, found by
// the row addresses the read carries (`address`, dropped from the output when `drop_address`).
class BlobFormsExec final : public qe::ExecBase {
 public:
  BlobFormsExec(qe::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                std::vector<BlobFormColumn> columns, int address, arrow::SchemaRef output)
      : ExecBase(qe::PlanProperties(
            qe::EquivalenceProperties(output), input->properties().output_partitioning(),
            input->properties().emission_type(), input->properties().boundedness())),
        input_(std::move(input)),
        dataset_(std::move(dataset)),
        columns_(std::move(columns)),
        address_(address) {}

  std::string fmt_as(qe::DisplayFormatType) const override {
    std::vector<std::string> names;
    for (const auto& column : columns_) {
      if (column.field_id >= 0) names.push_back(column.form.name() + " (values)");
      if (column.stored) names.push_back(column.form.name() + " (descriptions)");
    }
    return fmt::format("BlobForms: columns=[{}]", fmt::join(names, ", "));
  }
  std::string_view name() const override { return "BlobFormsExec"; }
  std::vector<qe::ExecutionPlanRef> children() const override { return {input_}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  qe::CardinalityEffect cardinality_effect() const override {
    return qe::CardinalityEffect::kEqual;
  }
  query::Result<qe::Statistics> partition_statistics(std::optional<int>) const override {
    return qe::Statistics::new_unknown(*schema());
  }
  query::Result<qe::ExecutionPlanRef> with_new_children(
      std::vector<qe::ExecutionPlanRef> children) const override {
    TRY(qe::check_children(*this, children.size(), 1));
    return std::make_shared<const BlobFormsExec>(children[0], dataset_, columns_, address_,
                                                 schema());
  }
  query::Result<qe::SendableRecordBatchStream> execute(
      int partition, const qe::TaskContextRef& context) const override {
    TRY_ASSIGN(auto input, input_->execute(partition, context));
    // The readers of one stream: they keep the files of the fragment last met open.
    auto readers = std::make_shared<Readers>();
    readers->values = std::make_unique<BlobV2Values>(dataset_);
    for (const auto& column : columns_) {
      readers->descriptions.push_back(
          column.stored
              ? std::make_unique<LegacyBlobDescriptions>(dataset_, *column.stored, column.described)
              : nullptr);
    }
    auto in = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
    auto output = schema();
    return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
        output,
        [in, readers, output, columns = columns_,
         address = address_]() -> query::Result<std::optional<qe::RecordBatch>> {
          auto item = in->next();
          if (!item || !item->has_value()) return item;
          auto made = with_forms(**item, *readers, columns, address, output);
          if (!made) return fail(sql::to_query_error(made.error()));
          return std::optional<qe::RecordBatch>(std::move(*made));
        }));
  }

 private:
  struct Readers {
    std::unique_ptr<BlobV2Values> values;
    std::vector<std::unique_ptr<LegacyBlobDescriptions>> descriptions;  // by output column
  };

  static Result<qe::RecordBatch> with_forms(const qe::RecordBatch& batch, Readers& readers,
                                            const std::vector<BlobFormColumn>& columns, int address,
                                            const arrow::SchemaRef& output) {
    const auto* addresses = batch.column(address)->try_as<arrow::UInt64Array>();
    if (addresses == nullptr) return fail(TorvoError::internal("row addresses are not UInt64"));
    std::vector<arrow::ArrayRef> out;
    out.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      const BlobFormColumn& column = columns[i];
      if (column.stored) {
        TRY_ASSIGN(auto described, readers.descriptions[i]->read(*addresses, column.form.type()));
        out.push_back(std::move(described));
        continue;
      }
      const arrow::ArrayRef& read = batch.column(column.input);
      if (column.field_id < 0) {
        out.push_back(read);
        continue;
      }
      TRY_ASSIGN(auto values, readers.values->read(column.field_id, *read, *addresses));
      // The values come as every member a write takes; the table's field keeps its own.
      const auto& whole = values->as<arrow::StructArray>();
      std::vector<arrow::ArrayRef> members;
      for (const auto& member : column.form.type().fields()) {
        auto got = whole.field_by_name(member.name());
        if (got == nullptr || !(got->type() == member.type())) {
          return fail(TorvoError::internal(
              fmt::format("blob column {} has a member {} its values do not give",
                          column.form.name(), member.name())));
        }
        members.push_back(std::move(got));
      }
      TRY_ASSIGN(auto shaped,
                 arrow::StructArray::make(column.form.type().fields(), std::move(members),
                                          values->length(), values->nulls()));
      out.push_back(std::move(shaped));
    }
    TRY_ASSIGN(auto made, arrow::RecordBatch::make(output, std::move(out)));
    return made;
  }

  qe::ExecutionPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  std::vector<BlobFormColumn> columns_;
  int address_;
};

// What a blob mode changes in a scan's output: the blob v2 columns it asks as their values and
// the columns whose legacy blob fields it asks as descriptions (by output name), or the reason
// it is refused.
struct BlobForms {
  std::map<std::string, BlobFormColumn> changed;
  std::optional<TorvoError> refusal;
  bool address_named = false;  // the request's output holds _rowaddr of its own
};

BlobForms blob_forms(std::shared_ptr<const Dataset> dataset, const ScanRequest& request) {
  BlobForms out;
  const Schema& schema = dataset->manifest().schema;
  auto top = [&](std::string_view name) -> const Field* {
    for (const auto& f : schema.fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  auto refuse = [&](const Field& field, std::string_view why) {
    if (!out.refusal) {
      out.refusal = TorvoError::not_supported(
          fmt::format("Blob read mode {} is not supported for column {}: {}",
                      request.blob_handling.debug_string(), field.name, why));
    }
  };
  // The column's output form where the mode changes it from the read's. A scan in the default
  // mode gives legacy blob fields as their bytes, not their descriptions as that mode asks:
  // every rewrite of a table (compaction, update, merge) reads them so and writes them back.
  // A search's take gives them as descriptions.
  const bool search = request.nearest || request.full_text_query;
  auto changed = [&](const Field& field) -> std::optional<BlobFormColumn> {
    auto asked = asked_form(field, request.blob_handling);
    if (!asked) return std::nullopt;
    BlobFormColumn column;
    described_legacy_blobs(field, *asked, column.described);
    std::set<int32_t> legacy;
    legacy_blobs(field, legacy);
    if (search ? column.described != legacy : !column.described.empty()) {
      column.stored = field;
    } else if (field.is_blob_v2()) {
      auto type = asked->data_type();
      if (type && *type == BLOB_V2_DESCRIPTION_TYPE()) return std::nullopt;
      column.field_id = field.id;
    } else {
      return std::nullopt;
    }
    auto form = asked->to_arrow();
    if (!form) {
      if (!out.refusal) out.refusal = form.error();
      return std::nullopt;
    }
    column.form = std::move(*form);
    return column;
  };
  auto add = [&](const std::string& name, const Field& field) {
    if (auto column = changed(field)) {
      column->form = column->form.with_name(name);
      out.changed.emplace(name, std::move(*column));
    }
  };
  if (request.aggregate) return out;
  if (request.expressions) {
    auto planned = expression_projection(dataset, *request.expressions);
    if (!planned) return out;  // the scan's planning reports it
    for (const auto& column : planned->output_columns) {
      if (column.name == kRowAddrColumn) out.address_named = true;
      const auto* plain = std::get_if<query::Column>(&column.expr->node);
      const Field* field = plain != nullptr && !plain->relation ? top(plain->name) : nullptr;
      if (field != nullptr) {
        if (auto changes = changed(*field); changes && changes->stored) {
          refuse(*field, "legacy blob fields change form in columns asked by name only");
        } else {
          add(column.name, *field);
        }
        continue;
      }
      // Computed from a blob column: over what the read gives.
      for (const auto& path : sql::columns_in_expr(column.expr)) {
        auto parts = parse_field_path(path);
        const Field* read = top(parts && !parts->empty() ? parts->front() : path);
        if (read != nullptr && changed(*read)) {
          refuse(*read, "an expression reads it, and only a column taken whole changes form");
        }
      }
    }
    return out;
  }
  if (request.columns.empty()) {
    for (const auto& f : schema.fields) add(f.name, f);
    return out;
  }
  for (const auto& name : request.columns) {
    if (name == kRowAddrColumn) out.address_named = true;
    if (const Field* field = top(name)) {
      add(name, *field);
      continue;
    }
    auto parts = parse_field_path(name);
    if (!parts || parts->empty()) continue;
    if (const Field* field = top(parts->front()); field != nullptr && changed(*field)) {
      refuse(*field, "a member of it is asked, and only a column taken whole changes form");
    }
  }
  return out;
}

}  // namespace

// A scan under a blob mode other than the default: planned as a scan in the default mode (with
// the row addresses), whose output a node above gives each column in the form the mode asks.
// Columns of legacy blob fields asked as descriptions are left out of that read (their bytes
// are not read) and read as descriptions for its rows.
Result<qe::ExecutionPlanRef> plan_blob_forms(std::shared_ptr<const Dataset> dataset,
                                             const ScanRequest& request) {
  BlobForms forms = blob_forms(dataset, request);
  ScanRequest inner = request;
  inner.blob_handling = BlobReadMode();
  const bool add_address =
      !forms.changed.empty() && !request.with_row_address && !forms.address_named;
  if (add_address) inner.with_row_address = true;
  // Where each column read as descriptions goes in the output: its place among the columns.
  std::vector<std::pair<size_t, BlobFormColumn>> described;
  if (!request.expressions && !request.aggregate) {
    std::vector<std::string> names = request.columns;
    if (names.empty()) {
      for (const auto& f : dataset->manifest().schema.fields) names.push_back(f.name);
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i < names.size(); ++i) {
      auto column = forms.changed.find(names[i]);
      if (column != forms.changed.end() && column->second.stored) {
        described.emplace_back(i, std::move(column->second));
        forms.changed.erase(column);
      } else {
        kept.push_back(names[i]);
      }
    }
    // A read of no column would read every one: it reads the row addresses alone.
    if (kept.empty() && !described.empty()) kept.emplace_back(kRowAddrColumn);
    if (!described.empty()) inner.columns = std::move(kept);
  }
  TRY_ASSIGN(auto plan, plan_scan(dataset, inner));
  if (forms.refusal) return fail(std::move(*forms.refusal));
  if (forms.changed.empty() && described.empty()) return plan;
  const arrow::Schema& read = *plan->schema();
  auto address = read.index_of(kRowAddrColumn);
  if (!address) return fail(TorvoError::internal("a scan of blob columns lacks _rowaddr"));
  const int at_address = static_cast<int>(*address);
  std::vector<BlobFormColumn> columns;
  for (int i = 0; i < static_cast<int>(read.fields().size()); ++i) {
    if (add_address && i == at_address) continue;
    BlobFormColumn column;
    if (auto changed = forms.changed.find(read.field(i).name()); changed != forms.changed.end()) {
      column = changed->second;
    } else {
      column.form = read.field(i);
    }
    column.input = i;
    columns.push_back(std::move(column));
  }
  for (auto& [at, column] : described) {
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(std::min(at, columns.size())),
                   std::move(column));
  }
  std::vector<arrow::Field> fields;
  for (const auto& column : columns) fields.push_back(column.form);
  auto output = arrow::Schema::make(std::move(fields), read.metadata());
  return qe::ExecutionPlanRef(std::make_shared<const BlobFormsExec>(
      std::move(plan), std::move(dataset), std::move(columns), at_address, std::move(output)));
}

}  // namespace torvo::scan
