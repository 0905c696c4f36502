#include "torvo/dataset/scan/fts_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/base/overloaded.h"
#include "platform/query/exec/aggregate.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/hash_join.h"
#include "platform/query/exec/sort.h"
#include "torvo/arrow_ext/arrow_utils.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/scan/fts_exec.h"
#include "torvo/dataset/scan/plan_nodes.h"
#include "torvo/dataset/scan/plan_projection.h"
#include "torvo/dataset/scan/prefilter_source.h"
#include "torvo/dataset/scan/projection.h"
#include "torvo/dataset/scan/scan_indexes.h"
#include "torvo/dataset/scan/scanner_parts.h"
#include "torvo/dataset/scan/vector_search.h"
#include "torvo/dataset/take/plan_rules.h"
#include "torvo/dataset/take/row_nodes.h"
#include "torvo/dataset/take/take_exec.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/index/inverted/params.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {

namespace qe = query::exec;
using index::BooleanQuery;
using index::BoostQuery;
using index::FtsQuery;
using index::FtsSearchParams;
using index::MatchQuery;
using index::MultiMatchQuery;
using index::PhraseQuery;

namespace {

TorvoError no_column() {
  return TorvoError::invalid_input("the column must be specified in the query");
}

bool lacks(const std::optional<std::string>& column) { return !column.has_value(); }

Result<FtsQuery> fill(const FtsQuery& query, const std::vector<std::string>& columns,
                      bool replace);

Result<MatchQuery> fill_match_item(const MatchQuery& item, const std::vector<std::string>& columns,
                                   bool replace) {
  TRY_ASSIGN(auto filled, fill(FtsQuery(item), columns, replace));
  if (const auto* m = std::get_if<MatchQuery>(&filled.node())) return *m;
  return fail(TorvoError::invalid_input(
      "Expected MatchQuery: a match query of a multi-match query names no column and several "
      "columns are indexed"));
}

Result<FtsQuery> fill(const FtsQuery& query, const std::vector<std::string>& columns,
                      bool replace) {
  if (!replace && !query_lacks_column(query)) return query;
  const auto unindexed = [] {
    return TorvoError::invalid_input(
        "Cannot perform full text search unless an INVERTED index has been created on at least "
        "one column");
  };
  return std::visit(
      base::Overloaded{
          [&](const MatchQuery& q) -> Result<FtsQuery> {
            if (columns.empty()) return fail(unindexed());
            if (columns.size() == 1) {
              MatchQuery out = q;
              out.column = columns.front();
              return FtsQuery(std::move(out));
            }
            // The caller's boost, fuzziness, expansions, operator and prefix length are kept for
            // every column, not reset to the defaults: reset, a query asking for And or for
            // fuzzy terms would search otherwise than asked, silently, and differently from the
            // same query over a table of one indexed column, which keeps them.
            MultiMatchQuery multi;
            for (const auto& c : columns) {
              MatchQuery m = q;
              m.column = c;
              multi.match_queries.push_back(std::move(m));
            }
            return FtsQuery(std::move(multi));
          },
          [&](const PhraseQuery& q) -> Result<FtsQuery> {
            if (columns.empty()) return fail(unindexed());
            if (columns.size() > 1) return fail(no_column());
            PhraseQuery out = q;
            out.column = columns.front();
            return FtsQuery(std::move(out));
          },
          [&](const std::shared_ptr<const BoostQuery>& q) -> Result<FtsQuery> {
            TRY_ASSIGN(auto positive, fill(q->positive, columns, replace));
            TRY_ASSIGN(auto negative, fill(q->negative, columns, replace));
            return FtsQuery(BoostQuery{std::move(positive), std::move(negative), q->negative_boost});
          },
          [&](const MultiMatchQuery& q) -> Result<FtsQuery> {
            MultiMatchQuery out;
            for (const auto& m : q.match_queries) {
              TRY_ASSIGN(auto filled, fill_match_item(m, columns, replace));
              out.match_queries.push_back(std::move(filled));
            }
            return FtsQuery(std::move(out));
          },
          [&](const std::shared_ptr<const BooleanQuery>& q) -> Result<FtsQuery> {
            BooleanQuery out;
            for (const auto& sub : q->must) {
              TRY_ASSIGN(auto f, fill(sub, columns, replace));
              out.must.push_back(std::move(f));
            }
            for (const auto& sub : q->should) {
              TRY_ASSIGN(auto f, fill(sub, columns, replace));
              out.should.push_back(std::move(f));
            }
            for (const auto& sub : q->must_not) {
              TRY_ASSIGN(auto f, fill(sub, columns, replace));
              out.must_not.push_back(std::move(f));
            }
            return FtsQuery(std::move(out));
          },
      },
      query.node());
}

// Every column the tree names, must_not included: a must_not query runs against its column's
// index like any other, so its column must exist and its index's fragments count as searched.
void collect_columns(const FtsQuery& query, std::vector<std::string>& out) {
  auto add = [&](const std::optional<std::string>& c) {
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  };
  std::visit(base::Overloaded{
                 [&](const MatchQuery& q) { add(q.column); },
                 [&](const PhraseQuery& q) { add(q.column); },
                 [&](const std::shared_ptr<const BoostQuery>& q) {
                   collect_columns(q->positive, out);
                   collect_columns(q->negative, out);
                 },
                 [&](const MultiMatchQuery& q) {
                   for (const auto& m : q.match_queries) add(m.column);
                 },
                 [&](const std::shared_ptr<const BooleanQuery>& q) {
                   for (const auto* list : {&q->should, &q->must, &q->must_not}) {
                     for (const auto& sub : *list) collect_columns(sub, out);
                   }
                 },
             },
             query.node());
}

bool is_text(const arrow::DataType& type) {
  return type.id() == arrow::TypeId::kUtf8 || type.id() == arrow::TypeId::kLargeUtf8;
}

void text_fields(const std::vector<Field>& fields, std::vector<std::string>& ancestry,
                 std::vector<std::string>& out) {
  for (const auto& f : fields) {
    ancestry.push_back(f.name);
    auto type = f.data_type();
    if (type) {
      bool text = is_text(*type);
      if (!text && (type->id() == arrow::TypeId::kList || type->id() == arrow::TypeId::kLargeList)) {
        text = is_text(type->value_type());
      }
      if (text) out.push_back(format_field_path(ancestry));
      // Each field before its children, into structs and the items of lists alike: a path
      // through a list's item names a field an index can be built on too.
      const auto id = type->id();
      if (id == arrow::TypeId::kStruct || id == arrow::TypeId::kList ||
          id == arrow::TypeId::kLargeList) {
        text_fields(f.children, ancestry, out);
      }
    }
    ancestry.pop_back();
  }
}

// Fetches the named top-level table columns and row columns the input lacks, by _rowid, reading the input's
// rows gathered into batches of the request's batch size (a filter's or a search's batches may
// be of a few rows each).
Result<qe::ExecutionPlanRef> take_columns(const std::shared_ptr<const Dataset>& dataset,
                                          const ScanRequest& request, qe::ExecutionPlanRef input,
                                          const std::vector<std::string>& names) {
  const Schema& schema = dataset->manifest().schema;
  std::vector<Field> fields;
  for (const auto& name : names) {
    // A nested field's column is taken whole and projected at the end: the input's columns are
    // found by top-level name (here and by the takes after), so a struct taken in part would
    // stand in for the whole one a later take or the output asks for.
    const std::string top =
        is_field_path_column(schema, name) ? top_level_column(schema, name) : name;
    if (input->schema()->find_field(top)) continue;
    for (const auto& f : schema.fields) {
      if (f.name == top && std::none_of(fields.begin(), fields.end(),
                                        [&](const Field& g) { return g.name == top; })) {
        fields.push_back(f);
      }
    }
  }
  TRY_ASSIGN(auto take,
             from_query(take::TakeExec::try_new(dataset, gathered(dataset, request, input),
                                                take_projection(dataset, fields, names))));
  if (take) input = *take;
  return with_row_columns(dataset, std::move(input), names);
}

std::vector<table::Fragment> scan_fragments(const Dataset& dataset, const ScanRequest& request) {
  if (request.fragments) return *request.fragments;
  return *dataset.manifest().fragments;
}

Result<qe::ExecutionPlanRef> union_of(std::vector<qe::ExecutionPlanRef> plans) {
  if (plans.empty()) {
    return qe::ExecutionPlanRef(std::make_shared<qe::EmptyExec>(fts_result_schema()));
  }
  if (plans.size() == 1) return plans.front();
  TRY_ASSIGN(auto both, from_query(qe::UnionExec::make(std::move(plans))));
  TRY_ASSIGN(auto merged,
             from_query(qe::RepartitionExec::make(both, qe::Partitioning::round_robin_batch(1))));
  return qe::ExecutionPlanRef(merged);
}

// By descending _score (NaN first), ties by ascending _rowid; the first `fetch` rows. The row id
// is a second key so that rows of equal scores come out in one order, and a limit that cuts
// through equal scores keeps the same rows, whatever order the merged searches delivered them
// in (the batches of a union arrive as their inputs finish).
Result<qe::ExecutionPlanRef> sort_by_score(qe::ExecutionPlanRef input,
                                           std::optional<uint64_t> fetch) {
  const auto schema = input->schema();
  TRY_ASSIGN(auto score, from_query(qe::col("_score", *schema)));
  TRY_ASSIGN(auto row_id, from_query(qe::col(std::string(kRowIdColumn), *schema)));
  qe::LexOrdering keys{{score, true, false}, {row_id, false, false}};
  std::optional<int64_t> limit;
  if (fetch) limit = static_cast<int64_t>(std::min<uint64_t>(*fetch, INT64_MAX));
  TRY_ASSIGN(auto sort, from_query(qe::SortExec::make(std::move(keys), std::move(input), limit)));
  return qe::ExecutionPlanRef(sort);
}

// Builds the search nodes of one query tree.
struct Planner {
  std::shared_ptr<const Dataset> dataset;
  const ScanRequest& request;
  std::optional<query::ExprRef> filter;  // applied before the search (prefilter)
  PrefilterSource prefilter;

