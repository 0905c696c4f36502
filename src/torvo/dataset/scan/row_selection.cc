/*
 * Turns a filter that names rows into the exact index answer that a filtered read takes as input.
 * row_selection_of_filter walks the expression tree and splits it into values of one system column
 * and a remaining filter, or gives nullopt so that the filter is evaluated the ordinary way.
 * row_selection_addresses then maps those values to row addresses according to their kind, and
 * row_selection_index_input wraps the addresses in a one-batch plan. The remaining filter is not
 * applied here: the caller has to pass it on to the read.
 */
#include "torvo/dataset/scan/row_selection.h"

#include <algorithm>

#include "platform/query/exec/stream.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/sql/exec_nodes.h"

namespace torvo::scan {

namespace {

// Only integer literals name rows. A cast of `5.5` or `'5x'` would truncate or fail in ways the
// ordinary comparison does not, so any other literal leaves the filter to be evaluated as written.
std::optional<uint64_t> as_u64(const query::Expr& expr) {
  const auto* literal = expr.as<query::Literal>();
  if (!literal || literal->value.is_null()) return std::nullopt;
  const auto& v = literal->value;
  // A plain cast would wrap -1 to 2^64-1 and name a row the filter does not, so a negative literal
  // gives no selection.
  auto non_negative = [](int64_t x) -> std::optional<uint64_t> {
    if (x < 0) return std::nullopt;
    return static_cast<uint64_t>(x);
  };
  switch (v.data_type().id()) {
    case arrow::TypeId::kUInt64:
      return v.value<arrow::UInt64Type>();
    case arrow::TypeId::kUInt32:
      return v.value<arrow::UInt32Type>();
    case arrow::TypeId::kUInt16:
      return v.value<arrow::UInt16Type>();
    case arrow::TypeId::kUInt8:
      return v.value<arrow::UInt8Type>();
    case arrow::TypeId::kInt64:
      return non_negative(v.value<arrow::Int64Type>());
    case arrow::TypeId::kInt32:
      return non_negative(v.value<arrow::Int32Type>());
    case arrow::TypeId::kInt16:
      return non_negative(v.value<arrow::Int16Type>());
    case arrow::TypeId::kInt8:
      return non_negative(v.value<arrow::Int8Type>());
    default:
      return std::nullopt;
  }
}

std::optional<RowSelection::Kind> kind_of(const query::Expr& expr) {
  const auto* column = expr.as<query::Column>();
  if (!column) return std::nullopt;
  if (column->name == kRowIdColumn) return RowSelection::Kind::kRowIds;
  if (column->name == kRowAddrColumn) return RowSelection::Kind::kRowAddresses;
  if (column->name == kRowOffsetColumn) return RowSelection::Kind::kRowOffsets;
  return std::nullopt;
}

}  // namespace

std::optional<RowSelection> row_selection_of_filter(const query::ExprRef& filter) {
  if (!filter) return std::nullopt;
  if (const auto* b = filter->as<query::BinaryExpr>()) {
    if (b->op == query::Operator::kEq) {
      // The column must stand on the left: `5 = _rowid` gives no kind and is left to ordinary
      // evaluation.
      auto kind = kind_of(*b->left);
      auto value = as_u64(*b->right);
      if (!kind || !value) return std::nullopt;
      return RowSelection{*kind, {*value}, nullptr};
    }
    if (b->op == query::Operator::kAnd) {
      auto left = row_selection_of_filter(b->left);
      auto right = row_selection_of_filter(b->right);
      // Equal means both sides name rows or neither does. Two selections are not intersected:
      // `_rowid = 5 AND _rowid = 6` is evaluated as written.
      if (left.has_value() == right.has_value()) return std::nullopt;
      RowSelection out = left ? std::move(*left) : std::move(*right);
      // Moving out of `*left` leaves the optional engaged, so `left` still tells which side was
      // the selection. For `(_rowid = 5 AND a) AND b` the inner call left `a` in remaining, and it
      // becomes `a AND b` here.
      const query::ExprRef& other = left ? b->right : b->left;
      out.remaining = out.remaining ? query::and_(out.remaining, other) : other;
      return out;
    }
    if (b->op == query::Operator::kOr) {
      auto left = row_selection_of_filter(b->left);
      auto right = row_selection_of_filter(b->right);
      // A selection has one remaining filter for all its values, so a side that carries one cannot
      // be merged: in `(_rowid = 1 AND x > 2) OR _rowid = 3`, `x > 2` would wrongly apply to row 3
      // too.
      if (!left || !right || left->remaining || right->remaining || left->kind != right->kind) {
        return std::nullopt;
      }
      left->values.insert(left->values.end(), right->values.begin(), right->values.end());
      return left;
    }
    return std::nullopt;
  }
  if (const auto* in = filter->as<query::InList>()) {
    if (in->negated) return std::nullopt;
    auto kind = kind_of(*in->expr);
    if (!kind) return std::nullopt;
    RowSelection out{*kind, {}, nullptr};
    for (const auto& item : in->list) {
      auto value = as_u64(*item);
      // One unusable item gives up the whole list, since dropping just that item would change
      // which rows match.
      if (!value) return std::nullopt;
      out.values.push_back(*value);
    }
    return out;
  }
  return std::nullopt;
}

// The offsets are sorted and made unique (they go into an allow list, where order and repeats
// mean nothing), and every fragment's live-row start is counted with the version's one helper
// for it: a fragment's live rows come from its own record, not from reading its data.
Result<std::vector<uint64_t>> row_offsets_to_addresses(const Dataset& dataset,
                                                       const std::vector<uint64_t>& offsets) {
  const auto& manifest = dataset.manifest();
  const auto& fragments = *manifest.fragments;
  TRY_ASSIGN(const std::vector<uint64_t> starts, live_row_starts(dataset));
  std::vector<uint64_t> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<uint64_t> out;
  size_t frag = 0;
  std::optional<LiveRowOffsetMapper> mapper;
  for (uint64_t offset : sorted) {
    // The last entry of `starts` serves as the end of the live rows; with offsets ascending, all
    // later ones lie past it too.
    if (starts.empty() || offset >= starts.back()) break;
    // `frag` only moves forward, which relies on the sorted offsets. With starts {0, 3, 3, 8},
    // offset 3 steps over the empty fragment 1 to fragment 2, at local position 0.
    size_t before = frag;
    while (frag + 1 < starts.size() && starts[frag + 1] <= offset) ++frag;
    if (frag >= fragments.size()) break;
    // Deletions are fetched once per fragment that holds a requested offset, and the mapper is
    // kept until the fragment changes.
    if (!mapper || frag != before) {
      TRY_ASSIGN(auto deletions, dataset.deletion_vector(fragments[frag]));
      mapper.emplace(deletions);
    }
    TRY_ASSIGN(uint32_t physical,
               mapper->physical_offset(static_cast<uint32_t>(offset - starts[frag])));
    out.push_back(make_row_addr(static_cast<uint32_t>(fragments[frag].id), physical));
  }
  return out;
}

Result<std::vector<uint64_t>> row_selection_addresses(const Dataset& dataset,
                                                      const RowSelection& selection) {
  switch (selection.kind) {
    case RowSelection::Kind::kRowAddresses:
      return selection.values;
    case RowSelection::Kind::kRowOffsets:
      return row_offsets_to_addresses(dataset, selection.values);
    case RowSelection::Kind::kRowIds:
      break;
  }
  // Without stable row ids, a row id is itself the row address, so no lookup is needed.
  if (!dataset.manifest().uses_stable_row_ids()) return selection.values;
  TRY_ASSIGN(auto index, dataset.row_id_index());
  std::vector<uint64_t> out;
  for (uint64_t id : selection.values) {
    if (auto addr = index->get(id)) out.push_back(*addr);
  }
  return out;
}

Result<query::exec::ExecutionPlanRef> row_selection_index_input(
    const Dataset& dataset, const std::vector<uint64_t>& addresses) {
  RowAddrTreeMap rows;
  for (uint64_t addr : addresses) rows.insert(addr);
  IndexLookupResult answer;
  answer.kind = IndexLookupResult::Kind::kExact;
  answer.mask = RowAddrMask::allow_list(std::move(rows));
  // A fragment left uncovered would be read and filtered in full, although the addresses already
  // settle which of its rows are wanted.
  for (const auto& fragment : *dataset.manifest().fragments) {
    answer.fragments_covered.add(static_cast<uint32_t>(fragment.id));
  }
  TRY_ASSIGN(auto batch, serialize_index_result(answer));
  return query::exec::ExecutionPlanRef(std::make_shared<sql::OneShotExec>(
      query::exec::MemoryStream::make(index_result_schema(), {std::move(batch)})));
}

}  // namespace torvo::scan
