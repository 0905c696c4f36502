#include "torvo/dataset/scan/plan_nodes.h"

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/base/ascii.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;

// ---- TorvoFilterExec ----

TorvoFilterExec::TorvoFilterExec(query::ExprRef expr, std::shared_ptr<const qe::FilterExec> filter)
    : ExecBase(filter->properties()), expr_(std::move(expr)), filter_(std::move(filter)) {}

Result<std::shared_ptr<const TorvoFilterExec>> TorvoFilterExec::try_new(
    query::ExprRef expr, qe::ExecutionPlanRef input) {
  sql::FilterPlanner planner(input->schema());
  TRY_ASSIGN(auto predicate, planner.create_physical_expr(expr));
  auto filter = qe::FilterExec::make(std::move(predicate), std::move(input));
  if (!filter) return fail(sql::from_query_error(filter.error()));
  return std::shared_ptr<const TorvoFilterExec>(
      new TorvoFilterExec(std::move(expr), std::move(*filter)));
}

std::string TorvoFilterExec::fmt_as(qe::DisplayFormatType format) const {
  return filter_->fmt_as(format);
}

std::vector<qe::ExecutionPlanRef> TorvoFilterExec::children() const { return {filter_->input()}; }

query::Result<qe::ExecutionPlanRef> TorvoFilterExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  TRY(qe::check_children(*this, children.size(), 1));
  auto node = try_new(expr_, std::move(children.front()));
  if (!node) return std::unexpected(sql::to_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

query::Result<qe::SendableRecordBatchStream> TorvoFilterExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  return filter_->execute(partition, context);
}

// ---- row offsets ----

Result<std::shared_ptr<const FragIdToOffset>> compute_frag_id_to_offset(const Dataset& dataset) {
  auto table = std::make_shared<FragIdToOffset>();
  uint64_t running = 0;
  auto self = dataset.shared_from_this();
  for (const auto& fragment : *dataset.manifest().fragments) {
    FragInfo info{running, nullptr};
    if (fragment.deletion_file) {
      TRY_ASSIGN(info.deletion_vector, dataset.deletion_vector(fragment));
    }
    (*table)[static_cast<uint32_t>(fragment.id)] = info;
    TRY_ASSIGN(uint64_t rows, FileFragment(self, fragment, 0).count_rows());
    running += rows;
  }
  return std::shared_ptr<const FragIdToOffset>(std::move(table));
}

Result<arrow::ArrayRef> compute_row_offsets(const arrow::UInt64Array& row_addrs,
                                            const FragIdToOffset& table) {
  std::vector<uint64_t> out(static_cast<size_t>(row_addrs.length()));
  std::optional<uint32_t> current;
  uint64_t base = 0;
  std::vector<uint32_t> deleted;  // the current fragment's deleted offsets, ascending
  size_t passed = 0;
  for (int64_t i = 0; i < row_addrs.length(); ++i) {
    const uint64_t addr = row_addrs.value(i);
    const auto fragment = static_cast<uint32_t>(addr >> 32);
    const auto offset = static_cast<uint32_t>(addr);
    if (!current || *current != fragment) {
      auto it = table.find(fragment);
      if (it == table.end()) {
        return fail(TorvoError::internal(fmt::format(
            "A row address referred to a fragment {} that wasn't in the frag_id_to_offset map",
            fragment)));
      }
      current = fragment;
      base = it->second.row_offset;
      deleted.clear();
      passed = 0;
      if (const auto& dv = it->second.deletion_vector) {
        auto iter = dv->sorted_offsets();
        while (auto d = iter.next()) deleted.push_back(*d);
      }
    }
    // Offsets of one fragment come ascending, so the count only grows within a run.
    while (passed < deleted.size() && deleted[passed] < offset) ++passed;
    out[static_cast<size_t>(i)] = base + offset - passed;
  }
  return arrow::UInt64Array::from_values(std::span<const uint64_t>(out));
}

Result<std::shared_ptr<const AddRowOffsetExec>> AddRowOffsetExec::try_new(
    qe::ExecutionPlanRef input, std::shared_ptr<const FragIdToOffset> table) {
  auto schema = input->schema();
  int pos = -1;
  for (size_t i = 0; i < schema->fields().size(); ++i) {
    if (schema->field(static_cast<int>(i)).name() == kRowAddrColumn && pos < 0) {
      pos = static_cast<int>(i);
    }
    if (schema->field(static_cast<int>(i)).name() == kRowOffsetColumn) {
      return fail(TorvoError::internal(
          fmt::format("Input plan already has a {} column", kRowOffsetColumn)));
    }
  }
  if (pos < 0) {
    return fail(
        TorvoError::internal(fmt::format("Input plan does not have a {} column", kRowAddrColumn)));
  }
  std::vector<arrow::Field> fields = schema->fields();
  fields.push_back(ROW_OFFSET_FIELD());
  auto out = arrow::Schema::make(std::move(fields), schema->metadata());
  auto props = input->properties().with_eq_properties(qe::EquivalenceProperties(out));
  return std::shared_ptr<const AddRowOffsetExec>(
      new AddRowOffsetExec(std::move(props), std::move(input), pos, std::move(table)));
}