  Result<qe::ExecutionPlanRef> flat(const FtsLeafQuery& leaf, const std::string& column,
                                    const FtsSearchParams& params,
                                    const std::vector<table::IndexMetadata>& entries,
                                    std::vector<table::Fragment> fragments) {
    // With every fragment covered by the index there is nothing to read: an empty input of
    // the result schema stands in for a scan of no fragments, which would yield no row either.
    if (fragments.empty()) {
      return qe::ExecutionPlanRef(std::make_shared<qe::EmptyExec>(fts_result_schema()));
    }
    // The rows are read by the scanner's own plan for a scan of these fragments, so the filter
    // goes into the read (a scalar index may answer it, and the text column is read only for
    // the rows that pass) instead of a plain scan of the text, filter columns and row ids under
    // a filter node: the same rows, with less read.
    //
    // Every unindexed row counts in the statistics whatever the filter (as every indexed row
    // does in the index's), so the text of all of them is read, once, for the token cache; a
    // filter only reads the ids of the rows it lets through, which are the ones answered.
    ScanRequest read;
    read.columns = {top_level_column(dataset->manifest().schema, column),
                    std::string(kRowIdColumn)};
    std::optional<std::string> cache_key = flat_cache_key(column, entries, fragments);
    read.fragments = std::move(fragments);
    read.indexes = request.indexes;
    read.use_scalar_index = request.use_scalar_index;
    read.batch_size = request.batch_size;
    read.fragment_readahead = request.fragment_readahead;
    read.io_buffer_size = request.io_buffer_size;
    qe::ExecutionPlanRef allowed;
    if (filter) {
      ScanRequest passing = read;
      passing.columns = {std::string(kRowIdColumn)};
      passing.filter_expr = *filter;
      TRY_ASSIGN(allowed, plan_scan(dataset, passing));
    }
    TRY_ASSIGN(auto rows, plan_scan(dataset, read));
    return qe::ExecutionPlanRef(std::make_shared<FlatQueryExec>(
        dataset, leaf, params, entries, std::move(rows), std::move(cache_key), std::move(allowed)));
  }

