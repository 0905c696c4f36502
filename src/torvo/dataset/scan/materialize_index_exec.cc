#include "torvo/dataset/scan/materialize_index_exec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/arrow/builder.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/index_lookup/deletion_mask.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/row_id_sets.h"

namespace torvo::scan {

namespace qe = query::exec;

namespace {

RowAddrMask apply_deletions(RowAddrMask result, const RowAddrMask& deletions) {
  RowAddrTreeMap rows = std::move(result.rows());
  if (result.is_allow_list()) {
    if (deletions.is_allow_list()) {
      rows.intersect_in_place(deletions.rows());
    } else {
      rows.difference_in_place(deletions.rows());
    }
    return RowAddrMask::allow_list(std::move(rows));
  }
  if (deletions.is_allow_list()) {
    return RowAddrMask::allow_list(RowAddrTreeMap::difference(deletions.rows(), std::move(rows)));
  }
  rows.union_in_place(deletions.rows());
  return RowAddrMask::block_list(std::move(rows));
}

// Every address of the fragments, deleted rows included, for `keep` to choose from.
template <class Keep>
Result<void> each_fragment_row(const std::vector<table::Fragment>& fragments, Keep keep) {
  for (const auto& f : fragments) {
    if (!f.physical_rows) {
      return fail(TorvoError::internal("Fragment doesn't have physical rows recorded"));
    }
    const auto key = static_cast<uint32_t>(f.id);
    for (uint64_t off = 0; off < *f.physical_rows; ++off) {
      keep(make_row_addr(key, static_cast<uint32_t>(off)));
    }
  }
  return {};
}

Result<std::vector<std::shared_ptr<const table::RowIdSequence>>> sequences_of(
    const Dataset& dataset, const std::vector<table::Fragment>& fragments) {
  std::vector<const table::Fragment*> list;
  for (const auto& f : fragments) list.push_back(&f);
  return dsindex::load_row_id_sequences(dataset, list);
}

Result<std::vector<uint64_t>> allowed_ids(RowAddrTreeMap allowed, const Dataset& dataset,
                                          const std::vector<table::Fragment>& fragments) {
  if (dataset.manifest().uses_stable_row_ids()) {
    TRY_ASSIGN(auto sequences, sequences_of(dataset, fragments));
    RowAddrTreeMap present;
    for (const auto& s : sequences) present.union_in_place(table::row_id_set(*s));
    allowed.intersect_in_place(present);
  } else {
    std::map<uint32_t, const table::Fragment*> by_key;
    for (const auto& f : fragments) by_key[static_cast<uint32_t>(f.id)] = &f;
    for (auto it = allowed.inner.begin(); it != allowed.inner.end();) {
      auto f = by_key.find(it->first);
      if (f == by_key.end()) {
        it = allowed.inner.erase(it);
        continue;
      }
      // A whole fragment less its deletions is a set of every 32-bit offset but those: only
      // the fragment's own rows exist. Such a set reaches the last offset; a fragment that does
      // not record its count has it read from its data file rather than listing 2^32 offsets.
      if (!it->second.is_full() && !it->second.bitmap().isEmpty()) {
        std::optional<uint64_t> count = f->second->physical_rows;
        if (!count && it->second.bitmap().maximum() == UINT32_MAX) {
          TRY_ASSIGN(count, FileFragment::physical_rows_of(dataset, *f->second));
        }
        if (count) {
          RoaringBitmap rows;
          rows.addRange(0, *count);
          it->second.bitmap() &= rows;
        }
      }
      ++it;
    }
  }
  std::vector<uint64_t> ids;
  if (auto members = allowed.iter()) {
    if (auto n = allowed.len()) ids.reserve(*n);
    while (auto id = members->next()) ids.push_back(*id);
    return ids;
  }
  TRY(each_fragment_row(fragments, [&](uint64_t addr) {
    if (allowed.contains(addr)) ids.push_back(addr);
  }));
  return ids;
}

Result<std::vector<uint64_t>> unblocked_ids(const RowAddrTreeMap& blocked, const Dataset& dataset,
                                            const std::vector<table::Fragment>& fragments) {
  std::vector<uint64_t> ids;
  if (!dataset.manifest().uses_stable_row_ids()) {
    TRY(each_fragment_row(fragments, [&](uint64_t addr) {
      if (!blocked.contains(addr)) ids.push_back(addr);
    }));
    return ids;
  }
  TRY_ASSIGN(auto sequences, sequences_of(dataset, fragments));
  uint64_t total = 0;
  for (const auto& s : sequences) {
    for (const auto& segment : s->segments()) total += segment.len();
  }
  // The block list may hold ids of other fragments, or whole fragments of unknown size: the
  // reservation is only ever an upper bound.
  const uint64_t n_blocked = blocked.len().value_or(0);
  ids.reserve(n_blocked < total ? total - n_blocked : total);
  for (const auto& s : sequences) {
    for (const auto& segment : s->segments()) {
      const uint64_t n = segment.len();
      for (uint64_t i = 0; i < n; ++i) {
        auto id = segment.get(i);
        if (id && !blocked.contains(*id)) ids.push_back(*id);
      }
    }
  }
  return ids;
}

Result<arrow::RecordBatch> materialize(const index::ScalarIndexExpr& expr,
                                       const std::shared_ptr<const Dataset>& dataset,
                                       const std::vector<table::Fragment>& fragments,
                                       index::IndexLoader& loader,
                                       index::IndexSearchMetrics* counters) {
  RoaringBitmap keys;
  for (const auto& f : fragments) keys.add(static_cast<uint32_t>(f.id));
  // The deletion mask is planned first and loaded after the index answers: both are blocking
  // calls here, so one after the other costs what the two at once would on one thread, and an
  // index that fails is reported before any deletion file is read for nothing.
  auto deletions = dsindex::plan_deletion_mask(dataset, keys);
  TRY_ASSIGN(auto evaluated, index::evaluate_index_expr(expr, loader, counters));
  if (evaluated.kind == index::SearchResult::Kind::kAtLeast) {
    return fail(
        TorvoError::not_supported("not yet implemented: Support AtLeast in MaterializeIndexExec"));
  }
  RowAddrMask mask = std::move(evaluated.mask);
  // Deleted rows are taken out of the answer: an index keeps listing a row deleted after it was
  // built, and a block list stands for every stored row of the fragments, the deleted ones too. A
  // row id handed out here is read as a live row, so a deleted one must never come back.
  if (deletions) {
    TRY_ASSIGN(auto deleted, (*deletions)());
    mask = apply_deletions(std::move(mask), *deleted);
  }
  TRY_ASSIGN(auto ids, MaterializeIndexExec::mask_to_row_ids(mask, *dataset, fragments));
  arrow::UInt64Builder builder;
  builder.reserve(static_cast<int64_t>(ids.size()));
  for (uint64_t id : ids) builder.append(id);
  TRY_ASSIGN(auto column, builder.finish());
  return arrow::RecordBatch::make_unchecked(row_id_schema(), {std::move(column)},
                                            static_cast<int64_t>(ids.size()));
}

}  // namespace

MaterializeIndexExec::MaterializeIndexExec(std::shared_ptr<const Dataset> dataset,
                                           index::ScalarIndexExprRef expr, Fragments fragments,
                                           std::shared_ptr<index::IndexLoader> loader)
    : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(row_id_schema()),
                                  qe::Partitioning::round_robin_batch(1),
                                  qe::EmissionType::kIncremental, qe::Boundedness::kBounded)),
      dataset_(std::move(dataset)),
      expr_(std::move(expr)),
      fragments_(std::move(fragments)),
      loader_(loader ? std::move(loader)
                     : std::make_shared<dsindex::DatasetIndexLoader>(
                           dataset_, nullptr, nullptr,
                           dsindex::DatasetIndexLoader::Answers::kRowIds)) {}