query::Result<qe::ExecutionPlanRef> AddRowOffsetExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(
        query::QueryError::internal("AddRowOffsetExec: invalid number of children"));
  }
  auto node = try_new(std::move(children.front()), table_);
  if (!node) return std::unexpected(sql::to_query_error(node.error()));
  return qe::ExecutionPlanRef(*node);
}

query::Result<qe::SendableRecordBatchStream> AddRowOffsetExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  auto schema = this->schema();
  auto shared = std::shared_ptr<qe::RecordBatchStream>(std::move(input));
  return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      schema,
      [shared, schema, pos = row_addr_pos_,
       table = table_]() -> query::Result<std::optional<arrow::RecordBatch>> {
        TRY_ASSIGN(auto item, shared->next());
        if (!item) return std::nullopt;
        auto offsets = compute_row_offsets(item->column(pos)->as<arrow::UInt64Array>(), *table);
        if (!offsets) return std::unexpected(sql::to_query_error(offsets.error()));
        std::vector<arrow::ArrayRef> columns = item->columns();
        columns.push_back(std::move(*offsets));
        return arrow::RecordBatch::make_unchecked(schema, std::move(columns), item->num_rows());
      }));
}

// ---- index coverage ----

RoaringBitmap index_expression_coverage(const index::ScalarIndexExpr& expr,
                                        const std::vector<table::IndexMetadata>& indices) {
  using E = index::ScalarIndexExpr;
  return std::visit(
      [&](const auto& node) -> RoaringBitmap {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, E::Not>) {
          return index_expression_coverage(*node.child, indices);
        } else if constexpr (std::is_same_v<T, E::And> || std::is_same_v<T, E::Or>) {
          return index_expression_coverage(*node.left, indices) &
                 index_expression_coverage(*node.right, indices);
        } else {
          for (const auto& meta : indices) {
            if (meta.name == node.index_name && meta.fragment_bitmap) return *meta.fragment_bitmap;
          }
          return RoaringBitmap();
        }
      },
      expr.node);
}

// ---- sort keys ----

Result<query::PhysicalExprRef> column_physical_expr(const std::string& name,
                                                    const std::vector<Field>& fields,
                                                    const arrow::SchemaRef& input) {
  auto not_found = [&] {
    return fail(TorvoError::invalid_input(fmt::format("Field '{}' not found in schema", name)));
  };
  auto path = parse_field_path(name);
  if (!path || path->empty()) return not_found();
  auto match = [](const std::vector<Field>& among, const std::string& wanted) -> const Field* {
    for (const auto& f : among) {
      if (f.name == wanted) return &f;
    }
    for (const auto& f : among) {
      if (base::ascii_iequals(f.name, wanted)) return &f;
    }
    return nullptr;
  };
  std::vector<std::string> stored;
  const std::vector<Field>* level = &fields;
  for (const auto& component : *path) {
    const Field* f = match(*level, component);
    if (!f) return not_found();
    stored.push_back(f->name);
    level = &f->children;
  }
  sql::FilterPlanner planner(input);
  if (stored.size() == 1) {
    auto column = qe::col(stored.front(), *input);
    if (!column) {
      return fail(TorvoError::internal(fmt::format(
          "Failed to create column expression for '{}': {}", name, column.error().to_string())));
    }
    return *column;
  }
  auto physical = [&]() -> Result<query::PhysicalExprRef> {
    TRY_ASSIGN(auto expr, sql::field_path_to_expr(format_field_path(stored)));
    return planner.create_physical_expr(expr);
  }();
  if (!physical) {
    return fail(TorvoError::internal(
        fmt::format("Failed to create physical expression for nested field '{}': {}", name,
                    physical.error().to_string())));
  }
  return *physical;
}

Result<qe::LexOrdering> sort_exprs_from_ordering(const std::vector<OrderingEntry>& ordering,
                                                 const Dataset& dataset,
                                                 const qe::ExecutionPlan& input) {
  qe::LexOrdering keys;
  for (const auto& entry : ordering) {
    TRY_ASSIGN(auto expr, column_physical_expr(entry.column, dataset.manifest().schema.fields,
                                               input.schema()));
    keys.push_back({std::move(expr), !entry.ascending, entry.nulls_first});
  }
  return keys;
}

}  // namespace torvo::scan