  Result<qe::ExecutionPlanRef> leaf(const FtsLeafQuery& query, const FtsSearchParams& params) {
    const auto& column = std::visit([](const auto& q) { return q.column; }, query);
    if (!column) return fail(no_column());
    // The column is not looked up here: prepare_search has refused every column of the query
    // that the schema lacks, and a column without an index goes to the flat search, whose scan
    // refuses a column the table does not have.
    TRY_ASSIGN(auto entries, full_text_index_entries(*dataset, *column));
    if (std::holds_alternative<PhraseQuery>(query)) {
      if (entries.empty()) {
        return fail(TorvoError::invalid_input("No Inverted index found for column " + *column));
      }
      const auto& details = *entries.front().index_details;
      auto decoded = index::InvertedIndexDetails::from_any(details.type_url(), details.value());
      if (!decoded) return fail(TorvoError::io(decoded.error().to_string()));
      if (!decoded->with_position) {
        return fail(TorvoError::invalid_input(
            "position is not found but required for phrase queries, try recreating the index "
            "with position"));
      }
    }
    // Phrases, like matches, also read the fragments the index does not cover (unless
    // fast_search): rows appended after the index was built are found rather than left out.
    const auto to_search = scan_fragments(*dataset, request);
    const auto empty = [] {
      return qe::ExecutionPlanRef(std::make_shared<qe::EmptyExec>(fts_result_schema()));
    };
    if (entries.empty()) {
      if (request.fast_search) return empty();
      return flat(query, *column, params, entries, to_search);
    }
    RoaringBitmap covered;
    bool all = false;
    for (const auto& e : entries) {
      if (e.fragment_bitmap) {
        covered |= *e.fragment_bitmap;
      } else if (request.fast_search) {
        // An entry that records no coverage (tables written before indexes recorded it) is
        // searched alone by a fast search, which reads nothing besides the index anyway.
        all = true;
      } else {
        // Otherwise it is refused: which fragments to search flat is unknown, and taking the
        // index to hold every fragment would leave rows appended after it out of the answer.
        return fail(TorvoError::index("Please upgrade torvo to 0.8+ to use this function"));
      }
    }
    std::vector<table::Fragment> uncovered;
    if (!all) {
      for (const auto& f : to_search) {
        if (!covered.contains(static_cast<uint32_t>(f.id))) uncovered.push_back(f);
      }
    }
    if (uncovered.size() == to_search.size()) {
      if (request.fast_search) return empty();
      return flat(query, *column, params, entries, std::move(uncovered));
    }
    qe::ExecutionPlanRef indexed =
        std::make_shared<IndexQueryExec>(dataset, query, params, entries, prefilter);
    if (request.fast_search || uncovered.empty()) return indexed;
    TRY_ASSIGN(auto rows, flat(query, *column, params, entries, std::move(uncovered)));
    TRY_ASSIGN(auto both, union_of({indexed, rows}));
    return sort_by_score(both, params.limit);
  }