std::string MaterializeIndexExec::debug_string() const {
  std::vector<uint64_t> ids;
  for (const auto& f : *fragments_) ids.push_back(f.id);
  return fmt::format(
      "MaterializeIndexExec {{ dataset: {}, expr: {}, fragments: [{}], properties: {}, "
      "metrics: {} }}",
      dataset_debug_text(dataset_.get()), expr_->debug_string(), fmt::join(ids, ", "),
      properties_debug_text(props_), metrics_debug_text(metrics_));
}

std::string MaterializeIndexExec::fmt_as(qe::DisplayFormatType format) const {
  if (format == qe::DisplayFormatType::kTreeRender) {
    return "MaterializeIndex\nquery=" + expr_->to_string();
  }
  return "MaterializeIndex: query=" + expr_->to_string();
}

query::Result<qe::ExecutionPlanRef> MaterializeIndexExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("MaterializeIndexExec does not have children"));
  }
  return std::static_pointer_cast<const qe::ExecutionPlan>(shared_from_this());
}

Result<std::vector<uint64_t>> MaterializeIndexExec::mask_to_row_ids(
    const RowAddrMask& mask, const Dataset& dataset,
    const std::vector<table::Fragment>& fragments) {
  if (mask.is_allow_list()) return allowed_ids(mask.rows(), dataset, fragments);
  return unblocked_ids(mask.rows(), dataset, fragments);
}

