// The pieces of a scan's planning its files share (scanner.cc plans; the filters, the output
// columns, the aggregate, the kept scans and the blob forms have files of their own): the
// filter schemas and filters planned against a version, the scans kept by the shape of their
// request, and the steps of plan_scan that other files make.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/expression.h"
#include "torvo/sql/planner.h"

namespace torvo::scan {

// Limits and offsets are signed 64-bit counts; anything past that range reads as negative.
inline constexpr auto kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The read filters the rows of an index answer that is not exact: an AND whose first side
// selects only a few rows leaves its other side unsearched.
inline constexpr uint64_t kFewRows = 1024;

// An index search planned for a filter template, with the slot each of its values came from:
// a later filter of the template searches the same indexes with its own values in their places.
// Made only of range and equality searches over a filter whose literals stand bare (no cast or
// call around them): the split then takes each literal's value as it is, since it has the
// column's type already, so another value of that type makes the same search with that value.
// Any other search is split afresh.
class IndexSearchTemplate {
 public:
  // Nullopt when `filter` (what `planned` was split from) holds more than columns, literals and
  // operators, or when a value of `planned` is not exactly one of `values` (the template's slot
  // values, in slot order).
  static std::optional<IndexSearchTemplate> make(const query::ExprRef& filter,
                                                 const index::ScalarIndexExprRef& planned,
                                                 const std::vector<query::ScalarValue>& values) {
    bool bare = true;
    query::visit(filter, [&](const query::ExprRef& e) {
      bare = e->as<query::Column>() || e->as<query::Literal>() || e->as<query::Alias>() ||
             e->as<query::BinaryExpr>() || e->as<query::Unary>() || e->as<query::Between>() ||
             e->as<query::InList>() || e->as<query::Like>();
      return bare;
    });
    if (!bare) return std::nullopt;
    IndexSearchTemplate out;
    out.planned_ = planned;
    bool ok = true;
    const bool walked = walk(*planned, [&](const query::ScalarValue& value) {
      std::optional<size_t> match;
      for (size_t i = 0; i < values.size(); ++i) {
        if (!(values[i] == value)) continue;
        if (match) ok = false;
        match = i;
      }
      if (!match) ok = false;
      if (ok) out.slots_.push_back(*match);
      return ok;
    });
    if (!walked || !ok) return std::nullopt;
    return out;
  }

  // The search with `values` (the slot values of another filter of the template) in its
  // places; nullopt when one is not of the type its place took.
  std::optional<index::ScalarIndexExprRef> bind(
      const std::vector<query::ScalarValue>& values) const {
    size_t next = 0;
    bool ok = true;
    auto take = [&](const query::ScalarValue& planned) -> const query::ScalarValue& {
      const size_t slot = next < slots_.size() ? slots_[next] : values.size();
      ++next;
      if (slot >= values.size() || values[slot].is_null() ||
          values[slot].data_type() != planned.data_type()) {
        ok = false;
        return planned;
      }
      return values[slot];
    };
    auto bound = rebuild(planned_, take);
    if (!ok || next != slots_.size()) return std::nullopt;
    return bound;
  }

 private:
  // Calls `visit` on each value of the searches in tree order; false when a search is of
  // another kind or `visit` refuses.
  template <class Visit>
  static bool walk(const index::ScalarIndexExpr& e, Visit&& visit) {
    if (const auto* n = std::get_if<index::ScalarIndexExpr::Not>(&e.node)) {
      return walk(*n->child, visit);
    }
    if (const auto* a = std::get_if<index::ScalarIndexExpr::And>(&e.node)) {
      return walk(*a->left, visit) && walk(*a->right, visit);
    }
    if (const auto* o = std::get_if<index::ScalarIndexExpr::Or>(&e.node)) {
      return walk(*o->left, visit) && walk(*o->right, visit);
    }
    const auto& search = std::get<index::ScalarIndexSearch>(e.node);
    const auto* q = dynamic_cast<const index::SargableQuery*>(search.query.get());
    if (q == nullptr) return false;
    if (const auto* r = std::get_if<index::SargableQuery::Range>(&q->variant())) {
      for (const auto* b : {&r->lower, &r->upper}) {
        if (!b->bounded()) continue;
        if (b->value.is_null() || !visit(b->value)) return false;
      }
      return true;
    }
    if (const auto* eq = std::get_if<index::SargableQuery::Equals>(&q->variant())) {
      return !eq->value.is_null() && visit(eq->value);
    }
    return false;
  }

  template <class Take>
  static index::ScalarIndexExprRef rebuild(const index::ScalarIndexExprRef& e, Take& take) {
    using Expr = index::ScalarIndexExpr;
    if (const auto* n = std::get_if<Expr::Not>(&e->node)) {
      return std::make_shared<const Expr>(Expr{Expr::Not{rebuild(n->child, take)}});
    }
    if (const auto* a = std::get_if<Expr::And>(&e->node)) {
      auto left = rebuild(a->left, take);
      return std::make_shared<const Expr>(
          Expr{Expr::And{std::move(left), rebuild(a->right, take)}});
    }
    if (const auto* o = std::get_if<Expr::Or>(&e->node)) {
      auto left = rebuild(o->left, take);
      return std::make_shared<const Expr>(Expr{Expr::Or{std::move(left), rebuild(o->right, take)}});
    }
    const auto& search = std::get<index::ScalarIndexSearch>(e->node);
    const auto& q = static_cast<const index::SargableQuery&>(*search.query);
    index::ScalarQueryRef query;
    if (const auto* r = std::get_if<index::SargableQuery::Range>(&q.variant())) {
      auto bound = [&](const index::RangeBound& b) {
        return b.bounded() ? index::RangeBound{b.kind, take(b.value)} : b;
      };
      auto lower = bound(r->lower);
      query = index::SargableQuery::range(std::move(lower), bound(r->upper));
    } else {
      query = index::SargableQuery::equals(
          take(std::get<index::SargableQuery::Equals>(q.variant()).value));
    }
    return std::make_shared<const Expr>(Expr{index::ScalarIndexSearch{
        search.column, search.index_name, std::move(query), search.needs_recheck}});
  }