  Result<qe::ExecutionPlanRef> plan(const FtsQuery& query, const FtsSearchParams& params) {
    FtsSearchParams unlimited = params;
    unlimited.limit.reset();
    return std::visit(
        base::Overloaded{
            [&](const MatchQuery& q) { return leaf(q, params); },
            [&](const PhraseQuery& q) { return leaf(q, params); },
            [&](const std::shared_ptr<const BoostQuery>& q) -> Result<qe::ExecutionPlanRef> {
              TRY_ASSIGN(auto positive, plan(q->positive, unlimited));
              TRY_ASSIGN(auto negative, plan(q->negative, unlimited));
              return qe::ExecutionPlanRef(
                  std::make_shared<BoostQueryExec>(*q, params, positive, negative));
            },
            [&](const MultiMatchQuery& q) -> Result<qe::ExecutionPlanRef> {
              if (q.match_queries.empty()) {
                return fail(TorvoError::invalid_input("Cannot create MultiMatchQuery with no columns"));
              }
              std::vector<qe::ExecutionPlanRef> children;
              for (const auto& m : q.match_queries) {
                TRY_ASSIGN(auto child, leaf(m, params));
                children.push_back(std::move(child));
              }
              TRY_ASSIGN(auto merged, union_of(std::move(children)));
              // A row found through several columns comes out once, with its best score.
              const auto schema = merged->schema();
              TRY_ASSIGN(auto row_id, from_query(qe::col(std::string(kRowIdColumn), *schema)));
              TRY_ASSIGN(auto score, from_query(qe::col("_score", *schema)));
              std::vector<qe::AggregateExec::NamedExpr> group_by;
              group_by.emplace_back(row_id, std::string(kRowIdColumn));
              std::vector<qe::AggregateExprRef> aggregates{
                  qe::AggregateExpr::max(score, "_score")};
              TRY_ASSIGN(auto aggregate,
                         from_query(qe::AggregateExec::make(std::move(group_by),
                                                            std::move(aggregates), merged)));
              // Cut at the search's own bound (the query's limit, else the scan's limit with its
              // offset) at the top only: under a boolean or boost query the parent drops or
              // rescores rows after this, so a cut here would lose rows of its answer. The offset
              // counts because the scan's offset takes its rows off the top of this cut: cut at
              // the limit alone, a window of 10 rows from the 5th would keep only 5.
              // The columns' plans are made one after another: planning finds and opens their
              // indexes (cached), reads no rows, and fails at the first column that cannot plan.
              return sort_by_score(aggregate, params.limit);
            },
            [&](const std::shared_ptr<const BooleanQuery>& q) -> Result<qe::ExecutionPlanRef> {
              std::vector<qe::ExecutionPlanRef> should, must, must_not;
              for (const auto& sub : q->should) {
                TRY_ASSIGN(auto p, plan(sub, unlimited));
                should.push_back(std::move(p));
              }
              for (const auto& sub : q->must) {
                TRY_ASSIGN(auto p, plan(sub, unlimited));
                must.push_back(std::move(p));
              }
              for (const auto& sub : q->must_not) {
                TRY_ASSIGN(auto p, plan(sub, unlimited));
                must_not.push_back(std::move(p));
              }
              if (should.empty() && must.empty()) {
                return fail(TorvoError::invalid_input(
                    "boolean query must have at least one should/must query"));
              }
              TRY_ASSIGN(auto should_plan, union_of(std::move(should)));
              TRY_ASSIGN(auto must_not_plan, union_of(std::move(must_not)));
              return qe::ExecutionPlanRef(std::make_shared<BooleanQueryExec>(
                  *q, params, should_plan, std::move(must), must_not_plan));
            },
        },
        query.node());
  }
};

}  // namespace