query::Result<qe::SendableRecordBatchStream> MaterializeIndexExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  qe::MetricBuilder metrics(metrics_, partition);
  auto indices_loaded = metrics.counter("indices_loaded");
  auto parts_loaded = metrics.counter("parts_loaded");
  auto comparisons = metrics.counter("index_comparisons");
  const int64_t batch_size = std::max<int64_t>(context ? context->batch_size() : 8192, 1);
  auto self = std::static_pointer_cast<const MaterializeIndexExec>(shared_from_this());
  auto expr = std::make_shared<index::ScalarIndexExpr>(*expr_);
  // The whole answer, then its slices of at most batch_size rows.
  struct State {
    std::optional<arrow::RecordBatch> answer;
    int64_t handed = 0;
    bool failed = false;  // the stream ends at its first error
  };
  auto state = std::make_shared<State>();
  auto stream = std::make_unique<qe::FunctionStream>(
      row_id_schema(),
      [self, expr, state, batch_size, indices_loaded, parts_loaded,
       comparisons]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (state->failed) return std::nullopt;
        if (!state->answer) {
          // The index layer counts into a record of its own; its counts reach the node's
          // counters as soon as the materialization returns, failed or not. It runs to its end
          // within this one poll, which hands out nothing before it, so a reader of the node's
          // metrics misses only counts of an answer not yet there: passing the node's counters
          // down instead would tie every index search to the plan's metric types.
          index::IndexSearchMetrics counters;
          auto answer =
              materialize(*expr, self->dataset_, *self->fragments_, *self->loader_, &counters);
          indices_loaded->add(static_cast<int64_t>(counters.indices_loaded.load()));
          parts_loaded->add(static_cast<int64_t>(counters.parts_loaded.load()));
          comparisons->add(static_cast<int64_t>(counters.index_comparisons.load()));
          if (!answer) {
            state->failed = true;
            return std::unexpected(sql::to_query_error(answer.error()));
          }
          state->answer = std::move(*answer);
        }
        const int64_t rows = state->answer->num_rows();
        if (state->handed >= rows) return std::nullopt;
        const int64_t n = std::min(batch_size, rows - state->handed);
        auto out = state->answer->slice(state->handed, n);
        state->handed += n;
        return out;
      });
  return qe::SendableRecordBatchStream(std::make_unique<MeteredBatchStream>(
      row_id_schema(), std::move(stream), partition, metrics_));
}

}  // namespace torvo::scan