  index::ScalarIndexExprRef planned_;
  std::vector<size_t> slots_;  // per value of the searches, in tree order
};

// A scan planned for a filter template and the rest of its request: what a later request of
// the same shape plans the same way, so that only its literals are put in. Kept with the
// version's filter schemas, so nothing kept outlives the version.
struct KeptScan {
  std::shared_ptr<const FilterTemplate> filter;
  // The request's shape.
  std::vector<std::string> columns;
  bool with_row_id = false;
  bool with_row_address = false;
  bool limited = false;
  bool offset = false;
  std::optional<uint32_t> batch_size;
  std::optional<uint64_t> fragment_readahead;
  std::optional<uint64_t> io_buffer_size;
  EarlyRead early_read = EarlyRead::kAll;
  std::vector<int32_t> late_field_ids;
  std::optional<std::vector<table::Fragment>> fragments;
  bool use_scalar_index = true;
  bool allow_pushdown_scan = true;
  // The read's options but for its filters and its range after the filter.
  FilteredReadOptions read;
  // The index search when the whole filter went to it (no filter left over for the read).
  std::optional<IndexSearchTemplate> search;
  // The read's layout, for a read of the same kind of store with no refine filter.
  std::string scheme;
  std::shared_ptr<const FilteredReadExec::Setup> layout;

  bool serves(const ScanRequest& r, const FilterTemplate* from) const {
    return from == filter.get() && r.columns == columns && r.with_row_id == with_row_id &&
           r.with_row_address == with_row_address && r.limit.has_value() == limited &&
           r.offset.has_value() == offset && r.batch_size == batch_size &&
           r.fragment_readahead == fragment_readahead && r.io_buffer_size == io_buffer_size &&
           r.early_read == early_read && r.late_field_ids == late_field_ids &&
           r.use_scalar_index == use_scalar_index && r.allow_pushdown_scan == allow_pushdown_scan &&
           r.fragments == fragments;
  }
};

// The kept scans of one version, the oldest making room for a new one. Thread-safe.
class KeptScans {
 public:
  std::shared_ptr<const KeptScan> find(const ScanRequest& r, const FilterTemplate* from) const {
    std::lock_guard lock(mu_);
    for (const auto& kept : kept_) {
      if (kept->serves(r, from)) return kept;
    }
    return nullptr;
  }
  void insert(std::shared_ptr<const KeptScan> scan) const {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMax) kept_.pop_front();
    kept_.push_back(std::move(scan));
  }

 private:
  static constexpr size_t kMax = 32;
  mutable std::mutex mu_;
  mutable std::deque<std::shared_ptr<const KeptScan>> kept_;
};

// A version's filter schema in both forms. The manifest never changes, so they are made once
// per manifest object; a new version comes with a new one.
struct FilterSchemas {
  FilterSchemas(arrow::SchemaRef a, std::shared_ptr<const Schema> c)
      : arrow(std::move(a)), converted(std::move(c)) {}
  arrow::SchemaRef arrow;
  std::shared_ptr<const Schema> converted;  // null when it does not convert
  // Filters planned against this version, by shape.
  mutable FilterTemplates templates;
  // Scans planned against this version, by the shape of their request and filter.
  mutable KeptScans scans;
};

// Requests whose plan is a filtered read (with its index search) and nothing above it, over the
// version's own indexes, with a filter given as SQL text (or its shape) alone.
bool keepable(const ScanRequest& r);

// The version's filter schemas, made once per manifest object.
Result<std::shared_ptr<const FilterSchemas>> filter_schemas(const Dataset& dataset);
// The filter planned against the version, its literals put into the plan of an earlier query
// of the same shape when there is one. `bound`, when given, is set to the template the filter
// was put together from, if any.
Result<query::ExprRef> planned_filter(const FilterSchemas& schemas, const std::string& filter,
                                      std::shared_ptr<const BoundFilter>* bound = nullptr);
// planned_filter for a shape of plain comparisons (`clauses`, from plain_comparisons).
Result<query::ExprRef> planned_filter(const FilterSchemas& schemas, const FilterShape& shape,
                                      const std::vector<sql::ColumnComparison>& clauses,
                                      std::shared_ptr<const BoundFilter>* bound);

// Scalar indexes serve a scan only over fragments that record their row counts.
bool fragments_know_their_rows(const Dataset& dataset, const ScanRequest& request);
// The caller's indexes, else those of the version's manifest (its index list shared).
Result<std::optional<dsindex::SharedScanIndexes>> indexes_of_scan(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request);
// The refusal of the settings an aggregate has no rows to apply to.
Result<void> check_aggregate_output(const ScanRequest& request);
// The read's range of matching rows for the request's limit and offset.
RowRange range_after_filter(const ScanRequest& request);

// The plan of a request whose shape a scan of this version was planned for; nullopt when it is
// to be planned afresh.
std::optional<query::exec::ExecutionPlanRef> plan_from_kept_scan(
    const std::shared_ptr<const Dataset>& dataset, const ScanRequest& request);
// A scan under a blob mode other than the default.
Result<query::exec::ExecutionPlanRef> plan_blob_forms(std::shared_ptr<const Dataset> dataset,
                                                      const ScanRequest& request);

}  // namespace torvo::scan