bool query_lacks_column(const FtsQuery& query) {
  return std::visit(
      base::Overloaded{
          [](const MatchQuery& q) { return lacks(q.column); },
          [](const PhraseQuery& q) { return lacks(q.column); },
          [](const std::shared_ptr<const BoostQuery>& q) {
            return query_lacks_column(q->positive) || query_lacks_column(q->negative);
          },
          [](const MultiMatchQuery& q) {
            return std::any_of(q.match_queries.begin(), q.match_queries.end(),
                               [](const MatchQuery& m) { return lacks(m.column); });
          },
          [](const std::shared_ptr<const BooleanQuery>& q) {
            for (const auto* list : {&q->should, &q->must, &q->must_not}) {
              for (const auto& sub : *list) {
                if (query_lacks_column(sub)) return true;
              }
            }
            return false;
          },
      },
      query.node());
}

Result<FtsQuery> fill_query_columns(const FtsQuery& query, const std::vector<std::string>& columns,
                                    bool replace) {
  return fill(query, columns, replace);
}

Result<std::vector<std::string>> indexed_text_columns(const Dataset& dataset) {
  std::vector<std::string> paths, ancestry;
  text_fields(dataset.manifest().schema.fields, ancestry, paths);
  std::vector<std::string> out;
  for (const auto& path : paths) {
    TRY_ASSIGN(auto entries, full_text_index_entries(dataset, path));
    if (!entries.empty()) out.push_back(path);
  }
  return out;
}

namespace {

// A full-text query ready to plan: its column-less queries given the indexed columns, every
// column it names checked, and the search parameters of its limit and weak-AND factor.
struct PreparedSearch {
  FtsQuery query;
  std::vector<std::string> columns;
  FtsSearchParams params;
};

// Only a query that names no column at all is given the indexed ones: where some of its
// queries name theirs, one that names none is refused when planned, not searched in every column.
Result<FtsQuery> with_indexed_columns(const Dataset& dataset, FtsQuery query) {
  std::vector<std::string> named;
  collect_columns(query, named);
  if (!named.empty()) return query;
  TRY_ASSIGN(auto columns, indexed_text_columns(dataset));
  return fill_query_columns(query, columns, false);
}

// The search parameters of the query's limit and weak-AND factor, once the columns the query
// names and its limit are found sound.
Result<FtsSearchParams> checked_params(const Dataset& dataset,
                                       const std::vector<std::string>& columns,
                                       const index::FullTextSearchQuery& fts) {
  // Every column is looked up by its path before anything is planned, so that a column the
  // table lacks is refused naming the query's column, alike for every kind of query, rather
  // than by whatever the planning of its kind meets first: a phrase's missing index, or the
  // scan of a match's unindexed rows.
  for (const auto& column : columns) {
    if (!resolve_field_path(dataset.manifest().schema.fields, column)) {
      return fail(TorvoError::invalid_input(fmt::format("Column {} not found", column)));
    }
  }
  // The search's limit counts rows: the query holds it signed, as callers pass it, and a
  // negative one is refused rather than read as no limit or as a count near 2^64.
  if (fts.limit && *fts.limit < 0) {
    return fail(TorvoError::invalid_input("Limit must be non-negative"));
  }
  FtsSearchParams params;
  if (fts.limit) params.limit = static_cast<uint64_t>(*fts.limit);
  params.wand_factor = fts.wand_factor.value_or(1.0f);
  return params;
}

Result<PreparedSearch> prepare_search(const Dataset& dataset, const index::FullTextSearchQuery& fts) {
  TRY_ASSIGN(auto query, with_indexed_columns(dataset, fts.query));
  PreparedSearch out{std::move(query), {}, {}};
  collect_columns(out.query, out.columns);
  TRY_ASSIGN(out.params, checked_params(dataset, out.columns, fts));
  return out;
}

// The search's rows (_rowid, _score, best first); `filter` chooses the rows searched.
Result<qe::ExecutionPlanRef> search_plan(const std::shared_ptr<const Dataset>& dataset,
                                         const ScanRequest& request, const PreparedSearch& search,
                                         const std::optional<query::ExprRef>& filter) {
  Planner planner{dataset, request, std::nullopt, PrefilterSource{}};
  // A scan of some fragments needs the prefilter too, even without a filter: the indexes cover
  // other fragments as well, whose rows are no answer of this scan.
  if (filter || request.fragments) {
    planner.filter = filter;
    // The rows the indexes cover that pass the filter, found before the search.
    RoaringBitmap covered;
    for (const auto& column : search.columns) {
      TRY_ASSIGN(auto entries, full_text_index_entries(*dataset, column));
      for (const auto& e : entries) {
        if (e.fragment_bitmap) {
          covered |= *e.fragment_bitmap;
        } else {
          // An entry that records no coverage holds every fragment, as a fast search takes it
          // (see leaf; any other search refuses it): the prefilter must cover the rows that
          // search answers.
          for (const auto& f : *dataset->manifest().fragments) covered.add(static_cast<uint32_t>(f.id));
        }
      }
    }
    std::optional<ScanIndexes> indexes;
    index::IndexFilterPlan filter_plan;
    // As for a scan: the scalar indexes serve only where every fragment records its row count.
    if (filter && request.use_scalar_index && fragments_know_their_rows(*dataset, request)) {
      if (request.indexes) {
        indexes = request.indexes;
      } else {
        TRY_ASSIGN(indexes, dsindex::dataset_scan_indexes(dataset));
      }
    }
    if (indexes) {
      TRY_ASSIGN(filter_plan, index::plan_index_filter(*filter, *indexes->lookup, true));
    } else if (filter) {
      filter_plan.residual_filter = *filter;
      filter_plan.full_filter = *filter;
    }
    TRY_ASSIGN(planner.prefilter, plan_prefilter_source(dataset, covered, request.fragments,
                                                        filter_plan, indexes, request));
  }
  return planner.plan(search.query, search.params);
}

// The full-text search of the rows a vector search finds (`filter` applied before it): a match
// query scores those rows flat; any other query is searched whole and joined with them.
Result<qe::ExecutionPlanRef> search_vector_candidates(const std::shared_ptr<const Dataset>& dataset,
                                                      const ScanRequest& request,
                                                      const PreparedSearch& search,
                                                      const Query& vector_query,
                                                      const std::optional<query::ExprRef>& filter) {
  TRY_ASSIGN(auto candidates, plan_vector_search(dataset, request, vector_query, filter));
  if (const auto* match = std::get_if<MatchQuery>(&search.query.node())) {
    // The scored rows are the candidates with _score after their columns: candidates that
    // already hold a column of that name get the array library's refusal of the extension.
    if (auto scored = arrow_ext::schema_try_with_column(
            *candidates->schema(), arrow::Field("_score", arrow::DataType::float32(), true));
        !scored) {
      return fail(TorvoError(scored.error()));
    }
    if (!match->column) return fail(no_column());
    TRY_ASSIGN(auto entries, full_text_index_entries(*dataset, *match->column));
    TRY_ASSIGN(candidates, take_columns(dataset, request, candidates,
                                        {top_level_column(dataset->manifest().schema,
                                                          *match->column)}));
    return qe::ExecutionPlanRef(std::make_shared<FlatQueryExec>(dataset, *match, search.params,
                                                                std::move(entries),
                                                                std::move(candidates)));
  }
  // Every matching row is joined: a limit before the join would drop candidates that match.
  PreparedSearch whole = search;
  whole.params.limit.reset();
  TRY_ASSIGN(auto searched, search_plan(dataset, request, whole, std::nullopt));
  const auto left = candidates->schema();
  const auto right = searched->schema();
  TRY_ASSIGN(auto left_key, from_query(qe::col(std::string(kRowIdColumn), *left)));
  TRY_ASSIGN(auto right_key, from_query(qe::col(std::string(kRowIdColumn), *right)));
  TRY_ASSIGN(auto join, from_query(qe::HashJoinExec::make(
                            candidates, searched, {{left_key, right_key}}, qe::JoinType::kInner,
                            qe::PartitionMode::kCollectLeft, qe::NullEquality::kNullEqualsNull)));
  // Every column once: the candidates' _rowid stays, the search's goes.
  std::vector<qe::ProjectionExec::NamedExpr> exprs;
  bool seen_row_id = false;
  const auto& fields = join->schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == kRowIdColumn) {
      if (seen_row_id) continue;
      seen_row_id = true;
    }
    exprs.emplace_back(std::make_shared<query::ColumnExpr>(fields[i].name(), static_cast<int>(i)),
                       fields[i].name());
  }
  TRY_ASSIGN(auto projected, from_query(qe::ProjectionExec::make(std::move(exprs), join)));
  TRY_ASSIGN(auto merged, from_query(qe::RepartitionExec::make(
                              projected, qe::Partitioning::round_robin_batch(1))));
  return sort_by_score(merged, search.params.limit);
}

}  // namespace

Result<qe::ExecutionPlanRef> plan_full_text_search(std::shared_ptr<const Dataset> dataset,
                                                   const ScanRequest& request,
                                                   const index::FullTextSearchQuery& fts,
                                                   const std::optional<query::ExprRef>& filter) {
  TRY_ASSIGN(auto search, prepare_search(*dataset, fts));
  return search_plan(dataset, request, search, filter);
}

Result<std::vector<std::string>> full_text_post_filter_columns(
    const Dataset& dataset, const index::FullTextSearchQuery& fts) {
  TRY_ASSIGN(auto query, with_indexed_columns(dataset, fts.query));
  const auto* match = std::get_if<MatchQuery>(&query.node());
  if (!match || !match->column) return std::vector<std::string>{};
  return std::vector<std::string>{*match->column};
}

Result<qe::ExecutionPlanRef> plan_full_text_post_filter(std::shared_ptr<const Dataset> dataset,
                                                        qe::ExecutionPlanRef input,
                                                        const index::FullTextSearchQuery& fts) {
  TRY_ASSIGN(auto query, with_indexed_columns(*dataset, fts.query));
  const auto* match = std::get_if<MatchQuery>(&query.node());
  if (!match) {
    return fail(TorvoError::not_supported(
        "Only Match queries are supported currently when using FTS as a post-filter"));
  }
  // The filter only drops rows and adds no _score, so rows that already carry a column of that
  // name are no conflict here, unlike under a search that scores them.
  if (!match->column) return fail(no_column());
  TRY_ASSIGN(auto params, checked_params(*dataset, {*match->column}, fts));
  // A post filter has no request of its own: the batch size is the store's default.
  TRY_ASSIGN(input, take_columns(dataset, ScanRequest(), std::move(input),
                                 {top_level_column(dataset->manifest().schema, *match->column)}));
  return qe::ExecutionPlanRef(
      std::make_shared<FlatMatchFilterExec>(dataset, *match, params, std::move(input)));
}

Result<qe::ExecutionPlanRef> plan_full_text_scan(std::shared_ptr<const Dataset> dataset,
                                                 const ScanRequest& request) {
  if (request.include_deleted_rows) {
    // The filter is planned before the search is refused: its errors come first.
    TRY(search_filter(*dataset, request));
    return fail(TorvoError::invalid_input("Cannot include deleted rows in an FTS search"));
  }
  const auto& fts = *request.full_text_query;
  // The filter is planned before the search is prepared, as above: a request wrong in both
  // reports its filter. Before the search runs what may; what names _score runs on its rows.
  TRY_ASSIGN(auto filters, search_filter(*dataset, request));
  TRY_ASSIGN(auto search, prepare_search(*dataset, fts));
  const Schema& schema = dataset->manifest().schema;
  const Query* vector_filter =
      request.query_filter ? std::get_if<Query>(&*request.query_filter) : nullptr;
  const std::optional<query::ExprRef> prefilter =
      request.prefilter ? filters.before : std::optional<query::ExprRef>();
  const std::optional<query::ExprRef> filter = request.prefilter ? filters.after : filters.whole();
  std::optional<uint64_t> scan_limit;
  if (request.limit) scan_limit = *request.limit + request.offset.value_or(0);
  // The scan's window bounds the search when nothing drops rows after it.
  if (!search.params.limit && scan_limit && request.ordering.empty() && !filter &&
      (request.prefilter || !vector_filter)) {
    search.params.limit = scan_limit;
  }

  qe::ExecutionPlanRef plan;
  if (request.prefilter && vector_filter) {
    TRY_ASSIGN(plan, search_vector_candidates(dataset, request, search, *vector_filter, prefilter));
  } else {
    TRY_ASSIGN(plan, search_plan(dataset, request, search, prefilter));
  }
  // What the query filter, the filter and the ordering read is taken once, for the search's
  // rows, before either filter runs.
  std::vector<std::string> vector_columns;
  if (!request.prefilter && vector_filter) vector_columns.push_back(vector_filter->column);
  TRY_ASSIGN(auto read_after,
             columns_read_after_search(schema, filter, vector_columns, request.ordering));
  TRY_ASSIGN(plan, take_columns(dataset, request, plan, read_after));
  if (!request.prefilter && vector_filter) {
    // The nearest of the search's rows.
    TRY_ASSIGN(plan, plan_exact_vector_search(*dataset, plan, *vector_filter));
  }
  // Every search node yields its rows ranked, and every merge of several ends in a sort by
  // score: the plan's rows are in _score order already (in _distance order after a vector
  // query filter).
  if (filter) {
    // The filter runs on the search's rows.
    TRY_ASSIGN(auto filtered, TorvoFilterExec::try_new(*filter, plan));
    plan = filtered;
  }
  // The aggregate of the rows found (a limit, an offset or an ordering is refused with it).
  if (request.aggregate) return aggregate_search_rows(dataset, request, std::move(plan));
  if (!request.ordering.empty()) {
    TRY_ASSIGN(auto keys, sort_exprs_from_ordering(request.ordering, *dataset, *plan));
    TRY_ASSIGN(auto sorted, from_query(qe::SortExec::make(std::move(keys), plan)));
    plan = sorted;
  }
  if (request.limit || request.offset) {
    std::optional<int64_t> fetch;
    if (request.limit) fetch = static_cast<int64_t>(*request.limit);
    plan = std::make_shared<qe::GlobalLimitExec>(
        plan, static_cast<int64_t>(request.offset.value_or(0)), fetch);
  }
  // Output expressions compute their values from the columns they read, taken for the rows
  // found; _score comes last unless they name it.
  std::optional<sql::ProjectionPlan> expressions;
  TRY_ASSIGN(std::vector<std::string> output,
             search_output_columns(dataset, request, expressions));
  if (!expressions && request.score_columns &&
      std::find(output.begin(), output.end(), "_score") == output.end()) {
    output.emplace_back("_score");
  }
  append_row_columns(output, request);
  TRY_ASSIGN(plan, take_columns(dataset, request, plan, output));
  if (expressions) {
    TRY_ASSIGN(auto projected, project_expressions(*expressions, request, plan,
                                                   request.score_columns ? "_score" : ""));
    return take::optimize_scan_plan(std::move(projected));
  }
  return project_output_columns(std::move(plan), output, schema);
}

}  // namespace torvo::scan
